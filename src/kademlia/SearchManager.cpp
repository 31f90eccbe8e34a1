#include "kademlia/SearchManager.h"

#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/KadId128.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Search.h"

#include <algorithm>
#include <map>
#include <memory>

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

namespace {

// Owned searches by target, in target order.
using SearchMap = std::map<CKadId128, std::unique_ptr<CSearch>>;

SearchMap& Searches()
{
	static SearchMap searches;
	return searches;
}

// The last search id given; the first search gets 1. Never reset, so ids
// stay unique until the counter wraps.
uint32_t s_lastSearchId = 0;

// The types the Kademlia preferences keep counts of.
constexpr Kademlia::EKadSearchType COUNTED_TYPES[] = {
	Kademlia::FILE, Kademlia::STOREFILE, Kademlia::STOREKEYWORD, Kademlia::STORENOTES};

SearchMap::iterator FindById(uint32_t searchId)
{
	SearchMap& searches = Searches();
	return std::find_if(searches.begin(), searches.end(),
		[searchId](const SearchMap::value_type& entry) { return entry.second->GetSearchID() == searchId; });
}

} // namespace

CSearch* CSearchManager::PrepareLookup(Kademlia::EKadSearchType type, bool start, const CKadId128& target)
{
	if (Searches().count(target)) {
		return nullptr;
	}
	std::unique_ptr<CSearch> search(new CSearch());
	search->SetSearchType(type);
	search->SetTargetID(target);
	// Not wired yet: a STOREKEYWORD lookup is to be refused here while the
	// local index still marks the keyword as loaded; the index arrives with
	// the Kademlia node.
	search->SetSearchID(++s_lastSearchId);
	if (!start) {
		return search.release();
	}
	try {
		CSearch* started = search.get();
		Searches()[target] = std::move(search);
		started->Go();
		return started;
	} catch (const CEOFException& e) {
		Searches().erase(target);
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("CEOFException in CSearchManager::PrepareLookup: ") + e.what());
		return nullptr;
	} catch (...) {
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("Exception in CSearchManager::PrepareLookup"));
		Searches().erase(target);
		throw;
	}
}

bool CSearchManager::RegisterAndStart(CSearch* search)
{
	std::unique_ptr<CSearch> owned(search);
	if (!owned || Searches().count(owned->GetTarget())) {
		return false;
	}
	CSearch* started = owned.get();
	Searches()[started->GetTarget()] = std::move(owned);
	started->Go();
	return true;
}

void CSearchManager::StopSearchById(uint32_t searchId, bool delayed)
{
	const SearchMap::iterator it = FindById(searchId);
	if (it == Searches().end()) {
		return;
	}
	if (delayed) {
		it->second->BeginStopping();
	} else {
		Searches().erase(it);
	}
}

bool CSearchManager::IsSearching(uint32_t searchId)
{
	return FindById(searchId) != Searches().end();
}

uint8_t CSearchManager::CountSearchesByType(uint32_t type)
{
	uint8_t count = 0;
	for (const SearchMap::value_type& entry : Searches()) {
		if (entry.second->GetSearchType() == type) {
			++count;
		}
	}
	return count;
}

void CSearchManager::CountSearchesByType(CKadPreferences& preferences)
{
	for (Kademlia::EKadSearchType type : COUNTED_TYPES) {
		preferences.SetRunningSearches(type, CountSearchesByType(type));
	}
}

void CSearchManager::DeleteAllSearches()
{
	// Emptied before any search is deleted, so that a search's deletion
	// never meets a half-destroyed map.
	SearchMap old;
	old.swap(Searches());
	old.clear();
}
