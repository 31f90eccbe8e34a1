// Peer sessions of a headless node through the SAM bridge emulator on
// loopback: accepted streams per second up to the hello answer, and the
// node's resident memory per connected (idle) peer with 1000 peers, each
// from a destination of its own.
//
// The emulator runs as a process of its own (tolvo-sam-emulator) so that
// its buffers do not count; the peers are raw SAM connections of this
// process, whose socket buffers live in the kernel.
#include <benchmark/benchmark.h>

#if __has_include("support/SamEmulator.h") && defined(TOLVO_SAM_EMULATOR)

#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/ListenSocket.h"
#include "peers/ClientList.h"
#include "peers/PeerWire.h"
#include "support/EventLoopFixture.h"
#include "support/HeadlessApp.h"
#include "support/RawSamPeer.h"
#include "support/TempDir.h"

#include <wx/init.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

constexpr int WAIT_MS = 20000;

// The emulator as a child process.
class EmulatorProcess {
public:
	EmulatorProcess()
	{
		int out[2];
		if (::pipe(out) != 0) {
			return;
		}
		m_pid = ::fork();
		if (m_pid == 0) {
			::dup2(out[1], 1);
			::close(out[0]);
			::execl(TOLVO_SAM_EMULATOR, TOLVO_SAM_EMULATOR, static_cast<char*>(nullptr));
			::_exit(127);
		}
		::close(out[1]);
		FILE* reader = ::fdopen(out[0], "r");
		char line[128] = {};
		unsigned port = 0;
		if (reader && std::fgets(line, sizeof(line), reader)) {
			std::sscanf(line, "listening on 127.0.0.1:%u", &port);
		}
		m_port = static_cast<uint16_t>(port);
		m_reader = reader;
	}
	~EmulatorProcess()
	{
		if (m_pid > 0) {
			::kill(m_pid, SIGTERM);
			int status = 0;
			::waitpid(m_pid, &status, 0);
		}
		if (m_reader) {
			std::fclose(m_reader);
		}
	}
	uint16_t Port() const { return m_port; }

private:
	pid_t m_pid = -1;
	uint16_t m_port = 0;
	FILE* m_reader = nullptr;
};

long ResidentBytes()
{
	FILE* statm = std::fopen("/proc/self/statm", "r");
	long size = 0;
	long resident = 0;
	if (statm) {
		if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) {
			resident = 0;
		}
		std::fclose(statm);
	}
	return resident * ::sysconf(_SC_PAGESIZE);
}

// A node with its event loop, and peers of its own destinations.
struct Node {
	Node()
	{
		rlimit files{};
		::getrlimit(RLIMIT_NOFILE, &files);
		files.rlim_cur = files.rlim_max;
		::setrlimit(RLIMIT_NOFILE, &files);
		WriteNodeConfig(dir.File("cfg"), emulator.Port(), "");
		ok = emulator.Port() != 0 && app.Start(dir.File("cfg"));
		if (ok) {
			// Streams are refused while the IP filter is still loading.
			ok = loop.PumpUntil([&] {
				return app.App().networkReady && app.App().listenSocket->HasAccepter() && app.App().ipFilter->IsReady();
			}, WAIT_MS);
		}
		if (ok) {
			CPreferenceStore::MaxConnections = 5000;
			nodeStream = std::string(app.App().listenSocket->GetLocal().GetDestinationText().ToAscii().data());
		}
	}

	std::unique_ptr<RawSamConnection> Connection()
	{
		std::unique_ptr<RawSamConnection> connection(new RawSamConnection([this] { loop.Pump(0); }));
		if (!connection->ConnectAndHello(emulator.Port(), WAIT_MS)) {
			return nullptr;
		}
		return connection;
	}

	// One peer: a session of its own, a stream to the node, hello and the
	// answer read. The session is kept in sessions, the stream returned.
	std::unique_ptr<RawSamConnection> Peer(unsigned index, std::vector<std::unique_ptr<RawSamConnection>>& sessions)
	{
		const std::string id = "p" + std::to_string(index);
		std::unique_ptr<RawSamConnection> session = Connection();
		std::string reply;
		if (!session || !session->Request("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=" + id, reply, WAIT_MS)) {
			return nullptr;
		}
		sessions.push_back(std::move(session));
		std::unique_ptr<RawSamConnection> stream = Connection();
		if (!stream || !stream->Request("STREAM CONNECT ID=" + id + " DESTINATION=" + nodeStream, reply, WAIT_MS)
			|| reply.find("RESULT=OK") == std::string::npos) {
			return nullptr;
		}
		std::string hash = FamilyHash(0);
		std::memcpy(&hash[0], &index, sizeof(index));
		const std::string hello = HelloFrame(HelloBody(hash, 5, FamilyTags("peer" + std::to_string(index))));
		if (!stream->SendBytes(hello.data(), hello.size()) || !ReadAnswer(*stream)) {
			return nullptr;
		}
		return stream;
	}

	// Another stream from peer index's session, with its hello answered.
	std::unique_ptr<RawSamConnection> Stream(unsigned index)
	{
		const std::string id = "p" + std::to_string(index);
		std::unique_ptr<RawSamConnection> stream = Connection();
		std::string reply;
		if (!stream || !stream->Request("STREAM CONNECT ID=" + id + " DESTINATION=" + nodeStream, reply, WAIT_MS)
			|| reply.find("RESULT=OK") == std::string::npos) {
			return nullptr;
		}
		std::string hash = FamilyHash(0);
		std::memcpy(&hash[0], &index, sizeof(index));
		const std::string hello = HelloFrame(HelloBody(hash, 5, FamilyTags("peer" + std::to_string(index))));
		if (!stream->SendBytes(hello.data(), hello.size()) || !ReadAnswer(*stream)) {
			return nullptr;
		}
		return stream;
	}

	static bool ReadAnswer(RawSamConnection& stream)
	{
		for (int i = 0; i < 8; ++i) {
			std::string header;
			std::string payload;
			if (!stream.ReadBytes(header, 6, WAIT_MS)) {
				return false;
			}
			const uint32_t length = GetU32(header, 1);
			if (length < 1 || !stream.ReadBytes(payload, length - 1, WAIT_MS)) {
				return false;
			}
			if (static_cast<uint8_t>(header[5]) == 0x30) {
				return true;
			}
		}
		return false;
	}

	EmulatorProcess emulator;
	EventLoopFixture loop;
	TempDir dir;
	HeadlessApp app;
	std::string nodeStream;
	bool ok = false;
};

// One node for the whole run: the application object is a process-wide
// singleton, and a second start in one process does not get its IP filter
// loaded.
std::unique_ptr<Node> s_node;

Node& SharedNode()
{
	if (!s_node) {
		s_node.reset(new Node());
	}
	return *s_node;
}

void BM_AcceptedStreamsToHelloAnswer(benchmark::State& state)
{
	Node& node = SharedNode();
	if (!node.ok) {
		state.SkipWithError("the node did not come up");
		return;
	}
	// One peer destination whose streams come one after the other: each is
	// accepted, says hello and is answered (and found again as the same
	// client).
	std::vector<std::unique_ptr<RawSamConnection>> sessions;
	if (!node.Peer(100000, sessions)) {
		state.SkipWithError("the first peer was not answered");
		return;
	}
	for (auto _ : state) {
		std::unique_ptr<RawSamConnection> stream = node.Stream(100000);
		if (!stream) {
			state.SkipWithError("a stream was not answered");
			return;
		}
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AcceptedStreamsToHelloAnswer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

void BM_ResidentMemoryPerIdlePeer(benchmark::State& state)
{
	const unsigned peers = static_cast<unsigned>(state.range(0));
	for (auto _ : state) {
		Node& node = SharedNode();
		if (!node.ok) {
			state.SkipWithError("the node did not come up");
			return;
		}
		std::vector<std::unique_ptr<RawSamConnection>> sessions;
		std::vector<std::unique_ptr<RawSamConnection>> streams;
		// A few peers first, so that one-time allocations do not count.
		for (unsigned i = 0; i < 20; ++i) {
			streams.push_back(node.Peer(i, sessions));
			if (!streams.back()) {
				state.SkipWithError("a first peer was not answered");
				return;
			}
		}
		const long before = ResidentBytes();
		for (unsigned i = 20; i < 20 + peers; ++i) {
			streams.push_back(node.Peer(i, sessions));
			if (!streams.back()) {
				std::fprintf(stderr, "peer %u was not answered (%u sockets open)\n", i,
					static_cast<unsigned>(node.app.App().listenSocket->GetOpenSockets()));
				state.SkipWithError("a peer was not answered");
				return;
			}
		}
		node.loop.PumpFor(200);
		const long after = ResidentBytes();
		state.counters["peers"] = static_cast<double>(node.app.App().clientList->GetClientCount());
		state.counters["sockets"] = static_cast<double>(node.app.App().listenSocket->GetOpenSockets());
		state.counters["bytes_per_peer"] = static_cast<double>(after - before) / peers;
	}
}
BENCHMARK(BM_ResidentMemoryPerIdlePeer)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	s_node.reset();
	return 0;
}

#else

BENCHMARK_MAIN();

#endif
