#include "base/MainThreadQueue.h"

#include <wx/app.h>
#include <wx/thread.h>

void CMainThreadQueue::QueueEvent(wxEvent* event)
{
	if (wxTheApp) {
		wxEvtHandler::QueueEvent(event);
		return;
	}
	std::lock_guard<std::mutex> lock(m_queueLock);
	m_queued.emplace_back(event);
}

void CMainThreadQueue::ProcessQueued()
{
	for (;;) {
		std::unique_ptr<wxEvent> event;
		{
			std::lock_guard<std::mutex> lock(m_queueLock);
			if (m_queued.empty()) {
				break;
			}
			event = std::move(m_queued.front());
			m_queued.pop_front();
		}
		ProcessEvent(*event);
	}

	// The toolkit hands out one pending event per call, and holds some back
	// while an event loop yields: stop as soon as a call handles nothing.
	while (wxTheApp && HasToolkitEvents()) {
		const uint64_t before = m_eventsHandled;
		wxEvtHandler::ProcessPendingEvents();
		if (m_eventsHandled == before) {
			break;
		}
	}
}

void CMainThreadQueue::DiscardQueued()
{
	std::deque<std::unique_ptr<wxEvent>> dropped;
	{
		std::lock_guard<std::mutex> lock(m_queueLock);
		dropped.swap(m_queued);
	}
	DeletePendingEvents();
}

bool CMainThreadQueue::HasToolkitEvents()
{
	wxCriticalSectionLocker lock(m_pendingEventsLock);
	return m_pendingEvents && !m_pendingEvents->IsEmpty();
}
