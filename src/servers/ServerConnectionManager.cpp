/*
 * Drives server connections through sockets kept in m_sockets, with a timed entry in m_attempts
 * for each attempt still open. ConnectToAnyServer resets the flags and the list position,
 * ConnectToNextServer starts attempts up to the limit, and the sockets report back to
 * OnConnectionEstablished and OnConnectionFailed, which choose the login, the next server or a
 * retry. The socket that reaches CS_CONNECTED becomes m_currentSocket and the other attempts are
 * dropped. Time-outs, the retry and the reopening of the datagram session advance only while
 * SendKeepAlive is called.
 */
#include "servers/ServerConnectionManager.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "base/FileHelpers.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/SharedFileList.h"
#include "net/Packet.h"
#include "servers/SearchList.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerList.h"
#include "servers/ServerSocket.h"
#include "servers/ServerCounts.h"
#include "servers/ServerUDPSocket.h"

#include <wx/intl.h>

#include <algorithm>
#include <vector>

using namespace VeskNotify;

namespace {

// Login tags.
constexpr uint8_t CT_NAME = 0x10;
constexpr uint8_t CT_VERSION = 0x11;
constexpr uint8_t CT_SERVER_FLAGS = 0x12;
constexpr uint8_t CT_PEXIL_VERSION = 0x15;
constexpr uint32_t EDONKEY_VERSION = 60;
constexpr uint32_t LOGIN_BASE_FLAGS = 0x11D;
// Each crypt flag has a bit of its own above LOGIN_BASE_FLAGS, so SendLogin can OR them in freely:
// 0x11D with all three gives 0xF1D.
constexpr uint32_t LOGIN_FLAG_CRYPT_SUPPORTED = 0x200;
constexpr uint32_t LOGIN_FLAG_CRYPT_REQUESTED = 0x400;
constexpr uint32_t LOGIN_FLAG_CRYPT_REQUIRED = 0x800;
// Four numbers packed by shifts: 7 at bit 24, 2 at bit 17, 3 at bit 10 and 2 at bit 7 give
// 0x07040D00.
constexpr uint32_t SOFTWARE_VERSION = (7u << 24) | (2u << 17) | (3u << 10) | (2u << 7);

// Cut to 32 bits, the tick wraps after about 49.7 days. Ages must therefore be taken as unsigned
// differences, which survive the wrap: a start at 0xFFFFFFF0 and a now of 0x10 give 32 ms.
uint32_t Now()
{
	return static_cast<uint32_t>(GetServerTicks());
}

void RefreshState()
{
	if (g_app) {
		g_app->RefreshConnectionState();
	}
}

void ResetOffers()
{
	if (g_app && g_app->sharedFiles) {
		g_app->sharedFiles->ResetServerOfferState();
	}
}

} // namespace

CServerConnectionManager::CServerConnectionManager(CServerList* list, const wxString& udpSessionName)
	: m_list(list)
{
	// Only a list passed in learns of this manager here; the application's list, used when m_list
	// is null, is not registered.
	if (m_list) {
		m_list->SetConnectionManager(this);
	}
	if (CPreferenceStore::ConnectToED2K && !udpSessionName.empty()) {
		m_udpSocket = new CServerUDPSocket(udpSessionName, List());
	}
}

CServerConnectionManager::~CServerConnectionManager()
{
	StopConnectionTry();
	if (m_currentSocket) {
		DestroySocket(m_currentSocket);
		m_currentSocket = nullptr;
	}
	// StopConnectionTry passes over sockets already marked ended, so those are what is left to
	// destroy here.
	for (CServerSocket* socket : m_sockets) {
		socket->Destroy();
	}
	m_sockets.clear();
	delete m_udpSocket;
	// The list may have been given another manager since, and that one must stay registered.
	if (m_list && m_list->GetConnectionManager() == this) {
		m_list->SetConnectionManager(nullptr);
	}
}

CServerList* CServerConnectionManager::List() const
{
	if (m_list) {
		return m_list;
	}
	return g_app ? g_app->serverList : nullptr;
}

// Prepares a pass from the top of the list and starts it. While ConnectToNextServer holds
// m_passGuard, the closing call returns at once, so this only sets up the pass.
void CServerConnectionManager::ConnectToAnyServer(bool prioritySort, bool noObfuscation)
{
	if (!CPreferenceStore::ConnectToED2K) {
		AddLogLineC(_("eD2k network disabled on preferences, not connecting."));
		return;
	}
	if (g_app && g_app->ipFilter && !g_app->ipFilter->IsReady()) {
		// The filter connects once its lists are loaded.
		g_app->ipFilter->ConnectToAnyServerWhenReady();
		return;
	}
	// Both calls must come before the flags are set: StopConnectionTry clears m_connecting and
	// m_single.
	StopConnectionTry();
	Disconnect();
	m_connecting = true;
	m_single = false;
	m_obfuscatedPass = IsClientCryptLayerRequested() && !noObfuscation;

	CServerList* list = List();
	if (!list) {
		m_connecting = false;
		return;
	}
	// With static servers only, the whole list is searched for one first, since a pass without any
	// could start no attempt.
	if (CPreferenceStore::AutoConnectStaticOnly) {
		list->ResetConnectPosition();
		bool found = false;
		while (CServer* server = list->GetNextServer(false)) {
			if (server->isStatic) {
				found = true;
				break;
			}
		}
		if (!found) {
			m_connecting = false;
			AddLogLineC(_("No valid servers to which to connect found in server list"));
			return;
		}
	}
	if (CPreferenceStore::Scoresystem && prioritySort) {
		list->SortByPriority();
	}
	// The search for a static server has moved the position, so it is put back to the first
	// server.
	list->ResetConnectPosition();
	// Clearing m_connecting on an empty list keeps it from being reported as a failed pass that
	// waits for a retry.
	if (list->GetServerCount() == 0) {
		m_connecting = false;
		AddLogLineC(_("No valid servers to which to connect found in server list"));
		return;
	}
	ConnectToNextServer();
}

// Starts attempts while there is room and servers are left. When the list is used up and no
// attempt is open, it sets up the plain pass or the retry.
void CServerConnectionManager::ConnectToNextServer()
{
	CServerList* list = List();
	if (!list) {
		return;
	}
	// Fills the free places of the pass, up to the attempt limit.
	for (;;) {
		// With a limit of 2 and one attempt open, one more is started and the next turn returns.
		const size_t limit = CPreferenceStore::SafeServerConnect ? 1 : 2;
		if (m_passGuard || !m_connecting || m_single || m_attempts.size() >= limit) {
			return;
		}
		CServer* server = list->GetNextServer(m_obfuscatedPass);
		while (server && CPreferenceStore::AutoConnectStaticOnly && !server->isStatic) {
			server = list->GetNextServer(m_obfuscatedPass);
		}
		if (!server) {
			break;
		}
		ConnectToServer(server, true, !m_obfuscatedPass);
	}
	// The list is used up but an attempt is still running; its failure calls this method again and
	// the end of the pass is decided then.
	if (!m_attempts.empty()) {
		return;
	}
	// Without the guard, ConnectToAnyServer would start the new pass from inside this call, and a
	// list of failing servers would be tried again without the retry delay.
	m_passGuard = true;
	if (m_obfuscatedPass && !IsClientCryptLayerRequired()) {
		AddLogLineC(_("Failed to connect to all obfuscated servers listed. Making another pass without obfuscation."));
		ConnectToAnyServer(false, true);
		m_passGuard = false;
		// The plain pass follows at once: it is another list of attempts.
		if (m_connecting) {
			ConnectToNextServer();
		}
		return;
	}
	AddLogLineC(_("Failed to connect to all servers listed. Making another pass."));
	ConnectToAnyServer(false, false);
	m_passGuard = false;
	// Every server failed: the next pass starts after the retry delay.
	if (m_connecting) {
		// Must follow ConnectToAnyServer, whose StopConnectionTry clears m_retryPending.
		// m_connecting stays true during the wait.
		StartRetry();
	}
}

// Adds one socket and its attempt. A single connect first drops the other attempts and the current
// connection; an attempt of a pass leaves them alone.
void CServerConnectionManager::ConnectToServer(CServer* server, bool multiConnect, bool noObfuscation)
{
	if (!CPreferenceStore::ConnectToED2K) {
		AddLogLineC(_("eD2k network disabled on preferences, not connecting."));
		return;
	}
	if (!multiConnect) {
		StopConnectionTry();
		Disconnect();
	}
	m_connecting = true;
	m_single = !multiConnect;
	CServerSocket* socket = new CServerSocket(this, List());
	if (m_throttler) {
		socket->SetThrottler(m_throttler);
	}
	m_sockets.push_back(socket);
	// A loginTick of 0 means the login has not gone out yet; CheckTimeouts then measures from
	// startTick. The entry exists before ConnectTo runs, so a report made during that call finds
	// it.
	m_attempts.emplace(m_nextAttemptKey++, Attempt{socket, Now(), 0});
	socket->ConnectTo(*server, noObfuscation);
}

// Leaves an established connection untouched: m_connected and m_currentSocket are not changed
// here.
void CServerConnectionManager::StopConnectionTry()
{
	m_attempts.clear();
	m_connecting = false;
	m_single = false;
	m_retryPending = false;
	// DestroySocket erases from m_sockets, so the loop walks a copy.
	const std::vector<CServerSocket*> sockets(m_sockets.begin(), m_sockets.end());
	for (CServerSocket* socket : sockets) {
		if (socket != m_currentSocket && !socket->IsEnded()) {
			DestroySocket(socket);
		}
	}
}

// Frees the attempt's place only; the socket stays in m_sockets. A socket without an attempt is
// ignored.
void CServerConnectionManager::RemoveAttempt(CServerSocket* socket)
{
	for (auto it = m_attempts.begin(); it != m_attempts.end(); ++it) {
		if (it->second.socket == socket) {
			m_attempts.erase(it);
			return;
		}
	}
}

// The socket holds its own copy of the record, so the list's record is looked up by address.
// Nothing is marked when the server has left the list.
void CServerConnectionManager::MarkConnected(CServerSocket* socket, bool connected)
{
	CServerList* list = List();
	if (CServer* record = (list && socket->GetServer()) ? list->GetServerByAddress(socket->GetServer()->GetAddressText()) : nullptr) {
		MarkConnectedServer(record, connected);
	}
}

// Writes the user hash, the own destination (null without an application) and the tags, in that
// order.
void CServerConnectionManager::SendLogin(CServerSocket* socket)
{
	CMemFile data(512);
	data.WriteHash(CPreferenceStore::UserHash);
	data.WriteAddress(g_app ? g_app->GetTcpDestination() : CI2PAddress::null);
	uint32_t flags = LOGIN_BASE_FLAGS;
	if (CPreferenceStore::IsClientCryptLayerSupported) {
		flags |= LOGIN_FLAG_CRYPT_SUPPORTED;
	}
	if (IsClientCryptLayerRequested()) {
		flags |= LOGIN_FLAG_CRYPT_REQUESTED;
	}
	if (IsClientCryptLayerRequired()) {
		flags |= LOGIN_FLAG_CRYPT_REQUIRED;
	}
	TagList tags;
	tags.push_back(CTag(CT_NAME, CPreferenceStore::Nick, STRING_UTF8));
	tags.push_back(CTag(CT_VERSION, EDONKEY_VERSION, 0));
	tags.push_back(CTag(CT_SERVER_FLAGS, flags, 0));
	tags.push_back(CTag(CT_PEXIL_VERSION, SOFTWARE_VERSION, 0));
	tags.WriteTo(data);
	ServerCounts::CountSent(static_cast<uint32_t>(data.GetLength()));
	SendPacket(new CProtocolPacket(data, OP_EDONKEYPROT, OP_LOGINREQUEST), true, socket);
}

// Reached twice by a successful attempt: in CS_WAITFORLOGIN when the stream is open and the login
// is due, then in CS_CONNECTED when the login was accepted.
void CServerConnectionManager::OnConnectionEstablished(CServerSocket* socket)
{
	if (!m_connecting) {
		// A late success after the attempts were given up.
		DestroySocket(socket);
		return;
	}
	CServerList* list = List();
	CServer* record = (list && socket->GetServer()) ? list->GetServerByAddress(socket->GetServer()->GetAddressText()) : nullptr;
	if (socket->GetConnectionState() == CS_WAITFORLOGIN) {
		AddLogLineN((CTextFormatter(_("Connected to %s (%s)")) % ShowControlCharacters(socket->GetServerName())
			% socket->GetServerDestination().GetShortHexText()).GetString());
		if (record) {
			record->failedCount = 0;
			RefreshServerRow(record);
		}
		// Setting loginTick starts the second time limit, so a server that takes 50 s to open and
		// 50 s to answer stays within both.
		for (auto& entry : m_attempts) {
			if (entry.second.socket == socket) {
				entry.second.loginTick = Now();
			}
		}
		SendLogin(socket);
	} else if (socket->GetConnectionState() == CS_CONNECTED) {
		ServerCounts::CountConnected();
		m_connected = true;
		AddLogLineC((CTextFormatter(_("Connection established on: %s")) % ShowControlCharacters(socket->GetServerName()))
				.GetString());
		// Set before StopConnectionTry, which destroys the sockets that are not the current one.
		m_currentSocket = socket;
		RemoveAttempt(socket);
		StopConnectionTry();
		if (record) {
			MarkConnectedServer(record, true);
		}
		ResetOffers();
		RemoveDeadServers();
		if (CPreferenceStore::AddServerListFromServer) {
			ServerCounts::CountSent(0);
			SendPacket(new CProtocolPacket(OP_GETSERVERLIST, 0, OP_EDONKEYPROT), true, socket);
		}
	}
	RefreshState();
}

// Works in two steps: the first switch logs and updates the list's record, the second decides how
// to go on. Reports from sockets other than the current one are ignored when no connecting is
// under way.
void CServerConnectionManager::OnConnectionFailed(CServerSocket* socket)
{
	if (!m_connecting && socket != m_currentSocket) {
		return;
	}
	CServerList* list = List();
	CServer* record = (list && socket->GetServer()) ? list->GetServerByAddress(socket->GetServer()->GetAddressText()) : nullptr;
	const wxString name = ShowControlCharacters(socket->GetServerName());
	const wxString tag = socket->GetServerDestination().GetShortHexText();
	// Read once, so that both switches act on the same state.
	const int8_t state = socket->GetConnectionState();
	switch (state) {
		case CS_FATALERROR:
			AddLogLineC(_("Fatal Error while trying to connect. Internet connection might be down"));
			break;
		case CS_DISCONNECTED:
			ResetOffers();
			AddLogLineN((CTextFormatter(_("Lost connection to %s (%s)")) % name % tag).GetString());
			if (record) {
				MarkConnectedServer(record, false);
			}
			break;
		case CS_SERVERDEAD:
			AddLogLineN((CTextFormatter(_("%s (%x) appears to be dead.")) % name
				% socket->GetServerDestination().hashCode()).GetString());
			if (record) {
				++record->failedCount;
				RefreshServerRow(record);
			}
			break;
		case CS_SERVERFULL:
			AddLogLineN((CTextFormatter(_("%s (%s) appears to be full.")) % name % tag).GetString());
			break;
		default:
			break;
	}
	// The mark keeps StopConnectionTry, called further down, from destroying the socket in the
	// middle of its own report.
	socket->SetEnded();

	switch (state) {
		case CS_NOTCONNECTED:
		case CS_ERROR:
			if (!m_connecting) {
				RefreshState();
				return;
			}
			AddLogLineN((CTextFormatter(_("Connecting to %s (%s) failed.")) % name % tag).GetString());
			[[fallthrough]];
		case CS_SERVERFULL:
		case CS_SERVERDEAD:
			if (!m_connecting) {
				break;
			}
			if (m_single) {
				if (record && !socket->IsNoObfuscation() && !IsClientCryptLayerRequired()) {
					// The obfuscated attempt failed: once more, plain.
					ConnectToServer(record, false, true);
				} else {
					StopConnectionTry();
				}
			} else {
				// The place must be freed first: with a limit of one attempt, the failed entry
				// would keep ConnectToNextServer from starting another.
				RemoveAttempt(socket);
				ConnectToNextServer();
			}
			break;
		case CS_FATALERROR: {
			// Read before StopConnectionTry, which clears m_single.
			const bool wasPass = !m_single;
			StopConnectionTry();
			if (CPreferenceStore::Reconnect && wasPass && !m_retryPending) {
				AddLogLineN((CTextFormatter(wxPLURAL("Automatic connection to server will retry in %d second",
					"Automatic connection to server will retry in %d seconds", 30)) % 30).GetString());
				StartRetry();
			}
			break;
		}
		case CS_DISCONNECTED:
			if (socket != m_currentSocket) {
				// A stream lost before its login was answered: the attempt
				// failed and the pass goes on.
				if (m_connecting) {
					if (m_single) {
						StopConnectionTry();
					} else {
						RemoveAttempt(socket);
						ConnectToNextServer();
					}
				}
				DestroySocket(socket);
				break;
			}
			ResetOffers();
			// Cleared before the reconnect below, so that the Disconnect inside ConnectToAnyServer
			// finds no connection and returns.
			m_connected = false;
			m_currentSocket = nullptr;
			socket->Close();
			if (g_app && g_app->searchList) {
				// Its local or global search has no server to go through
				// any more.
				g_app->searchList->OnServerConnectionLost();
			}
			ServerCounts::StopConnectedTime();
			if (g_app) {
				g_app->ClearPublicDestination();
			}
			if (CPreferenceStore::Reconnect && !m_connecting) {
				ConnectToAnyServer(true, false);
			}
			AddLogLineC(_("Connection lost"));
			break;
		default:
			break;
	}
	RefreshState();
}

void CServerConnectionManager::StartRetry()
{
	m_retryPending = true;
	m_retryTick = Now();
}

void CServerConnectionManager::CheckTimeouts()
{
	const uint32_t now = Now();
	std::vector<CServerSocket*> expired;
	for (const auto& entry : m_attempts) {
		const Attempt& attempt = entry.second;
		// A limit is reached at equality: an attempt started at tick 1000 expires at 61000 if no
		// login was sent.
		if (attempt.loginTick == 0 ? now - attempt.startTick >= ConnectTimeoutMs
								   : now - attempt.loginTick >= LoginTimeoutMs) {
			expired.push_back(attempt.socket);
		}
	}
	// The expired sockets were collected first because DestroySocket erases from m_attempts. Each
	// is looked up again, since destroying one may have removed another.
	for (CServerSocket* socket : expired) {
		if (std::find(m_sockets.begin(), m_sockets.end(), socket) == m_sockets.end()) {
			continue;
		}
		AddLogLineN((CTextFormatter(_("Connecting to %s (%s) timed out."))
			% ShowControlCharacters(socket->GetServerName()) % socket->GetServerDestination().GetShortHexText())
				.GetString());
		// A server that does not answer in time counts as dead.
		socket->SetConnectionState(CS_SERVERDEAD);
		DestroySocket(socket);
	}
	if (m_udpReopenPending && m_udpSocket && now - m_udpLostTick >= UdpReopenDelayMs) {
		// Cleared before Open, so that a failure reported while opening starts a new wait;
		// OnUDPSocketLost ignores reports while one is pending.
		m_udpReopenPending = false;
		AddDebugLogLineN(LOGCAT_SERVER_UDP, wxT("Opening the server datagram session again"));
		m_udpSocket->Close();
		m_udpSocket->Open();
	}
	if (m_retryPending && now - m_retryTick >= RetryDelayMs) {
		m_retryPending = false;
		StopConnectionTry();
		// A connection made during the wait is kept.
		if (!m_connected) {
			ConnectToAnyServer(true, false);
		}
	}
}

// Further reports during the wait do not move m_udpLostTick, so repeated failures cannot put off
// the reopening.
void CServerConnectionManager::OnUDPSocketLost()
{
	if (m_udpSocket == nullptr || m_udpReopenPending) {
		return;
	}
	AddDebugLogLineN(LOGCAT_SERVER_UDP, wxT("The server datagram session failed or was lost"));
	m_udpReopenPending = true;
	m_udpLostTick = Now();
}

bool CServerConnectionManager::Disconnect()
{
	if (!m_connected || !m_currentSocket) {
		return false;
	}
	ResetOffers();
	m_connected = false;
	// Needs the server record of the socket, so it runs before the socket is given up.
	MarkConnected(m_currentSocket, false);
	if (g_app) {
		g_app->ClearPublicDestination();
	}
	CServerSocket* socket = m_currentSocket;
	// Cleared before the socket is destroyed, so that a report during the teardown is not taken
	// for the loss of the current connection.
	m_currentSocket = nullptr;
	DestroySocket(socket);
	RefreshState();
	ServerCounts::StopConnectedTime();
	return true;
}

void CServerConnectionManager::SendKeepAlive()
{
	// Runs even when the keep-alive is off or there is no connection, as attempts and the retry
	// depend on it.
	CheckTimeouts();
	// The preference is in minutes: 2 gives 120000 ms, and 0 turns the keep-alive off.
	const uint32_t timeout = CPreferenceStore::ServerKeepAliveTimeout * 60000u;
	if (timeout == 0 || !m_connected || !m_currentSocket || m_currentSocket->GetConnectionState() != CS_CONNECTED) {
		return;
	}
	if (Now() - m_currentSocket->GetLastActivity() >= timeout) {
		CProtocolPacket* packet = new CProtocolPacket(OP_OFFERFILES, 4, OP_EDONKEYPROT);
		std::fill(packet->GetPayload(), packet->GetPayload() + 4, 0);
		AddDebugLogLineN(LOGCAT_SERVERS, wxT("Refreshing server connection"));
		ServerCounts::CountSent(4);
		SendPacket(packet, true, m_currentSocket);
	}
}

void CServerConnectionManager::OnServerNameResolved(CServerSocket* socket, const CI2PAddress& destination)
{
	// The lookup can outlast its socket, so the pointer is only compared until it is found in
	// m_sockets.
	if (std::find(m_sockets.begin(), m_sockets.end(), socket) != m_sockets.end()) {
		socket->OnHostnameResolved(destination);
	} else {
		AddLogLineN(_("Received late result of DNS lookup, discarding."));
	}
}

CServer* CServerConnectionManager::GetCurrentServer() const
{
	return (m_connected && m_currentSocket) ? m_currentSocket->GetServer() : nullptr;
}

wxString CServerConnectionManager::GetCurrentServerName() const
{
	const CServer* server = GetCurrentServer();
	return server ? server->name : wxString();
}

// With deleteAfter false the caller keeps the packet when there is no socket to send on.
bool CServerConnectionManager::SendPacket(CProtocolPacket* packet, bool deleteAfter, CServerSocket* socket)
{
	if (socket == nullptr && m_connected) {
		socket = m_currentSocket;
	}
	if (socket == nullptr) {
		if (deleteAfter) {
			delete packet;
		}
		return false;
	}
	socket->SendPacket(packet, deleteAfter, true);
	return true;
}

void CServerConnectionManager::SendUDPPacket(CProtocolPacket* packet, CServer* server, bool deleteAfter)
{
	if (m_connected && m_udpSocket) {
		m_udpSocket->SendPacket(packet, server, deleteAfter);
	} else if (deleteAfter) {
		delete packet;
	}
}

bool CServerConnectionManager::IsLoginPendingFor(const CI2PAddress& destination) const
{
	for (const auto& entry : m_attempts) {
		const CServerSocket* socket = entry.second.socket;
		if (socket->GetConnectionState() == CS_WAITFORLOGIN && socket->GetServerDestination() == destination) {
			return true;
		}
	}
	return false;
}

void CServerConnectionManager::DestroySocket(CServerSocket* socket)
{
	if (socket == nullptr) {
		return;
	}
	RemoveAttempt(socket);
	const auto it = std::find(m_sockets.begin(), m_sockets.end(), socket);
	if (it == m_sockets.end()) {
		return;
	}
	// Erased before Destroy, so a second call for the same socket finds nothing and returns.
	m_sockets.erase(it);
	if (socket == m_currentSocket) {
		m_currentSocket = nullptr;
	}
	socket->Destroy();
}

std::vector<CServerSocket*> CServerConnectionManager::GetAttemptSockets() const
{
	std::vector<CServerSocket*> sockets;
	for (const auto& entry : m_attempts) {
		sockets.push_back(entry.second.socket);
	}
	return sockets;
}
