/*
 * Keeps the list of given-up ids behind one mutex: Release appends to it while collecting is on,
 * Take swaps the whole list out, and turning collecting off empties it and frees its memory.
 */
#include "ec/ECID.h"

#include <mutex>

namespace {

std::atomic<bool> collecting{false};

std::mutex& ReleaseLock()
{
	static std::mutex lock;
	return lock;
}

std::vector<uint32_t>& Released()
{
	static std::vector<uint32_t> released;
	return released;
}

} // namespace

namespace ECIDReleases {

void Release(uint32_t ecid)
{
	// Read before locking, so giving up an id takes no lock while nobody collects.
	if (!collecting.load(std::memory_order_relaxed)) {
		return;
	}
	std::lock_guard<std::mutex> guard(ReleaseLock());
	Released().push_back(ecid);
}

void SetCollecting(bool on)
{
	std::lock_guard<std::mutex> guard(ReleaseLock());
	collecting = on;
	if (!on) {
		Released().clear();
		Released().shrink_to_fit();
	}
}

std::vector<uint32_t> Take()
{
	std::lock_guard<std::mutex> guard(ReleaseLock());
	std::vector<uint32_t> taken;
	taken.swap(Released());
	return taken;
}

} // namespace ECIDReleases
