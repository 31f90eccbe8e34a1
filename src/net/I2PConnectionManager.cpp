#include "net/I2PConnectionManager.h"

#include "app/App.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/I2PAddress.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "net/I2PDatagramSocket.h"
#include "net/I2PSocketBase.h"
#include "net/ListenSocket.h"
#include "net/SamLogger.h"
#include "peers/ClientUDPSocket.h"
#include "servers/ServerConnectionManager.h"

#include <wx/intl.h>

namespace {

// Ids of the manager's own events.
enum {
	ID_UDP_BRINGUP = 1,
	ID_TCP_BRINGUP,
	ID_RETRY_TIMER,
	ID_BRIDGE_CHECK_TIMER
};

const wxSocketEventFlags ALL_NOTIFICATIONS =
	wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;

bool IsShuttingDown()
{
	return g_app != nullptr && g_app->GetState() == APP_STATE_SHUTTINGDOWN;
}

bool IsI2PBase64(const wxString& text)
{
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
			|| c == '~' || c == '=';
		if (!ok) {
			return false;
		}
	}
	return true;
}

void SavePreferences()
{
	if (g_app != nullptr && g_app->preferences != nullptr) {
		g_app->preferences->Save();
	}
}

} // namespace

I2PConnectionManager::I2PConnectionManager()
	: m_retryTimer(new CThreadTimer(this, ID_RETRY_TIMER))
	, m_bridgeCheckTimer(new CThreadTimer(this, ID_BRIDGE_CHECK_TIMER))
{
	UseSystemLogForSam();
	Bind(wxEVT_I2P_SOCKET, &I2PConnectionManager::OnUdpSocketEvent, this, ID_UDP_BRINGUP);
	Bind(wxEVT_I2P_SOCKET, &I2PConnectionManager::OnTcpSocketEvent, this, ID_TCP_BRINGUP);
	Bind(VESK_EVT_TIMER, &I2PConnectionManager::OnRetryTimer, this, ID_RETRY_TIMER);
	Bind(VESK_EVT_TIMER, &I2PConnectionManager::OnBridgeCheckTimer, this, ID_BRIDGE_CHECK_TIMER);
}

I2PConnectionManager::~I2PConnectionManager()
{
	m_retryTimer->Stop();
	m_bridgeCheckTimer->Stop();
	// The sockets are the application's; what is left of them goes with
	// the other core objects.
	SilenceSamLog();
}

// ---- the step

void I2PConnectionManager::Connect()
{
	if (g_app == nullptr || IsShuttingDown()) {
		return;
	}

	if (m_mode == ModeStopRequested) {
		g_app->networkReady = false;
		g_app->connecting = false;
		Stop();
		m_state = Idle;
		return;
	}

	if (m_firstStep) {
		m_firstStep = false;
		m_bridgeCheckTimer->Start(BRIDGE_CHECK_PERIOD_MS);
		StartFakeServerConnection();
		if (CPreferenceStore::I2PServerInternal) {
			// A router started with the program needs time to come up.
			m_mode = ModeRetryPending;
		}
	}

	g_app->connecting = true;
	g_app->networkReady = false;

	if (m_mode == ModeRetryPending) {
		AddLogLineN(_("Next connection try in 1 mn"));
		StartRetryTimer();
		return;
	}

	if (m_state == Idle && m_attempts > 0) {
		// However the network was stopped and started again, attempts keep
		// the retry delay between them.
		const uint64_t now = m_clock();
		const uint64_t since = now >= m_lastAttemptMs ? now - m_lastAttemptMs : 0;
		if (since < static_cast<uint64_t>(m_retryDelayMs)) {
			AddLogLineN(_("Next connection try in 1 mn"));
			StartRetryTimer(static_cast<int32_t>(static_cast<uint64_t>(m_retryDelayMs) - since));
			return;
		}
	}
	if (m_state == Idle) {
		m_lastAttemptMs = m_clock();
		++m_attempts;
	}
	m_state = Connecting;
	if (m_udpState != SocketOpen) {
		m_udpState = SocketOpening;
		OpenUdp();
	} else if (m_tcpState != SocketOpen) {
		m_tcpState = SocketOpening;
		OpenTcp();
	} else {
		m_state = Connected;
		OnNetworkReady();
	}
}

void I2PConnectionManager::OpenUdp()
{
	AddLogLineN(_("Opening port for UDP communications (kademlia distributed index)"));
	CPreferenceStore::OptionMap tunnel;
	CPreferenceStore::OptionMap router;
	wxI2PSocketBase::SetSamOptions(
		CPreferenceStore::GetUdpTunnelOptions(tunnel), CPreferenceStore::GetI2PRouterProperties(router));
	CSamConnection::SetSessionCreateTimeout(static_cast<uint32_t>(CPreferenceStore::I2PSessionCreateTimeout) * 1000);

	if (g_app->clientUDP == nullptr) {
		g_app->clientUDP = new CClientUDPSocket(UsableSessionKey(CPreferenceStore::udpPrivKey, wxT("udpPrivKey")));
	}
	CClientUDPSocket* socket = g_app->clientUDP;
	if (socket == nullptr) {
		return;
	}
	socket->Notify(false);
	socket->SetClientData(socket);
	socket->SetEventHandler(*this, ID_UDP_BRINGUP);
	socket->SetNotify(ALL_NOTIFICATIONS);
	socket->Notify(true);
	socket->Open();

	StartRetryTimer();
}

void I2PConnectionManager::OpenTcp()
{
	AddLogLineN(_("Opening port for TCP communications (file transfers)"));
	CPreferenceStore::OptionMap tunnel;
	CPreferenceStore::OptionMap router;
	wxI2PSocketBase::SetSamOptions(
		CPreferenceStore::GetTcpTunnelOptions(tunnel), CPreferenceStore::GetI2PRouterProperties(router));
	CSamConnection::SetSessionCreateTimeout(static_cast<uint32_t>(CPreferenceStore::I2PSessionCreateTimeout) * 1000);

	if (g_app->listenSocket == nullptr) {
		g_app->listenSocket = new CListenSocket(UsableSessionKey(CPreferenceStore::tcpPrivKey, wxT("tcpPrivKey")));
	}
	CListenSocket* socket = g_app->listenSocket;
	if (socket->Error()) {
		AddLogLineC((CTextFormatter(_("Failed to open TCP server. Retrying in %d seconds")) % 60).GetString());
	} else {
		socket->Notify(false);
		socket->SetEventHandler(*this, ID_TCP_BRINGUP);
		socket->SetNotify(wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
		socket->SetClientData(socket);
		socket->Notify(true);
	}

	StartRetryTimer();
}

// ---- events of the sockets being opened

void I2PConnectionManager::OnUdpSocketEvent(CI2PSocketEvent& event)
{
	CClientUDPSocket* socket = g_app != nullptr ? g_app->clientUDP : nullptr;
	// Events of a socket that was destroyed since they were posted are stale.
	if (socket == nullptr || m_udpState == SocketClosed || event.GetEventObject() == nullptr
		|| event.GetEventObject() != static_cast<wxObject*>(socket->GetDatagramSocket())) {
		return;
	}
	switch (event.GetSocketEvent()) {
		case wxSOCKET_CONNECTION:
			if (m_udpState == SocketOpening) {
				OnUdpConnected();
			}
			break;
		case wxSOCKET_LOST:
			OnUdpLost(SamErrorText(event.GetSamError()));
			break;
		default:
			AddDebugLogLineC(LOGCAT_GENERAL, _("Discarding received datagram : UDP socket not connected"));
			break;
	}
}

void I2PConnectionManager::OnTcpSocketEvent(CI2PSocketEvent& event)
{
	CListenSocket* socket = g_app != nullptr ? g_app->listenSocket : nullptr;
	if (socket == nullptr || m_tcpState != SocketOpening || event.GetEventObject() != static_cast<wxObject*>(socket)) {
		return;
	}
	switch (event.GetSocketEvent()) {
		case wxSOCKET_CONNECTION:
			OnTcpConnected();
			break;
		case wxSOCKET_LOST:
			OnTcpLost(SamErrorText(event.GetSamError()));
			break;
		default:
			break;
	}
}

void I2PConnectionManager::OnUdpConnected()
{
	StopRetryTimer();
	CClientUDPSocket* socket = g_app->clientUDP;
	// Until the hand-over only its loss is of interest: a session that dies
	// while the stream session is being opened stops the attempt.
	socket->Notify(false);
	socket->SetNotify(wxSOCKET_LOST_FLAG);
	socket->Notify(true);
	const CI2PAddress local = socket->GetLocal();
	AddLogLineC((CTextFormatter(wxT("*** Server socket (UDP) listening on %s : %s\n")) % local.GetDestinationText()
		% local.GetShortHexText()).GetString());
	if (const wxI2PSocketBase* datagrams = socket->GetDatagramSocket()) {
		StoreSessionKey(CPreferenceStore::udpPrivKey, *datagrams);
		// A datagram socket recreated after an error keeps the destination
		// that was made public below.
		if (local.IsValid() && CPreferenceStore::udpPrivKey.StartsWith(local.GetDestinationText())) {
			socket->SetDestinationKey(CPreferenceStore::udpPrivKey);
		}
	}
	// Under I2P nothing stands between the node and its peers: the client
	// datagram destination is the one they see, from now on.
	if (local.IsValid()) {
		g_app->SetPublicDestination(local);
	}
	m_udpState = SocketOpen;
	Connect();
}

void I2PConnectionManager::OnTcpConnected()
{
	StopRetryTimer();
	CListenSocket* socket = g_app->listenSocket;
	socket->Notify(false);
	const CI2PAddress local = socket->GetLocal();
	AddLogLineC((CTextFormatter(wxT("*** Server socket (TCP) listening on %s : %s\n")) % local.GetDestinationText()
		% local.GetShortHexText()).GetString());
	StoreSessionKey(CPreferenceStore::tcpPrivKey, *socket);
	m_tcpState = SocketOpen;
	Connect();
}

void I2PConnectionManager::OnNetworkReady()
{
	AddLogLineC(_("Connection to the underlying I2P network successful"));

	if (CListenSocket* listen = g_app->listenSocket; listen != nullptr && listen->IsConnected()) {
		listen->SetEventHandler(*g_app, ID_LISTEN_SOCKET);
		listen->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
		listen->Notify(true);
		listen->StartListening();
	}
	if (CClientUDPSocket* udp = g_app->clientUDP; udp != nullptr && udp->IsOk()) {
		udp->SetEventHandler(*g_app, ID_CLIENT_UDP_SOCKET);
		udp->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_LOST_FLAG);
		udp->Notify(true);
	}

	g_app->networkReady = true;
	g_app->connecting = false;

	// Sources that came while the network was down are due now.
	if (CDownloadQueue* queue = g_app->downloadQueue) {
		for (size_t i = 0; CPartFile* file = queue->GetFileByIndex(i); ++i) {
			file->AskNewSources();
		}
	}

	g_app->AutoConnect();
	if (m_versionChecks == 0) {
		// Once per program start, not on every reconnection.
		++m_versionChecks;
		g_app->CheckNewVersion();
	}
}

// ---- failures

void I2PConnectionManager::OnUdpLost(const wxString& text)
{
	if (m_udpState == SocketOpen) {
		AddLogLineC((CTextFormatter(_("UDP server has lost its connection to I2P network (%s)")) % text).GetString());
	} else {
		AddLogLineN((CTextFormatter(_("UDP server cannot connect to the I2P network (%s)")) % text).GetString());
	}
	StopAndRetry();
}

void I2PConnectionManager::OnTcpLost(const wxString& text)
{
	if (m_tcpState == SocketOpen) {
		AddLogLineC((CTextFormatter(_("TCP server has lost its connection to I2P network (%s)")) % text).GetString());
	} else {
		AddLogLineN((CTextFormatter(_("TCP server cannot connect to the I2P network (%s)")) % text).GetString());
	}
	StopAndRetry();
}

void I2PConnectionManager::StopAndRetry()
{
	m_mode = ModeStopRequested;
	Connect();
	m_mode = ModeRetryPending;
	Connect();
}

void I2PConnectionManager::Stop()
{
	StopRetryTimer();
	if (g_app == nullptr) {
		return;
	}
	if (m_udpState != SocketClosed && g_app->clientUDP != nullptr) {
		g_app->clientUDP->Destroy();
		g_app->clientUDP = nullptr;
		m_udpState = SocketClosed;
	}
	if (m_tcpState != SocketClosed && g_app->listenSocket != nullptr) {
		g_app->listenSocket->Destroy();
		g_app->listenSocket = nullptr;
		m_tcpState = SocketClosed;
	}
}

void I2PConnectionManager::StartFakeServerConnection()
{
	AddDebugLogLineN(LOGCAT_GENERAL, _("Starting fake connection to ed2k server"));
	// The servers' datagram session takes its key from
	// "/i2p/serverUdpPrivKey" (a key of its own, generated on first use):
	// the connection manager needs no name for it.
	if (g_app->serverConnection == nullptr) {
		// Its datagram session opens at once: the bridge address and the
		// tunnel options of the preferences must be in place first, or it
		// would go to the default bridge port with the default tunnels.
		CPreferenceStore::OptionMap tunnel;
		CPreferenceStore::OptionMap router;
		wxI2PSocketBase::SetSamOptions(
			CPreferenceStore::GetUdpTunnelOptions(tunnel), CPreferenceStore::GetI2PRouterProperties(router));
		CSamConnection::SetSessionCreateTimeout(
			static_cast<uint32_t>(CPreferenceStore::I2PSessionCreateTimeout) * 1000);
		g_app->serverConnection = new CServerConnectionManager(nullptr, wxT("ED2K_Servers"));
	}
}

// ---- keys

bool I2PConnectionManager::StoreSessionKey(wxString& setting, const wxI2PSocketBase& socket)
{
	const wxString destination = socket.GetLocal().GetDestinationText();
	const wxString& key = socket.GetDestinationKeyText();
	if (destination.empty() || key.empty() || setting.StartsWith(destination)) {
		return false;
	}
	setting = key;
	SavePreferences();
	return true;
}

wxString I2PConnectionManager::UsableSessionKey(const wxString& setting, const wxString& settingName)
{
	if (setting.empty()) {
		return setting;
	}
	if (setting.length() > CI2PAddress::TEXT_LENGTH && IsI2PBase64(setting)) {
		return setting;
	}
	AddLogLineC((CTextFormatter(_("The stored %s is no private key of a destination: a new one is generated"))
		% settingName).GetString());
	return wxString();
}

// ---- timers

void I2PConnectionManager::StartRetryTimer(int32_t delayMs)
{
	m_retryArmedMs = delayMs > 0 ? delayMs : m_retryDelayMs;
	m_retryArmed = m_retryTimer->Start(m_retryArmedMs, true);
	m_retryDueMs = GetMillisecondTicks() + static_cast<uint64_t>(m_retryArmedMs);
}

void I2PConnectionManager::StopRetryTimer()
{
	m_retryTimer->Stop();
	m_retryArmed = false;
}

void I2PConnectionManager::OnRetryTimer(CTimerEvent&)
{
	if (!m_retryArmed) {
		return;
	}
	// Early: an expiry posted before the timer was stopped or restarted, or
	// the armed one itself, which the timer's wait may end a little before
	// the millisecond clock reaches its due time (a short delay is all
	// early). Dropping the armed one would leave no attempt at all: wait
	// for the rest instead.
	const uint64_t now = GetMillisecondTicks();
	if (now < m_retryDueMs) {
		m_retryTimer->Start(static_cast<int32_t>(m_retryDueMs - now), true);
		return;
	}
	m_retryArmed = false;
	if (m_state == Idle) {
		m_mode = ModeNormal;
		Connect();
	}
	// While a socket is still opening nothing happens: its bridge
	// connection fails by itself when the router stays silent longer than
	// it may (CheckTimeouts).
}

void I2PConnectionManager::OnBridgeCheckTimer(CTimerEvent&)
{
	CSamConnection::CheckTimeouts(GetMillisecondTicks());
}
