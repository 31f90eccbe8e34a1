// The I2P sockets against the SAM bridge emulator on loopback: two nodes
// that accept and open streams to each other, datagrams between two
// sessions, and what the sockets do with bad input and a dying bridge. The
// peer lines a real bridge would never send come from a scripted bridge.
#include "net/I2PDatagramSocket.h"
#include "net/I2PSocketServer.h"
#include "net/SamSessionRegistry.h"

#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolvo_test::DestinationPair;
using tolvo_test::SamBridgeEmulator;
using tolvo_test::SamFaults;

constexpr wxSocketEventFlags ALL_EVENTS =
	wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;
// The connection flag does more than filter events: a server keeps an accept pending only while it
// is on. Tests that need to hold the accept back start with the lost flag alone.
constexpr wxSocketEventFlags SERVER_EVENTS = wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG;

wxString Wide(const std::string& text)
{
	return wxString::FromAscii(text.c_str());
}

std::string Narrow(const wxString& text)
{
	return std::string(text.ToAscii().data());
}

// A copy of what an event said. The recorder only compares the socket pointer and does not follow
// it, so an entry may stay in the list after its socket was destroyed.
struct Seen {
	const wxI2PSocketBase* socket;
	wxSocketNotify kind;
	int samError;
};

// The owner of every socket of a test: keeps the events it gets.
class Recorder : public wxEvtHandler {
public:
	Recorder() { Bind(wxEVT_I2P_SOCKET, &Recorder::OnEvent, this); }

	std::vector<Seen> seen;

	// Counts from the start of the test and never goes down, so a test that waits for a further
	// event has to compare with an earlier count.
	int Count(const wxI2PSocketBase* socket, wxSocketNotify kind) const
	{
		return static_cast<int>(std::count_if(seen.begin(), seen.end(),
			[&](const Seen& s) { return s.socket == socket && s.kind == kind; }));
	}
	std::vector<wxSocketNotify> KindsOf(const wxI2PSocketBase* socket) const
	{
		std::vector<wxSocketNotify> kinds;
		for (const Seen& s : seen) {
			if (s.socket == socket) {
				kinds.push_back(s.kind);
			}
		}
		return kinds;
	}
	// Gives the error of the first lost event and ignores later ones. Zero also stands for no such
	// event, so tests wait for the event before they ask.
	int LostError(const wxI2PSocketBase* socket) const
	{
		for (const Seen& s : seen) {
			if (s.socket == socket && s.kind == wxSOCKET_LOST) {
				return s.samError;
			}
		}
		return 0;
	}

private:
	void OnEvent(CI2PSocketEvent& event)
	{
		seen.push_back(Seen{event.GetSocket(), event.GetSocketEvent(), event.GetSamError()});
	}
};

// A bridge that answers one connection from a script: HELLO, then STREAM
// ACCEPT or CONNECT with its status followed at once (in the same write) by
// the bytes given, and later whatever the test sends, or a close. For peer
// lines that a router never writes, and for exact cuts of the input.
class ScriptedBridge {
public:
	explicit ScriptedBridge(std::string afterStatus) : m_afterStatus(std::move(afterStatus)) {}
	// The order matters: the thread uses the listener until it ends, so it is stopped and joined
	// before the listener is closed. It is not joinable when Start failed or was never called.
	~ScriptedBridge()
	{
		m_stop = true;
		if (m_thread.joinable()) {
			m_thread.join();
		}
		if (m_listener >= 0) {
			::close(m_listener);
		}
	}

	bool Start()
	{
		m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
		// The zeroed port lets the kernel choose a free one, which getsockname then reads back.
		// Once listen has succeeded a node can connect, even before the thread gets to accept.
		// After a failure the destructor closes the listener.
		sockaddr_in address{};
		address.sin_family = AF_INET;
		address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
		socklen_t length = sizeof(address);
		if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0
			|| ::listen(m_listener, 1) != 0
			|| ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
			return false;
		}
		m_port = ntohs(address.sin_port);
		m_thread = std::thread([this] { Run(); });
		return true;
	}
	uint16_t Port() const { return m_port; }

	// Only queues the bytes. The thread writes them once it has answered the STREAM command, so
	// bytes queued earlier wait until then.
	void Send(const std::string& bytes)
	{
		std::lock_guard<std::mutex> lock(m_lock);
		m_outgoing.push_back(bytes);
	}
	// The thread looks at this flag before it takes the queue, so bytes passed to Send just before
	// may never be written.
	void CloseConnection() { m_close = true; }
	bool Accepted() const { return m_acceptAnswered; }
	// The node closed the connection after the accept.
	bool PeerClosed() const { return m_peerClosed; }

private:
	// Reads up to the next line feed; false when the connection ended.
	bool ReadLine(int fd, std::string& line)
	{
		line.clear();
		while (!m_stop) {
			pollfd pfd{fd, POLLIN, 0};
			// The short wait lets the thread see m_stop within about 20 ms even when the node
			// stays silent.
			if (::poll(&pfd, 1, 20) <= 0) {
				continue;
			}
			char c = 0;
			// Reads a single byte per call so that nothing after the line feed is taken from the
			// socket.
			if (::recv(fd, &c, 1, 0) != 1) {
				return false;
			}
			if (c == '\n') {
				return true;
			}
			line += c;
		}
		return false;
	}

	static void SendAll(int fd, const std::string& bytes)
	{
		size_t sent = 0;
		while (sent < bytes.size()) {
			// A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
			// to a connection the node has closed into an error; otherwise SIGPIPE would end the
			// whole test process.
			const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
			if (n <= 0) {
				return;
			}
			sent += static_cast<size_t>(n);
		}
	}

	// The thread's life: take one connection, answer command lines until a STREAM command came,
	// then pass on queued bytes until it is stopped, told to close, or left by the node. No second
	// connection is accepted, so a test needs a new bridge for each stream it scripts.
	void Run()
	{
		int fd = -1;
		while (!m_stop && fd < 0) {
			pollfd pfd{m_listener, POLLIN, 0};
			if (::poll(&pfd, 1, 20) > 0) {
				fd = ::accept(m_listener, nullptr, nullptr);
			}
		}
		std::string line;
		while (fd >= 0 && ReadLine(fd, line)) {
			if (line.rfind("HELLO", 0) == 0) {
				SendAll(fd, "HELLO REPLY RESULT=OK VERSION=3.0\n");
			} else if (line.rfind("STREAM ACCEPT", 0) == 0 || line.rfind("STREAM CONNECT", 0) == 0) {
				// Joined into one string so that the status and the bytes after it leave in one
				// write. The node then has to find where the status line ends within a single
				// read.
				SendAll(fd, "STREAM STATUS RESULT=OK\n" + m_afterStatus);
				// Set after the write, so a test that sees Accepted() knows that the status and
				// the first bytes have been handed to the kernel.
				m_acceptAnswered = true;
				break;
			}
		}
		while (fd >= 0 && !m_stop && !m_close) {
			std::deque<std::string> outgoing;
			{
				std::lock_guard<std::mutex> lock(m_lock);
				// Swaps the queue out under the lock and writes without it, so a slow connection
				// does not hold up a test that calls Send.
				outgoing.swap(m_outgoing);
			}
			for (const std::string& bytes : outgoing) {
				SendAll(fd, bytes);
			}
			// The node may close the stream; what it writes is not looked at.
			pollfd pfd{fd, POLLIN, 0};
			// Also paces the loop: with nothing to read it goes round about every 5 ms, which is
			// how soon queued bytes are noticed.
			if (::poll(&pfd, 1, 5) > 0) {
				char buffer[4096];
				// Zero bytes from recv means that the node closed its end in order. Data is thrown
				// away, and an error is not taken for a close.
				if (::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT) == 0) {
					m_peerClosed = true;
					break;
				}
			}
		}
		if (fd >= 0) {
			::close(fd);
		}
	}

	std::string m_afterStatus;
	int m_listener = -1;
	uint16_t m_port = 0;
	std::thread m_thread;
	// The flags are atomic because the test's thread and the bridge's thread share them without
	// the lock, which guards m_outgoing alone.
	std::atomic<bool> m_stop{false};
	std::atomic<bool> m_close{false};
	std::atomic<bool> m_acceptAnswered{false};
	std::atomic<bool> m_peerClosed{false};
	std::mutex m_lock;
	std::deque<std::string> m_outgoing;
};

// A server whose peer-line time-out runs on a clock of the test's.
class ClockedServer : public wxI2PSocketServer {
public:
	using wxI2PSocketServer::wxI2PSocketServer;
	// Time stands still until a test moves it, so a test can stop one millisecond short of the
	// time-out without waiting.
	uint64_t now = 5000000;

protected:
	uint64_t GetTicks() const override { return now; }
};

// Runs the event loop, the bridge emulator and the recorder for one test and keeps the sockets it
// made. The bridge address, the session options and the session registry are shared by the whole
// process, so SetUp and TearDown set or check them around each test.
class I2PSockets : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A session left over from an earlier test would also be a candidate for outgoing streams,
		// so the test does not start with one.
		ASSERT_EQ(0u, CSamSessionRegistry::Count());
		ASSERT_TRUE(m_bridge.Start());
		UseBridge(m_bridge.Port());
		CSamConnection::SetSessionOptionText(wxEmptyString);
		m_keys = tolvo_test::LoadDestinations();
		ASSERT_GE(m_keys.size(), 4u);
	}

	void TearDown() override
	{
		// Sockets go while the recorder, the bridge and the loop still exist. The registry is
		// checked only after the loop has run twice, to let the work that follows Destroy finish.
		for (wxI2PSocketBase* socket : m_sockets) {
			socket->Destroy();
		}
		m_sockets.clear();
		m_loop.Pump(0);
		m_loop.Pump(0);
		EXPECT_EQ(0u, CSamSessionRegistry::Count());
		UseBridge(7656);
	}

	static void UseBridge(uint16_t port) { CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), port); }

	template <typename T>
	T* Own(T* socket, wxSocketEventFlags notify)
	{
		// TearDown destroys every socket in this list, so a test that destroys one itself must
		// take it out first. The event id is the socket's place in the list, counted from 1.
		m_sockets.push_back(socket);
		// The handler and the flags are set before events are turned on, so the first event
		// already has somewhere to go.
		socket->SetEventHandler(m_events, static_cast<int>(m_sockets.size()));
		socket->SetNotify(notify);
		socket->Notify(true);
		return socket;
	}

	wxI2PSocketServer* Server(const wxString& key, wxSocketEventFlags notify = SERVER_EVENTS)
	{
		return Own(new wxI2PSocketServer(key), notify);
	}
	wxI2PDatagramSocket* Datagrams(const wxString& key, wxSocketFlags flags = wxSOCKET_NOWAIT)
	{
		return Own(new wxI2PDatagramSocket(key, flags), ALL_EVENTS);
	}
	wxI2PSocketClient* Client(wxSocketFlags flags = wxSOCKET_NOWAIT)
	{
		return Own(new wxI2PSocketClient(flags), ALL_EVENTS);
	}

	bool Ready(const wxI2PSocketBase* socket)
	{
		// For a server or a datagram socket, the first connection event says that its session is
		// up. A server without the connection flag gets none, so tests that hold the accept back
		// wait for IsConnected() instead.
		return m_loop.PumpUntil([&] { return m_events.Count(socket, wxSOCKET_CONNECTION) > 0; });
	}

	// Two nodes' stream servers, ready; from is the session outgoing streams
	// leave from (the first registered one), to the other.
	void TwoServers(wxI2PSocketServer*& from, wxI2PSocketServer*& to, const wxString& keyA, const wxString& keyB)
	{
		// Fills both pointers only on success. A failed ASSERT in here returns from this helper
		// and not from the test, so callers check that to is not null before they go on.
		wxI2PSocketServer* a = Server(keyA);
		wxI2PSocketServer* b = Server(keyB);
		ASSERT_TRUE(Ready(a));
		ASSERT_TRUE(Ready(b));
		// Outgoing streams leave from the session whose key text sorts first. The texts are
		// compared once both servers are ready because generated keys are not known earlier.
		const bool aFirst = a->GetDestinationKeyText() < b->GetDestinationKeyText();
		from = aFirst ? a : b;
		to = aFirst ? b : a;
	}

	// The stream of the next peer that arrives at server.
	wxI2PSocketClient* Accept(wxI2PSocketServer* server)
	{
		// Makes the client only when a peer has arrived. Null means either that none came in time
		// or that the server refused the peer's line.
		if (!m_loop.PumpUntil([&] { return server->HasArrivedPeer(); })) {
			return nullptr;
		}
		wxI2PSocketClient* accepted = Client();
		return server->AcceptWith(*accepted) ? accepted : nullptr;
	}

	// Pumps until the bridge has read count command lines that begin with
	// prefix.
	bool PumpUntilLines(const std::string& prefix, size_t count)
	{
		// Counts all matching lines since the bridge started, not only new ones, so count has to
		// include those that earlier steps caused.
		return m_loop.PumpUntil([&] {
			const std::vector<std::string> lines = m_bridge.ReceivedLines();
			return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
				[&](const std::string& line) { return line.rfind(prefix, 0) == 0; })) >= count;
		});
	}

	// Reads as the owner of a stream does: everything there is, on each
	// input event.
	std::string ReadAtLeast(wxI2PSocketClient* socket, size_t count)
	{
		std::string got;
		int inputs = 0;
		m_loop.PumpUntil([&] {
			// Reads only after a new input event and then until nothing is left, so a socket that
			// fails to announce its data makes the test time out. What was read until then is
			// returned, and the caller's comparison shows the gap.
			const int seen = m_events.Count(socket, wxSOCKET_INPUT);
			if (seen == inputs) {
				return false;
			}
			inputs = seen;
			char buffer[4096];
			do {
				socket->Read(buffer, sizeof(buffer));
				got.append(buffer, socket->LastCount());
			} while (socket->LastCount() > 0);
			return got.size() >= count;
		});
		return got;
	}

	// Reads as a packet socket does: one small read per input event, so
	// that bytes are left over after each event.
	std::string ReadSlowly(wxI2PSocketClient* socket, size_t count)
	{
		std::string got;
		int inputs = 0;
		m_loop.PumpUntil([&] {
			const int seen = m_events.Count(socket, wxSOCKET_INPUT);
			if (seen == inputs) {
				return false;
			}
			inputs = seen;
			// Four bytes per event means that the socket must announce leftover bytes again: 18
			// bytes take at least five events, four full reads and one of two bytes.
			char buffer[4];
			socket->Read(buffer, sizeof(buffer));
			got.append(buffer, socket->LastCount());
			return got.size() >= count;
		});
		return got;
	}

	bool WriteAll(wxI2PSocketClient* socket, const std::string& data)
	{
		size_t written = 0;
		return m_loop.PumpUntil([&] {
			socket->Write(data.data() + written, static_cast<uint32_t>(data.size() - written));
			// Write may take only part of the data, or none. The rest is offered again each time
			// the loop checks the condition.
			written += socket->LastCount();
			return written == data.size();
		});
	}

	// Sends as the owner of a datagram socket does: a datagram that would
	// block is offered again after the socket's next output event.
	bool SendOrWait(wxI2PDatagramSocket* socket, const CI2PAddress& to, const std::string& payload)
	{
		for (int attempt = 0; attempt < 1000; ++attempt) {
			// Counted before the send, so an output event that follows it at once is not missed.
			// Errors other than would-block end the attempt, since waiting would not cure them.
			const int outputs = m_events.Count(socket, wxSOCKET_OUTPUT);
			socket->SendTo(to, payload.data(), static_cast<uint32_t>(payload.size()));
			if (socket->LastError() != wxSOCKET_WOULDBLOCK) {
				return !socket->Error();
			}
			if (!m_loop.PumpUntil([&] { return m_events.Count(socket, wxSOCKET_OUTPUT) > outputs; })) {
				return false;
			}
		}
		return false;
	}

	// A datagram of size bytes that tells its number.
	static std::string Payload(size_t size, unsigned number)
	{
		std::string payload(size, '\0');
		for (size_t i = 0; i < size; ++i) {
			// Neighbouring numbers start 31 apart: number 1 begins with 31, number 2 with 62.
			// Numbers 256 apart give the same bytes, so a test with more datagrams than that has
			// to check their count as well.
			payload[i] = static_cast<char>((number * 31 + i) & 0xFF);
		}
		return payload;
	}

	// Members are destroyed in reverse order, so the loop outlives the bridge and the recorder.
	tolvo_test::EventLoopFixture m_loop;
	SamBridgeEmulator m_bridge;
	Recorder m_events;
	std::vector<wxI2PSocketBase*> m_sockets;
	std::vector<DestinationPair> m_keys;
};

// ---- streams ------------------------------------------------------------------

struct StreamCase {
	// Becomes part of the test's name, so it must be unique and hold letters, digits and
	// underscores only.
	const char* name;
	size_t splitEvery;	// the bridge cuts every write into pieces this long
	bool generateKeys;	// the servers start without keys
};

class I2PStreams : public I2PSockets, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(I2PStreams, AcceptAndConnectCarryBytesBothWays)
{
	SamFaults faults;
	// Set before the servers exist, so with a value of 1 the replies that set up their sessions
	// also arrive byte by byte, and not just the stream's data.
	faults.splitEvery = GetParam().splitEvery;
	faults.splitPauseMs = 0;
	m_bridge.SetFaults(faults);
	wxI2PSocketServer* from = nullptr;
	wxI2PSocketServer* to = nullptr;
	if (GetParam().generateKeys) {
		TwoServers(from, to, wxEmptyString, wxEmptyString);
	} else {
		TwoServers(from, to, Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	}
	ASSERT_NE(nullptr, to);
	ASSERT_TRUE(from->GetLocal().IsValid());
	ASSERT_TRUE(to->GetLocal().IsValid());
	if (GetParam().generateKeys) {
		// The generated private key begins with the public destination.
		EXPECT_TRUE(from->GetDestinationKeyText().StartsWith(from->GetLocal().GetDestinationText()));
		EXPECT_GT(from->GetDestinationKeyText().length(), CI2PAddress::TEXT_LENGTH);
	}

	wxI2PSocketClient* out = Client();
	EXPECT_FALSE(out->Connect(to->GetLocal()));	// under way
	wxI2PSocketClient* in = Accept(to);
	ASSERT_NE(nullptr, in);
	EXPECT_TRUE(to->HasAccepter());	// the next accept is pending at once

	// Waiting for the output event makes sure that both events are in the list before their order
	// is checked: an owner must hear that the stream is up before it is told to write.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out, wxSOCKET_OUTPUT) > 0; }));
	const std::vector<wxSocketNotify> kinds = m_events.KindsOf(out);
	ASSERT_GE(kinds.size(), 2u);
	EXPECT_EQ(wxSOCKET_CONNECTION, kinds[0]);
	EXPECT_EQ(wxSOCKET_OUTPUT, kinds[1]);

	// Each end must know both addresses. The texts are compared because operator== would accept
	// any valid address with the same first four bytes.
	CI2PAddress peer;
	EXPECT_TRUE(in->GetPeer(peer));
	EXPECT_EQ(from->GetLocal().GetDestinationText(), peer.GetDestinationText());
	EXPECT_EQ(to->GetLocal().GetDestinationText(), in->GetLocal().GetDestinationText());
	EXPECT_EQ(to->GetLocal().GetDestinationText(), out->GetPeerAddress().GetDestinationText());
	EXPECT_EQ(from->GetLocal().GetDestinationText(), out->GetLocal().GetDestinationText());
	EXPECT_EQ(wxI2PSocketBase::STATE_STREAM, in->GetSocketState());
	EXPECT_EQ(wxI2PSocketBase::STATE_STREAM, out->GetSocketState());

	const std::string request = Payload(3000, 1);
	// Starts with a different byte than the request, so a stream that handed a side its own bytes
	// back would not pass.
	const std::string answer = Payload(2000, 2);
	ASSERT_TRUE(WriteAll(out, request));
	EXPECT_EQ(request, ReadAtLeast(in, request.size()));
	ASSERT_TRUE(WriteAll(in, answer));
	EXPECT_EQ(answer, ReadAtLeast(out, answer.size()));
}

INSTANTIATE_TEST_SUITE_P(Faults, I2PStreams,
	::testing::Values(StreamCase{"Whole", 0, false}, StreamCase{"EveryByteApart", 1, false},
		StreamCase{"GeneratedKeys", 0, true}),
	[](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

TEST_F(I2PSockets, AcceptLineThatComesWithTheStatusIsThePeer)
{
	SamFaults faults;
	faults.joinReplies = true;
	faults.joinWindowMs = 50;
	m_bridge.SetFaults(faults);
	// The target keeps no accept pending: the bridge holds the connect, and
	// the accept then gets its status and the peer line in one write.
	const wxString first = std::min(Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	// Sorting the keys beforehand fixes the roles: streams leave from the server with the smaller
	// key text, so the other one can be the target without an accept of its own.
	const wxString second = std::max(Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	wxI2PSocketServer* from = Server(first);
	wxI2PSocketServer* to = Server(second, wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return from->IsConnected() && to->IsConnected(); }));
	wxI2PSocketClient* out = Client();
	out->Connect(to->GetLocal());
	// The connect must be waiting at the bridge before the accept is made. Otherwise the accept's
	// status would go out alone and the joined write under test would not happen.
	ASSERT_TRUE(PumpUntilLines("STREAM CONNECT", 1));
	EXPECT_FALSE(to->HasAccepter());
	to->SetNotify(SERVER_EVENTS);
	// True without running the loop: SetNotify itself puts the accept in place.
	EXPECT_TRUE(to->HasAccepter());

	wxI2PSocketClient* in = Accept(to);
	ASSERT_NE(nullptr, in);
	EXPECT_EQ(from->GetLocal().GetDestinationText(), in->GetPeerAddress().GetDestinationText());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out, wxSOCKET_CONNECTION) > 0; }));
	ASSERT_TRUE(WriteAll(out, "after the joined lines"));
	EXPECT_EQ("after the joined lines", ReadAtLeast(in, 22));

	// A second peer is taken by the accept put in place by the first.
	wxI2PSocketClient* out2 = Client();
	out2->Connect(to->GetLocal());
	wxI2PSocketClient* in2 = Accept(to);
	ASSERT_NE(nullptr, in2);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out2, wxSOCKET_CONNECTION) > 0; }));
	ASSERT_TRUE(WriteAll(out2, "second"));
	EXPECT_EQ("second", ReadAtLeast(in2, 6));
}

TEST_F(I2PSockets, NoAccepterIsKeptWhileConnectionEventsAreOff)
{
	wxI2PSocketServer* server = Server(Wide(m_keys[0].priv), wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return server->IsConnected(); }));
	EXPECT_FALSE(server->HasAccepter());
	// The session is up, but its connection event was filtered out and is not counted.
	EXPECT_EQ(0, m_events.Count(server, wxSOCKET_CONNECTION));
	server->SetNotify(SERVER_EVENTS);
	EXPECT_TRUE(server->HasAccepter());
}

TEST_F(I2PSockets, PeerThatCameWhileConnectionEventsWereOffIsAnnouncedWhenTheyComeOn)
{
	wxI2PSocketServer* from = nullptr;
	wxI2PSocketServer* to = nullptr;
	TwoServers(from, to, Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	ASSERT_NE(nullptr, to);
	// Both servers' accepts must have reached the bridge before the events go off, as no new
	// accept would be made after that.
	ASSERT_TRUE(PumpUntilLines("STREAM ACCEPT", 2));
	to->SetNotify(wxSOCKET_LOST_FLAG);	// the pending accept stays
	wxI2PSocketClient* out = Client();
	out->Connect(to->GetLocal());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return to->HasArrivedPeer(); }));
	// Runs the loop a little longer so that an event sent by mistake would have arrived before the
	// count is checked.
	m_loop.PumpFor(20);
	EXPECT_EQ(1, m_events.Count(to, wxSOCKET_CONNECTION));	// the session's only

	to->SetNotify(SERVER_EVENTS);
	to->SetNotify(SERVER_EVENTS);	// announced once
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(to, wxSOCKET_CONNECTION) == 2; }));
	m_loop.PumpFor(20);
	EXPECT_EQ(2, m_events.Count(to, wxSOCKET_CONNECTION));
	wxI2PSocketClient* in = Client();
	EXPECT_TRUE(to->AcceptWith(*in));
	EXPECT_EQ(from->GetLocal().GetDestinationText(), in->GetPeerAddress().GetDestinationText());
}

TEST_F(I2PSockets, ServerWithAKeyInUseReportsAnError)
{
	wxI2PSocketServer* first = Server(Wide(m_keys[0].priv));
	wxI2PSocketServer* second = Server(Wide(m_keys[0].priv));
	EXPECT_FALSE(first->Error());
	// The clash is known as soon as the constructor returns, with no loop run in between. The
	// first server's session must be unharmed, which Ready(first) then shows.
	EXPECT_TRUE(second->Error());
	EXPECT_EQ(wxI2PSocketBase::STATE_STOPPED, second->GetSocketState());
	EXPECT_EQ(1u, CSamSessionRegistry::Count());
	ASSERT_TRUE(Ready(first));
	EXPECT_EQ(0, m_events.Count(second, wxSOCKET_CONNECTION));
}

TEST_F(I2PSockets, StreamsLeaveUnderTheIdOfASessionThatWasCreatedAgain)
{
	// The first session with this key goes by its plain id; once it is gone
	// the next one claims a fresh id, and its streams and accepts use it.
	wxI2PSocketServer* first = Server(Wide(m_keys[0].priv));
	ASSERT_TRUE(Ready(first));
	first->Destroy();
	// Without this, TearDown would destroy the socket a second time.
	m_sockets.erase(std::remove(m_sockets.begin(), m_sockets.end(), first), m_sockets.end());
	// The bridge has to have dropped the old session before the same key is used again.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_bridge.SessionCount() == 0; }));

	wxI2PSocketServer* again = Server(Wide(m_keys[0].priv));
	ASSERT_TRUE(Ready(again));
	const std::vector<tolvo_test::SamSessionInfo> sessions = m_bridge.Sessions();
	ASSERT_EQ(1u, sessions.size());
	// The plain id is a fixed prefix and the first ten characters of the private key; a fresh one
	// adds an underscore and something more.
	const std::string plain = "Tolvo_" + m_keys[0].priv.substr(0, 10);
	const std::string fresh = sessions[0].id;
	ASSERT_EQ(plain + "_", fresh.substr(0, plain.size() + 1));

	// A stream from the session to itself.
	wxI2PSocketClient* out = Client();
	out->Connect(again->GetLocal());
	ASSERT_NE(nullptr, Accept(again));
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out, wxSOCKET_CONNECTION) > 0; }));
	// The space at the end closes the id, so that a longer id which merely begins with this one
	// does not match.
	EXPECT_TRUE(PumpUntilLines("STREAM CONNECT ID=" + fresh + " ", 1));
	EXPECT_TRUE(PumpUntilLines("STREAM ACCEPT ID=" + fresh, 1));
}

TEST_F(I2PSockets, ConnectNeedsAReadyStreamSession)
{
	const CI2PAddress target(Wide(m_keys[1].pub));
	// No session exists at all here, while the second client below finds one that is not ready,
	// because the loop has not run since its server was made. Both calls fail at once.
	wxI2PSocketClient* lone = Client();
	EXPECT_FALSE(lone->Connect(target));
	EXPECT_EQ(wxI2PSocketBase::STATE_STOPPED, lone->GetSocketState());
	EXPECT_EQ(wxSOCKET_INVSOCK, lone->LastError());

	Server(Wide(m_keys[0].priv));	// still coming up
	wxI2PSocketClient* early = Client();
	EXPECT_FALSE(early->Connect(target));
	EXPECT_EQ(wxI2PSocketBase::STATE_STOPPED, early->GetSocketState());
	EXPECT_EQ(wxSOCKET_INVSOCK, early->LastError());
	m_loop.PumpFor(50);
	// A connect that never started is reported by the call alone. An owner must look at the state
	// or the error after Connect and not wait for a lost event.
	EXPECT_TRUE(m_events.KindsOf(lone).empty());
	EXPECT_TRUE(m_events.KindsOf(early).empty());
}

TEST_F(I2PSockets, RefusedConnectIsLostWithTheBridgesError)
{
	wxI2PSocketServer* from = nullptr;
	wxI2PSocketServer* to = nullptr;
	TwoServers(from, to, Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	ASSERT_NE(nullptr, to);
	// Has to be in place before the connect, which is then started as usual: the refusal comes as
	// a lost event and not from the call.
	m_bridge.RefuseStreamConnect(Narrow(to->GetLocal().GetDestinationText()), "CANT_REACH_PEER");

	wxI2PSocketClient* out = Client();
	out->Connect(to->GetLocal());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out, wxSOCKET_LOST) > 0; }));
	EXPECT_EQ(SAM_CANT_REACH_PEER, m_events.LostError(out));
	EXPECT_EQ(0, m_events.Count(out, wxSOCKET_CONNECTION));
	EXPECT_EQ(wxSOCKET_INVSOCK, out->LastError());
	EXPECT_EQ(wxI2PSocketBase::STATE_STOPPED, out->GetSocketState());
}

TEST_F(I2PSockets, StreamBytesThatCameWithTheConnectStatusAreReadFirst)
{
	// Connect needs a ready stream session even though the stream itself goes to the scripted
	// bridge.
	wxI2PSocketServer* server = Server(Wide(m_keys[0].priv));
	ASSERT_TRUE(Ready(server));
	const std::string early = Payload(5000, 3);
	ScriptedBridge scripted(early);
	ASSERT_TRUE(scripted.Start());
	UseBridge(scripted.Port());
	wxI2PSocketClient* out = Client();
	out->Connect(CI2PAddress(Wide(m_keys[1].pub)));
	// Switched back right after Connect, which has already taken the address it needs. Only this
	// one connection goes to the scripted bridge.
	UseBridge(m_bridge.Port());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out, wxSOCKET_CONNECTION) > 0; }));
	// Ten small reads of four bytes leave most of the early bytes unread, so the later ones arrive
	// while some are still waiting. The early ones must come out first: 4960 bytes and then the
	// nine new ones.
	EXPECT_EQ(early.substr(0, 40), ReadSlowly(out, 40));
	scripted.Send("and later");
	EXPECT_EQ(early.substr(40) + "and later", ReadAtLeast(out, early.size() - 40 + 9));
}

TEST_F(I2PSockets, BlockingConnectIsUpWhenItReturns)
{
	wxI2PSocketServer* from = nullptr;
	wxI2PSocketServer* to = nullptr;
	TwoServers(from, to, Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	ASSERT_NE(nullptr, to);
	// The blocking connect holds the main thread: the accept must be
	// pending at the bridge before.
	ASSERT_TRUE(PumpUntilLines("STREAM ACCEPT", 2));

	wxI2PSocketClient* out = Client(wxSOCKET_BLOCK);
	// The non-blocking connect returns false while it is under way; here true means that the
	// stream is up without the loop having run.
	EXPECT_TRUE(out->Connect(to->GetLocal()));
	EXPECT_EQ(wxI2PSocketBase::STATE_STREAM, out->GetSocketState());
	wxI2PSocketClient* in = Accept(to);
	ASSERT_NE(nullptr, in);
	ASSERT_TRUE(WriteAll(out, "blocking"));
	EXPECT_EQ("blocking", ReadAtLeast(in, 8));
}

// ---- bad peer lines -------------------------------------------------------------

struct PeerLineCase {
	const char* name;
	// A function and not a string because the cases are built before any SetUp has loaded the
	// keys.
	std::function<std::string(const DestinationPair&)> afterStatus;
	bool accepted;
};

class I2PPeerLines : public I2PSockets, public ::testing::WithParamInterface<PeerLineCase> {};

TEST_P(I2PPeerLines, OnlyADestinationLineIsAccepted)
{
	wxI2PSocketServer* server = Server(Wide(m_keys[0].priv), wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return server->IsConnected(); }));
	ScriptedBridge scripted(GetParam().afterStatus(m_keys[2]));
	ASSERT_TRUE(scripted.Start());
	UseBridge(scripted.Port());
	server->SetNotify(SERVER_EVENTS);	// the accept goes to the scripted bridge
	UseBridge(m_bridge.Port());

	// A line counts as arrived whatever it holds. It is judged in AcceptWith, so the owner gets a
	// connection event for a bad line as well and must be ready for false.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return server->HasArrivedPeer(); }));
	EXPECT_EQ(1, m_events.Count(server, wxSOCKET_CONNECTION));
	wxI2PSocketClient* in = Client();
	EXPECT_EQ(GetParam().accepted, server->AcceptWith(*in));
	EXPECT_TRUE(server->HasAccepter());	// replaced either way
	if (!GetParam().accepted) {
		// A refused line leaves the client as it was made, with neither a state nor a peer taken
		// over.
		EXPECT_EQ(wxI2PSocketBase::STATE_NEW, in->GetSocketState());
		EXPECT_FALSE(in->GetPeerAddress().IsValid());
		return;
	}
	EXPECT_EQ(Wide(m_keys[2].pub), in->GetPeerAddress().GetDestinationText());
	// The stream bytes that came in the same write as the line are the
	// stream's, and announced to its owner.
	EXPECT_EQ("first stream bytes", ReadSlowly(in, 18));
}

INSTANTIATE_TEST_SUITE_P(Lines, I2PPeerLines,
	::testing::Values(
		PeerLineCase{"DestinationAndDataInTheStatusWrite",
			[](const DestinationPair& d) { return d.pub + "\nfirst stream bytes"; }, true},
		PeerLineCase{"ShorterThanADestination",
			[](const DestinationPair& d) { return d.pub.substr(0, 100) + "\nfirst stream bytes"; }, false},
		PeerLineCase{"KeyCertificateDestination",
			[](const DestinationPair& d) {
				// Here the characters are in order and the certificate is at fault: the address
				// code refuses a destination whose certificate is not null.
				return SamBridgeEmulator::WithKeyCertificate(d.pub) + "\nfirst stream bytes";
			},
			false},
		PeerLineCase{"BadCharacter",
			[](const DestinationPair& d) { return d.pub.substr(0, 515) + "+\nfirst stream bytes"; }, false},
		PeerLineCase{"LongerThanAnyLine",
			[](const DestinationPair& d) { return d.pub + std::string(3000, 'A') + "\n"; }, false}),
	[](const ::testing::TestParamInfo<PeerLineCase>& info) { return std::string(info.param.name); });

TEST_F(I2PSockets, PeerLineInPiecesIsWaitedForAndAHalfLineLostFailsTheAccept)
{
	wxI2PSocketServer* server = Server(Wide(m_keys[0].priv), wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return server->IsConnected(); }));
	const std::string line = m_keys[2].pub + "\n";

	{
		// The line is 517 bytes with its line feed, so the first 100 can neither complete it nor
		// be refused yet.
		ScriptedBridge scripted(line.substr(0, 100));
		ASSERT_TRUE(scripted.Start());
		UseBridge(scripted.Port());
		server->SetNotify(SERVER_EVENTS);
		UseBridge(m_bridge.Port());
		ASSERT_TRUE(m_loop.PumpUntil([&] { return scripted.Accepted(); }));
		// Gives the server time to read the first part, so the check below tests its waiting and
		// not a late delivery.
		m_loop.PumpFor(100);
		EXPECT_FALSE(server->HasArrivedPeer());
		scripted.Send(line.substr(100));
		ASSERT_TRUE(m_loop.PumpUntil([&] { return server->HasArrivedPeer(); }));
		wxI2PSocketClient* in = Client();
		EXPECT_TRUE(server->AcceptWith(*in));
		EXPECT_EQ(Wide(m_keys[2].pub), in->GetPeerAddress().GetDestinationText());
		// Turned off before Close so that no further accept is made for a server that is going
		// away.
		server->SetNotify(wxSOCKET_LOST_FLAG);
		server->Close();	// lets go of the next accept, which went to the emulator
	}

	wxI2PSocketServer* second = Server(Wide(m_keys[1].priv), wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return second->IsConnected(); }));
	ScriptedBridge scripted(line.substr(0, 100));
	ASSERT_TRUE(scripted.Start());
	UseBridge(scripted.Port());
	second->SetNotify(SERVER_EVENTS);
	UseBridge(m_bridge.Port());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return scripted.Accepted(); }));
	// The connection ends with 100 bytes of the line read. This is a loss and not a peer: the
	// owner gets a lost event and there is nothing to accept.
	scripted.CloseConnection();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(second, wxSOCKET_LOST) > 0; }));
	EXPECT_EQ(SAM_DISCONNECTED, m_events.LostError(second));
	EXPECT_EQ(0, m_events.Count(second, wxSOCKET_CONNECTION));
	wxI2PSocketClient* in = Client();
	EXPECT_FALSE(second->AcceptWith(*in));
}

TEST_F(I2PSockets, PeerLineThatStopsHalfWayIsDroppedAfterItsTimeOutAndAcceptingGoesOn)
{
	// The server under test gets the larger key, so that the stream opened at the end leaves from
	// the other one.
	const wxString first = std::min(Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	const wxString second = std::max(Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	wxI2PSocketServer* from = Server(first);	// where outgoing streams leave from
	ClockedServer* server = Own(new ClockedServer(second), wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return from->IsConnected() && server->IsConnected(); }));
	const std::string line = m_keys[2].pub + "\n";

	ScriptedBridge scripted(line.substr(0, 100));
	ASSERT_TRUE(scripted.Start());
	UseBridge(scripted.Port());
	server->SetNotify(SERVER_EVENTS);
	UseBridge(m_bridge.Port());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return server->HasPartialPeerLine(); }));
	EXPECT_FALSE(server->HasArrivedPeer());

	// Still within its time: nothing happens.
	const uint64_t begun = server->now;
	// The clock has not moved since the first bytes came, so begun is when the line started. One
	// millisecond short of the limit keeps the line; reaching the limit exactly drops it.
	server->now = begun + wxI2PSocketServer::PEER_LINE_TIMEOUT_MS - 1;
	EXPECT_FALSE(server->CheckPeerLineTimeout(server->now));
	EXPECT_TRUE(server->HasPartialPeerLine());

	// Out of time: the stream is closed and a new accept is pending (at the
	// emulator), without a word to the owner.
	server->now = begun + wxI2PSocketServer::PEER_LINE_TIMEOUT_MS;
	EXPECT_TRUE(server->CheckPeerLineTimeout(server->now));
	EXPECT_FALSE(server->HasPartialPeerLine());
	EXPECT_FALSE(server->HasArrivedPeer());
	EXPECT_TRUE(server->HasAccepter());
	// Without a partial line there is nothing to time out, however far the clock has moved.
	EXPECT_FALSE(server->CheckPeerLineTimeout(server->now + 100000));
	// Shows that the half-read stream was closed and not merely forgotten.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return scripted.PeerClosed(); }));
	scripted.Send(line.substr(100));	// too late: nobody reads it
	m_loop.PumpFor(50);
	EXPECT_EQ(0, m_events.Count(server, wxSOCKET_LOST));
	EXPECT_EQ(0, m_events.Count(server, wxSOCKET_CONNECTION));	// none for the dropped stream
	EXPECT_EQ(wxI2PSocketBase::STATE_SESSION_READY, server->GetSocketState());

	// The next peer is accepted.
	wxI2PSocketClient* out = Client();
	out->Connect(server->GetLocal());
	wxI2PSocketClient* in = Accept(server);
	ASSERT_NE(nullptr, in);
	EXPECT_EQ(from->GetLocal().GetDestinationText(), in->GetPeerAddress().GetDestinationText());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out, wxSOCKET_CONNECTION) > 0; }));
	ASSERT_TRUE(WriteAll(out, "after the time-out"));
	EXPECT_EQ("after the time-out", ReadAtLeast(in, 18));
}

TEST(I2PPeerLine, ReaderTakesTheLineAndLeavesTheStreamBytes)
{
	const std::vector<tolvo_test::DestinationPair> keys = tolvo_test::LoadDestinations();
	ASSERT_FALSE(keys.empty());
	const std::string destination = keys[0].pub;
	struct Case {
		const char* name;
		std::string bytes;
		// How many bytes Feed may take, including the line feed. The rest belongs to the stream
		// and must be left to the caller.
		size_t taken;
		bool complete;
		bool overlong;
		bool parses;
	};
	// A line of MAX_LINE bytes without a line feed ends the reading: it is complete and overlong,
	// and the line feed after it is not taken. One byte fewer leaves room for the line feed, so
	// that line is complete but not overlong.
	const std::string longest(CI2PPeerLineReader::MAX_LINE, 'A');
	const Case cases[] = {
		{"destination and stream bytes", destination + "\nstream", destination.size() + 1, true, false, true},
		{"half a line", destination.substr(0, 100), 100, false, false, false},
		{"empty line", "\nstream", 1, true, false, false},
		{"one character short", destination.substr(1) + "\n", destination.size(), true, false, false},
		{"a character that is not I2P base64", destination.substr(0, 515) + "+\n", destination.size() + 1, true,
			false, false},
		{"longest line without a line feed", longest + "\n", longest.size(), true, true, false},
		{"one byte short of the longest", longest.substr(1) + "\n", longest.size(), true, false, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		// Whole, and a byte at a time: the same line.
		for (const bool bytewise : {false, true}) {
			CI2PPeerLineReader reader;
			size_t taken = 0;
			if (bytewise) {
				// Goes on feeding after the line is complete, so the total is right only if the
				// reader then takes nothing more.
				for (size_t i = 0; i < c.bytes.size(); ++i) {
					taken += reader.Feed(&c.bytes[i], 1);
				}
			} else {
				taken = reader.Feed(c.bytes.data(), c.bytes.size());
			}
			EXPECT_EQ(c.taken, taken);
			EXPECT_EQ(c.complete, reader.IsComplete());
			EXPECT_EQ(c.overlong, reader.IsOverlong());
			// A reader that has taken nothing yet is not partial; only a line that was begun and
			// not ended is.
			EXPECT_EQ(!c.complete && taken > 0, reader.IsPartial());
			CI2PAddress peer;
			wxString problem;
			EXPECT_EQ(c.parses, CI2PPeerLineReader::ParsePeerLine(reader.GetLine(), reader.IsComplete(), peer, problem));
			// The problem text is empty exactly when the line parses, and the peer becomes valid
			// only then.
			EXPECT_EQ(c.parses, problem.empty());
			EXPECT_EQ(c.parses, peer.IsValid());
			if (c.parses) {
				EXPECT_EQ(Wide(destination), peer.GetDestinationText());
			}
		}
	}
}

// ---- datagrams ----------------------------------------------------------------

TEST_F(I2PSockets, DatagramsArriveWithTheirSender)
{
	wxI2PDatagramSocket* a = Datagrams(Wide(m_keys[0].priv));
	wxI2PDatagramSocket* b = Datagrams(wxEmptyString);
	const std::string payload = Payload(CSam::MAX_DATAGRAM_SIZE, 7);
	// Sending before the session is ready is an error to the caller; the datagram is not kept for
	// later.
	EXPECT_TRUE(a->SendTo(CI2PAddress(Wide(m_keys[1].pub)), payload.data(), 10).Error());	// not ready yet
	EXPECT_EQ(wxSOCKET_INVSOCK, a->LastError());
	ASSERT_TRUE(Ready(a));
	ASSERT_TRUE(Ready(b));
	EXPECT_EQ(Wide(m_keys[0].pub), a->GetLocal().GetDestinationText());
	EXPECT_TRUE(b->GetDestinationKeyText().StartsWith(b->GetLocal().GetDestinationText()));

	// The largest datagram, then a small one whose 300 bytes are read into
	// a 100-byte buffer.
	a->SendTo(b->GetLocal(), payload.data(), static_cast<uint32_t>(payload.size()));
	EXPECT_FALSE(a->Error());
	EXPECT_EQ(CSam::MAX_DATAGRAM_SIZE, a->LastCount());
	const std::string small = Payload(300, 8);
	a->SendTo(b->GetLocal(), small.data(), static_cast<uint32_t>(small.size()));
	// Each datagram has its own input event, and both are waiting before the first is read.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(b, wxSOCKET_INPUT) >= 2; }));
	const std::vector<wxSocketNotify> kinds = m_events.KindsOf(b);
	EXPECT_EQ(wxSOCKET_CONNECTION, kinds.front());

	std::vector<char> buffer(20000);
	CI2PAddress source;
	b->RecvFrom(source, buffer.data(), static_cast<uint32_t>(buffer.size()));
	EXPECT_FALSE(b->Error());
	ASSERT_EQ(CSam::MAX_DATAGRAM_SIZE, b->LastCount());
	EXPECT_EQ(payload, std::string(buffer.data(), CSam::MAX_DATAGRAM_SIZE));
	EXPECT_EQ(a->GetLocal().GetDestinationText(), source.GetDestinationText());

	std::fill(buffer.begin(), buffer.end(), 0);
	b->RecvFrom(source, buffer.data(), 100);
	// LastCount is the size of the whole datagram, not of the part copied. A caller must limit it
	// to its buffer's size before using it. The rest of the datagram is gone, as the next read
	// shows.
	EXPECT_EQ(300u, b->LastCount());
	EXPECT_EQ(small.substr(0, 100), std::string(buffer.data(), 100));
	EXPECT_EQ(0, buffer[100]);

	// An empty queue is no error, so a count of zero is the sign to stop reading.
	b->RecvFrom(source, buffer.data(), 100);
	EXPECT_FALSE(b->Error());
	EXPECT_EQ(0u, b->LastCount());
}

TEST_F(I2PSockets, DatagramThatCannotGoIsAnError)
{
	wxI2PDatagramSocket* a = Datagrams(Wide(m_keys[0].priv));
	wxI2PDatagramSocket* b = Datagrams(Wide(m_keys[1].priv));
	ASSERT_TRUE(Ready(a));
	ASSERT_TRUE(Ready(b));
	const std::string big = Payload(10240, 1);
	struct Case {
		const char* what;
		CI2PAddress to;
		uint32_t size;
		wxSocketError error;
	};
	// The sizes are too large or zero, and the last address is a name with no destination. Each
	// case sends a real buffer, so nothing but the size or the address can be the reason.
	const Case cases[] = {
		{"more than the bridge takes", b->GetLocal(), CSam::MAX_DATAGRAM_SIZE + 1, wxSOCKET_INVOP},
		{"too big", b->GetLocal(), 10240, wxSOCKET_INVOP},
		{"empty", b->GetLocal(), 0, wxSOCKET_INVOP},
		{"name only", CI2PAddress(wxString(wxT("peer.i2p"))), 10, wxSOCKET_INVADDR},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		a->SendTo(c.to, big.data(), c.size);
		EXPECT_TRUE(a->Error());
		EXPECT_EQ(c.error, a->LastError());
		EXPECT_EQ(0u, a->LastCount());
	}
	// Nothing went; a datagram that fits still does.
	a->SendTo(b->GetLocal(), big.data(), CSam::MAX_DATAGRAM_SIZE);
	EXPECT_FALSE(a->Error());
	ASSERT_TRUE(m_loop.PumpUntil([&] { return b->GetQueuedCount() == 1; }));
	// The bridge saw one datagram, so the refused ones were stopped before they reached it.
	EXPECT_EQ(1u, m_bridge.Counters().datagramsSent);

	a->Close();
	a->SendTo(b->GetLocal(), big.data(), 10);
	EXPECT_EQ(wxSOCKET_INVSOCK, a->LastError());
}

TEST_F(I2PSockets, DatagramsWouldBlockWhileTheBridgeStallsAndNoneIsLost)
{
	wxI2PDatagramSocket* a = Datagrams(Wide(m_keys[0].priv));
	wxI2PDatagramSocket* b = Datagrams(Wide(m_keys[1].priv));
	ASSERT_TRUE(Ready(a));
	ASSERT_TRUE(Ready(b));

	// The bridge stops reading: what is queued goes into the kernel's
	// buffers, one paced write at a time, until they are full; then the
	// write queue fills for good and the socket would block. Before that a
	// full queue has room again after a while.
	// What piles up in the kernel while the bridge does not read reaches it
	// in reads of many datagrams: i2pd would go deaf (the liveness probe
	// replaces such a session), the Java router takes them all.
	tolvo_test::SamFaults faults;
	faults.datagramAloneInRead = false;
	m_bridge.SetFaults(faults);
	m_bridge.SetStalled(true);
	unsigned sent = 0;
	std::string held;
	int rooms = 0;
	// When the loop ends by its break, sent is the number of datagrams taken, 0 to sent - 1, and
	// held is the next one, still refused. The limit of 5000 keeps a socket that never blocks from
	// looping for ever.
	for (; sent < 5000; ++sent) {
		held = Payload(CSam::MAX_DATAGRAM_SIZE, sent);
		a->SendTo(b->GetLocal(), held.data(), static_cast<uint32_t>(held.size()));
		if (a->LastError() == wxSOCKET_WOULDBLOCK) {
			// Paced writes drain the queue in a few hundred ms while the
			// kernel takes them; a second without room means they stopped.
			const bool room = m_loop.PumpUntil([&] { return m_events.Count(a, wxSOCKET_OUTPUT) > rooms; }, 1000);
			rooms = m_events.Count(a, wxSOCKET_OUTPUT);
			a->SendTo(b->GetLocal(), held.data(), static_cast<uint32_t>(held.size()));
			// Both signs are needed: no output event for a second and another refusal. A queue
			// that was only full for a moment gets room again, and the same datagram then goes.
			if (!room && a->LastError() == wxSOCKET_WOULDBLOCK) {
				break;
			}
		}
		ASSERT_FALSE(a->Error());
		m_loop.Pump(0);
	}
	ASSERT_EQ(wxSOCKET_WOULDBLOCK, a->LastError());
	EXPECT_TRUE(a->Error());
	EXPECT_EQ(0u, a->LastCount());
	ASSERT_NE(nullptr, a->GetSam());
	EXPECT_LE(a->GetSam()->GetQueuedBytes(), CSamConnection::MAX_QUEUED_BYTES);
	// The socket must refuse because its queue is nearly full, not much earlier, and the queue
	// must never pass its limit.
	EXPECT_GT(a->GetSam()->GetQueuedBytes(), CSamConnection::MAX_QUEUED_BYTES / 2);
	// No room comes while the bridge does not read.
	m_loop.PumpFor(100);
	EXPECT_EQ(rooms, m_events.Count(a, wxSOCKET_OUTPUT));
	a->SendTo(b->GetLocal(), held.data(), static_cast<uint32_t>(held.size()));
	EXPECT_EQ(wxSOCKET_WOULDBLOCK, a->LastError());

	// Reading again, the bridge takes the queue; the socket tells its owner,
	// which sends what it held.
	m_bridge.SetStalled(false);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(a, wxSOCKET_OUTPUT) > rooms; }));
	// The owner is told once that there is room, however many queued datagrams the bridge takes.
	EXPECT_EQ(rooms + 1, m_events.Count(a, wxSOCKET_OUTPUT));
	a->SendTo(b->GetLocal(), held.data(), static_cast<uint32_t>(held.size()));
	ASSERT_FALSE(a->Error());
	EXPECT_EQ(CSam::MAX_DATAGRAM_SIZE, a->LastCount());
	// The datagrams accepted in the loop and the held one sent now make sent + 1. The long limit
	// leaves time for the paced writes to empty the queue.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(b, wxSOCKET_INPUT) == static_cast<int>(sent) + 1; }, 60000));
	EXPECT_EQ(sent + 1u, m_bridge.Counters().datagramsSent);
	std::vector<char> buffer(10240);
	CI2PAddress source;
	std::string last;
	// The receiver keeps only its newest datagrams, so the events and the bridge's counter prove
	// that none was lost, and this loop checks just the last one.
	for (;;) {
		b->RecvFrom(source, buffer.data(), static_cast<uint32_t>(buffer.size()));
		if (b->LastCount() == 0) {
			break;
		}
		last.assign(buffer.data(), b->LastCount());
	}
	EXPECT_EQ(held, last);
	EXPECT_EQ(a->GetLocal().GetDestinationText(), source.GetDestinationText());
}

TEST_F(I2PSockets, DatagramFromAKeyCertificateSenderIsDropped)
{
	wxI2PDatagramSocket* a = Datagrams(Wide(m_keys[0].priv));
	wxI2PDatagramSocket* b = Datagrams(Wide(m_keys[1].priv));
	ASSERT_TRUE(Ready(a));
	ASSERT_TRUE(Ready(b));
	SamFaults faults;
	faults.keyCertSenders = true;
	m_bridge.SetFaults(faults);
	a->SendTo(b->GetLocal(), "dropped", 7);
	// The fault is switched off only after the bridge has delivered the first datagram; any sooner
	// and that one might go out with a proper sender.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_bridge.Counters().datagramsDelivered == 1; }));
	m_bridge.SetFaults(SamFaults());
	a->SendTo(b->GetLocal(), "kept", 4);

	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(b, wxSOCKET_INPUT) > 0; }));
	char buffer[16];
	CI2PAddress source;
	b->RecvFrom(source, buffer, sizeof(buffer));
	EXPECT_EQ("kept", std::string(buffer, b->LastCount()));
	EXPECT_EQ(a->GetLocal().GetDestinationText(), source.GetDestinationText());
	// The dropped datagram leaves no trace: it was not queued, raised no event and did not cost
	// the session.
	EXPECT_EQ(0u, b->GetQueuedCount());
	EXPECT_EQ(1, m_events.Count(b, wxSOCKET_INPUT));
	EXPECT_EQ(0, m_events.Count(b, wxSOCKET_LOST));
	EXPECT_TRUE(b->IsConnected());
}

TEST_F(I2PSockets, OnlyTheNewestDatagramsAreKept)
{
	wxI2PDatagramSocket* a = Datagrams(Wide(m_keys[0].priv));
	wxI2PDatagramSocket* b = Datagrams(Wide(m_keys[1].priv));
	ASSERT_TRUE(Ready(a));
	ASSERT_TRUE(Ready(b));
	for (unsigned i = 0; i < 150; ++i) {
		const std::string payload = Payload(20, i);
		ASSERT_TRUE(SendOrWait(a, b->GetLocal(), payload));
	}
	// Every arrival is announced, including those pushed out of the queue later, so an owner can
	// get more events than there are datagrams to read.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(b, wxSOCKET_INPUT) == 150; }));
	EXPECT_EQ(wxI2PDatagramSocket::MAX_QUEUED_DATAGRAMS, b->GetQueuedCount());
	char buffer[20];
	CI2PAddress source;
	b->RecvFrom(source, buffer, sizeof(buffer));
	// Numbers 0 to 149 were sent. That the oldest one left is 49 means that 49 were dropped from
	// the front and 101 kept.
	EXPECT_EQ(Payload(20, 49), std::string(buffer, sizeof(buffer)));
}

TEST_F(I2PSockets, BlockingDatagramSocketIsReadyWhenConstructed)
{
	wxI2PDatagramSocket* a = Datagrams(wxEmptyString, wxSOCKET_BLOCK);
	// Checked without running the loop: with the blocking flag the constructor itself waits until
	// the session is up and its generated keys are known.
	EXPECT_TRUE(a->IsConnected());
	EXPECT_FALSE(a->Error());
	EXPECT_TRUE(a->GetLocal().IsValid());
	EXPECT_TRUE(a->GetDestinationKeyText().StartsWith(a->GetLocal().GetDestinationText()));
	ASSERT_EQ(1u, m_bridge.Sessions().size());
	EXPECT_EQ(Narrow(a->GetLocal().GetDestinationText()), m_bridge.Sessions()[0].publicDestination);
}

// ---- the bridge dies ------------------------------------------------------------

TEST_F(I2PSockets, BridgeDeathIsALostEventForEverySocket)
{
	wxI2PSocketServer* from = nullptr;
	wxI2PSocketServer* to = nullptr;
	TwoServers(from, to, Wide(m_keys[0].priv), Wide(m_keys[1].priv));
	ASSERT_NE(nullptr, to);
	wxI2PDatagramSocket* datagrams = Datagrams(Wide(m_keys[2].priv));
	ASSERT_TRUE(Ready(datagrams));
	wxI2PSocketClient* out = Client();
	out->Connect(to->GetLocal());
	wxI2PSocketClient* in = Accept(to);
	ASSERT_NE(nullptr, in);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_events.Count(out, wxSOCKET_CONNECTION) > 0; }));

	m_bridge.KillNow();
	// Covers each kind of socket: two servers, one for datagrams, and both ends of a stream.
	const std::vector<const wxI2PSocketBase*> sockets = {from, to, datagrams, out, in};
	// A server hears of it twice: its pending accept and its session.
	ASSERT_TRUE(m_loop.PumpUntil([&] {
		// A lost event alone is not enough for the servers, as it may come from the pending accept
		// while the session has not yet stopped. Their state is waited for too.
		return std::all_of(sockets.begin(), sockets.end(),
				   [&](const wxI2PSocketBase* s) { return m_events.Count(s, wxSOCKET_LOST) > 0; })
			&& from->GetSocketState() == wxI2PSocketBase::STATE_STOPPED
			&& to->GetSocketState() == wxI2PSocketBase::STATE_STOPPED;
	}));
	for (const wxI2PSocketBase* socket : sockets) {
		EXPECT_EQ(SAM_DISCONNECTED, m_events.LostError(socket));
	}
	EXPECT_FALSE(from->IsConnected());
	EXPECT_FALSE(datagrams->IsConnected());
	EXPECT_EQ(wxI2PSocketBase::STATE_STOPPED, datagrams->GetSocketState());
}

} // namespace
