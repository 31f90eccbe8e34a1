// The Kademlia listener: dispatch and sending, the hello, bootstrap and
// routing packets, answers taken only for tracked requests from the very
// destination asked, flood limits and bans, and bad input of every kind.

#include "kademlia/ListenerFixture.h"
#include "net/EncryptedDatagramSocket.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"
#include "peers/ClientList.h"
#include "support/NullGuiUpdates.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

using Kademlia::CContact;
using namespace kad_test;
using namespace Kademlia;

namespace {

// This id stands for the remote peer in most packets. Since it differs from the fixture's own id,
// it also serves as a check id that belongs to another node.
const CKadId128 PEER_ID(0xA0000000, 1, 2, 3);

std::vector<uint8_t> Empty()
{
	return std::vector<uint8_t>();
}

// A Kad2 routing request for target, asking for wanted contacts of the
// node with checkId.
std::vector<uint8_t> Request2(uint8_t wanted, const CKadId128& target, const CKadId128& checkId)
{
	CMemFile out;
	// The count goes out as a whole byte, but the tests show that only its low five bits count:
	// 0x45 asks for 5 contacts, and 0x20 asks for none and is refused.
	out.WriteUInt8(wanted);
	out.WriteUInt128(target);
	out.WriteUInt128(checkId);
	// A third id follows the two that matter to the tests, so the payload is 1 + 16 + 16 + 16 = 49
	// bytes. The Kad1 and Kad2 requests share this layout here.
	out.WriteUInt128(PEER_ID);
	return Bytes(out);
}

size_t CountOpcode(const std::vector<SentDatagram>& sent, uint8_t opcode)
{
	size_t count = 0;
	for (const SentDatagram& d : sent) {
		count += d.Opcode() == opcode ? 1 : 0;
	}
	return count;
}

// The pointer refers into the given vector, so callers keep the result of Take() in a named
// variable for as long as they use it. A null result means no such datagram was sent, hence the
// ASSERT_NE before each use.
const SentDatagram* FindOpcode(const std::vector<SentDatagram>& sent, uint8_t opcode)
{
	for (const SentDatagram& d : sent) {
		if (d.Opcode() == opcode) {
			return &d;
		}
	}
	return nullptr;
}

} // namespace

TEST(KadListener, Kad2HelloTakesTheDatagramsSenderAsTheContactsDestination)
{
	ListenerFixture f;
	const CI2PAddress sender = MakeDestination(0x7001);
	const CI2PAddress claimed = MakeDestination(0x7002);
	// The packet names one destination inside and arrives from another, so whichever one ends up
	// in the contact shows which source is trusted for sending. The last two arguments are the
	// valid receiver key flag and the sender's own key.
	EXPECT_EQ("", f.Receive(KADEMLIA2_HELLO_REQ, Hello2(8, PEER_ID, claimed), sender, true, 0x1234));
	const CContact contact = f.Zone().FindContact(PEER_ID);
	ASSERT_FALSE(contact.IsNull());
	EXPECT_TRUE(contact.UdpDestination().SameAs(sender));
	EXPECT_TRUE(contact.IsVerified()) << "the hello carried the receiver key this node gives the sender";
	EXPECT_EQ(0x1234u, contact.GetUDPKey());
	const std::vector<SentDatagram> sent = f.sender.Take();
	const SentDatagram* answer = FindOpcode(sent, KADEMLIA2_HELLO_RES);
	ASSERT_NE(nullptr, answer);
	EXPECT_TRUE(answer->destination.IsSameDestinationAs(sender));
	// The key the sender supplied comes back as the receiver key of the answer, which lets the
	// other side recognise it as its own.
	EXPECT_EQ(0x1234u, answer->receiverKey);
	EXPECT_TRUE(answer->withId);
	EXPECT_EQ(PEER_ID, answer->id);
}

TEST(KadListener, NewUnverifiedContactsAreVerifiedByTheirVersionsWay)
{
	struct Case {
		uint8_t version;
		bool ackTag;
		uint8_t extra; // the packet sent besides the hello answer, 0 none
	};
	// Each version has one way to prove its address: 8 is asked for an ack inside the hello
	// answer, 7 gets a ping, and the older ones get a routing request used as a challenge.
	const Case cases[] = {{8, true, 0}, {7, false, KADEMLIA2_PING}, {6, false, KADEMLIA2_REQ}, {3, false, KADEMLIA2_REQ}};
	for (const Case& c : cases) {
		// A fresh fixture for each case keeps the contact, the pending challenge and the flood
		// counters of one version from affecting the next.
		ListenerFixture f;
		// Some contact already, so no Kad1 hello goes to every sender.
		f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
		const CI2PAddress sender = MakeDestination(0x7100 + c.version);
		EXPECT_EQ("", f.Receive(KADEMLIA2_HELLO_REQ, Hello2(c.version, PEER_ID, sender), sender, false, 0x55));
		std::vector<SentDatagram> sent = f.sender.Take();
		const SentDatagram* answer = FindOpcode(sent, KADEMLIA2_HELLO_RES);
		ASSERT_NE(nullptr, answer) << int(c.version);
		CMemFile payload = answer->Payload();
		// The tag list starts right after the fixed-size contact record, so the record is skipped
		// rather than parsed.
		payload.Seek(KAD2_CONTACT_SIZE);
		const TagList tags(payload, true);
		EXPECT_EQ(c.ackTag ? 1u : 0u, tags.size()) << int(c.version);
		if (c.ackTag) {
			EXPECT_EQ(TAG_KADMISCOPTIONS, tags[0].GetNameID());
			EXPECT_EQ(4u, tags[0].GetInteger());
		}
		// The hello answer is the one datagram subtracted. The subtraction can't wrap below zero,
		// because the assertion above has already found that answer.
		EXPECT_EQ(c.extra ? 1u : 0u, sent.size() - 1) << int(c.version);
		if (c.extra) {
			EXPECT_EQ(1u, CountOpcode(sent, c.extra)) << int(c.version);
		}
		// While a challenge is pending, a second hello sends none again.
		if (c.extra == KADEMLIA2_REQ) {
			f.ms += 25000;
			EXPECT_EQ("", f.Receive(KADEMLIA2_HELLO_REQ, Hello2(c.version, PEER_ID, sender), sender, false, 0x55));
			EXPECT_EQ(0u, CountOpcode(f.sender.Take(), KADEMLIA2_REQ));
		}
	}
}

TEST(KadListener, HelloAckVerifiesOnlyWithTheReceiverKeyAndFromTheAskedDestination)
{
	for (int variant = 0; variant < 3; ++variant) {
		ListenerFixture f;
		f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
		const CI2PAddress sender = MakeDestination(0x7200);
		// The hello comes without a valid receiver key, so the contact is stored unverified and
		// the version 8 answer asks for an ack. Without this step the ack would have no request to
		// match.
		f.Receive(KADEMLIA2_HELLO_REQ, Hello2(8, PEER_ID, sender), sender, false, 0x55);
		ASSERT_FALSE(f.Zone().FindContact(PEER_ID).IsVerified());
		CMemFile ack;
		ack.WriteUInt128(PEER_ID);
		ack.WriteUInt8(0);
		// 0: the right destination with the key; 1: no valid receiver key;
		// 2: another destination of the same code.
		const CI2PAddress from = variant == 2 ? MakeDestination(0x7200, 9) : sender;
		const std::string error = f.Receive(KADEMLIA2_HELLO_RES_ACK, Bytes(ack), from, variant != 1);
		// Only variant 0 may verify. Variant 1 comes from the right destination but lacks the key,
		// so being asked for is not enough on its own.
		EXPECT_EQ(variant == 0, f.Zone().FindContact(PEER_ID).IsVerified()) << variant;
		if (variant == 2) {
			EXPECT_NE(std::string::npos, error.find("unrequested response")) << error;
		}
	}
}

TEST(KadListener, ChallengeAnsweredByAnotherDestinationVerifiesNothing)
{
	for (bool impostor : {false, true}) {
		ListenerFixture f;
		f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
		const CI2PAddress sender = MakeDestination(0x7300);
		// Version 5 is below the ping and ack versions, so the node challenges the sender with a
		// routing request whose target has to be echoed.
		f.Receive(KADEMLIA2_HELLO_REQ, Hello2(5, PEER_ID, sender), sender);
		const std::vector<SentDatagram> sent = f.sender.Take();
		const SentDatagram* challenge = FindOpcode(sent, KADEMLIA2_REQ);
		ASSERT_NE(nullptr, challenge);
		CMemFile request = challenge->Payload();
		EXPECT_EQ(2u, request.ReadUInt8());
		// The target is read from the packet that was sent, because the answer must repeat it to
		// match the pending challenge. The check id after it names the peer being tested.
		const CKadId128 challengeId = request.ReadUInt128();
		EXPECT_EQ(PEER_ID, request.ReadUInt128());
		CMemFile answer;
		answer.WriteUInt128(challengeId);
		// The answer lists no contacts. Echoing the challenge target from the right destination is
		// enough to verify, whatever the peer knows about its neighbours.
		answer.WriteUInt8(0);
		const CI2PAddress from = impostor ? MakeDestination(0x7300, 4) : sender;
		f.Receive(KADEMLIA2_RES, Bytes(answer), from);
		EXPECT_EQ(!impostor, f.Zone().FindContact(PEER_ID).IsVerified()) << impostor;
	}
}

TEST(KadListener, AnswersAreTakenOnlyForTrackedRequestsToTheSameDestination)
{
	ListenerFixture f;
	f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
	const CI2PAddress peer = MakeDestination(0x7400);
	const CI2PAddress sameCode = MakeDestination(0x7400, 3);
	// Never asked.
	EXPECT_NE(std::string::npos, f.Receive(KADEMLIA2_PONG, Empty(), peer).find("unrequested response"));
	// Two pings: two pongs taken, a third refused; the one of the same code
	// but another destination refused while the requests are open.
	const KadUDPKey none;
	// Each send opens one tracked request and each accepted answer uses one up, so two pings allow
	// exactly two pongs.
	f.Listener().SendEmptyPacket(KADEMLIA2_PING, peer, none);
	f.Listener().SendEmptyPacket(KADEMLIA2_PING, peer, none);
	// This refusal must not use up a tracked request, or the second of the two genuine pongs below
	// would fail.
	EXPECT_NE(std::string::npos, f.Receive(KADEMLIA2_PONG, Empty(), sameCode).find("unrequested response"));
	EXPECT_EQ("", f.Receive(KADEMLIA2_PONG, Empty(), peer));
	EXPECT_EQ("", f.Receive(KADEMLIA2_PONG, Empty(), peer));
	EXPECT_NE(std::string::npos, f.Receive(KADEMLIA2_PONG, Empty(), peer).find("unrequested response"));
	// An answer 180 s after its request is too late; one just before is not.
	f.Listener().SendEmptyPacket(KADEMLIA2_PING, peer, none);
	// The window excludes its end: an answer at an age of 179999 ms is taken, and one at 180000 ms
	// is refused. Each half sends its own ping, since the accepted pong has used up the first.
	f.ms += 179999;
	EXPECT_EQ("", f.Receive(KADEMLIA2_PONG, Empty(), peer));
	f.Listener().SendEmptyPacket(KADEMLIA2_PING, peer, none);
	f.ms += 180000;
	EXPECT_NE(std::string::npos, f.Receive(KADEMLIA2_PONG, Empty(), peer).find("unrequested response"));
}

TEST(KadListener, RoutingAnswerOfVersion8ContactsFeedsTheLookup)
{
	ListenerFixture f;
	const CI2PAddress peer = MakeDestination(0x7500);
	// Distance is the XOR of two ids, so with the low word of the target at zero the low word of
	// each contact is its distance: 0xFF for the known peer, 0x0F and 0x1F for the new ones.
	const CKadId128 target(0xA0000000, 0, 0, 0);
	const CContact first = f.AddContact(CKadId128(0xA0000000, 0, 0, 0xFF), peer);
	// The lookup has to start before the answer is delivered, because it sends the request that
	// makes the answer expected. The known peer is the only contact it can ask.
	f.node->GetSearches().StartNodeLookup(target, true);
	CSearch* search = f.node->GetSearches().Find(target);
	ASSERT_NE(nullptr, search);
	const std::vector<SentDatagram> sent = f.sender.Take();
	const SentDatagram* request = FindOpcode(sent, KADEMLIA2_REQ);
	ASSERT_NE(nullptr, request);
	EXPECT_TRUE(request->destination.IsSameDestinationAs(peer));
	CMemFile answer;
	answer.WriteUInt128(target);
	// The count covers all three records below, including the node's own, which is read like the
	// others but must not become a contact to ask.
	answer.WriteUInt8(3);
	// Nearer the target than the one who answered, of the versions this
	// node speaks; one of them is this node itself.
	WriteKad2Record(answer, 8, CKadId128(0xA0000000, 0, 0, 0x0F), MakeDestination(0x7501));
	WriteKad2Record(answer, 6, CKadId128(0xA0000000, 0, 0, 0x1F), MakeDestination(0x7502));
	WriteKad2Record(answer, 8, f.ownId, f.own);
	EXPECT_EQ("", f.Receive(KADEMLIA2_RES, Bytes(answer), peer));
	// The three are the first peer and the two new contacts. If the node's own record were kept,
	// there would be a fourth and a datagram to itself.
	EXPECT_EQ(3u, search->Asked().size()) << "both new contacts were asked at once";
	EXPECT_EQ(1u, search->Responded().size());
	const std::vector<SentDatagram> next = f.sender.Take();
	EXPECT_EQ(2u, CountOpcode(next, KADEMLIA2_REQ));
	for (const SentDatagram& d : next) {
		EXPECT_FALSE(d.destination.IsSameDestinationAs(f.own)) << "the node never asks itself";
	}
}

TEST(KadListener, RoutingRequestsAreAnsweredWithinOneDatagram)
{
	ListenerFixture f;
	// The fixed seed makes the table and the targets the same in every run, so a failure can be
	// repeated.
	std::mt19937 random(3);
	for (uint32_t i = 0; i < 400; ++i) {
		f.AddContact(RandomId(random), MakeDestination(0x10000 + i));
	}
	const CI2PAddress peer = MakeDestination(0x7600);
	struct Case {
		uint8_t opcode;
		uint8_t type;
		size_t expected;
	};
	// With 400 contacts on hand, asking for 31 reaches the per-datagram cap of each protocol,
	// while 0x45 (low bits 5) and 0x02 stay below it and get the number they asked for.
	const Case cases[] = {{KADEMLIA2_REQ, 0x1F, MaxKad2RoutingContacts()}, {KADEMLIA2_REQ, 0x45, 5},
		{KADEMLIA_REQ_DEPRECATED, 0x1F, MaxKad1RoutingContacts()}, {KADEMLIA_REQ_DEPRECATED, 0x02, 2}};
	for (const Case& c : cases) {
		// A minute between cases keeps the flood limits from swallowing a request, since all four
		// come from the same peer.
		f.ms += 60000;
		const CKadId128 target = RandomId(random);
		EXPECT_EQ("", f.Receive(c.opcode, Request2(c.type, target, f.ownId), peer));
		const std::vector<SentDatagram> sent = f.sender.Take();
		ASSERT_EQ(1u, sent.size());
		CMemFile answer = sent[0].Payload();
		EXPECT_EQ(target, answer.ReadUInt128());
		EXPECT_EQ(c.expected, answer.ReadUInt8()) << int(c.type);
	}
	// The encryption header is added after the packet is built, so the largest packet has to leave
	// room for it within the send limit.
	EXPECT_LE(f.sender.largest + CEncryptedDatagramSocket::KademliaHeaderLength, size_t(UDP_MAX_SEND_SIZE));
	// Another node's check id: no answer.
	f.ms += 60000;
	// A request meant for another node is dropped silently: the handler reports no error, and
	// nothing is sent.
	EXPECT_EQ("", f.Receive(KADEMLIA2_REQ, Request2(11, RandomId(random), PEER_ID), peer));
	EXPECT_TRUE(f.sender.Take().empty());
	// Type 0 is refused.
	EXPECT_NE(std::string::npos, f.Receive(KADEMLIA2_REQ, Request2(0x20, RandomId(random), f.ownId), peer).find("wrong type"));
}

TEST(KadListener, BootstrapAnswersFitOneDatagramAndAnEmptyTableTakesTheListAsVerified)
{
	ListenerFixture responder;
	std::mt19937 random(4);
	for (uint32_t i = 0; i < 300; ++i) {
		responder.AddContact(RandomId(random), MakeDestination(0x20000 + i));
	}
	ListenerFixture asker(CKadId128(0x99, 0, 0, 1), 0x51A70F00);
	const CI2PAddress responderDest = responder.own;
	// The asker sends its request first so that the answer is tracked as expected. It goes to the
	// responder's real destination, since the answer is accepted only from there.
	asker.Listener().SendBootstrapRequest(responderDest, true, 0, nullptr);
	asker.sender.Take();
	const CI2PAddress askerDest = MakeDestination(0x7700);
	// The two fixtures are not connected. The request is handed to the responder by hand, and the
	// bytes of its answer are later fed to the asker.
	responder.Receive(KADEMLIA2_BOOTSTRAP_REQ, Empty(), askerDest, false, 0x77);
	std::vector<SentDatagram> sent = responder.sender.Take();
	const SentDatagram* answer = FindOpcode(sent, KADEMLIA2_BOOTSTRAP_RES);
	ASSERT_NE(nullptr, answer);
	// The first two bytes are the protocol and the opcode, which the payload limit does not
	// include.
	EXPECT_LE(answer->bytes.size() - 2, size_t(GetMaxUDPPayloadSize()));
	CMemFile payload = answer->Payload();
	// The contact count lies behind the responder's id (16 bytes), its version (1) and its raw
	// destination (387), so at offset 404.
	payload.Seek(16 + 1 + 387);
	EXPECT_EQ(MaxKad2BootstrapContacts(), payload.ReadUInt16());
	// The answer reaches the asker, which asked exactly that destination.
	EXPECT_EQ("", asker.ReceiveRaw(answer->bytes, responderDest, true, 0x66));
	// The extra contact is the responder itself, which is added from the header of its answer
	// besides the listed contacts.
	EXPECT_EQ(MaxKad2BootstrapContacts() + 1, asker.Zone().CountContacts());
	std::vector<CContact> contacts;
	asker.Zone().CopyAllContacts(contacts);
	for (const CContact& contact : contacts) {
		// The asker's table was empty when the answer came, so the whole list is taken as
		// verified. Otherwise a new node would have no contact it could start from.
		EXPECT_TRUE(contact.IsVerified());
	}
	EXPECT_TRUE(asker.Zone().FindContact(responder.ownId).UdpDestination().SameAs(responderDest));
	// The Kad1 answer holds the collected contacts and the own record last.
	CMemFile kad1;
	WriteKad1Record(kad1, PEER_ID, askerDest, CI2PAddress::null);
	responder.Receive(KADEMLIA_BOOTSTRAP_REQ_DEPRECATED, Bytes(kad1), askerDest);
	sent = responder.sender.Take();
	const SentDatagram* old = FindOpcode(sent, KADEMLIA_BOOTSTRAP_RES_DEPRECATED);
	ASSERT_NE(nullptr, old);
	CMemFile oldPayload = old->Payload();
	EXPECT_EQ(MaxKad1BootstrapContacts() + 1, oldPayload.ReadUInt16());
	EXPECT_LE(old->bytes.size() - 2, size_t(GetMaxUDPPayloadSize()));
}

TEST(KadListener, FloodIsRefusedThenBannedAndTheBanIsPerCode)
{
	ListenerFixture f;
	f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
	const CI2PAddress flooder = MakeDestination(0x7800);
	const CI2PAddress other = MakeDestination(0x7801);
	size_t answered = 0;
	// The clock stands still, so no slot drains: hellos 1 to 3 are answered, 4 to 15 are dropped
	// without a ban, and the 16th bans the sender.
	for (int i = 1; i <= 16; ++i) {
		f.Receive(KADEMLIA2_HELLO_REQ, Hello2(8, PEER_ID, flooder), flooder);
		answered += CountOpcode(f.sender.Take(), KADEMLIA2_HELLO_RES);
		EXPECT_EQ(i >= 16 ? 1u : 0u, f.bans.size()) << i;
	}
	EXPECT_EQ(3u, answered);
	ASSERT_EQ(1u, f.bans.size());
	// The ban is recorded by the 32-bit code of the sender, which is also what the client list
	// takes below.
	EXPECT_EQ(0x7800u, f.bans[0]);
	// Another sender is not touched.
	f.Receive(KADEMLIA2_HELLO_REQ, Hello2(8, CKadId128(0xB, 0, 0, 0), other), other);
	EXPECT_EQ(1u, CountOpcode(f.sender.Take(), KADEMLIA2_HELLO_RES));
	// A hello-class counter drains one slot every 20 s.
	f.ms += 21000;
	f.bans.clear();
	// The program bans through the client list: for the peer protocol too,
	// for its ban time, and never another code.
	CClientList clients;
	clients.BanAddress(0x7800, 1000);
	// The ban covers BanTime - 1 after its start and ends exactly at BanTime.
	EXPECT_TRUE(clients.IsAddressBanned(0x7800, 1000 + CClientList::BanTime - 1));
	EXPECT_FALSE(clients.IsAddressBanned(0x7801, 1001));
	EXPECT_FALSE(clients.IsAddressBanned(0x7800, 1000 + CClientList::BanTime));
}

TEST(KadListener, AFloodOfManySendersKeepsEveryListAndTheSendingBounded)
{
	ListenerFixture f;
	f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
	std::vector<CI2PAddress> senders;
	for (uint32_t i = 0; i < 1000; ++i) {
		senders.push_back(MakeDestination(0x100000 + i));
	}
	size_t sent = 0;
	// 100000 requests within 100 s: each sender sends 50 hellos and 50
	// routing requests.
	for (int i = 0; i < 100000; ++i) {
		const CI2PAddress& from = senders[i % senders.size()];
		// The kind of packet changes after every full round of 1000 senders. One sender therefore
		// gets a packet each second, alternating between hello and routing request.
		const bool hello = (i / 1000) % 2 == 0;
		if (hello) {
			// The id is derived from the same index as the sender, so a sender keeps its id for
			// the whole run and the table sees 1000 peers at most.
			f.Receive(KADEMLIA2_HELLO_REQ, Hello2(5, CKadId128(0xC0000000 | uint32_t(i % 1000), 0, 0, 1), from), from);
		} else {
			f.Receive(KADEMLIA2_REQ, Request2(11, CKadId128(i, 0, 0, 0), f.ownId), from);
		}
		f.ms += 1;
		// The sent datagrams are taken in every step, so the fixture does not collect them over
		// 100000 rounds.
		sent += f.sender.Take().size();
	}
	// Per sender at most 3 hellos a minute (one challenge in all) and 30
	// routing requests a minute are answered, plus what drained.
	const double minutes = 100.0 / 60.0;
	// Per sender the bound is 100/60 × 33 + 34 = 89 datagrams, so 89000 for all. The constant 34
	// allows for a full window at the start and the single challenge.
	EXPECT_LE(double(sent), senders.size() * (minutes * (3 + 30) + 3 + 30 + 1));
	// A set is used because one sender may be reported more than once. 50 hellos in 100 s with
	// about 5 slots drained leave roughly 45, far past the 16 that ban.
	std::set<uint32_t> banned(f.bans.begin(), f.bans.end());
	EXPECT_EQ(1000u, banned.size()) << "every sender flooded its hello class";
	// These caps hold however many senders there are, which keeps a flood from growing the
	// tracking lists without limit.
	EXPECT_LE(f.Listener().TrackedRequestCount(), CPacketTracking::MAX_TRACKED_REQUESTS);
	EXPECT_LE(f.Listener().PendingChallengeCount(), CPacketTracking::MAX_PENDING_CHALLENGES);
	EXPECT_LE(f.Listener().IncomingSenderCount(), CPacketTracking::MAX_INCOMING_SENDERS);
}

TEST(KadListener, EveryPacketTruncatedAtEveryLengthIsRefusedCleanly)
{
	ListenerFixture f;
	f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
	const CI2PAddress peer = MakeDestination(0x7900);
	std::vector<std::pair<uint8_t, std::vector<uint8_t>>> packets;
	packets.emplace_back(KADEMLIA2_HELLO_REQ, Hello2(8, PEER_ID, peer, true));
	packets.emplace_back(KADEMLIA2_HELLO_RES, Hello2(8, PEER_ID, peer, true));
	packets.emplace_back(KADEMLIA2_REQ, Request2(11, PEER_ID, f.ownId));
	packets.emplace_back(KADEMLIA_REQ_DEPRECATED, Request2(11, PEER_ID, f.ownId));
	CMemFile kad1;
	WriteKad1Record(kad1, PEER_ID, peer, CI2PAddress::null);
	packets.emplace_back(KADEMLIA_HELLO_REQ_DEPRECATED, Bytes(kad1));
	packets.emplace_back(KADEMLIA_BOOTSTRAP_REQ_DEPRECATED, Bytes(kad1));
	CMemFile res;
	res.WriteUInt128(PEER_ID);
	res.WriteUInt8(2);
	WriteKad2Record(res, 8, CKadId128(1, 2, 3, 4), MakeDestination(0x7901));
	WriteKad2Record(res, 8, CKadId128(1, 2, 3, 5), MakeDestination(0x7902));
	packets.emplace_back(KADEMLIA2_RES, Bytes(res));
	CMemFile boot;
	boot.WriteUInt128(PEER_ID);
	boot.WriteUInt8(8);
	// An all-zero destination of full size has zero certificate bytes too, so it passes as a null
	// certificate and parsing goes on to the contact count.
	uint8_t raw[387] = {};
	boot.Write(raw, sizeof(raw));
	boot.WriteUInt16(3); // a count past the end
	WriteKad2Record(boot, 8, CKadId128(1, 2, 3, 6), MakeDestination(0x7903));
	packets.emplace_back(KADEMLIA2_BOOTSTRAP_RES, Bytes(boot));
	CMemFile ack;
	ack.WriteUInt128(PEER_ID);
	ack.WriteUInt8(0);
	packets.emplace_back(KADEMLIA2_HELLO_RES_ACK, Bytes(ack));
	for (auto& packet : packets) {
		const size_t full = packet.second.size();
		// The loop includes the full length, so the uncut packet is read as well. That is why the
		// result of Receive is not compared here.
		for (size_t length = 0; length <= full; ++length) {
			f.ms += 61000; // out of every flood window
			// Answers are asked for each time, so the handlers read them.
			const KadUDPKey none;
			f.Listener().SendEmptyPacket(KADEMLIA2_PING, peer, none);
			f.Listener().SendBootstrapRequest(peer, true, 0, nullptr);
			f.Listener().SendMyDetails(KADEMLIA2_HELLO_REQ, peer, 8, none, nullptr, false);
			f.Listener().SendMyDetails(KADEMLIA2_HELLO_RES, peer, 8, none, nullptr, false);
			f.Listener().SendChallenge(PEER_ID, peer, true);
			// The cut is a vector of exactly this length, so a memory checker can notice a read
			// past its end.
			const std::vector<uint8_t> cut(packet.second.begin(), packet.second.begin() + length);
			f.Receive(packet.first, cut, peer, true, 0x99); // must not crash or leak
		}
	}
	// A bootstrap answer's count past the end ends in a read error after
	// the records read were added.
	f.ms += 61000;
	f.Listener().SendBootstrapRequest(peer, true, 0, nullptr);
	// The announced count is 3 but only one record follows, so the read of the second one fails.
	// Contacts are added as they are read and are not taken back on the error.
	EXPECT_NE("", f.Receive(KADEMLIA2_BOOTSTRAP_RES, Bytes(boot), peer));
	EXPECT_FALSE(f.Zone().FindContact(CKadId128(1, 2, 3, 6)).IsNull());
}

TEST(KadListener, ContactRecordsOfUnknownVersionsZeroIdsAndWrongDestinationsAreRefused)
{
	ListenerFixture f;
	f.AddContact(CKadId128(0x0F, 0, 0, 1), MakeDestination(0x6000));
	const CI2PAddress peer = MakeDestination(0x7A00);
	EXPECT_NE("", f.Receive(KADEMLIA2_HELLO_REQ, Hello2(9, PEER_ID, peer), peer));
	// Each bad hello comes from a sender of its own, so a refusal is due to the content and not to
	// the hello limit of an earlier one.
	EXPECT_NE("", f.Receive(KADEMLIA2_HELLO_REQ, Hello2(8, CKadId128(), peer), MakeDestination(0x7A01)));
	EXPECT_NE(std::string::npos, f.Receive(KADEMLIA2_HELLO_REQ, Hello2(0, PEER_ID, peer), MakeDestination(0x7A02))
		.find("invalid Kademlia2 version"));
	// A destination whose certificate bytes are not null.
	CMemFile bad;
	bad.WriteUInt8(8);
	bad.WriteUInt128(PEER_ID);
	uint8_t raw[387];
	peer.CopyRawDestination(raw);
	// Bytes 384 to 386 are the certificate, its type and then a two-byte length. A 7 in the middle
	// makes the length nonzero, so this is no longer a null certificate.
	raw[385] = 7;
	bad.Write(raw, sizeof(raw));
	bad.WriteUInt8(0);
	EXPECT_NE("", f.Receive(KADEMLIA2_HELLO_REQ, Bytes(bad), MakeDestination(0x7A03)));
	// A hello carrying the node's own id is never stored.
	EXPECT_EQ("", f.Receive(KADEMLIA2_HELLO_REQ, Hello2(8, f.ownId, peer), MakeDestination(0x7A04)));
	// The one contact is the one added at the start, so none of the hellos above left anything
	// behind, not even the one accepted without an error.
	EXPECT_EQ(1u, f.Zone().CountContacts());
	// Opcodes without a handler.
	for (uint8_t opcode : {uint8_t(0), uint8_t(28), uint8_t(29), uint8_t(32), uint8_t(33), uint8_t(255)}) {
		EXPECT_NE(std::string::npos, f.Receive(opcode, Empty(), peer).find("Unknown opcode")) << int(opcode);
	}
}

TEST(KadListener, SendingPacksLongPayloadsAndKeysOnlyForTheOwnPublicCode)
{
	ListenerFixture f;
	const CI2PAddress peer = MakeDestination(0x7B00);
	// 200 bytes is the longest payload sent as it is, and 201 the shortest that packing is tried
	// on.
	for (uint32_t size : {200u, 201u}) {
		CMemFile payload;
		// Zeros always pack smaller at this size, so the length alone decides whether a packet is
		// packed.
		const std::vector<uint8_t> zeros(size, 0);
		payload.Write(zeros.data(), size);
		KadUDPKey key;
		key.key = 0x4242;
		// A receiver key belongs to the public code it was issued for. With the node's current
		// code it is sent along; with 0x1234 the packet goes out with key 0.
		key.code = ListenerFixture::OWN_CODE;
		f.Listener().SendPacket(KADEMLIA2_PING, payload, peer, key, nullptr);
		key.code = 0x1234;
		f.Listener().SendPacket(KADEMLIA2_PING, payload, peer, key, nullptr);
	}
	const std::vector<SentDatagram> sent = f.sender.Take();
	ASSERT_EQ(4u, sent.size());
	EXPECT_EQ(0x4242u, sent[0].receiverKey);
	EXPECT_EQ(0u, sent[1].receiverKey);
	EXPECT_EQ(2, f.sender.packed) << "only the 201-byte payloads were packed";
	// The size is 201 bytes of payload plus protocol and opcode, so bytes holds the plain packet
	// even when the wire form was packed.
	EXPECT_EQ(203u, sent[2].bytes.size());
}

// The own details of a hello are packed once while they stay the same; the
// packed bytes are always those of a fresh level-9 stream of the current
// details, and a tag (with its new serial) is packed anew each time.
TEST(KadListener, HellosCarryTheCurrentOwnDetailsPackedAsAFreshStreamWould)
{
	ListenerFixture f;
	// A destination whose key bytes repeat, so its record packs smaller.
	auto repeating = [](uint32_t code, uint8_t fill) {
		uint8_t raw[CI2PAddress::RAW_SIZE] = {};
		// The first four bytes are left for the code and the last three stay zero as a null
		// certificate; everything between repeats one byte.
		std::fill(raw + 4, raw + CI2PAddress::RAW_SIZE - 3, fill);
		raw[0] = uint8_t(code);
		raw[1] = uint8_t(code >> 8);
		raw[2] = uint8_t(code >> 16);
		raw[3] = uint8_t(code >> 24);
		CI2PAddress address;
		address.SetRawDestination(raw);
		return address;
	};
	const CI2PAddress peer = MakeDestination(0x7C00);
	KadUDPKey none;
	struct Step {
		CI2PAddress own;
		uint8_t version;
		bool ack;
	};
	// The order matters: equal neighbours allow the packed bytes to be reused, while a changed
	// version, ack tag or destination has to prevent it. The 0x41 to 0x42 change keeps the code,
	// so comparing codes would not notice it.
	const Step steps[] = {
		{repeating(ListenerFixture::OWN_CODE, 0x41), 8, false},
		{repeating(ListenerFixture::OWN_CODE, 0x41), 8, false},
		{repeating(ListenerFixture::OWN_CODE, 0x41), 0, false},
		{repeating(ListenerFixture::OWN_CODE, 0x41), 8, true},
		{repeating(ListenerFixture::OWN_CODE, 0x41), 8, true},
		{repeating(ListenerFixture::OWN_CODE, 0x41), 8, false},
		{repeating(ListenerFixture::OWN_CODE, 0x42), 8, false},
		{repeating(ListenerFixture::OWN_CODE, 0x42), 0, false},
		{MakeDestination(ListenerFixture::OWN_CODE), 8, false},
		{MakeDestination(ListenerFixture::OWN_CODE), 8, false},
	};
	std::vector<std::vector<uint8_t>> ackPayloads;
	for (const Step& step : steps) {
		f.own = step.own;
		f.Listener().SendMyDetails(KADEMLIA2_HELLO_REQ, peer, step.version, none, nullptr, step.ack);
		const std::vector<SentDatagram> sent = f.sender.Take();
		ASSERT_EQ(1u, sent.size());
		const std::vector<uint8_t>& plain = sent[0].bytes;
		const std::vector<uint8_t>& wire = sent[0].sentBytes;
		// The record holds the destination the node has now.
		const size_t at = step.version == 0 ? 2 + 16 : 2 + 1 + 16;
		ASSERT_GE(plain.size(), at + CI2PAddress::RAW_SIZE);
		EXPECT_EQ(RawBytes(step.own), std::string(plain.begin() + at, plain.begin() + at + CI2PAddress::RAW_SIZE));
		std::vector<uint8_t> fresh(compressBound(uLong(plain.size())));
		uLongf freshLength = uLongf(fresh.size());
		// The header stays outside the stream, so compression starts two bytes in. Level 9 must
		// match the sender's, or the byte comparison below would fail.
		ASSERT_EQ(Z_OK, compress2(fresh.data(), &freshLength, plain.data() + 2, uLong(plain.size() - 2), 9));
		fresh.resize(freshLength);
		// A packed form is used only if it is smaller than the plain payload; otherwise the wire
		// bytes have to equal the plain packet.
		if (fresh.size() < plain.size() - 2) {
			ASSERT_EQ(OP_KADEMLIAPACKEDPROT, wire[0]);
			EXPECT_EQ(fresh, std::vector<uint8_t>(wire.begin() + 2, wire.end()));
		} else {
			EXPECT_EQ(plain, wire);
		}
		if (step.ack) {
			ackPayloads.push_back(plain);
		}
	}
	EXPECT_GE(f.sender.packed, 6) << "the repeating destinations pack smaller";
	ASSERT_EQ(2u, ackPayloads.size());
	// Both steps are identical except for the serial in the tag, so equal payloads would mean that
	// a cached one had been sent.
	EXPECT_NE(ackPayloads[0], ackPayloads[1]) << "each tag has a serial of its own";
}
