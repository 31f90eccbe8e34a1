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

	// Bit 0 is the most significant bit of word 0, bit 127 the least
	// significant bit of word 3. A bit above 127 reads as 0 and is never set.
	unsigned GetBit(unsigned bit) const
	{
		return bit < 128 ? (m_words[bit / 32] >> (31 - bit % 32)) & 1u : 0u;
	}
	void SetBit(unsigned bit, unsigned value)
	{
		if (bit < 128) {
			const uint32_t mask = uint32_t(1) << (31 - bit % 32);
			m_words[bit / 32] = value ? (m_words[bit / 32] | mask) : (m_words[bit / 32] & ~mask);
		}
	}

	bool IsZero() const { return (m_words[0] | m_words[1] | m_words[2] | m_words[3]) == 0; }

	// Word by word a XOR b: the distance of two ids.
	static CKadId128 XorOf(const CKadId128& a, const CKadId128& b)
	{
		return CKadId128(a.m_words[0] ^ b.m_words[0], a.m_words[1] ^ b.m_words[1], a.m_words[2] ^ b.m_words[2],
			a.m_words[3] ^ b.m_words[3]);
	}

	// Sets the id from 16 bytes, the first byte the most significant.
	void ReadBigEndian(const uint8_t* bytes);
	// Writes the 16 big-endian bytes; a null buffer is ignored.
	void WriteBigEndian(uint8_t* out) const;

	// 32 upper-case hexadecimal digits, word 0 first.
	wxString HexText() const;

	// 128 characters "0" or "1", bit 0 first.
	wxString BitText() const;

	// 1 when any of words 0 to 2 is set, else word 3 compared with value.
	int CompareToValue(uint32_t value) const;
	// Adds x modulo 2^128.
	void AddValue(const CKadId128& x);
	// Moves every bit n places towards bit 0; the freed low bits are 0.
	void ShiftLeftBits(unsigned n);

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
