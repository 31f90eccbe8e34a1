/*
 * Drives one stream to a server from lookup to close. ConnectTo keeps a private copy of the server
 * and finds its destination, at once or by an asynchronous lookup; OnHostnameResolved then filters
 * it and opens the stream, and socket events arrive through one shared handler. A received packet
 * is unpacked if needed and dispatched by opcode in ProcessPacket, whose handlers report bad
 * content by throwing. Progress and failure pass through SetConnectionState to the manager. Two
 * server objects are in play: the socket's own copy, which takes the login data, and the list's
 * record, looked up afresh, which takes what the user sees.
 */
#include "servers/ServerSocket.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "base/Exceptions.h"
#include "base/FileHelpers.h"
#include "base/Format.h"
#include "base/Hash.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "net/AsyncDNS.h"
#include "net/I2PSocketBase.h"
#include "net/Packet.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "servers/ServerSearchReceiver.h"
#include "servers/ServerCounts.h"

#include <wx/intl.h>
#include <wx/tokenzr.h>

#include <algorithm>
#include <memory>

using namespace VeskNotify;

namespace {

// The origin of sources a connected server named.
constexpr uint32_t SOURCE_FROM_LOCAL_SERVER = 1;

void DebugServers(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_SERVERS, text);
}

// A server message line for the server messages of the session (which
// also logs it).
void ShowServerMessage(const wxString& line)
{
	// Without an application there is no session to hold the line, so it goes to the log alone.
	if (g_app) {
		g_app->AddServerMessage(line);
	} else {
		AddLogLineN((CTextFormatter(_("ServerMessage: %s")) % line).GetString());
	}
}

// Errors a handler raises besides the packet exceptions.
struct HandlerError {
	wxString text;
};

// Puts the value together byte by byte, lowest first, so neither alignment nor host byte order
// matters: 01 02 00 00 gives 0x0201, or 513. The caller must have checked that four bytes are
// there.
uint32_t ReadU32(const uint8_t* p)
{
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
		| (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// Handler and event id are set before notification is switched on, so that no event comes up
// without a receiver. Both pointers are borrowed: the socket deletes neither the manager nor the
// list.
CServerSocket::CServerSocket(CServerConnectionManager* manager, CServerList* list)
	: m_manager(manager)
	, m_list(list)
{
	SetEventHandler(CServerSocketHandler::Instance(), CServerSocketHandler::EventId());
	// These four flags match the four cases in HandleSocketEvent; a kind of event left out here
	// would not arrive there.
	SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	Notify(true);
}

CServerSocket::~CServerSocket()
{
	// Stops notification while the members are still whole.
	Notify(false);
}

// The application's list is asked for on each call instead of being stored, so the answer can be
// null and callers have to check it.
CServerList* CServerSocket::List() const
{
	if (m_list) {
		return m_list;
	}
	return g_app ? g_app->serverList : nullptr;
}

// Finds the list's own record by the address text of the copy. The server may have left the list
// while the connection runs, so the result can be null, and callers fetch it again for each packet
// rather than keep it.
CServer* CServerSocket::ListRecord() const
{
	CServerList* list = List();
	return (list && m_server) ? list->GetServerByAddress(m_server->GetAddressText()) : nullptr;
}

// The copy frees the socket from the lifetime of the list's record, but changes to one do not
// reach the other; what both need must be written to both. The separate name stays as it was at
// this moment, even if the record is renamed later.
void CServerSocket::SetServerCopy(const CServer& server)
{
	m_server.reset(new CServer(server));
	m_serverName = server.name;
}

CI2PAddress CServerSocket::GetServerDestination() const
{
	return m_server ? m_server->GetConnectDestination() : CI2PAddress::null;
}

void CServerSocket::ConnectTo(const CServer& server, bool noObfuscation)
{
	DebugServers(wxT("Trying to connect"));
	SetServerCopy(server);
	m_noObfuscation = noObfuscation;
	// Set before the destination is dealt with, because the direct call below can already fail and
	// set a lower state, which must not be overwritten. This state itself is not reported to the
	// manager.
	SetConnectionState(CS_CONNECTING);
	// A server with a dynamic name is looked up even if a destination is stored, since the name
	// may lead elsewhere by now. Without such a name a valid destination saves the lookup.
	if (m_server->dynamicName.empty() && m_server->GetConnectDestination().IsValid()) {
		OnHostnameResolved(m_server->GetConnectDestination());
		return;
	}
	// Raised before the lookup starts, because OnHostnameResolved lowers it; raised afterwards, it
	// could stay up past a quick answer.
	m_lookupPending = true;
	CAsyncDNS* lookup = new CAsyncDNS(m_server->GetAddressText(), CAsyncDNS::SERVER_LOOKUP, this);
	lookup->Run();
}

// Second half of ConnectTo, reached directly or from the lookup. Its failure paths hand the socket
// to the manager's DestroySocket, so a caller should not use the socket after this returns.
void CServerSocket::OnHostnameResolved(const CI2PAddress& destination)
{
	m_lookupPending = false;
	if (!destination.IsValid()) {
		AddLogLineC((CTextFormatter(_("Could not solve dns for server %s: Unable to connect!"))
			% ShowControlCharacters(m_server ? m_server->GetAddressText() : wxString())).GetString());
		// OnConnect treats reasons above 4 as a dead server, so 5 yields CS_SERVERDEAD and the
		// teardown there.
		OnConnect(5);
		return;
	}
	// The check stands here and not in ConnectTo because the destination behind a name is known
	// only now, and it has to come before any stream is opened.
	if (CPreferenceStore::IpFilterServers && g_app && g_app->ipFilter
		&& g_app->ipFilter->IsFiltered(destination.hashCode(), true)) {
		AddLogLineC((CTextFormatter(_("Server IP %s (%s) is filtered.  Not connecting."))
			% destination.GetShortHexText() % ShowControlCharacters(m_server->GetAddressText())).GetString());
		// Set before the state is reported, so that a manager asking IsEnded during the failure
		// report already gets true. DestroySocket comes last and is followed by a return, as
		// nothing here may touch the socket after it.
		m_ended = true;
		SetConnectionState(CS_SERVERDEAD);
		if (m_manager) {
			m_manager->DestroySocket(this);
		}
		return;
	}
	const bool obfuscate = !m_noObfuscation && IsClientCryptLayerRequested() && m_server->tcpObfuscationPort != 0
		&& m_server->AcceptsObfuscatedStream();
	const wxString note = obfuscate ? wxString(_("using protocol obfuscation.")) : wxString();
	// Has to precede Connect, so that the choice holds from the first byte of the stream.
	ConfigureObfuscation(nullptr, obfuscate, true);
	// No port takes part in the connection, so the port field of the message is filled with 0.
	AddLogLineN((CTextFormatter(_("Connecting to %s (%s - %s:%i) %s")) % ShowControlCharacters(m_serverName)
		% destination.GetShortHexText() % m_server->GetBase64Destination().Left(16) % 0 % note).GetString());
	DebugServers((CTextFormatter(wxT("Server %s(%s)")) % m_server->GetAddressText() % destination.GetDestinationText())
			.GetString());
	// Starts the activity clock at the attempt; otherwise a socket still connecting would look
	// idle since tick 0.
	m_lastActivity = static_cast<uint32_t>(GetServerTicks());
	Connect(destination);
}

// The state is stored before the manager is told, so its callbacks read the new value. They run
// inside this call, before the caller goes on, which is why callers finish their own bookkeeping
// first where the manager depends on it.
void CServerSocket::SetConnectionState(int8_t state)
{
	m_state = state;
	if (!m_manager) {
		return;
	}
	if (state < CS_CONNECTING) {
		m_manager->OnConnectionFailed(this);
	} else if (state == CS_CONNECTED || state == CS_WAITFORLOGIN) {
		m_manager->OnConnectionEstablished(this);
	}
}

void CServerSocket::SendPacket(CProtocolPacket* packet, bool owned, bool control, uint32_t actualPayloadSize)
{
	// Only the low 32 bits of the tick count are kept, so an age must be computed by unsigned
	// 32-bit subtraction, which stays right across a wrap.
	m_lastActivity = static_cast<uint32_t>(GetServerTicks());
	CEMSocket::SendPacket(packet, owned, control, actualPayloadSize);
}

void CServerSocket::HandleSocketEvent(CI2PSocketEvent& event)
{
	switch (event.GetSocketEvent()) {
		case wxSOCKET_INPUT:
			// Before the login is complete, data is welcome only while the manager is still
			// connecting: CS_WAITFORLOGIN passes during an attempt and ends the socket after it.
			// Without a manager the data is read in any state.
			if (m_state != CS_CONNECTED && m_manager && !m_manager->IsConnecting()) {
				// Late data of an attempt given up.
				m_manager->DestroySocket(this);
				// The socket has been given up, so neither the time stamp nor OnReceive may
				// follow.
				return;
			}
			m_lastActivity = static_cast<uint32_t>(GetServerTicks());
			OnReceive(0);
			break;
		case wxSOCKET_OUTPUT:
			OnSend(0);
			break;
		case wxSOCKET_CONNECTION:
			OnConnect(0);
			break;
		case wxSOCKET_LOST:
			OnClose(LastError());
			break;
		default:
			break;
	}
}

// Reached with 0 from the socket event and with 5 from a failed lookup. A nonzero reason ends the
// attempt and gives the socket up.
void CServerSocket::OnConnect(int reason)
{
	if (reason != 0) {
		// Reason 3 and those above 4 mean a dead server; the others, such as 1, 2 and 4, count as
		// a fatal error.
		SetConnectionState((reason == 3 || reason > 4) ? CS_SERVERDEAD : CS_FATALERROR);
		m_ended = true;
		if (m_manager) {
			m_manager->DestroySocket(this);
		}
		return;
	}
	// For a server known by name, the peer of the open stream shows where the name leads now. That
	// address becomes the datagram destination in the copy and in the record, since neither
	// follows the other.
	if (m_server && !m_server->dynamicName.empty()) {
		CI2PAddress peer;
		if (GetPeer(peer)) {
			m_server->udpDestination = peer;
			if (CServer* record = ListRecord()) {
				record->udpDestination = peer;
			} else {
				DebugServers(wxT("theApp->serverlist->GetServerByAddress() returned NULL"));
				return;
			}
		}
	}
	// The open stream is reported to the manager as established, but CS_CONNECTED follows only
	// when ProcessLoginAnswer has seen a valid client id.
	SetConnectionState(CS_WAITFORLOGIN);
}

void CServerSocket::OnClose(int errorCode)
{
	DebugServers((CTextFormatter(wxT("Error in serversocket: %s(%s): %u")) % ShowControlCharacters(m_serverName)
		% (m_server ? m_server->GetBase64Destination() : wxString()) % static_cast<unsigned>(errorCode)).GetString());
	// The base closes first, so the manager finds the stream already shut when the state change
	// makes it react.
	CEMSocket::OnClose(errorCode);
	SetConnectionState(CS_DISCONNECTED);
}

// Returns true on every path: a packet that cannot be unpacked or has an unknown protocol is
// logged, counted and dropped, and the connection stays up.
bool CServerSocket::PacketReceived(CProtocolPacket* packet)
{
	DebugServers((CTextFormatter(wxT("Server: Packet Received: Prot %x, Opcode %x, Length %u"))
		% static_cast<unsigned>(packet->GetProtocol()) % static_cast<unsigned>(packet->GetOpCode())
		% packet->GetPacketSize()).GetString());
	uint8_t protocol = packet->GetProtocol();
	if (protocol == OP_PACKEDPROT) {
		// The limit bounds the memory that a small packed packet can claim when it inflates.
		if (!packet->Unpack(UnpackLimit)) {
			AddDebugLogLineN(LOGCAT_ZLIB,
				(CTextFormatter(wxT("Failed to decompress server TCP packet: protocol=0x%02x  opcode=0x%02x  size=%u"))
					% static_cast<unsigned>(protocol) % static_cast<unsigned>(packet->GetOpCode())
					% packet->GetPacketSize()).GetString());
			// Dropped packets are counted on the spot because they do not reach ProcessPacket,
			// where the counting is done per opcode.
			ServerCounts::CountReceived(packet->GetPacketSize());
			return true;
		}
		// Once unpacked, the content takes the same path as a packet that was sent plain.
		protocol = OP_EDONKEYPROT;
	}
	if (protocol == OP_EDONKEYPROT) {
		ProcessPacket(packet->GetPacketSize(), packet->GetPayload(), packet->GetOpCode());
		return true;
	}
	DebugServers((CTextFormatter(wxT("Received server TCP packet with unknown protocol: protocol=0x%02x  opcode=0x%02x  size=%u"))
		% static_cast<unsigned>(protocol) % static_cast<unsigned>(packet->GetOpCode()) % packet->GetPacketSize())
			.GetString());
	ServerCounts::CountReceived(packet->GetPacketSize());
	return true;
}

// Runs the handler for one opcode. A handler returns early to ignore a packet quietly and throws
// to declare it broken; the catch blocks log the latter, and the code after them decides whether
// the connection survives.
bool CServerSocket::ProcessPacket(uint32_t size, const uint8_t* payload, uint8_t opcode)
{
	static const uint8_t empty = 0;
	// An empty packet can come without a payload. Pointing at one static byte with size 0 lets the
	// handlers do their size checks and pointer arithmetic without testing for null.
	if (payload == nullptr) {
		payload = &empty;
		size = 0;
	}
	try {
		DebugServers(wxT("Processing Server Packet: "));
		switch (opcode) {
			case OP_REJECT:
				DebugServers(wxT("Server: OP_REJECT"));
				AddLogLineN(_("Server rejected last command"));
				break;
			case OP_SERVERLIST:
				DebugServers(wxT("Server: OP_SERVERLIST"));
				ProcessServerList(size, payload);
				break;
			case OP_SEARCHRESULT: {
				DebugServers(wxT("Server: OP_SEARCHRESULT"));
				ServerCounts::CountReceived(size);
				IServerSearchReceiver* receiver = GetServerSearchReceiver();
				if (receiver) {
					// The answer is credited to the manager's current server, not to this socket's
					// copy; without a current server the null address is passed on.
					const CServer* current = m_manager ? m_manager->GetCurrentServer() : nullptr;
					const CI2PAddress server = current ? current->GetConnectDestination() : CI2PAddress::null;
					receiver->ReadServerSearchAnswer(payload, size, server);
					receiver->OnLocalSearchFinished();
				}
				break;
			}
			case OP_SERVERSTATUS: {
				DebugServers(wxT("Server: OP_SERVERSTATUS"));
				// Users take bytes 0 to 3 and files bytes 4 to 7. A shorter packet throws and so
				// ends the connection, as this opcode is not exempt below.
				if (size < 8) {
					throw HandlerError{wxT("Invalid server status packet")};
				}
				if (CServer* record = ListRecord()) {
					record->users = ReadU32(payload);
					record->files = ReadU32(payload + 4);
					RefreshServerRow(record);
				}
				if (g_app) {
					g_app->ReportNetworkSize();
				}
				break;
			}
			case OP_CALLBACKREQUESTED:
				DebugServers(wxT("Server: OP_CALLBACKREQUESTED"));
				ServerCounts::CountReceived(size);
				ProcessCallbackRequest(size, payload);
				break;
			case OP_CALLBACK_FAIL:
				DebugServers(wxT("Server: OP_CALLBACK_FAIL"));
				break;
			case OP_SERVERMESSAGE:
				DebugServers(wxT("Server: OP_SERVERMESSAGE"));
				ServerCounts::CountReceived(size);
				ProcessServerMessage(size, payload);
				break;
			case OP_IDCHANGE:
				DebugServers(wxT("Server: OP_IDCHANGE"));
				ServerCounts::CountReceived(size);
				ProcessLoginAnswer(size, payload);
				break;
			case OP_SERVERIDENT:
				DebugServers(wxT("Server: OP_SERVERIDENT"));
				ServerCounts::CountReceived(size);
				ProcessServerIdent(size, payload);
				break;
			case OP_FOUNDSOURCES:
			case OP_FOUNDSOURCES_OBFU:
				DebugServers(wxT("Server: OP_FOUNDSOURCES"));
				ServerCounts::CountReceived(size);
				// Both opcodes share one handler; the flag tells the reader of the sources which
				// of them came.
				ProcessFoundSources(size, payload, opcode == OP_FOUNDSOURCES_OBFU);
				break;
			// An unknown opcode is only logged, so a server that speaks extensions keeps its
			// connection.
			default:
				AddDebugLogLineN(LOGCAT_PACKET_PARSING_ERRORS,
					(CTextFormatter(wxT("Unknown server packet with OPcode %x")) % static_cast<unsigned>(opcode))
						.GetString());
				break;
		}
		return true;
	} catch (const CInvalidPacket& e) {
		AddLogLineN((CTextFormatter(_("Bogus packet received from server: %s")) % e.what()).GetString());
	} catch (const CEOFException& e) {
		AddLogLineN((CTextFormatter(_("Bogus packet received from server: %s")) % e.what()).GetString());
	} catch (const CSafeIOException& e) {
		AddLogLineN((CTextFormatter(_("Bogus packet received from server: %s")) % e.what()).GetString());
	} catch (const HandlerError& e) {
		AddLogLineN((CTextFormatter(_("Unhandled error while processing packet from server: %s")) % e.text).GetString());
	} catch (const wxString& e) {
		AddLogLineN((CTextFormatter(_("Unhandled error while processing packet from server: %s")) % e).GetString());
	}
	// Search answers and found sources are worth nothing broken, but are no
	// reason to leave the server.
	if (opcode != OP_SEARCHRESULT && opcode != OP_FOUNDSOURCES) {
		SetConnectionState(CS_DISCONNECTED);
	}
	return true;
}

// The packet is one count byte followed by that many raw destinations. Its length is checked
// before the first one is read: a count of 2 needs 1 + 2 * RAW_SIZE bytes. Extra bytes are
// ignored, and a packet that is too short is dropped without closing the connection.
void CServerSocket::ProcessServerList(uint32_t size, const uint8_t* payload)
{
	if (size < 1) {
		return;
	}
	const uint32_t count = payload[0];
	if (size < 1 + CI2PAddress::RAW_SIZE * count) {
		return;
	}
	if (!CPreferenceStore::AddServerListFromServer) {
		// Not asked for: a server may not fill the list on its own.
		DebugServers(wxT("Server list from the server ignored: not asked for"));
		return;
	}
	CServerList* list = List();
	if (!list) {
		return;
	}
	CMemFile data(payload + 1, size - 1);
	uint32_t added = 0;
	for (uint32_t i = 0; i < count; ++i) {
		const CI2PAddress destination = data.ReadAddress();
		std::unique_ptr<CServer> server(new CServer(destination));
		// A bare destination carries no name, so its short text stands in for one.
		server->name = destination.GetShortHexText();
		// The list takes the server over only when it returns true, and release then keeps the
		// pointer from deleting it. After a refusal the entry is freed at the end of the round.
		if (list->AddServerAndShow(server.get(), false)) {
			server.release();
			++added;
		}
	}
	if (added > 0) {
		AddLogLineN((CTextFormatter(wxPLURAL("Received %d new server", "Received %d new servers", added)) % added)
				.GetString());
	}
	list->SaveServerMet();
	AddLogLineN(_("Saving of server-list completed."));
}

// Connects to a peer the server names. The packet holds the destination, a 16-bit value and,
// optionally, an option byte with a 16-byte user hash.
void CServerSocket::ProcessCallbackRequest(uint32_t size, const uint8_t* payload)
{
	if (size < CI2PAddress::RAW_SIZE + 2) {
		return;
	}
	CMemFile data(payload, size);
	const CI2PAddress destination = data.ReadAddress();
	// Read only to move on to the optional part.
	data.ReadUInt16();
	// The option byte and the hash count only together: 19 bytes must follow the destination. With
	// fewer, the peer is treated as one reported without a hash.
	const bool hasHash = size >= CI2PAddress::RAW_SIZE + 2 + 1 + 16;
	uint8_t options = 0;
	CMD4Digest hash;
	if (hasHash) {
		options = data.ReadUInt8();
		hash = data.ReadHash();
	}
	if (!g_app || !g_app->clientList || !destination.IsValid()) {
		return;
	}
	// A known client is reused, so a repeated request does not add the same peer twice.
	CPeerClient* client = g_app->clientList->FindByDestCode(destination.hashCode());
	if (client == nullptr) {
		client = new CPeerClient(destination, CI2PAddress::null, nullptr, 0);
		g_app->clientList->AddClient(client);
	}
	if (hasHash) {
		// A client without a hash takes the reported hash and options, and an equal hash just
		// renews the options. If the hashes differ, the stored one stays and the three crypt flags
		// are cleared, since the reported options belong to another hash.
		if (!client->HasValidHash()) {
			client->AssignUserHash(hash);
			client->ApplyConnectOptionBits(options);
		} else if (client->GetUserHash() == hash) {
			client->ApplyConnectOptionBits(options);
		} else {
			client->SetFlag(PEER_REQUESTS_CRYPT | PEER_SUPPORTS_CRYPT | PEER_REQUIRES_CRYPT, false);
			DebugServers(wxT("Reported Userhash from OP_CALLBACKREQUESTED differs with our stored hash"));
		}
	}
	// Within the connection limit; a refused client may be gone afterwards.
	client->TryToConnect(false);
}

void CServerSocket::ProcessServerMessage(uint32_t size, const uint8_t* payload)
{
	// A message shorter than its length field carries no text.
	if (size <= 2) {
		return;
	}
	// The first two bytes are the length field. It is skipped and the length is taken from the
	// packet size instead, so a wrong field cannot lead past the end.
	const wxString text(reinterpret_cast<const char*>(payload + 2), wxConvLibc, size - 2);
	CServer* record = ListRecord();
	const uint32_t code = m_server ? m_server->GetConnectDestination().hashCode() : 0;
	// This mode splits at either character and yields no empty lines: "a\r\n\r\nb" gives "a" and
	// "b".
	wxStringTokenizer lines(text, wxT("\r\n"), wxTOKEN_STRTOK);
	while (lines.HasMoreTokens()) {
		const wxString line = lines.GetNextToken();
		bool show = true;
		if (line.StartsWith(wxT("server version"))) {
			// "server version" has 14 characters, so 15 also skips the separator: "server version
			// 17.15" gives "17.15". At most 64 characters are kept.
			wxString version = line.Mid(15, 64);
			version.Trim(true);
			if (record) {
				record->version = version;
				RefreshServerRow(record);
			}
		} else if (line.StartsWith(wxT("ERROR"))) {
			AddLogLineN((CTextFormatter(_("Error: %s  - %x"))
				% ShowControlCharacters(record ? record->name : wxString(_("Server"))) % code).GetString());
			show = false;
		} else if (line.StartsWith(wxT("WARNING"))) {
			AddLogLineN((CTextFormatter(_("Warning: %s - %x"))
				% ShowControlCharacters(record ? record->name : wxString(_("Server"))) % code).GetString());
			show = false;
		}
		const int marker = line.Find(wxT("[pxDynIP: "));
		if (marker != wxNOT_FOUND) {
			// The position counts from the marker, whose text is 10 characters long. "[pxDynIP:
			// my.host]" puts the bracket at 17, leaving a name of 17 - 10 = 7 characters;
			// "[pxDynIP: ]" puts it at 10 and is passed over.
			const int close = line.Mid(marker).Find(wxT("]"));
			if (close != wxNOT_FOUND && close > 10) {
				wxString name = line.Mid(marker + 10, close - 10);
				name.Trim(true);
				if (!name.empty()) {
					// The name goes to the record and to the socket's copy alike, because the copy
					// does not follow the record.
					if (record) {
						record->dynamicName = name;
						RefreshServerRow(record);
					}
					if (m_server) {
						m_server->dynamicName = name;
					}
				}
			}
		}
		if (show) {
			ShowServerMessage(ShowControlCharacters(line));
		}
	}
}

void CServerSocket::ProcessLoginAnswer(uint32_t size, const uint8_t* payload)
{
	if (size < 4) {
		throw HandlerError{wxT("Corrupt or invalid loginanswer from server received")};
	}
	CMemFile data(payload, size);
	const uint32_t clientId = data.ReadUInt32();
	if (m_server) {
		m_server->tcpFlags = size >= 8 ? data.ReadUInt32() : 0;
		if (size >= 8 + CI2PAddress::RAW_SIZE) {
			m_server->udpDestination = data.ReadAddress();
		}
		if (size >= 8 + 2 * CI2PAddress::RAW_SIZE + 4) {
			// This destination is read only to reach the port behind it. A port of 0 leaves the
			// stored one as it is.
			data.ReadAddress();
			const uint32_t port = data.ReadUInt32();
			if (port != 0) {
				m_server->tcpObfuscationPort = static_cast<uint16_t>(port);
			}
		}
	}
	if (clientId == 0) {
		// A refused login moves the state on from 1 to 2, 3 and then 0, where it rests, because 0
		// is not advanced. The next accepted login sets it to 1 again if the check is switched on.
		if (CPreferenceStore::SmartIdState != 0) {
			CPreferenceStore::SmartIdState = static_cast<uint8_t>((CPreferenceStore::SmartIdState + 1) % 4);
		}
		// An id of 0 is no login: the attempt has failed.
		AddLogLineN((CTextFormatter(_("Server %s refused the login: client id 0")) % ShowControlCharacters(m_serverName))
				.GetString());
		m_ended = true;
		SetConnectionState(CS_ERROR);
		return;
	}
	if (CPreferenceStore::SmartIdCheck) {
		CPreferenceStore::SmartIdState = 1;
	}
	// The id is handed over before the state changes, so the manager already has it when it is
	// told of the connection.
	if (m_manager) {
		m_manager->SetClientId(clientId);
	}
	// A further answer on the same connection renews the id without reporting the connection a
	// second time.
	if (m_state != CS_CONNECTED) {
		DebugServers(wxT("Connected"));
		SetConnectionState(CS_CONNECTED);
		if (g_app) {
			g_app->UpdateOnlineSig();
		}
	}
	if (g_app) {
		g_app->RefreshConnectionState();
	}
	AddLogLineN((CTextFormatter(_("New clientid is %u")) % clientId).GetString());
	if (g_app && g_app->downloadQueue) {
		g_app->downloadQueue->ResetLocalServerRequests();
	}
}

void CServerSocket::ProcessServerIdent(uint32_t size, const uint8_t* payload)
{
	if (size <= 37) {
		AddLogLineN(_("Unknown server info received! - too short"));
		return;
	}
	CServer* record = ListRecord();
	if (record) {
		CMemFile data(payload, size);
		uint8_t hash[16];
		data.Read(hash, 16);
		// The four bytes of the mark are equal, so byte order plays no part. An empty version gets
		// the bare word, without a trailing blank.
		if (ReadU32(hash) == 0x2A2A2A2A) {
			record->version = record->version.empty() ? wxString(wxT("eFarm")) : wxT("eFarm ") + record->version;
		}
		// These six bytes are read only to reach the tag count.
		data.ReadUInt32();
		data.ReadUInt16();
		const uint32_t count = data.ReadUInt32();
		const bool utf8 = (record->tcpFlags & SRV_TCPFLG_UNICODE) != 0;
		for (uint32_t i = 0; i < count; ++i) {
			// Tags of no interest are read as well, because the next one starts where this one
			// ends.
			const CTag tag(data, utf8);
			if (tag.GetNameID() == ST_SERVERNAME) {
				record->name = tag.GetString();
			} else if (tag.GetNameID() == ST_DESCRIPTION) {
				record->description = tag.GetString();
			}
		}
		RefreshServerRow(record);
	}
	if (g_app) {
		g_app->RefreshConnectionState();
	}
}

void CServerSocket::ProcessFoundSources(uint32_t size, const uint8_t* payload, bool withObfuscation)
{
	// The count byte follows the 16-byte hash; the size test keeps the log line from reading past
	// a short packet.
	DebugServers((CTextFormatter(wxT("ServerMsg - OP_FoundSources; sources = %u"))
		% static_cast<unsigned>(size > 16 ? payload[16] : 0)).GetString());
	CMemFile data(payload, size);
	const CMD4Digest hash = data.ReadHash();
	CPartFile* file = (g_app && g_app->downloadQueue) ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
	// The packet holds one file's sources, so for an unknown file the rest can simply be left
	// unread.
	if (file) {
		file->AddSourcesFromServer(data, GetServerDestination(), SOURCE_FROM_LOCAL_SERVER, withObfuscation);
	} else {
		DebugServers(wxT("Sources received for unknown file: ") + hash.Encode());
	}
}

// ---- the handler

CServerSocketHandler& CServerSocketHandler::Instance()
{
	// Created and bound once, on first use, and not deleted, so a socket closed late in the
	// shutdown still has a valid handler.
	static CServerSocketHandler* handler = [] {
		CServerSocketHandler* h = new CServerSocketHandler();
		h->Bind(wxEVT_I2P_SOCKET, &CServerSocketHandler::OnSocketEvent, h, EventId());
		return h;
	}();
	return *handler;
}

int CServerSocketHandler::EventId()
{
	// Only this handler receives the events, so any fixed id serves.
	static const int id = wxID_HIGHEST + 1100;
	return id;
}

void CServerSocketHandler::OnSocketEvent(CI2PSocketEvent& event)
{
	CServerSocket* socket = dynamic_cast<CServerSocket*>(event.GetSocket());
	// An event may still be on its way when its socket has been marked destroyed. The cast also
	// yields null for an event without a socket or with one of another kind.
	if (socket == nullptr || socket->IsDestroyed()) {
		return;
	}
	socket->HandleSocketEvent(event);
}
