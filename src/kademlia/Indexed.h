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
	// Keyword id -> file id -> record.
	using KeywordMap = std::map<CKadId128, std::map<CKadId128, KeySource>>;
	// File id -> records, newest first.
	using SourceMap = std::map<CKadId128, std::list<PlainSource>>;

	int64_t Now() const;
	uint32_t NowMs() const;
	void SendSearchResults(const CKadId128& target, const std::vector<const CEntry*>& results,
		const CI2PAddress& requester, bool kad2, const KadUDPKey& key);
	bool StoreInList(SourceMap& map, const CKadId128& fileId, const CKadId128& sourceId, std::unique_ptr<CEntry> entry,
		uint8_t& load, uint32_t perTargetLimit, uint32_t totalLimit, uint32_t& total, bool notes);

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
	KeywordMap m_keywords;
	SourceMap m_sources;
	SourceMap m_notes;
	std::map<CKadId128, uint32_t> m_load;
};

} // namespace Kademlia
