/*
 * Checks the MD4 hasher, the MD5 digest and the 16-byte value type CMD4Digest against the RFC test
 * suites and hand-made byte patterns. CMD4Digest is also the common yardstick: the hasher returns
 * one, and the raw MD5 bytes are put into one to compare them with their text. It prints
 * upper-case hex while CMD5Digest prints lower case, so Upper converts the lower-case table
 * entries where needed. The later tests cover the value type alone: emptiness, hex in both
 * directions, and ordering.
 */
#include "base/Exceptions.h"
#include "base/Hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

namespace {

// The tests measure input with strlen, so a vector with a zero byte inside would be cut there.
// That case has its own test, EmbeddedNulIsPartOfTheText.
struct DigestVector {
	const char* input;
	const char* digest; // lower-case hex
};

// RFC 1320, appendix A.5.
const DigestVector kMD4Suite[] = {
	{"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
	{"a", "bde52cb31de33e46245e05fbdbd6fb24"},
	{"abc", "a448017aaf21d8525fc10ae87aa6729d"},
	{"message digest", "d9130a8164549fe818874806e1c7014b"},
	{"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
	{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
	{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
		"e33b4ddc9c38f2199c3e7b164fcc0536"},
};

// RFC 1321, appendix A.5.
const DigestVector kMD5Suite[] = {
	{"", "d41d8cd98f00b204e9800998ecf8427e"},
	{"a", "0cc175b9c0f1b6a831c399e269772661"},
	{"abc", "900150983cd24fb0d6963f7d28e17f72"},
	{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
	{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
	{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
	{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
		"57edf4a22be3c955ac49da2e2107b67a"},
};

// Only a to f are changed, which is enough for hex digits. The text is taken by value, so the
// caller's string keeps its case.
std::string Upper(std::string text)
{
	for (char& c : text) {
		if (c >= 'a' && c <= 'f') {
			c = static_cast<char>(c - 'a' + 'A');
		}
	}
	return text;
}

// Byte i holds the value i, so each byte differs from the others and a misplaced byte or a swapped
// pair of digits shows up in the hex text.
CMD4Digest Counting()
{
	uint8_t bytes[16];
	for (int i = 0; i < 16; ++i) {
		bytes[i] = static_cast<uint8_t>(i);
	}
	return CMD4Digest(bytes);
}

} // namespace

TEST(MD4Hasher, Rfc1320SuiteInOnePassAndInPieces)
{
	// The lengths matter as well as the contents. MD4 works on 64-byte blocks and appends at least
	// 9 bytes: the 62-byte input fits one block but its padding spills into a second, and the
	// 80-byte input crosses a block border by itself.
	for (const auto& v : kMD4Suite) {
		SCOPED_TRACE(v.input);
		const size_t length = std::strlen(v.input);
		EXPECT_EQ(Upper(v.digest), CMD4Hasher::Digest(v.input, length).EncodeToStdString());

		// Byte by byte through one hasher, then again after Final reset it.
		CMD4Hasher hasher;
		for (int round = 0; round < 2; ++round) {
			// For the empty vector this loop does not run, so Final is also checked on a hasher
			// that got no Update.
			for (size_t i = 0; i < length; ++i) {
				hasher.Update(v.input + i, 1);
			}
			EXPECT_EQ(Upper(v.digest), hasher.Final().EncodeToStdString());
		}
	}
}

TEST(MD4Hasher, NullBufferOnlyForEmptyInput)
{
	// Null with length 0 counts as empty input and gives the digest of the first row of kMD4Suite;
	// null with any bytes claimed must throw.
	EXPECT_EQ("31D6CFE0D16AE931B73C59D7E0C089C0", CMD4Hasher::Digest(nullptr, 0).EncodeToStdString());
	CMD4Hasher hasher;
	EXPECT_THROW(hasher.Update(nullptr, 1), CInvalidParamsEx);
}

TEST(MD5Digest, Rfc1321SuiteAsLowerCaseHex)
{
	for (const auto& v : kMD5Suite) {
		SCOPED_TRACE(v.input);
		EXPECT_EQ(wxString(v.digest), CMD5Digest(wxString(v.input)).GetHexText());
		// The buffer form must agree with the text form above. Below, CMD4Digest merely holds the
		// 16 MD5 bytes to print them; no MD4 is computed.
		const CMD5Digest fromBuffer(v.input, std::strlen(v.input));
		EXPECT_EQ(wxString(v.digest), fromBuffer.GetHexText());
		// The raw bytes and the text agree.
		EXPECT_EQ(Upper(v.digest), CMD4Digest(fromBuffer.GetHash()).EncodeToStdString());
	}
	// A default CMD5Digest holds the digest of empty input, unlike a default CMD4Digest, which is
	// all zero and counts as empty.
	EXPECT_EQ(wxString(kMD5Suite[0].digest), CMD5Digest().GetHexText());
}

TEST(MD5Digest, CalculateReplacesTheDigest)
{
	CMD5Digest digest(wxString(wxT("abc")));
	// Calculate starts afresh instead of continuing: after "abc" the expected value is the digest
	// of "a", not of "abca".
	digest.Calculate(wxString(wxT("a")));
	EXPECT_EQ(wxString(kMD5Suite[1].digest), digest.GetHexText());
	digest.Calculate("message digest", 14);
	EXPECT_EQ(wxString(kMD5Suite[3].digest), digest.GetHexText());
	EXPECT_THROW(digest.Calculate(nullptr, 3), CInvalidParamsEx);
}

// A text is digested as all of its UTF-8 bytes, not as many bytes as it
// has characters: a password with accents must not be cut short.
TEST(MD5Digest, TextIsDigestedAsAllItsUtf8Bytes)
{
	// The third column is a value the result must differ from. The inputs have more bytes than
	// characters, for example 10 bytes for the 8 characters of the second row, so a length taken
	// from the character count would drop the end.
	struct Case {
		const char* utf8;
		const char* digestOfAllBytes;
		const char* digestCutToCharCount;
	};
	const Case cases[] = {
		{"\xC3\xA4", "8419b71c87a225a2c70b50486fbee545", "d78276f56f8ec8d4f8cca375e4534366"},
		{"p\xC3\xA4ssw\xC3\xB6rd", "12841e4ba5e37d2fbfc78458c6714ade", "492954d14a0e160f4e6e292658189436"},
		{"a\xC3\xA9\xF0\x9F\x98\x80", "156539667fa8ff211d91a89e712ecd7e", "128fda53c8c07c8c66f2a4812187d92f"},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.digestOfAllBytes);
		const wxString text = wxString::FromUTF8(c.utf8);
		// FromUTF8 returns an empty string for malformed input; without this check a mistyped
		// literal would be digested as empty text.
		ASSERT_FALSE(text.empty());
		const CMD5Digest digest(text);
		EXPECT_EQ(wxString(c.digestOfAllBytes), digest.GetHexText());
		EXPECT_NE(wxString(c.digestCutToCharCount), digest.GetHexText());
		EXPECT_EQ(digest.GetHexText(), CMD5Digest(c.utf8, std::strlen(c.utf8)).GetHexText());
	}
}

TEST(MD5Digest, EmbeddedNulIsPartOfTheText)
{
	// The explicit length is needed: built from the pointer alone, the string would end at the
	// zero and hold just "a".
	const wxString text(wxT("a\0b"), 3);
	EXPECT_EQ(CMD5Digest("a\0b", 3).GetHexText(), CMD5Digest(text).GetHexText());
	EXPECT_NE(CMD5Digest(wxString(wxT("a"))).GetHexText(), CMD5Digest(text).GetHexText());
}

TEST(MD4Digest, EmptyAndNullSource)
{
	EXPECT_TRUE(CMD4Digest().IsEmpty());
	EXPECT_TRUE(CMD4Digest(nullptr).IsEmpty());
	EXPECT_EQ(CMD4Digest(), CMD4Digest(nullptr));

	uint8_t bytes[16] = {};
	EXPECT_TRUE(CMD4Digest(bytes).IsEmpty());
	// Only the last byte is set, so a test for emptiness that stops early would fail here.
	bytes[15] = 1;
	CMD4Digest last(bytes);
	EXPECT_FALSE(last.IsEmpty());
	last.Clear();
	EXPECT_TRUE(last.IsEmpty());
}

TEST(MD4Digest, EncodeIsUpperCaseHighNibbleFirst)
{
	EXPECT_EQ(wxString(wxT("000102030405060708090A0B0C0D0E0F")), Counting().Encode());
	EXPECT_EQ("000102030405060708090A0B0C0D0E0F", Counting().EncodeToStdString());

	uint8_t bytes[16];
	// The two halves of 0xAB differ, so writing the low one first would give "BA".
	std::memset(bytes, 0xAB, sizeof(bytes));
	EXPECT_EQ(wxString(wxT("ABABABABABABABABABABABABABABABAB")), CMD4Digest(bytes).Encode());
}

TEST(MD4Digest, DecodeAcceptsExactly32HexDigitsOfEitherCase)
{
	struct Case {
		const wxChar* text;
		bool ok;
	};
	// Apart from the empty row and those marked 31 and 33, the refused texts are 32 characters
	// long, so it is the character that must be rejected. The sign and the "0x" prefix are there
	// because a general number parser would accept them.
	const Case cases[] = {
		{wxT("000102030405060708090A0B0C0D0E0F"), true},
		{wxT("000102030405060708090a0b0c0d0e0f"), true},
		{wxT("000102030405060708090a0B0c0D0e0F"), true},
		{wxT("000102030405060708090A0B0C0D0E0"), false},   // 31
		{wxT("000102030405060708090A0B0C0D0E0F0"), false}, // 33
		{wxT(""), false},
		{wxT("000102030405060708090A0B0C0D0E0G"), false},
		{wxT("G00102030405060708090A0B0C0D0E0F"), false},
		{wxT("00010203040506070809 A0B0C0D0E0F"), false},
		{wxT("-00102030405060708090A0B0C0D0E0F"), false},
		{wxT("0x0102030405060708090A0B0C0D0E0F"), false},
		{wxT("000102030405060708090A0B0C0D0E0\u00C4"), false},
		// Full-width digits are not hexadecimal digits.
		{wxT("000102030405060708090A0B0C0D0E\uFF10\uFF10"), false},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(wxString(c.text).ToStdString());
		// A new digest per row starts all zero, so any non-zero byte stored before a refusal is
		// noticed.
		CMD4Digest digest;
		EXPECT_EQ(c.ok, digest.Decode(c.text));
		if (c.ok) {
			EXPECT_EQ(Counting(), digest);
		} else {
			// A refused text leaves the value as it was.
			EXPECT_TRUE(digest.IsEmpty());
		}
	}
}

TEST(MD4Digest, EncodeDecodeRoundTrip)
{
	const CMD4Digest original = CMD4Hasher::Digest("round trip", 10);
	CMD4Digest copy;
	ASSERT_TRUE(copy.Decode(original.Encode()));
	EXPECT_EQ(original, copy);
	EXPECT_FALSE(original != copy);
}

TEST(MD4Digest, OrderIsByteWiseUnsigned)
{
	uint8_t a[16] = {};
	uint8_t b[16] = {};
	// The first differing byte decides. Here a has the larger second byte but b the larger first
	// one, so a comparison starting from the far end would get the order wrong.
	a[1] = 0xFF; // 00 FF ...
	b[0] = 0x01; // 01 00 ...
	EXPECT_TRUE(CMD4Digest(a) < CMD4Digest(b));
	EXPECT_FALSE(CMD4Digest(b) < CMD4Digest(a));

	// Bytes compare as unsigned: 80 is above 7F.
	uint8_t low[16] = {};
	uint8_t high[16] = {};
	low[5] = 0x7F;
	// Read as signed, 0x80 would be -128 and sort below 0x7F.
	high[5] = 0x80;
	EXPECT_TRUE(CMD4Digest(low) < CMD4Digest(high));
	EXPECT_FALSE(CMD4Digest(high) < CMD4Digest(low));

	// Equal values are not less; the last byte alone still decides.
	EXPECT_FALSE(CMD4Digest(a) < CMD4Digest(a));
	uint8_t last[16] = {};
	last[15] = 1;
	EXPECT_TRUE(CMD4Digest() < CMD4Digest(last));

	// The set relies on operator< alone: the two copies of a are not less than each other, so one
	// is dropped, and the smaller key comes first.
	const std::set<CMD4Digest> keys = {CMD4Digest(b), CMD4Digest(a), CMD4Digest(a)};
	ASSERT_EQ(2u, keys.size());
	EXPECT_EQ(CMD4Digest(a), *keys.begin());
}
