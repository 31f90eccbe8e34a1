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
#include "peers/CountedValue.h"

#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

class CClientCredits;
class CClientTCPSocket;
class CFileDataIO;
class CFriend;
class CProtocolPacket;
class CPartFile;
class CKnownFile;
class CPeerClient;
struct RequestedBlock;
struct PendingBlock;
struct UploadBlockRequest;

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
	PEER_HASHSET_REQUESTED = 0x1,
	PEER_HIDES_SHARED_FILES = 0x2,
	PEER_SUPPORTS_PREVIEW = 0x4,
	PEER_SPAMMER = 0x8,
	PEER_CANCEL_SENT = 0x10,
	PEER_SHARED_DIRECTORIES = 0x20,
	PEER_SUPPORTS_AICH = 0x40,
	PEER_AICH_VERSION_MASK = 0x1C0,
	PEER_AICH_REQUEST_PENDING = 0x200,
	PEER_LARGE_FILES = 0x400,
	PEER_EXT_MULTIPACKET = 0x1000,
	PEER_REQUESTS_CRYPT = 0x2000,
	PEER_SUPPORTS_CRYPT = 0x4000,
	PEER_REQUIRES_CRYPT = 0x8000,
	PEER_SOURCE_EXCHANGE2 = 0x10000,
	PEER_CAPTCHA = 0x20000,
	PEER_DIRECT_CALLBACK = 0x40000,
	PEER_OS_INFO = 0x80000,
	PEER_VARIABLE_INT_TAGS = 0x100000
};

// Software ids of peers, as told by their hello (see DetectSoftware).
enum PeerSoftware : uint8_t {
	SOFT_PEXIL = 0,
	SOFT_LXPEXIL = 2,
	SOFT_VESK = 3,
	SOFT_PEXILPLUS = 5,
	SOFT_TOLVO = 7,
	SOFT_LANTERN = 20,
	SOFT_HYBRID = 50,
	SOFT_CLASSIC = 51,
	SOFT_MLDRIVE = 52,
	SOFT_OLDPEXIL = 53,
	SOFT_UNKNOWN = 54,
	SOFT_COMPAT_UNKNOWN = 255
};

// Whether two destinations are the same one: both valid and all 387 raw
// bytes equal. The 32-bit code is only a key (a peer can choose it), so
// identity decisions use this.
bool IsSameDestination(const CI2PAddress& a, const CI2PAddress& b);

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
	// Points the reference at client (which may be null): a reference to
	// the new client is taken before the old one is released.
	void Assign(CPeerClient* client);
	// The client's identification state as the detail view shows it
	// (translated; empty when there is nothing to say).
	wxString GetSecureIdentStateText() const;
	// The referenced client's GetServerName ("Unknown" without a client).
	wxString GetServerName() const;

	bool operator<(const CClientRef& other) const { return m_client < other.m_client; }
	bool operator==(const CClientRef& other) const { return m_client == other.m_client; }
	bool operator!=(const CClientRef& other) const { return m_client != other.m_client; }

private:
	CPeerClient* m_client = nullptr;
};

// Sources recently found unreachable. The client list owns one, every
// download its own (which blocks for longer). Entries are filed under the
// source's destination code (its user-id code while it has no peer
// destination) and match by peer or UDP destination code; each keeps the
// tick it was added at, so that a block holds its time across a wrap of the
// 32-bit tick.
class CDeadSourceRegistry {
public:
	// perFile: a download's own registry (2700000 ms) rather than the
	// client list's (1800000 ms).
	explicit CDeadSourceRegistry(bool perFile);

	// Blocks the client for the registry's time from now.
	void AddDeadSource(const CPeerClient& client);
	// The client is blocked; an expired entry found is forgotten.
	bool IsBlocked(const CPeerClient& client);
	// The same two at the given millisecond tick (32 bits).
	void AddDeadSource(const CPeerClient& client, uint32_t now);
	bool IsBlocked(const CPeerClient& client, uint32_t now);
	// Drops expired entries.
	void CleanUp();
	size_t GetCount() const { return m_dead.size(); }
	uint32_t GetBlockTime() const { return m_blockTime; }

private:
	struct Entry {
		uint32_t peerCode;
		uint32_t udpCode;
		// Tick the entry was added (or refreshed) at.
		uint32_t since;
	};
	// The code a client is filed under (0: none).
	static uint32_t KeyOf(const CPeerClient& client);
	static bool Matches(const Entry& entry, const CPeerClient& client);
	bool Expired(const Entry& entry, uint32_t now) const
	{
		return static_cast<uint32_t>(now - entry.since) >= m_blockTime;
	}
	void Purge(uint32_t now);

	uint32_t m_blockTime;
	std::multimap<uint32_t, Entry> m_dead;
	// Tick of the last purge of expired entries.
	uint32_t m_lastPurge = 0;
};

class CPeerClient {
public:
	// A source for a download: its destination, the server that named it
	// (may be empty) and the download. flag: created by the download code.
	CPeerClient(const CI2PAddress& destination, const CI2PAddress& serverDestination, CPartFile* requestFile, int flag);
	// The client of an accepted stream: its destinations come from the
	// socket's peer; the socket points back to it.
	explicit CPeerClient(CClientTCPSocket* socket);
	virtual ~CPeerClient();

	CPeerClient(const CPeerClient&) = delete;
	CPeerClient& operator=(const CPeerClient&) = delete;

	// ---- lifetime

	uint32_t GetECID() const { return m_ecid; }
	// Changes with every write of a stored value a remote front-end is
	// shown: user name and hash, the user-id, peer, server and UDP
	// destinations, version, mod and OS texts, the remote file name, its
	// comment and rating of the file, and both part maps.
	uint32_t GetChangeCount() const { return m_changes; }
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
	// fromSocket: the socket closes itself and is let go of by the caller.
	bool Disconnected(const wxString& reason, bool fromSocket);

	// ---- connection

	// Opens a stream to the client unless limits, obfuscation settings, the
	// IP filter or a ban forbid it; false when the client was destroyed.
	bool TryToConnect(bool ignoreConnectionLimit = false);
	// Starts the stream to the connect destination.
	bool OpenConnection();
	// The hello exchange of a stream is complete: sends what waited for it.
	void OnConnectionEstablished();
	// Connected: sent at once; else queued and a connection opened.
	bool SendOrConnectFirst(CProtocolPacket* packet);
	bool IsConnected() const;
	// The socket links itself (and unlinks with null).
	void SetSocket(CClientTCPSocket* socket) { m_socket = socket; }
	size_t GetWaitingPacketCount() const { return m_waitingPackets.size(); }

	// ---- hello exchange

	// OP_HELLO: the hash-length byte, then the body. True when it carried
	// the extended-info marker. Throws on malformed input.
	bool HandleHello(const uint8_t* data, uint32_t size);
	// The body of a hello or a hello answer.
	bool ReadHelloBody(CFileDataIO& data);
	// Our hello body.
	void WriteHelloBody(CFileDataIO& data) const;
	void AnswerHello();
	// OP_PEXILINFO, its answer, or (osInfo) the OS-info form.
	void SendPexilInfo(bool answer, bool osInfo);
	// True only for the OS-info form.
	bool HandlePexilInfo(const uint8_t* data, uint32_t size);
	// Software hint of the user hash: 53, 0, 52 or 54.
	uint8_t GetHashSoftwareHint() const;
	void DetectSoftware();
	void UpdateSoftwareCounters();
	void ResetHelloData();

	uint8_t GetInfoPacketsReceived() const { return m_infoPacketsReceived; }
	void SetInfoPacketsReceived(uint8_t bits) { m_infoPacketsReceived = bits; }
	bool IsHelloAnswerPending() const { return m_helloAnswerPending; }
	void SetHelloAnswerPending(bool pending) { m_helloAnswerPending = pending; }
	bool IsConnectionObfuscated() const { return m_connectionObfuscated; }
	uint8_t GetSoftwareId() const { return m_softwareId; }
	uint32_t GetClientVersion() const { return m_clientVersion; }
	uint8_t GetPexilVersion() const { return m_pexilVersion; }
	uint8_t GetCompressionVersion() const { return m_compressionVersion; }
	uint8_t GetUDPVersion() const { return m_udpVersion; }
	uint8_t GetCommentsVersion() const { return m_commentsVersion; }
	uint8_t GetExtendedRequestsVersion() const { return m_extendedRequestsVersion; }
	uint8_t GetSecIdentSupport() const { return m_secIdentSupport; }
	uint32_t GetCompatibleClient() const { return m_compatibleClient; }
	uint8_t GetKadVersion() const { return m_kadVersion; }
	bool IsExtendedProtocol() const { return m_extendedProtocol; }
	bool IsHybrid() const { return m_isHybrid; }
	bool IsMLClient() const { return m_isMLClient; }
	bool SupportsPreview() const { return m_supportsPreview; }
	bool UnicodeSupport() const { return m_unicodeSupport; }
	bool SupportsMultiPacket() const { return m_multipacketSupport; }
	int32_t GetSuiCapabilityCount() const { return m_suiCapabilityCount; }
	bool IsOsInfoSent() const { return m_osInfoSent; }
	const wxString& GetSoftwareText() const { return m_softwareText; }
	const wxString& GetVersionText() const { return m_versionText; }
	const wxString& GetPlainVersionText() const { return m_plainVersionText; }
	const wxString& GetFullSoftwareText() const { return m_fullSoftwareText; }
	const wxString& GetModText() const { return m_modText; }
	const wxString& GetOsInfoText() const { return m_osInfoText; }
	CClientCredits* GetCredits() const { return m_credits; }
	// The credit record of the client's user hash (the hello finds it in the
	// credit list).
	void SetCredits(CClientCredits* credits) { m_credits = credits; }
	// The credit record's identification state at the peer destination is
	// verified (2), or verified elsewhere (4).
	bool IsIdentVerified() const;
	bool IsIdentBadGuy() const;
	// The hello claimed a user hash that another client holds, connected at
	// another destination: until the client is identified at its own
	// destination it gets nothing tied to the hash (credits, wait time,
	// friend record, queue place).
	bool IsHashUnproven() const { return m_hashUnproven && !IsIdentVerified(); }
	void SetHashUnproven(bool unproven) { m_hashUnproven = unproven; }
	float GetCreditRatio() const;
	// How the views show the obfuscation of the client: 4 off here, 3 the
	// peer lacks it, 1 requested by either side and the connection is
	// obfuscated, else 2 (supported).
	uint8_t ObfuscationDisplayState() const;
	// The name of the server the client was seen on (by its address text),
	// or the translated "Unknown".
	wxString GetServerName() const;
	// ---- secure identification (PeerClientSecureIdent.cpp)

	// Hello and info are both in: asks the peer to identify itself when it
	// can.
	void OnInfoPacketsComplete();
	void SendSecIdentState();
	// OP_SECIDENTSTATE, OP_PUBLICKEY and OP_SIGNATURE bodies.
	void HandleSecIdentState(const uint8_t* data, uint32_t size);
	void ProcessPublicKeyPacket(const uint8_t* data, uint32_t size);
	void HandleSignature(const uint8_t* data, uint32_t size);
	// What the peer asked of us: 0 nothing, 1 a signature, 2 key and
	// signature.
	int32_t CheckSecIdentCapability();
	void SendPublicKey();
	void SendSignature();
	int32_t GetSecIdentRequestState() const { return m_secIdentRequestState; }
	// The destination the user's last signature was verified at.
	const CI2PAddress& GetLastSignatureDestination() const { return m_lastSignatureDestination; }

	uint8_t GetChatState() const { return m_chatState; }
	void SetChatState(uint8_t state) { m_chatState = state; }
	// ---- friends (PeerClientFriend.cpp)

	// The friend record linked to this client (not owned), or null.
	CFriend* GetFriend() const { return m_friendRecord; }
	void SetFriend(CFriend* record) { m_friendRecord = record; }
	// Linked to a friend record and holding friend rights: the stream comes
	// from the friend's stored destination (all of it), or the client's
	// secure identification verified the friend's user hash. A user hash
	// alone is public and proves nothing.
	bool IsFriend() const;
	// Holds the friend slot (given by the user) and friend rights.
	bool IsFriendSlot() const;
	void SetFriendSlot(bool on) { m_friendSlot = on; }
	// Lets go of the friend record, if any (CFriend::UnlinkClient).
	void UnlinkFriend();

	// ---- browsing, comments, public address (PeerClientBrowse.cpp)

	// Asks the peer for its shared files (connecting first).
	void AskForSharedFiles();
	// The request itself, once the stream is up: the directory list when
	// the peer knows directories, else the whole list.
	void SendSharedFilesRequest();
	// A shared-file list answer (directory empty for the whole list).
	void HandleSharedFileList(const uint8_t* data, uint32_t size, const wxString& directory);
	// The answers to the peer's requests for our shared directories and
	// for the files of one of them.
	void SendSharedDirectories();
	void SendSharedFilesOfDirectory(const wxString& directory);
	// OP_FILEDESC: the peer's rating and comment of the file we download
	// from it.
	void HandleFileComment(const uint8_t* data, uint32_t size);
	// Our comment and rating of the file, when the peer should get them.
	void SendFileComment(CKnownFile* file);
	void HandlePublicIPAnswer(const uint8_t* data, uint32_t size);
	int32_t GetSharedFilesRequests() const { return m_sharedFilesRequests; }
	void SetSharedFilesRequests(int32_t count) { m_sharedFilesRequests = count; }

	// ---- chat, captchas and the spam filter (PeerClientChat.cpp)

	// Sends a chat message; true when it went out now (else it waits for
	// the connection, which is opened).
	bool SendChatText(const wxString& text);
	// A message the peer sent us, through the filters to the chat front-end.
	void HandleChatMessage(const wxString& text);
	// OP_CHATCAPTCHAREQ and OP_CHATCAPTCHARES bodies.
	void HandleCaptchaRequest(CFileDataIO& data);
	void HandleCaptchaResult(uint8_t result);
	// Marks the client a spammer (banned) or lifts the mark and the ban it
	// brought.
	void SetSpammer(bool spammer);
	bool IsSpammer() const { return HasFlag(PEER_SPAMMER); }
	uint8_t GetCaptchaState() const { return m_captchaState; }
	uint8_t GetCaptchaChallengesSent() const { return m_captchaChallengesSent; }
	uint8_t GetMessagesReceived() const { return m_messagesReceived; }
	uint8_t GetMessagesSent() const { return m_messagesSent; }
	const wxString& GetPendingChatMessage() const { return m_pendingChatMessage; }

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
	// Leaving the slot (state 0) clears the upload rate and its window.
	void SetUploadState(uint8_t state);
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
	// The number of parts the peer reports complete (for its request file).
	uint16_t CountRemoteCompleteParts() const;
	// The part of the first pending block request that lies outside the
	// part asked for last; 0xFFFF when there is none.
	uint16_t GetCurrentDownloadPart() const;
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
	// Re-asks the source for the file by datagram (OP_REASKFILEPING) while
	// it has us in its queue and no stream is open.
	void ReaskViaUDP();
	// The source answered the re-ask with OP_FILENOTFOUND.
	void UDPReaskFNF();
	bool IsUDPReaskPending() const { return m_udpReaskPending; }
	void SetUDPReaskPending(bool pending) { m_udpReaskPending = pending; }
	// Datagrams to this peer are obfuscated for its user hash.
	bool UsesObfuscatedDatagrams() const;
	// Sends through the socket; without one logs
	// "CAUGHT DEAD SOCKET IN SENDPACKET()". The packet is deleted when
	// deleteAfter is set (always when it could not be sent).
	bool SendPacket(CProtocolPacket* packet, bool deleteAfter = true);
	// Sets the socket's download limit and returns the current rate (kB/s).
	float SetDownloadLimit(uint32_t reducePercent);
	float GetDownloadRate() const { return m_downloadRate; }
	void SetDownloadRate(float kBps) { m_downloadRate = kBps; }
	// Sends a recovery-data request for the part and records it pending
	// (connecting first when the client has no stream).
	void AskForAICHRecovery(CPartFile* file, uint16_t part);
	// OP_AICHANSWER: recovery data for the pending request, or a refusal.
	// Throws when no request is outstanding.
	void ProcessAICHAnswer(const uint8_t* data, uint32_t size);
	// OP_AICHREQUEST: serves the recovery data of one part of a shared file,
	// or refuses. Throws on a payload other than 44 bytes.
	void ProcessAICHRequest(const uint8_t* data, uint32_t size);
	// OP_AICHFILEHASHANS (file null: the hash leads the data) or its entry
	// in a multi-packet answer: the master hash the source announces.
	void ProcessAICHFileHash(CFileDataIO& data, CPartFile* file);
	// The outstanding recovery request failed (refused, bad answer, gone):
	// the flag is cleared and another source is asked.
	void FailAICHRequest();
	// The AICH master hash the source announced for the requested file;
	// null when none.
	const CAICHHashValue* GetRequestedFileAICHHash() const;
	void SetRequestedFileAICHHash(const CAICHHashValue* hash);
	// Tracks and bans the client's destination code, upload state banned.
	void BanAggressiveClient();

	// ---- asking a source and receiving blocks (PeerClientDownload.cpp)

	// The file request: name, file id, sources and AICH hash, in one
	// multi-packet when the peer takes them.
	void SendFileRequest();
	bool IsSourceRequestAllowed() const;
	// Answers of the source; throw a text on a wrong file id or bad data.
	void ProcessFileInfo(CFileDataIO& data, CPartFile* file);
	void ProcessFileStatus(bool viaDatagram, CFileDataIO& data, CPartFile* file);
	void ProcessHashSet(const uint8_t* data, uint32_t size);
	void SendStartUploadRequest();
	// The source accepted us into a slot.
	void OnUploadAccepted();
	void SetRemoteQueueRank(uint16_t rank);
	uint16_t GetRemoteQueueRank() const { return m_remoteQueueRank; }
	uint16_t GetOldRemoteQueueRank() const { return m_oldRemoteQueueRank; }
	void OnReaskAck(uint16_t rank);
	// Asks for the next blocks (classic or ED2Kv2 form).
	void RequestNextBlocks();
	// A data packet (packed: OP_COMPRESSEDPART).
	void ProcessBlockPacket(const uint8_t* data, uint32_t size, bool packed);
	// Returns every chosen and pending block to the download.
	void DropPendingBlockRequests();
	size_t GetPendingBlockCount() const { return m_pendingBlocks.size(); }
	const std::deque<std::unique_ptr<PendingBlock>>& GetPendingBlocks() const { return m_pendingBlocks; }
	uint8_t GetBlocksPerRequest() const { return m_blocksPerRequest; }
	uint64_t GetBytesDownloaded() const { return m_bytesDownloaded; }
	// The smoothed receive rate (kB/s); a source silent for 100 s is sent
	// back to the queue.
	float CalculateDownloadRate();
	// Sends OP_CANCELTRANSFER once (flag 0x10) and goes to newState.
	void SendCancelTransfer();
	uint32_t GetLastBlockSpeed() const { return m_lastBlockSpeed; }
	// The millisecond tick the download side works with (the peer clock);
	// tests set their own (null: the real one).
	static void SetDownloadClock(std::function<uint32_t()> clock);

	// ---- the upload side (PeerClientUpload.cpp)

	void SelectUploadFile(CKnownFile* file);
	void ReadExtendedFileRequest(CFileDataIO& data, CKnownFile* file);
	// The answer to a multi-packet file request.
	void ProcessMultiPacket(const uint8_t* data, uint32_t size, bool extended);
	// A source request for the file (a version-1 request: version and
	// options 0): answered when the timing rules allow.
	void AnswerSourceRequest(CKnownFile* file, uint8_t version, uint16_t options);
	// Millisecond tick of the client's last source request to us; 0 = never.
	uint32_t GetLastSourceRequest() const { return m_lastSourceRequest; }
	void SetLastSourceRequest(uint32_t tick) { m_lastSourceRequest = tick; }
	// The client answered us with a source list (stamps client and file).
	void NoteSourceAnswer(CPartFile* file, uint32_t tick);
	// 0 when the client never answered with sources.
	uint32_t GetLastSourceAnswer() const { return m_lastSourceAnswerTick.value_or(0); }
	void SendPartHashSet(const CMD4Digest& hash);
	void ProcessRequestParts(const uint8_t* data, uint32_t size);
	void ProcessRequestPartsV2(CFileDataIO& data);
	// Takes the block (owned) into the request queue when in a slot, unless
	// it is queued already or, with dropSent, among the blocks just sent
	// (the classic request repeats the blocks in flight; the ED2Kv2 one
	// names only blocks the peer lacks, so a block it names again must go
	// again).
	void QueueRequestedBlock(UploadBlockRequest* block, bool dropSent = true);
	// Called by the upload queue for a client in a slot: reads and packs the
	// next requested blocks; the file bytes sent since the last call.
	uint32_t SendBlockData();
	void PrepareNextUploadBlocks();
	// PrepareNextUploadBlocks right after block requests came, when the
	// client holds a slot and has a socket.
	void PrepareRequestedBlocksNow();
	void BuildPlainDataPackets(const uint8_t* data, uint32_t length, const UploadBlockRequest& block);
	void BuildCompressedDataPackets(const uint8_t* data, uint32_t length, const UploadBlockRequest& block);
	void SendQueueRanking(uint16_t rank);
	void RefuseBlockRequestsAndQueue();
	void DropReceivedBlockRequests();
	size_t GetUploadRequestCount() const { return m_uploadRequests.size(); }
	// When the client began to wait for a slot, as its credit record keeps
	// it for the client's address code, so that it outlives this object; 0
	// without a record. While the client uploads, never later than the
	// start of its slot. now: the upload queue's tick (CUploadQueue::Now).
	uint32_t GetWaitStartTime() const;
	uint32_t GetWaitStartTime(uint32_t now) const;
	// The wait begins now (the record's wait starts become now - 1, for the
	// client's address code); nothing without a record.
	void SetWaitStartTime();
	void SetWaitStartTime(uint32_t now);
	uint32_t GetScore(uint32_t now) const;
	bool IsBanned() const;
	uint32_t GetUploadStartTime() const { return m_uploadStartTime; }
	void SetUploadStartTime(uint32_t tick) { m_uploadStartTime = tick; }
	uint64_t GetSlotPayload() const { return m_slotPayload; }
	// Bytes per second sent to the peer, averaged over the last 10 s; 0 in
	// the first 2 s of its slot.
	uint32_t GetUploadRate() const { return m_uploadRate; }
	// Takes the bytes one SendBlockData call sent into the rate window (on
	// the upload queue's clock).
	void UpdateUploadRate(uint64_t sent);
	void AddSlotPayload(uint64_t bytes) { m_slotPayload += bytes; }
	void ResetSlotCounters()
	{
		m_slotPayload = 0;
		m_addedPayload = 0;
		m_drainSamples.clear();
	}
	// File payload packed into packets that the socket has not sent yet.
	uint64_t GetPackedAhead() const { return m_addedPayload > m_slotPayload ? m_addedPayload - m_slotPayload : 0; }
	uint64_t GetTransferredUp() const { return m_transferredUp; }
	// The bytes sent before the current slot began.
	uint64_t GetTransferredUpAtSlotStart() const { return m_transferredUpAtSlotStart; }
	void MarkSlotStart() { m_transferredUpAtSlotStart = m_transferredUp; }
	// Start-upload requests counted by the queue, and the tick of the last.
	uint32_t GetAskedCount() const { return m_askedCount; }
	void AddAskedCount() { ++m_askedCount; }
	void SetAskedCount(uint32_t count) { m_askedCount = count; }
	uint32_t GetLastUploadRequest() const { return m_lastUploadRequest; }
	void SetLastUploadRequest(uint32_t tick) { m_lastUploadRequest = tick; }
	// A start-upload request arrived: the request counter steps down.
	void NoteUploadRequest();
	void NoteUploadRequest(uint32_t now);
	uint16_t GetUploadRequestCounter() const { return m_uploadRequestCounter; }
	// The client should get its slot as soon as it connects.
	bool IsSlotOnConnect() const { return m_slotOnConnect; }
	void SetSlotOnConnect(bool on) { m_slotOnConnect = on; }
	// Lifts the client list's ban of the client's address.
	void UnBan();

	// ---- identity

	// The destination the user's stream came from (its "IP").
	const CI2PAddress& GetTCPDestination() const { return m_tcpDestination; }
	const CI2PAddress& GetPeerDestination() const { return m_tcpDestination; }
	// Peer and connect destination together, keeping the client list's
	// destination map in step.
	void SetPeerDestination(const CI2PAddress& destination);
	const CI2PAddress& GetConnectDestination() const { return m_connectDestination; }
	// The destination the user is known under as a source.
	const CI2PAddress& GetUserIdDestination() const { return m_userIdDestination; }
	void SetUserIdDestination(const CI2PAddress& destination);
	wxString GetPeerDestinationText() const { return m_tcpDestination->GetDestinationText(); }
	const CI2PAddress& GetServerDestination() const { return m_serverDestination; }
	void SetServerDestination(const CI2PAddress& destination) { m_serverDestination = destination; }
	const CI2PAddress& GetUDPDestination() const { return m_udpDestination; }
	void SetUDPDestination(const CI2PAddress& destination) { m_udpDestination = destination; }
	// The 32-bit code of the TCP destination (the sender code).
	uint32_t GetDestinationCode() const { return m_tcpDestination->hashCode(); }
	// First four raw bytes of the user-id destination; non-zero: usable as a
	// seed.
	uint32_t GetUserIdDestCode() const { return m_userIdDestCode; }
	void SetUserIdDestCode(uint32_t code);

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
	bool HasFileComment() const { return !m_fileComment->IsEmpty(); }
	// The comment and rating of its upload file must be asked again (the
	// user changed them).
	bool IsCommentDirty() const { return m_commentDirty; }
	void SetCommentDirty(bool dirty) { m_commentDirty = dirty; }
	bool HasFileRating() const { return m_fileRating.Value() != 0; }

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
	friend class CUploadQueueTestAccess;
	// Links the friend record of the user, when there is one.
	void LinkFriend();
	// The user passed the secure identification: the linked friend record
	// takes what only a client with friend rights may give it (destination,
	// hash, name), and the list is saved when the record changed.
	void RelinkVerifiedFriend();
	// The chat message that waited for the connection goes out now.
	void SendPendingChatMessage();
	// The stream of a chat is gone: what waited is dropped, the front-end
	// told.
	void OnChatConnectionLost();
	// OP_MESSAGE with the text, on the open stream.
	void SendChatPacket(const wxString& text);
	void SendCaptchaResult(uint8_t result);

	const uint32_t m_ecid;
	// Writes of the stored values a remote front-end is shown (the members
	// held in CCountedValue).
	uint32_t m_changes = 0;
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
	CCountedValue<CBitArray> m_uploadPartStatus{m_changes};
	uint16_t m_uploadCompleteSources = 0;
	CCountedValue<CBitArray> m_partStatus{m_changes};
	uint16_t m_currentPart = 0xFFFF;
	uint16_t m_reportedPartCount = 0;
	uint16_t m_reportedCompleteSources = 0;
	CCountedValue<CMD4Digest> m_userHash{m_changes};
	bool m_validHash = false;
	bool m_hashUnproven = false;
	CCountedValue<wxString> m_userName{m_changes};
	CCountedValue<wxString> m_clientFilename{m_changes};
	CCountedValue<wxString> m_fileComment{m_changes};
	CCountedValue<uint8_t> m_fileRating{m_changes, uint8_t(0)};
	bool m_commentDirty = false;
	CCountedValue<CI2PAddress> m_tcpDestination{m_changes};
	CCountedValue<CI2PAddress> m_serverDestination{m_changes};
	CCountedValue<CI2PAddress> m_udpDestination{m_changes};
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
	// Blocks chosen and not yet asked for, and those asked for.
	std::deque<RequestedBlock*> m_downloadBlocks;
	std::deque<std::unique_ptr<PendingBlock>> m_pendingBlocks;
	uint8_t m_blocksPerRequest = 3;
	uint32_t m_lastBlockRequestTick = 0;
	uint32_t m_blockStartTick = 0;
	uint32_t m_lastBlockSpeed = 0;
	uint64_t m_bytesDownloaded = 0;
	uint16_t m_remoteQueueRank = 0;
	uint16_t m_oldRemoteQueueRank = 0;
	bool m_udpReaskPending = false;
	uint32_t m_lastAskedForSources = 0;
	std::optional<uint32_t> m_lastSourceAnswerTick;
	uint32_t m_lastSourceRequest = 0;
	bool m_completeSource = false;
	uint16_t m_lastPartAsked = 0xFFFF;
	uint32_t m_bytesSinceRate = 0;
	uint32_t m_rateWindowStart = 0;
	uint16_t m_rateCalls = 0;
	// Upload side: requested blocks in order, those served, and counters.
	std::deque<std::unique_ptr<UploadBlockRequest>> m_uploadRequests;
	std::deque<std::unique_ptr<UploadBlockRequest>> m_doneBlocks;
	uint32_t m_uploadStartTime = 0;
	uint64_t m_slotPayload = 0;
	uint64_t m_addedPayload = 0;
	// {tick, slot payload sent by then} of the last second, for what the
	// stream drains (the look-ahead follows it).
	std::deque<std::pair<uint32_t, uint64_t>> m_drainSamples;
	uint64_t m_transferredUp = 0;
	uint64_t m_transferredUpAtSlotStart = 0;
	// The upload rate: {bytes, tick} of the last 10 s and their sum.
	std::deque<std::pair<uint64_t, uint32_t>> m_uploadRateWindow;
	uint64_t m_uploadRateSum = 0;
	uint32_t m_uploadRate = 0;
	uint32_t m_askedCount = 0;
	uint32_t m_lastUploadRequest = 0;
	uint16_t m_uploadRequestCounter = 0;
	uint32_t m_uploadRequestCounterTick = 0;
	bool m_slotOnConnect = false;
	// Empty until the first refresh, which is never held back.
	std::optional<uint32_t> m_lastDisplayRefresh;
	// The other requested file may take the source now.
	bool IsSwapCandidate(CPartFile* file, bool ignoreNeeded, bool ignoreTime);
	// Refreshes the client's source rows (at most every 1500 ms unless forced).
	void UpdateDisplay(bool force);
	uint32_t m_sourceFrom = SO_NONE;
	CClientTCPSocket* m_socket = nullptr;
	float m_downloadRate = 0;
	wxString m_softwareText;
	CCountedValue<wxString> m_versionText{m_changes};
	CCountedValue<wxString> m_modText{m_changes};

	CI2PAddress m_connectDestination;
	CCountedValue<CI2PAddress> m_userIdDestination{m_changes};
	CClientCredits* m_credits = nullptr;
	int32_t m_secIdentRequestState = 0;
	CI2PAddress m_lastSignatureDestination;
	std::deque<std::unique_ptr<CProtocolPacket>> m_waitingPackets;
	uint32_t m_clientVersion = 0;
	uint8_t m_pexilVersion = 0;
	uint8_t m_compressionVersion = 0;
	uint8_t m_udpVersion = 0;
	uint8_t m_commentsVersion = 0;
	uint8_t m_extendedRequestsVersion = 0;
	uint8_t m_secIdentSupport = 0;
	uint8_t m_kadVersion = 0;
	uint8_t m_softwareId = SOFT_UNKNOWN;
	uint8_t m_infoPacketsReceived = 0;
	uint8_t m_chatState = 0;
	uint8_t m_captchaState = 0;
	uint8_t m_captchaChallengesSent = 0;
	uint8_t m_messagesReceived = 0;
	uint8_t m_messagesSent = 0;
	wxString m_captchaKey;
	wxString m_withheldMessage;
	wxString m_pendingChatMessage;
	bool m_extendedProtocol = false;
	bool m_isHybrid = false;
	bool m_isMLClient = false;
	bool m_supportsPreview = false;
	bool m_unicodeSupport = false;
	bool m_multipacketSupport = false;
	bool m_osInfoSent = false;
	bool m_helloAnswerPending = false;
	bool m_connectionObfuscated = false;
	bool m_friendSlot = false;
	CFriend* m_friendRecord = nullptr;
	uint32_t m_compatibleClient = 0;
	int32_t m_suiCapabilityCount = 0;
	int32_t m_sharedFilesRequests = 0;
	int32_t m_countedSoftwareId = -1;
	uint32_t m_countedVersion = 0;
	wxString m_countedOsText;
	wxString m_plainVersionText;
	wxString m_fullSoftwareText;
	CCountedValue<wxString> m_osInfoText{m_changes};
};
