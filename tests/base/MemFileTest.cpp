/*
 * Tests a file held in memory in its two forms: one that owns its buffer and grows it, and one
 * attached to the caller's bytes, writable or read-only. A small subclass exposes the raw
 * operations, so that short reads and bad arguments can be tried directly. The tests share a few
 * rules: the position may lie beyond the end, a refused write changes neither length nor position,
 * and leftover memory never shows up as data.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "support/ExpectThrow.h"
#include "support/MemFileBytes.h"

namespace {

using tolvo_test::ExpectThrowText;
using tolvo_test::MemFileBytes;
using Bytes = std::vector<uint8_t>;

// Reaches the raw operations.
class Probe : public CMemFile {
public:
	using CMemFile::CMemFile;
	using CMemFile::DoRead;
	using CMemFile::DoSeek;
	using CMemFile::DoWrite;
};

TEST(MemFile, GrowableFileGrowsAndKeepsItsData)
{
	CMemFile file(1024);
	// No memory is taken before the first write.
	EXPECT_EQ(file.GetRawBuffer(), nullptr);
	file.WriteUInt8(0x11);
	Bytes more(1500, 0x22);
	// 1 + 1500 bytes go past the 1024 given to the constructor, so the buffer must grow while
	// keeping the first byte.
	file.Write(more.data(), uint32_t(more.size()));
	EXPECT_EQ(file.GetLength(), 1501u);
	EXPECT_EQ(file.GetPosition(), 1501u);
	const Bytes content = MemFileBytes(file);
	EXPECT_EQ(content[0], 0x11);
	EXPECT_EQ(Bytes(content.begin() + 1, content.end()), more);
}

TEST(MemFile, ShortReadAtTheEnd)
{
	uint8_t bytes[5] = {1, 2, 3, 4, 5};
	// The cast to const selects the read-only form of attachment.
	Probe file(static_cast<const uint8_t*>(bytes), 5);
	file.Seek(3);
	uint8_t out[10];
	// The raw read returns what is left, 5 - 3 = 2 bytes, instead of failing.
	EXPECT_EQ(file.DoRead(out, 10), 2u);
	EXPECT_EQ(out[0], 4);
	EXPECT_EQ(out[1], 5);
	file.Seek(3);
	ExpectThrowText<CEOFException>([&] { file.Read(out, 10); }, "Attempt to read past end of file.");
	// Read insists on the full count and throws, but the position still ends up at the end of the
	// file.
	EXPECT_TRUE(file.Eof());
}

TEST(MemFile, AttachedBuffers)
{
	uint8_t bytes[4] = {1, 2, 3, 4};
	{
		CMemFile writable(bytes, 4);
		// Stored low byte first, directly in the caller's array.
		writable.WriteUInt16(0xBBAA);
		EXPECT_EQ(bytes[0], 0xAA);
		EXPECT_EQ(bytes[1], 0xBB);
		// Full up: growing an attached buffer is refused and nothing moves.
		ExpectThrowText<CInvalidStateEx>([&] { writable.WriteUInt32(0xFFFFFFFF); },
			"CMemFile: Attempted to grow an attached buffer.");
		EXPECT_EQ(writable.GetPosition(), 2u);
		EXPECT_EQ(writable.GetLength(), 4u);
		EXPECT_EQ(bytes[2], 3);
		ExpectThrowText<CInvalidStateEx>([&] { writable.SetLength(5); },
			"CMemFile: Attempted to grow an attached buffer.");
	}
	{
		CMemFile readOnly(static_cast<const uint8_t*>(bytes), 4);
		// The array still starts with 0xAA from the block above, because an attached file works on
		// the caller's bytes in place.
		EXPECT_EQ(readOnly.ReadUInt8(), 0xAA);
		ExpectThrowText<CInvalidStateEx>([&] { readOnly.WriteUInt8(0); },
			"CMemFile: Attempted to write to a read-only buffer.");
		ExpectThrowText<CInvalidStateEx>([&] { readOnly.SetLength(1); },
			"CMemFile: Attempted to change lenght on a read-only buffer.");
		// On a read-only buffer this changes nothing: length, position and bytes all stay.
		readOnly.ResetData();
		EXPECT_EQ(readOnly.GetLength(), 4u);
		EXPECT_EQ(readOnly.GetPosition(), 1u);
		EXPECT_EQ(bytes[3], 4);
	}
	ExpectThrowText<CInvalidParamsEx>([] { CMemFile f(static_cast<uint8_t*>(nullptr), 1); },
		"CMemFile: Attempted to attach invalid buffer.");
	ExpectThrowText<CInvalidParamsEx>([] { CMemFile f(static_cast<const uint8_t*>(nullptr), 1); },
		"CMemFile: Attempted to attach invalid buffer.");
}

TEST(MemFile, RawOperationsRefuseBadArguments)
{
	Probe file(16);
	ExpectThrowText<CInvalidParamsEx>([&] { file.DoRead(nullptr, 1); },
		"CMemFile: Attempting to read to invalid buffer");
	ExpectThrowText<CInvalidParamsEx>([&] { file.DoWrite(nullptr, 1); },
		"CMemFile: Attempting to write to invalid buffer");
	ExpectThrowText<CInvalidParamsEx>([&] { file.DoSeek(-1); },
		"CMemFile: Invalid seek, position, must be positive.");
	EXPECT_EQ(file.GetLength(), 0u);
	EXPECT_EQ(file.GetPosition(), 0u);
}

TEST(MemFile, SeekPastTheEndThenWriteZeroesTheGap)
{
	CMemFile file;
	file.Write("abcde", 5);
	file.Seek(100);
	uint8_t out = 0;
	// The position is 95 past the end; the answer must be zero, not 5 - 100 wrapped to a huge
	// unsigned number.
	EXPECT_EQ(file.GetAvailable(), 0u);
	EXPECT_THROW(file.Read(&out, 1), CEOFException);
	file.WriteUInt8(0x7F);
	EXPECT_EQ(file.GetLength(), 101u);
	const Bytes content = MemFileBytes(file);
	EXPECT_EQ(Bytes(content.begin() + 5, content.begin() + 100), Bytes(95, 0));
	EXPECT_EQ(content[100], 0x7F);
}

// Bytes a buffer held before (earlier data, or whatever the allocator left
// in freshly grown memory) never reappear as data.
TEST(MemFile, NoStaleBytesReachTheData)
{
	CMemFile file(4096);
	Bytes old(3000, 0xAA);
	file.Write(old.data(), uint32_t(old.size()));

	// Cut back, then write beyond the cut.
	file.SetLength(10);
	file.Seek(50);
	file.WriteUInt8(1);
	Bytes content = MemFileBytes(file);
	ASSERT_EQ(content.size(), 51u);
	// The buffer already had room for 51 bytes, so nothing needs reallocating and offsets 10 to 49
	// would still hold 0xAA if the write did not clear the gap.
	EXPECT_EQ(Bytes(content.begin() + 10, content.begin() + 50), Bytes(40, 0));

	// Lengthen over the old bytes.
	file.SetLength(2000);
	content = MemFileBytes(file);
	// Offsets 51 to 1999 were filled with 0xAA at the start, so SetLength has to clear what it
	// brings back into the file.
	EXPECT_EQ(Bytes(content.begin() + 51, content.end()), Bytes(2000 - 51, 0));

	// Freshly grown memory: one byte, then far beyond the first allocation.
	CMemFile grown(16);
	grown.WriteUInt8(1);
	grown.Seek(5000);
	grown.WriteUInt8(2);
	content = MemFileBytes(grown);
	ASSERT_EQ(content.size(), 5001u);
	EXPECT_EQ(Bytes(content.begin() + 1, content.begin() + 5000), Bytes(4999, 0));

	CMemFile sized;
	sized.SetLength(300);
	EXPECT_EQ(MemFileBytes(sized), Bytes(300, 0));
}

// Positions are 32 bits; nothing near 4 GiB may wrap into the buffer.
TEST(MemFile, PositionsNearFourGigabytesNeverWrap)
{
	CMemFile file;
	file.Write("abc", 3);
	// Cut to 32 bits, this target would become position 1, inside the data.
	ExpectThrowText<CInvalidStateEx>([&] { file.Seek(int64_t(1) << 32 | 1); },
		"Target position and actual position disagree.");
	EXPECT_EQ(file.GetPosition(), 3u);

	// The last 32-bit position is reachable, but no write fits there.
	EXPECT_EQ(file.Seek(0xFFFFFFF0u), 0xFFFFFFF0u);
	Bytes block(32, 0x55);
	// 0xFFFFFFF0 + 32 is 2^32 + 16. In 32 bits the end would wrap to 16 and the write would seem
	// to need hardly any room.
	ExpectThrowText<CInvalidStateEx>([&] { file.Write(block.data(), uint32_t(block.size())); },
		"CMemFile: Failed to (re)allocate buffer");
	EXPECT_EQ(file.Seek(0xFFFFFFFFu), 0xFFFFFFFFu);
	// Here a single byte is enough: 0xFFFFFFFF + 1 wraps to 0 in 32 bits.
	EXPECT_THROW(file.WriteUInt8(1), CInvalidStateEx);
	EXPECT_EQ(file.GetLength(), 3u);
	EXPECT_EQ(file.GetPosition(), 0xFFFFFFFFu);
	EXPECT_EQ(file.GetAvailable(), 0u);
	file.Seek(0);
	EXPECT_EQ(MemFileBytes(file), (Bytes{'a', 'b', 'c'}));

	// The same on an attached buffer: refused as growth, not wrapped.
	uint8_t bytes[64] = {};
	CMemFile attached(bytes, sizeof(bytes));
	attached.Seek(0xFFFFFFF0u);
	// A wrapped end of 16 would seem to fit into these 64 bytes.
	ExpectThrowText<CInvalidStateEx>([&] { attached.Write(block.data(), uint32_t(block.size())); },
		"CMemFile: Attempted to grow an attached buffer.");
	EXPECT_EQ(Bytes(bytes, bytes + 64), Bytes(64, 0));

	// Growth steps round in 64 bits too.
	CMemFile stepped(0x80000000u);
	stepped.Seek(0xFFFFFFF0u);
	// The end, 0xFFFFFFF1, rounded up to a multiple of 0x80000000 is 2^32, which would be a size
	// of 0 in 32 bits.
	EXPECT_THROW(stepped.WriteUInt8(1), CInvalidStateEx);
}

TEST(MemFile, SetLengthPullsThePositionBack)
{
	CMemFile file;
	file.Write("abcdef", 6);
	file.Seek(4);
	file.SetLength(2);
	// Position 4 lay beyond the new end and is pulled back to it; lengthening the file further
	// down leaves position 1 alone.
	EXPECT_EQ(file.GetPosition(), 2u);
	EXPECT_EQ(file.GetLength(), 2u);
	EXPECT_TRUE(file.Eof());
	file.Seek(1);
	file.SetLength(4);
	EXPECT_EQ(file.GetPosition(), 1u);
	EXPECT_EQ(file.GetAvailable(), 3u);
}

TEST(MemFile, ResetData)
{
	CMemFile file(64);
	file.Write("secret", 6);
	const uint8_t* buffer = file.GetRawBuffer();
	file.ResetData();
	EXPECT_EQ(file.GetLength(), 0u);
	EXPECT_EQ(file.GetPosition(), 0u);
	// The buffer is kept and wiped rather than released, so the six old bytes can still be looked
	// at through the pointer although the length is now 0.
	EXPECT_EQ(file.GetRawBuffer(), buffer);
	EXPECT_EQ(Bytes(buffer, buffer + 6), Bytes(6, 0));

	file.ResetPosition();
	file.Write("x", 1);
	EXPECT_EQ(MemFileBytes(file), Bytes{'x'});
}

} // namespace
