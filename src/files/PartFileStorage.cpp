// Creating, loading and saving a download's files.
//
// Saving never leaves a moment without a complete state file on disk: the
// data file is committed first (so the state never claims bytes that are
// only in the page cache), the state file on disk becomes ".bak" (the
// previous good copy) by a hard link, and the new state is written to
// "NNN.part.met.new", committed and renamed over "NNN.part.met". A load that
// fails on the state file (or finds none) is retried by the caller from the
// backups: ".bak", and a ".new" that a crash left complete before its rename
// (the newest state written, so it goes first when the ".bak" is older). The
// copy that loaded is put in place as the state file again.

#include "files/PartFile.h"
#include "files/PartFileFlush.h"

#include "app/App.h"
#include "base/DisplayTexts.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/TaskScheduler.h"
#include "files/CorruptionBlackBox.h"
#include "files/FileTasks.h"
#include "files/KnownFileUpload.h"
#include "files/PartSizes.h"
#include "files/SourceExchange.h"
#include "files/SourceSeeds.h"

#include <algorithm>
#include <string>
#include <cerrno>
#include <ctime>
#include <map>
#include <utility>

#include <wx/filefn.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A save needs at least this much room in the temporary folder.
constexpr int64_t MIN_SAVE_FREE_SPACE = 102400;
// A tag list counts its tags in one byte.
constexpr size_t MAX_TAGS = 255;
// Tags of unknown meaning kept from a loaded state file. Every one of them
// is written back, so they must leave the gap tags room in the count.
constexpr size_t MAX_OWN_TAGS = 100;
// Seeds are written for downloads with at most this many sources.
constexpr size_t SEEDS_MAX_SOURCE_COUNT = 20;
constexpr uint32_t SOURCE_FROM_SEEDS = 7;
// "NNN.part.met" names are tried up to this number.
constexpr unsigned MAX_PART_FILE_NUMBER = 999999;
// Unset end of a gap read from a state file.
constexpr uint64_t GAP_UNSET = ~uint64_t(0);

uint32_t NowSeconds()
{
	return static_cast<uint32_t>(std::time(nullptr));
}

// Writes content as the whole file: under "<path>.new", committed, then
// renamed onto path, and the folder committed (the safe write's close).
// False (and no temporary file left) on failure; a failed write throws
// CIOFailureException.
bool WriteWholeFile(const CFilePath& path, const CMemFile& content)
{
	const CFilePath temporary = path.AppendExtension(wxT(".new"));
	CFile file;
	if (!file.Open(path, CFile::OPEN_SAFE_WRITE)) {
		return false;
	}
	try {
		file.Write(content.GetRawBuffer(), static_cast<uint32_t>(content.GetLength()));
	} catch (const CVeskException&) {
		file.Close();
		::unlink(temporary.GetFileSystemName().fn_str());
		throw;
	}
	if (!file.Close()) {
		::unlink(temporary.GetFileSystemName().fn_str());
		return false;
	}
	return true;
}

// Makes the file at path also its ".bak", through a link under a temporary
// name renamed over the old backup; false (the old backup untouched) when
// the file system cannot link or the names are taken.
bool KeepAsBackup(const CFilePath& path)
{
	const std::string state(path.GetFileSystemName().fn_str());
	const std::string backup = state + ".bak";
	const std::string temporary = backup + ".new";
	::unlink(temporary.c_str());
	if (::link(state.c_str(), temporary.c_str()) != 0) {
		return false;
	}
	if (::rename(temporary.c_str(), backup.c_str()) != 0) {
		::unlink(temporary.c_str());
		return false;
	}
	return true;
}

// Whether the file at older was last changed before the one at newer; a
// missing file is older than any other.
bool ChangedBefore(const CFilePath& older, const CFilePath& newer)
{
	struct stat first;
	struct stat second;
	if (::stat(newer.GetFileSystemName().fn_str(), &second) != 0) {
		return false;
	}
	if (::stat(older.GetFileSystemName().fn_str(), &first) != 0) {
		return true;
	}
	if (first.st_mtim.tv_sec != second.st_mtim.tv_sec) {
		return first.st_mtim.tv_sec < second.st_mtim.tv_sec;
	}
	return first.st_mtim.tv_nsec < second.st_mtim.tv_nsec;
}

// The modification time of a file in seconds, 0 when it has none.
uint64_t GetModificationTime(const CFilePath& path)
{
	const time_t modified = wxFileModificationTime(path.GetFileSystemName());
	return modified == time_t(-1) ? 0 : static_cast<uint64_t>(modified);
}

// A TAGTYPE_UINT64UINT64 tag (the tag class builds such tags only by
// reading them).
CTag MakePairTag(uint8_t nameId, uint64_t first, uint64_t second)
{
	CMemFile bytes(64);
	bytes.WriteUInt8(0x80 | TAGTYPE_UINT64UINT64);
	bytes.WriteUInt8(nameId);
	bytes.WriteUInt32(0);
	for (const uint64_t value : {first, second}) {
		bytes.WriteUInt8(0x80 | TAGTYPE_UINT64);
		bytes.WriteUInt8(nameId);
		bytes.WriteUInt32(0);
		bytes.WriteUInt64(value);
	}
	bytes.Seek(0, SEEK_FROM_START);
	return CTag(bytes, false);
}

// The tag's integer; false (and a debug line) for a tag of another type.
bool GetIntegerOf(const CTag& tag, uint64_t& value)
{
	if (!tag.HasIntegerType()) {
		AddDebugLogLineN(LOGCAT_PART_FILES, wxT("Ignored part.met tag of the wrong type: ") + tag.GetDebugText());
		return false;
	}
	value = tag.GetInteger();
	return true;
}

[[noreturn]] void ThrowInvalidTag(uint8_t nameId)
{
	throw CInvalidPacket((CTextFormatter(wxT("Invalid tag %s")) % GetTagNameText(nameId)).GetString());
}

// "3,17": the part numbers, decimal, at most one of each below partCount.
void ParseCorruptedParts(const wxString& text, uint16_t partCount, std::vector<uint16_t>& parts)
{
	size_t begin = 0;
	while (begin <= text.length()) {
		size_t end = text.find(wxT(','), begin);
		if (end == wxString::npos) {
			end = text.length();
		}
		const wxString item = text.substr(begin, end - begin);
		unsigned long part = 0;
		const bool digits = !item.empty() && item.find_first_not_of(wxT("0123456789")) == wxString::npos;
		if (digits && item.ToULong(&part) && part < partCount
			&& std::find(parts.begin(), parts.end(), part) == parts.end()) {
			parts.push_back(static_cast<uint16_t>(part));
		}
		begin = end + 1;
	}
}

} // namespace

// ------------------------------------------------------------------ create

void CPartFile::CreateNew()
{
	const CFilePath tempDir = CPreferenceStore::TempDir;
	// A download of nothing, or of more than the network can carry, gets no
	// files: it could never be loaded again.
	const bool sizeOk = GetFileSize() != 0 && GetFileSize() <= MAX_FILE_SIZE;
	// A number is free only when nothing of an earlier download with it is
	// left: its data file or backups must not be overwritten or adopted. The
	// data file is claimed by creating it exclusively, so two creators (the
	// import thread and the main thread) never share a number.
	unsigned number = 1;
	bool created = false;
	for (; number <= MAX_PART_FILE_NUMBER; ++number) {
		const CFilePath met = tempDir.JoinPaths(CFilePath(wxString::Format(wxT("%03u.part.met"), number)));
		// Seeds left behind would give the new download another file's
		// sources.
		if (met.FileExists() || met.AppendExtension(wxT(".bak")).FileExists()
			|| met.AppendExtension(wxT(".new")).FileExists() || met.AppendExtension(wxT(".seeds")).FileExists()) {
			continue;
		}
		if (!sizeOk) {
			break;
		}
		CFile claim;
		if (claim.Open(met.RemoveExtension(), CFile::OPEN_CREATE_NEW)) {
			// A fresh file grows sparse; a full allocation comes later.
			created = (CPreferenceStore::AllocateFullFile || claim.SetLength(GetFileSize())) && claim.Close();
			if (!created) {
				claim.Close();
				::unlink(met.RemoveExtension().GetFileSystemName().fn_str());
			}
			break;
		}
		if (met.RemoveExtension().FileExists()) {
			continue;
		}
		// Not an existing file: the folder itself is unusable.
		break;
	}
	m_partMetFileName = CFilePath(wxString::Format(wxT("%03u.part.met"), number));
	m_fullMetPath = tempDir.JoinPaths(m_partMetFileName);
	m_dataFilePath = m_fullMetPath->RemoveExtension();
	SetFilePath(tempDir);
	m_blackBox->SetFileName(GetFileName().GetPrintableName());

	m_tags.emplace_back(TAG_PARTFILENAME, m_dataFilePath.GetFullName().GetFileSystemName(), STRING_UTF8);
	m_gapList.Init(sizeOk ? GetFileSize() : 0, true);

	if (!created) {
		AddLogLineC(_("ERROR: Failed to create partfile"));
		SetStatus(PS_ERROR);
	}

	if (created && CPreferenceStore::AllocateFullFile) {
		// The allocation handler opens the data file when the task is done.
		SetStatus(PS_ALLOCATING);
		CTaskScheduler::AddTask(new CAllocateFileTask(this, CPreferenceStore::AddNewFilesPaused));
	} else {
		OpenDataFile();
	}

	m_hashSetNeeded = GetED2KPartHashCount() > 0;
	SaveMetFile(true);
	if (g_app && g_app->networkReady) {
		SetActiveTimeRunning(true);
	}
}

bool CPartFile::OpenDataFile()
{
	const bool opened = m_dataFile.Open(m_dataFilePath, CFile::OPEN_READ_WRITE);
	if (!opened) {
		AddLogLineC((CTextFormatter(_("ERROR: Failed to open partfile '%s'")) % m_fullMetPath.Value()).GetString());
		SetStatus(PS_ERROR);
	}
	m_dataFile.Release(true);
	return opened;
}

// -------------------------------------------------------------------- load

uint8_t CPartFile::LoadMetFile(const CFilePath& directory, const CFilePath& metName, bool fromBackup, bool sizeOnly)
{
	m_transferred = 0;
	m_partMetFileName = metName;
	SetFilePath(directory);
	m_fullMetPath = directory.JoinPaths(metName);
	m_dataFilePath = m_fullMetPath->RemoveExtension();

	// Everything a state file sets, back to a new download's values, so that
	// a second attempt (from ".bak" or ".new") starts clean.
	auto reset = [this]() {
		m_fileName = CFilePath();
		CountChange();
		SetAICHHashset(nullptr);
		CKnownFile::SetFileSize(0);
		SetFileHash(CMD4Digest());
		SetPartHashes({});
		SetFileDate(0);
		m_tags.clear();
		m_corruptedParts.clear();
		AddAllTimeTransferred(0 - GetAllTimeTransferred());
		AddAllTimeRequests(0 - GetAllTimeRequests());
		AddAllTimeAccepted(0 - GetAllTimeAccepted());
		SetAutoUpPriority(CPreferenceStore::UAPPref);
		SetUpPriority(CPreferenceStore::UAPPref ? PR_HIGH : PR_NORMAL);
		SetLastPublishTimeKadSrc(0);
		SetNextPublishTimeKadNotes(0);
		m_lastSeenComplete = 0;
		m_lastReception = 0;
		m_transferred = 0;
		m_paused = false;
		m_stopped = false;
		m_autoDownPriority = CPreferenceStore::DAPPref;
		m_downPriority = m_autoDownPriority ? PR_DL_HIGH : PR_DL_NORMAL;
		m_category = 0;
		m_activeSeconds = 0;
	};

	std::map<uint64_t, std::pair<uint64_t, uint64_t>> gaps;

	// Reads one state file; false (logged) when it cannot be used. layout is
	// 1 (normal), 2 or 3 (the new-style layouts).
	auto readFile = [&](const CFilePath& path, uint8_t& layout) -> bool {
		reset();
		gaps.clear();
		CFile file;
		// Nothing of the state file is read yet, so the download is known
		// only by its data file.
		const CFilePath known = m_dataFilePath.GetFullName();
		if (!path.FileExists() || !file.Open(path, CFile::OPEN_READ)) {
			int error = errno;
			if (!path.FileExists()) {
				// Missing, unreachable, or something other than a file.
				struct stat status;
				if (::stat(path.GetFileSystemName().fn_str(), &status) != 0) {
					error = errno;
				} else {
					error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
				}
			}
			AddLogLineC((CTextFormatter(_("ERROR: Failed to open part.met file: %s ==> %s")) % path
				% GetSystemErrorText(error))
					.GetString());
			return false;
		}
		try {
			const uint64_t length = file.GetLength();
			if (length == 0) {
				AddLogLineC(
					(CTextFormatter(_("ERROR: part.met file is 0 size: %s ==> %s")) % path % known).GetString());
				return false;
			}
			const uint8_t version = file.ReadUInt8();
			if (version != PARTFILE_VERSION && version != PARTFILE_SPLITTEDVERSION
				&& version != PARTFILE_VERSION_LARGEFILE) {
				AddLogLineC(
					(CTextFormatter(_("ERROR: Invalid part.met file version: %s ==> %s")) % path % known).GetString());
				return false;
			}

			layout = 1;
			if (version == PARTFILE_SPLITTEDVERSION) {
				layout = 2;
			} else if (version == PARTFILE_VERSION && length >= 28) {
				uint8_t marker[4];
				file.Seek(24, SEEK_FROM_START);
				file.Read(marker, sizeof(marker));
				if (marker[0] == 0 && marker[1] == 0 && marker[2] == 2 && marker[3] == 1) {
					layout = 3;
				}
				file.Seek(1, SEEK_FROM_START);
			}

			if (layout == 1) {
				SetFileDate(file.ReadUInt32());
				ReadHashSet(file, false);
			} else if (file.ReadUInt32() == 0) {
				ReadHashSet(file, false);
			} else {
				file.Seek(2, SEEK_FROM_START);
				SetFileDate(file.ReadUInt32());
				SetFileHash(file.ReadHash());
			}

			const TagList tags(file, false);
			for (const CTag& tag : tags) {
				const uint8_t id = tag.GetNameID();
				uint64_t value = 0;
				if (id == TAG_FILENAME) {
					if (!m_fileName.IsOk()) {
						// A name must not climb out of the folder it completes in.
						m_fileName = CFilePath(tag.GetString()).Cleanup(true, false);
						CountChange();
					}
					continue;
				}
				if (id == TAG_FILESIZE) {
					if (!tag.HasIntegerType() || tag.GetInteger() > MAX_FILE_SIZE) {
						ThrowInvalidTag(id);
					}
					CKnownFile::SetFileSize(tag.GetInteger());
					continue;
				}
				if (sizeOnly) {
					continue;
				}
				switch (id) {
				case TAG_FILETYPE:
				case TAG_KADLASTPUBLISHKEY:
				case TAG_PERMISSIONS:
					break;
				case TAG_LASTSEENCOMPLETE:
					if (GetIntegerOf(tag, value)) {
						m_lastSeenComplete = value;
					}
					break;
				case TAG_TRANSFERRED:
					if (GetIntegerOf(tag, value)) {
						m_transferred = value;
					}
					break;
				case TAG_GAP_START:
				case TAG_GAP_END: {
					if (tag.GetType() != TAGTYPE_UINT64UINT64) {
						ThrowInvalidTag(id);
					}
					const std::pair<uint64_t, uint64_t> entry = tag.GetUint64Uint64();
					auto& gap = gaps.emplace(entry.first, std::make_pair(GAP_UNSET, GAP_UNSET)).first->second;
					if (id == TAG_GAP_START) {
						gap.first = entry.second;
					} else {
						// Stored as the last byte + 1; 0 stays unset.
						gap.second = entry.second - 1;
					}
					break;
				}
				case TAG_STATUS:
					if (GetIntegerOf(tag, value)) {
						m_paused = m_stopped = value == 1;
					}
					break;
				case TAG_DLPRIORITY:
					if (layout == 1 && GetIntegerOf(tag, value)) {
						m_autoDownPriority = value == PR_DL_AUTO;
						if (value == PR_DL_AUTO) {
							m_downPriority = PR_DL_HIGH;
						} else {
							m_downPriority = value <= PR_DL_HIGH ? static_cast<uint8_t>(value) : uint8_t(PR_DL_NORMAL);
						}
					}
					break;
				case TAG_ULPRIORITY:
					if (layout == 1 && GetIntegerOf(tag, value)) {
						ApplyStoredUpPriority(value);
					}
					break;
				case TAG_KADLASTPUBLISHSRC:
					if (GetIntegerOf(tag, value)) {
						ApplyStoredKadSourcePublish(value);
					}
					break;
				case TAG_DL_ACTIVE_TIME:
					if (GetIntegerOf(tag, value)) {
						m_activeSeconds = static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
					}
					break;
				case TAG_CORRUPTEDPARTS:
					if (tag.GetType() == TAGTYPE_STRING) {
						ParseCorruptedParts(tag.GetString(), GetPartCount(), m_corruptedParts);
					}
					break;
				case TAG_KADLASTPUBLISHNOTES:
					if (GetIntegerOf(tag, value)) {
						SetNextPublishTimeKadNotes(static_cast<uint32_t>(value));
					}
					break;
				case TAG_AICH_HASH:
					if (tag.GetType() == TAGTYPE_STRING) {
						ApplyStoredAICHHash(tag.GetString());
					}
					break;
				case TAG_ATTRANSFERRED:
					if (GetIntegerOf(tag, value)) {
						AddAllTimeTransferred(value - GetAllTimeTransferred());
					}
					break;
				case TAG_ATREQUESTED:
					if (GetIntegerOf(tag, value)) {
						AddAllTimeRequests(static_cast<uint32_t>(value) - GetAllTimeRequests());
					}
					break;
				case TAG_ATACCEPTED:
					if (GetIntegerOf(tag, value)) {
						AddAllTimeAccepted(static_cast<uint32_t>(value) - GetAllTimeAccepted());
					}
					break;
				case TAG_CATEGORY:
					if (GetIntegerOf(tag, value)) {
						const size_t categories = g_app && g_app->preferences ? g_app->preferences->GetCatCount() : 0;
						m_category = value < categories ? static_cast<uint8_t>(value) : 0;
					}
					break;
				default:
					if (m_tags.size() < MAX_OWN_TAGS) {
						m_tags.push_back(tag);
					} else {
						AddDebugLogLineN(LOGCAT_PART_FILES, wxT("Dropped surplus part.met tag: ") + tag.GetDebugText());
					}
					break;
				}
			}

			if (GetFileSize() == 0) {
				throw CInvalidPacket(wxT("no file size"));
			}

			if (layout != 1 && !sizeOnly) {
				// One byte, then the part hashes for as long as the file has
				// more than a hash left.
				file.Seek(int64_t(file.GetPosition() + 1), SEEK_FROM_START);
				std::vector<CMD4Digest> hashes;
				for (uint16_t i = 0; i < GetPartCount() && file.GetAvailable() > CMD4Digest::HashSize; ++i) {
					hashes.push_back(file.ReadHash());
				}
				CMD4Digest computed;
				ComputeFileHashFromParts(hashes, computed);
				if (computed != GetFileHash()) {
					hashes.clear();
				}
				SetPartHashes(hashes);
			}
		} catch (const CInvalidPacket& e) {
			AddLogLineC((CTextFormatter(_("Error: %s (%s) is corrupt (bad tags: %s), unable to load file."))
				% GetFileName() % m_partMetFileName.Value() % e.what())
					.GetString());
			return false;
		} catch (const CEOFException&) {
			// What was read cannot say which bytes are missing: the caller
			// tries the backups rather than trust part of the list.
			AddLogLineC((CTextFormatter(_("ERROR: %s (%s) is corrupt (wrong tagcount), unable to load file."))
				% GetFileName() % m_partMetFileName.Value())
					.GetString());
			return false;
		} catch (const CSafeIOException& e) {
			AddDebugLogLineC(LOGCAT_PART_FILES,
				(CTextFormatter(wxT("IO failure while loading '%s': %s")) % m_partMetFileName.Value() % e.what()).GetString());
			return false;
		} catch (const CVeskException& e) {
			AddLogLineC((CTextFormatter(_("Error: %s (%s) is corrupt (bad tags: %s), unable to load file."))
				% GetFileName() % m_partMetFileName.Value() % e.what())
					.GetString());
			return false;
		}
		return true;
	};

	uint8_t layout = 0;
	bool loaded = false;
	// The backup copy that loaded, to be put in place as the state file.
	CFilePath restoreFrom;
	if (!fromBackup) {
		loaded = readFile(m_fullMetPath, layout);
	} else {
		const CFilePath backup = m_fullMetPath->AppendExtension(wxT(".bak"));
		// A state file a save wrote in full but had not renamed yet when it
		// was cut short (a truncated one does not read). It is the newest
		// state, unless the ".bak" was written after it.
		const CFilePath written = m_fullMetPath->AppendExtension(wxT(".new"));
		const bool haveWritten = written.FileExists();
		auto readBackup = [&]() {
			AddLogLineN((CTextFormatter(_("Trying to load backup of met-file from %s")) % backup).GetString());
			return readFile(backup, layout);
		};
		if (haveWritten && ChangedBefore(backup, written)) {
			if (readFile(written, layout)) {
				loaded = true;
				restoreFrom = written;
			} else if (readBackup()) {
				loaded = true;
				restoreFrom = backup;
			}
		} else if (readBackup()) {
			loaded = true;
			restoreFrom = backup;
		} else if (haveWritten && readFile(written, layout)) {
			loaded = true;
			restoreFrom = written;
		}
	}
	if (!loaded) {
		reset();
		return 0;
	}
	// Only a state file read as it is may become the next backup as it is.
	m_stateFileReadable = !fromBackup;
	if (!GetFileName().IsOk() && !sizeOnly) {
		m_fileName = CFilePath(wxT("RecoveredFile.dat"));
		CountChange();
	}
	m_blackBox->SetFileName(GetFileName().GetPrintableName());
	if (sizeOnly) {
		return layout;
	}

	m_gapList.Init(GetFileSize(), false);
	for (const auto& entry : gaps) {
		const uint64_t first = entry.second.first;
		const uint64_t last = entry.second.second;
		if (first != GAP_UNSET && last != GAP_UNSET && first <= last && first < GetFileSize()) {
			m_gapList.AddGap(first, std::min(last, GetFileSize() - 1));
		}
	}

	if (!m_dataFile.Open(m_dataFilePath, CFile::OPEN_READ_WRITE)) {
		AddLogLineC((CTextFormatter(_("Failed to open %s (%s)")) % GetFileName() % m_dataFilePath).GetString());
		return 0;
	}
	if (restoreFrom.IsOk()) {
		RestoreStateFile(restoreFrom);
	}

	SetStatus(PS_EMPTY);
	try {
		const uint64_t dataLength = m_dataFile.GetLength();
		if (dataLength < GetFileSize()) {
			// Bytes the data file does not hold are missing, whatever the
			// state file says.
			m_gapList.AddGap(dataLength, GetFileSize() - 1);
			UpdateDisplay();
		} else if (dataLength > GetFileSize()) {
			AddDebugLogLineC(LOGCAT_PART_FILES,
				(CTextFormatter(wxT("Partfile \"%s\" is too large! Truncating %llu bytes.")) % GetFileName()
					% static_cast<unsigned long long>(dataLength - GetFileSize()))
					.GetString());
			if (!m_dataFile.SetLength(GetFileSize())) {
				SetStatus(PS_ERROR);
			}
		}
	} catch (const CSafeIOException& e) {
		AddDebugLogLineC(LOGCAT_PART_FILES,
			(CTextFormatter(wxT("Error while accessing partfile \"%s\": %s")) % GetFileName() % e.what()).GetString());
		SetStatus(PS_ERROR);
	}
	m_dataFile.Release(true);
	// The data file was last written when its data last came in.
	UpdateCompletedInfos();
	m_lastReception = m_completedSize > 0 ? static_cast<int64_t>(GetFileDate()) : 0;

	if (GetPartHashes().size() != GetED2KPartHashCount()) {
		m_hashSetNeeded = true;
		UpdateCompletedInfos();
		return 1;
	}
	m_hashSetNeeded = false;
	for (uint16_t part = 0; part < GetPartHashes().size(); ++part) {
		if (m_gapList.IsPartComplete(part)) {
			SetStatus(PS_READY);
			break;
		}
	}

	if (m_gapList.IsComplete()) {
		CompleteFile(false);
		return 1;
	}

	if (layout == 1) {
		const uint64_t modified = GetModificationTime(m_dataFilePath);
		const uint32_t stored = static_cast<uint32_t>(GetFileDate());
		if (stored != static_cast<uint32_t>(modified) && m_dataFile.GetLength() != 0) {
			AddLogLineC((CTextFormatter(_("WARNING: %s might be corrupted (%i)")) % m_dataFilePath
				% static_cast<int>(stored - static_cast<uint32_t>(modified)))
					.GetString());
			SetStatus(PS_WAITINGFORHASH);
			CTaskScheduler::AddTask(new CHashingTask(GetFilePath(), m_partMetFileName->RemoveExtension(), this));
		}
	}

	UpdateCompletedInfos();
	if (m_completedSize > m_transferred) {
		m_gainDueToCompression += m_completedSize - m_transferred;
	} else if (m_completedSize < m_transferred) {
		m_lostDueToCorruption += m_transferred - m_completedSize;
	}
	return 1;
}

void CPartFile::RestoreStateFile(const CFilePath& copy)
{
	const bool written = copy == m_fullMetPath->AppendExtension(wxT(".new"));
	if (!written && m_fullMetPath->FileExists()) {
		// A damaged state file beside a good ".bak": the next save replaces
		// it, and meanwhile the ".bak" is still there to load from.
		return;
	}
	// The ".new" is moved: the next save writes a new one from scratch, and
	// must not truncate the only good copy. A ".bak" is copied: it stays the
	// backup.
	bool restored = false;
	if (written) {
		restored = ::rename(copy.GetFileSystemName().fn_str(), m_fullMetPath->GetFileSystemName().fn_str()) == 0;
	} else {
		restored = CFilePath::CopyFile(copy, m_fullMetPath, false);
	}
	if (!restored) {
		AddLogLineC((CTextFormatter(_("ERROR: Failed to restore %s from %s: %s")) % m_fullMetPath.Value() % copy
			% GetSystemErrorText()).GetString());
		return;
	}
	// The rename must reach the disk before the restored file is relied on.
	const CFilePath folder = m_fullMetPath->GetPath();
	if (folder.DirExists() && !SyncFolder(folder)) {
		LogFileError(false, folder, wxT("flushing folder"));
	}
	// The state file on disk is now the one that was read.
	m_stateFileReadable = true;
	AddLogLineN((CTextFormatter(_("Restored the state file of '%s' from %s")) % GetFileName() % copy).GetString());
}

// -------------------------------------------------------------------- save

std::vector<std::pair<uint64_t, uint64_t>> CPartFile::GapsForStateFile(size_t maxGaps) const
{
	std::vector<std::pair<uint64_t, uint64_t>> ranges;
	for (const auto& gap : m_gapList) {
		ranges.emplace_back(gap.second, gap.first);
	}
	const uint64_t size = GetFileSize();
	for (const auto& buffered : m_writeBuffer) {
		if (buffered && buffered->start <= buffered->end && buffered->start < size) {
			ranges.emplace_back(buffered->start, std::min(buffered->end, size - 1));
		}
	}
	std::sort(ranges.begin(), ranges.end());

	// Overlapping and touching ranges become one.
	std::vector<std::pair<uint64_t, uint64_t>> merged;
	for (const auto& range : ranges) {
		if (!merged.empty() && range.first <= merged.back().second + 1) {
			merged.back().second = std::max(merged.back().second, range.second);
		} else {
			merged.push_back(range);
		}
	}

	maxGaps = std::max<size_t>(maxGaps, 1);
	if (merged.size() <= maxGaps) {
		return merged;
	}
	// Too many to store: the smallest stretches of present data between two
	// gaps are counted as missing (they are downloaded again) until the
	// rest fits.
	const size_t stretches = merged.size() - 1;
	const size_t toFill = merged.size() - maxGaps;
	std::vector<size_t> order(stretches);
	for (size_t i = 0; i < stretches; ++i) {
		order[i] = i;
	}
	auto stretchLength = [&merged](size_t i) { return merged[i + 1].first - merged[i].second; };
	std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(toFill - 1), order.end(),
		[&](size_t a, size_t b) {
			const uint64_t la = stretchLength(a);
			const uint64_t lb = stretchLength(b);
			return la != lb ? la < lb : a < b;
		});
	std::vector<bool> fill(stretches, false);
	for (size_t i = 0; i < toFill; ++i) {
		fill[order[i]] = true;
	}
	std::vector<std::pair<uint64_t, uint64_t>> result;
	result.push_back(merged.front());
	for (size_t i = 0; i < stretches; ++i) {
		if (fill[i]) {
			result.back().second = merged[i + 1].second;
		} else {
			result.push_back(merged[i + 1]);
		}
	}
	return result;
}

bool CPartFile::MaySaveStateFile() const
{
	// Once completion has started the state files belong to it: the
	// completion task removes them, and a save must not bring them back.
	if (m_status == PS_WAITINGFORHASH || m_status == PS_HASHING || m_status == PS_COMPLETING
		|| m_status == PS_COMPLETE) {
		return false;
	}
	const int64_t freeSpace = GetFilePath().GetFreeSpaceAt();
	return freeSpace < 0 || freeSpace >= MIN_SAVE_FREE_SPACE;
}

bool CPartFile::BuildStateFileContent(CMemFile& content, uint64_t dataFileDate, wxString& failure)
{
	content.WriteUInt8(ExceedsOldSizeLimit() ? PARTFILE_VERSION_LARGEFILE : PARTFILE_VERSION);
	content.WriteUInt32(static_cast<uint32_t>(dataFileDate));
	WriteHashSet(content);

	TagList tags;
	tags.emplace_back(TAG_FILENAME, GetFileName().GetPrintableName(), STRING_UTF8_BOM);
	tags.emplace_back(TAG_FILENAME, GetFileName().GetPrintableName(), STRING_UTF8);
	tags.emplace_back(TAG_FILESIZE, GetFileSize(), 0);
	tags.emplace_back(TAG_TRANSFERRED, m_transferred, 0);
	tags.emplace_back(TAG_STATUS, uint64_t(m_paused ? 1 : 0), 0);
	tags.emplace_back(TAG_DLPRIORITY, uint64_t(m_autoDownPriority ? uint8_t(PR_DL_AUTO) : m_downPriority), 0);
	tags.emplace_back(TAG_LASTSEENCOMPLETE, uint64_t(static_cast<uint32_t>(m_lastSeenComplete)), 0);
	tags.emplace_back(TAG_ULPRIORITY, uint64_t(IsAutoUpPriority() ? uint8_t(PR_AUTO) : GetUpPriority()), 0);
	tags.emplace_back(TAG_CATEGORY, uint64_t(m_category), 0);
	tags.emplace_back(TAG_ATTRANSFERRED, GetAllTimeTransferred(), 0);
	tags.emplace_back(TAG_ATREQUESTED, uint64_t(GetAllTimeRequests()), 0);
	tags.emplace_back(TAG_ATACCEPTED, uint64_t(GetAllTimeAccepted()), 0);
	if (!m_corruptedParts.empty()) {
		wxString parts;
		for (const uint16_t part : m_corruptedParts) {
			if (!parts.empty()) {
				parts += wxT(",");
			}
			parts << part;
		}
		tags.emplace_back(TAG_CORRUPTEDPARTS, parts, STRING_UTF8);
	}
	const CSHAHashSet* aich = GetAICHHashset();
	if (aich->HasValidMasterHash() && aich->GetStatus() == AICH_VERIFIED) {
		tags.emplace_back(TAG_AICH_HASH, aich->GetMasterHash().GetBase32(), STRING_UTF8);
	}
	if (GetLastPublishTimeKadSrc() != 0) {
		tags.emplace_back(TAG_KADLASTPUBLISHSRC, uint64_t(GetLastPublishTimeKadSrc()), 0);
	}
	if (GetNextPublishTimeKadNotes() != 0) {
		tags.emplace_back(TAG_KADLASTPUBLISHNOTES, uint64_t(GetNextPublishTimeKadNotes()), 0);
	}
	if (const uint32_t active = GetDownloadActiveTime()) {
		tags.emplace_back(TAG_DL_ACTIVE_TIME, uint64_t(active), 0);
	}

	// The known-file tags follow in the same list; they share its
	// one-byte count with ours and the gaps.
	CMemFile knownTags(1024);
	WriteTags(knownTags);
	const uint8_t* knownBytes = knownTags.GetRawBuffer();
	const size_t knownCount = knownBytes[0];
	const size_t fixedCount = tags.size() + knownCount;
	const size_t maxGaps = fixedCount < MAX_TAGS ? (MAX_TAGS - fixedCount) / 2 : 0;
	const auto gaps = GapsForStateFile(maxGaps);
	if (gaps.size() > maxGaps) {
		failure = wxT("Too many tags to store the missing ranges");
		return false;
	}
	for (size_t i = 0; i < gaps.size(); ++i) {
		tags.push_back(MakePairTag(TAG_GAP_START, i, gaps[i].first));
		tags.push_back(MakePairTag(TAG_GAP_END, i, gaps[i].second + 1));
	}
	CMemFile ownTags(4096);
	tags.WriteTo(ownTags);
	const uint8_t* ownBytes = ownTags.GetRawBuffer();
	content.WriteUInt8(static_cast<uint8_t>(ownBytes[0] + knownCount));
	content.Write(ownBytes + 1, static_cast<uint32_t>(ownTags.GetLength() - 1));
	content.Write(knownBytes + 1, static_cast<uint32_t>(knownTags.GetLength() - 1));
	return true;
}

StateFileSaveResult WriteStateFiles(const CFilePath& metPath, const CMemFile& content, bool noBackup,
	bool linkBackup)
{
	StateFileSaveResult result;
	try {
		// The state file on disk, when this download read or wrote it as it
		// is, becomes ".bak" (the previous good copy) by a link: no bytes are
		// written, and the old backup stays until the new one is in place.
		const bool backupKept = !noBackup && linkBackup && KeepAsBackup(metPath);
		if (!WriteWholeFile(metPath, content)) {
			result.failure = wxT("Failed to open part.met file");
			return result;
		}
		// Otherwise the backup gets the new content, through a temporary name
		// too, so that a good copy is on disk at every moment.
		if (!noBackup && !backupKept && !WriteWholeFile(metPath.AppendExtension(wxT(".bak")), content)) {
			result.backupFailed = true;
		}
	} catch (const CVeskException& e) {
		result.failure = e.what();
		result.ioFailure = true;
	}
	return result;
}

bool CPartFile::ReportStateFileSave(const StateFileSaveResult& result)
{
	if (result.ioFailure) {
		AddLogLineC(wxString(_("IO failure while saving partfile: ")) + result.failure);
		return false;
	}
	if (!result.failure.empty()) {
		AddLogLineC((CTextFormatter(_("ERROR while saving partfile: %s (%s ==> %s)")) % result.failure
			% m_partMetFileName.Value() % GetFileName())
				.GetString());
		return false;
	}
	m_stateFileReadable = true;
	if (result.backupFailed) {
		AddLogLineC((CTextFormatter(_("ERROR while saving partfile: %s (%s ==> %s)"))
			% wxT("Failed to write the .bak copy") % m_partMetFileName.Value() % GetFileName())
				.GetString());
	}
	return true;
}

bool CPartFile::SaveMetFile(bool noBackup)
{
	// Saves follow one another: a flush still running in the background
	// saves first, and what it found is in this one.
	FinishBackgroundFlush();
	if (!MaySaveStateFile()) {
		return false;
	}

	StateFileSaveResult result;
	try {
		if (!m_dataFilePath.FileExists()) {
			result.failure = wxT(".part file not found");
		} else if (!CommitDataFile()) {
			// The state must not claim bytes the disk may not hold; the
			// failure is logged and they are missing again, which the next
			// save records.
			return false;
		}

		CMemFile content(4096);
		if (result.failure.empty()) {
			const uint64_t modified = GetModificationTime(m_dataFilePath);
			SetFileDate(modified);
			BuildStateFileContent(content, modified, result.failure);
		}
		if (result.failure.empty()) {
			result = WriteStateFiles(m_fullMetPath, content, noBackup, m_stateFileReadable);
		}
	} catch (const CVeskException& e) {
		result.failure = e.what();
		result.ioFailure = true;
	}
	return ReportStateFileSave(result);
}

// ------------------------------------------------------------------- seeds

void CPartFile::SaveSourceSeeds()
{
	if (m_sources->size() > SEEDS_MAX_SOURCE_COUNT) {
		return;
	}
	std::vector<SourceSeed> seeds;
	const auto take = [&seeds](const CClientRef& source) {
		if (seeds.size() < SEEDS_MAX && source && source->GetUserIdDestCode() != 0) {
			seeds.push_back(SourceSeed{source->GetTCPDestination(), source->GetUserHash(),
				GetSourceExchangeCryptOptions(*source)});
		}
	};
	for (const CClientRef& source : m_downloadingSources) {
		take(source);
	}
	for (auto it = m_sources->rbegin(); it != m_sources->rend() && seeds.size() < SEEDS_MAX; ++it) {
		take(*it);
	}
	if (seeds.empty()) {
		return;
	}

	const CFilePath path = m_fullMetPath->AppendExtension(wxT(".seeds"));
	CFile file;
	if (!file.Open(path, CFile::OPEN_WRITE)) {
		AddLogLineC((CTextFormatter(_("Failed to save part.met.seeds file for %s")) % m_fullMetPath.Value()).GetString());
		return;
	}
	try {
		CMemFile content(1024);
		WriteSourceSeeds(content, seeds, NowSeconds());
		file.Write(content.GetRawBuffer(), static_cast<uint32_t>(content.GetLength()));
		// What the close could not write is lost too.
		if (!file.Close()) {
			throw CIOFailureException(wxT("closing the seeds file failed"));
		}
		const wxString format = seeds.size() == 1 ? wxString(_("Saved %i source seed for partfile: %s (%s)"))
												  : wxString(_("Saved %i source seeds for partfile: %s (%s)"));
		AddLogLineN((CTextFormatter(format) % static_cast<int>(seeds.size()) % GetFileName() % m_fullMetPath.Value())
				.GetString());
	} catch (const CIOFailureException& e) {
		AddDebugLogLineC(LOGCAT_PART_FILES,
			(CTextFormatter(wxT("Error saving partfile's seeds file (%s - %s): %s")) % m_partMetFileName.Value()
				% GetFileName() % e.what())
				.GetString());
		if (file.IsOpened()) {
			file.Close();
		}
		::unlink(path.GetFileSystemName().fn_str());
	}
}

void CPartFile::LoadSourceSeeds()
{
	const CFilePath path = m_fullMetPath->AppendExtension(wxT(".seeds"));
	if (!path.FileExists()) {
		return;
	}
	CFile file;
	if (!file.Open(path, CFile::OPEN_READ)) {
		AddLogLineN(
			(CTextFormatter(_("Partfile %s (%s) has no seeds file")) % m_partMetFileName.Value() % GetFileName()).GetString());
		return;
	}
	SourceSeedsRead seeds;
	try {
		if (file.GetLength() <= 1) {
			AddLogLineN((CTextFormatter(_("Partfile %s (%s) has a void seeds file")) % m_partMetFileName.Value() % GetFileName())
					.GetString());
			return;
		}
		seeds = ReadSourceSeeds(file, NowSeconds());
	} catch (const CVeskException& e) {
		AddLogLineN((CTextFormatter(_("Error reading partfile's seeds file (%s - %s): %s")) % m_partMetFileName.Value()
			% GetFileName() % e.what())
				.GetString());
		return;
	}
	if (seeds.expired || m_stopped) {
		return;
	}
	CMemFile sources(seeds.exchange.data(), static_cast<uint32_t>(seeds.exchange.size()));
	AddSourcesFromExchange(sources, SOURCE_FROM_SEEDS, seeds.current ? 4 : 1, seeds.current);
}
