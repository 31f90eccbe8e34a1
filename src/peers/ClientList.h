#pragma once

// The client list: every peer client the node knows, with the bans and the
// dead-source registry. Created empty at start-up, kept until exit.
//
// Clients are indexed three ways, each entry holding a counted reference:
// by user hash (clients with a valid hash), by the destination code of the
// peer destination (non-zero codes only) and by the user-id destination
// code (every listed client; the walks over all clients use this one).
// Main thread only.

#include "files/CorruptionBlackBox.h"
#include "peers/CountedValue.h"
#include "peers/PeerClient.h"

class CClientTCPSocket;

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

class CClientList {
public:
	// A ban lasts this long (milliseconds of GetMillisecondTicks).
	static constexpr uint32_t BanTime = 10000;

	CClientList();
	// Releases every client reference still held.
	~CClientList();

	CClientList(const CClientList&) = delete;
	CClientList& operator=(const CClientList&) = delete;

	// Lists a new client (list state 0, which becomes 1); nothing for any
	// other state.
	void AddClient(CPeerClient* client);
	// Takes the client out of every map, dropping the list's references
	// (which may delete it). True when it was listed.
	bool RemoveClient(CPeerClient* client);
	size_t GetClientCount() const { return m_byUserId->size(); }
	// Every listed client, by user-id destination code.
	const std::multimap<uint32_t, CClientRef>& GetClientsByUserId() const { return m_byUserId; }
	// Changes with every change of that map; with the list's serial (no
	// other list of the process had it) the same two give the same clients
	// in the same order.
	uint64_t GetSerial() const { return m_serial; }
	uint64_t GetUserIdMapChangeCount() const { return m_byUserIdChanges; }

	// Re-filing of a listed client whose key changes (the client calls
	// these): out of the map under its current key, back in under the new.
	void RemoveFromPeerDestMap(CPeerClient* client);
	void AddToPeerDestMap(CPeerClient* client);
	void RemoveFromUserIdMap(CPeerClient* client);
	void AddToUserIdMap(CPeerClient* client);

	// The listed client that is the same remote user: the same peer
	// destination, or under its code the same UDP destination (whole
	// destinations compared), or the same valid user hash; null when none.
	CPeerClient* FindMatchingClient(const CPeerClient& client) const;
	// A hello arrived on socket for *client (new, or already known): when a
	// known client is the same user, the socket goes over to it, the new
	// client is destroyed and *client becomes the known one (true). False
	// when there is none, or when the known one is connected elsewhere
	// (*refused is set then): the new client stays a client of its own.
	bool AttachToKnownClient(CPeerClient*& client, CClientTCPSocket* socket, bool* refused = nullptr);
	// Another listed client with the client's user hash is connected at
	// another destination and holds the hash itself (not merely claiming
	// it the same way).
	bool IsHashHeldElsewhere(const CPeerClient& client) const;
	std::vector<CClientRef> GetClientsByUserHash(const CMD4Digest& hash) const;
	// The first listed client under the peer-destination code, or null.
	CPeerClient* FindByDestCode(uint32_t code) const;
	// Every known client whose peer destination has the code.
	std::vector<CClientRef> GetClientsByDestCode(uint32_t code) const;
	CPeerClient* FindByECID(uint32_t ecid) const;

	// Remembers that the client's user hash was seen on its destination
	// code.
	void TrackClient(const CPeerClient& client);
	void TrackClient(const CPeerClient& client, uint32_t now);
	bool IsTracked(uint32_t code) const { return m_tracked.count(code) != 0; }
	// Distinct user hashes seen on the code (0 when it is not tracked).
	size_t GetTrackedCount(uint32_t code) const;
	// The first user hash tracked on the code is another than hash.
	bool IsTrackedUnderOtherHash(uint32_t code, const CMD4Digest& hash) const;

	// Bans the code from now (again: from now), counted as a banned client.
	void BanAddress(uint32_t code);
	void BanAddress(uint32_t code, uint32_t now);
	// True while the ban lasts; an expired ban is forgotten.
	bool IsAddressBanned(uint32_t code);
	// Lifts the ban of the code, when there is one.
	void UnbanAddress(uint32_t code);
	bool IsAddressBanned(uint32_t code, uint32_t now);
	size_t GetBanCount() const { return m_banned.size(); }

	// Sends a chat message to the peer at the destination, making and
	// listing a client for it when none is known; the client's send result
	// (true: sent now).
	bool SendChatMessage(const CI2PAddress& destination, const wxString& text);

	// The registry of sources found dead, shared by every download.
	CDeadSourceRegistry& GetDeadSourceRegistry() { return m_deadSources; }
	// The Kademlia buddy's state (2 = connected); nothing sets it yet.
	uint8_t GetBuddyStatus() const { return m_buddyStatus; }

	// Once a second while the network is ready: expires bans, trims the
	// tracked clients and drops unused known clients.
	void Process();
	void Process(uint32_t now);

	// At shutdown: deletes every client.
	void DeleteAll();

	// Disconnects and deletes every connected client the IP filter blocks.
	void FilterClientsByIP();

private:
	typedef std::multimap<uint32_t, CClientRef> CodeMap;

	// Erases the entry of the client under the key; true when found.
	static bool EraseFrom(CodeMap& map, uint32_t key, const CPeerClient* client);
	bool EraseFromHashMap(const CPeerClient* client);
	// Counts one ban less in the statistics.
	static void UncountBan();
	// Deletes the known clients that do nothing any more.
	void SweepIdleClients(uint32_t now);

	std::multimap<CMD4Digest, CClientRef> m_byUserHash;
	CodeMap m_byPeerDest;
	// This list among the lists of the process (counted from 1).
	const uint64_t m_serial;
	uint64_t m_byUserIdChanges = 0;
	CCountedValue<CodeMap, uint64_t> m_byUserId{m_byUserIdChanges};
	// Destination code -> tick of the ban.
	std::map<uint32_t, uint32_t> m_banned;
	// The ticks of the last sweeps and clean-up; empty until the first, which
	// runs at the first Process, whenever the tick counter started.
	std::optional<uint32_t> m_lastBanSweep;
	// What was seen on one destination code.
	struct TrackedClientRecord {
		// The user hashes, first seen first; each once.
		std::vector<CMD4Digest> userHashes;
		// Tick of the last tracking.
		uint32_t tick = 0;
	};
	std::map<uint32_t, TrackedClientRecord> m_tracked;
	std::optional<uint32_t> m_lastTrackedSweep;
	std::optional<uint32_t> m_lastCleanUp;
	CDeadSourceRegistry m_deadSources{false};
	CClientRef m_buddy;
	uint8_t m_buddyStatus = 0;
};

// What the corruption black box needs of the client list, over the
// application's client list (g_app->clientList); every call does nothing
// while there is none.
class CClientListBlackBoxClients : public CCorruptionBlackBoxClients {
public:
	bool FindClient(uint32_t code, wxString& fullInfo, wxString& shortInfo) override;
	void TrackClient(uint32_t code) override;
	void BanClient(uint32_t code) override;
	void BanAddress(uint32_t code) override;

private:
	static CClientList* GetList();
};
