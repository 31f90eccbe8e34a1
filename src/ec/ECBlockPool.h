#pragma once

// Memory for EC trees and tag caches: the children lists of tags, the long
// data of tags and the storage of tag caches. A connection's first answer
// makes tens of thousands of such blocks of a few sizes (an object's list of
// children, a destination, a cache's values) and frees them together when
// the answer is sent; the allocator of the system sorts its free lists for
// each of them. Here a freed block goes onto a list of its size class and
// is handed out again from there.
//
// Each thread keeps a short list per class of the blocks it freed, taken
// without a lock. Beyond two batches of a class, a batch goes to a store
// all threads share, from which a thread with an empty list takes a batch
// before it asks the system: the trees of an answer are made on helper
// threads and freed on the main thread, and their blocks come back to the
// helpers that way. The store holds at most SharedLimit bytes; blocks
// beyond go back to the system at once, as do a thread's own when it ends.
// Larger blocks than LargestPooled are not pooled.

#include <cstddef>
#include <cstdint>

namespace ECBlockPool {

constexpr size_t LargestPooled = 4096;
constexpr size_t SharedLimit = size_t(96) << 20;

// The size a block of that many bytes gets (its class): a multiple of 16 up
// to 1024, of 256 up to LargestPooled, the size itself beyond.
size_t RoundUp(size_t bytes);
// A block of at least bytes, aligned for any type (16 bytes). Zero bytes
// give a null pointer.
void* Allocate(size_t bytes);
// Gives back a block of Allocate(bytes) (the same bytes, or any size with
// the same class). A null block is ignored.
void Free(void* block, size_t bytes);

// The blocks of that class moved between a thread and the store at once.
size_t BatchOf(size_t bytes);

// The bytes this thread keeps for reuse, and the store.
size_t KeptBytes();
size_t SharedBytes();
// Gives every block this thread and the store keep back to the system.
void Release();

} // namespace ECBlockPool

// A standard allocator drawing from the pool.
template <class T>
struct ECPoolAllocator {
	using value_type = T;

	ECPoolAllocator() = default;
	template <class U>
	ECPoolAllocator(const ECPoolAllocator<U>&) noexcept
	{
	}

	T* allocate(size_t count) { return static_cast<T*>(ECBlockPool::Allocate(count * sizeof(T))); }
	void deallocate(T* block, size_t count) noexcept { ECBlockPool::Free(block, count * sizeof(T)); }

	template <class U>
	bool operator==(const ECPoolAllocator<U>&) const noexcept
	{
		return true;
	}
	template <class U>
	bool operator!=(const ECPoolAllocator<U>&) const noexcept
	{
		return false;
	}
};
