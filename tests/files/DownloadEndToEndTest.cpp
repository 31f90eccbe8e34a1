// A download from start to finish on a headless node: the link arrives in
// the "ED2KLinks" hand-over file, the blocks of a generated reference file
// come in through the entry point peers use (some of them corrupted by one
// sender), the corrupt part is found by its MD4, repaired from AICH recovery
// data, the corruption black box names the sender, and the real hashing and
// completion tasks move a byte-identical file into the incoming folder.

#include "app/App.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/TaskScheduler.h"
#include "files/CorruptionBlackBox.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "peers/PeerClient.h"
#include "support/Destinations.h"
#include "support/DownloadFeeder.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"
#include "support/SkipOrFail.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using tolvo_test::BlockRange;

constexpr int WAIT_MS = 120000; // a guard only: the tests run under sanitizers

std::string Utf8(const wxString& text)
{
	return std::string(text.utf8_str());
}

// The output of a shell command, empty when it could not run.
std::string CommandOutput(const std::string& command)
{
	std::string out;
	if (FILE* pipe = ::popen(command.c_str(), "r")) {
		char buffer[512];
		while (std::fgets(buffer, sizeof buffer, pipe)) {
			out += buffer;
		}
		::pclose(pipe);
	}
	return out;
}

// A node in a fresh configuration folder, the reference file beside it.
class DownloadEndToEnd : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_bridge.Start());
		SetQuitRequested(false);
		tolvo_test::WriteNodeConfig(ConfigDir(), m_bridge.Port());
		// An earlier node of this process terminated the scheduler at its exit.
		CTaskScheduler::Start();
		ASSERT_TRUE(m_node.Start(ConfigDir()));
		CPreferenceStore::NewVersionCheck = false;
		ASSERT_NE(g_app->downloadQueue, nullptr);
	}

	void TearDown() override
	{
		m_senders.clear();
		m_node.Stop();
		m_loop.Pump(0);
		m_bridge.Stop();
		CPreferenceStore::NewVersionCheck = true;
	}

	std::string ConfigDir() const { return m_dir.File("cfg"); }
	std::string TempFolder() const { return Utf8(CPreferenceStore::TempDir.GetFileSystemName()); }
	std::string IncomingFolder() const { return Utf8(CPreferenceStore::IncomingDir.GetFileSystemName()); }

	// Writes the reference file and computes its hashes.
	void MakeReference(uint64_t size, uint32_t seed)
	{
		m_reference = tolvo_test::MakeReferenceBytes(size, seed);
		m_referencePath = m_dir.File("reference.bin");
		ASSERT_TRUE(tolvo_test::WriteBytes(m_referencePath, m_reference));
		ASSERT_TRUE(tolvo_test::HashReference(m_referencePath, size, m_hashes));
	}

	// Hands the link over the way a second instance does and lets the queue
	// poll it.
	CPartFile* AddThroughLinksFile(const wxString& link)
	{
		tolvo_test::WriteFileBytes(ConfigDir() + "/ED2KLinks", Utf8(link) + "\n");
		CDownloadQueue& queue = *g_app->downloadQueue;
		m_loop.PumpUntil([&] {
			queue.Process();
			return queue.GetFileCount() > 0;
		}, WAIT_MS);
		return queue.GetFileCount() == 1 ? queue.GetFileByIndex(0) : nullptr;
	}

	// Sources with distinct real destinations.
	void MakeSenders(CPartFile* download, size_t count)
	{
		const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(pairs.size(), count);
		for (size_t i = 0; i < count; ++i) {
			m_senders.emplace_back(
				new CPeerClient(CI2PAddress(wxString::FromUTF8(pairs[i].pub.c_str())), CI2PAddress(), download, 1));
			ASSERT_TRUE(m_senders.back()->GetTCPDestination().IsValid());
		}
		ASSERT_NE(m_senders[0]->GetDestinationCode(), m_senders[1]->GetDestinationCode());
	}

	// Waits until the download is complete (or failed); its final status.
	uint8_t WaitForCompletion(const CMD4Digest& hash)
	{
		CDownloadQueue& queue = *g_app->downloadQueue;
		uint8_t status = PS_EMPTY;
		m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			const CPartFile* file = queue.GetFileByHash(hash);
			status = file ? file->GetStatus(true) : static_cast<uint8_t>(PS_UNKNOWN);
			return status == PS_COMPLETE || status == PS_ERROR;
		}, WAIT_MS);
		return status;
	}

	void ExpectIdenticalToReference(const std::string& path)
	{
		EXPECT_EQ(0, std::system(("cmp -s '" + m_referencePath + "' '" + path + "'").c_str())) << path;
		// rhash prints the eD2k hash in lower case.
		const std::string rhash = CommandOutput("rhash --printf '%{ed2k}' '" + path + "' 2>/dev/null");
		if (!rhash.empty()) {
			EXPECT_EQ(wxString::FromUTF8(rhash.c_str()).Upper(), m_hashes.fileHash.Encode());
		} else {
			// By hand the own hasher stands in for the missing outside one.
			EXPECT_FALSE(tolvo_test::RunningInCI()) << "rhash is not installed";
			tolvo_test::ReferenceHashes hashes;
			ASSERT_TRUE(tolvo_test::HashReference(path, m_reference.size(), hashes));
			EXPECT_EQ(hashes.fileHash, m_hashes.fileHash);
		}
	}

	tolvo_test::TempDir m_dir;
	tolvo_test::EventLoopFixture m_loop;
	tolvo_test::LogCapture m_log;
	tolvo_test::SamBridgeEmulator m_bridge;
	tolvo_test::HeadlessApp m_node;
	std::vector<uint8_t> m_reference;
	std::string m_referencePath;
	tolvo_test::ReferenceHashes m_hashes;
	std::vector<CClientRef> m_senders;
};

} // namespace

TEST_F(DownloadEndToEnd, CorruptPartIsRepairedByAICHAndTheFileCompletesIdentical)
{
	ASSERT_NO_FATAL_FAILURE(MakeReference(tolvo_test::REFERENCE_SIZE, 7));
	const wxString name = wxT("reference.bin");
	CPartFile* download = AddThroughLinksFile(tolvo_test::BuildED2KLink(name, m_reference.size(), m_hashes));
	ASSERT_NE(download, nullptr);
	EXPECT_EQ(download->GetFileHash(), m_hashes.fileHash);
	EXPECT_EQ(download->GetPartMetFileName().GetFileSystemName(), wxT("001.part.met"));
	EXPECT_TRUE(wxFileExists(wxString::FromUTF8((TempFolder() + "/001.part").c_str())));
	EXPECT_TRUE(wxFileExists(wxString::FromUTF8((TempFolder() + "/001.part.met").c_str())));
	// The link carried the part hashes and the AICH master hash.
	EXPECT_FALSE(download->IsHashSetNeeded());
	ASSERT_EQ(download->GetPartHashes().size(), m_hashes.partHashes.size());
	CSHAHashSet& aich = *download->GetAICHHashset();
	ASSERT_TRUE(aich.HasValidMasterHash());
	EXPECT_EQ(aich.GetMasterHash(), m_hashes.aichMaster);
	EXPECT_TRUE(aich.GetStatus() == AICH_TRUSTED || aich.GetStatus() == AICH_VERIFIED);

	ASSERT_NO_FATAL_FAILURE(MakeSenders(download, 3));
	CPeerClient& good1 = *m_senders[0];
	CPeerClient& good2 = *m_senders[1];
	CPeerClient& liar = *m_senders[2];

	// Part 1 gets two blocks from the liar, both corrupted; everything else
	// is good and comes from the other two.
	const std::vector<BlockRange> blocks = tolvo_test::GridBlocks(m_reference.size());
	ASSERT_EQ(blocks.size(), 3u * BLOCKS_PER_PART + 1u);
	const size_t bad1 = BLOCKS_PER_PART + 5;
	const size_t bad2 = BLOCKS_PER_PART + 40;
	for (size_t i = 0; i < blocks.size(); ++i) {
		const bool bad = i == bad1 || i == bad2;
		CPeerClient& sender = bad ? liar : (i % 2 ? good1 : good2);
		ASSERT_EQ(tolvo_test::FeedBlock(*download, m_reference, blocks[i], &sender, bad), blocks[i].Length()) << i;
	}

	// Filling the last gap flushed the buffer: part 1 failed its MD4.
	EXPECT_EQ(download->GetBufferedBytes(), 0u);
	EXPECT_EQ(download->GetCorruptedParts(), std::vector<uint16_t>{1});
	EXPECT_EQ(download->GetGapList().MissingBytesInPart(1), PARTSIZE);
	EXPECT_EQ(download->GetGapList().GetGapSize(), PARTSIZE);
	EXPECT_EQ(download->GetLostDueToCorruption(), PARTSIZE);
	EXPECT_TRUE(m_log.Contains(wxT("Downloaded part 1 is corrupt in file: ") + name));
	EXPECT_EQ(download->GetStatus(), PS_READY) << "the good parts are shared";

	// Recovery data made from a complete copy of the reference, as a source
	// that has the whole file would send it.
	CKnownFile shared;
	shared.SetFileSize(m_reference.size());
	{
		CFileAutoClose file;
		ASSERT_TRUE(file.Open(CFilePath(wxString::FromUTF8(m_referencePath.c_str()))));
		ASSERT_TRUE(HashFile(file, m_reference.size(), nullptr, &shared.GetAICHHashset()->GetHashTree()));
	}
	shared.GetAICHHashset()->SetStatus(AICH_HASHSETCOMPLETE);
	ASSERT_EQ(shared.GetAICHHashset()->GetMasterHash(), m_hashes.aichMaster);
	ASSERT_TRUE(shared.GetAICHHashset()->SaveHashSet());
	CMemFile recovery;
	ASSERT_TRUE(shared.GetAICHHashset()->CreatePartRecoveryData(PARTSIZE, recovery));
	recovery.Seek(0);
	ASSERT_TRUE(aich.ReadRecoveryData(PARTSIZE, recovery));
	download->OnAICHRecoveryData(1);

	// Every block but the two corrupted ones is taken back.
	EXPECT_EQ(download->GetGapList().GetGapSize(), blocks[bad1].Length() + blocks[bad2].Length());
	EXPECT_FALSE(download->GetGapList().IsRangeComplete(blocks[bad1].start, blocks[bad1].end));
	EXPECT_FALSE(download->GetGapList().IsRangeComplete(blocks[bad2].start, blocks[bad2].end));
	EXPECT_TRUE(download->GetGapList().IsRangeComplete(blocks[bad1 + 1].start, blocks[bad2 - 1].end));
	// The black box names the liar, and only the liar.
	CCorruptionBlackBox& blackBox = download->GetCorruptionBlackBox();
	EXPECT_EQ(blackBox.GetCorruptBytes(liar.GetDestinationCode()), blocks[bad1].Length() + blocks[bad2].Length());
	EXPECT_EQ(blackBox.GetCorruptBytes(good1.GetDestinationCode()), 0u);
	EXPECT_EQ(blackBox.GetCorruptBytes(good2.GetDestinationCode()), 0u);
	EXPECT_GT(blackBox.GetVerifiedBytes(good1.GetDestinationCode()), 0u);
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.HasLine(wxT("Banned client"))) << Utf8(m_log.GetText());

	// The two blocks again, right this time: the part passes, the whole file
	// is hashed and moved.
	m_log.Clear();
	for (size_t i : {bad1, bad2}) {
		ASSERT_EQ(tolvo_test::FeedBlock(*download, m_reference, blocks[i], &good1), blocks[i].Length());
	}
	const CMD4Digest hash = download->GetFileHash();
	ASSERT_EQ(WaitForCompletion(hash), PS_COMPLETE) << Utf8(m_log.GetText());
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.Contains(wxT("Finished downloading: ") + name));

	const std::string completed = IncomingFolder() + "/reference.bin";
	ExpectIdenticalToReference(completed);
	const CPartFile* done = g_app->downloadQueue->GetFileByHash(hash);
	ASSERT_NE(done, nullptr);
	EXPECT_EQ(Utf8(done->GetFullName().GetFileSystemName()), completed);
	EXPECT_EQ(g_app->downloadQueue->GetFileCount(), 0u);
	EXPECT_FALSE(wxFileExists(wxString::FromUTF8((TempFolder() + "/001.part").c_str())));
	EXPECT_FALSE(wxFileExists(wxString::FromUTF8((TempFolder() + "/001.part.met").c_str())));
}

// No completed file may overwrite anything: a file of the same name in the
// incoming folder stays as it was, and the download gets a name of its own.
TEST_F(DownloadEndToEnd, CompletionNeverOverwritesAFileOfTheSameName)
{
	ASSERT_NO_FATAL_FAILURE(MakeReference(2 * EMBLOCKSIZE + 77, 11));
	const std::string existing = IncomingFolder() + "/clash.bin";
	tolvo_test::WriteFileBytes(existing, "keep me");

	CPartFile* download = AddThroughLinksFile(tolvo_test::BuildED2KLink(wxT("clash.bin"), m_reference.size(), m_hashes));
	ASSERT_NE(download, nullptr);
	ASSERT_NO_FATAL_FAILURE(MakeSenders(download, 2));
	const CMD4Digest hash = download->GetFileHash();
	const std::vector<BlockRange> blocks = tolvo_test::GridBlocks(m_reference.size());
	// Received out of order, as several sources deliver.
	for (size_t i = blocks.size(); i-- > 0;) {
		ASSERT_EQ(tolvo_test::FeedBlock(*download, m_reference, blocks[i], m_senders[i % 2].Get()), blocks[i].Length());
	}
	ASSERT_EQ(WaitForCompletion(hash), PS_COMPLETE) << Utf8(m_log.GetText());

	EXPECT_EQ(tolvo_test::ReadFileBytes(existing), "keep me");
	const CPartFile* done = g_app->downloadQueue->GetFileByHash(hash);
	ASSERT_NE(done, nullptr);
	const std::string completed = Utf8(done->GetFullName().GetFileSystemName());
	EXPECT_NE(completed, existing);
	EXPECT_EQ(completed.rfind(IncomingFolder() + "/", 0), 0u) << completed;
	ExpectIdenticalToReference(completed);
}
