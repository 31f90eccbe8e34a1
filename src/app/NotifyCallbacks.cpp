// The notification callbacks (GUI updates and commands into the core), the
// wrappers that raise them and the registry of what they reach.

#include "app/Notify.h"
#include "app/NotifyHooks.h"
#include "base/Preferences.h"
#include "ec/ECUpdateMarks.h"

#include <wx/thread.h>

#include <atomic>
#include <utility>

namespace VeskNotify {

namespace {

// These slots are the only state the callbacks and wrappers share. Each starts out null, which
// means that area is not registered. Storing a pointer neither takes ownership nor deletes the
// previous object, so whoever registers one must keep it alive until it has been replaced and no
// call is still using it. They are atomic because the wrappers read some of them on worker
// threads, for example to turn a file into its hash before posting.
std::atomic<IGuiUpdates*> s_gui{nullptr};
std::atomic<IDownloadHooks*> s_downloads{nullptr};
std::atomic<IKnownFileHooks*> s_knownFiles{nullptr};
std::atomic<IPeerHooks*> s_peers{nullptr};
std::atomic<IServerHooks*> s_servers{nullptr};
std::atomic<ISearchHooks*> s_search{nullptr};
std::atomic<IIPFilterHooks*> s_ipFilter{nullptr};
std::atomic<IImportHooks*> s_import{nullptr};
std::atomic<IECHooks*> s_ec{nullptr};

IGuiUpdates* Gui()
{
	return s_gui.load();
}

// Calls a member of what is registered in slot; nothing when none is.
template <typename I, typename... Params, typename... Args>
void Call(const std::atomic<I*>& slot, void (I::*member)(Params...), Args&&... args)
{
	// The slot is loaded once, so the null test and the call use the same pointer even if a setter
	// runs in between. Params and Args are deduced separately, which lets an argument convert to
	// the member's parameter type at the call. Only non-const members returning void match; code
	// that needs a result loads the slot itself.
	if (I* target = slot.load()) {
		(target->*member)(std::forward<Args>(args)...);
	}
}

// Download priorities: 5 stands for "automatic" and is never stored.
const uint8_t PR_AUTO = 5;

// PartFileStatus values the source swaps accept.
const uint8_t PS_READY = 0;
const uint8_t PS_EMPTY = 1;

// Gate for both source swaps: with any status other than these two, the swap does nothing. The
// caller must have checked that the hooks exist, since they arrive as a reference.
bool IsSwappable(IDownloadHooks& downloads, const CPartFile* file)
{
	const uint8_t status = downloads.GetStatus(file);
	return status == PS_READY || status == PS_EMPTY;
}

// Called after a change has been marked. Without registered EC hooks the mark is still made and
// only the sending is left out.
void SendPendingECUpdates()
{
	Call(s_ec, &IECHooks::SendPendingUpdates);
}

// Runs on the main thread for a download notification raised elsewhere.
void RunWithDownload(CMD4Digest hash, void (*callback)(CPartFile*))
{
	// Second half of DispatchWithPartFile for worker threads. The lookup and the callback happen
	// in one go on the main thread, so the callback gets the pointer found now and not one
	// remembered from when the notification was raised. No hooks or no match means the callback is
	// not called.
	IDownloadHooks* downloads = s_downloads.load();
	if (CPartFile* file = downloads ? downloads->FindDownload(hash) : nullptr) {
		callback(file);
	}
}

// The counterpart of RunWithDownload for DispatchWithKnownFile, with the lookup made among the
// shared files.
void RunWithSharedFile(CMD4Digest hash, void (*callback)(CKnownFile*))
{
	IKnownFileHooks* knownFiles = s_knownFiles.load();
	if (CKnownFile* file = knownFiles ? knownFiles->FindSharedFile(hash) : nullptr) {
		callback(file);
	}
}

} // namespace

// ---- Registration

void SetGuiUpdates(IGuiUpdates* gui)
{
	// Passing null unregisters the GUI; later GUI updates then end in Call without doing anything.
	s_gui.store(gui);
}

IGuiUpdates* GetGuiUpdates()
{
	return Gui();
}

bool IsGuiPresent()
{
	// The answer holds only for this moment. Code that goes on to use the GUI should load the
	// pointer once and test that, as ShowSearchProgress does.
	return Gui() != nullptr;
}

// With null here, download commands are ignored, and DispatchWithPartFile drops what worker
// threads raise because it can no longer get a hash.
void SetDownloadHooks(IDownloadHooks* hooks)
{
	s_downloads.store(hooks);
}

void SetKnownFileHooks(IKnownFileHooks* hooks)
{
	s_knownFiles.store(hooks);
}

void SetPeerHooks(IPeerHooks* hooks)
{
	s_peers.store(hooks);
}

void SetServerHooks(IServerHooks* hooks)
{
	s_servers.store(hooks);
}

void SetSearchHooks(ISearchHooks* hooks)
{
	s_search.store(hooks);
}

void SetIPFilterHooks(IIPFilterHooks* hooks)
{
	s_ipFilter.store(hooks);
}

void SetImportHooks(IImportHooks* hooks)
{
	s_import.store(hooks);
}

void SetECHooks(IECHooks* hooks)
{
	s_ec.store(hooks);
}

// ---- Wrappers

void DispatchWithoutArguments(void (*callback)())
{
	// A local is enough: on the main thread the callback has run before DispatchNotification
	// returns, and on other threads a heap clone is posted. The wrappers below rely on the same
	// rule.
	CVeskNotifier0 n(callback);
	DispatchNotification(n);
}

void DispatchWithText(void (*callback)(wxString), const wxString& text)
{
	CVeskNotifier1<wxString> n(callback, text);
	DispatchNotification(n);
}

void DispatchWithNumber(void (*callback)(unsigned), unsigned number)
{
	CVeskNotifier1<unsigned> n(callback, number);
	DispatchNotification(n);
}

void DispatchWithServer(void (*callback)(CServer*), CServer* server)
{
	// The server is stored as a plain pointer, so a non-null one is delivered only when raised on
	// the main thread. From a worker thread Post refuses and logs it; a null pointer would be
	// posted.
	CVeskNotifier1<CServer*> n(callback, server);
	DispatchNotification(n);
}

void DispatchWithKnownFile(void (*callback)(CKnownFile*), CKnownFile* file)
{
	if (wxThread::IsMain()) {
		// Here the callback runs before this function returns, so the pointer itself can be passed
		// on, null included.
		CVeskNotifier1<CKnownFile*> n(callback, file);
		DispatchNotification(n);
		return;
	}
	// On a worker thread a null file or unregistered hooks drop the notification silently. The
	// hash is fetched on the calling thread, so the file must stay alive until this call returns.
	if (IKnownFileHooks* knownFiles = s_knownFiles.load(); knownFiles && file) {
		// The callback travels as the second argument. HoldsObject does not count a function
		// pointer as an object pointer, so Post accepts this notifier although it would refuse one
		// holding the file.
		CVeskNotifier2<CMD4Digest, void (*)(CKnownFile*)> n(RunWithSharedFile, knownFiles->GetFileHash(file),
		                                                    callback);
		DispatchNotification(n);
	}
}

void DispatchWithPartFile(void (*callback)(CPartFile*), CPartFile* file)
{
	if (wxThread::IsMain()) {
		CVeskNotifier1<CPartFile*> n(callback, file);
		DispatchNotification(n);
		return;
	}
	// Same scheme as for shared files: the hash is taken on the calling thread, and
	// RunWithDownload looks the download up again on the main thread.
	if (IDownloadHooks* downloads = s_downloads.load(); downloads && file) {
		CVeskNotifier2<CMD4Digest, void (*)(CPartFile*)> n(RunWithDownload, downloads->GetFileHash(file), callback);
		DispatchNotification(n);
	}
}

void DispatchWithFriend(void (*callback)(CFriend*), CFriend* someFriend)
{
	// Like a server, a non-null friend gets through only from the main thread.
	CVeskNotifier1<CFriend*> n(callback, someFriend);
	DispatchNotification(n);
}

void DispatchWithClientAndItemType(void (*callback)(unsigned, SourceItemType), unsigned ecid, SourceItemType type)
{
	CVeskNotifier2<unsigned, SourceItemType> n(callback, ecid, type);
	DispatchNotification(n);
}

void DispatchWithKnownFileTextAndByte(void (*callback)(CKnownFile*, wxString, uint8_t), CKnownFile* file,
                                      const wxString& text, uint8_t value)
{
	// There is no hash route for this combination, so a non-null file must be raised on the main
	// thread to be delivered.
	CVeskNotifier3<CKnownFile*, wxString, uint8_t> n(callback, file, text, value);
	DispatchNotification(n);
}

// ---- GUI updates: main window

void ShowNetworkSize(wxString text)
{
	Call(s_gui, &IGuiUpdates::ShowNetworkSize, text);
}

void ShowConnectionState(long state)
{
	// The number is reduced to a flag: 0 becomes false, while 1, 2 or -1 all become true.
	Call(s_gui, &IGuiUpdates::RefreshConnectionDisplay, state != 0);
}

void RestoreMainWindow()
{
	Call(s_gui, &IGuiUpdates::RestoreMainWindow);
}

// ---- GUI updates: downloads

void AddDownload(CPartFile* file)
{
	// Every EC connection's entry is set before anything is sent, so that the
	// one send that follows already carries the new download.
	if (IDownloadHooks* downloads = s_downloads.load()) {
		// The mark needs the file itself as well as its hash, whereas changes and removals are
		// marked by hash alone.
		theECUpdateMarks.DownloadAdded(downloads->GetFileHash(file), file);
		SendPendingECUpdates();
	}
	Call(s_gui, &IGuiUpdates::InsertPartFile, file);
}

void RemoveDownload(CPartFile* file)
{
	if (IDownloadHooks* downloads = s_downloads.load()) {
		// The hash is obtained through the file pointer, so this callback has to run before the
		// download object is deleted. The GUI row is erased last, from the same pointer.
		theECUpdateMarks.DownloadRemoved(downloads->GetFileHash(file));
		SendPendingECUpdates();
	}
	Call(s_gui, &IGuiUpdates::ErasePartFile, file);
}

void RefreshDownload(const void* download)
{
	// A cast from void checks nothing and adjusts nothing. The caller's pointer must have been a
	// CPartFile pointer when it was converted; a pointer to a base class passed through void could
	// come out wrong.
	const CPartFile* file = static_cast<const CPartFile*>(download);
	if (IDownloadHooks* downloads = s_downloads.load()) {
		theECUpdateMarks.DownloadChanged(downloads->GetFileHash(file));
		SendPendingECUpdates();
	}
	Call(s_gui, &IGuiUpdates::RefreshPartFile, file);
}

void ShowSourcesOfSelection()
{
	Call(s_gui, &IGuiUpdates::ShowSourcesOfSelection);
}

void ResortDownloadList()
{
	Call(s_gui, &IGuiUpdates::ResortDownloadList);
}

void RefreshAllCategoryTitles()
{
	Call(s_gui, &IGuiUpdates::RefreshAllCategoryTitles);
}

void AddCategoryTab()
{
	Call(s_gui, &IGuiUpdates::AddCategoryTab);
}

void UpdateCategory(unsigned index)
{
	Call(s_gui, &IGuiUpdates::UpdateCategory, index);
}

void DeleteCategory(unsigned index)
{
	Call(s_gui, &IGuiUpdates::DeleteCategory, index);
}

void AddDownloadSourceRow(CPartFile* file, const CClientRef& client, SourceItemType type)
{
	Call(s_gui, &IGuiUpdates::InsertDownloadSourceRow, file, client, type);
}

void RefreshDownloadSourceRows(unsigned ecid, SourceItemType type)
{
	Call(s_gui, &IGuiUpdates::RefreshDownloadSourceRows, ecid, type);
}

void RemoveDownloadSourceRows(unsigned ecid, const CPartFile* file)
{
	Call(s_gui, &IGuiUpdates::EraseDownloadSourceRows, ecid, file);
}

// ---- GUI updates: shared files

void AddSharedFileRow(CKnownFile* file)
{
	Call(s_gui, &IGuiUpdates::InsertSharedFile, file);
}

void RemoveSharedFileRow(CKnownFile* file)
{
	Call(s_gui, &IGuiUpdates::RemoveSharedFileRow, file);
}

void ClearSharedFileRows()
{
	Call(s_gui, &IGuiUpdates::ClearSharedFileRows);
}

void ReloadSharedFileRows()
{
	Call(s_gui, &IGuiUpdates::ReloadSharedFileRows);
}

void RefreshSharedFileRow(CKnownFile* file)
{
	Call(s_gui, &IGuiUpdates::RefreshSharedFileRow, file);
}

void AddSharedPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type)
{
	Call(s_gui, &IGuiUpdates::InsertSharedPeerRow, file, client, type);
}

void RefreshSharedPeerRows(unsigned ecid, SourceItemType type)
{
	Call(s_gui, &IGuiUpdates::RefreshSharedPeerRows, ecid, type);
}

void RemoveSharedPeerRows(unsigned ecid, const CKnownFile* file)
{
	Call(s_gui, &IGuiUpdates::EraseSharedPeerRows, ecid, file);
}

// ---- GUI updates: servers

void AddServerRow(CServer* server)
{
	Call(s_gui, &IGuiUpdates::AddServerRow, server);
}

void RemoveServerRow(CServer* server)
{
	Call(s_gui, &IGuiUpdates::RemoveServerRow, server);
}

void RefreshServerRow(CServer* server)
{
	Call(s_gui, &IGuiUpdates::RefreshServerRow, server);
}

void MarkConnectedServer(CServer* server, bool connected)
{
	Call(s_gui, &IGuiUpdates::MarkConnectedServer, server, connected);
}

void FreezeServerList()
{
	Call(s_gui, &IGuiUpdates::FreezeServerList);
}

void ThawServerList()
{
	Call(s_gui, &IGuiUpdates::ThawServerList);
}

void SetServerMetUrlField(wxString url)
{
	Call(s_gui, &IGuiUpdates::SetServerMetUrlField, url);
}

// ---- GUI updates: search

void ShowSearchProgress(unsigned value)
{
	// Loaded once because the three branches below call different members on the same object.
	IGuiUpdates* gui = Gui();
	if (!gui) {
		return;
	}
	if (value == 0xffff) {
		gui->RestoreSearchIdleControls();
	} else if (value == 0xfffe) {
		// This value brings no search id with it, so 0 is passed. KadSearchFinished calls the same
		// member with a real id.
		gui->MarkSearchTabsFinished(0);
	} else {
		// Everything that is not one of the two markers is passed on unchanged, so 40 arrives as
		// 40; no range is enforced here.
		gui->SetSearchProgress(value);
	}
}

void SearchFinished()
{
	Call(s_gui, &IGuiUpdates::RestoreSearchIdleControls);
}

void KadSearchFinished(unsigned searchId)
{
	// The two calls use separate slots, so either one takes effect when the other side is not
	// registered.
	Call(s_gui, &IGuiUpdates::MarkSearchTabsFinished, searchId);
	Call(s_search, &ISearchHooks::SetKadSearchFinished);
}

void AddSearchResult(CSearchFile* result)
{
	Call(s_gui, &IGuiUpdates::AddSearchResult, result);
}

void RefreshSearchResult(CSearchFile* result)
{
	// The status is recomputed first, so that the GUI refreshes the row with the new status
	// already in place.
	Call(s_search, &ISearchHooks::UpdateDownloadStatus, result);
	Call(s_gui, &IGuiUpdates::RefreshSearchResult, result);
}

void SearchResultsDeleted(unsigned searchId)
{
	Call(s_gui, &IGuiUpdates::RemoveSearchResultRows, searchId);
}

void SearchInterrupted(unsigned searchId)
{
	Call(s_gui, &IGuiUpdates::MarkSearchTabInterrupted, searchId);
}

void ShowClientFileList(wxString userName, unsigned searchId)
{
	Call(s_gui, &IGuiUpdates::OpenClientFileListTab, userName, searchId);
}

// ---- GUI updates: chat and friends

void ShowChatConnectResult(bool success, uint64_t clientId, wxString text)
{
	// The GUI member takes the text before the client id, the reverse of this callback's own
	// order.
	Call(s_gui, &IGuiUpdates::ShowChatConnectResult, success, text, clientId);
}

void ShowChatMessage(CI2PAddress sender, wxString text)
{
	Call(s_gui, &IGuiUpdates::ShowChatMessage, sender, text);
}

void SendChatMessage(wxString text, CI2PAddress destination)
{
	// Although raised like a command, this goes through the GUI slot, so with no GUI registered
	// the message is dropped.
	Call(s_gui, &IGuiUpdates::SendChatMessage, text, destination);
}

void RefreshFriend(CFriend* someFriend)
{
	Call(s_gui, &IGuiUpdates::RefreshFriend, someFriend);
}

void ForgetFriend(unsigned friendId)
{
	Call(s_gui, &IGuiUpdates::ForgetFriend, static_cast<uint32_t>(friendId));
}

// ---- GUI updates: Kademlia

void AddKadNode(const CKadId128& contactId)
{
	Call(s_gui, &IGuiUpdates::AddKadNode, contactId);
}

void RefreshKadNode(const CKadId128& contactId)
{
	Call(s_gui, &IGuiUpdates::RefreshKadNode, contactId);
}

void RemoveKadNode(const CKadId128& contactId)
{
	Call(s_gui, &IGuiUpdates::RemoveKadNode, contactId);
}

void SetNodesUrlField(wxString url)
{
	Call(s_gui, &IGuiUpdates::SetNodesUrlField, url);
}

// ---- GUI updates: import

void ShowImportProgress(float percent, wxString text, wxString header)
{
	Call(s_gui, &IGuiUpdates::ShowImportProgress, percent, text, header);
}

void ShowImportJob(const ConvertInfo& info)
{
	Call(s_gui, &IGuiUpdates::ShowImportJob, info);
}

void RemoveImportJobRow(unsigned jobId)
{
	Call(s_gui, &IGuiUpdates::RemoveImportJobRow, jobId);
}

void ClearImportInfo()
{
	Call(s_gui, &IGuiUpdates::ClearImportInfo);
}

// ---- Commands: downloads

void DownloadSearchResult(CSearchFile* result, uint8_t category)
{
	Call(s_downloads, &IDownloadHooks::AddSearchResult, result, category);
}

void PauseDownload(CPartFile* file)
{
	Call(s_downloads, &IDownloadHooks::Pause, file);
}

void ResumeDownload(CPartFile* file)
{
	if (IDownloadHooks* downloads = s_downloads.load()) {
		// The save comes second so that it follows the change. Both calls use the one pointer
		// loaded above, so a change of registration cannot split them.
		downloads->Resume(file);
		downloads->SaveMetFile(file);
	}
}

void StopDownload(CPartFile* file)
{
	Call(s_downloads, &IDownloadHooks::Stop, file);
}

void DeleteDownload(CPartFile* file)
{
	Call(s_downloads, &IDownloadHooks::Delete, file);
}

void SetDownloadPriority(CPartFile* file, uint8_t priority, bool save)
{
	Call(s_downloads, &IDownloadHooks::SetDownloadPriority, file, priority, true, save);
}

void SetAutoDownloadPriority(CPartFile* file, bool automatic)
{
	Call(s_downloads, &IDownloadHooks::SetAutoDownloadPriority, file, automatic);
}

void SetDownloadCategory(CPartFile* file, unsigned category)
{
	if (IDownloadHooks* downloads = s_downloads.load()) {
		// The hook takes eight bits, so the category must be at most 255 to arrive unchanged.
		downloads->SetCategory(file, static_cast<uint8_t>(category));
		downloads->SaveMetFile(file);
	}
}

void SwapA4AFSourcesHere(CPartFile* file)
{
	IDownloadHooks* downloads = s_downloads.load();
	IPeerHooks* peers = s_peers.load();
	// The order of the tests matters: downloads is dereferenced for the status check only after it
	// is known not to be null. Both areas are needed, one to list the clients and one to move
	// them.
	if (!downloads || !peers || !IsSwappable(*downloads, file)) {
		return;
	}
	for (CPeerClient* client : downloads->GetA4AFSources(file)) {
		// Naming the file as the target pulls each listed client towards this download.
		peers->MoveToOtherRequestedFile(client, file);
	}
}

void ToggleAutoA4AFSwap(CPartFile* file)
{
	if (IDownloadHooks* downloads = s_downloads.load()) {
		downloads->SetAutoA4AFSwap(file, !downloads->IsAutoA4AFSwap(file));
	}
}

void SwapSourcesToOtherFiles(CPartFile* file)
{
	IDownloadHooks* downloads = s_downloads.load();
	IPeerHooks* peers = s_peers.load();
	if (!downloads || !peers || !IsSwappable(*downloads, file)) {
		return;
	}
	for (CPeerClient* client : downloads->GetSources(file)) {
		// The opposite direction of SwapA4AFSourcesHere: the download's own sources are walked,
		// and null names no particular target file.
		peers->MoveToOtherRequestedFile(client, nullptr);
	}
}

void SetCategoryDownloadPriority(uint8_t category, uint8_t priority)
{
	IDownloadHooks* downloads = s_downloads.load();
	if (!downloads) {
		return;
	}
	// The count is read again before each step.
	for (size_t i = 0; i < downloads->GetDownloadCount(); ++i) {
		CPartFile* file = downloads->GetDownloadAt(i);
		// Category 0 selects every download. With category 2, for example, downloads in 0, 1 or 3
		// are skipped. An index that yields no download is passed over as well.
		if (!file || (category != 0 && downloads->GetCategory(file) != category)) {
			continue;
		}
		// The value 5 only switches automatic mode on. Any other value, say 2, switches it off and
		// then sets 2 as the fixed priority.
		if (priority == PR_AUTO) {
			downloads->SetAutoDownloadPriority(file, true);
		} else {
			downloads->SetAutoDownloadPriority(file, false);
			downloads->SetDownloadPriority(file, priority, true, true);
		}
	}
}

void ApplyCategoryCommand(uint8_t category, int command)
{
	// Neither value is interpreted here; their meaning is left to the hooks.
	Call(s_downloads, &IDownloadHooks::ApplyCategoryCommand, category, command);
}

// ---- Commands: shared files

void SetUploadPriority(CKnownFile* file, uint8_t priority)
{
	IKnownFileHooks* knownFiles = s_knownFiles.load();
	if (!knownFiles) {
		return;
	}
	knownFiles->SetUploadPriority(file, priority);
	knownFiles->SetAutoUploadPriority(file, false);
	// A completed file keeps the change in memory until known.met is saved.
	if (CPartFile* download = knownFiles->AsUnfinishedDownload(file)) {
		// The download hooks are checked separately from the shared-file hooks. If they are
		// absent, the new priority stays set but no save is requested.
		if (IDownloadHooks* downloads = s_downloads.load()) {
			downloads->SaveMetFile(download);
		}
	}
}

void SetAutoUploadPriority(CKnownFile* file)
{
	if (IKnownFileHooks* knownFiles = s_knownFiles.load()) {
		// Automatic mode is switched on before the recalculation, so that the latter already runs
		// with it in force.
		knownFiles->SetAutoUploadPriority(file, true);
		knownFiles->RecalcAutoUploadPriority(file);
	}
}

void SetCommentAndRating(CKnownFile* file, wxString comment, uint8_t rating)
{
	Call(s_knownFiles, &IKnownFileHooks::SetCommentAndRating, file, comment, rating);
	// Called directly rather than dispatched, since this code is already running as a callback. It
	// runs even if no shared-file hooks took the change.
	RefreshSharedFileRow(file);
}

// ---- Commands: peer clients, servers, IP filter

void DestroyClient(uint32_t ecid)
{
	IPeerHooks* peers = s_peers.load();
	if (CPeerClient* client = peers ? peers->FindClient(ecid) : nullptr) {
		peers->Destroy(client);
	}
}

void AddUpNextClient()
{
	Call(s_peers, &IPeerHooks::AddUpNextClient);
}

void RemoveDeadServers()
{
	IServerHooks* servers = s_servers.load();
	if (!servers || !CPreferenceStore::RemoveDeadServer) {
		return;
	}
	// A snapshot: removing one server leaves the walk intact.
	for (CServer* server : servers->GetServers()) {
		// The comparison is strict: with DeadServerRetry at 3, a server with 3 failures stays and
		// one with 4 is removed. Static servers are kept whatever their count.
		if (servers->GetFailedCount(server) > CPreferenceStore::DeadServerRetry && !servers->IsStatic(server)) {
			servers->RemoveServer(server);
		}
	}
}

void ReloadIPFilter()
{
	Call(s_ipFilter, &IIPFilterHooks::Reload);
}

void UpdateIPFilterFromURL(wxString url)
{
	Call(s_ipFilter, &IIPFilterHooks::UpdateFromURL, url);
}

// ---- Commands: import

void RemoveImportJob(unsigned jobId)
{
	Call(s_import, &IImportHooks::RemoveJob, jobId);
}

void RetryImportJob(unsigned jobId)
{
	Call(s_import, &IImportHooks::RetryJob, jobId);
}

void ShowAllImportJobs()
{
	Call(s_import, &IImportHooks::NotifyAllJobs);
}

} // namespace VeskNotify

// ---- Wrappers with a fixed callback

using namespace VeskNotify;

void Notify_DestroyClientOnMainThread(CPeerClient* client)
{
	IPeerHooks* peers = s_peers.load();
	if (!peers || !client) {
		return;
	}
	// The ECID is read on the calling thread, so the client must be alive during this call. A
	// number passes the object-pointer check in Post. When called on the main thread, the client
	// may already be destroyed on return, so the caller must not use the pointer afterwards.
	CVeskNotifier1<uint32_t> n(DestroyClient, peers->GetECID(client));
	DispatchNotification(n);
}

void Notify_PeersCtrlRemoveClient(unsigned ecid, const CKnownFile* file)
{
	// From a worker thread only the null form, for all files, can be posted; a notifier with a
	// real file pointer is refused.
	CVeskNotifier2<unsigned, const CKnownFile*> n(RemoveSharedPeerRows, ecid, file);
	DispatchNotification(n);
}

void Notify_SourceCtrlRemoveClient(unsigned ecid, const CPartFile* file)
{
	CVeskNotifier2<unsigned, const CPartFile*> n(RemoveDownloadSourceRows, ecid, file);
	DispatchNotification(n);
}

void Notify_ChatConnectionResult(bool success, uint32_t clientId, const wxString& text)
{
	// The 32-bit id is widened here because the callback takes 64 bits.
	CVeskNotifier3<bool, uint64_t, wxString> n(ShowChatConnectResult, success, clientId, text);
	DispatchNotification(n);
}

void Notify_ChatMessageReceived(const CI2PAddress& sender, const wxString& text)
{
	// Address and text are stored as copies and neither is a pointer, so this can be raised on any
	// thread and the caller's objects may go away at once.
	CVeskNotifier2<CI2PAddress, wxString> n(ShowChatMessage, sender, text);
	DispatchNotification(n);
}

void Notify_ChatSendMessage(const wxString& text, const CI2PAddress& destination)
{
	CVeskNotifier2<wxString, CI2PAddress> n(SendChatMessage, text, destination);
	DispatchNotification(n);
}

void Notify_PartFileSetValue(CPartFile* file, bool value)
{
	// The value switches automatic download priority on or off. As the notifier holds the file
	// pointer, a non-null file is delivered only from the main thread.
	CVeskNotifier2<CPartFile*, bool> n(SetAutoDownloadPriority, file, value);
	DispatchNotification(n);
}
