#include "peers/ClientUDPSocket.h"

#include "app/App.h"

// The packet dispatch of peers and Kademlia arrives with the peer layer.
CClientUDPSocket::CClientUDPSocket(const wxString& destinationKey)
	: CVeskUDPSocket(wxT("Client UDP-Socket"), ID_CLIENT_UDP_SOCKET, destinationKey, nullptr)
{
}

CClientUDPSocket::~CClientUDPSocket() = default;
