#pragma once

// CRC4EncryptableBuffer: a growable memory buffer with an RC4 key stream.
//
// The obfuscation layers of streams and datagrams use it both as the RC4
// engine (RC4Crypt on any bytes) and as a buffer whose collected bytes are
// decrypted in place (Encrypt). Streams key it with a 16-byte digest and
// throw away the first 1024 bytes of key stream; datagrams use the key
// stream from its first byte. RC4 is its own inverse, so the same call
// encrypts and decrypts.

#include "base/MemFile.h"

#include <cstddef>
#include <cstdint>

class CRC4EncryptableBuffer : public CMemFile {
public:
	// Bytes of key stream a stream link throws away after keying.
	static constexpr uint32_t DiscardLength = 1024;
	static constexpr size_t KeyLength = 16;

	CRC4EncryptableBuffer();
	~CRC4EncryptableBuffer() override;

	// Keys the stream with a 16-byte key; unless skipDiscard is set, the
	// first 1024 bytes of key stream are generated and thrown away. Throws
	// CRunTimeException when a key is set already.
	void SetKey(const uint8_t* key, bool skipDiscard = false);
	// The same with a key of any length from 1 to 256 bytes (the key bytes
	// repeat over the 256 steps of the schedule). Throws CInvalidParamsEx
	// for another length.
	void SetKey(const uint8_t* key, size_t keyLength, bool skipDiscard);
	bool IsKeySet() const { return m_keySet; }

	// RC4 over length bytes from input to output, which may be the same
	// bytes; with no input only the key stream advances. The stream
	// continues from call to call. Throws CRunTimeException without a key.
	void RC4Crypt(const uint8_t* input, uint8_t* output, uint32_t length);

	// Runs the buffer's whole data through the key stream in place and marks
	// it as decrypted.
	void Encrypt();
	// The data has been run through the key stream in place.
	bool IsEncrypted() const { return m_encrypted; }

	// Empties the buffer and clears the decrypted mark; the key stays.
	void ResetData() override;

private:
	bool m_encrypted = false;
	bool m_keySet = false;
	uint8_t m_state[256] = {};
	uint8_t m_x = 0;
	uint8_t m_y = 0;
};
