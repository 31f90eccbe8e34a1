#pragma once

#include "files/KnownFile.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"

#include <memory>
#include <vector>

// The queue's slot list and flags, and a client's byte count, as the tests
// set them up without live streams.
class CUploadQueueTestAccess {
public:
	static void GiveSlot(CUploadQueue& queue, CPeerClient* client, uint32_t now)
	{
		client->SetUploadState(US_UPLOADING);
		client->SetUploadStartTime(now);
		client->MarkSlotStart();
		queue.m_uploading.push_back(CClientRef(client));
	}
	static void SetSlotsFull(CUploadQueue& queue, bool full) { queue.m_slotsFull = full; }
	static void SetLastSlotTick(CUploadQueue& queue, uint32_t tick) { queue.m_lastSlotTick = tick; }
	static void AddSent(CPeerClient* client, uint64_t bytes) { client->m_transferredUp += bytes; }
	// A friend slot needs friend rights: the client is linked to a friend
	// record at its own destination.
	static void SetFriendSlot(CPeerClient* client, bool on)
	{
		static std::vector<std::unique_ptr<CFriend>> records;
		if (on && !client->m_friendRecord) {
			records.push_back(std::make_unique<CFriend>(CMD4Digest(), client->m_tcpDestination, wxT("friend")));
			client->m_friendRecord = records.back().get();
		} else if (!on) {
			client->m_friendRecord = nullptr;
		}
		client->m_friendSlot = on;
	}
	static void SetUserIdCode(CPeerClient* client, uint32_t code) { client->m_userIdDestCode = code; }
};
