#pragma once

// EC tags and packets: a packet is a tree of typed tags, a tag cache lets
// incremental replies leave out values the other side already has. The byte
// encoding of a tree inside a payload is here too (ECTagWriter and
// ECTagReader); the framing on the stream is the EC socket's.

#include "ec/ECCodes.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class CI2PAddress;
class CECTagCache;

class CECDataTag {
public:
	// A tag's children count is a 16-bit field: no tag holds more.
	static constexpr size_t MaxChildren = 0xFFFF;

	// Empty: name 0, type 0 (the target of a read).
	CECDataTag();
	// Custom: type 1 with a copy of the bytes (none: length 0).
	CECDataTag(uint16_t name, size_t length, const void* bytes);
	// String: UTF-8 and a NUL, type 6.
	CECDataTag(uint16_t name, const wxString& text);
	CECDataTag(uint16_t name, const char* utf8Text);
	// Integers of any width: the smallest type that holds the value.
	CECDataTag(uint16_t name, uint8_t value) : CECDataTag(name, uint64_t(value)) {}
	CECDataTag(uint16_t name, uint16_t value) : CECDataTag(name, uint64_t(value)) {}
	CECDataTag(uint16_t name, uint32_t value) : CECDataTag(name, uint64_t(value)) {}
	CECDataTag(uint16_t name, uint64_t value);
	// Double as decimal text (six significant digits) and a NUL, type 7.
	CECDataTag(uint16_t name, double value);
	// Hash: 16 bytes, type 9.
	static CECDataTag Hash(uint16_t name, const uint8_t* hash16);
	// Destination: 387 raw bytes, type 10.
	CECDataTag(uint16_t name, const CI2PAddress& destination);

	uint16_t GetName() const { return m_name; }
	uint8_t GetType() const { return m_type; }
	size_t GetDataLength() const { return m_data.size(); }
	const uint8_t* GetData() const { return m_data.data(); }
	const std::vector<CECDataTag>& GetChildren() const { return m_children; }
	size_t GetChildCount() const { return m_children.size(); }

	// Getters tolerate the wrong type: 0, the empty text, zero bytes, the
	// null destination.
	uint64_t GetInt() const;
	wxString GetStringData() const;
	std::string GetHash() const; // always 16 bytes
	double GetDoubleData() const;
	CI2PAddress GetI2PDest() const;
	// Replaces the text of a string tag; other types are left alone.
	void SetStringData(const wxString& text);

	// Appends a copy; false (nothing appended) once MaxChildren are held.
	bool AddTag(const CECDataTag& child);
	bool AddTag(CECDataTag&& child);
	// Through the cache: unchanged values are left out (true then too).
	bool AddTag(const CECDataTag& child, CECTagCache* cache);

	const CECDataTag* GetTagByName(uint16_t name) const;
	// The same, or the shared empty tag.
	const CECDataTag& GetTagByNameSafe(uint16_t name) const;
	const CECDataTag& GetFirstTagSafe() const;

	// The total length as in the length field: data plus every child's
	// total length + 7, + 2 when that child has children.
	uint64_t GetTagLen() const;

	bool operator==(const CECDataTag& other) const;
	bool operator!=(const CECDataTag& other) const { return !(*this == other); }

	static const CECDataTag& Empty();

protected:
	friend class ECTagReader;
	void SetInteger(uint64_t value);

	uint16_t m_name;
	uint8_t m_type;
	std::vector<uint8_t> m_data;
	std::vector<CECDataTag> m_children;
};

class CECMessage : public CECDataTag {
public:
	explicit CECMessage(uint8_t opcode = 0);
	// Adds ECT_DETAIL_LEVEL unless the level is the default (full).
	CECMessage(uint8_t opcode, uint8_t detailLevel);

	uint8_t GetOpCode() const { return m_opcode; }
	void SetOpCode(uint8_t opcode) { m_opcode = opcode; }
	uint8_t GetDetailLevel() const;

private:
	uint8_t m_opcode;
};

// The last values sent under each name for one remote object.
class CECTagCache {
public:
	// True when the tag differs from what was last sent under its name
	// (and remembers it).
	bool Changed(const CECDataTag& tag);

private:
	std::map<uint16_t, uint64_t> m_ints;
	std::map<uint16_t, std::string> m_hashes;
	std::map<uint16_t, wxString> m_strings;
	std::map<uint16_t, CECDataTag> m_tags;
};

// Writes the number fields of the tag encoding, big-endian or as UTF-8
// numbers, and raw data through a byte sink.
class ECTagWriter {
public:
	virtual ~ECTagWriter() = default;
	explicit ECTagWriter(bool utf8Numbers) : m_utf8(utf8Numbers) {}

	// False when the value cannot be written (UTF-8 form above 0x7FFFFFFF).
	bool WriteNumber(uint32_t value, int width);
	virtual bool WriteBuffer(const void* bytes, size_t count) = 0;

	// A packet's payload: opcode, tag count, tags. False when a tag has
	// more children than its count field holds, or a sink error.
	bool WritePacket(const CECMessage& packet);
	bool WriteTag(const CECDataTag& tag);

private:
	bool m_utf8;
};

// Appends to a byte string.
class ECStringTagWriter : public ECTagWriter {
public:
	explicit ECStringTagWriter(bool utf8Numbers) : ECTagWriter(utf8Numbers) {}
	bool WriteBuffer(const void* bytes, size_t count) override;
	std::string bytes;
};

// Reads a payload held in memory. Hostile input is expected: nesting is
// bounded, and counts and lengths are checked against the bytes left before
// anything is allocated.
class ECTagReader {
public:
	static constexpr int MaxDepth = 32;

	ECTagReader(const uint8_t* data, size_t size, bool utf8Numbers)
		: m_pos(data), m_end(data + size), m_utf8(utf8Numbers) {}

	bool ReadNumber(uint32_t& value, int width);
	bool ReadBuffer(void* out, size_t count);
	// Opcode, tag count and tags; false on any malformed or short field.
	bool ReadPacket(CECMessage& packet);
	// One tag at the given depth (1 for a packet's own tags).
	bool ReadTag(CECDataTag& tag, int depth);

	size_t Left() const { return size_t(m_end - m_pos); }

private:
	bool ReadChildren(CECDataTag& tag, int depth, uint64_t& share);
	bool ReadTagAt(CECDataTag& tag, int depth, uint32_t& length);

	const uint8_t* m_pos;
	const uint8_t* m_end;
	bool m_utf8;
};

// The UTF-8 number form of a value (1 to 6 bytes; false above 0x7FFFFFFF).
bool EncodeUTF8Number(uint32_t value, std::string& out);
