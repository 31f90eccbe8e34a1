/*
 * Feeds ed2k link texts for files, servers and server lists through CED2KLink::ParseLink and
 * checks what comes out: the fields, the exact refusal text, and whether the written link parses
 * back to the same thing. FileLink builds a file link around one fixed hash. ParseFile then hands
 * over the parsed link or records a failure, and ParseError turns the thrown wxString into a value
 * that a table can compare. The tables run each row under a SCOPED_TRACE, so a failure names its
 * row.
 */
#include "servers/ED2KLink.h"

#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// In capitals because the tests compare it with Encode(), which gives capitals even for a link
// written in lower case.
const wxString Hash = wxT("0123456789ABCDEF0123456789ABCDEF");
const wxString OtherHash = wxT("FEDCBA9876543210FEDCBA9876543210");
// Base32 of the bytes 0 to 19.
const wxString AICHText = wxT("AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT");

// name and size go in as they stand, so a caller must escape a bar in the name or it would split
// the piece in two. extra must end with its own bar: "x=1|" gives "...|Hash|x=1|/", while "x=1"
// would run into the closing slash.
wxString FileLink(const wxString& name, const wxString& size, const wxString& extra = wxString())
{
	return wxT("ed2k://|file|") + name + wxT("|") + size + wxT("|") + Hash + wxT("|") + extra + wxT("/");
}

// Parses text expecting a file link; fails the test (and gives null) on
// anything else.
std::unique_ptr<CED2KFileLink> ParseFile(const wxString& text)
{
	// Only wxString is caught, the type ParseLink refuses a link with. Anything else thrown goes
	// up to the test framework and fails the test there.
	try {
		std::unique_ptr<CED2KLink> link = CED2KLink::ParseLink(text);
		// The kind has to be checked before the downcast below, since a static_cast checks nothing
		// at run time.
		if (!link || link->GetKind() != ED2KLINK_FILE) {
			ADD_FAILURE() << "not a file link: " << text;
			return nullptr;
		}
		// release() gives up ownership and the new pointer takes it at once, so exactly one owner
		// deletes the link.
		return std::unique_ptr<CED2KFileLink>(static_cast<CED2KFileLink*>(link.release()));
	} catch (const wxString& error) {
		ADD_FAILURE() << "refused: " << text << " (" << error << ")";
		return nullptr;
	}
}

// The text ParseLink throws for text; empty when it throws nothing.
wxString ParseError(const wxString& text)
{
	// The parsed link is dropped at once; only the refusal matters. As each expected error in the
	// tables is non-empty, a link that is wrongly accepted gives an empty text and fails the
	// comparison.
	try {
		CED2KLink::ParseLink(text);
	} catch (const wxString& error) {
		return error;
	}
	return wxString();
}

// text is the whole link as parsed; name is what must be left after unescaping and after replacing
// characters that do not belong in a file name.
struct ValidFileCase {
	const char* what;
	wxString text;
	wxString name;
	uint64_t size;
};

TEST(ED2KFileLinkTest, ValidLinksGiveNameSizeAndHash)
{
	// Slashes, backslashes and control characters become underscores after unescaping, so
	// "..%2F..%2Fetc" ends as ".._.._etc" and cannot climb out of a directory. A bar is kept,
	// since it only matters inside the link text. The largest size accepted is 274877906944, which
	// is 2^38 bytes or 256 GiB.
	const ValidFileCase cases[] = {
		{ "plain", FileLink(wxT("file.avi"), wxT("1000")), wxT("file.avi"), 1000 },
		{ "escaped slash", FileLink(wxT("a%2Fb"), wxT("1")), wxT("a_b"), 1 },
		{ "plain slash", FileLink(wxT("dir/name"), wxT("1")), wxT("dir_name"), 1 },
		{ "escaped climb", FileLink(wxT("..%2F..%2Fetc"), wxT("1")), wxT(".._.._etc"), 1 },
		{ "escaped backslash", FileLink(wxT("a%5Cb"), wxT("1")), wxT("a_b"), 1 },
		{ "escaped bar", FileLink(wxT("a%7Cb"), wxT("1")), wxT("a|b"), 1 },
		{ "escaped newline", FileLink(wxT("a%0Ab"), wxT("1")), wxT("a_b"), 1 },
		{ "escaped space and UTF-8", FileLink(wxT("%C3%A4%20x"), wxT("1")), wxString::FromUTF8("\xC3\xA4 x"), 1 },
		{ "blanks around pieces", wxT("ed2k://|file| n |  7 | ") + Hash + wxT(" |/"), wxT("n"), 7 },
		{ "empty name", FileLink(wxString(), wxT("1")), wxString(), 1 },
		{ "largest size", FileLink(wxT("big"), wxT("274877906944")), wxT("big"), 274877906944ULL },
		{ "size with plus sign", FileLink(wxT("n"), wxT("+5")), wxT("n"), 5 },
		// The size is read up to the first character that is not a digit.
		{ "size with trailing text", FileLink(wxT("n"), wxT("12abc")), wxT("n"), 12 },
		{ "unknown pieces ignored", FileLink(wxT("n"), wxT("3"), wxT("x=1|Sources,a|")), wxT("n"), 3 },
		{ "text after the link", FileLink(wxT("n"), wxT("3")) + wxT(" more"), wxT("n"), 3 },
	};
	for (const ValidFileCase& c : cases) {
		SCOPED_TRACE(c.what);
		const std::unique_ptr<CED2KFileLink> link = ParseFile(c.text);
		// ParseFile has already recorded the failure, so the remaining rows can still run.
		if (!link) {
			continue;
		}
		EXPECT_EQ(c.name, link->GetName());
		EXPECT_EQ(c.size, link->GetSize());
		EXPECT_EQ(Hash, link->GetHash().Encode());
		// No row carries a valid optional piece. "Sources,a" with a capital S counts as an unknown
		// piece, so the keyword is matched by case.
		EXPECT_FALSE(link->HasSources());
		EXPECT_EQ(nullptr, link->GetHashSet());
		EXPECT_FALSE(link->HasAICHHash());
	}
}

TEST(ED2KFileLinkTest, LowerCaseHashIsAccepted)
{
	const std::unique_ptr<CED2KFileLink> link = ParseFile(
		wxT("ed2k://|file|n|1|") + Hash.Lower() + wxT("|/"));
	ASSERT_TRUE(link);
	EXPECT_EQ(Hash, link->GetHash().Encode());
}

// error is the complete text thrown, not a part of it; the tables for file and server links share
// this type.
struct InvalidCase {
	const char* what;
	wxString text;
	wxString error;
};

TEST(ED2KFileLinkTest, MalformedLinksAreRefusedWithTheirReason)
{
	// One digit short. With "G" added it has the right length again, so that row fails on the
	// digit alone and not on the length.
	const wxString badHash31 = Hash.Left(31);
	// Sizes beyond 64 bits stop at the signed limits instead of wrapping: 2^64 + 1 is reported as
	// 9223372036854775807, where a wrapped value of 1 would pass as a valid size. A text with no
	// digits reads as 0 and is refused as such. The link in capitals is refused as a file link,
	// not as an unknown URI, so its kind is still recognised.
	const InvalidCase cases[] = {
		{ "size zero", FileLink(wxT("n"), wxT("0")), wxT("Invalid file size 0") },
		{ "size above 256 GiB", FileLink(wxT("n"), wxT("274877906945")), wxT("Invalid file size 274877906945") },
		{ "negative size", FileLink(wxT("n"), wxT("-1")), wxT("Invalid file size -1") },
		{ "no digits", FileLink(wxT("n"), wxT("abc")), wxT("Invalid file size 0") },
		{ "empty size", FileLink(wxT("n"), wxString()), wxT("Invalid file size 0") },
		{ "size beyond 64 bits", FileLink(wxT("n"), wxT("99999999999999999999")),
			wxT("Invalid file size 9223372036854775807") },
		{ "negative beyond 64 bits", FileLink(wxT("n"), wxT("-99999999999999999999")),
			wxT("Invalid file size -9223372036854775808") },
		{ "2^64 + 1 wrapping to 1", FileLink(wxT("n"), wxT("18446744073709551617")),
			wxT("Invalid file size 9223372036854775807") },
		{ "hash too short", wxT("ed2k://|file|n|1|") + badHash31 + wxT("|/"), wxT("Invalid hash") },
		{ "hash too long", wxT("ed2k://|file|n|1|") + Hash + wxT("0|/"), wxT("Invalid hash") },
		{ "hash not hex", wxT("ed2k://|file|n|1|") + badHash31 + wxT("G|/"), wxT("Invalid hash") },
		{ "hash empty", wxT("ed2k://|file|n|1||/"), wxT("Invalid hash") },
		{ "written in capitals", wxT("ED2K://|FILE|n|1|") + Hash + wxT("|/"), wxT("Not a valid file link") },
		{ "too few pieces", wxT("ed2k://|file|n|/"), wxT("Not a valid file link") },
		{ "text before the link", wxT("see ") + FileLink(wxT("n"), wxT("1")), wxT("Not a valid file link") },
		{ "no slash after the kind", wxT("ed2k://|file|n|1|") + Hash + wxT("|"), wxT("Not a valid ed2k-URI") },
		{ "other scheme", wxT("http://example.org/"), wxT("Not a valid ed2k-URI") },
		{ "empty text", wxString(), wxT("Not a valid ed2k-URI") },
		{ "unknown kind", wxT("ed2k://|folder|x|/"), wxT("Not a valid ed2k-URI") },
	};
	for (const InvalidCase& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.error, ParseError(c.text));
	}
}

TEST(ED2KFileLinkTest, SourcesAreReadInOrderWithCryptOptions)
{
	const wxString userHash = OtherHash;
	// Entries are split at commas, and their fields at colons, with blanks around an entry
	// dropped. For "third.i2p:128:" plus a hash, 128 is 0x80, so the hash is kept, in lower case.
	// The 300 does not fit a byte and must give 0, not the 44 that cutting it to eight bits would
	// leave.
	const std::unique_ptr<CED2KFileLink> link = ParseFile(FileLink(wxT("n"), wxT("1"),
		wxT("sources,first.i2p, second.i2p:1 ,third.i2p:128:") + userHash + wxT(",fourth.i2p:xyz,fifth.i2p:300,")
			+ wxT("sixth.i2p::,seventh.i2p:2:ignored|")));
	ASSERT_TRUE(link);
	const std::deque<CED2KFileLink::SourceEntry>& sources = link->GetSources();
	// This has to stop the test on a mismatch, because the loop below runs over sources and a
	// longer list would index past the end of expected.
	ASSERT_EQ(7u, sources.size());
	const struct {
		const char* addr;
		wxString hash;
		uint8_t options;
	} expected[] = {
		{ "first.i2p", wxString(), 0 },
		{ "second.i2p", wxString(), 1 },
		{ "third.i2p", userHash.Lower(), 128 },
		// Crypt options that are no decimal byte count as none.
		{ "fourth.i2p", wxString(), 0 },
		{ "fifth.i2p", wxString(), 0 },
		{ "sixth.i2p", wxString(), 0 },
		// The user hash is only taken when flag 0x80 announces it.
		{ "seventh.i2p", wxString(), 2 },
	};
	for (size_t i = 0; i < sources.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(wxString(expected[i].addr), sources[i].addr);
		EXPECT_EQ(expected[i].hash, sources[i].hash);
		EXPECT_EQ(expected[i].options, sources[i].cryptOptions);
	}
}

TEST(ED2KFileLinkTest, SourceDestinationTextIsKept)
{
	const std::vector<tolvo_test::DestinationPair> destinations = tolvo_test::LoadDestinations();
	ASSERT_FALSE(destinations.empty());
	const wxString dest = wxString::FromAscii(destinations[0].pub.c_str());
	// The destination has no comma or colon, so splitting the entry leaves it whole. Options of 3
	// lack flag 0x80, so no user hash is needed.
	const std::unique_ptr<CED2KFileLink> link
		= ParseFile(FileLink(wxT("n"), wxT("1"), wxT("sources,") + dest + wxT(":3|")));
	ASSERT_TRUE(link);
	ASSERT_EQ(1u, link->GetSources().size());
	EXPECT_EQ(dest, link->GetSources()[0].addr);
	EXPECT_EQ(3, link->GetSources()[0].cryptOptions);
}

TEST(ED2KFileLinkTest, MalformedOptionalPiecesRejectTheLink)
{
	// A known piece with bad content refuses the whole link, whereas an unknown piece is skipped.
	// 129 is 0x81 and so still has flag 0x80 set. A master hash is 32 Base32 characters for 20
	// bytes: 33 and 31 are refused, and so are 24 plus eight padding signs and a final "1",
	// although both of these have the right length.
	const InvalidCase cases[] = {
		{ "two commas in a row", FileLink(wxT("n"), wxT("1"), wxT("sources,a.i2p,,b.i2p|")), wxT("Empty address") },
		{ "empty entry before a trailing comma", FileLink(wxT("n"), wxT("1"), wxT("sources,a.i2p,,|")),
			wxT("Empty address") },
		{ "colon right after the comma", FileLink(wxT("n"), wxT("1"), wxT("sources,:1|")), wxT("Empty address") },
		{ "blank entry", FileLink(wxT("n"), wxT("1"), wxT("sources, ,a.i2p|")), wxT("Empty address") },
		// Names are looked up with a one-line command of blank-separated
		// words.
		{ "blank inside an address", FileLink(wxT("n"), wxT("1"), wxT("sources,a b.i2p|")), wxT("Invalid address") },
		{ "line break inside an address", FileLink(wxT("n"), wxT("1"), wxT("sources,a\nNAMING LOOKUP|")),
			wxT("Invalid address") },
		{ "flag 0x80 without hash", FileLink(wxT("n"), wxT("1"), wxT("sources,a.i2p:128|")),
			wxT("Empty sourcehash conflicts with cryptoptions flag 0x80") },
		{ "flag 0x80 with empty hash", FileLink(wxT("n"), wxT("1"), wxT("sources,a.i2p:129::|")),
			wxT("Empty sourcehash conflicts with cryptoptions flag 0x80") },
		{ "bad part hash", FileLink(wxT("n"), wxT("1"), wxT("p=") + Hash + wxT(":XYZ|")),
			wxT("Invalid hash in part-hashes list") },
		{ "empty last part hash", FileLink(wxT("n"), wxT("1"), wxT("p=") + Hash + wxT(":|")),
			wxT("Invalid hash in part-hashes list") },
		{ "empty first part hash", FileLink(wxT("n"), wxT("1"), wxT("p=:") + Hash + wxT("|")),
			wxT("Invalid hash in part-hashes list") },
		{ "master hash too long", FileLink(wxT("n"), wxT("1"), wxT("h=") + AICHText + wxT("A|")),
			wxT("Invalid master-hash") },
		{ "master hash too short", FileLink(wxT("n"), wxT("1"), wxT("h=") + AICHText.Left(31) + wxT("|")),
			wxT("Invalid master-hash") },
		{ "master hash padded", FileLink(wxT("n"), wxT("1"), wxT("h=") + AICHText.Left(24) + wxT("========|")),
			wxT("Invalid master-hash") },
		{ "master hash outside the alphabet", FileLink(wxT("n"), wxT("1"), wxT("h=") + AICHText.Left(31) + wxT("1|")),
			wxT("Invalid master-hash") },
		{ "master hash empty", FileLink(wxT("n"), wxT("1"), wxT("h=|")), wxT("Invalid master-hash") },
	};
	for (const InvalidCase& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.error, ParseError(c.text));
	}
}

TEST(ED2KFileLinkTest, EmptySourcesPieceAddsNothing)
{
	// Nothing at all after the comma is allowed, unlike a blank entry with another one behind it,
	// which is refused as an empty address.
	const std::unique_ptr<CED2KFileLink> link = ParseFile(FileLink(wxT("n"), wxT("1"), wxT("sources,|")));
	ASSERT_TRUE(link);
	EXPECT_FALSE(link->HasSources());
}

TEST(ED2KFileLinkTest, PartHashesBecomeAHashSet)
{
	// The three hashes differ in case and in the blanks around them, so the reads below also show
	// that both are evened out.
	const std::unique_ptr<CED2KFileLink> link = ParseFile(FileLink(wxT("n"), wxT("19456000"),
		wxT("p=") + OtherHash.Lower() + wxT(": ") + Hash + wxT(" :") + OtherHash + wxT("|")));
	ASSERT_TRUE(link);
	CMemFile* hashSet = link->GetHashSet();
	ASSERT_NE(nullptr, hashSet);
	// The set must come rewound, as the reads below start from the current position.
	EXPECT_EQ(0u, hashSet->GetPosition());
	// 66 bytes: the file hash, a 16-bit count and three part hashes. The reads below follow that
	// layout, with the part hashes in the order of the link.
	EXPECT_EQ(16u + 2u + 3u * 16u, hashSet->GetLength());
	EXPECT_EQ(Hash, hashSet->ReadHash().Encode());
	EXPECT_EQ(3, hashSet->ReadUInt16());
	EXPECT_EQ(OtherHash, hashSet->ReadHash().Encode());
	EXPECT_EQ(Hash, hashSet->ReadHash().Encode());
	EXPECT_EQ(OtherHash, hashSet->ReadHash().Encode());
	EXPECT_EQ(0u, hashSet->GetAvailable());
}

TEST(ED2KFileLinkTest, EmptyPartHashListKeepsNoHashSet)
{
	// An empty list gives null rather than a set with a count of 0. A list with a hash followed by
	// a lone colon is an error instead.
	const std::unique_ptr<CED2KFileLink> link = ParseFile(FileLink(wxT("n"), wxT("1"), wxT("p=|")));
	ASSERT_TRUE(link);
	EXPECT_EQ(nullptr, link->GetHashSet());
}

TEST(ED2KFileLinkTest, MasterHashIsAcceptedInEitherCase)
{
	for (const wxString& text : { AICHText, AICHText.Lower() }) {
		SCOPED_TRACE(text);
		const std::unique_ptr<CED2KFileLink> link = ParseFile(FileLink(wxT("n"), wxT("1"), wxT("h=") + text + wxT("|")));
		ASSERT_TRUE(link);
		ASSERT_TRUE(link->HasAICHHash());
		// The text encodes the bytes 0, 1, 2 and so on, so each byte must equal its index; a wrong
		// bit or byte order would show at once.
		for (size_t i = 0; i < CAICHHashValue::HashSize; ++i) {
			EXPECT_EQ(i, link->GetAICHHash().GetRawHash()[i]);
		}
	}
}

TEST(ED2KFileLinkTest, LinkTextHasNameSizeAndHashOnly)
{
	const std::unique_ptr<CED2KFileLink> link = ParseFile(FileLink(wxT("My%20File.avi"), wxT("123"),
		wxT("sources,a.i2p|p=") + Hash + wxT("|h=") + AICHText + wxT("|")));
	ASSERT_TRUE(link);
	// Sources, part hashes and master hash are left out of the written link, and the "%20" comes
	// back as a plain blank, so the text need not equal the one parsed.
	EXPECT_EQ(wxT("ed2k://|file|My File.avi|123|") + Hash + wxT("|/"), link->GetLinkText());
}

TEST(ED2KFileLinkTest, LinkTextParsesBackToTheSameFile)
{
	// Each name would change on the second parse if the writer did not escape enough. "%2541" is
	// read as "%41" and has to be written with its percent sign escaped, or it would come back as
	// "A". Blanks around a piece are trimmed, so blanks at the ends of a name have to be written
	// escaped. "a%2Fb" is already "a_b" after the first parse and stays so.
	const wxString names[] = {
		wxT("plain.txt"),
		wxT("a%7Cb"),                      // "|" in the name
		wxT("100%25 sure"),                // a literal "%"
		wxT("%2541"),                      // "%41" that must not become "A"
		wxT("%20lead and trail%20"),       // blanks at the ends
		wxT("%20"),                        // nothing but a blank
		wxT("%E6%97%A5%E6%9C%AC.mkv"),     // UTF-8
		wxT("a%2Fb"),
	};
	for (const wxString& escaped : names) {
		SCOPED_TRACE(escaped);
		const std::unique_ptr<CED2KFileLink> first = ParseFile(FileLink(escaped, wxT("274877906944")));
		ASSERT_TRUE(first);
		const std::unique_ptr<CED2KFileLink> second = ParseFile(first->GetLinkText());
		ASSERT_TRUE(second);
		EXPECT_EQ(first->GetName(), second->GetName());
		EXPECT_EQ(first->GetSize(), second->GetSize());
		EXPECT_EQ(first->GetHash(), second->GetHash());
		// Compared with the first written text and not with the original link, whose escapes may
		// be spelled differently.
		EXPECT_EQ(first->GetLinkText(), second->GetLinkText());
	}
}

TEST(ED2KServerLinkTest, DestinationLinkRoundTrips)
{
	const std::vector<tolvo_test::DestinationPair> destinations = tolvo_test::LoadDestinations();
	ASSERT_FALSE(destinations.empty());
	const wxString dest = wxString::FromAscii(destinations[0].pub.c_str());

	std::unique_ptr<CED2KLink> link = CED2KLink::ParseLink(wxT("ed2k://|server|") + dest + wxT("|4661|/"));
	ASSERT_TRUE(link);
	ASSERT_EQ(ED2KLINK_SERVER, link->GetKind());
	// A copy, used again below to compare with the address parsed from the written link.
	const CI2PAddress address = static_cast<CED2KServerLink&>(*link).GetAddress();
	EXPECT_TRUE(address.IsValid());
	EXPECT_EQ(dest, address.GetDestinationText());
	// The port 4661 is accepted but not kept; the field itself stays, because a link without it is
	// refused.
	EXPECT_EQ(wxT("ed2k://|server|") + dest + wxT("||/"), link->GetLinkText());

	// The written text has an empty port field and still parses.
	std::unique_ptr<CED2KLink> again = CED2KLink::ParseLink(link->GetLinkText());
	ASSERT_TRUE(again);
	ASSERT_EQ(ED2KLINK_SERVER, again->GetKind());
	EXPECT_EQ(address, static_cast<CED2KServerLink&>(*again).GetAddress());
	EXPECT_EQ(dest, static_cast<CED2KServerLink&>(*again).GetAddress().GetDestinationText());
}

TEST(ED2KServerLinkTest, NameLinkKeepsTheNameToLookUp)
{
	// Capitals are accepted here, unlike in a file link.
	std::unique_ptr<CED2KLink> link = CED2KLink::ParseLink(wxT("ED2K://|SERVER|my%7Cserver.i2p|1|/"));
	ASSERT_TRUE(link);
	ASSERT_EQ(ED2KLINK_SERVER, link->GetKind());
	const CI2PAddress address = static_cast<CED2KServerLink&>(*link).GetAddress();
	EXPECT_TRUE(address.IsNameOnly());
	EXPECT_EQ(wxT("my|server.i2p"), address.GetName());

	// The bar must be escaped again in the written text. Left plain, it would end the address
	// after "my" and make "server.i2p" the port field.
	std::unique_ptr<CED2KLink> again = CED2KLink::ParseLink(link->GetLinkText());
	ASSERT_TRUE(again);
	EXPECT_EQ(wxT("my|server.i2p"), static_cast<CED2KServerLink&>(*again).GetAddress().GetName());
}

TEST(ED2KServerLinkTest, MalformedServerLinksAreRefused)
{
	// The length must be exactly that of a destination: a text of another length is taken as a
	// name to look up, and the Base64 check would not be reached.
	const wxString notBase64(wxT('!'), CI2PAddress::TEXT_LENGTH);
	// 516 valid characters whose certificate bytes are not null.
	const wxString badCertificate(wxT('B'), CI2PAddress::TEXT_LENGTH);
	// The port may be empty but must not be missing or a word. Names are checked after unescaping,
	// so "%0A" and "%20" are refused like a plain line break or blank. In the text of all "B",
	// each character stands for 1, so the certificate bytes come out as 04 10 41 instead of three
	// zeros.
	const InvalidCase cases[] = {
		{ "no port field", wxT("ed2k://|server|name.i2p|/"), wxT("Not a valid server link.") },
		{ "port not a number", wxT("ed2k://|server|name.i2p|x|/"), wxT("Not a valid server link.") },
		{ "empty address", wxT("ed2k://|server||1|/"), wxT("Not a valid server link.") },
		{ "escaped line break in the name", wxT("ed2k://|server|a%0AHELLO|1|/"), wxT("Not a valid server link.") },
		{ "escaped blank in the name", wxT("ed2k://|server|a%20b|1|/"), wxT("Not a valid server link.") },
		{ "destination outside base64", wxT("ed2k://|server|") + notBase64 + wxT("|1|/"),
			wxT("Not a valid server link.") },
		{ "destination with a certificate", wxT("ed2k://|server|") + badCertificate + wxT("|1|/"),
			wxT("Not a valid server link.") },
	};
	for (const InvalidCase& c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.error, ParseError(c.text));
	}
}

TEST(ED2KServerListLinkTest, UrlIsUnescapedAndRoundTrips)
{
	// Unescaping happens exactly once: "%2525" becomes "%25" and not "%". The writer must escape
	// the bar and the percent sign again for the second parse below to give the same address.
	const struct {
		wxString text;
		wxString url;
	} cases[] = {
		{ wxT("ed2k://|serverlist|http://example.i2p/server.met|/"), wxT("http://example.i2p/server.met") },
		{ wxT("ed2k://|serverList|http://example.i2p/my%20list.met|/"), wxT("http://example.i2p/my list.met") },
		{ wxT("ed2k://|serverlist|http://x.i2p/a%7Cb%2525|/"), wxT("http://x.i2p/a|b%25") },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.text);
		std::unique_ptr<CED2KLink> link = CED2KLink::ParseLink(c.text);
		ASSERT_TRUE(link);
		ASSERT_EQ(ED2KLINK_SERVERLIST, link->GetKind());
		EXPECT_EQ(c.url, static_cast<CED2KServerListLink&>(*link).GetAddress());

		std::unique_ptr<CED2KLink> again = CED2KLink::ParseLink(link->GetLinkText());
		ASSERT_TRUE(again);
		ASSERT_EQ(ED2KLINK_SERVERLIST, again->GetKind());
		EXPECT_EQ(c.url, static_cast<CED2KServerListLink&>(*again).GetAddress());
	}
	// With nothing to escape, the written link equals the one read; the colon and slashes of the
	// address stay plain.
	EXPECT_EQ(wxT("ed2k://|serverlist|http://example.i2p/server.met|/"),
		CED2KServerListLink(wxT("ed2k://|serverlist|http://example.i2p/server.met|/")).GetLinkText());
}

// One address has its line break escaped and the other holds a plain tab, so the check has to
// cover the address as it is after unescaping.
TEST(ED2KServerListLinkTest, UrlWithControlCharacterIsRefused)
{
	// A line break would split the HTTP request the list is fetched with.
	for (const wxString& url : { wxString(wxT("http://x.i2p/a%0D%0AHost:%20y")), wxString(wxT("http://x.i2p/a\tb")) }) {
		SCOPED_TRACE(url);
		EXPECT_EQ(wxT("Not a valid server-list link."), ParseError(wxT("ed2k://|serverlist|") + url + wxT("|/")));
	}
}

TEST(ED2KServerListLinkTest, ConstructorsRefuseOtherKinds)
{
	// Each constructor checks the kind itself, as it can be called without ParseLink. "serverlist"
	// begins with "server", so the server link must match the whole word and not just its start.
	EXPECT_THROW(CED2KServerListLink(wxT("ed2k://|server|a|1|/")), wxString);
	EXPECT_THROW(CED2KServerLink(wxT("ed2k://|serverlist|http://a/|/")), wxString);
	EXPECT_THROW(CED2KFileLink(wxT("ed2k://|server|a|1|/")), wxString);
}

} // namespace
