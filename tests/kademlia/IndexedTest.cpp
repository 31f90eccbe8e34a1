#include "kademlia/Indexed.h"

#include "base/MemFile.h"
#include "kademlia/Entry.h"
#include "kademlia/SearchExpression.h"
#include "kademlia/KadTestUtil.h"
#include "net/Packet.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace Kademlia;
using kad_test::MakeDestination;
using tolvo_test::TempDir;
using tolvo_test::LogCapture;

namespace {

const int64_t START = 1800000000;

CKadId128 Id(uint32_t value)
{
	return CKadId128(value * 2654435761u, value, 0, value);
}

struct SentPacket {
	uint8_t opcode;
	std::vector<uint8_t> payload;
	CI2PAddress to;
};

// An index on a clock the test turns, recording what it sends.
class IndexFixture : public ::testing::Test {
protected:
	std::unique_ptr<CIndexed> MakeIndex(const std::string& dir = std::string(), const CKadId128& own = Id(7))
	{
		CIndexed::Environment env = limits;
		env.clock = [this]() { return now; };
		env.millisecondClock = [this]() { return static_cast<uint32_t>(now * 1000); };
		env.send = [this](uint8_t opcode, const CMemFile& payload, const CI2PAddress& to, const KadUDPKey&) {
			const uint8_t* raw = payload.GetRawBuffer();
			sent.push_back(SentPacket{opcode, std::vector<uint8_t>(raw, raw + payload.GetLength()), to});
		};
		if (!dir.empty()) {
			env.configDir = wxString::FromUTF8(dir.c_str()) + wxT("/");
		}
		env.ownId = own;
		return std::unique_ptr<CIndexed>(new CIndexed(env));
	}

	std::unique_ptr<CKeyEntry> Keyword(const wxString& name, uint64_t size, uint32_t publisher = 1)
	{
		std::unique_ptr<CKeyEntry> entry(new CKeyEntry);
		entry->udpDest = MakeDestination(publisher);
		entry->SetFileName(name);
		entry->size = size;
		entry->lifetime = now + 86400;
		entry->tags.push_back(CTag(TAG_FILETYPE, wxString(wxT("Video"))));
		return entry;
	}

	std::unique_ptr<CEntry> Source(uint32_t code, uint32_t variant = 0, uint64_t size = 0)
	{
		std::unique_ptr<CEntry> entry(new CEntry);
		entry->udpDest = MakeDestination(code, variant);
		entry->tcpDest = MakeDestination(code + 0x10000000u, variant);
		entry->size = size;
		entry->lifetime = now + 18000;
		entry->isSource = true;
		entry->tags.push_back(CTag(TAG_SOURCETYPE, 1, 8));
		entry->tags.push_back(CTag(TAG_SOURCEUDEST, entry->udpDest));
		entry->tags.push_back(CTag(TAG_SOURCEDEST, entry->tcpDest));
		return entry;
	}

	std::unique_ptr<CEntry> Note(uint32_t code, const wxString& comment, uint32_t variant = 0)
	{
		std::unique_ptr<CEntry> entry(new CEntry);
		entry->udpDest = MakeDestination(code, variant);
		entry->SetFileName(wxT("file.avi"));
		entry->tags.push_back(CTag(TAG_DESCRIPTION, comment));
		return entry;
	}

	// The results of one search answer: (answer id, tag list).
	static std::vector<std::pair<CKadId128, TagList>> Results(const SentPacket& packet, bool kad2)
	{
		CMemFile in(packet.payload.data(), static_cast<uint32_t>(packet.payload.size()));
		if (kad2) {
			in.ReadUInt128();
		}
		in.ReadUInt128();
		const uint16_t count = in.ReadUInt16();
		std::vector<std::pair<CKadId128, TagList>> results;
		for (uint16_t i = 0; i < count; ++i) {
			const CKadId128 id = in.ReadUInt128();
			results.emplace_back(id, TagList(in, true));
		}
		EXPECT_EQ(in.GetPosition(), in.GetLength());
		return results;
	}

	// The files of a Kad2 keyword answer, in the order answered.
	std::vector<CKadId128> AnswerFiles(CIndexed& index, const CKadId128& keyword, const SearchTermNode* tree)
	{
		sent.clear();
		index.AnswerKeywordSearch(keyword, tree, MakeDestination(9), true, 0, KadUDPKey());
		std::vector<CKadId128> files;
		for (const SentPacket& packet : sent) {
			for (const auto& result : Results(packet, true)) {
				files.push_back(result.first);
			}
		}
		return files;
	}

	// Smaller bytes bounds for the tests that fill them (the real ones
	// take tens of thousands of entries).
	void SmallBytesBounds()
	{
		limits.keywordBytesLimit = 1 << 20;
		limits.sourceBytesLimit = 1 << 20;
		limits.notesBytesLimit = 256 << 10;
	}

	int64_t now = START;
	std::vector<SentPacket> sent;
	CIndexed::Environment limits;
};

std::unique_ptr<SearchTermNode> Parse(const std::vector<uint8_t>& bytes)
{
	CMemFile data(bytes.data(), static_cast<uint32_t>(bytes.size()));
	return CreateSearchExpressionTree(data);
}

std::vector<uint8_t> StringTerm(const std::string& text)
{
	std::vector<uint8_t> bytes{0x01, uint8_t(text.size()), 0x00};
	bytes.insert(bytes.end(), text.begin(), text.end());
	return bytes;
}

std::vector<uint8_t> MetaTerm(const std::string& text, uint8_t tagId)
{
	std::vector<uint8_t> bytes{0x02, uint8_t(text.size()), 0x00};
	bytes.insert(bytes.end(), text.begin(), text.end());
	bytes.push_back(tagId);
	return bytes;
}

std::vector<uint8_t> NumericTerm(uint64_t value, uint8_t comparison, uint8_t tagId)
{
	std::vector<uint8_t> bytes{0x08};
	for (int i = 0; i < 8; ++i) {
		bytes.push_back(uint8_t(value >> (8 * i)));
	}
	bytes.push_back(comparison);
	bytes.push_back(tagId);
	return bytes;
}

std::vector<uint8_t> Boolean(uint8_t op, const std::vector<uint8_t>& left, const std::vector<uint8_t>& right)
{
	std::vector<uint8_t> bytes{0x00, op};
	bytes.insert(bytes.end(), left.begin(), left.end());
	bytes.insert(bytes.end(), right.begin(), right.end());
	return bytes;
}

// ---- entries

TEST(KadEntryTest, NamesTagCountAndTagList)
{
	CEntry entry;
	EXPECT_TRUE(entry.GetMostUsedName().empty());
	entry.size = 5000;
	entry.tags.push_back(CTag(TAG_FLAGS, 1, 8));
	EXPECT_EQ(entry.GetTagCount(), 2u);
	CMemFile out;
	entry.WriteTagList(out);
	out.ResetPosition();
	TagList written(out, true);
	ASSERT_EQ(written.size(), 2u);
	EXPECT_EQ(written[1].GetNameID(), TAG_FILESIZE);

	entry.SetNames({{wxT("A"), 2}, {wxT("B"), 2}, {wxT("C"), 1}});
	EXPECT_EQ(entry.GetMostUsedName(), wxT("A"));
	EXPECT_EQ(entry.GetTagCount(), 3u);

	uint64_t value = 1;
	EXPECT_TRUE(entry.GetIntTagValue(TAG_FILESIZE, value));
	EXPECT_EQ(value, 5000u);
	EXPECT_FALSE(entry.GetIntTagValue(TAG_SOURCES, value));
}

TEST(KadEntryTest, MatchesExpressionTable)
{
	CEntry entry;
	entry.SetFileName(wxT("The Foo.Bar.baz.avi"));
	entry.size = 1000;
	entry.tags.push_back(CTag(TAG_FILETYPE, wxString(wxT("Video"))));
	CEntry capitals;
	capitals.SetFileName(wxT("film.AVI"));
	capitals.size = 999;
	CEntry joined;
	joined.SetFileName(wxT("foobar.avi"));
	joined.size = 1000;
	// An own size tag counts before the field; tag 0x75 shares the low six
	// bits of TAG_SOURCES (0x35) without being it.
	CEntry ownSize;
	ownSize.SetFileName(wxT("foo.avi"));
	ownSize.size = 1000;
	ownSize.tags.push_back(CTag(TAG_FILESIZE, 500, 32));
	ownSize.tags.push_back(CTag(0x75, 7, 32));

	struct Case {
		const char* what;
		std::vector<uint8_t> expression;
		bool entry, capitals, joined, ownSize;
	};
	const Case cases[] = {
		{"words of a term", StringTerm("Foo_Bar-baz"), true, false, false, false},
		{"a term of separators only has no words", StringTerm("_-."), false, false, false, false},
		{"extension exactly", MetaTerm("avi", TAG_FILEFORMAT), true, false, true, true},
		{"file type without regard to case", MetaTerm("video", TAG_FILETYPE), true, false, false, false},
		{"size at least 1000", NumericTerm(1000, 3, TAG_FILESIZE), true, false, true, false},
		{"missing integer tag", NumericTerm(0, 3, TAG_SOURCES), false, false, false, false},
		{"a tag of the same low bits", NumericTerm(7, 0, 0x75), false, false, false, true},
		{"and", Boolean(0, StringTerm("foo"), StringTerm("bar")), true, false, true, false},
		{"or", Boolean(1, StringTerm("film"), StringTerm("baz")), true, true, false, false},
		{"not", Boolean(2, MetaTerm("avi", TAG_FILEFORMAT), StringTerm("baz")), false, false, true, true},
		{"size below 1000", NumericTerm(1000, 2, TAG_FILESIZE), false, true, false, true},
		{"size not 1000", NumericTerm(1000, 5, TAG_FILESIZE), false, true, false, true},
	};
	// The same answers before and after the entries note their tag ids (as
	// the index has them note). What the size and the noted ids decide
	// alone (as keyword answers try first) is the same answer or none.
	int decidedBySize = 0;
	for (int noted = 0; noted < 2; ++noted) {
		for (const Case& c : cases) {
			const auto tree = Parse(c.expression);
			ASSERT_TRUE(tree) << c.what;
			const std::pair<const CEntry*, bool> expected[] = {
				{&entry, c.entry}, {&capitals, c.capitals}, {&joined, c.joined}, {&ownSize, c.ownSize}};
			for (const auto& e : expected) {
				const CEntry& one = *e.first;
				const char* which = e.first == &entry ? "entry" : e.first == &capitals ? "capitals" :
					e.first == &joined ? "joined" : "ownSize";
				EXPECT_EQ(one.MatchesExpression(*tree), e.second) << c.what << ", " << which << ", noted " << noted;
				const int decided = CEntry::DecideFromFields(*tree, one.size, one.GetTagIdMask());
				if (decided >= 0) {
					EXPECT_EQ(decided == 1, e.second) << c.what << ", " << which << ", noted " << noted;
				}
				if (noted && e.first != &ownSize && std::string(c.what).find("size") == 0) {
					EXPECT_GE(decided, 0) << c.what << ", " << which;
					++decidedBySize;
				}
			}
		}
		entry.NoteTagIds();
		capitals.NoteTagIds();
		joined.NoteTagIds();
		ownSize.NoteTagIds();
	}
	EXPECT_EQ(decidedBySize, 9);
}

// Answers write an indexed entry's tag list from the bytes kept after its
// first answer. Each write is the bytes the entry writes now but for the
// tags' serials, and every write takes the next serials in turn, whether
// kept bytes or a fresh write; also after the entry's names changed.
TEST(KadEntryTest, AnswersWriteTheTagListTheEntryWritesNow)
{
	CEntry entry;
	entry.SetFileName(wxT("first name.avi"));
	entry.size = 1234;
	entry.tags.push_back(CTag(TAG_FILETYPE, wxString(wxT("Video"))));
	// The bytes of one write, with the serials cut out, and the serials.
	struct Written {
		std::vector<uint8_t> bytes;
		std::vector<uint32_t> serials;
	};
	auto write = [&](bool answer) {
		CMemFile out(256);
		if (answer) {
			entry.WriteAnswerTagList(out);
		} else {
			entry.WriteTagList(out);
		}
		Written written;
		const uint8_t* raw = out.GetRawBuffer();
		CMemFile in(raw, uint32_t(out.GetLength()));
		const uint8_t count = in.ReadUInt8();
		uint64_t from = 0;
		for (uint8_t i = 0; i < count; ++i) {
			const uint64_t at = in.GetPosition() + 2;
			CTag tag(in, true);
			written.bytes.insert(written.bytes.end(), raw + from, raw + at);
			written.serials.push_back(uint32_t(raw[at]) | uint32_t(raw[at + 1]) << 8 | uint32_t(raw[at + 2]) << 16
				| uint32_t(raw[at + 3]) << 24);
			from = at + 4;
		}
		EXPECT_EQ(in.GetPosition(), out.GetLength());
		written.bytes.insert(written.bytes.end(), raw + from, raw + out.GetLength());
		return written;
	};
	uint32_t last = 0;
	auto check = [&](const char* what, uint32_t tags) {
		const Written answer = write(true);
		const Written fresh = write(false);
		EXPECT_EQ(answer.bytes, fresh.bytes) << what;
		ASSERT_EQ(answer.serials.size(), tags) << what;
		ASSERT_EQ(fresh.serials.size(), tags) << what;
		std::vector<uint32_t> serials = answer.serials;
		serials.insert(serials.end(), fresh.serials.begin(), fresh.serials.end());
		for (size_t i = 0; i < serials.size(); ++i) {
			if (last != 0) {
				EXPECT_EQ(serials[i], last + 1) << what << ", serial " << i;
			}
			last = serials[i];
		}
	};
	check("not indexed", 3);
	entry.NoteTagIds();
	check("first answer", 3);
	check("kept bytes", 3);
	check("kept bytes again", 3);
	entry.SetFileName(wxT("second name.avi"));
	check("a new name", 3);
	check("a new name, kept", 3);
	entry.SetNames({CEntry::FileName{wxT("a.avi"), 1}, CEntry::FileName{wxT("third.avi"), 3}});
	check("names", 3);
	entry.tags.push_back(CTag(TAG_SOURCES, 5, 32));
	entry.NoteTagIds();
	check("a new tag", 4);
	check("a new tag, kept", 4);
}

TEST(KadEntryTest, PublisherTrackingRefreshesAndCounts)
{
	PublisherCounts counts;
	const int64_t t0 = START;
	auto first = std::unique_ptr<CKeyEntry>(new CKeyEntry);
	first->udpDest = MakeDestination(5);
	first->SetFileName(wxT("name"));
	first->TakeOverTracking(nullptr, counts, t0, 0);
	EXPECT_EQ(counts[5], 1u);
	EXPECT_DOUBLE_EQ(first->GetTrustValue(), 10.0);

	// The same publisher within 14400 s: moved to the end, name not raised.
	auto second = std::unique_ptr<CKeyEntry>(new CKeyEntry);
	second->udpDest = MakeDestination(5);
	second->SetFileName(wxT("name"));
	second->TakeOverTracking(first.get(), counts, t0 + 100, 0);
	first.reset();
	EXPECT_EQ(counts[5], 1u);
	ASSERT_EQ(second->GetNames().size(), 1u);
	EXPECT_EQ(second->GetNames()[0].count, 1u);

	// After 14400 s the name counts again.
	auto third = std::unique_ptr<CKeyEntry>(new CKeyEntry);
	third->udpDest = MakeDestination(5);
	third->SetFileName(wxT("name"));
	third->TakeOverTracking(second.get(), counts, t0 + 100 + 14400, 0);
	second.reset();
	EXPECT_EQ(third->GetNames()[0].count, 2u);

	// Two entries of the same publisher give it a count of 2 and 5.0 each.
	auto other = std::unique_ptr<CKeyEntry>(new CKeyEntry);
	other->udpDest = MakeDestination(5);
	other->SetFileName(wxT("other"));
	other->TakeOverTracking(nullptr, counts, t0, 0);
	EXPECT_EQ(counts[5], 2u);
	third->RecalcualteTrustValue(0);
	EXPECT_DOUBLE_EQ(third->GetTrustValue(), 5.0);
	EXPECT_DOUBLE_EQ(other->GetTrustValue(), 5.0);

	// 101 distinct publishers keep 100; the counts stay balanced.
	std::unique_ptr<CKeyEntry> chain = std::move(other);
	for (uint32_t p = 100; p < 200; ++p) {
		auto next = std::unique_ptr<CKeyEntry>(new CKeyEntry);
		next->udpDest = MakeDestination(p);
		next->SetFileName(wxT("other"));
		next->TakeOverTracking(chain.get(), counts, t0 + p, 0);
		chain = std::move(next);
	}
	EXPECT_EQ(chain->PublisherCount(), CKeyEntry::MAX_PUBLISHERS);
	EXPECT_EQ(counts[5], 1u); // the oldest, publisher 5 of "other", was dropped
	third.reset();
	chain.reset();
	EXPECT_TRUE(counts.empty());
}

// ---- storing

TEST_F(IndexFixture, KeywordValidityLimitsAndSizes)
{
	auto index = MakeIndex();
	uint8_t load = 42;
	auto noSize = Keyword(wxT("a.avi"), 0);
	EXPECT_FALSE(index->StoreKeyword(Id(1), Id(100), std::move(noSize), load));
	EXPECT_FALSE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT(""), 10), load));
	EXPECT_FALSE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT("a.avi"), KAD_MAX_FILE_SIZE + 1), load));
	auto expired = Keyword(wxT("a.avi"), 10);
	expired->lifetime = now - 1;
	EXPECT_FALSE(index->StoreKeyword(Id(1), Id(100), std::move(expired), load));
	EXPECT_EQ(load, 42);
	EXPECT_EQ(index->GetKeywordCount(), 0u);

	EXPECT_TRUE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT("a.avi"), 10), load));
	EXPECT_EQ(load, 1);
	// Another size beside it; the same size replaces.
	EXPECT_TRUE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT("a.avi"), 20), load));
	EXPECT_EQ(index->GetKeywordCount(), 2u);
	EXPECT_TRUE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT("a.avi"), 20, 2), load));
	EXPECT_EQ(index->GetKeywordCount(), 2u);
	EXPECT_EQ(index->GetPublisherCounts().size(), 2u);
}

TEST_F(IndexFixture, KeywordFloodStopsAtTheTotal)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	for (uint32_t i = 0; i < CIndexed::MAX_KEYWORD_ENTRIES; ++i) {
		ASSERT_TRUE(index->StoreKeyword(Id(i % 2000), Id(i), Keyword(wxT("x.avi"), 10, i % 500), load));
	}
	EXPECT_FALSE(index->StoreKeyword(Id(1), Id(999999), Keyword(wxT("x.avi"), 10), load));
	EXPECT_EQ(load, 100);
	EXPECT_EQ(index->GetKeywordCount(), CIndexed::MAX_KEYWORD_ENTRIES);
}

TEST_F(IndexFixture, SourcesReplaceByWholeDestination)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	EXPECT_TRUE(index->StoreSource(Id(1), Id(10), Source(5), load));
	EXPECT_EQ(load, 1);
	// Same destinations: replaced, total unchanged.
	EXPECT_TRUE(index->StoreSource(Id(1), Id(11), Source(5), load));
	EXPECT_EQ(index->GetSourceCount(), 1u);
	EXPECT_EQ(index->CountSources(Id(1)), 1u);
	// Same codes, other destinations: a source of its own.
	EXPECT_TRUE(index->StoreSource(Id(1), Id(12), Source(5, 1), load));
	EXPECT_EQ(index->CountSources(Id(1)), 2u);

	// Without a stream destination, tags or time left: refused.
	auto noDest = Source(6);
	noDest->tcpDest = CI2PAddress();
	load = 42;
	EXPECT_FALSE(index->StoreSource(Id(1), Id(13), std::move(noDest), load));
	auto expired = Source(7);
	expired->lifetime = now - 1;
	EXPECT_FALSE(index->StoreSource(Id(1), Id(13), std::move(expired), load));
	EXPECT_EQ(load, 42);
}

TEST_F(IndexFixture, SourcesPerFileAndTotalCaps)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	for (uint32_t i = 0; i <= CIndexed::MAX_FILE_SOURCES; ++i) {
		ASSERT_TRUE(index->StoreSource(Id(1), Id(i), Source(1000 + i), load));
	}
	EXPECT_EQ(index->CountSources(Id(1)), 1001u);
	EXPECT_EQ(load, 100); // the 1001st: 1000 records before it
	EXPECT_TRUE(index->StoreSource(Id(1), Id(5000), Source(5000), load));
	EXPECT_EQ(load, 100);
	EXPECT_EQ(index->CountSources(Id(1)), 1001u);

	// A flood over many files stops at the total.
	for (uint32_t i = index->GetSourceCount(); i < CIndexed::MAX_SOURCE_ENTRIES; ++i) {
		ASSERT_TRUE(index->StoreSource(Id(100000 + i), Id(i), Source(10000 + i), load));
	}
	EXPECT_FALSE(index->StoreSource(Id(999), Id(1), Source(1), load));
	EXPECT_EQ(load, 100);
	EXPECT_EQ(index->GetSourceCount(), CIndexed::MAX_SOURCE_ENTRIES);
}

TEST_F(IndexFixture, NotesAreStoredReplacedCappedAndExpire)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	EXPECT_TRUE(index->StoreNote(Id(1), Id(50), Note(5, wxT("good")), load));
	EXPECT_TRUE(index->StoreNote(Id(1), Id(50), Note(5, wxT("better")), load));
	// A publisher claiming the same code is another publisher.
	EXPECT_TRUE(index->StoreNote(Id(1), Id(50), Note(5, wxT("forged"), 1), load));
	EXPECT_EQ(index->GetNotesCount(), 2u);

	index->AnswerNotesSearch(Id(1), MakeDestination(9), true, 0, KadUDPKey());
	ASSERT_EQ(sent.size(), 1u);
	const auto results = Results(sent[0], true);
	ASSERT_EQ(results.size(), 2u);
	bool sawBetter = false;
	for (const auto& result : results) {
		for (const CTag& tag : result.second) {
			if (tag.GetNameID() == TAG_DESCRIPTION) {
				EXPECT_NE(tag.GetString(), wxT("good"));
				sawBetter |= tag.GetString() == wxT("better");
			}
		}
	}
	EXPECT_TRUE(sawBetter);

	for (uint32_t i = 2; i < CIndexed::MAX_NOTES; ++i) {
		ASSERT_TRUE(index->StoreNote(Id(1000 + i), Id(i), Note(100 + i, wxT("n")), load));
	}
	EXPECT_FALSE(index->StoreNote(Id(999999), Id(1), Note(7, wxT("n")), load));
	EXPECT_EQ(load, 100);

	// Notes expire like the other entries.
	now += CIndexed::NOTE_LIFETIME + 1800;
	index->CleanExpired();
	EXPECT_EQ(index->GetNotesCount(), 0u);
	sent.clear();
	index->AnswerNotesSearch(Id(1), MakeDestination(9), false, 0, KadUDPKey());
	EXPECT_TRUE(sent.empty());
}

// ---- bounds on what the entries keep

// The tags a hostile publish may carry, added to an otherwise valid entry.
struct HostileTags {
	const char* what;
	size_t count;      // tags added
	size_t textLength; // characters of each (0: an integer tag)
	bool kept;
};

const HostileTags HOSTILE_TABLE[] = {
	{"an honest media publish", 12, 24, true},
	{"the tag-count bound", CIndexed::MAX_ENTRY_TAGS - 4, 8, true},
	{"one tag past the count bound", CIndexed::MAX_ENTRY_TAGS - 3, 0, false},
	{"255 integer tags", 255, 0, false},
	{"one huge text", 1, 5000, false},
	{"one text of 60000 characters", 1, 60000, false},
	{"a few long texts", 5, 900, false},
	{"long texts within the bytes bound", 4, 700, true},
	{"255 long texts", 255, 240, false},
};

void AddHostileTags(CEntry& entry, const HostileTags& c)
{
	for (size_t i = 0; i < c.count; ++i) {
		const uint8_t id = uint8_t(0x60 + i % 64);
		if (c.textLength == 0) {
			entry.tags.push_back(CTag(id, uint64_t(i), 32));
		} else {
			entry.tags.push_back(CTag(id, wxString(wxUniChar('a' + int(i % 26)), c.textLength)));
		}
	}
}

TEST_F(IndexFixture, HostileEntriesAreRefusedAndHonestOnesKeptForEveryKind)
{
	for (const HostileTags& c : HOSTILE_TABLE) {
		auto index = MakeIndex();
		uint8_t load = 42;

		// Each kind starts with four tags of its own. Keyword: a name, a
		// size, the type, sources, complete sources, publish info.
		auto keyword = Keyword(wxT("holiday.avi"), 1000);
		keyword->tags.push_back(CTag(TAG_SOURCES, 3, 32));
		keyword->tags.push_back(CTag(TAG_COMPLETE_SOURCES, 1, 32));
		keyword->tags.push_back(CTag(TAG_PUBLISHINFO, 0x01020304, 32));
		AddHostileTags(*keyword, c);
		EXPECT_EQ(index->StoreKeyword(Id(1), Id(100), std::move(keyword), load), c.kept) << c.what;
		EXPECT_EQ(index->GetKeywordCount(), c.kept ? 1u : 0u) << c.what;

		// Source: type, both destinations, flags.
		auto source = Source(5);
		source->tags.push_back(CTag(TAG_FLAGS, 1, 8));
		AddHostileTags(*source, c);
		EXPECT_EQ(index->StoreSource(Id(1), Id(10), std::move(source), load), c.kept) << c.what;
		EXPECT_EQ(index->GetSourceCount(), c.kept ? 1u : 0u) << c.what;

		// Note: a name, a comment, a rating, the type and the format.
		auto note = Note(8, wxT("fine"));
		note->tags.push_back(CTag(TAG_FILERATING, 4, 8));
		note->tags.push_back(CTag(TAG_FILETYPE, wxString(wxT("Video"))));
		note->tags.push_back(CTag(TAG_FILEFORMAT, wxString(wxT("avi"))));
		AddHostileTags(*note, c);
		EXPECT_EQ(index->StoreNote(Id(1), Id(50), std::move(note), load), c.kept) << c.what;
		EXPECT_EQ(index->GetNotesCount(), c.kept ? 1u : 0u) << c.what;

		// A refused entry is invalid, not a sign of a full target.
		if (!c.kept) {
			EXPECT_EQ(load, 42) << c.what;
		}
		EXPECT_EQ(index->GetKeywordBytes() != 0, c.kept) << c.what;
		EXPECT_EQ(index->GetSourceBytes() != 0, c.kept) << c.what;
		EXPECT_EQ(index->GetNotesBytes() != 0, c.kept) << c.what;
	}
}

TEST_F(IndexFixture, TheLongestFileNamesAndFullSourcesAreKept)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	// 255 UTF-16 units of three UTF-8 bytes each, with media tags.
	auto keyword = Keyword(wxString(wxUniChar(0x4E2D), 251) + wxT(".mkv"), 1000);
	for (uint8_t id : {TAG_FILEFORMAT, TAG_DESCRIPTION}) {
		keyword->tags.push_back(CTag(id, wxString(wxT('t'), 250)));
	}
	keyword->tags.push_back(CTag(TAG_PUBLISHINFO, 0x01020304, 32));
	EXPECT_TRUE(index->StoreKeyword(Id(1), Id(100), std::move(keyword), load));
	// A source with both destinations, flags, size and encryption.
	auto source = Source(5, 0, 1000);
	source->tags.push_back(CTag(TAG_FLAGS, 1, 8));
	source->tags.push_back(CTag(TAG_ENCRYPTION, 3, 8));
	EXPECT_TRUE(index->StoreSource(Id(1), Id(10), std::move(source), load));
	EXPECT_EQ(index->GetKeywordCount(), 1u);
	EXPECT_EQ(index->GetSourceCount(), 1u);
}

TEST_F(IndexFixture, NamesOfManyPublishersStayWithinTheirBytes)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	// 100 publishers, each with its own name of 700 characters.
	for (uint32_t p = 0; p < CKeyEntry::MAX_PUBLISHERS; ++p) {
		const wxString name = wxString::Format(wxT("%03u"), unsigned(p)) + wxString(wxT('n'), 697);
		ASSERT_TRUE(index->StoreKeyword(Id(1), Id(100), Keyword(name, 1000, p + 1), load));
	}
	EXPECT_EQ(index->GetKeywordCount(), 1u);
	// Each name record: 2 + 700 + 4 bytes; the tracking adds 8 per publisher.
	const uint64_t most = 4 + 8 + CKeyEntry::MAX_NAME_BYTES + 8 * CKeyEntry::MAX_PUBLISHERS + CIndexed::MAX_ENTRY_TAG_BYTES;
	EXPECT_LE(index->GetKeywordBytes(), most);
	EXPECT_GT(index->GetKeywordBytes(), 8 * CKeyEntry::MAX_PUBLISHERS + 20 * 706u);
}

// Fills each kind with entries of about 4000 bytes until the index refuses
// (with smaller bounds than the real ones: the same code, far fewer
// entries).
TEST_F(IndexFixture, TotalBytesBoundEachKind)
{
	SmallBytesBounds();
	auto index = MakeIndex();
	const wxString bulk(wxT('b'), 3600);
	uint8_t load = 0;
	uint32_t stored = 0;
	for (uint32_t i = 0;; ++i) {
		auto entry = Keyword(wxT("x.avi"), 10, i % 500);
		entry->tags.push_back(CTag(TAG_DESCRIPTION, bulk));
		if (!index->StoreKeyword(Id(i % 2000), Id(i), std::move(entry), load)) {
			break;
		}
		++stored;
	}
	EXPECT_EQ(load, 100);
	EXPECT_GT(stored, 200u);
	EXPECT_GT(index->GetKeywordBytes(), limits.keywordBytesLimit - 8192);
	EXPECT_LE(index->GetKeywordBytes(), limits.keywordBytesLimit);
	// A refresh that does not grow the entry still fits.
	auto again = Keyword(wxT("x.avi"), 10, 1);
	again->tags.push_back(CTag(TAG_DESCRIPTION, wxString(wxT('b'), 3500)));
	EXPECT_TRUE(index->StoreKeyword(Id(1 % 2000), Id(1), std::move(again), load));
	EXPECT_LE(index->GetKeywordBytes(), limits.keywordBytesLimit);

	stored = 0;
	for (uint32_t i = 0;; ++i) {
		auto entry = Source(100000 + i);
		entry->tags.push_back(CTag(TAG_DESCRIPTION, wxString(wxT('b'), 3000)));
		if (!index->StoreSource(Id(i % 3000), Id(i), std::move(entry), load)) {
			break;
		}
		++stored;
	}
	EXPECT_EQ(load, 100);
	EXPECT_GT(stored, 200u);
	EXPECT_GT(index->GetSourceBytes(), limits.sourceBytesLimit - 8192);
	EXPECT_LE(index->GetSourceBytes(), limits.sourceBytesLimit);

	stored = 0;
	for (uint32_t i = 0;; ++i) {
		if (!index->StoreNote(Id(i % 100), Id(i), Note(200000 + i, bulk), load)) {
			break;
		}
		++stored;
	}
	EXPECT_EQ(load, 100);
	EXPECT_GT(stored, 50u);
	EXPECT_GT(index->GetNotesBytes(), limits.notesBytesLimit - 8192);
	EXPECT_LE(index->GetNotesBytes(), limits.notesBytesLimit);

	// Expired entries give their bytes back.
	now += 86400 + 1800;
	index->CleanExpired();
	EXPECT_EQ(index->GetKeywordBytes(), 0u);
	EXPECT_EQ(index->GetSourceBytes(), 0u);
	EXPECT_EQ(index->GetNotesBytes(), 0u);
}

TEST_F(IndexFixture, LoadRecords)
{
	auto index = MakeIndex();
	EXPECT_FALSE(index->StoreLoad(Id(1), uint32_t(now - 1)));
	EXPECT_TRUE(index->StoreLoad(Id(1), uint32_t(now + 100)));
	EXPECT_FALSE(index->StoreLoad(Id(1), uint32_t(now + 200)));
	EXPECT_FALSE(index->IsStoreAllowed(Id(1)));
	EXPECT_TRUE(index->IsStoreAllowed(Id(2)));
	now += 101;
	EXPECT_TRUE(index->IsStoreAllowed(Id(1)));
	EXPECT_EQ(index->GetLoadCount(), 0u);
	for (uint32_t i = 0; i < CIndexed::MAX_LOAD_RECORDS; ++i) {
		ASSERT_TRUE(index->StoreLoad(Id(10 + i), uint32_t(now + 100)));
	}
	EXPECT_FALSE(index->StoreLoad(Id(1), uint32_t(now + 100)));
}

// ---- answering

TEST_F(IndexFixture, KeywordAnswersStartPositionAndPackets)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	// Long names make the 300 results need several datagrams.
	const wxString longName = wxString(wxT('n'), 200) + wxT(".avi");
	for (uint32_t i = 0; i < 400; ++i) {
		ASSERT_TRUE(index->StoreKeyword(Id(1), Id(1000 + i), Keyword(longName, 10 + i, i), load));
	}
	index->AnswerKeywordSearch(Id(1), nullptr, MakeDestination(9), true, 0, KadUDPKey());
	ASSERT_GT(sent.size(), 1u);
	size_t total = 0;
	for (const SentPacket& packet : sent) {
		EXPECT_EQ(packet.opcode, KADEMLIA2_SEARCH_RES);
		EXPECT_LE(packet.payload.size(), GetMaxUDPPayloadSize());
		total += Results(packet, true).size();
	}
	EXPECT_EQ(total, 300u);

	// Start position 5 skips five matches.
	sent.clear();
	index->AnswerKeywordSearch(Id(1), nullptr, MakeDestination(9), true, 398, KadUDPKey());
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(Results(sent[0], true).size(), 2u);

	// No match: Kad1 gets nothing, Kad2 a count of 0.
	sent.clear();
	index->AnswerKeywordSearch(Id(2), nullptr, MakeDestination(9), false, 0, KadUDPKey());
	EXPECT_TRUE(sent.empty());
	index->AnswerKeywordSearch(Id(2), nullptr, MakeDestination(9), true, 0, KadUDPKey());
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_TRUE(Results(sent[0], true).empty());
}

TEST_F(IndexFixture, KeywordAnswersFollowTheExpression)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	index->StoreKeyword(Id(1), Id(100), Keyword(wxT("holiday beach.avi"), 1000), load);
	index->StoreKeyword(Id(1), Id(101), Keyword(wxT("holiday snow.mkv"), 5000), load);
	const auto tree = Parse(Boolean(0, StringTerm("holiday"), NumericTerm(2000, 1, TAG_FILESIZE)));
	ASSERT_TRUE(tree);
	index->AnswerKeywordSearch(Id(1), tree.get(), MakeDestination(9), false, 0, KadUDPKey());
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].opcode, KADEMLIA_SEARCH_RES);
	const auto results = Results(sent[0], false);
	ASSERT_EQ(results.size(), 1u);
	EXPECT_EQ(results[0].first, Id(101));
}

// An answer walks a list of the keyword's entries kept from the answer
// before; every store, replacement and expiry in between shows in the next
// answer (a stale list would name entries that are gone, which the
// sanitizer reports). Results come in the order of the file ids.
TEST_F(IndexFixture, KeywordAnswersFollowStoresReplacementsAndExpiry)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	const auto tree = Parse(StringTerm("holiday"));
	ASSERT_TRUE(tree);
	auto answer = [&]() { return AnswerFiles(*index, Id(1), tree.get()); };
	auto sorted = [](std::vector<CKadId128> files) {
		std::sort(files.begin(), files.end());
		return files;
	};
	ASSERT_TRUE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT("holiday beach.avi"), 1000), load));
	ASSERT_TRUE(index->StoreKeyword(Id(1), Id(101), Keyword(wxT("holiday snow.mkv"), 5000), load));
	EXPECT_EQ(answer(), sorted({Id(100), Id(101)}));

	// A new file, and the entry of 100 replaced (same size: the old entry
	// is deleted; the new one takes over its names, so it still matches).
	ASSERT_TRUE(index->StoreKeyword(Id(1), Id(99), Keyword(wxT("holiday city.avi"), 3000), load));
	ASSERT_TRUE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT("holiday beach.avi"), 1000, 2), load));
	EXPECT_EQ(answer(), sorted({Id(99), Id(100), Id(101)}));
	EXPECT_EQ(index->GetKeywordCount(), 3u);

	// A second size of 101 beside the first, and one that does not match.
	ASSERT_TRUE(index->StoreKeyword(Id(1), Id(101), Keyword(wxT("holiday snow 2.mkv"), 6000), load));
	ASSERT_TRUE(index->StoreKeyword(Id(1), Id(103), Keyword(wxT("work.avi"), 6000), load));
	EXPECT_EQ(answer(), sorted({Id(99), Id(100), Id(101), Id(101)}));

	// All but one expire; the clean-up at the end of an answer removes
	// them, so the next answer has only the one left.
	now += 86400 - 10;
	ASSERT_TRUE(index->StoreKeyword(Id(1), Id(102), Keyword(wxT("holiday lake.avi"), 4000), load));
	now += 20;
	EXPECT_EQ(answer(), sorted({Id(99), Id(100), Id(101), Id(101), Id(102)}));
	EXPECT_EQ(index->GetKeywordCount(), 1u);
	EXPECT_EQ(answer(), sorted({Id(102)}));
}

// Trusted entries are answered first. A publisher's count rising
// elsewhere lowers the trust of its entries only when it is computed
// again, ten minutes after the last time, by the next answer.
TEST_F(IndexFixture, KeywordAnswersPutTrustedEntriesFirstAndComputeTrustAgainWhenOld)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	const auto tree = Parse(StringTerm("holiday"));
	ASSERT_TRUE(tree);
	auto answer = [&]() { return AnswerFiles(*index, Id(1), tree.get()); };
	// Files are answered in the order of their ids; the trusted one is
	// the later. Publisher 5 has published 20 entries (trust 10 / 20
	// each), publisher 6 one (trust 10).
	const CKadId128 early = std::min(Id(200), Id(201));
	const CKadId128 late = std::max(Id(200), Id(201));
	for (uint32_t i = 0; i < 19; ++i) {
		ASSERT_TRUE(index->StoreKeyword(Id(2), Id(300 + i), Keyword(wxT("other.avi"), 10 + i, 5), load));
	}
	ASSERT_TRUE(index->StoreKeyword(Id(1), early, Keyword(wxT("holiday a.avi"), 1000, 5), load));
	ASSERT_TRUE(index->StoreKeyword(Id(1), late, Keyword(wxT("holiday b.avi"), 1000, 6), load));
	EXPECT_EQ(answer(), (std::vector<CKadId128>{late, early}));

	// Publisher 6 publishes 19 more under another keyword: keyword 1's
	// entries are not touched, its answer stays until the trust is old.
	for (uint32_t i = 0; i < 19; ++i) {
		ASSERT_TRUE(index->StoreKeyword(Id(3), Id(400 + i), Keyword(wxT("more.avi"), 10 + i, 6), load));
	}
	now += 500;
	EXPECT_EQ(answer(), (std::vector<CKadId128>{late, early}));
	now += 101;
	EXPECT_EQ(answer(), (std::vector<CKadId128>{early, late}));
}

TEST_F(IndexFixture, SourceAnswersFilterBySize)
{
	auto index = MakeIndex();
	uint8_t load = 0;
	index->StoreSource(Id(1), Id(10), Source(1, 0, 100), load);
	index->StoreSource(Id(1), Id(11), Source(2, 0, 200), load);
	index->StoreSource(Id(1), Id(12), Source(3, 0, 0), load);
	const struct {
		uint64_t size;
		size_t expected;
	} cases[] = {{0, 3}, {100, 2}, {300, 1}};
	for (const auto& c : cases) {
		sent.clear();
		index->AnswerSourceSearch(Id(1), MakeDestination(9), true, 0, c.size, KadUDPKey());
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_EQ(Results(sent[0], true).size(), c.expected) << c.size;
	}
}

// ---- index files

std::vector<uint8_t> ReadBytes(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

class IndexFilesTest : public IndexFixture {
protected:
	// An index with two keyword entries, two sources, a note and a load
	// record, written to the folder.
	void WriteSample()
	{
		auto index = MakeIndex(dir.Path());
		uint8_t load = 0;
		ASSERT_TRUE(index->StoreKeyword(Id(1), Id(100), Keyword(wxT("first.avi"), 1000, 3), load));
		ASSERT_TRUE(index->StoreKeyword(Id(2), Id(101), Keyword(wxT("second.mp3"), 2000, 4), load));
		ASSERT_TRUE(index->StoreSource(Id(100), Id(10), Source(5), load));
		ASSERT_TRUE(index->StoreSource(Id(100), Id(11), Source(6, 0, 1000), load));
		ASSERT_TRUE(index->StoreNote(Id(100), Id(50), Note(8, wxT("fine")), load));
		index->StoreLoad(Id(3), uint32_t(now + 1000));
	}

	TempDir dir;
};

TEST_F(IndexFilesTest, RoundTripThroughARestart)
{
	WriteSample();
	EXPECT_FALSE(std::ifstream(dir.File("key_index.dat.new")).good());
	now += 60;
	auto index = MakeIndex(dir.Path());
	EXPECT_EQ(index->GetKeywordCount(), 2u);
	EXPECT_EQ(index->GetSourceCount(), 2u);
	EXPECT_EQ(index->GetLoadCount(), 1u);
	EXPECT_EQ(index->GetNotesCount(), 0u);
	EXPECT_FALSE(index->IsStoreAllowed(Id(3)));
	EXPECT_EQ(index->GetPublisherCounts().size(), 2u);

	index->AnswerKeywordSearch(Id(1), nullptr, MakeDestination(9), true, 0, KadUDPKey());
	ASSERT_EQ(sent.size(), 1u);
	auto results = Results(sent[0], true);
	ASSERT_EQ(results.size(), 1u);
	EXPECT_EQ(results[0].first, Id(100));
	bool named = false;
	for (const CTag& tag : results[0].second) {
		named |= tag.GetNameID() == TAG_FILENAME && tag.GetString() == wxT("first.avi");
	}
	EXPECT_TRUE(named);

	sent.clear();
	index->AnswerSourceSearch(Id(100), MakeDestination(9), true, 0, 1000, KadUDPKey());
	ASSERT_EQ(sent.size(), 1u);
	results = Results(sent[0], true);
	ASSERT_EQ(results.size(), 2u);
	index.reset();

	// A second restart writes the same files again.
	const auto keyBytes = ReadBytes(dir.File("key_index.dat"));
	const auto srcBytes = ReadBytes(dir.File("src_index.dat"));
	MakeIndex(dir.Path()).reset();
	// Equal but for the serial numbers every written tag carries.
	EXPECT_EQ(ReadBytes(dir.File("src_index.dat")).size(), srcBytes.size());
	EXPECT_EQ(ReadBytes(dir.File("key_index.dat")).size(), keyBytes.size());
}

TEST_F(IndexFilesTest, ValidityAndOwnerOfTheFiles)
{
	WriteSample();
	// Another node's keyword file loads no keyword.
	EXPECT_EQ(MakeIndex(dir.Path(), Id(8))->GetKeywordCount(), 0u);
	WriteSample();
	// Past five hours the sources are gone, the keywords stay for 24 h.
	now += 18001;
	{
		auto index = MakeIndex(dir.Path());
		EXPECT_EQ(index->GetSourceCount(), 0u);
		EXPECT_EQ(index->GetKeywordCount(), 2u);
	}
	now += 86400;
	EXPECT_EQ(MakeIndex(dir.Path())->GetKeywordCount(), 0u);
}

TEST_F(IndexFilesTest, EveryTruncationIsRefusedWholeAndTheOtherFilesLoad)
{
	WriteSample();
	const auto keyBytes = ReadBytes(dir.File("key_index.dat"));
	const auto srcBytes = ReadBytes(dir.File("src_index.dat"));
	const auto loadBytes = ReadBytes(dir.File("load_index.dat"));
	ASSERT_GT(keyBytes.size(), 40u);
	// Every cut inside the header and the first record, then every 5th.
	for (size_t cut = 0; cut < keyBytes.size(); cut += cut < 120 ? 1 : 5) {
		WriteBytes(dir.File("key_index.dat"), std::vector<uint8_t>(keyBytes.begin(), keyBytes.begin() + cut));
		WriteBytes(dir.File("src_index.dat"), srcBytes);
		WriteBytes(dir.File("load_index.dat"), loadBytes);
		LogCapture log;
		auto index = MakeIndex(dir.Path());
		// The file's header alone (version, time, owner, 0 keywords) is
		// whole; past it every cut is damage.
		if (cut > 28) {
			EXPECT_TRUE(log.Contains(wxT("is buggy and has not been loaded completely"))) << cut;
		}
		EXPECT_EQ(index->GetKeywordCount(), 0u) << cut;
		EXPECT_EQ(index->GetSourceCount(), 2u) << cut;
		EXPECT_EQ(index->GetLoadCount(), 1u) << cut;
		index.reset();
		WriteBytes(dir.File("key_index.dat"), keyBytes);
	}
	for (size_t cut = 0; cut < srcBytes.size(); cut += cut < 120 ? 1 : 5) {
		WriteBytes(dir.File("src_index.dat"), std::vector<uint8_t>(srcBytes.begin(), srcBytes.begin() + cut));
		WriteBytes(dir.File("key_index.dat"), keyBytes);
		auto index = MakeIndex(dir.Path());
		EXPECT_EQ(index->GetSourceCount(), 0u) << cut;
		EXPECT_EQ(index->GetKeywordCount(), 2u) << cut;
	}
}

TEST_F(IndexFilesTest, VersionsAndCountsPastTheEnd)
{
	WriteSample();
	auto keyBytes = ReadBytes(dir.File("key_index.dat"));
	auto srcBytes = ReadBytes(dir.File("src_index.dat"));
	auto loadBytes = ReadBytes(dir.File("load_index.dat"));
	struct Case {
		const char* what;
		std::string file;
		size_t offset;
		uint8_t value;
	};
	const Case cases[] = {
		{"keyword version 4", "key_index.dat", 0, 4},
		{"source version 3", "src_index.dat", 0, 3},
		{"load version 2", "load_index.dat", 0, 2},
		{"keyword count past the end", "key_index.dat", 27, 0x7F},
		{"source count past the end", "src_index.dat", 11, 0x7F},
		{"load count past the end", "load_index.dat", 11, 0x7F},
	};
	for (const Case& c : cases) {
		WriteSample();
		auto bytes = ReadBytes(dir.File(c.file));
		bytes[c.offset] = c.value;
		WriteBytes(dir.File(c.file), bytes);
		auto index = MakeIndex(dir.Path());
		const bool key = c.file == "key_index.dat", src = c.file == "src_index.dat";
		EXPECT_EQ(index->GetKeywordCount(), key ? 0u : 2u) << c.what;
		EXPECT_EQ(index->GetSourceCount(), src ? 0u : 2u) << c.what;
		EXPECT_EQ(index->GetLoadCount(), !key && !src ? 0u : 1u) << c.what;
	}
}

TEST_F(IndexFilesTest, LoadedEntriesPassThePublishChecks)
{
	// A source file whose entry has no stream destination and a keyword
	// entry of size 0 load nothing.
	{
		auto index = MakeIndex(dir.Path());
		uint8_t load = 0;
		ASSERT_TRUE(index->StoreSource(Id(100), Id(10), Source(5), load));
	}
	auto bytes = ReadBytes(dir.File("src_index.dat"));
	// Turn the TAG_SOURCEDEST tag into an unrelated id.
	for (size_t i = 0; i + 1 < bytes.size(); ++i) {
		if (bytes[i] == (0x80 | TAGTYPE_ADDRESS) && bytes[i + 1] == TAG_SOURCEDEST) {
			bytes[i + 1] = 0x70;
		}
	}
	WriteBytes(dir.File("src_index.dat"), bytes);
	EXPECT_EQ(MakeIndex(dir.Path())->GetSourceCount(), 0u);
}

TEST_F(IndexFilesTest, KeywordFileWrittenAtTheBytesBoundLoadsBackWhole)
{
	SmallBytesBounds();
	uint32_t stored = 0;
	uint64_t bytes = 0;
	{
		auto index = MakeIndex(dir.Path());
		uint8_t load = 0;
		const wxString bulk(wxT('b'), 3600);
		for (uint32_t i = 0;; ++i) {
			auto entry = Keyword(wxString::Format(wxT("file %u.avi"), unsigned(i)), 10 + i, i % 300);
			entry->tags.push_back(CTag(TAG_DESCRIPTION, bulk));
			if (!index->StoreKeyword(Id(i % 1000), Id(i), std::move(entry), load)) {
				break;
			}
			++stored;
		}
		bytes = index->GetKeywordBytes();
		ASSERT_GT(bytes, limits.keywordBytesLimit - 8192);
	}
	// The file holds the records as counted, plus ids and counts.
	const auto file = ReadBytes(dir.File("key_index.dat"));
	EXPECT_GE(file.size(), bytes);
	EXPECT_LE(file.size(), bytes + uint64_t(stored) * 40 + 64);

	now += 60;
	auto index = MakeIndex(dir.Path());
	EXPECT_EQ(index->GetKeywordCount(), stored);
	EXPECT_EQ(index->GetKeywordBytes(), bytes);
}

} // namespace
