#include "app/ThreadTimer.h"

#include "base/Platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

const int32_t TIMER_ID = 4711;

// Keeps the events posted to it until Pump hands them to its own handlers.
// (Without an application object the toolkit's pending-event processing
// does nothing, so the tests queue and dispatch the events themselves.)
class QueueingOwner : public wxEvtHandler {
public:
	void QueueEvent(wxEvent* event) override
	{
		std::lock_guard<std::mutex> lock(m_queueLock);
		m_queue.emplace_back(event);
	}

	void Pump()
	{
		for (;;) {
			std::unique_ptr<wxEvent> event;
			{
				std::lock_guard<std::mutex> lock(m_queueLock);
				if (m_queue.empty()) {
					return;
				}
				event = std::move(m_queue.front());
				m_queue.pop_front();
			}
			ProcessEvent(*event);
		}
	}

private:
	std::mutex m_queueLock;
	std::deque<std::unique_ptr<wxEvent>> m_queue;
};

// Counts the timer events. QueueEvent runs on the timer thread: it stamps
// each posted event and can hold the timer thread up, as a slow post would.
class TimerOwner : public QueueingOwner {
public:
	TimerOwner() { Bind(VESK_EVT_TIMER, &TimerOwner::OnTimer, this); }

	void QueueEvent(wxEvent* event) override
	{
		uint32_t delay = 0;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			m_posted.push_back(GetMillisecondTicks());
			if (m_posted.size() == m_blockAt) {
				delay = m_blockMs;
			}
			delay += m_delayEach;
		}
		if (delay) {
			std::this_thread::sleep_for(std::chrono::milliseconds(delay));
		}
		QueueingOwner::QueueEvent(event);
	}

	// Holds the timer thread for ms inside the n-th post (1-based).
	void BlockAt(size_t n, uint32_t ms)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_blockAt = n;
		m_blockMs = ms;
	}

	void DelayEach(uint32_t ms)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_delayEach = ms;
	}

	size_t Posted()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_posted.size();
	}

	std::vector<uint64_t> Stamps()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_posted;
	}

	size_t Handled() const { return m_ids.size(); }
	const std::vector<int>& Ids() const { return m_ids; }

private:
	void OnTimer(CTimerEvent& event) { m_ids.push_back(event.GetId()); }

	std::mutex m_mutex;
	std::vector<uint64_t> m_posted;
	size_t m_blockAt = 0;
	uint32_t m_blockMs = 0;
	uint32_t m_delayEach = 0;
	std::vector<int> m_ids;
};

// Pumps the owner until done() holds; false instead of hanging when it never
// does.
bool PumpUntil(QueueingOwner& owner, const std::function<bool()>& done)
{
	for (int i = 0; i < 30000; ++i) {
		owner.Pump();
		if (done()) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

void Pause(int ms)
{
	std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(ThreadTimer, RefusesToStartWithoutIdOrWithoutPeriod)
{
	const struct {
		int32_t id;
		int32_t period;
	} cases[] = {{-1, 10}, {TIMER_ID, 0}, {TIMER_ID, -5}};
	for (const auto& c : cases) {
		TimerOwner owner;
		CThreadTimer timer(&owner, c.id);
		EXPECT_FALSE(timer.Start(c.period)) << c.id << " " << c.period;
		Pause(30);
		EXPECT_EQ(owner.Posted(), 0u);
	}
}

TEST(ThreadTimer, RefusedStartKeepsARunningTimerRunning)
{
	TimerOwner owner;
	CThreadTimer timer(&owner, TIMER_ID);
	ASSERT_TRUE(timer.Start(5));
	EXPECT_FALSE(timer.Start(0));
	ASSERT_TRUE(PumpUntil(owner, [&] { return owner.Handled() >= 3; }));
}

// An owner that routes the events of its timer through an event table.
class TableOwner : public QueueingOwner {
public:
	std::vector<int> ids;

private:
	void OnTick(CTimerEvent& event) { ids.push_back(event.GetId()); }
	wxDECLARE_EVENT_TABLE();
};

wxBEGIN_EVENT_TABLE(TableOwner, QueueingOwner)
	EVT_VESK_TIMER(TIMER_ID, TableOwner::OnTick)
wxEND_EVENT_TABLE()

TEST(ThreadTimer, EventsCarryTheTimerIdAndReachTheEventTableEntryOfThatId)
{
	TableOwner owner;
	CThreadTimer mine(&owner, TIMER_ID);
	CThreadTimer other(&owner, TIMER_ID + 1);
	ASSERT_TRUE(mine.Start(5));
	ASSERT_TRUE(other.Start(5));
	ASSERT_TRUE(PumpUntil(owner, [&] { return owner.ids.size() >= 5; }));
	other.Stop();
	mine.Stop();
	owner.Pump();
	for (int id : owner.ids) {
		EXPECT_EQ(id, TIMER_ID);
	}
}

TEST(ThreadTimer, CloneKeepsIdAndType)
{
	CTimerEvent event(TIMER_ID);
	std::unique_ptr<wxEvent> copy(event.Clone());
	ASSERT_NE(dynamic_cast<CTimerEvent*>(copy.get()), nullptr);
	EXPECT_EQ(copy->GetId(), TIMER_ID);
	EXPECT_EQ(copy->GetEventType(), VESK_EVT_TIMER);
	EXPECT_NE(static_cast<int>(VESK_EVT_TIMER), static_cast<int>(wxEVT_NULL));
}

TEST(ThreadTimer, BlockedOwnerGetsTheMissedEventsAsABurst)
{
	TimerOwner owner;
	CThreadTimer timer(&owner, TIMER_ID);
	ASSERT_TRUE(timer.Start(20));
	Pause(500); // nothing pumped meanwhile
	owner.Pump();
	EXPECT_GE(owner.Handled(), 15u);
	timer.Stop();
}

// Length of the run of events posted right after each other that starts
// with the first post after the n-th one (1-based).
size_t BurstAfter(const std::vector<uint64_t>& stamps, size_t n, uint64_t quickMs)
{
	size_t burst = 1;
	for (size_t i = n + 1; i < stamps.size() && stamps[i] - stamps[i - 1] < quickMs; ++i) {
		++burst;
	}
	return burst;
}

TEST(ThreadTimer, LateThreadCatchesUpAtMostOneHundredEvents)
{
	const struct {
		uint32_t blockMs;
		size_t minBurst;
		size_t maxBurst;
	} cases[] = {
		{500, 20, 27},    // 25 periods late: all of them follow at once
		{3000, 90, 102},  // 150 periods late: only the last 100
	};
	const int32_t period = 20;
	for (const auto& c : cases) {
		TimerOwner owner;
		owner.BlockAt(2, c.blockMs);
		CThreadTimer timer(&owner, TIMER_ID);
		ASSERT_TRUE(timer.Start(period));
		// The burst, then a few events in the normal rhythm.
		ASSERT_TRUE(PumpUntil(owner, [&] { return owner.Posted() >= 2 + c.maxBurst + 5; }));
		timer.Stop();

		const size_t burst = BurstAfter(owner.Stamps(), 2, period / 2);
		EXPECT_GE(burst, c.minBurst) << c.blockMs;
		EXPECT_LE(burst, c.maxBurst) << c.blockMs;
	}
}

TEST(ThreadTimer, PeriodDoesNotDriftWithTheTimeSpentPosting)
{
	// Each post costs 8 ms of the 10 ms period; a timer that waited a full
	// period after each post would fall 8 ms further behind every time.
	const int32_t period = 10;
	const size_t events = 100;
	TimerOwner owner;
	owner.DelayEach(8);
	CThreadTimer timer(&owner, TIMER_ID);
	const uint64_t before = GetMillisecondTicks();
	ASSERT_TRUE(timer.Start(period));
	ASSERT_TRUE(PumpUntil(owner, [&] { return owner.Posted() >= events; }));
	timer.Stop();

	const std::vector<uint64_t> stamps = owner.Stamps();
	for (size_t k = 1; k <= events; ++k) {
		// Never before its due time (2 ms for the clocks' rounding).
		EXPECT_GE(stamps[k - 1] + 2, before + k * period) << k;
	}
	// Drifting, the last one would be 800 ms late.
	EXPECT_LT(stamps[events - 1], before + events * period + 300);
}

TEST(ThreadTimer, StopWakesTheWaitingThreadAndNothingIsPostedAfterIt)
{
	TimerOwner owner;
	CThreadTimer timer(&owner, TIMER_ID);
	// Returns at once although the first event is ten minutes away.
	ASSERT_TRUE(timer.Start(600000));
	timer.Stop();
	EXPECT_EQ(owner.Posted(), 0u);
	timer.Stop(); // stopped already: nothing

	// Stops at every point of the thread's cycle; an owner deleted right
	// after Stop must never be reached again.
	for (int i = 0; i < 150; ++i) {
		auto fast = std::make_unique<TimerOwner>();
		CThreadTimer t(fast.get(), TIMER_ID);
		ASSERT_TRUE(t.Start(1));
		std::this_thread::sleep_for(std::chrono::microseconds((i * 37) % 3000));
		t.Stop();
		const size_t posted = fast->Posted();
		std::this_thread::sleep_for(std::chrono::microseconds(1500));
		EXPECT_EQ(fast->Posted(), posted) << i;
		fast.reset();
	}
}

TEST(ThreadTimer, DestroyingTheTimerStopsIt)
{
	TimerOwner owner;
	auto timer = std::make_unique<CThreadTimer>(&owner, TIMER_ID);
	ASSERT_TRUE(timer->Start(2));
	ASSERT_TRUE(PumpUntil(owner, [&] { return owner.Posted() >= 2; }));
	timer.reset();
	const size_t posted = owner.Posted();
	Pause(30);
	EXPECT_EQ(owner.Posted(), posted);
}

TEST(ThreadTimer, StartOnARunningTimerRestartsItWithTheNewPeriod)
{
	TimerOwner owner;
	CThreadTimer timer(&owner, TIMER_ID);
	ASSERT_TRUE(timer.Start(600000));
	ASSERT_TRUE(timer.Start(5));
	ASSERT_TRUE(PumpUntil(owner, [&] { return owner.Handled() >= 3; }));
	timer.Stop();
}

TEST(ThreadTimer, OneShotPostsExactlyOneEventAndCanBeStartedAgain)
{
	TimerOwner owner;
	CThreadTimer timer(&owner, TIMER_ID);
	ASSERT_TRUE(timer.Start(30, true));
	ASSERT_TRUE(PumpUntil(owner, [&] { return owner.Handled() == 1; }));
	Pause(300); // ten more periods
	owner.Pump();
	EXPECT_EQ(owner.Handled(), 1u);

	// The finished thread is kept until the next Start (or Stop) frees it.
	ASSERT_TRUE(timer.Start(30, true));
	ASSERT_TRUE(PumpUntil(owner, [&] { return owner.Handled() == 2; }));
	Pause(300);
	owner.Pump();
	EXPECT_EQ(owner.Handled(), 2u);
	timer.Stop();
	EXPECT_EQ(owner.Ids(), (std::vector<int>{TIMER_ID, TIMER_ID}));
}

TEST(ThreadTimer, TimerWithoutOwnerRunsAndStops)
{
	CThreadTimer timer(nullptr, TIMER_ID);
	ASSERT_TRUE(timer.Start(1));
	Pause(20);
	timer.Stop();
}

} // namespace
