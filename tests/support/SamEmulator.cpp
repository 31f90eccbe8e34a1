#include "support/SamEmulator.h"

#include "base/I2PAddress.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <set>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvo_test {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Milliseconds = std::chrono::milliseconds;

constexpr size_t PUBLIC_LENGTH = CI2PAddress::TEXT_LENGTH;	// 516
constexpr size_t PUBLIC_RAW = CI2PAddress::RAW_SIZE;	// 387
constexpr size_t PRIVATE_LENGTH = 884;
constexpr size_t PRIVATE_RAW = 663;	// destination, 256-byte key, 20-byte signing key
constexpr size_t CERT_OFFSET = 384;

// Bytes a connection may hold unsent before what would add to them is no
// longer read; bytes a connection may send before its stream is up; bytes
// of datagrams queued to a receiver that does not read.
constexpr size_t PIPE_BACKLOG = 256 * 1024;
constexpr size_t EARLY_STREAM_BYTES = 64 * 1024;
constexpr size_t DATAGRAM_BACKLOG = 4 * 1024 * 1024;
constexpr int MAX_POLL_WAIT_MS = 1000;

const char* const BLANKED_KEY = "[private key]";

// murmur3's finaliser: a bijection of 32-bit numbers that maps 0 to 0 only,
// so distinct non-zero counters give distinct non-zero codes.
uint32_t MixCounter(uint32_t h)
{
	h ^= h >> 16;
	h *= 0x85ebca6bu;
	h ^= h >> 13;
	h *= 0xc2b2ae35u;
	h ^= h >> 16;
	return h;
}

// Whether text is I2P base64 with "=" only as padding at its end.
bool IsWellFormedBase64(const std::string& text)
{
	const size_t end = text.find_last_not_of('=');
	if (end == std::string::npos || text.size() - end - 1 > 2) {
		return false;
	}
	if (text.find('=') <= end) {
		return false;
	}
	std::vector<uint8_t> scratch(text.size());
	try {
		DecodeI2PBase64(text.data(), end + 1, scratch.data(), scratch.size());
	} catch (const I2PBase64Error&) {
		return false;
	}
	return true;
}

// Decodes the first 516 characters of a well-formed text into the raw
// destination; false when its certificate is not the null one.
bool DecodeNullCertDestination(const std::string& text, uint8_t (&raw)[PUBLIC_RAW])
{
	if (text.size() < PUBLIC_LENGTH || !IsWellFormedBase64(text)) {
		return false;
	}
	if (DecodeI2PBase64(text.data(), PUBLIC_LENGTH, raw, PUBLIC_RAW) != PUBLIC_RAW) {
		return false;
	}
	return raw[CERT_OFFSET] == 0 && raw[CERT_OFFSET + 1] == 0 && raw[CERT_OFFSET + 2] == 0;
}

// A value as SAM quotes it: in double quotes, with quotes and backslashes
// escaped.
std::string Quoted(const std::string& text)
{
	std::string out = "\"";
	for (const char c : text) {
		if (c == '"' || c == '\\') {
			out += '\\';
		}
		out += c;
	}
	out += '"';
	return out;
}

// One command line: the command and sub word, then key=value pairs (values
// may be quoted; a later key replaces an earlier one).
struct Command {
	std::string command;
	std::string sub;
	std::map<std::string, std::string> params;

	bool Has(const std::string& key) const { return params.count(key) != 0; }
	std::string Get(const std::string& key) const
	{
		const auto it = params.find(key);
		return it == params.end() ? std::string() : it->second;
	}
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Command ParseCommand(const std::string& line)
{
	Command parsed;
	size_t i = 0;
	size_t words = 0;
	while (i < line.size()) {
		while (i < line.size() && IsBlank(line[i])) {
			++i;
		}
		if (i >= line.size()) {
			break;
		}
		std::string key;
		while (i < line.size() && !IsBlank(line[i]) && line[i] != '=') {
			key += line[i++];
		}
		std::string value;
		const bool hasValue = i < line.size() && line[i] == '=';
		if (hasValue) {
			++i;
			if (i < line.size() && line[i] == '"') {
				++i;
				while (i < line.size() && line[i] != '"') {
					if (line[i] == '\\' && i + 1 < line.size()) {
						++i;
					}
					value += line[i++];
				}
				if (i < line.size()) {
					++i;	// the closing quote
				}
			} else {
				while (i < line.size() && !IsBlank(line[i])) {
					value += line[i++];
				}
			}
		}
		if (!hasValue && words == 0) {
			parsed.command = key;
		} else if (!hasValue && words == 1) {
			parsed.sub = key;
		} else {
			parsed.params[key] = value;
		}
		++words;
	}
	return parsed;
}

// A received line as it is logged: every DESTINATION value longer than a
// public destination is a private key and is blanked.
std::string BlankPrivateKeys(const std::string& line)
{
	static const std::string KEY = "DESTINATION=";
	std::string out = line;
	size_t pos = 0;
	while ((pos = out.find(KEY, pos)) != std::string::npos) {
		const size_t start = pos + KEY.size();
		size_t end = start;
		while (end < out.size() && !IsBlank(out[end])) {
			++end;
		}
		if (end - start > PUBLIC_LENGTH) {
			out.replace(start, end - start, BLANKED_KEY);
			end = start + std::strlen(BLANKED_KEY);
		}
		pos = end;
	}
	return out;
}

// "3.0" as (3, 0); false for anything else.
bool ParseVersion(const std::string& text, int& major, int& minor)
{
	const size_t dot = text.find('.');
	const std::string majorText = text.substr(0, dot);
	const std::string minorText = dot == std::string::npos ? "0" : text.substr(dot + 1);
	const auto digits = [](const std::string& s) {
		return !s.empty() && s.size() <= 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
	};
	if (!digits(majorText) || !digits(minorText)) {
		return false;
	}
	major = std::stoi(majorText);
	minor = std::stoi(minorText);
	return true;
}

bool ParseSize(const std::string& text, size_t& size)
{
	if (text.empty() || text.size() > 6 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
		return false;
	}
	size = static_cast<size_t>(std::stoul(text));
	return size >= 1 && size <= SamBridgeEmulator::MAX_DATAGRAM_SIZE_FIELD;
}

void CloseFd(int& fd)
{
	if (fd >= 0) {
		::close(fd);
		fd = -1;
	}
}

int RoundUpMs(Clock::duration d)
{
	const auto ms = std::chrono::ceil<Milliseconds>(d).count();
	return static_cast<int>(std::clamp<int64_t>(ms, 0, MAX_POLL_WAIT_MS));
}

} // namespace

struct SamBridgeEmulator::State {
	enum class Mode {
		Handshake,	// waiting for HELLO
		Command,	// after HELLO: commands, and datagrams on a session
		Accepting,	// STREAM ACCEPT answered, waiting for a peer
		Connecting,	// STREAM CONNECT read, waiting for the target's accept
		Pipe,	// a stream: bytes go to the partner as they come
	};

	// A piece of output, sent no earlier than readyAt; pauseAfter makes the
	// next piece wait splitPauseMs after this one left.
	struct Chunk {
		std::string data;
		TimePoint readyAt;
		bool pauseAfter = false;
	};

	struct Connection {
		uint64_t id = 0;
		int fd = -1;
		Mode mode = Mode::Handshake;
		std::string in;
		bool awaitingPayload = false;
		size_t payloadSize = 0;
		std::string payloadDestination;

		std::deque<Chunk> out;
		size_t outOffset = 0;	// bytes of out.front() already sent
		size_t outBytes = 0;	// bytes queued and not yet sent
		TimePoint lastReady{};
		TimePoint pauseUntil{};
		bool joinArmed = false;
		TimePoint joinDeadline{};
		bool blocked = false;	// the socket took less than offered

		std::string session;	// the session this connection created
		std::string streamSession;	// accept, connect and stream: the session used
		bool silent = false;
		TimePoint connectDeadline{};
		uint64_t peer = 0;	// stream partner

		bool closeAfterFlush = false;
		bool dead = false;
		bool deaf = false;	// reads and answers nothing any more
	};

	struct HeldDatagram {
		std::string item;
		TimePoint releaseAt;
	};

	struct Session {
		SamSessionInfo info;
		uint64_t connection = 0;
		std::deque<uint64_t> acceptors;	// connections in STREAM ACCEPT, oldest first
		std::deque<uint64_t> connectors;	// STREAM CONNECTs waiting for an accept
		std::vector<HeldDatagram> held;	// at most one: reordering
		std::set<std::string> knownDestinations;	// sent to or heard from (loseFirstDatagram)
		bool lingering = false;	// its connection is gone, the session is not
	};

	SamFaults faults;
	std::mt19937 rng{faults.seed};
	std::mt19937_64 keyRng{std::random_device{}()};
	uint32_t keyCounter = 0;

	int listenFd = -1;
	bool listening = false;
	int wakeRead = -1;
	int wakeWrite = -1;
	uint16_t port = 0;
	bool started = false;
	bool stopping = false;

	std::map<uint64_t, std::unique_ptr<Connection>> connections;
	uint64_t nextConnectionId = 1;
	std::map<std::string, Session> sessions;

	std::map<std::string, std::string> names;
	std::map<std::string, std::string> refusals;
	unsigned failCreates = 0;
	bool sharedDestinations = false;
	std::string failMessage;
	unsigned killCountdown = 0;
	bool dying = false;	// a command asked for death: done at the end of the turn
	bool stalled = false;	// SetStalled: nothing is read

	std::map<std::string, std::string> lastOptions;
	std::deque<std::string> lines;
	std::vector<std::string> observed;	// lines of this turn, for the observer
	std::function<void(const std::string&)> observer;
	SamCounters counters;

	// --- keys -------------------------------------------------------------

	KeyPair GenerateKeys()
	{
		uint8_t raw[PRIVATE_RAW];
		for (uint8_t& b : raw) {
			b = static_cast<uint8_t>(keyRng());
		}
		const uint32_t code = MixCounter(++keyCounter);
		for (int i = 0; i < 4; ++i) {
			raw[i] = static_cast<uint8_t>(code >> (8 * i));
		}
		raw[CERT_OFFSET] = raw[CERT_OFFSET + 1] = raw[CERT_OFFSET + 2] = 0;
		return KeyPair{EncodeI2PBase64(raw, PUBLIC_RAW), EncodeI2PBase64(raw, PRIVATE_RAW)};
	}

	// --- listening and dying ------------------------------------------------

	// Binds the port by its number even when any free one would do: a
	// socket bound so keeps its port when it stops listening, so that a dead
	// bridge can come back on the same port.
	bool Listen(uint16_t wanted)
	{
		if (wanted != 0) {
			return ListenOn(wanted);
		}
		for (int attempt = 0; attempt < 8; ++attempt) {
			const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
			sockaddr_in address = Loopback(0);
			socklen_t length = sizeof(address);
			const bool found = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
				&& ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
			if (probe >= 0) {
				::close(probe);
			}
			if (found && ListenOn(ntohs(address.sin_port))) {
				return true;
			}
		}
		return false;
	}

	static sockaddr_in Loopback(uint16_t number)
	{
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(number);
		return address;
	}

	bool ListenOn(uint16_t number)
	{
		listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
		if (listenFd < 0) {
			return false;
		}
		const int one = 1;
		::setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
		const sockaddr_in address = Loopback(number);
		if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
			|| ::listen(listenFd, 128) != 0) {
			CloseFd(listenFd);
			return false;
		}
		port = number;
		listening = true;
		return true;
	}

	// Listening again after a death, on the port kept.
	bool Relisten()
	{
		if (listening) {
			return true;
		}
		if (listenFd >= 0 && ::listen(listenFd, 128) == 0) {
			listening = true;
			return true;
		}
		CloseFd(listenFd);
		return ListenOn(port);
	}

	// Everything goes at once, as when a router's process ends. The
	// listening socket only stops listening (waiting callers are refused)
	// and keeps its port.
	void Die()
	{
		if (listening) {
			::shutdown(listenFd, SHUT_RD);
			listening = false;
		}
		for (auto& entry : connections) {
			CloseFd(entry.second->fd);
		}
		connections.clear();
		sessions.clear();
		killCountdown = 0;
		dying = false;
	}

	void Wake() const
	{
		if (wakeWrite >= 0) {
			const char byte = 1;
			[[maybe_unused]] const ssize_t n = ::write(wakeWrite, &byte, 1);
		}
	}

	// --- connections --------------------------------------------------------

	Connection* Find(uint64_t id)
	{
		const auto it = connections.find(id);
		return it == connections.end() || it->second->dead ? nullptr : it->second.get();
	}

	void AcceptConnections()
	{
		for (;;) {
			const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
			if (fd < 0) {
				return;
			}
			const int one = 1;
			::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
			auto connection = std::make_unique<Connection>();
			connection->id = nextConnectionId++;
			connection->fd = fd;
			connections[connection->id] = std::move(connection);
			++counters.connections;
		}
	}

	bool WantsInput(Connection& c)
	{
		if (c.dead || c.closeAfterFlush || stalled) {
			return false;
		}
		if (c.mode == Mode::Pipe) {
			const Connection* peer = Find(c.peer);
			return peer != nullptr && peer->outBytes < PIPE_BACKLOG;
		}
		// A node that does not read its replies is not read either.
		return c.outBytes < PIPE_BACKLOG;
	}

	// Cuts a write as the faults say.
	std::vector<std::string> Cut(const std::string& bytes)
	{
		std::vector<size_t> cuts;
		if (faults.splitEvery > 0) {
			for (size_t at = faults.splitEvery; at < bytes.size(); at += faults.splitEvery) {
				cuts.push_back(at);
			}
		} else if (faults.splitRandom && bytes.size() >= 2) {
			const unsigned count = 1 + rng() % 3;
			for (unsigned i = 0; i < count; ++i) {
				cuts.push_back(1 + rng() % (bytes.size() - 1));
			}
			std::sort(cuts.begin(), cuts.end());
			cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
		}
		std::vector<std::string> pieces;
		size_t from = 0;
		for (const size_t at : cuts) {
			pieces.push_back(bytes.substr(from, at - from));
			from = at;
		}
		pieces.push_back(bytes.substr(from));
		return pieces;
	}

	void Queue(Connection& c, const std::string& bytes, int extraDelayMs = 0)
	{
		if (bytes.empty() || c.dead) {
			return;
		}
		const TimePoint now = Clock::now();
		const TimePoint ready = std::max(now + Milliseconds(faults.replyDelayMs + extraDelayMs), c.lastReady);
		c.lastReady = ready;
		c.outBytes += bytes.size();
		if (faults.joinReplies) {
			if (c.out.empty() && !c.joinArmed) {
				c.joinArmed = true;
				c.joinDeadline = ready + Milliseconds(faults.joinWindowMs);
			}
			c.out.push_back(Chunk{bytes, ready, false});
			return;
		}
		std::vector<std::string> pieces = Cut(bytes);
		for (size_t i = 0; i < pieces.size(); ++i) {
			c.out.push_back(Chunk{std::move(pieces[i]), ready, i + 1 < pieces.size()});
		}
	}

	void Reply(Connection& c, const std::string& line) { Queue(c, line + "\n"); }

	// Joins what is queued into the first chunk (keeping what was sent of it).
	static void JoinQueued(Connection& c)
	{
		if (c.out.size() < 2) {
			return;
		}
		Chunk& first = c.out.front();
		for (size_t i = 1; i < c.out.size(); ++i) {
			first.data += c.out[i].data;
		}
		first.pauseAfter = false;
		c.out.erase(c.out.begin() + 1, c.out.end());
	}

	void Flush(Connection& c, TimePoint now)
	{
		while (!c.dead && !c.out.empty()) {
			if (faults.joinReplies) {
				if (c.joinArmed && now < c.joinDeadline) {
					return;
				}
				c.joinArmed = false;
				JoinQueued(c);
			} else if (c.out.front().readyAt > now || c.pauseUntil > now) {
				return;
			}
			Chunk& head = c.out.front();
			const size_t left = head.data.size() - c.outOffset;
			const ssize_t n = ::send(c.fd, head.data.data() + c.outOffset, left, MSG_NOSIGNAL | MSG_DONTWAIT);
			if (n < 0) {
				if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
					c.blocked = true;
				} else {
					c.dead = true;
				}
				return;
			}
			++counters.writes;
			c.outOffset += static_cast<size_t>(n);
			c.outBytes -= static_cast<size_t>(n);
			if (static_cast<size_t>(n) < left) {
				c.blocked = true;
				return;
			}
			c.blocked = false;
			c.outOffset = 0;
			if (head.pauseAfter) {
				c.pauseUntil = now + Milliseconds(faults.splitPauseMs);
			}
			c.out.pop_front();
		}
		if (c.out.empty() && c.closeAfterFlush) {
			c.dead = true;
		}
	}

	// When the connection has output that waits for time to pass, that time.
	bool NextOutputTime(const Connection& c, TimePoint& when) const
	{
		if (c.out.empty() || c.blocked) {
			return false;
		}
		if (faults.joinReplies) {
			when = c.joinArmed ? c.joinDeadline : TimePoint{};
		} else {
			when = std::max(c.out.front().readyAt, c.pauseUntil);
		}
		return true;
	}

	void OnReadable(Connection& c)
	{
		char buffer[16384];
		// i2pd reads a command connection into its buffer, one read at a
		// time; what a read holds matters for DATAGRAM SEND.
		const bool perRead = faults.bridgeReadBuffer > 0 && faults.datagramAloneInRead
			&& (c.mode == Mode::Handshake || c.mode == Mode::Command);
		const size_t room = perRead ? std::min(sizeof(buffer), faults.bridgeReadBuffer) : sizeof(buffer);
		const ssize_t n = ::recv(c.fd, buffer, room, MSG_DONTWAIT);
		if (n == 0) {
			c.dead = true;
			return;
		}
		if (n < 0) {
			if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
				c.dead = true;
			}
			return;
		}
		const std::string bytes(buffer, static_cast<size_t>(n));
		if (c.mode == Mode::Pipe) {
			if (Connection* peer = Find(c.peer)) {
				Queue(*peer, bytes);
			}
			return;
		}
		c.in += bytes;
		if (c.mode == Mode::Handshake || c.mode == Mode::Command) {
			ProcessInput(c);
		} else if (c.in.size() > EARLY_STREAM_BYTES) {
			c.dead = true;
		}
	}

	void ProcessInput(Connection& c)
	{
		while (!c.dead && !c.closeAfterFlush && !dying
			&& (c.mode == Mode::Handshake || c.mode == Mode::Command)) {
			if (c.deaf) {
				c.in.clear();
				return;
			}
			if (c.awaitingPayload) {
				if (c.in.size() < c.payloadSize) {
					return;
				}
				const std::string payload = c.in.substr(0, c.payloadSize);
				c.in.erase(0, c.payloadSize);
				c.awaitingPayload = false;
				DeliverDatagram(c, c.payloadDestination, payload);
				continue;
			}
			const size_t end = c.in.find('\n');
			if (end == std::string::npos) {
				if (c.in.size() > MAX_LINE) {
					c.dead = true;
				}
				return;
			}
			if (end > MAX_LINE) {
				c.dead = true;
				return;
			}
			std::string line = c.in.substr(0, end);
			c.in.erase(0, end + 1);
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			HandleLine(c, line);
		}
	}

	void LogLine(const std::string& line)
	{
		std::string blanked = BlankPrivateKeys(line);
		if (lines.size() >= MAX_LOGGED_LINES) {
			lines.pop_front();
		}
		lines.push_back(blanked);
		if (observer) {
			observed.push_back(std::move(blanked));
		}
	}

	// --- commands -----------------------------------------------------------

	void HandleLine(Connection& c, const std::string& line)
	{
		const Command cmd = ParseCommand(line);
		if (cmd.command.empty() && cmd.params.empty()) {
			return;	// a blank line
		}
		++counters.commands;
		LogLine(line);
		if (killCountdown > 0 && --killCountdown == 0) {
			dying = true;	// unanswered
			return;
		}
		if (c.mode == Mode::Handshake) {
			Hello(c, cmd);
			return;
		}
		if (cmd.command == "SESSION") {
			if (cmd.sub == "CREATE") {
				SessionCreate(c, cmd);
			} else {
				Reply(c, "SESSION STATUS RESULT=I2P_ERROR MESSAGE=" + Quoted("Unrecognized SESSION message: " + cmd.sub));
			}
		} else if (cmd.command == "DEST") {
			if (cmd.sub == "GENERATE") {
				const KeyPair keys = GenerateKeys();
				Reply(c, "DEST REPLY PUB=" + keys.publicDestination + " PRIV=" + keys.privateKey);
			} else {
				Reply(c, "DEST REPLY RESULT=I2P_ERROR MESSAGE=" + Quoted("Unrecognized DEST message: " + cmd.sub));
			}
		} else if (cmd.command == "NAMING") {
			if (cmd.sub == "LOOKUP") {
				NamingLookup(c, cmd);
			} else {
				Reply(c, "NAMING REPLY RESULT=I2P_ERROR MESSAGE=" + Quoted("Unrecognized NAMING message: " + cmd.sub));
			}
		} else if (cmd.command == "STREAM" && (cmd.sub == "CONNECT" || cmd.sub == "ACCEPT")) {
			Stream(c, cmd);
		} else if (cmd.command == "STREAM") {
			Reply(c, "STREAM STATUS RESULT=I2P_ERROR MESSAGE=" + Quoted("Unrecognized STREAM message: " + cmd.sub));
		} else if (cmd.command == "DATAGRAM" && cmd.sub == "SEND") {
			size_t size = 0;
			if (!ParseSize(cmd.Get("SIZE"), size)) {
				c.dead = true;	// the payload cannot be told from what follows
				return;
			}
			if (faults.bridgeReadBuffer > 0 && line.size() + 1 + size > faults.bridgeReadBuffer) {
				// As i2pd: the payload is taken for commands, and from then on
				// nothing is answered; the session stays.
				Deafen(c);
				return;
			}
			if (faults.bridgeReadBuffer > 0 && faults.datagramAloneInRead && c.in.size() != size) {
				// The rest of this read is not exactly the payload: i2pd sends
				// a datagram whose payload is there and loses the rest; one
				// whose payload is still to come never goes. Deaf either way.
				if (c.in.size() > size) {
					DeliverDatagram(c, cmd.Get("DESTINATION"), c.in.substr(0, size));
				}
				Deafen(c);
				return;
			}
			c.awaitingPayload = true;
			c.payloadSize = size;
			c.payloadDestination = cmd.Get("DESTINATION");
		} else {
			// A second HELLO, an unknown command, or a DATAGRAM line whose
			// payload cannot be followed: a router's bridge hangs up.
			c.dead = true;
		}
	}

	void Deafen(Connection& c)
	{
		c.deaf = true;
		c.in.clear();
		++counters.connectionsDeafened;
	}

	void Hello(Connection& c, const Command& cmd)
	{
		if (cmd.command != "HELLO" || cmd.sub != "VERSION") {
			Reply(c, "HELLO REPLY RESULT=I2P_ERROR MESSAGE=" + Quoted("Must start with HELLO VERSION"));
			c.closeAfterFlush = true;
			return;
		}
		int minMajor = 0, minMinor = 0, maxMajor = 99, maxMinor = 0;
		const bool minOk = !cmd.Has("MIN") || ParseVersion(cmd.Get("MIN"), minMajor, minMinor);
		const bool maxOk = !cmd.Has("MAX") || ParseVersion(cmd.Get("MAX"), maxMajor, maxMinor);
		const bool fits = minOk && maxOk && std::make_pair(minMajor, minMinor) <= std::make_pair(3, 0)
			&& std::make_pair(maxMajor, maxMinor) >= std::make_pair(3, 0);
		if (!fits) {
			Reply(c, "HELLO REPLY RESULT=NOVERSION");
			c.closeAfterFlush = true;
			return;
		}
		Reply(c, "HELLO REPLY RESULT=OK VERSION=3.0");
		c.mode = Mode::Command;
	}

	Session* SessionByPublic(const std::string& publicDestination, const char* style)
	{
		for (auto& entry : sessions) {
			if (!entry.second.lingering && entry.second.info.publicDestination == publicDestination
				&& (style == nullptr || entry.second.info.style == style)) {
				return &entry.second;
			}
		}
		return nullptr;
	}

	void SessionCreate(Connection& c, const Command& cmd)
	{
		lastOptions = cmd.params;
		lastOptions.erase("STYLE");
		lastOptions.erase("DESTINATION");
		lastOptions.erase("ID");
		const auto fail = [&](const std::string& result) { Reply(c, "SESSION STATUS RESULT=" + result); };
		if (!c.session.empty()) {
			fail("I2P_ERROR MESSAGE=" + Quoted("Session already exists"));
			return;
		}
		const std::string style = cmd.Get("STYLE");
		const std::string id = cmd.Get("ID");
		const std::string destination = cmd.Get("DESTINATION");
		if (id.empty() || destination.empty()) {
			fail("I2P_ERROR MESSAGE=" + Quoted("SESSION CREATE needs DESTINATION and ID"));
			return;
		}
		if (style != "STREAM" && style != "DATAGRAM") {
			fail("I2P_ERROR MESSAGE=" + Quoted("Unrecognized SESSION STYLE: " + style));
			return;
		}
		if (failCreates > 0) {
			--failCreates;
			fail("I2P_ERROR MESSAGE=" + Quoted(failMessage));
			return;
		}
		if (sessions.count(id) != 0) {
			fail("DUPLICATED_ID");
			return;
		}
		KeyPair keys;
		if (destination == "TRANSIENT") {
			keys = GenerateKeys();
		} else {
			uint8_t raw[PUBLIC_RAW];
			if (destination.size() < PRIVATE_LENGTH || !DecodeNullCertDestination(destination, raw)) {
				fail("INVALID_KEY");
				return;
			}
			keys = KeyPair{destination.substr(0, PUBLIC_LENGTH), destination};
		}
		if (SessionByPublic(keys.publicDestination, sharedDestinations ? style.c_str() : nullptr) != nullptr) {
			fail("DUPLICATED_DEST");
			return;
		}
		Session& session = sessions[id];
		session.info = SamSessionInfo{id, style, keys.publicDestination, lastOptions};
		session.connection = c.id;
		c.session = id;
		Queue(c, "SESSION STATUS RESULT=OK DESTINATION=" + keys.privateKey + "\n",
			std::max(0, faults.sessionCreateSteps) * std::max(0, faults.routerStepMs));
	}

	void NamingLookup(Connection& c, const Command& cmd)
	{
		const std::string name = cmd.Get("NAME");
		std::string value;
		if (name == "ME") {
			const auto it = sessions.find(c.session);
			if (it != sessions.end()) {
				value = it->second.info.publicDestination;
			}
		} else {
			const auto it = names.find(name);
			if (it != names.end()) {
				value = it->second;
			}
		}
		if (value.empty()) {
			Reply(c, "NAMING REPLY RESULT=" + faults.unknownNameResult + " NAME=" + name);
		} else {
			Reply(c, "NAMING REPLY RESULT=OK NAME=" + name + " VALUE=" + value);
		}
	}

	// A failed STREAM command: its status, or (silent) the connection closed.
	void StreamFail(Connection& c, const std::string& result)
	{
		c.mode = Mode::Command;
		if (c.silent) {
			c.dead = true;
		} else {
			Reply(c, "STREAM STATUS RESULT=" + result);
		}
	}

	void Stream(Connection& c, const Command& cmd)
	{
		c.silent = cmd.Get("SILENT") == "true";
		if (!c.session.empty()) {
			StreamFail(c, "I2P_ERROR MESSAGE=" + Quoted("A session connection cannot carry a stream"));
			return;
		}
		const std::string id = cmd.Get("ID");
		const auto own = sessions.find(id);
		if (own == sessions.end() || own->second.info.style != "STREAM") {
			StreamFail(c, "INVALID_ID");
			return;
		}
		if (cmd.sub == "ACCEPT") {
			if (!c.silent && (faults.acceptStatusBeforePeer || faults.closeAcceptAfterOk)) {
				Reply(c, "STREAM STATUS RESULT=OK");
			}
			if (faults.closeAcceptAfterOk) {
				c.closeAfterFlush = true;
				c.mode = Mode::Command;
				return;
			}
			c.mode = Mode::Accepting;
			c.streamSession = id;
			own->second.acceptors.push_back(c.id);
			Pair(own->second);
			return;
		}
		const std::string destination = cmd.Get("DESTINATION");
		uint8_t raw[PUBLIC_RAW];
		if (destination.size() != PUBLIC_LENGTH || !DecodeNullCertDestination(destination, raw)) {
			StreamFail(c, "INVALID_KEY");
			return;
		}
		const auto refusal = refusals.find(destination);
		if (refusal != refusals.end()) {
			StreamFail(c, refusal->second);
			return;
		}
		Session* target = SessionByPublic(destination, "STREAM");
		if (target == nullptr) {
			StreamFail(c, "CANT_REACH_PEER");
			return;
		}
		c.mode = Mode::Connecting;
		c.streamSession = id;
		c.connectDeadline = Clock::now() + Milliseconds(faults.connectTimeoutMs);
		target->connectors.push_back(c.id);
		Pair(*target);
	}

	// The destination the node is shown for another peer.
	std::string ShownDestination(const std::string& publicDestination) const
	{
		return faults.keyCertSenders ? WithKeyCertificate(publicDestination) : publicDestination;
	}

	// Joins waiting connects to pending accepts of a session, oldest first.
	void Pair(Session& target)
	{
		while (!target.acceptors.empty() && !target.connectors.empty()) {
			Connection* acceptor = Find(target.acceptors.front());
			Connection* connector = Find(target.connectors.front());
			if (acceptor == nullptr) {
				target.acceptors.pop_front();
				continue;
			}
			if (connector == nullptr) {
				target.connectors.pop_front();
				continue;
			}
			target.acceptors.pop_front();
			target.connectors.pop_front();
			const auto from = sessions.find(connector->streamSession);
			if (from == sessions.end()) {
				connector->dead = true;
				continue;
			}
			acceptor->mode = Mode::Pipe;
			connector->mode = Mode::Pipe;
			acceptor->peer = connector->id;
			connector->peer = acceptor->id;
			++counters.streamsConnected;
			if (!connector->silent) {
				Reply(*connector, "STREAM STATUS RESULT=OK");
			}
			if (!acceptor->silent) {
				if (!faults.acceptStatusBeforePeer) {
					Reply(*acceptor, "STREAM STATUS RESULT=OK");
				}
				Reply(*acceptor, ShownDestination(from->second.info.publicDestination));
			}
			// Bytes a side wrote before its stream was up belong to it.
			Queue(*connector, acceptor->in);
			Queue(*acceptor, connector->in);
			acceptor->in.clear();
			connector->in.clear();
		}
	}

	// --- datagrams ----------------------------------------------------------

	void DeliverDatagram(Connection& c, const std::string& destination, const std::string& payload)
	{
		++counters.datagramsSent;
		const auto from = sessions.find(c.session);
		Session* target = SessionByPublic(destination, "DATAGRAM");
		if (from == sessions.end() || from->second.info.style != "DATAGRAM" || target == nullptr) {
			++counters.datagramsUndeliverable;
			return;
		}
		if (target == &from->second && !faults.datagramsToSelf) {
			++counters.datagramsToSelf;
			return;
		}
		if (payload.size() > faults.maxDatagramSize) {
			++counters.datagramsTooBig;
			return;
		}
		const std::string& sender = from->second.info.publicDestination;
		if (faults.loseFirstDatagram && from->second.knownDestinations.insert(target->info.publicDestination).second) {
			++counters.datagramsFirstLost;
			return;
		}
		Connection* receiver = Find(target->connection);
		const bool lost = faults.datagramDropRate > 0.0
			&& std::uniform_real_distribution<double>(0.0, 1.0)(rng) < faults.datagramDropRate;
		if (lost || receiver == nullptr || receiver->outBytes > DATAGRAM_BACKLOG) {
			++counters.datagramsLost;
			return;
		}
		target->knownDestinations.insert(sender);
		std::string item = "DATAGRAM RECEIVED DESTINATION=" + ShownDestination(sender)
			+ " SIZE=" + std::to_string(payload.size()) + "\n" + payload;
		if (!faults.datagramReorder) {
			Queue(*receiver, item);
			++counters.datagramsDelivered;
			return;
		}
		if (target->held.empty()) {
			target->held.push_back(HeldDatagram{std::move(item), Clock::now() + Milliseconds(faults.reorderHoldMs)});
			return;
		}
		Queue(*receiver, item);
		ReleaseHeld(*target);
		++counters.datagramsDelivered;
	}

	void ReleaseHeld(Session& session)
	{
		if (Connection* receiver = Find(session.connection)) {
			for (const HeldDatagram& held : session.held) {
				Queue(*receiver, held.item);
				++counters.datagramsDelivered;
			}
		}
		session.held.clear();
	}

	// --- timers and clean-up ------------------------------------------------

	void RunTimers(TimePoint now)
	{
		for (auto& entry : sessions) {
			Session& session = entry.second;
			if (!session.held.empty() && (!faults.datagramReorder || session.held.front().releaseAt <= now)) {
				ReleaseHeld(session);
			}
			for (auto it = session.connectors.begin(); it != session.connectors.end();) {
				Connection* connector = Find(*it);
				if (connector != nullptr && connector->connectDeadline > now) {
					++it;
					continue;
				}
				if (connector != nullptr) {
					StreamFail(*connector, "TIMEOUT");
				}
				it = session.connectors.erase(it);
			}
		}
	}

	bool NextTimer(TimePoint& when) const
	{
		bool any = false;
		const auto consider = [&](TimePoint t) {
			if (!any || t < when) {
				when = t;
				any = true;
			}
		};
		for (const auto& entry : sessions) {
			for (const HeldDatagram& held : entry.second.held) {
				consider(held.releaseAt);
			}
			for (const uint64_t id : entry.second.connectors) {
				const auto it = connections.find(id);
				if (it != connections.end()) {
					consider(it->second->connectDeadline);
				}
			}
		}
		for (const auto& entry : connections) {
			TimePoint t;
			if (NextOutputTime(*entry.second, t)) {
				consider(t);
			}
		}
		return any;
	}

	// Closes the connections that are done, and what goes with them: a
	// session lives as long as its connection, and its streams, accepts and
	// connects end with it; a stream's end closes its partner once the
	// partner has sent what it holds.
	void Reap()
	{
		bool again = true;
		while (again) {
			again = false;
			for (auto it = connections.begin(); it != connections.end();) {
				Connection& c = *it->second;
				if (!c.dead) {
					++it;
					continue;
				}
				again = true;
				CloseFd(c.fd);
				if (Connection* peer = Find(c.peer)) {
					peer->closeAfterFlush = true;
					peer->peer = 0;
					peer->dead = peer->out.empty();
				}
				const std::string session = c.session;
				const uint64_t id = c.id;
				const bool keepSession = c.deaf || faults.sessionsOutliveConnection;
				it = connections.erase(it);
				if (!session.empty() && keepSession) {
					const auto kept = sessions.find(session);
					if (kept != sessions.end()) {
						kept->second.lingering = true;
						kept->second.connection = 0;
					}
				} else if (!session.empty()) {
					EndSession(session);
				}
				for (auto& entry : sessions) {
					auto& acceptors = entry.second.acceptors;
					acceptors.erase(std::remove(acceptors.begin(), acceptors.end(), id), acceptors.end());
					auto& connectors = entry.second.connectors;
					connectors.erase(std::remove(connectors.begin(), connectors.end(), id), connectors.end());
				}
			}
		}
	}

	void EndSession(const std::string& id)
	{
		const auto it = sessions.find(id);
		if (it == sessions.end()) {
			return;
		}
		for (const uint64_t connector : it->second.connectors) {
			if (Connection* c = Find(connector)) {
				StreamFail(*c, "CANT_REACH_PEER");
			}
		}
		sessions.erase(it);
		for (auto& entry : connections) {
			if (entry.second->streamSession == id) {
				entry.second->dead = true;
			}
		}
	}
};

// --- the emulator -------------------------------------------------------------

SamBridgeEmulator::SamBridgeEmulator() : m_state(std::make_unique<State>()) {}

SamBridgeEmulator::~SamBridgeEmulator() { Stop(); }

bool SamBridgeEmulator::Start(uint16_t port)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	State& s = *m_state;
	if (s.started) {
		return false;
	}
	int fds[2];
	if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
		return false;
	}
	s.wakeRead = fds[0];
	s.wakeWrite = fds[1];
	if (!s.Listen(port)) {
		CloseFd(s.wakeRead);
		CloseFd(s.wakeWrite);
		return false;
	}
	s.started = true;
	s.stopping = false;
	m_thread = std::thread(&SamBridgeEmulator::Run, this);
	return true;
}

void SamBridgeEmulator::Stop()
{
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		m_state->stopping = true;
		m_state->Wake();
	}
	if (m_thread.joinable()) {
		m_thread.join();
	}
	std::lock_guard<std::mutex> lock(m_mutex);
	State& s = *m_state;
	s.Die();
	CloseFd(s.listenFd);
	CloseFd(s.wakeRead);
	CloseFd(s.wakeWrite);
	s.started = false;
}

uint16_t SamBridgeEmulator::Port() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_state->port;
}

void SamBridgeEmulator::SetFaults(const SamFaults& faults)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_state->faults = faults;
	m_state->rng.seed(faults.seed);
	m_state->Wake();
}

SamFaults SamBridgeEmulator::GetFaults() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_state->faults;
}

void SamBridgeEmulator::KillNow()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_state->Die();
	m_state->Wake();
}

void SamBridgeEmulator::KillAfterCommands(unsigned count)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_state->killCountdown = count;
}

bool SamBridgeEmulator::Restart()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	State& s = *m_state;
	if (!s.started || s.stopping) {
		return false;
	}
	const bool ok = s.Relisten();
	s.Wake();
	return ok;
}

void SamBridgeEmulator::SetStalled(bool stalled)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_state->stalled = stalled;
	m_state->Wake();
}

bool SamBridgeEmulator::IsAlive() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_state->listening;
}

bool SamBridgeEmulator::DeafenSession(const std::string& id)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	State& s = *m_state;
	const auto session = s.sessions.find(id);
	if (session == s.sessions.end()) {
		return false;
	}
	State::Connection* connection = s.Find(session->second.connection);
	if (connection == nullptr) {
		return false;
	}
	s.Deafen(*connection);
	return true;
}

bool SamBridgeEmulator::CloseSession(const std::string& id)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	State& s = *m_state;
	const auto session = s.sessions.find(id);
	if (session == s.sessions.end()) {
		return false;
	}
	State::Connection* connection = s.Find(session->second.connection);
	if (connection == nullptr) {
		return false;
	}
	connection->dead = true;
	s.Wake();
	return true;
}

void SamBridgeEmulator::SetNamingEntry(const std::string& name, const std::string& value)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	if (value.empty()) {
		m_state->names.erase(name);
	} else {
		m_state->names[name] = value;
	}
}

void SamBridgeEmulator::RefuseStreamConnect(const std::string& publicDestination, const std::string& result)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	if (result.empty()) {
		m_state->refusals.erase(publicDestination);
	} else {
		m_state->refusals[publicDestination] = result;
	}
}

void SamBridgeEmulator::FailSessionCreates(unsigned count, const std::string& message)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_state->failCreates = count;
	m_state->failMessage = message;
}

void SamBridgeEmulator::AllowSharedDestinations(bool allow)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_state->sharedDestinations = allow;
}

std::vector<SamSessionInfo> SamBridgeEmulator::Sessions() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	std::vector<SamSessionInfo> result;
	for (const auto& entry : m_state->sessions) {
		result.push_back(entry.second.info);
	}
	return result;
}

size_t SamBridgeEmulator::SessionCount() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_state->sessions.size();
}

std::map<std::string, std::string> SamBridgeEmulator::LastSessionOptions() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_state->lastOptions;
}

std::vector<std::string> SamBridgeEmulator::ReceivedLines() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return std::vector<std::string>(m_state->lines.begin(), m_state->lines.end());
}

SamCounters SamBridgeEmulator::Counters() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_state->counters;
}

void SamBridgeEmulator::SetLineObserver(std::function<void(const std::string&)> observer)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_state->observer = std::move(observer);
}

bool SamBridgeEmulator::WaitUntil(const std::function<bool()>& condition, int timeoutMs)
{
	const TimePoint deadline = Clock::now() + Milliseconds(timeoutMs);
	for (;;) {
		if (condition()) {
			return true;
		}
		const TimePoint now = Clock::now();
		if (now >= deadline) {
			return false;
		}
		std::unique_lock<std::mutex> lock(m_mutex);
		m_turned.wait_for(lock, std::min<Clock::duration>(Milliseconds(50), deadline - now));
	}
}

SamBridgeEmulator::KeyPair SamBridgeEmulator::GenerateKeys()
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_state->GenerateKeys();
}

std::string SamBridgeEmulator::WithKeyCertificate(const std::string& publicDestination)
{
	uint8_t raw[PUBLIC_RAW];
	if (publicDestination.size() != PUBLIC_LENGTH || !DecodeNullCertDestination(publicDestination, raw)) {
		return std::string();
	}
	// Certificate type 5 (key), length 4: signing type 7 (Ed25519), then
	// encryption type 0 (ElGamal). 391 bytes: 522 characters and "==".
	uint8_t withCert[CERT_OFFSET + 7];
	std::memcpy(withCert, raw, CERT_OFFSET);
	const uint8_t certificate[7] = {5, 0, 4, 0, 7, 0, 0};
	std::memcpy(withCert + CERT_OFFSET, certificate, sizeof(certificate));
	std::string text = EncodeI2PBase64(withCert, sizeof(withCert));
	text.append((4 - text.size() % 4) % 4, '=');
	return text;
}

void SamBridgeEmulator::Run()
{
	std::vector<pollfd> fds;
	std::vector<uint64_t> ids;	// connection of each entry of fds past the fixed ones
	for (;;) {
		int waitMs = MAX_POLL_WAIT_MS;
		bool listening = false;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			State& s = *m_state;
			if (s.stopping) {
				return;
			}
			fds.clear();
			ids.clear();
			fds.push_back(pollfd{s.wakeRead, POLLIN, 0});
			listening = s.listening;
			fds.push_back(pollfd{listening ? s.listenFd : -1, POLLIN, 0});
			for (auto& entry : s.connections) {
				State::Connection& c = *entry.second;
				short events = 0;
				if (s.WantsInput(c)) {
					events |= POLLIN;
				}
				if (c.blocked) {
					events |= POLLOUT;
				}
				fds.push_back(pollfd{c.fd, events, 0});
				ids.push_back(c.id);
			}
			TimePoint when;
			if (s.NextTimer(when)) {
				waitMs = RoundUpMs(when - Clock::now());
			}
		}

		::poll(fds.data(), fds.size(), waitMs);

		std::vector<std::string> observed;
		std::function<void(const std::string&)> observer;
		{
			std::lock_guard<std::mutex> lock(m_mutex);
			State& s = *m_state;
			if (s.stopping) {
				return;
			}
			char drain[64];
			while (::read(s.wakeRead, drain, sizeof(drain)) > 0) {
			}
			if (listening && s.listening && (fds[1].revents & POLLIN)) {
				s.AcceptConnections();
			}
			for (size_t i = 0; i < ids.size(); ++i) {
				State::Connection* c = s.dying ? nullptr : s.Find(ids[i]);
				if (c == nullptr || c->fd != fds[i + 2].fd) {
					continue;	// gone since, or the bridge died and came back
				}
				const short revents = fds[i + 2].revents;
				if (revents & POLLOUT) {
					c->blocked = false;
				}
				if (revents & (POLLIN | POLLHUP | POLLERR)) {
					if (fds[i + 2].events & POLLIN) {
						s.OnReadable(*c);
					} else if (revents & (POLLHUP | POLLERR)) {
						c->dead = true;
					}
				}
			}
			if (s.dying) {
				s.Die();
			}
			const TimePoint now = Clock::now();
			s.RunTimers(now);
			for (auto& entry : s.connections) {
				if (!entry.second->blocked) {
					s.Flush(*entry.second, now);
				}
			}
			s.Reap();
			observed.swap(s.observed);
			observer = s.observer;
		}
		m_turned.notify_all();
		if (observer) {
			for (const std::string& line : observed) {
				observer(line);
			}
		}
	}
}

} // namespace tolvo_test
