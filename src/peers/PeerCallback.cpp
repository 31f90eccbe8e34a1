/*
 * Handles a peer's request to connect out to a third destination. HandlePeerCallback reads the
 * payload in stages, a check id, a file id and the target, and tests each before reading the next.
 * The gate comes after these tests because admission writes records, so a request refused earlier
 * uses up nobody's minute. What passes ends in a connection attempt on a known or newly listed
 * client.
 */
#include "peers/PeerCallback.h"

#include "app/App.h"
#include "base/Hash.h"
#include "base/KadId128.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "files/DownloadQueue.h"
#include "files/SharedFileList.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "net/ListenSocket.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"

#include <utility>

namespace {

std::function<uint32_t()>& Clock()
{
	static std::function<uint32_t()> clock;
	return clock;
}

uint32_t Now()
{
	// An empty clock falls back to the system ticks, cut to 32 bits, so they wrap around.
	return Clock() ? Clock()() : static_cast<uint32_t>(GetMillisecondTicks());
}

void Refused(const CPeerClient& sender, const wxChar* why)
{
	if (theLogger.IsEnabled(LOGCAT_REMOTE_CLIENT_PROTOCOL)) {
		AddDebugLogLineN(LOGCAT_REMOTE_CLIENT_PROTOCOL, wxString(wxT("Callback asked by "))
				+ sender.GetTCPDestination().GetShortHexText() + wxT(" refused: ") + why);
	}
}

} // namespace

bool CCallbackGate::Admit(uint32_t senderCode, uint32_t targetCode, uint32_t now)
{
	Purge(now);
	auto recent = [now](const std::unordered_map<uint32_t, uint32_t>& map, uint32_t code) {
		auto it = map.find(code);
		// Unsigned subtraction keeps the age right across a wrap: recorded at 4294960000 and asked
		// at 5000 gives 12296, still recent.
		return it != map.end() && static_cast<uint32_t>(now - it->second) < INTERVAL;
	};
	// One match is enough to refuse, and a refusal leaves the old time alone, so repeated asking
	// does not prolong the wait.
	if (recent(m_senders, senderCode) || recent(m_targets, targetCode)) {
		return false;
	}
	// Room for both records is required up front: 4094 held records still admit a pair, 4095 do
	// not.
	if (GetRecordCount() + 2 > MAX_RECORDS) {
		return false;
	}
	// Assignment also overwrites an expired record that the once-a-second purge has not removed
	// yet.
	m_senders[senderCode] = now;
	m_targets[targetCode] = now;
	return true;
}

void CCallbackGate::Purge(uint32_t now)
{
	// Records age by the minute: a look once a second is enough, also while
	// a flood keeps them full.
	if (m_lastPurge && static_cast<uint32_t>(now - *m_lastPurge) < 1000) {
		return;
	}
	m_lastPurge = now;
	for (auto* map : {&m_senders, &m_targets}) {
		for (auto it = map->begin(); it != map->end();) {
			if (static_cast<uint32_t>(now - it->second) >= INTERVAL) {
				it = map->erase(it);
			} else {
				++it;
			}
		}
	}
}

CCallbackGate& PeerCallbackGate()
{
	static CCallbackGate gate;
	return gate;
}

void SetPeerCallbackClock(std::function<uint32_t()> clock)
{
	Clock() = std::move(clock);
}

void HandlePeerCallback(CPeerClient& sender, const uint8_t* payload, uint32_t size)
{
	if (!CKademlia::IsRunning() || !CKademlia::GetPreferences()) {
		return;
	}
	CMemFile data(payload, size);
	// The first id is the complement of ours: the sender knows whom it asks.
	const CKadId128 check = data.ReadUInt128();
	const CKadId128 ones(0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu);
	// XOR with all ones flips every bit, which turns the complement back into the plain id.
	if (CKadId128::XorOf(check, ones) != CKademlia::GetPreferences()->GetKadID()) {
		Refused(sender, wxT("not meant for us"));
		return;
	}
	const CKadId128 fileId = data.ReadUInt128();
	uint8_t raw[16];
	fileId.WriteBigEndian(raw);
	const CMD4Digest hash(raw);
	const bool known = (g_app && g_app->sharedFiles && g_app->sharedFiles->GetFileByHash(hash))
		|| (g_app && g_app->downloadQueue && g_app->downloadQueue->GetFileByHash(hash));
	if (!known) {
		Refused(sender, wxT("a file we neither share nor download"));
		return;
	}
	const CI2PAddress target = data.ReadAddress();
	// Code 0 stands for no destination, so it cannot serve as a key in the gate or the client
	// list.
	if (!target.IsValid() || target.hashCode() == 0) {
		Refused(sender, wxT("no destination"));
		return;
	}
	CListenSocket* listen = g_app ? g_app->listenSocket : nullptr;
	if (listen && IsSameDestination(listen->GetLocal(), target)) {
		Refused(sender, wxT("our own destination"));
		return;
	}
	if (listen && listen->IsOverConnectionLimit(false)) {
		Refused(sender, wxT("too many connections"));
		return;
	}
	if (!PeerCallbackGate().Admit(sender.GetDestinationCode(), target.hashCode(), Now())) {
		Refused(sender, wxT("asked within a minute"));
		return;
	}
	CClientList* list = g_app ? g_app->clientList : nullptr;
	if (!list) {
		return;
	}
	CClientRef client(list->FindByDestCode(target.hashCode()));
	// The code is only a 32-bit hash, so a client found by it may have another destination; the
	// full comparison decides. The local reference keeps either client alive until the function
	// returns.
	if (!client || !IsSameDestination(client->GetPeerDestination(), target)) {
		client = CClientRef(new CPeerClient(target, CI2PAddress(), nullptr, 1));
		list->AddClient(client.Get());
	}
	AddDebugLogLineN(LOGCAT_ED2K_CLIENT,
		wxT("Calling back ") + target.GetShortHexText() + wxT(" for ") + sender.GetTCPDestination().GetShortHexText());
	client->TryToConnect(false);
}
