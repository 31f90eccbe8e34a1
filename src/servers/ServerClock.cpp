/*
 * Keeps the replaceable clock function in an atomic pointer that GetServerTicks loads on each
 * call, falling back to GetMillisecondTicks while it is null.
 */
#include "servers/ServerClock.h"

#include "base/Platform.h"

#include <atomic>

namespace {

std::atomic<ServerClockFunction> s_clock{nullptr};

} // namespace

uint64_t GetServerTicks()
{
	const ServerClockFunction clock = s_clock.load(std::memory_order_acquire);
	return clock ? clock() : GetMillisecondTicks();
}

void SetServerClock(ServerClockFunction clock)
{
	s_clock.store(clock, std::memory_order_release);
}
