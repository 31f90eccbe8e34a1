/*
 * Turns arrived peer streams into client sockets and keeps the number of open sockets within
 * limits. Each connection event raises a pending count, which OnAccept works off unless the limit
 * is passed; it then stops listening and leaves the count standing. Process, run periodically,
 * starts listening again once enough sockets are gone, and that restart takes up the waiting
 * connections. The set of open sockets is shared by the limit check, the running average and the
 * shutdown, and sockets may leave it while it is being worked through.
 */
#include "net/ListenSocket.h"

#include "app/App.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/I2PSocketClient.h"
#include "servers/ServerConnectionManager.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {

CListenSocket::ClientSocketFactory& Factory()
{
	static CListenSocket::ClientSocketFactory factory;
	return factory;
}

// Cuts the address to its low 32 bits, enough to match up log lines; it is not a unique key where
// pointers are wider.
unsigned IdentityOf(const void* object)
{
	return static_cast<unsigned>(reinterpret_cast<uintptr_t>(object));
}

} // namespace

CListenSocket::CListenSocket(const wxString& destinationKey)
	: wxI2PSocketServer(destinationKey)
{
}

CListenSocket::~CListenSocket()
{
	AddDebugLogLineN(LOGCAT_LISTEN_SOCKET, wxT("Deleted Listen Socket"));
}

void CListenSocket::SetClientSocketFactory(ClientSocketFactory factory)
{
	Factory() = std::move(factory);
}

bool CListenSocket::IsServerConnecting()
{
	return g_app != nullptr && g_app->serverConnection != nullptr && g_app->serverConnection->IsConnecting();
}

// ---- listening

void CListenSocket::StartListening()
{
	AddDebugLogLineN(LOGCAT_LISTEN_SOCKET, wxT("StartListening"));
	m_listening = true;
	Notify(true);
}

void CListenSocket::ReStartListening()
{
	AddDebugLogLineN(LOGCAT_LISTEN_SOCKET, wxT("ReStartListening"));
	m_listening = true;
	Notify(true);
	if (m_pendingAccepts > 0) {
		// OnAccept counts it again and takes every pending one.
		--m_pendingAccepts;
		OnAccept();
	}
}

void CListenSocket::StopListening()
{
	AddDebugLogLineN(LOGCAT_LISTEN_SOCKET, wxT("StopListening"));
	m_listening = false;
	Notify(false);
	if (CStatTreeItemMaxConnLimitReached* reached = CStatisticsCore::StatNodes.MaxConnLimitReached) {
		reached->Reached();
	}
}

// ---- accepting

void CListenSocket::OnAccept()
{
	AddDebugLogLineN(LOGCAT_LISTEN_SOCKET, wxString::Format(wxT("OnAccept(%d)"), 0));
	// The 16-bit count wraps from 65535 to 0; setting it to 1 keeps this event from being lost to
	// the loop below.
	if (++m_pendingAccepts == 0) {
		m_pendingAccepts = 1;
	}

	// The rate is ignored here, so only the total of open sockets counts. Returning leaves the
	// connection pending for ReStartListening.
	if (IsOverConnectionLimit(true) && !IsServerConnecting()) {
		StopListening();
		return;
	}
	// With one connection pending, ReStartListening lowers the count to 0 and calls OnAccept
	// again, which raises it to 1 and takes it. The loop below then finds nothing left.
	if (!m_listening) {
		ReStartListening();
	}

	while (m_pendingAccepts > 0) {
		--m_pendingAccepts;
		const ClientSocketFactory& factory = Factory();
		CListenSocketClient* socket = factory ? factory() : nullptr;
		if (socket == nullptr) {
			RefuseConnection();
			continue;
		}
		wxI2PSocketClient& stream = socket->GetStreamSocket();
		if (!AcceptWith(stream)) {
			socket->DetachAndDestroy();
			continue;
		}
		const unsigned peer = stream.GetPeerAddress().hashCode();
		if (socket->CheckIncomingConnection()) {
			AddDebugLogLineN(LOGCAT_LISTEN_SOCKET,
				wxString::Format(wxT("%x : Accepted connection from %x"), IdentityOf(socket), peer));
		} else {
			AddDebugLogLineN(LOGCAT_LISTEN_SOCKET,
				wxString::Format(wxT("%x : Rejected connection from %x"), IdentityOf(socket), peer));
			socket->DetachAndDestroy();
		}
	}
}

void CListenSocket::RefuseConnection()
{
	// The stream has to be taken before it can be closed. The result is ignored because the
	// temporary socket is destroyed either way.
	wxI2PSocketClient* stream = new wxI2PSocketClient();
	AcceptWith(*stream);
	stream->Destroy();
}

// ---- upkeep

void CListenSocket::Process()
{
	m_openedInInterval = 0;
	// Destroying a socket takes it out of the set.
	const std::vector<CListenSocketClient*> sockets(m_sockets.begin(), m_sockets.end());
	for (CListenSocketClient* socket : sockets) {
		// Membership is tested first because handling an earlier socket may have destroyed this
		// one, and its pointer must not be followed then.
		if (m_sockets.count(socket) == 0 || socket->IsBeingDestroyed()) {
			continue;
		}
		if (socket->IsMarkedForDeletion()) {
			socket->DestroySocket();
		} else {
			socket->HandleIdleTimeout();
		}
	}
	// The margin of 5 keeps listening from flapping around the limit. With a maximum of 100,
	// OnAccept stops at 101 open sockets and listening resumes at 94.
	if ((m_sockets.size() + 5 < CPreferenceStore::MaxConnections || IsServerConnecting()) && !m_listening) {
		ReStartListening();
	}
}

// Sample weights of 0, 1/2, 2/3 and so on give a plain mean at first. The cap of 0.99 later turns
// it into a moving average in which each new sample counts for one hundredth.
void CListenSocket::UpdateConnectionAverage()
{
	const uint32_t taken = m_averageSamples++;
	float weight = static_cast<float>(taken) / static_cast<float>(taken + 1.0);
	if (weight > 0.99f) {
		weight = 0.99f;
	}
	m_averageConnections = static_cast<float>(m_sockets.size()) * (1.0f - weight) + weight * m_averageConnections;
}

float CListenSocket::ConnectionFactor() const
{
	// With 20 connections per five seconds the spread is 50; 25 sockets above the average then
	// give 0.5. A spread of 0 never reaches the division, since a rise of 1 or more already
	// returns 0.
	const float spread = 2.5f * static_cast<float>(CPreferenceStore::MaxConnectionsPerFiveSeconds);
	const float above = static_cast<float>(m_sockets.size()) - m_averageConnections;
	if (above < 1.0f) {
		return 1.0f;
	}
	if (above > spread) {
		return 0.0f;
	}
	return 1.0f - above / spread;
}

bool CListenSocket::IsOverConnectionLimit(bool ignoreRate) const
{
	if (m_sockets.size() > CPreferenceStore::MaxConnections) {
		return true;
	}
	if (ignoreRate) {
		return false;
	}
	// With a factor of 0.5 and a maximum of 20, the tenth socket of an interval is still within
	// the limit and the eleventh is over it.
	const float allowed = ConnectionFactor() * static_cast<float>(CPreferenceStore::MaxConnectionsPerFiveSeconds);
	return allowed < static_cast<float>(m_openedInInterval);
}

// ---- the open sockets

void CListenSocket::AddSocket(CListenSocketClient* socket)
{
	// Adding a socket twice does not raise the interval count.
	if (socket != nullptr && m_sockets.insert(socket).second) {
		++m_openedInInterval;
	}
}

void CListenSocket::RemoveSocket(CListenSocketClient* socket)
{
	m_sockets.erase(socket);
}

void CListenSocket::DestroyAllSockets()
{
	const std::vector<CListenSocketClient*> sockets(m_sockets.begin(), m_sockets.end());
	for (CListenSocketClient* socket : sockets) {
		if (m_sockets.count(socket) == 0) {
			continue;	// went with another one
		}
		if (socket->HasPeerClient()) {
			socket->DestroyPeerClient();
		} else {
			socket->DetachAndDestroy();
		}
		// A socket that stays registered after its destruction must not be
		// visited again.
		m_sockets.erase(socket);
	}
}

void CListenSocket::Destroy()
{
	AddDebugLogLineN(LOGCAT_LISTEN_SOCKET, wxT("Destroy called on CListenSocket"));
	// Set before the sockets go, so that code run by their destruction already sees the shutdown.
	m_shuttingDown = true;
	DestroyAllSockets();
	wxI2PSocketServer::Destroy();
}
