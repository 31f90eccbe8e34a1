#pragma once

// The listen socket: the node's TCP server on I2P, a stream server socket
// whose stream session carries every file transfer and client connection.
// It accepts incoming streams and turns each into a client socket of the
// peer layer, keeps the set of every open client socket (incoming and
// outgoing), enforces the connection limits by stopping and restarting
// listening, and keeps a running average of open connections.
//
// The connection manager creates it; once the network is ready the
// application receives its events and calls OnAccept on each connection
// event; the core tick calls Process every 5 seconds and
// UpdateConnectionAverage every second; shutdown calls DestroyAllSockets.
//
// The client sockets belong to the peer layer (CClientTCPSocket): they
// implement CListenSocketClient, register themselves with AddSocket when
// created and RemoveSocket when destroyed, and the peer layer installs the
// factory that makes one for each accepted stream. Without a factory
// incoming streams are refused (accepted and closed at once).

#include "net/I2PSocketServer.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <set>

class wxI2PSocketClient;

// What the listen socket needs of a client socket of the peer layer.
class CListenSocketClient {
public:
	virtual ~CListenSocketClient() = default;

	// The stream an accepted connection is handed to.
	virtual wxI2PSocketClient& GetStreamSocket() = 0;
	virtual bool IsBeingDestroyed() const = 0;
	virtual bool IsMarkedForDeletion() const = 0;
	// Whether a peer client owns the socket.
	virtual bool HasPeerClient() const = 0;
	// Destroys the socket's peer client (which destroys the socket).
	virtual void DestroyPeerClient() = 0;
	// After an accept: whether the peer may stay (IP filter, bans).
	virtual bool CheckIncomingConnection() = 0;
	// Disconnects the socket when it has been idle too long; true then.
	virtual bool HandleIdleTimeout() = 0;
	// Cuts the links to its peer client, closes and destroys the socket;
	// nothing when it is marked for deletion or being destroyed already.
	virtual void DetachAndDestroy() = 0;
	// Destroys a socket marked for deletion.
	virtual void DestroySocket() = 0;
};

class CListenSocket : public wxI2PSocketServer {
public:
	// Makes the client socket for an accepted stream (with no peer client).
	typedef std::function<CListenSocketClient*()> ClientSocketFactory;

	// A stream server with that destination key (empty: generated) and no
	// extra options; not listening.
	explicit CListenSocket(const wxString& destinationKey);
	~CListenSocket() override;

	CListenSocket(const CListenSocket&) = delete;
	CListenSocket& operator=(const CListenSocket&) = delete;

	// The peer layer's factory (empty: refuse incoming streams).
	static void SetClientSocketFactory(ClientSocketFactory factory);

	void StartListening();
	void ReStartListening();
	void StopListening();
	// A connection event: accepts every pending connection, within the
	// connection limit.
	void OnAccept();
	// Every 5 seconds: sockets marked for deletion go, the others get their
	// idle check, and listening restarts once below the limit.
	void Process();
	// Every second while the network is ready.
	void UpdateConnectionAverage();
	// True above "/Pexil/MaxConnections" open sockets or, unless the rate
	// is ignored, when more sockets were opened in this 5-second interval
	// than the connection factor allows.
	bool IsOverConnectionLimit(bool ignoreRate) const;
	// 1 while the open-socket count is near its average, falling to 0 as it
	// rises 2.5 x "/Pexil/MaxConnectionsPerFiveSeconds" above it.
	float ConnectionFactor() const;

	// Every open socket is destroyed (through its peer client when it has
	// one).
	void DestroyAllSockets();
	// Shutting down: every socket, then the server itself (deferred).
	void Destroy() override;

	// Client sockets register and unregister themselves; a new one also
	// counts as opened in this interval.
	void AddSocket(CListenSocketClient* socket);
	void RemoveSocket(CListenSocketClient* socket);
	size_t GetOpenSockets() const { return m_sockets.size(); }
	const std::set<CListenSocketClient*>& GetSockets() const { return m_sockets; }

	bool IsListening() const { return m_listening; }
	bool IsShuttingDown() const { return m_shuttingDown; }
	uint16_t GetOpenedInInterval() const { return m_openedInInterval; }
	uint16_t GetPendingAccepts() const { return m_pendingAccepts; }
	float GetConnectionAverage() const { return m_averageConnections; }

	// Accepts the pending connection into a stream that is closed at once
	// (the application does this while it is still starting).
	void RefuseConnection();

private:
	static bool IsServerConnecting();

	std::set<CListenSocketClient*> m_sockets;
	bool m_listening = false;
	bool m_shuttingDown = false;
	uint16_t m_openedInInterval = 0;
	uint16_t m_pendingAccepts = 0;
	float m_averageConnections = 0.0f;
	uint32_t m_averageSamples = 0;
};
