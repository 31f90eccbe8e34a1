/*
 * Pins down the arithmetic and the byte forms of the 128-bit Kademlia id, which is held as four
 * 32-bit words with word 0 the most significant. Ordering, bit numbers, sums and shifts all follow
 * from that word order, and the XOR distance relies on the ordering to tell which id is closer.
 * Two byte forms exist side by side: plain big-endian, used for hashes, and the stream form, which
 * swaps the bytes within each word. Keyword hashing ends the set, since it fills an id through the
 * big-endian form. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/MemFile.h"
#include "base/KadId128.h"
#include "kademlia/Kademlia.h"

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
	// A null destination is accepted and nothing is written; the test would crash here otherwise.
	id.WriteBigEndian(nullptr);

	EXPECT_EQ(CKadId128().HexText(), wxT("00000000000000000000000000000000"));
	// Each word is padded to eight digits: 0xA in word 2 becomes 0000000A.
	EXPECT_EQ(CKadId128(0xABCDEF01u, 0, 0xA, 0).HexText(), wxT("ABCDEF01000000000000000A00000000"));
}

TEST(KadId128, CompareIsUnsignedFromWordZeroDown)
{
	// Three full lower words do not outweigh word 0: lower words count only when the higher ones
	// are equal.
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

	// The set sorts with operator<, so this also checks that the operator agrees with Compare and
	// can serve as a map key order.
	const std::set<CKadId128> ordered = {top, big, small, CKadId128()};
	EXPECT_EQ(*ordered.begin(), CKadId128());
	EXPECT_EQ(*ordered.rbegin(), top);
}

TEST(KadId128, BitsCountFromTheTopOfWordZero)
{
	const CKadId128 id(0x80000001u, 0, 0x00010000u, 1);
	struct Case {
		unsigned bit;
		unsigned value;
	};
	// Bit n lies in word n / 32, counted from that word's top. Bit 79 is 2 * 32 + 15, so it is 1
	// << (31 - 15) = 0x00010000 in word 2, which is set. Numbers from 128 up read as 0.
	const Case cases[] = {{0, 1}, {1, 0}, {31, 1}, {32, 0}, {79, 1}, {78, 0}, {127, 1}, {126, 0}, {128, 0}, {4294967295u, 0}};
	for (const Case& c : cases) {
		EXPECT_EQ(c.value, id.GetBit(c.bit)) << c.bit;
	}
	CKadId128 changed = id;
	// Writes beyond bit 127 change nothing; they must not wrap round to a valid bit.
	changed.SetBit(128, 1);
	changed.SetBit(4294967295u, 1);
	EXPECT_EQ(id, changed);
	changed.SetBit(0, 0);
	// A value other than 0 sets the bit, so 7 acts as 1. Bit 64 is the top of word 2, which turns
	// 0x00010000 into 0x80010000.
	changed.SetBit(64, 7);
	changed.SetBit(127, 0);
	EXPECT_EQ(CKadId128(1, 0, 0x80010000u, 0), changed);

	const wxString bits = CKadId128(0x80000000u, 0, 0, 1).BitText();
	EXPECT_EQ(128u, bits.length());
	EXPECT_EQ(wxT("10"), bits.Left(2));
	EXPECT_EQ(wxT("01"), bits.Right(2));
	EXPECT_EQ(wxT("00000001") + wxString(wxT('0'), 24), CKadId128(1, 0, 0, 0).HexText());
}

TEST(KadId128, XorIsTheDistance)
{
	const CKadId128 a(0xFFFF0000u, 0x12345678u, 0, 0xAAAAAAAAu);
	const CKadId128 b(0x0F0F0F0Fu, 0x12345678u, 1, 0x55555555u);
	EXPECT_EQ(CKadId128(0xF0F00F0Fu, 0, 1, 0xFFFFFFFFu), CKadId128::XorOf(a, b));
	EXPECT_TRUE(CKadId128::XorOf(a, a).IsZero());
	EXPECT_EQ(CKadId128::XorOf(a, b), CKadId128::XorOf(b, a));
	// The closer of two ids to a target is the smaller distance.
	const CKadId128 target(0x80000000u, 0, 0, 0);
	// The first id differs from the target only in word 3. The second is the target minus one as a
	// number, yet each of its bits differs, so its distance is the largest there is.
	EXPECT_LT(CKadId128::XorOf(target, CKadId128(0x80000000u, 0, 0, 0xFFFFFFFFu)),
		CKadId128::XorOf(target, CKadId128(0x7FFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu)));
}

TEST(KadId128, CompareToValueLooksAtWordThreeOnlyWhenTheRestIsZero)
{
	struct Case {
		CKadId128 id;
		uint32_t value;
		int expected;
	};
	// In the first case word 3 is 0, below 5, but word 1 is not zero and so the id is greater. The
	// second has the same result through word 2.
	const Case cases[] = {
		{CKadId128(0, 1, 0, 0), 5, 1},
		{CKadId128(0, 0, 1, 0xFFFFFFFFu), 5, 1},
		{CKadId128(0, 0, 0, 5), 5, 0},
		{CKadId128(0, 0, 0, 4), 5, -1},
		{CKadId128(0, 0, 0, 6), 5, 1},
		{CKadId128(), 0, 0},
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.expected, c.id.CompareToValue(c.value)) << c.id.HexText();
	}
}

TEST(KadId128, AddAndShiftAreArithmeticModulo128Bits)
{
	struct AddCase {
		CKadId128 id;
		CKadId128 x;
		CKadId128 sum;
	};
	// A carry must pass through several words: in the third case word 3 becomes 1 with a carry,
	// words 2 and 1 wrap to 0 and word 0 gets the 1. The first case shows that a carry out of word
	// 0 is lost.
	const AddCase adds[] = {
		{CKadId128(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), CKadId128(0, 0, 0, 1), CKadId128()},
		{CKadId128(0, 0, 0, 0xFFFFFFFFu), CKadId128(0, 0, 0, 1), CKadId128(0, 0, 1, 0)},
		{CKadId128(0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu), CKadId128(0, 0, 0, 2), CKadId128(1, 0, 0, 1)},
		{CKadId128(1, 2, 3, 4), CKadId128(), CKadId128(1, 2, 3, 4)},
	};
	for (const AddCase& c : adds) {
		CKadId128 id = c.id;
		id.AddValue(c.x);
		EXPECT_EQ(c.sum, id) << c.id.HexText();
	}

	struct ShiftCase {
		CKadId128 id;
		unsigned bits;
		CKadId128 result;
	};
	// Shifts by 0, by whole words and by 128 or more need care, since C++ leaves shifting a 32-bit
	// value by 32 or more undefined. The last case moves one word and 4 bits: 0x9ABCDEF0 << 4
	// joined with the top digit of 0x11111111 gives 0xABCDEF01.
	const ShiftCase shifts[] = {
		{CKadId128(1, 2, 3, 4), 0, CKadId128(1, 2, 3, 4)},
		{CKadId128(), 5, CKadId128()},
		{CKadId128(1, 2, 3, 4), 128, CKadId128()},
		{CKadId128(1, 2, 3, 4), 4000000000u, CKadId128()},
		{CKadId128(0, 0, 0, 1), 127, CKadId128(0x80000000u, 0, 0, 0)},
		{CKadId128(0, 0, 0, 1), 32, CKadId128(0, 0, 1, 0)},
		{CKadId128(0x80000000u, 0, 0, 0x80000001u), 1, CKadId128(0, 0, 1, 2)},
		{CKadId128(0x12345678u, 0x9ABCDEF0u, 0x11111111u, 0x22222222u), 36,
			CKadId128(0xABCDEF01u, 0x11111112u, 0x22222220u, 0)},
	};
	for (const ShiftCase& c : shifts) {
		CKadId128 id = c.id;
		id.ShiftLeftBits(c.bits);
		EXPECT_EQ(c.result, id) << c.id.HexText() << " << " << c.bits;
	}
}

TEST(KadId128, StreamFormAndBigEndianFormDiffer)
{
	uint8_t bytes[16];
	for (unsigned i = 0; i < 16; ++i) {
		bytes[i] = uint8_t(i + 1);
	}
	CKadId128 id;
	id.ReadBigEndian(bytes);
	CMemFile stream;
	stream.WriteUInt128(id);
	ASSERT_EQ(16u, stream.GetLength());
	const uint8_t* written = stream.GetRawBuffer();
	// Word 0 first, each word little-endian.
	const uint8_t expected[16] = {4, 3, 2, 1, 8, 7, 6, 5, 12, 11, 10, 9, 16, 15, 14, 13};
	EXPECT_EQ(std::vector<uint8_t>(expected, expected + 16), std::vector<uint8_t>(written, written + 16));
	// Writing left the position at the end, so it must go back before the id can be read.
	stream.Seek(0);
	EXPECT_EQ(id, stream.ReadUInt128());
}

TEST(KadId128, KeywordHashIsTheMd4OfTheBytesBeforeAnyNul)
{
	CKadId128 plain;
	CKademlia::KeywordHash(wxT("abc"), plain);
	// MD4("abc") = a448017aaf21d8525fc10ae87aa6729d, read big-endian.
	EXPECT_EQ(wxT("A448017AAF21D8525FC10AE87AA6729D"), plain.HexText());
	CKadId128 empty;
	CKademlia::KeywordHash(wxString(), empty);
	EXPECT_EQ(wxT("31D6CFE0D16AE931B73C59D7E0C089C0"), empty.HexText());

	CKadId128 first;
	CKadId128 second;
	// The explicit length of 7 keeps the NUL and the letters after it in the string. Only "abc" is
	// hashed, so both give the same id as the plain word.
	CKademlia::KeywordHash(wxString(L"abc\0def", 7), first);
	CKademlia::KeywordHash(wxString(L"abc\0xyz", 7), second);
	EXPECT_EQ(plain, first);
	EXPECT_EQ(first, second);
}

} // namespace
