#include "ec/ECTag.h"

#include "base/Exceptions.h"

#include "base/I2PAddress.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

namespace {

// True when every character is below 0x80. All of them are looked at,
// without a branch per character (the loop is vectorised): texts are
// short, and almost all are plain ASCII.
bool IsAscii(const wxStringCharType* chars, size_t length)
{
	uint32_t bits = 0;
	for (size_t i = 0; i < length; ++i) {
		bits |= uint32_t(chars[i]);
	}
	return bits < 0x80;
}

// Fixed fields of a child in the big-endian form: name, type, length.
const uint64_t ChildHeaderLength = 7;
const uint64_t ChildCountLength = 2;

// An answer holds hundreds of thousands of tags: each stays within 56 bytes
// on a 64-bit system (name, type and length in one word, 24 bytes of data
// or a pointer to them, the list of children).
static_assert(sizeof(void*) != 8 || sizeof(CECDataTag) <= 56, "a tag grew");

} // namespace

CECDataTag::CECDataTag() : m_data(0, EC_TAGTYPE_UNKNOWN) {}

CECDataTag::CECDataTag(uint16_t name, size_t length, const void* bytes)
	: m_data(name, EC_TAGTYPE_CUSTOM)
{
	if (bytes != nullptr && length > 0) {
		const uint8_t* begin = static_cast<const uint8_t*>(bytes);
		m_data.assign(begin, begin + length);
	}
}

CECDataTag::CECDataTag(uint16_t name, const wxString& text) : m_data(name, EC_TAGTYPE_STRING)
{
	SetStringData(text);
}

CECDataTag::CECDataTag(uint16_t name, const char* utf8Text) : m_data(name, EC_TAGTYPE_STRING)
{
	const size_t length = utf8Text ? std::strlen(utf8Text) : 0;
	m_data.assign(utf8Text, utf8Text + length);
	m_data.push_back(0);
}

CECDataTag::CECDataTag(uint16_t name, uint64_t value) : m_data(name, EC_TAGTYPE_UNKNOWN)
{
	SetInteger(value);
}

CECDataTag::CECDataTag(uint16_t name, double value) : m_data(name, EC_TAGTYPE_DOUBLE)
{
	// Six significant digits, the shortest of the fixed and the exponent
	// form, in no locale (as a stream in the classic locale writes it).
	char text[32];
	const std::to_chars_result end = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
	m_data.assign(text, end.ptr);
	m_data.push_back(0);
}

CECDataTag CECDataTag::Hash(uint16_t name, const uint8_t* hash16)
{
	CECDataTag tag(name, size_t(16), hash16);
	tag.m_data.m_tagType = EC_TAGTYPE_HASH16;
	tag.m_data.resize(16);
	return tag;
}

CECDataTag::CECDataTag(uint16_t name, const CI2PAddress& destination)
	: m_data(name, EC_TAGTYPE_I2PDEST)
{
	m_data.Reserve(CI2PAddress::RAW_SIZE);
	destination.CopyRawDestination(m_data.data());
	m_data.m_size = CI2PAddress::RAW_SIZE;
}

CECDataTag::CECDataTag(uint16_t name, uint8_t type, const void* bytes, size_t length) : m_data(name, type)
{
	const size_t total = type == EC_TAGTYPE_STRING ? length + 1 : length;
	m_data.Reserve(total);
	uint8_t* out = m_data.data();
	if (length > 0) {
		std::memcpy(out, bytes, length);
	}
	if (type == EC_TAGTYPE_STRING) {
		out[length] = 0;
	}
	m_data.m_size = uint32_t(total);
}

void CECDataTag::SetInteger(uint64_t value)
{
	int width;
	if (value < 0x100) {
		m_data.m_tagType = EC_TAGTYPE_UINT8;
		width = 1;
	} else if (value <= 0xFFFF) {
		m_data.m_tagType = EC_TAGTYPE_UINT16;
		width = 2;
	} else if (value <= 0xFFFFFFFF) {
		m_data.m_tagType = EC_TAGTYPE_UINT32;
		width = 4;
	} else {
		m_data.m_tagType = EC_TAGTYPE_UINT64;
		width = 8;
	}
	m_data.resize(width);
	for (int i = width - 1; i >= 0; --i) {
		m_data[i] = uint8_t(value);
		value >>= 8;
	}
}

uint64_t CECDataTag::GetInt() const
{
	if (m_data.m_tagType < EC_TAGTYPE_UINT8 || m_data.m_tagType > EC_TAGTYPE_UINT64) {
		return 0;
	}
	uint64_t value = 0;
	// A received tag may carry any number of bytes; the last eight count.
	const size_t start = m_data.size() > 8 ? m_data.size() - 8 : 0;
	for (size_t i = start; i < m_data.size(); ++i) {
		value = (value << 8) | m_data[i];
	}
	return value;
}

wxString CECDataTag::GetStringData() const
{
	if (m_data.m_tagType != EC_TAGTYPE_STRING || m_data.empty()) {
		return wxString();
	}
	// Up to the first NUL: a received string may lack its terminator.
	const char* text = reinterpret_cast<const char*>(m_data.data());
	const void* nul = std::memchr(text, 0, m_data.size());
	const size_t length = nul ? size_t(static_cast<const char*>(nul) - text) : m_data.size();
	return wxString::FromUTF8(text, length);
}

std::string CECDataTag::GetHash() const
{
	if (m_data.m_tagType != EC_TAGTYPE_HASH16 || m_data.size() < 16) {
		return std::string(16, '\0');
	}
	return std::string(reinterpret_cast<const char*>(m_data.data()), 16);
}

double CECDataTag::GetDoubleData() const
{
	if (m_data.m_tagType != EC_TAGTYPE_DOUBLE || m_data.empty()) {
		return 0;
	}
	std::string text(m_data.begin(), m_data.end());
	text.resize(std::strlen(text.c_str()));
	std::istringstream in(text);
	in.imbue(std::locale::classic());
	double value = 0;
	in >> value;
	return in.fail() ? 0 : value;
}

CI2PAddress CECDataTag::GetI2PDest() const
{
	CI2PAddress destination;
	if (m_data.m_tagType == EC_TAGTYPE_I2PDEST && m_data.size() >= CI2PAddress::RAW_SIZE) {
		try {
			destination.SetRawDestination(m_data.data());
		} catch (const CInvalidPacket&) {
			// Bytes of a destination with a certificate: no destination.
			destination = CI2PAddress();
		}
	}
	return destination;
}

void CECDataTag::SetStringData(const wxString& text)
{
	if (m_data.m_tagType != EC_TAGTYPE_STRING) {
		return;
	}
	// Plain ASCII is its own UTF-8: copied without a conversion.
	const wxStringCharType* chars = text.wx_str();
	const size_t length = text.length();
	if (IsAscii(chars, length)) {
		m_data.resize(length + 1);
		uint8_t* out = m_data.data();
		for (size_t k = 0; k < length; ++k) {
			out[k] = uint8_t(chars[k]);
		}
		out[length] = 0;
		return;
	}
	const wxScopedCharBuffer utf8 = text.utf8_str();
	m_data.assign(utf8.data(), utf8.data() + utf8.length());
	// A text that cannot be converted goes as the empty string.
	if (!text.empty() && utf8.length() == 0) {
		m_data.clear();
	}
	m_data.push_back(0);
}

void CECDataTag::AddTag(const CECDataTag& child)
{
	m_children.push_back(child);
}

void CECDataTag::AddTag(CECDataTag&& child)
{
	m_children.push_back(std::move(child));
}

void CECDataTag::AddTag(const CECDataTag& child, CECTagCache* cache)
{
	if (cache == nullptr || cache->Changed(child)) {
		AddTag(child);
	}
}

void CECDataTag::AddTag(CECDataTag&& child, CECTagCache* cache)
{
	if (cache == nullptr || cache->Changed(child)) {
		AddTag(std::move(child));
	}
}

const CECDataTag* CECDataTag::GetTagByName(uint16_t name) const
{
	for (const CECDataTag& child : m_children) {
		if (child.m_data.m_tagName == name) {
			return &child;
		}
	}
	return nullptr;
}

const CECDataTag& CECDataTag::GetTagByNameSafe(uint16_t name) const
{
	const CECDataTag* tag = GetTagByName(name);
	return tag ? *tag : Empty();
}

const CECDataTag& CECDataTag::GetFirstTagSafe() const
{
	return m_children.empty() ? Empty() : m_children.front();
}

uint64_t CECDataTag::GetTagLen() const
{
	uint64_t length = m_data.size();
	for (const CECDataTag& child : m_children) {
		length += child.GetTagLen() + ChildHeaderLength;
		if (!child.m_children.empty()) {
			length += ChildCountLength;
		}
	}
	return length;
}

bool CECDataTag::HasOverfullList() const
{
	if (m_children.size() > MaxChildren) {
		return true;
	}
	for (const CECDataTag& child : m_children) {
		if (!child.m_children.empty() && child.HasOverfullList()) {
			return true;
		}
	}
	return false;
}

bool CECDataTag::operator==(const CECDataTag& other) const
{
	return GetName() == other.GetName() && GetType() == other.GetType() && m_data == other.m_data
		&& m_children == other.m_children;
}

const CECDataTag& CECDataTag::Empty()
{
	static const CECDataTag empty;
	return empty;
}

// ---- CECMessage

CECMessage::CECMessage(uint8_t opcode) : CECDataTag(0, size_t(0), nullptr), m_opcode(opcode) {}

CECMessage::CECMessage(uint8_t opcode, uint8_t detailLevel) : CECMessage(opcode)
{
	if (detailLevel != ECDL_FULL) {
		AddTag(CECDataTag(ECT_DETAIL_LEVEL, uint64_t(detailLevel)));
	}
}

uint8_t CECMessage::GetDetailLevel() const
{
	const CECDataTag* tag = GetTagByName(ECT_DETAIL_LEVEL);
	return tag ? uint8_t(tag->GetInt()) : uint8_t(ECDL_FULL);
}

// ---- CECTagCache

namespace {

// The smallest buffer of long values: a shared file's texts fit in it.
const size_t SmallestCacheBuffer = 256;
// Values longer than this are never kept (no tag that long is sent): they
// count as changed each time.
const size_t LongestCachedValue = 0x7FFFFFFF;

} // namespace

CECTagCache::CECTagCache(CECTagCache&& other) noexcept
	: m_entries(std::move(other.m_entries)), m_bytes(other.m_bytes), m_used(other.m_used),
	  m_capacity(other.m_capacity), m_dead(other.m_dead), m_next(other.m_next), m_names(other.m_names),
	  m_trees(std::move(other.m_trees))
{
	other.m_entries.clear();
	other.m_bytes = nullptr;
	other.m_used = other.m_capacity = other.m_dead = other.m_next = 0;
	other.m_names = 0;
	other.m_trees.clear();
}

CECTagCache& CECTagCache::operator=(CECTagCache&& other) noexcept
{
	if (this != &other) {
		ECBlockPool::Free(m_bytes, m_capacity);
		m_entries = std::move(other.m_entries);
		m_bytes = other.m_bytes;
		m_used = other.m_used;
		m_capacity = other.m_capacity;
		m_dead = other.m_dead;
		m_next = other.m_next;
		m_names = other.m_names;
		m_trees = std::move(other.m_trees);
		other.m_entries.clear();
		other.m_bytes = nullptr;
		other.m_used = other.m_capacity = other.m_dead = other.m_next = 0;
		other.m_names = 0;
		other.m_trees.clear();
	}
	return *this;
}

CECTagCache::~CECTagCache()
{
	ECBlockPool::Free(m_bytes, m_capacity);
}

void CECTagCache::Reserve(size_t count, size_t bytes)
{
	if (!m_entries.empty()) {
		return;
	}
	m_entries.reserve(count);
	if (m_bytes == nullptr && bytes > 0) {
		const size_t capacity = ECBlockPool::RoundUp(bytes < SmallestCacheBuffer ? SmallestCacheBuffer : bytes);
		m_bytes = static_cast<uint8_t*>(ECBlockPool::Allocate(capacity));
		m_capacity = uint32_t(capacity);
	}
}

CECTagCache::Entry& CECTagCache::Append(uint16_t name, Kind kind, uint8_t type)
{
	if (m_entries.capacity() == 0) {
		// Most objects send a few dozen values.
		m_entries.reserve(24);
	}
	Entry& entry = m_entries.emplace_back();
	entry.name = name;
	entry.kind = kind;
	entry.type = type;
	m_names |= uint64_t(1) << (name & 63);
	m_next = uint32_t(m_entries.size());
	return entry;
}

CECTagCache::Entry& CECTagCache::Lookup(uint16_t name, Kind kind, uint8_t type, bool& fresh)
{
	size_t index = m_entries.size();
	const uint64_t bit = uint64_t(1) << (name & 63);
	if (m_next < m_entries.size() && m_entries[m_next].name == name) {
		index = m_next;
	} else if ((m_names & bit) != 0) {
		for (size_t i = 0; i < m_entries.size(); ++i) {
			if (m_entries[i].name == name) {
				index = i;
				break;
			}
		}
	}
	if (index == m_entries.size()) {
		fresh = true;
		return Append(name, kind, type);
	}
	fresh = false;
	m_next = uint32_t(index + 1);
	Entry& entry = m_entries[index];
	if (!fresh && (entry.kind != kind || entry.type != type)) {
		Forget(entry);
		entry.kind = kind;
		entry.type = type;
		fresh = true;
	}
	return entry;
}

void CECTagCache::Forget(Entry& entry)
{
	if (entry.kind == KindTree) {
		if (entry.slot < m_trees.size()) {
			m_trees[entry.slot].reset();
		}
	} else if (entry.length > SlotBytes) {
		m_dead += entry.length;
	}
	entry.length = 0;
	entry.slot = 0;
}

void CECTagCache::Regrow(size_t extra)
{
	const size_t live = size_t(m_used) - m_dead;
	const size_t needed = live + extra;
	// Half as much again as needed: a client's four destinations come one
	// after another.
	size_t capacity = SmallestCacheBuffer;
	while (capacity < needed + needed / 2) {
		capacity *= 2;
	}
	capacity = ECBlockPool::RoundUp(capacity);
	uint8_t* bytes = static_cast<uint8_t*>(ECBlockPool::Allocate(capacity));
	// The live values move to the front in their order: the bytes given up
	// are dropped, so the buffer stays within twice the values kept.
	size_t used = 0;
	for (Entry& entry : m_entries) {
		if (entry.kind != KindTree && entry.length > SlotBytes) {
			std::memcpy(bytes + used, m_bytes + entry.slot, entry.length);
			entry.slot = used;
			used += entry.length;
		}
	}
	ECBlockPool::Free(m_bytes, m_capacity);
	m_bytes = bytes;
	m_used = uint32_t(used);
	m_capacity = uint32_t(capacity);
	m_dead = 0;
}

uint8_t* CECTagCache::Room(Entry& entry, size_t length)
{
	if (length <= SlotBytes) {
		if (entry.length > SlotBytes) {
			m_dead += entry.length;
		}
		entry.length = uint32_t(length);
		entry.slot = 0;
		return reinterpret_cast<uint8_t*>(&entry.slot);
	}
	if (entry.length > SlotBytes && length <= entry.length) {
		// In place; a shorter value gives up the rest.
		m_dead += entry.length - uint32_t(length);
		entry.length = uint32_t(length);
		return m_bytes + entry.slot;
	}
	if (entry.length > SlotBytes) {
		m_dead += entry.length;
	}
	// Left out of a move of the buffer: its old bytes are given up.
	entry.length = 0;
	if (size_t(m_capacity) - m_used < length) {
		Regrow(length);
	}
	entry.slot = m_used;
	entry.length = uint32_t(length);
	m_used += uint32_t(length);
	return m_bytes + entry.slot;
}

bool CECTagCache::Store(uint16_t name, Kind kind, uint8_t type, const void* bytes, size_t length)
{
	bool fresh;
	Entry& entry = Lookup(name, kind, type, fresh);
	if (!fresh && entry.length == length && std::memcmp(BytesOf(entry), bytes, length) == 0) {
		return false;
	}
	if (length > LongestCachedValue) {
		Forget(entry);
		entry.kind = KindNone;
		return true;
	}
	uint8_t* out = Room(entry, length);
	if (length > 0) {
		std::memcpy(out, bytes, length);
	}
	return true;
}

bool CECTagCache::ChangedInt(uint16_t name, uint64_t value)
{
	// The common case first: the next entry is this value, unchanged.
	if (m_next < m_entries.size()) {
		Entry& entry = m_entries[m_next];
		if (entry.name == name && entry.kind == KindInt) {
			++m_next;
			if (entry.slot == value) {
				return false;
			}
			entry.slot = value;
			return true;
		}
	}
	bool fresh;
	Entry& entry = Lookup(name, KindInt, 0, fresh);
	if (!fresh && entry.slot == value) {
		return false;
	}
	entry.length = sizeof value;
	entry.slot = value;
	return true;
}

bool CECTagCache::ChangedText(uint16_t name, const wxString& text)
{
	const uint8_t* ascii;
	return ChangedText(name, text, ascii);
}

bool CECTagCache::ChangedText(uint16_t name, const wxString& text, const uint8_t*& ascii)
{
	ascii = nullptr;
	const wxStringCharType* chars = text.wx_str();
	const size_t length = text.length();
	// The common case first: the next entry is this text, unchanged, kept
	// as ASCII (equal to its bytes, the text is ASCII too).
	if (m_next < m_entries.size()) {
		const Entry& entry = m_entries[m_next];
		if (entry.name == name && entry.kind == KindText && entry.type == 1 && entry.length == length) {
			const uint8_t* kept = BytesOf(entry);
			size_t k = 0;
			while (k < length && uint32_t(chars[k]) == kept[k]) {
				++k;
			}
			if (k == length) {
				++m_next;
				return false;
			}
		}
	}
	if (!IsAscii(chars, length) || length > LongestCachedValue) {
		// Type 0: the characters as they are.
		return Store(name, KindText, 0, chars, length * sizeof(wxStringCharType));
	}
	// Type 1: plain ASCII, one byte a character (up to eight inside the
	// entry).
	bool fresh;
	Entry& entry = Lookup(name, KindText, 1, fresh);
	if (!fresh && entry.length == length) {
		const uint8_t* kept = BytesOf(entry);
		size_t k = 0;
		while (k < length && kept[k] == uint8_t(chars[k])) {
			++k;
		}
		if (k == length) {
			return false;
		}
	}
	uint8_t* out = Room(entry, length);
	for (size_t k = 0; k < length; ++k) {
		out[k] = uint8_t(chars[k]);
	}
	ascii = out;
	return true;
}

bool CECTagCache::ChangedBytes(uint16_t name, uint8_t type, const void* bytes, size_t length)
{
	return Store(name, KindBytes, type, bytes, length);
}

const uint8_t* CECTagCache::ChangedDestination(uint16_t name, const CI2PAddress& destination)
{
	const size_t length = CI2PAddress::RAW_SIZE;
	bool fresh;
	Entry& entry = Lookup(name, KindBytes, EC_TAGTYPE_I2PDEST, fresh);
	if (!fresh && entry.length == length) {
		// Compared through a copy: the kept bytes are needed until then.
		uint8_t raw[CI2PAddress::RAW_SIZE];
		destination.CopyRawDestination(raw);
		uint8_t* kept = m_bytes + entry.slot;
		if (std::memcmp(kept, raw, length) == 0) {
			return nullptr;
		}
		std::memcpy(kept, raw, length);
		return kept;
	}
	// Nothing to compare with: copied straight into its room.
	uint8_t* out = Room(entry, length);
	destination.CopyRawDestination(out);
	return out;
}

bool CECTagCache::Changed(const CECDataTag& tag)
{
	const uint16_t name = tag.GetName();
	const uint8_t type = tag.GetType();
	if (tag.GetChildCount() == 0) {
		if (type >= EC_TAGTYPE_UINT8 && type <= EC_TAGTYPE_UINT64) {
			return ChangedInt(name, tag.GetInt());
		}
		if (type == EC_TAGTYPE_STRING) {
			return ChangedText(name, tag.GetStringData());
		}
		return ChangedBytes(name, type, tag.GetData(), tag.GetDataLength());
	}
	bool fresh;
	Entry& entry = Lookup(name, KindTree, 0, fresh);
	if (!fresh && entry.slot < m_trees.size() && m_trees[entry.slot] && *m_trees[entry.slot] == tag) {
		return false;
	}
	if (fresh) {
		// A slot given up by an entry that is no tree any more, or a new one.
		size_t slot = 0;
		while (slot < m_trees.size() && m_trees[slot]) {
			++slot;
		}
		if (slot == m_trees.size()) {
			m_trees.emplace_back();
		}
		entry.slot = slot;
	}
	m_trees[entry.slot].reset(new CECDataTag(tag));
	return true;
}

// ---- CECTagCacheTable

size_t CECTagCacheTable::Home(uint32_t ecid) const
{
	// Fibonacci hashing: ids come in runs, the product spreads them.
	return size_t((uint64_t(ecid) * 0x9E3779B97F4A7C15ull) >> 32) & (m_slots.size() - 1);
}

size_t CECTagCacheTable::Find(uint32_t ecid) const
{
	if (m_slots.empty()) {
		return NoSlot;
	}
	const size_t mask = m_slots.size() - 1;
	for (size_t i = Home(ecid);; i = (i + 1) & mask) {
		const Slot& slot = m_slots[i];
		if (slot.place == Empty) {
			return NoSlot;
		}
		if (slot.place != Erased && slot.ecid == ecid) {
			return i;
		}
	}
}

void CECTagCacheTable::Rehash(size_t slots)
{
	std::vector<Slot> old;
	old.swap(m_slots);
	m_slots.assign(slots, Slot{0, Empty});
	m_filled = 0;
	const size_t mask = slots - 1;
	for (const Slot& slot : old) {
		if (slot.place != Empty && slot.place != Erased) {
			size_t i = Home(slot.ecid);
			while (m_slots[i].place != Empty) {
				i = (i + 1) & mask;
			}
			m_slots[i] = slot;
			++m_filled;
		}
	}
}

void CECTagCacheTable::Reserve(size_t count)
{
	// At most three quarters full.
	size_t slots = 16;
	while (slots * 3 < (count + 1) * 4) {
		slots *= 2;
	}
	if (slots > m_slots.size()) {
		Rehash(slots);
	}
}

CECTagCache& CECTagCacheTable::Get(uint32_t ecid)
{
	const size_t found = Find(ecid);
	if (found != NoSlot) {
		return At(m_slots[found].place - 1);
	}
	if ((m_filled + 1) * 4 > m_slots.size() * 3) {
		// Erased slots are dropped; the table doubles only when the live
		// ids need it.
		size_t slots = m_slots.empty() ? 16 : m_slots.size();
		while (slots * 3 < (m_count + 1) * 4 * 2) {
			slots *= 2;
		}
		Rehash(slots);
	}
	uint32_t place;
	if (!m_spare.empty()) {
		place = m_spare.back();
		m_spare.pop_back();
	} else {
		place = m_made++;
		if (place / BlockSize == m_blocks.size()) {
			m_blocks.emplace_back(new CECTagCache[BlockSize]);
		}
	}
	const size_t mask = m_slots.size() - 1;
	size_t i = Home(ecid);
	while (m_slots[i].place != Empty && m_slots[i].place != Erased) {
		i = (i + 1) & mask;
	}
	if (m_slots[i].place == Empty) {
		++m_filled;
	}
	m_slots[i] = Slot{ecid, place + 1};
	++m_count;
	return At(place);
}

void CECTagCacheTable::Erase(uint32_t ecid)
{
	const size_t found = Find(ecid);
	if (found == NoSlot) {
		return;
	}
	const uint32_t place = m_slots[found].place - 1;
	At(place) = CECTagCache();
	m_spare.push_back(place);
	m_slots[found].place = Erased;
	--m_count;
}

void CECTagCacheTable::Clear()
{
	std::vector<Slot>().swap(m_slots);
	std::vector<std::unique_ptr<CECTagCache[]>>().swap(m_blocks);
	std::vector<uint32_t>().swap(m_spare);
	m_filled = 0;
	m_count = 0;
	m_made = 0;
}

// ---- encoding

bool EncodeUTF8Number(uint32_t value, std::string& out)
{
	if (value < 0x80) {
		out.push_back(char(value));
		return true;
	}
	if (value > 0x7FFFFFFF) {
		return false;
	}
	int continuation;
	uint8_t lead;
	if (value <= 0x7FF) {
		continuation = 1;
		lead = 0xC0;
	} else if (value <= 0xFFFF) {
		continuation = 2;
		lead = 0xE0;
	} else if (value <= 0x1FFFFF) {
		continuation = 3;
		lead = 0xF0;
	} else if (value <= 0x3FFFFFF) {
		continuation = 4;
		lead = 0xF8;
	} else {
		continuation = 5;
		lead = 0xFC;
	}
	out.push_back(char(lead | (value >> (6 * continuation))));
	for (int i = continuation - 1; i >= 0; --i) {
		out.push_back(char(0x80 | ((value >> (6 * i)) & 0x3F)));
	}
	return true;
}

bool ECTagWriter::WriteNumber(uint32_t value, int width)
{
	if (m_utf8) {
		std::string bytes;
		return EncodeUTF8Number(value, bytes) && WriteBuffer(bytes.data(), bytes.size());
	}
	uint8_t bytes[4];
	for (int i = width - 1; i >= 0; --i) {
		bytes[i] = uint8_t(value);
		value >>= 8;
	}
	return WriteBuffer(bytes, size_t(width));
}

bool ECTagWriter::WriteTag(const CECDataTag& tag)
{
	const size_t children = tag.GetChildCount();
	if (children > CECDataTag::MaxChildren) {
		m_overfull = true;
		return false;
	}
	const uint64_t length = tag.GetTagLen();
	if (length > 0xFFFFFFFF) {
		return false;
	}
	const uint32_t nameField = (uint32_t(tag.GetName() & 0x7FFF) << 1) | (children > 0 ? 1 : 0);
	if (!m_utf8) {
		// The fixed-width fields go out in one piece: name, type, length
		// and, with children, their count.
		uint8_t header[9] = {uint8_t(nameField >> 8), uint8_t(nameField), tag.GetType(), uint8_t(length >> 24),
			uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), uint8_t(children >> 8), uint8_t(children)};
		if (!WriteBuffer(header, children > 0 ? 9 : 7)) {
			return false;
		}
	} else if (!WriteNumber(nameField, 2) || !WriteNumber(tag.GetType(), 1) || !WriteNumber(uint32_t(length), 4)
		|| (children > 0 && !WriteNumber(uint32_t(children), 2))) {
		return false;
	}
	if (children > 0) {
		for (const CECDataTag& child : tag.GetChildren()) {
			if (!WriteTag(child)) {
				return false;
			}
		}
	}
	return tag.GetDataLength() == 0 || WriteBuffer(tag.GetData(), tag.GetDataLength());
}

bool ECTagWriter::WritePacket(const CECMessage& packet)
{
	if (packet.GetChildCount() > CECDataTag::MaxChildren) {
		m_overfull = true;
		return false;
	}
	if (!WriteNumber(packet.GetOpCode(), 1) || !WriteNumber(uint32_t(packet.GetChildCount()), 2)) {
		return false;
	}
	for (const CECDataTag& tag : packet.GetChildren()) {
		if (!WriteTag(tag)) {
			return false;
		}
	}
	return true;
}

bool ECStringTagWriter::WriteBuffer(const void* data, size_t count)
{
	bytes.append(static_cast<const char*>(data), count);
	return true;
}

// ---- decoding

bool ECTagReader::ReadBuffer(void* out, size_t count)
{
	if (Left() < count) {
		return false;
	}
	if (count > 0) {
		std::memcpy(out, m_pos, count);
		m_pos += count;
	}
	return true;
}

bool ECTagReader::ReadNumber(uint32_t& value, int width)
{
	if (!m_utf8) {
		if (Left() < size_t(width)) {
			return false;
		}
		uint32_t result = 0;
		for (int i = 0; i < width; ++i) {
			result = (result << 8) | *m_pos++;
		}
		value = result;
		return true;
	}
	if (Left() < 1) {
		return false;
	}
	const uint8_t lead = *m_pos;
	int continuation;
	uint32_t result;
	if (lead < 0x80) {
		continuation = 0;
		result = lead;
	} else if ((lead & 0xE0) == 0xC0) {
		continuation = 1;
		result = lead & 0x1F;
	} else if ((lead & 0xF0) == 0xE0) {
		continuation = 2;
		result = lead & 0x0F;
	} else if ((lead & 0xF8) == 0xF0) {
		continuation = 3;
		result = lead & 0x07;
	} else if ((lead & 0xFC) == 0xF8) {
		continuation = 4;
		result = lead & 0x03;
	} else if ((lead & 0xFE) == 0xFC) {
		continuation = 5;
		result = lead & 0x01;
	} else {
		return false; // a stray continuation byte, 0xFE or 0xFF
	}
	if (Left() < size_t(1 + continuation)) {
		return false;
	}
	for (int i = 1; i <= continuation; ++i) {
		const uint8_t byte = m_pos[i];
		if ((byte & 0xC0) != 0x80) {
			return false;
		}
		result = (result << 6) | (byte & 0x3F);
	}
	// Only the shortest form is valid.
	static const uint32_t minimum[6] = {0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
	if (result < minimum[continuation]) {
		return false;
	}
	m_pos += 1 + continuation;
	// Stored cut to the field's width.
	value = width >= 4 ? result : result & ((1u << (8 * width)) - 1);
	return true;
}

bool ECTagReader::ReadChildren(CECDataTag& tag, int depth, uint64_t& share)
{
	uint32_t count = 0;
	if (!ReadNumber(count, 2)) {
		return false;
	}
	// Every child takes at least 3 bytes (name, type and length fields),
	// 7 in the big-endian form: a count the payload cannot hold is refused
	// before anything is allocated.
	const size_t smallest = m_utf8 ? 3 : 7;
	if (size_t(count) * smallest > Left()) {
		return false;
	}
	if (count > 0 && depth >= MaxDepth) {
		return false;
	}
	// Grown as children arrive, so memory follows the bytes actually read.
	share = 0;
	for (uint32_t i = 0; i < count; ++i) {
		tag.m_children.emplace_back();
		uint32_t length = 0;
		if (!ReadTagAt(tag.m_children.back(), depth + 1, length)) {
			return false;
		}
		share += uint64_t(length) + ChildHeaderLength + (tag.m_children.back().m_children.empty() ? 0 : ChildCountLength);
	}
	return true;
}

bool ECTagReader::ReadTag(CECDataTag& tag, int depth)
{
	uint32_t length = 0;
	return ReadTagAt(tag, depth, length);
}

bool ECTagReader::ReadTagAt(CECDataTag& tag, int depth, uint32_t& length)
{
	if (depth > MaxDepth) {
		return false;
	}
	uint32_t nameField = 0;
	uint32_t type = 0;
	if (!ReadNumber(nameField, 2) || !ReadNumber(type, 1) || !ReadNumber(length, 4)) {
		return false;
	}
	tag.m_data.m_tagName = uint16_t(nameField >> 1);
	tag.m_data.m_tagType = uint8_t(type);
	tag.m_data.clear();
	tag.m_children.clear();
	// The children's share of the length, from their own length fields (a
	// read child's total length is its length field).
	uint64_t childShare = 0;
	if ((nameField & 1) != 0 && !ReadChildren(tag, depth, childShare)) {
		return false;
	}
	if (childShare > length) {
		return false;
	}
	const uint64_t dataLength = length - childShare;
	if (dataLength > Left()) {
		return false;
	}
	if (dataLength > 0) {
		tag.m_data.assign(m_pos, m_pos + dataLength);
		m_pos += dataLength;
	}
	return true;
}

bool ECTagReader::ReadPacket(CECMessage& packet)
{
	uint32_t opcode = 0;
	if (!ReadNumber(opcode, 1)) {
		return false;
	}
	packet = CECMessage(uint8_t(opcode));
	uint32_t count = 0;
	if (!ReadNumber(count, 2)) {
		return false;
	}
	const size_t smallest = m_utf8 ? 3 : 7;
	if (size_t(count) * smallest > Left()) {
		return false;
	}
	for (uint32_t i = 0; i < count; ++i) {
		packet.m_children.emplace_back();
		if (!ReadTag(packet.m_children.back(), 1)) {
			return false;
		}
	}
	return true;
}
