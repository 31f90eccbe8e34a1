#pragma once

// CClientTCPSocket: the I2P stream that carries the client-to-client
// protocol with one remote peer, and CClientTCPSocketHandler, the one event
// handler of every such stream.
//
// A socket belongs to at most one CPeerClient and keeps the link in both
// directions. An accepted stream has no client until its OP_HELLO; an
// outgoing one is made by the client's connect attempt and sends OP_HELLO
// once connected. Every complete packet goes to the dispatch below; a parse
// error, a lost stream or a long silence closes the stream, always through
// CloseWithReason, which tells the client why. After the first close the
// socket is marked for deletion, ignores every event, and is deleted by the
// toolkit once the event being handled has returned; queued events of a
// deleted socket are dropped by the handler, which only follows sockets
// that still exist.
//
// Main thread only, except SendControlOnly and SendControlAndFile, which
// the upload throttler's thread calls: they touch nothing but the packet
// socket's locked send state and the last-activity tick.

#include "net/EMSocket.h"
#include "net/ListenSocket.h"

#include <wx/event.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>

class CListenSocket;
class CPeerClient;
class CProtocolPacket;

// The event id of client streams at their handler.
constexpr int CLIENT_TCP_SOCKET_ID = wxID_HIGHEST + 1100;

// Logs "Handshake not finished while processing packet." and returns false.
bool LogHandshakeNotFinished();

// The text of an OP_MESSAGE payload (a 16-bit length, then exactly that
// many bytes), cut to 450 characters; *cutCharacters tells how many were
// cut. Throws a text when the length does not fit the payload.
wxString ReadChatMessage(const uint8_t* payload, uint32_t size, bool utf8, size_t* cutCharacters);

class CClientTCPSocket : public CEMSocket, public CListenSocketClient {
public:
	// Overhead classes of the statistics.
	enum OverheadKind { OVERHEAD_OTHER, OVERHEAD_FILE_REQUEST, OVERHEAD_SOURCE_EXCHANGE };
	// Counts one protocol packet of that class and size, sent (up) or
	// received.
	static void CountOverhead(bool up, OverheadKind kind, uint32_t size);

	// A stream for the client (null: an accepted stream).
	explicit CClientTCPSocket(CPeerClient* client = nullptr);
	~CClientTCPSocket() override;

	CClientTCPSocket(const CClientTCPSocket&) = delete;
	CClientTCPSocket& operator=(const CClientTCPSocket&) = delete;

	// Lets the peer layer own the streams the listen socket accepts.
	static void InstallListenSocketFactory();
	static void RemoveListenSocketFactory();
	// Sockets alive now (for the handler and for tests).
	static size_t GetLiveCount();

	CPeerClient* GetClient() const { return m_client; }
	// Links the socket and the client both ways (null: unlinks).
	void SetClient(CPeerClient* client);
	// The other end: the client's user-id destination at first; the
	// stream's remote destination once accepted.
	const CI2PAddress& GetRemoteDestination() const { return m_remote; }

	// The one close path: the client learns the reason and may be
	// destroyed; then the socket goes. A second call does nothing.
	void CloseWithReason(const wxString& reason);
	// Closes after a silence longer than the time-out (plus 360000 ms while
	// chatting); true then.
	bool HandleIdleTimeout(uint32_t now);
	void ResetIdleTimer();
	uint32_t GetLastActivity() const { return m_lastActivity; }

	// The connection event of an outgoing stream (error 0: connected).
	void OnConnectResult(int errorCode);

	// The dispatchers, by protocol byte (2, 4 and 0xF4). They throw texts,
	// CInvalidPacket or CEOFException on bad input.
	bool ProcessPacket(uint8_t opcode, const uint8_t* payload, uint32_t size);
	bool ProcessExtendedPacket(uint8_t opcode, const uint8_t* payload, uint32_t size);
	bool ProcessV2Packet(uint8_t opcode, const uint8_t* payload, uint32_t size);

	// CEMSocket
	void SendPacket(CProtocolPacket* packet, bool owned = true, bool control = true,
		uint32_t actualPayloadSize = 0) override;
	void OnSend(int errorCode) override;
	void OnReceive(int errorCode) override;
	bool PacketReceived(CProtocolPacket* packet) override;
	void OnClose(int errorCode) override;
	void OnError(int errorCode) override;
	SendResult SendControlOnly(uint32_t maxBytes, uint32_t minFragSize) override;
	SendResult SendControlAndFile(uint32_t maxBytes, uint32_t minFragSize) override;

	// CListenSocketClient
	wxI2PSocketClient& GetStreamSocket() override { return *this; }
	bool IsBeingDestroyed() const override { return IsDestroyed(); }
	bool IsMarkedForDeletion() const override { return m_forDeletion; }
	bool HasPeerClient() const override { return m_client != nullptr; }
	void DestroyPeerClient() override;
	bool CheckIncomingConnection() override;
	bool HandleIdleTimeout() override;
	void DetachAndDestroy() override;
	void DestroySocket() override;

	// Whether this object is a client socket that still exists.
	static CClientTCPSocket* FindLive(const wxObject* object);

private:
	bool ProcessHello(const uint8_t* payload, uint32_t size);
	bool ProcessHelloAnswer(const uint8_t* payload, uint32_t size);
	bool ProcessChangeClientId(const uint8_t* payload, uint32_t size);
	// The file-transfer opcodes of every protocol (ClientTCPSocketTransfer.cpp);
	// false when the opcode is none of them.
	bool ProcessTransferPacket(uint8_t protocol, uint8_t opcode, const uint8_t* payload, uint32_t size);
	// The AICH and source-exchange opcodes of the extended protocol
	// (ClientTCPSocketExchange.cpp); false when the opcode is none of them.
	bool ProcessExchangePacket(uint8_t opcode, const uint8_t* payload, uint32_t size);
	// The chat and captcha opcodes (ClientTCPSocketChat.cpp); false when the
	// opcode is none of them.
	bool ProcessChatPacket(uint8_t protocol, uint8_t opcode, const uint8_t* payload, uint32_t size);
	// The browsing, comment, preview and public-address opcodes
	// (ClientTCPSocketBrowse.cpp); false when the opcode is none of them.
	bool ProcessBrowsePacket(uint8_t protocol, uint8_t opcode, const uint8_t* payload, uint32_t size);
	// The client was made for this hello: it goes with the stream.
	void DropNewClient();
	// Whether the IP filter blocks the remote destination (with its lines
	// and count).
	bool IsRemoteFiltered() const;
	unsigned Identity() const;
	wxString ClientDestinationText() const;

	CPeerClient* m_client = nullptr;
	bool m_forDeletion = false;
	std::atomic<uint32_t> m_lastActivity{0};
	CI2PAddress m_remote;
	CListenSocket* m_listen = nullptr;
};

// Hands the events of every client stream to its socket.
class CClientTCPSocketHandler : public wxEvtHandler {
public:
	CClientTCPSocketHandler();
	void HandleSocketEvent(CI2PSocketEvent& event);

	static CClientTCPSocketHandler& Get();
};
