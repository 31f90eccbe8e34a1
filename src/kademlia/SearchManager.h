#pragma once

// The Kademlia searches: a map from target id to search, at most one search
// per target, owning its searches. Every node has its own map
// (Kademlia::CSearchRegistry, owned by the node); the static operations of
// CSearchManager work on the running program's node, or on a standby map
// while no node runs. All run on the main thread. The keyword splitter is
// shared with the file records, whose names give the keywords they are
// published under.

#include "base/KadId128.h"
#include "kademlia/KadSearchType.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class CFileDataIO;
class CI2PAddress;
class CKademlia;
class CKadPreferences;
class CSearch;

namespace Kademlia {

class CContact;

class CSearchRegistry {
public:
	// node: the node whose tree and listener the searches use (null: the
	// searches only record that they run).
	explicit CSearchRegistry(CKademlia* node = nullptr);
	~CSearchRegistry();
	CSearchRegistry(const CSearchRegistry&) = delete;
	CSearchRegistry& operator=(const CSearchRegistry&) = delete;

	CSearch* PrepareLookup(EKadSearchType type, bool start, const CKadId128& target);
	CSearch* PrepareFindKeywords(const wxString& text, const std::vector<uint8_t>& terms, uint32_t requestedId);
	bool RegisterAndStart(CSearch* search);
	// A NODECOMPLETE (complete) or NODE lookup of the id, unless the id is
	// searched already.
	void StartNodeLookup(const CKadId128& id, bool complete);
	bool HasSearchFor(const CKadId128& target) const { return m_searches.count(target) != 0; }
	void StopSearchById(uint32_t searchId, bool delayed);
	bool IsSearching(uint32_t searchId) const;
	uint8_t CountSearchesByType(uint32_t type) const;
	void CountSearchesByType(CKadPreferences& preferences) const;
	void DeleteAllSearches();
	size_t GetCount() const { return m_searches.size(); }
	// The periodic step of every search; finished ones are deleted.
	void JumpStart();
	// A routing answer: to the search of the target, else dropped.
	void ProcessResponse(const CKadId128& target, const CI2PAddress& sender, const std::vector<CContact>& contacts);
	CSearch* Find(const CKadId128& target) const;
	// A list of search answers (payload at the target id): to the search
	// of the target, else dropped.
	void ProcessSearchResultList(CFileDataIO& in, const CI2PAddress& sender);
	// A publish acknowledgement (payload at the target id); false when no
	// search of the target runs (nothing more is read then).
	bool ProcessPublishResults(CFileDataIO& in, const CI2PAddress& sender);

private:
	using SearchMap = std::map<CKadId128, std::unique_ptr<CSearch>>;
	SearchMap::const_iterator FindById(uint32_t searchId) const;

	CKademlia* m_node;
	SearchMap m_searches;
};

} // namespace Kademlia

class CSearchManager {
public:
	// The map the static operations work on: the running node's, else the
	// standby one.
	static Kademlia::CSearchRegistry& Current();

	// A new search of the type for the target, with the next search id;
	// null when the target is searched already. With start it is
	// registered and started (the map owns it); without, it is only
	// prepared and belongs to the caller until RegisterAndStart.
	static CSearch* PrepareLookup(Kademlia::EKadSearchType type, bool start, const CKadId128& target);
	// Registers and starts a prepared search, taking it over. False when
	// its target is searched already: the search is then deleted.
	static bool RegisterAndStart(CSearch* search);
	// Starts a keyword search for the words of text (the first word is its
	// target) with the packed expression terms. The requested id is kept
	// when its upper 24 bits are all set, else the next id is taken.
	// Throws a text when the text has no word or the word is searched.
	static CSearch* PrepareFindKeywords(const wxString& text, const std::vector<uint8_t>& terms, uint32_t requestedId);
	static void StartNodeLookup(const CKadId128& id, bool complete);
	static bool HasSearchFor(const CKadId128& target);
	// Stops the first search (in target order) with the id: with delayed it
	// runs on until its next periodic step ends it, otherwise it is deleted
	// at once. An unknown id does nothing.
	static void StopSearchById(uint32_t searchId, bool delayed);
	// A registered search has the id (also while it is stopping).
	static bool IsSearching(uint32_t searchId);
	// The registered searches of the type (wrapping at 256).
	static uint8_t CountSearchesByType(uint32_t type);
	// Stores the counts of the types the preferences keep in them.
	static void CountSearchesByType(CKadPreferences& preferences);
	// Deletes every search (when Kademlia stops).
	static void DeleteAllSearches();

	// The next search id of the process (the first is 1); ids stay unique
	// across nodes and restarts until the counter wraps.
	static uint32_t NextSearchId();

	// Cuts text into keywords at blanks and ( ) [ ] { } < > , . _ - ! ? : ;
	// \ / and the double quote, drops words shorter than 3 UTF-8 bytes and
	// lowers the rest. Each word is appended to list; without
	// keepDuplicates an equal word already in the list is removed first.
	static void SplitKeywords(std::vector<wxString>& list, const wxString& text, bool keepDuplicates);
};
