#pragma once

// Puts a hand-driven clock in place of the statistics clock for the life of
// the object, so that timers and rates can be tested without waiting.

#include "app/StatClock.h"

#include <cstdint>

namespace tolvo_test {

class FakeStatClock {
public:
	explicit FakeStatClock(uint64_t start)
	{
		s_now = start;
		SetStatisticsClock(&Now);
	}
	~FakeStatClock() { SetStatisticsClock(nullptr); }
	FakeStatClock(const FakeStatClock&) = delete;
	FakeStatClock& operator=(const FakeStatClock&) = delete;

	void Set(uint64_t now) { s_now = now; }
	void Advance(uint64_t milliseconds) { s_now += milliseconds; }
	uint64_t Get() const { return s_now; }

private:
	static uint64_t Now() { return s_now; }

	static inline uint64_t s_now = 0;
};

} // namespace tolvo_test
