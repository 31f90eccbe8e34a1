/*
 * Keeps a map from registry key to CSam and counts the references to each session. Create and Find
 * hand out a session with a reference already taken, Attach adds one, and each of them must be
 * matched by a Release; the last Release removes the entry, closes the session and has it deleted.
 * The key is also stored in the session, and Rename changes both together so that Release finds
 * the entry.
 */
#include "net/SamSessionRegistry.h"

#include "base/Random.h"
#include "net/Sam.h"

#include <map>
#include <mutex>
#include <set>

namespace {

struct Registry {
	// Recursive, because Release calls into the session while holding it, and the same thread may
	// then enter the registry again.
	std::recursive_mutex lock;
	std::map<wxString, CSam*> sessions;
	// Numbers the generated names; the first one ends in 1.
	uint64_t generatedNames = 0;
	// Session ids sent in a SESSION CREATE so far.
	std::set<wxString> claimedIds;
};

Registry& TheRegistry()
{
	static Registry registry;
	return registry;
}

const CSamLogged& RegistryLog()
{
	static const CSamLogged logged(SAM_AREA_SESSION);
	return logged;
}

} // namespace

CSam* CSamSessionRegistry::Create(const wxString& name, const wxString& options, wxEvtHandler* owner)
{
	Registry& registry = TheRegistry();
	std::lock_guard<std::recursive_mutex> lock(registry.lock);
	wxString key = name;
	if (key.empty()) {
		// Skips generated names that are in use: if a caller registered "temp_1" itself, the first
		// unnamed session becomes "temp_2".
		do {
			key = wxString::Format(wxT("temp_%lld"), static_cast<long long>(++registry.generatedNames));
		} while (registry.sessions.count(key) != 0);
	} else if (registry.sessions.count(key) != 0) {
		return nullptr;
	}
	// Receives the name as given, even when empty; the generated key goes only into m_registryKey.
	CSam* sam = new CSam(name, options);
	sam->m_registryKey = key;
	sam->m_owner = owner;
	sam->m_referenceCount = 1;
	registry.sessions[key] = sam;
	return sam;
}

CSam* CSamSessionRegistry::Find(const wxString& name)
{
	Registry& registry = TheRegistry();
	std::lock_guard<std::recursive_mutex> lock(registry.lock);
	CSam* sam = nullptr;
	if (name.empty()) {
		if (!registry.sessions.empty()) {
			// Smallest in string order, so "temp_10" comes before "temp_2".
			sam = registry.sessions.begin()->second;
		}
	} else {
		const auto it = registry.sessions.find(name);
		if (it != registry.sessions.end()) {
			sam = it->second;
		}
	}
	if (sam != nullptr) {
		// Counted under the same lock as the lookup, so no Release on another thread can drop the
		// last reference in between.
		++sam->m_referenceCount;
	}
	return sam;
}

void CSamSessionRegistry::Rename(CSam* sam, const wxString& newKey)
{
	if (sam == nullptr) {
		return;
	}
	Registry& registry = TheRegistry();
	std::lock_guard<std::recursive_mutex> lock(registry.lock);
	const auto it = registry.sessions.find(sam->m_registryKey);
	// Moves the entry only if it really belongs to this session; an unregistered one just gets the
	// new destination key below.
	if (!sam->m_registryKey.empty() && newKey != sam->m_registryKey && it != registry.sessions.end()
		&& it->second == sam) {
		const auto taken = registry.sessions.find(newKey);
		if (taken != registry.sessions.end()) {
			RegistryLog().SamLog(SAM_LOG_CRITICAL, wxT("A session with this destination is registered already"));
		} else {
			registry.sessions.erase(it);
			registry.sessions[newKey] = sam;
			// The entry and the key it is released under stay together.
			sam->m_registryKey = newKey;
		}
	}
	// Also set when newKey was taken: the session then stays registered under its old key.
	sam->m_destinationKey = newKey;
}

void CSamSessionRegistry::Attach(CSam* sam, wxEvtHandler* owner)
{
	if (sam == nullptr) {
		return;
	}
	Registry& registry = TheRegistry();
	std::lock_guard<std::recursive_mutex> lock(registry.lock);
	++sam->m_referenceCount;
	sam->m_owner = owner;
}

void CSamSessionRegistry::Release(CSam* sam, wxEvtHandler* owner)
{
	if (sam == nullptr) {
		return;
	}
	Registry& registry = TheRegistry();
	std::lock_guard<std::recursive_mutex> lock(registry.lock);
	// Only the current owner is cleared. If A creates the session, B attaches and A releases, B
	// remains owner and the count goes from 2 to 1.
	if (sam->m_owner == owner) {
		sam->m_owner = nullptr;
	}
	if (sam->m_referenceCount <= 0) {
		RegistryLog().SamLog(SAM_LOG_CRITICAL, wxT("A SAM session was released more often than it was held"));
		return;
	}
	if (--sam->m_referenceCount > 0) {
		return;
	}
	// The entry goes before Close, so a Find made while the session closes cannot return it.
	const auto it = registry.sessions.find(sam->m_registryKey);
	if (it != registry.sessions.end() && it->second == sam) {
		registry.sessions.erase(it);
	}
	sam->Close();
	sam->DeleteWhenUnused();
}

size_t CSamSessionRegistry::Count()
{
	Registry& registry = TheRegistry();
	std::lock_guard<std::recursive_mutex> lock(registry.lock);
	return registry.sessions.size();
}

wxString CSamSessionRegistry::ClaimId(const wxString& base)
{
	Registry& registry = TheRegistry();
	std::lock_guard<std::recursive_mutex> lock(registry.lock);
	// A random suffix: a router may still hold sessions of an earlier run
	// of the node under suffixes a counter would give again.
	wxString id = base;
	while (registry.claimedIds.count(id) != 0) {
		id = base + wxString::Format(wxT("_%08x"), static_cast<unsigned>(RandomUInt32()));
	}
	// Release does not remove ids from this set, so an id stays claimed after its session is gone.
	// A second claim of "node" gives something like "node_1a2b3c4d".
	registry.claimedIds.insert(id);
	return id;
}
