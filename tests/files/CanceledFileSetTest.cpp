#include "files/CanceledFileSet.h"

#include "files/KnownMetTestUtil.h"
#include "support/FileContents.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

using known_test::HashOf;
using tolvo_test::LogCapture;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

std::string HashBytes(uint8_t value)
{
	return std::string(CMD4Digest::HashSize, char(value));
}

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
		size_t kept;
		const wxChar* line;
	};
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
	struct Case {
		const char* what;
		// Breaks the save of canceled.met at that path.
		std::function<void(const std::string&)> breakIt;
		bool keepsPrevious;
	};
	const Case cases[] = {
		// The temporary file cannot be created: a folder stands in its way.
		{"no temporary file", [](const std::string& met) { ASSERT_EQ(0, ::mkdir((met + ".new").c_str(), 0700)); },
			true},
		// The new file cannot be moved onto a folder holding a file.
		{"no move",
			[](const std::string& met) {
				ASSERT_EQ(0, ::unlink(met.c_str()));
				ASSERT_EQ(0, ::mkdir(met.c_str(), 0700));
				WriteFileBytes(met + "/inside", "x");
			},
			false},
		// A disk that fills up in the middle of the file.
		{"full disk", nullptr, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		const std::string folder = m_dir.File(c.what);
		ASSERT_EQ(0, ::mkdir(folder.c_str(), 0700));
		const std::string met = folder + "/canceled.met";
		WriteFileBytes(met, before);
		CCanceledFileSet set(wxString::FromUTF8(folder.c_str()));
		ASSERT_TRUE(set.LoadFromFile());
		set.Insert(HashOf(6));
		LogCapture log;
		if (c.breakIt) {
			c.breakIt(met);
			EXPECT_FALSE(set.SaveToFile());
		} else {
			tolvo_test::ScopedFileSizeLimit disk(before.size());
			ASSERT_TRUE(disk.IsActive());
			EXPECT_FALSE(set.SaveToFile());
		}
		EXPECT_TRUE(log.Contains(wxT("Error while saving canceled.met file: "))) << log.GetText();
		if (c.keepsPrevious) {
			EXPECT_EQ(before, ReadFileBytes(met));
		}
	}
}
