// The file-transfer opcodes of the client stream: file requests and their
// answers, the upload request and its accept, block requests and data, in
// the eD2k, extended and ED2Kv2 protocols.

#include "peers/ClientTCPSocket.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "kademlia/Kademlia.h"
#include "net/Packet.h"
#include "peers/PeerCallback.h"
#include "peers/PeerClient.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"

using namespace transfer;

// Carries the upload and download dialogue with one peer: file requests, part status, queue ranks
// and the block data itself. ProcessTransferPacket tries the ED2Kv2 switch, the block opcodes, the
// extended switch and at last the base switch; ED2Kv2 and extended packets never reach the base
// one. When the peer wants a file, its requests select the client's upload file and
// OP_STARTUPLOADREQ puts it into the upload queue. When we want one, its answers go to the client
// and the download, and blocks are taken only while the requested file can receive. A client must
// be linked before the call.
void WritePeerPartStatus(const CPartFile& file, CFileDataIO& out);
void AddAskingClientAsSource(CKnownFile* file, CPeerClient* client);

namespace {

// The loop makes the macro a single statement, so it can stand in an unbraced if. The text is
// evaluated only when the category is enabled, so it must have no side effects.
#define TR_DEBUG(category, text)                     \
	do {                                             \
		if (theLogger.IsEnabled(category)) {         \
			AddDebugLogLineN((category), (text));    \
		}                                            \
	} while (0)

void RemoteLine(const wxChar* name, const CPeerClient* client)
{
	TR_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxString(wxT("Remote Client: ")) + name + wxT(" from ")
			+ (client ? client->GetTCPDestination().GetShortHexText() : wxString(wxT("?"))));
}

CPartFile* DownloadByHash(const CMD4Digest& hash)
{
	return g_app && g_app->downloadQueue ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
}

// A shared file, else a download of more than one part.
CKnownFile* AcceptFileHash(const CMD4Digest& hash)
{
	CKnownFile* file = g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(hash) : nullptr;
	if (!file) {
		CPartFile* download = DownloadByHash(hash);
		// A download of PARTSIZE bytes or fewer consists of one part and has no finished part to
		// offer before it is complete. It is treated like an unknown file.
		if (download && download->GetFileSize() > PARTSIZE) {
			file = download;
		}
	}
	return file;
}

bool IsReceiving(const CPartFile* file)
{
	// Only these two states take data. No file, a stopped one or any other state gives false, and
	// the caller then cancels the transfer.
	return file && !file->IsStopped() && (file->GetStatus() == PS_READY || file->GetStatus() == PS_EMPTY);
}

// The source sends data we can not take: cancel once and step back.
void TransferRefused(CPeerClient* client)
{
	client->SendCancelTransfer();
	CPartFile* file = client->GetRequestFile();
	// Without a file to go on with, the client leaves the download states; otherwise it goes back
	// to waiting in the source's queue.
	client->ChangeDownloadState(!file || file->IsStopped() ? DS_NONE : DS_ONQUEUE);
}

} // namespace

bool CClientTCPSocket::ProcessTransferPacket(uint8_t protocol, uint8_t opcode, const uint8_t* payload, uint32_t size)
{
	// Keeps the client alive to the end, so the local pointer stays usable after a handler has
	// ended the link. Steps that need the link itself test m_client.
	const CClientRef hold(m_client);
	CPeerClient* client = m_client;
	// Throws while the hello answer is pending, so it must stand before the first step that acts
	// on the payload. The packet has already been logged and counted where the opcode does that.
	auto handshakeGuard = [&](const wxChar* name) {
		if (m_client && m_client->IsHelloAnswerPending()) {
			LogHandshakeNotFinished();
			throw wxString(wxT("Client send ")) + name + wxT(" before finishing handshake");
		}
	};

	if (protocol == OP_ED2KV2PROT) {
		CMemFile data(payload, size);
		switch (opcode) {
			case OP_REQUESTPARTS:
				RemoteLine(wxT("ED2Kv2 OP_REQUESTPARTS"), client);
				CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
				client->ProcessRequestPartsV2(data);
				return true;
			case OP_QUEUERANK: {
				RemoteLine(wxT("ED2Kv2 OP_QUEUERANK"), client);
				CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
				// This byte is not used; it is read only to reach the tag that holds the rank.
				data.ReadUInt8();
				const CTag tag(data, true);
				// The rank is kept in 16 bits. Larger values become 65535 and do not wrap: 65537
				// would otherwise show as place 1.
				client->SetRemoteQueueRank(static_cast<uint16_t>(std::min<uint64_t>(tag.GetInteger(), 0xFFFF)));
				return true;
			}
			default:
				return false;
		}
	}

	// From here on there are two cases: a protocol that is not the extended one is treated as the
	// base protocol.
	const bool extended = protocol == OP_PEXILPROT;
	switch (opcode) {
		case OP_SENDINGPART:
		case OP_COMPRESSEDPART: {
			// Compressed blocks belong to the extended protocol only; in the base protocol the
			// opcode is reported as unknown.
			if (!extended && opcode == OP_COMPRESSEDPART) {
				return false;
			}
			if (extended) {
				handshakeGuard(wxT("OP_COMPRESSEDPART"));
			}
			if (IsReceiving(client->GetRequestFile())) {
				client->ProcessBlockPacket(payload, size, opcode == OP_COMPRESSEDPART);
				// Fetched again, because handling the block may have ended the link, changed the
				// requested file or stopped it. If the file can no longer go on, the source is
				// told at once and does not keep sending blocks.
				CPartFile* file = m_client ? m_client->GetRequestFile() : nullptr;
				if (m_client && (!file || file->IsStopped() || file->GetStatus() == PS_PAUSED || file->GetStatus() == PS_ERROR)) {
					TransferRefused(m_client);
				}
			} else {
				TransferRefused(client);
			}
			return true;
		}
		// Stands before the extended switch, so the request is treated alike in both protocols.
		case OP_REQUESTPARTS:
			RemoteLine(wxT("OP_REQUESTPARTS"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			client->ProcessRequestParts(payload, size);
			return true;
		default:
			break;
	}

	if (extended) {
		switch (opcode) {
			case OP_QUEUERANKING:
				RemoteLine(wxT("OP_QUEUERANKING"), client);
				CountOverhead(false, OVERHEAD_OTHER, size);
				handshakeGuard(wxT("OP_QUEUERANKING"));
				if (size != 12) {
					throw wxString(wxT("Invalid size (OP_QUEUERANKING)"));
				}
				// A rank shows that the peer has a place for us, so an earlier queue-full mark no
				// longer holds.
				client->SetRemoteQueueFull(false);
				// The low byte comes first: 0x2C followed by 0x01 gives 300. The other ten bytes
				// must be present but are not read.
				client->SetRemoteQueueRank(static_cast<uint16_t>(payload[0] | (payload[1] << 8)));
				return true;
			case OP_CALLBACK:
				RemoteLine(wxT("OP_CALLBACK"), client);
				CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
				HandlePeerCallback(*client, payload, size);
				return true;
			case OP_MULTIPACKET:
			case OP_MULTIPACKET_EXT:
				RemoteLine(opcode == OP_MULTIPACKET ? wxT("OP_MULTIPACKET") : wxT("OP_MULTIPACKET_EXT"), client);
				CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
				// Tested before the handshake guard, so a banned client's packet is dropped
				// quietly and raises no error.
				if (client->IsBanned()) {
					return true;
				}
				handshakeGuard(opcode == OP_MULTIPACKET ? wxT("OP_MULTIPACKET") : wxT("OP_MULTIPACKET_EXT"));
				client->ProcessMultiPacket(payload, size, opcode == OP_MULTIPACKET_EXT);
				return true;
			case OP_MULTIPACKETANSWER: {
				RemoteLine(wxT("OP_MULTIPACKETANSWER"), client);
				CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
				if (client->IsBanned()) {
					TR_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
						wxString::Format(wxT("Remote Client: OP_MULTIPACKETANSWER from %s : IGNORED cause=client is banned"),
							client->GetTCPDestination().GetShortHexText()));
					return true;
				}
				// The source's datagram destination is its Kademlia one too.
				if (client->GetUDPDestination().IsValid()) {
					CKademlia::Bootstrap(client->GetUDPDestination());
				}
				// Only adds a log line; the guard that follows does the refusing.
				if (client->IsHelloAnswerPending()) {
					TR_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
						wxString::Format(
							wxT("Remote Client: OP_MULTIPACKETANSWER from %s : IGNORED cause=handshake not finished"),
							client->GetTCPDestination().GetShortHexText()));
				}
				handshakeGuard(wxT("OP_MULTIPACKETANSWER"));
				CMemFile data(payload, size);
				const CMD4Digest hash = data.ReadHash();
				CPartFile* file = DownloadByHash(hash);
				// The answer must concern a download of ours, and that download must be the one
				// this client is being asked for. Three separate texts tell which of the
				// conditions failed.
				if (!file) {
					throw wxString(wxT(" Wrong File ID: (OP_MULTIPACKETANSWER; reqfile==NULL)"));
				}
				if (!client->GetRequestFile()) {
					throw wxString(wxT(" Wrong File ID: OP_MULTIPACKETANSWER; client->reqfile==NULL)"));
				}
				if (file != client->GetRequestFile()) {
					throw wxString(wxT(" Wrong File ID: OP_MULTIPACKETANSWER; reqfile!=client->reqfile)"));
				}
				// The rest is a row of entries, each an opcode byte followed by its data, with no
				// length in between. Each handler must therefore read exactly its own data, or the
				// next opcode is taken from the wrong place.
				while (data.GetPosition() < data.GetLength()) {
					// The handler of the entry before may have ended the link; the throw then
					// drops the remaining entries.
					if (!m_client) {
						throw wxString(wxT("Client suddenly disconnected"));
					}
					const uint8_t entry = data.ReadUInt8();
					TR_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
						wxString::Format(wxT("Remote Client: OP_MULTIPACKETANSWER from %s : internal opcode=%x"),
							client->GetTCPDestination().GetShortHexText(), unsigned(entry)));
					switch (entry) {
						case OP_REQFILENAMEANSWER:
							client->ProcessFileInfo(data, file);
							break;
						case OP_FILESTATUS:
							client->ProcessFileStatus(false, data, file);
							break;
						case OP_AICHFILEHASHANS:
							client->ProcessAICHFileHash(data, file);
							break;
						default:
							break;
					}
				}
				return true;
			}
			default:
				return false;
		}
	}

	switch (opcode) {
		case OP_FILEREQANSNOFIL: {
			RemoteLine(wxT("OP_FILEREQANSNOFIL"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			if (size != 16) {
				throw wxString(wxT("Invalid OP_FILEREQUEST packet size"));
			}
			CMemFile data(payload, size);
			CPartFile* file = DownloadByHash(data.ReadHash());
			if (!file) {
				return true;
			}
			file->GetDeadSourceRegistry().AddDeadSource(*client);
			const uint8_t state = client->GetDownloadState();
			// Only a client that waits, asks or has no needed parts is moved to another file. If
			// none takes it, it is removed as a source everywhere. In other states, such as a
			// running download, it stays where it is.
			if (state == DS_ONQUEUE || state == DS_ASKING || state == DS_NONEEDEDPARTS) {
				if (!client->MoveToOtherRequestedFile(true, true, true, nullptr) && g_app && g_app->downloadQueue) {
					g_app->downloadQueue->RemoveSourceFromAllFiles(client, true);
				}
			}
			return true;
		}
		case OP_END_OF_DOWNLOAD:
			RemoteLine(wxT("OP_END_OF_DOWNLOAD"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			// The size is tested first because the digest reads 16 bytes of the payload. The hash
			// must match the current upload file, so a late notice about an earlier file does not
			// end the present upload. A short packet is ignored without an error.
			if (size >= 16 && CMD4Digest(payload) == client->GetUploadFileHash() && g_app && g_app->uploadQueue) {
				g_app->uploadQueue->RemoveFromUploadQueue(client);
			}
			return true;
		case OP_SETREQFILEID: {
			RemoteLine(wxT("OP_SETREQFILEID"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			if (client->IsBanned()) {
				return true;
			}
			if (size != 16) {
				throw wxString(wxT("Invalid OP_FILEREQUEST packet size"));
			}
			// Set only when it is still 0, so repeated requests do not cost the client the waiting
			// time it has gathered.
			if (client->GetWaitStartTime() == 0) {
				client->SetWaitStartTime();
			}
			const CMD4Digest hash(payload);
			CKnownFile* file = AcceptFileHash(hash);
			CMemFile answer(32);
			// Both possible answers begin with the requested hash, so it is written before the
			// lookup result is tested.
			answer.WriteHash(hash);
			if (!file) {
				SendPacket(new CProtocolPacket(answer, OP_EDONKEYPROT, OP_FILEREQANSNOFIL), true, true);
				return true;
			}
			client->SelectUploadFile(file);
			// AcceptFileHash may return a shared file or a download; this test is what makes the
			// cast to CPartFile valid.
			if (file->IsDownload()) {
				WritePeerPartStatus(static_cast<const CPartFile&>(*file), answer);
			} else {
				answer.WriteUInt64(0);
			}
			SendPacket(new CProtocolPacket(answer, OP_EDONKEYPROT, OP_FILESTATUS), true, true);
			return true;
		}
		case OP_FILESTATUS: {
			RemoteLine(wxT("OP_FILESTATUS"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			CMemFile data(payload, size);
			CPartFile* file = DownloadByHash(data.ReadHash());
			client->ProcessFileStatus(false, data, file);
			return true;
		}
		case OP_HASHSETREQUEST:
			RemoteLine(wxT("OP_HASHSETREQUEST"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			if (size != 16) {
				throw wxString(wxT("Invalid OP_HASHSETREQUEST packet size"));
			}
			client->SendPartHashSet(CMD4Digest(payload));
			return true;
		case OP_HASHSETANSWER:
			RemoteLine(wxT("OP_HASHSETANSWER"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			client->ProcessHashSet(payload, size);
			return true;
		case OP_STARTUPLOADREQ: {
			RemoteLine(wxT("OP_STARTUPLOADREQ"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			// Ignored without an error, unlike the opcodes that use the handshake guard.
			if (client->IsHelloAnswerPending()) {
				return true;
			}
			// Comes before the ban and size tests, so a request turned down by them is noted as
			// well.
			client->NoteUploadRequest();
			if (client->IsBanned() || size != 16) {
				return true;
			}
			// Looks in the shared list only, without the fallback to downloads that AcceptFileHash
			// has.
			CKnownFile* file = g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(CMD4Digest(payload)) : nullptr;
			if (!file) {
				return true;
			}
			if (CMD4Digest(payload) != client->GetUploadFileHash()) {
				client->SetCommentDirty(true);
			}
			if (file->GetFileHash() != client->GetUploadFileHash()) {
				client->SetCommentDirty(true);
			}
			client->SelectUploadFile(file);
			client->SendFileComment(file);
			// Sending the comment may have ended the link, and a client without one is not queued.
			// g_app needs no test here, since the file could only be found through it.
			if (m_client && g_app->uploadQueue) {
				g_app->uploadQueue->AddClientToQueue(client);
			}
			return true;
		}
		case OP_ACCEPTUPLOADREQ:
			RemoteLine(wxT("OP_ACCEPTUPLOADREQ"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			client->OnUploadAccepted();
			return true;
		case OP_CANCELTRANSFER:
			RemoteLine(wxT("OP_CANCELTRANSFER"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			// The packet's payload is not read: the client leaves the upload queue whichever file
			// it was getting.
			if (g_app && g_app->uploadQueue) {
				g_app->uploadQueue->RemoveFromUploadQueue(client);
			}
			TR_DEBUG(LOGCAT_ED2K_CLIENT, client->GetUserName() + wxT(": Upload session ended due canceled transfer."));
			return true;
		case OP_OUTOFPARTREQS:
			RemoteLine(wxT("OP_OUTOFPARTREQS"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			// Only a running download goes back to waiting; in any other state the packet changes
			// nothing.
			if (client->GetDownloadState() == DS_DOWNLOADING) {
				client->ChangeDownloadState(DS_ONQUEUE);
			}
			return true;
		case OP_REQUESTFILENAME: {
			RemoteLine(wxT("OP_REQUESTFILENAME"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			if (client->IsBanned()) {
				return true;
			}
			// Here 16 bytes are the least and not the exact size, because more request data may
			// follow the hash.
			if (size < 16) {
				throw wxString(wxT("Invalid OP_REQUESTFILENAME packet size"));
			}
			if (client->GetWaitStartTime() == 0) {
				client->SetWaitStartTime();
			}
			CMemFile data(payload, size);
			const CMD4Digest hash = data.ReadHash();
			CKnownFile* file = AcceptFileHash(hash);
			// An unknown file gets no answer here, whereas OP_SETREQFILEID replies with
			// OP_FILEREQANSNOFIL.
			if (!file) {
				return true;
			}
			AddAskingClientAsSource(file, client);
			// Must come before SelectUploadFile, which may change the hash compared here;
			// afterwards the switch to another file could go unnoticed and its comment would not
			// be marked as due.
			if (hash != client->GetUploadFileHash()) {
				client->SetCommentDirty(true);
			}
			client->SelectUploadFile(file);
			// Goes on reading behind the hash, so it needs the same data object at the position
			// ReadHash left.
			client->ReadExtendedFileRequest(data, file);
			CMemFile answer(64);
			answer.WriteHash(hash);
			answer.WriteString(file->GetFileName().GetPrintableName(), client->UnicodeSupport() ? STRING_UTF8 : STRING_LATIN1);
			SendPacket(new CProtocolPacket(answer, OP_EDONKEYPROT, OP_REQFILENAMEANSWER), true, true);
			if (m_client) {
				client->SendFileComment(file);
			}
			return true;
		}
		case OP_REQFILENAMEANSWER: {
			RemoteLine(wxT("OP_REQFILENAMEANSWER"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			CMemFile data(payload, size);
			CPartFile* file = DownloadByHash(data.ReadHash());
			client->ProcessFileInfo(data, file);
			return true;
		}
		case OP_QUEUERANK: {
			RemoteLine(wxT("OP_QUEUERANK"), client);
			CountOverhead(false, OVERHEAD_FILE_REQUEST, size);
			CMemFile data(payload, size);
			// The base protocol sends the rank in 32 bits; it is capped at 65535 like the ED2Kv2
			// one.
			client->SetRemoteQueueRank(static_cast<uint16_t>(std::min<uint32_t>(data.ReadUInt32(), 0xFFFF)));
			return true;
		}
		default:
			return false;
	}
}
