#include "app/Notify.h"

#include "base/Logger.h"

#include <wx/app.h>
#include <wx/thread.h>

#include <deque>
#include <mutex>

wxDEFINE_EVENT(VESK_EVT_NOTIFY, VeskNotify::CVeskGUIEvent);

namespace VeskNotify {

namespace {

// Receives the posted notifications. While a toolkit application object
// exists the toolkit keeps them and the event loop delivers them; without one
// (tests) they are kept here until ProcessPendingNotifications.
class CNotificationQueue : public wxEvtHandler {
public:
	CNotificationQueue() { Bind(VESK_EVT_NOTIFY, &CNotificationQueue::OnNotification, this); }

	void QueueEvent(wxEvent* event) override
	{
		if (wxTheApp) {
			wxEvtHandler::QueueEvent(event);
			return;
		}
		std::lock_guard<std::mutex> lock(m_queueLock);
		m_queued.emplace_back(event);
	}

	void ProcessAll()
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

		// The toolkit hands out one pending event per call and holds some
		// back while an event loop yields: stop once a call runs nothing.
		while (wxTheApp && HasQueuedEvents()) {
			const uint64_t before = m_handled;
			wxEvtHandler::ProcessPendingEvents();
			if (m_handled == before) {
				break;
			}
		}
	}

	void DiscardAll()
	{
		std::deque<std::unique_ptr<wxEvent>> dropped;
		{
			std::lock_guard<std::mutex> lock(m_queueLock);
			dropped.swap(m_queued);
		}
		DeletePendingEvents();
	}

private:
	void OnNotification(CVeskGUIEvent& event)
	{
		++m_handled;
		HandleGUIEvent(event);
	}

	bool HasQueuedEvents()
	{
		wxCriticalSectionLocker lock(m_pendingEventsLock);
		return m_pendingEvents && !m_pendingEvents->IsEmpty();
	}

	uint64_t m_handled = 0;
	std::mutex m_queueLock;
	std::deque<std::unique_ptr<wxEvent>> m_queued;
};

CNotificationQueue& Queue()
{
	static CNotificationQueue queue;
	return queue;
}

void Post(const CVeskNotiferBase& n)
{
	// By the time a posted notifier runs, an object it points to may be gone.
	if (n.HoldsObjectPointer()) {
		AddDebugLogLineC(LOGCAT_GENERAL, wxT("Refused to post a notification that holds a pointer to a core object"));
		return;
	}
	Queue().QueueEvent(new CVeskGUIEvent(n.Clone()));
}

} // namespace

CVeskGUIEvent::CVeskGUIEvent(CVeskNotiferBase* notifier)
	: wxEvent(-1, VESK_EVT_NOTIFY), m_notifier(notifier)
{
}

CVeskGUIEvent::~CVeskGUIEvent() = default;

wxEvent* CVeskGUIEvent::Clone() const
{
	return new CVeskGUIEvent(m_notifier ? m_notifier->Clone() : nullptr);
}

void DispatchNotification(const CVeskNotiferBase& n)
{
	if (wxThread::IsMain()) {
		n.Notify();
	} else {
		Post(n);
	}
}

void QueueNotification(const CVeskNotiferBase& n)
{
	Post(n);
}

void HandleGUIEvent(CVeskGUIEvent& event)
{
	if (const CVeskNotiferBase* notifier = event.GetNotifier()) {
		notifier->Notify();
	}
}

void ProcessPendingNotifications()
{
	Queue().ProcessAll();
}

void DiscardPendingNotifications()
{
	Queue().DiscardAll();
}

} // namespace VeskNotify
