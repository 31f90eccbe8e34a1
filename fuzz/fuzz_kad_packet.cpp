// Hands arbitrary bytes to a Kademlia node's packet entry as a datagram
// after its obfuscation was removed (and, when packed, inflated). Byte 0
// picks the sender (the asked peer, another destination of its code, or a
// stranger) and whether the receiver key was valid; the rest is the
// datagram. Every answer was asked for beforehand, so the answer handlers
// read their payloads. The node may refuse anything, but only with its
// errors; every datagram it sends fits the datagram limit, and its tree
// keeps one contact per destination code.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/KademliaUDPListener.h"
#include "kademlia/RoutingZone.h"
#include "kademlia/SearchManager.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/Packet.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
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

class LimitSender : public Kademlia::IKadDatagramSender {
public:
	void SendKadDatagram(const std::vector<uint8_t>& datagram, const CI2PAddress&, const CKadId128*, uint32_t) override
	{
		if (datagram.size() + CEncryptedDatagramSocket::KademliaHeaderLength > UDP_MAX_SEND_SIZE) {
			std::abort();
		}
	}
};

void Check(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	LimitSender sender;
	uint64_t ms = 1700000000000ull;
	Kademlia::KadNodeEnvironment env;
	env.clock = [&ms]() { return int64_t(ms / 1000); };
	env.millisecondClock = [&ms]() { return ms; };
	env.sender = &sender;
	const CI2PAddress own = Destination(0x0A0B0C0D, 0);
	env.udpDestination = [&own]() { return own; };
	env.publicDestinationCode = []() { return 0x0A0B0C0Du; };
	env.randomSeed = 3;
	CKadPreferences* prefs = new CKadPreferences();
	prefs->SetKadID(CKadId128(0x80000000u, 1, 2, 3));
	CKademlia node(env, prefs);
	for (uint32_t i = 0; i < 40; ++i) {
		Kademlia::CContact contact(CKadId128(i * 0x06000000u + 1, i, 7, 9), Destination(0x100 + i, 1), CI2PAddress::null, 8,
			0, 0, true, node.Context().OwnId(), node.Context().Now());
		bool verified = false;
		node.RoutingZone().AddNewContact(contact, verified, false, false, false);
	}
	const CI2PAddress peer = Destination(0x5000, 1);
	const CI2PAddress senders[3] = {peer, Destination(0x5000, 2), Destination(0x6000, 1)};
	Kademlia::CKademliaUDPListener& listener = *node.Listener();
	const Kademlia::KadUDPKey none;
	for (uint8_t opcode : {Kademlia::KADEMLIA2_PING, Kademlia::KADEMLIA2_REQ, Kademlia::KADEMLIA_REQ_DEPRECATED,
			 Kademlia::KADEMLIA_HELLO_REQ_DEPRECATED}) {
		CMemFile empty;
		listener.SendPacket(opcode, empty, peer, none, nullptr);
	}
	listener.SendBootstrapRequest(peer, true, 0, nullptr);
	listener.SendMyDetails(Kademlia::KADEMLIA2_HELLO_REQ, peer, 8, none, nullptr, false);
	listener.SendMyDetails(Kademlia::KADEMLIA2_HELLO_RES, peer, 8, none, nullptr, false);
	listener.SendChallenge(CKadId128(0x06000001u, 0, 7, 9), peer, true);
	node.GetSearches().StartNodeLookup(CKadId128(0x12345678u, 0, 0, 0), true);

	Kademlia::KadUDPKey key;
	key.key = 0x1234;
	key.code = 0x0A0B0C0D;
	try {
		node.ProcessNodePacket(data + 1, uint32_t(size - 1), senders[(data[0] & 0x7F) % 3], (data[0] & 0x80) != 0, key);
	} catch (const wxString&) {
	} catch (const CVeskException&) {
	}
	std::vector<Kademlia::CContact> contacts;
	node.RoutingZone().CopyAllContacts(contacts);
	std::set<uint32_t> codes;
	for (const Kademlia::CContact& contact : contacts) {
		Check(codes.insert(contact.GetUDPCode()).second);
		Check(!contact.GetKadId().IsZero());
		Check(contact.GetKadId() != node.Context().OwnId());
	}
	Check(contacts.size() == node.Context().RoutingContactCount());
	return 0;
}
