#include "files/FileTasks.h"

#include "app/App.h"
#include "app/AppEvents.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/Format.h"
#include "base/DownloadCategory.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/AICHHashTree.h"
#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SHAHashSet.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/strconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
	  m_toHash(owner && !owner->GetGapList().IsComplete() ? HASH_MD4 : HASH_BOTH),
	  m_owner(owner),
	  m_ownerSerial(owner ? owner->GetSerial() : 0),
	  m_aichOnly(false)
{
	// (A folder scan makes one task per new file: the line is built only
	// when it is written.)
	if (theLogger.IsEnabled(LOGCAT_HASHER)) {
		AddDebugLogLineN(LOGCAT_HASHER,
			(CTextFormatter(wxT("Hashing thread created for %s")) % directory.JoinPaths(fileName)).GetString());
	}
}

CHashingTask::CHashingTask(CKnownFile* sharedFile)
	: CFileTask(AICHHashingType, sharedFile->GetFullName().GetPrintableName(), 0),
	  m_directory(sharedFile->GetFilePath()),
	  m_fileName(sharedFile->GetFileName()),
	  m_toHash(HASH_AICH),
	  m_owner(sharedFile),
	  m_ownerSerial(0),
	  m_ownerHash(sharedFile->GetFileHash()),
	  m_aichOnly(true)
{
}

void CHashingTask::PostResult(CKnownFile* record, const wxString& error)
{
	if (!PostEvent(new CHashingEvent(m_aichOnly ? VESK_EVT_AICH_HASHING : VESK_EVT_HASHING, m_owner, record, error,
			m_ownerSerial, m_ownerHash))) {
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
		if (!newFile.Close()) {
			throw CIOFailureException(wxT("closing 'known2_64.met' failed"));
		}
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
				// Saves append after the last whole entry; left in place, the
				// broken tail would hide every entry appended behind it.
				if (!file.SetLength(wholeEnd)) {
					throw CIOFailureException(wxT("the hashlist could not be truncated"));
				}
			}
			if (!file.Close()) {
				throw CIOFailureException(wxT("closing the hashlist failed"));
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
			if (!file.Close()) {
				throw CIOFailureException(wxT("closing the new hashlist failed"));
			}
		} catch (const CSafeIOException& e) {
			LogCritical(wxString(_("IO failure while creating hashlist (Aborting): ")) + e.what());
			return;
		}
	}

	PostEvent(new CAICHSyncEvent(masterHashes));
}

// ------------------------------------------------------ completed file names

namespace {

// The longest name most file systems take, in bytes.
constexpr size_t MaxNameBytes = 255;

size_t Utf8Length(wxUniChar c)
{
	const wxUniChar::value_type value = c.GetValue();
	return value < 0x80 ? 1 : value < 0x800 ? 2 : value < 0x10000 ? 3 : 4;
}

size_t Utf8Length(const wxString& text)
{
	size_t length = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		length += Utf8Length(*it);
	}
	return length;
}

// Drops whole characters from the end until the text takes at most limit
// bytes.
wxString CutToBytes(const wxString& text, size_t limit)
{
	size_t length = Utf8Length(text);
	size_t keep = text.length();
	while (keep > 0 && length > limit) {
		--keep;
		length -= Utf8Length(text[keep]);
	}
	return text.Left(keep);
}

std::string FileSystemBytes(const CFilePath& path)
{
	// The buffer may belong to the text: the text must outlive it.
	const wxString text = path.GetFileSystemName();
	const wxScopedCharBuffer bytes = text.fn_str();
	return std::string(bytes.data(), bytes.length());
}

// The canonical form of an existing folder; empty when it cannot be
// resolved.
std::string ResolveFolder(const CFilePath& folder)
{
	const std::string bytes = FileSystemBytes(folder);
	if (bytes.empty()) {
		return std::string();
	}
	char* resolved = ::realpath(bytes.c_str(), nullptr);
	if (!resolved) {
		return std::string();
	}
	const std::string result(resolved);
	std::free(resolved);
	return result;
}

bool WriteAll(int fd, const char* data, size_t count)
{
	while (count > 0) {
		const ssize_t written = ::write(fd, data, count);
		if (written < 0) {
			if (errno == EINTR) {
				continue;
			}
			return false;
		}
		data += written;
		count -= static_cast<size_t>(written);
	}
	return true;
}

// Copies everything from in to out; false (errno set) on a read or write
// error.
bool CopyDescriptor(int in, int out)
{
	std::vector<char> buffer(1 << 20);
	for (;;) {
		const ssize_t got = ::read(in, buffer.data(), buffer.size());
		if (got < 0) {
			if (errno == EINTR) {
				continue;
			}
			return false;
		}
		if (got == 0) {
			return true;
		}
		if (!WriteAll(out, buffer.data(), static_cast<size_t>(got))) {
			return false;
		}
	}
}

} // namespace

CFilePath MakeCompletedFileName(const CFilePath& name, const wxString& postfix)
{
	// Cleanup drops the separators and control characters and refuses "."
	// and ".."; only the last component of what is left counts.
	wxString text = name.Cleanup(true, true).GetFullName().GetFileSystemName();
	if (text.empty()) {
		text = wxT("Unknown");
	}
	// A leading dot starts no extension.
	const size_t dot = text.rfind(wxT('.'));
	wxString stem = text;
	wxString extension;
	if (dot != wxString::npos && dot > 0) {
		stem = text.Left(dot);
		extension = text.Mid(dot);
	}
	const size_t fixed = Utf8Length(postfix) + Utf8Length(extension);
	if (Utf8Length(stem) + fixed > MaxNameBytes) {
		if (fixed < MaxNameBytes) {
			stem = CutToBytes(stem, MaxNameBytes - fixed);
		} else {
			// An extension too long to keep is cut like the rest of the name.
			stem = CutToBytes(stem + extension, MaxNameBytes - Utf8Length(postfix));
			extension.clear();
		}
	}
	return CFilePath(stem + postfix + extension);
}

int MoveFileNoReplace(const CFilePath& from, const CFilePath& to)
{
	const std::string source = FileSystemBytes(from);
	const std::string target = FileSystemBytes(to);
	if (source.empty() || target.empty()) {
		return ENOENT;
	}
	if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
		return 0;
	}
	const int error = errno;
	if (error != EINVAL && error != ENOSYS) {
		return error;
	}
	// A file system without the no-replace rename: a hard link refuses an
	// existing target just the same.
	if (::link(source.c_str(), target.c_str()) != 0) {
		return errno;
	}
	if (::unlink(source.c_str()) != 0) {
		const int unlinkError = errno;
		::unlink(target.c_str());
		return unlinkError;
	}
	return 0;
}

// ---------------------------------------------------------- CCompletionTask

namespace {

CompletionJob CompletionJobOf(const CPartFile* file)
{
	CompletionJob job;
	job.metPath = file->GetFullMetPath();
	job.fileName = file->GetFileName();
	job.incomingFolder = CPreferenceStore::IncomingDir;
	if (g_app && g_app->preferences) {
		if (const DownloadCategory* category = g_app->preferences->GetCategory(file->GetCategory())) {
			job.categoryFolder = category->incoming;
		}
	}
	return job;
}

} // namespace

CCompletionTask::CCompletionTask(CPartFile* file)
	: CCompletionTask(file, CompletionJobOf(file))
{
}

CCompletionTask::CCompletionTask(CPartFile* file, const CompletionJob& job)
	: CFileTask(wxT("Completing"), job.metPath.GetPrintableName(), 2),
	  m_job(job),
	  m_file(file),
	  m_serial(file ? file->GetSerial() : 0)
{
}

int CCompletionTask::MoveFile(const CFilePath& from, const CFilePath& to)
{
	return MoveFileNoReplace(from, to);
}

CFilePath CCompletionTask::CopyIntoFolder(const CFilePath& dataPath, const CFilePath& folder)
{
	const int in = ::open(FileSystemBytes(dataPath).c_str(), O_RDONLY | O_CLOEXEC);
	if (in < 0) {
		return CFilePath();
	}
	std::string temporary = FileSystemBytes(folder) + "/.tolvo-completing-XXXXXX";
	const int out = ::mkostemp(&temporary[0], O_CLOEXEC);
	if (out < 0) {
		::close(in);
		return CFilePath();
	}
	struct stat status;
	bool copied = ::fstat(in, &status) == 0 && CopyDescriptor(in, out);
	if (copied) {
		// The copy gets the permissions of the original, not the private
		// ones of a temporary file.
		::fchmod(out, status.st_mode & 07777);
		copied = ::fsync(out) == 0;
	}
	copied = (::close(out) == 0) && copied;
	::close(in);
	if (!copied) {
		::unlink(temporary.c_str());
		return CFilePath();
	}
	return CFilePath(wxString(temporary.c_str(), *wxConvFileName));
}

bool CCompletionTask::MoveIntoFolder(const CFilePath& dataPath, const CFilePath& folder, const CFilePath& name)
{
	CFilePath source = dataPath;
	bool copied = false;
	const CFilePath first = folder.JoinPaths(MakeCompletedFileName(name));
	CFilePath target = first;
	for (uint64_t counter = 0; counter <= UINT32_MAX;) {
		const int error = MoveFile(source, target);
		if (error == 0) {
			m_newPath = target;
			break;
		}
		if (error == EEXIST) {
			// Never over an existing file: the next numbered name is tried.
			target = folder.JoinPaths(
				MakeCompletedFileName(name, (CTextFormatter(wxT("(%u)")) % static_cast<uint32_t>(counter)).GetString()));
			++counter;
			continue;
		}
		if (error == EXDEV && !copied) {
			// Another file system: a flushed copy is put in place, and the
			// original goes only once the copy has its name.
			source = CopyIntoFolder(dataPath, folder);
			if (!source.IsOk()) {
				AddDebugLogLineC(LOGCAT_PART_FILES,
					(CTextFormatter(wxT("Failed to copy '%s' into '%s': %s")) % dataPath % folder %
						GetSystemErrorText()).GetString());
				return false;
			}
			copied = true;
			continue;
		}
		AddDebugLogLineC(LOGCAT_PART_FILES, (CTextFormatter(wxT("Failed to move '%s' to '%s': %s")) % source % target %
			GetSystemErrorText(error)).GetString());
		break;
	}
	if (!m_newPath.IsOk()) {
		if (copied) {
			::unlink(FileSystemBytes(source).c_str());
		}
		return false;
	}
	SyncFolder(folder);
	if (m_newPath != first) {
		AddLogLineN((CTextFormatter(_("WARNING: The file '%s' already exists, new file renamed to '%s'.")) %
			first.GetFullName() % m_newPath.GetFullName()).GetString());
	}
	if (copied && ::unlink(FileSystemBytes(dataPath).c_str()) != 0) {
		AddLogLineN((CTextFormatter(_("WARNING: Could not remove original '%s' after creating backup")) % dataPath)
						.GetString());
	}
	return true;
}

void CCompletionTask::Entry()
{
	CFilePath folder = m_job.categoryFolder;
	if (!folder.IsOk() || !folder.DirExists()) {
		folder = m_job.incomingFolder;
	}
	// The move works on the resolved folder, so that what the name is
	// joined with cannot change under it.
	const std::string resolved = ResolveFolder(folder);
	if (resolved.empty()) {
		AddDebugLogLineC(LOGCAT_PART_FILES,
			(CTextFormatter(wxT("Incoming folder '%s' is not usable")) % folder).GetString());
		m_error = true;
		return;
	}
	folder = CFilePath(wxString(resolved.c_str(), *wxConvFileName));

	const CFilePath name = MakeCompletedFileName(m_job.fileName);
	if (name.GetFileSystemName() != m_job.fileName.GetFileSystemName()) {
		AddLogLineN((CTextFormatter(_("WARNING: The filename '%s' is invalid and has been renamed to '%s'.")) %
			m_job.fileName % name).GetString());
	}
	// The target must be a direct entry of the folder.
	const CFilePath target = folder.JoinPaths(name);
	if (target.GetFullName() != name || ResolveFolder(target.GetPath()) != resolved) {
		AddDebugLogLineC(LOGCAT_PART_FILES,
			(CTextFormatter(wxT("Refusing to complete into '%s'")) % target).GetString());
		m_error = true;
		return;
	}

	const CFilePath dataPath = m_job.metPath.RemoveExtension();
	if (!MoveIntoFolder(dataPath, folder, name)) {
		m_error = true;
		return;
	}

	for (const wxChar* suffix : {wxT(""), wxT(".bak"), wxT(".seeds")}) {
		const CFilePath path = m_job.metPath.AppendExtension(suffix);
		if (path.FileExists() && !wxRemoveFile(path.GetFileSystemName())) {
			AddDebugLogLineC(LOGCAT_PART_FILES,
				(CTextFormatter(_("WARNING: Failed to delete %s")) % path).GetString());
		}
	}
}

void CCompletionTask::OnExit()
{
	PostEvent(new CCompletionEvent(m_file, m_serial, m_error, m_newPath));
}

// -------------------------------------------------------- CAllocateFileTask

namespace {

// The serials (CPartFile::GetSerial) of the downloads whose next allocation
// result is dropped: an address could be a newer download's by the time
// the task ends. Withdrawn ones (deleted downloads) are not even run.
struct DroppedAllocations {
	std::mutex lock;
	std::set<uint64_t> serials;
	std::set<uint64_t> withdrawn;
};

DroppedAllocations& Dropped()
{
	static DroppedAllocations dropped;
	return dropped;
}

uint64_t AllocationReserve()
{
	return CPreferenceStore::CheckDiskspace ? uint64_t(CPreferenceStore::MinFreeDiskSpace) * 1048576u : 0;
}

} // namespace

CAllocateFileTask::CAllocateFileTask(CPartFile* file, bool pauseAfterwards)
	: CAllocateFileTask(file, pauseAfterwards, file->GetDataFilePath(), file->GetFileSize(), AllocationReserve())
{
}

CAllocateFileTask::CAllocateFileTask(CPartFile* file, bool pauseAfterwards, const CFilePath& dataPath,
	uint64_t size, uint64_t reserve)
	// The serial tells apart the allocations of two downloads that were
	// given the same data path in turn (the first deleted while its task
	// still waited): the second must not be refused as a duplicate.
	: CFileTask(wxT("Allocating"),
		  wxString::Format(wxT("%s (download %llu)"), dataPath.GetPrintableName(),
			  static_cast<unsigned long long>(file ? file->GetSerial() : 0)),
		  2),
	  m_file(file),
	  m_serial(file ? file->GetSerial() : 0),
	  m_pause(pauseAfterwards),
	  m_dataPath(dataPath),
	  m_size(size),
	  m_reserve(reserve)
{
	// The file is taken now, while it is the download's own: by the time
	// the task runs the path may name another download's data file.
	m_fd = ::open(FileSystemBytes(m_dataPath).c_str(), O_RDWR | O_CLOEXEC);
	m_openError = m_fd < 0 ? errno : 0;
}

CAllocateFileTask::~CAllocateFileTask()
{
	if (m_fd >= 0) {
		::close(m_fd);
	}
}

int64_t CAllocateFileTask::GetFreeSpace() const
{
	return m_dataPath.GetPath().GetFreeSpaceAt();
}

void CAllocateFileTask::Entry()
{
	{
		DroppedAllocations& dropped = Dropped();
		std::lock_guard<std::mutex> lock(dropped.lock);
		if (m_serial != 0 && dropped.withdrawn.count(m_serial) != 0) {
			m_result = ECANCELED;
			return;
		}
	}
	if (m_size == 0) {
		m_result = 0;
		return;
	}
	const int64_t freeSpace = GetFreeSpace();
	if (freeSpace >= 0 && (m_size > uint64_t(freeSpace) || m_reserve > uint64_t(freeSpace) - m_size)) {
		m_result = ENOSPC;
		return;
	}
	if (m_size > uint64_t(std::numeric_limits<off_t>::max())) {
		m_result = EFBIG;
		return;
	}
	if (m_fd < 0) {
		m_result = m_openError;
		return;
	}
	// Reserves the blocks without changing a byte already written.
	m_result = ::posix_fallocate(m_fd, 0, off_t(m_size));
	const int fd = m_fd;
	m_fd = -1;
	if (::close(fd) != 0 && m_result == 0) {
		m_result = errno;
	}
}

void CAllocateFileTask::OnExit()
{
	{
		DroppedAllocations& dropped = Dropped();
		std::lock_guard<std::mutex> lock(dropped.lock);
		const bool withdrawn = m_serial != 0 && dropped.withdrawn.erase(m_serial) != 0;
		if (dropped.serials.erase(m_serial) != 0 || withdrawn) {
			return;
		}
	}
	PostEvent(new CAllocFinishedEvent(m_file, m_serial, m_pause, m_result));
}

void CAllocateFileTask::Withdraw(const CPartFile* file)
{
	if (!file || file->GetSerial() == 0) {
		return;
	}
	DroppedAllocations& dropped = Dropped();
	std::lock_guard<std::mutex> lock(dropped.lock);
	dropped.withdrawn.insert(file->GetSerial());
}

void CAllocateFileTask::DropResultOf(const CPartFile* file)
{
	if (!file) {
		return;
	}
	DroppedAllocations& dropped = Dropped();
	std::lock_guard<std::mutex> lock(dropped.lock);
	dropped.serials.insert(file->GetSerial());
}

void CAllocateFileTask::KeepResultOf(const CPartFile* file)
{
	if (!file) {
		return;
	}
	DroppedAllocations& dropped = Dropped();
	std::lock_guard<std::mutex> lock(dropped.lock);
	dropped.serials.erase(file->GetSerial());
}
