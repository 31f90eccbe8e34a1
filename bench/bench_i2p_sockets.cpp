// Throughput of the I2P sockets through the SAM bridge emulator on loopback:
// a stream between two nodes' sockets against a plain TCP copy of the same
// bytes through the same emulator (SAM spoken by hand on raw sockets), and
// datagrams per second through the node's datagram socket.
//
// The emulator lives with the test support: the program needs the test
// support library (tests/support) on its include path and link line.
#include <benchmark/benchmark.h>

#if __has_include("support/SamEmulator.h")

#include "net/I2PDatagramSocket.h"
#include "net/I2PSocketServer.h"
#include "support/EventLoopFixture.h"
#include "support/SamEmulator.h"

#include <wx/init.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Both stream benchmarks move this many bytes in each iteration, so their byte rates can be
// compared directly. In chunks of 64 KiB it is 64 writes.
constexpr size_t STREAM_BYTES = 4 * 1024 * 1024;
// Turns of the event loop without progress after which a run gives up.
constexpr int STALLED_TURNS = 5000;

// Counts the events of the sockets it owns.
class Owner : public wxEvtHandler {
public:
	Owner() { Bind(wxEVT_I2P_SOCKET, &Owner::OnEvent, this); }
	int connections = 0;
	int inputs = 0;

private:
	void OnEvent(CI2PSocketEvent& event)
	{
		if (event.GetSocketEvent() == wxSOCKET_CONNECTION) {
			++connections;
		} else if (event.GetSocketEvent() == wxSOCKET_INPUT) {
			++inputs;
		}
	}
};

// The emulator, an event loop and the sockets' owner.
struct Bench {
	Bench()
	{
		// The port is read only after the start, and the address is set for the whole class, so a
		// Bench has to exist before the first socket is created.
		bridge.Start();
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), bridge.Port());
	}
	~Bench()
	{
		// This body runs before any member is destroyed, so the owner and the event loop still
		// exist while the sockets go and the loop takes one more turn.
		for (wxI2PSocketBase* socket : sockets) {
			socket->Destroy();
		}
		loop.Pump(0);
	}
	// Registers the socket for destruction in ~Bench and directs its events to the owner, then
	// hands the same pointer back so that creation and set-up fit in one expression. Callers must
	// not destroy the socket themselves.
	template <typename T>
	T* Own(T* socket, wxSocketEventFlags notify)
	{
		sockets.push_back(socket);
		socket->SetEventHandler(owner);
		socket->SetNotify(notify);
		socket->Notify(true);
		return socket;
	}

	// Members are built in this order and destroyed in reverse: the toolkit comes up before the
	// loop, the emulator and the owner, and goes down after them.
	wxInitializer initializer;
	tolvo_test::EventLoopFixture loop;
	tolvo_test::SamBridgeEmulator bridge;
	Owner owner;
	std::vector<wxI2PSocketBase*> sockets;
};

// One thread drives both ends: each turn writes one chunk at most, runs the event loop, then reads
// until nothing is left. The connection is set up before timing starts.
void BM_StreamBetweenNodes(benchmark::State& state)
{
	Bench bench;
	const wxSocketEventFlags all = wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;
	wxI2PSocketServer* a = bench.Own(new wxI2PSocketServer(wxEmptyString), wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	wxI2PSocketServer* b = bench.Own(new wxI2PSocketServer(wxEmptyString), wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	bench.loop.PumpUntil([&] { return a->IsConnected() && b->IsConnected(); });
	// Streams leave from the session with the smaller key.
	wxI2PSocketServer* to = a->GetDestinationKeyText() < b->GetDestinationKeyText() ? b : a;
	wxI2PSocketClient* out = bench.Own(new wxI2PSocketClient(), all);
	out->Connect(to->GetLocal());
	bench.loop.PumpUntil([&] { return to->HasArrivedPeer(); });
	wxI2PSocketClient* in = bench.Own(new wxI2PSocketClient(), all);
	if (!to->AcceptWith(*in) || !bench.loop.PumpUntil([&] { return out->GetSocketState() == wxI2PSocketBase::STATE_STREAM; })) {
		state.SkipWithError("no stream between the nodes");
		return;
	}

	const std::string data(64 * 1024, 'x');
	std::vector<char> buffer(256 * 1024);
	for (auto _ : state) {
		size_t sent = 0;
		size_t received = 0;
		int idle = 0;
		while (received < STREAM_BYTES && idle < STALLED_TURNS) {
			const size_t before = received + sent;
			if (sent < STREAM_BYTES) {
				out->Write(data.data(), static_cast<uint32_t>(std::min(data.size(), STREAM_BYTES - sent)));
				// A write may take less than was offered, so only the accepted count is added and
				// the next turn offers the rest. The payload is one repeated letter, so it can
				// restart from the beginning of data each time.
				sent += out->LastCount();
			}
			bench.loop.Pump(0);
			do {
				in->Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
				received += in->LastCount();
			} while (in->LastCount() > 0);
			// Progress in either direction resets the count; only an unbroken row of STALLED_TURNS
			// idle turns ends the run.
			idle = received + sent == before ? idle + 1 : 0;
		}
		if (received < STREAM_BYTES) {
			state.SkipWithError("the stream stalled");
			break;
		}
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * STREAM_BYTES));
}
BENCHMARK(BM_StreamBetweenNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the same bytes on raw sockets, SAM spoken by hand ----

int Dial(uint16_t port)
{
	const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_port = htons(port);
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

bool SendAll(int fd, const char* data, size_t length)
{
	while (length > 0) {
		// MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
		// that would end the program.
		const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
		if (n <= 0) {
			return false;
		}
		data += n;
		length -= static_cast<size_t>(n);
	}
	return true;
}

// Sends the line and returns the reply without its newline, or whatever arrived before the
// connection closed. An empty line sends nothing and just reads the next line. Reading byte by
// byte leaves everything after the newline in the socket, where the peer line and the stream's
// data may follow.
std::string Ask(int fd, const std::string& line)
{
	SendAll(fd, line.data(), line.size());
	std::string reply;
	char c = 0;
	while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
		reply += c;
	}
	return reply;
}

std::string Value(const std::string& reply, const std::string& key)
{
	const size_t at = reply.find(" " + key + "=");
	if (at == std::string::npos) {
		return std::string();
	}
	// Skips the leading space, the key and the equals sign. In "SESSION STATUS RESULT=OK
	// DESTINATION=abc" the match is at 24, so the value starts at 24 + 11 + 2 = 37. With no space
	// after the value, the length becomes huge and substr stops at the end of the reply.
	const size_t start = at + key.size() + 2;
	return reply.substr(start, reply.find(' ', start) - start);
}

// A connection that has said HELLO, or -1.
int Hello(uint16_t port)
{
	const int fd = Dial(port);
	if (fd >= 0 && Ask(fd, "HELLO VERSION MIN=3.0 MAX=3.0\n").find("RESULT=OK") == std::string::npos) {
		::close(fd);
		return -1;
	}
	return fd;
}

void BM_StreamRawLoopback(benchmark::State& state)
{
	tolvo_test::SamBridgeEmulator bridge;
	bridge.Start();
	const uint16_t port = bridge.Port();
	const int sessionA = Hello(port);
	const int sessionB = Hello(port);
	// Session B comes first because its reply holds the key that A's side needs to connect. The
	// public destination is the first 516 characters of that key, hence the size check and the
	// substr below.
	const std::string privB = Value(Ask(sessionB, "SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=rawB\n"), "DESTINATION");
	Ask(sessionA, "SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=rawA\n");
	const int accept = Hello(port);
	const int connect = Hello(port);
	// Each later step runs only while this holds, so after a failure no further reply is waited
	// for on a blocking socket.
	bool up = sessionA >= 0 && sessionB >= 0 && accept >= 0 && connect >= 0 && privB.size() > 516;
	if (up) {
		up = Ask(accept, "STREAM ACCEPT ID=rawB\n").find("RESULT=OK") != std::string::npos;
	}
	if (up) {
		up = Ask(connect, "STREAM CONNECT ID=rawA DESTINATION=" + privB.substr(0, 516) + "\n").find("RESULT=OK")
			!= std::string::npos;
	}
	if (up) {
		// The accepting side gets the caller's destination as a line before the data. It is taken
		// off here so that it is not counted as stream bytes.
		up = Ask(accept, std::string()).size() == 516;	// the peer line
	}
	if (!up) {
		state.SkipWithError("no raw stream through the emulator");
	} else {
		const std::string data(64 * 1024, 'x');
		std::vector<char> buffer(256 * 1024);
		for (auto _ : state) {
			// The sockets block, so sending and receiving need separate threads: one thread
			// sending all 4 MiB before reading could hang once the buffers in between are full.
			std::thread writer([&] {
				for (size_t sent = 0; sent < STREAM_BYTES; sent += data.size()) {
					SendAll(connect, data.data(), std::min(data.size(), STREAM_BYTES - sent));
				}
			});
			size_t received = 0;
			while (received < STREAM_BYTES) {
				const ssize_t n = ::recv(accept, buffer.data(), buffer.size(), 0);
				if (n <= 0) {
					break;
				}
				received += static_cast<size_t>(n);
			}
			writer.join();
		}
		state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * STREAM_BYTES));
	}
	// Reached on success and on failure alike; descriptors that were never opened are -1 and are
	// passed over.
	for (const int fd : {sessionA, sessionB, accept, connect}) {
		if (fd >= 0) {
			::close(fd);
		}
	}
}
// Wall-clock time is used because the writer works in its own thread, which the CPU time of the
// benchmark's thread would not include.
BENCHMARK(BM_StreamRawLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- datagrams ----

void BM_DatagramsThroughTheSocket(benchmark::State& state)
{
	Bench bench;
	const wxSocketEventFlags all = wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;
	wxI2PDatagramSocket* a = bench.Own(new wxI2PDatagramSocket(wxEmptyString, wxSOCKET_NOWAIT), all);
	wxI2PDatagramSocket* b = bench.Own(new wxI2PDatagramSocket(wxEmptyString, wxSOCKET_NOWAIT), all);
	if (!bench.loop.PumpUntil([&] { return a->IsConnected() && b->IsConnected(); })) {
		state.SkipWithError("no datagram sessions");
		return;
	}
	const size_t size = static_cast<size_t>(state.range(0));
	const std::string payload(size, 'd');
	std::vector<char> buffer(wxI2PDatagramSocket::MAX_DATAGRAM_SIZE);
	constexpr int BATCH = 100;	// fits the socket's queue of received ones
	for (auto _ : state) {
		for (int i = 0; i < BATCH; ++i) {
			a->SendTo(b->GetLocal(), payload.data(), static_cast<uint32_t>(size));
		}
		int received = 0;
		int idle = 0;
		while (received < BATCH && idle < STALLED_TURNS) {
			bench.loop.Pump(1);
			const int before = received;
			CI2PAddress source;
			// Empties the queue in one turn. The payloads are at least 100 bytes, so a count of 0
			// means that no datagram was waiting, not that an empty one came.
			for (b->RecvFrom(source, buffer.data(), static_cast<uint32_t>(buffer.size())); b->LastCount() > 0;
				 b->RecvFrom(source, buffer.data(), static_cast<uint32_t>(buffer.size()))) {
				++received;
			}
			idle = received == before ? idle + 1 : 0;
		}
		if (received < BATCH) {
			state.SkipWithError("datagrams were lost");
			break;
		}
	}
	state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * BATCH));
	// With the argument 1400, one iteration counts as 100 items and 140000 bytes of payload.
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * BATCH * size));
}
BENCHMARK(BM_DatagramsThroughTheSocket)->Arg(100)->Arg(1400)->Arg(CSam::MAX_DATAGRAM_SIZE)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

#else

// Built without the test support: nothing to measure.
static void BM_I2PSocketsNeedTheTestSupport(benchmark::State& state)
{
	// Reports the reason and makes the loop below end without a single pass, so the program still
	// builds and runs.
	state.SkipWithError("bench_i2p_sockets needs the SAM bridge emulator of tests/support");
	for (auto _ : state) {
	}
}
BENCHMARK(BM_I2PSocketsNeedTheTestSupport);

#endif

// Placed outside the condition so that the program has a main with or without the test support.
BENCHMARK_MAIN();
