/*
 * Reads time through a replaceable function pointer, where null selects the monotonic clock.
 */
#include "app/StatClock.h"

#include "base/Platform.h"

#include <atomic>

namespace {

std::atomic<StatClockFunction> s_clock{nullptr};

} // namespace

uint64_t GetStatisticsTicks()
{
	// Loaded once, so a concurrent SetStatisticsClock cannot null it between test and call.
	StatClockFunction clock = s_clock.load(std::memory_order_acquire);
	return clock ? clock() : GetMillisecondTicks();
}

void SetStatisticsClock(StatClockFunction clock)
{
	s_clock.store(clock, std::memory_order_release);
}
