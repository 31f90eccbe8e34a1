/*
 * Runs one wxSocketClient connection to the bridge: socket events enter at OnSocketEvent, input is
 * cut at line feeds and passed to ParseLine, and output leaves from a queue of whole items.
 * Writers append under m_queueLock and, unless the connection is synchronous, post an output event
 * to the connection itself, so that the event loop does the writing. Read failures and parser
 * errors travel as exceptions to the entry points, OnSocketEvent or ReadAndParseLine, which report
 * them through RaiseError. Synchronous mode shares ParseLine and the queue but waits for its
 * input. CheckTimeouts walks the set of live connections and gives up those whose bridge has been
 * silent or has taken no data for too long.
 */
#include "net/SamConnection.h"

#include "base/Platform.h"
#include "net/Sam.h"

#include <wx/app.h>
#include <wx/thread.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace {

// Client data of the output event a connection posts to itself.
char s_selfOutputMarker[] = "perso";

// Settings shared by the whole process and guarded by lock. A connection copies host and port when
// it is constructed, so a new address reaches connections made later; the two time-outs are read
// afresh at each use and so apply to existing connections as well.
struct BridgeSettings {
	std::mutex lock;
	wxString host = wxT("127.0.0.1");
	uint16_t port = 7656;
	wxString sessionOptions;
	uint32_t timeoutMs = CSamConnection::DEFAULT_BRIDGE_TIMEOUT_MS;
	uint32_t sessionCreateTimeoutMs = CSamConnection::DEFAULT_SESSION_CREATE_TIMEOUT_MS;
};

// A function-local static is built on first use, and C++ makes that step thread-safe, so code
// running during static initialization can use the settings too.
BridgeSettings& Settings()
{
	static BridgeSettings settings;
	return settings;
}

// Every connection that exists, for the periodic time-out check.
struct LiveSet {
	std::mutex lock;
	// Pointers without ownership: the constructor inserts, the destructor erases. Whoever reads
	// the set outside the lock has to look a pointer up again before using it.
	std::set<CSamConnection*> connections;
};

LiveSet& Live()
{
	static LiveSet live;
	return live;
}

// The static helpers log through the session area.
const CSamLogged& SettingsLog()
{
	static const CSamLogged logged(SAM_AREA_SESSION);
	return logged;
}

bool HasAny(const wxString& text, const wxString& characters)
{
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		if (characters.Find(*it) != wxNOT_FOUND) {
			return true;
		}
	}
	// A NUL counts as a hit for every caller. It could not be listed in characters, because a
	// literal converted to wxString ends at its first NUL.
	return text.find(wxUniChar(0)) != wxString::npos;
}

bool IsNickname(const wxString& key)
{
	return key == wxT("inbound.nickname") || key == wxT("outbound.nickname");
}

// Keeps ASCII letters, digits, "_", "." and "-" and drops the rest: "My node #1" becomes
// "Mynode1". The result can be empty, which the caller has to handle.
wxString NicknameCharacters(const wxString& value)
{
	wxString kept;
	for (wxString::const_iterator it = value.begin(); it != value.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.'
			|| c == '-') {
			kept << static_cast<char>(c);
		}
	}
	return kept;
}

// A decimal port number 1 to 65535, nothing else.
bool ParsePort(const wxString& text, uint16_t& port)
{
	// Five digits at most keep value at 99999 or below, so the sum cannot overflow before the
	// range test. Leading zeros pass: "00080" gives 80. On failure port keeps its old value, which
	// SetSamOptions relies on.
	if (text.empty() || text.length() > 5) {
		return false;
	}
	unsigned long value = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		if (c < '0' || c > '9') {
			return false;
		}
		value = value * 10 + (c - '0');
	}
	if (value == 0 || value > 65535) {
		return false;
	}
	port = static_cast<uint16_t>(value);
	return true;
}

wxSocketError ErrorOf(const wxSocketBase& socket)
{
	// LastError may still hold the code of an earlier operation, so it is consulted only when
	// Error says that the last one failed.
	return socket.Error() ? socket.LastError() : wxSOCKET_NOERROR;
}

// Would-block is the ordinary answer of a no-wait socket with nothing to read or no room to write,
// so it does not count as a failure.
bool IsFailure(wxSocketError error)
{
	return error != wxSOCKET_NOERROR && error != wxSOCKET_WOULDBLOCK;
}

} // namespace

wxString SocketErrorText(int error)
{
	switch (error) {
		case wxSOCKET_NOERROR: return wxT("No error happened.");
		case wxSOCKET_INVOP: return wxT("Invalid operation.");
		case wxSOCKET_IOERR: return wxT("Input/Output error.");
		case wxSOCKET_INVADDR: return wxT("Invalid address passed to wxSocket.");
		case wxSOCKET_INVSOCK: return wxT("Invalid socket (uninitialized).");
		case wxSOCKET_NOHOST: return wxT("No corresponding host.");
		case wxSOCKET_INVPORT: return wxT("Invalid port.");
		case wxSOCKET_WOULDBLOCK: return wxT("The socket is non-blocking and the operation would block.");
		case wxSOCKET_TIMEDOUT: return wxT("The timeout for this operation expired.");
		case wxSOCKET_MEMERR: return wxT("Memory exhausted.");
		default: return wxT("Unknown socket error.");
	}
}

CSamConnection::exception::exception(int code, const wxString& text)
	: m_code(code), m_text(text), m_what(text.ToStdString())
{
}

// ---- settings ---------------------------------------------------------------

void CSamConnection::SetBridgeAddress(const wxString& host, uint16_t port)
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	settings.host = host;
	settings.port = port;
}

wxString CSamConnection::GetBridgeHost()
{
	// The copy is made while the lock is held, so the caller's text is not affected by a later
	// SetBridgeAddress.
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	return settings.host;
}

uint16_t CSamConnection::GetBridgePort()
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	return settings.port;
}

void CSamConnection::SetSessionOptionText(const wxString& text)
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	settings.sessionOptions = text;
}

wxString CSamConnection::GetSessionOptionText()
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	return settings.sessionOptions;
}

void CSamConnection::SetBridgeTimeout(uint32_t milliseconds)
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	settings.timeoutMs = milliseconds;
}

uint32_t CSamConnection::GetBridgeTimeout()
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	return settings.timeoutMs;
}

void CSamConnection::SetSessionCreateTimeout(uint32_t milliseconds)
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	settings.sessionCreateTimeoutMs = milliseconds;
}

uint32_t CSamConnection::GetSessionCreateTimeout()
{
	BridgeSettings& settings = Settings();
	std::lock_guard<std::mutex> lock(settings.lock);
	// Session creation gets at least the ordinary limit: with 60000 stored for it and a bridge
	// time-out of 90000, the result is 90000.
	return std::max(settings.sessionCreateTimeoutMs, settings.timeoutMs);
}

// Returns each accepted option as a blank, the key, "=" and the value, ready to be appended to a
// command. For example, inbound.nickname "my node" and inbound.length "2" give " inbound.length=2
// inbound.nickname=mynode". An empty list gives an empty text, and a bad option is left out
// without affecting the others.
wxString CSamConnection::BuildSessionOptionText(const SamOptionList& options)
{
	// The map puts the options in key order, so the same options give the same text whatever their
	// order in the list. When a key occurs twice, the later value replaces the earlier one.
	std::map<wxString, wxString> sorted;
	for (const auto& option : options) {
		sorted[option.first] = option.second;
	}
	wxString text;
	for (const auto& option : sorted) {
		const wxString& key = option.first;
		wxString value = option.second;
		if (key.empty() || HasAny(key, wxT(" \t\r\n\"="))) {
			SettingsLog().SamLog(SAM_LOG_CRITICAL, wxT("Dropping a session option whose key holds a blank, a line break, a quotation mark or \"=\""));
			continue;
		}
		// Blanks are allowed in a value because it is quoted below. A line break would end the
		// command line early, and a quotation mark would end the quoted value, as nothing here
		// escapes it.
		if (HasAny(value, wxT("\r\n\""))) {
			SettingsLog().SamLog(SAM_LOG_CRITICAL, wxT("Dropping the session option ") + key
				+ wxT(": its value holds a line break or a quotation mark"));
			continue;
		}
		// Nicknames are reduced to plain characters before the blank test below, so they are never
		// quoted.
		if (IsNickname(key)) {
			value = NicknameCharacters(value);
			if (value.empty()) {
				SettingsLog().SamLog(SAM_LOG_CRITICAL, wxT("Dropping the session option ") + key + wxT(": empty nickname"));
				continue;
			}
		}
		if (value.find_first_of(wxT(" \t")) != wxString::npos) {
			value = wxT("\"") + value + wxT("\"");
		}
		text << wxT(" ") << key << wxT("=") << value;
	}
	return text;
}

void CSamConnection::SetSamOptions(const SamOptionList& tunnelOptions, const SamOptionList& routerProperties)
{
	SetSessionOptionText(BuildSessionOptionText(tunnelOptions));

	// Starting from the current address means that a property which is missing or refused leaves
	// that half of the address as it was. If a property is repeated, the last valid one wins.
	wxString host = GetBridgeHost();
	uint16_t port = GetBridgePort();
	for (const auto& property : routerProperties) {
		if (property.first == wxT("sam.host")) {
			if (property.second.empty() || HasAny(property.second, wxT(" \t\r\n\""))) {
				SettingsLog().SamLog(SAM_LOG_CRITICAL, wxT("Ignoring an invalid sam.host"));
			} else {
				host = property.second;
			}
		} else if (property.first == wxT("sam.tcp.port")) {
			if (!ParsePort(property.second, port)) {
				SettingsLog().SamLog(SAM_LOG_CRITICAL, wxT("Ignoring an invalid sam.tcp.port: ") + property.second);
			}
		}
	}
	SetBridgeAddress(host, port);
}

// Accepts one line feed, and only as the last character: "HELLO\n" passes, while "HELLO\r\n" and
// "A\nB" do not. A NUL anywhere is refused as well, through HasAny. Otherwise text taken from a
// key or name could start a second command.
bool CSamConnection::IsSafeCommandLine(const wxString& command)
{
	wxString body = command;
	if (body.EndsWith(wxT("\n"))) {
		body.RemoveLast();
	}
	return !HasAny(body, wxT("\r\n"));
}

// ---- life -------------------------------------------------------------------

CSamConnection::CSamConnection()
	: CSamLogged(SAM_AREA_SESSION), m_bridgeHost(GetBridgeHost()), m_bridgePort(GetBridgePort())
{
	std::memset(m_line, 0, sizeof(m_line));
	// Both kinds of event arrive at this object: SetSocket makes it the event handler of the
	// sockets it creates, and SchedulePacedOutput creates the timer with it as owner.
	Bind(wxEVT_SOCKET, &CSamConnection::OnSocketEvent, this);
	Bind(wxEVT_TIMER, &CSamConnection::OnPacingTimer, this);
	// Creates an own, still unconnected socket; ConnectToBridge makes the connection later.
	SetSocket(nullptr);
	LiveSet& live = Live();
	std::lock_guard<std::mutex> lock(live.lock);
	live.connections.insert(this);
}

CSamConnection::~CSamConnection()
{
	{
		// Leaving the set comes first, so that CheckTimeouts no longer finds an object that is
		// being taken apart. The inner block releases the lock before Close runs.
		LiveSet& live = Live();
		std::lock_guard<std::mutex> lock(live.lock);
		live.connections.erase(this);
	}
	Close();
	SamLog(SAM_LOG_TRACE, wxString::Format(wxT("SAM %lx deleted"), static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this))));
}

void CSamConnection::DeleteWhenUnused()
{
	// With no guarded call on the stack the object goes at once, and the caller must not touch it
	// afterwards. Otherwise one of its own methods is still running, perhaps the one whose event
	// led here, and would return into freed memory; the wish is then just noted.
	if (m_callDepth == 0) {
		delete this;
	} else {
		m_deletePending = true;
	}
}

size_t CSamConnection::GetLiveCount()
{
	LiveSet& live = Live();
	std::lock_guard<std::mutex> lock(live.lock);
	return live.connections.size();
}

// With a socket, borrows it: it keeps the event handler it came with and is not destroyed here.
// With null, creates a socket that this object owns. A previous socket is destroyed if it was
// owned and merely dropped if it was borrowed.
void CSamConnection::SetSocket(wxSocketClient* socket)
{
	if (m_socket != nullptr && !m_borrowed) {
		// Destroy may delay the real deletion while events are pending, so notification is
		// switched off first to keep the old socket from producing more of them.
		m_socket->Notify(false);
		m_socket->Destroy();
	}
	if (socket != nullptr) {
		m_socket = socket;
		m_borrowed = true;
	} else {
		m_socket = new wxSocketClient(wxSOCKET_NOWAIT);
		m_socket->SetEventHandler(*this);
		m_borrowed = false;
	}
	// Never waits, so never runs the event loop from inside a read or a
	// write (wxWidgets 3 refuses no-wait combined with block).
	m_socket->SetFlags(wxSOCKET_NOWAIT);
	// Each new socket starts event-driven, so synchronous mode has to be chosen again after a
	// change of socket.
	m_synchronous = false;
	m_socket->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	m_socket->Notify(true);
}

// The first call does the work, and m_closed makes later ones, such as the destructor's, return at
// once. A closed connection cannot be used again: ConnectToBridge answers with an error.
void CSamConnection::Close()
{
	if (m_closed) {
		return;
	}
	m_closed = true;
	m_lastKind = SAM_STATE_ERROR;
	m_connecting = false;
	if (m_pacingTimer) {
		m_pacingTimer->Stop();
	}
	m_waitingReply = false;
	m_waitingPayload = false;
	m_outputBlocked = false;
	if (m_socket != nullptr && !m_borrowed) {
		m_socket->Notify(false);
		m_socket->Destroy();
		m_socket = nullptr;
		SamLog(SAM_LOG_NOTICE, wxT("Main session connection closed"));
	} else {
		m_socket = nullptr;
		SamLog(SAM_LOG_NOTICE, wxT("Client connection closed by SAM"));
	}
}

void CSamConnection::OnSessionDied()
{
	SamLog(SAM_LOG_CRITICAL, wxT("SAM session just died"));
}

// ---- connecting -------------------------------------------------------------

void CSamConnection::ConnectToBridge()
{
	const CallGuard guard(*this);
	// Ends in one of three ways: connected at once, in which case OnConnected is called directly;
	// under way, to be finished by a connection event, a lost event or CheckTimeout; or failed at
	// once with an error state.
	if (m_closed || m_socket == nullptr) {
		RaiseError(SAM_SOCKET_ERROR, wxT("Sam server is unreachable"));
		return;
	}
	wxIPV4address address;
	if (!address.Hostname(m_bridgeHost) || !address.Service(m_bridgePort)) {
		RaiseError(SAM_SOCKET_ERROR, wxT("Sam server is unreachable"));
		return;
	}
	// Whole seconds, at least one: the blocking waits of synchronous mode.
	m_socket->SetTimeout(std::max<long>(1, static_cast<long>((GetBridgeTimeout() + 999) / 1000)));
	// Must be set before Connect, because OnConnected ignores a call made while no connect is
	// under way.
	m_connecting = true;
	NoteBridgeActivity();
	if (m_socket->Connect(address, m_synchronous)) {
		OnConnected();
		return;
	}
	// In event-driven mode a false result with would-block means that the attempt goes on. In
	// synchronous mode Connect has already waited, so false is final.
	if (m_synchronous || IsFailure(m_socket->LastError())) {
		// Nothing will follow: no event comes for a connect that failed at once.
		m_connecting = false;
		RaiseError(SAM_SOCKET_ERROR, wxT("Sam server is unreachable"));
	}
}

void CSamConnection::OnConnected()
{
	const CallGuard guard(*this);
	// Drops a second announcement of the same connection, for instance an event that arrives after
	// Connect succeeded directly. Without it SAM_STATE_CONNECTED could be raised twice.
	if (!m_connecting) {
		return;
	}
	m_connecting = false;
	NoteBridgeActivity();
	if (TransportConnected()) {
		// Commands and datagrams are small writes that wait for an answer:
		// send them at once instead of holding them back for more data.
		const int noDelay = 1;
		m_socket->SetOption(IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
		RaiseState(SAM_STATE_CONNECTED, wxEmptyString, 1);
	} else {
		RaiseError(SAM_SOCKET_ERROR, wxT("Connexion to server received, but socket is not connected"));
	}
}

// ---- events -----------------------------------------------------------------

void CSamConnection::OnSocketEvent(wxSocketEvent& event)
{
	const CallGuard guard(*this);
	// The event that AddWriteItem posts names no socket, so it is recognized by the address of the
	// marker, not by its text.
	const bool selfOutput = event.GetClientData() == s_selfOutputMarker;
	if (m_closed || (!selfOutput && (m_socket == nullptr || event.GetSocket() != m_socket))) {
		return;	// a stale event of a socket this connection no longer uses
	}
	switch (event.GetSocketEvent()) {
		case wxSOCKET_INPUT:
			SamLog(SAM_LOG_TRACE, wxT("SAM has detected incoming data from the I2P router"));
			try {
				sam_handle_input_reentrant();
			} catch (const ErrorInReading&) {
				// Logged where it happened; the lost event follows.
			} catch (const SocketTransferred&) {
				// The stream's owner took the socket from inside its state handler. The exception
				// is the regular way out of the parser here, so no error is raised.
				HandOver();
			} catch (const exception& e) {
				// The exception left FinishLine while the step was still INPUT_IN_PARSER. Without
				// this reset the next input event would parse the same line again.
				m_inputStep = INPUT_NEW_LINE;
				RaiseError(e.GetCode(), e.GetText());
			} catch (const CVeskException& e) {
				m_inputStep = INPUT_NEW_LINE;
				RaiseError(SAM_PARSE_FAILED, wxT("Failed parsing input from SAM: ") + e.GetDescription());
			} catch (const std::exception& e) {
				m_inputStep = INPUT_NEW_LINE;
				RaiseError(SAM_PARSE_FAILED, wxT("Failed parsing input from SAM: ") + wxString::FromUTF8(e.what()));
			}
			break;
		case wxSOCKET_OUTPUT:
			SamLog(SAM_LOG_TRACE, wxT("SAM socket output buffer available"));
			try {
				sam_handle_output();
			} catch (const ErrorInWriting&) {
				SamLog(SAM_LOG_ERROR, wxT("SAM failed to write on its socket"));
			}
			break;
		case wxSOCKET_CONNECTION:
			SamLog(SAM_LOG_NOTICE, wxT("SAM socket connection event"));
			OnConnected();
			break;
		case wxSOCKET_LOST:
			SamLog(SAM_LOG_NOTICE, wxT("SAM has lost its connection with the I2P router"));
			// A connect attempt can end with this event too. Clearing the flag keeps CheckTimeout
			// from later reporting the ended attempt as timed out.
			m_connecting = false;
			// A connection already in error has reported its end.
			if (IsActive()) {
				RaiseError(SAM_DISCONNECTED, wxEmptyString);
			}
			break;
		default:
			break;
	}
}

void CSamConnection::HandOver()
{
	// Bytes read past the status line (the stream's first data) are back in
	// the socket; no new data will announce them to the stream's owner.
	if (m_pushedBack > 0) {
		// Has to come before m_socket is dropped, since the notification goes out through that
		// pointer.
		TransportNotifyInput();
		m_pushedBack = 0;
	}
	// The socket is forgotten without Destroy: it stays open and now belongs to whoever took it
	// over.
	m_socket = nullptr;
	m_borrowed = false;
	OnSocketTransferred();
}

// ---- input ------------------------------------------------------------------

void CSamConnection::NoteBridgeActivity()
{
	// Restarted by arriving bytes as well as by new waits, so the limits measure silence and not
	// the total length of a transfer.
	m_waitingSince = GetMillisecondTicks();
}

void CSamConnection::SetWaitingForReply(bool waiting)
{
	// Restarting the clock here keeps a time stamp from long ago from ending a new wait at the
	// next check.
	m_waitingReply = waiting;
	NoteBridgeActivity();
}

void CSamConnection::sam_handle_input_reentrant()
{
	const CallGuard guard(*this);
	// Handles as many lines as have arrived. The conditions are tested again after each line,
	// because the handler of a reply may have closed the connection, put it in error or turned it
	// into a stream.
	while (IsActive() && !m_closed && !m_inputStopped) {
		// An earlier ParseLine returned PARSE_MORE, so the next bytes are payload of the line
		// still held in m_line. They must reach ReadPayload and not be searched for a line feed.
		if (m_inputStep == INPUT_IN_PARSER) {
			if (!FinishLine()) {
				return;
			}
			continue;
		}
		if (m_inputStep == INPUT_NEW_LINE) {
			m_line[0] = 0;
			m_lineLength = 0;
			m_inputStep = INPUT_PARTIAL;
		}
		if (!TransportReady()) {
			SamLog(SAM_LOG_CRITICAL, wxT("sam_handle_input_reentrant() buf full"));
			m_inputStep = INPUT_NEW_LINE;
			return;
		}
		const bool discarding = m_inputStep == INPUT_DISCARD;
		// While discarding, each read overwrites the buffer from its start, as nothing of the line
		// is kept; otherwise it appends to the part already received.
		char* const target = discarding ? m_line : m_line + m_lineLength;
		const uint32_t room = static_cast<uint32_t>(discarding ? LINE_BUFFER_SIZE : LINE_BUFFER_SIZE - m_lineLength);
		wxSocketError error = wxSOCKET_NOERROR;
		const uint32_t count = std::min(room, TransportRead(target, room, error));
		if (IsFailure(error)) {
			SamLog(SAM_LOG_CRITICAL, wxT("Read(p,1) failed. wxSOCKET error : ") + SocketErrorText(error));
			if (!m_closed) {
				OnSessionDied();
			}
			m_inputStep = INPUT_NEW_LINE;
			throw ErrorInReading();
		}
		// Nothing more has arrived. The partial line and the step stay as they are, and the next
		// input event continues from there.
		if (count == 0) {
			return;
		}
		NoteBridgeActivity();
		const char* const newline = static_cast<const char*>(std::memchr(target, '\n', count));
		if (discarding) {
			// The line feed ends the overlong reply. Bytes behind it go back to the socket and are
			// read again as the start of a fresh line.
			if (newline != nullptr) {
				const uint32_t used = static_cast<uint32_t>(newline - target) + 1;
				if (used < count) {
					TransportUnread(target + used, count - used);
				}
				m_inputStep = INPUT_NEW_LINE;
			}
			continue;
		}
		if (newline == nullptr) {
			m_lineLength += count;
			m_line[m_lineLength] = 0;
			SamLog(SAM_LOG_TRACE, wxString::Format(wxT("sam_handle_input_reentrant : %u remaining in buffer, "),
				static_cast<unsigned>(LINE_BUFFER_SIZE - m_lineLength)));
			SamLogDump(SAM_LOG_TRACE, wxT("*RR* (sam_handle_input_reentrant)"), m_line, m_lineLength);
			if (m_lineLength < LINE_BUFFER_SIZE) {
				return;	// the rest of the line comes with a later event
			}
			// No reply is this long: drop it up to its line feed, so that its
			// tail is never taken for a reply of its own.
			SamLog(SAM_LOG_CRITICAL, wxT("sam_handle_input_reentrant() buf full"));
			m_inputStep = INPUT_DISCARD;
			continue;
		}
		// Counts the line feed. If a first read brings 30 bytes with the line feed at index 19,
		// used is 20, the line has 19 characters and 10 bytes are pushed back. A carriage return
		// at index 18 would shorten the line to 18.
		const uint32_t used = static_cast<uint32_t>(newline - target) + 1;
		m_lineLength += used - 1;
		m_line[m_lineLength] = 0;
		if (m_lineLength > 0 && m_line[m_lineLength - 1] == '\r') {
			m_line[--m_lineLength] = 0;
		}
		// The surplus goes back to the socket instead of staying in m_line, because its reader may
		// be another one: ReadPayload for the payload of this line, or the new owner of a
		// transferred stream. Both read from the socket.
		m_pushedBack = count - used;
		if (m_pushedBack > 0) {
			TransportUnread(target + used, m_pushedBack);
		}
		SamLog(SAM_LOG_TRACE, wxString::Format(wxT("sam_handle_input_reentrant : %u remaining in buffer, "),
			static_cast<unsigned>(m_pushedBack)));
		SamLog(SAM_LOG_TRACE, wxT("*RR* (sam_handle_input_reentrant)") + wxString::FromUTF8(m_line, m_lineLength) + wxT("\n"));
		m_inputStep = INPUT_IN_PARSER;
		if (!FinishLine()) {
			return;
		}
	}
}

// Returns whether the input loop may go on to another line. PARSE_MORE leaves the step at
// INPUT_IN_PARSER, so the next event calls ParseLine with the same line again; each other result
// ends the line.
bool CSamConnection::FinishLine()
{
	const ParseResult result = ParseLine(m_line, m_lineLength);
	if (result == PARSE_MORE) {
		return false;
	}
	m_inputStep = INPUT_NEW_LINE;
	if (result == PARSE_FAILED) {
		return false;
	}
	if (m_inputStopped) {
		// The connection now carries a stream: what was read past the status
		// line belongs to the stream's owner.
		if (m_pushedBack > 0 && !m_closed) {
			TransportNotifyInput();
			m_pushedBack = 0;
		}
		return false;
	}
	return true;
}

void CSamConnection::WaitForSynchronousInput()
{
	if (!TransportWaitForInput()) {
		// Recorded before throwing, so that RaiseReadFailure can tell a time-out from a closed or
		// broken connection.
		m_lastReadError = wxSOCKET_TIMEDOUT;
		SamLog(SAM_LOG_CRITICAL, wxT("Read(p,1) failed. wxSOCKET error : ") + SocketErrorText(wxSOCKET_TIMEDOUT));
		throw ErrorInReading();
	}
}

// Collects size bytes over as many calls as it takes and returns how many are there so far; the
// payload is complete when that equals size. Calls for one payload must pass the same buffer and
// size, since m_payloadRead is the offset into it. With size 1000 and arrivals of 600 and 400 it
// returns 600, then 1000, and the offset is back at 0.
uint32_t CSamConnection::ReadPayload(uint8_t* buffer, uint32_t size)
{
	if (m_payloadRead >= size) {
		m_payloadRead = 0;
		m_waitingPayload = false;
		return size;
	}
	if (m_synchronous) {
		WaitForSynchronousInput();
	}
	wxSocketError error = wxSOCKET_NOERROR;
	const uint32_t missing = size - m_payloadRead;
	const uint32_t count = TransportReady() ? std::min(missing, TransportRead(buffer + m_payloadRead, missing, error))
		: 0;
	// Synchronous mode has just waited successfully for input, so an empty read there means that
	// the bridge closed the connection. In event-driven mode it means that nothing more has
	// arrived yet.
	if (IsFailure(error) || (m_synchronous && count == 0)) {
		m_payloadRead = 0;
		m_waitingPayload = false;
		m_lastReadError = error;
		SamLog(SAM_LOG_CRITICAL, wxT("Read() failed. wxSOCKET_ error : ") + SocketErrorText(error));
		if (!m_closed) {
			OnSessionDied();
		}
		throw ErrorInReading();
	}
	if (count > 0) {
		NoteBridgeActivity();
		// Pushed-back bytes are the first ones a read returns.
		m_pushedBack = count >= m_pushedBack ? 0 : m_pushedBack - count;
		if (SamShouldLog(SAM_LOG_TRACE)) {
			SamLogDump(SAM_LOG_TRACE,
				wxString::Format(wxT("*RR* (read2() read %u bytes)\n"), static_cast<unsigned>(count)),
				buffer + m_payloadRead, count);
		}
	}
	m_payloadRead += count;
	const uint32_t total = m_payloadRead;
	if (total == size) {
		m_payloadRead = 0;
		m_waitingPayload = false;
	} else {
		// The first incomplete call starts the clock even when it brought no bytes; later calls
		// leave it alone unless data came, so a stalled payload does time out.
		if (!m_waitingPayload) {
			NoteBridgeActivity();
		}
		m_waitingPayload = true;
	}
	return total;
}

int CSamConnection::sam_read1()
{
	// Returns the length of the line without its line ending, -1 when the socket is not connected,
	// or LINE_BUFFER_SIZE when the buffer filled without a line feed. A proper line has at most
	// LINE_BUFFER_SIZE - 1 characters, so the last value is unambiguous.
	std::memset(m_line, 0, sizeof(m_line));
	m_lineLength = 0;
	if (!TransportConnected()) {
		SamLog(SAM_LOG_CRITICAL, wxT("Cannot read from SAM because the SAM connection is closed"));
		OnSessionDied();
		return -1;
	}
	// One byte at a time, so nothing behind the line feed is consumed and nothing has to be pushed
	// back. Each byte has the full bridge time-out of its own.
	for (size_t length = 0; length < LINE_BUFFER_SIZE; ++length) {
		WaitForSynchronousInput();
		wxSocketError error = wxSOCKET_NOERROR;
		const uint32_t count = TransportRead(&m_line[length], 1, error);
		if (IsFailure(error)) {
			m_lastReadError = error;
			SamLog(SAM_LOG_CRITICAL, wxT("Read(p,1) failed. wxSOCKET error : ") + SocketErrorText(error));
			throw ErrorInReading();
		}
		if (count == 0) {
			// Readable but without a byte is how a closed connection shows itself. "No error" is
			// the code RaiseReadFailure turns into SAM_DISCONNECTED.
			m_lastReadError = wxSOCKET_NOERROR;
			SamLog(SAM_LOG_NOTICE, wxT("Connection closed by the SAM host"));
			throw ErrorInReading();
		}
		if (m_line[length] == '\n') {
			m_line[length] = 0;
			if (length > 0 && m_line[length - 1] == '\r') {
				m_line[--length] = 0;
			}
			m_lineLength = length;
			SamLog(SAM_LOG_TRACE, wxT("*RR* (read1)") + wxString::FromUTF8(m_line, length) + wxT("\n"));
			return static_cast<int>(length);
		}
	}
	SamLog(SAM_LOG_CRITICAL, wxT("sam_read1() buf full"));
	m_line[LINE_BUFFER_SIZE - 1] = 0;
	m_lineLength = LINE_BUFFER_SIZE - 1;
	return static_cast<int>(LINE_BUFFER_SIZE);
}

void CSamConnection::RaiseReadFailure()
{
	if (m_lastReadError == wxSOCKET_TIMEDOUT) {
		RaiseError(SAM_TIMEOUT, wxT("The SAM bridge did not answer in time"));
	} else if (m_lastReadError == wxSOCKET_NOERROR) {
		RaiseError(SAM_DISCONNECTED, wxEmptyString);
	} else {
		RaiseError(SAM_SOCKET_ERROR, wxT("Read from the SAM bridge failed: ") + SocketErrorText(m_lastReadError));
	}
}

bool CSamConnection::ReadAndParseLine()
{
	// The synchronous counterpart of the input event: handles one reply and returns true when it
	// was parsed completely. The failures caught below are raised as error states, and the result
	// is then false.
	const CallGuard guard(*this);
	if (!IsActive() || m_closed) {
		return false;
	}
	try {
		const int length = sam_read1();
		if (length < 0) {
			RaiseError(SAM_DISCONNECTED, wxEmptyString);
			return false;
		}
		if (static_cast<size_t>(length) >= LINE_BUFFER_SIZE) {
			// The rest of such a line cannot be told from the next reply.
			RaiseError(SAM_PARSE_FAILED, wxT("SAM reply longer than 2048 bytes"));
			return false;
		}
		ParseResult result = ParseLine(m_line, m_lineLength);
		// Blocking reads bring the whole payload or fail.
		while (result == PARSE_MORE && IsActive() && !m_closed) {
			result = ParseLine(m_line, m_lineLength);
		}
		return result == PARSE_DONE;
	} catch (const ErrorInReading&) {
		RaiseReadFailure();
	} catch (const exception& e) {
		RaiseError(e.GetCode(), e.GetText());
	} catch (const CVeskException& e) {
		RaiseError(SAM_PARSE_FAILED, wxT("Failed parsing input from SAM: ") + e.GetDescription());
	} catch (const std::exception& e) {
		RaiseError(SAM_PARSE_FAILED, wxT("Failed parsing input from SAM: ") + wxString::FromUTF8(e.what()));
	}
	return false;
}

// ---- output -----------------------------------------------------------------

bool CSamConnection::QueueWrite(const wxString& command, const void* payload, size_t length)
{
	// Commands are not subject to the queue limit, so they are accepted even while data is being
	// refused. False means an unsafe line or, in synchronous mode, a failed write.
	return AddWriteItem(command, payload, length, false) == WRITE_QUEUED;
}

CSamConnection::WriteResult CSamConnection::QueueDataWrite(const wxString& command, const void* payload, size_t length)
{
	return AddWriteItem(command, payload, length, true);
}

CSamConnection::WriteResult CSamConnection::AddWriteItem(const wxString& command, const void* payload, size_t length,
	bool bounded)
{
	// The payload is not checked: the bridge takes it by its length and not by line feeds, so it
	// may hold any bytes.
	if (!IsSafeCommandLine(command)) {
		SamLog(SAM_LOG_CRITICAL, wxT("Refused to send a SAM command holding a line break or a NUL"));
		return WRITE_FAILED;
	}
	const wxCharBuffer ascii = command.ToAscii();
	const size_t commandLength = ascii.length();
	// Built outside the lock: a refused item is rare, a copy under the lock
	// would hold up the main thread's output.
	std::vector<uint8_t> item(commandLength + (payload != nullptr ? length : 0));
	if (commandLength > 0) {
		std::memcpy(item.data(), ascii.data(), commandLength);
	}
	if (payload != nullptr && length > 0) {
		std::memcpy(item.data() + commandLength, payload, length);
	}
	bool refused = false;
	bool firstRefusal = false;
	size_t queued = 0;
	{
		std::lock_guard<std::mutex> lock(m_queueLock);
		// The test for a non-empty queue lets an item larger than the whole limit through once
		// nothing else waits; otherwise it would be refused for ever.
		if (bounded && m_queuedBytes > 0 && m_queuedBytes + item.size() > MAX_QUEUED_BYTES) {
			refused = true;
			// The notice is logged at the first refusal only. m_dataRefused stays set until
			// NoteBytesLeftQueue finds enough room, and it is also what makes that method announce
			// the room.
			firstRefusal = !m_dataRefused;
			m_dataRefused = true;
			queued = m_queuedBytes;
		} else {
			m_queuedBytes += item.size();
			m_queue.push_back(std::move(item));
			// Once a bounded item has been queued, pacing stays on for the connection and holds
			// for its later commands too.
			m_paced = m_paced || bounded;
		}
	}
	if (refused) {
		if (firstRefusal) {
			SamLog(SAM_LOG_NOTICE, wxString::Format(wxT("SAM write queue full (%u bytes waiting): data held back"),
				static_cast<unsigned>(queued)));
		}
		return WRITE_QUEUE_FULL;
	}
	if (m_synchronous) {
		try {
			sam_handle_output();
		} catch (const ErrorInWriting&) {
			return WRITE_FAILED;
		}
		return WRITE_QUEUED;
	}
	// QueueEvent may be called from any thread and takes ownership of the clone, so a datagram
	// queued by another thread is written when the event loop handles this event.
	wxSocketEvent event(wxID_ANY);
	event.m_event = wxSOCKET_OUTPUT;
	event.m_clientData = s_selfOutputMarker;
	QueueEvent(event.Clone());
	return WRITE_QUEUED;
}

size_t CSamConnection::GetQueuedBytes() const
{
	std::lock_guard<std::mutex> lock(m_queueLock);
	return m_queuedBytes;
}

void CSamConnection::SetWriteRoomHandler(wxEvtHandler* handler)
{
	// The handler is not owned and has to outlive its registration; null ends the announcements.
	std::lock_guard<std::mutex> lock(m_queueLock);
	m_writeRoomHandler = handler;
}

void CSamConnection::NoteBytesLeftQueue(size_t count)
{
	wxEvtHandler* handler = nullptr;
	{
		std::lock_guard<std::mutex> lock(m_queueLock);
		// Called for bytes written and for bytes given up, so the count includes the unsent rest
		// of the current item. The minimum keeps the unsigned value from wrapping below zero.
		m_queuedBytes -= std::min(count, m_queuedBytes);
		// Waiting until the queue is half empty keeps writer and queue from alternating between
		// refusal and room at every item. Were the limit 100 bytes, a writer refused near 100
		// would hear of room at 50. Without a refusal nothing is announced.
		if (m_dataRefused && m_queuedBytes <= MAX_QUEUED_BYTES / 2) {
			m_dataRefused = false;
			handler = m_writeRoomHandler;
		}
	}
	if (handler != nullptr) {
		// Posted, as the toolkit announces room in a socket's buffer: the
		// writer offers what it held back from its own event handler.
		wxSocketEvent event(wxID_ANY);
		event.m_event = wxSOCKET_OUTPUT;
		event.SetEventObject(this);
		handler->AddPendingEvent(event);
	}
}

void CSamConnection::sam_handle_output()
{
	if (!IsActive() || m_closed) {
		return;
	}
	// Lets one thread at a time take items and write, so that two items never mix on the wire. The
	// mutex is recursive, so a nested call on the same thread does not block itself.
	std::lock_guard<std::recursive_mutex> run(m_outputLock);
	for (;;) {
		if (m_closed || !TransportReady()) {
			return;
		}
		// A partly written item goes on before anything else and without asking the pacing again,
		// since bytes of another item in its middle would break up its line or payload.
		if (!m_hasCurrent) {
			bool paced = false;
			{
				std::lock_guard<std::mutex> lock(m_queueLock);
				if (m_queue.empty()) {
					return;
				}
				paced = m_paced;
			}
			if (paced && !PacingAllowsWrite()) {
				return;
			}
			// The queue lock was released for the pacing check. The front item is still there:
			// other writers only append, and taking items needs m_outputLock, which this call
			// holds.
			std::lock_guard<std::mutex> lock(m_queueLock);
			m_current = std::move(m_queue.front());
			m_queue.pop_front();
			m_currentPos = 0;
			m_hasCurrent = true;
			m_currentPaced = paced;
		}
		while (m_currentPos < m_current.size()) {
			const uint32_t remaining = static_cast<uint32_t>(m_current.size() - m_currentPos);
			SamLog(SAM_LOG_TRACE, wxString::Format(wxT("sam_handle_output : bytes to write : %u"), static_cast<unsigned>(remaining)));
			wxSocketError error = wxSOCKET_NOERROR;
			const uint32_t count = std::min(remaining, TransportWrite(m_current.data() + m_currentPos, remaining, error));
			if (IsFailure(error)) {
				// The item is dropped and not tried again, as part of it may have gone out
				// already. Its unsent bytes are taken off the count too, or they would use up
				// queue room for good.
				m_hasCurrent = false;
				m_current.clear();
				NoteBytesLeftQueue(remaining);
				SamLog(SAM_LOG_CRITICAL, wxString::Format(wxT("Write(writeCtx.p, %u) failed. wxSOCKET_ error : "),
					static_cast<unsigned>(remaining)) + SocketErrorText(error));
				throw ErrorInWriting();
			}
			// An accepted count of zero is treated as blocked even without an error code,
			// otherwise this loop would spin. A partial write that is not blocked just goes round
			// again.
			const bool blocked = error == wxSOCKET_WOULDBLOCK || count == 0;
			if (error == wxSOCKET_WOULDBLOCK) {
				SamLog(SAM_LOG_TRACE, wxString::Format(wxT("wxSOCKET_WOULDBLOCK : bytes sent = %u"), static_cast<unsigned>(count)));
			}
			if (count > 0) {
				SamLogDump(SAM_LOG_TRACE, wxT("*WW*"), m_current.data(), m_current.size(), m_currentPos, m_currentPos + count);
			}
			m_currentPos += count;
			if (count > 0) {
				NoteBytesLeftQueue(count);
				// Any progress ends the stall, so a slow bridge is not given up as long as it
				// keeps taking bytes; the next block starts a new clock.
				m_outputBlocked = false;
			}
			if (m_currentPos == m_current.size()) {
				SamLog(SAM_LOG_NOTICE, wxString::Format(wxT("All bytes sent : %u"), static_cast<unsigned>(m_current.size())));
			} else {
				SamLog(SAM_LOG_TRACE, wxString::Format(wxT("sam_handle_output : bytes remaining : %u socket flags = %x"),
					static_cast<unsigned>(m_current.size() - m_currentPos),
					static_cast<unsigned>(m_socket != nullptr ? m_socket->GetFlags() : 0)));
			}
			if (blocked && m_currentPos < m_current.size()) {
				// The rest of this item goes first when the socket takes data
				// again (the next output event).
				if (!m_outputBlocked) {
					m_outputBlocked = true;
					m_outputBlockedSince = GetMillisecondTicks();
				}
				SamLog(SAM_LOG_ERROR, wxT("sam_handle_ouput exit"));
				return;
			}
		}
		m_hasCurrent = false;
		m_current.clear();
		// What follows a paced item waits until the bridge has read it.
		m_awaitingDrain = m_currentPaced;
	}
}

bool CSamConnection::IsPaced() const
{
	std::lock_guard<std::mutex> lock(m_queueLock);
	return m_paced;
}

bool CSamConnection::PacingAllowsWrite()
{
	// Allows the next item when the last paced one has left the socket's send queue and
	// DATAGRAM_GAP_MS has passed since that was noticed. If the gap were 20 and the drain seen at
	// 5000, a call at 5008 would schedule a run in 12 ms and refuse, while one at 5020 would pass.
	// A refusal loses nothing: the item stays queued.
	const uint64_t now = NowMs();
	if (m_awaitingDrain) {
		if (TransportUnsentBytes() > 0) {
			// The bridge has not taken the last item yet; one that takes
			// nothing any more is given up by the stalled-write check.
			if (!m_outputBlocked) {
				m_outputBlocked = true;
				m_outputBlockedSince = GetMillisecondTicks();
			}
			SchedulePacedOutput(DRAIN_POLL_MS);
			return false;
		}
		m_outputBlocked = false;
		m_awaitingDrain = false;
		m_drainedAtMs = now;
	}
	if (now < m_drainedAtMs + DATAGRAM_GAP_MS) {
		SchedulePacedOutput(static_cast<uint32_t>(m_drainedAtMs + DATAGRAM_GAP_MS - now));
		return false;
	}
	return true;
}

void CSamConnection::SchedulePacedOutput(uint32_t delayMs)
{
	if (m_synchronous || wxTheApp == nullptr || !wxThread::IsMain()) {
		return;	// the next output event runs it
	}
	if (!m_pacingTimer) {
		m_pacingTimer.reset(new wxTimer(this));
	}
	// A timer already running is left alone: when it fires, sam_handle_output works out afresh
	// whether to write or to wait longer.
	if (!m_pacingTimer->IsRunning()) {
		m_pacingTimer->StartOnce(static_cast<int>(std::max<uint32_t>(1, delayMs)));
	}
}

void CSamConnection::OnPacingTimer(wxTimerEvent&)
{
	const CallGuard guard(*this);
	if (m_closed) {
		return;
	}
	try {
		sam_handle_output();
	} catch (const ErrorInWriting&) {
		SamLog(SAM_LOG_ERROR, wxT("SAM failed to write on its socket"));
	}
}

// ---- time-outs --------------------------------------------------------------

bool CSamConnection::IsWaitingForBridge() const
{
	return !m_closed && (m_connecting || m_waitingReply || m_waitingPayload || m_outputBlocked);
}

bool CSamConnection::CheckTimeout(uint64_t nowMs)
{
	// Checks two clocks: first that of a blocked write, then that of an awaited connect, reply or
	// payload. Returns true if it raised a time-out, so at most one is raised per call.
	const CallGuard guard(*this);
	if (IsActive() && !m_closed && m_outputBlocked && nowMs >= m_outputBlockedSince
		&& nowMs - m_outputBlockedSince >= GetBridgeTimeout()) {
		// A bridge that stops reading (a deaf or hung session) is given up,
		// so that the session is replaced.
		m_outputBlocked = false;
		RaiseError(SAM_TIMEOUT, wxT("The SAM bridge took no data in time"));
		return true;
	}
	// The comparison with m_waitingSince comes before the unsigned subtraction: nowMs is taken
	// once for all connections, and a handler run in between may have set a later stamp. With 4990
	// against 5000 the difference would wrap to a huge wait. GetWaitLimit applies just while a
	// reply is awaited.
	if (!IsActive() || !(m_connecting || m_waitingReply || m_waitingPayload) || m_closed || nowMs < m_waitingSince
		|| nowMs - m_waitingSince < (m_waitingReply ? GetWaitLimit() : GetBridgeTimeout())) {
		if (IsActive() && !m_closed) {
			OnPeriodicCheck(nowMs);
		}
		return false;
	}
	// Cleared before the error is raised, so that the same wait is not reported again at the next
	// check.
	m_connecting = false;
	m_waitingReply = false;
	m_waitingPayload = false;
	RaiseError(SAM_TIMEOUT, wxT("The SAM bridge did not answer in time"));
	return true;
}

unsigned CSamConnection::CheckTimeouts(uint64_t nowMs)
{
	// Works on a copy because the handlers of a time-out may create or delete connections. That
	// would change the set during the walk, and their constructors and destructors take the same
	// non-recursive lock, so it must not be held during CheckTimeout.
	std::vector<CSamConnection*> candidates;
	{
		LiveSet& live = Live();
		std::lock_guard<std::mutex> lock(live.lock);
		candidates.assign(live.connections.begin(), live.connections.end());
	}
	unsigned timedOut = 0;
	for (CSamConnection* connection : candidates) {
		{
			// An error event of an earlier one may have deleted this one.
			LiveSet& live = Live();
			std::lock_guard<std::mutex> lock(live.lock);
			if (live.connections.count(connection) == 0) {
				continue;
			}
		}
		if (connection->CheckTimeout(nowMs)) {
			++timedOut;
		}
	}
	return timedOut;
}

// Nothing to do for a plain connection; CSam overrides it for its liveness probe.
void CSamConnection::OnPeriodicCheck(uint64_t)
{
}

// ---- transport --------------------------------------------------------------

size_t CSamConnection::TransportUnsentBytes() const
{
	if (m_socket == nullptr || !m_socket->IsOk()) {
		return 0;
	}
	int unsent = 0;
	// Asks the kernel how many bytes are still in the TCP send queue. A failed query counts as
	// empty, so pacing falls back to the time gap alone instead of waiting for a drain it cannot
	// see.
	if (::ioctl(static_cast<int>(m_socket->GetSocket()), SIOCOUTQ, &unsent) != 0 || unsent < 0) {
		return 0;
	}
	return static_cast<size_t>(unsent);
}

uint64_t CSamConnection::NowMs() const
{
	return GetMillisecondTicks();
}

bool CSamConnection::TransportReady() const
{
	return m_socket != nullptr;
}

bool CSamConnection::TransportConnected() const
{
	// Stricter than TransportReady, which is satisfied by a socket object that may not be
	// connected yet.
	return m_socket != nullptr && m_socket->IsConnected();
}

uint32_t CSamConnection::TransportRead(void* buffer, uint32_t size, wxSocketError& error)
{
	if (m_socket == nullptr) {
		error = wxSOCKET_INVSOCK;
		return 0;
	}
	if (!m_synchronous) {
		m_socket->Read(buffer, size);
		error = ErrorOf(*m_socket);
		return m_socket->LastReadCount();
	}
	// Synchronous mode has waited for input already: one read of what has
	// arrived, not a wait for all of size (which may never come).
	const wxSocketFlags flags = m_socket->GetFlags();
	// Replaces the flags rather than adding to them, because no-wait and block cannot be combined.
	// Blocking also keeps the toolkit from running the event loop inside the read. The old flags
	// come back below, so later writes do not wait.
	m_socket->SetFlags(wxSOCKET_BLOCK);
	m_socket->Read(buffer, size);
	error = ErrorOf(*m_socket);
	const uint32_t count = m_socket->LastReadCount();
	m_socket->SetFlags(flags);
	return count;
}

void CSamConnection::TransportUnread(const void* buffer, uint32_t size)
{
	if (m_socket != nullptr) {
		// The bytes are put in front of the incoming data, so the next read returns them first. No
		// input event announces them, which is why TransportNotifyInput exists.
		m_socket->Unread(buffer, size);
	}
}

uint32_t CSamConnection::TransportWrite(const void* buffer, uint32_t size, wxSocketError& error)
{
	if (m_socket == nullptr) {
		error = wxSOCKET_INVSOCK;
		return 0;
	}
	m_socket->Write(buffer, size);
	error = ErrorOf(*m_socket);
	// May be less than size, even zero; the caller keeps the position and offers the rest again.
	return m_socket->LastWriteCount();
}

bool CSamConnection::TransportWaitForInput()
{
	if (m_socket == nullptr) {
		return false;
	}
	const uint32_t timeout = GetBridgeTimeout();
	// WaitForRead takes seconds and milliseconds separately: 1500 becomes 1 and 500.
	return m_socket->WaitForRead(static_cast<long>(timeout / 1000), static_cast<long>(timeout % 1000));
}

void CSamConnection::TransportNotifyInput()
{
	if (m_socket != nullptr) {
		// Delivers an input event to whoever handles the socket now, with
		// its id and client data, as the toolkit does for new data.
		m_socket->OnRequest(wxSOCKET_INPUT);
	}
}
