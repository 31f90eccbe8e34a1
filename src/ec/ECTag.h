#pragma once

// EC tags and packets: a packet is a tree of typed tags, a tag cache lets
// incremental replies leave out values the other side already has. The byte
// encoding of a tree inside a payload is here too (ECTagWriter and
// ECTagReader); the framing on the stream is the EC socket's.

#include "ec/ECBlockPool.h"
#include "ec/ECCodes.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CI2PAddress;
class CECTagCache;

// The data bytes of a tag, with the tag's name and type in front of them
// (they fill the word that holds the length). Most data is short
// (integers, hashes, short texts) and is kept inside the object; longer
// data goes to a block of the EC pool. Trees of hundreds of thousands of
// tags are built for one answer, so a tag without long data costs no
// allocation, and a tag takes 56 bytes.
class ECTagBytes {
public:
	static constexpr size_t InlineCapacity = 24;

	ECTagBytes() = default;
	ECTagBytes(uint16_t tagName, uint8_t tagType) : m_tagName(tagName), m_tagType(tagType) {}
	explicit ECTagBytes(size_t count) { resize(count); }
	ECTagBytes(const ECTagBytes& other) : m_tagName(other.m_tagName), m_tagType(other.m_tagType)
	{
		assign(other.data(), other.data() + other.size());
	}
	ECTagBytes(ECTagBytes&& other) noexcept : m_tagName(other.m_tagName), m_tagType(other.m_tagType)
	{
		Steal(other);
	}
	ECTagBytes& operator=(const ECTagBytes& other)
	{
		if (this != &other) {
			m_tagName = other.m_tagName;
			m_tagType = other.m_tagType;
			assign(other.data(), other.data() + other.size());
		}
		return *this;
	}
	ECTagBytes& operator=(ECTagBytes&& other) noexcept
	{
		if (this != &other) {
			Free();
			m_tagName = other.m_tagName;
			m_tagType = other.m_tagType;
			Steal(other);
		}
		return *this;
	}
	~ECTagBytes() { Free(); }

	const uint8_t* data() const { return m_onHeap ? m_heap.bytes : m_inline; }
	uint8_t* data() { return m_onHeap ? m_heap.bytes : m_inline; }
	size_t size() const { return m_size; }
	bool empty() const { return m_size == 0; }
	const uint8_t* begin() const { return data(); }
	const uint8_t* end() const { return data() + m_size; }
	uint8_t& operator[](size_t i) { return data()[i]; }
	uint8_t operator[](size_t i) const { return data()[i]; }

	void clear() { m_size = 0; }
	// New bytes are zero.
	void resize(size_t count)
	{
		Reserve(count);
		if (count > m_size) {
			std::memset(data() + m_size, 0, count - m_size);
		}
		m_size = uint32_t(count);
	}
	template <class It>
	void assign(It first, It last)
	{
		const size_t count = size_t(last - first);
		m_size = 0;
		Reserve(count);
		uint8_t* out = data();
		for (; first != last; ++first) {
			*out++ = uint8_t(*first);
		}
		m_size = uint32_t(count);
	}
	void push_back(uint8_t byte)
	{
		Reserve(size_t(m_size) + 1);
		data()[m_size++] = byte;
	}

	// The bytes alone.
	bool operator==(const ECTagBytes& other) const
	{
		return m_size == other.m_size && std::memcmp(data(), other.data(), m_size) == 0;
	}
	bool operator!=(const ECTagBytes& other) const { return !(*this == other); }

private:
	friend class CECDataTag;
	friend class ECTagReader;

	void Reserve(size_t count)
	{
		const size_t capacity = m_onHeap ? m_heap.capacity : InlineCapacity;
		if (count <= capacity) {
			return;
		}
		size_t grown = capacity * 2;
		if (grown < count) {
			grown = count;
		}
		// The whole block of its class is the tag's.
		grown = ECBlockPool::RoundUp(grown);
		uint8_t* heap = static_cast<uint8_t*>(ECBlockPool::Allocate(grown));
		std::memcpy(heap, data(), m_size);
		if (m_onHeap) {
			ECBlockPool::Free(m_heap.bytes, m_heap.capacity);
		}
		m_heap.bytes = heap;
		m_heap.capacity = uint32_t(grown);
		m_onHeap = 1;
	}
	void Free()
	{
		if (m_onHeap) {
			ECBlockPool::Free(m_heap.bytes, m_heap.capacity);
			m_onHeap = 0;
		}
		m_size = 0;
	}
	// Takes the other's bytes (its name and type are the caller's).
	void Steal(ECTagBytes& other)
	{
		m_size = other.m_size;
		if (other.m_onHeap) {
			m_heap = other.m_heap;
			m_onHeap = 1;
			other.m_onHeap = 0;
		} else {
			std::memcpy(m_inline, other.m_inline, m_size);
			m_onHeap = 0;
		}
		other.m_size = 0;
	}

	struct Heap {
		uint8_t* bytes;
		uint32_t capacity;
	};
	uint16_t m_tagName = 0;
	uint8_t m_tagType = 0;
	uint8_t m_onHeap = 0;
	uint32_t m_size = 0;
	union {
		uint8_t m_inline[InlineCapacity];
		Heap m_heap;
	};
};

class CECDataTag;
// The children of a tag (their lists come from the EC pool).
using ECTagList = std::vector<CECDataTag, ECPoolAllocator<CECDataTag>>;

class CECDataTag {
public:
	// A tag's children count (and a packet's tag count) is a 16-bit field:
	// no tag on the wire holds more. A tree built here may hold more; the
	// writer refuses it whole rather than cut a list short.
	static constexpr size_t MaxChildren = 0xFFFF;

	// Empty: name 0, type 0 (the target of a read).
	CECDataTag();
	// Custom: type 1 with a copy of the bytes (none: length 0).
	CECDataTag(uint16_t name, size_t length, const void* bytes);
	// String: UTF-8 and a NUL, type 6.
	CECDataTag(uint16_t name, const wxString& text);
	CECDataTag(uint16_t name, const char* utf8Text);
	// Integers of any width: the smallest type that holds the value.
	CECDataTag(uint16_t name, uint8_t value) : CECDataTag(name, uint64_t(value)) {}
	CECDataTag(uint16_t name, uint16_t value) : CECDataTag(name, uint64_t(value)) {}
	CECDataTag(uint16_t name, uint32_t value) : CECDataTag(name, uint64_t(value)) {}
	CECDataTag(uint16_t name, uint64_t value);
	// Double as decimal text (six significant digits) and a NUL, type 7.
	CECDataTag(uint16_t name, double value);
	// Hash: 16 bytes, type 9.
	static CECDataTag Hash(uint16_t name, const uint8_t* hash16);
	// Destination: 387 raw bytes, type 10.
	CECDataTag(uint16_t name, const CI2PAddress& destination);
	// Of the type, a copy of the bytes; a string's bytes are its UTF-8,
	// and its NUL is added.
	CECDataTag(uint16_t name, uint8_t type, const void* bytes, size_t length);

	uint16_t GetName() const { return m_data.m_tagName; }
	uint8_t GetType() const { return m_data.m_tagType; }
	size_t GetDataLength() const { return m_data.size(); }
	const uint8_t* GetData() const { return m_data.data(); }
	const ECTagList& GetChildren() const { return m_children; }
	size_t GetChildCount() const { return m_children.size(); }

	// Getters tolerate the wrong type: 0, the empty text, zero bytes, the
	// null destination.
	uint64_t GetInt() const;
	wxString GetStringData() const;
	std::string GetHash() const; // always 16 bytes
	double GetDoubleData() const;
	CI2PAddress GetI2PDest() const;
	// Replaces the text of a string tag; other types are left alone.
	void SetStringData(const wxString& text);

	// Appends a copy, also past MaxChildren (see HasOverfullList).
	void AddTag(const CECDataTag& child);
	void AddTag(CECDataTag&& child);
	// Through the cache: unchanged values are left out.
	void AddTag(const CECDataTag& child, CECTagCache* cache);
	void AddTag(CECDataTag&& child, CECTagCache* cache);
	// Appends a child made of these arguments in its place (as a
	// constructor of CECDataTag takes them).
	template <class... Args>
	CECDataTag& EmplaceTag(Args&&... args)
	{
		return m_children.emplace_back(std::forward<Args>(args)...);
	}
	void ReserveChildren(size_t count) { m_children.reserve(count); }

	const CECDataTag* GetTagByName(uint16_t name) const;
	// The same, or the shared empty tag.
	const CECDataTag& GetTagByNameSafe(uint16_t name) const;
	const CECDataTag& GetFirstTagSafe() const;

	// The total length as in the length field: data plus every child's
	// total length + 7, + 2 when that child has children.
	uint64_t GetTagLen() const;
	// True when this tag or one below it holds more than MaxChildren
	// children: the tree cannot be encoded.
	bool HasOverfullList() const;

	bool operator==(const CECDataTag& other) const;
	bool operator!=(const CECDataTag& other) const { return !(*this == other); }

	static const CECDataTag& Empty();

protected:
	friend class ECTagReader;
	void SetInteger(uint64_t value);

	// With the tag's name and type.
	ECTagBytes m_data;
	ECTagList m_children;
};

class CECMessage : public CECDataTag {
public:
	explicit CECMessage(uint8_t opcode = 0);
	// Adds ECT_DETAIL_LEVEL unless the level is the default (full).
	CECMessage(uint8_t opcode, uint8_t detailLevel);

	uint8_t GetOpCode() const { return m_opcode; }
	void SetOpCode(uint8_t opcode) { m_opcode = opcode; }
	uint8_t GetDetailLevel() const;

private:
	uint8_t m_opcode;
};

// The last values sent under each name for one remote object. The values
// of an object are asked for in the same order on every poll, so the next
// entry is tried first; a poll that finds nothing changed allocates nothing.
// A connection keeps one cache for each object it was told of (tens of
// thousands), so a value is kept compactly: an entry of 16 bytes holds an
// integer, a real or a short text itself, and longer values (texts,
// destinations, part maps) lie one after another in one buffer of the cache.
class CECTagCache {
public:
	// True when the tag differs from what was last sent under its name
	// (and remembers it).
	bool Changed(const CECDataTag& tag);
	// The same for values not made into a tag yet: an integer (whatever
	// width it travels in), a text, raw bytes of a type.
	bool ChangedInt(uint16_t name, uint64_t value);
	bool ChangedText(uint16_t name, const wxString& text);
	bool ChangedBytes(uint16_t name, uint8_t type, const void* bytes, size_t length);
	// A changed text whose characters are plain ASCII is kept as its own
	// UTF-8, one byte a character: those bytes are handed back (until the
	// next value is given to the cache), for its tag to be made from them.
	// Null for any other text, changed or not.
	bool ChangedText(uint16_t name, const wxString& text, const uint8_t*& ascii);
	// A destination's raw bytes (type 10): the kept copy of a changed one,
	// null for one unchanged (both good until the next value is given).
	const uint8_t* ChangedDestination(uint16_t name, const CI2PAddress& destination);

	CECTagCache() = default;
	CECTagCache(CECTagCache&& other) noexcept;
	CECTagCache& operator=(CECTagCache&& other) noexcept;
	~CECTagCache();

	size_t GetCount() const { return m_entries.size(); }
	// Room for the values of an object, made before its first value: that
	// many values, of which the long ones take about bytes together.
	void Reserve(size_t count, size_t bytes = 0);
	// The bytes the buffer of long values takes (for the tests and the
	// benchmark: it stays within a small multiple of the values kept).
	size_t GetBufferCapacity() const { return m_capacity; }

private:
	// KindNone: a value too long to keep, changed whatever comes next.
	enum Kind : uint8_t { KindInt, KindText, KindBytes, KindTree, KindNone };
	struct Entry {
		uint16_t name;
		Kind kind;
		uint8_t type;
		// Of the integer's, text's or raw bytes; 0 for a tree.
		uint32_t length;
		// The bytes themselves up to SlotBytes, else their offset in the
		// buffer; the index of a tree in m_trees.
		uint64_t slot;
	};
	static constexpr size_t SlotBytes = sizeof(uint64_t);

	// The entry of the name, made (empty, of the kind) when there is none
	// or its kind differs; fresh tells which.
	Entry& Lookup(uint16_t name, Kind kind, uint8_t type, bool& fresh);
	bool Store(uint16_t name, Kind kind, uint8_t type, const void* bytes, size_t length);
	const uint8_t* BytesOf(const Entry& entry) const
	{
		return entry.length <= SlotBytes ? reinterpret_cast<const uint8_t*>(&entry.slot) : m_bytes + entry.slot;
	}
	// A new entry at the end (the name is not kept yet).
	Entry& Append(uint16_t name, Kind kind, uint8_t type);
	// Room for the entry's new value of that length (its old bytes are
	// given up); the caller writes the bytes there.
	uint8_t* Room(Entry& entry, size_t length);
	// Gives up what the entry holds.
	void Forget(Entry& entry);
	// A buffer that holds the live values and extra bytes more.
	void Regrow(size_t extra);

	std::vector<Entry, ECPoolAllocator<Entry>> m_entries;
	// A block of the EC pool of m_capacity bytes.
	uint8_t* m_bytes = nullptr;
	uint32_t m_used = 0;
	uint32_t m_capacity = 0;
	// Bytes of the buffer no entry refers to any more.
	uint32_t m_dead = 0;
	uint32_t m_next = 0;
	// One bit for each name kept (the low six bits of the name): a name
	// whose bit is clear is new without a search of the entries.
	uint64_t m_names = 0;
	// Tags with children, kept whole (rare).
	std::vector<std::unique_ptr<CECDataTag>> m_trees;
};

// The tag caches of one connection by object id. Caches lie in blocks of
// many (no allocation per object), found through an open-addressed table
// of ids; a cache stays where it is until it is erased, so a reference to
// it stays good while others are made.
class CECTagCacheTable {
public:
	// The cache of the id, made on first use.
	CECTagCache& Get(uint32_t ecid);
	bool Has(uint32_t ecid) const { return Find(ecid) != NoSlot; }
	// Asks for the id's place in the table from memory, ahead of its Get
	// (the places of ids in a run lie apart).
	void Prefetch(uint32_t ecid) const
	{
		if (!m_slots.empty()) {
			__builtin_prefetch(&m_slots[Home(ecid)]);
		}
	}
	size_t Count() const { return m_count; }
	// Room for that many caches in the table.
	void Reserve(size_t count);
	// Frees what the id's cache holds.
	void Erase(uint32_t ecid);
	// Frees every cache.
	void Clear();

private:
	static constexpr size_t BlockSize = 512;
	static constexpr size_t NoSlot = size_t(-1);
	// Marks of a slot's place field.
	static constexpr uint32_t Empty = 0;
	static constexpr uint32_t Erased = 0xFFFFFFFF;
	struct Slot {
		uint32_t ecid;
		// The cache's place + 1, or a mark.
		uint32_t place;
	};

	size_t Find(uint32_t ecid) const;
	size_t Home(uint32_t ecid) const;
	// A table of that many slots (a power of two) with the live ids.
	void Rehash(size_t slots);
	CECTagCache& At(uint32_t place) { return m_blocks[place / BlockSize][place % BlockSize]; }

	std::vector<Slot> m_slots;
	// Slots not empty (live and erased).
	size_t m_filled = 0;
	size_t m_count = 0;
	std::vector<std::unique_ptr<CECTagCache[]>> m_blocks;
	uint32_t m_made = 0;
	// Places of erased caches, made again first.
	std::vector<uint32_t> m_spare;
};

// Writes the number fields of the tag encoding, big-endian or as UTF-8
// numbers, and raw data through a byte sink.
class ECTagWriter {
public:
	virtual ~ECTagWriter() = default;
	explicit ECTagWriter(bool utf8Numbers) : m_utf8(utf8Numbers) {}

	// False when the value cannot be written (UTF-8 form above 0x7FFFFFFF).
	bool WriteNumber(uint32_t value, int width);
	virtual bool WriteBuffer(const void* bytes, size_t count) = 0;

	// A packet's payload: opcode, tag count, tags. False when a tag has
	// more children than its count field holds, or a sink error.
	bool WritePacket(const CECMessage& packet);
	bool WriteTag(const CECDataTag& tag);
	// Writing stopped at a list longer than its count field holds.
	bool MetOverfullList() const { return m_overfull; }

private:
	bool m_utf8;
	bool m_overfull = false;
};

// Appends to a byte string.
class ECStringTagWriter : public ECTagWriter {
public:
	explicit ECStringTagWriter(bool utf8Numbers) : ECTagWriter(utf8Numbers) {}
	bool WriteBuffer(const void* bytes, size_t count) override;
	std::string bytes;
};

// Reads a payload held in memory. Hostile input is expected: nesting is
// bounded, and counts and lengths are checked against the bytes left before
// anything is allocated.
class ECTagReader {
public:
	static constexpr int MaxDepth = 32;

	ECTagReader(const uint8_t* data, size_t size, bool utf8Numbers)
		: m_pos(data), m_end(data + size), m_utf8(utf8Numbers) {}

	bool ReadNumber(uint32_t& value, int width);
	bool ReadBuffer(void* out, size_t count);
	// Opcode, tag count and tags; false on any malformed or short field.
	bool ReadPacket(CECMessage& packet);
	// One tag at the given depth (1 for a packet's own tags).
	bool ReadTag(CECDataTag& tag, int depth);

	size_t Left() const { return size_t(m_end - m_pos); }

private:
	bool ReadChildren(CECDataTag& tag, int depth, uint64_t& share);
	bool ReadTagAt(CECDataTag& tag, int depth, uint32_t& length);

	const uint8_t* m_pos;
	const uint8_t* m_end;
	bool m_utf8;
};

// The UTF-8 number form of a value (1 to 6 bytes; false above 0x7FFFFFFF).
bool EncodeUTF8Number(uint32_t value, std::string& out);
