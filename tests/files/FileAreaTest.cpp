#include "support/FailingCommit.h"
#include "support/IdleTickJobs.h"
#include "support/TempDir.h"

#include "app/CoreTick.h"
#include "base/Exceptions.h"
#include "files/FileArea.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// Sets the core's seconds clock through a tick of a core that is not
// running (the tick stores the uptime and does nothing else).
void SetUptimeSeconds(uint32_t seconds)
{
	tolvo_test::IdleTickJobs jobs(false, false);
	CCoreTick tick;
	tick.Run(uint64_t(seconds) * 1000, 0, jobs);
	ASSERT_EQ(GetUptimeSeconds(), seconds);
}

std::string ReadText(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteText(const std::string& path, const std::string& text, std::ios::openmode mode = std::ios::trunc)
{
	std::ofstream out(path, std::ios::binary | mode);
	out << text;
}

CFilePath PathOf(const std::string& path)
{
	return CFilePath(wxString::FromUTF8(path.c_str()));
}

class FileAreaTest : public ::testing::Test {
protected:
	void TearDown() override { SetUptimeSeconds(0); }
	tolvo_test::TempDir m_dir;
};

TEST_F(FileAreaTest, TimedReleaseAfterSixHundredIdleSeconds)
{
	const std::string path = m_dir.File("data.part");
	WriteText(path, "0123456789");
	SetUptimeSeconds(1000);
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path), CFile::OPEN_READ_WRITE));

	SetUptimeSeconds(1599);
	EXPECT_FALSE(file.Release());
	EXPECT_FALSE(file.IsAutoClosed());
	SetUptimeSeconds(1600);
	EXPECT_TRUE(file.Release());
	EXPECT_TRUE(file.IsAutoClosed());
	EXPECT_TRUE(file.IsOpened());
	EXPECT_TRUE(file.Release());

	// The length it had, without opening the file again.
	WriteText(path, "more", std::ios::app);
	EXPECT_EQ(file.GetLength(), 10u);
	EXPECT_TRUE(file.IsAutoClosed());

	// The next use opens it again and counts as use.
	char bytes[4] = {0};
	SetUptimeSeconds(1700);
	file.ReadAt(bytes, 10, 4);
	EXPECT_EQ(std::string(bytes, 4), "more");
	EXPECT_FALSE(file.IsAutoClosed());
	EXPECT_EQ(file.GetLength(), 14u);
	SetUptimeSeconds(2299);
	EXPECT_FALSE(file.Release());
	EXPECT_TRUE(file.Release(true));
}

TEST_F(FileAreaTest, ClosingAnAutoClosedFileLeavesItClosed)
{
	const std::string path = m_dir.File("data");
	WriteText(path, "abc");
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path)));
	ASSERT_TRUE(file.Release(true));
	EXPECT_TRUE(file.Close());
	EXPECT_FALSE(file.IsOpened());
	EXPECT_FALSE(file.IsAutoClosed());
	EXPECT_TRUE(file.Close());
}

TEST_F(FileAreaTest, ReopeningDoesNotTruncateAFileCreatedByOpening)
{
	const std::string path = m_dir.File("new.part");
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path), CFile::OPEN_WRITE));
	file.WriteAt("hello", 0, 5);
	ASSERT_TRUE(file.Release(true));
	file.WriteAt("!", 5, 1);
	EXPECT_TRUE(file.SetLength(8));
	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadText(path), std::string("hello!\0\0", 8));

	// A file being written under a temporary name stays open.
	CFileAutoClose safe;
	ASSERT_TRUE(safe.Open(PathOf(m_dir.File("safe")), CFile::OPEN_SAFE_WRITE));
	EXPECT_FALSE(safe.Release(true));
	EXPECT_TRUE(safe.Close());
}

// The system reports a failed commit once; the next one may succeed
// without the lost pages. A failed commit, through a flush or a timed
// release, stays failed until the owner says it has dealt with it, and
// the file is not closed behind its back meanwhile.
TEST_F(FileAreaTest, AFailedCommitStaysFailedUntilItsOwnerHasDealtWithIt)
{
	const std::string path = m_dir.File("data.part");
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path), CFile::OPEN_WRITE));
	file.WriteAt("hello", 0, 5);
	tolvo_test::FailNextCommits(path, 1);
	EXPECT_FALSE(file.Release(true));
	EXPECT_EQ(tolvo_test::CommitFailuresLeft(), 0);
	EXPECT_FALSE(file.IsAutoClosed());
	EXPECT_FALSE(file.Flush());
	EXPECT_FALSE(file.Release(true));

	file.ForgetCommitFailure();
	EXPECT_TRUE(file.Flush());
	file.WriteAt("!", 5, 1);
	EXPECT_TRUE(file.Release(true));
	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadText(path), "hello!");
	tolvo_test::FailNextCommits(std::string(), 0);
}

TEST_F(FileAreaTest, AreasReadAndFlushOnce)
{
	const std::string path = m_dir.File("data");
	WriteText(path, "abcdefghij");
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path), CFile::OPEN_READ_WRITE));
	ASSERT_TRUE(file.Release(true));

	CFileArea area;
	area.ReadAt(file, 2, 3);
	ASSERT_EQ(area.GetSize(), 3u);
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(area.GetBuffer()), 3), "cde");

	// Short of the end: no buffer is left.
	EXPECT_THROW(area.ReadAt(file, 8, 5), CEOFException);
	EXPECT_EQ(area.GetBuffer(), nullptr);

	area.CopyFrom("XYZ", 3);
	EXPECT_THROW(area.FlushTo(file, 0, 4), CInvalidParamsEx);
	EXPECT_TRUE(area.FlushTo(file, 7, 3));
	EXPECT_FALSE(area.FlushTo(file, 0, 3));
	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadText(path), "abcdefgXYZ");

	try {
		CFileArea::ThrowReadError();
		FAIL();
	} catch (const CIOFailureException& e) {
		EXPECT_EQ(e.GetDescription(), wxT("Read error, failed to read from file."));
	}
}

} // namespace
