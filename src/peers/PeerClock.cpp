/*
 * Supplies the peer tick from a replaceable clock in a function-local static, using the system's
 * monotonic clock while none is set.
 */
#include "peers/PeerClock.h"

#include "base/Platform.h"

namespace {

std::function<uint32_t()>& Clock()
{
	static std::function<uint32_t()> clock;
	return clock;
}

} // namespace

uint32_t GetPeerTicks()
{
	const std::function<uint32_t()>& clock = Clock();
	return clock ? clock() : static_cast<uint32_t>(GetMillisecondTicks());
}

void SetPeerClock(std::function<uint32_t()> clock)
{
	Clock() = std::move(clock);
}
