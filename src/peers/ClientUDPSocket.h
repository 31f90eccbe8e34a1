#pragma once

// The client UDP socket: the datagram session that peers and Kademlia share,
// opened by the I2P connection manager with the "/i2p/udpPrivKey" key.
// Created by the network start, not at start-up.
//
// Every datagram it receives is de-obfuscated first and then told apart by
// its protocol byte: the peers' re-ask protocol (OP_PEXILPROT) is answered
// here, Kademlia datagrams (plain, or packed and inflated here within a
// bound) go to CKademlia::ProcessPacket with the datagram's sender, which
// the bridge authenticated. A datagram that cannot be parsed is logged and
// dropped; nothing is sent back for it.

#include "net/VeskUDPSocket.h"

#include <cstdint>
#include <functional>

namespace Kademlia {
struct KadUDPKey;
}

// Opcodes of the peers' datagrams (protocol OP_PEXILPROT).
enum ClientUDPOpcode : uint8_t {
	OP_REASKFILEPING = 0x60,
	OP_REASKACK = 0x61,
	OP_FILENOTFOUND = 0x62,
	OP_QUEUEFULL = 0x63
};

class CClientUDPSocket : public CVeskUDPSocket {
public:
	// Where Kademlia datagrams go: the plain datagram (protocol byte 5,
	// opcode, payload), its sender, whether the receiver key it carried is
	// ours for that sender, and the sender's key.
	using KadPacketHandler = std::function<void(const uint8_t* data, uint32_t length, const CI2PAddress& sender,
		bool validReceiverKey, const Kademlia::KadUDPKey& senderKey)>;

	// destinationKey: the stored private key (empty: one is generated).
	explicit CClientUDPSocket(const wxString& destinationKey, wxEvtHandler* handler = nullptr);
	~CClientUDPSocket() override;

	CClientUDPSocket(const CClientUDPSocket&) = delete;
	CClientUDPSocket& operator=(const CClientUDPSocket&) = delete;

	// A datagram (header and payload) from a valid sender that is not
	// banned: decoded, then dispatched by its protocol byte. Errors are
	// logged and the datagram dropped.
	void OnPacketReceived(const CI2PAddress& sender, uint8_t* buffer, uint32_t length) override;
	// A peer datagram's payload (after the two header bytes).
	void ProcessPacket(const uint8_t* payload, uint32_t size, uint8_t opcode, const CI2PAddress& sender);

	// Kademlia datagrams go to handler; empty: to CKademlia::ProcessPacket.
	void SetKadPacketHandler(KadPacketHandler handler) { m_kadHandler = std::move(handler); }

	// Room for the inflated form of a packed Kademlia datagram of length
	// bytes (header included): ten times the length and 300 bytes. What
	// needs more is dropped.
	static constexpr uint32_t KadInflateBufferSize(uint32_t length) { return (length + 30) * 10; }

protected:
	// Senders the client list bans are not heard.
	bool IsSenderBanned(const CI2PAddress& sender) override;
	// The Kademlia verify key this node gives the receiver (throttler thread).
	uint32_t GetKadSenderVerifyKey(uint32_t receiverCode) const override;

private:
	void ProcessKadPacket(uint8_t* data, uint32_t length, uint32_t rawLength, const CI2PAddress& sender,
		uint32_t receiverKey, uint32_t senderKey);
	// Answers a peer with an empty or short packet, obfuscated for the
	// user hash when one is given.
	void SendAnswer(const CI2PAddress& destination, std::unique_ptr<CProtocolPacket> packet, const uint8_t* userHash);

	KadPacketHandler m_kadHandler;
};
