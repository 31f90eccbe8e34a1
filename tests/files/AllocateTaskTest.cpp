#include "files/FileTasks.h"

#include "app/AppEvents.h"
#include "base/Preferences.h"
#include "files/PartFile.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

constexpr uint64_t MB = 1048576;

// Keeps the posted event and reports the free space a test chooses.
class RecordingAllocateTask : public CAllocateFileTask {
public:
	using CAllocateFileTask::CAllocateFileTask;

	std::vector<std::unique_ptr<wxEvent>> events;
	int64_t freeSpace = -1;

	const CAllocFinishedEvent& Only() const
	{
		EXPECT_EQ(1u, events.size());
		return dynamic_cast<const CAllocFinishedEvent&>(*events.at(0));
	}

protected:
	bool PostEvent(wxEvent* event) override
	{
		events.emplace_back(event);
		return true;
	}
	int64_t GetFreeSpace() const override { return freeSpace; }
};

class AllocateTaskTest : public ::testing::Test {
protected:
	std::string DataFile() const { return m_dir.File("001.part"); }
	CFilePath DataPath() const { return CFilePath(wxString::FromUTF8(DataFile().c_str())); }

	int32_t Allocate(uint64_t size, uint64_t reserve, int64_t freeSpace)
	{
		RecordingAllocateTask task(nullptr, true, DataPath(), size, reserve);
		task.freeSpace = freeSpace;
		task.Entry();
		task.OnExit();
		EXPECT_EQ(task.GetResult(), task.Only().GetResult());
		EXPECT_TRUE(task.Only().IsPaused());
		return task.GetResult();
	}

	static uint64_t AllocatedBytes(const std::string& path)
	{
		struct stat status = {};
		::stat(path.c_str(), &status);
		return uint64_t(status.st_blocks) * 512;
	}

	TempDir m_dir;
};

TEST_F(AllocateTaskTest, NoRoomForFileAndReserveLeavesTheDiskAlone)
{
	ASSERT_TRUE(WriteFileBytes(DataFile(), ""));
	EXPECT_EQ(28, Allocate(9 * MB, 2 * MB, 10 * MB));
	EXPECT_EQ(0u, ReadFileBytes(DataFile()).size());
	EXPECT_EQ(0u, AllocatedBytes(DataFile()));

	// A reserve as large as the address space does not wrap around.
	EXPECT_EQ(28, Allocate(9 * MB, UINT64_MAX, 10 * MB));
	EXPECT_EQ(28, Allocate(11 * MB, 0, 10 * MB));
}

TEST_F(AllocateTaskTest, ReservesTheWholeFileAndKeepsWrittenData)
{
	// Data already written (an imported download) stays as it is.
	const uint64_t size = 4 * MB + 3;
	std::string head = "head of the file";
	ASSERT_TRUE(WriteFileBytes(DataFile(), head));

	EXPECT_EQ(0, Allocate(size, 2 * MB, int64_t(size + 2 * MB)));

	const std::string bytes = ReadFileBytes(DataFile());
	ASSERT_EQ(size, bytes.size());
	EXPECT_EQ(head, bytes.substr(0, head.size()));
	EXPECT_EQ(std::string(size - head.size(), '\0'), bytes.substr(head.size()));
	EXPECT_GE(AllocatedBytes(DataFile()), size);
}

TEST_F(AllocateTaskTest, UnknownFreeSpaceStillAllocates)
{
	ASSERT_TRUE(WriteFileBytes(DataFile(), ""));
	EXPECT_EQ(0, Allocate(MB, 0, -1));
	EXPECT_EQ(MB, ReadFileBytes(DataFile()).size());
}

TEST_F(AllocateTaskTest, EmptyDownloadAndMissingFile)
{
	// Nothing to reserve: no file is needed.
	EXPECT_EQ(0, Allocate(0, 0, 0));
	EXPECT_FALSE(PathExists(DataFile()));
	// The allocation never creates the data file.
	EXPECT_EQ(ENOENT, Allocate(MB, 0, -1));
	EXPECT_FALSE(PathExists(DataFile()));
}

TEST_F(AllocateTaskTest, TakesReserveAndSizeFromTheDownload)
{
	const bool check = CPreferenceStore::CheckDiskspace;
	const uint32_t minimum = CPreferenceStore::MinFreeDiskSpace;
	CPreferenceStore::CheckDiskspace = true;
	CPreferenceStore::MinFreeDiskSpace = 2;
	CPartFile download;
	download.SetFileSize(9 * MB);
	RecordingAllocateTask task(&download, false);
	task.freeSpace = 10 * MB;
	task.Entry();
	task.OnExit();
	CPreferenceStore::CheckDiskspace = false;
	RecordingAllocateTask unchecked(&download, false);
	unchecked.freeSpace = 10 * MB;
	unchecked.Entry();
	CPreferenceStore::CheckDiskspace = check;
	CPreferenceStore::MinFreeDiskSpace = minimum;

	EXPECT_EQ(28, task.Only().GetResult());
	EXPECT_EQ(&download, task.Only().GetFile());
	EXPECT_FALSE(task.Only().IsPaused());
	EXPECT_EQ(wxT("Allocating"), task.GetType());
	EXPECT_EQ(2, task.GetPriority());
	// Without the check the file fits; its (empty) path cannot be opened.
	EXPECT_NE(28, unchecked.GetResult());
	EXPECT_NE(0, unchecked.GetResult());
}

TEST_F(AllocateTaskTest, DroppedResultReachesNobodyOnce)
{
	ASSERT_TRUE(WriteFileBytes(DataFile(), ""));
	CPartFile download;
	CAllocateFileTask::DropResultOf(&download);
	RecordingAllocateTask dropped(&download, false, DataPath(), MB, 0);
	dropped.Entry();
	dropped.OnExit();
	// The space is still reserved; only the result stays unposted.
	EXPECT_EQ(0, dropped.GetResult());
	EXPECT_TRUE(dropped.events.empty());
	EXPECT_EQ(MB, ReadFileBytes(DataFile()).size());

	RecordingAllocateTask next(&download, false, DataPath(), MB, 0);
	next.Entry();
	next.OnExit();
	EXPECT_EQ(1u, next.events.size());

	CAllocateFileTask::DropResultOf(&download);
	CAllocateFileTask::KeepResultOf(&download);
	RecordingAllocateTask kept(&download, false, DataPath(), MB, 0);
	kept.OnExit();
	EXPECT_EQ(1u, kept.events.size());
}

TEST_F(AllocateTaskTest, ADroppedResultIsNoNewerDownloadsAtTheSameAddress)
{
	// A download whose result was to be dropped is deleted before a task of
	// it ended; a newer download made at its address still gets its own
	// result.
	ASSERT_TRUE(WriteFileBytes(DataFile(), ""));
	alignas(CPartFile) unsigned char storage[sizeof(CPartFile)];
	CPartFile* gone = new (storage) CPartFile();
	const uint64_t goneSerial = gone->GetSerial();
	CAllocateFileTask::DropResultOf(gone);
	gone->~CPartFile();
	CPartFile* newer = new (storage) CPartFile();
	ASSERT_EQ(static_cast<void*>(storage), static_cast<void*>(newer));
	ASSERT_NE(goneSerial, newer->GetSerial());

	RecordingAllocateTask task(newer, false, DataPath(), MB, 0);
	task.Entry();
	task.OnExit();
	EXPECT_EQ(1u, task.events.size());
	newer->~CPartFile();
}

} // namespace

TEST_F(AllocateTaskTest, OnlyTheFileOfItsDownloadIsReserved)
{
	// The download's data file is deleted while its allocation waits, and
	// a smaller download gets the same path: the old task reserves the
	// file it was made for, never the new one.
	ASSERT_TRUE(WriteFileBytes(DataFile(), ""));
	RecordingAllocateTask task(nullptr, false, DataPath(), 4 * MB, 0);
	ASSERT_EQ(0, ::unlink(DataFile().c_str()));
	ASSERT_TRUE(WriteFileBytes(DataFile(), "newer"));
	task.Entry();
	EXPECT_EQ(0, task.GetResult());
	EXPECT_EQ("newer", ReadFileBytes(DataFile()));
}

TEST_F(AllocateTaskTest, AWithdrawnAllocationWritesAndPostsNothing)
{
	ASSERT_TRUE(WriteFileBytes(DataFile(), ""));
	CPartFile download;
	download.SetFileSize(MB);
	CPartFile other;
	other.SetFileSize(MB);
	RecordingAllocateTask withdrawn(&download, false, DataPath(), MB, 0);
	RecordingAllocateTask kept(&other, false, DataPath(), MB, 0);
	// Two downloads that had the path in turn are two tasks.
	EXPECT_NE(withdrawn.GetDesc(), kept.GetDesc());
	EXPECT_NE(wxString::npos, withdrawn.GetDesc().find(DataPath().GetPrintableName()));

	CAllocateFileTask::Withdraw(&download);
	withdrawn.Entry();
	withdrawn.OnExit();
	EXPECT_TRUE(withdrawn.events.empty());
	EXPECT_EQ(0u, ReadFileBytes(DataFile()).size());

	// The other download's allocation is not affected.
	kept.Entry();
	kept.OnExit();
	EXPECT_EQ(0, kept.Only().GetResult());
	EXPECT_EQ(MB, ReadFileBytes(DataFile()).size());
}
