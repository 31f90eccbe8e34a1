// The commands of a download: pause, resume, stop, delete and the download
// priority.

#include "files/PartFile.h"

#include "app/App.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "app/StatTree.h"
#include "base/Logger.h"
#include "files/CanceledFileSet.h"
#include "files/DownloadQueue.h"
#include "files/FileTasks.h"
#include "files/SharedFileList.h"
#include "net/Packet.h"
#include "peers/UploadQueue.h"
#include "servers/SearchResultUpdates.h"

#include <wx/filefn.h>
#include <wx/log.h>

#include <ctime>
#include <memory>
#include <vector>

#include <sys/stat.h>

namespace {

// Tells a source that we no longer take data (eD2k protocol, empty).
constexpr uint8_t OP_CANCELTRANSFER = 0x39;

// Deletes one file of the download and logs the outcome; a missing path is
// nothing to delete.
void DeleteDownloadFile(const CFilePath& path, const wxString& done, const wxString& failed)
{
	if (!path.IsOk()) {
		return;
	}
	// The outcome is logged here, in the download's own words.
	bool removed;
	{
		wxLogNull quiet;
		removed = wxRemoveFile(path.GetFileSystemName());
	}
	if (removed) {
		AddDebugLogLineN(LOGCAT_PART_FILES, done);
	} else {
		AddDebugLogLineN(LOGCAT_PART_FILES, wxString::Format(failed, path.GetPrintableName()));
	}
}

// The same for a file that only exists after an interrupted save: nothing
// is said when there is none.
void DeleteIfPresent(const CFilePath& path, const wxString& done)
{
	struct stat status;
	if (::lstat(path.GetFileSystemName().fn_str(), &status) == 0) {
		DeleteDownloadFile(path, done, wxT("Failed to delete '%s'"));
	}
}

} // namespace

void CPartFile::Pause(bool insufficientDiskSpace)
{
	SetActiveTimeRunning(false);
	if (m_status == PS_COMPLETING || m_status == PS_COMPLETE) {
		return;
	}

	if (IsKadSearchRunning()) {
		StopKadSearch();
		m_nextKadSearchTime = 0;
	}
	m_lastPauseTime = static_cast<uint32_t>(std::time(nullptr));

	std::unique_ptr<CProtocolPacket> cancel;
	// Changing a source's state changes the lists; the copy keeps it alive.
	const std::vector<CClientRef> sources(m_sources->begin(), m_sources->end());
	for (const CClientRef& source : sources) {
		if (!source || source->GetDownloadState() != DS_DOWNLOADING || source->HasFlag(PEER_CANCEL_SENT)) {
			continue;
		}
		if (!cancel) {
			cancel.reset(new CProtocolPacket(OP_CANCELTRANSFER, 0, OP_EDONKEYPROT));
		}
		CProtocolPacket* packet = new CProtocolPacket(*cancel);
		if (CStatisticsCore::StatNodes.UpOverheadFileRequest) {
			CStatisticsCore::StatNodes.UpOverheadFileRequest->AddPacket(packet->GetPacketSize());
		}
		AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxT("Local Client: OP_CANCELTRANSFER to ") + source->GetTCPDestination().GetShortHexText());
		source->SendPacket(packet, true);
		source->SetFlag(PEER_CANCEL_SENT, true);
	}
	for (const CClientRef& source : sources) {
		if (source && source->GetDownloadState() == DS_DOWNLOADING) {
			source->ChangeDownloadState(DS_ONQUEUE);
			// Asked again soon after resuming.
			source->SetLastAskedTime(0);
		}
	}

	m_insufficient = insufficientDiskSpace;
	m_kBpsDown = 0;
	m_transferringSrcCount = 0;
	m_paused = true;
	SetStatus(m_status);
}

void CPartFile::Resume()
{
	if (m_status == PS_COMPLETING || m_status == PS_COMPLETE) {
		return;
	}
	if (m_insufficient && !CheckFreeDiskSpace(0)) {
		return;
	}

	m_paused = false;
	m_stopped = false;
	m_insufficient = false;
	SetStatus(m_status);
	SetActiveTimeRunning(true);

	if (m_status == PS_ERROR && m_gapList.IsComplete()) {
		CompleteFile(true);
	}
	UpdateDisplay(true);
}

void CPartFile::Stop(bool noFlush)
{
	m_stopped = true;
	Pause(false);
	m_nextKadSearchTime = 0;
	m_kadSearchCount = 0;
	RemoveAllSources();
	m_kBpsDown = 0;
	m_transferringSrcCount = 0;
	if (!noFlush) {
		FlushWriteBuffer();
	}
	UpdateDisplay(true);
}

bool CPartFile::Delete()
{
	if (m_status == PS_COMPLETING) {
		// Its files are being hashed or moved into the incoming folder; the
		// download ends as a complete file or, failing that, erroneous.
		AddLogLineC(wxString::Format(_("Cannot delete '%s' while it is being completed"),
			GetFileName().GetPrintableName()));
		return false;
	}
	// A flush still writing in the background ends before the files go.
	FinishBackgroundFlush();
	AddLogLineN(wxString::Format(_("Deleting file: %s"), GetFileName().GetPrintableName()));

	if (m_status == PS_ALLOCATING) {
		// Its allocation must not outlive it: the number and the data path
		// may go to the next new download.
		CAllocateFileTask::Withdraw(this);
	}
	Stop(true);
	AddDebugLogLineN(LOGCAT_PART_FILES, wxT("\tStopped"));

	const CMD4Digest hash = GetFileHash();
	const unsigned suspended = (g_app && g_app->uploadQueue) ? g_app->uploadQueue->SuspendFile(hash) : 0;
	AddDebugLogLineN(LOGCAT_PART_FILES, wxString::Format(wxT("\tSuspended upload to %d clients"), suspended));

	if (g_app && g_app->sharedFiles) {
		g_app->sharedFiles->RemoveFile(this);
	}
	AddDebugLogLineN(LOGCAT_PART_FILES, wxT("\tRemoved from shared"));

	if (g_app && g_app->downloadQueue) {
		g_app->downloadQueue->RemoveDownload(this, false);
	}
	AddDebugLogLineN(LOGCAT_PART_FILES, wxT("\tRemoved from download queue"));

	VeskNotify::DispatchWithPartFile(VeskNotify::RemoveDownload, this);
	AddDebugLogLineN(LOGCAT_PART_FILES, wxT("\tRemoved from transferwnd"));

	if (g_app && g_app->canceledFiles && g_app->canceledFiles->Insert(hash)) {
		// A failed save has logged its reason; the hash stays in the set and
		// goes to disk with the next save.
		if (g_app->canceledFiles->SaveToFile()) {
			AddDebugLogLineN(LOGCAT_PART_FILES, wxT("\tAdded to canceled file list"));
		} else {
			AddDebugLogLineN(LOGCAT_PART_FILES, wxT("\tAdded to canceled file list, which could not be saved"));
		}
	}

	UpdateSearchResultStatus(hash);

	// Closed for good: the destructor must not save the state file again.
	m_dataFile.Close();
	AddDebugLogLineN(LOGCAT_PART_FILES, wxT("\tClosed"));

	if (m_fullMetPath->IsOk()) {
		// A state file a save wrote but had not yet renamed is taken for the
		// download beside the data file: it goes first, so that nothing
		// left by a cut-short delete comes back as a download.
		DeleteIfPresent(m_fullMetPath->AppendExtension(wxT(".new")), wxT("\tRemoved .new"));
		DeleteDownloadFile(m_fullMetPath, wxT("\tRemoved .part.met"), wxT("\tFailed to delete '%s'"));
		DeleteDownloadFile(m_dataFilePath, wxT("\tRemoved .part"), wxT("Failed to delete '%s'"));
		DeleteDownloadFile(m_fullMetPath->AppendExtension(wxT(".bak")), wxT("\tRemoved .bak"),
			wxT("Failed to delete '%s'"));
		const CFilePath seeds = m_fullMetPath->AppendExtension(wxT(".seeds"));
		if (seeds.FileExists()) {
			DeleteDownloadFile(seeds, wxT("\tRemoved .seeds"), wxT("Failed to delete '%s'"));
		}
		// What a backup or a save of an earlier version cut short leaves.
		DeleteIfPresent(m_fullMetPath->AppendExtension(wxT(".bak.new")), wxT("\tRemoved .bak.new"));
		DeleteIfPresent(m_fullMetPath->AppendExtension(wxT(".backup")), wxT("\tRemoved .backup"));
	}

	AddDebugLogLineN(LOGCAT_PART_FILES, wxT("Done"));
	delete this;
	return true;
}

void CPartFile::SetDownloadPriority(uint8_t priority, bool save, bool refresh)
{
	// Only the three priorities are ever stored.
	if (priority > PR_DL_HIGH || priority == m_downPriority) {
		return;
	}
	m_downPriority = priority;
	if (refresh) {
		UpdateDisplay(true);
	}
	if (save) {
		SaveMetFile();
	}
}
