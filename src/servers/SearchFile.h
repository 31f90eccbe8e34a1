#pragma once

// One search result: a file record (hash, name, size, tags) with the search
// it belongs to, the source that offered it and the server that named that
// source, and any further sources listed with it.

#include "files/KnownFile.h"
#include "base/I2PAddress.h"

#include <cstdint>
#include <vector>

class CSearchFile : public CAbstractFile {
public:
	struct Source {
		CI2PAddress destination;
		CI2PAddress serverDestination;
	};

	CSearchFile() = default;
	CSearchFile(const CSearchFile& other) = default;

	uint32_t GetSearchID() const { return m_searchId; }
	void SetSearchID(uint32_t id) { m_searchId = id; }

	// The source that offered the result; may be invalid.
	const CI2PAddress& GetClientDest() const { return m_clientDest; }
	void SetClientDest(const CI2PAddress& destination) { m_clientDest = destination; }
	const CI2PAddress& GetServerDest() const { return m_serverDest; }
	void SetServerDest(const CI2PAddress& destination) { m_serverDest = destination; }

	// Further sources named with the result.
	const std::vector<Source>& GetClients() const { return m_clients; }
	void AddClient(const Source& source) { m_clients.push_back(source); }

	// Appends a tag to the result's own tags.
	void AddTag(const CTag& tag) { m_tags.push_back(tag); }


private:
	uint32_t m_searchId = 0;
	CI2PAddress m_clientDest;
	CI2PAddress m_serverDest;
	std::vector<Source> m_clients;
};
