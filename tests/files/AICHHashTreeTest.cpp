#include "AICHTestUtil.h"

#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "files/AICHHashTree.h"
#include "files/FileHasher.h"
#include "files/PartSizes.h"
#include "files/SHA.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using aich_test::FillTree;
using aich_test::LeafBytes;
using aich_test::PseudoRandomBytes;

CAICHHashTree MakeRoot(uint64_t size)
{
	return CAICHHashTree(size, true, CAICHHashTree::BaseSizeFor(size));
}

std::string Hex(const CAICHHashValue& hash)
{
	static const char digits[] = "0123456789abcdef";
	std::string text;
	for (size_t i = 0; i < CAICHHashValue::HashSize; ++i) {
		text += digits[hash.GetRawHash()[i] >> 4];
		text += digits[hash.GetRawHash()[i] & 15];
	}
	return text;
}

CAICHHashValue Sha1(const void* data, size_t length)
{
	CSHA sha;
	sha.Add(data, length);
	CAICHHashValue hash;
	sha.Finish(hash);
	return hash;
}

TEST(AICHHashTreeTest, ShaMatchesFipsVectorsAndRestartsAfterFinish)
{
	CSHA sha;
	CAICHHashValue hash;
	sha.Add("abc", 3);
	sha.Finish(hash);
	EXPECT_EQ(Hex(hash), "a9993e364706816aba3e25717850c26c9cd0d89d");
	CAICHHashValue again;
	sha.GetHash(again);
	EXPECT_EQ(again, hash);

	// Finish starts over: the next digest is of the new input alone.
	const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
	sha.Add(two, std::strlen(two));
	sha.Finish(hash);
	EXPECT_EQ(Hex(hash), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

	sha.Add("junk", 4);
	sha.Reset();
	sha.Finish(hash);
	EXPECT_EQ(Hex(hash), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
	EXPECT_EQ(hash.GetBase32(), wxT("3I42H3S6NNFQ2MSVX7XZKYAYSCX5QBYJ"));
}

TEST(AICHHashTreeTest, BlockCountPerSize)
{
	const struct {
		uint64_t size;
		uint64_t blocks;
	} cases[] = {
		{0, 0},
		{1, 1},
		{EMBLOCKSIZE, 1},
		{EMBLOCKSIZE + 1, 2},
		{PARTSIZE - 1, 53},
		{PARTSIZE, 53},
		{PARTSIZE + 1, 54},
		{2 * PARTSIZE, 106},
		{3 * PARTSIZE + 5, 160},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetAICHBlockCount(c.size), c.blocks) << c.size;
	}
}

TEST(AICHHashTreeTest, SmallFileIsOneLeafHashedWithSha1)
{
	const std::vector<uint8_t> data = PseudoRandomBytes(EMBLOCKSIZE, 3);
	CAICHHashTree root = MakeRoot(data.size());
	HashPartData(data.data(), static_cast<uint32_t>(data.size()), nullptr, &root);
	ASSERT_TRUE(root.HasValidHash());
	EXPECT_EQ(root.GetHash(), Sha1(data.data(), data.size()));
	EXPECT_EQ(root.GetLeftTree(), nullptr);
	EXPECT_EQ(root.GetRightTree(), nullptr);
}

// Sizes of the children of the node found at [start, start + size).
struct ShapeCase {
	const char* what;
	uint64_t fileSize;
	uint64_t nodeStart;
	uint64_t nodeSize;
	uint64_t leftSize;
	uint64_t rightSize;
	uint64_t childBase;
};

TEST(AICHHashTreeTest, ShapeSplitsByBranchSide)
{
	const ShapeCase cases[] = {
		{"one byte over a part", PARTSIZE + 1, 0, PARTSIZE + 1, PARTSIZE, 1, EMBLOCKSIZE},
		{"three parts: two left, one right", 3 * PARTSIZE, 0, 3 * PARTSIZE, 2 * PARTSIZE, PARTSIZE, 0},
		{"a left part: 27 blocks left", 2 * PARTSIZE, 0, PARTSIZE, 27 * EMBLOCKSIZE, PARTSIZE - 27 * EMBLOCKSIZE,
			EMBLOCKSIZE},
		{"a right part: 26 blocks left", 2 * PARTSIZE, PARTSIZE, PARTSIZE, 26 * EMBLOCKSIZE,
			PARTSIZE - 26 * EMBLOCKSIZE, EMBLOCKSIZE},
		{"two blocks", 2 * EMBLOCKSIZE, 0, 2 * EMBLOCKSIZE, EMBLOCKSIZE, EMBLOCKSIZE, EMBLOCKSIZE},
	};
	for (const ShapeCase& c : cases) {
		SCOPED_TRACE(c.what);
		CAICHHashTree root = MakeRoot(c.fileSize);
		CAICHHashTree* node = root.FindHash(c.nodeStart, c.nodeSize);
		ASSERT_NE(node, nullptr);
		CAICHHashTree* left = node->FindHash(0, c.leftSize);
		CAICHHashTree* right = node->FindHash(c.leftSize, c.rightSize);
		ASSERT_NE(left, nullptr);
		ASSERT_NE(right, nullptr);
		EXPECT_EQ(left, node->GetLeftTree());
		EXPECT_EQ(right, node->GetRightTree());
		EXPECT_TRUE(left->IsLeftBranch());
		EXPECT_FALSE(right->IsLeftBranch());
		EXPECT_EQ(left->GetDataSize(), c.leftSize);
		EXPECT_EQ(right->GetDataSize(), c.rightSize);
		if (c.childBase) {
			EXPECT_EQ(right->GetBaseSize(), c.childBase);
		}
		// Children above one part split in parts, a part splits in blocks.
		EXPECT_EQ(left->GetBaseSize(), CAICHHashTree::BaseSizeFor(c.leftSize));
	}
}

TEST(AICHHashTreeTest, FindHashFailsOnStraddlingRangesWithoutCreatingBelowTheSplit)
{
	CAICHHashTree root = MakeRoot(3 * PARTSIZE);
	// Straddles the root's children.
	EXPECT_EQ(root.FindHash(PARTSIZE, 2 * PARTSIZE), nullptr);
	EXPECT_EQ(root.GetLeftTree(), nullptr);
	EXPECT_EQ(root.GetRightTree(), nullptr);

	// Straddles the children of the left child: that child is made, nothing
	// below it.
	EXPECT_EQ(root.FindHash(PARTSIZE - 100, 200), nullptr);
	ASSERT_NE(root.GetLeftTree(), nullptr);
	EXPECT_EQ(root.GetRightTree(), nullptr);
	EXPECT_EQ(root.GetLeftTree()->GetLeftTree(), nullptr);
	EXPECT_EQ(root.GetLeftTree()->GetRightTree(), nullptr);

	// Outside the node, sums that would wrap, and a leaf asked for less
	// than itself.
	EXPECT_EQ(root.FindHash(3 * PARTSIZE, 1), nullptr);
	EXPECT_EQ(root.FindHash(UINT64_MAX, 2), nullptr);
	EXPECT_EQ(root.FindHash(1, UINT64_MAX), nullptr);
	EXPECT_EQ(root.FindHash(0, 10), nullptr);

	// The search without creating finds only what exists.
	CAICHHashTree fresh = MakeRoot(3 * PARTSIZE);
	EXPECT_EQ(fresh.FindExistingHash(0, EMBLOCKSIZE), nullptr);
	EXPECT_EQ(fresh.GetLeftTree(), nullptr);
	EXPECT_NE(fresh.FindHash(0, EMBLOCKSIZE), nullptr);
	EXPECT_NE(fresh.FindExistingHash(0, EMBLOCKSIZE), nullptr);
}

TEST(AICHHashTreeTest, DeepestBlockOfTheLargestFileIsWithinTheLevelLimit)
{
	const uint64_t size = 274877906944ULL;
	CAICHHashTree root = MakeRoot(size);
	const uint64_t lastBlockStart = size - size % PARTSIZE + (size % PARTSIZE - 1) / EMBLOCKSIZE * EMBLOCKSIZE;
	uint8_t level = 0;
	CAICHHashTree* block = root.FindHash(lastBlockStart, size - lastBlockStart, &level);
	ASSERT_NE(block, nullptr);
	EXPECT_LE(level, CAICHHashTree::MaxLevel);
	EXPECT_LE(block->GetDataSize(), EMBLOCKSIZE);
}

TEST(AICHHashTreeTest, BaseSizeMustBeAPartOrABlock)
{
	EXPECT_THROW(CAICHHashTree(10, true, 0), CInvalidParamsEx);
	CAICHHashTree root = MakeRoot(10);
	EXPECT_THROW(root.SetBaseSize(4096), CInvalidParamsEx);
}

TEST(AICHHashTreeTest, SetBlockHashFromDataOnlyStoresBlocks)
{
	CAICHHashTree root = MakeRoot(PARTSIZE);
	CSHA sha;
	// A whole part is no block; a range that is no node is refused too.
	root.SetBlockHashFromData(0, PARTSIZE, sha);
	EXPECT_FALSE(root.HasValidHash());
	root.SetBlockHashFromData(5, 10, sha);
	sha.Reset();
	sha.Add("x", 1);
	root.SetBlockHashFromData(52 * EMBLOCKSIZE, PARTSIZE - 52 * EMBLOCKSIZE, sha);
	const CAICHHashTree* last = root.FindExistingHash(52 * EMBLOCKSIZE, PARTSIZE - 52 * EMBLOCKSIZE);
	ASSERT_NE(last, nullptr);
	EXPECT_TRUE(last->HasValidHash());
	EXPECT_EQ(last->GetHash(), Sha1("x", 1));
}

TEST(AICHHashTreeTest, LowestLevelHashesRoundTripAndRebuildTheMasterHash)
{
	for (uint64_t size : {uint64_t(EMBLOCKSIZE + 1), PARTSIZE, 5 * PARTSIZE + 12345}) {
		SCOPED_TRACE(size);
		CAICHHashTree original = MakeRoot(size);
		FillTree(original, 7);
		ASSERT_TRUE(original.HasValidHash());
		const std::vector<uint8_t> leaves = LeafBytes(original);
		ASSERT_EQ(leaves.size(), GetAICHBlockCount(size) * CAICHHashValue::HashSize);

		CAICHHashTree copy = MakeRoot(size);
		CMemFile in(leaves.data(), static_cast<uint32_t>(leaves.size()));
		ASSERT_TRUE(copy.LoadLowestLevelHashs(in));
		EXPECT_EQ(in.GetAvailable(), 0u);
		CSHA sha;
		ASSERT_TRUE(copy.ReCalculateHash(sha, false));
		EXPECT_EQ(copy.GetHash(), original.GetHash());
		EXPECT_TRUE(copy.VerifyHashTree(sha, false));
	}
}

TEST(AICHHashTreeTest, IncompleteTreesFailToWriteAndRecalculate)
{
	CAICHHashTree root = MakeRoot(3 * PARTSIZE);
	CSHA sha;
	// A lone left child: the tree is incomplete.
	ASSERT_NE(root.FindHash(0, 2 * PARTSIZE), nullptr);
	EXPECT_FALSE(root.ReCalculateHash(sha, false));
	CMemFile out;
	EXPECT_FALSE(root.WriteLowestLevelHashs(out, 0, true, false));

	// Both children, but leaves above block level or without hashes.
	ASSERT_NE(root.FindHash(2 * PARTSIZE, PARTSIZE), nullptr);
	EXPECT_FALSE(root.WriteLowestLevelHashs(out, 0, true, false));
}

TEST(AICHHashTreeTest, VerifyHashTreeFindsAndDropsBadSubtrees)
{
	CAICHHashTree root = MakeRoot(2 * PARTSIZE);
	FillTree(root, 9);
	CSHA sha;
	ASSERT_TRUE(root.VerifyHashTree(sha, true));

	// A changed block hash no longer adds up to its part's hash.
	CAICHHashTree* block = root.FindHash(PARTSIZE + EMBLOCKSIZE, EMBLOCKSIZE);
	ASSERT_NE(block, nullptr);
	CAICHHashValue changed = block->GetHash();
	changed.GetRawHash()[0] ^= 1;
	block->SetHashValue(changed);
	EXPECT_FALSE(root.VerifyHashTree(sha, false));
	EXPECT_NE(root.FindExistingHash(PARTSIZE + EMBLOCKSIZE, EMBLOCKSIZE), nullptr);

	EXPECT_FALSE(root.VerifyHashTree(sha, true));
	// The bad part lost its subtree; the good part kept it.
	EXPECT_EQ(root.FindExistingHash(PARTSIZE + EMBLOCKSIZE, EMBLOCKSIZE), nullptr);
	ASSERT_NE(root.GetRightTree(), nullptr);
	EXPECT_TRUE(root.GetRightTree()->HasValidHash());
	EXPECT_NE(root.FindExistingHash(EMBLOCKSIZE, EMBLOCKSIZE), nullptr);

	// No master hash: nothing can be verified.
	CAICHHashTree bare = MakeRoot(2 * PARTSIZE);
	EXPECT_FALSE(bare.VerifyHashTree(sha, true));
}

TEST(AICHHashTreeTest, SetHashPlacesHashesByIdent)
{
	CAICHHashTree root = MakeRoot(3 * PARTSIZE);
	const std::vector<uint8_t> bytes = PseudoRandomBytes(3 * CAICHHashValue::HashSize, 11);
	CMemFile in(bytes.data(), static_cast<uint32_t>(bytes.size()));

	// Ident 0b110: left child of the root, then its right child: the
	// second part.
	ASSERT_TRUE(root.SetHash(in, 6));
	const CAICHHashTree* second = root.FindExistingHash(PARTSIZE, PARTSIZE);
	ASSERT_NE(second, nullptr);
	EXPECT_TRUE(second->HasValidHash());
	EXPECT_EQ(second->GetHash(), CAICHHashValue(bytes.data()));

	// Ident 1 names the root; without overwriting, a valid hash stays.
	root.SetHashValue(CAICHHashValue(bytes.data() + 40));
	ASSERT_TRUE(root.SetHash(in, 1, -1, false));
	EXPECT_EQ(root.GetHash(), CAICHHashValue(bytes.data() + 40));

	// Invalid idents: 0, and a path that runs below a block.
	EXPECT_FALSE(root.SetHash(in, 0));
	CMemFile spare(bytes.data(), 20);
	EXPECT_FALSE(root.SetHash(spare, 1u << 30));
	EXPECT_FALSE(root.SetHash(spare, 1, 40));
}

TEST(AICHHashTreeTest, PartRecoveryHashesNameSiblingsThenBlocks)
{
	CAICHHashTree root = MakeRoot(3 * PARTSIZE);
	FillTree(root, 13);
	CMemFile out;
	// The second part: path left (ident 3), then right (ident 6).
	ASSERT_TRUE(root.WritePartRecoveryHashes(out, PARTSIZE, PARTSIZE, 1, false));
	out.Seek(0);
	EXPECT_EQ(out.ReadUInt16(), 2u); // the root's right child, off the path
	CAICHHashValue hash;
	hash.Read(out);
	EXPECT_EQ(hash, root.GetRightTree()->GetHash());
	EXPECT_EQ(out.ReadUInt16(), 7u); // the first part
	hash.Read(out);
	EXPECT_EQ(hash, root.FindExistingHash(0, PARTSIZE)->GetHash());
	// Then the 53 blocks of the part, each behind its ident.
	EXPECT_EQ(out.GetAvailable(), 53u * 22);
	// Six levels below the part's node (ident 6), always to the left.
	EXPECT_EQ(out.ReadUInt16(), (6u << 6) | 63u);
}

} // namespace
