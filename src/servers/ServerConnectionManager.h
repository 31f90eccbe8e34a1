#pragma once

// The connection to an eD2k server: attempts, login, keep-alive. Created by
// the network start, not at start-up.

#include <wx/string.h>

#include <cstdint>

class CI2PAddress;
class CProtocolPacket;
class CServer;
class CServerSocket;

class CServerConnectionManager {
public:
	CServerConnectionManager();
	~CServerConnectionManager();

	CServerConnectionManager(const CServerConnectionManager&) = delete;
	CServerConnectionManager& operator=(const CServerConnectionManager&) = delete;

	// Starts connecting to servers.
	void ConnectToAnyServer(bool prioritySort, bool noObfuscation);
	// Ends every connection attempt and stops the retry timer.
	void StopConnectionTry();
	// Leaves the current server.
	void Disconnect();
	// Every core tick while the network is ready.
	void SendKeepAlive();
	// A server name lookup that socket asked for has finished.
	void OnServerNameResolved(CServerSocket* socket, const CI2PAddress& destination);

	// The record held by the current connection (a private copy of the
	// list's record), null when not connected.
	CServer* GetCurrentServer() const;
	// Hands a datagram for the server to the server UDP socket while
	// connected; otherwise frees it (with deleteAfter).
	void SendUDPPacket(CProtocolPacket* packet, CServer* server, bool deleteAfter);

	// The datagram socket exists (the eD2k network was on at creation).
	bool HasUDPSocket() const;

	bool IsConnected() const;
	bool IsConnecting() const;
	// The client id the server gave, 0 for a low id or without a server.
	uint32_t GetClientId() const;
	// Name of the server connected to or being connected to; empty when none.
	wxString GetCurrentServerName() const;
};
