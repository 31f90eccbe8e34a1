#include "kademlia/Kademlia.h"

#include "kademlia/KadPreferences.h"
#include "kademlia/SearchManager.h"

// The routing tree, searches and the UDP listener arrive with Kademlia;
// until then the node never starts and the facade reports it stopped.

void CKademlia::Start() {}

void CKademlia::Stop()
{
	CSearchManager::DeleteAllSearches();
}

void CKademlia::Process()
{
	if (CKadPreferences* preferences = GetPreferences()) {
		CSearchManager::CountSearchesByType(*preferences);
	}
}

bool CKademlia::IsRunning()
{
	return false;
}

bool CKademlia::IsConnected()
{
	return false;
}

CKadPreferences* CKademlia::GetPreferences()
{
	return nullptr;
}

void CKademlia::EnsurePreferences()
{
	// Filled in with the node: loads "preferencesKad.dat" once.
}

uint32_t CKademlia::GetUserEstimate()
{
	// Filled in with the routing zone's estimate.
	return 0;
}

uint32_t CKademlia::GetFileEstimate()
{
	// Filled in with the routing zone's estimate.
	return 0;
}
