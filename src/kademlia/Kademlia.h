#pragma once

// The Kademlia facade and node.
//
// A CKademlia object is one running Kademlia node: it owns the node's
// preferences, its routing tree with the tree's shared state (the node
// context), and its searches, and it takes its clock, its datagram sender,
// its files and its view of the program (own destinations, IP filter,
// settings) from the environment it is built with. Building a node starts
// it (preferencesKad.dat and nodes.dat are read); destroying it stops it
// (both are written). Any number of nodes can live in one process.
//
// The static operations are the program's facade: they start, stop and run
// the one node of the program, which is reached through GetInstance while
// it runs.

#include "base/KadId128.h"
#include "kademlia/NodeContext.h"
#include "kademlia/RoutingZone.h"
#include "base/I2PAddress.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <vector>

class CKadPreferences;

namespace Kademlia {
class CIndexed;
class CKademliaUDPListener;
class CSearchRegistry;
struct KadUDPKey;
}

class CKademlia {
public:
	// ---- The program's node

	// Starts the program's node with the program's preferences (created
	// when there are none); nothing when it runs.
	static void Start();
	static void Start(CKadPreferences* preferences);
	static void Stop();
	// The node's work of one second, while it runs.
	static void Process();
	// Bootstraps from a destination the user or a peer gave.
	static void Bootstrap(const CI2PAddress& destination);
	// The entry of every Kademlia datagram the client UDP socket received:
	// the plain datagram (protocol byte 5, opcode, payload; obfuscation
	// removed and a packed one inflated), its authenticated sender, whether
	// the receiver key it carried is the one this node gives that sender,
	// and the sender's key {value, code of the own public destination}.
	// Nothing while no node runs. Errors are logged and passed on.
	static void ProcessPacket(const uint8_t* data, uint32_t length, const CI2PAddress& sender,
		bool validReceiverKey, const Kademlia::KadUDPKey& senderKey);
	static Kademlia::CKademliaUDPListener* GetUDPListener();

	static bool IsRunning();
	// Running, and a Kademlia packet was received less than 1200 s ago.
	static bool IsConnected();
	static CKademlia* GetInstance();

	// The running node's objects; null when not running.
	static CKadPreferences* GetPreferences();
	static Kademlia::CRoutingZone* GetRoutingZone();
	// The running node's local index of sources, keywords, notes and load.
	static Kademlia::CIndexed* GetIndexed();
	// Creates the program's preferences instance when there is none yet
	// (before the network starts).
	static void EnsurePreferences();

	// Estimates of the network's users and files; 0 when not running.
	static uint32_t GetUserEstimate();
	static uint32_t GetFileEstimate();
	// Nothing assigns the node a destination of its own: always the null
	// destination.
	static CI2PAddress GetOwnDestination();
	static bool InLANMode() { return false; }
	static bool IsFirewalled() { return false; }
	// The target id of a keyword: the MD4 of its UTF-8 bytes up to the
	// first NUL, read big-endian.
	static void KeywordHash(const wxString& keyword, CKadId128& id);

	// The environment of the program's node: the system clock, the
	// program's configuration folder, destinations, IP filter and settings,
	// and the statistics and GUI as observer.
	static Kademlia::KadNodeEnvironment ProgramEnvironment();

	// ---- One node

	// Starts a node with its environment; it takes over the preferences
	// (null: preferences of its own in the environment's folder).
	CKademlia(const Kademlia::KadNodeEnvironment& environment, CKadPreferences* preferences = nullptr);
	// Stops it: searches deleted, nodes.dat and preferencesKad.dat written.
	~CKademlia();
	CKademlia(const CKademlia&) = delete;
	CKademlia& operator=(const CKademlia&) = delete;

	// One second's work: search counts, estimates, the self lookup, the
	// zone timers, merging and the bootstrap list.
	void ProcessNode();
	// A bootstrap from a destination: true when an attempt was made (at
	// most one a minute, and none once connected with contacts).
	bool BootstrapNode(const CI2PAddress& destination);
	bool IsNodeConnected() const;
	// This node's datagram entry (see the static one).
	void ProcessNodePacket(const uint8_t* data, uint32_t length, const CI2PAddress& sender, bool validReceiverKey,
		const Kademlia::KadUDPKey& senderKey);
	Kademlia::CKademliaUDPListener* Listener() { return m_listener.get(); }

	CKadPreferences& Preferences() { return *m_preferences; }
	const CKadPreferences& Preferences() const { return *m_preferences; }
	Kademlia::CNodeContext& Context() { return *m_context; }
	Kademlia::CRoutingZone& RoutingZone() { return *m_routingZone; }
	Kademlia::CSearchRegistry& GetSearches() { return *m_searches; }
	// The local index of what other nodes published to this one.
	Kademlia::CIndexed& Indexed() { return *m_indexed; }

	// The node's own timers (seconds of its clock).
	Kademlia::CKadTimer nextSearchJumpStart;
	Kademlia::CKadTimer nextUserEstimateUpdate;
	Kademlia::CKadTimer nextSelfLookup;
	Kademlia::CKadTimer zoneLookupGate;
	Kademlia::CKadTimer nextMerge;
	// 0 until the first bootstrap attempt.
	int64_t lastBootstrap = 0;
	// When the last lookup of the own id started (0: none yet).
	int64_t lastSelfLookup = 0;
	// Seconds after which a lookup of the own id that ended without an
	// answer is made again, while publishing waits for one.
	static constexpr int64_t SELF_LOOKUP_RETRY = 120;
	// Seconds after which an unanswered bootstrap request is sent once more.
	static constexpr int64_t BOOTSTRAP_REPEAT_AFTER = 6;

private:
	// A bootstrap request that goes once more when the node is still not
	// connected: a router loses the first datagram to a destination it does
	// not know yet.
	struct BootstrapRepeat {
		CI2PAddress destination;
		bool kad2 = true;
		uint8_t version = 0;
		bool withId = false;
		CKadId128 id;
		int64_t sentAt = 0;
	};

	// Takes the next entry of the bootstrap list when it is time.
	void ProcessBootstrapList(int64_t now);
	void SendBootstrapRequest(const CI2PAddress& destination, bool kad2, uint8_t version, const CKadId128* id,
		int64_t now);
	void RepeatBootstrapRequests(int64_t now);

	std::vector<BootstrapRepeat> m_bootstrapRepeats;
	// The buffer of the copy of the timer zones a round walks.
	std::vector<Kademlia::CRoutingZone*> m_timerZonesCopy;

	std::unique_ptr<CKadPreferences> m_preferences;
	std::unique_ptr<Kademlia::CNodeContext> m_context;
	std::unique_ptr<Kademlia::CSearchRegistry> m_searches;
	std::unique_ptr<Kademlia::CRoutingZone> m_routingZone;
	std::unique_ptr<Kademlia::CKademliaUDPListener> m_listener;
	std::unique_ptr<Kademlia::CIndexed> m_indexed;
};
