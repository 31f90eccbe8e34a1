/*
 * Runs the listening side of EC: ExternalConn accepts TCP clients, limits how many may wait for a
 * login and delays addresses that keep failing it. Each accepted stream gets a CECServerSocket,
 * which goes from salt to password to authorized, then has its requests answered and, if the
 * client asked for it, updates pushed. ExternalConn owns these objects in m_sockets and checks
 * each event's pointer against that map before using it. A closed socket is only marked at first
 * and deleted later from the event loop. A timer running once a second drives login timeouts,
 * cleanup and updates.
 */
#include "ec/ExternalConn.h"

#include "base/Hash.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "ec/ECID.h"
#include "ec/ECRequests.h"

#include <wx/socket.h>

#include <algorithm>
#include <chrono>

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace {

const int ServerEventId = 1000;
// Differs from the listener's id because both kinds of event arrive at the same ExternalConn
// object.
const int ClientEventId = 6643;
// Failed logins of an address are forgotten this long after the delay they
// earned has passed.
const uint64_t FailureMemoryMs = 10 * 60 * 1000;
const size_t MaxRememberedAddresses = 4096;
const char* const ServerVersion = "2.3.2";

uint64_t SteadyMilliseconds()
{
	// A steady clock keeps timeouts and delays right when the system time is changed. Its origin
	// is arbitrary, so only differences between two readings mean anything.
	return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
		std::chrono::steady_clock::now().time_since_epoch()).count());
}

void ECDebug(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_EXTERNAL_CONNECT, text);
}

std::unique_ptr<CECMessage> Fail(const wxString& text)
{
	std::unique_ptr<CECMessage> reply(new CECMessage(ECOP_AUTH_FAIL));
	if (!text.empty()) {
		reply->AddTag(CECDataTag(ECT_STRING, text));
	}
	return reply;
}

bool IsHexDigest(const wxString& text)
{
	// An MD5 digest is 16 bytes, hence 32 hex digits. Both letter cases pass here; ECLoginDigest
	// lowers them before hashing.
	if (text.length() != 32) {
		return false;
	}
	for (wxUniChar c : text) {
		if (!wxIsxdigit(c)) {
			return false;
		}
	}
	return true;
}

// Compares without an early exit, so the time taken says nothing about
// where the first difference lies.
bool SameDigest(const std::string& a, const uint8_t* b)
{
	// Equal bytes XOR to 0, so the OR over all 16 stays 0 only when every pair matches.
	uint8_t difference = 0;
	for (size_t i = 0; i < 16; ++i) {
		difference |= uint8_t(a[i]) ^ b[i];
	}
	return difference == 0;
}

} // namespace

wxString ECSaltText(uint64_t salt)
{
	// Upper case without leading zeros: 171 becomes "AB" and 0 becomes "0". The text goes into the
	// login hash, so a change of format would make the digests of existing clients differ.
	return wxString::Format(wxT("%llX"), static_cast<unsigned long long>(salt));
}

bool ECLoginDigest(const wxString& storedPassword, uint64_t salt, uint8_t digest[16])
{
	// On false the digest is left unwritten, so callers must look at the result first.
	if (!IsHexDigest(storedPassword)) {
		return false;
	}
	const wxString saltHash = CMD5Digest(ECSaltText(salt)).GetHexText();
	// The result is MD5(lower-case stored hash + hex text of MD5(salt text)). The salt makes it
	// differ per connection, so a digest seen on one does not fit another with a different salt.
	const CMD5Digest expected(storedPassword.Lower() + saltHash);
	std::copy(expected.GetHash(), expected.GetHash() + 16, digest);
	return true;
}

// ---- CECServerSocket

CECServerSocket::CECServerSocket(ExternalConn& owner, wxSocketBase* socket, uint64_t salt, uint64_t nowMs)
	: m_owner(owner), m_socket(socket), m_salt(salt), m_acceptTime(nowMs)
{
	wxIPV4address peer;
	// Kept as text from the start because failed logins are counted under it. It stays empty when
	// the peer cannot be told.
	if (m_socket->GetPeer(peer)) {
		m_peerAddress = peer.IPAddress();
	}
	m_socket->SetEventHandler(owner, ClientEventId);
	// Comes back in each event as the pointer that OnClientEvent looks up in m_sockets.
	m_socket->SetClientData(this);
	m_socket->SetFlags(wxSOCKET_NOWAIT);
	// Requests and answers are small and come in turns.
	const int noDelay = 1;
	m_socket->SetOption(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
	m_socket->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_LOST_FLAG);
	// Switched on last, once handler, client data and event mask are in place.
	m_socket->Notify(true);
}

CECServerSocket::~CECServerSocket()
{
	if (m_socket) {
		m_socket->Notify(false);
		m_socket->SetClientData(nullptr);
		m_socket->Close();
		// The toolkit puts off the actual deletion until events already queued for the socket have
		// been handled; a plain delete would not.
		m_socket->Destroy();
	}
}

CECTagCache& CECServerSocket::GetTagCache(uint32_t ecid)
{
	return m_tagCaches.Get(ecid);
}

namespace {

CECServerSocket::EncoderList::iterator EncoderPlace(CECServerSocket::EncoderList& encoders, uint32_t ecid)
{
	// The list must stay sorted by id for this binary search. The result may be the end or the
	// entry of a higher id, so callers compare the id before using it.
	return std::lower_bound(encoders.begin(), encoders.end(), ecid,
		[](const CECServerSocket::EncoderList::value_type& entry, uint32_t id) { return entry.first < id; });
}

} // namespace

CKnownFileEncoder* CECServerSocket::FindEncoder(uint32_t ecid) const
{
	// The cast only lets the shared search helper take the list; nothing is changed through it.
	auto it = EncoderPlace(const_cast<EncoderList&>(m_encoders), ecid);
	return it != m_encoders.end() && it->first == ecid ? it->second.get() : nullptr;
}

void CECServerSocket::ForgetObject(uint32_t ecid)
{
	m_tagCaches.Erase(ecid);
	m_clientRecords.Forget(ecid);
	auto it = EncoderPlace(m_encoders, ecid);
	if (it != m_encoders.end() && it->first == ecid) {
		m_encoders.erase(it);
		m_encodersMadeFrom = 0;
	}
}

void CECServerSocket::OnReplyRefused()
{
	// The other side never got what the answer carried: the next answers
	// send every value and array whole again.
	m_tagCaches.Clear();
	m_clientRecords.Clear();
	// The encoders themselves stay, only their memory of what was sent goes.
	for (auto& entry : m_encoders) {
		entry.second->ForgetSent();
	}
}

void CECServerSocket::ResetLogReader()
{
	if (m_logReader) {
		m_logReader->Reset();
	}
}

void CECServerSocket::Close()
{
	if (m_closed) {
		return;
	}
	// Set before CloseAfterError, so that a nested Close returns at once and SocketClose takes its
	// closing branch.
	m_closed = true;
	CloseAfterError(wxString());
}

void CECServerSocket::SocketClose()
{
	// A first call goes by way of Close, which sets m_closed. Only a call that finds it set shuts
	// the stream and hands this object to the owner for deletion.
	if (!m_closed) {
		Close();
		return;
	}
	m_socket->Notify(false);
	m_socket->Close();
	m_owner.ScheduleDestroy(this);
}

void CECServerSocket::SocketDestroy()
{
	// Deleting is the owner's business, as m_sockets holds the object; here it is only closed.
	Close();
}

void CECServerSocket::HandleSocketEvent(int kind)
{
	// Events queued before the close may still arrive until DestroyClosed has run.
	if (m_closed) {
		return;
	}
	switch (kind) {
		case wxSOCKET_INPUT: OnInput(); break;
		case wxSOCKET_OUTPUT: OnOutput(); break;
		case wxSOCKET_LOST: OnLost(); break;
		default: break;
	}
}

std::unique_ptr<CECMessage> CECServerSocket::OnPacketReceived(const CECMessage& packet, uint32_t)
{
	// The refusal may still be on its way out in this state. A further packet ends the connection
	// without waiting for that.
	if (m_state == ECLS_FAILED) {
		AddLogLineN(wxT("Client sent packet after authentication failed."));
		Close();
		return nullptr;
	}
	if (m_state == ECLS_AUTHORIZED) {
		// Done before the request is handled, so the answer does not build on caches kept for
		// objects already released.
		m_owner.ForgetReleasedObjects();
		return ProcessRequest2(*this, &packet);
	}
	return Authenticate(&packet);
}

std::unique_ptr<CECMessage> CECServerSocket::Authenticate(const CECMessage* packet)
{
	if (packet == nullptr) {
		return Fail(wxString());
	}
	const wxString& stored = CPreferenceStore::ECPassword;
	// Returns before the common ending below: the login state stays as it is and the refusal is
	// not counted against the address.
	if (stored.empty()) {
		AddLogLineC(wxT("External connection refused due to empty password in preferences!"));
		m_closeWhenSent = true;
		return Fail(wxString());
	}

	std::unique_ptr<CECMessage> reply;
	// The steps must come in order: a request while new, then a password once the salt is out.
	// Anything else, such as a password sent first or a second request, falls to the last branch
	// and fails the login.
	if (m_state == ECLS_NEW && packet->GetOpCode() == ECOP_AUTH_REQUEST) {
		const CECDataTag* nameTag = packet->GetTagByName(ECT_CLIENT_NAME);
		const CECDataTag* versionTag = packet->GetTagByName(ECT_CLIENT_VERSION);
		const wxString name = nameTag ? nameTag->GetStringData() : wxString(wxT("Unknown"));
		const wxString version = versionTag ? versionTag->GetStringData() : wxString(wxT("Unknown version"));
		// Sent before any login: shown only with its control characters
		// masked.
		AddLogLineN(wxString::Format(wxT("Connecting client: %s %s"), ShowControlCharacters(name),
			ShowControlCharacters(version)));
		const CECDataTag* protocol = packet->GetTagByName(ECT_PROTOCOL_VERSION);
		if (packet->GetTagByName(ECT_DEV_BUILD)) {
			reply = Fail(wxT("You cannot connect to a release version from an arbitrary development snapshot! *sigh* possible crash prevented"));
		} else if (protocol) {
			// Only the low 16 bits count: 0x10204 is compared as 0x0204.
			const unsigned received = unsigned(protocol->GetInt() & 0xFFFF);
			if (received == EC_CURRENT_PROTOCOL_VERSION) {
				reply.reset(new CECMessage(ECOP_AUTH_SALT));
				reply->AddTag(CECDataTag(ECT_SALT, m_salt));
				m_state = ECLS_SALT_SENT;
				const bool zlib = packet->GetTagByName(ECT_CAN_ZLIB) != nullptr;
				const bool utf8 = packet->GetTagByName(ECT_CAN_UTF8_NUMBERS) != nullptr;
				const bool push = packet->GetTagByName(ECT_WANT_PUSH) != nullptr;
				AddAcceptedFlags((zlib ? uint32_t(EC_FLAG_ZLIB) : 0u) | (utf8 ? uint32_t(EC_FLAG_UTF8_NUMBERS) : 0u));
				SetWantsPush(push);
				ECDebug(wxString::Format(wxT("Client capabilities: ZLIB: %s  UTF8 numbers: %s  Push notification: %s"),
					zlib ? wxT("yes") : wxT("no"), utf8 ? wxT("yes") : wxT("no"), push ? wxT("yes") : wxT("no")));
			} else {
				reply = Fail(wxString(wxT("Invalid protocol version."))
					+ wxString::Format(wxT("( %#.4x != %#.4x )"), received, unsigned(EC_CURRENT_PROTOCOL_VERSION)));
			}
		} else {
			reply = Fail(wxT("Missing protocol version tag."));
		}
	} else if (m_state == ECLS_SALT_SENT && packet->GetOpCode() == ECOP_AUTH_PASSWORD) {
		uint8_t expected[16];
		// Fails when the stored password is not 32 hex digits; no password sent by a client can
		// then succeed.
		if (!ECLoginDigest(stored, m_salt, expected)) {
			const wxString text(wxT("Authentication failed: invalid hash specified as EC password."));
			AddLogLineN(text);
			reply = Fail(text);
		} else {
			const CECDataTag* password = packet->GetTagByName(ECT_PASSWORD);
			if (password && SameDigest(password->GetHash(), expected)) {
				reply.reset(new CECMessage(ECOP_AUTH_OK));
				reply->AddTag(CECDataTag(ECT_SERVER_VERSION, ServerVersion));
			} else {
				const wxString text = password ? wxT("Authentication failed: wrong password.")
					: wxT("Authentication failed: missing password.");
				AddLogLineN(text);
				reply = Fail(text);
			}
		}
	} else {
		reply = Fail(wxT("Invalid request, please authenticate first."));
	}

	// The branches above only build a reply; its opcode decides what happens to the connection. A
	// salt reply matches neither case here and leaves the state at ECLS_SALT_SENT.
	if (reply->GetOpCode() == ECOP_AUTH_OK) {
		m_state = ECLS_AUTHORIZED;
		AddLogLineN(wxT("Access granted."));
		// Only a logged-in connection reads the log.
		m_logReader.reset(new CLoggerAccess());
		// WantsPush was settled by the client's first packet. Without m_push, SendPendingUpdates
		// does nothing for this connection.
		if (WantsPush()) {
			m_push.reset(new CECPushSources());
		}
		m_owner.LoginSucceeded(m_peerAddress);
	} else if (reply->GetOpCode() == ECOP_AUTH_FAIL) {
		// A refusal made with an empty text carries no string tag, so there is no message to log.
		const CECDataTag& first = reply->GetFirstTagSafe();
		if (first.GetType() == EC_TAGTYPE_STRING) {
			AddLogLineN(wxString::Format(wxT("Sent error message \"%s\" to client."), first.GetStringData()));
		}
		AddLogLineN(wxString::Format(wxT("Unauthorized access attempt from %s. Connection closed."), m_peerAddress));
		m_state = ECLS_FAILED;
		// Closed once the answer is out: a refused connection gets no
		// second try on the same stream.
		m_closeWhenSent = true;
		m_owner.LoginFailed(m_peerAddress);
	}
	return reply;
}

void CECServerSocket::OnLost()
{
	AddLogLineN(wxT("External connection closed."));
	Close();
}

void CECServerSocket::OnOutputQueueEmpty()
{
	// After this Close the call below returns at once, because m_closed is set.
	if (m_closeWhenSent) {
		Close();
	}
	SendPendingUpdates();
}

void CECServerSocket::SendPendingUpdates()
{
	if (!m_push || m_closed || m_closeWhenSent) {
		return;
	}
	// Writing a packet may drain the queue at once and call back here: the
	// loop takes the next packet instead of nesting.
	if (m_pushing) {
		m_pushAgain = true;
		return;
	}
	m_pushing = true;
	do {
		m_pushAgain = false;
		// An update is taken only when the last one is fully out, so a slow client leaves updates
		// waiting in m_push and not in the output queue.
		if (HasPendingOutput() || m_closed) {
			break;
		}
		std::unique_ptr<CECMessage> packet = m_push->NextPacket();
		if (!packet) {
			break;
		}
		AddDebugLogLineN(LOGCAT_EXTERNAL_CONNECT,
			wxString::Format(wxT("[EC] sending update packet; opcode=%x"), unsigned(packet->GetOpCode())));
		if (!WriteUpdate(*packet)) {
			break;
		}
		if (!HasPendingOutput()) {
			// Left out: the next one follows at once.
			m_pushAgain = true;
			// In a do-while loop this jumps to the condition, which holds because m_pushAgain has
			// just been set.
			continue;
		}
		// If this empties the queue, OnOutputQueueEmpty calls back here, sets m_pushAgain and the
		// loop goes round again. If not, the loop ends and the next call made once the queue is
		// empty carries on.
		OnOutput();
	} while (m_pushAgain);
	m_pushing = false;
}

uint32_t CECServerSocket::SocketLastCount()
{
	// The toolkit counts reads and writes apart, while the caller asks for one count, that of the
	// latest call.
	return m_lastWasRead ? m_socket->LastReadCount() : m_socket->LastWriteCount();
}

bool CECServerSocket::SocketWaitWrite(long seconds, long milliseconds)
{
	return m_socket->WaitForWrite(seconds, milliseconds);
}

int CECServerSocket::SocketLastError()
{
	// Codes 0 to 9 pass through unchanged; everything else is reported as 10.
	const int code = int(m_socket->LastError());
	return code >= 0 && code <= 9 ? code : 10;
}

bool CECServerSocket::SocketHasError()
{
	return m_socket->Error();
}

void CECServerSocket::SocketRead(void* buffer, uint32_t count)
{
	m_lastWasRead = true;
	m_socket->Read(buffer, count);
}

void CECServerSocket::SocketWrite(const void* buffer, uint32_t count)
{
	m_lastWasRead = false;
	m_socket->Write(buffer, count);
}

bool CECServerSocket::SocketIsConnected()
{
	return m_socket->IsConnected();
}

// ---- ExternalConn

uint64_t ExternalConn::FailureDelayMs(unsigned failures)
{
	// The first failure costs nothing, so one typing mistake can be corrected at once. After that
	// the delay doubles: 2 failures give 1000 ms, 3 give 2000 and 4 give 4000, up to
	// MaxFailureDelayMs.
	if (failures <= 1) {
		return 0;
	}
	// Capping the shift at 16 keeps the value at 65,536,000 or below before the limit is applied,
	// so a huge count cannot overflow it.
	const unsigned shift = failures - 2 > 16 ? 16 : failures - 2;
	const uint64_t delay = uint64_t(1000) << shift;
	return delay < MaxFailureDelayMs ? delay : MaxFailureDelayMs;
}

ExternalConn::ExternalConn(const wxString& listenAddress, uint16_t port, wxString& messageText)
	: m_clock(SteadyMilliseconds)
{
	m_timer.SetOwner(this);
	// Set even when listening turns out to be disabled below; the destructor takes it back in
	// either case.
	VeskNotify::SetECHooks(this);
	Bind(wxEVT_TIMER, &ExternalConn::OnTimer, this, m_timer.GetId());
	Bind(wxEVT_SOCKET, &ExternalConn::OnServerEvent, this, ServerEventId);
	Bind(wxEVT_SOCKET, &ExternalConn::OnClientEvent, this, ClientEventId);

	if (!CPreferenceStore::AcceptExternalConnections) {
		messageText += wxT("External connections disabled in config file\n");
		AddLogLineN(wxT("External connections disabled in config file"));
		return;
	}
	if (CPreferenceStore::ECPassword.empty()) {
		messageText += wxT("External connections disabled due to empty password!\n");
		AddLogLineC(wxT("External connections disabled due to empty password!"));
		return;
	}

	const wxString host = listenAddress.empty() ? wxString(wxT("127.0.0.1")) : listenAddress;
	wxIPV4address address;
	bool ok = address.Hostname(host) && address.Service(port);
	wxString message;
	if (ok) {
		m_listener = new wxSocketServer(address, wxSOCKET_REUSEADDR);
		ok = m_listener->IsOk();
	}
	if (ok) {
		m_listener->SetEventHandler(*this, ServerEventId);
		m_listener->SetNotify(wxSOCKET_CONNECTION_FLAG);
		m_listener->Notify(true);
		wxIPV4address bound;
		// Read back from the socket because port 0 lets the system choose one. If that fails, the
		// port asked for is reported.
		m_boundPort = m_listener->GetLocal(bound) ? uint16_t(bound.Service()) : port;
		message = wxString::Format(wxT("*** TCP socket (ECServer) listening on %s:%d"), host, int(m_boundPort));
		// Collected only while there is a listener; the destructor ends it under the same
		// condition.
		ECIDReleases::SetCollecting(true);
		m_timer.Start(1000);
	} else {
		if (m_listener) {
			m_listener->Destroy();
			m_listener = nullptr;
		}
		message = wxString::Format(wxT("Could not listen for external connections at %s:%d!"), host, int(port));
	}
	messageText += message + wxT("\n");
	AddLogLineN(message);
}

ExternalConn::~ExternalConn()
{
	// Taken back first, so no notification reaches this object while its sockets are being torn
	// down.
	VeskNotify::SetECHooks(nullptr);
	m_timer.Stop();
	KillAllSockets();
	if (m_listener) {
		m_listener->Notify(false);
		m_listener->Destroy();
		m_listener = nullptr;
		ECIDReleases::SetCollecting(false);
	}
}

size_t ExternalConn::GetPendingCount() const
{
	size_t pending = 0;
	for (const auto& entry : m_sockets) {
		// Closed sockets stay in the map until DestroyClosed runs and must not use up places for
		// new logins.
		if (!entry.first->IsClosed() && entry.first->GetLoginState() != ECLS_AUTHORIZED) {
			++pending;
		}
	}
	return pending;
}

void ExternalConn::KillAllSockets()
{
	AddDebugLogLineN(LOGCAT_GENERAL, wxString::Format(wxT("ExternalConn::KillAllSockets(): %d sockets to destroy."),
		int(m_sockets.size())));
	for (auto& entry : m_sockets) {
		entry.first->Close();
	}
	// Deletes the sockets now instead of waiting for the queued call. m_closed is emptied too,
	// since its pointers would dangle; a DestroyClosed still queued then finds nothing to do.
	m_sockets.clear();
	m_closed.clear();
}

void ExternalConn::ResetLogReaders()
{
	for (auto& entry : m_sockets) {
		entry.first->ResetLogReader();
	}
}

bool ExternalConn::AddressRefused(const wxString& address)
{
	auto found = m_failures.find(address);
	if (found == m_failures.end()) {
		return false;
	}
	const uint64_t delay = FailureDelayMs(found->second.count);
	const uint64_t now = Now();
	// With 3 failures, the last at 10,000 ms, the delay is 2000: a connection at 11,999 is
	// refused, one at 12,000 is let in.
	if (now >= found->second.last + delay) {
		return false;
	}
	// Adding 999 rounds up, so 1 ms left is shown as 1 s and not as 0.
	ECDebug(wxString::Format(wxT("External connection from %s refused for %u s more: %u failed logins in a row"),
		address, unsigned((found->second.last + delay - now + 999) / 1000), found->second.count));
	return true;
}

void ExternalConn::LoginFailed(const wxString& address)
{
	// Bounds the memory that many different addresses can take. An address already known needs no
	// room; for a new one, the entry with the oldest last failure makes way.
	if (m_failures.size() >= MaxRememberedAddresses && m_failures.count(address) == 0) {
		auto oldest = m_failures.begin();
		for (auto it = m_failures.begin(); it != m_failures.end(); ++it) {
			if (it->second.last < oldest->second.last) {
				oldest = it;
			}
		}
		m_failures.erase(oldest);
	}
	Failures& entry = m_failures[address];
	++entry.count;
	// Each new failure starts the delay afresh from now.
	entry.last = Now();
}

void ExternalConn::LoginSucceeded(const wxString& address)
{
	m_failures.erase(address);
}

void ExternalConn::ScheduleDestroy(CECServerSocket* socket)
{
	if (m_sockets.count(socket) == 0) {
		return;
	}
	m_closed.insert(socket);
	// One queued call serves all sockets closed before it runs.
	if (!m_destroyQueued) {
		m_destroyQueued = true;
		// The request comes from inside the socket's own methods, so deleting it here would pull
		// the object away from code still running on it.
		CallAfter(&ExternalConn::DestroyClosed);
	}
}

void ExternalConn::DestroyClosed()
{
	m_destroyQueued = false;
	std::set<CECServerSocket*> closed;
	// Works on a set of its own. As the flag is already cleared, a socket closed during the
	// deletions goes into the fresh set and queues another call.
	closed.swap(m_closed);
	for (CECServerSocket* socket : closed) {
		m_sockets.erase(socket);
	}
}

void ExternalConn::CheckLoginTimeouts()
{
	const uint64_t now = Now();
	for (auto& entry : m_sockets) {
		CECServerSocket* socket = entry.first;
		if (!socket->IsClosed() && socket->GetLoginState() != ECLS_AUTHORIZED
			&& now - socket->GetAcceptTime() >= LoginTimeoutMs) {
			AddLogLineN(wxString::Format(wxT("External connection from %s did not log in within %u seconds: closed."),
				socket->GetPeerAddress(), unsigned(LoginTimeoutMs / 1000)));
			// Closing does not erase from m_sockets, as DestroyClosed does that later, so the
			// loop's iterator stays valid.
			socket->Close();
		}
	}
	for (auto it = m_failures.begin(); it != m_failures.end();) {
		// With 3 failures this is 2 s plus 10 minutes: the entry goes once more than 602 s have
		// passed since the last one, and the count starts again from nothing.
		if (now - it->second.last > FailureDelayMs(it->second.count) + FailureMemoryMs) {
			it = m_failures.erase(it);
		} else {
			++it;
		}
	}
}

void ExternalConn::ForgetReleasedObjects()
{
	// Takes the ids released so far; both the timer and each authorized request come through here.
	const std::vector<uint32_t> released = ECIDReleases::Take();
	if (released.empty()) {
		return;
	}
	for (uint32_t ecid : released) {
		ECForgetPlainLink(ecid);
	}
	for (auto& entry : m_sockets) {
		if (entry.first->GetTagCacheCount() == 0) {
			continue;
		}
		for (uint32_t ecid : released) {
			entry.first->ForgetObject(ecid);
		}
	}
}

void ExternalConn::OnTimer(wxTimerEvent&)
{
	CheckLoginTimeouts();
	ForgetReleasedObjects();
	// The connection state has no notification of its own: it is looked at
	// once a second.
	SendPendingUpdates();
}

void ExternalConn::SendPendingUpdates()
{
	// Works on a copy, since sending may change m_sockets. The lookup below uses the pointer only
	// as a key, so one deleted meanwhile is skipped without being touched.
	std::vector<CECServerSocket*> sockets;
	for (const auto& entry : m_sockets) {
		sockets.push_back(entry.first);
	}
	for (CECServerSocket* socket : sockets) {
		if (m_sockets.count(socket) && socket->IsAuthorized()) {
			socket->SendPendingUpdates();
		}
	}
}

void ExternalConn::OnServerEvent(wxSocketEvent& event)
{
	if (m_listener == nullptr || event.GetSocketEvent() != wxSOCKET_CONNECTION) {
		return;
	}
	// Take every waiting connection; the event may stand for several.
	while (true) {
		// Does not wait: a null result means that no connection is left, which ends the loop.
		wxSocketBase* accepted = m_listener->Accept(false);
		if (accepted == nullptr) {
			return;
		}
		wxIPV4address peer;
		const wxString address = accepted->GetPeer(peer) ? peer.IPAddress() : wxString();
		// Counted anew for each connection, so the limit also holds within one batch taken here.
		if (GetPendingCount() >= MaxPendingConnections) {
			ECDebug(wxString::Format(wxT("External connection from %s refused: %u connections wait for their login"),
				address, unsigned(MaxPendingConnections)));
			// Nothing else refers to the stream yet, so it is dropped directly, without
			// ScheduleDestroy.
			accepted->Destroy();
			continue;
		}
		if (AddressRefused(address)) {
			accepted->Destroy();
			continue;
		}
		uint64_t salt;
		// A salt source that has been set takes precedence. Otherwise two 32-bit random numbers
		// fill the 64 bits: high 1 and low 2 give 0x100000002.
		if (m_salts) {
			salt = m_salts();
		} else {
			const uint64_t high = RandomUInt32();
			const uint64_t low = RandomUInt32();
			salt = (high << 32) | low;
		}
		CECServerSocket* socket = new CECServerSocket(*this, accepted, salt, Now());
		// The map takes ownership here. Until the entry exists, OnClientEvent ignores events for
		// this socket.
		m_sockets[socket].reset(socket);
		AddLogLineN(wxT("New external connection accepted"));
	}
}

void ExternalConn::OnClientEvent(wxSocketEvent& event)
{
	CECServerSocket* socket = static_cast<CECServerSocket*>(event.GetClientData());
	// The pointer is not followed before it is found in the map, so an event left over from a
	// deleted socket is dropped.
	if (socket == nullptr || m_sockets.count(socket) == 0) {
		return;
	}
	socket->HandleSocketEvent(event.GetSocketEvent());
}
