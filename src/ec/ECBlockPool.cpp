#include "ec/ECBlockPool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
// A batch is about this many bytes, of MinBatch to MaxBatch blocks.
constexpr size_t BatchBytes = size_t(128) << 10;
constexpr size_t MinBatch = 16;
constexpr size_t MaxBatch = 64;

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

// Room for extra more addresses; false when none can be had.
bool Grow(Stack& stack, uint32_t extra)
{
	if (stack.count + extra <= stack.capacity) {
		return true;
	}
	uint32_t capacity = stack.capacity == 0 ? 64 : stack.capacity;
	while (capacity < stack.count + extra) {
		capacity *= 2;
	}
	void* items = std::realloc(stack.items, sizeof(void*) * capacity);
	if (items == nullptr) {
		return false;
	}
	stack.items = static_cast<void**>(items);
	stack.capacity = capacity;
	return true;
}

// Gives the blocks back to the system.
void Delete(void* const* blocks, uint32_t count, size_t size)
{
	for (uint32_t i = 0; i < count; ++i) {
		POOL_UNPOISON(blocks[i], size);
		::operator delete(blocks[i]);
	}
}

// The store the threads share, one lock per class.
struct Store {
	struct Class {
		std::mutex lock;
		Stack stack{nullptr, 0, 0};
	};
	Class classes[ClassCount];
	std::atomic<size_t> kept{0};
};

// Never destroyed: threads that end after the process's static objects
// are gone still give their blocks back through it.
Store& TheStore()
{
	static Store* store = new Store;
	return *store;
}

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
		Delete(stack.items, stack.count, ClassSize(index));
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

// Makes the thread's closer before its lists first hold anything: its end
// drains them.
void Register(Lists& lists)
{
	if (!lists.registered) {
		lists.registered = true;
		static_cast<void>(&t_closer);
	}
}

uint32_t BatchOfClass(size_t size)
{
	const size_t blocks = BatchBytes / size;
	return uint32_t(blocks < MinBatch ? MinBatch : blocks > MaxBatch ? MaxBatch : blocks);
}

// Takes up to a batch of the class from the store onto the thread's list;
// false when the store has none.
bool TakeBatch(Lists& lists, size_t index, size_t size)
{
	Stack& stack = lists.stacks[index];
	const uint32_t batch = BatchOfClass(size);
	if (!Grow(stack, batch)) {
		return false;
	}
	Store& store = TheStore();
	Store::Class& shared = store.classes[index];
	uint32_t taken;
	{
		std::lock_guard<std::mutex> lock(shared.lock);
		taken = shared.stack.count < batch ? shared.stack.count : batch;
		if (taken == 0) {
			return false;
		}
		shared.stack.count -= taken;
		std::memcpy(stack.items + stack.count, shared.stack.items + shared.stack.count, sizeof(void*) * taken);
	}
	store.kept -= size * taken;
	stack.count += taken;
	lists.kept += size * taken;
	return true;
}

// Moves the oldest batch of the thread's list of the class to the store
// (or, when the store is full, back to the system).
void GiveBatch(Lists& lists, size_t index, size_t size)
{
	Stack& stack = lists.stacks[index];
	const uint32_t batch = BatchOfClass(size);
	Store& store = TheStore();
	Store::Class& shared = store.classes[index];
	bool stored = false;
	if (store.kept.load(std::memory_order_relaxed) + size * batch <= SharedLimit) {
		std::lock_guard<std::mutex> lock(shared.lock);
		if (Grow(shared.stack, batch)) {
			std::memcpy(shared.stack.items + shared.stack.count, stack.items, sizeof(void*) * batch);
			shared.stack.count += batch;
			stored = true;
		}
	}
	if (stored) {
		store.kept += size * batch;
	} else {
		Delete(stack.items, batch, size);
	}
	stack.count -= batch;
	std::memmove(stack.items, stack.items + batch, sizeof(void*) * stack.count);
	lists.kept -= size * batch;
}

} // namespace

size_t RoundUp(size_t bytes)
{
	if (bytes == 0 || bytes > LargestPooled) {
		return bytes;
	}
	return ClassSize(ClassOf(bytes));
}

size_t BatchOf(size_t bytes)
{
	return BatchOfClass(RoundUp(bytes));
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
	if (stack.count == 0) {
		if (lists.closed) {
			return ::operator new(size);
		}
		Register(lists);
		if (!TakeBatch(lists, index, size)) {
			return ::operator new(size);
		}
	}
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
	if (lists.closed) {
		::operator delete(block);
		return;
	}
	Register(lists);
	Stack& stack = lists.stacks[index];
	if (!Grow(stack, 1)) {
		::operator delete(block);
		return;
	}
	POOL_POISON(block, size);
	stack.items[stack.count++] = block;
	lists.kept += size;
	if (stack.count >= 2 * BatchOfClass(size)) {
		GiveBatch(lists, index, size);
	}
}

size_t KeptBytes()
{
	return t_lists.kept;
}

size_t SharedBytes()
{
	return TheStore().kept.load();
}

void Release()
{
	Drain(t_lists);
	Store& store = TheStore();
	for (size_t index = 0; index < ClassCount; ++index) {
		Store::Class& shared = store.classes[index];
		Stack stack;
		{
			std::lock_guard<std::mutex> lock(shared.lock);
			stack = shared.stack;
			shared.stack = Stack{nullptr, 0, 0};
		}
		store.kept -= ClassSize(index) * stack.count;
		Delete(stack.items, stack.count, ClassSize(index));
		std::free(stack.items);
	}
}

} // namespace ECBlockPool
