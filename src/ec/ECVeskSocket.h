#pragma once

// The EC socket over the toolkit's TCP client socket: what a front-end (or a
// test) uses to reach a node's EC server, log in and exchange packets.
//
// Every such socket sends its toolkit events (input, output, connection and
// loss) to one shared CECVeskSocketHandler under the event id 6643, which
// turns them into OnInput, OnOutput, OnConnect and OnLost. Reads and writes
// never wait; with the event-driven flag off, OnOutput waits for
// writability itself (see CECSocket).
//
// Make it with new. SocketDestroy closes it and deletes it once the events
// already queued for it have been handled; deleting it directly is safe as
// well: events still queued for a socket that is gone, or that this side has
// closed, are dropped.
//
// Main thread only.

#include "ec/ECSocket.h"

#include <wx/event.h>
#include <wx/socket.h>
#include <wx/string.h>

#include <cstdint>
#include <unordered_map>

class CECVeskSocket;

// The one event handler of all CECVeskSocket objects.
class CECVeskSocketHandler : public wxEvtHandler {
public:
	static CECVeskSocketHandler& Get();

	// Live sockets (for tests).
	size_t GetSocketCount() const { return m_sockets.size(); }

private:
	friend class CECVeskSocket;

	CECVeskSocketHandler() = default;
	// The key under which a new socket's events come back.
	uintptr_t Register(CECVeskSocket* socket);
	void Unregister(uintptr_t key);
	void OnSocketEvent(wxSocketEvent& event);

	std::unordered_map<uintptr_t, CECVeskSocket*> m_sockets;
	uintptr_t m_nextKey = 1;

	wxDECLARE_EVENT_TABLE();
};

class CECVeskSocket : public CECSocket, public wxSocketClient {
public:
	static constexpr int EventId = 6643;

	explicit CECVeskSocket(bool eventDriven = true);
	~CECVeskSocket() override;

protected:
	// Connects to host (a dotted IPv4 address or a host name; an empty text
	// is refused) at port. With wait, returns once the connection stands or
	// has failed. Without it, false with SocketLastError 7 ("would block")
	// means under way: OnConnect or OnLost follows. An empty or unknown host
	// leaves error 3 or 5 and starts nothing.
	virtual bool SocketConnect(const wxString& host, uint16_t port, bool wait);
	// Waits for a connection under way; true when it has been made or has
	// failed within the time (SocketIsConnected tells which).
	virtual bool SocketWaitConnect(long seconds, long milliseconds);
	virtual bool SocketWaitRead(long seconds, long milliseconds);

	uint32_t SocketLastCount() override;
	bool SocketWaitWrite(long seconds, long milliseconds) override;
	int SocketLastError() override;
	void SocketClose() override;
	bool SocketHasError() override;
	void SocketRead(void* buffer, uint32_t count) override;
	void SocketWrite(const void* buffer, uint32_t count) override;
	bool SocketIsConnected() override;
	void SocketDestroy() override;

private:
	friend class CECVeskSocketHandler;

	void HandleSocketEvent(wxSocketNotify kind);

	uintptr_t m_key;
	// A host refused before the toolkit was asked (its error code), 0 when
	// the toolkit's own error stands.
	int m_addressError = 0;
	// Closed by this side: what was queued for the stream no longer applies.
	bool m_closedHere = false;
};
