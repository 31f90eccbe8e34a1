#include "servers/SearchResultUpdates.h"

#include <atomic>

namespace {

std::atomic<ISearchResultUpdates*> s_receiver{nullptr};

} // namespace

void SetSearchResultUpdates(ISearchResultUpdates* receiver)
{
	s_receiver.store(receiver);
}

void UpdateSearchResultStatus(const CMD4Digest& hash)
{
	if (ISearchResultUpdates* receiver = s_receiver.load()) {
		receiver->UpdateResultStatus(hash);
	}
}
