/*
 * Brings up i2pd routers in a network namespace and proves that they reach each other before a
 * test uses them. The caller must enter the namespace first, because a router lives in the network
 * namespace of the thread that forks it. Start() runs the routers alone, spreads their router.info
 * files, runs them together while polling their logs, and then opens SAM sessions across both
 * bridges. Each router record carries its pid and a run number that names the log file, so a phase
 * reads only its own output. Sockets of a passed check stay in m_held until Stop() has ended the
 * routers.
 */
#include "support/PrivateI2PNetwork.h"

#include "base/I2PAddress.h"
#include "support/FileContents.h"
#include "support/ProgramHelpers.h"

#include <cryptopp/sha.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// The environment of this process, which StartRouter() copies and adjusts for each router.
extern char** environ;

namespace tolvo_test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a router may take to end after SIGTERM before it gets SIGKILL.
constexpr auto STOP_BOUND = std::chrono::seconds(10);
// First phase: a lone router writes its router.info within a second or two.
constexpr auto ALONE_BOUND = std::chrono::seconds(30);
// Second phase: the routers met within 2 to 30 s in every measured start.
constexpr auto MEET_BOUND = std::chrono::seconds(45);
// SESSION CREATE answers after 20 s with i2pd.
constexpr auto SESSION_BOUND = std::chrono::seconds(60);
// One datagram or stream each way; the first datagram to a destination not
// yet known is lost, later ones arrive about a second after they were sent.
constexpr auto REACH_BOUND = std::chrono::seconds(40);

// Tries a fixed list of folders instead of PATH, so the sbin folders are covered even when the
// caller's PATH leaves them out. The first executable hit wins; an empty string means not found.
std::string FindProgram(const char* name)
{
	for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
		const std::string path = std::string(dir) + "/" + name;
		if (::access(path.c_str(), X_OK) == 0) {
			return path;
		}
	}
	return std::string();
}

double SecondsSince(Clock::time_point start)
{
	return std::chrono::duration<double>(Clock::now() - start).count();
}

// A blocking SAM connection with deadlines, for the reach check.
class SamLink {
public:
	// Closes the socket on each early return of the checks; after Release() m_fd is -1 and nothing
	// is closed here.
	~SamLink()
	{
		if (m_fd >= 0) {
			::close(m_fd);
		}
	}

	// Call it once per object: the descriptor goes straight into m_fd. When connect fails it stays
	// there and the destructor closes it.
	bool Connect(uint16_t port)
	{
		m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
		if (m_fd < 0) {
			return false;
		}
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		address.sin_port = htons(port);
		if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
			return false;
		}
		// Requests are short lines that wait for an answer, so they must leave at once instead of
		// being held back to be merged with later data.
		const int one = 1;
		::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
		return true;
	}

	// One write, as i2pd wants a datagram's line and payload.
	bool Send(const std::string& bytes)
	{
		size_t sent = 0;
		while (sent < bytes.size()) {
			// MSG_NOSIGNAL turns a connection closed by the router into a failed send; without it
			// SIGPIPE would end the test process. The loop only goes round again when the kernel
			// took part of the bytes.
			const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
			if (n <= 0) {
				return false;
			}
			sent += static_cast<size_t>(n);
		}
		return true;
	}

	// Returns the line without its newline. Bytes received beyond it stay in m_in, since a
	// datagram's payload may arrive together with its header line. After a timeout an incomplete
	// line stays there too, and a later call goes on with it.
	bool ReadLine(std::string& line, Clock::time_point deadline)
	{
		size_t end;
		while ((end = m_in.find('\n')) == std::string::npos) {
			if (!Fill(deadline)) {
				return false;
			}
		}
		line = m_in.substr(0, end);
		m_in.erase(0, end + 1);
		return true;
	}

	// Takes exactly size bytes, first from what ReadLine() left in m_in and then from the socket;
	// the rest is kept for the next read.
	bool ReadBytes(size_t size, std::string& bytes, Clock::time_point deadline)
	{
		while (m_in.size() < size) {
			if (!Fill(deadline)) {
				return false;
			}
		}
		bytes = m_in.substr(0, size);
		m_in.erase(0, size);
		return true;
	}

	// The connection, kept open by the caller from now on.
	int Release()
	{
		// Only the descriptor is handed over; bytes still waiting in m_in are not.
		const int fd = m_fd;
		m_fd = -1;
		return fd;
	}

	// HELLO, answered OK.
	bool Hello(uint16_t port, Clock::time_point deadline)
	{
		std::string reply;
		return Connect(port) && Send("HELLO VERSION MIN=3.0 MAX=3.0\n") && ReadLine(reply, deadline)
			&& reply.find("RESULT=OK") != std::string::npos;
	}

private:
	bool Fill(Clock::time_point deadline)
	{
		const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
		// Less than one whole millisecond left counts as expired. The check also keeps a negative
		// timeout away from poll, which would then wait without limit.
		if (left <= 0) {
			return false;
		}
		pollfd p{m_fd, POLLIN, 0};
		if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
			return false;
		}
		char buffer[16384];
		const ssize_t n = ::recv(m_fd, buffer, sizeof(buffer), 0);
		// Zero means the router closed the connection; for the callers that is the same failure as
		// an error or a timeout.
		if (n <= 0) {
			return false;
		}
		m_in.append(buffer, static_cast<size_t>(n));
		return true;
	}

	int m_fd = -1;
	std::string m_in;
};

// Returns the value of KEY=value in a SAM line, or an empty string when the key is absent. The
// blank before the key keeps a longer key with the same ending from matching. A value ends at the
// next blank.
std::string Field(const std::string& line, const std::string& key)
{
	const size_t at = line.find(" " + key + "=");
	if (at == std::string::npos) {
		return std::string();
	}
	// The 2 skips the blank and the equals sign. In "DATAGRAM RECEIVED DESTINATION=x SIZE=12" the
	// blank before SIZE is at 31, so the value starts at 31 + 4 + 2 = 37. For the last field find
	// gives npos, and substr cuts the huge length to the end of the line.
	const size_t from = at + key.size() + 2;
	return line.substr(from, line.find(' ', from) - from);
}

// One session of the reach check: its connection and public destination.
struct CheckSession {
	SamLink link;
	std::string id;
	std::string destination;
};

// Sends the request without reading the answer, which FinishSession() collects. That split lets
// several sessions be built side by side. The zero lengths ask for tunnels without intermediate
// hops, so no further routers are needed to carry them.
bool OpenSession(CheckSession& session, uint16_t port, const char* style, const std::string& id,
	Clock::time_point deadline)
{
	session.id = id;
	return session.link.Hello(port, deadline)
		&& session.link.Send(std::string("SESSION CREATE STYLE=") + style + " DESTINATION=TRANSIENT ID=" + id
			+ " inbound.length=0 outbound.length=0\n");
}

// Must follow OpenSession() on the same link, because the first line read here is the answer to
// SESSION CREATE. On failure why names the session and the step that failed.
bool FinishSession(CheckSession& session, Clock::time_point deadline, std::string& why)
{
	std::string reply;
	if (!session.link.ReadLine(reply, deadline) || reply.find("RESULT=OK") == std::string::npos) {
		why = "SESSION CREATE of " + session.id + ": " + (reply.empty() ? "no answer" : reply);
		return false;
	}
	// The public destination is asked for separately: the answer to SESSION CREATE carries the
	// private keys, which are not what a peer needs to reach this session.
	if (!session.link.Send("NAMING LOOKUP NAME=ME\n") || !session.link.ReadLine(reply, deadline)) {
		why = "NAMING LOOKUP ME of " + session.id + ": no answer";
		return false;
	}
	session.destination = Field(reply, "VALUE");
	if (session.destination.empty()) {
		why = "NAMING LOOKUP ME of " + session.id + ": " + reply;
	}
	return !session.destination.empty();
}

// Reads datagrams on the link until one carries the payload (true, with its
// sender) or the window closes.
bool ReceiveDatagram(SamLink& link, const std::string& payload, std::string& sender, Clock::time_point until)
{
	std::string line;
	while (link.ReadLine(line, until)) {
		size_t size = 0;
		try {
			// A line without a usable SIZE makes stoul throw and is skipped, as it cannot announce
			// a payload.
			size = std::stoul(Field(line, "SIZE"));
		} catch (...) {
			continue;
		}
		std::string bytes;
		// The payload has to be taken off the link even when it is not the wanted one, or the next
		// ReadLine() would start in the middle of it.
		if (line.rfind("DATAGRAM RECEIVED", 0) != 0 || !link.ReadBytes(size, bytes, until)) {
			continue;
		}
		// Repeats from earlier rounds may still be queued. When the direction is turned round, an
		// old "answer check-dgram-b-1" on the link does not equal the awaited "ask
		// check-dgram-b-1" and is dropped.
		if (bytes == payload) {
			sender = Field(line, "DESTINATION");
			return true;
		}
	}
	return false;
}

std::string DatagramSend(const std::string& destination, const std::string& payload)
{
	return "DATAGRAM SEND DESTINATION=" + destination + " SIZE=" + std::to_string(payload.size()) + "\n" + payload;
}

// A datagram from one session to the other, and the other's answer to the
// sender it was shown; sent again every second until both arrived.
bool DatagramBothWays(CheckSession& from, CheckSession& to, Clock::time_point deadline, std::string& why)
{
	// The session ids make the two payloads different for each direction and each start of the
	// network.
	const std::string ask = "ask " + from.id;
	const std::string answer = "answer " + to.id;
	// A round waits up to one second for each half, so it may end up to two seconds after the
	// deadline. If only the answer was lost, the question is sent again as well; an answer that
	// comes late from an earlier round also counts, as its text is the same.
	while (Clock::now() < deadline) {
		from.link.Send(DatagramSend(to.destination, ask));
		std::string sender;
		if (!ReceiveDatagram(to.link, ask, sender, Clock::now() + std::chrono::seconds(1))) {
			continue;
		}
		// Answers to the destination the datagram arrived with, not to from.destination, so the
		// round trip also proves that the sender shown to the receiver can be replied to.
		to.link.Send(DatagramSend(sender, answer));
		std::string back;
		if (ReceiveDatagram(from.link, answer, back, Clock::now() + std::chrono::seconds(1))) {
			return true;
		}
	}
	why = "no datagram round trip from " + from.id + " to " + to.id;
	return false;
}

// A stream from one session to the other, with bytes each way.
bool StreamBothWays(CheckSession& from, uint16_t fromPort, CheckSession& to, uint16_t toPort,
	Clock::time_point deadline, std::string& why, std::vector<int>& held)
{
	// Each end of a stream needs a SAM connection of its own, next to the one that holds its
	// session. The session links must stay open meanwhile, since the ids used here belong to them.
	SamLink acceptor;
	SamLink connector;
	std::string line;
	// The accept has to be confirmed before the other side connects; otherwise the stream could
	// arrive with nobody waiting for it.
	if (!acceptor.Hello(toPort, deadline) || !acceptor.Send("STREAM ACCEPT ID=" + to.id + "\n")
		|| !acceptor.ReadLine(line, deadline) || line.find("RESULT=OK") == std::string::npos) {
		why = "STREAM ACCEPT on " + to.id + ": " + line;
		return false;
	}
	if (!connector.Hello(fromPort, deadline)
		|| !connector.Send("STREAM CONNECT ID=" + from.id + " DESTINATION=" + to.destination + "\n")
		|| !connector.ReadLine(line, deadline) || line.find("RESULT=OK") == std::string::npos) {
		why = "STREAM CONNECT from " + from.id + " to " + to.id + ": " + (line.empty() ? "no answer" : line);
		return false;
	}
	std::string bytes;
	// The acceptor first gets a line with the caller's destination, and the stream's bytes begin
	// only after it. Reading that line first keeps it out of the five bytes compared with
	// "ping\n".
	if (!acceptor.ReadLine(line, deadline) || !connector.Send("ping\n") || !acceptor.ReadBytes(5, bytes, deadline)
		|| bytes != "ping\n" || !acceptor.Send("pong\n") || !connector.ReadBytes(5, bytes, deadline)
		|| bytes != "pong\n") {
		why = "no bytes both ways on the stream from " + from.id + " to " + to.id;
		return false;
	}
	// Both connections are handed over only after success; on the failures above the destructors
	// close them.
	held.push_back(acceptor.Release());
	held.push_back(connector.Release());
	return true;
}

// The router identity's hash as netDb file names carry it: I2P base64 of the
// SHA-256 of the identity at the head of router.info.
std::string IdentHashOf(const std::string& routerInfo)
{
	constexpr size_t CERT_AT = 384;
	if (routerInfo.size() < CERT_AT + 3) {
		return std::string();
	}
	// A type byte at 384 is followed by the certificate's length in two bytes, high byte first.
	// Length bytes 0 and 4 give 4, so the identity is 384 + 3 + 4 = 391 bytes long. The casts keep
	// bytes from 0x80 up from turning negative.
	const size_t certLength = static_cast<size_t>(static_cast<uint8_t>(routerInfo[CERT_AT + 1])) << 8
		| static_cast<uint8_t>(routerInfo[CERT_AT + 2]);
	const size_t identLength = CERT_AT + 3 + certLength;
	// A file that ends with the identity or before it is refused as incomplete. FirstPhase()
	// relies on the empty result to go on waiting while the file is still being written.
	if (routerInfo.size() <= identLength) {
		return std::string();
	}
	uint8_t digest[CryptoPP::SHA256::DIGESTSIZE];
	CryptoPP::SHA256().CalculateDigest(digest, reinterpret_cast<const uint8_t*>(routerInfo.data()), identLength);
	std::string text = EncodeI2PBase64(digest, sizeof(digest));
	// Fills the text up to a multiple of four. For a 32-byte digest, 43 characters get one equals
	// sign and 44 get none.
	text.append((4 - text.size() % 4) % 4, '=');
	return text;
}

// The routers' configuration: everything that could reach outside is off.
std::string RouterConfig(const std::string& address, uint16_t ntcp2Port, uint16_t samPort, bool floodfill)
{
	// The order matters: a key belongs to the last section header above it, so the general options
	// must stand before [ntcp2].
	std::ostringstream conf;
	conf << "ipv4 = true\nipv6 = false\nnat = false\nreservedrange = false\n"
		 << "netid = " << PrivateI2PNetwork::NETWORK_ID << "\n"
		 << "host = " << address << "\naddress4 = " << address << "\nport = " << ntcp2Port << "\n"
		 << "floodfill = " << (floodfill ? "true" : "false") << "\n"
		 << "bandwidth = X\ndaemon = false\n"
		 << "[ntcp2]\nenabled = true\npublished = true\nport = " << ntcp2Port << "\n"
		 << "[ssu2]\nenabled = false\n[http]\nenabled = false\n[httpproxy]\nenabled = false\n"
		 << "[socksproxy]\nenabled = false\n[bob]\nenabled = false\n[i2cp]\nenabled = false\n"
		 << "[i2pcontrol]\nenabled = false\n[upnp]\nenabled = false\n"
		 << "[reseed]\nverify = false\nurls =\nyggurls =\n"
		 // With the address book off, STREAM CONNECT to a base64
		 // destination crashes i2pd 2.45; on with an empty hosts.txt and
		 // subscriptions.txt it fetches nothing.
		 << "[addressbook]\nenabled = true\n";
	if (samPort != 0) {
		conf << "[sam]\nenabled = true\naddress = 127.0.0.1\nport = " << samPort << "\n";
	} else {
		// A client session on the floodfill spoils its copies of others'
		// LeaseSets: no bridge there.
		conf << "[sam]\nenabled = false\n";
	}
	return conf.str();
}

}  // namespace

// --- the namespace ---------------------------------------------------------

LoopbackNamespace::LoopbackNamespace(const std::string& tag) : m_name("tolvo-" + tag + "-" + std::to_string(::getpid()))
{
	// The guard starts before the namespace exists, so there is no moment in which a dying test
	// could leave the namespace behind. It needs only the name.
	StartGuard();
	int code = -1;
	const std::string added = RunCommand("ip netns add " + m_name + " 2>&1", &code);
	if (code != 0) {
		m_error = "ip netns add: " + added;
		return;
	}
	// Set before the loopback is brought up: if that step fails, Ok() is false but the destructor
	// still removes the namespace.
	m_made = true;
	const std::string up = RunCommand("ip -n " + m_name + " link set lo up 2>&1", &code);
	if (code != 0) {
		m_error = "ip link set lo up: " + up;
	}
}

// Routers must be stopped before this runs: deleting removes the name, while the namespace itself
// lives on as long as a process is in it. The guard's pipe is closed last, so the guard stands by
// until the removal has been tried.
LoopbackNamespace::~LoopbackNamespace()
{
	Leave();
	if (m_made) {
		RunCommand("ip netns del " + m_name + " 2>&1");
	}
	if (m_guard >= 0) {
		::close(m_guard);	// the guard ends: nothing is left to do
	}
}

// A shell that outlives this process and waits for the end of the pipe; it
// then ends whatever still runs in the namespace (SIGTERM, SIGKILL after
// ten seconds) and removes the namespace. On a clean exit both are gone by
// then and it does nothing.
void LoopbackNamespace::StartGuard()
{
	// Descriptor 3 saves the pipe, because a shell gives a background command /dev/null as its
	// input. The read loop ends when the last write end closes, which the kernel does however the
	// test dies. The ignored signals keep Ctrl-C from taking the guard along, and 100 rounds of
	// 0.1 s make the ten seconds.
	static const char* const SCRIPT =
		"exec 3<&0\n"
		"(\n"
		"  trap '' INT TERM HUP PIPE\n"
		"  while read -r line; do :; done\n"
		"  pids=$(ip netns pids \"$1\" 2>/dev/null)\n"
		"  [ -n \"$pids\" ] && kill -TERM $pids\n"
		"  n=0\n"
		"  while [ $n -lt 100 ] && [ -n \"$(ip netns pids \"$1\" 2>/dev/null)\" ]; do sleep 0.1; n=$((n+1)); done\n"
		"  pids=$(ip netns pids \"$1\" 2>/dev/null)\n"
		"  [ -n \"$pids\" ] && kill -KILL $pids\n"
		"  ip netns del \"$1\" 2>/dev/null\n"
		") <&3 >/dev/null 2>&1 &\n"
		"exit 0\n";
	int fds[2];
	// Close-on-exec matters for the write end: a router or command that inherited it would keep
	// the pipe open, and the guard would not notice the end of the test. If no pipe can be made,
	// the namespace is used without a guard.
	if (::pipe2(fds, O_CLOEXEC) != 0) {
		return;
	}
	const std::string name = m_name;
	const pid_t pid = ::fork();
	if (pid == 0) {
		::setsid();
		::dup2(fds[0], 0);
		// The guard must not keep the test's own output open, or a runner that reads it to the end
		// would wait for the guard too.
		const int null = ::open("/dev/null", O_WRONLY);
		::dup2(null, 1);
		::dup2(null, 2);
		// Among these is the child's own copy of the write end; a guard holding it would wait for
		// itself.
		for (int fd = 3; fd < 1024; ++fd) {
			::close(fd);
		}
		::execl("/bin/sh", "sh", "-c", SCRIPT, "sh", name.c_str(), static_cast<char*>(nullptr));
		::_exit(127);
	}
	::close(fds[0]);
	if (pid > 0) {
		int status = 0;
		::waitpid(pid, &status, 0);	// the shell leaves at once; its child guards
		// Held open for the life of this object; closing it is the guard's signal.
		m_guard = fds[1];
	} else {
		::close(fds[1]);
	}
}

bool LoopbackNamespace::HoldsOnlyLoopback(std::string* shown) const
{
	int code = -1;
	const std::string addr = RunCommand("ip -n " + m_name + " -o addr show 2>&1", &code);
	int linkCode = -1;
	const std::string links = RunCommand("ip -n " + m_name + " -o link show 2>&1", &linkCode);
	if (shown) {
		*shown = addr + links;
	}
	// Failed commands and empty output count as a no, so that a namespace which could not be
	// looked at does not pass as one with loopback only.
	if (code != 0 || linkCode != 0 || addr.empty() || links.empty()) {
		return false;
	}
	// "1: lo    inet 127.0.0.1/8 ..." and "1: lo: <LOOPBACK,UP,...>".
	std::istringstream lines(addr + links);
	std::string line;
	while (std::getline(lines, line)) {
		std::istringstream words(line);
		std::string index, name;
		words >> index >> name;
		// The second word is "lo" in the address list and "lo:" in the link list. A line such as
		// "2: eth0 ..." makes the whole answer false.
		if (name != "lo" && name != "lo:") {
			return false;
		}
	}
	return true;
}

bool LoopbackNamespace::Enter()
{
	// A second Enter() without Leave() is refused, since it would overwrite m_home and lose the
	// way back.
	if (!Ok() || m_home >= 0) {
		return false;
	}
	// The network namespace belongs to the thread, not to the process, hence thread-self. Threads
	// that are already running stay where they are.
	m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
	const int target = ::open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
	const bool entered = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
	if (target >= 0) {
		::close(target);
	}
	if (!entered) {
		m_error = std::string("setns: ") + std::strerror(errno);
		if (m_home >= 0) {
			::close(m_home);
			// Leave() takes m_home as the sign of having entered, so it must be -1 again after a
			// failure. The error set above also makes Ok() false, so a later Enter() is refused.
			m_home = -1;
		}
	}
	return entered;
}

// Must run on the thread that called Enter(), as setns moves only its caller. Without a successful
// Enter() it does nothing.
void LoopbackNamespace::Leave()
{
	if (m_home >= 0) {
		::setns(m_home, CLONE_NEWNET);
		::close(m_home);
		m_home = -1;
	}
}

// Reports one obstacle at a time, in the order i2pd, ip, root. The paths that were found are
// filled in even when missing is set.
RouterTools FindRouterTools()
{
	RouterTools tools;
	tools.ip = FindProgram("ip");
	tools.i2pd = FindProgram("i2pd");
	if (tools.i2pd.empty()) {
		tools.missing = "i2pd is not installed";
	} else if (tools.ip.empty()) {
		tools.missing = "ip (iproute2) is not installed";
	} else if (::geteuid() != 0) {
		tools.missing = "network namespaces need root";
	}
	return tools;
}

// --- the network -----------------------------------------------------------

PrivateI2PNetwork::PrivateI2PNetwork(const std::string& i2pd, const std::string& workDir, const std::string& shim)
	: m_i2pd(i2pd), m_workDir(workDir), m_shim(shim), m_start(Clock::now())
{
	const struct {
		const char* name;
		const char* address;
		uint16_t ntcp2;
		uint16_t sam;
		bool floodfill;
	} shape[] = {
		{"r1", "127.0.0.11", 17011, 0, true},
		{"r2", "127.0.0.12", 17012, 7656, false},
		{"r3", "127.0.0.13", 17013, 7666, false},
	};
	for (const auto& s : shape) {
		Router router;
		router.name = s.name;
		router.address = s.address;
		router.ntcp2Port = s.ntcp2;
		router.samPort = s.sam;
		router.floodfill = s.floodfill;
		router.dir = workDir + "/" + s.name;
		m_routers.push_back(router);
	}
}

PrivateI2PNetwork::~PrivateI2PNetwork()
{
	Stop();
}

// Index 0 gives r2; every other index gives r3.
uint16_t PrivateI2PNetwork::BridgePort(int index) const
{
	return m_routers[index == 0 ? 1 : 2].samPort;
}

void PrivateI2PNetwork::Note(const std::string& step)
{
	char stamp[32];
	std::snprintf(stamp, sizeof(stamp), "[%6.1f s] ", SecondsSince(m_start));
	m_report += stamp + step + "\n";
}

// Reads the log of the latest run only. Otherwise a line from an earlier start could pass for a
// sign of the present one.
std::string PrivateI2PNetwork::LogOf(const Router& router) const
{
	return ReadFileBytes(router.dir + "/log-" + std::to_string(router.runs));
}

std::string PrivateI2PNetwork::Logs() const
{
	std::string all;
	for (const Router& router : m_routers) {
		for (int run = 1; run <= router.runs; ++run) {
			all += "---- " + router.name + " run " + std::to_string(run) + "\n"
				+ ReadFileBytes(router.dir + "/log-" + std::to_string(run)) + "---- " + router.name + " output\n"
				+ ReadFileBytes(router.dir + "/out-" + std::to_string(run));
		}
	}
	return all;
}

// Writes the configuration anew and starts one process. The folder is kept between starts, so the
// router finds its identity and its netDb again. True means only that the fork worked; a failed
// exec shows up later as exit code 127 in Reaped().
bool PrivateI2PNetwork::StartRouter(Router& router)
{
	::mkdir(router.dir.c_str(), 0700);
	WriteFileBytes(router.dir + "/i2pd.conf",
		RouterConfig(router.address, router.ntcp2Port, router.samPort, router.floodfill));
	WriteFileBytes(router.dir + "/tunnels.conf", "");
	WriteFileBytes(router.dir + "/hosts.txt", "");
	WriteFileBytes(router.dir + "/subscriptions.txt", "# none: this network has no address book to fetch\n");
	++router.runs;
	const std::string run = std::to_string(router.runs);
	// --datadir on the command line: i2pd ignores "datadir" in its
	// configuration file.
	std::vector<std::string> args = {m_i2pd, "--datadir=" + router.dir, "--conf=" + router.dir + "/i2pd.conf",
		"--tunconf=" + router.dir + "/tunnels.conf", "--log=file", "--logfile=" + router.dir + "/log-" + run,
		"--loglevel=info"};
	std::vector<std::string> env;
	for (char** entry = environ; *entry != nullptr; ++entry) {
		// The inherited values are dropped before the router's own are added, as a list with the
		// same name twice would leave it open which one counts.
		if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0 && std::strncmp(*entry, "HOME=", 5) != 0) {
			env.push_back(*entry);
		}
	}
	env.push_back("HOME=" + router.dir);
	env.push_back("LD_PRELOAD=" + m_shim);
	env.push_back("TOLVO_NTCP2_PORT=" + std::to_string(router.ntcp2Port));
	// Both pointer lists point into args and env, which must not change until execve. All of it is
	// built before the fork, because the child of a process with several threads should not
	// allocate memory.
	std::vector<char*> argv;
	for (std::string& arg : args) {
		argv.push_back(&arg[0]);
	}
	argv.push_back(nullptr);
	std::vector<char*> envp;
	for (std::string& entry : env) {
		envp.push_back(&entry[0]);
	}
	envp.push_back(nullptr);
	const std::string out = router.dir + "/out-" + run;
	const pid_t parent = ::getpid();
	const pid_t pid = ::fork();
	if (pid == 0) {
		// A router never outlives the test's thread that started it.
		::prctl(PR_SET_PDEATHSIG, SIGKILL);
		// If the parent died between the fork and the prctl call, the death signal would never
		// come. A changed parent pid reveals that, and the child ends itself.
		if (::getppid() != parent) {
			::_exit(127);
		}
		const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int in = ::open("/dev/null", O_RDONLY);
		if (fd < 0 || in < 0) {
			::_exit(127);
		}
		::dup2(in, 0);
		::dup2(fd, 1);
		::dup2(fd, 2);
		::execve(argv[0], argv.data(), envp.data());
		::_exit(127);
	}
	router.pid = pid;
	return pid > 0;
}

// Never blocks. A router that was not started or was already reaped counts as ended, so calling it
// again does no harm.
bool PrivateI2PNetwork::Reaped(Router& router)
{
	int status = 0;
	if (router.pid <= 0) {
		return true;
	}
	if (::waitpid(router.pid, &status, WNOHANG) != router.pid) {
		return false;
	}
	// Only an end nobody asked for is noted; after SIGTERM from Stop() it is expected.
	if (!router.stopping) {
		Note(router.name + " ended by itself: "
			+ (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
								   : "exit code " + std::to_string(WEXITSTATUS(status))));
	}
	// The pid is forgotten once reaped, since the system may give the number to another process
	// and Stop() must not signal that one.
	router.pid = -1;
	router.stopping = false;
	return true;
}

void PrivateI2PNetwork::Stop()
{
	// SIGTERM to all at once, then SIGKILL to each that is still there
	// after the bound.
	for (Router& router : m_routers) {
		if (!Reaped(router)) {
			// Set before the signal is sent, so that Reaped() does not report the router as ended
			// by itself.
			router.stopping = true;
			::kill(router.pid, SIGTERM);
		}
	}
	// One end time for all routers: three that hang together cost about 10 s, not 30.
	const auto end = Clock::now() + STOP_BOUND;
	for (Router& router : m_routers) {
		while (!Reaped(router)) {
			if (Clock::now() >= end) {
				Note(router.name + " did not end within 10 s of SIGTERM: SIGKILL");
				::kill(router.pid, SIGKILL);
				int status = 0;
				::waitpid(router.pid, &status, 0);
				router.pid = -1;
				router.stopping = false;
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		}
	}
	// The held connections are closed only now, when no router is left to react to it.
	for (const int fd : m_held) {
		::close(fd);
	}
	m_held.clear();
}

bool PrivateI2PNetwork::AllRunning()
{
	bool running = true;
	for (Router& router : m_routers) {
		// Reaped() stands first so that it is called for every router, even after one was found
		// dead; each ended process is then reaped and noted.
		running = !Reaped(router) && running;
	}
	return running;
}

bool PrivateI2PNetwork::FirstPhase()
{
	for (Router& router : m_routers) {
		if (!StartRouter(router)) {
			Note("could not start " + router.name);
			return false;
		}
	}
	// Alone, each writes its router.info while it starts its transports.
	const auto end = Clock::now() + ALONE_BOUND;
	// The routers share one end time, so those checked later get what the earlier ones left over.
	for (Router& router : m_routers) {
		const bool ready = WaitFor(
			[&] {
				return LogOf(router).find("Daemon: Transports started") != std::string::npos
					&& !IdentHashOf(ReadFileBytes(router.dir + "/router.info")).empty();
			},
			std::chrono::duration_cast<std::chrono::seconds>(end - Clock::now()));
		if (!ready) {
			Note(router.name + " wrote no router.info");
			return false;
		}
	}
	// They must be down before the files are copied, so that the second start finds the others'
	// router.info in its netDb.
	Stop();
	Note("each router started alone and wrote its router.info");
	return true;
}

bool PrivateI2PNetwork::ShareRouterInfos()
{
	for (Router& router : m_routers) {
		const std::string info = ReadFileBytes(router.dir + "/router.info");
		// Kept in the record because MeetPhase() looks for this hash in the floodfill's log.
		router.identHash = IdentHashOf(info);
		if (router.identHash.empty()) {
			Note(router.name + ": router.info unreadable");
			return false;
		}
		for (const Router& other : m_routers) {
			if (&other == &router) {
				continue;
			}
			// netDb is split into folders by the first character of the hash: a hash starting with
			// "Ab" goes to netDb/rA/routerInfo-Ab... .dat.
			const std::string folder = other.dir + "/netDb/r" + router.identHash.substr(0, 1);
			::mkdir((other.dir + "/netDb").c_str(), 0700);
			::mkdir(folder.c_str(), 0700);
			if (!WriteFileBytes(folder + "/routerInfo-" + router.identHash + ".dat", info)) {
				Note("could not write " + router.name + "'s router.info into " + other.name + "'s netDb");
				return false;
			}
		}
	}
	Note("router.info of each router copied into the others' netDb");
	return true;
}

bool PrivateI2PNetwork::MeetPhase()
{
	// Counted before the routers start; CheckReach() puts the number into its session ids.
	++m_starts;
	for (Router& router : m_routers) {
		if (!StartRouter(router)) {
			Note("could not start " + router.name);
			return false;
		}
	}
	const Router& floodfill = m_routers[0];
	std::string missing;
	const bool met = WaitFor(
		[&] {
			const std::string ff = LogOf(floodfill);
			// Rebuilt at each poll, so after a timeout it names only what the last look at the
			// logs did not find.
			missing.clear();
			for (size_t i = 1; i < m_routers.size(); ++i) {
				const Router& router = m_routers[i];
				const std::string log = LogOf(router);
				if (ff.find("RouterInfo updated: " + router.identHash) == std::string::npos) {
					missing += " \"RouterInfo updated\" of " + router.name + " on r1;";
				}
				if (log.find("Publishing confirmed") == std::string::npos) {
					missing += " \"Publishing confirmed\" on " + router.name + ";";
				}
				if (log.find("Starting SAM bridge at 127.0.0.1:" + std::to_string(router.samPort)) == std::string::npos) {
					missing += " the bridge of " + router.name + ";";
				}
			}
			return missing.empty();
		},
		std::chrono::duration_cast<std::chrono::seconds>(MEET_BOUND));
	Note(met ? "the routers met: \"RouterInfo updated\" on r1, \"Publishing confirmed\" on r2 and r3"
			 : "the routers did not meet within 45 s; missing:" + missing);
	return met;
}

bool PrivateI2PNetwork::CheckReach()
{
	const std::string run = std::to_string(m_starts);
	const uint16_t portA = BridgePort(0);
	const uint16_t portB = BridgePort(1);
	// One deadline covers opening and finishing all four sessions. The datagram and stream checks
	// below each get a new one, shared by their two directions.
	auto deadline = Clock::now() + SESSION_BOUND;
	CheckSession datagramA, datagramB, streamA, streamB;
	std::string why;
	// All four at once: each SESSION CREATE takes 20 s.
	const bool opened = OpenSession(datagramA, portA, "DATAGRAM", "check-dgram-a-" + run, deadline)
		&& OpenSession(datagramB, portB, "DATAGRAM", "check-dgram-b-" + run, deadline)
		&& OpenSession(streamA, portA, "STREAM", "check-stream-a-" + run, deadline)
		&& OpenSession(streamB, portB, "STREAM", "check-stream-b-" + run, deadline);
	if (!opened) {
		Note("the bridges do not answer HELLO");
		return false;
	}
	if (!FinishSession(datagramA, deadline, why) || !FinishSession(datagramB, deadline, why)
		|| !FinishSession(streamA, deadline, why) || !FinishSession(streamB, deadline, why)) {
		Note("check sessions: " + why);
		return false;
	}
	Note("check sessions created on both bridges");
	deadline = Clock::now() + REACH_BOUND;
	if (!DatagramBothWays(datagramA, datagramB, deadline, why) || !DatagramBothWays(datagramB, datagramA, deadline, why)) {
		Note(why);
		return false;
	}
	Note("a repliable datagram went each way between the bridges");
	deadline = Clock::now() + REACH_BOUND;
	if (!StreamBothWays(streamA, portA, streamB, portB, deadline, why, m_held)
		|| !StreamBothWays(streamB, portB, streamA, portA, deadline, why, m_held)) {
		Note(why);
		return false;
	}
	Note("a stream went each way between the bridges");
	// i2pd 2.45 once crashed in its SAM thread about 20 s after such
	// sessions and streams were closed: they stay open while the routers run.
	for (CheckSession* session : {&datagramA, &datagramB, &streamA, &streamB}) {
		// Reached only when every check passed. After a failure the sessions close on return, and
		// Start() stops the routers.
		m_held.push_back(session->link.Release());
	}
	return true;
}

bool PrivateI2PNetwork::Start()
{
	m_start = Clock::now();
	if (!FirstPhase() || !ShareRouterInfos()) {
		Stop();
		return false;
	}
	// Attempt 0 is the first start, so with MAX_RESTARTS = 3 the routers meet at most four times.
	// The first phase is not repeated, as the identities and the copied router.info files remain
	// valid.
	for (int attempt = 0; attempt <= MAX_RESTARTS; ++attempt) {
		if (attempt > 0) {
			Note("restarting the routers (" + std::to_string(attempt) + " of " + std::to_string(MAX_RESTARTS) + ")");
		}
		if (MeetPhase() && CheckReach()) {
			Note("the network is ready");
			return true;
		}
		// Also runs after the last attempt, so a failed Start() leaves no router running.
		Stop();
	}
	return false;
}

}  // namespace tolvo_test
