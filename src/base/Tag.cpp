/*
 * Converts tags between their byte form and typed values in memory. Reading runs from the type
 * byte through ReadBody, which takes name and serial, to ReadValue, which fills the member that
 * the type uses; writing runs from WriteTo, which picks the most compact type, to WriteValue.
 * m_type decides which value member counts, so the accessors check it before they return anything.
 * TagList repeats this for a counted sequence. The tags share one piece of state, the atomic
 * serial counter.
 */
#include "base/Tag.h"

#include "base/DisplayTexts.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/I2PAddress.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Serial of the last tag written by anyone in this process. Only logged by
// readers, so wrapping around is harmless.
std::atomic<uint32_t> s_tagCounter{0};

// Bit 7 of the type byte: the name is a one-byte id.
constexpr uint8_t SHORT_NAME_FLAG = 0x80;

// Offset of the short string types: TAGTYPE_STRn is STR_TYPE_BASE + n.
constexpr uint8_t STR_TYPE_BASE = 0x10;
// The longest text with a code of its own: 16 bytes give 0x10 + 16 = 0x20, TAGTYPE_STR16. The
// codes from 0x21 on are not accepted by the reader, so a 17-byte text must take the counted form.
constexpr uint32_t SHORT_STRING_MAX = 16;

// BOOL is left out although its value also lands in m_integer, so GetInteger throws for a BOOL tag
// and a pair refuses one as a nested value.
bool IsIntegerType(uint8_t type)
{
	return type == TAGTYPE_UINT32 || type == TAGTYPE_UINT16 || type == TAGTYPE_UINT8 || type == TAGTYPE_UINT64;
}

bool IsShortStringType(uint8_t type)
{
	return type >= TAGTYPE_STR1 && type <= TAGTYPE_STR16;
}

// The types a tag can be written as.
bool IsWritableType(uint8_t type)
{
	switch (type) {
		case TAGTYPE_HASH:
		case TAGTYPE_STRING:
		case TAGTYPE_UINT32:
		case TAGTYPE_FLOAT32:
		case TAGTYPE_BLOB:
		case TAGTYPE_UINT16:
		case TAGTYPE_UINT8:
		case TAGTYPE_ADDRESS:
		case TAGTYPE_UINT64UINT64:
		case TAGTYPE_UINT64:
			return true;
		default:
			return IsShortStringType(type);
	}
}

// The limits are inclusive: 255 gives UINT8, 256 gives UINT16, 65536 gives UINT32 and 0x100000000
// gives UINT64. WriteValue relies on this when it narrows the value.
uint8_t SmallestIntegerType(uint64_t value)
{
	if (value <= 0xFF) {
		return TAGTYPE_UINT8;
	}
	if (value <= 0xFFFF) {
		return TAGTYPE_UINT16;
	}
	if (value <= 0xFFFFFFFFu) {
		return TAGTYPE_UINT32;
	}
	return TAGTYPE_UINT64;
}

// The type a type byte announces, whichever name form it uses.
uint8_t TypeOfTypeByte(uint8_t typeByte)
{
	return (typeByte & SHORT_NAME_FLAG) ? uint8_t(typeByte & ~SHORT_NAME_FLAG) : typeByte;
}

// Yields 0 when the position is at or beyond the end; a plain unsigned subtraction would wrap
// there to a huge number and let any blob size pass.
uint64_t BytesLeft(const CFileDataIO& source)
{
	const uint64_t length = source.GetLength();
	const uint64_t position = source.GetPosition();
	return length > position ? length - position : 0;
}

// Consumes count bytes; a source that ends first throws like any short read.
void SkipBytes(CFileDataIO& source, uint32_t count)
{
	uint8_t scratch[256];
	while (count > 0) {
		// Reads through a fixed buffer, so the count never decides how much memory is used: 600
		// bytes go as 256, 256 and 88.
		const uint32_t chunk = count < sizeof(scratch) ? count : uint32_t(sizeof(scratch));
		source.Read(scratch, chunk);
		count -= chunk;
	}
}

// An empty text fits as well, so it is listed as Latin-1.
bool FitsLatin1(const wxString& text)
{
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		if ((*it).GetValue() > 0xFF) {
			return false;
		}
	}
	return true;
}

CInvalidPacket MalformedTag()
{
	return CInvalidPacket(wxT("Malformed tag"));
}

} // namespace

CTag::CTag(uint8_t nameId, uint64_t value, int bitSize)
	: m_nameId(nameId)
	, m_integer(value)
{
	// The bit size fixes only the type and does not cut the value. With value 300 and bit size 8
	// the tag reports UINT8 but still holds 300, and WriteTo, which goes by the value, sends it as
	// UINT16.
	switch (bitSize) {
		case 0:
			m_type = SmallestIntegerType(value);
			break;
		case 8:
			m_type = TAGTYPE_UINT8;
			break;
		case 16:
			m_type = TAGTYPE_UINT16;
			break;
		case 32:
			m_type = TAGTYPE_UINT32;
			break;
		case 64:
			m_type = TAGTYPE_UINT64;
			break;
		default:
			throw wxString(wxT("Invalid bitsize on int tag"));
	}
}

CTag::CTag(uint8_t nameId, const wxString& text)
	: m_type(TAGTYPE_STRING)
	, m_nameId(nameId)
	, m_text(text)
{
}

CTag::CTag(uint8_t nameId, const wxString& text, StringEncoding encoding)
	: m_type(TAGTYPE_STRING)
	, m_nameId(nameId)
	, m_hasStringOption(true)
	, m_stringOption(encoding)
	, m_text(text)
{
}

CTag::CTag(uint8_t nameId, const CI2PAddress& address)
	: m_type(TAGTYPE_ADDRESS)
	, m_nameId(nameId)
	, m_address(std::make_unique<CI2PAddress>(address))
{
}

CTag::CTag(CFileDataIO& source, bool utf8)
{
	ReadBody(source, utf8, source.ReadUInt8());
}

CTag::CTag(CFileDataIO& source, bool utf8, uint8_t typeByte)
{
	ReadBody(source, utf8, typeByte);
}

CTag::CTag(const CTag& other)
{
	other.CopyInto(*this);
}

CTag& CTag::operator=(const CTag& other)
{
	other.CopyInto(*this);
	return *this;
}

CTag::CTag(CTag&& other) noexcept
{
	*this = std::move(other);
}

// Being noexcept, this lets the vector under TagList move its tags when it grows instead of
// deep-copying them. The source ends up empty with TAGTYPE_INVALID, so its value accessors throw
// and its WriteTo returns false, but it keeps its name id. Without the self check, ClearValue
// would wipe the tag's own value.
CTag& CTag::operator=(CTag&& other) noexcept
{
	if (&other != this) {
		m_type = other.m_type;
		m_nameId = other.m_nameId;
		m_hasStringOption = other.m_hasStringOption;
		m_stringOption = other.m_stringOption;
		m_integer = other.m_integer;
		m_second = other.m_second;
		m_float = other.m_float;
		m_text.swap(other.m_text);
		m_hash = other.m_hash;
		m_data = std::move(other.m_data);
		m_dataSize = other.m_dataSize;
		m_address = std::move(other.m_address);
		other.ClearValue();
		other.m_type = TAGTYPE_INVALID;
	}
	return *this;
}

CTag::~CTag() = default;

void CTag::CopyInto(CTag& target) const
{
	if (&target == this) {
		return;
	}
	// Allocate the copies first, so a failed allocation leaves target whole.
	std::unique_ptr<uint8_t[]> data;
	// The test is on the pointer and not on the size: an empty blob still owns a zero-length
	// array, and its copy gets one too.
	if (m_data) {
		data = std::make_unique<uint8_t[]>(m_dataSize);
		if (m_dataSize > 0) {
			std::memcpy(data.get(), m_data.get(), m_dataSize);
		}
	}
	std::unique_ptr<CI2PAddress> address;
	if (m_address) {
		address = std::make_unique<CI2PAddress>(*m_address);
	}

	target.ClearValue();
	target.m_type = m_type;
	target.m_nameId = m_nameId;
	target.m_hasStringOption = m_hasStringOption;
	target.m_stringOption = m_stringOption;
	target.m_integer = m_integer;
	target.m_second = m_second;
	target.m_float = m_float;
	target.m_text = m_text;
	target.m_hash = m_hash;
	target.m_data = std::move(data);
	target.m_dataSize = m_dataSize;
	target.m_address = std::move(address);
}

// Resets the value members only. Type, name id and string option stay, so the caller must set
// m_type afterwards to match the new contents.
void CTag::ClearValue()
{
	m_integer = 0;
	m_second = 0;
	m_float = 0.0f;
	m_text.clear();
	m_hash.Clear();
	m_data.reset();
	m_dataSize = 0;
	m_address.reset();
}

bool CTag::HasIntegerType() const
{
	return IsIntegerType(m_type);
}

// The debug text is appended to the prefix, so GetString on a UINT32 tag holding 5 reports "String
// tag expected, but found", then the tag's name and "=(Int32)5". GetDebugText must therefore not
// call the checking accessors, or a mismatch could lead back here.
void CTag::ThrowMismatch(const wchar_t* expected) const
{
	throw CInvalidPacket(wxString(expected) + GetDebugText());
}

uint64_t CTag::GetInteger() const
{
	if (!HasIntegerType()) {
		ThrowMismatch(wxT("Integer tag expected, but found "));
	}
	return m_integer;
}

const wxString& CTag::GetString() const
{
	if (m_type != TAGTYPE_STRING) {
		ThrowMismatch(wxT("String tag expected, but found "));
	}
	return m_text;
}

float CTag::GetFloat() const
{
	if (m_type != TAGTYPE_FLOAT32) {
		ThrowMismatch(wxT("Float tag expected, but found "));
	}
	return m_float;
}

const CMD4Digest& CTag::GetHash() const
{
	if (m_type != TAGTYPE_HASH) {
		ThrowMismatch(wxT("Hash tag expected, but found "));
	}
	return m_hash;
}

uint32_t CTag::GetBlobSize() const
{
	if (m_type != TAGTYPE_BLOB) {
		ThrowMismatch(wxT("Blob tag expected, but found "));
	}
	return m_dataSize;
}

// The bytes stay owned by the tag and have no terminator; use GetBlobSize for their number.
// Assigning to the tag or destroying it frees them.
const uint8_t* CTag::GetBlob() const
{
	if (m_type != TAGTYPE_BLOB) {
		ThrowMismatch(wxT("Blob tag expected, but found "));
	}
	return m_data.get();
}

uint32_t CTag::GetBsobSize() const
{
	if (m_type != TAGTYPE_BSOB) {
		ThrowMismatch(wxT("Bsob tag expected, but found "));
	}
	return m_dataSize;
}

const uint8_t* CTag::GetBsob() const
{
	if (m_type != TAGTYPE_BSOB) {
		ThrowMismatch(wxT("Bsob tag expected, but found "));
	}
	return m_data.get();
}

const CI2PAddress& CTag::GetAddr() const
{
	if (m_type != TAGTYPE_ADDRESS) {
		ThrowMismatch(wxT("Addr tag expected, but found "));
	}
	// Type ADDRESS implies that m_address is set: construction, copying and moving change the two
	// together, so no null check is needed.
	return *m_address;
}

std::pair<uint64_t, uint64_t> CTag::GetUint64Uint64() const
{
	if (m_type != TAGTYPE_UINT64UINT64) {
		ThrowMismatch(wxT("Uint64Uint64 tag expected, but found "));
	}
	return {m_integer, m_second};
}

// The type byte is passed in because a nested tag's type is examined before the rest is read. For
// example, 83 01 07 00 00 00 2A 00 00 00 is type 3 with a short name, name id 1, serial 7 and
// value 42.
void CTag::ReadBody(CFileDataIO& source, bool utf8, uint8_t typeByte)
{
	m_type = TypeOfTypeByte(typeByte);
	if (typeByte & SHORT_NAME_FLAG) {
		m_nameId = source.ReadUInt8();
	} else {
		// Long form: a counted name. Only a one-byte name is an id; longer
		// names carry no id of ours but are consumed, so that the value
		// behind them is found.
		const uint16_t nameLength = source.ReadUInt16();
		if (nameLength == 1) {
			m_nameId = source.ReadUInt8();
		} else {
			SkipBytes(source, nameLength);
		}
	}

	const uint32_t serial = source.ReadUInt32();
	ReadValue(source, utf8);

	// ReadValue may have changed m_type by now, so the log shows the type as kept in memory and
	// not always the one received.
	if (theLogger.IsEnabled(LOGCAT_CTAG)) {
		AddDebugLogLineN(LOGCAT_CTAG,
			(CTextFormatter(wxT("Received #%d, type %s , name %s : %s ")) % serial % GetTagTypeText(m_type)
				% GetTagNameText(m_nameId) % GetDebugText())
				.GetString());
	}
}

void CTag::ReadValue(CFileDataIO& source, bool utf8)
{
	// The integer value of one nested tag of a pair. Its type is checked
	// before it is read, so a pair can never nest another pair.
	const auto readNestedInteger = [&source]() -> uint64_t {
		const uint8_t typeByte = source.ReadUInt8();
		if (!IsIntegerType(TypeOfTypeByte(typeByte))) {
			throw MalformedTag();
		}
		// Reads the nested tag's own name, serial and value, of which only the value is kept. The
		// UTF-8 flag is irrelevant for an integer.
		return CTag(source, false, typeByte).GetInteger();
	};

	switch (m_type) {
		case TAGTYPE_HASH:
			m_hash = source.ReadHash();
			break;
		case TAGTYPE_STRING:
			m_text = source.ReadString(utf8, 2, false);
			break;
		case TAGTYPE_UINT32:
			m_integer = source.ReadUInt32();
			break;
		case TAGTYPE_UINT16:
			m_integer = source.ReadUInt16();
			// Widening loses nothing, as WriteTo picks the size again from the value. Callers that
			// look at GetType see small integers as UINT32.
			m_type = TAGTYPE_UINT32;
			break;
		case TAGTYPE_UINT8:
			m_integer = source.ReadUInt8();
			m_type = TAGTYPE_UINT32;
			break;
		case TAGTYPE_UINT64:
			m_integer = source.ReadUInt64();
			break;
		case TAGTYPE_FLOAT32:
			m_float = source.ReadFloat();
			break;
		case TAGTYPE_BOOL:
			std::printf("***NOTE: %s; Reading BOOL tag\n", "CTag::CTag");
			m_integer = source.ReadUInt8();
			break;
		case TAGTYPE_BOOLARRAY: {
			std::printf("***NOTE: %s; Reading BOOL Array tag\n", "CTag::CTag");
			const uint32_t bits = source.ReadUInt16();
			// Rounds up to whole bytes: 9 bits take 2 bytes, 0 bits take none. The bytes must be
			// consumed so that the next tag starts at the right place.
			SkipBytes(source, (bits + 7) / 8);
			break;
		}
		case TAGTYPE_BLOB: {
			const uint32_t size = source.ReadUInt32();
			// Checked before the allocation, because the 32-bit size comes from the input and
			// could otherwise request up to 4 GiB for a short source.
			if (size > BytesLeft(source)) {
				throw MalformedTag();
			}
			std::unique_ptr<uint8_t[]> data = std::make_unique<uint8_t[]>(size);
			if (size > 0) {
				source.Read(data.get(), size);
			}
			m_data = std::move(data);
			m_dataSize = size;
			break;
		}
		case TAGTYPE_ADDRESS:
			m_address = std::make_unique<CI2PAddress>(source.ReadAddress());
			break;
		case TAGTYPE_UINT64UINT64:
			// Two separate statements fix the order of the reads: first value, then second.
			m_integer = readNestedInteger();
			m_second = readNestedInteger();
			break;
		default:
			if (IsShortStringType(m_type)) {
				// Code 0x15 means 0x15 - 0x10 = 5 bytes. The length comes from m_type, so the type
				// may be replaced only after the read.
				m_text = source.ReadStringOfLength(utf8, uint16_t(m_type - STR_TYPE_BASE));
				m_type = TAGTYPE_STRING;
				break;
			}
			throw CInvalidPacket(
				(CTextFormatter(wxT("Unknown tag type encounted 0x%x, cannot proceed!")) % unsigned(m_type)).GetString());
	}
}

// Returns the value after the increase, so the first serial is 1. The increase is one atomic step,
// so concurrent writers do not get the same number.
uint32_t CTag::TakeSerial()
{
	return ++s_tagCounter;
}

// The written type can differ from m_type: the integer 300 goes out as type byte 0x88, the text
// "abc" in Latin-1 as 0x93.
bool CTag::WriteTo(CFileDataIO& target, StringEncoding encoding) const
{
	uint8_t type = m_type;
	// A text is measured by encoding it exactly as it will be written.
	CMemFile encodedText;
	if (HasIntegerType()) {
		type = SmallestIntegerType(m_integer);
	} else if (m_type == TAGTYPE_STRING) {
		encodedText.WriteString(m_text, encoding, 0);
		const uint64_t length = encodedText.GetLength();
		// Counts encoded bytes, not characters. An empty text keeps TAGTYPE_STRING with its length
		// field, because 0x10 + 0 is not a code the reader knows.
		if (length >= 1 && length <= SHORT_STRING_MAX) {
			type = uint8_t(STR_TYPE_BASE + length);
		}
	}

	// Refusing before the first byte and before a serial is taken means that false leaves target
	// untouched, which TagList::WriteTo needs for its count to match the bytes.
	if (!IsWritableType(type)) {
		std::printf("%s; Unknown tag: type=0x%02X\n", "CTag::WriteTo", unsigned(type));
		return false;
	}

	target.WriteUInt8(uint8_t(type | SHORT_NAME_FLAG));
	target.WriteUInt8(m_nameId);
	const uint32_t serial = TakeSerial();
	target.WriteUInt32(serial);

	if (theLogger.IsEnabled(LOGCAT_CTAG)) {
		AddDebugLogLineN(LOGCAT_CTAG,
			(CTextFormatter(wxT("Sent     #%d, type %s , name %s : %s")) % serial % GetTagTypeText(m_type)
				% GetTagNameText(m_nameId) % GetDebugText())
				.GetString());
	}

	WriteValue(target, encoding, type, encodedText);
	return true;
}

void CTag::WriteValue(CFileDataIO& target, StringEncoding encoding, uint8_t writtenType,
	const CMemFile& encodedText) const
{
	// Switches on the written type, not on m_type. The integer casts drop no bits because WriteTo
	// chose that type from the value.
	switch (writtenType) {
		case TAGTYPE_HASH:
			target.WriteHash(m_hash);
			break;
		case TAGTYPE_STRING:
			target.WriteString(m_text, encoding, 2);
			break;
		case TAGTYPE_UINT32:
			target.WriteUInt32(uint32_t(m_integer));
			break;
		case TAGTYPE_UINT16:
			target.WriteUInt16(uint16_t(m_integer));
			break;
		case TAGTYPE_UINT8:
			target.WriteUInt8(uint8_t(m_integer));
			break;
		case TAGTYPE_UINT64:
			target.WriteUInt64(m_integer);
			break;
		case TAGTYPE_FLOAT32:
			target.WriteFloat(m_float);
			break;
		case TAGTYPE_BLOB:
			target.WriteUInt32(m_dataSize);
			if (m_dataSize > 0) {
				target.Write(m_data.get(), m_dataSize);
			}
			break;
		case TAGTYPE_ADDRESS:
			target.WriteAddress(*m_address);
			break;
		case TAGTYPE_UINT64UINT64:
			// Each half is a complete tag with its own type, name id and serial, as
			// readNestedInteger expects. A pair therefore uses three serials, the outer one first.
			CTag(m_nameId, m_integer, 0).WriteTo(target, encoding);
			CTag(m_nameId, m_second, 0).WriteTo(target, encoding);
			break;
		default:
			// A short string: the bytes measured above, without length field.
			target.Write(encodedText.GetRawBuffer(), uint32_t(encodedText.GetLength()));
			break;
	}
}

// An explicit option wins without a look at the text. Tags of other types have an empty text and
// get Latin-1, which does not affect their bytes.
StringEncoding CTag::GetListEncoding() const
{
	if (m_hasStringOption) {
		return m_stringOption;
	}
	return FitsLatin1(m_text) ? STRING_LATIN1 : STRING_UTF8_BOM;
}

wxString CTag::GetDebugText() const
{
	wxString text = GetTagNameText(m_nameId) + wxT("=");
	switch (m_type) {
		case TAGTYPE_STRING:
			text << wxT('"') << m_text << wxT('"');
			break;
		case TAGTYPE_UINT64:
			text += (CTextFormatter(wxT("(Int64)%u")) % m_integer).GetString();
			break;
		case TAGTYPE_UINT32:
			text += (CTextFormatter(wxT("(Int32)%u")) % m_integer).GetString();
			break;
		case TAGTYPE_UINT16:
			text += (CTextFormatter(wxT("(Int16)%u")) % m_integer).GetString();
			break;
		case TAGTYPE_UINT8:
			text += (CTextFormatter(wxT("(Int8)%u")) % m_integer).GetString();
			break;
		case TAGTYPE_FLOAT32:
			text += (CTextFormatter(wxT("(Float32)%f")) % double(m_float)).GetString();
			break;
		case TAGTYPE_BLOB:
			text += (CTextFormatter(wxT("(Blob)%u")) % m_dataSize).GetString();
			break;
		case TAGTYPE_BSOB:
			text += (CTextFormatter(wxT("(Bsob)%u")) % m_dataSize).GetString();
			break;
		case TAGTYPE_UINT64UINT64:
			text += (CTextFormatter(wxT("(couple)(%u,%u)")) % m_integer % m_second).GetString();
			break;
		case TAGTYPE_ADDRESS:
			text << wxT('"') << m_address->GetShortHexText() << wxT('"');
			break;
		// Hash and BOOL tags, among others, show only their type number here, such as "Type=1" for
		// a hash.
		default:
			text += (CTextFormatter(wxT("Type=%u")) % unsigned(m_type)).GetString();
			break;
	}
	return text;
}

TagList::TagList(CFileDataIO& source, bool utf8)
{
	const uint64_t position = source.GetPosition();
	const uint8_t count = source.ReadUInt8();
	if (theLogger.IsEnabled(LOGCAT_CTAG)) {
		AddDebugLogLineN(LOGCAT_CTAG,
			(CTextFormatter(wxT("TagList : pos = %llu, %d tags to read")) % position % unsigned(count)).GetString());
	}
	// The count is one byte, so at most 255 entries are reserved, whatever the input claims.
	reserve(count);
	for (unsigned i = 0; i < count; ++i) {
		emplace_back(source, utf8);
	}
}

bool TagList::WriteTo(CFileDataIO& target) const
{
	// The count goes in front but is known only after each tag was tried, so the tags are
	// collected here first. Three tags of which one is a BSOB give a count of 2 and two tags.
	CMemFile tags(1024);
	uint32_t count = 0;
	for (const CTag& tag : *this) {
		if (tag.WriteTo(tags, tag.GetListEncoding())) {
			++count;
		}
	}
	if (count > 0xFF) {
		throw CInvalidParamsEx(
			(CTextFormatter(wxT("A tag list of %u tags cannot be written: its count holds at most 255")) % count)
				.GetString());
	}

	if (theLogger.IsEnabled(LOGCAT_CTAG)) {
		AddDebugLogLineN(LOGCAT_CTAG,
			(CTextFormatter(wxT("TagList : pos = %llu, %d tags to write")) % target.GetPosition() % count).GetString());
	}
	target.WriteUInt8(uint8_t(count));
	// An empty list is just the single count byte 0.
	if (tags.GetLength() > 0) {
		target.Write(tags.GetRawBuffer(), uint32_t(tags.GetLength()));
	}
	if (theLogger.IsEnabled(LOGCAT_CTAG)) {
		AddDebugLogLineN(LOGCAT_CTAG, (CTextFormatter(wxT("TagList : %d tags written")) % count).GetString());
	}
	return true;
}
