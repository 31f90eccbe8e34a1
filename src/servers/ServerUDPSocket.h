#pragma once

// The server UDP socket: every datagram between the node and eD2k servers
// on a datagram session of its own. Status pings and their answers,
// description requests and answers, global search requests and answers,
// found sources. Outgoing datagrams wait in order; a datagram for a server
// known only by a name waits for its lookup (at most one lookup per server
// every 30 minutes). Datagrams for servers that accept it are obfuscated,
// and answers are de-obfuscated.
//
// Answers are matched to servers by the sender's whole destination. Keys
// and challenges never reach the log.
//
// Main thread only (the base socket writes under its own lock).

#include "base/I2PAddress.h"
#include "net/VeskUDPSocket.h"

#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <memory>

class CFileDataIO;
class CProtocolPacket;
class CServer;
class CServerList;

// Opcodes of the server datagram protocol.
enum ServerUDPOpcode : uint8_t {
	OP_GLOBSEARCHREQ3 = 0x90,
	OP_GLOBSEARCHREQ2 = 0x92,
	OP_GLOBSERVSTATREQ = 0x96,
	OP_GLOBSERVSTATRES = 0x97,
	OP_GLOBSEARCHREQ = 0x98,
	OP_GLOBSEARCHRES = 0x99,
	OP_GLOBFOUNDSOURCES = 0x9B,
	OP_SERVER_DESC_REQ = 0xA2,
	OP_SERVER_DESC_RES = 0xA3
};

class CServerUDPSocket : public CVeskUDPSocket {
public:
	// Name lookups of one server are at least this far apart.
	static constexpr uint64_t LookupIntervalMs = 1800000;

	// list null: the application's. open false leaves the datagram socket
	// closed (tests feed and take datagrams by hand).
	CServerUDPSocket(const wxString& sessionName, CServerList* list = nullptr, bool open = true);
	~CServerUDPSocket() override;

	// Queues a datagram for the server; the packet is taken (deleteAfter)
	// or copied.
	void SendPacket(CProtocolPacket* packet, CServer* server, bool deleteAfter);
	// Sends what can be sent.
	void SendQueue();
	// The name lookup of the first queued entry ended.
	void OnDestinationResolved(const CI2PAddress& destination);

	void OnPacketReceived(const CI2PAddress& sender, uint8_t* buffer, uint32_t length) override;
	void OnReceiveError(int errorCode, const CI2PAddress& sender) override;
	// One plain datagram payload from a server.
	void ProcessPacket(const uint8_t* payload, uint32_t size, uint8_t opcode, const CI2PAddress& sender);

	size_t GetWaitingCount() const { return m_queue.size(); }

protected:
	// Hands a finished datagram to the base socket (tests catch it here).
	virtual void Dispatch(const CI2PAddress& destination, std::unique_ptr<CProtocolPacket> packet);

private:
	struct Entry {
		std::unique_ptr<CProtocolPacket> packet;
		CI2PAddress destination;
		wxString name;
	};

	CServerList* List() const;
	void ProcessStatusAnswer(const uint8_t* payload, uint32_t size, CServer* server);
	void ProcessDescriptionAnswer(CFileDataIO& data, uint32_t size, CServer* server);

	CServerList* m_list;
	std::deque<Entry> m_queue;
};
