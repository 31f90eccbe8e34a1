/*
 * Builds, copies, compresses and frames protocol packets. A payload lives either in a combined
 * buffer, with room for the stream header in front, or in a buffer of its own; the payload pointer
 * refers to whichever is in use. Outgoing packets use the combined form, so DetachFrame can hand
 * over header and payload without copying, while received and unpacked ones hold the bare payload.
 * Packing has to come before framing, since it changes the size and protocol that the header
 * carries. The static header checks read the same layout back from incoming bytes.
 */
#include "net/Packet.h"

#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/MemFile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// zlib wants a valid pointer even for empty input.
const uint8_t kNoBytes[1] = {0};

uint32_t ReadLittleEndian32(const uint8_t* bytes)
{
	return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8)
		| (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void WriteLittleEndian32(uint8_t* out, uint32_t value)
{
	out[0] = static_cast<uint8_t>(value);
	out[1] = static_cast<uint8_t>(value >> 8);
	out[2] = static_cast<uint8_t>(value >> 16);
	out[3] = static_cast<uint8_t>(value >> 24);
}

} // namespace

// The payload starts zeroed. With size 0 no buffer is made, and DetachFrame later builds a frame
// of the header alone.
CProtocolPacket::CProtocolPacket(uint8_t opcode, uint32_t size, uint8_t protocol, bool fromPartFile)
	: m_size(size), m_opcode(opcode), m_protocol(protocol), m_fromPartFile(fromPartFile)
{
	if (size > 0) {
		m_combined.reset(new uint8_t[size_t(size) + PACKET_STREAM_HEADER_SIZE]());
		m_payload = m_combined.get() + PACKET_STREAM_HEADER_SIZE;
	}
}

CProtocolPacket::CProtocolPacket(const CMemFile& data, uint8_t protocol, uint8_t opcode)
	: m_size(static_cast<uint32_t>(data.GetLength())), m_opcode(opcode), m_protocol(protocol), m_fromPartFile(false)
{
	// Copied straight from the buffer, so the file's position never moves.
	m_combined.reset(new uint8_t[size_t(m_size) + PACKET_STREAM_HEADER_SIZE]());
	m_payload = m_combined.get() + PACKET_STREAM_HEADER_SIZE;
	if (m_size > 0) {
		std::memcpy(m_payload, data.GetRawBuffer(), m_size);
	}
}

// Takes ownership of the payload. A null payload is accepted only with size 0.
CProtocolPacket::CProtocolPacket(uint8_t protocol, uint8_t opcode, std::unique_ptr<uint8_t[]> payload, uint32_t size)
	: m_size(size), m_opcode(opcode), m_protocol(protocol), m_fromPartFile(false), m_ownPayload(std::move(payload))
{
	m_payload = m_ownPayload.get();
	if (m_payload == nullptr && size > 0) {
		throw CInvalidParamsEx(wxT("CProtocolPacket: a received packet needs its payload"));
	}
}

CProtocolPacket::CProtocolPacket(const CProtocolPacket& other)
	: m_size(other.m_size),
	  m_opcode(other.m_opcode),
	  m_protocol(other.m_protocol),
	  m_split(other.m_split),
	  m_lastSplit(other.m_lastSplit),
	  m_packed(other.m_packed),
	  m_fromPartFile(other.m_fromPartFile)
{
	std::memcpy(m_header, other.m_header, sizeof(m_header));
	// The copy gets the same kind of buffer as its source, so DetachFrame takes the same path for
	// both. A source whose frame was handed out has no payload left to copy.
	if (other.m_combined) {
		m_combined.reset(new uint8_t[size_t(m_size) + PACKET_STREAM_HEADER_SIZE]());
		m_payload = m_combined.get() + PACKET_STREAM_HEADER_SIZE;
	} else if (other.m_payload != nullptr) {
		m_ownPayload.reset(new uint8_t[m_size]);
		m_payload = m_ownPayload.get();
	}
	if (m_payload != nullptr && m_size > 0) {
		std::memcpy(m_payload, other.m_payload, m_size);
	}
}

CProtocolPacket::~CProtocolPacket() = default;

void CProtocolPacket::CopyToPayload(uint32_t offset, const void* data, uint32_t length)
{
	if (length == 0) {
		return;
	}
	// Testing the offset first keeps the subtraction from wrapping, and offset plus length is
	// never summed, as that could overflow. With size 10 and offset 8, a length of 3 exceeds the 2
	// bytes left and throws.
	if (m_payload == nullptr || offset > m_size || length > m_size - offset) {
		throw CInvalidParamsEx(wxString::Format(wxT("CProtocolPacket::CopyToPayload: %u bytes at %u do not fit into %u"),
			static_cast<unsigned>(length), static_cast<unsigned>(offset), static_cast<unsigned>(m_size)));
	}
	std::memcpy(m_payload + offset, data, length);
}

// Needs a payload of at least 16 bytes; a smaller one makes CopyToPayload throw.
void CProtocolPacket::CopyHashToPayload(const uint8_t* hash)
{
	CopyToPayload(0, hash, 16);
}

// The pointer leads into the packet itself, so it is valid only while the packet lives.
const uint8_t* CProtocolPacket::GetUDPHeader()
{
	std::memset(m_header, 0, sizeof(m_header));
	m_header[0] = m_protocol;
	m_header[1] = m_opcode;
	return m_header;
}

void CProtocolPacket::WriteStreamHeader(uint8_t* out) const
{
	out[0] = m_protocol;
	// The length field counts the opcode as well as the payload: 20 payload bytes are written as
	// 21, in the bytes 15 00 00 00 (hex).
	WriteLittleEndian32(out + 1, m_size + 1);
	out[5] = m_opcode;
}

// The caller owns the returned frame. A combined buffer is given away, so a second call on a
// packet with a size above 0 throws; a packet with its own payload is copied and keeps it. A split
// packet's combined buffer leaves without a header being written.
std::unique_ptr<uint8_t[]> CProtocolPacket::DetachFrame()
{
	if (m_combined) {
		if (!m_split) {
			WriteStreamHeader(m_combined.get());
		}
		m_payload = nullptr;
		return std::move(m_combined);
	}
	if (m_payload == nullptr && m_size > 0) {
		throw CInvalidStateEx(wxT("CProtocolPacket::DetachFrame: the frame was handed out already"));
	}
	std::unique_ptr<uint8_t[]> frame(new uint8_t[size_t(m_size) + PACKET_STREAM_HEADER_SIZE]);
	WriteStreamHeader(frame.get());
	if (m_size > 0) {
		std::memcpy(frame.get() + PACKET_STREAM_HEADER_SIZE, m_payload, m_size);
	}
	return frame;
}

// Leaves the packet unchanged unless compression makes it smaller. That also lets the result be
// written back into the same buffer. The opcode stays outside the compressed data.
void CProtocolPacket::Pack()
{
	if (m_payload == nullptr) {
		return;
	}
	const uint8_t* packed = nullptr;
	uint32_t packedLength = 0;
	if (!Deflate9(m_payload, m_size, packed, packedLength) || packedLength >= m_size) {
		return;
	}
	m_protocol = m_protocol == OP_KADEMLIAHEADER ? OP_KADEMLIAPACKEDPROT : OP_PACKEDPROT;
	std::memcpy(m_payload, packed, packedLength);
	m_size = packedLength;
	m_packed = true;
}

// The result points into a buffer of the calling thread, valid only until that thread's next call,
// so it must be copied before then.
bool CProtocolPacket::Deflate9(const uint8_t* data, uint32_t size, const uint8_t*& packed, uint32_t& packedSize)
{
	// One stream per thread, reset between packets: reset gives the same
	// bytes as a fresh stream, without setting up and freeing its quarter
	// megabyte of tables for every packet.
	struct Packer {
		z_stream stream{};
		bool ready = false;
		std::vector<uint8_t> out;
		~Packer()
		{
			if (ready) {
				deflateEnd(&stream);
			}
		}
	};
	thread_local Packer packer;
	if (!packer.ready) {
		if (deflateInit(&packer.stream, Z_BEST_COMPRESSION) != Z_OK) {
			return false;
		}
		// Set only after a successful start, so a failed one is tried again at the next call and
		// the destructor never ends a stream that was not set up.
		packer.ready = true;
	} else if (deflateReset(&packer.stream) != Z_OK) {
		return false;
	}
	// Output room of at least this bound lets one deflate call with Z_FINISH complete the stream;
	// any other outcome counts as failure.
	const uLong bound = deflateBound(&packer.stream, size);
	if (packer.out.size() < bound) {
		packer.out.resize(bound);
	}
	packer.stream.next_in = const_cast<Bytef*>(size > 0 ? data : kNoBytes);
	packer.stream.avail_in = size;
	packer.stream.next_out = packer.out.data();
	packer.stream.avail_out = static_cast<uInt>(packer.out.size());
	const int result = deflate(&packer.stream, Z_FINISH);
	if (result != Z_STREAM_END) {
		return false;
	}
	packed = packer.out.data();
	packedSize = static_cast<uint32_t>(packer.stream.total_out);
	return true;
}

bool CProtocolPacket::Unpack(uint32_t limit)
{
	if (m_protocol == OP_ED2KV2PACKEDPROT) {
		AddDebugLogLineN(LOGCAT_PACKET_PARSING_ERRORS, wxT("Received OP_ED2KV2PACKEDPROT."));
	}
	// The room grows with the packed size but never passes the caller's limit: 100 packed bytes
	// allow 1300, or 1000 if that is the limit. The 64-bit sum cannot wrap. Data that unpacks to
	// more than this fails.
	const uint64_t capacity = std::min<uint64_t>(uint64_t(m_size) * 10 + 300, limit);
	if (capacity == 0) {
		return false;
	}
	std::unique_ptr<uint8_t[]> unpacked(new uint8_t[capacity]);
	uLongf unpackedLength = static_cast<uLongf>(capacity);
	const uint8_t* source = m_payload != nullptr ? m_payload : kNoBytes;
	if (uncompress(unpacked.get(), &unpackedLength, source, m_size) != Z_OK) {
		return false;
	}
	// The old buffers are released only now, because the source pointer leads into one of them. A
	// failure above therefore leaves payload and size as they were.
	m_combined.reset();
	m_ownPayload = std::move(unpacked);
	m_payload = m_ownPayload.get();
	m_size = static_cast<uint32_t>(unpackedLength);
	m_protocol = OP_PEXILPROT;
	return true;
}

uint32_t CProtocolPacket::GetSizeFromHeader(const uint8_t* header)
{
	// Removes the opcode from the length, so 21 gives 20. A length of 0 wraps to the largest value
	// and is caught by the range test, so a result of 0 can mean an empty payload or an unusable
	// length.
	const uint32_t size = ReadLittleEndian32(header + 1) - 1;
	return size > 0x7FFFFFEEu ? 0 : size;
}

// Unlike GetSizeFromHeader, this tells an empty payload (length 1, size 0) from a bad length. The
// size is left alone on failure.
bool CProtocolPacket::CheckStreamHeader(const uint8_t* header, uint32_t& size)
{
	const uint32_t length = ReadLittleEndian32(header + 1);
	if (length == 0 || length - 1 > PACKET_MAX_STREAM_PAYLOAD) {
		return false;
	}
	size = length - 1;
	return true;
}

bool CProtocolPacket::IsStreamProtocol(uint8_t protocol)
{
	switch (protocol) {
		case OP_EDONKEYPROT:
		case OP_PACKEDPROT:
		case OP_PEXILPROT:
		case OP_ED2KV2PROT:
		case OP_ED2KV2PACKEDPROT:
			return true;
		default:
			return false;
	}
}
