#include "base/Platform.h"

#include "base/FilePath.h"
#include "base/Logger.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WxText.h"
#include "support/SkipOrFail.h"

#include <gtest/gtest.h>

#include <wx/ffile.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

using tolvo_test::LogCapture;
using tolvo_test::TempDir;
using tolvo_test::Wx;

namespace {

class SoftFileLimit {
public:
	SoftFileLimit() { ::getrlimit(RLIMIT_NOFILE, &m_saved); }
	~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }
	const struct rlimit& Saved() const { return m_saved; }

private:
	struct rlimit m_saved;
};

} // namespace

TEST(Platform, MillisecondTicksNeverGoBack)
{
	uint64_t last = GetMillisecondTicks();
	EXPECT_GT(last, 0u);
	for (int i = 0; i < 100000; ++i) {
		const uint64_t now = GetMillisecondTicks();
		ASSERT_GE(now, last);
		last = now;
	}
}

// The origin moves the 64-bit clock and with it its 32-bit views: a run can
// start as on a freshly booted machine or just before the low half wraps,
// and the clock goes on counting from there.
TEST(Platform, TickOriginMovesTheClockAndItsLowHalf)
{
	const uint64_t before = GetMillisecondTicks();
	for (uint64_t origin : {0ull, 1ull << 31, (1ull << 32) - 180000, 5ull << 40}) {
		SCOPED_TRACE(origin);
		SetMillisecondTickOrigin(origin);
		const uint64_t now = GetMillisecondTicks();
		EXPECT_GE(now, origin);
		EXPECT_LT(now - origin, 60000u);
		EXPECT_GE(GetMillisecondTicks(), now);
	}
	// Just before the wrap the low half goes round to small values.
	SetMillisecondTickOrigin((1ull << 32) - 1);
	uint64_t now = GetMillisecondTicks();
	while (now < (1ull << 32)) {
		now = GetMillisecondTicks();
	}
	EXPECT_LT(static_cast<uint32_t>(now), 60000u);
	// Later tests in this process see a clock that did not go back.
	SetMillisecondTickOrigin(std::max(before, now) + 1);
}

TEST(Platform, SystemErrorTexts)
{
	EXPECT_EQ(GetSystemErrorText(ENOENT), wxT("No such file or directory"));
	errno = EACCES;
	EXPECT_EQ(GetSystemErrorText(), wxT("Permission denied"));
	// An unknown number still gives some text.
	EXPECT_FALSE(GetSystemErrorText(987654).empty());
}

TEST(Platform, SparseFileHasSizeButFewBlocks)
{
	TempDir dir;
	const std::string path = dir.File("big.part");
	{
		wxFFile old(Wx(path), wxT("wb"));
		old.Write(std::string(10000, 'x').c_str(), 10000);
	}
	const uint64_t size = 256ull * 1024 * 1024;
	ASSERT_TRUE(CreateSparseFile(CFilePath(Wx(path)), size));

	struct stat info;
	ASSERT_EQ(::stat(path.c_str(), &info), 0);
	EXPECT_EQ(static_cast<uint64_t>(info.st_size), size);
	// The old content is gone and nothing was allocated for the new size.
	EXPECT_LT(static_cast<uint64_t>(info.st_blocks) * 512, 1024u * 1024);
	wxFFile check(Wx(path), wxT("rb"));
	char head[4] = {1, 1, 1, 1};
	ASSERT_EQ(check.Read(head, sizeof(head)), sizeof(head));
	EXPECT_EQ(std::string(head, 4), std::string(4, '\0'));
}

TEST(Platform, SparseFileFailuresAreReported)
{
	TempDir dir;
	LogCapture log;

	const std::string unopenable = dir.File("no/such/dir.part");
	EXPECT_FALSE(CreateSparseFile(CFilePath(Wx(unopenable)), 100));
	// (The logger trims the line's trailing blank.)
	EXPECT_TRUE(log.HasLine(wxT("converting ") + Wx(unopenable)
		+ wxT(" to sparse failed (OPEN): No such file or directory")));

	// A size no file can have: created, but not sized, so not a success.
	const std::string unsizable = dir.File("huge.part");
	EXPECT_FALSE(CreateSparseFile(CFilePath(Wx(unsizable)), UINT64_MAX));
	EXPECT_TRUE(log.HasLine(wxT("converting ") + Wx(unsizable) + wxT(" to sparse failed (SEEK): ")));
}

TEST(Platform, FilesystemTypeOfMagicNumbers)
{
	const struct {
		int64_t magic;
		int type;
	} cases[] = {
		{0x4d44, FilesystemFAT},       // msdos, vfat
		{0x5346544e, FilesystemNTFS},  // ntfs, ntfs3
		{0x65735546, FilesystemOther}, // fuseblk (ntfs-3g among others)
		{0x2011BAB0, FilesystemOther}, // exfat
		{0xEF53, FilesystemOther},     // ext2/3/4
		{0x01021994, FilesystemOther}, // tmpfs
		{0x9fa0, FilesystemOther},     // proc
		{0, FilesystemOther},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(FilesystemTypeFromMagic(c.magic), c.type) << std::hex << c.magic;
	}
}

TEST(Platform, FilesystemTypeOfRealPaths)
{
	EXPECT_EQ(DetectFilesystemType(CFilePath(wxT("/proc"))), FilesystemOther);
	EXPECT_EQ(GetFilesystemType(CFilePath(wxT("/proc/self"))), FilesystemOther);
	EXPECT_EQ(GetFilesystemType(CFilePath(wxT("/proc/self"))), FilesystemOther);
	EXPECT_EQ(GetFilesystemType(CFilePath()), FilesystemOther);

	// A folder that does not exist yet is judged by the volume above it.
	TempDir dir;
	const int here = DetectFilesystemType(CFilePath(Wx(dir.Path())));
	EXPECT_EQ(DetectFilesystemType(CFilePath(Wx(dir.File("not/made/yet")))), here);
	EXPECT_EQ(DetectFilesystemType(CFilePath(wxT("relative/not/there"))),
		DetectFilesystemType(CFilePath(wxT("."))));
}

TEST(Platform, MaxConnectionsFollowsTheDescriptorLimit)
{
	SoftFileLimit saved;
	if (saved.Saved().rlim_max != RLIM_INFINITY && saved.Saved().rlim_max < 200) {
		TOLVO_SKIP_OR_FAIL("hard descriptor limit below 200");
	}
	struct rlimit lowered = saved.Saved();
	lowered.rlim_cur = 200;
	ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
	EXPECT_EQ(GetMaxConnections(), 200);
	lowered.rlim_cur = 150;
	ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
	EXPECT_EQ(GetMaxConnections(), 150);
}

TEST(Platform, SleepFlag)
{
	AllowSystemSleep();
	EXPECT_FALSE(IsSystemSleepPrevented());
	PreventSystemSleep();
	PreventSystemSleep();
	EXPECT_TRUE(IsSystemSleepPrevented());
	AllowSystemSleep();
	EXPECT_FALSE(IsSystemSleepPrevented());
	AllowSystemSleep();
	EXPECT_FALSE(IsSystemSleepPrevented());
}
