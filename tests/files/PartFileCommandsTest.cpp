// The commands of a download: pause, resume, stop, delete and priority.

#include "PartFileSourceTestUtil.h"

#include "app/App.h"
#include "files/CanceledFileSet.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/SearchResultRecorder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <memory>

using namespace pfsources_test;
using tolvo_test::LogCapture;
using tolvo_test::TempDir;

namespace {

// Goes through CFilePath, so the UTF-8 path is converted the same way as the one the downloads are
// given.
bool Exists(const std::string& path)
{
	return CFilePath::FileExists(wxString::FromUTF8(path.c_str()));
}

} // namespace

// One download is walked through the commands in sequence, so each step starts from the flags the
// step before left behind; reordering them changes what is expected.
TEST(PartFileCommands, FlagsAndReportedStatusOfEachCommand)
{
	// The folder does not exist, so its free space cannot be found and counts as too little even
	// for 1000 bytes. With a real folder the "resume without space" step would clear the flags.
	ScopedSetting<CFilePath> temp(CPreferenceStore::TempDir, CFilePath(wxT("/nonexistent/tolvo-temp")));
	struct Expect {
		bool paused;
		bool stopped;
		bool insufficient;
		uint8_t reported;
	};
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("flags.bin"), 1000);
	// GetStatus() gives the status derived from the flags, GetStatus(true) the stored one;
	// comparing both shows that the commands only set flags.
	auto check = [&](const char* what, const Expect& e) {
		SCOPED_TRACE(what);
		EXPECT_EQ(file->IsPaused(), e.paused);
		EXPECT_EQ(file->IsStopped(), e.stopped);
		EXPECT_EQ(file->IsInsufficientDiskSpace(), e.insufficient);
		EXPECT_EQ(file->GetStatus(), e.reported);
		// The stored status never changes.
		EXPECT_EQ(file->GetStatus(true), PS_EMPTY);
	};

	file->Pause(false);
	check("pause", {true, false, false, PS_PAUSED});
	// Pausing for space on top of a plain pause is not ignored: it adds the flag, and the report
	// moves from PS_PAUSED to PS_INSUFFICIENT.
	file->Pause(true);
	check("pause for space", {true, false, true, PS_INSUFFICIENT});
	// Still no room: resuming leaves it paused.
	file->Resume();
	check("resume without space", {true, false, true, PS_INSUFFICIENT});
	// Stopping drops the lack-of-space flag but keeps the pause, so the report falls back to
	// PS_PAUSED. That is also why the next Resume() succeeds although the folder is still missing.
	file->Stop(true);
	check("stop", {true, true, false, PS_PAUSED});
	file->Resume();
	check("resume", {false, false, false, PS_EMPTY});
}

TEST(PartFileCommands, ResumeAfterSpaceReturned)
{
	// Unlike the test above, the folder exists and the reserve is not checked, so the space test
	// that Resume() depends on passes and both flags go.
	TempDir dir;
	ScopedSetting<CFilePath> temp(CPreferenceStore::TempDir, CFilePath(wxString::FromUTF8(dir.Path().c_str())));
	ScopedSetting<bool> check(CPreferenceStore::CheckDiskspace, false);
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("space.bin"), 1000);
	file->Pause(true);
	file->Resume();
	EXPECT_FALSE(file->IsPaused());
	EXPECT_FALSE(file->IsInsufficientDiskSpace());
}

TEST(PartFileCommands, PauseCancelsEachTransferOnce)
{
	// The cancels are counted from debug lines of this category; with it off the count would stay
	// 0.
	ScopedDebugCategory protocol(LOGCAT_LOCAL_CLIENT_PROTOCOL);
	LogCapture log;
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("cancel.bin"), 1000);
	CClientRef a = AddSource(*file, 0x1101, DS_DOWNLOADING);
	CClientRef b = AddSource(*file, 0x1102, DS_DOWNLOADING);
	CClientRef queued = AddSource(*file, 0x1103, DS_ONQUEUE);
	// A non-zero time makes the reset visible: it must become 0 for a cancelled source and stay
	// 1234 for the queued one.
	a->SetLastAskedTime(1234);
	queued->SetLastAskedTime(1234);

	// Counts over the whole captured log, so the result is a running total: an unchanged 2 after
	// the second pause means nothing was sent. The ++at steps past the start of each match;
	// without it find() would return the same place forever.
	auto cancels = [&log] {
		size_t n = 0;
		for (size_t at = 0; (at = log.GetText().find(wxT("OP_CANCELTRANSFER to "), at)) != wxString::npos; ++at) {
			++n;
		}
		return n;
	};

	file->Pause();
	EXPECT_EQ(cancels(), 2u);
	for (const CClientRef& source : {a, b}) {
		EXPECT_EQ(source->GetDownloadState(), DS_ONQUEUE);
		EXPECT_EQ(source->GetLastAskedTime(), 0u);
		EXPECT_TRUE(source->HasFlag(PEER_CANCEL_SENT));
	}
	EXPECT_EQ(queued->GetLastAskedTime(), 1234u);
	EXPECT_FALSE(queued->HasFlag(PEER_CANCEL_SENT));
	EXPECT_EQ(file->GetTransferringSrcCount(), 0);

	// Downloading again without a new connection: the flag is still set, so
	// the second pause sends nothing more.
	file->Resume();
	a->ChangeDownloadState(DS_DOWNLOADING);
	file->Pause();
	EXPECT_EQ(cancels(), 2u);
	// Even with no message sent, the source must leave the downloading state.
	EXPECT_EQ(a->GetDownloadState(), DS_ONQUEUE);
}

TEST(PartFileCommands, CompletingOrCompleteDownloadIsNotPaused)
{
	for (uint8_t status : {PS_COMPLETING, PS_COMPLETE}) {
		std::unique_ptr<CPartFile> file = MakeDownload(wxT("done.bin"), 1000);
		file->SetStatus(status);
		file->Pause();
		EXPECT_FALSE(file->IsPaused());
		// This is the reported status, so a pause flag set by mistake would show here too.
		EXPECT_EQ(file->GetStatus(), status);
	}
}

TEST(PartFileCommands, StopLetsTheSourcesGo)
{
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("stop.bin"), 1000);
	CClientRef a = AddSource(*file, 0x1201, DS_DOWNLOADING);
	CClientRef b = AddSource(*file, 0x1202, DS_ONQUEUE);
	file->Stop(true);
	// The references a and b keep the peers alive after the download has let go of them, so they
	// can still be asked for their request file.
	EXPECT_EQ(file->GetSourceCount(), 0);
	EXPECT_TRUE(file->GetDownloadingSources().empty());
	EXPECT_EQ(a->GetRequestFile(), nullptr);
	EXPECT_EQ(b->GetRequestFile(), nullptr);
	EXPECT_EQ(file->GetStatus(true), PS_EMPTY);
}

// Gives each test an empty folder, so numbering starts at 001. Members are destroyed in reverse
// order: the two settings objects go before the folder they refer to.
class PartFileDelete : public ::testing::Test {
protected:
	void SetUp() override
	{
		temp.reset(new ScopedSetting<CFilePath>(
			CPreferenceStore::TempDir, CFilePath(wxString::FromUTF8(dir.Path().c_str()))));
		allocate.reset(new ScopedSetting<bool>(CPreferenceStore::AllocateFullFile, false));
	}

	// A download with its files in the temporary folder.
	CPartFile* Create()
	{
		// The caller owns the result. Tests that call Delete() keep a plain pointer and do not
		// touch it afterwards; the others put it in a unique_ptr.
		CPartFile* file = new CPartFile();
		file->SetFileHash(MakeHash(42));
		file->SetFileName(CFilePath(wxT("gone.bin")));
		file->SetFileSize(5000);
		// Hash, name and size are set first, because this call creates the files and picks the
		// number.
		file->CreateNew();
		return file;
	}

	TempDir dir;
	std::unique_ptr<ScopedSetting<CFilePath>> temp;
	std::unique_ptr<ScopedSetting<bool>> allocate;
};

TEST_F(PartFileDelete, RemovesEveryFileOfTheDownload)
{
	CPartFile* file = Create();
	ASSERT_EQ(file->GetPartMetFileName().GetPrintableName(), wxT("001.part.met"));
	ASSERT_TRUE(Exists(dir.File("001.part")));
	for (const char* name : {"001.part.met", "001.part.met.bak", "001.part.met.seeds"}) {
		// Only absent companions are made up, so a real state file is not overwritten with "x".
		if (!Exists(dir.File(name))) {
			std::ofstream(dir.File(name)) << "x";
		}
	}

	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	LogCapture log;
	file->Delete();
	for (const char* name : {"001.part", "001.part.met", "001.part.met.bak", "001.part.met.seeds"}) {
		EXPECT_FALSE(Exists(dir.File(name))) << name;
	}
	// Each line is looked up on its own; their order is not checked.
	for (const wchar_t* line : {L"Deleting file: gone.bin", L"\tStopped", L"\tRemoved from shared",
			 L"\tRemoved from download queue", L"\tClosed", L"\tRemoved .part.met", L"\tRemoved .part",
			 L"\tRemoved .bak", L"\tRemoved .seeds", L"Done"}) {
		EXPECT_TRUE(log.HasLine(line)) << wxString(line);
	}
	EXPECT_FALSE(log.Contains(wxT("Failed to delete")));
}

TEST_F(PartFileDelete, RemovesWhatInterruptedSavesLeftAndFreesTheNumber)
{
	CPartFile* file = Create();
	// The second download takes 002 and shows that clean-up matches its own number only.
	CPartFile* neighbour = Create();
	ASSERT_EQ(neighbour->GetPartMetFileName().GetPrintableName(), wxT("002.part.met"));
	// A save cut short before its rename, a backup cut short before its
	// rename, seeds, and a copy of an older save; the neighbour has the
	// same companions.
	const char* const companions[] = {".new", ".bak", ".bak.new", ".seeds", ".backup"};
	for (const char* number : {"001", "002"}) {
		for (const char* companion : companions) {
			std::ofstream(dir.File(std::string(number) + ".part.met" + companion)) << "x";
		}
	}

	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	LogCapture log;
	file->Delete();
	EXPECT_FALSE(Exists(dir.File("001.part")));
	EXPECT_FALSE(Exists(dir.File("001.part.met")));
	for (const char* companion : companions) {
		EXPECT_FALSE(Exists(dir.File(std::string("001.part.met") + companion))) << companion;
		EXPECT_TRUE(Exists(dir.File(std::string("002.part.met") + companion))) << companion;
	}
	EXPECT_TRUE(Exists(dir.File("002.part")));
	EXPECT_TRUE(Exists(dir.File("002.part.met")));
	for (const wchar_t* line : {L"\tRemoved .new", L"\tRemoved .bak.new", L"\tRemoved .backup"}) {
		EXPECT_TRUE(log.HasLine(line)) << wxString(line);
	}
	EXPECT_FALSE(log.Contains(wxT("Failed to delete")));

	// The number is free again.
	std::unique_ptr<CPartFile> next(Create());
	// A single leftover could hold the number back, as the next test shows for seeds, so getting
	// 001 confirms that the clean-up was complete.
	EXPECT_EQ(next->GetPartMetFileName().GetPrintableName(), wxT("001.part.met"));
	// No unique_ptr holds the neighbour, so it is ended here.
	neighbour->Delete();
}

TEST_F(PartFileDelete, SeedsLeftBehindKeepTheirNumber)
{
	// Seeds of a download that is gone name sources of another file: a new
	// download must not take them for its own.
	std::ofstream(dir.File("001.part.met.seeds")) << "x";
	std::unique_ptr<CPartFile> file(Create());
	EXPECT_EQ(file->GetPartMetFileName().GetPrintableName(), wxT("002.part.met"));
}

namespace {

// Supplies the canceled-file list that Delete() adds to, kept in a folder of the test's choosing.
class CanceledApp : public CdarnoApp {
public:
	explicit CanceledApp(const wxString& folder) { canceledFiles = new CCanceledFileSet(folder); }
	void ExitMainLoop() override {}
};

} // namespace

TEST_F(PartFileDelete, TheHashIsCanceledAndTheSearchResultsAreTold)
{
	TempDir config;
	CanceledApp app(wxString::FromUTF8(config.Path().c_str()));
	tolvo_test::SearchResultRecorder results;
	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	{
		// The inner scope ends this capture before the second one begins.
		LogCapture log;
		Create()->Delete();
		EXPECT_TRUE(log.HasLine(wxT("\tAdded to canceled file list")));
		// Five leading bytes and the 16 of the hash, 21 in all. The explicit length 5 is needed:
		// without it the string would end at the first zero byte, after two.
		EXPECT_EQ(tolvo_test::ReadFileBytes(config.File("canceled.met")),
			std::string("\x21\x01\0\0\0", 5) + std::string(reinterpret_cast<const char*>(MakeHash(42).GetHash()), 16));
		EXPECT_EQ(results.hashes, std::vector<CMD4Digest>{MakeHash(42)});
	}

	// A list that cannot be saved keeps the hash and says so.
	ASSERT_TRUE(app.canceledFiles->Erase(MakeHash(42)));
	// A folder under the name the save writes to first cannot be opened as a file, so the save
	// fails, even for root, whom permissions would not stop.
	ASSERT_EQ(0, ::mkdir(config.File("canceled.met.new").c_str(), 0700));
	LogCapture log;
	Create()->Delete();
	EXPECT_TRUE(log.Contains(wxT("Error while saving canceled.met file: "))) << log.GetText();
	EXPECT_TRUE(log.HasLine(wxT("\tAdded to canceled file list, which could not be saved"))) << log.GetText();
	EXPECT_TRUE(app.canceledFiles->IsCanceledFile(MakeHash(42)));
	// The recorder still holds the first hash; the second arrives although the save failed.
	EXPECT_EQ(results.hashes.size(), 2u);
}

TEST_F(PartFileDelete, MissingSeedsFileIsNotMentioned)
{
	CPartFile* file = Create();
	// With the category on, the absence of a line is meaningful.
	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	LogCapture log;
	file->Delete();
	EXPECT_FALSE(log.Contains(wxT(".seeds")));
	EXPECT_FALSE(Exists(dir.File("001.part")));
	EXPECT_FALSE(Exists(dir.File("001.part.met")));
}

TEST_F(PartFileDelete, PriorityIsSavedOnlyWhenItChanges)
{
	std::unique_ptr<CPartFile> file(Create());
	const std::string met = dir.File("001.part.met");
	// With the state file gone, any save shows itself by bringing it back. One removal serves the
	// next three calls, as none of them may write.
	wxRemoveFile(wxString::FromUTF8(met.c_str()));
	const uint8_t current = file->GetDownloadPriority();

	file->SetDownloadPriority(current, true, true);
	EXPECT_FALSE(Exists(met));
	// Not a download priority at all.
	file->SetDownloadPriority(PR_DL_AUTO, true, true);
	EXPECT_EQ(file->GetDownloadPriority(), current);
	EXPECT_FALSE(Exists(met));

	// Picks a valid priority that differs from the current one, whatever the default is.
	const uint8_t other = current == PR_DL_LOW ? PR_DL_HIGH : PR_DL_LOW;
	// A real change with the second argument false stays in memory; the call below changes it back
	// with true, and the file reappears.
	file->SetDownloadPriority(other, false, false);
	EXPECT_EQ(file->GetDownloadPriority(), other);
	EXPECT_FALSE(Exists(met));
	file->SetDownloadPriority(current, true, false);
	EXPECT_EQ(file->GetDownloadPriority(), current);
	EXPECT_TRUE(Exists(met));
}
