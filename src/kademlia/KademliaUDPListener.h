#pragma once

// The node's Kademlia protocol endpoint. Every Kademlia datagram the client
// UDP socket received, de-obfuscated and (when packed) inflated reaches
// ProcessPacket through CKademlia::ProcessPacket; every Kademlia packet the
// node sends leaves through SendPacket, which tracks requests, packs, and
// hands the datagram to the node's datagram sender for obfuscation.
//
// "The sender" of a packet is always the authenticated destination the
// datagram came from; a destination written inside a payload never takes
// its place. Answers are taken only for requests tracked to that very
// destination (CPacketTracking).

#include "base/KadId128.h"
#include "kademlia/Contact.h"
#include "base/Tag.h"
#include "kademlia/PacketTracking.h"

#include <cstdint>
#include <array>
#include <vector>

class CFileDataIO;
class CI2PAddress;
class CKademlia;
class CMemFile;

namespace Kademlia {

// A UDP verify key with the code of the destination it was given to.
struct KadUDPKey {
	uint32_t key = 0;
	uint32_t code = 0;
	bool IsEmpty() const { return key == 0 || code == 0; }
};

enum KadOpcode : uint8_t {
	KADEMLIA_BOOTSTRAP_REQ_DEPRECATED = 1,
	KADEMLIA_BOOTSTRAP_RES_DEPRECATED = 2,
	KADEMLIA_HELLO_REQ_DEPRECATED = 3,
	KADEMLIA_HELLO_RES_DEPRECATED = 4,
	KADEMLIA_REQ_DEPRECATED = 5,
	KADEMLIA_RES_DEPRECATED = 6,
	KADEMLIA_SEARCH_REQ = 7,
	KADEMLIA_SEARCH_RES = 8,
	KADEMLIA_SEARCH_NOTES_REQ = 9,
	KADEMLIA_PUBLISH_REQ = 10,
	KADEMLIA_PUBLISH_RES = 11,
	KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED = 12,
	KADEMLIA2_BOOTSTRAP_REQ = 13,
	KADEMLIA2_BOOTSTRAP_RES = 14,
	KADEMLIA2_HELLO_REQ = 15,
	KADEMLIA2_HELLO_RES = 16,
	KADEMLIA2_REQ = 17,
	KADEMLIA2_HELLO_RES_ACK = 18,
	KADEMLIA2_RES = 19,
	KADEMLIA2_SEARCH_KEY_REQ = 20,
	KADEMLIA2_SEARCH_SOURCE_REQ = 21,
	KADEMLIA2_SEARCH_NOTES_REQ = 22,
	KADEMLIA2_SEARCH_RES = 23,
	KADEMLIA2_PUBLISH_KEY_REQ = 24,
	KADEMLIA2_PUBLISH_SOURCE_REQ = 25,
	KADEMLIA2_PUBLISH_NOTES_REQ = 26,
	KADEMLIA2_PUBLISH_RES = 27,
	KADEMLIA2_PUBLISH_RES_ACK = 28,
	KADEMLIA_FIREWALLED2_REQ = 29,
	KADEMLIA2_PING = 30,
	KADEMLIA2_PONG = 31,
	KADEMLIA2_FIREWALLUDP = 32
};

// The Kademlia tag the hello reads.
constexpr uint8_t TAG_KADMISCOPTIONS = 0x58;

// Sizes of the contact records and how many fit into one datagram.
constexpr uint32_t KAD1_CONTACT_SIZE = 791;
constexpr uint32_t KAD2_CONTACT_SIZE = 404;
// Routing answers: target and count in front of the records.
uint32_t MaxKad1RoutingContacts();
uint32_t MaxKad2RoutingContacts();
// Bootstrap answers: the Kad1 one lists the own record after these; the
// Kad2 one has the responder's id, version and TCP destination in front.
uint32_t MaxKad1BootstrapContacts();
uint32_t MaxKad2BootstrapContacts();

class CKademliaUDPListener : public CPacketTracking {
public:
	explicit CKademliaUDPListener(CKademlia& node);
	~CKademliaUDPListener() override;

	// A received datagram (protocol byte, opcode, payload), with its
	// authenticated sender, whether it carried the receiver key this node
	// gives that sender, and the sender's key. Throws texts, CEOFException
	// and CInvalidPacket on bad input.
	virtual void ProcessPacket(const uint8_t* data, uint32_t length, const CI2PAddress& sender, bool validReceiverKey,
		const KadUDPKey& senderKey);

	// Sends a packet; targetId (or null) is the receiver's id for the
	// obfuscation.
	void SendPacket(uint8_t opcode, const CMemFile& payload, const CI2PAddress& destination, const KadUDPKey& key,
		const CKadId128* targetId);
	void SendMyDetails(uint8_t opcode, const CI2PAddress& destination, uint8_t receiverVersion, const KadUDPKey& key,
		const CKadId128* targetId, bool requestAck);
	void SendEmptyPacket(uint8_t opcode, const CI2PAddress& destination, const KadUDPKey& key);
	void SendBootstrapRequest(const CI2PAddress& destination, bool kad2, uint8_t contactVersion,
		const CKadId128* contactId);
	void SendChallenge(const CKadId128& contactId, const CI2PAddress& destination, bool kad2);
	// A routing request of a search: wanted contacts, target, the
	// receiver's id (its check id).
	void SendRoutingRequest(const CContact& contact, uint8_t wanted, const CKadId128& target);
	// A source publish: the file id, then (Kad1 below version 4: a count of
	// 1) the source id and the tags.
	void SendSourcePublish(const TagList& tags, const CContact& contact, const CKadId128& sourceId,
		const CKadId128& fileId);

	// A request the node sends to its own destination (the first data
	// request of a search asks the own index) never comes back through a
	// router: it waits here and is handled as a received packet by
	// HandOwnPackets, with the answers it provokes. Such packets are not
	// datagrams received: they prove no contact with the network.
	void HandOwnPackets();
	const std::vector<std::vector<uint8_t>>& OwnPacketsWaiting() const { return m_ownPackets; }

	// Counts of this listener.
	uint64_t DatagramsSent() const { return m_datagramsSent; }
	uint64_t BytesSent() const { return m_bytesSent; }
	uint64_t DatagramsReceived() const { return m_datagramsReceived; }

private:
	// The handlers of a packet, after the bookkeeping of a received one.
	void Dispatch(const uint8_t* data, uint32_t length, const CI2PAddress& sender, bool validReceiverKey,
		const KadUDPKey& senderKey);
	bool IsOwnDestination(const CI2PAddress& destination) const;
	// ownDetails: the payload is the node's own details without tags,
	// which repeat from hello to hello.
	void SendPacket(uint8_t opcode, const CMemFile& payload, const CI2PAddress& destination, const KadUDPKey& key,
		const CKadId128* targetId, bool ownDetails);

	void ProcessBootstrapRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void ProcessBootstrapResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void Process2BootstrapRequest(const CI2PAddress& sender, const KadUDPKey& senderKey);
	void Process2BootstrapResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
		const KadUDPKey& senderKey, bool validReceiverKey);
	void ProcessHelloRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void ProcessHelloResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void Process2HelloRequest(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& senderKey,
		bool validReceiverKey);
	void Process2HelloResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
		const KadUDPKey& senderKey, bool validReceiverKey);
	void Process2HelloResponseAck(CFileDataIO& in, uint64_t size, const CI2PAddress& sender, bool validReceiverKey);
	void ProcessKademliaRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void ProcessKademlia2Request(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& senderKey);
	void ProcessKademliaResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void ProcessKademlia2Response(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void Process2Ping(const CI2PAddress& sender, const KadUDPKey& senderKey);
	void Process2Pong(uint64_t size, const CI2PAddress& sender);
	void ProcessSearchRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void Process2SearchKeyRequest(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& senderKey);
	void ProcessSearchNotesRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void ProcessSearchResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void ProcessPublishRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void Process2PublishKeyRequest(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& senderKey);
	void Process2PublishSourceRequest(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& senderKey);
	// Kad1 (opcode 12, at most 5 tags) and Kad2 (26) notes.
	void ProcessPublishNotesRequest(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
		const KadUDPKey& senderKey, bool kad2);
	void ProcessPublishResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender);
	void Process2PublishResponse(CFileDataIO& in, uint64_t size, const CI2PAddress& sender,
		const KadUDPKey& senderKey);

	bool AddContact(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& key, bool& verified,
		CKadId128& contactId);
	bool AddContact2(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& key, CKadId128& contactId,
		uint8_t& version, bool& verified, bool* wantsAck);
	void AddContacts(CFileDataIO& in, uint16_t count);
	void AnswerRouting(CFileDataIO& in, const CI2PAddress& sender, const KadUDPKey& key, bool kad2);
	void TakeRoutingAnswer(CFileDataIO& in, uint64_t size, const CI2PAddress& sender, bool kad2);
	void WriteOwnKad1Record(CFileDataIO& out);
	void WriteOwnKad2Record(CFileDataIO& out);

	CKademlia& m_node;
	uint64_t m_datagramsSent = 0;
	uint64_t m_bytesSent = 0;
	uint64_t m_datagramsReceived = 0;
	// Packets to the own destination (protocol byte, opcode, payload).
	std::vector<std::vector<uint8_t>> m_ownPackets;
	// The last forms of the own details without tags and how they were
	// packed (the Kad1 record and the Kad2 one).
	struct PackedDetails {
		std::vector<uint8_t> plain;
		std::vector<uint8_t> packed;
		bool smaller = false;
	};
	std::array<PackedDetails, 2> m_packedDetails;
	size_t m_nextPackedDetails = 0;
};

} // namespace Kademlia
