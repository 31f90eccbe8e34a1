// The per-tick work of a download and its sources: the source set and the
// per-state counts, part availability and the complete-source estimate, the
// found-sources answers of servers, and source exchange with peers.

#include "files/PartFile.h"

#include "app/App.h"
#include "app/CoreTick.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "app/StatTree.h"
#include "base/FileDataIO.h"
#include "base/FileHelpers.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFileFlush.h"
#include "files/SourceExchange.h"
#include "base/KadId128.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "kademlia/Search.h"
#include "kademlia/SearchManager.h"
#include "net/Packet.h"
#include "peers/ClientList.h"
#include "peers/PeerClock.h"

#include <algorithm>
#include <ctime>
#include <vector>

namespace {

// Flush the write buffer at the latest after this long.
constexpr uint32_t FLUSH_INTERVAL_MS = 60000;
// Bytes of write buffer per step of the buffer-size preference.
constexpr uint32_t BUFFER_BYTES_PER_STEP = 15000;
// While a background flush runs, received bytes wait in the buffer up to
// this much; beyond it the next flush waits for the running one.
constexpr uint32_t MAX_BUFFERED_WHILE_FLUSHING = 32 * 1024 * 1024;
// A queued source with a full remote queue is dropped at most this often.
constexpr uint32_t FULL_QUEUE_DROP_INTERVAL_MS = 60000;
constexpr uint32_t UDP_REASK_INTERVAL_MS = 280000;
constexpr uint32_t TCP_REASK_INTERVAL_MS = 300000;
// Sources without needed parts: swap or drop spacing, and the time after
// which they are asked again.
constexpr uint32_t NNP_DROP_INTERVAL_MS = 40000;
constexpr uint32_t NNP_REASK_INTERVAL_MS = 600000;
constexpr uint32_t SWAP_IN_INTERVAL_MS = 900000;
// Passes of Process between the slower upkeep (priority, display, sizes).
constexpr uint16_t PROCESS_COUNTER_WRAP = 30;
// Counter values below this make a light pass.
constexpr uint8_t FULL_PASS_COUNTER = 10;
// Seconds a paused or erroneous download waits before it is stopped.
constexpr int64_t INACTIVE_STOP_SECONDS = 3600;
// Seconds between two complete-source estimates.
constexpr uint64_t COMPLETE_SOURCES_REFRESH_SECONDS = 60;
// Bit 7 of a server source's options: a user hash follows.
constexpr uint8_t SERVER_SOURCE_HAS_HASH = 0x80;
// Kademlia source searches: a download below this many sources (or below
// three quarters of the per-file limit) looks for more.
constexpr uint32_t KAD_SEARCH_SOURCE_LIMIT = 50;
// Searches of all downloads start at least this far apart.
constexpr uint32_t KAD_SEARCH_SPACING_MS = 1000;
// Source searches running at once.
constexpr uint8_t MAX_KAD_FILE_SEARCHES = 5;
// After its k-th search a download waits k hours, from the seventh on
// seven hours.
constexpr uint8_t MAX_KAD_SEARCH_COUNT = 7;
constexpr uint32_t KAD_SEARCH_WAIT_PER_SEARCH_MS = 3600000;

bool s_assumeConnectedForKadSearch = false;

uint32_t NowTick()
{
	return GetPeerTicks();
}

uint64_t NowSeconds()
{
	return static_cast<uint64_t>(std::time(nullptr));
}

// Sources are reached straight over I2P: the network is up once the I2P
// sessions are, with or without a server or Kademlia.
bool IsNetworkConnected()
{
	return g_app && (g_app->networkReady || g_app->IsNetworkConnected());
}

CDownloadQueue* Queue()
{
	return g_app ? g_app->downloadQueue : nullptr;
}

// The source searches running, as the Kademlia node last counted them.
uint8_t RunningKadFileSearches()
{
	const CKadPreferences* preferences = CKademlia::GetPreferences();
	return preferences ? preferences->GetRunningSearches(Kademlia::FILE) : 0;
}

// The source count has reached 80 % of the per-file limit.
bool IsNearSourceLimit(size_t sourceCount)
{
	return uint64_t(sourceCount) * 10 >= uint64_t(CPreferenceStore::MaxSourcesPerFile) * 8;
}

// Never asked, or last asked more than interval ago.
bool IsAskDue(const CPeerClient& client, uint32_t now, uint32_t interval)
{
	const uint32_t asked = client.GetLastAskedTime();
	return asked == 0 || TickDiff32(now, asked) > interval;
}

// Takes the client out of every download (out of owner alone while there is
// no download queue) and lets a client without a connection go.
bool RemoveSource(CPartFile* owner, CPeerClient* client, bool statistics)
{
	const CClientRef keep(client);
	bool removed = false;
	if (CDownloadQueue* queue = Queue()) {
		removed = queue->RemoveSourceFromAllFiles(client, statistics);
	} else {
		owner->RemoveDownloadingSource(keep);
		removed = owner->EraseSource(keep);
		if (client->GetRequestFile() == owner) {
			client->ChangeRequestFile(nullptr);
		}
	}
	if (!client->GetSocket() && !client->IsMarkedDeleted()) {
		if (client->Disconnected(wxT("RemoveSource - purged"))) {
			client->Destroy();
		}
	}
	return removed;
}

// Hands a new source to the download queue, which takes or destroys it.
// Without a queue no client is made at all.
void HandOverSource(CPartFile* file, const CI2PAddress& destination, const CI2PAddress& serverDestination,
	uint32_t origin, bool hasHash, const CMD4Digest& userHash, bool hasOptions, uint8_t options)
{
	CDownloadQueue* queue = Queue();
	if (!queue) {
		return;
	}
	CPeerClient* client = new CPeerClient(destination, serverDestination, file, 1);
	// Held while it is set up and handed over: a new client has no holder
	// yet, and a reference taken and dropped on the way would delete it.
	const CClientRef keep(client);
	client->SetSourceFrom(origin);
	if (hasOptions) {
		client->ApplyConnectOptionBits(options);
	}
	if (hasHash) {
		client->AssignUserHash(userHash);
	}
	queue->AddSourceClient(file, client);
}

// The truncated single-precision blend of a reported value with the own
// estimate.
uint16_t Blend(uint16_t reported, uint16_t own)
{
	return static_cast<uint16_t>(static_cast<float>(reported) * 0.8f + static_cast<float>(own) * 0.2f);
}

} // namespace

// ---- per-tick work

uint32_t CPartFile::Process(uint32_t reducePercent, uint8_t counter)
{
	const uint32_t now = NowTick();

	// A flush that ends here may have paused the download (no room) or
	// failed it: then nothing more is flushed this tick.
	bool mayFlush = true;
	if (m_flushJob && m_flushJob->done.load(std::memory_order_acquire)) {
		FinishBackgroundFlush();
		mayFlush = GetStatus() == PS_READY || GetStatus() == PS_EMPTY;
	}
	if (mayFlush
		&& (m_bufferedSize > uint32_t(CPreferenceStore::FileBufferSizePref) * BUFFER_BYTES_PER_STEP
			|| !m_lastFlushTime || TickDiff32(now, *m_lastFlushTime) > FLUSH_INTERVAL_MS)
		&& (!m_flushJob || m_bufferedSize > MAX_BUFFERED_WHILE_FLUSHING)) {
		FlushWriteBufferInBackground();
	}

	const uint16_t oldTransferring = m_transferringSrcCount;
	m_transferringSrcCount = 0;
	m_kBpsDown = 0;

	if (counter < FULL_PASS_COUNTER) {
		// The list may change while the rates are taken.
		const std::vector<CClientRef> transferring(m_downloadingSources.begin(), m_downloadingSources.end());
		for (const CClientRef& source : transferring) {
			if (source && source->GetDownloadState() == DS_DOWNLOADING) {
				++m_transferringSrcCount;
				m_kBpsDown += source->SetDownloadLimit(reducePercent);
			}
		}
	} else {
		const bool connected = IsNetworkConnected();
		// Sources may leave the set during the walk; the copy keeps them
		// alive until it is done.
		const std::vector<CClientRef> sources(m_sources->begin(), m_sources->end());
		for (const CClientRef& ref : sources) {
			CPeerClient* source = ref.Get();
			if (!source || source->GetRequestFile() != this || !m_sources->count(ref)) {
				continue;
			}
			switch (source->GetDownloadState()) {
				case DS_DOWNLOADING:
					++m_transferringSrcCount;
					m_kBpsDown += source->SetDownloadLimit(reducePercent);
					break;
				case DS_ONQUEUE:
					if (source->IsRemoteQueueFull()
						&& TickDiff32(now, m_lastSourceDropTime) > FULL_QUEUE_DROP_INTERVAL_MS
						&& IsNearSourceLimit(m_sources->size())) {
						RemoveSource(this, source, true);
						m_lastSourceDropTime = now;
						break;
					}
					if (connected && IsAskDue(*source, now, UDP_REASK_INTERVAL_MS)) {
						source->ReaskViaUDP();
					}
					// A source that could not be reached over UDP is asked
					// over a connection.
					[[fallthrough]];
				case DS_CONNECTING:
				case DS_WAITCALLBACK:
				case DS_WAITCALLBACKKAD:
				case DS_TOOMANYCONNS:
				case DS_NONE:
					if (connected && IsAskDue(*source, now, TCP_REASK_INTERVAL_MS)) {
						source->StartDownloadRequest();
					}
					break;
				case DS_NONEEDEDPARTS:
					if (TickDiff32(now, m_lastSourceDropTime) > NNP_DROP_INTERVAL_MS) {
						if (source->MoveToOtherRequestedFile(false, false, false, nullptr)) {
							m_lastSourceDropTime = now;
							break;
						}
						if (IsNearSourceLimit(m_sources->size())) {
							RemoveSource(this, source, true);
							m_lastSourceDropTime = now;
							break;
						}
					}
					if (IsAskDue(*source, now, NNP_REASK_INTERVAL_MS)) {
						// Asked again on the next pass.
						source->ChangeDownloadState(DS_NONE);
					}
					break;
				default:
					break;
			}
		}

		if (m_a4afAuto && (m_lastSwapInTime == 0 || TickDiff32(now, m_lastSwapInTime) > SWAP_IN_INTERVAL_MS)) {
			m_lastSwapInTime = now;
			const std::vector<CClientRef> others(m_a4afSources->begin(), m_a4afSources->end());
			for (const CClientRef& ref : others) {
				CPeerClient* source = ref.Get();
				if (!source || source->GetDownloadState() == DS_DOWNLOADING) {
					continue;
				}
				CPartFile* current = source->GetRequestFile();
				if (current && (!current->IsA4AFAuto() || source->GetDownloadState() == DS_NONEEDEDPARTS)) {
					source->MoveToOtherRequestedFile(false, false, false, this);
				}
			}
		}

		if ((oldTransferring == 0) != (m_transferringSrcCount == 0)) {
			SetStatus(m_status);
		}

		ProcessKadSearch(now);
	}

	if (++m_processCounter >= PROCESS_COUNTER_WRAP) {
		m_processCounter = 0;
		UpdateAutoDownPriority();
		UpdateDisplay();
		UpdateCompletedInfos();
	}

	m_dataFile.Release();
	return static_cast<uint32_t>(m_kBpsDown * 1024.0f);
}

void CPartFile::AskNewSources(const CPeerClient* only)
{
	const uint8_t status = GetStatus();
	if (m_stopped || (status != PS_READY && status != PS_EMPTY) || !IsNetworkConnected()) {
		return;
	}
	const std::vector<CClientRef> sources(m_sources->begin(), m_sources->end());
	for (const CClientRef& ref : sources) {
		CPeerClient* source = ref.Get();
		if (!source || (only && source != only) || source->GetRequestFile() != this || !m_sources->count(ref)) {
			continue;
		}
		if (source->GetDownloadState() == DS_NONE && source->GetLastAskedTime() == 0) {
			source->StartDownloadRequest();
		}
	}
}

void CPartFile::SetAssumeConnectedForKadSearch(bool on)
{
	s_assumeConnectedForKadSearch = on;
}

bool CPartFile::IsKadSearchRunning() const
{
	return m_kadSearchId != 0 && CSearchManager::IsSearching(m_kadSearchId);
}

void CPartFile::StopKadSearch()
{
	if (IsKadSearchRunning()) {
		CSearchManager::StopSearchById(m_kadSearchId, false);
	}
	m_kadSearchId = 0;
}

void CPartFile::ProcessKadSearch(uint32_t now)
{
	const uint32_t limit = std::min(KAD_SEARCH_SOURCE_LIMIT, uint32_t(CPreferenceStore::MaxSourcesPerFile) * 3 / 4);
	if (m_sources->size() >= limit) {
		StopKadSearch();
		return;
	}
	// Sources of a search reach a download through its queue.
	CDownloadQueue* queue = Queue();
	const bool connected = s_assumeConnectedForKadSearch || (CKademlia::IsConnected() && IsNetworkConnected());
	// The next-search time is a 32-bit tick (0: no wait); compared by the
	// difference, so the wait holds across the counter's wrap.
	const bool waiting = m_nextKadSearchTime != 0 && static_cast<int32_t>(now - m_nextKadSearchTime) <= 0;
	if (!queue || m_stopped || !connected || waiting
		|| (queue->GetLastKadSearchTime() && TickDiff32(now, *queue->GetLastKadSearchTime()) <= KAD_SEARCH_SPACING_MS)
		|| RunningKadFileSearches() >= MAX_KAD_FILE_SEARCHES) {
		return;
	}

	queue->SetLastKadSearchTime(now);
	StopKadSearch();
	CKadId128 target;
	target.ReadBigEndian(GetFileHash().GetHash());
	const wxString name = GetFileName().GetPrintableName();
	AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxString::Format(wxT("Preparing a Kad Search for '%s'"), name));
	const CSearch* search = CSearchManager::PrepareLookup(Kademlia::FILE, true, target);
	if (!search) {
		return;
	}
	AddDebugLogLineN(LOGCAT_KAD_SEARCH, wxString::Format(wxT("Kad lookup started for '%s'"), name));
	if (m_kadSearchCount < MAX_KAD_SEARCH_COUNT) {
		++m_kadSearchCount;
	}
	m_nextKadSearchTime = now + uint32_t(m_kadSearchCount) * KAD_SEARCH_WAIT_PER_SEARCH_MS;
	m_kadSearchId = search->GetSearchID();
}

void CPartFile::ProcessInactive()
{
	const uint8_t status = GetStatus();
	if (!m_stopped && (status == PS_ERROR || status == PS_INSUFFICIENT || status == PS_PAUSED)) {
		const int64_t now = static_cast<int64_t>(NowSeconds());
		if (now - static_cast<int64_t>(m_lastPauseTime) > INACTIVE_STOP_SECONDS) {
			m_lastPauseTime = static_cast<uint32_t>(now);
			Stop(false);
		}
		m_kBpsDown = 0;
	}
	// A background flush that ended meanwhile (the download was paused or
	// failed since) is applied as in a running download.
	if (m_flushJob && m_flushJob->done.load(std::memory_order_acquire)) {
		FinishBackgroundFlush();
	}
	m_dataFile.Release();
}

void CPartFile::UpdateAutoDownPriority()
{
	if (!m_autoDownPriority) {
		return;
	}
	const CDownloadQueue* queue = Queue();
	const uint32_t rare = queue ? queue->GetRareFileLimit() : CDownloadQueue::DefaultRareFileLimit;
	const uint32_t common = queue ? queue->GetCommonFileLimit() : CDownloadQueue::DefaultCommonFileLimit;
	const uint32_t count = GetSourceCount();
	if (count <= rare) {
		SetDownloadPriority(PR_DL_HIGH);
	} else if (count < common) {
		SetDownloadPriority(PR_DL_NORMAL);
	} else {
		SetDownloadPriority(PR_DL_LOW);
	}
}

// ---- sources from servers

void CPartFile::AddSourcesFromServer(CFileDataIO& sources, const CI2PAddress& serverDestination, uint32_t origin,
	bool withHashAndOptions)
{
	const uint8_t count = sources.ReadUInt8();
	if (m_stopped) {
		AddDebugLogLineN(LOGCAT_PART_FILES, wxT("Trying to add sources for a stopped file"));
		return;
	}

	for (unsigned i = 0; i < count; ++i) {
		const CI2PAddress destination = sources.ReadAddress();
		const uint32_t code = destination.hashCode();
		AddDebugLogLineN(LOGCAT_PART_FILES, wxString::Format(wxT("Adding source %x"), code));

		uint8_t options = 0;
		bool hasHash = false;
		CMD4Digest userHash;
		if (withHashAndOptions) {
			options = sources.ReadUInt8();
			if (options & SERVER_SOURCE_HAS_HASH) {
				userHash = sources.ReadHash();
				hasHash = true;
			}
			const bool requested = IsClientCryptLayerRequested();
			if (!hasHash
				&& (((options & 0x01) && requested) || ((options & 0x02) && CPreferenceStore::IsClientCryptLayerSupported))) {
				AddDebugLogLineN(LOGCAT_PART_FILES,
					wxString::Format(wxT("Server didn't provide UserHash for source %u, even if it was expected to (or "
										 "local obfuscationsettings changed during serverconnect"),
						code));
			} else if (hasHash && !requested && !(options & 0x02)) {
				AddDebugLogLineN(LOGCAT_PART_FILES,
					wxString::Format(wxT("Server provided UserHash for source %u, even if it wasn't expected to (or "
										 "local obfuscationsettings changed during serverconnect"),
						code));
			}
		}

		if (g_app && g_app->ipFilter && g_app->ipFilter->IsFiltered(code)) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				wxString::Format(wxT("Not adding source %x PartFile (filtered address)"), code));
			continue;
		}
		if (!IsOtherClientDest(destination)) {
			AddDebugLogLineN(LOGCAT_PART_FILES, wxString::Format(wxT("Not adding source %x PartFile (cannot !)"), code));
			continue;
		}
		if (GetSourceCount() >= CPreferenceStore::MaxSourcesPerFile) {
			AddDebugLogLineN(LOGCAT_PART_FILES, wxT("Consuming a packet because of max sources reached"));
			// The rest of the list is read past unchecked.
			uint8_t raw[CI2PAddress::RAW_SIZE];
			for (++i; i < count; ++i) {
				sources.Read(raw, sizeof(raw));
				if (withHashAndOptions && (sources.ReadUInt8() & SERVER_SOURCE_HAS_HASH)) {
					sources.ReadHash();
				}
			}
			StopKadSearch();
			break;
		}
		HandOverSource(this, destination, serverDestination, origin, hasHash, userHash, withHashAndOptions, options);
	}
}

bool CPartFile::IsOtherClientDest(const CI2PAddress& destination) const
{
	if (!g_app) {
		return true;
	}
	if (g_app->IsServerConnected() && g_app->GetServerClientId() == destination.hashCode()) {
		return false;
	}
	if (CKademlia::IsConnected()) {
		const CI2PAddress own = g_app->GetUdpDestination();
		if (own.IsValid() && own.IsSameDestinationAs(destination)) {
			return false;
		}
	}
	// The node's own peer destination is never a source either.
	const CI2PAddress ownTcp = g_app->GetTcpDestination();
	return !(ownTcp.IsValid() && ownTcp.IsSameDestinationAs(destination));
}

// ---- the source set

bool CPartFile::InsertSource(const CClientRef& client)
{
	if (!client) {
		return false;
	}
	if (!m_sources.Edit().insert(client).second) {
		return false;
	}
	if (CStatisticsCore::StatNodes.FoundSources) {
		++*CStatisticsCore::StatNodes.FoundSources;
	}
	if (g_app && g_app->statistics) {
		g_app->statistics->CountFoundSource(static_cast<uint8_t>(client->GetSourceFrom()));
	}
	return true;
}

bool CPartFile::EraseSource(const CClientRef& client)
{
	if (m_sources.Edit().erase(client) == 0) {
		return false;
	}
	CStatTreeItemCounter32* found = CStatisticsCore::StatNodes.FoundSources;
	if (found && found->GetValue() > 0) {
		--*found;
	}
	return true;
}

void CPartFile::UpdateSourceStateCount(int oldState, int newState)
{
	if (oldState == newState) {
		return;
	}
	// Counts never wrap below zero, whatever order the changes come in.
	auto down = [](auto& counter) {
		if (counter > 0) {
			--counter;
		}
	};
	switch (oldState) {
		case -1:
			break;
		case DS_DOWNLOADING:
		case DS_ONQUEUE:
			down(m_validSources);
			break;
		case DS_ASKING:
			down(m_validSources);
			down(m_notCurrentSources);
			break;
		default:
			down(m_notCurrentSources);
			break;
	}
	switch (newState) {
		case -1:
			break;
		case DS_DOWNLOADING:
		case DS_ONQUEUE:
			++m_validSources;
			break;
		case DS_ASKING:
			++m_validSources;
			++m_notCurrentSources;
			break;
		default:
			++m_notCurrentSources;
			break;
	}
}

void CPartFile::AdjustSourcePartAvailability(const CPeerClient& client, bool add)
{
	const uint16_t parts = GetPartCount();
	if (m_partAvailability->size() != parts) {
		m_partAvailability.Edit().assign(parts, 0);
		if (!add) {
			return;
		}
	}
	const CBitArray& map = client.GetPartStatus();
	if (map.GetSize() != parts) {
		return;
	}
	for (uint16_t part = 0; part < parts; ++part) {
		if (!map.Get(part)) {
			continue;
		}
		uint16_t& count = m_partAvailability.Edit()[part];
		if (add) {
			if (count < 0xFFFF) {
				++count;
			}
		} else if (count > 0) {
			--count;
		}
	}
}

void CPartFile::RefreshPartsInfo()
{
	if (IsComplete()) {
		CKnownFile::RefreshPartsInfo();
		return;
	}

	const uint16_t parts = GetPartCount();
	if (m_partAvailability->size() != parts) {
		m_partAvailability.Edit().assign(parts, 0);
	}
	const uint16_t available = static_cast<uint16_t>(
		std::count_if(m_partAvailability->begin(), m_partAvailability->end(), [](uint16_t n) { return n != 0; }));
	const uint64_t now = NowSeconds();
	if (available == parts && m_availablePartCount < parts) {
		m_lastSeenComplete = now;
	}
	m_availablePartCount = available;

	if (now > m_completeSourcesTime) {
		std::vector<uint16_t> values;
		values.reserve(m_sources->size() + 1);
		for (const CClientRef& source : m_sources.Value()) {
			if (source && source->GetReportedPartCount() == parts) {
				values.push_back(source->GetReportedCompleteSources());
			}
		}
		uint16_t complete = parts ? *std::min_element(m_partAvailability->begin(), m_partAvailability->end()) : 0;
		values.push_back(complete);
		std::sort(values.begin(), values.end());

		const size_t n = values.size();
		uint16_t low;
		uint16_t high;
		if (n < 5) {
			low = high = complete;
		} else if (n < 20) {
			if (values[n / 2] >= complete) {
				complete = Blend(values[n / 2], complete);
			}
			low = complete;
			high = std::max(low, Blend(values[3 * n / 4], complete));
		} else {
			low = complete;
			complete = std::max(low, Blend(values[3 * n / 4], complete));
			high = std::max(complete, Blend(values[7 * n / 8], complete));
		}
		m_completeSourcesCount = complete;
		m_completeSourcesCountLo = low;
		m_completeSourcesCountHi = high;
		m_completeSourcesTime = now + COMPLETE_SOURCES_REFRESH_SECONDS;
	}
	UpdateDisplay();
}

void CPartFile::AddDownloadingSource(const CClientRef& client)
{
	if (client && std::find(m_downloadingSources.begin(), m_downloadingSources.end(), client)
		== m_downloadingSources.end()) {
		m_downloadingSources.push_back(client);
	}
}

void CPartFile::RemoveDownloadingSource(const CClientRef& client)
{
	auto it = std::find(m_downloadingSources.begin(), m_downloadingSources.end(), client);
	if (it != m_downloadingSources.end()) {
		m_downloadingSources.erase(it);
	}
}

void CPartFile::RemoveAllSources()
{
	const std::vector<CClientRef> sources(m_sources->begin(), m_sources->end());
	for (const CClientRef& ref : sources) {
		if (ref && !ref->MoveToOtherRequestedFile(true, true, true, nullptr)) {
			RemoveSource(this, ref.Get(), false);
		}
	}
	RefreshPartsInfo();

	const std::vector<CClientRef> others(m_a4afSources->begin(), m_a4afSources->end());
	m_a4afSources.Edit().clear();
	for (const CClientRef& ref : others) {
		if (ref && ref->RemoveRequestForOtherFile(this)) {
			Notify_SourceCtrlRemoveClient(ref->GetECID(), this);
		}
	}
	RecalcSourceRatings();
}

CPeerClient* CPartFile::FindSlowerSource(uint32_t limit, const CPeerClient* skip) const
{
	for (const CClientRef& source : m_sources.Value()) {
		if (!source || source.Get() == skip || source->GetDownloadState() != DS_DOWNLOADING) {
			continue;
		}
		const uint32_t rate = static_cast<uint32_t>(source->GetDownloadRate() * 1024.0f * 2.0f);
		if (rate < limit) {
			return source.Get();
		}
	}
	return nullptr;
}

void CPartFile::AddA4AFSource(const CClientRef& client)
{
	if (client && std::find(m_a4afSources->begin(), m_a4afSources->end(), client) == m_a4afSources->end()) {
		m_a4afSources.Edit().push_back(client);
	}
}

bool CPartFile::RemoveA4AFSource(const CClientRef& client)
{
	auto it = std::find(m_a4afSources->begin(), m_a4afSources->end(), client);
	if (it == m_a4afSources->end()) {
		return false;
	}
	m_a4afSources.Edit().erase(it);
	return true;
}

// ---- source exchange

CProtocolPacket* CPartFile::BuildSourceExchangeAnswer(const CPeerClient& client, uint8_t version, uint16_t options)
{
	if (IsComplete()) {
		return CKnownFile::BuildSourceExchangeAnswer(client, version, options);
	}
	if (m_sources->empty()) {
		return nullptr;
	}
	if (!IsSourceExchangeAskerOf(client, *this, LOGCAT_PART_FILES, wxT('P'))) {
		return nullptr;
	}

	const uint8_t status = GetStatus();
	if (status != PS_READY && status != PS_EMPTY) {
		return nullptr;
	}

	const uint16_t parts = GetPartCount();
	const CBitArray& askerParts = client.GetPartStatus();
	if (askerParts.GetSize() != 0 && askerParts.GetSize() != parts) {
		AddDebugLogLineN(LOGCAT_KNOWN_FILE_LIST,
			wxString::Format(wxT("Impossible situation: different partcounts: %i (client) and %i (file) for %s"),
				static_cast<int>(askerParts.GetSize()), static_cast<int>(parts), GetFileName().GetPrintableName()));
		return nullptr;
	}

	const SourceExchangeForm form = ChooseSourceExchangeForm(client, version, options);
	CSourceExchangeAnswerWriter writer(GetFileHash(), form.version, form.sx2Framing);
	for (const CClientRef& ref : m_sources.Value()) {
		if (!ref) {
			continue;
		}
		const CPeerClient& source = *ref;
		const uint8_t state = source.GetDownloadState();
		if (state != DS_DOWNLOADING && !(state == DS_ONQUEUE && !source.IsRemoteQueueFull())) {
			continue;
		}
		if (IsUsefulExchangeSource(source.GetPartStatus(), askerParts, parts, false) && !writer.AddSource(source)) {
			break;
		}
	}
	return writer.Finish();
}

void CPartFile::AddSourcesFromExchange(CFileDataIO& sources, uint32_t origin, uint8_t version, bool sx2Framing)
{
	std::vector<SourceExchangeEntry> entries;
	uint8_t used = 0;
	if (ReadSourceExchangeEntries(sources, version, sx2Framing, GetFileName().GetPrintableName(), entries, used)
		!= SXREAD_OK) {
		return;
	}

	CIPFilter* filter = g_app ? g_app->ipFilter : nullptr;
	CClientList* clients = g_app ? g_app->clientList : nullptr;
	for (const SourceExchangeEntry& entry : entries) {
		const uint32_t code = entry.destination.hashCode();
		if (filter && filter->IsFiltered(code)) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				wxString::Format(wxT("Ignored source (Dest=%s) received via source exchange - IPFilter"),
					entry.destination.GetShortHexText()));
			continue;
		}
		if (clients && clients->IsAddressBanned(code)) {
			continue;
		}
		if (!IsOtherClientDest(entry.destination)) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				wxString::Format(
					wxT("Ignored source (Dest=%s) received via source exchange"), entry.destination.GetShortHexText()));
			continue;
		}
		if (GetSourceCount() >= CPreferenceStore::MaxSourcesPerFile) {
			break;
		}
		// Exchanged sources name no server.
		HandOverSource(this, entry.destination, CI2PAddress::null, origin, used >= 2, entry.userHash, used >= 4,
			entry.options);
	}
}

void CPartFile::WritePartStatus(CFileDataIO& out) const
{
	const uint16_t parts = GetED2KPartCount();
	out.WriteUInt16(parts);
	// The completeness cache of the gap list is filled on demand; asking
	// does not change the download.
	CGapList& gaps = const_cast<CGapList&>(m_gapList);
	for (uint32_t first = 0; first < parts; first += 8) {
		uint8_t bits = 0;
		for (uint32_t k = 0; k < 8 && first + k < parts; ++k) {
			if (gaps.IsPartComplete(static_cast<uint16_t>(first + k))) {
				bits |= static_cast<uint8_t>(1u << k);
			}
		}
		out.WriteUInt8(bits);
	}
}
