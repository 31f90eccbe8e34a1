#pragma once

// The connection to an eD2k server. It runs passes over the server list
// with up to two attempts at a time, obfuscated first and then plain, sends
// the login on every stream that opens, makes the first server that gives a
// client id the current connection, reconnects after a loss, retries the
// whole list 30 s after a fatal error, keeps an idle connection alive and
// owns the datagram socket of all server datagrams.
//
// Every attempt has a time limit: the stream must open within
// ConnectTimeoutMs and the login be answered within LoginTimeoutMs, read
// on the server clock (servers/ServerClock.h) by the core tick's call of
// SendKeepAlive. A finished plain pass starts the next one after the retry
// delay, never at once, so a list of dead servers is not hammered.
//
// Created by the network start, not at start-up. Main thread only.

#include <wx/string.h>

#include <cstdint>
#include <list>
#include <map>
#include <vector>

class CI2PAddress;
class CProtocolPacket;
class CServer;
class CServerList;
class CServerSocket;
class CServerUDPSocket;
class UploadBandwidthThrottler;

class CServerConnectionManager {
public:
	static constexpr uint32_t ConnectTimeoutMs = 60000;
	static constexpr uint32_t LoginTimeoutMs = 60000;
	static constexpr uint32_t RetryDelayMs = 30000;
	// A datagram session that failed or was lost opens again this long
	// afterwards (read by SendKeepAlive, like the time-outs).
	static constexpr uint32_t UdpReopenDelayMs = 60000;

	// list null: the application's server list. A datagram socket is made
	// when the eD2k network is on and udpSessionName is not empty.
	explicit CServerConnectionManager(CServerList* list = nullptr, const wxString& udpSessionName = wxString());
	~CServerConnectionManager();

	CServerConnectionManager(const CServerConnectionManager&) = delete;
	CServerConnectionManager& operator=(const CServerConnectionManager&) = delete;

	// Starts passes over the list.
	void ConnectToAnyServer(bool prioritySort = true, bool noObfuscation = false);
	// One attempt at the server (a copy of it is made).
	void ConnectToServer(CServer* server, bool multiConnect = false, bool noObfuscation = false);
	// Continues the current pass.
	void ConnectToNextServer();
	// Ends every connection attempt and stops the retry.
	void StopConnectionTry();
	// Leaves the current server; false when not connected.
	bool Disconnect();
	// Every core tick while the network is ready: the keep-alive, the
	// attempt and login time-outs and the retry.
	void SendKeepAlive();
	// A server name lookup that socket asked for has finished.
	void OnServerNameResolved(CServerSocket* socket, const CI2PAddress& destination);

	// The record held by the current connection (a private copy of the
	// list's record), null when not connected.
	CServer* GetCurrentServer() const;
	// Sends on the socket, or on the current connection without one;
	// false (and the packet freed when deleteAfter) when there is none.
	bool SendPacket(CProtocolPacket* packet, bool deleteAfter = true, CServerSocket* socket = nullptr);
	// A packed search request (OP_SEARCHREQUEST) for the current server.
	bool SendSearchRequest(CProtocolPacket* packet) { return SendPacket(packet, true); }
	// Hands a datagram for the server to the server UDP socket while
	// connected; otherwise frees it (with deleteAfter).
	void SendUDPPacket(CProtocolPacket* packet, CServer* server, bool deleteAfter);
	// An attempt in state 3 (login sent) talks to the destination.
	bool IsLoginPendingFor(const CI2PAddress& destination) const;

	// Reports of the sockets.
	void OnConnectionEstablished(CServerSocket* socket);
	void OnConnectionFailed(CServerSocket* socket);
	void DestroySocket(CServerSocket* socket);
	void SetClientId(uint32_t id) { m_clientId = id; }

	// The datagram socket exists (the eD2k network was on at creation).
	bool HasUDPSocket() const { return m_udpSocket != nullptr; }
	// The datagram socket's session failed or was lost: it is opened again
	// after UdpReopenDelayMs.
	void OnUDPSocketLost();
	bool IsUDPReopenPending() const { return m_udpReopenPending; }
	CServerUDPSocket* GetUDPSocket() const { return m_udpSocket; }

	bool IsConnected() const { return m_connected; }
	bool IsConnecting() const { return m_connecting; }
	bool IsSingleConnect() const { return m_single; }
	// The client id the server gave, 0 without a server.
	uint32_t GetClientId() const { return m_connected ? m_clientId : 0; }
	// Name of the server connected to; empty when none.
	wxString GetCurrentServerName() const;
	size_t GetAttemptCount() const { return m_attempts.size(); }
	// The sockets of the open attempts, in start order.
	std::vector<CServerSocket*> GetAttemptSockets() const;
	size_t GetSocketCount() const { return m_sockets.size(); }
	bool IsRetryPending() const { return m_retryPending; }
	// The throttler the server sockets queue with; null: the application's.
	void SetThrottler(UploadBandwidthThrottler* throttler) { m_throttler = throttler; }

private:
	struct Attempt {
		CServerSocket* socket;
		uint32_t startTick;
		uint32_t loginTick; // when the stream opened and the login went out
	};

	CServerList* List() const;
	void RemoveAttempt(CServerSocket* socket);
	void StartRetry();
	void CheckTimeouts();
	void SendLogin(CServerSocket* socket);
	void MarkConnected(CServerSocket* socket, bool connected);

	CServerList* m_list;
	CServerUDPSocket* m_udpSocket = nullptr;
	uint32_t m_clientId = 0;
	bool m_connecting = false;
	bool m_single = false;
	bool m_connected = false;
	bool m_obfuscatedPass = false;
	bool m_passGuard = false;
	CServerSocket* m_currentSocket = nullptr;
	std::list<CServerSocket*> m_sockets;
	// Open attempts in start order, under a key of their own (two attempts
	// started in the same millisecond never share one).
	std::map<uint64_t, Attempt> m_attempts;
	uint64_t m_nextAttemptKey = 1;
	bool m_retryPending = false;
	uint32_t m_retryTick = 0;
	bool m_udpReopenPending = false;
	uint32_t m_udpLostTick = 0;
	UploadBandwidthThrottler* m_throttler = nullptr;
};
