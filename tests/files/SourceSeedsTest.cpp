// The ".seeds" file of a download: written at shutdown from a few good
// sources, read back as the download's sources once the IP filter is
// ready at the next start, through the filter.

#include "files/SourceSeeds.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "base/TaskScheduler.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "files/PartFileSourceTestUtil.h"
#include "files/PartFileTestUtil.h"
#include "peers/ClientList.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

using pfsources_test::AddSource;
using pfsources_test::MakeDestination;
using pfsources_test::MakeHash;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::ScopedDebugCategory;
using tolvo_test::ScopedSetting;
using tolvo_test::WriteFileBytes;

namespace {

// One entry is the 387-byte destination, a 16-byte user hash and one options byte, 404 bytes in
// all; two of them after a 2-byte head end at offset 810.
constexpr uint32_t ENTRY = 387 + 16 + 1;
// In the older layout an entry is the destination alone, with neither hash nor options.
constexpr uint32_t OLD_ENTRY = 387;

uint32_t Now()
{
	return static_cast<uint32_t>(std::time(nullptr));
}

// Reads four bytes from at, lowest first: 04 03 02 01 gives 0x01020304. The caller makes sure that
// at + 3 lies within the string. The cast to uint8_t keeps a byte of 0x80 or more from being
// sign-extended over the higher bits.
uint32_t LittleEndian32(const std::string& bytes, size_t at)
{
	uint32_t value = 0;
	for (size_t i = 0; i < 4; ++i) {
		value |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
	}
	return value;
}

// The inverse of LittleEndian32, used to build the time field at the end of a file.
std::string Le32(uint32_t value)
{
	std::string out;
	for (int i = 0; i < 4; ++i) {
		out.push_back(char(value >> (8 * i)));
	}
	return out;
}

// The 387 raw bytes of the destination of the code.
std::string DestinationBytes(uint32_t code)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	MakeDestination(code).CopyRawDestination(raw);
	return std::string(reinterpret_cast<const char*>(raw), sizeof(raw));
}

// One entry of the current layout, as a file holds it.
std::string EntryBytes(uint32_t code, uint8_t options)
{
	std::string out = DestinationBytes(code);
	const CMD4Digest hash = MakeHash(static_cast<uint8_t>(code));
	out.append(reinterpret_cast<const char*>(hash.GetHash()), 16);
	out.push_back(char(options));
	return out;
}

// Builds a whole file: marker 0, a one-byte count, the entries, then tail as it stands. Passing a
// tail that is empty or too short gives files with a missing or cut time. The options byte is the
// low three bits of the code, so 0x11 carries 1 and 0x12 carries 2.
std::string CurrentFile(const std::vector<uint32_t>& codes, const std::string& tail)
{
	// The length is given because a lone "\0" literal would be read as an empty string and the
	// marker would be lost.
	std::string out("\0", 1);
	out.push_back(char(codes.size()));
	for (const uint32_t code : codes) {
		out += EntryBytes(code, code & 7);
	}
	return out + tail;
}

// Takes the current time as an argument, so the age cases hit the limit to the second whatever the
// clock says. Exceptions of the parser pass through to the caller.
SourceSeedsRead Read(const std::string& bytes, uint32_t now)
{
	CMemFile in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
	return ReadSourceSeeds(in, now);
}

} // namespace

TEST(SourceSeedsFile, LayoutsAgeAndCount)
{
	const uint32_t now = 1800000000;
	const std::string olderOne = std::string(1, '\1')
		+ DestinationBytes(0x5005);
	std::vector<uint32_t> twelve;
	for (uint32_t i = 1; i <= 12; ++i) {
		twelve.push_back(0x100 + i);
	}
	struct Case {
		const char* what;
		std::string bytes;
		bool current;
		bool expired;
		size_t entries;
	};
	// An age of 7200 seconds is still fresh, 7201 is expired. Expired seeds are still handed over
	// with their entries; the parser only flags them. A file without a time is not expired, and of
	// twelve entries ten are given.
	const Case cases[] = {
		{"written two hours ago", CurrentFile({0x11, 0x12}, Le32(now - 7200)), true, false, 2},
		{"a second older", CurrentFile({0x11, 0x12}, Le32(now - 7201)), true, true, 2},
		{"without its time", CurrentFile({0x11}, ""), true, false, 1},
		{"the older layout", olderOne, false, false, 1},
		{"more than are ever written", CurrentFile(twelve, Le32(now)), true, false, 10},
		{"none", CurrentFile({}, Le32(now)), true, false, 0},
	};
	for (const Case& c : cases) {
		const SourceSeedsRead seeds = Read(c.bytes, now);
		EXPECT_EQ(seeds.current, c.current) << c.what;
		EXPECT_EQ(seeds.expired, c.expired) << c.what;
		const size_t entry = c.current ? ENTRY : OLD_ENTRY;
		// The exchange form is a 2-byte count, low byte first, then the entries: 810 bytes for two
		// current ones, 389 for a single older one, 2 for none. This is an ASSERT because the
		// checks below index into the buffer.
		ASSERT_EQ(seeds.exchange.size(), 2 + c.entries * entry) << c.what;
		EXPECT_EQ(seeds.exchange[0] | (seeds.exchange[1] << 8), int(c.entries)) << c.what;
		// The entries are copied as they stand.
		if (c.entries > 0) {
			// The first entry follows marker and count in the current layout, but a single byte in
			// the older one.
			const size_t from = c.current ? 2 : 1;
			EXPECT_EQ(std::string(seeds.exchange.begin() + 2, seeds.exchange.begin() + 2 + entry),
				c.bytes.substr(from, entry))
				<< c.what;
		}
	}

	// Cut in an entry or in the time field: nothing is given.
	for (const std::string& bytes :
		{CurrentFile({0x11, 0x12}, Le32(now)).substr(0, 2 + ENTRY + 10), CurrentFile({0x11}, "\1\2")}) {
		// The first file stops 10 bytes into its second entry, the other has two of the four time
		// bytes. A time field may be absent, as in the table above, but not partly there.
		EXPECT_THROW(Read(bytes, now), CEOFException) << bytes.size();
	}
}

namespace {

class SeedsApp : public CdarnoApp {
public:
	SeedsApp()
	{
		clientList = new CClientList();
		downloadQueue = new CDownloadQueue();
	}
	void ExitMainLoop() override {}
};

// A download with sources that saves its seeds, and the same download
// loaded again from its state file into the queue of a starting node.
class SourceSeedsTest : public partfile_test::PartFileFixture {
protected:
	void SetUp() override
	{
		PartFileFixture::SetUp();
		CTaskScheduler::Start();
	}
	// Undoes SetUp in reverse: the application goes while the scheduler still runs, and the
	// scheduler stops before the base fixture is torn down.
	void TearDown() override
	{
		m_app.reset();
		CTaskScheduler::Terminate();
		PartFileFixture::TearDown();
	}

	// Sources of the first run: in the given states, each with a user hash.
	void AddSources(CPartFile& file, const std::vector<uint32_t>& codes)
	{
		for (const uint32_t code : codes) {
			CClientRef source = AddSource(file, code, DS_ONQUEUE);
			source->AssignUserHash(MakeHash(static_cast<uint8_t>(code)));
			m_sources.push_back(source);
		}
	}

	// The download of the next run, in the queue of a node whose IP filter
	// has not loaded yet.
	CPartFile* Restart()
	{
		// The new application is built before reset deletes the previous one, so a test that
		// restarts repeatedly drops the old one itself first.
		m_app.reset(new SeedsApp());
		CPartFile* file = new CPartFile();
		EXPECT_EQ(Load(*file, "001.part.met"), 1);
		EXPECT_TRUE(m_app->downloadQueue->AddDownload(file, false, 0));
		return file;
	}

	// Starts the IP filter over a list that blocks 9.9.9.0 to 9.9.9.255 and
	// waits until it is ready.
	void StartFilter()
	{
		const std::string config = File("config");
		ASSERT_EQ(0, ::mkdir(config.c_str(), 0700));
		// The list has to be on disk before the filter is constructed over its folder. Its level 0
		// lies below the filter level of 127 set by the fixture, so the range blocks.
		ASSERT_TRUE(WriteFileBytes(config + "/ipfilter.dat", "9.9.9.0 - 9.9.9.255 , 0 , test range\n"));
		m_app->ipFilter = new CIPFilter(wxString::FromUTF8(config.c_str()) + wxT("/"));
		ASSERT_TRUE(m_loop.PumpUntil([this] { return m_app->ipFilter->IsReady(); }));
	}

	// Sorted, so that tests need not rely on the order of the source list; the expected codes must
	// be sorted too.
	static std::vector<uint32_t> Codes(const CPartFile& file)
	{
		std::vector<uint32_t> codes;
		for (const CClientRef& source : file.GetSourceList()) {
			codes.push_back(source->GetDestinationCode());
		}
		std::sort(codes.begin(), codes.end());
		return codes;
	}

	tolvo_test::EventLoopFixture m_loop;
	std::unique_ptr<SeedsApp> m_app;
	std::vector<CClientRef> m_sources;
	ScopedSetting<bool> m_useSeeds{CPreferenceStore::UseSrcSeeds, true};
	ScopedSetting<bool> m_filterClients{CPreferenceStore::IpFilterClients, true};
	ScopedSetting<uint8_t> m_filterLevel{CPreferenceStore::FilterLevel, 127};
};

} // namespace

TEST_F(SourceSeedsTest, SeedsOfOneRunBecomeSourcesOfTheNextWhenTheFilterIsReady)
{
	// 9.9.9.9 as a destination code: the first octet lowest.
	const uint32_t blocked = 0x09090909;
	std::vector<uint32_t> kept = {0x01020304, 0x0A0B0C0D};
	{
		std::unique_ptr<CPartFile> first = NewDownload(3 * PARTSIZE);
		AddSources(*first, {kept[0], blocked, kept[1]});
		// Taken before saving; together with a second reading afterwards it brackets the stored
		// time.
		const uint32_t before = Now();
		tolvo_test::LogCapture log;
		first->SaveSourceSeeds();
		const wxString saved = wxT("Saved 3 source seeds for partfile: file.bin (")
			+ first->GetFullMetPath().GetPrintableName() + wxT(")");
		EXPECT_TRUE(log.HasLine(saved)) << log.GetText();

		// The file as written: marker 0, count, three entries, the time.
		const std::string bytes = ReadFileBytes(File("001.part.met.seeds"));
		ASSERT_EQ(bytes.size(), 2 + 3 * ENTRY + 4);
		EXPECT_EQ(bytes[0], '\0');
		EXPECT_EQ(bytes[1], '\3');
		EXPECT_GE(LittleEndian32(bytes, 2 + 3 * ENTRY), before);
		EXPECT_LE(LittleEndian32(bytes, 2 + 3 * ENTRY), Now());
		for (size_t i = 0; i < 3; ++i) {
			// Entries may come in any order: each is recognised by the code in its first four
			// bytes and rebuilt from it. The options byte is taken from the entry itself, so its
			// value is not checked here.
			const std::string entry = bytes.substr(2 + i * ENTRY, ENTRY);
			const uint32_t code = LittleEndian32(entry, 0);
			EXPECT_EQ(entry, EntryBytes(code, uint8_t(entry[ENTRY - 1]))) << i;
		}
		first->RemoveAllSources();
		m_sources.clear();
	}

	CPartFile* next = Restart();
	// Nothing before the filter can judge the seeds.
	EXPECT_EQ(next->GetSourceCount(), 0u);
	// No call to LoadSourceSeeds is made here: the filter becoming ready is what brings the
	// sources in, without the blocked one.
	StartFilter();
	std::sort(kept.begin(), kept.end());
	EXPECT_EQ(Codes(*next), kept);
	for (const CClientRef& source : next->GetSourceList()) {
		EXPECT_EQ(source->GetSourceFrom(), 7u);
		EXPECT_EQ(source->GetUserHash(), MakeHash(static_cast<uint8_t>(source->GetDestinationCode())));
	}
}

TEST_F(SourceSeedsTest, OldSeedsAndStoppedDownloadsAddNothing)
{
	std::unique_ptr<CPartFile> first = NewDownload(3 * PARTSIZE);
	// Only the state file on disk is needed; each round below loads it again.
	first.reset();
	struct Case {
		const char* what;
		std::string seeds;
		bool stop;
		size_t sources;
	};
	const Case cases[] = {
		{"fresh", CurrentFile({0x31, 0x32}, Le32(Now())), false, 2},
		{"written more than two hours ago", CurrentFile({0x31, 0x32}, Le32(Now() - 7300)), false, 0},
		{"the older layout without a time", std::string(1, '\1') + DestinationBytes(0x33), false, 1},
		{"of a stopped download", CurrentFile({0x31, 0x32}, Le32(Now())), true, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		ASSERT_TRUE(WriteFileBytes(File("001.part.met.seeds"), c.seeds));
		CPartFile* next = Restart();
		if (c.stop) {
			next->Stop();
		}
		// Called directly, without StartFilter, so age, layout and the stopped state alone decide
		// the count.
		next->LoadSourceSeeds();
		EXPECT_EQ(next->GetSourceCount(), c.sources);
		m_app.reset();
	}
}

TEST_F(SourceSeedsTest, AFailedWriteLeavesNoSeedsFile)
{
	std::unique_ptr<CPartFile> file = NewDownload(3 * PARTSIZE);
	AddSources(*file, {0x41, 0x42, 0x43});
	ScopedDebugCategory partFiles(LOGCAT_PART_FILES);
	tolvo_test::LogCapture log;
	{
		// Three entries need 2 + 3 * 404 + 4 = 1218 bytes, so the limit of 500 falls inside the
		// second entry. The block ends the limit before the results are checked.
		tolvo_test::ScopedFileSizeLimit disk(500);
		ASSERT_TRUE(disk.IsActive());
		file->SaveSourceSeeds();
	}
	EXPECT_TRUE(log.Contains(wxT("Error saving partfile's seeds file (001.part.met - file.bin): "))) << log.GetText();
	EXPECT_FALSE(log.Contains(wxT("Saved 3 source seeds"))) << log.GetText();
	// What was written before the failure must not stay behind, or the next start would find a cut
	// file.
	EXPECT_FALSE(PathExists(File("001.part.met.seeds")));
	file->RemoveAllSources();
	m_sources.clear();
}
