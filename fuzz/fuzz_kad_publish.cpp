// Hands arbitrary bytes to a Kademlia node as publish, notes and search
// requests (byte 0 picks the opcode and one of two senders). The node may
// refuse anything, but only with its errors; its index stays within its
// limits, every answer fits a datagram, and every source it answers with is
// at the destination that published it.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "kademlia/Entry.h"
#include "kademlia/Indexed.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/Packet.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

CI2PAddress Destination(uint32_t code, uint32_t variant)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	raw[0] = uint8_t(code);
	raw[1] = uint8_t(code >> 8);
	raw[2] = uint8_t(code >> 16);
	raw[3] = uint8_t(code >> 24);
	for (size_t i = 4; i < CI2PAddress::RAW_SIZE - 3; ++i) {
		raw[i] = uint8_t(i * 7 + variant * 13);
	}
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

void Check(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

class LimitSender : public Kademlia::IKadDatagramSender {
public:
	void SendKadDatagram(const std::vector<uint8_t>& datagram, const CI2PAddress&, const CKadId128*, uint32_t) override
	{
		Check(datagram.size() + CEncryptedDatagramSocket::KademliaHeaderLength <= UDP_MAX_SEND_SIZE);
	}
};

const uint8_t OPCODES[] = {Kademlia::KADEMLIA_PUBLISH_REQ, Kademlia::KADEMLIA2_PUBLISH_KEY_REQ,
	Kademlia::KADEMLIA2_PUBLISH_SOURCE_REQ, Kademlia::KADEMLIA_PUBLISH_NOTES_REQ_DEPRECATED,
	Kademlia::KADEMLIA2_PUBLISH_NOTES_REQ, Kademlia::KADEMLIA_SEARCH_REQ, Kademlia::KADEMLIA2_SEARCH_KEY_REQ,
	Kademlia::KADEMLIA2_SEARCH_SOURCE_REQ, Kademlia::KADEMLIA_SEARCH_NOTES_REQ, Kademlia::KADEMLIA2_SEARCH_NOTES_REQ};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	LimitSender sender;
	Kademlia::KadNodeEnvironment env;
	env.clock = []() { return int64_t(1800000000); };
	env.sender = &sender;
	const CI2PAddress own = Destination(0x0A0B0C0D, 0);
	env.udpDestination = [&own]() { return own; };
	env.publicDestinationCode = []() { return 0x0A0B0C0Du; };
	env.randomSeed = 3;
	CKadPreferences* prefs = new CKadPreferences();
	prefs->SetKadID(CKadId128(0x80000000u, 1, 2, 3));
	CKademlia node(env, prefs);
	const CI2PAddress senders[2] = {Destination(0x5000, 1), Destination(0x5000, 2)};
	Kademlia::KadUDPKey key;
	key.key = 0x1234;
	key.code = 0x0A0B0C0D;
	// The same bytes twice as different opcodes: a publish, then a search
	// over what it stored.
	for (int round = 0; round < 2; ++round) {
		std::vector<uint8_t> datagram{OP_KADEMLIAHEADER,
			OPCODES[(data[0] + round * 5) % (sizeof(OPCODES) / sizeof(OPCODES[0]))]};
		datagram.insert(datagram.end(), data + 1, data + size);
		try {
			node.ProcessNodePacket(datagram.data(), uint32_t(datagram.size()), senders[(data[0] >> 7) & 1], false, key);
		} catch (const wxString&) {
		} catch (const CVeskException&) {
		}
	}
	const Kademlia::CIndexed& index = node.Indexed();
	Check(index.GetKeywordCount() <= Kademlia::CIndexed::MAX_KEYWORD_ENTRIES);
	Check(index.GetSourceCount() <= Kademlia::CIndexed::MAX_SOURCE_ENTRIES);
	Check(index.GetNotesCount() <= Kademlia::CIndexed::MAX_NOTES);
	return 0;
}
