#pragma once

// The listen socket: accepts incoming peer streams on the node's stream
// session and keeps the set of open client sockets. Created by the network
// start, not at start-up.

class CListenSocket {
public:
	CListenSocket();
	~CListenSocket();

	CListenSocket(const CListenSocket&) = delete;
	CListenSocket& operator=(const CListenSocket&) = delete;

	// Accepts a pending connection.
	void OnAccept();
	// Stops accepting.
	void Close();
	// Destroys every open client socket.
	void DestroyAllSockets();
	// Every second while the network is ready.
	void UpdateConnectionAverage();
	// Every 5 seconds while the network is ready: idle time-outs and the
	// connection limit.
	void Process();
};
