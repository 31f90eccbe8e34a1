#pragma once

// The Kademlia searches: one process-wide map from target id to search,
// at most one search per target, owning its searches. All operations are
// static and run on the main thread. The keyword splitter is shared with
// the file records, whose names give the keywords they are published under.

#include "kademlia/KadSearchType.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

class CKadId128;
class CKadPreferences;
class CSearch;

class CSearchManager {
public:
	// A new search of the type for the target, with the next search id;
	// null when the target is searched already. With start it is
	// registered and started (the map owns it); without, it is only
	// prepared and belongs to the caller until RegisterAndStart.
	static CSearch* PrepareLookup(Kademlia::EKadSearchType type, bool start, const CKadId128& target);
	// Registers and starts a prepared search, taking it over. False when
	// its target is searched already: the search is then deleted.
	static bool RegisterAndStart(CSearch* search);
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

	// Cuts text into keywords at blanks and ( ) [ ] { } < > , . _ - ! ? : ;
	// \ / and the double quote, drops words shorter than 3 UTF-8 bytes and
	// lowers the rest. Each word is appended to list; without
	// keepDuplicates an equal word already in the list is removed first.
	static void SplitKeywords(std::vector<wxString>& list, const wxString& text, bool keepDuplicates);
};
