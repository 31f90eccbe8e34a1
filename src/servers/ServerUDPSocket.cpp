#include "servers/ServerUDPSocket.h"

// Server datagrams arrive with the server subsystem.

CServerUDPSocket::CServerUDPSocket() = default;

CServerUDPSocket::~CServerUDPSocket() = default;

void CServerUDPSocket::OnDestinationResolved(const CI2PAddress&) {}
