#pragma once

// The connection to an eD2k server: attempts, login, keep-alive. Created by
// the network start, not at start-up.

#include <wx/string.h>

#include <cstdint>

class CI2PAddress;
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

	bool IsConnected() const;
	bool IsConnecting() const;
	// The client id the server gave, 0 for a low id or without a server.
	uint32_t GetClientId() const;
	// Name of the server connected to or being connected to; empty when none.
	wxString GetCurrentServerName() const;
};
