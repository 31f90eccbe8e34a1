#pragma once

// The one-second history of the statistics, behind the graphs of the GUI and
// of remote front-ends.
//
// The history holds a fixed population of 7 blocks of 560 records that thins
// out with age: every second one record is appended at the newest end and
// one is removed through one of seven recycling positions, so that the newest
// 560 records are one second apart, the next 560 two seconds, and so on up to
// 64 seconds for the oldest block, about 19 h 45 min in all. Until then the
// oldest records are the zero records it starts with.

#include "app/PreciseRateCounter.h"

#include <cstdint>
#include <list>
#include <vector>

// One sample of the statistics.
struct StatHistoryRecord {
	double kBytesSent = 0.0;       // session uploaded data in kB
	double kBytesReceived = 0.0;   // session downloaded data in kB
	float kBpsUp = 0.0f;           // upload rate in kB/s
	float kBpsDown = 0.0f;         // download rate in kB/s
	double time = 0.0;             // uptime in seconds
	uint16_t activeDownloads = 0;  // chunks being received
	uint16_t activeUploads = 0;
	uint16_t activeConnections = 0;
	uint16_t kadNodes = 0;         // Kademlia contacts
	uint64_t kadNodesTotal = 0;    // kadNodes summed over every sample so far
};

// The newest sample as the graphs show it, rates in kB/s.
struct GraphValues {
	double time = 0.0;
	float downloadSessionAverage = 0.0f;
	float downloadRunningAverage = 0.0f;
	float downloadCurrent = 0.0f;
	float uploadSessionAverage = 0.0f;
	float uploadRunningAverage = 0.0f;
	float uploadCurrent = 0.0f;
	float activeUploads = 0.0f;
	float activeConnections = 0.0f;
	float activeDownloads = 0.0f;
	float kadNodesSessionAverage = 0.0f;
	float kadNodesRunningAverage = 0.0f;
	float kadNodesCurrent = 0.0f;
};

// Kinds of graph history.
enum StatGraphKind : int {
	GRAPH_DOWNLOAD = 1,
	GRAPH_UPLOAD = 2,
	GRAPH_CONNECTIONS = 3,
	GRAPH_KADEMLIA = 4
};

class CStatHistory {
public:
	static constexpr unsigned kBlockCount = 7;
	static constexpr unsigned kBlockSize = 560;
	static constexpr unsigned kRecordCount = kBlockCount * kBlockSize;
	// Bytes of one graph record for remote front-ends.
	static constexpr unsigned kECRecordSize = 16;

	// averageMinutes: the span of the running averages.
	explicit CStatHistory(uint8_t averageMinutes);
	CStatHistory(const CStatHistory&) = delete;
	CStatHistory& operator=(const CStatHistory&) = delete;

	// Recycles one record into the newest one and fills it from the sample;
	// the sample's running contact sum is made here.
	void Record(const StatHistoryRecord& sample);

	// Up to n samples of one graph kind into the three arrays, index 0 the
	// newest, one sample per step seconds back from start (negative: from
	// the newest sample). Returns the number of samples written.
	unsigned FillGraphHistory(unsigned n, float* values0, float* values1, float* values2, int kind,
		double step, double start);

	// Feeds the newest sample into the running averages and fills values.
	void GetCurrentGraphValues(GraphValues& values);

	// Up to n samples, one per step seconds back from the newest, down to
	// and including the first one not newer than lastSent, as graph records
	// for remote front-ends, oldest first (four big-endian 32-bit values:
	// download and upload rate in bytes per second, active connections,
	// Kademlia contacts). lastSent becomes the time of the newest sample.
	// Returns the number of records.
	unsigned ExportForEC(unsigned n, double& lastSent, double step, std::vector<uint8_t>& buffer) const;

	uint8_t GetAverageMinutes() const { return m_averageMinutes; }
	// The GUI's "time for average graph"; takes effect at the next graph
	// redraw.
	void SetAverageMinutes(uint8_t minutes) { m_averageMinutes = minutes; }

	// Oldest first.
	const std::list<StatHistoryRecord>& GetRecords() const { return m_records; }
	// The record that recycling position i (0 to 6) names.
	const StatHistoryRecord& GetRecyclePosition(unsigned i) const { return *m_positions[i]; }
	uint64_t GetSampleCount() const { return m_sampleCount; }
	const StatHistoryRecord& GetNewest() const { return m_records.back(); }

private:
	typedef std::list<StatHistoryRecord> RecordList;

	struct Walk {
		// Newest first; the trailing sample may be the zero record.
		std::vector<const StatHistoryRecord*> samples;
		// The record of the last sample taken from the list.
		RecordList::const_reverse_iterator position;
		// The walk passed over the oldest record.
		bool passedOldest = false;
	};

	// The records serving the sample times t, t - step, t - 2 step, ...: for
	// each, the newest record not newer than it. Ends after n samples, at a
	// sample not newer than stopAt, when t falls to 0 or below (after one
	// last sample from the zero record) or when it passes the oldest record.
	Walk Sample(unsigned n, double t, double step, double stopAt) const;

	CPreciseRateCounter& AverageCounter(int kind);

	RecordList m_records;
	const StatHistoryRecord m_zeroRecord;
	RecordList::iterator m_positions[kBlockCount];
	uint64_t m_sampleCount;
	uint64_t m_kadNodesSum;
	uint8_t m_averageMinutes;
	CPreciseRateCounter m_downloadAverage;
	CPreciseRateCounter m_uploadAverage;
	CPreciseRateCounter m_kadNodesAverage;
};
