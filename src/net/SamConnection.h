#pragma once

// The machinery under the SAM protocol: one TCP connection to the router's
// SAM bridge, read line by line and payload by payload without ever blocking
// the main thread, a write queue that any thread may fill, and the
// process-wide bridge settings.
//
// All socket events, reading and parsing run on the main thread. Commands
// and datagrams may be queued from any thread: only the queue is touched
// under its lock, and the writing itself is triggered by an output event the
// connection posts to itself. In synchronous mode (a socket brought up in
// blocking mode) the calling thread connects, writes and reads itself and no
// state event is delivered.
//
// CSam (net/Sam.h) builds the protocol on top of this class.

#include "net/SamLogger.h"

#include <wx/event.h>
#include <wx/socket.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Key and value pairs of session options or router properties, in the order
// they were made (the preference store's option lists have this type).
typedef std::vector<std::pair<wxString, wxString>> SamOptionList;

// Text of a toolkit socket error code.
wxString SocketErrorText(int error);

class CSamConnection : public wxEvtHandler, public CSamLogged {
public:
	// Longest reply line, its line feed included.
	static constexpr size_t LINE_BUFFER_SIZE = 2048;
	// Default of the bridge time-out.
	static constexpr uint32_t DEFAULT_BRIDGE_TIMEOUT_MS = 60000;
	// Default of the session-creation limit.
	static constexpr uint32_t DEFAULT_SESSION_CREATE_TIMEOUT_MS = 300000;

	// Reading from the bridge failed (already logged); ends the input run.
	class ErrorInReading {};
	// Writing to the bridge failed (already logged).
	class ErrorInWriting {};
	// Thrown by a stream socket while it processes a state event: the bridge
	// connection has become its data stream and no longer belongs to the
	// SAM connection.
	class SocketTransferred {};
	// A protocol failure with its error code (SamErrorCode) and text; turned
	// into an error state by the input routine.
	class exception : public std::exception {
	public:
		exception(int code, const wxString& text);
		int GetCode() const { return m_code; }
		const wxString& GetText() const { return m_text; }
		const char* what() const noexcept override { return m_what.c_str(); }

	private:
		int m_code;
		wxString m_text;
		std::string m_what;
	};

	// Uses the bridge host and port of the process-wide settings and creates
	// its own bridge socket. Last state kind 0, value 1.
	CSamConnection();
	~CSamConnection() override;
	CSamConnection(const CSamConnection&) = delete;
	CSamConnection& operator=(const CSamConnection&) = delete;

	// ---- process-wide settings (set before sessions are opened)
	static void SetBridgeAddress(const wxString& host, uint16_t port);
	static wxString GetBridgeHost();
	static uint16_t GetBridgePort();
	// The session option text that sockets pass to the connections they
	// create (a blank before every option).
	static void SetSessionOptionText(const wxString& text);
	static wxString GetSessionOptionText();
	// The session option text from the tunnel options, and the bridge host
	// and port from the router properties ("sam.host", "sam.tcp.port").
	static void SetSamOptions(const SamOptionList& tunnelOptions, const SamOptionList& routerProperties);
	// " key=value" for every option in key order (the last of equal keys
	// wins). Options whose key or value holds a line break, a NUL or a
	// quotation mark (or whose key holds a blank or "=") are dropped with a
	// critical line; a value with a blank or tab is quoted; the nicknames
	// keep only letters, digits, "_", "." and "-".
	static wxString BuildSessionOptionText(const SamOptionList& options);
	// How long the bridge may leave a request unanswered (the connect, a
	// command that expects a reply, a payload being read) before
	// CheckTimeout fails the connection; also the blocking time-out of
	// synchronous mode.
	static void SetBridgeTimeout(uint32_t milliseconds);
	static uint32_t GetBridgeTimeout();
	// How long a SESSION CREATE may stay unanswered: routers answer only
	// once the session's tunnels are built (i2pd in steps of 20 s), so it
	// has a limit of its own, never shorter than the bridge time-out.
	static void SetSessionCreateTimeout(uint32_t milliseconds);
	static uint32_t GetSessionCreateTimeout();

	// True when the command text (everything before its final line feed)
	// holds no line break and no NUL, so that it is exactly one line.
	static bool IsSafeCommandLine(const wxString& command);

	// ---- the bridge socket
	// Destroys the previous socket unless it was borrowed; then uses the
	// given socket (borrowed: its owner forwards its events) or, for none,
	// creates one whose events come here. No-wait flags, all four
	// notifications on, synchronous mode off.
	void SetSocket(wxSocketClient* socket);
	wxSocketClient* GetSocket() const { return m_socket; }
	bool IsBorrowed() const { return m_borrowed; }
	void SetSynchronous(bool synchronous) { m_synchronous = synchronous; }
	bool IsSynchronous() const { return m_synchronous; }
	bool IsClosed() const { return m_closed; }

	// Connects to the bridge; waits only in synchronous mode. An immediate
	// success raises the connected state, a failure error 14; otherwise the
	// outcome arrives as a connection or lost event.
	void ConnectToBridge();
	// The connection event: the connected state, or error 14 when the socket
	// is not connected after all. Only once per connect.
	void OnConnected();
	// Events of the bridge socket (and the self-posted output event).
	void OnSocketEvent(wxSocketEvent& event);

	// Queues one write item: the command in 7-bit characters followed by the
	// payload. Callable from any thread. Synchronous mode writes at once and
	// returns false when that failed; otherwise the output runs later on the
	// main thread. A command that is not one safe line is refused (false).
	bool QueueWrite(const wxString& command, const void* payload = nullptr, size_t length = 0);

	// ---- data writes and the bound of the write queue
	// Bytes the write queue may hold (the unwritten rest of the item being
	// written included) before data writes are refused. The queue only has
	// to bridge the moments when the kernel's send buffer of the bridge
	// connection is full, which already holds far more; a bridge that stops
	// reading would otherwise make the queue grow without end. 64 KiB is six
	// of the largest datagrams with their command lines, more than a second
	// of datagram traffic at the usual upload limits; the senders keep the
	// rest (the UDP socket base in its own queue, where entries expire).
	static constexpr size_t MAX_QUEUED_BYTES = 65536;
	enum WriteResult {
		WRITE_QUEUED,
		WRITE_QUEUE_FULL,	// nothing queued: offer it again after the room event
		WRITE_FAILED	// not one safe line, or the synchronous write failed
	};
	// QueueWrite for data that its sender can hold and offer again later (a
	// datagram): refused while the queue holds MAX_QUEUED_BYTES or would
	// hold more with it (an empty queue takes any item). Commands are never
	// refused, so a full queue cannot stall the session's own requests.
	// Callable from any thread.
	WriteResult QueueDataWrite(const wxString& command, const void* payload, size_t length);
	// Bytes waiting in the write queue (the unwritten rest of the current
	// item included).
	size_t GetQueuedBytes() const;
	// Where the room event goes: once a data write was refused, the
	// connection posts this handler a wxSocketEvent of kind wxSOCKET_OUTPUT
	// (event object: the connection) when the queue has drained to half its
	// bound. Main thread; none to stop.
	void SetWriteRoomHandler(wxEvtHandler* handler);

	// ---- pacing of a connection that carries datagrams
	// i2pd (2.45) reads a SAM connection into an 8192-byte buffer and takes
	// a DATAGRAM SEND only when one read holds its line, its whole payload
	// and nothing after it: a second datagram or a command behind the
	// payload, or a payload that comes in a later read than its line, makes
	// the connection deaf for good, without a word, while the session stays
	// registered. So once a connection has queued a datagram, every write
	// item on it goes out as one write of its own, and the next one (datagram
	// or command) only when the kernel's send queue of the bridge socket is
	// empty and DATAGRAM_GAP_MS have passed since it was seen empty. The
	// wait runs on a timer of the main thread.
	//
	// Measured against i2pd 2.45.1 on loopback, bursts of 50 x 1 KB and
	// 20 x 7639 bytes, each burst followed by a NAMING LOOKUP that a deaf
	// connection never answers (tests/net/i2pd_datagram_pacing.py): back to
	// back, and with nothing but the emptied send queue, every burst wedged
	// the connection. An empty send queue on loopback only says that the
	// bytes reached the router's receive buffer, not that it read them, so
	// the gap is what counts. With 8 to 20 busy processes loading the CPUs
	// beside the router, emptied queue and 5 ms wedged 4 bursts of 10,
	// 10 ms 2 of 14, 20 ms none of 25 (8 of them of 7639 bytes), nor did a
	// NAMING LOOKUP 20 ms after a burst. Hence 20 ms; it limits a
	// connection to 50 datagrams a second.
	// The Java router takes coalesced datagrams, but the node does not know
	// which router it has.
	static constexpr uint32_t DATAGRAM_GAP_MS = 20;
	// How often the send queue is looked at while the bridge has not taken
	// the last item (on loopback it has, as a rule, when the write returns).
	static constexpr uint32_t DRAIN_POLL_MS = 5;
	// Whether this connection paces its writes (it has queued a datagram).
	bool IsPaced() const;

	// Closes: last state kind 0; an own socket is destroyed, a borrowed one
	// is let go of.
	void Close();

	// Synchronous mode: reads one reply line with blocking reads and parses
	// it. A failure becomes an error state. True when the line was handled.
	bool ReadAndParseLine();

	// ---- the last state (kinds and values: net/Sam.h)
	int GetLastStateKind() const { return m_lastKind; }
	int GetLastStateValue() const { return m_lastValue; }
	const wxString& GetLastMessage() const { return m_lastMessage; }
	// The owning socket marks its session or stream ready this way.
	void SetLastStateKind(int kind) { m_lastKind = kind; }
	// Input and output run only while the last state value is 1.
	bool IsActive() const { return m_lastValue == 1; }

	// ---- time-outs
	// True while the connection waits for the bridge: the connect, a command
	// that expects a reply, the rest of a payload, or the bridge to take
	// more of a write it left unfinished.
	bool IsWaitingForBridge() const;
	// Fails the connection with error 9 (SAM_TIMEOUT) when it has waited
	// for the bridge longer than the bridge time-out by nowMs
	// (GetMillisecondTicks); true when it did.
	bool CheckTimeout(uint64_t nowMs);
	// The periodic check of a connection that did not time out, with the
	// same clock: CSam probes a quiet datagram session here.
	virtual void OnPeriodicCheck(uint64_t nowMs);
	// CheckTimeout on every live connection; returns how many timed out.
	// For the connection manager's periodic check.
	static unsigned CheckTimeouts(uint64_t nowMs);
	// Connections that exist at the moment.
	static size_t GetLiveCount();

	// Deletes the connection now or, while one of its own calls is running
	// (an owner may let go of it from within a state event), as soon as the
	// outermost of them returns.
	void DeleteWhenUnused();

	// sam_handle_input_reentrant and friends are the engine's own.
	void sam_handle_input_reentrant();
	void sam_handle_output();
	int sam_read1();

protected:
	// Held by every entry point that may call out to the owner: keeps the
	// connection alive until the outermost one returns.
	class CallGuard {
	public:
		explicit CallGuard(CSamConnection& connection) : m_connection(connection) { ++m_connection.m_callDepth; }
		~CallGuard()
		{
			if (--m_connection.m_callDepth == 0 && m_connection.m_deletePending) {
				delete &m_connection;
			}
		}
		CallGuard(const CallGuard&) = delete;
		CallGuard& operator=(const CallGuard&) = delete;

	private:
		CSamConnection& m_connection;
	};

	enum ParseResult {
		PARSE_DONE,	// the line is handled
		PARSE_MORE,	// its payload is still incomplete
		PARSE_FAILED	// an error was raised
	};

	// Parses one complete line (without its line feed, terminated by a
	// zero). Called again with the same line while it reports PARSE_MORE.
	virtual ParseResult ParseLine(const char* line, size_t length) = 0;
	// State reporting (net/Sam.h).
	virtual void RaiseState(int kind, const wxString& message, int value) = 0;
	virtual void RaiseError(int code, const wxString& message) = 0;
	virtual void OnSessionDied();
	// The bridge socket now belongs to the owner: let go of this connection.
	virtual void OnSocketTransferred() = 0;

	void StoreState(int kind, const wxString& message, int value)
	{
		m_lastKind = kind;
		m_lastValue = value;
		m_lastMessage = message;
	}

	// For the parser: reads what is available of a payload of size bytes
	// into buffer; returns the total read so far (size when complete).
	uint32_t ReadPayload(uint8_t* buffer, uint32_t size);
	// For the parser: after a stream came up the bridge connection carries
	// the stream, so no further reply is read; bytes already read stay in
	// the socket for the stream's owner.
	void StopCommandInput() { m_inputStopped = true; }
	bool IsCommandInputStopped() const { return m_inputStopped; }
	// For the parser: whether a request is waiting for its reply. Any change
	// restarts the time-out.
	void SetWaitingForReply(bool waiting);
	// The wait for the bridge began at this time of the periodic check's
	// clock (a request sent from the check).
	void SetWaitingSince(uint64_t nowMs) { m_waitingSince = nowMs; }
	// How long the bridge may take for what is waited for now.
	virtual uint32_t GetWaitLimit() const { return GetBridgeTimeout(); }

	// Where the bytes go and come from: the bridge socket. Tests replace
	// these to feed bytes of their own.
	virtual bool TransportReady() const;
	virtual bool TransportConnected() const;
	virtual uint32_t TransportRead(void* buffer, uint32_t size, wxSocketError& error);
	virtual void TransportUnread(const void* buffer, uint32_t size);
	virtual uint32_t TransportWrite(const void* buffer, uint32_t size, wxSocketError& error);
	// Synchronous mode: waits at most the bridge time-out until input (or
	// the end of the connection) can be read; false when the time ran out.
	// A blocking socket's own reads would wait for ever.
	virtual bool TransportWaitForInput();
	// Tells the current handler of the bridge socket that input is waiting
	// (bytes pushed back into the socket that no new data will announce).
	virtual void TransportNotifyInput();
	// Bytes written to the bridge socket that the kernel still holds (not
	// yet taken by the bridge's end); 0 when unknown.
	virtual size_t TransportUnsentBytes() const;
	// The clock of the pacing (GetMillisecondTicks); tests replace it.
	virtual uint64_t NowMs() const;
	// Runs the output again after delayMs (at least 1) on the main thread;
	// without an event loop (tests) the next output event does it.
	virtual void SchedulePacedOutput(uint32_t delayMs);

private:
	enum InputStep {
		INPUT_NEW_LINE,
		INPUT_PARTIAL,	// waiting for more of a line
		INPUT_IN_PARSER,	// the parser waits for its payload
		INPUT_DISCARD	// dropping the rest of an overlong line
	};

	// On a paced connection: whether the next item may be written now;
	// otherwise the output is scheduled again.
	bool PacingAllowsWrite();
	void OnPacingTimer(wxTimerEvent& event);

	// Parses the line in the buffer; true when input may go on.
	bool FinishLine();
	void HandOver();
	void NoteBridgeActivity();
	// Synchronous mode: the wait before a blocking read; throws
	// ErrorInReading when the bridge stays silent.
	void WaitForSynchronousInput();
	// Maps a read failure to the error it raises in synchronous mode.
	void RaiseReadFailure();

	// The bridge as the settings named it when this connection was made.
	wxString m_bridgeHost;
	uint16_t m_bridgePort = 0;

	wxSocketClient* m_socket = nullptr;
	bool m_borrowed = false;
	bool m_synchronous = false;
	bool m_closed = false;
	bool m_connecting = false;

	int m_lastKind = 0;
	int m_lastValue = 1;
	wxString m_lastMessage;

	char m_line[LINE_BUFFER_SIZE + 1];
	size_t m_lineLength = 0;
	InputStep m_inputStep = INPUT_NEW_LINE;
	bool m_inputStopped = false;
	// Bytes after the last line that were pushed back into the socket.
	uint32_t m_pushedBack = 0;
	// Error of the last failed read (for the error it becomes).
	wxSocketError m_lastReadError = wxSOCKET_NOERROR;

	uint32_t m_payloadRead = 0;

	// Queues an item under the queue lock; a bounded one only when it fits.
	WriteResult AddWriteItem(const wxString& command, const void* payload, size_t length, bool bounded);
	// Written (or dropped) bytes leave the count; posts the room event when
	// a refused writer waits and the queue has drained far enough.
	void NoteBytesLeftQueue(size_t count);

	mutable std::mutex m_queueLock;
	std::deque<std::vector<uint8_t>> m_queue;
	// Under the queue lock: bytes of m_queue and the unwritten rest of
	// m_current, whether a data write was refused since the last room
	// event, and where that event goes.
	size_t m_queuedBytes = 0;
	bool m_dataRefused = false;
	wxEvtHandler* m_writeRoomHandler = nullptr;
	// Under the queue lock: a datagram was queued, so writes are paced.
	bool m_paced = false;
	// Main thread, under the output lock: whether the current item was
	// taken while pacing; a paced item was written since the send queue was
	// last seen empty; when it was seen empty after that.
	bool m_currentPaced = false;
	bool m_awaitingDrain = false;
	uint64_t m_drainedAtMs = 0;
	std::unique_ptr<wxTimer> m_pacingTimer;
	std::recursive_mutex m_outputLock;
	std::vector<uint8_t> m_current;
	size_t m_currentPos = 0;
	bool m_hasCurrent = false;

	unsigned m_callDepth = 0;
	bool m_deletePending = false;

	bool m_waitingReply = false;
	bool m_waitingPayload = false;
	uint64_t m_waitingSince = 0;
	// The bridge took no more of the current write item (would block)
	// since then: a bridge that stops reading stalls the connection.
	bool m_outputBlocked = false;
	uint64_t m_outputBlockedSince = 0;
};
