#include "servers/ServerList.h"

CServerList::CServerList() = default;

CServerList::~CServerList() = default;

void CServerList::Init()
{
	// Reading server.met arrives with the server list.
}

bool CServerList::DownloadServerMet(const wxString&)
{
	// The server-list fetch arrives with the server list and HTTP fetches.
	return false;
}

size_t CServerList::GetServerCount() const
{
	return 0;
}

void CServerList::GetUserFileTotals(uint64_t& users, uint64_t& files) const
{
	// The per-server counts arrive with the server list.
	users = 0;
	files = 0;
}

void CServerList::FilterServers()
{
	// Filtering arrives with the server list and the IP filter.
}
