// Malformed destination texts from outside (links, the bridge's peer line,
// any text turned into an address) against every decoder that takes them:
// each refuses them with the error its callers catch, never with another.
#include "base/Exceptions.h"
#include "base/I2PAddress.h"
#include "net/I2PSocketServer.h"
#include "servers/ED2KLink.h"

#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// What a decode ended with.
enum class Outcome { Accepted, DataFormat, LinkError, Other };

Outcome OutcomeOf(const std::function<void()>& decode)
{
	try {
		decode();
		return Outcome::Accepted;
	} catch (const CI2PAddress::DataFormatException&) {
		return Outcome::DataFormat;
	} catch (const wxString&) {
		return Outcome::LinkError;
	} catch (...) {
		return Outcome::Other;
	}
}

struct BadText {
	const char* what;
	std::string text;
};

std::vector<BadText> BadTexts()
{
	const std::string good = tolvo_test::LoadDestinations().at(0).pub;
	std::vector<uint8_t> raw(CI2PAddress::RAW_SIZE);
	DecodeI2PBase64(good.data(), good.size(), raw.data(), raw.size());
	const auto withCertificate = [&raw](uint8_t type, uint8_t lengthLow, uint8_t lengthHigh) {
		std::vector<uint8_t> bytes = raw;
		bytes[384] = type;
		bytes[385] = lengthLow;
		bytes[386] = lengthHigh;
		return EncodeI2PBase64(bytes.data(), bytes.size());
	};
	const auto replaced = [&good](size_t at, char c) {
		std::string text = good;
		text[at] = c;
		return text;
	};
	return {
		{"516 bangs", std::string(CI2PAddress::TEXT_LENGTH, '!')},
		{"one bang", replaced(258, '!')},
		{"standard base64 plus", replaced(0, '+')},
		{"standard base64 slash", replaced(515, '/')},
		{"a NUL", replaced(100, '\0')},
		{"a Latin-1 byte", replaced(300, '\xE9')},
		{"certificate type 5", withCertificate(5, 4, 0)},
		{"certificate length only", withCertificate(0, 1, 0)},
	};
}

TEST(DestinationText, EveryDecoderRefusesABadTextWithTheErrorItsCallersCatch)
{
	for (const BadText& bad : BadTexts()) {
		SCOPED_TRACE(bad.what);
		ASSERT_EQ(CI2PAddress::TEXT_LENGTH, bad.text.size());
		const wxString wide = wxString::From8BitData(bad.text.data(), bad.text.size());
		ASSERT_EQ(CI2PAddress::TEXT_LENGTH, wide.length());

		EXPECT_EQ(Outcome::DataFormat, OutcomeOf([&] { CI2PAddress address(wide); }));
		EXPECT_EQ(Outcome::DataFormat, OutcomeOf([&] { CI2PAddress::FromString(wide); }));
		EXPECT_EQ(Outcome::DataFormat, OutcomeOf([&] { CI2PAddress address(bad.text.data(), bad.text.size()); }));

		// A server link names its address in the text; it is refused as a
		// link, which every reader of links catches.
		const wxString link = wxT("ed2k://|server|") + wide + wxT("|0|/");
		EXPECT_EQ(Outcome::LinkError, OutcomeOf([&] { CED2KLink::ParseLink(link); }));

		// The peer line of an accepted stream.
		CI2PAddress peer(CI2PAddress::FLAG_VALID);
		wxString problem;
		EXPECT_EQ(Outcome::Accepted, OutcomeOf([&] {
			EXPECT_FALSE(CI2PPeerLineReader::ParsePeerLine(bad.text, true, peer, problem));
		}));
		EXPECT_FALSE(problem.empty());
		EXPECT_EQ(CI2PAddress::null, peer);
	}
}

TEST(DestinationText, TextsOfAnotherLengthAreNamesOrRefused)
{
	const std::string good = tolvo_test::LoadDestinations().at(0).pub;
	for (const std::string& text : {good.substr(1), good + "A", std::string(600, '!'), std::string("!")}) {
		SCOPED_TRACE(text.size());
		const wxString wide = wxString::FromUTF8(text.c_str());
		// A name still to be looked up, never a destination.
		CI2PAddress address;
		EXPECT_EQ(Outcome::Accepted, OutcomeOf([&] { address = CI2PAddress(wide); }));
		EXPECT_TRUE(address.IsNameOnly());
		EXPECT_FALSE(address.IsValid());
		if (text.size() < CI2PAddress::TEXT_LENGTH) {
			EXPECT_EQ(Outcome::DataFormat, OutcomeOf([&] { CI2PAddress narrow(text.data(), text.size()); }));
		}
		CI2PAddress peer;
		wxString problem;
		EXPECT_FALSE(CI2PPeerLineReader::ParsePeerLine(text, true, peer, problem));
		EXPECT_FALSE(problem.empty());
	}
	// The real destination itself passes every one of them.
	const wxString wide = wxString::FromUTF8(good.c_str());
	EXPECT_TRUE(CI2PAddress(wide).IsValid());
	EXPECT_TRUE(CI2PAddress(good.data(), good.size()).IsValid());
	EXPECT_EQ(Outcome::Accepted, OutcomeOf([&] { CED2KLink::ParseLink(wxT("ed2k://|server|") + wide + wxT("|0|/")); }));
	CI2PAddress peer;
	wxString problem;
	EXPECT_TRUE(CI2PPeerLineReader::ParsePeerLine(good, true, peer, problem)) << problem;
	EXPECT_EQ(CI2PAddress(wide), peer);
}

} // namespace
