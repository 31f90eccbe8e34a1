// The node's sessions against a real I2P router (i2pd 2.45).
//
// The router must never reach the internet, so it runs only inside a
// network namespace of its own that holds nothing but loopback, with a
// configuration that turns every outside service off (reseeding, the
// address book, SSU2; NTCP2 unpublished): tests/support/data/
// i2pd-offline.conf. Offline it builds no tunnels, so every session has
// zero hops, and it answers each SESSION CREATE after about 20 s.
//
// Everything that talks to the router has to run in the same namespace:
// the test runs this very test binary there again ("ip netns exec NAME
// <this binary> --gtest_filter=<the inner test>"). That inner run starts
// as soon as the router's bridge listens, while the router is still
// starting, and checks:
// - a headless node in this process brings both sessions up and stores both
//   keys;
// - a datagram session of the node's SAM client sends the largest datagram
//   it allows (CSam::MAX_DATAGRAM_SIZE) to its own destination, and the
//   session still answers a NAMING LOOKUP afterwards;
// - a burst of 50 datagrams queued at once on the node's client UDP socket
//   leaves the session answering its liveness probe;
// - the built program (tolvo) comes up, is killed with SIGKILL, starts
//   again with the keys it stored and comes up again.
// The whole test takes about a minute and a half.
//
// It needs i2pd, "ip netns" and root: without them it is skipped, except
// under CI (CI=true), where it fails.

#include "app/App.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/I2PConnectionManager.h"
#include "net/I2PDatagramSocket.h"
#include "base/Platform.h"
#include "net/ListenSocket.h"
#include "net/Packet.h"
#include "net/Sam.h"
#include "peers/ClientUDPSocket.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/SkipOrFail.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set for the inner run: the configuration folder of the node.
const char* const INNER_ENV = "TOLVO_I2PD_NODE_DIR";
const char* const INNER_TEST = "I2pdIntegration.NodeInsideTheNamespace";

// The inner run's whole budget, and how long the router may take to open
// its bridge. A bring-up takes about 45 s (two sessions of 20 s each); a
// restart may take a retry period (60 s) more when the router still holds
// a session of the killed run.
constexpr int NODE_BUDGET_MS = 240000;
constexpr int BRIDGE_UP_MS = 15000;
constexpr int BRING_UP_MS = 100000;
constexpr int RESTART_MS = 140000;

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

// Runs a program with its output sent to the file (or discarded); the child
// gets the environment plus extra. Returns the child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& output,
	const std::vector<std::string>& extraEnv = {})
{
	// Everything the child needs is made before the fork: after it, only
	// plain system calls.
	std::vector<char*> argv;
	for (const std::string& arg : args) {
		argv.push_back(const_cast<char*>(arg.c_str()));
	}
	argv.push_back(nullptr);
	std::vector<char*> envp;
	for (char** entry = environ; *entry != nullptr; ++entry) {
		envp.push_back(*entry);
	}
	for (const std::string& entry : extraEnv) {
		envp.push_back(const_cast<char*>(entry.c_str()));
	}
	envp.push_back(nullptr);
	const char* const target = output.empty() ? "/dev/null" : output.c_str();

	const pid_t pid = ::fork();
	if (pid != 0) {
		return pid;
	}
	const int out = ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
	if (out >= 0) {
		::dup2(out, STDOUT_FILENO);
		::dup2(out, STDERR_FILENO);
	}
	const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
	if (in >= 0) {
		::dup2(in, STDIN_FILENO);
	}
	::execve(argv[0], argv.data(), envp.data());
	::_exit(127);
}

// Waits for the child at most timeoutMs; its exit status, or -1 when it
// had to be killed.
int WaitFor(pid_t pid, int timeoutMs)
{
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
	for (;;) {
		int status = 0;
		const pid_t done = ::waitpid(pid, &status, WNOHANG);
		if (done == pid) {
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		if (done < 0) {
			return -1;
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			::kill(pid, SIGKILL);
			::waitpid(pid, &status, 0);
			return -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
}

int Run(const std::vector<std::string>& args, int timeoutMs = 10000)
{
	const pid_t pid = Spawn(args, std::string());
	return pid < 0 ? -1 : WaitFor(pid, timeoutMs);
}

// A network namespace with loopback only, removed at scope exit.
class LoopbackNamespace {
public:
	LoopbackNamespace(const std::string& ip, const std::string& name) : m_ip(ip), m_name(name)
	{
		m_made = Run({m_ip, "netns", "add", m_name}) == 0;
		m_up = m_made && Run({m_ip, "netns", "exec", m_name, m_ip, "link", "set", "lo", "up"}) == 0;
	}
	~LoopbackNamespace()
	{
		if (m_made) {
			Run({m_ip, "netns", "del", m_name});
		}
	}
	bool IsUp() const { return m_up; }
	// The command run inside the namespace.
	std::vector<std::string> Exec(const std::vector<std::string>& command) const
	{
		std::vector<std::string> args = {m_ip, "netns", "exec", m_name};
		args.insert(args.end(), command.begin(), command.end());
		return args;
	}

private:
	std::string m_ip;
	std::string m_name;
	bool m_made = false;
	bool m_up = false;
};

std::string SelfPath()
{
	char path[4096];
	const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
	return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

bool BridgeListening(uint16_t port)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return false;
	}
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(port);
	const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
	::close(fd);
	return connected;
}

} // namespace

TEST(I2pdIntegration, SessionsComeUpAgainstARealRouter)
{
	if (std::getenv(INNER_ENV) != nullptr) {
		GTEST_SKIP() << "the inner run";
	}
	const std::string i2pd = FindProgram("i2pd");
	const std::string ip = FindProgram("ip");
	if (i2pd.empty() || ip.empty()) {
		TOLVO_SKIP_OR_FAIL("i2pd or ip is not installed");
	}
	if (::geteuid() != 0) {
		TOLVO_SKIP_OR_FAIL("network namespaces need root");
	}
	const std::string self = SelfPath();
	ASSERT_FALSE(self.empty());

	LoopbackNamespace ns(ip, "tolvo-i2pd-" + std::to_string(::getpid()));
	if (!ns.IsUp()) {
		TOLVO_SKIP_OR_FAIL("ip netns is not permitted here");
	}

	tolvo_test::TempDir dir;
	const std::string routerDir = dir.File("router");
	const std::string nodeDir = dir.File("node");
	ASSERT_EQ(0, ::mkdir(routerDir.c_str(), 0700));
	ASSERT_EQ(0, ::mkdir(nodeDir.c_str(), 0700));
	tolvo_test::WriteFileBytes(routerDir + "/tunnels.conf", "");

	// The router, only ever inside the namespace.
	const pid_t router = Spawn(ns.Exec({i2pd, "--datadir=" + routerDir,
		"--conf=" + tolvo_test::DataPath("i2pd-offline.conf"), "--tunconf=" + routerDir + "/tunnels.conf",
		"--log=file", "--logfile=" + routerDir + "/log", "--loglevel=warn"}), routerDir + "/out");
	ASSERT_GT(router, 0);

	// The node, in the same namespace.
	const std::string nodeOutput = dir.File("node.out");
	const pid_t node = Spawn(ns.Exec({self, std::string("--gtest_filter=") + INNER_TEST}), nodeOutput,
		{std::string(INNER_ENV) + "=" + nodeDir});
	ASSERT_GT(node, 0);
	const int nodeStatus = WaitFor(node, NODE_BUDGET_MS + 5000);

	// i2pd may take its time over a graceful end; SIGKILL after 10 s.
	::kill(router, SIGTERM);
	WaitFor(router, 10000);

	const std::string output = tolvo_test::ReadFileBytes(nodeOutput);
	EXPECT_EQ(0, nodeStatus) << output << tolvo_test::ReadFileBytes(routerDir + "/log");
	EXPECT_NE(std::string::npos, output.find("[  PASSED  ] 1 test")) << output;
}

// Drives one datagram session of the node's SAM client the way the
// datagram socket does, and keeps what came back.
class DatagramSession : public wxEvtHandler {
public:
	DatagramSession() { Bind(wxEVT_SAM_STATE, &DatagramSession::OnState, this); }

	CSam* sam = nullptr;
	bool ready = false;
	bool failed = false;
	int namingReplies = 0;
	size_t datagrams = 0;

private:
	void OnState(wxSamEvent& event)
	{
		CSam& s = *static_cast<CSam*>(event.GetEventObject());
		switch (event.GetKind()) {
			case SAM_STATE_CONNECTED: s.SendHello(); break;
			case SAM_STATE_HELLO_OK: s.DestGenerate(); break;
			case SAM_STATE_DEST_GENERATED:
				CSam::RenameSession(&s, s.GetGeneratedPrivateKey());
				s.CreateDatagramSession();
				break;
			case SAM_STATE_SESSION_CREATED: s.NamingLookup(wxT("ME")); break;
			case SAM_STATE_NAMING_REPLY:
				++namingReplies;
				ready = ready || s.GetNamingResult() == SAM_OK;
				s.SetPublicDestinationText(s.GetNamingValue().GetDestinationText());
				break;
			case SAM_STATE_DATAGRAM_RECEIVED:
				s.TakeDatagram();
				++datagrams;
				break;
			case SAM_STATE_ERROR: failed = true; break;
			default: break;
		}
	}
};

// A run of the built program in the namespace, its output in a file.
class ProgramRun {
public:
	ProgramRun(const std::string& configDir, const std::string& home, const std::string& output)
		: m_output(output)
	{
		m_pid = Spawn({TOLVO_BINARY, "--config-dir", configDir, "--log-stdout"}, output, {"HOME=" + home});
	}
	~ProgramRun() { Kill(); }
	bool Started() const { return m_pid > 0; }
	bool WaitForOutput(const std::string& text, int timeoutMs) const
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
		while (std::chrono::steady_clock::now() < deadline) {
			if (tolvo_test::ReadFileBytes(m_output).find(text) != std::string::npos) {
				return true;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(200));
		}
		return false;
	}
	void Kill()
	{
		if (m_pid > 0) {
			::kill(m_pid, SIGKILL);
			int status = 0;
			::waitpid(m_pid, &status, 0);
			m_pid = -1;
		}
	}
	// SIGTERM, then the exit status (-1: killed after timeoutMs).
	int Terminate(int timeoutMs)
	{
		::kill(m_pid, SIGTERM);
		const int status = WaitFor(m_pid, timeoutMs);
		m_pid = -1;
		return status;
	}
	std::string Output() const { return tolvo_test::ReadFileBytes(m_output); }

private:
	std::string m_output;
	pid_t m_pid = -1;
};

// The value of a key line of a configuration file.
std::string ConfigValue(const std::string& config, const std::string& key)
{
	const size_t at = config.find("\n" + key + "=");
	if (at == std::string::npos) {
		return std::string();
	}
	const size_t from = at + key.size() + 2;
	return config.substr(from, config.find('\n', from) - from);
}

// Runs only inside the namespace, started by the test above.
TEST(I2pdIntegration, NodeInsideTheNamespace)
{
	const char* configDir = std::getenv(INNER_ENV);
	if (configDir == nullptr) {
		GTEST_SKIP() << "started by SessionsComeUpAgainstARealRouter only";
	}
	const auto start = std::chrono::steady_clock::now();
	auto elapsedMs = [&] {
		return static_cast<int>(
			std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
	};
	while (!BridgeListening(7656) && elapsedMs() < BRIDGE_UP_MS) {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	}
	ASSERT_TRUE(BridgeListening(7656)) << "the router's SAM bridge did not come up";

	// The router is still starting: everything is asked of it at once.
	const std::string dir = configDir;
	const std::string programDir = dir + "/program";
	const std::string programHome = dir + "/home";
	ASSERT_EQ(0, ::mkdir(programHome.c_str(), 0700));
	const std::string tunnels = "I2PNbUDPTunnes=1\nI2PNbTCPTunnes=1\n";
	tolvo_test::WriteNodeConfig(programDir, 7656, tunnels);
	ProgramRun first(programDir, programHome, dir + "/program-1.out");
	ASSERT_TRUE(first.Started());

	tolvo_test::WriteNodeConfig(dir, 7656, tunnels);
	tolvo_test::EventLoopFixture loop;
	tolvo_test::LogCapture log;
	tolvo_test::HeadlessApp node;
	ASSERT_TRUE(node.Start(dir));
	CdarnoApp* const app = &node.App();

	CSam::SetBridgeAddress(wxT("127.0.0.1"), 7656);
	DatagramSession datagrams;
	datagrams.sam = CSam::CreateSession(wxEmptyString, wxT(" inbound.length=0 outbound.length=0"), &datagrams);
	ASSERT_NE(nullptr, datagrams.sam);
	datagrams.sam->ConnectToBridge();

	const bool ready = loop.PumpUntil([&] {
		theLogger.ProcessPendingEvents();
		return app->networkReady && (datagrams.ready || datagrams.failed);
	}, BRING_UP_MS);
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(ready) << log.GetText();
	EXPECT_TRUE(log.Contains(wxT("Connection to the underlying I2P network successful")));
	if (ready) {
		EXPECT_TRUE(CPreferenceStore::udpPrivKey.StartsWith(app->clientUDP->GetLocal().GetDestinationText()));
		EXPECT_TRUE(CPreferenceStore::tcpPrivKey.StartsWith(app->listenSocket->GetLocal().GetDestinationText()));
		const std::string config = tolvo_test::ReadFileBytes(dir + "/tolvo.conf");
		EXPECT_NE(std::string::npos, config.find("udpPrivKey=" + std::string(CPreferenceStore::udpPrivKey.ToAscii())));
		EXPECT_NE(std::string::npos, config.find("tcpPrivKey=" + std::string(CPreferenceStore::tcpPrivKey.ToAscii())));
	}

	// The largest datagram to itself; the session answers afterwards. One
	// byte more never reaches the router.
	ASSERT_TRUE(datagrams.ready) << "the datagram session failed";
	const CI2PAddress self(datagrams.sam->GetPublicDestinationText());
	const std::vector<uint8_t> payload(CSam::MAX_DATAGRAM_SIZE + 1, 0xA5);
	EXPECT_EQ(SAM_DATA_TOO_BIG, datagrams.sam->DatagramSend(self, payload.data(), CSam::MAX_DATAGRAM_SIZE + 1));
	EXPECT_EQ(SAM_OK, datagrams.sam->DatagramSend(self, payload.data(), CSam::MAX_DATAGRAM_SIZE));
	loop.PumpFor(500);
	datagrams.sam->NamingLookup(wxT("ME"));
	EXPECT_TRUE(loop.PumpUntil([&] { return datagrams.namingReplies >= 2 || datagrams.failed; }, 15000));
	EXPECT_EQ(2, datagrams.namingReplies);
	EXPECT_FALSE(datagrams.failed);
	EXPECT_EQ(SAM_OK, datagrams.sam->GetNamingResult());

	// A burst from the node: 50 packets of 1 KB queued at once on its
	// client UDP socket go through the throttler and the paced writer of
	// the session's bridge connection, and the session still answers
	// afterwards (back to back, the first few would have made i2pd deaf to
	// it). Offline the router cannot deliver them: it has no floodfill to
	// find the receiver's LeaseSet, so what reaches the second session is
	// not counted here.
	CClientUDPSocket* udp = app->clientUDP;
	ASSERT_TRUE(udp != nullptr && udp->IsOk());
	CSam* nodeSam = udp->GetDatagramSocket()->GetSam();
	ASSERT_NE(nullptr, nodeSam);
	for (int i = 0; i < 50; ++i) {
		auto packet = std::make_unique<CProtocolPacket>(static_cast<uint8_t>(i), 1024, OP_EDONKEYPROT);
		std::fill(packet->GetPayload(), packet->GetPayload() + 1024, static_cast<uint8_t>(i));
		ASSERT_TRUE(udp->SendPacket(self, std::move(packet), false, nullptr, false, 0));
	}
	EXPECT_TRUE(loop.PumpUntil([&] { return udp->GetQueuedCount() == 0 && nodeSam->GetQueuedBytes() == 0; }, 15000));
	EXPECT_TRUE(nodeSam->IsPaced());
	// The session's own liveness probe asks the bridge; it answers.
	EXPECT_FALSE(nodeSam->CheckTimeout(GetMillisecondTicks() + CSam::LIVENESS_PROBE_INTERVAL_MS));
	EXPECT_EQ(1u, nodeSam->GetProbeCount());
	EXPECT_TRUE(loop.PumpUntil([&] { return !nodeSam->IsWaitingForBridge(); }, 15000))
		<< "the bridge no longer answers the node's datagram session";
	EXPECT_TRUE(udp->IsOk());
	EXPECT_TRUE(app->networkReady);
	CSam::ReleaseSession(datagrams.sam, &datagrams);
	node.Stop();
	loop.Pump(0);

	// The program: up, killed, up again with the keys it stored.
	const char* const READY = "Connection to the underlying I2P network successful";
	ASSERT_TRUE(first.WaitForOutput(READY, std::max(1000, BRING_UP_MS - elapsedMs()))) << first.Output();
	const std::string stored = tolvo_test::ReadFileBytes(programDir + "/tolvo.conf");
	const std::string udpKey = ConfigValue(stored, "udpPrivKey");
	const std::string tcpKey = ConfigValue(stored, "tcpPrivKey");
	EXPECT_GT(udpKey.size(), 516u);
	EXPECT_GT(tcpKey.size(), 516u);
	first.Kill();

	ProgramRun second(programDir, programHome, dir + "/program-2.out");
	ASSERT_TRUE(second.Started());
	EXPECT_TRUE(second.WaitForOutput(READY, RESTART_MS)) << second.Output();
	const std::string after = tolvo_test::ReadFileBytes(programDir + "/tolvo.conf");
	EXPECT_EQ(udpKey, ConfigValue(after, "udpPrivKey"));
	EXPECT_EQ(tcpKey, ConfigValue(after, "tcpPrivKey"));
	EXPECT_EQ(0, second.Terminate(30000)) << second.Output();
}
