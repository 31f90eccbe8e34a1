/*
 * Checks how CCanceledFileSet reads and writes canceled.met, for good, damaged and missing files
 * and for saves that fail. Image builds the file bytes by hand, so the layout is compared with
 * known bytes and not only with what the class reads back. LogCapture has to exist before the load
 * whose messages it should see.
 */
#include "files/CanceledFileSet.h"

#include "files/KnownMetTestUtil.h"
#include "support/FailedSave.h"
#include "support/FileContents.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using known_test::HashOf;
using tolvo_test::LogCapture;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

// Gives the bytes HashOf(value) has in the file, so one small number names a hash in memory and on
// disk.
std::string HashBytes(uint8_t value)
{
	return std::string(CMD4Digest::HashSize, char(value));
}

// Lays out the header byte, the count as four bytes with the lowest first (2 becomes 02 00 00 00),
// then the hashes. The count is not checked against the hashes, so DamagedFiles can ask for images
// that contradict themselves.
std::string Image(uint8_t header, uint32_t count, const std::string& hashes)
{
	std::string out(1, char(header));
	for (int i = 0; i < 4; ++i) {
		out += char((count >> (8 * i)) & 0xFF);
	}
	return out + hashes;
}

class CanceledFileSetTest : public ::testing::Test {
protected:
	wxString Folder() const { return wxString::FromUTF8(m_dir.Path().c_str()); }
	std::string MetPath() const { return m_dir.File("canceled.met"); }

	TempDir m_dir;
};

} // namespace

TEST_F(CanceledFileSetTest, RoundTripWritesTheHashesInOrder)
{
	CCanceledFileSet set(Folder());
	EXPECT_TRUE(set.Insert(HashOf(3)));
	EXPECT_TRUE(set.Insert(HashOf(1)));
	EXPECT_FALSE(set.Insert(HashOf(3)));
	ASSERT_TRUE(set.SaveToFile());
	// Hash 3 was inserted first, yet 1 is written first: the order goes by value. The refused
	// duplicate leaves the count at 2.
	EXPECT_EQ(Image(0x21, 2, HashBytes(1) + HashBytes(3)), ReadFileBytes(MetPath()));

	CCanceledFileSet again(Folder());
	ASSERT_TRUE(again.LoadFromFile());
	EXPECT_EQ(set.GetHashes(), again.GetHashes());
	EXPECT_TRUE(again.IsCanceledFile(HashOf(1)));
	EXPECT_TRUE(again.Erase(HashOf(1)));
	EXPECT_FALSE(again.IsCanceledFile(HashOf(1)));
}

TEST_F(CanceledFileSetTest, EmptyAndZeroHashes)
{
	WriteFileBytes(MetPath(), Image(0x21, 0, std::string()));
	CCanceledFileSet empty(Folder());
	EXPECT_TRUE(empty.LoadFromFile());
	EXPECT_EQ(0u, empty.GetCount());

	// An all-zero hash is no file: skipped, and the next save has one fewer.
	WriteFileBytes(MetPath(), Image(0x21, 2, HashBytes(0) + HashBytes(5)));
	CCanceledFileSet set(Folder());
	ASSERT_TRUE(set.LoadFromFile());
	EXPECT_EQ(1u, set.GetCount());
	ASSERT_TRUE(set.SaveToFile());
	EXPECT_EQ(Image(0x21, 1, HashBytes(5)), ReadFileBytes(MetPath()));
}

TEST_F(CanceledFileSetTest, DamagedFiles)
{
	struct Case {
		const char* what;
		std::string image;
		// Hashes read whole before the error stay in the set, although the load returns false.
		size_t kept;
		const wxChar* line;
	};
	// Three bytes hold the header and only two of the four count bytes. The cut hash image has one
	// whole hash and 7 bytes of the next, so one is kept.
	const Case cases[] = {
		{"wrong header", Image(0x0F, 1, HashBytes(1)), 0,
			wxT("WARNING: Canceled file list corrupted, contains invalid header.")},
		{"empty file", std::string(), 0, wxT("IO error while reading canceled.met file")},
		{"cut count", Image(0x21, 1, std::string()).substr(0, 3), 0, wxT("IO error while reading canceled.met file")},
		{"cut hash", Image(0x21, 2, HashBytes(1) + HashBytes(2).substr(0, 7)), 1,
			wxT("IO error while reading canceled.met file")},
		{"count larger than the file", Image(0x21, 0xFFFFFFFF, HashBytes(1) + HashBytes(2)), 2,
			wxT("IO error while reading canceled.met file")},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		WriteFileBytes(MetPath(), c.image);
		LogCapture log;
		CCanceledFileSet set(Folder());
		set.Insert(HashOf(9)); // a load starts from an empty set
		EXPECT_FALSE(set.LoadFromFile());
		EXPECT_EQ(c.kept, set.GetCount());
		EXPECT_FALSE(set.IsCanceledFile(HashOf(9)));
		EXPECT_TRUE(log.Contains(c.line)) << log.GetText();
	}
}

TEST_F(CanceledFileSetTest, MissingFileLoadsNothingSilently)
{
	LogCapture log;
	CCanceledFileSet set(Folder());
	EXPECT_FALSE(set.LoadFromFile());
	EXPECT_EQ(0u, set.GetCount());
	EXPECT_TRUE(log.GetText().empty());
}

TEST_F(CanceledFileSetTest, FailedSaveLeavesThePreviousFileAndSaysSo)
{
	const std::string before = Image(0x21, 1, HashBytes(4));
	// Declared outside the callback because save refers to it after the callback has returned.
	std::unique_ptr<CCanceledFileSet> set;
	tolvo_test::ExpectFailedSaves(m_dir, "canceled.met", before, wxT("Error while saving canceled.met file: "),
		[&](const std::string& folder, std::function<bool()>& save) {
			set.reset(new CCanceledFileSet(wxString::FromUTF8(folder.c_str())));
			ASSERT_TRUE(set->LoadFromFile());
			// The set now differs from the file, so a save that got through would change the
			// bytes.
			set->Insert(HashOf(6));
			save = [&] { return set->SaveToFile(); };
		});
}
