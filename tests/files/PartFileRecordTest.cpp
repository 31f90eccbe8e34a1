/*
 * Checks a download's own record rather than its transfers: the defaults of a new one, how the
 * paused flag alters the reported status, what is taken over from a search result or an eD2k link,
 * and what a reload finds. The records come from four places: the plain constructor, a state file
 * read by Load, a CSearchFile and a CED2KFileLink. Creating one from a search result also writes a
 * numbered .part.met file, and destroying a download saves its state, so object lifetime matters
 * in these tests.
 */
#include "files/PartFile.h"

#include "base/MemFile.h"
#include "files/PartFileTestUtil.h"
#include "files/PartSizes.h"
#include "servers/ED2KLink.h"
#include "servers/SearchFile.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace partfile_test;

namespace {

class PartFileRecordTest : public PartFileFixture {};

TEST_F(PartFileRecordTest, NewRecordDefaults)
{
	// The preference is shared by the whole process, so it is put back at the end. The checks in
	// the loop are EXPECT, which does not return early, so the restore is reached even when one
	// fails.
	const bool saved = CPreferenceStore::DAPPref;
	for (const bool automatic : {false, true}) {
		// Must be set before the record is built: automatic priority starts a download at
		// PR_DL_HIGH, otherwise it starts at PR_DL_NORMAL.
		CPreferenceStore::DAPPref = automatic;
		CPartFile file;
		EXPECT_EQ(file.GetStatus(), PS_EMPTY);
		EXPECT_FALSE(file.IsPaused());
		EXPECT_FALSE(file.IsStopped());
		EXPECT_TRUE(file.IsHashSetNeeded());
		EXPECT_EQ(file.GetCategory(), 0);
		EXPECT_EQ(file.IsAutoDownPriority(), automatic);
		EXPECT_EQ(file.GetDownloadPriority(), automatic ? PR_DL_HIGH : PR_DL_NORMAL);
		EXPECT_TRUE(file.IsDownload());
		EXPECT_TRUE(file.IsIncomplete());
	}
	CPreferenceStore::DAPPref = saved;
}

TEST_F(PartFileRecordTest, StatusFoldsPausesIn)
{
	// A paused record: the stored paused flag comes from a state file.
	WriteDownload("001.part.met",
		[] {
			StateFile state;
			// TAG_STATUS 1 loads as paused. The one gap spans the whole file: its end tag is 5000,
			// one past the last byte, 4999.
			state.tags = {StrTag(TAG_FILENAME, wxT("p.bin")), IntTag(TAG_FILESIZE, 5000), IntTag(TAG_STATUS, 1),
				PairTag(TAG_GAP_START, 0, 0), PairTag(TAG_GAP_END, 0, 5000)};
			return state;
		}(),
		5000);
	CPartFile file;
	ASSERT_EQ(Load(file, "001.part.met"), 1);
	ASSERT_TRUE(file.IsPaused());

	struct Case {
		uint8_t stored;
		uint8_t reported;
	};
	// The pause hides the empty, ready and waiting statuses, while error, completing and complete
	// show through. GetStatus(true) skips the folding and gives back the stored value.
	const Case cases[] = {
		{PS_EMPTY, PS_PAUSED},
		{PS_READY, PS_PAUSED},
		{PS_WAITINGFORHASH, PS_PAUSED},
		{PS_ERROR, PS_ERROR},
		{PS_COMPLETING, PS_COMPLETING},
		{PS_COMPLETE, PS_COMPLETE},
	};
	for (const Case& c : cases) {
		file.SetStatus(c.stored);
		EXPECT_EQ(file.GetStatus(), c.reported) << int(c.stored);
		EXPECT_EQ(file.GetStatus(true), c.stored) << int(c.stored);
		EXPECT_EQ(file.IsComplete(), c.stored == PS_COMPLETE);
	}
	// The loop ends on PS_COMPLETE; the record goes back to an unfinished status before its
	// destructor runs.
	file.SetStatus(PS_EMPTY);
}

TEST_F(PartFileRecordTest, OldSizeLimit)
{
	CPartFile file;
	// The limit is inclusive: a file of exactly OLD_MAX_FILE_SIZE does not exceed it, one byte
	// more does.
	file.SetFileSize(OLD_MAX_FILE_SIZE);
	EXPECT_FALSE(file.ExceedsOldSizeLimit());
	file.SetFileSize(OLD_MAX_FILE_SIZE + 1);
	EXPECT_TRUE(file.ExceedsOldSizeLimit());
}

TEST_F(PartFileRecordTest, SearchResultTagsThatAreTaken)
{
	CSearchFile result;
	result.SetFileHash(HashOf(0x33));
	result.SetFileName(CFilePath(wxT("song.mp3")));
	result.SetFileSize(4000000);
	result.AddTag(CTag(TAG_MEDIA_ARTIST, wxT("Artist")));
	// From here to the title, each tag is a known media tag with an unusable value: an empty text,
	// a zero length, a zero bitrate, and a number where a text belongs.
	result.AddTag(CTag(TAG_MEDIA_ALBUM, wxString()));
	result.AddTag(CTag(TAG_MEDIA_LENGTH, wxT("0:0")));
	result.AddTag(CTag(TAG_MEDIA_BITRATE, uint64_t(0), 32));
	result.AddTag(CTag(TAG_MEDIA_TITLE, uint64_t(7), 32));
	result.AddTag(CTag(TAG_MEDIA_CODEC, wxT("mp3")));
	result.AddTag(CTag(TAG_FILEFORMAT, wxT("mp3")));
	result.AddTag(CTag(0x99, wxT("unknown")));
	// Must neither be copied as a tag nor replace the size of 4000000 set above.
	result.AddTag(CTag(TAG_FILESIZE, uint64_t(5), 32));

	CPartFile file(&result);
	std::vector<uint8_t> ids;
	for (const CTag& tag : file.GetTags()) {
		ids.push_back(tag.GetNameID());
	}
	// Accepted tags keep the order they were added in; TAG_PARTFILENAME follows them, added when
	// the record gets its part file.
	const std::vector<uint8_t> expected = {TAG_MEDIA_ARTIST, TAG_MEDIA_CODEC, TAG_FILEFORMAT, TAG_PARTFILENAME};
	EXPECT_EQ(ids, expected);
	EXPECT_EQ(file.GetFileHash(), HashOf(0x33));
	EXPECT_EQ(file.GetFileSize(), 4000000u);
	EXPECT_TRUE(tolvo_test::PathExists(File("001.part.met")));

	// Each with a non-zero bitrate and a real length.
	CSearchFile other;
	other.SetFileHash(HashOf(0x34));
	other.SetFileName(CFilePath(wxT("b.mp3")));
	other.SetFileSize(100);
	other.AddTag(CTag(TAG_MEDIA_LENGTH, wxT("3:25")));
	other.AddTag(CTag(TAG_MEDIA_BITRATE, uint64_t(192), 32));
	CPartFile second(&other);
	// Length, bitrate and the part file name. The first record still holds 001, so this one gets
	// 002.
	EXPECT_EQ(second.GetTags().size(), 3u);
	EXPECT_EQ(second.GetPartMetFileName().GetFileSystemName(), wxT("002.part.met"));
}

TEST_F(PartFileRecordTest, SearchResultNameCannotLeaveTheFolder)
{
	CSearchFile result;
	result.SetFileHash(HashOf(0x35));
	result.SetFileName(CFilePath(wxT("../../outside")));
	result.SetFileSize(100);
	CPartFile file(&result);
	// Pins just the absence of the separator, not the name that results.
	EXPECT_EQ(file.GetFileName().GetPrintableName().Find(wxT('/')), wxNOT_FOUND);
}

std::string HexOf(const CMD4Digest& hash)
{
	return hash.EncodeToStdString();
}

TEST_F(PartFileRecordTest, LinkHashSets)
{
	// Ten bytes past one part makes two parts, hence two part hashes.
	const uint64_t size = PARTSIZE + 10;
	const std::vector<CMD4Digest> parts = {HashOf(0x0A), HashOf(0x0B)};
	CMD4Digest fileHash;
	// The file hash is derived from the part hashes, so a link's p= list can be checked against
	// it.
	CKnownFile::ComputeFileHashFromParts(parts, fileHash);
	const std::string base = "ed2k://|file|linked.bin|" + std::to_string(size) + "|" + HexOf(fileHash) + "|";

	{
		CED2KFileLink link(wxString::FromUTF8((base + "p=" + HexOf(parts[0]) + ":" + HexOf(parts[1]) + "|/").c_str()));
		CPartFile file(&link);
		EXPECT_EQ(file.GetPartHashes(), parts);
		EXPECT_FALSE(file.IsHashSetNeeded());
		EXPECT_EQ(file.GetFileName().GetPrintableName(), wxT("linked.bin"));
		EXPECT_EQ(file.GetFileSize(), size);
	}
	{
		tolvo_test::LogCapture log;
		// 0x0C in place of 0x0B no longer combines to the file hash, so the whole list is dropped,
		// the matching first hash included, and a hash set is still needed.
		CED2KFileLink link(wxString::FromUTF8((base + "p=" + HexOf(parts[0]) + ":" + HexOf(HashOf(0x0C)) + "|/").c_str()));
		CPartFile file(&link);
		EXPECT_TRUE(file.GetPartHashes().empty());
		EXPECT_TRUE(file.IsHashSetNeeded());
		EXPECT_TRUE(log.HasLine(wxT("eD2K link contained invalid hashset: ")));
	}
	{
		CED2KFileLink link(wxString::FromUTF8((base + "/").c_str()));
		CPartFile file(&link);
		EXPECT_TRUE(file.IsHashSetNeeded());
	}
}

TEST_F(PartFileRecordTest, DestructorSavesTheState)
{
	std::unique_ptr<CPartFile> file = NewDownload(3 * PARTSIZE);
	// Range ends are inclusive: this completes the first part, and byte PARTSIZE is the first one
	// still missing.
	file->GetGapList().FillRange(0, PARTSIZE - 1);
	// Runs the destructor, which writes the state; loading before this would miss the filled
	// range.
	file.reset();
	CPartFile loaded;
	ASSERT_EQ(Load(loaded, "001.part.met"), 1);
	EXPECT_TRUE(loaded.GetGapList().IsRangeComplete(0, PARTSIZE - 1));
	EXPECT_FALSE(loaded.GetGapList().IsRangeComplete(PARTSIZE, PARTSIZE));
}

} // namespace
