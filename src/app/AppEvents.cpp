// The application's handlers of the events that worker threads post: name
// lookups, HTTP fetches, hashing, completion and preallocation results.

#include "app/AppEvents.h"
#include "app/HTTPDownload.h"

#include "app/App.h"
#include "app/UserEventCommands.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/TaskScheduler.h"
#include "files/DownloadQueue.h"
#include "files/FileTasks.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/PartFile.h"
#include "files/SHAHashSet.h"
#include "files/SharedFileList.h"
#include "base/I2PAddress.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "servers/ServerUDPSocket.h"

#include <wx/intl.h>

wxDEFINE_EVENT(VESK_EVT_SERVER_UDP_LOOKUP, CVeskInternalEvent);
wxDEFINE_EVENT(VESK_EVT_SOURCE_LOOKUP, CVeskInternalEvent);
wxDEFINE_EVENT(VESK_EVT_SERVER_LOOKUP, CVeskInternalEvent);
wxDEFINE_EVENT(VESK_EVT_HTTP_FINISHED, CVeskInternalEvent);
wxDEFINE_EVENT(VESK_EVT_HASHING, CHashingEvent);
wxDEFINE_EVENT(VESK_EVT_AICH_HASHING, CHashingEvent);
wxDEFINE_EVENT(VESK_EVT_HASHING_RUN_FINISHED, CVeskInternalEvent);
wxDEFINE_EVENT(VESK_EVT_AICH_SYNC, CAICHSyncEvent);
wxDEFINE_EVENT(VESK_EVT_COMPLETION, CCompletionEvent);
wxDEFINE_EVENT(VESK_EVT_ALLOC_FINISHED, CAllocFinishedEvent);

namespace {

// Newly hashed shared files are written to known.met at least every this
// many bytes, so that a crash does not lose a long hashing run.
const uint64_t HASHED_BYTES_SAVE_THRESHOLD = 314572800; // 300 MiB

// The destination of a lookup's text; the null destination when the text
// is no destination.
CI2PAddress DestinationFromText(const wxString& text)
{
	try {
		return CI2PAddress(text);
	} catch (const CVeskException&) {
	}
	return CI2PAddress();
}

// The download a task's result belongs to: the queued download with the
// serial the task was given, when it is the one the result names; null when
// that download left the queue (another one may live at its address now).
CPartFile* TaskDownload(const CDownloadQueue* queue, const CKnownFile* file, uint64_t serial)
{
	if (!queue || !file) {
		return nullptr;
	}
	CPartFile* download = queue->GetFileBySerial(serial);
	return download == file ? download : nullptr;
}

// The shared file an AICH hashing result belongs to: the record the shared
// or known-file list holds under the hash the file had when the task was
// made, when it is the one the result names; null when the file left both
// lists (another record may live at its address now).
CKnownFile* TaskSharedFile(const CSharedFileList* shared, const CKnownFileList* known, const CKnownFile* file,
	const CMD4Digest& hash)
{
	if (!file) {
		return nullptr;
	}
	if (shared) {
		if (CKnownFile* listed = shared->GetFileByHash(hash); listed == file) {
			return listed;
		}
	}
	if (known) {
		if (CKnownFile* listed = known->FindByHash(hash); listed == file) {
			return listed;
		}
	}
	return nullptr;
}

} // namespace

CVeskInternalEvent::CVeskInternalEvent(wxEventType type, void* asker, const wxString& text, int64_t number)
	: wxEvent(-1, type)
	, m_asker(asker)
	, m_text(text)
	, m_number(number)
{
}

wxEvent* CVeskInternalEvent::Clone() const
{
	CVeskInternalEvent* copy = new CVeskInternalEvent(*this);
	// A text shared between threads would share its buffer.
	copy->m_text = wxString(m_text.wc_str());
	return copy;
}

CHashingEvent::CHashingEvent(wxEventType type, CKnownFile* owner, CKnownFile* result, const wxString& error,
	uint64_t ownerSerial, const CMD4Digest& ownerHash)
	: wxEvent(-1, type)
	, m_owner(owner)
	, m_result(result)
	, m_error(error.wc_str())
	, m_ownerSerial(ownerSerial)
	, m_ownerHash(ownerHash)
{
}

wxEvent* CHashingEvent::Clone() const
{
	// The constructor copies the text deeply.
	return new CHashingEvent(GetEventType(), m_owner, m_result, m_error, m_ownerSerial, m_ownerHash);
}

CAICHSyncEvent::CAICHSyncEvent(const std::set<CAICHHashValue>& masterHashes)
	: wxEvent(-1, VESK_EVT_AICH_SYNC)
	, m_masterHashes(masterHashes)
{
}

CCompletionEvent::CCompletionEvent(CPartFile* file, uint64_t serial, bool errorOccurred, const CFilePath& newPath)
	: wxEvent(-1, VESK_EVT_COMPLETION)
	, m_file(file)
	, m_serial(serial)
	, m_error(errorOccurred)
	, m_path(newPath)
{
}

CAllocFinishedEvent::CAllocFinishedEvent(CPartFile* file, uint64_t serial, bool pause, int32_t result)
	: wxEvent(-1, VESK_EVT_ALLOC_FINISHED)
	, m_file(file)
	, m_serial(serial)
	, m_pause(pause)
	, m_result(result)
{
}

void CdarnoApp::OnServerUDPLookup(CVeskInternalEvent& event)
{
	CServerUDPSocket* socket = static_cast<CServerUDPSocket*>(event.GetAsker());
	if (socket) {
		socket->OnDestinationResolved(DestinationFromText(event.GetText()));
	}
}

void CdarnoApp::OnSourceLookup(CVeskInternalEvent& event)
{
	if (downloadQueue) {
		downloadQueue->OnHostnameResolved(DestinationFromText(event.GetText()));
	}
}

void CdarnoApp::OnServerLookup(CVeskInternalEvent& event)
{
	AddLogLineNS(_("Server hostname notified"));
	if (serverConnection) {
		serverConnection->OnServerNameResolved(static_cast<CServerSocket*>(event.GetAsker()),
			DestinationFromText(event.GetText()));
	}
}

void CdarnoApp::OnHttpDownloadFinished(CVeskInternalEvent& event)
{
	// The IP filter, the version notice and the nodes file are handled by the
	// fetches themselves; the server lists belong to the server list.
	if (HandleHTTPDownloadFinished(event) || !serverList) {
		return;
	}
	switch (GetHTTPKind(event)) {
		case HTTP_ServerMet:
			serverList->OnServerMetDownloaded(GetHTTPResult(event));
			break;
		case HTTP_ServerMetAuto:
			serverList->OnAutoUpdateDownloaded(GetHTTPResult(event));
			break;
		default:
			break;
	}
}

void CdarnoApp::OnHashingFinished(CHashingEvent& event)
{
	CKnownFile* result = event.GetResult();
	if (!result) {
		return;
	}

	if (CKnownFile* owner = event.GetOwner()) {
		// Only the download that asked, still in the queue, may be touched;
		// it deletes the result itself. A download removed meanwhile leaves
		// the result to us. A data file that could not be hashed is
		// reported to the download as a missing result.
		if (CPartFile* download = TaskDownload(downloadQueue, owner, event.GetOwnerSerial())) {
			if (event.Failed()) {
				download->OnHashingFinished(nullptr);
				delete result;
			} else {
				download->OnHashingFinished(result);
			}
		} else {
			delete result;
		}
		return;
	}

	if (!event.Failed() && knownFiles && knownFiles->AddFile(result, true)) {
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			(CTextFormatter(wxT("Safe adding file to sharedlist: %s")) % result->GetFileName()).GetString());
		if (sharedFiles) {
			sharedFiles->AddFile(result);
		}
		m_hashedBytes += result->GetFileSize();
		if (m_hashedBytes >= HASHED_BYTES_SAVE_THRESHOLD) {
			AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST, wxT("Failsafe for crash on file hashing creation"));
			if (m_state != APP_STATE_SHUTTINGDOWN) {
				knownFiles->Save();
				m_hashedBytes = 0;
			}
		}
	} else {
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			(CTextFormatter(wxT("File not added to sharedlist: %s")) % result->GetFileName()).GetString());
		delete result;
	}
}

void CdarnoApp::OnAICHHashingFinished(CHashingEvent& event)
{
	CKnownFile* temporary = event.GetResult();
	if (!temporary) {
		return;
	}
	// Only the file that asked, still listed under its hash, takes the set.
	CKnownFile* file = TaskSharedFile(sharedFiles, knownFiles, event.GetOwner(), event.GetOwnerHash());
	CSHAHashSet* fresh = temporary->GetAICHHashset();
	// Only a hash set computed from the very file the record describes is
	// taken: a file changed since it was known keeps its record as it is.
	if (file && !event.Failed() && fresh && fresh->GetStatus() == AICH_HASHSETCOMPLETE
		&& temporary->GetFileSize() == file->GetFileSize() && temporary->GetFileDate() == file->GetFileDate()) {
		file->SwapAICHHashset(*temporary);
	}
	delete temporary;
}

void CdarnoApp::OnHashingRunFinished(CVeskInternalEvent&)
{
	if (knownFiles) {
		knownFiles->Save();
	}
	CTaskScheduler::AddTask(new CAICHSyncTask());
}

void CdarnoApp::OnAICHSyncFinished(CAICHSyncEvent& event)
{
	// The shared files whose AICH hash set is not in the store are hashed
	// again; their records change here, on the main thread.
	if (sharedFiles) {
		sharedFiles->QueueMissingAICHHashes(event.GetMasterHashes());
	}
}

void CdarnoApp::OnCompletionFinished(CCompletionEvent& event)
{
	// A download that left the queue while its task ran is gone: nothing
	// to finish.
	CPartFile* file = TaskDownload(downloadQueue, event.GetFile(), event.GetSerial());
	if (!file) {
		return;
	}
	file->OnCompletionFinished(event.ErrorOccurred(), event.GetFullPath());
	// A failed completion leaves the file where it was, in its data file.
	const CFilePath path = event.ErrorOccurred() ? file->GetDataFilePath() : event.GetFullPath();
	if (event.ErrorOccurred()) {
		RunUserEventCommands(CUserEventTable::ErrorOnCompletion, file, path);
	}
	RunUserEventCommands(CUserEventTable::DownloadCompleted, file, path);
}

void CdarnoApp::OnAllocFinished(CAllocFinishedEvent& event)
{
	CPartFile* file = TaskDownload(downloadQueue, event.GetFile(), event.GetSerial());
	if (!file) {
		return;
	}
	file->SetStatus(1);
	if (event.GetResult() == 0) {
		if (event.IsPaused()) {
			file->Stop(false);
		} else {
			file->Resume();
		}
	} else {
		AddLogLineN((CTextFormatter(_("Disk space preallocation for file '%s' failed: %s")) % file->GetFileName() %
			GetSystemErrorText(event.GetResult())).GetString());
		file->Stop(false);
	}
	file->OpenDataFile();
}
