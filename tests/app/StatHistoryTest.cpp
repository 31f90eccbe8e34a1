/*
 * Fills CStatHistory with numbered samples, one per second of invented time, and checks what it
 * keeps and what it gives out. Record takes a sample in and drops an older record, so the list
 * keeps its length while old samples thin out. FillGraphHistory and GetCurrentGraphValues turn the
 * records into graph values, and ExportForEC packs them into big-endian bytes. A sample's fields
 * are computed from its number, so an expected value can be worked out from the time it belongs
 * to.
 */
#include <gtest/gtest.h>

#include "app/StatHistory.h"

#include <cstdint>
#include <iterator>
#include <set>
#include <vector>

namespace {

// Sample number i (from 1) taken i seconds after start-up; its counts are
// made from i so that tests can tell the records apart.
StatHistoryRecord SampleAt(uint64_t i)
{
	StatHistoryRecord sample;
	sample.time = static_cast<double>(i);
	sample.activeUploads = static_cast<uint16_t>(i % 1000);
	sample.activeConnections = static_cast<uint16_t>(i);
	sample.activeDownloads = static_cast<uint16_t>(i % 7);
	sample.kadNodes = static_cast<uint16_t>(i % 100);
	sample.kBpsDown = 10.0f;
	sample.kBpsUp = static_cast<float>(i);
	// The totals grow by 10 kB and 1 kB a second, so total divided by time is 10 for downloads and
	// 1 for uploads, while the upload rate itself keeps rising.
	sample.kBytesReceived = 10.0 * static_cast<double>(i);
	sample.kBytesSent = static_cast<double>(i);
	return sample;
}

void RecordSamples(CStatHistory& history, uint64_t count)
{
	// Numbering goes on from the samples already recorded, so times keep rising over several
	// calls: after 20 samples, a count of 3 records 21, 22 and 23.
	for (uint64_t i = history.GetSampleCount() + 1; count-- > 0; ++i) {
		history.Record(SampleAt(i));
	}
}

// Records are told apart by address, not by content, because the zero records of a fresh history
// look alike.
std::set<const StatHistoryRecord*> Addresses(const CStatHistory& history)
{
	std::set<const StatHistoryRecord*> addresses;
	for (const StatHistoryRecord& record : history.GetRecords()) {
		addresses.insert(&record);
	}
	return addresses;
}

uint32_t BigEndian32(const std::vector<uint8_t>& buffer, size_t offset)
{
	// Each byte is widened before the shift; as a plain int, a byte of 0x80 or more shifted by 24
	// would not fit. The caller keeps offset + 3 inside the buffer.
	return (uint32_t(buffer[offset]) << 24) | (uint32_t(buffer[offset + 1]) << 16)
		| (uint32_t(buffer[offset + 2]) << 8) | uint32_t(buffer[offset + 3]);
}

TEST(StatHistory, StartsWithZeroRecordsAndSpacedRecyclingPositions)
{
	CStatHistory history(5);
	ASSERT_EQ(CStatHistory::kRecordCount, history.GetRecords().size());
	const std::list<StatHistoryRecord>& records = history.GetRecords();
	for (unsigned k = 0; k < CStatHistory::kBlockCount; ++k) {
		SCOPED_TRACE(k);
		// Position k is 560 (k + 1) records from the newest end.
		const StatHistoryRecord* expected = &*std::prev(records.end(), CStatHistory::kBlockSize * (k + 1));
		EXPECT_EQ(expected, &history.GetRecyclePosition(k));
	}
	EXPECT_EQ(&records.front(), &history.GetRecyclePosition(6));
}

TEST(StatHistory, EachSecondRecyclesThroughThePositionOfItsLowestBit)
{
	CStatHistory history(5);
	// The position is the number of the lowest set bit of the sample number, at most 6: 96 is 64 +
	// 32 and gives 5, while 128 has its lowest bit at 7 and is held at 6.
	const struct {
		uint64_t sample;
		unsigned position;
	} expected[] = {{1, 0}, {2, 1}, {3, 0}, {4, 2}, {8, 3}, {16, 4}, {32, 5}, {64, 6}, {96, 5}, {128, 6}};
	size_t next = 0;
	for (uint64_t i = 1; i <= 128; ++i) {
		if (next == std::size(expected) || expected[next].sample != i) {
			history.Record(SampleAt(i));
			continue;
		}
		SCOPED_TRACE(i);
		// The addresses are taken before Record, which may move the positions. Afterwards they are
		// only compared, not followed, as the recycled record may no longer exist.
		const StatHistoryRecord* named[CStatHistory::kBlockCount];
		for (unsigned k = 0; k < CStatHistory::kBlockCount; ++k) {
			named[k] = &history.GetRecyclePosition(k);
		}
		const std::set<const StatHistoryRecord*> before = Addresses(history);
		history.Record(SampleAt(i));
		const std::set<const StatHistoryRecord*> after = Addresses(history);
		ASSERT_EQ(CStatHistory::kRecordCount, after.size());
		{
			const unsigned position = expected[next++].position;
			EXPECT_EQ(1u, before.count(named[position]));
			EXPECT_EQ(0u, after.count(named[position])) << "the record of position " << position << " stays";
			for (unsigned k = 0; k < CStatHistory::kBlockCount; ++k) {
				if (k != position) {
					EXPECT_EQ(1u, after.count(named[k]));
				}
			}
		}
	}
	EXPECT_EQ(std::size(expected), next);
	EXPECT_EQ(128.0, history.GetNewest().time);
}

TEST(StatHistory, SteadyStateThinsOutWithAge)
{
	CStatHistory history(5);
	const uint64_t total = 300000;
	for (uint64_t i = 1; i <= total; ++i) {
		history.Record(SampleAt(i));
		// Every position still names a live record (the sanitizer checks
		// the reads).
		for (unsigned k = 0; k < CStatHistory::kBlockCount; ++k) {
			ASSERT_LE(history.GetRecyclePosition(k).time, static_cast<double>(i));
		}
	}
	ASSERT_EQ(CStatHistory::kRecordCount, history.GetRecords().size());

	std::vector<double> times;
	for (const StatHistoryRecord& record : history.GetRecords()) {
		times.push_back(record.time);
	}
	const size_t newestBlock = times.size() - CStatHistory::kBlockSize;
	for (size_t i = newestBlock + 1; i < times.size(); ++i) {
		ASSERT_EQ(1.0, times[i] - times[i - 1]) << i;
	}
	for (size_t i = 1; i < CStatHistory::kBlockSize; ++i) {
		ASSERT_EQ(64.0, times[i] - times[i - 1]) << i;
	}
	const double span = times.back() - times.front();
	// Gaps of 1, 2, 4, 8, 16, 32 and 64 seconds over 560 records each add up to 560 * 127 = 71120
	// seconds; the lower bound leaves room for the edges between blocks.
	EXPECT_GE(span, 71000.0);
	EXPECT_LE(span, 71120.0);
	EXPECT_EQ(static_cast<double>(total), times.back());
}

TEST(StatHistory, ConnectionGraphRightAfterStartUpStopsAtTheFirstZeroRecord)
{
	CStatHistory history(5);
	RecordSamples(history, 5);
	float uploads[10], connections[10], downloads[10];
	// A start time of -1 means from the newest sample. The steps look for times 5, 4, 3, 2, 1 and
	// 0, and the zero record answers to time 0, so four of the ten places stay unfilled.
	const unsigned count = history.FillGraphHistory(10, uploads, connections, downloads, GRAPH_CONNECTIONS, 1.0, -1.0);
	// Five real samples, newest first, then one from a zero record.
	ASSERT_EQ(6u, count);
	for (unsigned i = 0; i < 5; ++i) {
		EXPECT_EQ(static_cast<float>(5 - i), connections[i]) << i;
		EXPECT_EQ(static_cast<float>((5 - i) % 1000), uploads[i]) << i;
		EXPECT_EQ(static_cast<float>((5 - i) % 7), downloads[i]) << i;
	}
	EXPECT_EQ(0.0f, connections[5]);
}

TEST(StatHistory, GraphStepsPickEveryStepThRecord)
{
	CStatHistory history(5);
	RecordSamples(history, 100);
	float uploads[8], connections[8], downloads[8];

	// Newest time 100 rounded down to a multiple of 3 is 99.
	ASSERT_EQ(8u, history.FillGraphHistory(8, uploads, connections, downloads, GRAPH_CONNECTIONS, 3.0, -1.0));
	for (unsigned i = 0; i < 8; ++i) {
		EXPECT_EQ(static_cast<float>(99 - 3 * i), connections[i]) << i;
	}

	// From a given start time; 40.5 falls between records.
	ASSERT_EQ(8u, history.FillGraphHistory(8, uploads, connections, downloads, GRAPH_CONNECTIONS, 2.0, 40.5));
	for (unsigned i = 0; i < 8; ++i) {
		EXPECT_EQ(static_cast<float>(40 - 2 * i), connections[i]) << i;
	}

	// A step that never moves back, or no room, gives nothing.
	EXPECT_EQ(0u, history.FillGraphHistory(8, uploads, connections, downloads, GRAPH_CONNECTIONS, 0.0, -1.0));
	EXPECT_EQ(0u, history.FillGraphHistory(8, uploads, connections, downloads, GRAPH_CONNECTIONS, -2.0, -1.0));
	EXPECT_EQ(0u, history.FillGraphHistory(0, uploads, connections, downloads, GRAPH_CONNECTIONS, 1.0, -1.0));
	EXPECT_EQ(0u, history.FillGraphHistory(8, uploads, connections, downloads, 9, 1.0, -1.0));
}

TEST(StatHistory, SparseRecordsServeSeveralGraphSamples)
{
	// After 2000 samples the records older than the newest 560 are two
	// seconds apart, so a one-second step meets each of them twice.
	CStatHistory history(5);
	RecordSamples(history, 2000);
	float uploads[700], connections[700], downloads[700];
	ASSERT_EQ(700u, history.FillGraphHistory(700, uploads, connections, downloads, GRAPH_CONNECTIONS, 1.0, -1.0));
	for (unsigned i = 0; i < 560; ++i) {
		ASSERT_EQ(static_cast<float>(2000 - i), connections[i]) << i;
	}
	unsigned repeats = 0;
	// Of the 139 pairs compared here about half, some 69, are the same record met twice; 60 leaves
	// a margin.
	for (unsigned i = 561; i < 700; ++i) {
		repeats += connections[i] == connections[i - 1];
	}
	EXPECT_GE(repeats, 60u);
}

TEST(StatHistory, RateGraphsHaveSessionAndRunningAverages)
{
	CStatHistory history(1);
	RecordSamples(history, 200);
	float session[20], running[20], current[20];

	// Download: 10 kB/s all the time, 10 kB per second received.
	ASSERT_EQ(20u, history.FillGraphHistory(20, session, running, current, GRAPH_DOWNLOAD, 1.0, -1.0));
	for (unsigned i = 0; i < 20; ++i) {
		EXPECT_FLOAT_EQ(10.0f, current[i]) << i;
		EXPECT_FLOAT_EQ(10.0f, session[i]) << i;
		EXPECT_FLOAT_EQ(10.0f, running[i]) << i;
	}

	// Upload: the rate of sample i is i kB/s; the running average over the
	// last minute of sample t is the mean of t-60 .. t (seeded from the
	// samples before the oldest one shown).
	ASSERT_EQ(20u, history.FillGraphHistory(20, session, running, current, GRAPH_UPLOAD, 1.0, -1.0));
	for (unsigned i = 0; i < 20; ++i) {
		// For t = 200 the window is 140 to 200, whose mean is 170. The oldest sample shown is 181,
		// and its window reaches back to 121, which is why earlier samples must feed the average.
		// The session value is t kB over t seconds, so 1.
		const double t = 200.0 - i;
		EXPECT_FLOAT_EQ(static_cast<float>(t), current[i]) << i;
		EXPECT_FLOAT_EQ(1.0f, session[i]) << i;
		EXPECT_NEAR(t - 30.0, running[i], 0.01) << i;
	}
}

TEST(StatHistory, CurrentGraphValuesFeedTheRunningAverages)
{
	CStatHistory history(1);
	RecordSamples(history, 3);
	GraphValues values;
	// Reading the current values also adds them to the running averages, so the number of calls
	// matters. Samples 1 and 2 were recorded but not read, and they are missing from the 3.5
	// expected below.
	history.GetCurrentGraphValues(values);
	EXPECT_EQ(3.0, values.time);
	EXPECT_FLOAT_EQ(10.0f, values.downloadCurrent);
	EXPECT_FLOAT_EQ(10.0f, values.downloadSessionAverage);
	EXPECT_FLOAT_EQ(10.0f, values.downloadRunningAverage);
	EXPECT_FLOAT_EQ(3.0f, values.uploadCurrent);
	EXPECT_FLOAT_EQ(1.0f, values.uploadSessionAverage);
	EXPECT_FLOAT_EQ(3.0f, values.activeConnections);
	EXPECT_FLOAT_EQ(3.0f, values.activeUploads);
	EXPECT_FLOAT_EQ(3.0f, values.activeDownloads);
	EXPECT_FLOAT_EQ(3.0f, values.kadNodesCurrent);
	// Contacts 1 + 2 + 3 over 3 seconds.
	EXPECT_FLOAT_EQ(2.0f, values.kadNodesSessionAverage);

	RecordSamples(history, 1);
	history.GetCurrentGraphValues(values);
	EXPECT_FLOAT_EQ(4.0f, values.uploadCurrent);
	// The running upload average has seen 3 and 4.
	EXPECT_FLOAT_EQ(3.5f, values.uploadRunningAverage);
	EXPECT_EQ(10u, history.GetNewest().kadNodesTotal);
}

TEST(StatHistory, ExportForRemoteFrontEndsContinuesFromTheLastSentTime)
{
	CStatHistory history(5);
	RecordSamples(history, 20);

	// A negative last-sent time stands for nothing sent yet: the newest 5 records are taken, and
	// the variable is set to the time of the newest one for the next call.
	double lastSent = -7.0;
	std::vector<uint8_t> buffer;
	ASSERT_EQ(5u, history.ExportForEC(5, lastSent, 1.0, buffer));
	ASSERT_EQ(5u * CStatHistory::kECRecordSize, buffer.size());
	EXPECT_EQ(20.0, lastSent);
	// Oldest first: samples 16 to 20.
	for (unsigned r = 0; r < 5; ++r) {
		// Within a record the 32-bit fields are the download rate, the upload rate, connections
		// and Kad nodes. Rates leave as bytes per second, 10 kB/s becoming 10240.
		const size_t offset = r * CStatHistory::kECRecordSize;
		EXPECT_EQ(10u * 1024u, BigEndian32(buffer, offset)) << r;
		EXPECT_EQ((16u + r) * 1024u, BigEndian32(buffer, offset + 4)) << r;
		EXPECT_EQ(16u + r, BigEndian32(buffer, offset + 8)) << r;
		EXPECT_EQ(16u + r, BigEndian32(buffer, offset + 12)) << r;
	}
	EXPECT_EQ(0x00u, buffer[0]);
	EXPECT_EQ(0x28u, buffer[2]); // 10240 = 0x2800, most significant byte first

	RecordSamples(history, 3);
	// The limit of 100 is not reached; the last-sent time 20 ends the walk back from 23. The
	// buffer starts afresh, without the five records of the first export.
	ASSERT_EQ(4u, history.ExportForEC(100, lastSent, 1.0, buffer));
	EXPECT_EQ(23.0, lastSent);
	// The one at the last-sent time first, then the three newer ones.
	for (unsigned r = 0; r < 4; ++r) {
		EXPECT_EQ(20u + r, BigEndian32(buffer, r * CStatHistory::kECRecordSize + 8)) << r;
	}
}

TEST(StatHistory, ExportRightAfterStartUpEndsWithAZeroRecord)
{
	CStatHistory history(5);
	RecordSamples(history, 2);
	double lastSent = 0.0;
	std::vector<uint8_t> buffer;
	// Going back from 2 in steps of 1 reaches time 0, where the zero record lies. As the oldest it
	// comes first in the buffer, before samples 1 and 2.
	ASSERT_EQ(3u, history.ExportForEC(50, lastSent, 1.0, buffer));
	for (size_t i = 0; i < CStatHistory::kECRecordSize; ++i) {
		EXPECT_EQ(0u, buffer[i]) << i;
	}
	EXPECT_EQ(1u, BigEndian32(buffer, CStatHistory::kECRecordSize + 8));
	EXPECT_EQ(2u, BigEndian32(buffer, 2 * CStatHistory::kECRecordSize + 8));

	lastSent = -1.0;
	// A step of 0 exports nothing, yet it moves the last-sent time from -1 to 0 and empties the
	// buffer.
	EXPECT_EQ(0u, history.ExportForEC(50, lastSent, 0.0, buffer));
	EXPECT_EQ(0.0, lastSent);
	EXPECT_TRUE(buffer.empty());
	EXPECT_EQ(0u, history.ExportForEC(0, lastSent, 1.0, buffer));
	EXPECT_EQ(0u, history.ExportForEC(50, lastSent, -1.0, buffer));
}

} // namespace
