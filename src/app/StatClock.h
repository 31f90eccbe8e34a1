#pragma once

// The millisecond clock that the statistics read: the uptime, the timers of
// the statistics tree and the rate calculation of the core tick. It is the
// system's monotonic clock (GetMillisecondTicks); tests put a clock of their
// own in its place so that nothing has to wait for real time to pass.

#include <cstdint>

typedef uint64_t (*StatClockFunction)();

// The current tick of the statistics clock.
uint64_t GetStatisticsTicks();

// Replaces the statistics clock; nullptr restores the monotonic clock.
// Callable from any thread.
void SetStatisticsClock(StatClockFunction clock);
