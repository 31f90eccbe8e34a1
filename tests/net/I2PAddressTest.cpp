/*
 * Checks how CI2PAddress and the I2P base64 functions turn destination text into raw bytes and
 * back, and which input they refuse. The tests on the fixture work on key pairs read by
 * LoadDestinations, while the others build their own destinations with TextOfRaw, which fixes the
 * leading bytes and the certificate bytes and fills in the rest. Wide makes the wide text that the
 * address constructor takes, and RawOf copies the bytes back out for a full comparison. That
 * comparison matters because operator== on two valid addresses looks at their code alone, which
 * comes from the first four bytes.
 */
#include "base/I2PAddress.h"

#include "base/Logger.h"
#include "base/Preferences.h"
#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using tolvo_test::DestinationPair;
using tolvo_test::LoadDestinations;

// A wrong count is recorded as a failure but does not end the test: the ASSERT macros cannot be
// used in a function that returns a value. The vector starts out zeroed.
std::vector<uint8_t> RawOf(const CI2PAddress& address)
{
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE);
	EXPECT_EQ(CI2PAddress::RAW_SIZE, address.CopyRawDestination(raw.data()));
	return raw;
}

// The text of a destination whose raw bytes start with the given ones, with
// the rest filler and the certificate bytes zero unless given.
std::string TextOfRaw(std::vector<uint8_t> prefix, uint8_t certType = 0, uint16_t certLength = 0)
{
	// Expects a prefix of at most RAW_SIZE bytes, as the copy below has no bound of its own.
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE);
	for (size_t i = 0; i < raw.size(); ++i) {
		// The cast keeps the low byte: index 4 gives 31, and index 37 gives 262, stored as 6. As 7
		// is odd, the pattern repeats only after 256 bytes.
		raw[i] = static_cast<uint8_t>(i * 7 + 3);
	}
	std::copy(prefix.begin(), prefix.end(), raw.begin());
	// Written after the prefix, so the certificate bytes win over a long one. The length goes low
	// byte first: 1024 is 0x0400 and is stored as 00 04.
	raw[384] = certType;
	raw[385] = static_cast<uint8_t>(certLength & 0xFF);
	raw[386] = static_cast<uint8_t>(certLength >> 8);
	return EncodeI2PBase64(raw.data(), raw.size());
}

wxString Wide(const std::string& text)
{
	// Reads up to the first zero byte, so a test that wants a zero character in the text has to
	// put it into the wxString afterwards.
	return wxString::FromAscii(text.c_str());
}

// Gives each test the loaded key pairs. The assertion in SetUp keeps a test body from running with
// fewer than six, since the bodies index m_pairs without checking its size.
class I2PAddressRouterData : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = LoadDestinations();
		ASSERT_EQ(6u, m_pairs.size());
	}

	std::vector<DestinationPair> m_pairs;
};

} // namespace

TEST_F(I2PAddressRouterData, PublicDestinationsDecodeAndEncodeBack)
{
	for (const DestinationPair& pair : m_pairs) {
		ASSERT_EQ(CI2PAddress::TEXT_LENGTH, pair.pub.size());
		const CI2PAddress address(Wide(pair.pub));
		EXPECT_TRUE(address.IsValid());
		EXPECT_EQ(CI2PAddress::FLAG_VALID, address.GetFlags());
		EXPECT_EQ(Wide(pair.pub), address.GetDestinationText());

		const std::vector<uint8_t> raw = RawOf(address);
		// The code is the first four bytes, lowest first. The last byte is cast before its shift
		// because a byte is promoted to int, and a value such as 0x9f shifted by 24 bits does not
		// fit in one.
		const uint32_t expectedCode = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
		EXPECT_EQ(expectedCode, address.hashCode());
		EXPECT_EQ(pair.pub, EncodeI2PBase64(raw.data(), raw.size()));

		// The raw form read back gives the same text.
		CI2PAddress fromRaw;
		EXPECT_EQ(CI2PAddress::RAW_SIZE, fromRaw.SetRawDestination(raw.data()));
		EXPECT_EQ(Wide(pair.pub), fromRaw.GetDestinationText());
		EXPECT_EQ(address, fromRaw);

		// The narrow constructor agrees with the wide one.
		EXPECT_EQ(address, CI2PAddress(pair.pub.c_str(), pair.pub.size()));
		// The line above would also pass for two destinations that share only their first four
		// bytes, so the raw bytes are compared as well.
		EXPECT_EQ(RawOf(address), RawOf(CI2PAddress(pair.pub.c_str(), pair.pub.size())));
	}
	// The first destination's code, worked out by hand from its leading bytes
	// 05 fa 3b 9f.
	EXPECT_EQ(0x9f3bfa05u, CI2PAddress(Wide(m_pairs[0].pub)).hashCode());
	EXPECT_NE(CI2PAddress(Wide(m_pairs[0].pub)), CI2PAddress(Wide(m_pairs[1].pub)));
}

TEST_F(I2PAddressRouterData, PrivateKeysDecodeToTheirByteCountAndRoundTrip)
{
	for (const DestinationPair& pair : m_pairs) {
		// Six bits per character, with the remainder dropped: 884 characters would give 663 bytes,
		// and 886 would give 664. Multiplying first keeps the division exact. This counts on key
		// text without padding.
		const size_t expected = pair.priv.size() * 6 / 8;
		// The 16 spare bytes make the buffer larger than the result, so the returned count must
		// come from the text and not from the end of the buffer.
		std::vector<uint8_t> bytes(expected + 16, 0xAA);
		ASSERT_EQ(expected, DecodeI2PBase64(pair.priv.data(), pair.priv.size(), bytes.data(), bytes.size()));
		EXPECT_EQ(pair.priv, EncodeI2PBase64(bytes.data(), expected));

		// The private key starts with the public destination; the narrow
		// constructor reads only those first 516 characters.
		const CI2PAddress address(pair.priv.c_str(), pair.priv.size());
		EXPECT_EQ(Wide(pair.pub), address.GetDestinationText());
	}
}

TEST_F(I2PAddressRouterData, DecodingNeverWritesPastTheBuffer)
{
	const std::string& priv = m_pairs[0].priv;
	// The decoder is told of RAW_SIZE bytes only, though the private key text holds more. The
	// eight bytes behind them keep their 0xAA unless it writes too far.
	std::vector<uint8_t> bytes(CI2PAddress::RAW_SIZE + 8, 0xAA);
	EXPECT_EQ(CI2PAddress::RAW_SIZE, DecodeI2PBase64(priv.data(), priv.size(), bytes.data(), CI2PAddress::RAW_SIZE));
	for (size_t i = CI2PAddress::RAW_SIZE; i < bytes.size(); ++i) {
		EXPECT_EQ(0xAA, bytes[i]) << "byte " << i;
	}
	// RAW_SIZE is a whole number of three-byte groups, so cutting the private key there leaves no
	// half group and the bytes encode to exactly the public text.
	EXPECT_EQ(m_pairs[0].pub, EncodeI2PBase64(bytes.data(), CI2PAddress::RAW_SIZE));

	uint8_t none = 0xAA;
	EXPECT_EQ(0u, DecodeI2PBase64(priv.data(), priv.size(), &none, 0));
	EXPECT_EQ(0xAA, none);
}

TEST_F(I2PAddressRouterData, DecoderResumesAcrossPieces)
{
	const std::string& pub = m_pairs[2].pub;
	const std::vector<uint8_t> whole = RawOf(CI2PAddress(Wide(pub)));
	// Four characters make one group of three bytes. Every size here but 100 cuts inside groups,
	// so the state has to carry the leftover bits from call to call.
	for (size_t piece : {1u, 2u, 3u, 5u, 7u, 100u}) {
		std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE);
		I2PBase64State state;
		size_t written = 0;
		for (size_t pos = 0; pos < pub.size(); pos += piece) {
			// The last piece may be shorter: 516 characters in pieces of 100 end with one of 16.
			const size_t length = std::min(piece, pub.size() - pos);
			written += DecodeI2PBase64(pub.data() + pos, length, raw.data() + written, raw.size() - written, state);
		}
		EXPECT_EQ(CI2PAddress::RAW_SIZE, written) << "pieces of " << piece;
		EXPECT_EQ(whole, raw) << "pieces of " << piece;
		// 516 characters are 129 whole groups, so no bits may be left waiting at the end.
		EXPECT_EQ(0, state.phase);
	}
}

TEST_F(I2PAddressRouterData, OtherLengthsBecomeNames)
{
	const std::string& pub = m_pairs[0].pub;
	// One character too few, one too many, and a short name. The length alone decides: the
	// exclamation mark is not in the alphabet, yet the third text is kept as a name and not
	// refused.
	for (const std::string& text : {pub.substr(0, 515), pub + "A", std::string("example.i2p!")}) {
		CI2PAddress address(Wide(text));
		EXPECT_EQ(CI2PAddress::FLAG_NAME_ONLY, address.GetFlags()) << text.size();
		EXPECT_FALSE(address.IsValid());
		EXPECT_EQ(Wide(text), address.GetName());
		EXPECT_EQ(std::vector<uint8_t>(CI2PAddress::RAW_SIZE, 0), RawOf(address));
		EXPECT_TRUE(address.GetDestinationText().empty());
	}
	// The braces matter: with round brackets after wxString this line would declare a function.
	// Empty text gets no flag at all, so it equals the null address and is not an empty name.
	const CI2PAddress empty(wxString{});
	EXPECT_EQ(0, empty.GetFlags());
	EXPECT_TRUE(empty.GetName().empty());
	EXPECT_EQ(CI2PAddress::null, empty);
	EXPECT_EQ(CI2PAddress::null, CI2PAddress::FromString(wxString{}));
}

TEST_F(I2PAddressRouterData, CharactersOutsideTheAlphabetAreRefused)
{
	struct Case {
		size_t position;
		wxUniChar character;
	};
	// Plus and slash belong to ordinary base64, where I2P uses minus and tilde. Position 515 is
	// the last character. 0x141 has the low byte of the letter A, so a decoder that cut characters
	// down to a byte would accept it.
	const Case cases[] = {
		{0, '+'}, {100, '/'}, {515, '+'}, {200, ' '}, {300, '\0'}, {10, wxUniChar(0xE9)}, {20, wxUniChar(0x41 + 0x100)},
	};
	for (const Case& c : cases) {
		wxString text = Wide(m_pairs[1].pub);
		text[c.position] = c.character;
		// The text must still have the full length, or it would become a name and never reach the
		// decoder.
		ASSERT_EQ(CI2PAddress::TEXT_LENGTH, text.length());
		// An address reports a bad character as a malformed destination,
		// the one type every caller of a text decode catches.
		try {
			CI2PAddress address(text);
			ADD_FAILURE() << "no error at " << c.position;
		} catch (const CI2PAddress::DataFormatException& e) {
			EXPECT_EQ(wxT("bad base64 character"), e.GetDescription()) << c.position;
		}
	}
	std::string narrow = m_pairs[1].pub;
	narrow[42] = '/';
	EXPECT_THROW(CI2PAddress(narrow.c_str(), narrow.size()), CI2PAddress::DataFormatException);
	// The same exception is caught by both types, which shows that code catching only
	// CInvalidPacket handles a malformed destination too.
	EXPECT_THROW(CI2PAddress(narrow.c_str(), narrow.size()), CInvalidPacket);
	// The bare decoder keeps its own plain error.
	uint8_t out[3];
	EXPECT_THROW(DecodeI2PBase64("AB+C", 4, out, sizeof(out)), I2PBase64Error);
}

TEST(I2PBase64, PaddingIsSkippedAnywhere)
{
	struct Case {
		const char* text;
		std::vector<uint8_t> bytes;
	};
	// Bits worked through: Q is 16, so QQ is 010000 010000, whose first eight bits are the letter
	// A, and the other four are dropped. Minus is 62 and tilde 63, so the four characters of the
	// seventh row but one give FB FF BF. A lone Q holds six bits, too few for a byte.
	const Case cases[] = {
		{"", {}},
		{"QQ==", {'A'}},
		{"QUI=", {'A', 'B'}},
		{"QUJD", {'A', 'B', 'C'}},
		{"Q=U=J=D", {'A', 'B', 'C'}},
		{"====", {}},
		{"-~-~", {0xFB, 0xFF, 0xBF}},
		{"Q", {}},
	};
	for (const Case& c : cases) {
		uint8_t out[8] = {};
		const size_t written = DecodeI2PBase64(c.text, std::strlen(c.text), out, sizeof(out));
		EXPECT_EQ(c.bytes, std::vector<uint8_t>(out, out + written)) << c.text;
	}
	const uint8_t bytes[] = {0xFB, 0xFF, 0xBF, 'A'};
	EXPECT_EQ("-~-~", EncodeI2PBase64(bytes, 3));
	// The encoder writes no padding: the single byte left over becomes two characters, where the
	// decoder would also take them with two equals signs.
	EXPECT_EQ("-~-~QQ", EncodeI2PBase64(bytes, 4));
	EXPECT_EQ("", EncodeI2PBase64(bytes, 0));
}

TEST(I2PAddress, NonNullCertificateIsRefused)
{
	const std::string text = TextOfRaw({1, 2, 3, 4}, 5, 1024);
	// The leading bytes 1, 2, 3, 4 make the code 0x04030201, which the message shows in decimal as
	// 67305985.
	const wxString expected = wxString::Format(
		wxT("CI2PAddress::DataFormatException : Invalid address : hashCode=%u certType=5 certLength=1024"),
		0x04030201u);
	try {
		CI2PAddress address(Wide(text));
		ADD_FAILURE() << "certificate accepted";
	} catch (const CI2PAddress::DataFormatException& e) {
		EXPECT_TRUE(e.what().StartsWith(expected)) << e.what();
	}

	// The bare decoder does not look at the certificate, so it can produce the very bytes that
	// SetRawDestination then has to refuse.
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE);
	DecodeI2PBase64(text.data(), text.size(), raw.data(), raw.size());
	CI2PAddress fromRaw;
	EXPECT_THROW(fromRaw.SetRawDestination(raw.data()), CI2PAddress::DataFormatException);
	// It is also an invalid packet to every caller that only knows those.
	EXPECT_THROW(fromRaw.SetRawDestination(raw.data()), CInvalidPacket);
}

TEST(I2PAddress, ZeroLeadingBytesAreKeptButNotValid)
{
	// Only the first four bytes are zero; the filler goes on with 31. A zero code alone is thus
	// enough to leave the valid flag off, while the text is still given back in full.
	const std::string text = TextOfRaw({0, 0, 0, 0});
	const CI2PAddress address(Wide(text));
	EXPECT_EQ(0, address.GetFlags());
	EXPECT_FALSE(address.IsValid());
	EXPECT_EQ(Wide(text), address.GetDestinationText());
	EXPECT_EQ(0u, address.hashCode());
	// Not valid, not a name: it compares by flags, like the null destination.
	EXPECT_EQ(CI2PAddress::null, address);
}

TEST(I2PAddress, NarrowTextMustHoldAWholeDestination)
{
	try {
		CI2PAddress address(nullptr, 516);
		ADD_FAILURE() << "null accepted";
	} catch (const CI2PAddress::DataFormatException& e) {
		EXPECT_TRUE(e.what().StartsWith(
			wxT("CI2PAddress::DataFormatException : Initializing CI2PAddress from NULL destination")))
			<< e.what();
	}
	// The wide constructor turns a wrong length into a name; the narrow one throws, even for a
	// length of zero.
	const std::string text = TextOfRaw({9, 8, 7, 6});
	EXPECT_THROW(CI2PAddress(text.c_str(), 515), CI2PAddress::DataFormatException);
	EXPECT_THROW(CI2PAddress(text.c_str(), 0), CI2PAddress::DataFormatException);
	EXPECT_TRUE(CI2PAddress(text.c_str(), 516).IsValid());
}

TEST(I2PAddress, Equality)
{
	const CI2PAddress a(Wide(TextOfRaw({1, 2, 3, 4}, 0, 0)));
	// Same first four bytes, everything else different.
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE, 0x55);
	raw[0] = 1, raw[1] = 2, raw[2] = 3, raw[3] = 4;
	// With 0x55 left in the certificate bytes the destination would be refused.
	raw[384] = raw[385] = raw[386] = 0;
	CI2PAddress sameCode;
	sameCode.SetRawDestination(raw.data());
	const CI2PAddress other(Wide(TextOfRaw({1, 2, 3, 5})));
	const CI2PAddress name(wxT("server.i2p"));
	const CI2PAddress sameName(wxT("server.i2p"));
	const CI2PAddress otherName(wxT("Server.i2p"));

	struct Case {
		// The table binds references to temporaries. Brace-initialising the aggregate keeps these
		// alive as long as the array; a constructor taking references would leave them dangling.
		const CI2PAddress& left;
		const CI2PAddress& right;
		bool equal;
	};
	const Case cases[] = {
		{a, sameCode, true},
		{a, other, false},
		{a, CI2PAddress::null, false},
		{a, CI2PAddress(CI2PAddress::FLAG_NAME_ONLY), false},
		{name, sameName, true},
		{name, otherName, false},
		{name, CI2PAddress::null, false},
		{CI2PAddress::null, CI2PAddress(), true},
		{CI2PAddress(uint8_t{0}), CI2PAddress(), true},
		{CI2PAddress(uint8_t{4}), CI2PAddress(), false},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
		EXPECT_EQ(cases[i].equal, cases[i].left == cases[i].right) << "case " << i;
		EXPECT_EQ(cases[i].equal, cases[i].right == cases[i].left) << "case " << i;
		EXPECT_EQ(!cases[i].equal, cases[i].left != cases[i].right) << "case " << i;
	}
}

TEST(I2PAddress, SameDestinationNeedsEveryRawByte)
{
	const CI2PAddress a(Wide(TextOfRaw({1, 2, 3, 4})));
	const CI2PAddress twin(Wide(TextOfRaw({1, 2, 3, 4})));
	// The code of a, and one key byte different: what a peer that picked
	// the code would present.
	std::vector<uint8_t> raw = RawOf(a);
	// Flips one bit in the last byte before the certificate. The code, made from the first four
	// bytes, stays the same, so operator== still holds and only IsSameDestinationAs can tell the
	// two apart.
	raw[383] ^= 1;
	CI2PAddress forged;
	forged.SetRawDestination(raw.data());
	ASSERT_TRUE(a == forged);
	const CI2PAddress name(wxT("server.i2p"));
	const CI2PAddress sameName(wxT("server.i2p"));

	struct Case {
		const CI2PAddress& left;
		const CI2PAddress& right;
		bool same;
	};
	const Case cases[] = {
		{a, twin, true},
		{a, forged, false},
		{a, CI2PAddress::null, false},
		// Without a valid destination it is operator== that decides.
		{name, sameName, true},
		{name, CI2PAddress::null, false},
		{CI2PAddress::null, CI2PAddress(), true},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
		EXPECT_EQ(cases[i].same, cases[i].left.IsSameDestinationAs(cases[i].right)) << "case " << i;
		EXPECT_EQ(cases[i].same, cases[i].right.IsSameDestinationAs(cases[i].left)) << "case " << i;
	}
}

TEST(I2PAddress, ShortHexTextIsTheLowSixteenBits)
{
	// These bytes make the code 0x12ab00cd. Its low half is 0x00cd, printed without leading zeros.
	EXPECT_EQ(wxT("cd"), CI2PAddress(Wide(TextOfRaw({205, 0, 171, 18}))).GetShortHexText());
	EXPECT_EQ(wxT("ffff"), CI2PAddress(Wide(TextOfRaw({0xFF, 0xFF, 0, 1}))).GetShortHexText());
	EXPECT_EQ(wxT("0"), CI2PAddress::null.GetShortHexText());
}

TEST(I2PAddress, CopyAssignAndClear)
{
	const CI2PAddress valid(Wide(TextOfRaw({1, 2, 3, 4})));
	CI2PAddress name(wxT("host.i2p"));
	CI2PAddress copy(name);
	EXPECT_EQ(name, copy);
	EXPECT_EQ(wxT("host.i2p"), copy.GetName());

	copy = valid;
	EXPECT_EQ(valid, copy);
	// Assignment replaces the name as well, unlike SetRawDestination below, which leaves it in
	// place.
	EXPECT_TRUE(copy.GetName().empty());
	EXPECT_EQ(valid.GetDestinationText(), copy.GetDestinationText());
	EXPECT_EQ(RawOf(valid), RawOf(copy));

	// Reading raw bytes into a name keeps the name.
	std::vector<uint8_t> raw = RawOf(valid);
	name.SetRawDestination(raw.data());
	EXPECT_TRUE(name.IsValid());
	EXPECT_EQ(wxT("host.i2p"), name.GetName());

	copy.Clear();
	EXPECT_EQ(CI2PAddress::null, copy);
	EXPECT_TRUE(copy.GetDestinationText().empty());
	EXPECT_EQ(std::vector<uint8_t>(CI2PAddress::RAW_SIZE, 0), RawOf(copy));

	struct Holder {
		CI2PAddress address;
		int other;
	};
	const Holder holder{valid, 7};
	// CopyI2PAddress is called both with a struct that has an address member and with an address
	// itself, and must return the same address either way.
	EXPECT_EQ(valid.GetDestinationText(), CopyI2PAddress(holder).GetDestinationText());
	EXPECT_EQ(valid, CopyI2PAddress(valid));
}

TEST(I2PAddress, DebugLinesOfTheAddressCategory)
{
	std::vector<wxString> lines;
	// The logger and the preference are shared by the whole process, so their values are saved
	// here and put back below.
	const bool verbose = CPreferenceStore::VerboseDebug;
	const bool enabled = theLogger.IsCategoryEnabled(LOGCAT_I2P_ADDRESS);
	CPreferenceStore::VerboseDebug = true;
	theLogger.SetCategoryEnabled(LOGCAT_I2P_ADDRESS, true);
	theLogger.SetGuiSink([&lines](const wxString& line) { lines.push_back(line); });

	const CI2PAddress name(wxT("host.i2p"));
	const std::vector<uint8_t> raw = RawOf(CI2PAddress(Wide(TextOfRaw({0x01, 0xAB, 0, 0x12}))));
	// Building the name and the raw bytes above may already have logged lines, which must not be
	// counted.
	lines.clear();
	CI2PAddress fromRaw;
	fromRaw.SetRawDestination(raw.data());
	const std::vector<wxString> rawLines = lines;

	lines.clear();
	CI2PAddress again(wxT("host.i2p"));
	const std::vector<wxString> nameLines = lines;

	// Everything is put back before the first ASSERT, which would leave the function on failure.
	// The sink holds a reference to the local lines and must not outlive it.
	theLogger.SetGuiSink(nullptr);
	theLogger.SetCategoryEnabled(LOGCAT_I2P_ADDRESS, enabled);
	CPreferenceStore::VerboseDebug = verbose;

	ASSERT_EQ(1u, rawLines.size());
	// The bytes 01 ab 00 12 are read lowest first, so the code is printed as 1200ab01.
	EXPECT_TRUE(rawLines[0].Contains(wxT("read : dest=1200ab01"))) << rawLines[0];
	ASSERT_EQ(1u, nameLines.size());
	EXPECT_TRUE(nameLines[0].Contains(wxT("from string  <-- host.i2p"))) << nameLines[0];
}
