// The transfer codecs and checks that need no live peer: how a block is cut
// into data packets, which block requests may be served, the capped inflate
// of received compressed data, and when packing a file is given up.
#include "peers/TransferProtocol.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <random>
#include <string>
#include <vector>

using namespace transfer;

namespace {

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data)
{
	uLongf size = compressBound(static_cast<uLong>(data.size()));
	std::vector<uint8_t> out(size);
	EXPECT_EQ(Z_OK, compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9));
	out.resize(size);
	return out;
}

std::vector<uint8_t> Text(size_t size)
{
	static const char* const words[] = {"alpha ", "beta ", "gamma\n", "delta "};
	std::mt19937 random(3);
	std::string text;
	while (text.size() < size) {
		text += words[random() % 4];
	}
	return std::vector<uint8_t>(text.begin(), text.begin() + size);
}

TEST(TransferPieces, BlocksAreCutAsTheWireExpects)
{
	const struct {
		uint32_t length;
		std::vector<uint32_t> pieces;
	} cases[] = {
		{1, {1}},
		{10240, {10240}},
		{10241, {10241}},
		{25000, {12500, 12500}},
		{30000, {15000, 15000}},
		{35000, {11666, 11666, 11668}},
		{184320, std::vector<uint32_t>(18, 10240)},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(c.pieces, CutIntoPieces(c.length)) << c.length;
	}
	EXPECT_TRUE(CutIntoPieces(0).empty());
}

// How far an upload slot packs ahead: a whole 32-block batch without a limit,
// about two seconds at a set limit, between 102400 bytes and that batch.
TEST(TransferUploadChecks, LookAheadFollowsTheUploadLimit)
{
	const struct {
		uint16_t maxUpload;
		uint64_t bytes;
	} cases[] = {{0, 5898240}, {1, 102400}, {50, 102400}, {51, 104448}, {1000, 2048000}, {2880, 5898240},
		{65535, 5898240}};
	for (const auto& c : cases) {
		EXPECT_EQ(c.bytes, UploadLookAhead(c.maxUpload)) << c.maxUpload;
	}
}

// A slot's own look-ahead: twice what its stream drained over the last
// second, within 102400 bytes and the ceiling above.
TEST(TransferUploadChecks, SlotLookAheadFollowsWhatTheStreamDrains)
{
	const struct {
		uint16_t maxUpload;
		uint64_t drained;
		uint64_t bytes;
	} cases[] = {{0, 0, 102400}, {0, 20000, 102400}, {0, 60000, 120000}, {0, 1000000, 2000000},
		{0, 130000000, 5898240}, {0, UINT64_MAX, 5898240}, {50, 1000000, 102400}, {1000, 600000, 1200000},
		{1000, 5000000, 2048000}};
	for (const auto& c : cases) {
		EXPECT_EQ(c.bytes, SlotLookAhead(c.maxUpload, c.drained)) << c.maxUpload << " " << c.drained;
	}
}

TEST(TransferUploadChecks, OnlyCompleteRangesWithinTheFileAndTheSizeLimitAreServed)
{
	const uint64_t size = 20000000;
	const struct {
		uint64_t start, end;
		bool complete, rangeComplete;
		const char* error; // a prefix; null: served
	} cases[] = {
		{0, 552960, true, false, nullptr},
		{0, 552961, true, false, "Client requested too large block"},
		{size - 10, size, true, false, nullptr},
		{size - 10, size + 1, true, false, "Asked for data up to"},
		{100, 50, true, false, "Asked for invalid block"},
		{100, 100, true, false, "Asked for invalid block"},
		{0, 1000, false, false, "Asked for incomplete block (0 - 999)"},
		{0, 1000, false, true, nullptr},
	};
	for (const auto& c : cases) {
		UploadBlockRequest block;
		block.start = c.start;
		block.end = c.end;
		const wxString error = CheckUploadBlock(block, size, c.complete, c.rangeComplete);
		if (c.error) {
			EXPECT_TRUE(error.StartsWith(wxString::FromUTF8(c.error))) << c.start << "-" << c.end << ": " << error;
		} else {
			EXPECT_TRUE(error.IsEmpty()) << c.start << "-" << c.end << ": " << error;
		}
	}
}

TEST(TransferInflate, ABlockArrivesWholeFromAnyCutOfItsStream)
{
	const std::vector<uint8_t> block = Text(184320);
	const std::vector<uint8_t> packed = Deflate(block);
	for (size_t piece : {size_t(1), size_t(7), size_t(10240), packed.size()}) {
		CBlockInflater inflater;
		std::vector<uint8_t> all;
		std::vector<uint8_t> out;
		for (size_t at = 0; at < packed.size(); at += piece) {
			const uint32_t n = static_cast<uint32_t>(std::min(piece, packed.size() - at));
			ASSERT_EQ(CBlockInflater::OK, inflater.Inflate(packed.data() + at, n, block.size() - all.size(), out));
			all.insert(all.end(), out.begin(), out.end());
		}
		EXPECT_EQ(block, all) << piece;
	}
}

TEST(TransferInflate, ABombStopsAtWhatTheBlockLacks)
{
	// 64 MB of zeros packs into some 64 kB: a frame of that must never cost
	// more than the block.
	const std::vector<uint8_t> zeros(64u * 1024 * 1024, 0);
	const std::vector<uint8_t> bomb = Deflate(zeros);
	ASSERT_LT(bomb.size(), 100000u);
	CBlockInflater inflater;
	std::vector<uint8_t> out;
	EXPECT_EQ(CBlockInflater::TOO_LONG, inflater.Inflate(bomb.data(), static_cast<uint32_t>(bomb.size()), 184320, out));
	EXPECT_TRUE(out.empty());
	EXPECT_LE(inflater.GetTotalOut(), 184321u);
}

TEST(TransferInflate, BrokenStreamsAndBytesPastTheEndAreErrors)
{
	const std::vector<uint8_t> block = Text(50000);
	std::vector<uint8_t> packed = Deflate(block);
	std::vector<uint8_t> out;
	{
		// A flipped byte in the middle of the stream.
		std::vector<uint8_t> broken = packed;
		broken[broken.size() / 2] ^= 0xFF;
		broken[broken.size() / 2 + 1] ^= 0x55;
		CBlockInflater inflater;
		CBlockInflater::Result result = inflater.Inflate(broken.data(), static_cast<uint32_t>(broken.size()), 184320, out);
		EXPECT_NE(CBlockInflater::OK, result);
	}
	{
		// Not zlib at all.
		const uint8_t junk[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
		CBlockInflater inflater;
		EXPECT_EQ(CBlockInflater::STREAM_ERROR, inflater.Inflate(junk, sizeof(junk), 184320, out));
	}
	{
		// The stream is whole, then more arrives.
		CBlockInflater inflater;
		ASSERT_EQ(CBlockInflater::OK, inflater.Inflate(packed.data(), static_cast<uint32_t>(packed.size()), 184320, out));
		EXPECT_EQ(block.size(), out.size());
		EXPECT_EQ(CBlockInflater::TOO_LONG, inflater.Inflate(packed.data(), 10, 184320, out));
	}
	{
		// A stream longer than the block by one byte.
		CBlockInflater inflater;
		EXPECT_EQ(CBlockInflater::TOO_LONG,
			inflater.Inflate(packed.data(), static_cast<uint32_t>(packed.size()), block.size() - 1, out));
	}
}

TEST(TransferCompressionJudge, AFileWhoseBlocksDoNotShrinkIsSentPlain)
{
	CCompressionJudge judge;
	CMD4Digest random;
	random.GetHash()[0] = 1;
	CMD4Digest text;
	text.GetHash()[0] = 2;
	for (int i = 0; i < CCompressionJudge::GiveUpAfter; ++i) {
		EXPECT_TRUE(judge.ShouldTry(random));
		judge.Record(random, 184320, 184400);
		judge.Record(text, 184320, 40000);
	}
	EXPECT_FALSE(judge.ShouldTry(random));
	EXPECT_TRUE(judge.ShouldTry(text));
	// One block that shrank clears a run of failures.
	CMD4Digest mixed;
	mixed.GetHash()[0] = 3;
	judge.Record(mixed, 184320, 184320);
	judge.Record(mixed, 184320, 184320);
	judge.Record(mixed, 184320, 90000);
	judge.Record(mixed, 184320, 184320);
	EXPECT_TRUE(judge.ShouldTry(mixed));
}

} // namespace
