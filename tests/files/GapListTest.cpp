/*
 * Checks the list of byte ranges still lacking in a file: how gaps are added, merged, filled and
 * split, and how that shows in the answers about parts and ranges. Init sets the file size and, by
 * its flag, starts with the whole file as one gap or with none; AddGap and FillRange then change
 * the list. Ranges include both ends and are bounded by the file size.
 */
#include "base/Exceptions.h"
#include "files/GapList.h"
#include "files/PartSizes.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<uint64_t, uint64_t>> Ranges; // [start, end]

Ranges GapsOf(const CGapList& list)
{
	Ranges gaps;
	for (const auto& gap : list) {
		// The list yields each gap with its end first and its start second, so the two are swapped
		// here. The order of the gaps is kept, and the tests compare it too.
		gaps.emplace_back(gap.second, gap.first);
	}
	return gaps;
}

TEST(GapListTest, PartCountsAndSizes)
{
	// An empty file still counts as one part, of 0 bytes. An exact multiple gets no extra part in
	// this count: 3 * PARTSIZE has 3 parts, the last one full.
	const struct {
		uint64_t size;
		uint16_t parts;
		uint32_t lastPartSize;
	} cases[] = {
		{0, 1, 0},
		{1, 1, 1},
		{PARTSIZE - 1, 1, uint32_t(PARTSIZE - 1)},
		{PARTSIZE, 1, uint32_t(PARTSIZE)},
		{PARTSIZE + 1, 2, 1},
		{3 * PARTSIZE, 3, uint32_t(PARTSIZE)},
	};
	CGapList list;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.size);
		list.Init(c.size, true);
		EXPECT_EQ(list.GetPartCount(), c.parts);
		EXPECT_EQ(list.GetPartSize(c.parts - 1), c.lastPartSize);
		if (c.parts > 1) {
			EXPECT_EQ(list.GetPartSize(0), PARTSIZE);
		}
		EXPECT_EQ(list.GetGapSize(), c.size);
	}
	EXPECT_THROW(list.Init(CGapList::MaxFileSize + 1, true), CInvalidParamsEx);
}

TEST(GapListTest, ExactMultipleHasACompleteExtraPart)
{
	CGapList list;
	list.Init(PARTSIZE, true);
	EXPECT_FALSE(list.IsPartComplete(0));
	// The empty part after the last one, as in the hash set.
	EXPECT_TRUE(list.IsPartComplete(1));
	EXPECT_FALSE(list.IsPartComplete(2));

	list.Init(PARTSIZE + 1, true);
	EXPECT_EQ(list.GetPartSize(1), 1u);
	EXPECT_FALSE(list.IsPartComplete(1));
	EXPECT_FALSE(list.IsPartComplete(2));
	// Start and end are equal because ends are inclusive: this fills the one byte that part 1
	// holds.
	list.FillRange(PARTSIZE, PARTSIZE);
	EXPECT_TRUE(list.IsPartComplete(1));
	EXPECT_FALSE(list.IsPartComplete(0));
}

TEST(GapListTest, ZeroSizeFileNeverWrapsItsRanges)
{
	CGapList list;
	list.Init(0, true);
	EXPECT_TRUE(list.IsComplete());
	EXPECT_EQ(list.GetGapSize(), 0u);
	EXPECT_TRUE(list.IsPartComplete(0));

	// Every range lies beyond a file of 0 bytes.
	list.AddGap(0, 0);
	// For size 0 the last byte, size - 1, would wrap to UINT64_MAX, so a range cut to it would
	// stay as large as it was given.
	list.AddGap(0, UINT64_MAX);
	list.AddPartGap(0);
	list.FillRange(0, 100);
	EXPECT_TRUE(list.IsComplete());
	EXPECT_EQ(list.MissingBytesInPart(0), 0u);
	EXPECT_TRUE(list.IsRangeComplete(0, 100));
	EXPECT_TRUE(list.IsPartComplete(0));
}

TEST(GapListTest, AddGapMergesTouchingAndOverlappingGaps)
{
	// The file has 1000 bytes, so {900, 5000} is cut to {900, 999}. Gaps merge when no byte lies
	// between them: 99 and 100 touch, 99 and 101 do not.
	const struct {
		const char* what;
		Ranges added;
		Ranges gaps;
	} cases[] = {
		{"touching", {{0, 99}, {100, 199}}, {{0, 199}}},
		{"one byte apart", {{0, 99}, {101, 199}}, {{0, 99}, {101, 199}}},
		{"touching from the left", {{100, 199}, {0, 99}}, {{0, 199}}},
		{"bridging two", {{0, 9}, {20, 29}, {10, 19}}, {{0, 29}}},
		{"swallowing several", {{5, 6}, {10, 12}, {20, 25}, {0, 30}}, {{0, 30}}},
		{"inside one", {{0, 100}, {10, 20}}, {{0, 100}}},
		{"reversed: nothing", {{50, 40}}, {}},
		{"end past the file: cut", {{900, 5000}}, {{900, 999}}},
		{"start past the file: nothing", {{1000, 1200}}, {}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		CGapList list;
		list.Init(1000, false);
		for (const auto& range : c.added) {
			list.AddGap(range.first, range.second);
		}
		EXPECT_EQ(GapsOf(list), c.gaps);
	}
}

TEST(GapListTest, FillRangeCutsAndSplitsGaps)
{
	const struct {
		const char* what;
		Ranges gaps;
		std::pair<uint64_t, uint64_t> fill;
		Ranges left;
	} cases[] = {
		{"inside a gap: split", {{0, 199}}, {50, 60}, {{0, 49}, {61, 199}}},
		{"the front", {{0, 199}}, {0, 60}, {{61, 199}}},
		{"the back", {{0, 199}}, {150, 199}, {{0, 149}}},
		{"the whole gap", {{10, 20}}, {0, 100}, {}},
		{"across three gaps", {{0, 9}, {20, 29}, {40, 49}}, {5, 44}, {{0, 4}, {45, 49}}},
		{"between gaps", {{0, 9}, {20, 29}}, {10, 19}, {{0, 9}, {20, 29}}},
		{"end past the file", {{0, 999}}, {500, UINT64_MAX}, {{0, 499}}},
		{"reversed: nothing", {{0, 999}}, {60, 50}, {{0, 999}}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		CGapList list;
		list.Init(1000, false);
		for (const auto& range : c.gaps) {
			list.AddGap(range.first, range.second);
		}
		list.FillRange(c.fill.first, c.fill.second);
		EXPECT_EQ(GapsOf(list), c.left);
		uint64_t total = 0;
		for (const auto& range : c.left) {
			// One is added because both ends count. The split case leaves 50 bytes in {0, 49} and
			// 139 in {61, 199}, so the gap size must be 189.
			total += range.second - range.first + 1;
		}
		EXPECT_EQ(list.GetGapSize(), total);
	}
}

TEST(GapListTest, PartStatusIsCachedUntilTheNextFill)
{
	CGapList list;
	list.Init(3 * PARTSIZE + 100, true);
	EXPECT_FALSE(list.IsPartComplete(1));
	EXPECT_EQ(list.MissingBytesInPart(1), PARTSIZE);
	EXPECT_EQ(list.MissingBytesInPart(3), 100u);

	// Half of part 1: still incomplete, and the answer is stored.
	list.FillRange(PARTSIZE, PARTSIZE + PARTSIZE / 2 - 1);
	EXPECT_EQ(list.MissingBytesInPart(1), PARTSIZE / 2);
	EXPECT_FALSE(list.IsPartComplete(1));
	// This fill completes part 1, so the answer stored by the check just above must be dropped.
	list.FillRange(PARTSIZE + PARTSIZE / 2, 2 * PARTSIZE - 1);
	EXPECT_TRUE(list.IsPartComplete(1));
	EXPECT_EQ(list.MissingBytesInPart(1), 0u);
	EXPECT_FALSE(list.IsPartComplete(0));
	EXPECT_FALSE(list.IsPartComplete(2));

	// A failed hash check makes the part a gap again.
	list.AddPartGap(1);
	EXPECT_FALSE(list.IsPartComplete(1));
	EXPECT_EQ(list.MissingBytesInPart(1), PARTSIZE);
	// The gap for part 1 touches the gaps before and after it, so the three become one again.
	EXPECT_EQ(list.GetGapCount(), 1u);
	list.AddPartGap(4); // no such part
	EXPECT_EQ(list.GetGapSize(), 3 * PARTSIZE + 100);

	// A fill across a part boundary touches both parts.
	list.FillRange(0, 3 * PARTSIZE + 99);
	EXPECT_TRUE(list.IsComplete());
	for (uint16_t part = 0; part < 4; ++part) {
		EXPECT_TRUE(list.IsPartComplete(part)) << part;
	}
	EXPECT_FALSE(list.IsPartComplete(4));
}

TEST(GapListTest, RangeCompleteness)
{
	CGapList list;
	list.Init(1000, false);
	list.AddGap(100, 199);
	EXPECT_FALSE(list.IsRangeComplete(10, 5));
	EXPECT_TRUE(list.IsRangeComplete(0, 99));
	// Byte 100 is the first of the gap and byte 199 its last, so one shared byte at either end is
	// enough to make a range incomplete.
	EXPECT_FALSE(list.IsRangeComplete(0, 100));
	EXPECT_FALSE(list.IsRangeComplete(199, 300));
	EXPECT_TRUE(list.IsRangeComplete(200, 999));
	// An end beyond the file counts as its last byte.
	EXPECT_TRUE(list.IsRangeComplete(200, UINT64_MAX));
	EXPECT_TRUE(list.IsRangeComplete(5000, 6000));
}

} // namespace
