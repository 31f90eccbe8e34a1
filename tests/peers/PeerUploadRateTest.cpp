// The upload rate of a peer in its slot: the bytes of each SendBlockData
// call over the last 10 s, one entry a second while nothing is sent, 0 in
// the first 2 s of the slot and again once the slot is left. Driven on the
// upload queue's clock.
#include "PeerFixture.h"

#include "peers/UploadQueue.h"

#include <gtest/gtest.h>

namespace {

class PeerUploadRate : public tolvo_test::PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		CUploadQueue::SetClock([this] { return m_now; });
		m_client = AddListed(0x01020304);
	}

	void TearDown() override
	{
		CUploadQueue::SetClock(nullptr);
		m_client.Unlink();
		PeerAppFixture::TearDown();
	}

	// The slot begins at the tick.
	void StartSlot(uint32_t tick)
	{
		m_now = tick;
		m_client->SetUploadStartTime(tick);
		m_client->SetUploadState(US_UPLOADING);
	}

	uint32_t m_now = 0;
	CClientRef m_client;
};

TEST_F(PeerUploadRate, AveragesTheLastTenSecondsOfTheSlot)
{
	StartSlot(10000);
	struct Step {
		uint32_t tick;
		uint64_t sent;
		uint32_t rate;
	} const steps[] = {
		{10000, 0, 0},                       // the first entry: no span yet
		{11000, 10000, 0},                   // the slot is only 1 s old
		{12500, 20000, 30000 * 1000 / 2500}, // 30000 bytes over 2.5 s
		{12600, 0, 30000 * 1000 / 2600},     // nothing sent, newest entry young: not kept
		{13700, 0, 30000 * 1000 / 3700},     // nothing sent for over 1 s: an empty entry
		{20500, 5000, 35000 * 1000 / 9500},  // the entry of 10000 is over 10 s old
		{40000, 0, 0},                       // all old ones gone, the new one alone
		{41000, 4000, 4000 * 1000 / 1000},
	};
	for (const Step& step : steps) {
		m_now = step.tick;
		m_client->UpdateUploadRate(step.sent);
		EXPECT_EQ(step.rate, m_client->GetUploadRate()) << "at " << step.tick;
	}
}

TEST_F(PeerUploadRate, LeavingTheSlotForgetsTheRate)
{
	StartSlot(0);
	m_now = 3000;
	m_client->UpdateUploadRate(0);
	m_now = 5000;
	m_client->UpdateUploadRate(100000);
	ASSERT_EQ(50000u, m_client->GetUploadRate());

	m_client->SetUploadState(US_ONUPLOADQUEUE);
	EXPECT_EQ(0u, m_client->GetUploadRate());

	// A new slot starts from an empty window: the old bytes do not count.
	StartSlot(100000);
	m_now = 103000;
	m_client->UpdateUploadRate(0);
	m_now = 104000;
	m_client->UpdateUploadRate(8000);
	EXPECT_EQ(8000u, m_client->GetUploadRate());
}

} // namespace
