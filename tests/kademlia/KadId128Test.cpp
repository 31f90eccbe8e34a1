#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/KadId128.h"

namespace {

TEST(KadId128, BigEndianFormMostSignificantByteFirst)
{
	uint8_t bytes[16];
	for (unsigned i = 0; i < 16; ++i) {
		bytes[i] = uint8_t(0x10 + i);
	}
	CKadId128 id;
	id.ReadBigEndian(bytes);
	EXPECT_EQ(id.GetWord(0), 0x10111213u);
	EXPECT_EQ(id.GetWord(3), 0x1C1D1E1Fu);
	EXPECT_EQ(id.HexText(), wxT("101112131415161718191A1B1C1D1E1F"));

	uint8_t out[16] = {};
	id.WriteBigEndian(out);
	EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(bytes, bytes + 16));
	id.WriteBigEndian(nullptr);

	EXPECT_EQ(CKadId128().HexText(), wxT("00000000000000000000000000000000"));
	EXPECT_EQ(CKadId128(0xABCDEF01u, 0, 0xA, 0).HexText(), wxT("ABCDEF01000000000000000A00000000"));
}

TEST(KadId128, CompareIsUnsignedFromWordZeroDown)
{
	const CKadId128 small(0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
	const CKadId128 big(1, 0, 0, 0);
	const CKadId128 top(0x80000000u, 0, 0, 0);
	EXPECT_EQ(CKadId128::Compare(small, big), -1);
	EXPECT_EQ(CKadId128::Compare(big, small), 1);
	EXPECT_EQ(CKadId128::Compare(big, CKadId128(1, 0, 0, 0)), 0);
	// Unsigned: the top bit set is the largest, not negative.
	EXPECT_EQ(CKadId128::Compare(top, big), 1);
	EXPECT_TRUE(small < big);
	EXPECT_TRUE(big == CKadId128(1, 0, 0, 0));
	EXPECT_TRUE(small != big);

	const std::set<CKadId128> ordered = {top, big, small, CKadId128()};
	EXPECT_EQ(*ordered.begin(), CKadId128());
	EXPECT_EQ(*ordered.rbegin(), top);
}

} // namespace
