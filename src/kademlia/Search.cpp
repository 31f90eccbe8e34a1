/*
 * Runs one Kademlia lookup: it asks nodes near a target for still nearer ones, then, for value and
 * store types, sends the nodes that answered the real search or publish request. Go seeds the
 * search from the routing tree and must run first, since it sets the start times;
 * HandleRoutingAnswer feeds in new contacts, and JumpStart is the periodic step that asks waiting
 * contacts, repeats lost requests and returns false once the search is over. Contacts move between
 * maps keyed by their XOR distance from the target, so the first entry of a map is its nearest.
 * Results and acknowledgements raise the counters that JumpStart checks, and the destructor
 * reports the outcome.
 */
#include "kademlia/Search.h"

#include "base/I2PAddress.h"
#include "kademlia/KadLog.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingZone.h"
#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
#include "kademlia/SearchManager.h"
#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "net/Packet.h"

#include <algorithm>
#include <cmath>
#include <set>

using Kademlia::CContact;
using Kademlia::KadUDPKey;

namespace {

// Candidates taken from the routing tree at the start, and the nearest
// kept among them.
const size_t START_CANDIDATES = 50;
const size_t BEST = 3;
// Answers get this long before the next round asks the waiting candidates.
const int64_t ANSWER_PAUSE = 3;
// The larger count is asked of one contact per search, the one kept in m_requestedMore, and it is
// also the largest answer accepted from that contact.
const uint8_t ASK_FOR_MORE = 11;

} // namespace

// Without a node the clock stands at 0, so time differences within the search are 0 as well.
int64_t CSearch::Now() const
{
	return m_node ? m_node->Context().Now() : 0;
}

// The count put into routing requests and also the limit HandleRoutingAnswer holds the answers to.
// AskForMoreWhenNearestAreSilent recognises find-value searches by the value 2, so changing that
// number changes which searches ask again; 0 keeps SendRoutingRequest from sending.
uint8_t CSearch::GetRequestContactCount() const
{
	switch (m_type) {
		case Kademlia::NODE:
		case Kademlia::NODECOMPLETE:
		case Kademlia::NODESPECIAL:
			return 11;
		case Kademlia::FILE:
		case Kademlia::KEYWORD:
		case Kademlia::NOTES:
			return 2;
		case Kademlia::STOREFILE:
		case Kademlia::STOREKEYWORD:
		case Kademlia::STORENOTES:
			return 4;
		default:
			KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Invalid search type. (CSearch::GetRequestContactCount())"));
			return 0;
	}
}

// JumpStart ends the search when m_answers reaches this. What counts as an answer depends on the
// type: a keyword hit that passed the word filter, an accepted note, a publish acknowledgement, or
// a routing answer for the node lookups. NODE and NODESPECIAL fall to the default and end with
// their first one.
uint32_t CSearch::GetMaxAnswers() const
{
	switch (m_type) {
		case Kademlia::NODECOMPLETE: return 10;
		case Kademlia::FILE:
		case Kademlia::KEYWORD: return 300;
		case Kademlia::NOTES: return 50;
		case Kademlia::STOREFILE:
		case Kademlia::STOREKEYWORD:
		case Kademlia::STORENOTES: return 10;
		default: return 1;
	}
}

// Seconds counted from m_created. BeginStopping sets m_created anew, so a search that is stopping
// gets a second span of the same length for late answers.
int64_t CSearch::GetLifetime() const
{
	return m_type == Kademlia::NODECOMPLETE ? 60 : 120;
}

bool CSearch::IsStoreType() const
{
	return m_type == Kademlia::STOREFILE || m_type == Kademlia::STOREKEYWORD || m_type == Kademlia::STORENOTES;
}

// Without a node or listener the search is merely marked as started. Setting m_lastResponse to the
// creation time makes JumpStart hold back for ANSWER_PAUSE seconds, which gives the first requests
// time to be answered.
void CSearch::Go()
{
	m_started = true;
	m_created = Now();
	m_lastResponse = m_created;
	if (!m_node || !m_node->Listener()) {
		return;
	}
	Kademlia::CNodeContext& context = m_node->Context();
	const CKadId128 distance = CKadId128::XorOf(context.OwnId(), m_target);
	switch (m_type) {
		case Kademlia::FILE:
		case Kademlia::KEYWORD:
		case Kademlia::NOTES:
		case Kademlia::STOREFILE:
		case Kademlia::STOREKEYWORD:
		case Kademlia::STORENOTES:
			// The node's own index is asked first, like any close node.
			m_askForData[distance] = context.OwnContact();
			// Takes the entry just added out of m_askForData again, so the own index is asked
			// before a routing request goes out.
			SendRequest();
			break;
		default:
			break;
	}
	// Type 4 contacts are used just when the tree has nothing of type 3 or lower. The distance
	// passed along is the target XOR the own id, which the tree needs to walk to the right leaf.
	m_node->RoutingZone().CollectClosest(3, m_target, distance, START_CANDIDATES, m_contactsAskable, true);
	if (m_contactsAskable.empty()) {
		m_node->RoutingZone().CollectClosest(4, m_target, distance, START_CANDIDATES, m_contactsAskable, true);
	}
	if (!m_contactsAskable.empty()) {
		// A NODE search asks the single nearest contact; the others start with up to three at
		// once. With 50 candidates, 3 are asked and the other 47 are dropped by the clear below,
		// so the lookup goes on from the answers rather than from the own table.
		const size_t ask = m_type == Kademlia::NODE ? 1 : std::min(BEST, m_contactsAskable.size());
		size_t asked = 0;
		for (const auto& entry : m_contactsAskable) {
			if (asked++ == ask) {
				break;
			}
			// m_best holds the nearest contacts seen so far, m_contactsAwaited those whose answer
			// is due, and m_contactsAsked keeps its entries after the answer so that the same id
			// is not taken up again.
			m_best[entry.first] = entry.second;
			m_contactsAwaited[entry.first] = entry.second;
			m_contactsAsked[entry.first] = entry.second;
			SendFindPeersForTarget(entry.second, false);
		}
		m_contactsAskable.clear();
	}
	KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: Go. CONTACTS askable: %d, asked: %d, awaited: %d, DATA askable: %d, asked: %d, awaited: %d, completed: %d, searchAnswers: %d (maxAnswers: %d)"),
		int(m_searchId), int(m_contactsAskable.size()), int(m_contactsAsked.size()), int(m_contactsAwaited.size()),
		int(m_askForData.size()), int(m_dataAsked.size()), int(m_dataAwaited.size()), int(m_completed), int(m_answers),
		int(GetMaxAnswers())));
}

// The ask record has the same key as the contact maps, so RepeatLostRequests can find it from an
// awaited contact. It is written after a successful send; a contact whose send failed has no fresh
// record to repeat from.
void CSearch::SendFindPeersForTarget(const CContact& contact, bool askForMore)
{
	if (m_stopping || !m_node || !m_node->Listener()) {
		return;
	}
	uint8_t count = GetRequestContactCount();
	// m_requestedMore is set once and then blocks this branch, so later calls with askForMore fall
	// back to the normal count.
	if (askForMore && m_requestedMore.IsNull()) {
		m_requestedMore = contact;
		count = ASK_FOR_MORE;
	}
	if (SendRoutingRequest(contact, count)) {
		AskRecord& record = m_routingAsks[CKadId128::XorOf(m_target, contact.GetKadId())];
		record = AskRecord();
		record.sent = Now();
	}
}

// Relies on the caller having checked the node and its listener. A CVeskException from the
// listener is logged and turned into false. Repeats pass through here too, so m_requestsSent
// includes them.
bool CSearch::SendRoutingRequest(const CContact& contact, uint8_t count)
{
	if (count == 0) {
		return false;
	}
	try {
		m_node->Listener()->SendRoutingRequest(contact, count, m_target);
		++m_requestsSent;
		return true;
	} catch (const CVeskException& e) {
		AddDebugLogLineC(LOGCAT_KAD_SEARCH, wxT("Exception in CSearch::SendFindPeersForTarget: ") + e.what());
	}
	return false;
}

// RepeatLostRequests passes this to MayRepeatRequest, which counts requests by opcode; it does not
// choose what is sent, so it has to follow the listener's own choice for a contact version.
uint8_t CSearch::RoutingOpcode(const CContact& contact)
{
	return contact.GetVersion() < 2 ? Kademlia::KADEMLIA_REQ_DEPRECATED : Kademlia::KADEMLIA2_REQ;
}

void CSearch::HandleRoutingAnswer(const CI2PAddress& sender, const std::vector<CContact>& contacts)
{
	KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Processing search response from ") + sender.GetShortHexText());
	// Set before the answer is checked, so answers that are then dropped also postpone the next
	// JumpStart round.
	m_lastResponse = Now();
	// The whole destination: a node that chose the code of an awaited one
	// answers for nobody.
	CContact responder;
	CKadId128 responderDistance;
	// The map is ordered by distance, so finding a destination takes a scan. Contact and distance
	// are copied out before the erase, which invalidates the iterator; dropping the ask record as
	// well stops a repeat to a node that has answered.
	for (auto it = m_contactsAwaited.begin(); it != m_contactsAwaited.end(); ++it) {
		if (it->second.UdpDestination().SameAs(sender)) {
			responder = it->second;
			responderDistance = it->first;
			m_contactsAwaited.erase(it);
			m_routingAsks.erase(responderDistance);
			break;
		}
	}
	if (responder.IsNull()) {
		AddDebugLogLineC(LOGCAT_KAD_SEARCH, wxT("Node ") + sender.GetShortHexText() + wxT(" reply with contacts was not awaited"));
	}
	// A FILE search asks for 2 contacts, so an answer with 5 is dropped unless the responder is
	// the one asked for more, which may send up to 11. The responder has left m_contactsAwaited by
	// then and is not added to m_responded, so an oversized answer brings it no data request.
	if (contacts.size() > GetRequestContactCount()) {
		const bool askedForMore = !m_requestedMore.IsNull() && !responder.IsNull()
			&& m_requestedMore.GetKadId() == responder.GetKadId() && contacts.size() <= ASK_FOR_MORE;
		if (!askedForMore) {
			KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Node ") + sender.GetShortHexText()
				+ wxT(" sent more contacts than requested on a routing query, ignoring response"));
			return;
		}
	}
	// One answer is enough here: m_answers becomes 1, the maximum for this type, and the next
	// JumpStart past the pause ends the search. The contacts in the answer are not followed.
	if (m_type == Kademlia::NODE) {
		if (!responder.IsNull()) {
			m_responded[responderDistance] = responder;
		}
		++m_answers;
		++m_completed;
		m_contactsAskable.clear();
		return;
	}
	if (responder.IsNull()) {
		return;
	}
	m_responded[responderDistance] = responder;
	// One contact per destination code is taken from an answer. The sender's own code is put in
	// first, so it cannot list further ids for its own destination.
	std::set<uint32_t> codes;
	codes.insert(sender.hashCode());
	for (const CContact& contact : contacts) {
		// With a fixed target the XOR distance belongs to exactly one id, so looking up the
		// distance is the same as looking up the contact.
		const CKadId128 d = CKadId128::XorOf(m_target, contact.GetKadId());
		if (m_contactsAskable.count(d) || m_contactsAsked.count(d)) {
			continue;
		}
		if (!codes.insert(contact.GetUDPCode()).second) {
			KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Multiple KadIDs pointing to same IP (") + contact.UdpDestination().ShortHex()
				+ wxT(") in Kad2Res answer - ignored, sent by ") + sender.GetShortHexText());
			continue;
		}
		// Each new contact first waits for JumpStart; the code below asks it at once if it is
		// nearer than the responder and belongs among the nearest three. With m_best at distances
		// 2, 5 and 9 and a responder at 20, a contact at 4 pushes out 9 and is asked now, while
		// one at 12 stays waiting.
		m_contactsAskable[d] = contact;
		if (d < responderDistance) {
			if (m_best.size() >= BEST) {
				// The map is sorted by rising distance, so its last entry is the farthest. The
				// size check above guarantees that there is an entry before end().
				auto largest = std::prev(m_best.end());
				if (!(d < largest->first)) {
					continue;
				}
				m_best.erase(largest);
			}
			m_best[d] = contact;
			m_contactsAwaited[d] = contact;
			m_contactsAsked[d] = contact;
			m_contactsAskable.erase(d);
			SendFindPeersForTarget(contact, false);
		}
	}
	// Node lookups count the routing answer itself as the result. For the other types the
	// responder becomes a candidate for the data request, unless it was already sent one, which
	// can be so for a contact that was asked again for more.
	if (m_type == Kademlia::NODECOMPLETE || m_type == Kademlia::NODESPECIAL) {
		++m_answers;
		++m_completed;
	} else if (!m_dataAsked.count(responderDistance)) {
		m_askForData[responderDistance] = responder;
	}
}

namespace {

// Contacts below version 6 get a default-constructed key; SendDataRequest likewise passes no
// contact id for them.
KadUDPKey KeyOf(const CContact& contact)
{
	KadUDPKey key;
	if (contact.GetVersion() >= 6) {
		key.key = contact.GetUDPKey();
		key.code = contact.GetUDPKeyCode();
	}
	return key;
}

// The keyword-publish entries of one search.
const size_t MAX_KEYWORD_PUBLISH_FILES = 150;

// The type tag is left out when the text is empty, so the number of tags varies from file to file.
void WriteFileTags(CFileDataIO& out, const Kademlia::KadSharedFile& file)
{
	TagList tags;
	tags.push_back(CTag(Kademlia::TAG_FILENAME, file.name, STRING_UTF8));
	tags.push_back(CTag(Kademlia::TAG_FILESIZE, file.size, 64));
	tags.push_back(CTag(Kademlia::TAG_COMPLETE_SOURCES, file.completeSources, 0));
	tags.push_back(CTag(Kademlia::TAG_SOURCES, file.sources, 0));
	if (!file.typeText.empty()) {
		tags.push_back(CTag(Kademlia::TAG_FILETYPE, file.typeText, STRING_UTF8));
	}
	tags.WriteTo(out);
}

} // namespace

// The end of the search is reported from here, so the node, its index and its file interface must
// still exist when a search with a node is deleted.
CSearch::~CSearch()
{
	KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i:  deleted search"), int(m_searchId)));
	if (!m_node) {
		return;
	}
	if (m_type == Kademlia::STOREKEYWORD && m_loadAnswers > 0) {
		// The loads reported by the storing nodes are averaged with integer division. Above 20,
		// the target's load is stored with a time that grows with it: an average of 50 gives 0.5 *
		// 604800 = 302400 seconds from now. At 20 or below nothing is stored.
		const uint32_t average = m_totalLoad / m_loadAnswers;
		if (average > 20) {
			const int64_t until = Now() + static_cast<int64_t>(double(average) / 100.0 * 604800.0);
			m_node->Indexed().StoreLoad(m_target, static_cast<uint32_t>(until));
		}
	}
	if (Kademlia::IKadFiles* files = m_node->Context().Files()) {
		// The last argument tells success: at least one answer was completed, whatever the number
		// of hits in it.
		files->SearchEnded(m_searchId, m_type, m_target, m_completed > 0);
	}
}

// Sends to the nearest waiting candidate. It is removed before the send and not put back on
// failure, so each call shortens a non-empty list and the loop in JumpStart ends even when sending
// fails.
void CSearch::SendRequest()
{
	if (m_askForData.empty()) {
		return;
	}
	const auto first = m_askForData.begin();
	// Key and contact are copied because the erase below destroys the map entry.
	const CKadId128 key = first->first;
	const CContact contact = first->second;
	m_askForData.erase(first);
	if (SendDataRequest(contact)) {
		m_dataAwaited[key] = contact;
		m_dataAsked[key] = contact;
		AskRecord& record = m_dataAsks[key];
		record = AskRecord();
		record.sent = Now();
	}
}

// Used for the first request and for its repeat, so it keeps no ask records itself. True means the
// request was handed to the listener; false also covers file data that is gone, in which case the
// search starts stopping.
bool CSearch::SendDataRequest(const CContact& contact)
{
	if (!m_node || !m_node->Listener()) {
		return false;
	}
	Kademlia::CKademliaUDPListener& listener = *m_node->Listener();
	Kademlia::CNodeContext& context = m_node->Context();
	Kademlia::IKadFiles* files = context.Files();
	const uint8_t version = contact.GetVersion();
	const CI2PAddress to = contact.GetUDPDest();
	const CKadId128 contactId = contact.GetKadId();
	const KadUDPKey keys = KeyOf(contact);
	// Points at the local copy above, so it is valid for the duration of this call.
	const CKadId128* id = version >= 6 ? &contactId : nullptr;
	bool sent = false;
	try {
		switch (m_type) {
			case Kademlia::FILE: {
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Search request type: File"));
				CMemFile out(34);
				out.WriteUInt128(m_target);
				if (version < 3) {
					out.WriteUInt8(1);
					listener.SendPacket(Kademlia::KADEMLIA_SEARCH_REQ, out, to, KadUDPKey(), nullptr);
				} else {
					uint64_t size = 0;
					// The version 3 request carries the file size, so it cannot be built once the
					// download is gone. The search then stops asking for contacts but lives on for
					// answers to requests already sent.
					if (!files || !files->GetDownloadSize(m_target, size)) {
						BeginStopping();
						return false;
					}
					out.WriteUInt16(0);
					out.WriteUInt64(size);
					listener.SendPacket(Kademlia::KADEMLIA2_SEARCH_SOURCE_REQ, out, to, keys, id);
				}
				sent = true;
				break;
			}
			case Kademlia::KEYWORD: {
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Search request type: Keyword"));
				CMemFile out(static_cast<uint32_t>(32 + m_searchTerms.size()));
				out.WriteUInt128(m_target);
				// The field before the search terms tells whether any follow: one byte for
				// contacts below version 3, two bytes from there on. It has to agree with the
				// write below it, or the receiver misreads the rest.
				if (version < 3) {
					out.WriteUInt8(m_searchTerms.empty() ? 0 : 1);
				} else {
					out.WriteUInt16(m_searchTerms.empty() ? 0 : 0x8000);
				}
				if (!m_searchTerms.empty()) {
					out.Write(m_searchTerms.data(), static_cast<uint32_t>(m_searchTerms.size()));
				}
				if (version < 3) {
					listener.SendPacket(Kademlia::KADEMLIA_SEARCH_REQ, out, to, KadUDPKey(), nullptr);
				} else {
					listener.SendPacket(Kademlia::KADEMLIA2_SEARCH_KEY_REQ, out, to, keys, id);
				}
				sent = true;
				break;
			}
			case Kademlia::NOTES: {
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Search request type: Notes"));
				CMemFile out(34);
				out.WriteUInt128(m_target);
				if (version < 3) {
					out.WriteUInt128(context.OwnId());
					listener.SendPacket(Kademlia::KADEMLIA_SEARCH_NOTES_REQ, out, to, KadUDPKey(), nullptr);
				} else {
					// Newer nodes are sent the file size, which comes from the shared file; older
					// ones are sent the own id instead and need no file lookup.
					Kademlia::KadSharedFile file;
					if (!files || !files->GetSharedFile(m_target, file)) {
						BeginStopping();
						return false;
					}
					out.WriteUInt64(file.size);
					listener.SendPacket(Kademlia::KADEMLIA2_SEARCH_NOTES_REQ, out, to, keys, id);
				}
				sent = true;
				break;
			}
			case Kademlia::STOREFILE: {
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Search request type: StoreFile"));
				Kademlia::KadSharedFile file;
				if (!files || !files->GetSharedFile(m_target, file)) {
					BeginStopping();
					return false;
				}
				// Kept for the log line of ProcessPublishResult, which has no file at hand.
				m_fileName = file.name;
				TagList tags;
				tags.push_back(CTag(Kademlia::TAG_SOURCETYPE, 1, 8));
				const CI2PAddress tcp = context.OwnContact().GetTCPDest();
				tags.push_back(CTag(Kademlia::TAG_SOURCEDEST, tcp));
				tags.push_back(CTag(Kademlia::TAG_FLAGS, file.complete ? 1 : 0, 8));
				if (version >= 2) {
					tags.push_back(CTag(Kademlia::TAG_FILESIZE, file.size, 64));
				}
				tags.push_back(CTag(Kademlia::TAG_ENCRYPTION, files->EncryptionOptions(), 8));
				listener.SendSourcePublish(tags, contact, m_node->Preferences().GetUserHashId(), m_target);
				sent = true;
				break;
			}
			case Kademlia::STOREKEYWORD:
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Search request type: StoreKeyword"));
				// An empty list leaves nothing to publish, so the search begins to stop instead of
				// sending a packet without entries.
				if (m_fileIds.empty()) {
					BeginStopping();
					return false;
				}
				SendKeywordPublish(contact);
				sent = true;
				break;
			case Kademlia::STORENOTES: {
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Search request type: StoreNotes"));
				Kademlia::KadSharedFile file;
				if (!files || !files->GetSharedFile(m_target, file)) {
					BeginStopping();
					return false;
				}
				CMemFile out(256);
				out.WriteUInt128(m_target);
				out.WriteUInt128(context.OwnId());
				TagList tags;
				tags.push_back(CTag(Kademlia::TAG_FILENAME, file.name, STRING_UTF8));
				// Rating and comment are optional: a rating of 0 or an empty comment leaves its
				// tag out.
				if (file.rating != 0) {
					tags.push_back(CTag(Kademlia::TAG_FILERATING, file.rating, 8));
				}
				if (!file.comment.empty()) {
					tags.push_back(CTag(Kademlia::TAG_DESCRIPTION, file.comment, STRING_UTF8));
				}
				if (version >= 2) {
					tags.push_back(CTag(Kademlia::TAG_FILESIZE, file.size, 64));
				}
				tags.WriteTo(out);
				if (version < 2) {
					listener.SendPacket(Kademlia::KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED, out, to, KadUDPKey(), nullptr);
				} else {
					listener.SendPacket(Kademlia::KADEMLIA2_PUBLISH_NOTES_REQ, out, to, keys, id);
				}
				sent = true;
				break;
			}
			// The node lookups have no data phase; sent stays false, so SendRequest records
			// nothing for them.
			case Kademlia::NODE:
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: Search result type : Node"), int(m_searchId)));
				break;
			case Kademlia::NODECOMPLETE:
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: Search result type : NodeComplete"), int(m_searchId)));
				break;
			default:
				KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i:Search result type: Unknown (%i)"), int(m_searchId), int(m_type)));
				break;
		}
	} catch (const CVeskException& e) {
		// After an exception sent is still false, so the contact is not entered as asked and no
		// acknowledgement is expected from it.
		AddDebugLogLineC(LOGCAT_KAD_SEARCH, wxT("Exception in CSearch::SendRequest: ") + e.what());
	}
	return sent;
}

// The version limits have to match the branches of SendDataRequest and the listener's source
// publish, or the repeat allowance is checked against another kind of request than the one sent.
uint8_t CSearch::DataOpcode(const CContact& contact) const
{
	const uint8_t version = contact.GetVersion();
	switch (m_type) {
		case Kademlia::FILE:
			return version < 3 ? Kademlia::KADEMLIA_SEARCH_REQ : Kademlia::KADEMLIA2_SEARCH_SOURCE_REQ;
		case Kademlia::KEYWORD:
			return version < 3 ? Kademlia::KADEMLIA_SEARCH_REQ : Kademlia::KADEMLIA2_SEARCH_KEY_REQ;
		case Kademlia::NOTES:
			return version < 3 ? Kademlia::KADEMLIA_SEARCH_NOTES_REQ : Kademlia::KADEMLIA2_SEARCH_NOTES_REQ;
		case Kademlia::STOREFILE:
			return version < 4 ? Kademlia::KADEMLIA_PUBLISH_REQ : Kademlia::KADEMLIA2_PUBLISH_SOURCE_REQ;
		case Kademlia::STOREKEYWORD:
			return version < 2 ? Kademlia::KADEMLIA_PUBLISH_REQ : Kademlia::KADEMLIA2_PUBLISH_KEY_REQ;
		case Kademlia::STORENOTES:
			return version < 2 ? Kademlia::KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED : Kademlia::KADEMLIA2_PUBLISH_NOTES_REQ;
		default:
			return 0;
	}
}

bool CSearch::DataAnswerExpected(const CContact& contact) const
{
	// A node of the second protocol answers every search request, with an
	// empty list when it has nothing, and acknowledges every publish; the
	// first protocol's search answers only carry hits, so their silence
	// says nothing.
	switch (m_type) {
		// True for exactly the versions for which DataOpcode picks a KADEMLIA2 opcode; change the
		// limits in both places together.
		case Kademlia::FILE:
		case Kademlia::KEYWORD:
		case Kademlia::NOTES:
			return contact.GetVersion() >= 3;
		case Kademlia::STOREFILE:
			return contact.GetVersion() >= 4;
		case Kademlia::STOREKEYWORD:
		case Kademlia::STORENOTES:
			return contact.GetVersion() >= 2;
		default:
			return false;
	}
}

// Tells whether an acknowledgement counts. Once a request was repeated, as many are counted as one
// sending had packets: a keyword publish of 3 packets sent twice may bring 6, and the fourth is
// refused. Before a repeat there is no such limit.
bool CSearch::TakePublishAcknowledgement(const CI2PAddress& sender)
{
	const uint32_t perRequest = m_type == Kademlia::STOREKEYWORD ? m_keywordPublishPackets : 1;
	for (const auto& entry : m_dataAsked) {
		if (!entry.second.UdpDestination().SameAs(sender)) {
			continue;
		}
		AskRecord& record = m_dataAsks[entry.first];
		if (record.repeated && record.acks >= perRequest) {
			return false;
		}
		++record.acks;
		record.answered = true;
		return true;
	}
	return true;
}

// Goes on after a match, because contacts with different ids can share a destination; none of them
// is then asked again.
void CSearch::MarkDataAnswered(const CI2PAddress& sender)
{
	for (const auto& entry : m_dataAsked) {
		if (entry.second.UdpDestination().SameAs(sender)) {
			m_dataAsks[entry.first].answered = true;
		}
	}
}

// Spreads the files over as many datagrams as needed, up to 150 files in all. If 60 entries fit in
// a packet, 150 files go out as 60, 60 and 30, and m_keywordPublishPackets becomes 3. Starting
// from the first file at each call lets a repeat send the same list again.
void CSearch::SendKeywordPublish(const CContact& contact)
{
	Kademlia::CKademliaUDPListener& listener = *m_node->Listener();
	Kademlia::IKadFiles* files = m_node->Context().Files();
	const uint8_t version = contact.GetVersion();
	const CKadId128 contactId = contact.GetKadId();
	const uint32_t maxPayload = GetMaxUDPPayloadSize();
	size_t written = 0;
	size_t next = 0;
	uint32_t packets = 0;
	while (next < m_fileIds.size() && written < MAX_KEYWORD_PUBLISH_FILES) {
		CMemFile packet(2 * maxPayload);
		packet.WriteUInt128(m_target);
		// A placeholder for the entry count, which is known after the loop.
		packet.WriteUInt16(0);
		uint16_t count = 0;
		for (; next < m_fileIds.size() && written < MAX_KEYWORD_PUBLISH_FILES; ++next) {
			Kademlia::KadSharedFile file;
			// Files no longer shared are passed over and do not count towards the limit.
			if (!files || !files->GetSharedFile(m_fileIds[next], file)) {
				continue;
			}
			// Remembers where this entry starts, so that it can be cut off again if it makes the
			// packet too long.
			const uint32_t before = static_cast<uint32_t>(packet.GetLength());
			packet.WriteUInt128(m_fileIds[next]);
			WriteFileTags(packet, file);
			KAD_DEBUG(LOGCAT_KAD_PUBLISHING, wxString::Format(wxT("PreparePacketForTags. Filename : %s, TAG_SOURCES : %d/%d"),
				file.name, int(file.completeSources), int(file.sources)));
			// The packet already holds entries, so the one that overflowed is cut off. Leaving the
			// loop skips ++next, so the same file opens the next packet.
			if (packet.GetLength() > maxPayload && count > 0) {
				packet.SetLength(before);
				break;
			}
			if (packet.GetLength() > maxPayload) {
				// One file too large for a datagram of its own is passed over.
				packet.SetLength(before);
				// Puts the write position back to the cut, so the next entry starts there and
				// leaves no gap.
				packet.Seek(before);
				continue;
			}
			++count;
			++written;
		}
		// No remaining file could be written, so there is nothing to send and the outer loop ends.
		if (count == 0) {
			break;
		}
		// The target takes the first 16 bytes, so the count lies at offset 16. The position then
		// returns to the end of the data.
		packet.Seek(16);
		packet.WriteUInt16(count);
		packet.Seek(0, SEEK_FROM_END);
		if (version < 2) {
			listener.SendPacket(Kademlia::KADEMLIA_PUBLISH_REQ, packet, contact.GetUDPDest(), KadUDPKey(), nullptr);
		} else {
			listener.SendPacket(Kademlia::KADEMLIA2_PUBLISH_KEY_REQ, packet, contact.GetUDPDest(), KeyOf(contact),
				version >= 6 ? &contactId : nullptr);
		}
		++packets;
	}
	// At least 1, since TakePublishAcknowledgement and the repeat check use it as a number of
	// packets per request.
	m_keywordPublishPackets = std::max<uint32_t>(packets, 1);
}

void CSearch::ProcessSearchResultList(CFileDataIO& in, const CI2PAddress* sender)
{
	// The sender is marked before the list is read, so a list that breaks off halfway still counts
	// as an answer and brings no repeat.
	if (sender) {
		MarkDataAnswered(*sender);
	}
	const uint16_t count = in.ReadUInt16();
	KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: processSearchResultList (%d results)"), int(m_searchId), int(count)));
	for (uint16_t i = 0; i < count; ++i) {
		try {
			// The records follow one another without a length of their own, so the tags must be
			// read whole for the next id to be found.
			const CKadId128 answer = in.ReadUInt128();
			const TagList tags(in, true);
			ProcessSearchResult(answer, tags);
		} catch (...) {
			KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("CSearch::processSearchResultList : error while trying to add a result"));
			// Results before the broken record have been handed on already, but m_completed is not
			// raised and the caller gets the exception.
			throw;
		}
	}
	++m_completed;
}

void CSearch::ProcessSearchResult(const CKadId128& answer, const TagList& tags)
{
	const wxChar* type = wxT("Unknown");
	switch (m_type) {
		case Kademlia::FILE: type = wxT("File"); HandleSourceAnswer(answer, tags); break;
		case Kademlia::KEYWORD: type = wxT("Keyword"); HandleKeywordAnswer(answer, tags); break;
		case Kademlia::NOTES: type = wxT("Notes"); HandleNoteAnswer(answer, tags); break;
		default: break;
	}
	KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: type=%s processSearchResult : answer = %s"),
		int(m_searchId), type, answer.HexText()));
}

// Tags of an unexpected type are ignored and leave the defaults: a missing source type stays 0,
// and the answer is then not passed on. Types 1 and 3 are the ones handed to the file interface,
// along with whichever addresses were found.
void CSearch::HandleSourceAnswer(const CKadId128& answer, const TagList& tags)
{
	uint8_t sourceType = 0;
	uint8_t encryption = 0;
	CI2PAddress tcp, udp;
	for (const CTag& tag : tags) {
		switch (tag.GetNameID()) {
			case Kademlia::TAG_SOURCETYPE:
				if (tag.HasIntegerType()) {
					sourceType = static_cast<uint8_t>(tag.GetInteger());
				}
				break;
			case Kademlia::TAG_SOURCEDEST:
				if (tag.GetType() == TAGTYPE_ADDRESS) {
					tcp = tag.GetAddr();
				}
				break;
			case Kademlia::TAG_SOURCEUDEST:
				if (tag.GetType() == TAGTYPE_ADDRESS) {
					udp = tag.GetAddr();
				}
				break;
			case Kademlia::TAG_ENCRYPTION:
				if (tag.HasIntegerType()) {
					encryption = static_cast<uint8_t>(tag.GetInteger());
				}
				break;
			default: break;
		}
	}
	KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: source type : %d"), int(m_searchId), int(sourceType)));
	if (sourceType == 1 || sourceType == 3) {
		if (Kademlia::IKadFiles* files = m_node ? m_node->Context().Files() : nullptr) {
			files->SourceFound(m_searchId, m_target, answer, sourceType, tcp, udp, encryption);
		}
	}
}

void CSearch::HandleKeywordAnswer(const CKadId128& answer, const TagList& tags)
{
	wxString name, typeText;
	uint64_t size = 0;
	// Tells a missing size tag from a size of 0, which is accepted.
	bool hasSize = false;
	uint32_t publishInfo = 0;
	TagList others;
	for (const CTag& tag : tags) {
		switch (tag.GetNameID()) {
			case Kademlia::TAG_FILENAME:
				if (tag.GetType() == TAGTYPE_STRING) {
					name = tag.GetString();
				}
				break;
			case Kademlia::TAG_FILESIZE:
				if (tag.HasIntegerType()) {
					size = tag.GetInteger();
					hasSize = true;
				}
				break;
			case Kademlia::TAG_FILETYPE:
				if (tag.GetType() == TAGTYPE_STRING) {
					typeText = tag.GetString();
				}
				break;
			case Kademlia::TAG_PUBLISHINFO:
				if (tag.HasIntegerType()) {
					publishInfo = static_cast<uint32_t>(tag.GetInteger());
				}
				break;
			// Tags not handled above are passed on with the result. A known tag with the wrong
			// type is dropped and does not land here.
			default: others.push_back(tag); break;
		}
	}
	if (name.empty() || !hasSize) {
		KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString(wxT("No ")) + (name.empty() ? wxT("filename") : wxT("filesize"))
			+ wxT(" on search result, ignoring"));
		return;
	}
	std::vector<wxString> nameWords;
	CSearchManager::SplitKeywords(nameWords, name, true);
	// The name must hold all the words searched for. A found word is used up, so a word listed
	// twice in m_words needs two occurrences in the split name.
	for (const wxString& word : m_words) {
		auto found = std::find(nameWords.begin(), nameWords.end(), word);
		if (found == nameWords.end()) {
			return;
		}
		nameWords.erase(found);
	}
	// Counted after the filter, so hits that lack a word do not use up the 300 answers of a
	// keyword search.
	++m_answers;
	if (Kademlia::IKadFiles* files = m_node ? m_node->Context().Files() : nullptr) {
		files->KeywordResult(m_searchId, answer, name, size, typeText, publishInfo, others);
	}
}

// Builds an entry from the tags and offers it to the file interface. A comment that the message
// filter rejects discards the whole note, and neither that nor a note refused by NoteFound is
// counted in m_answers.
void CSearch::HandleNoteAnswer(const CKadId128& answer, const TagList& tags)
{
	Kademlia::CEntry note;
	note.keyId = m_target;
	note.sourceId = answer;
	Kademlia::IKadFiles* files = m_node ? m_node->Context().Files() : nullptr;
	for (const CTag& tag : tags) {
		switch (tag.GetNameID()) {
			case Kademlia::TAG_FILENAME:
				if (tag.GetType() == TAGTYPE_STRING) {
					note.SetFileName(tag.GetString());
				}
				break;
			case Kademlia::TAG_DESCRIPTION:
				if (tag.GetType() == TAGTYPE_STRING) {
					if (files && files->IsMessageFiltered(tag.GetString())) {
						return;
					}
					note.tags.push_back(tag);
				}
				break;
			case Kademlia::TAG_FILERATING:
				if (tag.HasIntegerType()) {
					note.tags.push_back(tag);
				}
				break;
			case Kademlia::TAG_SOURCEDEST:
				if (tag.GetType() == TAGTYPE_ADDRESS) {
					note.tcpDest = tag.GetAddr();
				}
				break;
			default: break;
		}
	}
	if (!files || !files->NoteFound(m_searchId, m_target, note)) {
		KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Comment received for unknown file"));
		return;
	}
	++m_answers;
}

void CSearch::ProcessPublishResult(CFileDataIO& in, const CI2PAddress* sender)
{
	// Must come before the counters: a surplus acknowledgement would otherwise raise m_completed
	// and could end a store search while other nodes are still due.
	if (sender && !TakePublishAcknowledgement(*sender)) {
		KAD_DEBUG(LOGCAT_KAD_PUBLISHING, wxString::Format(wxT("#%i: acknowledgement of a request sent twice from %s, already counted"),
			int(m_searchId), sender->GetShortHexText()));
		return;
	}
	KAD_DEBUG(LOGCAT_KAD_PUBLISHING, wxString::Format(wxT("#%i: processPublishResult"), int(m_searchId)));
	const uint64_t remaining = in.GetLength() - in.GetPosition();
	// A source publish is answered with two 32-bit counts, hence 8 bytes; other publish types may
	// answer with an empty body. The error is thrown as a wxString, so a handler for
	// CVeskException alone does not catch it.
	const uint32_t minimum = m_type == Kademlia::STOREFILE ? 8 : 0;
	if (remaining < minimum) {
		throw wxString::Format(wxT("***NOTE: Received wrong size (%llu, at least %u expected) packet in %s"),
			(unsigned long long)remaining, unsigned(minimum), wxT("Kademlia::CSearch::ProcessPublishResult"));
	}
	if (m_type == Kademlia::STOREFILE) {
		const uint32_t sources = in.ReadUInt32();
		const uint32_t complete = in.ReadUInt32();
		if (Kademlia::IKadFiles* files = m_node ? m_node->Context().Files() : nullptr) {
			files->PublishAnswered(m_target, sources, complete);
		}
		KAD_DEBUG(LOGCAT_KAD_PUBLISHING, wxString::Format(wxT("#%i: processPublishResult: known file %s published (sources ~ %u/%u)"),
			int(m_searchId), m_fileName, unsigned(sources), unsigned(complete)));
	}
	// The load byte is optional. m_loadAnswers counts the answers that had one, so those without
	// it do not pull down the average taken in the destructor.
	if (in.GetLength() > in.GetPosition()) {
		m_totalLoad += in.ReadUInt8();
		++m_loadAnswers;
	}
	++m_answers;
	++m_completed;
}

// Returns false when the search can be removed and true while it has to go on. Nothing is done
// within 3 seconds of the last routing answer, so contacts still arriving can be sorted in before
// the farther ones are asked.
bool CSearch::JumpStart()
{
	const int64_t now = Now();
	if (now - m_lastResponse < ANSWER_PAUSE) {
		return true;
	}
	// Over when there are enough answers, or when nothing is left to ask or await. A store search
	// also ends once its acknowledgements match the awaited data requests: 4 requests with 4
	// completed are enough, though the maximum is 10.
	if (m_answers >= GetMaxAnswers()
		|| (m_contactsAskable.empty() && m_contactsAwaited.empty() && m_askForData.empty()
			&& (m_dataAwaited.empty() || (IsStoreType() && m_completed == m_dataAwaited.size())))) {
		if (m_type == Kademlia::NODECOMPLETE && m_answers > 0 && m_node) {
			m_node->Preferences().SetPublishAllowed(true);
		}
		return false;
	}
	// At the end of its lifetime a search with data answers outstanding is given one more span.
	// Begun at 0 with 120 seconds and 2 of 5 requests completed, it starts stopping at 121 and is
	// ended by this check after 241 at the latest round that follows.
	if (m_created + GetLifetime() < now) {
		if (m_type == Kademlia::NODECOMPLETE && m_answers > 0 && m_node) {
			m_node->Preferences().SetPublishAllowed(true);
		}
		if (m_stopping || m_completed >= m_dataAsked.size()) {
			return false;
		}
		BeginStopping();
	}
	// Asking again takes up the whole round; the waiting contacts are left for a later call, when
	// the larger answer may have brought nearer ones.
	if (AskForMoreWhenNearestAreSilent()) {
		return true;
	}
	while (!m_askForData.empty()) {
		SendRequest();
	}
	// Everything still waiting is asked, however far from the target. While stopping, the contacts
	// are moved all the same but SendFindPeersForTarget sends nothing, so the list empties without
	// new traffic.
	while (!m_contactsAskable.empty()) {
		const auto first = m_contactsAskable.begin();
		const CKadId128 d = first->first;
		const CContact contact = first->second;
		m_contactsAskable.erase(first);
		m_contactsAwaited[d] = contact;
		m_contactsAsked[d] = contact;
		SendFindPeersForTarget(contact, false);
	}
	RepeatLostRequests(now);
	return true;
}

bool CSearch::AskForMoreWhenNearestAreSilent()
{
	// A find-value search asks for two contacts at a time, so when the two
	// nodes nearest the target never answer, nothing leads it nearer than
	// the farther nodes that did. One of those is asked once for eleven.
	// "Answered" is any routing answer so far, whether its data request
	// went out in an earlier round or waits for this one.
	if (!m_requestedMore.IsNull() || GetRequestContactCount() != 2 || m_contactsAsked.size() < 6 || m_stopping) {
		return false;
	}
	// The map is sorted by distance, so these two are the nearest asked. If either has answered,
	// the lookup is not stuck. The second loop carries on from the third and takes the nearest one
	// that did answer.
	auto it = m_contactsAsked.begin();
	for (int i = 0; i < 2; ++i, ++it) {
		if (m_responded.count(it->first)) {
			return false;
		}
	}
	for (; it != m_contactsAsked.end(); ++it) {
		if (!m_responded.count(it->first)) {
			continue;
		}
		KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("Best %d nodes for lookup (id=%x) were unreachable or dead, reasking closest for more"),
			2, unsigned(m_searchId)));
		// Its answer is taken like any awaited one, with up to eleven
		// contacts.
		m_contactsAwaited[it->first] = it->second;
		const CContact contact = it->second;
		SendFindPeersForTarget(contact, true);
		return true;
	}
	return false;
}

// A datagram lost on the way there or back leaves its request unanswered
// for good: a routing request that goes unanswered keeps the lookup from
// the contacts behind it, and a lost data request loses what that node
// holds. Every request therefore goes out once more when no answer came
// within REPEAT_AFTER seconds. The rule stays within the wire and the
// search's bounds:
// - the repeat is the very packet of the first request (same opcode,
//   count and payload); each send is tracked on its own, so an answer to
//   either is taken. When both answer, the second routing answer finds
//   its contact no longer awaited and is passed over, a second result list
//   only repeats hits that merge with the first, and a second publish
//   acknowledgement is not counted;
// - it is sent at most once per contact and phase, only from the periodic
//   step and so only within the search's lifetime (routing requests not
//   while stopping, like any routing request);
// - data requests are repeated only to nodes that answer every such
//   request (their silence means loss, not "nothing found");
// - a repeat goes out only while the requests of its class to that peer
//   in the last minute stay within half the allowance the peer's flood
//   protection gives a sender, so a peer running the same limits never
//   refuses or bans this node for it.
void CSearch::RepeatLostRequests(int64_t now)
{
	if (!m_node || !m_node->Listener()) {
		return;
	}
	Kademlia::CKademliaUDPListener& listener = *m_node->Listener();
	if (!m_stopping) {
		for (const auto& entry : m_contactsAwaited) {
			const auto record = m_routingAsks.find(entry.first);
			// A missing record means that no request went out, for instance for contacts moved
			// while stopping, so there is nothing to repeat.
			if (record == m_routingAsks.end() || record->second.repeated || now - record->second.sent < REPEAT_AFTER) {
				continue;
			}
			const CContact& contact = entry.second;
			// A refusal leaves the record as it was, so the repeat is tried again in a later
			// round.
			if (!listener.MayRepeatRequest(contact.GetUDPDest(), RoutingOpcode(contact))) {
				continue;
			}
			// The contact asked for eleven must be asked for eleven again, or the repeat would not
			// be the same packet.
			const bool more = !m_requestedMore.IsNull() && m_requestedMore.GetKadId() == contact.GetKadId();
			KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: no routing answer from %s, asking again"),
				int(m_searchId), contact.UdpDestination().ShortHex()));
			// Set before sending, so a failed send uses up the repeat too. SendRoutingRequest is
			// called directly because SendFindPeersForTarget would write a new record, clear this
			// flag and allow further repeats.
			record->second.repeated = true;
			if (SendRoutingRequest(contact, more ? ASK_FOR_MORE : GetRequestContactCount())) {
				++m_requestsRepeated;
			}
		}
	}
	// Runs while stopping as well, since late data answers are what the extra time is for.
	for (const auto& entry : m_dataAsked) {
		const auto record = m_dataAsks.find(entry.first);
		if (record == m_dataAsks.end() || record->second.repeated || record->second.answered
			|| now - record->second.sent < REPEAT_AFTER) {
			continue;
		}
		const CContact& contact = entry.second;
		if (!DataAnswerExpected(contact)) {
			continue;
		}
		// A keyword publish is repeated with all its packets, so the allowance has to cover the
		// whole group.
		const uint32_t packets = m_type == Kademlia::STOREKEYWORD ? m_keywordPublishPackets : 1;
		if (!listener.MayRepeatRequest(contact.GetUDPDest(), DataOpcode(contact), packets)) {
			continue;
		}
		KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("#%i: no data answer from %s, asking again"),
			int(m_searchId), contact.UdpDestination().ShortHex()));
		record->second.repeated = true;
		if (SendDataRequest(contact)) {
			++m_requestsRepeated;
		}
	}
}

// Further calls change nothing, so repeated failures in SendDataRequest cannot keep extending the
// search by moving m_created.
void CSearch::BeginStopping()
{
	if (!m_stopping) {
		m_created = Now();
		m_stopping = true;
	}
}
