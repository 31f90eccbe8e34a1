#include "app/Notify.h"

#include "base/Logger.h"
#include "base/MainThreadQueue.h"

#include <wx/thread.h>

wxDEFINE_EVENT(VESK_EVT_NOTIFY, VeskNotify::CVeskGUIEvent);

namespace VeskNotify {

namespace {

// Receives the posted notifications; without a toolkit application object
// (tests) they wait until ProcessPendingNotifications.
class CNotificationQueue : public CMainThreadQueue {
public:
	CNotificationQueue() { Bind(VESK_EVT_NOTIFY, &CNotificationQueue::OnNotification, this); }

private:
	void OnNotification(CVeskGUIEvent& event)
	{
		NoteEventHandled();
		HandleGUIEvent(event);
	}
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
	Queue().ProcessQueued();
}

void DiscardPendingNotifications()
{
	Queue().DiscardQueued();
}

} // namespace VeskNotify
