/*
 * Writes binary and text link collections to a temporary folder and checks which entries
 * CLinkCollection takes from them. The binary input is built field by field with a chained byte
 * writer, so a test can also cut or falsify a single field; the text input is joined from link
 * strings. The bytes go through the fixture's Write, which returns the path handed to
 * ReadBinaryFile, ReadTextFile or Load. Return value and entries are checked separately, because a
 * failed binary read can still leave entries behind. The last test follows the links through the
 * ed2k parser to a file name on disk.
 */
#include "servers/LinkCollection.h"

#include "files/FileTasks.h"
#include "servers/ED2KLink.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using tolvo_test::TempDir;

namespace {

// A binary collection written from its byte layout, little-endian.
class Bytes {
public:
	// The wider writers and the tag writers all end in U8 or Raw. Returning the object itself lets
	// a record be written as one chain, in the order of its bytes.
	Bytes& U8(uint8_t v)
	{
		m_data.push_back(static_cast<char>(v));
		return *this;
	}
	// Low byte first: U16(0x1234) appends 34 12, and U32 and U64 put their low half first in the
	// same way.
	Bytes& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
	Bytes& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
	Bytes& U64(uint64_t v) { return U32(uint32_t(v)).U32(uint32_t(v >> 32)); }
	Bytes& Raw(const std::string& bytes)
	{
		m_data += bytes;
		return *this;
	}
	// A long string: u16 length and the bytes.
	Bytes& Str(const std::string& text) { return U16(uint16_t(text.size())).Raw(text); }

	// File tags.
	Bytes& Name(const std::string& name) { return U8(0x82).U8(0x01).Str(name); }
	Bytes& Size32(uint32_t size) { return U8(0x83).U8(0x02).U32(size); }
	Bytes& Size64(uint64_t size) { return U8(0x8B).U8(0x02).U64(size); }
	// Sixteen rising bytes, so one number names a whole hash: Hash(0x10) reads back as 1011 up to
	// 1e1f. The cast wraps from 0xFF to 0.
	Bytes& Hash(uint8_t first)
	{
		U8(0x81).U8(0x28);
		for (int i = 0; i < 16; ++i) {
			U8(uint8_t(first + i));
		}
		return *this;
	}

	const std::string& Data() const { return m_data; }

private:
	std::string m_data;
};

// Version 2, the three kinds of header tags, then the count.
Bytes Header(uint32_t files)
{
	Bytes b;
	b.U32(2).U32(3);
	b.U8(0x02).U16(1).U8(0x01).Str("My collection");
	// This value has three bytes and no length before them, unlike the string above and the blob
	// below, whose lengths are u16 and u32.
	b.U8(0x13).U16(1).U8(0x31).Raw("abc");
	b.U8(0x07).U16(1).U8(0x32).U32(4).Raw("\x01\x02\x03\x04");
	b.U32(files);
	return b;
}

// One complete file record: name, size and hash.
void AddFile(Bytes& b, const std::string& name, uint32_t size, uint8_t hash)
{
	// The leading 3 is the tag count and must match the tags that follow, or the next record is
	// read from the wrong place.
	b.U32(3).Name(name).Size32(size).Hash(hash);
}

class LinkCollectionTest : public ::testing::Test {
protected:
	std::string Write(const std::string& bytes, const std::string& name = "collection")
	{
		const std::string path = dir.File(name);
		// The temporary stream is closed at the end of this statement, so the bytes are written
		// out before a reader opens the path. Binary mode keeps line ends as given. A second Write
		// under the same name replaces the first.
		std::ofstream(path, std::ios::binary) << bytes;
		return path;
	}

	TempDir dir;
};

const std::string Hex0 = "000102030405060708090a0b0c0d0e0f";

TEST_F(LinkCollectionTest, BinaryCollectionGivesItsLinks)
{
	// The count covers skipped records too: four are announced and read, two become entries.
	Bytes b = Header(4);
	AddFile(b, "first.avi", 1000, 0);
	// Every tag kind: a short-string name, a u64 size, comment, rating.
	b.U32(5).U8(0x95).U8(0x01).Raw("x.mp3").Size64(7).Hash(0x10).U8(0x82).U8(0xF6).Str("nice").U8(0x89).U8(0xF7).U8(3);
	// Skipped: a size of 2^32 and an empty name; read on.
	b.U32(3).Name("big.iso").U8(0x8B).U8(0x02).U64(0x100000000ULL).Hash(0x20);
	b.U32(2).Size32(5).Hash(0x30);
	CLinkCollection collection;
	ASSERT_TRUE(collection.ReadBinaryFile(wxString::FromUTF8(Write(b.Data()).c_str())));
	ASSERT_EQ(collection.GetCount(), 2u);
	EXPECT_EQ(collection.GetEd2kLink(0), wxT("ed2k://|file|first.avi|1000|") + wxString(Hex0) + wxT("|/"));
	EXPECT_EQ(collection.GetName(1), wxT("x.mp3"));
	EXPECT_EQ(collection.GetHash(1), wxT("101112131415161718191a1b1c1d1e1f"));
	// Index 2 is one past the last entry; an index out of range gives this text instead of an
	// error.
	EXPECT_EQ(collection.GetEd2kLink(2), wxT("Invalid Index!"));
	EXPECT_EQ(collection.GetName(2), wxT("Invalid Index!"));
	EXPECT_EQ(collection.GetHash(9), wxT("Invalid Index!"));
}

TEST_F(LinkCollectionTest, BinaryCollectionsThatBreakTheRules)
{
	const auto header = [](uint32_t version, uint32_t headerTags, uint32_t files) {
		Bytes b;
		b.U32(version).U32(headerTags);
		for (uint32_t i = 0; i < headerTags; ++i) {
			b.U8(0x02).U16(1).U8(0x99);
		}
		b.U32(files);
		return b;
	};
	// Puts one record behind a version 1 header without header tags; the caller gives the tag
	// count that stands before the tags. The bytes are returned as a copy, since Data() refers
	// into the local writer.
	const auto oneFile = [&](const std::function<void(Bytes&)>& tags, uint32_t tagCount) {
		Bytes b = header(1, 0, 1);
		b.U32(tagCount);
		tags(b);
		return b.Data();
	};
	const struct {
		const char* what;
		// A std::string carries the zero bytes inside the counts; a char pointer would end at the
		// first one.
		std::string bytes;
	} cases[] = {
		{"version 0", header(0, 0, 0).Data()},
		{"version 3", header(3, 0, 0).Data()},
		{"4 header tags", header(1, 4, 0).Data()},
		{"1025 files", header(1, 0, 1025).Data()},
		{"100000 files", header(1, 0, 100000).Data()},
		{"header tag name of 2 bytes", Bytes().U32(1).U32(1).U8(0x02).U16(2).U8(0x01).U8(0x01).U32(0).Data()},
		{"header blob past the end", Bytes().U32(1).U32(1).U8(0x07).U16(1).U8(0x32).U32(0xFFFFFFF0).Data()},
		{"6 file tags", oneFile([](Bytes& b) { b.Name("a").Size32(1).Hash(0).Name("a").Name("a").Name("a"); }, 6)},
		{"rating of type 0x83", oneFile([](Bytes& b) { b.U8(0x83).U8(0xF7).U32(1); }, 1)},
		{"size of type 0x82", oneFile([](Bytes& b) { b.U8(0x82).U8(0x02).Str("1"); }, 1)},
		{"unknown file tag id", oneFile([](Bytes& b) { b.U8(0x83).U8(0x03).U32(1); }, 1)},
		{"fewer records than counted", header(1, 0, 2).U32(0).Data()},
		{"empty file", std::string()},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		CLinkCollection collection;
		EXPECT_FALSE(collection.ReadBinaryFile(wxString::FromUTF8(Write(c.bytes).c_str())));
	}
	CLinkCollection collection;
	EXPECT_FALSE(collection.ReadBinaryFile(wxString::FromUTF8(dir.File("missing").c_str())));
	EXPECT_FALSE(collection.ReadTextFile(wxString::FromUTF8(dir.File("missing").c_str())));
}

TEST_F(LinkCollectionTest, TruncatedInEveryField)
{
	Bytes b = Header(2);
	AddFile(b, "one.avi", 10, 0);
	b.U32(5).U8(0x95).U8(0x01).Raw("x.mp3").Size64(7).Hash(0x10).U8(0x82).U8(0xF6).Str("nice").U8(0x89).U8(0xF7).U8(3);
	const std::string full = b.Data();
	// Header, tag count, name tag, size tag and hash tag: 50 + 4 + 11 + 6 + 18 = 89. The whole
	// file has 139 bytes, so cuts at 0 to 88 leave no entry and cuts at 89 to 138 leave one.
	const size_t firstRecordEnd = Header(2).Data().size() + 4 + (2 + 2 + 7) + 6 + 18;
	for (size_t length = 0; length < full.size(); ++length) {
		SCOPED_TRACE(length);
		CLinkCollection collection;
		EXPECT_FALSE(collection.ReadBinaryFile(wxString::FromUTF8(Write(full.substr(0, length)).c_str())));
		// Entries read before the failure stay.
		EXPECT_EQ(collection.GetCount(), length >= firstRecordEnd ? 1u : 0u);
	}
	CLinkCollection collection;
	EXPECT_TRUE(collection.ReadBinaryFile(wxString::FromUTF8(Write(full).c_str())));
	EXPECT_EQ(collection.GetCount(), 2u);
}

// Size and hash are strings so that the tests can also build links with a size like 12x or a hash
// of 31 digits.
std::string Link(const std::string& name, const std::string& size, const std::string& hash)
{
	return "ed2k://|file|" + name + "|" + size + "|" + hash + "|/";
}

TEST_F(LinkCollectionTest, TextCollection)
{
	const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
	// The shortest link that can hold an entry has 51 characters; one
	// character less is too short whatever it holds.
	const std::string shortest = Link("a", "1", upper);
	// 13 characters before the name, 1 for the name, 1 for the size, 32 for the hash, two bars
	// between them and the closing |/ make 51.
	ASSERT_EQ(shortest.size(), 51u);
	const std::string fifty = Link("a", "1", upper.substr(1));
	// Four links are taken: the one with blanks, a, ii and jj. The last has no line end and still
	// counts. The others have a short or non-hex hash, a size of 12x, 0 or 2^32, a character after
	// the closing |/, or an upper-case start.
	const std::string text = "# a comment\r\n" + Link("name with blanks%20.avi", "123", upper) + "\r\n" + fifty
		+ "\n" + shortest + "\n" + Link("bb", "12x", upper) + "\n" + Link("cc", "0", upper) + "\n"
		+ Link("dd", "4294967296", upper) + "\n" + Link("ee", "4294967295", upper) + "|\n"
		+ Link("ff", "5", upper) + "x\n" + Link("gg", "5", upper.substr(1) + "g") + "\n"
		+ "ED2K://|FILE|hh|5|" + upper + "|/\n" + Link("ii", "5", Hex0) + "\n" + Link("jj", "9", upper);
	CLinkCollection collection;
	ASSERT_TRUE(collection.ReadTextFile(wxString::FromUTF8(Write(text).c_str())));
	ASSERT_EQ(collection.GetCount(), 4u);
	EXPECT_EQ(collection.GetEd2kLink(0), wxString::FromUTF8(Link("name with blanks%20.avi", "123", upper).c_str()));
	EXPECT_EQ(collection.GetName(1), wxT("a"));
	EXPECT_EQ(collection.GetName(2), wxT("ii"));
	EXPECT_EQ(collection.GetHash(3), wxString(upper));

	// The collection still holds the four entries here; a text read that finds no link fails and
	// also clears them.
	EXPECT_FALSE(collection.ReadTextFile(wxString::FromUTF8(Write(fifty + "\nno links\n").c_str())));
	EXPECT_EQ(collection.GetCount(), 0u);
}

TEST_F(LinkCollectionTest, FailedBinaryReadLeavesNothingForTheTextRead)
{
	// A binary collection whose second record is a text line: the binary
	// read stores the first entry and fails; the text read finds the line.
	Bytes b = Header(2);
	AddFile(b, "one.avi", 10, 0);
	const std::string link = Link("two.avi", "20", "ffeeddccbbaa99887766554433221100");
	// The first four bytes, a line feed and "ed2", stand where the second record's tag count is
	// read: 0x3264650A, far too many. The line feed also puts the link on a line of its own for
	// the text read.
	b.Raw("\n" + link + "\n");
	CLinkCollection collection;
	const wxString path = wxString::FromUTF8(Write(b.Data()).c_str());
	EXPECT_FALSE(collection.ReadBinaryFile(path));
	EXPECT_EQ(collection.GetCount(), 1u);
	// A count of 1 and not 2 shows that the text read drops the entry left by the binary read.
	ASSERT_TRUE(collection.ReadTextFile(path));
	ASSERT_EQ(collection.GetCount(), 1u);
	EXPECT_EQ(collection.GetEd2kLink(0), wxString(link));

	CLinkCollection loaded;
	ASSERT_TRUE(loaded.Load(path));
	EXPECT_EQ(loaded.GetCount(), 1u);

	// Neither a binary nor a text collection: nothing, not even the entry
	// the binary read stored.
	Bytes broken = Header(2);
	AddFile(broken, "one.avi", 10, 0);
	broken.U32(99);
	CLinkCollection none;
	EXPECT_FALSE(none.Load(wxString::FromUTF8(Write(broken.Data(), "broken").c_str())));
	EXPECT_EQ(none.GetCount(), 0u);
}

TEST_F(LinkCollectionTest, ThousandLinksLoad)
{
	Bytes b = Header(1000);
	std::string text;
	for (int i = 0; i < 1000; ++i) {
		const std::string name = "file" + std::to_string(i) + ".avi";
		// The cast wraps at 256, so file0 and file256 get the same hash, and the text links all
		// share Hex0. The counts of 1000 below show that entries with equal hashes are not merged.
		AddFile(b, name, 1000 + i, uint8_t(i));
		text += Link(name, std::to_string(1000 + i), Hex0) + "\r\n";
	}
	CLinkCollection binary;
	ASSERT_TRUE(binary.Load(wxString::FromUTF8(Write(b.Data(), "binary").c_str())));
	EXPECT_EQ(binary.GetCount(), 1000u);
	CLinkCollection lines;
	ASSERT_TRUE(lines.Load(wxString::FromUTF8(Write(text, "text").c_str())));
	EXPECT_EQ(lines.GetCount(), 1000u);
	for (size_t i : {size_t(0), size_t(999)}) {
		EXPECT_TRUE(CED2KLink::ParseLink(binary.GetEd2kLink(i)));
		EXPECT_TRUE(CED2KLink::ParseLink(lines.GetEd2kLink(i)));
	}
}

TEST_F(LinkCollectionTest, NamesReachTheDiskInsideTheIncomingFolder)
{
	const std::string hostile[] = {"../../etc/passwd", "..", ".", "a/b", "\\..\\x", "a\nb", "a\tb", "\x7F", "a|b%25c",
		"/abs", std::string(300, 'n')};
	Bytes b = Header(sizeof(hostile) / sizeof(hostile[0]));
	for (const std::string& name : hostile) {
		AddFile(b, name, 10, 0);
	}
	CLinkCollection collection;
	ASSERT_TRUE(collection.ReadBinaryFile(wxString::FromUTF8(Write(b.Data()).c_str())));
	// No name may be skipped, since the loop pairs entry i with hostile[i] in its messages.
	ASSERT_EQ(collection.GetCount(), sizeof(hostile) / sizeof(hostile[0]));
	const CFilePath incoming(wxString::FromUTF8(dir.File("incoming").c_str()));
	for (size_t i = 0; i < collection.GetCount(); ++i) {
		SCOPED_TRACE(hostile[i]);
		std::unique_ptr<CED2KLink> parsed;
		// ParseLink refuses a link by throwing a wxString; catching it here lets the loop go on to
		// the other names.
		try {
			parsed = CED2KLink::ParseLink(collection.GetEd2kLink(i));
		} catch (const wxString& error) {
			ADD_FAILURE() << error;
			continue;
		}
		ASSERT_TRUE(parsed);
		const wxString name = static_cast<CED2KFileLink&>(*parsed).GetName();
		const CFilePath completed = MakeCompletedFileName(CFilePath(name));
		const wxString text = completed.GetFileSystemName();
		EXPECT_FALSE(text.empty());
		EXPECT_NE(text, wxT("."));
		EXPECT_NE(text, wxT(".."));
		EXPECT_EQ(text.find_first_of(wxT("/\\\n\t\x7F")), wxString::npos);
		// The parent of the joined path is the incoming folder only if the name adds a single path
		// component.
		EXPECT_EQ(incoming.JoinPaths(completed).GetPath(), incoming);
	}
	// The escaped name gives the name back.
	std::unique_ptr<CED2KLink> parsed = CED2KLink::ParseLink(collection.GetEd2kLink(8));
	EXPECT_EQ(static_cast<CED2KFileLink&>(*parsed).GetName(), wxT("a|b%25c"));
}

} // namespace
