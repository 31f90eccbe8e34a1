#include "kademlia/Kademlia.h"

#include "kademlia/KadPreferences.h"

// The routing tree, searches and the UDP listener arrive with Kademlia;
// until then the node never starts and the facade reports it stopped.

void CKademlia::Start() {}

void CKademlia::Stop() {}

void CKademlia::Process() {}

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
