/*
 * Gives the I2P sockets their shared behaviour: bringing a session up over a CSam and turning what
 * happens on it into events for one handler. StartSam starts the CSam; its state changes then
 * arrive through OnSamEvent or, in blocking mode, are worked off in a loop. RunSessionStep
 * advances one state per reply, with m_expectedKind naming the reply that must come next. The
 * Addwx methods queue events, while OnSocketEvent passes bridge events on at once; both obey the
 * same notify settings.
 */
#include "net/I2PSocketBase.h"

#include <wx/app.h>
#include <wx/thread.h>

wxDEFINE_EVENT(wxEVT_I2P_SOCKET, CI2PSocketEvent);

namespace {

// Lines of what all I2P sockets share go to the socket-base area.
const CSamLogged& BaseLog()
{
	static const CSamLogged logged(SAM_AREA_SOCKET_BASE);
	return logged;
}

wxSocketEventFlags FlagOf(wxSocketNotify kind)
{
	switch (kind) {
		case wxSOCKET_INPUT: return wxSOCKET_INPUT_FLAG;
		case wxSOCKET_OUTPUT: return wxSOCKET_OUTPUT_FLAG;
		case wxSOCKET_CONNECTION: return wxSOCKET_CONNECTION_FLAG;
		case wxSOCKET_LOST: return wxSOCKET_LOST_FLAG;
		// A kind without a flag gives 0, so the notify filter drops it whatever flags are set.
		default: return 0;
	}
}

wxString SourceTag(int line, const char* function)
{
	return wxString::Format(wxT("(%s:%d:%s)"), wxString::FromUTF8(__FILE__), line, wxString::FromUTF8(function));
}

// Holds the GUI lock for a blocking bring-up on a thread other than the
// main one.
class GuiLockForBringUp {
public:
	// m_locked records whether this object took the lock, so the destructor leaves only what was
	// entered. On the main thread, or without an application, nothing is taken.
	explicit GuiLockForBringUp(bool wanted) : m_locked(wanted && wxTheApp != nullptr && !wxThread::IsMain())
	{
		if (m_locked) {
			wxMutexGuiEnter();
		}
	}
	~GuiLockForBringUp()
	{
		if (m_locked) {
			wxMutexGuiLeave();
		}
	}
	GuiLockForBringUp(const GuiLockForBringUp&) = delete;
	GuiLockForBringUp& operator=(const GuiLockForBringUp&) = delete;

private:
	bool m_locked;
};

} // namespace

// ---- CI2PSocketEvent ----------------------------------------------------------

CI2PSocketEvent::CI2PSocketEvent(int id, wxSocketNotify kind, void* clientData, int samError)
	: wxEvent(id, wxEVT_I2P_SOCKET), m_kind(kind), m_clientData(clientData), m_samError(samError)
{
}

wxEvent* CI2PSocketEvent::Clone() const
{
	return new CI2PSocketEvent(*this);
}

wxI2PSocketBase* CI2PSocketEvent::GetSocket() const
{
	// Null when the event object is unset or is not an I2P socket.
	return dynamic_cast<wxI2PSocketBase*>(GetEventObject());
}

wxString SocketEventName(wxSocketNotify kind)
{
	switch (kind) {
		case wxSOCKET_INPUT: return wxT("wxSOCKET_INPUT");
		case wxSOCKET_OUTPUT: return wxT("wxSOCKET_OUTPUT");
		case wxSOCKET_CONNECTION: return wxT("wxSOCKET_CONNECTION");
		case wxSOCKET_LOST: return wxT("wxSOCKET_LOST");
		default: return wxT("wxSOCKET_UNKNOWN_EVENT_ID");
	}
}

// ---- life ---------------------------------------------------------------------

wxI2PSocketBase::wxI2PSocketBase(wxSocketFlags flags, SamLogArea area) : CSamLogged(area), m_flags(flags)
{
	Bind(wxEVT_SAM_STATE, &wxI2PSocketBase::OnSamEvent, this);
	// Binding the virtual method still reaches an override, so wxI2PDatagramSocket can drop stale
	// events before they are forwarded.
	Bind(wxEVT_SOCKET, &wxI2PSocketBase::OnSocketEvent, this);
}

wxI2PSocketBase::~wxI2PSocketBase()
{
	// Only the base Close can run here, as the derived part is already gone. A derived class with
	// closing work of its own must do it in its own destructor, as wxI2PDatagramSocket does.
	if (!m_destroyed) {
		wxI2PSocketBase::Close();
	}
}

void wxI2PSocketBase::SetSamOptions(const SamOptionList& tunnelOptions, const SamOptionList& routerProperties)
{
	CSamConnection::SetSamOptions(tunnelOptions, routerProperties);
}

wxString wxI2PSocketBase::SessionOptions(const wxString& extraOptions)
{
	return CSamConnection::GetSessionOptionText() + wxT(" ") + extraOptions;
}

wxSocketFlags wxI2PSocketBase::ToolkitFlags(wxSocketFlags flags)
{
	if ((flags & wxSOCKET_NOWAIT) != 0) {
		flags &= ~(wxSOCKET_WAITALL | wxSOCKET_BLOCK);
	}
	return flags;
}

void wxI2PSocketBase::ReleaseSam()
{
	CSam* sam = m_sam;
	// Cleared before the release, so OnSamEvent drops a state event still pending from this CSam,
	// and a second Close has nothing to release.
	m_sam = nullptr;
	if (sam != nullptr) {
		CSam::ReleaseSession(sam, this);
	}
}

void wxI2PSocketBase::Close()
{
	ReleaseSam();
	m_socketState = STATE_STOPPED;
}

void wxI2PSocketBase::Destroy()
{
	if (m_destroyed) {
		return;
	}
	// Set before closing: a repeated Destroy returns early, and the destructors skip their own
	// Close. The call below is virtual and runs the derived closing while the object is still
	// whole.
	m_destroyed = true;
	Close();
	Notify(false);
	if (wxTheApp != nullptr) {
		// Deferred so that a handler can destroy the socket while one of its events is still being
		// processed.
		wxTheApp->ScheduleForDestruction(this);
	} else {
		delete this;
	}
}

void wxI2PSocketBase::SetEventHandler(wxEvtHandler& handler, int id)
{
	m_handler = &handler;
	m_id = id;
}

bool wxI2PSocketBase::SetLocal(const CI2PAddress& local)
{
	// Stored even when invalid, so GetLocal then returns the invalid address.
	m_local = local;
	if (local.IsValid()) {
		m_lastError = wxSOCKET_NOERROR;
		return true;
	}
	m_lastError = wxSOCKET_INVSOCK;
	BaseLog().SamLog(SAM_LOG_TRACE, wxT("Invalid local destination set"));
	return false;
}

void wxI2PSocketBase::SaveState()
{
	// The values follow the order of the Settings members. The two flag fields are both plain
	// integers, so swapping them would compile without an error.
	m_saved.push_back(Settings{m_timeout, m_flags, m_notifyFlags, m_notify, m_clientData, m_id, m_handler});
}

void wxI2PSocketBase::RestoreState()
{
	if (m_saved.empty()) {
		return;
	}
	// The newest entry comes back first, so nested save and restore pairs unwind in reverse order.
	// An unmatched restore leaves the settings as they are.
	const Settings settings = m_saved.back();
	m_saved.pop_back();
	m_timeout = settings.timeout;
	m_flags = settings.flags;
	m_notifyFlags = settings.notifyFlags;
	m_notify = settings.notify;
	m_clientData = settings.clientData;
	m_id = settings.id;
	m_handler = settings.handler;
}

// ---- events -------------------------------------------------------------------

void wxI2PSocketBase::OnSamEvent(wxSamEvent& event)
{
	// Only the state changes of the CSam this socket drives count; a stale
	// one (of a CSam already let go of) is dropped.
	if (m_sam == nullptr || event.GetEventObject() != m_sam) {
		return;
	}
	OnSamStateChange(event);
}

void wxI2PSocketBase::OnSamStateChange(wxSamEvent&)
{
}

bool wxI2PSocketBase::RunStateMachine()
{
	return false;
}

void wxI2PSocketBase::OnSocketEvent(wxSocketEvent& event)
{
	const wxSocketNotify kind = event.GetSocketEvent();
	if (!m_notify || (m_notifyFlags & FlagOf(kind)) == 0 || m_handler == nullptr) {
		return;
	}
	// A lost bridge connection is reported as SAM_DISCONNECTED here, without asking for the CSam's
	// last error as AddwxLostEvent does.
	CI2PSocketEvent forwarded(m_id, kind, m_clientData, kind == wxSOCKET_LOST ? SAM_DISCONNECTED : 0);
	forwarded.SetEventObject(this);
	// Every read notification passes here: the line is made only when traced.
	if (BaseLog().SamShouldLog(SAM_LOG_TRACE)) {
		BaseLog().SamLog(SAM_LOG_TRACE, wxString::Format(wxT("Retransmitting event (here=%x)"), m_local.hashCode()));
	}
	// The handler runs before this call returns and may close the socket, so no member is used
	// after it.
	m_handler->ProcessEvent(forwarded);
}

bool wxI2PSocketBase::PostSocketEvent(wxSocketNotify kind, int samError)
{
	if (!m_notify || (m_notifyFlags & FlagOf(kind)) == 0 || m_handler == nullptr) {
		return false;
	}
	CI2PSocketEvent event(m_id, kind, m_clientData, samError);
	event.SetEventObject(this);
	// The handler gets a clone later from the event loop, so the local event may end here and the
	// caller can finish its state step first.
	m_handler->AddPendingEvent(event);
	return true;
}

bool wxI2PSocketBase::AddwxInputEvent()
{
	BaseLog().SamLog(SAM_LOG_TRACE, SourceTag(__LINE__, __func__));
	BaseLog().SamLog(SAM_LOG_TRACE, wxT("Posted input event."));
	return PostSocketEvent(wxSOCKET_INPUT);
}

bool wxI2PSocketBase::AddwxOutputEvent()
{
	BaseLog().SamLog(SAM_LOG_TRACE, wxString::Format(wxT("Post Output Event here=%x"), m_local.hashCode()));
	return PostSocketEvent(wxSOCKET_OUTPUT);
}

bool wxI2PSocketBase::AddwxConnectionEvent()
{
	BaseLog().SamLog(SAM_LOG_TRACE, wxString::Format(wxT("Post Connection Event here=%x"), m_local.hashCode()));
	return PostSocketEvent(wxSOCKET_CONNECTION);
}

bool wxI2PSocketBase::AddwxLostEvent(int samError)
{
	const int code = samError != 0 ? samError : CurrentSamError();
	const wxString message = m_sam != nullptr && m_sam->GetLastStateKind() == SAM_STATE_ERROR
		? m_sam->GetLastMessage() : SamErrorText(code);
	BaseLog().SamLog(SAM_LOG_TRACE, SourceTag(__LINE__, __func__));
	BaseLog().SamLog(SAM_LOG_TRACE, wxT("Posted connection failed. Message : ") + message);
	return PostSocketEvent(wxSOCKET_LOST, code);
}

int wxI2PSocketBase::CurrentSamError() const
{
	// An error state whose value is SAM_OK is passed over, since a lost event would then seem to
	// carry no error. The fallback starts as SAM_DISCONNECTED.
	if (m_sam != nullptr && m_sam->GetLastStateKind() == SAM_STATE_ERROR && m_sam->GetLastStateValue() != SAM_OK) {
		return m_sam->GetLastStateValue();
	}
	return m_samFailure;
}

void wxI2PSocketBase::NoteSamFailure()
{
	// Without a CSam neither branch applies and the code noted earlier stays.
	if (m_sam != nullptr && m_sam->GetLastStateKind() == SAM_STATE_ERROR && m_sam->GetLastStateValue() != SAM_OK) {
		m_samFailure = m_sam->GetLastStateValue();
	} else if (m_sam != nullptr) {
		// A reply that did not fit the bring-up.
		m_samFailure = SAM_UNKNOWN;
	}
}

// ---- bring-up -----------------------------------------------------------------

void wxI2PSocketBase::StartSam()
{
	if (m_sam == nullptr) {
		m_lastError = wxSOCKET_INVSOCK;
		m_socketState = STATE_STOPPED;
		return;
	}
	const bool blocking = (m_flags & wxSOCKET_BLOCK) != 0;
	// Lives until the method returns, so the lock covers the whole blocking bring-up.
	const GuiLockForBringUp guiLock(blocking);
	if (blocking) {
		if (wxSocketClient* bridge = m_sam->GetSocket()) {
			bridge->SetFlags(wxSOCKET_WAITALL | wxSOCKET_BLOCK);
		}
		// Makes each step read the reply to its own request through ReadNextReplyIfSynchronous,
		// where a non-blocking socket waits for a state event.
		m_sam->SetSynchronous(true);
	}
	m_socketState = STATE_CONNECTING;
	// Set before the connection is started, because the first state change is checked against it.
	m_expectedKind = SAM_STATE_CONNECTED;
	m_sam->ConnectToBridge();
	if (!blocking) {
		return;
	}
	// Each pass runs one step, which also reads the next reply. A session with a stored key needs
	// four: hello, session creation, lookup of its own name, and taking the answer. A generated
	// key adds a fifth. The last step leaves STATE_CONNECTING and so ends the loop.
	while (m_socketState == STATE_CONNECTING && m_sam != nullptr) {
		if (!RunStateMachine()) {
			m_lastError = wxSOCKET_INVSOCK;
			// A step that failed without stopping the socket would be run
			// again and again.
			if (m_socketState == STATE_CONNECTING) {
				m_socketState = STATE_STOPPED;
			}
			break;
		}
	}
	if (m_sam != nullptr) {
		// From here on state changes are handled as events again, so a session's bridge connection
		// goes back to no-wait and reads no longer hold up the thread.
		m_sam->SetSynchronous(false);
		wxSocketClient* bridge = m_sam->GetSocket();
		// A stream keeps the flags its owner gave it.
		if (bridge != nullptr && m_socketState != STATE_STREAM) {
			bridge->SetFlags(wxSOCKET_NOWAIT);
		}
	}
}

void wxI2PSocketBase::ReadNextReplyIfSynchronous()
{
	// The state test matters after the finishing step: the session is ready, no reply is due, and
	// a blocking read would wait for data that may never come.
	if (m_sam != nullptr && m_socketState == STATE_CONNECTING && m_sam->IsSynchronous()) {
		m_sam->ReadAndParseLine();
	}
}

bool wxI2PSocketBase::RunSessionStep(bool stream, int readyKind)
{
	// Any reply other than the awaited one, an error state included, fails the step before
	// anything is sent.
	if (m_sam == nullptr || m_sam->GetLastStateKind() != m_expectedKind) {
		return false;
	}
	switch (m_sam->GetLastStateKind()) {
		case SAM_STATE_CONNECTED:
			// In each case the next kind is set before the request goes out, so whatever state the
			// request leads to is compared with the right one.
			m_expectedKind = SAM_STATE_HELLO_OK;
			m_sam->SendHello();
			break;
		case SAM_STATE_DEST_GENERATED: {
			const wxString privateKey = m_sam->GetGeneratedPrivateKey();
			const wxString publicDestination = m_sam->GetGeneratedPublicDestination();
			if (privateKey.empty()) {
				return false;
			}
			CI2PAddress local;
			// A text that cannot be parsed throws, and one that gives no valid destination is
			// caught by the check below. Both fail before the socket or the CSam takes over the
			// new key.
			try {
				local = CI2PAddress(publicDestination);
			} catch (const CInvalidPacket&) {
				return false;
			}
			if (!local.IsValid()) {
				return false;
			}
			// The CSam must have the key before control falls through: the next case tests for an
			// empty key and would otherwise ask for another one.
			CSam::RenameSession(m_sam, privateKey);
			m_sam->SetPublicDestinationText(publicDestination);
			m_local = local;
			m_destinationKeyText = privateKey;
		}
			[[fallthrough]];	// now with a key: create the session
		case SAM_STATE_HELLO_OK:
			if (m_sam->GetDestinationKey().empty()) {
				m_expectedKind = SAM_STATE_DEST_GENERATED;
				m_sam->DestGenerate();
			} else {
				m_expectedKind = SAM_STATE_SESSION_CREATED;
				if (stream) {
					m_sam->CreateStreamSession();
				} else {
					m_sam->CreateDatagramSession();
				}
			}
			break;
		case SAM_STATE_SESSION_CREATED:
			m_expectedKind = SAM_STATE_NAMING_REPLY;
			m_sam->NamingLookup(wxT("ME"));
			break;
		case SAM_STATE_NAMING_REPLY:
			// A session that cannot name its own destination is of no use.
			if (m_sam->GetNamingResult() != SAM_OK || !m_sam->GetNamingValue().IsValid()) {
				SamLog(SAM_LOG_CRITICAL, wxT("The SAM bridge did not tell the session's own destination"));
				return false;
			}
			// The bridge's answer replaces the destination noted at key generation; with a stored
			// key it is the first one the socket learns.
			m_local = m_sam->GetNamingValue();
			m_sam->SetPublicDestinationText(m_local.GetDestinationText());
			m_destinationKeyText = m_sam->GetDestinationKey();
			m_expectedKind = readyKind;
			// Set here by the socket as a mark for its callers: the datagram socket posts its
			// connection event when it sees this kind. The next state change must then be of
			// readyKind.
			m_sam->SetLastStateKind(SAM_STATE_READY);
			m_socketState = STATE_SESSION_READY;
			break;
		default:
			return false;
	}
	ReadNextReplyIfSynchronous();
	return true;
}
