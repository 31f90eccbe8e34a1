// The data phase of Kademlia searches: the requests a search sends, the
// answers it takes and what it hands to the node's files.

#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
#include "kademlia/ListenerFixture.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Kademlia;
using kad_test::Bytes;
using kad_test::ListenerFixture;
using kad_test::MakeDestination;
using kad_test::SentDatagram;

namespace {

// Stands between the node and the program's files: a test fills shared with what the node may
// publish, and reads from hits and publishAnswers what the searches reported. The other callbacks
// drop their arguments or answer false.
struct RecordingFiles : public IKadFiles {
	std::map<CKadId128, KadSharedFile> shared;
	std::vector<wxString> hits;
	std::vector<std::pair<uint32_t, uint32_t>> publishAnswers;
	bool GetDownloadSize(const CKadId128&, uint64_t&) override { return false; }
	// An id missing from the map answers false and leaves file as it was, which is how a test
	// plays a file that is no longer shared.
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
	void PublishAnswered(const CKadId128&, uint32_t sources, uint32_t complete) override
	{
		publishAnswers.emplace_back(sources, complete);
	}
	void SearchEnded(uint32_t, uint32_t, const CKadId128&, bool) override {}
};

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto& part : parts) {
		out.insert(out.end(), part.begin(), part.end());
	}
	return out;
}

// Ids travel in the stream form of WriteUInt128, word by word in little-endian, not in the
// big-endian form of WriteBigEndian.
std::vector<uint8_t> IdBytes(const CKadId128& id)
{
	CMemFile out;
	out.WriteUInt128(id);
	return Bytes(out);
}

class KadDataSearch : public ::testing::Test {
protected:
	KadDataSearch()
		: fixture(CKadId128(0x11111111, 0x22222222, 0x33333333, 0x44444444), ListenerFixture::OWN_CODE, &files)
	{
	}

	// What the node sent since the last call, to others and to itself
	// (the latter waits in the listener, since no router hands it back).
	std::vector<SentDatagram> OfOpcode(uint8_t opcode)
	{
		// Take hands over what was sent and the filter below drops the other opcodes, so a test
		// cannot fetch a second opcode of the same step with a second call.
		std::vector<SentDatagram> all = fixture.sender.Take();
		const auto& own = fixture.Listener().OwnPacketsWaiting();
		// Looking at the listener's own packets does not remove them, so ownSeen remembers how
		// many were returned before. With 1 seen and 2 waiting, only index 1 is copied.
		for (size_t i = ownSeen < own.size() ? ownSeen : 0; i < own.size(); ++i) {
			SentDatagram d;
			d.bytes = own[i];
			d.destination = fixture.own;
			all.push_back(d);
		}
		ownSeen = own.size();
		std::vector<SentDatagram> out;
		for (const SentDatagram& d : all) {
			if (d.Opcode() == opcode) {
				out.push_back(d);
			}
		}
		return out;
	}
	size_t ownSeen = 0;

	CSearchRegistry& Searches() { return fixture.node->GetSearches(); }

	// Declared ahead of fixture, whose constructor gets its address: members are destroyed in
	// reverse order, so the node has a live files object until its end.
	RecordingFiles files;
	ListenerFixture fixture;
};

// The searched text holds one word twice, in different case, so a name must hold it twice in any
// case. Of the four results the second has it once and the third has no size tag, which leaves the
// first and the fourth.
TEST_F(KadDataSearch, KeywordHitsMustHoldEveryWordAsOftenAsSearched)
{
	CSearch* search = Searches().PrepareFindKeywords(wxT("holiday Holiday"), {}, 0);
	ASSERT_TRUE(search);
	// The node's own index is asked first.
	ASSERT_EQ(OfOpcode(KADEMLIA2_SEARCH_KEY_REQ).size(), 1u);

	// Builds the tag list of one result. Leaving out the size gives a result whose name fits but
	// which must still be dropped.
	auto hit = [](const wxString& name, bool withSize) {
		TagList tags;
		tags.push_back(CTag(TAG_FILENAME, name, STRING_UTF8));
		if (withSize) {
			tags.push_back(CTag(TAG_FILESIZE, 100, 64));
		}
		CMemFile out;
		tags.WriteTo(out);
		return Bytes(out);
	};
	// The answer holds an id, the target of the search, the count as a little-endian 16-bit number
	// ({4, 0} is 4), then an id and a tag list for each result. The target must be that of the
	// running search.
	const std::vector<uint8_t> answer = Concat({IdBytes(CKadId128(9, 9, 9, 9)), IdBytes(search->GetTarget()), {4, 0},
		IdBytes(CKadId128(1, 0, 0, 0)), hit(wxT("holiday holiday.avi"), true),
		IdBytes(CKadId128(2, 0, 0, 0)), hit(wxT("holiday.avi"), true),
		IdBytes(CKadId128(3, 0, 0, 0)), hit(wxT("holiday-HOLIDAY snow.mkv"), false),
		IdBytes(CKadId128(4, 0, 0, 0)), hit(wxT("Holiday_HOLIDAY snow.mkv"), true)});
	ASSERT_EQ(fixture.Receive(KADEMLIA2_SEARCH_RES, answer, MakeDestination(0x77770001)), "");
	ASSERT_EQ(files.hits.size(), 2u);
	EXPECT_EQ(files.hits[0], wxT("holiday holiday.avi"));
	EXPECT_EQ(files.hits[1], wxT("Holiday_HOLIDAY snow.mkv"));
	// Dropped results do not count: four came in, two are answers.
	EXPECT_EQ(search->GetAnswers(), 2u);

	// The same keyword twice, a text without words, a kept id.
	EXPECT_THROW(Searches().PrepareFindKeywords(wxT("holiday"), {}, 0), wxString);
	// Words of a single letter do not count as keywords, so nothing is left to search for.
	EXPECT_THROW(Searches().PrepareFindKeywords(wxT("a b"), {}, 0), wxString);
	CSearch* ec = Searches().PrepareFindKeywords(wxT("garden"), {}, 0xFFFFFFFF);
	ASSERT_TRUE(ec);
	EXPECT_EQ(ec->GetSearchID(), 0xFFFFFFFFu);
}

// A router never hands a datagram back to the session that sent it, so the
// request a search makes of the node's own index is answered inside the
// node, at its next round, with no datagram to its own destination; and
// since nothing came from the network, the node is no more connected than
// before.
TEST_F(KadDataSearch, TheOwnIndexAnswersWithoutADatagramToItself)
{
	const CKadId128 fileId(0xF11E, 7, 7, 7);
	KadSharedFile file;
	file.name = wxT("lighthouse.avi");
	file.size = 4321;
	files.shared[fileId] = file;
	CKadId128 keywordId;
	// The entry must be stored under the hash of the word, because the keyword search at the end
	// of this test looks it up under the target it derives from the same word.
	CKademlia::KeywordHash(wxT("lighthouse"), keywordId);
	// With false the search is only prepared: its file ids are set first and RegisterAndStart
	// sends the request. With true, as for the source publish below, PrepareLookup starts it at
	// once.
	CSearch* store = Searches().PrepareLookup(STOREKEYWORD, false, keywordId);
	ASSERT_TRUE(store);
	store->SetFileIds({fileId});
	ASSERT_TRUE(Searches().RegisterAndStart(store));
	CSearch* source = Searches().PrepareLookup(STOREFILE, true, fileId);
	ASSERT_TRUE(source);
	EXPECT_TRUE(fixture.sender.Take().empty()) << "no datagram to the node's own destination";
	EXPECT_EQ(2u, fixture.Listener().OwnPacketsWaiting().size());

	// One round is enough for both directions: the two waiting requests reach the index, and their
	// acknowledgements reach the searches, whose answer counts are checked below.
	fixture.node->ProcessNode();
	EXPECT_TRUE(fixture.Listener().OwnPacketsWaiting().empty());
	EXPECT_EQ(1u, fixture.node->Indexed().GetKeywordCount());
	EXPECT_EQ(1u, fixture.node->Indexed().GetSourceCount());
	EXPECT_EQ(1u, store->GetAnswers()) << "the own acknowledgement counts";
	EXPECT_EQ(1u, source->GetAnswers());
	// Both searches were acknowledged, but only the source publish reports counts to the files; a
	// keyword store does not.
	ASSERT_EQ(1u, files.publishAnswers.size());
	EXPECT_EQ(0, fixture.node->Preferences().GetLastContact());
	EXPECT_FALSE(fixture.node->IsNodeConnected());
	EXPECT_EQ(0u, fixture.Listener().DatagramsReceived());
	for (const SentDatagram& d : fixture.sender.Take()) {
		EXPECT_FALSE(d.destination.IsSameDestinationAs(fixture.own)) << int(d.Opcode());
	}

	// A keyword search of the node finds what its own index holds (one
	// search per target: the store goes first).
	Searches().StopSearchById(store->GetSearchID(), false);
	ASSERT_TRUE(Searches().PrepareFindKeywords(wxT("lighthouse"), {}, 0));
	fixture.node->ProcessNode();
	ASSERT_EQ(1u, files.hits.size());
	EXPECT_EQ(wxT("lighthouse.avi"), files.hits[0]);
}

TEST_F(KadDataSearch, SourcePublishAcknowledgements)
{
	const CKadId128 fileId(0xF11E, 1, 2, 3);
	KadSharedFile file;
	file.name = wxT("film.avi");
	file.size = 1000;
	files.shared[fileId] = file;
	CSearch* search = Searches().PrepareLookup(STOREFILE, true, fileId);
	ASSERT_TRUE(search);
	const auto publishes = OfOpcode(KADEMLIA2_PUBLISH_SOURCE_REQ);
	// With no peers known to the node, the only request is the one to itself.
	ASSERT_EQ(publishes.size(), 1u);
	EXPECT_TRUE(publishes[0].destination.IsSameDestinationAs(fixture.own));

	// 7 bytes after the target throw; 8 update the counts; 9 also the load.
	const CI2PAddress own = fixture.own;
	const std::vector<uint8_t> target = IdBytes(fileId);
	// After the target come two little-endian 32-bit counts. Here the second one lacks its last
	// byte, so the packet is refused with an error text instead of being read in part.
	EXPECT_NE(fixture.Receive(KADEMLIA2_PUBLISH_RES, Concat({target, {1, 0, 0, 0, 2, 0, 0}}), own)
				  .find("at least 8 expected"),
		std::string::npos);
	// A target can have one search at a time, so the first is stopped before the next is prepared.
	// The new search also starts its own answer count, which the last check expects to be 1.
	Searches().StopSearchById(search->GetSearchID(), false);
	search = Searches().PrepareLookup(STOREFILE, true, fileId);
	ASSERT_TRUE(search);
	EXPECT_EQ(fixture.Receive(KADEMLIA2_PUBLISH_RES, Concat({target, {7, 0, 0, 0, 3, 0, 0, 0}}), own), "");
	ASSERT_EQ(files.publishAnswers.size(), 1u);
	// The bytes 7, 0, 0, 0 are the sources and 3, 0, 0, 0 the complete sources, in the order
	// PublishAnswered takes them.
	EXPECT_EQ(files.publishAnswers[0], std::make_pair(7u, 3u));
	EXPECT_EQ(search->GetAnswers(), 1u);
}

TEST_F(KadDataSearch, KeywordStoreRecordsTheLoadItFound)
{
	const CKadId128 fileId(0xF11E, 1, 2, 3);
	KadSharedFile file;
	file.name = wxT("holiday.avi");
	file.size = 1000;
	files.shared[fileId] = file;
	// The limit lies between these two: a reported load of 20 still allows another store of the
	// keyword, 21 does not.
	const struct {
		uint8_t load;
		bool loaded;
	} cases[] = {{20, false}, {21, true}};
	uint32_t keyword = 1;
	for (const auto& c : cases) {
		// A fresh keyword for each case keeps the load recorded by one from deciding the other.
		const CKadId128 keywordId(0xEE, keyword++, 0, 0);
		CSearch* search = Searches().PrepareLookup(STOREKEYWORD, false, keywordId);
		ASSERT_TRUE(search);
		search->SetFileIds({fileId});
		// Read ahead, so that the search pointer is not needed once the search has been stopped.
		const uint32_t id = search->GetSearchID();
		ASSERT_TRUE(Searches().RegisterAndStart(search));
		ASSERT_EQ(OfOpcode(KADEMLIA2_PUBLISH_KEY_REQ).size(), 1u);
		ASSERT_EQ(fixture.Receive(KADEMLIA2_PUBLISH_RES, Concat({IdBytes(keywordId), {c.load}}), fixture.own), "");
		// Stopping frees the target. Otherwise the running search, and not the load, could be why
		// PrepareLookup returns null below.
		Searches().StopSearchById(id, false);
		EXPECT_EQ(!fixture.node->Indexed().IsStoreAllowed(keywordId), c.loaded) << int(c.load);
		// A prepared search belongs to the caller.
		std::unique_ptr<CSearch> again(Searches().PrepareLookup(STOREKEYWORD, false, keywordId));
		// While the keyword counts as loaded, PrepareLookup refuses a new store with a null
		// pointer.
		EXPECT_EQ(again == nullptr, c.loaded) << int(c.load);
	}
}

TEST_F(KadDataSearch, KeywordPublishPacksAtMost150FilesIntoDatagrams)
{
	std::vector<CKadId128> ids;
	// Of 152 ids one is not shared, which leaves 151, one more than a publish may carry. The total
	// of 150 below also shows that the unshared id does not use up a place.
	for (uint32_t i = 0; i < 152; ++i) {
		ids.push_back(CKadId128(0xF11E, i, 0, 0));
		if (i != 3) { // unshared meanwhile: passed over
			KadSharedFile file;
			// Names of over 200 characters make 150 entries take more than 30000 bytes, so the
			// publish has to be split over several datagrams.
			file.name = wxString(wxT('n'), 200) + wxString::Format(wxT("%u.avi"), i);
			file.size = 1000 + i;
			files.shared[ids.back()] = file;
		}
	}
	CSearch* search = Searches().PrepareLookup(STOREKEYWORD, false, CKadId128(0xEE, 0, 0, 0));
	ASSERT_TRUE(search);
	search->SetFileIds(ids);
	ASSERT_TRUE(Searches().RegisterAndStart(search));
	const auto packets = OfOpcode(KADEMLIA2_PUBLISH_KEY_REQ);
	ASSERT_GT(packets.size(), 1u);
	size_t entries = 0;
	for (const SentDatagram& packet : packets) {
		// The first two bytes are the protocol header and the opcode; the limit is compared with
		// the payload behind them.
		EXPECT_LE(packet.bytes.size() - 2, GetMaxUDPPayloadSize());
		CMemFile in = packet.Payload();
		in.ReadUInt128();
		const uint16_t count = in.ReadUInt16();
		for (uint16_t i = 0; i < count; ++i) {
			EXPECT_NE(in.ReadUInt128(), ids[3]);
			// The tags are not looked at, but reading them moves the stream to the next entry.
			TagList tags(in, true);
		}
		// The count of a datagram must match its entries exactly, with no bytes left over.
		EXPECT_EQ(in.GetPosition(), in.GetLength());
		entries += count;
	}
	EXPECT_EQ(entries, 150u);
}

} // namespace
