/*
 * Converts 128-bit ids between four host-order words and their byte and text forms, and does the
 * arithmetic on them. Word 0 is the most significant, so Compare and the text forms run from index
 * 0 upwards, while AddValue and ShiftLeftBits run from index 3 down, handing carries towards word
 * 0.
 */
#include "base/KadId128.h"

void CKadId128::ReadBigEndian(const uint8_t* bytes)
{
	for (unsigned i = 0; i < 4; ++i) {
		const uint8_t* p = bytes + 4 * i;
		// Each byte is widened before its shift: a byte of 0x80 or more, promoted to signed int,
		// would overflow when moved up by 24.
		m_words[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
	}
}

void CKadId128::WriteBigEndian(uint8_t* out) const
{
	if (!out) {
		return;
	}
	for (unsigned i = 0; i < 4; ++i) {
		uint8_t* p = out + 4 * i;
		p[0] = uint8_t(m_words[i] >> 24);
		p[1] = uint8_t(m_words[i] >> 16);
		p[2] = uint8_t(m_words[i] >> 8);
		p[3] = uint8_t(m_words[i]);
	}
}

wxString CKadId128::HexText() const
{
	return wxString::Format(wxT("%08X%08X%08X%08X"), m_words[0], m_words[1], m_words[2], m_words[3]);
}

int CKadId128::Compare(const CKadId128& a, const CKadId128& b)
{
	for (unsigned i = 0; i < 4; ++i) {
		if (a.m_words[i] != b.m_words[i]) {
			return a.m_words[i] < b.m_words[i] ? -1 : 1;
		}
	}
	return 0;
}

wxString CKadId128::BitText() const
{
	wxString text;
	text.reserve(128);
	for (unsigned bit = 0; bit < 128; ++bit) {
		text += GetBit(bit) ? wxT('1') : wxT('0');
	}
	return text;
}

int CKadId128::CompareToValue(uint32_t value) const
{
	if (m_words[0] || m_words[1] || m_words[2]) {
		return 1;
	}
	return m_words[3] < value ? -1 : (m_words[3] > value ? 1 : 0);
}

void CKadId128::AddValue(const CKadId128& x)
{
	// The 64-bit sum keeps the carry: 0xFFFFFFFF + 1 stores 0 and carries 1. The carry out of word
	// 0 is dropped. Adding an id to itself works, as each word is read before it is overwritten.
	uint64_t carry = 0;
	for (int i = 3; i >= 0; --i) {
		const uint64_t sum = uint64_t(m_words[i]) + x.m_words[i] + carry;
		m_words[i] = uint32_t(sum);
		carry = sum >> 32;
	}
}

void CKadId128::ShiftLeftBits(unsigned n)
{
	if (n == 0 || IsZero()) {
		return;
	}
	if (n >= 128) {
		*this = CKadId128();
		return;
	}
	const unsigned wordShift = n / 32;
	const unsigned bitShift = n % 32;
	uint32_t result[4] = {0, 0, 0, 0};
	uint32_t carry = 0;
	for (int i = 3; i >= int(wordShift); --i) {
		// For n = 36, word 3 moves to word 2 and its top four bits go into word 1. Adding the
		// carry cannot overflow, since the shift left those low bits 0.
		const uint64_t widened = uint64_t(m_words[i]) << bitShift;
		result[i - wordShift] = uint32_t(widened) + carry;
		carry = uint32_t(widened >> 32);
	}
	for (unsigned i = 0; i < 4; ++i) {
		m_words[i] = result[i];
	}
}
