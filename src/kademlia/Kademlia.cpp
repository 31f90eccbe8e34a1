#include "kademlia/Kademlia.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "base/Hash.h"
#include "base/Preferences.h"
#include "kademlia/KadLog.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/SearchManager.h"
#include "net/OwnDestination.h"

#include <algorithm>
#include <cstring>
#include <ctime>

using namespace Kademlia;

namespace {

// Facade timers.
const int64_t JUMP_START_PERIOD = 2;
const int64_t ESTIMATE_PERIOD = 60;
const int64_t FIRST_SELF_LOOKUP = 60;
const int64_t SELF_LOOKUP_PERIOD = 14400;
const int64_t ZONE_LOOKUP_GATE = 10;
const int64_t MERGE_PERIOD = 2700;
// A node that heard nothing for this long looks up its zones at once.
const int64_t SILENCE_LOOKUP = 900;
const int64_t BOOTSTRAP_PACE = 15;
const int64_t BOOTSTRAP_PACE_EMPTY = 1;
const int64_t BOOTSTRAP_FROM_DESTINATION_PACE = 60;

// Not a static object: a node still running when the process exits (the
// program always stops it first) is never stopped from the exit handlers,
// after the toolkit has gone.
CKademlia* s_instance = nullptr;
bool s_running = false;

// The program's node tells the statistics and the GUI of its contacts.
class CProgramObserver : public IKadContactObserver {
public:
	void ContactAdded(const CKadId128& id) override
	{
		++CStatisticsCore::s_kadNodes;
		VeskNotify::AddKadNode(id);
	}
	void ContactUpdated(const CKadId128& id) override { VeskNotify::RefreshKadNode(id); }
	void ContactRemoved(const CKadId128& id) override
	{
		if (CStatisticsCore::s_kadNodes > 0) {
			--CStatisticsCore::s_kadNodes;
		}
		VeskNotify::RemoveKadNode(id);
	}
};

CProgramObserver s_programObserver;

} // namespace

// ---- the program's node

KadNodeEnvironment CKademlia::ProgramEnvironment()
{
	KadNodeEnvironment env;
	env.clock = []() { return static_cast<int64_t>(std::time(nullptr)); };
	env.configDir = g_app ? g_app->GetConfigDir() : wxString();
	env.udpDestination = []() { return g_app ? g_app->GetUdpDestination() : CI2PAddress::null; };
	env.tcpDestination = []() { return g_app ? g_app->GetTcpDestination() : CI2PAddress::null; };
	env.publicDestinationCode = []() {
		uint32_t code = 0;
		return COwnDestinationCode::Get(code) ? code : 0u;
	};
	env.isFiltered = [](uint32_t code) { return g_app && g_app->ipFilter && g_app->ipFilter->IsFiltered(code); };
	env.keepKadContacts = []() { return CPreferenceStore::KeepKadContacts; };
	env.writeMyselfToNodesDat = []() { return CPreferenceStore::WriteMyselfToNodesDat; };
	env.observer = &s_programObserver;
	return env;
}

void CKademlia::Start()
{
	if (!s_instance) {
		Start(CKadPreferences::GetInstance());
	}
}

void CKademlia::Start(CKadPreferences* preferences)
{
	if (s_running) {
		return;
	}
	AddDebugLogLineN(LOGCAT_KAD_MAIN_THREAD, wxT("Starting Kademlia"));
	// The node owns its preferences from now on.
	if (preferences == CKadPreferences::GetInstance()) {
		CKadPreferences::ReleaseInstance();
	}
	s_instance = new CKademlia(ProgramEnvironment(), preferences);
	s_running = true;
}

void CKademlia::Stop()
{
	if (!s_running) {
		return;
	}
	AddDebugLogLineN(LOGCAT_KAD_MAIN_THREAD, wxT("Stopping Kademlia"));
	s_running = false;
	CKademlia* node = s_instance;
	s_instance = nullptr;
	delete node;
}

void CKademlia::Process()
{
	if (!s_instance || !s_running) {
		return;
	}
	const uint32_t before = s_instance->Preferences().GetUserEstimate();
	s_instance->ProcessNode();
	if (s_instance->Preferences().GetUserEstimate() != before && g_app) {
		g_app->ReportNetworkSize();
	}
}

void CKademlia::Bootstrap(const CI2PAddress& destination)
{
	AddDebugLogLineN(LOGCAT_KAD_MAIN_THREAD, wxT("CKademlia::bootstrap"));
	if (s_instance) {
		s_instance->BootstrapNode(destination);
	}
}

bool CKademlia::IsRunning()
{
	return s_running;
}

bool CKademlia::IsConnected()
{
	return s_instance && s_instance->IsNodeConnected();
}

CKademlia* CKademlia::GetInstance()
{
	return s_instance;
}

CKadPreferences* CKademlia::GetPreferences()
{
	return s_instance ? &s_instance->Preferences() : nullptr;
}

CRoutingZone* CKademlia::GetRoutingZone()
{
	return s_instance ? &s_instance->RoutingZone() : nullptr;
}

void CKademlia::EnsurePreferences()
{
	if (!s_instance) {
		CKadPreferences::GetInstance();
	}
}

uint32_t CKademlia::GetUserEstimate()
{
	return s_instance ? s_instance->Preferences().GetUserEstimate() : 0;
}

uint32_t CKademlia::GetFileEstimate()
{
	return s_instance ? s_instance->Preferences().GetFileEstimate() : 0;
}

CI2PAddress CKademlia::GetOwnDestination()
{
	return s_instance ? s_instance->Preferences().GetDestination() : CI2PAddress::null;
}

void CKademlia::KeywordHash(const wxString& keyword, CKadId128& id)
{
	const wxScopedCharBuffer utf8 = keyword.utf8_str();
	const char* bytes = utf8.data() ? utf8.data() : "";
	const CMD4Digest digest = CMD4Hasher::Digest(bytes, std::strlen(bytes));
	id.ReadBigEndian(digest.GetHash());
}

// ---- one node

CKademlia::CKademlia(const KadNodeEnvironment& environment, CKadPreferences* preferences)
{
	m_preferences.reset(preferences ? preferences : new CKadPreferences(environment.configDir, environment.clock));
	m_context.reset(new CNodeContext(environment, m_preferences->GetKadID()));
	m_searches.reset(new CSearchRegistry());
	CSearchRegistry* searches = m_searches.get();
	m_context->startNodeLookup = [searches](const CKadId128& target, bool complete) {
		searches->StartNodeLookup(target, complete);
	};
	const int64_t now = m_context->Now();
	nextSearchJumpStart.Set(now, 0);
	nextUserEstimateUpdate.Set(now, 0);
	nextSelfLookup.Set(now, FIRST_SELF_LOOKUP);
	zoneLookupGate.Set(now, 0);
	nextMerge.Set(now, MERGE_PERIOD);
	lastBootstrap = 0;
	if (!environment.configDir.empty()) {
		m_context->nodesDatPath = environment.configDir + wxT("nodes.dat");
	}
	m_routingZone.reset(new CRoutingZone(*m_context));
}

CKademlia::~CKademlia()
{
	m_searches->DeleteAllSearches();
	// The tree writes nodes.dat and lets every contact go, then the
	// preferences write preferencesKad.dat.
	m_routingZone.reset();
	m_preferences.reset();
	m_context->bootstrapList.clear();
	m_context->ClearTimerZones();
}

bool CKademlia::IsNodeConnected() const
{
	return m_preferences->HasRecentContact();
}

void CKademlia::ProcessNode()
{
	const int64_t now = m_context->Now();
	m_searches->CountSearchesByType(*m_preferences);

	bool updateEstimates = false;
	if (nextUserEstimateUpdate.Due(now)) {
		updateEstimates = true;
		nextUserEstimateUpdate.Set(now, ESTIMATE_PERIOD);
	}
	if (nextSelfLookup.Due(now)) {
		m_searches->StartNodeLookup(m_context->OwnId(), true);
		nextSelfLookup.Set(now, SELF_LOOKUP_PERIOD);
	}

	const int64_t lastContact = m_preferences->GetLastContact();
	const bool silent = lastContact != 0 && now - lastContact > SILENCE_LOOKUP;
	uint32_t largestEstimate = 0;
	// A copy: the timers may change the tree, never the zones.
	const std::vector<CRoutingZone*> zones = m_context->TimerZones();
	for (CRoutingZone* zone : zones) {
		if (updateEstimates) {
			largestEstimate = std::max(largestEstimate, zone->EstimateUserCount());
		}
		if (updateEstimates && zone->GetLevel() >= 4) {
			m_preferences->CountVersion8Contacts(*m_routingZone);
		}
		if (zoneLookupGate.Due(now) && (zone->lookupTimer.Due(now) || silent) && zone->OnLookupTimer()) {
			zone->lookupTimer.Set(now, CRoutingZone::LOOKUP_TIMER_PERIOD);
			zoneLookupGate.Set(now, ZONE_LOOKUP_GATE);
		}
		if (zone->smallTimer.Due(now)) {
			zone->OnSmallTimer();
			zone->smallTimer.Set(now, CRoutingZone::SMALL_TIMER_PERIOD);
		}
	}

	if (nextSearchJumpStart.Due(now)) {
		// Searches have no steps of their own yet: they only run once the
		// UDP listener exists.
		nextSearchJumpStart.Set(now, JUMP_START_PERIOD);
	}
	if (nextMerge.Due(now)) {
		const uint32_t merged = m_routingZone->MergeSparseLeaves();
		if (merged != 0) {
			KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Kad merged %u zones"), unsigned(merged)));
		}
		nextMerge.Set(now, MERGE_PERIOD);
	}
	if (updateEstimates && largestEstimate != m_preferences->GetUserEstimate()) {
		m_preferences->SetUserEstimate(largestEstimate);
		// The keyword count of the local index arrives with the index.
		const KadNodeEnvironment& env = m_context->Environment();
		m_preferences->UpdateFileEstimate(env.serverCounts ? env.serverCounts() : std::vector<KadServerCounts>(), 0);
	}
	if (!IsNodeConnected()) {
		ProcessBootstrapList(now);
	}
}

void CKademlia::ProcessBootstrapList(int64_t now)
{
	std::vector<CContact>& list = m_context->bootstrapList;
	// Without a sender an attempt would only use up the list.
	if (list.empty() || m_context->Sender() == nullptr) {
		return;
	}
	const uint64_t since = uint64_t(now - lastBootstrap);
	if (!(since > uint64_t(BOOTSTRAP_PACE) || (m_routingZone->CountContacts() == 0 && since > uint64_t(BOOTSTRAP_PACE_EMPTY)))) {
		return;
	}
	const CContact contact = list.front();
	list.erase(list.begin());
	lastBootstrap = now;
	KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxString::Format(wxT("Trying to bootstrap Kad from %s, Distance: %s Version: %u, %u contacts left"),
		contact.UdpDestination().ShortHex(), contact.GetDistance().HexText(), unsigned(contact.GetVersion()),
		unsigned(list.size())));
	// The bootstrap request itself is built by the UDP listener.
}

bool CKademlia::BootstrapNode(const CI2PAddress& destination)
{
	if (m_context->Sender() == nullptr) {
		return false;
	}
	if (IsNodeConnected() && m_routingZone->CountContacts() > 0) {
		return false;
	}
	const int64_t now = m_context->Now();
	if (lastBootstrap != 0 && uint64_t(now - lastBootstrap) <= uint64_t(BOOTSTRAP_FROM_DESTINATION_PACE)) {
		return false;
	}
	lastBootstrap = now;
	KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxT("Bootstrap requested to ") + destination.GetShortHexText());
	// The requests themselves are built by the UDP listener.
	return true;
}
