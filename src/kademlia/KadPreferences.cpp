#include "kademlia/KadPreferences.h"

#include "kademlia/KadSearchType.h"

// preferencesKad.dat and the node's own id arrive with Kademlia.

CKadPreferences::CKadPreferences() = default;

CKadPreferences::~CKadPreferences() = default;

int CKadPreferences::RunningSearchSlot(uint32_t type)
{
	switch (type) {
		case Kademlia::FILE: return 0;
		case Kademlia::STOREFILE: return 1;
		case Kademlia::STOREKEYWORD: return 2;
		case Kademlia::STORENOTES: return 3;
		default: return -1;
	}
}

uint8_t CKadPreferences::GetRunningSearches(uint32_t type) const
{
	const int slot = RunningSearchSlot(type);
	return slot < 0 ? 0 : m_runningSearches[slot];
}

void CKadPreferences::SetRunningSearches(uint32_t type, uint8_t count)
{
	const int slot = RunningSearchSlot(type);
	if (slot >= 0) {
		m_runningSearches[slot] = count;
	}
}
