/*
 * Sets up and tears down a download and keeps its status, name and display row current. Each
 * constructor runs Init first; those for a search result or a link then fill in hash, name and
 * size before CreateNew, and a link may add its part hashes afterwards. The destructor goes the
 * other way: it ends background writing, flushes, saves the state file and only then closes the
 * data file. Status changes and renames end in UpdateDisplay, which limits how often unforced
 * refreshes go out.
 */
#include "files/PartFile.h"
#include "files/PartFileFlush.h"

#include "app/App.h"
#include "app/CoreTick.h"
#include "app/Notify.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/CorruptionBlackBox.h"
#include "files/DownloadQueue.h"
#include "files/KadPublisher.h"
#include "files/KnownFileUpload.h"
#include "files/SharedFileList.h"
#include "servers/ED2KLink.h"
#include "servers/SearchFile.h"

#include <atomic>
#include <ctime>

namespace {

// Display refreshes that are not forced come at most this often.
constexpr uint32_t DISPLAY_REFRESH_MS = 1500;

// The serial of the next download; downloads may be made on the import
// thread too.
std::atomic<uint64_t> s_nextSerial{1};

// Also false before the application object exists, so SetStatus can be used that early.
bool IsCoreRunning()
{
	return g_app && g_app->GetState() == APP_STATE_RUNNING;
}

bool IsStringTag(const CTag& tag)
{
	return tag.GetType() == TAGTYPE_STRING;
}

// Whether a search result's tag is one a new download takes over.
bool IsCopiedSearchTag(const CTag& tag)
{
	switch (tag.GetNameID()) {
	case TAG_MEDIA_ARTIST:
	case TAG_MEDIA_ALBUM:
	case TAG_MEDIA_TITLE:
	case TAG_MEDIA_LENGTH:
	case TAG_MEDIA_CODEC:
	case TAG_FILETYPE:
	case TAG_FILEFORMAT:
		// These tags count only as non-empty text; a number under the same id is dropped.
		if (!IsStringTag(tag) || tag.GetString().empty()) {
			return false;
		}
		// A length of zero, in either spelling, tells nothing about the file.
		if (tag.GetNameID() == TAG_MEDIA_LENGTH
			&& (tag.GetString() == wxT("0: 0") || tag.GetString() == wxT("0:0"))) {
			return false;
		}
		return true;
	case TAG_MEDIA_BITRATE:
		return tag.GetType() == TAGTYPE_UINT32 && tag.GetInteger() != 0;
	default:
		return false;
	}
}

} // namespace

CPartFile::CPartFile()
{
	Init();
}

CPartFile::CPartFile(const CSearchFile* searchFile)
{
	Init();
	SetFileHash(searchFile->GetFileHash());
	// The name came from the network: it must not climb out of a folder.
	CKnownFile::SetFileName(searchFile->GetFileName().Cleanup(true, false));
	SetFileSize(searchFile->GetFileSize());

	for (const CTag& tag : searchFile->GetTags()) {
		const bool candidate = tag.GetNameID() != 0 && (IsStringTag(tag) || tag.HasIntegerType());
		if (candidate && IsCopiedSearchTag(tag)) {
			m_tags.push_back(tag);
			AddDebugLogLineN(LOGCAT_PART_FILES,
				wxT("CPartFile::CPartFile(CSearchFile*): added tag ") + tag.GetDebugText());
		} else {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				wxT("CPartFile::CPartFile(CSearchFile*): ignored tag ") + tag.GetDebugText());
		}
	}
	CreateNew();
}

CPartFile::CPartFile(const CED2KFileLink* link)
{
	Init();
	CKnownFile::SetFileName(CFilePath(link->GetName()));
	SetFileSize(link->GetSize());
	SetFileHash(link->GetHash());
	CreateNew();

	if (CMemFile* hashSet = link->GetHashSet()) {
		bool valid = false;
		try {
			// The stream's position may be anywhere, so reading starts from the beginning.
			hashSet->Seek(0, SEEK_FROM_START);
			valid = ReadHashSet(*hashSet, true);
		} catch (const CSafeIOException&) {
			// A hash set that ends too early is treated like one that does not match.
			valid = false;
		}
		if (!valid) {
			// Clears whatever was read before the failure, so the count below sees the hashes as
			// missing.
			SetPartHashes({});
			AddDebugLogLineC(LOGCAT_PART_FILES, wxT("eD2K link contained invalid hashset: ") + link->GetLinkText());
		}
		// A file that needs no part hashes is done; otherwise the set is still needed unless its
		// count is exact.
		m_hashSetNeeded = GetED2KPartHashCount() > 0 && GetPartHashes().size() != GetED2KPartHashCount();
	}
}

CPartFile::~CPartFile()
{
	// Comes first, so that no background write is under way while the buffer is flushed and the
	// file closed.
	FinishBackgroundFlush();
	if (m_dataFile.IsOpened()) {
		try {
			// A failure is logged here because an exception that leaves a destructor ends the
			// program.
			FlushWriteBuffer();
		} catch (const CVeskException& e) {
			AddLogLineC(wxT("IO failure while saving partfile: ") + e.what());
		}
		// The save commits the data file before it writes the state file;
		// whatever is still in the write buffer is saved as missing.
		SaveMetFile();
		m_dataFile.Close();
	}
	for (RequestedBlock* block : m_requestedBlocks.Value()) {
		// The list owns its blocks; clearing it alone would leak them.
		delete block;
	}
	m_requestedBlocks.Edit().clear();
}

void CPartFile::Init()
{
	const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
	m_status = PS_EMPTY;
	m_paused = false;
	m_stopped = false;
	m_insufficient = false;
	m_transferred = 0;
	m_completedSize = 0;
	m_lostDueToCorruption = 0;
	m_gainDueToCompression = 0;
	m_partsSavedDueICH = 0;
	m_kBpsDown = 0;
	m_percentCompleted = 0;
	m_lastPauseTime = now;
	// This time is in milliseconds, cut to 32 bits, unlike m_lastPauseTime, which is in seconds.
	m_lastSourceDropTime = static_cast<uint32_t>(GetMillisecondTicks());
	m_autoDownPriority = CPreferenceStore::DAPPref;
	m_downPriority = m_autoDownPriority ? PR_DL_HIGH : PR_DL_NORMAL;
	m_hashSetNeeded = true;
	m_category = 0;
	m_activeSeconds = 0;
	m_activeSince = 0;
	m_lastSeenComplete = 0;
	m_lastReception = 0;
	m_blackBox.reset(new CCorruptionBlackBox());
	m_serial = s_nextSerial.fetch_add(1);
}

void CPartFile::SetFileName(const CFilePath& name)
{
	// Must run before the name changes, while the file still has the name its keywords were
	// indexed under. Another object listed under the same hash keeps its keywords.
	if (g_app && g_app->sharedFiles && g_app->sharedFiles->GetFileByHash(GetFileHash()) == this) {
		g_app->sharedFiles->GetKeywordIndex().RemoveFileKeywords(this);
	}
	CKnownFile::SetFileName(name);
	if (m_blackBox) {
		m_blackBox->SetFileName(name.GetPrintableName());
	}
	UpdateDisplay(true);
}

// A hold hides the stored status, except for error, completing and complete, which show through.
// When the file is both paused and short of space, PS_INSUFFICIENT wins.
uint8_t CPartFile::GetStatus(bool ignorePause) const
{
	const bool held = m_paused || m_insufficient;
	if (!held || ignorePause || m_status == PS_ERROR || m_status == PS_COMPLETING || m_status == PS_COMPLETE) {
		return m_status;
	}
	return m_insufficient ? PS_INSUFFICIENT : PS_PAUSED;
}

// The status is stored in any case; the display is told only while the application runs.
void CPartFile::SetStatus(uint8_t status)
{
	m_status = status;
	if (!IsCoreRunning()) {
		return;
	}
	UpdateDisplay(true);
	if (CPreferenceStore::ShowInfoOnCatTabs) {
		VeskNotify::DispatchWithoutArguments(VeskNotify::RefreshAllCategoryTitles);
	}
	VeskNotify::DispatchWithoutArguments(VeskNotify::ResortDownloadList);
}

void CPartFile::UpdateDisplay(bool force)
{
	const uint32_t now = static_cast<uint32_t>(GetMillisecondTicks());
	// The first call passes whatever the tick count is. Ticks are compared by difference because
	// 32 bits of milliseconds wrap after about 49.7 days.
	if (!force && m_displayRefreshed && TickDiff32(now, m_lastDisplayRefresh) <= DISPLAY_REFRESH_MS) {
		return;
	}
	// A forced refresh restarts the interval too.
	m_lastDisplayRefresh = now;
	m_displayRefreshed = true;
	VeskNotify::DispatchNotification(VeskNotify::CVeskNotifier1<const void*>(VeskNotify::RefreshDownload, this));
}

bool CPartFile::IsAICHDownloadQueued() const
{
	// Comparing the pointer makes sure that the queue's entry for this serial is this very object.
	return g_app && g_app->downloadQueue && g_app->downloadQueue->GetFileBySerial(m_serial) == this;
}
