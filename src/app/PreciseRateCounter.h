#pragma once

// CPreciseRateCounter: a byte rate over a sliding time window.
//
// Bytes are added from any thread (AddBytes); the owner calculates the rate
// at a steady pace (CalculateRate, every core tick), which closes the amount
// collected since the previous calculation into one history entry and drops
// the entries that fell out of the window. In average mode the rate is the
// mean of the entries in the window rather than bytes per second; the graphs
// use that form for their running averages.

#include "app/StatClock.h"

#include <cstdint>
#include <deque>
#include <mutex>

class CPreciseRateCounter {
public:
	// window in milliseconds. Outside average mode the history is prefilled
	// with empty 100 ms entries reaching back one window from now (but not
	// before tick 0), so that the first rates are measured over the whole
	// window instead of the few milliseconds since construction.
	explicit CPreciseRateCounter(uint32_t window, bool averageMode = false,
		uint64_t now = GetStatisticsTicks());
	virtual ~CPreciseRateCounter() = default;
	CPreciseRateCounter(const CPreciseRateCounter&) = delete;
	CPreciseRateCounter& operator=(const CPreciseRateCounter&) = delete;

	// Adds bytes to the amount of the next calculation. Any thread.
	void AddBytes(uint32_t bytes);
	// Closes the pending amount into the history at tick now and recomputes
	// the rate.
	void CalculateRate(uint64_t now);

	// Bytes per second (average mode: the mean entry). Any thread.
	double GetRate() const;
	// The largest rate computed so far.
	double GetMaxRate() const;

	// Empties both histories and the pending amount and sets a new window;
	// the rate and the maximum keep their values.
	void Reset(uint32_t window);
	// Puts an entry older than every entry held in front of the history.
	void PrependEntry(uint64_t tick, uint32_t bytes);

	uint32_t GetWindow() const;
	bool IsAverageMode() const { return m_averageMode; }

private:
	std::deque<uint32_t> m_byteHistory;
	std::deque<uint64_t> m_tickHistory;
	uint32_t m_window;
	// 64 bits: a long averaging window of fast samples sums past 4 GiB.
	uint64_t m_total;
	double m_rate;
	double m_maxRate;
	uint32_t m_pending;
	mutable std::mutex m_lock;
	const bool m_averageMode;
};
