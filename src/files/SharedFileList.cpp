/*
 * Keeps the list of shared files, keyed by file hash, and announces it to the eD2k server and to
 * Kademlia. A reload empties the list, refills it from finished downloads and then from the files
 * in the shared folders; a file that matches no known record becomes a hashing task. Server offers
 * go out in packets of limited length, and Kademlia publishing advances by small timed steps. The
 * server, the tasks, Kademlia and the display are reached through a host object, by default one
 * over the running application. One recursive lock guards the list, the keyword index and the
 * public folder names, since locked methods call each other.
 */
#include "files/SharedFileList.h"

#include "app/App.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "app/StatTree.h"
#include "base/DownloadCategory.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/TaskScheduler.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "files/DownloadQueue.h"
#include "files/FileTasks.h"
#include "files/KadPublisher.h"
#include "kademlia/ProgramFiles.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/KnownFileUpload.h"
#include "files/PartFile.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "base/Preferences.h"
#include "net/Packet.h"

#include <wx/dir.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/utils.h>

#include <algorithm>
#include <atomic>
#include <ctime>

namespace {

constexpr uint8_t OP_OFFERFILES = 0x0B;
// Files in one offer when the server gives no (or a larger) soft limit.
constexpr uint32_t MAX_OFFER_FILES = 200;
// Public folder names tried after the plain one: "%s_2" to "%s_201".
constexpr int MAX_PUBLIC_NAME_SUFFIX = 201;

// Publishing pace (seconds) and limits.
constexpr uint32_t PUBLISH_STEP_SECONDS = 2;
// One day, counted from the moment a search for the word was started.
constexpr uint32_t KEYWORD_REPUBLISH_SECONDS = 86400;
constexpr uint32_t MAX_KEYWORD_SEARCHES = 60;
constexpr uint32_t MAX_SOURCE_SEARCHES = 60;
constexpr uint32_t MAX_NOTES_SEARCHES = 1;
// A keyword search carries at most this many files plus one.
constexpr size_t MAX_KEYWORD_FILES = 150;

// Serialises reloads of every list in the process.
std::mutex& ReloadLock()
{
	// A function-local static is built on first use, and C++ makes that first use thread-safe, so
	// no list depends on the initialisation order of globals.
	static std::mutex lock;
	return lock;
}

// Sort key of an upload priority for the server offer (ascending).
int OfferPriorityKey(uint8_t priority)
{
	switch (priority) {
		case PR_LOW: return 1;
		case PR_NORMAL: return 2;
		case PR_HIGH: return 3;
		case PR_VERYHIGH: return 4;
		default: return 0;
	}
}

// The running application's services.
class CAppSharedFilesHost : public CSharedFilesHost {
public:
	bool IsShuttingDown() const override
	{
		return g_app && g_app->GetState() == APP_STATE_SHUTTINGDOWN;
	}

	std::vector<CFilePath> GetSpecialDirs() const override
	{
		// IsSpecialDirectory compares a folder with each of these for equality, so a subfolder of
		// the home folder can still be shared although the home folder itself cannot.
		return {CFilePath(wxGetHomeDir()), CFilePath(GetConfigDir()), CPreferenceStore::TempDir};
	}

	std::vector<CFilePath> GetSharedDirs(bool reload) override
	{
		if (!g_app || !g_app->preferences) {
			return {};
		}
		if (reload) {
			g_app->preferences->ReloadSharedDirs();
		}
		return g_app->preferences->GetSharedDirs();
	}

	std::vector<CFilePath> GetIncomingDirs() const override
	{
		// The general incoming folder takes the first place and the loop starts at category 1, so
		// the folder of category 0 is not asked for.
		std::vector<CFilePath> dirs{CPreferenceStore::IncomingDir};
		if (g_app && g_app->preferences) {
			for (size_t i = 1; i < g_app->preferences->GetCatCount(); ++i) {
				if (const DownloadCategory* category = g_app->preferences->GetCategory(i)) {
					dirs.push_back(category->incoming);
				}
			}
		}
		return dirs;
	}

	std::vector<CKnownFile*> GetReadyDownloads() const override
	{
		std::vector<CKnownFile*> ready;
		if (g_app && g_app->downloadQueue) {
			const CDownloadQueue& queue = *g_app->downloadQueue;
			for (size_t i = 0; i < queue.GetFileCount(); ++i) {
				CPartFile* download = queue.GetFileByIndex(i);
				if (download && download->GetStatus() == 0) {
					ready.push_back(download);
				}
			}
		}
		return ready;
	}

	bool QueueHashing(const CFilePath& folder, const CFilePath& name) override
	{
		return CTaskScheduler::AddTask(new CHashingTask(folder, name));
	}

	void QueueAICHSync() override { CTaskScheduler::AddTask(new CAICHSyncTask()); }

	void QueueAICHHashing(CKnownFile* file) override { CTaskScheduler::AddTask(new CHashingTask(file)); }

	bool IsServerConnected() const override { return g_app && g_app->IsServerConnected(); }

	static const CServer* CurrentServer()
	{
		return (g_app && g_app->serverConnection) ? g_app->serverConnection->GetCurrentServer() : nullptr;
	}

	uint32_t GetServerClientId() const override
	{
		return (g_app && g_app->serverConnection) ? g_app->serverConnection->GetClientId() : 0;
	}

	uint32_t GetServerSoftFileLimit() const override
	{
		const CServer* server = CurrentServer();
		// Without a current server the limit is 0, which OfferFilesToServer reads as "none given"
		// and replaces by its own maximum.
		return server ? server->softFiles : 0;
	}

	uint32_t GetServerTcpFlags() const override
	{
		const CServer* server = CurrentServer();
		return server ? server->tcpFlags : 0;
	}

	uint32_t GetOwnDestCode() const override { return g_app ? g_app->GetTcpDestination().hashCode() : 0; }

	bool SendToServer(std::unique_ptr<CProtocolPacket> packet) override
	{
		// release() runs only once the connection is known to exist. If one of the earlier tests
		// fails, the parameter still owns the packet and destroys it on return.
		return g_app && g_app->serverConnection && g_app->serverConnection->SendPacket(packet.release(), true);
	}

	CKadPublishTarget* GetKadTarget() override { return ProgramKadPublishTarget(); }

	void OnFileShown(CKnownFile* file) override
	{
		VeskNotify::DispatchWithKnownFile(VeskNotify::AddSharedFileRow, file);
	}
	void OnFileRemoved(CKnownFile* file) override
	{
		VeskNotify::DispatchWithKnownFile(VeskNotify::RemoveSharedFileRow, file);
	}
	void OnFileUpdated(CKnownFile* file) override
	{
		VeskNotify::DispatchWithKnownFile(VeskNotify::RefreshSharedFileRow, file);
	}
	void OnListCleared() override { VeskNotify::DispatchWithoutArguments(VeskNotify::ClearSharedFileRows); }
	void OnListReloaded() override { VeskNotify::DispatchWithoutArguments(VeskNotify::ReloadSharedFileRows); }
};

} // namespace

// m_host takes its default from m_appHost, so m_appHost has to be declared before it in the class:
// members are initialised in declaration order, not in the order written here. A host passed in is
// not owned and must outlive its use here.
CSharedFileList::CSharedFileList(CKnownFileList* knownFiles, CSharedFilesHost* host)
	: m_appHost(std::make_unique<CAppSharedFilesHost>())
	, m_host(host ? host : m_appHost.get())
	, m_knownFiles(knownFiles)
	, m_keywords(std::make_unique<CKadKeywordIndex>())
{
}

CSharedFileList::~CSharedFileList() = default;

void CSharedFileList::SetHost(CSharedFilesHost* host)
{
	m_host = host ? host : m_appHost.get();
}

// ---- lookups

size_t CSharedFileList::GetCount() const
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	return m_files.size();
}

CKnownFile* CSharedFileList::GetFileByHash(const CMD4Digest& hash) const
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	const auto it = m_files.find(hash);
	return it == m_files.end() ? nullptr : it->second;
}

// The index is a position in hash order, found by walking the map, so it takes linear time and an
// insertion or removal can shift which file it names. An index past the end gives null, which the
// publishing steps rely on.
CKnownFile* CSharedFileList::GetFileByIndex(size_t index) const
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	if (index >= m_files.size()) {
		return nullptr;
	}
	auto it = m_files.begin();
	std::advance(it, static_cast<std::ptrdiff_t>(index));
	return it->second;
}

void CSharedFileList::CopyFileList(std::vector<CKnownFile*>& out) const
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	out.reserve(out.size() + m_files.size());
	for (const auto& entry : m_files) {
		out.push_back(entry.second);
	}
}

uint64_t CSharedFileList::NextListChange()
{
	// The counter is shared by the whole process, so no two changes get the same number, even in
	// different lists. Numbers start at 1, and a reader that remembers the last one can tell that
	// a list changed, but not how often, since other lists use up numbers too.
	static std::atomic<uint64_t> changes{0};
	return ++changes;
}

uint64_t CSharedFileList::GetListChangeCount() const
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	return m_listChanges;
}

void CSharedFileList::GetFilesInDirectory(const CFilePath& folder, std::vector<CKnownFile*>& out) const
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	for (const auto& entry : m_files) {
		if (entry.second->GetFilePath().IsSameDir(folder)) {
			out.push_back(entry.second);
		}
	}
}

// ---- changes

void CSharedFileList::CountFile(const CKnownFile* file, bool added)
{
	// The size is read anew on adding and on removing. The totals only return to their earlier
	// value if the record reports the same size both times.
	const uint64_t size = file->GetFileSize();
	auto& nodes = CStatisticsCore::StatNodes;
	if (added) {
		++m_statCount;
		m_statSize += size;
		if (nodes.SharedFileCount) {
			++*nodes.SharedFileCount;
		}
		if (nodes.SharedFileSize) {
			*nodes.SharedFileSize += size;
		}
	} else {
		--m_statCount;
		m_statSize -= size;
		if (nodes.SharedFileCount) {
			--*nodes.SharedFileCount;
		}
		if (nodes.SharedFileSize) {
			*nodes.SharedFileSize -= size;
		}
	}
}

// The hash decides what counts as a duplicate: if it is already in the list, the earlier record
// stays, the counters and the change number are left alone and the result is false. The caller
// tells the host, because a scan inserts without showing single rows.
bool CSharedFileList::InsertFile(CKnownFile* file)
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	if (!m_files.emplace(file->GetFileHash(), file).second) {
		return false;
	}
	m_listChanges = NextListChange();
	CountFile(file, true);
	return true;
}

// The list's lock is released again when InsertFile returns, so the host is called without it. A
// duplicate is neither shown nor offered. Without a server connection no offer is requested here;
// ResetServerOfferState asks for one covering the whole list.
void CSharedFileList::AddFile(CKnownFile* file)
{
	if (InsertFile(file)) {
		m_host->OnFileShown(file);
		if (m_host->IsServerConnected()) {
			m_offerPending = true;
		}
	}
}

// The display row and the keywords are dropped even if the file was not in the list. The counters
// change only when an entry was really erased, so a second removal cannot count the file down
// twice.
void CSharedFileList::RemoveFile(CKnownFile* file)
{
	m_host->OnFileRemoved(file);
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	bool erased = false;
	for (auto it = m_files.begin(); it != m_files.end();) {
		if (it->first == file->GetFileHash()) {
			it = m_files.erase(it);
			m_listChanges = NextListChange();
			erased = true;
		} else {
			++it;
		}
	}
	if (erased) {
		CountFile(file, false);
	}
	m_keywords->RemoveFileKeywords(file);
}

void CSharedFileList::RemoveFileKeywords(const CKnownFile* file)
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	m_keywords->RemoveFileKeywords(file);
}

bool CSharedFileList::RenameFile(CKnownFile* file, const CFilePath& newName)
{
	// The name comes from a user or a remote front-end: it may only name a
	// file beside the old one.
	const wxString text = newName.GetFileSystemName();
	// Cleanup must leave the name exactly as it was. A name that would need repair is refused
	// instead of being altered silently, so the caller gets either the name asked for or false.
	if (!file || text.empty() || text == wxT(".") || text == wxT("..") || newName.Cleanup(true, false).GetFileSystemName() != text) {
		return false;
	}
	// An unfinished download only changes the name in its record and saves that; no file is moved
	// and nothing is republished. While it is completing, a rename is refused.
	if (file->IsIncomplete()) {
		if (file->GetStatus() == PS_COMPLETING) {
			return false;
		}
		CPartFile* download = static_cast<CPartFile*>(file);
		download->SetFileName(newName);
		download->SaveMetFile();
		m_host->OnFileUpdated(file);
		return true;
	}

	const CFilePath folder = file->GetFilePath();
	// The file on disk is moved first. If that fails, for instance because the target exists, the
	// record still has the old name and both continue to agree.
	if (MoveFileNoReplace(folder.JoinPaths(file->GetFileName()), folder.JoinPaths(newName)) != 0) {
		return false;
	}
	// A copy, not a reference: these words are compared with the new ones after SetFileName has
	// changed the record.
	const std::vector<wxString> oldKeywords = file->GetKadKeywords();
	file->SetFileName(newName);
	if (m_knownFiles) {
		m_knownFiles->Save();
	}
	m_host->OnFileUpdated(file);
	RepublishFile(file);

	// Only the difference is applied to the index. Going from the words "red", "car" to "blue",
	// "car" adds "blue", removes "red" and does not touch the entry of "car".
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	const std::vector<wxString>& newKeywords = file->GetKadKeywords();
	for (const wxString& word : newKeywords) {
		if (std::find(oldKeywords.begin(), oldKeywords.end(), word) == oldKeywords.end()) {
			m_keywords->AddKeyword(word, file);
		}
	}
	for (const wxString& word : oldKeywords) {
		if (std::find(newKeywords.begin(), newKeywords.end(), word) == newKeywords.end()) {
			m_keywords->RemoveKeyword(word, file);
		}
	}
	return true;
}

// ---- scanning

void CSharedFileList::Reload()
{
	{
		// The lock covers only the test and the setting of the flag, not the scan. A call that
		// comes while this list is reloading therefore returns at once instead of waiting or
		// scanning a second time.
		std::lock_guard<std::mutex> lock(ReloadLock());
		if (m_reloading) {
			return;
		}
		m_reloading = true;
	}
	AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST, wxT("Reload shared files"));

	m_host->OnListCleared();
	{
		// Public folder names are forgotten as well, so a name handed out before the reload no
		// longer leads to a folder until GetPublicDirName assigns it again.
		std::lock_guard<std::recursive_mutex> lock(m_lock);
		m_keywords->ClearFiles();
		m_publicDirNames.clear();
	}

	ScanSharedFiles();

	{
		std::lock_guard<std::recursive_mutex> lock(m_lock);
		m_keywords->PurgeUnreferenced();
	}
	m_host->OnListReloaded();

	std::lock_guard<std::mutex> lock(ReloadLock());
	m_reloading = false;
}

std::vector<CFilePath> CSharedFileList::GetScanDirs(bool reload) const
{
	// Incoming folders are shared without being configured as such. Sorting brings equal paths
	// together, which unique needs, so a folder that is both incoming and shared is scanned once.
	std::vector<CFilePath> dirs = m_host->GetIncomingDirs();
	const std::vector<CFilePath> shared = m_host->GetSharedDirs(reload);
	dirs.insert(dirs.end(), shared.begin(), shared.end());
	std::sort(dirs.begin(), dirs.end());
	dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
	return dirs;
}

void CSharedFileList::ScanSharedFiles()
{
	if (m_host->IsShuttingDown()) {
		return;
	}

	// The only place that has the configured folders read again; the lookups by folder pass false
	// and use what is already loaded.
	std::vector<CFilePath> dirs = GetScanDirs(true);
	{
		// Counters, statistics and list are reset under one lock, because each later insertion
		// adds to them. Clearing the map drops only pointers; the records themselves live on
		// elsewhere.
		std::lock_guard<std::recursive_mutex> lock(m_lock);
		m_statCount = 0;
		m_statSize = 0;
		auto& nodes = CStatisticsCore::StatNodes;
		if (nodes.SharedFileCount) {
			nodes.SharedFileCount->SetValue(0);
		}
		if (nodes.SharedFileSize) {
			nodes.SharedFileSize->SetValue(0);
		}
		m_files.clear();
		m_listChanges = NextListChange();
	}

	// Downloads go in before the folders are scanned, so when a folder holds a file with the same
	// hash, the download's record keeps the place and the other is skipped as already shared.
	for (CKnownFile* download : m_host->GetReadyDownloads()) {
		if (InsertFile(download)) {
			AddLogLineNS((CTextFormatter(_("Adding file %s to shares")) % download->GetFullName().GetPrintableName()).GetString());
		}
	}

	std::vector<PendingHash> tasks;
	// The index serves the lookups that AddDirectory makes for each file found and is needed only
	// for this loop, so it is freed straight after it.
	m_knownFiles->PrepareSizeIndex();
	for (const CFilePath& dir : dirs) {
		AddDirectory(dir, tasks);
	}
	m_knownFiles->FreeSizeIndex();

	int accepted = 0;
	// Hashing starts only after every folder has been walked. Tasks that the host refuses are left
	// out of the number reported as unknown.
	for (const PendingHash& task : tasks) {
		if (m_host->QueueHashing(task.folder, task.name)) {
			++accepted;
		}
	}

	// Counts the whole list, so ready downloads are included beside the files found in folders.
	const int known = static_cast<int>(GetCount());
	if (accepted > 0) {
		AddLogLineN((CTextFormatter(wxPLURAL("Found %i known shared file, %i unknown",
			"Found %i known shared files, %i unknown", known)) % known % accepted).GetString());
	} else {
		AddLogLineN((CTextFormatter(wxPLURAL("Found %i known shared file", "Found %i known shared files", known)) % known).GetString());
		// Queued directly only when no hashing task was accepted.
		m_host->QueueAICHSync();
	}
}

bool CSharedFileList::IsSpecialDirectory(const CFilePath& folder) const
{
	for (const CFilePath& special : m_host->GetSpecialDirs()) {
		if (special.IsOk() && folder.IsSameDir(special)) {
			AddLogLineC((CTextFormatter(_("ERROR: Attempted to share %s")) % special.GetPrintableName()).GetString());
			return true;
		}
	}
	return false;
}

// Adds the known files of one folder to the list and collects the others in tasks. The result is
// the number of tasks added, so 0 can also mean that all files were known. Subfolders are not
// entered, as only files are listed.
size_t CSharedFileList::AddDirectory(const CFilePath& folder, std::vector<PendingHash>& tasks)
{
	if (IsSpecialDirectory(folder)) {
		return 0;
	}
	CDirIterator dir(folder);
	if (!folder.DirExists() || !dir.IsOpened()) {
		AddLogLineNS((CTextFormatter(_("Shared directory not found, skipping: %s")) % folder.GetPrintableName()).GetString());
		return 0;
	}

	const size_t tasksBefore = tasks.size();
	size_t knownAdded = 0;
	const int flags = wxDIR_FILES | (CPreferenceStore::ShareHiddenFiles ? wxDIR_HIDDEN : 0);
	// The lines of every file are built only when they are written.
	const bool logging = theLogger.IsEnabled(LOGCAT_KNOWN_FILE_LIST);
	for (CFilePath name = dir.GetFirstFile(flags); name.IsOk(); name = dir.GetNextFile()) {
		// Captures name by reference, so it prints the loop's current file and must not be called
		// after name has been moved from.
		const auto log = [&](const wxChar* format) {
			if (logging) {
				AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
					(CTextFormatter(format) % folder.JoinPaths(name).GetPrintableName()).GetString());
			}
		};
		time_t modified = 0;
		int64_t size = -1;
		const CDirIterator::EntryState look = dir.LookAtEntry(name, modified, size);
		if (look == CDirIterator::entryMissing) {
			log(wxT("Shared file does not exist (possibly a broken link): %s"));
			continue;
		}
		log(wxT("Found shared file: %s"));
		if (look == CDirIterator::entryUnreadable) {
			log(wxT("Failed to retrieve modification time or size for '%s', skipping."));
			continue;
		}
		if (size == 0) {
			log(wxT("Skip zero size file '%s'"));
			continue;
		}

		// Name, date and size stand in for the content here: a match avoids hashing the file
		// again, while a changed date or size makes it unknown. The date is cut to 32 bits for the
		// comparison.
		CKnownFile* record = m_knownFiles->FindByNameDateSize(
			name, static_cast<uint32_t>(modified), static_cast<uint64_t>(size));
		if (record) {
			if (InsertFile(record)) {
				log(wxT("Added known file '%s' to shares"));
				// The folder is set only after a successful insertion. A second copy of a file
				// found in another folder thus cannot redirect the record that is already shared.
				record->SetFilePath(folder);
				++knownAdded;
			} else {
				log(wxT("File already shared, skipping: %s"));
			}
		} else {
			log(wxT("Hashing new unknown shared file '%s'"));
			// Moving from name is fine at this point, because the loop assigns the next file to it
			// before it is read again.
			tasks.push_back(PendingHash{folder, std::move(name)});
		}
	}

	const size_t added = tasks.size() - tasksBefore;
	if (knownAdded == 0 && added == 0) {
		AddLogLineN((CTextFormatter(_("No shareable files found in directory: %s")) % folder.GetPrintableName()).GetString());
	}
	return added;
}

// ---- server offer

void CSharedFileList::ResetServerOfferState()
{
	// Every file loses its offered mark, so the following offers start again with the complete
	// list.
	m_offerPending = true;
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	for (const auto& entry : m_files) {
		entry.second->SetOfferedToServer(false);
		m_host->OnFileUpdated(entry.second);
	}
}

void CSharedFileList::RepublishFile(CKnownFile* file)
{
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	// Only a connected server with the compression flag gets the file offered again; for others
	// the offered mark stays. The Kademlia source time below is reset in either case.
	if (m_host->IsServerConnected() && (m_host->GetServerTcpFlags() & SRV_TCPFLG_COMPRESSION)) {
		m_offerPending = true;
		file->SetOfferedToServer(false);
	}
	file->SetLastPublishTimeKadSrc(0);
}

void CSharedFileList::OfferFilesToServer()
{
	// The candidates are gathered under the lock; sorting and building the packet work on this
	// separate vector.
	std::vector<CKnownFile*> waiting;
	{
		std::lock_guard<std::recursive_mutex> lock(m_lock);
		if (m_files.empty() || !m_host->IsServerConnected()) {
			return;
		}
		for (const auto& entry : m_files) {
			if (!entry.second->IsOfferedToServer()) {
				waiting.push_back(entry.second);
			}
		}
	}

	// A stable sort keeps files of equal key in hash order, so the selection does not vary between
	// calls with the same list.
	std::stable_sort(waiting.begin(), waiting.end(), [](const CKnownFile* a, const CKnownFile* b) {
		return OfferPriorityKey(a->GetUpPriority()) < OfferPriorityKey(b->GetUpPriority());
	});

	// The smallest of the server's limit, 200 and the number waiting wins. A server limit of 1000
	// with 450 files waiting gives 200; a limit of 50 with 30 waiting gives 30.
	uint32_t limit = m_host->GetServerSoftFileLimit();
	if (limit == 0 || limit > MAX_OFFER_FILES) {
		limit = MAX_OFFER_FILES;
	}
	if (waiting.size() < limit) {
		limit = static_cast<uint32_t>(waiting.size());
	}
	if (limit == 0) {
		// The request is withdrawn only when a call finds no file waiting. After a packet was sent
		// it stays set, so that files beyond the limit get their turn in a later call.
		m_offerPending = false;
		return;
	}

	const uint32_t tcpFlags = m_host->GetServerTcpFlags();
	OfferEntryContext context;
	context.toServer = true;
	context.serverTcpFlags = tcpFlags;
	context.ownId = m_host->GetServerClientId() != 0 ? m_host->GetOwnDestCode() : 0;

	CMemFile data;
	// The count comes before the entries and must equal the number written by the loop, which is
	// why the limit was first cut to the number waiting.
	data.WriteUInt32(limit);
	for (uint32_t i = 0; i < limit; ++i) {
		waiting[i]->WriteOfferEntry(data, context);
		m_host->OnFileUpdated(waiting[i]);
	}

	auto packet = std::make_unique<CProtocolPacket>(data, OP_EDONKEYPROT, OP_OFFERFILES);
	// Packing comes before the size is taken, so the statistics count the bytes of the packed
	// form. Both must happen before the packet is moved to the host.
	if (tcpFlags & SRV_TCPFLG_COMPRESSION) {
		packet->Pack();
	}
	if (CStatisticsCore::StatNodes.UpOverheadServer) {
		CStatisticsCore::StatNodes.UpOverheadServer->AddPacket(packet->GetPacketSize());
	}
	m_host->SendToServer(std::move(packet));
}

// ---- Kademlia publishing

void CSharedFileList::Publish()
{
	PublishAt(static_cast<uint32_t>(std::time(nullptr)));
}

// Runs one publishing round for the given time. Nothing is published while Kademlia is
// disconnected, or when this node is unreachable and has no connected buddy to be contacted
// through.
void CSharedFileList::PublishAt(uint32_t now)
{
	CKadPublishTarget* kad = m_host->GetKadTarget();
	if (!kad || !kad->IsConnected()) {
		return;
	}
	if (kad->IsUnreachable() && !kad->HasConnectedBuddy()) {
		return;
	}
	if (GetCount() == 0 || !kad->IsPublishing()) {
		return;
	}

	// The three kinds are paced separately, each with its own limit of running searches and its
	// own next time, so a full set of keyword searches does not hold up sources or notes. Each
	// kind starts at most one search per call. The lock is taken again inside GetFileByIndex,
	// which needs it to be recursive.
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	if (kad->GetRunningSearches(Kademlia::STOREKEYWORD) < MAX_KEYWORD_SEARCHES
		&& now >= m_keywords->GetNextPublishTime()) {
		PublishKeyword(*kad, now);
	}
	if (kad->GetRunningSearches(Kademlia::STOREFILE) < MAX_SOURCE_SEARCHES && now >= m_nextSourcePublish) {
		PublishSource(*kad, now);
	}
	if (kad->GetRunningSearches(Kademlia::STORENOTES) < MAX_NOTES_SEARCHES && now >= m_nextNotesPublish) {
		PublishNotes(*kad, now);
	}
}

void CSharedFileList::PublishKeyword(CKadPublishTarget& kad, uint32_t now)
{
	// The index proposes one entry, possibly none, and only if its own time has come are its files
	// gathered. Downloads are left out. If no file remains, the entry's time is not moved and it
	// stays due.
	KadKeywordEntry* entry = m_keywords->GetNextEntry();
	if (entry && entry->nextPublish <= now) {
		std::vector<CKadId128> ids;
		size_t stopAt = 0;
		bool stopped = false;
		for (size_t i = 0; i < entry->files.size(); ++i) {
			const CKnownFile* file = entry->files[i];
			if (file->IsDownload()) {
				continue;
			}
			ids.push_back(KadIdFromHash(file->GetFileHash()));
			if (ids.size() > MAX_KEYWORD_FILES) {
				// A position in entry->files, not in ids, as skipped downloads count too. With 10
				// downloads among the first 160 files, the 151st id comes from index 160, and that
				// is where the list is rotated.
				stopAt = i;
				stopped = true;
				break;
			}
		}
		if (!ids.empty()) {
			const uint32_t searchId = kad.StartKeywordPublish(entry->kadId, entry->keyword, ids);
			// An id of 0 means that no search was started. Rotation, count and next time then stay
			// as they are, so the word is still due at a later step.
			if (searchId != 0) {
				AddDebugLogLineN(LOGCAT_KAD_PUBLISHING,
					(CTextFormatter(wxT("Search %d: Start publishing keyword '%s'")) % searchId % entry->keyword).GetString());
				if (stopped) {
					entry->RotateFiles(stopAt);
				}
				++entry->publishCount;
				entry->nextPublish = now + KEYWORD_REPUBLISH_SECONDS;
				AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
					(CTextFormatter(wxT("CSharedFileList::Publish keyword \"%s\" (%d refs)")) % entry->keyword
						% static_cast<int>(ids.size())).GetString());
			}
		}
	}
	// Set on every path, also when nothing was due, so the index is asked at most once in two
	// seconds.
	m_keywords->SetNextPublishTime(now + PUBLISH_STEP_SECONDS);
}

void CSharedFileList::PublishSource(CKadPublishTarget& kad, uint32_t now)
{
	// The position moves on by one per step whether or not the file was due. With 3 files it runs
	// 0, 1, 2, 3 and then starts over; at 3 no file is found and the step passes without a search.
	if (m_sourcePublishPos > m_files.size()) {
		m_sourcePublishPos = 0;
	}
	CKnownFile* file = GetFileByIndex(m_sourcePublishPos);
	if (file && file->IsSourcePublishDue(now)) {
		const CKadId128 id = KadIdFromHash(file->GetFileHash());
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST, (CTextFormatter(wxT("CSharedFileList::Publish file %s (ID: %s)"))
			% file->GetFileName().GetPrintableName() % id.HexText()).GetString());
		if (!kad.StartSourcePublish(id)) {
			AddDebugLogLineN(LOGCAT_KAD_PUBLISHING,
				(CTextFormatter(wxT("Start publishing file '%s'")) % file->GetFileName().GetPrintableName()).GetString());
			file->SetLastPublishTimeKadSrc(0);
		}
	}
	++m_sourcePublishPos;
	m_nextSourcePublish = now + PUBLISH_STEP_SECONDS;
}

void CSharedFileList::PublishNotes(CKadPublishTarget& kad, uint32_t now)
{
	// Same walk as for sources, but with a position and a time of its own, so neither disturbs the
	// other.
	if (m_notesPublishPos > m_files.size()) {
		m_notesPublishPos = 0;
	}
	CKnownFile* file = GetFileByIndex(m_notesPublishPos);
	if (file && file->IsNotesPublishDue(now)) {
		if (!kad.StartNotesPublish(KadIdFromHash(file->GetFileHash()))) {
			AddDebugLogLineN(LOGCAT_KAD_PUBLISHING,
				(CTextFormatter(wxT("Start publishing note for file '%s'")) % file->GetFileName().GetPrintableName()).GetString());
			file->SetNextPublishTimeKadNotes(0);
		}
	}
	++m_notesPublishPos;
	m_nextNotesPublish = now + PUBLISH_STEP_SECONDS;
}

// ---- AICH store

void CSharedFileList::QueueMissingAICHHashes(const std::set<CAICHHashValue>& storedMasterHashes)
{
	// Decides for each complete file whether its AICH tree must be computed. Having a master hash
	// is not enough: the store must contain that hash, or the file is hashed again. Unfinished
	// downloads are passed over.
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	for (const auto& entry : m_files) {
		CKnownFile* file = entry.second;
		if (file->IsIncomplete()) {
			continue;
		}
		CSHAHashSet* hashSet = file->GetAICHHashset();
		const AICHSetStatus status = hashSet->GetStatus();
		if ((status == AICH_HASHSETCOMPLETE || status == AICH_VERIFIED)
			&& storedMasterHashes.count(hashSet->GetMasterHash()) != 0) {
			// A master hash read back from known.met whose tree is in the
			// store: the tree can be loaded from there, nothing to rehash.
			hashSet->SetStatus(AICH_HASHSETCOMPLETE);
			continue;
		}
		// The status falls back to empty before the task is queued, so until hashing is done the
		// set does not pass as complete, the state that saving, loading and making recovery data
		// require.
		hashSet->SetStatus(AICH_EMPTY);
		m_host->QueueAICHHashing(file);
	}
}

// ---- folders

bool CSharedFileList::IsSharedDirIn(const CFilePath& folder, const std::vector<CFilePath>& shared) const
{
	// A configured folder that does not exist at the moment does not count as shared.
	if (!folder.DirExists()) {
		return false;
	}
	for (const CFilePath& dir : shared) {
		if (folder.IsSameDir(dir)) {
			return true;
		}
	}
	return false;
}

bool CSharedFileList::IsSharedDir(const CFilePath& folder) const
{
	// Uses the same folder set as the scan, so incoming folders are reported as shared too.
	return IsSharedDirIn(folder, GetScanDirs(false));
}

wxString CSharedFileList::GetPublicDirName(const CFilePath& folder)
{
	// The folders are fetched before the lock is taken, and the same copy serves for all the
	// parent checks below. An empty name is returned for a folder that is not shared.
	const std::vector<CFilePath> shared = GetScanDirs(false);
	if (!IsSharedDirIn(folder, shared)) {
		return wxString();
	}
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	// A folder keeps the name it was first given until the next reload, so repeated requests do
	// not use up further suffixes.
	for (const auto& entry : m_publicDirNames) {
		if (entry.second.IsSameDir(folder)) {
			return entry.first;
		}
	}

	wxFileName path = wxFileName::DirName(folder.GetPrintableName());
	wxArrayString components = path.GetDirs();
	// The root folder has no components and therefore gets no public name.
	if (components.IsEmpty()) {
		return wxString();
	}
	// Starts with the folder's own name. With /data/music and /data/music/live shared, the name
	// for the latter begins as "live", becomes "music/live" because the parent is shared, and
	// stops there because /data is not. Folders above the last shared parent do not appear in the
	// name.
	wxString candidate = components.Last();
	// Extend upwards while the parent folder is itself shared.
	for (size_t i = components.GetCount() - 1; i > 0; --i) {
		path.RemoveLastDir();
		if (!IsSharedDirIn(CFilePath(path.GetPath()), shared)) {
			break;
		}
		candidate = components[i - 1] + wxFileName::GetPathSeparator() + candidate;
	}

	// Registers the name if it is free. One already taken belongs to another folder, since this
	// folder's own name would have been found above.
	auto tryName = [&](const wxString& name) {
		if (m_publicDirNames.count(name)) {
			return false;
		}
		m_publicDirNames.emplace(name, folder);
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT, (CTextFormatter(wxT("Using public name '%s' for directory '%s'"))
			% name % folder.GetPrintableName()).GetString());
		return true;
	};
	if (tryName(candidate)) {
		return candidate;
	}
	// Two shared folders called "live" under unshared parents become "live" and "live_2". When all
	// 200 suffixes are taken as well, the folder gets an empty name.
	for (int suffix = 2; suffix <= MAX_PUBLIC_NAME_SUFFIX; ++suffix) {
		const wxString name = (CTextFormatter(wxT("%s_%i")) % candidate % suffix).GetString();
		if (tryName(name)) {
			return name;
		}
	}
	return wxString();
}

CFilePath CSharedFileList::GetDirForPublicName(const wxString& name) const
{
	// Resolves only names that GetPublicDirName has handed out since the last reload. Anything
	// else gives an empty path; the text is never interpreted as a path itself.
	std::lock_guard<std::recursive_mutex> lock(m_lock);
	const auto it = m_publicDirNames.find(name);
	return it == m_publicDirNames.end() ? CFilePath() : it->second;
}
