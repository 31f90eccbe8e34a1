// A download's sources: the source-exchange answers it builds and reads,
// the part-status bit map, the per-state counts, part availability and the
// complete-source estimate, the per-tick work on its sources and its
// Kademlia source searches.

#include "PartFileSourceTestUtil.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "files/DownloadQueue.h"
#include "files/SourceExchange.h"
#include "base/KadId128.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"
#include "peers/ClientList.h"
#include "net/Packet.h"
#include "support/KnownFileTestAccess.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace pfsources_test;
using tolvo_test::LogCapture;

namespace {

// Entries of one answer in the layout of the version.
std::vector<uint8_t> EntryBytes(uint8_t version, const std::vector<uint32_t>& codes)
{
	CMemFile out;
	for (uint32_t code : codes) {
		out.WriteAddress(MakeDestination(code));
		if (version >= 2) {
			out.WriteHash(MakeHash(static_cast<uint8_t>(code)));
		}
		if (version >= 4) {
			out.WriteUInt8(static_cast<uint8_t>(code & 0x07));
		}
	}
	const uint8_t* raw = out.GetRawBuffer();
	return std::vector<uint8_t>(raw, raw + out.GetLength());
}

// A count field followed by the bytes.
std::vector<uint8_t> WithCount(uint16_t count, const std::vector<uint8_t>& bytes)
{
	std::vector<uint8_t> payload = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)};
	payload.insert(payload.end(), bytes.begin(), bytes.end());
	return payload;
}

SourceExchangeReadResult Read(const std::vector<uint8_t>& payload, uint8_t version, bool sx2,
	std::vector<SourceExchangeEntry>& entries, uint8_t& used)
{
	CMemFile in(payload.data(), static_cast<uint32_t>(payload.size()));
	return ReadSourceExchangeEntries(in, version, sx2, wxT("file"), entries, used);
}

} // namespace

// ---- reading answers

TEST(PartFileSourceExchangeRead, SizesAndVersionsDecideTheLayout)
{
	struct Case {
		const char* what;
		bool sx2;
		uint8_t version;        // framing version or the announced one
		uint8_t layout;         // layout the entries are written in
		uint16_t count;         // count field
		size_t entries;         // entries written
		int extraBytes;         // bytes added to (or cut from) the payload
		SourceExchangeReadResult result;
		uint8_t used;           // version the entries are read as
	};
	const Case cases[] = {
		{"sx2 v4, exactly 3 x 404", true, 4, 4, 3, 3, 0, SXREAD_OK, 4},
		{"sx2 v4, one byte too many", true, 4, 4, 3, 3, 1, SXREAD_BAD_SIZE, 0},
		{"sx2 v4, one byte short", true, 4, 4, 3, 3, -1, SXREAD_BAD_SIZE, 0},
		{"sx2 count above the entries", true, 2, 2, 4, 3, 0, SXREAD_BAD_SIZE, 0},
		{"sx2 v2", true, 2, 2, 2, 2, 0, SXREAD_OK, 2},
		{"sx2 v1, destinations alone", true, 1, 1, 2, 2, 0, SXREAD_OK, 1},
		{"sx2 version 0", true, 0, 2, 1, 1, 0, SXREAD_BAD_VERSION, 0},
		{"sx2 version 5", true, 5, 4, 1, 1, 0, SXREAD_BAD_VERSION, 0},
		{"sx1 2 x 403 announced 4 is version 3", false, 4, 3, 2, 2, 0, SXREAD_OK, 3},
		{"sx1 2 x 403 announced 3", false, 3, 3, 2, 2, 0, SXREAD_OK, 3},
		{"sx1 2 x 403 announced 2", false, 2, 2, 2, 2, 0, SXREAD_OK, 2},
		{"sx1 2 x 403 announced 1", false, 1, 2, 2, 2, 0, SXREAD_VERSION_MISMATCH, 0},
		{"sx1 2 x 387 announced 1", false, 1, 1, 2, 2, 0, SXREAD_OK, 1},
		{"sx1 2 x 387 announced 3", false, 3, 1, 2, 2, 0, SXREAD_VERSION_MISMATCH, 0},
		{"sx1 2 x 404 announced 4", false, 4, 4, 2, 2, 0, SXREAD_OK, 4},
		{"sx1 2 x 404 announced 3", false, 3, 4, 2, 2, 0, SXREAD_VERSION_MISMATCH, 0},
		{"sx1 size of no layout", false, 4, 4, 2, 2, 5, SXREAD_BAD_SIZE, 0},
		{"sx1 count 0", false, 4, 4, 0, 0, 0, SXREAD_OK, 4},
		{"sx1 count 0 with an entry after it", false, 4, 4, 0, 1, 0, SXREAD_BAD_SIZE, 0},
		{"sx2 count 0 with an entry after it", true, 4, 4, 0, 1, 0, SXREAD_BAD_SIZE, 0},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint32_t> codes;
		for (size_t i = 0; i < c.entries; ++i) {
			codes.push_back(0x1000 + static_cast<uint32_t>(i));
		}
		std::vector<uint8_t> payload = WithCount(c.count, EntryBytes(c.layout, codes));
		if (c.extraBytes > 0) {
			payload.insert(payload.end(), static_cast<size_t>(c.extraBytes), 0);
		} else if (c.extraBytes < 0) {
			payload.resize(payload.size() - static_cast<size_t>(-c.extraBytes));
		}
		std::vector<SourceExchangeEntry> entries;
		uint8_t used = 0;
		EXPECT_EQ(Read(payload, c.version, c.sx2, entries, used), c.result);
		if (c.result != SXREAD_OK) {
			EXPECT_TRUE(entries.empty());
			continue;
		}
		EXPECT_EQ(used, c.used);
		ASSERT_EQ(entries.size(), size_t(c.count));
		for (size_t i = 0; i < entries.size(); ++i) {
			EXPECT_EQ(entries[i].destination.hashCode(), codes[i]);
			EXPECT_EQ(entries[i].userHash, c.used >= 2 ? MakeHash(static_cast<uint8_t>(codes[i])) : CMD4Digest());
			EXPECT_EQ(entries[i].options, c.used >= 4 ? (codes[i] & 0x07) : 0u);
		}
	}
}

TEST(PartFileSourceExchangeRead, MalformedInputThrowsBeforeAnyEntryIsKept)
{
	std::vector<SourceExchangeEntry> entries;
	uint8_t used = 0;

	// No count at all.
	const std::vector<uint8_t> empty = {0x01};
	EXPECT_THROW(Read(empty, 2, true, entries, used), CEOFException);

	// A bad certificate in the second entry of an answer of the right size.
	std::vector<uint8_t> bytes = EntryBytes(2, {0x2001, 0x2002, 0x2003});
	bytes[403 + CI2PAddress::RAW_SIZE - 3] = 5;
	entries.push_back(SourceExchangeEntry());
	EXPECT_THROW(Read(WithCount(3, bytes), 2, true, entries, used), CInvalidPacket);
	EXPECT_TRUE(entries.empty());
}

TEST(PartFileSourceExchangeRead, DownloadLogsWhatItDrops)
{
	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	ScopedDebugCategory clients(LOGCAT_ED2K_CLIENT);
	LogCapture log;
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("drop.bin"), 1000);

	std::vector<uint8_t> bad = WithCount(1, EntryBytes(4, {1}));
	CMemFile sx2(bad.data(), static_cast<uint32_t>(bad.size()));
	file->AddSourcesFromExchange(sx2, SO_SOURCE_EXCHANGE, 7, true);
	EXPECT_TRUE(log.HasLine(wxT("Invalid source exchange type version: 7")));

	bad.push_back(0);
	CMemFile size(bad.data(), static_cast<uint32_t>(bad.size()));
	file->AddSourcesFromExchange(size, SO_SOURCE_EXCHANGE, 4, true);
	EXPECT_TRUE(log.HasLine(wxT("Invalid source exchange data size.")));

	CMemFile sx1(bad.data(), static_cast<uint32_t>(bad.size()));
	file->AddSourcesFromExchange(sx1, SO_SOURCE_EXCHANGE, 4, false);
	EXPECT_TRUE(log.HasLine(wxT("Received invalid source exchange packet (v4) of data size 405 for drop.bin")));
	EXPECT_EQ(file->GetSourceCount(), 0u);
}

// ---- building answers

class PartFileSourceExchangeBuild : public ::testing::Test {
protected:
	static constexpr uint64_t Size = 3 * PARTSIZE - 5;

	void SetUp() override
	{
		file = MakeDownload(wxT("shared.bin"), Size, 7);
		asker = CClientRef(new CPeerClient(MakeDestination(0xA5A5), CI2PAddress::null, nullptr, 1));
		asker->SetUploadFile(file.get());
		asker->SetUploadFileHash(file->GetFileHash());
		asker->SetSupportsSourceExchange2(true);
	}

	// A queued source with the parts.
	CClientRef Source(uint32_t code, const std::vector<size_t>& parts, uint8_t state = DS_ONQUEUE)
	{
		CClientRef ref = AddSource(*file, code, state);
		ref->SetPartStatus(PartMap(3, parts));
		ref->AssignUserHash(MakeHash(static_cast<uint8_t>(code)));
		return ref;
	}

	std::unique_ptr<CProtocolPacket> Build(uint8_t version, uint16_t options = 0)
	{
		return std::unique_ptr<CProtocolPacket>(file->BuildSourceExchangeAnswer(*asker, version, options));
	}

	std::unique_ptr<CPartFile> file;
	CClientRef asker;
	std::vector<CClientRef> keep;
};

TEST_F(PartFileSourceExchangeBuild, Version4AnswerRoundTrips)
{
	CClientRef crypt = Source(0x3001, {0});
	crypt->SetFlag(PEER_SUPPORTS_CRYPT | PEER_REQUESTS_CRYPT, true);
	Source(0x3002, {1}, DS_DOWNLOADING);
	Source(0x3003, {0, 2});

	std::unique_ptr<CProtocolPacket> packet = Build(6);
	ASSERT_TRUE(packet);
	const Answer answer = Decode(*packet);
	EXPECT_TRUE(answer.sx2);
	EXPECT_EQ(answer.version, 4);
	EXPECT_EQ(answer.hash, file->GetFileHash());
	EXPECT_EQ(answer.count, 3);
	// Version byte and hash, then exactly 2 + 3 x 404 bytes.
	EXPECT_EQ(answer.payloadSize, 1u + 16u + 2u + 3u * 404u);
	ASSERT_EQ(answer.entries.size(), 3u);
	for (const SourceExchangeEntry& entry : answer.entries) {
		EXPECT_EQ(entry.userHash, MakeHash(static_cast<uint8_t>(entry.destination.hashCode())));
		EXPECT_EQ(entry.options, entry.destination.hashCode() == 0x3001 ? 0x03 : 0x00);
	}
}

TEST_F(PartFileSourceExchangeBuild, OnlyUsefulSourcesAreNamed)
{
	Source(0x4001, {0});                   // has part 0
	Source(0x4002, {});                    // has nothing
	Source(0x4003, {2});                   // has part 2
	CClientRef full = Source(0x4004, {1}); // remote queue full
	full->SetRemoteQueueFull(true);
	Source(0x4005, {1}, DS_ASKING);     // neither downloading nor queued
	CClientRef odd = Source(0x4006, {0});
	odd->SetPartStatus(PartMap(2, {0}));   // a map of another size

	auto codes = [](const Answer& answer) {
		std::vector<uint32_t> out;
		for (const SourceExchangeEntry& entry : answer.entries) {
			out.push_back(entry.destination.hashCode());
		}
		std::sort(out.begin(), out.end());
		return out;
	};

	// Without a part map the asker hears of every source with some part.
	std::unique_ptr<CProtocolPacket> packet = Build(4);
	ASSERT_TRUE(packet);
	EXPECT_EQ(codes(Decode(*packet)), (std::vector<uint32_t>{0x4001, 0x4003}));

	// With one, only of those with a part it lacks.
	asker->SetPartStatus(PartMap(3, {0, 1}));
	packet = Build(4);
	ASSERT_TRUE(packet);
	EXPECT_EQ(codes(Decode(*packet)), (std::vector<uint32_t>{0x4003}));

	// Nobody has anything it lacks: no answer.
	asker->SetPartStatus(PartMap(3, {0, 1, 2}));
	EXPECT_FALSE(Build(4));
}

TEST_F(PartFileSourceExchangeBuild, AnswerStopsAt501Entries)
{
	for (uint32_t i = 0; i < 600; ++i) {
		Source(0x10000 + i, {1});
	}
	std::unique_ptr<CProtocolPacket> packet = Build(4);
	ASSERT_TRUE(packet);
	const Answer answer = Decode(*packet);
	EXPECT_EQ(answer.count, 501);
	EXPECT_EQ(answer.entries.size(), 501u);
}

TEST_F(PartFileSourceExchangeBuild, Version1FramingWritesTheAnnouncedVersion)
{
	Source(0x5001, {0});
	asker->SetSupportsSourceExchange2(false);
	for (uint8_t announced : {1, 3}) {
		SCOPED_TRACE(announced);
		asker->SetSourceExchange1Version(announced);
		std::unique_ptr<CProtocolPacket> packet = Build(4);
		ASSERT_TRUE(packet);
		EXPECT_EQ(packet->GetOpCode(), OP_ANSWERSOURCES);
		const Answer answer = Decode(*packet, announced);
		EXPECT_FALSE(answer.sx2);
		EXPECT_EQ(answer.payloadSize, 16u + 2u + GetSourceExchangeEntrySize(announced));
		ASSERT_EQ(answer.entries.size(), 1u);
		EXPECT_EQ(answer.entries[0].destination.hashCode(), 0x5001u);
	}
	// A client with version-2 support that asks without a version gets the
	// version-1 framing too.
	asker->SetSupportsSourceExchange2(true);
	asker->SetSourceExchange1Version(2);
	std::unique_ptr<CProtocolPacket> packet = Build(0);
	ASSERT_TRUE(packet);
	EXPECT_EQ(packet->GetOpCode(), OP_ANSWERSOURCES);
}

TEST_F(PartFileSourceExchangeBuild, NoAnswerForTheWrongFileMapOrState)
{
	Source(0x6001, {0});
	ASSERT_TRUE(Build(4));

	// Asked about another hash.
	asker->SetUploadFileHash(MakeHash(99));
	EXPECT_FALSE(Build(4));
	asker->SetUploadFileHash(file->GetFileHash());

	// Asked about another file.
	std::unique_ptr<CPartFile> other = MakeDownload(wxT("other.bin"), 1000, 99);
	asker->SetUploadFile(other.get());
	EXPECT_FALSE(Build(4));
	asker->SetUploadFile(file.get());

	// A part map of another size.
	asker->SetPartStatus(PartMap(5, {}));
	EXPECT_FALSE(Build(4));
	asker->SetPartStatus(CBitArray());

	// Paused, or not downloading.
	file->Pause();
	EXPECT_FALSE(Build(4));
	file->Resume();
	ASSERT_TRUE(Build(4));
	file->SetStatus(PS_WAITINGFORHASH);
	EXPECT_FALSE(Build(4));
}

// ---- the part-status bit map

TEST(PartFileSources, PartStatusCountsTheEmptyExtraPartComplete)
{
	// Two whole parts: the bit map has three, the last one empty.
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("map.bin"), 2 * PARTSIZE);
	file->GetGapList().FillRange(PARTSIZE, 2 * PARTSIZE - 1);
	CMemFile out;
	file->WritePartStatus(out);
	ASSERT_EQ(out.GetLength(), 3u);
	const uint8_t* raw = out.GetRawBuffer();
	EXPECT_EQ(raw[0] | (raw[1] << 8), 3);
	EXPECT_EQ(raw[2], 0x06);

	// Nine parts take two bytes.
	std::unique_ptr<CPartFile> big = MakeDownload(wxT("big.bin"), 9 * PARTSIZE - 1);
	big->GetGapList().FillRange(8 * PARTSIZE, 9 * PARTSIZE - 2);
	CMemFile bigOut;
	big->WritePartStatus(bigOut);
	ASSERT_EQ(bigOut.GetLength(), 4u);
	EXPECT_EQ(bigOut.GetRawBuffer()[2], 0x00);
	EXPECT_EQ(bigOut.GetRawBuffer()[3], 0x01);
}

// ---- counts, availability and estimates

TEST(PartFileSources, StateCountsFollowTheSourcesStates)
{
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("count.bin"), 1000);
	struct Step {
		int from;
		int to;
		uint32_t valid;
		uint16_t notCurrent;
	};
	// Connected (2) counts both ways; leaving never wraps below zero.
	const Step steps[] = {
		{-1, DS_NONE, 0, 1},        {DS_NONE, DS_CONNECTING, 0, 1}, {DS_CONNECTING, DS_ASKING, 1, 1},
		{DS_ASKING, DS_ONQUEUE, 1, 0}, {DS_ONQUEUE, DS_DOWNLOADING, 1, 0}, {DS_DOWNLOADING, DS_DOWNLOADING, 1, 0},
		{DS_DOWNLOADING, -1, 0, 0}, {DS_ONQUEUE, -1, 0, 0},
	};
	for (const Step& step : steps) {
		file->UpdateSourceStateCount(step.from, step.to);
		EXPECT_EQ(file->GetValidSourcesCount(), step.valid) << step.from << " -> " << step.to;
		EXPECT_EQ(file->GetNotCurrentSourcesCount(), step.notCurrent) << step.from << " -> " << step.to;
	}
}

TEST(PartFileSources, AvailabilityAndCompleteSourceEstimate)
{
	struct Case {
		uint32_t reporting;   // sources that report 10 complete sources
		uint16_t count;
		uint16_t low;
		uint16_t high;
	};
	// Two of the sources have the file's one part, so the own count is 2.
	// n counts the reported values and the own count.
	const Case cases[] = {
		{3, 2, 2, 2},    // n = 4: the own count alone
		{4, 8, 8, 9},    // n = 5: 10 x 0.8 + 2 x 0.2 = 8, then 10 x 0.8 + 8 x 0.2 = 9
		{19, 8, 2, 9},   // n = 20: the low bound stays the own count
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.reporting);
		std::unique_ptr<CPartFile> file = MakeDownload(wxT("estimate.bin"), 1000);
		std::vector<CClientRef> sources;
		for (uint32_t i = 0; i < c.reporting; ++i) {
			CClientRef source = AddSource(*file, 0x7000 + i, DS_ONQUEUE);
			source->SetReportedCompleteSources(10);
			if (i < 2) {
				source->SetPartStatus(PartMap(1, {0}));
				file->AdjustSourcePartAvailability(*source, true);
			}
			sources.push_back(source);
		}
		EXPECT_EQ(file->GetPartAvailability(), std::vector<uint16_t>{2});
		// A new download waits for the clock to pass its creation second.
		CKnownFileTestAccess::ExpireCompleteSourcesTime(*file);
		file->RefreshPartsInfo();
		EXPECT_EQ(file->GetAvailablePartCount(), 1);
		EXPECT_NE(file->GetLastSeenComplete(), 0u);
		EXPECT_EQ(file->GetCompleteSourcesCount(), c.count);
		EXPECT_EQ(file->GetCompleteSourcesCountLo(), c.low);
		EXPECT_EQ(file->GetCompleteSourcesCountHi(), c.high);

		// The estimate waits a minute; the availability follows at once.
		file->AdjustSourcePartAvailability(*sources[0], false);
		file->AdjustSourcePartAvailability(*sources[1], false);
		file->AdjustSourcePartAvailability(*sources[1], false);
		EXPECT_EQ(file->GetPartAvailability(), std::vector<uint16_t>{0});
		file->RefreshPartsInfo();
		EXPECT_EQ(file->GetAvailablePartCount(), 0);
		EXPECT_EQ(file->GetCompleteSourcesCount(), c.count);
	}
}

TEST(PartFileSources, FindSlowerSourceComparesTwiceTheRate)
{
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("slow.bin"), 1000);
	CClientRef exact = AddSource(*file, 0x8001, DS_DOWNLOADING);
	exact->SetDownloadRate(1.0f);
	EXPECT_EQ(file->FindSlowerSource(2048, nullptr), nullptr);

	CClientRef slow = AddSource(*file, 0x8002, DS_DOWNLOADING);
	slow->SetDownloadRate(0.9f);
	CClientRef queued = AddSource(*file, 0x8003, DS_ONQUEUE);
	queued->SetDownloadRate(0.1f);
	EXPECT_EQ(file->FindSlowerSource(2048, nullptr), slow.Get());
	EXPECT_EQ(file->FindSlowerSource(2048, slow.Get()), nullptr);
}

// ---- per-tick work

TEST(PartFileSources, LightPassSumsTheTransferringSources)
{
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("rate.bin"), 1000);
	CClientRef a = AddSource(*file, 0x9001, DS_DOWNLOADING);
	a->SetDownloadRate(1.5f);
	CClientRef b = AddSource(*file, 0x9002, DS_DOWNLOADING);
	b->SetDownloadRate(2.5f);
	CClientRef queued = AddSource(*file, 0x9003, DS_ONQUEUE);
	queued->SetDownloadRate(7.0f);

	EXPECT_EQ(file->Process(0, 0), 4096u);
	EXPECT_EQ(file->GetTransferringSrcCount(), 2);
	// The full pass counts the same sources.
	EXPECT_EQ(file->Process(0, 10), 4096u);
	EXPECT_EQ(file->GetTransferringSrcCount(), 2);
}

TEST(PartFileSources, SourceWithoutNeededPartsIsAskedAgainAfterTenMinutes)
{
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("nnp.bin"), 1000);
	const uint32_t now = static_cast<uint32_t>(GetMillisecondTicks());
	CClientRef recent = AddSource(*file, 0xA001, DS_NONEEDEDPARTS);
	recent->SetLastAskedTime(now - 1000);
	CClientRef old = AddSource(*file, 0xA002, DS_NONEEDEDPARTS);
	old->SetLastAskedTime(now - 600001);
	CClientRef never = AddSource(*file, 0xA003, DS_NONEEDEDPARTS);

	// Just created: the last drop is now, so nothing is dropped or swapped.
	file->Process(0, 10);
	EXPECT_EQ(file->GetSourceCount(), 3);
	EXPECT_EQ(recent->GetDownloadState(), DS_NONEEDEDPARTS);
	EXPECT_EQ(old->GetDownloadState(), DS_NONE);
	EXPECT_EQ(never->GetDownloadState(), DS_NONE);
}

TEST(PartFileSources, RemoveAllSourcesLetsEverySourceGo)
{
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("all.bin"), 1000);
	std::unique_ptr<CPartFile> other = MakeDownload(wxT("other.bin"), 1000, 9);
	CClientRef a = AddSource(*file, 0xB001, DS_ONQUEUE);
	CClientRef b = AddSource(*file, 0xB002, DS_NONE);
	a->SetFileRating(4);
	file->RecalcSourceRatings();
	EXPECT_EQ(file->GetUserRating(), 4);
	// A source of the other download that could serve this one too.
	CClientRef c = AddSource(*other, 0xB003, DS_ONQUEUE);
	c->AddRequestForOtherFile(file.get());
	EXPECT_EQ(file->GetA4AFList().size(), 1u);

	file->RemoveAllSources();
	EXPECT_EQ(file->GetSourceCount(), 0);
	EXPECT_TRUE(file->GetA4AFList().empty());
	EXPECT_EQ(c->GetOtherRequestedFiles().count(file.get()), 0u);
	EXPECT_EQ(file->GetValidSourcesCount(), 0u);
	EXPECT_EQ(file->GetNotCurrentSourcesCount(), 0);
	EXPECT_EQ(file->GetUserRating(), 0);
}

// ---- sources from servers

TEST(PartFileSources, ServerSourcesOfAStoppedOrFullDownloadAreNotAdded)
{
	ScopedDebugCategory parts(LOGCAT_PART_FILES);
	LogCapture log;
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("server.bin"), 1000);

	// Three sources with options; the second carries a user hash.
	CMemFile packet;
	packet.WriteUInt8(3);
	for (uint32_t i = 0; i < 3; ++i) {
		packet.WriteAddress(MakeDestination(0xC001 + i));
		packet.WriteUInt8(i == 1 ? 0x80 : 0x00);
		if (i == 1) {
			packet.WriteHash(MakeHash(3));
		}
	}

	// Full already: the rest of the list is read past.
	ScopedSetting<uint16_t> max(CPreferenceStore::MaxSourcesPerFile, 1);
	CClientRef existing = AddSource(*file, 0xC100, DS_ONQUEUE);
	packet.Seek(0, SEEK_FROM_START);
	file->AddSourcesFromServer(packet, CI2PAddress::null, SO_LOCAL_SERVER, true);
	EXPECT_EQ(packet.GetPosition(), packet.GetLength());
	EXPECT_TRUE(log.HasLine(wxT("Consuming a packet because of max sources reached")));
	EXPECT_EQ(file->GetSourceCount(), 1);

	// Stopped: only the count is read.
	file->Stop(true);
	log.Clear();
	packet.Seek(0, SEEK_FROM_START);
	file->AddSourcesFromServer(packet, CI2PAddress::null, SO_LOCAL_SERVER, true);
	EXPECT_EQ(packet.GetPosition(), 1u);
	EXPECT_TRUE(log.HasLine(wxT("Trying to add sources for a stopped file")));
	EXPECT_EQ(file->GetSourceCount(), 0);
}

// ---- exchanged sources reaching the download queue

namespace {

// An application object whose start-up never ran, holding only the client
// list and the download queue.
class SourcesTestApp : public CdarnoApp {
public:
	SourcesTestApp()
	{
		clientList = new CClientList();
		downloadQueue = new CDownloadQueue();
	}
	void ExitMainLoop() override {}
};

} // namespace

TEST(PartFileSourceExchangeAdd, EntriesBecomeSourcesOfTheDownload)
{
	SourcesTestApp app;
	CPartFile* file = MakeDownload(wxT("queued.bin"), 3 * PARTSIZE, 11).release();
	ASSERT_TRUE(app.downloadQueue->AddDownload(file, false, 0));
	ASSERT_EQ(file->GetSourceCount(), 0);

	// Four entries: one of a banned address, one beyond the source limit.
	app.clientList->BanAddress(0xD002);
	const std::vector<uint8_t> payload = WithCount(4, EntryBytes(4, {0xD001, 0xD002, 0xD003, 0xD004}));
	CMemFile in(payload.data(), static_cast<uint32_t>(payload.size()));
	ScopedSetting<uint16_t> max(CPreferenceStore::MaxSourcesPerFile, 2);
	file->AddSourcesFromExchange(in, SO_SOURCE_EXCHANGE, 4, true);

	std::vector<uint32_t> codes;
	for (const CClientRef& source : file->GetSourceList()) {
		codes.push_back(source->GetDestinationCode());
		EXPECT_EQ(source->GetSourceFrom(), uint32_t(SO_SOURCE_EXCHANGE));
		EXPECT_TRUE(source->HasValidHash());
		EXPECT_EQ(source->GetUserHash(), MakeHash(static_cast<uint8_t>(source->GetDestinationCode())));
		// The options byte of the entry is code & 7: both support
		// obfuscation, 0xD003 also requests it.
		EXPECT_TRUE(source->SupportsCryptLayer());
		EXPECT_EQ(source->RequestsCryptLayer(), source->GetDestinationCode() == 0xD003);
		EXPECT_TRUE(source->GetServerDestination() == CI2PAddress::null);
	}
	std::sort(codes.begin(), codes.end());
	EXPECT_EQ(codes, (std::vector<uint32_t>{0xD001, 0xD003}));
}

TEST(PartFileSourceExchangeAdd, NewSourcesAreAskedAtOnceWhileTheNetworkIsUp)
{
	SourcesTestApp app;
	CPartFile* running = MakeDownload(wxT("running.bin"), 3 * PARTSIZE, 12).release();
	CPartFile* paused = MakeDownload(wxT("paused.bin"), 3 * PARTSIZE, 13).release();
	ASSERT_TRUE(app.downloadQueue->AddDownload(running, false, 0));
	ASSERT_TRUE(app.downloadQueue->AddDownload(paused, false, 0));
	paused->Pause();
	auto add = [](CPartFile& file, uint32_t code) {
		const std::vector<uint8_t> payload = WithCount(1, EntryBytes(4, {code}));
		CMemFile in(payload.data(), static_cast<uint32_t>(payload.size()));
		file.AddSourcesFromExchange(in, SO_SOURCE_EXCHANGE, 4, true);
	};
	auto stateOf = [](const CPartFile& file, uint32_t code) {
		for (const CClientRef& source : file.GetSourceList()) {
			if (source->GetDestinationCode() == code) {
				return int(source->GetDownloadState());
			}
		}
		return -1;
	};

	// The network is down: they wait, as for the full pass.
	add(*running, 0xE001);
	add(*paused, 0xE002);
	EXPECT_EQ(stateOf(*running, 0xE001), int(DS_NONE));
	EXPECT_EQ(stateOf(*paused, 0xE002), int(DS_NONE));

	// Up: the sources never asked of a running download are asked, those
	// of a paused one are not.
	app.networkReady = true;
	running->AskNewSources();
	paused->AskNewSources();
	EXPECT_EQ(stateOf(*running, 0xE001), int(DS_CONNECTING));
	EXPECT_EQ(stateOf(*paused, 0xE002), int(DS_NONE));

	// A source that was asked before keeps its re-ask time.
	CClientRef asked = AddSource(*running, 0xE003, DS_NONE);
	asked->SetLastAskedTime(static_cast<uint32_t>(GetMillisecondTicks()) - 1000);
	running->AskNewSources();
	EXPECT_EQ(asked->GetDownloadState(), DS_NONE);

	// Added while the network is up: asked at once.
	add(*running, 0xE004);
	add(*paused, 0xE005);
	EXPECT_EQ(stateOf(*running, 0xE004), int(DS_CONNECTING));
	EXPECT_EQ(stateOf(*paused, 0xE005), int(DS_NONE));
}

// ---- Kademlia source searches

namespace {

constexpr uint32_t HOUR_MS = 3600000;

uint32_t Now()
{
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// Downloads in a queue of a bare application; Kademlia and the network
// count as connected for their source searches, and the search map starts
// and ends empty.
class PartFileKadSearch : public ::testing::Test {
protected:
	PartFileKadSearch()
	{
		CSearchManager::DeleteAllSearches();
		CPartFile::SetAssumeConnectedForKadSearch(true);
	}
	~PartFileKadSearch() override
	{
		CPartFile::SetAssumeConnectedForKadSearch(false);
		CSearchManager::DeleteAllSearches();
	}

	// A queued download named "kad<seed>.bin" with that many queued sources.
	CPartFile* Download(uint8_t seed, uint32_t sources = 0)
	{
		CPartFile* file = MakeDownload(wxString::Format(wxT("kad%u.bin"), unsigned(seed)), 1000, seed).release();
		EXPECT_TRUE(m_app.downloadQueue->AddDownload(file, false, 0));
		for (uint32_t i = 0; i < sources; ++i) {
			AddSource(*file, (uint32_t(seed) << 16) | (i + 1), DS_ONQUEUE);
		}
		return file;
	}

	// A full pass, the queue's last search long enough ago.
	void FullPass(CPartFile& file)
	{
		m_app.downloadQueue->SetLastKadSearchTime(Now() - 2000);
		file.Process(0, 10);
	}

	static bool Searching(const CPartFile& file)
	{
		return file.GetKadFileSearchID() != 0 && CSearchManager::IsSearching(file.GetKadFileSearchID());
	}

	SourcesTestApp m_app;
	ScopedDebugCategory m_kadLog{LOGCAT_KAD_SEARCH};
};

} // namespace

TEST_F(PartFileKadSearch, SearchesOnlyBelowTheSourceLimit)
{
	struct Case {
		uint16_t maxSources;
		uint32_t sources;
		bool searches;
	};
	// The limit is min(50, max sources * 3 / 4).
	const Case cases[] = {{300, 49, true}, {300, 50, false}, {40, 29, true}, {40, 30, false}, {1, 0, false}};
	uint8_t seed = 1;
	for (const Case& c : cases) {
		ScopedSetting<uint16_t> max(CPreferenceStore::MaxSourcesPerFile, c.maxSources);
		LogCapture log;
		CPartFile* file = Download(seed, c.sources);
		FullPass(*file);
		const wxString name = wxString::Format(wxT("'kad%u.bin'"), unsigned(seed));
		EXPECT_EQ(Searching(*file), c.searches) << c.maxSources << " / " << c.sources;
		EXPECT_EQ(log.HasLine(wxT("Preparing a Kad Search for ") + name), c.searches);
		EXPECT_EQ(log.HasLine(wxT("Kad lookup started for ") + name), c.searches);
		EXPECT_EQ(file->GetKadSearchCount(), c.searches ? 1 : 0);
		++seed;
	}
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::FILE), 2);

	// Reaching the limit stops the running search.
	ScopedSetting<uint16_t> max(CPreferenceStore::MaxSourcesPerFile, 40);
	CPartFile* file = Download(seed, 29);
	FullPass(*file);
	const uint32_t id = file->GetKadFileSearchID();
	ASSERT_TRUE(Searching(*file));
	AddSource(*file, 0xFFFF, DS_ONQUEUE);
	FullPass(*file);
	EXPECT_FALSE(CSearchManager::IsSearching(id));
	EXPECT_EQ(file->GetKadFileSearchID(), 0u);
}

TEST_F(PartFileKadSearch, KthSearchWaitsKHoursUpToSeven)
{
	CPartFile* file = Download(1);
	uint32_t lastId = 0;
	for (uint32_t k = 1; k <= 9; ++k) {
		const uint32_t before = Now();
		FullPass(*file);
		const uint32_t after = Now();
		ASSERT_TRUE(Searching(*file)) << k;
		EXPECT_NE(file->GetKadFileSearchID(), lastId);
		lastId = file->GetKadFileSearchID();
		const uint32_t wait = std::min<uint32_t>(k, 7) * HOUR_MS;
		EXPECT_EQ(file->GetKadSearchCount(), std::min<uint32_t>(k, 7));
		const uint32_t waited = file->GetNextKadSearchTime() - before;
		EXPECT_GE(waited, wait) << k;
		EXPECT_LE(waited, wait + (after - before)) << k;

		// Not due again yet: the search goes on untouched.
		FullPass(*file);
		EXPECT_EQ(file->GetKadFileSearchID(), lastId);
		EXPECT_TRUE(Searching(*file));

		// Pausing ends the search and makes the next one due at once.
		file->Pause();
		file->Resume();
	}
}

TEST_F(PartFileKadSearch, PauseAndStopEndTheSearch)
{
	CPartFile* file = Download(1);
	FullPass(*file);
	uint32_t id = file->GetKadFileSearchID();
	ASSERT_TRUE(Searching(*file));

	file->Pause();
	EXPECT_FALSE(CSearchManager::IsSearching(id));
	EXPECT_EQ(file->GetKadFileSearchID(), 0u);
	EXPECT_EQ(file->GetNextKadSearchTime(), 0u);
	EXPECT_EQ(file->GetKadSearchCount(), 1);
	// Paused but not stopped: the next pass searches again.
	FullPass(*file);
	id = file->GetKadFileSearchID();
	ASSERT_TRUE(Searching(*file));
	EXPECT_EQ(file->GetKadSearchCount(), 2);

	file->Stop();
	EXPECT_FALSE(CSearchManager::IsSearching(id));
	EXPECT_EQ(file->GetNextKadSearchTime(), 0u);
	EXPECT_EQ(file->GetKadSearchCount(), 0);
	EXPECT_EQ(CSearchManager::CountSearchesByType(Kademlia::FILE), 0);
}

TEST_F(PartFileKadSearch, NoSearchWhenStoppedDisconnectedOrTargetTaken)
{
	LogCapture log;
	// A stopped download never searches.
	CPartFile* stopped = Download(1);
	stopped->Stop();
	FullPass(*stopped);
	EXPECT_EQ(stopped->GetKadFileSearchID(), 0u);

	// Neither does one while Kademlia or the network is not connected.
	CPartFile::SetAssumeConnectedForKadSearch(false);
	CPartFile* offline = Download(2);
	FullPass(*offline);
	EXPECT_EQ(offline->GetKadFileSearchID(), 0u);
	EXPECT_FALSE(log.HasLine(wxT("Preparing a Kad Search")));
	CPartFile::SetAssumeConnectedForKadSearch(true);

	// The file's target is searched already: prepared, not started, and
	// the download's bookkeeping stays as it was.
	CPartFile* taken = Download(3);
	CKadId128 target;
	target.ReadBigEndian(taken->GetFileHash().GetHash());
	ASSERT_NE(CSearchManager::PrepareLookup(Kademlia::FILE, true, target), nullptr);
	FullPass(*taken);
	EXPECT_TRUE(log.HasLine(wxT("Preparing a Kad Search for 'kad3.bin'")));
	EXPECT_FALSE(log.HasLine(wxT("Kad lookup started")));
	EXPECT_EQ(taken->GetKadFileSearchID(), 0u);
	EXPECT_EQ(taken->GetKadSearchCount(), 0);
	EXPECT_EQ(taken->GetNextKadSearchTime(), 0u);
}

TEST_F(PartFileKadSearch, FullServerAnswerStopsTheSearch)
{
	CPartFile* file = Download(1);
	FullPass(*file);
	const uint32_t id = file->GetKadFileSearchID();
	ASSERT_TRUE(Searching(*file));

	ScopedSetting<uint16_t> max(CPreferenceStore::MaxSourcesPerFile, 1);
	AddSource(*file, 0xE001, DS_ONQUEUE);
	CMemFile packet;
	packet.WriteUInt8(1);
	packet.WriteAddress(MakeDestination(0xE002));
	packet.Seek(0, SEEK_FROM_START);
	file->AddSourcesFromServer(packet, CI2PAddress::null, SO_LOCAL_SERVER, false);
	EXPECT_EQ(file->GetSourceCount(), 1);
	EXPECT_FALSE(CSearchManager::IsSearching(id));
	EXPECT_EQ(file->GetKadFileSearchID(), 0u);
}
