#include "files/SHAHashSet.h"

#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/PartSizes.h"

#include <algorithm>
#include <map>
#include <mutex>

#include <sys/stat.h>

namespace {

const wxChar* const StoreFileName = wxT("known2_64.met");
constexpr uint8_t StoreVersion = 0x02;
// Master hash and count in front of an entry's block hashes.
constexpr uint64_t EntryHeaderSize = CAICHHashValue::HashSize + 4;
// Files above this size name the nodes of their recovery data with 32-bit
// idents; 16 bits reach every node of smaller files.
constexpr uint64_t Ident16FileLimit = 4290048000ULL;
constexpr uint32_t MaxIdent32 = 4194304;
// The part of a sender's destination code that counts as one vote.
constexpr uint32_t VoteMask = 0x00F0FFFF;
constexpr size_t TrustMinVotes = 10;
constexpr uint64_t TrustMinPercent = 92;

void LogSetError(const wxString& text)
{
	AddDebugLogLineC(LOGCAT_SHA_HASH_SET, text);
}

void LogSetInfo(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_SHA_HASH_SET, text);
}

// Where an entry of the store lies.
struct StoredEntry {
	uint64_t offset;
	uint32_t count;
};

// What the index knows of the file it describes.
struct StoreFileState {
	dev_t device = 0;
	ino_t inode = 0;
	off_t size = 0;
	struct timespec modified = {0, 0};

	bool operator==(const StoreFileState& other) const
	{
		return device == other.device && inode == other.inode && size == other.size
			&& modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
	}
};

bool GetStoreFileState(const CFilePath& path, StoreFileState& state)
{
	struct stat status;
	if (::stat(path.GetFileSystemName().fn_str(), &status) != 0) {
		return false;
	}
	state.device = status.st_dev;
	state.inode = status.st_ino;
	state.size = status.st_size;
	state.modified = status.st_mtim;
	return true;
}

// The index of "known2_64.met": every entry by master hash, in file order,
// and where the last whole entry ends. It is built by one pass over the file
// and kept up to date by the saves that append to it, so that neither a save
// nor a load reads the file from its start again. When the file changed in
// any other way (the synchronisation cut it back, it was replaced) it is
// built again.
class CAICHStore {
public:
	std::mutex& Lock() { return m_lock; }

	void SetFolder(const wxString& folder)
	{
		std::lock_guard<std::mutex> guard(m_lock);
		std::lock_guard<std::mutex> pathGuard(m_pathLock);
		m_folder = folder;
		Invalidate();
	}

	CFilePath GetPath()
	{
		std::lock_guard<std::mutex> guard(m_pathLock);
		const wxString folder = m_folder.empty() ? GetConfigDir() : m_folder;
		return CFilePath(JoinPaths(folder, StoreFileName));
	}

	// Forget everything; the next use reads the file from its start.
	void Invalidate()
	{
		m_valid = false;
		m_entries.clear();
		m_indexedEnd = 1;
		m_tailBroken = false;
	}

	// The entries with the master hash, in file order, each checked against
	// the file.
	std::vector<StoredEntry> Find(CFile& file, const CFilePath& path, const CAICHHashValue& hash)
	{
		for (int attempt = 0; attempt < 2; ++attempt) {
			Refresh(file, path);
			std::vector<StoredEntry> found;
			bool stale = false;
			const auto range = m_entries.equal_range(hash);
			for (auto it = range.first; it != range.second; ++it) {
				file.Seek(int64_t(it->second.offset));
				CAICHHashValue stored;
				stored.Read(file);
				if (stored != hash) {
					stale = true;
					break;
				}
				found.push_back(it->second);
			}
			if (!stale) {
				return found;
			}
			// The file changed behind the index.
			Invalidate();
		}
		return {};
	}

	// After the last whole entry the file ends inside an entry (one that
	// claims more hashes than the file holds, or a cut header).
	bool IsTailBroken() const { return m_tailBroken; }
	uint64_t GetIndexedEnd() const { return m_indexedEnd; }

	// A save appended the entry, the file now ends at newEnd.
	void Appended(const CFilePath& path, const CAICHHashValue& hash, const StoredEntry& entry, uint64_t newEnd)
	{
		m_entries.emplace(hash, entry);
		m_indexedEnd = newEnd;
		m_valid = GetStoreFileState(path, m_state) && uint64_t(m_state.size) == newEnd;
		if (!m_valid) {
			Invalidate();
		}
	}

private:
	void Refresh(CFile& file, const CFilePath& path)
	{
		StoreFileState now;
		const bool known = GetStoreFileState(path, now);
		if (known && m_valid && now == m_state) {
			return;
		}
		Invalidate();
		const uint64_t length = file.GetLength();
		uint64_t position = m_indexedEnd;
		while (position < length) {
			if (length - position < EntryHeaderSize) {
				m_tailBroken = true;
				break;
			}
			file.Seek(int64_t(position));
			CAICHHashValue hash;
			hash.Read(file);
			const uint32_t count = file.ReadUInt32();
			const uint64_t body = uint64_t(count) * CAICHHashValue::HashSize;
			if (body > length - position - EntryHeaderSize) {
				m_tailBroken = true;
				break;
			}
			m_entries.emplace(hash, StoredEntry{position, count});
			position += EntryHeaderSize + body;
			m_indexedEnd = position;
		}
		m_state = now;
		m_valid = known && uint64_t(now.size) == length;
	}

	std::mutex m_lock;
	std::mutex m_pathLock;
	wxString m_folder;
	bool m_valid = false;
	StoreFileState m_state;
	uint64_t m_indexedEnd = 1;
	bool m_tailBroken = false;
	// Equal keys keep their insertion order, which is file order.
	std::multimap<CAICHHashValue, StoredEntry> m_entries;
};

CAICHStore& Store()
{
	static CAICHStore store;
	return store;
}

// The pending recovery-data requests of the process.
struct PendingRequests {
	std::mutex lock;
	std::vector<CAICHRequestRecord> records;
};

PendingRequests& Pending()
{
	static PendingRequests pending;
	return pending;
}

// Takes the first record of the client out of the list (under the lock);
// an empty record when there is none.
CAICHRequestRecord TakePendingRequest(const void* clientKey)
{
	PendingRequests& pending = Pending();
	std::lock_guard<std::mutex> guard(pending.lock);
	for (auto it = pending.records.begin(); it != pending.records.end(); ++it) {
		if (it->client && it->client->GetClientKey() == clientKey) {
			CAICHRequestRecord record = std::move(*it);
			pending.records.erase(it);
			return record;
		}
	}
	return CAICHRequestRecord();
}

uint64_t PartSizeAt(uint64_t fileSize, uint64_t partStart)
{
	return std::min<uint64_t>(PARTSIZE, fileSize - partStart);
}

uint64_t BlocksIn(uint64_t size)
{
	return (size + EMBLOCKSIZE - 1) / EMBLOCKSIZE;
}

// The node of the part [partStart, partStart + partSize), when it is reached
// from the root only through nodes whose two children both hold valid
// hashes. Verification compares exactly those pairs with their parent, so
// then every hash on the way down, and the part below, was checked against
// the master hash; a way that breaks earlier (a node without valid
// children counts as "nothing to check") proves nothing. breakNode receives
// the node where the way breaks.
template <class Tree>
Tree* FindVerifiedPart(Tree& root, uint64_t partStart, uint64_t partSize, Tree** breakNode = nullptr)
{
	Tree* node = &root;
	while (partStart != 0 || node->GetDataSize() != partSize) {
		Tree* left = node->GetLeftTree();
		Tree* right = node->GetRightTree();
		if (!left || !right || !left->HasValidHash() || !right->HasValidHash()) {
			if (breakNode) {
				*breakNode = node;
			}
			return nullptr;
		}
		if (partStart >= left->GetDataSize()) {
			partStart -= left->GetDataSize();
			node = right;
		} else {
			node = left;
		}
	}
	return node;
}

// Every block of the part below its node holds a valid hash.
bool HasAllBlockHashes(const CAICHHashTree& partNode, uint64_t partSize)
{
	for (uint64_t offset = 0; offset < partSize; offset += EMBLOCKSIZE) {
		const uint64_t blockSize = std::min<uint64_t>(EMBLOCKSIZE, partSize - offset);
		const CAICHHashTree* block = partNode.FindExistingHash(offset, blockSize);
		if (!block || !block->HasValidHash()) {
			return false;
		}
	}
	return true;
}

uint64_t Remaining(const CFileDataIO& stream)
{
	const uint64_t length = stream.GetLength();
	const uint64_t position = stream.GetPosition();
	return position < length ? length - position : 0;
}

} // namespace

CSHAHashSet::CSHAHashSet(CAICHHashSetOwner* owner)
	: m_owner(owner),
	  m_status(AICH_EMPTY),
	  m_root(0, true, PARTSIZE)
{
}

CSHAHashSet::~CSHAHashSet()
{
	if (!m_owner) {
		return;
	}
	// Requests of a download that is going away must not outlive it.
	std::vector<CAICHRequestRecord> dropped;
	{
		PendingRequests& pending = Pending();
		std::lock_guard<std::mutex> guard(pending.lock);
		auto keep = std::stable_partition(pending.records.begin(), pending.records.end(),
			[this](const CAICHRequestRecord& record) { return record.download != m_owner; });
		std::move(keep, pending.records.end(), std::back_inserter(dropped));
		pending.records.erase(keep, pending.records.end());
	}
	// The client references are released here, outside the lock.
}

wxString CSHAHashSet::GetOwnerName() const
{
	return m_owner ? m_owner->GetAICHFileName() : wxString();
}

void CSHAHashSet::SetFileSize(uint64_t size)
{
	Changed();
	if (size != m_root.GetDataSize()) {
		m_root.FreeChildren();
	}
	m_root.SetDataSize(size);
	m_root.SetBaseSize(size > PARTSIZE ? PARTSIZE : EMBLOCKSIZE);
}

void CSHAHashSet::SetMasterHash(const CAICHHashValue& hash, AICHSetStatus status)
{
	Changed();
	m_root.SetHashValue(hash);
	m_status = status;
}

void CSHAHashSet::FreeHashSet()
{
	Changed();
	m_root.FreeChildren();
}

bool CSHAHashSet::ReCalculateHash()
{
	Changed();
	std::unique_ptr<CAICHHashAlgo> algo = CreateAICHHashAlgo();
	return m_root.ReCalculateHash(*algo, false);
}

bool CSHAHashSet::VerifyHashTree()
{
	Changed();
	std::unique_ptr<CAICHHashAlgo> algo = CreateAICHHashAlgo();
	return m_root.VerifyHashTree(*algo, true);
}

// ------------------------------------------------------------------ the store

void CSHAHashSet::SetStoreFolder(const wxString& folder)
{
	Store().SetFolder(folder);
}

CFilePath CSHAHashSet::GetStorePath()
{
	return Store().GetPath();
}

bool CSHAHashSet::SaveHashSet()
{
	Changed();
	if (m_status != AICH_HASHSETCOMPLETE || !HasValidMasterHash() || !m_owner
		|| m_root.GetDataSize() != m_owner->GetAICHFileSize()) {
		return false;
	}
	const uint64_t count = GetAICHBlockCount(m_root.GetDataSize());
	const uint64_t entrySize = EntryHeaderSize + count * CAICHHashValue::HashSize;
	if (count > UINT32_MAX || entrySize > UINT32_MAX) {
		return false;
	}

	CAICHStore& store = Store();
	std::lock_guard<std::mutex> guard(store.Lock());
	const CFilePath path = store.GetPath();
	CFile file;
	uint64_t appendAt = 0;
	bool appending = false;
	// A failed append is cut off again. When even that fails, the entry
	// left half-written is the broken tail that the next scan finds: saves
	// are refused until the synchronisation cuts it off.
	const auto cutBack = [&file, &appendAt]() {
		if (!file.SetLength(appendAt)) {
			LogSetError(wxT("Failed to save HashSet: the file could not be cut back to its old length!"));
		}
	};
	try {
		if (!file.Open(path, path.FileExists() ? CFile::OPEN_READ_WRITE : CFile::OPEN_WRITE)) {
			LogSetError(wxT("Failed to save HashSet: opening met file failed!"));
			return false;
		}
		if (file.GetLength() == 0) {
			store.Invalidate();
			file.WriteUInt8(StoreVersion);
		} else {
			const uint8_t version = file.ReadUInt8();
			if (version != StoreVersion) {
				LogSetError(wxT("Saving failed: Current file is not a met-file!"));
				return false;
			}
			LogSetInfo((CTextFormatter(wxT("Met file is version 0x%2.2x.")) % version).GetString());
		}

		for (const StoredEntry& stored : store.Find(file, path, GetMasterHash())) {
			if (stored.count == count) {
				// Already stored: nothing to write.
				return true;
			}
		}
		if (store.IsTailBroken()) {
			LogSetError(wxT("Saving failed: File contains fewer entries than specified!"));
			return false;
		}

		// The entry is built in memory first, so that a tree that cannot be
		// written leaves the file untouched.
		CMemFile entry(static_cast<uint32_t>(entrySize));
		GetMasterHash().Write(entry);
		entry.WriteUInt32(static_cast<uint32_t>(count));
		if (!m_root.WriteLowestLevelHashs(entry, 0, true, false)) {
			LogSetError(wxT("Failed to save HashSet: WriteLowestLevelHashs() failed!"));
			return false;
		}
		if (entry.GetLength() != entrySize) {
			LogSetError(wxT("Failed to save HashSet: Calculated and real size of hashset differ!"));
			return false;
		}

		appendAt = store.GetIndexedEnd();
		appending = true;
		file.Seek(int64_t(appendAt));
		file.Write(entry.GetRawBuffer(), static_cast<uint32_t>(entrySize));
		if (file.GetLength() != appendAt + entrySize) {
			cutBack();
			store.Invalidate();
			LogSetError(wxT("Failed to save HashSet: Calculated and real size of hashset differ!"));
			return false;
		}
		appending = false;
		if (!file.Close()) {
			store.Invalidate();
			return false;
		}
		store.Appended(path, GetMasterHash(), StoredEntry{appendAt, static_cast<uint32_t>(count)},
			appendAt + entrySize);
	} catch (const CVeskException& e) {
		store.Invalidate();
		if (appending && file.IsOpened()) {
			// Cut off what was written of the entry.
			cutBack();
		}
		LogSetError(wxT("IO error while saving AICH HashSet: ") + e.what());
		return false;
	}

	LogSetInfo((CTextFormatter(wxT("Successfully saved PexilAC Hashset, %u Hashs + 1 Masterhash written"))
		% static_cast<uint32_t>(count)).GetString());
	FreeHashSet();
	return true;
}

bool CSHAHashSet::LoadHashSet()
{
	Changed();
	if (m_status != AICH_HASHSETCOMPLETE || !HasValidMasterHash() || !m_owner || m_root.GetDataSize() == 0
		|| m_root.GetDataSize() != m_owner->GetAICHFileSize()) {
		return false;
	}
	std::lock_guard<std::mutex> guard(Store().Lock());
	const CAICHHashValue master = GetMasterHash();
	const bool loaded = LoadHashSetLocked();
	if (!loaded) {
		// A failed load leaves the master hash as it was and no tree.
		m_root.FreeChildren();
		m_root.SetHashValue(master);
	}
	return loaded;
}

bool CSHAHashSet::LoadHashSetLocked()
{
	CAICHStore& store = Store();
	const CFilePath path = store.GetPath();
	if (!path.FileExists()) {
		return false;
	}
	CFile file;
	if (!file.Open(path, CFile::OPEN_READ)) {
		LogSetError(wxT("Failed to load known2_64.met file"));
		return false;
	}
	const CAICHHashValue master = GetMasterHash();
	const uint64_t expected = GetAICHBlockCount(m_root.GetDataSize());
	try {
		if (file.GetLength() == 0 || file.ReadUInt8() != StoreVersion) {
			LogSetError(wxT("Loading failed: Current file is not a met-file!"));
			return false;
		}
		const std::vector<StoredEntry> found = store.Find(file, path, master);
		if (found.empty()) {
			LogSetError(store.IsTailBroken() ? wxT("Saving failed: File contains fewer entries than specified!")
			                                 : wxT("Failed to load HashSet: HashSet not found!"));
			return false;
		}

		std::unique_ptr<CAICHHashAlgo> algo = CreateAICHHashAlgo();
		// A master hash stored twice: the first entry that checks out wins.
		for (const StoredEntry& stored : found) {
			const uint64_t bytes = uint64_t(stored.count) * CAICHHashValue::HashSize;
			if (stored.count != expected || bytes > UINT32_MAX) {
				LogSetError(wxT("Failed to load HashSet: Available Hashs and expected hashcount differ!"));
				continue;
			}
			// The entry lies inside the file (the index checked), so the
			// buffer is no larger than the file.
			std::vector<uint8_t> data(static_cast<size_t>(bytes));
			file.Seek(int64_t(stored.offset + EntryHeaderSize));
			file.Read(data.data(), static_cast<uint32_t>(bytes));
			CMemFile hashes(static_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(bytes));

			m_root.FreeChildren();
			if (!m_root.LoadLowestLevelHashs(hashes)) {
				LogSetError(wxT("Failed to load HashSet: LoadLowestLevelHashs failed!"));
			} else if (!m_root.ReCalculateHash(*algo, false)) {
				LogSetError(wxT("Failed to load HashSet: Calculating loaded hashs failed!"));
			} else if (m_root.GetHash() != master) {
				LogSetError(wxT("Failed to load HashSet: Calculated Masterhash differs from given Masterhash - hashset corrupt!"));
			} else {
				return true;
			}
			m_root.FreeChildren();
			m_root.SetHashValue(master);
		}
		return false;
	} catch (const CVeskException& e) {
		store.Invalidate();
		LogSetError(wxT("IO error while loading AICH HashSet: ") + e.what());
		return false;
	}
}

// -------------------------------------------------------------- recovery data

bool CSHAHashSet::CreatePartRecoveryData(uint64_t partStart, CFileDataIO& stream)
{
	Changed();
	if (!m_owner || m_owner->IsAICHDownload() || m_status != AICH_HASHSETCOMPLETE
		|| m_root.GetDataSize() <= EMBLOCKSIZE) {
		return false;
	}
	const wxString name = GetOwnerName();
	if (!LoadHashSet()) {
		LogSetError((CTextFormatter(wxT("Created RecoveryData error: failed to load hashset. File: %s")) % name)
				.GetString());
		m_status = AICH_ERROR;
		return false;
	}

	const uint64_t fileSize = m_root.GetDataSize();
	const bool use32BitIdents = fileSize > Ident16FileLimit;
	bool ok = false;
	bool wrongLength = false;
	if (partStart % PARTSIZE == 0 && partStart < fileSize) {
		const uint64_t partSize = PartSizeAt(fileSize, partStart);
		uint8_t level = 0;
		if (m_root.FindHash(partStart, partSize, &level)) {
			const uint64_t count = level + BlocksIn(partSize) - 1;
			if (use32BitIdents) {
				stream.WriteUInt16(0);
			}
			stream.WriteUInt16(static_cast<uint16_t>(count));
			const uint64_t before = stream.GetPosition();
			ok = m_root.WritePartRecoveryHashes(stream, partStart, partSize, 1, use32BitIdents);
			if (ok && stream.GetPosition() - before != count * (use32BitIdents ? 24 : 22)) {
				LogSetError((CTextFormatter(wxT("Created RecoveryData has wrong length. File: %s")) % name)
						.GetString());
				ok = false;
				wrongLength = true;
			}
		}
	}
	if (!ok) {
		if (!wrongLength) {
			LogSetError((CTextFormatter(wxT("Failed to create RecoveryData for '%s'")) % name).GetString());
		}
		m_status = AICH_ERROR;
	}
	if (!use32BitIdents) {
		stream.WriteUInt16(0);
	}
	FreeHashSet();
	return ok;
}

bool CSHAHashSet::CanServePartRecovery(uint64_t fileSize, uint16_t partCount, uint64_t part)
{
	// The part number is checked first: it comes from a peer, and its start
	// must not wrap.
	return part < partCount && fileSize > EMBLOCKSIZE && part * PARTSIZE < fileSize
		&& fileSize - part * PARTSIZE > EMBLOCKSIZE;
}

void CSHAHashSet::LogRecoveryReadError(const wxString& reason) const
{
	LogSetError((CTextFormatter(wxT("Failed to read RecoveryData for '%s' - %s")) % GetOwnerName() % reason)
			.GetString());
}

bool CSHAHashSet::ReadRecoveryData(uint64_t partStart, CFileDataIO& stream)
{
	Changed();
	if (m_status != AICH_TRUSTED && m_status != AICH_VERIFIED) {
		return false;
	}
	const wxString invalidAmount = wxT("Received datasize/amounts of hashs was invalid");
	const uint64_t fileSize = m_root.GetDataSize();
	if (partStart % PARTSIZE != 0 || partStart >= fileSize) {
		LogRecoveryReadError(invalidAmount);
		return false;
	}
	const uint64_t partSize = PartSizeAt(fileSize, partStart);
	uint8_t level = 0;
	if (!m_root.FindHash(partStart, partSize, &level)) {
		LogRecoveryReadError(invalidAmount);
		return false;
	}
	const uint64_t expected = level + BlocksIn(partSize) - 1;
	std::unique_ptr<CAICHHashAlgo> algo = CreateAICHHashAlgo();

	try {
		if (Remaining(stream) < 2) {
			LogRecoveryReadError(invalidAmount);
			return false;
		}
		const uint16_t count16 = stream.ReadUInt16();
		if (Remaining(stream) < expected * 22 || (count16 != 0 && count16 != expected)) {
			LogRecoveryReadError(invalidAmount);
			return false;
		}
		for (uint16_t i = 0; i < count16; ++i) {
			const uint16_t ident = stream.ReadUInt16();
			if (ident == 1 || !m_root.SetHash(stream, ident, -1, false)) {
				LogRecoveryReadError(wxT("Error when trying to read hash into tree"));
				m_root.VerifyHashTree(*algo, true);
				return false;
			}
		}
		if (count16 == 0) {
			if (Remaining(stream) < 2) {
				return false;
			}
			const uint16_t count32 = stream.ReadUInt16();
			if (Remaining(stream) < expected * 24 || count32 != expected) {
				return false;
			}
			for (uint16_t i = 0; i < count32; ++i) {
				const uint32_t ident = stream.ReadUInt32();
				if (ident == 1 || ident > MaxIdent32 || !m_root.SetHash(stream, ident, -1, false)) {
					m_root.VerifyHashTree(*algo, true);
					return false;
				}
			}
		}
	} catch (const CVeskException&) {
		// The sizes were checked above; a stream that still runs out is
		// invalid data all the same.
		LogRecoveryReadError(invalidAmount);
		m_root.VerifyHashTree(*algo, true);
		return false;
	}

	if (!m_root.VerifyHashTree(*algo, true)) {
		LogRecoveryReadError(wxT("Verifying received hashtree failed"));
		return false;
	}
	// Data that leaves out the hashes near the root passes the check above
	// unchecked; what it placed proves nothing and must not be used later.
	CAICHHashTree* breakNode = nullptr;
	const CAICHHashTree* partNode = FindVerifiedPart(m_root, partStart, partSize, &breakNode);
	if (!partNode) {
		breakNode->FreeChildren();
		LogRecoveryReadError(wxT("Verifying received hashtree failed"));
		return false;
	}
	if (!HasAllBlockHashes(*partNode, partSize)) {
		LogRecoveryReadError(wxT("Error while verifying presence of all lowest level hashes"));
		return false;
	}
	return true;
}

bool CSHAHashSet::IsPartDataAvailable(uint64_t partStart) const
{
	if (m_status != AICH_TRUSTED && m_status != AICH_VERIFIED && m_status != AICH_HASHSETCOMPLETE) {
		return false;
	}
	const uint64_t fileSize = m_root.GetDataSize();
	if (partStart >= fileSize) {
		return false;
	}
	const uint64_t partSize = PartSizeAt(fileSize, partStart);
	const CAICHHashTree* partNode = FindVerifiedPart(m_root, partStart, partSize);
	return partNode && HasAllBlockHashes(*partNode, partSize);
}

// ---------------------------------------------------------------------- votes

void CSHAHashSet::UntrustedHashReceived(const CAICHHashValue& hash, uint32_t senderCode)
{
	Changed();
	if (m_status != AICH_EMPTY && m_status != AICH_UNTRUSTED && m_status != AICH_TRUSTED) {
		return;
	}
	const uint32_t code = senderCode & VoteMask;
	bool added = false;
	auto vote = std::find_if(m_votes.begin(), m_votes.end(),
		[&hash](const AICHHashVote& candidate) { return candidate.hash == hash; });
	if (vote != m_votes.end()) {
		added = vote->senders.insert(code).second;
	} else {
		AICHHashVote fresh;
		fresh.hash = hash;
		fresh.senders.insert(code);
		m_votes.push_back(std::move(fresh));
		added = true;
	}

	const AICHHashVote* best = &m_votes.front();
	uint64_t total = 0;
	for (const AICHHashVote& candidate : m_votes) {
		if (candidate.GetCount() > best->GetCount()) {
			best = &candidate;
		}
		total += candidate.GetCount();
	}
	const uint64_t bestCount = best->GetCount();
	const uint64_t percent = bestCount * 100 / total;
	const bool trusted = CPreferenceStore::AICHTrust || (bestCount >= TrustMinVotes && percent >= TrustMinPercent);
	const AICHSetStatus status = trusted ? AICH_TRUSTED : AICH_UNTRUSTED;

	const wxChar* format = trusted
		? wxT("AICH Hash received (%sadded), We have now %u hash(es) from %u unique IP(s). We trust the Hash %s from %u client(s) (%u%%). File: %s")
		: wxT("AICH Hash received (%sadded), We have now %u hash(es) from %u unique IP(s). Best Hash %s from %u clients (%u%%) - but we don't trust it yet. File: %s");
	LogSetInfo((CTextFormatter(format) % (added ? wxT("") : wxT("not ")) % static_cast<uint64_t>(m_votes.size())
		% total % best->hash.GetBase32() % bestCount % percent % GetOwnerName()).GetString());

	m_status = status;
	if (!HasValidMasterHash() || GetMasterHash() != best->hash) {
		const CAICHHashValue bestHash = best->hash;
		m_root.SetHashValue(bestHash);
		FreeHashSet();
	}
}

// ----------------------------------------------------------- pending requests

void CSHAHashSet::AddPendingRequest(const CAICHRequestRecord& record)
{
	CAICHRequestRecord added = record;
	added.downloadSerial = record.download ? record.download->GetAICHDownloadSerial() : 0;
	PendingRequests& pending = Pending();
	std::lock_guard<std::mutex> guard(pending.lock);
	pending.records.push_back(std::move(added));
}

CAICHRequestRecord CSHAHashSet::GetPendingRequest(const void* clientKey)
{
	PendingRequests& pending = Pending();
	std::lock_guard<std::mutex> guard(pending.lock);
	for (const CAICHRequestRecord& record : pending.records) {
		if (record.client && record.client->GetClientKey() == clientKey) {
			return record;
		}
	}
	return CAICHRequestRecord();
}

void CSHAHashSet::RemovePendingRequest(const void* clientKey)
{
	// The record, and with it the client reference, is dropped outside the
	// lock.
	TakePendingRequest(clientKey);
}

bool CSHAHashSet::IsRequestPending(const CAICHHashSetOwner* download, uint16_t part)
{
	if (!download) {
		return false;
	}
	const uint64_t serial = download->GetAICHDownloadSerial();
	PendingRequests& pending = Pending();
	std::lock_guard<std::mutex> guard(pending.lock);
	return std::any_of(pending.records.begin(), pending.records.end(),
		[download, serial, part](const CAICHRequestRecord& record) {
			return record.download == download && record.downloadSerial == serial && record.part == part;
		});
}

void CSHAHashSet::OnRequestFailed(CAICHRequestPeer& client)
{
	client.ClearRequestedAICHHash();
	const CAICHRequestRecord record = TakePendingRequest(client.GetClientKey());
	// A download's records leave the list with its hash set, so the object
	// is alive; it must still be the download that asked.
	if (!record.client || !record.download || record.download->GetAICHDownloadSerial() != record.downloadSerial
		|| !record.download->IsAICHDownloadQueued()) {
		return;
	}
	LogSetInfo((CTextFormatter(wxT("AICH Request failed, Trying to ask another client (File: '%s', Part: %u, Client '%s'"))
		% record.download->GetAICHFileName() % record.part % client.GetClientName()).GetString());
	record.download->RequestAICHRecovery(record.part);
}

void CSHAHashSet::ClearPendingRequests()
{
	std::vector<CAICHRequestRecord> dropped;
	PendingRequests& pending = Pending();
	std::lock_guard<std::mutex> guard(pending.lock);
	dropped.swap(pending.records);
}
