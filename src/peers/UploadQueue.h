#pragma once

// The upload queue: the clients waiting for an upload slot, ordered by
// score, and those being served.

#include "base/Hash.h"
#include "peers/PeerClient.h"

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

class CUploadQueue {
public:
	CUploadQueue();
	~CUploadQueue();

	CUploadQueue(const CUploadQueue&) = delete;
	CUploadQueue& operator=(const CUploadQueue&) = delete;

	// Every core tick: grants slots and feeds the uploads.
	void Process();

	// The client asks for an upload slot.
	void AddClientToQueue(CPeerClient* client);
	// Sorts the waiting list by score and ranks it; with out, the best
	// reachable client leaves the list into out.
	void AddUpNextClient(CClientRef* out = nullptr);
	// Gives the client (null: the best waiting one) a slot.
	void AcceptNewClient(CPeerClient* client);
	// False when the client held no slot.
	bool RemoveFromUploadQueue(CPeerClient* client);
	// False when the client was not waiting.
	bool DropWaitingClient(CPeerClient* client);
	bool IsUploadTimeOver(CPeerClient* client);
	uint16_t GetMaxSlots() const;
	// The client's position in the waiting list as last ranked (1 = next);
	// 0 when it is not waiting.
	uint16_t GetWaitingPosition(const CPeerClient* client) const;
	bool IsDownloading(const CPeerClient* client) const;
	bool IsWaiting(const CPeerClient* client) const;
	size_t GetWaitingCount() const { return m_waiting.size(); }
	size_t GetUploadCount() const { return m_uploading.size(); }
	// The clients being served, in slot order.
	const std::vector<CClientRef>& GetUploadingList() const { return m_uploading; }

	// Stops uploading the file to the clients in upload slots; unless
	// terminate, the file stays suspended until ResumeFile. Returns how
	// many clients were affected.
	uint16_t SuspendFile(const CMD4Digest& fileHash, bool terminate = false);
	// The file may be uploaded again.
	void ResumeFile(const CMD4Digest& fileHash);
	bool IsSuspended(const CMD4Digest& fileHash) const { return m_suspended.count(fileHash) != 0; }

	// The millisecond tick the queue works with; tests set their own.
	static void SetClock(std::function<uint32_t()> clock);
	static uint32_t Now();
	// A slot ends after this many bytes or milliseconds when others wait.
	static constexpr uint64_t SLOT_BYTE_LIMIT = 10485760;
	static constexpr uint32_t SLOT_TIME_LIMIT = 3600000;

private:
	struct Waiting {
		CClientRef client;
		uint32_t score;
		uint16_t rank;
	};
	std::vector<Waiting> m_waiting;
	std::vector<CClientRef> m_uploading;
	std::set<CMD4Digest> m_suspended;
	uint32_t m_lastSlotTick = 0;
	uint32_t m_lastSortTick = 0;
	bool m_slotsFull = true;
	// Bytes per second uploaded, as the slot count sees it.
	uint64_t m_uploadRate = 0;
public:
	void SetUploadRate(uint64_t bytesPerSecond) { m_uploadRate = bytesPerSecond; }
private:
	// The upload volume at the start of each client's slot.
	std::vector<std::pair<const CPeerClient*, uint64_t>> m_slotStart;
};
