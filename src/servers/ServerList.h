#pragma once

// The list of eD2k servers ("server.met", "staticservers.dat").

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

class CServerList {
public:
	// An empty list.
	CServerList();
	~CServerList();

	CServerList(const CServerList&) = delete;
	CServerList& operator=(const CServerList&) = delete;

	// Loads "server.met" and "staticservers.dat" from the configuration
	// folder.
	void Init();

	// Starts fetching a server list from the address; false when the fetch
	// could not be started.
	bool DownloadServerMet(const wxString& url);

	size_t GetServerCount() const;
	// Sums of the users and files of the servers without failures.
	void GetUserFileTotals(uint64_t& users, uint64_t& files) const;

	// Removes every server the IP filter blocks.
	void FilterServers();
};
