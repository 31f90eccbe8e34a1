#include "files/PartFileConvert.h"

#include "app/NotifyHooks.h"
#include "base/File.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "support/FileContents.h"
#include "support/NullGuiUpdates.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

CFilePath PathOf(const std::string& text)
{
	return CFilePath(wxString::FromUTF8(text.c_str()));
}

std::set<std::string> Entries(const std::string& folder)
{
	std::set<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(folder)) {
		names.insert(entry.path().filename().string());
	}
	return names;
}

CMD4Digest HashOf(uint8_t seed)
{
	uint8_t bytes[16];
	for (uint8_t i = 0; i < 16; ++i) {
		bytes[i] = uint8_t(seed + i);
	}
	return CMD4Digest(bytes);
}

// Writes a foreign state file: the normal layout (0xE0) or the piece layout
// (0xE1), with a name and a size.
void WriteForeignMet(const std::string& path, uint8_t version, const CMD4Digest& hash, const wxString& name,
	uint64_t size)
{
	CFile file;
	ASSERT_TRUE(file.Open(PathOf(path), CFile::OPEN_WRITE));
	file.WriteUInt8(version);
	file.WriteUInt32(version == PARTFILE_SPLITTEDVERSION ? 0 : 12345);
	file.WriteHash(hash);
	file.WriteUInt16(0);
	TagList tags;
	tags.emplace_back(TAG_FILENAME, name);
	tags.emplace_back(TAG_FILESIZE, size, 0);
	tags.WriteTo(file);
	if (version == PARTFILE_SPLITTEDVERSION) {
		file.WriteUInt8(0);
	}
	ASSERT_TRUE(file.Close());
}

// Stands in for the download queue and the main thread.
class FakeTarget : public CImportTarget {
public:
	~FakeTarget() override
	{
		for (CPartFile* download : added) {
			delete download;
		}
	}

	bool IsDownloading(const CMD4Digest& hash) override { return downloading.count(hash) != 0; }
	bool PostToMainThread(std::function<void()> call) override
	{
		calls.push_back(std::move(call));
		return true;
	}
	bool AddDownload(CPartFile* download, bool paused) override
	{
		if (refuse) {
			return false;
		}
		added.push_back(download);
		addedPaused.push_back(paused);
		return true;
	}
	void ShareFile(CPartFile* download) override { shared.push_back(download); }

	// Runs what the worker handed to the main thread.
	void RunMainThreadCalls()
	{
		std::vector<std::function<void()>> pending;
		pending.swap(calls);
		for (const auto& call : pending) {
			call();
		}
	}

	std::set<CMD4Digest> downloading;
	std::vector<std::function<void()>> calls;
	std::vector<CPartFile*> added;
	std::vector<bool> addedPaused;
	std::vector<CPartFile*> shared;
	bool refuse = false;
};

class PartFileConvertTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, ::mkdir(Temp().c_str(), 0755));
		ASSERT_EQ(0, ::mkdir(Old().c_str(), 0755));
		m_savedTemp = CPreferenceStore::TempDir;
		m_savedAllocate = CPreferenceStore::AllocateFullFile;
		CPreferenceStore::TempDir = PathOf(Temp());
		CPreferenceStore::AllocateFullFile = false;
		CPartFileConvert::SetThreadStartEnabled(false);
		CPartFileConvert::SetImportTarget(&m_target);
	}

	void TearDown() override
	{
		for (const ConvertInfo& info : CPartFileConvert::GetJobs()) {
			CPartFileConvert::RemoveJob(info.id);
		}
		CPartFileConvert::SetImportTarget(nullptr);
		CPartFileConvert::SetThreadStartEnabled(true);
		CPreferenceStore::TempDir = m_savedTemp;
		CPreferenceStore::AllocateFullFile = m_savedAllocate;
	}

	std::string Temp() const { return m_dir.File("temp"); }
	std::string Old() const { return m_dir.File("old"); }

	// The single job's current state.
	ConvertInfo OnlyJob() const
	{
		const std::vector<ConvertInfo> jobs = CPartFileConvert::GetJobs();
		EXPECT_EQ(1u, jobs.size());
		return jobs.empty() ? ConvertInfo() : jobs.front();
	}

	// A foreign download of the normal layout: its data file is shorter than
	// the size, so it is unfinished.
	void MakeNormalDownload(const std::string& data = std::string(600, 'd'))
	{
		WriteForeignMet(Old() + "/001.part.met", PARTFILE_VERSION, HashOf(1), wxT("film.mkv"), 1000);
		ASSERT_TRUE(WriteFileBytes(Old() + "/001.part", data));
		ASSERT_TRUE(WriteFileBytes(Old() + "/001.part.met.bak", "bak"));
		ASSERT_TRUE(WriteFileBytes(Old() + "/001.part.met.seeds", "seeds"));
		// Files of the same title that the import did not take.
		ASSERT_TRUE(WriteFileBytes(Old() + "/001.txt", "notes"));
		ASSERT_TRUE(WriteFileBytes(Old() + "/001.part.2", "other"));
	}

	void Import(bool removeSource)
	{
		CPartFileConvert::AddJob(PathOf(Old() + "/001.part.met"), removeSource);
		CPartFileConvert::RunQueuedJobs();
	}

	TempDir m_dir;
	FakeTarget m_target;
	CFilePath m_savedTemp;
	bool m_savedAllocate = false;
};

TEST_F(PartFileConvertTest, ScanFindsStateFilesInSubFoldersWithoutFollowingLinks)
{
	ASSERT_TRUE(WriteFileBytes(Old() + "/001.part.met", "x"));
	ASSERT_TRUE(WriteFileBytes(Old() + "/001.part", "x"));
	ASSERT_EQ(0, ::mkdir((Old() + "/sub").c_str(), 0755));
	ASSERT_TRUE(WriteFileBytes(Old() + "/sub/007.part.met", "x"));
	// A link back up the tree is not scanned again.
	ASSERT_EQ(0, ::symlink(Old().c_str(), (Old() + "/sub/loop").c_str()));

	EXPECT_EQ(1u, CPartFileConvert::ScanFolder(PathOf(Old()), false));

	const std::vector<ConvertInfo> jobs = CPartFileConvert::GetJobs();
	ASSERT_EQ(2u, jobs.size());
	std::set<std::string> sources;
	for (const ConvertInfo& info : jobs) {
		EXPECT_EQ(uint32_t(CONV_QUEUE), info.state);
		sources.insert(std::string(info.source.GetPrintableName().utf8_str()));
	}
	EXPECT_EQ((std::set<std::string>{Old() + "/001.part.met", Old() + "/sub/007.part.met"}), sources);
	EXPECT_NE(jobs[0].id, jobs[1].id);
	EXPECT_EQ(0u, CPartFileConvert::ScanFolder(PathOf(m_dir.File("missing")), false));
}

TEST_F(PartFileConvertTest, RetryAndRemoveFollowTheJobState)
{
	// A file that is no state file fails as a bad format.
	ASSERT_TRUE(WriteFileBytes(Old() + "/001.part.met", "not a state file"));
	CPartFileConvert::AddJob(PathOf(Old() + "/001.part.met"), true);
	CPartFileConvert::AddJob(PathOf(Old() + "/gone.part.met"), true);
	ASSERT_EQ(uint32_t(CONV_QUEUE), OnlyJob().state);
	CPartFileConvert::RunQueuedJobs();
	const ConvertInfo failed = OnlyJob();
	EXPECT_EQ(uint32_t(CONV_BADFORMAT), failed.state);
	EXPECT_TRUE(Entries(Temp()).empty());
	EXPECT_EQ("not a state file", ReadFileBytes(Old() + "/001.part.met"));

	// Through the import dialog's callbacks.
	CPartFileConvert::RegisterNotifyHooks(true);
	VeskNotify::RetryImportJob(failed.id);
	EXPECT_EQ(uint32_t(CONV_QUEUE), OnlyJob().state);
	VeskNotify::RemoveImportJob(failed.id + 1000);
	EXPECT_EQ(1u, CPartFileConvert::GetJobs().size());
	VeskNotify::RemoveImportJob(failed.id);
	EXPECT_TRUE(CPartFileConvert::GetJobs().empty());
	CPartFileConvert::RegisterNotifyHooks(false);
}

// Every report of a job carries a higher revision than the one before, so
// the GUI can tell an older report that arrives late; a snapshot taken
// afterwards is newer than all of them.
TEST_F(PartFileConvertTest, ReportsOfAJobAreNumberedInTheOrderTheyWereTaken)
{
	struct Recorder : tolvo_test::NullGuiUpdates {
		void ShowImportJob(const ConvertInfo& info) override { reports.push_back(info); }
		std::vector<ConvertInfo> reports;
	} gui;
	VeskNotify::SetGuiUpdates(&gui);
	MakeNormalDownload();
	Import(false);
	m_target.RunMainThreadCalls();
	VeskNotify::SetGuiUpdates(nullptr);

	ASSERT_GE(gui.reports.size(), 3u);
	EXPECT_EQ(uint32_t(CONV_QUEUE), gui.reports.front().state);
	EXPECT_EQ(uint32_t(CONV_OK), gui.reports.back().state);
	for (size_t i = 1; i < gui.reports.size(); ++i) {
		EXPECT_GT(gui.reports[i].revision, gui.reports[i - 1].revision) << i;
	}
	EXPECT_GT(OnlyJob().revision, gui.reports.back().revision);
}

// A download past 4 GiB keeps its whole size in what the GUI is told.
TEST_F(PartFileConvertTest, ReportsCarryTheWholeSizeOfALargeDownload)
{
	const uint64_t size = 5ull * 1024 * 1024 * 1024 + 7;
	WriteForeignMet(Old() + "/001.part.met", PARTFILE_VERSION_LARGEFILE, HashOf(3), wxT("large.iso"), size);
	ASSERT_TRUE(WriteFileBytes(Old() + "/001.part", std::string(600, 'd')));
	Import(false);
	m_target.RunMainThreadCalls();

	const ConvertInfo job = OnlyJob();
	EXPECT_EQ(size, job.size) << job.state;
	EXPECT_EQ(600u, job.spaceNeeded);
}

TEST_F(PartFileConvertTest, MovedImportDeletesOnlyWhatItTook)
{
	MakeNormalDownload();
	Import(true);

	// Handed over: nothing of the source is gone before the queue took it.
	ASSERT_EQ(1u, m_target.calls.size());
	EXPECT_EQ(uint32_t(CONV_INPROGRESS), OnlyJob().state);
	EXPECT_TRUE(PathExists(Old() + "/001.part.met"));
	m_target.RunMainThreadCalls();

	const ConvertInfo job = OnlyJob();
	EXPECT_EQ(uint32_t(CONV_OK), job.state);
	EXPECT_EQ(1000u, job.size);
	EXPECT_EQ(0u, job.spaceNeeded);
	EXPECT_EQ(HashOf(1).Encode(), job.fileHash);
	ASSERT_EQ(1u, m_target.added.size());
	EXPECT_EQ(CPreferenceStore::AddNewFilesPaused, m_target.addedPaused[0]);
	EXPECT_EQ(wxT("film.mkv"), m_target.added[0]->GetFileName().GetPrintableName());
	EXPECT_EQ(std::string(600, 'd'), ReadFileBytes(Temp() + "/001.part"));
	EXPECT_TRUE(PathExists(Temp() + "/001.part.met"));
	EXPECT_EQ((std::set<std::string>{"001.txt", "001.part.2"}), Entries(Old()));

	// A completed job stays completed.
	CPartFileConvert::RetryJob(job.id);
	EXPECT_EQ(uint32_t(CONV_OK), OnlyJob().state);
	EXPECT_TRUE(m_target.calls.empty());
}

TEST_F(PartFileConvertTest, CopiedImportLeavesTheSource)
{
	MakeNormalDownload();
	Import(false);
	m_target.RunMainThreadCalls();

	EXPECT_EQ(uint32_t(CONV_OK), OnlyJob().state);
	EXPECT_EQ(600u, OnlyJob().spaceNeeded);
	EXPECT_EQ(std::string(600, 'd'), ReadFileBytes(Temp() + "/001.part"));
	EXPECT_EQ(std::string(600, 'd'), ReadFileBytes(Old() + "/001.part"));
	EXPECT_EQ(6u, Entries(Old()).size());
}

TEST_F(PartFileConvertTest, PreallocatedImportKeepsItsData)
{
	// With preallocation on, the new download's allocation runs beside the
	// import; the data is still the imported one.
	CPreferenceStore::AllocateFullFile = true;
	MakeNormalDownload();
	Import(true);
	m_target.RunMainThreadCalls();

	EXPECT_EQ(uint32_t(CONV_OK), OnlyJob().state);
	ASSERT_EQ(1u, m_target.added.size());
	EXPECT_NE(uint8_t(PS_ALLOCATING), m_target.added[0]->GetStatus(true));
	EXPECT_EQ(std::string(600, 'd'), ReadFileBytes(Temp() + "/001.part").substr(0, 600));
}

TEST_F(PartFileConvertTest, RefusedDownloadPutsTheSourceBack)
{
	// Another download of the file was queued while this one was imported.
	MakeNormalDownload();
	m_target.refuse = true;
	Import(true);
	m_target.RunMainThreadCalls();

	EXPECT_EQ(uint32_t(CONV_ALREADYEXISTS), OnlyJob().state);
	EXPECT_EQ(std::string(600, 'd'), ReadFileBytes(Old() + "/001.part"));
	EXPECT_TRUE(PathExists(Old() + "/001.part.met"));
	EXPECT_TRUE(PathExists(Old() + "/001.part.met.bak"));
	EXPECT_TRUE(Entries(Temp()).empty());
}

TEST_F(PartFileConvertTest, QueuedHashCreatesNothing)
{
	MakeNormalDownload();
	m_target.downloading.insert(HashOf(1));
	Import(true);

	EXPECT_TRUE(m_target.calls.empty());
	EXPECT_EQ(uint32_t(CONV_ALREADYEXISTS), OnlyJob().state);
	EXPECT_TRUE(Entries(Temp()).empty());
	EXPECT_EQ(6u, Entries(Old()).size());
}

// A download of the piece layout with pieces 1, 2 and 5 of six parts, and
// files that only look like pieces.
std::string MakePieceDownload(const std::string& old)
{
	const std::string folder = old + "/pieces";
	EXPECT_EQ(0, ::mkdir(folder.c_str(), 0755));
	WriteForeignMet(folder + "/003.part.met", PARTFILE_SPLITTEDVERSION, HashOf(3), wxT("big.iso"), 6 * PARTSIZE - 100);
	EXPECT_TRUE(WriteFileBytes(folder + "/003.1.part", "one"));
	EXPECT_TRUE(WriteFileBytes(folder + "/003.2.part", "two"));
	EXPECT_TRUE(WriteFileBytes(folder + "/003.5.part", "five"));
	// Piece 0, a piece past the end of the file and a name without a number
	// are neither copied nor deleted.
	EXPECT_TRUE(WriteFileBytes(folder + "/003.0.part", "zero"));
	EXPECT_TRUE(WriteFileBytes(folder + "/003.4000000.part", "far"));
	EXPECT_TRUE(WriteFileBytes(folder + "/003.x.part", "x"));
	return folder;
}

TEST_F(PartFileConvertTest, PiecesLandAtTheirPartsAndForeignNumbersAreBounded)
{
	const std::string folder = MakePieceDownload(Old());
	CPartFileConvert::AddJob(PathOf(folder + "/003.part.met"), true);
	CPartFileConvert::RunQueuedJobs();
	m_target.RunMainThreadCalls();

	const ConvertInfo job = OnlyJob();
	ASSERT_EQ(uint32_t(CONV_OK), job.state);
	EXPECT_EQ(uint32_t(5 * PARTSIZE), job.spaceNeeded);
	const std::string data = ReadFileBytes(Temp() + "/001.part");
	ASSERT_GE(data.size(), 4 * PARTSIZE + 4);
	EXPECT_EQ("one", data.substr(0, 3));
	EXPECT_EQ("two", data.substr(PARTSIZE, 3));
	EXPECT_EQ("five", data.substr(4 * PARTSIZE, 4));
	EXPECT_EQ(std::string(PARTSIZE - 3, '\0'), data.substr(3, PARTSIZE - 3));
	EXPECT_EQ((std::set<std::string>{"003.0.part", "003.4000000.part", "003.x.part"}), Entries(folder));
}

TEST_F(PartFileConvertTest, CopiedPiecesStay)
{
	const std::string folder = MakePieceDownload(Old());
	CPartFileConvert::AddJob(PathOf(folder + "/003.part.met"), false);
	CPartFileConvert::RunQueuedJobs();
	m_target.RunMainThreadCalls();

	EXPECT_EQ(uint32_t(CONV_OK), OnlyJob().state);
	EXPECT_EQ(7u, Entries(folder).size());
	EXPECT_EQ("five", ReadFileBytes(Temp() + "/001.part").substr(4 * PARTSIZE, 4));
}

TEST_F(PartFileConvertTest, StopThreadWaitsForTheWorker)
{
	ASSERT_TRUE(WriteFileBytes(Old() + "/001.part.met", "not a state file"));
	CPartFileConvert::SetThreadStartEnabled(true);
	CPartFileConvert::AddJob(PathOf(Old() + "/001.part.met"), true);
	CPartFileConvert::StopThread();

	// Either the worker was stopped (and dropped its jobs) or it had
	// finished the job already; it is gone in both cases.
	for (const ConvertInfo& info : CPartFileConvert::GetJobs()) {
		EXPECT_EQ(uint32_t(CONV_BADFORMAT), info.state);
	}
	EXPECT_TRUE(Entries(Temp()).empty());
	CPartFileConvert::StopThread();
}

TEST_F(PartFileConvertTest, WorkerThatEndedByItselfIsJoinedBeforeTheNextOne)
{
	// Each job ends the worker (nothing else is queued); the next job finds
	// the ended worker, joins it and starts a fresh one.
	CPartFileConvert::SetThreadStartEnabled(true);
	for (int i = 1; i <= 3; ++i) {
		const std::string met = Old() + "/00" + std::to_string(i) + ".part.met";
		ASSERT_TRUE(WriteFileBytes(met, "not a state file"));
		CPartFileConvert::AddJob(PathOf(met), false);
		bool done = false;
		for (int wait = 0; wait < 20000 && !done; ++wait) {
			done = true;
			for (const ConvertInfo& info : CPartFileConvert::GetJobs()) {
				done = done && info.state == uint32_t(CONV_BADFORMAT);
			}
			if (!done) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}
		ASSERT_TRUE(done) << i;
	}
	EXPECT_EQ(3u, CPartFileConvert::GetJobs().size());
	CPartFileConvert::StopThread();
	EXPECT_TRUE(Entries(Temp()).empty());
}

TEST(PartFileConvertPiecesTest, FindsOnlyNumberedPiecesInsideTheFile)
{
	TempDir dir;
	for (const char* name : {"007.1.part", "007.3.part", "007.0.part", "007.4.part", "007.99.part", "007.x.part",
			 "007.-1.part", "007.1.part.bak", "0071.2.part", "007.part", "007.1234567890123.part"}) {
		ASSERT_TRUE(WriteFileBytes(dir.File(name), "p"));
	}
	// A pipe would block the reader forever.
	ASSERT_EQ(0, ::mkfifo(dir.File("007.2.part").c_str(), 0644));
	// Three parts: pieces 1 to 3 only.
	const auto pieces = CPartFileConvert::FindPieceFiles(PathOf(dir.Path()), wxT("007"), 2 * PARTSIZE + 1);
	std::set<uint32_t> numbers;
	for (const ConvertPiece& piece : pieces) {
		numbers.insert(piece.number);
		EXPECT_EQ(dir.Path(), std::string(piece.path.GetPath().GetPrintableName().utf8_str()));
	}
	EXPECT_EQ((std::set<uint32_t>{1, 3}), numbers);
	EXPECT_EQ(2u, pieces.size());
	EXPECT_TRUE(CPartFileConvert::FindPieceFiles(PathOf(dir.Path()), wxT("007"), 0).empty());
}

} // namespace
