#include "kademlia/Search.h"

#include "base/I2PAddress.h"
#include "kademlia/KadLog.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingZone.h"

#include <set>

using Kademlia::CContact;

namespace {

// Candidates taken from the routing tree at the start, and the nearest
// kept among them.
const size_t START_CANDIDATES = 50;
const size_t BEST = 3;
// Answers get this long before the next round asks the waiting candidates.
const int64_t ANSWER_PAUSE = 3;
const uint8_t ASK_FOR_MORE = 11;

} // namespace

int64_t CSearch::Now() const
{
	return m_node ? m_node->Context().Now() : 0;
}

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

int64_t CSearch::GetLifetime() const
{
	return m_type == Kademlia::NODECOMPLETE ? 60 : 120;
}

bool CSearch::IsStoreType() const
{
	return m_type == Kademlia::STOREFILE || m_type == Kademlia::STOREKEYWORD || m_type == Kademlia::STORENOTES;
}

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
	m_node->RoutingZone().CollectClosest(3, m_target, distance, START_CANDIDATES, m_contactsAskable, true);
	if (m_contactsAskable.empty()) {
		m_node->RoutingZone().CollectClosest(4, m_target, distance, START_CANDIDATES, m_contactsAskable, true);
	}
	if (!m_contactsAskable.empty()) {
		const size_t ask = m_type == Kademlia::NODE ? 1 : std::min(BEST, m_contactsAskable.size());
		size_t asked = 0;
		for (const auto& entry : m_contactsAskable) {
			if (asked++ == ask) {
				break;
			}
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

void CSearch::SendFindPeersForTarget(const CContact& contact, bool askForMore)
{
	if (m_stopping || !m_node || !m_node->Listener()) {
		return;
	}
	uint8_t count = GetRequestContactCount();
	if (askForMore && m_requestedMore.IsNull()) {
		m_requestedMore = contact;
		count = ASK_FOR_MORE;
	}
	if (count == 0) {
		return;
	}
	try {
		m_node->Listener()->SendRoutingRequest(contact, count, m_target);
		++m_requestsSent;
	} catch (const CVeskException& e) {
		AddDebugLogLineC(LOGCAT_KAD_SEARCH, wxT("Exception in CSearch::SendFindPeersForTarget: ") + e.what());
	}
}

void CSearch::HandleRoutingAnswer(const CI2PAddress& sender, const std::vector<CContact>& contacts)
{
	KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Processing search response from ") + sender.GetShortHexText());
	m_lastResponse = Now();
	// The whole destination: a node that chose the code of an awaited one
	// answers for nobody.
	CContact responder;
	CKadId128 responderDistance;
	for (auto it = m_contactsAwaited.begin(); it != m_contactsAwaited.end(); ++it) {
		if (it->second.UdpDestination().SameAs(sender)) {
			responder = it->second;
			responderDistance = it->first;
			m_contactsAwaited.erase(it);
			break;
		}
	}
	if (responder.IsNull()) {
		AddDebugLogLineC(LOGCAT_KAD_SEARCH, wxT("Node ") + sender.GetShortHexText() + wxT(" reply with contacts was not awaited"));
	}
	if (contacts.size() > GetRequestContactCount()) {
		const bool askedForMore = !m_requestedMore.IsNull() && !responder.IsNull()
			&& m_requestedMore.GetKadId() == responder.GetKadId() && contacts.size() <= ASK_FOR_MORE;
		if (!askedForMore) {
			KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Node ") + sender.GetShortHexText()
				+ wxT(" sent more contacts than requested on a routing query, ignoring response"));
			return;
		}
	}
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
	std::set<uint32_t> codes;
	codes.insert(sender.hashCode());
	for (const CContact& contact : contacts) {
		const CKadId128 d = CKadId128::XorOf(m_target, contact.GetKadId());
		if (m_contactsAskable.count(d) || m_contactsAsked.count(d)) {
			continue;
		}
		if (!codes.insert(contact.GetUDPCode()).second) {
			KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Multiple KadIDs pointing to same IP (") + contact.UdpDestination().ShortHex()
				+ wxT(") in Kad2Res answer - ignored, sent by ") + sender.GetShortHexText());
			continue;
		}
		m_contactsAskable[d] = contact;
		if (d < responderDistance) {
			if (m_best.size() >= BEST) {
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
	if (m_type == Kademlia::NODECOMPLETE || m_type == Kademlia::NODESPECIAL) {
		++m_answers;
		++m_completed;
	} else if (!m_dataAsked.count(responderDistance)) {
		m_askForData[responderDistance] = responder;
	}
}

void CSearch::SendRequest()
{
	// The data requests (sources, keywords, notes, publishing) are
	// answered by the local index, which the node does not hold yet: the
	// candidate is only taken off the list.
	if (!m_askForData.empty()) {
		m_askForData.erase(m_askForData.begin());
	}
}

bool CSearch::JumpStart()
{
	const int64_t now = Now();
	if (now - m_lastResponse < ANSWER_PAUSE) {
		return true;
	}
	if (m_answers >= GetMaxAnswers()
		|| (m_contactsAskable.empty() && m_contactsAwaited.empty() && m_askForData.empty()
			&& (m_dataAwaited.empty() || (IsStoreType() && m_completed == m_dataAwaited.size())))) {
		if (m_type == Kademlia::NODECOMPLETE && m_answers > 0 && m_node) {
			m_node->Preferences().SetPublishAllowed(true);
		}
		return false;
	}
	if (m_created + GetLifetime() < now) {
		if (m_type == Kademlia::NODECOMPLETE && m_answers > 0 && m_node) {
			m_node->Preferences().SetPublishAllowed(true);
		}
		if (m_stopping || m_completed >= m_dataAsked.size()) {
			return false;
		}
		BeginStopping();
	}
	while (!m_askForData.empty()) {
		SendRequest();
	}
	while (!m_contactsAskable.empty()) {
		const auto first = m_contactsAskable.begin();
		const CKadId128 d = first->first;
		const CContact contact = first->second;
		m_contactsAskable.erase(first);
		m_contactsAwaited[d] = contact;
		m_contactsAsked[d] = contact;
		SendFindPeersForTarget(contact, false);
	}
	return true;
}

void CSearch::BeginStopping()
{
	if (!m_stopping) {
		m_created = Now();
		m_stopping = true;
	}
}
