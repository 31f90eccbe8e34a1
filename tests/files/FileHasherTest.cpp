/*
 * Checks the ed2k and AICH hashes that HashFile computes against the rhash program and against its
 * own results for one hash alone, for one part and for other numbers of threads. Test files are
 * filled from a seed, hashed through HashWithUs or HashWithThreads into a FileHashes and a
 * CAICHHashTree, and compared as text or as raw digests. The remaining tests use the stop callback
 * of HashFile as a hook while the work is going on: to cut or remove the file, to end the run and
 * to count threads.
 */
#include "AICHTestUtil.h"
#include "support/TempDir.h"
#include "support/SkipOrFail.h"

#include "base/Exceptions.h"
#include "base/FilePath.h"
#include "base/Platform.h"
#include "files/AICHHashTree.h"
#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/PartSizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using aich_test::ThreadCount;
using aich_test::WaitForThreadCount;
using aich_test::WriteFile;

// Our own hashes are put into lower case to match what rhash prints. Both strings stay empty when
// rhash gave no usable output.
struct Digests {
	std::string ed2k;
	std::string aich;
};

std::string Lower(wxString text)
{
	// Encode gives upper-case hex while rhash prints lower case. The lambda takes unsigned char
	// because std::tolower is undefined for negative values.
	std::string out(text.utf8_str());
	std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return out;
}

bool HaveRhash()
{
	return std::system("command -v rhash >/dev/null 2>&1") == 0;
}

// rhash, an independent implementation, on the file.
Digests RunRhash(const std::string& path)
{
	// The doubled backslash leaves the newline escape for rhash itself to expand, so the output is
	// one line with two words for fscanf.
	const std::string command = "rhash --printf '%{ed2k} %{aich}\\n' '" + path + "'";
	Digests result;
	FILE* pipe = ::popen(command.c_str(), "r");
	if (!pipe) {
		return result;
	}
	char ed2k[64] = {0};
	char aich[64] = {0};
	// With one word or none the digests stay empty, and a test that asserts on an empty ed2k stops
	// there instead of comparing blanks.
	if (std::fscanf(pipe, "%63s %63s", ed2k, aich) == 2) {
		result.ed2k = ed2k;
		result.aich = aich;
	}
	::pclose(pipe);
	return result;
}

CFilePath PathOf(const std::string& path)
{
	return CFilePath(wxString::FromUTF8(path.c_str()));
}

// Our ed2k and AICH hashes of the first size bytes of the file.
Digests HashWithUs(const std::string& path, uint64_t size, FileHashes* hashesOut = nullptr)
{
	CFileAutoClose file;
	EXPECT_TRUE(file.Open(PathOf(path)));
	CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
	FileHashes hashes;
	EXPECT_TRUE(HashFile(file, size, &hashes, &root));
	EXPECT_TRUE(root.HasValidHash());
	if (hashesOut) {
		*hashesOut = hashes;
	}
	return Digests{Lower(hashes.fileHash.Encode()), Lower(root.GetHash().GetBase32())};
}

TEST(FileHasherTest, MatchesRhashForEverySizeClass)
{
	if (!HaveRhash()) {
		TOLVO_SKIP_OR_FAIL("rhash is not installed");
	}
	tolvo_test::TempDir dir;
	// The sizes lie on and around the block and part boundaries. Exact multiples matter because
	// the ed2k list then gets one more hash, that of an empty part: 2 * PARTSIZE gives three part
	// hashes.
	const uint64_t sizes[] = {0, 1, EMBLOCKSIZE, EMBLOCKSIZE + 1, PARTSIZE - 1, PARTSIZE, PARTSIZE + 1,
		2 * PARTSIZE, 3 * PARTSIZE + 5};
	uint32_t seed = 1;
	for (uint64_t size : sizes) {
		SCOPED_TRACE(size);
		const std::string path = dir.File("data" + std::to_string(size));
		WriteFile(path, size, seed++);
		const Digests theirs = RunRhash(path);
		ASSERT_FALSE(theirs.ed2k.empty());
		const Digests ours = HashWithUs(path, size);
		EXPECT_EQ(ours.ed2k, theirs.ed2k);
		EXPECT_EQ(ours.aich, theirs.aich);
	}
}

TEST(FileHasherTest, MatchesRhashAboveFourGiB)
{
	if (!HaveRhash()) {
		TOLVO_SKIP_OR_FAIL("rhash is not installed");
	}
	tolvo_test::TempDir dir;
	const std::string path = dir.File("sparse");
	// A size or offset cut to 32 bits would turn 2^32 + 7 into 7 and give a wrong hash.
	const uint64_t size = (uint64_t(1) << 32) + 7;
	ASSERT_TRUE(CreateSparseFile(PathOf(path), size));
	{
		// A few bytes of data among the holes, in the first, a middle and
		// the last part.
		std::fstream out(path, std::ios::in | std::ios::out | std::ios::binary);
		// The last offset, size - 1, overwrites the last byte rather than adding one, so the
		// length stays as created.
		for (uint64_t offset : {uint64_t(3), uint64_t(2000000000), size - 1}) {
			out.seekp(std::streamoff(offset));
			out.put('\x5a');
		}
	}
	const Digests theirs = RunRhash(path);
	ASSERT_FALSE(theirs.ed2k.empty());
	const Digests ours = HashWithUs(path, size);
	EXPECT_EQ(ours.ed2k, theirs.ed2k);
	EXPECT_EQ(ours.aich, theirs.aich);
}

TEST(FileHasherTest, PartHashListsFollowTheExactMultipleRule)
{
	tolvo_test::TempDir dir;
	const CMD4Digest emptyMD4 = CMD4Hasher::Digest(nullptr, 0);
	EXPECT_EQ(emptyMD4.Encode(), wxT("31D6CFE0D16AE931B73C59D7E0C089C0"));

	// Size 0 has one part, whose hash is the MD4 of no data. A full last part is followed by an
	// empty one, so PARTSIZE gives 2 hashes, while 2 * PARTSIZE + 1 gives 3 because its last byte
	// forms a part.
	const struct {
		uint64_t size;
		size_t partHashes;
		bool endsWithEmpty;
	} cases[] = {
		{0, 1, true},
		{PARTSIZE - 1, 1, false},
		{PARTSIZE, 2, true},
		{2 * PARTSIZE, 3, true},
		{2 * PARTSIZE + 1, 3, false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.size);
		const std::string path = dir.File("f" + std::to_string(c.size));
		WriteFile(path, c.size, 5);
		FileHashes hashes;
		HashWithUs(path, c.size, &hashes);
		ASSERT_EQ(hashes.partHashes.size(), c.partHashes);
		EXPECT_EQ(hashes.partHashes.back() == emptyMD4, c.endsWithEmpty);
		// A single part hash is itself the file hash; from two on, the file hash is computed from
		// the list.
		if (c.partHashes == 1) {
			EXPECT_EQ(hashes.fileHash, hashes.partHashes.front());
		} else {
			EXPECT_EQ(hashes.fileHash, ComputeED2KFileHash(hashes.partHashes));
			EXPECT_NE(hashes.fileHash, hashes.partHashes.front());
		}
	}
}

TEST(FileHasherTest, EachHashAloneEqualsBothTogetherAndThePerPartHelper)
{
	tolvo_test::TempDir dir;
	const uint64_t size = 2 * PARTSIZE + 777;
	const std::string path = dir.File("data");
	WriteFile(path, size, 21);
	FileHashes both;
	const Digests together = HashWithUs(path, size, &both);

	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path)));
	FileHashes md4Only;
	ASSERT_TRUE(HashFile(file, size, &md4Only, nullptr));
	EXPECT_EQ(md4Only.fileHash, both.fileHash);
	EXPECT_EQ(md4Only.partHashes, both.partHashes);

	CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
	ASSERT_TRUE(HashFile(file, size, nullptr, &root));
	EXPECT_EQ(Lower(root.GetHash().GetBase32()), together.aich);

	// One part through the per-part helper gives the same part hash and
	// part node.
	std::vector<uint8_t> part(PARTSIZE);
	// Offset PARTSIZE and length PARTSIZE select the second part, hence the comparison with
	// partHashes[1] and with the tree node at offset PARTSIZE.
	file.ReadAt(part.data(), PARTSIZE, static_cast<uint32_t>(PARTSIZE));
	CMD4Digest partHash;
	CAICHHashTree partTree(PARTSIZE, false, EMBLOCKSIZE);
	HashPartData(part.data(), static_cast<uint32_t>(part.size()), &partHash, &partTree);
	EXPECT_EQ(partHash, both.partHashes[1]);
	EXPECT_EQ(partTree.GetHash(), root.FindExistingHash(PARTSIZE, PARTSIZE)->GetHash());
}

TEST(FileHasherTest, FilesThatShrinkOrVanishWhileHashed)
{
	tolvo_test::TempDir dir;
	const uint64_t size = 3 * PARTSIZE;
	const std::string path = dir.File("moving");

	// Cut to a part and a bit before the second part is read.
	WriteFile(path, size, 31);
	{
		CFileAutoClose file;
		ASSERT_TRUE(file.Open(PathOf(path)));
		CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
		FileHashes hashes;
		bool cut = false;
		// HashFile calls this to ask whether to stop, and false lets it go on. The first part can
		// still be read in full, but the second ends after 10 bytes, which raises CEOFException.
		auto shrink = [&] {
			if (!cut) {
				cut = true;
				EXPECT_EQ(::truncate(path.c_str(), off_t(PARTSIZE + 10)), 0);
			}
			return false;
		};
		EXPECT_THROW(HashFile(file, size, &hashes, &root, shrink), CEOFException);
	}

	// Removed while open: the open file still reads as it was.
	WriteFile(path, size, 32);
	const Digests before = HashWithUs(path, size);
	{
		CFileAutoClose file;
		ASSERT_TRUE(file.Open(PathOf(path)));
		CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
		FileHashes hashes;
		// On POSIX systems the data of an unlinked file lives until its last descriptor is closed,
		// so reading goes on. Later calls find no name to remove, and their result is ignored.
		auto vanish = [&] {
			::unlink(path.c_str());
			return false;
		};
		ASSERT_TRUE(HashFile(file, size, &hashes, &root, vanish));
		EXPECT_EQ(Lower(hashes.fileHash.Encode()), before.ed2k);
		EXPECT_EQ(Lower(root.GetHash().GetBase32()), before.aich);
	}
}

TEST(FileHasherTest, StopsAtAPartBoundaryAndRefusesAMismatchedTree)
{
	tolvo_test::TempDir dir;
	const uint64_t size = 3 * PARTSIZE;
	const std::string path = dir.File("data");
	WriteFile(path, size, 41);
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path)));

	int asked = 0;
	FileHashes hashes;
	// The callback says stop at its second call. HashFile then returns false rather than throwing,
	// and asks no third time.
	EXPECT_FALSE(HashFile(file, size, &hashes, nullptr, [&] { return ++asked == 2; }));
	EXPECT_EQ(asked, 2);

	CAICHHashTree wrong(size - 1, true, PARTSIZE);
	EXPECT_THROW(HashFile(file, size, nullptr, &wrong), CInvalidParamsEx);
}

// rhash is the outside oracle of these tests; only a developer's machine
// may lack it.
bool RhashOrSkip()
{
	if (HaveRhash()) {
		return true;
	}
	const char* ci = std::getenv("CI");
	// In CI a lacking rhash is recorded as a failure, yet false is still returned, so the rest of
	// the test runs without that comparison.
	EXPECT_FALSE(ci && std::string(ci) == "true") << "rhash is needed in CI";
	return false;
}

struct ThreadedHashes {
	FileHashes md4;
	std::string aich;
	std::vector<uint8_t> leaves;
};

ThreadedHashes HashWithThreads(const std::string& path, uint64_t size, unsigned threads)
{
	CFileAutoClose file;
	EXPECT_TRUE(file.Open(PathOf(path)));
	CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
	ThreadedHashes out;
	EXPECT_TRUE(HashFile(file, size, &out.md4, &root, nullptr, threads));
	out.aich = Lower(root.GetHash().GetBase32());
	out.leaves = aich_test::LeafBytes(root);
	return out;
}

// Around the part boundaries, with every number of threads: the same part
// hashes, file hash, block hashes and master hash as one thread, and as
// rhash.
TEST(FileHasherTest, PartsHashedOnSeveralThreadsGiveTheSingleThreadedResult)
{
	const bool oracle = RhashOrSkip();
	tolvo_test::TempDir dir;
	// They span 1 to 6 parts, so 8 threads are more than the parts of each file. The last size
	// ends in a part of two blocks, the second holding one byte.
	const uint64_t sizes[] = {PARTSIZE, PARTSIZE + 1, 2 * PARTSIZE - 1, 2 * PARTSIZE, 3 * PARTSIZE,
		5 * PARTSIZE + EMBLOCKSIZE + 1};
	uint32_t seed = 60;
	for (uint64_t size : sizes) {
		SCOPED_TRACE(size);
		const std::string path = dir.File("data" + std::to_string(size));
		WriteFile(path, size, seed++);
		const ThreadedHashes single = HashWithThreads(path, size, 1);
		ASSERT_FALSE(single.leaves.empty());
		for (unsigned threads : {2u, 3u, 8u, 0u}) {
			SCOPED_TRACE(threads);
			const ThreadedHashes several = HashWithThreads(path, size, threads);
			EXPECT_EQ(several.md4.partHashes, single.md4.partHashes);
			EXPECT_EQ(several.md4.fileHash, single.md4.fileHash);
			EXPECT_EQ(several.leaves, single.leaves);
			EXPECT_EQ(several.aich, single.aich);
		}
		if (oracle) {
			const Digests theirs = RunRhash(path);
			EXPECT_EQ(Lower(single.md4.fileHash.Encode()), theirs.ed2k);
			EXPECT_EQ(single.aich, theirs.aich);
		}
	}
}

// The calling thread hands out the parts and alone asks whether to stop;
// once told to, the helper threads end before HashFile returns.
TEST(FileHasherTest, StoppingMidFileEndsTheHelperThreads)
{
	tolvo_test::TempDir dir;
	const uint64_t size = 12 * PARTSIZE;
	const std::string path = dir.File("data");
	WriteFile(path, size, 71);
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path)));
	const int threadsBefore = ThreadCount();
	ASSERT_GT(threadsBefore, 0);

	const std::thread::id caller = std::this_thread::get_id();
	int asked = 0;
	int helpersSeen = 0;
	FileHashes hashes;
	CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
	EXPECT_FALSE(HashFile(file, size, &hashes, &root,
		[&] {
			// The callback runs on the calling thread, so asked and helpersSeen can be plain
			// integers.
			EXPECT_EQ(std::this_thread::get_id(), caller);
			helpersSeen = std::max(helpersSeen, ThreadCount() - threadsBefore);
			// The fourth answer ends the run well before the twelfth part, so the last part hash
			// keeps its default value.
			return ++asked == 4;
		},
		4));
	EXPECT_EQ(asked, 4);
	EXPECT_EQ(helpersSeen, 4);
	EXPECT_TRUE(WaitForThreadCount(threadsBefore));
	// Parts never handed out were never hashed.
	EXPECT_EQ(hashes.partHashes.back(), CMD4Digest());
	EXPECT_FALSE(root.HasValidHash());
}

// A helper that meets the end of a shrunk file ends the hashing with that
// error, once every helper has ended.
TEST(FileHasherTest, AFailedReadOnAHelperEndsEveryHelperAndIsThrown)
{
	tolvo_test::TempDir dir;
	const uint64_t size = 8 * PARTSIZE;
	const std::string path = dir.File("data");
	WriteFile(path, size, 81);
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(PathOf(path)));
	const int threadsBefore = ThreadCount();
	int asked = 0;
	FileHashes hashes;
	CAICHHashTree root(size, true, CAICHHashTree::BaseSizeFor(size));
	const auto shrink = [&] {
		// The third question cuts eight parts down to two and 10 bytes. A helper that then reads
		// part 2 or a later one, counting from 0, meets the end of the file, and its exception has
		// to cross over to the calling thread.
		if (++asked == 3) {
			EXPECT_EQ(::truncate(path.c_str(), off_t(2 * PARTSIZE + 10)), 0);
		}
		return false;
	};
	EXPECT_THROW(HashFile(file, size, &hashes, &root, shrink, 3), CEOFException);
	EXPECT_TRUE(WaitForThreadCount(threadsBefore));
}

} // namespace
