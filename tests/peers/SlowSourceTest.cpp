// A source that runs out of blocks to ask for, on an injected clock: it
// stops (no needed parts), or, with "/Pexil/DropSlowSources" on, a source
// of the same download slower than its last block is cancelled instead and
// its blocks go to the faster one.
#include "files/PartFileSourceTestUtil.h"
#include "peers/PeerFixture.h"

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/PartFile.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tolvo_test::PeerAppFixture;
using tolvo_test::ScopedSetting;

// Six blocks: five of 184320 bytes and one of 78400.
constexpr uint64_t FILE_SIZE = 1000000;
constexpr uint64_t BLOCK = 184320;

std::vector<uint8_t> Plain(const CMD4Digest& hash, uint64_t start, uint64_t end)
{
	CMemFile data(64);
	data.WriteHash(hash);
	data.WriteUInt64(start);
	data.WriteUInt64(end);
	std::vector<uint8_t> bytes(data.GetRawBuffer(), data.GetRawBuffer() + data.GetLength());
	bytes.resize(bytes.size() + (end - start), 0x41);
	return bytes;
}

class SlowSourceTest : public PeerAppFixture {
protected:
	void SetUp() override
	{
		PeerAppFixture::SetUp();
		CPeerClient::SetDownloadClock([this] { return m_now; });
		m_file = pfsources_test::MakeDownload(wxT("data.bin"), FILE_SIZE);
		// The slow source asks first and holds the first three blocks, the
		// fast one the other three.
		m_slow = pfsources_test::AddSource(*m_file, 0x2222, DS_DOWNLOADING);
		m_fast = pfsources_test::AddSource(*m_file, 0x1234, DS_DOWNLOADING);
		for (CClientRef* source : {&m_slow, &m_fast}) {
			(*source)->SetPartStatus(pfsources_test::PartMap(1, {0}));
			(*source)->RequestNextBlocks();
			ASSERT_EQ(3u, (*source)->GetPendingBlockCount());
		}
	}
	void TearDown() override
	{
		for (CClientRef* source : {&m_slow, &m_fast}) {
			(*source)->ChangeDownloadState(DS_NONE);
			m_file->EraseSource(*source);
			(*source)->ChangeRequestFile(nullptr);
			*source = CClientRef();
		}
		m_file.reset();
		CPeerClient::SetDownloadClock(nullptr);
		PeerAppFixture::TearDown();
	}
	void Feed(CClientRef& source, uint64_t start, uint64_t end)
	{
		const std::vector<uint8_t> bytes = Plain(m_file->GetFileHash(), start, end);
		source->ProcessBlockPacket(bytes.data(), static_cast<uint32_t>(bytes.size()), false);
	}
	// The fast source completes its three blocks, the last (a whole block)
	// in elapsedMs from its first byte.
	void FastSendsItsBlocks(uint32_t elapsedMs)
	{
		Feed(m_fast, 5 * BLOCK, FILE_SIZE);
		Feed(m_fast, 4 * BLOCK, 5 * BLOCK);
		Feed(m_fast, 3 * BLOCK, 3 * BLOCK + 1000);
		m_now += elapsedMs;
		Feed(m_fast, 3 * BLOCK + 1000, 4 * BLOCK);
	}

	uint32_t m_now = 1000000;
	std::unique_ptr<CPartFile> m_file;
	CClientRef m_slow;
	CClientRef m_fast;
};

TEST_F(SlowSourceTest, ASourceSlowerThanTheLastBlockGivesWayWhenSlowSourcesAreDropped)
{
	// The last block took 1000 ms: 184319 bytes a second (its end is
	// inclusive). A source counts as slower when twice its rate is below.
	const struct {
		const char* what;
		bool drop;
		float slowRate; // kB/s
		bool slowGivesWay;
	} cases[] = {
		{"off", false, 1.0f, false},
		{"slower", true, 89.0f, true},		// 89 x 2048 = 182272 < 184319
		{"as fast", true, 90.0f, false},	// 184320
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		TearDown();
		SetUp();
		ScopedSetting<bool> drop(CPreferenceStore::DropSlowSources, c.drop);
		m_slow->SetDownloadRate(c.slowRate);
		FastSendsItsBlocks(1000);
		EXPECT_EQ(BLOCK - 1, m_fast->GetLastBlockSpeed());
		if (c.slowGivesWay) {
			EXPECT_EQ(DS_NONEEDEDPARTS, m_slow->GetDownloadState());
			EXPECT_TRUE(m_slow->HasFlag(PEER_CANCEL_SENT));
			EXPECT_EQ(0u, m_slow->GetPendingBlockCount());
			// The fast one goes on with the slow one's blocks.
			EXPECT_EQ(DS_DOWNLOADING, m_fast->GetDownloadState());
			EXPECT_EQ(3u, m_fast->GetPendingBlockCount());
			Feed(m_fast, 0, 1000);
			EXPECT_EQ(1000u, m_file->GetBufferedBytes() - (FILE_SIZE - 3 * BLOCK));
		} else {
			EXPECT_EQ(DS_NONEEDEDPARTS, m_fast->GetDownloadState());
			EXPECT_TRUE(m_fast->HasFlag(PEER_CANCEL_SENT));
			EXPECT_EQ(DS_DOWNLOADING, m_slow->GetDownloadState());
			EXPECT_EQ(3u, m_slow->GetPendingBlockCount());
		}
	}
}

TEST_F(SlowSourceTest, TheSpeedOfTheLastBlockIsTakenOnTheClock)
{
	ScopedSetting<bool> drop(CPreferenceStore::DropSlowSources, true);
	// A block over 90 s is 2047 bytes a second: a source at 0.9 kB/s
	// (1843) is slower, the drop goes to it.
	m_slow->SetDownloadRate(0.9f);
	FastSendsItsBlocks(90000);
	EXPECT_EQ(2047u, m_fast->GetLastBlockSpeed());
	EXPECT_EQ(DS_NONEEDEDPARTS, m_slow->GetDownloadState());
	EXPECT_EQ(DS_DOWNLOADING, m_fast->GetDownloadState());
}

} // namespace
