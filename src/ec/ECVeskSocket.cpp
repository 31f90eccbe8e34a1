#include "ec/ECVeskSocket.h"

#include "base/Logger.h"

namespace {

void ECDebug(const wxString& text)
{
	AddDebugLogLineN(LOGCAT_EXTERNAL_CONNECT, text);
}

// Made while the program starts, before any socket can want it.
[[maybe_unused]] CECVeskSocketHandler& g_startupHandler = CECVeskSocketHandler::Get();

} // namespace

// ---- CECVeskSocketHandler

wxBEGIN_EVENT_TABLE(CECVeskSocketHandler, wxEvtHandler)
	EVT_SOCKET(CECVeskSocket::EventId, CECVeskSocketHandler::OnSocketEvent)
wxEND_EVENT_TABLE()

CECVeskSocketHandler& CECVeskSocketHandler::Get()
{
	static CECVeskSocketHandler handler;
	return handler;
}

uintptr_t CECVeskSocketHandler::Register(CECVeskSocket* socket)
{
	const uintptr_t key = m_nextKey++;
	m_sockets[key] = socket;
	return key;
}

void CECVeskSocketHandler::Unregister(uintptr_t key)
{
	m_sockets.erase(key);
}

void CECVeskSocketHandler::OnSocketEvent(wxSocketEvent& event)
{
	// The key travels in the event as it was when the event was queued, so
	// an event for a socket deleted since then finds nothing; keys are never
	// reused, addresses are.
	const auto found = m_sockets.find(reinterpret_cast<uintptr_t>(event.GetClientData()));
	if (found == m_sockets.end()) {
		return;
	}
	CECVeskSocket* socket = found->second;
	if (static_cast<wxSocketBase*>(socket) != event.GetSocket()) {
		return; // not one of ours (its client data was changed)
	}
	socket->HandleSocketEvent(event.GetSocketEvent());
}

// ---- CECVeskSocket

CECVeskSocket::CECVeskSocket(bool eventDriven) : CECSocket(eventDriven), wxSocketClient(wxSOCKET_NOWAIT)
{
	CECVeskSocketHandler& handler = CECVeskSocketHandler::Get();
	m_key = handler.Register(this);
	SetClientData(reinterpret_cast<void*>(m_key));
	SetEventHandler(handler, EventId);
	SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	Notify(true);
}

CECVeskSocket::~CECVeskSocket()
{
	CECVeskSocketHandler::Get().Unregister(m_key);
	Notify(false);
	SetClientData(nullptr);
	// The toolkit socket part closes the stream.
}

void CECVeskSocket::HandleSocketEvent(wxSocketNotify kind)
{
	if (m_closedHere) {
		return;
	}
	switch (kind) {
		case wxSOCKET_INPUT: OnInput(); break;
		case wxSOCKET_OUTPUT: OnOutput(); break;
		case wxSOCKET_CONNECTION: OnConnect(); break;
		case wxSOCKET_LOST: OnLost(); break;
		default: break;
	}
}

bool CECVeskSocket::SocketConnect(const wxString& host, uint16_t port, bool wait)
{
	m_addressError = 0;
	if (host.empty()) {
		ECDebug(wxT("SocketConnect: no host given"));
		m_addressError = wxSOCKET_INVADDR;
		return false;
	}
	wxIPV4address address;
	if (!address.Hostname(host)) {
		ECDebug(wxString::Format(wxT("SocketConnect: unknown host %s"), host));
		m_addressError = wxSOCKET_NOHOST;
		return false;
	}
	if (!address.Service(port)) {
		m_addressError = wxSOCKET_INVPORT;
		return false;
	}
	m_closedHere = false;
	return Connect(address, wait);
}

bool CECVeskSocket::SocketWaitConnect(long seconds, long milliseconds)
{
	m_addressError = 0;
	return WaitOnConnect(seconds, milliseconds);
}

bool CECVeskSocket::SocketWaitRead(long seconds, long milliseconds)
{
	m_addressError = 0;
	return WaitForRead(seconds, milliseconds);
}

uint32_t CECVeskSocket::SocketLastCount()
{
	return LastCount();
}

bool CECVeskSocket::SocketWaitWrite(long seconds, long milliseconds)
{
	m_addressError = 0;
	return WaitForWrite(seconds, milliseconds);
}

int CECVeskSocket::SocketLastError()
{
	if (m_addressError != 0) {
		return m_addressError;
	}
	const int code = int(LastError());
	return code >= 0 && code <= 9 ? code : 10;
}

void CECVeskSocket::SocketClose()
{
	m_addressError = 0;
	m_closedHere = true;
	Close();
}

bool CECVeskSocket::SocketHasError()
{
	return m_addressError != 0 || Error();
}

void CECVeskSocket::SocketRead(void* buffer, uint32_t count)
{
	m_addressError = 0;
	Read(buffer, count);
}

void CECVeskSocket::SocketWrite(const void* buffer, uint32_t count)
{
	m_addressError = 0;
	Write(buffer, count);
}

bool CECVeskSocket::SocketIsConnected()
{
	return IsConnected();
}

void CECVeskSocket::SocketDestroy()
{
	m_closedHere = true;
	// Deleted later, once the events already queued are through (at once
	// when there is no application object).
	Destroy();
}
