// Results reaching the search list: server answers, datagrams, Kademlia
// hits and browsed clients' lists, filed under their search and merged.
#include "servers/SearchFixture.h"

#include "base/Exceptions.h"
#include "base/KadId128.h"
#include "peers/PeerClient.h"
#include "kademlia/SearchManager.h"
#include "servers/SearchExpressionParser.h"
#include "support/NullGuiUpdates.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace tolvo_test;

namespace {

// Gives each test a fresh list on a fresh fake network. A test starts a search, feeds in bytes
// with Serve or one of the list's own entry points, and looks at what was filed under the id.
class SearchResultsTest : public ::testing::Test {
protected:
	// Starts a search of the type and returns its id.
	uint32_t Start(SearchType type, const char* query = "abc", const char* fileType = "", uint32_t id = 7)
	{
		SearchCriteria criteria;
		criteria.query = wxString::FromUTF8(query);
		criteria.fileType = wxString::FromUTF8(fileType);
		// StartSearch takes the id by reference and may replace it: a Kademlia search asked for
		// with 7 comes back as 1 from the fake. Tests have to go on with the returned id, not the
		// one they passed.
		EXPECT_EQ(list.StartSearch(id, type, criteria), wxString());
		return id;
	}

	// Answers as the connected server would, with an empty server address. Exceptions pass
	// through, which the tests on damaged answers rely on.
	void Serve(const std::vector<uint8_t>& answer)
	{
		list.ReadServerSearchAnswer(answer.data(), static_cast<uint32_t>(answer.size()), CI2PAddress());
	}

	// Declared before the list that holds a pointer to it, so it is built first and destroyed
	// last.
	FakeSearchNetwork network;
	CSearchList list{&network};
};

// Sizes from 1 up to and including 2^38 bytes are kept. Size 0 and anything larger make the entry
// vanish without an exception.
TEST_F(SearchResultsTest, SizeLimitsOfResults)
{
	const uint32_t id = Start(LocalSearch);
	const struct {
		uint64_t size;
		bool kept;
	} cases[] = {
		{0, false}, {1, true}, {1ULL << 38, true}, {(1ULL << 38) + 1, false}, {~0ULL, false},
	};
	uint8_t n = 0;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.size);
		const size_t before = list.GetSearchResults(id).size();
		// A new hash for each case, as a repeated one could be merged into an earlier result and
		// the count would not grow.
		Serve(Answer({{HashOf(++n), RawDestination(1), ResultTags(wxT("f.avi"), c.size)}}));
		EXPECT_EQ(list.GetSearchResults(id).size(), before + (c.kept ? 1 : 0));
	}
}

TEST_F(SearchResultsTest, ServerAnswersFileUnderTheCurrentSearch)
{
	// No search runs: the answer is dropped, under no id at all.
	Serve(Answer({{HashOf(1), RawDestination(1), ResultTags(wxT("a.avi"), 10)}}));
	// 0xFFFFFFFF is what the current id -1, meaning no search, turns into as an unsigned 32-bit
	// number. Results filed without a check would be found there.
	EXPECT_TRUE(list.GetSearchResults(0xFFFFFFFF).empty());
	EXPECT_TRUE(list.GetSearchResults(0).empty());

	const uint32_t id = Start(LocalSearch);
	Serve(Answer({{HashOf(1), RawDestination(1), ResultTags(wxT("a.avi"), 10, 2)},
		{HashOf(1), RawDestination(2), ResultTags(wxT("a.avi"), 10, 3)},
		{HashOf(2), InvalidDestination(), ResultTags(wxT("b.avi"), 10)}}));
	// The two entries with hash 1 share name and size, so they merge into one result with 2 + 3 =
	// 5 sources. The first sharer stays the result's own destination and the second joins its
	// clients. An unusable destination does not cost an entry its place, as the third one shows.
	const std::vector<CSearchFile*> results = list.GetSearchResults(id);
	ASSERT_EQ(results.size(), 2u);
	EXPECT_EQ(results[0]->GetSourceCount(), 5u);
	EXPECT_EQ(results[0]->GetClientDest().hashCode(), 1u);
	ASSERT_EQ(results[0]->GetClients().size(), 1u);
	EXPECT_EQ(results[0]->GetClients()[0].destination.hashCode(), 2u);
	EXPECT_FALSE(results[1]->GetClientDest().IsValid());

	// A count past the end: the entries before it stay filed.
	EXPECT_THROW(Serve(Answer({{HashOf(3), RawDestination(1), ResultTags(wxT("c.avi"), 10)}}, 1000)), CEOFException);
	EXPECT_EQ(list.GetSearchResults(id).size(), 3u);
	// An entry cut inside its destination or tags.
	std::vector<uint8_t> cut = Answer({{HashOf(4), RawDestination(1), ResultTags(wxT("d.avi"), 10)}});
	// The entry starts after the 4-byte count; its hash ends at 20 and its destination at 407. The
	// four cuts thus leave the count alone, the count and the hash, a part of the destination, and
	// an entry lacking the last byte of its tags.
	for (size_t length : {size_t(4), size_t(20), size_t(400), cut.size() - 1}) {
		SCOPED_TRACE(length);
		EXPECT_THROW(list.ReadServerSearchAnswer(cut.data(), static_cast<uint32_t>(length), CI2PAddress()),
			CEOFException);
	}
	// Still the three from before: an entry that breaks off is not filed in part.
	EXPECT_EQ(list.GetSearchResults(id).size(), 3u);
	// No buffer at all.
	EXPECT_THROW(list.ReadServerSearchAnswer(nullptr, 0, CI2PAddress()), CEOFException);
	// An entry without a name.
	EXPECT_THROW(Serve(Answer({{HashOf(5), RawDestination(1), ResultTags(wxString(), 10)}})), CInvalidPacket);
}

TEST_F(SearchResultsTest, DatagramsForNoSearchAreReadAndDropped)
{
	CMemFile datagram;
	WriteEntry(datagram, {HashOf(6), RawDestination(9), ResultTags(wxT("e.avi"), 10)});
	WriteEntry(datagram, {HashOf(7), RawDestination(9), ResultTags(wxT("f.avi"), 10)});
	datagram.ResetPosition();
	// One call reads one entry. Its position must end up behind that entry even though no search
	// wants it, since the caller goes on reading from there.
	list.ReadServerDatagramAnswer(datagram, CI2PAddress());
	// The next entry of the datagram is still where it belongs.
	CSearchFile next(wxString(), datagram, 0, CI2PAddress(), false);
	EXPECT_EQ(next.GetFileHash(), HashOf(7));
	EXPECT_TRUE(list.GetSearchResults(0xFFFFFFFF).empty());
}

TEST_F(SearchResultsTest, DuplicatesBecomeChildrenOrMerge)
{
	// Hash and size together decide what is the same file, and the name decides between merging
	// and a new child. The third entry repeats "two.avi" and adds its source to that child, 25 + 1
	// = 26; the fourth has the same hash but 101 bytes and stands alone.
	const uint32_t id = Start(LocalSearch);
	Serve(Answer({{HashOf(1), RawDestination(1), ResultTags(wxT("one.avi"), 100, 10)},
		{HashOf(1), RawDestination(2), ResultTags(wxT("two.avi"), 100, 25)},
		{HashOf(1), RawDestination(3), ResultTags(wxT("two.avi"), 100, 1)},
		{HashOf(1), RawDestination(4), ResultTags(wxT("one.avi"), 101, 1)}}));
	const std::vector<CSearchFile*> results = list.GetSearchResults(id);
	ASSERT_EQ(results.size(), 2u);
	CSearchFile* parent = results[0];
	// The second name turns the first result into a parent with two children, the first of which
	// carries the name and sources it had itself.
	ASSERT_EQ(parent->GetChildren().size(), 2u);
	EXPECT_EQ(parent->GetChildren()[0]->GetFileName().GetPrintableName(), wxT("one.avi"));
	EXPECT_EQ(parent->GetChildren()[0]->GetParent(), parent);
	EXPECT_EQ(parent->GetChildren()[1]->GetSourceCount(), 26u);
	// The parent takes the name of the child with the most sources and the
	// sum of the children's sources, and gathers every source.
	EXPECT_EQ(parent->GetFileName().GetPrintableName(), wxT("two.avi"));
	// 10 from "one.avi" and 26 from "two.avi".
	EXPECT_EQ(parent->GetSourceCount(), 36u);
	std::vector<uint32_t> codes;
	for (const CSearchFile::Source& source : parent->GetClients()) {
		codes.push_back(source.destination.hashCode());
	}
	// The first sharer is in this list as well. In a result without children it is found in
	// GetClientDest and not among the clients, so code that walks the sources has to handle both
	// cases.
	EXPECT_EQ(codes, std::vector<uint32_t>({1, 2, 3}));
	// Another size is another file.
	EXPECT_EQ(results[1]->GetFileSize(), 101u);
	EXPECT_FALSE(results[1]->HasChildren());
}

TEST_F(SearchResultsTest, RatingsAndTypeFilter)
{
	const uint32_t id = Start(LocalSearch, "abc", "Audio");
	EXPECT_EQ(list.GetResultTypeFilter(), wxT("Audio"));
	// The expected values fit the low four bits divided by three, rounded down: 15 gives 5, 2
	// gives 0 and 3 gives 1. In 0x13 the upper bits are ignored, which leaves 3 and again 1.
	const struct {
		uint64_t rating;
		uint8_t expected;
	} ratings[] = {{15, 5}, {2, 0}, {0x13, 1}, {3, 1}};
	uint8_t n = 0;
	for (const auto& c : ratings) {
		TagList tags = ResultTags(wxT("song.mp3"), 10);
		tags.emplace_back(0x50, c.rating, 0);
		Serve(Answer({{HashOf(++n), RawDestination(1), tags}}));
		ASSERT_EQ(list.GetSearchResults(id).size(), n);
		EXPECT_EQ(list.GetSearchResults(id).back()->GetReportedRating(), c.expected) << c.rating;
	}
	// A video in a search for audio is dropped quietly: no exception, and the count stays at four.
	Serve(Answer({{HashOf(99), RawDestination(1), ResultTags(wxT("film.avi"), 10)}}));
	EXPECT_EQ(list.GetSearchResults(id).size(), n);

	// These types set no filter, so results of different kinds are kept.
	for (const char* any : {"Any", "any", "Pro", ""}) {
		Start(LocalSearch, "abc", any);
		EXPECT_EQ(list.GetResultTypeFilter(), wxString()) << any;
	}
	Start(LocalSearch, "abc", "Arc");
	// The filter keeps "Arc" although the request for a simple search asks the server for "Pro".
	// Narrowing the answer down to archives is thus left to the list.
	EXPECT_EQ(list.GetResultTypeFilter(), wxT("Arc"));
}

TEST_F(SearchResultsTest, KademliaHitsOnlyForKademliaSearchesOfTheList)
{
	const CKadId128 fileId(0x01020304, 0, 0, 0x0A0B0C0D);
	TagList extra;
	extra.emplace_back(TAG_SOURCES, uint64_t(10), 0);
	// No search with id 1 exists yet, so the hit must not create a result list for itself.
	list.AddKadKeywordResult(fileId, wxT("abc.avi"), 1, 100, wxT("Video"), 0x01020003, extra);
	EXPECT_TRUE(list.GetSearchResults(1).empty());

	const uint32_t id = Start(KadSearch);
	// The list adopts the id from the network, here the first number of the fake, and not the 7
	// that Start asked for. Hits have to arrive under that id.
	EXPECT_EQ(id, 1u);
	ASSERT_EQ(network.kadTexts.size(), 1u);
	list.AddKadKeywordResult(fileId, wxT("abc.avi"), id, 100, wxT("Video"), 0x01020003, extra);
	TagList fewer;
	fewer.emplace_back(TAG_SOURCES, uint64_t(5), 0);
	// The same file and name again, with fewer sources and other publish info, to see how two hits
	// are combined.
	list.AddKadKeywordResult(fileId, wxT("abc.avi"), id, 100, wxString(), 0x03010001, fewer);
	// Too large, and without a name: dropped.
	list.AddKadKeywordResult(CKadId128(9, 9, 9, 9), wxT("big.avi"), id, (1ULL << 38) + 1, wxString(), 0, TagList());
	list.AddKadKeywordResult(CKadId128(8, 8, 8, 8), wxString(), id, 5, wxString(), 0, TagList());

	const std::vector<CSearchFile*> results = list.GetSearchResults(id);
	ASSERT_EQ(results.size(), 1u);
	const CSearchFile& hit = *results[0];
	EXPECT_TRUE(hit.IsKademlia());
	EXPECT_EQ(hit.GetFileHash().Encode(), wxT("010203040000000000000000") wxT("0A0B0C0D"));
	// Kademlia counts are not added up as server counts are, where 10 and 5 would give 15.
	EXPECT_EQ(hit.GetSourceCount(), 10u);   // the larger of the two
	// Combined piece by piece from 0x01020003 and 0x03010001: the top byte is the larger of 1 and
	// 3, the next the larger of 2 and 1, and the low half the mean of 3 and 1, which is 2.
	EXPECT_EQ(hit.GetKadPublishInfo(), 0x03020002u);
	EXPECT_FALSE(hit.GetClientDest().IsValid());

	// Closing the results stops the search (delayed), and later hits find
	// no search.
	list.DeleteSearchResults(id);
	ASSERT_EQ(network.stopped.size(), 1u);
	EXPECT_EQ(network.stopped[0], std::make_pair(id, true));
	list.AddKadKeywordResult(fileId, wxT("abc.avi"), id, 100, wxString(), 0, extra);
	EXPECT_TRUE(list.GetSearchResults(id).empty());
}

TEST_F(SearchResultsTest, KeywordHitsFilteredByTheParsedExpression)
{
	// The cases fix the matching rules: case and word order do not matter, and names are split at
	// dots, dashes, underscores and blanks. A word given twice must occur twice in the name.
	// Quoting does not demand an order, and a lower-case "and" is a word to find, not an operator.
	const struct {
		const char* query;
		const char* name;
		bool matches;
	} cases[] = {
		{"xxx NOT yyy", "xxx.zzz.avi", true},
		{"xxx NOT yyy", "xxx yyy.avi", false},
		{"xxx AND yyy", "yyy-xxx.avi", true},
		{"xxx AND yyy", "xxx.avi", false},
		{"xxx yyy", "XXX_YYY.avi", true},
		{"xxx OR yyy", "yyy.avi", true},
		{"xxx OR yyy", "zzz.avi", false},
		{"(xxx OR yyy) NOT zzz", "xxx zzz", false},
		{"(xxx OR yyy) NOT zzz", "xxx www", true},
		{"xxx xxx", "xxx.avi", false},
		{"xxx xxx", "xxx xxx.avi", true},
		{"\"xxx yyy\"", "yyy xxx", true},
		{"xxx and yyy", "xxx yyy and", true},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.query) + " / " + c.name);
		// Operators arrive as parsed tokens, so the match works on the expression's structure and
		// not on the raw query text.
		const SearchExpressionParser::Outcome parsed = SearchExpressionParser::Parse(wxString::FromUTF8(c.query));
		ASSERT_EQ(parsed.code, 0);
		EXPECT_EQ(CSearchList::MatchesSearchTokens(parsed.tokens, wxString::FromUTF8(c.name)), c.matches);
	}

	const uint32_t id = Start(KadSearch, "xxx NOT yyy");
	// The same rules, now with the expression the list remembered when the search started. An id
	// it does not know matches nothing.
	EXPECT_TRUE(list.KadKeywordHitMatches(id, wxT("xxx.avi")));
	EXPECT_FALSE(list.KadKeywordHitMatches(id, wxT("xxx yyy.avi")));
	EXPECT_FALSE(list.KadKeywordHitMatches(id + 1, wxT("xxx.avi")));
}

TEST_F(SearchResultsTest, BrowsedClientsGetIdsOfTheirOwn)
{
	CPeerClient* a = new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 1);
	CPeerClient* b = new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 1);
	// Held until the end of the test, because the list is asked about the clients through raw
	// pointers further down.
	CClientRef refA(a);
	CClientRef refB(b);

	const uint32_t id = Start(LocalSearch, "abc", "Audio");
	// The count is 2, and one surplus byte follows the entries. A browsed list with such a
	// leftover is accepted like one without.
	const std::vector<uint8_t> files = Answer({{HashOf(1), RawDestination(5), ResultTags(wxT("film.avi"), 10)},
		{HashOf(2), RawDestination(5), ResultTags(wxT("text.doc"), 10)}}, 2, 1);
	// Both clients send the same bytes, so the results stay apart through the ids alone.
	const uint32_t idA = list.AddClientFileList(files.data(), static_cast<uint32_t>(files.size()), a, wxT("dir"));
	const uint32_t idB = list.AddClientFileList(files.data(), static_cast<uint32_t>(files.size()), b, wxT("dir"));
	EXPECT_NE(idA, idB);
	EXPECT_NE(idA, id);
	EXPECT_EQ(list.GetClientListSearchId(*a), idA);
	// Without a client there is nobody to file the list under, and 0 is returned in place of an
	// id.
	EXPECT_EQ(list.AddClientFileList(files.data(), static_cast<uint32_t>(files.size()), nullptr, wxT("dir")), 0u);

	// The type filter of the running search does not apply to lists.
	const std::vector<CSearchFile*> results = list.GetSearchResults(idA);
	ASSERT_EQ(results.size(), 2u);
	EXPECT_EQ(results[0]->GetDirectory(), wxT("dir"));
	// The entries name destination 5, yet the result carries the address of the client that was
	// browsed.
	EXPECT_EQ(results[0]->GetClientDest(), a->GetTCPDestination());
	EXPECT_EQ(list.GetSearchResults(idB).size(), 2u);
}

TEST_F(SearchResultsTest, StartingSearches)
{
	SearchCriteria criteria;
	criteria.query = wxT("abc OR");
	uint32_t id = 3;
	// Several messages come back in one string, each ended by a line break. An empty string means
	// success.
	EXPECT_EQ(list.StartSearch(id, LocalSearch, criteria),
		wxT("syntax error\nMissing right operand for OR on search expression\n"));
	// The query is parsed before anything goes out, so a bad one does not reach the server.
	EXPECT_TRUE(network.sent.empty());

	network.serverConnected = false;
	criteria.query = wxT("abc");
	// The connection is checked for a global search too, because its first request goes through
	// the connected server.
	EXPECT_EQ(list.StartSearch(id, GlobalSearch, criteria), wxT("eD2k search can't be done if eD2k is not connected"));
	network.kadRunning = false;
	EXPECT_EQ(list.StartSearch(id, KadSearch, criteria), wxT("Kad search can't be done if Kad is not running"));
	network.serverConnected = true;
	network.kadRunning = true;

	EXPECT_EQ(list.StartSearch(id, LocalSearch, criteria), wxString());
	ASSERT_EQ(network.sent.size(), 1u);
	EXPECT_EQ(network.sent[0]->GetOpCode(), 0x0C);
	EXPECT_EQ(network.sent[0]->GetProtocol(), 0x02);
	// The payload begins with the string term: 01, the length 3 in two bytes, then the letters.
	EXPECT_EQ(std::vector<uint8_t>(network.sent[0]->GetPayload(), network.sent[0]->GetPayload() + 6),
		std::vector<uint8_t>({0x01, 0x03, 0x00, 'a', 'b', 'c'}));
	EXPECT_EQ(list.GetCurrentSearchId(), 3);
	// A local search has no percentage to show: it reports 0xFFFF while it waits for its answer
	// and 0 once that has come.
	EXPECT_EQ(list.GetSearchProgress(), 0xFFFFu);
	list.OnLocalSearchFinished();
	EXPECT_FALSE(list.IsSearchRunning());
	EXPECT_EQ(list.GetSearchProgress(), 0u);

	EXPECT_EQ(list.StartSearch(id, GlobalSearch, criteria), wxString());
	// A global search keeps its request after the first send, because the later datagram rounds
	// send it again. Stopping has to drop it, or a tick could go on with a dead search.
	ASSERT_TRUE(list.GetGlobalSearchPacket());
	EXPECT_EQ(list.GetGlobalSearchPacket()->GetOpCode(), 0x98);
	list.StopSearch(true);
	EXPECT_FALSE(list.GetGlobalSearchPacket());
	EXPECT_EQ(list.GetCurrentSearchId(), -1);

	// Kademlia: the search manager's id comes back; the terms are the
	// Kademlia form; a requested 0xFFFFFFFF replaces the search of that id.
	EXPECT_EQ(list.StartSearch(id, KadSearch, criteria), wxString());
	EXPECT_EQ(id, 1u);
	EXPECT_EQ(network.kadTerms.back(), std::vector<uint8_t>({0x01, 0x03, 0x00, 'a', 'b', 'c'}));
	list.SetKadSearchFinished();
	// A finished Kademlia search has a marker of its own, one below that of a running local
	// search; while it runs it reports 0.
	EXPECT_EQ(list.GetSearchProgress(), 0xFFFEu);
	id = 0xFFFFFFFF;
	EXPECT_EQ(list.StartSearch(id, KadSearch, criteria), wxString());
	EXPECT_EQ(id, 0xFFFFFFFFu);
	// The old search under this id is stopped at once (false) and not delayed as when its results
	// are closed, since the new one takes over the same id.
	EXPECT_EQ(network.stopped.back(), std::make_pair(0xFFFFFFFFu, false));
	EXPECT_EQ(list.GetSearchProgress(), 0u);
	// Makes the fake throw on the next start. StartSearch must turn that into a returned text and
	// not let the exception through to the caller.
	network.kadError = wxT("Kademlia: search keyword too short");
	EXPECT_EQ(list.StartSearch(id, KadSearch, criteria),
		wxT("Unexpected error while attempting Kad search: Kademlia: search keyword too short"));
	list.StopSearch(false);
	EXPECT_EQ(network.stopped.back(), std::make_pair(0xFFFFFFFFu, false));
	EXPECT_EQ(list.GetCurrentSearchId(), -1);
}

} // namespace

#include "app/App.h"
#include "files/CanceledFileSet.h"
#include "files/DownloadQueue.h"
#include "files/KnownFileList.h"
#include "files/PartFile.h"
#include "servers/SearchResultUpdates.h"
#include "support/TempDir.h"

namespace {

// A node with downloads, known files and canceled files, for the download
// status of results.
class SearchResultStatusTest : public SearchResultsTest {
protected:
	// Creates just the three parts of the node that results take their status from. The list
	// itself belongs to the base class and exists before them.
	void SetUp() override
	{
		m_app = std::make_unique<CdarnoApp>();
		m_app->downloadQueue = new CDownloadQueue();
		m_app->knownFiles = new CKnownFileList(wxString::FromUTF8(m_dir.Path().c_str()));
		m_app->canceledFiles = new CCanceledFileSet(wxString::FromUTF8(m_dir.Path().c_str()));
	}
	// The node goes before the list of the base class does, so results outlive the downloads they
	// describe.
	void TearDown() override { m_app.reset(); }

	// Counts top-level results, not children. A missing result makes at() throw, which fails the
	// test instead of reading past the end.
	uint32_t StatusOf(uint32_t id, size_t index) { return list.GetSearchResults(id).at(index)->GetDownloadStatus(); }

	TempDir m_dir;
	std::unique_ptr<CdarnoApp> m_app;
};

TEST_F(SearchResultStatusTest, ResultsFollowDownloadsAndCanceledFiles)
{
	const uint32_t id = Start(LocalSearch);
	// Inserted before the answer arrives, because a result looks up its status when it is filed.
	m_app->canceledFiles->Insert(HashOf(2));
	// Three entries but two results: the third has the hash and size of the first under another
	// name and becomes its child.
	Serve(Answer({{HashOf(1), RawDestination(1), ResultTags(wxT("a.avi"), 10)},
		{HashOf(2), RawDestination(1), ResultTags(wxT("b.avi"), 10)},
		{HashOf(1), RawDestination(2), ResultTags(wxT("other.avi"), 10)}}));
	EXPECT_EQ(StatusOf(id, 0), uint32_t(SEARCH_RESULT_NEW));
	EXPECT_EQ(StatusOf(id, 1), uint32_t(SEARCH_RESULT_CANCELED));

	// A download of each hash: the queue tells the list, which refreshes
	// the results, their children included.
	for (uint8_t n : {1, 2}) {
		CPartFile* download = new CPartFile();
		download->SetFileHash(HashOf(n));
		// The queue is handed a raw pointer that the test does not delete. The hash has to be set
		// by then, as the results are found by it.
		ASSERT_TRUE(m_app->downloadQueue->AddDownload(download, false, 255));
	}
	EXPECT_EQ(StatusOf(id, 0), uint32_t(SEARCH_RESULT_DOWNLOADING));
	ASSERT_EQ(list.GetSearchResults(id)[0]->GetChildren().size(), 2u);
	EXPECT_EQ(list.GetSearchResults(id)[0]->GetChildren()[1]->GetDownloadStatus(), uint32_t(SEARCH_RESULT_DOWNLOADING));
	// Downloading does not wipe out the canceled state; a status of its own expresses both.
	EXPECT_EQ(StatusOf(id, 1), uint32_t(SEARCH_RESULT_CANCELED_DOWNLOADING));

	// A merged duplicate leaves the status as it is.
	Serve(Answer({{HashOf(2), RawDestination(3), ResultTags(wxT("b.avi"), 10)}}));
	EXPECT_EQ(StatusOf(id, 1), uint32_t(SEARCH_RESULT_CANCELED_DOWNLOADING));
}

} // namespace

namespace {

// Built so that hashCode() gives back the number, which lets the tests speak of server 1, 2 or 3.
CI2PAddress ServerDest(uint32_t code)
{
	const std::vector<uint8_t> raw = RawDestination(code);
	CI2PAddress address;
	address.SetRawDestination(raw.data());
	return address;
}

std::vector<uint8_t> PayloadOf(const CProtocolPacket& packet)
{
	return std::vector<uint8_t>(packet.GetPayload(), packet.GetPayload() + packet.GetPacketSize());
}

TEST_F(SearchResultsTest, GlobalSearchAsksOneOtherServerEachRound)
{
	// The second value is the server's flags. They choose the form of the datagram, so the four
	// servers cover no flag, one of the two, and both.
	network.servers = {{ServerDest(1), 0}, {ServerDest(2), 0x02}, {ServerDest(3), 0x102}, {ServerDest(4), 0x100}};
	network.connectedServer = ServerDest(2);
	const uint32_t id = Start(GlobalSearch);
	ASSERT_EQ(network.sent.size(), 1u);
	const std::vector<uint8_t> request = PayloadOf(*network.sent[0]);
	// Progress does not simply climb: it reads 100 while the connected server is awaited, falls to
	// 25 after the first round and reaches 100 again when the queue is empty.
	EXPECT_EQ(list.GetSearchProgress(), 100u);

	// The timer for the datagram rounds starts when the connected server has answered, not when
	// the search begins.
	list.OnLocalSearchFinished();
	EXPECT_TRUE(network.timerRunning);
	EXPECT_TRUE(list.IsSearchRunning());

	// Server 1 (no flags), server 2 is the connected one, server 3 (both
	// flags), server 4 (0x100 alone).
	list.OnGlobalSearchTick();
	ASSERT_EQ(network.datagrams.size(), 1u);
	EXPECT_EQ(network.datagrams[0].first->GetOpCode(), 0x98);
	EXPECT_EQ(PayloadOf(*network.datagrams[0].first), request);
	EXPECT_EQ(network.datagrams[0].second.hashCode(), 1u);
	EXPECT_EQ(list.GetSearchProgress(), 25u);   // 3 of 4 servers left

	// A single tick passes over the connected server, which has the request already, and asks the
	// next one. Skipping therefore costs no round.
	list.OnGlobalSearchTick();
	ASSERT_EQ(network.datagrams.size(), 2u);
	const CProtocolPacket& third = *network.datagrams[1].first;
	EXPECT_EQ(network.datagrams[1].second.hashCode(), 3u);
	EXPECT_EQ(third.GetOpCode(), 0x90);
	EXPECT_EQ(third.GetProtocol(), 0x02);
	std::vector<uint8_t> payload = PayloadOf(third);
	// Four bytes of count, then a tag of seven: type, id, four bytes of serial and the value 1.
	// The unchanged request follows.
	ASSERT_EQ(payload.size(), 4u + 7u + request.size());
	// u32 1, then the tag 0x0E = 1 (u8 type, serial skipped), the request.
	EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 6), std::vector<uint8_t>({1, 0, 0, 0, 0x89, 0x0E}));
	// Offset 10 is the tag's value: 4 for the count, 2 for type and id, 4 for the serial, which
	// varies and is not compared.
	EXPECT_EQ(payload[10], 1);
	EXPECT_EQ(std::vector<uint8_t>(payload.begin() + 11, payload.end()), request);

	list.OnGlobalSearchTick();
	ASSERT_EQ(network.datagrams.size(), 3u);
	// The flag 0x100 alone is not enough for the longer form; this server gets the same opcode as
	// one without flags.
	EXPECT_EQ(network.datagrams[2].first->GetOpCode(), 0x98);
	EXPECT_EQ(list.GetSearchProgress(), 100u);

	// Nobody left: the search ends and reports it.
	list.OnGlobalSearchTick();
	EXPECT_EQ(network.datagrams.size(), 3u);
	EXPECT_FALSE(network.timerRunning);
	EXPECT_FALSE(list.IsSearchRunning());
	EXPECT_FALSE(list.GetGlobalSearchPacket());
	EXPECT_EQ(list.GetCurrentSearchId(), -1);
	// A late stream answer finds no running search.
	Serve(Answer({{HashOf(1), RawDestination(1), ResultTags(wxT("a.avi"), 10)}}));
	// The two routes are treated differently once the search is over: answers by stream are
	// dropped, while datagrams may still be filed.
	EXPECT_TRUE(list.GetSearchResults(id).empty());
	// Datagram answers take seconds over I2P: those of the servers the
	// rounds asked are still filed under the search, those of servers
	// nobody asked (the connected one included) are read and dropped.
	const auto datagramFrom = [&](uint32_t server, uint8_t hash) {
		CMemFile datagram;
		WriteEntry(datagram, {HashOf(hash), RawDestination(9), ResultTags(wxT("late.avi"), 10)});
		datagram.ResetPosition();
		list.ReadServerDatagramAnswer(datagram, ServerDest(server));
		// Also holds for the dropped answers, so the reader ends behind the entry whether or not
		// it was wanted.
		EXPECT_EQ(datagram.GetPosition(), datagram.GetLength());
	};
	for (uint32_t server : {1u, 2u, 3u, 4u, 5u}) {
		// The hash tells where an entry came from: server 3 sends hash 13. Servers 1, 3 and 4 were
		// asked, which leaves 11, 13 and 14 below.
		datagramFrom(server, static_cast<uint8_t>(10 + server));
	}
	std::vector<CSearchFile*> late = list.GetSearchResults(id);
	ASSERT_EQ(late.size(), 3u);
	EXPECT_EQ(late[0]->GetFileHash(), HashOf(11));
	EXPECT_EQ(late[1]->GetFileHash(), HashOf(13));
	EXPECT_EQ(late[2]->GetFileHash(), HashOf(14));
	// The result remembers the server that sent it, not the sharer in the entry, which is
	// destination 9 throughout.
	EXPECT_TRUE(late[0]->GetServerDest() == ServerDest(1));
	EXPECT_TRUE(list.ExpectsDatagramAnswerFrom(ServerDest(3)));
	EXPECT_FALSE(list.ExpectsDatagramAnswerFrom(ServerDest(2)));
	// A new search, or the results of this one closed: no more of them.
	list.DeleteSearchResults(id);
	EXPECT_FALSE(list.ExpectsDatagramAnswerFrom(ServerDest(3)));
	datagramFrom(3, 20);
	EXPECT_TRUE(list.GetSearchResults(id).empty());

	// The flag 0x02 without 0x100 selects a third opcode. In the rounds above it did not occur,
	// because the server with this flag was the connected one.
	EXPECT_EQ(CSearchList::MakeGlobalSearchDatagram(*network.sent[0], 0x02)->GetOpCode(), 0x92);
}

// Checks the moments at which an answer is accepted: not before the server's round, from then on,
// and no longer once another search has begun. Hashes 1 to 5 number the attempts, and hash 3 alone
// may get through.
TEST_F(SearchResultsTest, DatagramAnswersOnlyFromServersTheGlobalSearchAsked)
{
	network.servers = {{ServerDest(1), 0}, {ServerDest(3), 0}};
	network.connectedServer = ServerDest(2);
	const auto datagramFrom = [&](uint32_t server, uint8_t hash) {
		CMemFile datagram;
		WriteEntry(datagram, {HashOf(hash), RawDestination(9), ResultTags(wxT("e.avi"), 10)});
		datagram.ResetPosition();
		list.ReadServerDatagramAnswer(datagram, ServerDest(server));
	};
	// A local search asks nobody by datagram.
	const uint32_t local = Start(LocalSearch, "abc", "", 4);
	datagramFrom(1, 1);
	EXPECT_TRUE(list.GetSearchResults(local).empty());

	const uint32_t id = Start(GlobalSearch, "abc", "", 5);
	list.OnLocalSearchFinished();
	datagramFrom(1, 2); // not asked yet
	// Takes server 1 from the queue and leaves server 3 waiting, so the next two answers differ in
	// nothing but whether their sender was asked.
	list.OnGlobalSearchTick();
	datagramFrom(1, 3);
	datagramFrom(3, 4); // still waiting for its round
	ASSERT_EQ(list.GetSearchResults(id).size(), 1u);
	EXPECT_EQ(list.GetSearchResults(id)[0]->GetFileHash(), HashOf(3));

	// The next search, of any kind, ends what the last one waited for.
	Start(LocalSearch, "abc", "", 6);
	datagramFrom(1, 5);
	// The results already filed for the global search stay; the late answer joins neither them nor
	// the new search.
	EXPECT_EQ(list.GetSearchResults(id).size(), 1u);
	EXPECT_TRUE(list.GetSearchResults(6).empty());
}

TEST_F(SearchResultsTest, GlobalSearchEndsWithoutServersOrConnection)
{
	// The connected server is the only one in the list. The first tick skips it, finds nobody else
	// and ends the search without sending a datagram.
	network.servers = {{ServerDest(2), 0}};
	network.connectedServer = ServerDest(2);
	Start(GlobalSearch);
	list.OnLocalSearchFinished();
	list.OnGlobalSearchTick();
	EXPECT_TRUE(network.datagrams.empty());
	EXPECT_FALSE(list.IsSearchRunning());

	network.servers = {{ServerDest(1), 0}, {ServerDest(3), 0}};
	Start(GlobalSearch);
	list.OnLocalSearchFinished();
	// The connection goes between two ticks. Servers are left in the queue, but the tick must give
	// up and drop the request instead of asking them.
	network.serverConnected = false;
	list.OnGlobalSearchTick();
	EXPECT_TRUE(network.datagrams.empty());
	EXPECT_FALSE(list.GetGlobalSearchPacket());

	// A tick without a global search does nothing.
	list.OnGlobalSearchTick();
	EXPECT_TRUE(network.datagrams.empty());
}

// What the search list tells the GUI about its searches.
class SearchGuiRecorder : public NullGuiUpdates {
public:
	// Registers itself globally, and the destructor takes that back, so no notification reaches a
	// dead object after the test. Being a local of the test, it is gone before the list it refers
	// to.
	explicit SearchGuiRecorder(CSearchList& list) : m_list(list) { VeskNotify::SetGuiUpdates(this); }
	~SearchGuiRecorder() override { VeskNotify::SetGuiUpdates(nullptr); }

	void RestoreSearchIdleControls() override { events.push_back("idle"); }
	void MarkSearchTabInterrupted(uint32_t searchId) override
	{
		events.push_back("interrupted " + std::to_string(searchId));
	}
	// The number of results is read during the callback. An event ending in "of 2" therefore
	// proves that the rows went before the results did.
	void RemoveSearchResultRows(uint32_t searchId) override
	{
		// The results must still be there while their rows go.
		events.push_back("remove rows " + std::to_string(searchId) + " of "
			+ std::to_string(m_list.GetSearchResults(searchId).size()));
	}

	std::vector<std::string> events;

private:
	CSearchList& m_list;
};

// Covers the two searches that need a server and then two situations in which a lost connection
// must change nothing.
TEST_F(SearchResultsTest, ALostServerConnectionEndsALocalOrGlobalSearchAndNamesIt)
{
	SearchGuiRecorder gui(list);
	// A local search whose answer never came.
	const uint32_t local = Start(LocalSearch, "abc", "", 11);
	ASSERT_TRUE(list.IsSearchRunning());
	list.OnServerConnectionLost();
	EXPECT_FALSE(list.IsSearchRunning());
	EXPECT_EQ(list.GetCurrentSearchId(), -1);
	// The order is part of the check: the tab is marked first, then the controls return to idle.
	EXPECT_EQ(gui.events, (std::vector<std::string>{"interrupted " + std::to_string(local), "idle"}));
	// A late answer belongs to no search any more.
	Serve(Answer({{HashOf(1), RawDestination(1), ResultTags(wxT("abc.avi"), 10)}}));
	EXPECT_TRUE(list.GetSearchResults(local).empty());

	// A global search in its datagram rounds.
	gui.events.clear();
	network.servers = {{ServerDest(1), 0}, {ServerDest(3), 0}};
	const uint32_t global = Start(GlobalSearch, "abc", "", 12);
	list.OnLocalSearchFinished();
	ASSERT_TRUE(network.timerRunning);
	// In this phase the timer and the stored request have to go as well, or the next tick would
	// carry on with a search already reported as interrupted.
	list.OnServerConnectionLost();
	EXPECT_FALSE(network.timerRunning);
	EXPECT_FALSE(list.GetGlobalSearchPacket());
	EXPECT_FALSE(list.IsSearchRunning());
	EXPECT_EQ(gui.events, (std::vector<std::string>{"interrupted " + std::to_string(global), "idle"}));

	// A local search that was answered, and a Kademlia search: nothing to
	// end.
	gui.events.clear();
	Start(LocalSearch, "abc", "", 13);
	list.OnLocalSearchFinished();
	// Cleared again after the regular end of the search, so that the final check sees what the
	// lost connection itself reports.
	gui.events.clear();
	list.OnServerConnectionLost();
	const uint32_t kad = Start(KadSearch);
	list.OnServerConnectionLost();
	EXPECT_TRUE(gui.events.empty());
	// A Kademlia search does not depend on the server: it stays the current one and the network is
	// not told to stop it.
	EXPECT_EQ(list.GetCurrentSearchId(), static_cast<int64_t>(kad));
	EXPECT_TRUE(network.stopped.empty());
}

// Rows may refer to the results they show, so the GUI has to let go of them while the results
// still exist.
TEST_F(SearchResultsTest, TheGuiDropsItsRowsBeforeTheResultsAreDeleted)
{
	SearchGuiRecorder gui(list);
	const uint32_t id = Start(LocalSearch, "abc", "", 21);
	Serve(Answer({{HashOf(1), RawDestination(1), ResultTags(wxT("abc 1.avi"), 10)},
		{HashOf(2), RawDestination(1), ResultTags(wxT("abc 2.avi"), 10)}}));
	ASSERT_EQ(list.GetSearchResults(id).size(), 2u);
	list.DeleteSearchResults(id);
	EXPECT_EQ(gui.events, (std::vector<std::string>{"remove rows " + std::to_string(id) + " of 2"}));
	EXPECT_TRUE(list.GetSearchResults(id).empty());
	// An id without results: nothing to tell.
	gui.events.clear();
	// The second deletion finds nothing left, and 999 was not used here. Neither may send a
	// notification.
	list.DeleteSearchResults(id);
	list.DeleteSearchResults(999);
	EXPECT_TRUE(gui.events.empty());
}

TEST(SearchIds, SearchesAndKademliaSearchesShareOneNumbering)
{
	// The panel's ids and the Kademlia search manager's ids come from one
	// counter: however they interleave, no two are equal, and none is 0 or
	// one of the remote front-ends' ids.
	std::set<uint32_t> seen;
	for (int i = 0; i < 200; ++i) {
		const uint32_t panel = CSearchList::NextSearchId();
		const uint32_t kad = CSearchManager::NextSearchId();
		EXPECT_NE(panel, 0u);
		// Keeps the range 0xFFFFFF00 to 0xFFFFFFFF free, in which the special id 0xFFFFFFFF lies;
		// a collision would mix a panel search with a remote one.
		EXPECT_NE(panel & 0xFFFFFF00u, 0xFFFFFF00u);
		// The insertion fails for a number already present, so this one set finds repeats within
		// each source as well as between the two.
		EXPECT_TRUE(seen.insert(panel).second) << panel;
		EXPECT_TRUE(seen.insert(kad).second) << kad;
	}
}

} // namespace
