#pragma once

// CEncryptedDatagramSocket: obfuscation of single datagrams to peers,
// Kademlia nodes and eD2k servers.
//
// An obfuscated datagram starts with a marker byte and a random 16-bit key
// part, both plain; then, run through RC4 (no discard) keyed with an MD5
// digest of what the receiver knows plus the key part: a magic value, a
// padding length and the padding, for Kademlia the receiver's and the
// sender's verify keys, and then the plain datagram (protocol, opcode,
// payload). Peer and Kademlia datagrams name their key method in the low two
// bits of the marker:
//   0  the receiver's Kademlia id          (Kademlia, the id known)
//   1  the receiver's user hash, the sender's destination code and a role
//      byte                                (peers; 3 counts as 1)
//   2  the receiver's Kademlia verify key  (Kademlia, only the key known)
// Server datagrams are keyed with the server's base key and a direction
// byte.
//
// The codecs are static and keep nothing between datagrams, so any thread
// may use them: the upload throttler's thread encodes, the main thread
// decodes. The node's own destination code comes from COwnDestinationCode;
// the bytes added and removed are counted atomically and moved into the
// statistics tree by FlushOverheadStatistics on the main thread.
//
// This class is the subclass of the I2P datagram socket (which adds the
// socket itself); the codecs never need an instance.

#include "net/I2PDatagramSocket.h"
#include "net/Packet.h"

#include <cstdint>
#include <vector>

class CI2PAddress;
class CKadId128;

// What the receiving node derives its keys from.
struct DatagramOwnKeys {
	// With Kademlia stopped only key method 1 is tried.
	bool kademliaRunning = false;
	// The own Kademlia id in the form of CEncryptedDatagramSocket::KadIdToKeyBytes.
	uint8_t kadId[16] = {};
	// The own user hash.
	uint8_t userHash[16] = {};
	// The Kademlia UDP verify key for a sender's destination code; read only
	// while kademliaRunning (method 2 is not tried without it).
	uint32_t (*verifyKey)(uint32_t senderCode) = nullptr;
};

class CEncryptedDatagramSocket : public wxI2PDatagramSocket {
public:
	using wxI2PDatagramSocket::wxI2PDatagramSocket;

	// Bytes an encoder puts in front of the plain datagram.
	static constexpr uint32_t ClientHeaderLength = 8;
	static constexpr uint32_t KademliaHeaderLength = 16;
	static constexpr uint32_t ServerHeaderLength = 8;

	static constexpr uint32_t GetClientHeaderLength(bool kademlia)
	{
		return kademlia ? KademliaHeaderLength : ClientHeaderLength;
	}

	// Obfuscates a peer or Kademlia datagram (protocol, opcode, payload) in
	// place and returns its new length; a datagram that cannot be keyed is
	// left as it is and its length returned. targetIdOrHash is 16 bytes or
	// null: the receiver's Kademlia id (KadIdToKeyBytes form) for Kademlia,
	// its user hash for a peer. Kademlia uses method 2 when no non-zero id
	// is given and receiverVerifyKey is not 0, else method 0 with a non-zero
	// id; a peer datagram needs the hash and the node's own destination code
	// (method 1).
	static uint32_t EncodeClientDatagram(std::vector<uint8_t>& datagram, const uint8_t* targetIdOrHash,
		bool kademlia, uint32_t receiverVerifyKey, uint32_t senderVerifyKey);

	// Removes the obfuscation of a received peer or Kademlia datagram in
	// place. Returns the length of the plain datagram, which starts at
	// dataStart. A datagram that is not obfuscated, or that does not decode,
	// is handed back whole (dataStart = buffer, the full length, the bytes
	// untouched). The verify keys are set to those a Kademlia datagram
	// carried, else 0; without them the datagram is taken as plain.
	static uint32_t DecodeClientDatagram(uint8_t* buffer, uint32_t length, uint8_t*& dataStart,
		const CI2PAddress& sender, uint32_t* receiverVerifyKey, uint32_t* senderVerifyKey);
	// The same with the node's own keys given.
	static uint32_t DecodeClientDatagram(uint8_t* buffer, uint32_t length, uint8_t*& dataStart,
		const CI2PAddress& sender, uint32_t* receiverVerifyKey, uint32_t* senderVerifyKey,
		const DatagramOwnKeys& own);

	// Obfuscates a datagram to an eD2k server with its base key; returns
	// the new length (8 more).
	static uint32_t EncodeServerDatagram(std::vector<uint8_t>& datagram, uint32_t serverBaseKey);
	// Removes the obfuscation of a datagram from an eD2k server, as
	// DecodeClientDatagram does.
	static uint32_t DecodeServerDatagram(uint8_t* buffer, uint32_t length, uint8_t*& dataStart,
		uint32_t serverBaseKey);

	// The node's own keys as the decoder uses them.
	static DatagramOwnKeys GetOwnKeys();
	// A Kademlia id as the 16 bytes of key material of method 0: the four
	// words in order, each little-endian (the stream form of the id).
	static void KadIdToKeyBytes(const CKadId128& id, uint8_t* out);

	// Bytes added by encoding and removed by decoding since the last call.
	static uint64_t TakeUploadOverhead();
	static uint64_t TakeDownloadOverhead();
	// Main thread: adds both to the "Crypt overhead (UDP)" counters of the
	// statistics tree (discarded while no statistics exist).
	static void FlushOverheadStatistics();
};

static_assert(CEncryptedDatagramSocket::KademliaHeaderLength <= UDP_OBFUSCATION_RESERVE,
	"datagram payload limit must leave room for the obfuscation header");
static_assert(CEncryptedDatagramSocket::ClientHeaderLength <= UDP_OBFUSCATION_RESERVE,
	"datagram payload limit must leave room for the obfuscation header");
static_assert(CEncryptedDatagramSocket::ServerHeaderLength <= UDP_OBFUSCATION_RESERVE,
	"datagram payload limit must leave room for the obfuscation header");
