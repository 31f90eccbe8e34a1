#include "ec/ECBlockPool.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TOLVO_EC_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVO_EC_POOL_ASAN 1
#endif
#endif

#ifdef TOLVO_EC_POOL_ASAN
#include <sanitizer/asan_interface.h>
// A kept block is poisoned: a use after its free is reported as one.
#define POOL_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define POOL_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define POOL_POISON(block, bytes) ((void)(block), (void)(bytes))
#define POOL_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace ECBlockPool {

namespace {

// Classes: 16, 32, ... 1024 (64 classes), then 1280, 1536, ... 4096 (12).
constexpr size_t SmallStep = 16;
constexpr size_t SmallLimit = 1024;
constexpr size_t LargeStep = 256;
constexpr size_t ClassCount = SmallLimit / SmallStep + (LargestPooled - SmallLimit) / LargeStep;
// Of the block handed out after this one.
constexpr size_t PrefetchedBytes = 512;

size_t ClassOf(size_t bytes)
{
	if (bytes <= SmallLimit) {
		return (bytes + SmallStep - 1) / SmallStep - 1;
	}
	return SmallLimit / SmallStep + (bytes - SmallLimit + LargeStep - 1) / LargeStep - 1;
}

size_t ClassSize(size_t index)
{
	if (index < SmallLimit / SmallStep) {
		return (index + 1) * SmallStep;
	}
	return SmallLimit + (index + 1 - SmallLimit / SmallStep) * LargeStep;
}

// The kept blocks of a class, by their addresses: handing one out or taking
// one back touches this array only, not the block (whose memory is cold
// after the tree that held it was freed; its user writes it anyway).
struct Stack {
	void** items;
	uint32_t count;
	uint32_t capacity;
};

// Trivially destructible, so it can still be used (closed) while the
// thread's other objects are destroyed, and after.
struct Lists {
	Stack stacks[ClassCount];
	size_t kept;
	// The closer below exists for this thread.
	bool registered;
	// The thread is ending: blocks go straight back to the system.
	bool closed;
};

thread_local Lists t_lists;

void Drain(Lists& lists)
{
	for (size_t index = 0; index < ClassCount; ++index) {
		Stack& stack = lists.stacks[index];
		for (uint32_t i = 0; i < stack.count; ++i) {
			POOL_UNPOISON(stack.items[i], ClassSize(index));
			::operator delete(stack.items[i]);
		}
		std::free(stack.items);
		stack = Stack{nullptr, 0, 0};
	}
	lists.kept = 0;
}

// Gives the thread's blocks back when it ends.
struct Closer {
	~Closer()
	{
		Drain(t_lists);
		t_lists.closed = true;
	}
};

thread_local Closer t_closer;

// Room for one more address; false when none can be had.
bool Grow(Stack& stack)
{
	if (stack.count < stack.capacity) {
		return true;
	}
	const uint32_t capacity = stack.capacity == 0 ? 64 : stack.capacity * 2;
	void* items = std::realloc(stack.items, sizeof(void*) * capacity);
	if (items == nullptr) {
		return false;
	}
	stack.items = static_cast<void**>(items);
	stack.capacity = capacity;
	return true;
}

} // namespace

size_t RoundUp(size_t bytes)
{
	if (bytes == 0 || bytes > LargestPooled) {
		return bytes;
	}
	return ClassSize(ClassOf(bytes));
}

void* Allocate(size_t bytes)
{
	if (bytes == 0) {
		return nullptr;
	}
	if (bytes > LargestPooled) {
		return ::operator new(bytes);
	}
	const size_t index = ClassOf(bytes);
	Lists& lists = t_lists;
	Stack& stack = lists.stacks[index];
	const size_t size = ClassSize(index);
	if (stack.count > 0) {
		void* block = stack.items[--stack.count];
		POOL_UNPOISON(block, size);
		lists.kept -= size;
		if (stack.count > 0) {
			// The next block of the class is cold (it held a tree freed
			// before); asked for now, its lines are there when the next
			// object of this size is made.
			const char* next = static_cast<const char*>(stack.items[stack.count - 1]);
			const size_t ahead = size < PrefetchedBytes ? size : PrefetchedBytes;
			for (size_t offset = 0; offset < ahead; offset += 64) {
				__builtin_prefetch(next + offset, 1);
			}
		}
		return block;
	}
	return ::operator new(size);
}

void Free(void* block, size_t bytes)
{
	if (block == nullptr) {
		return;
	}
	if (bytes == 0 || bytes > LargestPooled) {
		::operator delete(block);
		return;
	}
	const size_t index = ClassOf(bytes);
	const size_t size = ClassSize(index);
	Lists& lists = t_lists;
	if (lists.closed || lists.kept + size > KeptLimit) {
		::operator delete(block);
		return;
	}
	if (!lists.registered) {
		// Made on the first block kept: its end drains the lists.
		lists.registered = true;
		static_cast<void>(&t_closer);
	}
	Stack& stack = lists.stacks[index];
	if (!Grow(stack)) {
		::operator delete(block);
		return;
	}
	stack.items[stack.count++] = block;
	lists.kept += size;
	POOL_POISON(block, size);
}

size_t KeptBytes()
{
	return t_lists.kept;
}

void Release()
{
	Drain(t_lists);
}

} // namespace ECBlockPool
