#include "app/StatHistory.h"

#include "app/StatTree.h"

#include <cmath>
#include <iterator>

namespace {

// Positions 0 to 5 are used every 2, 4, ... 64 seconds by the lowest set
// bit of the sample count; a bit above this one selects the last position.
const uint64_t kLastBlockBit = 63;

const double kKiloFactor = 1.0 / 1024.0;

uint32_t AverageWindow(uint8_t minutes)
{
	return static_cast<uint32_t>(minutes) * 60000u;
}

uint64_t SecondsToTicks(double seconds)
{
	return seconds > 0.0 ? static_cast<uint64_t>(seconds * 1000.0) : 0;
}

void PutBigEndian32(std::vector<uint8_t>& buffer, uint32_t value)
{
	buffer.push_back(static_cast<uint8_t>(value >> 24));
	buffer.push_back(static_cast<uint8_t>(value >> 16));
	buffer.push_back(static_cast<uint8_t>(value >> 8));
	buffer.push_back(static_cast<uint8_t>(value));
}

// The running value a graph kind draws and its session total.
float CurrentValue(const StatHistoryRecord& record, int kind)
{
	switch (kind) {
		case GRAPH_DOWNLOAD:
			return record.kBpsDown;
		case GRAPH_UPLOAD:
			return record.kBpsUp;
		default:
			return static_cast<float>(record.kadNodes);
	}
}

double CumulativeValue(const StatHistoryRecord& record, int kind)
{
	switch (kind) {
		case GRAPH_DOWNLOAD:
			return record.kBytesReceived;
		case GRAPH_UPLOAD:
			return record.kBytesSent;
		default:
			return static_cast<double>(record.kadNodesTotal);
	}
}

// The session average of a cumulative value; 0 for the zero record.
float SessionAverage(double cumulative, double time)
{
	return time > 0.0 ? static_cast<float>(cumulative / time) : 0.0f;
}

} // namespace

CStatHistory::CStatHistory(uint8_t averageMinutes)
	: m_records(kRecordCount),
	  m_zeroRecord(),
	  m_sampleCount(0),
	  m_kadNodesSum(0),
	  m_averageMinutes(averageMinutes),
	  m_downloadAverage(AverageWindow(averageMinutes), true),
	  m_uploadAverage(AverageWindow(averageMinutes), true),
	  m_kadNodesAverage(AverageWindow(averageMinutes), true)
{
	// Position k starts at the oldest record of block k counted from the
	// newest end: position 0 560 records from the newest, position 6 at the
	// oldest record of all.
	RecordList::iterator block = m_records.begin();
	for (unsigned k = kBlockCount; k-- > 0;) {
		m_positions[k] = block;
		std::advance(block, kBlockSize);
	}
}

void CStatHistory::Record(const StatHistoryRecord& sample)
{
	++m_sampleCount;
	const uint64_t lowestBit = m_sampleCount & (~m_sampleCount + 1);

	m_records.push_back(sample);
	if (lowestBit > kLastBlockBit) {
		// The oldest record goes; the position names the new oldest one.
		m_positions[kBlockCount - 1] = m_records.erase(m_positions[kBlockCount - 1]);
	} else {
		// The position skips the record after the removed one, which is
		// kept: so every block keeps every other record of the one before.
		unsigned i = 0;
		while ((uint64_t(1) << i) != lowestBit) {
			++i;
		}
		m_positions[i] = std::next(m_records.erase(m_positions[i]));
	}

	StatHistoryRecord& newest = m_records.back();
	m_kadNodesSum += newest.kadNodes;
	newest.kadNodesTotal = m_kadNodesSum;
}

CStatHistory::Walk CStatHistory::Sample(unsigned n, double t, double step, double stopAt) const
{
	Walk walk;
	walk.position = m_records.rbegin();
	while (true) {
		while (walk.position->time > t) {
			if (std::next(walk.position) == m_records.rend()) {
				walk.passedOldest = true;
				return walk;
			}
			++walk.position;
		}
		walk.samples.push_back(&*walk.position);
		if (walk.samples.size() >= n || walk.position->time <= stopAt) {
			return walk;
		}
		t -= step;
		if (t <= 0.0) {
			walk.samples.push_back(&m_zeroRecord);
			return walk;
		}
	}
}

CPreciseRateCounter& CStatHistory::AverageCounter(int kind)
{
	switch (kind) {
		case GRAPH_DOWNLOAD:
			return m_downloadAverage;
		case GRAPH_UPLOAD:
			return m_uploadAverage;
		default:
			return m_kadNodesAverage;
	}
}

unsigned CStatHistory::FillGraphHistory(unsigned n, float* values0, float* values1, float* values2, int kind,
	double step, double start)
{
	// A step that is not a positive number would never move back in time.
	if (n == 0 || !(step > 0.0) || !std::isfinite(step)) {
		return 0;
	}
	if (kind < GRAPH_DOWNLOAD || kind > GRAPH_KADEMLIA) {
		return 0;
	}

	double t = start;
	if (!(t >= 0.0)) {
		t = m_records.back().time;
		if (step != 1.0) {
			t = std::floor(t / step) * step;
		}
	}

	// The zero record (time 0) ends the walk like the initial records do.
	const Walk walk = Sample(n, t, step, 0.0);
	const unsigned count = static_cast<unsigned>(walk.samples.size());

	if (kind == GRAPH_CONNECTIONS) {
		for (unsigned i = 0; i < count; ++i) {
			const StatHistoryRecord& record = *walk.samples[i];
			values0[i] = record.activeUploads;
			values1[i] = record.activeConnections;
			values2[i] = record.activeDownloads;
		}
		return count;
	}
	if (count == 0) {
		return 0;
	}

	// The running average starts from the samples before the oldest one
	// shown, as far back as the averaging span reaches.
	CPreciseRateCounter& average = AverageCounter(kind);
	const double window = static_cast<double>(m_averageMinutes) * 60.0;
	const double seeds = window / step;
	const uint32_t seedCount = seeds < static_cast<double>(UINT32_MAX) ? static_cast<uint32_t>(seeds) : UINT32_MAX;
	average.Reset(AverageWindow(m_averageMinutes));

	double u = walk.samples.back()->time - step;
	if (u < 0.0 || walk.passedOldest) {
		u = 0.0;
	}
	RecordList::const_reverse_iterator seed = walk.position;
	for (uint32_t seeded = 0; seeded < seedCount && u >= 0.0; ++seeded) {
		while (seed != m_records.rend() && seed->time > u) {
			++seed;
		}
		if (seed == m_records.rend()) {
			break;
		}
		average.PrependEntry(SecondsToTicks(seed->time), RateToUInt32(CurrentValue(*seed, kind) * 1024.0));
		u -= step;
	}

	for (unsigned i = count; i-- > 0;) {
		const StatHistoryRecord& record = *walk.samples[i];
		const float current = CurrentValue(record, kind);
		values2[i] = current;
		values0[i] = SessionAverage(CumulativeValue(record, kind), record.time);
		average.AddBytes(RateToUInt32(current * 1024.0));
		average.CalculateRate(SecondsToTicks(record.time));
		values1[i] = static_cast<float>(average.GetRate() * kKiloFactor);
	}
	return count;
}

void CStatHistory::GetCurrentGraphValues(GraphValues& values)
{
	const StatHistoryRecord& newest = m_records.back();
	const uint64_t now = SecondsToTicks(newest.time);

	m_downloadAverage.AddBytes(RateToUInt32(newest.kBpsDown * 1024.0));
	m_uploadAverage.AddBytes(RateToUInt32(newest.kBpsUp * 1024.0));
	m_kadNodesAverage.AddBytes(RateToUInt32(newest.kadNodes * 1024.0));
	m_downloadAverage.CalculateRate(now);
	m_uploadAverage.CalculateRate(now);
	m_kadNodesAverage.CalculateRate(now);

	values.time = newest.time;
	values.downloadSessionAverage = SessionAverage(newest.kBytesReceived, newest.time);
	values.downloadRunningAverage = static_cast<float>(m_downloadAverage.GetRate() * kKiloFactor);
	values.downloadCurrent = newest.kBpsDown;
	values.uploadSessionAverage = SessionAverage(newest.kBytesSent, newest.time);
	values.uploadRunningAverage = static_cast<float>(m_uploadAverage.GetRate() * kKiloFactor);
	values.uploadCurrent = newest.kBpsUp;
	values.activeUploads = newest.activeUploads;
	values.activeConnections = newest.activeConnections;
	values.activeDownloads = newest.activeDownloads;
	values.kadNodesSessionAverage = SessionAverage(static_cast<double>(newest.kadNodesTotal), newest.time);
	values.kadNodesRunningAverage = static_cast<float>(m_kadNodesAverage.GetRate() * kKiloFactor);
	values.kadNodesCurrent = newest.kadNodes;
}

unsigned CStatHistory::ExportForEC(unsigned n, double& lastSent, double step, std::vector<uint8_t>& buffer) const
{
	buffer.clear();
	if (!(lastSent >= 0.0)) {
		lastSent = 0.0;
	}
	if (n == 0 || !(step > 0.0) || !std::isfinite(step)) {
		return 0;
	}

	const double newestTime = m_records.back().time;
	const Walk walk = Sample(n, newestTime, step, lastSent);
	buffer.reserve(walk.samples.size() * kECRecordSize);
	for (auto sample = walk.samples.rbegin(); sample != walk.samples.rend(); ++sample) {
		const StatHistoryRecord& record = **sample;
		PutBigEndian32(buffer, RateToUInt32(record.kBpsDown * 1024.0));
		PutBigEndian32(buffer, RateToUInt32(record.kBpsUp * 1024.0));
		PutBigEndian32(buffer, record.activeConnections);
		PutBigEndian32(buffer, record.kadNodes);
	}
	lastSent = newestTime;
	return static_cast<unsigned>(walk.samples.size());
}
