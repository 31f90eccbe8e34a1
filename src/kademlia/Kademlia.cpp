/*
 * Runs the Kademlia node of the program: static functions form a facade over one instance, and the
 * instance ties the routing tree, listener, index and searches together. Start builds it with
 * callbacks into the program, each call of Process runs one round of its timers, ProcessPacket
 * hands incoming datagrams to the listener, and Stop deletes it, which writes its files. The parts
 * share one context with the clock, the bootstrap list and the zones that have timers. They also
 * hold plain pointers to each other, so the order of construction and destruction matters.
 */
#include "kademlia/Kademlia.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "app/PreciseRateCounter.h"
#include "app/Statistics.h"
#include "base/Hash.h"
#include "base/Preferences.h"
#include "kademlia/KadLog.h"
#include "kademlia/Indexed.h"
#include "kademlia/ProgramFiles.h"
#include "base/MemFile.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/KademliaUDPListener.h"
#include "peers/ClientList.h"
#include "kademlia/SearchManager.h"
#include "net/OwnDestination.h"
#include "net/EncryptedDatagramSocket.h"
#include "net/Packet.h"
#include "peers/ClientUDPSocket.h"
#include "servers/Server.h"
#include "servers/ServerList.h"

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
// Shared by all zones: after one zone's lookup has started, no other zone starts one for this many
// seconds.
const int64_t ZONE_LOOKUP_GATE = 10;
const int64_t MERGE_PERIOD = 2700;
// A node that heard nothing for this long looks up its zones at once.
const int64_t SILENCE_LOOKUP = 900;
// The paces are compared with "greater than" on whole seconds, so the next contact of the list is
// tried after 16 s, or after 2 s while the tree is empty.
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
		// Keeps the count from dropping below zero when a removal arrives that was not counted as
		// an addition.
		if (CStatisticsCore::s_kadNodes > 0) {
			--CStatisticsCore::s_kadNodes;
		}
		VeskNotify::RemoveKadNode(id);
	}
};

CProgramObserver s_programObserver;

// The program's node sends through the client UDP socket, which obfuscates
// with the receiver's id or verify key.
class CProgramSender : public IKadDatagramSender {
public:
	void SendKadDatagram(const std::vector<uint8_t>& datagram, const CI2PAddress& destination, const CKadId128* targetId,
		uint32_t receiverVerifyKey) override
	{
		// Before the client socket exists, or with a datagram shorter than its header, nothing is
		// sent and the caller is not told.
		if (!g_app || !g_app->clientUDP || datagram.size() < UDP_HEADER_SIZE) {
			return;
		}
		const uint32_t size = uint32_t(datagram.size() - UDP_HEADER_SIZE);
		std::unique_ptr<uint8_t[]> payload(size ? new uint8_t[size] : nullptr);
		if (size) {
			std::memcpy(payload.get(), datagram.data() + UDP_HEADER_SIZE, size);
		}
		// The first two bytes become the packet's protocol and opcode and the rest its payload. A
		// datagram of just the header goes out with a null payload and size 0.
		std::unique_ptr<CProtocolPacket> packet(new CProtocolPacket(datagram[0], datagram[1], std::move(payload), size));
		uint8_t id[16];
		if (targetId) {
			CEncryptedDatagramSocket::KadIdToKeyBytes(*targetId, id);
		}
		// The id buffer is filled only when there is a target id; otherwise null is passed, so its
		// unset bytes are never handed on.
		g_app->clientUDP->SendPacket(destination, std::move(packet), true, targetId ? id : nullptr, true, receiverVerifyKey);
	}
};

CProgramSender s_programSender;

IKadDatagramSender* ProgramSender()
{
	return &s_programSender;
}

} // namespace

// ---- the program's node

KadNodeEnvironment CKademlia::ProgramEnvironment()
{
	// The callbacks look at g_app on each call instead of capturing its parts, so they follow
	// parts that appear or go away while the node runs. The configuration folder, in contrast, is
	// read once, here.
	KadNodeEnvironment env;
	env.clock = []() { return static_cast<int64_t>(std::time(nullptr)); };
	env.configDir = g_app ? g_app->GetConfigDir() : wxString();
	env.udpDestination = []() { return g_app ? g_app->GetUdpDestination() : CI2PAddress::null; };
	env.tcpDestination = []() { return g_app ? g_app->GetTcpDestination() : CI2PAddress::null; };
	// Returns 0 while the node's own destination code is not known.
	env.publicDestinationCode = []() {
		uint32_t code = 0;
		return COwnDestinationCode::Get(code) ? code : 0u;
	};
	env.isFiltered = [](uint32_t code) { return g_app && g_app->ipFilter && g_app->ipFilter->IsFiltered(code); };
	env.keepKadContacts = []() { return CPreferenceStore::KeepKadContacts; };
	env.writeMyselfToNodesDat = []() { return CPreferenceStore::WriteMyselfToNodesDat; };
	env.observer = &s_programObserver;
	// A flood ban holds for the peer protocol as well.
	env.banAddress = [](uint32_t code) {
		if (g_app && g_app->clientList) {
			g_app->clientList->BanAddress(code);
		}
	};
	env.refreshConnectionState = []() {
		if (g_app) {
			g_app->RefreshConnectionState();
		}
	};
	env.sender = ProgramSender();
	// Every Kademlia packet sent counts as Kademlia overhead of the upload
	// side, with its payload as sent.
	env.countSent = [](uint32_t bytes) {
		const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
		if (nodes.UpOverheadKad) {
			nodes.UpOverheadKad->AddPacket(bytes);
		}
		if (nodes.UpOverheadRate) {
			nodes.UpOverheadRate->AddBytes(bytes);
		}
	};
	env.files = ProgramFiles();
	// The users and files the eD2k servers of the list report, for the
	// file estimate.
	env.serverCounts = []() {
		std::vector<KadServerCounts> counts;
		// Without a server list the result is empty, and the file average then comes from the
		// local keywords or its minimum.
		if (g_app && g_app->serverList) {
			for (const CServer* server : g_app->serverList->CopyServers()) {
				KadServerCounts entry;
				entry.users = server->users;
				entry.files = server->files;
				entry.softFiles = server->softFiles;
				counts.push_back(entry);
			}
		}
		return counts;
	};
	return env;
}

void CKademlia::Start()
{
	// The check has to come before GetInstance: a running node has taken its preferences out of
	// the singleton, so the call would create a second object for the same file.
	if (!s_instance) {
		Start(CKadPreferences::GetInstance());
	}
}

void CKademlia::Start(CKadPreferences* preferences)
{
	// When a node already runs, the preferences passed in are not taken over and still belong to
	// the caller.
	if (s_running) {
		return;
	}
	AddDebugLogLineN(LOGCAT_KAD_MAIN_THREAD, wxT("Starting Kademlia"));
	// The node owns its preferences from now on.
	if (preferences == CKadPreferences::GetInstance()) {
		// Otherwise the singleton would keep pointing at an object that the node deletes, and
		// DeleteInstance would delete it a second time.
		CKadPreferences::ReleaseInstance();
	}
	// The instance is published only after its constructor has finished, so facade calls made
	// during construction find no node. Null preferences are allowed: the constructor then makes
	// its own.
	s_instance = new CKademlia(ProgramEnvironment(), preferences);
	s_running = true;
}

void CKademlia::Stop()
{
	if (!s_running) {
		return;
	}
	AddDebugLogLineN(LOGCAT_KAD_MAIN_THREAD, wxT("Stopping Kademlia"));
	// Both statics are cleared before the delete, so a facade call made while the node is being
	// torn down sees no node rather than half of one.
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
	// The estimate is compared around the round so that the program is told only when it has
	// changed.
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
		// The result is dropped: a request refused by pacing, or because the node is connected,
		// goes unreported.
		s_instance->BootstrapNode(destination);
	}
}

void CKademlia::ProcessPacket(const uint8_t* data, uint32_t length, const CI2PAddress& sender, bool validReceiverKey,
	const KadUDPKey& senderKey)
{
	if (s_instance && s_running) {
		s_instance->ProcessNodePacket(data, length, sender, validReceiverKey, senderKey);
	}
}

CKademliaUDPListener* CKademlia::GetUDPListener()
{
	return s_instance ? s_instance->Listener() : nullptr;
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

CIndexed* CKademlia::GetIndexed()
{
	return s_instance && s_running ? s_instance->m_indexed.get() : nullptr;
}

CRoutingZone* CKademlia::GetRoutingZone()
{
	return s_instance ? &s_instance->RoutingZone() : nullptr;
}

void CKademlia::EnsurePreferences()
{
	// With a node running, GetInstance would create a second preferences object beside the node's
	// own, and both would write the same file.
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
	// The id is the MD4 digest of the exact UTF-8 bytes, without a terminator. Spellings that
	// differ in case therefore give different ids, and callers must bring keywords into one form
	// before hashing them.
	const wxScopedCharBuffer utf8 = keyword.utf8_str();
	const char* bytes = utf8.data() ? utf8.data() : "";
	const CMD4Digest digest = CMD4Hasher::Digest(bytes, std::strlen(bytes));
	id.ReadBigEndian(digest.GetHash());
}

// ---- one node

CKademlia::CKademlia(const KadNodeEnvironment& environment, CKadPreferences* preferences)
{
	// The preferences come first because the context and the index get the node's id from them. A
	// pointer passed in is owned from here on.
	m_preferences.reset(preferences ? preferences : new CKadPreferences(environment.configDir, environment.clock));
	m_context.reset(new CNodeContext(environment, m_preferences->GetKadID()));
	m_searches.reset(new CSearchRegistry(this));
	const int64_t now = m_context->Now();
	// A delay of 0 lets searches, estimates and zone lookups start without a wait, while the first
	// lookup of the own id comes after 60 s and the first merge after 2700 s.
	nextSearchJumpStart.Set(now, 0);
	nextUserEstimateUpdate.Set(now, 0);
	nextSelfLookup.Set(now, FIRST_SELF_LOOKUP);
	zoneLookupGate.Set(now, 0);
	nextMerge.Set(now, MERGE_PERIOD);
	lastBootstrap = 0;
	if (!environment.configDir.empty()) {
		// Set before the tree is made, because the tree is what uses nodes.dat. Without a
		// configuration folder no path is set.
		m_context->nodesDatPath = environment.configDir + wxT("nodes.dat");
	}
	m_routingZone.reset(new CRoutingZone(*m_context));
	m_listener.reset(new CKademliaUDPListener(*this));
	CIndexed::Environment indexEnvironment;
	// The index callbacks capture the context and the listener as plain pointers. Both must
	// therefore exist before the index and outlive it, an order the destructor keeps.
	CNodeContext* context = m_context.get();
	indexEnvironment.clock = [context]() { return context->Now(); };
	indexEnvironment.millisecondClock = [context]() { return static_cast<uint32_t>(context->NowMilliseconds()); };
	indexEnvironment.send = [listener = m_listener.get()](uint8_t opcode, const CMemFile& payload,
					const CI2PAddress& to, const KadUDPKey& key) {
		listener->SendPacket(opcode, payload, to, key, nullptr);
	};
	indexEnvironment.configDir = environment.configDir;
	indexEnvironment.ownId = m_preferences->GetKadID();
	m_indexed.reset(new CIndexed(indexEnvironment));
	CSearchRegistry* lookups = m_searches.get();
	m_context->startNodeLookup = [lookups](const CKadId128& target, bool complete) {
		lookups->StartNodeLookup(target, complete);
	};
	CKademliaUDPListener* listener = m_listener.get();
	// The hello depends on the contact's version. Below 2 it is the deprecated request, from 2 to
	// 5 a Kad2 request without a key, and from 6 on a Kad2 request with the contact's verify key
	// and id.
	m_context->sendKeepAliveHello = [listener](CContact& contact) {
		const KadUDPKey none;
		const CI2PAddress destination = contact.GetUDPDest();
		if (contact.GetVersion() < 2) {
			listener->SendMyDetails(KADEMLIA_HELLO_REQ_DEPRECATED, destination, 0, none, nullptr, false);
			if (contact.GetProbeKad2()) {
				// Cleared with the first probe, so an old contact gets the additional Kad2 hello
				// once and not with every keep-alive.
				contact.SetProbeKad2(false);
				listener->SendMyDetails(KADEMLIA2_HELLO_REQ, destination, 1, none, nullptr, false);
			}
		} else if (contact.GetVersion() < 6) {
			listener->SendMyDetails(KADEMLIA2_HELLO_REQ, destination, contact.GetVersion(), none, nullptr, false);
		} else {
			KadUDPKey key;
			key.key = contact.GetUDPKey();
			key.code = contact.GetUDPKeyCode();
			const CKadId128 id = contact.GetKadId();
			listener->SendMyDetails(KADEMLIA2_HELLO_REQ, destination, contact.GetVersion(), key, &id, false);
		}
	};
}

void CKademlia::ProcessNodePacket(const uint8_t* data, uint32_t length, const CI2PAddress& sender,
	bool validReceiverKey, const KadUDPKey& senderKey)
{
	// The handlers only log. Each rethrows with a bare throw, which keeps the original exception
	// and its type, so callers still have to handle it.
	try {
		m_listener->ProcessPacket(data, length, sender, validReceiverKey, senderKey);
	} catch (const wxString& text) {
		KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxString::Format(wxT("Exception on Kad ProcessPacket while processing packet (length = %u) from %s:"),
			unsigned(length), sender.GetShortHexText()));
		KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, text);
		throw;
	} catch (const CVeskException& e) {
		KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxString::Format(wxT("Exception on Kad ProcessPacket while processing packet (length = %u) from %s:"),
			unsigned(length), sender.GetShortHexText()));
		KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, ExceptionMessage(e));
		throw;
	} catch (...) {
		KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxT("Unhandled exception on Kad ProcessPacket"));
		throw;
	}
}

CKademlia::~CKademlia()
{
	// The searches go first, while the listener, index, tree and preferences they work with still
	// exist.
	m_searches->DeleteAllSearches();
	// The callback holds a pointer to the listener, which is deleted before the tree; clearing it
	// keeps the tree from calling through a dead pointer.
	m_context->sendKeepAliveHello = nullptr;
	// Writes the index files.
	m_indexed.reset();
	// Only after the index, whose send callback points at the listener.
	m_listener.reset();
	// The tree writes nodes.dat and lets every contact go, then the
	// preferences write preferencesKad.dat.
	m_routingZone.reset();
	m_preferences.reset();
	m_context->bootstrapList.clear();
	// The zones died with the tree, so the pointers to them in the context are dropped.
	m_context->ClearTimerZones();
}

bool CKademlia::IsNodeConnected() const
{
	// The number of contacts in the tree plays no part: a node with a full tree that has heard
	// nothing for 1200 s counts as not connected.
	return m_preferences->HasRecentContact();
}

void CKademlia::ProcessNode()
{
	// Read once, so that all timers of a round are judged and set by the same moment.
	const int64_t now = m_context->Now();
	// What the node asked itself since the last round (no router hands a
	// datagram back to its sender).
	m_listener->HandOwnPackets();
	m_searches->CountSearchesByType(*m_preferences);

	bool updateEstimates = false;
	if (nextUserEstimateUpdate.Due(now)) {
		updateEstimates = true;
		nextUserEstimateUpdate.Set(now, ESTIMATE_PERIOD);
	}
	// Publishing waits for a lookup of the own id that was answered; one
	// that ended without an answer (its requests lost, or no contact yet)
	// is made again soon rather than hours later.
	const bool retrySelfLookup = lastSelfLookup != 0 && !m_preferences->GetPublishAllowed()
		&& now - lastSelfLookup >= SELF_LOOKUP_RETRY && !m_searches->HasSearchFor(m_context->OwnId());
	if (nextSelfLookup.Due(now) || retrySelfLookup) {
		if (retrySelfLookup) {
			KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxT("Own id lookup had no answer, looking up again"));
		}
		m_searches->StartNodeLookup(m_context->OwnId(), true);
		// Both waits start again here, whichever of the two caused the lookup: the retry wait
		// counts from lastSelfLookup, and the regular one runs its full 14400 s.
		lastSelfLookup = now;
		nextSelfLookup.Set(now, SELF_LOOKUP_PERIOD);
	}

	const int64_t lastContact = m_preferences->GetLastContact();
	// A node that has never heard from anyone, with a last contact of 0, is not silent in this
	// sense; its zones wait for their own timers.
	const bool silent = lastContact != 0 && now - lastContact > SILENCE_LOOKUP;
	uint32_t largestEstimate = 0;
	// A copy: the timers may change the tree, never the zones. Its buffer
	// is kept from round to round.
	std::vector<CRoutingZone*> zones;
	zones.swap(m_timerZonesCopy);
	zones.assign(m_context->TimerZones().begin(), m_context->TimerZones().end());
	for (CRoutingZone* zone : zones) {
		if (updateEstimates) {
			// The largest single figure is kept, not a sum over the zones.
			largestEstimate = std::max(largestEstimate, zone->EstimateUserCount());
		}
		if (updateEstimates && zone->GetLevel() >= 4) {
			// Reached once per deep zone, but the preferences return the stored share when the
			// last count is at most 60 s old, so the tree is not walked for each zone.
			m_preferences->CountVersion8Contacts(*m_routingZone);
		}
		// OnLookupTimer stands last so that it runs only when the gate is open and the zone is due
		// or the node silent. If it returns false, neither timer moves: the zone is asked again
		// next round and another zone may use the gate now. With three zones due together, the
		// first to start a lookup closes the gate for 10 s, and the others follow one at a time.
		// Silence overrides the zone's own timer but not the gate.
		if (zoneLookupGate.Due(now) && (zone->lookupTimer.Due(now) || silent) && zone->OnLookupTimer()) {
			zone->lookupTimer.Set(now, CRoutingZone::LOOKUP_TIMER_PERIOD);
			zoneLookupGate.Set(now, ZONE_LOOKUP_GATE);
		}
		if (zone->smallTimer.Due(now)) {
			zone->OnSmallTimer();
			zone->smallTimer.Set(now, CRoutingZone::SMALL_TIMER_PERIOD);
		}
	}
	zones.swap(m_timerZonesCopy);

	if (nextSearchJumpStart.Due(now)) {
		m_searches->JumpStart();
		nextSearchJumpStart.Set(now, JUMP_START_PERIOD);
	}
	// Merging must stay behind the loop above, which walks plain zone pointers that a merge could
	// leave dangling.
	if (nextMerge.Due(now)) {
		const uint32_t merged = m_routingZone->MergeSparseLeaves();
		if (merged != 0) {
			KAD_DEBUG(LOGCAT_KAD_ROUTING, wxString::Format(wxT("Kad merged %u zones"), unsigned(merged)));
		}
		nextMerge.Set(now, MERGE_PERIOD);
	}
	// In rounds without an update largestEstimate is still 0, and without the first test it would
	// overwrite the stored estimate.
	if (updateEstimates && largestEstimate != m_preferences->GetUserEstimate()) {
		// Stored first, because UpdateFileEstimate multiplies this value by the files per user.
		// The file estimate is thus renewed only when the user estimate changes.
		m_preferences->SetUserEstimate(largestEstimate);
		// The servers' files per user, or the keyword ids of the local
		// index when they are more.
		const KadNodeEnvironment& env = m_context->Environment();
		const size_t keywords = m_indexed->GetIndexedKeywordIds();
		m_preferences->UpdateFileEstimate(env.serverCounts ? env.serverCounts() : std::vector<KadServerCounts>(),
			keywords > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(keywords));
	}
	if (!IsNodeConnected()) {
		RepeatBootstrapRequests(now);
		ProcessBootstrapList(now);
	} else {
		m_bootstrapRepeats.clear();
	}
}

void CKademlia::SendBootstrapRequest(const CI2PAddress& destination, bool kad2, uint8_t version, const CKadId128* id,
	int64_t now)
{
	m_listener->SendBootstrapRequest(destination, kad2, version, id);
	BootstrapRepeat repeat;
	repeat.destination = destination;
	repeat.kad2 = kad2;
	repeat.version = version;
	// The id is copied along with a flag, because the pointer may refer to a local variable of the
	// caller that is gone when the request is repeated.
	repeat.withId = id != nullptr;
	if (id) {
		repeat.id = *id;
	}
	repeat.sentAt = now;
	m_bootstrapRepeats.push_back(repeat);
}

void CKademlia::RepeatBootstrapRequests(int64_t now)
{
	// Each request goes once more, the very same packet, while no packet
	// at all has come in.
	for (auto it = m_bootstrapRepeats.begin(); it != m_bootstrapRepeats.end();) {
		if (now - it->sentAt < BOOTSTRAP_REPEAT_AFTER) {
			++it;
			continue;
		}
		// Without a sender the entry is still erased below, unsent.
		if (m_context->Sender() != nullptr) {
			KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxT("No bootstrap answer from ") + it->destination.GetShortHexText()
				+ wxT(", asking again"));
			// Goes straight to the listener: SendBootstrapRequest of this class would add a new
			// entry, which would repeat the request without end and could invalidate the iterator
			// of this loop.
			m_listener->SendBootstrapRequest(it->destination, it->kad2, it->version, it->withId ? &it->id : nullptr);
		}
		it = m_bootstrapRepeats.erase(it);
	}
}

void CKademlia::ProcessBootstrapList(int64_t now)
{
	std::vector<CContact>& list = m_context->bootstrapList;
	// Without a sender an attempt would only use up the list.
	if (list.empty() || m_context->Sender() == nullptr) {
		return;
	}
	// As unsigned, a clock that was set back gives a huge value, so the attempt goes ahead instead
	// of waiting for the clock to catch up.
	const uint64_t since = uint64_t(now - lastBootstrap);
	if (!(since > uint64_t(BOOTSTRAP_PACE) || (m_routingZone->CountContacts() == 0 && since > uint64_t(BOOTSTRAP_PACE_EMPTY)))) {
		return;
	}
	// A copy, since the erase below removes the element. Each contact is thus taken from the list
	// once, whether or not it answers.
	const CContact contact = list.front();
	list.erase(list.begin());
	lastBootstrap = now;
	KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxString::Format(wxT("Trying to bootstrap Kad from %s, Distance: %s Version: %u, %u contacts left"),
		contact.UdpDestination().ShortHex(), contact.GetDistance().HexText(), unsigned(contact.GetVersion()),
		unsigned(list.size())));
	const CKadId128 id = contact.GetKadId();
	SendBootstrapRequest(contact.GetUDPDest(), contact.GetVersion() > 1, contact.GetVersion(), &id, now);
}

bool CKademlia::BootstrapNode(const CI2PAddress& destination)
{
	if (m_context->Sender() == nullptr) {
		return false;
	}
	// Being connected alone does not refuse the request; with an empty tree the node may still
	// bootstrap.
	if (IsNodeConnected() && m_routingZone->CountContacts() > 0) {
		return false;
	}
	const int64_t now = m_context->Now();
	// lastBootstrap is shared with the list, so an attempt from the list within the last 60 s also
	// holds back this request, and a request made here delays the list. A value of 0 means no
	// attempt yet.
	if (lastBootstrap != 0 && uint64_t(now - lastBootstrap) <= uint64_t(BOOTSTRAP_FROM_DESTINATION_PACE)) {
		return false;
	}
	lastBootstrap = now;
	KAD_DEBUG(LOGCAT_KAD_MAIN_THREAD, wxT("Bootstrap requested to ") + destination.GetShortHexText());
	// Nothing but the destination is known, neither version nor id, so both protocol forms are
	// sent, without an id. Each is also queued for one repeat.
	SendBootstrapRequest(destination, true, 0, nullptr, now);
	SendBootstrapRequest(destination, false, 0, nullptr, now);
	return true;
}
