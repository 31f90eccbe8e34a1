#include "base/TaskScheduler.h"

#include "base/Logger.h"
#include "base/Preferences.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the tasks did, in order ("run:B", "exit:B", "last:H", "del:B").
class Journal {
public:
	void Add(const std::string& entry)
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_entries.push_back(entry);
	}

	std::vector<std::string> Entries() const
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_entries;
	}

	// Entries starting with prefix, with the prefix cut off.
	std::vector<std::string> With(const std::string& prefix) const
	{
		std::vector<std::string> out;
		for (const std::string& e : Entries()) {
			if (e.compare(0, prefix.size(), prefix) == 0) {
				out.push_back(e.substr(prefix.size()));
			}
		}
		return out;
	}

	size_t Count(const std::string& entry) const
	{
		size_t n = 0;
		for (const std::string& e : Entries()) {
			n += e == entry;
		}
		return n;
	}

private:
	mutable std::mutex m_mutex;
	std::vector<std::string> m_entries;
};

// Holds a task inside Entry until opened (or until the worker is stopped).
class Gate {
public:
	void Open()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_open = true;
		m_cv.notify_all();
	}

	void Enter(const CThreadTask& task)
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		m_entered = true;
		m_cv.notify_all();
		while (!m_open && !task.TestDestroy()) {
			m_cv.wait_for(lock, std::chrono::milliseconds(2));
		}
	}

	bool Entered()
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		return m_entered;
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_cv;
	bool m_open = false;
	bool m_entered = false;
};

// A task whose label names it in the journal ("run:<label>", ...).
class RecordingTask : public CThreadTask {
public:
	RecordingTask(Journal& journal, const wxString& type, const wxString& desc, int32_t priority,
		const std::string& label, Gate* gate = nullptr)
		: CThreadTask(type, desc, priority)
		, m_journal(journal)
		, m_label(label)
		, m_gate(gate)
	{
	}

	~RecordingTask() override { m_journal.Add("del:" + m_label); }

	void Entry() override
	{
		m_journal.Add("run:" + m_label);
		if (m_gate) {
			m_gate->Enter(*this);
			if (TestDestroy()) {
				m_journal.Add("stopped:" + m_label);
			}
		}
	}

	void OnExit() override { m_journal.Add("exit:" + m_label); }
	void OnLastTask() override { m_journal.Add("last:" + m_label); }

private:
	Journal& m_journal;
	const std::string m_label;
	Gate* const m_gate;
};

// Drives the logger's queue (lines logged on the worker) while waiting;
// fails instead of hanging when the condition never comes true.
bool WaitFor(const std::function<bool()>& done)
{
	for (int i = 0; i < 20000; ++i) {
		theLogger.ProcessPendingEvents();
		if (done()) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

class TaskSchedulerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_verbose = CPreferenceStore::VerboseDebug;
		m_enabled = theLogger.IsCategoryEnabled(LOGCAT_THREAD_SCHEDULER);
		CPreferenceStore::VerboseDebug = true;
		theLogger.SetCategoryEnabled(LOGCAT_THREAD_SCHEDULER, true);
		theLogger.SetGuiSink([this](const wxString& line) {
			m_log.push_back(std::string(line.utf8_str()));
		});
		CTaskScheduler::Start();
	}

	void TearDown() override
	{
		CTaskScheduler::Terminate();
		theLogger.ProcessPendingEvents();
		theLogger.SetGuiSink(nullptr);
		theLogger.SetCategoryEnabled(LOGCAT_THREAD_SCHEDULER, m_enabled);
		CPreferenceStore::VerboseDebug = m_verbose;
	}

	bool Add(const wxString& type, const wxString& desc, int32_t priority, const std::string& label,
		Gate* gate = nullptr)
	{
		return CTaskScheduler::AddTask(new RecordingTask(m_journal, type, desc, priority, label, gate));
	}

	// Number of scheduler log lines containing text.
	size_t Logged(const std::string& text)
	{
		theLogger.ProcessPendingEvents();
		size_t n = 0;
		for (const std::string& line : m_log) {
			n += line.find("ThreadScheduler: " + text) != std::string::npos;
		}
		return n;
	}

	bool WaitDeleted(const std::string& label)
	{
		return WaitFor([&] { return m_journal.Count("del:" + label) == 1; });
	}

	Journal m_journal;
	std::vector<std::string> m_log;
	bool m_verbose = false;
	bool m_enabled = false;
};

TEST_F(TaskSchedulerTest, HigherPriorityFirstAndFifoWithinPriority)
{
	Gate gate;
	ASSERT_TRUE(Add(wxT("Block"), wxT(""), 0, "blocker", &gate));
	ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));

	// Queued while the worker is busy, so they are sorted together.
	ASSERT_TRUE(Add(wxT("T"), wxT("a"), 5, "A"));
	ASSERT_TRUE(Add(wxT("T"), wxT("b"), 10, "B"));
	ASSERT_TRUE(Add(wxT("T"), wxT("c"), 10, "C"));
	ASSERT_TRUE(Add(wxT("T"), wxT("d"), -3, "D"));
	ASSERT_TRUE(Add(wxT("U"), wxT("e"), 10, "E"));
	gate.Open();

	ASSERT_TRUE(WaitDeleted("D"));
	EXPECT_EQ(m_journal.With("run:"), (std::vector<std::string>{"blocker", "B", "C", "E", "A", "D"}));
	EXPECT_GE(Logged("Resorting tasks"), 1u);
	EXPECT_EQ(Logged("Current task: T - b"), 1u);
	EXPECT_EQ(Logged("Completed task 'Block', "), 1u); // empty description: no " - "
	EXPECT_EQ(Logged("Completed task 'T - d', 0 tasks remaining."), 1u);
}

TEST_F(TaskSchedulerTest, EachTaskRunsEntryThenOnExitThenIsDeleted)
{
	ASSERT_TRUE(Add(wxT("T"), wxT("x"), 0, "X"));
	ASSERT_TRUE(WaitDeleted("X"));
	EXPECT_EQ(m_journal.Entries(), (std::vector<std::string>{"run:X", "exit:X", "last:X", "del:X"}));
}

TEST_F(TaskSchedulerTest, DuplicateOfQueuedOrRunningTaskIsRefusedAndDeleted)
{
	Gate gate;
	ASSERT_TRUE(Add(wxT("Hashing"), wxT("/a/file"), 0, "running", &gate));
	ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
	ASSERT_TRUE(Add(wxT("Hashing"), wxT("/b/file"), 0, "queued"));

	// Same type and description as the running and as the queued task.
	EXPECT_FALSE(Add(wxT("Hashing"), wxT("/a/file"), 9, "dup-running"));
	EXPECT_FALSE(Add(wxT("Hashing"), wxT("/b/file"), 9, "dup-queued"));
	EXPECT_EQ(m_journal.Count("del:dup-running"), 1u);
	EXPECT_EQ(m_journal.Count("del:dup-queued"), 1u);
	EXPECT_EQ(Logged("Duplicate task, discarding: Hashing - /a/file"), 1u);
	EXPECT_EQ(Logged("Duplicate task, discarding: Hashing - /b/file"), 1u);

	// Only both texts together make a duplicate.
	EXPECT_TRUE(Add(wxT("AICH Hashing"), wxT("/a/file"), 0, "other-type"));
	EXPECT_TRUE(Add(wxT("Hashing"), wxT("/c/file"), 0, "other-desc"));

	gate.Open();
	ASSERT_TRUE(WaitDeleted("other-desc"));
	ASSERT_TRUE(WaitDeleted("other-type"));

	// Once completed, the same pair is accepted again.
	EXPECT_TRUE(Add(wxT("Hashing"), wxT("/a/file"), 0, "again"));
	ASSERT_TRUE(WaitDeleted("again"));
	EXPECT_EQ(m_journal.Count("run:again"), 1u);
	EXPECT_EQ(m_journal.Count("run:dup-running"), 0u);
	EXPECT_EQ(m_journal.Count("run:dup-queued"), 0u);
}

TEST_F(TaskSchedulerTest, OnLastTaskOncePerTypeAfterItsLastTask)
{
	Gate gate;
	ASSERT_TRUE(Add(wxT("Block"), wxT(""), 100, "blocker", &gate));
	ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
	ASSERT_TRUE(Add(wxT("H"), wxT("1"), 5, "H1"));
	ASSERT_TRUE(Add(wxT("K"), wxT("1"), 4, "K1"));
	ASSERT_TRUE(Add(wxT("H"), wxT("2"), 3, "H2"));
	gate.Open();
	ASSERT_TRUE(WaitDeleted("H2"));

	EXPECT_EQ(m_journal.With("last:"), (std::vector<std::string>{"blocker", "K1", "H2"}));
	EXPECT_EQ(m_journal.With("run:"), (std::vector<std::string>{"blocker", "H1", "K1", "H2"}));
	// OnLastTask of H comes after the second H ran and before it is deleted.
	const std::vector<std::string> all = m_journal.Entries();
	const std::vector<std::string> tail(all.end() - 4, all.end());
	EXPECT_EQ(tail, (std::vector<std::string>{"run:H2", "exit:H2", "last:H2", "del:H2"}));
	EXPECT_EQ(Logged("Last task, calling OnLastTask"), 3u);
}

TEST_F(TaskSchedulerTest, WorkerEndsWhenQueueEmptiesAndNextTaskStartsAFreshOne)
{
	ASSERT_TRUE(Add(wxT("T"), wxT("1"), 0, "first"));
	ASSERT_TRUE(WaitFor([&] { return Logged("Leaving scheduling loop") == 1; }));
	EXPECT_EQ(Logged("No more tasks, stopping"), 1u);

	ASSERT_TRUE(Add(wxT("T"), wxT("2"), 0, "second"));
	ASSERT_TRUE(WaitDeleted("second"));
	ASSERT_TRUE(WaitFor([&] { return Logged("Leaving scheduling loop") == 2; }));
	EXPECT_EQ(Logged("CreateSchedulerThread: Disposing of old thread."), 1u);
	EXPECT_EQ(Logged("Scheduler thread started"), 2u);
	EXPECT_EQ(Logged("Entering scheduling loop"), 2u);
}

TEST_F(TaskSchedulerTest, TerminateStopsRunningTaskDropsQueuedAndRefusesLaterTasks)
{
	Gate gate; // never opened: the task ends only through TestDestroy
	ASSERT_TRUE(Add(wxT("Long"), wxT("job"), 0, "long", &gate));
	ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
	ASSERT_TRUE(Add(wxT("T"), wxT("queued"), 0, "queued"));

	CTaskScheduler::Terminate();
	EXPECT_EQ(m_journal.Count("stopped:long"), 1u);
	EXPECT_EQ(m_journal.Count("del:long"), 1u);
	EXPECT_EQ(m_journal.Count("run:queued"), 0u);
	EXPECT_EQ(m_journal.Count("del:queued"), 1u);

	EXPECT_FALSE(Add(wxT("T"), wxT("late one"), 0, "late"));
	EXPECT_EQ(m_journal.Count("del:late"), 1u);
	EXPECT_EQ(Logged("Task discarded: late one"), 1u);
	EXPECT_EQ(Logged("Terminating scheduler"), 1u);
	EXPECT_EQ(Logged("Scheduler terminated"), 1u);

	// Start lifts the refusal; the same pair as the dropped task is new again.
	CTaskScheduler::Start();
	EXPECT_TRUE(Add(wxT("T"), wxT("queued"), 0, "revived"));
	ASSERT_TRUE(WaitDeleted("revived"));
	EXPECT_EQ(m_journal.Count("run:revived"), 1u);
}

TEST_F(TaskSchedulerTest, ResetAfterTheCoreLeavesTheSchedulerAsNew)
{
	// A running scheduler is terminated first: its task is stopped.
	Gate gate;
	ASSERT_TRUE(Add(wxT("Long"), wxT("job"), 0, "long", &gate));
	ASSERT_TRUE(WaitFor([&] { return gate.Entered(); }));
	CTaskScheduler::Reset();
	EXPECT_EQ(m_journal.Count("stopped:long"), 1u);
	EXPECT_EQ(m_journal.Count("del:long"), 1u);

	// Then tasks are taken again, and wait for the next Start as in a fresh
	// process.
	ASSERT_TRUE(Add(wxT("T"), wxT("next core"), 0, "next"));
	EXPECT_EQ(Logged("Task discarded: next core"), 0u);
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(m_journal.Count("run:next"), 0u);
	CTaskScheduler::Start();
	ASSERT_TRUE(WaitDeleted("next"));
	EXPECT_EQ(m_journal.Count("run:next"), 1u);

	// Reset after a shutdown's Terminate lifts the refusal the same way.
	CTaskScheduler::Terminate();
	CTaskScheduler::Reset();
	ASSERT_TRUE(Add(wxT("T"), wxT("after shutdown"), 0, "after"));
	CTaskScheduler::Start();
	ASSERT_TRUE(WaitDeleted("after"));
	EXPECT_EQ(m_journal.Count("run:after"), 1u);
}

TEST_F(TaskSchedulerTest, NullTaskIsRefused)
{
	EXPECT_FALSE(CTaskScheduler::AddTask(nullptr));
}

TEST(TaskSchedulerThreadErrorText, NamesEveryToolkitError)
{
	const struct {
		int error;
		const char* text;
	} cases[] = {
		{wxTHREAD_NO_ERROR, "wxTHREAD_NO_ERROR"},
		{wxTHREAD_NO_RESOURCE, "wxTHREAD_NO_RESOURCE"},
		{wxTHREAD_RUNNING, "wxTHREAD_RUNNING"},
		{wxTHREAD_NOT_RUNNING, "wxTHREAD_NOT_RUNNING"},
		{wxTHREAD_KILLED, "wxTHREAD_KILLED"},
		{wxTHREAD_MISC_ERROR, "wxTHREAD_MISC_ERROR"},
		{6, "Unknown error"},
		{-1, "Unknown error"},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(GetThreadErrorText(c.error), wxString(c.text)) << c.error;
	}
}

// A task added just as the worker found the queue empty and decided to stop
// must still run. The adders work in rounds: first all of them add a task at
// once and wait for it; then, once the worker has drained the queue, one of
// them adds a single task after a small delay that differs from round to
// round, so that this add meets the worker while it is leaving its loop.
// Nobody adds again before that task is done, so a task lost there stays
// lost instead of being picked up along with a later one.
class CountingTask : public CThreadTask {
public:
	CountingTask(const wxString& desc, std::atomic<int>& runs, std::atomic<int>& done)
		: CThreadTask(wxT("Stress"), desc, 0), m_runs(runs), m_done(done)
	{
	}

	void Entry() override { m_runs.fetch_add(1); }
	void OnExit() override { m_done.fetch_add(1); }

private:
	std::atomic<int>& m_runs;
	std::atomic<int>& m_done;
};

// All threads leave Wait together once the last one arrived.
class RoundBarrier {
public:
	explicit RoundBarrier(int count) : m_count(count) {}

	void Wait()
	{
		std::unique_lock<std::mutex> lock(m_mutex);
		const uint64_t round = m_round;
		if (++m_arrived == m_count) {
			m_arrived = 0;
			++m_round;
			m_cv.notify_all();
			return;
		}
		m_cv.wait(lock, [&] { return m_round != round; });
	}

private:
	std::mutex m_mutex;
	std::condition_variable m_cv;
	const int m_count;
	int m_arrived = 0;
	uint64_t m_round = 0;
};

TEST_F(TaskSchedulerTest, TaskAddedWhileWorkerStopsStillRunsExactlyOnce)
{
	// Debug lines would only flood the logger's queue here.
	theLogger.SetCategoryEnabled(LOGCAT_THREAD_SCHEDULER, false);

	const int adders = 6;
	const int rounds = 300;
	const int total = (adders + 1) * rounds;
	std::vector<std::atomic<int>> runs(total);
	std::vector<std::atomic<int>> done(total);
	for (int i = 0; i < total; ++i) {
		runs[i] = 0;
		done[i] = 0;
	}
	std::atomic<int> refused{0};
	std::atomic<int> lost{0};
	RoundBarrier barrier(adders);

	// Adds task n and waits until it is done; false when it was refused or
	// never ran (given up after a long while instead of hanging).
	auto addAndWait = [&](int n) {
		if (!CTaskScheduler::AddTask(new CountingTask(wxString::Format(wxT("%d"), n), runs[n], done[n]))) {
			refused.fetch_add(1);
			return;
		}
		const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
		while (done[n].load() == 0 && std::chrono::steady_clock::now() < giveUp) {
			std::this_thread::sleep_for(std::chrono::microseconds(10));
		}
		if (done[n].load() == 0) {
			lost.fetch_add(1);
		}
	};

	std::vector<std::thread> threads;
	for (int a = 0; a < adders; ++a) {
		threads.emplace_back([&, a] {
			for (int r = 0; r < rounds; ++r) {
				addAndWait(r * (adders + 1) + a);
				barrier.Wait();
				if (r % adders == a) {
					// 0 to 40 microseconds after the queue ran empty.
					const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds((r * 7919) % 40000);
					while (std::chrono::steady_clock::now() < until) {
					}
					addAndWait(r * (adders + 1) + adders);
				}
				barrier.Wait();
			}
		});
	}
	for (std::thread& t : threads) {
		t.join();
	}

	EXPECT_EQ(refused.load(), 0);
	EXPECT_EQ(lost.load(), 0);
	ASSERT_TRUE(WaitFor([&] {
		for (const auto& d : done) {
			if (d.load() == 0) {
				return false;
			}
		}
		return true;
	}));
	int wrong = 0;
	for (const auto& r : runs) {
		wrong += r.load() != 1;
	}
	EXPECT_EQ(wrong, 0);
}

// Tasks added before Start wait until then. This needs a scheduler that was
// never started, so it runs in a freshly executed copy of the test binary.
void RunTasksHeldUntilStart()
{
	Journal journal;
	auto add = [&](const wxString& desc, int32_t priority, const std::string& label) {
		return CTaskScheduler::AddTask(new RecordingTask(journal, wxT("T"), desc, priority, label));
	};
	bool ok = add(wxT("a"), 5, "A") && add(wxT("b"), 10, "B") && add(wxT("c"), 10, "C");

	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	ok = ok && journal.Entries().empty();

	CTaskScheduler::Start();
	ok = ok && WaitFor([&] { return journal.Count("del:A") == 1; });
	ok = ok && journal.With("run:") == std::vector<std::string>{"B", "C", "A"};
	CTaskScheduler::Terminate();

	if (!ok) {
		for (const std::string& e : journal.Entries()) {
			std::fprintf(stderr, "%s\n", e.c_str());
		}
	}
	std::exit(ok ? 0 : 1);
}

TEST(TaskSchedulerDeathTest, TasksAddedBeforeStartRunAfterItInPriorityOrder)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(RunTasksHeldUntilStart(), ::testing::ExitedWithCode(0), "");
}

} // namespace
