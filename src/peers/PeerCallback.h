#pragma once

// OP_CALLBACK: a peer asks the node to open a stream to a destination it
// names (a downloader that cannot reach us directly). Each such stream
// costs the node a connection to a place it did not choose, so a callback
// is made only for a file the node shares or downloads, within the
// connection limit, at most once a minute per sender and per named
// destination, and the records of who asked stay bounded.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

class CPeerClient;

class CCallbackGate {
public:
	// A sender or a destination is heard once in this many milliseconds.
	static constexpr uint32_t INTERVAL = 60000;
	// Records kept at most; beyond them callbacks wait until old ones go.
	static constexpr size_t MAX_RECORDS = 4096;

	// True when a callback from the sender to the target may be made at
	// now; the sender and the target are then recorded.
	bool Admit(uint32_t senderCode, uint32_t targetCode, uint32_t now);
	size_t GetRecordCount() const { return m_senders.size() + m_targets.size(); }

private:
	void Purge(uint32_t now);

	std::unordered_map<uint32_t, uint32_t> m_senders;
	std::unordered_map<uint32_t, uint32_t> m_targets;
	// Empty until the first purge, which the first call brings.
	std::optional<uint32_t> m_lastPurge;
};

// The payload of OP_CALLBACK from the client's stream; throws on a short
// packet like the other handlers.
void HandlePeerCallback(CPeerClient& sender, const uint8_t* payload, uint32_t size);

// The node's one gate, and the millisecond tick it works with (tests set
// their own).
CCallbackGate& PeerCallbackGate();
void SetPeerCallbackClock(std::function<uint32_t()> clock);
