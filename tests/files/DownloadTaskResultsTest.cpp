// The results of a download's background tasks (hashing, completion,
// allocation) as the application's handlers receive them: each result finds
// the download that asked for it by its serial, never by an address that a
// newer download may have taken; a completing download can be neither
// deleted nor saved back into the temporary folder; and the end of a
// completion runs the user's command with every placeholder filled.

#include "app/App.h"
#include "app/AppEvents.h"
#include "app/Notify.h"
#include "app/UserEventCommands.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "base/TaskScheduler.h"
#include "files/CanceledFileSet.h"
#include "files/DownloadQueue.h"
#include "files/FileTasks.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/PartFileTestAccess.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

using tolvo_test::EventLoopFixture;
using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::ReferenceFile;
using tolvo_test::ScopedDebugCategory;
using tolvo_test::ScopedSetting;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using Access = CPartFileTestAccess;

namespace {

// An application object whose start-up never ran, holding only a download
// queue (with its notification hooks, through which the GUI and External
// Connections reach downloads) and the known-file list that takes over the
// completed ones.
class TaskTestApp : public CdarnoApp {
public:
	explicit TaskTestApp(const std::string& configDir)
	{
		knownFiles = new CKnownFileList(wxString::FromUTF8(configDir.c_str()));
		downloadQueue = new CDownloadQueue();
		SetDownloadQueueHooks(downloadQueue);
	}
	void ExitMainLoop() override {}
};

// Keeps the posted event instead of queueing it to the application.
template <typename Task>
class Recording : public Task {
public:
	using Task::Task;

	std::unique_ptr<wxEvent> event;

	// The event, which the caller hands to the handler.
	template <typename Event>
	Event& Take()
	{
		EXPECT_NE(nullptr, event);
		return dynamic_cast<Event&>(*event);
	}

protected:
	bool PostEvent(wxEvent* posted) override
	{
		event.reset(posted);
		return true;
	}
};

std::set<std::string> Entries(const std::string& folder)
{
	std::set<std::string> names;
	for (const auto& entry : std::filesystem::directory_iterator(folder)) {
		names.insert(entry.path().filename().string());
	}
	return names;
}

class DownloadTaskResults : public ::testing::Test {
protected:
	DownloadTaskResults()
		: m_app(m_dir.Path())
		, m_temp(CPreferenceStore::TempDir, Path(Temp()))
		, m_incoming(CPreferenceStore::IncomingDir, Path(Incoming()))
		, m_allocate(CPreferenceStore::AllocateFullFile, false)
		, m_checkSpace(CPreferenceStore::CheckDiskspace, false)
	{
	}

	void SetUp() override
	{
		ASSERT_EQ(0, ::mkdir(Temp().c_str(), 0755));
		ASSERT_EQ(0, ::mkdir(Incoming().c_str(), 0755));
		CSHAHashSet::SetStoreFolder(wxString::FromUTF8(m_dir.Path().c_str()));
		// The tests run the tasks themselves, at the moments they choose;
		// whatever a download queues is discarded.
		CTaskScheduler::Terminate();
	}
	void TearDown() override { CSHAHashSet::SetStoreFolder(wxString()); }

	static CFilePath Path(const std::string& text) { return CFilePath(wxString::FromUTF8(text.c_str())); }
	std::string Temp() const { return m_dir.File("temp"); }
	std::string Incoming() const { return m_dir.File("incoming"); }
	std::string StorePath() const { return m_dir.File("known2_64.met"); }

	// A queued download of the reference.
	CPartFile* Queue(const ReferenceFile& reference, const wxString& name)
	{
		CPartFile* file = tolvo_test::MakeDownload(reference, name).release();
		EXPECT_TRUE(m_app.downloadQueue->AddDownload(file, false, 0));
		return file;
	}

	// Writes the reference's bytes [start, end] into the download.
	static void Feed(CPartFile& file, const ReferenceFile& reference, uint64_t start, uint64_t end)
	{
		for (uint64_t at = start; at <= end;) {
			const uint64_t blockEnd = std::min(end, at + EMBLOCKSIZE - 1 - (at % PARTSIZE) % EMBLOCKSIZE);
			const uint64_t partEnd = at - at % PARTSIZE + PARTSIZE - 1;
			const uint64_t last = std::min(blockEnd, partEnd);
			file.BufferReceivedData(reference.At(at), static_cast<uint32_t>(last - at + 1), at, last, nullptr, nullptr);
			at = last + 1;
		}
		file.FlushWriteBuffer();
	}

	// The hashing task the download queues for its data file, run here.
	static std::unique_ptr<Recording<CHashingTask>> HashDataFile(CPartFile& file)
	{
		std::unique_ptr<Recording<CHashingTask>> task(
			new Recording<CHashingTask>(file.GetFilePath(), file.GetPartMetFileName().RemoveExtension(), &file));
		task->Entry();
		return task;
	}

	TempDir m_dir;
	TaskTestApp m_app;

private:
	ScopedSetting<CFilePath> m_temp;
	ScopedSetting<CFilePath> m_incoming;
	ScopedSetting<bool> m_allocate;
	ScopedSetting<bool> m_checkSpace;
};

TEST_F(DownloadTaskResults, AResultNeverReachesADownloadThatTookTheAddressOfItsOwn)
{
	// A result of a deleted download carries its serial and, once another
	// download was made at the freed address, a pointer to that one: it is
	// dropped, and the newer download's own results are applied.
	const ReferenceFile reference(2 * PARTSIZE + 5000, 3);
	CPartFile* gone = Queue(reference, wxT("gone.bin"));
	const uint64_t goneSerial = gone->GetSerial();
	ASSERT_TRUE(gone->Delete());

	const ReferenceFile newer(PARTSIZE + 700, 4);
	CPartFile* current = Queue(newer, wxT("current.bin"));
	ASSERT_NE(goneSerial, current->GetSerial());
	Feed(*current, newer, 0, PARTSIZE - 1);
	Access::SetStatusByte(*current, PS_WAITINGFORHASH);
	std::unique_ptr<Recording<CHashingTask>> hashing = HashDataFile(*current);
	CHashingEvent& own = hashing->Take<CHashingEvent>();
	ASSERT_EQ(current->GetSerial(), own.GetOwnerSerial());

	LogCapture log;
	// Applied, any of these would change the download; its result is freed
	// (the leak check would see it otherwise).
	CHashingEvent stale(VESK_EVT_HASHING, current, new CKnownFile(), wxString(), goneSerial);
	m_app.OnHashingFinished(stale);
	EXPECT_EQ(PS_WAITINGFORHASH, current->GetStatus(true));
	CCompletionEvent staleCompletion(current, goneSerial, false, Path(Incoming() + "/current.bin"));
	m_app.OnCompletionFinished(staleCompletion);
	EXPECT_TRUE(m_app.downloadQueue->ContainsFile(current));
	EXPECT_EQ(PS_WAITINGFORHASH, current->GetStatus(true));
	CAllocFinishedEvent staleAllocation(current, goneSerial, true, 0);
	m_app.OnAllocFinished(staleAllocation);
	EXPECT_FALSE(current->IsStopped());
	EXPECT_FALSE(log.Contains(wxT("current.bin")));

	m_app.OnHashingFinished(own);
	EXPECT_TRUE(log.Contains(wxT("Finished rehashing current.bin")));
	EXPECT_EQ(PS_READY, current->GetStatus(true));
	CAllocFinishedEvent ownAllocation(current, current->GetSerial(), true, 0);
	m_app.OnAllocFinished(ownAllocation);
	EXPECT_TRUE(current->IsStopped());
}

TEST_F(DownloadTaskResults, ACompletingDownloadIsNeitherDeletedNorSavedUntilItIsDone)
{
	const ReferenceFile reference(PARTSIZE + 123456, 5);
	CPartFile* file = Queue(reference, wxT("movie.avi"));
	Feed(*file, reference, 0, reference.Size() - 1);
	ASSERT_TRUE(file->GetGapList().IsComplete());
	const std::string met = Temp() + "/001.part.met";
	const std::string data = Temp() + "/001.part";
	ASSERT_TRUE(PathExists(met));

	LogCapture log;
	// Whatever the GUI or a remote front-end asks meanwhile: a delete is
	// refused, a priority or category change writes nothing (and reports
	// no failure).
	auto meddle = [&](const char* stage) {
		SCOPED_TRACE(stage);
		log.Clear();
		const std::string before = ReadFileBytes(met);
		VeskNotify::DeleteDownload(file);
		EXPECT_TRUE(log.HasLine(wxT("Cannot delete 'movie.avi' while it is being completed")));
		EXPECT_FALSE(log.Contains(wxT("Deleting file")));
		EXPECT_TRUE(m_app.downloadQueue->ContainsFile(file));
		const uint8_t priority = file->GetDownloadPriority() == PR_DL_LOW ? PR_DL_HIGH : PR_DL_LOW;
		VeskNotify::SetDownloadPriority(file, priority, true);
		VeskNotify::SetDownloadCategory(file, 0);
		VeskNotify::ResumeDownload(file);
		EXPECT_EQ(PS_COMPLETING, file->GetStatus(true));
		EXPECT_EQ(before, ReadFileBytes(met));
		EXPECT_FALSE(log.Contains(wxT("ERROR while saving partfile")));
	};

	// The whole file is hashed once more.
	file->CompleteFile(false);
	ASSERT_EQ(PS_COMPLETING, file->GetStatus(true));
	std::unique_ptr<Recording<CHashingTask>> hashing = HashDataFile(*file);
	meddle("hashing");
	EXPECT_TRUE(PathExists(data));
	EXPECT_TRUE(PathExists(met));

	// The hash agrees: the move into the incoming folder is queued.
	m_app.OnHashingFinished(hashing->Take<CHashingEvent>());
	ASSERT_EQ(PS_COMPLETING, file->GetStatus(true));
	meddle("queued");
	Recording<CCompletionTask> completion(file);
	completion.Entry();
	completion.OnExit();
	// The task has moved the data and removed the state files; nothing
	// brings them back before its result arrives.
	meddle("moved");
	EXPECT_EQ(std::set<std::string>{}, Entries(Temp()));

	m_app.OnCompletionFinished(completion.Take<CCompletionEvent>());
	EXPECT_EQ(PS_COMPLETE, file->GetStatus(true));
	EXPECT_FALSE(m_app.downloadQueue->ContainsFile(file));
	EXPECT_EQ(file, m_app.downloadQueue->GetFileByHash(reference.fileHash));
	EXPECT_TRUE(log.Contains(wxT("Finished downloading: movie.avi")));
	const std::string done = ReadFileBytes(Incoming() + "/movie.avi");
	EXPECT_TRUE(done == std::string(reference.bytes.begin(), reference.bytes.end()));
	EXPECT_EQ(std::set<std::string>{}, Entries(Temp()));
	// Only the tree of the finished file went to the store.
	EXPECT_EQ(AICH_HASHSETCOMPLETE, file->GetAICHHashset()->GetStatus());
	EXPECT_TRUE(PathExists(StorePath()));
}

// Sets the core command of a user event to a script that writes the
// arguments after the placeholders' expansion, one a line, into the output
// file (complete once it appears); the row comes back afterwards.
class RecordedUserEvent {
public:
	RecordedUserEvent(CUserEventTable::EventType event, const std::string& folder, const std::string& placeholders)
		: m_row(CUserEventTable::GetRow(event))
		, m_saved(m_row)
		, m_out(folder + "/" + wxString(m_row.key).ToStdString() + ".txt")
	{
		const std::string script = folder + "/record.sh";
		WriteFileBytes(script,
			"#!/bin/sh\nout=\"$1\"; shift\nprintf '%s\\n' \"$@\" > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\n");
		::chmod(script.c_str(), 0755);
		m_row.coreEnabled = true;
		m_row.coreCommand = wxString::FromUTF8(("'" + script + "' '" + m_out + "' " + placeholders).c_str());
	}
	~RecordedUserEvent() { m_row = m_saved; }
	RecordedUserEvent(const RecordedUserEvent&) = delete;
	RecordedUserEvent& operator=(const RecordedUserEvent&) = delete;

	const std::string& Output() const { return m_out; }

private:
	CUserEventRow& m_row;
	const CUserEventRow m_saved;
	const std::string m_out;
};

TEST_F(DownloadTaskResults, TheCompletedEventCommandGetsEveryPlaceholder)
{
	EventLoopFixture loop;
	LogCapture log;
	RecordedUserEvent recorded(
		CUserEventTable::DownloadCompleted, m_dir.Path(), "%NAME %HASH %SIZE %DLACTIVETIME %FILE");
	const std::string out = recorded.Output();

	const ReferenceFile reference(300000, 7);
	CPartFile* file = Queue(reference, wxT("song.ogg"));
	Access::SetActiveSeconds(*file, 3725);
	Feed(*file, reference, 0, reference.Size() - 1);
	file->CompleteFile(true);
	Recording<CCompletionTask> completion(file);
	completion.Entry();
	completion.OnExit();
	m_app.OnCompletionFinished(completion.Take<CCompletionEvent>());
	ASSERT_EQ(PS_COMPLETE, file->GetStatus(true));

	ASSERT_TRUE(loop.PumpUntil([&] { return PathExists(out); }));
	const std::string expected = "song.ogg\n" + std::string(reference.fileHash.Encode().utf8_str()) + "\n300000\n" +
		std::string(FormatDuration(3725).utf8_str()) + "\n" + Incoming() + "/song.ogg\n";
	EXPECT_EQ(expected, ReadFileBytes(out));
	// The watcher of the command is done before the test ends.
	EXPECT_TRUE(loop.PumpUntil([&] { return log.Contains(wxT("has finished with status code '0'")); }));
}

TEST_F(DownloadTaskResults, AFailedCompletionKeepsTheFileRunsBothCommandsAndAllowsTheDelete)
{
	// Completion that fails leaves the download erroneous and paused with
	// all its files in the temporary folder: that is the path both commands
	// get, and from then on the user may delete it.
	EventLoopFixture loop;
	LogCapture log;
	RecordedUserEvent error(CUserEventTable::ErrorOnCompletion, m_dir.Path(), "%FILE");
	RecordedUserEvent completed(CUserEventTable::DownloadCompleted, m_dir.Path(), "%FILE %NAME");
	const ReferenceFile reference(80000, 8);
	CPartFile* file = Queue(reference, wxT("clip.mkv"));
	Feed(*file, reference, 0, reference.Size() - 1);
	file->CompleteFile(true);
	ASSERT_EQ(PS_COMPLETING, file->GetStatus(true));
	CompletionJob job;
	job.metPath = file->GetFullMetPath();
	job.fileName = file->GetFileName();
	job.incomingFolder = Path(m_dir.File("no-such-folder"));
	Recording<CCompletionTask> completion(file, job);
	completion.Entry();
	completion.OnExit();
	m_app.OnCompletionFinished(completion.Take<CCompletionEvent>());
	EXPECT_EQ(PS_ERROR, file->GetStatus(true));
	EXPECT_TRUE(file->IsPaused());
	EXPECT_TRUE(PathExists(Temp() + "/001.part"));
	EXPECT_TRUE(PathExists(Temp() + "/001.part.met"));

	ASSERT_TRUE(loop.PumpUntil([&] { return PathExists(error.Output()) && PathExists(completed.Output()); }));
	EXPECT_EQ(Temp() + "/001.part\n", ReadFileBytes(error.Output()));
	EXPECT_EQ(Temp() + "/001.part\nclip.mkv\n", ReadFileBytes(completed.Output()));
	// Both watchers are done before the delete.
	EXPECT_TRUE(loop.PumpUntil([&] {
		const wxString text = log.GetText();
		const size_t first = text.find(wxT("has finished with status code '0'"));
		return first != wxString::npos && text.find(wxT("has finished with status code '0'"), first + 1) != wxString::npos;
	}));

	VeskNotify::DeleteDownload(file);
	EXPECT_TRUE(log.Contains(wxT("Deleting file: clip.mkv")));
	EXPECT_FALSE(log.Contains(wxT("Cannot delete")));
	EXPECT_EQ(0u, m_app.downloadQueue->GetFileCount());
	EXPECT_EQ(std::set<std::string>{}, Entries(Temp()));
}

} // namespace

TEST_F(DownloadTaskResults, ADeletedDownloadsWaitingAllocationNeitherBlocksNorTouchesTheNext)
{
	ScopedSetting<bool> allocate(CPreferenceStore::AllocateFullFile, true);
	ScopedSetting<bool> paused(CPreferenceStore::AddNewFilesPaused, false);
	// A task of higher priority holds the worker until the test lets it go.
	struct Holder : CThreadTask {
		std::atomic<bool>& release;
		explicit Holder(std::atomic<bool>& flag) : CThreadTask(wxT("Holder"), wxString(), 3), release(flag) {}
		void Entry() override
		{
			while (!release && !TestDestroy()) {
				std::this_thread::sleep_for(std::chrono::milliseconds(2));
			}
		}
	};
	// Runs after every allocation.
	struct Marker : CThreadTask {
		std::atomic<bool>& done;
		explicit Marker(std::atomic<bool>& flag) : CThreadTask(wxT("Marker"), wxString(), -1), done(flag) {}
		void Entry() override { done = true; }
	};
	std::atomic<bool> release{false};
	std::atomic<bool> done{false};
	CTaskScheduler::Start();
	ASSERT_TRUE(CTaskScheduler::AddTask(new Holder(release)));

	const ReferenceFile larger(3 * PARTSIZE, 8);
	CPartFile* gone = Queue(larger, wxT("gone.bin"));
	ASSERT_EQ(PS_ALLOCATING, gone->GetStatus(true));
	const CFilePath dataPath = gone->GetDataFilePath();
	ASSERT_TRUE(gone->Delete());

	// The next download takes the same number while the old allocation
	// still waits in the queue.
	const ReferenceFile smaller(PARTSIZE / 2, 9);
	CPartFile* current = Queue(smaller, wxT("current.bin"));
	ASSERT_EQ(dataPath, current->GetDataFilePath());
	EXPECT_EQ(PS_ALLOCATING, current->GetStatus(true));

	ASSERT_TRUE(CTaskScheduler::AddTask(new Marker(done)));
	release = true;
	for (int i = 0; i < 3000 && !done; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_TRUE(done);
	m_app.ProcessPendingEvents();
	CTaskScheduler::Terminate();

	// Its own allocation ran: the download is ready, and its data file has
	// its own size, not the deleted download's.
	EXPECT_EQ(PS_EMPTY, current->GetStatus(true));
	EXPECT_FALSE(current->IsStopped());
	struct stat status = {};
	ASSERT_EQ(0, ::stat((Temp() + "/001.part").c_str(), &status));
	EXPECT_EQ(off_t(smaller.Size()), status.st_size);
	EXPECT_GE(uint64_t(status.st_blocks) * 512, smaller.Size());
}

TEST_F(DownloadTaskResults, ACanceledListThatCannotBeSavedDoesNotHoldUpTheCompletion)
{
	m_app.canceledFiles = new CCanceledFileSet(wxString::FromUTF8(m_dir.Path().c_str()));
	const ReferenceFile reference(300000, 10);
	ASSERT_TRUE(m_app.canceledFiles->Insert(reference.fileHash));
	// The safe write of the list cannot make its temporary file.
	ASSERT_EQ(0, ::mkdir(m_dir.File("canceled.met.new").c_str(), 0700));

	CPartFile* file = Queue(reference, wxT("again.bin"));
	Feed(*file, reference, 0, reference.Size() - 1);
	file->CompleteFile(true);
	Recording<CCompletionTask> completion(file);
	completion.Entry();
	completion.OnExit();
	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	LogCapture log;
	m_app.OnCompletionFinished(completion.Take<CCompletionEvent>());

	EXPECT_EQ(PS_COMPLETE, file->GetStatus(true));
	EXPECT_TRUE(log.Contains(wxT("Finished downloading: again.bin")));
	EXPECT_TRUE(log.Contains(wxT("Error while saving canceled.met file: "))) << log.GetText();
	EXPECT_TRUE(log.HasLine(wxT("Removed again.bin from canceled file list, which could not be saved")))
		<< log.GetText();
	EXPECT_FALSE(m_app.canceledFiles->IsCanceledFile(reference.fileHash));
	EXPECT_FALSE(PathExists(m_dir.File("canceled.met")));
}
