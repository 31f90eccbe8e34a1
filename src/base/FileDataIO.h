#pragma once

// CFileDataIO: the one reader and writer of typed binary data. Every file
// format and packet body goes through it; it fixes byte order (little-endian
// throughout), widths and string encodings. Subclasses (CFile, CMemFile)
// supply only the raw position, length, read, write and seek operations.
//
// Every typed read goes through Read, so a short read always throws
// (CEOFException at the end of the data, CIOFailureException otherwise); no
// typed read ever hands back partial data.

#include <wx/buffer.h>
#include <wx/string.h>

#include <cstdint>

class CI2PAddress;
class CKadId128;
class CMD4Digest;

// How WriteString encodes a text.
enum StringEncoding : int {
	STRING_LATIN1 = 0,   // one ISO-8859-1 byte per character
	STRING_UTF8_BOM = 1, // the mark EF BB BF, then UTF-8
	STRING_UTF8 = 2      // UTF-8 without a mark
};

// Origin of a Seek.
enum SeekMode : int {
	SEEK_FROM_START = 0,
	SEEK_FROM_CURRENT = 1,
	SEEK_FROM_END = 2
};

// The text as a NUL-terminated UTF-8 buffer; a null buffer when the text
// holds something UTF-8 cannot encode (a lone surrogate, a code above
// U+10FFFF).
wxCharBuffer WideToUtf8(const wxString& text);

class CFileDataIO {
public:
	CFileDataIO() = default;
	CFileDataIO(const CFileDataIO&) = delete;
	CFileDataIO& operator=(const CFileDataIO&) = delete;
	virtual ~CFileDataIO();

	virtual uint64_t GetPosition() const = 0;
	virtual uint64_t GetLength() const = 0;

	// True when the position is at or past the length.
	virtual bool Eof() const;

	// Moves to base + offset (the base given by the mode) and returns the new
	// position. Seeking past the end is for the subclass to allow.
	virtual uint64_t Seek(int64_t offset, SeekMode mode = SEEK_FROM_START);

	// Exactly count bytes, or an exception.
	virtual void Read(void* buffer, uint32_t count);
	virtual void Write(const void* buffer, uint32_t count);

	virtual uint8_t ReadUInt8();
	virtual uint16_t ReadUInt16();
	virtual uint32_t ReadUInt32();
	virtual uint64_t ReadUInt64();
	// Four 32-bit words, word 0 first, each little-endian.
	virtual CKadId128 ReadUInt128();
	// 16 raw bytes.
	virtual CMD4Digest ReadHash();
	// The 4 raw bytes of an IEEE 754 single, little-endian.
	virtual float ReadFloat();
	// A one-byte size, then that many bytes. Stores the size in *size and
	// returns a new[] array the caller delete[]s (non-null even when empty).
	virtual uint8_t* ReadBsob(uint8_t* size);
	// The 387 raw bytes of a destination.
	virtual CI2PAddress ReadAddress();
	// A string behind a 2- or 4-byte length field. With clamp, a length that
	// points past the end is cut to the bytes that are left.
	virtual wxString ReadString(bool utf8, uint8_t lengthSize = 2, bool clamp = false);
	// A string of exactly count bytes. A leading UTF-8 mark makes it UTF-8
	// whatever utf8 says; else utf8 tries UTF-8 first and falls back to
	// Latin-1 when that yields nothing.
	virtual wxString ReadStringOfLength(bool utf8, uint16_t count);

	virtual void WriteUInt8(uint8_t value);
	virtual void WriteUInt16(uint16_t value);
	virtual void WriteUInt32(uint32_t value);
	virtual void WriteUInt64(uint64_t value);
	virtual void WriteUInt128(const CKadId128& value);
	virtual void WriteHash(const CMD4Digest& hash);
	virtual void WriteFloat(float value);
	virtual void WriteBsob(const uint8_t* buffer, uint8_t size);
	virtual void WriteAddress(const CI2PAddress& address);
	// lengthSize 0 (no field), 2 (cut at 65535 bytes, mark included) or 4.
	// A text Latin-1 cannot hold, written as STRING_LATIN1, becomes the
	// empty string.
	virtual void WriteString(const wxString& text, StringEncoding encoding, uint8_t lengthSize = 2);

protected:
	// Copies up to count bytes from the position and advances; fewer than
	// count only at the end of the data.
	virtual uint64_t DoRead(void* buffer, uint32_t count) = 0;
	// Writes count bytes at the position and advances.
	virtual uint64_t DoWrite(const void* buffer, uint32_t count) = 0;
	// Sets the absolute position and returns it.
	virtual int64_t DoSeek(int64_t offset) = 0;

private:
	void WriteStringBytes(const char* bytes, StringEncoding encoding, uint8_t lengthSize);
};
