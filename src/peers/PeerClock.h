#pragma once

// The millisecond tick of the peer clients' timing: when a source was last
// asked, when it is asked again by datagram or by stream, when a waiting
// peer last asked us. It is the low 32 bits of the system's monotonic clock;
// tests put a clock of their own in its place so that re-ask intervals are
// tested without waiting.

#include <cstdint>
#include <functional>

// The current tick in milliseconds (low 32 bits; differences are taken
// unsigned).
uint32_t GetPeerTicks();

// Replaces the clock; an empty one restores the monotonic clock. Main
// thread, before the clients that read it run.
void SetPeerClock(std::function<uint32_t()> clock);
