#pragma once

// Helper threads for making the trees of a large EC answer. A connection's
// first answer holds a tree for each of tens of thousands of objects; the
// trees are independent (each has its own encoder and tag cache), so they
// are made on several cores while the main thread takes its share and
// waits for the rest. The threads are started on first use and kept until
// the process ends.
//
// The work given must not touch anything another index touches, nor any
// state of the core that reading it may change: whatever is made lazily
// (links, comments, tag caches) is made on the main thread first.

#include <cstddef>
#include <functional>

namespace ECWorkers {

// Runs work(begin, end) over [0, count) in pieces of at most chunk indices,
// on the calling thread and the helpers, and returns when every piece is
// done. Fewer than two pieces, or no helpers, run on the calling thread
// alone. An exception thrown by a piece is thrown here once all pieces
// have ended (the first one caught; the pieces after it still run). Not
// to be called from inside a piece.
void ForEach(size_t count, size_t chunk, const std::function<void(size_t begin, size_t end)>& work);
// The same, with first run on the calling thread once the helpers were
// given the pieces, before it takes pieces itself: work of its own that
// touches nothing the pieces touch.
void ForEach(size_t count, size_t chunk, const std::function<void(size_t begin, size_t end)>& work,
	const std::function<void()>& first);

// The helpers used from now on beside the calling thread, never above
// MaxHelpers; 0 runs everything on the calling thread. At first, the
// machine's cores less one. The tests set both.
void SetHelperLimit(size_t helpers);
size_t GetHelperLimit();

constexpr size_t MaxHelpers = 7;

} // namespace ECWorkers
