/*
 * Runs one TCP stream to a peer, from accept or connect to its deferred destruction, and handles
 * the hello exchange on it. Toolkit events reach one shared handler, which looks the socket up in
 * a set of living sockets and calls its receive, send, connect or error method. Complete packets
 * enter through PacketReceived, are unpacked if needed and go to a dispatcher chosen by protocol;
 * what a handler throws is caught there and closes the stream. Socket and client point at each
 * other, and SetClient keeps both links in step. Handlers can lose the client midway, so they hold
 * a reference and test m_client again between steps.
 */
#include "peers/ClientTCPSocket.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "app/PreciseRateCounter.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/Exceptions.h"
#include "base/DisplayTexts.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "net/Packet.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "servers/ServerList.h"

#include <mutex>
#include <unordered_set>

namespace {

// The opcodes matched by name in the dispatchers below. The first three are matched in
// ProcessPacket and the other five in ProcessExtendedPacket, so the protocol byte decides which
// switch reads an opcode.
constexpr uint8_t OP_HELLO = 0x29;
constexpr uint8_t OP_HELLOANSWER = 0x30;
constexpr uint8_t OP_CHANGE_CLIENT_ID = 0x31;
constexpr uint8_t OP_PEXILINFO = 0x44;
constexpr uint8_t OP_PEXILINFOANSWER = 0x45;
constexpr uint8_t OP_PUBLICKEY = 0x4F;
constexpr uint8_t OP_SIGNATURE = 0x50;
constexpr uint8_t OP_SECIDENTSTATE = 0x51;
// A chatting client may be silent this much longer.
constexpr uint32_t CHAT_EXTRA_TIMEOUT = 360000;
// The largest inflated size of a packed packet.
constexpr uint32_t UNPACK_LIMIT = 50000;
// The lost event's code for OnError.
constexpr int LOST_EVENT_CODE = 0xFEFF;

// Debug lines are built only when their category is shown.
#define PEER_DEBUG(category, text)                   \
	do {                                             \
		if (theLogger.IsEnabled(category)) {         \
			AddDebugLogLineN((category), (text));    \
		}                                            \
	} while (0)

// The tick count is cut to 32 bits and so wraps after about 49.7 days. Compare two values only by
// unsigned subtraction, as HandleIdleTimeout does.
uint32_t Now()
{
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// Every client socket that exists, as the handler sees it.
std::unordered_set<const wxObject*>& LiveSockets()
{
	// Built on first use, so it does not depend on the order in which static objects are set up.
	// The set has no lock of its own: sockets must not be created, deleted or looked up on several
	// threads at once.
	static std::unordered_set<const wxObject*> sockets;
	return sockets;
}

CClientList* AppClientList()
{
	// The result is null while there is no app object, so callers test it before use.
	return g_app ? g_app->clientList : nullptr;
}

wxString NameOrUnknown(const CPeerClient* client)
{
	// A missing client and an empty name give the same text. Real names pass through
	// ShowControlCharacters before they reach a log line.
	return client && !client->GetUserName().IsEmpty() ? ShowControlCharacters(client->GetUserName())
													  : wxString(wxT("Unknown"));
}

} // namespace

// The result is always false, and both callers here ignore it: ProcessPacket goes on with the
// packet, while RefuseBeforeHandshake throws right after the call.
bool LogHandshakeNotFinished()
{
	PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Handshake not finished while processing packet."));
	return false;
}

// ---- statistics

void CClientTCPSocket::CountOverhead(bool up, OverheadKind kind, uint32_t size)
{
	// Each call feeds two tallies: a packet node picked by direction and kind, and one byte rate
	// for the whole direction. For example, (false, OVERHEAD_OTHER, 40) adds one packet of 40
	// bytes to DownOverheadTotal and 40 bytes to DownOverheadRate.
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	CStatTreeItemPackets* node = nullptr;
	switch (kind) {
		case OVERHEAD_OTHER: node = up ? nodes.UpOverheadTotal : nodes.DownOverheadTotal; break;
		case OVERHEAD_FILE_REQUEST: node = up ? nodes.UpOverheadFileRequest : nodes.DownOverheadFileRequest; break;
		case OVERHEAD_SOURCE_EXCHANGE:
			node = up ? nodes.UpOverheadSourceExchange : nodes.DownOverheadSourceExchange;
			break;
	}
	// Nodes may be null, in which case that tally is skipped and the rate below is still fed.
	if (node) {
		node->AddPacket(size);
	}
	if (CPreciseRateCounter* rate = up ? nodes.UpOverheadRate : nodes.DownOverheadRate) {
		rate->AddBytes(size);
	}
}

// ---- life

CClientTCPSocket::CClientTCPSocket(CPeerClient* client)
{
	// The pointer is stored as wxObject* because that is the form an event carries. The address of
	// a base can differ from that of the whole object, so insert, erase and lookup must all use
	// the same type.
	LiveSockets().insert(static_cast<const wxObject*>(this));
	SetClient(client);
	// Only a socket made for a known client has a remote address at this point. One made by the
	// listen socket factory gets m_remote later, in CheckIncomingConnection.
	if (client) {
		m_remote = client->GetUserIdDestination();
	}
	// The idle clock starts at creation, so a connection that never gets anywhere still times out.
	ResetIdleTimer();
	// The handler and the event mask are set before Notify(true) turns delivery on, so the first
	// event already has a receiver.
	SetEventHandler(CClientTCPSocketHandler::Get(), CLIENT_TCP_SOCKET_ID);
	SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	Notify(true);
	if (g_app && g_app->listenSocket) {
		// Remembered so that the destructor can tell whether it is still dealing with the listen
		// socket it registered with.
		m_listen = g_app->listenSocket;
		m_listen->AddSocket(this);
	}
	if (CStatTreeItemCounterMax* active = CStatisticsCore::StatNodes.ActiveConnections) {
		++*active;
	}
}

CClientTCPSocket::~CClientTCPSocket()
{
	// Erased first, so that an event still queued for this object finds nothing in FindLive.
	LiveSockets().erase(static_cast<const wxObject*>(this));
	SetNotify(0);
	Notify(false);
	// Clears the client's pointer to this socket, which would otherwise dangle.
	SetClient(nullptr);
	// m_listen is compared with the current listen socket before it is dereferenced, because the
	// one registered with may have been replaced. During its shutdown the list is left alone.
	if (m_listen && g_app && g_app->listenSocket == m_listen && !m_listen->IsShuttingDown()) {
		m_listen->RemoveSocket(this);
		if (CStatTreeItemCounterMax* active = CStatisticsCore::StatNodes.ActiveConnections) {
			// Keeps the counter from dropping below zero.
			if (active->GetValue() > 0) {
				--*active;
			}
		}
	}
}

size_t CClientTCPSocket::GetLiveCount()
{
	return LiveSockets().size();
}

CClientTCPSocket* CClientTCPSocket::FindLive(const wxObject* object)
{
	// Only the address is compared and the object is not read, so a pointer to a deleted socket
	// may be passed in. The downcast below holds because the constructor of this class is the only
	// place that fills the set.
	if (!object || LiveSockets().count(object) == 0) {
		return nullptr;
	}
	return static_cast<CClientTCPSocket*>(const_cast<wxObject*>(object));
}

void CClientTCPSocket::InstallListenSocketFactory()
{
	// Accepted sockets start without a client. ProcessHello creates one when the peer's OP_HELLO
	// arrives, and until then ProcessPacket refuses the other opcodes.
	CListenSocket::SetClientSocketFactory([]() -> CListenSocketClient* { return new CClientTCPSocket(nullptr); });
}

void CClientTCPSocket::RemoveListenSocketFactory()
{
	CListenSocket::SetClientSocketFactory(nullptr);
}

// The one place that changes m_client. It updates the back pointer in the old and the new client
// along with it, so callers should not assign the field directly.
void CClientTCPSocket::SetClient(CPeerClient* client)
{
	if (m_client == client) {
		// The client may have been pointed at another socket in the meantime, so the back link is
		// set again even when m_client does not change.
		if (client) {
			client->SetSocket(this);
		}
		return;
	}
	// The old client's link is cleared only if it still leads here. A client that has already
	// moved to another socket keeps that one.
	if (m_client && m_client->GetSocket() == this) {
		m_client->SetSocket(nullptr);
	}
	m_client = client;
	if (m_client) {
		m_client->SetSocket(this);
	}
}

unsigned CClientTCPSocket::Identity() const
{
	// A tag for telling sockets apart in log lines. Where pointers are wider than unsigned the
	// upper bits are lost, so it cannot be turned back into an address.
	return static_cast<unsigned>(reinterpret_cast<uintptr_t>(this));
}

wxString CClientTCPSocket::ClientDestinationText() const
{
	return m_client ? m_client->GetTCPDestination().GetShortHexText() : wxString(wxT("Unknown Client"));
}

void CClientTCPSocket::ResetIdleTimer()
{
	m_lastActivity = Now();
}

// ---- closing

void CClientTCPSocket::CloseWithReason(const wxString& reason)
{
	// Closing twice does nothing. This also stops the recursion if Disconnected or Destroy leads
	// back here after the socket has been marked.
	if (m_forDeletion || IsDestroyed()) {
		return;
	}
	if (CPeerClient* client = m_client) {
		// Keeps the client valid through Disconnected, the unlinking and Destroy, even if one of
		// them gives up the last other reference.
		const CClientRef hold(client);
		// The client itself decides, through the return value, whether it goes away with its
		// socket. If not, it lives on without one.
		const bool destroy = client->Disconnected(reason, true);
		// Unlinked before Destroy, so that the client no longer points at this socket while it is
		// torn down.
		SetClient(nullptr);
		if (destroy) {
			client->Destroy();
		}
	}
	DetachAndDestroy();
}

void CClientTCPSocket::DetachAndDestroy()
{
	// The client link is cut even when the socket is already marked for deletion; only the steps
	// after the check run once.
	SetClient(nullptr);
	if (m_forDeletion || IsDestroyed()) {
		return;
	}
	// Events are switched off and the mark is set before Destroy, so nothing new is delivered to a
	// closing socket and a nested call returns at the check above.
	SetNotify(0);
	Notify(false);
	m_forDeletion = true;
	// Closes the stream; the toolkit deletes the object once the event
	// being handled has returned.
	Destroy();
}

void CClientTCPSocket::DestroySocket()
{
	DetachAndDestroy();
}

void CClientTCPSocket::DestroyPeerClient()
{
	// Unlike CloseWithReason, this does not ask Disconnected whether the client should stay: it is
	// destroyed in any case.
	if (CPeerClient* client = m_client) {
		const CClientRef hold(client);
		client->Destroy();
	}
	DetachAndDestroy();
}

bool CClientTCPSocket::HandleIdleTimeout()
{
	return HandleIdleTimeout(Now());
}

// Returns true only if this call closed the socket. Taking the time as a parameter lets a caller
// check many sockets against one clock reading.
bool CClientTCPSocket::HandleIdleTimeout(uint32_t now)
{
	if (m_forDeletion || IsDestroyed()) {
		return false;
	}
	uint32_t limit = GetTimeOut();
	// Any chat state other than 0 adds CHAT_EXTRA_TIMEOUT, which is 360000 ms or six minutes, to
	// the normal limit.
	if (m_client && m_client->GetChatState() != 0) {
		limit += CHAT_EXTRA_TIMEOUT;
	}
	// Unsigned subtraction stays right when the tick count wraps. With m_lastActivity at
	// 4294967196 and now at 100, the difference is 200 ms and not a huge or negative number. A
	// silence exactly as long as the limit is still allowed.
	if (static_cast<uint32_t>(now - m_lastActivity) > limit) {
		m_lastActivity = now;
		CloseWithReason(wxT("Timeout"));
		return true;
	}
	return false;
}

// ---- accepting and connecting

bool CClientTCPSocket::IsRemoteFiltered() const
{
	// With client filtering switched off or no filter loaded, nobody counts as filtered.
	if (!CPreferenceStore::IpFilterClients || !g_app || !g_app->ipFilter) {
		return false;
	}
	return g_app->ipFilter->IsFiltered(m_remote.hashCode());
}

// False means the connection must not be kept. Nothing is closed here, so acting on the result is
// up to the caller.
bool CClientTCPSocket::CheckIncomingConnection()
{
	CI2PAddress peer;
	GetPeer(peer);
	// Stored before the checks because IsRemoteFiltered reads m_remote and not the local variable.
	// An invalid address is stored too.
	m_remote = peer;
	if (!peer.IsValid()) {
		return false;
	}
	if (IsRemoteFiltered()) {
		PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Denied connection from ") + peer.GetShortHexText() + wxT("(Filtered IP)"));
		return false;
	}
	CClientList* list = AppClientList();
	// Bans are looked up by the address's hash code, since no client or user hash is known yet at
	// this point.
	if (list && list->IsAddressBanned(peer.hashCode())) {
		PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Denied connection from ") + peer.GetShortHexText() + wxT("(Banned IP)"));
		return false;
	}
	PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Accepted connection from ") + peer.GetShortHexText());
	return true;
}

// Finishes an outgoing connection: on success it sends OP_HELLO and marks the answer as pending,
// and on failure it leaves everything to OnError. The idle timer restarts on the paths that keep
// the client.
void CClientTCPSocket::OnConnectResult(int errorCode)
{
	const unsigned clientId = static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_client));
	const wxString prefix = wxString::Format(wxT("%x (%s --> %s): Client: %x : Processing connection event"),
		Identity(), GetLocal().GetShortHexText(), m_remote.GetShortHexText(), clientId);
	PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, prefix);
	if (errorCode != 0) {
		PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, prefix + wxT(" : error"));
		OnError(errorCode);
		return;
	}
	CPeerClient* client = m_client;
	if (!client) {
		PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Couldn't send hello packet (Client deleted!)"));
		return;
	}
	// The client has gone over to another socket, so no hello is sent on this one. It is left to
	// the idle timeout.
	if (client->GetSocket() != this) {
		ResetIdleTimer();
		return;
	}
	// Disconnected, Destroy and SendPacket below may drop the client, and the local pointer is
	// still used after them.
	const CClientRef hold(client);
	if (IsRemoteFiltered()) {
		if (client->Disconnected(wxT("IPFilter"), false)) {
			client->Destroy();
			PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Couldn't send hello packet (Client deleted by SendHelloPacket!)"));
			return;
		}
		ResetIdleTimer();
		return;
	}
	CMemFile data(128);
	// This byte belongs to OP_HELLO and comes before the shared body. ProcessHelloAnswer, in
	// contrast, hands its payload to ReadHelloBody from the first byte.
	data.WriteUInt8(16);
	client->WriteHelloBody(data);
	CProtocolPacket* packet = new CProtocolPacket(data, OP_EDONKEYPROT, OP_HELLO);
	// The size is read before the packet is handed to SendPacket; the pointer is not touched after
	// that.
	CountOverhead(true, OVERHEAD_OTHER, packet->GetPacketSize());
	client->SendPacket(packet);
	// Until ProcessHelloAnswer clears this flag, RefuseBeforeHandshake rejects the public key,
	// signature and identification state packets.
	client->SetHelloAnswerPending(true);
	PEER_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL,
		wxString::Format(wxT("%x (%s --> %s): Local client %x : OP_HELLO to %x"), Identity(),
			GetLocal().GetShortHexText(), m_remote.GetShortHexText(), clientId,
			static_cast<unsigned>(client->GetDestinationCode())));
	ResetIdleTimer();
}

// ---- sending

void CClientTCPSocket::SendPacket(CProtocolPacket* packet, bool owned, bool control, uint32_t actualPayloadSize)
{
	if (!packet) {
		return;
	}
	PEER_DEBUG(LOGCAT_LOCAL_CLIENT_PROTOCOL,
		wxString::Format(wxT("%x : Packet (%s, %s), size %u queud to %s"), Identity(),
			GetED2KOpcodeText(packet->GetProtocol()), GetED2KOpcodeText(packet->GetOpCode()),
			static_cast<unsigned>(packet->GetPacketSize()), ClientDestinationText()));
	// Queuing a packet counts as activity, even if none of its bytes have left yet.
	ResetIdleTimer();
	CEMSocket::SendPacket(packet, owned, control, actualPayloadSize);
}

void CClientTCPSocket::OnSend(int errorCode)
{
	ResetIdleTimer();
	CEMSocket::OnSend(errorCode);
}

SendResult CClientTCPSocket::SendControlOnly(uint32_t maxBytes, uint32_t minFragSize)
{
	const SendResult result = CEMSocket::SendControlOnly(maxBytes, minFragSize);
	// Only a call that moved bytes counts as activity. Without the test, merely being offered
	// bandwidth would keep a dead connection from timing out.
	if (result.success && (result.sentBytesControl != 0 || result.sentBytesStandard != 0)) {
		m_lastActivity = Now();
	}
	return result;
}

SendResult CClientTCPSocket::SendControlAndFile(uint32_t maxBytes, uint32_t minFragSize)
{
	const SendResult result = CEMSocket::SendControlAndFile(maxBytes, minFragSize);
	// The same rule as in SendControlOnly: a call that sent nothing does not extend the socket's
	// life.
	if (result.success && (result.sentBytesControl != 0 || result.sentBytesStandard != 0)) {
		m_lastActivity = Now();
	}
	return result;
}

// ---- receiving

void CClientTCPSocket::OnReceive(int errorCode)
{
	ResetIdleTimer();
	// Asked on every receive, because the filter or its setting can change while a peer is
	// connected. The waiting data is then not read at all; the client is destroyed and the socket
	// closed.
	if (IsRemoteFiltered()) {
		if (CPeerClient* client = m_client) {
			const CClientRef hold(client);
			client->Destroy();
		}
		DetachAndDestroy();
		PEER_DEBUG(LOGCAT_IP_FILTER, wxT("A connected client was dropped by IPFilter on new packet received"));
		return;
	}
	CEMSocket::OnReceive(errorCode);
}

bool CClientTCPSocket::PacketReceived(CProtocolPacket* packet)
{
	// Packets that were read together may still arrive after one of them has closed the socket.
	// They are dropped here.
	if (m_forDeletion) {
		return false;
	}
	// Handlers may destroy the client; it stays valid until we are done.
	const CClientRef hold(m_client);
	// Copies of the values as received, for the log lines. Unpack may change the packet's own
	// values.
	const uint8_t protocol = packet->GetProtocol();
	const uint8_t opcode = packet->GetOpCode();
	if (theLogger.IsEnabled(LOGCAT_REMOTE_CLIENT_PROTOCOL)) {
		AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL,
			wxString::Format(wxT("%x : Packet (%s, %s), size %u, received from %s"), Identity(),
				GetED2KOpcodeText(protocol), GetED2KOpcodeText(opcode),
				static_cast<unsigned>(packet->GetPacketSize()), ClientDestinationText()));
		AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL,
			wxString::Format(wxT("Packet with protocol %x, opcode %x, size %u received from %s"),
				static_cast<unsigned>(protocol), static_cast<unsigned>(opcode),
				static_cast<unsigned>(packet->GetPacketSize()), ClientDestinationText()));
	}
	if (protocol == OP_PACKEDPROT || protocol == OP_ED2KV2PACKEDPROT) {
		// UNPACK_LIMIT caps what a small packed packet can grow to. On failure the packet is
		// dropped with false, without closing the stream here.
		if (!packet->Unpack(UNPACK_LIMIT)) {
			PEER_DEBUG(LOGCAT_ZLIB, wxT("Failed to decompress client TCP packet."));
			return false;
		}
		PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
			wxString::Format(wxT("Packet unpacked, new protocol %x, opcode %x, size %u"),
				static_cast<unsigned>(packet->GetProtocol()), static_cast<unsigned>(packet->GetOpCode()),
				static_cast<unsigned>(packet->GetPacketSize())));
	}

	wxString error;
	bool result = false;
	try {
		// The protocol is read from the packet again, not from the copy above, so that an unpacked
		// packet goes to the dispatcher of its inner protocol.
		switch (packet->GetProtocol()) {
			case OP_EDONKEYPROT:
				result = ProcessPacket(packet->GetOpCode(), packet->GetPayload(), packet->GetPacketSize());
				break;
			case OP_PEXILPROT:
				result = ProcessExtendedPacket(packet->GetOpCode(), packet->GetPayload(), packet->GetPacketSize());
				break;
			case OP_ED2KV2PROT:
				result = ProcessV2Packet(packet->GetOpCode(), packet->GetPayload(), packet->GetPacketSize());
				break;
			default:
				CountOverhead(false, OVERHEAD_OTHER, packet->GetPacketSize());
				// The state is set before CloseWithReason, which unlinks the client.
				if (m_client) {
					m_client->ChangeDownloadState(DS_ERROR);
				}
				CloseWithReason(wxT("Unknown protocol"));
				return false;
		}
	} catch (const CEOFException& e) {
		error = wxT("EOF exception: ") + e.what();
	} catch (const CInvalidPacket& e) {
		error = wxT("InvalidPacket exception: ") + e.what();
	} catch (const CVeskException& e) {
		error = wxT("error: ") + e.what();
	} catch (const wxString& text) {
		error = wxT("error: ") + (text.IsEmpty() ? wxString(wxT("Unknown error")) : text);
	}
	// Each catch branch writes a prefix into error, so an empty string means that no handler threw
	// and its result stands.
	if (error.IsEmpty()) {
		return result;
	}
	// Read anew because the handler may have changed m_client: ProcessHello can create a client or
	// swap in a known one. It may also be null by now.
	const unsigned clientId = static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_client));
	const wxString prefix = wxString::Format(wxT("%x (%s <-- %s): Remote client: %x : "), Identity(),
		GetLocal().GetShortHexText(), m_remote.GetShortHexText(), clientId);
	const wxString shown = ShowControlCharacters(error);
	// The one line of every refused packet, whatever is shown.
	AddDebugLogLineN(LOGCAT_PACKET_PARSING_ERRORS, prefix
		+ wxString::Format(wxT("Caught %s\n On packet (%s, %s), size %u\tClientData: %s\n"), shown,
			GetED2KOpcodeText(packet->GetProtocol()), GetED2KOpcodeText(packet->GetOpCode()),
			static_cast<unsigned>(packet->GetPacketSize()),
			m_client ? m_client->GetFullInfoText() : wxString(wxT("Unknown"))));
	if (m_client) {
		m_client->ChangeDownloadState(DS_ERROR);
	}
	PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, prefix
		+ wxString::Format(wxT("Client '%s' (Dest: %s) caused an error (%s). Disconnecting client!"),
			NameOrUnknown(m_client), m_client ? m_client->GetTCPDestination().GetShortHexText() : wxString(wxT("Unknown")),
			shown));
	CloseWithReason(wxT("Caught exception on CClientTCPSocket::ProcessPacket\n"));
	return false;
}

void CClientTCPSocket::OnClose(int errorCode)
{
	// The base class handles the close first; only then is the client told and the socket
	// destroyed.
	CEMSocket::OnClose(errorCode);
	CloseWithReason(errorCode != 0 ? wxString::Format(wxT("Closed: %u"), static_cast<unsigned>(errorCode))
								   : wxString(wxT("Close")));
}

// The branches choose the reason text, and the socket is closed at the end whatever the code was.
// Only an unknown protocol also puts the client into DS_ERROR. A socket already on its way out is
// ignored.
void CClientTCPSocket::OnError(int errorCode)
{
	if (m_forDeletion || IsDestroyed()) {
		return;
	}
	wxString reason;
	const CPeerClient* client = m_client;
	// These three codes share a subject that is built first and then completed by code. With no
	// client and code 0 the text becomes "A client closed connection."
	if (errorCode == 0 || errorCode == 7 || errorCode == LOST_EVENT_CODE) {
		if (client) {
			reason = (client->GetUserName().IsEmpty() ? wxString(wxT("An unnamed client"))
													  : wxT("Client '") + ShowControlCharacters(client->GetUserName()) + wxT("'"))
				+ wxString::Format(wxT(" (hashDest: %x)"), static_cast<unsigned>(client->GetDestinationCode()));
		} else {
			reason = wxT("A client ");
		}
		if (errorCode == 0) {
			reason += wxT("closed connection.");
		} else if (errorCode == LOST_EVENT_CODE) {
			reason += wxT(" caused a wxSOCKET_LOST event.");
		} else {
			reason += wxT("caused a socket blocking error.");
		}
	} else if (errorCode == PACKET_ERROR_UNKNOWN_PROTOCOL) {
		// A frame of a protocol no peer speaks.
		if (m_client) {
			m_client->ChangeDownloadState(DS_ERROR);
		}
		AddDebugLogLineN(LOGCAT_PACKET_PARSING_ERRORS,
			wxString::Format(wxT("%x : Unknown protocol from "), Identity()) + m_remote.GetShortHexText());
		reason = wxT("Unknown protocol");
	} else if (errorCode == PACKET_ERROR_BAD_LENGTH) {
		AddDebugLogLineN(LOGCAT_PACKET_PARSING_ERRORS,
			wxString::Format(wxT("%x : Frame length out of bounds from "), Identity()) + m_remote.GetShortHexText());
		reason = wxT("Invalid frame length");
	} else if (errorCode == OBFUSCATION_ERROR_HANDSHAKE || errorCode == OBFUSCATION_ERROR_PLAIN_REFUSED) {
		// The first bytes were neither a plain frame nor a handshake we
		// could follow.
		reason = errorCode == OBFUSCATION_ERROR_HANDSHAKE ? wxT("Obfuscation handshake failed")
														  : wxT("Plain connection refused while obfuscation is required");
		AddDebugLogLineN(LOGCAT_PACKET_PARSING_ERRORS,
			wxString::Format(wxT("%x : "), Identity()) + reason + wxT(" from ") + m_remote.GetShortHexText());
	} else if (theLogger.IsEnabled(LOGCAT_ED2K_CLIENT) && errorCode != 107) {
		if (client && !client->GetUserName().IsEmpty()) {
			reason = wxString::Format(wxT("OnError: Client '%s' (IP:%s) caused an error: %u. Disconnecting client!"),
				ShowControlCharacters(client->GetUserName()), client->GetTCPDestination().GetShortHexText(),
				static_cast<unsigned>(errorCode));
		} else if (client) {
			reason = wxString::Format(wxT("OnError: Unknown client (IP:%s) caused an error: %u. Disconnecting client!"),
				client->GetTCPDestination().GetShortHexText(), static_cast<unsigned>(errorCode));
		} else {
			reason = wxString::Format(
				wxT("OnError: A client caused an error or did something bad (error %u). Disconnecting client !"),
				static_cast<unsigned>(errorCode));
		}
	} else {
		reason = wxT("Error 107 (Transport endpoint is not connected)");
	}
	CloseWithReason(reason);
}

// ---- the eD2k dispatcher

bool CClientTCPSocket::ProcessPacket(uint8_t opcode, const uint8_t* payload, uint32_t size)
{
	// ProcessHello is the only handler that can create a client. Because of this check the others
	// reached from here may use m_client without testing it first. The thrown text is caught in
	// PacketReceived, which closes the stream.
	if (!m_client && opcode != OP_HELLO) {
		throw wxString::Format(wxT("%x : Asks for something without saying hello"), Identity());
	}
	if (m_client && m_client->IsHelloAnswerPending() && opcode != OP_HELLO && opcode != OP_HELLOANSWER) {
		LogHandshakeNotFinished();
	}
	switch (opcode) {
		case OP_HELLO:
			return ProcessHello(payload, size);
		case OP_HELLOANSWER:
			return ProcessHelloAnswer(payload, size);
		case OP_CHANGE_CLIENT_ID:
			return ProcessChangeClientId(payload, size);
		default:
			// Opcodes not matched above are offered to chat, then transfers, then browsing, and
			// the first to return true ends the search. A packet nobody takes is counted as
			// overhead here.
			if (ProcessChatPacket(OP_EDONKEYPROT, opcode, payload, size)) {
				return true;
			}
			if (ProcessTransferPacket(OP_EDONKEYPROT, opcode, payload, size)
				|| ProcessBrowsePacket(OP_EDONKEYPROT, opcode, payload, size)) {
				return true;
			}
			// The other opcodes arrive with the transfers, chat and browsing.
			CountOverhead(false, OVERHEAD_OTHER, size);
			PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				wxString::Format(wxT("Edonkey packet: unknown opcode: %i %x from "), static_cast<int>(opcode),
					static_cast<unsigned>(opcode)) + ClientDestinationText());
			return false;
	}
}

// Undoes what ProcessHello did for a stream that had no client. It is called before the client has
// been handed to the client list, so unlinking and destroying it is enough.
void CClientTCPSocket::DropNewClient()
{
	if (CPeerClient* client = m_client) {
		const CClientRef hold(client);
		SetClient(nullptr);
		client->Destroy();
	}
}

// Works in a fixed order: read the hello, refuse bad identities, merge with a client already
// known, and only then answer. A refused peer therefore gets no answer and does not enter the
// client list.
bool CClientTCPSocket::ProcessHello(const uint8_t* payload, uint32_t size)
{
	CountOverhead(false, OVERHEAD_OTHER, size);
	bool isNew = false;
	if (!m_client) {
		SetClient(new CPeerClient(this));
		// Remembers that the client was born here. A refusal must then drop it as well, while a
		// client that existed before is left to CloseWithReason.
		isNew = true;
	}
	CClientRef hold(m_client);
	PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
		wxT("Remote Client: OP_HELLO from ") + m_client->GetTCPDestination().GetShortHexText());

	// What this stream's client was known as before the hello.
	const CMD4Digest knownHash = m_client->HasValidHash() ? m_client->GetUserHash() : CMD4Digest();
	const CI2PAddress knownDestination = isNew ? CI2PAddress() : m_client->GetConnectDestination();

	bool extended = false;
	try {
		extended = m_client->HandleHello(payload, size);
	} catch (...) {
		// A client created for this hello is dropped before the exception goes on to
		// PacketReceived, which then closes a socket without one.
		if (isNew) {
			DropNewClient();
		}
		throw;
	}

	// A peer that presents our own user hash is refused whether or not its client is new, and
	// before it can be matched with a known client.
	if (m_client->HasValidHash() && m_client->GetUserHash() == CPreferenceStore::UserHash) {
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
			wxT("Refused a hello with our own user hash from ") + m_remote.GetShortHexText());
		if (isNew) {
			DropNewClient();
		}
		CloseWithReason(wxT("Client claims our own user hash"));
		return false;
	}

	// Paranoid check: the hello must name the user this stream's client
	// already stood for, at the destination it was reached at.
	if (CPreferenceStore::ParanoidFiltering && !isNew) {
		wxString reason;
		// The destination is compared only if the hashes raise no objection, so the log gives one
		// reason. Example: with no known hash and a known destination that differs from m_remote,
		// the second branch applies.
		if (!knownHash.IsEmpty() && m_client->GetUserHash() != knownHash) {
			reason = wxT("Client claims a different user hash from the one known for this stream: ")
				+ m_client->GetUserHash().Encode() + wxT(" / ") + knownHash.Encode();
		} else if (knownDestination.IsValid() && !IsSameDestination(knownDestination, m_remote)) {
			reason = wxT("Client claims a different Dest from the one we received the hello packet from: ")
				+ knownDestination.GetShortHexText() + wxT(" / ") + m_remote.GetShortHexText();
		}
		if (!reason.IsEmpty()) {
			AddDebugLogLineN(LOGCAT_ED2K_CLIENT, reason);
			CloseWithReason(wxT("Paranoid disconecting: ") + reason);
			return false;
		}
	}

	// This tests the destination code the client has after its hello, whereas IsRemoteFiltered
	// tests the address the stream came from. The two can differ.
	if (CPreferenceStore::IpFilterClients && g_app && g_app->ipFilter
		&& g_app->ipFilter->IsFiltered(m_client->GetDestinationCode())) {
		if (isNew) {
			DropNewClient();
		}
		CloseWithReason(wxT("IPFilter"));
		return false;
	}

	if (CClientList* list = AppClientList()) {
		CPeerClient* client = m_client;
		// A user hash connected at another destination leaves this client
		// one of its own: it is answered, and the hello marked it as not
		// holding what the hash stands for until it is identified.
		if (list->AttachToKnownClient(client, this)) {
			// A changed pointer means the list found a known client for this peer and put it in
			// place of ours. The hello was read into the old object, so it is read again into the
			// known one, and hold moves along to keep that one alive.
			if (client != hold.Get()) {
				hold = CClientRef(client);
				extended = client->HandleHello(payload, size);
			}
		} else {
			// Nobody matched, so the client enters the list now, after all refusals are behind it.
			list->AddClient(m_client);
			m_client->SetCommentDirty(true);
		}
	}
	// Attaching may have left the socket without a client, and then there is nobody to answer. The
	// tests further down are there for the same reason: each send can cost us the client.
	if (!m_client) {
		return true;
	}

	VeskNotify::DispatchWithClientAndItemType(VeskNotify::RefreshSharedPeerRows, m_client->GetECID(), AVAILABLE_SOURCE);

	// The peer's software hint says it knows the info packet, but its hello was not of the
	// extended kind. Our info is therefore sent separately, ahead of the answer.
	if (m_client->GetHashSoftwareHint() == SOFT_PEXIL && !extended) {
		m_client->SendPexilInfo(false, false);
	}
	if (m_client) {
		m_client->AnswerHello();
	}
	if (m_client && m_client->HasFlag(PEER_OS_INFO)) {
		m_client->SendPexilInfo(false, true);
	}
	if (m_client) {
		PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Hello answered: ") + m_client->GetFullInfoText()
			+ wxString::Format(wxT(" (user hash %s, dest code %x)"), m_client->GetUserHash().Encode(),
				static_cast<unsigned>(m_client->GetDestinationCode())));
		m_client->OnConnectionEstablished();
	}
	// The same test follows each packet handled here that can raise the count, so the completion
	// step runs after whichever one brings it to 3.
	if (m_client && m_client->GetInfoPacketsReceived() == 3) {
		m_client->OnInfoPacketsComplete();
	}
	return true;
}

// Needs a client, which ProcessPacket guarantees for every opcode but OP_HELLO.
bool CClientTCPSocket::ProcessHelloAnswer(const uint8_t* payload, uint32_t size)
{
	CountOverhead(false, OVERHEAD_OTHER, size);
	const CClientRef hold(m_client);
	PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
		wxT("Remote Client: OP_HELLOANSWER from ") + m_client->GetTCPDestination().GetShortHexText());
	const CMD4Digest knownHash = m_client->HasValidHash() ? m_client->GetUserHash() : CMD4Digest();
	CMemFile data(payload, size);
	m_client->ReadHelloBody(data);
	// Reached only if ReadHelloBody did not throw, so a broken answer leaves the handshake
	// unfinished.
	m_client->SetHelloAnswerPending(false);
	// Only the hash is compared here, not the destination as in ProcessHello. Without a hash known
	// beforehand there is nothing to contradict.
	if (CPreferenceStore::ParanoidFiltering && !knownHash.IsEmpty() && m_client->GetUserHash() != knownHash) {
		const wxString reason = wxT("Client claims a different user hash from the one known for this stream: ")
			+ m_client->GetUserHash().Encode() + wxT(" / ") + knownHash.Encode();
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT, reason);
		CloseWithReason(wxT("Paranoid disconecting: ") + reason);
		return false;
	}
	if (m_client && m_client->GetInfoPacketsReceived() == 3) {
		m_client->OnInfoPacketsComplete();
	}
	if (m_client) {
		PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("Hello answer received: ") + m_client->GetFullInfoText()
			+ wxString::Format(wxT(" (user hash %s, dest code %x)"), m_client->GetUserHash().Encode(),
				static_cast<unsigned>(m_client->GetDestinationCode())));
		m_client->OnConnectionEstablished();
	}
	if (m_client) {
		VeskNotify::DispatchWithClientAndItemType(
			VeskNotify::RefreshSharedPeerRows, m_client->GetECID(), AVAILABLE_SOURCE);
	}
	return true;
}

// A peer that moved to another server tells us under which destination it
// is known now. A peer speaks only for itself: a destination of its own is
// taken only when it is the very one its stream comes from (all of it, not
// just the code, which a peer can choose), and a server only when we know
// it. The null destination (a user known through its server) needs the
// known server.
bool CClientTCPSocket::ProcessChangeClientId(const uint8_t* payload, uint32_t size)
{
	const CClientRef hold(m_client);
	PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
		wxT("Remote Client: OP_CHANGE_CLIENT_ID from ") + m_client->GetTCPDestination().GetShortHexText());
	CountOverhead(false, OVERHEAD_OTHER, size);
	CMemFile data(payload, size);
	const CI2PAddress userId = data.ReadAddress();
	const CI2PAddress server = data.ReadAddress();
	// Both addresses are read before either is stored, so a read that throws leaves the client
	// unchanged.
	const bool knownServer = g_app && g_app->serverList && g_app->serverList->GetServerByUDPDestination(server);
	// The null destination and the server are stored together or not at all, since such a user can
	// be reached only through that server.
	if (userId.hashCode() == 0) {
		if (knownServer) {
			m_client->SetUserIdDestination(userId);
			m_client->SetServerDestination(server);
		}
	} else if (IsSameDestination(userId, m_client->GetPeerDestination())) {
		m_client->SetUserIdDestination(userId);
		// With an unknown server the peer's own destination is still taken, and the old server is
		// kept.
		if (knownServer) {
			m_client->SetServerDestination(server);
		}
	}
	// A claim that was not accepted is ignored without an error, and the stream stays open.
	return true;
}

// ---- the extended and ED2Kv2 dispatchers

namespace {

// Packets that need the hello exchange done are refused before it.
void RefuseBeforeHandshake(const CPeerClient& client, const wxChar* name)
{
	// The exception ends in PacketReceived, which sets DS_ERROR and closes the stream, so an early
	// packet costs the peer its connection.
	if (client.IsHelloAnswerPending()) {
		LogHandshakeNotFinished();
		throw wxString(wxT("Client send ")) + name + wxT(" before finishing handshake");
	}
}

bool IsClientBanned(const CPeerClient& client)
{
	// Either sign is enough: the client's own upload state or a ban on its destination code in the
	// client list. Without a list only the state counts.
	CClientList* list = AppClientList();
	return client.GetUploadState() == US_BANNED || (list && list->IsAddressBanned(client.GetDestinationCode()));
}

} // namespace

bool CClientTCPSocket::ProcessExtendedPacket(uint8_t opcode, const uint8_t* payload, uint32_t size)
{
	if (!m_client) {
		throw wxString(wxT("Unknown clients sends extended protocol packet"));
	}
	// Handlers may drop m_client, so it is tested again after such calls; this reference keeps the
	// object itself alive until the switch is left.
	const CClientRef hold(m_client);
	switch (opcode) {
		case OP_PEXILINFO:
			CountOverhead(false, OVERHEAD_OTHER, size);
			// True means the packet carried only OS information, which gets no reply and no
			// completion check.
			if (m_client->HandlePexilInfo(payload, size)) {
				PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxT("Remote Client: OP_PEXILINFO is an OS_INFO"));
			} else {
				PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
					wxT("Remote Client: OP_PEXILINFO from ") + m_client->GetTCPDestination().GetShortHexText());
				if (m_client && m_client->GetInfoPacketsReceived() == 3) {
					m_client->OnInfoPacketsComplete();
				}
				if (m_client) {
					// The first argument is true here and false in ProcessHello, where we open the
					// exchange. OP_PEXILINFOANSWER below sends nothing back, so two peers do not
					// answer each other forever.
					m_client->SendPexilInfo(true, false);
				}
			}
			return true;
		case OP_PEXILINFOANSWER:
			CountOverhead(false, OVERHEAD_OTHER, size);
			PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				wxT("Remote Client: OP_PEXILINFOANSWER from ") + m_client->GetTCPDestination().GetShortHexText());
			m_client->HandlePexilInfo(payload, size);
			if (m_client && m_client->GetInfoPacketsReceived() == 3) {
				m_client->OnInfoPacketsComplete();
			}
			return true;
		case OP_PUBLICKEY:
			PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				wxT("Remote Client: OP_PUBLICKEY from ") + m_client->GetTCPDestination().GetShortHexText());
			// A banned client's key is ignored before the handshake check, so it is neither
			// processed nor treated as an error.
			if (IsClientBanned(*m_client)) {
				return true;
			}
			RefuseBeforeHandshake(*m_client, wxT("OP_PUBLICKEY"));
			m_client->ProcessPublicKeyPacket(payload, size);
			return true;
		case OP_SIGNATURE:
			PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				wxT("Remote Client: OP_SIGNATURE from ") + m_client->GetTCPDestination().GetShortHexText());
			RefuseBeforeHandshake(*m_client, wxT("OP_SIGNATURE"));
			m_client->HandleSignature(payload, size);
			return true;
		case OP_SECIDENTSTATE:
			PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				wxT("Remote Client: OP_SECIDENTSTATE from ") + m_client->GetTCPDestination().GetShortHexText());
			RefuseBeforeHandshake(*m_client, wxT("OP_SECIDENTSTATE"));
			m_client->HandleSecIdentState(payload, size);
			if (m_client) {
				// The result chooses what we send: 1 gives the signature alone, 2 gives the public
				// key and then the signature, and other values send nothing. The key goes first so
				// that the peer has it when the signature arrives.
				const int32_t request = m_client->CheckSecIdentCapability();
				if (request == 1) {
					m_client->SendSignature();
				} else if (request == 2) {
					m_client->SendPublicKey();
					if (m_client) {
						m_client->SendSignature();
					}
				}
			}
			return true;
		default:
			// Source exchange is tried first, then chat, transfers and browsing. The latter three
			// also serve ProcessPacket, so they are told the protocol to keep equal opcodes apart.
			if (ProcessExchangePacket(opcode, payload, size)) {
				return true;
			}
			if (ProcessChatPacket(OP_PEXILPROT, opcode, payload, size)) {
				return true;
			}
			if (ProcessTransferPacket(OP_PEXILPROT, opcode, payload, size)
				|| ProcessBrowsePacket(OP_PEXILPROT, opcode, payload, size)) {
				return true;
			}
			CountOverhead(false, OVERHEAD_OTHER, size);
			PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
				wxString::Format(wxT("Pexil packet : unknown opcode: %i %x from "), static_cast<int>(opcode),
					static_cast<unsigned>(opcode)) + ClientDestinationText());
			// An unknown opcode still returns true here, while ProcessPacket returns false for
			// one.
			return true;
	}
}

bool CClientTCPSocket::ProcessV2Packet(uint8_t opcode, const uint8_t* payload, uint32_t size)
{
	if (!m_client) {
		throw wxString(wxT("Unknown clients sends extended ED2Kv2 protocol packet"));
	}
	// Only the transfer code is offered packets of this protocol. What it does not take is counted
	// as overhead, logged and otherwise ignored.
	if (ProcessTransferPacket(OP_ED2KV2PROT, opcode, payload, size)) {
		return true;
	}
	// Block requests and queue ranks in this form arrive with the
	// transfers.
	CountOverhead(false, OVERHEAD_OTHER, size);
	PEER_DEBUG(LOGCAT_REMOTE_CLIENT_PROTOCOL,
		wxString::Format(wxT("ED2Kv2 packet : unknown opcode: %i %x from "), static_cast<int>(opcode),
			static_cast<unsigned>(opcode)) + ClientDestinationText());
	return true;
}

// ---- the handler

CClientTCPSocketHandler::CClientTCPSocketHandler()
{
	Bind(wxEVT_I2P_SOCKET, &CClientTCPSocketHandler::HandleSocketEvent, this);
}

CClientTCPSocketHandler& CClientTCPSocketHandler::Get()
{
	// One handler serves all sockets and is created when the first of them is constructed. The
	// event's object, not the handler, tells which socket is meant.
	static CClientTCPSocketHandler handler;
	return handler;
}

void CClientTCPSocketHandler::HandleSocketEvent(CI2PSocketEvent& event)
{
	const wxObject* object = event.GetEventObject();
	if (!object) {
		PEER_DEBUG(LOGCAT_ED2K_CLIENT, wxT("received bad wxSocketEvent"));
		return;
	}
	// A socket deleted since the event was queued is not looked at.
	CClientTCPSocket* socket = CClientTCPSocket::FindLive(object);
	if (!socket || socket->IsMarkedForDeletion() || socket->IsDestroyed()) {
		return;
	}
	// Keeps the client alive for the whole event, since any of the calls below may unlink or
	// destroy it.
	const CClientRef hold(socket->GetClient());
	switch (event.GetSocketEvent()) {
		case wxSOCKET_INPUT:
			socket->OnReceive(0);
			break;
		case wxSOCKET_OUTPUT:
			socket->OnSend(0);
			break;
		case wxSOCKET_CONNECTION: {
			const wxSocketError error = socket->LastError();
			// A pending "would block" is normal for a non-blocking connect and does not count as a
			// failure. OnConnectResult then gets 0 and sends the hello.
			const bool failed = socket->Error() && error != wxSOCKET_NOERROR && error != wxSOCKET_WOULDBLOCK;
			socket->OnConnectResult(failed ? static_cast<int>(error) : 0);
			break;
		}
		case wxSOCKET_LOST:
			// A lost connection goes through OnError with its own code, so that the reason text
			// can name the event.
			socket->OnError(LOST_EVENT_CODE);
			break;
		default:
			break;
	}
}
