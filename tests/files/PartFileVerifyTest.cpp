#include "support/Destinations.h"
#include "support/PartFileTestAccess.h"
#include "support/TempDir.h"

#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/AICHHashTree.h"
#include "files/CorruptionBlackBox.h"
#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "base/I2PAddress.h"
#include "peers/PeerClient.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace {

using tolvo_test::MakeDownload;
using tolvo_test::ReferenceFile;
using Access = CPartFileTestAccess;

class PartFileVerifyTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedTemp = CPreferenceStore::TempDir;
		m_savedCheck = CPreferenceStore::CheckDiskspace;
		m_savedICH = CPreferenceStore::ICH;
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(m_dir.Path().c_str()));
		CPreferenceStore::CheckDiskspace = false;
		CPreferenceStore::ICH = false;
		CSHAHashSet::SetStoreFolder(wxString::FromUTF8(m_dir.Path().c_str()));
	}
	void TearDown() override
	{
		CPreferenceStore::TempDir = m_savedTemp;
		CPreferenceStore::CheckDiskspace = m_savedCheck;
		CPreferenceStore::ICH = m_savedICH;
		CSHAHashSet::SetStoreFolder(wxString());
		CSHAHashSet::ClearPendingRequests();
	}

	// Feeds [start, end] of the reference in grid blocks, each through
	// damage (which may change its copy) and from the sender; then flushes.
	static void Feed(CPartFile& file, const ReferenceFile& reference, uint64_t start, uint64_t end,
		const CPeerClient* sender = nullptr,
		const std::function<void(uint64_t blockStart, std::vector<uint8_t>&)>& damage = nullptr)
	{
		uint64_t at = start;
		while (at <= end) {
			const uint64_t inPart = at % PARTSIZE;
			const uint64_t gridEnd = at - inPart + std::min<uint64_t>((inPart / EMBLOCKSIZE + 1) * EMBLOCKSIZE, PARTSIZE) - 1;
			const uint64_t blockEnd = std::min(gridEnd, end);
			std::vector<uint8_t> copy(reference.At(at), reference.At(blockEnd) + 1);
			if (damage) {
				damage(at, copy);
			}
			file.BufferReceivedData(copy.data(), static_cast<uint32_t>(copy.size()), at, blockEnd, nullptr, sender);
			at = blockEnd + 1;
		}
		file.FlushWriteBuffer();
	}

	static void FeedPart(CPartFile& file, const ReferenceFile& reference, uint16_t part,
		const CPeerClient* sender = nullptr,
		const std::function<void(uint64_t, std::vector<uint8_t>&)>& damage = nullptr)
	{
		const uint64_t start = uint64_t(part) * PARTSIZE;
		Feed(file, reference, start, start + file.GetPartSize(part) - 1, sender, damage);
	}

	// Damages the blocks of the part with these numbers (in the part's grid).
	static std::function<void(uint64_t, std::vector<uint8_t>&)> BadBlocks(std::set<uint32_t> numbers)
	{
		return [numbers](uint64_t blockStart, std::vector<uint8_t>& bytes) {
			if (numbers.count(static_cast<uint32_t>((blockStart % PARTSIZE) / EMBLOCKSIZE))) {
				bytes[bytes.size() / 2] ^= 0x5A;
			}
		};
	}

	// The data file holds the reference's bytes of the range.
	static bool HoldsReference(CPartFile& file, const ReferenceFile& reference, uint64_t start, uint32_t length)
	{
		CFileArea area;
		return file.ReadArea(area, start, length) && std::memcmp(area.GetBuffer(), reference.At(start), length) == 0;
	}

	static bool IsCorrupted(CPartFile& file, uint16_t part)
	{
		const auto& parts = file.GetCorruptedParts();
		return std::find(parts.begin(), parts.end(), part) != parts.end();
	}

	// The complete AICH hash set of the reference, as a shared file stores
	// it, and the recovery data of one of its parts.
	struct SharedReference {
		explicit SharedReference(const ReferenceFile& reference, const std::string& path)
		{
			std::ofstream out(path, std::ios::binary | std::ios::trunc);
			out.write(reinterpret_cast<const char*>(reference.bytes.data()), std::streamsize(reference.Size()));
			out.close();
			record.SetFileSize(reference.Size());
			CFileAutoClose file;
			EXPECT_TRUE(file.Open(CFilePath(wxString::FromUTF8(path.c_str()))));
			CSHAHashSet* set = record.GetAICHHashset();
			EXPECT_TRUE(HashFile(file, reference.Size(), nullptr, &set->GetHashTree()));
			set->SetStatus(AICH_HASHSETCOMPLETE);
			master = set->GetMasterHash();
			EXPECT_TRUE(set->SaveHashSet());
		}

		std::vector<uint8_t> RecoveryData(uint16_t part)
		{
			CMemFile data;
			EXPECT_TRUE(record.GetAICHHashset()->CreatePartRecoveryData(uint64_t(part) * PARTSIZE, data));
			return std::vector<uint8_t>(data.GetRawBuffer(), data.GetRawBuffer() + data.GetLength());
		}

		CKnownFile record;
		CAICHHashValue master;
	};

	// The download trusts the reference's master hash and holds the recovery
	// data of the part.
	static void GiveRecoveryData(CPartFile& file, SharedReference& shared, uint16_t part)
	{
		CSHAHashSet* set = file.GetAICHHashset();
		set->SetMasterHash(shared.master, AICH_TRUSTED);
		const std::vector<uint8_t> bytes = shared.RecoveryData(part);
		CMemFile data(bytes.data(), static_cast<uint32_t>(bytes.size()));
		ASSERT_TRUE(set->ReadRecoveryData(uint64_t(part) * PARTSIZE, data));
	}

	tolvo_test::TempDir m_dir;
	CFilePath m_savedTemp;
	bool m_savedCheck = false;
	bool m_savedICH = false;
};

TEST_F(PartFileVerifyTest, GoodPartsPassAndCorruptOnesBecomeGapsAgain)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference);

	FeedPart(*file, reference, 0);
	FeedPart(*file, reference, 1, nullptr, BadBlocks({5}));
	EXPECT_TRUE(file->GetGapList().IsPartComplete(0));
	EXPECT_FALSE(IsCorrupted(*file, 0));
	EXPECT_TRUE(HoldsReference(*file, reference, 0, PARTSIZE));

	// The damaged part is missing again as a whole.
	EXPECT_EQ(file->GetGapList().MissingBytesInPart(1), PARTSIZE);
	EXPECT_TRUE(IsCorrupted(*file, 1));
	EXPECT_EQ(file->GetLostDueToCorruption(), PARTSIZE);
	EXPECT_EQ(file->GetCompletedSize(), PARTSIZE);

	// A damaged last part costs its own size.
	FeedPart(*file, reference, 2, nullptr, BadBlocks({0}));
	EXPECT_TRUE(IsCorrupted(*file, 2));
	EXPECT_EQ(file->GetLostDueToCorruption(), PARTSIZE + PARTSIZE / 2);

	// Sent again intact, both pass and leave the list.
	FeedPart(*file, reference, 1);
	FeedPart(*file, reference, 2);
	EXPECT_TRUE(file->GetCorruptedParts().empty());
	EXPECT_TRUE(file->GetGapList().IsComplete());
	EXPECT_TRUE(HoldsReference(*file, reference, 0, static_cast<uint32_t>(reference.Size())));
	EXPECT_EQ(file->GetCompletedSize(), reference.Size());
	EXPECT_DOUBLE_EQ(file->GetPercentCompleted(), 100.0);
}

TEST_F(PartFileVerifyTest, EachPartIsCheckedAgainstItsOwnPartHash)
{
	struct Case {
		const char* what;
		uint64_t size;
		bool hashSet;
		bool damage;
		bool corrupt;
	};
	const Case cases[] = {
		// One whole part: two part hashes (the second of empty input), the
		// part checked against the first, not the file hash.
		{"exactly one part", PARTSIZE, true, false, false},
		{"exactly one part, damaged", PARTSIZE, true, true, true},
		// Its file hash is not the hash of its one part: without the hash
		// set the part cannot be judged.
		{"exactly one part, no hash set", PARTSIZE, false, false, false},
		// Below one part there are no part hashes: the file hash decides.
		{"below one part", 500000, true, false, false},
		{"below one part, damaged", 500000, true, true, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		const ReferenceFile reference(c.size, 11);
		auto file = MakeDownload(reference, wxT("test.bin"), c.hashSet);
		EXPECT_EQ(file->IsHashSetNeeded(), !c.hashSet);
		FeedPart(*file, reference, 0, nullptr, c.damage ? BadBlocks({1}) : nullptr);
		EXPECT_EQ(IsCorrupted(*file, 0), c.corrupt);
		EXPECT_EQ(file->GetGapList().IsComplete(), !c.corrupt);
		EXPECT_EQ(file->IsHashSetNeeded(), !c.hashSet);
	}
}

TEST_F(PartFileVerifyTest, APartTheDataFileCannotHoldWholeIsNotGoodAndTheDownloadErroneous)
{
	// The part is read in pieces: one that ends inside a piece, and one
	// that ends on a piece's edge, both short of the part's end.
	for (const uint64_t length : {uint64_t(PARTSIZE / 2 + 1000), uint64_t(4 * 256 * 1024)}) {
		SCOPED_TRACE(length);
		const ReferenceFile reference(5 * PARTSIZE / 2);
		auto file = MakeDownload(reference);
		ASSERT_TRUE(Access::DataFile(*file).SetLength(length));
		EXPECT_FALSE(file->HashSinglePart(0));
		EXPECT_EQ(file->GetStatus(true), PS_ERROR);
	}
}

TEST_F(PartFileVerifyTest, APartWithoutAHashIsAcceptedAndTheHashSetAskedFor)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	auto file = MakeDownload(reference, wxT("test.bin"), false);
	ASSERT_TRUE(file->IsHashSetNeeded());
	FeedPart(*file, reference, 0, nullptr, BadBlocks({3}));
	EXPECT_TRUE(file->GetGapList().IsPartComplete(0));
	EXPECT_TRUE(file->GetCorruptedParts().empty());
	EXPECT_TRUE(file->IsHashSetNeeded());
	EXPECT_EQ(file->GetStatus(true), PS_EMPTY);
}

TEST_F(PartFileVerifyTest, WithICHACorruptPartIsSavedByItsOwnBytes)
{
	const ReferenceFile reference(5 * PARTSIZE / 2);
	for (bool ich : {true, false}) {
		SCOPED_TRACE(ich ? "ICH on" : "ICH off");
		CPreferenceStore::ICH = ich;
		auto file = MakeDownload(reference);
		FeedPart(*file, reference, 1, nullptr, BadBlocks({7}));
		ASSERT_TRUE(IsCorrupted(*file, 1));

		// Only the damaged block comes again; the rest is on disk already.
		const uint64_t block = PARTSIZE + 7 * EMBLOCKSIZE;
		Feed(*file, reference, block, block + EMBLOCKSIZE - 1);
		EXPECT_EQ(file->GetGapList().IsPartComplete(1), ich);
		EXPECT_EQ(IsCorrupted(*file, 1), !ich);
		EXPECT_EQ(file->GetPartsSavedDueICH(), ich ? 1u : 0u);
		if (ich) {
			EXPECT_TRUE(HoldsReference(*file, reference, PARTSIZE, PARTSIZE));
		}
	}
}

TEST_F(PartFileVerifyTest, AICHRecoveryKeepsTheGoodBlocksAndNamesTheBadSender)
{
	const ReferenceFile reference(5 * PARTSIZE / 2, 21);
	SharedReference shared(reference, m_dir.File("shared.bin"));
	auto file = MakeDownload(reference);

	const auto destinations = tolvo_test::LoadDestinations();
	ASSERT_GE(destinations.size(), 2u);
	CClientRef honest(new CPeerClient(CI2PAddress::FromString(wxString::FromUTF8(destinations[0].pub.c_str())),
		CI2PAddress(), nullptr, 0));
	CClientRef liar(new CPeerClient(CI2PAddress::FromString(wxString::FromUTF8(destinations[1].pub.c_str())),
		CI2PAddress(), nullptr, 0));
	ASSERT_NE(honest->GetDestinationCode(), liar->GetDestinationCode());

	// Blocks 10 to 12 of part 1 come damaged from one sender, the rest
	// intact from the other.
	const uint64_t ps = PARTSIZE;
	Feed(*file, reference, ps, ps + 10 * EMBLOCKSIZE - 1, honest.Get());
	Feed(*file, reference, ps + 10 * EMBLOCKSIZE, ps + 13 * EMBLOCKSIZE - 1, liar.Get(), BadBlocks({10, 11, 12}));
	Feed(*file, reference, ps + 13 * EMBLOCKSIZE, 2 * ps - 1, honest.Get());
	ASSERT_TRUE(IsCorrupted(*file, 1));
	ASSERT_EQ(file->GetGapList().MissingBytesInPart(1), PARTSIZE);

	GiveRecoveryData(*file, shared, 1);
	file->OnAICHRecoveryData(1);

	// 50 of 53 blocks are back; the part waits for the three others.
	EXPECT_EQ(file->GetGapList().MissingBytesInPart(1), 3 * EMBLOCKSIZE);
	EXPECT_TRUE(file->GetGapList().IsRangeComplete(ps, ps + 10 * EMBLOCKSIZE - 1));
	EXPECT_FALSE(file->GetGapList().IsRangeComplete(ps + 10 * EMBLOCKSIZE, ps + 10 * EMBLOCKSIZE));
	EXPECT_TRUE(file->GetGapList().IsRangeComplete(ps + 13 * EMBLOCKSIZE, 2 * ps - 1));
	EXPECT_FALSE(IsCorrupted(*file, 1));
	const CCorruptionBlackBox& box = file->GetCorruptionBlackBox();
	EXPECT_EQ(box.GetCorruptBytes(liar->GetDestinationCode()), 3u * EMBLOCKSIZE);
	EXPECT_EQ(box.GetCorruptBytes(honest->GetDestinationCode()), 0u);
	EXPECT_EQ(box.GetVerifiedBytes(honest->GetDestinationCode()), PARTSIZE - 3u * EMBLOCKSIZE);

	// The missing blocks intact: the part is complete and right.
	Feed(*file, reference, ps + 10 * EMBLOCKSIZE, ps + 13 * EMBLOCKSIZE - 1, honest.Get());
	EXPECT_TRUE(file->GetGapList().IsPartComplete(1));
	EXPECT_TRUE(file->GetCorruptedParts().empty());
	EXPECT_TRUE(HoldsReference(*file, reference, ps, PARTSIZE));
}

TEST_F(PartFileVerifyTest, RecoveryDataAlreadyAtHandRepairsAtOnce)
{
	const ReferenceFile reference(5 * PARTSIZE / 2, 22);
	SharedReference shared(reference, m_dir.File("shared.bin"));
	auto file = MakeDownload(reference);
	GiveRecoveryData(*file, shared, 0);

	// The check that finds the part corrupt asks for recovery, which finds
	// the data in memory.
	FeedPart(*file, reference, 0, nullptr, BadBlocks({52}));
	EXPECT_FALSE(IsCorrupted(*file, 0));
	EXPECT_EQ(file->GetGapList().MissingBytesInPart(0), PARTSIZE - 52 * EMBLOCKSIZE);
	EXPECT_TRUE(file->GetGapList().IsRangeComplete(0, 52 * EMBLOCKSIZE - 1));
}

TEST_F(PartFileVerifyTest, RecoveryIsNotAskedWithoutATrustedMasterHashOrForATinyPart)
{
	struct Case {
		const char* what;
		uint64_t size;
		AICHSetStatus status;
	};
	const Case cases[] = {
		{"untrusted master hash", 5 * PARTSIZE / 2, AICH_UNTRUSTED},
		{"a part of one block", EMBLOCKSIZE, AICH_TRUSTED},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		const ReferenceFile reference(c.size, 23);
		SharedReference shared(reference, m_dir.File("shared.bin"));
		auto file = MakeDownload(reference);
		file->GetAICHHashset()->SetMasterHash(shared.master, c.status);
		// A source that could answer.
		CClientRef source(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));
		source->SetFlag(PEER_SUPPORTS_AICH, true);
		source->SetRequestedFileAICHHash(&shared.master);
		Access::Sources(*file).insert(source);

		file->RequestAICHRecovery(0);
		EXPECT_FALSE(CSHAHashSet::IsRequestPending(file.get(), 0));
		EXPECT_FALSE(source->IsAICHRequested());
		Access::Sources(*file).clear();
	}
}

TEST_F(PartFileVerifyTest, RecoveryIsAskedOfASourceWithTheTrustedHash)
{
	// Depends on the peer side: CPeerClient::AskForAICHRecovery records the
	// pending request and connects to the source first. No stream can be
	// opened here, so the request fails at once: the source asked is the
	// one whose announced hash is dropped with it (it is not asked again).
	const ReferenceFile reference(5 * PARTSIZE / 2, 24);
	SharedReference shared(reference, m_dir.File("shared.bin"));
	auto file = MakeDownload(reference);
	file->GetAICHHashset()->SetMasterHash(shared.master, AICH_TRUSTED);
	CAICHHashValue other;
	other.GetRawHash()[0] = 1;
	CClientRef wrongHash(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));
	wrongHash->SetFlag(PEER_SUPPORTS_AICH, true);
	wrongHash->SetRequestedFileAICHHash(&other);
	CClientRef right(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));
	right->SetFlag(PEER_SUPPORTS_AICH, true);
	right->SetRequestedFileAICHHash(&shared.master);
	Access::Sources(*file).insert(wrongHash);
	Access::Sources(*file).insert(right);

	file->RequestAICHRecovery(1);
	EXPECT_EQ(nullptr, right->GetRequestedFileAICHHash());
	ASSERT_NE(nullptr, wrongHash->GetRequestedFileAICHHash());
	EXPECT_TRUE(other == *wrongHash->GetRequestedFileAICHHash());
	EXPECT_FALSE(right->IsAICHRequested());
	EXPECT_FALSE(wrongHash->IsAICHRequested());
	EXPECT_FALSE(CSHAHashSet::IsRequestPending(file.get(), 1));
	CSHAHashSet::ClearPendingRequests();
	Access::Sources(*file).clear();
}

TEST_F(PartFileVerifyTest, TheRecoverySourceIsDrawnFromTheRandomPool)
{
	// The C library's generator starts alike after every restart: the same
	// source would be asked first every time.
	const ReferenceFile reference(5 * PARTSIZE / 2, 25);
	SharedReference shared(reference, m_dir.File("shared.bin"));
	auto file = MakeDownload(reference);
	file->GetAICHHashset()->SetMasterHash(shared.master, AICH_TRUSTED);
	std::vector<CClientRef> sources;
	for (int i = 0; i < 3; ++i) {
		sources.emplace_back(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 0));
		sources.back()->SetFlag(PEER_SUPPORTS_AICH, true);
		sources.back()->SetRequestedFileAICHHash(&shared.master);
		Access::Sources(*file).insert(sources.back());
	}

	std::set<const CPeerClient*> asked;
	for (int trial = 0; trial < 48; ++trial) {
		std::srand(1);
		file->RequestAICHRecovery(1);
		// The source asked lost its announced hash with the request that
		// failed (no stream can be opened here).
		for (const CClientRef& source : sources) {
			if (!source->GetRequestedFileAICHHash()) {
				asked.insert(source.Get());
				source->SetRequestedFileAICHHash(&shared.master);
			}
		}
		CSHAHashSet::ClearPendingRequests();
	}
	EXPECT_GE(asked.size(), 2u);
	Access::Sources(*file).clear();
}

TEST_F(PartFileVerifyTest, TheEndOfCompletionMovesTheRecordOrPausesIt)
{
	const ReferenceFile reference(500000, 51);
	{
		auto file = MakeDownload(reference);
		Access::SetStatusByte(*file, PS_COMPLETING);
		file->OnCompletionFinished(true, CFilePath());
		EXPECT_TRUE(file->IsPaused());
		EXPECT_EQ(file->GetStatus(true), PS_ERROR);
	}
	auto file = MakeDownload(reference, wxT("name.bin"));
	FeedPart(*file, reference, 0);
	Access::SetStatusByte(*file, PS_COMPLETING);
	const std::string incoming = m_dir.File("incoming");
	ASSERT_TRUE(wxMkdir(wxString::FromUTF8(incoming.c_str())));
	const CFilePath target(wxString::FromUTF8((incoming + "/name(0).bin").c_str()));
	file->OnCompletionFinished(false, target);
	EXPECT_EQ(file->GetStatus(), PS_COMPLETE);
	EXPECT_FALSE(file->IsPaused());
	EXPECT_EQ(file->GetFileName(), target.GetFullName());
	EXPECT_EQ(file->GetFilePath(), target.GetPath());
	EXPECT_EQ(file->GetCompletedSize(), reference.Size());
}

// The record a hashing task makes of the reference's bytes.
CKnownFile* HashedRecord(const ReferenceFile& reference)
{
	CKnownFile* result = new CKnownFile();
	result->SetFileSize(reference.Size());
	result->SetFileHash(reference.fileHash);
	result->SetPartHashes(reference.partHashes);
	result->SetFileDate(123456);
	return result;
}

TEST_F(PartFileVerifyTest, AFinalHashOfTheRightFileGivesAMissingHashSet)
{
	const ReferenceFile reference(5 * PARTSIZE / 2, 31);
	auto file = MakeDownload(reference, wxT("test.bin"), false);
	for (uint16_t part = 0; part < 3; ++part) {
		FeedPart(*file, reference, part);
	}
	ASSERT_TRUE(file->GetGapList().IsComplete());
	ASSERT_TRUE(file->IsHashSetNeeded());
	Access::SetStatusByte(*file, PS_WAITINGFORHASH);

	file->OnHashingFinished(HashedRecord(reference));
	EXPECT_EQ(file->GetPartHashes().size(), 3u);
	EXPECT_FALSE(file->IsHashSetNeeded());
	EXPECT_TRUE(file->GetGapList().IsComplete());
	EXPECT_EQ(file->GetStatus(true), PS_READY);
}

TEST_F(PartFileVerifyTest, AFinalHashThatDisagreesReopensTheParts)
{
	const ReferenceFile reference(5 * PARTSIZE / 2, 32);
	const ReferenceFile other(5 * PARTSIZE / 2, 33);

	// Without a hash set, a whole file of another hash is missing again.
	{
		auto file = MakeDownload(reference, wxT("test.bin"), false);
		for (uint16_t part = 0; part < 3; ++part) {
			FeedPart(*file, reference, part);
		}
		Access::SetStatusByte(*file, PS_WAITINGFORHASH);
		file->OnHashingFinished(HashedRecord(other));
		EXPECT_TRUE(file->GetPartHashes().empty());
		EXPECT_EQ(file->GetGapList().GetGapSize(), reference.Size());
		EXPECT_EQ(file->GetStatus(true), PS_READY);
	}
	// With one, only the part whose hash differs is.
	{
		auto file = MakeDownload(reference);
		for (uint16_t part = 0; part < 3; ++part) {
			FeedPart(*file, reference, part);
		}
		CKnownFile* result = HashedRecord(reference);
		std::vector<CMD4Digest> hashes = reference.partHashes;
		hashes[1] = other.partHashes[1];
		result->SetPartHashes(hashes);
		// At completion: the download goes on downloading, nothing is moved.
		Access::SetStatusByte(*file, PS_COMPLETING);
		file->OnHashingFinished(result);
		EXPECT_TRUE(file->GetGapList().IsPartComplete(0));
		EXPECT_EQ(file->GetGapList().MissingBytesInPart(1), PARTSIZE);
		EXPECT_TRUE(file->GetGapList().IsPartComplete(2));
		EXPECT_EQ(file->GetStatus(true), PS_READY);
	}
}

TEST_F(PartFileVerifyTest, HashRangeHashesWhatItReadsAndFailsPastTheEnd)
{
	const ReferenceFile reference(PARTSIZE + 1000, 41);
	const std::string path = m_dir.File("range.bin");
	{
		std::ofstream out(path, std::ios::binary);
		out.write(reinterpret_cast<const char*>(reference.bytes.data()), std::streamsize(reference.Size()));
	}
	CFileAutoClose file;
	ASSERT_TRUE(file.Open(CFilePath(wxString::FromUTF8(path.c_str()))));

	CMD4Digest md4;
	CAICHHashTree tree(PARTSIZE, true, EMBLOCKSIZE);
	CKnownFile::HashRange(file, 0, PARTSIZE, &md4, &tree);
	EXPECT_EQ(md4, reference.partHashes[0]);
	CAICHHashTree expected(PARTSIZE, true, EMBLOCKSIZE);
	HashPartData(reference.At(0), PARTSIZE, nullptr, &expected);
	ASSERT_TRUE(tree.HasValidHash());
	EXPECT_EQ(tree.GetHash(), expected.GetHash());

	// Nothing for no bytes; a read past the end throws.
	CMD4Digest untouched = md4;
	CKnownFile::HashRange(file, 0, 0, &untouched, nullptr);
	EXPECT_EQ(untouched, md4);
	EXPECT_THROW(CKnownFile::HashRange(file, PARTSIZE, 1001, &md4, nullptr), CEOFException);

	// The sizes of the parts.
	CKnownFile record;
	record.SetFileSize(reference.Size());
	EXPECT_EQ(record.GetPartSize(0), PARTSIZE);
	EXPECT_EQ(record.GetPartSize(1), 1000u);
	record.SetFileSize(PARTSIZE);
	EXPECT_EQ(record.GetPartSize(0), PARTSIZE);
}

} // namespace
