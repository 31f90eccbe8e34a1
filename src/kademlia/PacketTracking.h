#pragma once

// What the node's Kademlia listener remembers between datagrams:
// - the requests it sent, so that an answer is taken only from the very
//   destination that was asked (all 387 bytes, never the code alone, which
//   a node can choose), within three minutes of the request;
// - the challenges it sent to prove that a new contact owns its
//   destination;
// - per sender code and request class, the requests received in the
//   current window, refused above a per-minute allowance and banned far
//   above it.
//
// Times are milliseconds of the node's clock, ages unsigned 32-bit
// differences. Every list is bounded: a flood of requests from many senders
// cannot make it grow without limit.

#include "base/KadId128.h"
#include "kademlia/Contact.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class CI2PAddress;

namespace Kademlia {

class CPacketTracking {
public:
	// A request or challenge older than this is forgotten (ms).
	static constexpr uint32_t TRACKING_TIMEOUT = 180000;
	// The incoming map is cleaned at most this often (ms).
	static constexpr uint32_t INCOMING_CLEANUP_PERIOD = 720000;
	// Bounds of the lists. A full request or challenge list drops its
	// oldest record; a full incoming map is cleaned at once, and while it
	// is still full a request of a sender it does not know is refused.
	static constexpr size_t MAX_TRACKED_REQUESTS = 8192;
	static constexpr size_t MAX_PENDING_CHALLENGES = 2048;
	static constexpr size_t MAX_INCOMING_SENDERS = 20000;
	// The window of the sent-request counts (ms), and their bound (the
	// oldest goes first).
	static constexpr uint32_t SENT_WINDOW = 60000;
	static constexpr size_t MAX_SENT_RECORDS = 8192;

	// ticks: the node's millisecond clock. ban: bans a destination code
	// (for the peer protocol too); empty: nobody is banned.
	CPacketTracking(std::function<uint64_t()> ticks, std::function<void(uint32_t code)> ban);
	virtual ~CPacketTracking();
	CPacketTracking(const CPacketTracking&) = delete;
	CPacketTracking& operator=(const CPacketTracking&) = delete;

	// Remembers a sent request of a tracked opcode; other opcodes nothing.
	void TrackOutgoingRequest(const CI2PAddress& destination, uint8_t opcode);
	// Requests of the class of opcode (see RequestClass) sent to the code of
	// destination within the last minute; every limited request sent
	// counts, answered or not.
	uint32_t RecentRequestsTo(const CI2PAddress& destination, uint8_t opcode) const;
	// A request may be sent once more as a repeat of a lost one: packets
	// more of its class keep the requests of the last minute to that code
	// within half the allowance a node running these limits gives a
	// sender (false for opcodes that are not limited). Repeats never make
	// up more than half a peer's allowance in any minute, so they cannot
	// get this node refused or banned there.
	bool MayRepeatRequest(const CI2PAddress& destination, uint8_t opcode, uint32_t packets = 1) const;
	// True, and the request forgotten, when this request went to exactly
	// this destination less than 180000 ms ago.
	bool ConsumeTrackedRequest(const CI2PAddress& destination, uint8_t opcode);
	// The flood check of a received packet: false means drop it.
	bool IsIncomingPacketAllowed(const CI2PAddress& sender, uint8_t opcode);

	void RecordChallenge(const CKadId128& challengeId, const CKadId128& contactId, const CI2PAddress& destination,
		uint8_t opcode);
	// The youngest pending challenge of exactly this destination and opcode
	// whose id is zero or challengeId: removed, its contact id given out.
	bool MatchChallenge(const CKadId128& challengeId, const CI2PAddress& sender, uint8_t opcode, CKadId128& contactId);
	// A challenge to a destination with the code of this one is pending
	// (one challenge per code at a time).
	bool HasPendingChallenge(const CI2PAddress& destination) const;

	// Drops the incoming records whose windows ran out.
	void CleanIncomingTracking();

	size_t TrackedRequestCount() const { return m_requests.size(); }
	size_t PendingChallengeCount() const { return m_challenges.size(); }
	size_t IncomingSenderCount() const { return m_incoming.size(); }

	// The class a received request opcode is counted under, with its
	// allowance per minute; false for opcodes that are not limited.
	static bool RequestClass(uint8_t opcode, uint8_t& classOpcode, uint32_t& perMinute);
	static bool IsTrackedRequest(uint8_t opcode);

protected:
	uint32_t Ticks() const { return uint32_t(m_ticks()); }

private:
	struct TrackedRequest {
		CRawDestination destination;
		uint32_t sent;
		uint8_t opcode;
	};
	struct SentRequest {
		uint32_t code;
		uint32_t sent;
		uint8_t classOpcode;
	};
	struct PendingChallenge {
		CRawDestination destination;
		uint32_t sent;
		uint8_t opcode;
		CKadId128 contactId;
		CKadId128 challengeId;
	};
	struct OpcodeCounter {
		uint32_t count;
		uint32_t first;
		uint8_t classOpcode;
		bool warned;
	};
	struct IncomingRequestTrack {
		uint32_t expiry = 0;
		std::vector<OpcodeCounter> counters;
	};

	std::function<uint64_t()> m_ticks;
	std::function<void(uint32_t)> m_ban;
	// Newest first.
	std::deque<TrackedRequest> m_requests;
	std::deque<SentRequest> m_sent;
	std::deque<PendingChallenge> m_challenges;
	std::map<uint32_t, IncomingRequestTrack> m_incoming;
	// Empty until the first clean-up, which the first incoming request
	// brings, whenever the tick counter started.
	std::optional<uint32_t> m_lastCleanup;
};

} // namespace Kademlia
