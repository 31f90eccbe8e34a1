// What peers exchange beside the file data: AICH recovery data of a part
// that failed its check (asking, answering, the master hashes sources
// announce) and source-exchange answers.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "files/SharedFileList.h"
#include "files/SourceExchange.h"
#include "net/Packet.h"
#include "peers/ClientTCPSocket.h"
#include "peers/TransferProtocol.h"

#include <memory>

using namespace transfer;

namespace {

// The category is tested first, so the message text is built only when it will be logged.
#define EX_DEBUG(category, text)                     \
	do {                                             \
		if (theLogger.IsEnabled(category)) {         \
			AddDebugLogLineN((category), (text));    \
		}                                            \
	} while (0)

// Payload of a recovery-data request: file hash, part (u64), master hash.
constexpr uint32_t AICH_REQUEST_SIZE = 16 + 8 + CAICHHashValue::HashSize;
// A download with at most this many sources may be asked for them again
// sooner.
constexpr uint16_t FEW_SOURCES = 50;

uint32_t Tick()
{
	// Cut to 32 bits, the tick wraps after about 49.7 days, so stamps made with it are only good
	// for unsigned differences.
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// A pending recovery-data request's hold on its client.
class CAICHRequestPeerClient : public CAICHRequestPeer {
public:
	// The member is a counted reference, so the client stays alive as long as its request is on
	// record.
	explicit CAICHRequestPeerClient(CPeerClient* client) : m_client(client) {}

	// The key is the client's own address, so a temporary object made for the same client names
	// the same request. FailAICHRequest relies on that.
	const void* GetClientKey() const override { return m_client.Get(); }
	wxString GetClientName() const override { return m_client->GetFullInfoText(); }
	void ClearRequestedAICHHash() override { m_client->SetRequestedFileAICHHash(nullptr); }

private:
	CClientRef m_client;
};

// Gives null both for an unknown hash and while there is no download queue, so callers have one
// case to handle.
CPartFile* DownloadByHash(const CMD4Digest& hash)
{
	return g_app && g_app->downloadQueue ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
}

CKnownFile* SharedByHash(const CMD4Digest& hash)
{
	return g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(hash) : nullptr;
}

void LogTransfer(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_AICH_TRANSFER, text);
}

} // namespace

// ---- AICH: asking

void CPeerClient::AskForAICHRecovery(CPartFile* file, uint16_t part)
{
	if (!file) {
		return;
	}
	CAICHRequestRecord record;
	record.part = part;
	record.download = file;
	record.client = std::make_shared<CAICHRequestPeerClient>(this);
	// The request goes on record and the flag is set before anything is sent, because sending can
	// fail at once and the failure must find the request in order to end it.
	CSHAHashSet::AddPendingRequest(record);
	SetFlag(PEER_AICH_REQUEST_PENDING, true);

	CMemFile data(AICH_REQUEST_SIZE);
	data.WriteHash(file->GetFileHash());
	data.WriteUInt64(part);
	// The master hash tells the peer which hash tree we hold. ProcessAICHRequest refuses unless
	// its own is the same.
	file->GetAICHHashset()->GetMasterHash().Write(data);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, AICH_REQUEST_SIZE);
	EX_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_AICHREQUEST to") + GetPeerDestinationText());
	// A client that cannot be reached is destroyed or disconnected, which
	// fails the request and asks another source.
	SendOrConnectFirst(new CProtocolPacket(data, OP_PEXILPROT, OP_AICHREQUEST));
}

void CPeerClient::FailAICHRequest()
{
	// The flag goes first, so this client no longer counts as asked when the failure is passed on.
	// The stack object serves only to name the client.
	SetFlag(PEER_AICH_REQUEST_PENDING, false);
	CAICHRequestPeerClient peer(this);
	CSHAHashSet::OnRequestFailed(peer);
}

// Checks an answer in stages: that one was asked for, that it fits the recorded request, that its
// master hash is the one accepted for the file, and that the recovery data itself proves right.
// Any failure after the first stage ends the request through FailAICHRequest, so it never stays
// open.
void CPeerClient::ProcessAICHAnswer(const uint8_t* payload, uint32_t size)
{
	if (!IsAICHRequested()) {
		throw wxString(wxT("Received unrequested AICH Packet"));
	}
	SetFlag(PEER_AICH_REQUEST_PENDING, false);
	// Ending the request or using the data can lead to this client being let go, so it is held
	// until the method returns.
	const CClientRef hold(this);
	// A refusal carries only the 16-byte file hash, as ProcessAICHRequest sends it, so the size
	// alone tells it apart.
	if (size <= 16) {
		// A refusal.
		FailAICHRequest();
		return;
	}

	CMemFile data(payload, size);
	try {
		const CMD4Digest hash = data.ReadHash();
		CPartFile* file = DownloadByHash(hash);
		const CAICHRequestRecord pending = CSHAHashSet::GetPendingRequest(this);
		const uint64_t part = data.ReadUInt64();
		// The record must name the same download, the same serial and the same part. The serial
		// catches an answer that comes after the file's AICH state was renewed. As the part equals
		// the recorded 16-bit one, the multiplication and the cast below lose nothing.
		const bool matches = file && pending.client && pending.download == file
			&& pending.downloadSerial == file->GetAICHDownloadSerial() && pending.part == part;
		if (!matches) {
			LogTransfer(wxT("AICH Packet Answer: requested values differ from values in packet"));
			FailAICHRequest();
			return;
		}
		CAICHHashValue master;
		master.Read(data);
		CSHAHashSet* hashSet = file->GetAICHHashset();
		const AICHSetStatus status = hashSet->GetStatus();
		// Recovery data is only worth checking against a master hash already accepted as trusted
		// or verified, and the peer must have built its data from that same hash.
		if ((status != AICH_TRUSTED && status != AICH_VERIFIED) || !hashSet->HasValidMasterHash()
			|| hashSet->GetMasterHash() != master) {
			LogTransfer(wxT("AICH Packet Answer: Masterhash differs from packethash or hashset has no trusted Masterhash"));
			FailAICHRequest();
			return;
		}
		if (!hashSet->ReadRecoveryData(part * PARTSIZE, data)) {
			FailAICHRequest();
			return;
		}
		LogTransfer(wxT("AICH Packet Answer: Succeeded to read and validate received recoverydata"));
		// The request is taken off the record before the file uses the data, so the file is free
		// to start another one from there.
		CSHAHashSet::RemovePendingRequest(this);
		file->OnAICHRecoveryData(static_cast<uint16_t>(part));
	} catch (...) {
		// A cut answer still ends the request: another source is asked
		// before the connection goes.
		FailAICHRequest();
		throw;
	}
}

// ---- AICH: serving

void CPeerClient::ProcessAICHRequest(const uint8_t* payload, uint32_t size)
{
	// The payload has a fixed size, so the three reads below cannot run short.
	if (size != AICH_REQUEST_SIZE) {
		throw wxString(wxT("Received AICH Request Packet with wrong size"));
	}
	CMemFile data(payload, size);
	const CMD4Digest hash = data.ReadHash();
	const uint64_t part = data.ReadUInt64();
	CAICHHashValue master;
	master.Read(data);

	const CClientRef hold(this);
	CKnownFile* file = SharedByHash(hash);
	if (file) {
		CSHAHashSet* hashSet = file->GetAICHHashset();
		const uint64_t fileSize = file->GetFileSize();
		// The tests run in order, and the part number from the peer is checked against the file
		// last. Only a part that passes is multiplied by PARTSIZE further down.
		const bool ready = hashSet->GetStatus() == AICH_HASHSETCOMPLETE && hashSet->HasValidMasterHash()
			&& hashSet->GetMasterHash() == master
			&& CSHAHashSet::CanServePartRecovery(fileSize, file->GetPartCount(), part);
		const wxString name = file->GetFileName().GetPrintableName();
		if (ready) {
			CMemFile answer(1024);
			answer.WriteHash(hash);
			answer.WriteUInt64(part);
			master.Write(answer);
			// The answer already holds its header here, but it is sent only if the recovery data
			// could be added. Otherwise it is discarded and control falls through to the refusal.
			if (hashSet->CreatePartRecoveryData(part * PARTSIZE, answer)) {
				LogTransfer((CTextFormatter(wxT("AICH Packet Request: Sucessfully created and send recoverydata for '%s' to %s"))
					% name % GetFullInfoText()).GetString());
				CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER,
					static_cast<uint32_t>(answer.GetLength()));
				EX_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_AICHANSWER to") + GetPeerDestinationText());
				SendOrConnectFirst(new CProtocolPacket(answer, OP_PEXILPROT, OP_AICHANSWER));
				return;
			}
			LogTransfer((CTextFormatter(wxT("AICH Packet Request: Failed to create recoverydata for '%s' to %s")) % name
				% GetFullInfoText()).GetString());
		} else {
			LogTransfer((CTextFormatter(wxT("AICH Packet Request: Failed to create recoverydata - Hashset not ready or requested Hash differs from Masterhash for '%s' to %s"))
				% name % GetFullInfoText()).GetString());
		}
	} else {
		LogTransfer(wxT("AICH Packet Request: Failed to find requested shared file - ") + GetFullInfoText());
	}

	// Every path that could not serve the request ends here, so the peer gets a reply either way
	// and can turn to another source at once.
	CMemFile refusal(16);
	refusal.WriteHash(hash);
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_OTHER, 16);
	EX_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_AICHANSWER to") + GetPeerDestinationText());
	SendOrConnectFirst(new CProtocolPacket(refusal, OP_PEXILPROT, OP_AICHANSWER));
}

void CPeerClient::ProcessAICHFileHash(CFileDataIO& data, CPartFile* file)
{
	// Without a file the data begins with the file hash; with one, the caller has already settled
	// the file and the data begins at the master hash.
	if (!file) {
		file = DownloadByHash(data.ReadHash());
	}
	CAICHHashValue hash;
	// Read even when the file turns out to be the wrong one, so the reader always stands behind
	// this entry when the method returns.
	hash.Read(data);
	if (!file || file != m_requestFile) {
		LogTransfer(wxT("ProcessAICHFileHash(): PartFile not found or Partfile differs from requested file, ")
			+ GetFullInfoText());
		return;
	}
	// Remembers what this client announced and passes the hash to the file's set together with the
	// client's address code. The hash is still untrusted at this point.
	SetRequestedFileAICHHash(&hash);
	file->GetAICHHashset()->UntrustedHashReceived(hash, m_connectDestination.hashCode());
}

// ---- source exchange

void CPeerClient::AnswerSourceRequest(CKnownFile* file, uint8_t version, uint16_t options)
{
	if (!file) {
		return;
	}
	// The file counts as the client's choice even when the request comes too soon to be answered.
	SelectUploadFile(file);
	const uint32_t now = Tick();
	// The cast is reached only for a file that says it is a download. A finished file never counts
	// as short of sources.
	const bool fewSources = file->IsDownload() && !file->IsComplete()
		&& static_cast<CPartFile*>(file)->GetSourceCount() <= FEW_SOURCES;
	// The stamp changes only when a request passes this test, so asking too early does not prolong
	// the wait.
	if (!IsSourceRequestAnswered(now, m_lastSourceRequest, fewSources)) {
		return;
	}
	// Never 0: 0 means the client never asked.
	m_lastSourceRequest = now ? now : 1;
	CProtocolPacket* answer = file->BuildSourceExchangeAnswer(*this, version, options);
	if (!answer) {
		return;
	}
	// The size is read before SendPacket, which takes over the packet.
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_SOURCE_EXCHANGE, answer->GetPacketSize());
	EX_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL, wxT("Local Client: OP_ANSWERSOURCES to ") + GetPeerDestinationText());
	SendPacket(answer);
}

void CPeerClient::NoteSourceAnswer(CPartFile* file, uint32_t tick)
{
	// Both stamps are read by IsSourceRequestAllowed, where they are compared with the peer clock,
	// so the tick must come from that clock. The file's stamp replaces the one SendFileRequest set
	// when asking.
	m_lastSourceAnswerTick = tick;
	if (file) {
		file->SetLastSourceExchangeRequest(tick);
	}
}
