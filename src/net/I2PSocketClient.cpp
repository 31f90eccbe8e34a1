/*
 * Carries one stream over a toolkit TCP socket: SAM replies first drive a state machine on it,
 * then the same socket holds the stream's own bytes. Connect lends m_bridge to a new CSam, and
 * OnSocketEvent passes events to that CSam until ApplySettings sets STATE_STREAM, after which they
 * go to the base class. Reads empty m_kept, the bytes taken in before the owner had the stream,
 * ahead of the socket, so the order of the stream is kept. Writes from other threads use a
 * duplicate descriptor under m_threadWriteLock; the other members have no lock here.
 */
#include "net/I2PSocketClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// The trace formats use %lx, which takes an unsigned long and no pointer. The number only tells
// objects apart in the log; where long is narrower than a pointer, its upper bits are lost.
unsigned long PointerTag(const void* pointer)
{
	return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace

wxI2PSocketClient::wxI2PSocketClient(wxSocketFlags flags) : wxI2PSocketBase(flags, SAM_AREA_CLIENT)
{
	m_bridge = new wxSocketClient(ToolkitFlags(flags));
	m_bridge->SetEventHandler(*this, STREAM_SOCKET_ID);
	// All four events are asked for whatever the owner wants, because the SAM dialogue runs on
	// them. The owner's own choice replaces this in ApplySettings.
	m_bridge->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	m_bridge->Notify(true);
}

wxI2PSocketClient::~wxI2PSocketClient()
{
	// Outside the check below: the duplicate is a plain number that nothing else closes when the
	// object goes.
	CloseThreadDescriptor();
	// After Destroy() the bridge socket has been dealt with there, and a second Destroy on it must
	// not follow.
	if (!m_destroyed) {
		wxI2PSocketClient::Close();
		if (m_bridge != nullptr) {
			m_bridge->Destroy();
			m_bridge = nullptr;
		}
	}
}

// ---- connecting ---------------------------------------------------------------

void wxI2PSocketClient::ReleaseStreamSession()
{
	// The member is cleared before the release, so a nested call finds null and the session is
	// released once.
	CSam* session = m_session;
	m_session = nullptr;
	if (session != nullptr) {
		CSam::ReleaseSession(session, this);
	}
}

bool wxI2PSocketClient::Connect(const CI2PAddress& destination, const wxString& extraOptions)
{
	SamLog(SAM_LOG_TRACE, wxString::Format(wxT("connect to dest=%x,  wait=%s"), destination.hashCode(), wxT("false")));
	// A socket connects once at a time: an earlier attempt is let go of.
	ReleaseSam();
	ReleaseStreamSession();
	m_peer = destination;

	const wxString sessionKey;
	m_session = CSam::FindSession(sessionKey);
	if (m_session == nullptr) {
		SamLog(SAM_LOG_ERROR, wxString::Format(wxT("No server is running with local destination %s"), sessionKey));
		m_lastError = wxSOCKET_INVSOCK;
		m_socketState = STATE_STOPPED;
		return false;
	}
	CI2PAddress local;
	// A session that is not ready and a destination text that does not parse both leave local as
	// constructed, so the one validity check below covers both.
	if (m_session->GetLastStateKind() == SAM_STATE_READY) {
		try {
			local = CI2PAddress(m_session->GetPublicDestinationText());
		} catch (const CInvalidPacket&) {
		}
	}
	if (!local.IsValid()) {
		SamLog(SAM_LOG_ERROR, wxString::Format(wxT("A server exists but is not ready at local destination %s"), sessionKey));
		m_lastError = wxSOCKET_INVSOCK;
		// Also gives back the session found above, which the earlier error return did not have.
		Close();
		return false;
	}
	m_local = local;
	SamLog(SAM_LOG_TRACE, wxString::Format(wxT("connect to dest=%x,  from dest=%s,   wait=%s"), m_peer.hashCode(),
		CSam::MakeSessionId(m_local.GetDestinationText()), wxT("false")));

	m_sam = new CSam(m_session->GetDestinationKey(), SessionOptions(extraOptions));
	// The session may go by an id other than its key's first one.
	m_sam->SetSessionId(m_session->GetSessionId());
	// Id, owner and socket must be in place before StartSam, since a blocking bring-up runs the
	// whole dialogue inside that call.
	CSam::AttachOwner(m_sam, this);
	m_sam->SetSocket(m_bridge);
	StartSam();
	// After a synchronous success m_sam is null again, so the socket state tells the outcome.
	return m_socketState == STATE_STREAM;
}

void wxI2PSocketClient::OnSamStateChange(wxSamEvent&)
{
	RunStateMachine();
}

// Takes one step for each SAM reply. m_expectedKind names the only reply accepted next, and
// anything else, an error included, fails the connect. A good run goes CONNECTED (send HELLO),
// HELLO_OK (send STREAM CONNECT), STREAM_OK (hand the socket over).
bool wxI2PSocketClient::RunStateMachine()
{
	SamLog(SAM_LOG_TRACE, wxString::Format(wxT("state_machine. Sam=%lx"), PointerTag(m_sam)));
	if (m_sam == nullptr) {
		return false;
	}
	const int kind = m_sam->GetLastStateKind();
	if (kind != m_expectedKind) {
		FailConnect();
		return false;
	}
	switch (kind) {
		case SAM_STATE_CONNECTED:
			// The expectation is set before the command is sent, so that the reply is checked
			// against the new step however soon it is handled.
			m_expectedKind = SAM_STATE_HELLO_OK;
			m_sam->SendHello();
			break;
		case SAM_STATE_HELLO_OK:
			m_expectedKind = SAM_STATE_STREAM_OK;
			m_sam->StreamConnect(m_peer);
			break;
		case SAM_STATE_STREAM_OK: {
			m_expectedKind = SAM_STATE_READY;
			m_sam->SetLastStateKind(SAM_STATE_READY);
			m_lastError = wxSOCKET_NOERROR;
			// What came after the status line is the stream's.
			KeepWaitingInput(nullptr, 0);
			// Posted before the kept input is announced, so that the owner hears of the connection
			// before it hears of data.
			AddwxConnectEvent();
			ApplySettings();
			// Must follow ApplySettings, which gives the bridge socket the owner's notification
			// settings and sets the state by which OnSocketEvent passes the event on.
			if (!m_kept.empty()) {
				AnnounceKeptInput();
			}
			// From here on the bridge socket is the stream.
			CSam* sam = m_sam;
			m_sam = nullptr;
			if (sam->IsSynchronous()) {
				// No input routine is on the stack to take the hand-over.
				sam->Close();
				CSam::ReleaseSession(sam, this);
				return true;
			}
			// The asynchronous success leaves by this exception and not by a return value, so code
			// between here and the input routine must let it through. m_sam is null by now, and
			// this client no longer refers to the CSam.
			throw CSam::SocketTransferred();
		}
		default:
			FailConnect();
			return false;
	}
	ReadNextReplyIfSynchronous();
	return true;
}

void wxI2PSocketClient::FailConnect()
{
	NoteSamFailure();
	// The code is copied before Close and m_lastError set after it, so the result does not depend
	// on what closing does to either member.
	const int code = m_samFailure;
	Close();
	m_lastError = wxSOCKET_INVSOCK;
	AddwxLostEvent(code);
}

void wxI2PSocketClient::AddwxConnectEvent()
{
	// Asks the client's own settings, not the bridge socket's, which still has those of the SAM
	// dialogue when RunStateMachine calls this.
	if (!m_notify) {
		return;
	}
	if ((m_notifyFlags & wxSOCKET_CONNECTION_FLAG) != 0) {
		AddwxConnectionEvent();
	}
	if ((m_notifyFlags & wxSOCKET_OUTPUT_FLAG) != 0) {
		AddwxOutputEvent();
	}
}

// ---- the bridge socket --------------------------------------------------------

void wxI2PSocketClient::ApplySettings()
{
	if (m_bridge == nullptr) {
		return;
	}
	m_bridge->SetTimeout(m_timeout);
	m_bridge->SetFlags(ToolkitFlags(m_flags));
	m_bridge->SetNotify(m_notifyFlags);
	m_bridge->Notify(m_notify);
	m_bridge->SetClientData(m_clientData);
	m_bridge->SetEventHandler(*this, STREAM_SOCKET_ID);
	// From here on OnSocketEvent sends events to the owner, the setters below reach the bridge
	// socket at once, and reads and writes are let through.
	m_socketState = STATE_STREAM;
	OpenThreadDescriptor();
}

wxSocketClient* wxI2PSocketClient::TakeBridgeSocket()
{
	// Closed first, or other threads could go on writing to a stream that now has another owner.
	// The caller owns the socket returned, which may be null.
	CloseThreadDescriptor();
	wxSocketClient* socket = m_bridge;
	m_bridge = nullptr;
	return socket;
}

void wxI2PSocketClient::AdoptBridgeSocket(wxSocketClient* socket)
{
	// The client takes ownership of the socket. The old one is silenced before it is destroyed,
	// and the comparison keeps a socket handed in twice from being destroyed while in use.
	if (m_bridge != nullptr && m_bridge != socket) {
		m_bridge->Notify(false);
		m_bridge->Destroy();
	}
	m_bridge = socket;
	ApplySettings();
}

void wxI2PSocketClient::OnSocketEvent(wxSocketEvent& event)
{
	if (m_bridge == nullptr || event.GetSocket() != m_bridge) {
		return;	// an event of a socket this client no longer has
	}
	// Every read notification passes here: the trace lines are made only
	// when traced.
	const bool traced = SamShouldLog(SAM_LOG_TRACE);
	// The name is built only where a line may print it: when tracing, or for the error about a
	// stopped socket, which does not depend on tracing.
	const wxString name = traced || m_socketState == STATE_STOPPED ? SocketEventName(event.GetSocketEvent()) : wxString();
	if (event.GetSocketEvent() == wxSOCKET_INPUT) {
		// The announced input event has arrived, so the next read that leaves bytes behind may
		// post another.
		m_keptAnnounced = false;
	} else if (event.GetSocketEvent() == wxSOCKET_LOST) {
		// The toolkit has closed its descriptor: the stream is over for the
		// other threads too.
		CloseThreadDescriptor();
	}
	if (m_socketState == STATE_STREAM) {
		if (traced) {
			SamLog(SAM_LOG_TRACE, wxString::Format(wxT("Retransmitting event %s to HANDLER     %lx (there=%x)"), name,
				PointerTag(m_handler), m_peer.hashCode()));
		}
		wxI2PSocketBase::OnSocketEvent(event);
	} else if (m_sam != nullptr) {
		if (traced) {
			SamLog(SAM_LOG_TRACE, wxString::Format(wxT("Retransmitting event %s to CSamSession %lx (here=%x)"), name,
				PointerTag(m_sam), m_local.hashCode()));
		}
		m_sam->OnSocketEvent(event);
	} else if (m_socketState == STATE_STOPPED) {
		SamLog(SAM_LOG_ERROR, wxString::Format(wxT("Event %s received by stopped socket (here=%x)"), name,
			m_local.hashCode()));
	}
}

// ---- settings -----------------------------------------------------------------

void wxI2PSocketClient::SetTimeout(long seconds)
{
	m_timeout = seconds;
	// Before the stream is up the value is only recorded, and ApplySettings hands it to the bridge
	// socket later. The three setters below work the same way.
	if (m_socketState == STATE_STREAM && m_bridge != nullptr) {
		m_bridge->SetTimeout(seconds);
	}
}

void wxI2PSocketClient::SetFlags(wxSocketFlags flags)
{
	m_flags = flags;
	if (m_socketState == STATE_STREAM && m_bridge != nullptr) {
		m_bridge->SetFlags(ToolkitFlags(flags));
	}
}

void wxI2PSocketClient::SetNotify(wxSocketEventFlags flags)
{
	m_notifyFlags = flags;
	// Passing this on earlier could turn off events that the SAM dialogue still needs.
	if (m_socketState == STATE_STREAM && m_bridge != nullptr) {
		m_bridge->SetNotify(flags);
	}
}

void wxI2PSocketClient::Notify(bool notify)
{
	m_notify = notify;
	if (m_socketState == STATE_STREAM && m_bridge != nullptr) {
		m_bridge->Notify(notify);
	}
}

// ---- the stream ---------------------------------------------------------------

bool wxI2PSocketClient::GetPeer(CI2PAddress& peer) const
{
	peer = m_peer;
	return m_peer.IsValid();
}

wxSocketError wxI2PSocketClient::LastError() const
{
	// A failure of the client itself comes before the stream's. On a working stream a read that
	// found nothing leaves m_lastError clear, and the caller gets wxSOCKET_WOULDBLOCK from
	// m_ioError.
	if (m_lastError != wxSOCKET_NOERROR || m_socketState != STATE_STREAM || m_bridge == nullptr) {
		return m_lastError;
	}
	return m_ioError;
}

uint32_t wxI2PSocketClient::LastCount() const
{
	// Reads and writes share m_ioCount, so this is the count of whichever came last; m_readCount
	// outlives a later write.
	return m_socketState == STATE_STREAM && m_bridge != nullptr ? m_ioCount : m_lastCount;
}

uint32_t wxI2PSocketClient::LastReadCount() const
{
	return m_socketState == STATE_STREAM && m_bridge != nullptr ? m_readCount : 0;
}

uint32_t wxI2PSocketClient::LastWriteCount() const
{
	return m_socketState == STATE_STREAM && m_bridge != nullptr ? m_bridge->LastWriteCount() : 0;
}

void wxI2PSocketClient::KeepWaitingInput(const char* bytes, size_t length)
{
	if (m_bridge == nullptr) {
		return;
	}
	// Bytes already read are dropped first, so that new ones follow the unread rest. With 10 bytes
	// kept and 4 read, the other 6 move to the front and the offset returns to 0.
	m_kept.erase(m_kept.begin(), m_kept.begin() + static_cast<std::ptrdiff_t>(m_keptRead));
	m_keptRead = 0;
	if (length > 0) {
		m_kept.insert(m_kept.end(), bytes, bytes + length);
	}
	// The bridge socket may hold bytes pushed back into it, which no event
	// announces: they are taken over here, with whatever else is there.
	const wxSocketFlags flags = m_bridge->GetFlags();
	// Without waiting, the loop ends with a count of 0 once the socket is empty; a waiting read
	// would hold up the caller here. The former flags are put back afterwards.
	m_bridge->SetFlags(wxSOCKET_NOWAIT);
	char buffer[16384];
	for (;;) {
		m_bridge->Read(buffer, sizeof(buffer));
		const uint32_t count = std::min<uint32_t>(sizeof(buffer), m_bridge->LastCount());
		if (count == 0) {
			break;
		}
		m_kept.insert(m_kept.end(), buffer, buffer + count);
	}
	m_bridge->SetFlags(flags);
}

void wxI2PSocketClient::AnnounceKeptInput()
{
	// When notifications are off the flag stays false, so a later call can still announce the
	// bytes.
	if (m_keptAnnounced || m_bridge == nullptr || !m_notify || (m_notifyFlags & wxSOCKET_INPUT_FLAG) == 0) {
		return;
	}
	m_keptAnnounced = true;
	// Posted like the toolkit's own input events: to the handler of the
	// socket, when its notifications ask for input.
	m_bridge->OnRequest(wxSOCKET_INPUT);
}

wxI2PSocketClient& wxI2PSocketClient::Read(void* buffer, uint32_t size)
{
	if (m_socketState != STATE_STREAM || m_bridge == nullptr) {
		m_lastCount = 0;
		m_lastError = wxSOCKET_INVSOCK;
		return *this;
	}
	uint32_t count = 0;
	// A request for 100 bytes with 30 kept takes those 30 and asks the socket for 70. If the
	// socket has none, the read still succeeds with a count of 30.
	if (m_keptRead < m_kept.size() && buffer != nullptr) {
		count = TakeKeptInput(buffer, size);
	}
	m_ioError = wxSOCKET_NOERROR;
	if (count < size) {
		m_bridge->Read(static_cast<char*>(buffer) + count, size - count);
		count += m_bridge->LastCount();
		m_ioError = m_bridge->LastError();
		if (m_ioError == wxSOCKET_WOULDBLOCK && count > 0) {
			m_ioError = wxSOCKET_NOERROR;	// some bytes came
		}
	}
	m_ioCount = count;
	m_readCount = count;
	return *this;
}

uint32_t wxI2PSocketClient::TakeKeptInput(void* buffer, uint32_t size)
{
	// Callers make sure that unread bytes exist. Reading moves an offset and frees the buffer only
	// when it is used up, so small reads do not shift the rest each time.
	const uint32_t count = static_cast<uint32_t>(std::min<size_t>(size, m_kept.size() - m_keptRead));
	std::memcpy(buffer, m_kept.data() + m_keptRead, count);
	m_keptRead += count;
	if (m_keptRead == m_kept.size()) {
		m_kept.clear();
		m_keptRead = 0;
	}
	// The owner reads again: from what is kept, or from the socket (which
	// also lets the toolkit announce new data again).
	AnnounceKeptInput();
	return count;
}

int wxI2PSocketClient::ReadAvailable(void* buffer, uint32_t size)
{
	if (m_socketState != STATE_STREAM || m_bridge == nullptr) {
		m_lastCount = 0;
		m_lastError = wxSOCKET_INVSOCK;
		return -1;
	}
	uint32_t count = 0;
	if (m_keptRead < m_kept.size() && size > 0) {
		count = TakeKeptInput(buffer, size);
	}
	m_ioError = wxSOCKET_NOERROR;
	const int descriptor = m_bridge->IsOk() ? static_cast<int>(m_bridge->GetSocket()) : -1;
	if (count < size) {
		if (descriptor < 0) {
			m_ioError = count > 0 ? wxSOCKET_NOERROR : wxSOCKET_INVSOCK;
		} else {
			ssize_t got;
			do {
				// One receive at most, repeated only when a signal interrupted it before any data
				// came.
				got = ::recv(descriptor, static_cast<char*>(buffer) + count, size - count, MSG_DONTWAIT);
			} while (got < 0 && errno == EINTR);
			if (got > 0) {
				count += static_cast<uint32_t>(got);
			} else if (got < 0 && count == 0) {
				// An error is reported only when no kept bytes were delivered; otherwise the
				// caller gets those bytes now, and a later read meets the socket's state. A
				// receive of 0, the end of the stream, sets no error.
				m_ioError = errno == EAGAIN || errno == EWOULDBLOCK ? wxSOCKET_WOULDBLOCK : wxSOCKET_IOERR;
			}
		}
	}
	m_ioCount = count;
	m_readCount = count;
	return count == 0 && m_ioError != wxSOCKET_NOERROR ? -1 : static_cast<int>(count);
}

void wxI2PSocketClient::RearmInput()
{
	if (m_socketState != STATE_STREAM || m_bridge == nullptr || !m_bridge->IsOk()) {
		return;
	}
	// A toolkit read of nothing: no read from the descriptor, but on its way
	// out it turns the read notification on, as after any of its reads.
	char unused = 0;
	m_bridge->Read(&unused, 0);
}

wxI2PSocketClient& wxI2PSocketClient::Write(const void* buffer, uint32_t size)
{
	if (m_socketState != STATE_STREAM || m_bridge == nullptr) {
		m_lastCount = 0;
		m_lastError = wxSOCKET_INVSOCK;
		return *this;
	}
	m_bridge->Write(buffer, size);
	// The socket may take fewer bytes than offered, so the caller has to look at LastCount for the
	// rest.
	m_ioCount = m_bridge->LastCount();
	m_ioError = m_bridge->LastError();
	return *this;
}

// ---- writing from other threads ---------------------------------------------------

void wxI2PSocketClient::OpenThreadDescriptor()
{
	int copy = -1;
	const int descriptor = m_bridge != nullptr && m_bridge->IsOk() ? static_cast<int>(m_bridge->GetSocket()) : -1;
	if (descriptor >= 0) {
		// The duplicate refers to the same connection under its own number and is not inherited by
		// programs started later. It is made before the lock is taken, so writers wait only for
		// the exchange. On failure copy stays negative and the old descriptor is still closed.
		copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
		if (copy < 0) {
			// Writes from the upload thread then fail, and the stream with them.
			SamLog(SAM_LOG_ERROR, wxT("No descriptor of the stream for the upload thread: ")
				+ wxString::FromUTF8(std::strerror(errno)));
		}
	}
	std::lock_guard<std::mutex> lock(m_threadWriteLock);
	if (m_threadWriteFd >= 0) {
		::close(m_threadWriteFd);
	}
	m_threadWriteFd = copy;
}

void wxI2PSocketClient::CloseThreadDescriptor()
{
	// Waits for a write in progress to finish. Repeated calls do nothing, as loss, Close and the
	// destructor may each come here.
	std::lock_guard<std::mutex> lock(m_threadWriteLock);
	if (m_threadWriteFd >= 0) {
		::close(m_threadWriteFd);
		m_threadWriteFd = -1;
	}
}

int wxI2PSocketClient::WriteFromAnyThread(const void* buffer, uint32_t length, wxSocketError& error)
{
	// Held across the send, so the descriptor cannot be closed, and its number reused, between the
	// check and the write. The counts and errors of the main thread's reads and writes are left
	// untouched.
	std::lock_guard<std::mutex> lock(m_threadWriteLock);
	if (m_threadWriteFd < 0) {
		error = wxSOCKET_INVSOCK;
		return -1;
	}
	ssize_t sent;
	do {
		// MSG_DONTWAIT keeps the lock from being held while the stream is full, and MSG_NOSIGNAL
		// turns a write to a closed connection into an error where SIGPIPE could end the process.
		sent = ::send(m_threadWriteFd, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL);
	} while (sent < 0 && errno == EINTR);
	if (sent < 0) {
		error = errno == EAGAIN || errno == EWOULDBLOCK ? wxSOCKET_WOULDBLOCK : wxSOCKET_IOERR;
		return -1;
	}
	error = wxSOCKET_NOERROR;
	// May be less than length: if 300 of 1000 bytes are taken, the caller must offer the other 700
	// again.
	return static_cast<int>(sent);
}

bool wxI2PSocketClient::IsWritableFromAnyThread() const
{
	std::lock_guard<std::mutex> lock(m_threadWriteLock);
	if (m_threadWriteFd < 0) {
		return false;
	}
	pollfd entry{};
	entry.fd = m_threadWriteFd;
	entry.events = POLLOUT;
	// A timeout of 0 only asks and never waits. poll also counts a descriptor that has nothing but
	// an error or hang-up, hence the test for POLLOUT itself.
	return ::poll(&entry, 1, 0) > 0 && (entry.revents & POLLOUT) != 0;
}

int wxI2PSocketClient::GetThreadWriteDescriptor() const
{
	std::lock_guard<std::mutex> lock(m_threadWriteLock);
	return m_threadWriteFd;
}

// ---- closing ------------------------------------------------------------------

void wxI2PSocketClient::Close()
{
	// Stream bytes the owner has not read by now are discarded.
	m_kept.clear();
	m_keptRead = 0;
	// Before the toolkit lets go of its descriptor, so that no other
	// thread's write can reach the number once it is free again.
	CloseThreadDescriptor();
	ReleaseStreamSession();
	wxI2PSocketBase::Close();
	// The socket is closed but stays with the client, so that a later Connect can lend it to a new
	// CSam.
	if (m_bridge != nullptr) {
		m_bridge->Close();
	}
}

void wxI2PSocketClient::Destroy()
{
	// A second call ends here, as the bridge socket may be destroyed only once.
	if (m_destroyed) {
		return;
	}
	wxSocketClient* bridge = m_bridge;
	// May delete this object at once (without an application); the bridge
	// socket is then left to the lines below.
	wxI2PSocketBase::Destroy();
	if (bridge != nullptr) {
		bridge->Destroy();
	}
}
