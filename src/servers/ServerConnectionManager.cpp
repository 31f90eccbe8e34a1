#include "servers/ServerConnectionManager.h"

// Server connections arrive with the server subsystem; until then the node
// is never connected to a server.

CServerConnectionManager::CServerConnectionManager() = default;

CServerConnectionManager::~CServerConnectionManager() = default;

void CServerConnectionManager::ConnectToAnyServer(bool, bool) {}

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
