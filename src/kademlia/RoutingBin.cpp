#include "kademlia/RoutingBin.h"

#include "kademlia/KadLog.h"
#include "kademlia/NodeContext.h"

#include <algorithm>

namespace Kademlia {

CRoutingBin::CRoutingBin(CNodeContext& context)
	: m_context(context)
{
	m_contacts.reserve(CAPACITY);
}

CRoutingBin::~CRoutingBin()
{
	for (const CContact& contact : m_contacts) {
		m_context.TrackDestinationCode(contact.UdpDestination(), false);
	}
}

bool CRoutingBin::AddContact(CContact contact)
{
	if (!FindContact(contact.GetKadId()).IsNull()) {
		return false;
	}
	if (!m_context.IsDestinationCodeFree(contact.UdpDestination())) {
		return false;
	}
	if (m_contacts.size() >= CAPACITY) {
		return false;
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING,
		wxString::Format(wxT("RoutingBin %lld : AddContact: push_back contact %s with type %d, %d remaining before"),
			static_cast<long long>(reinterpret_cast<intptr_t>(this)), contact.Describe(), int(contact.GetType()),
			int(m_context.RoutingContactCount())));
	m_contacts.push_back(contact);
	m_context.TrackDestinationCode(contact.UdpDestination(), true);
	m_context.EnterRoutingTable(contact);
	return true;
}

CContact CRoutingBin::FindContact(const CKadId128& id) const
{
	for (const CContact& contact : m_contacts) {
		if (contact.GetKadId() == id) {
			return contact;
		}
	}
	return CContact();
}

void CRoutingBin::RefreshContact(const CContact& contact)
{
	CContact found = FindContact(contact.GetKadId());
	if (found.IsNull()) {
		return;
	}
	found.RefreshType(m_context.Now());
	m_context.ContactUpdated(found);
	MoveToBack(found);
}

void CRoutingBin::MoveToBack(const CContact& contact)
{
	const auto it = std::find(m_contacts.begin(), m_contacts.end(), contact);
	if (it == m_contacts.end()) {
		return;
	}
	CContact moved = *it;
	m_contacts.erase(it);
	m_contacts.push_back(moved);
}

CContact CRoutingBin::GetOldest() const
{
	return m_contacts.empty() ? CContact() : m_contacts.front();
}

void CRoutingBin::DropContact(CContact contact)
{
	const auto it = std::find(m_contacts.begin(), m_contacts.end(), contact);
	if (it == m_contacts.end()) {
		return;
	}
	m_context.TrackDestinationCode(contact.UdpDestination(), false);
	m_context.LeaveRoutingTable(contact);
	m_contacts.erase(it);
}

void CRoutingBin::CopyContacts(std::vector<CContact>& list, bool clear) const
{
	if (clear) {
		list.clear();
	}
	list.insert(list.end(), m_contacts.begin(), m_contacts.end());
}

void CRoutingBin::CollectClosest(uint8_t maxType, const CKadId128& target, size_t count,
	std::map<CKadId128, CContact>& result, bool clear) const
{
	if (clear) {
		result.clear();
	}
	for (const CContact& contact : m_contacts) {
		if (contact.GetType() <= maxType && contact.IsVerified()) {
			result[CKadId128::XorOf(target, contact.GetKadId())] = contact;
		}
	}
	while (result.size() > count) {
		result.erase(std::prev(result.end()));
	}
}

bool CRoutingBin::ChangeContactDestination(const CRawDestination& destination, CContact& contact)
{
	const CRawDestination old = contact.UdpDestination();
	if (old.SameAs(destination)) {
		return true;
	}
	// The code count decides, not the code alone: another destination with
	// the contact's own code is refused like any code in use.
	if (!m_context.IsDestinationCodeFree(destination)) {
		KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Rejected kad contact IP change on update (old IP=") + old.ShortHex()
			+ wxT(", requested IP=") + destination.ShortHex() + wxT(") - too many contacts with the same IP (global)"));
		return false;
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Index contact IP change allowed ") + old.ShortHex() + wxT(" -> ") + destination.ShortHex());
	m_context.TrackDestinationCode(old, false);
	contact.SetVerified(false);
	contact.SetUDPDest(destination);
	m_context.TrackDestinationCode(destination, true);
	return true;
}

} // namespace Kademlia
