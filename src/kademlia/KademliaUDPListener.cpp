/*
 * Handles the Kademlia datagrams of one node: parses what peers send, feeds the routing tree, the
 * local index and the searches, and builds and sends the answers and requests. ProcessPacket does
 * the bookkeeping and the admission check, then Dispatch picks a handler by opcode, and nearly
 * everything sent leaves through SendPacket. SendPacket records each request it is given, and many
 * answer handlers must consume such a record before they accept an answer. Handlers report
 * malformed input by throwing a wxString. Packets to the node's own destination wait in a queue
 * until HandOwnPackets dispatches them.
 */
#include "kademlia/KademliaUDPListener.h"

#include "base/Exceptions.h"
#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "base/Random.h"
#include "base/Tag.h"
#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
#include "kademlia/KadLog.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingZone.h"
#include "kademlia/Search.h"
#include "kademlia/SearchExpression.h"
#include "kademlia/SearchManager.h"
#include "net/Packet.h"

#include <map>
#include <set>

namespace Kademlia {

namespace {

// A payload longer than this is packed when that makes it smaller.
const uint32_t PACK_THRESHOLD = 200;
// The Kad version the node writes into its bootstrap answer.
const uint8_t OWN_VERSION = CContact::OWN_KAD_VERSION;

// Passed where a packet goes out without a receiver key: to the handlers of the older protocol,
// which take no sender key, and to contacts below version 6.
const KadUDPKey NO_KEY;

// Builds the text for a payload whose size had to match exactly, for example (48!=49). It throws a
// wxString by value, the type HandOwnPackets catches, so a different exception type here would
// need a matching handler there.
[[noreturn]] void ThrowWrongSize(uint64_t size, uint64_t expected, const wchar_t* handler)
{
	throw wxString::Format(wxT("***NOTE: Received wrong size (%llu!=%llu) packet in "), (unsigned long long)size,
			   (unsigned long long)expected)
		+ handler;
}

// The counterpart for payloads that only have a minimum size, so the text shows "<" instead of
// "!=".
[[noreturn]] void ThrowTooSmall(uint64_t size, uint64_t minimum, const wchar_t* handler)
{
	throw wxString::Format(wxT("***NOTE: Received wrong size (%llu<%llu) packet in "), (unsigned long long)size,
			   (unsigned long long)minimum)
		+ handler;
}

// Used when ConsumeTrackedRequest finds no matching request for an answer. The throw ends the
// handler before it has read anything into the routing tree or the searches.
[[noreturn]] void ThrowUnrequested(uint64_t size, const wchar_t* handler)
{
	throw wxString::Format(wxT("***NOTE: Received unrequested response packet, size (%llu) in "), (unsigned long long)size)
		+ handler;
}

// Bytes left behind the read position. Handlers compare this with count times record size before
// they read records, and use it to see whether an optional trailing part exists.
uint64_t Unread(const CFileDataIO& in)
{
	return in.GetLength() - in.GetPosition();
}

uint32_t MaxPayload()
{
	return GetMaxUDPPayloadSize();
}

} // namespace

// The 17 bytes taken off are the fixed head of a routing answer: the 16-byte target and the
// one-byte count that AnswerRouting writes. Integer division drops a partial record, so the answer
// stays within one datagram.
uint32_t MaxKad1RoutingContacts()
{
	return (MaxPayload() - 17) / KAD1_CONTACT_SIZE;
}

// Same head of 17 bytes as the older format, but divided by the size of the short record, which is
// the one AnswerRouting writes for Kad2.
uint32_t MaxKad2RoutingContacts()
{
	return (MaxPayload() - 17) / KAD2_CONTACT_SIZE;
}

// Two bytes go to the record count. One record is subtracted after the division because
// ProcessBootstrapRequest appends the node's own record behind the collected contacts. If 10
// records fit, 9 contacts are collected.
uint32_t MaxKad1BootstrapContacts()
{
	return (MaxPayload() - 2) / KAD1_CONTACT_SIZE - 1;
}

// The fixed head is the own id (16), the version (1), the own TCP destination (387) and the
// contact count (2), 406 bytes together. It must stay in step with what Process2BootstrapRequest
// writes.
uint32_t MaxKad2BootstrapContacts()
{
	return (MaxPayload() - (16 + 1 + 387 + 2)) / KAD2_CONTACT_SIZE;
}

// The tracking base gets its clock and its way of banning an address as functions bound to the
// node. Both hold a reference, so the node must outlive the listener; CKademlia ensures this by
// owning it.
CKademliaUDPListener::CKademliaUDPListener(CKademlia& node)
	: CPacketTracking([&node]() { return node.Context().NowMilliseconds(); },
		  [&node](uint32_t code) { node.Context().BanAddress(code); })
	, m_node(node)
{
}

CKademliaUDPListener::~CKademliaUDPListener() = default;

// ---- receiving

void CKademliaUDPListener::ProcessPacket(const uint8_t* data, uint32_t length, const CI2PAddress& sender,
	bool validReceiverKey, const KadUDPKey& senderKey)
{
	CKadPreferences& prefs = m_node.Preferences();
	CNodeContext& context = m_node.Context();
	// Read before the contact time is set. Afterwards both values would come from the new time,
	// and the change from not connected to connected could not be noticed.
	const bool wasConnected = prefs.HasRecentContact();
	prefs.SetLastContact(context.Now());
	if (wasConnected != prefs.HasRecentContact()) {
		context.RefreshConnectionState();
	}
	++m_datagramsReceived;
	// With an empty routing tree any sender is a chance to learn a contact, so it gets a hello
	// request in the older format. SendPacket records that request, which lets
	// ProcessHelloResponse accept the answer.
	if (context.RoutingContactCount() == 0) {
		SendMyDetails(KADEMLIA_HELLO_REQ_DEPRECATED, sender, 0, NO_KEY, nullptr, false);
	}
	// The opcode is the second byte, and Dispatch subtracts 2 from the length without a test of
	// its own. A shorter datagram would make that unsigned subtraction wrap around.
	if (length < 2) {
		throw wxString(wxT("Kad packet too short"));
	}
	const uint8_t opcode = data[1];
	// A refused packet is dropped quietly, without an exception. The check stands here and not in
	// Dispatch, so packets the node sends to itself do not pass through it.
	if (!IsIncomingPacketAllowed(sender, opcode)) {
		return;
	}
	Dispatch(data, length, sender, validReceiverKey, senderKey);
}

// Needs at least two bytes, which ProcessPacket checks and SendPacket ensures for queued own
// packets. The protocol byte is not looked at, so the payload must already be inflated. The
// handlers read from a stream that starts behind the opcode, and size counts the payload alone.
void CKademliaUDPListener::Dispatch(const uint8_t* data, uint32_t length, const CI2PAddress& sender,
	bool validReceiverKey, const KadUDPKey& senderKey)
{
	const uint8_t opcode = data[1];
	CMemFile in(data + 2, length - 2);
	const uint64_t size = length - 2;
	switch (opcode) {
		case KADEMLIA_BOOTSTRAP_REQ_DEPRECATED: ProcessBootstrapRequest(in, size, sender); break;
		case KADEMLIA_BOOTSTRAP_RES_DEPRECATED: ProcessBootstrapResponse(in, size, sender); break;
		case KADEMLIA_HELLO_REQ_DEPRECATED: ProcessHelloRequest(in, size, sender); break;
		case KADEMLIA_HELLO_RES_DEPRECATED: ProcessHelloResponse(in, size, sender); break;
		case KADEMLIA_REQ_DEPRECATED: ProcessKademliaRequest(in, size, sender); break;
		case KADEMLIA_RES_DEPRECATED: ProcessKademliaResponse(in, size, sender); break;
		case KADEMLIA2_BOOTSTRAP_REQ: Process2BootstrapRequest(sender, senderKey); break;
		case KADEMLIA2_BOOTSTRAP_RES: Process2BootstrapResponse(in, size, sender, senderKey, validReceiverKey); break;
		case KADEMLIA2_HELLO_REQ: Process2HelloRequest(in, sender, senderKey, validReceiverKey); break;
		case KADEMLIA2_HELLO_RES: Process2HelloResponse(in, size, sender, senderKey, validReceiverKey); break;
		case KADEMLIA2_HELLO_RES_ACK: Process2HelloResponseAck(in, size, sender, validReceiverKey); break;
		case KADEMLIA2_REQ: ProcessKademlia2Request(in, sender, senderKey); break;
		case KADEMLIA2_RES: ProcessKademlia2Response(in, size, sender); break;
		case KADEMLIA2_PING: Process2Ping(sender, senderKey); break;
		case KADEMLIA2_PONG: Process2Pong(size, sender); break;
		case KADEMLIA_SEARCH_REQ: ProcessSearchRequest(in, size, sender); break;
		case KADEMLIA_SEARCH_RES: ProcessSearchResponse(in, size, sender); break;
		case KADEMLIA_SEARCH_NOTES_REQ: ProcessSearchNotesRequest(in, size, sender); break;
		case KADEMLIA_PUBLISH_REQ: ProcessPublishRequest(in, size, sender); break;
		case KADEMLIA_PUBLISH_RES: ProcessPublishResponse(in, size, sender); break;
		case KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED: ProcessPublishNotesRequest(in, size, sender, NO_KEY, false); break;
		case KADEMLIA2_SEARCH_KEY_REQ: Process2SearchKeyRequest(in, sender, senderKey); break;
		case KADEMLIA2_SEARCH_SOURCE_REQ: {
			const CKadId128 target = in.ReadUInt128();
			// Only the lower 15 bits are the start position: 0x8005 gives 5. In a keyword search
			// the top bit announces an expression; a source search has none, so the bit is masked
			// away.
			const uint16_t start = in.ReadUInt16() & 0x7FFF;
			const uint64_t fileSize = in.ReadUInt64();
			m_node.Indexed().AnswerSourceSearch(target, sender, true, start, fileSize, senderKey);
			break;
		}
		case KADEMLIA2_SEARCH_NOTES_REQ: {
			const CKadId128 target = in.ReadUInt128();
			const uint64_t fileSize = in.ReadUInt64();
			m_node.Indexed().AnswerNotesSearch(target, sender, true, fileSize, senderKey);
			break;
		}
		// Skipping the leading id puts the stream where the older search answer begins, so
		// ProcessSearchResultList can read both formats.
		case KADEMLIA2_SEARCH_RES:
			in.ReadUInt128(); // the answering node's id
			m_node.GetSearches().ProcessSearchResultList(in, sender);
			break;
		case KADEMLIA2_PUBLISH_KEY_REQ: Process2PublishKeyRequest(in, sender, senderKey); break;
		case KADEMLIA2_PUBLISH_SOURCE_REQ: Process2PublishSourceRequest(in, sender, senderKey); break;
		case KADEMLIA2_PUBLISH_NOTES_REQ: ProcessPublishNotesRequest(in, size, sender, senderKey, true); break;
		case KADEMLIA2_PUBLISH_RES: Process2PublishResponse(in, size, sender, senderKey); break;
		default:
			throw wxString::Format(wxT("Unknown opcode %02x on CKademliaUDPListener::ProcessPacket()"), unsigned(opcode));
	}
}

// ---- contact intake

bool CKademliaUDPListener::AddContact(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& key,
	bool& verified, CKadId128& contactId)
{
	// The record is read first, then overlaid with what the datagram itself shows: the key and,
	// when valid, the sender's destination. The contactId is set even if the routing tree refuses
	// the contact. Callers look at verified again after the call to decide on a challenge.
	CNodeContext& context = m_node.Context();
	KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxT("addContact : called with (udpdesy=") + sender.GetShortHexText() + wxT(")"));
	CContact contact(in, false, 0, context.OwnId(), context.Now());
	contact.SetUDPKey(key.key, key.code);
	contactId = contact.GetKadId();
	if (sender.IsValid()) {
		contact.SetUDPDest(sender);
	}
	contact.SetVerified(verified);
	return m_node.RoutingZone().AddFilteredContact(contact, verified, true, false, true);
}

bool CKademliaUDPListener::AddContact2(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& key,
	CKadId128& contactId, uint8_t& version, bool& verified, bool* wantsAck)
{
	CNodeContext& context = m_node.Context();
	// Cleared before anything can throw, so the caller never sees an old value. The loop below
	// only ever sets it.
	if (wantsAck) {
		*wantsAck = false;
	}
	CContact contact(in, true, 0, context.OwnId(), context.Now());
	contact.SetUDPKey(key.key, key.code);
	contactId = contact.GetKadId();
	// Version 0 marks the older protocol: SendMyDetails would answer it with a Kad1 record.
	// Refusing it here guarantees that Process2HelloRequest has a version of at least 1 to answer.
	if (contact.GetVersion() == 0) {
		throw wxString::Format(wxT("***NOTE: Received invalid Kademlia2 version (%u) in "), 0u)
			+ wxT("Kademlia::CKademliaUDPListener::AddContact2");
	}
	version = contact.GetVersion();
	// The tags follow the record in the stream and are read before the contact is added, so an
	// exception while reading them leaves the routing tree untouched.
	const TagList tags(in, true);
	for (const CTag& tag : tags) {
		// Bit 0x04 asks for a HELLO_RES_ACK, the value SendMyDetails writes: 4 sets the flag, 3
		// does not. Senders below version 8 are not heeded, which matches SendMyDetails asking
		// only receivers from version 8 on.
		if (tag.GetNameID() == TAG_KADMISCOPTIONS && tag.HasIntegerType() && (tag.GetInteger() & 0x04) != 0 && wantsAck
			&& version >= 8) {
			*wantsAck = true;
		}
	}
	// The destination that sent the datagram is the contact's, whatever
	// the record claims: a record could name any node.
	contact.SetUDPDest(sender);
	contact.SetVerified(verified);
	return m_node.RoutingZone().AddFilteredContact(contact, verified, true, false, true);
}

// Takes contacts another node listed, so they enter unverified and keep the destinations in their
// records. A record without a valid UDP destination is still read in full, which keeps the stream
// aligned for the next one, and then skipped.
void CKademliaUDPListener::AddContacts(CFileDataIO& in, uint16_t count)
{
	CNodeContext& context = m_node.Context();
	KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxString::Format(wxT("addContacts : called with (numContacts=%d)"), int(count)));
	for (uint16_t i = 0; i < count; ++i) {
		CContact contact(in, false, 0, context.OwnId(), context.Now());
		if (contact.UdpDestination().IsValid()) {
			bool verified = false;
			m_node.RoutingZone().AddFilteredContact(contact, verified, false, false, false);
		}
	}
}

// ---- bootstrap

void CKademliaUDPListener::ProcessBootstrapRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxT("processBootstrapRequest(bio, ") + sender.GetShortHexText() + wxT(")"));
	// The request must be exactly one contact record, the sender's own details, as
	// SendBootstrapRequest sends them for the older protocol.
	if (size != KAD1_CONTACT_SIZE) {
		throw wxString::Format(wxT("***NOTE: Received wrong size (%llu, expected %u) packet in %s"),
			(unsigned long long)size, unsigned(KAD1_CONTACT_SIZE),
			wxT("Kademlia::CKademliaUDPListener::ProcessBootstrapRequest"));
	}
	bool verified = false;
	CKadId128 id;
	AddContact(in, sender, NO_KEY, verified, id);
	std::vector<CContact> contacts;
	m_node.RoutingZone().CollectBootstrapContacts(contacts, MaxKad1BootstrapContacts());
	CMemFile out(uint32_t(2 + (contacts.size() + 1) * KAD1_CONTACT_SIZE));
	// The count includes the own record written after the loop: 3 collected contacts give a count
	// of 4.
	out.WriteUInt16(uint16_t(contacts.size() + 1));
	for (const CContact& contact : contacts) {
		contact.WriteFullRecord(out);
	}
	WriteOwnKad1Record(out);
	SendPacket(KADEMLIA_BOOTSTRAP_RES_DEPRECATED, out, sender, NO_KEY, nullptr);
	KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxString::Format(wxT("KadBootstrapRes %x"), unsigned(sender.hashCode())));
}

void CKademliaUDPListener::ProcessBootstrapResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	(void)sender;
	if (size < 2) {
		throw wxString::Format(wxT("***NOTE: Received wrong size (%llu) packet in %s"), (unsigned long long)size,
			wxT("Kademlia::CKademliaUDPListener::ProcessBootstrapResponse"));
	}
	const uint16_t count = in.ReadUInt16();
	// The records are taken only if they fill the rest of the payload exactly. With a count of 2
	// there must be two whole records and nothing behind them; otherwise the answer is ignored
	// without an error.
	if (Unread(in) == uint64_t(count) * KAD1_CONTACT_SIZE) {
		AddContacts(in, count);
	}
}

// Answers with a fixed head (own id, version, TCP destination, count) followed by short contact
// records. The request carries no payload that is read, so unlike the older one it adds no
// contact. The buffer size and MaxKad2BootstrapContacts both depend on this layout.
void CKademliaUDPListener::Process2BootstrapRequest(const CI2PAddress& sender, const KadUDPKey& senderKey)
{
	std::vector<CContact> contacts;
	m_node.RoutingZone().CollectBootstrapContacts(contacts, MaxKad2BootstrapContacts());
	const CContact own = m_node.Context().OwnContact();
	CMemFile out(uint32_t(16 + 1 + 387 + 2 + contacts.size() * KAD2_CONTACT_SIZE));
	out.WriteUInt128(m_node.Context().OwnId());
	out.WriteUInt8(OWN_VERSION);
	CRawDestination tcp(own.GetTCPDest());
	out.Write(tcp.Raw(), CI2PAddress::RAW_SIZE);
	out.WriteUInt16(uint16_t(contacts.size()));
	for (const CContact& contact : contacts) {
		contact.WriteShortRecord(out);
	}
	SendPacket(KADEMLIA2_BOOTSTRAP_RES, out, sender, senderKey, nullptr);
}

void CKademliaUDPListener::Process2BootstrapResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
	const KadUDPKey& senderKey, bool validReceiverKey)
{
	if (!ConsumeTrackedRequest(sender, KADEMLIA2_BOOTSTRAP_REQ)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::Process2BootstrapResponse"));
	}
	CNodeContext& context = m_node.Context();
	CRoutingZone& zone = m_node.RoutingZone();
	const CKadId128 id = in.ReadUInt128();
	const uint8_t version = in.ReadUInt8();
	uint8_t tcpRaw[CI2PAddress::RAW_SIZE];
	in.Read(tcpRaw, sizeof(tcpRaw));
	CI2PAddress tcp;
	tcp.SetRawDestination(tcpRaw);
	// Taken before the responder is added below, because that could make the count non-zero. The
	// value decides whether the listed contacts enter as verified.
	const bool emptyTable = zone.CountContacts() == 0;
	// The responder itself is added only once the bootstrap list is used up, and only with a
	// version this node speaks and a non-zero id. The contact list behind it is read either way.
	if (context.bootstrapList.empty() && version <= CContact::OWN_KAD_VERSION && !id.IsZero()) {
		CContact responder(id, sender, tcp, version, senderKey.key, senderKey.code, validReceiverKey, context.OwnId(),
			context.Now());
		bool verified = validReceiverKey;
		zone.AddFilteredContact(responder, verified, true, false, false);
	}
	const uint16_t count = in.ReadUInt16();
	for (uint16_t i = 0; i < count; ++i) {
		CContact contact(in, true, 0, context.OwnId(), context.Now());
		// A node with no contacts yet takes the first list as verified, since it has nothing to
		// start from otherwise. Once the tree holds contacts, the listed ones enter unverified.
		contact.SetVerified(emptyTable);
		bool verified = emptyTable;
		zone.AddFilteredContact(contact, verified, false, false, false);
	}
}

// ---- hello

void CKademliaUDPListener::ProcessHelloRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (size != KAD1_CONTACT_SIZE) {
		ThrowWrongSize(size, KAD1_CONTACT_SIZE, wxT("Kademlia::CKademliaUDPListener::ProcessHelloRequest"));
	}
	// The older protocol has no receiver key that could confirm the sender, so each contact starts
	// unverified. If it was added and is still unverified after the call, a challenge follows the
	// answer.
	bool verified = false;
	CKadId128 id;
	const bool added = AddContact(in, sender, NO_KEY, verified, id);
	SendMyDetails(KADEMLIA_HELLO_RES_DEPRECATED, sender, 0, NO_KEY, nullptr, false);
	if (added && !verified) {
		SendChallenge(id, sender, false);
	}
}

void CKademliaUDPListener::ProcessHelloResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	// Consumes the record before the size is checked, so one request admits one answer even when
	// that answer turns out malformed.
	if (!ConsumeTrackedRequest(sender, KADEMLIA_HELLO_REQ_DEPRECATED)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::ProcessHelloResponse"));
	}
	if (size != KAD1_CONTACT_SIZE) {
		ThrowWrongSize(size, KAD1_CONTACT_SIZE, wxT("Kademlia::CKademliaUDPListener::ProcessHelloResponse"));
	}
	bool verified = false;
	CKadId128 id;
	if (AddContact(in, sender, NO_KEY, verified, id) && !verified) {
		SendChallenge(id, sender, false);
	}
}

void CKademliaUDPListener::Process2HelloRequest(CFileDataIO& in, const CI2PAddress& sender,
	const KadUDPKey& senderKey, bool validReceiverKey)
{
	CKadId128 id;
	uint8_t version = 0;
	// A valid receiver key shows that the sender received an earlier packet of this node at that
	// destination, so the contact starts as verified. Without it one of the steps below is tried.
	bool verified = validReceiverKey;
	const bool added = AddContact2(in, sender, senderKey, id, version, verified, nullptr);
	// The answer also asks for an acknowledgement when the contact is new and unverified, but
	// SendMyDetails only writes that wish for version 8 and above.
	SendMyDetails(KADEMLIA2_HELLO_RES, sender, version, senderKey, &id, added && !verified);
	// Version 8 and above was already asked for an ACK in the answer, so nothing more is sent.
	// Version 7 gets a ping, and a lower one, such as 5, gets a challenge. A challenge still
	// pending for this destination stops both.
	if (added && !verified && !HasPendingChallenge(sender)) {
		if (version == 7) {
			SendEmptyPacket(KADEMLIA2_PING, sender, senderKey);
		} else if (version < 7) {
			SendChallenge(id, sender, true);
		}
	}
}

void CKademliaUDPListener::Process2HelloResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
	const KadUDPKey& senderKey, bool validReceiverKey)
{
	if (!ConsumeTrackedRequest(sender, KADEMLIA2_HELLO_REQ)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::Process2HelloResponse"));
	}
	CKadId128 id;
	uint8_t version = 0;
	bool verified = validReceiverKey;
	bool wantsAck = false;
	const bool added = AddContact2(in, sender, senderKey, id, version, verified, &wantsAck);
	if (wantsAck) {
		// The ACK is useful only with the peer's key, because the receiving side rejects one
		// without a valid receiver key. When the key is missing nothing is sent, and no challenge
		// replaces it.
		if (senderKey.IsEmpty()) {
			KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxT("Remote client demands ACK, but didn't send any sender key! (sender: ")
				+ sender.GetShortHexText() + wxT(")"));
		} else {
			// The 17 bytes are the own id and a zero for an empty tag list, which is the minimum
			// Process2HelloResponseAck accepts.
			CMemFile out(17);
			out.WriteUInt128(m_node.Context().OwnId());
			out.WriteUInt8(0);
			SendPacket(KADEMLIA2_HELLO_RES_ACK, out, sender, senderKey, nullptr);
		}
	} else if (added && !verified && version < 7) {
		SendChallenge(id, sender, true);
	}
}

void CKademliaUDPListener::Process2HelloResponseAck(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
	bool validReceiverKey)
{
	// Checked before the tracked request is consumed, so a truncated ACK does not use up the
	// record and a complete one can still follow.
	if (size < 17) {
		ThrowTooSmall(size, 17, wxT("Kademlia::CKademliaUDPListener::Process2HelloResponseAck"));
	}
	if (!ConsumeTrackedRequest(sender, KADEMLIA2_HELLO_RES)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::Process2HelloResponseAck"));
	}
	// The valid key is the actual proof that the peer received the hello answer at this
	// destination. Without it the id in the payload proves nothing, so the contact stays as it is.
	if (!validReceiverKey) {
		KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxT("Receiver key is invalid! (sender: ") + sender.GetShortHexText() + wxT(")"));
		return;
	}
	const CKadId128 id = in.ReadUInt128();
	if (!m_node.RoutingZone().MarkContactVerified(sender, id)) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Unable to find valid sender in routing table (sender: ")
			+ sender.GetShortHexText() + wxT(")"));
	}
}

void CKademliaUDPListener::Process2Ping(const CI2PAddress& sender, const KadUDPKey& senderKey)
{
	SendEmptyPacket(KADEMLIA2_PONG, sender, senderKey);
}

void CKademliaUDPListener::Process2Pong(uint64_t size, const CI2PAddress& sender)
{
	if (!ConsumeTrackedRequest(sender, KADEMLIA2_PING)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::Process2Pong"));
	}
	m_node.Context().RefreshConnectionState();
}

// Verifies a contact by asking it for a random target. AnswerRouting replies only if the contactId
// sent along is the receiver's own id, and it echoes the target. TakeRoutingAnswer then matches
// target, sender and opcode and marks the contact verified. While one challenge is pending for a
// destination no second one is sent.
void CKademliaUDPListener::SendChallenge(const CKadId128& contactId, const CI2PAddress& destination, bool kad2)
{
	if (HasPendingChallenge(destination)) {
		return;
	}
	CKadId128 challenge;
	// Drawn again in the rare case that all four parts are zero, so a zero id is never used as a
	// challenge.
	do {
		challenge = CKadId128(m_node.Context().Random(), m_node.Context().Random(), m_node.Context().Random(),
			m_node.Context().Random());
	} while (challenge.IsZero());
	CMemFile out(49);
	out.WriteUInt8(2);
	out.WriteUInt128(challenge);
	out.WriteUInt128(contactId);
	const uint8_t opcode = kad2 ? KADEMLIA2_REQ : KADEMLIA_REQ_DEPRECATED;
	// The older request must be exactly 49 bytes: 1 + 16 + 16 + 16 with the own id. The Kad2
	// request is not held to that size, and AnswerRouting reads no third id from it, so 33 bytes
	// are enough.
	if (!kad2) {
		out.WriteUInt128(m_node.Context().OwnId());
	}
	SendPacket(opcode, out, destination, NO_KEY, nullptr);
	RecordChallenge(challenge, contactId, destination, opcode);
}

// ---- routing

void CKademliaUDPListener::ProcessKademliaRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (size != 49) {
		ThrowWrongSize(size, 49, wxT("Kademlia::CKademliaUDPListener::ProcessKademliaRequest"));
	}
	AnswerRouting(in, sender, NO_KEY, false);
}

void CKademliaUDPListener::ProcessKademlia2Request(CFileDataIO& in, const CI2PAddress& sender,
	const KadUDPKey& senderKey)
{
	AnswerRouting(in, sender, senderKey, true);
}

// Shared by both protocol versions, which differ in the third id, the record format, the answer
// opcode and the key. It collects the contacts closest to the target and sends them back behind
// the echoed target, by which the asker finds its search or challenge again.
void CKademliaUDPListener::AnswerRouting(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& key, bool kad2)
{
	// The lower five bits are the number of contacts wanted, 1 to 31. 0x22 asks for 2, while 0x20
	// leaves 0 and is refused. The limit also lets the number fit the one-byte count in the
	// answer.
	const uint8_t type = in.ReadUInt8() & 0x1F;
	if (type == 0) {
		throw wxString::Format(wxT("***NOTE: Received wrong type (0x%02x) in "), unsigned(type))
			+ (kad2 ? wxT("Kademlia::CKademliaUDPListener::ProcessKademlia2Request")
					: wxT("Kademlia::CKademliaUDPListener::ProcessKademliaRequest"));
	}
	const CKadId128 target = in.ReadUInt128();
	const CKadId128 check = in.ReadUInt128();
	const CNodeContext& context = m_node.Context();
	// The request names the id it expects here. If the asker has an outdated id for this
	// destination it gets no answer, which is what makes an answer usable as proof in
	// SendChallenge.
	if (check != context.OwnId()) {
		return;
	}
	if (!kad2) {
		in.ReadUInt128();
	}
	// Never more than one datagram holds.
	const uint32_t wanted = std::min<uint32_t>(type, kad2 ? MaxKad2RoutingContacts() : MaxKad1RoutingContacts());
	std::map<CKadId128, CContact> closest;
	// The XOR of own id and target is the distance the search in the tree starts from, so it has
	// to be computed from the same target that is passed along.
	m_node.RoutingZone().CollectClosest(2, target, CKadId128::XorOf(context.OwnId(), target), wanted, closest, true);
	CMemFile out(uint32_t(17 + closest.size() * (kad2 ? KAD2_CONTACT_SIZE : KAD1_CONTACT_SIZE)));
	out.WriteUInt128(target);
	out.WriteUInt8(uint8_t(closest.size()));
	for (const auto& entry : closest) {
		if (kad2) {
			entry.second.WriteShortRecord(out);
		} else {
			entry.second.WriteFullRecord(out);
		}
	}
	SendPacket(kad2 ? KADEMLIA2_RES : KADEMLIA_RES_DEPRECATED, out, sender, kad2 ? key : NO_KEY, nullptr);
}

void CKademliaUDPListener::ProcessKademliaResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxT("processKademliaResponse(bio, ") + sender.GetShortHexText() + wxT(")"));
	if (size < 17) {
		ThrowTooSmall(size, 17, wxT("Kademlia::CKademliaUDPListener::ProcessKademliaResponse"));
	}
	if (!ConsumeTrackedRequest(sender, KADEMLIA_REQ_DEPRECATED)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::ProcessKademliaResponse"));
	}
	TakeRoutingAnswer(in, size, sender, false);
}

void CKademliaUDPListener::ProcessKademlia2Response(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (!ConsumeTrackedRequest(sender, KADEMLIA2_REQ)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::ProcessKademlia2Response"));
	}
	TakeRoutingAnswer(in, size, sender, true);
}

// Common end of both routing answers, called after the tracked request was consumed. An answer to
// a challenge only verifies its sender. Any other has its contacts offered to the routing tree,
// and the usable ones go to the search for that target, even when none are left.
void CKademliaUDPListener::TakeRoutingAnswer(CFileDataIO& in, uint64_t size, const CI2PAddress& sender, bool kad2)
{
	CNodeContext& context = m_node.Context();
	CRoutingZone& zone = m_node.RoutingZone();
	const CKadId128 target = in.ReadUInt128();
	const uint8_t count = in.ReadUInt8();
	CKadId128 challenged;
	// Tested before the record sizes and before the searches. The target of a challenge is random
	// and belongs to no search, so the contacts in such an answer are not used and the method ends
	// here.
	if (MatchChallenge(target, sender, kad2 ? KADEMLIA2_REQ : KADEMLIA_REQ_DEPRECATED, challenged)) {
		if (!zone.MarkContactVerified(sender, challenged)) {
			KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Unable to find valid sender in routing table (sender: ")
				+ sender.GetShortHexText() + (kad2 ? wxT(")") : wxT("")));
		}
		return;
	}
	const uint32_t recordSize = kad2 ? KAD2_CONTACT_SIZE : KAD1_CONTACT_SIZE;
	// The records must fill the rest exactly, so a wrong count is caught before the first contact
	// reaches the routing tree.
	if (Unread(in) != uint64_t(count) * recordSize) {
		ThrowWrongSize(Unread(in), uint64_t(count) * recordSize,
			kad2 ? wxT("Kademlia::CKademliaUDPListener::ProcessKademlia2Response")
				 : wxT("Kademlia::CKademliaUDPListener::ProcessKademliaResponse"));
	}
	(void)size;
	const CRawDestination own(context.OwnContact().GetUDPDest());
	std::vector<CContact> results;
	uint32_t ignored = 0;
	for (uint8_t i = 0; i < count; ++i) {
		CContact contact(in, kad2, 0, context.OwnId(), context.Now());
		const CRawDestination& udp = contact.UdpDestination();
		// Invalid or filtered destinations are left out without being counted, so the number in
		// the log covers only the own node and contacts the routing tree turned down.
		if (!udp.IsValid() || context.IsFiltered(udp.Code())) {
			continue;
		}
		// The node itself is no answer to its own lookup.
		if (contact.GetKadId() == context.OwnId() || udp.SameAs(own)) {
			++ignored;
			continue;
		}
		// Every version this node speaks goes on; newer ones were refused
		// by the record reader.
		bool verified = false;
		// A contact that is not newly added can still serve the search, for example when the tree
		// has no use for it but finds it acceptable. Only when both tests fail is it withheld.
		if (zone.AddNewContact(contact, verified, false, false, false) || zone.IsContactAcceptable(contact)) {
			results.push_back(contact);
		} else {
			++ignored;
		}
	}
	if (ignored != 0) {
		KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP,
			wxString::Format(kad2 ? wxT("Ignored %u contact(s) (%u received) in routing answer from ")
								  : wxT("Ignored %u contact(s) (%u reveived) in routing answer from "),
				unsigned(ignored), unsigned(count))
				+ sender.GetShortHexText());
	}
	m_node.GetSearches().ProcessResponse(target, sender, results);
}

// Writes the 49-byte request: number wanted, target, the contact's id as the check value, and the
// own id. Below version 2 it goes out with the older opcode, for 2 to 5 as Kad2 without a key, and
// from 6 on with the contact's key and id. The number must keep a non-zero value in its lower five
// bits, or AnswerRouting refuses it.
void CKademliaUDPListener::SendRoutingRequest(const CContact& contact, uint8_t wanted, const CKadId128& target)
{
	CMemFile out(49);
	out.WriteUInt8(wanted);
	out.WriteUInt128(target);
	out.WriteUInt128(contact.GetKadId());
	out.WriteUInt128(m_node.Context().OwnId());
	const CI2PAddress destination = contact.GetUDPDest();
	if (contact.GetVersion() < 2) {
		SendPacket(KADEMLIA_REQ_DEPRECATED, out, destination, NO_KEY, nullptr);
	} else if (contact.GetVersion() >= 6) {
		KadUDPKey key;
		key.key = contact.GetUDPKey();
		key.code = contact.GetUDPKeyCode();
		const CKadId128 id = contact.GetKadId();
		SendPacket(KADEMLIA2_REQ, out, destination, key, &id);
	} else {
		SendPacket(KADEMLIA2_REQ, out, destination, NO_KEY, nullptr);
	}
}

// ---- sending

void CKademliaUDPListener::WriteOwnKad1Record(CFileDataIO& out)
{
	const CContact own = m_node.Context().OwnContact();
	out.WriteUInt128(own.GetKadId());
	const CRawDestination tcp(own.GetTCPDest());
	out.Write(own.UdpDestination().Raw(), CI2PAddress::RAW_SIZE);
	out.Write(tcp.Raw(), CI2PAddress::RAW_SIZE);
	out.WriteUInt8(0);
}

void CKademliaUDPListener::WriteOwnKad2Record(CFileDataIO& out)
{
	m_node.Context().OwnContact().WriteShortRecord(out);
}

// Sends the own contact record in the format the receiver reads: version 0 gets the plain Kad1
// record under whatever opcode is given, the rest the short record followed by a tag list. The key
// and target id are used only from version 6 on.
void CKademliaUDPListener::SendMyDetails(uint8_t opcode, const CI2PAddress& destination, uint8_t receiverVersion,
	const KadUDPKey& key, const CKadId128* targetId, bool requestAck)
{
	KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxString::Format(wxT("CKademliaUDPListener::sendMyDetails(%d, %s)"), int(opcode),
		destination.GetShortHexText()));
	if (receiverVersion == 0) {
		CMemFile out(KAD1_CONTACT_SIZE);
		WriteOwnKad1Record(out);
		SendPacket(opcode, out, destination, NO_KEY, nullptr, true);
		return;
	}
	CMemFile out(KAD2_CONTACT_SIZE + 4);
	WriteOwnKad2Record(out);
	// A tag takes a new serial each time; details without one repeat.
	const bool repeats = !(receiverVersion >= 8 && requestAck);
	if (!repeats) {
		TagList tags;
		tags.push_back(CTag(TAG_KADMISCOPTIONS, uint64_t(4), 0));
		tags.WriteTo(out);
	} else {
		// The zero is the count of an empty tag list. It cannot be left out, because AddContact2
		// reads a tag list behind every record.
		out.WriteUInt8(0);
	}
	if (receiverVersion >= 6) {
		// A null or zero id is not handed on as a target. The packet still goes out with the key,
		// only without an id.
		if (targetId && !targetId->IsZero()) {
			SendPacket(opcode, out, destination, key, targetId, repeats);
		} else {
			KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP,
				wxT("Sending hello response to crypt enabled Kad Node which provided an empty NodeID: ")
					+ destination.GetShortHexText() + wxString::Format(wxT(" (%u)"), unsigned(receiverVersion)));
			SendPacket(opcode, out, destination, key, nullptr, repeats);
		}
	} else {
		SendPacket(opcode, out, destination, NO_KEY, nullptr, repeats);
	}
}

void CKademliaUDPListener::SendEmptyPacket(uint8_t opcode, const CI2PAddress& destination, const KadUDPKey& key)
{
	KAD_DEBUG(LOGCAT_CLIENT_KAD_UDP, wxString::Format(wxT("KadNullPacket sent to %x"), unsigned(destination.hashCode())));
	CMemFile out;
	SendPacket(opcode, out, destination, key, nullptr);
}

// A Kad2 request is empty, and the contact's id goes to the datagram sender only from version 6
// on. The older request carries the own details, because its receiver insists on exactly one
// contact record.
void CKademliaUDPListener::SendBootstrapRequest(const CI2PAddress& destination, bool kad2, uint8_t contactVersion,
	const CKadId128* contactId)
{
	if (kad2) {
		CMemFile out;
		SendPacket(KADEMLIA2_BOOTSTRAP_REQ, out, destination, NO_KEY, contactVersion >= 6 ? contactId : nullptr);
	} else {
		SendMyDetails(KADEMLIA_BOOTSTRAP_REQ_DEPRECATED, destination, 0, NO_KEY, nullptr, false);
	}
}

void CKademliaUDPListener::SendPacket(uint8_t opcode, const CMemFile& payload, const CI2PAddress& destination,
	const KadUDPKey& key, const CKadId128* targetId)
{
	SendPacket(opcode, payload, destination, key, targetId, false);
}

// The single way out for packets. It records the request, queues packets to itself, packs a larger
// payload if that saves bytes, adds the two-byte header and passes the datagram to the sender. The
// flag ownDetails says that the same bytes will be sent again and are worth caching in packed
// form.
void CKademliaUDPListener::SendPacket(uint8_t opcode, const CMemFile& payload, const CI2PAddress& destination,
	const KadUDPKey& key, const CKadId128* targetId, bool ownDetails)
{
	CNodeContext& context = m_node.Context();
	IKadDatagramSender* sender = context.Sender();
	if (!destination.IsValid()) {
		return;
	}
	// Done before the own-destination branch, so answers the node gives itself also find their
	// tracked request. An invalid destination has already returned and leaves no record.
	TrackOutgoingRequest(destination, opcode);
	const uint8_t* plain = payload.GetRawBuffer();
	const uint32_t plainSize = uint32_t(payload.GetLength());
	// Own packets are queued unpacked, since Dispatch does not inflate. Queuing instead of
	// dispatching at once also keeps a handler from running inside the caller that is still
	// sending.
	if (IsOwnDestination(destination)) {
		std::vector<uint8_t> own(UDP_HEADER_SIZE + plainSize);
		own[0] = OP_KADEMLIAHEADER;
		own[1] = opcode;
		if (plainSize != 0) {
			std::copy(plain, plain + plainSize, own.begin() + UDP_HEADER_SIZE);
		}
		m_ownPackets.push_back(std::move(own));
		return;
	}
	uint8_t protocol = OP_KADEMLIAHEADER;
	const uint8_t* body = plain;
	uint32_t bodySize = plainSize;
	// A payload of 200 bytes goes out as it is; from 201 bytes packing is tried and kept only if
	// the result is shorter.
	if (plainSize > PACK_THRESHOLD) {
		// The own details without tags go out in many hellos with the same
		// bytes: they are packed once for as long as they stay the same.
		PackedDetails* cached = nullptr;
		if (ownDetails) {
			for (PackedDetails& details : m_packedDetails) {
				if (details.plain.size() == plainSize && std::equal(plain, plain + plainSize, details.plain.begin())) {
					cached = &details;
					break;
				}
			}
		}
		if (cached) {
			// An entry may also record that packing did not help. Then the plain body is sent and
			// the attempt is not repeated.
			if (cached->smaller) {
				protocol = OP_KADEMLIAPACKEDPROT;
				body = cached->packed.data();
				bodySize = uint32_t(cached->packed.size());
			}
		} else {
			const uint8_t* packed = nullptr;
			uint32_t packedSize = 0;
			const bool smaller = CProtocolPacket::Deflate9(plain, plainSize, packed, packedSize) && packedSize < plainSize;
			if (smaller) {
				protocol = OP_KADEMLIAPACKEDPROT;
				body = packed;
				bodySize = packedSize;
			}
			if (ownDetails) {
				PackedDetails& slot = m_packedDetails[m_nextPackedDetails];
				// The slots are reused in a circle: after the last index the next one is 0 again,
				// so the entry written longest ago is overwritten and the cache never grows.
				m_nextPackedDetails = (m_nextPackedDetails + 1) % m_packedDetails.size();
				slot.plain.assign(plain, plain + plainSize);
				slot.smaller = smaller;
				// When packing did not help, body still points at the plain bytes, so the length 0
				// leaves packed empty instead of storing them a second time.
				slot.packed.assign(body, body + (smaller ? bodySize : 0));
			}
		}
	}
	if (bodySize > GetMaxUDPPayloadSize()) {
		// The builders keep to the limit; a packet past it would be refused
		// by the socket anyway.
		AddDebugLogLineC(LOGCAT_CLIENT_KAD_UDP,
			wxString::Format(wxT("Kad packet 0x%02x too large (%u bytes), not sent"), unsigned(opcode), unsigned(bodySize)));
		return;
	}
	// A receiver key counts only for the own destination it was issued to, which its code names.
	// If the node's public destination has changed since, the stored key no longer matches and 0
	// is sent instead.
	const uint32_t receiverKey = key.code == context.PublicDestinationCode() ? key.key : 0;
	std::vector<uint8_t> datagram(UDP_HEADER_SIZE + bodySize);
	datagram[0] = protocol;
	datagram[1] = opcode;
	if (bodySize != 0) {
		std::copy(body, body + bodySize, datagram.begin() + UDP_HEADER_SIZE);
	}
	++m_datagramsSent;
	m_bytesSent += bodySize;
	context.CountSent(bodySize);
	if (sender) {
		sender->SendKadDatagram(datagram, destination, targetId, receiverKey);
	}
}

// Compares with the current UDP destination from the environment. If the environment has no such
// function, or the destination is not valid yet, no packet is treated as the node's own.
bool CKademliaUDPListener::IsOwnDestination(const CI2PAddress& destination) const
{
	const KadNodeEnvironment& env = m_node.Context().Environment();
	if (!env.udpDestination) {
		return false;
	}
	const CI2PAddress own = env.udpDestination();
	return own.IsValid() && own.IsSameDestinationAs(destination);
}

void CKademliaUDPListener::HandOwnPackets()
{
	// A request to itself is answered to itself, and that answer is taken
	// in the same call; a few rounds are all a search's request needs.
	if (m_ownPackets.empty()) {
		return;
	}
	// The function can be called without a test here: a packet enters the queue only after
	// IsOwnDestination has found it set.
	const CI2PAddress own = m_node.Context().Environment().udpDestination();
	// A request queued by a search is handled in the first round, its answer in the second, and
	// what that triggers in the next ones. The limit of four stops packets that keep producing
	// others, and whatever is left is discarded at the end.
	for (int round = 0; round < 4 && !m_ownPackets.empty(); ++round) {
		std::vector<std::vector<uint8_t>> packets;
		// The handlers may queue new packets while this batch is walked. Swapping the queue out
		// first keeps the loop's vector unchanged and leaves the new packets for the next round.
		packets.swap(m_ownPackets);
		for (const std::vector<uint8_t>& packet : packets) {
			// Caught for each packet, so a malformed one is logged and the rest of the batch is
			// still handled.
			try {
				Dispatch(packet.data(), uint32_t(packet.size()), own, true, NO_KEY);
			} catch (const wxString& text) {
				KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxT("Exception on Kad packet to itself: ") + text);
			} catch (const CVeskException& e) {
				KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxT("Exception on Kad packet to itself: ") + ExceptionMessage(e));
			}
		}
	}
	m_ownPackets.clear();
}

// ---- searches

namespace {

// Turns a missing tree into an exception. Callers use a null tree to mean a search without
// conditions, so passing one on after a failed read would return unrestricted results.
std::unique_ptr<SearchTermNode> ReadExpression(CFileDataIO& in)
{
	std::unique_ptr<SearchTermNode> tree = CreateSearchExpressionTree(in, 0);
	if (!tree) {
		throw wxString(wxT("Invalid search expression"));
	}
	return tree;
}

} // namespace

// One opcode carries two kinds of search. A zero byte behind the target means a keyword search
// without conditions, a non-zero byte with nothing after it a source search, and a non-zero byte
// with more data a keyword search with an expression.
void CKademliaUDPListener::ProcessSearchRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (size < 17) {
		ThrowTooSmall(size, 17, wxT("Kademlia::CKademliaUDPListener::ProcessSearchRequest"));
	}
	const CKadId128 target = in.ReadUInt128();
	const uint8_t restrictive = in.ReadUInt8();
	CIndexed& index = m_node.Indexed();
	if (restrictive == 0) {
		index.AnswerKeywordSearch(target, nullptr, sender, false, 0, NO_KEY);
	} else if (Unread(in) == 0) {
		index.AnswerSourceSearch(target, sender, false, 0, 0, NO_KEY);
	} else {
		const std::unique_ptr<SearchTermNode> tree = ReadExpression(in);
		index.AnswerKeywordSearch(target, tree.get(), sender, false, 0, NO_KEY);
	}
}

void CKademliaUDPListener::Process2SearchKeyRequest(CFileDataIO& in, const CI2PAddress& sender,
	const KadUDPKey& senderKey)
{
	const CKadId128 target = in.ReadUInt128();
	const uint16_t start = in.ReadUInt16();
	std::unique_ptr<SearchTermNode> tree;
	// The top bit says that an expression follows, and the other 15 bits are the start position.
	// 0x812C therefore means an expression and start 300; 0x012C means start 300 without one.
	if (start & 0x8000) {
		tree = ReadExpression(in);
	}
	m_node.Indexed().AnswerKeywordSearch(target, tree.get(), sender, true, start & 0x7FFF, senderKey);
}

void CKademliaUDPListener::ProcessSearchNotesRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (size < 32) {
		ThrowTooSmall(size, 32, wxT("Kademlia::CKademliaUDPListener::ProcessSearchNotesRequest"));
	}
	const CKadId128 target = in.ReadUInt128();
	m_node.Indexed().AnswerNotesSearch(target, sender, false, 0, NO_KEY);
}

void CKademliaUDPListener::ProcessSearchResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (size < 18) {
		ThrowTooSmall(size, 18, wxT("Kademlia::CKademliaUDPListener::ProcessSearchResponse"));
	}
	m_node.GetSearches().ProcessSearchResultList(in, sender);
}

// ---- publishing

namespace {

// The tags of a publish request are taken from the last to the first (the
// notes: first to last). A tag the handler interprets must have the type
// its meaning needs; one that does not is dropped.
bool IsText(const CTag& tag)
{
	return tag.GetType() == TAGTYPE_STRING;
}

bool IsAddress(const CTag& tag)
{
	return tag.GetType() == TAGTYPE_ADDRESS;
}

// The first usable name met is kept and later ones are dropped. As publish requests are walked
// backwards, the names "a", "b" leave "b" there, while a note, walked forwards, keeps "a". An
// empty name does not block a later good one.
void TakeName(CEntry& entry, const CTag& tag, const wxString& handler, const CI2PAddress& sender)
{
	if (entry.HasName() || !IsText(tag)) {
		return;
	}
	if (tag.GetString().empty()) {
		KAD_DEBUG(LOGCAT_KAD_INDEXING, handler + wxT(" : received TAG_FILENAME with empty string from ")
			+ sender.GetShortHexText());
		return;
	}
	entry.SetFileName(tag.GetString());
}

// Keeps the first non-zero size. A tag with the value 0 leaves the entry as if no size had been
// given, so a later tag can still set it.
bool TakeSize(CEntry& entry, const CTag& tag)
{
	if (entry.size != 0 || !tag.HasIntegerType()) {
		return false;
	}
	entry.size = tag.GetInteger();
	return true;
}

} // namespace

// One request holds several items under one key, and each may be a source or a keyword entry; the
// presence of an integer TAG_SOURCETYPE decides. Each item gets its own answer, except a source
// the index did not store. The load variable is shared by the items and written by the index.
void CKademliaUDPListener::ProcessPublishRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (size < 37) {
		ThrowTooSmall(size, 37, wxT("Kademlia::CKademliaUDPListener::ProcessPublishRequest"));
	}
	CIndexed& index = m_node.Indexed();
	const int64_t now = m_node.Context().Now();
	const CKadId128 keyId = in.ReadUInt128();
	KAD_DEBUG(LOGCAT_KAD_INDEXING, wxString::Format(wxT("processPublishRequest : dest=%s, key=%s"),
		sender.GetShortHexText(), keyId.HexText()));
	const uint16_t count = in.ReadUInt16();
	uint8_t load = 0;
	for (uint16_t i = 0; i < count; ++i) {
		const CKadId128 itemId = in.ReadUInt128();
		std::unique_ptr<CKeyEntry> entry(new CKeyEntry);
		entry->udpDest = sender;
		entry->keyId = keyId;
		entry->sourceId = itemId;
		TagList tags(in, true);
		bool source = false;
		// The kind of the item is known only after the whole list was seen, as the source type may
		// stand anywhere. So the entry is filled first, and lifetime and storage are chosen after
		// the loop.
		for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
			CTag& tag = *it;
			switch (tag.GetNameID()) {
				case TAG_SOURCETYPE:
					if (!source && tag.HasIntegerType()) {
						source = true;
						entry->tags.push_back(tag);
						// The source answers at the destination it published from.
						entry->tags.push_back(CTag(TAG_SOURCEUDEST, sender));
					}
					break;
				case TAG_FILENAME: TakeName(*entry, tag, wxT("processPublishRequest"), sender); break;
				case TAG_FILESIZE: TakeSize(*entry, tag); break;
				case TAG_SOURCEDEST:
					if (!entry->tcpDest.IsValid() && IsAddress(tag) && tag.GetAddr().IsValid()) {
						entry->tcpDest = tag.GetAddr();
						entry->tags.push_back(tag);
					}
					break;
				// Dropped because the sender's own destination is entered together with the source
				// type. Taking this tag too would add a second, claimed destination to the entry.
				case TAG_SOURCEUDEST: break;
				default: entry->tags.push_back(tag); break;
			}
		}
		if (source) {
			// Sources are kept for 18000 seconds (5 hours), keyword entries further down for 86400
			// (24 hours).
			entry->lifetime = now + 18000;
			entry->isSource = true;
			// StoreSource gets a plain CEntry, while the item was built as a CKeyEntry because its
			// kind was not known yet. The copy is moved into the index, which owns it from then
			// on.
			std::unique_ptr<CEntry> copy = entry->Copy();
			entry.reset();
			if (index.StoreSource(keyId, itemId, std::move(copy), load)) {
				// The 25 bytes are the key (16), the count of sources (4), the count of complete
				// sources (4) and the load (1). The counts are taken after storing, so they
				// reflect the state with the new source.
				CMemFile answer(25);
				answer.WriteUInt128(keyId);
				answer.WriteUInt32(index.CountSources(keyId));
				answer.WriteUInt32(index.CountCompleteSources(keyId));
				answer.WriteUInt8(load);
				SendPacket(KADEMLIA_PUBLISH_RES, answer, sender, NO_KEY, nullptr);
			}
		} else {
			entry->lifetime = now + 86400;
			index.StoreKeyword(keyId, itemId, std::move(entry), load);
			CMemFile answer(17);
			answer.WriteUInt128(keyId);
			answer.WriteUInt8(load);
			SendPacket(KADEMLIA_PUBLISH_RES, answer, sender, NO_KEY, nullptr);
		}
	}
}

// Stores each file under the keyword, then sends a single answer for the whole request, unlike the
// older handler. Its load is the value left after the last item, or 0 when the count was 0.
void CKademliaUDPListener::Process2PublishKeyRequest(CFileDataIO& in, const CI2PAddress& sender,
	const KadUDPKey& senderKey)
{
	CIndexed& index = m_node.Indexed();
	const int64_t now = m_node.Context().Now();
	const CKadId128 keyId = in.ReadUInt128();
	const uint16_t count = in.ReadUInt16();
	uint8_t load = 0;
	for (uint16_t i = 0; i < count; ++i) {
		const CKadId128 fileId = in.ReadUInt128();
		std::unique_ptr<CKeyEntry> entry(new CKeyEntry);
		entry->udpDest = sender;
		entry->keyId = keyId;
		entry->sourceId = fileId;
		entry->lifetime = now + 86400;
		TagList tags(in, true);
		for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
			const CTag& tag = *it;
			switch (tag.GetNameID()) {
				case TAG_FILENAME: TakeName(*entry, tag, wxT("Process2PublishKeyRequest"), sender); break;
				case TAG_FILESIZE: TakeSize(*entry, tag); break;
				default: entry->tags.push_back(tag); break;
			}
		}
		index.StoreKeyword(keyId, fileId, std::move(entry), load);
	}
	CMemFile answer(17);
	answer.WriteUInt128(keyId);
	answer.WriteUInt8(load);
	SendPacket(KADEMLIA2_PUBLISH_RES, answer, sender, senderKey, nullptr);
}

// Handles one source for one file. Name, size and addresses follow the same rules as in the older
// request, but there is no item count and the kind is fixed, so a plain CEntry can be filled
// directly.
void CKademliaUDPListener::Process2PublishSourceRequest(CFileDataIO& in, const CI2PAddress& sender,
	const KadUDPKey& senderKey)
{
	CIndexed& index = m_node.Indexed();
	const CKadId128 fileId = in.ReadUInt128();
	const CKadId128 sourceId = in.ReadUInt128();
	std::unique_ptr<CEntry> entry(new CEntry);
	entry->udpDest = sender;
	entry->keyId = fileId;
	entry->sourceId = sourceId;
	entry->lifetime = m_node.Context().Now() + 18000;
	TagList tags(in, true);
	for (auto it = tags.rbegin(); it != tags.rend(); ++it) {
		const CTag& tag = *it;
		switch (tag.GetNameID()) {
			case TAG_SOURCETYPE:
				if (!entry->isSource && tag.HasIntegerType()) {
					entry->isSource = true;
					entry->tags.push_back(tag);
					entry->tags.push_back(CTag(TAG_SOURCEUDEST, sender));
				}
				break;
			case TAG_FILESIZE: TakeSize(*entry, tag); break;
			case TAG_SOURCEDEST:
				if (!entry->tcpDest.IsValid() && IsAddress(tag) && tag.GetAddr().IsValid()) {
					entry->tcpDest = tag.GetAddr();
					entry->tags.push_back(tag);
				}
				break;
			// A source answers at the destination its datagram came from: a
			// destination named in the request would let anyone publish
			// somebody else as a source.
			case TAG_SOURCEUDEST: break;
			default: entry->tags.push_back(tag); break;
		}
	}
	// Without an integer source type the entry is not a usable source. It is discarded and the
	// sender gets no answer, so it cannot take the request as stored.
	if (!entry->isSource) {
		return;
	}
	uint8_t load = 0;
	if (index.StoreSource(fileId, sourceId, std::move(entry), load)) {
		CMemFile answer(25);
		answer.WriteUInt128(fileId);
		answer.WriteUInt32(index.CountSources(fileId));
		answer.WriteUInt32(index.CountCompleteSources(fileId));
		answer.WriteUInt8(load);
		SendPacket(KADEMLIA2_PUBLISH_RES, answer, sender, senderKey, nullptr);
	}
}

// Serves both protocol versions; the minimum size and the tag limit below hold for the older one
// only. Unlike the other publish handlers it sets no lifetime on the entry before handing it to
// the index, and it answers only if the note was stored.
void CKademliaUDPListener::ProcessPublishNotesRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
	const KadUDPKey& senderKey, bool kad2)
{
	if (!kad2 && size < 37) {
		ThrowTooSmall(size, 37, wxT("Kademlia::CKademliaUDPListener::ProcessPublishNotesRequest"));
	}
	const CKadId128 fileId = in.ReadUInt128();
	const CKadId128 publisherId = in.ReadUInt128();
	std::unique_ptr<CEntry> entry(new CEntry);
	entry->udpDest = sender;
	entry->keyId = fileId;
	entry->sourceId = publisherId;
	TagList tags(in, true);
	const wxString handler = kad2 ? wxT("Process2PublishNotesRequest") : wxT("ProcessPublishNotesRequest");
	for (const CTag& tag : tags) {
		switch (tag.GetNameID()) {
			case TAG_FILENAME: TakeName(*entry, tag, handler, sender); break;
			case TAG_FILESIZE: TakeSize(*entry, tag); break;
			default: entry->tags.push_back(tag); break;
		}
	}
	// The tag count must be 1 to 5 for the older protocol. The test comes after all tags were read
	// and before storing, so a refused note leaves no trace in the index.
	if (!kad2 && (entry->GetTagCount() == 0 || entry->GetTagCount() > 5)) {
		throw wxString(wxT("CKademliaUDPListener::processPublishNotesRequest: entry->GetTagCount() == 0 || entry->GetTagCount() > 5"));
	}
	uint8_t load = 0;
	if (m_node.Indexed().StoreNote(fileId, publisherId, std::move(entry), load)) {
		CMemFile answer(17);
		answer.WriteUInt128(fileId);
		answer.WriteUInt8(load);
		SendPacket(kad2 ? KADEMLIA2_PUBLISH_RES : KADEMLIA_PUBLISH_RES, answer, sender, kad2 ? senderKey : NO_KEY,
			nullptr);
	}
}

void CKademliaUDPListener::ProcessPublishResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender)
{
	if (size < 16) {
		ThrowTooSmall(size, 16, wxT("Kademlia::CKademliaUDPListener::ProcessPublishResponse"));
	}
	if (!ConsumeTrackedRequest(sender, KADEMLIA_PUBLISH_REQ)) {
		ThrowUnrequested(size, wxT("Kademlia::CKademliaUDPListener::ProcessPublishResponse"));
	}
	m_node.GetSearches().ProcessPublishResults(in, sender);
}

void CKademliaUDPListener::Process2PublishResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
	const KadUDPKey& senderKey)
{
	// The answer does not say which kind of publish it belongs to, so the three request opcodes
	// are tried in turn. The chain stops at the first match, so one answer uses up one tracked
	// request and leaves the others open.
	if (!ConsumeTrackedRequest(sender, KADEMLIA2_PUBLISH_KEY_REQ)
		&& !ConsumeTrackedRequest(sender, KADEMLIA2_PUBLISH_SOURCE_REQ)
		&& !ConsumeTrackedRequest(sender, KADEMLIA2_PUBLISH_NOTES_REQ)) {
		throw wxString::Format(wxT("***NOTE: Received unrequested response packet, size (%u) in "), unsigned(size))
			+ wxT("Kademlia::CKademliaUDPListener::Process2PublishResponse");
	}
	if (!m_node.GetSearches().ProcessPublishResults(in, sender)) {
		return;
	}
	// The options byte is optional and stands behind the part ProcessPublishResults has read, so
	// it can only be looked at after that call. Bit 0x01 asks for an acknowledgement, which is
	// sent only when the peer supplied a key.
	if (Unread(in) > 0) {
		const uint8_t options = in.ReadUInt8();
		if ((options & 0x01) != 0 && !senderKey.IsEmpty()) {
			SendEmptyPacket(KADEMLIA2_PUBLISH_RES_ACK, sender, senderKey);
		}
	}
}

// Publishes one source in the layout the receiver's version reads. Below version 4 the request can
// hold several items, so a count of 1 stands between the file id and the source id; newer ones
// have no count. The contact's key and id go along from version 6 on, so 4 and 5 get the Kad2
// request without them.
void CKademliaUDPListener::SendSourcePublish(const TagList& tags, const CContact& contact, const CKadId128& sourceId,
	const CKadId128& fileId)
{
	CMemFile out(1024);
	out.WriteUInt128(fileId);
	const uint8_t version = contact.GetVersion();
	if (version < 4) {
		out.WriteUInt16(1);
	}
	out.WriteUInt128(sourceId);
	tags.WriteTo(out);
	const uint8_t opcode = version < 4 ? KADEMLIA_PUBLISH_REQ : KADEMLIA2_PUBLISH_SOURCE_REQ;
	if (version >= 6) {
		KadUDPKey key;
		key.key = contact.GetUDPKey();
		key.code = contact.GetUDPKeyCode();
		const CKadId128 id = contact.GetKadId();
		SendPacket(opcode, out, contact.GetUDPDest(), key, &id);
	} else {
		SendPacket(opcode, out, contact.GetUDPDest(), NO_KEY, nullptr);
	}
}

} // namespace Kademlia
