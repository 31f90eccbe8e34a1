/*
 * Checks CFilePath, the free path functions beside it and CDirIterator against fixed expectations.
 * A path carries two texts, the file system name that opens the file and the printable name for
 * display, so many tests check both after an operation. A path whose IsOk() is false serves as the
 * answer for "no such thing", from a refused clean-up to the end of a directory listing. Tests
 * that touch the disk work inside their own TempDir, and the code page test swaps a process-wide
 * converter that has to be put back afterwards.
 */
#include "base/FilePath.h"

#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/WxText.h"

#include <gtest/gtest.h>

#include <wx/dir.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/strconv.h>

#include <set>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using tolvo_test::Wx;

namespace {

// Runs a test as if the system code page were Latin-1, the case where a
// file name's bytes can really be UTF-8.
class Latin1CodePage {
public:
	// The old converter is saved in the initialiser list, before the body replaces it.
	// wxConvFileName is global, so without the destructor later tests in the same process would
	// also run under Latin-1.
	Latin1CodePage()
		: m_saved(wxConvFileName)
	{
		wxConvFileName = &wxConvISO8859_1;
	}
	~Latin1CodePage() { wxConvFileName = m_saved; }

private:
	// Borrowed, not owned: the destructor puts the pointer back and deletes nothing.
	wxMBConv* m_saved;
};

} // namespace

TEST(FilePath, TextsOfAsciiAndEmptyPaths)
{
	const CFilePath path(wxT("/tmp/some file.txt"));
	EXPECT_TRUE(path.IsOk());
	EXPECT_EQ(path.GetPrintableName(), wxT("/tmp/some file.txt"));
	EXPECT_EQ(path.GetFileSystemName(), wxT("/tmp/some file.txt"));

	// A default-constructed path and one built from empty text are the same case: neither is
	// usable, and asking for the printable text is still allowed and gives an empty one.
	EXPECT_FALSE(CFilePath().IsOk());
	EXPECT_FALSE(CFilePath(wxEmptyString).IsOk());
	EXPECT_TRUE(CFilePath().GetPrintableName().empty());
}

TEST(FilePath, Utf8BytesInLocalCodePageArePrintedAsUtf8)
{
	// The guard is declared ahead of the paths, so they are built and read while Latin-1 is in
	// force, and it is destroyed after them.
	Latin1CodePage latin1;
	// The code page characters U+00C3 U+00A9 are the bytes C3 A9: UTF-8 of é.
	const wxString codePageText(wxT("caf\u00C3\u00A9.txt"));
	const CFilePath path(codePageText);
	// The two texts differ in length here: the printable name has 8 characters with a single é,
	// while the file system name keeps all 9, because those are what the code page turns back into
	// the bytes on disk.
	EXPECT_EQ(path.GetPrintableName(), wxString(wxT("caf\u00E9.txt")));
	EXPECT_EQ(path.GetFileSystemName(), codePageText);

	// A name that is not UTF-8 in the code page prints as it is.
	const CFilePath plain(wxT("na\u00EFve"));
	// EF opens a three-byte UTF-8 sequence, but the next byte is the "v" (76), which is no
	// continuation byte. Decoding fails and the name is shown unchanged.
	EXPECT_EQ(plain.GetPrintableName(), wxString(wxT("na\u00EFve")));

	// The storage text carries the code page's bytes one per character.
	EXPECT_EQ(CFilePath::ToStorageString(path), codePageText);
	// The reverse direction has to give back the undecoded text. Had it stored the prettier
	// printable form, the name would no longer match the bytes on disk.
	EXPECT_EQ(CFilePath::FromStorageString(codePageText).GetFileSystemName(), codePageText);

	// A character the code page cannot hold has no storage form.
	EXPECT_EQ(CFilePath::ToStorageString(CFilePath(wxT("\u4E00.txt"))), wxString());
	// Printing still works for such a name, since the text itself is used when no bytes can be
	// made from it.
	const CFilePath unrepresentable(wxT("\u4E00.txt"));
	EXPECT_EQ(unrepresentable.GetPrintableName(), wxString(wxT("\u4E00.txt")));
}

TEST(FilePath, StorageStringRoundTrip)
{
	// In a UTF-8 code page the storage text is the UTF-8 bytes as Latin-1.
	const CFilePath path(wxT("/d/caf\u00E9"));
	// é becomes the bytes C3 A9 and each byte becomes one character, so the 7 characters of the
	// path turn into 8 stored ones.
	const wxString stored = CFilePath::ToStorageString(path);
	EXPECT_EQ(stored, wxString(wxT("/d/caf\u00C3\u00A9")));
	const CFilePath back = CFilePath::FromStorageString(stored);
	EXPECT_EQ(back.GetFileSystemName(), path.GetFileSystemName());
	EXPECT_EQ(back.GetPrintableName(), path.GetPrintableName());

	// U+0100 is above FF and cannot stand for a single byte. The whole text is refused instead of
	// being cut down to a byte that would name another file.
	EXPECT_FALSE(CFilePath::FromStorageString(wxT("a\u0100b")).IsOk());
	EXPECT_FALSE(CFilePath::FromStorageString(wxEmptyString).IsOk());
	EXPECT_EQ(CFilePath::ToStorageString(CFilePath()), wxString());
}

TEST(FilePath, Extensions)
{
	const CFilePath x(wxT("dir/x"));
	// The dot is added only if the extension lacks one, and an empty extension adds nothing, so no
	// name ends up with a double or a trailing dot.
	EXPECT_EQ(x.AppendExtension(wxT("part")).GetFileSystemName(), wxT("dir/x.part"));
	EXPECT_EQ(x.AppendExtension(wxT(".part")).GetFileSystemName(), wxT("dir/x.part"));
	EXPECT_EQ(x.AppendExtension(wxEmptyString).GetFileSystemName(), wxT("dir/x"));

	const CFilePath met(wxT("/t/a.part.met"));
	// GetExtension and RemoveExtension look at the last dot only: "a.part.met" gives "met" and
	// leaves "a.part". RemoveAllExtensions goes on until "a" is left.
	EXPECT_EQ(met.GetExtension(), wxT("met"));
	EXPECT_EQ(met.RemoveExtension().GetFileSystemName(), wxT("/t/a.part"));
	EXPECT_EQ(met.RemoveExtension().GetPrintableName(), wxT("/t/a.part"));
	EXPECT_EQ(met.RemoveAllExtensions().GetFileSystemName(), wxT("/t/a"));

	// A dot in a directory name or at the start of a name starts no extension.
	const struct {
		const wxChar* path;
		const wxChar* ext;
		const wxChar* without;
	} cases[] = {
		{wxT("dir.x/file"), wxT(""), wxT("dir.x/file")},
		{wxT(".hidden"), wxT(""), wxT(".hidden")},
		{wxT("/d/.cfg.bak"), wxT("bak"), wxT("/d/.cfg")},
		{wxT("name."), wxT(""), wxT("name")},
	};
	// The row "name." shows that an empty extension does not mean there is nothing to remove: the
	// trailing dot goes although GetExtension returns an empty text.
	for (const auto& c : cases) {
		const CFilePath path(c.path);
		EXPECT_EQ(path.GetExtension(), c.ext) << c.path;
		EXPECT_EQ(path.RemoveExtension().GetFileSystemName(), c.without) << c.path;
	}
	// Stripping stops at ".a", because the leading dot belongs to the name; otherwise the result
	// would be empty.
	EXPECT_EQ(CFilePath(wxT(".a.b.c")).RemoveAllExtensions().GetFileSystemName(), wxT(".a"));
}

TEST(FilePath, PathAndNameParts)
{
	const CFilePath path(wxT("/srv/data/f.txt"));
	// The separator between folder and name belongs to neither part, except that the root keeps
	// its "/". A bare name has no folder, which is reported as a path that is not ok, not as ".".
	EXPECT_EQ(path.GetPath().GetFileSystemName(), wxT("/srv/data"));
	EXPECT_EQ(path.GetFullName().GetFileSystemName(), wxT("f.txt"));
	EXPECT_EQ(CFilePath(wxT("/f.txt")).GetPath().GetFileSystemName(), wxT("/"));
	EXPECT_FALSE(CFilePath(wxT("f.txt")).GetPath().IsOk());
	EXPECT_EQ(CFilePath(wxT("f.txt")).GetFullName().GetFileSystemName(), wxT("f.txt"));
}

TEST(FilePath, AddPostfix)
{
	const struct {
		const wxChar* path;
		const wxChar* result;
	} cases[] = {
		{wxT("/some/dir/f.txt"), wxT("/some/dir/f_x.txt")},
		// A bare name stays relative and a name without extension gets no dot.
		{wxT("f.txt"), wxT("f_x.txt")},
		{wxT("some/dir/f"), wxT("some/dir/f_x")},
		{wxT("d/a.part.met"), wxT("d/a.part_x.met")},
	};
	for (const auto& c : cases) {
		// The postfix goes in front of the last extension only, so "a.part.met" becomes
		// "a.part_x.met". Both texts are checked because both have to receive it.
		const CFilePath result = CFilePath(c.path).AddPostfix(wxT("_x"));
		EXPECT_EQ(result.GetFileSystemName(), c.result) << c.path;
		EXPECT_EQ(result.GetPrintableName(), c.result) << c.path;
	}
}

TEST(FilePath, CleanupDropsIllegalCharacters)
{
	const struct {
		const wxChar* name;
		bool keepSpaces;
		bool removeIllegal;
		const wxChar* result;
	} cases[] = {
		{wxT("a b:c?.txt"), false, true, wxT("a%20bc.txt")},
		{wxT("a b:c?.txt"), true, false, wxT("a b:c?.txt")},
		{wxT("x/y\\z\"*<>|"), true, true, wxT("xyz")},
		{wxT("x/y\\z\"*<>|"), true, false, wxT("xy\\z\"*<>|")},
		{wxT("tab\there\x01"), true, true, wxT("tabhere")},
		{wxT("..."), true, true, wxT("...")},
		{wxT("..a"), true, true, wxT("..a")},
	};
	for (const auto& c : cases) {
		// A "/" is dropped whatever the flags say, as it would split the name into folders. Spaces
		// become "%20" unless kept, and the other special and control characters go only with
		// removeIllegal: "a b:c?.txt" turns into "a%20bc.txt" with the flags false and true. Three
		// dots are an ordinary name and stay.
		const CFilePath result = CFilePath(c.name).Cleanup(c.keepSpaces, c.removeIllegal);
		EXPECT_EQ(result.GetFileSystemName(), c.result) << c.name;
		EXPECT_EQ(result.GetPrintableName(), c.result) << c.name;
	}
}

TEST(FilePath, CleanupRefusesNamesThatClimbDirectories)
{
	// Each of these would become "." or ".." once the separators are gone.
	const wxChar* names[] = {wxT("."), wxT(".."), wxT("../"), wxT("/.."), wxT("./."), wxT(".\x01.")};
	// "../" loses its separator and leaves "..", and "./." ends up the same way, so the test for
	// these names has to look at the cleaned text and not at the input. Both flag settings are
	// tried, since the refusal must not depend on removeIllegal.
	for (const wxChar* name : names) {
		EXPECT_FALSE(CFilePath(name).Cleanup(true, true).IsOk()) << name;
		EXPECT_FALSE(CFilePath(name).Cleanup(false, false).IsOk()) << name;
	}
	// Nothing left at all is not a name either.
	EXPECT_FALSE(CFilePath(wxT("//")).Cleanup().IsOk());
}

TEST(FilePath, JoinAndStripSeparators)
{
	const struct {
		const wxChar* a;
		const wxChar* b;
		const wxChar* joined;
	} cases[] = {
		{wxT("/dir/"), wxT("/file"), wxT("/dir/file")},
		{wxT("/dir//"), wxT("//file"), wxT("/dir/file")},
		{wxT(""), wxT("x"), wxT("x")},
		{wxT("x"), wxT(""), wxT("x")},
		{wxT("/"), wxT("x"), wxT("/x")},
		{wxT("a"), wxT("b/c"), wxT("a/b/c")},
	};
	for (const auto& c : cases) {
		// Exactly one separator stands at the seam, however many either side brings: "/dir//" and
		// "//file" give "/dir/file". An empty side adds no separator, which keeps a relative name
		// from turning into an absolute one.
		EXPECT_EQ(JoinPaths(wxString(c.a), wxString(c.b)), c.joined) << c.a << " + " << c.b;
	}

	// Only the chosen end is touched. A text made of nothing but separators is stripped to empty,
	// so whoever strips a path has to treat the root apart.
	EXPECT_EQ(StripSeparators(wxT("//a/b//"), StripLeading), wxT("a/b//"));
	EXPECT_EQ(StripSeparators(wxT("//a/b//"), StripTrailing), wxT("//a/b"));
	EXPECT_EQ(StripSeparators(wxT("///"), StripTrailing), wxT(""));

	const CFilePath dir(wxT("/d"));
	const CFilePath name(wxT("n"));
	// A path that is not ok acts as the neutral element on either side of a join.
	EXPECT_EQ(dir.JoinPaths(name).GetFileSystemName(), wxT("/d/n"));
	EXPECT_EQ(CFilePath().JoinPaths(name).GetFileSystemName(), wxT("n"));
	EXPECT_EQ(dir.JoinPaths(CFilePath()).GetFileSystemName(), wxT("/d"));
}

TEST(FilePath, ShortenPath)
{
	// The limit is 60 characters, inclusive: a text of exactly 60 is returned uncut.
	const wxString sixty(60, wxT('a'));
	EXPECT_EQ(ShortenPath(CFilePath(sixty), false), sixty);

	// 61 characters are one too many. The first 55 are kept and the 5 characters of "[...]" bring
	// the result back to 60.
	const wxString sixtyOne = wxString(wxT("/")) + wxString(60, wxT('b'));
	EXPECT_EQ(ShortenPath(CFilePath(sixtyOne), false), sixtyOne.Left(55) + wxT("[...]"));

	// keepName: the directory's end is kept before the whole name, 60 in all.
	const wxString dir = wxString(wxT("/")) + wxString(49, wxT('d'));
	const wxString name = wxString(16, wxT('n')) + wxT(".txt");
	// The sum is 5 for the marker, 34 from the end of the directory, 1 separator and 20 for the
	// name. The directory alone has 50 characters, so its first 16 are lost.
	const wxString shortened = ShortenPath(CFilePath(dir + wxT("/") + name), true);
	EXPECT_EQ(shortened, wxString(wxT("[...]")) + dir.Right(34) + wxT("/") + name);
	EXPECT_EQ(shortened.length(), 60u);

	// A name too long to keep a directory part is shown alone, cut to 60.
	const wxString longName(70, wxT('n'));
	EXPECT_EQ(ShortenPath(CFilePath(dir + wxT("/") + longName), true), longName.Left(55) + wxT("[...]"));
	// Marker, separator and name would take 5 + 1 + 55 = 61 characters, so no room is left for
	// even one directory character. The name itself fits and is shown whole, without a marker.
	const wxString midName(55, wxT('m'));
	EXPECT_EQ(ShortenPath(CFilePath(dir + wxT("/") + midName), true), midName);
}

TEST(FilePath, ComparisonsFollowTheFileSystem)
{
	// Linux file names are case-sensitive: these are two different files.
	EXPECT_NE(CFilePath(wxT("/tmp/Name.txt")), CFilePath(wxT("/tmp/name.txt")));
	EXPECT_FALSE(CFilePath::AreSameFileNames(wxT("/tmp/A"), wxT("/tmp/a")));

	// Equality works on normalised paths: "x/.." cancels out and "." vanishes. A relative path is
	// first completed with the working directory, as the next check shows.
	EXPECT_EQ(CFilePath(wxT("/tmp/x/../y/./f")), CFilePath(wxT("/tmp/y/f")));
	const wxString cwd = wxGetCwd();
	EXPECT_TRUE(CFilePath::AreSameFileNames(wxT("rel/f"), JoinPaths(cwd, wxT("rel/f"))));
	// An empty text names no file, not the working directory.
	EXPECT_FALSE(CFilePath::AreSameFileNames(wxEmptyString, cwd));
	EXPECT_TRUE(CFilePath::AreSameFileNames(wxEmptyString, wxEmptyString));

	// Sorted containers keep both spellings apart, in case-insensitive order.
	std::set<CFilePath> paths;
	// The order ignores case first and uses it only to break ties, which places "X" before "x".
	// Without the tie-break the set would take "/a/x" and "/a/X" for duplicates and hold 3 paths
	// instead of 4.
	paths.insert(CFilePath(wxT("/a/x")));
	paths.insert(CFilePath(wxT("/a/X")));
	paths.insert(CFilePath(wxT("/a/b")));
	paths.insert(CFilePath(wxT("/a/C")));
	ASSERT_EQ(paths.size(), 4u);
	auto it = paths.begin();
	EXPECT_EQ((it++)->GetFileSystemName(), wxT("/a/b"));
	EXPECT_EQ((it++)->GetFileSystemName(), wxT("/a/C"));
	EXPECT_EQ((it++)->GetFileSystemName(), wxT("/a/X"));
	EXPECT_EQ((it++)->GetFileSystemName(), wxT("/a/x"));
}

// Bare names compare as text (no working directory, no normalisation);
// the answer is the normalised comparison's for every kind of name.
TEST(FilePath, BareNamesCompareAsTheirNormalisedPathsDo)
{
	const wxChar* const names[] = {wxT("x"), wxT("X"), wxT("a b.mp3"), wxT("~"), wxT("~x"), wxT("x~"), wxT("."),
		wxT(".."), wxT("..."), wxT("$HOME"), wxT("caf\u00e9"), wxT("./x"), wxT("d/../x"), wxT("x/."), wxT("/x")};
	// All 225 ordered pairs are tried, each name against itself included. The list mixes bare
	// names with spellings such as "./x" and "d/../x", which differ from "x" as text but name the
	// same file, so a text shortcut taken for the wrong kind of name shows up here.
	for (const wxChar* a : names) {
		for (const wxChar* b : names) {
			EXPECT_EQ(CFilePath::AreSameFileNames(a, b), CFilePath(a) == CFilePath(b)) << a << " vs " << b;
		}
	}
	// The shortcut is open to a bare name only; a separator or an empty path rules it out.
	EXPECT_TRUE(CFilePath(wxT("a b.mp3")).ComparesAsText());
	EXPECT_FALSE(CFilePath(wxT("d/x")).ComparesAsText());
	EXPECT_FALSE(CFilePath().ComparesAsText());
	// Equal texts have to give equal hashes even when built through different constructors. Case
	// must not be folded, since "x" and "X" are different files.
	EXPECT_EQ(CFilePath(wxT("x")).HashFileSystemText(), CFilePath(wxString(wxT("x"))).HashFileSystemText());
	EXPECT_NE(CFilePath(wxT("x")).HashFileSystemText(), CFilePath(wxT("X")).HashFileSystemText());
}

TEST(FilePath, MovesTakeBothTextsAndLeaveTheSourceEmpty)
{
	CFilePath source(wxT("/d/caf\u00e9"));
	// Copied before the move, because the source has no text left to compare with afterwards.
	const wxString printable = source.GetPrintableName();
	CFilePath moved(std::move(source));
	EXPECT_EQ(moved.GetFileSystemName(), wxT("/d/caf\u00e9"));
	EXPECT_EQ(moved.GetPrintableName(), printable);
	// The standard asks only for a valid, unspecified state after a move of its own types. Here
	// emptiness is part of the contract, for construction and for assignment alike.
	EXPECT_FALSE(source.IsOk()); // NOLINT(bugprone-use-after-move): a moved-from path is empty

	CFilePath target(wxT("old"));
	target = std::move(moved);
	EXPECT_EQ(target.GetFileSystemName(), wxT("/d/caf\u00e9"));
	EXPECT_FALSE(moved.IsOk()); // NOLINT(bugprone-use-after-move)
}

TEST(FilePath, IsSameDir)
{
	// Trailing separators do not count, in whatever number, and the rest is normalised as in the
	// equality test: "/tmp/e/../d/" is "/tmp/d".
	EXPECT_TRUE(CFilePath(wxT("/tmp/d/")).IsSameDir(CFilePath(wxT("/tmp/d"))));
	EXPECT_TRUE(CFilePath(wxT("/tmp/d//")).IsSameDir(CFilePath(wxT("/tmp/e/../d/"))));
	EXPECT_FALSE(CFilePath(wxT("/tmp/d")).IsSameDir(CFilePath(wxT("/tmp/D"))));
	// The root stays the root once its separator is stripped.
	EXPECT_TRUE(CFilePath(wxT("/")).IsSameDir(CFilePath(wxT("//"))));
	// Stripping "/" to an empty text and completing that with the working directory would make
	// these two equal. The check is skipped when the tests run in the root, where they really are
	// the same folder.
	if (wxGetCwd() != wxT("/")) {
		EXPECT_FALSE(CFilePath(wxT("/")).IsSameDir(CFilePath(wxGetCwd())));
	}
}

TEST(FilePath, QueriesOnTheDisk)
{
	TempDir dir;
	const std::string file = dir.File("f.bin");
	ASSERT_TRUE(WriteFileBytes(file, std::string(1234, 'x')));
	ASSERT_TRUE(wxMkdir(Wx(dir.File("sub"))));

	const CFilePath filePath(Wx(file));
	const CFilePath dirPath(Wx(dir.Path()));
	const CFilePath missing(Wx(dir.File("missing")));

	EXPECT_TRUE(filePath.FileExists());
	EXPECT_TRUE(CFilePath::FileExists(Wx(file)));
	// FileExists and DirExists exclude each other: a folder is no file and a file is no folder. A
	// missing entry or an empty path is neither.
	EXPECT_FALSE(dirPath.FileExists());
	EXPECT_FALSE(missing.FileExists());
	EXPECT_FALSE(CFilePath::FileExists(wxEmptyString));

	EXPECT_TRUE(dirPath.DirExists());
	EXPECT_TRUE(CFilePath(Wx(dir.Path() + "///")).DirExists());
	EXPECT_TRUE(CFilePath(wxT("/")).DirExists());
	EXPECT_FALSE(filePath.DirExists());
	EXPECT_FALSE(missing.DirExists());
	EXPECT_FALSE(CFilePath().DirExists());

	EXPECT_TRUE(dirPath.IsDir(CFilePath::dirExists));
	EXPECT_TRUE(dirPath.IsDir(CFilePath::dirReadable));
	EXPECT_TRUE(dirPath.IsDir(CFilePath::dirWritable));
	EXPECT_FALSE(missing.IsDir(CFilePath::dirReadable));
	EXPECT_FALSE(filePath.IsDir(CFilePath::dirExists));

	// Sizes use -1 for "no answer", for folders as well as for missing files, so that a failure
	// differs from a size of 0. Free space follows the same convention.
	EXPECT_EQ(filePath.GetFileSize(), 1234);
	EXPECT_EQ(CFilePath::GetFileSizeOf(Wx(file)), 1234);
	EXPECT_EQ(dirPath.GetFileSize(), -1);
	EXPECT_EQ(missing.GetFileSize(), -1);

	EXPECT_GT(dirPath.GetFreeSpaceAt(), 0);
	EXPECT_EQ(missing.GetFreeSpaceAt(), -1);
	EXPECT_EQ(CFilePath().GetFreeSpaceAt(), -1);
}

TEST(FilePath, FileOperations)
{
	TempDir dir;
	const CFilePath source(Wx(dir.File("src.txt")));
	const CFilePath target(Wx(dir.File("dst.txt")));
	ASSERT_TRUE(WriteFileBytes(dir.File("src.txt"), "source"));
	ASSERT_TRUE(WriteFileBytes(dir.File("dst.txt"), "old"));

	// The last argument allows overwriting. Without it an existing target makes the copy fail and
	// keeps its content.
	EXPECT_FALSE(CFilePath::CopyFile(source, target, false));
	EXPECT_EQ(ReadFileBytes(dir.File("dst.txt")), "old");
	EXPECT_TRUE(CFilePath::CopyFile(source, target, true));
	EXPECT_EQ(ReadFileBytes(dir.File("dst.txt")), "source");
	EXPECT_FALSE(CFilePath::CopyFile(CFilePath(Wx(dir.File("none"))), target, true));

	// The backup name is the full name plus the suffix, "src.txt.bak", and a backup already there
	// is replaced, so the second save of a file does not fail on the first one's backup.
	ASSERT_TRUE(WriteFileBytes(dir.File("src.txt.bak"), "stale backup"));
	EXPECT_TRUE(CFilePath::BackupFile(source, wxT(".bak")));
	EXPECT_EQ(ReadFileBytes(dir.File("src.txt.bak")), "source");
	EXPECT_FALSE(CFilePath::BackupFile(CFilePath(Wx(dir.File("none"))), wxT(".bak")));

	const CFilePath made(Wx(dir.File("made")));
	EXPECT_TRUE(CFilePath::MakeDir(made));
	EXPECT_TRUE(made.DirExists());
	// Only the last level is created; a missing parent makes the call fail.
	EXPECT_FALSE(CFilePath::MakeDir(CFilePath(Wx(dir.File("no/such/parent")))));
}

TEST(FilePath, DirIteratorListsBareNames)
{
	TempDir dir;
	ASSERT_TRUE(WriteFileBytes(dir.File("a.txt"), "a"));
	ASSERT_TRUE(WriteFileBytes(dir.File("b.dat"), "b"));
	ASSERT_TRUE(WriteFileBytes(dir.File(".hidden"), "h"));
	ASSERT_TRUE(wxMkdir(Wx(dir.File("sub"))));

	// Each call opens a fresh iterator and runs until it returns a path that is not ok, the sign
	// for the end. Names go into a set because a directory hands out its entries in no fixed
	// order.
	const auto list = [&](int flags, const wxString& pattern) {
		CDirIterator it(CFilePath(Wx(dir.Path())));
		std::set<wxString> names;
		for (CFilePath name = it.GetFirstFile(flags, pattern); name.IsOk(); name = it.GetNextFile()) {
			names.insert(name.GetFileSystemName());
		}
		return names;
	};
	EXPECT_EQ(list(wxDIR_FILES, wxEmptyString), (std::set<wxString>{wxT("a.txt"), wxT("b.dat")}));
	EXPECT_EQ(list(wxDIR_FILES | wxDIR_HIDDEN, wxEmptyString),
		(std::set<wxString>{wxT("a.txt"), wxT("b.dat"), wxT(".hidden")}));
	// "." and ".." are not reported as folders, so a recursive walk over these results does not
	// loop back.
	EXPECT_EQ(list(wxDIR_DIRS, wxEmptyString), (std::set<wxString>{wxT("sub")}));
	EXPECT_EQ(list(wxDIR_FILES, wxT("*.txt")), (std::set<wxString>{wxT("a.txt")}));
	EXPECT_TRUE(list(wxDIR_FILES, wxT("*.none")).empty());

	CDirIterator withSub(CFilePath(Wx(dir.Path())));
	EXPECT_TRUE(withSub.IsOpened());
	EXPECT_TRUE(withSub.HasSubDirs());
	CDirIterator withoutSub(CFilePath(Wx(dir.File("sub"))));
	EXPECT_FALSE(withoutSub.HasSubDirs());

	// Links count as what they lead to; a dangling one as a file, as the
	// toolkit's listing has it.
	ASSERT_EQ(0, ::symlink(dir.File("sub").c_str(), dir.File("to-sub").c_str()));
	ASSERT_EQ(0, ::symlink(dir.File("a.txt").c_str(), dir.File("to-a").c_str()));
	ASSERT_EQ(0, ::symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()));
	EXPECT_EQ(list(wxDIR_DIRS, wxEmptyString), (std::set<wxString>{wxT("sub"), wxT("to-sub")}));
	EXPECT_EQ(list(wxDIR_FILES, wxEmptyString),
		(std::set<wxString>{wxT("a.txt"), wxT("b.dat"), wxT("to-a"), wxT("dangling")}));
	// The pattern is matched against the link's own name, while the kind of entry comes from its
	// target.
	EXPECT_EQ(list(wxDIR_FILES | wxDIR_DIRS, wxT("to-*")), (std::set<wxString>{wxT("to-sub"), wxT("to-a")}));

	// An iterator whose folder could not be opened stays usable: each query gives its empty
	// answer, even GetNextFile without a successful first call.
	CDirIterator missing(CFilePath(Wx(dir.File("missing"))));
	EXPECT_FALSE(missing.IsOpened());
	EXPECT_FALSE(missing.GetFirstFile(wxDIR_FILES).IsOk());
	EXPECT_FALSE(missing.GetNextFile().IsOk());
	EXPECT_FALSE(missing.HasSubDirs());
}

// One look per entry of a scan, from the open folder: regular files (also
// through a link) with their time and size; nothing for folders, pipes and
// dangling links.
TEST(FilePath, LookAtEntryTellsRegularFilesFromTheRest)
{
	TempDir dir;
	ASSERT_TRUE(WriteFileBytes(dir.File("file.bin"), "12345"));
	struct stat written;
	// The time is read back from the disk, as the file system decides what is stored.
	ASSERT_EQ(0, ::stat(dir.File("file.bin").c_str(), &written));
	ASSERT_EQ(0, ::symlink(dir.File("file.bin").c_str(), dir.File("link").c_str()));
	ASSERT_EQ(0, ::symlink(dir.File("gone").c_str(), dir.File("dangling").c_str()));
	// Opening a pipe for reading normally waits for a writer, and none comes here, so a look that
	// did this would hang.
	ASSERT_EQ(0, ::mkfifo(dir.File("pipe").c_str(), 0600));
	ASSERT_TRUE(wxMkdir(Wx(dir.File("sub"))));
	ASSERT_TRUE(WriteFileBytes(dir.File("sub/inner"), "xy"));

	for (const bool opened : {true, false}) {
		SCOPED_TRACE(opened);
		CDirIterator it(CFilePath(Wx(opened ? dir.Path() : dir.File("missing"))));
		const auto look = [&](const wxString& name, time_t& modified, int64_t& size) {
			return it.LookAtEntry(CFilePath(name), modified, size);
		};
		time_t modified = 0;
		int64_t size = -1;
		if (opened) {
			EXPECT_EQ(CDirIterator::entryFile, look(wxT("file.bin"), modified, size));
			EXPECT_EQ(written.st_mtime, modified);
			EXPECT_EQ(5, size);
			// The size is that of the target, 5 bytes, not the length of the path stored in the
			// link.
			EXPECT_EQ(CDirIterator::entryFile, look(wxT("link"), modified, size));
			EXPECT_EQ(5, size);
			// A name with a separator is resolved below the iterator's folder. The 2 bytes differ
			// from the 5 left in the variable, so a stale size would be noticed.
			EXPECT_EQ(CDirIterator::entryFile, look(wxT("sub/inner"), modified, size));
			EXPECT_EQ(2, size);
		}
		// These run for the folder that failed to open too, where each name has to come back as
		// missing.
		for (const wxChar* other : {wxT("dangling"), wxT("pipe"), wxT("sub"), wxT("none")}) {
			EXPECT_EQ(CDirIterator::entryMissing, look(other, modified, size)) << other;
		}
	}
}

// Names on disk are bytes: one that is not UTF-8 comes out of a listing as a
// path that opens the same file again, and prints byte by byte.
TEST(FilePath, NamesThatAreNotUtf8RoundTrip)
{
	TempDir dir;
	const std::string raw = "bad\xFF\xFEname.txt";
	ASSERT_TRUE(WriteFileBytes(dir.File(raw), "odd"));

	CDirIterator it(CFilePath(Wx(dir.Path())));
	const CFilePath name = it.GetFirstFile(wxDIR_FILES);
	ASSERT_TRUE(name.IsOk());
	const CFilePath full = CFilePath(Wx(dir.Path())).JoinPaths(name);
	EXPECT_TRUE(full.FileExists());
	EXPECT_EQ(3, full.GetFileSize());
	// Compared as bytes: FF and FE occur nowhere in UTF-8, so they survive only if the path keeps
	// a reversible form of them.
	EXPECT_EQ(std::string(full.GetFileSystemName().fn_str()), dir.File(raw));
	EXPECT_EQ(name.GetPrintableName(), wxString(wxT("bad\u00FF\u00FEname.txt")));
	// Its storage text (known.met, shareddir.dat) leads back to it too.
	EXPECT_TRUE(CFilePath::FromStorageString(CFilePath::ToStorageString(full)).FileExists());
}
