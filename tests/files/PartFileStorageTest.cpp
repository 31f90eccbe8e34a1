/*
 * Drives the saving and loading of a CPartFile's state file against real files on disk and checks
 * both the resulting object and the bytes left in the folder. States come from two directions:
 * downloads created and saved by CPartFile itself, and tag lists written byte by byte for input
 * that a save would not produce. Most tests then load the result into a fresh CPartFile and
 * compare the gap list, since a gap lost on the way would pass missing data off as present. The
 * tests on damage swap, cut or remove the state file, its ".bak" and its ".new" between a save and
 * a load. File numbers matter throughout: the first download in an empty folder is 001, the next
 * one 002.
 */
#include "files/PartFile.h"

#include "base/File.h"
#include "base/Platform.h"
#include "files/PartFileTestUtil.h"
#include "files/PartSizes.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace partfile_test;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::WriteFileBytes;

namespace {

// SavedDownload gets its state file from the code under test, while TenParts describes one tag by
// tag, so a load can be given values that no save would write. Gaps puts a gap list into a form
// that compares with a plain vector.
class PartFileStorageTest : public PartFileFixture {
protected:
	// A download of a few parts with some data present, saved.
	std::unique_ptr<CPartFile> SavedDownload(uint64_t size = 3 * PARTSIZE + 1000)
	{
		// Creation already writes a state file, so the save below is the second one and leaves the
		// state from creation as the backup. With the default size the gaps are PARTSIZE to
		// PARTSIZE + 499, and PARTSIZE + 10000 to the end.
		std::unique_ptr<CPartFile> file = NewDownload(size);
		file->GetGapList().FillRange(0, PARTSIZE - 1);
		file->GetGapList().FillRange(PARTSIZE + 500, PARTSIZE + 9999);
		EXPECT_TRUE(file->SaveMetFile());
		return file;
	}

	// The gaps as (start, end) pairs in order.
	static std::vector<std::pair<uint64_t, uint64_t>> Gaps(const CGapList& list)
	{
		// The list iterates with the end of a gap as the key and its start as the value, so the
		// two are swapped here.
		std::vector<std::pair<uint64_t, uint64_t>> out;
		for (const auto& gap : list) {
			out.emplace_back(gap.second, gap.first);
		}
		return out;
	}

	// The gap every hand-built 10-part download has, so that none of them
	// is complete (a complete one would be finished at once).
	static constexpr uint64_t SentinelStart = 5 * PARTSIZE;
	// Inclusive, so the gap is ten bytes long. TenParts writes this value plus one, because an end
	// tag holds the position after the last missing byte.
	static constexpr uint64_t SentinelEnd = 5 * PARTSIZE + 9;

	// A state file of a 10-part download with the extra tags.
	StateFile TenParts(const std::vector<std::string>& extra)
	{
		StateFile state;
		// The number 100 ties the start tag to its end tag. Extra gaps passed in must use other
		// numbers, or they would mix with this pair; the callers stay between 0 and 49.
		state.tags = {StrTag(TAG_FILENAME, wxT("ten.bin")), IntTag(TAG_FILESIZE, 10 * PARTSIZE),
			PairTag(TAG_GAP_START, 100, SentinelStart), PairTag(TAG_GAP_END, 100, SentinelEnd + 1)};
		state.tags.insert(state.tags.end(), extra.begin(), extra.end());
		return state;
	}
};

// The data file has its full length right after creation although the whole of it is still one
// gap, so the length on disk says nothing about how much has arrived.
TEST_F(PartFileStorageTest, CreateNewMakesBothFilesAndSavesState)
{
	std::unique_ptr<CPartFile> file = NewDownload(2 * PARTSIZE + 7);
	EXPECT_EQ(file->GetPartMetFileName().GetFileSystemName(), wxT("001.part.met"));
	EXPECT_TRUE(PathExists(File("001.part.met")));
	EXPECT_EQ(CFilePath(wxString::FromUTF8(File("001.part").c_str())).GetFileSize(), int64_t(2 * PARTSIZE + 7));
	EXPECT_EQ(file->GetStatus(), PS_EMPTY);
	EXPECT_TRUE(file->GetGapList().IsRangeComplete(0, 0) == false);
	EXPECT_EQ(file->GetGapList().GetGapSize(), 2 * PARTSIZE + 7);
	// A new download saves without touching a backup.
	EXPECT_FALSE(PathExists(File("001.part.met.bak")));
}

// Numbers 1 to 3 are each blocked by a different leftover: a state file, a data file, a backup.
// Taking 002 would overwrite data that might still be recovered, hence the check that its bytes
// are unchanged.
TEST_F(PartFileStorageTest, CreateNewTakesTheFirstNumberWithNothingLeftOfAnEarlierDownload)
{
	ASSERT_TRUE(WriteFileBytes(File("001.part.met"), "x"));
	ASSERT_TRUE(WriteFileBytes(File("002.part"), "data of a download whose state file is gone"));
	ASSERT_TRUE(WriteFileBytes(File("003.part.met.bak"), "x"));
	std::unique_ptr<CPartFile> file = NewDownload(1000);
	EXPECT_EQ(file->GetPartMetFileName().GetFileSystemName(), wxT("004.part.met"));
	EXPECT_EQ(ReadFileBytes(File("002.part")), "data of a download whose state file is gone");
}

TEST_F(PartFileStorageTest, UnusableSizesCreateNoFiles)
{
	// The two values just outside the valid range, 1 to MAX_FILE_SIZE.
	for (const uint64_t size : {uint64_t(0), MAX_FILE_SIZE + 1}) {
		tolvo_test::TempDir dir;
		// Each round gets an empty folder of its own, so the number to look for is 001 both times
		// and a file from one round cannot hide a failure in the other.
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(dir.Path().c_str()));
		tolvo_test::LogCapture log;
		std::unique_ptr<CPartFile> file = NewDownload(size);
		EXPECT_EQ(file->GetStatus(), PS_ERROR) << size;
		EXPECT_TRUE(log.HasLine(wxT("ERROR: Failed to create partfile"))) << size;
		EXPECT_FALSE(PathExists(dir.File("001.part"))) << size;
		EXPECT_FALSE(PathExists(dir.File("001.part.met"))) << size;
	}
}

TEST_F(PartFileStorageTest, SaveAndLoadKeepTheRecord)
{
	std::unique_ptr<CPartFile> file = SavedDownload();
	file->SetFileName(CFilePath(wxT("Ünïcode name.mkv")));
	// Too big for 32 bits, so a count that loses its upper half on the way through the file shows
	// up.
	file->AddAllTimeTransferred(123456789012ULL);
	file->AddAllTimeRequests(17);
	file->AddAllTimeAccepted(5);
	file->SetUpPriority(PR_VERYHIGH);
	file->SetAutoUpPriority(false);
	file->SetAutoDownPriority(false);
	// Has to be a real current time: a publish time too far in the future is dropped on load, as
	// SettingTagsWithOddValues shows.
	file->SetLastPublishTimeKadSrc(uint32_t(std::time(nullptr)));
	file->SetNextPublishTimeKadNotes(777);
	// Read before the save, because the save is expected to turn exactly these bytes into the
	// backup.
	const std::string previous = ReadFileBytes(File("001.part.met"));
	ASSERT_TRUE(file->SaveMetFile());

	// The backup is the previous good state file.
	EXPECT_EQ(previous, ReadFileBytes(File("001.part.met.bak")));
	// Without this, the backup check above would also pass if the save had changed nothing.
	EXPECT_NE(previous, ReadFileBytes(File("001.part.met")));
	EXPECT_FALSE(PathExists(File("001.part.met.new")));
	EXPECT_FALSE(PathExists(File("001.part.met.bak.new")));
	EXPECT_EQ(uint8_t(ReadFileBytes(File("001.part.met"))[0]), PARTFILE_VERSION);

	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	EXPECT_EQ(loaded.GetFileName().GetPrintableName(), wxT("Ünïcode name.mkv"));
	EXPECT_EQ(loaded.GetFileSize(), file->GetFileSize());
	EXPECT_EQ(loaded.GetFileHash(), file->GetFileHash());
	EXPECT_EQ(Gaps(loaded.GetGapList()), Gaps(file->GetGapList()));
	EXPECT_EQ(loaded.GetAllTimeTransferred(), 123456789012ULL);
	EXPECT_EQ(loaded.GetAllTimeRequests(), 17u);
	EXPECT_EQ(loaded.GetAllTimeAccepted(), 5u);
	EXPECT_EQ(loaded.GetUpPriority(), PR_VERYHIGH);
	EXPECT_FALSE(loaded.IsAutoUpPriority());
	EXPECT_EQ(loaded.GetNextPublishTimeKadNotes(), 777u);
	EXPECT_EQ(loaded.GetLastPublishTimeKadSrc(), file->GetLastPublishTimeKadSrc());
	EXPECT_EQ(loaded.GetDataFilePath(), file->GetDataFilePath());
	EXPECT_FALSE(loaded.IsPaused());

	// The data file's name tag is carried once, and a second round keeps
	// the all-time count (it is stored twice, not added up).
	size_t nameTags = 0;
	// The loaded object keeps the data file's name among its tags. If a save wrote that kept tag
	// and also a fresh one, the list would grow by one with each round.
	for (const CTag& tag : loaded.GetTags()) {
		nameTags += tag.GetNameID() == TAG_PARTFILENAME;
	}
	EXPECT_EQ(nameTags, 1u);
	ASSERT_TRUE(loaded.SaveMetFile());
	CPartFile again;
	ASSERT_EQ(Load(again, "001.part.met"), 1);
	EXPECT_EQ(again.GetAllTimeTransferred(), 123456789012ULL);
	EXPECT_EQ(again.GetTags().size(), loaded.GetTags().size());
}

TEST_F(PartFileStorageTest, VersionByteFollowsTheOldSizeLimit)
{
	// The limit itself still gets the old version byte, and one byte more switches to the large
	// file version.
	const std::pair<uint64_t, uint8_t> cases[] = {
		{OLD_MAX_FILE_SIZE, PARTFILE_VERSION},
		{OLD_MAX_FILE_SIZE + 1, PARTFILE_VERSION_LARGEFILE},
	};
	for (const auto& c : cases) {
		tolvo_test::TempDir dir;
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(dir.Path().c_str()));
		std::unique_ptr<CPartFile> file = NewDownload(c.first);
		const std::string bytes = ReadFileBytes(dir.File("001.part.met"));
		ASSERT_FALSE(bytes.empty());
		EXPECT_EQ(uint8_t(bytes[0]), c.second) << c.first;
		CPartFile loaded;
		// Called directly with this round's own folder, unlike the other loads that go through the
		// Load helper.
		EXPECT_EQ(loaded.LoadMetFile(CFilePath(wxString::FromUTF8(dir.Path().c_str())), CFilePath(wxT("001.part.met"))),
			1);
		EXPECT_EQ(loaded.GetFileSize(), c.first);
		// Lets go of the download while its folder still exists; the folder is removed at the end
		// of the round.
		file.reset();
	}
}

TEST_F(PartFileStorageTest, HundredsOfGapsAreMergedIntoOneTagListAndNothingMissingIsLost)
{
	const uint64_t size = 40 * PARTSIZE;
	std::unique_ptr<CPartFile> file = NewDownload(size);
	CGapList& gaps = file->GetGapList();
	// Starts from a complete file, so the gaps are exactly those punched below.
	gaps.FillRange(0, size - 1);
	// 400 gaps of 10 bytes; the present stretches between them grow, so
	// the merge must pick the smallest ones.
	std::vector<std::pair<uint64_t, uint64_t>> missing;
	uint64_t at = 0;
	for (uint64_t i = 0; i < 400; ++i) {
		missing.emplace_back(at, at + 9);
		gaps.AddGap(at, at + 9);
		// Skips the 10 missing bytes and a present stretch of 100 + i * 1000 bytes: 100 after the
		// first gap, 398100 between the last two. After 400 rounds this adds up to 400 * 110 +
		// 1000 * 79800 = 79844000, which must lie inside the file.
		at += 10 + 100 + i * 1000;
	}
	ASSERT_LT(at, size);
	// Confirms that the list itself joined nothing, so any merging seen after the load was done
	// for the file.
	ASSERT_EQ(gaps.GetGapCount(), 400u);
	ASSERT_TRUE(file->SaveMetFile());

	const std::string bytes = ReadFileBytes(File("001.part.met"));
	// version, date, hash, part-hash count and the part hashes (none known).
	const size_t tagCountOffset = 1 + 4 + 16 + 2;
	ASSERT_GT(bytes.size(), tagCountOffset);

	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	const CGapList& back = loaded.GetGapList();
	// A gap takes two tags and the tag count is one byte, so 128 gaps would need 256 tags, one
	// more than a byte can count. The lower bound catches a merge that joins far more than it has
	// to.
	EXPECT_GT(back.GetGapCount(), 100u);
	EXPECT_LT(back.GetGapCount(), 128u);
	for (const auto& range : missing) {
		// Merging may declare present bytes missing, which costs another download of them, but
		// must not do the reverse: a missing byte marked present would leave a hole in the file.
		EXPECT_TRUE(IsMissing(back, range.first, range.second)) << range.first;
	}
	// Only the small stretches were given up: the widest ones stay present.
	EXPECT_TRUE(back.IsRangeComplete(missing[398].second + 1, missing[399].first - 1));
	// The real gaps add up to just 4000 bytes. Whatever else is counted here is present data given
	// up by the merge, and this keeps that share small.
	EXPECT_LT(back.GetGapSize(), size / 4);
	// The count in the file is the number of tags in it.
	EXPECT_EQ(uint8_t(bytes[tagCountOffset]), loaded.GetTags().size() + 2 * back.GetGapCount() + 19)
		<< "fixed tags of the layout";
}

TEST_F(PartFileStorageTest, ManyUnknownTagsStillLeaveRoomForTheGaps)
{
	// 150 tags of no known meaning and 50 gaps: 252 tags in the file.
	std::vector<std::string> extra;
	for (int i = 0; i < 150; ++i) {
		// The IDs run from 0x60 to 0x7F and then start over, so the same ID turns up four or five
		// times, with a different value each time.
		extra.push_back(IntTag(uint8_t(0x60 + i % 0x20), uint64_t(i)));
	}
	std::vector<std::pair<uint64_t, uint64_t>> missing;
	for (uint64_t i = 0; i < 50; ++i) {
		missing.emplace_back(i * 1000, i * 1000 + 9);
		extra.push_back(PairTag(TAG_GAP_START, i, i * 1000));
		// The last missing byte is i * 1000 + 9, and the tag holds the position after it.
		extra.push_back(PairTag(TAG_GAP_END, i, i * 1000 + 10));
	}
	WriteDownload("001.part.met", TenParts(extra), 10 * PARTSIZE);
	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	// The load drops part of the unknown tags to keep space in the one-byte count. With 100 of
	// them kept, 51 gaps at two tags apiece and the 19 fixed tags of the test above, the sum is
	// 221.
	EXPECT_LE(loaded.GetTags().size(), 100u);
	ASSERT_TRUE(loaded.SaveMetFile());

	CPartFile again;
	ASSERT_EQ(Load(again, "001.part.met"), 1);
	for (const auto& range : missing) {
		EXPECT_TRUE(IsMissing(again.GetGapList(), range.first, range.second)) << range.first;
	}
	EXPECT_TRUE(IsMissing(again.GetGapList(), SentinelStart, SentinelEnd));
	// The trimming happens once: a list already within the limit must come back unchanged from the
	// next save and load.
	EXPECT_EQ(again.GetTags().size(), loaded.GetTags().size());
}

TEST_F(PartFileStorageTest, BufferedBytesAreSavedAsMissing)
{
	std::unique_ptr<CPartFile> file = NewDownload(2 * PARTSIZE);
	std::vector<uint8_t> data(1000, 0xAB);
	// Both positions are inclusive, so 5000 to 5999 is the 1000 bytes of the buffer.
	const uint32_t taken = file->BufferReceivedData(data.data(), 1000, 5000, 5999, nullptr, nullptr);
	if (taken == 0) {
		GTEST_SKIP() << "needs the write buffer (BufferReceivedData)";
	}
	// Saved on purpose without a flush. The bytes exist only in memory at this point, so a state
	// file calling them present would be wrong after a crash.
	ASSERT_TRUE(file->SaveMetFile());
	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	EXPECT_TRUE(IsMissing(loaded.GetGapList(), 5000, 5999));
}

// The last reception is when data of the download came in: never for a new
// download, whose state file (and date) is written at once; after a load,
// the stored date (the data file's last write) when there is data.
TEST_F(PartFileStorageTest, TheLastReceptionIsWhenDataCameIn)
{
	// This download becomes 001 and the one with data further down becomes 002, which is why the
	// loads below use those names.
	std::unique_ptr<CPartFile> empty = NewDownload(2 * PARTSIZE, wxT("empty.bin"));
	EXPECT_NE(empty->GetFileDate(), 0u);
	// Zero stands for no reception, although the file date is already set.
	EXPECT_EQ(empty->GetLastReception(), 0);
	{
		CPartFile loaded;
		ASSERT_EQ(Load(loaded, "001.part.met"), 1);
		EXPECT_NE(loaded.GetFileDate(), 0u);
		EXPECT_EQ(loaded.GetLastReception(), 0);
	}

	std::unique_ptr<CPartFile> file = NewDownload(2 * PARTSIZE, wxT("data.bin"));
	// Taken on both sides of the reception, so the check holds even when the clock moves on to the
	// next second in between.
	const int64_t before = static_cast<int64_t>(std::time(nullptr));
	std::vector<uint8_t> data(1000, 0x5A);
	ASSERT_EQ(file->BufferReceivedData(data.data(), 1000, 5000, 5999, nullptr, nullptr), 1000u);
	const int64_t after = static_cast<int64_t>(std::time(nullptr));
	EXPECT_GE(file->GetLastReception(), before);
	EXPECT_LE(file->GetLastReception(), after);
	// Needed before the save: bytes still in the buffer are saved as missing, and the loaded
	// download would then have no data and so no last reception.
	file->FlushWriteBuffer();
	ASSERT_TRUE(file->SaveMetFile());

	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "002.part.met"), 1);
	EXPECT_NE(loaded.GetLastReception(), 0);
	EXPECT_EQ(loaded.GetLastReception(), static_cast<int64_t>(loaded.GetFileDate()));
}

TEST_F(PartFileStorageTest, HandBuiltStateFiles)
{
	struct Case {
		const char* name;
		std::vector<std::string> tags;
		std::vector<std::pair<uint64_t, uint64_t>> gaps;
	};
	const uint64_t size = 10 * PARTSIZE;
	// Tags are paired by their number. For example, start 100 and end 200 under number 0 give the
	// gap 100 to 199. A pair that yields no valid range is dropped without failing the load, so
	// the empty lists below mean that just the sentinel gap remains.
	const Case cases[] = {
		{"end tag holds last + 1", {PairTag(TAG_GAP_START, 0, 100), PairTag(TAG_GAP_END, 0, 200)}, {{100, 199}}},
		{"end beyond the size is cut",
			{PairTag(TAG_GAP_START, 3, size - 10), PairTag(TAG_GAP_END, 3, size + 5000)},
			{{size - 10, size - 1}}},
		{"start at the size is dropped", {PairTag(TAG_GAP_START, 1, size), PairTag(TAG_GAP_END, 1, size + 10)}, {}},
		{"start only is dropped", {PairTag(TAG_GAP_START, 1, 50)}, {}},
		{"end 0 is no end", {PairTag(TAG_GAP_START, 1, 50), PairTag(TAG_GAP_END, 1, 0)}, {}},
		{"first after last is dropped", {PairTag(TAG_GAP_START, 1, 500), PairTag(TAG_GAP_END, 1, 100)}, {}},
		{"order of the index, not of the tags",
			{PairTag(TAG_GAP_END, 9, 30), PairTag(TAG_GAP_START, 2, 0), PairTag(TAG_GAP_START, 9, 20),
				PairTag(TAG_GAP_END, 2, 10)},
			{{0, 9}, {20, 29}}},
	};
	for (const Case& c : cases) {
		tolvo_test::TempDir dir;
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(dir.Path().c_str()));
		StateFile state = TenParts(c.tags);
		ASSERT_TRUE(MakeSparseFile(dir.File("001.part"), size));
		// Read after the data file is made, so that the date in the state agrees with the file and
		// the load has no difference between them to react to.
		state.date = uint32_t(ModificationTime(dir.File("001.part")));
		ASSERT_TRUE(WriteFileBytes(dir.File("001.part.met"), state.Bytes()));
		CPartFile loaded;
		ASSERT_EQ(loaded.LoadMetFile(CFilePath(wxString::FromUTF8(dir.Path().c_str())), CFilePath(wxT("001.part.met"))),
			1)
			<< c.name;
		std::vector<std::pair<uint64_t, uint64_t>> expected = c.gaps;
		expected.emplace_back(SentinelStart, SentinelEnd);
		// The sentinel lies in the middle of the file, so appending it is not enough: the cut gap
		// at size - 10 comes after it, the other gaps before it.
		std::sort(expected.begin(), expected.end());
		EXPECT_EQ(Gaps(loaded.GetGapList()), expected) << c.name;
	}
}

// Tags with valid types but unusable contents must not cost the user the download: the load
// succeeds and each checked setting falls back to a default. The huge active time has no check of
// its own; it must merely not fail the load.
TEST_F(PartFileStorageTest, SettingTagsWithOddValues)
{
	WriteDownload("001.part.met",
		TenParts({IntTag(TAG_STATUS, 2), IntTag(TAG_CATEGORY, 7), StrTag(TAG_CORRUPTEDPARTS, wxT("3,x,3,999,,-1")),
			IntTag(TAG_DLPRIORITY, 77), IntTag(TAG_ULPRIORITY, 200), StrTag(TAG_TRANSFERRED, wxT("lots")),
			U64Tag(TAG_DL_ACTIVE_TIME, ~uint64_t(0)), IntTag(TAG_KADLASTPUBLISHSRC, uint64_t(std::time(nullptr)) + 20000),
			StrTag(TAG_AICH_HASH, wxT("not base32"))}),
		10 * PARTSIZE);
	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	EXPECT_FALSE(loaded.IsPaused());
	EXPECT_FALSE(loaded.IsStopped());
	EXPECT_EQ(loaded.GetCategory(), 0);
	// Of "3,x,3,999,,-1" just one 3 survives. The text, the repeat, the empty entry and the
	// negative number are skipped, and 999 is beyond the last part of a 10-part file.
	EXPECT_EQ(loaded.GetCorruptedParts(), std::vector<uint16_t>{3});
	EXPECT_EQ(loaded.GetDownloadPriority(), PR_DL_NORMAL);
	EXPECT_FALSE(loaded.IsAutoDownPriority());
	EXPECT_EQ(loaded.GetUpPriority(), PR_NORMAL);
	EXPECT_EQ(loaded.GetTransferred(), 0u);
	// The stored time was 20000 seconds ahead of now. Kept as it was, it would claim a publish
	// that has not happened yet.
	EXPECT_EQ(loaded.GetLastPublishTimeKadSrc(), 0u);
	EXPECT_FALSE(loaded.GetAICHHashset()->HasValidMasterHash());
}

// A status of 1 means both paused and stopped, while the 2 in the test above means neither. The
// automatic priorities are markers in the file and not levels: they load as high with the
// automatic flag set.
TEST_F(PartFileStorageTest, PausedAndAutomaticPriorityTags)
{
	WriteDownload("001.part.met", TenParts({IntTag(TAG_STATUS, 1), IntTag(TAG_DLPRIORITY, PR_DL_AUTO),
						  IntTag(TAG_ULPRIORITY, PR_AUTO)}),
		10 * PARTSIZE);
	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	EXPECT_TRUE(loaded.IsPaused());
	EXPECT_TRUE(loaded.IsStopped());
	EXPECT_EQ(loaded.GetDownloadPriority(), PR_DL_HIGH);
	EXPECT_TRUE(loaded.IsAutoDownPriority());
	EXPECT_EQ(loaded.GetUpPriority(), PR_HIGH);
	EXPECT_TRUE(loaded.IsAutoUpPriority());
}

TEST_F(PartFileStorageTest, UnusableStateFilesFailTheLoad)
{
	struct Case {
		const char* name;
		StateFile state;
		const char* logLine;
		// The importer's size-only read refuses it too (it skips the gaps).
		bool sizeOnlyFails;
	};
	// Leaves out the sentinel gap of TenParts, which is not needed here because no download in
	// this table gets far enough to be complete.
	auto withTags = [](std::vector<std::string> tags, uint8_t version = PARTFILE_VERSION) {
		StateFile state;
		state.version = version;
		state.tags = std::move(tags);
		return state;
	};
	const std::string name = StrTag(TAG_FILENAME, wxT("x.bin"));
	const Case cases[] = {
		{"wrong version", withTags({name, IntTag(TAG_FILESIZE, 1000)}, 0xE3), "Invalid part.met file version", true},
		{"gap start of the wrong type", withTags({name, IntTag(TAG_FILESIZE, 1000), U64Tag(TAG_GAP_START, 5)}),
			"bad tags", false},
		{"gap end of the wrong type", withTags({name, IntTag(TAG_FILESIZE, 1000), StrTag(TAG_GAP_END, wxT("5"))}),
			"bad tags", false},
		{"size 0", withTags({name, IntTag(TAG_FILESIZE, 0)}), "bad tags", true},
		{"no size", withTags({name}), "bad tags", true},
		{"size above 2^38", withTags({name, U64Tag(TAG_FILESIZE, MAX_FILE_SIZE + 1)}), "bad tags", true},
		{"size as text", withTags({name, StrTag(TAG_FILESIZE, wxT("1000"))}), "bad tags", true},
		{"name as a number", withTags({IntTag(TAG_FILENAME, 4), IntTag(TAG_FILESIZE, 1000)}), "bad tags", true},
	};
	for (const Case& c : cases) {
		ASSERT_TRUE(MakeSparseFile(File("001.part"), 1000));
		ASSERT_TRUE(WriteFileBytes(File("001.part.met"), c.state.Bytes()));
		tolvo_test::LogCapture log;
		CPartFile loaded;
		// The same object is used for the size-only read below, so a failed load must leave it fit
		// for another attempt.
		EXPECT_EQ(Load(loaded, "001.part.met"), 0) << c.name;
		EXPECT_TRUE(log.Contains(wxString::FromUTF8(c.logLine))) << c.name << ": " << log.GetText();
		// The last argument asks for the size-only read. It passes over the gap tags, so the two
		// cases with a wrong gap type succeed there, while a bad version, size or name fails both
		// ways.
		EXPECT_EQ(Load(loaded, "001.part.met", false, true) == 0, c.sizeOnlyFails) << c.name;
	}
	tolvo_test::LogCapture log;
	CPartFile missing;
	// A state file that does not exist and one that is empty both fail, but with different lines
	// in the log.
	EXPECT_EQ(Load(missing, "005.part.met"), 0);
	EXPECT_TRUE(log.HasLine(wxT("ERROR: Failed to open part.met file")));
	ASSERT_TRUE(WriteFileBytes(File("006.part.met"), ""));
	EXPECT_EQ(Load(missing, "006.part.met"), 0);
	EXPECT_TRUE(log.HasLine(wxT("ERROR: part.met file is 0 size")));
}

TEST_F(PartFileStorageTest, StateFilesThatCannotBeReadSayWhy)
{
	// Nothing of the state file is read, so the line names what is known:
	// why the open failed, or the data file the state belongs to.
	ASSERT_TRUE(WriteFileBytes(File("002.part.met"), ""));
	// A single byte is enough: the version is judged first, so the line has to report the version
	// and not a file that ends too early.
	ASSERT_TRUE(WriteFileBytes(File("003.part.met"), std::string(1, '\xE3')));
	// A folder where the state file should be cannot be read as one.
	ASSERT_EQ(0, ::mkdir(File("004.part.met").c_str(), 0700));
	struct Case {
		const char* metName;
		wxString line;
	};
	// The %s is replaced below by the full path. When the open fails, the system's own error text
	// follows; otherwise the name of the data file does.
	const Case cases[] = {
		{"001.part.met", wxT("ERROR: Failed to open part.met file: %s ==> ") + GetSystemErrorText(ENOENT)},
		{"002.part.met", wxT("ERROR: part.met file is 0 size: %s ==> 002.part")},
		{"003.part.met", wxT("ERROR: Invalid part.met file version: %s ==> 003.part")},
		{"004.part.met", wxT("ERROR: Failed to open part.met file: %s ==> ") + GetSystemErrorText(EISDIR)},
	};
	for (const Case& c : cases) {
		tolvo_test::LogCapture log;
		CPartFile loaded;
		EXPECT_EQ(Load(loaded, c.metName), 0) << c.metName;
		wxString expected = c.line;
		expected.Replace(wxT("%s"), wxString::FromUTF8(File(c.metName).c_str()));
		EXPECT_TRUE(log.HasLine(expected)) << c.metName << ": " << log.GetText();
	}
}

TEST_F(PartFileStorageTest, EveryTruncationFailsAndTheBackupStillLoads)
{
	std::unique_ptr<CPartFile> file = SavedDownload();
	// Saved again unchanged: the backup (the previous state) holds the same
	// missing ranges.
	ASSERT_TRUE(file->SaveMetFile());
	const std::string good = ReadFileBytes(File("001.part.met"));
	const auto expected = Gaps(file->GetGapList());
	file.reset();

	// Goes through each shorter length, including zero and cuts that fall exactly between two
	// tags. There the bytes read so far are well formed, and only the tag count tells that
	// something is missing.
	for (size_t length = 0; length < good.size(); ++length) {
		ASSERT_TRUE(WriteFileBytes(File("001.part.met"), good.substr(0, length)));
		CPartFile loaded;
		EXPECT_EQ(Load(loaded, "001.part.met"), 0) << length;
	}
	tolvo_test::LogCapture log;
	CPartFile fromBackup;
	// The third argument allows the load to fall back on the backup; the loads in the loop above
	// did not ask for it.
	ASSERT_EQ(Load(fromBackup, "001.part.met", true), 1);
	EXPECT_TRUE(log.HasLine(wxT("Trying to load backup of met-file from")));
	EXPECT_EQ(Gaps(fromBackup.GetGapList()), expected);
	// The damaged state file is replaced by the next save, and never becomes
	// the backup: the backup gets the new state instead.
	ASSERT_TRUE(fromBackup.SaveMetFile());
	CPartFile again;
	EXPECT_EQ(Load(again, "001.part.met"), 1);
	// Equal files show that the truncated state was not copied over the backup, which was the one
	// good copy left.
	EXPECT_EQ(ReadFileBytes(File("001.part.met")), ReadFileBytes(File("001.part.met.bak")));
	// From then on each save keeps the state it replaces as the backup.
	const std::string previous = ReadFileBytes(File("001.part.met"));
	ASSERT_TRUE(again.SaveMetFile());
	EXPECT_EQ(previous, ReadFileBytes(File("001.part.met.bak")));
}

TEST_F(PartFileStorageTest, TruncatedTagsAreAFailureNotAPartialRecovery)
{
	std::unique_ptr<CPartFile> file = SavedDownload();
	const std::string good = ReadFileBytes(File("001.part.met"));
	file.reset();
	// Losing three bytes leaves the header and nearly all tags readable. The load must still
	// refuse, since a dropped gap tag would make missing data look present.
	ASSERT_TRUE(WriteFileBytes(File("001.part.met"), good.substr(0, good.size() - 3)));
	tolvo_test::LogCapture log;
	CPartFile loaded;
	EXPECT_EQ(Load(loaded, "001.part.met"), 0);
	EXPECT_TRUE(log.HasLine(wxT("is corrupt (wrong tagcount), unable to load file.")));
}

TEST_F(PartFileStorageTest, BackupAndLeftOverNewFileAreTriedInTurn)
{
	std::unique_ptr<CPartFile> file = SavedDownload();
	const std::string good = ReadFileBytes(File("001.part.met"));
	const auto expected = Gaps(file->GetGapList());
	file.reset();
	// The hex escape ends at the "g", which is not a hex digit, so this is one byte followed by
	// the word.
	const std::string garbage = "\xE0garbage";

	struct Case {
		const char* name;
		const char* bak; // null: no such file
		const char* next;
		uint8_t result;
	};
	const Case cases[] = {
		{"good backup", "good", nullptr, 1},
		{"no backup, complete .new", nullptr, "good", 1},
		{"damaged backup, complete .new", "garbage", "good", 1},
		{"damaged backup, damaged .new", "garbage", "garbage", 0},
		{"nothing to fall back on", nullptr, nullptr, 0},
	};
	for (const Case& c : cases) {
		// Everything is laid out anew for each case, because a load with fallback may move the
		// ".new" file into place and so change what the next case would find.
		ASSERT_TRUE(WriteFileBytes(File("001.part.met"), garbage));
		::unlink(File("001.part.met.bak").c_str());
		::unlink(File("001.part.met.new").c_str());
		if (c.bak) {
			ASSERT_TRUE(WriteFileBytes(File("001.part.met.bak"), std::string(c.bak) == "good" ? good : garbage));
		}
		if (c.next) {
			ASSERT_TRUE(WriteFileBytes(File("001.part.met.new"), std::string(c.next) == "good" ? good : garbage));
		}
		CPartFile loaded;
		// Without the flag a damaged state file is simply a failure, even with a good copy beside
		// it.
		EXPECT_EQ(Load(loaded, "001.part.met"), 0) << c.name;
		EXPECT_EQ(Load(loaded, "001.part.met", true), c.result) << c.name;
		if (c.result) {
			EXPECT_EQ(Gaps(loaded.GetGapList()), expected) << c.name;
			EXPECT_EQ(loaded.GetFileName().GetPrintableName(), wxT("file.bin")) << c.name;
		} else {
			EXPECT_FALSE(loaded.GetFileName().IsOk()) << c.name << ": nothing of a failed attempt stays";
		}
	}
}

// Sets a file's modification time to now plus the offset in seconds.
void SetChangeTime(const std::string& path, int offset)
{
	// The first entry is the access time and the second the modification time, which is the one
	// the tests depend on. A failed assertion here ends just this helper, and the calling test
	// carries on.
	struct timespec times[2];
	times[0].tv_sec = std::time(nullptr) + offset;
	times[0].tv_nsec = 0;
	times[1] = times[0];
	ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0)) << path;
}

TEST_F(PartFileStorageTest, TheNewestCompleteBackupCopyLoadsAndBecomesTheStateFile)
{
	// Two states of one download: the older one as a ".bak" keeps it, the
	// newer one as a save wrote it into ".new" before a crash kept it from
	// being renamed.
	std::unique_ptr<CPartFile> file = SavedDownload();
	const std::string older = ReadFileBytes(File("001.part.met"));
	const auto olderGaps = Gaps(file->GetGapList());
	// Fills a range that was missing in the older state, so the gap list alone tells which of the
	// two was loaded.
	file->GetGapList().FillRange(2 * PARTSIZE, 2 * PARTSIZE + 4999);
	ASSERT_TRUE(file->SaveMetFile());
	const std::string newer = ReadFileBytes(File("001.part.met"));
	const auto newerGaps = Gaps(file->GetGapList());
	file.reset();
	ASSERT_NE(olderGaps, newerGaps);
	const std::string garbage = "\xE0garbage";
	const std::string truncated = newer.substr(0, newer.size() - 7);

	enum Met { MISSING, DAMAGED };
	enum Expect { NONE, OLDER, NEWER };
	struct Case {
		const char* name;
		Met met;
		const std::string* bak; // null: none
		const std::string* next;
		bool bakIsNewer;
		Expect loads;
	};
	// The older bytes appear only as a ".bak" and the newer ones only as a ".new", so the state
	// that was loaded also names the file it came from. Age decides between two complete copies; a
	// damaged or truncated copy loses whatever its date.
	const Case cases[] = {
		{"a .new only", MISSING, nullptr, &newer, false, NEWER},
		{"a .new beside a damaged state file", DAMAGED, nullptr, &newer, false, NEWER},
		{"a .new written after the .bak", DAMAGED, &older, &newer, false, NEWER},
		{"a .new written after the .bak, no state file", MISSING, &older, &newer, false, NEWER},
		{"a .bak written after the .new", DAMAGED, &older, &newer, true, OLDER},
		{"a .bak written after the .new, no state file", MISSING, &older, &newer, true, OLDER},
		{"a truncated .new after the .bak", DAMAGED, &older, &truncated, false, OLDER},
		{"a truncated .new only", MISSING, nullptr, &truncated, false, NONE},
		{"a damaged .bak before a .new", DAMAGED, &garbage, &newer, false, NEWER},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		for (const char* name : {"001.part.met", "001.part.met.bak", "001.part.met.new"}) {
			::unlink(File(name).c_str());
		}
		if (c.met == DAMAGED) {
			ASSERT_TRUE(WriteFileBytes(File("001.part.met"), garbage));
		}
		if (c.bak) {
			ASSERT_TRUE(WriteFileBytes(File("001.part.met.bak"), *c.bak));
			// The two copies are set ten seconds apart, so their order does not depend on how fast
			// the test runs or how finely the file system stores times.
			SetChangeTime(File("001.part.met.bak"), c.bakIsNewer ? -10 : -20);
		}
		ASSERT_TRUE(WriteFileBytes(File("001.part.met.new"), *c.next));
		SetChangeTime(File("001.part.met.new"), c.bakIsNewer ? -20 : -10);

		tolvo_test::LogCapture log;
		CPartFile loaded;
		ASSERT_EQ(Load(loaded, "001.part.met", true), c.loads == NONE ? 0 : 1);
		// The one case of this kind has no state file to begin with, so finding none afterwards
		// means that nothing was put in place.
		if (c.loads == NONE) {
			// Nothing is put in place, nothing removed.
			EXPECT_FALSE(PathExists(File("001.part.met")));
			EXPECT_EQ(*c.next, ReadFileBytes(File("001.part.met.new")));
			EXPECT_FALSE(log.HasLine(wxT("Restored the state file")));
			continue;
		}
		const std::string& expected = c.loads == NEWER ? newer : older;
		EXPECT_EQ(Gaps(loaded.GetGapList()), c.loads == NEWER ? newerGaps : olderGaps);
		if (c.loads == NEWER) {
			// Moved into place: a save can no longer truncate the only copy.
			EXPECT_EQ(expected, ReadFileBytes(File("001.part.met")));
			EXPECT_FALSE(PathExists(File("001.part.met.new")));
			EXPECT_TRUE(log.HasLine(wxT("Restored the state file of 'file.bin' from ")
				+ wxString::FromUTF8(File("001.part.met.new").c_str())));
		} else if (c.met == MISSING) {
			// Copied: the backup stays the backup.
			EXPECT_EQ(expected, ReadFileBytes(File("001.part.met")));
			EXPECT_EQ(expected, ReadFileBytes(File("001.part.met.bak")));
			EXPECT_TRUE(log.HasLine(wxT("Restored the state file of 'file.bin' from ")
				+ wxString::FromUTF8(File("001.part.met.bak").c_str())));
		} else {
			// The damaged state file is left for the next save to replace.
			EXPECT_EQ(garbage, ReadFileBytes(File("001.part.met")));
			EXPECT_FALSE(log.HasLine(wxT("Restored the state file")));
		}
		// Whichever copy was chosen, an existing backup must come through with its bytes
		// unchanged, even a damaged one.
		if (c.bak) {
			EXPECT_EQ(*c.bak, ReadFileBytes(File("001.part.met.bak")));
		}
	}

	// A state file put in place is the one that was read: the next save
	// keeps it as the backup.
	for (const char* name : {"001.part.met", "001.part.met.bak"}) {
		::unlink(File(name).c_str());
	}
	ASSERT_TRUE(WriteFileBytes(File("001.part.met.new"), newer));
	CPartFile restored;
	ASSERT_EQ(Load(restored, "001.part.met", true), 1);
	// Makes the next state differ from the restored one, so the two checks below can tell the new
	// state file from its backup.
	restored.GetGapList().FillRange(3 * PARTSIZE, 3 * PARTSIZE + 99);
	ASSERT_TRUE(restored.SaveMetFile());
	EXPECT_EQ(newer, ReadFileBytes(File("001.part.met.bak")));
	EXPECT_NE(newer, ReadFileBytes(File("001.part.met")));
}

TEST_F(PartFileStorageTest, AFailedSaveLeavesTheStateFileAndBackupAlone)
{
	std::unique_ptr<CPartFile> file = SavedDownload();
	const std::string good = ReadFileBytes(File("001.part.met"));
	// The temporary name cannot be written.
	ASSERT_EQ(::mkdir(File("001.part.met.new").c_str(), 0755), 0);
	// A folder under the temporary name blocks the write even for a user whom file permissions
	// would not stop. Filling the whole file makes the new state clearly different from the saved
	// one.
	file->GetGapList().FillRange(0, file->GetFileSize() - 1);
	EXPECT_FALSE(file->SaveMetFile());
	EXPECT_EQ(ReadFileBytes(File("001.part.met")), good);
	// After SavedDownload the backup still held the state from creation. Expecting the current
	// state here means that the backup is brought up to date before the new state is written, so a
	// failure at that point leaves two good copies.
	EXPECT_EQ(ReadFileBytes(File("001.part.met.bak")), good);
	::rmdir(File("001.part.met.new").c_str());

	// The backup's temporary name cannot be written: the state file is
	// saved, the old backup stays whole.
	ASSERT_EQ(::mkdir(File("001.part.met.bak.new").c_str(), 0755), 0);
	// Bytes 0 to 99 were present in the saved state, so the next state file cannot equal it by
	// chance, and the download is no longer complete.
	file->GetGapList().AddGap(0, 99);
	EXPECT_TRUE(file->SaveMetFile());
	EXPECT_NE(ReadFileBytes(File("001.part.met")), good);
	EXPECT_EQ(ReadFileBytes(File("001.part.met.bak")), good);
	::rmdir(File("001.part.met.bak.new").c_str());
}

TEST_F(PartFileStorageTest, SavesThatWriteNothing)
{
	std::unique_ptr<CPartFile> file = SavedDownload();
	const std::string good = ReadFileBytes(File("001.part.met"));
	// Gives the object something new to save; otherwise a save that did write could leave the same
	// gaps and go unnoticed.
	file->GetGapList().AddGap(0, 99);
	for (const uint8_t status : {PS_WAITINGFORHASH, PS_HASHING, PS_COMPLETE}) {
		file->SetStatus(status);
		EXPECT_FALSE(file->SaveMetFile()) << int(status);
		EXPECT_EQ(ReadFileBytes(File("001.part.met")), good) << int(status);
	}
	// Back to a status that may be saved, so the refusal below can only come from the deleted data
	// file.
	file->SetStatus(PS_EMPTY);

	tolvo_test::LogCapture log;
	ASSERT_EQ(::unlink(File("001.part").c_str()), 0);
	EXPECT_FALSE(file->SaveMetFile());
	EXPECT_TRUE(log.HasLine(wxT(".part file not found")));
	EXPECT_EQ(ReadFileBytes(File("001.part.met")), good);
}

TEST_F(PartFileStorageTest, DataFileShorterThanTheStateIsMissingTheRest)
{
	const uint64_t size = 3 * PARTSIZE;
	std::unique_ptr<CPartFile> file = NewDownload(size);
	file->GetGapList().FillRange(0, size - 1);
	file->GetGapList().AddGap(10, 19);
	ASSERT_TRUE(file->SaveMetFile());
	file.reset();
	// Cutting the file changes its modification time. The old time is put back, so that the length
	// is the one thing that disagrees with the state.
	const int64_t saved = ModificationTime(File("001.part"));
	ASSERT_EQ(::truncate(File("001.part").c_str(), off_t(PARTSIZE + 5)), 0);
	SetModificationTime(File("001.part"), saved);

	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	// After the cut the last byte on disk is PARTSIZE + 4, so the missing rest begins at PARTSIZE
	// + 5. The gap saved earlier stays as it was.
	const std::vector<std::pair<uint64_t, uint64_t>> expected = {{10, 19}, {PARTSIZE + 5, size - 1}};
	EXPECT_EQ(Gaps(loaded.GetGapList()), expected);
}

TEST_F(PartFileStorageTest, DataFileLongerThanTheStateIsCut)
{
	// The second range that SavedDownload fills begins beyond this size and changes nothing, so
	// the last 100 bytes stay missing and the download is not complete.
	std::unique_ptr<CPartFile> file = SavedDownload(PARTSIZE + 100);
	file.reset();
	const int64_t saved = ModificationTime(File("001.part"));
	// Adds 4096 bytes past the real end, which the load has to cut off again.
	ASSERT_EQ(::truncate(File("001.part").c_str(), off_t(PARTSIZE + 4196)), 0);
	SetModificationTime(File("001.part"), saved);

	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	EXPECT_EQ(CFilePath(wxString::FromUTF8(File("001.part").c_str())).GetFileSize(), int64_t(PARTSIZE + 100));
}

TEST_F(PartFileStorageTest, LayoutTypesAndTrailingHashesOfOlderFiles)
{
	// Two full parts and 5 bytes make three parts, hence three part hashes.
	const uint64_t size = 2 * PARTSIZE + 5;
	const std::vector<CMD4Digest> parts = {HashOf(1), HashOf(2), HashOf(3)};
	CMD4Digest fileHash;
	// The file hash is worked out from the part hashes, so that the ones at the end of the file
	// fit it when the load compares them.
	CKnownFile::ComputeFileHashFromParts(parts, fileHash);

	// 0xE1: a zero word, the hash set without part hashes, the tags, one
	// byte, then the part hashes.
	std::string newStyle(1, char(PARTFILE_SPLITTEDVERSION));
	newStyle += LE32(0);
	newStyle += std::string(reinterpret_cast<const char*>(fileHash.GetHash()), 16) + LE16(0);
	// The number of tags that follow: name, size, gap start and gap end.
	newStyle += char(4);
	newStyle += StrTag(TAG_FILENAME, wxT("old.bin")) + IntTag(TAG_FILESIZE, size);
	// One gap, bytes 0 to 9, keeps the download incomplete.
	newStyle += PairTag(TAG_GAP_START, 0, 0) + PairTag(TAG_GAP_END, 0, 10);
	newStyle += char(0);
	for (const CMD4Digest& part : parts) {
		newStyle += std::string(reinterpret_cast<const char*>(part.GetHash()), 16);
	}
	newStyle += char(0);
	ASSERT_TRUE(MakeSparseFile(File("001.part"), size));
	ASSERT_TRUE(WriteFileBytes(File("001.part.met"), newStyle));

	CPartFile probe;
	// The size-only read also reports the layout: 2 for this older one, 1 for the normal one at
	// the end of the test.
	EXPECT_EQ(Load(probe, "001.part.met", false, true), 2);
	EXPECT_EQ(probe.GetFileSize(), size);
	EXPECT_EQ(probe.GetFileName().GetPrintableName(), wxT("old.bin"));

	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	// The hash set near the start said zero part hashes, so these can only have come from behind
	// the tags.
	EXPECT_EQ(loaded.GetPartHashes(), parts);
	EXPECT_FALSE(loaded.IsHashSetNeeded());

	WriteDownload("002.part.met", TenParts({}), 10 * PARTSIZE);
	CPartFile normal;
	EXPECT_EQ(Load(normal, "002.part.met", false, true), 1);
	EXPECT_EQ(normal.GetFileSize(), 10 * PARTSIZE);
}

TEST_F(PartFileStorageTest, SeedsFilesThatGiveNothing)
{
	std::unique_ptr<CPartFile> file = SavedDownload();
	struct Case {
		const char* name;
		std::string bytes;
		const char* logLine;
	};
	const Case cases[] = {
		{"one byte", std::string(1, '\0'), "has a void seeds file"},
		{"entry cut short", std::string("\0\1", 2) + std::string(100, 'A'), "Error reading partfile's seeds file"},
	};
	for (const Case& c : cases) {
		ASSERT_TRUE(WriteFileBytes(File("001.part.met.seeds"), c.bytes));
		tolvo_test::LogCapture log;
		file->LoadSourceSeeds();
		EXPECT_TRUE(log.Contains(wxString::FromUTF8(c.logLine))) << c.name << ": " << log.GetText();
		EXPECT_EQ(file->GetSourceCount(), 0u) << c.name;
	}
	// No seeds file at all: nothing, not even a line.
	::unlink(File("001.part.met.seeds").c_str());
	// A fresh capture, so that the count covers this last call alone.
	tolvo_test::LogCapture log;
	file->LoadSourceSeeds();
	EXPECT_EQ(log.Count(), 0u);
}

} // namespace
