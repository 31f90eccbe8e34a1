// The application's side of the network: restarting it, the automatic
// connections once the I2P sessions are up, and the events of the listen
// socket and of the UDP sockets after the connection manager has handed
// them over.

#include "app/App.h"

#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/I2PConnectionManager.h"
#include "net/I2PDatagramSocket.h"
#include "net/I2PSocketBase.h"
#include "net/ListenSocket.h"
#include "peers/ClientUDPSocket.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerUDPSocket.h"

#include <wx/intl.h>

void CdarnoApp::RestartNetwork()
{
	const bool wasUp = networkReady || connecting;
	StopNetwork();
	if (wasUp) {
		StartNetwork();
	}
}

void CdarnoApp::AutoConnect()
{
	if (!CPreferenceStore::Autoconnect) {
		return;
	}
	if (CPreferenceStore::ConnectToED2K) {
		AddLogLineN(_("Autoconnect to the ED2K servers (see Preferences if you want to disable it)."));
		if (serverConnection) {
			serverConnection->ConnectToAnyServer(true, false);
		}
	}
	if (CPreferenceStore::ConnectToKad) {
		AddLogLineN(_("Autoconnect to the Kad indexing network (see Preferences if you want to disable it)."));
		StartKadNetwork();
	}
}

void CdarnoApp::OnListenSocketEvent(CI2PSocketEvent& event)
{
	// Events of a listen socket destroyed since they were posted are stale.
	if (listenSocket == nullptr || event.GetEventObject() != static_cast<wxObject*>(listenSocket)) {
		return;
	}
	switch (event.GetSocketEvent()) {
		case wxSOCKET_CONNECTION:
			if (m_state == APP_STATE_RUNNING) {
				listenSocket->OnAccept();
			} else if (m_state == APP_STATE_STARTING) {
				listenSocket->RefuseConnection();
			}
			break;
		case wxSOCKET_LOST:
			if (m_state == APP_STATE_RUNNING) {
				AddLogLineC(_("Tolvo has just been disconnected from the I2P router. Restarting network..."));
				StopNetwork();
				StartNetwork();
			}
			break;
		default:
			break;
	}
}

void CdarnoApp::OnUDPSocketEvent(CI2PSocketEvent& event)
{
	// The client data is the UDP socket itself; one that no longer exists
	// sent a stale event.
	void* const socket = event.GetClientData();
	CServerUDPSocket* const serverUDP = serverConnection ? serverConnection->GetUDPSocket() : nullptr;
	if (socket != nullptr && socket == serverUDP) {
		if (m_state == APP_STATE_SHUTTINGDOWN) {
			return;
		}
		// The session's bring-up ends at any time, the start-up included.
		if (event.GetSocketEvent() == wxSOCKET_CONNECTION) {
			if (wxI2PDatagramSocket* datagrams = serverUDP->GetDatagramSocket()) {
				I2PConnectionManager::StoreSessionKey(CPreferenceStore::serverUdpPrivKey, *datagrams);
				// A session opened again after a loss comes back under the
				// same destination: the servers know the node by it.
				const CI2PAddress local = datagrams->GetLocal();
				if (local.IsValid() && CPreferenceStore::serverUdpPrivKey.StartsWith(local.GetDestinationText())) {
					serverUDP->SetDestinationKey(CPreferenceStore::serverUdpPrivKey);
				}
			}
			return;
		}
		if (event.GetSocketEvent() == wxSOCKET_LOST) {
			serverConnection->OnUDPSocketLost();
			return;
		}
		// The server datagrams: read and written while the core runs.
		if (m_state != APP_STATE_RUNNING) {
			return;
		}
		if (event.GetSocketEvent() == wxSOCKET_INPUT) {
			serverUDP->OnReceive(0);
		} else if (event.GetSocketEvent() == wxSOCKET_OUTPUT) {
			serverUDP->OnSend(0);
		}
		return;
	}
	if (socket == nullptr || socket != clientUDP || m_state == APP_STATE_SHUTTINGDOWN
		|| !CPreferenceStore::UDPEnable) {
		return;
	}
	if (m_state == APP_STATE_STARTING) {
		if (event.GetSocketEvent() == wxSOCKET_INPUT) {
			// Handled once the start-up is over.
			QueueEvent(event.Clone());
		}
		return;
	}
	switch (event.GetSocketEvent()) {
		case wxSOCKET_INPUT:
			clientUDP->OnReceive(0);
			break;
		case wxSOCKET_OUTPUT:
			clientUDP->OnSend(0);
			break;
		case wxSOCKET_LOST:
			AddDebugLogLineC(LOGCAT_GENERAL, _("UDP socket lost. Restarting network."));
			RestartNetwork();
			break;
		default:
			break;
	}
}
