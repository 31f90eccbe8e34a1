/*
 * Limits and matches Kademlia traffic by time. Outgoing packets leave a record for the send rate
 * and, for some opcodes, one that an answer must later consume; challenges are matched to their
 * answers in a similar way. These lists are newest first, so expired records gather at the back
 * and are trimmed when a new one is added. Incoming requests go through a draining counter per
 * sender and opcode class, which decides whether to accept, drop or ban. Times are 32-bit
 * millisecond ticks that may wrap, so ages are taken by unsigned subtraction.
 */
#include "kademlia/PacketTracking.h"

#include "base/I2PAddress.h"
#include "kademlia/KadLog.h"
#include "kademlia/Kademlia.h"

#include <algorithm>

namespace Kademlia {

namespace {

// Later in the unsigned 32-bit tick space.
bool IsBefore(uint32_t a, uint32_t b)
{
	// The signed difference survives the wrap: 0xFFFFFFF0 counts as before 0x10, since the
	// difference is -32. It holds while the two ticks are less than 2^31 ms apart.
	return int32_t(a - b) < 0;
}

uint32_t Later(uint32_t a, uint32_t b)
{
	return IsBefore(a, b) ? b : a;
}

} // namespace

CPacketTracking::CPacketTracking(std::function<uint64_t()> ticks, std::function<void(uint32_t)> ban)
	: m_ticks(std::move(ticks))
	, m_ban(std::move(ban))
{
}

CPacketTracking::~CPacketTracking() = default;

// This set differs from the one in RequestClass: 7, 20 and 21 have a rate but are not tracked,
// while 16 is tracked without having a rate.
bool CPacketTracking::IsTrackedRequest(uint8_t opcode)
{
	switch (opcode) {
		case 1: case 3: case 5: case 9: case 10: case 12: case 13: case 15: case 16: case 17: case 22: case 24:
		case 25: case 26: case 30:
			return true;
		default:
			return false;
	}
}

// The older and newer opcodes of a request share one class and so one budget: opcodes 1 and 13
// together get 2 per minute. On false the output arguments stay untouched.
bool CPacketTracking::RequestClass(uint8_t opcode, uint8_t& classOpcode, uint32_t& perMinute)
{
	switch (opcode) {
		case 1: case 13: classOpcode = 13; perMinute = 2; return true;
		case 3: case 15: classOpcode = 15; perMinute = 3; return true;
		case 5: case 17: classOpcode = 17; perMinute = 30; return true;
		case 7: case 20: classOpcode = 20; perMinute = 30; return true;
		case 9: case 22: classOpcode = 22; perMinute = 30; return true;
		case 10: case 24: classOpcode = 24; perMinute = 30; return true;
		case 12: case 26: classOpcode = 26; perMinute = 30; return true;
		case 21: classOpcode = 21; perMinute = 30; return true;
		case 25: classOpcode = 25; perMinute = 30; return true;
		case 30: classOpcode = 30; perMinute = 2; return true;
		default: return false;
	}
}

void CPacketTracking::TrackOutgoingRequest(const CI2PAddress& destination, uint8_t opcode)
{
	const uint32_t now = Ticks();
	uint8_t classOpcode = 0;
	uint32_t perMinute = 0;
	if (RequestClass(opcode, classOpcode, perMinute)) {
		m_sent.push_front(SentRequest{destination.hashCode(), now, classOpcode});
		// Records go at exactly SENT_WINDOW, the same limit RecentRequestsTo applies. Past the
		// size limit the oldest go first, even if still recent.
		while (!m_sent.empty() && (m_sent.size() > MAX_SENT_RECORDS || now - m_sent.back().sent >= SENT_WINDOW)) {
			m_sent.pop_back();
		}
	}
	if (!IsTrackedRequest(opcode)) {
		return;
	}
	// Keeps the full destination rather than its code, because ConsumeTrackedRequest compares
	// destinations. A request pushed out by the size limit can no longer be matched.
	m_requests.push_front(TrackedRequest{CRawDestination(destination), now, opcode});
	while (!m_requests.empty()
		&& (m_requests.size() > MAX_TRACKED_REQUESTS || now - m_requests.back().sent > TRACKING_TIMEOUT)) {
		m_requests.pop_back();
	}
}

uint32_t CPacketTracking::RecentRequestsTo(const CI2PAddress& destination, uint8_t opcode) const
{
	uint8_t classOpcode = 0;
	uint32_t perMinute = 0;
	if (!RequestClass(opcode, classOpcode, perMinute)) {
		return 0;
	}
	const uint32_t now = Ticks();
	const uint32_t code = destination.hashCode();
	uint32_t count = 0;
	for (const SentRequest& request : m_sent) {
		// Newest first, so everything behind this record is at least as old.
		if (now - request.sent >= SENT_WINDOW) {
			break;
		}
		if (request.code == code && request.classOpcode == classOpcode) {
			++count;
		}
	}
	return count;
}

bool CPacketTracking::MayRepeatRequest(const CI2PAddress& destination, uint8_t opcode, uint32_t packets) const
{
	uint8_t classOpcode = 0;
	uint32_t perMinute = 0;
	if (!RequestClass(opcode, classOpcode, perMinute)) {
		return false;
	}
	// Repeats may use only half of the class budget. At 30 per minute the limit is 15: with 13
	// recent requests 2 more packets pass and 3 do not. At 3 per minute integer division leaves 1.
	return RecentRequestsTo(destination, opcode) + packets <= perMinute / 2;
}

bool CPacketTracking::ConsumeTrackedRequest(const CI2PAddress& destination, uint8_t opcode)
{
	const uint32_t now = Ticks();
	for (auto it = m_requests.begin(); it != m_requests.end(); ++it) {
		if (it->opcode == opcode && now - it->sent < TRACKING_TIMEOUT && it->destination.SameAs(destination)) {
			// Each match uses up one record, the newest that fits, so two requests to a
			// destination allow two matches.
			m_requests.erase(it);
			return true;
		}
	}
	return false;
}

bool CPacketTracking::IsIncomingPacketAllowed(const CI2PAddress& sender, uint8_t opcode)
{
	uint8_t classOpcode = 0;
	uint32_t perMinute = 0;
	if (!RequestClass(opcode, classOpcode, perMinute)) {
		return true;
	}
	// Time in which one counted request drains away: 2000 ms at 30 per minute, 20000 ms at 3.
	const uint32_t slot = (60 / perMinute) * 1000;
	const uint32_t now = Ticks();
	if (!m_lastCleanup || now - *m_lastCleanup > INCOMING_CLEANUP_PERIOD) {
		CleanIncomingTracking();
	}
	const uint32_t code = sender.hashCode();
	auto found = m_incoming.find(code);
	if (found == m_incoming.end()) {
		// Only a sender without an entry can be refused for lack of room, and only after an extra
		// cleanup; known senders carry on.
		if (m_incoming.size() >= MAX_INCOMING_SENDERS) {
			CleanIncomingTracking();
			if (m_incoming.size() >= MAX_INCOMING_SENDERS) {
				KAD_DEBUG(LOGCAT_KAD_PACKET_TRACKING,
					wxT("Incoming request tracking is full, dropping request from dest ") + sender.GetShortHexText());
				return false;
			}
		}
		found = m_incoming.emplace(code, IncomingRequestTrack()).first;
	}
	IncomingRequestTrack& track = found->second;
	auto counter = std::find_if(track.counters.begin(), track.counters.end(),
		[classOpcode](const OpcodeCounter& c) { return c.classOpcode == classOpcode; });
	if (counter == track.counters.end()) {
		track.counters.push_back(OpcodeCounter{1, now, classOpcode, false});
		track.expiry = Later(track.expiry, now + slot);
		return true;
	}
	// Drains one request per full slot and carries the rest over. With a slot of 2000 ms, a count
	// of 4 and first 5000 ms ago, 2 drain and first moves on by 4000, so the remaining 1000 ms
	// still count.
	if (counter->count != 0 && now - counter->first > slot) {
		const uint32_t drained = (now - counter->first) / slot;
		if (drained > counter->count) {
			counter->count = 0;
			counter->first = now;
		} else {
			counter->count -= drained;
			counter->first += drained * slot;
		}
	}
	// Counted before the limits are checked, so dropped packets add up too and a sender that keeps
	// flooding can reach the ban limit.
	++counter->count;
	// The moment this counter would be empty. Taking the later value keeps the entry until the
	// slowest of the sender's counters has drained.
	track.expiry = Later(track.expiry, counter->first + counter->count * slot);
	if (CKademlia::InLANMode()) {
		return true;
	}
	// Tested before the lower limit, which would otherwise catch these packets too. At 30 per
	// minute, counts 31 to 150 are dropped and 151 leads to the ban.
	if (counter->count > 5 * perMinute) {
		AddDebugLogLineN(LOGCAT_KAD_PACKET_TRACKING,
			wxString::Format(wxT("Massive request flood detected for opcode 0x%X (0x%X) from dest "), unsigned(classOpcode),
				unsigned(opcode))
				+ sender.GetShortHexText() + wxT(" - Banning Dest"));
		if (m_ban) {
			m_ban(code);
		}
		return false;
	}
	if (counter->count > perMinute) {
		// Logs once per flood; the flag is cleared when a packet of this class is accepted again.
		if (!counter->warned) {
			counter->warned = true;
			AddDebugLogLineN(LOGCAT_KAD_PACKET_TRACKING,
				wxString::Format(wxT("Request flood detected for opcode 0x%X (0x%X) from dest "), unsigned(classOpcode),
					unsigned(opcode))
					+ sender.GetShortHexText() + wxT(" - Droping packets with this opcode"));
		}
		return false;
	}
	counter->warned = false;
	return true;
}

void CPacketTracking::CleanIncomingTracking()
{
	const uint32_t now = Ticks();
	m_lastCleanup = now;
	const size_t before = m_incoming.size();
	for (auto it = m_incoming.begin(); it != m_incoming.end();) {
		// An entry past its expiry has only drained counters, so removing it forgives nothing.
		if (IsBefore(it->second.expiry, now)) {
			it = m_incoming.erase(it);
		} else {
			++it;
		}
	}
	KAD_DEBUG(LOGCAT_KAD_PACKET_TRACKING, wxString::Format(wxT("Cleaned up Kad Incoming Requests Tracklist, entries before: %u, after %u"),
		unsigned(before), unsigned(m_incoming.size())));
}

void CPacketTracking::RecordChallenge(const CKadId128& challengeId, const CKadId128& contactId,
	const CI2PAddress& destination, uint8_t opcode)
{
	const uint32_t now = Ticks();
	m_challenges.push_front(PendingChallenge{CRawDestination(destination), now, opcode, contactId, challengeId});
	while (!m_challenges.empty()
		&& (m_challenges.size() > MAX_PENDING_CHALLENGES || now - m_challenges.back().sent > TRACKING_TIMEOUT)) {
		KAD_DEBUG(LOGCAT_KAD_PACKET_TRACKING, wxString::Format(wxT("Challenge timed out, client not verified - %x"),
			unsigned(m_challenges.back().destination.Code())));
		m_challenges.pop_back();
	}
}

bool CPacketTracking::MatchChallenge(const CKadId128& challengeId, const CI2PAddress& sender, uint8_t opcode,
	CKadId128& contactId)
{
	const uint32_t now = Ticks();
	for (auto it = m_challenges.begin(); it != m_challenges.end(); ++it) {
		// A challenge recorded with a zero id accepts any id in the answer; opcode, age and
		// destination must still fit. contactId is written only on a match, which also removes the
		// challenge.
		if (it->opcode == opcode && now - it->sent < TRACKING_TIMEOUT && it->destination.SameAs(sender)
			&& (it->challengeId.IsZero() || it->challengeId == challengeId)) {
			contactId = it->contactId;
			m_challenges.erase(it);
			return true;
		}
	}
	return false;
}

bool CPacketTracking::HasPendingChallenge(const CI2PAddress& destination) const
{
	const uint32_t now = Ticks();
	const uint32_t code = destination.hashCode();
	for (const PendingChallenge& challenge : m_challenges) {
		// Compares codes only and consumes nothing, unlike MatchChallenge. Expired challenges can
		// still be in the list, hence the age check.
		if (challenge.destination.Code() == code && now - challenge.sent <= TRACKING_TIMEOUT) {
			return true;
		}
	}
	return false;
}

} // namespace Kademlia
