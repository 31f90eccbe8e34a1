#pragma once

// CProtocolPacket: the in-memory form of every eD2k and Kademlia packet.
//
// A packet owns its payload and knows the two wire forms:
// - the stream frame: protocol (u8), length (u32 = payload size + 1, the
//   opcode counted), opcode (u8), then the payload;
// - the datagram: protocol (u8), opcode (u8), then the payload.
// Pack and Unpack compress and inflate the payload with zlib. All integers on
// the wire are little-endian.

#include <cstddef>
#include <cstdint>
#include <memory>

class CMemFile;

// The protocol byte of a packet.
enum PacketProtocol : uint8_t {
	OP_EDONKEYHEADER = 0x01,
	OP_EDONKEYPROT = 0x02,        // plain eD2k packets (peers and servers)
	OP_PACKEDPROT = 0x03,         // zlib-packed eD2k or extended packets
	OP_PEXILPROT = 0x04,          // extended peer protocol
	OP_KADEMLIAHEADER = 0x05,     // Kademlia datagrams
	OP_KADEMLIAPACKEDPROT = 0x06, // zlib-packed Kademlia datagrams
	OP_ED2KV2PROT = 0xF4,         // ED2Kv2 peer packets
	OP_ED2KV2PACKEDPROT = 0xF5    // packed ED2Kv2 peer packets
};

// Bytes in front of a stream frame's payload.
constexpr uint32_t PACKET_STREAM_HEADER_SIZE = 6;
// The largest payload a received stream frame may announce.
constexpr uint32_t PACKET_MAX_STREAM_PAYLOAD = 2000000;

// The largest datagram, header included; also the receive buffer.
constexpr uint32_t UDP_BUFFER_SIZE = 10240;
// Protocol and opcode in front of a datagram's payload.
constexpr uint32_t UDP_HEADER_SIZE = 2;
// Room kept in every datagram for the largest obfuscation header (a
// Kademlia datagram's 16 bytes), so that an obfuscated datagram still fits
// into UDP_BUFFER_SIZE.
constexpr uint32_t UDP_OBFUSCATION_RESERVE = 16;

// The largest datagram that leaves the node, obfuscation header included:
// what i2pd's SAM bridge takes with the node's DATAGRAM SEND line
// (CSam::MAX_DATAGRAM_SIZE, 7639 bytes). Received datagrams may be larger
// (UDP_BUFFER_SIZE).
constexpr uint32_t UDP_MAX_SEND_SIZE = 7639;

// The largest payload a datagram builder may put into one packet.
constexpr uint32_t GetMaxUDPPayloadSize()
{
	return UDP_MAX_SEND_SIZE - UDP_HEADER_SIZE - UDP_OBFUSCATION_RESERVE;
}

class CProtocolPacket {
public:
	// A packet with a zeroed payload of size bytes (none when size is 0).
	CProtocolPacket(uint8_t opcode, uint32_t size, uint8_t protocol = OP_EDONKEYPROT, bool fromPartFile = false);
	// A packet holding the whole content of the memory file; the file's
	// position is left where it was.
	CProtocolPacket(const CMemFile& data, uint8_t protocol, uint8_t opcode);
	// A received packet built around its payload, which it takes over; the
	// payload must hold size bytes (it may be null when size is 0).
	CProtocolPacket(uint8_t protocol, uint8_t opcode, std::unique_ptr<uint8_t[]> payload, uint32_t size);
	CProtocolPacket(const CProtocolPacket& other);
	CProtocolPacket& operator=(const CProtocolPacket&) = delete;
	~CProtocolPacket();

	uint32_t GetPacketSize() const { return m_size; }
	uint8_t GetOpCode() const { return m_opcode; }
	void SetOpCode(uint8_t opcode) { m_opcode = opcode; }
	uint8_t GetProtocol() const { return m_protocol; }
	void SetProtocol(uint8_t protocol) { m_protocol = protocol; }
	// Null when the packet holds no payload (size 0, or after DetachFrame).
	const uint8_t* GetPayload() const { return m_payload; }
	uint8_t* GetPayload() { return m_payload; }

	bool IsSplit() const { return m_split; }
	bool IsLastSplit() const { return m_lastSplit; }
	void SetSplit(bool split, bool lastSplit)
	{
		m_split = split;
		m_lastSplit = lastSplit;
	}
	bool IsPacked() const { return m_packed; }
	bool IsFromPartFile() const { return m_fromPartFile; }

	// Copies length bytes into the payload at offset. Throws
	// CInvalidParamsEx when they do not fit.
	void CopyToPayload(uint32_t offset, const void* data, uint32_t length);
	// Copies a 16-byte hash to the start of the payload.
	void CopyHashToPayload(const uint8_t* hash);

	// The 2-byte datagram header (protocol, opcode); valid until the next
	// header operation on this packet.
	const uint8_t* GetUDPHeader();

	// The complete stream frame, size + 6 bytes, owned by the caller. A
	// packet built with room for the header hands its own buffer out and
	// owns no payload afterwards (its size stays); any other packet keeps
	// its payload and hands out a copy. A split piece keeps whatever header
	// bytes its buffer already holds.
	std::unique_ptr<uint8_t[]> DetachFrame();

	// Compresses the payload with zlib (level 9) and keeps the result only
	// when it is strictly smaller; the protocol then becomes
	// OP_KADEMLIAPACKEDPROT for Kademlia, otherwise OP_PACKEDPROT.
	void Pack();
	// The zlib stream (level 9) of size bytes, as Pack writes it; packed
	// points into a buffer of the calling thread that the next call reuses.
	// False when zlib fails.
	static bool Deflate9(const uint8_t* data, uint32_t size, const uint8_t*& packed, uint32_t& packedSize);
	// Inflates the payload into at most min(size * 10 + 300, limit) bytes.
	// On success the protocol becomes OP_PEXILPROT; on failure (corrupt
	// data, or more output than fits) the packet is left as it was.
	bool Unpack(uint32_t limit);

	// The payload size announced by a 6-byte stream header: the length field
	// less the opcode byte; 0 for a length field of 0 or one that does not
	// give a sane size.
	static uint32_t GetSizeFromHeader(const uint8_t* header);
	// Checks a received 6-byte stream header: false for a length field of 0
	// (no opcode) or a payload above PACKET_MAX_STREAM_PAYLOAD; otherwise
	// sets size to the payload size.
	static bool CheckStreamHeader(const uint8_t* header, uint32_t& size);
	// True for the protocol bytes a stream frame may carry: OP_EDONKEYPROT,
	// OP_PACKEDPROT, OP_PEXILPROT, OP_ED2KV2PROT and OP_ED2KV2PACKEDPROT.
	static bool IsStreamProtocol(uint8_t protocol);

private:
	void WriteStreamHeader(uint8_t* out) const;

	uint32_t m_size;
	uint8_t m_opcode;
	uint8_t m_protocol;
	bool m_split = false;
	bool m_lastSplit = false;
	bool m_packed = false;
	bool m_fromPartFile;
	uint8_t m_header[PACKET_STREAM_HEADER_SIZE] = {0, 0, 0, 0, 0, 0};
	// Room for the stream header, then the payload; or none.
	std::unique_ptr<uint8_t[]> m_combined;
	// The payload when it lives on its own; or none.
	std::unique_ptr<uint8_t[]> m_ownPayload;
	// Points into m_combined (6 bytes in), at m_ownPayload, or is null.
	uint8_t* m_payload = nullptr;
};
