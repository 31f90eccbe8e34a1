#pragma once

// The client UDP socket: the datagram session that peers and Kademlia share,
// opened by the I2P connection manager with the "/i2p/udpPrivKey" key.
// Created by the network start, not at start-up.

#include "net/VeskUDPSocket.h"

class CClientUDPSocket : public CVeskUDPSocket {
public:
	// destinationKey: the stored private key (empty: one is generated).
	explicit CClientUDPSocket(const wxString& destinationKey);
	~CClientUDPSocket() override;

	CClientUDPSocket(const CClientUDPSocket&) = delete;
	CClientUDPSocket& operator=(const CClientUDPSocket&) = delete;
};
