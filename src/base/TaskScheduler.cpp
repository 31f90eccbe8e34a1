#include "base/TaskScheduler.h"

#include "base/Logger.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace {

// One lock guards everything of the scheduler: the instance pointer, the
// flags, the queue, the registry and the current task.
std::mutex s_mutex;
// Signalled, under the lock, when a worker bring-up has ended.
std::condition_variable s_bringUpEnded;
CTaskScheduler* s_instance = nullptr;
bool s_running = false;
bool s_terminated = false;
// Increased for every scheduled task, never reset.
uint64_t s_sequence = 0;

void LogSched(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_THREAD_SCHEDULER, text);
}

void LogSchedError(const wxString& text)
{
	AddDebugLogLineC(LOGCAT_THREAD_SCHEDULER, text);
}

wxString TaskName(const CThreadTask& task)
{
	return task.GetType() + wxT(" - ") + task.GetDesc();
}

} // namespace

wxString GetThreadErrorText(int error)
{
	switch (error) {
	case wxTHREAD_NO_ERROR: return wxT("wxTHREAD_NO_ERROR");
	case wxTHREAD_NO_RESOURCE: return wxT("wxTHREAD_NO_RESOURCE");
	case wxTHREAD_RUNNING: return wxT("wxTHREAD_RUNNING");
	case wxTHREAD_NOT_RUNNING: return wxT("wxTHREAD_NOT_RUNNING");
	case wxTHREAD_KILLED: return wxT("wxTHREAD_KILLED");
	case wxTHREAD_MISC_ERROR: return wxT("wxTHREAD_MISC_ERROR");
	default: return wxT("Unknown error");
	}
}

CThreadTask::CThreadTask(const wxString& type, const wxString& desc, int32_t priority)
	: m_type(type.Clone())
	, m_desc(desc.Clone())
	, m_priority(priority)
{
}

CThreadTask::~CThreadTask() = default;

bool CThreadTask::TestDestroy() const
{
	return m_abort.load() || (m_thread && m_thread->TestDestroy());
}

CTaskThread::CTaskThread(CTaskScheduler* owner)
	: CVeskThread(wxTHREAD_JOINABLE)
	, m_owner(owner)
{
}

wxThread::ExitCode CTaskThread::Entry()
{
	m_owner->RunSchedulingLoop(this);
	return 0;
}

bool CTaskScheduler::AddTask(CThreadTask* task)
{
	// Declared before the lock so that a refused task is deleted only after
	// the lock was released: its destructor may run any code.
	std::unique_ptr<CThreadTask> owned(task);
	if (!owned) {
		return false;
	}

	std::unique_lock<std::mutex> lock(s_mutex);
	if (s_terminated) {
		LogSched(wxT("Task discarded: ") + owned->GetDesc());
		return false;
	}
	if (!s_instance) {
		s_instance = new CTaskScheduler();
		LogSched(wxT("Scheduler created."));
	}
	CTaskScheduler* scheduler = s_instance;
	if (!scheduler->ScheduleTask(owned)) {
		return false;
	}
	if (s_running) {
		scheduler->CreateSchedulerThread(lock);
	}
	return true;
}

bool CTaskScheduler::ScheduleTask(std::unique_ptr<CThreadTask>& task)
{
	if (!m_registry[task->GetType()].insert(task->GetDesc()).second) {
		LogSched(wxT("Duplicate task, discarding: ") + TaskName(*task));
		return false;
	}

	LogSched(wxT("Task scheduled: ") + TaskName(*task));
	// The queue is kept in running order (higher priority first, earlier
	// submission first within a priority): the new task goes behind every
	// task of its priority or a higher one. Sorting the whole queue each
	// time the worker takes a task instead would cost, with a shared-folder
	// scan queueing tens of thousands of hashing tasks, quadratic time under
	// the lock the main thread needs to queue the next one.
	const int32_t priority = task->GetPriority();
	const auto position = std::partition_point(m_tasks.begin(), m_tasks.end(),
		[priority](const std::pair<CThreadTask*, uint64_t>& queued) { return queued.first->GetPriority() >= priority; });
	m_tasks.emplace(position, task.release(), s_sequence++);
	m_resort = true;
	return true;
}

void CTaskScheduler::CreateSchedulerThread(std::unique_lock<std::mutex>& lock)
{
	// The toolkit takes locks of its own when it creates, starts, joins and
	// deletes threads, and the main thread may hold them while it adds a
	// task; so none of that happens under the scheduler's lock. One caller at
	// a time brings a worker up; the others leave the new task to it.
	//
	// A worker that still runs its loop will find the new task by itself.
	// One that already decided to stop is not trusted to: it is joined (it
	// no longer touches the scheduler) and a fresh worker takes over. The
	// check is repeated after each bring-up: the new worker may have emptied
	// the queue and left before a task added meanwhile could see it.
	while (s_instance == this && !m_bringingUp && !m_tasks.empty() && !(m_thread && m_threadActive)) {
		m_bringingUp = true;
		CTaskThread* old = m_thread;
		m_thread = nullptr;
		if (old) {
			LogSched(wxT("CreateSchedulerThread: Disposing of old thread."));
		}
		lock.unlock();

		if (old) {
			CVeskThread::StopAndDelete(old);
		}
		CTaskThread* thread = new CTaskThread(this);
		wxThreadError error = thread->Create();
		if (error == wxTHREAD_NO_ERROR) {
			thread->SetPriority(wxPRIORITY_MIN);
		} else {
			delete thread;
			thread = nullptr;
		}

		lock.lock();
		if (!thread) {
			LogSchedError(wxT("Error while creating scheduler thread: ") + GetThreadErrorText(error));
			EndBringUp();
			return;
		}
		// Active before it runs: it may finish its work and mark itself
		// inactive before Run returns.
		m_thread = thread;
		m_threadActive = true;
		lock.unlock();

		error = thread->Run();

		lock.lock();
		if (error != wxTHREAD_NO_ERROR) {
			LogSchedError(wxT("Error while starting scheduler thread: ") + GetThreadErrorText(error));
			m_thread = nullptr;
			m_threadActive = false;
			EndBringUp();
			lock.unlock();
			CVeskThread::StopAndDelete(thread, false);
			lock.lock();
			return;
		}
		LogSched(wxT("Scheduler thread started"));
		EndBringUp();
	}
}

void CTaskScheduler::EndBringUp()
{
	m_bringingUp = false;
	s_bringUpEnded.notify_all();
}

void CTaskScheduler::RunSchedulingLoop(CTaskThread* worker)
{
	LogSched(wxT("Entering scheduling loop"));

	for (;;) {
		CThreadTask* task = nullptr;
		{
			std::lock_guard<std::mutex> lock(s_mutex);
			if (worker->TestDestroy()) {
				m_threadActive = false;
				break;
			}
			if (m_resort) {
				// Tasks were added since the last pick; they went to their
				// places as they came.
				LogSched(wxT("Resorting tasks"));
				m_resort = false;
			}
			if (m_tasks.empty()) {
				LogSched(wxT("No more tasks, stopping"));
				// From here on this worker never takes the lock again, so
				// the next AddTask may join it while holding the lock.
				m_threadActive = false;
				break;
			}
			task = m_tasks.front().first;
			m_tasks.pop_front();
			m_current = task;
		}

		LogSched(wxT("Current task: ") + TaskName(*task));
		task->m_thread = worker;
		task->Entry();
		task->OnExit();

		bool lastOfType = false;
		{
			std::lock_guard<std::mutex> lock(s_mutex);
			const wxString desc = task->GetDesc().empty() ? wxString() : wxT(" - ") + task->GetDesc();
			LogSched(wxString::Format(wxT("Completed task '%s%s', %u tasks remaining."),
				task->GetType(), desc, static_cast<unsigned>(m_tasks.size())));

			auto it = m_registry.find(task->GetType());
			if (it != m_registry.end()) {
				it->second.erase(task->GetDesc());
				if (it->second.empty()) {
					m_registry.erase(it);
					lastOfType = true;
				}
			}
			m_current = nullptr;
		}

		if (lastOfType) {
			LogSched(wxT("Last task, calling OnLastTask"));
			task->OnLastTask();
		}
		delete task;
	}

	LogSched(wxT("Leaving scheduling loop"));
}

void CTaskScheduler::Start()
{
	std::unique_lock<std::mutex> lock(s_mutex);
	s_running = true;
	s_terminated = false;
	if (s_instance) {
		LogSched(wxT("Starting scheduler"));
		s_instance->CreateSchedulerThread(lock);
	}
}

void CTaskScheduler::Terminate()
{
	LogSched(wxT("Terminating scheduler"));

	CTaskScheduler* scheduler = nullptr;
	{
		std::unique_lock<std::mutex> lock(s_mutex);
		scheduler = s_instance;
		s_instance = nullptr;
		s_running = false;
		s_terminated = true;
		// A bring-up on another thread still uses the scheduler; it starts
		// no further worker once the instance is gone.
		if (scheduler) {
			s_bringUpEnded.wait(lock, [scheduler] { return !scheduler->m_bringingUp; });
		}
	}
	// Outside the lock: the worker needs it to finish its current task.
	delete scheduler;

	LogSched(wxT("Scheduler terminated"));
}

void CTaskScheduler::Reset()
{
	Terminate();
	std::lock_guard<std::mutex> lock(s_mutex);
	s_terminated = false;
}

CTaskScheduler::~CTaskScheduler()
{
	// No other thread reaches this scheduler any more but its worker; a
	// task in Entry sees the stop through CThreadTask::TestDestroy.
	if (m_thread) {
		CVeskThread::StopAndDelete(m_thread);
		m_thread = nullptr;
	}
	for (const auto& entry : m_tasks) {
		delete entry.first;
	}
}
