/*
 * Completes a node's injected environment and keeps the routing state its whole tree shares: a
 * count per destination code, the number of contacts in the tree and the list of timer zones. The
 * constructor makes sure both clocks exist, so they are called without a check, while the other
 * callbacks are tested first. Tracking a destination code and entering the tree are separate
 * steps, and neither performs the other.
 */
#include "kademlia/NodeContext.h"

#include "kademlia/KadLog.h"
#include "base/I2PAddress.h"
#include "base/Platform.h"

#include <algorithm>
#include <ctime>

namespace Kademlia {

CNodeContext::CNodeContext(const KadNodeEnvironment& environment, const CKadId128& ownId)
	: m_env(environment)
	, m_ownId(ownId)
{
	// This has to run before the default for clock is filled in. Otherwise clock would look
	// injected and the system's millisecond ticks would never be chosen.
	if (!m_env.millisecondClock) {
		if (m_env.clock) {
			// The lambda holds its own copy of the function. Its result moves in whole seconds: a
			// clock of 5 gives 5000 until it reads 6.
			const std::function<int64_t()> seconds = m_env.clock;
			m_env.millisecondClock = [seconds]() { return uint64_t(seconds()) * 1000; };
		} else {
			m_env.millisecondClock = []() { return GetMillisecondTicks(); };
		}
	}
	if (!m_env.clock) {
		m_env.clock = []() { return static_cast<int64_t>(std::time(nullptr)); };
	}
	// Seeding comes last because a seed of 0 falls back on the clock, which may only just have
	// received its default.
	m_random.seed(m_env.randomSeed ? m_env.randomSeed : static_cast<uint32_t>(m_env.clock()));
}

int64_t CNodeContext::Now() const
{
	return m_env.clock();
}

uint64_t CNodeContext::NowMilliseconds() const
{
	return m_env.millisecondClock();
}

uint32_t CNodeContext::PublicDestinationCode() const
{
	return m_env.publicDestinationCode ? m_env.publicDestinationCode() : 0;
}

CContact CNodeContext::OwnContact()
{
	const int64_t now = Now();
	if (m_ownContact.IsNull()) {
		m_ownContact = CContact(m_ownId, CI2PAddress::null, CI2PAddress::null, 0, 0, 0, false, m_ownId, now);
	}
	m_ownContact.ResetState(now);
	m_ownContact.SetKadId(m_ownId, m_ownId);
	m_ownContact.SetUDPDest(m_env.udpDestination ? m_env.udpDestination() : CI2PAddress::null);
	m_ownContact.SetTCPDest(m_env.tcpDestination ? m_env.tcpDestination() : CI2PAddress::null);
	m_ownContact.SetVersion(CContact::OWN_KAD_VERSION);
	// The distance of the node from itself is zero and its type the best.
	m_ownContact.SetExpireTime(0);
	// Returned by value, so changes the caller makes do not reach the stored contact.
	return m_ownContact;
}

bool CNodeContext::IsDestinationCodeFree(const CRawDestination& destination) const
{
	// Presence in the map alone means taken, which is why TrackDestinationCode erases a count of
	// zero.
	if (m_codeCounts.find(destination.Code()) == m_codeCounts.end()) {
		return true;
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Ignored kad contact (IP=") + destination.ShortHex()
		+ wxT(") - too many contacts with the same IP (global)"));
	return false;
}

uint32_t CNodeContext::DestinationCodeCount(uint32_t code) const
{
	const auto it = m_codeCounts.find(code);
	return it == m_codeCounts.end() ? 0 : it->second;
}

void CNodeContext::TrackDestinationCode(const CRawDestination& destination, bool raise)
{
	const uint32_t code = destination.Code();
	const auto it = m_codeCounts.find(code);
	uint32_t count = it == m_codeCounts.end() ? 0 : it->second;
	if (raise) {
		if (count != 0) {
			KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Global IP Tracking inconsistency on increase (") + destination.ShortHex() + wxT(")"));
		}
		// A second raise is logged but still counted, giving 2, so two decreases are needed before
		// the code is free again.
		++count;
	} else {
		if (count == 0) {
			// Already inconsistent: the code stays free rather than
			// wrapping to a count that would block it for ever.
			KAD_DEBUG(LOGCAT_KAD_ROUTING, wxT("Global IP Tracking inconsistency on decrease (") + destination.ShortHex() + wxT(")"));
		} else {
			--count;
		}
	}
	if (count == 0) {
		if (it != m_codeCounts.end()) {
			m_codeCounts.erase(it);
		}
	} else {
		m_codeCounts[code] = count;
	}
}

void CNodeContext::EnterRoutingTable(CContact& contact)
{
	// The flag on the contact makes a repeated call harmless: the count and the observer see one
	// entry.
	if (contact.InRoutingTable()) {
		return;
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Adding contact %s, with type %d, %d remaining"),
		contact.Describe(), int(contact.GetType()), int(m_routingContacts)));
	contact.SetInRoutingTable(true);
	++m_routingContacts;
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Added contact %s, with type %d, %d remaining"),
		contact.Describe(), int(contact.GetType()), int(m_routingContacts)));
	if (m_env.observer) {
		m_env.observer->ContactAdded(contact.GetKadId());
	}
}

void CNodeContext::LeaveRoutingTable(CContact& contact)
{
	// Besides a double announcement, this prevents the unsigned count from wrapping below zero.
	if (!contact.InRoutingTable()) {
		return;
	}
	contact.SetInRoutingTable(false);
	--m_routingContacts;
	if (m_env.observer) {
		m_env.observer->ContactRemoved(contact.GetKadId());
	}
	KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Contact %s removed, %d remaining"), contact.Describe(),
		int(m_routingContacts)));
}

void CNodeContext::ContactUpdated(const CContact& contact)
{
	// Contacts outside the tree are not reported, as the observer was told only of those that
	// entered.
	if (m_env.observer && contact.InRoutingTable()) {
		m_env.observer->ContactUpdated(contact.GetKadId());
	}
}

void CNodeContext::RegisterTimerZone(CRoutingZone* zone)
{
	// Registering twice keeps the first position. The list stores bare pointers, so a zone must be
	// unregistered before it is destroyed.
	if (std::find(m_timerZones.begin(), m_timerZones.end(), zone) == m_timerZones.end()) {
		m_timerZones.push_back(zone);
	}
}

void CNodeContext::UnregisterTimerZone(CRoutingZone* zone)
{
	// The remaining zones keep their order, and an unknown zone changes nothing.
	m_timerZones.erase(std::remove(m_timerZones.begin(), m_timerZones.end(), zone), m_timerZones.end());
}

} // namespace Kademlia
