// The flush of the per-tick processing, made on a worker thread while the
// download goes on taking data: what the worker writes, commits and saves,
// what it leaves to the main thread when a write fails, the disk is full or
// a part is bad, and that everything that ends or saves the download waits
// for it. The state file on disk is read back with the tag reader of the
// tests and checked byte for byte against the data file: it must never claim
// a byte that is not right there.

#include "support/DownloadFeeder.h"
#include "support/FailingCommit.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/PartFileTestAccess.h"
#include "support/TempDir.h"

#include "base/Preferences.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "peers/ClientEnums.h"
#include "peers/PeerClient.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using tolvo_test::MakeDownload;
using tolvo_test::ReferenceFile;
using Access = CPartFileTestAccess;

std::string Utf8(const CFilePath& path)
{
	return std::string(path.GetFileSystemName().utf8_str());
}

class BackgroundFlush : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedTemp = CPreferenceStore::TempDir;
		m_savedCheck = CPreferenceStore::CheckDiskspace;
		m_savedMinFree = CPreferenceStore::MinFreeDiskSpace;
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(m_dir.Path().c_str()));
		CPreferenceStore::CheckDiskspace = false;
		CPreferenceStore::MinFreeDiskSpace = 0;
	}
	void TearDown() override
	{
		CPreferenceStore::TempDir = m_savedTemp;
		CPreferenceStore::CheckDiskspace = m_savedCheck;
		CPreferenceStore::MinFreeDiskSpace = m_savedMinFree;
	}

	// Feeds [start, end] in the packets a peer sends; with corrupt set every
	// byte is changed.
	static void Feed(CPartFile& file, const ReferenceFile& reference, uint64_t start, uint64_t end,
		bool corrupt = false)
	{
		std::vector<uint8_t> packet;
		for (uint64_t at = start; at <= end; at += tolvo_test::PACKET_SIZE) {
			const uint64_t last = std::min<uint64_t>(at + tolvo_test::PACKET_SIZE - 1, end);
			packet.assign(reference.At(at), reference.At(last) + 1);
			if (corrupt) {
				for (uint8_t& b : packet) {
					b = static_cast<uint8_t>(~b);
				}
			}
			ASSERT_EQ(file.BufferReceivedData(packet.data(), static_cast<uint32_t>(packet.size()), at, last, nullptr,
						  nullptr),
				packet.size());
		}
	}

	// The first byte the state file on disk claims that the data file does
	// not hold right (-1: none), and the claims.
	static int64_t FirstWrongClaim(const CPartFile& file, const ReferenceFile& reference,
		tolvo_test::StateFileClaims& claims)
	{
		EXPECT_TRUE(tolvo_test::ReadStateFileClaims(Utf8(file.GetFullMetPath()), claims));
		return tolvo_test::FirstWrongClaimedByte(
			claims, reference.bytes, tolvo_test::ReadBytes(Utf8(file.GetDataFilePath())));
	}

	// Whether the state file on disk counts [start, end] as missing.
	static bool ClaimsMissing(const tolvo_test::StateFileClaims& claims, uint64_t start, uint64_t end)
	{
		for (const auto& gap : claims.gaps) {
			if (gap.first <= start && gap.second >= end) {
				return true;
			}
		}
		return false;
	}

	tolvo_test::TempDir m_dir;
	CFilePath m_savedTemp;
	bool m_savedCheck = false;
	uint32_t m_savedMinFree = 0;
};

TEST_F(BackgroundFlush, CommitsAndSavesWhatItTookWhileNewDataWaitsInTheBuffer)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	Feed(*file, reference, 0, PARTSIZE + 99999);
	file->FlushWriteBufferInBackground();
	ASSERT_TRUE(file->IsFlushingInBackground());
	EXPECT_EQ(file->GetBufferedBytes(), 0u);
	// The download goes on taking data while the worker writes.
	Feed(*file, reference, 2 * PARTSIZE, 2 * PARTSIZE + 49999);
	EXPECT_EQ(file->GetBufferedBytes(), 50000u);

	file->FinishBackgroundFlush();
	EXPECT_FALSE(file->IsFlushingInBackground());
	EXPECT_NE(file->GetStatus(true), PS_ERROR);
	EXPECT_TRUE(file->GetGapList().IsPartComplete(0));
	EXPECT_TRUE(Access::CorruptedParts(*file).empty());
	EXPECT_EQ(file->GetBufferedBytes(), 50000u);
	tolvo_test::StateFileClaims claims;
	EXPECT_EQ(FirstWrongClaim(*file, reference, claims), -1);
	// The worker's state file claims what it committed, not what came since.
	EXPECT_FALSE(ClaimsMissing(claims, 0, 0));
	EXPECT_FALSE(ClaimsMissing(claims, PARTSIZE + 99999, PARTSIZE + 99999));
	EXPECT_TRUE(ClaimsMissing(claims, 2 * PARTSIZE, 2 * PARTSIZE + 49999));
	// The previous state file stays as the backup.
	EXPECT_TRUE(file->GetFullMetPath().AppendExtension(wxT(".bak")).FileExists());

	// The next one takes the rest.
	file->FlushWriteBufferInBackground();
	file->FinishBackgroundFlush();
	EXPECT_EQ(FirstWrongClaim(*file, reference, claims), -1);
	EXPECT_FALSE(ClaimsMissing(claims, 2 * PARTSIZE, 2 * PARTSIZE));
}

TEST_F(BackgroundFlush, APartThatFailsItsHashIsMissingAgainAndNeverClaimed)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	Feed(*file, reference, 0, PARTSIZE - 1, true);
	Feed(*file, reference, PARTSIZE, 2 * PARTSIZE - 1);
	file->FlushWriteBufferInBackground();
	file->FinishBackgroundFlush();

	EXPECT_EQ(Access::CorruptedParts(*file), std::vector<uint16_t>{0});
	EXPECT_FALSE(file->GetGapList().IsPartComplete(0));
	EXPECT_TRUE(file->GetGapList().IsPartComplete(1));
	EXPECT_EQ(file->GetLostDueToCorruption(), PARTSIZE);
	tolvo_test::StateFileClaims claims;
	EXPECT_EQ(FirstWrongClaim(*file, reference, claims), -1);
	EXPECT_TRUE(ClaimsMissing(claims, 0, PARTSIZE - 1));
	EXPECT_FALSE(ClaimsMissing(claims, PARTSIZE, PARTSIZE));
}

TEST_F(BackgroundFlush, AFailedWriteMakesTheUnwrittenRangesMissingAndTheDownloadErroneous)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	Feed(*file, reference, 0, 3 * EMBLOCKSIZE - 1);
	Feed(*file, reference, PARTSIZE, PARTSIZE + EMBLOCKSIZE - 1);
	{
		// Writes past the first part fail, and not for lack of space.
		tolvo_test::ScopedFileSizeLimit limit(PARTSIZE);
		ASSERT_TRUE(limit.IsActive());
		file->FlushWriteBufferInBackground();
		ASSERT_TRUE(file->IsFlushingInBackground());
		file->FinishBackgroundFlush();
	}
	EXPECT_EQ(file->GetStatus(true), PS_ERROR);
	EXPECT_FALSE(file->IsInsufficientDiskSpace());
	EXPECT_EQ(file->GetBufferedBytes(), 0u);
	EXPECT_EQ(Access::BufferedEntries(*file), 0u);
	// What was written before the failure stays; the rest is missing again.
	EXPECT_TRUE(file->GetGapList().IsRangeComplete(0, 3 * EMBLOCKSIZE - 1));
	EXPECT_FALSE(file->GetGapList().IsRangeComplete(PARTSIZE, PARTSIZE));
	EXPECT_EQ(file->GetCompletedSize(), 3 * EMBLOCKSIZE);
	tolvo_test::StateFileClaims claims;
	EXPECT_EQ(FirstWrongClaim(*file, reference, claims), -1);
	EXPECT_TRUE(ClaimsMissing(claims, PARTSIZE, PARTSIZE + EMBLOCKSIZE - 1));
}

TEST_F(BackgroundFlush, AFullDiskKeepsTheBufferPausesAndWritesOnceThereIsRoom)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	Feed(*file, reference, 0, 2 * EMBLOCKSIZE - 1);
	// The worker opens the data file by its path: for this flush the path
	// leads to a device where every write fails with "no space left"; the
	// file itself waits under another name.
	const std::string data = Utf8(file->GetDataFilePath());
	ASSERT_EQ(std::rename(data.c_str(), (data + ".aside").c_str()), 0);
	ASSERT_EQ(::symlink("/dev/full", data.c_str()), 0);
	file->FlushWriteBufferInBackground();
	ASSERT_TRUE(file->IsFlushingInBackground());
	file->FinishBackgroundFlush();
	ASSERT_EQ(::unlink(data.c_str()), 0);
	ASSERT_EQ(std::rename((data + ".aside").c_str(), data.c_str()), 0);

	EXPECT_NE(file->GetStatus(true), PS_ERROR);
	EXPECT_TRUE(file->IsPaused());
	EXPECT_TRUE(file->IsInsufficientDiskSpace());
	EXPECT_EQ(file->GetBufferedBytes(), 2 * EMBLOCKSIZE);
	EXPECT_EQ(Access::BufferedEntries(*file), 2 * EMBLOCKSIZE / tolvo_test::PACKET_SIZE);
	const auto gaps = Access::StateFileGaps(*file);
	ASSERT_FALSE(gaps.empty());
	EXPECT_EQ(gaps.front().first, 0u);

	// Room again: the bytes that waited are written.
	file->FlushWriteBufferInBackground();
	file->FinishBackgroundFlush();
	EXPECT_EQ(file->GetBufferedBytes(), 0u);
	tolvo_test::StateFileClaims claims;
	EXPECT_EQ(FirstWrongClaim(*file, reference, claims), -1);
	EXPECT_FALSE(ClaimsMissing(claims, 0, 0));
}

TEST_F(BackgroundFlush, SavingStoppingAndEndingTheDownloadWaitForTheWorker)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	struct Case {
		const char* what;
		void (*act)(std::unique_ptr<CPartFile>&);
	};
	const Case cases[] = {
		{"save", [](std::unique_ptr<CPartFile>& file) { EXPECT_TRUE(file->SaveMetFile()); }},
		{"stop", [](std::unique_ptr<CPartFile>& file) { file->Stop(); }},
		{"flush here", [](std::unique_ptr<CPartFile>& file) { file->FlushWriteBuffer(); }},
		{"end", [](std::unique_ptr<CPartFile>& file) { file.reset(); }},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		auto file = MakeDownload(reference);
		Feed(*file, reference, 0, PARTSIZE + EMBLOCKSIZE - 1);
		file->FlushWriteBufferInBackground();
		ASSERT_TRUE(file->IsFlushingInBackground());
		Feed(*file, reference, 2 * PARTSIZE, 2 * PARTSIZE + EMBLOCKSIZE - 1);
		const CFilePath met = file->GetFullMetPath();
		const CFilePath dataPath = file->GetDataFilePath();
		c.act(file);
		if (file) {
			EXPECT_FALSE(file->IsFlushingInBackground());
		}
		// Whatever it did, the state file it left is right, and a reload
		// finds the first part present.
		tolvo_test::StateFileClaims claims;
		ASSERT_TRUE(tolvo_test::ReadStateFileClaims(Utf8(met), claims));
		EXPECT_EQ(tolvo_test::FirstWrongClaimedByte(claims, reference.bytes, tolvo_test::ReadBytes(Utf8(dataPath))),
			-1);
		EXPECT_FALSE(ClaimsMissing(claims, 0, PARTSIZE - 1));
		file.reset();
		CPartFile reloaded;
		ASSERT_EQ(reloaded.LoadMetFile(met.GetPath(), met.GetFullName()), 1);
		EXPECT_TRUE(reloaded.GetGapList().IsPartComplete(0));
	}
}

TEST_F(BackgroundFlush, ADeleteWaitsForTheWorkerAndLeavesNoFile)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	CPartFile* file = MakeDownload(reference).release();
	Feed(*file, reference, 0, PARTSIZE + EMBLOCKSIZE - 1);
	file->FlushWriteBufferInBackground();
	ASSERT_TRUE(file->IsFlushingInBackground());
	const CFilePath met = file->GetFullMetPath();
	const CFilePath dataPath = file->GetDataFilePath();
	ASSERT_TRUE(file->Delete());
	EXPECT_FALSE(met.FileExists());
	EXPECT_FALSE(dataPath.FileExists());
	EXPECT_FALSE(met.AppendExtension(wxT(".bak")).FileExists());
	EXPECT_FALSE(met.AppendExtension(wxT(".new")).FileExists());
}

// A source that asks for blocks while the last missing bytes of its parts
// wait for their check (in a background flush, or in the buffer until the
// flush here) is told there is nothing left for it. When the check then
// fails, the part is missing again and that source must be asked again:
// left alone it waits the long re-ask time of a source with nothing to
// give, and with the bad source banned nobody delivers the part.
TEST_F(BackgroundFlush, ASourceWithNothingLeftWhileAPartAwaitedItsCheckIsAskedAgainWhenThePartFails)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	const struct {
		const char* what;
		bool background;
	} cases[] = {{"background flush", true}, {"flush here", false}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		auto file = MakeDownload(reference);
		// Parts 1 and 2 are there but for the last block, which another
		// source is sending.
		const uint64_t last = 5 * PARTSIZE / 2 - EMBLOCKSIZE;
		Feed(*file, reference, PARTSIZE, last - 1);
		file->FlushWriteBuffer();
		ASSERT_TRUE(file->GetGapList().IsPartComplete(1));
		RequestedBlock* sending = new RequestedBlock;
		sending->start = last;
		sending->end = 5 * PARTSIZE / 2 - 1;
		sending->fileHash = file->GetFileHash();
		Access::RequestedBlocks(*file).push_back(sending);

		// good has every part, partial only the parts already complete.
		CClientRef good(new CPeerClient(CI2PAddress(), CI2PAddress(), file.get(), 1));
		CClientRef partial(new CPeerClient(CI2PAddress(), CI2PAddress(), file.get(), 1));
		CBitArray all(3);
		all.Set(0);
		all.Set(1);
		all.Set(2);
		CBitArray later(3);
		later.Set(1);
		later.Set(2);
		good->SetPartStatus(all);
		partial->SetPartStatus(later);
		for (const CClientRef& source : {good, partial}) {
			Access::Sources(*file).insert(source);
			source->ChangeDownloadState(DS_DOWNLOADING);
			source->SetLastAskedTime(12345);
		}

		// Part 0 arrives, bad, and waits for its check.
		Feed(*file, reference, 0, PARTSIZE - 1, true);
		if (c.background) {
			file->FlushWriteBufferInBackground();
			ASSERT_TRUE(file->IsFlushingInBackground());
		}
		// Meanwhile both ask for more: every byte is present or on its way
		// to the disk, so there is nothing to give them.
		for (const CClientRef& source : {good, partial}) {
			std::vector<RequestedBlock*> blocks;
			uint16_t count = 3;
			EXPECT_FALSE(file->SelectBlocksForSource(*source, blocks, count));
			source->ChangeDownloadState(DS_NONEEDEDPARTS);
		}

		// The check ends: part 0 is bad and missing again.
		if (c.background) {
			file->FinishBackgroundFlush();
		} else {
			file->FlushWriteBuffer();
		}
		EXPECT_EQ(Access::CorruptedParts(*file), std::vector<uint16_t>{0});
		EXPECT_FALSE(file->GetGapList().IsPartComplete(0));
		// The source that has part 0 is due for a new ask on the next pass
		// over the sources, and gets part 0's blocks then; the other still
		// has nothing we need.
		EXPECT_EQ(good->GetDownloadState(), DS_NONE);
		EXPECT_EQ(good->GetLastAskedTime(), 0u);
		EXPECT_EQ(partial->GetDownloadState(), DS_NONEEDEDPARTS);
		EXPECT_EQ(partial->GetLastAskedTime(), 12345u);
		std::vector<RequestedBlock*> blocks;
		uint16_t count = 3;
		good->SetCurrentPart(0xFFFF);
		EXPECT_TRUE(file->SelectBlocksForSource(*good, blocks, count));
		ASSERT_EQ(count, 3u);
		EXPECT_EQ(blocks.front()->start, 0u);
		Access::Sources(*file).clear();
	}
}

// A commit of the data file that fails leaves the disk's hold on the bytes
// written since the last good commit unknown (the system reports it once;
// the next commit may well succeed). Whichever flush meets it, those bytes
// are missing again, the download is erroneous with the failure logged,
// and no state file saved then or later claims them; what was committed
// before stays.
TEST_F(BackgroundFlush, AFailedCommitOfTheDataFileMakesItsBytesMissingAndNoStateFileClaimsThem)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	const struct {
		const char* what;
		// The bytes of the failing flush, a whole part or not.
		uint64_t start;
		uint64_t end;
		bool background;
	} cases[] = {
		{"flush here finishing a part", 0, PARTSIZE + EMBLOCKSIZE - 1, false},
		{"flush here finishing no part", PARTSIZE, PARTSIZE + 3 * EMBLOCKSIZE - 1, false},
		{"background flush", 0, PARTSIZE + EMBLOCKSIZE - 1, true},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		auto file = MakeDownload(reference);
		// Committed before: the start of the last part.
		Feed(*file, reference, 2 * PARTSIZE, 2 * PARTSIZE + EMBLOCKSIZE - 1);
		file->FlushWriteBuffer();
		ASSERT_NE(file->GetStatus(true), PS_ERROR);

		Feed(*file, reference, c.start, c.end);
		tolvo_test::LogCapture log;
		tolvo_test::FailNextCommits(Utf8(file->GetDataFilePath()), 1);
		if (c.background) {
			file->FlushWriteBufferInBackground();
			ASSERT_TRUE(file->IsFlushingInBackground());
			file->FinishBackgroundFlush();
		} else {
			file->FlushWriteBuffer();
		}
		EXPECT_EQ(tolvo_test::CommitFailuresLeft(), 0);
		tolvo_test::FailNextCommits(std::string(), 0);

		EXPECT_EQ(file->GetStatus(true), PS_ERROR);
		EXPECT_TRUE(log.HasLine(wxT("Failed to flush the .part file"))) << log.GetText();
		EXPECT_FALSE(file->GetGapList().IsRangeComplete(c.start, c.start));
		EXPECT_FALSE(file->GetGapList().IsRangeComplete(c.end, c.end));
		EXPECT_TRUE(file->GetGapList().IsRangeComplete(2 * PARTSIZE, 2 * PARTSIZE + EMBLOCKSIZE - 1));
		// Not judged: the bytes are not known to be bad, only not safe.
		EXPECT_TRUE(Access::CorruptedParts(*file).empty());
		EXPECT_EQ(file->GetLostDueToCorruption(), 0u);

		// The state file on disk, and one saved now that the disk commits
		// again, hold them missing.
		tolvo_test::StateFileClaims claims;
		EXPECT_EQ(FirstWrongClaim(*file, reference, claims), -1);
		EXPECT_TRUE(ClaimsMissing(claims, c.start, c.end));
		EXPECT_TRUE(file->SaveMetFile());
		EXPECT_EQ(FirstWrongClaim(*file, reference, claims), -1);
		EXPECT_TRUE(ClaimsMissing(claims, c.start, c.end));
		EXPECT_FALSE(ClaimsMissing(claims, 2 * PARTSIZE, 2 * PARTSIZE));
	}
}

} // namespace
