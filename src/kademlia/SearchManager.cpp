/*
 * Holds the running searches in a map keyed by target, so a registry has at most one search per
 * target, and an incoming answer finds its search by the target it carries. The registry owns what
 * is in the map: a search enters it before Go is called and is destroyed when its entry is erased,
 * be it by the periodic step, a stop by id or a failed start. Pointers handed out for started
 * searches are therefore borrowed. The static CSearchManager functions forward to the registry of
 * the current node, or to a standby one when no node exists, while the id counter is shared by all
 * registries.
 */
#include "kademlia/SearchManager.h"

#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/KadId128.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/Indexed.h"
#include "kademlia/Search.h"
#include "kademlia/KadLog.h"
#include "base/I2PAddress.h"
#include "base/FileDataIO.h"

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
	// The length is counted in UTF-8 bytes, not characters: "ab" is dropped, while a single
	// character that takes three bytes is kept. Empty tokens between adjacent separators end here
	// too.
	if (token.utf8_str().length() < 3) {
		return;
	}
	const wxString word = token.Lower();
	if (!keepDuplicates) {
		// Removing the earlier copy moves a repeated word to the end: "foo bar foo" becomes bar,
		// foo. Callers that depend on the first word must keep duplicates.
		list.erase(std::remove(list.begin(), list.end(), word), list.end());
	}
	list.push_back(word);
}

} // namespace

// Appends to the list without clearing it, so words already there stay and, without
// keepDuplicates, take part in the duplicate removal.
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
	// The last word has no separator behind it and is added here.
	AddWord(list, token, keepDuplicates);
}

namespace {

// The last search id given; the first search gets 1. Never reset, so ids
// stay unique until the counter wraps.
uint32_t s_lastSearchId = 0;

// The types the Kademlia preferences keep counts of.
constexpr Kademlia::EKadSearchType COUNTED_TYPES[] = {
	Kademlia::FILE, Kademlia::STOREFILE, Kademlia::STOREKEYWORD, Kademlia::NOTES, Kademlia::STORENOTES};

} // namespace

uint32_t CSearchManager::NextSearchId()
{
	return ++s_lastSearchId;
}

namespace Kademlia {

CSearchRegistry::CSearchRegistry(CKademlia* node)
	: m_node(node)
{
}

CSearchRegistry::~CSearchRegistry()
{
	DeleteAllSearches();
}

// A linear scan, since the map is ordered by target and not by id.
CSearchRegistry::SearchMap::const_iterator CSearchRegistry::FindById(uint32_t searchId) const
{
	// Node lookups take no id: they keep the unset id 0xFFFFFFFF, which is
	// also the id of remote control's keyword search, and are never found by
	// it (stopping one would end the self lookup that allows publishing).
	return std::find_if(m_searches.begin(), m_searches.end(), [searchId](const SearchMap::value_type& entry) {
		const uint32_t type = entry.second->GetSearchType();
		return entry.second->GetSearchID() == searchId && type != NODE && type != NODECOMPLETE && type != NODESPECIAL;
	});
}

// Ownership of the result depends on start. With start the registry keeps the search and the
// pointer is borrowed; without it the search is not in the map and belongs to the caller, who can
// hand it to RegisterAndStart. Null means that the target is already being searched, that the
// index does not allow the store yet, or that the start hit a CEOFException; other exceptions pass
// on after the entry is removed.
CSearch* CSearchRegistry::PrepareLookup(EKadSearchType type, bool start, const CKadId128& target)
{
	if (m_searches.count(target)) {
		return nullptr;
	}
	std::unique_ptr<CSearch> search(new CSearch());
	search->SetNode(m_node);
	search->SetSearchType(type);
	search->SetTargetID(target);
	// A keyword the index still marks as loaded is not published again yet.
	if (type == STOREKEYWORD && m_node && !m_node->Indexed().IsStoreAllowed(target)) {
		return nullptr;
	}
	search->SetSearchID(CSearchManager::NextSearchId());
	if (!start) {
		return search.release();
	}
	try {
		// The raw pointer is taken first because the move leaves the owning one empty.
		CSearch* started = search.get();
		m_searches[target] = std::move(search);
		started->Go();
		return started;
	} catch (const CEOFException& e) {
		m_searches.erase(target);
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("CEOFException in CSearchManager::PrepareLookup: ") + e.what());
		return nullptr;
	} catch (...) {
		AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxT("Exception in CSearchManager::PrepareLookup"));
		m_searches.erase(target);
		throw;
	}
}

// The first word alone decides the target, by its hash; the full word list goes to the search,
// which holds every hit against it. Failures are thrown as wxString texts for the caller, with the
// map entry already removed if the start had begun.
CSearch* CSearchRegistry::PrepareFindKeywords(const wxString& text, const std::vector<uint8_t>& terms,
	uint32_t requestedId)
{
	std::vector<wxString> words;
	// Duplicates are kept so that the first word typed stays first: with removal, "foo bar foo"
	// would search under bar instead of foo.
	CSearchManager::SplitKeywords(words, text, true);
	if (words.empty()) {
		throw wxString(wxT("Kademlia: search keyword too short"));
	}
	AddLogLineNS(wxString::Format(wxT("Keyword for search: %s"), words.front()));
	CKadId128 target;
	CKademlia::KeywordHash(words.front(), target);
	if (m_searches.count(target)) {
		throw wxString(wxT("Kademlia: Search keyword is already on search list: ")) + words.front();
	}
	std::unique_ptr<CSearch> search(new CSearch());
	search->SetNode(m_node);
	search->SetSearchType(KEYWORD);
	search->SetTargetID(target);
	search->SetWords(words);
	search->SetSearchTerms(terms);
	// Requested ids from 0xFFFFFF00 to 0xFFFFFFFF are taken over as they are; any other value,
	// such as 0 or 5, is replaced by the next counter value.
	search->SetSearchID((requestedId & 0xFFFFFF00u) == 0xFFFFFF00u ? requestedId : CSearchManager::NextSearchId());
	CSearch* started = search.get();
	try {
		m_searches[target] = std::move(search);
		started->Go();
	} catch (const CEOFException& e) {
		m_searches.erase(target);
		throw wxString(wxT("CEOFException in Kademlia::CSearchManager::PrepareFindKeywords: ")) + e.what();
	} catch (const CInvalidPacket& e) {
		m_searches.erase(target);
		throw wxString(wxT("CInvalidPacket exception in Kademlia::CSearchManager::PrepareFindKeywords: ")) + e.what();
	} catch (...) {
		m_searches.erase(target);
		throw;
	}
	return started;
}

// Takes ownership in every case: when the target is already in the map, the search passed in is
// deleted and the caller's pointer is dead after the false. The id is left as the caller set it.
bool CSearchRegistry::RegisterAndStart(CSearch* search)
{
	std::unique_ptr<CSearch> owned(search);
	if (!owned || m_searches.count(owned->GetTarget())) {
		return false;
	}
	CSearch* started = owned.get();
	started->SetNode(m_node);
	m_searches[started->GetTarget()] = std::move(owned);
	started->Go();
	return true;
}

void CSearchRegistry::StartNodeLookup(const CKadId128& id, bool complete)
{
	if (m_searches.count(id)) {
		return;
	}
	std::unique_ptr<CSearch> search(new CSearch());
	search->SetSearchType(complete ? NODECOMPLETE : NODE);
	search->SetTargetID(id);
	RegisterAndStart(search.release());
}

// Without delay the search is destroyed inside this call, so pointers to it become invalid at
// once; with delay it stays in the map and can still take answers until JumpStart removes it. An
// unknown id is ignored.
void CSearchRegistry::StopSearchById(uint32_t searchId, bool delayed)
{
	const SearchMap::const_iterator it = FindById(searchId);
	if (it == m_searches.end()) {
		return;
	}
	if (delayed) {
		it->second->BeginStopping();
	} else {
		m_searches.erase(it);
	}
}

bool CSearchRegistry::IsSearching(uint32_t searchId) const
{
	return FindById(searchId) != m_searches.end();
}

uint8_t CSearchRegistry::CountSearchesByType(uint32_t type) const
{
	uint8_t count = 0;
	for (const SearchMap::value_type& entry : m_searches) {
		if (entry.second->GetSearchType() == type) {
			++count;
		}
	}
	return count;
}

void CSearchRegistry::CountSearchesByType(CKadPreferences& preferences) const
{
	// Runs over the whole map once per counted type and writes a zero for types without a search,
	// so old counts do not linger.
	for (EKadSearchType type : COUNTED_TYPES) {
		preferences.SetRunningSearches(type, CountSearchesByType(type));
	}
}

void CSearchRegistry::JumpStart()
{
	// Finished targets are collected first and erased after the loop, because erasing the current
	// entry would invalidate the iterator the loop stands on.
	std::vector<CKadId128> finished;
	for (const SearchMap::value_type& entry : m_searches) {
		if (!entry.second->JumpStart()) {
			finished.push_back(entry.first);
		}
	}
	for (const CKadId128& target : finished) {
		m_searches.erase(target);
	}
}

void CSearchRegistry::ProcessSearchResultList(CFileDataIO& in, const CI2PAddress& sender)
{
	// Reading the target moves the stream to the payload behind it, which is where the search goes
	// on reading.
	const CKadId128 target = in.ReadUInt128();
	CSearch* search = Find(target);
	if (!search) {
		KAD_DEBUG(LOGCAT_KAD_SEARCH, wxT("Search results for an unknown search from ") + sender.GetShortHexText());
		return;
	}
	search->ProcessSearchResultList(in, &sender);
}

// The result tells the caller whether a search for the target was there to take the
// acknowledgement, not whether the search counted it.
bool CSearchRegistry::ProcessPublishResults(CFileDataIO& in, const CI2PAddress& sender)
{
	const CKadId128 target = in.ReadUInt128();
	CSearch* search = Find(target);
	if (!search) {
		KAD_DEBUG(LOGCAT_KAD_PUBLISHING, wxT("Publish answer for an unknown search from ") + sender.GetShortHexText());
		return false;
	}
	search->ProcessPublishResult(in, &sender);
	return true;
}

CSearch* CSearchRegistry::Find(const CKadId128& target) const
{
	const SearchMap::const_iterator it = m_searches.find(target);
	return it == m_searches.end() ? nullptr : it->second.get();
}

void CSearchRegistry::ProcessResponse(const CKadId128& target, const CI2PAddress& sender,
	const std::vector<CContact>& contacts)
{
	CSearch* search = Find(target);
	if (!search) {
		// Answers that arrive after their search was erased end here and are dropped with a log
		// line.
		KAD_DEBUG(LOGCAT_KAD_SEARCH, wxString::Format(wxT("CSearchManager::ProcessResponse : Search for %s from %s either never existed or receiving late results"),
			target.HexText(), sender.GetShortHexText()));
		return;
	}
	search->HandleRoutingAnswer(sender, contacts);
}

void CSearchRegistry::DeleteAllSearches()
{
	// Emptied before any search is deleted, so that a search's deletion
	// never meets a half-destroyed map.
	SearchMap old;
	old.swap(m_searches);
	old.clear();
}

} // namespace Kademlia

// Resolved anew on each call: a search registered in the standby registry is no longer found
// through these functions once a node instance exists. The standby is created on first use and
// lets callers work without checking for a node.
Kademlia::CSearchRegistry& CSearchManager::Current()
{
	if (CKademlia* node = CKademlia::GetInstance()) {
		return node->GetSearches();
	}
	static Kademlia::CSearchRegistry standby;
	return standby;
}

CSearch* CSearchManager::PrepareLookup(Kademlia::EKadSearchType type, bool start, const CKadId128& target)
{
	return Current().PrepareLookup(type, start, target);
}

bool CSearchManager::RegisterAndStart(CSearch* search)
{
	return Current().RegisterAndStart(search);
}

void CSearchManager::StartNodeLookup(const CKadId128& id, bool complete)
{
	Current().StartNodeLookup(id, complete);
}

bool CSearchManager::HasSearchFor(const CKadId128& target)
{
	return Current().HasSearchFor(target);
}

CSearch* CSearchManager::PrepareFindKeywords(const wxString& text, const std::vector<uint8_t>& terms,
	uint32_t requestedId)
{
	return Current().PrepareFindKeywords(text, terms, requestedId);
}

void CSearchManager::StopSearchById(uint32_t searchId, bool delayed)
{
	Current().StopSearchById(searchId, delayed);
}

bool CSearchManager::IsSearching(uint32_t searchId)
{
	return Current().IsSearching(searchId);
}

uint8_t CSearchManager::CountSearchesByType(uint32_t type)
{
	return Current().CountSearchesByType(type);
}

void CSearchManager::CountSearchesByType(CKadPreferences& preferences)
{
	Current().CountSearchesByType(preferences);
}

void CSearchManager::DeleteAllSearches()
{
	Current().DeleteAllSearches();
}
