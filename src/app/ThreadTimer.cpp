#include "app/ThreadTimer.h"

#include "base/Platform.h"

wxDEFINE_EVENT(VESK_EVT_TIMER, CTimerEvent);

namespace {

// A thread late by more than this many periods drops the older events.
const int64_t MAX_LATE_PERIODS = 100;

} // namespace

CTimerThread::CTimerThread(wxEvtHandler* owner, int32_t id, int32_t period, bool oneShot)
	: CVeskThread(wxTHREAD_JOINABLE)
	, m_period(period)
	, m_oneShot(oneShot)
	, m_owner(owner)
	, m_id(id)
	, m_sleep(0, 0)
{
}

void CTimerThread::Wake()
{
	m_sleep.Post();
}

wxThread::ExitCode CTimerThread::Entry()
{
	// Due times are start + k * period; 64-bit arithmetic keeps the
	// catch-up bound and the tick differences free of overflow.
	const int64_t period = m_period;
	const int64_t maxLate = MAX_LATE_PERIODS * period;
	int64_t start = static_cast<int64_t>(GetMillisecondTicks());

	for (;;) {
		const int64_t now = static_cast<int64_t>(GetMillisecondTicks());
		int64_t elapsed = now - start;
		if (elapsed > maxLate) {
			elapsed = maxLate;
			start = now - maxLate;
		}
		const int64_t wait = period >= elapsed ? period - elapsed : 0;

		// Only Stop posts the semaphore: anything but a time-out ends the loop.
		if (m_sleep.WaitTimeout(static_cast<unsigned long>(wait)) != wxSEMA_TIMEOUT) {
			break;
		}
		if (TestDestroy()) {
			break;
		}

		start += period;
		if (m_owner) {
			wxQueueEvent(m_owner, new CTimerEvent(m_id));
		}
		if (m_oneShot) {
			break;
		}
	}
	return 0;
}

CThreadTimer::CThreadTimer(wxEvtHandler* owner, int32_t id)
	: m_owner(owner)
	, m_id(id)
{
}

CThreadTimer::~CThreadTimer()
{
	Stop();
}

bool CThreadTimer::Start(int32_t periodMs, bool oneShot)
{
	// A period below 1 ms would make the thread post events without pause.
	if (m_id == -1 || periodMs < 1) {
		return false;
	}

	Stop();

	m_thread = new CTimerThread(m_owner, m_id, periodMs, oneShot);
	if (m_thread->Create() != wxTHREAD_NO_ERROR) {
		// No system thread exists: only the object is left to delete.
		delete m_thread;
		m_thread = nullptr;
		return false;
	}
	if (m_thread->Run() != wxTHREAD_NO_ERROR) {
		CVeskThread::StopAndDelete(m_thread, false);
		m_thread = nullptr;
		return false;
	}
	return true;
}

void CThreadTimer::Stop()
{
	if (!m_thread) {
		return;
	}
	// The semaphore wakes the thread at once; it leaves its loop and is
	// joined, so nothing is posted after this returns.
	m_thread->Wake();
	CVeskThread::StopAndDelete(m_thread);
	m_thread = nullptr;
}
