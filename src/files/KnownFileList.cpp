#include "files/KnownFileList.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "servers/SearchResultUpdates.h"

#include <wx/intl.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

const wxChar* const KnownFileName = wxT("known.met");

constexpr uint8_t MET_HEADER = 0x0F;
constexpr uint8_t MET_HEADER_OLD = 0x0E;
// Files up to this size are read into memory in one go and parsed there.
constexpr uint64_t IN_MEMORY_LOAD_LIMIT = 256ULL * 1024 * 1024;
// The save buffer grows in steps of this size.
constexpr uint32_t SAVE_BUFFER_STEP = 256 * 1024;

bool SameNameDateSize(const CKnownFile& file, const CFilePath& name, uint64_t date, uint64_t size)
{
	return file.GetFileDate() == date && file.GetFileSize() == size && file.GetFileName() == name;
}

void LogListDebug(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST, text);
}

void LogReadError(const CSafeIOException& e)
{
	AddLogLineC((CTextFormatter(_("IO error while reading %s file: %s")) % KnownFileName % e.what()).GetString());
}

} // namespace

// The records of a list by name, date and size. A record whose name
// compares as text (CFilePath::ComparesAsText, every bare name outside
// Windows) is filed under a hash of all three; any other under its size
// alone. Every candidate is still compared in full, so a collision costs
// a comparison, never a wrong answer. Within a bucket the records keep the
// order they were added in.
class CKnownFileList::SizeIndex {
public:
	explicit SizeIndex(size_t expected) { m_buckets.reserve(expected); }

	void Add(CKnownFile* file)
	{
		const bool keyed = file->GetFileName().ComparesAsText();
		m_buckets[KeyOf(file->GetFileName(), file->GetFileDate(), file->GetFileSize(), keyed)].Append(Entry{file, keyed});
		m_keyed += keyed ? 1 : 0;
	}

	void Remove(CKnownFile* file)
	{
		const bool keyed = file->GetFileName().ComparesAsText();
		const auto bucket = m_buckets.find(KeyOf(file->GetFileName(), file->GetFileDate(), file->GetFileSize(), keyed));
		if (bucket != m_buckets.end() && RemoveFrom(bucket, file)) {
			return;
		}
		// Not where its name, date and size say: it changed since it was
		// filed. Look everywhere rather than keep a stale entry.
		for (auto it = m_buckets.begin(); it != m_buckets.end(); ++it) {
			if (RemoveFrom(it, file)) {
				return;
			}
		}
	}

	// Whether Find answers for the name: a name that compares as text is
	// found among the records of its own key and those filed by size; any
	// other only while no record is keyed (else the caller looks at every
	// record).
	bool CanFind(const CFilePath& name) const { return m_keyed == 0 || name.ComparesAsText(); }

	CKnownFile* Find(const CFilePath& name, uint64_t date, uint64_t size) const
	{
		if (name.ComparesAsText()) {
			if (CKnownFile* file = FindIn(KeyOf(name, date, size, true), name, date, size)) {
				return file;
			}
		}
		return FindIn(KeyOf(name, date, size, false), name, date, size);
	}

private:
	struct Entry {
		CKnownFile* file;
		bool keyed;
	};
	// Nearly every bucket holds one record: it is kept in place, any more
	// behind it in order.
	struct Bucket {
		Entry first{nullptr, false};
		std::vector<Entry> more;

		void Append(const Entry& entry)
		{
			if (!first.file) {
				first = entry;
			} else {
				more.push_back(entry);
			}
		}
	};
	// The keys are hashes already.
	struct Identity {
		size_t operator()(uint64_t key) const { return static_cast<size_t>(key ^ (key >> 32)); }
	};
	typedef std::unordered_map<uint64_t, Bucket, Identity> Buckets;

	static uint64_t Mix(uint64_t hash, uint64_t value)
	{
		return hash ^ (value + 0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2));
	}

	static uint64_t KeyOf(const CFilePath& name, uint64_t date, uint64_t size, bool keyed)
	{
		if (!keyed) {
			return Mix(0x5A5A5A5A5A5A5A5AULL, size);
		}
		return Mix(Mix(name.HashFileSystemText(), date), size);
	}

	bool RemoveFrom(Buckets::iterator bucket, CKnownFile* file)
	{
		Bucket& entries = bucket->second;
		if (entries.first.file == file) {
			m_keyed -= entries.first.keyed ? 1 : 0;
			if (entries.more.empty()) {
				m_buckets.erase(bucket);
			} else {
				entries.first = entries.more.front();
				entries.more.erase(entries.more.begin());
			}
			return true;
		}
		const auto it = std::find_if(
			entries.more.begin(), entries.more.end(), [file](const Entry& entry) { return entry.file == file; });
		if (it == entries.more.end()) {
			return false;
		}
		m_keyed -= it->keyed ? 1 : 0;
		entries.more.erase(it);
		return true;
	}

	CKnownFile* FindIn(uint64_t key, const CFilePath& name, uint64_t date, uint64_t size) const
	{
		const auto bucket = m_buckets.find(key);
		if (bucket == m_buckets.end()) {
			return nullptr;
		}
		if (SameNameDateSize(*bucket->second.first.file, name, date, size)) {
			return bucket->second.first.file;
		}
		for (const Entry& entry : bucket->second.more) {
			if (SameNameDateSize(*entry.file, name, date, size)) {
				return entry.file;
			}
		}
		return nullptr;
	}

	Buckets m_buckets;
	size_t m_keyed = 0;
};

wxString ResolveListFolder(const wxString& folder)
{
	if (!folder.empty()) {
		return folder;
	}
	return g_app ? g_app->GetConfigDir() : GetConfigDir();
}

CKnownFileList::CKnownFileList(const wxString& folder)
	: m_folder(ResolveListFolder(folder))
{
	Load();
}

CKnownFileList::~CKnownFileList()
{
	Clear();
}

void CKnownFileList::Clear()
{
	std::lock_guard<std::mutex> guard(m_lock);
	for (auto& entry : m_files) {
		delete entry.second;
	}
	m_files.clear();
	for (CKnownFile* file : m_duplicates) {
		delete file;
	}
	m_duplicates.clear();
	FreeSizeIndexUnlocked();
}

// ------------------------------------------------------------------ loading

bool CKnownFileList::Load()
{
	const CFilePath path(JoinPaths(m_folder, KnownFileName));
	if (!path.FileExists()) {
		return false;
	}
	CFile file;
	if (!file.Open(path, CFile::OPEN_READ)) {
		AddLogLineC((CTextFormatter(_("WARNING: %s cannot be opened.")) % path).GetString());
		return false;
	}
	try {
		const uint64_t length = file.GetLength();
		if (length > IN_MEMORY_LOAD_LIMIT) {
			return LoadFromStream(file);
		}
		// One read, then the records are parsed from memory.
		// (Never an empty buffer: a memory file needs one to attach to.)
		std::vector<uint8_t> bytes(static_cast<size_t>(std::max<uint64_t>(length, 1)));
		if (length > 0) {
			file.Read(bytes.data(), static_cast<uint32_t>(length));
		}
		CMemFile image(static_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(length));
		return LoadFromStream(image);
	} catch (const CSafeIOException& e) {
		LogReadError(e);
	}
	return false;
}

bool CKnownFileList::LoadFromStream(CFileDataIO& stream)
{
	uint8_t header = 0;
	try {
		header = stream.ReadUInt8();
	} catch (const CSafeIOException& e) {
		LogReadError(e);
		return false;
	}
	if (header != MET_HEADER && header != MET_HEADER_OLD) {
		AddLogLineC(_("WARNING: Known file list corrupted, contains invalid header."));
		return false;
	}
	std::vector<const CKnownFile*> replaced;
	bool loaded = false;
	{
		std::lock_guard<std::mutex> guard(m_lock);
		loaded = LoadRecords(stream, header, replaced);
	}
	for (const CKnownFile* record : replaced) {
		ForgetKeywordsOf(record);
	}
	return loaded;
}

bool CKnownFileList::LoadRecords(CFileDataIO& stream, uint8_t header, std::vector<const CKnownFile*>& replaced)
{
	const bool logging = theLogger.IsEnabled(LOGCAT_KNOWN_FILE_LIST);
	try {
		const uint32_t count = stream.ReadUInt32();
		LogListDebug((CTextFormatter(wxT("Reading %i known files from file format 0x%2.2x.")) % count
			% unsigned(header))
				.GetString());
		for (uint32_t i = 0; i < count; ++i) {
			std::unique_ptr<CKnownFile> record(new CKnownFile());
			if (record->LoadFromFile(stream)) {
				if (logging) {
					LogListDebug((CTextFormatter(wxT("Known file read: %s")) % record->GetFileName()).GetString());
				}
				CKnownFile* previous = nullptr;
				if (AddFileUnlocked(record.get(), false, &previous)) {
					record.release();
					if (previous) {
						replaced.push_back(previous);
					}
				}
			} else {
				AddLogLineC(_("Failed to load entry in known file list, file may be corrupt"));
			}
		}
		LogListDebug(wxT("Finished reading known files"));
		return true;
	} catch (const CInvalidPacket& e) {
		AddLogLineC(wxString(_("Invalid entry in known file list, file may be corrupt: ")) + e.what());
	} catch (const CSafeIOException& e) {
		LogReadError(e);
	} catch (const CVeskException& e) {
		AddLogLineC(wxString(_("Invalid entry in known file list, file may be corrupt: ")) + e.what());
	}
	return false;
}

// ------------------------------------------------------------------- saving

void CKnownFileList::SerialiseUnlocked(CFileDataIO& stream) const
{
	const uint64_t start = stream.GetPosition();
	stream.WriteUInt8(MET_HEADER);
	stream.WriteUInt32(0);
	uint32_t written = 0;
	for (const CKnownFile* file : m_duplicates) {
		written += file->WriteToFile(stream) ? 1 : 0;
	}
	for (const auto& entry : m_files) {
		written += entry.second->WriteToFile(stream) ? 1 : 0;
	}
	// The count of what was really written (a record that writes nothing
	// must not be counted).
	const uint64_t end = stream.GetPosition();
	stream.Seek(int64_t(start + 1));
	stream.WriteUInt32(written);
	stream.Seek(int64_t(end));
}

void CKnownFileList::SaveToStream(CFileDataIO& stream) const
{
	std::lock_guard<std::mutex> guard(m_lock);
	SerialiseUnlocked(stream);
}

bool CKnownFileList::Save()
{
	std::lock_guard<std::mutex> saveGuard(m_saveLock);
	const CFilePath path(JoinPaths(m_folder, KnownFileName));

	CMemFile image(SAVE_BUFFER_STEP);
	try {
		std::lock_guard<std::mutex> guard(m_lock);
		LogListDebug((CTextFormatter(wxT("start saving %s")) % KnownFileName).GetString());
		SerialiseUnlocked(image);
	} catch (const CVeskException& e) {
		AddLogLineC((CTextFormatter(_("Error while saving %s file: %s")) % KnownFileName % e.what()).GetString());
		return false;
	}

	CFile file;
	try {
		if (!file.Open(path, CFile::OPEN_SAFE_WRITE)) {
			throw CIOFailureException(wxT("the new file could not be created"));
		}
		file.Write(image.GetRawBuffer(), static_cast<uint32_t>(image.GetLength()));
		if (!file.Close()) {
			throw CIOFailureException(wxT("the new file could not be committed and moved into place"));
		}
	} catch (const CIOFailureException& e) {
		// Closing by the destructor abandons the new file; the old one stays.
		AddLogLineC((CTextFormatter(_("Error while saving %s file: %s")) % KnownFileName % e.what()).GetString());
		return false;
	}
	LogListDebug((CTextFormatter(wxT("finished saving %s")) % KnownFileName).GetString());
	return true;
}

// ------------------------------------------------------------------ lookups

CKnownFile* CKnownFileList::FindByHash(const CMD4Digest& hash) const
{
	std::lock_guard<std::mutex> guard(m_lock);
	if (hash.IsEmpty()) {
		return nullptr;
	}
	const auto it = m_files.find(hash);
	return it == m_files.end() ? nullptr : it->second;
}

CKnownFile* CKnownFileList::FindByNameDateSize(const CFilePath& name, uint32_t date, uint64_t size) const
{
	std::lock_guard<std::mutex> guard(m_lock);
	if (m_filesBySize && m_filesBySize->CanFind(name)) {
		if (CKnownFile* file = m_filesBySize->Find(name, date, size)) {
			return file;
		}
	} else {
		for (const auto& entry : m_files) {
			if (SameNameDateSize(*entry.second, name, date, size)) {
				return entry.second;
			}
		}
	}
	if (m_duplicatesBySize && m_duplicatesBySize->CanFind(name)) {
		return m_duplicatesBySize->Find(name, date, size);
	} else {
		for (CKnownFile* file : m_duplicates) {
			if (SameNameDateSize(*file, name, date, size)) {
				return file;
			}
		}
	}
	return nullptr;
}

size_t CKnownFileList::GetFileCount() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_files.size();
}

size_t CKnownFileList::GetDuplicateCount() const
{
	std::lock_guard<std::mutex> guard(m_lock);
	return m_duplicates.size();
}

// ------------------------------------------------------------------- adding

bool CKnownFileList::AddFile(CKnownFile* file, bool inherit)
{
	const CMD4Digest hash = file->GetFileHash();
	CKnownFile* replaced = nullptr;
	{
		std::lock_guard<std::mutex> guard(m_lock);
		if (!AddFileUnlocked(file, inherit, &replaced)) {
			return false;
		}
	}
	// Outside the list's lock: the shared-file list and the search results
	// take their own.
	if (replaced) {
		ForgetKeywordsOf(replaced);
	}
	UpdateSearchResultStatus(hash);
	return true;
}

void CKnownFileList::ForgetKeywordsOf(const CKnownFile* replaced)
{
	if (g_app && g_app->sharedFiles) {
		g_app->sharedFiles->RemoveFileKeywords(replaced);
	}
}

CKnownFile* CKnownFileList::FindDuplicateUnlocked(const CKnownFile& file) const
{
	const auto it = std::find_if(m_duplicates.begin(), m_duplicates.end(), [&file](const CKnownFile* duplicate) {
		return SameNameDateSize(*duplicate, file.GetFileName(), file.GetFileDate(), file.GetFileSize());
	});
	return it == m_duplicates.end() ? nullptr : *it;
}

bool CKnownFileList::AddFileUnlocked(CKnownFile* file, bool inherit, CKnownFile** replaced)
{
	if (file->GetFileSize() == 0) {
		AddDebugLogLineN(LOGCAT_GENERAL,
			(CTextFormatter(wxT("%s is 0-size, not added")) % file->GetFileName()).GetString());
		return false;
	}

	const auto it = m_files.find(file->GetFileHash());
	if (it == m_files.end()) {
		m_files.emplace(file->GetFileHash(), file);
		if (m_filesBySize) {
			m_filesBySize->Add(file);
		}
		return true;
	}

	CKnownFile* listed = it->second;
	if (SameNameDateSize(*listed, file->GetFileName(), file->GetFileDate(), file->GetFileSize())) {
		LogListDebug((CTextFormatter(wxT("%s is already on the list")) % file->GetFileName()).GetString());
		return false;
	}
	if (FindDuplicateUnlocked(*file)) {
		LogListDebug((CTextFormatter(wxT("%s is on the duplicates list")) % file->GetFileName()).GetString());
		return false;
	}

	if (inherit && listed->GetFileSize() == file->GetFileSize()) {
		// The re-hashed file takes over what known.met kept of the listed
		// one, but keeps its own name, date, part hashes and a complete
		// AICH hash set it computed itself.
		const CFilePath name = file->GetFileName();
		const uint64_t date = file->GetFileDate();
		const std::vector<CMD4Digest> partHashes = file->GetPartHashes();
		CSHAHashSet& aich = *file->GetAICHHashset();
		const bool ownAICH = aich.GetStatus() == AICH_HASHSETCOMPLETE && aich.HasValidMasterHash();
		const CAICHHashValue ownMasterHash = aich.GetMasterHash();
		try {
			CMemFile record;
			if (listed->WriteToFile(record)) {
				record.Seek(0);
				file->LoadFromFile(record);
			}
		} catch (const CVeskException& e) {
			LogListDebug(wxString(wxT("Could not take over the known.met data of the listed file: ")) + e.what());
		}
		file->SetFileName(name);
		file->SetFileDate(date);
		file->SetPartHashes(partHashes);
		if (ownAICH) {
			file->GetAICHHashset()->SetMasterHash(ownMasterHash, AICH_HASHSETCOMPLETE);
		}
	}

	m_duplicates.push_back(listed);
	if (m_filesBySize) {
		m_filesBySize->Remove(listed);
	}
	if (m_duplicatesBySize) {
		m_duplicatesBySize->Add(listed);
	}
	it->second = file;
	if (m_filesBySize) {
		m_filesBySize->Add(file);
	}
	// Its keywords leave the keyword index (done by the caller, outside the
	// lock).
	*replaced = listed;
	return true;
}

// ------------------------------------------------------------- size indexes

void CKnownFileList::PrepareSizeIndex()
{
	std::lock_guard<std::mutex> guard(m_lock);
	FreeSizeIndexUnlocked();
	m_filesBySize.reset(new SizeIndex(m_files.size()));
	for (const auto& entry : m_files) {
		m_filesBySize->Add(entry.second);
	}
	m_duplicatesBySize.reset(new SizeIndex(m_duplicates.size()));
	for (CKnownFile* file : m_duplicates) {
		m_duplicatesBySize->Add(file);
	}
}

void CKnownFileList::FreeSizeIndex()
{
	std::lock_guard<std::mutex> guard(m_lock);
	FreeSizeIndexUnlocked();
}

void CKnownFileList::FreeSizeIndexUnlocked()
{
	m_filesBySize.reset();
	m_duplicatesBySize.reset();
}
