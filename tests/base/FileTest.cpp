/*
 * Exercises CFile and CFileLock on real files, reading the results back through separate helpers,
 * so that a mistake in CFile cannot hide itself. Failures come in two kinds that callers must tell
 * apart: a failed open is logged and returned as false, while misuse, reading past the end and
 * system errors during use throw. Safe writes go to a ".new" file beside the target, which
 * replaces it on Close or when another file is opened, but not when the object is merely
 * destroyed. The lock tests cover a separate "_lock" file next to the protected one.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Logger.h"
#include "support/ExpectThrow.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WxText.h"

namespace {

using tolvo_test::ExpectThrowText;
using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using tolvo_test::Wx;

// Makes DoRead and DoSeek callable from the tests. They sit below Read and Seek and show what
// those hide, such as the count of a short read.
class Probe : public CFile {
public:
	using CFile::CFile;
	using CFile::DoRead;
	using CFile::DoSeek;
};

TEST(File, WritesAndReadsTypedData)
{
	TempDir dir;
	const std::string path = dir.File("data.bin");
	{
		CFile file(Wx(path), CFile::OPEN_WRITE);
		ASSERT_TRUE(file.IsOpened());
		file.WriteUInt32(0x04030201u);
		// The last argument is the width of the length field in bytes, so "name" is stored as 04
		// 00 and then its 4 letters. With the 4 bytes of the integer, low byte first, the file has
		// 10.
		file.WriteString(wxT("name"), STRING_UTF8, 2);
		EXPECT_TRUE(file.Flush());
		EXPECT_TRUE(file.Close());
	}
	// The length is given explicitly because the expected text contains a zero byte, at which a
	// plain literal would end.
	EXPECT_EQ(ReadFileBytes(path), std::string("\x01\x02\x03\x04\x04\x00name", 10));

	CFile file(Wx(path));
	EXPECT_EQ(file.GetLength(), 10u);
	EXPECT_EQ(file.ReadUInt32(), 0x04030201u);
	EXPECT_EQ(file.GetAvailable(), 6u);
	EXPECT_EQ(file.ReadString(true), wxT("name"));
	EXPECT_TRUE(file.Eof());
}

TEST(File, ShortReadAtTheEndOfTheFile)
{
	TempDir dir;
	const std::string path = dir.File("120.bin");
	WriteFileBytes(path, std::string(120, 'x'));
	Probe file(Wx(path));
	file.Seek(90);
	std::vector<uint8_t> buffer(100);
	// Position 90 of 120 leaves 30 bytes. DoRead hands over those and returns the count, while
	// Read below treats anything less than the full 100 as the end of the file. The second Seek is
	// needed because the short read has moved the position.
	EXPECT_EQ(file.DoRead(buffer.data(), 100), 30u);
	file.Seek(90);
	ExpectThrowText<CEOFException>([&] { file.Read(buffer.data(), 100); },
		"Attempt to read past end of file.");
}

TEST(File, PositionalReadsLeaveThePositionAndRunSideBySide)
{
	TempDir dir;
	const std::string path = dir.File("blocks.bin");
	std::string bytes;
	for (int i = 0; i < 4096; ++i) {
		bytes += static_cast<char>(i * 7);
	}
	WriteFileBytes(path, bytes);
	CFile file(Wx(path));
	// A position other than 0 is set so that the later check can tell an untouched position from
	// one that was reset.
	file.Seek(5);

	// Threads read their own blocks of one handle at once.
	std::vector<std::string> got(8, std::string(512, '\0'));
	std::vector<std::thread> readers;
	for (size_t block = 0; block < got.size(); ++block) {
		// The block number is captured by value, since the loop changes it while earlier threads
		// may still be starting. Each thread writes to its own string, already sized, so the
		// results need no lock.
		readers.emplace_back([&, block] { file.ReadAtOffset(&got[block][0], block * 512, 512); });
	}
	for (std::thread& reader : readers) {
		reader.join();
	}
	for (size_t block = 0; block < got.size(); ++block) {
		EXPECT_EQ(bytes.substr(block * 512, 512), got[block]) << block;
	}
	EXPECT_EQ(5u, file.GetPosition());

	// Past the end: the typed reader's end-of-file failure, nothing half read
	// taken for a whole block.
	std::vector<uint8_t> buffer(100);
	ExpectThrowText<CEOFException>([&] { file.ReadAtOffset(buffer.data(), 4000, 100); },
		"Attempt to read past end of file.");
	// 4000 + 96 ends exactly at 4096 and succeeds; the 100 bytes asked for above would have run 4
	// past the end.
	file.ReadAtOffset(buffer.data(), 4000, 96);
	EXPECT_EQ(bytes.substr(4000, 96), std::string(buffer.begin(), buffer.begin() + 96));
}

TEST(File, ZeroLengthFile)
{
	TempDir dir;
	const std::string path = dir.File("empty");
	WriteFileBytes(path, "");
	CFile file(Wx(path));
	ASSERT_TRUE(file.IsOpened());
	EXPECT_EQ(file.GetLength(), 0u);
	EXPECT_EQ(file.GetAvailable(), 0u);
	EXPECT_TRUE(file.Eof());
	EXPECT_THROW(file.ReadUInt8(), CEOFException);
	// Even an empty string has a length field in front, and this file has no bytes for it.
	EXPECT_THROW(file.ReadString(false), CEOFException);
}

TEST(File, FailedOpenIsLoggedNotThrown)
{
	TempDir dir;
	const std::string missing = dir.File("missing.met");
	LogCapture log;
	CFile file;
	EXPECT_FALSE(file.Open(Wx(missing), CFile::OPEN_READ));
	EXPECT_FALSE(file.IsOpened());
	EXPECT_TRUE(log.HasLine(wxT("Error when opening file (") + Wx(missing) + wxT("): no such file or directory")));

	// The constructor swallows the result the same way.
	CFile constructed(Wx(missing), CFile::OPEN_READ_WRITE);
	// A constructor has no return value, so its caller has to ask IsOpened() before using the
	// file.
	EXPECT_FALSE(constructed.IsOpened());

	// A directory cannot be opened for writing.
	EXPECT_FALSE(file.Open(Wx(dir.Path()), CFile::OPEN_WRITE));
	EXPECT_TRUE(log.HasLine(wxT("Error when opening file (") + Wx(dir.Path()) + wxT("): is a directory")));

	// An empty path is a mistake of the caller and not a state of the disk, so it throws where a
	// missing file only returns false. Both overloads are covered.
	ExpectThrowText<CInvalidParamsEx>([&] { file.Open(wxString(), CFile::OPEN_READ); },
		"CFile: Cannot open, empty path.");
	ExpectThrowText<CInvalidParamsEx>([&] { file.Open(CFilePath(), CFile::OPEN_READ); },
		"CFile: Cannot open, empty path.");
}

TEST(File, CreateNewRefusesAnExistingFile)
{
	TempDir dir;
	const std::string path = dir.File("a.met");
	WriteFileBytes(path, "old");
	LogCapture log;
	CFile file;
	EXPECT_FALSE(file.Open(Wx(path), CFile::OPEN_CREATE_NEW));
	EXPECT_TRUE(log.HasLine(wxT("Error when opening file (") + Wx(path) + wxT("): file exists")));
	EXPECT_EQ(ReadFileBytes(path), "old");

	const std::string fresh = dir.File("b.met");
	// The same object can be opened again after a failed attempt.
	EXPECT_TRUE(file.Open(Wx(fresh), CFile::OPEN_CREATE_NEW));
	file.WriteUInt8('n');
	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadFileBytes(fresh), "n");
}

TEST(File, CreateKeepsAnExistingFileUnlessOverwriting)
{
	TempDir dir;
	const std::string path = dir.File("c.met");
	WriteFileBytes(path, "keep");
	CFile file;
	LogCapture log;
	// Unlike OPEN_CREATE_NEW above, Create without overwriting refuses quietly and writes no log
	// line.
	EXPECT_FALSE(file.Create(Wx(path), false));
	EXPECT_FALSE(file.IsOpened());
	EXPECT_EQ(log.Count(), 0u);
	EXPECT_EQ(ReadFileBytes(path), "keep");

	EXPECT_TRUE(file.Create(Wx(path), true));
	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadFileBytes(path), "");
}

TEST(File, AppendCreatesAndAlwaysWritesAtTheEnd)
{
	TempDir dir;
	const std::string path = dir.File("log.txt");
	{
		CFile file(Wx(path), CFile::OPEN_APPEND);
		ASSERT_TRUE(file.IsOpened());
		file.Write("ab", 2);
	}
	EXPECT_EQ(ReadFileBytes(path), "ab");
	{
		CFile file(Wx(path), CFile::OPEN_APPEND);
		// Seeking to the start has no effect on where an append lands: "cd" still follows "ab"
		// instead of replacing it.
		file.Seek(0);
		file.Write("cd", 2);
	}
	EXPECT_EQ(ReadFileBytes(path), "abcd");
}

TEST(File, SafeWriteReplacesOnlyAtClose)
{
	TempDir dir;
	const std::string path = dir.File("a.met");
	const std::string temporary = path + ".new";
	WriteFileBytes(path, "old");

	CFile file(Wx(path), CFile::OPEN_SAFE_WRITE);
	ASSERT_TRUE(file.IsOpened());
	// Until the commit the object names the temporary file; Close renames it and then reports the
	// final path. Code that needs the target's name must not take it from here while the file is
	// open.
	EXPECT_EQ(file.GetFilePath().GetFileSystemName(), Wx(temporary));
	file.Write("new content", 11);
	EXPECT_EQ(ReadFileBytes(path), "old");
	EXPECT_TRUE(PathExists(temporary));

	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadFileBytes(path), "new content");
	EXPECT_FALSE(PathExists(temporary));
	EXPECT_EQ(file.GetFilePath().GetFileSystemName(), Wx(path));

	// Onto a file that did not exist yet.
	const std::string fresh = dir.File("fresh.dat");
	EXPECT_TRUE(file.Open(Wx(fresh), CFile::OPEN_SAFE_WRITE));
	file.WriteUInt8('z');
	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadFileBytes(fresh), "z");

	// A name without a folder is committed in the current folder.
	char previous[4096];
	ASSERT_NE(::getcwd(previous, sizeof(previous)), nullptr);
	ASSERT_EQ(0, ::chdir(dir.Path().c_str()));
	LogCapture log;
	// Results are kept in variables and judged after the return to the previous folder. A fatal
	// assertion in between would leave the test function and strand the whole process in the
	// temporary folder.
	const bool opened = file.Open(wxString(wxT("here.dat")), CFile::OPEN_SAFE_WRITE);
	if (opened) {
		file.WriteUInt8('h');
	}
	const bool closed = opened && file.Close();
	ASSERT_EQ(0, ::chdir(previous));
	EXPECT_TRUE(closed) << log.GetText();
	EXPECT_EQ(ReadFileBytes(dir.File("here.dat")), "h");
}

TEST(File, AbandonedSafeWriteLeavesTheOldFile)
{
	TempDir dir;
	const std::string path = dir.File("known.met");
	WriteFileBytes(path, "old");

	// A save that ends in an exception.
	try {
		// Unwinding destroys the file object without a Close call, and so nothing is committed:
		// the target keeps "old" and the partial "half" stays in the ".new" file.
		CFile file(Wx(path), CFile::OPEN_SAFE_WRITE);
		file.Write("half", 4);
		throw CInvalidStateEx(wxT("save failed"));
	} catch (const CInvalidStateEx&) {
	}
	EXPECT_EQ(ReadFileBytes(path), "old");
	EXPECT_EQ(ReadFileBytes(path + ".new"), "half");

	// Opening another file completes a pending safe write first.
	{
		CFile file(Wx(path), CFile::OPEN_SAFE_WRITE);
		file.Write("done", 4);
		// Open commits "done" to the target before it opens that path for reading, so the new
		// handle already sees the 4 new bytes. The ".new" file left by the failed save is no
		// obstacle.
		EXPECT_TRUE(file.Open(Wx(path)));
		EXPECT_EQ(file.GetLength(), 4u);
	}
	EXPECT_EQ(ReadFileBytes(path), "done");
}

TEST(File, ClosedFileOperationsThrow)
{
	Probe file;
	uint8_t byte = 0;
	ExpectThrowText<CInvalidStateEx>([&] { file.Close(); }, "CFile: Cannot close closed file.");
	ExpectThrowText<CInvalidStateEx>([&] { file.Flush(); }, "CFile: Cannot flush closed file.");
	ExpectThrowText<CInvalidStateEx>([&] { file.SetLength(1); },
		"CFile: Cannot set length when no file is open.");
	ExpectThrowText<CInvalidStateEx>([&] { file.GetPosition(); }, "Cannot get position in closed file.");
	ExpectThrowText<CInvalidStateEx>([&] { file.GetLength(); }, "CFile: Cannot get length of closed file.");
	ExpectThrowText<CInvalidStateEx>([&] { file.Read(&byte, 1); }, "CFile: Cannot read from closed file.");
	ExpectThrowText<CInvalidStateEx>([&] { file.Write(&byte, 1); }, "CFile: Cannot write to closed file.");
	ExpectThrowText<CInvalidStateEx>([&] { file.DoSeek(0); }, "Cannot seek on closed file.");
	// The file is closed here as well, yet the complaint is about the buffer: the arguments are
	// checked before the state.
	ExpectThrowText<CInvalidParamsEx>([&] { file.DoRead(nullptr, 1); },
		"CFile: Invalid buffer in read operation.");
}

TEST(File, SeekingAndLength)
{
	TempDir dir;
	const std::string path = dir.File("ten");
	WriteFileBytes(path, "0123456789");
	Probe file(Wx(path), CFile::OPEN_READ_WRITE);
	ExpectThrowText<CInvalidParamsEx>([&] { file.DoSeek(-1); }, "Invalid position, must be positive.");
	// A position past the end is accepted. GetAvailable has to answer 0 there, because 10 - 1000
	// in unsigned arithmetic would give a huge number.
	EXPECT_EQ(file.Seek(1000), 1000u);
	EXPECT_EQ(file.GetAvailable(), 0u);
	EXPECT_TRUE(file.Eof());

	EXPECT_TRUE(file.SetLength(4));
	EXPECT_EQ(file.GetLength(), 4u);
	// Growing from 4 to 6 fills the gap with zero bytes; the "45" cut off before does not come
	// back.
	EXPECT_TRUE(file.SetLength(6));
	EXPECT_TRUE(file.Close());
	EXPECT_EQ(ReadFileBytes(path), std::string("0123\0\0", 6));
}

TEST(File, SystemFailuresCarryTheErrorText)
{
	TempDir dir;
	const std::string path = dir.File("ro");
	WriteFileBytes(path, "abc");
	CFile file(Wx(path), CFile::OPEN_READ);
	// The read-only handle is not caught by a check of the mode. The system refuses the write, and
	// its error text ends up in the exception.
	ExpectThrowText<CIOFailureException>([&] { file.WriteUInt8(1); },
		"Error writing to file: Bad file descriptor");

	// An unknown mode opens for reading.
	CFile other(Wx(path), static_cast<CFile::OpenMode>(9));
	ASSERT_TRUE(other.IsOpened());
	EXPECT_EQ(other.ReadUInt8(), 'a');
	EXPECT_THROW(other.WriteUInt8(1), CIOFailureException);
}

TEST(File, Reopen)
{
	TempDir dir;
	const std::string path = dir.File("r");
	CFile file(Wx(path), CFile::OPEN_WRITE);
	file.WriteUInt16(0x1234);
	// Reopening starts at the beginning of the same path, so the two bytes just written are read
	// back.
	file.Reopen(CFile::OPEN_READ);
	EXPECT_EQ(file.ReadUInt16(), 0x1234);

	ASSERT_EQ(::unlink(path.c_str()), 0);
	LogCapture log;
	// Reopen throws where Open would return false, though the log line is written as well. The
	// object is left closed, not attached to its old handle.
	ExpectThrowText<CIOFailureException>([&] { file.Reopen(CFile::OPEN_READ); }, "Error reopening file");
	EXPECT_FALSE(file.IsOpened());
	EXPECT_TRUE(log.HasLine(wxT("Error when opening file")));
}

// Whether another open file description could take the lock right now.
bool LockIsFree(const std::string& lockPath)
{
	// flock belongs to the open file description, so a second open in the same process competes
	// for the lock like another program would. A lock file that cannot be opened counts as not
	// free.
	const int fd = ::open(lockPath.c_str(), O_RDWR);
	if (fd == -1) {
		return false;
	}
	// LOCK_NB makes the attempt return at once instead of waiting for the holder. If it succeeds,
	// closing the descriptor gives the lock up again.
	const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
	::close(fd);
	return free;
}

TEST(FileLock, HoldsAnExclusiveLockOnTheCompanionFile)
{
	TempDir dir;
	const std::string path = dir.File("ED2KLinks");
	const std::string lockPath = path + "_lock";
	WriteFileBytes(lockPath, "stale");
	{
		CFileLock lock(path);
		EXPECT_TRUE(lock.IsLocked());
		// Taking the lock also empties the companion file; its earlier content plays no part in
		// whether it can be locked.
		EXPECT_EQ(ReadFileBytes(lockPath), "");
		EXPECT_FALSE(LockIsFree(lockPath));

		// Closing some other descriptor of the same file keeps the lock
		// (it would not with fcntl record locks).
		const int fd = ::open(lockPath.c_str(), O_RDONLY);
		ASSERT_NE(fd, -1);
		::close(fd);
		EXPECT_FALSE(LockIsFree(lockPath));
	}
	// Only the lock goes away with the object. The companion file remains, and its mere presence
	// says nothing about someone holding it.
	EXPECT_TRUE(PathExists(lockPath));
	EXPECT_TRUE(LockIsFree(lockPath));

	// No lock file possible: no lock, no failure.
	CFileLock nowhere(dir.File("no/such/dir/file"));
	EXPECT_FALSE(nowhere.IsLocked());
}

} // namespace

TEST(FileSafeWrite, PrivateWritesAreOwnerOnlyFromTheFirstByteAndReplaceALeftover)
{
	tolvo_test::TempDir dir;
	const std::string path = dir.File("secret.dat");
	// A leftover temporary file open to everyone is not reused.
	ASSERT_TRUE(tolvo_test::WriteFileBytes(path + ".new", "old"));
	// Set explicitly because the process's umask may narrow the mode a new file gets.
	ASSERT_EQ(0, ::chmod((path + ".new").c_str(), 0644));
	CFile file(wxString::FromUTF8(path.c_str()), CFile::OPEN_SAFE_WRITE_PRIVATE);
	ASSERT_TRUE(file.IsOpened());
	// Checked before the first write. Opening the leftover for writing would have kept its mode of
	// 0644, so 0600 shows that it was replaced or tightened in time.
	EXPECT_EQ(0600, tolvo_test::PermissionBits(path + ".new"));
	file.Write("key", 3);
	ASSERT_TRUE(file.Close());
	// The rename carries the temporary file's permissions over to the target.
	EXPECT_EQ(0600, tolvo_test::PermissionBits(path));
	EXPECT_EQ("key", tolvo_test::ReadFileBytes(path));
	EXPECT_FALSE(tolvo_test::PathExists(path + ".new"));
}
