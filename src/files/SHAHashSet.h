#pragma once

// The AICH hash set of a file: its hash tree, how far its master hash can be
// trusted, the master hashes that sources have offered, the store of
// complete trees ("known2_64.met" in the configuration folder) and the
// recovery data that repairs a corrupt part. A process-wide list remembers
// which peer was asked for the recovery data of which part of a download.
//
// "known2_64.met": the byte 0x02, then entries until the end of the file,
// each the master hash (20 bytes), a u32 count and count block hashes
// (20 bytes each, the tree's leaves left to right). The file is only ever
// appended to. An index of the master hashes stored there, with their
// offsets, is kept in memory, so that a save or load reads only what was
// added since the last one (and the entry it looks for).

#include "files/AICHHashTree.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

class CFileDataIO;
class CFilePath;

// How far a hash set can be trusted.
enum AICHSetStatus : uint8_t {
	AICH_ERROR = 0,           // building recovery data failed
	AICH_EMPTY = 1,           // the start
	AICH_UNTRUSTED = 2,       // offered by sources, not enough votes
	AICH_TRUSTED = 3,         // enough votes
	AICH_VERIFIED = 4,        // from a trusted source (a link, the ".part.met")
	AICH_HASHSETCOMPLETE = 5  // the whole tree computed or loaded
};

// What a hash set needs of the file record it belongs to.
class CAICHHashSetOwner {
public:
	virtual ~CAICHHashSetOwner() = default;
	// The file's size in bytes.
	virtual uint64_t GetAICHFileSize() const = 0;
	// The printable file name, for log lines.
	virtual wxString GetAICHFileName() const = 0;
	// The file is a download (no recovery data is made for it).
	virtual bool IsAICHDownload() const = 0;
	// A download still held by the download queue.
	virtual bool IsAICHDownloadQueued() const { return false; }
	// The download's serial (CPartFile::GetSerial): a pending request names
	// its download by it as well as by its address, which a newer download
	// may have taken. 0 for other files.
	virtual uint64_t GetAICHDownloadSerial() const { return 0; }
	// A download asks another source for the recovery data of the part.
	virtual void RequestAICHRecovery(uint16_t part) { (void)part; }
	// The set's status or master hash may have changed (or the record was
	// given the set).
	virtual void OnAICHHashSetChanged() {}
};

// A peer asked for recovery data, as the pending list sees it. The peer side
// wraps its counted reference to the client in one of these, so that a
// pending request keeps its client alive.
class CAICHRequestPeer {
public:
	virtual ~CAICHRequestPeer() = default;
	// The identity of the client: the same for every wrapper of one client.
	virtual const void* GetClientKey() const = 0;
	// The client's description, for log lines.
	virtual wxString GetClientName() const = 0;
	// Forgets the AICH master hash the client announced for its requested
	// file.
	virtual void ClearRequestedAICHHash() = 0;
};

// One master hash that sources offered, with the masked sender codes that
// offered it.
struct AICHHashVote {
	CAICHHashValue hash;
	std::set<uint32_t> senders;

	size_t GetCount() const { return senders.size(); }
};

// A recovery-data request sent to a peer. An empty record has no client.
// The download is the record's as long as it has the serial the record
// took when it was added (CSHAHashSet::AddPendingRequest).
struct CAICHRequestRecord {
	uint16_t part = 0;
	CAICHHashSetOwner* download = nullptr;
	std::shared_ptr<CAICHRequestPeer> client;
	uint64_t downloadSerial = 0;
};

class CSHAHashSet {
public:
	// Status empty, no votes, a root of size 0 (left branch, base PARTSIZE).
	// The owner is not owned and may be null (then the set cannot be stored
	// or loaded).
	explicit CSHAHashSet(CAICHHashSetOwner* owner);
	// Drops the pending requests of its download.
	~CSHAHashSet();
	CSHAHashSet(const CSHAHashSet&) = delete;
	CSHAHashSet& operator=(const CSHAHashSet&) = delete;

	CAICHHashSetOwner* GetOwner() const { return m_owner; }
	// The record that holds the set now (after sets were exchanged).
	void SetOwner(CAICHHashSetOwner* owner)
	{
		m_owner = owner;
		Changed();
	}

	AICHSetStatus GetStatus() const { return m_status; }
	void SetStatus(AICHSetStatus status)
	{
		Changed();
		m_status = status;
	}

	// The root's size and base size for a file of that size.
	void SetFileSize(uint64_t size);

	const CAICHHashTree& GetHashTree() const { return m_root; }
	// The root's hash is the master hash: the owner counts a change.
	CAICHHashTree& GetHashTree()
	{
		Changed();
		return m_root;
	}
	const CAICHHashValue& GetMasterHash() const { return m_root.GetHash(); }
	bool HasValidMasterHash() const { return m_root.HasValidHash(); }
	// The root's hash becomes hash (valid) and the status status.
	void SetMasterHash(const CAICHHashValue& hash, AICHSetStatus status);
	// Deletes the tree below the root; the master hash stays.
	void FreeHashSet();

	// The tree operations over the whole tree: recalculation replacing
	// valid hashes, verification dropping bad subtrees.
	bool ReCalculateHash();
	bool VerifyHashTree();

	// Appends the complete tree to the store (once per master hash) and
	// frees it. Only in status complete, with a valid master hash and a
	// root of the owner's size. Failures are logged.
	bool SaveHashSet();
	// Loads the tree of the master hash from the store and checks it. Only
	// in status complete, with a valid master hash and a root of the
	// owner's non-zero size. A failed load leaves the master hash and an
	// empty tree.
	bool LoadHashSet();

	// Writes the recovery data of the part that starts at partStart (a
	// multiple of PARTSIZE) for a shared file in status complete larger
	// than one block. Any failure sets the status to error.
	bool CreatePartRecoveryData(uint64_t partStart, CFileDataIO& stream);
	// Whether recovery data of the part is made for a file of that size and
	// part count: a part of the file whose start lies more than one block
	// before the end (a last part of one block or less is not recovered).
	static bool CanServePartRecovery(uint64_t fileSize, uint16_t partCount, uint64_t part);
	// Places received recovery data of that part in the tree (status
	// trusted or verified) and checks it against the master hash; true
	// when every block of the part now has a valid hash.
	bool ReadRecoveryData(uint64_t partStart, CFileDataIO& stream);

	// A master hash offered by a source (status empty, untrusted or
	// trusted): counts the vote of the sender's destination code and
	// adopts the best hash as trusted or untrusted.
	void UntrustedHashReceived(const CAICHHashValue& hash, uint32_t senderCode);
	const std::vector<AICHHashVote>& GetVotes() const { return m_votes; }

	// Every block of the part (starting at partStart) has a valid hash and
	// the master hash is trusted, verified or complete.
	bool IsPartDataAvailable(uint64_t partStart) const;

	// The process-wide list of pending recovery-data requests (main thread).
	// The record takes the serial of its download (which must be alive).
	static void AddPendingRequest(const CAICHRequestRecord& record);
	// The first request pending for the client, or an empty record.
	static CAICHRequestRecord GetPendingRequest(const void* clientKey);
	// Removes the first request of the client, releasing its reference.
	static void RemovePendingRequest(const void* clientKey);
	// A request for that download (the same object with the same serial)
	// and part is pending.
	static bool IsRequestPending(const CAICHHashSetOwner* download, uint16_t part);
	// The client failed or refused: its announced hash is cleared, its
	// request removed, and its download, when it is still the same one and
	// queued, asks another source.
	static void OnRequestFailed(CAICHRequestPeer& client);
	// Drops every pending request (shutdown, before the clients go).
	static void ClearPendingRequests();

	// The folder of "known2_64.met"; the configuration folder until set.
	static void SetStoreFolder(const wxString& folder);
	static CFilePath GetStorePath();

private:
	// Tells the owner that the status or the master hash may change now:
	// every member that may write them calls it first.
	void Changed()
	{
		if (m_owner) {
			m_owner->OnAICHHashSetChanged();
		}
	}
	// The stored entry of the master hash into the tree (store locked).
	bool LoadHashSetLocked();
	void LogRecoveryReadError(const wxString& reason) const;
	wxString GetOwnerName() const;

	CAICHHashSetOwner* m_owner;
	AICHSetStatus m_status;
	std::vector<AICHHashVote> m_votes;
	CAICHHashTree m_root;
};
