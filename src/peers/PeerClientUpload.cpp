// The upload side of a peer client: which file the peer wants, the file
// request answers, its block requests, and the reading and packing of the
// data it is sent.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/DownloadQueue.h"
#include "files/FileArea.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "net/Packet.h"
#include "peers/ClientCredits.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"

#include <zlib.h>

#include <algorithm>

using namespace transfer;

void WritePeerPartStatus(const CPartFile& file, CFileDataIO& out);
bool CountsForCredits(const CPeerClient& client);

namespace {

// The text is an expression that is built only when its category is enabled, so costly formatting
// is free while logging is off; it must therefore have no side effects. The do/while makes the
// macro one statement, usable in an if without braces.
#define UL_DEBUG(category, text)                     \
	do {                                             \
		if (theLogger.IsEnabled(category)) {         \
			AddDebugLogLineN((category), (text));    \
		}                                            \
	} while (0)

uint32_t Tick()
{
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// Whether packing a file's blocks pays, shared by every uploading client.
CCompressionJudge& Judge()
{
	// Built at the first call and kept until the program ends, so that what one client learned
	// about a file also spares the others the attempt.
	static CCompressionJudge judge;
	return judge;
}

CKnownFile* FindSharedFile(const CMD4Digest& hash)
{
	return g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(hash) : nullptr;
}

CPartFile* FindDownload(const CMD4Digest& hash)
{
	return g_app && g_app->downloadQueue ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
}

} // namespace

// A peer asking for a file we are downloading has it, or parts of it:
// unless the download has sources enough, the peer becomes one.
void AddAskingClientAsSource(CKnownFile* file, CPeerClient* client)
{
	// IsDownload must hold before the cast below. A file of at most one PARTSIZE never brings in a
	// source here.
	if (!file || !client || !file->IsDownload() || file->GetFileSize() <= PARTSIZE) {
		return;
	}
	CPartFile* download = static_cast<CPartFile*>(file);
	if (download->GetSourceCount() < CPreferenceStore::MaxSourcesPerFile && g_app && g_app->downloadQueue) {
		g_app->downloadQueue->AddKnownClientAsSource(client, download);
	}
}

// Moves the client from its present file to another, or to none with null. The old file's
// availability is reduced while the part map is still the one that was counted; changing the map
// first would take out something else.
void CPeerClient::SelectUploadFile(CKnownFile* file)
{
	if (file == m_uploadFile) {
		return;
	}
	const CClientRef self(this);
	if (m_uploadFile) {
		m_uploadFile->RemoveUploadingClient(self);
		m_uploadFile->AdjustPartAvailability(*this, false);
	}
	if (file) {
		file->AddUploadingClient(self);
		// Another object with the same hash keeps the peer's map, which is counted in at once. For
		// a different hash the old map says nothing, so it is only sized, and
		// ReadExtendedFileRequest counts it when the peer has sent its parts.
		if (file->GetFileHash() == m_uploadFileHash) {
			file->AdjustPartAvailability(*this, true);
		} else {
			m_uploadFileHash = file->GetFileHash();
			m_uploadPartStatus.Edit().SetSize(file->GetPartCount());
		}
	} else {
		m_uploadPartStatus.Edit().Clear();
		m_uploadCompleteSources = 0;
		m_uploadFileHash = CMD4Digest();
	}
	m_uploadFile = file;
}

uint32_t CPeerClient::GetWaitStartTime() const
{
	return GetWaitStartTime(CUploadQueue::Now());
}

uint32_t CPeerClient::GetWaitStartTime(uint32_t now) const
{
	// The record's wait belongs to whoever holds the hash.
	if (!m_credits || IsHashUnproven()) {
		// Zero stands for no known wait; ProcessMultiPacket starts one when it sees it.
		return 0;
	}
	const uint32_t start = m_credits->GetSecureWaitStartTime(GetDestinationCode(), now);
	// A wait that the record restarted during the slot (at another address)
	// does not make a slot holder look as if it had not waited for it.
	if (m_uploadState == US_UPLOADING && static_cast<int32_t>(start - m_uploadStartTime) > 0) {
		return m_uploadStartTime - 1;
	}
	return start;
}

void CPeerClient::SetWaitStartTime()
{
	SetWaitStartTime(CUploadQueue::Now());
}

void CPeerClient::SetWaitStartTime(uint32_t now)
{
	// The same condition as for reading: a client with an unproven hash must not move the wait of
	// the hash's real holder.
	if (m_credits && !IsHashUnproven()) {
		m_credits->SetSecWaitStartTime(GetDestinationCode(), now);
	}
}

void CPeerClient::NoteUploadRequest()
{
	NoteUploadRequest(Tick());
}

void CPeerClient::NoteUploadRequest(uint32_t now)
{
	// The first request only sets the tick, as 0 means none was noted yet. Later ones take one off
	// the counter, which stops at zero instead of wrapping.
	if (m_uploadRequestCounterTick != 0 && m_uploadRequestCounter > 0) {
		--m_uploadRequestCounter;
	}
	m_uploadRequestCounterTick = now;
}

void CPeerClient::UnBan()
{
	m_uploadRequestCounter = 0;
	if (CClientList* list = g_app ? g_app->clientList : nullptr) {
		list->TrackClient(*this);
		list->UnbanAddress(GetDestinationCode());
	}
	m_uploadState = US_NONE;
	// The wait is forgotten with the ban, so an unbanned peer starts at the back, but only in a
	// record that the client has proven to be its own.
	if (m_credits && !IsHashUnproven()) {
		m_credits->ClearWaitStartTime();
	}
}

bool CPeerClient::IsBanned() const
{
	CClientList* list = g_app ? g_app->clientList : nullptr;
	// The ban belongs to the address and not to this object, and it is disregarded for as long as
	// we are downloading from the peer.
	return list && list->IsAddressBanned(GetDestinationCode()) && m_downloadState != DS_DOWNLOADING;
}

// The score is seconds waited times credit ratio times the file's priority factor. With a ratio of
// 2, 600 seconds and priority 3 it is 2 * 600 * 1.8 = 2160. Zero means the peer cannot be chosen:
// it lacks a name, a record, a file or a proven identity, is banned, or already has a slot.
uint32_t CPeerClient::GetScore(uint32_t now) const
{
	if (m_userName->IsEmpty() || !m_credits || !m_uploadFile || IsIdentBadGuy() || IsHashUnproven()) {
		return 0;
	}
	// This stands before the test for a ban or a running upload, so a friend slot gets its fixed
	// high score in those states too.
	if (IsFriendSlot() && GetUserIdDestCode() > 0) {
		return 0x0FFFFFFF;
	}
	if (IsBanned() || m_uploadState == US_UPLOADING) {
		return 0;
	}
	// The subtraction is unsigned and so survives a wrap of the tick; the division turns
	// milliseconds into seconds.
	const float wait = static_cast<float>(static_cast<uint32_t>(now - GetWaitStartTime(now))) / 1000.0f;
	const float base = GetCreditRatio() * wait;
	float factor;
	// The priority numbers are not in order of weight: 4 weighs least and 6 by far the most.
	// Values without a case of their own, 1 and 5 among them, get 0.7.
	switch (m_uploadFile->GetUpPriority()) {
		case 0: factor = 0.6f; break;
		case 2: factor = 0.9f; break;
		case 3: factor = 1.8f; break;
		case 4: factor = 0.2f; break;
		case 6: factor = 250.0f; break;
		default: factor = 0.7f; break;
	}
	float score = factor * base;
	// Versions up to 25 count half, except version 0 with a software id of 10 or more. Version 25
	// is halved whatever its id, version 0 with id 3 is halved, and version 0 with id 10 is not.
	if (m_pexilVersion <= 25 && (m_pexilVersion != 0 || m_softwareId < 10)) {
		score /= 2;
	}
	return static_cast<uint32_t>(score);
}

void CPeerClient::ReadExtendedFileRequest(CFileDataIO& data, CKnownFile* file)
{
	// The old map leaves the file's availability before it is cleared, since afterwards nobody
	// could tell which parts had been counted. The returns just below leave an empty map, with
	// nothing to put back.
	if (m_uploadFile) {
		m_uploadFile->AdjustPartAvailability(*this, false);
	}
	m_uploadPartStatus.Edit().Clear();
	m_uploadCompleteSources = 0;
	if (m_extendedRequestsVersion == 0 || !file) {
		return;
	}
	// The length is that of the whole packet, hash included: 16 bytes are a hash with no extended
	// data behind it.
	if (data.GetLength() == 16) {
		throw CInvalidPacket(wxT("Wrong size on extended info packet"));
	}
	// Whatever the map holds when reading stops counts in the file's
	// availability, so that taking it out later takes out what was put in.
	try {
		const uint64_t count = data.ReadUInt64();
		const uint16_t parts = file->GetPartCount();
		if (count == 0) {
			m_uploadPartStatus.Edit().SetSize(parts);
		} else if (count != file->GetED2KPartCount()) {
			return;
		} else {
			// One bit for each part, lowest bit first: part 10 is bit 2 of byte 1, and 9 parts
			// take 2 bytes. The count has been matched against the file's own before it sizes this
			// buffer, so the peer cannot choose the allocation.
			std::vector<uint8_t> bits((count + 7) / 8);
			data.Read(bits.data(), static_cast<uint32_t>(bits.size()));
			m_uploadPartStatus.Edit().SetSize(parts);
			for (uint16_t i = 0; i < parts; ++i) {
				m_uploadPartStatus.Edit().Set(i, ((bits[i / 8] >> (i % 8)) & 1) != 0);
			}
		}
		if (m_extendedRequestsVersion > 1) {
			m_uploadCompleteSources = data.ReadUInt16();
		}
	} catch (...) {
		if (m_uploadFile) {
			m_uploadFile->AdjustPartAvailability(*this, true);
		}
		throw;
	}
	if (m_uploadFile) {
		m_uploadFile->AdjustPartAvailability(*this, true);
	}
}

// Answers several questions about one file. After the hash, and the file size in the extended
// form, comes a run of opcodes, each followed by its own data; the replies are collected behind
// the hash in one packet. An unusable file is refused before any client state changes.
void CPeerClient::ProcessMultiPacket(const uint8_t* payload, uint32_t size, bool extended)
{
	CMemFile data(payload, size);
	const CMD4Digest hash = data.ReadHash();
	// Zero means that no size was given, which skips the size comparison below.
	const uint64_t askedSize = extended ? data.ReadUInt64() : 0;
	CKnownFile* file = FindSharedFile(hash);
	if (!file) {
		CPartFile* download = FindDownload(hash);
		// A download not yet in the shared list is offered too, but one no larger than PARTSIZE is
		// answered as not shared.
		if (download && download->GetFileSize() > PARTSIZE) {
			file = download;
		}
	}
	wxString refusal;
	if (!file) {
		refusal = wxT("Remote client asked for a non-shared file");
	} else if (file->GetFileSize() > LARGE_FILE_LIMIT && !HasFlag(PEER_LARGE_FILES)) {
		refusal = wxT("Remote client asked for a large file but doesn't support them");
	} else if (askedSize != 0 && askedSize != file->GetFileSize()) {
		refusal = wxT("Remote client asked for a file but specified wrong size");
	}
	if (!refusal.IsEmpty()) {
		UL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, refusal);
		CMemFile answer(16);
		answer.WriteHash(hash);
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 16);
		UL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_FILEREQANSNOFIL to ") + GetPeerDestinationText());
		SendPacket(new CProtocolPacket(answer, OP_EDONKEYPROT, OP_FILEREQANSNOFIL));
		return;
	}
	// Only a peer without a wait gets a new one. Setting it at each request would send a peer that
	// asks again to the back.
	if (GetWaitStartTime() == 0) {
		SetWaitStartTime();
	}
	const CClientRef hold(this);
	AddAskingClientAsSource(file, this);
	// Must come before SelectUploadFile, which overwrites m_uploadFileHash and would make the two
	// hashes equal.
	if (hash != m_uploadFileHash) {
		m_commentDirty = true;
	}
	SelectUploadFile(file);

	CMemFile answer(128);
	answer.WriteHash(hash);
	while (data.GetPosition() < data.GetLength()) {
		// Tested for each entry, because answering an earlier one can send packets of its own and
		// the socket may be gone by now.
		if (!m_socket) {
			throw wxString(wxT("Client suddenly disconnected"));
		}
		const uint8_t entry = data.ReadUInt8();
		switch (entry) {
			case OP_REQUESTFILENAME:
				UL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("Remote Client: OP_MULTIPACKET has OP_REQUESTFILENAME"));
				ReadExtendedFileRequest(data, file);
				answer.WriteUInt8(OP_REQFILENAMEANSWER);
				answer.WriteString(file->GetFileName().GetPrintableName(), m_unicodeSupport ? STRING_UTF8 : STRING_LATIN1);
				break;
			case OP_SETREQFILEID:
				UL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("Remote Client: OP_MULTIPACKET has OP_SETREQFILEID"));
				answer.WriteUInt8(OP_FILESTATUS);
				if (file->IsDownload()) {
					WritePeerPartStatus(static_cast<const CPartFile&>(*file), answer);
				} else {
					// A part count of zero, with no map behind it, stands for a file that is not a
					// download.
					answer.WriteUInt64(0);
				}
				break;
			case OP_REQUESTSOURCES2:
			case OP_REQUESTSOURCES: {
				UL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("Remote Client: OP_MULTIPACKET has OP_REQUESTSOURCES(2)"));
				uint8_t version = 0;
				uint16_t options = 0;
				// These three bytes are read even if no answer follows; left in place they would
				// be taken for the next opcodes.
				if (entry == OP_REQUESTSOURCES2) {
					version = data.ReadUInt8();
					options = data.ReadUInt16();
				}
				// The answer is a packet of its own, sent before the
				// multi-packet answer.
				if (version > 0 || m_sx1Version > 1) {
					AnswerSourceRequest(file, version, options);
				}
				break;
			}
			case OP_AICHFILEHASHREQ:
				UL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("Remote Client: OP_MULTIPACKET has OP_AICHFILEHASHANS"));
				// Only a master hash the node computed itself is announced.
				if (IsSupportingAICH() && file->GetAICHHashset()->GetStatus() == AICH_HASHSETCOMPLETE
					&& file->GetAICHHashset()->HasValidMasterHash()) {
					answer.WriteUInt8(OP_AICHFILEHASHANS);
					file->GetAICHHashset()->GetMasterHash().Write(answer);
				}
				break;
			default:
				break;
		}
	}
	// The hash alone is 16 bytes: if no entry produced an answer, nothing is sent.
	if (answer.GetLength() > 16 && m_socket) {
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, static_cast<uint32_t>(answer.GetLength()));
		UL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_MULTIPACKETANSWER to ") + GetPeerDestinationText());
		SendPacket(new CProtocolPacket(answer, OP_PEXILPROT, OP_MULTIPACKETANSWER));
	}
}

void CPeerClient::SendPartHashSet(const CMD4Digest& hash)
{
	CKnownFile* file = FindSharedFile(hash);
	// A shared file without part hashes gives way to a download with the same hash. If there is
	// none it is kept, and ends at the check for empty hashes below without an answer.
	if (!file || file->GetPartHashes().empty()) {
		if (CPartFile* download = FindDownload(hash)) {
			file = download;
		}
	}
	if (!file) {
		AddLogLineN(wxT("Hashset requested for unknown file: ") + hash.Encode());
		return;
	}
	if (file->GetPartHashes().empty()) {
		UL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("Requested hashset could not be found"));
		return;
	}
	const std::vector<CMD4Digest>& parts = file->GetPartHashes();
	// 16 bytes of file hash and 8 of count, then 16 for each part: three parts make 72 bytes.
	CMemFile data(24 + parts.size() * 16);
	data.WriteHash(file->GetFileHash());
	data.WriteUInt64(parts.size());
	for (const CMD4Digest& part : parts) {
		data.WriteHash(part);
	}
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, static_cast<uint32_t>(data.GetLength()));
	UL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_HASHSETANSWER to ") + m_tcpDestination->GetShortHexText());
	SendPacket(new CProtocolPacket(data, OP_EDONKEYPROT, OP_HASHSETANSWER));
}

// ---- block requests

void CPeerClient::ProcessRequestParts(const uint8_t* payload, uint32_t size)
{
	CMemFile data(payload, size);
	const CMD4Digest hash = data.ReadHash();
	uint64_t starts[3];
	uint64_t ends[3];
	for (uint64_t& start : starts) {
		start = data.ReadUInt64();
	}
	for (uint64_t& end : ends) {
		end = data.ReadUInt64();
	}
	for (int i = 0; i < 3; ++i) {
		if (ends[i] > starts[i]) {
			UploadBlockRequest* block = new UploadBlockRequest;
			block->fileHash = hash;
			block->start = starts[i];
			block->end = ends[i];
			// Ownership passes with the call: QueueRequestedBlock frees the block if it refuses
			// it.
			QueueRequestedBlock(block);
		} else if (ends[i] != 0 || starts[i] != 0) {
			UL_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Client request is invalid!"));
		}
	}
	PrepareRequestedBlocksNow();
}

// The tagged form: a count, then a start and an end tag for each block. Here the end is the last
// byte itself, so 184319 becomes the exclusive 184320 used everywhere else.
void CPeerClient::ProcessRequestPartsV2(CFileDataIO& data)
{
	const CMD4Digest hash = data.ReadHash();
	const uint8_t count = data.ReadUInt8();
	for (uint8_t i = 0; i < count; ++i) {
		const CTag startTag(data, true);
		const CTag endTag(data, true);
		const uint64_t start = startTag.GetInteger();
		const uint64_t endInclusive = endTag.GetInteger();
		// The largest value is tested first, as adding 1 to it would wrap to 0. A start one past
		// the end, such as 100 and 99, passes as an empty block, which CheckUploadBlock later
		// refuses. Blocks queued before a bad pair stay queued when this throws.
		if (endInclusive == UINT64_MAX || start > endInclusive + 1) {
			UL_DEBUG(LOGCAT_ED2K_CLIENT,
				(CTextFormatter(wxT("Client %s request is invalid! %d / %d")) % GetPeerDestinationText() % start
					% (endInclusive + 1)).GetString());
			throw wxString(wxT("Client request is invalid!"));
		}
		UploadBlockRequest* block = new UploadBlockRequest;
		block->fileHash = hash;
		block->start = start;
		block->end = endInclusive + 1;
		// With false, a block that was already sent may be asked for again; only one still waiting
		// is dropped as a duplicate.
		QueueRequestedBlock(block, false);
	}
	PrepareRequestedBlocksNow();
}

void CPeerClient::PrepareRequestedBlocksNow()
{
	// The data of a request leaves as soon as it arrives rather than at the
	// next core tick: the downloader asks again only when its blocks are in.
	if (m_socket && m_uploadState == US_UPLOADING && !m_uploadRequests.empty()) {
		PrepareNextUploadBlocks();
	}
}

void CPeerClient::QueueRequestedBlock(UploadBlockRequest* raw, bool dropSent)
{
	// Taken over at once, so that each return below frees the block.
	std::unique_ptr<UploadBlockRequest> block(raw);
	if (m_uploadState != US_UPLOADING) {
		UL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
			wxT("UploadClient: Client tried to add requested block when not in upload slot! Prevented requested blocks from being added."));
		return;
	}
	auto same = [&](const std::unique_ptr<UploadBlockRequest>& other) {
		return other->start == block->start && other->end == block->end;
	};
	// m_doneBlocks remembers the latest 64 blocks packed, so a repeat is recognised only while its
	// block is still among them.
	if ((dropSent && std::any_of(m_doneBlocks.begin(), m_doneBlocks.end(), same))
		|| std::any_of(m_uploadRequests.begin(), m_uploadRequests.end(), same)) {
		return;
	}
	// Far more than any peer keeps in flight: the rest is refused.
	if (m_uploadRequests.size() >= 64) {
		return;
	}
	m_uploadRequests.push_back(std::move(block));
}

// One round of an upload slot: books what the socket has sent, then either ends the slot or packs
// more blocks. The booking comes first, so the last bytes are credited even when the slot ends in
// this round.
uint32_t CPeerClient::SendBlockData()
{
	uint64_t sent = 0;
	if (m_socket) {
		uint64_t complete = 0;
		uint64_t part = 0;
		m_socket->TakeSentFileBytes(complete, part);
		sent = complete + part;
		m_transferredUp += sent;
		if (sent != 0 && CountsForCredits(*this)) {
			m_credits->AddUploaded(sent);
		}
		m_slotPayload += m_socket->TakeSentPayloadBytes();
	}
	CUploadQueue* queue = g_app ? g_app->uploadQueue : nullptr;
	// The client leaves its slot before it is told so and put back in the waiting queue; the other
	// order would queue a client that still holds a slot.
	if (queue && queue->IsUploadTimeOver(this)) {
		queue->RemoveFromUploadQueue(this);
		RefuseBlockRequestsAndQueue();
	} else {
		PrepareNextUploadBlocks();
	}
	// Also called with zero, so that the rate falls when nothing leaves.
	UpdateUploadRate(sent);
	return static_cast<uint32_t>(sent);
}

void CPeerClient::PrepareNextUploadBlocks()
{
	// What the socket sent since the last look, so that the look-ahead
	// counts from now and not from the last core tick.
	if (m_socket) {
		m_slotPayload += m_socket->TakeSentPayloadBytes();
	}
	// What the stream took over the last second, from samples at least
	// 50 ms apart (a few dozen at most).
	const uint32_t now = Tick();
	// The unsigned difference holds across a wrap of the tick.
	while (!m_drainSamples.empty() && uint32_t(now - m_drainSamples.front().first) > 1000) {
		m_drainSamples.pop_front();
	}
	// Guarantees at least one sample, which the front() below relies on.
	if (m_drainSamples.empty() || uint32_t(now - m_drainSamples.back().first) >= 50) {
		m_drainSamples.emplace_back(now, m_slotPayload);
	}
	// The growth since the oldest sample kept. Right after the first sample it is 0, and
	// SlotLookAhead falls back to its minimum.
	const uint64_t drained = m_slotPayload - m_drainSamples.front().second;
	// Blocks are packed while what the slot has waiting in its socket is
	// below its look-ahead (so a stream that drains is fed before it runs
	// dry, also when a block is larger than the look-ahead), and only while
	// all slots together stay within TOTAL_UPLOAD_LOOK_AHEAD. So one slot
	// holds less than its look-ahead plus one block, and all of them at
	// most the total.
	const uint64_t lookAhead = SlotLookAhead(CPreferenceStore::MaxUpload, drained);
	const CUploadQueue* slots = g_app ? g_app->uploadQueue : nullptr;
	// Asked once, since the loop changes only this slot's own share.
	const uint64_t othersAhead = slots ? slots->GetPackedAhead(this) : 0;
	while (!m_uploadRequests.empty()) {
		UploadBlockRequest& block = *m_uploadRequests.front();
		const uint64_t ahead = GetPackedAhead();
		// A reversed range counts as 0 here. Subtracted blindly, 100 - 200 would wrap to a huge
		// length and be held back by the total for good, instead of reaching CheckUploadBlock and
		// being refused.
		const uint64_t length = block.end > block.start ? block.end - block.start : 0;
		if (ahead >= lookAhead || othersAhead + ahead + length > TOTAL_UPLOAD_LOOK_AHEAD) {
			break;
		}
		wxString error;
		try {
			CKnownFile* file = FindSharedFile(block.fileHash);
			if (!file) {
				throw wxString(wxT("requested file not found"));
			}
			CPartFile* download = file->IsDownload() ? static_cast<CPartFile*>(file) : nullptr;
			// IsRangeComplete takes the last byte and not the one after it, hence the 1 taken off;
			// the test before it keeps an empty range from being passed on.
			const bool rangeComplete = download && block.end > block.start
				&& download->GetGapList().IsRangeComplete(block.start, block.end - 1);
			error = CheckUploadBlock(block, file->GetFileSize(), download == nullptr, rangeComplete);
			if (!error.IsEmpty()) {
				throw error;
			}
			// CheckUploadBlock has limited the length to MAX_UPLOAD_BLOCK before it is narrowed
			// and used as a buffer size.
			const uint32_t length = static_cast<uint32_t>(block.end - block.start);
			CFileArea area;
			if (download) {
				if (!download->ReadArea(area, block.start, length)) {
					throw wxString(wxT("Failed to read from requested partfile"));
				}
			} else {
				CFileAutoClose input;
				if (!input.Open(file->GetFullName())) {
					// The name is logged while the file is still listed; after RemoveFile the
					// pointer is not used again.
					AddLogLineN((CTextFormatter(wxT("Failed to open file (%s), removing from list of shared files."))
						% file->GetFileName().GetPrintableName()).GetString());
					if (g_app && g_app->sharedFiles) {
						g_app->sharedFiles->RemoveFile(file);
					}
					throw wxString(wxT("Failed to open requested file: Removing from list of shared files!"));
				}
				area.ReadAt(input, block.start, length);
			}
			// A block may name another file than the last one selected. The client changes over
			// only once the data has been read.
			SelectUploadFile(file);
			const bool archive = GetFileTypeDisplayID(file->GetFileName()) == 3;
			// Packing needs a peer with compression version 1, a file that is not an archive, and
			// a judge that has not given up on it.
			if (m_compressionVersion != 1 || archive || !Judge().ShouldTry(file->GetFileHash())) {
				BuildPlainDataPackets(area.GetBuffer(), length, block);
			} else {
				BuildCompressedDataPackets(area.GetBuffer(), length, block);
			}
			// Counted in unpacked bytes, the same measure that the packets carry as their payload,
			// so that m_slotPayload can catch up with this counter exactly.
			m_addedPayload += length;
			m_doneBlocks.push_front(std::move(m_uploadRequests.front()));
			m_uploadRequests.pop_front();
			while (m_doneBlocks.size() > 64) {
				m_doneBlocks.pop_back();
			}
			continue;
		} catch (const wxString& text) {
			AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
				(CTextFormatter(wxT("Client '%s' (%s) caused error while creating packet (%s) - disconnecting client"))
					% m_userName % GetPeerDestinationText() % text).GetString());
		} catch (const CEOFException&) {
			AddDebugLogLineC(LOGCAT_ED2K_CLIENT,
				GetFullInfoText() + wxT(" requested file-data at an invalid position - disconnecting"));
		} catch (const CIOFailureException& e) {
			AddDebugLogLineC(LOGCAT_ED2K_CLIENT, wxT("IO failure while reading requested file: ") + e.what());
		}
		// Reached only from the handlers above. One bad block ends the slot and discards the rest;
		// the loop must not go on, because clearing the requests destroys the one that block
		// refers to.
		if (g_app && g_app->uploadQueue) {
			g_app->uploadQueue->RemoveFromUploadQueue(this);
		}
		DropReceivedBlockRequests();
		return;
	}
}

// Each packet starts with the hash and the piece's own range in the file, the end exclusive. A
// block starting at 1000 with pieces of 500 gives 1000 to 1500, then 1500 to 2000.
void CPeerClient::BuildPlainDataPackets(const uint8_t* data, uint32_t length, const UploadBlockRequest& block)
{
	uint64_t offset = block.start;
	for (uint32_t piece : CutIntoPieces(length)) {
		CProtocolPacket* packet = new CProtocolPacket(OP_SENDINGPART, piece + PLAIN_DATA_HEADER, OP_PEXILPROT, true);
		CMemFile header(PLAIN_DATA_HEADER);
		header.WriteHash(block.fileHash);
		header.WriteUInt64(offset);
		header.WriteUInt64(offset + piece);
		packet->CopyToPayload(0, header.GetRawBuffer(), PLAIN_DATA_HEADER);
		// offset counts from the start of the file, the buffer from the start of the block.
		packet->CopyToPayload(PLAIN_DATA_HEADER, data + (offset - block.start), piece);
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, PLAIN_DATA_HEADER);
		if (m_socket) {
			// The socket takes over the packet; without one it is deleted here.
			m_socket->SendPacket(packet, true, false, piece);
		} else {
			delete packet;
		}
		offset += piece;
	}
}

void CPeerClient::BuildCompressedDataPackets(const uint8_t* data, uint32_t length, const UploadBlockRequest& block)
{
	// Some room beyond the input, as data that does not compress grows slightly. If even this is
	// too small, compress2 fails and the block goes out plain.
	std::vector<uint8_t> packed(length + 300);
	uLongf packedSize = static_cast<uLongf>(packed.size());
	const int status = compress2(packed.data(), &packedSize, data, length, 9);
	// A failure is recorded as no gain at all, that is, with the full length as the packed size.
	if (status != Z_OK || packedSize >= length) {
		Judge().Record(block.fileHash, length, status == Z_OK ? static_cast<uint32_t>(packedSize) : length);
		BuildPlainDataPackets(data, length, block);
		return;
	}
	Judge().Record(block.fileHash, length, static_cast<uint32_t>(packedSize));
	const uint32_t total = static_cast<uint32_t>(packedSize);
	uint32_t offset = 0;
	uint32_t payloadGiven = 0;
	const std::vector<uint32_t> pieces = CutIntoPieces(total);
	for (size_t i = 0; i < pieces.size(); ++i) {
		const uint32_t piece = pieces[i];
		CProtocolPacket* packet = new CProtocolPacket(OP_COMPRESSEDPART, piece + PACKED_DATA_HEADER, OP_PEXILPROT, true);
		CMemFile header(PACKED_DATA_HEADER);
		header.WriteHash(block.fileHash);
		// Each piece carries the block's start and the total packed size, but no position of its
		// own, so the pieces have to leave in order.
		header.WriteUInt64(block.start);
		header.WriteUInt32(total);
		packet->CopyToPayload(0, header.GetRawBuffer(), PACKED_DATA_HEADER);
		packet->CopyToPayload(PACKED_DATA_HEADER, packed.data() + offset, piece);
		// Each packet stands for a share of the unpacked length, and the last takes what rounding
		// left. 100000 bytes packed to 30000 in three equal pieces count as 33333, 33333 and
		// 33334. Without that correction the sum would miss the length added to m_addedPayload.
		// The product is formed in 64 bits because it can exceed 32.
		uint32_t payload = static_cast<uint32_t>(uint64_t(length) * piece / total);
		if (i + 1 == pieces.size()) {
			payload = length - payloadGiven;
		}
		payloadGiven += payload;
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, PACKED_DATA_HEADER);
		if (m_socket) {
			m_socket->SendPacket(packet, true, false, payload);
		} else {
			delete packet;
		}
		offset += piece;
	}
}

void CPeerClient::SendQueueRanking(uint16_t rank)
{
	// Rank 0 means the peer has no place to report.
	if (!m_extendedProtocol || rank == 0 || !m_socket) {
		return;
	}
	CMemFile data(12);
	// The rank takes 2 bytes and zeros fill the packet up to its fixed 12.
	data.WriteUInt16(rank);
	data.WriteUInt32(0);
	data.WriteUInt32(0);
	data.WriteUInt16(0);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, 12);
	UL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_QUEUERANKING to ") + m_tcpDestination->GetShortHexText());
	SendPacket(new CProtocolPacket(data, OP_PEXILPROT, OP_QUEUERANKING));
}

void CPeerClient::RefuseBlockRequestsAndQueue()
{
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 0);
	UL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_OUTOFPARTREQS to ") + m_tcpDestination->GetShortHexText());
	SendPacket(new CProtocolPacket(OP_OUTOFPARTREQS, 0, OP_EDONKEYPROT));
	if (g_app && g_app->uploadQueue) {
		g_app->uploadQueue->AddClientToQueue(this);
	}
}

void CPeerClient::DropReceivedBlockRequests()
{
	// The socket's queue is emptied before the counters are levelled; packets sent afterwards
	// would push m_slotPayload past m_addedPayload.
	if (m_socket) {
		m_socket->ClearStandardQueue();
	}
	// What was packed and dropped never leaves: nothing waits any more.
	m_addedPayload = m_slotPayload;
	m_uploadRequests.clear();
	m_doneBlocks.clear();
}
