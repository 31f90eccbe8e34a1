/*
 * Builds one in-memory Kademlia node and lets a test talk to it as its peers would. A test writes
 * a payload with the packet helpers and passes it to Receive(), which puts the header in front and
 * hands it to the node. What the node sends comes back through the recording sender, inflated
 * where it was packed, and is collected with Take(). Time moves only when the test changes ms,
 * from which both clocks are computed.
 */
#pragma once

// A Kademlia node without files on a millisecond clock the test turns, whose
// datagrams are recorded, and helpers that build the packets peers send.

#include "base/MemFile.h"
#include "base/Tag.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/KadTestUtil.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "kademlia/RoutingZone.h"
#include "net/Packet.h"

#include <zlib.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace kad_test {

// bytes stays empty when a packed datagram does not inflate, and Opcode() then gives 0. Payload()
// skips two bytes without checking, so call it only once bytes is known to hold a header.
struct SentDatagram {
	std::vector<uint8_t> bytes; // protocol, opcode, payload (inflated)
	std::vector<uint8_t> sentBytes; // the datagram as handed over
	CI2PAddress destination;
	bool withId = false;
	CKadId128 id;
	uint32_t receiverKey = 0;
	uint8_t Opcode() const { return bytes.size() > 1 ? bytes[1] : 0; }
	// The payload behind the header.
	CMemFile Payload() const { return CMemFile(bytes.data() + 2, uint32_t(bytes.size() - 2)); }
};

class RecordingDatagramSender : public Kademlia::IKadDatagramSender {
public:
	void SendKadDatagram(const std::vector<uint8_t>& datagram, const CI2PAddress& destination, const CKadId128* targetId,
		uint32_t receiverVerifyKey) override
	{
		SentDatagram sent;
		sent.destination = destination;
		sent.withId = targetId != nullptr;
		if (targetId) {
			sent.id = *targetId;
		}
		sent.receiverKey = receiverVerifyKey;
		sent.sentBytes = datagram;
		// Measured before inflation, so it is the size as sent; Take() resets neither this nor
		// packed.
		largest = std::max(largest, datagram.size());
		if (datagram[0] == OP_KADEMLIAPACKEDPROT) {
			++packed;
			// The first two bytes are kept free for the header, which leaves 99998 for the
			// payload. uncompress() reads length as the room available and sets it to the size
			// produced; a payload that needs more fails and leaves bytes empty.
			std::vector<uint8_t> out(100000);
			uLongf length = uLongf(out.size() - 2);
			if (uncompress(out.data() + 2, &length, datagram.data() + 2, uLong(datagram.size() - 2)) == Z_OK) {
				// Gives the plain protocol byte, so tests read packed and unpacked answers alike.
				out[0] = OP_KADEMLIAHEADER;
				out[1] = datagram[1];
				out.resize(length + 2);
				sent.bytes = out;
			}
		} else {
			sent.bytes = datagram;
		}
		datagrams.push_back(sent);
	}
	std::vector<SentDatagram> Take()
	{
		std::vector<SentDatagram> out;
		out.swap(datagrams);
		return out;
	}
	std::vector<SentDatagram> datagrams;
	size_t largest = 0;
	int packed = 0;
};

class ListenerFixture {
public:
	static constexpr uint32_t OWN_CODE = 0x51A70001;

	explicit ListenerFixture(const CKadId128& id = CKadId128(0x11111111, 0x22222222, 0x33333333, 0x44444444),
		uint32_t code = OWN_CODE, Kademlia::IKadFiles* files = nullptr)
		: ownId(id)
		, ownCode(code)
	{
		own = MakeDestination(ownCode);
		// Whole seconds derived from ms: the initial 5000000 gives 1700005000, and so does
		// 5000999.
		env.clock = [this]() { return int64_t(1700000000) + int64_t(ms / 1000); };
		env.millisecondClock = [this]() { return ms; };
		env.sender = &sender;
		env.udpDestination = [this]() { return own; };
		env.tcpDestination = [this]() { return MakeDestination(ownCode + 1); };
		env.publicDestinationCode = [this]() { return ownCode; };
		env.banAddress = [this](uint32_t code) { bans.push_back(code); };
		env.randomSeed = 5;
		env.files = files;
		CKadPreferences* prefs = new CKadPreferences();
		prefs->SetKadID(ownId);
		// Comes last because the node is built from env and prefs as they stand here. The
		// callbacks hold this, so the fixture must stay at the address where it was constructed.
		node.reset(new CKademlia(env, prefs));
	}

	Kademlia::CKademliaUDPListener& Listener() { return *node->Listener(); }
	Kademlia::CRoutingZone& Zone() { return node->RoutingZone(); }

	// Feeds a datagram; returns the error text it raised, empty when none.
	std::string Receive(uint8_t opcode, const std::vector<uint8_t>& payload, const CI2PAddress& from,
		bool validKey = false, uint32_t senderKey = 0)
	{
		std::vector<uint8_t> bytes(2);
		bytes[0] = OP_KADEMLIAHEADER;
		bytes[1] = opcode;
		bytes.insert(bytes.end(), payload.begin(), payload.end());
		return ReceiveRaw(bytes, from, validKey, senderKey);
	}
	std::string ReceiveRaw(const std::vector<uint8_t>& bytes, const CI2PAddress& from, bool validKey = false,
		uint32_t senderKey = 0)
	{
		Kademlia::KadUDPKey key;
		key.key = senderKey;
		key.code = ownCode;
		// Turns the two exception types into text a test can compare; any other type passes
		// through to the test.
		try {
			node->ProcessNodePacket(bytes.data(), uint32_t(bytes.size()), from, validKey, key);
		} catch (const wxString& text) {
			return std::string(text.utf8_str());
		} catch (const CVeskException& e) {
			return std::string(e.what().utf8_str());
		}
		return std::string();
	}

	// Adds a verified contact of the given version to the tree, as one
	// that answered (type 2).
	Kademlia::CContact AddContact(const CKadId128& id, const CI2PAddress& udp, uint8_t version = 8, bool verified = true)
	{
		Kademlia::CContact contact(id, udp, CI2PAddress::null, version, 0, 0, verified, ownId, node->Context().Now());
		bool v = false;
		Zone().AddNewContact(contact, v, false, false, false);
		// Looked up again because the tree may have refused the contact; the caller then gets a
		// null one.
		Kademlia::CContact stored = Zone().FindContact(id);
		if (!stored.IsNull()) {
			stored.RefreshType(node->Context().Now());
		}
		return stored;
	}

	CKadId128 ownId;
	uint32_t ownCode;
	uint64_t ms = 5000000;
	CI2PAddress own;
	RecordingDatagramSender sender;
	std::vector<uint32_t> bans;
	Kademlia::KadNodeEnvironment env;
	// Declared last, so it is destroyed first, while the sender, bans and env it was given still
	// exist.
	std::unique_ptr<CKademlia> node;
};

// Records of peers, as they put them into packets.
inline void WriteKad2Record(CMemFile& out, uint8_t version, const CKadId128& id, const CI2PAddress& udp)
{
	out.WriteUInt8(version);
	out.WriteUInt128(id);
	uint8_t raw[CI2PAddress::RAW_SIZE];
	udp.CopyRawDestination(raw);
	out.Write(raw, sizeof(raw));
}

// Unlike the Kad2 record this has no leading version, carries both destinations, and ends in a
// zero byte.
inline void WriteKad1Record(CMemFile& out, const CKadId128& id, const CI2PAddress& udp, const CI2PAddress& tcp)
{
	out.WriteUInt128(id);
	uint8_t raw[CI2PAddress::RAW_SIZE];
	udp.CopyRawDestination(raw);
	out.Write(raw, sizeof(raw));
	tcp.CopyRawDestination(raw);
	out.Write(raw, sizeof(raw));
	out.WriteUInt8(0);
}

inline std::vector<uint8_t> Bytes(const CMemFile& file)
{
	const uint8_t* data = file.GetRawBuffer();
	return data ? std::vector<uint8_t>(data, data + file.GetLength()) : std::vector<uint8_t>();
}

// A Kad2 hello payload: the record and a tag list (ack asked for or none).
inline std::vector<uint8_t> Hello2(uint8_t version, const CKadId128& id, const CI2PAddress& udp, bool askAck = false)
{
	CMemFile out;
	WriteKad2Record(out, version, id, udp);
	TagList tags;
	if (askAck) {
		tags.push_back(CTag(Kademlia::TAG_KADMISCOPTIONS, uint64_t(4), 0));
	}
	// Written even when empty, so the payload has a tag list either way.
	tags.WriteTo(out);
	return Bytes(out);
}

} // namespace kad_test
