#pragma once

// The routing tree of one Kademlia node: zones by the XOR distance of their
// contacts from the node's own id, walked bit by bit from the most
// significant bit. Every inner zone has two children; every leaf owns one
// bin of at most 10 contacts. A full leaf splits while it is near the node
// or high in the tree, sparse sibling leaves merge again, and every zone
// runs a small timer (expire dead contacts, ping the oldest) and a lookup
// timer (a random node lookup in the zone) when the node's processing says
// so. The root reads nodes.dat when it is built and writes it when it goes.
//
// All state shared by the zones of one tree lives in the node's
// CNodeContext; the zones themselves hold nothing process-wide.

#include "kademlia/Contact.h"
#include "base/KadId128.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

class CFileDataIO;

namespace Kademlia {

class CNodeContext;
class CRoutingBin;

// A timer of a zone or of the node: due once duration seconds have passed
// since start. The unsigned difference makes a start ahead of now (the
// clock was set back) count as passed rather than stall the timer.
struct CKadTimer {
	int64_t start = 0;
	int64_t duration = 0;

	void Set(int64_t now, int64_t seconds)
	{
		start = now;
		duration = seconds;
	}
	bool Due(int64_t now) const { return uint64_t(now - start) >= uint64_t(duration); }
	int64_t Next() const { return start + duration; }
};

class CRoutingZone {
public:
	// Leaves that may split: below level 127, and index below 5 or level
	// below 4. Siblings merge below 5 contacts together.
	static constexpr uint32_t MAX_LEVEL = 127;
	static constexpr uint32_t SPLIT_INDEX_LIMIT = 5;
	static constexpr uint32_t SPLIT_LEVEL_LIMIT = 4;
	static constexpr size_t MERGE_LIMIT = 5;
	static constexpr int64_t SMALL_TIMER_PERIOD = 60;
	static constexpr int64_t LOOKUP_TIMER_PERIOD = 3600;

	// The root of the context's tree; reads nodes.dat when the context has
	// a path for it.
	explicit CRoutingZone(CNodeContext& context);
	// A zone at a level and index of its own (the tree builds its sub-zones
	// this way; tests build single leaves with it).
	CRoutingZone(CNodeContext& context, CRoutingZone* parent, uint32_t level, const CKadId128& index);
	// The root writes nodes.dat first (when it has a path) and takes every
	// contact out of the routing table.
	~CRoutingZone();
	CRoutingZone(const CRoutingZone&) = delete;
	CRoutingZone& operator=(const CRoutingZone&) = delete;

	// Adding contacts. AddFilteredContact refuses invalid and filtered UDP
	// destinations, AddNewContact the node's own id. update: in, an
	// existing entry may be updated; out, it was. verified: out, the
	// stored contact's verified flag after an update. True only when a new
	// contact was stored (AddNewContact: or an entry was updated).
	bool AddFilteredContact(const CContact& contact, bool& verified, bool update, bool fromNodesDat, bool fromHello);
	bool AddNewContact(const CContact& contact, bool& verified, bool update, bool fromNodesDat, bool fromHello);
	bool AddOrUpdateContact(const CContact& contact, bool& update, bool& verified);

	CContact FindContact(const CKadId128& id) const;
	// The verified contacts of type maxType or lower closest to target
	// (distance: target XOR the own id), at most count, keyed by their
	// distance from target.
	void CollectClosest(uint8_t maxType, const CKadId128& target, const CKadId128& distance, size_t count,
		std::map<CKadId128, CContact>& result, bool clear = true) const;
	size_t CollectBootstrapContacts(std::vector<CContact>& list, size_t maximum);
	void CollectFromTop(int depth, std::vector<CContact>& list, bool clear);
	void CollectFromRandomLeaf(std::vector<CContact>& list, bool clear);
	size_t CountContacts() const;
	void CountContactsByVersion(uint32_t& atOrAbove, uint32_t& below, uint8_t version) const;
	// Every contact below the zone, leaves in order (side 0 first).
	void CopyAllContacts(std::vector<CContact>& list) const;

	bool MarkContactVerified(const CI2PAddress& destination, const CKadId128& id);
	void MarkAllContactsVerified();
	// For contacts from routing answers: a known id must keep its verified
	// destination; a new one needs a free destination code.
	bool IsContactAcceptable(const CContact& contact) const;

	bool MaySplit() const;
	void SplitLeaf();
	// Merges sparse sibling leaves below the zone; returns the merges.
	uint32_t MergeSparseLeaves();

	void OnSmallTimer();
	bool OnLookupTimer();
	void StartRandomZoneLookup();
	uint32_t EstimateUserCount() const;

	// nodes.dat (only the root reads and writes).
	void ReadFile();
	// The contents of a nodes.dat, from its first byte; errors end the
	// reading as they do for the file.
	void ReadFromStream(CFileDataIO& reader);
	void ReadBootstrapFile(CFileDataIO& reader);
	void WriteFile();
	wxString ExportContactsText();

	bool IsLeaf() const { return m_bin != nullptr; }
	uint32_t GetLevel() const { return m_level; }
	const CKadId128& GetIndex() const { return m_zoneIndex; }
	const CRoutingBin* GetBin() const { return m_bin.get(); }
	CRoutingBin* GetBin() { return m_bin.get(); }
	CRoutingZone* GetSubZone(unsigned side) const { return m_subZones[side & 1].get(); }
	CRoutingZone* GetSuperZone() const { return m_superZone; }
	bool IsRoot() const { return m_superZone == nullptr; }

	// Timers run by the node's processing.
	CKadTimer lookupTimer;
	CKadTimer smallTimer;

private:
	void InitZone(CRoutingZone* parent, uint32_t level, const CKadId128& index);
	void RegisterTimers();
	void UnregisterTimers();
	std::unique_ptr<CRoutingZone> MakeSubZone(unsigned side);
	// The zone's leaf for an id's distance from the own id.
	CRoutingZone* LeafFor(const CKadId128& distance);
	const CRoutingZone* LeafFor(const CKadId128& distance) const;
	// Reads the records of nodes.dat after its header.
	void ReadRecords(CFileDataIO& reader, uint32_t count, uint32_t version);

	CNodeContext& m_context;
	std::unique_ptr<CRoutingZone> m_subZones[2];
	CRoutingZone* m_superZone = nullptr;
	uint32_t m_level = 0;
	CKadId128 m_zoneIndex;
	std::unique_ptr<CRoutingBin> m_bin;
};

} // namespace Kademlia
