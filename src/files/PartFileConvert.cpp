#include "files/PartFileConvert.h"

#include "app/App.h"
#include "app/Notify.h"
#include "app/NotifyHooks.h"
#include "base/DisplayTexts.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/FileTasks.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <list>
#include <memory>
#include <mutex>

#include <sys/stat.h>

namespace {

// ImportJob's answer when the main thread finishes the job.
constexpr uint32_t CONV_HANDED_OVER = UINT32_MAX;

// The largest piece number read: more digits than a part count can have
// are not a piece.
constexpr size_t MaxPieceDigits = 6;

struct ConvertShared {
	std::mutex lock;
	std::list<std::unique_ptr<ConvertJob>> jobs;
	// The worker, from its start until it is joined: by StopThread, or by
	// the next StartThread once it has ended by itself.
	CPartFileConvert* thread = nullptr;
	// Set by the worker, under the lock, once it has decided to end; it
	// touches nothing shared afterwards.
	bool threadEnded = false;
	ConvertJob* current = nullptr;
	uint32_t lastId = 0;
	bool threadStartEnabled = true;
	CImportTarget* target = nullptr;
};

// Made on first use and never destroyed: a worker may outlive everything
// that is torn down at exit.
ConvertShared& Shared()
{
	static ConvertShared* shared = new ConvertShared;
	return *shared;
}

class CAppImportTarget : public CImportTarget {
public:
	bool IsDownloading(const CMD4Digest& hash) override
	{
		return g_app && g_app->downloadQueue && g_app->downloadQueue->GetFileByHash(hash) != nullptr;
	}
	bool PostToMainThread(std::function<void()> call) override
	{
		if (!g_app) {
			return false;
		}
		g_app->CallAfter(std::move(call));
		return true;
	}
	bool AddDownload(CPartFile* download, bool paused) override
	{
		return g_app && g_app->downloadQueue && g_app->downloadQueue->AddDownload(download, paused, 0);
	}
	void ShareFile(CPartFile* download) override
	{
		if (g_app && g_app->sharedFiles) {
			g_app->sharedFiles->AddFile(download);
		}
	}
};

CImportTarget& Target()
{
	static CAppImportTarget application;
	CImportTarget* target = Shared().target;
	return target ? *target : application;
}

class CImportHooks : public VeskNotify::IImportHooks {
public:
	void RemoveJob(unsigned jobId) override { CPartFileConvert::RemoveJob(jobId); }
	void RetryJob(unsigned jobId) override { CPartFileConvert::RetryJob(jobId); }
	void NotifyAllJobs() override { CPartFileConvert::NotifyAllJobs(); }
};

void NotifyJobUpdate(const ConvertInfo& info)
{
	VeskNotify::CVeskNotifier1<const ConvertInfo&> notifier(&VeskNotify::ShowImportJob, info);
	VeskNotify::DispatchNotification(notifier);
}

void UpdateProgress(float percent, const wxString& text, const wxString& header = wxString())
{
	VeskNotify::CVeskNotifier3<float, wxString, wxString> notifier(
		&VeskNotify::ShowImportProgress, percent, text.Clone(), header.Clone());
	VeskNotify::DispatchNotification(notifier);
}

wxString Formatted(const wxString& format, uint32_t a, uint32_t b)
{
	return (CTextFormatter(format) % a % b).GetString();
}

void RemoveIfExists(const CFilePath& path)
{
	if (path.IsOk() && path.FileExists() && !wxRemoveFile(path.GetFileSystemName())) {
		AddDebugLogLineC(LOGCAT_PART_FILE_CONVERT,
			(CTextFormatter(wxT("Failed to delete '%s'")) % path).GetString());
	}
}

// The job's fields under the lock, and its snapshot for the GUI.
template <typename Change>
void ChangeJob(ConvertJob& job, Change change)
{
	ConvertInfo info;
	{
		std::lock_guard<std::mutex> lock(Shared().lock);
		change(job);
		info = ConvertInfo(job);
	}
	NotifyJobUpdate(info);
}

// Stores the final state of the job with the id, when it is still listed,
// and tells the GUI and the log.
void FinishJob(uint32_t id, uint32_t state)
{
	ConvertInfo info;
	bool found = false;
	{
		std::lock_guard<std::mutex> lock(Shared().lock);
		for (const auto& job : Shared().jobs) {
			if (job->id == id) {
				job->state = state;
				info = ConvertInfo(*job);
				found = true;
				break;
			}
		}
	}
	if (found) {
		NotifyJobUpdate(info);
		AddLogLineC((CTextFormatter(_("Importing %s: %s")) % info.source % GetConvertStateText(state)).GetString());
	}
}

// What an accepted import deletes of its source: exactly the files it took.
struct ImportedFiles {
	std::vector<CFilePath> files;
	// The folder of the piece files, removed when it is empty then.
	CFilePath folder;
};

void RemoveImported(const ImportedFiles& imported)
{
	for (const CFilePath& path : imported.files) {
		RemoveIfExists(path);
	}
	if (imported.folder.IsOk()) {
		// Never recursive: a folder still holding other files stays.
		wxRmdir(imported.folder.GetFileSystemName());
	}
}

// The files of a new download in the temporary folder, once it made them.
struct NewDownloadFiles {
	CFilePath metPath;
	CFilePath dataPath;
	// Set while the source's data file has been moved to dataPath.
	CFilePath movedFrom;
};

// Deletes a new download that is not queued anywhere, with the files it
// made. Data moved there from the source goes back; when it cannot, the new
// files stay so that nothing is lost. The paths are the importer's own: the
// object itself may still point at the foreign files it read.
void DiscardNewDownload(std::unique_ptr<CPartFile>& download, const NewDownloadFiles& files)
{
	// The object goes first: whatever it writes on its way out is removed
	// below.
	download.reset();
	if (files.movedFrom.IsOk() && files.dataPath.FileExists()) {
		const int error = MoveFileNoReplace(files.dataPath, files.movedFrom);
		if (error != 0) {
			AddLogLineC((CTextFormatter(_("Importing %s: the data was kept in '%s' (%s)")) % files.movedFrom %
				files.dataPath % GetSystemErrorText(error)).GetString());
			return;
		}
	} else {
		RemoveIfExists(files.dataPath);
	}
	if (files.metPath.IsOk()) {
		for (const wxChar* suffix : {wxT(""), wxT(".bak"), wxT(".seeds"), wxT(".backup")}) {
			RemoveIfExists(files.metPath.AppendExtension(suffix));
		}
	}
}

// Main thread: queues and shares an imported download, then removes what
// was imported.
void FinishImport(CPartFile* rawDownload, uint32_t jobId, const ImportedFiles& imported,
	const NewDownloadFiles& files, bool resetCounters)
{
	std::unique_ptr<CPartFile> download(rawDownload);
	download->SetPartHashes(std::vector<CMD4Digest>());
	if (!download->LoadMetFile(files.metPath.GetPath(), files.metPath.GetFullName())) {
		DiscardNewDownload(download, files);
		FinishJob(jobId, CONV_BADFORMAT);
		return;
	}
	if (resetCounters) {
		CPartFileConvert::ResetTransferCounters(*download);
	}
	UpdateProgress(100, _("Adding download and saving new partfile"));
	CImportTarget& target = Target();
	if (!target.AddDownload(download.get(), CPreferenceStore::AddNewFilesPaused)) {
		// Another download of the file arrived while this one was imported.
		DiscardNewDownload(download, files);
		FinishJob(jobId, CONV_ALREADYEXISTS);
		return;
	}
	CPartFile* queued = download.release();
	queued->SaveMetFile();
	if (queued->GetStatus(true) == PS_READY) {
		target.ShareFile(queued);
	}
	RemoveImported(imported);
	FinishJob(jobId, CONV_OK);
}

uint32_t ParsePieceNumber(const wxString& text)
{
	if (text.empty() || text.length() > MaxPieceDigits) {
		return 0;
	}
	uint32_t number = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		if (c < '0' || c > '9') {
			return 0;
		}
		number = number * 10 + uint32_t(c - '0');
	}
	return number;
}

// The job's conversion, on the worker thread.
class CImporter {
public:
	explicit CImporter(ConvertJob& job)
		: m_job(job),
		  m_source(job.source),
		  m_removeSource(job.removeSource)
	{
	}

	uint32_t Run();

private:
	uint32_t ImportPieces();
	uint32_t ImportDataFile();
	uint32_t TakeStateFile();
	// Hands the download to the main thread; the job finishes there.
	// resetCounters: a new-style foreign layout, whose transfer counters are
	// rebuilt after the load.
	uint32_t HandOver(bool resetCounters);
	uint32_t Fail(uint32_t state)
	{
		DiscardNewDownload(m_download, m_newFiles);
		return state;
	}
	// CPartFile::CreateNew, noting the files it made; false when it failed.
	bool CreateNew();

	ConvertJob& m_job;
	const CFilePath m_source;
	const bool m_removeSource;
	CFilePath m_folder;
	wxString m_title;
	std::unique_ptr<CPartFile> m_download;
	NewDownloadFiles m_newFiles;
	ImportedFiles m_imported;
};

uint32_t CImporter::Run()
{
	UpdateProgress(0, _("Reading temp folder"), m_source.GetPrintableName());
	if (!m_source.FileExists()) {
		return CONV_PARTMETNOTFOUND;
	}
	m_folder = m_source.GetPath();
	m_title = m_source.GetFullName().RemoveAllExtensions().GetFileSystemName();

	UpdateProgress(4, _("Retrieving basic information from download info file"));
	m_download.reset(new CPartFile());
	const uint8_t format = m_download->LoadMetFile(m_folder, m_source.GetFullName(), false, true);
	const uint64_t size = m_download->GetFileSize();
	ChangeJob(m_job, [&](ConvertJob& job) {
		job.format = format;
		job.size = size;
		job.fileName = m_download->GetFileName();
		job.fileHash = m_download->GetFileHash().Encode();
	});
	// What a foreign file claims is checked before it sizes anything.
	if (format < 1 || format > 3 || size == 0 || size > MAX_FILE_SIZE) {
		return Fail(CONV_BADFORMAT);
	}
	if (Target().IsDownloading(m_download->GetFileHash())) {
		return Fail(CONV_ALREADYEXISTS);
	}

	const uint32_t state = format == 2 ? ImportPieces() : ImportDataFile();
	if (state != CONV_OK) {
		return state;
	}
	const uint32_t taken = TakeStateFile();
	if (taken != CONV_OK) {
		return taken;
	}
	return HandOver(format == 2 || format == 3);
}

bool CImporter::CreateNew()
{
	// The download is nobody else's yet: an allocation of its data file
	// (AllocateFullFile) must not report to the application, which would
	// change it while it is imported, or after it was discarded. The data
	// file is filled from the source anyway.
	CAllocateFileTask::DropResultOf(m_download.get());
	m_download->CreateNew();
	if (m_download->GetStatus(true) != PS_ALLOCATING) {
		CAllocateFileTask::KeepResultOf(m_download.get());
	}
	// Until CreateNew the paths are those of the foreign files.
	if (!m_download->GetFullMetPath().IsOk() || m_download->GetFullMetPath() == m_source) {
		return false;
	}
	m_newFiles.metPath = m_download->GetFullMetPath();
	m_newFiles.dataPath = m_download->GetDataFilePath();
	return m_download->GetStatus(true) != PS_ERROR;
}

uint32_t CImporter::ImportPieces()
{
	const uint64_t size = m_download->GetFileSize();
	const std::vector<ConvertPiece> pieces = CPartFileConvert::FindPieceFiles(m_folder, m_title, size);
	uint32_t highest = 0;
	for (const ConvertPiece& piece : pieces) {
		highest = std::max(highest, piece.number);
	}
	const uint32_t count = uint32_t(pieces.size());
	const float step = count ? 80.0f / float(count) : 80.0f;
	const uint64_t wanted = uint64_t(highest) * PARTSIZE;
	ChangeJob(m_job, [&](ConvertJob& job) { job.spaceNeeded = count ? std::min(wanted, size) : 0; });

	const int64_t freeSpace = CPreferenceStore::TempDir.GetFreeSpaceAt();
	if (freeSpace >= 0 && uint64_t(freeSpace) < wanted) {
		return Fail(CONV_OUTOFDISKSPACE);
	}

	if (!CreateNew()) {
		return Fail(CONV_FAILED);
	}
	const CFilePath dataPath = m_newFiles.dataPath;
	UpdateProgress(8, _("Creating destination file"));
	try {
		CFile target;
		if (!target.Open(dataPath, CFile::OPEN_READ_WRITE) || !target.SetLength(m_job.spaceNeeded)) {
			throw CIOFailureException(dataPath.GetPrintableName());
		}
		std::vector<uint8_t> buffer(PARTSIZE);
		uint32_t index = 0;
		for (const ConvertPiece& piece : pieces) {
			++index;
			const float progress = 10 + float(index) * step;
			UpdateProgress(progress, Formatted(_("Loading data from old download file (%u of %u)"), index, count));
			CFile input;
			if (!input.Open(piece.path, CFile::OPEN_READ)) {
				throw CIOFailureException(piece.path.GetPrintableName());
			}
			// A piece never reaches past its part or the end of the file.
			const uint64_t offset = uint64_t(piece.number - 1) * PARTSIZE;
			const uint32_t length = uint32_t(std::min({input.GetLength(), PARTSIZE, size - offset}));
			input.Read(buffer.data(), length);
			UpdateProgress(progress,
				Formatted(_("Saving data block into new single download file (%u of %u)"), index, count));
			target.Seek(int64_t(offset));
			target.Write(buffer.data(), length);
			if (m_removeSource) {
				m_imported.files.push_back(piece.path);
			}
		}
		if (!target.Close()) {
			throw CIOFailureException(dataPath.GetPrintableName());
		}
	} catch (const CSafeIOException& e) {
		AddDebugLogLineC(LOGCAT_PART_FILE_CONVERT, wxString(wxT("IO error while converting partfiles: ")) + e.what());
		return Fail(CONV_IOERROR);
	}
	if (m_removeSource) {
		m_imported.folder = m_folder;
	}
	return CONV_OK;
}

uint32_t CImporter::ImportDataFile()
{
	const CFilePath oldData = m_source.RemoveExtension();
	const bool hasData = oldData.FileExists();
	const int64_t oldSize = hasData ? oldData.GetFileSize() : 0;
	ChangeJob(m_job, [&](ConvertJob& job) { job.spaceNeeded = m_removeSource ? 0 : uint64_t(std::max<int64_t>(oldSize, 0)); });

	const int64_t freeSpace = CPreferenceStore::TempDir.GetFreeSpaceAt();
	if (freeSpace < 0) {
		return Fail(CONV_IOERROR);
	}
	if (uint64_t(freeSpace) < m_job.spaceNeeded) {
		return Fail(CONV_OUTOFDISKSPACE);
	}

	// The data file is replaced right away: a failed creation of it does
	// not matter.
	if (!CreateNew() && !m_newFiles.metPath.IsOk()) {
		return Fail(CONV_FAILED);
	}
	const CFilePath dataPath = m_newFiles.dataPath;
	UpdateProgress(92, _("Copy"));
	wxRemoveFile(dataPath.GetFileSystemName());
	bool ok = true;
	if (!hasData) {
		CFile empty;
		ok = empty.Open(dataPath, CFile::OPEN_CREATE_NEW) && empty.Close();
	} else if (m_removeSource) {
		const int error = MoveFileNoReplace(oldData, dataPath);
		if (error == 0) {
			m_newFiles.movedFrom = oldData;
		} else if (error == EXDEV) {
			// Another disk: copied now, the original goes once the download
			// is queued.
			ok = CFilePath::CopyFile(oldData, dataPath, false);
			m_imported.files.push_back(oldData);
		} else {
			ok = false;
		}
	} else {
		ok = CFilePath::CopyFile(oldData, dataPath, false);
	}
	if (!ok) {
		return Fail(CONV_FAILED);
	}
	return CONV_OK;
}

uint32_t CImporter::TakeStateFile()
{
	UpdateProgress(94, _("Retrieving source downloadfile information"));
	const CFilePath metPath = m_newFiles.metPath;
	// Always a copy: the foreign state file stays until the download is
	// queued, so a failure here loses nothing.
	wxRemoveFile(metPath.GetFileSystemName());
	if (!CFilePath::CopyFile(m_source, metPath, false)) {
		return Fail(CONV_FAILED);
	}
	if (m_removeSource) {
		m_imported.files.push_back(m_source);
		m_imported.files.push_back(m_source.AppendExtension(wxT(".bak")));
		m_imported.files.push_back(m_source.AppendExtension(wxT(".seeds")));
	}
	// The download reads its new state file on the main thread (FinishImport):
	// a full load may change its status, start its completion or queue a
	// rehash, which the worker must not do to an object about to be handed
	// over.
	return CONV_OK;
}

uint32_t CImporter::HandOver(bool resetCounters)
{
	CPartFile* download = m_download.get();
	const uint32_t id = m_job.id;
	const ImportedFiles imported = m_imported;
	const NewDownloadFiles files = m_newFiles;
	if (!Target().PostToMainThread([download, id, imported, files, resetCounters]() {
			FinishImport(download, id, imported, files, resetCounters);
		})) {
		return Fail(CONV_FAILED);
	}
	// From here on the download belongs to the main thread.
	m_download.release();
	return CONV_HANDED_OVER;
}

// The first queued job, now in progress; null when there is none.
ConvertJob* TakeNextJob(ConvertInfo& info)
{
	ConvertShared& shared = Shared();
	std::lock_guard<std::mutex> lock(shared.lock);
	for (const auto& job : shared.jobs) {
		if (job->state == CONV_QUEUE) {
			job->state = CONV_INPROGRESS;
			shared.current = job.get();
			info = ConvertInfo(*job);
			return job.get();
		}
	}
	return nullptr;
}

bool HasQueuedJob()
{
	for (const auto& job : Shared().jobs) {
		if (job->state == CONV_QUEUE) {
			return true;
		}
	}
	return false;
}

} // namespace

ConvertInfo::ConvertInfo(const ConvertJob& job)
	: id(job.id),
	  source(job.source),
	  fileName(job.fileName),
	  fileHash(job.fileHash.Clone()),
	  state(job.state),
	  size(job.size),
	  spaceNeeded(job.spaceNeeded)
{
	static std::atomic<uint64_t> taken{0};
	revision = ++taken;
}

CPartFileConvert::CPartFileConvert()
	: CVeskThread(wxTHREAD_JOINABLE)
{
}

uint32_t CPartFileConvert::ScanFolder(const CFilePath& folder, bool removeSource)
{
	uint32_t count = 0;
	std::vector<CFilePath> subFolders;
	{
		CDirIterator files(folder);
		if (!files.IsOpened()) {
			return 0;
		}
		for (CFilePath name = files.GetFirstFile(wxDIR_FILES, wxT("*.part.met")); name.IsOk();
			 name = files.GetNextFile()) {
			AddJob(folder.JoinPaths(name), removeSource);
			++count;
		}
		for (CFilePath name = files.GetFirstFile(wxDIR_DIRS); name.IsOk(); name = files.GetNextFile()) {
			// A linked folder could lead back up the tree; only real
			// sub-folders are scanned.
			const CFilePath sub = folder.JoinPaths(name);
			struct stat status;
			if (::lstat(sub.GetFileSystemName().fn_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
				subFolders.push_back(sub);
			}
		}
	}
	for (const CFilePath& sub : subFolders) {
		ScanFolder(sub, removeSource);
	}
	return count;
}

void CPartFileConvert::AddJob(const CFilePath& source, bool removeSource)
{
	if (!source.FileExists()) {
		return;
	}
	ConvertInfo info;
	{
		ConvertShared& shared = Shared();
		std::lock_guard<std::mutex> lock(shared.lock);
		std::unique_ptr<ConvertJob> job(new ConvertJob);
		job->id = ++shared.lastId;
		job->source = source;
		job->removeSource = removeSource;
		info = ConvertInfo(*job);
		shared.jobs.push_back(std::move(job));
	}
	NotifyJobUpdate(info);
	StartThread();
}

void CPartFileConvert::StartThread()
{
	// Creating, starting and joining threads takes locks of the toolkit, so
	// that happens outside the job lock. Called on the main thread only (as
	// StopThread), so no two callers start a worker at once.
	ConvertShared& shared = Shared();
	CPartFileConvert* ended = nullptr;
	{
		std::lock_guard<std::mutex> lock(shared.lock);
		if ((shared.thread && !shared.threadEnded) || !shared.threadStartEnabled) {
			return;
		}
		ended = shared.thread;
		shared.thread = nullptr;
	}
	if (ended) {
		ended->Wait(wxTHREAD_WAIT_BLOCK);
		delete ended;
	}

	CPartFileConvert* thread = new CPartFileConvert();
	const wxThreadError error = thread->Create();
	switch (error) {
	case wxTHREAD_NO_ERROR:
		AddDebugLogLineN(LOGCAT_PART_FILE_CONVERT, wxT("A new thread has been created."));
		break;
	case wxTHREAD_NO_RESOURCE:
		AddDebugLogLineC(LOGCAT_PART_FILE_CONVERT, wxT("Error, attempt to create a thread without resources!"));
		break;
	case wxTHREAD_RUNNING:
		AddDebugLogLineC(LOGCAT_PART_FILE_CONVERT, wxT("Error, attempt to create an already running thread!"));
		break;
	default:
		AddDebugLogLineC(LOGCAT_PART_FILE_CONVERT, wxT("Error, unknown error attempting to create a thread!"));
		break;
	}
	if (error != wxTHREAD_NO_ERROR) {
		delete thread;
		return;
	}
	thread->SetPriority(wxPRIORITY_MIN);
	{
		// Listed before it runs: it may end before Run returns.
		std::lock_guard<std::mutex> lock(shared.lock);
		shared.thread = thread;
		shared.threadEnded = false;
	}
	if (thread->Run() != wxTHREAD_NO_ERROR) {
		{
			std::lock_guard<std::mutex> lock(shared.lock);
			shared.thread = nullptr;
		}
		CVeskThread::StopAndDelete(thread, false);
	}
}

void CPartFileConvert::StopThread()
{
	ConvertShared& shared = Shared();
	CPartFileConvert* thread = nullptr;
	bool running = false;
	{
		std::lock_guard<std::mutex> lock(shared.lock);
		thread = shared.thread;
		shared.thread = nullptr;
		if (!thread) {
			return;
		}
		running = !shared.threadEnded;
		thread->Stop();
	}
	if (running) {
		AddLogLineNS(_("Waiting for partfile convert thread to die..."));
	}
	// Joined, so nothing of the worker runs once this returns.
	thread->Wait(wxTHREAD_WAIT_BLOCK);
	delete thread;
}

void CPartFileConvert::RemoveJob(uint32_t id)
{
	std::vector<uint32_t> removed;
	{
		ConvertShared& shared = Shared();
		std::lock_guard<std::mutex> lock(shared.lock);
		for (auto it = shared.jobs.begin(); it != shared.jobs.end();) {
			if ((*it)->id == id && (*it)->state != CONV_INPROGRESS) {
				removed.push_back((*it)->id);
				it = shared.jobs.erase(it);
			} else {
				++it;
			}
		}
	}
	for (uint32_t jobId : removed) {
		VeskNotify::CVeskNotifier1<unsigned> notifier(&VeskNotify::RemoveImportJobRow, jobId);
		VeskNotify::DispatchNotification(notifier);
	}
}

void CPartFileConvert::RetryJob(uint32_t id)
{
	ConvertInfo info;
	bool queued = false;
	{
		ConvertShared& shared = Shared();
		std::lock_guard<std::mutex> lock(shared.lock);
		for (const auto& job : shared.jobs) {
			if (job->id == id && job->state != CONV_INPROGRESS && job->state != CONV_OK) {
				job->state = CONV_QUEUE;
				info = ConvertInfo(*job);
				queued = true;
				break;
			}
		}
	}
	if (queued) {
		NotifyJobUpdate(info);
		StartThread();
	}
}

void CPartFileConvert::NotifyAllJobs()
{
	// Sent without the lock: the GUI may call back into the job list.
	for (const ConvertInfo& info : GetJobs()) {
		NotifyJobUpdate(info);
	}
}

std::vector<ConvertInfo> CPartFileConvert::GetJobs()
{
	ConvertShared& shared = Shared();
	std::lock_guard<std::mutex> lock(shared.lock);
	std::vector<ConvertInfo> infos;
	for (const auto& job : shared.jobs) {
		infos.emplace_back(*job);
	}
	return infos;
}

void CPartFileConvert::RegisterNotifyHooks(bool on)
{
	static CImportHooks hooks;
	VeskNotify::SetImportHooks(on ? &hooks : nullptr);
}

void CPartFileConvert::SetImportTarget(CImportTarget* target)
{
	std::lock_guard<std::mutex> lock(Shared().lock);
	Shared().target = target;
}

void CPartFileConvert::SetThreadStartEnabled(bool enabled)
{
	std::lock_guard<std::mutex> lock(Shared().lock);
	Shared().threadStartEnabled = enabled;
}

std::vector<ConvertPiece> CPartFileConvert::FindPieceFiles(const CFilePath& folder, const wxString& title,
	uint64_t size)
{
	std::vector<ConvertPiece> pieces;
	const uint64_t partCount = (size + PARTSIZE - 1) / PARTSIZE;
	CDirIterator files(folder);
	if (!files.IsOpened() || title.empty()) {
		return pieces;
	}
	const wxString prefix = title + wxT(".");
	const wxString suffix = wxT(".part");
	for (CFilePath name = files.GetFirstFile(wxDIR_FILES, prefix + wxT("*") + suffix); name.IsOk();
		 name = files.GetNextFile()) {
		const wxString text = name.GetFileSystemName();
		if (!text.StartsWith(prefix) || !text.EndsWith(suffix) || text.length() <= prefix.length() + suffix.length()) {
			continue;
		}
		// The last extension before ".part" is the piece number.
		const wxString middle = text.Mid(prefix.length(), text.length() - prefix.length() - suffix.length());
		const uint32_t number = ParsePieceNumber(middle.AfterLast(wxT('.')));
		if (number == 0 || number > partCount) {
			continue;
		}
		ConvertPiece piece;
		piece.number = number;
		piece.path = folder.JoinPaths(name);
		// Only a regular file: a pipe or a device would block the import or
		// never end.
		if (piece.path.FileExists()) {
			pieces.push_back(piece);
		}
	}
	return pieces;
}

void CPartFileConvert::ResetTransferCounters(CPartFile& download)
{
	// The foreign counters do not match the data: they are rebuilt.
	download.m_completedSize = download.m_transferred;
	download.m_gainDueToCompression = 0;
	download.m_lostDueToCorruption = 0;
}

void CPartFileConvert::RunQueuedJobs()
{
	RunJobs(nullptr);
}

void CPartFileConvert::RunJobs(CPartFileConvert* worker)
{
	ConvertShared& shared = Shared();
	for (;;) {
		if (worker && worker->TestDestroy()) {
			return;
		}
		ConvertInfo info;
		ConvertJob* job = TakeNextJob(info);
		if (!job) {
			return;
		}
		NotifyJobUpdate(info);
		// The job stays listed while it is in progress: RemoveJob leaves it.
		const uint32_t state = CImporter(*job).Run();
		{
			std::lock_guard<std::mutex> lock(shared.lock);
			shared.current = nullptr;
		}
		if (state != CONV_HANDED_OVER) {
			FinishJob(info.id, state);
		}
	}
}

wxThread::ExitCode CPartFileConvert::Entry()
{
	ConvertShared& shared = Shared();
	for (;;) {
		RunJobs(this);
		if (TestDestroy()) {
			std::lock_guard<std::mutex> lock(shared.lock);
			shared.jobs.clear();
		}
		VeskNotify::DispatchWithoutArguments(&VeskNotify::ClearImportInfo);
		AddDebugLogLineN(LOGCAT_PART_FILE_CONVERT, wxT("No more jobs on queue, exiting from thread."));
		std::lock_guard<std::mutex> lock(shared.lock);
		// A job queued since the last look is not left waiting.
		if (TestDestroy() || !HasQueuedJob()) {
			shared.threadEnded = true;
			return nullptr;
		}
	}
}
