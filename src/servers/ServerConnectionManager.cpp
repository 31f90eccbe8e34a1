#include "servers/ServerConnectionManager.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/Packet.h"

#include <wx/intl.h>

// Server connections arrive with the server subsystem; until then the node
// is never connected to a server.

CServerConnectionManager::CServerConnectionManager() = default;

CServerConnectionManager::~CServerConnectionManager() = default;

void CServerConnectionManager::ConnectToAnyServer(bool, bool)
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
	// The server choice and the login arrive with the server connection.
}

void CServerConnectionManager::StopConnectionTry() {}

void CServerConnectionManager::Disconnect() {}

void CServerConnectionManager::SendKeepAlive() {}

void CServerConnectionManager::OnServerNameResolved(CServerSocket*, const CI2PAddress&) {}

bool CServerConnectionManager::IsConnected() const
{
	return false;
}

bool CServerConnectionManager::IsConnecting() const
{
	return false;
}

uint32_t CServerConnectionManager::GetClientId() const
{
	return 0;
}

wxString CServerConnectionManager::GetCurrentServerName() const
{
	// The current server arrives with the server connection.
	return wxString();
}

CServer* CServerConnectionManager::GetCurrentServer() const
{
	return nullptr;
}

void CServerConnectionManager::SendUDPPacket(CProtocolPacket* packet, CServer*, bool deleteAfter)
{
	// Not connected: nothing leaves.
	if (deleteAfter) {
		delete packet;
	}
}

bool CServerConnectionManager::HasUDPSocket() const
{
	return false;
}
