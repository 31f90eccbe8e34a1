#pragma once

// The millisecond clock of the server subsystem: attempt and login
// time-outs, status-ping rotation, keep-alive and name-lookup ages. It is
// the system's monotonic clock; tests put a clock of their own in its place
// so that time-outs are tested without waiting.

#include <cstdint>

typedef uint64_t (*ServerClockFunction)();

// The current tick in milliseconds.
uint64_t GetServerTicks();

// Replaces the clock; nullptr restores the monotonic clock.
void SetServerClock(ServerClockFunction clock);
