#pragma once

// One search result: a file record (hash, name, size, tags) with the search
// it belongs to, the source that offered it and the server that named that
// source, and any further sources gathered from merged duplicates.
//
// Several results for one file (same hash and size) gather under one
// top-level result whose children are the distinct names the file was
// found under. A top-level result owns its children.
//
// A result entry on the wire (server answers, server datagrams, browsed
// clients' lists), little-endian:
//   file hash      16 bytes  MD4
//   destination    387 bytes the client offering the file (an invalid one
//                            is kept as the null destination)
//   tags           a tag list: TAG_FILENAME, TAG_FILESIZE, TAG_FILERATING,
//                  TAG_SOURCES, TAG_COMPLETE_SOURCES and any others

#include "base/Tag.h"
#include "ec/ECID.h"
#include "files/KnownFile.h"
#include "base/I2PAddress.h"

#include <cstdint>
#include <memory>
#include <vector>

class CFileDataIO;

// What the node already does with the file of a result.
enum SearchResultStatus : uint32_t {
	SEARCH_RESULT_NEW = 0,
	SEARCH_RESULT_KNOWN = 1,
	SEARCH_RESULT_DOWNLOADING = 2,
	SEARCH_RESULT_CANCELED = 3,
	SEARCH_RESULT_CANCELED_DOWNLOADING = 4
};

class CSearchFile : public CAbstractFile, public CECID {
public:
	struct Source {
		CI2PAddress destination;
		CI2PAddress serverDestination;
	};

	CSearchFile() = default;
	// Reads one result entry. Throws CInvalidPacket "No filename in search
	// result" for an entry without a name; a short entry throws
	// CEOFException from the reader.
	CSearchFile(const wxString& directory, CFileDataIO& data, uint32_t searchId, const CI2PAddress& serverDest,
		bool fromKademlia);
	// A result of the hash with the tags, offered by no known client (a
	// Kademlia hit). The same rules as for a read entry.
	CSearchFile(const CMD4Digest& hash, const TagList& tags, uint32_t searchId, bool fromKademlia);
	// Copies every field and the children (a new object id).
	CSearchFile(const CSearchFile& other);
	CSearchFile& operator=(const CSearchFile&) = delete;
	~CSearchFile() override;

	uint32_t GetSearchID() const { return m_searchId; }
	void SetSearchID(uint32_t id) { m_searchId = id; }

	// The source that offered the result; may be invalid.
	const CI2PAddress& GetClientDest() const { return m_clientDest; }
	void SetClientDest(const CI2PAddress& destination) { m_clientDest = destination; }
	const CI2PAddress& GetServerDest() const { return m_serverDest; }
	void SetServerDest(const CI2PAddress& destination) { m_serverDest = destination; }

	// Further sources gathered with the result.
	const std::vector<Source>& GetClients() const { return m_clients; }
	void AddClient(const Source& source) { m_clients.push_back(source); }

	// Appends a tag to the result's own tags.
	void AddTag(const CTag& tag) { m_tags.push_back(tag); }

	uint32_t GetSourceCount() const { return m_sourceCount; }
	uint32_t GetCompleteSourceCount() const { return m_completeSourceCount; }
	bool IsKademlia() const { return m_fromKademlia; }
	// The reported rating, 0 to 5.
	uint8_t GetRating() override { return m_rating; }
	uint8_t GetReportedRating() const { return m_rating; }
	// Kademlia publish info: bits 24-31 names, 16-23 publishers, 0-15 trust.
	uint32_t GetKadPublishInfo() const { return m_publishInfo; }
	void SetKadPublishInfo(uint32_t info) { m_publishInfo = info; }
	const wxString& GetDirectory() const { return m_directory; }
	uint32_t GetDownloadStatus() const { return m_downloadStatus; }

	CSearchFile* GetParent() const { return m_parent; }
	const std::vector<std::unique_ptr<CSearchFile>>& GetChildren() const { return m_children; }
	bool HasChildren() const { return !m_children.empty(); }
	bool IsExpanded() const { return m_expanded; }
	void SetExpanded(bool expanded) { m_expanded = expanded; }

	// Recomputes the download status from the downloads, the known files and
	// the canceled files, then refreshes the children.
	void UpdateDownloadStatus();

	// Files duplicate (same hash and size) under the top-level result: a
	// duplicate of the same name is merged into it (or into the child of
	// that name) and deleted; one of another name becomes a child. Takes
	// duplicate over in every case; a duplicate that cannot be filed
	// (different file, a parent or children of its own, result not
	// top-level) is deleted.
	static void AddDuplicate(CSearchFile* result, std::unique_ptr<CSearchFile> duplicate);

private:
	void ApplyTags();
	static void MergeDuplicate(CSearchFile& target, const CSearchFile& duplicate);
	static void RecomputeParent(CSearchFile& result);
	static void AddClientSource(CSearchFile& result, const CI2PAddress& client, const CI2PAddress& server);

	CSearchFile* m_parent = nullptr;
	std::vector<std::unique_ptr<CSearchFile>> m_children;
	bool m_expanded = false;
	uint32_t m_searchId = 0;
	uint32_t m_sourceCount = 0;
	uint32_t m_completeSourceCount = 0;
	bool m_fromKademlia = false;
	uint32_t m_downloadStatus = SEARCH_RESULT_NEW;
	wxString m_directory;
	std::vector<Source> m_clients;
	CI2PAddress m_clientDest;
	CI2PAddress m_serverDest;
	uint32_t m_publishInfo = 0;
};
