#pragma once

// What one Kademlia node keeps besides its zones and bins: its injected
// environment (clock, datagram sender, files, own destinations, filter,
// settings, observer) and the routing state that the whole tree of one node
// shares: the destination-code counts, the contacts in the routing tree,
// the registry of zones whose timers run, and the nodes.dat state.
//
// Nothing here is process-wide: every node has its own context, so one
// process can run any number of nodes side by side (the running program has
// one, reached through CKademlia).

#include "kademlia/Contact.h"
#include "base/KadId128.h"
#include "kademlia/KadPreferences.h"
#include "base/Tag.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <random>
#include <unordered_map>
#include <vector>

class CI2PAddress;

namespace Kademlia {

class CRoutingZone;

// Where a node's datagrams go. The UDP listener builds the datagrams; the
// sender obfuscates and sends them (the program's sender is the client UDP
// socket).
class IKadDatagramSender {
public:
	virtual ~IKadDatagramSender() = default;
	// datagram: protocol byte, opcode and payload. targetId (or null) and
	// receiverVerifyKey choose the obfuscation key.
	virtual void SendKadDatagram(const std::vector<uint8_t>& datagram, const CI2PAddress& destination,
		const CKadId128* targetId, uint32_t receiverVerifyKey) = 0;
};

// Told of every contact that enters, changes in or leaves the routing
// tree. It gets the contact's id only; the record stays the node's.
class IKadContactObserver {
public:
	virtual ~IKadContactObserver() = default;
	virtual void ContactAdded(const CKadId128& id) = 0;
	virtual void ContactUpdated(const CKadId128& id) = 0;
	virtual void ContactRemoved(const CKadId128& id) = 0;
};

class CEntry;

// A shared file as the store searches publish it.
struct KadSharedFile {
	// The printable name and the file-system name (for logs).
	wxString name;
	uint64_t size = 0;
	// Shared whole (not a download).
	bool complete = true;
	// The Kademlia estimates of its sources and complete sources.
	uint16_t sources = 0;
	uint16_t completeSources = 0;
	// The search type word of the name ("Audio", "Video", ...); may be empty.
	wxString typeText;
	uint8_t rating = 0;
	wxString comment;
};

// What the data searches need of the node's files and what they hand back:
// the downloads and shared files they publish or ask for, and the sources,
// keyword hits and notes they find.
class IKadFiles {
public:
	virtual ~IKadFiles() = default;
	// The size of the download of that file id; false without one.
	virtual bool GetDownloadSize(const CKadId128& fileId, uint64_t& size) = 0;
	// The shared file of that id (also a download that is shared).
	virtual bool GetSharedFile(const CKadId128& fileId, KadSharedFile& file) = 0;
	// Bit 0 obfuscation supported, bit 1 requested, bit 2 required.
	virtual uint8_t EncryptionOptions() { return 0; }
	// A source of a download (types 1 and 3 only).
	virtual void SourceFound(uint32_t searchId, const CKadId128& fileId, const CKadId128& sourceId, uint8_t sourceType,
		const CI2PAddress& tcp, const CI2PAddress& udp, uint8_t encryption) = 0;
	// A file that matched every word of a keyword search.
	virtual void KeywordResult(uint32_t searchId, const CKadId128& fileId, const wxString& name, uint64_t size,
		const wxString& typeText, uint32_t publishInfo, const TagList& tags) = 0;
	// A comment is filtered by the user's chat filter.
	virtual bool IsMessageFiltered(const wxString&) { return false; }
	// A note on a shared file or a download; false when the file is unknown.
	virtual bool NoteFound(uint32_t searchId, const CKadId128& fileId, const CEntry& note) = 0;
	// A storing node's source counts for a shared file.
	virtual void PublishAnswered(const CKadId128& fileId, uint32_t sources, uint32_t completeSources) = 0;
	// A search was deleted; answers: it got at least one completed answer.
	virtual void SearchEnded(uint32_t searchId, uint32_t type, const CKadId128& target, bool answered) = 0;
};

struct KadNodeEnvironment {
	// Seconds since the epoch. Empty: the system clock.
	std::function<int64_t()> clock;
	// Milliseconds of a monotonic clock, for the packet tracking. Empty:
	// the seconds of clock times 1000 when clock is given, else the
	// system's millisecond ticks.
	std::function<uint64_t()> millisecondClock;
	// Bans a destination code after a request flood (the program's client
	// list bans it for the peer protocol too). Empty: nobody is banned.
	std::function<void(uint32_t code)> banAddress;
	// A Kademlia packet changed the node's connected state, or a pong came.
	std::function<void()> refreshConnectionState;
	// Payload bytes of every Kademlia datagram sent (the overhead counters).
	std::function<void(uint32_t bytes)> countSent;
	// Null: nothing is sent.
	IKadDatagramSender* sender = nullptr;
	// Folder of "nodes.dat" and "preferencesKad.dat", ending in a path
	// separator. Empty: the node reads and writes no files.
	wxString configDir;
	// The node's own datagram and stream destinations.
	std::function<CI2PAddress()> udpDestination;
	std::function<CI2PAddress()> tcpDestination;
	// Code of the node's current public destination (for the rule that a
	// contact's UDP key counts only for the destination it was given to).
	std::function<uint32_t()> publicDestinationCode;
	// The IP filter for a destination code; empty: nothing is filtered.
	std::function<bool(uint32_t code)> isFiltered;
	// "/Kad/KeepKadContacts" and "/Kad/WriteMyselfToNodesDat".
	std::function<uint32_t()> keepKadContacts;
	std::function<bool()> writeMyselfToNodesDat;
	// Null: nobody is told.
	IKadContactObserver* observer = nullptr;
	// The node's files; null: data searches find no files and hand on
	// nothing.
	IKadFiles* files = nullptr;
	// Users, files and soft file limits of the eD2k servers, for the file
	// estimate; empty: none.
	std::function<std::vector<KadServerCounts>()> serverCounts;
	// Seed of the node's random choices (leaf choice, random lookup ids).
	// 0: seeded from the clock at start.
	uint32_t randomSeed = 0;
};

class CNodeContext {
public:
	CNodeContext(const KadNodeEnvironment& environment, const CKadId128& ownId);
	CNodeContext(const CNodeContext&) = delete;
	CNodeContext& operator=(const CNodeContext&) = delete;

	const KadNodeEnvironment& Environment() const { return m_env; }
	int64_t Now() const;
	uint64_t NowMilliseconds() const;
	void BanAddress(uint32_t code) const
	{
		if (m_env.banAddress) {
			m_env.banAddress(code);
		}
	}
	void RefreshConnectionState() const
	{
		if (m_env.refreshConnectionState) {
			m_env.refreshConnectionState();
		}
	}
	void CountSent(uint32_t bytes) const
	{
		if (m_env.countSent) {
			m_env.countSent(bytes);
		}
	}
	const CKadId128& OwnId() const { return m_ownId; }
	uint32_t PublicDestinationCode() const;
	bool IsFiltered(uint32_t code) const { return m_env.isFiltered && m_env.isFiltered(code); }
	uint32_t KeepKadContacts() const { return m_env.keepKadContacts ? m_env.keepKadContacts() : 0; }
	bool WriteMyselfToNodesDat() const { return m_env.writeMyselfToNodesDat && m_env.writeMyselfToNodesDat(); }
	IKadDatagramSender* Sender() const { return m_env.sender; }
	IKadFiles* Files() const { return m_env.files; }
	// The node itself as a contact, refreshed on every call.
	CContact OwnContact();
	// One random bit source for the tree's choices.
	uint32_t Random() { return m_random(); }
	void SeedRandom(uint32_t seed) { m_random.seed(seed); }

	// Destination codes of the contacts in all bins.
	bool IsDestinationCodeFree(const CRawDestination& destination) const;
	void TrackDestinationCode(const CRawDestination& destination, bool raise);
	uint32_t DestinationCodeCount(uint32_t code) const;

	// Contacts in the routing tree: entering and leaving announce them
	// once (a contact moved by a split or merge stays in).
	void EnterRoutingTable(CContact& contact);
	void LeaveRoutingTable(CContact& contact);
	void ContactUpdated(const CContact& contact);
	size_t RoutingContactCount() const { return m_routingContacts; }

	// Zones whose timers the node runs, in the order they were registered.
	void RegisterTimerZone(CRoutingZone* zone);
	void UnregisterTimerZone(CRoutingZone* zone);
	const std::vector<CRoutingZone*>& TimerZones() const { return m_timerZones; }
	void ClearTimerZones() { m_timerZones.clear(); }

	// nodes.dat: its path (empty: no file), the bootstrap list of a
	// bootstrap edition (closest first) and the contacts loaded or written
	// last.
	wxString nodesDatPath;
	// Starts a node lookup for an id (complete: the lookup that tells the
	// node it may publish); set by the node that owns the search manager.
	std::function<void(const CKadId128& target, bool complete)> startNodeLookup;
	// Sends the keep-alive hello to a contact of the tree; set by the node
	// that owns the UDP listener.
	std::function<void(CContact& contact)> sendKeepAliveHello;
	std::vector<CContact> bootstrapList;
	uint32_t loadedCount = 0;

private:
	KadNodeEnvironment m_env;
	CKadId128 m_ownId;
	CContact m_ownContact;
	std::mt19937 m_random;
	std::unordered_map<uint32_t, uint32_t> m_codeCounts;
	size_t m_routingContacts = 0;
	std::vector<CRoutingZone*> m_timerZones;
};

} // namespace Kademlia
