#pragma once

// The Kademlia searches. The keyword splitter is shared with the file
// records, whose names give the keywords they are published under.

#include <wx/string.h>

#include <vector>

class CSearchManager {
public:
	// Cuts text into keywords at blanks and ( ) [ ] { } < > , . _ - ! ? : ;
	// \ / and the double quote, drops words shorter than 3 UTF-8 bytes and
	// lowers the rest. Each word is appended to list; without
	// keepDuplicates an equal word already in the list is removed first.
	static void SplitKeywords(std::vector<wxString>& list, const wxString& text, bool keepDuplicates);
};
