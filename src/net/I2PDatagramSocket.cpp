/*
 * Runs one SAM datagram session and moves datagrams between it and the socket's user. State events
 * of the CSam step the bring-up through RunStateMachine; once the session is ready, the only kind
 * accepted is a received datagram, which goes into m_queue, is announced, and is taken out by
 * RecvFrom. Sending uses m_sendingSam, a second pointer to the same CSam, set when the session
 * becomes ready and cleared when it fails or closes. SendTo on another thread thus relies on
 * m_sendLock and never reads m_sam.
 */
#include "net/I2PDatagramSocket.h"

#include <algorithm>
#include <cstring>

wxI2PDatagramSocket::wxI2PDatagramSocket(const wxString& destinationKey, wxSocketFlags flags,
	const wxString& extraOptions)
	: wxI2PSocketBase(flags, SAM_AREA_DATAGRAM)
{
	m_sam = new CSam(destinationKey, SessionOptions(extraOptions));
	CSam::AttachOwner(m_sam, this);
	StartSam();
	if (m_socketState == STATE_SESSION_READY) {
		// A blocking bring-up: no state event told of it.
		m_lastError = wxSOCKET_NOERROR;
		SetSendingSam(m_sam);
	}
}

wxI2PDatagramSocket::~wxI2PDatagramSocket()
{
	// After Destroy the socket is closed already. The base destructor may call its own Close once
	// more, which then finds no CSam to release.
	if (!m_destroyed) {
		wxI2PDatagramSocket::Close();
	}
}

void wxI2PDatagramSocket::SetSendingSam(CSam* sam)
{
	std::lock_guard<std::mutex> lock(m_sendLock);
	// The connection being replaced loses its room handler first, so it no longer refers to this
	// socket.
	if (m_sendingSam != nullptr && m_sendingSam != sam) {
		m_sendingSam->SetWriteRoomHandler(nullptr);
	}
	m_sendingSam = sam;
	if (sam != nullptr) {
		sam->SetWriteRoomHandler(this);
	}
}

void wxI2PDatagramSocket::OnSocketEvent(wxSocketEvent& event)
{
	// Only the room event of the connection datagrams are sent on now; one
	// of a connection let go of since is stale.
	if (event.GetSocketEvent() != wxSOCKET_OUTPUT || m_sam == nullptr || event.GetEventObject() != m_sam
		|| m_socketState != STATE_SESSION_READY) {
		return;
	}
	LogSamMessage(wxT("DATAGRAM SEND queue has room again"));
	wxI2PSocketBase::OnSocketEvent(event);
}

void wxI2PDatagramSocket::Close()
{
	// This must come before the release: a SendTo in progress finishes first because it holds the
	// lock, and a later one finds null and reports wxSOCKET_INVSOCK.
	SetSendingSam(nullptr);
	wxI2PSocketBase::Close();
}

void wxI2PDatagramSocket::LogSamMessage(const wxString& message)
{
	SamLog(SAM_LOG_TRACE, wxT("SAM message : ") + message);
}

// ---- the session --------------------------------------------------------------

bool wxI2PDatagramSocket::RunStateMachine()
{
	if (m_sam == nullptr || m_sam->GetLastStateKind() != m_expectedKind) {
		m_socketState = STATE_STOPPED;
		return false;
	}
	if (m_sam->GetLastStateKind() == SAM_STATE_DATAGRAM_RECEIVED) {
		sam_dgramback();
		return true;
	}
	if (!RunSessionStep(false, SAM_STATE_DATAGRAM_RECEIVED)) {
		m_socketState = STATE_STOPPED;
		return false;
	}
	return true;
}

void wxI2PDatagramSocket::OnSamStateChange(wxSamEvent&)
{
	if (m_socketState == STATE_STOPPED) {
		return;	// its failure has been reported
	}
	if (!RunStateMachine()) {
		SetSendingSam(nullptr);
		// The code has to be noted before AddwxLostEvent, which falls back on it when the CSam's
		// last state is not an error.
		NoteSamFailure();
		m_lastError = wxSOCKET_INVSOCK;
		m_socketState = STATE_STOPPED;
		AddwxLostEvent();
	} else if (m_sam != nullptr && m_sam->GetLastStateKind() == SAM_STATE_READY) {
		m_lastError = wxSOCKET_NOERROR;
		SetSendingSam(m_sam);
		AddwxConnectionEvent();
	}
}

void wxI2PDatagramSocket::sam_dgramback()
{
	{
		std::lock_guard<std::mutex> lock(m_queueLock);
		// With 101 datagrams waiting, the oldest goes before the new one is added. Its input event
		// is not taken back, so a reader can get an event and find the queue empty; RecvFrom then
		// reports no error and a count of 0.
		if (m_queue.size() >= MAX_QUEUED_DATAGRAMS) {
			m_queue.pop_front();
		}
		m_queue.push_back(m_sam->TakeDatagram());
	}
	SamLog(SAM_LOG_TRACE, wxString::Format(wxT("(%s:%d:%s) %s"), wxString::FromUTF8(__FILE__), __LINE__,
		wxT("wxI2PDatagramSocket::sam_dgramback"), wxT("message available")));
	AddwxInputEvent();
}

size_t wxI2PDatagramSocket::GetQueuedCount() const
{
	std::lock_guard<std::mutex> lock(m_queueLock);
	return m_queue.size();
}

// ---- datagrams ----------------------------------------------------------------

wxI2PDatagramSocket& wxI2PDatagramSocket::RecvFrom(CI2PAddress& source, void* buffer, uint32_t size)
{
	std::lock_guard<std::mutex> lock(m_queueLock);
	m_lastCount = 0;
	if (m_queue.empty()) {
		m_lastError = wxSOCKET_NOERROR;
		return *this;
	}
	// Checked before the queue is touched, so the datagram stays available for a later call.
	if (buffer == nullptr && size > 0) {
		SamLog(SAM_LOG_ERROR, wxT("wxI2PDatagramSocket::RecvFrom - Error"));
		m_lastError = wxSOCKET_INVSOCK;
		return *this;
	}
	const SamDatagram datagram = std::move(m_queue.front());
	m_queue.pop_front();
	source = datagram.source;
	// A 1200-byte datagram read into a 500-byte buffer copies 500 bytes and reports 1200; a caller
	// must not take the last count as the number of valid bytes in its buffer.
	const uint32_t copied = std::min(size, datagram.GetSize());
	if (copied > 0) {
		std::memcpy(buffer, datagram.data.data(), copied);
	}
	m_lastError = wxSOCKET_NOERROR;
	m_lastCount = datagram.GetSize();
	LogSamMessage(wxString::Format(wxT("DATAGRAM RECV SIZE=%u"), static_cast<unsigned>(datagram.GetSize())));
	return *this;
}

wxI2PDatagramSocket& wxI2PDatagramSocket::SendTo(const CI2PAddress& destination, const void* buffer, uint32_t size)
{
	LogSamMessage(wxString::Format(wxT("DATAGRAM SEND SIZE=%u"), static_cast<unsigned>(size)));
	m_lastCount = 0;
	if (size > MAX_DATAGRAM_SIZE) {
		SamLog(SAM_LOG_CRITICAL, wxString::Format(wxT("DATAGRAM to send is too big. limit=%ub message=%u"),
			static_cast<unsigned>(MAX_DATAGRAM_SIZE), static_cast<unsigned>(size)));
		m_lastError = wxSOCKET_INVOP;
		return *this;
	}
	int result = SAM_SOCKET_ERROR;
	{
		// Held through the whole DatagramSend call, so Close on the main thread cannot release the
		// CSam in the middle of it.
		std::lock_guard<std::mutex> lock(m_sendLock);
		if (m_sendingSam == nullptr) {
			m_lastError = wxSOCKET_INVSOCK;
			return *this;
		}
		result = m_sendingSam->DatagramSend(destination, buffer, size);
	}
	switch (result) {
		case SAM_OK:
			m_lastError = wxSOCKET_NOERROR;
			m_lastCount = size;
			break;
		case CSam::DATAGRAM_QUEUE_FULL:
			m_lastError = wxSOCKET_WOULDBLOCK;
			break;
		case SAM_DATA_TOO_BIG:	// empty
			m_lastError = wxSOCKET_INVOP;
			break;
		case SAM_INVALID_KEY:	// a destination without its text
			m_lastError = wxSOCKET_INVADDR;
			break;
		default:
			m_lastError = wxSOCKET_IOERR;
			break;
	}
	return *this;
}
