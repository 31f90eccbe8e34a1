#pragma once

// The server UDP socket: the datagram side of the server connection
// (status pings, global searches), on a datagram session of its own.

class CI2PAddress;

class CServerUDPSocket {
public:
	CServerUDPSocket();
	~CServerUDPSocket();

	CServerUDPSocket(const CServerUDPSocket&) = delete;
	CServerUDPSocket& operator=(const CServerUDPSocket&) = delete;

	// Continues a request that waited for a name lookup.
	void OnDestinationResolved(const CI2PAddress& destination);
};
