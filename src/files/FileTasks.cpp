#include "files/FileTasks.h"

#include "app/App.h"
#include "app/AppEvents.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "files/AICHHashTree.h"
#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SHAHashSet.h"

#include <wx/intl.h>

#include <algorithm>
#include <memory>
#include <set>

#include <sys/stat.h>

namespace {

const wxChar* const HashingType = wxT("Hashing");
const wxChar* const AICHHashingType = wxT("AICH Hashing");
const wxChar* const OldStoreName = wxT("known2.met");
constexpr uint8_t StoreVersion = 0x02;
// Master hash and count in front of an entry's hashes; the old store
// counted in 64 bits.
constexpr uint64_t EntryHeaderSize = CAICHHashValue::HashSize + 4;
constexpr uint64_t OldEntryHeaderSize = CAICHHashValue::HashSize + 8;

void LogCritical(const wxString& text)
{
	AddLogLineC(text);
}

} // namespace

// ---------------------------------------------------------------- CFileTask

bool CFileTask::PostEvent(wxEvent* event)
{
	if (!g_app) {
		delete event;
		return false;
	}
	wxQueueEvent(g_app, event);
	return true;
}

// ------------------------------------------------------------- CHashingTask

CHashingTask::CHashingTask(const CFilePath& directory, const CFilePath& fileName, CPartFile* owner)
	: CFileTask(HashingType, directory.JoinPaths(fileName).GetPrintableName(), owner ? 2 : 1),
	  m_directory(directory),
	  m_fileName(fileName),
	  m_toHash(HASH_BOTH),
	  m_owner(owner),
	  m_aichOnly(false)
{
	AddDebugLogLineN(LOGCAT_HASHER,
		(CTextFormatter(wxT("Hashing thread created for %s")) % directory.JoinPaths(fileName)).GetString());
}

CHashingTask::CHashingTask(CKnownFile* sharedFile)
	: CFileTask(AICHHashingType, sharedFile->GetFullName().GetPrintableName(), 0),
	  m_directory(sharedFile->GetFilePath()),
	  m_fileName(sharedFile->GetFileName()),
	  m_toHash(HASH_AICH),
	  m_owner(sharedFile),
	  m_aichOnly(true)
{
}

void CHashingTask::PostResult(CKnownFile* record, const wxString& error)
{
	if (!PostEvent(new CHashingEvent(m_aichOnly ? VESK_EVT_AICH_HASHING : VESK_EVT_HASHING, m_owner, record, error))) {
		delete record;
	}
}

void CHashingTask::Fail(CKnownFile* record, const wxString& format, const CFilePath& fullPath, bool quiet)
{
	const wxString text = (CTextFormatter(format) % fullPath).GetString();
	if (!quiet) {
		LogCritical(text);
	}
	PostResult(record, text);
}

void CHashingTask::Entry()
{
	const CFilePath fullPath = m_directory.JoinPaths(m_fileName);
	AddDebugLogLineN(LOGCAT_HASHER, wxT("Hashing Entry"));
	AddDebugLogLineN(LOGCAT_HASHER, (CTextFormatter(wxT("Hashing Entry %s")) % fullPath).GetString());

	std::unique_ptr<CKnownFile> record(new CKnownFile());
	record->SetFilePath(m_directory);
	record->SetFileName(m_fileName);

	// Only a regular file (a link is followed) is read: a pipe or a device
	// would block or never end, a folder cannot be read.
	struct stat status;
	if (::stat(fullPath.GetFileSystemName().fn_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
		Fail(record.release(), _("Warning, failed to open file, skipping: %s"), fullPath);
		return;
	}
	CFileAutoClose file;
	if (!file.Open(fullPath, CFile::OPEN_READ)) {
		Fail(record.release(), _("Warning, failed to open file, skipping: %s"), fullPath);
		return;
	}
	uint64_t size = 0;
	try {
		size = file.GetLength();
	} catch (const CVeskException&) {
		Fail(record.release(), _("Warning, failed to retrieve file-length, skipping: %s"), fullPath);
		return;
	}
	if (size > MAX_FILE_SIZE) {
		Fail(record.release(), _("Warning, file is larger than supported size, skipping: %s"), fullPath);
		return;
	}
	if (size == 0) {
		// A download knows its data file may be empty; it is told quietly.
		Fail(record.release(), _("Warning, 0-size file, skipping: %s"), fullPath, m_owner && !m_aichOnly);
		return;
	}
	record->SetFileSize(size);
	// The time of the version about to be read: a change while it is read
	// makes the file look changed at the next scan.
	record->SetFileDate(static_cast<uint64_t>(status.st_mtime));

	const bool md4 = (m_toHash & HASH_MD4) != 0;
	const bool aich = (m_toHash & HASH_AICH) != 0;
	const wxString starting = md4 && aich ? _("Starting to create MD4 and AICH hash for file: %s")
		: md4                             ? _("Starting to create MD4 hash for file: %s")
										  : _("Starting to create AICH hash for file: %s");
	AddLogLineN((CTextFormatter(starting) % m_fileName).GetString());

	CSHAHashSet& hashSet = *record->GetAICHHashset();
	if (aich) {
		hashSet.FreeHashSet();
	}
	FileHashes hashes;
	bool finished = false;
	try {
		finished = HashFile(file, size, md4 ? &hashes : nullptr, aich ? &hashSet.GetHashTree() : nullptr,
			[this]() { return IsStopping(); });
	} catch (const CEOFException&) {
		// The file shrank or went away while it was read.
		Fail(record.release(), _("Error while hashing file, skipping: %s"), fullPath);
		return;
	} catch (const CVeskException& e) {
		const wxString text = wxString(_("IO exception while hashing file: ")) + e.what();
		LogCritical(text);
		PostResult(record.release(), text);
		return;
	}
	if (!finished) {
		return;
	}

	if (md4) {
		record->SetFileHash(hashes.fileHash);
		// A single part hash is the file hash itself and is not kept.
		if (hashes.partHashes.size() > 1) {
			record->SetPartHashes(hashes.partHashes);
		}
	}
	if (aich) {
		if (hashSet.ReCalculateHash() && hashSet.VerifyHashTree()) {
			hashSet.SetStatus(AICH_HASHSETCOMPLETE);
			if (!hashSet.SaveHashSet()) {
				LogCritical((CTextFormatter(_("Warning, failed to save AICH hashset for file: %s")) % m_fileName)
								.GetString());
			}
		}
	}

	if (IsStopping()) {
		return;
	}
	PostResult(record.release(), wxString());
}

void CHashingTask::OnLastTask()
{
	// The AICH-only tasks have a type of their own; they never start a
	// synchronisation, which would queue them again.
	if (GetType() == HashingType) {
		PostEvent(new CVeskInternalEvent(VESK_EVT_HASHING_RUN_FINISHED));
	}
}

// ------------------------------------------------------------ CAICHSyncTask

CAICHSyncTask::CAICHSyncTask()
	: CFileTask(wxT("AICH Syncronizing"), wxString(), 0)
{
}

void CAICHSyncTask::ConvertOldStore(const CFilePath& oldPath, const CFilePath& storePath)
{
	AddLogLineN((CTextFormatter(_("Converting old AICH hashsets in '%s' to 64b in '%s'.")) % oldPath % storePath)
					.GetString());
	CFile oldFile;
	if (!oldFile.Open(oldPath, CFile::OPEN_READ)) {
		LogCritical(_("Failed to open 'known2.met' file."));
		return;
	}
	CFile newFile;
	if (!newFile.Open(storePath, CFile::OPEN_CREATE_NEW)) {
		LogCritical(_("Failed to create 'known2_64.met' file."));
		return;
	}
	try {
		newFile.WriteUInt8(StoreVersion);
		const uint64_t length = oldFile.GetLength();
		uint64_t position = 0;
		uint8_t buffer[64 * CAICHHashValue::HashSize];
		while (position < length) {
			// Each entry is checked to be whole before any of it is written,
			// so the new store holds complete entries only.
			if (length - position < OldEntryHeaderSize) {
				LogCritical(_("Error reading old 'known2.met' file."));
				break;
			}
			CAICHHashValue masterHash;
			masterHash.Read(oldFile);
			const uint64_t count = oldFile.ReadUInt64();
			const uint64_t room = (length - position - OldEntryHeaderSize) / CAICHHashValue::HashSize;
			if (count > room || count > UINT32_MAX) {
				LogCritical(_("Error reading old 'known2.met' file."));
				break;
			}
			masterHash.Write(newFile);
			newFile.WriteUInt32(static_cast<uint32_t>(count));
			uint64_t left = count * CAICHHashValue::HashSize;
			while (left > 0) {
				const uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof(buffer)));
				oldFile.Read(buffer, chunk);
				newFile.Write(buffer, chunk);
				left -= chunk;
			}
			position += OldEntryHeaderSize + count * CAICHHashValue::HashSize;
		}
		newFile.Close();
	} catch (const CSafeIOException& e) {
		LogCritical(wxString(_("IO error while converting 'known2.met' file: ")) + e.what());
	}
}

void CAICHSyncTask::Entry()
{
	const CFilePath storePath = CSHAHashSet::GetStorePath();
	const CFilePath oldPath = storePath.GetPath().JoinPaths(CFilePath(OldStoreName));
	if (!storePath.FileExists() && oldPath.FileExists()) {
		ConvertOldStore(oldPath, storePath);
	}

	AddDebugLogLineN(LOGCAT_AICH_HASHER, wxT("Syncronization thread started."));

	std::set<CAICHHashValue> masterHashes;
	if (storePath.FileExists()) {
		CFile file;
		if (!file.Open(storePath, CFile::OPEN_READ_WRITE)) {
			LogCritical(_("Error, failed to open 'known2_64.met' file!"));
			return;
		}
		try {
			const uint64_t length = file.GetLength();
			uint64_t wholeEnd = 0;
			bool damaged = false;
			// An empty store holds nothing yet; the first save writes its
			// version byte.
			if (length > 0 && file.ReadUInt8() != StoreVersion) {
				LogCritical(_("Invalid met-file header found, removing file."));
				damaged = true;
			} else if (length > 0) {
				wholeEnd = 1;
				while (wholeEnd < length) {
					// Only a whole entry counts: the master hash of one cut
					// short has no hash set to load.
					if (length - wholeEnd < EntryHeaderSize) {
						LogCritical(_("Hashlist ends past end of file."));
						damaged = true;
						break;
					}
					file.Seek(int64_t(wholeEnd));
					CAICHHashValue masterHash;
					masterHash.Read(file);
					const uint64_t count = file.ReadUInt32();
					if (count * CAICHHashValue::HashSize > length - wholeEnd - EntryHeaderSize) {
						LogCritical(_("Hashlist ends past end of file."));
						damaged = true;
						break;
					}
					masterHashes.insert(masterHash);
					wholeEnd += EntryHeaderSize + count * CAICHHashValue::HashSize;
				}
			}
			if (damaged) {
				LogCritical(_("Hashlist corrupted, truncating file."));
				file.SetLength(wholeEnd);
			}
			AddDebugLogLineN(LOGCAT_AICH_HASHER, wxT("Masterhashes of known files have been loaded."));
		} catch (const CSafeIOException& e) {
			LogCritical(wxString(_("IO failure while reading hashlist (Aborting): ")) + e.what());
			return;
		}
	} else {
		CFile file;
		try {
			if (!file.Open(storePath, CFile::OPEN_CREATE_NEW)) {
				throw CIOFailureException(storePath.GetPrintableName());
			}
			file.WriteUInt8(StoreVersion);
			file.Close();
		} catch (const CSafeIOException& e) {
			LogCritical(wxString(_("IO failure while creating hashlist (Aborting): ")) + e.what());
			return;
		}
	}

	PostEvent(new CAICHSyncEvent(masterHashes));
}
