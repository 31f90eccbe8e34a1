#include "kademlia/SearchManager.h"

#include <algorithm>

namespace {

bool IsKeywordSeparator(wxUniChar c)
{
	static const wxString separators(wxT(" ()[]{}<>,._-!?:;\\/\""));
	return separators.Find(c) != wxNOT_FOUND;
}

void AddWord(std::vector<wxString>& list, const wxString& token, bool keepDuplicates)
{
	if (token.utf8_str().length() < 3) {
		return;
	}
	const wxString word = token.Lower();
	if (!keepDuplicates) {
		list.erase(std::remove(list.begin(), list.end(), word), list.end());
	}
	list.push_back(word);
}

} // namespace

void CSearchManager::SplitKeywords(std::vector<wxString>& list, const wxString& text, bool keepDuplicates)
{
	wxString token;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		if (IsKeywordSeparator(*it)) {
			AddWord(list, token, keepDuplicates);
			token.clear();
		} else {
			token += *it;
		}
	}
	AddWord(list, token, keepDuplicates);
}
