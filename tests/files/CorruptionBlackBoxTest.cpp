#include "files/CorruptionBlackBox.h"
#include "files/PartSizes.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

// The client list as the black box sees it: the codes in known are known
// clients; every call is recorded.
class FakeClients : public CCorruptionBlackBoxClients {
public:
	bool FindClient(uint32_t code, wxString& fullInfo, wxString& shortInfo) override
	{
		if (!known.count(code)) {
			return false;
		}
		fullInfo = wxT("full info");
		shortInfo = wxT("short");
		return true;
	}
	void TrackClient(uint32_t code) override { tracked.push_back(code); }
	void BanClient(uint32_t code) override { bannedClients.push_back(code); }
	void BanAddress(uint32_t code) override { bannedAddresses.push_back(code); }

	std::set<uint32_t> known;
	std::vector<uint32_t> tracked;
	std::vector<uint32_t> bannedClients;
	std::vector<uint32_t> bannedAddresses;
};

typedef std::vector<std::vector<uint32_t>> Rows; // start, end, sender

Rows RecordsOf(const CCorruptionBlackBox& box, uint16_t part)
{
	Rows rows;
	if (const CCorruptionBlackBox::RecordList* records = box.GetRecords(part)) {
		for (const auto& record : *records) {
			rows.push_back({record.start, record.end, record.sender});
		}
	}
	return rows;
}

TEST(CorruptionBlackBoxTest, AdjacentBlocksOfOneSenderMakeOneRecord)
{
	CCorruptionBlackBox box(wxT("file"));
	box.RecordReceivedRange(100, 199, 7);
	box.RecordReceivedRange(200, 299, 7);
	// Joins the record that begins right after it.
	box.RecordReceivedRange(0, 99, 7);
	EXPECT_EQ(RecordsOf(box, 0), (Rows{{0, 299, 7}}));

	// The same blocks from other senders stay apart.
	box.RecordReceivedRange(300, 399, 8);
	box.RecordReceivedRange(400, 499, 9);
	EXPECT_EQ(RecordsOf(box, 0), (Rows{{0, 299, 7}, {300, 399, 8}, {400, 499, 9}}));

	box.RecordReceivedRange(600, 599, 7); // reversed: nothing
	EXPECT_EQ(RecordsOf(box, 0).size(), 3u);
}

TEST(CorruptionBlackBoxTest, RangesOverPartBoundariesAreRecordedInEachPart)
{
	CCorruptionBlackBox box;
	box.RecordReceivedRange(PARTSIZE - 10, 2 * PARTSIZE + 9, 3);
	EXPECT_EQ(RecordsOf(box, 0), (Rows{{uint32_t(PARTSIZE - 10), uint32_t(PARTSIZE - 1), 3}}));
	EXPECT_EQ(RecordsOf(box, 1), (Rows{{0, uint32_t(PARTSIZE - 1), 3}}));
	EXPECT_EQ(RecordsOf(box, 2), (Rows{{0, 9, 3}}));

	// Offsets no part can have are ignored, whatever their size.
	box.RecordReceivedRange(UINT64_MAX - 5, UINT64_MAX, 3);
	EXPECT_EQ(box.GetRecords(0xFFFF), nullptr);
}

TEST(CorruptionBlackBoxTest, MarkingCreditsAndCutsRecords)
{
	CCorruptionBlackBox box;
	box.RecordReceivedRange(0, 999, 1);
	box.RecordReceivedRange(1000, 1999, 2);

	// Ten corrupt bytes inside sender 1's record count as a whole block and
	// split the record.
	box.MarkRange(false, 0, 100, 109);
	EXPECT_EQ(box.GetCorruptBytes(1), EMBLOCKSIZE);
	EXPECT_EQ(RecordsOf(box, 0), (Rows{{0, 99, 1}, {110, 999, 1}, {1000, 1999, 2}}));

	// Over the end of one record and the start of the next.
	box.MarkRange(true, 0, 900, 1099);
	EXPECT_EQ(box.GetVerifiedBytes(1), 100u);
	EXPECT_EQ(box.GetVerifiedBytes(2), 100u);
	EXPECT_EQ(RecordsOf(box, 0), (Rows{{0, 99, 1}, {110, 899, 1}, {1100, 1999, 2}}));

	// The whole part verified: no records left, the part is gone.
	box.MarkRange(true, 0, 0, uint32_t(PARTSIZE - 1));
	EXPECT_EQ(box.GetRecords(0), nullptr);
	EXPECT_EQ(box.GetVerifiedBytes(1), 100u + 100 + 790);
	EXPECT_EQ(box.GetVerifiedBytes(2), 100u + 900);

	box.MarkRange(true, 5, 0, 10);  // a part without records
	box.MarkRange(true, 0, 10, 5);  // reversed
	EXPECT_EQ(box.GetVerifiedBytes(1), 990u);
}

TEST(CorruptionBlackBoxTest, SendersAboveAThirdCorruptAreBanned)
{
	CCorruptionBlackBox box(wxT("file"));
	// Sender 1: 184320 corrupt, 368640 verified: 33 %, banned.
	box.RecordReceivedRange(0, 3 * EMBLOCKSIZE - 1, 1);
	box.MarkRange(false, 0, 0, EMBLOCKSIZE - 1);
	box.MarkRange(true, 0, EMBLOCKSIZE, 3 * EMBLOCKSIZE - 1);
	// Sender 2 (unknown to the client list): the same share.
	box.RecordReceivedRange(PARTSIZE, PARTSIZE + 3 * EMBLOCKSIZE - 1, 2);
	box.MarkRange(false, 1, 0, EMBLOCKSIZE - 1);
	box.MarkRange(true, 1, EMBLOCKSIZE, 3 * EMBLOCKSIZE - 1);
	// Sender 3: 184320 corrupt of 576000 in all: 32 %, only reported.
	box.RecordReceivedRange(2 * PARTSIZE, 2 * PARTSIZE + 576000 - 1, 3);
	box.MarkRange(false, 2, 0, EMBLOCKSIZE - 1);
	box.MarkRange(true, 2, EMBLOCKSIZE, 576000 - 1);
	// Sender 4: verified data only.
	box.RecordReceivedRange(3 * PARTSIZE, 3 * PARTSIZE + 99, 4);
	box.MarkRange(true, 3, 0, 99);

	FakeClients clients;
	clients.known = {1, 3, 4};
	box.EvaluateClients(clients);
	EXPECT_EQ(clients.bannedClients, std::vector<uint32_t>{1});
	EXPECT_EQ(clients.bannedAddresses, std::vector<uint32_t>{2});
	EXPECT_EQ(clients.tracked, (std::vector<uint32_t>{1, 3}));
}

} // namespace
