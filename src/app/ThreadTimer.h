#pragma once

// Timers of the core. A CThreadTimer runs one CTimerThread that sleeps on a
// semaphore until the next due time and then posts a CTimerEvent carrying
// the timer's id to the timer's owner; the owner's event table dispatches it
// on the main thread. The period does not drift, and a thread that fell
// behind catches up with at most 100 events in quick succession.

#include "base/VeskThread.h"

#include <wx/event.h>

#include <cstdint>

class CTimerEvent;

// The timer event type, allocated once at program start.
wxDECLARE_EVENT(VESK_EVT_TIMER, CTimerEvent);

class CTimerEvent : public wxEvent {
public:
	explicit CTimerEvent(int id = -1)
		: wxEvent(id, VESK_EVT_TIMER)
	{
	}

	wxEvent* Clone() const override { return new CTimerEvent(*this); }
};

typedef void (wxEvtHandler::*CTimerEventFunction)(CTimerEvent&);
#define CTimerEventHandler(func) wxEVENT_HANDLER_CAST(CTimerEventFunction, func)
// Event table entry for the timer with the given id.
#define EVT_VESK_TIMER(id, func) wx__DECLARE_EVT1(VESK_EVT_TIMER, id, CTimerEventHandler(func))

// The worker of one running CThreadTimer.
class CTimerThread : public CVeskThread {
public:
	CTimerThread(wxEvtHandler* owner, int32_t id, int32_t period, bool oneShot);

	// Wakes the sleeping thread so that it leaves its loop.
	void Wake();

protected:
	ExitCode Entry() override;

private:
	const int32_t m_period;
	const bool m_oneShot;
	wxEvtHandler* const m_owner;
	const int32_t m_id;
	wxSemaphore m_sleep;
};

class CThreadTimer {
public:
	// owner receives the events (may be null); id -1 means the timer has no
	// id and cannot be started.
	CThreadTimer(wxEvtHandler* owner, int32_t id);
	~CThreadTimer();

	CThreadTimer(const CThreadTimer&) = delete;
	CThreadTimer& operator=(const CThreadTimer&) = delete;

	// (Re)starts the timer with the given period in ms (at least 1); true
	// when the thread runs. Start and Stop are called on the main thread.
	bool Start(int32_t periodMs, bool oneShot = false);

	// Stops and deletes the thread; no event is posted once Stop returned.
	void Stop();

private:
	CTimerThread* m_thread = nullptr;
	wxEvtHandler* const m_owner;
	const int32_t m_id;
};
