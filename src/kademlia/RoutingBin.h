#pragma once

// One bucket of the routing tree: at most 10 contacts, the one refreshed
// longest ago at the front, the most recently added or refreshed one at the
// back. The bins of one tree share the destination-code counts of their
// node (CNodeContext), which allow one contact per code.

#include "kademlia/Contact.h"

#include <cstddef>
#include <map>
#include <vector>

namespace Kademlia {

class CNodeContext;

class CRoutingBin {
public:
	static constexpr size_t CAPACITY = 10;

	explicit CRoutingBin(CNodeContext& context);
	// Lowers the code counts of its contacts; they stay in the routing
	// table (a split or merge moves them on).
	~CRoutingBin();
	CRoutingBin(const CRoutingBin&) = delete;
	CRoutingBin& operator=(const CRoutingBin&) = delete;

	// True when stored: the id is new to the bin, the destination code is
	// free and there is room.
	bool AddContact(CContact contact);
	CContact FindContact(const CKadId128& id) const;
	// The bin's contact with the same id gets a fresh type and moves back.
	void RefreshContact(const CContact& contact);
	void MoveToBack(const CContact& contact);
	CContact GetOldest() const;
	void DropContact(CContact contact);
	void CopyContacts(std::vector<CContact>& list, bool clear) const;
	const std::vector<CContact>& Contacts() const { return m_contacts; }
	size_t GetSize() const { return m_contacts.size(); }
	size_t GetRemaining() const { return CAPACITY - m_contacts.size(); }

	// The verified contacts of type maxType or lower, keyed by their
	// distance from target, cut to the count closest.
	void CollectClosest(uint8_t maxType, const CKadId128& target, size_t count,
		std::map<CKadId128, CContact>& result, bool clear) const;

	// Moves a contact to a new UDP destination when its code is free. The
	// contact must be in this bin (its code is counted).
	bool ChangeContactDestination(const CRawDestination& destination, CContact& contact);

private:
	CNodeContext& m_context;
	std::vector<CContact> m_contacts;
};

} // namespace Kademlia
