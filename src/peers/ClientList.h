#pragma once

// The client list: every peer client the node knows, with the bans and the
// dead-source registry. Created empty at start-up, kept until exit.

class CClientList {
public:
	CClientList();
	// Releases every client reference still held.
	~CClientList();

	CClientList(const CClientList&) = delete;
	CClientList& operator=(const CClientList&) = delete;

	// Once a second while the network is ready: expires bans, trims the
	// tracked clients and drops unused known clients.
	void Process();

	// At shutdown: deletes every client.
	void DeleteAll();

	// Disconnects and deletes every connected client the IP filter blocks.
	void FilterClientsByIP();
};
