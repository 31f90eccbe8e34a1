#pragma once

// An event handler whose queued events wait for the main thread also while
// no toolkit application object exists (headless code, tests). With one the
// toolkit keeps the events and its event loop delivers them; without one
// they are kept here until ProcessQueued.

#include <wx/event.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

class CMainThreadQueue : public wxEvtHandler {
public:
	CMainThreadQueue() = default;
	CMainThreadQueue(const CMainThreadQueue&) = delete;
	CMainThreadQueue& operator=(const CMainThreadQueue&) = delete;

	// Callable from any thread; takes ownership of the event.
	void QueueEvent(wxEvent* event) override;

	// Handles the events queued so far, those kept here and those the toolkit
	// holds. Main thread only.
	void ProcessQueued();

	// Drops every queued event unhandled.
	void DiscardQueued();

protected:
	// Handlers of the queued events call this once per event, so that
	// ProcessQueued sees when the toolkit stops handing events out.
	void NoteEventHandled() { ++m_eventsHandled; }

private:
	// Whether the toolkit holds events queued to this handler.
	bool HasToolkitEvents();

	uint64_t m_eventsHandled = 0;
	std::mutex m_queueLock;
	std::deque<std::unique_ptr<wxEvent>> m_queued;
};
