/*
 * Keeps the list of downloads and drives it: downloads come in from state files, links and search
 * results, a periodic tick processes them, and sources from links, Kad and known clients are
 * checked before they are attached. A recursive mutex guards the queued list, the completed list
 * and the link sources waiting for a lookup. Longer work is done on a copy of the list or with the
 * lock released, so code that comes back to a download asks ContainsFile or compares the list
 * entry again. Sources given by name are looked up one at a time, each answer starting the next
 * lookup.
 */
#include "files/DownloadQueue.h"

#include "app/App.h"
#include "app/AppCommon.h"
#include "app/IPFilter.h"
#include "app/LinkHandover.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "app/StatTree.h"
#include "app/UserEventCommands.h"
#include "base/DownloadCategory.h"
#include "base/Exceptions.h"
#include "base/FileHelpers.h"
#include "base/Helpers.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "base/KadId128.h"
#include "net/AsyncDNS.h"
#include "base/I2PAddress.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "servers/ED2KLink.h"
#include "servers/SearchFile.h"
#include "servers/SearchResultUpdates.h"
#include "servers/ServerClock.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"

#include <wx/dir.h>
#include <wx/intl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The low half of the millisecond clock: the stamps of the periodic jobs.
uint32_t NowMs()
{
	// The value wraps after about 49.7 days. The callers compare unsigned differences, which stay
	// right across one wrap.
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// Sources currently downloading or queued, and the others.
int CurrentSources(const CPartFile& file)
{
	// Both counts are made signed before subtracting, so a difference below zero stays negative
	// and does not become a huge number.
	return static_cast<int>(file.GetSourceCount()) - static_cast<int>(file.GetNotCurrentSourcesCount());
}

// The queue order: higher download priority first, then fewer current
// sources, then fewer other sources.
bool CompareDownloadOrder(const CPartFile* a, const CPartFile* b)
{
	if (a->GetDownloadPriority() != b->GetDownloadPriority()) {
		return a->GetDownloadPriority() > b->GetDownloadPriority();
	}
	const int currentA = CurrentSources(*a);
	const int currentB = CurrentSources(*b);
	if (currentA != currentB) {
		return currentA < currentB;
	}
	// Downloads equal in all three respects are ordered neither way, so the stable sort leaves
	// them in their previous order.
	return a->GetNotCurrentSourcesCount() < b->GetNotCurrentSourcesCount();
}

// A refused new client: a reference held over Destroy deletes it also when
// no list held it yet.
void DestroyClient(CPeerClient* client)
{
	CClientRef keep(client);
	client->Destroy();
}

// The number of download categories; category 0 always exists.
size_t CategoryCount()
{
	if (g_app && g_app->preferences) {
		// The maximum keeps category 0 usable even when the preferences report no categories.
		return std::max<size_t>(1, g_app->preferences->GetCatCount());
	}
	return 1;
}

// One source in the layout of a server's found-sources answer.
void WriteFoundSource(CMemFile& data, const CI2PAddress& destination)
{
	// The number of sources that follow. AddLinkSource appends an options byte, and possibly a
	// user hash, after the address.
	data.WriteUInt8(1);
	data.WriteAddress(destination);
}

void AddFoundSource(CPartFile& download, CMemFile& data, const CI2PAddress& serverDestination, uint32_t origin,
	bool withOptions)
{
	try {
		// Writing left the position at the end of the buffer; reading has to begin at the source
		// count.
		data.Seek(0);
		download.AddSourcesFromServer(data, serverDestination, origin, withOptions);
	} catch (const CVeskException& e) {
		// A source that cannot be read is only logged, so the caller goes on with the remaining
		// sources of the same link or search result.
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, e.what());
	}
}

// The number of a download's file name as a new download writes it ("001"
// of "001.part", "001.part.met", "001.part.met.bak" or "001.part.met.new");
// empty for any other name.
wxString DownloadNumberOf(const wxString& name)
{
	static const wxChar* const suffixes[] = {
		wxT(".part.met.new"), wxT(".part.met.bak"), wxT(".part.met"), wxT(".part")};
	for (const wxChar* suffix : suffixes) {
		wxString stem;
		if (!name.EndsWith(suffix, &stem)) {
			continue;
		}
		unsigned long number = 0;
		// The number is formatted again and must give the same text. "001" and "1000" pass, while
		// "1" would become "001" and "0012" would become "012", so both are refused. Digits too
		// long for an unsigned long are refused as well.
		if (stem.empty() || stem.find_first_not_of(wxT("0123456789")) != wxString::npos || !stem.ToULong(&number)
			|| wxString::Format(wxT("%03lu"), number) != stem) {
			return wxString();
		}
		return stem;
	}
	return wxString();
}

// Whether the data file exists and nothing was ever written into it: it is
// empty or nothing but holes. Anything else (a file system that cannot tell
// holes from data, a link, a folder) counts as holding data.
bool HoldsNoData(const CFilePath& path)
{
	const wxString name = path.GetFileSystemName();
	struct stat status;
	// lstat looks at the name itself, so a symbolic link is not a regular file here, whatever it
	// points to. O_NOFOLLOW below keeps that true if the name is replaced in between.
	if (::lstat(name.fn_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
		return false;
	}
	if (status.st_size == 0) {
		return true;
	}
	const int fd = ::open(name.fn_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
	if (fd < 0) {
		return false;
	}
	// Seeking for data from offset 0 fails with ENXIO when the file has none up to its end. Any
	// other error leaves the question open and therefore counts as data. A file system without
	// support for holes reports data at 0.
	const bool holes = ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
	::close(fd);
	return holes;
}

// Whether the file is a state file that can be read (name and size at
// least).
bool StateFileReads(const CFilePath& folder, const CFilePath& name)
{
	struct stat status;
	if (::lstat(folder.JoinPaths(name).GetFileSystemName().fn_str(), &status) != 0 || !S_ISREG(status.st_mode)
		|| status.st_size == 0) {
		return false;
	}
	// A throwaway object does the reading, so nothing of the attempt reaches the queue; a non-zero
	// result means the file could be read.
	CPartFile probe;
	return probe.LoadMetFile(folder, name, false, true) != 0;
}

// A download whose creation was cut short leaves its data file, never
// written, and at most state files that cannot be read (a ".new" of 0 bytes
// when it died while saving the first one). They keep the number taken for
// good; with no byte of data and no state that reads, nothing is lost by
// removing them. A data file that holds data is never removed, nor are
// state files without a data file. Only at start-up: no download is being
// created then.
void RemoveCreationLeftovers(const CFilePath& folder, const std::set<wxString>& loaded)
{
	std::set<wxString> numbers;
	CDirIterator dir(folder);
	if (!dir.IsOpened()) {
		return;
	}
	for (CFilePath name = dir.GetFirstFile(wxDIR_FILES | wxDIR_HIDDEN, wxT("*.part*")); name.IsOk();
		 name = dir.GetNextFile()) {
		const wxString number = DownloadNumberOf(name.GetFileSystemName());
		// One download shows up under several names, so the numbers are gathered in a set. Numbers
		// whose state loaded are left out, which keeps the files of active downloads away from the
		// removal below.
		if (!number.empty() && loaded.count(number) == 0) {
			numbers.insert(number);
		}
	}

	for (const wxString& number : numbers) {
		const CFilePath met(number + wxT(".part.met"));
		// This also skips numbers without a data file: lstat fails for them and HoldsNoData
		// answers false, so their state files stay.
		if (!HoldsNoData(folder.JoinPaths(CFilePath(number + wxT(".part"))))) {
			continue;
		}
		bool reads = false;
		for (const wxChar* suffix : {wxT(""), wxT(".bak"), wxT(".new")}) {
			// The state file, its backup and the unfinished save are tried in turn. One that reads
			// is enough to keep every file of the number, and the rest are then not tried.
			reads = reads || StateFileReads(folder, met.AppendExtension(suffix));
		}
		if (reads) {
			continue;
		}
		wxString removed;
		// The data file goes last. If the removal is cut short, it is still there at the next
		// start and the number is found again; with the data file gone first, the remaining state
		// files would be skipped from then on.
		for (const wxChar* suffix : {wxT(".part.met.new"), wxT(".part.met.bak"), wxT(".part.met"),
				 wxT(".part.met.seeds"), wxT(".part")}) {
			const wxString name = number + suffix;
			const wxString path = folder.JoinPaths(CFilePath(name)).GetFileSystemName();
			struct stat status;
			if (::lstat(path.fn_str(), &status) != 0) {
				continue;
			}
			if (::unlink(path.fn_str()) == 0) {
				removed += (removed.empty() ? wxT("") : wxT(", ")) + name;
			} else {
				AddDebugLogLineC(LOGCAT_DOWNLOAD_QUEUE, (CTextFormatter(wxT("Failed to remove '%s': %s")) % path %
					GetSystemErrorText()).GetString());
			}
		}
		if (!removed.empty()) {
			AddLogLineN((CTextFormatter(_("Removed leftovers of an unfinished download: %s")) % removed).GetString());
		}
	}
}

} // namespace

CDownloadQueue::CDownloadQueue() = default;

CDownloadQueue::~CDownloadQueue()
{
	std::deque<CPartFile*> files;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		// The list is emptied under the lock before any download is deleted, so lookups made
		// during the deletions find nothing. The deletions themselves run without the lock.
		// Completed entries are only dropped from their list, not deleted here.
		files.swap(m_files);
		m_completed.clear();
	}
	if (files.empty()) {
		return;
	}
	const unsigned count = static_cast<unsigned>(files.size());
	for (unsigned i = 0; i < count; ++i) {
		AddLogLineNS((CTextFormatter(_("Saving PartFile %u of %u")) % (i + 1) % count).GetString());
		delete files[i];
	}
	AddLogLineN(_("All PartFiles Saved."));
}

// ---- lookups

size_t CDownloadQueue::GetFileCount() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return m_files.size();
}

CPartFile* CDownloadQueue::GetFileByIndex(size_t index) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return index < m_files.size() ? m_files[index] : nullptr;
}

CPartFile* CDownloadQueue::GetFileByHash(const CMD4Digest& hash) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Queued downloads are searched before completed ones. A caller that needs a download still in
	// the queue has to check the result with ContainsFile, as AddFileLink and AddToResolve do.
	for (CPartFile* file : m_files) {
		if (file->GetFileHash() == hash) {
			return file;
		}
	}
	for (CPartFile* file : m_completed) {
		if (file->GetFileHash() == hash) {
			return file;
		}
	}
	return nullptr;
}

bool CDownloadQueue::ContainsFile(const CKnownFile* file) const
{
	if (!file) {
		return false;
	}
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Completed downloads are not counted as contained.
	return std::find(m_files.begin(), m_files.end(), file) != m_files.end();
}

CPartFile* CDownloadQueue::GetFileBySerial(uint64_t serial) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	for (CPartFile* file : m_files) {
		if (file->GetSerial() == serial) {
			return file;
		}
	}
	return nullptr;
}

CPartFile* CDownloadQueue::GetFileByKadSearchId(uint32_t searchId) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	for (CPartFile* file : m_files) {
		if (file->GetKadFileSearchID() == searchId) {
			return file;
		}
	}
	return nullptr;
}

void CDownloadQueue::CopyFileList(std::vector<CPartFile*>& out) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Appends to what the caller already has in the vector, queued downloads first and completed
	// ones after them.
	out.insert(out.end(), m_files.begin(), m_files.end());
	out.insert(out.end(), m_completed.begin(), m_completed.end());
}

size_t CDownloadQueue::GetResolveCount() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	return m_toResolve.size();
}

// ---- loading

CPartFile* CDownloadQueue::LoadPartFile(const CFilePath& folder, const CFilePath& name)
{
	// Held by a unique_ptr so that an exception from LoadMetFile, which LoadDownloads catches,
	// frees the half-read object. On success the caller becomes the owner.
	std::unique_ptr<CPartFile> file(new CPartFile());
	// Without a state file (a save of a new download was cut short before
	// its rename) only the backups can be read.
	if (folder.JoinPaths(name).FileExists()) {
		if (file->LoadMetFile(folder, name, false)) {
			return file.release();
		}
		// What the first attempt read is not to be mixed into the backup's.
		file.reset(new CPartFile());
	}
	if (file->LoadMetFile(folder, name, true)) {
		return file.release();
	}
	return nullptr;
}

void CDownloadQueue::LoadDownloads(const CFilePath& folder)
{
	AddLogLineNS((CTextFormatter(_("Loading temp files from %s.")) % folder.GetPrintableName()).GetString());

	std::vector<CFilePath> names;
	CDirIterator dir(folder);
	if (dir.IsOpened()) {
		for (CFilePath name = dir.GetFirstFile(wxDIR_FILES, wxT("*.part.met")); name.IsOk(); name = dir.GetNextFile()) {
			names.push_back(name);
		}
		// A state file written in full whose save was cut short before the
		// rename, with no state file beside it: the only state of the data
		// file beside it. One that does not read (cut short while it was
		// written) is no download's, nor is one without a data file.
		for (CFilePath name = dir.GetFirstFile(wxDIR_FILES, wxT("*.part.met.new")); name.IsOk();
			 name = dir.GetNextFile()) {
			// "003.part.met.new" becomes "003.part.met", and removing one more extension gives the
			// data file "003.part". The name without ".new" goes into the list; LoadPartFile then
			// finds no such file and turns to the backups.
			const CFilePath met = name.RemoveExtension();
			if (!folder.JoinPaths(met).FileExists() && folder.JoinPaths(met.RemoveExtension()).FileExists()
				&& StateFileReads(folder, name)) {
				names.push_back(met);
			}
		}
	}
	// A directory is read in no particular order. Sorting makes the load order repeatable and
	// decides which of two downloads with the same hash is kept: the first by name.
	std::sort(names.begin(), names.end());

	// The numbers of the state files that loaded (duplicates too).
	std::set<wxString> loadedNumbers;
	const unsigned count = static_cast<unsigned>(names.size());
	for (unsigned i = 0; i < count; ++i) {
		AddLogLineNS((CTextFormatter(_("Loading PartFile %u of %u")) % (i + 1) % count).GetString());
		CPartFile* file = nullptr;
		try {
			// An exception leaves file null, so it ends in the same error messages as a plain
			// failure and the loop goes on with the next name.
			file = LoadPartFile(folder, names[i]);
		} catch (const CVeskException& e) {
			AddLogLineC(e.what());
		}
		if (file) {
			// Done before the duplicate check, so the files of a skipped duplicate are not taken
			// for leftovers. A name without a download number adds an empty string, which the
			// leftover scan does not look up.
			loadedNumbers.insert(DownloadNumberOf(names[i].GetFileSystemName()));
		}
		if (!file) {
			AddLogLineN((CTextFormatter(_("ERROR: Failed to load backup file. Search %s for .part.met recovery solutions.")) %
				ForumURL).GetString());
			AddLogLineCS((CTextFormatter(_("ERROR: Failed to load PartFile '%s'")) % names[i].GetPrintableName())
				.GetString());
			continue;
		}
		if (CheckAlreadyHave(file->GetFileHash())) {
			AddLogLineC((CTextFormatter(_("WARNING: Duplicate partfile with hash '%s' found, skipping: %s")) %
				file->GetFileHash().Encode() % names[i].GetPrintableName()).GetString());
			// The duplicate has not entered the queue yet, so it still belongs to this function.
			delete file;
			continue;
		}
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			// From here on the queue owns the download. The lock ends with this block, before the
			// observers and the GUI are told.
			m_files.push_back(file);
		}
		NotifyObservers(EventType(EventType::INSERTED, file));
		VeskNotify::DispatchWithPartFile(VeskNotify::AddDownload, file);
	}
	RemoveCreationLeftovers(folder, loadedNumbers);
	AddLogLineNS(_("All PartFiles Loaded."));

	const size_t loaded = GetFileCount();
	if (loaded > 0) {
		AddLogLineN((CTextFormatter(wxPLURAL("Found %u part file", "Found %u part files", loaded)) %
			static_cast<unsigned>(loaded)).GetString());
		SortByPriority();
		CheckDiskSpace(folder);
		VeskNotify::DispatchWithoutArguments(VeskNotify::RefreshAllCategoryTitles);
	} else {
		AddLogLineN(_("No part files found"));
	}
}

// ---- adding and removing downloads

bool CDownloadQueue::CheckAlreadyHave(const CMD4Digest& hash)
{
	// The answer is not the only effect: a complete shared file that has vanished from the disk is
	// taken off the shared list on the way. The shared files are asked first, then the queued and
	// completed downloads.
	if (g_app && g_app->sharedFiles) {
		if (CKnownFile* shared = g_app->sharedFiles->GetFileByHash(hash)) {
			if (!shared->IsComplete()) {
				AddLogLineC((CTextFormatter(_("You are already trying to download the file '%s'")) %
					shared->GetFileName().GetPrintableName()).GetString());
				return true;
			}
			if (shared->GetFullName().FileExists()) {
				AddLogLineC((CTextFormatter(_("You already have the file '%s'")) %
					shared->GetFileName().GetPrintableName()).GetString());
				return true;
			}
			// Gone from the disk: it may be downloaded again.
			g_app->sharedFiles->RemoveFile(shared);
		}
	}
	if (CPartFile* download = GetFileByHash(hash)) {
		AddLogLineC((CTextFormatter(_("You are already trying to download the file %s")) %
			download->GetFileName().GetPrintableName()).GetString());
		return true;
	}
	return false;
}

bool CDownloadQueue::AddDownload(CPartFile* download, bool paused, uint32_t category)
{
	// False means the download was not taken and still belongs to the caller; after true the queue
	// owns it. Callers therefore pass the plain pointer of a unique_ptr and release it only on
	// success.
	if (!download || CheckAlreadyHave(download->GetFileHash())) {
		return false;
	}
	if (download->GetStatus(true) == PS_ALLOCATING) {
		// A download whose space is still being allocated is paused whatever the caller asked for.
		// Otherwise a request to add it paused is honoured only when the queue already holds
		// something, so the first download of an empty queue starts.
		download->Pause();
	} else if (paused && GetFileCount() > 0) {
		download->Stop();
	}
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		m_files.push_back(download);
		// The sort takes the same mutex again, which works because it is recursive.
		SortByPriority();
	}
	NotifyObservers(EventType(EventType::INSERTED, download));

	// An invalid category does not refuse the download; it stays in the queue with the category it
	// already had.
	if (category < CategoryCount()) {
		download->SetCategory(static_cast<uint8_t>(category));
		download->SaveMetFile();
	} else {
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Tried to add download into invalid category."));
	}

	VeskNotify::DispatchWithPartFile(VeskNotify::AddDownload, download);
	UpdateSearchResultStatus(download->GetFileHash());
	AddLogLineC((CTextFormatter(_("Downloading %s")) % download->GetFileName().GetPrintableName()).GetString());
	return true;
}

void CDownloadQueue::RemoveCompletedEntries(const std::vector<uint32_t>& ecids)
{
	for (const uint32_t ecid : ecids) {
		CPartFile* removed = nullptr;
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			for (auto it = m_completed.begin(); it != m_completed.end(); ++it) {
				if ((*it)->GetECID() == ecid) {
					removed = *it;
					m_completed.erase(it);
					break;
				}
			}
		}
		if (removed) {
			// The object is not deleted here. It gets its new ECID before the removal is
			// announced, and both happen after the lock is released.
			removed->RenewECID();
			VeskNotify::DispatchWithPartFile(VeskNotify::RemoveDownload, removed);
		}
	}
}

void CDownloadQueue::RemoveDownload(CPartFile* download, bool keepAsCompleted)
{
	if (!download) {
		return;
	}
	// Observers are told while the download is still in the list.
	NotifyObservers(EventType(EventType::REMOVED, download));
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Nothing happens to the list when the download is not in it, and the object is not deleted. A
	// download kept as completed can still be found by its hash.
	m_files.erase(std::remove(m_files.begin(), m_files.end(), download), m_files.end());
	if (keepAsCompleted) {
		m_completed.push_back(download);
	}
}

CPartFile* CDownloadQueue::FindNextFile(bool sameCategory, uint8_t category) const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	CPartFile* best = nullptr;
	for (CPartFile* file : m_files) {
		// Only paused downloads are candidates; a stopped or failed one with another status is
		// passed over.
		if (file->GetStatus() != PS_PAUSED || (sameCategory && file->GetCategory() != category)) {
			continue;
		}
		if (!best) {
			best = file;
		} else if (CPreferenceStore::StartNextFileAlpha) {
			const int order = file->GetFileName().GetPrintableName().CmpNoCase(best->GetFileName().GetPrintableName());
			// The name decides, without regard to case, and priority only breaks a tie between
			// equal names.
			if (order < 0 || (order == 0 && file->GetDownloadPriority() > best->GetDownloadPriority())) {
				best = file;
			}
		} else if (file->GetDownloadPriority() > best->GetDownloadPriority()) {
			best = file;
		}
	}
	return best;
}

bool CDownloadQueue::StartNextFile(const CPartFile* finished)
{
	if (!CPreferenceStore::StartNextFile) {
		return false;
	}
	CPartFile* next = nullptr;
	if (CPreferenceStore::StartNextFileSameCat && finished) {
		next = FindNextFile(true, finished->GetCategory());
	}
	if (!next) {
		// Second attempt over all categories. It runs when the finished download's category has
		// nothing paused, when the preference for the same category is off, or when no finished
		// download was given.
		next = FindNextFile(false, 0);
	}
	if (!next) {
		return false;
	}
	next->Resume();
	return true;
}

void CDownloadQueue::SetActiveTimeRunning(bool running)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	for (CPartFile* file : m_files) {
		const uint8_t status = file->GetStatus();
		// Downloads in other states, such as paused ones, are left untouched.
		if (status == PS_READY || status == PS_EMPTY) {
			file->SetActiveTimeRunning(running);
		}
	}
}

void CDownloadQueue::OnCategoryRemoved(uint8_t category)
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	for (CPartFile* file : m_files) {
		file->OnCategoryRemoved(category);
	}
	for (CPartFile* file : m_completed) {
		file->OnCategoryRemoved(category);
	}
}

void CDownloadQueue::ApplyCategoryCommand(int categoryFilter, int command)
{
	// The matches are gathered first because a delete changes m_files, which would invalidate a
	// running iteration over it.
	std::vector<CPartFile*> matching;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		for (CPartFile* file : m_files) {
			if (file->MatchesCategoryFilter(categoryFilter)) {
				matching.push_back(file);
			}
		}
	}
	for (CPartFile* file : matching) {
		// A command may take downloads out of the queue (a delete does).
		if (!ContainsFile(file)) {
			continue;
		}
		switch (command) {
			case 6007:
				file->Delete();
				break;
			case 6008:
				file->Stop();
				break;
			case 6009:
				file->Resume();
				break;
			case 6010:
				file->Pause();
				break;
			default:
				// An unknown command does the same nothing for every download, so the loop ends at
				// the first one.
				return;
		}
	}
}

void CDownloadQueue::EndServerUDPRequests()
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Counts as a ping made just now, so Process waits a full STATUS_PING_SPACING_MS from this
	// moment before it sends the next one.
	m_statusPinged = true;
	m_lastStatusPing = GetServerTicks();
}

uint64_t CDownloadQueue::GetLastServerUDPRequest() const
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Zero stands for no request so far; the stamp itself has no meaning until m_statusPinged is
	// set.
	return m_statusPinged ? m_lastStatusPing : 0;
}

void CDownloadQueue::OnObserverAttached(ObserverType* observer)
{
	CObservableQueue<CPartFile*>::OnObserverAttached(observer);
	EventType::ValueList files;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		files.assign(m_files.begin(), m_files.end());
	}
	// Only the new observer gets the initial list. The event points at a local vector, so an
	// observer that needs the list after the call has to copy it.
	NotifyObservers(EventType(EventType::INITIAL, &files), observer);
}

// ---- the core tick

uint32_t CDownloadQueue::ComputeSpeedFactor(uint32_t maxDownloadKBps, uint32_t lastRate)
{
	// Zero is returned without a download limit or when the last rate was 1500 or less, too low to
	// derive a factor from.
	if (maxDownloadKBps == 0 || lastRate <= 1500) {
		return 0;
	}
	// The limit in bytes per second as a percentage of the last rate. With a limit of 100 and a
	// rate of 51200 this is 10240000 / 51201 = 199; at a rate of 204800 it is 49, raised to 50
	// below. The product is made in 64 bits because limits above 41943 would overflow 32.
	const uint64_t factor = static_cast<uint64_t>(maxDownloadKBps) * 102400 / (static_cast<uint64_t>(lastRate) + 1);
	return static_cast<uint32_t>(std::min<uint64_t>(200, std::max<uint64_t>(50, factor)));
}

void CDownloadQueue::ComputeSourceLimits(std::vector<uint16_t> counts, uint32_t& rare, uint32_t& common)
{
	// The counts were passed by value, so sorting them does not disturb the caller's vector.
	std::sort(counts.begin(), counts.end());
	// A count less one, at least 1.
	const auto lessOne = [](uint16_t value) -> uint32_t { return value == 0 ? 1 : value - 1u; };
	const size_t n = counts.size();
	if (n == 0) {
		rare = DefaultRareFileLimit;
		common = DefaultCommonFileLimit;
	} else if (n == 1) {
		// A single download with 7 sources gives the limits 8 and 9, so its own count lies below
		// both.
		rare = counts[0] + 1u;
		common = rare + 1;
	} else if (n == 2) {
		rare = lessOne(counts[1]);
		common = rare + 1;
	} else {
		// The limits come from the quarter point and from the middle of what lies above it. For
		// the sorted counts 1, 3, 5, 8, 12, 20, 30, 50, q is 2 and m is 3, so rare is 5 - 1 = 4
		// and common is 20 - 1 = 19. From three counts up, q + m stays below n.
		const size_t q = n / 4;
		const size_t m = (n - q) / 2;
		rare = lessOne(counts[q]);
		common = lessOne(counts[q + m]);
	}
}

void CDownloadQueue::Process()
{
	// A unique_lock, because the mutex is released around the work of each download and around the
	// status ping, and taken again afterwards.
	std::unique_lock<std::recursive_mutex> lock(m_mutex);

	// Uses the rate summed up by the previous tick, so it has to come before m_downloadRate is
	// cleared.
	const uint32_t speedFactor = ComputeSpeedFactor(CPreferenceStore::MaxDownload, m_downloadRate);
	++m_tickCounter;
	m_downloadRate = 0;

	uint32_t rateSum = 0;
	bool anyActive = false;
	std::vector<uint16_t> sourceCounts;
	// The loop goes by index and asks the size again each time, since the list may change while
	// the lock is released; an iterator could become invalid.
	for (size_t i = 0; i < m_files.size(); ++i) {
		CPartFile* file = m_files[i];
		// The download works without the queue lock, so other threads can use the queue meanwhile.
		lock.unlock();
		const uint8_t status = file->GetStatus();
		if (status != PS_ERROR && status != PS_INSUFFICIENT && status != PS_PAUSED && status != PS_COMPLETE) {
			anyActive = true;
		}
		try {
			if (status == PS_READY || status == PS_EMPTY) {
				rateSum += file->Process(speedFactor, m_tickCounter);
			} else {
				file->ProcessInactive();
			}
		} catch (const CVeskException& e) {
			// One download's failure does not stop the others.
			AddLogLineC(e.what());
		}
		lock.lock();
		// Processing may have taken the download out of the queue.
		if (i < m_files.size() && m_files[i] == file && !file->IsPaused() && !file->IsStopped()) {
			// Paused and stopped downloads are left out, so the limits for rare and common files
			// reflect only those that are running.
			sourceCounts.push_back(file->GetSourceCount());
		}
	}

	if (CPreferenceStore::PreventSleepWhileDownloading) {
		const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
		const uint64_t uploaded = nodes.SessionUploaded ? nodes.SessionUploaded->GetValue() : 0;
		const uint64_t downloaded = nodes.SessionDownloaded ? nodes.SessionDownloaded->GetValue() : 0;
		// The system is also kept awake when nothing is active, as long as the session has
		// uploaded less than it downloaded. Missing statistics nodes count as 0.
		if (anyActive || uploaded < downloaded) {
			PreventSystemSleep();
		} else {
			AllowSystemSleep();
		}
	} else {
		AllowSystemSleep();
	}

	// Without any counted download this sets the default limits.
	ComputeSourceLimits(sourceCounts, m_rareFileLimit, m_commonFileLimit);
	m_downloadRate = rateSum;

	// On the fifth tick of ten the next server's status is pinged while the
	// server connection has its datagram socket, at most once in
	// STATUS_PING_SPACING_MS (on the server clock, as the pings' own ages).
	if (m_tickCounter == 5 && g_app && g_app->serverList && g_app->serverConnection
		&& g_app->serverConnection->HasUDPSocket()) {
		const uint64_t now = GetServerTicks();
		if (!m_statusPinged || now - m_lastStatusPing > STATUS_PING_SPACING_MS) {
			// The stamp is set before the lock is released for sending, so the spacing is already
			// in force when another thread gets the lock.
			m_statusPinged = true;
			m_lastStatusPing = now;
			CServerList* servers = g_app->serverList;
			lock.unlock();
			servers->SendNextStatusPing();
			lock.lock();
		}
	}
	// The counter runs from 1 to 10. The reset comes after the downloads were processed, so they
	// do see the value 10.
	if (m_tickCounter >= 10) {
		m_tickCounter = 0;
	}

	const uint32_t now = NowMs();
	// Sorts at once when no sort has been made yet, otherwise when the last one is more than ten
	// seconds old.
	if (!m_lastSortTime || now - *m_lastSortTime > 10000) {
		SortByPriority();
	}
	// The disk check and the links file may pause, resume or add downloads, so they run without
	// the queue lock.
	lock.unlock();
	CheckDiskSpace(CPreferenceStore::TempDir);

	if (!m_linksChecked || NowMs() - m_lastLinksCheck >= 1000) {
		if (g_app) {
			ReadLinksFile(g_app->GetCommon().GetLinksFilePath());
		}
		m_linksChecked = true;
		// Stamped after the read, so the second of waiting begins when the read has ended.
		m_lastLinksCheck = NowMs();
	}
}

void CDownloadQueue::SortByPriority()
{
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	// Any sort restarts the ten seconds Process waits, including the one made when a download is
	// added.
	m_lastSortTime = NowMs();
	std::stable_sort(m_files.begin(), m_files.end(), CompareDownloadOrder);
}

uint64_t CDownloadQueue::GetMinFreeSpace()
{
	if (CPreferenceStore::CheckDiskspace && CPreferenceStore::MinFreeDiskSpace >= 10) {
		// The setting is in units of 1048576 bytes and counts only from 10 up: 10 gives 10485760
		// bytes, while 9 is ignored and the size of one part is used.
		return static_cast<uint64_t>(CPreferenceStore::MinFreeDiskSpace) * 1048576;
	}
	return PARTSIZE;
}

void CDownloadQueue::CheckDiskSpace(const CFilePath& folder)
{
	std::vector<CPartFile*> files;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		const uint32_t now = NowMs();
		// All callers share this one stamp whatever folder they pass, so the check made after
		// loading also delays the first one of the tick by a minute.
		if (m_diskSpaceChecked && now - m_lastDiskSpaceCheck < 60000) {
			return;
		}
		m_diskSpaceChecked = true;
		m_lastDiskSpaceCheck = now;
		files.assign(m_files.begin(), m_files.end());
	}

	const int64_t freeSpace = folder.GetFreeSpaceAt();
	// A negative value means the free space could not be found out; the downloads are then left as
	// they are.
	if (freeSpace < 0) {
		return;
	}
	const uint64_t free = static_cast<uint64_t>(freeSpace);
	const uint64_t minimum = GetMinFreeSpace();
	if (free < minimum) {
		// Run at every check that finds too little space, not just at the first.
		RunUserEventCommands(CUserEventTable::OutOfDiskSpace, wxString(wxT("Temporary partition")));
	}

	for (CPartFile* file : files) {
		// The list was copied and the lock is gone, so a download may have left the queue since;
		// its pointer must not be used then.
		if (!ContainsFile(file)) {
			continue;
		}
		const uint8_t status = file->GetStatus(true);
		if (status == PS_ERROR || status == PS_COMPLETING || status == PS_COMPLETE) {
			continue;
		}
		if (free < minimum) {
			if (!file->IsPaused()) {
				file->Pause(true);
			}
		} else if (file->IsInsufficientDiskSpace()) {
			const uint64_t needed = file->GetNeededSpace();
			// The first comparison keeps the unsigned subtraction from wrapping. With 500 MB free,
			// 450 MB needed and a minimum of 100 MB, 50 MB would remain and the download stays
			// paused.
			if (free > needed && free - needed > minimum) {
				file->Resume();
			}
		}
	}
}

// ---- links

void CDownloadQueue::ReadLinksFile(const CFilePath& path)
{
	ReadED2KLinksFile(path, [this](const wxString& link, uint32_t category) {
		// One bad line must not keep the others (or the next read) from
		// running.
		try {
			AddLinkFromText(link, category);
		} catch (const CVeskException& e) {
			AddLogLineC(e.what());
		}
	});
}

bool CDownloadQueue::AddLinkFromText(const wxString& text, uint32_t category)
{
	wxString link = text;
	if (link.StartsWith(wxT("magnet:"))) {
		// The converted link then goes through the same protocol test as any other. An empty
		// result means the magnet link has no eD2k form.
		link = CdarnoAppCommon::MagnetToED2KLink(text);
		if (link.empty()) {
			AddLogLineC((CTextFormatter(_("Cannot convert magnet link to eD2k: %s")) % ShowControlCharacters(text)).GetString());
			return false;
		}
	}
	if (!link.StartsWith(wxT("ed2k://"))) {
		AddLogLineC((CTextFormatter(_("Unknown protocol of link: %s")) % ShowControlCharacters(link)).GetString());
		return false;
	}
	return AddED2KLink(link, category);
}

bool CDownloadQueue::AddED2KLink(const wxString& text, uint32_t category)
{
	wxString linkText = text;
	// Surrounding blanks go first, because the test for the final slash looks at the last
	// character. A link without that slash gets one before it is parsed.
	linkText.Trim(true).Trim(false);
	if (!linkText.EndsWith(wxT("/"))) {
		linkText += wxT("/");
	}
	std::unique_ptr<CED2KLink> link;
	try {
		link = CED2KLink::ParseLink(linkText);
	} catch (const wxString& error) {
		AddLogLineC((CTextFormatter(_("Invalid eD2k link! ERROR: %s")) % ShowControlCharacters(error)).GetString());
		return false;
	} catch (const CVeskException& e) {
		AddLogLineC((CTextFormatter(_("Invalid eD2k link! ERROR: %s")) % ShowControlCharacters(e.what())).GetString());
		return false;
	}
	if (!link) {
		return false;
	}
	// The casts below rely on the kind naming the actual class of the link. The category is used
	// for file links only.
	switch (link->GetKind()) {
		case ED2KLINK_SERVERLIST: {
			const CED2KServerListLink& serverList = static_cast<const CED2KServerListLink&>(*link);
			return g_app && g_app->serverList && g_app->serverList->DownloadServerMet(serverList.GetAddress());
		}
		case ED2KLINK_SERVER:
			return AddServerLink(static_cast<const CED2KServerLink&>(*link));
		case ED2KLINK_FILE:
			return AddFileLink(static_cast<const CED2KFileLink&>(*link), category);
	}
	return false;
}

bool CDownloadQueue::AddServerLink(const CED2KServerLink& link)
{
	if (!g_app || !g_app->serverList) {
		return false;
	}
	// The unique_ptr deletes the server when the list refuses it. After success the list owns it,
	// so the pointer is released before anything else is done.
	std::unique_ptr<CServer> server(new CServer(link.GetAddress()));
	// A server without a full destination is listed under the name from the link.
	server->name = link.GetAddress().IsValid() ? link.GetAddress().GetShortHexText() : link.GetAddress().GetName();
	if (!g_app->AddServerToList(server.get(), true)) {
		return false;
	}
	server.release();
	g_app->serverList->SaveServerMet();
	return true;
}

bool CDownloadQueue::CheckLargeFile(uint64_t size, uint32_t category) const
{
	if (size <= OLD_MAX_FILE_SIZE) {
		return true;
	}
	if (!IsLargeFileCapable(CPreferenceStore::TempDir)) {
		AddLogLineC(_("Filesystem for Temp directory cannot handle large files."));
		return false;
	}
	// The folder of the category takes the place of the general one. Both this folder and the Temp
	// folder have to be able to hold the file.
	CFilePath incoming = CPreferenceStore::IncomingDir;
	if (g_app && g_app->preferences) {
		if (const DownloadCategory* cat = g_app->preferences->GetCategory(category)) {
			incoming = cat->incoming;
		}
	}
	if (!IsLargeFileCapable(incoming)) {
		AddLogLineC(_("Filesystem for Incoming directory cannot handle large files."));
		return false;
	}
	return true;
}

bool CDownloadQueue::IsLargeFileCapable(const CFilePath& folder)
{
	const int type = GetFilesystemType(folder);
	// The list names the types that cannot hold large files, so a file system of any other type
	// counts as capable.
	return type != FilesystemFAT && type != 2 && type != 3 && type != 4;
}

bool CDownloadQueue::AddFileLink(const CED2KFileLink& link, uint32_t category)
{
	CPartFile* download = nullptr;
	// True can mean a shared file, a completed download or a queued one. Only for a queued one
	// does the link continue, so a repeated link adds its sources to the running download.
	if (CheckAlreadyHave(link.GetHash())) {
		download = GetFileByHash(link.GetHash());
		if (!ContainsFile(download)) {
			// Complete already: nothing to add the sources to.
			return false;
		}
	} else {
		if (!CheckLargeFile(link.GetSize(), category)) {
			return false;
		}
		std::unique_ptr<CPartFile> created;
		try {
			created.reset(new CPartFile(&link));
		} catch (const CVeskException& e) {
			AddLogLineC(e.what());
			return false;
		}
		// Creation can also fail without an exception and then shows only in the status. The
		// unique_ptr deletes the object in that case.
		if (created->GetStatus(true) == PS_ERROR) {
			return false;
		}
		if (!AddDownload(created.get(), CPreferenceStore::AddNewFilesPaused, category)) {
			return false;
		}
		download = created.release();
	}

	if (link.HasAICHHash()) {
		CSHAHashSet* hashSet = download->GetAICHHashset();
		// When the link's hash differs from the master hash already set, it replaces it, and the
		// block hashes kept for the old one are freed because they do not belong to the new root.
		if (!hashSet->HasValidMasterHash() || !(hashSet->GetMasterHash() == link.GetAICHHash())) {
			hashSet->SetMasterHash(link.GetAICHHash(), AICH_VERIFIED);
			hashSet->FreeHashSet();
		}
	}

	for (const CED2KFileLink::SourceEntry& source : link.GetSources()) {
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE,
			wxT("Adding source for ED2K link: dest=") + ShowControlCharacters(source.addr.Left(9)));
		AddToResolve(link.GetHash(), source.addr, source.hash, source.cryptOptions);
	}
	return true;
}

void CDownloadQueue::AddSearchResult(uint8_t category, const CSearchFile* result)
{
	// The order matters: the null test protects the calls after it, and the folders are checked
	// only for a file that is not there yet.
	if (!result || CheckAlreadyHave(result->GetFileHash()) || !CheckLargeFile(result->GetFileSize(), category)) {
		return;
	}
	std::unique_ptr<CPartFile> created;
	try {
		created.reset(new CPartFile(result));
	} catch (const CInvalidPacket&) {
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Search-result contained invalid tags, could not add"));
		return;
	} catch (const CVeskException& e) {
		AddLogLineC(e.what());
		return;
	}
	if (created->GetStatus(true) == PS_ERROR) {
		return;
	}
	if (!AddDownload(created.get(), CPreferenceStore::AddNewFilesPaused, category)) {
		return;
	}
	CPartFile* download = created.release();

	// The client the result came from is added first, then the other clients found with it. Each
	// gets a buffer of its own because the server destination can differ from one to the next.
	if (result->GetClientDest().IsValid()) {
		CMemFile data;
		WriteFoundSource(data, result->GetClientDest());
		AddFoundSource(*download, data, result->GetServerDest(), SO_SEARCH_RESULT, false);
	}
	for (const CSearchFile::Source& source : result->GetClients()) {
		if (!source.destination.IsValid()) {
			continue;
		}
		CMemFile data;
		WriteFoundSource(data, source.destination);
		// No options byte was written, hence false for withOptions.
		AddFoundSource(*download, data, source.serverDestination, SO_SEARCH_RESULT, false);
	}
}

// ---- link sources

void CDownloadQueue::AddToResolve(const CMD4Digest& hash, const wxString& destination, const wxString& userHash,
	uint8_t cryptOptions)
{
	CPartFile* download = GetFileByHash(hash);
	if (!ContainsFile(download)) {
		return;
	}
	// The entry stores the file hash and not the pointer. A lookup may take a while, and
	// AddLinkSource finds the download by its hash again or drops the source when it is gone.
	LinkSourceToResolve entry;
	entry.fileHash = hash;
	entry.destination = destination;
	entry.userHash = userHash;
	entry.cryptOptions = cryptOptions;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		m_toResolve.push_back(entry);
	}
	ResolveNextSources();
}

void CDownloadQueue::ResolveNextSources()
{
	// Entries that need no lookup are handled in this loop one after another. It ends when the
	// list is empty or a name has to be looked up.
	for (;;) {
		LinkSourceToResolve entry;
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			if (m_lookupRunning || m_toResolve.empty()) {
				return;
			}
			// The entry is copied but stays at the front. While a lookup runs, OnHostnameResolved
			// relies on finding its entry there.
			entry = m_toResolve.front();
		}

		bool isName = false;
		CI2PAddress destination;
		bool usable = false;
		try {
			destination = CI2PAddress(entry.destination);
			isName = destination.IsNameOnly();
			// Stays false when the constructor throws, so text that is no destination at all is
			// dropped below like an invalid one.
			usable = isName || destination.IsValid();
		} catch (const CI2PAddress::DataFormatException&) {
		}
		if (!usable) {
			AddLogLineC((CTextFormatter(wxT("CDownloadQueue::AddToResolve : DataFormatException in i2p destination %s\n")) %
				ShowControlCharacters(entry.destination)).GetString());
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			m_toResolve.pop_front();
			continue;
		}
		if (!isName) {
			{
				std::lock_guard<std::recursive_mutex> lock(m_mutex);
				m_toResolve.pop_front();
			}
			// A full destination needs no lookup. The entry is taken off the list first, and the
			// source is added without the lock.
			AddLinkSource(entry, destination);
			continue;
		}
		{
			std::lock_guard<std::recursive_mutex> lock(m_mutex);
			// Set before the lookup starts, because OnHostnameResolved ignores an answer that
			// comes while this is false.
			m_lookupRunning = true;
		}
		// The lookup deletes itself once it has reported.
		(new CAsyncDNS(entry.destination, CAsyncDNS::SOURCE_LOOKUP, nullptr))->Run();
		return;
	}
}

void CDownloadQueue::OnHostnameResolved(const CI2PAddress& destination)
{
	AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE,
		wxString::Format(wxT("OnHostnameResolved %x"), static_cast<unsigned>(destination.hashCode())));
	LinkSourceToResolve entry;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		// A result nobody here waits for (no lookup of ours is running).
		if (!m_lookupRunning || m_toResolve.empty()) {
			return;
		}
		m_lookupRunning = false;
		// The answer does not say which name it belongs to. As only one lookup runs at a time, it
		// belongs to the front entry.
		entry = m_toResolve.front();
		m_toResolve.pop_front();
	}
	// An invalid destination is a failed lookup: its entry is already removed, and the next one
	// gets its turn below.
	if (destination.IsValid()) {
		AddLinkSource(entry, destination);
	}
	ResolveNextSources();
}

void CDownloadQueue::AddLinkSource(const LinkSourceToResolve& entry, const CI2PAddress& destination)
{
	CPartFile* download = GetFileByHash(entry.fileHash);
	if (!ContainsFile(download)) {
		return;
	}
	uint8_t options = entry.cryptOptions;
	CMD4Digest userHash;
	// Bit 0x80 announces a user hash after the options. When the hash cannot be decoded the bit is
	// cleared, or the reader would expect bytes that are not there: 0x83 becomes 0x03.
	if ((options & 0x80) && !userHash.Decode(entry.userHash)) {
		// The link promised a user hash it does not carry.
		options &= 0x7F;
	}
	CMemFile data;
	WriteFoundSource(data, destination);
	// Address, options and then the optional hash is the order the reader expects when withOptions
	// is true.
	data.WriteUInt8(options);
	if (options & 0x80) {
		data.WriteHash(userHash);
	}
	AddFoundSource(*download, data, CI2PAddress::null, SO_LINK, true);
}

// ---- sources

bool CDownloadQueue::PassesCryptRules(const CPeerClient& client)
{
	// Encryption needs support on both sides and the client's user hash. This test covers a client
	// that insists on it, the next one our own setting that does.
	if (client.RequiresCryptLayer() && (!CPreferenceStore::IsClientCryptLayerSupported || !client.HasValidHash())) {
		return false;
	}
	if (IsClientCryptLayerRequired() && (!client.SupportsCryptLayer() || !client.HasValidHash())) {
		return false;
	}
	return true;
}

bool CDownloadQueue::IsSourceBlocked(CPartFile* download, CPeerClient& client) const
{
	// Null, a download no longer queued and a stopped one all count as blocked, so callers need no
	// checks of their own. ContainsFile comes before the first use of the download.
	if (!download || !ContainsFile(download) || download->IsStopped()) {
		return true;
	}
	return download->GetDeadSourceRegistry().IsBlocked(client);
}

void CDownloadQueue::AddSourceClient(CPartFile* download, CPeerClient* client)
{
	if (!client) {
		return;
	}
	// The own user hash means the source is this very client.
	if (client->HasValidHash() && client->GetUserHash() == CPreferenceStore::UserHash) {
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Tried to add source with matching hash to your own."));
		DestroyClient(client);
		return;
	}
	CClientList* clients = g_app ? g_app->clientList : nullptr;
	// IsSourceBlocked comes first and also rejects a null download. A source may be listed as dead
	// for this download or for the whole client list. From here on the given client may be
	// destroyed, so a caller that still needs it has to hold a reference.
	if (IsSourceBlocked(download, *client) || (clients && clients->GetDeadSourceRegistry().IsBlocked(*client)) ||
		!PassesCryptRules(*client)) {
		DestroyClient(client);
		return;
	}

	// The same user, known under its user hash, asked for a file already.
	if (clients && client->HasValidHash()) {
		// Looks for another client object with the same user hash that already has a request file.
		// The new object is then superfluous; if the known one is asking for a different file,
		// this download is noted there as a further request. Known clients without a request file
		// are left to the matching below.
		for (const CClientRef& known : clients->GetClientsByUserHash(client->GetUserHash())) {
			if (!known || known.Get() == client || !known->GetRequestFile()) {
				continue;
			}
			AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Client has already been asked for a file"));
			if (known->GetRequestFile() != download) {
				AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("but another one"));
				if (known->AddRequestForOtherFile(download)) {
					Notify_SourceCtrlAddSource(download, known, A4AF_SOURCE);
				}
			}
			AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("... deleting the source"));
			DestroyClient(client);
			return;
		}
	}

	CPeerClient* source = client;
	// Without a client list every client counts as unknown and is used as it is.
	CPeerClient* known = clients ? clients->FindMatchingClient(*client) : nullptr;
	if (!known) {
		if (clients) {
			AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Unknown client, add it to the client list."));
		}
		client->ChangeRequestFile(download);
		if (clients) {
			clients->AddClient(client);
		}
	} else {
		// Read now, because the client may be gone after DestroyClient. The origin is later set on
		// the known client that takes its place.
		const uint32_t origin = client->GetSourceFrom();
		if (known != client) {
			DestroyClient(client);
			source = known;
		}
		if (CPartFile* requested = source->GetRequestFile()) {
			// A client has one request file at a time. A different download is only noted as
			// another request, and the client is not inserted as a source here.
			AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Client has already been asked for a file"));
			if (requested != download) {
				AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("... but another one. Add this."));
				source->AddRequestForOtherFile(download);
			}
			return;
		}
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Client already known. Set this file as a request."));
		source->ChangeRequestFile(download);
		source->SetSourceFrom(origin);
	}

	const CClientRef ref(source);
	download->InsertSource(ref);
	if (source->HasFileComment() || source->HasFileRating()) {
		// The ratings are worked out again only when the new source brings a comment or a rating.
		download->RecalcSourceRatings();
	}
	Notify_SourceCtrlAddSource(download, ref, UNAVAILABLE_SOURCE);
	// A new source is due at once, not only at the next full pass.
	download->AskNewSources(source);
}

void CDownloadQueue::AddKnownClientAsSource(CPeerClient* client, CPartFile* download)
{
	// The client already exists elsewhere, so unlike in AddSourceClient a refusal leaves it alone
	// and does not destroy it.
	if (!client || IsSourceBlocked(download, *client)) {
		return;
	}
	if (!client->GetTCPDestination().IsValid()) {
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxString::Format(wxT("Ignored already known source with dest=%x"),
			static_cast<unsigned>(client->GetDestinationCode())));
		return;
	}
	if (!PassesCryptRules(*client)) {
		return;
	}
	const CClientRef ref(client);
	if (CPartFile* current = client->GetRequestFile()) {
		// The client stays with its current request file. The GUI is told only when the further
		// request was really added.
		if (current != download && client->AddRequestForOtherFile(download)) {
			Notify_SourceCtrlAddSource(download, ref, A4AF_SOURCE);
		}
		return;
	}
	client->ChangeRequestFile(download);
	client->SetSourceFrom(SO_PASSIVE);
	download->InsertSource(ref);
	if (client->HasFileComment() || client->HasFileRating()) {
		download->RecalcSourceRatings();
	}
	Notify_SourceCtrlAddSource(download, ref, UNAVAILABLE_SOURCE);
}

void CDownloadQueue::AddSourceFromKad(uint32_t searchId, const CKadId128& sourceId, uint8_t type,
	const CI2PAddress& tcpDest, const CI2PAddress& udpDest, uint8_t options)
{
	AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxString::Format(wxT("Search result sources (type %i)"), type));
	// The search id is the only link back to the download; it finds nothing once the download has
	// left the queue or its search id has changed.
	CPartFile* download = GetFileByKadSearchId(searchId);
	if (!download) {
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("This is not the file we're looking for..."));
		return;
	}
	if (download->IsStopped() || download->GetSourceCount() >= CPreferenceStore::MaxSourcesPerFile) {
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("No more sources needed for this file"));
		return;
	}
	// The filter is asked with the hash code of the destination, which takes the place of an IP
	// address here.
	if (g_app && g_app->ipFilter && g_app->ipFilter->IsFiltered(tcpDest.hashCode())) {
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("Source ip got filtered"));
		AddDebugLogLineN(LOGCAT_IP_FILTER,
			wxT("IPfiltered source IP=") + udpDest.GetDestinationText() + wxT(" received from Kademlia"));
		return;
	}
	if (g_app && tcpDest.IsValid() && tcpDest.IsSameDestinationAs(g_app->GetTcpDestination())) {
		AddDebugLogLineN(LOGCAT_DOWNLOAD_QUEUE, wxT("Trying to add myself as source, ignore"));
		return;
	}
	// Types 1 and 4 need a valid TCP destination, types 3 and 5 go on even without one, and the
	// remaining types are not added as sources.
	switch (type) {
		case 1:
		case 4:
			if (!tcpDest.IsValid()) {
				AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("Ignored source (udpdest=") + udpDest.GetDestinationText() +
					wxT(") received from Kademlia, no tcp dest received"));
				return;
			}
			break;
		case 2:
			AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("Ignored source (tcpdest=") + tcpDest.GetDestinationText() +
				wxT(", udpdest=") + udpDest.GetDestinationText() +
				wxT(") received from Kademlia, wrong type (type=2)"));
			return;
		case 3:
		case 5:
			break;
		case 6:
			AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("Received Kad source type 6 (direct callback)"));
			return;
		default:
			return;
	}

	// Held while it is set up: a client no list holds yet would go with the
	// first temporary reference dropped.
	const CClientRef hold(new CPeerClient(tcpDest, CI2PAddress::null, download, 1));
	CPeerClient* client = hold.Get();
	client->SetSourceFrom(SO_KADEMLIA);
	client->SetUDPDestination(udpDest);
	uint8_t userHash[16];
	// The Kad id of the source serves as its user hash. It has to be set before AddSourceClient,
	// whose tests for our own hash, for a known user and for encryption depend on it.
	sourceId.WriteBigEndian(userHash);
	client->AssignUserHash(CMD4Digest(userHash));
	client->ApplyConnectOptionBits(options);
	AddDebugLogLineN(LOGCAT_KAD_SEARCH,
		wxString::Format(wxT("Happily adding a source (%s) type %d"), tcpDest.GetDestinationText(), type));
	AddSourceClient(download, client);
}

bool CDownloadQueue::RemoveSourceFromAllFiles(CPeerClient* client, bool refreshParts)
{
	if (!client) {
		return false;
	}
	// Kept alive while it leaves the downloads' sets.
	const CClientRef ref(client);
	std::vector<CPartFile*> files;
	{
		std::lock_guard<std::recursive_mutex> lock(m_mutex);
		// Works on a copy, so the calls into the downloads and the GUI are made without the queue
		// lock.
		files.assign(m_files.begin(), m_files.end());
	}
	bool found = false;
	for (CPartFile* file : files) {
		if (file->EraseSource(ref)) {
			Notify_SourceCtrlRemoveClient(client->GetECID(), file);
			file->RemoveDownloadingSource(ref);
			if (refreshParts) {
				file->RefreshPartsInfo();
			}
			found = true;
		}
		// Done for every queued download, also where the client was no source, because it may be
		// noted there as a further request.
		client->RemoveFromA4AFSources(file);
	}
	if (client->HasFileComment() || client->HasFileRating()) {
		// Has to come before ChangeRequestFile(nullptr) below, after which the client no longer
		// names the download whose ratings need the update.
		if (CPartFile* requested = client->GetRequestFile(); requested && ContainsFile(requested)) {
			requested->RecalcSourceRatings();
		}
	}
	client->ChangeRequestFile(nullptr);
	client->ChangeDownloadState(DS_NONE);
	client->ClearDownloadData();
	return found;
}

CPeerClient* CDownloadQueue::GetSourceByDest(const CI2PAddress& destination) const
{
	// Sources without a UDP destination would all match a null one.
	if (!destination.IsValid()) {
		return nullptr;
	}
	std::lock_guard<std::recursive_mutex> lock(m_mutex);
	for (CPartFile* file : m_files) {
		for (const CClientRef& source : file->GetSourceList()) {
			// The UDP destination is compared, not the TCP one. The first match in queue order is
			// returned as a plain pointer, without a reference that keeps the client alive.
			if (source && source->GetUDPDestination().IsSameDestinationAs(destination)) {
				return source.Get();
			}
		}
	}
	return nullptr;
}
