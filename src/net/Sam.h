#pragma once

// One connection to the I2P router's SAM bridge (protocol version 3.0): the
// commands it writes, how it reads and dispatches the bridge's replies, and
// the state changes it reports to the socket that owns it.
//
// Every session, every pending STREAM ACCEPT and every outgoing STREAM
// CONNECT has a CSam of its own. Sessions are also registered by name, so
// that outgoing streams find the session they leave from.
//
// Owners receive wxSamEvents (event type wxEVT_SAM_STATE) synchronously,
// on the same call stack as the reply that caused them; a stream owner may
// throw CSam::SocketTransferred from its handler to take the bridge socket
// over as its data stream.

#include "base/I2PAddress.h"
#include "net/SamConnection.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

// The kind of a state change (carried by wxSamEvent, kept as the last state
// kind). Kinds 3 and 7 are not used.
enum SamStateKind {
	SAM_STATE_ERROR = 0,	// value: the SamErrorCode
	SAM_STATE_CONNECTED = 1,	// the TCP connection to the bridge is up
	SAM_STATE_HELLO_OK = 2,
	SAM_STATE_SESSION_CREATED = 4,
	SAM_STATE_NAMING_REPLY = 5,	// success or not: see the naming result
	SAM_STATE_DEST_GENERATED = 6,
	SAM_STATE_STREAM_OK = 8,
	SAM_STATE_DATAGRAM_RECEIVED = 9,
	SAM_STATE_READY = 10	// set by the owning socket, never raised
};

// Error codes. 8, 11, 13 and 16 are never raised by this system.
enum SamErrorCode {
	SAM_OK = 1,
	SAM_CANT_REACH_PEER = 2,
	SAM_DUPLICATED_DEST = 3,
	SAM_DUPLICATED_ID = 4,
	SAM_I2P_ERROR = 5,
	SAM_INVALID_KEY = 6,
	SAM_KEY_NOT_FOUND = 7,
	SAM_PEER_NOT_FOUND = 8,
	SAM_TIMEOUT = 9,
	SAM_UNKNOWN = 10,
	SAM_BAD_STYLE = 11,
	SAM_BAD_VERSION = 12,
	SAM_CALLBACKS_UNSET = 13,
	SAM_SOCKET_ERROR = 14,
	SAM_DATA_TOO_BIG = 15,
	SAM_PARSE_FAILED = 17,
	SAM_DISCONNECTED = 18
};

// The text of an error code ("Unknown error" for any code without one).
wxString SamErrorText(int code);

class wxSamEvent;
wxDECLARE_EVENT(wxEVT_SAM_STATE, wxSamEvent);

// A state change of a CSam; the event object is the CSam.
class wxSamEvent : public wxEvent {
public:
	explicit wxSamEvent(int kind = SAM_STATE_ERROR, int value = 1, const wxString& message = wxEmptyString);
	wxEvent* Clone() const override;

	int GetKind() const { return m_kind; }
	int GetValue() const { return m_value; }
	const wxString& GetMessage() const { return m_message; }

private:
	int m_kind;
	int m_value;
	wxString m_message;
};

// A datagram as received: its payload and its sender.
struct SamDatagram {
	std::vector<uint8_t> data;
	CI2PAddress source;

	uint32_t GetSize() const { return static_cast<uint32_t>(data.size()); }
};

class CSam : public CSamConnection {
public:
	// i2pd (2.45) reads a SAM connection into a buffer of 8192 bytes and
	// takes a DATAGRAM SEND only when its line and the whole payload are in
	// that buffer: a larger one ("Sent datagram size ... exceeds buffer")
	// leaves the connection deaf for good while its session stays
	// registered at the router. The Java router takes far more, so i2pd
	// sets the limit.
	static constexpr uint32_t BRIDGE_READ_BUFFER = 8192;
	// The longest DATAGRAM SEND line the node writes: "DATAGRAM SEND
	// DESTINATION=" (26), the 516-character destination, " SIZE=" (6), at
	// most four digits and the line feed: 553 bytes.
	static constexpr uint32_t MAX_DATAGRAM_SEND_LINE = 26 + CI2PAddress::TEXT_LENGTH + 6 + 4 + 1;
	// Largest datagram DatagramSend takes: 8192 - 553 = 7639 bytes, the
	// largest payload measured to pass i2pd with the node's command line.
	static constexpr uint32_t MAX_DATAGRAM_SIZE = BRIDGE_READ_BUFFER - MAX_DATAGRAM_SEND_LINE;
	// Largest SIZE= of a reply that is read; beyond it the connection
	// cannot be followed.
	static constexpr uint32_t MAX_REPLY_PAYLOAD = 65536;
	// A ready datagram session asks nothing of the bridge, so a connection
	// that the bridge stopped reading (i2pd keeps taking its bytes and
	// drops them) would never be noticed. When the bridge has answered
	// nothing for this long, the session's connection asks NAMING LOOKUP
	// NAME=ME; without a reply within the bridge time-out the connection
	// fails with Timeout and the session is replaced like any lost one.
	static constexpr uint64_t LIVENESS_PROBE_INTERVAL_MS = 180000;

	// destinationKey: what SESSION CREATE sends, normally a stored private
	// key; empty when a key is to be generated first (DestGenerate).
	CSam(const wxString& destinationKey, const wxString& options);
	~CSam() override;

	// "Tolvo_" and the first 10 characters of the key.
	static wxString MakeSessionId(const wxString& destinationKey);
	// The id this connection's session goes by: the one SESSION CREATE
	// used, or the one set for a stream of a session, else MakeSessionId of
	// the key.
	wxString GetSessionId() const { return m_sessionId.empty() ? MakeSessionId(m_destinationKey) : m_sessionId; }
	// A stream leaves from a session under that session's id.
	void SetSessionId(const wxString& id) { m_sessionId = id; }
	// A session id for a new SESSION CREATE with this key: MakeSessionId of
	// the key the first time in this process, then with "_" and eight
	// random hexadecimal digits appended. A router may keep a session of a connection that stopped
	// answering (answering DUPLICATED_ID to its id), so no id is used twice.
	static wxString ClaimSessionId(const wxString& destinationKey);

	// ---- commands. A command that cannot be written safely (a key or name
	// with characters that would change the line) raises an error instead.
	void SendHello();
	void CreateDatagramSession();
	void CreateStreamSession();
	// Accepts the next incoming stream of the stream session with that id.
	void StreamAccept(const wxString& sessionId);
	void StreamConnect(const CI2PAddress& destination);
	void DestGenerate();
	void NamingLookup(const wxString& name);
	// What DatagramSend returns when the write queue is full: nothing was
	// queued; the datagram may be offered again once the connection's room
	// event came (CSamConnection::QueueDataWrite).
	static constexpr int DATAGRAM_QUEUE_FULL = -1;
	// SAM_OK when queued; SAM_DATA_TOO_BIG for a size of 0 or above
	// MAX_DATAGRAM_SIZE (nothing queued); SAM_INVALID_KEY for a destination
	// without its 516-character text; SAM_SOCKET_ERROR when the write failed
	// at once (synchronous mode). Callable from any thread.
	int DatagramSend(const CI2PAddress& destination, const void* data, uint32_t size);

	// ---- state reporting
	// Stores the state; unless synchronous, the owner processes a wxSamEvent
	// with it at once.
	void RaiseState(int kind, const wxString& message, int value) override;
	// Kind 0 with the code as value and the message (the code's text when
	// empty), a log line, then OnError.
	void RaiseError(int code, const wxString& message) override;
	// Closes the connection unless the last state kind is 0; then sets it to 0.
	virtual void OnError(int code);

	// ---- what the replies brought
	const wxString& GetDestinationKey() const { return m_destinationKey; }
	const wxString& GetOptions() const { return m_options; }
	const wxString& GetPublicDestinationText() const { return m_publicDestination; }
	void SetPublicDestinationText(const wxString& text) { m_publicDestination = text; }
	const wxString& GetGeneratedPrivateKey() const { return m_generatedPrivateKey; }
	const wxString& GetGeneratedPublicDestination() const { return m_generatedPublicDestination; }
	const wxString& GetNamingName() const { return m_namingName; }
	const wxString& GetNamingMessage() const { return m_namingMessage; }
	int GetNamingResult() const { return m_namingResult; }
	const CI2PAddress& GetNamingValue() const { return m_namingValue; }
	// The held datagram, handed over; what is left is empty with the null
	// source.
	SamDatagram TakeDatagram();

	// ---- ownership
	wxEvtHandler* GetOwner() const { return m_owner; }
	int GetReferenceCount() const { return m_referenceCount; }
	const wxString& GetRegistryKey() const { return m_registryKey; }

	// ---- the session registry (net/SamSessionRegistry.h)
	// A new registered session with the owner and one reference; none when
	// the name is taken. An empty name registers under "temp_N" and leaves
	// the destination key empty, so that a key is generated first.
	static CSam* CreateSession(const wxString& name, const wxString& options, wxEvtHandler* owner);
	// The session of that name (the first by key for the empty name), with
	// one more reference; none when there is none.
	static CSam* FindSession(const wxString& name);
	// The destination key becomes newKey; a registered session moves to it.
	static void RenameSession(CSam* sam, const wxString& newKey);
	static void AttachOwner(CSam* sam, wxEvtHandler* owner);
	// One reference less (and no owner when it was the owner); at none the
	// session leaves the registry and the CSam is closed and deleted.
	static void ReleaseSession(CSam* sam, wxEvtHandler* owner);

	// Checks a HELLO line: kind 2 for "HELLO REPLY RESULT=OK VERSION=3.0"
	// right after connecting; otherwise throws CSam::exception (12 for
	// another reply, 14 for a HELLO that was not asked for).
	void CheckHelloReply(const char* line);

	// The periodic check: the liveness probe of a quiet ready datagram
	// session (LIVENESS_PROBE_INTERVAL_MS).
	void OnPeriodicCheck(uint64_t nowMs) override;
	// Liveness probes written so far.
	unsigned GetProbeCount() const { return m_probes; }

protected:
	ParseResult ParseLine(const char* line, size_t length) override;
	void OnSocketTransferred() override;
	// A SESSION CREATE may wait for the router's tunnels: it has the
	// session-creation limit; everything else the bridge time-out.
	uint32_t GetWaitLimit() const override;

private:
	friend class CSamSessionRegistry;

	// Requests that expect a reply, in the order they were sent.
	enum Request {
		REQUEST_HELLO,
		REQUEST_SESSION,
		REQUEST_NAMING,
		REQUEST_DEST,
		REQUEST_STREAM,
		REQUEST_PROBE	// the liveness probe: its NAMING REPLY is no state
	};

	void SendRequest(Request request, const wxString& command);
	void SendSessionCreate(const wxString& style);
	// Whether the oldest outstanding request is this one; removes it.
	bool TakeRequest(Request request);
	void SplitLine(const char* line, size_t length);
	ParseResult Dispatch(const char* line);
	ParseResult OnSessionStatus();
	ParseResult OnNamingReply();
	ParseResult OnStreamStatus(const char* line);
	ParseResult OnDatagramReceived(const char* line);
	ParseResult OnDestReply(const char* line);
	ParseResult NotAskedFor();
	// The value of a key of the parsed line; null when absent.
	const std::string* Value(const char* key) const;
	wxString MessageValue() const;

	wxString m_destinationKey;
	wxString m_sessionId;
	wxString m_options;
	wxString m_publicDestination;
	wxString m_generatedPrivateKey;
	wxString m_generatedPublicDestination;
	wxString m_namingName;
	wxString m_namingMessage;
	int m_namingResult = 0;
	CI2PAddress m_namingValue;
	SamDatagram m_datagram;

	std::deque<Request> m_requests;
	// The session is a datagram session; when the bridge last answered a
	// request (NowMs); probes sent.
	bool m_datagramSession = false;
	uint64_t m_lastAnswerMs = 0;
	unsigned m_probes = 0;

	// The line being dispatched and its payload.
	std::string m_command;
	std::string m_sub;
	std::map<std::string, std::string> m_keys;
	std::vector<uint8_t> m_payload;
	bool m_payloadPending = false;

	wxString m_registryKey;
	wxEvtHandler* m_owner = nullptr;
	int m_referenceCount = 0;
};
