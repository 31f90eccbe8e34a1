#include "peers/ClientList.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/NotifyHooks.h"
#include "app/Statistics.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "peers/ClientTCPSocket.h"
#include "peers/UploadQueue.h"

#include <wx/intl.h>

namespace {

// Bans are swept this often, tracked clients that often and dropped when
// not seen for the third time.
constexpr uint32_t BAN_SWEEP_INTERVAL = 1200000;
constexpr uint32_t TRACKED_SWEEP_INTERVAL = 3600000;
constexpr uint32_t TRACKED_KEEP_TIME = 7200000;
// Unused known clients are dropped this often; clients of the seeds file
// survive the first minutes of a run.
constexpr uint32_t CLEANUP_INTERVAL = 2040000;
constexpr uint32_t SEED_GRACE_TIME = 600000;

uint32_t Now()
{
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// Whether now lies past mark + interval, across one wrap of the counter.
bool Exceeds(uint32_t now, uint32_t mark, uint32_t interval)
{
	return static_cast<uint32_t>(now - mark) > interval;
}

// Whether a periodic job last run at the mark is due; one that never ran is.
bool Due(uint32_t now, const std::optional<uint32_t>& mark, uint32_t interval)
{
	return !mark || Exceeds(now, *mark, interval);
}

// The list the notification commands reach: the first one made, while it
// lives.
CClientList* s_hookedList = nullptr;

// What the notification commands need of the peer clients.
class CClientListPeerHooks : public VeskNotify::IPeerHooks {
public:
	uint32_t GetECID(const CPeerClient* client) override { return client ? client->GetECID() : 0; }

	CPeerClient* FindClient(uint32_t ecid) override
	{
		return s_hookedList ? s_hookedList->FindByECID(ecid) : nullptr;
	}

	void Destroy(CPeerClient* client) override
	{
		if (client) {
			const CClientRef keep(client);
			client->Destroy();
		}
	}

	void MoveToOtherRequestedFile(CPeerClient* client, CPartFile* preferred) override
	{
		if (client) {
			// Asked for by the user: the wait after an earlier swap does not
			// hold it back.
			client->MoveToOtherRequestedFile(false, true, false, preferred);
		}
	}

	// Upload slots arrive with the upload queue.
	void AddUpNextClient() override {}
};

CClientListPeerHooks s_peerHooks;

} // namespace

namespace {

// The serials of the lists made so far.
uint64_t s_lastListSerial = 0;

} // namespace

CClientList::CClientList() : m_serial(++s_lastListSerial)
{
	if (!s_hookedList) {
		s_hookedList = this;
		VeskNotify::SetPeerHooks(&s_peerHooks);
		// Accepted streams become client sockets from now on.
		CClientTCPSocket::InstallListenSocketFactory();
	}
}

CClientList::~CClientList()
{
	if (s_hookedList == this) {
		VeskNotify::SetPeerHooks(nullptr);
		s_hookedList = nullptr;
		CClientTCPSocket::RemoveListenSocketFactory();
	}
	// The maps release their references; a client whose last reference goes
	// is deleted here.
	m_byUserHash.clear();
	m_byPeerDest.clear();
	m_byUserId.Edit().clear();
	m_buddy.Unlink();
}

void CClientList::AddClient(CPeerClient* client)
{
	if (!client || client->GetListState() != 0) {
		return;
	}
	client->SetListState(1);
	const CClientRef ref(client);
	m_byUserId.Edit().emplace(client->GetUserIdDestCode(), ref);
	if (client->GetDestinationCode() != 0) {
		m_byPeerDest.emplace(client->GetDestinationCode(), ref);
	}
	if (client->HasValidHash()) {
		m_byUserHash.emplace(client->GetUserHash(), ref);
	}
}

bool CClientList::EraseFrom(CodeMap& map, uint32_t key, const CPeerClient* client)
{
	auto range = map.equal_range(key);
	for (auto it = range.first; it != range.second; ++it) {
		if (it->second.Get() == client) {
			map.erase(it);
			return true;
		}
	}
	// The key changed since the client was filed: look everywhere, so that
	// no reference is left behind.
	for (auto it = map.begin(); it != map.end(); ++it) {
		if (it->second.Get() == client) {
			map.erase(it);
			return true;
		}
	}
	return false;
}

bool CClientList::EraseFromHashMap(const CPeerClient* client)
{
	auto range = m_byUserHash.equal_range(client->GetUserHash());
	for (auto it = range.first; it != range.second; ++it) {
		if (it->second.Get() == client) {
			m_byUserHash.erase(it);
			return true;
		}
	}
	for (auto it = m_byUserHash.begin(); it != m_byUserHash.end(); ++it) {
		if (it->second.Get() == client) {
			m_byUserHash.erase(it);
			return true;
		}
	}
	return false;
}

bool CClientList::RemoveClient(CPeerClient* client)
{
	if (!client) {
		return false;
	}
	// The maps may hold the last references: keep the client alive until
	// all three are done with it.
	const CClientRef keep(client);
	const bool listed = EraseFrom(m_byUserId.Edit(), client->GetUserIdDestCode(), client);
	if (listed) {
		EraseFrom(m_byPeerDest, client->GetDestinationCode(), client);
		EraseFromHashMap(client);
	}
	return listed;
}

void CClientList::RemoveFromPeerDestMap(CPeerClient* client)
{
	if (client && client->GetTCPDestination().IsValid()) {
		EraseFrom(m_byPeerDest, client->GetDestinationCode(), client);
	}
}

void CClientList::AddToPeerDestMap(CPeerClient* client)
{
	if (client && client->GetDestinationCode() != 0) {
		m_byPeerDest.emplace(client->GetDestinationCode(), CClientRef(client));
	}
}

void CClientList::RemoveFromUserIdMap(CPeerClient* client)
{
	if (client) {
		EraseFrom(m_byUserId.Edit(), client->GetUserIdDestCode(), client);
	}
}

void CClientList::AddToUserIdMap(CPeerClient* client)
{
	if (client) {
		m_byUserId.Edit().emplace(client->GetUserIdDestCode(), CClientRef(client));
	}
}

CPeerClient* CClientList::FindMatchingClient(const CPeerClient& client) const
{
	// The code only finds the candidates: a peer can choose the first bytes
	// of its destination, so the whole destination decides.
	const CI2PAddress& peer = client.GetTCPDestination();
	const CI2PAddress& udp = client.GetUDPDestination();
	const uint32_t code = peer.hashCode();
	if (code != 0) {
		for (const CodeMap* map : {&m_byPeerDest, &m_byUserId.Value()}) {
			auto range = map->equal_range(code);
			for (auto it = range.first; it != range.second; ++it) {
				if (IsSameDestination(it->second->GetTCPDestination(), peer)) {
					return it->second.Get();
				}
			}
			if (udp.hashCode() != 0) {
				for (auto it = range.first; it != range.second; ++it) {
					if (IsSameDestination(it->second->GetUDPDestination(), udp)) {
						return it->second.Get();
					}
				}
			}
		}
	}
	if (client.HasValidHash()) {
		auto it = m_byUserHash.find(client.GetUserHash());
		if (it != m_byUserHash.end()) {
			return it->second.Get();
		}
	}
	return nullptr;
}

bool CClientList::AttachToKnownClient(CPeerClient*& client, CClientTCPSocket* socket, bool* refused)
{
	if (refused) {
		*refused = false;
	}
	if (!client) {
		return false;
	}
	CPeerClient* found = FindMatchingClient(*client);
	if (found == client) {
		return true;
	}
	if (!found) {
		return false;
	}
	// Both stay alive until the links are moved.
	const CClientRef keepFound(found);
	const CClientRef keepNew(client);
	if (socket) {
		if (CClientTCPSocket* old = found->GetSocket()) {
			if (found->IsConnected()
				&& !IsSameDestination(found->GetTCPDestination(), client->GetTCPDestination())) {
				if (found->IsIdentVerified()) {
					AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxT("Client: ")
						+ ShowControlCharacters(client->GetUserName()) + wxT("(")
						+ client->GetTCPDestination().GetShortHexText() + wxT("), Banreason: Userhash invalid"));
					client->BanAggressiveClient();
				} else {
					AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
						wxT("WARNING! Found matching client, to a currently connected client: ")
							+ ShowControlCharacters(client->GetUserName()) + wxT("(")
							+ client->GetTCPDestination().GetShortHexText() + wxT(") and ")
							+ ShowControlCharacters(found->GetUserName()) + wxT("(")
							+ found->GetTCPDestination().GetShortHexText() + wxT(")"));
				}
				if (refused) {
					*refused = true;
				}
				return false;
			}
			found->SetSocket(nullptr);
			old->DetachAndDestroy();
		}
		// The socket goes over to the known client.
		client->SetSocket(nullptr);
		socket->SetClient(found);
		// A slot it holds goes on over the new stream.
		if (g_app && g_app->uploadQueue) {
			g_app->uploadQueue->SlotSocketChanged(found);
		}
	}
	CPeerClient* newcomer = client;
	client = nullptr;
	newcomer->Destroy();
	client = found;
	return true;
}

bool CClientList::IsHashHeldElsewhere(const CPeerClient& client) const
{
	if (!client.HasValidHash()) {
		return false;
	}
	auto range = m_byUserHash.equal_range(client.GetUserHash());
	for (auto it = range.first; it != range.second; ++it) {
		const CPeerClient* other = it->second.Get();
		if (other != &client && other->IsConnected() && !other->IsHashUnproven()
			&& !IsSameDestination(other->GetTCPDestination(), client.GetTCPDestination())) {
			return true;
		}
	}
	return false;
}

std::vector<CClientRef> CClientList::GetClientsByUserHash(const CMD4Digest& hash) const
{
	std::vector<CClientRef> result;
	auto range = m_byUserHash.equal_range(hash);
	for (auto it = range.first; it != range.second; ++it) {
		result.push_back(it->second);
	}
	return result;
}

CPeerClient* CClientList::FindByDestCode(uint32_t code) const
{
	auto it = m_byPeerDest.find(code);
	return it != m_byPeerDest.end() ? it->second.Get() : nullptr;
}

std::vector<CClientRef> CClientList::GetClientsByDestCode(uint32_t code) const
{
	std::vector<CClientRef> result;
	auto range = m_byPeerDest.equal_range(code);
	for (auto it = range.first; it != range.second; ++it) {
		result.push_back(it->second);
	}
	return result;
}

CPeerClient* CClientList::FindByECID(uint32_t ecid) const
{
	for (const auto& entry : m_byUserId.Value()) {
		if (entry.second->GetECID() == ecid) {
			return entry.second.Get();
		}
	}
	return nullptr;
}

void CClientList::TrackClient(const CPeerClient& client)
{
	TrackClient(client, Now());
}

void CClientList::TrackClient(const CPeerClient& client, uint32_t now)
{
	TrackedClientRecord& record = m_tracked[client.GetDestinationCode()];
	record.tick = now;
	const CMD4Digest hash = client.HasValidHash() ? client.GetUserHash() : CMD4Digest();
	for (const CMD4Digest& known : record.userHashes) {
		if (known == hash) {
			return;
		}
	}
	record.userHashes.push_back(hash);
}

size_t CClientList::GetTrackedCount(uint32_t code) const
{
	auto it = m_tracked.find(code);
	return it == m_tracked.end() ? 0 : it->second.userHashes.size();
}

bool CClientList::IsTrackedUnderOtherHash(uint32_t code, const CMD4Digest& hash) const
{
	auto it = m_tracked.find(code);
	return it != m_tracked.end() && !it->second.userHashes.empty() && it->second.userHashes.front() != hash;
}

void CClientList::BanAddress(uint32_t code)
{
	BanAddress(code, Now());
}

void CClientList::BanAddress(uint32_t code, uint32_t now)
{
	m_banned[code] = now;
	if (CStatisticsCore::StatNodes.BannedClients) {
		++*CStatisticsCore::StatNodes.BannedClients;
	}
}

void CClientList::UncountBan()
{
	CStatTreeItemCounter32* banned = CStatisticsCore::StatNodes.BannedClients;
	if (banned && banned->GetValue() > 0) {
		--*banned;
	}
}

bool CClientList::IsAddressBanned(uint32_t code)
{
	return IsAddressBanned(code, Now());
}

void CClientList::UnbanAddress(uint32_t code)
{
	if (m_banned.erase(code) != 0) {
		UncountBan();
	}
}

bool CClientList::IsAddressBanned(uint32_t code, uint32_t now)
{
	auto it = m_banned.find(code);
	if (it == m_banned.end()) {
		return false;
	}
	if (static_cast<uint32_t>(now - it->second) < BanTime) {
		return true;
	}
	m_banned.erase(it);
	UncountBan();
	return false;
}

bool CClientList::SendChatMessage(const CI2PAddress& destination, const wxString& text)
{
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxT("Trying to Send Message."));
	// The code is only a key: the client must be at this very destination.
	CPeerClient* client = nullptr;
	auto range = m_byPeerDest.equal_range(destination.hashCode());
	for (auto it = range.first; it != range.second && !client; ++it) {
		if (IsSameDestination(it->second->GetPeerDestination(), destination)) {
			client = it->second.Get();
		}
	}
	if (client) {
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT, wxT("Sending."));
	} else {
		AddLogLineC(wxString::Format(wxT("No client (GUI_ID %s) found in CClientList::SendChatMessage(). Creating"),
			destination.GetShortHexText()));
		client = new CPeerClient(destination, CI2PAddress(), nullptr, 1);
		AddClient(client);
	}
	const CClientRef hold(client);
	return client->SendChatText(text);
}

void CClientList::Process()
{
	Process(Now());
}

void CClientList::Process(uint32_t now)
{
	if (Due(now, m_lastBanSweep, BAN_SWEEP_INTERVAL)) {
		m_lastBanSweep = now;
		for (auto it = m_banned.begin(); it != m_banned.end();) {
			if (Exceeds(now, it->second, BanTime)) {
				it = m_banned.erase(it);
				UncountBan();
			} else {
				++it;
			}
		}
	}
	if (Due(now, m_lastTrackedSweep, TRACKED_SWEEP_INTERVAL)) {
		m_lastTrackedSweep = now;
		for (auto it = m_tracked.begin(); it != m_tracked.end();) {
			if (Exceeds(now, it->second.tick, TRACKED_KEEP_TIME)) {
				it = m_tracked.erase(it);
			} else {
				++it;
			}
		}
	}
	SweepIdleClients(now);
}

void CClientList::SweepIdleClients(uint32_t now)
{
	if (!Due(now, m_lastCleanUp, CLEANUP_INTERVAL)) {
		return;
	}
	m_lastCleanUp = now;
	const bool seedGrace = CStatisticsCore::StatNodes.Uptime
		&& CStatisticsCore::StatNodes.Uptime->GetTimerMillis() < SEED_GRACE_TIME;
	// A snapshot: destroying a client takes it out of the maps.
	std::vector<CClientRef> idle;
	for (const auto& entry : m_byUserId.Value()) {
		const CPeerClient& client = *entry.second;
		if (client.GetSourceFrom() == SO_SOURCE_SEEDS && seedGrace) {
			continue;
		}
		const uint8_t upload = client.GetUploadState();
		const bool uploadIdle = upload == US_NONE
			|| (upload == US_BANNED && !IsAddressBanned(client.GetDestinationCode(), now));
		// A source that a download holds but has not asked yet (from a link,
		// just added) is in no download state either; it is not idle.
		if (uploadIdle && client.GetDownloadState() == DS_NONE && !client.GetRequestFile()
			&& client.GetChatState() == 0 && !client.GetSocket()) {
			idle.push_back(entry.second);
		}
	}
	for (const CClientRef& client : idle) {
		client->Disconnected(wxT("Removed during ClientList cleanup."));
		client->Destroy();
	}
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
		wxString::Format(wxT("Cleaned ClientList, removed %i not used known clients"), static_cast<int>(idle.size())));
}

void CClientList::DeleteAll()
{
	m_byPeerDest.clear();
	m_byUserHash.clear();
	while (!m_byUserId->empty()) {
		const CClientRef client = m_byUserId->begin()->second;
		client->Disconnected(wxT("Removed while deleting all from ClientList."));
		client->Destroy();
		// Destroy takes it out of the application's list; one it did not
		// reach (marked deleted already, or another list) goes here.
		if (!m_byUserId->empty() && m_byUserId->begin()->second == client) {
			m_byUserId.Edit().erase(m_byUserId->begin());
		}
	}
}

void CClientList::FilterClientsByIP()
{
	if (!g_app || !g_app->ipFilter || !CPreferenceStore::IpFilterClients) {
		return;
	}
	std::vector<CClientRef> filtered;
	for (const auto& entry : m_byPeerDest) {
		if (g_app->ipFilter->IsFiltered(entry.first)) {
			filtered.push_back(entry.second);
		}
	}
	for (const CClientRef& client : filtered) {
		client->Disconnected(wxT("Filtered by IPFilter"));
		client->Destroy();
	}
}

// ---- the black box's view of the client list

CClientList* CClientListBlackBoxClients::GetList()
{
	return g_app ? g_app->clientList : nullptr;
}

bool CClientListBlackBoxClients::FindClient(uint32_t code, wxString& fullInfo, wxString& shortInfo)
{
	CClientList* list = GetList();
	CPeerClient* client = list ? list->FindByDestCode(code) : nullptr;
	if (!client) {
		return false;
	}
	fullInfo = client->GetFullInfoText();
	shortInfo = client->GetShortInfoText();
	return true;
}

void CClientListBlackBoxClients::TrackClient(uint32_t code)
{
	CClientList* list = GetList();
	if (CPeerClient* client = list ? list->FindByDestCode(code) : nullptr) {
		list->TrackClient(*client);
	}
}

void CClientListBlackBoxClients::BanClient(uint32_t code)
{
	CClientList* list = GetList();
	CPeerClient* found = list ? list->FindByDestCode(code) : nullptr;
	if (!found) {
		return;
	}
	const CClientRef client(found);
	client->BanAggressiveClient();
	client->ChangeDownloadState(DS_BANNED);
	if (client->Disconnected(wxT("Upload of corrupted data"))) {
		client->Destroy();
	}
}

void CClientListBlackBoxClients::BanAddress(uint32_t code)
{
	if (CClientList* list = GetList()) {
		list->BanAddress(code);
	}
}
