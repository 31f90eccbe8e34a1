/*
 * Exercises the file helpers against real files in a temporary directory: line-wise text files,
 * guessing a file type from its content, and unpacking an archive in place. Zip() and Gzip() build
 * archives in memory and can be nested, the tests write them to disk, and afterwards the bytes of
 * the file and the number of files in the directory show whether UnpackArchive replaced or kept
 * the original. The rest covers text conversion, URL unescaping, natural ordering and the crypt
 * layer switches, which depend on static preferences that a guard object puts back.
 */
#include "base/FileHelpers.h"

#include "base/FilePath.h"
#include "base/Preferences.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/WxText.h"

#include <gtest/gtest.h>

#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/mstream.h>
#include <wx/zipstrm.h>
#include <wx/zstream.h>

#include <string>
#include <utility>
#include <vector>

using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using tolvo_test::Wx;

namespace {

// Copies the stream's content into a string, zero bytes included. An empty stream gives an empty
// string without calling CopyTo.
std::string StreamBytes(wxMemoryOutputStream& out)
{
	std::string bytes(out.GetSize(), '\0');
	if (!bytes.empty()) {
		out.CopyTo(&bytes[0], bytes.size());
	}
	return bytes;
}

// Builds a zip with the members in the order given. Names are not checked for duplicates, so a
// test can add "server.met" twice and see which one is taken.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& members)
{
	wxMemoryOutputStream memory;
	{
		wxZipOutputStream zip(memory);
		for (const auto& member : members) {
			zip.PutNextEntry(Wx(member.first));
			zip.Write(member.second.data(), member.second.size());
		}
		// Closing writes the central directory, so it must come before the bytes are taken from
		// memory.
		zip.Close();
	}
	return StreamBytes(memory);
}

std::string Gzip(const std::string& data)
{
	wxMemoryOutputStream memory;
	{
		wxZlibOutputStream gzip(memory, wxZ_DEFAULT_COMPRESSION, wxZLIB_GZIP);
		gzip.Write(data.data(), data.size());
		// Closing flushes the remaining compressed data and writes the gzip trailer; bytes taken
		// earlier would be a truncated file.
		gzip.Close();
	}
	return StreamBytes(memory);
}

// Names in the directory, to see that no temporary file was left behind.
size_t EntryCount(const std::string& dir)
{
	wxArrayString names;
	// Hidden files are included so that a leftover with a leading dot is counted too. Without
	// wxDIR_DIRS the search does not enter subdirectories.
	return wxDir::GetAllFiles(Wx(dir), &names, wxEmptyString, wxDIR_FILES | wxDIR_HIDDEN);
}

const std::vector<wxString> ServerMet = {wxT("server.met")};

// Saves the three static crypt preferences when built and restores them when destroyed, so a test
// that changes them leaves the others unaffected even if it returns early.
class CryptPrefs {
public:
	CryptPrefs()
		: m_supported(CPreferenceStore::IsClientCryptLayerSupported),
		  m_requested(CPreferenceStore::IsCryptLayerRequested),
		  m_required(CPreferenceStore::IsClientCryptLayerRequired)
	{
	}
	~CryptPrefs()
	{
		CPreferenceStore::IsClientCryptLayerSupported = m_supported;
		CPreferenceStore::IsCryptLayerRequested = m_requested;
		CPreferenceStore::IsClientCryptLayerRequired = m_required;
	}

private:
	bool m_supported;
	bool m_requested;
	bool m_required;
};

} // namespace

TEST(TextLineFile, WritesLinesSeparatedByCrLf)
{
	TempDir dir;
	const std::string path = dir.File("out.txt");
	{
		CTextLineFile file;
		ASSERT_TRUE(file.Open(Wx(path), CTextLineFile::TextWrite));
		EXPECT_TRUE(file.WriteLine(wxT("one")));
		EXPECT_TRUE(file.WriteLine(wxT("two\nand a half")));
		EXPECT_TRUE(file.WriteLine(wxT("three")));
		// Reading from a file opened for writing gives an empty line and does not disturb the
		// output.
		EXPECT_EQ(file.GetNextLine(), wxString());
	}
	// The separator stands between lines and not after the last one, and a bare \n inside a line
	// is written as \r\n as well.
	EXPECT_EQ(ReadFileBytes(path), "one\r\ntwo\r\nand a half\r\nthree");

	// Reopening for writing starts the file afresh.
	CTextLineFile again;
	ASSERT_TRUE(again.Open(CFilePath(Wx(path)), CTextLineFile::TextWrite));
	EXPECT_TRUE(again.WriteLine(wxString::FromUTF8("caf\xc3\xa9"), wxConvUTF8));
	// A character the conversion cannot hold is refused.
	EXPECT_FALSE(again.WriteLine(wxT("\u4E00"), wxConvISO8859_1));
	EXPECT_TRUE(again.WriteLine(wxT("end"), wxConvISO8859_1));
	// Reopening the same object ends the writing, so the bytes on disk are complete although the
	// object still exists. The refused line left nothing behind, not even a separator.
	again.Open(Wx(path), CTextLineFile::TextRead);
	EXPECT_EQ(ReadFileBytes(path), "caf\xc3\xa9\r\nend");
}

TEST(TextLineFile, ReadsDataLinesAndSkipsComments)
{
	TempDir dir;
	const std::string path = dir.File("in.txt");
	const std::string longLine(3000, 'L');
	// Seven lines: a comment, an indented comment, a blank one, then four with data. Surrounding
	// blanks, both kinds of line end and a missing final newline are all in there.
	ASSERT_TRUE(WriteFileBytes(path, "# comment\r\n  #  indented remark\n\n   first  \r\n\tsecond\n" + longLine + "\nlast"));

	CTextLineFile file;
	ASSERT_TRUE(file.Open(Wx(path), CTextLineFile::TextRead));
	EXPECT_FALSE(file.WriteLine(wxT("no writing in read mode")));

	// Set to true before each of the next three calls, so that a false afterwards must come from
	// the call. The empty text alone would not tell a skipped line from the end of the file.
	bool isData = true;
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxString());
	EXPECT_FALSE(isData);
	isData = true;
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxString());
	EXPECT_FALSE(isData);
	isData = true;
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxString());
	EXPECT_FALSE(isData);
	// The flag is still false from the blank line, so the true expected below is set by this call.
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxT("first"));
	EXPECT_TRUE(isData);
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxT("second"));
	const wxString whole = file.GetNextLine(wxConvLibc, &isData);
	EXPECT_EQ(whole.length(), longLine.size());
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxT("last"));
	EXPECT_TRUE(isData);
	// At the end nothing more is read and the flag is left alone.
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxString());
	EXPECT_TRUE(isData);

	ASSERT_TRUE(file.Open(Wx(path), CTextLineFile::TextRead));
	// Reopening starts again at the top, and ReadLines returns the data lines alone: 4 of the 7.
	const wxArrayString lines = file.ReadLines();
	ASSERT_EQ(lines.size(), 4u);
	EXPECT_EQ(lines[0], wxT("first"));
	EXPECT_EQ(lines[3], wxT("last"));
}

TEST(TextLineFile, LongLinesStayWhole)
{
	TempDir dir;
	const std::string path = dir.File("long.txt");
	// A comment longer than any read buffer ends with something that looks
	// like data; and multi-byte characters straddle every block boundary.
	const std::string comment = "#" + std::string(1500, ' ') + "1.2.3.4 - 5.6.7.8";
	// 1200 characters of two bytes each, 2400 bytes in one line. Converting it piece by piece
	// could split a character.
	std::string accents;
	for (int i = 0; i < 1200; ++i) {
		accents += "\xc3\xa9";
	}
	ASSERT_TRUE(WriteFileBytes(path, comment + "\n" + accents + "\n"));

	CTextLineFile file;
	ASSERT_TRUE(file.Open(Wx(path), CTextLineFile::TextRead));
	const wxArrayString lines = file.ReadLines(wxConvUTF8);
	// One line only: the tail of the long comment must not come back as data of its own.
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0], wxString(1200, wxUniChar(0xE9)));
}

TEST(TextLineFile, NothingOpen)
{
	TempDir dir;
	CTextLineFile file;
	// With no file open the flag is left as it was, just as at the end of a file.
	bool isData = true;
	EXPECT_EQ(file.GetNextLine(wxConvLibc, &isData), wxString());
	EXPECT_TRUE(isData);
	EXPECT_TRUE(file.ReadLines().empty());
	EXPECT_FALSE(file.WriteLine(wxT("x")));

	EXPECT_FALSE(file.Open(Wx(dir.File("missing.txt")), CTextLineFile::TextRead));
	// The failed open for reading has not created the file.
	EXPECT_FALSE(CFilePath::FileExists(Wx(dir.File("missing.txt"))));
	// Opening for writing does not create missing parent directories.
	EXPECT_FALSE(file.Open(Wx(dir.File("no/such/dir.txt")), CTextLineFile::TextWrite));
}

TEST(FileType, GuessFromFirstBytes)
{
	TempDir dir;
	// Content decides, not the name. A lone "P" is too short for the zip signature and counts as
	// text; a control character such as 01, or non-ASCII bytes without a leading UTF-8 mark, give
	// EFT_Unknown. Strings with zero bytes carry an explicit length, since the literal would
	// otherwise end at the first zero.
	const struct {
		std::string content;
		EFileType type;
	} cases[] = {
		{"\xef\xbb\xbf" "1.2.3.4 - 5.6.7.8 , 100 , x", EFT_Text},
		{"plain text\r\n\twith tabs", EFT_Text},
		{"x", EFT_Text},
		{std::string("\x0e\x01\x00\x00", 4), EFT_Met},
		{"\xe0\x01", EFT_Met},
		{"\x1f\x8b\x08", EFT_GZip},
		{"PK\x03\x04", EFT_Zip},
		{"P", EFT_Text},
		{"text\x01", EFT_Unknown},
		{"caf\xc3\xa9", EFT_Unknown},
		{"", EFT_Unknown},
	};
	int index = 0;
	for (const auto& c : cases) {
		// The increment gives each case its own file, so the index printed on failure is one
		// higher than the number in the file name.
		const std::string path = dir.File("f" + std::to_string(index++));
		ASSERT_TRUE(WriteFileBytes(path, c.content));
		EXPECT_EQ(GuessFileType(CFilePath(Wx(path))), c.type) << index;
	}
	// A file that cannot be read is EFT_Error, as opposed to the empty but readable one above,
	// which is EFT_Unknown.
	EXPECT_EQ(GuessFileType(CFilePath(Wx(dir.File("missing")))), EFT_Error);
	EXPECT_EQ(GuessFileType(CFilePath()), EFT_Error);
}

TEST(UnpackArchive, ZipMemberReplacesTheArchive)
{
	TempDir dir;
	const std::string path = dir.File("server.met");
	const std::string met("\xe0\x00\x00\x00\x00", 5);
	// "readme.txt" is not on the list and is passed over. "Server.MET" matches without regard to
	// case, and as the first match it wins over the exact "server.met" behind it.
	ASSERT_TRUE(WriteFileBytes(path, Zip({{"readme.txt", "hello"}, {"Server.MET", met}, {"server.met", "second"}})));

	const UnpackResult result = UnpackArchive(CFilePath(Wx(path)), ServerMet);
	EXPECT_TRUE(result.unpacked);
	EXPECT_EQ(result.type, EFT_Met);
	EXPECT_EQ(ReadFileBytes(path), met);
	// One file left: the member took the archive's name and the temporary file is gone.
	EXPECT_EQ(EntryCount(dir.Path()), 1u);
}

TEST(UnpackArchive, GzipAndNestedArchives)
{
	TempDir dir;
	const std::string text = "1.0.0.0 - 1.0.0.255 , 100 , range\n";

	const std::string gz = dir.File("list.gz");
	ASSERT_TRUE(WriteFileBytes(gz, Gzip(text)));
	UnpackResult result = UnpackArchive(CFilePath(Wx(gz)), ServerMet);
	EXPECT_TRUE(result.unpacked);
	// The type is that of the unpacked content, not of the gzip around it.
	EXPECT_EQ(result.type, EFT_Text);
	EXPECT_EQ(ReadFileBytes(gz), text);

	// A gzip holding a zip holding the wanted member: three levels.
	const std::string nested = dir.File("nested");
	ASSERT_TRUE(WriteFileBytes(nested, Gzip(Gzip(Zip({{"ipfilter.dat", text}})))));
	// Any name on the list will do: the archive has no "guardian.p2p", so the second entry selects
	// the member.
	result = UnpackArchive(CFilePath(Wx(nested)), {wxT("guardian.p2p"), wxT("ipfilter.dat")});
	EXPECT_TRUE(result.unpacked);
	EXPECT_EQ(result.type, EFT_Text);
	EXPECT_EQ(ReadFileBytes(nested), text);

	EXPECT_EQ(EntryCount(dir.Path()), 2u);
}

TEST(UnpackArchive, NotAnArchive)
{
	TempDir dir;
	const std::string path = dir.File("plain");
	ASSERT_TRUE(WriteFileBytes(path, "just text"));
	const UnpackResult result = UnpackArchive(CFilePath(Wx(path)), ServerMet);
	// unpacked is false here and after a failure alike; only the type tells them apart, the real
	// type for a plain file and EFT_Error for a failure.
	EXPECT_FALSE(result.unpacked);
	EXPECT_EQ(result.type, EFT_Text);

	const UnpackResult missing = UnpackArchive(CFilePath(Wx(dir.File("missing"))), ServerMet);
	EXPECT_FALSE(missing.unpacked);
	EXPECT_EQ(missing.type, EFT_Error);
}

// Every failure leaves the original file byte for byte and no temporary
// file beside it.
TEST(UnpackArchive, FailuresKeepTheOriginal)
{
	TempDir dir;
	const std::string text = "data\n";
	// 100000 equal bytes compress to very little but exceed the bound of 65536 used below, so the
	// bound must be applied to the output and not to the archive.
	const std::string gz = Gzip(std::string(100000, 'z'));
	std::string truncated = Gzip(std::string(100000, 'q') + "tail");
	truncated.resize(truncated.size() / 2);
	std::string corrupt = Gzip(text);
	// A gzip file ends with four bytes of CRC and four of length, so the sixth byte from the end
	// lies within the CRC. The data itself stays intact and only the checksum can reveal the
	// damage.
	corrupt[corrupt.size() - 6] ^= 0x55; // the CRC of the data

	// Some cases fail late: "bomb inside" passes its outer layer and exceeds the bound in the
	// inner one, and four layers are one more than the three accepted above. A listed but empty
	// member fails too, although a filled one of the same name follows.
	const struct {
		const char* what;
		std::string content;
		uint64_t maxSize;
	} cases[] = {
		{"member not listed", Zip({{"other.met", text}}), DefaultMaxUnpackSize},
		{"listed member empty", Zip({{"server.met", ""}, {"server.met", text}}), DefaultMaxUnpackSize},
		{"directory only", Zip({{"server.met/", ""}}), DefaultMaxUnpackSize},
		{"broken zip", "PK\x03\x04garbage", DefaultMaxUnpackSize},
		{"truncated gzip", truncated, DefaultMaxUnpackSize},
		{"corrupt gzip", corrupt, DefaultMaxUnpackSize},
		{"gzip bomb", gz, 65536},
		{"zip bomb", Zip({{"server.met", std::string(100000, 'z')}}), 65536},
		{"bomb inside", Gzip(Gzip(std::string(100000, 'z'))), 65536},
		{"nested four deep", Gzip(Gzip(Gzip(Gzip(text)))), DefaultMaxUnpackSize},
		{"self-nesting zip", Zip({{"server.met", Zip({{"server.met", Zip({{"server.met",
			Zip({{"server.met", text}})}})}})}}), DefaultMaxUnpackSize},
	};
	// All cases reuse one path, so a single directory entry is expected each time and a leftover
	// from any case would be noticed.
	for (const auto& c : cases) {
		const std::string path = dir.File("archive");
		ASSERT_TRUE(WriteFileBytes(path, c.content));
		const UnpackResult result = UnpackArchive(CFilePath(Wx(path)), ServerMet, c.maxSize);
		EXPECT_FALSE(result.unpacked) << c.what;
		EXPECT_EQ(result.type, EFT_Error) << c.what;
		EXPECT_TRUE(ReadFileBytes(path) == c.content) << c.what;
		EXPECT_EQ(EntryCount(dir.Path()), 1u) << c.what;
	}

	// Exactly at the bound is still fine.
	const std::string path = dir.File("archive");
	ASSERT_TRUE(WriteFileBytes(path, Gzip(std::string(65536, 'z'))));
	EXPECT_TRUE(UnpackArchive(CFilePath(Wx(path)), ServerMet, 65536).unpacked);
	EXPECT_EQ(ReadFileBytes(path).size(), 65536u);
}

TEST(TextHelpers, WideToLocal)
{
	const wxCharBuffer ascii = WideToLocal(wxT("plain"));
	EXPECT_STREQ(ascii.data(), "plain");
	// The temporary buffer lives until the end of the full expression, so its pointer is still
	// valid during the comparison.
	EXPECT_STREQ(WideToLocal(wxEmptyString).data(), "");

	// A character no encoding can represent becomes "?", the rest survives.
	wxString text(wxT("a"));
	// A lone surrogate is no character by itself, so no encoding has bytes for it.
	text += wxUniChar(0xD800);
	text += wxT("b");
	const wxCharBuffer mixed = WideToLocal(text);
	EXPECT_EQ(std::string(mixed.data()), std::string("a?b"));
}

TEST(TextHelpers, UnescapeUrl)
{
	// Two hex digits of either case are needed after the percent sign; anything else stays as
	// written, and so does %00. In "%%41" the first sign has no digits and is kept, then %41
	// becomes 'A'. The decoded bytes are read as UTF-8 together, so %C3%A9 is one character.
	const struct {
		const char* in;
		const char* out;
	} cases[] = {
		{"a%20b", "a b"},
		{"100%", "100%"},
		{"%zz", "%zz"},
		{"%00", "%00"},
		{"%4", "%4"},
		{"%41%4a%4A", "AJJ"},
		{"%C3%A9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
		{"%E9", "\xc3\xa9"}, // not UTF-8: the byte is read as Latin-1
		{"%%41", "%A"},
		{"", ""},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(UnescapeUrl(Wx(c.in)), Wx(c.out)) << c.in;
	}
}

TEST(TextHelpers, NaturalCompare)
{
	// Runs of digits compare by value: 2 comes before 10, and 007 equals 7. The long pair exceeds
	// 64 bits, so the digits cannot simply be parsed into an integer. "file-2" and "file 2"
	// compare equal, so a result of 0 does not mean identical strings. Letters keep their case:
	// 'B' sorts before 'a'.
	const struct {
		const char* a;
		const char* b;
		int result;
	} cases[] = {
		{"file2", "file10", -1},
		{"file10", "file2", 1},
		{"file-2", "file 2", 0},
		{"same", "same", 0},
		{"", "", 0},
		{"a", "b", -1},
		{"B", "a", -1},
		{"007", "7", 0},
		{"v1.10", "v1.9", 1},
		{"x99999999999999999999999", "x100000000000000000000000", -1},
		{"file", "file2", -1},
		{"part 3 of 10", "part 3 of 9", 1},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(NaturalCompare(Wx(c.a), Wx(c.b)), c.result) << c.a << " vs " << c.b;
	}
}

TEST(CryptLayer, SwitchesFollowThePreferences)
{
	// Must exist before the first change below; its destructor restores the preferences when the
	// test ends.
	CryptPrefs saved;
	// Runs through all eight combinations: bit 0 is supported, bit 1 requested, bit 2 required.
	for (int bits = 0; bits < 8; ++bits) {
		CPreferenceStore::IsClientCryptLayerSupported = (bits & 1) != 0;
		CPreferenceStore::IsCryptLayerRequested = (bits & 2) != 0;
		CPreferenceStore::IsClientCryptLayerRequired = (bits & 4) != 0;
		// A request counts only together with support, which holds for 3 and 7.
		const bool requested = (bits & 3) == 3;
		EXPECT_EQ(IsClientCryptLayerRequested(), requested) << bits;
		// Required needs all three switches. With bits at 5, supported and required but not
		// requested, both functions return false.
		EXPECT_EQ(IsClientCryptLayerRequired(), bits == 7) << bits;
	}
}
