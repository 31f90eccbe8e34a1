#pragma once

// The identification side of a peer played from a test: its own key pair and
// its record of the node in a credit list of its own, and the
// identification packets built from the byte layouts.

#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/NodeSessionFixture.h"
#include "peers/PeerWire.h"

#include <cstdint>
#include <string>

namespace tolvo_test {

constexpr uint8_t OP_PUBLICKEY = 0x4F;
constexpr uint8_t OP_SIGNATURE = 0x50;
constexpr uint8_t OP_SECIDENTSTATE = 0x51;

// The hello tags of a family peer that announces the identification
// versions in support (bit 0 version 1, bit 1 version 2).
inline std::string IdentHelloTags(const std::string& name, uint8_t support)
{
	return StringTag(0x10, name) + U32Tag(0x11, 60) + U32Tag(0x15, 0x07040D00)
		+ U32Tag(0x14, 0x34103212u | (static_cast<uint32_t>(support) << 16)) + StringTag(0x20, "Tolvo SVN ");
}

inline std::string StatePacket(uint8_t request, uint32_t challenge)
{
	std::string body(1, static_cast<char>(request));
	PutU32(body, challenge);
	return Frame(0x04, OP_SECIDENTSTATE, body);
}

inline std::string Bytes(const uint8_t* data, size_t size)
{
	return std::string(reinterpret_cast<const char*>(data), size);
}

// The peer's side: its key pair and its records of the node.
class PlayedPeer {
public:
	explicit PlayedPeer(const std::string& folder) : m_keys(Wide(folder))
	{
		m_keys.LoadOrCreateKey();
		uint8_t seed[16];
		for (int i = 0; i < 16; ++i) {
			seed[i] = static_cast<uint8_t>(0xB0 + i);
		}
		m_node = m_keys.GetCredit(CMD4Digest(seed));
	}
	CClientCreditsList& Keys() { return m_keys; }
	CClientCredits& Node() { return *m_node; }
	std::string KeyPacket()
	{
		std::string body(1, static_cast<char>(m_keys.GetOwnPublicKeyLength()));
		return Frame(0x04, OP_PUBLICKEY, body + Bytes(m_keys.GetOwnPublicKey(), m_keys.GetOwnPublicKeyLength()));
	}
	// Our signature over the node's key and challenge; kind 0: version 1.
	std::string SignaturePacket(uint32_t code, uint8_t kind)
	{
		uint8_t signature[MAXSIGNATURESIZE];
		const uint8_t length = m_keys.CreateSignature(m_node, signature, code, kind);
		std::string body(1, static_cast<char>(length));
		body += Bytes(signature, length);
		if (kind != 0) {
			body += static_cast<char>(kind);
		}
		return Frame(0x04, OP_SIGNATURE, body);
	}

private:
	CClientCreditsList m_keys;
	CClientCredits* m_node;
};

} // namespace tolvo_test
