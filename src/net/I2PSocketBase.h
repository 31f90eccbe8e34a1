#pragma once

// What every I2P socket shares: the toolkit's socket interface (notification
// flags, event handler and id, client data, last error and count, input,
// output, connection and lost events) over a CSam that the socket drives
// through its states, and the event the sockets post, CI2PSocketEvent.
//
// The stream client is net/I2PSocketClient.h, the stream server
// net/I2PSocketServer.h and the datagram socket net/I2PDatagramSocket.h.
//
// Everything here runs on the main thread, except a bring-up in blocking
// mode, which may run on another thread while it holds the GUI lock.

#include "base/I2PAddress.h"
#include "net/Sam.h"

#include <wx/event.h>
#include <wx/socket.h>
#include <wx/string.h>

#include <cstdint>
#include <vector>

class wxI2PSocketBase;
class CI2PSocketEvent;

wxDECLARE_EVENT(wxEVT_I2P_SOCKET, CI2PSocketEvent);

// A socket event of an I2P socket: its own event type, the socket's event id
// and the socket as event object. A lost event also carries the SAM error
// code (SamErrorCode) that caused it.
class CI2PSocketEvent : public wxEvent {
public:
	explicit CI2PSocketEvent(int id = 0, wxSocketNotify kind = wxSOCKET_INPUT, void* clientData = nullptr,
		int samError = 0);
	wxEvent* Clone() const override;
	wxEventCategory GetEventCategory() const override { return wxEVT_CATEGORY_SOCKET; }

	wxSocketNotify GetSocketEvent() const { return m_kind; }
	void* GetClientData() const { return m_clientData; }
	int GetSamError() const { return m_samError; }
	wxI2PSocketBase* GetSocket() const;

private:
	wxSocketNotify m_kind;
	void* m_clientData;
	int m_samError;
};

typedef void (wxEvtHandler::*CI2PSocketEventFunction)(CI2PSocketEvent&);
#define CI2PSocketEventHandler(func) wxEVENT_HANDLER_CAST(CI2PSocketEventFunction, func)
#define EVT_I2P_SOCKET(id, func) wx__DECLARE_EVT1(wxEVT_I2P_SOCKET, id, CI2PSocketEventHandler(func))

// The name of a toolkit socket event kind for log lines.
wxString SocketEventName(wxSocketNotify kind);

class wxI2PSocketBase : public wxEvtHandler, public CSamLogged {
public:
	// Socket states.
	enum SocketState {
		STATE_NEW = 0,
		STATE_CONNECTING = 1,
		STATE_SESSION_READY = 2,	// servers and datagram sockets
		STATE_STREAM = 3,	// a connected stream, or an accept waiting for its peer
		STATE_STOPPED = 4
	};

	// Default time-out of the socket operations, in seconds.
	static constexpr long DEFAULT_TIMEOUT = 600;

	// flags: the toolkit's socket flags; wxSOCKET_BLOCK brings the socket up
	// synchronously in its constructor (or in Connect).
	wxI2PSocketBase(wxSocketFlags flags, SamLogArea area);
	~wxI2PSocketBase() override;
	wxI2PSocketBase(const wxI2PSocketBase&) = delete;
	wxI2PSocketBase& operator=(const wxI2PSocketBase&) = delete;

	// The process-wide session option text from the tunnel options, and the
	// bridge address from the router properties ("sam.host",
	// "sam.tcp.port"). Set before any session is opened.
	static void SetSamOptions(const SamOptionList& tunnelOptions, const SamOptionList& routerProperties);

	// Lets go of the CSam; socket state 4.
	virtual void Close();
	// Closes, turns notifications off and hands the object to the toolkit's
	// deferred deletion (deletes it at once without an application).
	virtual void Destroy();
	virtual void SetEventHandler(wxEvtHandler& handler, int id = wxID_ANY);
	virtual wxEvtHandler* GetEventHandler() const { return m_handler; }
	virtual int GetId() const { return m_id; }
	virtual void SetNotify(wxSocketEventFlags flags) { m_notifyFlags = flags; }
	virtual void Notify(bool notify) { m_notify = notify; }
	// True exactly while a session is ready (socket state 2).
	virtual bool IsConnected() const { return m_socketState == STATE_SESSION_READY; }
	// A toolkit socket event of the bridge connection: passed on to the
	// event handler when its kind is enabled.
	virtual void OnSocketEvent(wxSocketEvent& event);
	// A state change of the CSam. Nothing here.
	virtual void OnSamStateChange(wxSamEvent& event);
	// One step of the bring-up. False here.
	virtual bool RunStateMachine();

	// A valid destination clears the last error; anything else sets it to
	// wxSOCKET_INVSOCK. Returns whether it was valid.
	virtual bool SetLocal(const CI2PAddress& local);
	virtual CI2PAddress GetLocal() const { return m_local; }

	void SetClientData(void* data) { m_clientData = data; }
	void* GetClientData() const { return m_clientData; }
	wxSocketEventFlags GetNotifyFlags() const { return m_notifyFlags; }
	bool IsNotifyOn() const { return m_notify; }
	wxSocketFlags GetFlags() const { return m_flags; }
	long GetTimeout() const { return m_timeout; }
	virtual wxSocketError LastError() const { return m_lastError; }
	virtual bool Error() const { return LastError() != wxSOCKET_NOERROR; }
	virtual uint32_t LastCount() const { return m_lastCount; }
	int GetSocketState() const { return m_socketState; }
	bool IsDestroyed() const { return m_destroyed; }
	// The private key in use once one was generated (empty before).
	const wxString& GetDestinationKeyText() const { return m_destinationKeyText; }
	CSam* GetSam() const { return m_sam; }

	// Push and pop timeout, flags, notify flags, notify switch, client data,
	// id and handler.
	void SaveState();
	void RestoreState();

protected:
	struct Settings {
		long timeout;
		wxSocketFlags flags;
		wxSocketEventFlags notifyFlags;
		bool notify;
		void* clientData;
		int id;
		wxEvtHandler* handler;
	};

	// The session option text, a blank and the extra options.
	static wxString SessionOptions(const wxString& extraOptions);

	// Drives the CSam from its first state: connects to the bridge and, in
	// blocking mode, runs the whole bring-up before it returns.
	void StartSam();

	// Posted events (never processed at once), only while notify is on and
	// the kind's bit is set.
	// Each returns whether the event was posted.
	bool AddwxInputEvent();
	bool AddwxOutputEvent();
	bool AddwxConnectionEvent();
	// The lost event carries samError or, for 0, the error code of the CSam
	// (or of the last failure seen, once the CSam is gone).
	bool AddwxLostEvent(int samError = 0);
	bool PostSocketEvent(wxSocketNotify kind, int samError = 0);

	// Flags the toolkit takes: it refuses no-wait together with wait-all or
	// block, so no-wait wins.
	static wxSocketFlags ToolkitFlags(wxSocketFlags flags);

	// Remembers the error of a failed bring-up for the lost event.
	void NoteSamFailure();
	// The code a lost event carries now.
	int CurrentSamError() const;

	void ReleaseSam();

	// The bring-up of a session socket (server, datagram socket): hello,
	// key generation when the key is empty, session creation, the own
	// destination. Handles the kinds 1, 2, 6, 4 and 5 when the CSam's last
	// state kind is the expected one; once the session is ready the socket
	// waits for readyKind. False for any other kind or a failed step.
	bool RunSessionStep(bool stream, int readyKind);
	// In socket state 1 with a synchronous CSam: reads and parses the next
	// reply at once.
	void ReadNextReplyIfSynchronous();

	CI2PAddress m_local;
	wxString m_destinationKeyText;
	CSam* m_sam = nullptr;
	int m_expectedKind = SAM_STATE_CONNECTED;
	int m_socketState = STATE_NEW;
	long m_timeout = DEFAULT_TIMEOUT;
	wxSocketFlags m_flags;
	wxSocketEventFlags m_notifyFlags = 0;
	bool m_notify = false;
	void* m_clientData = nullptr;
	int m_id = wxID_ANY;
	wxEvtHandler* m_handler = nullptr;
	std::vector<Settings> m_saved;
	wxSocketError m_lastError = wxSOCKET_INVSOCK;
	uint32_t m_lastCount = 0;
	bool m_destroyed = false;
	int m_samFailure = SAM_DISCONNECTED;

private:
	void OnSamEvent(wxSamEvent& event);
};
