// The upload side's queue on an injected clock: waiting clients are ranked
// by score, a newcomer takes its place by score, leaving renumbers the rest;
// block requests count only from a client holding a slot.
#include "peers/PeerFixture.h"

#include "base/MemFile.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"

#include <gtest/gtest.h>

namespace {

using tolvo_test::MakeDestination;
using tolvo_test::PeerAppFixture;

class UploadQueueTest : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		// Less than a second after the last slot: nobody gets one at once.
		CUploadQueue::SetClock([this] { return m_now; });
		m_file.SetFileSize(1000000);
	}
	void TearDown() override
	{
		for (CClientRef& client : m_clients) {
			m_queue.DropWaitingClient(client.Get());
			client->SelectUploadFile(nullptr);
		}
		m_clients.clear();
		CUploadQueue::SetClock(nullptr);
		PeerAppFixture::TearDown();
	}
	CPeerClient* Waiting(uint32_t code, uint32_t waitedMs)
	{
		CClientRef client(new CPeerClient(MakeDestination(code), CI2PAddress(), nullptr, 1));
		client->SetUserName(wxT("peer"));
		client->SelectUploadFile(&m_file);
		client->SetWaitStartTime(m_now - waitedMs);
		m_clients.push_back(client);
		return client.Get();
	}

	uint32_t m_now = 500;
	CKnownFile m_file;
	CUploadQueue m_queue;
	std::vector<CClientRef> m_clients;
};

TEST_F(UploadQueueTest, WaitingClientsAreRankedByScore)
{
	// Less than a second since the last slot (tick 0): nobody gets one at
	// once, all three wait.
	m_now = 900;
	CPeerClient* shortWait = Waiting(1, 10000);
	CPeerClient* longWait = Waiting(2, 300000);
	CPeerClient* middle = Waiting(3, 100000);
	for (CPeerClient* client : {shortWait, longWait, middle}) {
		m_queue.AddClientToQueue(client);
	}
	EXPECT_EQ(0u, m_queue.GetUploadCount());
	ASSERT_EQ(3u, m_queue.GetWaitingCount());
	m_queue.AddUpNextClient(nullptr);
	EXPECT_EQ(1, m_queue.GetWaitingPosition(longWait));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(middle));
	EXPECT_EQ(3, m_queue.GetWaitingPosition(shortWait));
	EXPECT_EQ(US_ONUPLOADQUEUE, shortWait->GetUploadState());

	// Leaving renumbers those behind.
	EXPECT_TRUE(m_queue.DropWaitingClient(middle));
	EXPECT_EQ(2, m_queue.GetWaitingPosition(shortWait));
	EXPECT_EQ(0, m_queue.GetWaitingPosition(middle));
	EXPECT_FALSE(m_queue.DropWaitingClient(middle));
}

TEST_F(UploadQueueTest, SlotLimitsFollowTheUploadLimit)
{
	const struct {
		uint16_t maxUpload, allocation, slots;
	} cases[] = {{5, 2, 2}, {9, 2, 2}, {10, 2, 5}, {11, 2, 6}, {100, 3, 33}, {20, 30, 2}, {60000, 2, 250}};
	const uint16_t savedMax = CPreferenceStore::MaxUpload;
	const uint16_t savedAllocation = CPreferenceStore::SlotAllocation;
	for (const auto& c : cases) {
		CPreferenceStore::MaxUpload = c.maxUpload;
		CPreferenceStore::SlotAllocation = c.allocation;
		EXPECT_EQ(c.slots, m_queue.GetMaxSlots()) << c.maxUpload << "/" << c.allocation;
	}
	CPreferenceStore::MaxUpload = 0;
	CPreferenceStore::SlotAllocation = 2;
	m_queue.SetUploadRate(10 * 1024);
	EXPECT_EQ(7, m_queue.GetMaxSlots());
	CPreferenceStore::MaxUpload = savedMax;
	CPreferenceStore::SlotAllocation = savedAllocation;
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

} // namespace
