/*
 * Holds a published entry with its tags, names and size, matches it against search expressions and
 * writes it as a tag list. A search can first ask DecideFromFields, which needs only the size and
 * the tag id mask, and turn to MatchesExpression when that leaves the answer open. The mask, the
 * most used name and the kept answer bytes are derived data, so NoteTagIds must follow a change of
 * tags and NamesChanged a change of names. CKeyEntry adds the publishers of a keyword entry,
 * counted in a table its caller hands in, from which the trust value comes.
 */
#include "kademlia/Entry.h"

#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "kademlia/KadLog.h"
#include "kademlia/SearchExpression.h"

namespace Kademlia {

namespace {

// A publisher refreshing within this time does not count its name again.
const int64_t FAST_REFRESH = 14400;
// Publishers silent for longer are dropped from an entry.
const int64_t STALE_PUBLISHER = 86400;

// The entry's value stands on the left: SEARCH_GREATER with entry 700 and searched value 500 is
// true. A type that is no comparison matches nothing.
template <typename T>
bool Compare(SearchTermType type, T entry, T value)
{
	switch (type) {
		case SEARCH_GREATER_EQUAL: return entry >= value;
		case SEARCH_LESS_EQUAL: return entry <= value;
		case SEARCH_GREATER: return entry > value;
		case SEARCH_LESS: return entry < value;
		case SEARCH_EQUAL: return entry == value;
		case SEARCH_NOT_EQUAL: return entry != value;
		default: return false;
	}
}

bool IsStringTag(const CTag& tag)
{
	return tag.GetType() == TAGTYPE_STRING;
}

// The bytes a name takes in a tracking record: its 2-byte length, its UTF-8
// text and its 4-byte count.
size_t NameRecordBytes(const wxString& name)
{
	// The length is taken from the UTF-8 form, since a character may need several bytes there. A
	// name of 10 ASCII characters takes 2 + 10 + 4 = 16 bytes.
	return 2 + name.utf8_str().length() + 4;
}

} // namespace

// The tag id mask and the kept answer bytes are not taken over, so the copy needs its own
// NoteTagIds before its mask describes its tags.
CEntry::CEntry(const CEntry& other)
	: tcpDest(other.tcpDest)
	, udpDest(other.udpDest)
	, keyId(other.keyId)
	, sourceId(other.sourceId)
	, size(other.size)
	, lifetime(other.lifetime)
	, isSource(other.isSource)
	, tags(other.tags)
	, m_names(other.m_names)
	, m_mostUsed(other.m_mostUsed)
	, m_mostUsedLower(other.m_mostUsedLower)
{
}

CEntry::~CEntry() = default;

// The result is a plain CEntry even for a keyword entry: it has the names but no publishers, so it
// holds no share in the publisher counts.
std::unique_ptr<CEntry> CEntry::Copy() const
{
	std::unique_ptr<CEntry> copy(new CEntry);
	copy->tcpDest = tcpDest;
	copy->udpDest = udpDest;
	copy->keyId = keyId;
	copy->sourceId = sourceId;
	copy->size = size;
	copy->lifetime = lifetime;
	copy->isSource = isSource;
	copy->SetNames(m_names);
	copy->tags = tags;
	return copy;
}

void CEntry::SetFileName(const wxString& name)
{
	m_names.clear();
	m_names.push_back(FileName{name, 1});
	NamesChanged();
}

void CEntry::SetNames(const std::vector<FileName>& names)
{
	m_names = names;
	NamesChanged();
}

// Must run after every change of m_names. The strict comparison lets the earliest of equally
// counted names win: with counts 2, 5, 5 the second name is chosen. The kept answer bytes contain
// the name, so they are dropped too.
void CEntry::NamesChanged()
{
	const FileName* best = nullptr;
	for (const FileName& name : m_names) {
		if (!best || name.count > best->count) {
			best = &name;
		}
	}
	m_mostUsed = best ? best->name : wxString();
	m_mostUsedLower = m_mostUsed.Lower();
	m_answerTagList.reset();
}

// Counts the name and the size only when WriteTagList would add them: 3 own tags, a name and size
// 0 give 4.
uint32_t CEntry::GetTagCount() const
{
	return static_cast<uint32_t>(tags.size()) + (GetMostUsedName().empty() ? 0 : 1) + (size != 0 ? 1 : 0);
}

const CTag* CEntry::FindTag(uint8_t nameId) const
{
	for (const CTag& tag : tags) {
		if (tag.GetNameID() == nameId) {
			return &tag;
		}
	}
	return nullptr;
}

// Sets one bit per tag id, taken modulo 64, so ids 1 and 65 share bit 1. A clear bit proves that
// no tag has the id; a set bit only says that one may. The kept answer bytes are dropped because
// they hold the old tags.
void CEntry::NoteTagIds()
{
	uint64_t ids = 0;
	for (const CTag& tag : tags) {
		ids |= uint64_t(1) << (tag.GetNameID() & 63);
	}
	m_tagIds = ids;
	m_answerTagList.reset();
}

// An integer tag with the file size id goes before the size field. Without one the field answers,
// even when it is 0, so a file size query always succeeds; for other ids a missing tag gives 0 and
// false.
bool CEntry::GetIntTagValue(uint8_t nameId, uint64_t& value) const
{
	if (MayHaveTag(nameId)) {
		for (const CTag& tag : tags) {
			if (tag.GetNameID() == nameId && tag.HasIntegerType()) {
				value = tag.GetInteger();
				return true;
			}
		}
	}
	if (nameId == TAG_FILESIZE) {
		value = size;
		return true;
	}
	value = 0;
	return false;
}

void CEntry::WriteTagList(CFileDataIO& out) const
{
	TagList list(tags);
	const wxString& name = GetMostUsedName();
	if (!name.empty()) {
		list.push_back(CTag(TAG_FILENAME, name, STRING_UTF8));
	}
	if (size != 0) {
		list.push_back(CTag(TAG_FILESIZE, size, 64));
	}
	list.WriteTo(out);
}

// The first call builds the bytes and remembers where each tag's serial lies; later calls only put
// fresh serials into those places and write the same bytes again. This holds as long as tags,
// names and size stay as they were when the bytes were built.
void CEntry::WriteAnswerTagList(CFileDataIO& out) const
{
	// Not indexed (its tags may still change), or tag writes are logged.
	if (m_tagIds == ~uint64_t(0) || theLogger.IsEnabled(LOGCAT_CTAG)
		|| (m_answerTagList && !m_answerTagList->reuse)) {
		WriteTagList(out);
		return;
	}
	if (m_answerTagList) {
		AnswerTagList& kept = *m_answerTagList;
		for (uint32_t at : kept.serialAt) {
			const uint32_t serial = CTag::TakeSerial();
			kept.bytes[at] = uint8_t(serial);
			kept.bytes[at + 1] = uint8_t(serial >> 8);
			kept.bytes[at + 2] = uint8_t(serial >> 16);
			kept.bytes[at + 3] = uint8_t(serial >> 24);
		}
		out.Write(kept.bytes.data(), uint32_t(kept.bytes.size()));
		return;
	}
	// As TagList::WriteTo writes the own tags, the name and the size.
	std::unique_ptr<AnswerTagList> kept(new AnswerTagList);
	CMemFile bytes(512);
	// Holds the place of the tag count, which is known only after all tags were tried.
	bytes.WriteUInt8(0);
	uint32_t count = 0;
	const auto add = [&](const CTag& tag) {
		const uint32_t at = uint32_t(bytes.GetLength());
		if (tag.WriteTo(bytes, tag.GetListEncoding())) {
			// The serial starts two bytes into the written tag. The first tag begins at offset 1,
			// after the count byte, so its serial occupies bytes 3 to 6, lowest byte first.
			kept->serialAt.push_back(at + 2);
			++count;
		} else {
			// A tag that was not written is left out of the count, and later calls go through
			// WriteTagList instead of the kept bytes.
			kept->reuse = false;
		}
	};
	for (const CTag& tag : tags) {
		add(tag);
	}
	const wxString& name = GetMostUsedName();
	if (!name.empty()) {
		add(CTag(TAG_FILENAME, name, STRING_UTF8));
	}
	if (size != 0) {
		add(CTag(TAG_FILESIZE, size, 64));
	}
	// Checked before anything goes to the output or is kept, so a failure leaves both untouched.
	if (count > 0xFF) {
		throw CInvalidParamsEx(
			(CTextFormatter(wxT("A tag list of %u tags cannot be written: its count holds at most 255")) % count)
				.GetString());
	}
	bytes.Seek(0);
	bytes.WriteUInt8(uint8_t(count));
	const uint8_t* raw = bytes.GetRawBuffer();
	kept->bytes.assign(raw, raw + bytes.GetLength());
	out.Write(kept->bytes.data(), uint32_t(kept->bytes.size()));
	m_answerTagList = std::move(kept);
}

// Measures by writing the whole list to memory, so it costs about as much as a real write.
uint32_t CEntry::TagListBytes() const
{
	CMemFile out(1024);
	WriteTagList(out);
	return static_cast<uint32_t>(out.GetLength());
}

uint32_t CEntry::IndexFileBytes() const
{
	// The lifetime, then the tag list.
	return 4 + TagListBytes();
}

void CEntry::PrefetchFields() const
{
	__builtin_prefetch(this);
	__builtin_prefetch(&size);
	__builtin_prefetch(&tags);
	__builtin_prefetch(&m_mostUsedLower);
	__builtin_prefetch(&m_tagIds);
}

// Reads the entry's own fields to find the tag array and the name text, so it pays off when
// PrefetchFields ran some time earlier and those fields have arrived in the cache.
void CEntry::PrefetchMatchData() const
{
	if (!tags.empty() && m_tagIds != 0) {
		__builtin_prefetch(tags.data());
	}
	__builtin_prefetch(m_mostUsedLower.wx_str());
}

// Returns 1 for a sure match, 0 for a sure mismatch and -1 when tags or names must be read. A sure
// answer has to agree with MatchesExpression, so a change to one of the two must be made in the
// other as well.
int CEntry::DecideFromFields(const SearchTermNode& node, uint64_t size, uint64_t tagIds)
{
	const auto mayHave = [tagIds](uint8_t nameId) { return ((tagIds >> (nameId & 63)) & 1) != 0; };
	switch (node.type) {
		case SEARCH_AND: {
			if (!node.left || !node.right) {
				return 0;
			}
			const int left = DecideFromFields(*node.left, size, tagIds);
			if (left == 0) {
				return 0;
			}
			const int right = DecideFromFields(*node.right, size, tagIds);
			if (right == 0) {
				return 0;
			}
			// No side is 0 here, so one open side leaves the whole open: 1 and -1 give -1.
			return left == 1 && right == 1 ? 1 : -1;
		}
		case SEARCH_OR: {
			const int left = node.left ? DecideFromFields(*node.left, size, tagIds) : 0;
			if (left == 1) {
				return 1;
			}
			const int right = node.right ? DecideFromFields(*node.right, size, tagIds) : 0;
			if (right == 1) {
				return 1;
			}
			return left == 0 && right == 0 ? 0 : -1;
		}
		case SEARCH_NOT: {
			if (!node.left) {
				return 0;
			}
			const int left = DecideFromFields(*node.left, size, tagIds);
			if (left == 0) {
				return 0;
			}
			// The node means left without right. A missing right side excludes nothing and counts
			// as 0.
			const int right = node.right ? DecideFromFields(*node.right, size, tagIds) : 0;
			if (right == 1) {
				return 0;
			}
			return left == 1 && right == 0 ? 1 : -1;
		}
		case SEARCH_STRING:
			return node.words.empty() ? 0 : -1;
		case SEARCH_META:
			if (!node.tag || !IsStringTag(*node.tag)) {
				return 0;
			}
			// The format is taken from the file name, not from a tag, so the mask cannot rule it
			// out.
			if (node.tag->GetNameID() == TAG_FILEFORMAT) {
				return -1;
			}
			return mayHave(node.tag->GetNameID()) ? -1 : 0;
		case SEARCH_GREATER_EQUAL:
		case SEARCH_LESS_EQUAL:
		case SEARCH_GREATER:
		case SEARCH_LESS:
		case SEARCH_EQUAL:
		case SEARCH_NOT_EQUAL: {
			if (!node.tag) {
				return 0;
			}
			const uint8_t nameId = node.tag->GetNameID();
			if (node.tag->HasIntegerType()) {
				// A tag with this id would go before the size field, so the field decides only
				// when the mask excludes one. With size 700 and the term "at least 500" the answer
				// is then 1.
				if (mayHave(nameId)) {
					return -1;
				}
				if (nameId != TAG_FILESIZE) {
					return 0;
				}
				return Compare<uint64_t>(node.type, size, node.tag->GetInteger()) ? 1 : 0;
			}
			if (node.tag->GetType() == TAGTYPE_FLOAT32 && mayHave(nameId)) {
				return -1;
			}
			return 0;
		}
		default:
			return 0;
	}
}

// Evaluates the tree recursively, stopping as soon as one side settles a node. The rightFirst flag
// changes only which side is tried first, never the result.
bool CEntry::MatchesExpression(const SearchTermNode& node) const
{
	switch (node.type) {
		case SEARCH_AND: {
			if (!node.left || !node.right) {
				return false;
			}
			const SearchTermNode& first = node.rightFirst ? *node.right : *node.left;
			const SearchTermNode& second = node.rightFirst ? *node.left : *node.right;
			return MatchesExpression(first) && MatchesExpression(second);
		}
		case SEARCH_OR:
			if (node.rightFirst) {
				return (node.right && MatchesExpression(*node.right)) || (node.left && MatchesExpression(*node.left));
			}
			return (node.left && MatchesExpression(*node.left)) || (node.right && MatchesExpression(*node.right));
		case SEARCH_NOT:
			if (!node.left) {
				return false;
			}
			if (node.rightFirst) {
				return !(node.right && MatchesExpression(*node.right)) && MatchesExpression(*node.left);
			}
			return MatchesExpression(*node.left) && !(node.right && MatchesExpression(*node.right));
		case SEARCH_STRING: {
			if (node.words.empty()) {
				return false;
			}
			const wxString& name = GetMostUsedNameLower();
			// Each word must occur somewhere in the lower-cased name, also inside a longer word:
			// "cat" is found in "concatenate". The words must be in lower case themselves to be
			// found.
			for (const wxString& word : node.words) {
				if (name.Find(word) == wxNOT_FOUND) {
					return false;
				}
			}
			return true;
		}
		case SEARCH_META: {
			if (!node.tag || !IsStringTag(*node.tag)) {
				return false;
			}
			if (node.tag->GetNameID() == TAG_FILEFORMAT) {
				const wxString& name = GetMostUsedName();
				// Searches from the end, so "a.tar.gz" has the format "gz". A name without a dot
				// matches no format, and case counts.
				const int dot = name.Find(wxT('.'), true);
				return dot != wxNOT_FOUND && name.Mid(dot + 1) == node.tag->GetString();
			}
			if (!MayHaveTag(node.tag->GetNameID())) {
				return false;
			}
			// The first text tag with the id decides; further ones with the same id are not looked
			// at.
			for (const CTag& tag : tags) {
				if (tag.GetNameID() == node.tag->GetNameID() && IsStringTag(tag)) {
					// The file type is published in any case: it is compared
					// without regard to case, every other text exactly.
					if (tag.GetNameID() == TAG_FILETYPE) {
						return tag.GetString().CmpNoCase(node.tag->GetString()) == 0;
					}
					return tag.GetString() == node.tag->GetString();
				}
			}
			return false;
		}
		case SEARCH_GREATER_EQUAL:
		case SEARCH_LESS_EQUAL:
		case SEARCH_GREATER:
		case SEARCH_LESS:
		case SEARCH_EQUAL:
		case SEARCH_NOT_EQUAL: {
			if (!node.tag) {
				return false;
			}
			if (node.tag->HasIntegerType()) {
				uint64_t value;
				if (!GetIntTagValue(node.tag->GetNameID(), value)) {
					return false;
				}
				return Compare<uint64_t>(node.type, value, node.tag->GetInteger());
			}
			if (node.tag->GetType() == TAGTYPE_FLOAT32 && MayHaveTag(node.tag->GetNameID())) {
				for (const CTag& tag : tags) {
					if (tag.GetNameID() == node.tag->GetNameID() && tag.GetType() == TAGTYPE_FLOAT32) {
						return Compare<float>(node.type, tag.GetFloat(), node.tag->GetFloat());
					}
				}
			}
			return false;
		}
		default:
			return false;
	}
}

// ---- keyword entries

CKeyEntry::~CKeyEntry()
{
	// Gives back this entry's share in the counts. An entry whose list was moved on by
	// TakeOverTracking has none left, so nothing is given back twice. The count table must outlive
	// the entries that use it.
	if (m_publishers) {
		for (const Publisher& publisher : *m_publishers) {
			ChangePublisherCount(publisher.code, false);
		}
	}
}

void CKeyEntry::ChangePublisherCount(uint32_t code, bool raise)
{
	if (!m_counts) {
		return;
	}
	if (raise) {
		++(*m_counts)[code];
		return;
	}
	// Looks the code up without creating it, and removes a count that reaches 0 so that the table
	// holds only codes still in use.
	auto it = m_counts->find(code);
	if (it != m_counts->end() && --it->second == 0) {
		m_counts->erase(it);
	}
}

// Makes this newly published entry the successor of the old one: it takes the publisher list,
// moves or adds its own publisher at the back and merges the names. It does nothing on an entry
// that already has a list.
void CKeyEntry::TakeOverTracking(CKeyEntry* old, PublisherCounts& counts, int64_t now, uint32_t nowMs)
{
	if (m_publishers) {
		return;
	}
	m_counts = &counts;
	const uint32_t code = udpDest.hashCode();
	bool found = false;
	bool fastRefresh = false;
	if (old && old->m_publishers) {
		m_publishers = std::move(old->m_publishers);
		// The counts move with the list; the old entry no longer holds any.
		for (auto it = m_publishers->begin(); it != m_publishers->end(); ++it) {
			if (it->code == code) {
				found = true;
				// A publisher last seen at 1000 that returns at 10000 is a fast refresh, as 9000
				// is below 14400, and its name count stays. At 20000 the count would rise.
				fastRefresh = now - it->lastPublish < FAST_REFRESH;
				if (fastRefresh) {
					KAD_DEBUG(LOGCAT_KAD_ENTRY_TRACKING, wxT("FastRefresh publish, dest: ") + udpDest.GetShortHexText());
				}
				// The refreshed record goes to the back, which keeps the list ordered from longest
				// silent to latest. It is copied first because erasing invalidates the iterator,
				// which is also why the loop ends here.
				Publisher refreshed = *it;
				refreshed.lastPublish = now;
				m_publishers->erase(it);
				m_publishers->push_back(refreshed);
				break;
			}
		}
		m_trustValue = old->m_trustValue;
		m_trustTick = old->m_trustTick;
		FileName newName;
		const bool hasNewName = !m_names.empty();
		if (hasNewName) {
			newName = m_names.front();
		}
		m_names.clear();
		bool nameFound = false;
		size_t nameBytes = 0;
		for (FileName name : old->m_names) {
			if (hasNewName && name.name == newName.name) {
				nameFound = true;
				if (!fastRefresh) {
					++name.count;
				}
			}
			nameBytes += NameRecordBytes(name.name);
			m_names.push_back(name);
		}
		// A new name that would break either limit is dropped, while the publisher is still
		// recorded below.
		if (hasNewName && !nameFound && m_names.size() < MAX_NAMES
			&& nameBytes + NameRecordBytes(newName.name) <= MAX_NAME_BYTES) {
			m_names.push_back(newName);
		}
		NamesChanged();
	} else {
		m_publishers.reset(new std::deque<Publisher>);
	}
	if (!found) {
		m_publishers->push_back(Publisher{code, now});
		// The count must be raised before the trust value is computed, which looks up every listed
		// publisher. When the list is too long, the front goes, being the publisher silent for
		// longest.
		ChangePublisherCount(code, true);
		if (m_publishers->size() > MAX_PUBLISHERS) {
			ChangePublisherCount(m_publishers->front().code, false);
			m_publishers->pop_front();
		}
		RecalcualteTrustValue(nowMs);
	}
	KAD_DEBUG(LOGCAT_KAD_ENTRY_TRACKING,
		wxString::Format(wxT("Indexed Keyword, Refresh: %s, Current Publisher: %s, Total Publishers: %u, Total different Names: %u, TrustValue: %.2f, file: %s"),
			found ? wxT("Yes") : wxT("No"), udpDest.GetShortHexText(), unsigned(m_publishers->size()),
			unsigned(m_names.size()), m_trustValue, sourceId.HexText()));
}

void CKeyEntry::RecalcualteTrustValue(uint32_t nowMs)
{
	if (!m_publishers) {
		return;
	}
	m_trustTick = nowMs;
	m_trustValue = 0.0;
	for (const Publisher& publisher : *m_publishers) {
		const auto it = m_counts ? m_counts->find(publisher.code) : PublisherCounts::iterator();
		if (m_counts && it != m_counts->end() && it->second > 0) {
			m_trustValue += 10.0 / it->second;
		} else {
			KAD_DEBUG(LOGCAT_KAD_ENTRY_TRACKING, wxT("Inconsistency in RecalcualteTrustValue()"));
		}
	}
}

// Relies on the oldest publisher being in front and stops at the first one recent enough; a
// silence of exactly 86400 seconds is still kept. The trust value is not recomputed here.
void CKeyEntry::DropStalePublishers(int64_t now)
{
	if (!m_publishers) {
		return;
	}
	while (!m_publishers->empty() && now - m_publishers->front().lastPublish > STALE_PUBLISHER) {
		ChangePublisherCount(m_publishers->front().code, false);
		m_publishers->pop_front();
	}
}

// ReadTracking reads these fields in the same order and widths, and TrackingBytes adds them up, so
// the three must change together. An entry without a publisher list writes a count of 0.
void CKeyEntry::WriteTracking(CFileDataIO& out) const
{
	out.WriteUInt32(static_cast<uint32_t>(m_names.size()));
	for (const FileName& name : m_names) {
		out.WriteString(name.name, STRING_UTF8, 2);
		out.WriteUInt32(name.count);
	}
	const uint32_t count = m_publishers ? static_cast<uint32_t>(m_publishers->size()) : 0;
	out.WriteUInt32(count);
	if (m_publishers) {
		for (const Publisher& publisher : *m_publishers) {
			out.WriteUInt32(publisher.code);
			out.WriteUInt32(static_cast<uint32_t>(publisher.lastPublish));
		}
	}
}

// Two names of 10 bytes and three publishers give 8 + 24 + 2 * 16 = 64 bytes.
uint32_t CKeyEntry::TrackingBytes() const
{
	size_t bytes = 4 + 4 + (m_publishers ? m_publishers->size() * 8 : 0);
	for (const FileName& name : m_names) {
		bytes += NameRecordBytes(name.name);
	}
	return static_cast<uint32_t>(bytes);
}

uint32_t CKeyEntry::IndexFileBytes() const
{
	return 4 + TrackingBytes() + TagListBytes();
}

// Meant for a fresh entry, since names are appended to those present and a former publisher list
// would be replaced without lowering its counts. Counts above the limits throw before the records
// they announce are read.
void CKeyEntry::ReadTracking(CFileDataIO& in, PublisherCounts& counts, uint32_t nowMs)
{
	const uint32_t nameCount = in.ReadUInt32();
	if (nameCount > MAX_NAMES) {
		throw CInvalidPacket(wxString::Format(wxT("Keyword entry with %u names"), unsigned(nameCount)));
	}
	size_t nameBytes = 0;
	for (uint32_t i = 0; i < nameCount; ++i) {
		FileName name;
		name.name = in.ReadString(true, 2);
		name.count = in.ReadUInt32();
		// Names beyond the budget (from a file written before it) are not
		// kept, as they would not have been when published.
		if (nameBytes + NameRecordBytes(name.name) <= MAX_NAME_BYTES) {
			nameBytes += NameRecordBytes(name.name);
			m_names.push_back(name);
		}
	}
	NamesChanged();
	const uint32_t publisherCount = in.ReadUInt32();
	if (publisherCount > MAX_PUBLISHERS) {
		throw CInvalidPacket(wxString::Format(wxT("Keyword entry with %u publishers"), unsigned(publisherCount)));
	}
	m_counts = &counts;
	m_publishers.reset(new std::deque<Publisher>);
	for (uint32_t i = 0; i < publisherCount; ++i) {
		const uint32_t code = in.ReadUInt32();
		// Times are kept in 32 bits in the file.
		const int64_t time = static_cast<int64_t>(in.ReadUInt32());
		// Listed before it is counted, so if a later read throws, the destructor finds every
		// publisher whose count was raised.
		m_publishers->push_back(Publisher{code, time});
		ChangePublisherCount(code, true);
	}
	RecalcualteTrustValue(nowMs);
}

} // namespace Kademlia
