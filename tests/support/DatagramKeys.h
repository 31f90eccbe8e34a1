#pragma once

// The own keys of a receiving node and a sender for the datagram encoders,
// shared by the datagram tests, benchmark and fuzz target (header only, no
// test framework, so the latter two can use it).

#include "base/KadId128.h"
#include "net/EncryptedDatagramSocket.h"
#include "base/I2PAddress.h"
#include "net/OwnDestination.h"

#include <cstdint>

namespace tolvo_test {

// A stand-in for the node's verify key function: odd and depends on the code.
inline uint32_t FakeVerifyKey(uint32_t code)
{
	return (code * 2654435761u) | 1u;
}

// A receiver with Kademlia running (user hash 10 11 .. 1F, Kademlia ID
// 1 2 3 4) and a sender whose hash code, 0x12345678, is made the own
// destination code.
struct DatagramNodes {
	DatagramOwnKeys own;
	CI2PAddress sender;

	DatagramNodes()
	{
		for (uint8_t i = 0; i < 16; ++i) {
			own.userHash[i] = uint8_t(0x10 + i);
		}
		CEncryptedDatagramSocket::KadIdToKeyBytes(CKadId128(1, 2, 3, 4), own.kadId);
		own.kademliaRunning = true;
		own.verifyKey = FakeVerifyKey;
		uint8_t raw[CI2PAddress::RAW_SIZE] = {};
		raw[0] = 0x78;
		raw[1] = 0x56;
		raw[2] = 0x34;
		raw[3] = 0x12;
		sender.SetRawDestination(raw);
		COwnDestinationCode::Set(sender.hashCode());
	}
};

} // namespace tolvo_test
