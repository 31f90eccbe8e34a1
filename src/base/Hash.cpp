/*
 * Computes MD4 and MD5 through Crypto++ and converts digests to and from hexadecimal text. MD4
 * input goes through CMD4Hasher, whose Final returns a CMD4Digest; that class only stores,
 * compares and converts the 16 bytes. CMD5Digest calculates on construction or on Calculate and
 * keeps raw bytes and text in step. Both hashing paths check their input with CheckBuffer, which
 * throws for a null buffer with a length.
 */
#include "base/Hash.h"

#include "base/Exceptions.h"

// Must stand before the Crypto++ includes: their headers warn about MD4 and MD5 unless it is
// defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/md4.h>
#include <cryptopp/md5.h>

#include <cstring>

namespace {

const char kUpperHexDigits[] = "0123456789ABCDEF";
const char kLowerHexDigits[] = "0123456789abcdef";

// Two digits per byte, high nibble first.
std::string HexOf(const uint8_t* bytes, size_t count, const char* digits)
{
	std::string text(count * 2, '0');
	for (size_t i = 0; i < count; ++i) {
		// For the byte 0xA7 this writes "A" and then "7".
		text[2 * i] = digits[bytes[i] >> 4];
		text[2 * i + 1] = digits[bytes[i] & 0x0F];
	}
	return text;
}

// 0 to 15 for a hexadecimal digit of either case, -1 otherwise.
int HexValue(wxUniChar c)
{
	const wxUniChar::value_type v = c.GetValue();
	if (v >= '0' && v <= '9') {
		return static_cast<int>(v - '0');
	}
	if (v >= 'A' && v <= 'F') {
		return static_cast<int>(v - 'A' + 10);
	}
	if (v >= 'a' && v <= 'f') {
		return static_cast<int>(v - 'a' + 10);
	}
	return -1;
}

// A null buffer is only valid for empty input.
void CheckBuffer(const void* data, size_t length)
{
	if (!data && length > 0) {
		throw CInvalidParamsEx(wxT("Null buffer given to a hash function"));
	}
}

} // namespace

// ---------------------------------------------------------------- CMD4Digest

CMD4Digest::CMD4Digest()
{
	Clear();
}

CMD4Digest::CMD4Digest(const uint8_t* bytes)
{
	if (bytes) {
		std::memcpy(m_hash, bytes, HashSize);
	} else {
		Clear();
	}
}

bool CMD4Digest::IsEmpty() const
{
	for (uint8_t b : m_hash) {
		if (b != 0) {
			return false;
		}
	}
	return true;
}

void CMD4Digest::Clear()
{
	std::memset(m_hash, 0, HashSize);
}

bool CMD4Digest::operator==(const CMD4Digest& other) const
{
	return std::memcmp(m_hash, other.m_hash, HashSize) == 0;
}

bool CMD4Digest::operator<(const CMD4Digest& other) const
{
	// memcmp compares as unsigned char.
	return std::memcmp(m_hash, other.m_hash, HashSize) < 0;
}

wxString CMD4Digest::Encode() const
{
	return wxString::FromAscii(EncodeToStdString().c_str());
}

std::string CMD4Digest::EncodeToStdString() const
{
	return HexOf(m_hash, HashSize, kUpperHexDigits);
}

bool CMD4Digest::Decode(const wxString& text)
{
	// Checked first, so that the loop below can index all 32 characters.
	if (text.length() != 2 * HashSize) {
		return false;
	}
	// Decoded into a local buffer, so a bad digit halfway through does not leave m_hash half
	// overwritten.
	uint8_t decoded[HashSize];
	for (size_t i = 0; i < HashSize; ++i) {
		const int high = HexValue(text[2 * i]);
		const int low = HexValue(text[2 * i + 1]);
		if (high < 0 || low < 0) {
			return false;
		}
		// "7F" gives 7 and 15, which combine to 0x7F.
		decoded[i] = static_cast<uint8_t>((high << 4) | low);
	}
	std::memcpy(m_hash, decoded, HashSize);
	return true;
}

// ---------------------------------------------------------------- CMD4Hasher

struct CMD4Hasher::Impl {
	// Kept in Impl so that the header does not need Crypto++.
	CryptoPP::Weak::MD4 md4;
};

CMD4Hasher::CMD4Hasher()
	: m_impl(new Impl)
{
}

// Defined here because unique_ptr can only delete Impl where it is a complete type.
CMD4Hasher::~CMD4Hasher() = default;

void CMD4Hasher::Update(const void* data, size_t length)
{
	CheckBuffer(data, length);
	if (length > 0) {
		m_impl->md4.Update(static_cast<const CryptoPP::byte*>(data), length);
	}
}

CMD4Digest CMD4Hasher::Final()
{
	static_assert(CryptoPP::Weak::MD4::DIGESTSIZE == CMD4Digest::HashSize, "MD4 is 16 bytes");
	CMD4Digest result;
	// Writes straight into the digest's 16 bytes; the assertion above guards that size.
	m_impl->md4.Final(result.GetHash());
	return result;
}

CMD4Digest CMD4Hasher::Digest(const void* data, size_t length)
{
	CMD4Hasher hasher;
	hasher.Update(data, length);
	return hasher.Final();
}

// ---------------------------------------------------------------- CMD5Digest

CMD5Digest::CMD5Digest()
{
	// Goes through Calculate so that the bytes and the text are both set from the start.
	Calculate(nullptr, 0);
}

CMD5Digest::CMD5Digest(const wxString& text)
{
	Calculate(text);
}

CMD5Digest::CMD5Digest(const void* buffer, size_t size)
{
	Calculate(buffer, size);
}

void CMD5Digest::Calculate(const wxString& text)
{
	// The buffer's length, not strlen: the digest covers every UTF-8 byte.
	const wxScopedCharBuffer utf8 = text.utf8_str();
	Calculate(utf8.data(), utf8.length());
}

void CMD5Digest::Calculate(const void* buffer, size_t size)
{
	static_assert(CryptoPP::Weak::MD5::DIGESTSIZE == HashSize, "MD5 is 16 bytes");
	// Throws before anything is changed, so a digest calculated earlier stays intact.
	CheckBuffer(buffer, size);
	// CalculateDigest restarts the hash afterwards, which wipes its state.
	CryptoPP::Weak::MD5 md5;
	md5.CalculateDigest(m_hash, static_cast<const CryptoPP::byte*>(buffer), size);
	// Rebuilt with every calculation, as GetHexText only returns this copy.
	m_hexText = wxString::FromAscii(HexOf(m_hash, HashSize, kLowerHexDigits).c_str());
}
