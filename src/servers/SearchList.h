#pragma once

// The searches of the user and their results.
//
// A search is local (the connected eD2k server), global (that server, then
// the other known servers by datagram) or Kademlia. Starting one parses the
// search text and packs the expression with the criteria's file type, size,
// availability and extension conditions into the search request: the eD2k
// form for servers, the Kademlia form for keyword searches. Results from
// server answers, server datagrams, Kademlia hits and browsed clients'
// shared-file lists are filed under their search id, duplicates (same hash
// and size) merged, and announced to the GUI. Results that belong to no
// running search are dropped.
//
// Main thread only.

#include "app/NotifyHooks.h"
#include "base/Hash.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "base/I2PAddress.h"
#include "servers/SearchFile.h"
#include "servers/SearchResultUpdates.h"
#include "servers/ServerSearchReceiver.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

class CFileDataIO;
class CI2PAddress;
class CKadId128;
class CPeerClient;
class CProtocolPacket;

enum SearchType : uint32_t {
	LocalSearch = 0,
	GlobalSearch = 1,
	KadSearch = 2
};

struct SearchCriteria {
	// The expression typed by the user.
	wxString query;
	// Empty or "Any" for any type, else "Arc", "Audio", "Iso", "Image",
	// "Pro", "Doc" or "Video".
	wxString fileType;
	// Empty for any extension.
	wxString fileExtension;
	// 0 for none.
	uint64_t sizeMin = 0;
	uint64_t sizeMax = 0;
	uint32_t sourcesMin = 0;
};

// A server a global search may ask by datagram.
struct SearchServer {
	CI2PAddress destination;
	// The server's datagram flags: 0x02 takes OP_GLOBSEARCHREQ2, 0x02 with
	// 0x100 OP_GLOBSEARCHREQ3.
	uint32_t udpFlags = 0;
};

// What the search list needs of the server connection, the server list and
// Kademlia. The global-search members do nothing by default.
class ISearchNetwork {
public:
	virtual ~ISearchNetwork() = default;

	// A periodic 750 ms timer that calls CSearchList::OnGlobalSearchTick;
	// false when there is none to start.
	virtual bool StartGlobalSearchTimer() { return false; }
	virtual void StopGlobalSearchTimer() {}
	// The timer is running and its period has passed since the last round;
	// a true answer starts the next period.
	virtual bool IsGlobalSearchTimerDue() { return false; }
	// The queue of servers still to ask. Attaching fills it with every
	// server of the list and keeps it following additions and removals;
	// detaching empties it.
	virtual bool IsServerQueueAttached() { return false; }
	virtual void AttachServerQueue() {}
	virtual void DetachServerQueue() {}
	// Takes the next server out of the queue; false when it is empty.
	virtual bool TakeNextServer(SearchServer& /*server*/) { return false; }
	virtual size_t GetServerQueueSize() { return 0; }
	virtual size_t GetServerCount() { return 0; }
	// The connected server's destination; the null destination when none.
	virtual CI2PAddress GetConnectedServerDest() { return CI2PAddress(); }
	// Sends a datagram to a server through the server connection.
	virtual void SendServerDatagram(std::unique_ptr<CProtocolPacket> /*packet*/, const CI2PAddress& /*server*/) {}

	virtual bool IsServerConnected() = 0;
	virtual bool IsKademliaRunning() = 0;
	// Hands the search request to the connected server's socket.
	virtual void SendServerPacket(std::unique_ptr<CProtocolPacket> packet) = 0;
	// Starts a Kademlia keyword search for the text with the packed terms and
	// returns its search id; throws a wxString with the reason when it
	// cannot start.
	virtual uint32_t StartKadKeywordSearch(const wxString& text, const CMemFile& terms, uint32_t requestedId) = 0;
	// Stops the Kademlia search with the id (delayed: it ends by itself at
	// its next periodic step); an unknown id does nothing.
	virtual void StopKadSearch(uint32_t searchId, bool delayed) = 0;
};

class CSearchList : public ISearchResultUpdates, public VeskNotify::ISearchHooks, public IServerSearchReceiver {
public:
	// With null, the node's own server connection and Kademlia. The list
	// registers itself for result-status updates, as the search hooks and
	// as the receiver of the server sockets' search answers.
	explicit CSearchList(ISearchNetwork* network = nullptr);
	~CSearchList() override;

	CSearchList(const CSearchList&) = delete;
	CSearchList& operator=(const CSearchList&) = delete;

	// Which form PackSearchRequest writes.
	enum RequestForm {
		ServerRequest,
		KadRequest
	};

	// Starts a search. searchId is the id the caller chose; a Kademlia search
	// writes back the id it was given. Returns the empty text on success,
	// otherwise why nothing was started (parse errors each followed by
	// "\n").
	wxString StartSearch(uint32_t& searchId, SearchType type, const SearchCriteria& criteria);
	// Ends a global search; unless globalOnly also deletes the current
	// Kademlia search.
	void StopSearch(bool globalOnly = false);
	// The server connection is gone: a running local or global search ends
	// (the GUI hears that it was cut short and returns to idle). Kademlia
	// searches go on.
	void OnServerConnectionLost();
	// A new search id: one numbering for every search of the process, the
	// Kademlia searches' included, so that no two searches share an id.
	static uint32_t NextSearchId();
	// The connected server answered the search: a local search ends, a
	// global one goes on to the other servers, one every 750 ms.
	void OnLocalSearchFinished() override;
	// One round of a global search: the next server of the queue (not the
	// connected one) gets the request by datagram; the search ends when
	// none is left or the server connection is gone.
	void OnGlobalSearchTick();
	// Called by the core tick: runs the round of a global search when the
	// 750 ms period has passed.
	void ProcessGlobalSearchTimer();
	bool IsGlobalSearchRunning() const { return m_running && m_searchType == GlobalSearch; }
	// A server the last global search asked by datagram; its answers are
	// filed under that search even after the last round (they take seconds
	// over I2P), until another search starts or its results are deleted.
	bool ExpectsDatagramAnswerFrom(const CI2PAddress& server) const override;
	// The datagram a global search sends a server with these datagram flags.
	static std::unique_ptr<CProtocolPacket> MakeGlobalSearchDatagram(const CProtocolPacket& request, uint32_t udpFlags);
	// 0xFFFF a local search runs, 0xFFFE the Kademlia search finished, 0 no
	// search runs; a global search its percentage of servers asked.
	uint32_t GetSearchProgress() const;

	// The server's TCP search answer: a u32 count and that many result
	// entries. A malformed entry throws to the caller; entries before it
	// stay filed.
	void ReadServerSearchAnswer(const uint8_t* buffer, uint32_t length, const CI2PAddress& serverDest) override;
	// One result entry of a server datagram; filed only when the server was
	// asked by the last global search.
	void ReadServerDatagramAnswer(CFileDataIO& data, const CI2PAddress& serverDest) override;
	// A Kademlia keyword hit; dropped unless the id is a Kademlia search of
	// this list.
	void AddKadKeywordResult(const CKadId128& fileId, const wxString& name, uint32_t searchId, uint64_t size,
		const wxString& type, uint32_t publishInfo, const TagList& tags);
	// Whether a Kademlia keyword hit of the name fits the expression of the
	// search: its words checked against the words of the name with the
	// expression's AND, OR and NOT. False for an id that is no Kademlia
	// search of this list.
	bool KadKeywordHitMatches(uint32_t searchId, const wxString& fileName) const;
	// The same for a token list of the parser.
	static bool MatchesSearchTokens(const std::vector<wxString>& tokens, const wxString& fileName);
	// A browsed client's shared-file list: a u32 count and that many result
	// entries, filed under the client's own search id, which is returned
	// (0 without a client). A malformed entry throws to the caller.
	uint32_t AddClientFileList(
		const uint8_t* buffer, uint32_t length, const CPeerClient* client, const wxString& directory);
	// The search id of a browsed client's list (the same one each time).
	uint32_t GetClientListSearchId(const CPeerClient& client);

	// Files one result: dropped (false) when its size is 0 or above 2^38,
	// or, outside client lists, when its type does not fit the search's
	// type; merged into a result of the same hash and size; else added.
	bool AddResult(std::unique_ptr<CSearchFile> file, bool clientList);

	// The results of the search, in arrival order; empty for an unknown id.
	std::vector<CSearchFile*> GetSearchResults(uint32_t searchId) const;
	// Stops the Kademlia search of the id (delayed) and deletes its results;
	// the GUI takes its rows of them out first.
	void DeleteSearchResults(uint32_t searchId);
	// Asks for the download of the first result with the hash.
	void DownloadResultByHash(const CMD4Digest& hash, uint8_t category);
	// Every result with the hash recomputes its download status.
	void UpdateResultStatus(const CMD4Digest& hash) override;

	// The packed search request for the criteria, or null with the errors
	// of the parse in errors. tokens, when given, receives the parser's
	// token list. largeFiles is always set to false.
	static std::unique_ptr<CMemFile> PackSearchRequest(const SearchCriteria& criteria, bool& largeFiles,
		RequestForm form, std::vector<wxString>& errors, std::vector<wxString>* tokens = nullptr);

	// The current search: its id (-1 when none), type and whether a local or
	// global search runs.
	int64_t GetCurrentSearchId() const { return m_currentSearchId; }
	SearchType GetSearchType() const { return m_searchType; }
	bool IsSearchRunning() const { return m_running; }
	// The packed request a global search keeps for its datagram rounds;
	// null when none.
	const CProtocolPacket* GetGlobalSearchPacket() const { return m_globalPacket.get(); }
	const wxString& GetResultTypeFilter() const { return m_resultTypeFilter; }

	// ISearchHooks
	void SetKadSearchFinished() override { m_kadFinished = true; }
	void UpdateDownloadStatus(CSearchFile* result) override;

private:
	struct ResultKey {
		CMD4Digest hash;
		uint64_t size;
		bool operator==(const ResultKey& other) const { return size == other.size && hash == other.hash; }
	};
	struct ResultKeyHash {
		size_t operator()(const ResultKey& key) const;
	};
	struct SearchResults {
		std::vector<std::unique_ptr<CSearchFile>> files;
		// The first top-level result of each hash and size.
		std::unordered_map<ResultKey, CSearchFile*, ResultKeyHash> first;
	};

	// Reads count-prefixed result entries into the search.
	void ReadResultEntries(CFileDataIO& data, uint32_t searchId, const CI2PAddress& serverDest, bool clientList,
		const CPeerClient* client, const wxString& directory);
	// The search id a server answer belongs to; false when no local or
	// global search is current.
	bool GetServerSearchId(uint32_t& searchId) const;

	std::unique_ptr<ISearchNetwork> m_ownNetwork;
	ISearchNetwork* m_network;

	SearchType m_searchType = LocalSearch;
	bool m_running = false;
	int64_t m_currentSearchId = -1;
	std::unique_ptr<CProtocolPacket> m_globalPacket;
	// The last global search and the servers its rounds asked.
	int64_t m_datagramSearchId = -1;
	std::vector<CI2PAddress> m_askedServers;
	bool m_largeFiles = false;
	bool m_kadFinished = false;
	wxString m_resultTypeFilter;

	std::map<uint32_t, SearchResults> m_results;
	// The token lists of the Kademlia searches this list started.
	std::map<uint32_t, std::vector<wxString>> m_kadSearches;
	// Search ids of browsed clients' lists by the client's object id, taken
	// from a counter so that they never collide.
	std::map<uint32_t, uint32_t> m_clientListIds;
	uint32_t m_nextClientListId;
};
