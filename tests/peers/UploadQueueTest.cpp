// The upload side's queue on an injected clock: waiting clients are ranked
// by score, a newcomer takes its place by score, leaving renumbers the rest;
// slots end by time or volume only while others wait, idle waiters are
// purged, unreachable waiters get their slot when they connect; block
// requests count only from a client holding a slot.
#include "peers/PeerFixture.h"

#include "app/Statistics.h"
#include "base/Preferences.h"

#include "base/MemFile.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/SharedFileList.h"
#include "net/EMSocket.h"
#include "peers/ClientTCPSocket.h"
#include "support/EventLoopFixture.h"
#include "support/TempDir.h"
#include "peers/ClientCredits.h"
#include "peers/FriendList.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"
#include "peers/UploadQueueTestAccess.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using tolvo_test::MakeDestination;
using tolvo_test::PeerAppFixture;

class UploadQueueTest : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		// A slot was handed out at tick 0: below tick 1000 nobody gets one
		// at once.
		CUploadQueue::SetClock([this] { return m_now; });
		CUploadQueueTestAccess::SetLastSlotTick(m_queue, 0);
		m_file.SetFileSize(1000000);
	}
	void TearDown() override
	{
		for (CClientRef& client : m_clients) {
			m_queue.DropWaitingClient(client.Get());
			m_queue.RemoveFromUploadQueue(client.Get());
			client->SelectUploadFile(nullptr);
		}
		m_clients.clear();
		m_app->uploadQueue = nullptr;
		CPreferenceStore::MaxUpload = m_savedMax;
		CPreferenceStore::SlotAllocation = m_savedAllocation;
		CPreferenceStore::QueueSizePref = m_savedQueueSize;
		CUploadQueue::SetClock(nullptr);
		PeerAppFixture::TearDown();
	}
	// A client of its own user hash (and credit record) at the code, for
	// the file, that has waited so long.
	CPeerClient* Waiting(uint32_t code, uint32_t waitedMs)
	{
		CClientRef client(new CPeerClient(MakeDestination(code), CI2PAddress(), nullptr, 1));
		client->SetUserName(wxT("peer"));
		client->SelectUploadFile(&m_file);
		client->SetCredits(Credits(code));
		client->SetWaitStartTime(m_now - waitedMs);
		m_clients.push_back(client);
		return client.Get();
	}

	// The credit record of the user hash made from the code.
	CClientCredits* Credits(uint32_t code)
	{
		uint8_t hash[16] = {uint8_t(code), uint8_t(code >> 8), uint8_t(code >> 16), uint8_t(code >> 24), 0xC5};
		m_credits.emplace_back(new CClientCredits(CMD4Digest(hash), m_now));
		return m_credits.back().get();
	}

	// Two slots at full speed.
	void TwoSlots()
	{
		CPreferenceStore::MaxUpload = 60000;
		CPreferenceStore::SlotAllocation = 30000;
		ASSERT_EQ(2, m_queue.GetMaxSlots());
	}

	const uint16_t m_savedMax = CPreferenceStore::MaxUpload;
	const uint16_t m_savedAllocation = CPreferenceStore::SlotAllocation;
	const uint8_t m_savedQueueSize = CPreferenceStore::QueueSizePref;
	uint32_t m_now = 500;
	CKnownFile m_file;
	CUploadQueue m_queue;
	std::vector<std::unique_ptr<CClientCredits>> m_credits;
	std::vector<CClientRef> m_clients;
};

TEST_F(UploadQueueTest, WaitingClientsAreRankedByTheirWait)
{
	// The first request finds nobody waiting and a free slot: it is
	// accepted at once, without a rank (it is not connected, so the slot
	// attempt fails here and the client is gone from the queue).
	m_now = 5000;
	CPeerClient* first = Waiting(1, 0);
	m_queue.AddClientToQueue(first);
	EXPECT_FALSE(m_queue.IsWaiting(first));
	EXPECT_EQ(0, m_queue.GetWaitingPosition(first));

	// Within a second of that slot the others wait, each from its request.
	m_now = 5100;
	CPeerClient* longWait = Waiting(2, 0);
	m_queue.AddClientToQueue(longWait);
	m_now += 100000;
	CPeerClient* middle = Waiting(3, 0);
	m_queue.AddClientToQueue(middle);
	m_now += 100000;
	CPeerClient* shortWait = Waiting(4, 0);
	m_queue.AddClientToQueue(shortWait);
	ASSERT_EQ(3u, m_queue.GetWaitingCount());
	m_now += 10000;
	m_queue.AddUpNextClient(nullptr);
	EXPECT_EQ(1, m_queue.GetWaitingPosition(longWait));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(middle));
	EXPECT_EQ(3, m_queue.GetWaitingPosition(shortWait));
	EXPECT_EQ(US_ONUPLOADQUEUE, shortWait->GetUploadState());

	// Asking again keeps the place and the wait.
	m_queue.AddClientToQueue(middle);
	EXPECT_EQ(3u, m_queue.GetWaitingCount());
	EXPECT_EQ(2, m_queue.GetWaitingPosition(middle));

	// Leaving renumbers those behind.
	EXPECT_TRUE(m_queue.DropWaitingClient(middle));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(shortWait));
	EXPECT_EQ(0, m_queue.GetWaitingPosition(middle));
	EXPECT_EQ(US_NONE, middle->GetUploadState());
	EXPECT_FALSE(m_queue.DropWaitingClient(middle));
}

// A queue that never handed out a slot gives the first requester one at
// once, whatever the tick counter shows (a freshly booted machine, the
// middle, just before the wrap).
TEST_F(UploadQueueTest, TheFirstSlotIsFreeAtOnceWhateverTheTickShows)
{
	for (uint32_t start : {5u, 0x80000000u, 0xFFFFFF00u}) {
		SCOPED_TRACE(start);
		CUploadQueue queue;
		m_now = start;
		CPeerClient* first = Waiting(100 + (start & 0xFF), 0);
		queue.AddClientToQueue(first);
		// Accepted, not queued (the slot attempt fails without a stream).
		EXPECT_FALSE(queue.IsWaiting(first));
		EXPECT_EQ(0u, queue.GetWaitingCount());
		// Within the second after it the next one waits.
		m_now += 999;
		CPeerClient* second = Waiting(200 + (start & 0xFF), 0);
		queue.AddClientToQueue(second);
		EXPECT_TRUE(queue.IsWaiting(second));
		queue.DropWaitingClient(second);
	}
}

TEST_F(UploadQueueTest, RemovingTheThirdOfFiveRenumbersTheLastTwo)
{
	std::vector<CPeerClient*> waiting;
	m_now = 900;
	for (uint32_t code = 1; code <= 5; ++code) {
		waiting.push_back(Waiting(code, 0));
		m_queue.AddClientToQueue(waiting.back());
		m_now += 1000;
	}
	m_queue.AddUpNextClient(nullptr);
	for (int i = 0; i < 5; ++i) {
		EXPECT_EQ(i + 1, m_queue.GetWaitingPosition(waiting[i]));
	}
	EXPECT_TRUE(m_queue.DropWaitingClient(waiting[2]));
	EXPECT_EQ(1, m_queue.GetWaitingPosition(waiting[0]));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(waiting[1]));
	EXPECT_EQ(3, m_queue.GetWaitingPosition(waiting[3]));
	EXPECT_EQ(4, m_queue.GetWaitingPosition(waiting[4]));
}

// A long list answers a rank from an index of the list as it is: every
// change of the list or its ranks (a newcomer, a client leaving, a sort)
// is seen by the next answer.
TEST_F(UploadQueueTest, RanksOfALongListFollowEveryChange)
{
	std::vector<CPeerClient*> waiting;
	m_now = 900;
	for (uint32_t code = 1; code <= 40; ++code) {
		waiting.push_back(Waiting(code, 0));
		m_queue.AddClientToQueue(waiting.back());
		m_now += 1000;
	}
	m_queue.AddUpNextClient(nullptr);
	for (int i = 0; i < 40; ++i) {
		EXPECT_EQ(i + 1, m_queue.GetWaitingPosition(waiting[i])) << i;
	}
	EXPECT_TRUE(m_queue.DropWaitingClient(waiting[2]));
	EXPECT_EQ(0, m_queue.GetWaitingPosition(waiting[2]));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(waiting[1]));
	for (int i = 3; i < 40; ++i) {
		EXPECT_EQ(i, m_queue.GetWaitingPosition(waiting[i])) << i;
	}
	// A newcomer goes behind those who waited longer.
	CPeerClient* late = Waiting(41, 0);
	m_queue.AddClientToQueue(late);
	EXPECT_EQ(40, m_queue.GetWaitingPosition(late));
	EXPECT_EQ(39, m_queue.GetWaitingPosition(waiting[39]));
	// The sort gives the best one a slot: the others move up.
	m_queue.AddUpNextClient(nullptr);
	EXPECT_EQ(1, m_queue.GetWaitingPosition(waiting[0]));
	EXPECT_EQ(40, m_queue.GetWaitingPosition(late));
}

TEST_F(UploadQueueTest, TheWaitingListHoldsAHundredTimesTheQueueSize)
{
	CPreferenceStore::QueueSizePref = 50;
	m_now = 900;
	for (uint32_t code = 1; code <= 5000; ++code) {
		m_queue.AddClientToQueue(Waiting(code, 0));
	}
	EXPECT_EQ(5000u, m_queue.GetWaitingCount());
	CPeerClient* late = Waiting(5001, 0);
	m_queue.AddClientToQueue(late);
	EXPECT_EQ(5000u, m_queue.GetWaitingCount());
	EXPECT_FALSE(m_queue.IsWaiting(late));
	EXPECT_EQ(US_NONE, late->GetUploadState());
}

TEST_F(UploadQueueTest, WaitersThatStopAskingArePurgedAtTheNextSort)
{
	m_now = 900;
	CPeerClient* quiet = Waiting(1, 0);
	CPeerClient* asking = Waiting(2, 0);
	m_queue.AddClientToQueue(quiet);
	m_now += 1;
	m_queue.AddClientToQueue(asking);
	ASSERT_EQ(2u, m_queue.GetWaitingCount());
	// The second asks again just in time; the first stays quiet.
	m_now = 900 + CUploadQueue::WAITING_PURGE_TIME;
	m_queue.AddClientToQueue(asking);
	m_queue.AddUpNextClient(nullptr);
	EXPECT_EQ(2u, m_queue.GetWaitingCount()) << "exactly an hour is not too long";
	m_now += 1;
	m_queue.AddUpNextClient(nullptr);
	EXPECT_FALSE(m_queue.IsWaiting(quiet));
	EXPECT_EQ(US_NONE, quiet->GetUploadState());
	// Its record forgot the wait: it would begin again now.
	m_now += 5000;
	EXPECT_EQ(m_now - 1, quiet->GetWaitStartTime());
	EXPECT_EQ(1, m_queue.GetWaitingPosition(asking));
	// The tick does it on its own every two minutes.
	m_now += CUploadQueue::WAITING_PURGE_TIME + 1;
	m_queue.Process();
	EXPECT_EQ(0u, m_queue.GetWaitingCount());
}

TEST_F(UploadQueueTest, UnreachableWaitersInFrontOfThePickGetTheirSlotOnConnect)
{
	TwoSlots();
	m_now = 900;
	CPeerClient* hidden = Waiting(1, 0);
	CUploadQueueTestAccess::SetUserIdCode(hidden, 0);
	CPeerClient* reachable = Waiting(2, 0);
	CPeerClient* behind = Waiting(3, 0);
	for (CPeerClient* client : {hidden, reachable, behind}) {
		m_queue.AddClientToQueue(client);
		m_now += 1000;
	}
	ASSERT_EQ(3u, m_queue.GetWaitingCount());
	m_queue.AddUpNextClient(nullptr);
	EXPECT_TRUE(hidden->IsSlotOnConnect());
	EXPECT_FALSE(reachable->IsSlotOnConnect());
	EXPECT_FALSE(behind->IsSlotOnConnect());

	// The pick leaves the list for a slot, the flag of the one in front
	// stays.
	CClientRef pick;
	m_queue.AddUpNextClient(&pick);
	EXPECT_EQ(reachable, pick.Get());
	EXPECT_TRUE(m_queue.IsPicked());
	EXPECT_EQ(1, m_queue.GetWaitingPosition(hidden));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(behind));

	// Asking again with a slot free: it leaves the waiting list for a slot
	// at once (the attempt to reach it fails here, without a bridge).
	m_queue.AddClientToQueue(hidden);
	EXPECT_FALSE(m_queue.IsWaiting(hidden));
	EXPECT_FALSE(hidden->IsSlotOnConnect());
	EXPECT_FALSE(m_queue.IsPicked());
	EXPECT_EQ(1, m_queue.GetWaitingPosition(behind));
}

TEST_F(UploadQueueTest, SlotsEndByTimeOrVolumeOnlyWhileAllAreTaken)
{
	TwoSlots();
	const struct {
		const char* what;
		bool full;
		uint32_t elapsed;
		uint64_t sent;
		bool friendSlot;
		bool over;
	} cases[] = {
		{"volume reached", true, 1000, CUploadQueue::SLOT_BYTE_LIMIT, false, false},
		{"one byte past the volume", true, 1000, CUploadQueue::SLOT_BYTE_LIMIT + 1, false, true},
		{"an hour", true, CUploadQueue::SLOT_TIME_LIMIT, 0, false, false},
		{"past the hour", true, CUploadQueue::SLOT_TIME_LIMIT + 1, 0, false, true},
		{"nobody waits", false, CUploadQueue::SLOT_TIME_LIMIT + 1, CUploadQueue::SLOT_BYTE_LIMIT + 1, false, false},
		{"friend slot", true, CUploadQueue::SLOT_TIME_LIMIT + 1, CUploadQueue::SLOT_BYTE_LIMIT + 1, true, false},
	};
	uint32_t code = 100;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		m_now = 1000000;
		CPeerClient* client = Waiting(++code, 0);
		// What was sent before the slot does not count.
		CUploadQueueTestAccess::AddSent(client, 50000000);
		CUploadQueueTestAccess::GiveSlot(m_queue, client, m_now);
		CUploadQueueTestAccess::AddSent(client, c.sent);
		CUploadQueueTestAccess::SetFriendSlot(client, c.friendSlot);
		CUploadQueueTestAccess::SetSlotsFull(m_queue, c.full);
		m_now += c.elapsed;
		EXPECT_EQ(c.over, m_queue.IsUploadTimeOver(client));
		// One slot ends per due slot: the flag is spent.
		EXPECT_EQ(c.full && !c.over, m_queue.AreSlotsFull());
		CUploadQueueTestAccess::SetFriendSlot(client, false);
		m_queue.RemoveFromUploadQueue(client);
	}
}

TEST_F(UploadQueueTest, ReleaseFilesKeepTheirSlotsWhileTheyHoldAtMostHalf)
{
	// Four slots: two may go to release files.
	CPreferenceStore::MaxUpload = 60000;
	CPreferenceStore::SlotAllocation = 15000;
	ASSERT_EQ(4, m_queue.GetMaxSlots());
	CKnownFile release;
	release.SetFileSize(1000000);
	release.SetAutoUpPriority(false);
	release.SetUpPriority(PR_POWERSHARE);
	std::vector<CPeerClient*> holders;
	m_now = 1000000;
	for (uint32_t code = 1; code <= 3; ++code) {
		CPeerClient* client = Waiting(code, 0);
		client->SelectUploadFile(&release);
		CUploadQueueTestAccess::GiveSlot(m_queue, client, m_now);
		CUploadQueueTestAccess::AddSent(client, CUploadQueue::SLOT_BYTE_LIMIT + 1);
		holders.push_back(client);
	}
	CUploadQueueTestAccess::SetSlotsFull(m_queue, true);
	// Three of four slots hold the release: one of them ends.
	EXPECT_TRUE(m_queue.IsUploadTimeOver(holders[0]));
	m_queue.RemoveFromUploadQueue(holders[0]);
	// Two of four: they stay.
	CUploadQueueTestAccess::SetSlotsFull(m_queue, true);
	EXPECT_FALSE(m_queue.IsUploadTimeOver(holders[1]));
	EXPECT_FALSE(m_queue.IsUploadTimeOver(holders[2]));
	for (CPeerClient* client : holders) {
		client->SelectUploadFile(&m_file);
	}
}

TEST_F(UploadQueueTest, ASlotThatEndsGoesBackBehindThoseWhoWaited)
{
	TwoSlots();
	m_app->uploadQueue = &m_queue;
	m_now = 1000000;
	CPeerClient* holder = Waiting(1, 0);
	CPeerClient* other = Waiting(2, 0);
	// The holder asked first, long ago.
	holder->SetWaitStartTime(m_now - 3000000);
	CUploadQueueTestAccess::GiveSlot(m_queue, holder, m_now);
	CUploadQueueTestAccess::GiveSlot(m_queue, other, m_now);
	CUploadQueueTestAccess::SetLastSlotTick(m_queue, m_now);
	m_now += 10;
	CPeerClient* waiter = Waiting(3, 0);
	m_queue.AddClientToQueue(waiter);
	ASSERT_EQ(1, m_queue.GetWaitingPosition(waiter));

	// A slot is due while both are taken: slots may end now.
	m_now += 60000;
	CUploadQueueTestAccess::SetSlotsFull(m_queue, true);
	CUploadQueueTestAccess::AddSent(holder, CUploadQueue::SLOT_BYTE_LIMIT);
	holder->SendBlockData();
	EXPECT_TRUE(m_queue.IsDownloading(holder)) << "10485760 bytes keep the slot";
	CUploadQueueTestAccess::AddSent(holder, 1);
	holder->SendBlockData();
	EXPECT_FALSE(m_queue.IsDownloading(holder));
	EXPECT_EQ(US_ONUPLOADQUEUE, holder->GetUploadState());
	EXPECT_EQ(2u, m_queue.GetWaitingCount());
	// Its wait began again: the waiter comes first.
	m_now += 1000;
	m_queue.AddUpNextClient(nullptr);
	EXPECT_EQ(1, m_queue.GetWaitingPosition(waiter));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(holder));
	CClientRef next;
	m_queue.AddUpNextClient(&next);
	EXPECT_EQ(waiter, next.Get());
}

TEST_F(UploadQueueTest, TheWaitIsKeptInTheCreditRecord)
{
	m_now = 1000000;
	// Without a record there is no wait and no score.
	CClientRef bare(new CPeerClient(MakeDestination(50), CI2PAddress(), nullptr, 1));
	m_clients.push_back(bare);
	bare->SetUserName(wxT("peer"));
	bare->SelectUploadFile(&m_file);
	bare->SetWaitStartTime(m_now - 500000);
	EXPECT_EQ(0u, bare->GetWaitStartTime());
	EXPECT_EQ(0u, bare->GetScore(m_now));

	// Another object of the same user, on the same record, has waited as
	// long: 100 s at 0.7 for a normal file.
	CPeerClient* first = Waiting(51, 100000);
	const uint32_t start = first->GetWaitStartTime();
	EXPECT_EQ(m_now - 100001, start);
	EXPECT_EQ(70u, first->GetScore(m_now));
	CClientRef again(new CPeerClient(MakeDestination(51), CI2PAddress(), nullptr, 1));
	m_clients.push_back(again);
	again->SetUserName(wxT("peer"));
	again->SelectUploadFile(&m_file);
	again->SetCredits(first->GetCredits());
	EXPECT_EQ(start, again->GetWaitStartTime());
	EXPECT_EQ(70u, again->GetScore(m_now));

	// In a slot the wait never reads as begun after the slot did.
	const uint32_t slotStart = m_now;
	CUploadQueueTestAccess::GiveSlot(m_queue, first, slotStart);
	m_now += 10000;
	first->SetWaitStartTime(m_now);
	EXPECT_EQ(slotStart - 1, first->GetWaitStartTime());
	m_queue.RemoveFromUploadQueue(first);
	EXPECT_EQ(m_now - 1, first->GetWaitStartTime());

	// An unban restarts it.
	first->SetWaitStartTime(m_now - 300000);
	m_now += 10000;
	first->UnBan();
	EXPECT_EQ(m_now - 1, again->GetWaitStartTime());
}

TEST_F(UploadQueueTest, AWaiterBackAtAnotherAddressKeepsItsWaitUnlessItsKeyIsUnproven)
{
	const struct {
		const char* what;
		bool storedKey;
		bool provenThere;
		uint16_t rank;
	} cases[] = {
		{"no key to prove", false, false, 1},
		{"its key proven at the new address", true, true, 1},
		{"its key not proven there", true, false, 2},
	};
	uint32_t code = 200;
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		CUploadQueue queue;
		m_now = 5000000;
		CUploadQueueTestAccess::SetLastSlotTick(queue, m_now);
		CPeerClient* mover = Waiting(++code, 0);
		if (c.storedKey) {
			// A user whose key the credit file holds, not yet checked in this
			// run.
			std::unique_ptr<CreditRecord> record(new CreditRecord());
			record->userHash[0] = static_cast<uint8_t>(code);
			record->keySize = 4;
			record->key[0] = 0x30;
			m_credits.emplace_back(new CClientCredits(std::move(record)));
			mover->SetCredits(m_credits.back().get());
		}
		CPeerClient* other = Waiting(++code, 0);
		queue.AddClientToQueue(mover);
		queue.AddClientToQueue(other);
		mover->SetWaitStartTime(m_now - 600000);
		other->SetWaitStartTime(m_now - 300000);
		queue.AddUpNextClient(nullptr);
		ASSERT_EQ(1, queue.GetWaitingPosition(mover));

		// Its stream comes back from another destination (the same object,
		// found by its user hash).
		mover->SetPeerDestination(MakeDestination(0x7000 + code));
		if (c.provenThere) {
			mover->GetCredits()->Verified(mover->GetDestinationCode());
		}
		m_now += 1000;
		queue.AddUpNextClient(nullptr);
		EXPECT_EQ(c.rank, queue.GetWaitingPosition(mover));
		queue.DropWaitingClient(mover);
		queue.DropWaitingClient(other);
	}
}

TEST_F(UploadQueueTest, SlotLimitsFollowTheUploadLimit)
{
	const struct {
		uint16_t maxUpload, allocation, slots;
	} cases[] = {{5, 2, 2}, {9, 2, 2}, {10, 2, 5}, {11, 2, 6}, {25, 2, 13}, {100, 3, 33}, {20, 30, 2},
		{10000, 2, 250}, {60000, 2, 250}, {60000, 30000, 2}};
	for (const auto& c : cases) {
		CPreferenceStore::MaxUpload = c.maxUpload;
		CPreferenceStore::SlotAllocation = c.allocation;
		EXPECT_EQ(c.slots, m_queue.GetMaxSlots()) << c.maxUpload << "/" << c.allocation;
	}
	// No limit: two slots, and one more per slot allocation of the rate.
	CPreferenceStore::MaxUpload = 0;
	CPreferenceStore::SlotAllocation = 2;
	m_queue.SetUploadRate(0);
	EXPECT_EQ(2, m_queue.GetMaxSlots());
	m_queue.SetUploadRate(10 * 1024);
	EXPECT_EQ(7, m_queue.GetMaxSlots());
}

TEST_F(UploadQueueTest, BlockRequestsCountOnlyInASlot)
{
	CPeerClient* client = Waiting(9, 1000);
	CMemFile classic(64);
	classic.WriteHash(m_file.GetFileHash());
	for (uint64_t value : {0ull, 184320ull, 0ull, 184320ull, 368640ull, 0ull}) {
		classic.WriteUInt64(value);
	}
	client->ProcessRequestParts(classic.GetRawBuffer(), static_cast<uint32_t>(classic.GetLength()));
	EXPECT_EQ(0u, client->GetUploadRequestCount());

	client->SetUploadState(US_UPLOADING);
	client->ProcessRequestParts(classic.GetRawBuffer(), static_cast<uint32_t>(classic.GetLength()));
	EXPECT_EQ(2u, client->GetUploadRequestCount());
	// The same blocks again are not queued twice.
	client->ProcessRequestParts(classic.GetRawBuffer(), static_cast<uint32_t>(classic.GetLength()));
	EXPECT_EQ(2u, client->GetUploadRequestCount());

	// An ED2Kv2 range whose start lies past its end drops the connection.
	CMemFile v2(64);
	v2.WriteHash(m_file.GetFileHash());
	v2.WriteUInt8(1);
	CTag(0, 5000, 0).WriteTo(v2, STRING_UTF8);
	CTag(0, 1000, 0).WriteTo(v2, STRING_UTF8);
	v2.Seek(0);
	EXPECT_THROW(client->ProcessRequestPartsV2(v2), wxString);
	client->DropReceivedBlockRequests();
	client->SetUploadState(US_NONE);
}

// Readers that take nothing (sockets that never send), one per slot, each
// asking for a whole batch of 32 blocks: each slot packs until its
// look-ahead (102400 bytes for a stream that drained nothing) is reached,
// and all of them together no more than the total, counted in the bytes
// packed beyond what the sockets sent.
TEST_F(UploadQueueTest, SlowReadersHoldAtMostTheBoundedLookAhead)
{
	tolvo_test::EventLoopFixture loop;
	tolvo_test::TempDir dir;
	const uint64_t largest = transfer::MAX_UPLOAD_BLOCK;
	const uint64_t fileSize = 32 * largest;
	{
		std::ofstream out(dir.File("shared.bin"), std::ios::binary);
		const std::string chunk(1 << 20, 'z');
		for (uint64_t written = 0; written < fileSize; written += chunk.size()) {
			out.write(chunk.data(), std::streamsize(std::min<uint64_t>(chunk.size(), fileSize - written)));
		}
	}
	CKnownFileList known(wxString::FromUTF8(dir.Path().c_str()));
	CSharedFilesHost host;
	m_app->sharedFiles = new CSharedFileList(&known, &host);
	CKnownFile* file = new CKnownFile;
	uint8_t hash[16] = {0x5A, 0x10, 0x77};
	file->SetFileHash(CMD4Digest(hash));
	file->SetFilePath(CFilePath(wxString::FromUTF8(dir.Path().c_str())));
	file->SetFileName(CFilePath(wxT("shared.bin")));
	file->SetFileSize(fileSize);
	ASSERT_TRUE(known.AddFile(file, false));
	ASSERT_TRUE(m_app->sharedFiles->InsertFile(file));
	m_app->uploadQueue = &m_queue;

	const size_t slots = 250;
	for (uint64_t blockSize : {uint64_t(184320), largest}) {
		SCOPED_TRACE(blockSize);
		std::vector<CClientRef> readers;
		std::vector<CClientTCPSocket*> sockets;
		for (size_t i = 0; i < slots; ++i) {
			CClientTCPSocket* socket = new CClientTCPSocket(nullptr);
			CClientRef client(new CPeerClient(socket));
			socket->SetClient(client.Get());
			client->SelectUploadFile(file);
			CUploadQueueTestAccess::GiveSlot(m_queue, client.Get(), m_now);
			client->ResetSlotCounters();
			for (uint64_t start = 0; start + blockSize <= 32 * blockSize; start += blockSize) {
				UploadBlockRequest* block = new UploadBlockRequest;
				block->fileHash = file->GetFileHash();
				block->start = start;
				block->end = start + blockSize;
				client->QueueRequestedBlock(block, false);
			}
			client->PrepareRequestedBlocksNow();
			readers.push_back(client);
			sockets.push_back(socket);
		}
		// A core tick later the readers have still taken nothing.
		for (CClientRef& client : readers) {
			client->SendBlockData();
		}
		uint64_t total = 0;
		size_t holding = 0;
		for (CClientRef& client : readers) {
			const uint64_t ahead = client->GetPackedAhead();
			// Packing stops once the look-ahead is reached: one block here.
			EXPECT_LT(ahead, transfer::MIN_UPLOAD_LOOK_AHEAD + blockSize);
			EXPECT_LE(ahead, blockSize);
			total += ahead;
			holding += ahead != 0;
		}
		EXPECT_EQ(total, m_queue.GetPackedAhead());
		EXPECT_LE(total, transfer::TOTAL_UPLOAD_LOOK_AHEAD);
		if (blockSize * slots <= transfer::TOTAL_UPLOAD_LOOK_AHEAD) {
			// Room for every reader's next block.
			EXPECT_EQ(slots, holding);
		} else {
			EXPECT_GT(total, transfer::TOTAL_UPLOAD_LOOK_AHEAD - blockSize);
		}

		for (size_t i = 0; i < readers.size(); ++i) {
			m_queue.RemoveFromUploadQueue(readers[i].Get());
			readers[i]->SelectUploadFile(nullptr);
			sockets[i]->DetachAndDestroy();
		}
		EXPECT_EQ(0u, m_queue.GetPackedAhead());
		readers.clear();
		loop.PumpFor(20);
	}
	m_app->uploadQueue = nullptr;
	delete m_app->sharedFiles;
	m_app->sharedFiles = nullptr;
}

} // namespace
