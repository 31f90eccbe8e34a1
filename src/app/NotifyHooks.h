#pragma once

// What the notification callbacks (app/Notify.h) reach on either side.
//
// IGuiUpdates is the GUI half: the main window registers its implementation
// when it is created and clears it when it is destroyed. While none is
// registered the program runs headless and every GUI update is dropped.
//
// The core hooks are the operations the callbacks need from core classes:
// each area's owner (download queue, shared files, client list, server list,
// search list, IP filter, import, EC server) registers its implementation
// once its objects exist and clears it before they are deleted. A callback of
// an area that has no hooks registered does nothing.
//
// Registration and every call happen on the main thread, except the
// hash and ECID queries, which the wrappers make on the raising thread; they
// read values that never change after the object was made.

#include "app/Notify.h"
#include "base/Hash.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

namespace VeskNotify {

// The GUI half of the update callbacks, one operation per callback. An
// operation does nothing when the panel or list it needs does not exist.
class IGuiUpdates {
public:
	virtual ~IGuiUpdates() = default;

	// Main window
	virtual void ShowNetworkSize(const wxString& text) = 0;
	virtual void RefreshConnectionDisplay(bool connected) = 0;
	virtual void RestoreMainWindow() = 0;

	// Downloads (transfer panel)
	virtual void InsertPartFile(CPartFile* file) = 0;
	virtual void ErasePartFile(CPartFile* file) = 0;
	virtual void RefreshPartFile(const CPartFile* file) = 0;
	virtual void ShowSourcesOfSelection() = 0;
	virtual void ResortDownloadList() = 0;
	virtual void RefreshAllCategoryTitles() = 0;
	virtual void AddCategoryTab() = 0;
	virtual void UpdateCategory(unsigned index) = 0;
	virtual void DeleteCategory(unsigned index) = 0;
	virtual void InsertDownloadSourceRow(CPartFile* file, const CClientRef& client, SourceItemType type) = 0;
	virtual void RefreshDownloadSourceRows(uint32_t ecid, SourceItemType type) = 0;
	// file null: every file's row of the client
	virtual void EraseDownloadSourceRows(uint32_t ecid, const CPartFile* file) = 0;

	// Shared files (shared-files panel)
	virtual void InsertSharedFile(CKnownFile* file) = 0;
	virtual void RemoveSharedFileRow(CKnownFile* file) = 0;
	virtual void ClearSharedFileRows() = 0;
	virtual void ReloadSharedFileRows() = 0;
	virtual void RefreshSharedFileRow(CKnownFile* file) = 0;
	virtual void InsertSharedPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type) = 0;
	virtual void RefreshSharedPeerRows(uint32_t ecid, SourceItemType type) = 0;
	virtual void EraseSharedPeerRows(uint32_t ecid, const CKnownFile* file) = 0;

	// Servers (server panel)
	virtual void AddServerRow(CServer* server) = 0;
	virtual void RemoveServerRow(CServer* server) = 0;
	virtual void RefreshServerRow(CServer* server) = 0;
	virtual void MarkConnectedServer(CServer* server, bool connected) = 0;
	virtual void FreezeServerList() = 0;
	virtual void ThawServerList() = 0;
	virtual void SetServerMetUrlField(const wxString& url) = 0;

	// Search (search panel)
	virtual void RestoreSearchIdleControls() = 0;
	// searchId 0: every tab
	virtual void MarkSearchTabsFinished(uint32_t searchId) = 0;
	virtual void SetSearchProgress(unsigned percent) = 0;
	virtual void AddSearchResult(CSearchFile* result) = 0;
	virtual void RefreshSearchResult(CSearchFile* result) = 0;
	// The results of the search are about to be deleted: nothing may show
	// them any more.
	virtual void RemoveSearchResultRows(uint32_t /*searchId*/) {}
	// The lost server connection ended the server search before its end.
	virtual void MarkSearchTabInterrupted(uint32_t /*searchId*/) {}
	// A browsed client's file list comes under the search id.
	virtual void OpenClientFileListTab(const wxString& /*userName*/, uint32_t /*searchId*/) {}

	// Chat and friends (chat panel)
	virtual void ShowChatConnectResult(bool success, const wxString& text, uint64_t clientId) = 0;
	virtual void ShowChatMessage(const CI2PAddress& sender, const wxString& text) = 0;
	virtual void SendChatMessage(const wxString& text, const CI2PAddress& destination) = 0;
	virtual void RefreshFriend(CFriend* someFriend) = 0;
	// The friend with that id was removed; its record is gone already.
	virtual void ForgetFriend(uint32_t friendId) = 0;

	// Kademlia (Kademlia panel)
	virtual void AddKadNode(const CKadId128& contactId) = 0;
	virtual void RefreshKadNode(const CKadId128& contactId) = 0;
	virtual void RemoveKadNode(const CKadId128& contactId) = 0;
	virtual void SetNodesUrlField(const wxString& url) = 0;

	// Import dialog
	virtual void ShowImportProgress(float percent, const wxString& text, const wxString& header) = 0;
	virtual void ShowImportJob(const ConvertInfo& info) = 0;
	virtual void RemoveImportJobRow(unsigned jobId) = 0;
	virtual void ClearImportInfo() = 0;
};

// Downloads and the download queue.
class IDownloadHooks {
public:
	virtual ~IDownloadHooks() = default;

	// The download's 16-byte file hash (any thread).
	virtual CMD4Digest GetFileHash(const CPartFile* file) = 0;
	// The queued download with that hash, or null.
	virtual CPartFile* FindDownload(const CMD4Digest& hash) = 0;

	// A plain pause: the out-of-space flag is cleared.
	virtual void Pause(CPartFile* file) = 0;
	virtual void Resume(CPartFile* file) = 0;
	// Stops with the write buffer flushed.
	virtual void Stop(CPartFile* file) = 0;
	virtual void Delete(CPartFile* file) = 0;
	virtual void SaveMetFile(CPartFile* file) = 0;
	// Stores the priority when it differs from the stored one, refreshing the
	// display when refresh is set and saving the .part.met when save is set.
	virtual void SetDownloadPriority(CPartFile* file, uint8_t priority, bool refresh, bool save) = 0;
	virtual void SetAutoDownloadPriority(CPartFile* file, bool automatic) = 0;
	virtual uint8_t GetCategory(const CPartFile* file) = 0;
	virtual void SetCategory(CPartFile* file, uint8_t category) = 0;
	virtual bool IsAutoA4AFSwap(const CPartFile* file) = 0;
	virtual void SetAutoA4AFSwap(CPartFile* file, bool on) = 0;
	// The status with pauses counted (PartFileStatus: 0 ready, 1 empty, ...).
	virtual uint8_t GetStatus(const CPartFile* file) = 0;
	// The clients of the download's A4AF set and of its source set, in set
	// order, as a snapshot the caller may walk while clients move.
	virtual std::vector<CPeerClient*> GetA4AFSources(const CPartFile* file) = 0;
	virtual std::vector<CPeerClient*> GetSources(const CPartFile* file) = 0;

	// The queue, by index; GetDownloadAt gives null outside the queue.
	virtual size_t GetDownloadCount() = 0;
	virtual CPartFile* GetDownloadAt(size_t index) = 0;
	virtual void AddSearchResult(CSearchFile* result, uint8_t category) = 0;
	// 6007 delete, 6008 stop, 6009 resume, 6010 pause
	virtual void ApplyCategoryCommand(uint8_t category, int command) = 0;
};

// Known and shared files.
class IKnownFileHooks {
public:
	virtual ~IKnownFileHooks() = default;

	// The file's 16-byte hash (any thread).
	virtual CMD4Digest GetFileHash(const CKnownFile* file) = 0;
	// The shared file with that hash, or null.
	virtual CKnownFile* FindSharedFile(const CMD4Digest& hash) = 0;
	// The file as an unfinished download, or null for a completed file.
	virtual CPartFile* AsUnfinishedDownload(CKnownFile* file) = 0;

	virtual void SetUploadPriority(CKnownFile* file, uint8_t priority) = 0;
	virtual void SetAutoUploadPriority(CKnownFile* file, bool automatic) = 0;
	virtual void RecalcAutoUploadPriority(CKnownFile* file) = 0;
	virtual void SetCommentAndRating(CKnownFile* file, const wxString& comment, uint8_t rating) = 0;
};

// Peer clients, the upload queue and friends.
class IPeerHooks {
public:
	virtual ~IPeerHooks() = default;

	// The client's ECID (any thread).
	virtual uint32_t GetECID(const CPeerClient* client) = 0;
	// The live client with that ECID, or null.
	virtual CPeerClient* FindClient(uint32_t ecid) = 0;
	// CPeerClient::Destroy; keeps the client alive for the duration.
	virtual void Destroy(CPeerClient* client) = 0;
	// CPeerClient::MoveToOtherRequestedFile; preferred null: the best other
	// requested file.
	virtual void MoveToOtherRequestedFile(CPeerClient* client, CPartFile* preferred) = 0;
	// CUploadQueue::AddUpNextClient with no client.
	virtual void AddUpNextClient() = 0;
};

// The server list.
class IServerHooks {
public:
	virtual ~IServerHooks() = default;

	// Every listed server, in list order, as a snapshot.
	virtual std::vector<CServer*> GetServers() = 0;
	virtual uint32_t GetFailedCount(const CServer* server) = 0;
	virtual bool IsStatic(const CServer* server) = 0;
	// Refuses the connected server.
	virtual void RemoveServer(CServer* server) = 0;
};

// The search list.
class ISearchHooks {
public:
	virtual ~ISearchHooks() = default;

	virtual void SetKadSearchFinished() = 0;
	virtual void UpdateDownloadStatus(CSearchFile* result) = 0;
};

// The IP filter.
class IIPFilterHooks {
public:
	virtual ~IIPFilterHooks() = default;

	virtual void Reload() = 0;
	virtual void UpdateFromURL(const wxString& url) = 0;
};

// The import of other clients' downloads.
class IImportHooks {
public:
	virtual ~IImportHooks() = default;

	virtual void RemoveJob(unsigned jobId) = 0;
	virtual void RetryJob(unsigned jobId) = 0;
	// NotifyJobUpdate for every job in list order, under the job-list lock.
	virtual void NotifyAllJobs() = 0;
};

// The EC server.
class IECHooks {
public:
	virtual ~IECHooks() = default;

	// ExternalConn::SendPendingUpdates
	virtual void SendPendingUpdates() = 0;
};

// Registration; null clears. The registered object must outlive its
// registration.
void SetGuiUpdates(IGuiUpdates* gui);
IGuiUpdates* GetGuiUpdates();
// True while a GUI (the main window) is registered.
bool IsGuiPresent();

void SetDownloadHooks(IDownloadHooks* hooks);
void SetKnownFileHooks(IKnownFileHooks* hooks);
void SetPeerHooks(IPeerHooks* hooks);
void SetServerHooks(IServerHooks* hooks);
void SetSearchHooks(ISearchHooks* hooks);
void SetIPFilterHooks(IIPFilterHooks* hooks);
void SetImportHooks(IImportHooks* hooks);
void SetECHooks(IECHooks* hooks);

} // namespace VeskNotify
