// The extended opcodes of the client stream that carry AICH recovery data,
// AICH master hashes and source exchange.

#include "peers/ClientTCPSocket.h"

#include "app/App.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/SHAHashSet.h"
#include "files/SharedFileList.h"
#include "files/SourceExchange.h"
#include "net/Packet.h"
#include "peers/PeerClient.h"
#include "peers/TransferProtocol.h"

using namespace transfer;

namespace {

// Dispatches the extended-protocol packets for AICH data, AICH master hashes and source exchange.
// ProcessExchangePacket mostly hands the payload to the client or the file; only the request for a
// master hash is answered right here. Source exchange has an old form and a second form that
// carries its own version, and both are refused while the hello answer is pending. A source
// request may concern a shared file or a download, a source answer only a download.
void RemoteLine(const wxString& name, const CPeerClient* client)
{
	if (theLogger.IsEnabled(LOGCAT_REMOTE_CLIENT_PROTOCOL)) {
		AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("Remote Client: ") + name + wxT(" from ")
				+ (client ? client->GetTCPDestination().GetShortHexText() : wxString(wxT("?"))));
	}
}

// Throws, so nothing behind the call runs. The source opcodes count their bytes before calling it,
// so refused packets are in the statistics too.
void RefuseBeforeHandshake(const CPeerClient& client, const wxChar* name)
{
	if (client.IsHelloAnswerPending()) {
		LogHandshakeNotFinished();
		throw wxString(wxT("Client send ")) + name + wxT(" before finishing handshake");
	}
}

// Gives null for an unknown hash and also while there is no download queue, so callers need only
// one test.
CPartFile* DownloadByHash(const CMD4Digest& hash)
{
	return g_app && g_app->downloadQueue ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
}

CKnownFile* SharedByHash(const CMD4Digest& hash)
{
	return g_app && g_app->sharedFiles ? g_app->sharedFiles->GetFileByHash(hash) : nullptr;
}

} // namespace

bool CClientTCPSocket::ProcessExchangePacket(uint8_t opcode, const uint8_t* payload, uint32_t size)
{
	// Keeps the client alive even if a handler ends the link. The cases use the pointer without a
	// test, so a client must be linked before the call.
	const CClientRef hold(m_client);
	CPeerClient* client = m_client;
	switch (opcode) {
		case OP_AICHREQUEST:
			RemoteLine(wxT("OP_AICHREQUEST"), client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			client->ProcessAICHRequest(payload, size);
			return true;
		case OP_AICHANSWER:
			RemoteLine(wxT("OP_AICHANSWER"), client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			client->ProcessAICHAnswer(payload, size);
			return true;
		case OP_AICHFILEHASHANS: {
			RemoteLine(wxT("OP_AICHFILEHASHANS"), client);
			CountOverhead(false, OVERHEAD_OTHER, size);
			CMemFile data(payload, size);
			// No file has been looked up here, hence the null; OP_MULTIPACKETANSWER passes the one
			// it has already found.
			client->ProcessAICHFileHash(data, nullptr);
			return true;
		}
		case OP_AICHFILEHASHREQ: {
			RemoteLine(wxT("OP_AICHFILEHASHREQ"), client);
			CMemFile data(payload, size);
			const CMD4Digest hash = data.ReadHash();
			CKnownFile* file = SharedByHash(hash);
			// The peer gets no reply unless the file is shared, the peer supports AICH and our
			// hash set is complete with a valid master hash.
			if (!file || !client->IsSupportingAICH() || file->GetAICHHashset()->GetStatus() != AICH_HASHSETCOMPLETE
				|| !file->GetAICHHashset()->HasValidMasterHash()) {
				return true;
			}
			CMemFile answer(16 + CAICHHashValue::HashSize);
			answer.WriteHash(hash);
			file->GetAICHHashset()->GetMasterHash().Write(answer);
			CountOverhead(true, OVERHEAD_OTHER, static_cast<uint32_t>(answer.GetLength()));
			if (theLogger.IsEnabled(LOGCAT_LOCAL_CLIENT_PROTOCOL)) {
				AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
					wxT("Local Client: OP_AICHFILEHASHANS to") + client->GetPeerDestinationText());
			}
			SendPacket(new CProtocolPacket(answer, OP_PEXILPROT, OP_AICHFILEHASHANS));
			return true;
		}
		case OP_REQUESTSOURCES:
		case OP_REQUESTSOURCES2: {
			const bool second = opcode == OP_REQUESTSOURCES2;
			const wxChar* name = second ? wxT("OP_REQUESTSOURCES2") : wxT("OP_REQUESTSOURCES");
			RemoteLine(name, client);
			CountOverhead(false, OVERHEAD_SOURCE_EXCHANGE, size);
			RefuseBeforeHandshake(*client, name);
			CMemFile data(payload, size);
			uint8_t version = 0;
			uint16_t options = 0;
			// The second form puts 3 bytes before the hash, so its payload has 3 + 16 = 19 bytes
			// against 16 in the old form. The size check below therefore looks at what is left and
			// not at the whole size.
			if (second) {
				version = data.ReadUInt8();
				options = data.ReadUInt16();
			}
			// A peer that announced no exchange asks the old way in vain.
			if (version == 0 && client->GetSourceExchange1Version() == 0) {
				return true;
			}
			if (data.GetLength() - data.GetPosition() != 16) {
				throw wxString(wxT("Invalid size (")) + name + wxT(")");
			}
			const CMD4Digest hash = data.ReadHash();
			CKnownFile* file = SharedByHash(hash);
			if (!file) {
				// A file not in the shared list may still be a download. When neither lookup finds
				// the hash, AnswerSourceRequest is given null.
				file = DownloadByHash(hash);
			}
			client->AnswerSourceRequest(file, version, options);
			return true;
		}
		case OP_ANSWERSOURCES:
		case OP_ANSWERSOURCES2: {
			const bool second = opcode == OP_ANSWERSOURCES2;
			if (!second) {
				RemoteLine(wxT("OP_ANSWERSOURCES"), client);
			}
			CountOverhead(false, OVERHEAD_SOURCE_EXCHANGE, size);
			RefuseBeforeHandshake(*client, second ? wxT("OP_ANSWERSOURCES2") : wxT("OP_ANSWERSOURCES"));
			CMemFile data(payload, size);
			// The old form carries no version, so the one known for the client is used. The byte
			// must be read before the hash that follows it.
			const uint8_t version = second ? data.ReadUInt8() : client->GetSourceExchange1Version();
			CPartFile* file = DownloadByHash(data.ReadHash());
			if (!file || file->IsComplete()) {
				return true;
			}
			// Noted for a stopped file too, although its new sources are then not added.
			client->NoteSourceAnswer(file, static_cast<uint32_t>(GetMillisecondTicks()));
			if (!file->IsStopped()) {
				file->AddSourcesFromExchange(data, SO_SOURCE_EXCHANGE, version, second);
			}
			return true;
		}
		default:
			return false;
	}
}
