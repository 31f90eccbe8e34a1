#pragma once

// One published item of the Kademlia index: a source of a file or a note on
// a file (CEntry), or one file published under a keyword (CKeyEntry, which
// also tracks who published it and how far to trust it).
//
// The publisher counts of keyword entries (how many keyword entries each
// destination code has published) belong to one node's index; every entry
// that tracks publishers keeps them balanced: each publisher record it adds
// counts +1 for its code, each it drops -1, and a count of 0 is erased.

#include "base/I2PAddress.h"
#include "base/KadId128.h"
#include "base/Tag.h"

#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class CFileDataIO;

namespace Kademlia {

struct SearchTermNode;

// The tags the index and its packets interpret.
constexpr uint8_t TAG_FILENAME = 0x23;
constexpr uint8_t TAG_FILESIZE = 0x24;
constexpr uint8_t TAG_FILETYPE = 0x25;
constexpr uint8_t TAG_FILEFORMAT = 0x26;
constexpr uint8_t TAG_DESCRIPTION = 0x2D;
constexpr uint8_t TAG_SOURCES = 0x35;
constexpr uint8_t TAG_FLAGS = 0x3C;
constexpr uint8_t TAG_COMPLETE_SOURCES = 0x42;
constexpr uint8_t TAG_FILERATING = 0x50;
constexpr uint8_t TAG_SERVERDEST = 0x51;
constexpr uint8_t TAG_SOURCEUDEST = 0x52;
constexpr uint8_t TAG_SOURCEDEST = 0x53;
constexpr uint8_t TAG_SOURCETYPE = 0x54;
constexpr uint8_t TAG_PUBLISHINFO = 0x55;
constexpr uint8_t TAG_ENCRYPTION = 0x59;

// The largest file the network knows (2^38 bytes).
constexpr uint64_t KAD_MAX_FILE_SIZE = 274877906944ULL;

// Destination code -> number of keyword-entry publisher records with it.
using PublisherCounts = std::map<uint32_t, uint32_t>;

class CEntry {
public:
	struct FileName {
		wxString name;
		uint32_t count = 1;
	};

	CEntry() = default;
	CEntry(const CEntry& other);
	CEntry& operator=(const CEntry&) = delete;
	virtual ~CEntry();

	// A plain entry with every field copied (also of a keyword entry).
	virtual std::unique_ptr<CEntry> Copy() const;
	virtual bool IsKeywordEntry() const { return false; }
	virtual const TagList& GetTagList() const { return tags; }

	void SetFileName(const wxString& name);
	// The names the file was published under, each with its count.
	const std::vector<FileName>& GetNames() const { return m_names; }
	void SetNames(const std::vector<FileName>& names);
	bool HasName() const { return !m_names.empty(); }
	// The name with the highest count (the first of equal ones); empty
	// without names. Kept at hand: keyword answers match every entry's.
	const wxString& GetMostUsedName() const { return m_mostUsed; }
	const wxString& GetMostUsedNameLower() const { return m_mostUsedLower; }
	// Own tags, plus one for a name, plus one for a non-zero size.
	uint32_t GetTagCount() const;
	// The first own integer tag of the id; for TAG_FILESIZE the size when
	// there is none.
	bool GetIntTagValue(uint8_t nameId, uint64_t& value) const;
	// The first own tag of the id, or null.
	const CTag* FindTag(uint8_t nameId) const;
	// The own tags, then the name and the size, as one tag list.
	void WriteTagList(CFileDataIO& out) const;
	// WriteTagList for answers, the same bytes. An indexed entry
	// (NoteTagIds called) keeps what its first answer wrote, since answers
	// write the same entries again and again, and later puts those bytes
	// out with each tag's serial taken anew, in the order WriteTagList
	// takes them. NoteTagIds and a change of names drop them.
	void WriteAnswerTagList(CFileDataIO& out) const;
	// The bytes WriteTagList writes.
	uint32_t TagListBytes() const;
	// The bytes the entry's record takes in its index file (lifetime,
	// tracking of a keyword entry, tag list).
	virtual uint32_t IndexFileBytes() const;
	bool MatchesExpression(const SearchTermNode& node) const;
	// Walks over many entries wait on memory: these ask the processor in
	// advance for what a match reads, first the entry's own fields, then
	// (once those are at hand) its tags and its lower-case name.
	void PrefetchFields() const;
	void PrefetchMatchData() const;
	// Notes which tag ids the own tags hold, so that a term on a tag the
	// entry lacks (the size of almost every entry, which is the field) is
	// answered without reading the tags. For an entry whose tags no longer
	// change: the index calls it when it takes the entry. Until then (and
	// in a copy) every term reads the tags.
	void NoteTagIds();
	// The tag ids NoteTagIds noted (all bits set until then).
	uint64_t GetTagIdMask() const { return m_tagIds; }
	// What MatchesExpression answers, where the entry's size field and its
	// noted tag ids alone decide it: 1 a match, 0 none, -1 the names or
	// tags must be read. Keyword answers decide most entries of a long
	// keyword this way from a list of these fields, without waiting for
	// the entries themselves.
	static int DecideFromFields(const SearchTermNode& node, uint64_t size, uint64_t tagIds);

	// The source's stream destination (TAG_SOURCEDEST).
	CI2PAddress tcpDest;
	// The destination the entry was published from (the datagram's sender).
	CI2PAddress udpDest;
	CKadId128 keyId;
	CKadId128 sourceId;
	uint64_t size = 0;
	// Seconds since the epoch at which the entry expires.
	int64_t lifetime = 0;
	bool isSource = false;
	TagList tags;
	// What the index counted for the entry when it stored it
	// (IndexFileBytes then); 0 while it is not indexed.
	uint32_t indexedBytes = 0;

protected:
	void NamesChanged();
	std::vector<FileName> m_names;

private:
	// Whether an own tag of the id may be there.
	bool MayHaveTag(uint8_t nameId) const { return (m_tagIds >> (nameId & 63)) & 1; }

	// Bit (id & 63) for the id of each own tag (NoteTagIds); all set: not
	// noted, every id may be there.
	uint64_t m_tagIds = ~uint64_t(0);
	// The tag list an answer wrote (WriteAnswerTagList) and where each
	// tag's serial stands in it; not kept (reuse false) for a list with a
	// tag that cannot be written, which notes itself at every write.
	struct AnswerTagList {
		std::vector<uint8_t> bytes;
		std::vector<uint32_t> serialAt;
		bool reuse = true;
	};
	mutable std::unique_ptr<AnswerTagList> m_answerTagList;
	wxString m_mostUsed;
	wxString m_mostUsedLower;
};

class CKeyEntry : public CEntry {
public:
	struct Publisher {
		uint32_t code;
		int64_t lastPublish;
	};

	// At most this many publishers and names are kept per entry.
	static constexpr size_t MAX_PUBLISHERS = 100;
	static constexpr size_t MAX_NAMES = 100;
	// The names of an entry take at most this many bytes in its tracking
	// record (each: a 2-byte length, the UTF-8 text, a 4-byte count). A
	// name is at most the 4096 bytes of a whole entry's tags, so without
	// this 100 publishers of distinct long names would make one entry
	// 400 KB; 16 KiB holds 100 names of 150 bytes, or 20 of the longest
	// names a file system allows (255 UTF-16 units, 765 bytes). A new name
	// beyond it is not recorded, as one beyond MAX_NAMES is not.
	static constexpr size_t MAX_NAME_BYTES = 16384;

	CKeyEntry() = default;
	~CKeyEntry() override;

	bool IsKeywordEntry() const override { return true; }

	// Takes over the publisher tracking of the entry it replaces (or starts
	// its own with none), counting in counts. now in seconds, nowMs the
	// millisecond tick of the trust computation.
	void TakeOverTracking(CKeyEntry* old, PublisherCounts& counts, int64_t now, uint32_t nowMs);
	void RecalcualteTrustValue(uint32_t nowMs);
	void DropStalePublishers(int64_t now);
	void WriteTracking(CFileDataIO& out) const;
	// The bytes WriteTracking writes.
	uint32_t TrackingBytes() const;
	uint32_t IndexFileBytes() const override;
	// Reads names and publishers into an entry without tracking; throws
	// CInvalidPacket when a list is longer than an entry may hold.
	void ReadTracking(CFileDataIO& in, PublisherCounts& counts, uint32_t nowMs);

	double GetTrustValue() const { return m_trustValue; }
	// Whether the trust value is older than the age, or was never computed
	// (whenever the tick counter started).
	bool IsTrustOlderThan(uint32_t nowMs, uint32_t age) const
	{
		return !m_trustTick || uint32_t(nowMs - *m_trustTick) > age;
	}
	// When the trust value was last computed; empty until then.
	const std::optional<uint32_t>& GetTrustTick() const { return m_trustTick; }
	bool HasTracking() const { return m_publishers != nullptr; }
	// The entry's own fields and its trust value (not virtual: a virtual
	// call would wait for the very memory it asks for).
	void PrefetchFields() const
	{
		CEntry::PrefetchFields();
		__builtin_prefetch(&m_trustValue);
	}
	size_t PublisherCount() const { return m_publishers ? m_publishers->size() : 0; }

private:
	void ChangePublisherCount(uint32_t code, bool raise);

	// When the trust value was last computed; empty until then.
	std::optional<uint32_t> m_trustTick;
	double m_trustValue = 0.0;
	std::unique_ptr<std::deque<Publisher>> m_publishers;
	PublisherCounts* m_counts = nullptr;
};

} // namespace Kademlia
