/*
 * Tests the AICH hash sets with their store file, the recovery data exchanged for one part, the
 * voting on master hashes and the list of pending recovery requests. The store tests build a
 * complete tree from a seed, save it, and compare the file byte by byte with entries assembled by
 * hand. The recovery tests build on the same fixture, because recovery data is made from a stored
 * tree and then read into a second set that knows just the master hash. The store folder, the
 * pending requests and the trust preference are static state, so the fixtures reset them between
 * tests.
 */
#include "AICHTestUtil.h"
#include "support/FileSizeLimit.h"
#include "support/TempDir.h"

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace {

using aich_test::FakeOwner;
using aich_test::FillTree;
using aich_test::LeafBytes;
using aich_test::MakeCompleteSet;
using aich_test::ReadAll;
using aich_test::WriteAll;

// Just above 4 GiB, so that the recovery data of such a file has to use the 32-bit idents.
const uint64_t LargeSize = (uint64_t(1) << 32) + 7;

// A shared file with a complete hash set made from the seed.
struct SharedFile {
	// The same size and seed give the same hashes, so a test can build an equal file again after
	// saving has freed the first one's tree.
	SharedFile(uint64_t size, uint32_t seed)
		: owner(size)
	{
		MakeCompleteSet(set, seed);
		// Both copies are taken while the tree is whole. SaveHashSet frees the nodes below the
		// root, and the tests need the leaves to compare with afterwards.
		master = set.GetMasterHash();
		leaves = LeafBytes(set.GetHashTree());
	}

	// Declared before the set, which keeps its address: members are destroyed in reverse order, so
	// the owner outlives the set.
	FakeOwner owner;
	CSHAHashSet set{&owner};
	CAICHHashValue master;
	std::vector<uint8_t> leaves;
};

// A set that knows only the master hash, as a file record loaded from
// known.met does.
struct StoredFile {
	StoredFile(uint64_t size, const CAICHHashValue& master)
		: owner(size)
	{
		set.SetFileSize(size);
		// The status says complete although no leaves are in memory; they are expected to come
		// from the store through LoadHashSet.
		set.SetMasterHash(master, AICH_HASHSETCOMPLETE);
	}

	FakeOwner owner;
	CSHAHashSet set{&owner};
};

// The bytes of one store entry.
std::vector<uint8_t> Entry(const CAICHHashValue& master, const std::vector<uint8_t>& leaves, uint32_t count)
{
	// An entry is the 20-byte master hash, the number of leaf hashes as four bytes with the lowest
	// first, then the leaves. The count is a separate argument so that a test can write one that
	// does not match the leaves. A count of 0x0102 becomes 02 01 00 00.
	std::vector<uint8_t> bytes(master.GetRawHash(), master.GetRawHash() + CAICHHashValue::HashSize);
	for (int i = 0; i < 4; ++i) {
		bytes.push_back(static_cast<uint8_t>(count >> (8 * i)));
	}
	bytes.insert(bytes.end(), leaves.begin(), leaves.end());
	return bytes;
}

std::vector<uint8_t> Entry(const SharedFile& file)
{
	return Entry(file.master, file.leaves, static_cast<uint32_t>(file.leaves.size() / CAICHHashValue::HashSize));
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> all;
	for (const auto& part : parts) {
		all.insert(all.end(), part.begin(), part.end());
	}
	return all;
}

class AICHStoreTest : public ::testing::Test {
protected:
	// The folder is static in CSHAHashSet. It points into this test's own directory and is reset
	// before that directory goes away with the fixture.
	void SetUp() override { CSHAHashSet::SetStoreFolder(wxString::FromUTF8(m_dir.Path().c_str())); }
	void TearDown() override { CSHAHashSet::SetStoreFolder(wxString()); }

	std::string StorePath() const { return m_dir.File("known2_64.met"); }

	// Loads the master hash of the file into a fresh set; true when the
	// loaded tree is the file's.
	bool LoadsBack(const SharedFile& file)
	{
		// A fresh set each time, so that the leaves compared can have come from nowhere but the
		// store. A failed load is held to its own rule here as well: the master hash stays and no
		// half-built children remain.
		StoredFile stored(file.owner.size, file.master);
		if (!stored.set.LoadHashSet()) {
			EXPECT_EQ(stored.set.GetMasterHash(), file.master);
			EXPECT_EQ(stored.set.GetHashTree().GetLeftTree(), nullptr);
			return false;
		}
		return LeafBytes(stored.set.GetHashTree()) == file.leaves;
	}

	tolvo_test::TempDir m_dir;
};

TEST_F(AICHStoreTest, SavesOnceAndLoadsTheTreeBack)
{
	EXPECT_EQ(CSHAHashSet::GetStorePath().GetFileSystemName(), wxString::FromUTF8(StorePath().c_str()));
	SharedFile file(3 * PARTSIZE + 5, 1);
	ASSERT_TRUE(file.set.SaveHashSet());
	std::vector<uint8_t> stored = ReadAll(StorePath());
	// The store is one header byte, 0x02, followed directly by the entries with nothing between
	// them.
	EXPECT_EQ(stored, Concat({{0x02}, Entry(file)}));
	// Saved and freed: the master hash stays.
	EXPECT_EQ(file.set.GetHashTree().GetLeftTree(), nullptr);
	EXPECT_EQ(file.set.GetMasterHash(), file.master);

	// The same master hash again writes nothing.
	ASSERT_TRUE(file.set.SaveHashSet());
	EXPECT_EQ(ReadAll(StorePath()), stored);

	EXPECT_TRUE(LoadsBack(file));
}

TEST_F(AICHStoreTest, SavesAndLoadsOnlyCompleteSetsOfTheOwnersSize)
{
	// One byte more than a part, so that shrinking the owner to PARTSIZE below makes the tree and
	// the owner disagree.
	SharedFile file(PARTSIZE + 1, 2);
	file.set.SetStatus(AICH_VERIFIED);
	EXPECT_FALSE(file.set.SaveHashSet());
	file.set.SetStatus(AICH_HASHSETCOMPLETE);
	file.owner.size = PARTSIZE;
	EXPECT_FALSE(file.set.SaveHashSet());
	// Both refusals come before anything is written: not even a store holding just the header is
	// created.
	EXPECT_FALSE(CFilePath::FileExists(wxString::FromUTF8(StorePath().c_str())));

	// The set has a master hash and the complete status, so the owner's size of zero is what is
	// left to stop the load.
	FakeOwner empty(0);
	CSHAHashSet none(&empty);
	none.SetMasterHash(file.master, AICH_HASHSETCOMPLETE);
	EXPECT_FALSE(none.LoadHashSet());
	// No store yet: nothing to load.
	StoredFile stored(PARTSIZE + 1, file.master);
	EXPECT_FALSE(stored.set.LoadHashSet());
}

TEST_F(AICHStoreTest, IndexFollowsAppendsCutsAndReplacement)
{
	SharedFile a(PARTSIZE + 10, 10);
	SharedFile b(2 * EMBLOCKSIZE, 11);
	SharedFile c(5 * PARTSIZE, 12);
	ASSERT_TRUE(a.set.SaveHashSet());
	ASSERT_TRUE(b.set.SaveHashSet());
	// Loading both first lets the index learn where a and b lie, so the cut below leaves it with
	// an entry that no longer exists.
	EXPECT_TRUE(LoadsBack(a));
	EXPECT_TRUE(LoadsBack(b));

	// Cut back behind a (as the synchronisation does after corruption),
	// then c is appended right after a.
	std::vector<uint8_t> bytes = ReadAll(StorePath());
	// Keeps the header byte and a's entry. What is appended next starts at the offset where b's
	// entry began.
	ASSERT_EQ(::truncate(StorePath().c_str(), off_t(1 + Entry(a).size())), 0);
	ASSERT_TRUE(c.set.SaveHashSet());
	EXPECT_EQ(ReadAll(StorePath()), Concat({{0x02}, Entry(a), Entry(c)}));
	EXPECT_FALSE(LoadsBack(b));
	EXPECT_TRUE(LoadsBack(c));
	EXPECT_TRUE(LoadsBack(a));

	// Another file put in its place, of the same length: the index does
	// not take it for the old one.
	const std::vector<uint8_t> replacement = Concat({{0x02}, Entry(c), Entry(a)});
	const std::string temporary = StorePath() + ".tmp";
	WriteAll(temporary, replacement);
	// The rename puts a different file under the old path instead of rewriting the old one in
	// place.
	ASSERT_EQ(std::rename(temporary.c_str(), StorePath().c_str()), 0);
	EXPECT_TRUE(LoadsBack(a));
	EXPECT_TRUE(LoadsBack(c));
	// b's tree was freed by its save, so an equal one is made from the same seed. Its entry is
	// absent from the replacement, and the save must append it, not skip it as already stored.
	SharedFile again(b.owner.size, 11);
	ASSERT_TRUE(again.set.SaveHashSet());
	EXPECT_EQ(ReadAll(StorePath()), Concat({replacement, Entry(b)}));
}

TEST_F(AICHStoreTest, AnAppendCutShortByAFullDiskIsCutOff)
{
	SharedFile a(PARTSIZE + 10, 20);
	SharedFile b(3 * PARTSIZE, 21);
	ASSERT_TRUE(a.set.SaveHashSet());
	const std::vector<uint8_t> before = ReadAll(StorePath());

	// Room for only part of b's entry: the half written is taken back.
	{
		// Of the 100 bytes, 24 hold the master hash and count, and 76 hold three leaf hashes and
		// part of a fourth. The limit ends with the block.
		tolvo_test::ScopedFileSizeLimit disk(before.size() + 100);
		ASSERT_TRUE(disk.IsActive());
		// The failed save must not free the tree, because the same set is saved again below once
		// there is room.
		EXPECT_FALSE(b.set.SaveHashSet());
	}
	EXPECT_EQ(ReadAll(StorePath()), before);
	EXPECT_TRUE(LoadsBack(a));

	// With room again the entry goes right after a's.
	ASSERT_TRUE(b.set.SaveHashSet());
	EXPECT_EQ(ReadAll(StorePath()), Concat({before, Entry(b)}));
	EXPECT_TRUE(LoadsBack(b));
}

// A store file of the case, and what loading a and saving b give.
struct BadStoreCase {
	const char* what;
	std::function<std::vector<uint8_t>(const SharedFile& a, const SharedFile& b)> bytes;
	bool loadsA;
	bool savesB;
};

TEST_F(AICHStoreTest, BadStoreFiles)
{
	SharedFile a(2 * PARTSIZE + 3, 20);
	SharedFile b(EMBLOCKSIZE + 9, 21);
	SharedFile other(2 * PARTSIZE + 3, 22);
	// The entries are copied out here once; the trees of a and b themselves are not saved in this
	// test.
	const std::vector<uint8_t> entryA = Entry(a);
	const std::vector<uint8_t> entryB = Entry(b);
	const uint32_t countA = static_cast<uint32_t>(a.leaves.size() / 20);

	const BadStoreCase cases[] = {
		{"wrong header", [&](const SharedFile&, const SharedFile&) { return Concat({{0x01}, entryA}); }, false, false},
		{"an entry cut in its hashes",
			[&](const SharedFile&, const SharedFile&) {
				std::vector<uint8_t> all = Concat({{0x02}, entryA, entryB});
				// Leaves 13 of the 20 bytes of b's last hash. The entry of a in front can still be
				// read, but an entry appended behind the stump would be taken for the rest of b's.
				all.resize(all.size() - 7);
				return all;
			},
			true, false},
		{"an entry cut in its header",
			[&](const SharedFile&, const SharedFile&) {
				std::vector<uint8_t> all = Concat({{0x02}, entryA, entryB});
				// Ten bytes of b's entry remain, so even its master hash is incomplete and there
				// is no count to read.
				all.resize(1 + entryA.size() + 10);
				return all;
			},
			true, false},
		{"a count larger than the file",
			[&](const SharedFile&, const SharedFile&) {
				// The count asks for far more bytes than follow it, and times 20 it does not fit
				// in 32 bits, so a size computed in that width would wrap.
				return Concat({{0x02}, entryA, Entry(b.master, {1, 2, 3}, 0xFFFFFFFFu)});
			},
			true, false},
		{"a count larger than the file in front of the wanted entry",
			[&](const SharedFile&, const SharedFile&) {
				// Entries are found by stepping over the ones before them. This count claims
				// 60,000,000 bytes, so the intact entry of a behind it is out of reach and the
				// load fails.
				return Concat({{0x02}, Entry(b.master, {}, 3000000u), entryA});
			},
			false, false},
		{"the master hash twice, first with hashes that do not add up",
			[&](const SharedFile&, const SharedFile&) {
				// The first entry is well formed, with the right count, and its fault shows when
				// the hashes are added up to the master hash. The load must then go on to the
				// second entry of the same name.
				return Concat({{0x02}, Entry(a.master, other.leaves, countA), entryA});
			},
			true, true},
		{"the master hash twice, first with a wrong count",
			[&](const SharedFile&, const SharedFile&) {
				// One hash with a count of 1 is consistent in itself, so the file is in order and
				// can be appended to; the count is wrong just for a file of this size.
				return Concat({{0x02}, Entry(a.master, {a.leaves.begin(), a.leaves.begin() + 20}, 1), entryA});
			},
			true, true},
		{"only the header", [&](const SharedFile&, const SharedFile&) { return std::vector<uint8_t>{0x02}; }, false,
			true},
		{"an empty file", [&](const SharedFile&, const SharedFile&) { return std::vector<uint8_t>{}; }, false, true},
	};
	for (const BadStoreCase& c : cases) {
		SCOPED_TRACE(c.what);
		const std::vector<uint8_t> bytes = c.bytes(a, b);
		WriteAll(StorePath(), bytes);
		EXPECT_EQ(LoadsBack(a), c.loadsA);

		// Made anew in each round, since a successful save frees the tree. Seed 21 and b's size
		// give the bytes of entryB again.
		SharedFile fresh(b.owner.size, 21);
		EXPECT_EQ(fresh.set.SaveHashSet(), c.savesB);
		if (c.savesB) {
			// An empty file is treated like a new store and gets its header byte before the first
			// entry.
			std::vector<uint8_t> expected = bytes.empty() ? std::vector<uint8_t>{0x02} : bytes;
			expected = Concat({expected, entryB});
			EXPECT_EQ(ReadAll(StorePath()), expected);
			EXPECT_TRUE(LoadsBack(b));
		} else {
			// A file that is not in order is not written to.
			EXPECT_EQ(ReadAll(StorePath()), bytes);
		}
	}
}

TEST_F(AICHStoreTest, AFailedLoadKeepsTheMasterHash)
{
	// The checks that the master hash survives and that no children remain are inside LoadsBack,
	// on its failing path.
	SharedFile a(3 * PARTSIZE, 30);
	SharedFile other(3 * PARTSIZE, 31);
	// The right count, but hashes of another tree.
	WriteAll(StorePath(), Concat({{0x02}, Entry(a.master, other.leaves, uint32_t(other.leaves.size() / 20))}));
	EXPECT_FALSE(LoadsBack(a));
}

// ------------------------------------------------------------ recovery data

class AICHRecoveryTest : public AICHStoreTest {
protected:
	// A download of the file's size that trusts its master hash.
	struct Download {
		Download(uint64_t size, const CAICHHashValue& master)
			: owner(size, true)
		{
			set.SetFileSize(size);
			// Trusted, not complete: the download knows which root to check against but has none
			// of the hashes below it.
			set.SetMasterHash(master, AICH_TRUSTED);
		}
		FakeOwner owner;
		CSHAHashSet set{&owner};
	};
};

// Nodes below this one with a valid hash.
size_t ValidHashesBelow(const CAICHHashTree& node)
{
	size_t count = 0;
	// The node itself is not counted, because a root holding the master hash is valid before any
	// recovery data is read.
	for (const CAICHHashTree* child : {node.GetLeftTree(), node.GetRightTree()}) {
		if (child) {
			count += (child->HasValidHash() ? 1 : 0) + ValidHashesBelow(*child);
		}
	}
	return count;
}

struct RecoveryCase {
	const char* what;
	uint64_t size;
	uint64_t partStart;
	bool wide;          // 32-bit idents
	uint16_t entries;   // 0: not checked
};

TEST_F(AICHRecoveryTest, RecoveryDataMadeFromOneTreeFillsAnother)
{
	const RecoveryCase cases[] = {
		{"a middle part", 3 * PARTSIZE + 5, PARTSIZE, false, 0},
		{"the last part of 5 bytes: one block and two siblings", 3 * PARTSIZE + 5, 3 * PARTSIZE, false, 3},
		{"a last part of four blocks", 2 * PARTSIZE + 3 * EMBLOCKSIZE + 7, 2 * PARTSIZE, false, 0},
		{"a single part that is the whole file", PARTSIZE - 1, 0, false, 53},
		{"the first part of a file above 4 GiB", LargeSize, 0, true, 0},
		{"the last part of a file above 4 GiB", LargeSize, LargeSize - LargeSize % PARTSIZE, true, 0},
	};
	uint32_t seed = 40;
	for (const RecoveryCase& c : cases) {
		SCOPED_TRACE(c.what);
		SharedFile shared(c.size, seed++);
		// Must come first: CreatePartRecoveryData reads the tree from the store. Afterwards it
		// frees the tree again, as the checks below show.
		ASSERT_TRUE(shared.set.SaveHashSet());
		CMemFile data;
		ASSERT_TRUE(shared.set.CreatePartRecoveryData(c.partStart, data));
		EXPECT_EQ(shared.set.GetStatus(), AICH_HASHSETCOMPLETE);
		EXPECT_EQ(shared.set.GetHashTree().GetLeftTree(), nullptr);

		// Layout: the count of one section, the other empty.
		data.Seek(0);
		const uint16_t count16 = data.ReadUInt16();
		uint16_t count;
		// A 16-bit entry is a 2-byte ident and a 20-byte hash, a 32-bit one has a 4-byte ident. In
		// the narrow form the empty count follows the entries, so 3 entries take 2 + 66 + 2 = 70
		// bytes; in the wide form it comes first.
		if (c.wide) {
			EXPECT_EQ(count16, 0u);
			count = data.ReadUInt16();
			EXPECT_EQ(data.GetLength(), 4u + count * 24u);
		} else {
			count = count16;
			EXPECT_EQ(data.GetLength(), 2u + count * 22u + 2u);
		}
		if (c.entries) {
			EXPECT_EQ(count, c.entries);
		}

		Download download(c.size, shared.master);
		EXPECT_FALSE(download.set.IsPartDataAvailable(c.partStart));
		// Reading the counts moved the position, and ReadRecoveryData has to start at the first
		// count.
		data.Seek(0);
		ASSERT_TRUE(download.set.ReadRecoveryData(c.partStart, data));
		EXPECT_TRUE(download.set.IsPartDataAvailable(c.partStart));

		// Every block hash of the part is the shared file's.
		CAICHHashTree original(c.size, true, CAICHHashTree::BaseSizeFor(c.size));
		// The shared tree has been freed, so its hashes are made again; seed was already advanced
		// above, hence the minus one.
		FillTree(original, seed - 1);
		const uint64_t partSize = std::min<uint64_t>(PARTSIZE, c.size - c.partStart);
		for (uint64_t offset = 0; offset < partSize; offset += EMBLOCKSIZE) {
			// The last block may be short: with 3 * EMBLOCKSIZE + 7 bytes the fourth has 7. The
			// lookup needs the exact size as well as the start.
			const uint64_t blockSize = std::min<uint64_t>(EMBLOCKSIZE, partSize - offset);
			const CAICHHashTree* theirs = original.FindExistingHash(c.partStart + offset, blockSize);
			const CAICHHashTree* ours = download.set.GetHashTree().FindExistingHash(c.partStart + offset, blockSize);
			ASSERT_NE(ours, nullptr);
			EXPECT_EQ(ours->GetHash(), theirs->GetHash());
		}
	}
}

TEST_F(AICHRecoveryTest, BadRecoveryDataIsRejected)
{
	const uint64_t size = 3 * PARTSIZE;
	SharedFile shared(size, 50);
	ASSERT_TRUE(shared.set.SaveHashSet());
	CMemFile good;
	ASSERT_TRUE(shared.set.CreatePartRecoveryData(PARTSIZE, good));
	const std::vector<uint8_t> bytes(good.GetRawBuffer(), good.GetRawBuffer() + good.GetLength());
	// The count is stored with its low byte first, and this part of a smaller file uses the 16-bit
	// section.
	const uint16_t count = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);

	struct Tamper {
		const char* what;
		std::function<void(std::vector<uint8_t>&)> change;
		bool treeUntouched; // refused before any hash is placed
	};
	const Tamper tampers[] = {
		{"a changed block hash", [](std::vector<uint8_t>& d) { d[d.size() - 5] ^= 0x40; }, false},
		{"a changed sibling hash", [](std::vector<uint8_t>& d) { d[2 + 2 + 3] ^= 0x01; }, false},
		{"a count that is neither 0 nor the expected one",
			[](std::vector<uint8_t>& d) {
				d[0] = static_cast<uint8_t>(d[0] - 1);
			},
			true},
		{"cut short", [](std::vector<uint8_t>& d) { d.resize(d.size() - 30); }, true},
		{"the root's ident", [](std::vector<uint8_t>& d) { d[2] = 1; d[3] = 0; }, false},
		{"ident 0", [](std::vector<uint8_t>& d) { d[2] = 0; d[3] = 0; }, false},
		{"an ident below a block", [](std::vector<uint8_t>& d) { d[2] = 0xFF; d[3] = 0xFF; }, false},
		{"an empty 16-bit section and no 32-bit one", [](std::vector<uint8_t>& d) { d.assign(2, 0); }, true},
		// The hashes off the path near the root left out (their places taken
		// by repeated block entries) leave nothing to check the part's hashes
		// against: a forged block hash must not get through.
		{"the sibling hashes replaced by repeated blocks",
			[count](std::vector<uint8_t>& d) {
				// The start of the last entry: 2 bytes of count, then 22 for each entry in front
				// of it. The copies keep the count as expected, so counting entries does not
				// reveal the change.
				const size_t last = 2 + 22 * (count - 1);
				for (size_t entry = 0; entry < 2; ++entry) {
					std::copy(d.begin() + last, d.begin() + last + 22, d.begin() + 2 + 22 * entry);
				}
				// Changes a hash byte of the sixth entry, behind its 2-byte ident.
				d[2 + 22 * 5 + 4] ^= 0x80;
			},
			true},
	};
	for (const Tamper& t : tampers) {
		SCOPED_TRACE(t.what);
		std::vector<uint8_t> changed = bytes;
		t.change(changed);
		CMemFile data(changed.data(), static_cast<uint32_t>(changed.size()));
		StoredFile unused(size, shared.master);
		FakeOwner owner(size, true);
		// A new download for each case, so hashes placed before one refusal cannot help the next.
		CSHAHashSet download(&owner);
		download.SetFileSize(size);
		download.SetMasterHash(shared.master, AICH_TRUSTED);
		EXPECT_FALSE(download.ReadRecoveryData(PARTSIZE, data));
		EXPECT_FALSE(download.IsPartDataAvailable(PARTSIZE));
		// The refused data must not cost the download its trusted hash, which it needs to check
		// another answer.
		EXPECT_TRUE(download.HasValidMasterHash());
		EXPECT_EQ(download.GetMasterHash(), shared.master);
		if (t.treeUntouched) {
			EXPECT_EQ(ValidHashesBelow(download.GetHashTree()), 0u);
		}
	}
	// More than the 53 blocks of a part, so the data does contain the sibling hashes that two of
	// the cases change.
	EXPECT_GT(count, 53u);

	// Only a trusted or verified master hash takes recovery data.
	FakeOwner owner(size, true);
	CSHAHashSet untrusted(&owner);
	untrusted.SetFileSize(size);
	untrusted.SetMasterHash(shared.master, AICH_UNTRUSTED);
	CMemFile data(bytes.data(), static_cast<uint32_t>(bytes.size()));
	// These are the unchanged good bytes, so the status is what causes the refusal.
	EXPECT_FALSE(untrusted.ReadRecoveryData(PARTSIZE, data));
}

TEST_F(AICHRecoveryTest, RecoveryDataIsMadeOnlyForStoredSharedFiles)
{
	CMemFile data;
	// A download, and a file of one block.
	SharedFile asDownload(2 * PARTSIZE, 60);
	// Saving still works for a download with a complete set; making recovery data from it is what
	// is refused.
	asDownload.owner.download = true;
	ASSERT_TRUE(asDownload.set.SaveHashSet());
	EXPECT_FALSE(asDownload.set.CreatePartRecoveryData(0, data));
	SharedFile tiny(EMBLOCKSIZE, 61);
	ASSERT_TRUE(tiny.set.SaveHashSet());
	EXPECT_FALSE(tiny.set.CreatePartRecoveryData(0, data));
	EXPECT_EQ(data.GetLength(), 0u);

	// A part start off the part grid or past the end: error.
	SharedFile shared(2 * PARTSIZE, 62);
	ASSERT_TRUE(shared.set.SaveHashSet());
	EXPECT_FALSE(shared.set.CreatePartRecoveryData(EMBLOCKSIZE, data));
	EXPECT_EQ(shared.set.GetStatus(), AICH_ERROR);
	// The refusal before left the error status. It is set back so that the next one is judged by
	// its part start, which equals the file size and so lies just past the last byte.
	shared.set.SetStatus(AICH_HASHSETCOMPLETE);
	EXPECT_FALSE(shared.set.CreatePartRecoveryData(2 * PARTSIZE, data));
	EXPECT_EQ(shared.set.GetStatus(), AICH_ERROR);

	// Not in the store: error.
	SharedFile unsaved(2 * PARTSIZE, 63);
	// The complete tree is still in memory here, but that is not enough: the data is made from the
	// stored entry.
	EXPECT_FALSE(unsaved.set.CreatePartRecoveryData(0, data));
	EXPECT_EQ(unsaved.set.GetStatus(), AICH_ERROR);
}

// -------------------------------------------------------------------- votes

CAICHHashValue HashOf(uint8_t fill)
{
	uint8_t bytes[CAICHHashValue::HashSize];
	std::fill(std::begin(bytes), std::end(bytes), fill);
	return CAICHHashValue(bytes);
}

class AICHVoteTest : public ::testing::Test {
protected:
	// With the preference on, one vote would be enough and there would be nothing to count.
	void SetUp() override { CPreferenceStore::AICHTrust = false; }
	void TearDown() override { CPreferenceStore::AICHTrust = false; }

	FakeOwner owner{2 * PARTSIZE, true};
	CSHAHashSet set{&owner};
};

TEST_F(AICHVoteTest, TenDistinctSendersMakeAHashTrusted)
{
	const CAICHHashValue hash = HashOf(0xAA);
	for (uint32_t i = 0; i < 9; ++i) {
		set.UntrustedHashReceived(hash, i);
		EXPECT_EQ(set.GetStatus(), AICH_UNTRUSTED);
	}
	// The leading hash is already taken as the master hash while its status is still untrusted.
	ASSERT_TRUE(set.HasValidMasterHash());
	EXPECT_EQ(set.GetMasterHash(), hash);
	// A code that differs only in the bits masked out is the same sender.
	set.UntrustedHashReceived(hash, 0xFF0A0000u | 3);
	EXPECT_EQ(set.GetStatus(), AICH_UNTRUSTED);
	ASSERT_EQ(set.GetVotes().size(), 1u);
	// Sender codes are masked before they are compared: 0xFF0A0003 counts as sender 3 again.
	// 0x00100000 below differs from sender 0 in a bit that is kept, so it is the tenth vote.
	EXPECT_EQ(set.GetVotes()[0].GetCount(), 9u);

	set.UntrustedHashReceived(hash, 0x00100000u);
	EXPECT_EQ(set.GetStatus(), AICH_TRUSTED);
}

TEST_F(AICHVoteTest, TheBestHashNeedsNinetyTwoPercent)
{
	const CAICHHashValue good = HashOf(1);
	const CAICHHashValue bad = HashOf(2);
	set.UntrustedHashReceived(bad, 100);
	EXPECT_EQ(set.GetMasterHash(), bad);
	// The tenth vote meets the number of senders needed, so from here on the share alone holds the
	// hash back.
	for (uint32_t i = 0; i < 10; ++i) {
		set.UntrustedHashReceived(good, i);
	}
	// 10 of 11: 90 %.
	EXPECT_EQ(set.GetStatus(), AICH_UNTRUSTED);
	EXPECT_EQ(set.GetMasterHash(), good);
	set.UntrustedHashReceived(good, 10);
	EXPECT_EQ(set.GetStatus(), AICH_UNTRUSTED); // 11 of 12: 91 %
	set.UntrustedHashReceived(good, 11);
	EXPECT_EQ(set.GetStatus(), AICH_TRUSTED); // 12 of 13: 92 %
}

TEST_F(AICHVoteTest, ThePreferenceTrustsAtOnceAndOtherStatesIgnoreVotes)
{
	CPreferenceStore::AICHTrust = true;
	set.UntrustedHashReceived(HashOf(5), 1);
	EXPECT_EQ(set.GetStatus(), AICH_TRUSTED);

	FakeOwner other(PARTSIZE, true);
	CSHAHashSet verified(&other);
	verified.SetMasterHash(HashOf(6), AICH_VERIFIED);
	// The vote is not even recorded, so it cannot count later if the status changes.
	verified.UntrustedHashReceived(HashOf(7), 1);
	EXPECT_EQ(verified.GetStatus(), AICH_VERIFIED);
	EXPECT_EQ(verified.GetMasterHash(), HashOf(6));
	EXPECT_TRUE(verified.GetVotes().empty());
}

TEST_F(AICHVoteTest, ANewBestHashDropsTheTreeOfTheOldOne)
{
	set.SetFileSize(2 * PARTSIZE);
	set.UntrustedHashReceived(HashOf(1), 1);
	// FindHash creates the nodes on its way, unlike FindExistingHash, and so gives the root a
	// child that can be seen to vanish.
	ASSERT_NE(set.GetHashTree().FindHash(0, PARTSIZE), nullptr);
	set.UntrustedHashReceived(HashOf(1), 2);
	EXPECT_NE(set.GetHashTree().GetLeftTree(), nullptr);
	set.UntrustedHashReceived(HashOf(2), 3);
	set.UntrustedHashReceived(HashOf(2), 4);
	// Three votes against two: the new hash leads. Nodes below the old root belong to another tree
	// and could not add up to the new one.
	set.UntrustedHashReceived(HashOf(2), 5);
	EXPECT_EQ(set.GetMasterHash(), HashOf(2));
	EXPECT_EQ(set.GetHashTree().GetLeftTree(), nullptr);
}

// --------------------------------------------------------- pending requests

class FakePeer : public CAICHRequestPeer {
public:
	// The object's address is the key by which a pending request is found from its peer.
	const void* GetClientKey() const override { return this; }
	wxString GetClientName() const override { return wxT("peer"); }
	void ClearRequestedAICHHash() override { ++cleared; }
	int cleared = 0;
};

class AICHPendingTest : public ::testing::Test {
protected:
	// The list is static and its records hold plain pointers to downloads that end with their
	// test.
	void TearDown() override { CSHAHashSet::ClearPendingRequests(); }
};

TEST_F(AICHPendingTest, FailedRequestsAskAnotherSourceWhileTheDownloadIsQueued)
{
	FakeOwner download(3 * PARTSIZE, true);
	CSHAHashSet set(&download);
	auto peer = std::make_shared<FakePeer>();
	std::weak_ptr<FakePeer> watch = peer;
	CSHAHashSet::AddPendingRequest(CAICHRequestRecord{2, &download, peer});
	EXPECT_TRUE(CSHAHashSet::IsRequestPending(&download, 2));
	EXPECT_FALSE(CSHAHashSet::IsRequestPending(&download, 1));
	EXPECT_EQ(CSHAHashSet::GetPendingRequest(peer.get()).part, 2u);
	// Requests are looked up by peer, so a download's address finds nothing and gives an empty
	// record.
	EXPECT_EQ(CSHAHashSet::GetPendingRequest(&download).client, nullptr);

	download.queued = true;
	// Taken before the reset, after which the record in the list is the peer's sole owner.
	// OnRequestFailed removes that record, so it must keep the peer alive for as long as it uses
	// it.
	FakePeer& client = *peer;
	peer.reset();
	CSHAHashSet::OnRequestFailed(client);
	EXPECT_EQ(download.requestedParts, std::vector<uint16_t>{2});
	EXPECT_FALSE(CSHAHashSet::IsRequestPending(&download, 2));
	// The list's reference was the last one.
	EXPECT_TRUE(watch.expired());
}

TEST_F(AICHPendingTest, FailuresOfDownloadsNoLongerQueuedAreOnlyForgotten)
{
	FakeOwner download(3 * PARTSIZE, true);
	CSHAHashSet set(&download);
	auto peer = std::make_shared<FakePeer>();
	// Without a pending request the peer's announced hash is dropped all the same, so it is not
	// picked again.
	CSHAHashSet::OnRequestFailed(*peer);
	EXPECT_EQ(peer->cleared, 1);

	CSHAHashSet::AddPendingRequest(CAICHRequestRecord{1, &download, peer});
	CSHAHashSet::OnRequestFailed(*peer);
	EXPECT_EQ(peer->cleared, 2);
	EXPECT_TRUE(download.requestedParts.empty());
	EXPECT_FALSE(CSHAHashSet::IsRequestPending(&download, 1));

	CSHAHashSet::AddPendingRequest(CAICHRequestRecord{1, &download, peer});
	CSHAHashSet::RemovePendingRequest(peer.get());
	// Removing the record gives up the list's reference, which leaves the one held here.
	EXPECT_EQ(peer.use_count(), 1);
}

TEST_F(AICHPendingTest, ARequestIsNotANewerDownloadsAtTheSameAddress)
{
	// The record names its download by address and serial; once another
	// download (another serial) lives at that address, the request is not
	// its own: it is neither pending for it nor asked again by it.
	FakeOwner download(3 * PARTSIZE, true);
	download.serial = 5;
	download.queued = true;
	CSHAHashSet set(&download);
	auto peer = std::make_shared<FakePeer>();
	CSHAHashSet::AddPendingRequest(CAICHRequestRecord{2, &download, peer});
	// The record was given no serial above, yet reads back 5: it is taken from the download when
	// the request is recorded.
	EXPECT_EQ(5u, CSHAHashSet::GetPendingRequest(peer.get()).downloadSerial);
	EXPECT_TRUE(CSHAHashSet::IsRequestPending(&download, 2));

	// Stands for a new download at the reused address. It is still queued, so the serial is all
	// that keeps it from being asked for part 2.
	download.serial = 6;
	EXPECT_FALSE(CSHAHashSet::IsRequestPending(&download, 2));
	CSHAHashSet::OnRequestFailed(*peer);
	EXPECT_EQ(1, peer->cleared);
	EXPECT_TRUE(download.requestedParts.empty());
	EXPECT_EQ(nullptr, CSHAHashSet::GetPendingRequest(peer.get()).client);
}

TEST_F(AICHPendingTest, ADownloadGoingAwayTakesItsRequestsWithIt)
{
	FakeOwner kept(PARTSIZE * 2, true);
	CSHAHashSet keptSet(&kept);
	auto peer = std::make_shared<FakePeer>();
	auto otherPeer = std::make_shared<FakePeer>();
	{
		// Both leave scope at the closing brace, the set before its owner. The record naming them
		// must go too, or it would keep the peer alive and point at a dead download, while the
		// request of the other download stays.
		FakeOwner gone(PARTSIZE * 2, true);
		CSHAHashSet goneSet(&gone);
		CSHAHashSet::AddPendingRequest(CAICHRequestRecord{0, &gone, peer});
		CSHAHashSet::AddPendingRequest(CAICHRequestRecord{1, &kept, otherPeer});
	}
	EXPECT_EQ(peer.use_count(), 1);
	EXPECT_EQ(CSHAHashSet::GetPendingRequest(peer.get()).client, nullptr);
	EXPECT_TRUE(CSHAHashSet::IsRequestPending(&kept, 1));
}

} // namespace
