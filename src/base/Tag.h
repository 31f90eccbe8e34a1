#pragma once

// Tags and tag lists: the extensible record format of our files and packets
// (download state files, known.met, server lists, hello packets, search
// results, Kademlia publishing).
//
// A tag on the wire (integers little-endian):
//   type     1 byte   the type code with bit 7 (0x80) set: the name is one byte
//   name id  1 byte
//   serial   4 bytes  the process-wide tag counter after increasing it; the
//                     reader only logs it
//   value    by type  (see TagType)
// A tag list is a one-byte count followed by that many tags.
//
// Reading and writing log each tag in the LOGCAT_CTAG debug category.

#include "base/FileDataIO.h"
#include "base/Hash.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class CI2PAddress;
class CMemFile;

// Tag type codes and what each carries on the wire.
enum TagType : uint8_t {
	TAGTYPE_INVALID = 0x00,   // never read or written
	TAGTYPE_HASH = 0x01,      // 16 bytes
	TAGTYPE_STRING = 0x02,    // text behind a 2-byte length field
	TAGTYPE_UINT32 = 0x03,    // uint32
	TAGTYPE_FLOAT32 = 0x04,   // 4-byte IEEE single
	TAGTYPE_BOOL = 0x05,      // 1 byte; read only
	TAGTYPE_BOOLARRAY = 0x06, // uint16 bit count, then whole bytes; read only, skipped
	TAGTYPE_BLOB = 0x07,      // uint32 size, then the bytes
	TAGTYPE_UINT16 = 0x08,    // uint16
	TAGTYPE_UINT8 = 0x09,     // uint8
	TAGTYPE_BSOB = 0x0A,      // held in memory only; never read or written
	// Exactly 1 to 16 bytes of text (code - 0x10), no length field. Read into
	// TAGTYPE_STRING tags; chosen by the writer for short texts.
	TAGTYPE_STR1 = 0x11,
	TAGTYPE_STR2,
	TAGTYPE_STR3,
	TAGTYPE_STR4,
	TAGTYPE_STR5,
	TAGTYPE_STR6,
	TAGTYPE_STR7,
	TAGTYPE_STR8,
	TAGTYPE_STR9,
	TAGTYPE_STR10,
	TAGTYPE_STR11,
	TAGTYPE_STR12,
	TAGTYPE_STR13,
	TAGTYPE_STR14,
	TAGTYPE_STR15,
	TAGTYPE_STR16 = 0x20,
	// Named, but neither read nor written.
	TAGTYPE_STR17 = 0x21,
	TAGTYPE_STR18,
	TAGTYPE_STR19,
	TAGTYPE_STR20,
	TAGTYPE_STR21,
	TAGTYPE_STR22 = 0x26,
	TAGTYPE_ADDRESS = 0x27,      // the 387 raw bytes of an I2P destination
	TAGTYPE_UINT64UINT64 = 0x28, // two nested integer tags
	TAGTYPE_UINT64 = 0x29        // uint64
};

class CTag {
public:
	// An integer tag. bitSize 0 picks the smallest type that holds the value;
	// 8, 16, 32 and 64 fix it to UINT8, UINT16, UINT32, UINT64. Any other
	// bit size is a programming error and throws the plain wxString
	// "Invalid bitsize on int tag". (The writer shrinks every integer to its
	// smallest type anyway.)
	CTag(uint8_t nameId, uint64_t value, int bitSize);
	// A string tag without a string option of its own: written as a member of
	// a TagList as Latin-1 when every character fits, otherwise as UTF-8 with
	// the byte-order mark (so no text is lost and every reader, whatever its
	// UTF-8 flag, decodes it back).
	CTag(uint8_t nameId, const wxString& text);
	// A string tag written as a member of a TagList with this encoding.
	CTag(uint8_t nameId, const wxString& text, StringEncoding encoding);
	// An address tag holding a copy of the destination.
	CTag(uint8_t nameId, const CI2PAddress& address);
	// Reads one tag. Malformed input throws CInvalidPacket ("Malformed tag",
	// "Unknown tag type encounted 0x%x, cannot proceed!"), short input
	// CEOFException from the source; nothing is built then. A
	// TAGTYPE_UINT64UINT64 tag must hold two integer tags: any other nested
	// type is refused before it is read. A name given in the long form (no
	// bit 7) is skipped whole; the name id is then 0 unless the name is one
	// byte long. 0x08 and 0x09 values are kept as TAGTYPE_UINT32, short
	// strings as TAGTYPE_STRING. Read string tags have no string option of
	// their own.
	CTag(CFileDataIO& source, bool utf8);

	// Deep copies (CopyInto).
	CTag(const CTag& other);
	CTag& operator=(const CTag& other);
	CTag(CTag&& other) noexcept;
	CTag& operator=(CTag&& other) noexcept;
	~CTag();

	// Makes target an independent deep copy of this tag (type, name id,
	// string option and value); target's old value is freed first. Copying a
	// tag onto itself does nothing.
	void CopyInto(CTag& target) const;

	uint8_t GetType() const { return m_type; }
	uint8_t GetNameID() const { return m_nameId; }
	// Types 0x03, 0x08, 0x09 and 0x29.
	bool HasIntegerType() const;

	// Each accessor checks the type and otherwise throws CInvalidPacket with
	// "<Kind> tag expected, but found " followed by GetDebugText.
	uint64_t GetInteger() const;
	const wxString& GetString() const;
	float GetFloat() const;
	const CMD4Digest& GetHash() const;
	uint32_t GetBlobSize() const;
	const uint8_t* GetBlob() const;
	uint32_t GetBsobSize() const;
	const uint8_t* GetBsob() const;
	const CI2PAddress& GetAddr() const;
	// The first and the second value of a TAGTYPE_UINT64UINT64 tag.
	std::pair<uint64_t, uint64_t> GetUint64Uint64() const;

	// Writes the tag, integers in their smallest type and texts of 1 to 16
	// encoded bytes as TAGTYPE_STR1..16. A tag of a type that cannot be
	// written (BOOL, BOOLARRAY, BSOB and codes outside the table) writes
	// nothing, prints a note to standard output and returns false.
	bool WriteTo(CFileDataIO& target, StringEncoding encoding) const;
	// Every tag written carries the next serial of the process: after the
	// type and the name id, four bytes little-endian. Takes that serial,
	// for a writer that puts out bytes of tags it wrote before.
	static uint32_t TakeSerial();

	// Name of the name id, "=", then the value by type, for log lines.
	wxString GetDebugText() const;
	// The encoding this tag uses as a member of a TagList.
	StringEncoding GetListEncoding() const;

private:
	// Reads the rest of a tag whose type byte was read already.
	CTag(CFileDataIO& source, bool utf8, uint8_t typeByte);
	void ReadBody(CFileDataIO& source, bool utf8, uint8_t typeByte);
	void ReadValue(CFileDataIO& source, bool utf8);
	void WriteValue(CFileDataIO& target, StringEncoding encoding, uint8_t writtenType,
		const CMemFile& encodedText) const;
	void ClearValue();

	[[noreturn]] void ThrowMismatch(const wchar_t* expected) const;

	friend class TagList;

	uint8_t m_type = TAGTYPE_INVALID;
	uint8_t m_nameId = 0;
	bool m_hasStringOption = false;
	StringEncoding m_stringOption = STRING_LATIN1;

	uint64_t m_integer = 0; // integers and BOOL; first value of a pair
	uint64_t m_second = 0;  // second value of a pair
	float m_float = 0.0f;
	wxString m_text;
	CMD4Digest m_hash;
	std::unique_ptr<uint8_t[]> m_data; // blob or bsob bytes
	uint32_t m_dataSize = 0;
	std::unique_ptr<CI2PAddress> m_address;
};

// The tags of a record, in order.
class TagList : public std::vector<CTag> {
public:
	TagList() = default;
	// Reads a one-byte count and that many tags with the same UTF-8 flag. An
	// exception from any tag passes to the caller; no list is built then.
	TagList(CFileDataIO& source, bool utf8);

	// Writes the count of the writable tags as one byte, then those tags,
	// each with its own string option; unwritable tags are skipped. Returns
	// true. More than 255 writable tags cannot be counted in one byte: then
	// nothing at all is written to target and CInvalidParamsEx is thrown.
	bool WriteTo(CFileDataIO& target) const;
};
