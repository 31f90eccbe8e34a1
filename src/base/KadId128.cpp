#include "base/KadId128.h"

void CKadId128::ReadBigEndian(const uint8_t* bytes)
{
	for (unsigned i = 0; i < 4; ++i) {
		const uint8_t* p = bytes + 4 * i;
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
