#include "net/I2PSocketServer.h"

#include "app/ThreadTimer.h"
#include "base/Platform.h"

#include <wx/app.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace {

std::atomic<int32_t> s_accepterRetryBase{wxI2PSocketServer::DEFAULT_ACCEPT_RETRY_MS};

} // namespace

// ---- the peer line ----------------------------------------------------------------

size_t CI2PPeerLineReader::Feed(const char* bytes, size_t count)
{
	if (m_complete || bytes == nullptr || count == 0) {
		return 0;
	}
	const size_t window = std::min(count, GetRoom());
	const char* const newline = static_cast<const char*>(std::memchr(bytes, '\n', window));
	if (newline != nullptr) {
		const size_t used = static_cast<size_t>(newline - bytes) + 1;
		m_line.append(bytes, used - 1);
		m_complete = true;
		return used;
	}
	m_line.append(bytes, window);
	if (m_line.size() >= MAX_LINE) {
		m_complete = true;
		m_overlong = true;
	}
	return window;
}

bool CI2PPeerLineReader::ParsePeerLine(const std::string& line, bool complete, CI2PAddress& peer, wxString& problem)
{
	peer = CI2PAddress();
	problem.clear();
	if (!complete) {
		problem = wxString::Format(wxT("incomplete peer line (%u bytes)"), static_cast<unsigned>(line.size()));
	} else if (line.size() != CI2PAddress::TEXT_LENGTH) {
		problem = wxString::Format(wxT("a peer line of %u bytes"), static_cast<unsigned>(line.size() + 1));
	} else {
		try {
			peer = CI2PAddress(line.data(), line.size());
			if (!peer.IsValid()) {
				problem = wxT("a peer destination without hash code");
			}
		} catch (const CInvalidPacket& e) {
			problem = e.what();
		}
	}
	if (!problem.empty()) {
		peer = CI2PAddress();
		return false;
	}
	return true;
}

// ---- the accepter -------------------------------------------------------------

// A client socket whose bridge connection holds the server's pending STREAM
// ACCEPT. Once the bridge accepted (STREAM STATUS RESULT=OK) the connection
// carries the stream: its first line is the peer's destination, read here
// as it arrives, never with a blocking read.
class wxI2PSocketServer::Accepter : public wxI2PSocketClient {
public:
	// What the server takes over from the accepter.
	struct PeerStream {
		wxSocketClient* socket = nullptr;
		std::string line;	// the peer line without its line feed
		bool complete = false;	// the line feed was read
		std::string surplus;	// stream bytes read with the line
		bool lost = false;	// the stream was lost already
	};

	Accepter(wxI2PSocketServer& server, const wxString& sessionId, wxSocketFlags flags)
		: wxI2PSocketClient(flags), m_server(&server), m_sessionId(sessionId)
	{
		m_sam = new CSam(sessionId, SessionOptions(wxEmptyString));
		CSam::AttachOwner(m_sam, this);
		m_sam->SetSocket(m_bridge);
		StartSam();
		SamLog(SAM_LOG_TRACE, wxT("Accepter: Exiting constructor"));
	}

	bool HasArrived() const { return m_arrived; }
	bool HasSucceeded() const { return m_arrived && m_reader.IsComplete(); }
	// The peer has begun its line and not ended it (nor been lost).
	bool HasPartialLine() const { return !m_arrived && !m_failed && m_reader.IsPartial(); }
	uint64_t GetLineStarted() const { return m_lineStarted; }
	size_t GetLineLength() const { return m_reader.GetLine().size(); }
	// The bridge took the accept, and nothing of a peer line came yet.
	bool IsAcceptedWithoutPeer() const { return m_socketState == STATE_STREAM && m_reader.GetLine().empty(); }
	bool IsAnnounced() const { return m_announced; }
	void SetAnnounced(bool announced) { m_announced = announced; }

	// The server lets go of the accepter: no more results are reported.
	void DetachServer() { m_server = nullptr; }

	// The stream with what was read of it; the accepter keeps no socket.
	PeerStream TakeStream()
	{
		// The CSam borrowed the socket: it lets go of it, leaving it open.
		ReleaseSam();
		PeerStream stream;
		stream.socket = TakeBridgeSocket();
		stream.line = m_reader.GetLine();
		stream.complete = m_reader.IsComplete();
		stream.surplus = m_surplus;
		stream.lost = m_lost;
		DetachServer();
		return stream;
	}

	bool RunStateMachine() override
	{
		if (m_failed || m_sam == nullptr) {
			return false;
		}
		const int kind = m_sam->GetLastStateKind();
		if (kind != m_expectedKind || kind == SAM_STATE_ERROR) {
			Fail();
			return false;
		}
		switch (kind) {
			case SAM_STATE_CONNECTED:
				m_expectedKind = SAM_STATE_HELLO_OK;
				m_sam->SendHello();
				break;
			case SAM_STATE_HELLO_OK:
				m_expectedKind = SAM_STATE_STREAM_OK;
				m_sam->StreamAccept(m_sessionId);
				break;
			case SAM_STATE_STREAM_OK:
				// Waiting for the peer: what follows on the connection is the
				// stream, starting with the peer line.
				m_expectedKind = SAM_STATE_READY;
				m_sam->SetLastStateKind(SAM_STATE_READY);
				m_socketState = STATE_STREAM;
				break;
			default:
				m_expectedKind = SAM_STATE_ERROR;
				m_sam->SetLastStateKind(SAM_STATE_ERROR);
				Fail();
				return false;
		}
		ReadNextReplyIfSynchronous();
		return true;
	}

	void OnSocketEvent(wxSocketEvent& event) override
	{
		const wxSocketNotify kind = event.GetSocketEvent();
		if (m_socketState != STATE_STREAM || m_failed || m_bridge == nullptr || event.GetSocket() != m_bridge
			|| (kind != wxSOCKET_INPUT && kind != wxSOCKET_LOST)) {
			wxI2PSocketClient::OnSocketEvent(event);
			return;
		}
		SamLog(SAM_LOG_TRACE, wxT("Accepter received event ") + SocketEventName(kind) + wxT(" "));
		if (m_arrived) {
			// The stream's new owner hears of it after the hand-over (input
			// waiting then is taken over with the stream).
			if (kind == wxSOCKET_LOST) {
				m_lost = true;
			}
			return;
		}
		// What is left in the socket comes first, also after a loss.
		ReadPeerLine();
		if (kind == wxSOCKET_LOST) {
			m_lost = true;
		}
		if (m_reader.IsComplete()) {
			m_arrived = true;
			Inform(true, 0);
		} else if (kind == wxSOCKET_LOST) {
			m_arrived = true;
			m_failed = true;
			Inform(false, SAM_DISCONNECTED);
		}
	}

private:
	void Fail()
	{
		NoteSamFailure();
		m_failed = true;
		Inform(false, m_samFailure);
	}

	void Inform(bool success, int samError)
	{
		if (m_server != nullptr) {
			m_server->OnAccepterResult(success, samError);
		}
	}

	// Reads what has arrived of the peer line; bytes after its line feed
	// are kept for the stream's owner. A line longer than MAX_PEER_LINE
	// counts as complete (and is no destination). The server hears when a
	// line has begun, for its time-out.
	void ReadPeerLine()
	{
		char buffer[MAX_PEER_LINE];
		const bool begun = m_reader.IsPartial();
		while (!m_reader.IsComplete()) {
			const uint32_t room = static_cast<uint32_t>(m_reader.GetRoom());
			m_bridge->Read(buffer, room);
			const uint32_t count = std::min(room, static_cast<uint32_t>(m_bridge->LastCount()));
			if (count == 0) {
				break;
			}
			const size_t taken = m_reader.Feed(buffer, count);
			if (taken < count) {
				m_surplus.assign(buffer + taken, count - taken);
			}
		}
		if (m_reader.IsOverlong()) {
			SamLog(SAM_LOG_ERROR, wxString::Format(wxT("Peer line longer than %u bytes"),
				static_cast<unsigned>(MAX_PEER_LINE)));
		}
		if (!begun && m_reader.IsPartial() && m_server != nullptr) {
			m_lineStarted = m_server->GetTicks();
			m_server->OnPeerLineBegun();
		}
	}

	wxI2PSocketServer* m_server;
	wxString m_sessionId;
	CI2PPeerLineReader m_reader;
	uint64_t m_lineStarted = 0;
	bool m_arrived = false;
	bool m_failed = false;
	bool m_announced = false;
	std::string m_surplus;
	bool m_lost = false;
};

// ---- the server ---------------------------------------------------------------

wxI2PSocketServer::wxI2PSocketServer(const wxString& destinationKey, const wxString& extraOptions)
	: wxI2PSocketBase(wxSOCKET_NOWAIT | wxSOCKET_REUSEADDR, SAM_AREA_SERVER)
{
	m_sam = CSam::CreateSession(destinationKey, SessionOptions(extraOptions), this);
	if (m_sam == nullptr) {
		SamLog(SAM_LOG_CRITICAL, wxT("A stream session with this destination key is open already"));
		m_lastError = wxSOCKET_INVSOCK;
		m_socketState = STATE_STOPPED;
		return;
	}
	m_accepterRetryTimer.reset(new CThreadTimer(this, wxID_HIGHEST + 1));
	Bind(VESK_EVT_TIMER, &wxI2PSocketServer::OnAccepterRetryTimer, this, wxID_HIGHEST + 1);
	StartSam();
	if (m_socketState != STATE_STOPPED) {
		m_lastError = wxSOCKET_NOERROR;
	}
	SamLog(SAM_LOG_TRACE, wxT("Exiting constructor"));
}

wxI2PSocketServer::~wxI2PSocketServer()
{
	if (!m_destroyed) {
		wxI2PSocketServer::Close();
	}
	if (m_accepterRetryTimer) {
		m_accepterRetryTimer->Stop();
	}
}

int32_t wxI2PSocketServer::AccepterRetryDelay(unsigned losses)
{
	int64_t delay = s_accepterRetryBase.load();
	for (unsigned i = 1; i < losses && delay < MAX_ACCEPT_RETRY_MS; ++i) {
		delay *= 2;
	}
	return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(delay, 1), MAX_ACCEPT_RETRY_MS));
}

void wxI2PSocketServer::SetAccepterRetryBase(int32_t milliseconds)
{
	s_accepterRetryBase = milliseconds > 0 ? milliseconds : DEFAULT_ACCEPT_RETRY_MS;
}

bool wxI2PSocketServer::RunStateMachine()
{
	if (!RunSessionStep(true, SAM_STATE_READY)) {
		m_socketState = STATE_STOPPED;
		return false;
	}
	return true;
}

void wxI2PSocketServer::OnSamStateChange(wxSamEvent&)
{
	if (m_socketState == STATE_STOPPED) {
		return;	// its failure has been reported
	}
	if (!RunStateMachine()) {
		NoteSamFailure();
		m_lastError = wxSOCKET_INVSOCK;
		AddwxLostEvent();
	} else if (m_socketState == STATE_SESSION_READY) {
		m_lastError = wxSOCKET_NOERROR;
		EnsureAccepter();
		AddwxConnectionEvent();
	}
}

void wxI2PSocketServer::LogSamMessage(const wxString& message)
{
	SamLog(SAM_LOG_TRACE, wxT("SAM message : ") + message);
}

// ---- accepting ----------------------------------------------------------------

void wxI2PSocketServer::SetNotify(wxSocketEventFlags flags)
{
	wxI2PSocketBase::SetNotify(flags);
	EnsureAccepter();
}

void wxI2PSocketServer::Notify(bool notify)
{
	wxI2PSocketBase::Notify(notify);
	EnsureAccepter();
}

bool wxI2PSocketServer::HasAccepter() const
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	return m_accepter != nullptr;
}

bool wxI2PSocketServer::HasArrivedPeer() const
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	return m_accepter != nullptr && m_accepter->HasArrived();
}

void wxI2PSocketServer::EnsureAccepter()
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	if (!m_notify || (m_notifyFlags & wxSOCKET_CONNECTION_FLAG) == 0 || m_socketState != STATE_SESSION_READY
		|| m_sam == nullptr) {
		return;
	}
	if (m_accepterRetryPending) {
		return;	// opened again when its delay is over
	}
	if (m_accepter != nullptr) {
		// A peer that came while connection events were off would wait for
		// ever: nothing else announces it.
		if (m_accepter->HasSucceeded() && !m_accepter->IsAnnounced()) {
			m_accepter->SetAnnounced(AddwxConnectionEvent());
		}
		return;
	}
	m_accepter = new Accepter(*this, m_sam->GetSessionId(), m_flags);
}

void wxI2PSocketServer::DestroyAccepter()
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	Accepter* accepter = m_accepter;
	m_accepter = nullptr;
	if (accepter != nullptr) {
		accepter->DetachServer();
		accepter->Destroy();
	}
}

void wxI2PSocketServer::OnAccepterResult(bool success, int samError)
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	if (m_accepter != nullptr && success) {
		m_accepterLosses = 0;
		m_accepter->SetAnnounced(AddwxConnectionEvent());
	} else if (m_accepter != nullptr && m_accepter->IsAcceptedWithoutPeer() && samError == SAM_DISCONNECTED
		&& m_socketState == STATE_SESSION_READY && m_accepterRetryTimer) {
		// The bridge took the accept and closed it without a peer; the
		// session may well be fine (its own loss comes as a lost event).
		++m_accepterLosses;
		const int32_t delay = AccepterRetryDelay(m_accepterLosses);
		SamLog(SAM_LOG_CRITICAL, wxString::Format(wxT("The SAM bridge closed a pending accept; accepting again in %d ms"),
			static_cast<int>(delay)));
		// The accepter is in the middle of its own event: it goes when the
		// delay is over.
		m_accepterRetryPending = m_accepterRetryTimer->Start(delay, true);
		if (!m_accepterRetryPending) {
			AddwxLostEvent(samError);
		}
	} else {
		AddwxLostEvent(samError);
	}
}

void wxI2PSocketServer::OnAccepterRetryTimer(CTimerEvent&)
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	if (!m_accepterRetryPending || m_destroyed) {
		return;
	}
	m_accepterRetryPending = false;
	DestroyAccepter();
	EnsureAccepter();
}

bool wxI2PSocketServer::AcceptWith(wxI2PSocketClient& client)
{
	Accepter::PeerStream stream;
	{
		std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
		if (m_accepter == nullptr || !m_accepter->HasArrived()) {
			return false;
		}
		Accepter* accepter = m_accepter;
		m_accepter = nullptr;
		stream = accepter->TakeStream();
		accepter->Destroy();
		EnsureAccepter();
	}
	if (stream.socket == nullptr) {
		return false;
	}

	// The peer line is a destination of 516 characters and its line feed.
	CI2PAddress peer;
	wxString problem;
	CI2PPeerLineReader::ParsePeerLine(stream.line, stream.complete, peer, problem);
	if (!problem.empty()) {
		SamLog(SAM_LOG_ERROR, wxT("Refusing an incoming stream: ") + problem);
		stream.socket->Notify(false);
		stream.socket->Destroy();
		return false;
	}

	client.AdoptBridgeSocket(stream.socket);
	client.m_local = m_local;
	client.m_peer = peer;
	client.m_lastError = wxSOCKET_NOERROR;
	// Stream bytes (and the loss) that came with or after the peer line
	// were announced to the accepter, not to the client.
	client.KeepWaitingInput(stream.surplus.data(), stream.surplus.size());
	if (!client.m_kept.empty()) {
		client.AnnounceKeptInput();
	}
	if (stream.lost) {
		stream.socket->OnRequest(wxSOCKET_LOST);
	}
	return true;
}

// ---- the peer-line time-out ------------------------------------------------------

uint64_t wxI2PSocketServer::GetTicks() const
{
	return GetMillisecondTicks();
}

bool wxI2PSocketServer::HasPartialPeerLine() const
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	return m_accepter != nullptr && m_accepter->HasPartialLine();
}

void wxI2PSocketServer::OnPeerLineBegun()
{
	ArmPeerLineTimer(PEER_LINE_TIMEOUT_MS);
}

bool wxI2PSocketServer::CheckPeerLineTimeout(uint64_t nowMs)
{
	std::lock_guard<std::recursive_mutex> lock(m_accepterLock);
	if (m_accepter == nullptr || !m_accepter->HasPartialLine()) {
		return false;
	}
	const uint64_t started = m_accepter->GetLineStarted();
	const uint64_t waited = nowMs > started ? nowMs - started : 0;
	if (waited < PEER_LINE_TIMEOUT_MS) {
		ArmPeerLineTimer(PEER_LINE_TIMEOUT_MS - waited);
		return false;
	}
	SamLog(SAM_LOG_ERROR, wxString::Format(wxT("Dropping an incoming stream: its peer line stopped after %u bytes"),
		static_cast<unsigned>(m_accepter->GetLineLength())));
	DestroyAccepter();
	EnsureAccepter();
	return true;
}

void wxI2PSocketServer::ArmPeerLineTimer(uint64_t delayMs)
{
	if (wxTheApp == nullptr) {
		return;	// no event loop: only explicit checks
	}
	if (!m_peerLineTimer) {
		m_peerLineTimer.reset(new wxTimer(this));
		Bind(wxEVT_TIMER, &wxI2PSocketServer::OnPeerLineTimer, this);
	}
	m_peerLineTimer->StartOnce(static_cast<int>(std::max<uint64_t>(1, std::min<uint64_t>(delayMs, PEER_LINE_TIMEOUT_MS))));
}

void wxI2PSocketServer::StopPeerLineTimer()
{
	if (m_peerLineTimer) {
		m_peerLineTimer->Stop();
	}
}

void wxI2PSocketServer::OnPeerLineTimer(wxTimerEvent&)
{
	CheckPeerLineTimeout(GetTicks());
}

// ---- closing ------------------------------------------------------------------

void wxI2PSocketServer::Close()
{
	wxI2PSocketBase::Notify(false);
	StopPeerLineTimer();
	if (m_accepterRetryTimer) {
		m_accepterRetryTimer->Stop();
	}
	m_accepterRetryPending = false;
	DestroyAccepter();
	wxI2PSocketBase::Close();
}

void wxI2PSocketServer::Destroy()
{
	if (m_destroyed) {
		return;
	}
	StopPeerLineTimer();
	if (m_accepterRetryTimer) {
		m_accepterRetryTimer->Stop();
	}
	m_accepterRetryPending = false;
	DestroyAccepter();
	wxI2PSocketBase::Destroy();
}
