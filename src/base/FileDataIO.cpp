/*
 * Moves integers, hashes, addresses and strings between memory and a byte stream whose storage a
 * derived class supplies. The typed methods all pass through Read and Write, which call DoRead and
 * DoWrite and turn a short transfer into an exception, so a caller gets a whole value or none.
 * Multi-byte integers are assembled byte by byte in little-endian order, so the stored form does
 * not depend on the host. Strings take a longer path: a length field, an optional UTF-8 mark, then
 * UTF-8 or Latin-1 bytes, with Latin-1 as the fallback in both directions. The stream position is
 * the shared state, so reads must follow the order and field sizes of the writes.
 */
#include "base/FileDataIO.h"

#include "base/Exceptions.h"
#include "base/Hash.h"
#include "base/KadId128.h"
#include "base/I2PAddress.h"

#include <cstring>
#include <memory>

namespace {

const uint8_t UTF8_MARK[3] = {0xEF, 0xBB, 0xBF};

// Texts up to this many bytes are staged on the stack.
const size_t STACK_TEXT = 256;

inline uint16_t LoadLE16(const uint8_t* p)
{
	// The low byte comes first: bytes 34 12 give 0x1234.
	return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t LoadLE32(const uint8_t* p)
{
	// Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
	// 24 would run into the sign bit.
	return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint64_t LoadLE64(const uint8_t* p)
{
	return uint64_t(LoadLE32(p)) | (uint64_t(LoadLE32(p + 4)) << 32);
}

inline void StoreLE16(uint8_t* p, uint16_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
}

inline void StoreLE32(uint8_t* p, uint32_t v)
{
	p[0] = uint8_t(v);
	p[1] = uint8_t(v >> 8);
	p[2] = uint8_t(v >> 16);
	p[3] = uint8_t(v >> 24);
}

inline void StoreLE64(uint8_t* p, uint64_t v)
{
	StoreLE32(p, uint32_t(v));
	StoreLE32(p + 4, uint32_t(v >> 32));
}

// Appends one code point to a wide buffer (as a surrogate pair where
// wchar_t is 16 bits wide).
inline void PutCodePoint(wchar_t*& out, uint32_t cp)
{
	if (sizeof(wchar_t) == 2 && cp >= 0x10000) {
		// U+1F600 leaves 0xF600 here; its upper ten bits (0x3D) give 0xD83D and its lower ten
		// (0x200) give 0xDE00.
		cp -= 0x10000;
		*out++ = wchar_t(0xD800 + (cp >> 10));
		*out++ = wchar_t(0xDC00 + (cp & 0x3FF));
	} else {
		*out++ = wchar_t(cp);
	}
}

// Strict UTF-8 decoding (RFC 3629): overlong forms, surrogates, codes above
// U+10FFFF and cut sequences all make the input invalid. Returns false for
// invalid input; out is then unchanged.
bool DecodeUtf8(const uint8_t* in, size_t length, wxString& out)
{
	// Never more code units than bytes.
	wchar_t stackBuffer[STACK_TEXT];
	std::unique_ptr<wchar_t[]> heapBuffer;
	wchar_t* begin = stackBuffer;
	if (length > STACK_TEXT) {
		heapBuffer.reset(new wchar_t[length]);
		begin = heapBuffer.get();
	}
	wchar_t* dst = begin;
	const uint8_t* p = in;
	const uint8_t* end = in + length;
	while (p < end) {
		const uint8_t lead = *p;
		if (lead < 0x80) {
			*dst++ = wchar_t(lead);
			++p;
			continue;
		}
		unsigned extra;
		uint32_t cp;
		uint32_t minimum;
		// The lead byte fixes how many continuation bytes follow, and minimum is the smallest code
		// point that needs that length. C0 80 would decode to 0, which is below 0x80, and is
		// therefore refused as overlong.
		if ((lead & 0xE0) == 0xC0) {
			extra = 1;
			cp = lead & 0x1F;
			minimum = 0x80;
		} else if ((lead & 0xF0) == 0xE0) {
			extra = 2;
			cp = lead & 0x0F;
			minimum = 0x800;
		} else if ((lead & 0xF8) == 0xF0) {
			extra = 3;
			cp = lead & 0x07;
			minimum = 0x10000;
		} else {
			return false;
		}
		// The sequence takes extra + 1 bytes, so having just extra bytes left is already too few.
		// This check keeps p[i] below inside the input.
		if (size_t(end - p) <= extra) {
			return false;
		}
		for (unsigned i = 1; i <= extra; ++i) {
			const uint8_t next = p[i];
			if ((next & 0xC0) != 0x80) {
				return false;
			}
			// Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
			cp = (cp << 6) | (next & 0x3F);
		}
		if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
			return false;
		}
		PutCodePoint(dst, cp);
		p += extra + 1;
	}
	// The output is touched only after the whole input has passed, which lets ReadStringOfLength
	// try UTF-8 first and still fall back with a clean string.
	out.assign(begin, size_t(dst - begin));
	return true;
}

// The text as ISO-8859-1 bytes, NUL-terminated; a null buffer when a
// character lies above U+00FF.
wxCharBuffer WideToLatin1(const wxString& text)
{
	const size_t length = text.length();
	wxCharBuffer result(length);
	char* out = result.data();
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		if (c > 0xFF) {
			return wxCharBuffer();
		}
		*out++ = char(uint8_t(c));
	}
	return result;
}

// The length up to the first zero byte, at most count.
inline size_t BoundedLength(const uint8_t* bytes, size_t count)
{
	const void* zero = std::memchr(bytes, 0, count);
	return zero ? size_t(static_cast<const uint8_t*>(zero) - bytes) : count;
}

} // namespace

// Gives a null buffer when the text holds an unpaired surrogate or a value above U+10FFFF.
// WriteString relies on that null to switch to Latin-1.
wxCharBuffer WideToUtf8(const wxString& text)
{
	// Where wchar_t is 16 bits wide a code point may take two units.
	const wchar_t* in = text.wc_str();
	const size_t inLength = text.length();

	// Two passes: validate and measure, then encode.
	size_t bytes = 0;
	for (size_t i = 0; i < inLength; ++i) {
		uint32_t cp = uint32_t(in[i]);
		// A complete surrogate pair counts as one four-byte character. A high surrogate without
		// its partner, or at the very end, drops through to the range check and is refused.
		if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 1 < inLength) {
			const uint32_t low = uint32_t(in[i + 1]);
			if (low >= 0xDC00 && low <= 0xDFFF) {
				++i;
				bytes += 4;
				continue;
			}
		}
		if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
			return wxCharBuffer();
		}
		// These thresholds must match the branches of the encoding pass, because the buffer is
		// allocated to exactly this size.
		bytes += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
	}

	wxCharBuffer result(bytes);
	uint8_t* out = reinterpret_cast<uint8_t*>(result.data());
	for (size_t i = 0; i < inLength; ++i) {
		uint32_t cp = uint32_t(in[i]);
		if (sizeof(wchar_t) == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
			// Reading the next unit needs no bounds check, since the first pass has proved that a
			// low surrogate follows. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
			cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(in[++i]) - 0xDC00);
		}
		if (cp < 0x80) {
			*out++ = uint8_t(cp);
		} else if (cp < 0x800) {
			*out++ = uint8_t(0xC0 | (cp >> 6));
			*out++ = uint8_t(0x80 | (cp & 0x3F));
		} else if (cp < 0x10000) {
			*out++ = uint8_t(0xE0 | (cp >> 12));
			*out++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
			*out++ = uint8_t(0x80 | (cp & 0x3F));
		} else {
			*out++ = uint8_t(0xF0 | (cp >> 18));
			*out++ = uint8_t(0x80 | ((cp >> 12) & 0x3F));
			*out++ = uint8_t(0x80 | ((cp >> 6) & 0x3F));
			*out++ = uint8_t(0x80 | (cp & 0x3F));
		}
	}
	return result;
}

CFileDataIO::~CFileDataIO()
{
}

bool CFileDataIO::Eof() const
{
	// A position beyond the end counts as the end too, as a seek may go past the last byte.
	return GetPosition() >= GetLength();
}

uint64_t CFileDataIO::Seek(int64_t offset, SeekMode mode)
{
	uint64_t base;
	switch (mode) {
		case SEEK_FROM_START:
			base = 0;
			break;
		case SEEK_FROM_CURRENT:
			base = GetPosition();
			break;
		case SEEK_FROM_END:
			base = GetLength();
			break;
		default:
			throw CInvalidParamsEx(wxT("Invalid seek-mode specified."));
	}

	// Unsigned addition wraps instead of overflowing; a sum beyond the
	// signed range reads as negative and is refused.
	const int64_t target = int64_t(base + uint64_t(offset));
	// With a length of 10, an offset of -4 from the end gives 6, while -12 gives -2 and is refused
	// before DoSeek is called.
	if (target < 0) {
		throw CInvalidParamsEx(wxT("Position after seeking would be less than zero!"));
	}

	const int64_t result = DoSeek(target);
	if (result < 0) {
		throw CInvalidStateEx(wxT("Seeking resulted in invalid offset."));
	}
	if (result != target) {
		throw CInvalidStateEx(wxT("Target position and actual position disagree."));
	}
	return uint64_t(result);
}

void CFileDataIO::Read(void* buffer, uint32_t count)
{
	// A null buffer is refused even when count is 0.
	if (!buffer) {
		throw CInvalidParamsEx(wxT("Attempting to write to NULL buffer."));
	}
	if (DoRead(buffer, count) == count) {
		return;
	}
	// DoRead reports only how much it got, so the position decides the cause: at the end the data
	// ran out, anywhere else the read itself failed.
	if (Eof()) {
		throw CEOFException(wxT("Attempt to read past end of file."));
	}
	throw CIOFailureException(wxT("Read error, failed to read from file."));
}

void CFileDataIO::Write(const void* buffer, uint32_t count)
{
	if (!buffer) {
		throw CInvalidParamsEx(wxT("Attempting to read from NULL buffer."));
	}
	if (DoWrite(buffer, count) != count) {
		throw CIOFailureException(wxT("Write error, failed to write to file."));
	}
}

uint8_t CFileDataIO::ReadUInt8()
{
	uint8_t value;
	Read(&value, 1);
	return value;
}

uint16_t CFileDataIO::ReadUInt16()
{
	uint8_t bytes[2];
	Read(bytes, sizeof(bytes));
	return LoadLE16(bytes);
}

uint32_t CFileDataIO::ReadUInt32()
{
	uint8_t bytes[4];
	Read(bytes, sizeof(bytes));
	return LoadLE32(bytes);
}

uint64_t CFileDataIO::ReadUInt64()
{
	uint8_t bytes[8];
	Read(bytes, sizeof(bytes));
	return LoadLE64(bytes);
}

CKadId128 CFileDataIO::ReadUInt128()
{
	// One read of the four words; a short read throws before anything is
	// handed out.
	uint8_t bytes[16];
	Read(bytes, sizeof(bytes));
	// The first four bytes of the stream become the first word, the order in which WriteUInt128
	// stores them.
	return CKadId128(LoadLE32(bytes), LoadLE32(bytes + 4), LoadLE32(bytes + 8), LoadLE32(bytes + 12));
}

CMD4Digest CFileDataIO::ReadHash()
{
	CMD4Digest hash;
	Read(hash.GetHash(), CMD4Digest::HashSize);
	return hash;
}

float CFileDataIO::ReadFloat()
{
	const uint32_t bits = ReadUInt32();
	float value;
	static_assert(sizeof(value) == sizeof(bits), "float must be 32 bits");
	// The bit pattern is copied, not converted: 1.0 is 0x3F800000 and lies in the stream as 00 00
	// 80 3F.
	std::memcpy(&value, &bits, sizeof(value));
	return value;
}

// Reads a size byte and then that many bytes. The caller owns the returned array and must release
// it with delete[], also when the size is 0. If the data is cut short, the size has already been
// stored but no array is returned.
uint8_t* CFileDataIO::ReadBsob(uint8_t* size)
{
	if (!size) {
		throw CInvalidParamsEx(wxT("NULL pointer argument in ReadBsob"));
	}
	*size = ReadUInt8();
	std::unique_ptr<uint8_t[]> data(new uint8_t[*size]);
	Read(data.get(), *size);
	return data.release();
}

CI2PAddress CFileDataIO::ReadAddress()
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	Read(raw, sizeof(raw));
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

wxString CFileDataIO::ReadString(bool utf8, uint8_t lengthSize, bool clamp)
{
	uint32_t length;
	switch (lengthSize) {
		case 2:
			length = ReadUInt16();
			break;
		case 4:
			length = ReadUInt32();
			break;
		default:
			throw CInvalidParamsEx(wxT("Invalid SizeLen value in ReadString"));
	}

	// With clamp, a length field claiming 500 when 20 bytes remain reads those 20; without it,
	// Read throws CEOFException. Clamping comes before the size limit, so an oversized claim can
	// still pass if little enough data is left.
	if (clamp) {
		const uint64_t position = GetPosition();
		const uint64_t total = GetLength();
		const uint64_t left = position < total ? total - position : 0;
		if (length > left) {
			length = uint32_t(left);
		}
	}

	// A 4-byte field may claim up to 4 GiB; no string of this system is
	// longer than 65535 bytes, so a larger one is refused before anything
	// is allocated or read.
	if (length > 0xFFFF) {
		throw CInvalidPacket(wxT("String length exceeds 65535 bytes."));
	}

	return ReadStringOfLength(utf8, uint16_t(length));
}

wxString CFileDataIO::ReadStringOfLength(bool utf8, uint16_t count)
{
	uint8_t stackBuffer[STACK_TEXT + 1];
	std::unique_ptr<uint8_t[]> heapBuffer;
	uint8_t* bytes = stackBuffer;
	if (count > STACK_TEXT) {
		heapBuffer.reset(new uint8_t[size_t(count) + 1]);
		bytes = heapBuffer.get();
	}
	Read(bytes, count);
	bytes[count] = 0;

	wxString text;
	// The mark takes precedence over the utf8 argument and is not part of the returned text.
	// Invalid UTF-8 after it yields an empty string, with no Latin-1 fallback.
	if (count >= 3 && std::memcmp(bytes, UTF8_MARK, sizeof(UTF8_MARK)) == 0) {
		// A marked string is UTF-8 or nothing.
		DecodeUtf8(bytes + 3, BoundedLength(bytes + 3, count - 3u), text);
		return text;
	}
	// Unmarked bytes that are not valid UTF-8 are taken as Latin-1: 63 61 66 E9 ends in a cut
	// sequence and becomes "café". An empty result also falls through, so a string starting with a
	// zero byte is converted with its full count, whereas decoded UTF-8 stops at the first zero.
	if (utf8 && DecodeUtf8(bytes, BoundedLength(bytes, count), text) && !text.empty()) {
		return text;
	}
	return wxString::From8BitData(reinterpret_cast<const char*>(bytes), count);
}

void CFileDataIO::WriteUInt8(uint8_t value)
{
	Write(&value, 1);
}

void CFileDataIO::WriteUInt16(uint16_t value)
{
	uint8_t bytes[2];
	StoreLE16(bytes, value);
	Write(bytes, sizeof(bytes));
}

void CFileDataIO::WriteUInt32(uint32_t value)
{
	uint8_t bytes[4];
	StoreLE32(bytes, value);
	Write(bytes, sizeof(bytes));
}

void CFileDataIO::WriteUInt64(uint64_t value)
{
	uint8_t bytes[8];
	StoreLE64(bytes, value);
	Write(bytes, sizeof(bytes));
}

void CFileDataIO::WriteUInt128(const CKadId128& value)
{
	uint8_t bytes[16];
	for (unsigned i = 0; i < 4; ++i) {
		StoreLE32(bytes + 4 * i, value.GetWord(i));
	}
	Write(bytes, sizeof(bytes));
}

void CFileDataIO::WriteHash(const CMD4Digest& hash)
{
	Write(hash.GetHash(), CMD4Digest::HashSize);
}

void CFileDataIO::WriteFloat(float value)
{
	uint32_t bits;
	std::memcpy(&bits, &value, sizeof(bits));
	WriteUInt32(bits);
}

void CFileDataIO::WriteBsob(const uint8_t* buffer, uint8_t size)
{
	WriteUInt8(size);
	Write(buffer, size);
}

void CFileDataIO::WriteAddress(const CI2PAddress& address)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	address.CopyRawDestination(raw);
	Write(raw, sizeof(raw));
}

void CFileDataIO::WriteString(const wxString& text, StringEncoding encoding, uint8_t lengthSize)
{
	if (lengthSize != 0 && lengthSize != 2 && lengthSize != 4) {
		throw CInvalidParamsEx(wxT("Invalid length for string-length field."));
	}
	if (encoding == STRING_UTF8_BOM || encoding == STRING_UTF8) {
		const wxCharBuffer utf8 = WideToUtf8(text);
		if (utf8.data()) {
			WriteStringBytes(utf8.data(), encoding, lengthSize);
			return;
		}
	}
	// Reached for Latin-1 requests and for text that UTF-8 cannot express. The encoding passed on
	// is STRING_LATIN1, so no mark is written in front of these bytes. A character above U+00FF
	// makes the buffer null, which is stored as an empty string.
	const wxCharBuffer latin1 = WideToLatin1(text);
	WriteStringBytes(latin1.data(), STRING_LATIN1, lengthSize);
}

void CFileDataIO::WriteStringBytes(const char* bytes, StringEncoding encoding, uint8_t lengthSize)
{
	const bool mark = encoding == STRING_UTF8_BOM;
	// The text ends at its first zero byte, and a null pointer counts as empty.
	uint64_t n = bytes ? std::strlen(bytes) : 0;
	uint64_t length = n + (mark ? 3 : 0);
	if (lengthSize != 2 && length > 0xFFFFFFFFu) {
		// Neither a 4-byte field nor a single write can carry it.
		throw CInvalidParamsEx(wxT("Invalid length for string-length field."));
	}

	switch (lengthSize) {
		case 0:
			break;
		case 2:
			if (length > 0xFFFF) {
				length = 0xFFFF;
				// The length field counts the mark as well, so a marked text keeps 65532 bytes,
				// which with the 3 of the mark fill the limit of 65535.
				n = mark ? 0xFFFC : 0xFFFF;
			}
			WriteUInt16(uint16_t(length));
			break;
		case 4:
			WriteUInt32(uint32_t(length));
			break;
		default:
			throw CInvalidParamsEx(wxT("Invalid length for string-length field."));
	}

	if (mark) {
		Write(UTF8_MARK, sizeof(UTF8_MARK));
	}
	// Skipping an empty text matters because bytes may be null here, and Write throws on a null
	// buffer whatever the count.
	if (n > 0) {
		Write(bytes, uint32_t(n));
	}
}
