/*
 * Pins down the byte format and the error behaviour of CFileDataIO, mostly by running it over a
 * CMemFile in memory. Write tests compare the raw bytes of the file, read tests start from
 * hand-made bytes, and round trips rewind with Seek(0) in between. Strings get the closest look:
 * the width of the length field, the UTF-8 mark, the fallback to Latin-1 and the limit of 65535
 * bytes. Failures are matched by exception type and often by text, and several tests also check
 * where the position stands afterwards. ShortIO stands in for the memory file where a transfer or
 * a seek itself has to go wrong.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Hash.h"
#include "base/MemFile.h"
#include "base/KadId128.h"
#include "base/I2PAddress.h"
#include "support/ExpectThrow.h"
#include "support/MemFileBytes.h"

namespace {

using tolvo_test::ExpectThrowText;
using tolvo_test::MemFileBytes;
using Bytes = std::vector<uint8_t>;

// A source whose raw reads and writes come up short in the middle of the
// data, as a failing disk would.
class ShortIO : public CFileDataIO {
public:
	// Position 0 of 100 keeps small requests well inside the data, so a short transfer cannot be
	// taken for the end of the file.
	uint64_t GetPosition() const override { return 0; }
	uint64_t GetLength() const override { return 100; }

protected:
	// Half of the request is moved: 8 bytes asked for, 4 reported.
	uint64_t DoRead(void*, uint32_t count) override { return count / 2; }
	uint64_t DoWrite(const void*, uint32_t count) override { return count / 2; }
	// Two targets misbehave: 50 lands on 49, a valid but wrong position, and 60 gives the negative
	// result -1. Other offsets are returned as asked.
	int64_t DoSeek(int64_t offset) override { return offset == 50 ? 49 : offset == 60 ? -1 : offset; }
};

TEST(FileDataIO, IntegersAreLittleEndian)
{
	Bytes source = {0x01, 0x02, 0x03, 0x04};
	CMemFile in(source.data(), uint32_t(source.size()));
	EXPECT_EQ(in.ReadUInt32(), 0x04030201u);

	CMemFile out;
	out.WriteUInt8(0xAB);
	out.WriteUInt16(0x1234);
	out.WriteUInt32(0x89ABCDEFu);
	out.WriteUInt64(0x0102030405060708ull);
	// The fields follow each other without padding, 1 + 2 + 4 + 8 = 15 bytes, each with its lowest
	// byte first: 0x1234 becomes 34 12.
	EXPECT_EQ(MemFileBytes(out), (Bytes{0xAB, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89,
				    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));

	// Reading must use the same order and widths as the writing above; only then does the last
	// read end exactly at byte 15.
	out.Seek(0);
	EXPECT_EQ(out.ReadUInt8(), 0xAB);
	EXPECT_EQ(out.ReadUInt16(), 0x1234);
	EXPECT_EQ(out.ReadUInt32(), 0x89ABCDEFu);
	EXPECT_EQ(out.ReadUInt64(), 0x0102030405060708ull);
	EXPECT_TRUE(out.Eof());
}

TEST(FileDataIO, FloatIsItsRawBits)
{
	CMemFile file;
	file.WriteFloat(1.5f);
	// 1.5f has the bit pattern 0x3FC00000, stored lowest byte first as 00 00 C0 3F.
	EXPECT_EQ(MemFileBytes(file), (Bytes{0x00, 0x00, 0xC0, 0x3F}));
	file.Seek(0);
	EXPECT_EQ(file.ReadFloat(), 1.5f);
}

TEST(FileDataIO, Uint128IsFourLittleEndianWordsWordZeroFirst)
{
	// The last word has four different bytes, so 04 03 02 01 reading as 0x01020304 shows the byte
	// order within a word, while 1, 2, 3 show the order of the words.
	Bytes source = {0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x04, 0x03, 0x02, 0x01};
	CMemFile in(source.data(), uint32_t(source.size()));
	const CKadId128 id = in.ReadUInt128();
	EXPECT_EQ(id, CKadId128(1, 2, 3, 0x01020304u));

	CMemFile out;
	out.WriteUInt128(id);
	EXPECT_EQ(MemFileBytes(out), source);
}

TEST(FileDataIO, HashIsSixteenRawBytes)
{
	Bytes raw(16);
	for (size_t i = 0; i < raw.size(); ++i) {
		// Sixteen different values, F0 to FF, so that a swapped or reversed order would show.
		raw[i] = uint8_t(0xF0 + i);
	}
	CMemFile out;
	out.WriteHash(CMD4Digest(raw.data()));
	EXPECT_EQ(MemFileBytes(out), raw);
	out.Seek(0);
	EXPECT_EQ(out.ReadHash(), CMD4Digest(raw.data()));
}

// Every typed read on one byte too few: an exception, never partial data.
TEST(FileDataIO, TruncatedRecordsThrowEndOfFile)
{
	struct Case {
		const char* name;
		// Size of the file given to the read, too small for the record: 3 bytes for a uint32, or 5
		// for a string whose prefix 07 07 claims 1799 bytes and leaves 3.
		size_t available;
		std::function<void(CFileDataIO&)> read;
	};
	// Receives the length from ReadBsob. The array that call returns belongs to the caller and
	// needs delete[], which is why its case frees the result.
	uint8_t size = 0;
	const Case cases[] = {
		{"uint8", 0, [](CFileDataIO& f) { f.ReadUInt8(); }},
		{"uint16", 1, [](CFileDataIO& f) { f.ReadUInt16(); }},
		{"uint32", 3, [](CFileDataIO& f) { f.ReadUInt32(); }},
		{"uint64", 7, [](CFileDataIO& f) { f.ReadUInt64(); }},
		{"uint128", 15, [](CFileDataIO& f) { f.ReadUInt128(); }},
		{"hash", 15, [](CFileDataIO& f) { f.ReadHash(); }},
		{"float", 3, [](CFileDataIO& f) { f.ReadFloat(); }},
		{"address", CI2PAddress::RAW_SIZE - 1, [](CFileDataIO& f) { f.ReadAddress(); }},
		{"bsob payload", 1, [&size](CFileDataIO& f) { delete[] f.ReadBsob(&size); }},
		{"string length", 1, [](CFileDataIO& f) { f.ReadString(false); }},
		{"string body", 5, [](CFileDataIO& f) { f.ReadString(true); }},
		{"string of length", 9, [](CFileDataIO& f) { f.ReadStringOfLength(false, 10); }},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		// 0x07 makes every length prefix claim more than is there; one byte
		// more than the file is given keeps the buffer non-null.
		Bytes source(c.available + 1, 0x07);
		CMemFile file(source.data(), uint32_t(c.available));
		ExpectThrowText<CEOFException>([&] { c.read(file); }, "Attempt to read past end of file.");
		// A failed read leaves the file at its end, even where some bytes were left before it, so
		// a loop that runs until Eof() also stops after a caught exception.
		EXPECT_TRUE(file.Eof());
	}
}

TEST(FileDataIO, ShortRawTransferInsideTheDataIsAnIOFailure)
{
	ShortIO io;
	uint8_t buffer[8];
	// DoRead delivers 4 of the 8 bytes while 100 are said to exist, so the error is an IO failure
	// and not CEOFException.
	ExpectThrowText<CIOFailureException>([&] { io.Read(buffer, 8); },
		"Read error, failed to read from file.");
	// The typed writers go through the same check: 8 bytes requested, 4 written.
	ExpectThrowText<CIOFailureException>([&] { io.WriteUInt64(1); },
		"Write error, failed to write to file.");
}

TEST(FileDataIO, NullArgumentsAreRefused)
{
	CMemFile file;
	file.WriteUInt32(1);
	file.Seek(0);
	// One byte could be read here, so the null pointer alone causes the refusal. The text speaks
	// of writing because a read writes into the caller's buffer.
	ExpectThrowText<CInvalidParamsEx>([&] { file.Read(nullptr, 1); },
		"Attempting to write to NULL buffer.");
	ExpectThrowText<CInvalidParamsEx>([&] { file.Write(nullptr, 1); },
		"Attempting to read from NULL buffer.");
	ExpectThrowText<CInvalidParamsEx>([&] { file.ReadBsob(nullptr); },
		"NULL pointer argument in ReadBsob");
	// Arguments are checked before anything moves: ReadBsob has not consumed its length byte and
	// the refused write has not changed the four bytes.
	EXPECT_EQ(file.GetPosition(), 0u);
	EXPECT_EQ(file.GetLength(), 4u);
}

TEST(FileDataIO, Seek)
{
	CMemFile file;
	file.Write("0123456789", 10);
	// The steps build on each other: 4, then 4 + 2 = 6, then 6 - 3 = 3, while the last counts from
	// the length, 10 - 1 = 9.
	EXPECT_EQ(file.Seek(4), 4u);
	EXPECT_EQ(file.Seek(2, SEEK_FROM_CURRENT), 6u);
	EXPECT_EQ(file.Seek(-3, SEEK_FROM_CURRENT), 3u);
	EXPECT_EQ(file.Seek(-1, SEEK_FROM_END), 9u);
	EXPECT_EQ(file.ReadUInt8(), '9');

	ExpectThrowText<CInvalidParamsEx>([&] { file.Seek(-1, SEEK_FROM_START); },
		"Position after seeking would be less than zero!");
	// One step before the start: 10 - 11 = -1.
	ExpectThrowText<CInvalidParamsEx>([&] { file.Seek(-11, SEEK_FROM_END); },
		"Position after seeking would be less than zero!");
	// A sum past the signed range is refused, not wrapped into a position.
	ExpectThrowText<CInvalidParamsEx>([&] { file.Seek(INT64_MAX, SEEK_FROM_END); },
		"Position after seeking would be less than zero!");
	ExpectThrowText<CInvalidParamsEx>([&] { file.Seek(0, static_cast<SeekMode>(7)); },
		"Invalid seek-mode specified.");
	// Reading the '9' had moved the position to 10, and none of the four refused seeks changed it.
	EXPECT_EQ(file.GetPosition(), 10u);

	ShortIO io;
	// The result of DoSeek is compared with the target: 49 instead of 50 is a disagreement, while
	// -1 for 60 is reported as an invalid offset.
	ExpectThrowText<CInvalidStateEx>([&] { io.Seek(50); },
		"Target position and actual position disagree.");
	ExpectThrowText<CInvalidStateEx>([&] { io.Seek(60); }, "Seeking resulted in invalid offset.");
}

// One decoding case: bytes is the whole file including the length field, and utf8, lengthSize and
// clamp go to ReadString as they are.
struct ReadCase {
	const char* name;
	Bytes bytes;
	bool utf8;
	uint8_t lengthSize;
	bool clamp;
	std::wstring expected;
};

TEST(FileDataIO, ReadStringDecodes)
{
	// A leading EF BB BF decides first: the text is then UTF-8 whatever the flag says, and the
	// mark is dropped. Without it the flag chooses, and bytes that are not valid UTF-8 are all
	// read as Latin-1. In "invalid utf8", E9 opens a three-byte sequence that 41 does not
	// continue, so the result is U+00E9 followed by 'A'.
	const ReadCase cases[] = {
		{"latin1", {0x03, 0x00, 'A', 'B', 'C'}, false, 2, false, L"ABC"},
		{"mark wins over latin1", {0x05, 0x00, 0xEF, 0xBB, 0xBF, 'A', 'B'}, false, 2, false, L"AB"},
		{"utf8", {0x02, 0x00, 0xC3, 0xA9}, true, 2, false, L"\u00E9"},
		{"utf8 bytes read as latin1", {0x02, 0x00, 0xC3, 0xA9}, false, 2, false, L"\u00C3\u00A9"},
		{"four-byte utf8", {0x04, 0x00, 0xF0, 0x9F, 0x98, 0x80}, true, 2, false, L"\U0001F600"},
		{"four-byte field", {0x03, 0x00, 0x00, 0x00, 'x', 'y', 'z'}, false, 4, false, L"xyz"},
		{"empty", {0x00, 0x00}, true, 2, false, L""},
		{"only a mark", {0x03, 0x00, 0xEF, 0xBB, 0xBF}, true, 2, false, L""},
		// Not UTF-8: Latin-1 of all bytes.
		{"invalid utf8", {0x02, 0x00, 0xE9, 0x41}, true, 2, false, L"\u00E9A"},
		{"cut sequence", {0x02, 0x00, 0xE2, 0x82}, true, 2, false, L"\u00E2\u0082"},
		{"overlong nul", {0x02, 0x00, 0xC0, 0x80}, true, 2, false, L"\u00C0\u0080"},
		{"surrogate", {0x03, 0x00, 0xED, 0xA0, 0x80}, true, 2, false, L"\u00ED\u00A0\u0080"},
		{"above U+10FFFF", {0x04, 0x00, 0xF4, 0x90, 0x80, 0x80}, true, 2, false,
		 L"\u00F4\u0090\u0080\u0080"},
		// Behind a mark there is no fallback.
		{"invalid after mark", {0x05, 0x00, 0xEF, 0xBB, 0xBF, 0xE9, 0x41}, true, 2, false, L""},
		{"surrogate after mark", {0x06, 0x00, 0xEF, 0xBB, 0xBF, 0xED, 0xA0, 0x80}, false, 2, false, L""},
		// UTF-8 stops at a zero byte; Latin-1 keeps every byte.
		{"utf8 up to zero", {0x04, 0x00, 'A', 0x00, 'B', 'C'}, true, 2, false, L"A"},
		{"latin1 keeps zero", {0x04, 0x00, 'A', 0x00, 'B', 'C'}, false, 2, false,
		 std::wstring(L"A\0BC", 4)},
		// Clamp cuts a length that points past the end.
		{"clamped", {0x0A, 0x00, 'A', 'B', 'C', 'D'}, false, 2, true, L"ABCD"},
		{"clamped huge", {0xFF, 0xFF, 0xFF, 0xFF, 'A', 'B'}, false, 4, true, L"AB"},
		{"clamp not needed", {0x02, 0x00, 'A', 'B', 'C'}, false, 2, true, L"AB"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		CMemFile file(c.bytes.data(), uint32_t(c.bytes.size()));
		const wxString text = file.ReadString(c.utf8, c.lengthSize, c.clamp);
		// Compared as std::wstring, which carries its length, so a zero inside the text counts as
		// a character.
		EXPECT_EQ(text.ToStdWstring(), c.expected);
	}
}

TEST(FileDataIO, ReadStringRefusesBadLengths)
{
	Bytes bytes = {0x02, 0x00, 'A', 'B'};
	CMemFile file(bytes.data(), uint32_t(bytes.size()));
	// Only 2 and 4 are valid widths for reading, and the check comes before the length field is
	// touched, so the position stays 0.
	for (uint8_t size : {0, 1, 3, 8}) {
		ExpectThrowText<CInvalidParamsEx>([&] { file.ReadString(true, size); },
			"Invalid SizeLen value in ReadString");
		EXPECT_EQ(file.GetPosition(), 0u);
	}

	// A length past the end without clamp.
	Bytes past = {0x0A, 0x00, 'A', 'B'};
	// The field claims 10 bytes and 2 follow.
	CMemFile pastFile(past.data(), uint32_t(past.size()));
	EXPECT_THROW(pastFile.ReadString(false), CEOFException);

	// A 4-byte length above 65535 is refused before its bytes are touched,
	// whether they are there or not.
	Bytes big(4 + 70000, 'a');
	// 70 11 01 00 is 0x00011170, or 70000, which matches the bytes that follow it.
	big[0] = 0x70;
	big[1] = 0x11;
	big[2] = 0x01;
	big[3] = 0x00;
	CMemFile bigFile(big.data(), uint32_t(big.size()));
	ExpectThrowText<CInvalidPacket>([&] { bigFile.ReadString(false, 4); },
		"String length exceeds 65535 bytes.");
	// Only the length field has been consumed.
	EXPECT_EQ(bigFile.GetPosition(), 4u);
	bigFile.Seek(0);
	// Clamping does not lift the limit: all 70000 bytes are there, so the length stays above
	// 65535. The limit applies to the clamped length, which is why "clamped huge" above passes
	// with its two bytes.
	EXPECT_THROW(bigFile.ReadString(false, 4, true), CInvalidPacket);

	Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 'A'};
	CMemFile hugeFile(huge.data(), uint32_t(huge.size()));
	// The limit is checked before the end of the file; otherwise this length would raise
	// CEOFException.
	EXPECT_THROW(hugeFile.ReadString(false, 4), CInvalidPacket);
}

TEST(FileDataIO, LongestTwoByteStringReadsWhole)
{
	// 0xFFFF is the most a two-byte field can express and also the last length below the refusal,
	// so it has to pass unclamped.
	Bytes bytes(2 + 0xFFFF, 'q');
	bytes[0] = 0xFF;
	bytes[1] = 0xFF;
	CMemFile file(bytes.data(), uint32_t(bytes.size()));
	EXPECT_EQ(file.ReadString(true).length(), 0xFFFFu);
	EXPECT_TRUE(file.Eof());
}

// One encoding case: expected is the complete file, and a lengthSize of 0 means that no length
// field is written.
struct WriteCase {
	const char* name;
	std::wstring text;
	StringEncoding encoding;
	uint8_t lengthSize;
	Bytes expected;
};

TEST(FileDataIO, WriteStringEncodes)
{
	// The length counts encoded bytes with the mark included, not characters: "AB" with a mark
	// gives 3 + 2 = 5, and U+00E9 gives 1 in Latin-1 but 2 in UTF-8.
	const WriteCase cases[] = {
		{"mark", L"AB", STRING_UTF8_BOM, 2, {0x05, 0x00, 0xEF, 0xBB, 0xBF, 'A', 'B'}},
		{"no field", L"AB", STRING_LATIN1, 0, {'A', 'B'}},
		{"four-byte field", L"AB", STRING_UTF8, 4, {0x02, 0x00, 0x00, 0x00, 'A', 'B'}},
		{"latin1", L"\u00E9", STRING_LATIN1, 2, {0x01, 0x00, 0xE9}},
		{"utf8", L"\u00E9", STRING_UTF8, 2, {0x02, 0x00, 0xC3, 0xA9}},
		{"utf8 four bytes", L"\U0001F600", STRING_UTF8, 2, {0x04, 0x00, 0xF0, 0x9F, 0x98, 0x80}},
		{"empty with mark", L"", STRING_UTF8_BOM, 2, {0x03, 0x00, 0xEF, 0xBB, 0xBF}},
		// Latin-1 cannot hold it: an empty string.
		{"beyond latin1", L"a\u0100", STRING_LATIN1, 2, {0x00, 0x00}},
		{"unknown encoding is latin1", L"a\u0100", static_cast<StringEncoding>(9), 2, {0x00, 0x00}},
		{"unknown encoding", L"\u00E9", static_cast<StringEncoding>(9), 2, {0x01, 0x00, 0xE9}},
		// Not encodable as UTF-8 either: falls back to Latin-1, no mark.
		{"lone surrogate", std::wstring(1, wchar_t(0xD800)), STRING_UTF8_BOM, 2, {0x00, 0x00}},
		// The bytes end at the first zero.
		{"stops at nul", std::wstring(L"A\0B", 3), STRING_UTF8, 2, {0x01, 0x00, 'A'}},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		CMemFile file;
		file.WriteString(wxString(c.text), c.encoding, c.lengthSize);
		EXPECT_EQ(MemFileBytes(file), c.expected);
	}
}

TEST(FileDataIO, WriteStringCutsAtTheTwoByteField)
{
	// 70000 characters of one byte each, more than the 65535 a two-byte field can hold.
	const wxString text(wxT('a'), 70000);
	{
		CMemFile file;
		file.WriteString(text, STRING_UTF8, 2);
		const Bytes content = MemFileBytes(file);
		ASSERT_EQ(content.size(), 2u + 65535u);
		EXPECT_EQ(content[0], 0xFF);
		EXPECT_EQ(content[1], 0xFF);
	}
	{
		CMemFile file;
		file.WriteString(text, STRING_UTF8_BOM, 2);
		const Bytes content = MemFileBytes(file);
		// The mark counts towards the limit, so 3 of the 65535 bytes are the mark and 65532
		// letters remain.
		ASSERT_EQ(content.size(), 2u + 65535u);
		EXPECT_EQ((Bytes(content.begin(), content.begin() + 5)),
			(Bytes{0xFF, 0xFF, 0xEF, 0xBB, 0xBF}));
	}
	{
		CMemFile file;
		file.WriteString(text, STRING_LATIN1, 4);
		const Bytes content = MemFileBytes(file);
		// A four-byte field holds the full length and nothing is cut. ReadString refuses such a
		// record, though, because 70000 is above its limit.
		ASSERT_EQ(content.size(), 4u + 70000u);
		EXPECT_EQ((Bytes(content.begin(), content.begin() + 4)), (Bytes{0x70, 0x11, 0x01, 0x00}));
	}
}

TEST(FileDataIO, WriteStringRefusesBadFieldSizeBeforeWriting)
{
	CMemFile file;
	// Zero is missing from this list, unlike in the reading test, because here it is valid and
	// means no field.
	for (uint8_t size : {1, 3, 8}) {
		ExpectThrowText<CInvalidParamsEx>([&] { file.WriteString(wxT("AB"), STRING_UTF8, size); },
			"Invalid length for string-length field.");
	}
	// The width is checked before any output, so a refused call leaves no half-written record.
	EXPECT_EQ(file.GetLength(), 0u);
}

TEST(FileDataIO, StringsRoundTrip)
{
	// The last text mixes UTF-8 sequences of two, three and four bytes with plain ASCII.
	const wxString texts[] = {wxT(""), wxT("plain"), wxString(L"gr\u00FC\u00DF \u4E16\u754C \U0001F600")};
	for (const auto& text : texts) {
		for (StringEncoding encoding : {STRING_UTF8_BOM, STRING_UTF8}) {
			for (uint8_t size : {2, 4}) {
				CMemFile file;
				file.WriteString(text, encoding, size);
				file.Seek(0);
				// Both encodings return the same text because a mark is recognised and removed on
				// reading.
				EXPECT_EQ(file.ReadString(true, size), text);
				EXPECT_TRUE(file.Eof());
			}
		}
	}
}

TEST(FileDataIO, WideToUtf8)
{
	const wxCharBuffer ok = WideToUtf8(wxString(L"\u00E9\U0001F600"));
	// A null buffer is the sign of failure, so it is tested before the text is compared.
	ASSERT_TRUE(ok.data());
	EXPECT_STREQ(ok.data(), "\xC3\xA9\xF0\x9F\x98\x80");

	EXPECT_FALSE(WideToUtf8(wxString(std::wstring(1, wchar_t(0xDC00)))).data());
	// 0x110000 lies above the last code point and fits only a four-byte wchar_t; in a narrower one
	// it would be cut to another value.
	if (sizeof(wchar_t) == 4) {
		EXPECT_FALSE(WideToUtf8(wxString(std::wstring(1, wchar_t(0x110000)))).data());
	}
	// Empty text is a success: a buffer that is not null and holds "", distinct from the null of a
	// failure.
	const wxCharBuffer empty = WideToUtf8(wxString());
	ASSERT_TRUE(empty.data());
	EXPECT_STREQ(empty.data(), "");
}

TEST(FileDataIO, Bsob)
{
	// Starts at 99 so that the 0 expected below must have been stored by ReadBsob.
	uint8_t size = 99;
	{
		Bytes bytes = {0x00};
		CMemFile file(bytes.data(), uint32_t(bytes.size()));
		std::unique_ptr<uint8_t[]> data(file.ReadBsob(&size));
		// A length of zero still yields an array, so null is not the mark of an empty record.
		EXPECT_NE(data, nullptr);
		EXPECT_EQ(size, 0);
	}
	CMemFile file;
	const uint8_t payload[] = {0xAA, 0xBB, 0xCC};
	// One length byte goes in front of the payload, giving 03 AA BB CC.
	file.WriteBsob(payload, sizeof(payload));
	EXPECT_EQ(MemFileBytes(file), (Bytes{0x03, 0xAA, 0xBB, 0xCC}));
	file.Seek(0);
	std::unique_ptr<uint8_t[]> data(file.ReadBsob(&size));
	ASSERT_EQ(size, 3);
	EXPECT_EQ(Bytes(data.get(), data.get() + size), Bytes(payload, payload + 3));
}

TEST(FileDataIO, AddressIsItsRawForm)
{
	Bytes raw(CI2PAddress::RAW_SIZE, 0);
	// Only the first 384 bytes get a pattern; the rest stay zero, which makes a form that
	// ReadAddress accepts.
	for (size_t i = 0; i < 384; ++i) {
		raw[i] = uint8_t(i * 7 + 1);
	}
	CMemFile in(raw.data(), uint32_t(raw.size()));
	const CI2PAddress address = in.ReadAddress();
	EXPECT_TRUE(in.Eof());

	CMemFile out;
	out.WriteAddress(address);
	EXPECT_EQ(MemFileBytes(out), raw);

	// A malformed destination passes its own exception through.
	raw[384] = 5;
	CMemFile bad(raw.data(), uint32_t(raw.size()));
	EXPECT_THROW(bad.ReadAddress(), CI2PAddress::DataFormatException);
}

} // namespace
