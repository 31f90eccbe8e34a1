#include "support/PartFileTestAccess.h"
#include "support/TempDir.h"

#include "base/Preferences.h"
#include "files/FileArea.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "base/I2PAddress.h"
#include "peers/PeerClient.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

namespace {

using tolvo_test::MakeDownload;
using tolvo_test::ReferenceFile;
using Access = CPartFileTestAccess;

constexpr uint32_t LastBlockOfPart = PARTSIZE - 52 * EMBLOCKSIZE;

// Downloads in a temporary folder of their own, with the disk-space rules
// that let writes through.
class PartFileBlocksTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedTemp = CPreferenceStore::TempDir;
		m_savedCheck = CPreferenceStore::CheckDiskspace;
		m_savedMinFree = CPreferenceStore::MinFreeDiskSpace;
		m_savedPreview = CPreferenceStore::PreviewPrio;
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(m_dir.Path().c_str()));
		CPreferenceStore::CheckDiskspace = false;
		CPreferenceStore::MinFreeDiskSpace = 0;
		CPreferenceStore::PreviewPrio = false;
	}
	void TearDown() override
	{
		CPreferenceStore::TempDir = m_savedTemp;
		CPreferenceStore::CheckDiskspace = m_savedCheck;
		CPreferenceStore::MinFreeDiskSpace = m_savedMinFree;
		CPreferenceStore::PreviewPrio = m_savedPreview;
	}

	// Makes the part's bytes [start, end] (relative) present.
	static void Fill(CPartFile& file, uint16_t part, uint64_t start, uint64_t end)
	{
		file.GetGapList().FillRange(uint64_t(part) * PARTSIZE + start, uint64_t(part) * PARTSIZE + end);
		file.UpdateCompletedInfos();
	}

	// count sources in the download's source set.
	void AddSources(CPartFile& file, size_t count)
	{
		for (size_t i = 0; i < count; ++i) {
			Access::Sources(file).insert(CClientRef(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0)));
		}
	}

	// Every requested block of the download, freed (the tests stand in for
	// the sources that would hold them).
	static void ReleaseBlocks(CPartFile& file)
	{
		for (RequestedBlock* block : Access::RequestedBlocks(file)) {
			delete block;
		}
		Access::RequestedBlocks(file).clear();
	}

	tolvo_test::TempDir m_dir;
	CFilePath m_savedTemp;
	bool m_savedCheck = false;
	uint32_t m_savedMinFree = 0;
	bool m_savedPreview = false;
};

TEST_F(PartFileBlocksTest, BlocksFollowTheGridOfEachPart)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);

	struct Case {
		uint16_t part;
		size_t blocks;
		uint32_t lastBlockSize;
	};
	// A full part: 52 blocks of EMBLOCKSIZE and a shorter last one; the
	// half part at the end: 26 full blocks and the rest.
	const Case cases[] = {{0, 53, LastBlockOfPart}, {1, 53, LastBlockOfPart},
		{2, 27, PARTSIZE / 2 - 26 * EMBLOCKSIZE}};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.part);
		const uint64_t partStart = uint64_t(c.part) * PARTSIZE;
		std::vector<RequestedBlock*> blocks;
		RequestedBlock block;
		while (file->GetNextEmptyBlockInPart(c.part, &block)) {
			ASSERT_LE(blocks.size(), 60u);
			blocks.push_back(new RequestedBlock(block));
			Access::RequestedBlocks(*file).push_back(blocks.back());
		}
		ASSERT_EQ(blocks.size(), c.blocks);
		EXPECT_EQ(blocks.front()->start, partStart);
		EXPECT_EQ(blocks.front()->end, partStart + EMBLOCKSIZE - 1);
		EXPECT_EQ(blocks.front()->fileHash, reference.fileHash);
		EXPECT_EQ(blocks.back()->end - blocks.back()->start + 1, c.lastBlockSize);
		EXPECT_EQ(blocks.back()->end, partStart + file->GetPartSize(c.part) - 1);
		for (size_t i = 1; i < blocks.size(); ++i) {
			EXPECT_EQ(blocks[i]->start, blocks[i - 1]->end + 1);
		}
	}
	EXPECT_FALSE(file->GetNextEmptyBlockInPart(3, nullptr));
	ReleaseBlocks(*file);
}

TEST_F(PartFileBlocksTest, BlockWithinAGapSkipsWhatIsRequested)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	const uint64_t ps = PARTSIZE;
	// Part 1 holds the one gap [ps + 100, ps + 200000].
	Fill(*file, 1, 0, 99);
	Fill(*file, 1, 200001, PARTSIZE - 1);

	RequestedBlock block;
	ASSERT_TRUE(file->GetNextEmptyBlockInPart(1, &block));
	EXPECT_EQ(block.start, ps + 100);
	EXPECT_EQ(block.end, ps + 184319);
	Access::RequestedBlocks(*file).push_back(new RequestedBlock(block));

	ASSERT_TRUE(file->GetNextEmptyBlockInPart(1, &block));
	EXPECT_EQ(block.start, ps + 184320);
	EXPECT_EQ(block.end, ps + 200000);
	Access::RequestedBlocks(*file).push_back(new RequestedBlock(block));
	EXPECT_FALSE(file->GetNextEmptyBlockInPart(1, &block));

	// Overlap, not containment, counts as requested.
	EXPECT_TRUE(file->IsAlreadyRequested(ps + 184319, ps + 184319));
	EXPECT_TRUE(file->IsAlreadyRequested(ps, ps + 100));
	EXPECT_FALSE(file->IsAlreadyRequested(ps, ps + 99));
	EXPECT_FALSE(file->IsAlreadyRequested(ps + 200001, ps + 300000));

	// Removal forgets only the blocks that contain the range.
	std::list<RequestedBlock*> held = file->GetRequestedBlocks();
	file->RemoveRequestedBlock(ps + 90, ps + 184319);
	EXPECT_EQ(file->GetRequestedBlocks().size(), 2u);
	file->RemoveRequestedBlock(ps + 200, ps + 300);
	EXPECT_EQ(file->GetRequestedBlocks().size(), 1u);
	EXPECT_EQ(file->GetRequestedBlocks().front()->start, ps + 184320);
	for (RequestedBlock* b : held) {
		delete b;
	}
	Access::RequestedBlocks(*file).clear();
}

TEST_F(PartFileBlocksTest, RanksFollowRarityCompletionAndRequests)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	// Part 0 is 40 % complete.
	Fill(*file, 0, 0, 40 * 97280 - 1);

	struct Case {
		size_t sources;
		uint16_t frequency;
		uint16_t rank;
	};
	const Case cases[] = {
		// 150 sources: very rare up to 15, rare up to 30.
		{150, 10, 25 * 10 + 100 + 1 - 40},
		{150, 15, 25 * 15 + 100 + 1 - 40},
		{150, 16, 25 * 16 + 100 + 10101 - 40},
		{150, 30, 25 * 30 + 100 + 10101 - 40},
		{150, 31, 20100 - 40},
		// 1000 sources: 20 and 40.
		{1000, 20, 25 * 20 + 100 + 1 - 40},
		{1000, 21, 25 * 21 + 100 + 10101 - 40},
		{1000, 40, 25 * 40 + 100 + 10101 - 40},
		{1000, 41, 20100 - 40},
		// 5 sources: the bound is raised to 1, rare 2.
		{5, 1, 25 + 100 + 1 - 40},
		{5, 2, 50 + 100 + 10101 - 40},
		{5, 3, 20100 - 40},
	};
	size_t have = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.sources << " sources, frequency " << c.frequency);
		if (c.sources != have) {
			Access::Sources(*file).clear();
			AddSources(*file, c.sources);
			have = c.sources;
		}
		EXPECT_EQ(Access::Rank(*file, 0, c.frequency), c.rank);
	}

	// A requested block in the part moves it back, unless the part is very
	// rare.
	Access::Sources(*file).clear();
	AddSources(*file, 150);
	RequestedBlock block;
	ASSERT_TRUE(file->GetNextEmptyBlockInPart(0, &block));
	Access::RequestedBlocks(*file).push_back(new RequestedBlock(block));
	EXPECT_EQ(Access::Rank(*file, 0, 10), 311);
	EXPECT_EQ(Access::Rank(*file, 0, 20), 25 * 20 + 100 + 30101 - 40);
	EXPECT_EQ(Access::Rank(*file, 0, 31), 40000 + 40);
	ReleaseBlocks(*file);
}

TEST_F(PartFileBlocksTest, PreviewPriorityMakesTheEndsOfAVideoCritical)
{
	CPreferenceStore::PreviewPrio = true;
	struct Case {
		uint64_t size;
		const wchar_t* name;
		uint16_t part;
		bool critical;
	};
	const Case cases[] = {
		{5 * PARTSIZE / 2, L"movie.avi", 0, true},
		{5 * PARTSIZE / 2, L"movie.avi", 2, true},
		// The last part is long enough for the one before to be a middle part.
		{5 * PARTSIZE / 2, L"movie.avi", 1, false},
		{2 * PARTSIZE + 1000, L"movie.avi", 1, true},
		{5 * PARTSIZE / 2, L"music.mp3", 0, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << " " << c.name << " part " << c.part);
		ReferenceFile reference(c.size, 3);
		auto file = MakeDownload(reference, c.name);
		AddSources(*file, 150);
		// Frequency 20 of 150 is rare, not very rare: a critical part ranks
		// 10100 - percent instead. A short part counts its bytes beyond the
		// file as present.
		const uint16_t percent = static_cast<uint16_t>((PARTSIZE - file->GetPartSize(c.part)) / 97280);
		EXPECT_EQ(Access::Rank(*file, c.part, 20), (c.critical ? 10100 : 25 * 20 + 100 + 10101) - percent);
	}
}

TEST_F(PartFileBlocksTest, SelectionAsksTheRarestPartFirstAndTakesTheFirstOfATie)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	AddSources(*file, 10);
	CClientRef source(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));

	// Without a part map nothing is chosen.
	std::vector<RequestedBlock*> blocks;
	uint16_t count = 3;
	EXPECT_FALSE(file->SelectBlocksForSource(*source, blocks, count));
	EXPECT_EQ(count, 0u);
	EXPECT_TRUE(blocks.empty());

	CBitArray parts(3);
	parts.Set(0);
	parts.Set(2);
	source->SetPartStatus(parts);
	Access::Availability(*file) = {3, 1, 1};
	count = 3;
	ASSERT_TRUE(file->SelectBlocksForSource(*source, blocks, count));
	ASSERT_EQ(count, 3u);
	EXPECT_EQ(source->GetCurrentPart(), 2u);
	for (size_t i = 0; i < blocks.size(); ++i) {
		EXPECT_EQ(blocks[i]->start, 2 * PARTSIZE + i * EMBLOCKSIZE);
	}
	EXPECT_EQ(file->GetRequestedBlocks().size(), 3u);

	// Two parts of equal rank: the first is taken.
	CClientRef other(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));
	CBitArray all(3);
	all.Set(0);
	all.Set(1);
	other->SetPartStatus(all);
	Access::Availability(*file) = {2, 2, 1};
	std::vector<RequestedBlock*> more;
	count = 1;
	ASSERT_TRUE(file->SelectBlocksForSource(*other, more, count));
	EXPECT_EQ(other->GetCurrentPart(), 0u);
	EXPECT_EQ(more.front()->start, 0u);

	// A source whose parts are all complete has nothing to give.
	Fill(*file, 0, 0, PARTSIZE - 1);
	Fill(*file, 1, 0, PARTSIZE - 1);
	other->SetCurrentPart(0xFFFF);
	std::vector<RequestedBlock*> none;
	count = 2;
	EXPECT_FALSE(file->SelectBlocksForSource(*other, none, count));
	EXPECT_EQ(count, 0u);
	ReleaseBlocks(*file);
}

TEST_F(PartFileBlocksTest, TiedPartsAreDrawnFromTheRandomPool)
{
	// The C library's generator starts alike after every restart; the
	// choice among tied parts must not follow it. Four tied parts: any of
	// the first three may be taken, never the last (the short last part of
	// the file is not offered).
	const ReferenceFile reference(9 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	AddSources(*file, 10);
	Access::Availability(*file) = {2, 2, 2, 2, 2};
	CBitArray all(5);
	for (uint16_t part = 0; part < 4; ++part) {
		all.Set(part);
	}
	std::set<uint16_t> chosen;
	for (int trial = 0; trial < 64; ++trial) {
		std::srand(1);
		CClientRef source(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));
		source->SetPartStatus(all);
		std::vector<RequestedBlock*> blocks;
		uint16_t count = 1;
		ASSERT_TRUE(file->SelectBlocksForSource(*source, blocks, count));
		chosen.insert(source->GetCurrentPart());
		ReleaseBlocks(*file);
	}
	EXPECT_GE(chosen.size(), 2u);
	EXPECT_EQ(0u, chosen.count(3));
	Access::Sources(*file).clear();
}

TEST_F(PartFileBlocksTest, ReceivedDataIsBufferedOnceAndRefusedWhenPresent)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	RequestedBlock block;
	ASSERT_TRUE(file->GetNextEmptyBlockInPart(0, &block));
	RequestedBlock* requested = new RequestedBlock(block);
	Access::RequestedBlocks(*file).push_back(requested);

	// Compressed: 1000 bytes arrived for the whole block.
	EXPECT_EQ(file->BufferReceivedData(reference.At(0), 1000, 0, EMBLOCKSIZE - 1, requested, nullptr), EMBLOCKSIZE);
	EXPECT_EQ(file->GetTransferred(), 1000u);
	EXPECT_EQ(file->GetGainDueToCompression(), EMBLOCKSIZE - 1000u);
	EXPECT_EQ(requested->transferred, EMBLOCKSIZE);
	EXPECT_EQ(file->GetBufferedBytes(), EMBLOCKSIZE);
	EXPECT_EQ(file->GetCompletedSize(), EMBLOCKSIZE);

	// The same range again: refused, but counted as transferred.
	EXPECT_EQ(file->BufferReceivedData(reference.At(0), EMBLOCKSIZE, 0, EMBLOCKSIZE - 1, nullptr, nullptr), 0u);
	EXPECT_EQ(file->GetTransferred(), 1000u + EMBLOCKSIZE);
	EXPECT_EQ(file->GetBufferedBytes(), EMBLOCKSIZE);
	EXPECT_EQ(Access::BufferedEntries(*file), 1u);

	// Ranges a sender cannot claim: reversed, past the end.
	const uint64_t size = reference.Size();
	EXPECT_EQ(file->BufferReceivedData(reference.At(0), 10, 20, 10, nullptr, nullptr), 0u);
	EXPECT_EQ(file->BufferReceivedData(reference.At(size - 10), 11, size - 10, size, nullptr, nullptr), 0u);
	EXPECT_EQ(Access::BufferedEntries(*file), 1u);

	// A range that crosses into an incomplete part is taken.
	EXPECT_EQ(file->BufferReceivedData(reference.At(PARTSIZE - 10), 20, PARTSIZE - 10, PARTSIZE + 9, nullptr, nullptr),
		20u);
	EXPECT_EQ(Access::BufferedEntries(*file), 2u);

	// Data into a complete part is refused, also when it begins before it.
	Fill(*file, 2, 0, PARTSIZE / 2 - 1);
	EXPECT_TRUE(file->GetGapList().IsPartComplete(2));
	EXPECT_EQ(
		file->BufferReceivedData(reference.At(2 * PARTSIZE + 10), 10, 2 * PARTSIZE + 10, 2 * PARTSIZE + 19, nullptr, nullptr),
		0u);
	EXPECT_EQ(
		file->BufferReceivedData(reference.At(2 * PARTSIZE - 10), 20, 2 * PARTSIZE - 10, 2 * PARTSIZE + 9, nullptr, nullptr),
		0u);
	EXPECT_EQ(Access::BufferedEntries(*file), 2u);

	file->FlushWriteBuffer();
	EXPECT_EQ(file->GetBufferedBytes(), 0u);
	CFileArea area;
	ASSERT_TRUE(file->ReadArea(area, 0, EMBLOCKSIZE));
	EXPECT_EQ(std::memcmp(area.GetBuffer(), reference.At(0), EMBLOCKSIZE), 0);
	ReleaseBlocks(*file);
}

TEST_F(PartFileBlocksTest, ReadAreaStaysInsideTheFile)
{
	const ReferenceFile reference(PARTSIZE / 2);
	auto file = MakeDownload(reference);
	const uint64_t size = reference.Size();
	CFileArea area;
	EXPECT_TRUE(file->ReadArea(area, size - 10, 10));
	EXPECT_EQ(area.GetSize(), 10u);
	EXPECT_FALSE(file->ReadArea(area, size - 10, 11));
	EXPECT_FALSE(file->ReadArea(area, size + 1, 0));
	// An offset near the top of the range must not wrap around.
	EXPECT_FALSE(file->ReadArea(area, UINT64_MAX - 5, 10));
}

TEST_F(PartFileBlocksTest, FreeSpaceBelowOnePartIsNeverEnough)
{
	const ReferenceFile reference(PARTSIZE / 2);
	auto file = MakeDownload(reference);

	// The temporary folder has room: enough while checking is off, and with
	// it on while the reserve fits.
	EXPECT_TRUE(file->CheckFreeDiskSpace(0));
	CPreferenceStore::CheckDiskspace = true;
	EXPECT_TRUE(file->CheckFreeDiskSpace(1000));
	CPreferenceStore::MinFreeDiskSpace = 0xFFFFFFFFu;
	EXPECT_FALSE(file->CheckFreeDiskSpace(0));
	CPreferenceStore::CheckDiskspace = false;

	// A volume with nothing free (procfs) fails even with checking off; so
	// does a folder whose free space cannot be found.
	file->SetFilePath(CFilePath(wxT("/proc")));
	EXPECT_FALSE(file->CheckFreeDiskSpace(0));
	file->SetFilePath(CFilePath(wxString::FromUTF8(m_dir.File("missing/deeper").c_str())));
	EXPECT_FALSE(file->CheckFreeDiskSpace(0));
	file->SetFilePath(CPreferenceStore::TempDir);
}

TEST_F(PartFileBlocksTest, NeededSpaceIsWhatTheDataFileLacks)
{
	const ReferenceFile reference(PARTSIZE / 2);
	auto file = MakeDownload(reference);
	EXPECT_EQ(file->GetNeededSpace(), 0u);
	ASSERT_TRUE(Access::DataFile(*file).SetLength(1000));
	EXPECT_EQ(file->GetNeededSpace(), reference.Size() - 1000);
}

TEST_F(PartFileBlocksTest, AFailedWriteMakesItsRangesMissingAgain)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	const CFilePath dataPath = file->GetDataFilePath();
	// The data file opened read-only: every write fails, and not for space.
	CFileAutoClose& data = Access::DataFile(*file);
	ASSERT_TRUE(data.Close());
	ASSERT_TRUE(data.Open(dataPath, CFile::OPEN_READ));

	ASSERT_EQ(file->BufferReceivedData(reference.At(0), EMBLOCKSIZE, 0, EMBLOCKSIZE - 1, nullptr, nullptr),
		EMBLOCKSIZE);
	ASSERT_EQ(file->BufferReceivedData(reference.At(PARTSIZE), 100, PARTSIZE, PARTSIZE + 99, nullptr, nullptr), 100u);
	EXPECT_TRUE(file->GetGapList().IsRangeComplete(0, EMBLOCKSIZE - 1));
	file->FlushWriteBuffer();

	EXPECT_EQ(file->GetStatus(true), PS_ERROR);
	EXPECT_EQ(file->GetBufferedBytes(), 0u);
	EXPECT_EQ(Access::BufferedEntries(*file), 0u);
	EXPECT_EQ(file->GetGapList().GetGapSize(), reference.Size());
	EXPECT_EQ(file->GetCompletedSize(), 0u);
}

TEST_F(PartFileBlocksTest, AFullDiskKeepsTheBufferAndPausesForSpace)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);
	const CFilePath dataPath = file->GetDataFilePath();
	CFileAutoClose& data = Access::DataFile(*file);
	ASSERT_TRUE(data.Close());
	// Every write to this device fails with "no space left".
	ASSERT_TRUE(data.Open(CFilePath(wxT("/dev/full")), CFile::OPEN_READ_WRITE));

	ASSERT_EQ(file->BufferReceivedData(reference.At(0), EMBLOCKSIZE, 0, EMBLOCKSIZE - 1, nullptr, nullptr),
		EMBLOCKSIZE);
	file->FlushWriteBuffer();

	EXPECT_NE(file->GetStatus(true), PS_ERROR);
	EXPECT_EQ(file->GetBufferedBytes(), EMBLOCKSIZE);
	EXPECT_EQ(Access::BufferedEntries(*file), 1u);
	// Pause(true) is the command side's: paused for lack of space.
	EXPECT_TRUE(file->IsPaused());
	EXPECT_TRUE(file->IsInsufficientDiskSpace());
	// The state file would list the unwritten block as missing.
	const auto gaps = Access::StateFileGaps(*file);
	ASSERT_FALSE(gaps.empty());
	EXPECT_EQ(gaps.front().first, 0u);

	// Space is back: the next flush writes what waited. (Committing to the
	// device fails, so its close reports false.)
	data.Close();
	ASSERT_TRUE(data.Open(dataPath, CFile::OPEN_READ_WRITE));
	file->FlushWriteBuffer();
	EXPECT_EQ(file->GetBufferedBytes(), 0u);
	CFileArea area;
	ASSERT_TRUE(file->ReadArea(area, 0, EMBLOCKSIZE));
	EXPECT_EQ(std::memcmp(area.GetBuffer(), reference.At(0), EMBLOCKSIZE), 0);
	EXPECT_TRUE(file->GetGapList().IsRangeComplete(0, EMBLOCKSIZE - 1));
}

TEST_F(PartFileBlocksTest, NoFreeSpaceBeforeAFlushWritesNothing)
{
	const ReferenceFile reference(PARTSIZE / 2);
	auto file = MakeDownload(reference);
	ASSERT_EQ(file->BufferReceivedData(reference.At(0), 100, 0, 99, nullptr, nullptr), 100u);
	CPreferenceStore::CheckDiskspace = true;
	CPreferenceStore::MinFreeDiskSpace = 0xFFFFFFFFu;
	file->FlushWriteBuffer();
	EXPECT_EQ(file->GetBufferedBytes(), 100u);
	EXPECT_TRUE(file->IsInsufficientDiskSpace());
	CPreferenceStore::CheckDiskspace = false;
	file->FlushWriteBuffer();
	EXPECT_EQ(file->GetBufferedBytes(), 0u);
}

} // namespace
