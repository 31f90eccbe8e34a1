/*
 * Owns the server records in an ordered sequence, with a map from address text to record beside it
 * and two positions in the sequence, one for connecting and one for status pings. Servers from
 * server.met, its backup and the static file all enter through AddServer, which refuses invalid,
 * filtered and duplicate ones. Sequence, map and positions must change together, so removals step
 * the positions on and notify observers before a record is deleted. SendNextStatusPing walks the
 * list one server per call, and finished downloads are merged into the list and saved.
 */
#include "servers/ServerList.h"

#include "app/App.h"
#include "app/HTTPDownload.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FileHelpers.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "base/Tag.h"
#include "kademlia/Kademlia.h"
#include "net/Packet.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerCounts.h"

#include <wx/intl.h>
#include <wx/strconv.h>
#include <wx/tokenzr.h>
#include <wx/uri.h>

#include <algorithm>
#include <memory>

using namespace VeskNotify;

namespace {

const wxChar* const ServerMetName = wxT("server.met");
const wxChar* const StaticServersName = wxT("staticservers.dat");

// Both version bytes are accepted on reading; WriteServerMet writes MET_HEADER.
constexpr uint8_t MET_HEADER = 0xE0;
constexpr uint8_t MET_HEADER_OLD = 0x0E;

constexpr uint8_t OP_GLOBSERVSTATREQ = 0x96;
// The save buffer grows in steps of this size.
constexpr uint32_t SAVE_BUFFER_STEP = 256 * 1024;

// A server that answered is pinged again after this long.
constexpr uint32_t STATUS_PING_INTERVAL = 16200000;
// An unanswered obfuscated ping is followed by a plain one this soon.
constexpr uint32_t CRYPT_PING_RETRY = 20;

// No separator is added, so the folder must end with one.
wxString JoinFolder(const wxString& folder, const wxChar* name)
{
	return folder + name;
}

// A random value below bound from the node's random pool.
uint32_t RandomBelow(uint32_t bound)
{
	// bound is the divisor and must not be 0; a bound of 16 gives 0 to 15.
	return RandomUInt32() % bound;
}

// Two addresses name the same server: valid destinations must agree in
// all their bytes, names as texts.
bool SameDestination(const CI2PAddress& a, const CI2PAddress& b)
{
	if (a.IsValid() != b.IsValid()) {
		return false;
	}
	if (a.IsValid()) {
		return a.GetDestinationText() == b.GetDestinationText();
	}
	return a == b;
}

// The bytes of a text file as text: a byte-order mark decides, otherwise
// UTF-8 when the bytes are valid UTF-8, else Latin-1.
wxString DecodeTextBytes(const std::string& bytes)
{
	if (bytes.size() >= 3 && static_cast<uint8_t>(bytes[0]) == 0xEF && static_cast<uint8_t>(bytes[1]) == 0xBB
		&& static_cast<uint8_t>(bytes[2]) == 0xBF) {
		return wxString::FromUTF8(bytes.data() + 3, bytes.size() - 3);
	}
	if (bytes.size() >= 2) {
		const uint8_t b0 = static_cast<uint8_t>(bytes[0]);
		const uint8_t b1 = static_cast<uint8_t>(bytes[1]);
		// FF FE marks little-endian and FE FF big-endian UTF-16; the two mark bytes are left out
		// of the text.
		if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
			if (b0 == 0xFF) {
				return wxString(bytes.data() + 2, wxMBConvUTF16LE(), bytes.size() - 2);
			}
			return wxString(bytes.data() + 2, wxMBConvUTF16BE(), bytes.size() - 2);
		}
	}
	const wxString utf8 = wxString::FromUTF8(bytes.data(), bytes.size());
	// FromUTF8 returns an empty string for invalid bytes, so an empty result from a file that has
	// bytes means it is not UTF-8.
	if (!utf8.empty() || bytes.empty()) {
		return utf8;
	}
	return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

// Returns false when the file cannot be opened or is larger than 64 MB. Read errors come out as
// exceptions, which the callers catch.
bool ReadWholeFile(const wxString& path, std::string& out)
{
	CFile file;
	if (!file.Open(path, CFile::OPEN_READ)) {
		return false;
	}
	const uint64_t length = file.GetLength();
	// The limit also keeps the length within the 32 bits that Read is given.
	if (length > 64u * 1024 * 1024) {
		return false;
	}
	out.resize(static_cast<size_t>(length));
	if (length > 0) {
		file.Read(&out[0], static_cast<uint32_t>(length));
	}
	return true;
}

// Lowest byte first on any machine: 0x55AA1234 becomes 34 12 AA 55.
void PokeUInt32(uint8_t* out, uint32_t value)
{
	out[0] = static_cast<uint8_t>(value);
	out[1] = static_cast<uint8_t>(value >> 8);
	out[2] = static_cast<uint8_t>(value >> 16);
	out[3] = static_cast<uint8_t>(value >> 24);
}

void WriteTag(TagList& tags, uint8_t id, uint64_t value)
{
	tags.push_back(CTag(id, value, 0));
}

} // namespace

// Both positions start at the end: GetNextServer gives nothing until ResetConnectPosition is
// called, while GetNextStatusServer goes to the front by itself.
CServerList::CServerList(const wxString& folder)
	: m_folder(folder.empty() ? (g_app ? g_app->GetConfigDir() : GetConfigDir()) : folder)
	, m_connectPosition(m_servers.end())
	, m_statusPosition(m_servers.end())
{
}

CServerList::~CServerList()
{
	// Saved only after Init has finished; a list that was not loaded would otherwise replace the
	// stored one.
	if (CPreferenceStore::ConnectToED2K && m_loaded) {
		SaveServerMet();
	}
	for (CServer* server : m_servers) {
		delete server;
	}
	m_servers.clear();
	m_byAddress.clear();
	DetachAllObservers();
}

bool CServerList::Init()
{
	const wxString metPath = JoinFolder(m_folder, ServerMetName);
	bool damaged = false;
	bool result = LoadServerMetFile(metPath, damaged);
	// A missing file is not damage, so the backup is read only when server.met exists but could
	// not be read or parsed. Servers taken from it before the damage was met stay in the list.
	if (damaged) {
		const wxString backup = metPath + wxT(".bak");
		if (CFilePath::FileExists(backup)) {
			AddLogLineC((CTextFormatter(_("Reading the servers of '%s' instead.")) % backup).GetString());
			bool backupDamaged = false;
			result = LoadServerMetFile(backup, backupDamaged);
			// Tells SaveServerMet to keep the backup and not replace it with the damaged file.
			m_metDamaged = true;
		}
	}
	m_staticPath = JoinFolder(m_folder, StaticServersName);
	// Read after server.met, so that for a server in both files the name and priority of the
	// static file win.
	LoadStaticServers(m_staticPath);
	m_autoUpdatePosition = 0;
	if (CPreferenceStore::Serverlist) {
		StartAutoUpdate();
	}
	m_loaded = true;
	return result;
}

// Takes over the server only when it returns true; on false the caller still owns it and must free
// it.
bool CServerList::AddServer(CServer* server, bool fromUser)
{
	if (!server->GetConnectDestination().IsValid()) {
		if (fromUser) {
			AddLogLineC((CTextFormatter(_("Server not added: [%s] does not specify a valid port."))
				% ShowControlCharacters(server->GetAddressText())).GetString());
		}
		return false;
	}
	// A server with a dynamic name is not filtered, and no server is while the filter is still
	// loading.
	if (server->dynamicName.empty() && g_app && g_app->ipFilter && g_app->ipFilter->IsReady()
		&& g_app->ipFilter->IsFiltered(server->GetConnectDestination().hashCode(), true)) {
		if (fromUser) {
			AddLogLineC((CTextFormatter(_("Server not added: The IP of [%x] is filtered or invalid."))
				% server->GetConnectDestination().hashCode()).GetString());
		}
		return false;
	}
	const wxString address = server->GetAddressText();
	if (CServer* existing = GetServerByAddress(address)) {
		if (fromUser) {
			AddLogLineC((CTextFormatter(_("Server not added: Server with matching IP:Port [%s:%d] found in list."))
				% address).GetString());
		}
		// Finding a listed server again clears its failures, although the new record is refused.
		existing->failedCount = 0;
		RefreshServerRow(existing);
		return false;
	}
	ServerCounts::CountServerAdded();
	m_servers.push_back(server);
	// RemoveServer erases the entry by the address text the server has then, so this text must not
	// change while the server is listed.
	m_byAddress[address.ToStdWstring()] = server;
	NotifyObservers(EventType(EventType::INSERTED, server));
	if (fromUser) {
		AddLogLineC((CTextFormatter(_("Server added: Server at [%s] using the name '%s'."))
			% address % ShowControlCharacters(server->name)).GetString());
	}
	return true;
}

bool CServerList::AddServerAndShow(CServer* server, bool fromUser)
{
	if (!AddServer(server, fromUser)) {
		return false;
	}
	AddServerRow(server);
	return true;
}

CServerConnectionManager* CServerList::Connection() const
{
	if (m_connection) {
		return m_connection;
	}
	return g_app ? g_app->serverConnection : nullptr;
}

// Compared by address text, because the connection holds its own copy of the record and the
// pointers would differ.
bool CServerList::IsCurrentServer(const CServer* server) const
{
	CServerConnectionManager* connection = Connection();
	if (!connection) {
		return false;
	}
	const CServer* current = connection->GetCurrentServer();
	return current && current->GetAddressText() == server->GetAddressText();
}

// Must be called before the element is erased, which would leave a position on it invalid. With
// servers A, B, C and a position at B, removing B leaves the position at C.
void CServerList::StepPositionsPast(ServerSequence::iterator it)
{
	if (m_connectPosition == it) {
		++m_connectPosition;
	}
	if (m_statusPosition == it) {
		++m_statusPosition;
	}
}

// Refuses the server connected to; callers that want it gone must disconnect first. A server that
// is not in the list is left alone, but the pointer must be valid, as its address is read before
// the search.
void CServerList::RemoveServer(CServer* server)
{
	if (IsCurrentServer(server)) {
		if (g_app) {
			g_app->ShowAlert(_("You are connected to the server you are trying to delete. please disconnect first."),
				_("Info"), wxOK);
		}
		return;
	}
	const auto it = std::find(m_servers.begin(), m_servers.end(), server);
	if (it == m_servers.end()) {
		return;
	}
	// Sent while the server is still in the list and its record can still be read.
	NotifyObservers(EventType(EventType::REMOVED, server));
	StepPositionsPast(it);
	m_servers.erase(it);
	m_byAddress.erase(server->GetAddressText().ToStdWstring());
	ServerCounts::CountServerDeleted();
	RemoveServerRow(server);
	delete server;
}

// Does not spare the server connected to, unlike RemoveServer; the connection goes on with its own
// copy of the record.
void CServerList::RemoveAllServers()
{
	while (!m_servers.empty()) {
		CServer* server = m_servers.front();
		NotifyObservers(EventType(EventType::REMOVED, server));
		StepPositionsPast(m_servers.begin());
		m_servers.pop_front();
		ServerCounts::CountServerDeleted();
		RemoveServerRow(server);
		delete server;
	}
	m_byAddress.clear();
}

CServer* CServerList::GetServerByAddress(const wxString& addressText) const
{
	const auto it = m_byAddress.find(addressText.ToStdWstring());
	return it == m_byAddress.end() ? nullptr : it->second;
}

// Walks the list, comparing the connect destinations themselves, and returns the first match.
CServer* CServerList::GetServerByUDPDestination(const CI2PAddress& address) const
{
	for (CServer* server : m_servers) {
		if (SameDestination(server->GetConnectDestination(), address)) {
			return server;
		}
	}
	return nullptr;
}

void CServerList::SetStaticServer(CServer* server, bool isStatic)
{
	server->isStatic = isStatic;
	RefreshServerRow(server);
	SaveStaticServers();
}

void CServerList::SetServerPriority(CServer* server, uint32_t priority)
{
	// The static file is rewritten only when it holds this server and the value changed.
	const bool changed = server->preference != priority;
	server->preference = priority;
	RefreshServerRow(server);
	if (changed && server->isStatic) {
		SaveStaticServers();
	}
}

// Returns the server at the connect position and moves on. At the end it returns null and stays
// there until ResetConnectPosition, which is how a pass learns that the list is used up.
CServer* CServerList::GetNextServer(bool obfuscatedOnly)
{
	if (obfuscatedOnly) {
		while (m_connectPosition != m_servers.end()) {
			const CServer* server = *m_connectPosition;
			if (server->AcceptsObfuscatedStream() || (server->udpFlags & SRV_UDPFLG_UDPOBFUSCATION) != 0) {
				break;
			}
			++m_connectPosition;
		}
	}
	if (m_connectPosition == m_servers.end()) {
		return nullptr;
	}
	// The position already stands behind the server returned, so that server can be removed
	// without moving it.
	return *m_connectPosition++;
}

void CServerList::ResetConnectPosition()
{
	m_connectPosition = m_servers.begin();
}

// Unlike GetNextServer it starts again at the front, so null means an empty list.
CServer* CServerList::GetNextStatusServer()
{
	if (m_statusPosition == m_servers.end()) {
		m_statusPosition = m_servers.begin();
	}
	if (m_statusPosition == m_servers.end()) {
		return nullptr;
	}
	return *m_statusPosition++;
}

// High comes first and low last, with other values between. Being stable, the sort keeps the order
// within a rank: low A, normal B, high C, normal D become C, B, D, A.
void CServerList::SortByPriority()
{
	const auto rank = [](const CServer* server) {
		switch (server->preference) {
			case SRV_PR_HIGH:
				return 0;
			case SRV_PR_LOW:
				return 2;
			default:
				return 1;
		}
	};
	std::vector<CServer*> sorted(m_servers.begin(), m_servers.end());
	std::stable_sort(sorted.begin(), sorted.end(),
		[&rank](const CServer* a, const CServer* b) { return rank(a) < rank(b); });
	m_servers.assign(sorted.begin(), sorted.end());
	// assign makes the old iterators invalid, so both positions must be set again; the ping
	// rotation starts over too.
	m_connectPosition = m_servers.begin();
	m_statusPosition = m_servers.begin();
}

ServerListStatistics CServerList::GetServerStatistics() const
{
	ServerListStatistics stats;
	uint64_t limitedUsers = 0;
	uint64_t limits = 0;
	for (const CServer* server : m_servers) {
		stats.totalFiles += server->files;
		stats.totalUsers += server->users;
		if (server->failedCount != 0) {
			++stats.failed;
		} else {
			stats.workingUsers += server->users;
			stats.workingFiles += server->files;
		}
		// Only servers that state a maximum count for the occupation: 50 users of 200, beside 30
		// users on a server without a maximum, give 25 percent.
		if (server->maxUsers != 0) {
			limitedUsers += server->users;
			limits += server->maxUsers;
		}
	}
	stats.occupation = limits == 0 ? 0.0f : static_cast<float>(limitedUsers * 100.0 / static_cast<double>(limits));
	return stats;
}

// Servers with a failure on record are left out, as in the working totals of GetServerStatistics.
void CServerList::GetUserFileTotals(uint64_t& users, uint64_t& files) const
{
	users = 0;
	files = 0;
	for (const CServer* server : m_servers) {
		if (server->failedCount == 0) {
			users += server->users;
			files += server->files;
		}
	}
}

std::vector<CServer*> CServerList::CopyServers() const
{
	return std::vector<CServer*>(m_servers.begin(), m_servers.end());
}

uint32_t CServerList::GetFailedCount(const CServer* server)
{
	return server->failedCount;
}

bool CServerList::IsStatic(const CServer* server)
{
	return server->isStatic;
}

void CServerList::OnObserverAttached(ObserverType* observer)
{
	NotifyObservers(EventType(EventType::STARTING), observer);
	// INITIAL carries a pointer to this local vector, so an observer that needs the servers later
	// must copy them.
	const EventType::ValueList servers = CopyServers();
	NotifyObservers(EventType(EventType::INITIAL, &servers), observer);
}

void CServerList::FilterServers()
{
	if (!CPreferenceStore::IpFilterServers || !g_app || !g_app->ipFilter) {
		return;
	}
	// RemoveServer changes m_servers, so the loop walks a copy.
	for (CServer* server : CopyServers()) {
		if (!server->dynamicName.empty()
			|| !g_app->ipFilter->IsFiltered(server->GetConnectDestination().hashCode(), true)) {
			continue;
		}
		if (IsCurrentServer(server)) {
			AddLogLineC(_("Local server is filtered by the IPFilters, reconnecting to a different server!"));
			// The order matters: RemoveServer refuses a connected server, and reconnecting before
			// the removal could choose the filtered server again.
			Connection()->Disconnect();
			RemoveServer(server);
			Connection()->ConnectToAnyServer(true, false);
		} else {
			RemoveServer(server);
		}
	}
}

bool CServerList::IsConnected() const
{
	if (m_transport.isConnected) {
		return m_transport.isConnected();
	}
	const CServerConnectionManager* connection = Connection();
	return connection && connection->IsConnected();
}

bool CServerList::IsPublicDestinationKnown() const
{
	// A function set in m_transport takes the place of the application's answer.
	if (m_transport.isPublicDestinationKnown) {
		return m_transport.isPublicDestinationKnown();
	}
	if (g_app) {
		return g_app->GetPublicDestination(false).IsValid();
	}
	// Without one of its own, Kademlia's destination stands for it while
	// Kademlia is connected.
	return CKademlia::IsConnected() && CKademlia::GetOwnDestination().IsValid();
}

// Takes over the packet: each route gets it for good, and it is deleted when there is none.
void CServerList::SendDatagram(CProtocolPacket* packet, CServer* server)
{
	if (m_transport.sendDatagram) {
		m_transport.sendDatagram(packet, server);
	} else if (CServerConnectionManager* connection = Connection()) {
		connection->SendUDPPacket(packet, server, true);
	} else {
		delete packet;
	}
}

void CServerList::SendNextStatusPing()
{
	if (!IsConnected() || m_servers.empty()) {
		return;
	}
	const uint32_t now = static_cast<uint32_t>(GetServerTicks());
	CServer* first = nullptr;
	CServer* server = nullptr;
	for (;;) {
		CServer* candidate = GetNextStatusServer();
		// Coming back to the first candidate means a full round found no server due; without this
		// test the loop would not end, as the rotation wraps.
		if (candidate == nullptr || candidate == first) {
			return;
		}
		if (first == nullptr) {
			first = candidate;
		}
		// pingDueTick is the tick the interval counts from, not the time of the next ping; 0 makes
		// the server due at once. The interval of 16200000 ms is 4.5 hours.
		if (candidate->pingDueTick == 0 || now - candidate->pingDueTick >= STATUS_PING_INTERVAL) {
			server = candidate;
			break;
		}
	}

	// Static servers are kept however often they fail. A removal uses up this call, and the next
	// one goes on with the following server.
	if (server->failedCount >= CPreferenceStore::DeadServerRetry && CPreferenceStore::RemoveDeadServer
		&& !server->isStatic) {
		RemoveServer(server);
		return;
	}

	const bool cryptSupported = CPreferenceStore::IsClientCryptLayerSupported;
	const bool publicKnown = IsPublicDestinationKnown();
	if (!server->cryptPingPending && publicKnown && cryptSupported) {
		server->cryptPingPending = true;
		// The challenge is also the key the answer is de-obfuscated with:
		// it comes from the random pool, never from a seeded generator.
		const uint32_t length = 4 + RandomBelow(16);
		uint32_t challenge = RandomUInt32();
		if (challenge == 0) {
			challenge = 1;
		}
		// length is 4 plus 0 to 15, at most 19, so the bytes fit.
		uint8_t buffer[20];
		PokeUInt32(buffer, challenge);
		for (uint32_t i = 4; i < length; ++i) {
			buffer[i] = RandomUInt8();
		}
		server->pingSentTick = now;
		server->challenge = challenge;
		// Dated back so that only 20 ms of the interval remain: the test above holds again once 20
		// ms have passed, and the plain ping can go out.
		server->pingDueTick = now - (STATUS_PING_INTERVAL - CRYPT_PING_RETRY);
		AddDebugLogLineN(LOGCAT_SERVER_UDP,
			(CTextFormatter(wxT(">> Sending OP__GlobServStatReq (obfuscated) to server %s:%u"))
				% server->GetAddressText() % 0u).GetString());
		// The first two bytes go to the packet as separate arguments and the rest as payload, so
		// 10 bytes give a payload of 8. length is at least 4, so the payload has at least 2.
		std::unique_ptr<uint8_t[]> payload(new uint8_t[length - 2]);
		std::copy(buffer + 2, buffer + length, payload.get());
		ServerCounts::CountSent(length - 2);
		SendDatagram(new CProtocolPacket(buffer[0], buffer[1], std::move(payload), length - 2), server);
		return;
	}

	if (cryptSupported) {
		if (server->cryptPingPending) {
			AddDebugLogLineN(LOGCAT_SERVER_UDP, wxT("CryptPing failed for server ") + ShowControlCharacters(server->name));
		} else {
			AddDebugLogLineN(LOGCAT_SERVER_UDP,
				wxT("CryptPing skipped because our public IP is unknown for server ") + ShowControlCharacters(server->name));
		}
	}
	server->cryptPingPending = false;
	// The upper half is fixed and the lower 16 bits are random, for example 0x55AA1234.
	const uint32_t challenge = 0x55AA0000u + (RandomUInt32() & 0xFFFF);
	CProtocolPacket* packet = new CProtocolPacket(OP_GLOBSERVSTATREQ, 4, OP_EDONKEYPROT);
	PokeUInt32(packet->GetPayload(), challenge);
	server->challenge = challenge;
	server->pingSentTick = now;
	++server->failedCount;
	// Dated back by 0 to 3599 ms, so the next ping is due after 16196401 to 16200000 ms and
	// servers pinged together drift apart.
	server->pingDueTick = now - RandomBelow(3600);
	RefreshServerRow(server);
	ServerCounts::CountSent(packet->GetPacketSize());
	SendDatagram(packet, server);
}

// Runs one download at a time. An address that arrives meanwhile is queued and reported as true,
// although its download may still fail to start.
bool CServerList::DownloadServerMet(const wxString& url)
{
	if (url.Find(wxT("://")) == wxNOT_FOUND) {
		AddLogLineC(_("Invalid URL"));
		return false;
	}
	if (m_downloadRunning) {
		m_waitingDownloads.push_back(url);
		return true;
	}
	m_downloadUrl = url;
	m_downloadRunning = StartHTTPDownload(HTTP_ServerMet, url, JoinFolder(m_folder, wxT("server.met.download")),
		JoinFolder(m_folder, ServerMetName), false, false);
	return m_downloadRunning;
}

void CServerList::OnServerMetDownloaded(int result)
{
	if (result == HTTP_Success) {
		const wxString path = JoinFolder(m_folder, wxT("server.met.download"));
		// The downloaded servers are merged into the list, not put in its place, and the result is
		// saved before the temporary file is deleted.
		LoadServerMet(path);
		SaveServerMet();
		wxRemoveFile(path);
		AddLogLineN((CTextFormatter(_("Finished downloading the server list from %s")) % m_downloadUrl).GetString());
	} else if (result == 2) {
		AddLogLineN((CTextFormatter(_("Skipped download of %s, because requested file is not newer."))
			% ServerMetName).GetString());
	} else {
		AddLogLineC((CTextFormatter(_("Failed to download %s from %s")) % ServerMetName % m_downloadUrl).GetString());
	}
	// Must be cleared before the loop, or DownloadServerMet would put the address back in the
	// queue. The loop goes on until one download starts or the queue is empty.
	m_downloadRunning = false;
	while (!m_waitingDownloads.empty() && !m_downloadRunning) {
		const wxString next = m_waitingDownloads.front();
		m_waitingDownloads.erase(m_waitingDownloads.begin());
		DownloadServerMet(next);
	}
}

// Starts the download of the first usable address from m_autoUpdatePosition on, stepping over
// malformed ones. OnAutoUpdateDownloaded moves the position and calls this again.
void CServerList::StartAutoUpdate()
{
	if (!g_app || !g_app->preferences) {
		return;
	}
	const std::vector<wxString>& addresses = g_app->preferences->GetAddresses();
	if (addresses.empty()) {
		AddLogLineC(_("No server list address entry in 'addresses.dat' found. Please paste a valid server list address into this file in order to auto-update your server list"));
		return;
	}
	for (;;) {
		if (m_autoUpdatePosition >= addresses.size()) {
			AddLogLineC(_("No valid server.met auto-download url on addresses.dat"));
			return;
		}
		const wxString& entry = addresses[m_autoUpdatePosition];
		wxURI uri(entry);
		if (entry.Find(wxT("://")) == wxNOT_FOUND || !uri.HasScheme() || !uri.HasServer()) {
			AddLogLineC((CTextFormatter(_("WARNING: invalid URL specified for auto-updating of servers: %s")) % entry)
					.GetString());
			++m_autoUpdatePosition;
			continue;
		}
		m_downloadUrl = entry;
		AddLogLineC((CTextFormatter(_("Start downloading server list from %s")) % entry).GetString());
		StartHTTPDownload(HTTP_ServerMetAuto, entry, JoinFolder(m_folder, wxT("server_auto.met")),
			JoinFolder(m_folder, ServerMetName), false, false);
		return;
	}
}

void CServerList::OnAutoUpdateDownloaded(int result)
{
	if (result != HTTP_Success) {
		AddLogLineC((CTextFormatter(_("Failed to download the server list from %s")) % m_downloadUrl).GetString());
	} else {
		const wxString path = JoinFolder(m_folder, wxT("server_auto.met"));
		LoadServerMet(path);
		SaveServerMet();
		wxRemoveFile(path);
	}
	// Moves on after success and failure alike, so the remaining addresses are tried as well.
	++m_autoUpdatePosition;
	if (g_app && g_app->preferences && m_autoUpdatePosition < g_app->preferences->GetAddresses().size()) {
		StartAutoUpdate();
	}
}

bool CServerList::LoadServerMet(const wxString& path)
{
	bool damaged = false;
	return LoadServerMetFile(path, damaged);
}

// damaged is set when the file exists but has an unknown format, fails while being read or does
// not parse. A file that is missing or cannot be opened returns false without it, and Init then
// leaves the backup alone.
bool CServerList::LoadServerMetFile(const wxString& path, bool& damaged)
{
	damaged = false;
	AddLogLineN((CTextFormatter(_("Loading server.met file: %s")) % path).GetString());
	const CFilePath filePath = CFilePath::FromStorageString(path);
	if (!CFilePath::FileExists(path)) {
		AddLogLineN(_("Server.met file not found!"));
		return false;
	}
	const UnpackResult unpacked = UnpackArchive(filePath, {wxT("server.met")});
	if (unpacked.type != EFT_Met) {
		AddLogLineC((CTextFormatter(_("Failed to load server.met file '%s', unknown format encountered.")) % path)
				.GetString());
		damaged = true;
		return false;
	}
	// Read whole, then parsed in memory: one read in place of one per field.
	std::string image;
	try {
		if (!ReadWholeFile(path, image)) {
			AddLogLineN(_("Failed to open server.met!"));
			return false;
		}
	} catch (const CSafeIOException& e) {
		AddLogLineC(wxString(_("IO error while reading 'server.met': ")) + e.what());
		damaged = true;
		return false;
	}
	// Gives CMemFile a valid pointer when the image is empty; the length passed is still 0.
	static const uint8_t nothing = 0;
	CMemFile file(image.empty() ? &nothing : reinterpret_cast<const uint8_t*>(image.data()),
		static_cast<uint32_t>(image.size()));

	bool damagedImage = false;
	const bool result = ReadServerMet(file, damagedImage);
	damaged = damagedImage;
	return result;
}

// Adds servers as they are read, so those before a damaged place stay in the list even when false
// is returned.
bool CServerList::ReadServerMet(CFileDataIO& file, bool& damaged)
{
	damaged = false;
	// The destructor thaws the displayed list on each way out, the early returns in the handlers
	// included.
	struct ThawOnExit {
		ThawOnExit() { FreezeServerList(); }
		~ThawOnExit() { ThawServerList(); }
	} freeze;

	// Read before servers are added, as it decides which message is logged at the end.
	const bool wasEmpty = m_servers.empty();
	uint32_t count = 0;
	uint32_t added = 0;
	try {
		const uint8_t version = file.ReadUInt8();
		if (version != MET_HEADER && version != MET_HEADER_OLD) {
			AddLogLineC((CTextFormatter(_("Server.met file corrupt, found invalid versiontag: 0x%x, size %i"))
				% static_cast<unsigned>(version) % 1).GetString());
			damaged = true;
			return false;
		}
		count = file.ReadUInt32();
		for (uint32_t i = 0; i < count; ++i) {
			const CI2PAddress address = file.ReadAddress();
			std::unique_ptr<CServer> server(new CServer(address));
			server->ReadTagList(&file);
			// A stored priority outside the known range becomes normal.
			if (server->preference > SRV_PR_LOW) {
				server->preference = SRV_PR_NORMAL;
			}
			if (server->name.empty()) {
				server->name = wxT("Server ") + server->GetAddressText();
			}
			// Ownership passes to the list only on success; a refused record is freed by the
			// unique_ptr at the end of the turn.
			if (AddServerAndShow(server.get(), false)) {
				server.release();
				++added;
			} else if (CServer* existing = GetServerByAddress(server->GetAddressText())) {
				// For a server already listed, the name from the file replaces the old one, but an
				// empty description does not wipe out the one known.
				existing->name = server->name;
				if (!server->description.empty()) {
					existing->description = server->description;
				}
				RefreshServerRow(existing);
			}
		}
	} catch (const CInvalidPacket& e) {
		AddLogLineC(wxString(_("Error: the file 'server.met' is corrupted: ")) + e.what());
		damaged = true;
		return false;
	} catch (const CSafeIOException& e) {
		AddLogLineC(wxString(_("IO error while reading 'server.met': ")) + e.what());
		damaged = true;
		return false;
	}

	if (wasEmpty) {
		AddLogLineC((CTextFormatter(wxPLURAL("%i server in server.met found", "%i servers in server.met found", count))
			% count).GetString());
	} else {
		AddLogLineC((CTextFormatter(wxPLURAL("%d server added", "%d servers added", added)) % added).GetString());
	}
	return true;
}

// Builds the whole image in memory and writes it in one go. A failure up to that point returns
// before the backup is touched.
bool CServerList::SaveServerMet()
{
	const wxString path = JoinFolder(m_folder, ServerMetName);
	CFile file;
	if (!file.Open(path, CFile::OPEN_SAFE_WRITE)) {
		AddLogLineN(_("Failed to save server.met!"));
		return false;
	}
	try {
		CMemFile buffer(SAVE_BUFFER_STEP);
		WriteServerMet(buffer);
		file.Write(buffer.GetRawBuffer(), static_cast<uint32_t>(buffer.GetLength()));
	} catch (const CIOFailureException& e) {
		AddLogLineC(wxString(_("IO failure while writing 'server.met': ")) + e.what());
		return false;
	}
	// The previous list becomes the backup, unless it was found damaged:
	// then the backup is what the servers were read from and stays.
	if (!m_metDamaged && CFilePath::FileExists(path)) {
		const wxString backup = path + wxT(".bak");
		if (CFilePath::FileExists(backup)) {
			wxRemoveFile(backup);
		}
		wxRenameFile(path, backup);
	}
	if (!file.Close()) {
		AddLogLineN(_("Failed to save server.met!"));
		return false;
	}
	// Cleared only after Close succeeded; until then a later save must still spare the backup.
	m_metDamaged = false;
	return true;
}

// Writes what ReadServerMet reads: the version byte, the count, then an address and a tag list per
// server. Empty texts and zero keys or ports are left out to save space.
void CServerList::WriteServerMet(CFileDataIO& buffer) const
{
	buffer.WriteUInt8(MET_HEADER);
	buffer.WriteUInt32(static_cast<uint32_t>(m_servers.size()));
	for (const CServer* server : m_servers) {
		buffer.WriteAddress(server->GetConnectDestination());
		TagList tags;
		if (!server->name.empty()) {
			tags.push_back(CTag(ST_SERVERNAME, server->name, STRING_UTF8));
		}
		if (!server->dynamicName.empty()) {
			tags.push_back(CTag(ST_DYNIP, server->dynamicName, STRING_UTF8));
		}
		if (!server->description.empty()) {
			tags.push_back(CTag(ST_DESCRIPTION, server->description, STRING_UTF8));
		}
		// The auxiliary text is needed only when the stream goes to another destination than the
		// one written above.
		if (!SameDestination(server->tcpDestination, server->GetConnectDestination())) {
			tags.push_back(CTag(ST_AUXPORTSLIST, server->auxText, STRING_UTF8));
		}
		WriteTag(tags, ST_FAIL, server->failedCount);
		WriteTag(tags, ST_PREFERENCE, server->preference);
		WriteTag(tags, ST_USERS, server->users);
		WriteTag(tags, ST_FILES, server->files);
		WriteTag(tags, ST_PING, server->ping);
		WriteTag(tags, ST_LASTPING, server->pingSentTick);
		WriteTag(tags, ST_MAXUSERS, server->maxUsers);
		WriteTag(tags, ST_SOFTFILES, server->softFiles);
		WriteTag(tags, ST_HARDFILES, server->hardFiles);
		if (!server->version.empty()) {
			tags.push_back(CTag(ST_VERSION, server->version, STRING_UTF8));
		}
		WriteTag(tags, ST_UDPFLAGS, server->udpFlags);
		if (server->GetUDPKey(true) != 0) {
			WriteTag(tags, ST_UDPKEY, server->GetUDPKey(true));
		}
		if (server->udpKeyCode != 0) {
			WriteTag(tags, ST_UDPKEYIP, server->udpKeyCode);
		}
		if (server->tcpObfuscationPort != 0) {
			WriteTag(tags, ST_TCPPORTOBFUSCATION, server->tcpObfuscationPort);
		}
		if (server->udpObfuscationPort != 0) {
			WriteTag(tags, ST_UDPPORTOBFUSCATION, server->udpObfuscationPort);
		}
		tags.WriteTo(buffer);
	}
}

// Commas separate fields and line ends separate servers, so a name may hold neither. The percent
// sign is escaped too, which keeps a name that looks like an escape intact: a%2Cb is written as
// a%252Cb.
wxString CServerList::EscapeStaticName(const wxString& name)
{
	wxString out;
	out.reserve(name.length());
	for (const wxUniChar c : name) {
		switch (c.GetValue()) {
			case '%':
				out += wxT("%25");
				break;
			case ',':
				out += wxT("%2C");
				break;
			case '\r':
				out += wxT("%0D");
				break;
			case '\n':
				out += wxT("%0A");
				break;
			default:
				out += c;
		}
	}
	return out;
}

wxString CServerList::UnescapeStaticName(const wxString& field)
{
	// Only the escapes the writer makes are decoded, so that names written
	// before escaping existed ("100% up") read back unchanged.
	wxString out;
	out.reserve(field.length());
	for (size_t i = 0; i < field.length(); ++i) {
		// Two characters must follow the percent sign; one nearer to the end is copied as it is.
		if (field[i] == '%' && i + 2 < field.length()) {
			const wxString code = field.Mid(i + 1, 2).Upper();
			const wxChar* decoded = nullptr;
			if (code == wxT("25")) {
				decoded = wxT("%");
			} else if (code == wxT("2C")) {
				decoded = wxT(",");
			} else if (code == wxT("0D")) {
				decoded = wxT("\r");
			} else if (code == wxT("0A")) {
				decoded = wxT("\n");
			}
			if (decoded) {
				out += decoded;
				// Together with the loop's own step this passes the three characters of the
				// escape. In a%252Cb, %25 becomes a percent sign and 2C is then copied as plain
				// text, giving a%2Cb.
				i += 2;
				continue;
			}
		}
		out += field[i];
	}
	return out;
}

// Each line holds destination, priority and name. The path is remembered even when the file does
// not exist, so that SaveStaticServers creates it there.
void CServerList::LoadStaticServers(const wxString& path)
{
	m_staticPath = path;
	if (!CFilePath::FileExists(path)) {
		return;
	}
	std::string bytes;
	try {
		if (!ReadWholeFile(path, bytes)) {
			AddLogLineN((CTextFormatter(_("Failed to open '%s'")) % path).GetString());
			return;
		}
	} catch (const CSafeIOException& e) {
		AddLogLineC(wxString(_("IO error while reading 'staticservers.dat': ")) + e.what());
		return;
	}
	wxStringTokenizer lines(DecodeTextBytes(bytes), wxT("\r\n"), wxTOKEN_STRTOK);
	while (lines.HasMoreTokens()) {
		const wxString line = lines.GetNextToken();
		if (line.empty() || line[0] == '#' || line[0] == '/') {
			continue;
		}
		// Empty fields are kept, so a line with nothing after its second comma still has three
		// parts and takes its destination as the name.
		wxStringTokenizer fields(line, wxT(","), wxTOKEN_RET_EMPTY_ALL);
		std::vector<wxString> parts;
		while (fields.HasMoreTokens()) {
			parts.push_back(fields.GetNextToken().Strip(wxString::both));
		}
		if (parts.size() != 3) {
			continue;
		}
		// A line the user edited badly is passed over, not the whole file:
		// the servers of the other lines still load.
		CI2PAddress address;
		try {
			address = CI2PAddress(parts[0]);
		} catch (const CInvalidPacket& e) {
			AddLogLineN((CTextFormatter(_("Skipped a server of 'staticservers.dat' with a malformed destination (%s): %s"))
				% ShowControlCharacters(parts[2]) % e.GetDescription()).GetString());
			continue;
		}
		long priority = 0;
		if (!parts[1].ToLong(&priority) || priority < 0 || priority > SRV_PR_LOW) {
			priority = SRV_PR_NORMAL;
		}
		// Decoded only after the line was split, so a comma in the name cannot add a field.
		wxString name = UnescapeStaticName(parts[2]);
		if (name.empty()) {
			name = parts[0];
		}
		std::unique_ptr<CServer> server(new CServer(address));
		server->name = name;
		server->isStatic = true;
		server->preference = static_cast<uint32_t>(priority);
		if (AddServerAndShow(server.get(), false)) {
			server.release();
		} else if (CServer* existing = GetServerByUDPDestination(address)) {
			existing->name = name;
			existing->isStatic = true;
			existing->preference = static_cast<uint32_t>(priority);
			RefreshServerRow(existing);
		}
	}
}

// Rewrites the whole file from the servers marked static, in list order; comment lines that were
// in it are not kept.
bool CServerList::SaveStaticServers()
{
	if (m_staticPath.empty()) {
		m_staticPath = JoinFolder(m_folder, StaticServersName);
	}
	CFile file;
	if (!file.Open(m_staticPath, CFile::OPEN_SAFE_WRITE)) {
		AddLogLineN((CTextFormatter(_("Failed to open '%s'")) % m_staticPath).GetString());
		return false;
	}
	try {
		std::string text;
		for (const CServer* server : m_servers) {
			if (!server->isStatic) {
				continue;
			}
			// Joined, not formatted: a format would cut the name at a NUL
			// it holds, and the line would no longer read back as written.
			const wxString line = server->GetAddressText() + wxT(",")
				+ wxString::Format(wxT("%u"), static_cast<unsigned>(server->preference)) + wxT(",")
				+ EscapeStaticName(server->name);
			const wxScopedCharBuffer utf8 = line.utf8_str();
			// Appended with its length, so a NUL in the name does not end the line early.
			text.append(utf8.data(), utf8.length());
			text.append("\r\n");
		}
		// With no static server left nothing is written and the file is closed empty, so former
		// entries do not come back at the next load.
		if (!text.empty()) {
			file.Write(text.data(), static_cast<uint32_t>(text.size()));
		}
	} catch (const CIOFailureException& e) {
		AddLogLineC(wxString(_("IO failure while writing 'staticservers.dat': ")) + e.what());
		return false;
	}
	return file.Close();
}
