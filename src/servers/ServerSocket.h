#pragma once

// CServerSocket: one I2P stream to one eD2k server. It applies the IP
// filter, chooses obfuscation, opens the stream, reports its connection
// state to the connection manager, unpacks and dispatches every packet the
// server sends, and hands search results, found sources, server lists,
// messages and callback requests on.
//
// The node sends a server the login (0x08), the request for its list
// (0x0A), the offer of shared files (0x0B, also the keep-alive) and search
// requests (0x0C); it never asks a server for sources.
//
// Main thread only.

#include "net/EMSocket.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>

class CI2PSocketEvent;
class CServer;
class CServerConnectionManager;
class CServerList;

// Connection states of a server socket.
enum ServerSocketState : int8_t {
	CS_FATALERROR = -5,
	CS_DISCONNECTED = -4,
	CS_SERVERDEAD = -3,
	CS_ERROR = -2,
	CS_SERVERFULL = -1,
	CS_NOTCONNECTED = 0,
	CS_CONNECTING = 1,
	CS_CONNECTED = 2,
	CS_WAITFORLOGIN = 3
};

// Opcodes of the server stream protocol.
enum ServerOpcode : uint8_t {
	OP_LOGINREQUEST = 0x08,
	OP_REJECT = 0x09,
	OP_GETSERVERLIST = 0x0A,
	OP_OFFERFILES = 0x0B,
	OP_SEARCHREQUEST = 0x0C,
	OP_SERVERLIST = 0x12,
	OP_SEARCHRESULT = 0x13,
	OP_SERVERSTATUS = 0x14,
	OP_CALLBACKREQUESTED = 0x15,
	OP_CALLBACK_FAIL = 0x16,
	OP_SERVERMESSAGE = 0x17,
	OP_IDCHANGE = 0x18,
	OP_SERVERIDENT = 0x19,
	OP_FOUNDSOURCES = 0x1A,
	OP_FOUNDSOURCES_OBFU = 0x71
};

class CServerSocket : public CEMSocket {
public:
	// Packed server packets inflate to at most this many bytes.
	static constexpr uint32_t UnpackLimit = 250000;

	// manager may be null (the socket then reports to nobody); list null
	// means the application's server list.
	explicit CServerSocket(CServerConnectionManager* manager, CServerList* list = nullptr);
	~CServerSocket() override;

	// Starts the connection to (a copy of) the server.
	void ConnectTo(const CServer& server, bool noObfuscation);
	// Continues once the destination is known (or the lookup failed).
	void OnHostnameResolved(const CI2PAddress& destination);

	// Sets the state; below 1 reports a failure to the manager, 2 and 3 a
	// success.
	void SetConnectionState(int8_t state);
	int8_t GetConnectionState() const { return m_state; }

	// The record this socket speaks for (ConnectTo makes it); null before.
	CServer* GetServer() const { return m_server.get(); }
	void SetServerCopy(const CServer& server);
	CI2PAddress GetServerDestination() const;
	const wxString& GetServerName() const { return m_serverName; }
	bool IsNoObfuscation() const { return m_noObfuscation; }

	bool IsEnded() const { return m_ended; }
	void SetEnded() { m_ended = true; }
	uint32_t GetLastActivity() const { return m_lastActivity; }
	bool IsLookupPending() const { return m_lookupPending; }

	// Stamps the last activity, then queues as the base does.
	void SendPacket(CProtocolPacket* packet, bool owned = true, bool control = true,
		uint32_t actualPayloadSize = 0) override;
	bool PacketReceived(CProtocolPacket* packet) override;
	void OnClose(int errorCode) override;

	// One server packet; true when handled (always, errors included).
	bool ProcessPacket(uint32_t size, const uint8_t* payload, uint8_t opcode);

	// Socket events from the handler.
	void HandleSocketEvent(CI2PSocketEvent& event);
	// The stream opened (reason 0) or failed to open.
	void OnConnect(int reason);

private:
	CServerList* List() const;
	CServer* ListRecord() const;
	void ProcessServerList(uint32_t size, const uint8_t* payload);
	void ProcessCallbackRequest(uint32_t size, const uint8_t* payload);
	void ProcessServerMessage(uint32_t size, const uint8_t* payload);
	void ProcessLoginAnswer(uint32_t size, const uint8_t* payload);
	void ProcessServerIdent(uint32_t size, const uint8_t* payload);
	void ProcessFoundSources(uint32_t size, const uint8_t* payload, bool withObfuscation);

	CServerConnectionManager* m_manager;
	CServerList* m_list;
	int8_t m_state = CS_NOTCONNECTED;
	std::unique_ptr<CServer> m_server;
	wxString m_serverName;
	bool m_noObfuscation = false;
	bool m_ended = false;
	uint32_t m_lastActivity = 0;
	bool m_lookupPending = false;
};

// Routes the I2P socket events of every server socket to it.
class CServerSocketHandler : public wxEvtHandler {
public:
	static CServerSocketHandler& Instance();
	static int EventId();

private:
	void OnSocketEvent(CI2PSocketEvent& event);
};
