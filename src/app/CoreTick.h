#pragma once

// The core tick: every 100 ms the core timer's event runs CCoreTick::Run,
// which drives the queues on every tick and the slower jobs when their
// intervals have passed. The jobs themselves are the application's; the
// tick only decides which of them are due, in a fixed order.
//
// Tick arithmetic: every interval is judged on the unsigned difference
// "now - mark", never on "mark + interval < now", so a clock value that
// wrapped (the 32-bit millisecond ticks wrap after 49.7 days) or a mark
// ahead of now (counts as passed) cannot stop a job from running.

#include <cstdint>

// Unsigned difference of two 32-bit millisecond ticks, correct across one
// wrap of the counter.
inline uint32_t TickDiff32(uint32_t now, uint32_t since)
{
	return now - since;
}

// At least interval milliseconds lie between since and now (32-bit ticks).
inline bool TickElapsed32(uint32_t now, uint32_t since, uint32_t interval)
{
	return TickDiff32(now, since) >= interval;
}

// The 64-bit difference now - mark exceeds the interval. A mark ahead of
// now gives a huge difference, so it counts as passed.
inline bool IntervalExceeded(uint64_t now, uint64_t mark, uint64_t interval)
{
	return now - mark > interval;
}

// The same with "at least".
inline bool IntervalReached(uint64_t now, uint64_t mark, uint64_t interval)
{
	return now - mark >= interval;
}

// Seconds of uptime as of the last tick (the uptime in milliseconds / 1000).
uint32_t GetUptimeSeconds();

// The jobs the tick runs, implemented by the application object.
class CCoreTickJobs {
public:
	virtual ~CCoreTickJobs() = default;

	// The application state is running (not starting, not shutting down).
	virtual bool IsCoreRunning() const = 0;
	// A signal asked the program to quit.
	virtual bool IsQuitRequested() const = 0;
	// Starts the shutdown the quit request asked for.
	virtual void OnQuitRequest() = 0;
	// The I2P sessions are up.
	virtual bool IsNetworkReady() const = 0;

	// Every tick.
	virtual void ProcessUploadQueue() = 0;
	virtual void ProcessDownloadQueue() = 0;
	virtual void CalculateRates() = 0;
	// Once per second of uptime, missed seconds caught up one per tick.
	virtual void RecordHistory() = 0;
	// Once a second while the network is ready.
	virtual void OnNetworkSecond() = 0;
	// Every 5 s while the network is ready.
	virtual void ProcessListenSocket() = 0;
	// Every 60 s.
	virtual void SaveStatistics() = 0;
	// Every online-signature period.
	virtual void UpdateOnlineSignature() = 0;
	// Every 30 minutes.
	virtual void SaveKnownFiles() = 0;
	// Every tick while the network is ready.
	virtual void SendServerKeepAlive() = 0;
};

class CCoreTick {
public:
	// Interval thresholds in milliseconds.
	static constexpr uint64_t STATISTICS_INTERVAL = 1000;
	static constexpr uint64_t CORE_SECOND_INTERVAL = 1000;
	static constexpr uint64_t FIVE_SECOND_INTERVAL = 5000;
	static constexpr uint64_t STATISTICS_FILE_INTERVAL = 60000;
	static constexpr uint64_t KNOWN_FILE_INTERVAL = 1800000;

	CCoreTick() = default;

	// One tick at uptime nowMs (milliseconds). onlineSigPeriodMs is the
	// online-signature period. Returns true when the body ran.
	bool Run(uint64_t nowMs, uint64_t onlineSigPeriodMs, CCoreTickJobs& jobs);

	// The body of a tick is running (a nested event loop delivered a tick).
	bool IsInTick() const { return m_inTick; }

private:
	bool m_inTick = false;
	uint64_t m_statisticsMark = 0;
	uint64_t m_coreSecondMark = 0;
	uint64_t m_fiveSecondMark = 0;
	uint64_t m_statisticsFileMark = 0;
	uint64_t m_onlineSigMark = 0;
	uint64_t m_knownFileMark = 0;
};
