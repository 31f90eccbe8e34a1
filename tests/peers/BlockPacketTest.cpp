// The data packets a downloading source sends: only bytes inside a block
// asked for reach the download, packed data is inflated no further than the
// block it belongs to, and malformed packets drop the connection.
#include "files/PartFileSourceTestUtil.h"
#include "peers/PeerFixture.h"

#include "base/MemFile.h"
#include "files/PartFile.h"
#include "peers/TransferProtocol.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

namespace {

using tolvo_test::PeerAppFixture;

constexpr uint64_t FILE_SIZE = 1000000;

std::vector<uint8_t> Plain(const CMD4Digest& hash, uint64_t start, uint64_t end, uint8_t fill = 0x41)
{
	CMemFile data(64);
	data.WriteHash(hash);
	data.WriteUInt64(start);
	data.WriteUInt64(end);
	std::vector<uint8_t> bytes(data.GetRawBuffer(), data.GetRawBuffer() + data.GetLength());
	bytes.resize(bytes.size() + (end - start), fill);
	return bytes;
}

std::vector<uint8_t> Packed(const CMD4Digest& hash, uint64_t start, const std::vector<uint8_t>& piece, uint32_t total)
{
	CMemFile data(64);
	data.WriteHash(hash);
	data.WriteUInt64(start);
	data.WriteUInt32(total);
	std::vector<uint8_t> bytes(data.GetRawBuffer(), data.GetRawBuffer() + data.GetLength());
	bytes.insert(bytes.end(), piece.begin(), piece.end());
	return bytes;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data)
{
	uLongf size = compressBound(static_cast<uLong>(data.size()));
	std::vector<uint8_t> out(size);
	EXPECT_EQ(Z_OK, compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9));
	out.resize(size);
	return out;
}

class BlockPacketTest : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		m_file = pfsources_test::MakeDownload(wxT("data.bin"), FILE_SIZE);
		m_source = pfsources_test::AddSource(*m_file, 0x1234, DS_DOWNLOADING);
		m_source->SetPartStatus(pfsources_test::PartMap(1, {0}));
		// No socket: the request itself goes nowhere, the blocks are pending.
		m_source->RequestNextBlocks();
		ASSERT_EQ(3u, m_source->GetPendingBlockCount());
	}
	void TearDown() override
	{
		m_source->ChangeDownloadState(DS_NONE);
		m_file->EraseSource(m_source);
		m_source->ChangeRequestFile(nullptr);
		m_source = CClientRef();
		m_file.reset();
		PeerAppFixture::TearDown();
	}
	void Feed(const std::vector<uint8_t>& bytes, bool packed)
	{
		m_source->ProcessBlockPacket(bytes.data(), static_cast<uint32_t>(bytes.size()), packed);
	}
	const CMD4Digest& Hash() const { return m_file->GetFileHash(); }

	std::unique_ptr<CPartFile> m_file;
	CClientRef m_source;
};

TEST_F(BlockPacketTest, OnlyBytesInsideAPendingBlockReachTheDownload)
{
	// The three pending blocks are [0, 552959]; nothing past them is taken.
	Feed(Plain(Hash(), 600000, 610000), false);
	EXPECT_EQ(0u, m_file->GetBufferedBytes());
	EXPECT_EQ(3u, m_source->GetPendingBlockCount());

	// Inside the first block, ending past it: the block is released.
	Feed(Plain(Hash(), 180000, 190000), false);
	EXPECT_EQ(0u, m_file->GetBufferedBytes());
	EXPECT_EQ(2u, m_source->GetPendingBlockCount());

	// Inside the second block.
	Feed(Plain(Hash(), 184320, 194320), false);
	EXPECT_EQ(10000u, m_file->GetBufferedBytes());
	EXPECT_EQ(10000u, m_source->GetBytesDownloaded());
}

TEST_F(BlockPacketTest, MalformedPacketsAreErrors)
{
	// A packed packet of its header alone, a plain one whose size does not
	// fit its offsets, and data for another file.
	EXPECT_THROW(Feed(Packed(Hash(), 0, {}, 10), true), wxString);
	std::vector<uint8_t> shortPlain = Plain(Hash(), 0, 1000);
	shortPlain.pop_back();
	EXPECT_THROW(Feed(shortPlain, false), wxString);
	CMD4Digest other;
	other.GetHash()[0] = 0xEE;
	EXPECT_THROW(Feed(Plain(other, 0, 1000), false), wxString);
	EXPECT_EQ(0u, m_file->GetBufferedBytes());
}

TEST_F(BlockPacketTest, PackedBlocksInflateIntoTheirBlockAndNoFurther)
{
	// The first block in two pieces.
	std::vector<uint8_t> block(184320);
	for (size_t i = 0; i < block.size(); ++i) {
		block[i] = static_cast<uint8_t>("tolvo block "[i % 12]);
	}
	const std::vector<uint8_t> packed = Deflate(block);
	const size_t half = packed.size() / 2;
	Feed(Packed(Hash(), 0, std::vector<uint8_t>(packed.begin(), packed.begin() + half), packed.size()), true);
	Feed(Packed(Hash(), 0, std::vector<uint8_t>(packed.begin() + half, packed.end()), packed.size()), true);
	EXPECT_EQ(184320u, m_file->GetBufferedBytes());

	// A bomb for the next block: nothing is written, the source is dropped.
	const std::vector<uint8_t> bomb = Deflate(std::vector<uint8_t>(32u * 1024 * 1024, 0));
	const size_t pending = m_source->GetPendingBlockCount();
	EXPECT_THROW(Feed(Packed(Hash(), 184320, bomb, bomb.size()), true), wxString);
	EXPECT_EQ(184320u, m_file->GetBufferedBytes());
	EXPECT_EQ(pending - 1, m_source->GetPendingBlockCount());

	// A corrupt stream releases its block and writes nothing.
	std::vector<uint8_t> junk(500, 0x5A);
	const size_t before = m_source->GetPendingBlockCount();
	Feed(Packed(Hash(), 368640, junk, 500), true);
	EXPECT_EQ(184320u, m_file->GetBufferedBytes());
	EXPECT_EQ(before - 1, m_source->GetPendingBlockCount());
}

TEST_F(BlockPacketTest, APackedBlockInProgressSurvivesTheNextRequest)
{
	// Half of the second block's stream arrives, then the first block ends
	// and the next request names the second block again: its stream goes on.
	std::vector<uint8_t> block(184320);
	for (size_t i = 0; i < block.size(); ++i) {
		block[i] = static_cast<uint8_t>("second block "[i % 13]);
	}
	const std::vector<uint8_t> packed = Deflate(block);
	const size_t half = packed.size() / 2;
	Feed(Packed(Hash(), 184320, std::vector<uint8_t>(packed.begin(), packed.begin() + half), packed.size()), true);
	const uint32_t partial = m_file->GetBufferedBytes();
	Feed(Plain(Hash(), 0, 184320), false);
	EXPECT_EQ(partial + 184320u, m_file->GetBufferedBytes());
	Feed(Packed(Hash(), 184320, std::vector<uint8_t>(packed.begin() + half, packed.end()), packed.size()), true);
	EXPECT_EQ(2 * 184320u, m_file->GetBufferedBytes());
}

} // namespace

namespace {

TEST_F(BlockPacketTest, ABlockFilledMeanwhileIsDoneWhenItsLastByteComes)
{
	// The first block's range is written by someone else (another source,
	// or recovery data that repaired the part) while this source still
	// sends it: nothing of its data is taken, but the block is done with and
	// the source is asked for the next one instead of waiting forever.
	const std::vector<uint8_t> other(184320, 0x42);
	ASSERT_EQ(184320u, m_file->BufferReceivedData(other.data(), 184320, 0, 184319, nullptr, nullptr));
	Feed(Plain(Hash(), 0, 92160), false);
	Feed(Plain(Hash(), 92160, 184320), false);
	EXPECT_EQ(184320u, m_file->GetBufferedBytes());
	EXPECT_EQ(0u, m_source->GetBytesDownloaded());
	ASSERT_EQ(3u, m_source->GetPendingBlockCount());
	for (const auto& pending : m_source->GetPendingBlocks()) {
		EXPECT_NE(0u, pending->block->start);
	}

	// The same, packed.
	const std::vector<uint8_t> packed = Deflate(std::vector<uint8_t>(184320, 0x43));
	ASSERT_EQ(184320u, m_file->BufferReceivedData(other.data(), 184320, 184320, 368639, nullptr, nullptr));
	Feed(Packed(Hash(), 184320, packed, packed.size()), true);
	EXPECT_EQ(2 * 184320u, m_file->GetBufferedBytes());
	for (const auto& pending : m_source->GetPendingBlocks()) {
		EXPECT_NE(184320u, pending->block->start);
	}
}

} // namespace
