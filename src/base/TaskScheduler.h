#pragma once

// Long background work (hashing, AICH synchronisation, completion,
// preallocation, IP-filter loading) runs as CThreadTask objects on the one
// worker thread of the task scheduler: one task at a time, highest priority
// first and in submission order within a priority. A task equal in type and
// description to one that is queued or running is refused. The worker exists
// only while there is work.

#include "base/VeskThread.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

class CTaskThread;

class CThreadTask {
public:
	CThreadTask(const wxString& type, const wxString& desc, int32_t priority);
	virtual ~CThreadTask();

	CThreadTask(const CThreadTask&) = delete;
	CThreadTask& operator=(const CThreadTask&) = delete;

	// The work; runs on the worker thread without the scheduler's lock.
	virtual void Entry() = 0;
	// Runs on the worker after the last queued task of this type completed.
	virtual void OnLastTask() {}
	// Runs on the worker right after Entry returned.
	virtual void OnExit() {}

	// True when the task is to end early: its abort flag is set, or the
	// worker running it has been asked to stop. Polled by long Entry bodies
	// on the worker thread.
	bool TestDestroy() const;

	const wxString& GetType() const { return m_type; }
	const wxString& GetDesc() const { return m_desc; }
	int32_t GetPriority() const { return m_priority; }

private:
	friend class CTaskScheduler;

	const wxString m_type;
	const wxString m_desc;
	const int32_t m_priority;
	// The worker running the task; set just before Entry.
	CTaskThread* m_thread = nullptr;
	std::atomic<bool> m_abort{false};
};

class CTaskScheduler;

// The scheduler's worker; runs the scheduling loop of the scheduler that
// created it.
class CTaskThread : public CVeskThread {
public:
	explicit CTaskThread(CTaskScheduler* owner);

protected:
	ExitCode Entry() override;

private:
	CTaskScheduler* const m_owner;
};

class CTaskScheduler {
public:
	// The only way to submit work; takes ownership of the task in every case
	// (a refused task is deleted). True when the task was queued.
	static bool AddTask(CThreadTask* task);

	// Lets the worker run; tasks added before wait in the queue until then.
	static void Start();

	// Stops the worker after its current task, drops the tasks that never
	// started and refuses every later task until the next Start.
	static void Terminate();

	// Once the core that used the scheduler is gone: terminates it when that
	// did not happen yet, then returns it to its state before the first
	// task, so that a core started again in this process queues its tasks
	// (the IP filter's load among them) until its own Start.
	static void Reset();

private:
	friend class CTaskThread;

	CTaskScheduler() = default;
	~CTaskScheduler();
	CTaskScheduler(const CTaskScheduler&) = delete;
	CTaskScheduler& operator=(const CTaskScheduler&) = delete;

	bool ScheduleTask(std::unique_ptr<CThreadTask>& task);
	// Called and returns with the scheduler's lock held; releases it around
	// the toolkit's thread calls.
	void CreateSchedulerThread(std::unique_lock<std::mutex>& lock);
	void EndBringUp();
	void RunSchedulingLoop(CTaskThread* worker);

	// (task, sequence number) pairs; owned.
	std::deque<std::pair<CThreadTask*, uint64_t>> m_tasks;
	bool m_resort = false;
	// Descriptions of the queued and running tasks, by type.
	std::map<wxString, std::set<wxString>> m_registry;
	CTaskThread* m_thread = nullptr;
	// True from the worker's start until it decided, under the lock, to
	// leave its loop; a worker that is no longer active is only joined.
	bool m_threadActive = false;
	// True while one caller creates or starts a worker with the lock released.
	bool m_bringingUp = false;
	CThreadTask* m_current = nullptr;
};

// Name of a toolkit thread error ("wxTHREAD_NO_ERROR" ... "wxTHREAD_MISC_ERROR"),
// "Unknown error" for any other value.
wxString GetThreadErrorText(int error);
