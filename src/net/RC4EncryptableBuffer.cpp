#include "net/RC4EncryptableBuffer.h"

#include "base/Exceptions.h"

#include <cryptopp/misc.h>

CRC4EncryptableBuffer::CRC4EncryptableBuffer()
	: CMemFile(1024)
{
}

CRC4EncryptableBuffer::~CRC4EncryptableBuffer()
{
	// The state is as good as the key: leave nothing of it behind.
	CryptoPP::SecureWipeBuffer(m_state, sizeof(m_state));
	m_x = 0;
	m_y = 0;
}

void CRC4EncryptableBuffer::SetKey(const uint8_t* key, bool skipDiscard)
{
	SetKey(key, KeyLength, skipDiscard);
}

void CRC4EncryptableBuffer::SetKey(const uint8_t* key, size_t keyLength, bool skipDiscard)
{
	if (m_keySet) {
		throw CRunTimeException(wxT("CRunTimeException"),
			wxT("(CRC4EncryptableBuffer::SetKey): SetKey() has been called twice."));
	}
	if (key == nullptr || keyLength == 0 || keyLength > 256) {
		throw CInvalidParamsEx(wxT("(CRC4EncryptableBuffer::SetKey): invalid key length"));
	}
	m_keySet = true;

	for (unsigned i = 0; i < 256; ++i) {
		m_state[i] = static_cast<uint8_t>(i);
	}
	uint8_t j = 0;
	size_t k = 0;
	for (unsigned i = 0; i < 256; ++i) {
		j = static_cast<uint8_t>(j + m_state[i] + key[k]);
		if (++k == keyLength) {
			k = 0;
		}
		const uint8_t swap = m_state[i];
		m_state[i] = m_state[j];
		m_state[j] = swap;
	}
	m_x = 0;
	m_y = 0;

	if (!skipDiscard) {
		RC4Crypt(nullptr, nullptr, DiscardLength);
	}
}

void CRC4EncryptableBuffer::RC4Crypt(const uint8_t* input, uint8_t* output, uint32_t length)
{
	if (!m_keySet) {
		throw CRunTimeException(wxT("CRunTimeException"),
			wxT("(CRC4EncryptableBuffer::RC4Crypt): Encrypt() has been called without a previous callto SetKey()."));
	}
	uint8_t* const s = m_state;
	uint8_t x = m_x;
	uint8_t y = m_y;
	if (input == nullptr || output == nullptr) {
		for (uint32_t n = 0; n < length; ++n) {
			x = static_cast<uint8_t>(x + 1);
			const uint8_t sx = s[x];
			y = static_cast<uint8_t>(y + sx);
			s[x] = s[y];
			s[y] = sx;
		}
	} else {
		for (uint32_t n = 0; n < length; ++n) {
			x = static_cast<uint8_t>(x + 1);
			const uint8_t sx = s[x];
			y = static_cast<uint8_t>(y + sx);
			const uint8_t sy = s[y];
			s[x] = sy;
			s[y] = sx;
			output[n] = static_cast<uint8_t>(input[n] ^ s[static_cast<uint8_t>(sx + sy)]);
		}
	}
	m_x = x;
	m_y = y;
}

void CRC4EncryptableBuffer::Encrypt()
{
	const uint32_t length = static_cast<uint32_t>(GetLength());
	uint8_t* data = length > 0 ? GetWritableBuffer() : nullptr;
	RC4Crypt(data, data, length);
	m_encrypted = true;
}

void CRC4EncryptableBuffer::ResetData()
{
	m_encrypted = false;
	CMemFile::ResetData();
}
