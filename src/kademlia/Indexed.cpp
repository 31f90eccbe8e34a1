/*
 * Holds the keyword, source and note entries that other nodes publish, answers searches over them
 * with packets, and carries keywords, sources and load records over a restart in three files. The
 * constructor reads the files into staged lists and passes them through the same Store methods as
 * a fresh publish, so one set of checks and bounds governs both ways in; the destructor writes the
 * files. Storing keeps the running totals of entries and bytes up to date, and CleanExpired, which
 * keyword and source answers run after sending, counts them anew. Keyword answers run over a flat
 * list of copied fields and raw entry pointers, so whatever adds or removes a keyword entry must
 * call Changed() on its keyword.
 */
#include "kademlia/Indexed.h"

#include "base/Exceptions.h"
#include "base/File.h"
#include "base/MemFile.h"
#include "kademlia/KadLog.h"
#include "kademlia/SearchExpression.h"
#include "net/Packet.h"

#include <wx/filefn.h>

#include <vector>

namespace Kademlia {

namespace {

// The least number of seconds between two sweeps of CleanExpired.
const int64_t CLEAN_INTERVAL = 1800;
// Seconds a written file stays readable (5 hours here, 24 for keywords). The writer stores the end
// of that span, and the reader ignores the file once it is reached.
const int64_t SOURCE_FILE_VALIDITY = 18000;
const int64_t KEYWORD_FILE_VALIDITY = 86400;
// Entries whose trust is older than this are recomputed before an answer.
const uint32_t TRUST_RECOMPUTE_MS = 600000;
// The lowest trust value that puts an entry in the first part of a keyword answer.
const double TRUSTED = 1.0;
// An index file larger than this is not read: no valid index is near it.
const uint64_t MAX_INDEX_FILE_SIZE = uint64_t(1) << 30;
// Writes are handed to the file in pieces of about this size.
const uint32_t WRITE_CHUNK = 4u << 20;

// The versions written. The readers also take the lower ones and ignore a file with a higher one.
const uint32_t LOAD_VERSION = 1;
const uint32_t SOURCE_VERSION = 2;
const uint32_t KEYWORD_VERSION = 3;

// Times are 32 bits wide in the files and load records, so both sides of a comparison with them
// must be cut the same way.
uint32_t Low32(int64_t time)
{
	return static_cast<uint32_t>(time);
}

// Reads a whole file into memory; false (silently) when it is missing.
bool LoadWholeFile(const wxString& path, std::vector<uint8_t>& data)
{
	if (path.empty() || !wxFileExists(path)) {
		return false;
	}
	CFile file(path, CFile::OPEN_READ);
	if (!file.IsOpened()) {
		return false;
	}
	const uint64_t length = file.GetLength();
	// The bound also keeps the length within the 32 bits that the casts here and in ReadIndexFile
	// cut it to.
	if (length > MAX_INDEX_FILE_SIZE) {
		throw CInvalidPacket(wxString::Format(wxT("file of %llu bytes"), (unsigned long long)length));
	}
	data.resize(static_cast<size_t>(length));
	if (length != 0) {
		file.Read(data.data(), static_cast<uint32_t>(length));
	}
	return true;
}

void LogBuggyFile(const wxString& path, const wxString& message)
{
	// The message is appended instead of being formatted, so a percent sign in it is not taken as
	// a format specifier.
	AddLogLineC(wxString::Format(wxT("Kad index file %s is buggy and has not been loaded completely.\n Message : "), path)
		+ message);
}

// Writes a memory buffer to a file opened for a safe write, chunk by chunk.
// A file the reader would refuse is not finished: the write stops, and the
// file written before stays in place (the bounds of the index keep its
// files far below this; this is the last guard).
class ChunkWriter {
public:
	explicit ChunkWriter(CFile& file)
		: m_file(file)
		, m_buffer(1 << 16)
	{
	}
	CFileDataIO& Out() { return m_buffer; }
	// Called between whole records, so a piece can pass WRITE_CHUNK by the size of the last
	// record.
	void FlushIfFull()
	{
		if (m_buffer.GetLength() >= WRITE_CHUNK) {
			Flush();
		}
	}
	void Flush()
	{
		if (m_buffer.GetLength() != 0) {
			// The piece at hand is counted before it is written, so the file never grows past the
			// limit, not even by one piece.
			m_written += m_buffer.GetLength();
			if (m_written > MAX_INDEX_FILE_SIZE) {
				throw CInvalidPacket(wxT("index file larger than its reader accepts"));
			}
			m_file.Write(m_buffer.GetRawBuffer(), static_cast<uint32_t>(m_buffer.GetLength()));
		}
		// The buffer is emptied and reused; without the reset the next piece would not start at
		// its beginning.
		m_buffer.SetLength(0);
		m_buffer.ResetPosition();
	}

private:
	CFile& m_file;
	CMemFile m_buffer;
	uint64_t m_written = 0;
};

// The largest files the bounds allow: every entry's record within its
// kind's bytes, plus per entry its own keyword or file id and source or
// file id with their counts (16 + 4 each), beside the header.
static_assert(CIndexed::MAX_KEYWORD_BYTES + uint64_t(CIndexed::MAX_KEYWORD_ENTRIES) * 40 + 64 < MAX_INDEX_FILE_SIZE,
	"key_index.dat at its bounds must stay readable");
static_assert(CIndexed::MAX_SOURCE_BYTES + uint64_t(CIndexed::MAX_SOURCE_ENTRIES) * 40 + 64 < MAX_INDEX_FILE_SIZE,
	"src_index.dat at its bounds must stay readable");

// The bounds on one entry (count of its own tags, bytes of its tag list).
bool WithinEntryBounds(const CEntry& entry)
{
	// The two bounds count differently: the tag count leaves out the name and size fields, while
	// the byte count includes them, as WriteTagList writes them after the tags.
	return entry.tags.size() <= CIndexed::MAX_ENTRY_TAGS && entry.TagListBytes() <= CIndexed::MAX_ENTRY_TAG_BYTES;
}

// Opens the file, lets body fill it through a ChunkWriter, and closes it only after the last piece
// is out. The exceptions caught here are logged and go no further, because the writing is done
// from the destructor of CIndexed.
template <typename Body>
void WriteIndexFile(const wxString& path, Body body)
{
	if (path.empty()) {
		return;
	}
	try {
		CFile file(path, CFile::OPEN_SAFE_WRITE);
		if (!file.IsOpened()) {
			return;
		}
		ChunkWriter writer(file);
		body(writer);
		writer.Flush();
		file.Close();
	} catch (const CEOFException& e) {
		AddDebugLogLineC(LOGCAT_KAD_INDEXING, wxT("CSafeIOException in CIndexed::~CIndexed: ") + e.what());
	} catch (const CSafeIOException& e) {
		AddDebugLogLineC(LOGCAT_KAD_INDEXING, wxT("CSafeIOException in CIndexed::~CIndexed: ") + e.what());
	} catch (const CInvalidPacket& e) {
		AddDebugLogLineC(LOGCAT_KAD_INDEXING, wxT("CInvalidPacket Exception in CIndexed::~CIndexed: ") + e.what());
	} catch (const CVeskException& e) {
		AddDebugLogLineC(LOGCAT_KAD_INDEXING, wxT("Exception in CIndexed::~CIndexed: ") + e.what());
	}
}

// Reads one file; a file that fails to read is refused whole and logged.
template <typename Body>
void ReadIndexFile(const wxString& path, Body body)
{
	// A body that returns early ignores its file silently, as for an outdated one; a body that
	// throws gets the file logged. So that a refused file leaves nothing in the index, the bodies
	// parse everything first and store afterwards.
	try {
		std::vector<uint8_t> bytes;
		if (!LoadWholeFile(path, bytes)) {
			return;
		}
		CMemFile data(static_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()));
		body(data);
	} catch (const wxString& e) {
		LogBuggyFile(path, e);
	} catch (const CVeskException& e) {
		LogBuggyFile(path, e.what());
	}
}

// The tags of an index-file entry that give its destinations.
void TakeDestinations(CEntry& entry)
{
	// If several address tags have the same id, the last one wins.
	for (const CTag& tag : entry.tags) {
		if (tag.GetType() != TAGTYPE_ADDRESS) {
			continue;
		}
		if (tag.GetNameID() == TAG_SOURCEDEST) {
			entry.tcpDest = tag.GetAddr();
		} else if (tag.GetNameID() == TAG_SOURCEUDEST) {
			entry.udpDest = tag.GetAddr();
		}
	}
}

// The tag list of an index-file entry: the name and size the entry writes
// after its tags become its fields again, so that they are not doubled;
// the rest stay tags, and those naming destinations also fill them in.
void ReadEntryTags(CMemFile& in, CEntry& entry)
{
	TagList tags(in, true);
	// The first non-empty name wins, but the last integer size does. An empty name is dropped,
	// while a name or size tag of another type stays an ordinary tag.
	for (CTag& tag : tags) {
		if (tag.GetNameID() == TAG_FILENAME && tag.GetType() == TAGTYPE_STRING) {
			if (!entry.HasName() && !tag.GetString().empty()) {
				entry.SetFileName(tag.GetString());
			}
		} else if (tag.GetNameID() == TAG_FILESIZE && tag.HasIntegerType()) {
			entry.size = tag.GetInteger();
		} else {
			entry.tags.push_back(std::move(tag));
		}
	}
	TakeDestinations(entry);
}

} // namespace

CIndexed::CIndexed(const Environment& environment)
	: m_env(environment)
{
	// Without a directory the paths stay empty, and reading and writing do nothing. The file names
	// are appended as they are, so configDir has to end with a separator.
	if (!m_env.configDir.empty()) {
		m_srcPath = m_env.configDir + wxT("src_index.dat");
		m_keyPath = m_env.configDir + wxT("key_index.dat");
		m_loadPath = m_env.configDir + wxT("load_index.dat");
	}
	m_nextClean = Now() + CLEAN_INTERVAL;
	// Reading stores entries, which needs the clock and the limits of m_env, so it comes last.
	ReadFiles();
}

CIndexed::~CIndexed()
{
	WriteFiles();
}

int64_t CIndexed::Now() const
{
	return m_env.clock ? m_env.clock() : static_cast<int64_t>(time(nullptr));
}

uint32_t CIndexed::NowMs() const
{
	// The fallback advances in steps of 1000 and wraps at 32 bits: at second 4294968 it gives 704.
	// Ticks may therefore only be compared by their unsigned difference.
	return m_env.millisecondClock ? m_env.millisecondClock() : Low32(Now() * 1000);
}

// ---- storing

bool CIndexed::StoreKeyword(const CKadId128& keyId, const CKadId128& fileId, std::unique_ptr<CKeyEntry> entry,
	uint8_t& load)
{
	// A refusal for lack of room sets load to 100, while one for an unusable entry leaves load as
	// the caller set it. Either way the entry is destroyed and the index stays as it was.
	if (!entry || !entry->IsKeywordEntry()) {
		return false;
	}
	if (m_totalKeywords >= MAX_KEYWORD_ENTRIES) {
		load = 100;
		return false;
	}
	const int64_t now = Now();
	// An entry that expires in this very second is still accepted, matching CleanExpired, which
	// removes only those whose lifetime lies before now.
	if (entry->size == 0 || entry->size > KAD_MAX_FILE_SIZE || entry->GetMostUsedName().empty()
		|| entry->GetTagCount() == 0 || entry->lifetime < now || !WithinEntryBounds(*entry)) {
		return false;
	}
	entry->keyId = keyId;
	entry->sourceId = fileId;
	// The tags are final from here on. The mask has to be noted before an answer copies it into
	// the walk list.
	entry->NoteTagIds();
	// What the entry may take once it has the tracking of the entry it
	// replaces: that entry's names and publishers, one publisher more
	// (unless it was read with its tracking), and possibly one of those
	// names as the name it writes.
	auto fitsBytes = [this, &entry](const CKeyEntry* old) {
		// This is an upper estimate made before anything changes. Say the index holds 1000 bytes,
		// the old entry 260 of them with 50 of tracking, and the new one takes 200 without
		// tracking: most is 200 + 8 + 2 * 50 = 308, and 1000 - 260 + 308 = 1048 is held against
		// the limit.
		const uint64_t oldTracking = old ? old->TrackingBytes() : 0;
		const uint64_t most = uint64_t(entry->IndexFileBytes()) + (entry->HasTracking() ? 0 : 8) + 2 * oldTracking;
		return m_keywordBytes - (old ? old->indexedBytes : 0) + most <= m_env.keywordBytesLimit;
	};
	auto account = [this](CKeyEntry& stored, const CKeyEntry* old) {
		// Has to run after TakeOverTracking, since the names and publishers taken over are part of
		// the record. The figure is kept in the entry so that exactly the same amount is
		// subtracted when the entry is replaced.
		stored.indexedBytes = stored.IndexFileBytes();
		m_keywordBytes = m_keywordBytes - (old ? old->indexedBytes : 0) + stored.indexedBytes;
	};
	auto keyword = m_keywords.find(keyId);
	if (keyword == m_keywords.end()) {
		// Checked before m_keywords[keyId] creates the keyword, so a refusal leaves no empty
		// keyword behind.
		if (!fitsBytes(nullptr)) {
			load = 100;
			return false;
		}
		entry->TakeOverTracking(nullptr, m_publisherCounts, now, NowMs());
		account(*entry, nullptr);
		KeySource record;
		record.sourceId = fileId;
		record.entries.push_back(std::move(entry));
		KeywordFiles& files = m_keywords[keyId];
		files.emplace(fileId, std::move(record));
		files.Changed();
		++m_totalKeywords;
		load = 1;
		return true;
	}
	// Counted before this publish adds anything; both the bounds below and the load reported at
	// the end use this number.
	const size_t records = keyword->second.size();
	if (records > MAX_KEYWORD_FILES) {
		load = 100;
		return false;
	}
	auto file = keyword->second.find(fileId);
	if (file != keyword->second.end() && !file->second.entries.empty()) {
		// A file that already has entries meets this second bound as well, so beyond it even a
		// republish of a known file is refused.
		if (records > MAX_KEYWORD_FILES_KNOWN) {
			load = 100;
			return false;
		}
		auto& entries = file->second.entries;
		// A file holds at most one entry per size. A publish with the same size replaces that
		// entry, and one with another size is kept beside it.
		auto same = entries.begin();
		while (same != entries.end() && (*same)->size != entry->size) {
			++same;
		}
		if (!fitsBytes(same != entries.end() ? same->get() : nullptr)) {
			load = 100;
			return false;
		}
		// The walk list points at the entry about to be replaced, so it is invalidated before that
		// entry goes. Coming after the checks, this lets a refused publish keep the list.
		keyword->second.Changed();
		if (same != entries.end()) {
			// The old entry is moved out before its slot is erased, because its tracking and its
			// byte count are still needed below. One entry goes and one comes, so the total stays.
			std::unique_ptr<CKeyEntry> old = std::move(*same);
			entries.erase(same);
			entry->TakeOverTracking(old.get(), m_publisherCounts, now, NowMs());
			account(*entry, old.get());
		} else {
			entry->TakeOverTracking(nullptr, m_publisherCounts, now, NowMs());
			account(*entry, nullptr);
			++m_totalKeywords;
			KAD_DEBUG(LOGCAT_KAD_INDEXING, wxT("Multiple sizes published for file ") + fileId.HexText());
		}
		// The newest entry goes to the front, so it comes first among the file's entries in an
		// answer.
		entries.push_front(std::move(entry));
	} else {
		if (!fitsBytes(nullptr)) {
			load = 100;
			return false;
		}
		entry->TakeOverTracking(nullptr, m_publisherCounts, now, NowMs());
		account(*entry, nullptr);
		keyword->second.Changed();
		// A record is created only for an unknown file; one that is there but has no entries is
		// filled again.
		if (file == keyword->second.end()) {
			KeySource record;
			record.sourceId = fileId;
			file = keyword->second.emplace(fileId, std::move(record)).first;
		}
		file->second.entries.push_front(std::move(entry));
		++m_totalKeywords;
	}
	// The share of the limit in use before this publish, in percent: half the limit gives 50. The
	// refusal above the limit keeps it at 100 or less, so it fits the byte.
	load = static_cast<uint8_t>(records * 100 / MAX_KEYWORD_FILES);
	return true;
}

// Shared by sources and notes, which differ in their map, limits and totals and in how a publisher
// is recognized. A known publisher's entry is replaced in place; a new one gets a record at the
// front, or, once the file is over its limit, takes the place of the last record. Every refusal
// sets load to 100 and leaves the map and the totals untouched.
bool CIndexed::StoreInList(SourceMap& map, const CKadId128& fileId, const CKadId128& sourceId,
	std::unique_ptr<CEntry> entry, uint8_t& load, uint32_t perTargetLimit, uint32_t totalLimit, uint32_t& total,
	uint64_t bytesLimit, uint64_t& bytes, bool notes)
{
	entry->keyId = fileId;
	entry->sourceId = sourceId;
	// Noted once and used for each later subtraction, so the byte total gives back exactly what
	// was added.
	entry->indexedBytes = entry->IndexFileBytes();
	const uint64_t added = entry->indexedBytes;
	// Whether the entry fits the bytes bound once the one it replaces (if
	// any) is gone; a refusal reports the target as full.
	auto fits = [&](const CEntry* replaced) {
		if (bytes - (replaced ? replaced->indexedBytes : 0) + added <= bytesLimit) {
			return true;
		}
		load = 100;
		return false;
	};
	auto file = map.find(fileId);
	if (file == map.end()) {
		// The limit on all entries is tested where a new record would be added; replacing an entry
		// does not raise the total and passes even when the index is full.
		if (total >= totalLimit) {
			load = 100;
			return false;
		}
		if (!fits(nullptr)) {
			return false;
		}
		PlainSource record;
		record.sourceId = sourceId;
		record.entries.push_back(std::move(entry));
		map[fileId].push_back(std::move(record));
		++total;
		bytes += added;
		load = 1;
		return true;
	}
	auto& records = file->second;
	const size_t count = records.size();
	for (PlainSource& record : records) {
		if (record.entries.empty()) {
			if (!fits(nullptr)) {
				return false;
			}
			record.entries.push_back(std::move(entry));
			++total;
			bytes += added;
			load = static_cast<uint8_t>(count * 100 / perTargetLimit);
			return true;
		}
		const CEntry& first = *record.entries.front();
		// Whole destinations: their 32-bit codes are chosen by whoever
		// publishes, so a code alone names nobody.
		const bool same = notes ? first.udpDest.IsSameDestinationAs(entry->udpDest)
					: (first.tcpDest.IsSameDestinationAs(entry->tcpDest)
						  || first.udpDest.IsSameDestinationAs(entry->udpDest));
		// A source counts as the same publisher if either destination matches, a note only by the
		// destination it was sent from. The record keeps its place in the list, so republishing
		// does not move it to the front.
		if (same) {
			if (!fits(&first)) {
				return false;
			}
			// first refers to the entry that the next line destroys, so its bytes have to be taken
			// off before the move.
			bytes = bytes - first.indexedBytes + added;
			record.entries.front() = std::move(entry);
			load = static_cast<uint8_t>(count * 100 / perTargetLimit);
			return true;
		}
	}
	// New records enter at the front, so the last one was added longest ago and gives way, though
	// its entry may have been refreshed since. The loop above has already returned for a record
	// without entries, so one entry leaves, one enters, and total stays the same.
	if (count > perTargetLimit) {
		const CEntry* reused = records.back().entries.empty() ? nullptr : records.back().entries.back().get();
		if (!fits(reused)) {
			return false;
		}
		// Done while reused still points at a live entry; the removal below destroys it.
		bytes = bytes - (reused ? reused->indexedBytes : 0) + added;
		PlainSource oldest = std::move(records.back());
		records.pop_back();
		if (!oldest.entries.empty()) {
			oldest.entries.pop_back();
		}
		oldest.sourceId = sourceId;
		oldest.entries.push_front(std::move(entry));
		records.push_front(std::move(oldest));
		// The entry was stored, but the publisher is still told that the file is full.
		load = 100;
		return true;
	}
	if (total >= totalLimit) {
		load = 100;
		return false;
	}
	if (!fits(nullptr)) {
		return false;
	}
	PlainSource record;
	record.sourceId = sourceId;
	record.entries.push_back(std::move(entry));
	records.push_front(std::move(record));
	++total;
	bytes += added;
	load = static_cast<uint8_t>(count * 100 / perTargetLimit);
	return true;
}

bool CIndexed::StoreSource(const CKadId128& fileId, const CKadId128& sourceId, std::unique_ptr<CEntry> entry,
	uint8_t& load)
{
	// A size of 0 is accepted here as unknown, unlike for a keyword entry, where the size tells
	// the entries of a file apart.
	if (!entry || !entry->tcpDest.IsValid() || entry->GetTagCount() == 0 || entry->lifetime < Now()
		|| entry->size > KAD_MAX_FILE_SIZE || !WithinEntryBounds(*entry)) {
		return false;
	}
	return StoreInList(m_sources, fileId, sourceId, std::move(entry), load, MAX_FILE_SOURCES, MAX_SOURCE_ENTRIES,
		m_totalSources, m_env.sourceBytesLimit, m_sourceBytes, false);
}

bool CIndexed::StoreNote(const CKadId128& fileId, const CKadId128& publisherId, std::unique_ptr<CEntry> entry,
	uint8_t& load)
{
	// A notes publish names no stream destination: its publisher is the
	// destination the datagram came from.
	if (!entry || !entry->udpDest.IsValid() || entry->GetTagCount() == 0 || !WithinEntryBounds(*entry)) {
		return false;
	}
	// The expiry is counted from arrival on this node's clock, whatever lifetime the entry came
	// with.
	entry->lifetime = Now() + NOTE_LIFETIME;
	return StoreInList(m_notes, fileId, publisherId, std::move(entry), load, MAX_FILE_NOTES, MAX_NOTES, m_totalNotes,
		m_env.notesBytesLimit, m_notesBytes, true);
}

bool CIndexed::StoreLoad(const CKadId128& target, uint32_t time)
{
	// The first time recorded for a target stands: a second call changes nothing until
	// IsStoreAllowed has removed the expired record.
	if (time < Low32(Now()) || m_load.count(target) || m_load.size() >= MAX_LOAD_RECORDS) {
		return false;
	}
	m_load[target] = time;
	return true;
}

bool CIndexed::IsStoreAllowed(const CKadId128& target)
{
	// Expired load records leave the map here, when their target is asked about; CleanExpired does
	// not touch them. A record still blocks during the very second it names.
	auto it = m_load.find(target);
	if (it == m_load.end()) {
		return true;
	}
	if (it->second < Low32(Now())) {
		m_load.erase(it);
		return true;
	}
	return false;
}

uint32_t CIndexed::CountSources(const CKadId128& fileId) const
{
	auto it = m_sources.find(fileId);
	// Counts records, including those that have expired but have not been swept yet.
	return it == m_sources.end() ? 0 : static_cast<uint32_t>(it->second.size());
}

uint32_t CIndexed::CountCompleteSources(const CKadId128& fileId) const
{
	auto it = m_sources.find(fileId);
	if (it == m_sources.end()) {
		return 0;
	}
	uint32_t complete = 0;
	for (const PlainSource& record : it->second) {
		for (const auto& entry : record.entries) {
			const CTag* flags = nullptr;
			// Takes the first flags tag that holds an integer and passes over one of another type.
			// Bit 0 marks a complete source: flags of 3 count, flags of 2 do not.
			for (const CTag& tag : entry->tags) {
				if (tag.GetNameID() == TAG_FLAGS && tag.HasIntegerType()) {
					flags = &tag;
					break;
				}
			}
			if (flags && (flags->GetInteger() & 1) != 0) {
				++complete;
			}
		}
	}
	return complete;
}

// ---- answering

void CIndexed::AnswerKeywordSearch(const CKadId128& keyId, const SearchTermNode* tree, const CI2PAddress& requester,
	bool kad2, uint16_t start, const KadUDPKey& key)
{
	// Trusted entries come first, then the others, each in the order of
	// the files; the start position skips into that sequence. One walk
	// collects both, each as far as the answer can reach.
	const size_t skip = start & 0x7FFF;
	// The top bit of start is ignored, so 0x8005 skips 5. The answer reads no position at or
	// beyond wanted in the joined sequence, so neither list needs more entries than that.
	const size_t wanted = skip + MAX_KEYWORD_RESULTS;
	std::vector<const CEntry*> trusted, others;
	auto keyword = m_keywords.find(keyId);
	if (keyword != m_keywords.end()) {
		const uint32_t nowMs = NowMs();
		KeywordFiles& files = keyword->second;
		// The list is rebuilt only after a change to the keyword. It copies what most decisions
		// need, in the order of the files and their entries. A tick of 0 is a valid time, hence
		// the separate flag for a known trust value.
		if (!files.walkValid) {
			files.walk.clear();
			for (const auto& file : files) {
				for (const auto& entry : file.second.entries) {
					const std::optional<uint32_t>& tick = entry->GetTrustTick();
					files.walk.push_back(WalkStep{entry.get(), entry->size, entry->GetTagIdMask(),
						entry->GetTrustValue(), tick ? *tick : 0, tick.has_value()});
				}
			}
			files.walkValid = true;
		}
		// Entries lie apart on the heap: those the steps' fields do not
		// decide are fetched ahead while the current one is matched, first
		// their own fields, then (once those are at hand) what a match
		// reads. The decisions made for the fetches ahead are kept in a
		// ring for when the walk reaches them.
		const size_t FieldsAhead = 24;
		const size_t DataAhead = 12;
		const size_t Ring = 32;
		static_assert(FieldsAhead < Ring, "a decision is kept until the walk reaches it");
		// Step 40, for example, is decided when the walk is at step 16 and kept in slot 40 % 32 =
		// 8, whose earlier decision was used at step 8.
		int8_t decided[Ring];
		std::vector<WalkStep>& walk = files.walk;
		const size_t count = walk.size();
		const auto decide = [&](size_t i) {
			const WalkStep& step = walk[i];
			// Without a search expression every entry matches.
			const int verdict = tree ? CEntry::DecideFromFields(*tree, step.size, step.tagIds) : 1;
			decided[i % Ring] = int8_t(verdict);
			if (verdict < 0) {
				step.entry->PrefetchFields();
			}
		};
		// Decides the first 24 steps in advance; from then on each turn of the main loop decides
		// the one 24 ahead.
		for (size_t i = 0; i < count && i < FieldsAhead; ++i) {
			decide(i);
		}
		// Once the trusted entries alone reach wanted, no other entry can appear in the answer, so
		// the walk may stop.
		for (size_t i = 0; i < count && trusted.size() < wanted; ++i) {
			// The decision of step i is read before the ring slot is
			// reused by step i + FieldsAhead (FieldsAhead < Ring).
			const int verdict = decided[i % Ring];
			if (i + FieldsAhead < count) {
				decide(i + FieldsAhead);
			}
			// By now the entry's own fields, requested 12 turns earlier, should have arrived, and
			// they are needed to find its tags and name. Entries already decided from the list are
			// not fetched.
			if (i + DataAhead < count && decided[(i + DataAhead) % Ring] < 0) {
				walk[i + DataAhead].entry->PrefetchMatchData();
			}
			WalkStep& step = walk[i];
			// The unsigned difference stays right when the tick wraps: from 4294967000 to 200 it
			// is 496 ms, so the value is still fresh. The result is copied back into the step, as
			// the list outlives this search.
			if (!step.trustKnown || uint32_t(nowMs - step.trustTick) > TRUST_RECOMPUTE_MS) {
				step.entry->RecalcualteTrustValue(nowMs);
				const std::optional<uint32_t>& tick = step.entry->GetTrustTick();
				step.trust = step.entry->GetTrustValue();
				step.trustTick = tick ? *tick : 0;
				step.trustKnown = tick.has_value();
			}
			const bool isTrusted = step.trust >= TRUSTED;
			// Further untrusted entries cannot reach the answer, so they are not matched, but the
			// walk goes on because a trusted one may follow. This needs the refreshed trust value
			// from above.
			if (!isTrusted && others.size() >= wanted) {
				continue;
			}
			// A negative verdict arises only with an expression, so tree is not null where it is
			// dereferenced.
			if (verdict == 0 || (verdict < 0 && !step.entry->MatchesExpression(*tree))) {
				continue;
			}
			if (isTrusted) {
				trusted.push_back(step.entry);
			} else {
				others.push_back(step.entry);
			}
		}
	}
	std::vector<const CEntry*> results;
	// Joins the two lists: with 3 trusted entries and skip 2, the answer starts with trusted[2]
	// and goes on with others[0].
	for (size_t i = skip; i < trusted.size() + others.size() && results.size() < MAX_KEYWORD_RESULTS; ++i) {
		results.push_back(i < trusted.size() ? trusted[i] : others[i - trusted.size()]);
	}
	// A Kad2 request is answered even when nothing was found; an older one then gets no reply.
	if (!results.empty() || kad2) {
		SendSearchResults(keyId, results, requester, kad2, key);
	}
	// Comes last, since results holds plain pointers to entries that the sweep may destroy.
	CleanExpired();
}

void CIndexed::AnswerSourceSearch(const CKadId128& fileId, const CI2PAddress& requester, bool kad2, uint16_t start,
	uint64_t fileSize, const KadUDPKey& key)
{
	std::vector<const CEntry*> results;
	// Below zero the counter skips records, from zero on it counts results: a start of 3 begins at
	// -3 and passes over three records. Skipping comes before the size test, so records of another
	// size use up the start position too.
	int32_t counter = -int32_t(start & 0x7FFF);
	auto file = m_sources.find(fileId);
	if (file != m_sources.end()) {
		for (const PlainSource& record : file->second) {
			if (record.entries.empty()) {
				continue;
			}
			const CEntry* entry = record.entries.front().get();
			if (counter < 0) {
				++counter;
				continue;
			}
			if (counter >= int32_t(MAX_SOURCE_RESULTS)) {
				break;
			}
			// Sizes are compared only when both are known; 0 on either side lets the entry
			// through.
			if (fileSize != 0 && entry->size != 0 && entry->size != fileSize) {
				continue;
			}
			results.push_back(entry);
			++counter;
		}
	}
	if (counter > 0 || kad2) {
		SendSearchResults(fileId, results, requester, kad2, key);
	}
	CleanExpired();
}

void CIndexed::AnswerNotesSearch(const CKadId128& fileId, const CI2PAddress& requester, bool kad2, uint64_t fileSize,
	const KadUDPKey& key)
{
	std::vector<const CEntry*> results;
	auto file = m_notes.find(fileId);
	if (file != m_notes.end()) {
		const int64_t now = Now();
		for (const PlainSource& record : file->second) {
			if (results.size() >= MAX_NOTES_RESULTS) {
				break;
			}
			if (record.entries.empty()) {
				continue;
			}
			const CEntry* entry = record.entries.front().get();
			// Expired notes are passed over here, because this answer runs no sweep and they may
			// still be in the list.
			if (entry->lifetime < now) {
				continue;
			}
			if (fileSize != 0 && entry->size != 0 && entry->size != fileSize) {
				continue;
			}
			results.push_back(entry);
		}
	}
	if (!results.empty() || kad2) {
		SendSearchResults(fileId, results, requester, kad2, key);
	}
}

void CIndexed::SendSearchResults(const CKadId128& target, const std::vector<const CEntry*>& results,
	const CI2PAddress& requester, bool kad2, const KadUDPKey& key)
{
	const uint32_t maxPayload = GetMaxUDPPayloadSize();
	size_t next = 0;
	// The loop runs at least once, so an empty result still produces a packet, with a count of 0.
	do {
		CMemFile packet(2 * maxPayload);
		if (kad2) {
			packet.WriteUInt128(m_env.ownId);
		}
		packet.WriteUInt128(target);
		const uint64_t countPosition = packet.GetPosition();
		// Holds the place of the count, which is known only when the packet is full and is written
		// over this zero below.
		packet.WriteUInt16(0);
		uint16_t count = 0;
		while (next < results.size()) {
			const uint32_t before = static_cast<uint32_t>(packet.GetLength());
			packet.WriteUInt128(results[next]->sourceId);
			results[next]->WriteAnswerTagList(packet);
			// The result is written first and cut off again if it does not fit. With a limit of
			// 1000, a packet of 900 bytes and a result of 150 make 1050, so the packet goes back
			// to 900; next has not moved, and the result opens the following packet.
			if (packet.GetLength() > maxPayload) {
				packet.SetLength(before);
				packet.Seek(before);
				if (count > 0) {
					break;
				}
				// A single result too large for a datagram is left out.
				++next;
				continue;
			}
			++count;
			++next;
		}
		packet.Seek(static_cast<int64_t>(countPosition));
		packet.WriteUInt16(count);
		packet.Seek(0, SEEK_FROM_END);
		if (m_env.send) {
			m_env.send(kad2 ? KADEMLIA2_SEARCH_RES : KADEMLIA_SEARCH_RES, packet, requester, key);
		}
		if (next < results.size()) {
			KAD_DEBUG(LOGCAT_KAD_INDEXING,
				wxString::Format(wxT("KadSearchRes to %x : send more results"), unsigned(requester.hashCode())));
		}
	} while (next < results.size());
}

// Removes expired entries, then the records, files and keywords left empty. It rebuilds the entry
// and byte totals from what it sees instead of adjusting them, so the walk has to cover every
// entry.
void CIndexed::CleanExpired()
{
	const int64_t now = Now();
	if (now < m_nextClean) {
		return;
	}
	uint32_t keywordsSeen = 0, keywordsRemoved = 0, sourcesSeen = 0, sourcesRemoved = 0;
	uint64_t keywordBytes = 0;
	for (auto keyword = m_keywords.begin(); keyword != m_keywords.end();) {
		for (auto file = keyword->second.begin(); file != keyword->second.end();) {
			auto& entries = file->second.entries;
			for (auto entry = entries.begin(); entry != entries.end();) {
				++keywordsSeen;
				if ((*entry)->lifetime < now) {
					++keywordsRemoved;
					// The walk list points at this entry, so it is invalidated before the entry is
					// erased.
					keyword->second.Changed();
					entry = entries.erase(entry);
				} else {
					(*entry)->DropStalePublishers(now);
					// Adds the figure noted at storing, not a new measurement, because a later
					// replacement subtracts that same figure.
					keywordBytes += (*entry)->indexedBytes;
					++entry;
				}
			}
			file = entries.empty() ? keyword->second.erase(file) : std::next(file);
		}
		keyword = keyword->second.empty() ? m_keywords.erase(keyword) : std::next(keyword);
	}
	// The same sweep for sources and notes. Their answers read the records directly, so there is
	// no walk list to invalidate.
	auto cleanList = [now](SourceMap& map, uint32_t& seen, uint32_t& removed, uint64_t& bytes) {
		bytes = 0;
		for (auto file = map.begin(); file != map.end();) {
			auto& records = file->second;
			for (auto record = records.begin(); record != records.end();) {
				auto& entries = record->entries;
				for (auto entry = entries.begin(); entry != entries.end();) {
					++seen;
					if ((*entry)->lifetime < now) {
						++removed;
						entry = entries.erase(entry);
					} else {
						bytes += (*entry)->indexedBytes;
						++entry;
					}
				}
				record = entries.empty() ? records.erase(record) : std::next(record);
			}
			file = records.empty() ? map.erase(file) : std::next(file);
		}
	};
	cleanList(m_sources, sourcesSeen, sourcesRemoved, m_sourceBytes);
	uint32_t notesSeen = 0, notesRemoved = 0;
	cleanList(m_notes, notesSeen, notesRemoved, m_notesBytes);
	m_keywordBytes = keywordBytes;
	// The survivors become the new total: 10 seen and 3 removed leave 7.
	m_totalKeywords = keywordsSeen - keywordsRemoved;
	m_totalSources = sourcesSeen - sourcesRemoved;
	m_totalNotes = notesSeen - notesRemoved;
	KAD_DEBUG(LOGCAT_KAD_INDEXING, wxString::Format(wxT("Removed %u keyword out of %u and %u source out of %u"),
		unsigned(keywordsRemoved), unsigned(keywordsSeen), unsigned(sourcesRemoved), unsigned(sourcesSeen)));
	m_nextClean = now + CLEAN_INTERVAL;
}

// ---- index files

void CIndexed::ReadFiles()
{
	const uint32_t sources = m_totalSources, keywords = m_totalKeywords;
	ReadLoadFile();
	ReadKeywordFile();
	ReadSourceFile();
	KAD_DEBUG(LOGCAT_KAD_INDEXING, wxString::Format(wxT("Read %u source, %u keyword, and %u load entries"),
		unsigned(m_totalSources - sources), unsigned(m_totalKeywords - keywords), unsigned(m_load.size())));
}

void CIndexed::ReadLoadFile()
{
	ReadIndexFile(m_loadPath, [this](CMemFile& in) {
		const uint32_t version = in.ReadUInt32();
		if (version >= 2) {
			return;
		}
		in.ReadUInt32(); // save time
		const uint32_t count = in.ReadUInt32();
		// Each record takes 16 + 4 bytes, so a count of 10 needs 200 bytes to follow. Testing this
		// first keeps a damaged count from reserving memory for records that are not there.
		if (count > MAX_LOAD_RECORDS || uint64_t(count) * 20 > in.GetAvailable()) {
			throw CInvalidPacket(wxString::Format(wxT("%u load records"), unsigned(count)));
		}
		std::vector<std::pair<CKadId128, uint32_t>> records;
		records.reserve(count);
		for (uint32_t i = 0; i < count; ++i) {
			const CKadId128 target = in.ReadUInt128();
			records.emplace_back(target, in.ReadUInt32());
		}
		for (const auto& record : records) {
			// Records whose time has passed while the node was off are refused by StoreLoad and so
			// dropped.
			StoreLoad(record.first, record.second);
		}
	});
}

void CIndexed::ReadKeywordFile()
{
	ReadIndexFile(m_keyPath, [this](CMemFile& in) {
		const uint32_t version = in.ReadUInt32();
		if (version >= 4) {
			return;
		}
		const uint32_t validUntil = in.ReadUInt32();
		if (validUntil <= Low32(Now())) {
			return;
		}
		// In Kademlia the keywords a node is asked to hold depend on its id, so a file written
		// under another id is ignored.
		if (in.ReadUInt128() != m_env.ownId) {
			return;
		}
		struct Staged {
			CKadId128 keyId;
			CKadId128 fileId;
			std::unique_ptr<CKeyEntry> entry;
		};
		std::vector<Staged> staged;
		const uint32_t nowMs = NowMs();
		const uint32_t keywords = in.ReadUInt32();
		for (uint32_t k = 0; k < keywords; ++k) {
			const CKadId128 keyId = in.ReadUInt128();
			const uint32_t sources = in.ReadUInt32();
			for (uint32_t s = 0; s < sources; ++s) {
				const CKadId128 fileId = in.ReadUInt128();
				// Version 1 has no entry count; each file there has exactly one entry.
				const uint32_t entries = version >= 2 ? in.ReadUInt32() : 1;
				for (uint32_t e = 0; e < entries; ++e) {
					// Stops a damaged count from filling memory with staged entries long before
					// StoreKeyword could refuse them.
					if (staged.size() >= MAX_KEYWORD_ENTRIES) {
						throw CInvalidPacket(wxT("more keyword entries than the index holds"));
					}
					std::unique_ptr<CKeyEntry> entry(new CKeyEntry);
					entry->keyId = keyId;
					entry->sourceId = fileId;
					entry->lifetime = in.ReadUInt32();
					if (version >= 3) {
						// Publishers are counted in m_publisherCounts already while staging. An
						// entry dropped later, by an exception or a refusal, takes its counts back
						// as it is destroyed.
						entry->ReadTracking(in, m_publisherCounts, nowMs);
					}
					ReadEntryTags(in, *entry);
					staged.push_back(Staged{keyId, fileId, std::move(entry)});
				}
			}
		}
		for (Staged& item : staged) {
			uint8_t load = 0;
			// Entries that have expired or no longer fit the bounds are refused and dropped; the
			// rest of the file still loads, so neither the result nor the load is looked at.
			StoreKeyword(item.keyId, item.fileId, std::move(item.entry), load);
		}
	});
}

void CIndexed::ReadSourceFile()
{
	ReadIndexFile(m_srcPath, [this](CMemFile& in) {
		const uint32_t version = in.ReadUInt32();
		if (version >= 3) {
			return;
		}
		const uint32_t validUntil = in.ReadUInt32();
		// Sources go stale sooner than keywords, so this file lapses 5 hours after it was written.
		if (validUntil <= Low32(Now())) {
			return;
		}
		struct Staged {
			CKadId128 fileId;
			CKadId128 sourceId;
			std::unique_ptr<CEntry> entry;
		};
		std::vector<Staged> staged;
		const uint32_t files = in.ReadUInt32();
		for (uint32_t f = 0; f < files; ++f) {
			const CKadId128 fileId = in.ReadUInt128();
			const uint32_t sources = in.ReadUInt32();
			for (uint32_t s = 0; s < sources; ++s) {
				const CKadId128 sourceId = in.ReadUInt128();
				const uint32_t entries = version >= 2 ? in.ReadUInt32() : 1;
				for (uint32_t e = 0; e < entries; ++e) {
					if (staged.size() >= MAX_SOURCE_ENTRIES) {
						throw CInvalidPacket(wxT("more source entries than the index holds"));
					}
					std::unique_ptr<CEntry> entry(new CEntry);
					entry->keyId = fileId;
					entry->sourceId = sourceId;
					entry->isSource = version >= 2;
					entry->lifetime = in.ReadUInt32();
					ReadEntryTags(in, *entry);
					staged.push_back(Staged{fileId, sourceId, std::move(entry)});
				}
			}
		}
		// Stored only after the whole file has been parsed, so a truncated file adds no sources.
		for (Staged& item : staged) {
			uint8_t load = 0;
			StoreSource(item.fileId, item.sourceId, std::move(item.entry), load);
		}
	});
}

void CIndexed::WriteFiles() const
{
	// One time serves all three files. Notes are not written and last only as long as the index
	// object.
	const int64_t now = Now();
	WriteLoadFile(now);
	WriteSourceFile(now);
	WriteKeywordFile(now);
}

void CIndexed::WriteLoadFile(int64_t now) const
{
	WriteIndexFile(m_loadPath, [this, now](ChunkWriter& writer) {
		CFileDataIO& out = writer.Out();
		out.WriteUInt32(LOAD_VERSION);
		out.WriteUInt32(Low32(now));
		// The count precedes the records and the reader relies on it, so the loop must write
		// exactly one record per map element.
		out.WriteUInt32(static_cast<uint32_t>(m_load.size()));
		for (const auto& record : m_load) {
			out.WriteUInt128(record.first);
			out.WriteUInt32(record.second);
			writer.FlushIfFull();
		}
	});
}

void CIndexed::WriteSourceFile(int64_t now) const
{
	// Counts what was really written, and stays 0 in the log line when the file cannot be opened.
	uint32_t written = 0;
	WriteIndexFile(m_srcPath, [this, now, &written](ChunkWriter& writer) {
		CFileDataIO& out = writer.Out();
		out.WriteUInt32(SOURCE_VERSION);
		out.WriteUInt32(Low32(now + SOURCE_FILE_VALIDITY));
		out.WriteUInt32(static_cast<uint32_t>(m_sources.size()));
		for (const auto& file : m_sources) {
			out.WriteUInt128(file.first);
			out.WriteUInt32(static_cast<uint32_t>(file.second.size()));
			for (const PlainSource& record : file.second) {
				out.WriteUInt128(record.sourceId);
				out.WriteUInt32(static_cast<uint32_t>(record.entries.size()));
				for (const auto& entry : record.entries) {
					out.WriteUInt32(Low32(entry->lifetime));
					entry->WriteTagList(out);
					++written;
				}
				// Flushed after each source record, so the buffer does not grow to the size of the
				// whole index.
				writer.FlushIfFull();
			}
		}
	});
	KAD_DEBUG(LOGCAT_KAD_INDEXING, wxString::Format(wxT("Wrote %u source, %u keyword, and %u load entries"),
		unsigned(written), unsigned(m_totalKeywords), unsigned(m_load.size())));
}

void CIndexed::WriteKeywordFile(int64_t now) const
{
	WriteIndexFile(m_keyPath, [this, now](ChunkWriter& writer) {
		CFileDataIO& out = writer.Out();
		out.WriteUInt32(KEYWORD_VERSION);
		out.WriteUInt32(Low32(now + KEYWORD_FILE_VALIDITY));
		// Lets ReadKeywordFile recognize a file that belongs to another id.
		out.WriteUInt128(m_env.ownId);
		out.WriteUInt32(static_cast<uint32_t>(m_keywords.size()));
		for (const auto& keyword : m_keywords) {
			out.WriteUInt128(keyword.first);
			out.WriteUInt32(static_cast<uint32_t>(keyword.second.size()));
			for (const auto& file : keyword.second) {
				out.WriteUInt128(file.first);
				out.WriteUInt32(static_cast<uint32_t>(file.second.entries.size()));
				for (const auto& entry : file.second.entries) {
					// Lifetime, tracking and tags have to stay in the order ReadKeywordFile takes
					// them. A change here calls for a new KEYWORD_VERSION and a branch for it in
					// the reader.
					out.WriteUInt32(Low32(entry->lifetime));
					entry->WriteTracking(out);
					entry->WriteTagList(out);
				}
				writer.FlushIfFull();
			}
		}
	});
}

} // namespace Kademlia
