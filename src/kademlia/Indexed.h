#pragma once

// The node's local index: what other nodes publish to it because its Kad id
// lies close to their targets. Keyword entries (keyword id -> files),
// source entries (file id -> nodes sharing it), notes (file id -> comments
// and ratings) and load records (targets the node itself published to and
// found loaded). The publish handlers store into it, the search handlers
// take their answers from it, and it survives a restart in
// "src_index.dat", "key_index.dat" and "load_index.dat" (notes are not
// kept).
//
// Every store is bounded: per target (keyword files, file sources, file
// notes) and over the whole index (keyword entries, source entries, notes,
// load records), so no flood of publish packets, nor a doctored index
// file, can make it grow without end. Entries read from the files pass the
// same store operations as published ones.

#include "base/KadId128.h"
#include "kademlia/Entry.h"
#include "kademlia/KademliaUDPListener.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

class CI2PAddress;
class CMemFile;

namespace Kademlia {

struct SearchTermNode;

class CIndexed {
public:
	// Limits per target and over the whole index.
	static constexpr uint32_t MAX_KEYWORD_ENTRIES = 60000;
	static constexpr uint32_t MAX_KEYWORD_FILES = 50000;
	static constexpr uint32_t MAX_KEYWORD_FILES_KNOWN = 45000;
	static constexpr uint32_t MAX_FILE_SOURCES = 1000;
	static constexpr uint32_t MAX_FILE_NOTES = 150;
	static constexpr uint32_t MAX_SOURCE_ENTRIES = 60000;
	static constexpr uint32_t MAX_NOTES = 15000;
	static constexpr uint32_t MAX_LOAD_RECORDS = 60000;
	// Answer sizes.
	static constexpr uint32_t MAX_KEYWORD_RESULTS = 300;
	static constexpr uint32_t MAX_SOURCE_RESULTS = 300;
	static constexpr uint32_t MAX_NOTES_RESULTS = 150;
	// Seconds a stored note lives.
	static constexpr int64_t NOTE_LIFETIME = 86400;

	// Bounds on what one entry keeps, whatever its kind. An honest publish
	// carries far less: this node's keyword publish has 5 tags (name, size,
	// sources, complete sources, type), its source publish 6 (type, stream
	// and datagram destinations, flags, size, encryption), its notes 4;
	// other clients add the format, the publish info, the AICH hash and the
	// media tags (artist, album, title, length, bitrate, codec), some 17
	// tags in all. In bytes (the tag list as the entry writes it, name and
	// size included) a source is two 387-byte destinations and a few
	// integers, about 800 bytes; a keyword entry is led by its name, at most
	// 765 bytes for the longest name a file system allows (255 UTF-16
	// units), plus a few short media texts. An entry beyond either bound is
	// refused as invalid. Without them one packed publish datagram of a few
	// kilobytes unpacks to 255 tags of long texts per item, all kept.
	static constexpr uint32_t MAX_ENTRY_TAGS = 32;
	static constexpr uint32_t MAX_ENTRY_TAG_BYTES = 4096;
	// Bounds on all entries of a kind together, in the bytes their records
	// take in the index files (IndexFileBytes; in memory an entry takes up
	// to five or six times that: texts are held as wide characters and each
	// tag has its own allocation, so 64 MiB of records of short tags took
	// 378 MB of heap in bench_kad_index). They let the
	// count limits above be reached with entries well beyond honest ones:
	// 60000 keyword entries of 1100 bytes (an honest one with a 100-byte
	// name, its tags and a few publishers takes about 300), 60000 sources of
	// 1100 bytes (honest: about 810), 15000 notes of 550 bytes (a name, a
	// rating and a comment). A store that would pass its bound is refused
	// with load 100, as one beyond a count limit is. The files written stay
	// far below the 1 GiB the reader accepts.
	static constexpr uint64_t MAX_KEYWORD_BYTES = uint64_t(64) << 20;
	static constexpr uint64_t MAX_SOURCE_BYTES = uint64_t(64) << 20;
	static constexpr uint64_t MAX_NOTES_BYTES = uint64_t(8) << 20;

	// Sends one answer packet (opcode, payload) to a requester with a key.
	using SendFunction =
		std::function<void(uint8_t opcode, const CMemFile& payload, const CI2PAddress& to, const KadUDPKey& key)>;

	struct Environment {
		// Seconds since the epoch, and the millisecond tick of the trust
		// computations.
		std::function<int64_t()> clock;
		std::function<uint32_t()> millisecondClock;
		SendFunction send;
		// Folder of the index files, ending in a separator; empty: no files.
		wxString configDir;
		CKadId128 ownId;
		// The bytes bounds of the kinds; tests may set smaller ones.
		uint64_t keywordBytesLimit = MAX_KEYWORD_BYTES;
		uint64_t sourceBytesLimit = MAX_SOURCE_BYTES;
		uint64_t notesBytesLimit = MAX_NOTES_BYTES;
	};

	// Reads the index files.
	explicit CIndexed(const Environment& environment);
	// Writes the index files.
	~CIndexed();
	CIndexed(const CIndexed&) = delete;
	CIndexed& operator=(const CIndexed&) = delete;

	// Each takes ownership of the entry whatever the answer; load is the
	// fullness for the target in percent (left alone for invalid entries).
	bool StoreKeyword(const CKadId128& keyId, const CKadId128& fileId, std::unique_ptr<CKeyEntry> entry, uint8_t& load);
	bool StoreSource(const CKadId128& fileId, const CKadId128& sourceId, std::unique_ptr<CEntry> entry, uint8_t& load);
	bool StoreNote(const CKadId128& fileId, const CKadId128& publisherId, std::unique_ptr<CEntry> entry, uint8_t& load);
	bool StoreLoad(const CKadId128& target, uint32_t time);
	bool IsStoreAllowed(const CKadId128& target);
	uint32_t CountSources(const CKadId128& fileId) const;
	uint32_t CountCompleteSources(const CKadId128& fileId) const;

	void AnswerKeywordSearch(const CKadId128& keyId, const SearchTermNode* tree, const CI2PAddress& requester, bool kad2,
		uint16_t start, const KadUDPKey& key);
	void AnswerSourceSearch(const CKadId128& fileId, const CI2PAddress& requester, bool kad2, uint16_t start,
		uint64_t fileSize, const KadUDPKey& key);
	void AnswerNotesSearch(const CKadId128& fileId, const CI2PAddress& requester, bool kad2, uint64_t fileSize,
		const KadUDPKey& key);
	void CleanExpired();

	// Writes the three files now (also done at destruction).
	void WriteFiles() const;

	uint32_t GetSourceCount() const { return m_totalSources; }
	uint32_t GetKeywordCount() const { return m_totalKeywords; }
	uint32_t GetNotesCount() const { return m_totalNotes; }
	uint32_t GetLoadCount() const { return static_cast<uint32_t>(m_load.size()); }
	// The bytes counted against the bounds above.
	uint64_t GetKeywordBytes() const { return m_keywordBytes; }
	uint64_t GetSourceBytes() const { return m_sourceBytes; }
	uint64_t GetNotesBytes() const { return m_notesBytes; }
	// Keyword ids indexed (the file estimate).
	size_t GetIndexedKeywordIds() const { return m_keywords.size(); }
	const PublisherCounts& GetPublisherCounts() const { return m_publisherCounts; }

	wxString SourceFilePath() const { return m_srcPath; }
	wxString KeywordFilePath() const { return m_keyPath; }
	wxString LoadFilePath() const { return m_loadPath; }

private:
	template <typename EntryType>
	struct IndexedSource {
		CKadId128 sourceId;
		// Newest first.
		std::list<std::unique_ptr<EntryType>> entries;
	};
	using KeySource = IndexedSource<CKeyEntry>;
	using PlainSource = IndexedSource<CEntry>;
	// The files of one keyword: file id -> record. Beside them, every entry
	// of the files in the order of the files (each file's newest first), as
	// keyword answers walk them: made by the first answer after a change
	// (a walk over the map waits on memory at every node, a walk over this
	// list can fetch ahead). Whatever stores or removes an entry of the
	// keyword drops it. Each step of the walk carries what most entries are
	// answered by, so the walk reads an entry only when that does not
	// decide: the trust value (and when it was computed; the walk computes
	// it again when it is old, nothing else does while the list stands),
	// the size and the noted tag ids.
	struct WalkStep {
		CKeyEntry* entry;
		uint64_t size;
		uint64_t tagIds;
		double trust;
		uint32_t trustTick;
		bool trustKnown;
	};
	struct KeywordFiles : std::map<CKadId128, KeySource> {
		std::vector<WalkStep> walk;
		bool walkValid = false;
		void Changed()
		{
			walkValid = false;
			walk.clear();
		}
	};
	// Keyword id -> files.
	using KeywordMap = std::map<CKadId128, KeywordFiles>;
	// File id -> records, newest first.
	using SourceMap = std::map<CKadId128, std::list<PlainSource>>;

	int64_t Now() const;
	uint32_t NowMs() const;
	void SendSearchResults(const CKadId128& target, const std::vector<const CEntry*>& results,
		const CI2PAddress& requester, bool kad2, const KadUDPKey& key);
	bool StoreInList(SourceMap& map, const CKadId128& fileId, const CKadId128& sourceId, std::unique_ptr<CEntry> entry,
		uint8_t& load, uint32_t perTargetLimit, uint32_t totalLimit, uint32_t& total, uint64_t bytesLimit,
		uint64_t& bytes, bool notes);

	void ReadFiles();
	void ReadLoadFile();
	void ReadKeywordFile();
	void ReadSourceFile();
	void WriteLoadFile(int64_t now) const;
	void WriteSourceFile(int64_t now) const;
	void WriteKeywordFile(int64_t now) const;

	Environment m_env;
	wxString m_srcPath;
	wxString m_keyPath;
	wxString m_loadPath;
	// Declared before the maps: the entries count into it while they die.
	PublisherCounts m_publisherCounts;
	int64_t m_nextClean = 0;
	uint32_t m_totalSources = 0;
	uint32_t m_totalKeywords = 0;
	uint32_t m_totalNotes = 0;
	uint64_t m_keywordBytes = 0;
	uint64_t m_sourceBytes = 0;
	uint64_t m_notesBytes = 0;
	KeywordMap m_keywords;
	SourceMap m_sources;
	SourceMap m_notes;
	std::map<CKadId128, uint32_t> m_load;
};

} // namespace Kademlia
