/*
 * Tests the IP filter from single text lines up to lists fetched over HTTP. The early tests
 * exercise the stages alone: a line is parsed, its range goes into a CRangeMap that settles
 * overlaps, and the map is flattened into an IPFilterTable for lookups. The fixture tests then run
 * a whole CIPFilter over files in a temporary folder. Its table arrives as an event, so they pump
 * events before looking anything up. The update tests add a proxy double and an application
 * object, and pass each recorded fetch result on to the filter by hand. The filter settings are
 * static and shared, so the fixture saves and restores them.
 */
#include "app/IPFilter.h"

#include "base/Exceptions.h"
#include "base/FilePath.h"
#include "base/IPv4.h"
#include "base/TaskScheduler.h"
#include "support/FileContents.h"

#include "HTTPFetchFixture.h"

#include <gtest/gtest.h>

#include <wx/mstream.h>
#include <wx/zipstrm.h>
#include <wx/zstream.h>

#include <cstdio>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using tolvo_test::CapturedLog;
using tolvo_test::FetchApp;
using tolvo_test::HttpProxyDouble;
using tolvo_test::HttpRoute;
using tolvo_test::PathExists;
using tolvo_test::ProxyScope;
using tolvo_test::PumpUntil;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

// A destination's code for the dotted address: the first byte lowest.
uint32_t Code(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	return a | (b << 8) | (c << 16) | (d << 24);
}

// The same address in host order (as the table holds it).
uint32_t Host(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
	return (a << 24) | (b << 16) | (c << 8) | d;
}

// Compresses data in memory. The inner block matters: the gzip stream writes its remaining data
// and trailer when it is destroyed, so the size of the memory stream may be read only after that.
std::string Gzip(const std::string& data)
{
	wxMemoryOutputStream memory;
	{
		wxZlibOutputStream gzip(memory, -1, wxZLIB_GZIP);
		gzip.Write(data.data(), data.size());
	}
	std::string out(memory.GetSize(), '\0');
	memory.CopyTo(&out[0], out.size());
	return out;
}

// Builds a zip from name and content pairs, in the order given. As in Gzip, the stream must be
// destroyed before the bytes are taken, because closing it writes the central directory without
// which the archive can't be read.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members)
{
	wxMemoryOutputStream memory;
	{
		wxZipOutputStream zip(memory);
		for (const std::pair<std::string, std::string>& member : members) {
			zip.PutNextEntry(wxString(member.first));
			zip.Write(member.second.data(), member.second.size());
		}
	}
	std::string out(memory.GetSize(), '\0');
	memory.CopyTo(&out[0], out.size());
	return out;
}

// The description comes back in line as an offset and a length, not as a copy, so a caller needs
// the same text again to cut it out.
IPFilterLineKind Parse(const std::string& text, IPFilterLine& line)
{
	return ParseIPFilterLine(text.data(), text.size(), line);
}

// Flattens a map to (first, last, level) tuples so that a test can compare its whole content at
// once, including the absence of leftover ranges. The level is widened to int to match the
// expected tuples.
std::vector<std::tuple<uint32_t, uint32_t, int>> Ranges(const CRangeMap& map)
{
	std::vector<std::tuple<uint32_t, uint32_t, int>> out;
	for (const CRangeMap::Map::value_type& range : map) {
		out.emplace_back(range.first, range.second.last, range.second.level);
	}
	return out;
}

// The filter settings as the tests need them, restored afterwards.
class FilterSettings {
public:
	FilterSettings()
		: m_level(CPreferenceStore::FilterLevel)
		, m_clients(CPreferenceStore::IpFilterClients)
		, m_servers(CPreferenceStore::IpFilterServers)
		, m_autoLoad(CPreferenceStore::IPFilterAutoLoad)
		, m_url(CPreferenceStore::IPFilterURL)
	{
		// Only levels below this value block: under 127 a range of level 100 is filtered, while
		// those of level 127 or 200 let their addresses through.
		CPreferenceStore::FilterLevel = 127;
		CPreferenceStore::IpFilterClients = true;
		CPreferenceStore::IpFilterServers = true;
		// A test that wants a download asks for it itself through UpdateFromURL.
		CPreferenceStore::IPFilterAutoLoad = false;
		CPreferenceStore::IPFilterURL.clear();
	}
	~FilterSettings()
	{
		CPreferenceStore::FilterLevel = m_level;
		CPreferenceStore::IpFilterClients = m_clients;
		CPreferenceStore::IpFilterServers = m_servers;
		CPreferenceStore::IPFilterAutoLoad = m_autoLoad;
		CPreferenceStore::IPFilterURL = m_url;
	}

private:
	uint8_t m_level;
	bool m_clients;
	bool m_servers;
	bool m_autoLoad;
	wxString m_url;
};

class IPFilterTest : public ::testing::Test {
protected:
	// The scheduler has to run before a test creates a filter, whose first load starts on
	// construction and goes on in the background.
	void SetUp() override { CTaskScheduler::Start(); }
	void TearDown() override
	{
		// The filter goes first, while the scheduler it was created under is still there.
		m_filter.reset();
		// As at a core's exit: a later test's node finds the scheduler new.
		CTaskScheduler::Reset();
	}

	wxString ConfigDir() const { return wxString(m_dir.Path()) + wxT("/"); }
	std::string List() const { return m_dir.File("ipfilter.dat"); }
	std::string StaticList() const { return m_dir.File("ipfilter_static.dat"); }

	// A filter over the folder, waited for until its first table is in.
	CIPFilter& Load()
	{
		// The new filter is constructed before reset() destroys the previous one, so both exist
		// for a moment when a test calls this in a loop. A reference from an earlier call is
		// dangling afterwards.
		m_filter.reset(new CIPFilter(ConfigDir()));
		// An EXPECT, since the ASSERT macros return without a value and can't be used in a
		// function that returns one.
		EXPECT_TRUE(PumpUntil([this] { return m_filter->IsReady(); }));
		return *m_filter;
	}

	// Members are destroyed in reverse order, so the filter would go before the settings are
	// restored, and the folder outlives both.
	TempDir m_dir;
	FilterSettings m_settings;
	std::unique_ptr<CIPFilter> m_filter;
};

} // namespace

TEST(IPFilterLines, BothFormsCommentsAndMalformedLines)
{
	struct Case {
		const char* text;
		IPFilterLineKind kind;
		uint32_t first, last;
		int level;
		const char* description;
	};
	const IPFilterLineKind R = IPFilterLineKind::Range;
	const IPFilterLineKind M = IPFilterLineKind::Malformed;
	const Case cases[] = {
		{"1.2.3.4 - 1.2.3.255 , 100 , Some org", R, Host(1, 2, 3, 4), Host(1, 2, 3, 255), 100, "Some org"},
		{"  001.002.003.004-001.002.003.005,0,", R, Host(1, 2, 3, 4), Host(1, 2, 3, 5), 0, ""},
		{"\t0.0.0.0 -\t255.255.255.255 , 255 , all\r", R, 0, 0xFFFFFFFF, 255, "all\r"},
		{"1.2.3.9 - 1.2.3.1 , 5 , reversed", R, Host(1, 2, 3, 9), Host(1, 2, 3, 1), 5, "reversed"},
		{"Bad guys:10.0.0.0-10.255.255.255", R, Host(10, 0, 0, 0), Host(10, 255, 255, 255), 0, "Bad guys"},
		{"a:b: c:1.2.3.4 - 1.2.3.5 \r", R, Host(1, 2, 3, 4), Host(1, 2, 3, 5), 0, "a:b: c"},
		{":1.2.3.4-1.2.3.4", R, Host(1, 2, 3, 4), Host(1, 2, 3, 4), 0, ""},
		{"# a comment", IPFilterLineKind::Comment, 0, 0, 0, nullptr},
		{"   #1.2.3.4 - 1.2.3.5 , 1 , x", IPFilterLineKind::Comment, 0, 0, 0, nullptr},
		{"", IPFilterLineKind::Blank, 0, 0, 0, nullptr},
		{" \t \r", IPFilterLineKind::Blank, 0, 0, 0, nullptr},
		{"1.2.3.256 - 1.2.3.4 , 1 , group above 255", M, 0, 0, 0, nullptr},
		{"1.2.3.4 - 1.2.3.5 , 256 , level above 255", M, 0, 0, 0, nullptr},
		{"1.2.3.4 - 1.2.3.5 , 1000 , four digits", M, 0, 0, 0, nullptr},
		{"1.2.3.4 - 1.2.3.5 , , no level", M, 0, 0, 0, nullptr},
		{"1.2.3.4 - 1.2.3.5 , 100", M, 0, 0, 0, nullptr},
		{"1.2.3.0001 - 1.2.3.5 , 1 , x", M, 0, 0, 0, nullptr},
		{"1.2.3 - 1.2.3.5 , 1 , x", M, 0, 0, 0, nullptr},
		{"1.2.3.4.5 - 1.2.3.6 , 1 , x", M, 0, 0, 0, nullptr},
		{"x:1.2.3.4-1.2.3.5 trailing", M, 0, 0, 0, nullptr},
		{"x: 1.2.3.4-1.2.3.5", M, 0, 0, 0, nullptr},
		{"x:1.2.3.4-1.2.3.256", M, 0, 0, 0, nullptr},
		{"garbage", M, 0, 0, 0, nullptr},
		{"<html><body>", M, 0, 0, 0, nullptr},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.text);
		IPFilterLine line;
		const std::string text(c.text);
		ASSERT_EQ(c.kind, Parse(text, line));
		// The fields are compared for ranges only. The other cases have a null description, from
		// which no std::string may be built.
		if (c.kind == R) {
			EXPECT_EQ(c.first, line.first);
			EXPECT_EQ(c.last, line.last);
			EXPECT_EQ(c.level, line.level);
			EXPECT_EQ(std::string(c.description), text.substr(line.descriptionStart, line.descriptionLength));
		}
	}
}

// A range is stored as pieces, each a start and a 16-bit code for its length less one. Small codes
// are that number itself, so 252 addresses give 251. Larger ones are coarser: 0x8001 addresses
// become 0x8007, which covers 0x8000 of them, and a piece with code 0 for the last one.
TEST(IPFilterTable, PiecesCoverExactlyTheRange)
{
	struct Case {
		uint32_t first;
		// 64 bits wide, because the whole address space has 2^32 addresses, one more than a
		// uint32_t can hold.
		uint64_t count;
		std::vector<uint16_t> codes; // empty: only check the cover
	};
	const Case cases[] = {
		{Host(1, 2, 3, 4), 252, {251}},
		{Host(10, 0, 0, 0), 16777216, {0x8FFF}},
		{Host(5, 0, 0, 0), 0x8001, {0x8007, 0}},
		{Host(5, 0, 0, 0), 0x8000, {0x7FFF}},
		{0xFFFFFFFF, 1, {0}},
		{Host(7, 0, 0, 1), 0x8000000 + 0x12345, {}},
		{0, 1ull << 32, {}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.count);
		IPFilterTable table;
		// The end is inclusive, hence the -1. For 0xFFFFFFFF with a count of 1 the 64-bit sum
		// gives 0xFFFFFFFF again, without wrapping.
		AppendIPFilterRange(table, c.first, static_cast<uint32_t>(c.first + c.count - 1));
		if (!c.codes.empty()) {
			EXPECT_EQ(c.codes, table.lengths);
		}
		// Contiguous pieces, nothing outside the range.
		uint64_t next = c.first;
		// Each piece must start where the one before it ended. The running address is 64 bits
		// wide, so for a range that reaches the top of the space it ends at 2^32 instead of
		// wrapping to 0.
		for (size_t i = 0; i < table.starts.size(); ++i) {
			EXPECT_EQ(next, table.starts[i]);
			next += static_cast<uint64_t>(DecodeIPFilterLength(table.lengths[i])) + 1;
		}
		EXPECT_EQ(c.first + c.count, next);
	}

	// The whole address space is 32 pieces of the largest length.
	IPFilterTable all;
	AppendIPFilterRange(all, 0, 0xFFFFFFFF);
	// Code 0xFFFF stands for 2^27 addresses, and 32 times 2^27 is 2^32.
	EXPECT_EQ(std::vector<uint16_t>(32, 0xFFFF), all.lengths);

	// Lookups at the edges, below the first and in an empty table.
	IPFilterTable empty;
	EXPECT_EQ(-1, empty.Find(0));
	EXPECT_EQ(-1, empty.Find(0xFFFFFFFF));
	IPFilterTable two;
	AppendIPFilterRange(two, 100, 199);
	AppendIPFilterRange(two, 300, 300);
	// Find returns the index of the piece holding the address, or -1. Each of the two ranges fits
	// in one piece, so 150 would give 0 and 300 gives 1. Address 200 lies above the start of piece
	// 0 but past its end, so finding the nearest start isn't enough.
	const std::vector<std::pair<uint32_t, ptrdiff_t>> lookups = {
		{0, -1}, {99, -1}, {100, 0}, {199, 0}, {200, -1}, {299, -1}, {300, 1}, {301, -1}, {0xFFFFFFFF, -1}};
	for (const std::pair<uint32_t, ptrdiff_t>& lookup : lookups) {
		EXPECT_EQ(lookup.second, two.Find(lookup.first)) << lookup.first;
	}
}

// An inserted range takes over the addresses it covers, and neighbours of the same level are
// merged. In "mixed", 15-30 at level 1 joins 10-20 into 10-30 and cuts 25-35 of level 2 down to
// 31-35. The cases at address 0 and at the top cover the places where first - 1 or last + 1 would
// wrap around.
TEST(IPFilterRangeMap, LaterInsertionsWinWhereLevelsDiffer)
{
	typedef std::tuple<uint32_t, uint32_t, int> R;
	struct Case {
		const char* name;
		std::vector<R> inserts;
		std::vector<R> expected;
	};
	const Case cases[] = {
		{"same level overlapping", {R(10, 20, 1), R(15, 30, 1)}, {R(10, 30, 1)}},
		{"same level adjacent", {R(21, 30, 1), R(10, 20, 1)}, {R(10, 30, 1)}},
		{"same level bridging", {R(10, 20, 1), R(30, 40, 1), R(21, 29, 1)}, {R(10, 40, 1)}},
		{"same level over another level, touching on the left",
			{R(10, 30, 0), R(15, 20, 200), R(15, 20, 0)}, {R(10, 30, 0)}},
		{"same level inside", {R(10, 40, 1), R(20, 30, 1)}, {R(10, 40, 1)}},
		{"other level adjacent", {R(10, 20, 1), R(21, 30, 2)}, {R(10, 20, 1), R(21, 30, 2)}},
		{"other level inside splits", {R(10, 30, 0), R(15, 20, 200)}, {R(10, 14, 0), R(15, 20, 200), R(21, 30, 0)}},
		{"other level over the left end", {R(10, 20, 0), R(15, 30, 200)}, {R(10, 14, 0), R(15, 30, 200)}},
		{"other level over the right end", {R(15, 30, 0), R(10, 20, 200)}, {R(10, 20, 200), R(21, 30, 0)}},
		{"covering removes", {R(15, 20, 0), R(22, 25, 3), R(10, 30, 200)}, {R(10, 30, 200)}},
		{"mixed", {R(10, 20, 1), R(25, 35, 2), R(15, 30, 1)}, {R(10, 30, 1), R(31, 35, 2)}},
		{"at address 0", {R(0, 5, 1), R(0, 0, 2)}, {R(0, 0, 2), R(1, 5, 1)}},
		{"at the top", {R(0xFFFFFF00, 0xFFFFFFFF, 1), R(0xFFFFFFF0, 0xFFFFFFFF, 2)},
			{R(0xFFFFFF00, 0xFFFFFFEF, 1), R(0xFFFFFFF0, 0xFFFFFFFF, 2)}},
		{"everything", {R(5, 10, 1), R(0, 0xFFFFFFFF, 0)}, {R(0, 0xFFFFFFFF, 0)}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		CRangeMap map;
		for (const R& r : c.inserts) {
			map.Insert(std::get<0>(r), std::get<1>(r), static_cast<uint8_t>(std::get<2>(r)));
		}
		EXPECT_EQ(c.expected, Ranges(map));
	}
	CRangeMap map;
	// The map itself refuses reversed ends and stays unchanged, so a reversed line from a file
	// must be dropped before it gets here.
	EXPECT_THROW(map.Insert(20, 10, 1), CInvalidParamsEx);
	EXPECT_TRUE(map.empty());
}

// Until a table is in, addresses count as filtered, so nothing slips through while the list loads.
// The client and server switches still apply: the second argument of IsFiltered selects the server
// switch, and turning a switch off takes effect on the next call.
TEST_F(IPFilterTest, NothingPassesBeforeTheFirstLoad)
{
	// No events may be pumped between this line and the checks below, or the table could arrive
	// and end the state being tested.
	m_filter.reset(new CIPFilter(ConfigDir()));
	// The table arrives only as an event, and none has been handled.
	ASSERT_FALSE(m_filter->IsReady());
	EXPECT_TRUE(m_filter->IsFiltered(Code(8, 8, 8, 8)));
	EXPECT_TRUE(m_filter->IsFiltered(Code(8, 8, 8, 8), true));
	CPreferenceStore::IpFilterClients = false;
	EXPECT_FALSE(m_filter->IsFiltered(Code(8, 8, 8, 8)));
	EXPECT_TRUE(m_filter->IsFiltered(Code(8, 8, 8, 8), true));
	CPreferenceStore::IpFilterServers = false;
	EXPECT_FALSE(m_filter->IsFiltered(Code(8, 8, 8, 8), true));
	ASSERT_TRUE(PumpUntil([this] { return m_filter->IsReady(); }));

	// The new files were created with their notes and nothing in them.
	EXPECT_EQ(0u, ReadFileBytes(List()).find("# This file is used by Darno to store ipfilter lists downloaded\n"));
	EXPECT_EQ(0u, ReadFileBytes(StaticList()).find("# This file is used to store ipfilter-ranges that should\n"));
	// Switched on again so that the lookups below come out unfiltered because the table is empty
	// and not because the check is off.
	CPreferenceStore::IpFilterClients = true;
	EXPECT_EQ(0u, m_filter->GetRangeCount());
	for (uint32_t code : {0u, Code(1, 2, 3, 4), 0xFFFFFFFFu}) {
		EXPECT_FALSE(m_filter->IsFiltered(code)) << code;
	}
}

TEST_F(IPFilterTest, LoadsBothFormsFromBothFiles)
{
	WriteFileBytes(List(),
		"# level 100 is below the filter level 127\n"
		"1.2.3.4 - 1.2.3.255 , 100 , blocked\n"
		"5.5.5.0 - 5.5.5.255 , 127 , at the filter level: let through\n"
		"Peer guardian:10.0.0.0-10.255.255.255\r\n"
		"this line is garbage\n"
		"6.6.6.9 - 6.6.6.1 , 1 , reversed, counted but not used\n"
		"7.7.7.7 - 7.7.7.8 , 300 , level too high\n"
		"\n");
	// Without a line end, to show that the last line of a file counts all the same.
	WriteFileBytes(StaticList(), "200.0.0.1 - 200.0.0.1 , 0 , mine");
	// Created before the load, since lines logged earlier would not be collected.
	CapturedLog log;
	CIPFilter& filter = Load();

	struct Lookup {
		uint32_t code;
		bool filtered;
	};
	const Lookup lookups[] = {
		{Code(1, 2, 3, 3), false}, {Code(1, 2, 3, 4), true}, {Code(1, 2, 3, 255), true}, {Code(1, 2, 4, 0), false},
		{Code(5, 5, 5, 5), false}, {Code(9, 255, 255, 255), false}, {Code(10, 0, 0, 0), true},
		{Code(10, 128, 7, 1), true}, {Code(10, 255, 255, 255), true}, {Code(11, 0, 0, 0), false},
		{Code(6, 6, 6, 5), false}, {Code(7, 7, 7, 7), false}, {Code(200, 0, 0, 1), true},
		{Code(200, 0, 0, 2), false}, {Code(0, 0, 0, 0), false}, {Code(255, 255, 255, 255), false},
	};
	for (const Lookup& l : lookups) {
		EXPECT_EQ(l.filtered, filter.IsFiltered(l.code)) << IPv4ToText(l.code);
		// Clients and servers are looked up in the same table; only their switches differ.
		EXPECT_EQ(l.filtered, filter.IsFiltered(l.code, true)) << IPv4ToText(l.code);
	}
	CPreferenceStore::IpFilterServers = false;
	EXPECT_FALSE(filter.IsFiltered(Code(1, 2, 3, 4), true));
	EXPECT_TRUE(filter.IsFiltered(Code(1, 2, 3, 4), false));

	// Lines logged by other threads wait in a queue until they are processed here.
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(log.Contains("Loading IP filters 'ipfilter.dat' and 'ipfilter_static.dat'."));
	EXPECT_TRUE(log.Contains("Loaded 4 IP-ranges from '" + List() + "'. 2 malformed lines were discarded."))
		<< log.Text();
	EXPECT_TRUE(log.Contains("Loaded 1 IP-range from '" + StaticList() + "'.")) << log.Text();
	EXPECT_TRUE(log.Contains("IP filter is ready"));
}

TEST_F(IPFilterTest, StaticRangesAndLaterLinesWin)
{
	WriteFileBytes(List(),
		"1.0.0.0 - 1.0.0.255 , 0 , wide\n"
		"2.0.0.0 - 2.0.0.255 , 0 , first\n"
		"2.0.0.100 - 2.0.0.199 , 200 , later, allowed\n");
	WriteFileBytes(StaticList(), "1.0.0.100 - 1.0.0.199 , 200 , static, allowed\n");
	CIPFilter& filter = Load();
	// Network 1 has its exception in the static file and network 2 in a later line of the same
	// file. Both punch the same hole: level 200 isn't below 127, so 100 to 199 pass while 99 and
	// 200 stay blocked.
	for (uint32_t a : {1u, 2u}) {
		EXPECT_TRUE(filter.IsFiltered(Code(a, 0, 0, 99)));
		EXPECT_FALSE(filter.IsFiltered(Code(a, 0, 0, 100)));
		EXPECT_FALSE(filter.IsFiltered(Code(a, 0, 0, 199)));
		EXPECT_TRUE(filter.IsFiltered(Code(a, 0, 0, 200)));
	}
}

TEST_F(IPFilterTest, RangeOverTheWholeSpaceIsKept)
{
	WriteFileBytes(List(), "0.0.0.0 - 255.255.255.255 , 0 , everything\n");
	CIPFilter& filter = Load();
	// The count is of table pieces, not of lines: one line over the whole space needs 32 pieces of
	// 2^27 addresses.
	EXPECT_EQ(32u, filter.GetRangeCount());
	for (uint32_t code : {0u, Code(1, 2, 3, 4), Code(127, 255, 255, 255), Code(128, 0, 0, 0), 0xFFFFFFFFu}) {
		EXPECT_TRUE(filter.IsFiltered(code)) << code;
	}
}

TEST_F(IPFilterTest, ArchivesAreReadAndTheFilesLeftAlone)
{
	const std::string plain = "Archived:3.3.3.0-3.3.3.255\n";
	const std::string other = "9.9.9.9 - 9.9.9.9 , 0 , static\n";
	struct Case {
		const char* name;
		std::string list;
		std::string staticList;
	};
	// A zip member is picked by its name, regardless of case, and packed layers may be nested.
	// Each case puts one range in each file, so both lookups succeed only if both files were read.
	const Case cases[] = {
		{"gzip", Gzip(plain), other},
		{"zip with ipfilter.dat", Zip({{"readme.txt", "no ranges"}, {"ipfilter.dat", plain}}), other},
		{"zip with guardian.p2p", Zip({{"GUARDIAN.P2P", plain}}), other},
		{"gzip in zip in gzip", Gzip(Zip({{"guarding.p2p", Gzip(plain)}})), other},
		{"static gzip", other, Gzip(plain)},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		WriteFileBytes(List(), c.list);
		WriteFileBytes(StaticList(), c.staticList);
		CIPFilter& filter = Load();
		EXPECT_TRUE(filter.IsFiltered(Code(3, 3, 3, 128)));
		EXPECT_TRUE(filter.IsFiltered(Code(9, 9, 9, 9)));
		EXPECT_FALSE(filter.IsFiltered(Code(3, 3, 4, 0)));
		// Unpacking must not write back: the file keeps its packed bytes.
		EXPECT_EQ(c.list, ReadFileBytes(List()));
		EXPECT_EQ(c.staticList, ReadFileBytes(StaticList()));
	}
}

TEST_F(IPFilterTest, BrokenListsLoadNothingAndHarmNothing)
{
	const std::string other = "9.9.9.9 - 9.9.9.9 , 0 , static\n";
	struct Case {
		const char* name;
		std::string list;
		const char* log;
	};
	// The lengths are passed explicitly because a zero byte inside the data would otherwise end
	// the string early. The 70000 characters without a line break count as one malformed line,
	// however long.
	const Case cases[] = {
		{"zip that is none", std::string("PK\x03\x04 this is not a zip archive at all", 38), "unknown format"},
		{"gzip that is none", std::string("\x1F\x8B\x08\x00garbage", 11), "unknown format"},
		{"zip without a list", Zip({{"notes.txt", "no ranges here"}}), "unknown format"},
		{"binary", std::string("\x01\x02\x03\x00\xFF\xFE", 6), "unknown format"},
		{"a line too long", std::string(70000, '1') + "\n1.1.1.1 - 1.1.1.1 , 0 , after\n", "1 malformed line"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		WriteFileBytes(List(), c.list);
		WriteFileBytes(StaticList(), other);
		CapturedLog log;
		CIPFilter& filter = Load();
		theLogger.ProcessPendingEvents();
		EXPECT_TRUE(log.Contains(c.log)) << log.Text();
		// The static file still takes effect when the other list can't be used.
		EXPECT_TRUE(filter.IsFiltered(Code(9, 9, 9, 9)));
		EXPECT_EQ(c.list, ReadFileBytes(List()));
	}
}

TEST_F(IPFilterTest, ReloadAskedForDuringALoadIsNotLost)
{
	// A list long enough that its load is still under way when the reload
	// is asked for.
	std::string big;
	for (uint32_t i = 0; i < 200000; ++i) {
		big += "20." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 0xFF) + "." +
			std::to_string(i & 0xFF) + " - 20.0.0.0 , 0 , reversed\n";
	}
	big += "1.1.1.1 - 1.1.1.1 , 0 , old\n";
	WriteFileBytes(List(), big);
	CapturedLog log;
	m_filter.reset(new CIPFilter(ConfigDir()));
	// The log line shows that the first load has begun. Without this wait it might open the
	// replaced file, and the reload would prove nothing.
	ASSERT_TRUE(PumpUntil([&log] { return log.Contains("Loading IP filters"); }));

	// Replaced in one step, so that the running load keeps reading the old.
	WriteFileBytes(m_dir.File("new.dat"), "2.2.2.2 - 2.2.2.2 , 0 , new\n");
	ASSERT_EQ(0, std::rename(m_dir.File("new.dat").c_str(), List().c_str()));
	m_filter->Reload();

	ASSERT_TRUE(PumpUntil([this] { return m_filter->IsReady() && m_filter->IsFiltered(Code(2, 2, 2, 2)); }));
	EXPECT_FALSE(m_filter->IsFiltered(Code(1, 1, 1, 1)));
}

// Runs the file loader and table builder directly, without a filter or scheduler, on five kinds of
// lines in equal shares of 200000.
TEST(IPFilterFile, MillionLineListOfMixedLines)
{
	TempDir dir;
	std::string text;
	text.reserve(40u << 20);
	for (uint32_t i = 0; i < 1000000; ++i) {
		// The three numbers count up like digits, so no prefix repeats within the million lines: i
		// = 0 gives 1.0.0, i = 200 gives 1.1.0 and i = 51200 gives 1.0.1.
		const std::string a = std::to_string(1 + i % 200) + "." + std::to_string((i / 200) % 256) + "."
			+ std::to_string((i / 51200) % 256);
		switch (i % 5) {
		case 0:
			text += a + ".0 - " + a + ".255 , 0 , range\n";
			break;
		case 1:
			text += "Guardian " + std::to_string(i) + ":" + a + ".0-" + a + ".127\n";
			break;
		case 2:
			text += a + ".0 - " + a + ".9 , 256 , level too high\n";
			break;
		case 3:
			text += a + ".9 - " + a + ".0 , 1 , reversed\n";
			break;
		default:
			text += "garbage " + std::to_string(i) + "\n";
			break;
		}
	}
	WriteFileBytes(dir.File("list.dat"), text);
	CRangeMap map;
	const IPFilterFileResult result = LoadIPFilterFile(CFilePath(wxString(dir.File("list.dat"))), map);
	// Kinds 0, 1 and 3 parse as ranges, which makes 600000. The reversed kind 3 isn't inserted,
	// leaving 400000, and kinds 2 and 4 are the 400000 malformed lines.
	EXPECT_EQ(600000u, result.ranges);
	EXPECT_EQ(400000u, result.inserted);
	EXPECT_EQ(400000u, result.malformed);
	IPFilterTable table;
	BuildIPFilterTable(map, 127, table);
	EXPECT_GT(table.starts.size(), 0u);
	EXPECT_TRUE(std::is_sorted(table.starts.begin(), table.starts.end()));
	EXPECT_NE(-1, table.Find(Host(1, 0, 0, 200)));
}

// Adds what a download needs: a proxy double that answers in place of the network, the settings
// that lead to it and an application object that records how fetches end.
class IPFilterUpdate : public IPFilterTest {
protected:
	void SetUp() override
	{
		IPFilterTest::SetUp();
		// The proxy has to be started before ProxyScope, which copies its port into the settings.
		ASSERT_TRUE(m_proxy.Start());
		m_scope.reset(new ProxyScope(m_proxy));
		m_app.reset(new FetchApp(m_dir.Path()));
	}

	void TearDown() override
	{
		// Downloads are stopped first, while the application object that their results are posted
		// to still exists.
		StopAllHTTPDownloads();
		m_app->ipFilter = nullptr; // the test owns it
		m_app.reset();
		m_scope.reset();
		IPFilterTest::TearDown();
	}

	// Loads the current list, fetches url and lets the application hand the
	// result to the filter; returns once the filter has taken it.
	void Update(const std::string& url, const wxString& done)
	{
		CIPFilter& filter = Load();
		m_app->ipFilter = &filter;
		filter.UpdateFromURL(wxString(url));
		// Only the first recorded end is used, so a test that calls this more than once has to
		// clear the list in between.
		ASSERT_TRUE(m_app->WaitForEnds(1));
		const tolvo_test::FetchEnd& end = m_app->ends[0];
		EXPECT_EQ(HTTP_IPFilter, end.kind);
		// FetchApp only recorded the end, so the event is rebuilt from the record, with result and
		// kind packed into one value again, and handed to the handler that passes it to the
		// filter.
		CVeskInternalEvent event(VESK_EVT_HTTP_FINISHED, nullptr, end.url, PackHTTPFinished(end.result, end.kind));
		EXPECT_TRUE(HandleHTTPDownloadFinished(event));
		ASSERT_TRUE(PumpUntil([this, &done] { return m_log.Contains(done); })) << m_log.Text();
		// A fetched file is checked by a load of its own: wait for its table.
		if (end.result == HTTP_Success) {
			// The first "ready" comes from Load() above and the second from the load that checks
			// the download. The count is exact, so the log must hold no such lines from an earlier
			// round.
			ASSERT_TRUE(PumpUntil([this] { return m_log.Count(wxT("IP filter is ready")) == 2; })) << m_log.Text();
		}
	}

	HttpProxyDouble m_proxy;
	std::unique_ptr<ProxyScope> m_scope;
	std::unique_ptr<FetchApp> m_app;
	CapturedLog m_log;
};

TEST_F(IPFilterUpdate, FetchedListReplacesTheOldOneAndIsLoaded)
{
	WriteFileBytes(List(), "1.1.1.1 - 1.1.1.1 , 0 , old\n");
	const std::string fetched = Gzip("4.4.4.0 - 4.4.4.255 , 0 , new\n");
	m_proxy.Serve("http://lists.i2p/level1.gz", fetched);

	Update("http://lists.i2p/level1.gz", wxT("Successfully updated ipfilter.dat"));
	ASSERT_TRUE(PumpUntil([this] { return m_filter->IsFiltered(Code(4, 4, 4, 4)); }));
	EXPECT_FALSE(m_filter->IsFiltered(Code(1, 1, 1, 1)));
	// The download is stored as it came, still compressed, and unpacked only when it is loaded.
	EXPECT_EQ(fetched, ReadFileBytes(List()));
	EXPECT_FALSE(PathExists(m_dir.File("ipfilter.download")));
	EXPECT_EQ(wxT("http://lists.i2p/level1.gz"), m_filter->GetUpdateURL());
	EXPECT_EQ(wxT("http://lists.i2p/level1.gz"), m_app->preferences->GetLastHTTPDownloadURL(HTTP_IPFilter));
	// A request to a proxy names the full URL, not just the path.
	EXPECT_EQ("GET http://lists.i2p/level1.gz HTTP/1.0", m_proxy.RequestLines().at(0));
}

TEST_F(IPFilterUpdate, UnusableDownloadsKeepTheCurrentList)
{
	struct Case {
		const char* name;
		HttpRoute route;
		const char* log;
	};
	// The first three cases arrive but hold no usable range, so they are rejected only after a
	// load; the last one already fails as a download.
	const Case cases[] = {
		{"HTML instead of the list", HttpRoute::HtmlPage(200), "holds no valid IP range"},
		{"archive that is none", HttpRoute::File(std::string("PK\x03\x04garbage", 11)), "holds no valid IP range"},
		{"only malformed lines", HttpRoute::File("1.2.3.4 - 1.2.3.5 , 999 , x\n"), "holds no valid IP range"},
		{"not found", HttpRoute::NotFound(), "Failed to download ipfilter.dat from http://lists.i2p/list"},
	};
	const std::string old = "1.1.1.1 - 1.1.1.1 , 0 , old\n";
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		WriteFileBytes(List(), old);
		m_proxy.SetRoute("http://lists.i2p/list", c.route);
		// Both records are emptied for each round, because Update reads the first fetch end and
		// expects exactly two "ready" lines after a successful fetch.
		m_log.Clear();
		m_app->ends.clear();
		Update("http://lists.i2p/list", wxString(c.log));
		// Whatever came, the old list stays in the file and in force.
		EXPECT_EQ(old, ReadFileBytes(List()));
		EXPECT_FALSE(PathExists(m_dir.File("ipfilter.download")));
		// Needed before the lookup below, which would also be true with no table at all.
		ASSERT_TRUE(PumpUntil([this] { return m_filter->IsReady(); }));
		EXPECT_TRUE(m_filter->IsFiltered(Code(1, 1, 1, 1)));
		// The application's plain pointer is cleared before the filter it points to is destroyed.
		m_app->ipFilter = nullptr;
		m_filter.reset();
	}
}
