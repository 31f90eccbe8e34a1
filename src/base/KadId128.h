#pragma once

// The 128-bit Kademlia id: node ids, search targets and distances.
//
// Held as four unsigned 32-bit words, word 0 the most significant. Two
// external forms exist: the stream form of files and packets (the words in
// the order 0 to 3, each little-endian; see CFileDataIO::ReadUInt128) and
// the 16-byte big-endian form that turns hashes and random bytes into ids.

#include <wx/string.h>

#include <cstdint>

class CKadId128 {
public:
	// The zero id.
	CKadId128() = default;
	CKadId128(uint32_t word0, uint32_t word1, uint32_t word2, uint32_t word3)
		: m_words{word0, word1, word2, word3}
	{
	}

	// Word 0 is the most significant; an index above 3 reads as 0 and is
	// ignored when written.
	uint32_t GetWord(unsigned index) const { return index < 4 ? m_words[index] : 0; }
	void SetWord(unsigned index, uint32_t value)
	{
		if (index < 4) {
			m_words[index] = value;
		}
	}

	// Sets the id from 16 bytes, the first byte the most significant.
	void ReadBigEndian(const uint8_t* bytes);
	// Writes the 16 big-endian bytes; a null buffer is ignored.
	void WriteBigEndian(uint8_t* out) const;

	// 32 upper-case hexadecimal digits, word 0 first.
	wxString HexText() const;

	// -1, 0 or 1: the words compared as unsigned numbers from word 0 down.
	static int Compare(const CKadId128& a, const CKadId128& b);

	bool operator==(const CKadId128& other) const { return Compare(*this, other) == 0; }
	bool operator!=(const CKadId128& other) const { return Compare(*this, other) != 0; }
	bool operator<(const CKadId128& other) const { return Compare(*this, other) < 0; }
	bool operator>(const CKadId128& other) const { return Compare(*this, other) > 0; }
	bool operator<=(const CKadId128& other) const { return Compare(*this, other) <= 0; }
	bool operator>=(const CKadId128& other) const { return Compare(*this, other) >= 0; }

private:
	uint32_t m_words[4] = {0, 0, 0, 0};
};
