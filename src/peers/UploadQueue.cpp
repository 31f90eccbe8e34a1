/*
 * Hands a limited number of upload slots to the peers asking for them and keeps the served ones
 * supplied with data. A request enters through AddClientToQueue, which refuses it, grants a slot
 * at once or files it in m_waiting by score. Process, run on each tick, grants a slot when one is
 * due, through AcceptNewClient, which has AddUpNextClient sort the list and pick. The slot holder
 * then sits in m_uploading, whose positions also serve as the throttler's indices, until
 * RemoveFromUploadQueue takes it out. m_slotsFull links Process to IsUploadTimeOver, and m_picked
 * links a pick to the one extra slot a client due on connecting may take.
 */
#include "peers/UploadQueue.h"

#include "app/App.h"
#include "app/PreciseRateCounter.h"
#include "app/Statistics.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "net/UploadBandwidthThrottler.h"
#include "peers/ClientCredits.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/TransferProtocol.h"

#include <algorithm>

namespace {

// Kept inside a function so that it is constructed on first use, whatever the order in which
// static objects of other files are set up. The reference returned is what SetClock assigns to.
std::function<uint32_t()>& Clock()
{
	static std::function<uint32_t()> clock;
	return clock;
}

constexpr uint32_t SLOT_INTERVAL = 1000;
constexpr uint32_t SORT_INTERVAL = 120000;

// Without an application object or a listening socket there is no limit to exceed, and slots are
// granted freely.
bool OverConnectionLimit()
{
	return g_app && g_app->listenSocket && g_app->listenSocket->IsOverConnectionLimit(false);
}

} // namespace

void CUploadQueue::SetClock(std::function<uint32_t()> clock)
{
	Clock() = std::move(clock);
}

// The tick is cut to 32 bits and wraps after about 49.7 days. Compare ticks by unsigned
// subtraction, never with < or >: from 0xFFFFFFF0 to 5 the difference still comes out as 21 ms.
uint32_t CUploadQueue::Now()
{
	return Clock() ? Clock()() : static_cast<uint32_t>(GetMillisecondTicks());
}

CUploadQueue::CUploadQueue() : m_slotFile(new CKnownFile)
{
	// Not a shared file: its upload priority means nothing.
	m_slotFile->SetAutoUpPriority(false);
}

// Defined here, where CKnownFile is a complete type; the header only declares it, and the
// unique_ptr could not delete it there.
CUploadQueue::~CUploadQueue() = default;

// Slots are the upload limit divided by the allocation per slot, rounded to nearest, between 2 and
// 250. With an allocation of 10, a limit of 45 gives 4.5 + 0.5, so 5 slots. Without a limit, a
// measured rate of 102400 bytes per second gives 100 / 10 + 2 = 12, so there is room to grow
// beyond the present rate. An allocation of 0 counts as 1, which avoids a division by zero.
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

uint64_t CUploadQueue::GetPackedAhead(const CPeerClient* except) const
{
	uint64_t total = 0;
	for (const CClientRef& client : m_uploading) {
		if (client.Get() != except) {
			total += client->GetPackedAhead();
		}
	}
	return total;
}

bool CUploadQueue::IsDownloading(const CPeerClient* client) const
{
	return std::any_of(m_uploading.begin(), m_uploading.end(), [client](const CClientRef& r) { return r.Get() == client; });
}

bool CUploadQueue::IsWaiting(const CPeerClient* client) const
{
	return std::any_of(
		m_waiting->begin(), m_waiting->end(), [client](const Waiting& w) { return w.client.Get() == client; });
}

// Lists of up to 16 entries are simply walked. Longer ones are answered from m_ranks, which is
// rebuilt when m_waitingChanges has moved since it was made, so a run of questions between two
// changes costs one pass over the list. The map is keyed by bare pointers and owns no client.
uint16_t CUploadQueue::GetWaitingPosition(const CPeerClient* client) const
{
	const std::vector<Waiting>& waiting = m_waiting;
	if (waiting.size() <= 16) {
		for (const Waiting& w : waiting) {
			if (w.client.Get() == client) {
				return w.rank;
			}
		}
		return 0;
	}
	// m_ranksMade is needed besides the count: a change count of 0 would otherwise look like a map
	// already made.
	if (!m_ranksMade || m_ranksMadeAt != m_waitingChanges) {
		m_ranks.clear();
		m_ranks.reserve(waiting.size());
		for (const Waiting& w : waiting) {
			// The first entry of a client, as the walk found it.
			m_ranks.emplace(w.client.Get(), w.rank);
		}
		m_ranksMadeAt = m_waitingChanges;
		m_ranksMade = true;
	}
	auto found = m_ranks.find(client);
	return found == m_ranks.end() ? 0 : found->second;
}

bool CUploadQueue::IsShared(const CMD4Digest& fileHash)
{
	CSharedFileList* shared = g_app ? g_app->sharedFiles : nullptr;
	return !shared || shared->GetFileByHash(fileHash) != nullptr;
}

// The list must be in descending order of the stored scores, and the client must not be in it yet,
// since duplicates are not checked here. The search stops at the first lower score, so equals keep
// their precedence: a newcomer with 70 among 90, 70, 70, 40 lands at index 3 with rank 4, and the
// 40 moves to rank 5. Ranks stop at 65535 instead of wrapping to 0, which means "not waiting".
void CUploadQueue::InsertWaiting(const CClientRef& client, uint32_t now)
{
	// Found by a binary search of the order kept since the last sort; the
	// others are not re-scored for every newcomer.
	const uint32_t score = client->GetScore(now);
	std::vector<Waiting>& waiting = m_waiting.Edit();
	auto at = std::upper_bound(waiting.begin(), waiting.end(), score,
		[](uint32_t s, const Waiting& w) { return s > w.score; });
	const size_t index = static_cast<size_t>(at - waiting.begin());
	waiting.insert(at, Waiting{client, score, static_cast<uint16_t>(std::min<size_t>(index + 1, 0xFFFF))});
	for (size_t i = index + 1; i < waiting.size(); ++i) {
		waiting[i].rank = static_cast<uint16_t>(std::min<size_t>(i + 1, 0xFFFF));
	}
	if (CStatisticsCore::StatNodes.WaitingUploads) {
		++*CStatisticsCore::StatNodes.WaitingUploads;
	}
}

// Touches the list, the ranks and the statistics, but not the client's state; DropWaitingClient
// does that as well. The list's reference to the client ends here, so a caller that goes on using
// the client needs another one to keep it alive.
bool CUploadQueue::EraseWaiting(const CPeerClient* client)
{
	const std::vector<Waiting>& list = m_waiting;
	for (auto it = list.begin(); it != list.end(); ++it) {
		if (it->client.Get() == client) {
			size_t index = static_cast<size_t>(it - list.begin());
			std::vector<Waiting>& waiting = m_waiting.Edit();
			waiting.erase(waiting.begin() + index);
			for (; index < waiting.size(); ++index) {
				waiting[index].rank = static_cast<uint16_t>(std::min<size_t>(index + 1, 0xFFFF));
			}
			CStatTreeItemCounter32* counter = CStatisticsCore::StatNodes.WaitingUploads;
			if (counter && counter->GetValue() > 0) {
				--*counter;
			}
			return true;
		}
	}
	return false;
}

// The unsigned difference stays right when the tick wraps.
bool CUploadQueue::SlotIntervalPassed(uint32_t now) const
{
	return !m_lastSlotTick || now - *m_lastSlotTick >= SLOT_INTERVAL;
}

// Works in three passes: collect and re-score, drop the purged, then sort and walk. Dropping waits
// until the first loop is over because it erases from the list being iterated; the references in
// purged keep those clients alive until they are dealt with. With a null out nobody is picked out
// of the list, but purging, ranking and the marks for a slot on connecting are done all the same.
void CUploadQueue::AddUpNextClient(CClientRef* out)
{
	const uint32_t now = Now();
	m_lastSortTick = now;
	// Clients that stopped asking, or whose file is no longer shared, leave.
	std::vector<CClientRef> purged;
	for (Waiting& w : m_waiting.Edit()) {
		CPeerClient* client = w.client.Get();
		if (now - client->GetLastUploadRequest() > WAITING_PURGE_TIME || !IsShared(client->GetUploadFileHash())) {
			purged.push_back(w.client);
			continue;
		}
		// Scores change with the waiting time: they are taken once here and
		// the list sorted once.
		w.score = (client->IsBanned() || IsSuspended(client->GetUploadFileHash())) ? 0 : client->GetScore(now);
	}
	for (const CClientRef& client : purged) {
		if (CClientCredits* credits = client->GetCredits()) {
			credits->ClearWaitStartTime();
		}
		DropWaitingClient(client.Get());
		if (!client->GetSocket() && client->Disconnected(wxT("AddUpNextClient - purged"))) {
			client->Destroy();
		}
	}
	std::vector<Waiting>& sorted = m_waiting.Edit();
	// Stable, so clients with equal scores keep the order they had.
	std::stable_sort(sorted.begin(), sorted.end(), [](const Waiting& a, const Waiting& b) { return a.score > b.score; });
	// The best client that can be reached (or is connected) is the pick;
	// those in front of it get their slot when they next connect.
	uint16_t rank = 1;
	bool picked = false;
	// The list changes under the walk (EraseWaiting): each access asks for
	// it again.
	for (size_t i = 0; i < m_waiting->size();) {
		CPeerClient* client = m_waiting.Value()[i].client.Get();
		// Suppose A cannot be reached, and B and C behind it can. A is marked to get its slot on
		// connecting and has rank 1, B is the pick, and C is unmarked. With out, B leaves and C
		// gets rank 2; without it, B stays at rank 2 and C has rank 3.
		if (!picked && (client->GetUserIdDestCode() != 0 || client->IsConnected())) {
			picked = true;
			client->SetSlotOnConnect(false);
			// The reference is copied to out before the entry goes, so the client outlives its
			// removal. The index is not advanced afterwards, because the next entry has moved into
			// this place.
			if (out) {
				*out = m_waiting.Value()[i].client;
				m_waiting.Edit()[i].rank = 0;
				EraseWaiting(client);
				m_picked = true;
				continue;
			}
		} else {
			client->SetSlotOnConnect(!picked);
		}
		m_waiting.Edit()[i].rank = rank;
		if (rank < 0xFFFF) {
			++rank;
		}
		++i;
	}
}

// Slot limits are not checked here; callers do that first. A client passed in must already be off
// the waiting list, as it is not taken off here, while the null case gets one that AddUpNextClient
// has removed. The local reference keeps the client alive through the connection attempt, and a
// failed attempt returns before any slot is recorded.
void CUploadQueue::AcceptNewClient(CPeerClient* client)
{
	CClientRef hold;
	if (client) {
		hold = CClientRef(client);
		if (IsSuspended(client->GetUploadFileHash()) || !IsShared(client->GetUploadFileHash())) {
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
		// The accept goes out once the stream is up.
		client->SetUploadState(US_CONNECTING);
		if (!client->TryToConnect(true) || client->IsMarkedDeleted()) {
			return;
		}
	}
	client->SetUploadStartTime(Now());
	client->MarkSlotStart();
	client->ResetSlotCounters();
	// The count of payload sent before the slot began is taken and thrown away. The throttler is
	// given the position the client is about to get, so this has to come before the push_back.
	if (CClientTCPSocket* socket = client->GetSocket()) {
		socket->TakeSentPayloadBytes();
		UploadBandwidthThrottler* throttler = g_app ? g_app->uploadBandwidthThrottler : nullptr;
		if (throttler) {
			throttler->InsertFileSocket(m_uploading.size(), socket);
		}
	}
	m_uploading.push_back(hold);
	m_slotFile->AddUploadingClient(hold);
	if (CStatisticsCore::StatNodes.ActiveUploads) {
		++*CStatisticsCore::StatNodes.ActiveUploads;
	}
	if (CKnownFile* file = client->GetUploadFile()) {
		file->AddAccepted(1);
	}
}

// The checks run from identity to capacity: ban and unproven hash, others under the same hash, a
// repeated request, the address limit, a slot already held, and the queue size. Only a client that
// passes them all gets a slot directly or a new entry, which keeps it from being in both lists.
void CUploadQueue::AddClientToQueue(CPeerClient* client)
{
	if (!client || client->IsBanned()) {
		return;
	}
	// A place in the queue goes with the user hash (clients under one hash
	// push each other out): none before the hash is proven.
	if (client->IsHashUnproven()) {
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxT("Not queueing '") + ShowControlCharacters(client->GetUserName())
			+ wxT("' before its user hash, held at another destination, is proven"));
		return;
	}
	const CClientRef hold(client);
	const uint32_t now = Now();
	client->SetAskedCount(client->GetAskedCount() + 1);
	client->SetLastUploadRequest(now);
	CClientList* list = g_app ? g_app->clientList : nullptr;

	// A client asking again from the waiting list: its slot when it was due
	// on connecting, else its rank.
	auto askingAgain = [&] {
		// After a pick one slot more than the maximum is allowed: with a maximum of 5 and 5 in
		// use, a client due on connecting still gets in. Clearing m_picked afterwards uses up that
		// extra slot. The entry is erased first, since AcceptNewClient leaves the waiting list
		// alone for a client it is given.
		if (client->IsSlotOnConnect() && m_uploading.size() < size_t(GetMaxSlots()) + (m_picked ? 1 : 0)) {
			client->SetSlotOnConnect(false);
			EraseWaiting(client);
			AcceptNewClient(client);
			m_picked = false;
		} else {
			client->SendQueueRanking(GetWaitingPosition(client));
		}
	};
	// Several clients under one user hash: a securely identified one is
	// kept, the others go.
	if (list && client->HasValidHash()) {
		for (const CClientRef& other : list->GetClientsByUserHash(client->GetUserHash())) {
			if (!IsWaiting(other.Get())) {
				continue;
			}
			if (other.Get() == client) {
				askingAgain();
				return;
			}
			if (!other->IsIdentVerified()) {
				list->TrackClient(*other);
				DropWaitingClient(other.Get());
				if (!other->GetSocket() && other->Disconnected(wxT("AddClientToQueue - same userhash"))) {
					other->Destroy();
				}
			}
			// Tested separately from the other client: when neither is identified, the waiting one
			// is dropped and this one is turned away too.
			if (!client->IsIdentVerified()) {
				list->TrackClient(*client);
				if (!client->GetSocket() && client->Disconnected(wxT("AddClientToQueue - same userhash"))) {
					client->Destroy();
				}
				return;
			}
		}
	}
	if (IsWaiting(client)) {
		askingAgain();
		return;
	}
	// No more than three clients from one address, and none from an
	// address seen under three user hashes.
	if (list) {
		const uint32_t code = client->GetDestinationCode();
		size_t sameAddress = 0;
		for (const CClientRef& other : list->GetClientsByDestCode(code)) {
			// The asking client counts itself, though it is not waiting. With two others waiting
			// the sum is 3 and it may join; with three it is 4 and it is refused.
			if (other.Get() == client || IsWaiting(other.Get())) {
				++sameAddress;
			}
		}
		if (sameAddress > 3 || list->GetTrackedCount(code) >= 3) {
			return;
		}
	}
	if (CKnownFile* file = client->GetUploadFile()) {
		file->AddRequests(1);
	}
	// A slot holder asking again has its accept repeated if it is already uploading, and is not
	// queued a second time.
	if (IsDownloading(client)) {
		if (client->GetUploadState() == US_UPLOADING) {
			client->SendPacket(new CProtocolPacket(transfer::OP_ACCEPTUPLOADREQ, 0, OP_EDONKEYPROT));
		}
		return;
	}
	// The preference counts in hundreds of clients, and 0 is treated as 1, so the limit is at
	// least 100.
	if (m_waiting->size() >= size_t(100) * std::max<uint32_t>(1, CPreferenceStore::QueueSizePref)) {
		return;
	}
	// The wait begins now, also for a client whose slot just ended: it
	// queues behind those who waited meanwhile.
	client->SetWaitStartTime(now);
	// The direct way needs an empty waiting list, or a newcomer would overtake those already
	// queued. Setting m_lastSlotTick makes it share the one-second spacing with Process.
	if (m_waiting->empty() && SlotIntervalPassed(now) && m_uploading.size() < GetMaxSlots()
		&& !OverConnectionLimit()) {
		AcceptNewClient(client);
		m_lastSlotTick = now;
		return;
	}
	InsertWaiting(hold, now);
	client->SetAskedCount(1);
	client->SetUploadState(US_ONUPLOADQUEUE);
	client->SendQueueRanking(GetWaitingPosition(client));
}

// Leaving the list also lifts a ban and resets the upload state. The client is used after its
// entry is gone, so the caller has to keep it alive, as AddUpNextClient does with its purged list.
bool CUploadQueue::DropWaitingClient(CPeerClient* client)
{
	if (!EraseWaiting(client)) {
		return false;
	}
	if (client->IsBanned()) {
		client->UnBan();
	}
	client->SetUploadState(US_NONE);
	return true;
}

bool CUploadQueue::RemoveFromUploadQueue(CPeerClient* client)
{
	auto it = std::find_if(m_uploading.begin(), m_uploading.end(), [client](const CClientRef& r) { return r.Get() == client; });
	if (it == m_uploading.end()) {
		return false;
	}
	// Only a client that held a slot is remembered: every disconnect comes
	// through here, and the record of user hashes seen on an address must
	// not grow with clients that never uploaded.
	if (CClientList* list = g_app ? g_app->clientList : nullptr) {
		list->TrackClient(*client);
	}
	// Copied before the erase, which might otherwise release the last reference while the client
	// is still in use below.
	const CClientRef hold(*it);
	m_uploading.erase(it);
	m_slotFile->RemoveUploadingClient(hold);
	if (CClientTCPSocket* socket = client->GetSocket()) {
		if (UploadBandwidthThrottler* throttler = g_app ? g_app->uploadBandwidthThrottler : nullptr) {
			throttler->RemoveSocket(socket);
		}
	}
	CStatTreeItemCounter32* active = CStatisticsCore::StatNodes.ActiveUploads;
	if (active && active->GetValue() > 0) {
		--*active;
	}
	if (client->GetTransferredUp() != 0) {
		if (CStatisticsCore::StatNodes.SuccessfulUploads) {
			++*CStatisticsCore::StatNodes.SuccessfulUploads;
		}
		if (CStatisticsCore::StatNodes.UploadTime) {
			*CStatisticsCore::StatNodes.UploadTime += (Now() - client->GetUploadStartTime()) / 1000;
		}
	} else if (CStatisticsCore::StatNodes.FailedUploads) {
		++*CStatisticsCore::StatNodes.FailedUploads;
	}
	client->SetUploadState(US_NONE);
	client->DropReceivedBlockRequests();
	return true;
}

// The position in m_uploading is passed on unchanged, so the new socket is entered under the same
// slot index. A client without a slot or without a socket is left as it is.
void CUploadQueue::SlotSocketChanged(CPeerClient* client)
{
	const auto it = std::find_if(m_uploading.begin(), m_uploading.end(), [client](const CClientRef& r) { return r.Get() == client; });
	CClientTCPSocket* socket = client ? client->GetSocket() : nullptr;
	if (it == m_uploading.end() || !socket) {
		return;
	}
	client->DropReceivedBlockRequests();
	client->ResetSlotCounters();
	socket->TakeSentPayloadBytes();
	if (UploadBandwidthThrottler* throttler = g_app ? g_app->uploadBandwidthThrottler : nullptr) {
		throttler->InsertFileSocket(static_cast<size_t>(it - m_uploading.begin()), socket);
	}
}

// Answering true has a side effect: m_slotsFull is cleared, so further slots are not ended until
// Process finds all of them taken again. Exceeding either limit is enough, while a value exactly
// at its limit still passes.
bool CUploadQueue::IsUploadTimeOver(CPeerClient* client)
{
	if (!m_slotsFull || client->IsFriendSlot()) {
		return false;
	}
	const CKnownFile* file = client->GetUploadFile();
	if (file && file->GetUpPriority() == PR_POWERSHARE) {
		// Release files keep their slots while such slots are at most half.
		size_t favoured = 0;
		for (const CClientRef& holder : m_uploading) {
			const CKnownFile* other = holder->GetUploadFile();
			if (holder->IsFriendSlot() || (other && other->GetUpPriority() == PR_POWERSHARE)) {
				++favoured;
			}
		}
		// Friend slots count towards the half as well. With 10 slots, up to 5 favoured holders are
		// exempt; once there are 6, the time and volume limits apply to release files too.
		if (GetMaxSlots() / 2 >= favoured) {
			return false;
		}
	}
	const uint64_t sent = client->GetTransferredUp() - client->GetTransferredUpAtSlotStart();
	if (Now() - client->GetUploadStartTime() <= SLOT_TIME_LIMIT && sent <= SLOT_BYTE_LIMIT) {
		return false;
	}
	m_slotsFull = false;
	return true;
}

void CUploadQueue::Process()
{
	const uint32_t now = Now();
	if (m_waiting->empty() || !SlotIntervalPassed(now) || OverConnectionLimit()) {
		m_slotsFull = false;
	} else if (m_uploading.size() < GetMaxSlots()) {
		m_slotsFull = false;
		// Set before the attempt, so one that finds nobody to serve also waits a second before the
		// next.
		m_lastSlotTick = now;
		AcceptNewClient(nullptr);
	} else {
		m_slotsFull = true;
	}
	// Iterates over a copy, because RemoveFromUploadQueue erases from m_uploading; the copied
	// references also keep a removed client valid for the Disconnected call.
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
	// rate.
	if (g_app && g_app->uploadBandwidthThrottler) {
		const uint64_t sent = g_app->uploadBandwidthThrottler->TakeSentBytes();
		if (sent != 0 && g_app->statistics) {
			g_app->statistics->AddUploadedBytes(static_cast<uint32_t>(std::min<uint64_t>(sent, UINT32_MAX)));
		}
		// This rate sets the number of slots in GetMaxSlots while no upload limit is configured.
		if (const CPreciseRateCounter* counter = CStatisticsCore::StatNodes.MaxUploadRate) {
			m_uploadRate = static_cast<uint64_t>(counter->GetRate());
		}
	}
	if (!m_lastSortTick || now - *m_lastSortTick > SORT_INTERVAL) {
		AddUpNextClient(nullptr);
	}
}

// Affects current slot holders; clients already waiting for the file keep their entries, and the
// next sort scores them 0 while it is suspended. With terminate the file is not recorded as
// suspended, so its clients may ask again at once.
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
			if (terminate) {
				ref->SetUploadState(US_NONE);
			} else {
				// The order matters: removal has just reset the state to US_NONE, so the queue
				// state is set after it, and the rank can be reported only once the entry exists.
				InsertWaiting(ref, Now());
				ref->SetUploadState(US_ONUPLOADQUEUE);
				ref->SendQueueRanking(GetWaitingPosition(ref.Get()));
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
	// Refused before the walk, so that an invalid destination cannot match a client whose own
	// datagram destination is not set.
	if (!destination.IsValid()) {
		return nullptr;
	}
	for (const Waiting& w : m_waiting.Value()) {
		if (IsSameDestination(w.client->GetUDPDestination(), destination)) {
			return w.client.Get();
		}
	}
	return nullptr;
}
