#pragma once

// The notification bridge between the core and the GUI.
//
// A notifier holds a plain function (the callback) and copies of up to three
// arguments. DispatchNotification runs it at once when raised on the main
// thread; raised on any other thread it travels as a copy inside a
// CVeskGUIEvent and runs later on the main thread. QueueNotification always
// posts it for a later pass of the event loop.
//
// Every notifier is delivered, window or not: the callbacks of the GUI half
// reach the GUI only through the registered IGuiUpdates (app/NotifyHooks.h)
// and drop their GUI work while none is registered, while the commands the
// GUI and the EC server raise always run in the core.
//
// A notifier that travels as an event (posted from a worker thread, or
// queued) must not hold a pointer to a core object: by the time it runs the
// object may be gone. Such a notifier is refused and logged. Downloads and
// shared files raised off the main thread travel as their file hash
// (DispatchWithPartFile, DispatchWithKnownFile), peer clients as their ECID.

#include "base/I2PAddress.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <type_traits>

class CPartFile;
class CKnownFile;
class CServer;
class CFriend;
class CSearchFile;
class CPeerClient;
class CClientRef;
struct ConvertInfo;
class CKadId128;

// How a row of a client list shows the client (the client lists of the
// transfer panel and the shared-files panel).
enum SourceItemType : uint8_t {
	A4AF_SOURCE = 0,        // busy with another file of ours
	UNAVAILABLE_SOURCE = 1, // not available for this file
	AVAILABLE_SOURCE = 2    // downloading or queued, in either direction
};

namespace VeskNotify {

namespace detail {
// True for a pointer to an object; function pointers are not objects.
template <typename T>
constexpr bool IsObjectPointer = std::is_pointer<T>::value && !std::is_function<std::remove_pointer_t<T>>::value;

template <typename T>
bool HoldsObject(const T& value)
{
	if constexpr (IsObjectPointer<T>) {
		return value != nullptr;
	} else {
		(void)value;
		return false;
	}
}
} // namespace detail

class CVeskNotiferBase {
public:
	virtual ~CVeskNotiferBase() = default;
	// Calls the stored function with copies of the stored arguments.
	virtual void Notify() const = 0;
	// A new heap notifier of the same type, with the same function and copies
	// of the arguments; the caller owns it.
	virtual CVeskNotiferBase* Clone() const = 0;
	// True when an argument is a non-null pointer to an object.
	virtual bool HoldsObjectPointer() const = 0;
};

class CVeskNotifier0 : public CVeskNotiferBase {
public:
	typedef void (*Function)();

	explicit CVeskNotifier0(Function function) : m_function(function) {}

	void Notify() const override { m_function(); }
	CVeskNotiferBase* Clone() const override { return new CVeskNotifier0(*this); }
	bool HoldsObjectPointer() const override { return false; }

private:
	Function m_function;
};

// The argument types are the callback's parameter types. A parameter taken
// by const reference (a class declared but not defined here, such as
// CClientRef) is still stored as a copy.
template <typename A>
class CVeskNotifier1 : public CVeskNotiferBase {
public:
	typedef void (*Function)(A);

	CVeskNotifier1(Function function, const std::decay_t<A>& a) : m_function(function), m_a(a) {}

	void Notify() const override { m_function(m_a); }
	CVeskNotiferBase* Clone() const override { return new CVeskNotifier1(*this); }
	bool HoldsObjectPointer() const override { return detail::HoldsObject(m_a); }

private:
	Function m_function;
	std::decay_t<A> m_a;
};

template <typename A, typename B>
class CVeskNotifier2 : public CVeskNotiferBase {
public:
	typedef void (*Function)(A, B);

	CVeskNotifier2(Function function, const std::decay_t<A>& a, const std::decay_t<B>& b)
		: m_function(function), m_a(a), m_b(b)
	{
	}

	void Notify() const override { m_function(m_a, m_b); }
	CVeskNotiferBase* Clone() const override { return new CVeskNotifier2(*this); }
	bool HoldsObjectPointer() const override { return detail::HoldsObject(m_a) || detail::HoldsObject(m_b); }

private:
	Function m_function;
	std::decay_t<A> m_a;
	std::decay_t<B> m_b;
};

template <typename A, typename B, typename C>
class CVeskNotifier3 : public CVeskNotiferBase {
public:
	typedef void (*Function)(A, B, C);

	CVeskNotifier3(Function function, const std::decay_t<A>& a, const std::decay_t<B>& b, const std::decay_t<C>& c)
		: m_function(function), m_a(a), m_b(b), m_c(c)
	{
	}

	void Notify() const override { m_function(m_a, m_b, m_c); }
	CVeskNotiferBase* Clone() const override { return new CVeskNotifier3(*this); }
	bool HoldsObjectPointer() const override
	{
		return detail::HoldsObject(m_a) || detail::HoldsObject(m_b) || detail::HoldsObject(m_c);
	}

private:
	Function m_function;
	std::decay_t<A> m_a;
	std::decay_t<B> m_b;
	std::decay_t<C> m_c;
};

class CVeskGUIEvent;

} // namespace VeskNotify

// The event type of posted notifications, allocated once at program start.
wxDECLARE_EVENT(VESK_EVT_NOTIFY, VeskNotify::CVeskGUIEvent);

namespace VeskNotify {

// A posted notification. The event owns its notifier.
class CVeskGUIEvent : public wxEvent {
public:
	// Takes ownership of notifier (may be null).
	explicit CVeskGUIEvent(CVeskNotiferBase* notifier = nullptr);
	~CVeskGUIEvent() override;

	// A new event owning a clone of this event's notifier.
	wxEvent* Clone() const override;

	const CVeskNotiferBase* GetNotifier() const { return m_notifier.get(); }

private:
	std::unique_ptr<CVeskNotiferBase> m_notifier;
};

// Runs n now when called on the main thread; otherwise posts a copy of it to
// the main thread. n stays the caller's.
void DispatchNotification(const CVeskNotiferBase& n);

// Posts a copy of n for a later pass of the main thread's event loop, also
// when called on the main thread.
void QueueNotification(const CVeskNotiferBase& n);

// Runs the notifier an event carries (main thread). The bridge's own handler
// calls it for every posted notification; an application that receives a
// CVeskGUIEvent itself hands it here.
void HandleGUIEvent(CVeskGUIEvent& event);

// Runs the posted notifications that are waiting, in posting order. The event
// loop does this by itself; headless code and tests call it directly. Main
// thread only.
void ProcessPendingNotifications();

// Deletes the posted notifications that have not run yet (at exit, before the
// core objects their arguments refer to are deleted). Main thread only.
void DiscardPendingNotifications();

// ---- Wrappers: each builds the notifier as a local and dispatches it.

void DispatchWithoutArguments(void (*callback)());
void DispatchWithText(void (*callback)(wxString), const wxString& text);
void DispatchWithNumber(void (*callback)(unsigned), unsigned number);
void DispatchWithServer(void (*callback)(CServer*), CServer* server);
// Off the main thread the file travels as its hash; the callback then runs
// with the shared file found under that hash, or not at all when it is gone.
void DispatchWithKnownFile(void (*callback)(CKnownFile*), CKnownFile* file);
// Off the main thread the download travels as its hash; the callback then
// runs with the download found under that hash, or not at all when it is gone.
void DispatchWithPartFile(void (*callback)(CPartFile*), CPartFile* file);
void DispatchWithFriend(void (*callback)(CFriend*), CFriend* someFriend);
void DispatchWithClientAndItemType(void (*callback)(unsigned, SourceItemType), unsigned ecid, SourceItemType type);
void DispatchWithKnownFileTextAndByte(void (*callback)(CKnownFile*, wxString, uint8_t), CKnownFile* file,
                                      const wxString& text, uint8_t value);

// ---- Notification callbacks: GUI updates. Each does its core part, if any,
// and leaves the GUI part out while no GUI is registered.

// Main window
void ShowNetworkSize(wxString text);
void ShowConnectionState(long state);
void RestoreMainWindow();

// Downloads
// AddDownload, RemoveDownload and RefreshDownload also keep the remote-control
// download updates (ec/ECUpdateMarks.h), GUI or not.
void AddDownload(CPartFile* file);
void RemoveDownload(CPartFile* file);
void RefreshDownload(const void* file);
void ShowSourcesOfSelection();
void ResortDownloadList();
void RefreshAllCategoryTitles();
void AddCategoryTab();
void UpdateCategory(unsigned index);
void DeleteCategory(unsigned index);
void AddDownloadSourceRow(CPartFile* file, const CClientRef& client, SourceItemType type);
void RefreshDownloadSourceRows(unsigned ecid, SourceItemType type);
void RemoveDownloadSourceRows(unsigned ecid, const CPartFile* file);

// Shared files
void AddSharedFileRow(CKnownFile* file);
void RemoveSharedFileRow(CKnownFile* file);
void ClearSharedFileRows();
void ReloadSharedFileRows();
void RefreshSharedFileRow(CKnownFile* file);
void AddSharedPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type);
void RefreshSharedPeerRows(unsigned ecid, SourceItemType type);
void RemoveSharedPeerRows(unsigned ecid, const CKnownFile* file);

// Servers
void AddServerRow(CServer* server);
void RemoveServerRow(CServer* server);
void RefreshServerRow(CServer* server);
void MarkConnectedServer(CServer* server, bool connected);
void FreezeServerList();
void ThawServerList();
void SetServerMetUrlField(wxString url);

// Search
// 0xffff: the local search is done; 0xfffe: the Kademlia search finished;
// any other value (0 to 100): the progress.
void ShowSearchProgress(unsigned value);
void SearchFinished();
// Also sets the search list's Kademlia-finished flag, GUI or not.
void KadSearchFinished(unsigned searchId);
void AddSearchResult(CSearchFile* result);
// Also recomputes the result's download status, GUI or not.
void RefreshSearchResult(CSearchFile* result);
// Before the search list deletes the results of a search.
void SearchResultsDeleted(unsigned searchId);
// A lost server connection ended the local or global search of the id.
void SearchInterrupted(unsigned searchId);
// A browsed client's shared-file list arrives under the search id: the
// results that follow need a tab of their own.
void ShowClientFileList(wxString userName, unsigned searchId);

// Chat and friends
void ShowChatConnectResult(bool success, uint64_t clientId, wxString text);
void ShowChatMessage(CI2PAddress sender, wxString text);
void SendChatMessage(wxString text, CI2PAddress destination);
void RefreshFriend(CFriend* someFriend);
// The friend with that id was removed (the core has deleted the record).
void ForgetFriend(unsigned friendId);

// Kademlia: the node keeps its contacts; the GUI is told their ids and
// asks the node for the rest.
void AddKadNode(const CKadId128& contactId);
void RefreshKadNode(const CKadId128& contactId);
void RemoveKadNode(const CKadId128& contactId);
void SetNodesUrlField(wxString url);

// Import of other clients' downloads
void ShowImportProgress(float percent, wxString text, wxString header);
void ShowImportJob(const ConvertInfo& info);
void RemoveImportJobRow(unsigned jobId);
void ClearImportInfo();

// ---- Notification callbacks: commands into the core. They run with or
// without a GUI; an area whose core objects do not exist yet (no hooks
// registered) ignores them.

// Downloads
void DownloadSearchResult(CSearchFile* result, uint8_t category);
void PauseDownload(CPartFile* file);
void ResumeDownload(CPartFile* file);
void StopDownload(CPartFile* file);
void DeleteDownload(CPartFile* file);
void SetDownloadPriority(CPartFile* file, uint8_t priority, bool save);
void SetAutoDownloadPriority(CPartFile* file, bool automatic);
void SetDownloadCategory(CPartFile* file, unsigned category);
void SwapA4AFSourcesHere(CPartFile* file);
void ToggleAutoA4AFSwap(CPartFile* file);
void SwapSourcesToOtherFiles(CPartFile* file);
void SetCategoryDownloadPriority(uint8_t category, uint8_t priority);
void ApplyCategoryCommand(uint8_t category, int command);

// Shared files
void SetUploadPriority(CKnownFile* file, uint8_t priority);
void SetAutoUploadPriority(CKnownFile* file);
void SetCommentAndRating(CKnownFile* file, wxString comment, uint8_t rating);

// Peer clients, servers, IP filter
// The client is named by its ECID: it is looked up on the main thread and
// destroyed when it still exists.
void DestroyClient(uint32_t ecid);
void AddUpNextClient();
void RemoveDeadServers();
void ReloadIPFilter();
void UpdateIPFilterFromURL(wxString url);

// Import of other clients' downloads
void RemoveImportJob(unsigned jobId);
void RetryImportJob(unsigned jobId);
void ShowAllImportJobs();

} // namespace VeskNotify

// ---- Wrappers with a fixed callback.

// May be called on any thread: the client travels as its ECID.
void Notify_DestroyClientOnMainThread(CPeerClient* client);
// A null file means all files.
void Notify_PeersCtrlRemoveClient(unsigned ecid, const CKnownFile* file);
void Notify_SourceCtrlRemoveClient(unsigned ecid, const CPartFile* file);
void Notify_ChatConnectionResult(bool success, uint32_t clientId, const wxString& text);
void Notify_ChatMessageReceived(const CI2PAddress& sender, const wxString& text);
void Notify_ChatSendMessage(const wxString& text, const CI2PAddress& destination);
void Notify_PartFileSetValue(CPartFile* file, bool value);

// The two wrappers that add a client row carry a CClientRef, which keeps the
// client alive while the notifier exists. They are templates only so that
// this header does not need the peer-client classes: Ref is CClientRef.
template <typename Ref>
void Notify_SourceCtrlAddSource(CPartFile* file, const Ref& client, SourceItemType type)
{
	VeskNotify::CVeskNotifier3<CPartFile*, const Ref&, SourceItemType> n(VeskNotify::AddDownloadSourceRow, file,
	                                                                      client, type);
	VeskNotify::DispatchNotification(n);
}

template <typename Ref>
void Notify_PeersCtrlAddSource(CKnownFile* file, const Ref& client, SourceItemType type)
{
	VeskNotify::CVeskNotifier3<CKnownFile*, const Ref&, SourceItemType> n(VeskNotify::AddSharedPeerRow, file, client,
	                                                                       type);
	VeskNotify::DispatchNotification(n);
}
