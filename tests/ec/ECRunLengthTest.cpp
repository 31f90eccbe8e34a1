/*
 * Checks the run-length coding of arrays sent as differences, with fixed vectors, short call
 * sequences and random arrays. The encoder XORs an array with the one before and writes the result
 * as runs; the Decoder here undoes both steps. Each side keeps its own previous copy, so every
 * encoded array must be decoded once and in order.
 */
#include "ec/ECRunLength.h"

#include <gtest/gtest.h>

#include <random>

namespace {

typedef std::vector<uint8_t> Bytes;

// The front-end's side: runs back to bytes, XORed into its previous copy.
class Decoder {
public:
	// With {1, 2} as the copy, the runs {0, 0, 2} become two zeros and the result is {1, 2} again.
	// Malformed runs return false and leave the copy and the result as they were.
	bool Decode(const Bytes& encoded, Bytes& result)
	{
		Bytes plain;
		if (!CRunLengthEncoder::ReadRuns(encoded.data(), encoded.size(), plain)) {
			return false;
		}
		// Added bytes start at zero, so the XOR yields their plain values; a shorter array drops
		// the tail.
		m_copy.resize(plain.size(), 0);
		for (size_t i = 0; i < plain.size(); ++i) {
			m_copy[i] ^= plain[i];
		}
		result = m_copy;
		return true;
	}

private:
	Bytes m_copy;
};

// The expected layout of 64-bit values: the lowest bytes of all values first, then the next ones.
// 258 alone gives 2, 1 and six zeros.
Bytes Planes(const std::vector<uint64_t>& values)
{
	const size_t n = values.size();
	Bytes out(n * 8);
	for (size_t i = 0; i < n; ++i) {
		for (size_t k = 0; k < 8; ++k) {
			out[k * n + i] = uint8_t(values[i] >> (8 * k));
		}
	}
	return out;
}

} // namespace

TEST(ECRunLength, RunVectors)
{
	struct Case {
		Bytes in;
		Bytes out;
	};
	// A lone byte stands for itself; a repeated one is written twice, followed by its count up to
	// 255. So 300 nines split into 255 and 45, and 256 zeros leave a single one over.
	const Case cases[] = {
		{{5, 5, 5, 7}, {5, 5, 3, 7}},
		{{1}, {1}},
		{{1, 1}, {1, 1, 2}},
		{{1, 2, 2, 1}, {1, 2, 2, 2, 1}},
		{Bytes(300, 9), {9, 9, 255, 9, 9, 45}},
		{Bytes(256, 0), {0, 0, 255, 0}},
		{{}, {}},
	};
	for (const Case& c : cases) {
		Bytes out;
		CRunLengthEncoder::WriteRuns(c.in.data(), c.in.size(), out);
		EXPECT_EQ(c.out, out);
		// Pairs are the worst case, three bytes for two.
		EXPECT_LE(out.size(), c.in.size() * 3 / 2 + 1);
		Bytes back;
		ASSERT_TRUE(CRunLengthEncoder::ReadRuns(out.data(), out.size(), back));
		EXPECT_EQ(c.in, back);
	}
	// A run announced without its length is refused.
	const Bytes truncated = {4, 4};
	Bytes back;
	EXPECT_FALSE(CRunLengthEncoder::ReadRuns(truncated.data(), truncated.size(), back));
}

TEST(ECRunLength, DifferentialAndArrayForms)
{
	CRunLengthEncoder encoder;
	Bytes out;
	const Bytes first = {1, 2};
	EXPECT_TRUE(encoder.Encode(first.data(), first.size(), out));
	EXPECT_EQ(first, out);
	EXPECT_FALSE(encoder.Encode(first.data(), first.size(), out));
	EXPECT_EQ(Bytes({0, 0, 2}), out);
	// An array that becomes empty is a change with nothing to send.
	EXPECT_TRUE(encoder.Encode(nullptr, 0, out));
	EXPECT_TRUE(out.empty());
	EXPECT_FALSE(encoder.Encode(nullptr, 0, out));

	CRunLengthEncoder parts;
	// Counts are sent as one byte each, so 300 is capped at 255.
	EXPECT_TRUE(parts.Encode16({1, 300}, out));
	EXPECT_EQ(Bytes({1, 255}), out);

	CRunLengthEncoder gaps;
	EXPECT_TRUE(gaps.Encode64({258}, out));
	EXPECT_EQ(Bytes({2, 1, 0, 0, 6}), out);
	// Reset sends the whole array again.
	gaps.Reset();
	// Without the reset this would be eight zeros and no change.
	EXPECT_TRUE(gaps.Encode64({258}, out));
	EXPECT_EQ(Bytes({2, 1, 0, 0, 6}), out);

	// Without the differential mode every call is a change and sends all.
	CRunLengthEncoder plain(false);
	EXPECT_TRUE(plain.Encode(first.data(), first.size(), out));
	EXPECT_TRUE(plain.Encode(first.data(), first.size(), out));
	EXPECT_EQ(first, out);
}

TEST(ECRunLength, RandomPartMapsRoundTripInBothPlaneForms)
{
	std::mt19937 random(20261227);
	CRunLengthEncoder parts;
	CRunLengthEncoder gaps;
	Decoder partDecoder;
	Decoder gapDecoder;
	std::vector<uint16_t> counts;
	std::vector<uint64_t> offsets;
	for (int round = 0; round < 300; ++round) {
		// Sizes change now and then; mostly a few values change per round.
		if (round % 37 == 0) {
			// Either array may also become empty.
			counts.resize(random() % 600);
			offsets.resize((random() % 80) * 2);
		}
		for (auto& count : counts) {
			if (round % 37 == 0 || random() % 20 == 0) {
				// About a third of the new counts can go beyond 255, to exercise the cap.
				count = uint16_t(random() % 3 == 0 ? random() % 400 : random() % 4);
			}
		}
		uint64_t offset = random() % 1000;
		for (auto& value : offsets) {
			// A running sum keeps the offsets ascending, with wide steps in odd rounds and narrow
			// ones in even rounds.
			offset += random() % (round % 2 ? 9728000 : 180);
			value = offset;
		}
		Bytes encoded;
		Bytes decoded;
		parts.Encode16(counts, encoded);
		ASSERT_TRUE(partDecoder.Decode(encoded, decoded));
		ASSERT_EQ(counts.size(), decoded.size());
		for (size_t i = 0; i < counts.size(); ++i) {
			ASSERT_EQ(std::min<uint16_t>(counts[i], 255), decoded[i]) << "round " << round;
		}
		const bool changed = gaps.Encode64(offsets, encoded);
		ASSERT_TRUE(gapDecoder.Decode(encoded, decoded));
		ASSERT_EQ(Planes(offsets), decoded) << "round " << round;
		ASSERT_LE(encoded.size(), offsets.size() * 8 * 3 / 2 + 1);
		// Unchanged right after: one run of zeros, reported as no change.
		EXPECT_FALSE(gaps.Encode64(offsets, encoded));
		// Decoding zeros must leave the copy as it was.
		ASSERT_TRUE(gapDecoder.Decode(encoded, decoded));
		ASSERT_EQ(Planes(offsets), decoded);
		(void)changed;
	}
}
