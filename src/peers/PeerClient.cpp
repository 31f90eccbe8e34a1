#include "peers/PeerClient.h"
#include "peers/PeerClock.h"

#include "files/KnownFile.h"

#include "app/App.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "ec/ECID.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"

#include <wx/intl.h>
#include <wx/thread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// An other requested file that a source was swapped away from waits this
// long before an automatic swap back.
constexpr uint32_t SWAP_BACK_DELAY = 900000;
constexpr uint32_t DISPLAY_REFRESH_INTERVAL = 1500;
// Dead sources are purged of expired entries at most this often.
constexpr uint32_t DEAD_SOURCE_PURGE_INTERVAL = 3600000;

uint32_t Now()
{
	return GetPeerTicks();
}

// How a source row shows the client: downloading or queued, or not.
SourceItemType DownloadRowType(uint8_t state)
{
	return state == DS_DOWNLOADING || state == DS_ONQUEUE ? AVAILABLE_SOURCE : UNAVAILABLE_SOURCE;
}

CClientList* AppClientList()
{
	return g_app ? g_app->clientList : nullptr;
}

} // namespace

// ---- CClientRef

CClientRef::CClientRef(CPeerClient* client) : m_client(client)
{
	if (m_client) {
		m_client->AddReference();
	}
}

CClientRef::CClientRef(const CClientRef& other) : CClientRef(other.m_client) {}

CClientRef& CClientRef::operator=(const CClientRef& other)
{
	// The new reference first, so that assigning a reference to itself
	// never deletes the client.
	CPeerClient* old = m_client;
	m_client = other.m_client;
	if (m_client) {
		m_client->AddReference();
	}
	if (old) {
		old->ReleaseReference();
	}
	return *this;
}

CClientRef::~CClientRef()
{
	Unlink();
}

void CClientRef::Assign(CPeerClient* client)
{
	CPeerClient* old = m_client;
	m_client = client;
	if (m_client) {
		m_client->AddReference();
	}
	if (old) {
		old->ReleaseReference();
	}
}

void CClientRef::Unlink()
{
	if (m_client) {
		CPeerClient* old = m_client;
		m_client = nullptr;
		old->ReleaseReference();
	}
}

// ---- destinations

bool IsSameDestination(const CI2PAddress& a, const CI2PAddress& b)
{
	return a.IsValid() && b.IsValid() && a.IsSameDestinationAs(b);
}

// ---- CDeadSourceRegistry
//
// A source without any destination (code 0) cannot be told from any other
// and is never blocked.

CDeadSourceRegistry::CDeadSourceRegistry(bool perFile)
	: m_blockTime(perFile ? 2700000 : 1800000), m_lastPurge(Now())
{
}

uint32_t CDeadSourceRegistry::KeyOf(const CPeerClient& client)
{
	const uint32_t code = client.GetDestinationCode();
	return code != 0 ? code : client.GetUserIdDestCode();
}

bool CDeadSourceRegistry::Matches(const Entry& entry, const CPeerClient& client)
{
	const uint32_t peer = client.GetDestinationCode();
	const uint32_t udp = client.GetUDPDestination().hashCode();
	return (peer != 0 && entry.peerCode == peer) || (udp != 0 && entry.udpCode == udp)
		|| (peer == 0 && entry.peerCode == 0 && udp == entry.udpCode);
}

void CDeadSourceRegistry::AddDeadSource(const CPeerClient& client)
{
	AddDeadSource(client, Now());
}

void CDeadSourceRegistry::AddDeadSource(const CPeerClient& client, uint32_t now)
{
	const uint32_t key = KeyOf(client);
	if (key == 0) {
		return;
	}
	const Entry fresh{client.GetDestinationCode(), client.GetUDPDestination().hashCode(), now};
	bool refreshed = false;
	auto range = m_dead.equal_range(key);
	for (auto it = range.first; it != range.second; ++it) {
		if (Matches(it->second, client)) {
			it->second = fresh;
			refreshed = true;
			break;
		}
	}
	if (!refreshed) {
		m_dead.emplace(key, fresh);
	}
	if (static_cast<uint32_t>(now - m_lastPurge) > DEAD_SOURCE_PURGE_INTERVAL) {
		Purge(now);
	}
}

bool CDeadSourceRegistry::IsBlocked(const CPeerClient& client)
{
	return IsBlocked(client, Now());
}

bool CDeadSourceRegistry::IsBlocked(const CPeerClient& client, uint32_t now)
{
	const uint32_t key = KeyOf(client);
	if (key == 0) {
		return false;
	}
	auto range = m_dead.equal_range(key);
	for (auto it = range.first; it != range.second; ++it) {
		if (!Matches(it->second, client)) {
			continue;
		}
		if (!Expired(it->second, now)) {
			return true;
		}
		m_dead.erase(it);
		return false;
	}
	return false;
}

void CDeadSourceRegistry::CleanUp()
{
	Purge(Now());
}

void CDeadSourceRegistry::Purge(uint32_t now)
{
	m_lastPurge = now;
	for (auto it = m_dead.begin(); it != m_dead.end();) {
		if (Expired(it->second, now)) {
			it = m_dead.erase(it);
		} else {
			++it;
		}
	}
}

// ---- CPeerClient: lifetime

CPeerClient::CPeerClient(const CI2PAddress& destination, const CI2PAddress& serverDestination, CPartFile* requestFile,
	int flag)
	: m_ecid(CECID::TakeNew()), m_tcpDestination(m_changes, destination), m_serverDestination(m_changes, serverDestination)
{
	m_flags = PEER_HIDES_SHARED_FILES;
	m_userIdDestination = destination;
	m_userIdDestCode = destination.hashCode();
	if (m_userIdDestCode != 0) {
		m_connectDestination = destination;
	}
	ChangeRequestFile(requestFile);
	DetectSoftware();
	if (flag) {
		LinkFriend();
	}
}

CPeerClient::CPeerClient(CClientTCPSocket* socket) : m_ecid(CECID::TakeNew()), m_socket(socket)
{
	m_flags = PEER_HIDES_SHARED_FILES;
	if (m_socket) {
		m_tcpDestination = m_socket->GetRemoteDestination();
		m_connectDestination = m_tcpDestination;
	}
}

CPeerClient::~CPeerClient()
{
	// Ids come from the counter of every EC object, so a client's id never
	// names a file or a server too; EC connections forget it now.
	ECIDReleases::Release(m_ecid);
	// The request file is not touched here: by the time the last reference
	// goes, Destroy or the download has detached the client.
	if (m_countedSoftwareId == SOFT_UNKNOWN) {
		if (CStatisticsCore::StatNodes.UnknownClients && CStatisticsCore::StatNodes.UnknownClients->GetValue() > 0) {
			--*CStatisticsCore::StatNodes.UnknownClients;
		}
	} else if (m_countedSoftwareId != -1 && g_app && g_app->statistics) {
		g_app->statistics->UncountClientSoftware(
			static_cast<uint8_t>(m_countedSoftwareId), m_countedVersion, m_countedOsText);
	}
	if (CClientTCPSocket* socket = m_socket) {
		m_socket = nullptr;
		socket->DetachAndDestroy();
	}
	m_listState = 2;
	// Blocks still held here belong to no download any more.
	for (RequestedBlock* block : m_downloadBlocks) {
		delete block;
	}
	for (auto& pending : m_pendingBlocks) {
		delete pending->block;
	}
	delete m_requestedAICHHash;
}

void CPeerClient::SetPeerDestination(const CI2PAddress& destination)
{
	CClientList* list = m_listState == 1 ? AppClientList() : nullptr;
	if (list && destination.hashCode() != m_tcpDestination->hashCode()) {
		const CClientRef self(this);
		list->RemoveFromPeerDestMap(this);
		m_tcpDestination = destination;
		m_connectDestination = destination;
		if (destination.hashCode() != 0) {
			list->AddToPeerDestMap(this);
		}
		return;
	}
	m_tcpDestination = destination;
	m_connectDestination = destination;
}

void CPeerClient::SetUserIdDestination(const CI2PAddress& destination)
{
	CClientList* list = m_listState == 1 ? AppClientList() : nullptr;
	if (list && destination.hashCode() != m_userIdDestCode) {
		const CClientRef self(this);
		list->RemoveFromUserIdMap(this);
		m_userIdDestination = destination;
		m_userIdDestCode = destination.hashCode();
		list->AddToUserIdMap(this);
		return;
	}
	m_userIdDestination = destination;
	m_userIdDestCode = destination.hashCode();
}

void CPeerClient::SetUserIdDestCode(uint32_t code)
{
	CClientList* list = m_listState == 1 ? AppClientList() : nullptr;
	if (list && code != m_userIdDestCode) {
		const CClientRef self(this);
		list->RemoveFromUserIdMap(this);
		m_userIdDestCode = code;
		list->AddToUserIdMap(this);
		return;
	}
	m_userIdDestCode = code;
}

void CPeerClient::ReleaseReference()
{
	if (m_references == 0) {
		return;
	}
	if (--m_references == 0) {
		delete this;
	}
}

namespace {

// Takes the client out of every download's source and other-file lists: the
// download queue's, then any download the client still names that the
// queue does not hold (or all of them while there is no queue). It is left
// without a request file. The caller holds ref.
void LeaveAllDownloads(CPeerClient& client, const CClientRef& ref)
{
	// Taken first: the queue forgets the client's downloads as it goes.
	const std::set<CPartFile*> others = client.GetOtherRequestedFiles();
	CPartFile* const requested = client.GetRequestFile();
	if (g_app && g_app->downloadQueue) {
		g_app->downloadQueue->RemoveSourceFromAllFiles(&client, true);
	}
	for (CPartFile* file : others) {
		client.RemoveFromA4AFSources(file);
	}
	if (requested) {
		requested->RemoveDownloadingSource(ref);
		requested->EraseSource(ref);
	}
	client.ChangeRequestFile(nullptr);
}

} // namespace

void CPeerClient::Destroy()
{
	if (m_listState == 2) {
		return;
	}
	if (!wxThread::IsMain()) {
		// The work belongs to the main thread; the client travels there as
		// its ECID and is destroyed when it still exists.
		Notify_DestroyClientOnMainThread(this);
		return;
	}
	m_listState = 2;
	// Keeps the client alive while the holders let go of it.
	const CClientRef self(this);
	CPartFile* const ratedFile = m_requestFile;

	if (CClientTCPSocket* socket = m_socket) {
		m_socket = nullptr;
		socket->DetachAndDestroy();
	}

	if (CClientList* list = AppClientList()) {
		list->RemoveClient(this);
	}
	if (g_app && g_app->uploadQueue) {
		g_app->uploadQueue->RemoveFromUploadQueue(this);
		g_app->uploadQueue->DropWaitingClient(this);
	}
	DropReceivedBlockRequests();
	LeaveAllDownloads(*this, self);

	Notify_PeersCtrlRemoveClient(m_ecid, nullptr);
	Notify_SourceCtrlRemoveClient(m_ecid, nullptr);

	if (IsAICHRequested()) {
		FailAICHRequest();
	}

	UnlinkFriend();

	if (m_fileRating.Value() != 0 || !m_fileComment->IsEmpty()) {
		m_fileRating = 0;
		m_fileComment.Edit().Clear();
		if (ratedFile) {
			ratedFile->RecalcSourceRatings();
		}
	}

	ChangeRequestFile(nullptr);
	m_otherRequestedFiles.clear();
	m_otherFileInfo.clear();
	// The file it was asking for lets go of it too, so a destroyed client
	// does not live on in that file's upload clients nor in its part
	// availability.
	SelectUploadFile(nullptr);
	SetRequestedFileAICHHash(nullptr);
}

bool CPeerClient::Disconnected(const wxString& reason)
{
	return Disconnected(reason, false);
}

bool CPeerClient::Disconnected(const wxString& reason, bool fromSocket)
{
	if (m_listState == 2) {
		AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
			wxT("Disconnected() called for already deleted client on ip ") + m_tcpDestination->GetShortHexText());
		return false;
	}
	// Leaving the downloads may drop their references.
	const CClientRef self(this);
	CClientList* list = AppClientList();

	const uint8_t uploadStateBefore = m_uploadState;
	const uint8_t downloadStateBefore = m_downloadState;
	if (g_app && g_app->uploadQueue) {
		g_app->uploadQueue->RemoveFromUploadQueue(this);
	}
	if (m_downloadState == DS_DOWNLOADING) {
		ChangeDownloadState(DS_ONQUEUE);
	} else if (m_downloadState == DS_ASKING) {
		if (list) {
			list->GetDeadSourceRegistry().AddDeadSource(*this);
		}
		LeaveAllDownloads(*this, self);
	}

	if (IsAICHRequested()) {
		FailAICHRequest();
	}

	if ((m_downloadState == DS_REQHASHSET || HasFlag(PEER_HASHSET_REQUESTED)) && m_requestFile) {
		m_requestFile->SetHashSetNeeded(true);
	}

	// Later rules override earlier ones.
	bool deleteClient = true;
	bool deadSource = false;
	if (m_uploadState == US_ONUPLOADQUEUE) {
		deleteClient = false;
	}
	switch (m_downloadState) {
		case DS_ONQUEUE:
		case DS_NONEEDEDPARTS:
		case DS_TOOMANYCONNS:
		case DS_CANNOTCONNECT:
			deleteClient = false;
			break;
		default:
			break;
	}
	if (m_uploadState == US_CONNECTING) {
		deadSource = true;
		deleteClient = true;
	}
	switch (m_downloadState) {
		case DS_CONNECTING:
		case DS_BANNED:
		case DS_ERROR:
			deadSource = true;
			deleteClient = true;
			break;
		default:
			break;
	}
	if (m_chatState != 0) {
		deleteClient = false;
		OnChatConnectionLost();
	}
	if (deadSource && list) {
		list->GetDeadSourceRegistry().AddDeadSource(*this);
	}

	if (CClientTCPSocket* socket = m_socket) {
		m_socket = nullptr;
		if (!fromSocket) {
			socket->DetachAndDestroy();
		}
	}
	if (m_sharedFilesRequests != 0) {
		AddLogLineC((CTextFormatter(_("Failed to retrieve shared files from user '%s'"))
			% ShowControlCharacters(m_userName)).GetString());
		m_sharedFilesRequests = 0;
	}

	if (deleteClient) {
		UnlinkFriend();
	} else {
		VeskNotify::DispatchWithClientAndItemType(VeskNotify::RefreshSharedPeerRows, m_ecid,
			uploadStateBefore == US_ONUPLOADQUEUE ? AVAILABLE_SOURCE : UNAVAILABLE_SOURCE);
		VeskNotify::DispatchWithClientAndItemType(VeskNotify::RefreshDownloadSourceRows, m_ecid,
			downloadStateBefore == DS_ONQUEUE ? AVAILABLE_SOURCE : UNAVAILABLE_SOURCE);
		SetFlag(PEER_HASHSET_REQUESTED | PEER_CANCEL_SENT, false);
		m_helloAnswerPending = false;
	}

	AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
		wxString::Format(wxT("--- %s client D:%d U:%d \"%s\"; Reason was %s"),
			deleteClient ? wxT("Deleted") : wxT("Disconnected"), static_cast<int>(m_downloadState),
			static_cast<int>(m_uploadState), GetFullInfoText(), ShowControlCharacters(reason)));
	return deleteClient;
}

// ---- CPeerClient: download side

void CPeerClient::ChangeDownloadState(uint8_t state)
{
	const uint8_t old = m_downloadState;
	if (state == old) {
		return;
	}
	if (m_requestFile) {
		m_requestFile->UpdateSourceStateCount(old, state);
		const CClientRef self(this);
		if (state == DS_DOWNLOADING) {
			m_requestFile->AddDownloadingSource(self);
		} else if (old == DS_DOWNLOADING) {
			m_requestFile->RemoveDownloadingSource(self);
		}
	}

	CStatTreeItemCounter32* active = CStatisticsCore::StatNodes.ActiveDownloads;
	if (state == DS_DOWNLOADING) {
		if (active) {
			++*active;
		}
	} else if (old == DS_DOWNLOADING) {
		if (active && active->GetValue() > 0) {
			--*active;
		}
		DropPendingBlockRequests();
		m_downloadRate = 0;
		m_currentPart = 0xFFFF;
		if (state == DS_NONE) {
			if (m_requestFile) {
				m_requestFile->AdjustSourcePartAvailability(*this, false);
			}
			m_partStatus.Edit().Clear();
			m_reportedPartCount = 0;
		}
		// Reading from a source that no longer sends blocks is not held
		// back by the download limit of its transfer.
		if (m_socket && state != DS_ERROR) {
			m_socket->DisableDownloadLimit();
		}
	}

	m_downloadState = state;
	if (state == DS_DOWNLOADING) {
		m_remoteQueueFull = false;
	}
	UpdateDisplay(true);
}

void CPeerClient::ChangeRequestFile(CPartFile* file)
{
	if (file == m_requestFile) {
		return;
	}
	DropPendingBlockRequests();
	if (m_requestFile) {
		m_requestFile->UpdateSourceStateCount(m_downloadState, -1);
		m_requestFile->AdjustSourcePartAvailability(*this, false);
	}
	m_reportedPartCount = 0;
	m_partStatus.Edit().Clear();
	m_requestFile = file;
	if (m_requestFile) {
		m_requestFile->UpdateSourceStateCount(-1, m_downloadState);
		m_reportedPartCount = m_requestFile->GetPartCount();
	}
}

void CPeerClient::ClearDownloadData()
{
	m_reportedPartCount = 0;
	if (m_requestFile) {
		m_requestFile->AdjustSourcePartAvailability(*this, false);
	}
	m_partStatus.Edit().Clear();
	m_currentPart = 0xFFFF;
	m_reportedCompleteSources = 0;
	m_clientFilename.Edit().Clear();
	m_lastAskedTime = 0;
	m_fileRating = 0;
	m_fileComment.Edit().Clear();
	SetRequestedFileAICHHash(nullptr);
}

bool CPeerClient::AddRequestForOtherFile(CPartFile* file)
{
	if (!file || !m_otherRequestedFiles.insert(file).second) {
		return false;
	}
	m_otherFileInfo[file] = OtherFileInfo();
	file->AddA4AFSource(CClientRef(this));
	return true;
}

bool CPeerClient::RemoveRequestForOtherFile(CPartFile* file)
{
	m_otherFileInfo.erase(file);
	return m_otherRequestedFiles.erase(file) > 0;
}

bool CPeerClient::RemoveFromA4AFSources(CPartFile* file)
{
	if (!file) {
		return false;
	}
	// The client forgets the download as well, so that it never keeps a
	// pointer to a download that no longer lists it.
	RemoveRequestForOtherFile(file);
	return file->RemoveA4AFSource(CClientRef(this));
}

bool CPeerClient::IsSwapCandidate(CPartFile* file, bool ignoreNeeded, bool ignoreTime)
{
	auto it = m_otherFileInfo.find(file);
	if (it == m_otherFileInfo.end()) {
		return false;
	}
	OtherFileInfo& info = it->second;
	if (!ignoreTime && info.swappedAt != 0) {
		if (static_cast<uint32_t>(Now() - info.swappedAt) < SWAP_BACK_DELAY) {
			return false;
		}
		info.swappedAt = 0;
	}
	if (!ignoreNeeded && !info.needed) {
		return false;
	}
	const uint8_t status = file->GetStatus(true);
	return file != m_requestFile && !file->IsStopped() && (status == PS_READY || status == PS_EMPTY)
		&& file->IsIncomplete();
}

bool CPeerClient::MoveToOtherRequestedFile(bool ignoreNeeded, bool ignoreTime, bool dropOld, CPartFile* preferred)
{
	if (!m_requestFile || m_downloadState == DS_DOWNLOADING) {
		return false;
	}
	CPartFile* chosen = nullptr;
	if (preferred) {
		if (IsSwapCandidate(preferred, true, true)) {
			chosen = preferred;
		}
	} else {
		int best = -1;
		// A copy: the checks may reset swap times but never change the set.
		const std::set<CPartFile*> others = m_otherRequestedFiles;
		for (CPartFile* file : others) {
			if (!IsSwapCandidate(file, ignoreNeeded, ignoreTime)) {
				continue;
			}
			const int score = file->GetDownloadPriority() + (m_otherFileInfo[file].needed ? 10 : 0);
			if (score > best) {
				best = score;
				chosen = file;
				if (score == 10 + PR_DL_HIGH) {
					break;
				}
			}
		}
	}
	CPartFile* old = m_requestFile;
	const CClientRef self(this);
	if (!chosen || !old->EraseSource(self)) {
		return false;
	}

	if (chosen->RemoveA4AFSource(self)) {
		Notify_SourceCtrlRemoveClient(m_ecid, chosen);
	}
	old->RemoveDownloadingSource(self);
	if (dropOld) {
		Notify_SourceCtrlRemoveClient(m_ecid, old);
	} else {
		old->AddA4AFSource(self);
		m_otherRequestedFiles.insert(old);
		OtherFileInfo& info = m_otherFileInfo[old];
		info.needed = m_downloadState != DS_NONEEDEDPARTS;
		info.swappedAt = Now();
		Notify_SourceCtrlAddSource(old, self, A4AF_SOURCE);
	}

	ChangeDownloadState(DS_NONE);
	ClearDownloadData();
	old->RefreshPartsInfo();
	ChangeRequestFile(chosen);
	chosen->InsertSource(self);
	Notify_SourceCtrlAddSource(chosen, self, UNAVAILABLE_SOURCE);
	RemoveRequestForOtherFile(chosen);
	return true;
}

void CPeerClient::StartDownloadRequest()
{
	CListenSocket* listen = g_app ? g_app->listenSocket : nullptr;
	if (listen && listen->IsOverConnectionLimit(false) && !m_socket) {
		ChangeDownloadState(DS_TOOMANYCONNS);
		return;
	}
	// An unanswered datagram re-ask ends here: the source is asked by stream.
	m_udpReaskPending = false;
	m_lastAskedTime = Now();
	ChangeDownloadState(DS_CONNECTING);
	SetFlag(PEER_CANCEL_SENT, false);
	// Without the listen socket's stream session no stream can be opened:
	// the source stays connecting until the network is up.
	if (listen) {
		TryToConnect();
	}
}

bool CPeerClient::SendPacket(CProtocolPacket* packet, bool deleteAfter)
{
	if (m_socket) {
		m_socket->SendPacket(packet, deleteAfter, true);
		return true;
	}
	// Not sent: the packet goes whatever deleteAfter says.
	AddLogLineN(wxT("CAUGHT DEAD SOCKET IN SENDPACKET()"));
	delete packet;
	return false;
}

float CPeerClient::SetDownloadLimit(uint32_t reducePercent)
{
	CalculateDownloadRate();
	if (!m_socket) {
		AddLogLineNS(wxString::Format(wxT("CAUGHT DEAD SOCKET IN SETDOWNLOADLIMIT() WITH SPEED %f"), m_downloadRate));
		return m_downloadRate;
	}
	if (reducePercent == 0) {
		m_socket->DisableDownloadLimit();
		return m_downloadRate;
	}
	uint32_t limit = static_cast<uint32_t>(reducePercent * m_downloadRate * 1024 / 100000 * 100);
	if (limit < 1024 && reducePercent >= 200) {
		limit += 1024;
	} else if (limit == 0) {
		limit = 1024;
	}
	m_socket->SetDownloadLimit(limit);
	return m_downloadRate;
}

const CAICHHashValue* CPeerClient::GetRequestedFileAICHHash() const
{
	return m_requestedAICHHash;
}

void CPeerClient::SetRequestedFileAICHHash(const CAICHHashValue* hash)
{
	// A copy is kept, so that hash may be the one held now.
	CAICHHashValue* copy = hash ? new CAICHHashValue(*hash) : nullptr;
	delete m_requestedAICHHash;
	m_requestedAICHHash = copy;
}

void CPeerClient::BanAggressiveClient()
{
	if (CClientList* list = AppClientList()) {
		list->TrackClient(*this);
		list->BanAddress(GetDestinationCode());
	}
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
		wxT("Client '") + ShowControlCharacters(m_userName) + wxT("' seems to be an aggressive client and is banned from the uploadqueue"));
	m_uploadState = US_BANNED;
	VeskNotify::DispatchWithClientAndItemType(VeskNotify::RefreshSharedPeerRows, m_ecid, UNAVAILABLE_SOURCE);
}

void CPeerClient::UpdateDisplay(bool force)
{
	const uint32_t now = Now();
	if (!force && m_lastDisplayRefresh && static_cast<uint32_t>(now - *m_lastDisplayRefresh) <= DISPLAY_REFRESH_INTERVAL) {
		return;
	}
	m_lastDisplayRefresh = now;
	// Only the lists that show one of the client's files hear of it.
	bool sourcesShown = m_requestFile && m_requestFile->AreSourcesShown();
	for (const CPartFile* other : m_otherRequestedFiles) {
		sourcesShown = sourcesShown || other->AreSourcesShown();
	}
	if (sourcesShown) {
		VeskNotify::DispatchWithClientAndItemType(VeskNotify::RefreshDownloadSourceRows, m_ecid,
			DownloadRowType(m_downloadState));
	}
	if (m_uploadFile && m_uploadFile->ArePeersShown()) {
		VeskNotify::DispatchWithClientAndItemType(VeskNotify::RefreshSharedPeerRows, m_ecid, AVAILABLE_SOURCE);
	}
}

uint16_t CPeerClient::CountRemoteCompleteParts() const
{
	uint16_t count = 0;
	for (size_t part = 0; part < m_partStatus->GetSize(); ++part) {
		if (m_partStatus->Get(part)) {
			++count;
		}
	}
	return count;
}

uint16_t CPeerClient::GetCurrentDownloadPart() const
{
	for (const std::unique_ptr<PendingBlock>& pending : m_pendingBlocks) {
		if (pending && pending->block) {
			const uint64_t part = pending->block->start / PARTSIZE;
			if (part != m_currentPart) {
				return static_cast<uint16_t>(part);
			}
		}
	}
	return 0xFFFF;
}

// ---- CPeerClient: identity

void CPeerClient::AssignUserHash(const CMD4Digest& hash)
{
	// A listed client is filed under its hash: take it out under the old
	// one and back in under the new.
	// Only a listed client is held meanwhile: a new one that nobody refers
	// to yet must not be deleted by the hold's release.
	CClientList* list = m_listState == 1 ? AppClientList() : nullptr;
	if (!list) {
		m_userHash = hash;
		m_validHash = !hash.IsEmpty();
		return;
	}
	const CClientRef self(this);
	const bool relist = list->RemoveClient(this);
	m_userHash = hash;
	m_validHash = !hash.IsEmpty();
	if (relist) {
		m_listState = 0;
		list->AddClient(this);
	}
}

void CPeerClient::ApplyConnectOptionBits(uint8_t options, bool callback)
{
	SetFlag(PEER_SUPPORTS_CRYPT, (options & 0x01) != 0);
	SetFlag(PEER_REQUESTS_CRYPT, (options & 0x02) != 0);
	SetFlag(PEER_REQUIRES_CRYPT, (options & 0x04) != 0);
	SetFlag(PEER_DIRECT_CALLBACK, callback && (options & 0x08) != 0);
}

wxString CPeerClient::GetFullInfoText() const
{
	return wxString::Format(wxT("Client %s on Dest: %s using %s %s %s"),
		m_userName->IsEmpty() ? wxString(_("Unknown")) : ShowControlCharacters(m_userName),
		m_tcpDestination->GetShortHexText(), ShowControlCharacters(m_softwareText),
		ShowControlCharacters(m_versionText), ShowControlCharacters(m_modText));
}

wxString CPeerClient::GetShortInfoText() const
{
	return wxString::Format(wxT("'%s' (%s %s %s)"),
		m_userName->IsEmpty() ? wxString(_("Unknown")) : ShowControlCharacters(m_userName),
		ShowControlCharacters(m_softwareText), ShowControlCharacters(m_versionText), ShowControlCharacters(m_modText));
}

void CPeerClient::SetUploadState(uint8_t state)
{
	if (state == m_uploadState) {
		return;
	}
	if (m_uploadState == US_UPLOADING) {
		m_uploadRateWindow.clear();
		m_uploadRateSum = 0;
		m_uploadRate = 0;
	}
	m_uploadState = state;
}

void CPeerClient::UpdateUploadRate(uint64_t sent)
{
	constexpr uint32_t ENTRY_SPACING_MS = 1000;
	constexpr uint32_t WINDOW_MS = 10000;
	constexpr uint32_t SLOT_SETTLE_MS = 2000;
	const uint32_t now = CUploadQueue::Now();
	if (sent > 0 || m_uploadRateWindow.empty() || now - m_uploadRateWindow.back().second > ENTRY_SPACING_MS) {
		m_uploadRateWindow.emplace_back(sent, now);
		m_uploadRateSum += sent;
	}
	while (!m_uploadRateWindow.empty() && now - m_uploadRateWindow.front().second > WINDOW_MS) {
		m_uploadRateSum -= m_uploadRateWindow.front().first;
		m_uploadRateWindow.pop_front();
	}
	const uint32_t span = m_uploadRateWindow.empty() ? 0 : now - m_uploadRateWindow.front().second;
	if (span != 0 && now - m_uploadStartTime > SLOT_SETTLE_MS) {
		const uint64_t rate = m_uploadRateSum * 1000 / span;
		m_uploadRate = rate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(rate);
	} else {
		m_uploadRate = 0;
	}
}
