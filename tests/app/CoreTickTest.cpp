#include "app/CoreTick.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Jobs that record the order in which the tick calls them.
class RecordingJobs : public CCoreTickJobs {
public:
	bool running = true;
	bool quit = false;
	bool ready = false;
	std::vector<std::string> calls;
	// Runs inside ProcessUploadQueue (a nested event loop delivering a tick).
	std::function<void()> duringUpload;

	bool IsCoreRunning() const override { return running; }
	bool IsQuitRequested() const override { return quit; }
	void OnQuitRequest() override
	{
		calls.push_back("quit");
		// The shutdown leaves the running state.
		running = false;
	}
	bool IsNetworkReady() const override { return ready; }
	void ProcessUploadQueue() override
	{
		calls.push_back("upload");
		if (duringUpload) {
			duringUpload();
		}
	}
	void ProcessDownloadQueue() override { calls.push_back("download"); }
	void CalculateRates() override { calls.push_back("rates"); }
	void RecordHistory() override { calls.push_back("history"); }
	void OnNetworkSecond() override { calls.push_back("second"); }
	void ProcessListenSocket() override { calls.push_back("listen"); }
	void SaveStatistics() override { calls.push_back("statsfile"); }
	void UpdateOnlineSignature() override { calls.push_back("onlinesig"); }
	void SaveKnownFiles() override { calls.push_back("known"); }
	void SendServerKeepAlive() override { calls.push_back("keepalive"); }

	size_t Count(const std::string& name) const
	{
		size_t n = 0;
		for (const std::string& call : calls) {
			n += call == name;
		}
		return n;
	}
};

const uint64_t NoOnlineSig = UINT64_MAX; // a period that never passes

} // namespace

TEST(CoreTick, FirstTickRunsEveryDueJobInOrder)
{
	RecordingJobs jobs;
	jobs.ready = true;
	CCoreTick tick;
	// Every mark starts at 0, so at 30 minutes every interval has passed.
	ASSERT_TRUE(tick.Run(1800000, 300000, jobs));
	const std::vector<std::string> expected = {"upload", "download", "rates", "history", "second", "listen",
		"statsfile", "onlinesig", "known", "keepalive"};
	EXPECT_EQ(expected, jobs.calls);

	// 100 ms later only the per-tick work is due, and one more of the
	// statistics seconds that lie behind.
	jobs.calls.clear();
	ASSERT_TRUE(tick.Run(1800100, 300000, jobs));
	EXPECT_EQ((std::vector<std::string>{"upload", "download", "rates", "history", "keepalive"}), jobs.calls);
}

TEST(CoreTick, NetworkJobsWaitForTheNetwork)
{
	RecordingJobs jobs;
	CCoreTick tick;
	ASSERT_TRUE(tick.Run(5001, NoOnlineSig, jobs));
	EXPECT_EQ(0u, jobs.Count("second"));
	EXPECT_EQ(0u, jobs.Count("listen"));
	EXPECT_EQ(0u, jobs.Count("keepalive"));

	// The five-second mark moved on while the network was down: the listen
	// socket's upkeep comes 5 s after that, not at once.
	jobs.ready = true;
	jobs.calls.clear();
	tick.Run(5101, NoOnlineSig, jobs);
	EXPECT_EQ(1u, jobs.Count("second"));
	EXPECT_EQ(0u, jobs.Count("listen"));
	tick.Run(10002, NoOnlineSig, jobs);
	EXPECT_EQ(1u, jobs.Count("listen"));
}

TEST(CoreTick, NothingRunsUnlessRunning)
{
	RecordingJobs jobs;
	jobs.running = false; // starting or shutting down
	CCoreTick tick;
	EXPECT_FALSE(tick.Run(12345678, 0, jobs));
	EXPECT_TRUE(jobs.calls.empty());
	// The uptime is still kept.
	EXPECT_EQ(12345u, GetUptimeSeconds());
}

TEST(CoreTick, QuitRequestStartsShutdownWithoutProcessingQueues)
{
	RecordingJobs jobs;
	jobs.quit = true;
	CCoreTick tick;
	EXPECT_FALSE(tick.Run(2000, 0, jobs));
	EXPECT_EQ(std::vector<std::string>{"quit"}, jobs.calls);

	// The core is shutting down now: later ticks do nothing at all.
	EXPECT_FALSE(tick.Run(2100, 0, jobs));
	EXPECT_EQ(std::vector<std::string>{"quit"}, jobs.calls);
}

TEST(CoreTick, NestedTickDoesNotRunASecondBody)
{
	RecordingJobs jobs;
	CCoreTick tick;
	bool nestedRan = true;
	jobs.duringUpload = [&]() {
		EXPECT_TRUE(tick.IsInTick());
		nestedRan = tick.Run(3000, NoOnlineSig, jobs);
	};
	ASSERT_TRUE(tick.Run(2000, NoOnlineSig, jobs));
	EXPECT_FALSE(nestedRan);
	EXPECT_EQ(1u, jobs.Count("upload"));
	EXPECT_FALSE(tick.IsInTick());

	// A quit request arriving in the nested tick is honoured, but the body
	// does not run twice.
	jobs.calls.clear();
	jobs.duringUpload = [&]() {
		jobs.quit = true;
		tick.Run(3100, NoOnlineSig, jobs);
	};
	tick.Run(3000, NoOnlineSig, jobs);
	EXPECT_EQ(1u, jobs.Count("upload"));
	EXPECT_EQ(1u, jobs.Count("quit"));
}

TEST(CoreTick, MissedStatisticsSecondsAreCaughtUpOnePerTick)
{
	RecordingJobs jobs;
	jobs.ready = true;
	CCoreTick tick;
	tick.Run(1001, NoOnlineSig, jobs);
	ASSERT_EQ(1u, jobs.Count("history"));
	jobs.calls.clear();

	// The main thread was blocked for 10 s.
	uint64_t now = 11000;
	for (int i = 0; i < 11; ++i, now += 100) {
		tick.Run(now, NoOnlineSig, jobs);
	}
	EXPECT_EQ(10u, jobs.Count("history"));
	EXPECT_EQ(1u, jobs.Count("second"));
	EXPECT_EQ(1u, jobs.Count("listen"));
}

TEST(CoreTick, OnlineSignaturePeriodZeroRunsEveryTick)
{
	RecordingJobs jobs;
	CCoreTick tick;
	for (uint64_t now = 100; now <= 500; now += 100) {
		tick.Run(now, 0, jobs);
	}
	EXPECT_EQ(5u, jobs.Count("onlinesig"));
}

TEST(CoreTick, IntervalBoundaries)
{
	// Statistics file, online signature and known files run at "at least"
	// their interval; the one- and five-second jobs only past it.
	RecordingJobs jobs;
	jobs.ready = true;
	CCoreTick tick;
	tick.Run(60000, 60000, jobs);
	EXPECT_EQ(1u, jobs.Count("statsfile"));
	EXPECT_EQ(1u, jobs.Count("onlinesig"));
	jobs.calls.clear();
	tick.Run(61000, 60000, jobs);
	EXPECT_EQ(0u, jobs.Count("second")); // exactly 1000 ms: not yet
	tick.Run(61001, 60000, jobs);
	EXPECT_EQ(1u, jobs.Count("second"));
	tick.Run(120000, 60000, jobs);
	EXPECT_EQ(1u, jobs.Count("statsfile"));
	EXPECT_EQ(0u, jobs.Count("known"));
}

TEST(TickArithmetic, DifferencesSurviveTheWrap)
{
	struct Case {
		uint32_t since;
		uint32_t now;
		uint32_t interval;
		uint32_t diff;
		bool elapsed;
	};
	const Case cases[] = {
		{1000, 5000, 4000, 4000, true},
		{1000, 4999, 4000, 3999, false},
		// 49.7 days after start the counter wraps; the difference does not.
		{0xFFFFFF00u, 0x00000100u, 0x200, 0x200, true},
		{0xFFFFFF00u, 0x00000100u, 0x201, 0x200, false},
		{0xFFFFFFFFu, 0, 1, 1, true},
		{5, 5, 0, 0, true},
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.diff, TickDiff32(c.now, c.since)) << c.since << " -> " << c.now;
		EXPECT_EQ(c.elapsed, TickElapsed32(c.now, c.since, c.interval)) << c.since << " -> " << c.now;
	}

	// A mark ahead of now (64-bit) counts as passed.
	EXPECT_TRUE(IntervalExceeded(1000, 5000, 1000));
	EXPECT_TRUE(IntervalReached(1000, 5000, 60000));
	EXPECT_FALSE(IntervalExceeded(2000, 1000, 1000));
	EXPECT_TRUE(IntervalReached(2000, 1000, 1000));
}

TEST(CoreTick, MarkAheadOfNowCountsAsPassed)
{
	RecordingJobs jobs;
	CCoreTick tick;
	tick.Run(3600000, NoOnlineSig, jobs);
	jobs.calls.clear();
	// The uptime clock went back (a new uptime timer): the marks lie ahead.
	tick.Run(100, NoOnlineSig, jobs);
	EXPECT_EQ(1u, jobs.Count("statsfile"));
	EXPECT_EQ(1u, jobs.Count("known"));
}
