// How a search gets over what the network loses: the nearest nodes that
// never answer (one farther node that answered is asked once for eleven
// contacts), and single datagrams lost on the way (every unanswered request
// goes out once more, never so often that a peer with the same flood limits
// refuses it). All on the test's clock.

#include "kademlia/Entry.h"
#include "kademlia/ListenerFixture.h"
#include "kademlia/PacketTracking.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace Kademlia;
using kad_test::Bytes;
using kad_test::ListenerFixture;
using kad_test::MakeDestination;
using kad_test::SentDatagram;
using kad_test::WriteKad2Record;

namespace {

struct HitFiles : public IKadFiles {
	std::vector<wxString> hits;
	std::map<CKadId128, KadSharedFile> shared;
	size_t publishAnswers = 0;
	bool GetDownloadSize(const CKadId128&, uint64_t&) override { return false; }
	bool GetSharedFile(const CKadId128& id, KadSharedFile& file) override
	{
		const auto it = shared.find(id);
		if (it == shared.end()) {
			return false;
		}
		file = it->second;
		return true;
	}
	void SourceFound(uint32_t, const CKadId128&, const CKadId128&, uint8_t, const CI2PAddress&, const CI2PAddress&,
		uint8_t) override
	{
	}
	void KeywordResult(uint32_t, const CKadId128&, const wxString& name, uint64_t, const wxString&, uint32_t,
		const TagList&) override
	{
		hits.push_back(name);
	}
	bool NoteFound(uint32_t, const CKadId128&, const CEntry&) override { return false; }
	void PublishAnswered(const CKadId128&, uint32_t, uint32_t) override { ++publishAnswers; }
	void SearchEnded(uint32_t, uint32_t, const CKadId128&, bool) override {}
};

const CKadId128 kTarget(0xA0000000, 0, 0, 0);

// A peer at a chosen distance from the target, with a code of its own.
struct Peer {
	CKadId128 id;
	CI2PAddress udp;
};

Peer At(uint32_t distance, uint32_t code)
{
	return Peer{CKadId128::XorOf(kTarget, CKadId128(0, 0, 0, distance)), MakeDestination(code)};
}

class KadSearchRecovery : public ::testing::Test {
protected:
	KadSearchRecovery()
		: f(CKadId128(0x11111111, 0x22222222, 0x33333333, 0x44444444), ListenerFixture::OWN_CODE, &files)
	{
	}

	CSearch* StartKeywordSearch()
	{
		CSearchRegistry& searches = f.node->GetSearches();
		CSearch* search = searches.PrepareLookup(KEYWORD, false, kTarget);
		search->SetWords({wxT("holiday")});
		EXPECT_TRUE(searches.RegisterAndStart(search));
		return searches.Find(kTarget);
	}

	void Seconds(int seconds) { f.ms += uint64_t(seconds) * 1000; }
	void JumpStart() { f.node->GetSearches().JumpStart(); }

	// A routing answer from peer listing contacts.
	void RoutingAnswer(const Peer& from, const std::vector<Peer>& contacts)
	{
		CMemFile out;
		out.WriteUInt128(kTarget);
		out.WriteUInt8(uint8_t(contacts.size()));
		for (const Peer& contact : contacts) {
			WriteKad2Record(out, 8, contact.id, contact.udp);
		}
		ASSERT_EQ("", f.Receive(KADEMLIA2_RES, Bytes(out), from.udp));
	}

	// A keyword answer from peer with one hit.
	void KeywordAnswer(const Peer& from, const wxString& name)
	{
		CMemFile out;
		out.WriteUInt128(from.id);
		out.WriteUInt128(kTarget);
		out.WriteUInt16(1);
		out.WriteUInt128(CKadId128(0xF11E, 0, 0, 1));
		TagList tags;
		tags.push_back(CTag(TAG_FILENAME, name, STRING_UTF8));
		tags.push_back(CTag(TAG_FILESIZE, 1000, 64));
		tags.WriteTo(out);
		ASSERT_EQ("", f.Receive(KADEMLIA2_SEARCH_RES, Bytes(out), from.udp));
	}

	// The datagrams of one opcode sent to peer since the last call, and
	// all of that opcode.
	static std::vector<SentDatagram> To(const std::vector<SentDatagram>& sent, uint8_t opcode, const Peer& peer)
	{
		std::vector<SentDatagram> out;
		for (const SentDatagram& d : sent) {
			if (d.Opcode() == opcode && d.destination.IsSameDestinationAs(peer.udp)) {
				out.push_back(d);
			}
		}
		return out;
	}
	static size_t Count(const std::vector<SentDatagram>& sent, uint8_t opcode)
	{
		size_t count = 0;
		for (const SentDatagram& d : sent) {
			count += d.Opcode() == opcode ? 1 : 0;
		}
		return count;
	}
	// The number of contacts a routing request asks for.
	static uint8_t Wanted(const SentDatagram& request) { return request.bytes.at(2); }

	HitFiles files;
	ListenerFixture f;
};

} // namespace

// The two nodes nearest the target are dead. Everything else answers, but
// with two contacts at a time nobody leads the search past them. Once six
// nodes were asked, the nearest that answered is asked for eleven, whose
// answer names the true nearest nodes, and the keyword is found there.
TEST_F(KadSearchRecovery, AskingForElevenGetsPastTheTwoNearestDeadNodes)
{
	const Peer dead0 = At(0x10, 0xD001), dead1 = At(0x20, 0xD002), a2 = At(0x30, 0xA002);
	const Peer far0 = At(0x100, 0xF000), far1 = At(0x200, 0xF001), far2 = At(0x300, 0xF002), far3 = At(0x400, 0xF003);
	const Peer near0 = At(0x01, 0x3E00), near1 = At(0x02, 0x3E01), other = At(0x500, 0xF004);
	for (const Peer& peer : {dead0, dead1, a2}) {
		f.AddContact(peer.id, peer.udp);
	}
	CSearch* search = StartKeywordSearch();
	ASSERT_NE(nullptr, search);
	std::vector<SentDatagram> sent = f.sender.Take();
	ASSERT_EQ(3u, Count(sent, KADEMLIA2_REQ));

	RoutingAnswer(a2, {far0, far1});
	Seconds(3);
	JumpStart();
	RoutingAnswer(far0, {far2, far3});
	RoutingAnswer(far1, {});
	Seconds(3);
	JumpStart();
	EXPECT_EQ(7u, search->Asked().size());
	EXPECT_TRUE(search->RequestedMore().IsNull());
	f.sender.Take();

	// Neither of the two nearest answered: one request for eleven, to the
	// nearest node that did, and nothing else in this round.
	Seconds(3);
	JumpStart();
	sent = f.sender.Take();
	ASSERT_EQ(1u, sent.size());
	ASSERT_EQ(1u, To(sent, KADEMLIA2_REQ, a2).size());
	EXPECT_EQ(11, Wanted(sent[0]));
	EXPECT_EQ(a2.id, search->RequestedMore().GetKadId());

	// Its answer of five contacts is taken; the two nearer than every node
	// asked so far are asked at once.
	RoutingAnswer(a2, {near0, near1, far0, far1, other});
	sent = f.sender.Take();
	EXPECT_EQ(1u, To(sent, KADEMLIA2_REQ, near0).size());
	EXPECT_EQ(1u, To(sent, KADEMLIA2_REQ, near1).size());

	// The nearest node answers; the next round asks it for the keyword and
	// its hit reaches the files.
	RoutingAnswer(near0, {});
	Seconds(3);
	JumpStart();
	sent = f.sender.Take();
	ASSERT_EQ(1u, To(sent, KADEMLIA2_SEARCH_KEY_REQ, near0).size());
	KeywordAnswer(near0, wxT("holiday film.avi"));
	ASSERT_EQ(1u, files.hits.size());
	EXPECT_EQ(wxT("holiday film.avi"), files.hits[0]);

	// Eleven are asked for once per search.
	for (int i = 0; i < 5; ++i) {
		Seconds(3);
		JumpStart();
		for (const SentDatagram& d : f.sender.Take()) {
			if (d.Opcode() == KADEMLIA2_REQ) {
				EXPECT_EQ(2, Wanted(d));
			}
		}
	}
}

// When one of the two nearest answered, nobody is asked for more.
TEST_F(KadSearchRecovery, NoRequestForElevenWhileANearestNodeAnswers)
{
	const Peer a0 = At(0x10, 0xA000), dead1 = At(0x20, 0xD002), a2 = At(0x30, 0xA002);
	const Peer far0 = At(0x100, 0xF000), far1 = At(0x200, 0xF001), far2 = At(0x300, 0xF002), far3 = At(0x400, 0xF003);
	for (const Peer& peer : {a0, dead1, a2}) {
		f.AddContact(peer.id, peer.udp);
	}
	CSearch* search = StartKeywordSearch();
	ASSERT_NE(nullptr, search);
	RoutingAnswer(a2, {far0, far1});
	Seconds(3);
	JumpStart();
	// The nearest answers after its data-phase peers were already asked.
	RoutingAnswer(a0, {});
	RoutingAnswer(far0, {far2, far3});
	for (int i = 0; i < 6; ++i) {
		Seconds(3);
		JumpStart();
	}
	EXPECT_GE(search->Asked().size(), 6u);
	EXPECT_TRUE(search->RequestedMore().IsNull());
	for (const SentDatagram& d : f.sender.Take()) {
		if (d.Opcode() == KADEMLIA2_REQ) {
			EXPECT_EQ(2, Wanted(d));
		}
	}
}

// A routing request and a data request that got no answer go out once
// more, byte for byte, REPEAT_AFTER seconds later; a late answer to either
// is still taken, and a request that was answered is never repeated.
TEST_F(KadSearchRecovery, AnUnansweredRequestIsSentOnceMore)
{
	const Peer a0 = At(0x10, 0xA000), a1 = At(0x20, 0xA001), a2 = At(0x30, 0xA002);
	for (const Peer& peer : {a0, a1, a2}) {
		f.AddContact(peer.id, peer.udp);
	}
	CSearch* search = StartKeywordSearch();
	ASSERT_NE(nullptr, search);
	const std::vector<SentDatagram> first = f.sender.Take();
	const std::vector<SentDatagram> firstToA0 = To(first, KADEMLIA2_REQ, a0);
	ASSERT_EQ(1u, firstToA0.size());
	// a2 answers at once, a0 and a1 stay silent.
	RoutingAnswer(a2, {});

	Seconds(3);
	JumpStart();
	std::vector<SentDatagram> sent = f.sender.Take();
	EXPECT_EQ(0u, Count(sent, KADEMLIA2_REQ)) << "too early to repeat";
	const std::vector<SentDatagram> dataToA2 = To(sent, KADEMLIA2_SEARCH_KEY_REQ, a2);
	ASSERT_EQ(1u, dataToA2.size());

	Seconds(3);
	JumpStart();
	sent = f.sender.Take();
	// The silent two are asked again with the same packet; a2 answered its
	// routing request and is not.
	const std::vector<SentDatagram> againToA0 = To(sent, KADEMLIA2_REQ, a0);
	ASSERT_EQ(1u, againToA0.size());
	EXPECT_EQ(firstToA0[0].bytes, againToA0[0].bytes);
	EXPECT_EQ(1u, To(sent, KADEMLIA2_REQ, a1).size());
	EXPECT_EQ(0u, To(sent, KADEMLIA2_REQ, a2).size());
	// a2's data request is 3 s old: not yet.
	EXPECT_EQ(0u, To(sent, KADEMLIA2_SEARCH_KEY_REQ, a2).size());

	Seconds(3);
	JumpStart();
	sent = f.sender.Take();
	EXPECT_EQ(0u, Count(sent, KADEMLIA2_REQ)) << "a request is repeated once";
	const std::vector<SentDatagram> dataAgain = To(sent, KADEMLIA2_SEARCH_KEY_REQ, a2);
	ASSERT_EQ(1u, dataAgain.size());
	EXPECT_EQ(dataToA2[0].bytes, dataAgain[0].bytes);

	// The repeated routing request is answered: a0 becomes a data candidate
	// like any node that answered, and its data request is answered at
	// once, so it is never sent again.
	RoutingAnswer(a0, {});
	Seconds(3);
	JumpStart();
	sent = f.sender.Take();
	ASSERT_EQ(1u, To(sent, KADEMLIA2_SEARCH_KEY_REQ, a0).size());
	KeywordAnswer(a0, wxT("holiday song.mp3"));
	KeywordAnswer(a2, wxT("holiday song.mp3"));
	for (int i = 0; i < 5; ++i) {
		Seconds(3);
		JumpStart();
		sent = f.sender.Take();
		EXPECT_EQ(0u, Count(sent, KADEMLIA2_SEARCH_KEY_REQ));
		EXPECT_EQ(0u, To(sent, KADEMLIA2_REQ, a0).size());
	}
	EXPECT_EQ(2u, files.hits.size());
	// a0 and a1 for contacts, a2 and the node's own index for the keyword.
	EXPECT_EQ(4u, search->RequestsRepeated());
}

// A publish sent twice is acknowledged once: the first request's answer
// that arrives after the repeat's counts for nothing.
TEST_F(KadSearchRecovery, APublishSentTwiceCountsOneAcknowledgement)
{
	KadSharedFile file;
	file.name = wxT("holiday film.avi");
	file.size = 1000;
	files.shared[kTarget] = file;
	const Peer a0 = At(0x10, 0xA000);
	f.AddContact(a0.id, a0.udp);
	CSearch* search = f.node->GetSearches().PrepareLookup(STOREFILE, true, kTarget);
	ASSERT_NE(nullptr, search);
	RoutingAnswer(a0, {});
	Seconds(3);
	JumpStart();
	ASSERT_EQ(1u, To(f.sender.Take(), KADEMLIA2_PUBLISH_SOURCE_REQ, a0).size());
	Seconds(6);
	JumpStart();
	ASSERT_EQ(1u, To(f.sender.Take(), KADEMLIA2_PUBLISH_SOURCE_REQ, a0).size()) << "sent once more";

	CMemFile ack;
	ack.WriteUInt128(kTarget);
	ack.WriteUInt32(3);
	ack.WriteUInt32(1);
	// Both sends were tracked, so the listener takes both answers; the
	// search counts one.
	ASSERT_EQ("", f.Receive(KADEMLIA2_PUBLISH_RES, Bytes(ack), a0.udp));
	ASSERT_EQ("", f.Receive(KADEMLIA2_PUBLISH_RES, Bytes(ack), a0.udp));
	EXPECT_EQ(1u, search->GetAnswers());
	EXPECT_EQ(1u, search->GetCompleted());
	EXPECT_EQ(1u, files.publishAnswers);
	// A third answer is refused by the listener as unrequested.
	EXPECT_NE(std::string::npos, f.Receive(KADEMLIA2_PUBLISH_RES, Bytes(ack), a0.udp).find("unrequested"));
	EXPECT_EQ(1u, search->GetAnswers());
}

// Repeats go out only while a class's requests to a peer in the last minute
// stay within half the allowance the peer gives a sender: a peer running
// the same flood limits takes every request, first ones and repeats, and a
// burst of first requests leaves no room for repeats at all.
TEST(KadRepeatLimits, RepeatsNeverGetTheAskerRefusedOrBanned)
{
	uint64_t ms = 1000000;
	std::vector<uint32_t> bans;
	CPacketTracking asker([&ms]() { return ms; }, nullptr);
	CPacketTracking peer([&ms]() { return ms; }, [&bans](uint32_t code) { bans.push_back(code); });
	const CI2PAddress peerAddress = MakeDestination(0x7E57);
	const CI2PAddress askerAddress = MakeDestination(0xA5CE);
	size_t refused = 0;
	size_t repeats = 0;
	auto send = [&](uint8_t opcode) {
		asker.TrackOutgoingRequest(peerAddress, opcode);
		refused += peer.IsIncomingPacketAllowed(askerAddress, opcode) ? 0 : 1;
	};
	// Ten minutes of first requests of four classes, one every 8 s, each
	// followed by as many repeats as the asker allows.
	for (int second = 0; second < 600; second += 8) {
		for (uint8_t opcode : {uint8_t(KADEMLIA2_REQ), uint8_t(KADEMLIA2_SEARCH_KEY_REQ), uint8_t(KADEMLIA_SEARCH_REQ),
				 uint8_t(KADEMLIA2_PUBLISH_KEY_REQ)}) {
			send(opcode);
			while (asker.MayRepeatRequest(peerAddress, opcode)) {
				send(opcode);
				++repeats;
			}
		}
		ms += 8000;
	}
	EXPECT_GT(repeats, 100u);
	// A minute later, a burst of 25 first requests of one class: no room
	// for a repeat, and the peer still takes all of them.
	ms += 60000;
	for (int i = 0; i < 25; ++i) {
		send(KADEMLIA2_REQ);
	}
	EXPECT_FALSE(asker.MayRepeatRequest(peerAddress, KADEMLIA2_REQ));
	EXPECT_EQ(0u, refused);
	EXPECT_TRUE(bans.empty());

	// Within a minute: 15 requests of a class leave no room for a repeat,
	// other classes and other peers are counted apart, and a minute later
	// there is room again.
	CPacketTracking fresh([&ms]() { return ms; }, nullptr);
	for (int i = 0; i < 14; ++i) {
		fresh.TrackOutgoingRequest(peerAddress, KADEMLIA2_REQ);
	}
	EXPECT_TRUE(fresh.MayRepeatRequest(peerAddress, KADEMLIA2_REQ));
	EXPECT_FALSE(fresh.MayRepeatRequest(peerAddress, KADEMLIA2_REQ, 2));
	fresh.TrackOutgoingRequest(peerAddress, KADEMLIA_REQ_DEPRECATED);
	EXPECT_EQ(15u, fresh.RecentRequestsTo(peerAddress, KADEMLIA2_REQ));
	EXPECT_FALSE(fresh.MayRepeatRequest(peerAddress, KADEMLIA2_REQ));
	EXPECT_TRUE(fresh.MayRepeatRequest(peerAddress, KADEMLIA2_SEARCH_KEY_REQ));
	EXPECT_TRUE(fresh.MayRepeatRequest(MakeDestination(0x7E58), KADEMLIA2_REQ));
	// Answers and unlimited opcodes are never repeats.
	EXPECT_FALSE(fresh.MayRepeatRequest(peerAddress, KADEMLIA2_RES));
	ms += 59999;
	EXPECT_FALSE(fresh.MayRepeatRequest(peerAddress, KADEMLIA2_REQ));
	ms += 1;
	EXPECT_TRUE(fresh.MayRepeatRequest(peerAddress, KADEMLIA2_REQ));
	EXPECT_EQ(0u, fresh.RecentRequestsTo(peerAddress, KADEMLIA2_REQ));
}
