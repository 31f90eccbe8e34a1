/*
 * Drives CStatisticsCore through its public calls and checks the statistics tree, the saved byte
 * totals, the rates, the history and the exported tags. A test first prepares the temporary
 * directory, the configuration and the fake clock, then builds a core, because the constructor
 * already loads the totals and migrates old keys. Results are read back from the static StatNodes,
 * the static totals, the log line count or the bytes on disk. Since nodes, totals and Sources are
 * static, one core at a time may live, and the fixture resets the shared values around each test.
 */
#include <gtest/gtest.h>

#include "app/FakeStatClock.h"
#include "app/Statistics.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

#include <wx/fileconf.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using tolvo_test::FakeStatClock;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

// The bytes of "statistics.dat": version 0, then both totals little-endian.
std::string StatisticsFile(uint64_t uploaded, uint64_t downloaded)
{
	// The leading zero byte is the version, so a complete image has 1 + 2 * 8 = 17 bytes.
	std::string bytes(1, '\0');
	for (uint64_t value : {uploaded, downloaded}) {
		for (int i = 0; i < 8; ++i) {
			// Shifting by 8 * i puts the lowest byte first whatever the host's byte order: 1000
			// (0x3E8) becomes E8 03 and then six zero bytes. The string carries its length, so
			// embedded zero bytes are kept.
			bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
		}
	}
	return bytes;
}

// Counts the node itself and, by recursion, its whole subtree. Hidden nodes count too, since
// GetChildren() also returns children whose IsVisible() is false.
size_t CountNodes(const CStatTreeItemBase& node)
{
	size_t count = 1;
	for (const CStatTreeItemBase* child : node.GetChildren()) {
		count += CountNodes(*child);
	}
	return count;
}

// Takes direct children only, in their current order, and returns the raw labels with their
// placeholders instead of the display strings with values filled in.
std::vector<wxString> LabelsOf(const CStatTreeItemBase& node)
{
	std::vector<wxString> labels;
	for (const CStatTreeItemBase* child : node.GetChildren()) {
		labels.push_back(child->GetLabel());
	}
	return labels;
}

// Searches one level only, because labels such as "Total Overhead (Packets): %s" occur under both
// Uploads and Downloads. The result is null when nothing matches, so callers assert on it before
// they use it.
const CStatTreeItemBase* ChildByLabel(const CStatTreeItemBase& node, const wxString& label)
{
	for (const CStatTreeItemBase* child : node.GetChildren()) {
		if (child->GetLabel() == label) {
			return child;
		}
	}
	return nullptr;
}

// Gives null both for a missing node and for a node of another type, so one ASSERT_TRUE on the
// result covers the lookup and the type.
CStatTreeItemCounter64* Counter64(CStatTreeItemBase* node)
{
	return dynamic_cast<CStatTreeItemCounter64*>(node);
}

// Gives every test its own directory, clock and configuration, and puts the process-wide
// statistics settings into a known state, so that no test depends on what an earlier one left
// behind.
class StatisticsCoreTest : public ::testing::Test {
protected:
	StatisticsCoreTest()
		: clock(10000000),
		  config(new wxFileConfig(wxEmptyString, wxEmptyString, wxString(dir.File("tolvo.conf")), wxEmptyString,
			  wxCONFIG_USE_LOCAL_FILE))
	{
		// GetAverageMinutes() is expected to return this value in the history test.
		CPreferenceStore::StatsAverageMinutes = 5;
		CStatisticsCore::Sources = StatisticsSources();
		// The history test sets this static count to 12; without the reset that would carry over
		// into tests run after it in the same process.
		CStatisticsCore::s_kadNodes = 0;
	}

	// Sources may hold lambdas that captured a test's local variables by reference. Those locals
	// are gone when the test body ends, so the callbacks are dropped here before anything can call
	// them again.
	~StatisticsCoreTest() override { CStatisticsCore::Sources = StatisticsSources(); }

	// The constructor reads statistics.dat and moves old totals out of the configuration, so
	// files, keys and a blocked save must be set up before this call. The core gets a plain
	// pointer to the configuration, which the fixture keeps and which outlives a core held in a
	// test body.
	std::unique_ptr<CStatisticsCore> MakeCore()
	{
		return std::unique_ptr<CStatisticsCore>(new CStatisticsCore(wxString(dir.Path()), config.get()));
	}

	std::string StatisticsPath() const { return dir.File("statistics.dat"); }

	// A directory where the safe write puts its temporary file makes every
	// save fail.
	void BlockSaving() { ASSERT_EQ(0, ::mkdir((StatisticsPath() + ".new").c_str(), 0700)); }
	// Removes the blocking directory so that the same core can try its save again. The ASSERT
	// macros need a function returning void, and a failure in here leaves only this helper.
	void UnblockSaving() { ASSERT_EQ(0, ::rmdir((StatisticsPath() + ".new").c_str())); }

	// The order of these members matters: config is built from a path inside dir, so dir must come
	// first. Destruction runs backwards, so wxFileConfig can write its pending changes while the
	// directory object still exists.
	TempDir dir;
	FakeStatClock clock;
	std::unique_ptr<wxFileConfig> config;
};

// Pins the shape of a fresh tree: order of the top level, size of each subtree, and the label
// behind each named pointer. A node added to or taken from the layout has to be reflected in these
// numbers.
TEST_F(StatisticsCoreTest, TreeHoldsEveryNodeOfTheLayout)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	const CStatisticsCore::StatNodeSet& n = CStatisticsCore::StatNodes;
	ASSERT_TRUE(n.Root);
	// The sum is 1 root, 6 top-level nodes, 3 under Transfer, and then 12 + 9 + 11 + 4 + 10 + 3
	// from the subtrees listed below, which makes 59.
	EXPECT_EQ(59u, CountNodes(*n.Root));

	EXPECT_EQ((std::vector<wxString>{wxT("Uptime: %s"), wxT("Transfer"), wxT("Connection"), wxT("Clients"),
				  wxT("Servers"), wxT("Shared Files")}),
		LabelsOf(*n.Root));

	const CStatTreeItemBase* transfer = ChildByLabel(*n.Root, wxT("Transfer"));
	ASSERT_TRUE(transfer);
	EXPECT_EQ((std::vector<wxString>{wxT("Session UL:DL Ratio (Total): %s"), wxT("Uploads"), wxT("Downloads")}),
		LabelsOf(*transfer));
	// Before anything has been transferred there is nothing to divide, so the ratio shows a text
	// instead of a number.
	EXPECT_EQ(wxString(wxT("Session UL:DL Ratio (Total): Not available")),
		transfer->GetChildren()[0]->GetDisplayString());

	// The rows store the parent pointer itself, which is why Transfer has to be asserted before
	// this table is built.
	const struct {
		const CStatTreeItemBase* parent;
		const wxChar* label;
		size_t children;
	} subtrees[] = {
		{transfer, wxT("Uploads"), 12},
		{transfer, wxT("Downloads"), 9},
		{n.Root, wxT("Connection"), 11},
		{n.Root, wxT("Clients"), 4},
		{n.Root, wxT("Servers"), 10},
		{n.Root, wxT("Shared Files"), 3},
	};
	for (const auto& s : subtrees) {
		// All rows run through the same assertion lines; the trace adds the row's label to a
		// failure message.
		SCOPED_TRACE(s.label);
		const CStatTreeItemBase* node = ChildByLabel(*s.parent, s.label);
		ASSERT_TRUE(node);
		EXPECT_EQ(s.children, node->GetChildren().size());
	}

	const CStatTreeItemBase* uploads = ChildByLabel(*transfer, wxT("Uploads"));
	EXPECT_EQ(n.SessionUploaded, uploads->GetChildren().front());
	// This node is pinned to the last place because the test of the average upload time finds it
	// by position.
	EXPECT_EQ(wxString(wxT("Average upload time: %s")), uploads->GetChildren().back()->GetLabel());
	EXPECT_EQ((std::vector<wxString>{wxT("Total: %i Known: %i"), wxT("Unknown: %s"), wxT("Filtered: %s"),
				  wxT("Banned: %s")}),
		LabelsOf(*n.Clients));

	// Every named node is in place, with its label.
	const struct {
		// Pointers are copied into the table when it is built, so it describes the tree of the
		// core that is alive now and must not be used after the reset below.
		const CStatTreeItemBase* node;
		const wxChar* label;
	} named[] = {
		{n.Uptime, wxT("Uptime: %s")},
		{n.SessionUploaded, wxT("Uploaded Data (Session (Total)): %s")},
		{n.UpOverheadTotal, wxT("Total Overhead (Packets): %s")},
		{n.UpOverheadFileRequest, wxT("File Request Overhead (Packets): %s")},
		{n.UpOverheadSourceExchange, wxT("Source Exchange Overhead (Packets): %s")},
		{n.UpOverheadServer, wxT("Server Overhead (Packets): %s")},
		{n.UpOverheadKad, wxT("Kad Overhead (Packets): %s")},
		{n.UpCryptOverhead, wxT("Crypt overhead (UDP): %s")},
		{n.ActiveUploads, wxT("Active Uploads: %s")},
		{n.WaitingUploads, wxT("Waiting Uploads: %s")},
		{n.SuccessfulUploads, wxT("Total successful upload sessions: %s")},
		{n.FailedUploads, wxT("Total failed upload sessions: %s")},
		{n.SessionDownloaded, wxT("Downloaded Data (Session (Total)): %s")},
		{n.DownOverheadTotal, wxT("Total Overhead (Packets): %s")},
		{n.DownOverheadFileRequest, wxT("File Request Overhead (Packets): %s")},
		{n.DownOverheadSourceExchange, wxT("Source Exchange Overhead (Packets): %s")},
		{n.DownOverheadServer, wxT("Server Overhead (Packets): %s")},
		{n.DownOverheadKad, wxT("Kad Overhead (Packets): %s")},
		{n.DownCryptOverhead, wxT("Crypt overhead (UDP): %s")},
		{n.FoundSources, wxT("Found Sources: %s")},
		{n.ActiveDownloads, wxT("Active Downloads (chunks): %s")},
		{n.MaxDownloadRate, wxT("Max download rate (Session): %s")},
		{n.MaxUploadRate, wxT("Max upload rate (Session): %s")},
		{n.Reconnects, wxT("Reconnects: %i")},
		{n.FirstTransferTimer, wxT("Time Since First Transfer: %s")},
		{n.ServerConnectTimer, wxT("Connected To Server Since: %s")},
		{n.ActiveConnections, wxT("Active Connections (estimate): %i")},
		{n.MaxConnLimitReached, wxT("Max Connection Limit Reached: %s")},
		{n.AverageConnections, wxT("Average Connections (estimate): %g")},
		{n.Clients, wxT("Clients")},
		{n.UnknownClients, wxT("Unknown: %s")},
		{n.FilteredClients, wxT("Filtered: %s")},
		{n.BannedClients, wxT("Banned: %s")},
		{n.WorkingServers, wxT("Working Servers: %i")},
		{n.FailedServers, wxT("Failed Servers: %i")},
		{n.TotalServers, wxT("Total: %s")},
		{n.DeletedServers, wxT("Deleted Servers: %s")},
		{n.FilteredServers, wxT("Filtered Servers: %s")},
		{n.WorkingServerUsers, wxT("Users on Working Servers: %llu")},
		{n.WorkingServerFiles, wxT("Files on Working Servers: %llu")},
		{n.TotalUsers, wxT("Total Users: %llu")},
		{n.TotalFiles, wxT("Total Files: %llu")},
		{n.ServerOccupation, wxT("Server Occupation: %.2f%%")},
		{n.SharedFileCount, wxT("Number of Shared Files: %s")},
		{n.SharedFileSize, wxT("Total size of Shared Files: %s")},
		{n.UploadTime, wxT("")},
	};
	for (const auto& entry : named) {
		SCOPED_TRACE(entry.label);
		ASSERT_TRUE(entry.node);
		EXPECT_EQ(wxString(entry.label), entry.node->GetLabel());
	}
	EXPECT_TRUE(n.UpOverheadRate);
	EXPECT_TRUE(n.DownOverheadRate);
	// The upload time is a counter outside the tree: it has no parent and is not among the 59
	// nodes. It only feeds the average shown under Uploads.
	EXPECT_EQ(nullptr, n.UploadTime->GetParent());

	// Destroying the core must also null the static pointers, or later readers would follow them
	// into freed nodes. The uptime falls back to 0 once no core exists.
	core.reset();
	EXPECT_EQ(nullptr, CStatisticsCore::StatNodes.Root);
	EXPECT_EQ(nullptr, CStatisticsCore::StatNodes.SessionUploaded);
	EXPECT_EQ(0u, GetUptimeMillis());
}

// Checks two nodes that stay hidden until there is something to show: the timer of the first
// transfer and the average upload time.
TEST_F(StatisticsCoreTest, FirstTransferAndAverageUploadTimeAppearWhenCounted)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatisticsCore::StatNodeSet& n = CStatisticsCore::StatNodes;
	const CStatTreeItemBase* uploads = n.SessionUploaded->GetParent();
	const CStatTreeItemBase* averageTime = uploads->GetChildren().back();

	EXPECT_FALSE(n.FirstTransferTimer->IsVisible());
	EXPECT_FALSE(averageTime->IsVisible());

	// Moving the clock first makes the timer's start differ from the start of the core, so a timer
	// started at construction would be noticed.
	clock.Advance(500);
	core->AddUploadedBytes(100);
	EXPECT_TRUE(n.FirstTransferTimer->IsVisible());
	EXPECT_EQ(clock.Get(), n.FirstTransferTimer->GetTimerStart());
	clock.Advance(500);
	core->AddDownloadedBytesBySoftware(0, 100);
	// The timer starts once, on the first byte in either direction. It began at 10000500; the
	// download at 10001000 must not restart it, hence the 500 subtracted from the current clock.
	EXPECT_EQ(clock.Get() - 500, n.FirstTransferTimer->GetTimerStart());

	// The average is total upload time over successful sessions, here 90 / 1 = 90 seconds. Both
	// counters have to be raised, since the session count is the divisor.
	++*n.SuccessfulUploads;
	*n.UploadTime += 90;
	EXPECT_TRUE(averageTime->IsVisible());
	EXPECT_EQ(wxT("Average upload time: ") + FormatDuration(90), averageTime->GetDisplayString());
}

TEST_F(StatisticsCoreTest, StatisticsFileRoundTrip)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	EXPECT_EQ(0u, CStatisticsCore::GetTotalUploaded());
	// Loading, even from a missing file, is no change, so a new core starts without the dirty
	// flag.
	EXPECT_FALSE(CStatisticsCore::IsDirty());
	core->AddUploadedBytes(1000);
	core->AddDownloadedBytesBySoftware(7, 5000);
	EXPECT_TRUE(CStatisticsCore::IsDirty());
	EXPECT_TRUE(core->Save());
	EXPECT_FALSE(CStatisticsCore::IsDirty());
	const std::string file = ReadFileBytes(StatisticsPath());
	EXPECT_EQ(17u, file.size());
	EXPECT_EQ(StatisticsFile(1000, 5000), file);
	// The old core has to go before the new one is made. With a plain assignment MakeCore() would
	// run first, and the old core's destructor would then clear the static node pointers the new
	// core had just set.
	core.reset();

	core = MakeCore();
	EXPECT_EQ(1000u, CStatisticsCore::GetTotalUploaded());
	EXPECT_EQ(5000u, CStatisticsCore::GetTotalDownloaded());
	EXPECT_FALSE(CStatisticsCore::IsDirty());
	// The session counts from 0; the totals go on.
	core->AddUploadedBytes(24);
	EXPECT_EQ(24u, CStatisticsCore::StatNodes.SessionUploaded->GetValue());
	// The total is what was loaded plus what this session added: 1000 + 24 = 1024.
	EXPECT_EQ(1024u, CStatisticsCore::StatNodes.SessionUploaded->GetTotal());
	EXPECT_TRUE(core->Save());
	EXPECT_EQ(StatisticsFile(1024, 5000), ReadFileBytes(StatisticsPath()));

	// Nothing changed: the file is left as it is (a rewrite would give it a
	// new inode through the rename of the safe write).
	struct stat before {};
	struct stat after {};
	ASSERT_EQ(0, ::stat(StatisticsPath().c_str(), &before));
	EXPECT_TRUE(core->Save());
	ASSERT_EQ(0, ::stat(StatisticsPath().c_str(), &after));
	EXPECT_EQ(before.st_ino, after.st_ino);

	// A missing file is written again even when nothing changed.
	ASSERT_EQ(0, ::unlink(StatisticsPath().c_str()));
	EXPECT_TRUE(core->Save());
	EXPECT_EQ(StatisticsFile(1024, 5000), ReadFileBytes(StatisticsPath()));
}

// Covers the ways loading can fail. Neither total may be taken from a file that is rejected, and
// only damage is worth a log line: a missing file and another version number pass silently.
TEST_F(StatisticsCoreTest, UnreadableStatisticsFilesStartFromZero)
{
	const struct {
		const char* name;
		// Separates a file that does not exist from one that exists without usable content; the
		// two differ in what is logged.
		bool present;
		// The short row keeps 12 of 17 bytes: the version, the whole upload total and 3 bytes of
		// the download total. The upload total could be read, yet both must come out as 0, so a
		// file counts entirely or not at all.
		std::string content;
		bool logged;
	} cases[] = {
		{"missing", false, "", false},
		{"empty", true, "", true},
		{"short", true, StatisticsFile(7, 8).substr(0, 12), true},
		{"other version", true, "\x01" + StatisticsFile(7, 8).substr(1), false},
		{"valid", true, StatisticsFile(7, 8), false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		::unlink(StatisticsPath().c_str());
		if (c.present) {
			WriteFileBytes(StatisticsPath(), c.content);
		}
		// The logger is shared and its count keeps growing, so the test compares the difference.
		// The count must be taken before MakeCore(), because the constructor does the loading that
		// may log.
		const uint64_t lines = theLogger.GetLineCount();
		std::unique_ptr<CStatisticsCore> core = MakeCore();
		const bool valid = std::string(c.name) == "valid";
		EXPECT_EQ(valid ? 7u : 0u, CStatisticsCore::GetTotalUploaded());
		EXPECT_EQ(valid ? 8u : 0u, CStatisticsCore::GetTotalDownloaded());
		EXPECT_EQ(c.logged ? 1u : 0u, theLogger.GetLineCount() - lines);
		EXPECT_FALSE(CStatisticsCore::IsDirty());
	}
}

TEST_F(StatisticsCoreTest, FailedSaveKeepsThePreviousFileAndTheDirtyFlag)
{
	// Written before the core is built, so that the core loads 1000 and 2000 and the file has old
	// content that a failed save could damage.
	WriteFileBytes(StatisticsPath(), StatisticsFile(1000, 2000));
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	core->AddUploadedBytes(5);

	BlockSaving();
	EXPECT_FALSE(core->Save());
	EXPECT_TRUE(CStatisticsCore::IsDirty());
	// New data goes to the ".new" name first and replaces the real file only by a rename, so a
	// failure at the first step leaves the old 17 bytes as they were.
	EXPECT_EQ(StatisticsFile(1000, 2000), ReadFileBytes(StatisticsPath()));

	// The next save (the core tick's, a minute later) writes it.
	UnblockSaving();
	EXPECT_TRUE(core->Save());
	EXPECT_FALSE(CStatisticsCore::IsDirty());
	// Nothing was lost by the failure: the 5 bytes stayed in memory, giving 1000 + 5 = 1005.
	EXPECT_EQ(StatisticsFile(1005, 2000), ReadFileBytes(StatisticsPath()));
	EXPECT_FALSE(PathExists(StatisticsPath() + ".new"));
}

// Totals once kept as text in the configuration are added to those in statistics.dat, after which
// their keys are removed. All of this happens in the constructor, so the test never calls Save()
// itself.
TEST_F(StatisticsCoreTest, LegacyTotalsMigrateIntoTheStatisticsFile)
{
	WriteFileBytes(StatisticsPath(), StatisticsFile(1000, 0));
	config->Write(wxT("/Statistics/TotalUploadedBytes"), wxT("12345"));
	config->Write(wxT("/Statistics/TotalDownloadedBytes"), wxT("12a45"));
	// An unrelated key in the same group shows that the migration removes just the two totals and
	// not the whole group.
	config->Write(wxT("/Statistics/MaxClientVersions"), 3L);
	// Puts the old keys on disk first; otherwise their absence from the file at the end would
	// prove nothing.
	config->Flush();

	std::unique_ptr<CStatisticsCore> core = MakeCore();
	// Migration adds and does not replace: 1000 from the file + 12345 from the key = 13345.
	EXPECT_EQ(13345u, CStatisticsCore::GetTotalUploaded());
	// A letter among the digits adds nothing; the key goes all the same.
	EXPECT_EQ(0u, CStatisticsCore::GetTotalDownloaded());
	EXPECT_FALSE(config->HasEntry(wxT("/Statistics/TotalUploadedBytes")));
	EXPECT_FALSE(config->HasEntry(wxT("/Statistics/TotalDownloadedBytes")));
	EXPECT_TRUE(config->HasEntry(wxT("/Statistics/MaxClientVersions")));
	// The file already holds the sum although no save was asked for, and the dirty flag is clear,
	// so the constructor saved it.
	EXPECT_EQ(StatisticsFile(13345, 0), ReadFileBytes(StatisticsPath()));
	EXPECT_FALSE(CStatisticsCore::IsDirty());

	// The configuration file itself was written without the keys.
	const std::string conf = ReadFileBytes(dir.File("tolvo.conf"));
	EXPECT_EQ(std::string::npos, conf.find("TotalUploadedBytes"));
	EXPECT_NE(std::string::npos, conf.find("MaxClientVersions"));
}

TEST_F(StatisticsCoreTest, MigratedTotalsStayMarkedWhenTheirSaveFails)
{
	config->Write(wxT("/Statistics/TotalDownloadedBytes"), wxT("50"));
	// Must come before MakeCore(), since the save to be blocked is the one the constructor makes
	// after migrating.
	BlockSaving();
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	EXPECT_EQ(50u, CStatisticsCore::GetTotalDownloaded());
	EXPECT_TRUE(CStatisticsCore::IsDirty());
	EXPECT_FALSE(PathExists(StatisticsPath()));
	// Until the totals are on disk the old key is their only copy.
	EXPECT_TRUE(config->HasEntry(wxT("/Statistics/TotalDownloadedBytes")));
	// A later save that fails must keep the key as well, not just the one made during
	// construction.
	EXPECT_FALSE(core->Save());
	EXPECT_TRUE(config->HasEntry(wxT("/Statistics/TotalDownloadedBytes")));

	UnblockSaving();
	EXPECT_TRUE(core->Save());
	EXPECT_EQ(StatisticsFile(0, 50), ReadFileBytes(StatisticsPath()));
	// The key goes only after the totals file is written. Removed earlier, a failed save would
	// lose the 50 bytes; left in place afterwards, the next start would add them a second time.
	EXPECT_FALSE(config->HasEntry(wxT("/Statistics/TotalDownloadedBytes")));
	EXPECT_EQ(std::string::npos, ReadFileBytes(dir.File("tolvo.conf")).find("TotalDownloadedBytes"));
}

// Pins the strict number format: digits only, no sign, no leading space, leading zeros allowed.
// Text that does not fit gives 0 as a whole, never the part before the bad character.
TEST_F(StatisticsCoreTest, ConfigNumbersAreDecimalDigitsOnly)
{
	const struct {
		// The largest accepted value is UINT64_MAX. One more gives 0, so a number that is too
		// large neither wraps round nor sticks at the maximum.
		const wxChar* text;
		uint64_t value;
	} cases[] = {
		{wxT("12345"), 12345},
		{wxT("0"), 0},
		{wxT(""), 0},
		{wxT("12a45"), 0},
		{wxT("-5"), 0},
		{wxT(" 5"), 0},
		{wxT("007"), 7},
		{wxT("18446744073709551615"), UINT64_MAX},
		{wxT("18446744073709551616"), 0},
		{wxT("99999999999999999999999"), 0},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.text);
		config->Write(wxT("/Test/Number"), wxString(c.text));
		EXPECT_EQ(c.value, CStatisticsCore::ReadConfigUInt64(config.get(), wxT("/Test/Number")));
	}
	// A missing key also reads as 0, so this function alone cannot tell it from a stored "0".
	EXPECT_EQ(0u, CStatisticsCore::ReadConfigUInt64(config.get(), wxT("/Test/Missing")));
}

TEST_F(StatisticsCoreTest, SoftwareAndOperatingSystemKeys)
{
	// A key is normally 0x100 plus the software code, as in 0x07 to 0x107. Some codes are aliases:
	// 0x35 joins 0x00, 0x28 and 0x44 join 0x04, and 0x0A and 0x98 both map to 0x198.
	const struct {
		uint8_t software;
		uint32_t key;
	} keys[] = {{0x35, 0x100}, {0x00, 0x100}, {0x28, 0x104}, {0x44, 0x104}, {0x04, 0x104}, {0x0A, 0x198},
		{0x98, 0x198}, {0x07, 0x107}, {0xFF, 0x1FF}};
	for (const auto& k : keys) {
		SCOPED_TRACE(k.software);
		EXPECT_EQ(k.key, CStatisticsCore::GetSoftwareKey(k.software));
	}
	for (uint8_t software = 0; software < 20; ++software) {
		// Just these codes get separate branches for version and operating system; for the others
		// the versions sit directly under the software node.
		const bool details = software == 3 || software == 6 || software == 7 || software == 10;
		// The cast makes a failure print a number; a uint8_t would be streamed as a character.
		EXPECT_EQ(details, CStatisticsCore::HasVersionAndOsDetails(software)) << int(software);
	}

	// Key 0 is kept for clients that sent no system name, and no real name can produce it, as the
	// range check below shows.
	EXPECT_EQ(0u, CStatisticsCore::GetOsKey(wxEmptyString));
	// 'A' (65): h = 65 << 2 = 260; (260 + 130) & 0x7FFFFEFF | 0x100.
	EXPECT_EQ(390u, CStatisticsCore::GetOsKey(wxT("A")));
	std::set<uint32_t> seen;
	for (const wxString& os : {wxString(wxT("Windows")), wxString(wxT("Linux")), wxString(wxT("MacOSX")),
			 wxString::FromUTF8("\xF0\x9F\x98\x80 emoji"), wxString(1000, wxT('z'))}) {
		SCOPED_TRACE(os.Left(20));
		const uint32_t key = CStatisticsCore::GetOsKey(os);
		// The mask clears bits 31 and 8 and the OR sets bit 8 again, so a key lies between 0x100
		// and 0x7FFFFFFF. For "A" that is 390, or 0x186: 0x86 is left after the mask, and 0x100 is
		// put back.
		EXPECT_GE(key, 256u);
		EXPECT_LT(key, 0x80000000u);
		// The same name must give the same key each time, because uncounting a client finds its
		// node again by hashing the name.
		EXPECT_EQ(key, CStatisticsCore::GetOsKey(os));
		seen.insert(key);
	}
	EXPECT_EQ(5u, seen.size());
}

// Downloads and uploads are counted differently: one download call raises the session, the total
// and the software node, while uploads need one call for the sums and another for the software.
TEST_F(StatisticsCoreTest, TransferredBytesAreCountedPerSoftware)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatisticsCore::StatNodeSet& n = CStatisticsCore::StatNodes;

	core->AddDownloadedBytesBySoftware(0x04, 1000);
	core->AddDownloadedBytesBySoftware(0x44, 2000);
	core->AddDownloadedBytesBySoftware(0x07, 500);
	EXPECT_EQ(3500u, n.SessionDownloaded->GetValue());
	EXPECT_EQ(3500u, CStatisticsCore::GetTotalDownloaded());
	// Three calls leave two children, because codes 0x04 and 0x44 share key 0x104 and add up to
	// 1000 + 2000 = 3000.
	ASSERT_EQ(2u, n.SessionDownloaded->GetChildren().size());
	CStatTreeItemCounter64* sharrow = Counter64(n.SessionDownloaded->FindChildByKey(0x104));
	ASSERT_TRUE(sharrow);
	EXPECT_EQ(3000u, sharrow->GetValue());
	EXPECT_EQ(wxString(wxT("Sharrow: %s")), sharrow->GetLabel());
	EXPECT_EQ(wxT("Sharrow: ") + FormatSize(3000), sharrow->GetDisplayString());

	core->AddUploadedBytes(700);
	core->AddUploadedBytesBySoftware(0x0A, 700);
	// Still 700 and not 1400: the call per software touches only the child node, so the same bytes
	// are not counted twice.
	EXPECT_EQ(700u, n.SessionUploaded->GetValue());
	EXPECT_EQ(700u, CStatisticsCore::GetTotalUploaded());
	CStatTreeItemCounter64* wire = Counter64(n.SessionUploaded->FindChildByKey(0x198));
	ASSERT_TRUE(wire);
	EXPECT_EQ(wxString(wxT("MLWire: %s")), wire->GetLabel());
	EXPECT_EQ(700u, wire->GetValue());

	// The rate counters of the tree got the same bytes.
	clock.Advance(100);
	core->CalculateRates();
	// The divisor is 30 even though only 100 ms have passed, so a short burst right after the
	// start does not show up as a huge maximum rate.
	EXPECT_DOUBLE_EQ(3500.0 / 30.0, n.MaxDownloadRate->GetRate());
	EXPECT_DOUBLE_EQ(700.0 / 30.0, n.MaxUploadRate->GetRate());

	// Re-sorting by value puts the larger software first.
	core->AddDownloadedBytesBySoftware(0x07, 5000);
	core->RefreshTreeValues();
	// Software 0x07 now has 500 + 5000 = 5500 bytes against 3000 for 0x104, so it moves to the
	// front on refresh.
	EXPECT_EQ(0x107u, n.SessionDownloaded->GetChildren().front()->GetKey());
}

TEST_F(StatisticsCoreTest, OverheadRatesAreCalculatedWithTheTransferRates)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatisticsCore::StatNodeSet& n = CStatisticsCore::StatNodes;
	// The packet counter and the rate counter are separate and are fed separately; adding a packet
	// does not raise the rate.
	n.UpOverheadServer->AddPacket(5000);
	n.UpOverheadRate->AddBytes(5000);
	n.DownOverheadRate->AddBytes(10000);
	clock.Advance(100);
	core->CalculateRates();
	// These rates divide by 5, not by 30 as the transfer rates do: 5000 / 5 = 1000 and 10000 / 5 =
	// 2000.
	EXPECT_DOUBLE_EQ(1000.0, n.UpOverheadRate->GetRate());
	EXPECT_DOUBLE_EQ(2000.0, n.DownOverheadRate->GetRate());
	EXPECT_EQ(5000u, n.UpOverheadServer->GetBytes());
	// Nothing was added to the total node directly; its 5000 bytes and 1 packet come from the
	// server overhead counter.
	EXPECT_EQ(wxT("Total Overhead (Packets): ") + FormatSize(5000) + wxT(" (") + FormatNumber(1) + wxT(")"),
		n.UpOverheadTotal->GetDisplayString());
}

TEST_F(StatisticsCoreTest, FoundSourcesAreCountedPerOrigin)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	// The sum is raised by hand below because CountFoundSource() changes only the child of an
	// origin. The percentages depend on it: 2 of 3 is 66.67%, whereas a sum raised twice would
	// give 33.33%.
	CStatTreeItemCounter32* found = CStatisticsCore::StatNodes.FoundSources;
	*found += 3;
	core->CountFoundSource(3);
	core->CountFoundSource(3);
	core->CountFoundSource(200);

	// The key is 256 plus the origin: 3 gives 259 and 200 gives 456. An origin without a name
	// still gets its own node, labelled Unknown.
	auto* kad = dynamic_cast<CStatTreeItemCounter32*>(found->FindChildByKey(259));
	ASSERT_TRUE(kad);
	EXPECT_EQ(2u, kad->GetValue());
	EXPECT_EQ(wxString(wxT("Kad: %s")), kad->GetLabel());
	EXPECT_EQ(uint32_t(stShowPercent | stHideIfZero), kad->GetFlags());
	EXPECT_EQ(wxString(wxT("Kad: 2 (66.67%)")), kad->GetDisplayString());
	auto* other = dynamic_cast<CStatTreeItemCounter32*>(found->FindChildByKey(456));
	ASSERT_TRUE(other);
	EXPECT_EQ(wxString(wxT("Unknown: %s")), other->GetLabel());
}

TEST_F(StatisticsCoreTest, ClientsAreCountedBySoftwareVersionAndSystem)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatTreeItemHiddenCounter* clients = CStatisticsCore::StatNodes.Clients;

	// Software 7 tells version and system.
	core->CountClientSoftware(7, 0x20302, wxT("2.3.2"), wxT("Linux"));
	// Same version, other system: the version node must reach 2 while each system node stays at 1.
	core->CountClientSoftware(7, 0x20302, wxT("2.3.2"), wxT("Windows"));
	core->CountClientSoftware(7, 0x20100, wxEmptyString, wxEmptyString);
	EXPECT_EQ(3u, clients->GetValue());

	CStatTreeItemCounter64* tolvo = Counter64(clients->FindChildByKey(0x107));
	ASSERT_TRUE(tolvo);
	EXPECT_EQ(3u, tolvo->GetValue());
	EXPECT_EQ(wxString(wxT("Tolvo: %s")), tolvo->GetLabel());
	// No cap on this node, because for software with details the cap belongs to the Version branch
	// below it.
	EXPECT_EQ(uint32_t(stSortChildren | stShowPercent | stHideIfZero), tolvo->GetFlags());
	EXPECT_EQ(wxString(wxT("Tolvo: 3 (100.00%)")), tolvo->GetDisplayString());

	// Under software with details, key 2 is the Version branch and key 1 the Operating System
	// branch. Both are plain headings.
	CStatTreeItemBase* versions = tolvo->FindChildByKey(2);
	CStatTreeItemBase* systems = tolvo->FindChildByKey(1);
	ASSERT_TRUE(versions);
	ASSERT_TRUE(systems);
	EXPECT_EQ(wxString(wxT("Version")), versions->GetLabel());
	EXPECT_EQ(uint32_t(stSortChildren | stCapChildren), versions->GetFlags());
	EXPECT_EQ(wxString(wxT("Operating System")), systems->GetLabel());
	EXPECT_EQ(uint32_t(stSortChildren | stSortByValue), systems->GetFlags());

	CStatTreeItemCounter64* v232 = Counter64(versions->FindChildByKey(0x20302));
	ASSERT_TRUE(v232);
	// The node is listed under Version, but its parent is the software counter. Percentages are
	// taken from the parent, so 2 of 3 clients gives 66.67%; the heading has no count to divide
	// by.
	EXPECT_EQ(tolvo, v232->GetParent());
	EXPECT_EQ(wxString(wxT("2.3.2: 2 (66.67%)")), v232->GetDisplayString());
	CStatTreeItemCounter64* unknownVersion = Counter64(versions->FindChildByKey(0x20100));
	ASSERT_TRUE(unknownVersion);
	EXPECT_EQ(wxString(wxT("Unknown: %s")), unknownVersion->GetLabel());

	// Linux, Windows and the entry with key 0 for the client that named no system.
	EXPECT_EQ(3u, systems->GetChildren().size());
	CStatTreeItemCounter64* linux = Counter64(systems->FindChildByKey(CStatisticsCore::GetOsKey(wxT("Linux"))));
	ASSERT_TRUE(linux);
	EXPECT_EQ(tolvo, linux->GetParent());
	EXPECT_EQ(wxString(wxT("Linux: 1 (33.33%)")), linux->GetDisplayString());
	CStatTreeItemCounter64* notReceived = Counter64(systems->FindChildByKey(0));
	ASSERT_TRUE(notReceived);
	EXPECT_EQ(wxString(wxT("Not Received: %s")), notReceived->GetLabel());

	// Software 0 does not: its versions hang right under it, capped.
	core->CountClientSoftware(0, 50, wxT("v0.50"), wxT("ignored"));
	CStatTreeItemCounter64* pexil = Counter64(clients->FindChildByKey(0x100));
	ASSERT_TRUE(pexil);
	EXPECT_EQ(uint32_t(stSortChildren | stShowPercent | stHideIfZero | stCapChildren), pexil->GetFlags());
	// One child only: the version. The system text passed in is dropped for this software.
	ASSERT_EQ(1u, pexil->GetChildren().size());
	EXPECT_EQ(pexil, pexil->GetChildren()[0]->GetParent());
	EXPECT_EQ(wxString(wxT("v0.50: %s")), pexil->GetChildren()[0]->GetLabel());
}

TEST_F(StatisticsCoreTest, SameSoftwareUnderDifferentCodesSharesOneNode)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatTreeItemHiddenCounter* clients = CStatisticsCore::StatNodes.Clients;
	core->CountClientSoftware(0x44, 1, wxT("1"), wxEmptyString);
	core->CountClientSoftware(0x04, 1, wxT("1"), wxEmptyString);
	CStatTreeItemCounter64* node = Counter64(clients->FindChildByKey(0x104));
	ASSERT_TRUE(node);
	EXPECT_EQ(2u, node->GetValue());
	EXPECT_EQ(2u, Counter64(node->FindChildByKey(1))->GetValue());
	// The four fixed lines plus one shared software node; separate nodes for 0x44 and 0x04 would
	// make six.
	EXPECT_EQ(5u, clients->GetChildren().size());
}

TEST_F(StatisticsCoreTest, UncountingRestoresEveryCounter)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatTreeItemHiddenCounter* clients = CStatisticsCore::StatNodes.Clients;
	// These clients stay counted throughout, so uncounting has to return to values above 0 and not
	// simply clear the nodes.
	core->CountClientSoftware(7, 9, wxT("9"), wxT("Linux"));
	core->CountClientSoftware(0, 4, wxT("4"), wxEmptyString);

	// Walks the client subtree with an explicit stack and collects the counter value of each node,
	// hidden ones included. The order follows the stack, so only the number of values is compared
	// below.
	auto snapshot = [clients] {
		std::vector<uint64_t> values;
		std::vector<const CStatTreeItemBase*> pending{clients};
		while (!pending.empty()) {
			const CStatTreeItemBase* node = pending.back();
			pending.pop_back();
			values.push_back(node->GetCounterValue());
			for (const CStatTreeItemBase* child : node->GetChildren()) {
				pending.push_back(child);
			}
		}
		return values;
	};
	const std::vector<uint64_t> before = snapshot();

	// The second round finds the nodes made by the first, so the subtree must not grow again.
	for (int round = 0; round < 2; ++round) {
		core->CountClientSoftware(7, 9, wxT("9"), wxT("Linux"));
		core->CountClientSoftware(7, 11, wxT("11"), wxT("Windows"));
		core->CountClientSoftware(0, 4, wxT("4"), wxEmptyString);
		core->UncountClientSoftware(7, 9, wxT("Linux"));
		core->UncountClientSoftware(7, 11, wxT("Windows"));
		core->UncountClientSoftware(0, 4, wxEmptyString);
	}
	// The nodes made on the way stay, at 0.
	std::vector<uint64_t> after = snapshot();
	ASSERT_GT(after.size(), before.size());
	// The two new nodes are version 11 and the system Windows. The check before this one also
	// keeps the unsigned subtraction from wrapping.
	EXPECT_EQ(2u, after.size() - before.size());
	CStatTreeItemCounter64* v11 = Counter64(clients->FindChildByKey(0x107)->FindChildByKey(2)->FindChildByKey(11));
	ASSERT_TRUE(v11);
	EXPECT_EQ(0u, v11->GetValue());
	EXPECT_FALSE(v11->IsVisible());
	EXPECT_EQ(2u, clients->GetValue());

	// A client that was never counted changes nothing below the total, and
	// no counter goes below 0.
	core->UncountClientSoftware(3, 1, wxT("BeOS"));
	core->UncountClientSoftware(7, 11, wxT("Windows"));
	core->UncountClientSoftware(7, 11, wxT("Windows"));
	EXPECT_EQ(0u, v11->GetValue());
	EXPECT_EQ(0u, clients->GetValue());
	core->UncountClientSoftware(7, 11, wxT("Windows"));
	EXPECT_EQ(0u, clients->GetValue());
}

TEST_F(StatisticsCoreTest, TextsFromPeersStayPlainTextInLabels)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	// Labels are used as format strings with a "%s" for the value, so percent signs in text sent
	// by a client have to be escaped when the label is built. Otherwise they would be read as
	// placeholders with no arguments behind them.
	core->CountClientSoftware(7, 1, wxT("%s%n%d"), wxT("100% %x"));
	CStatTreeItemBase* tolvo = CStatisticsCore::StatNodes.Clients->FindChildByKey(0x107);
	CStatTreeItemBase* version = tolvo->FindChildByKey(2)->FindChildByKey(1);
	CStatTreeItemBase* os = tolvo->FindChildByKey(1)->GetChildren().at(0);
	EXPECT_EQ(wxString(wxT("%s%n%d: 1 (100.00%)")), version->GetDisplayString());
	EXPECT_EQ(wxString(wxT("100% %x: 1 (100.00%)")), os->GetDisplayString());
}

TEST_F(StatisticsCoreTest, ClientListShowsLargerSoftwareFirstAboveTheFixedLines)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatisticsCore::StatNodeSet& n = CStatisticsCore::StatNodes;
	core->CountClientSoftware(7, 1, wxT("1"), wxT("Linux"));
	for (int i = 0; i < 3; ++i) {
		core->CountClientSoftware(1, 1, wxT("1"), wxEmptyString);
	}
	*n.UnknownClients += 2;
	core->RefreshTreeValues();

	std::vector<uint32_t> keys;
	for (const CStatTreeItemBase* child : n.Clients->GetChildren()) {
		keys.push_back(child->GetKey());
	}
	// The totals line comes first, then software by count (0x101 with 3 before 0x107 with 1), then
	// the remaining fixed lines with keys 6, 2 and 0.
	EXPECT_EQ((std::vector<uint32_t>{0x80000000u, 0x101, 0x107, 6, 2, 0}), keys);
	// Known is 1 + 3 = 4 counted clients; the total adds the 2 unknown ones.
	EXPECT_EQ(wxString(wxT("Total: 6 Known: 4")), n.Clients->GetChildren()[0]->GetDisplayString());
}

TEST_F(StatisticsCoreTest, RefreshTakesServerAndConnectionValuesFromTheirSources)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatisticsCore::StatNodeSet& n = CStatisticsCore::StatNodes;
	*n.TotalServers += 10;

	// Without sources everything reads 0.
	core->RefreshTreeValues();
	// Working servers are derived as total minus failed: 10 - 0 here, and 10 - 3 = 7 once a source
	// reports failures.
	EXPECT_EQ(wxString(wxT("Working Servers: 10")), n.WorkingServers->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Average Connections (estimate): 0")), n.AverageConnections->GetDisplayString());

	bool ready = false;
	// The lambdas capture by reference, so changing ready or failed takes effect at the next
	// refresh without setting the source again.
	CStatisticsCore::Sources.isNetworkReady = [&ready] { return ready; };
	CStatisticsCore::Sources.averageConnections = [] { return 2.5; };
	uint32_t failed = 3;
	CStatisticsCore::Sources.serverStatistics = [&failed](ServerStatistics& s) {
		s.failed = failed;
		// Above 4294967295, the 32-bit maximum, so a narrower field anywhere on the way to the
		// label would show.
		s.workingUsers = 5000000000ull;
		s.workingFiles = 12;
		s.totalUsers = 5000000100ull;
		s.totalFiles = 20;
		s.occupation = 41.666;
	};
	core->RefreshTreeValues();
	// The source already returns 2.5, but the average stays 0 until the network is reported ready.
	EXPECT_EQ(wxString(wxT("Average Connections (estimate): 0")), n.AverageConnections->GetDisplayString());
	ready = true;
	core->RefreshTreeValues();
	EXPECT_EQ(wxString(wxT("Average Connections (estimate): 2.5")), n.AverageConnections->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Working Servers: 7")), n.WorkingServers->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Failed Servers: 3")), n.FailedServers->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Users on Working Servers: 5000000000")), n.WorkingServerUsers->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Files on Working Servers: 12")), n.WorkingServerFiles->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Total Users: 5000000100")), n.TotalUsers->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Total Files: 20")), n.TotalFiles->GetDisplayString());
	EXPECT_EQ(wxString(wxT("Server Occupation: 41.67%")), n.ServerOccupation->GetDisplayString());

	// More failed servers than servers does not wrap round.
	failed = 11;
	// 10 - 11 would wrap in unsigned arithmetic; the result is held at 0.
	core->RefreshTreeValues();
	EXPECT_EQ(wxString(wxT("Working Servers: 0")), n.WorkingServers->GetDisplayString());
}

TEST_F(StatisticsCoreTest, UptimeAcrossTheThirtyTwoBitMillisecondBoundary)
{
	// The uptime is kept in 64 bits: 49.7 days of milliseconds are no limit.
	clock.Set((uint64_t(1) << 32) - 1000);
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	EXPECT_EQ(0u, GetUptimeMillis());
	clock.Advance(6000);
	EXPECT_EQ(6000u, GetUptimeMillis());
	EXPECT_EQ(wxT("Uptime: ") + FormatDuration(6), CStatisticsCore::StatNodes.Uptime->GetDisplayString());

	clock.Set((uint64_t(1) << 33) + 123);
	// The difference is 2^32 + 1123 ms. Kept in 32 bits it would read as just 1123.
	EXPECT_EQ((uint64_t(1) << 33) + 123 - ((uint64_t(1) << 32) - 1000), GetUptimeMillis());
}

// Samples the nodes into history records and checks the units: bytes become kB, milliseconds
// become seconds, and the counts are copied with their limits.
TEST_F(StatisticsCoreTest, HistorySamplesTheNodes)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	CStatisticsCore::StatNodeSet& n = CStatisticsCore::StatNodes;
	*n.SessionUploaded += 2048;
	*n.SessionDownloaded += 4096;
	++*n.ActiveConnections;
	++*n.ActiveConnections;
	*n.ActiveUploads += 3;
	*n.ActiveDownloads += 70000;
	CStatisticsCore::s_kadNodes = 12;
	// The rate counter is fed directly. Raising the session counters above does not touch the
	// rates, which is why the download rate stays 0 despite 4096 bytes.
	n.MaxUploadRate->AddBytes(3072);
	clock.Advance(100);
	core->CalculateRates();
	// Together with the 100 ms before it this makes 1500 ms since the start, recorded as 1.5
	// seconds.
	clock.Advance(1400);
	core->RecordHistory();
	core->RecordHistory();

	const StatHistoryRecord& newest = core->GetHistory().GetNewest();
	EXPECT_EQ(2.0, newest.kBytesSent);
	EXPECT_EQ(4.0, newest.kBytesReceived);
	// A rate divided by 30 is not exact in binary, so it needs the tolerant comparison; the kB
	// values are exact and can use EXPECT_EQ.
	EXPECT_FLOAT_EQ(3072.0f / 30.0f / 1024.0f, newest.kBpsUp);
	EXPECT_EQ(0.0f, newest.kBpsDown);
	EXPECT_EQ(1.5, newest.time);
	EXPECT_EQ(2u, newest.activeConnections);
	EXPECT_EQ(3u, newest.activeUploads);
	// The field holds 16 bits and sticks at its maximum; a plain conversion of 70000 would give
	// 4464.
	EXPECT_EQ(65535u, newest.activeDownloads);
	EXPECT_EQ(12u, newest.kadNodes);
	// A running sum over the samples: two records with 12 nodes each.
	EXPECT_EQ(24u, newest.kadNodesTotal);
	EXPECT_EQ(2u, core->GetHistory().GetSampleCount());

	// The core passes graph requests on to the history: the newest sample,
	// then a zero record for the time before start-up.
	float a[4], b[4], c[4];
	// The return value is the number of points filled in, which may be less than the 4 asked for;
	// entries beyond it are not written by contract of this check and must not be read.
	EXPECT_EQ(2u, core->FillGraphHistory(4, a, b, c, GRAPH_CONNECTIONS, 1.0, -1.0));
	EXPECT_EQ(2.0f, b[0]);
	double lastSent = 0.0;
	std::vector<uint8_t> buffer;
	EXPECT_EQ(2u, core->ExportHistoryForEC(4, lastSent, 1.0, buffer));
	// The argument goes in as 0 and comes back as the time of the newest sample.
	EXPECT_EQ(1.5, lastSent);
	GraphValues values;
	core->GetCurrentGraphValues(values);
	EXPECT_EQ(1.5, values.time);
	EXPECT_EQ(5, core->GetAverageMinutes());
}

TEST_F(StatisticsCoreTest, TreeExportsAsRemoteControlTags)
{
	std::unique_ptr<CStatisticsCore> core = MakeCore();
	core->RefreshTreeValues();
	// The root tag owns the exported tree and its children are stored by value, so the plain
	// pointers collected below stay valid as long as root lives and is not changed.
	std::unique_ptr<CStatECTag> root = CStatisticsCore::StatNodes.Root->CreateECTag(0);
	ASSERT_TRUE(root);
	EXPECT_EQ(StatECTagName::Node, root->name);
	EXPECT_EQ(wxString(wxT("Statistics")), root->text);
	ASSERT_FALSE(root->children.empty());
	EXPECT_EQ(StatECTagName::NodeId, root->children[0].name);
	EXPECT_EQ(CStatisticsCore::StatNodes.Root->GetUniqueId(), root->children[0].integer);

	// Every exported node has a distinct id; the hidden ones are left out.
	std::set<uint64_t> ids;
	size_t nodes = 0;
	std::vector<const CStatECTag*> pending{root.get()};
	while (!pending.empty()) {
		const CStatECTag* tag = pending.back();
		pending.pop_back();
		++nodes;
		// The first child of a node's tag is its id; at() throws if a tag came without one.
		ids.insert(tag->children.at(0).integer);
		for (const CStatECTag& child : tag->children) {
			// Only child tags of the Node kind are followed, since the id and any value tags sit
			// in the same list.
			if (child.name == StatECTagName::Node) {
				pending.push_back(&child);
			}
		}
	}
	// A set drops duplicates, so equal sizes mean that no id was used twice.
	EXPECT_EQ(nodes, ids.size());
	// Right after start-up the first-transfer timer and both averages of
	// counters at 0 are hidden.
	EXPECT_EQ(59u - 3u, nodes);
}

} // namespace
