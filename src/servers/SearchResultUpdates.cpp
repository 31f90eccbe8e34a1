/*
 * Keeps one process-wide receiver pointer in an atomic and forwards status changes to it.
 */
#include "servers/SearchResultUpdates.h"

#include <atomic>

namespace {

std::atomic<ISearchResultUpdates*> s_receiver{nullptr};

} // namespace

void SetSearchResultUpdates(ISearchResultUpdates* receiver)
{
	s_receiver.store(receiver);
}

void ClearSearchResultUpdates(ISearchResultUpdates* receiver)
{
	// Fails when another receiver has registered since, leaving that one in place.
	s_receiver.compare_exchange_strong(receiver, nullptr);
}

void UpdateSearchResultStatus(const CMD4Digest& hash)
{
	if (ISearchResultUpdates* receiver = s_receiver.load()) {
		receiver->UpdateResultStatus(hash);
	}
}
