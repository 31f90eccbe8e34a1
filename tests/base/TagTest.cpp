#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/DisplayTexts.h"
#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "base/I2PAddress.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stands for the four serial bytes in golden byte strings; Masked() zeroes
// them in what was written.
constexpr uint8_t S = 0;

Bytes Content(const CMemFile& file)
{
	const uint8_t* data = file.GetRawBuffer();
	return data ? Bytes(data, data + file.GetLength()) : Bytes();
}

// A read-only file over the bytes (over an empty buffer when there are none;
// a memory file refuses a null one).
CMemFile ReadOnly(const Bytes& bytes)
{
	static const uint8_t none = 0;
	return CMemFile(bytes.empty() ? &none : bytes.data(), uint32_t(bytes.size()));
}

Bytes Written(const CTag& tag, StringEncoding encoding)
{
	CMemFile out;
	EXPECT_TRUE(tag.WriteTo(out, encoding));
	return Content(out);
}

uint32_t SerialAt(const Bytes& bytes, size_t offset)
{
	return uint32_t(bytes.at(offset)) | (uint32_t(bytes.at(offset + 1)) << 8) | (uint32_t(bytes.at(offset + 2)) << 16)
		| (uint32_t(bytes.at(offset + 3)) << 24);
}

// The bytes with the serial fields at the given offsets zeroed.
Bytes Masked(Bytes bytes, std::initializer_list<size_t> serialOffsets)
{
	for (const size_t offset : serialOffsets) {
		std::memset(&bytes.at(offset), 0, 4);
	}
	return bytes;
}

// Reads one tag that must take up all of the bytes.
CTag ReadWhole(const Bytes& bytes, bool utf8 = false)
{
	CMemFile in(bytes.data(), uint32_t(bytes.size()));
	CTag tag(in, utf8);
	EXPECT_EQ(in.GetPosition(), in.GetLength()) << "tag left bytes unread";
	return tag;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
	Bytes all;
	for (const Bytes& part : parts) {
		all.insert(all.end(), part.begin(), part.end());
	}
	return all;
}

// A valid destination: non-zero hash code, null certificate.
CI2PAddress TestAddress()
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	for (size_t i = 0; i < sizeof(raw); ++i) {
		raw[i] = uint8_t(i * 7 + 1);
	}
	raw[384] = raw[385] = raw[386] = 0;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

// Runs fn and checks that it throws Ex whose description begins with prefix.
template <typename Ex>
void ExpectThrowPrefix(const std::function<void()>& fn, const wxString& prefix)
{
	try {
		fn();
		ADD_FAILURE() << "no exception, expected: " << prefix;
	} catch (const Ex& e) {
		EXPECT_TRUE(e.GetDescription().StartsWith(prefix)) << e.GetDescription() << " / " << prefix;
	} catch (const CVeskException& e) {
		ADD_FAILURE() << "wrong exception: " << e.what();
	}
}

TEST(Tag, IntegersAreWrittenInTheirSmallestType)
{
	// 300 under name 0x10: 88 10, serial, 2C 01.
	const Bytes bytes = Written(CTag(0x10, 300, 0), STRING_LATIN1);
	EXPECT_EQ(Masked(bytes, {2}), (Bytes{0x88, 0x10, S, S, S, S, 0x2C, 0x01}));

	// A fixed bit size does not stop the writer from shrinking.
	EXPECT_EQ(Masked(Written(CTag(0x11, 5, 32), STRING_LATIN1), {2}), (Bytes{0x89, 0x11, S, S, S, S, 0x05}));

	struct Case {
		uint64_t value;
		uint8_t type;
		size_t valueBytes;
	};
	const Case cases[] = {
		{0, 0x89, 1}, {0xFF, 0x89, 1}, {0x100, 0x88, 2}, {0xFFFF, 0x88, 2}, {0x10000, 0x83, 4},
		{0xFFFFFFFFu, 0x83, 4}, {0x100000000ull, 0xA9, 8}, {~0ull, 0xA9, 8},
	};
	for (const Case& c : cases) {
		for (const int bits : {0, 8, 16, 32, 64}) {
			const CTag tag(0x24, c.value, bits);
			const Bytes out = Written(tag, STRING_LATIN1);
			ASSERT_EQ(out.size(), 6 + c.valueBytes) << c.value;
			EXPECT_EQ(out[0], c.type) << c.value << " bits " << bits;
			const CTag back = ReadWhole(out);
			EXPECT_EQ(back.GetNameID(), 0x24);
			EXPECT_EQ(back.GetInteger(), c.value);
			// 8- and 16-bit values come back as 32-bit tags.
			EXPECT_EQ(back.GetType(), c.valueBytes == 8 ? TAGTYPE_UINT64 : TAGTYPE_UINT32);
		}
	}
}

TEST(Tag, ConstructorTypesAndBadBitSize)
{
	EXPECT_EQ(CTag(1, 0xFF, 0).GetType(), TAGTYPE_UINT8);
	EXPECT_EQ(CTag(1, 0x100, 0).GetType(), TAGTYPE_UINT16);
	EXPECT_EQ(CTag(1, 0x10000, 0).GetType(), TAGTYPE_UINT32);
	EXPECT_EQ(CTag(1, 0x100000000ull, 0).GetType(), TAGTYPE_UINT64);
	EXPECT_EQ(CTag(1, 1, 8).GetType(), TAGTYPE_UINT8);
	EXPECT_EQ(CTag(1, 1, 16).GetType(), TAGTYPE_UINT16);
	EXPECT_EQ(CTag(1, 1, 32).GetType(), TAGTYPE_UINT32);
	EXPECT_EQ(CTag(1, 1, 64).GetType(), TAGTYPE_UINT64);
	for (const int bits : {1, 7, 24, 65, -8}) {
		try {
			CTag tag(1, 1, bits);
			ADD_FAILURE() << "bit size " << bits << " accepted";
		} catch (const wxString& text) {
			EXPECT_EQ(text, wxT("Invalid bitsize on int tag"));
		}
	}
}

TEST(Tag, ShortAndLongStrings)
{
	// abc in Latin-1: type 0x93 and exactly three text bytes.
	EXPECT_EQ(Masked(Written(CTag(0x01, wxT("abc")), STRING_LATIN1), {2}),
		(Bytes{0x93, 0x01, S, S, S, S, 'a', 'b', 'c'}));

	// 17 bytes no longer fit a short type: 0x82 and the length 11 00.
	const wxString seventeen(wxT('x'), 17);
	const Bytes longer = Written(CTag(0x01, seventeen), STRING_LATIN1);
	ASSERT_EQ(longer.size(), 6u + 2 + 17);
	EXPECT_EQ(longer[0], 0x82);
	EXPECT_EQ(longer[6], 0x11);
	EXPECT_EQ(longer[7], 0x00);

	// The mark counts: ab with the mark is 5 bytes, type 0x95.
	EXPECT_EQ(Masked(Written(CTag(0x01, wxT("ab")), STRING_UTF8_BOM), {2}),
		(Bytes{0x95, 0x01, S, S, S, S, 0xEF, 0xBB, 0xBF, 'a', 'b'}));

	// Bytes are counted, not characters: U+00E9 is two UTF-8 bytes.
	const wxString eAcute = wxString::FromUTF8("\xc3\xa9");
	EXPECT_EQ(Masked(Written(CTag(0x01, eAcute), STRING_UTF8), {2}), (Bytes{0x92, 0x01, S, S, S, S, 0xC3, 0xA9}));
	EXPECT_EQ(Masked(Written(CTag(0x01, eAcute), STRING_LATIN1), {2}), (Bytes{0x91, 0x01, S, S, S, S, 0xE9}));

	// An empty text, and one Latin-1 cannot hold, are written as an empty
	// long string.
	EXPECT_EQ(Masked(Written(CTag(0x01, wxString()), STRING_UTF8), {2}), (Bytes{0x82, 0x01, S, S, S, S, 0x00, 0x00}));
	EXPECT_EQ(Masked(Written(CTag(0x01, wxString::FromUTF8("\xce\xa9")), STRING_LATIN1), {2}),
		(Bytes{0x82, 0x01, S, S, S, S, 0x00, 0x00}));

	// 16 bytes is the longest short string.
	const Bytes sixteen = Written(CTag(0x01, wxString(wxT('y'), 16)), STRING_UTF8);
	EXPECT_EQ(sixteen[0], 0xA0);
	EXPECT_EQ(sixteen.size(), 6u + 16);
}

TEST(Tag, StringsRoundTrip)
{
	const wxString texts[] = {
		wxT("a"), wxT("sixteen bytes!!!"), wxT("a text longer than sixteen bytes"),
		wxString::FromUTF8("caf\xc3\xa9"), wxString::FromUTF8("\xce\xa9\xe2\x82\xac"),
	};
	for (const wxString& text : texts) {
		for (const StringEncoding encoding : {STRING_UTF8, STRING_UTF8_BOM}) {
			const CTag back = ReadWhole(Written(CTag(0x23, text), encoding), true);
			EXPECT_EQ(back.GetType(), TAGTYPE_STRING);
			EXPECT_EQ(back.GetString(), text) << int(encoding);
		}
	}
	// Latin-1 text read back without the UTF-8 flag.
	const wxString latin1 = wxString::FromUTF8("\xc3\xa9t\xc3\xa9 in Latin-1 and long");
	EXPECT_EQ(ReadWhole(Written(CTag(0x23, latin1), STRING_LATIN1), false).GetString(), latin1);
}

TEST(Tag, ReadingTheLongNameForm)
{
	// 08 00 00: type 0x08 without bit 7, a name length of 0; serial and a
	// uint16 value follow; the tag reports type 0x03 and name id 0.
	const CTag noName = ReadWhole({0x08, 0x00, 0x00, 1, 2, 3, 4, 0x34, 0x12});
	EXPECT_EQ(noName.GetNameID(), 0);
	EXPECT_EQ(noName.GetType(), TAGTYPE_UINT32);
	EXPECT_EQ(noName.GetInteger(), 0x1234u);

	// A one-byte name is the name id.
	const CTag oneByte = ReadWhole({0x09, 0x01, 0x00, 0x42, 1, 2, 3, 4, 0x07});
	EXPECT_EQ(oneByte.GetNameID(), 0x42);
	EXPECT_EQ(oneByte.GetInteger(), 7u);

	// A longer name is consumed whole, so the value behind it is found.
	const CTag longName = ReadWhole({0x03, 0x03, 0x00, 'a', 'b', 'c', 1, 2, 3, 4, 0x07, 0x00, 0x00, 0x00});
	EXPECT_EQ(longName.GetNameID(), 0);
	EXPECT_EQ(longName.GetInteger(), 7u);
}

TEST(Tag, ValuesOnlyReadRoundTripByteForByte)
{
	// Tags that can only be had by reading: hash, float, blob and pair. Each
	// is written back exactly as read (serials aside).
	Bytes hash = {0x81, 0x07, 9, 9, 9, 9};
	for (uint8_t i = 0; i < 16; ++i) {
		hash.push_back(uint8_t(0xF0 + i));
	}
	const Bytes floatTag = {0x84, 0x08, 9, 9, 9, 9, 0x00, 0x00, 0xC0, 0x3F};
	const Bytes blob = {0x87, 0x09, 9, 9, 9, 9, 0x03, 0x00, 0x00, 0x00, 0xAA, 0x00, 0xBB};
	const Bytes emptyBlob = {0x87, 0x09, 9, 9, 9, 9, 0x00, 0x00, 0x00, 0x00};

	for (const Bytes& bytes : {hash, floatTag, blob, emptyBlob}) {
		const CTag tag = ReadWhole(bytes);
		EXPECT_EQ(Masked(Written(tag, STRING_UTF8), {2}), Masked(bytes, {2})) << int(bytes[0]);
	}

	const CTag hashTag = ReadWhole(hash);
	EXPECT_EQ(hashTag.GetHash().GetHash()[0], 0xF0);
	EXPECT_EQ(hashTag.GetHash().GetHash()[15], 0xFF);
	EXPECT_FLOAT_EQ(ReadWhole(floatTag).GetFloat(), 1.5f);
	const CTag blobTag = ReadWhole(blob);
	ASSERT_EQ(blobTag.GetBlobSize(), 3u);
	EXPECT_EQ(0, std::memcmp(blobTag.GetBlob(), "\xAA\x00\xBB", 3));
	EXPECT_EQ(ReadWhole(emptyBlob).GetBlobSize(), 0u);
}

TEST(Tag, PairIsTwoNestedIntegerTags)
{
	// (1, 2^40): the pair's header, a nested UINT8 and a nested UINT64, each
	// under the same name id with its own serial.
	const Bytes pair = {0xA8, 0x2B, 9, 9, 9, 9, 0x89, 0x2B, 9, 9, 9, 9, 0x01, 0xA9, 0x2B, 9, 9, 9, 9, 0, 0, 0, 0, 0,
		0x01, 0, 0};
	const CTag tag = ReadWhole(pair);
	EXPECT_EQ(tag.GetType(), TAGTYPE_UINT64UINT64);
	EXPECT_EQ(tag.GetUint64Uint64(), std::make_pair(uint64_t(1), uint64_t(1) << 40));

	const Bytes out = Written(tag, STRING_UTF8);
	EXPECT_EQ(Masked(out, {2, 8, 15}), Masked(pair, {2, 8, 15}));
	EXPECT_EQ(SerialAt(out, 8), SerialAt(out, 2) + 1);
	EXPECT_EQ(SerialAt(out, 15), SerialAt(out, 2) + 2);

	// Nested tags in the long name form are integers too.
	const CTag longForm = ReadWhole({0xA8, 0x2C, 9, 9, 9, 9, 0x03, 0x00, 0x00, 9, 9, 9, 9, 5, 0, 0, 0, 0x08, 0x01,
		0x00, 0x2C, 9, 9, 9, 9, 0x06, 0x00});
	EXPECT_EQ(longForm.GetUint64Uint64(), std::make_pair(uint64_t(5), uint64_t(6)));
}

TEST(Tag, SerialsComeFromOneCounter)
{
	const Bytes first = Written(CTag(1, 1, 0), STRING_UTF8);
	const Bytes second = Written(CTag(2, wxT("x")), STRING_UTF8);
	EXPECT_EQ(SerialAt(second, 2), SerialAt(first, 2) + 1);
}

TEST(Tag, AddressRoundTrip)
{
	const CI2PAddress address = TestAddress();
	const Bytes out = Written(CTag(0x53, address), STRING_UTF8);
	ASSERT_EQ(out.size(), 6 + CI2PAddress::RAW_SIZE);
	EXPECT_EQ(out[0], 0xA7);
	uint8_t raw[CI2PAddress::RAW_SIZE];
	address.CopyRawDestination(raw);
	EXPECT_EQ(0, std::memcmp(out.data() + 6, raw, sizeof(raw)));

	const CTag back = ReadWhole(out);
	EXPECT_EQ(back.GetType(), TAGTYPE_ADDRESS);
	EXPECT_EQ(back.GetAddr(), address);
	EXPECT_EQ(back.GetAddr().GetDestinationText(), address.GetDestinationText());
}

TEST(Tag, UnwritableTagsWriteNothing)
{
	// BOOL and BOOLARRAY are read (the array skipped) but never written.
	const CTag boolTag = ReadWhole({0x85, 0x01, 9, 9, 9, 9, 0x01});
	EXPECT_EQ(boolTag.GetType(), TAGTYPE_BOOL);
	const CTag boolArray = ReadWhole({0x86, 0x01, 9, 9, 9, 9, 0x09, 0x00, 0xAA, 0xBB});
	EXPECT_EQ(boolArray.GetType(), TAGTYPE_BOOLARRAY);
	for (const CTag* tag : {&boolTag, &boolArray}) {
		CMemFile out;
		EXPECT_FALSE(tag->WriteTo(out, STRING_UTF8));
		EXPECT_EQ(out.GetLength(), 0u);
	}
}

TEST(Tag, DebugTexts)
{
	const wxString name = GetTagNameText(0x24) + wxT("=");
	const Bytes blob = {0x87, 0x24, 9, 9, 9, 9, 0x02, 0x00, 0x00, 0x00, 1, 2};
	const Bytes floatTag = {0x84, 0x24, 9, 9, 9, 9, 0x00, 0x00, 0xC0, 0x3F};
	const Bytes pair = {0xA8, 0x24, 9, 9, 9, 9, 0x89, 0x24, 9, 9, 9, 9, 3, 0x89, 0x24, 9, 9, 9, 9, 4};
	const Bytes hash = Concat({{0x81, 0x24, 9, 9, 9, 9}, Bytes(16, 0)});
	const CI2PAddress address = TestAddress();

	struct Case {
		CTag tag;
		wxString text;
	};
	const Case cases[] = {
		{CTag(0x24, 7, 64), wxT("(Int64)7")},
		{CTag(0x24, 7, 32), wxT("(Int32)7")},
		{CTag(0x24, 7, 16), wxT("(Int16)7")},
		{CTag(0x24, 7, 8), wxT("(Int8)7")},
		{CTag(0x24, wxT("abc")), wxT("\"abc\"")},
		{ReadWhole(floatTag), wxT("(Float32)1.500000")},
		{ReadWhole(blob), wxT("(Blob)2")},
		{ReadWhole(pair), wxT("(couple)(3,4)")},
		{CTag(0x24, address), wxT("\"") + address.GetShortHexText() + wxT("\"")},
		{ReadWhole(hash), wxT("Type=1")},
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.tag.GetDebugText(), name + c.text);
	}
}

TEST(Tag, AccessorsRefuseOtherTypes)
{
	const CTag integer(0x24, 300, 0);
	const CTag text(0x23, wxT("name"));
	const wxString found = integer.GetDebugText();

	// GetString on an integer tag: the text, then the tag's debug text.
	ExpectThrowPrefix<CInvalidPacket>([&] { integer.GetString(); }, wxT("String tag expected, but found ") + found);

	const std::pair<const wchar_t*, std::function<void()>> cases[] = {
		{wxT("Integer tag expected, but found "), [&] { text.GetInteger(); }},
		{wxT("Float tag expected, but found "), [&] { integer.GetFloat(); }},
		{wxT("Hash tag expected, but found "), [&] { integer.GetHash(); }},
		{wxT("Blob tag expected, but found "), [&] { integer.GetBlobSize(); }},
		{wxT("Blob tag expected, but found "), [&] { integer.GetBlob(); }},
		{wxT("Bsob tag expected, but found "), [&] { integer.GetBsobSize(); }},
		{wxT("Bsob tag expected, but found "), [&] { integer.GetBsob(); }},
		{wxT("Addr tag expected, but found "), [&] { integer.GetAddr(); }},
		{wxT("Uint64Uint64 tag expected, but found "), [&] { integer.GetUint64Uint64(); }},
	};
	for (const auto& c : cases) {
		ExpectThrowPrefix<CInvalidPacket>(c.second, c.first);
	}
	EXPECT_EQ(integer.GetInteger(), 300u);
	EXPECT_TRUE(integer.HasIntegerType());
	EXPECT_FALSE(text.HasIntegerType());
}

TEST(Tag, CopiesAreIndependent)
{
	const Bytes blob = {0x87, 0x09, 9, 9, 9, 9, 0x03, 0x00, 0x00, 0x00, 0xAA, 0x00, 0xBB};
	CTag copy(0x01, 1, 0);
	{
		const CTag original = ReadWhole(blob);
		original.CopyInto(copy);
	}
	ASSERT_EQ(copy.GetBlobSize(), 3u);
	EXPECT_EQ(0, std::memcmp(copy.GetBlob(), "\xAA\x00\xBB", 3));
	EXPECT_EQ(copy.GetNameID(), 0x09);

	// Overwriting frees the old value; copying onto itself changes nothing.
	CTag address(0x53, TestAddress());
	address = copy;
	EXPECT_EQ(address.GetBlobSize(), 3u);
	address.CopyInto(address);
	EXPECT_EQ(address.GetBlobSize(), 3u);

	CTag fromAddress(0x02, wxT("x"), STRING_UTF8);
	{
		const CTag original(0x53, TestAddress());
		fromAddress = original;
	}
	EXPECT_EQ(fromAddress.GetAddr(), TestAddress());
	EXPECT_THROW(fromAddress.GetString(), CInvalidPacket);

	// The string option is copied along: the copy writes like the original.
	const CTag withOption(0x01, wxT("ab"), STRING_UTF8_BOM);
	TagList list;
	list.push_back(withOption);
	CMemFile out;
	list.WriteTo(out);
	EXPECT_EQ(Masked(Content(out), {3}), (Bytes{0x01, 0x95, 0x01, S, S, S, S, 0xEF, 0xBB, 0xBF, 'a', 'b'}));
}

// Hostile or broken input: each a clear exception, and never a tag.
TEST(Tag, HostileInputIsRefused)
{
	const Bytes serial = {9, 9, 9, 9};
	struct Case {
		const char* what;
		Bytes bytes;
		enum { Eof, Malformed, Unknown, BadAddress } kind;
		unsigned code;
	};
	Bytes badCertificate = Concat({{0xA7, 0x01}, serial, Bytes(CI2PAddress::RAW_SIZE, 0x11)});
	const Case cases[] = {
		{"nothing", {}, Case::Eof, 0},
		{"type only", {0x83}, Case::Eof, 0},
		{"no serial", {0x83, 0x01, 9, 9}, Case::Eof, 0},
		{"truncated uint32", Concat({{0x83, 0x01}, serial, {1, 2}}), Case::Eof, 0},
		{"truncated uint64", Concat({{0xA9, 0x01}, serial, {1, 2, 3, 4, 5, 6, 7}}), Case::Eof, 0},
		{"truncated hash", Concat({{0x81, 0x01}, serial, Bytes(15, 0)}), Case::Eof, 0},
		{"truncated float", Concat({{0x84, 0x01}, serial, {0, 0}}), Case::Eof, 0},
		{"string length past the end", Concat({{0x82, 0x01}, serial, {0x05, 0x00, 'a'}}), Case::Eof, 0},
		{"short string past the end", Concat({{0x95, 0x01}, serial, {'a'}}), Case::Eof, 0},
		{"long name past the end", {0x03, 0x05, 0x00, 'a'}, Case::Eof, 0},
		{"bool array past the end", Concat({{0x86, 0x01}, serial, {0x10, 0x00, 0xAA}}), Case::Eof, 0},
		{"truncated address", Concat({{0xA7, 0x01}, serial, Bytes(100, 0x11)}), Case::Eof, 0},
		{"address with a certificate", badCertificate, Case::BadAddress, 0},
		{"blob larger than the data", Concat({{0x87, 0x01}, serial, {0x03, 0, 0, 0, 1, 2}}), Case::Malformed, 0},
		{"blob of 4 GiB", Concat({{0x87, 0x01}, serial, {0xFF, 0xFF, 0xFF, 0xFF, 1}}), Case::Malformed, 0},
		{"pair in a pair", Concat({{0xA8, 0x01}, serial, {0xA8, 0x01}, serial, {0x89, 0x01}, serial, {1}}),
			Case::Malformed, 0},
		{"long-form pair in a pair", Concat({{0xA8, 0x01}, serial, {0x28, 0x00, 0x00}, serial}), Case::Malformed, 0},
		{"string in a pair", Concat({{0xA8, 0x01}, serial, {0x91, 0x01}, serial, {'a'}}), Case::Malformed, 0},
		{"pair with a second non-integer",
			Concat({{0xA8, 0x01}, serial, {0x89, 0x01}, serial, {1, 0x84, 0x01}, serial, {0, 0, 0, 0}}),
			Case::Malformed, 0},
		{"pair with a truncated nested tag", Concat({{0xA8, 0x01}, serial, {0x83, 0x01}, serial, {1}}), Case::Eof, 0},
		{"type 0x00", Concat({{0x80, 0x01}, serial}), Case::Unknown, 0x00},
		{"bsob", Concat({{0x8A, 0x01}, serial, {1, 0xAA}}), Case::Unknown, 0x0A},
		{"type 0x0B", Concat({{0x8B, 0x01}, serial}), Case::Unknown, 0x0B},
		{"type 0x10", Concat({{0x90, 0x01}, serial}), Case::Unknown, 0x10},
		{"type 0x21", Concat({{0xA1, 0x01}, serial}), Case::Unknown, 0x21},
		{"type 0x26", Concat({{0xA6, 0x01}, serial}), Case::Unknown, 0x26},
		{"type 0x2A", Concat({{0xAA, 0x01}, serial}), Case::Unknown, 0x2A},
		{"type 0x7F", Concat({{0xFF, 0x01}, serial}), Case::Unknown, 0x7F},
		{"long-form bsob", Concat({{0x0A, 0x00, 0x00}, serial}), Case::Unknown, 0x0A},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		CMemFile in = ReadOnly(c.bytes);
		const auto read = [&in] { CTag tag(in, true); };
		switch (c.kind) {
			case Case::Eof:
				EXPECT_THROW(read(), CEOFException);
				break;
			case Case::Malformed:
				ExpectThrowPrefix<CInvalidPacket>(read, wxT("Malformed tag"));
				break;
			case Case::BadAddress:
				EXPECT_THROW(read(), CI2PAddress::DataFormatException);
				break;
			case Case::Unknown:
				ExpectThrowPrefix<CInvalidPacket>(read,
					wxString::Format(wxT("Unknown tag type encounted 0x%x, cannot proceed!"), c.code));
				break;
		}
	}
}

TEST(Tag, DeeplyNestedPairsAreRefusedAtOnce)
{
	// A long chain of pair headers would recurse once per header if nested
	// tags were read before their type was checked.
	Bytes chain;
	for (int i = 0; i < 200000; ++i) {
		chain.insert(chain.end(), {0xA8, 0x01, 9, 9, 9, 9});
	}
	CMemFile in(chain.data(), uint32_t(chain.size()));
	ExpectThrowPrefix<CInvalidPacket>([&in] { CTag tag(in, false); }, wxT("Malformed tag"));
	// Only the outer header and the nested type byte were consumed.
	EXPECT_EQ(in.GetPosition(), 7u);
}

TEST(TagList, WritesCountThenTags)
{
	TagList list;
	list.emplace_back(0x24, 300, 0);
	list.emplace_back(0x23, wxT("ab"), STRING_UTF8);
	CMemFile out;
	EXPECT_TRUE(list.WriteTo(out));
	const Bytes bytes = Content(out);
	EXPECT_EQ(Masked(bytes, {3, 11}),
		(Bytes{0x02, 0x88, 0x24, S, S, S, S, 0x2C, 0x01, 0x92, 0x23, S, S, S, S, 'a', 'b'}));
	EXPECT_EQ(SerialAt(bytes, 11), SerialAt(bytes, 3) + 1);

	CMemFile in(bytes.data(), uint32_t(bytes.size()));
	const TagList back(in, true);
	ASSERT_EQ(back.size(), 2u);
	EXPECT_EQ(back[0].GetInteger(), 300u);
	EXPECT_EQ(back[1].GetString(), wxT("ab"));
	EXPECT_EQ(in.GetPosition(), in.GetLength());

	// An empty list is its count alone.
	CMemFile empty;
	EXPECT_TRUE(TagList().WriteTo(empty));
	EXPECT_EQ(Content(empty), Bytes{0x00});
}

TEST(TagList, TextsWithoutOptionSurviveAnyReader)
{
	// Latin-1 when it fits; otherwise UTF-8 with the mark, which readers
	// decode as UTF-8 whatever their flag.
	const wxString latin1 = wxString::FromUTF8("caf\xc3\xa9");
	const wxString greek = wxString::FromUTF8("\xce\xa9");
	TagList list;
	list.emplace_back(0x23, latin1);
	list.emplace_back(0x23, greek);
	CMemFile out;
	list.WriteTo(out);
	EXPECT_EQ(Masked(Content(out), {3, 13}), (Bytes{0x02, 0x94, 0x23, S, S, S, S, 'c', 'a', 'f', 0xE9, 0x95, 0x23, S,
												 S, S, S, 0xEF, 0xBB, 0xBF, 0xCE, 0xA9}));
	for (const bool utf8 : {false, true}) {
		out.Seek(0);
		const TagList back(out, utf8);
		ASSERT_EQ(back.size(), 2u);
		EXPECT_EQ(back[0].GetString(), latin1);
		EXPECT_EQ(back[1].GetString(), greek);
	}
}

TEST(TagList, UnwritableTagsAreNotCounted)
{
	TagList list;
	list.emplace_back(0x24, 1, 0);
	list.push_back(ReadWhole({0x85, 0x01, 9, 9, 9, 9, 0x01}));
	list.emplace_back(0x24, 2, 0);
	CMemFile out;
	EXPECT_TRUE(list.WriteTo(out));
	const Bytes bytes = Content(out);
	ASSERT_EQ(bytes.size(), 1u + 7 + 7);
	EXPECT_EQ(bytes[0], 2);
}

TEST(TagList, MoreThan255TagsAreRefusedWhole)
{
	TagList list;
	for (int i = 0; i < 255; ++i) {
		list.emplace_back(0x24, uint64_t(i), 0);
	}
	CMemFile full;
	EXPECT_TRUE(list.WriteTo(full));
	EXPECT_EQ(Content(full).at(0), 0xFF);
	full.Seek(0);
	EXPECT_EQ(TagList(full, false).size(), 255u);

	// An unwritable tag does not count toward the limit.
	list.push_back(ReadWhole({0x85, 0x01, 9, 9, 9, 9, 0x01}));
	CMemFile stillFull;
	EXPECT_TRUE(list.WriteTo(stillFull));
	EXPECT_EQ(Content(stillFull).at(0), 0xFF);

	// The 256th writable tag would wrap the count to 0: nothing is written.
	list.emplace_back(0x24, 255, 0);
	CMemFile out;
	out.WriteUInt8(0x77);
	EXPECT_THROW(list.WriteTo(out), CInvalidParamsEx);
	EXPECT_EQ(Content(out), Bytes{0x77});
}

TEST(TagList, AFailingTagFailsTheList)
{
	const Bytes serial = {9, 9, 9, 9};
	const Bytes good = Concat({{0x89, 0x01}, serial, {7}});
	struct Case {
		const char* what;
		Bytes bytes;
		bool eof;
	};
	const Case cases[] = {
		{"no count", {}, true},
		{"fewer tags than counted", Concat({{0x03}, good, good}), true},
		{"a bad tag after good ones", Concat({{0x03}, good, good, {0x8A, 0x01}, serial}), false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		CMemFile in = ReadOnly(c.bytes);
		if (c.eof) {
			EXPECT_THROW(TagList(in, false), CEOFException);
		} else {
			EXPECT_THROW(TagList(in, false), CInvalidPacket);
		}
	}
}

// The reader and the writer log each tag in the CTag category.
class TagLogTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_verbose = CPreferenceStore::VerboseDebug;
		m_enabled = theLogger.IsCategoryEnabled(LOGCAT_CTAG);
		CPreferenceStore::VerboseDebug = true;
		theLogger.SetCategoryEnabled(LOGCAT_CTAG, true);
		theLogger.SetGuiSink([this](const wxString& line) { m_lines.push_back(line); });
	}
	void TearDown() override
	{
		theLogger.SetGuiSink(nullptr);
		theLogger.SetCategoryEnabled(LOGCAT_CTAG, m_enabled);
		CPreferenceStore::VerboseDebug = m_verbose;
	}

	bool Logged(const wxString& text) const
	{
		for (const wxString& line : m_lines) {
			if (line.Contains(text)) {
				return true;
			}
		}
		return false;
	}

	std::vector<wxString> m_lines;
	bool m_verbose = false;
	bool m_enabled = false;
};

TEST_F(TagLogTest, ReadAndWriteAreLogged)
{
	TagList list;
	list.emplace_back(0x24, 300, 0);
	CMemFile out;
	out.WriteUInt8(0xEE);
	list.WriteTo(out);
	const Bytes bytes = Content(out);
	const uint32_t serial = SerialAt(bytes, 4);
	const wxString name = GetTagNameText(0x24);

	EXPECT_TRUE(Logged(wxT("CTag: TagList : pos = 1, 1 tags to write")));
	EXPECT_TRUE(Logged(wxString::Format(wxT("CTag: Sent     #%u, type TAGTYPE_UINT16 , name %s : %s=(Int16)300"),
		serial, name, name)));
	EXPECT_TRUE(Logged(wxT("CTag: TagList : 1 tags written")));

	out.Seek(1);
	const TagList back(out, false);
	EXPECT_TRUE(Logged(wxT("CTag: TagList : pos = 1, 1 tags to read")));
	// The reader names the type it keeps: 16-bit values become 32-bit tags.
	EXPECT_TRUE(Logged(wxString::Format(wxT("CTag: Received #%u, type TAGTYPE_UINT32 , name %s : %s=(Int32)300"),
		serial, name, name)));
}

} // namespace
