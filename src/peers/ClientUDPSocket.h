#pragma once

// The client UDP socket: the datagram session that peers and Kademlia share.
// Created by the network start, not at start-up.

class CClientUDPSocket {
public:
	CClientUDPSocket();
	~CClientUDPSocket();

	CClientUDPSocket(const CClientUDPSocket&) = delete;
	CClientUDPSocket& operator=(const CClientUDPSocket&) = delete;
};
