/*
 * Checks the background tasks that hash files and tidy the AICH store, and the application
 * handlers that take their results. A recording subclass keeps the events a task would post; the
 * test calls Entry() on its own thread, then looks at the event, the CKnownFile it carries and the
 * store file. One test runs the real scheduler and lets the main thread process the events, which
 * is where files are added and saved. The handler tests pass events straight to a TestApp and
 * check which AICH sets are taken over.
 */
#include "files/FileTasks.h"

#include "app/App.h"
#include "app/AppEvents.h"
#include "base/MemFile.h"
#include "base/TaskScheduler.h"
#include "files/AICHTestUtil.h"
#include "files/FileHasher.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/KnownMetTestUtil.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SHA.h"
#include "files/SHAHashSet.h"
#include "files/SharedFileList.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WxText.h"

#include <gtest/gtest.h>

#include <wx/app.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using known_test::HashOf;
using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using tolvo_test::Wx;

namespace {

// Keeps what the task posts instead of queueing it to the application, and
// lets a test act (or ask the task to stop) where the task checks for it.
class RecordingHashingTask : public CHashingTask {
public:
	using CHashingTask::CHashingTask;

	std::vector<std::unique_ptr<wxEvent>> events;
	std::function<void()> onStopCheck;
	bool stop = false;

	// The single hashing event posted; its result becomes the caller's.
	const CHashingEvent& Only()
	{
		EXPECT_EQ(1u, events.size());
		const CHashingEvent* event = dynamic_cast<const CHashingEvent*>(events.at(0).get());
		EXPECT_NE(nullptr, event);
		// The event hands out its result as a plain pointer, and m_result takes it over here, so
		// call Only() once per task. The event and the result stay valid as long as the task does.
		m_result.reset(event->GetResult());
		return *event;
	}

protected:
	bool PostEvent(wxEvent* event) override
	{
		events.emplace_back(event);
		return true;
	}
	bool IsStopping() const override
	{
		// The callback runs before stop is read, so a callback that sets stop takes effect at this
		// same check.
		if (onStopCheck) {
			onStopCheck();
		}
		return stop;
	}

private:
	std::unique_ptr<CKnownFile> m_result;
};

class RecordingSyncTask : public CAICHSyncTask {
public:
	std::vector<std::unique_ptr<wxEvent>> events;

	const std::set<CAICHHashValue>& Hashes()
	{
		EXPECT_EQ(1u, events.size());
		// The cast to a reference throws if the task posted another type of event. The set belongs
		// to the event, so the reference is valid as long as the task.
		return dynamic_cast<const CAICHSyncEvent&>(*events.at(0)).GetMasterHashes();
	}

protected:
	bool PostEvent(wxEvent* event) override
	{
		events.emplace_back(event);
		return true;
	}
};

// An application object whose start-up never ran: its handlers work on
// the core objects a test gives it.
class TestApp : public CdarnoApp {
public:
	void ExitMainLoop() override {}
};

class HashingTaskTest : public ::testing::Test {
protected:
	// The store folder is static state of CSHAHashSet, so it has to be set before a task runs and
	// is cleared after the test. Each test has a new temporary folder and so starts without a
	// store.
	void SetUp() override { CSHAHashSet::SetStoreFolder(Folder()); }
	void TearDown() override { CSHAHashSet::SetStoreFolder(wxString()); }

	wxString Folder() const { return Wx(m_dir.Path()); }
	CFilePath Dir() const { return CFilePath(Folder()); }
	std::string StorePath() const { return m_dir.File("known2_64.met"); }

	std::vector<uint8_t> MakeFile(const std::string& name, size_t size, uint32_t seed = 1) const
	{
		const std::vector<uint8_t> bytes = aich_test::PseudoRandomBytes(size, seed);
		WriteFileBytes(m_dir.File(name), std::string(bytes.begin(), bytes.end()));
		return bytes;
	}

	TempDir m_dir;
};

uint64_t ModificationTime(const std::string& path)
{
	struct stat status = {};
	EXPECT_EQ(0, ::stat(path.c_str(), &status));
	return uint64_t(status.st_mtime);
}

// Plain SHA-1 of a buffer, from which a test can build the expected AICH hash without going
// through the tree.
CAICHHashValue Sha1(const uint8_t* data, size_t size)
{
	CSHA sha;
	sha.Add(data, size);
	CAICHHashValue hash;
	sha.Finish(hash);
	return hash;
}

} // namespace

TEST_F(HashingTaskTest, SmallFileGivesOnePartHashAndACompleteAICHSet)
{
	const std::vector<uint8_t> data = MakeFile("small.bin", EMBLOCKSIZE + 1000);
	RecordingHashingTask task(Dir(), CFilePath(wxT("small.bin")));
	EXPECT_EQ(wxT("Hashing"), task.GetType());
	EXPECT_EQ(1, task.GetPriority());
	// Runs the work on this thread, without a scheduler, so the event is there when the call
	// returns.
	task.Entry();

	const CHashingEvent& event = task.Only();
	EXPECT_EQ(VESK_EVT_HASHING, event.GetEventType());
	EXPECT_EQ(nullptr, event.GetOwner());
	EXPECT_FALSE(event.Failed());
	const CKnownFile& result = *event.GetResult();
	EXPECT_EQ(CMD4Hasher::Digest(data.data(), data.size()), result.GetFileHash());
	// A file below PARTSIZE has one part hash, which is the file hash itself, so the result keeps
	// no list.
	EXPECT_TRUE(result.GetPartHashes().empty());
	EXPECT_EQ(data.size(), result.GetFileSize());
	EXPECT_EQ(ModificationTime(m_dir.File("small.bin")), result.GetFileDate());
	EXPECT_EQ(wxT("small.bin"), result.GetFileName().GetPrintableName());
	EXPECT_TRUE(result.GetFilePath().IsSameDir(Dir()));

	// Two blocks: the master hash is the SHA-1 of their two hashes.
	const CAICHHashValue left = Sha1(data.data(), EMBLOCKSIZE);
	const CAICHHashValue right = Sha1(data.data() + EMBLOCKSIZE, 1000);
	uint8_t both[40];
	std::copy(left.GetRawHash(), left.GetRawHash() + 20, both);
	std::copy(right.GetRawHash(), right.GetRawHash() + 20, both + 20);
	EXPECT_EQ(Sha1(both, sizeof(both)), result.GetAICHHashset()->GetMasterHash());
	// A store entry is 20 bytes of master hash, 4 bytes of count and 20 bytes for each block hash.
	// With the version byte, two blocks give 1 + 24 + 40 = 65 bytes.
	EXPECT_EQ(AICH_HASHSETCOMPLETE, result.GetAICHHashset()->GetStatus());
	// Stored: version byte, then master hash, count and two block hashes.
	EXPECT_EQ(1u + 24 + 2 * 20, ReadFileBytes(StorePath()).size());
}

TEST_F(HashingTaskTest, FileOfExactlyOnePartHasTheEmptyPartHashToo)
{
	const std::vector<uint8_t> data = MakeFile("part.bin", PARTSIZE);
	RecordingHashingTask task(Dir(), CFilePath(wxT("part.bin")));
	task.Entry();
	const CKnownFile& result = *task.Only().GetResult();
	// Exactly PARTSIZE bytes fill one part, and an empty second part follows. The file hash is
	// therefore computed from two entries and is not the MD4 of the data.
	const std::vector<CMD4Digest> expected = {
		CMD4Hasher::Digest(data.data(), data.size()), CMD4Hasher::Digest(nullptr, 0)};
	ASSERT_EQ(expected, result.GetPartHashes());
	CMD4Digest ofParts;
	CKnownFile::ComputeFileHashFromParts(expected, ofParts);
	EXPECT_EQ(ofParts, result.GetFileHash());
	EXPECT_EQ(2u, result.GetED2KPartHashCount());
}

TEST_F(HashingTaskTest, FilesThatCannotBeHashedPostAnError)
{
	MakeFile("target.bin", 10);
	ASSERT_EQ(0, ::symlink(m_dir.File("gone.bin").c_str(), m_dir.File("dangling").c_str()));
	ASSERT_EQ(0, ::mkdir(m_dir.File("folder").c_str(), 0700));
	ASSERT_EQ(0, ::symlink(m_dir.File("folder").c_str(), m_dir.File("folder-link").c_str()));
	// Opening a pipe for reading blocks on POSIX systems while it has no writer, so the task has
	// to turn it down without waiting.
	ASSERT_EQ(0, ::mkfifo(m_dir.File("pipe").c_str(), 0600));
	WriteFileBytes(m_dir.File("empty.bin"), std::string());
	// A sparse file beyond the largest size the network handles.
	WriteFileBytes(m_dir.File("huge.bin"), std::string());
	ASSERT_EQ(0, ::truncate(m_dir.File("huge.bin").c_str(), off_t(MAX_FILE_SIZE + 1)));

	struct Case {
		const char* name;
		const wxChar* line;
	};
	const Case cases[] = {
		{"missing.bin", wxT("Warning, failed to open file, skipping: ")},
		{"dangling", wxT("Warning, failed to open file, skipping: ")},
		{"folder", wxT("Warning, failed to open file, skipping: ")},
		{"folder-link", wxT("Warning, failed to open file, skipping: ")},
		{"pipe", wxT("Warning, failed to open file, skipping: ")},
		{"empty.bin", wxT("Warning, 0-size file, skipping: ")},
		{"huge.bin", wxT("Warning, file is larger than supported size, skipping: ")},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		LogCapture log;
		RecordingHashingTask task(Dir(), CFilePath(Wx(c.name)));
		task.Entry();
		const CHashingEvent& event = task.Only();
		EXPECT_TRUE(event.Failed());
		EXPECT_TRUE(event.GetError().StartsWith(c.line)) << event.GetError();
		EXPECT_TRUE(log.Contains(c.line));
		// Even a failed event carries a CKnownFile with the name, so the receiver can tell which
		// file it was and has to free the record.
		ASSERT_NE(nullptr, event.GetResult());
		EXPECT_EQ(Wx(c.name), event.GetResult()->GetFileName().GetPrintableName());
	}
	EXPECT_FALSE(PathExists(StorePath()));
}

TEST_F(HashingTaskTest, EmptyDataFileOfADownloadFailsQuietly)
{
	WriteFileBytes(m_dir.File("empty.part"), std::string());
	CPartFile download;
	LogCapture log;
	RecordingHashingTask task(Dir(), CFilePath(wxT("empty.part")), &download);
	// With an owner the task is a rehash for a download and has priority 2, against 1 for a file
	// without an owner and 0 for a task that computes AICH alone.
	EXPECT_EQ(2, task.GetPriority());
	task.Entry();
	const CHashingEvent& event = task.Only();
	EXPECT_TRUE(event.Failed());
	EXPECT_EQ(&download, event.GetOwner());
	EXPECT_FALSE(log.Contains(wxT("0-size")));
}

TEST_F(HashingTaskTest, OnlyADownloadWithoutGapsGetsAnAICHTreeIntoTheStore)
{
	// A rehash of a download that still has gaps would build the tree of
	// partial data: it gets its MD4 only, and the store stays untouched.
	const size_t size = PARTSIZE + 5000;
	const std::vector<uint8_t> data = MakeFile("001.part", size);
	const std::vector<CMD4Digest> parts = {
		CMD4Hasher::Digest(data.data(), PARTSIZE), CMD4Hasher::Digest(data.data() + PARTSIZE, 5000)};
	CMD4Digest fileHash;
	CKnownFile::ComputeFileHashFromParts(parts, fileHash);
	for (const bool gaps : {true, false}) {
		SCOPED_TRACE(gaps ? "with gaps" : "complete");
		CPartFile download;
		download.SetFileSize(size);
		download.GetGapList().Init(size, false);
		if (gaps) {
			// The gap runs from byte 100 of part 1 to the last byte of the file. Without this call
			// Init has left no gap, and the download counts as complete.
			download.GetGapList().AddGap(PARTSIZE + 100, size - 1);
		}
		LogCapture log;
		RecordingHashingTask task(Dir(), CFilePath(wxT("001.part")), &download);
		task.Entry();
		const CHashingEvent& event = task.Only();
		ASSERT_FALSE(event.Failed());
		EXPECT_EQ(&download, event.GetOwner());
		EXPECT_EQ(download.GetSerial(), event.GetOwnerSerial());
		// The MD4 hashes cover the bytes on disk, whatever the gap list says, so both rounds
		// expect the same values.
		EXPECT_EQ(fileHash, event.GetResult()->GetFileHash());
		EXPECT_EQ(parts, event.GetResult()->GetPartHashes());
		const CSHAHashSet& aich = *event.GetResult()->GetAICHHashset();
		if (gaps) {
			EXPECT_TRUE(log.Contains(wxT("Starting to create MD4 hash for file: 001.part")));
			EXPECT_NE(AICH_HASHSETCOMPLETE, aich.GetStatus());
			EXPECT_FALSE(aich.HasValidMasterHash());
			EXPECT_FALSE(PathExists(StorePath()));
		} else {
			EXPECT_TRUE(log.Contains(wxT("Starting to create MD4 and AICH hash for file: 001.part")));
			// An ed2k part has 9,728,000 bytes and a block 184,320, so part 0 has 53 blocks, the
			// last one short, and the 5000 bytes of part 1 make one more. The store then holds 1 +
			// 24 + 1080 = 1105 bytes.
			EXPECT_EQ(AICH_HASHSETCOMPLETE, aich.GetStatus());
			// Version byte, master hash, count and the hashes of 54 blocks.
			EXPECT_EQ(1u + 24 + 54 * 20, ReadFileBytes(StorePath()).size());
		}
	}
}

TEST_F(HashingTaskTest, FileThatShrinksWhileHashedPostsAnError)
{
	MakeFile("shrinks.bin", PARTSIZE + 1000);
	RecordingHashingTask task(Dir(), CFilePath(wxT("shrinks.bin")));
	// Cut off the second part once the first one has been read.
	const std::string path = m_dir.File("shrinks.bin");
	// Repeated checks cut to the same length and change nothing more. The first part stays
	// readable, while the read of the 1000 bytes after it fails.
	task.onStopCheck = [path]() { ASSERT_EQ(0, ::truncate(path.c_str(), off_t(PARTSIZE))); };
	LogCapture log;
	task.Entry();
	const CHashingEvent& event = task.Only();
	EXPECT_TRUE(event.Failed());
	EXPECT_TRUE(event.GetError().StartsWith(wxT("Error while hashing file, skipping: ")));
	EXPECT_TRUE(log.Contains(wxT("Error while hashing file, skipping: ")));
}

TEST_F(HashingTaskTest, LinkToAFileHashesTheTargetUnderTheLinkName)
{
	const std::vector<uint8_t> data = MakeFile("target.bin", 5000);
	ASSERT_EQ(0, ::symlink(m_dir.File("target.bin").c_str(), m_dir.File("link.bin").c_str()));
	RecordingHashingTask task(Dir(), CFilePath(wxT("link.bin")));
	task.Entry();
	const CHashingEvent& event = task.Only();
	ASSERT_FALSE(event.Failed());
	EXPECT_EQ(CMD4Hasher::Digest(data.data(), data.size()), event.GetResult()->GetFileHash());
	EXPECT_EQ(wxT("link.bin"), event.GetResult()->GetFileName().GetPrintableName());
}

TEST_F(HashingTaskTest, StoppedTaskPostsNothing)
{
	MakeFile("stop.bin", 5000);
	RecordingHashingTask task(Dir(), CFilePath(wxT("stop.bin")));
	task.stop = true;
	task.Entry();
	// Being stopped is not a failure, so no error event is posted either.
	EXPECT_TRUE(task.events.empty());
}

// A large file is hashed on several threads; told to stop halfway, the
// task hands out no more parts, posts nothing, leaves no thread behind and
// saves no AICH hash set.
TEST_F(HashingTaskTest, TaskStoppedMidFileEndsItsHashingThreads)
{
	if (DefaultHashingThreads() < 2) {
		GTEST_SKIP() << "one core: large files are hashed on the task's own thread";
	}
	MakeFile("large.bin", 6 * PARTSIZE + 3, 9);
	RecordingHashingTask task(Dir(), CFilePath(wxT("large.bin")));
	const int threadsBefore = aich_test::ThreadCount();
	int checks = 0;
	int most = 0;
	task.onStopCheck = [&] {
		most = std::max(most, aich_test::ThreadCount() - threadsBefore);
		// The third check sets stop, and IsStopping reads it right after this callback, so that
		// check already answers yes. No fourth check follows, which the count below confirms.
		task.stop = ++checks >= 3;
	};
	task.Entry();
	EXPECT_TRUE(task.events.empty());
	EXPECT_EQ(3, checks);
	EXPECT_GE(most, 2);
	EXPECT_TRUE(aich_test::WaitForThreadCount(threadsBefore));
	// The store may exist with its version byte alone; more than one byte would mean that a hash
	// set was saved.
	EXPECT_FALSE(tolvo_test::PathExists(StorePath()) && ReadFileBytes(StorePath()).size() > 1);
}

TEST_F(HashingTaskTest, AICHOnlyTaskGoesBackToItsSharedFile)
{
	MakeFile("shared.bin", 3000);
	CKnownFile shared;
	shared.SetFilePath(Dir());
	shared.SetFileName(CFilePath(wxT("shared.bin")));
	RecordingHashingTask task(&shared);
	EXPECT_EQ(wxT("AICH Hashing"), task.GetType());
	EXPECT_EQ(0, task.GetPriority());
	task.Entry();
	const CHashingEvent& event = task.Only();
	EXPECT_EQ(VESK_EVT_AICH_HASHING, event.GetEventType());
	EXPECT_EQ(&shared, event.GetOwner());
	EXPECT_EQ(AICH_HASHSETCOMPLETE, event.GetResult()->GetAICHHashset()->GetStatus());
	// This task computes no MD4, so the file hash in its result stays empty; the AICH set is what
	// the receiver takes from it.
	EXPECT_TRUE(event.GetResult()->GetFileHash().IsEmpty());

	// Only the end of a run of full hashing asks for the save and the check.
	task.OnLastTask();
	EXPECT_EQ(1u, task.events.size());
	RecordingHashingTask full(Dir(), CFilePath(wxT("shared.bin")));
	full.OnLastTask();
	ASSERT_EQ(1u, full.events.size());
	EXPECT_EQ(VESK_EVT_HASHING_RUN_FINISHED, full.events[0]->GetEventType());
}

TEST_F(HashingTaskTest, WorkerOnlyPostsAndTheMainThreadAddsAndSaves)
{
	TestApp app;
	app.knownFiles = new CKnownFileList(Folder());
	const std::vector<uint8_t> a = MakeFile("a.bin", 4000, 1);
	MakeFile("b.bin", 6000, 2);

	// A last task of its own priority tells when the hashing run is over.
	struct Marker : CThreadTask {
		// Set on the worker's thread and polled by the loop below, hence atomic. Priority -1 is
		// below the 1 of the hashing tasks, so this task is taken last.
		std::atomic<bool>& done;
		explicit Marker(std::atomic<bool>& flag) : CThreadTask(wxT("Marker"), wxString(), -1), done(flag) {}
		void Entry() override { done = true; }
	};
	std::atomic<bool> done{false};
	CTaskScheduler::Start();
	ASSERT_TRUE(CTaskScheduler::AddTask(new CHashingTask(Dir(), CFilePath(wxT("a.bin")))));
	ASSERT_TRUE(CTaskScheduler::AddTask(new CHashingTask(Dir(), CFilePath(wxT("b.bin")))));
	ASSERT_TRUE(CTaskScheduler::AddTask(new Marker(done)));
	// Waits up to 3000 times 10 ms, about 30 seconds, so a stuck scheduler fails the test instead
	// of hanging it.
	for (int i = 0; i < 3000 && !done; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_TRUE(done);

	// The worker has finished: nothing was added or saved behind the main
	// thread's back.
	EXPECT_EQ(0u, app.knownFiles->GetFileCount());
	EXPECT_FALSE(PathExists(m_dir.File("known.met")));

	// The posted events wait in the application's queue until this call, which runs their handlers
	// on the main thread. The event for the end of the run then brings the save of known.met.
	wxTheApp->ProcessPendingEvents();
	EXPECT_EQ(2u, app.knownFiles->GetFileCount());
	EXPECT_NE(nullptr, app.knownFiles->FindByHash(CMD4Hasher::Digest(a.data(), a.size())));
	ASSERT_TRUE(PathExists(m_dir.File("known.met")));
	CTaskScheduler::Terminate();

	// A restart knows both files; a touched one is unknown again.
	CKnownFileList restarted(Folder());
	ASSERT_EQ(2u, restarted.GetFileCount());
	EXPECT_NE(nullptr, restarted.FindByNameDateSize(CFilePath(wxT("a.bin")),
		uint32_t(ModificationTime(m_dir.File("a.bin"))), 4000));
	// The first field is the access time, the second the modification time. Moving the latter by
	// 100 seconds makes the lookup below miss, although name and size still match.
	struct utimbuf touched = {0, time_t(ModificationTime(m_dir.File("b.bin")) + 100)};
	ASSERT_EQ(0, ::utime(m_dir.File("b.bin").c_str(), &touched));
	EXPECT_EQ(nullptr, restarted.FindByNameDateSize(CFilePath(wxT("b.bin")),
		uint32_t(ModificationTime(m_dir.File("b.bin"))), 6000));
}

TEST_F(HashingTaskTest, HandlersDropFailedResultsAndForeignAICHSets)
{
	TestApp app;
	app.knownFiles = new CKnownFileList(Folder());

	// A failed hash of a new shared file adds nothing (the sanitizer checks
	// that the result is freed).
	std::unique_ptr<CKnownFile> failed(new CKnownFile());
	failed->SetFileName(CFilePath(wxT("x.bin")));
	failed->SetFileSize(10);
	// The event takes the result as a plain pointer, so the unique_ptr lets go of it and the
	// handler becomes responsible for freeing it.
	CHashingEvent error(VESK_EVT_HASHING, nullptr, failed.release(), wxT("Warning, failed to open file"));
	app.OnHashingFinished(error);
	EXPECT_EQ(0u, app.knownFiles->GetFileCount());

	// An AICH set computed from another version of the file is not taken.
	app.sharedFiles = new CSharedFileList(app.knownFiles);
	for (const bool sameVersion : {false, true}) {
		CKnownFile shared;
		shared.SetFileHash(HashOf(7));
		shared.SetFileSize(100);
		shared.SetFileDate(50);
		ASSERT_TRUE(app.sharedFiles->InsertFile(&shared));
		CSHAHashSet* before = shared.GetAICHHashset();
		CKnownFile* temporary = new CKnownFile();
		temporary->SetFileSize(100);
		// The date tells the version of the file: 50 matches the shared file, while 51 means that
		// another version was hashed, whose AICH set must be dropped.
		temporary->SetFileDate(sameVersion ? 50 : 51);
		temporary->GetAICHHashset()->SetStatus(AICH_HASHSETCOMPLETE);
		CSHAHashSet* fresh = temporary->GetAICHHashset();
		CHashingEvent event(VESK_EVT_AICH_HASHING, &shared, temporary, wxString(), 0, shared.GetFileHash());
		app.OnAICHHashingFinished(event);
		// Pointers are compared because the set object itself moves over to the shared file. Its
		// owner has to change with it, since the set was made for the temporary record.
		EXPECT_EQ(sameVersion ? fresh : before, shared.GetAICHHashset());
		EXPECT_EQ(&shared, shared.GetAICHHashset()->GetOwner());
		// The record is local to this round of the loop, so the list must let go of it before it
		// is destroyed.
		app.sharedFiles->RemoveFile(&shared);
	}
}

TEST_F(HashingTaskTest, AnAICHSetReachesOnlyAFileStillListedUnderItsHash)
{
	TestApp app;
	app.knownFiles = new CKnownFileList(Folder());
	app.sharedFiles = new CSharedFileList(app.knownFiles);
	MakeFile("shared.bin", 3000);

	// Fills in a record that agrees with the file on disk in size and date, so the version check
	// passes and the listing alone decides. The hash byte tells records apart.
	auto describe = [&](CKnownFile* file, uint8_t hashByte) {
		file->SetFilePath(Dir());
		file->SetFileName(CFilePath(wxT("shared.bin")));
		file->SetFileHash(HashOf(hashByte));
		file->SetFileSize(3000);
		file->SetFileDate(static_cast<uint64_t>(ModificationTime(m_dir.File("shared.bin"))));
		return file;
	};
	// Room for one record, so that a newer one can be made at the address
	// of a deleted one.
	alignas(CKnownFile) unsigned char storage[sizeof(CKnownFile)];
	CKnownFile other;
	describe(&other, 1);

	enum Listing { SHARED, KNOWN_ONLY, UNLISTED, ANOTHER_RECORD_UNDER_THE_HASH, REPLACED_AT_THE_ADDRESS };
	struct Case {
		const char* name;
		Listing listing;
		bool taken;
	};
	const Case cases[] = {
		{"shared", SHARED, true},
		{"known, no longer shared", KNOWN_ONLY, true},
		{"in neither list", UNLISTED, false},
		{"another record shared under its hash", ANOTHER_RECORD_UNDER_THE_HASH, false},
		{"deleted, and a newer file shared at its address", REPLACED_AT_THE_ADDRESS, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		// The known-file list owns what it takes.
		CKnownFile* file = describe(c.listing == KNOWN_ONLY ? new CKnownFile() : new (storage) CKnownFile(), 1);
		RecordingHashingTask task(file);
		task.Entry();
		ASSERT_EQ(1u, task.events.size());
		CHashingEvent& event = dynamic_cast<CHashingEvent&>(*task.events[0]);
		EXPECT_EQ(HashOf(1), event.GetOwnerHash());

		switch (c.listing) {
		case SHARED:
			ASSERT_TRUE(app.sharedFiles->InsertFile(file));
			break;
		case KNOWN_ONLY:
			ASSERT_TRUE(app.knownFiles->AddFile(file, false));
			break;
		case UNLISTED:
			break;
		case ANOTHER_RECORD_UNDER_THE_HASH:
			ASSERT_TRUE(app.sharedFiles->InsertFile(&other));
			break;
		case REPLACED_AT_THE_ADDRESS:
			// The record is destroyed and another built in the same storage, so the owner pointer
			// in the event equals the new record, although its hash is now 2 and no longer 1.
			// Comparing addresses alone would give it the AICH set of the old one.
			file->~CKnownFile();
			file = describe(new (storage) CKnownFile(), 2);
			ASSERT_EQ(event.GetOwner(), file);
			ASSERT_TRUE(app.sharedFiles->InsertFile(file));
			break;
		}
		// Read after the switch, because the last case replaces the record and with it its AICH
		// set.
		CSHAHashSet* before = file->GetAICHHashset();
		CSHAHashSet* fresh = event.GetResult()->GetAICHHashset();
		ASSERT_EQ(AICH_HASHSETCOMPLETE, fresh->GetStatus());
		app.OnAICHHashingFinished(event);
		EXPECT_EQ(c.taken ? fresh : before, file->GetAICHHashset());

		app.sharedFiles->RemoveFile(file);
		app.sharedFiles->RemoveFile(&other);
		// A record built in the storage needs an explicit destructor call before the next round
		// uses the space again; the one made with plain new belongs to the known-file list.
		if (c.listing != KNOWN_ONLY) {
			file->~CKnownFile();
		}
	}
}

// --------------------------------------------------- AICH synchronisation

namespace {

// Builds one entry of the store: 20 bytes of master hash, the count in 4 bytes with the lowest
// first, then count hashes of 20 bytes. StoreEntry(1, 2) has 24 + 40 = 64 bytes.
std::string StoreEntry(uint8_t seed, uint32_t count)
{
	std::string entry(20, char(seed));
	for (int i = 0; i < 4; ++i) {
		entry += char((count >> (8 * i)) & 0xFF);
	}
	return entry + std::string(count * 20, char(seed + 1));
}

CAICHHashValue MasterOf(uint8_t seed)
{
	uint8_t raw[20];
	std::fill(raw, raw + 20, seed);
	return CAICHHashValue(raw);
}

} // namespace

TEST_F(HashingTaskTest, SyncCollectsWholeEntriesAndCutsADamagedEnd)
{
	// The version byte 2 and entries of 64 and 44 bytes, 109 in all, which is the length a store
	// with a damaged last entry is cut back to.
	const std::string good = std::string(1, '\x02') + StoreEntry(1, 2) + StoreEntry(2, 1);
	struct Case {
		const char* what;
		std::string store;
		size_t keptLength;
		std::set<CAICHHashValue> hashes;
	};
	// StoreEntry(3, 5) takes 124 bytes. Its first 50 hold a whole header that claims 100 bytes of
	// hashes where 26 follow; its first 10 do not even hold the master hash. A wrong version byte
	// discards the entire store, so 0 bytes are kept.
	const Case cases[] = {
		{"intact", good, good.size(), {MasterOf(1), MasterOf(2)}},
		{"last entry claims more than the file", good + StoreEntry(3, 5).substr(0, 50), good.size(),
			{MasterOf(1), MasterOf(2)}},
		{"last entry header cut", good + StoreEntry(3, 5).substr(0, 10), good.size(), {MasterOf(1), MasterOf(2)}},
		{"wrong version", std::string(1, '\x01') + StoreEntry(1, 2), 0, {}},
		{"empty", std::string(), 0, {}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		WriteFileBytes(StorePath(), c.store);
		RecordingSyncTask task;
		task.Entry();
		EXPECT_EQ(c.hashes, task.Hashes());
		EXPECT_EQ(c.store.substr(0, c.keptLength), ReadFileBytes(StorePath()));
	}
}

TEST_F(HashingTaskTest, SyncCreatesAMissingStoreAndConvertsAnOldOne)
{
	RecordingSyncTask fresh;
	fresh.Entry();
	EXPECT_TRUE(fresh.Hashes().empty());
	// A store that did not exist is created with its version byte, while the existing empty one in
	// the test above stays at 0 bytes.
	EXPECT_EQ(std::string(1, '\x02'), ReadFileBytes(StorePath()));

	// The old store counted its hashes in 64 bits and had no version byte;
	// a damaged last entry is left out.
	::unlink(StorePath().c_str());
	auto oldEntry = [](uint8_t seed, uint64_t count, size_t hashBytes) {
		std::string entry(20, char(seed));
		for (int i = 0; i < 8; ++i) {
			entry += char((count >> (8 * i)) & 0xFF);
		}
		return entry + std::string(hashBytes, char(seed + 1));
	};
	// The third entry claims 9 hashes, which is 180 bytes, but 40 follow. The two before it are
	// whole and are taken over.
	WriteFileBytes(m_dir.File("known2.met"), oldEntry(4, 3, 60) + oldEntry(5, 1, 20) + oldEntry(6, 9, 40));
	LogCapture log;
	RecordingSyncTask converting;
	converting.Entry();
	EXPECT_TRUE(log.Contains(wxT("Error reading old 'known2.met' file.")));
	EXPECT_EQ((std::set<CAICHHashValue>{MasterOf(4), MasterOf(5)}), converting.Hashes());
	// The conversion writes the counts in 4 bytes instead of 8 and puts the version byte first,
	// giving 1 + 84 + 44 = 129 bytes.
	EXPECT_EQ(std::string(1, '\x02') + StoreEntry(4, 3) + StoreEntry(5, 1), ReadFileBytes(StorePath()));
}
