// The hand-over file "ED2KLinks": writers and the reader under its lock, the
// line forms, and the link texts built for a file.
#include "app/LinkHandover.h"
#include "base/Preferences.h"
#include "servers/ED2KLink.h"
#include "servers/MagnetLink.h"

#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

// Thirty-two upper-case hex digits, the form in which the ed2k links are expected to print the
// hash. The magnet links print the same hash in lower case, so their expected texts are written or
// converted that way.
const char* const Hash = "0123456789ABCDEF0123456789ABCDEF";

// Comparing UTF-8 bytes keeps the expected texts independent of the width of wchar_t and lets a
// failed check print readable text.
std::string Utf8(const wxString& text)
{
	return std::string(text.utf8_str());
}

// Size and hash are fixed, so two of these links differ by their name alone. The name goes in
// unescaped, byte for byte, which lets a test put Latin-1 or UTF-8 bytes into the file.
std::string FileLink(const std::string& name)
{
	return "ed2k://|file|" + name + "|100|" + Hash + "|/";
}

// What a read handed on, in order: links with their category, "RAISE" for
// the window request.
class LinksRead {
public:
	// Results are added to what earlier calls collected; nothing is cleared between reads. The
	// test with concurrent writers counts on this when it sums up many reads.
	void Read(const CFilePath& path)
	{
		ReadED2KLinksFile(
			path,
			[this](const wxString& link, uint32_t category) {
				// The link "x" in category 3 becomes "x @3", so one string comparison covers the
				// link, its category and its place in the order.
				items.push_back(Utf8(link) + " @" + std::to_string(category));
			},
			[this] { items.push_back("RAISE"); });
	}

	std::vector<std::string> items;
};

// Each test gets a folder of its own, so a hand-over file left by one test cannot be read by the
// next.
class LinkHandoverFile : public ::testing::Test {
protected:
	CFilePath Path() const { return CFilePath(wxString::FromUTF8(m_dir.File("ED2KLinks").c_str())); }
	// The suffix names the companions of the hand-over file: "_reading" for the copy moved aside
	// by a read, "_lock" for the lock.
	std::string File(const std::string& suffix = "") const { return m_dir.File("ED2KLinks" + suffix); }

	TempDir m_dir;
};

TEST(LinkLine, CategoryIsAnUnsignedNumberAfterTheLastColon)
{
	const std::string link = FileLink("a");
	struct Case {
		std::string line;
		std::string link;
		uint32_t category;
	};
	// The part after the last colon counts as a category only if it is nothing but digits and fits
	// 32 bits; otherwise the whole line stays the link and the category is 0. 4294967295 is the
	// largest value taken, and 4294967296 is refused instead of wrapping to 0 with the suffix cut
	// off. In the last case the last colon lies inside the file name and is followed by
	// "2.txt|1|...", which is no number.
	const Case cases[] = {
		{ link + ":3", link, 3 },
		{ link, link, 0 },
		{ link + ":007", link, 7 },
		{ link + ":4294967295", link, 4294967295u },
		{ link + ":abc", link + ":abc", 0 },
		{ link + ":", link + ":", 0 },
		{ link + ":-1", link + ":-1", 0 },
		{ link + ":3x", link + ":3x", 0 },
		{ link + ": 3", link + ": 3", 0 },
		{ link + ":4294967296", link + ":4294967296", 0 },
		{ link + ":99999999999999999999999", link + ":99999999999999999999999", 0 },
		{ "ed2k://|file|a:2.txt|1|" + std::string(Hash) + "|/", "ed2k://|file|a:2.txt|1|" + std::string(Hash) + "|/", 0 },
	};
	for (const Case& c : cases) {
		wxString parsedLink;
		// No case expects 99, so a split that leaves the category untouched fails the check.
		uint32_t category = 99;
		SplitLinkLine(wxString::FromUTF8(c.line.c_str()), parsedLink, category);
		EXPECT_EQ(c.link, Utf8(parsedLink)) << c.line;
		EXPECT_EQ(c.category, category) << c.line;
	}
}

TEST_F(LinkHandoverFile, LinesAreExecutedInOrderAndTheFileDeleted)
{
	// The input mixes CRLF and bare LF, blank lines, blanks and tabs around a line, and a last
	// line without a line end. Each of these must neither lose a line nor add an empty link.
	WriteFileBytes(File(), "\r\n   \r\n" + FileLink("one") + ":3\r\n  RAISE_DIALOG \t\r\n\r\n" + FileLink("two") +
			":cat\r\n\t" + FileLink("three") + "  \nRAISE_DIALOG\nraise_dialog\nRAISE_DIALOG:1\n" +
			"ed2k://|server|example.i2p|4661|/");
	LinksRead read;
	read.Read(Path());
	// The window request is recognised only as the whole trimmed line in exactly this case.
	// "raise_dialog" goes through as a link, and "RAISE_DIALOG:1" is split like any link line into
	// "RAISE_DIALOG" and category 1. The suffix ":cat" is no number, so it stays part of the link.
	EXPECT_EQ((std::vector<std::string>{ FileLink("one") + " @3", "RAISE", FileLink("two") + ":cat @0",
				  FileLink("three") + " @0", "RAISE", "raise_dialog @0", "RAISE_DIALOG @1",
				  "ed2k://|server|example.i2p|4661|/ @0" }),
		read.items);
	// Both names must be gone: the file itself was moved aside, and the moved copy is deleted
	// after its lines were handed on. A copy left here would be executed again by the next read.
	EXPECT_FALSE(PathExists(File()));
	EXPECT_FALSE(PathExists(File("_reading")));
}

TEST_F(LinkHandoverFile, MissingFileDoesNothing)
{
	LinksRead read;
	read.Read(Path());
	EXPECT_TRUE(read.items.empty());
	// A read that finds nothing to do must not leave a lock file in the folder either.
	EXPECT_FALSE(PathExists(File("_lock")));
}

TEST_F(LinkHandoverFile, EncodingIsDetected)
{
	struct Case {
		std::string bytes;
		std::string name;
	};
	// The Latin-1 case is told apart because its bytes are not valid UTF-8: 0xE9 would open a
	// three-byte sequence, but the "|" after it cannot continue one. The byte-order mark must not
	// end up in front of the first link.
	const Case cases[] = {
		{ "\xef\xbb\xbf" + FileLink("caf\xc3\xa9"), "caf\xc3\xa9" }, // UTF-8 with a byte-order mark
		{ FileLink("caf\xc3\xa9"), "caf\xc3\xa9" },                  // UTF-8
		{ FileLink("caf\xe9"), "caf\xc3\xa9" },                      // Latin-1
	};
	for (const Case& c : cases) {
		// Every read deletes the file, so each round starts from a fresh one.
		WriteFileBytes(File(), c.bytes + "\r\n");
		LinksRead read;
		read.Read(Path());
		EXPECT_EQ(std::vector<std::string>{ FileLink(c.name) + " @0" }, read.items);
	}
}

TEST_F(LinkHandoverFile, CopyLeftByAnUnfinishedReadComesFirst)
{
	// This is the state after a read that moved the file aside but did not get to delete the copy.
	// Its lines are older than those in the new file, so they have to be handed on first, and one
	// read must deal with both files.
	WriteFileBytes(File("_reading"), FileLink("old") + "\r\n");
	WriteFileBytes(File(), FileLink("new") + "\r\n");
	LinksRead read;
	read.Read(Path());
	EXPECT_EQ((std::vector<std::string>{ FileLink("old") + " @0", FileLink("new") + " @0" }), read.items);
	EXPECT_FALSE(PathExists(File()));
	EXPECT_FALSE(PathExists(File("_reading")));
}

TEST_F(LinkHandoverFile, WriterAppendsLinesWithLineEnds)
{
	wxArrayString first;
	first.Add(wxString::FromUTF8(FileLink("a").c_str()));
	// The second call must add to the file and not replace it, which the check after both calls
	// shows by finding the two lines in the order of writing.
	ASSERT_TRUE(AppendToLinksFile(Path(), first));
	wxArrayString second;
	second.Add(RaiseDialogCommand);
	ASSERT_TRUE(AppendToLinksFile(Path(), second));
	EXPECT_EQ(FileLink("a") + "\r\nRAISE_DIALOG\r\n", ReadFileBytes(File()));

	// A last line without its line end is closed first.
	WriteFileBytes(File(), "by hand");
	// Without the added line end the command would be glued to the existing text as "by
	// handRAISE_DIALOG", and neither line would be understood.
	ASSERT_TRUE(AppendToLinksFile(Path(), second));
	EXPECT_EQ("by hand\r\nRAISE_DIALOG\r\n", ReadFileBytes(File()));
}

TEST_F(LinkHandoverFile, WriterNeverWaitsForTheLinksToBeExecuted)
{
	// The links are handed on after the file was moved aside and the lock
	// released: a writer may add to the file meanwhile (here from the same
	// thread, which would never get the lock otherwise), and its lines wait
	// for the next read.
	WriteFileBytes(File(), FileLink("first") + "\r\n");
	const CFilePath path = Path();
	// Limits the callback to one append, made while "first" is being handed on.
	bool appended = false;
	std::vector<std::string> links;
	ReadED2KLinksFile(path, [&](const wxString& link, uint32_t) {
		links.push_back(Utf8(link));
		if (!appended) {
			wxArrayString lines;
			lines.Add(wxString::FromUTF8(FileLink("late").c_str()));
			appended = AppendToLinksFile(path, lines);
		}
	}, [] {});
	ASSERT_TRUE(appended);
	// The read works on the copy moved aside, so the line added during the callback does not show
	// up in the same read.
	EXPECT_EQ(std::vector<std::string>{ FileLink("first") }, links);
	EXPECT_EQ(FileLink("late") + "\r\n", ReadFileBytes(File()));

	LinksRead read;
	read.Read(path);
	EXPECT_EQ(std::vector<std::string>{ FileLink("late") + " @0" }, read.items);
}

TEST_F(LinkHandoverFile, ConcurrentWritersLoseNothing)
{
	const CFilePath path = Path();
	// Two writers with 150 links each give 300 links. The window request goes along when i is
	// divisible by 3, which is 50 times per writer, so 400 items are expected in total.
	const int writers = 2;
	const int linksEach = 150;
	// Each writer counts itself out only after its last append, so at zero the file has received
	// everything. It has to be atomic because the writers change it while the reading loop polls
	// it.
	std::atomic<int> running(writers);
	std::vector<std::thread> threads;
	for (int w = 0; w < writers; ++w) {
		// The writer number is captured by value, since the loop variable moves on while the
		// thread runs. The link count needs no capture, being a constant known at compile time.
		threads.emplace_back([w, &path, &running] {
			for (int i = 0; i < linksEach; ++i) {
				wxArrayString lines;
				lines.Add(wxString::FromUTF8(FileLink("w" + std::to_string(w) + "-" + std::to_string(i)).c_str()));
				if (i % 3 == 0) {
					lines.Add(RaiseDialogCommand);
				}
				EXPECT_TRUE(AppendToLinksFile(path, lines));
			}
			--running;
		});
	}

	// The running instance reads while they write.
	LinksRead read;
	// There is no pause between the reads, so that they fall between and into the appends as often
	// as possible.
	while (running > 0) {
		read.Read(path);
	}
	for (std::thread& thread : threads) {
		thread.join();
	}
	// An append may land after the last read of the loop has finished, so the remainder is fetched
	// once all writers have been joined.
	read.Read(path);

	// The order in which the lines of the two writers mix is not fixed, so the comparison ignores
	// order. A multiset keeps the 100 equal "RAISE" entries apart; a plain set would hide lost or
	// doubled ones.
	std::multiset<std::string> expected;
	for (int w = 0; w < writers; ++w) {
		for (int i = 0; i < linksEach; ++i) {
			expected.insert(FileLink("w" + std::to_string(w) + "-" + std::to_string(i)) + " @0");
			if (i % 3 == 0) {
				expected.insert("RAISE");
			}
		}
	}
	EXPECT_EQ(expected, std::multiset<std::string>(read.items.begin(), read.items.end()));
	EXPECT_FALSE(PathExists(File()));
}

// ---- link texts

CLinkFileInfo SampleFile(const wxString& name)
{
	CLinkFileInfo file;
	file.name = CFilePath(name);
	// The size lies above 4294967295, so a cut to 32 bits would show in every link text made from
	// this file.
	file.size = 10000000000ULL;
	file.hash.Decode(wxString::FromUTF8(Hash));
	return file;
}

TEST(LinkTexts, FileLinksCleanTheName)
{
	// The characters "<", ">" and "?" are dropped and the two blanks become "%20", in the ed2k
	// link and in the magnet link alike.
	const CLinkFileInfo file = SampleFile(wxT("My <Best> File?.avi"));
	EXPECT_EQ(std::string("ed2k://|file|My%20Best%20File.avi|10000000000|") + Hash + "|/", Utf8(BuildED2KLink(file)));
	EXPECT_EQ("magnet:?dn=My%20Best%20File.avi&xt=urn:ed2k:0123456789abcdef0123456789abcdef"
			  "&xt=urn:ed2khash:0123456789abcdef0123456789abcdef&xl=10000000000",
		Utf8(BuildMagnetLink(file)));

	// Characters that would end or change a magnet field are escaped.
	const CLinkFileInfo tricky = SampleFile(wxT("a&xl=1#b+c 100%.txt"));
	// Finding the text at position 0 means that the link begins with it. "&", "#", "+" and "%"
	// become %26, %23, %2B and %25, while "=" stays as it is.
	EXPECT_EQ(0u, Utf8(BuildMagnetLink(tricky)).find("magnet:?dn=a%26xl=1%23b%2Bc%20100%25.txt&xt=urn:ed2k:"));
}

// The link texts of names, sizes and hashes against texts written out by
// hand (the name cleaned of what file systems refuse, blanks and "%"
// escaped; in a magnet link "&", "#" and "+" too); the plain link made from
// the name in place is the same text.
TEST(LinkTexts, LinkTextsOfNamesSizesAndHashes)
{
	struct Case {
		const char* name; // UTF-8
		uint64_t size;
		const char* hash;
		// The name field as it must appear in the ed2k link; the magnet link differs from it where
		// "&", "#" or "+" occur.
		const char* ed2k;
		const char* magnetName;
	};
	// "%20" as a real name turns into "%2520", so that decoding the link gives the name back and
	// not a blank. "|..|" shows the order of the steps: the bars are dropped first, and the
	// remaining ".." is then refused. Some literals are split in two because a hex escape takes in
	// every hex digit that follows, so the "b" of "ber" would become part of it. The sizes run
	// from 0 to 18446744073709551615, the largest 64-bit value.
	const Case cases[] = {
		{ "My File.avi", 100, Hash, "My%20File.avi", "My%20File.avi" },
		{ "a|b:c?d.txt", 100, Hash, "abcd.txt", "abcd.txt" },
		{ "100% done.txt", 100, Hash, "100%25%20done.txt", "100%25%20done.txt" },
		{ "%20", 100, Hash, "%2520", "%2520" },
		{ "  ", 100, Hash, "%20%20", "%20%20" },
		{ "a&b#c+d.txt", 100, Hash, "a&b#c+d.txt", "a%26b%23c%2Bd.txt" },
		{ "\xc3\xbc" "ber caf\xc3\xa9.mkv", 100, Hash, "\xc3\xbc" "ber%20caf\xc3\xa9.mkv",
			"\xc3\xbc" "ber%20caf\xc3\xa9.mkv" },
		{ "\xf0\x9f\x8e\xb5 song.mp3", 100, Hash, "\xf0\x9f\x8e\xb5%20song.mp3", "\xf0\x9f\x8e\xb5%20song.mp3" },
		{ "a/b\\c\"d*e<f>g.bin", 100, Hash, "abcdefg.bin", "abcdefg.bin" },
		{ "\x01tab\there.txt", 100, Hash, "tabhere.txt", "tabhere.txt" },
		// A name that would climb folders is left out.
		{ ".", 100, Hash, "", "" },
		{ "..", 100, Hash, "", "" },
		{ "|..|", 100, Hash, "", "" },
		{ "...", 100, Hash, "...", "..." },
		{ ". .", 100, Hash, ".%20.", ".%20." },
		{ "z", 0, "00000000000000000000000000000000", "z", "z" },
		{ "z", 1, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "z", "z" },
		{ "z", 4294967296ULL, "000102030405060708090A0B0C0D0E0F", "z", "z" },
		{ "z", 18446744073709551615ULL, "F0E1D2C3B4A5968778695A4B3C2D1E0F", "z", "z" },
	};
	for (const Case& c : cases) {
		CLinkFileInfo file;
		file.name = CFilePath(wxString::FromUTF8(c.name));
		file.size = c.size;
		ASSERT_TRUE(file.hash.Decode(wxString::FromUTF8(c.hash)));
		const std::string size = std::to_string(c.size);
		std::string lowerHash = c.hash;
		for (char& ch : lowerHash) {
			// The cast matters where char is signed: tolower is undefined for negative values
			// other than EOF.
			ch = char(std::tolower(static_cast<unsigned char>(ch)));
		}
		const std::string ed2k = std::string("ed2k://|file|") + c.ed2k + "|" + size + "|" + c.hash + "|/";
		EXPECT_EQ(ed2k, Utf8(BuildED2KLink(file))) << c.name;
		EXPECT_EQ(ed2k, Utf8(BuildPlainED2KLink(file.name, file.size, file.hash))) << c.name;
		EXPECT_EQ(std::string("magnet:?dn=") + c.magnetName + "&xt=urn:ed2k:" + lowerHash + "&xt=urn:ed2khash:"
				+ lowerHash + "&xl=" + size,
			Utf8(BuildMagnetLink(file)))
			<< c.name;
	}
}

// Every name of up to four characters from those that are dropped, escaped,
// climb folders or go as they are: the name in the link is the name
// CFilePath::Cleanup makes, with its blanks and "%" escaped.
TEST(LinkTexts, LinkNameIsTheCleanedNameEscaped)
{
	// Nine characters, the last one written as two UTF-8 bytes but held as a single character. The
	// number of names below follows from this count.
	const wxString alphabet = wxString::FromUTF8("a .%|/\x01&\xc3\xbc");
	CMD4Digest hash;
	ASSERT_TRUE(hash.Decode(wxString::FromUTF8(Hash)));
	std::vector<wxString> names = { wxString() };
	for (size_t begin = 0, length = 1; length <= 4; ++length) {
		// The names of the previous length lie in [begin, end). The end is fixed before the loop
		// because the vector grows inside it. In the first round the range holds just the empty
		// name and nine names are added; the second round extends those nine to 81.
		const size_t end = names.size();
		for (size_t i = begin; i < end; ++i) {
			for (const wxUniChar c : alphabet) {
				names.push_back(names[i] + c);
			}
		}
		begin = end;
	}
	size_t checked = 0;
	for (const wxString& name : names) {
		const CFilePath path(name);
		wxString escaped;
		const wxString cleaned = path.Cleanup(true, true).GetPrintableName();
		for (const wxUniChar c : cleaned) {
			// Only blanks and "%" are replaced here; "&" and the non-ASCII letter go into an ed2k
			// link unchanged.
			escaped += c == wxT(' ') ? wxString(wxT("%20")) : c == wxT('%') ? wxString(wxT("%25")) : wxString(c);
		}
		const wxString expected = wxT("ed2k://|file|") + escaped + wxT("|7|") + wxString::FromUTF8(Hash) + wxT("|/");
		// A fatal check stops at the first wrong name instead of reporting thousands of them.
		ASSERT_EQ(Utf8(expected), Utf8(BuildPlainED2KLink(path, 7, hash))) << Utf8(name);
		++checked;
	}
	// One empty name and 9, 81, 729 and 6561 names of one to four characters make 7381; a smaller
	// count would mean that the generator above skipped some.
	EXPECT_EQ(1u + 9u + 81u + 729u + 6561u, checked);
}

TEST(LinkTexts, NamesSurviveTheLinkParsers)
{
	// "a%41b%20c.txt" holds text that looks like escapes already. It must come back unchanged, not
	// as "aAb c.txt".
	const wxString names[] = {
		wxT("My File.avi"),
		wxT("100% [done] a&b#c+d=e.txt"),
		wxT("a%41b%20c.txt"),
		wxT("x|y:z?.txt"),
		wxString::FromUTF8("\xc3\xbcn\xc3\xaf c\xc3\xb8" "d\xc3\xa9.mkv"),
	};
	for (const wxString& name : names) {
		const CLinkFileInfo file = SampleFile(name);
		// Characters dropped by the cleaning cannot come back from a link, so the parsed name is
		// compared with the cleaned name and not with the original.
		const wxString expected = file.name.Cleanup(true, true).GetPrintableName();
		const wxString magnetAsED2K = CMagnetLink(BuildMagnetLink(file)).GetEd2kLink();
		for (const wxString& text : { BuildED2KLink(file), magnetAsED2K }) {
			std::unique_ptr<CED2KLink> parsed;
			try {
				// The parser reports a bad link by throwing a wxString. Catching it here records
				// the failure and lets the remaining texts be tested.
				parsed = CED2KLink::ParseLink(text);
			} catch (const wxString& error) {
				ADD_FAILURE() << Utf8(text) << ": " << Utf8(error);
				continue;
			}
			// The cast below is valid only for a file link, so a wrong kind has to end the test
			// first.
			ASSERT_EQ(ED2KLINK_FILE, parsed->GetKind());
			const auto& link = static_cast<const CED2KFileLink&>(*parsed);
			EXPECT_EQ(Utf8(expected), Utf8(link.GetName())) << Utf8(text);
			EXPECT_EQ(file.size, link.GetSize());
			EXPECT_EQ(file.hash, link.GetHash());
		}
	}
}

TEST(LinkTexts, AICHLinkCarriesTheMasterHashWhenValid)
{
	CLinkFileInfo file = SampleFile(wxT("f.bin"));
	EXPECT_EQ(std::string("ed2k://|file|f.bin|10000000000|") + Hash + "|/", Utf8(BuildED2KAICHLink(file)));
	// Until a master hash is set the link equals the plain one; with it, the field "h=" is put
	// between the file hash and the closing "|/".
	file.aichMasterHash = wxT("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
	EXPECT_EQ(std::string("ed2k://|file|f.bin|10000000000|") + Hash + "|h=ABCDEFGHIJKLMNOPQRSTUVWXYZ234567|/",
		Utf8(BuildED2KAICHLink(file)));
}

TEST(LinkTexts, OwnSourceWithObfuscationOptions)
{
	const CLinkFileInfo file = SampleFile(wxT("f.bin"));
	const std::string plain = std::string("ed2k://|file|f.bin|10000000000|") + Hash + "|/";
	CLinkOwnSource source;
	source.usable = true;
	source.address = wxT("DEST~abc");
	source.userHash.Decode(wxT("FEDCBA9876543210FEDCBA9876543210"));

	struct Case {
		bool supported, requested, required, options;
		std::string sources;
	};
	// Without options the source is just the address. With options, supported encryption gives
	// 129, and 135 when it is requested and required too, each followed by the user hash. Without
	// support the number is 0 and the hash is left out.
	const Case cases[] = {
		{ true, true, false, false, "|sources,DEST~abc|/" },
		{ true, false, false, true, "|sources,DEST~abc:129:FEDCBA9876543210FEDCBA9876543210|/" },
		{ true, true, true, true, "|sources,DEST~abc:135:FEDCBA9876543210FEDCBA9876543210|/" },
		{ false, false, false, true, "|sources,DEST~abc:0|/" },
	};
	for (const Case& c : cases) {
		source.cryptSupported = c.supported;
		source.cryptRequested = c.requested;
		source.cryptRequired = c.required;
		// The source part follows the complete plain link, whose own closing "|/" stays in place.
		EXPECT_EQ(plain + c.sources, Utf8(BuildED2KLink(file, &source, c.options))) << c.sources;
	}

	// With an unusable source the link falls back to the plain text, and a warning tells why the
	// source is missing.
	source.usable = false;
	LogCapture log;
	EXPECT_EQ(plain, Utf8(BuildED2KLink(file, &source, true)));
	EXPECT_TRUE(log.Contains(wxT("WARNING: You can't add yourself as a source for an eD2k link while having a lowid.")));
}

TEST(LinkTexts, OwnSourceFromPreferences)
{
	// The preferences are static and outlive this test, so they are saved here and put back at the
	// end. The checks in between are non-fatal for that reason: a fatal one would return before
	// the values are restored.
	const wxString savedHost = CPreferenceStore::YourHostname;
	const bool savedSupported = CPreferenceStore::IsClientCryptLayerSupported;
	const CMD4Digest savedHash = CPreferenceStore::UserHash;
	CPreferenceStore::YourHostname = wxT("me.i2p");
	CPreferenceStore::IsClientCryptLayerSupported = true;
	CPreferenceStore::UserHash.Decode(wxT("FEDCBA9876543210FEDCBA9876543210"));

	// The first argument chooses between the host name from the preferences and the given
	// destination, and the last one is passed on as usable.
	const CLinkOwnSource byHost = CLinkOwnSource::FromPreferences(true, wxT("DEST"), true);
	const CLinkOwnSource byDestination = CLinkOwnSource::FromPreferences(false, wxT("DEST"), false);
	EXPECT_EQ("me.i2p", Utf8(byHost.address));
	EXPECT_TRUE(byHost.usable);
	EXPECT_EQ("DEST", Utf8(byDestination.address));
	EXPECT_FALSE(byDestination.usable);
	EXPECT_TRUE(byHost.cryptSupported);
	EXPECT_EQ(CPreferenceStore::UserHash, byHost.userHash);

	CPreferenceStore::YourHostname = savedHost;
	CPreferenceStore::IsClientCryptLayerSupported = savedSupported;
	CPreferenceStore::UserHash = savedHash;
}

} // namespace
