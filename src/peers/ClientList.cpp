#include "peers/ClientList.h"

CClientList::CClientList() = default;

CClientList::~CClientList() = default;

void CClientList::Process()
{
	// Ban expiry and client upkeep arrive with the peer clients.
}

void CClientList::DeleteAll()
{
	// Deleting the clients arrives with the peer clients.
}

void CClientList::FilterClientsByIP()
{
	// Filtering arrives with the peer clients and the IP filter.
}
