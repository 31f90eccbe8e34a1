#include <gtest/gtest.h>

#include "app/PreciseRateCounter.h"

#include <algorithm>
#include <cstdint>

namespace {

TEST(PreciseRateCounter, PrefilledWindowCountsFromTheStart)
{
	// 300000 bytes in the first 100 ms are spread over the whole 30 s
	// window, not over the 0.1 s since construction.
	const uint64_t start = 1000000;
	CPreciseRateCounter counter(30000, false, start);
	counter.AddBytes(300000);
	counter.CalculateRate(start + 100);
	EXPECT_DOUBLE_EQ(10000.0, counter.GetRate());
	EXPECT_DOUBLE_EQ(10000.0, counter.GetMaxRate());
}

TEST(PreciseRateCounter, PrefillStopsAtTickZeroWhenTheClockIsYoungerThanTheWindow)
{
	// The window reaches back before tick 0: the history starts at 0 and
	// the first rate is measured over the time since then.
	const uint32_t window = 30000;
	const uint32_t bytes = 60000;
	for (uint64_t now : {0ull, 50ull, 100ull, 250ull, 29899ull, 29999ull, 30000ull, 30001ull, 45678ull}) {
		SCOPED_TRACE(now);
		CPreciseRateCounter counter(window, false, now);
		counter.AddBytes(bytes);
		counter.CalculateRate(now + 100);
		const uint64_t span = std::min<uint64_t>(window, now + 100);
		EXPECT_DOUBLE_EQ(bytes * 1000.0 / static_cast<double>(span), counter.GetRate());
	}
}

TEST(PreciseRateCounter, SlidesOverTicksBeyondThirtyTwoBits)
{
	// About 49.7 days after boot the millisecond clock passes 2^32; the
	// window keeps sliding across that point.
	const uint64_t start = (uint64_t(1) << 32) - 250;
	CPreciseRateCounter counter(1000, false, start);
	uint64_t now = start;
	for (int i = 0; i < 20; ++i) {
		now += 100;
		counter.AddBytes(500);
		counter.CalculateRate(now);
	}
	EXPECT_GT(now, uint64_t(1) << 32);
	EXPECT_DOUBLE_EQ(5000.0, counter.GetRate());
}

TEST(PreciseRateCounter, DropsAmountsThatLeaveTheWindowAndKeepsTheMaximum)
{
	const uint64_t start = 500000;
	CPreciseRateCounter counter(1000, false, start);
	counter.AddBytes(4000);
	counter.CalculateRate(start + 100);
	EXPECT_DOUBLE_EQ(4000.0, counter.GetRate());

	for (uint64_t now = start + 200; now <= start + 1200; now += 100) {
		counter.CalculateRate(now);
	}
	// The 4000 bytes are older than the window now.
	EXPECT_DOUBLE_EQ(0.0, counter.GetRate());
	EXPECT_DOUBLE_EQ(4000.0, counter.GetMaxRate());
}

TEST(PreciseRateCounter, AverageModeIsTheMeanOfTheEntriesInTheWindow)
{
	CPreciseRateCounter counter(10000, true, 0);
	const uint32_t amounts[] = {1024, 2048, 3072};
	const double expected[] = {1024.0, 1536.0, 2048.0};
	for (int i = 0; i < 3; ++i) {
		counter.AddBytes(amounts[i]);
		counter.CalculateRate(1000 + i * 1000);
		EXPECT_DOUBLE_EQ(expected[i], counter.GetRate());
	}
	// 12 s on, only the newest entry is inside the 10 s window.
	counter.AddBytes(4096);
	counter.CalculateRate(13500);
	EXPECT_DOUBLE_EQ(4096.0, counter.GetRate());
}

TEST(PreciseRateCounter, ResetEmptiesTheHistoryAndPrependedEntriesCount)
{
	CPreciseRateCounter counter(5000, true, 0);
	counter.AddBytes(999999);
	counter.Reset(3000);
	EXPECT_EQ(3000u, counter.GetWindow());

	counter.PrependEntry(2000, 300);
	counter.PrependEntry(1000, 100);
	counter.AddBytes(200);
	counter.CalculateRate(3000);
	// The pending amount went with the reset.
	EXPECT_DOUBLE_EQ(200.0, counter.GetRate());

	counter.CalculateRate(4500);
	// The entry at 1000 left the 3 s window: (300 + 200 + 0) / 3.
	EXPECT_DOUBLE_EQ(500.0 / 3.0, counter.GetRate());
}

TEST(PreciseRateCounter, PendingAmountSaturatesInsteadOfWrapping)
{
	CPreciseRateCounter counter(1000, true, 0);
	counter.AddBytes(UINT32_MAX);
	counter.AddBytes(10);
	counter.CalculateRate(100);
	EXPECT_DOUBLE_EQ(static_cast<double>(UINT32_MAX), counter.GetRate());
}

} // namespace
