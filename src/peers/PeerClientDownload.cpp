// The download side of a peer client: the file request to a source, its
// answers, the upload request, the block requests and the data received.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "net/Packet.h"
#include "peers/ClientCredits.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerClock.h"
#include "peers/TransferProtocol.h"

#include <algorithm>

using namespace transfer;

namespace {

// Logs text only when the category is enabled, and the text argument is evaluated only then, so
// the string building at the call sites costs nothing while logging is off. The do/while (0) makes
// the macro one statement, so it can stand in an if/else without braces.
#define DL_DEBUG(category, text)                     \
	do {                                             \
		if (theLogger.IsEnabled(category)) {         \
			AddDebugLogLineN((category), (text));    \
		}                                            \
	} while (0)

uint32_t Tick()
{
	// All the timing in this part of the client comes from the peer clock in milliseconds. Stamps
	// and ages are unsigned 32-bit values, and a difference stays right across one wrap of the
	// counter.
	return GetPeerTicks();
}

// Waiting times in milliseconds for IsSourceRequestAllowed: 40 and 160 minutes since this client
// last answered, 5 and 20 minutes since the file's stamp.
constexpr uint32_t SOURCE_REASK_CLIENT = 2400000;
constexpr uint32_t SOURCE_REASK_COMPLETE = 9600000;
constexpr uint32_t SOURCE_FILE_AGE_SHORT = 300000;
constexpr uint32_t SOURCE_FILE_AGE_LONG = 1200000;
constexpr uint32_t SOURCE_NOW_OFFSET = 22050;

} // namespace

// Whether bytes exchanged with the client count in its credit record: not
// while its identification is needed, failed or claims another address.
bool CountsForCredits(const CPeerClient& client)
{
	const CClientCredits* credits = client.GetCredits();
	if (!credits || client.IsHashUnproven()) {
		return false;
	}
	// The identification state is looked up for the address the client has now, so the same credit
	// record can count at one address and not at another.
	const ESecureIdentState state = credits->GetIdentState(client.GetDestinationCode());
	return state != IS_IDNEEDED && state != IS_IDFAILED && state != IS_IDBADGUY;
}

// The part map of a download as peers read it: the eD2k part count (u64),
// then one bit per part, lowest bit first.
void WritePeerPartStatus(const CPartFile& file, CFileDataIO& out)
{
	// The eD2k count can be one higher than the number of real parts, so the loop below runs to
	// this count but asks the gap list only about real parts.
	const uint16_t parts = file.GetED2KPartCount();
	out.WriteUInt64(parts);
	CGapList& gaps = const_cast<CGapList&>(file.GetGapList());
	// Writes one byte for each group of eight parts, the last one padded with zero bits. With 10
	// parts of which 0, 3 and 9 are complete, the bytes are 0x09 and 0x02.
	for (uint32_t first = 0; first < parts; first += 8) {
		uint8_t bits = 0;
		for (uint32_t k = 0; k < 8 && first + k < parts; ++k) {
			const uint16_t part = static_cast<uint16_t>(first + k);
			// The range test comes first so that the gap list is never asked about the extra eD2k
			// part, whose bit stays 0.
			if (part < file.GetPartCount() && gaps.IsPartComplete(part)) {
				bits |= static_cast<uint8_t>(1u << k);
			}
		}
		out.WriteUInt8(bits);
	}
}

// Tells the source to stop sending, at most once while PEER_CANCEL_SENT is set. The stall check,
// the refused upload and the search for blocks can therefore all call it without sending the
// packet twice. It leaves the download state and the pending blocks to the caller.
void CPeerClient::SendCancelTransfer()
{
	if (HasFlag(PEER_CANCEL_SENT)) {
		return;
	}
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 0);
	DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_CANCELTRANSFER to ") + GetPeerDestinationText());
	SendPacket(new CProtocolPacket(OP_CANCELTRANSFER, 0, OP_EDONKEYPROT));
	SetFlag(PEER_CANCEL_SENT, true);
}

// Decides whether this client may be asked for more sources of the requested file. It changes
// nothing, so ReaskViaUDP can use it to choose the stream and SendFileRequest to decide what to
// include.
bool CPeerClient::IsSourceRequestAllowed() const
{
	if (!m_requestFile || !m_extendedProtocol || !(HasFlag(PEER_SOURCE_EXCHANGE2) || m_sx1Version > 1)) {
		return false;
	}
	// The limit is 90 percent of the configured maximum, but at most 1000: a maximum of 300 gives
	// 270, one of 5000 gives 4500 and then 1000. A file that has reached it asks nobody.
	uint32_t softLimit = static_cast<uint32_t>(CPreferenceStore::MaxSourcesPerFile * 0.9);
	softLimit = std::min<uint32_t>(std::min<uint32_t>(softLimit, 0xFFFF), 1000);
	const uint32_t sources = m_requestFile->GetSourceCount();
	if (sources >= softLimit) {
		return false;
	}
	// The offset makes each age 22050 ms larger than the time really passed, so the 2400000 ms
	// wait is over once more than 2377950 ms have gone by.
	const uint32_t now = Tick() + SOURCE_NOW_OFFSET;
	// An answer or request that never came counts as long ago, however
	// long the tick counter has been running.
	const std::optional<uint32_t> fileStamp = m_requestFile->GetLastSourceExchangeRequest();
	const uint32_t clientAge = m_lastSourceAnswerTick ? now - *m_lastSourceAnswerTick : UINT32_MAX;
	const uint32_t fileAge = fileStamp ? now - *fileStamp : UINT32_MAX;
	const bool asked = m_lastAskedForSources != 0;
	const uint32_t valid = m_requestFile->GetValidSourcesCount();
	const bool complete = m_completeSource;
	// The three tests go from scarce to plentiful files. With 10 sources or fewer only the wait
	// for this client counts, not the age of the file's stamp.
	if (!complete && (!asked || clientAge > SOURCE_REASK_CLIENT) && sources <= 10) {
		return true;
	}
	// The middle tier takes up to 50 sources, or more when no more than 25 of them are not valid,
	// and adds the short wait for the file. With 200 sources of which 180 are valid, the
	// difference is 20 and the test passes.
	if (!complete && (!asked || clientAge > SOURCE_REASK_CLIENT) && (sources <= 50 || sources - valid <= 25)
		&& fileAge > SOURCE_FILE_AGE_SHORT) {
		return true;
	}
	// The last tier is the only one open to a source that has the complete file. It needs both
	// long waits, though a client never asked before passes the first at once.
	return (!asked || clientAge > SOURCE_REASK_COMPLETE) && fileAge > SOURCE_FILE_AGE_LONG;
}

// Opens the conversation about m_requestFile. The answers come back through ProcessFileInfo and
// ProcessFileStatus, which lead on to the hash set or the upload request. The same questions go
// either as entries of one multipacket or as separate packets, depending on what the peer
// supports.
void CPeerClient::SendFileRequest()
{
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxT("Sending file request to ") + m_userName);
	CPartFile* file = m_requestFile;
	if (!file || !m_socket) {
		return;
	}
	const CMD4Digest& hash = file->GetFileHash();

	// The extended information after the hash of a file-name request.
	CMemFile info(64);
	// What the peer can read depends on its version: nothing at 0, the part status at 1, and the
	// complete-source count as well from 2 on.
	if (m_extendedRequestsVersion > 0) {
		WritePeerPartStatus(*file, info);
		if (m_extendedRequestsVersion > 1) {
			info.WriteUInt16(file->GetCompleteSourcesCount());
		}
	}
	// A one-part download needs no file status, because ProcessFileInfo already treats whoever
	// answers the name request as having the whole file.
	const bool withFileId = file->GetPartCount() > 1;
	// This must be settled before the stamps below are set: they feed the same decision, and
	// asking again afterwards could give another result.
	const bool withSources = IsSourceRequestAllowed();
	const bool withAICH = IsSupportingAICH();

	if (m_pexilVersion != 0) {
		m_remoteQueueFull = true;
		// The rank known so far moves to m_oldRemoteQueueRank, and the current one is 0 from here
		// on.
		SetRemoteQueueRank(0);
	}
	if (withSources) {
		file->SetLastSourceExchangeRequest(Tick() - 2355900);
		m_lastAskedForSources = Tick();
	}

	if (m_multipacketSupport) {
		const bool ext = HasFlag(PEER_EXT_MULTIPACKET);
		CMemFile data(128);
		// The file hash is written once and covers all the entries after it. The extended form
		// adds the file size before the first entry.
		data.WriteHash(hash);
		if (ext) {
			data.WriteUInt64(file->GetFileSize());
		}
		wxString entries;
		data.WriteUInt8(OP_REQUESTFILENAME);
		// The extended information follows the name request directly, with no length of its own,
		// so the peer must parse it by the same version rules to find the next entry.
		data.Write(info.GetRawBuffer(), static_cast<uint32_t>(info.GetLength()));
		entries += wxT("|RFNM|");
		if (withFileId) {
			data.WriteUInt8(OP_SETREQFILEID);
			entries += wxT("|RFID|");
		}
		if (withSources) {
			// Here the two extra fields of the newer source request follow its opcode, while in
			// the separate packet further down they stand before the file hash.
			if (HasFlag(PEER_SOURCE_EXCHANGE2)) {
				data.WriteUInt8(OP_REQUESTSOURCES2);
				data.WriteUInt8(4);
				data.WriteUInt16(0);
				entries += wxT("|RSRC2|");
			} else {
				data.WriteUInt8(OP_REQUESTSOURCES);
				entries += wxT("|RSRC|");
			}
		}
		if (withAICH) {
			data.WriteUInt8(OP_AICHFILEHASHREQ);
			entries += wxT("|AFHR|");
		}
		const wxChar* name = ext ? wxT("OP_MULTIPACKET_EXT") : wxT("OP_MULTIPACKET");
		DL_DEBUG(LOGCAT_ED2K_CLIENT,
			wxString::Format(wxT("Local Client: %s (%s) to %s"), name, entries, GetPeerDestinationText()));
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, data.GetLength());
		SendPacket(new CProtocolPacket(data, OP_PEXILPROT, ext ? OP_MULTIPACKET_EXT : OP_MULTIPACKET));
		return;
	}

	{
		CMemFile data(64);
		data.WriteHash(hash);
		data.Write(info.GetRawBuffer(), static_cast<uint32_t>(info.GetLength()));
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, data.GetLength());
		DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_REQUESTFILENAME to ") + GetPeerDestinationText());
		SendPacket(new CProtocolPacket(data, OP_EDONKEYPROT, OP_REQUESTFILENAME));
	}
	// The separate packets each repeat the hash. m_socket is tested again before each one, because
	// it is a member that the previous send may have changed.
	if (withFileId && m_socket) {
		CMemFile data(16);
		data.WriteHash(hash);
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 16);
		DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_SETREQFILEID to ") + GetPeerDestinationText());
		SendPacket(new CProtocolPacket(data, OP_EDONKEYPROT, OP_SETREQFILEID));
	}
	if (withSources && m_socket) {
		CMemFile data(24);
		if (HasFlag(PEER_SOURCE_EXCHANGE2)) {
			data.WriteUInt8(4);
			data.WriteUInt16(0);
		}
		data.WriteHash(hash);
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_SOURCE_EXCHANGE, data.GetLength());
		DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_REQUESTSOURCES to ") + GetPeerDestinationText());
		SendPacket(new CProtocolPacket(
			data, OP_PEXILPROT, HasFlag(PEER_SOURCE_EXCHANGE2) ? OP_REQUESTSOURCES2 : OP_REQUESTSOURCES));
	}
	if (withAICH && m_socket) {
		CMemFile data(16);
		data.WriteHash(hash);
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, 16);
		DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_AICHFILEHASHREQ to ") + GetPeerDestinationText());
		SendPacket(new CProtocolPacket(data, OP_PEXILPROT, OP_AICHFILEHASHREQ));
	}
}

namespace {

// Asks this client for the part hashes and marks the request on both sides. PEER_HASHSET_REQUESTED
// lets ProcessHashSet accept the answer from this client, and clearing the file's need keeps other
// sources from being asked meanwhile. A bad answer sets the need again.
void RequestHashSet(CPeerClient& client, CPartFile* file)
{
	CMemFile data(16);
	data.WriteHash(file->GetFileHash());
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 16);
	DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL,
		wxT("Local Client: OP_HASHSETREQUEST to ") + client.GetPeerDestinationText());
	client.SendPacket(new CProtocolPacket(data, OP_EDONKEYPROT, OP_HASHSETREQUEST));
	client.ChangeDownloadState(DS_REQHASHSET);
	client.SetFlag(PEER_HASHSET_REQUESTED, true);
	file->SetHashSetNeeded(false);
}

} // namespace

// Takes the answer to the file-name request. For a one-part download this is enough to go on to
// the hash set or the upload request. An answer for any file but the one requested from this
// client throws.
void CPeerClient::ProcessFileInfo(CFileDataIO& data, CPartFile* file)
{
	if (!file) {
		throw wxString(wxT("ERROR: Wrong file ID (ProcessFileInfo; file==NULL)"));
	}
	if (!m_requestFile) {
		throw wxString(wxT("ERROR: Wrong file ID (ProcessFileInfo; m_reqfile==NULL)"));
	}
	if (file != m_requestFile) {
		throw wxString(wxT("ERROR: Wrong file ID (ProcessFileInfo; m_reqfile!=file)"));
	}
	m_clientFilename = data.ReadString(m_unicodeSupport);
	if (file->GetPartCount() != 1) {
		// A multi-part download waits for the file status.
		return;
	}
	// The source's old part map is taken out of the file's availability counts before it changes
	// and the new one is added afterwards. Without this pair the counts would drift away from the
	// maps.
	file->AdjustSourcePartAvailability(*this, false);
	m_reportedPartCount = 1;
	m_partStatus.Edit().SetSize(1);
	m_partStatus.Edit().Set(0, true);
	m_completeSource = true;
	file->AdjustSourcePartAvailability(*this, true);
	UpdateDisplay(false);
	// The part hashes come before the upload request, so a download still lacking them asks for
	// them here, and ProcessHashSet sends the upload request once they are in.
	if (!file->IsHashSetNeeded()) {
		SendStartUploadRequest();
	} else if (m_socket) {
		RequestHashSet(*this, file);
	}
	file->RefreshPartsInfo();
}

// Replaces the source's part map with the one received and picks the next step by whether the
// source has anything we lack. The part map arrives by stream or as part of a datagram answer, and
// only the stream case sends further requests.
void CPeerClient::ProcessFileStatus(bool viaDatagram, CFileDataIO& data, CPartFile* file)
{
	if (!m_requestFile) {
		throw wxString(wxT("ERROR: Wrong file ID (ProcessFileStatus; m_reqfile==NULL)"));
	}
	if (file != m_requestFile) {
		throw wxString(wxT("ERROR: Wrong file ID (ProcessFileStatus; m_reqfile!=file)"));
	}
	const uint64_t count = data.ReadUInt64();
	file->AdjustSourcePartAvailability(*this, false);
	m_partStatus.Edit().Clear();
	bool needed = false;
	const uint16_t parts = file->GetPartCount();
	// A count of 0 with no bits after it stands for a source that has every part. It counts as
	// needed without a look at the gap list.
	if (count == 0) {
		m_reportedPartCount = parts;
		m_partStatus.Edit().SetSize(parts);
		for (uint16_t i = 0; i < parts; ++i) {
			m_partStatus.Edit().Set(i, true);
		}
		m_completeSource = true;
		needed = true;
	} else {
		// The count must match before it sizes the buffer below, so a peer cannot choose how much
		// is allocated. On a mismatch the now empty map is added back first, which keeps the
		// removal above paired, and then the answer is rejected.
		if (count != file->GetED2KPartCount()) {
			m_reportedPartCount = 0;
			file->AdjustSourcePartAvailability(*this, true);
			throw wxString::Format(wxT("ProcessFileStatus - wrong part number recv=%llu  expected=%u %s"),
				static_cast<unsigned long long>(count), static_cast<unsigned>(file->GetED2KPartCount()),
				file->GetFileHash().Encode());
		}
		// The bits of every eD2k part the sender wrote; the extra part of a
		// file of whole parts carries no data.
		std::vector<uint8_t> bits((count + 7) / 8);
		data.Read(bits.data(), static_cast<uint32_t>(bits.size()));
		m_reportedPartCount = parts;
		m_completeSource = false;
		m_partStatus.Edit().SetSize(parts);
		CGapList& gaps = file->GetGapList();
		for (uint16_t i = 0; i < parts; ++i) {
			// Part i is bit i % 8 of byte i / 8, so part 9 is bit 1 of the second byte. The source
			// is needed as soon as one part it has is incomplete here.
			if ((bits[i / 8] >> (i % 8)) & 1) {
				m_partStatus.Edit().Set(i, true);
				if (!gaps.IsPartComplete(i)) {
					needed = true;
				}
			}
		}
	}
	file->AdjustSourcePartAvailability(*this, true);
	UpdateDisplay(false);
	// With a datagram only the state changes: no hash set or upload request is sent from this
	// path.
	if (viaDatagram) {
		ChangeDownloadState(needed ? DS_ONQUEUE : DS_NONEEDEDPARTS);
	} else if (!needed) {
		ChangeDownloadState(DS_NONEEDEDPARTS);
	} else if (!file->IsHashSetNeeded()) {
		SendStartUploadRequest();
	} else if (m_socket) {
		RequestHashSet(*this, file);
	}
	file->RefreshPartsInfo();
}

// Takes the part hashes asked for by RequestHashSet, checks them against the file and then goes on
// to the upload request. An answer for another file or one this client was not asked for throws
// before the file is touched.
void CPeerClient::ProcessHashSet(const uint8_t* data, uint32_t size)
{
	CMemFile reader(data, size);
	const CMD4Digest hash = reader.ReadHash();
	if (!m_requestFile || hash != m_requestFile->GetFileHash()) {
		throw wxString(wxT("Wrong fileid sent (ProcessHashSet)"));
	}
	if (!HasFlag(PEER_HASHSET_REQUESTED)) {
		throw wxString(wxT("Received unsolicited hashset, ignoring it."));
	}
	// The count is a u64 on this wire; the file record reads a u16.
	const uint64_t count = reader.ReadUInt64();
	// The count is compared first, so the multiplication by 16 only ever sees the file's own count
	// and cannot overflow. The rest of the packet must then be exactly that many 16-byte hashes,
	// with nothing missing or left over.
	bool ok = count == m_requestFile->GetED2KPartHashCount() && reader.GetLength() - reader.GetPosition() == count * 16;
	if (ok) {
		// Rebuilds the set in the layout ReadHashSet takes: 16 bytes of file hash, a 2-byte count
		// and the hashes. Three parts' hashes make 18 + 48 = 66 bytes. The seek puts the reader
		// back at the start after writing.
		CMemFile set(18 + static_cast<size_t>(count) * 16);
		set.WriteHash(hash);
		set.WriteUInt16(static_cast<uint16_t>(count));
		set.Write(data + reader.GetPosition(), static_cast<uint32_t>(count * 16));
		set.Seek(0);
		ok = m_requestFile->ReadHashSet(set, true);
	}
	if (!ok) {
		// RequestHashSet cleared the need when it asked, so it is set again here and another
		// answer can start a new request.
		m_requestFile->SetHashSetNeeded(true);
		throw wxString(wxT("Corrupted or invalid hashset received"));
	}
	SetFlag(PEER_HASHSET_REQUESTED, false);
	m_requestFile->SaveMetFile();
	SendStartUploadRequest();
}

void CPeerClient::SendStartUploadRequest()
{
	if (!m_socket || !m_requestFile) {
		return;
	}
	// OnUploadAccepted starts a download only from DS_ONQUEUE, so this state is set before the
	// request goes out.
	ChangeDownloadState(DS_ONQUEUE);
	CMemFile data(16);
	data.WriteHash(m_requestFile->GetFileHash());
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 16);
	DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_STARTUPLOADREQ to ") + GetPeerDestinationText());
	SendPacket(new CProtocolPacket(data, OP_EDONKEYPROT, OP_STARTUPLOADREQ));
}

// The source has given us a slot. If the file can still take data, the transfer starts, but only
// from DS_ONQUEUE, so an acceptance in any other state changes nothing. Otherwise the slot is
// given back, and the client stays queued unless the file is gone or stopped.
void CPeerClient::OnUploadAccepted()
{
	CPartFile* file = m_requestFile;
	if (file && !file->IsStopped() && (file->GetStatus() == PS_READY || file->GetStatus() == PS_EMPTY)) {
		if (m_downloadState == DS_ONQUEUE) {
			ChangeDownloadState(DS_DOWNLOADING);
			// The rate window, its byte count and the last part asked for start afresh before the
			// first request, so nothing from an earlier transfer enters the new one.
			m_rateWindowStart = Tick();
			m_bytesSinceRate = 0;
			m_lastPartAsked = 0xFFFF;
			RequestNextBlocks();
		}
		return;
	}
	SendCancelTransfer();
	ChangeDownloadState(!file || file->IsStopped() ? DS_NONE : DS_ONQUEUE);
}

// Meant to be called at regular intervals: besides the rate in KiB/s it refreshes the display on
// every 30th call and gives up on a stalled transfer. When no bytes came since the last call, the
// rate and the window start stay as they are, so the idle time counts in the next measurement.
float CPeerClient::CalculateDownloadRate()
{
	const uint32_t now = Tick();
	if (m_bytesSinceRate > 0) {
		float seconds = static_cast<float>(now - m_rateWindowStart) / 1000.0f;
		// Two calls within the same millisecond would otherwise divide by zero.
		if (seconds < 0.01f) {
			seconds = 0.01f;
		}
		float rate = static_cast<float>(m_bytesSinceRate) / 1024.0f / seconds;
		// A window shorter than 10 seconds is weighted by its length so that one burst does not
		// make the rate jump. After 2 seconds at 100 with an old rate of 50, the result is (8 * 50
		// + 2 * 100) / 10 = 60.
		if (seconds < 10.0f) {
			rate = ((10.0f - seconds) * m_downloadRate + seconds * rate) / 10.0f;
		}
		m_downloadRate = rate;
		m_bytesSinceRate = 0;
		m_rateWindowStart = now;
	}
	if (++m_rateCalls >= 30) {
		m_rateCalls = 0;
		UpdateDisplay(false);
	}
	// Both a block request and an arriving block packet renew this tick, so the transfer is
	// cancelled only after more than 100 seconds with neither. The client then goes back to
	// waiting in the queue.
	if (m_downloadState == DS_DOWNLOADING && m_lastBlockRequestTick != 0 && now - m_lastBlockRequestTick > 100000) {
		SendCancelTransfer();
		ChangeDownloadState(DS_ONQUEUE);
	}
	return m_downloadRate;
}

void CPeerClient::SetDownloadClock(std::function<uint32_t()> clock)
{
	SetPeerClock(std::move(clock));
}

void CPeerClient::SetRemoteQueueRank(uint16_t rank)
{
	// Keeps the previous rank beside the new one; the order of the two assignments matters, as the
	// old value would be lost otherwise.
	m_oldRemoteQueueRank = m_remoteQueueRank;
	m_remoteQueueRank = rank;
	UpdateDisplay(false);
}

void CPeerClient::OnReaskAck(uint16_t rank)
{
	// Ends the wait that ReaskViaUDP began; while the flag is set, no further ping is sent to this
	// client.
	m_udpReaskPending = false;
	SetRemoteQueueRank(rank);
	m_lastAskedTime = Tick();
}

// ---- blocks

void CPeerClient::DropPendingBlockRequests()
{
	// The client owns the blocks in both lists. Each range is first handed back to the file, which
	// makes it available to other sources, and only then is the block deleted, since the range is
	// read from it. Without a file the blocks are just freed.
	CPartFile* file = m_requestFile;
	for (RequestedBlock* block : m_downloadBlocks) {
		if (file) {
			file->RemoveRequestedBlock(block->start, block->end);
		}
		delete block;
	}
	m_downloadBlocks.clear();
	for (auto& pending : m_pendingBlocks) {
		if (file) {
			file->RemoveRequestedBlock(pending->block->start, pending->block->end);
		}
		delete pending->block;
	}
	m_pendingBlocks.clear();
}

// Fills the window of pending blocks and asks the source for them. Blocks move from the file to
// m_downloadBlocks and on to m_pendingBlocks, where ProcessBlockPacket finds them. It is called
// when the upload is accepted and after each finished block.
void CPeerClient::RequestNextBlocks()
{
	const uint32_t now = Tick();
	const bool v2 = HasFlag(PEER_VARIABLE_INT_TAGS);
	// With this form a new request waits until all the blocks of the last one are done. The window
	// then doubles or halves with the time passed: 3 grows to 6, 12, 24 and 32, and 32 shrinks to
	// 16, 8, 4 and 3.
	if (v2) {
		if (!m_pendingBlocks.empty()) {
			return;
		}
		if (now - m_lastBlockRequestTick < 5000) {
			m_blocksPerRequest = static_cast<uint8_t>(std::min(32, m_blocksPerRequest * 2));
		} else {
			m_blocksPerRequest = static_cast<uint8_t>(std::max(3, m_blocksPerRequest / 2));
		}
	}
	m_lastBlockRequestTick = now;
	CPartFile* file = m_requestFile;
	if (!file) {
		return;
	}
	// The file is asked for new blocks only once those already reserved are used up, and only for
	// as many as the window has room for.
	if (m_downloadBlocks.empty() && m_pendingBlocks.size() < m_blocksPerRequest) {
		std::vector<RequestedBlock*> blocks;
		uint16_t count = static_cast<uint16_t>(m_blocksPerRequest - m_pendingBlocks.size());
		if (file->SelectBlocksForSource(*this, blocks, count)) {
			m_downloadBlocks.insert(m_downloadBlocks.end(), blocks.begin(), blocks.end());
		}
	}
	while (m_pendingBlocks.size() < m_blocksPerRequest && !m_downloadBlocks.empty()) {
		std::unique_ptr<PendingBlock> pending(new PendingBlock);
		pending->block = m_downloadBlocks.front();
		m_downloadBlocks.pop_front();
		m_pendingBlocks.push_back(std::move(pending));
	}
	if (m_pendingBlocks.empty()) {
		// Nothing left for us: we stop, or, when slow sources may be
		// dropped, a slower source of the download stops and we take over
		// its blocks.
		CClientRef giveUp(this);
		if (CPreferenceStore::DropSlowSources) {
			if (CPeerClient* slower = file->FindSlowerSource(m_lastBlockSpeed, this)) {
				giveUp = CClientRef(slower);
			}
		}
		// The slower source must drop its blocks before the selection below, because the ranges it
		// returns to the file are the ones this client hopes to get. The reference held in giveUp
		// keeps that source alive through the change of state.
		if (!giveUp->HasFlag(PEER_CANCEL_SENT)) {
			giveUp->SendCancelTransfer();
			giveUp->DropPendingBlockRequests();
		}
		giveUp->ChangeDownloadState(DS_NONEEDEDPARTS);
		if (giveUp.Get() == this) {
			DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL,
				wxT("Local Client: OP_CANCELTRANSFER (no free blocks) to ") + GetPeerDestinationText());
			return;
		}
		DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_CANCELTRANSFER (faster source eager to transfer) to ")
				+ giveUp->GetPeerDestinationText());
		std::vector<RequestedBlock*> blocks;
		uint16_t count = m_blocksPerRequest;
		// The other source has already been stopped at this point, and finding nothing here just
		// ends the attempt without a request.
		if (!file->SelectBlocksForSource(*this, blocks, count)) {
			return;
		}
		for (RequestedBlock* block : blocks) {
			std::unique_ptr<PendingBlock> pending(new PendingBlock);
			pending->block = block;
			m_pendingBlocks.push_back(std::move(pending));
		}
		if (m_pendingBlocks.empty()) {
			return;
		}
	}

	CMemFile data(64 + m_blocksPerRequest * 20);
	data.WriteHash(file->GetFileHash());
	uint8_t protocol;
	if (v2) {
		const size_t n = std::min<size_t>(m_blocksPerRequest, m_pendingBlocks.size());
		data.WriteUInt8(static_cast<uint8_t>(n));
		// Sends each block as a pair of tags, its first and its last byte. The classic form below
		// sends one past the last byte instead.
		for (size_t i = 0; i < n; ++i) {
			PendingBlock& pending = *m_pendingBlocks[i];
			pending.flags = 0;
			CTag(0, pending.block->start, 64).WriteTo(data, STRING_UTF8);
			CTag(0, pending.block->end, 64).WriteTo(data, STRING_UTF8);
		}
		protocol = OP_ED2KV2PROT;
		DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxString::Format(wxT("Local Client ED2Kv2: OP_REQUESTPARTS(%i) to %s"), static_cast<int>(n),
				GetPeerDestinationText()));
	} else {
		const bool large = HasFlag(PEER_LARGE_FILES);
		if (!large && file->GetFileSize() > LARGE_FILE_LIMIT) {
			// No offset of such a file fits the classic form.
			DropPendingBlockRequests();
			ChangeDownloadState(DS_NONEEDEDPARTS);
			return;
		}
		// All three starts come first, then all three ends, and unused slots are 0 in both. Blocks
		// 0-99 and 100-199 give the starts 0, 100, 0 and the ends 100, 200, 0.
		for (int pass = 0; pass < 2; ++pass) {
			for (size_t i = 0; i < 3; ++i) {
				uint64_t value = 0;
				if (i < m_pendingBlocks.size() && i < m_blocksPerRequest) {
					PendingBlock& pending = *m_pendingBlocks[i];
					pending.flags = 0;
					value = pass == 0 ? pending.block->start : pending.block->end + 1;
				}
				data.WriteUInt64(value);
			}
		}
		protocol = large ? OP_PEXILPROT : OP_EDONKEYPROT;
		DL_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxT("Local Client: OP_REQUESTPARTS to ") + m_tcpDestination->GetShortHexText());
	}
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, data.GetLength());
	SendPacket(new CProtocolPacket(data, protocol, OP_REQUESTPARTS));
}

// Takes one packet of file data, plain or compressed, checks it, finds its pending block and hands
// the bytes to the file. When the block's last byte arrives, the block is released and the next
// request goes out. DS_NONEEDEDPARTS is accepted too, since data can still be on its way after the
// state has changed.
void CPeerClient::ProcessBlockPacket(const uint8_t* payload, uint32_t size, bool packed)
{
	if (m_downloadState != DS_DOWNLOADING && m_downloadState != DS_NONEEDEDPARTS) {
		return;
	}
	const uint32_t now = Tick();
	m_lastBlockRequestTick = now;
	CPartFile* file = m_requestFile;
	CMemFile data(payload, size);
	const CMD4Digest hash = data.ReadHash();
	if (!file || hash != file->GetFileHash()) {
		throw wxString(wxT("Wrong fileid sent (ProcessBlockPacket)"));
	}
	const uint64_t start = data.ReadUInt64();
	uint64_t end;
	uint32_t headerSize;
	if (packed) {
		// The size field of a compressed packet is read past and not used. The end is made from
		// the bytes in the packet, so for compressed data it says nothing about where the inflated
		// data ends.
		data.ReadUInt32();
		headerSize = PACKED_DATA_HEADER;
		end = start + size - headerSize;
	} else {
		end = data.ReadUInt64();
		headerSize = PLAIN_DATA_HEADER;
	}
	// The end is exclusive: start 1000 and end 1500 need exactly 500 bytes after the header.
	// Testing end <= start first keeps the subtraction from wrapping, and the header test protects
	// the length computed next.
	if (end <= start || size < headerSize || uint64_t(size) != headerSize + (end - start)) {
		throw wxString::Format(
			wxT("Corrupted or invalid DataBlock received (ProcessBlockPacket) (nEndPos=%llu, nStartPos=%llu, size=%lu, HEADER_SIZE=%u)"),
			static_cast<unsigned long long>(end), static_cast<unsigned long long>(start),
			static_cast<unsigned long>(size), headerSize);
	}
	const uint32_t length = size - headerSize;
	// Counts bytes as they came over the wire, so compressed data counts with its compressed size
	// in both the rate and the credits.
	m_bytesSinceRate += length;
	if (CountsForCredits(*this)) {
		m_credits->AddDownloaded(length);
	}

	// The pending block that holds the start.
	auto it = std::find_if(m_pendingBlocks.begin(), m_pendingBlocks.end(), [start](const std::unique_ptr<PendingBlock>& p) {
		return p->block->start <= start && start <= p->block->end;
	});
	// Data for a range not pending here, such as a block already released, is dropped without an
	// error.
	if (it == m_pendingBlocks.end()) {
		return;
	}
	PendingBlock& pending = **it;
	RequestedBlock* block = pending.block;
	if (start == block->start) {
		m_blockStartTick = now;
	}
	if (pending.flags & 1) {
		AddDebugLogLineN(LOGCAT_ZLIB,
			(CTextFormatter(wxT("Ignoring %u bytes of block %u-%u because of erroneous zstream state for file: %s"))
				% length % start % (end - 1) % file->GetFileName().GetPrintableName())
				.GetString());
		file->RemoveRequestedBlock(block->start, block->end);
		return;
	}
	m_currentPart = static_cast<uint16_t>(start / PARTSIZE);

	// Releases the block, which is asked for again later.
	auto releaseBlock = [&]() {
		// After this call block, pending and it no longer refer to anything, so callers must read
		// what they need from them first.
		file->RemoveRequestedBlock(block->start, block->end);
		delete block;
		m_pendingBlocks.erase(it);
	};

	const uint8_t* body = payload + headerSize;
	uint32_t written = 0;
	uint64_t rangeEnd = 0;
	if (packed) {
		if (!pending.inflater) {
			pending.inflater.reset(new CBlockInflater);
		}
		// The total is read before inflating, because it tells where this output belongs. For
		// block 1000-1999 with 300 bytes inflated so far, 700 are lacking, and 200 new bytes fill
		// 1300-1499.
		const uint64_t inflatedBefore = pending.inflater->GetTotalOut();
		const uint64_t blockLength = block->end - block->start + 1;
		// Never more than the block still lacks.
		const uint64_t lacking = blockLength > inflatedBefore ? blockLength - inflatedBefore : 0;
		std::vector<uint8_t> out;
		const CBlockInflater::Result result = pending.inflater->Inflate(body, length, lacking, out);
		if (result != CBlockInflater::OK) {
			// The message belongs to the block's inflater, so it is logged before the block and
			// the inflater go.
			const char* message = pending.inflater->GetMessage();
			AddDebugLogLineN(LOGCAT_ZLIB,
				(CTextFormatter(wxT("Corrupted compressed packet for '%s' received (error %i): %s"))
					% file->GetFileName().GetPrintableName()
					% (result == CBlockInflater::TOO_LONG ? 666 : Z_DATA_ERROR)
					% (message ? wxString(wxT(" - ")) + wxString::FromUTF8(message)
							   : wxString(result == CBlockInflater::TOO_LONG ? wxT("more data than the block holds")
																			  : wxT(""))))
					.GetString());
			releaseBlock();
			if (result == CBlockInflater::TOO_LONG) {
				// A stream that does not fit its block: the source goes.
				throw wxString(wxT("Compressed data exceeds the requested block"));
			}
			return;
		}
		// The stream took the input but has no output yet; the block stays pending for the next
		// packet.
		if (out.empty()) {
			return;
		}
		const uint64_t rangeStart = block->start + inflatedBefore;
		rangeEnd = rangeStart + out.size() - 1;
		written = file->BufferReceivedData(out.data(), length, rangeStart, rangeEnd, block, this);
	} else {
		// Plain data must end within the block. One byte too many rejects the whole packet and
		// releases the block, with nothing written to the file.
		if (end - 1 > block->end) {
			DL_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				(CTextFormatter(wxT("Received Blockpacket exceeds requested boundaries (requested end: %u, Part: %u, received end: %u, Part: %u), file: %s remote IP: %s"))
					% block->end % (block->end / PARTSIZE) % (end - 1) % ((end - 1) / PARTSIZE)
					% file->GetFileName().GetPrintableName() % m_tcpDestination->GetShortHexText())
					.GetString());
			releaseBlock();
			return;
		}
		rangeEnd = end - 1;
		written = file->BufferReceivedData(body, length, start, rangeEnd, block, this);
	}
	m_bytesDownloaded += written;
	// The block's last byte has come: it is done with, even when nothing of
	// it was taken because the range was filled meanwhile (a part repaired
	// from recovery data). Kept pending, it would hold the source's request
	// window for good and the source would never be asked again.
	if (rangeEnd == block->end) {
		// Bytes per second for the block, used by RequestNextBlocks to find a slower source. A
		// block from 0 to 1000 that took 500 ms gives 1000 * 1000 / 500 = 2000. A time of 0 is
		// raised to 1 to avoid dividing by zero.
		uint32_t elapsed = now - m_blockStartTick;
		if (elapsed == 0) {
			elapsed = 1;
		}
		m_lastBlockSpeed = static_cast<uint32_t>((block->end - block->start) * 1000 / elapsed);
		// The release must come before the next request: it frees the place in the window, and
		// with variable-length tags no request is sent while a block is still pending.
		releaseBlock();
		RequestNextBlocks();
	}
}
