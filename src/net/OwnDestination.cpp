#include "net/OwnDestination.h"

#include <atomic>

namespace {

// Bit 32 marks a known code, so that the flag and the code always change
// together.
constexpr uint64_t kKnown = uint64_t(1) << 32;

std::atomic<uint64_t> s_ownCode{0};

} // namespace

void COwnDestinationCode::Set(uint32_t code)
{
	s_ownCode.store(kKnown | code, std::memory_order_release);
}

void COwnDestinationCode::Clear()
{
	s_ownCode.store(0, std::memory_order_release);
}

bool COwnDestinationCode::Get(uint32_t& code)
{
	const uint64_t value = s_ownCode.load(std::memory_order_acquire);
	if ((value & kKnown) == 0) {
		return false;
	}
	code = static_cast<uint32_t>(value);
	return true;
}
