// The helper threads that make the trees of a large EC answer: every index
// is worked on once, in pieces no longer than asked, on whatever number of
// helpers; the caller's own work runs once beside them; a failure of a
// piece comes back to the caller after the other pieces ran; a ForEach
// inside a piece runs on that thread.

#include "ec/ECWorkers.h"
#include "support/ECHelperLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using tolvo_test::ECHelperLimit;

TEST(ECWorkers, EveryIndexIsWorkedOnceInPiecesOfTheChunk)
{
	const struct {
		size_t count;
		size_t chunk;
		size_t helpers;
	} cases[] = {
		{0, 8, 4},
		{1, 8, 4},
		{8, 8, 4},
		{9, 8, 4},
		{1000, 1, 7},
		{1000, 64, 3},
		{1000, 64, 0},
		{1000, 0, 2},
		{5000, 33, 7},
		{70, 10, 100},
	};
	for (const auto& c : cases) {
		ECHelperLimit limit(c.helpers);
		std::unique_ptr<std::atomic<int>[]> seen(new std::atomic<int>[c.count + 1]);
		for (size_t i = 0; i <= c.count; ++i) {
			seen[i] = 0;
		}
		std::atomic<bool> tooLong{false};
		std::atomic<bool> misplaced{false};
		const size_t chunk = c.chunk == 0 ? 1 : c.chunk;
		ECWorkers::ForEach(c.count, c.chunk, [&](size_t begin, size_t end) {
			if (end <= begin || end - begin > chunk) {
				tooLong = true;
			}
			if (begin % chunk != 0 || end > c.count) {
				misplaced = true;
			}
			for (size_t i = begin; i < end && i < c.count; ++i) {
				++seen[i];
			}
		});
		for (size_t i = 0; i < c.count; ++i) {
			ASSERT_EQ(1, seen[i].load()) << c.count << "/" << c.chunk << "/" << c.helpers << " at " << i;
		}
		EXPECT_FALSE(tooLong) << c.count << "/" << c.chunk;
		EXPECT_FALSE(misplaced) << c.count << "/" << c.chunk;
	}
	EXPECT_EQ(ECWorkers::MaxHelpers, [] {
		ECHelperLimit limit(100);
		return ECWorkers::GetHelperLimit();
	}());
}

TEST(ECWorkers, PiecesRunOnHelpersAndTheCallersWorkRunsOnceBesideThem)
{
	ECHelperLimit limit(3);
	const std::thread::id caller = std::this_thread::get_id();
	for (int round = 0; round < 20; ++round) {
		std::atomic<int> done{0};
		std::atomic<int> firstRuns{0};
		std::thread::id firstOn;
		std::mutex lock;
		std::set<std::thread::id> threads;
		// The caller's work waits until a piece ran elsewhere: it runs
		// beside the helpers, not before them.
		std::atomic<bool> helperRan{false};
		ECWorkers::ForEach(64, 1, [&](size_t, size_t) {
			{
				std::lock_guard<std::mutex> guard(lock);
				threads.insert(std::this_thread::get_id());
			}
			if (std::this_thread::get_id() != caller) {
				helperRan = true;
			}
			++done;
		}, [&] {
			++firstRuns;
			firstOn = std::this_thread::get_id();
			while (!helperRan) {
				std::this_thread::yield();
			}
		});
		EXPECT_EQ(64, done.load());
		EXPECT_EQ(1, firstRuns.load());
		EXPECT_EQ(caller, firstOn);
		// The helpers may have taken every piece while the caller waited.
		EXPECT_GE(threads.size() - threads.count(caller), 1u);
		EXPECT_LE(threads.size(), 4u);
	}
	// Without helpers, the caller's work and then every piece run here.
	ECHelperLimit none(0);
	std::vector<int> order;
	ECWorkers::ForEach(3, 1, [&](size_t begin, size_t) { order.push_back(int(begin)); },
		[&] { order.push_back(-1); });
	EXPECT_EQ((std::vector<int>{-1, 0, 1, 2}), order);
}

TEST(ECWorkers, AFailureComesBackAfterTheOtherPiecesRanAndNestedCallsRunInPlace)
{
	for (size_t helpers : {size_t(0), size_t(4)}) {
		ECHelperLimit limit(helpers);
		std::atomic<int> done{0};
		EXPECT_THROW(ECWorkers::ForEach(100, 5, [&](size_t begin, size_t) {
			if (begin == 20 || begin == 75) {
				throw std::runtime_error("piece failed");
			}
			++done;
		}), std::runtime_error) << helpers;
		EXPECT_EQ(18, done.load()) << helpers;

		// The caller's own work failing: the pieces still all run.
		done = 0;
		EXPECT_THROW(ECWorkers::ForEach(10, 1, [&](size_t, size_t) { ++done; },
			[] { throw std::logic_error("own work failed"); }), std::logic_error) << helpers;
		EXPECT_EQ(10, done.load()) << helpers;

		// A ForEach inside a piece, or inside the caller's work.
		std::atomic<int> inner{0};
		ECWorkers::ForEach(8, 1, [&](size_t, size_t) {
			const std::thread::id here = std::this_thread::get_id();
			ECWorkers::ForEach(10, 2, [&](size_t begin, size_t end) {
				EXPECT_EQ(here, std::this_thread::get_id());
				inner += int(end - begin);
			});
		}, [&] {
			ECWorkers::ForEach(10, 1, [&](size_t, size_t) { ++inner; });
		});
		EXPECT_EQ(90, inner.load()) << helpers;
	}
}
