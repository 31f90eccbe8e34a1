#include "peers/UploadQueue.h"

#include "app/App.h"
#include "app/PreciseRateCounter.h"
#include "app/Statistics.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "net/UploadBandwidthThrottler.h"
#include "peers/ClientTCPSocket.h"
#include "peers/TransferProtocol.h"

#include <algorithm>

namespace {

std::function<uint32_t()>& Clock()
{
	static std::function<uint32_t()> clock;
	return clock;
}

constexpr uint32_t SLOT_INTERVAL = 1000;
constexpr uint32_t SORT_INTERVAL = 120000;

bool OverConnectionLimit()
{
	return g_app && g_app->listenSocket && g_app->listenSocket->IsOverConnectionLimit(false);
}

} // namespace

void CUploadQueue::SetClock(std::function<uint32_t()> clock)
{
	Clock() = std::move(clock);
}

uint32_t CUploadQueue::Now()
{
	return Clock() ? Clock()() : static_cast<uint32_t>(GetMillisecondTicks());
}

CUploadQueue::CUploadQueue() = default;

CUploadQueue::~CUploadQueue() = default;

uint16_t CUploadQueue::GetMaxSlots() const
{
	const uint32_t maxUpload = CPreferenceStore::MaxUpload;
	const uint32_t allocation = std::max<uint32_t>(1, CPreferenceStore::SlotAllocation);
	uint32_t slots;
	if (maxUpload != 0) {
		slots = maxUpload < 10 ? 2 : static_cast<uint32_t>(double(maxUpload) / allocation + 0.5);
		slots = std::max<uint32_t>(slots, 2);
	} else {
		// Without a limit the slots follow the rate the node reaches.
		slots = static_cast<uint32_t>(m_uploadRate / 1024 / allocation) + 2;
	}
	return static_cast<uint16_t>(std::min<uint32_t>(slots, 250));
}

bool CUploadQueue::IsDownloading(const CPeerClient* client) const
{
	return std::any_of(m_uploading.begin(), m_uploading.end(), [client](const CClientRef& r) { return r.Get() == client; });
}

bool CUploadQueue::IsWaiting(const CPeerClient* client) const
{
	return std::any_of(m_waiting.begin(), m_waiting.end(), [client](const Waiting& w) { return w.client.Get() == client; });
}

uint16_t CUploadQueue::GetWaitingPosition(const CPeerClient* client) const
{
	for (const Waiting& w : m_waiting) {
		if (w.client.Get() == client) {
			return w.rank;
		}
	}
	return 0;
}

void CUploadQueue::AddUpNextClient(CClientRef* out)
{
	const uint32_t now = Now();
	m_lastSortTick = now;
	// Scores change with the waiting time: they are taken once here and the
	// list sorted once (never one client at a time on every request).
	for (Waiting& w : m_waiting) {
		CPeerClient* client = w.client.Get();
		w.score = (client->IsBanned() || IsSuspended(client->GetUploadFileHash())) ? 0 : client->GetScore(now);
	}
	std::stable_sort(m_waiting.begin(), m_waiting.end(), [](const Waiting& a, const Waiting& b) { return a.score > b.score; });
	uint16_t rank = 1;
	bool picked = false;
	for (size_t i = 0; i < m_waiting.size();) {
		CPeerClient* client = m_waiting[i].client.Get();
		if (out && !picked && (client->GetUserIdDestCode() != 0 || client->IsConnected())) {
			*out = m_waiting[i].client;
			m_waiting.erase(m_waiting.begin() + i);
			picked = true;
			continue;
		}
		m_waiting[i].rank = rank++;
		++i;
	}
}

void CUploadQueue::AcceptNewClient(CPeerClient* client)
{
	CClientRef hold;
	if (client) {
		hold = CClientRef(client);
		if (IsSuspended(client->GetUploadFileHash())) {
			return;
		}
	} else {
		AddUpNextClient(&hold);
		client = hold.Get();
		if (!client) {
			return;
		}
	}
	if (IsDownloading(client)) {
		return;
	}
	if (client->IsConnected()) {
		CClientTCPSocket::CountOverhead(true, CClientTCPSocket::OVERHEAD_FILE_REQUEST, 0);
		AddDebugLogLineN(LOGCAT_LOCAL_CLIENT_PROTOCOL,
			wxT("Local Client: OP_ACCEPTUPLOADREQ to ") + client->GetPeerDestinationText());
		client->SendPacket(new CProtocolPacket(transfer::OP_ACCEPTUPLOADREQ, 0, OP_EDONKEYPROT));
		client->SetUploadState(US_UPLOADING);
	} else {
		client->SetUploadState(US_CONNECTING);
		if (!client->TryToConnect(true)) {
			return;
		}
	}
	client->SetUploadStartTime(Now());
	client->ResetSlotCounters();
	m_slotStart.emplace_back(client, client->GetTransferredUp());
	if (CClientTCPSocket* socket = client->GetSocket()) {
		socket->TakeSentPayloadBytes();
		UploadBandwidthThrottler* throttler = g_app ? g_app->uploadBandwidthThrottler : nullptr;
		if (throttler) {
			throttler->InsertFileSocket(m_uploading.size(), socket);
		}
	}
	m_uploading.push_back(hold);
}

void CUploadQueue::AddClientToQueue(CPeerClient* client)
{
	if (!client || client->IsBanned()) {
		return;
	}
	const CClientRef hold(client);
	if (IsDownloading(client)) {
		if (client->GetUploadState() == US_UPLOADING) {
			client->SendPacket(new CProtocolPacket(transfer::OP_ACCEPTUPLOADREQ, 0, OP_EDONKEYPROT));
		}
		return;
	}
	if (IsWaiting(client)) {
		client->SendQueueRanking(GetWaitingPosition(client));
		return;
	}
	if (m_waiting.size() >= size_t(100) * std::max<uint32_t>(1, CPreferenceStore::QueueSizePref)) {
		return;
	}
	const uint32_t now = Now();
	if (m_waiting.empty() && now - m_lastSlotTick >= SLOT_INTERVAL && m_uploading.size() < GetMaxSlots()
		&& !OverConnectionLimit()) {
		AcceptNewClient(client);
		m_lastSlotTick = now;
		return;
	}
	// The newcomer's place: behind every client with at least its score,
	// found by a binary search of the order kept since the last sort.
	const uint32_t score = client->GetScore(now);
	auto at = std::upper_bound(m_waiting.begin(), m_waiting.end(), score,
		[](uint32_t s, const Waiting& w) { return s > w.score; });
	const size_t index = static_cast<size_t>(at - m_waiting.begin());
	m_waiting.insert(at, Waiting{hold, score, static_cast<uint16_t>(index + 1)});
	for (size_t i = index + 1; i < m_waiting.size(); ++i) {
		++m_waiting[i].rank;
	}
	client->SetUploadState(US_ONUPLOADQUEUE);
	client->SendQueueRanking(static_cast<uint16_t>(index + 1));
}

bool CUploadQueue::DropWaitingClient(CPeerClient* client)
{
	for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
		if (it->client.Get() == client) {
			const uint16_t rank = it->rank;
			it = m_waiting.erase(it);
			for (; it != m_waiting.end(); ++it) {
				if (it->rank > rank) {
					--it->rank;
				}
			}
			if (client->GetUploadState() == US_ONUPLOADQUEUE) {
				client->SetUploadState(US_NONE);
			}
			return true;
		}
	}
	return false;
}

bool CUploadQueue::RemoveFromUploadQueue(CPeerClient* client)
{
	auto it = std::find_if(m_uploading.begin(), m_uploading.end(), [client](const CClientRef& r) { return r.Get() == client; });
	if (it == m_uploading.end()) {
		return false;
	}
	const CClientRef hold(*it);
	m_uploading.erase(it);
	m_slotStart.erase(std::remove_if(m_slotStart.begin(), m_slotStart.end(),
						  [client](const std::pair<const CPeerClient*, uint64_t>& e) { return e.first == client; }),
		m_slotStart.end());
	if (CClientTCPSocket* socket = client->GetSocket()) {
		if (UploadBandwidthThrottler* throttler = g_app ? g_app->uploadBandwidthThrottler : nullptr) {
			throttler->RemoveSocket(socket);
		}
	}
	client->SetUploadState(US_NONE);
	client->DropReceivedBlockRequests();
	return true;
}

bool CUploadQueue::IsUploadTimeOver(CPeerClient* client)
{
	if (!m_slotsFull || client->IsFriendSlot()) {
		return false;
	}
	uint64_t atStart = 0;
	for (const auto& entry : m_slotStart) {
		if (entry.first == client) {
			atStart = entry.second;
		}
	}
	const uint64_t sent = client->GetTransferredUp() - atStart;
	if (Now() - client->GetUploadStartTime() <= SLOT_TIME_LIMIT && sent <= SLOT_BYTE_LIMIT) {
		return false;
	}
	m_slotsFull = false;
	return true;
}

void CUploadQueue::Process()
{
	const uint32_t now = Now();
	if (m_waiting.empty() || now - m_lastSlotTick < SLOT_INTERVAL || OverConnectionLimit()) {
		m_slotsFull = false;
	} else if (m_uploading.size() < GetMaxSlots()) {
		m_slotsFull = false;
		m_lastSlotTick = now;
		AcceptNewClient(nullptr);
	} else {
		m_slotsFull = true;
	}
	const std::vector<CClientRef> slots = m_uploading;
	for (const CClientRef& ref : slots) {
		if (ref->GetSocket()) {
			ref->SendBlockData();
		} else {
			RemoveFromUploadQueue(ref.Get());
			if (ref->Disconnected(wxT("CUploadQueue::Process"))) {
				ref->Destroy();
			}
		}
	}
	// What the throttler sent feeds the upload statistics and the measured
	// rate, which sets the throttler's own budget when no limit is set.
	if (g_app && g_app->uploadBandwidthThrottler) {
		const uint64_t sent = g_app->uploadBandwidthThrottler->TakeSentBytes();
		if (sent != 0 && g_app->statistics) {
			g_app->statistics->AddUploadedBytes(static_cast<uint32_t>(std::min<uint64_t>(sent, UINT32_MAX)));
		}
		if (const CPreciseRateCounter* counter = CStatisticsCore::StatNodes.MaxUploadRate) {
			m_uploadRate = static_cast<uint64_t>(counter->GetRate());
		}
	}
	if (now - m_lastSortTick > SORT_INTERVAL) {
		AddUpNextClient(nullptr);
	}
}

uint16_t CUploadQueue::SuspendFile(const CMD4Digest& fileHash, bool terminate)
{
	AddLogLineN(wxString::Format(wxT("Suspending upload of file: %s"), fileHash.Encode()));
	if (!terminate) {
		m_suspended.insert(fileHash);
	}
	uint16_t affected = 0;
	const std::vector<CClientRef> slots = m_uploading;
	for (const CClientRef& ref : slots) {
		if (ref->GetUploadFileHash() == fileHash) {
			RemoveFromUploadQueue(ref.Get());
			if (!terminate) {
				AddClientToQueue(ref.Get());
			}
			++affected;
		}
	}
	return affected;
}

void CUploadQueue::ResumeFile(const CMD4Digest& fileHash)
{
	m_suspended.erase(fileHash);
	AddLogLineN(wxString::Format(wxT("Resuming uploads of file: %s"), fileHash.Encode()));
}

CPeerClient* CUploadQueue::GetWaitingClientByUDPDest(const CI2PAddress& destination) const
{
	if (!destination.IsValid()) {
		return nullptr;
	}
	for (const Waiting& w : m_waiting) {
		if (IsSameDestination(w.client->GetUDPDestination(), destination)) {
			return w.client.Get();
		}
	}
	return nullptr;
}
