#pragma once

// One remote peer (CPeerClient), reached only through counted references
// (CClientRef), with the small helpers the download side needs: the part
// map of a source (CBitArray) and the registry of sources found dead
// (CDeadSourceRegistry).
//
// The peer protocol (sockets, hello, file requests, uploads) builds on this
// class; what is here is what downloads, the download queue and the
// corruption black box read and call.

#include "base/Hash.h"
#include "files/AICHHashTree.h"
#include "base/I2PAddress.h"
#include "peers/ClientEnums.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

class CClientTCPSocket;
class CProtocolPacket;
class CPartFile;
class CKnownFile;
class CPeerClient;

// Upload states of a peer.
enum EPeerUploadState : uint8_t {
	US_UPLOADING = 0,
	US_ONUPLOADQUEUE = 1,
	US_CONNECTING = 3,
	US_BANNED = 6,
	US_NONE = 8
};

// Bits of the peer's flag word.
enum PeerFlag : uint32_t {
	PEER_CANCEL_SENT = 0x10,
	PEER_SUPPORTS_AICH = 0x40,
	PEER_AICH_REQUEST_PENDING = 0x200,
	PEER_REQUESTS_CRYPT = 0x2000,
	PEER_SUPPORTS_CRYPT = 0x4000,
	PEER_REQUIRES_CRYPT = 0x8000,
	PEER_DIRECT_CALLBACK = 0x40000,
	PEER_VARIABLE_INT_TAGS = 0x100000
};

// A byte-packed bit array (least significant bit first).
class CBitArray {
public:
	CBitArray() = default;
	explicit CBitArray(size_t bits) { SetSize(bits); }

	// Resizes to bits, all clear.
	void SetSize(size_t bits)
	{
		m_bits = bits;
		m_bytes.assign((bits + 7) / 8, 0);
	}
	size_t GetSize() const { return m_bits; }
	// False beyond the size.
	bool Get(size_t index) const { return index < m_bits && ((m_bytes[index / 8] >> (index % 8)) & 1) != 0; }
	void Set(size_t index, bool value = true)
	{
		if (index < m_bits) {
			if (value) {
				m_bytes[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
			} else {
				m_bytes[index / 8] &= static_cast<uint8_t>(~(1u << (index % 8)));
			}
		}
	}
	// Some bit is set.
	bool Any() const
	{
		for (uint8_t b : m_bytes) {
			if (b) {
				return true;
			}
		}
		return false;
	}
	void Clear() { SetSize(0); }

private:
	size_t m_bits = 0;
	std::vector<uint8_t> m_bytes;
};

// A counted reference to a peer client; may be empty. Copying adds a
// reference, destroying drops one; the client is deleted when the last
// reference goes. Ordered by the client's address.
class CClientRef {
public:
	CClientRef() = default;
	explicit CClientRef(CPeerClient* client);
	CClientRef(const CClientRef& other);
	CClientRef& operator=(const CClientRef& other);
	~CClientRef();

	CPeerClient* Get() const { return m_client; }
	CPeerClient* operator->() const { return m_client; }
	CPeerClient& operator*() const { return *m_client; }
	bool IsLinked() const { return m_client != nullptr; }
	explicit operator bool() const { return m_client != nullptr; }
	void Unlink();

	bool operator<(const CClientRef& other) const { return m_client < other.m_client; }
	bool operator==(const CClientRef& other) const { return m_client == other.m_client; }
	bool operator!=(const CClientRef& other) const { return m_client != other.m_client; }

private:
	CPeerClient* m_client = nullptr;
};

// Sources recently found unreachable. The client list owns one, every
// download its own (which blocks for longer).
class CDeadSourceRegistry {
public:
	// perFile: a download's own registry (2700000 ms) rather than the
	// client list's (1800000 ms).
	explicit CDeadSourceRegistry(bool perFile);

	// Blocks the client's destination for the registry's time from now.
	void AddDeadSource(const CPeerClient& client);
	// The client is blocked; expired entries are forgotten.
	bool IsBlocked(const CPeerClient& client);
	// The same two at the given millisecond tick (32 bits).
	void AddDeadSource(const CPeerClient& client, uint32_t now);
	bool IsBlocked(const CPeerClient& client, uint32_t now);
	// Drops expired entries.
	void CleanUp();
	size_t GetCount() const { return m_dead.size(); }

private:
	void Purge(uint32_t now);

	uint32_t m_blockTime;
	// Destination code -> tick until which it is blocked.
	std::map<uint32_t, uint32_t> m_dead;
	// Tick of the last purge of expired entries.
	uint32_t m_lastPurge = 0;
};

class CPeerClient {
public:
	// A source for a download: its destination, the server that named it
	// (may be empty) and the download. flag: created by the download code.
	CPeerClient(const CI2PAddress& destination, const CI2PAddress& serverDestination, CPartFile* requestFile, int flag);
	virtual ~CPeerClient();

	CPeerClient(const CPeerClient&) = delete;
	CPeerClient& operator=(const CPeerClient&) = delete;

	// ---- lifetime

	uint32_t GetECID() const { return m_ecid; }
	void AddReference() { ++m_references; }
	// Deletes the client when the last reference goes.
	void ReleaseReference();
	uint16_t GetReferenceCount() const { return m_references; }
	// 0 new, 1 in the client list, 2 deleted.
	uint8_t GetListState() const { return m_listState; }
	void SetListState(uint8_t state) { m_listState = state; }
	bool IsMarkedDeleted() const { return m_listState == 2; }

	// Marks the client deleted and removes it from the client list, the
	// queues and the downloads, then drops the client list's reference.
	void Destroy();
	// Leaves the upload queue, resets the download state and closes the
	// socket; true when the client is to be destroyed.
	bool Disconnected(const wxString& reason);

	// ---- download side

	uint8_t GetDownloadState() const { return m_downloadState; }
	// Sets the state and updates the request file's per-state counts.
	void ChangeDownloadState(uint8_t state);
	bool IsRemoteQueueFull() const { return m_remoteQueueFull; }
	void SetRemoteQueueFull(bool full) { m_remoteQueueFull = full; }
	// Millisecond tick of the last ask; 0 = never.
	uint32_t GetLastAskedTime() const { return m_lastAskedTime; }
	void SetLastAskedTime(uint32_t tick) { m_lastAskedTime = tick; }

	CPartFile* GetRequestFile() const { return m_requestFile; }
	// Moves the client between downloads' source counts and resets its
	// part map.
	void ChangeRequestFile(CPartFile* file);
	const CMD4Digest& GetRequestedFileHash() const { return m_requestedFileHash; }
	void SetRequestedFileHash(const CMD4Digest& hash) { m_requestedFileHash = hash; }
	CKnownFile* GetUploadFile() const { return m_uploadFile; }
	void SetUploadFile(CKnownFile* file) { m_uploadFile = file; }
	const CMD4Digest& GetUploadFileHash() const { return m_uploadFileHash; }
	void SetUploadFileHash(const CMD4Digest& hash) { m_uploadFileHash = hash; }
	uint8_t GetUploadState() const { return m_uploadState; }
	void SetUploadState(uint8_t state) { m_uploadState = state; }
	// The parts the peer reports complete of its upload file (bit count 0:
	// it sent none), and the complete-source count it reported for it.
	const CBitArray& GetUploadPartStatus() const { return m_uploadPartStatus; }
	void SetUploadPartStatus(const CBitArray& parts) { m_uploadPartStatus = parts; }
	uint16_t GetUploadCompleteSources() const { return m_uploadCompleteSources; }
	void SetUploadCompleteSources(uint16_t count) { m_uploadCompleteSources = count; }

	// The parts the peer has (bit count 0: it sent none).
	const CBitArray& GetPartStatus() const { return m_partStatus; }
	void SetPartStatus(const CBitArray& parts) { m_partStatus = parts; }
	// The part the download is asking it for; 0xFFFF = none.
	uint16_t GetCurrentPart() const { return m_currentPart; }
	void SetCurrentPart(uint16_t part) { m_currentPart = part; }
	uint16_t GetReportedPartCount() const { return m_reportedPartCount; }
	void SetReportedPartCount(uint16_t count) { m_reportedPartCount = count; }
	uint16_t GetReportedCompleteSources() const { return m_reportedCompleteSources; }
	void SetReportedCompleteSources(uint16_t count) { m_reportedCompleteSources = count; }
	// Resets part count, part map, pending blocks and counters.
	void ClearDownloadData();

	// Other downloads this source can serve.
	const std::set<CPartFile*>& GetOtherRequestedFiles() const { return m_otherRequestedFiles; }
	// False when already known.
	bool AddRequestForOtherFile(CPartFile* file);
	// Forgets the other download; true when it was there.
	bool RemoveRequestForOtherFile(CPartFile* file);
	// Erases the client from that download's other-file source set; true
	// when it was there.
	bool RemoveFromA4AFSources(CPartFile* file);
	// Moves the request to the preferred download when that is one of the
	// other requested files, else to the best of those by priority; false
	// when nothing moved.
	bool MoveToOtherRequestedFile(bool force1, bool force2, bool force3, CPartFile* preferred);

	// Begins asking the source: too many connections (8), else connecting
	// (3) and a connection attempt.
	void StartDownloadRequest();
	// Re-asks the source for the file over UDP.
	void ReaskViaUDP();
	// Sends through the socket; without one logs
	// "CAUGHT DEAD SOCKET IN SENDPACKET()". The packet is deleted when
	// deleteAfter is set (always when it could not be sent).
	bool SendPacket(CProtocolPacket* packet, bool deleteAfter = true);
	// Sets the socket's download limit and returns the current rate (kB/s).
	float SetDownloadLimit(uint32_t reducePercent);
	float GetDownloadRate() const { return m_downloadRate; }
	void SetDownloadRate(float kBps) { m_downloadRate = kBps; }
	// Sends a recovery-data request for the part and records it pending.
	void AskForAICHRecovery(CPartFile* file, uint16_t part);
	// The AICH master hash the source announced for the requested file;
	// null when none.
	const CAICHHashValue* GetRequestedFileAICHHash() const;
	void SetRequestedFileAICHHash(const CAICHHashValue* hash);
	// Tracks and bans the client's destination code, upload state banned.
	void BanAggressiveClient();

	// ---- identity

	const CI2PAddress& GetTCPDestination() const { return m_tcpDestination; }
	const CI2PAddress& GetServerDestination() const { return m_serverDestination; }
	const CI2PAddress& GetUDPDestination() const { return m_udpDestination; }
	void SetUDPDestination(const CI2PAddress& destination) { m_udpDestination = destination; }
	// The 32-bit code of the TCP destination (the sender code).
	uint32_t GetDestinationCode() const { return m_tcpDestination.hashCode(); }
	// First four raw bytes of the user-id destination; non-zero: usable as a
	// seed.
	uint32_t GetUserIdDestCode() const { return m_userIdDestCode; }
	void SetUserIdDestCode(uint32_t code) { m_userIdDestCode = code; }

	const CMD4Digest& GetUserHash() const { return m_userHash; }
	bool HasValidHash() const { return m_validHash; }
	// Sets the user hash and its valid flag.
	void AssignUserHash(const CMD4Digest& hash);
	const wxString& GetUserName() const { return m_userName; }
	void SetUserName(const wxString& name) { m_userName = name; }
	const wxString& GetClientFilename() const { return m_clientFilename; }
	void SetClientFilename(const wxString& name) { m_clientFilename = name; }
	const wxString& GetFileComment() const { return m_fileComment; }
	uint8_t GetFileRating() const { return m_fileRating; }
	void SetFileComment(const wxString& comment) { m_fileComment = comment; }
	void SetFileRating(uint8_t rating) { m_fileRating = rating; }
	bool HasFileComment() const { return !m_fileComment.IsEmpty(); }
	// The comment and rating of its upload file must be asked again (the
	// user changed them).
	bool IsCommentDirty() const { return m_commentDirty; }
	void SetCommentDirty(bool dirty) { m_commentDirty = dirty; }
	bool HasFileRating() const { return m_fileRating != 0; }

	uint8_t GetSourceExchange1Version() const { return m_sx1Version; }
	void SetSourceExchange1Version(uint8_t version) { m_sx1Version = version; }
	bool SupportsSourceExchange2() const { return m_supportsSX2; }
	void SetSupportsSourceExchange2(bool on) { m_supportsSX2 = on; }

	uint32_t GetFlags() const { return m_flags; }
	bool HasFlag(uint32_t flag) const { return (m_flags & flag) != 0; }
	void SetFlag(uint32_t flag, bool on)
	{
		m_flags = on ? (m_flags | flag) : (m_flags & ~flag);
	}
	// Bits 0-2 of the options: supports, requests, requires obfuscation;
	// bit 3: direct callback.
	void ApplyConnectOptionBits(uint8_t options, bool callback = true);
	bool SupportsCryptLayer() const { return HasFlag(PEER_SUPPORTS_CRYPT); }
	bool RequestsCryptLayer() const { return SupportsCryptLayer() && HasFlag(PEER_REQUESTS_CRYPT); }
	bool RequiresCryptLayer() const { return RequestsCryptLayer() && HasFlag(PEER_REQUIRES_CRYPT); }
	bool IsSupportingAICH() const { return HasFlag(PEER_SUPPORTS_AICH); }
	bool IsAICHRequested() const { return HasFlag(PEER_AICH_REQUEST_PENDING); }

	uint32_t GetSourceFrom() const { return m_sourceFrom; }
	void SetSourceFrom(uint32_t origin) { m_sourceFrom = origin; }
	CClientTCPSocket* GetSocket() const { return m_socket; }

	// "Client %s on Dest: %s using %s %s %s"
	wxString GetFullInfoText() const;
	// "'%s' (%s %s %s)"
	wxString GetShortInfoText() const;

private:
	const uint32_t m_ecid;
	uint16_t m_references = 0;
	uint8_t m_listState = 0;
	uint8_t m_downloadState = DS_NONE;
	bool m_remoteQueueFull = false;
	uint32_t m_lastAskedTime = 0;
	CPartFile* m_requestFile = nullptr;
	CMD4Digest m_requestedFileHash;
	CKnownFile* m_uploadFile = nullptr;
	CMD4Digest m_uploadFileHash;
	uint8_t m_uploadState = US_NONE;
	CBitArray m_uploadPartStatus;
	uint16_t m_uploadCompleteSources = 0;
	CBitArray m_partStatus;
	uint16_t m_currentPart = 0xFFFF;
	uint16_t m_reportedPartCount = 0;
	uint16_t m_reportedCompleteSources = 0;
	CMD4Digest m_userHash;
	bool m_validHash = false;
	wxString m_userName;
	wxString m_clientFilename;
	wxString m_fileComment;
	uint8_t m_fileRating = 0;
	bool m_commentDirty = false;
	CI2PAddress m_tcpDestination;
	CI2PAddress m_serverDestination;
	CI2PAddress m_udpDestination;
	uint32_t m_userIdDestCode = 0;
	uint8_t m_sx1Version = 0;
	bool m_supportsSX2 = false;
	uint32_t m_flags = 0;
	CAICHHashValue* m_requestedAICHHash = nullptr;
	std::set<CPartFile*> m_otherRequestedFiles;
	// Beside each other requested file: whether the source had parts we
	// need there, and the tick it was last swapped away from (0: never).
	struct OtherFileInfo {
		bool needed = true;
		uint32_t swappedAt = 0;
	};
	std::map<CPartFile*, OtherFileInfo> m_otherFileInfo;
	uint32_t m_lastDisplayRefresh = 0;
	// The other requested file may take the source now.
	bool IsSwapCandidate(CPartFile* file, bool ignoreNeeded, bool ignoreTime);
	// Refreshes the client's source rows (at most every 1500 ms unless forced).
	void UpdateDisplay(bool force);
	uint32_t m_sourceFrom = SO_NONE;
	CClientTCPSocket* m_socket = nullptr;
	float m_downloadRate = 0;
	wxString m_softwareText;
	wxString m_versionText;
	wxString m_modText;
};
