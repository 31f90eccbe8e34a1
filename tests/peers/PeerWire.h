#pragma once

// Peer packets built byte by byte from the wire layouts, independent of the
// node's own tag and packet code, so that tests can play a peer (or a
// hostile one) and read what the node sends.

#include <cstdint>
#include <string>

namespace tolvo_test {

inline void PutU16(std::string& out, uint16_t value)
{
	out += static_cast<char>(value & 0xFF);
	out += static_cast<char>(value >> 8);
}

inline void PutU32(std::string& out, uint32_t value)
{
	for (int i = 0; i < 4; ++i) {
		out += static_cast<char>((value >> (8 * i)) & 0xFF);
	}
}

inline uint32_t GetU32(const std::string& in, size_t at)
{
	uint32_t value = 0;
	for (int i = 3; i >= 0; --i) {
		value = (value << 8) | static_cast<uint8_t>(in[at + i]);
	}
	return value;
}

// One tag: type | 0x80, name id, a 4-byte serial, the value.
inline std::string TagHead(uint8_t type, uint8_t id)
{
	std::string out;
	out += static_cast<char>(type | 0x80);
	out += static_cast<char>(id);
	PutU32(out, 1);
	return out;
}

inline std::string StringTag(uint8_t id, const std::string& text)
{
	std::string out = TagHead(0x02, id);
	PutU16(out, static_cast<uint16_t>(text.size()));
	return out + text;
}

inline std::string U32Tag(uint8_t id, uint32_t value)
{
	std::string out = TagHead(0x03, id);
	PutU32(out, value);
	return out;
}

// An address tag with the raw bytes given (387 for a whole destination).
inline std::string AddressTag(uint8_t id, const std::string& raw)
{
	return TagHead(0x27, id) + raw;
}

// A user hash with the marks of the extended family (bytes 5 and 14).
inline std::string FamilyHash(uint8_t seed)
{
	std::string hash(16, static_cast<char>(seed));
	hash[5] = 14;
	hash[14] = 111;
	return hash;
}

// A hello body: hash, tag count, tags, trailer.
inline std::string HelloBody(const std::string& hash, uint32_t tagCount, const std::string& tags,
	const std::string& trailer = std::string())
{
	std::string out = hash;
	PutU32(out, tagCount);
	return out + tags + trailer;
}

// The tags a peer of the family sends: name, version, our version word,
// options and mod text (5 tags).
inline std::string FamilyTags(const std::string& name)
{
	return StringTag(0x10, name) + U32Tag(0x11, 60) + U32Tag(0x15, 0x07040D00) + U32Tag(0x14, 0x34103212)
		+ StringTag(0x20, "Tolvo SVN ");
}

// A stream frame: protocol, length (payload + opcode), opcode, payload.
inline std::string Frame(uint8_t protocol, uint8_t opcode, const std::string& payload)
{
	std::string out;
	out += static_cast<char>(protocol);
	PutU32(out, static_cast<uint32_t>(payload.size() + 1));
	out += static_cast<char>(opcode);
	return out + payload;
}

// OP_HELLO: the hash length byte, then the body.
inline std::string HelloFrame(const std::string& body, uint8_t hashLength = 16)
{
	return Frame(0x02, 0x29, std::string(1, static_cast<char>(hashLength)) + body);
}

} // namespace tolvo_test
