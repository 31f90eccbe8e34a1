#include "net/Sam.h"

#include "net/SamSessionRegistry.h"

#include <new>

wxDEFINE_EVENT(wxEVT_SAM_STATE, wxSamEvent);

namespace {

bool IsSeparator(char c)
{
	return c == ' ' || c == '\t' || c == '\n';
}

// Reply texts are 7-bit; anything else shows as "_".
wxString ToText(const std::string& text)
{
	wxString out;
	out.reserve(text.size());
	for (const char c : text) {
		out << (static_cast<unsigned char>(c) < 0x80 ? c : '_');
	}
	return out;
}

bool IsBase64Character(wxUniChar::value_type c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '~'
		|| c == '=';
}

// A key of I2P base64 and nothing else: it cannot change the command line.
bool IsKeyText(const wxString& text)
{
	if (text.empty()) {
		return false;
	}
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		if (!IsBase64Character((*it).GetValue())) {
			return false;
		}
	}
	return true;
}

// One word of printable 7-bit characters without quotation marks.
bool IsWordText(const wxString& text)
{
	if (text.empty()) {
		return false;
	}
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		if (c <= 0x20 || c >= 0x7F || c == '"') {
			return false;
		}
	}
	return true;
}

// A decimal SIZE= value no larger than the limit.
bool ParseSize(const std::string& text, uint32_t limit, uint32_t& size)
{
	if (text.empty() || text.size() > 10) {
		return false;
	}
	uint64_t value = 0;
	for (const char c : text) {
		if (c < '0' || c > '9') {
			return false;
		}
		value = value * 10 + static_cast<uint64_t>(c - '0');
	}
	if (value > limit) {
		return false;
	}
	size = static_cast<uint32_t>(value);
	return true;
}

// A destination as the bridge writes it: exactly 516 characters of I2P
// base64 with the null certificate. Anything else (a destination with a key
// certificate, a bad character) is a DataFormatException.
CI2PAddress DecodeBridgeDestination(const std::string& text)
{
	if (text.size() != CI2PAddress::TEXT_LENGTH) {
		throw CI2PAddress::DataFormatException(
			wxString::Format(wxT("a destination of %u characters"), static_cast<unsigned>(text.size())));
	}
	return CI2PAddress(text.data(), text.size());
}

} // namespace

wxString SamErrorText(int code)
{
	switch (code) {
		case SAM_OK: return wxT("Ok");
		case SAM_CANT_REACH_PEER: return wxT("Can't reach peer");
		case SAM_DUPLICATED_DEST: return wxT("Duplicated destination");
		case SAM_DUPLICATED_ID: return wxT("Duplicated ID");
		case SAM_I2P_ERROR: return wxT("I2P error");
		case SAM_INVALID_KEY: return wxT("Invalid key");
		case SAM_KEY_NOT_FOUND: return wxT("Key not found");
		case SAM_PEER_NOT_FOUND: return wxT("Peer not found");
		case SAM_TIMEOUT: return wxT("Timeout");
		case SAM_UNKNOWN: return wxT("Unknown error");
		case SAM_BAD_STYLE: return wxT("Bad connection style");
		case SAM_BAD_VERSION: return wxT("Not a SAM port, or bad SAM version");
		case SAM_CALLBACKS_UNSET: return wxT("Callbacks unset");
		case SAM_SOCKET_ERROR: return wxT("Socket error");
		case SAM_DATA_TOO_BIG: return wxT("Data size too big");
		case SAM_DISCONNECTED: return wxT("SAM socket has been disconnected");
		default: return wxT("Unknown error");
	}
}

wxSamEvent::wxSamEvent(int kind, int value, const wxString& message)
	: wxEvent(wxID_ANY, wxEVT_SAM_STATE), m_kind(kind), m_value(value), m_message(message)
{
}

wxEvent* wxSamEvent::Clone() const
{
	return new wxSamEvent(*this);
}

CSam::CSam(const wxString& destinationKey, const wxString& options)
	: m_destinationKey(destinationKey), m_options(options)
{
}

CSam::~CSam() = default;

wxString CSam::MakeSessionId(const wxString& destinationKey)
{
	return wxT("Tolvo_") + destinationKey.Left(10);
}

wxString CSam::ClaimSessionId(const wxString& destinationKey)
{
	return CSamSessionRegistry::ClaimId(MakeSessionId(destinationKey));
}

uint32_t CSam::GetWaitLimit() const
{
	if (!m_requests.empty() && m_requests.front() == REQUEST_SESSION) {
		return GetSessionCreateTimeout();
	}
	return GetBridgeTimeout();
}

// ---- commands ---------------------------------------------------------------

void CSam::SendRequest(Request request, const wxString& command)
{
	const CallGuard guard(*this);
	if (!IsSafeCommandLine(command)) {
		RaiseError(SAM_UNKNOWN, wxT("Refused to send a SAM command holding a line break or a NUL"));
		return;
	}
	m_requests.push_back(request);
	SetWaitingForReply(true);
	if (!QueueWrite(command)) {
		m_requests.pop_back();
		SetWaitingForReply(!m_requests.empty());
		RaiseError(SAM_SOCKET_ERROR, wxT("SAM failed to write on its socket"));
	}
}

void CSam::SendHello()
{
	SendRequest(REQUEST_HELLO, wxT("HELLO VERSION MIN=3.0 MAX=3.0\n"));
}

void CSam::SendSessionCreate(const wxString& style)
{
	if (!IsKeyText(m_destinationKey)) {
		RaiseError(SAM_INVALID_KEY, m_destinationKey.empty()
			? wxString(wxT("No destination key to create the session with"))
			: wxString(wxT("The destination key holds characters outside I2P base64")));
		return;
	}
	m_sessionId = ClaimSessionId(m_destinationKey);
	SendRequest(REQUEST_SESSION, wxT("SESSION CREATE STYLE=") + style + wxT(" DESTINATION=") + m_destinationKey
		+ wxT(" ID=") + GetSessionId() + wxT(" i2cp.messageReliability=BestEffort ") + m_options + wxT("\n"));
}

void CSam::CreateDatagramSession()
{
	m_datagramSession = true;
	SendSessionCreate(wxT("DATAGRAM"));
}

void CSam::OnPeriodicCheck(uint64_t nowMs)
{
	const CallGuard guard(*this);
	// Ready, and the last state stays the last datagram received.
	const int kind = GetLastStateKind();
	const bool ready = kind == SAM_STATE_READY || kind == SAM_STATE_DATAGRAM_RECEIVED;
	if (!m_datagramSession || !ready || !m_requests.empty() || IsClosed()
		|| !IsActive() || nowMs < m_lastAnswerMs || nowMs - m_lastAnswerMs < LIVENESS_PROBE_INTERVAL_MS) {
		return;
	}
	++m_probes;
	SamLog(SAM_LOG_NOTICE, wxT("Asking the SAM bridge whether the datagram session still answers"));
	// Paced like a datagram: it never shares a read with one.
	SendRequest(REQUEST_PROBE, wxT("NAMING LOOKUP NAME=ME\n"));
	SetWaitingSince(nowMs);
}

void CSam::CreateStreamSession()
{
	SendSessionCreate(wxT("STREAM"));
}

void CSam::StreamAccept(const wxString& sessionId)
{
	if (!IsWordText(sessionId)) {
		RaiseError(SAM_INVALID_KEY, wxT("Invalid stream session id"));
		return;
	}
	SendRequest(REQUEST_STREAM, wxT("STREAM ACCEPT ID=") + sessionId + wxT("\n"));
}

void CSam::StreamConnect(const CI2PAddress& destination)
{
	const wxString text = destination.GetDestinationText();
	if (text.length() != CI2PAddress::TEXT_LENGTH) {
		RaiseError(SAM_INVALID_KEY, wxT("Cannot connect to a destination without its text"));
		return;
	}
	if (!IsWordText(GetSessionId())) {
		RaiseError(SAM_INVALID_KEY, wxT("Invalid stream session id"));
		return;
	}
	SendRequest(REQUEST_STREAM, wxT("STREAM CONNECT ID=") + GetSessionId() + wxT(" DESTINATION=") + text + wxT("\n"));
}

void CSam::DestGenerate()
{
	SendRequest(REQUEST_DEST, wxT("DEST GENERATE\n"));
}

void CSam::NamingLookup(const wxString& name)
{
	if (!IsWordText(name)) {
		RaiseError(SAM_UNKNOWN, wxT("Refused to look up a name with blanks, quotation marks or control characters"));
		return;
	}
	SendRequest(REQUEST_NAMING, wxT("NAMING LOOKUP NAME=") + name + wxT("\n"));
}

int CSam::DatagramSend(const CI2PAddress& destination, const void* data, uint32_t size)
{
	if (size == 0 || size > MAX_DATAGRAM_SIZE || data == nullptr) {
		SamLog(SAM_LOG_CRITICAL, wxString::Format(wxT("Invalid data send size (%u bytes)"), static_cast<unsigned>(size)));
		return SAM_DATA_TOO_BIG;
	}
	const wxString text = destination.GetDestinationText();
	if (text.length() != CI2PAddress::TEXT_LENGTH) {
		SamLog(SAM_LOG_CRITICAL, wxT("Cannot send a datagram to a destination without its text"));
		return SAM_INVALID_KEY;
	}
	const wxString command = wxT("DATAGRAM SEND DESTINATION=") + text
		+ wxString::Format(wxT(" SIZE=%u\n"), static_cast<unsigned>(size));
	switch (QueueDataWrite(command, data, size)) {
		case WRITE_QUEUED: return SAM_OK;
		case WRITE_QUEUE_FULL: return DATAGRAM_QUEUE_FULL;
		default: return SAM_SOCKET_ERROR;
	}
}

// ---- state ------------------------------------------------------------------

void CSam::RaiseState(int kind, const wxString& message, int value)
{
	const CallGuard guard(*this);
	StoreState(kind, message, value);
	if (IsSynchronous() || m_owner == nullptr) {
		return;
	}
	wxSamEvent event(kind, value, message);
	event.SetEventObject(this);
	m_owner->ProcessEvent(event);
}

void CSam::RaiseError(int code, const wxString& message)
{
	const CallGuard guard(*this);
	const wxString text = message.empty() ? SamErrorText(code) : message;
	m_requests.clear();
	SetWaitingForReply(false);
	RaiseState(SAM_STATE_ERROR, text, code);
	SamLog(SAM_LOG_ERROR, SamErrorText(code) + wxT(" message: ") + text);
	OnError(code);
}

void CSam::OnError(int)
{
	if (GetLastStateKind() != SAM_STATE_ERROR) {
		Close();
	}
	SetLastStateKind(SAM_STATE_ERROR);
}

SamDatagram CSam::TakeDatagram()
{
	SamDatagram taken = std::move(m_datagram);
	m_datagram.data.clear();
	m_datagram.source = CI2PAddress::null;
	return taken;
}

void CSam::OnSocketTransferred()
{
	ReleaseSession(this, m_owner);
}

// ---- registry ---------------------------------------------------------------

CSam* CSam::CreateSession(const wxString& name, const wxString& options, wxEvtHandler* owner)
{
	return CSamSessionRegistry::Create(name, options, owner);
}

CSam* CSam::FindSession(const wxString& name)
{
	return CSamSessionRegistry::Find(name);
}

void CSam::RenameSession(CSam* sam, const wxString& newKey)
{
	CSamSessionRegistry::Rename(sam, newKey);
}

void CSam::AttachOwner(CSam* sam, wxEvtHandler* owner)
{
	CSamSessionRegistry::Attach(sam, owner);
}

void CSam::ReleaseSession(CSam* sam, wxEvtHandler* owner)
{
	CSamSessionRegistry::Release(sam, owner);
}

// ---- replies ----------------------------------------------------------------

void CSam::SplitLine(const char* line, size_t length)
{
	m_command.clear();
	m_sub.clear();
	m_keys.clear();
	size_t pos = 0;
	for (unsigned word = 0;; ++word) {
		while (pos < length && IsSeparator(line[pos])) {
			++pos;
		}
		if (pos >= length) {
			return;
		}
		const size_t start = pos;
		while (pos < length && !IsSeparator(line[pos])) {
			++pos;
		}
		const std::string text(line + start, pos - start);
		if (word == 0) {
			m_command = text;
			continue;
		}
		if (word == 1) {
			m_sub = text;
			continue;
		}
		const size_t equals = text.find('=');
		const std::string key = text.substr(0, equals);
		std::string value = equals == std::string::npos ? std::string() : text.substr(equals + 1);
		if (key == "MESSAGE") {
			// A message runs to the end of the line: its first word, one
			// blank, and everything after the blanks that follow it.
			while (pos < length && IsSeparator(line[pos])) {
				++pos;
			}
			value += ' ';
			value.append(line + pos, length - pos);
			m_keys[key] = value;
			return;
		}
		m_keys[key] = value;
	}
}

const std::string* CSam::Value(const char* key) const
{
	const auto it = m_keys.find(key);
	return it == m_keys.end() ? nullptr : &it->second;
}

wxString CSam::MessageValue() const
{
	const std::string* message = Value("MESSAGE");
	return message != nullptr ? ToText(*message) : wxString();
}

bool CSam::TakeRequest(Request request)
{
	if (m_requests.empty() || m_requests.front() != request) {
		return false;
	}
	m_requests.pop_front();
	m_lastAnswerMs = NowMs();
	SetWaitingForReply(!m_requests.empty());
	return true;
}

CSam::ParseResult CSam::NotAskedFor()
{
	RaiseError(SAM_PARSE_FAILED, ToText(m_command + " " + m_sub) + wxT(" received but not asked for"));
	return PARSE_FAILED;
}

CSam::ParseResult CSam::ParseLine(const char* line, size_t length)
{
	if (!m_payloadPending) {
		SplitLine(line, length);
		if (m_command.empty()) {
			return PARSE_DONE;
		}
		m_payload.clear();
		if (const std::string* sizeText = Value("SIZE")) {
			uint32_t size = 0;
			if (!ParseSize(*sizeText, MAX_REPLY_PAYLOAD, size)) {
				// The payload cannot be told from what follows it.
				RaiseError(SAM_PARSE_FAILED, wxT("Invalid SIZE in a reply of the SAM bridge: ") + ToText(*sizeText));
				return PARSE_FAILED;
			}
			try {
				m_payload.assign(size, 0);
			} catch (const std::bad_alloc&) {
				SamLog(SAM_LOG_CRITICAL, wxT("Out of memory"));
				RaiseError(SAM_PARSE_FAILED, wxT("Out of memory"));
				return PARSE_FAILED;
			}
			m_payloadPending = true;
		}
	}
	if (m_payloadPending) {
		const uint32_t size = static_cast<uint32_t>(m_payload.size());
		if (ReadPayload(m_payload.data(), size) < size) {
			return PARSE_MORE;
		}
		m_payloadPending = false;
	}
	return Dispatch(line);
}

CSam::ParseResult CSam::Dispatch(const char* line)
{
	if (m_command == "HELLO") {
		CheckHelloReply(line);
		return PARSE_DONE;
	}
	if (m_command == "SESSION" && m_sub == "STATUS") {
		return OnSessionStatus();
	}
	if (m_command == "NAMING" && m_sub == "REPLY") {
		return OnNamingReply();
	}
	if (m_command == "STREAM") {
		return m_sub == "STATUS" ? OnStreamStatus(line) : PARSE_DONE;
	}
	if (m_command == "DATAGRAM" && m_sub == "RECEIVED") {
		return OnDatagramReceived(line);
	}
	if (m_command == "DEST") {
		if (m_sub == "REPLY") {
			return OnDestReply(line);
		}
		RaiseError(SAM_UNKNOWN, wxT("DEST answer received without keys"));
		return PARSE_FAILED;
	}
	RaiseError(SAM_PARSE_FAILED, wxT("Failed parsing input from SAM"));
	return PARSE_FAILED;
}

void CSam::CheckHelloReply(const char* line)
{
	static const char OK_REPLY[] = "HELLO REPLY RESULT=OK VERSION=3.0";
	const size_t okLength = sizeof(OK_REPLY) - 1;
	const bool asked = TakeRequest(REQUEST_HELLO);
	if (GetLastStateKind() != SAM_STATE_CONNECTED || !asked) {
		throw exception(SAM_SOCKET_ERROR, wxT("Sam has received HELLO but did not ask for it"));
	}
	const std::string text(line);
	if (text.compare(0, okLength, OK_REPLY) != 0 || (text.size() > okLength && !IsSeparator(text[okLength]))) {
		// Say what the bridge answered: a bridge that wants a login (or
		// has another fault) is no bad version.
		SplitLine(line, text.size());
		const std::string* result = Value("RESULT");
		const std::string status = result != nullptr ? *result : std::string();
		const wxString answer = ToText(text.substr(0, 200));
		SamLog(SAM_LOG_CRITICAL, wxT("The SAM bridge refused HELLO: ") + answer);
		if (status.empty() || status == "OK" || status == "NOVERSION") {
			throw exception(SAM_BAD_VERSION, wxT("Bad SAM version in your I2P router (the bridge answered: ") + answer
				+ wxT(")"));
		}
		throw exception(SAM_I2P_ERROR, wxT("The SAM bridge refused HELLO: ") + answer);
	}
	RaiseState(SAM_STATE_HELLO_OK, wxEmptyString, 1);
}

CSam::ParseResult CSam::OnSessionStatus()
{
	const std::string* id = Value("ID");
	if (!TakeRequest(REQUEST_SESSION) || (id != nullptr && ToText(*id) != GetSessionId())) {
		return NotAskedFor();
	}
	const std::string* result = Value("RESULT");
	const std::string status = result != nullptr ? *result : std::string();
	if (status == "OK") {
		RaiseState(SAM_STATE_SESSION_CREATED, wxEmptyString, 1);
	} else if (status == "DUPLICATED_DEST") {
		RaiseError(SAM_DUPLICATED_DEST, MessageValue());
	} else if (status == "I2P_ERROR") {
		RaiseError(SAM_I2P_ERROR, MessageValue());
	} else if (status == "INVALID_KEY") {
		RaiseError(SAM_INVALID_KEY, MessageValue());
	} else if (status == "DUPLICATED_ID") {
		RaiseError(SAM_DUPLICATED_ID, MessageValue());
	} else {
		RaiseError(SAM_UNKNOWN, wxT("SESSION STATUS answer received with unknown status"));
	}
	return PARSE_DONE;
}

CSam::ParseResult CSam::OnNamingReply()
{
	const std::string* result = Value("RESULT");
	if (result == nullptr) {
		// The request stays open: a proper reply may still come.
		SamLog(SAM_LOG_CRITICAL, wxT("Naming reply with no result"));
		return PARSE_DONE;
	}
	if (TakeRequest(REQUEST_PROBE)) {
		// Whatever the answer, the bridge still reads this connection.
		SamLog(SAM_LOG_TRACE, wxT("The SAM bridge answered the liveness probe"));
		return PARSE_DONE;
	}
	if (!TakeRequest(REQUEST_NAMING)) {
		return NotAskedFor();
	}
	CI2PAddress value;
	int code = SAM_UNKNOWN;
	if (*result == "OK") {
		const std::string* text = Value("VALUE");
		try {
			value = DecodeBridgeDestination(text != nullptr ? *text : std::string());
		} catch (const CI2PAddress::DataFormatException& e) {
			RaiseError(SAM_PARSE_FAILED, wxT("NAMING REPLY with an unusable destination: ") + e.GetType() + wxT(": ") + e.GetDescription());
			return PARSE_FAILED;
		}
		code = SAM_OK;
	} else if (*result == "INVALID_KEY") {
		code = SAM_INVALID_KEY;
	} else if (*result == "KEY_NOT_FOUND") {
		code = SAM_KEY_NOT_FOUND;
	}
	const std::string* name = Value("NAME");
	m_namingName = name != nullptr ? ToText(*name) : wxString();
	m_namingMessage = MessageValue();
	m_namingResult = code;
	m_namingValue = value;
	RaiseState(SAM_STATE_NAMING_REPLY, wxEmptyString, 1);
	return PARSE_DONE;
}

CSam::ParseResult CSam::OnStreamStatus(const char* line)
{
	SamLog(SAM_LOG_NOTICE, ToText(line));
	if (!TakeRequest(REQUEST_STREAM)) {
		return NotAskedFor();
	}
	const std::string* result = Value("RESULT");
	const std::string status = result != nullptr ? *result : std::string();
	if (status == "OK") {
		// From here on the connection carries the stream: the peer's line
		// and its data are not replies.
		StopCommandInput();
		RaiseState(SAM_STATE_STREAM_OK, MessageValue(), 1);
	} else if (status == "CANT_REACH_PEER") {
		RaiseError(SAM_CANT_REACH_PEER, MessageValue());
	} else if (status == "I2P_ERROR") {
		RaiseError(SAM_I2P_ERROR, MessageValue());
	} else if (status == "INVALID_KEY") {
		RaiseError(SAM_INVALID_KEY, MessageValue());
	} else if (status == "TIMEOUT") {
		RaiseError(SAM_TIMEOUT, MessageValue());
	} else {
		RaiseError(SAM_UNKNOWN, MessageValue());
	}
	return PARSE_DONE;
}

CSam::ParseResult CSam::OnDatagramReceived(const char* line)
{
	SamLog(SAM_LOG_TRACE, ToText(line));
	if (Value("SIZE") == nullptr) {
		SamLog(SAM_LOG_ERROR, wxT("Dropping a DATAGRAM RECEIVED without SIZE"));
		return PARSE_DONE;
	}
	const std::string* sender = Value("DESTINATION");
	CI2PAddress source;
	try {
		source = DecodeBridgeDestination(sender != nullptr ? *sender : std::string());
	} catch (const CI2PAddress::DataFormatException& e) {
		// Its payload has been read, so the connection stays in step.
		SamLog(SAM_LOG_ERROR, wxT("Dropping a datagram whose sender cannot be decoded: ") + e.GetType() + wxT(": ") + e.GetDescription());
		m_payload.clear();
		return PARSE_DONE;
	}
	m_datagram.data = std::move(m_payload);
	m_datagram.source = source;
	m_payload.clear();
	SamLog(SAM_LOG_TRACE, wxString::Format(wxT("Datagram received, size = %ul"), static_cast<unsigned>(m_datagram.data.size())));
	RaiseState(SAM_STATE_DATAGRAM_RECEIVED, wxEmptyString, 1);
	return PARSE_DONE;
}

CSam::ParseResult CSam::OnDestReply(const char* line)
{
	SamLog(SAM_LOG_NOTICE, ToText(line));
	if (!TakeRequest(REQUEST_DEST)) {
		return NotAskedFor();
	}
	const std::string* pub = Value("PUB");
	const std::string* priv = Value("PRIV");
	if (pub == nullptr || priv == nullptr || !IsKeyText(ToText(*priv))) {
		RaiseError(SAM_UNKNOWN, wxT("DEST answer received without keys"));
		return PARSE_FAILED;
	}
	try {
		DecodeBridgeDestination(*pub);
	} catch (const CI2PAddress::DataFormatException& e) {
		RaiseError(SAM_UNKNOWN, wxT("DEST answer received with an unusable destination: ") + e.GetType() + wxT(": ") + e.GetDescription());
		return PARSE_FAILED;
	}
	m_generatedPrivateKey = ToText(*priv);
	m_generatedPublicDestination = ToText(*pub);
	RaiseState(SAM_STATE_DEST_GENERATED, wxEmptyString, 1);
	return PARSE_DONE;
}
