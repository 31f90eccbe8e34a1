#pragma once

// The upload queue: the clients waiting for an upload slot, ordered by
// score, and those being served.

#include "base/Hash.h"
#include "peers/CountedValue.h"
#include "peers/PeerClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

class CKnownFile;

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
	// The client's stream was replaced by a new one (a hello on a new stream
	// found it): when it holds a slot, the new socket takes the old one's
	// place in the throttler, and what was packed for the old one is
	// forgotten, so that the peer's requests for what it lacks are served.
	void SlotSocketChanged(CPeerClient* client);
	bool IsUploadTimeOver(CPeerClient* client);
	uint16_t GetMaxSlots() const;
	// The client's position in the waiting list as last ranked (1 = next);
	// 0 when it is not waiting.
	uint16_t GetWaitingPosition(const CPeerClient* client) const;
	bool IsDownloading(const CPeerClient* client) const;
	bool IsWaiting(const CPeerClient* client) const;
	// The first waiting client whose datagram destination is this one (all
	// of it, not only its code); null when none.
	CPeerClient* GetWaitingClientByUDPDest(const CI2PAddress& destination) const;
	size_t GetWaitingCount() const { return m_waiting->size(); }
	size_t GetUploadCount() const { return m_uploading.size(); }
	// The clients being served, in slot order.
	const std::vector<CClientRef>& GetUploadingList() const { return m_uploading; }
	// A file record of the queue's own, never shared, whose clients are the
	// clients in upload slots: a list of the peers of files shows it to list
	// the active uploads.
	CKnownFile* GetSlotFile() const { return m_slotFile.get(); }
	// File payload the slot holders have packed and not sent yet, all but
	// the one given.
	uint64_t GetPackedAhead(const CPeerClient* except = nullptr) const;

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
	// A waiting client that has not asked again for this long is purged at
	// the next sort.
	static constexpr uint32_t WAITING_PURGE_TIME = 3600000;

	// A slot was due while every slot was taken: slots may end by time or
	// volume.
	bool AreSlotsFull() const { return m_slotsFull; }
	// The last sort took a client out of the waiting list for a slot.
	bool IsPicked() const { return m_picked; }

private:
	friend class CUploadQueueTestAccess;
	// Whether a slot may be handed out by time: a second after the last.
	bool SlotIntervalPassed(uint32_t now) const;
	struct Waiting {
		CClientRef client;
		uint32_t score;
		uint16_t rank;
	};
	// Counts the changes of the waiting list and its ranks.
	uint32_t m_waitingChanges = 0;
	CCountedValue<std::vector<Waiting>> m_waiting{m_waitingChanges};
	// The ranks by client, made from the list of that count when a long
	// list is asked for a client's rank (a remote front-end asks for each
	// of its clients).
	mutable std::unordered_map<const CPeerClient*, uint16_t> m_ranks;
	mutable uint32_t m_ranksMadeAt = 0;
	mutable bool m_ranksMade = false;
	std::vector<CClientRef> m_uploading;
	std::unique_ptr<CKnownFile> m_slotFile;
	std::set<CMD4Digest> m_suspended;
	// When a slot was last handed out by time and the waiting list last
	// sorted; empty before the first, so that the first slot and sort come at
	// once, whenever the tick counter started.
	std::optional<uint32_t> m_lastSlotTick;
	std::optional<uint32_t> m_lastSortTick;
	bool m_slotsFull = true;
	bool m_picked = true;

	// Puts the client into the waiting list behind every client with at
	// least its score (the order kept since the last sort).
	void InsertWaiting(const CClientRef& client, uint32_t now);
	// Takes the entry out and renumbers those behind it; false when the
	// client was not waiting.
	bool EraseWaiting(const CPeerClient* client);
	// The file is still among the shared files (always, without a list).
	static bool IsShared(const CMD4Digest& fileHash);
	// Bytes per second uploaded, as the slot count sees it.
	uint64_t m_uploadRate = 0;
public:
	void SetUploadRate(uint64_t bytesPerSecond) { m_uploadRate = bytesPerSecond; }
};
