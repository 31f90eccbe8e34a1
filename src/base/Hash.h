#pragma once

// Hash values of the system.
//
// CMD4Digest holds a 16-byte MD4 value: file hashes, part hashes and user
// hashes. It compares byte-wise, orders as a key of sorted containers and is
// written as 32 upper-case hexadecimal digits in links, logs and the GUI.
// CMD4Hasher computes MD4 (one pass or in pieces) into a CMD4Digest.
//
// CMD5Digest is the MD5 of a text or a buffer, kept as raw bytes and as
// lower-case hexadecimal text (stored password digests, obfuscation keys).

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CMD4Digest {
public:
	static constexpr size_t HashSize = 16;

	// The empty (all-zero) value.
	CMD4Digest();
	// Copies 16 bytes; a null pointer gives the empty value.
	explicit CMD4Digest(const uint8_t* bytes);

	// True when all 16 bytes are zero.
	bool IsEmpty() const;
	// Sets all 16 bytes to zero.
	void Clear();

	bool operator==(const CMD4Digest& other) const;
	bool operator!=(const CMD4Digest& other) const { return !(*this == other); }
	// The first differing byte, compared unsigned, decides.
	bool operator<(const CMD4Digest& other) const;

	// 32 upper-case hexadecimal digits, high nibble first, bytes in order.
	wxString Encode() const;
	std::string EncodeToStdString() const;

	// Takes exactly 32 hexadecimal digits of either case. On false the value
	// is left as it was.
	bool Decode(const wxString& text);

	// The 16 raw bytes.
	const uint8_t* GetHash() const { return m_hash; }
	uint8_t* GetHash() { return m_hash; }

private:
	uint8_t m_hash[HashSize];
};

// MD4 computation. Feed the data with Update in as many pieces as needed,
// then take the result with Final, which also resets the hasher for reuse.
class CMD4Hasher {
public:
	CMD4Hasher();
	~CMD4Hasher();
	CMD4Hasher(const CMD4Hasher&) = delete;
	CMD4Hasher& operator=(const CMD4Hasher&) = delete;

	void Update(const void* data, size_t length);
	CMD4Digest Final();

	// MD4 of one buffer.
	static CMD4Digest Digest(const void* data, size_t length);

private:
	struct Impl;
	std::unique_ptr<Impl> m_impl;
};

class CMD5Digest {
public:
	static constexpr size_t HashSize = 16;

	// The digest of empty input.
	CMD5Digest();
	// The digest of the text's UTF-8 bytes (every byte of them, so texts
	// with characters outside ASCII are digested whole).
	explicit CMD5Digest(const wxString& text);
	// The digest of size bytes at buffer (a null buffer is only valid with
	// size 0).
	CMD5Digest(const void* buffer, size_t size);

	void Calculate(const wxString& text);
	void Calculate(const void* buffer, size_t size);

	// 32 lower-case hexadecimal digits.
	const wxString& GetHexText() const { return m_hexText; }
	// The 16 raw bytes.
	const uint8_t* GetHash() const { return m_hash; }

private:
	wxString m_hexText;
	uint8_t m_hash[HashSize];
};
