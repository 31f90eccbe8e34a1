/*
 * Takes in the datagrams of the shared client socket and routes them by their first decoded byte.
 * OnPacketReceived decodes a datagram and passes it to ProcessPacket or ProcessKadPacket; what
 * these throw as a bad packet is caught and logged there, which drops the datagram. ProcessPacket
 * plays both sides of the re-ask exchange: it answers a ping from the shared files and the upload
 * queue, and applies replies to download sources with a ping pending. ProcessKadPacket brings
 * packed content into the plain form before handing it on.
 */
#include "peers/ClientUDPSocket.h"

#include "app/App.h"
#include "app/PreciseRateCounter.h"
#include "app/Statistics.h"
#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/OwnDestination.h"
#include "net/Packet.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerClient.h"
#include "peers/PeerClock.h"
#include "peers/UploadQueue.h"

#include <zlib.h>

#include <memory>
#include <vector>

void WritePeerPartStatus(const CPartFile& file, CFileDataIO& out);

namespace {

// The text is evaluated only when the category is enabled, so calls may format strings freely, but
// the argument must have no side effects the code relies on.
#define UDP_DEBUG(text)                                          \
	do {                                                         \
		if (theLogger.IsEnabled(LOGCAT_CLIENT_UDP_SOCKET)) {     \
			AddDebugLogLineN(LOGCAT_CLIENT_UDP_SOCKET, (text));  \
		}                                                        \
	} while (0)

// A received Kademlia datagram counts whole (as it came in) as Kademlia
// overhead of the download side.
void CountKadDownload(uint32_t bytes)
{
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	// The nodes are tested separately, so traffic still reaches one of them when the other is not
	// set.
	if (nodes.DownOverheadKad) {
		nodes.DownOverheadKad->AddPacket(bytes);
	}
	if (nodes.DownOverheadRate) {
		nodes.DownOverheadRate->AddBytes(bytes);
	}
}

CUploadQueue* UploadQueue()
{
	return g_app ? g_app->uploadQueue : nullptr;
}

// The download source that has this datagram destination.
CPeerClient* SourceBySender(const CI2PAddress& sender)
{
	// Null stands for a missing queue as well as for an unknown sender; the reply cases in
	// ProcessPacket ignore the datagram in both.
	return g_app && g_app->downloadQueue ? g_app->downloadQueue->GetSourceByDest(sender) : nullptr;
}

} // namespace

CClientUDPSocket::CClientUDPSocket(const wxString& destinationKey, wxEvtHandler* handler)
	: CVeskUDPSocket(wxT("Client UDP-Socket"), ID_CLIENT_UDP_SOCKET, destinationKey, handler)
{
}

// Detaching belongs in this destructor: once its body ends, a virtual call from the throttler's
// thread would no longer reach this class's override.
CClientUDPSocket::~CClientUDPSocket()
{
	// The throttler's thread calls GetKadSenderVerifyKey of this class.
	DetachFromThrottler();
}

bool CClientUDPSocket::IsSenderBanned(const CI2PAddress& sender)
{
	// The ban is looked up by hash code, so senders with the same code share it. Without a client
	// list nobody is banned.
	return g_app && g_app->clientList && g_app->clientList->IsAddressBanned(sender.hashCode());
}

uint32_t CClientUDPSocket::GetKadSenderVerifyKey(uint32_t receiverCode) const
{
	// ProcessKadPacket calls the same function to check a key that comes back; both must stay in
	// step, or valid receiver keys would stop matching.
	return CKadPreferences::ComputeUDPVerifyKey(receiverCode);
}

void CClientUDPSocket::OnPacketReceived(const CI2PAddress& sender, uint8_t* buffer, uint32_t length)
{
	if (buffer == nullptr || length < UDP_HEADER_SIZE) {
		return;
	}
	uint8_t* data = nullptr;
	uint32_t receiverKey = 0;
	uint32_t senderKey = 0;
	const uint32_t decoded =
		CEncryptedDatagramSocket::DecodeClientDatagram(buffer, length, data, sender, &receiverKey, &senderKey);
	// A single decoded byte passes this test, enough to read the protocol byte; the branches below
	// therefore check for the full header themselves.
	if (decoded < 1 || data == nullptr) {
		return;
	}
	try {
		switch (data[0]) {
			case OP_PEXILPROT:
				if (decoded < UDP_HEADER_SIZE) {
					throw wxString(wxT("Peer packet too short"));
				}
				ProcessPacket(data + UDP_HEADER_SIZE, decoded - UDP_HEADER_SIZE, data[1], sender);
				break;
			case OP_KADEMLIAHEADER:
			case OP_KADEMLIAPACKEDPROT:
				// Both sizes are needed: decoded bounds the parsing, length is what arrived and is
				// counted as overhead.
				ProcessKadPacket(data, decoded, length, sender, receiverKey, senderKey);
				break;
			default:
				UDP_DEBUG(wxString::Format(wxT("Unknown opcode on received packet: 0x%x"), unsigned(data[0])));
				break;
		}
	} catch (const wxString& error) {
		UDP_DEBUG(wxString::Format(wxT("Error while parsing UDP packet from %s: %s"), sender.GetDestinationText(), error));
	} catch (const CInvalidPacket& error) {
		UDP_DEBUG(wxString::Format(wxT("Invalid UDP packet encountered from %s: %s"), sender.GetDestinationText(),
			error.GetDescription()));
	} catch (const CEOFException& error) {
		UDP_DEBUG(wxT("Malformed packet encountered while parsing UDP packet: ") + sender.GetDestinationText()
			+ wxT(" ") + error.GetDescription());
	} catch (const CVeskException& error) {
		// The Kademlia handlers' read and contact errors.
		UDP_DEBUG(wxString::Format(wxT("Error while parsing UDP packet from %s: %s"), sender.GetDestinationText(),
			error.what()));
	}
}

void CClientUDPSocket::ProcessKadPacket(uint8_t* data, uint32_t length, uint32_t rawLength, const CI2PAddress& sender,
	uint32_t receiverKey, uint32_t senderKey)
{
	const bool packed = data[0] == OP_KADEMLIAPACKEDPROT;
	// Counted before any check, so that short or damaged datagrams show up in the overhead too.
	CountKadDownload(rawLength);
	if (length < UDP_HEADER_SIZE) {
		throw wxString(packed ? wxT("Kad packet (compressed) too short") : wxT("Kad packet too short"));
	}
	Kademlia::KadUDPKey key;
	key.key = senderKey;
	uint32_t ownCode = 0;
	key.code = COwnDestinationCode::Get(ownCode) ? ownCode : 0;
	// The receiver key matches when the sender returns the key this node computes for the sender's
	// code. A mismatch does not drop the datagram; the result is only passed on to the handler.
	const bool validReceiverKey = CKadPreferences::ComputeUDPVerifyKey(sender.hashCode()) == receiverKey;

	// A plain datagram is passed on in place. A packed one redirects both variables to inflated,
	// which is declared outside the branch because it must outlive the handler call.
	const uint8_t* packet = data;
	uint32_t packetLength = length;
	std::vector<uint8_t> inflated;
	if (packed) {
		// The room is fixed by the datagram's size; content that needs more
		// is refused by zlib and the datagram dropped.
		inflated.resize(KadInflateBufferSize(length));
		// On input out is the room behind the header, on return the inflated size. A packed
		// datagram of 100 bytes gets a buffer of (100 + 30) * 10 = 1300 bytes, so its content may
		// take 1298.
		uLongf out = static_cast<uLongf>(inflated.size() - UDP_HEADER_SIZE);
		const int result = uncompress(inflated.data() + UDP_HEADER_SIZE, &out, data + UDP_HEADER_SIZE,
			static_cast<uLong>(length - UDP_HEADER_SIZE));
		if (result != Z_OK) {
			AddDebugLogLineN(LOGCAT_CLIENT_KAD_UDP, wxT("Failed to uncompress Kademlia packet"));
			return;
		}
		AddDebugLogLineN(LOGCAT_CLIENT_KAD_UDP, wxT("Correctly uncompressed Kademlia packet"));
		// The header is rebuilt with the plain protocol byte and the unchanged opcode, so the
		// handler sees one layout for both forms.
		inflated[0] = OP_KADEMLIAHEADER;
		inflated[1] = data[1];
		packet = inflated.data();
		packetLength = static_cast<uint32_t>(out) + UDP_HEADER_SIZE;
	}
	if (m_kadHandler) {
		m_kadHandler(packet, packetLength, sender, validReceiverKey, key);
	} else {
		CKademlia::ProcessPacket(packet, packetLength, sender, validReceiverKey, key);
	}
}

void CClientUDPSocket::SendAnswer(
	const CI2PAddress& destination, std::unique_ptr<CProtocolPacket> packet, const uint8_t* userHash)
{
	// Counted before sending, because the packet is moved away in the next statement.
	CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, packet->GetPacketSize());
	SendPacket(destination, std::move(packet), userHash != nullptr, userHash, false, 0);
}

void CClientUDPSocket::ProcessPacket(const uint8_t* payload, uint32_t size, uint8_t opcode, const CI2PAddress& sender)
{
	static const uint8_t noBytes = 0;
	CMemFile data(size ? payload : &noBytes, size);
	switch (opcode) {
		case OP_REASKFILEPING: {
			UDP_DEBUG(wxT("Client UDP socket: OP_REASKFILEPING"));
			CClientTCPSocket::CountOverhead(false, CClientTCPSocket::OVERHEAD_FILE_REQUEST, size);
			const CMD4Digest hash = data.ReadHash();
			CKnownFile* file = g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(hash) : nullptr;
			CUploadQueue* queue = UploadQueue();
			// The asker is the waiting client whose whole datagram
			// destination is the sender's: a code alone can be made to match.
			CPeerClient* asker = queue ? queue->GetWaitingClientByUDPDest(sender) : nullptr;
			// Keeps the asker referenced until the case ends; empty when the sender is not
			// waiting.
			const CClientRef hold(asker);
			const uint8_t* answerKey =
				asker && asker->UsesObfuscatedDatagrams() ? asker->GetUserHash().GetHash() : nullptr;
			if (!file) {
				SendAnswer(sender, std::make_unique<CProtocolPacket>(OP_FILENOTFOUND, 0, OP_PEXILPROT), answerKey);
				return;
			}
			if (asker) {
				asker->NoteUploadRequest();
				// The queue entry belongs to one file, so a ping for another shared file gets no
				// answer and leaves the asked count and times alone.
				if (hash != asker->GetUploadFileHash()) {
					UDP_DEBUG(wxT("Client UDP socket; ReaskFilePing; reqfile does not match"));
					return;
				}
				asker->AddAskedCount();
				asker->SetUDPDestination(sender);
				asker->SetLastUploadRequest(GetPeerTicks());
				// The hash has been read already, so data stands at the extended request.
				asker->ReadExtendedFileRequest(data, file);
				CMemFile answer(64);
				// IsDownload is what makes the cast to CPartFile valid. Status first, then queue
				// position: the OP_REASKACK case reads them in this order.
				if (file->IsDownload()) {
					WritePeerPartStatus(static_cast<const CPartFile&>(*file), answer);
				} else {
					answer.WriteUInt64(0);
				}
				answer.WriteUInt16(queue->GetWaitingPosition(asker));
				UDP_DEBUG(wxT("Client UDP socket: OP_REASKACK to ") + asker->GetPeerDestinationText());
				SendAnswer(sender, std::make_unique<CProtocolPacket>(answer, OP_PEXILPROT, OP_REASKACK), answerKey);
				return;
			}
			const size_t waiting = queue ? queue->GetWaitingCount() : 0;
			// Strangers hear back only when the queue is nearly full. With a preference of 50 the
			// limit is 5000, so the reply starts at 4951 waiting clients; below that the ping
			// stays unanswered.
			if (waiting + 50 > size_t(100) * CPreferenceStore::QueueSizePref) {
				SendAnswer(sender, std::make_unique<CProtocolPacket>(OP_QUEUEFULL, 0, OP_PEXILPROT), nullptr);
			}
			return;
		}
		case OP_REASKACK: {
			CClientTCPSocket::CountOverhead(false, CClientTCPSocket::OVERHEAD_FILE_REQUEST, size);
			CPeerClient* source = SourceBySender(sender);
			// Only the answer to a ping of ours counts: a late one, after
			// the source was asked by stream, would undo what that did.
			if (!source || !source->IsUDPReaskPending()) {
				return;
			}
			const CClientRef hold(source);
			// This must consume exactly the part status, since the next two bytes are taken as the
			// rank.
			source->ProcessFileStatus(true, data, source->GetRequestFile());
			const uint16_t rank = data.ReadUInt16();
			source->SetRemoteQueueFull(false);
			source->OnReaskAck(rank);
			return;
		}
		case OP_FILENOTFOUND: {
			UDP_DEBUG(wxT("Client UDP socket: OP_FILENOTFOUND"));
			CClientTCPSocket::CountOverhead(false, CClientTCPSocket::OVERHEAD_FILE_REQUEST, size);
			CPeerClient* source = SourceBySender(sender);
			// An unrequested reply is counted as overhead but changes nothing.
			if (source && source->IsUDPReaskPending()) {
				const CClientRef hold(source);
				source->UDPReaskFNF();
			}
			return;
		}
		case OP_QUEUEFULL: {
			UDP_DEBUG(wxT("Client UDP socket: OP_QUEUEFULL"));
			CClientTCPSocket::CountOverhead(false, CClientTCPSocket::OVERHEAD_OTHER, size);
			CPeerClient* source = SourceBySender(sender);
			if (source && source->IsUDPReaskPending()) {
				source->SetRemoteQueueFull(true);
				// Ends the exchange, so a repeated reply to the same ping fails the test above.
				source->SetUDPReaskPending(false);
				source->SetRemoteQueueRank(0);
				source->SetLastAskedTime(GetPeerTicks());
			}
			return;
		}
		default:
			CClientTCPSocket::CountOverhead(false, CClientTCPSocket::OVERHEAD_OTHER, size);
			return;
	}
}
