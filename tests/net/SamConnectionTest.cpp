// The SAM connection engine over real loopback sockets: against the SAM
// bridge emulator (sessions, key generation, names, datagrams, streams, the
// bridge dying) and against a listener that never answers.
#include "net/Sam.h"

#include "base/Platform.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/SamEmulator.h"
#include "support/SilentBridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

namespace {

using tolvo_test::DestinationPair;
using tolvo_test::SamBridgeEmulator;
using tolvo_test::SilentBridge;

constexpr int WAIT_MS = 15000;	// a guard only: the tests run under sanitizers

wxString Wide(const std::string& text)
{
	return wxString::FromAscii(text.c_str());
}

std::string Narrow(const wxString& text)
{
	return std::string(text.ToAscii().data());
}

// Drives a session the way the I2P sockets do: hello, a generated key when
// there is none, the session, the lookup of its own destination. Keeps every
// state and every datagram received.
class SessionDriver : public wxEvtHandler {
public:
	explicit SessionDriver(const wxString& style = wxT("DATAGRAM")) : m_style(style)
	{
		Bind(wxEVT_SAM_STATE, &SessionDriver::OnState, this);
	}

	CSam* sam = nullptr;
	std::vector<int> kinds;
	std::vector<int> values;
	std::vector<SamDatagram> datagrams;
	// Set by the built-in steps alone. With steps of its own a driver stays unready, so WaitReady
	// does not suit it.
	bool ready = false;
	// Replaces the session steps (for streams).
	std::function<void(CSam&, int kind)> steps;

	// Searches the whole history, so a driver that has failed once counts as failed from then on.
	bool Failed() const { return std::find(kinds.begin(), kinds.end(), SAM_STATE_ERROR) != kinds.end(); }
	int LastValue() const { return values.empty() ? 0 : values.back(); }

private:
	void OnState(wxSamEvent& event)
	{
		CSam& s = *static_cast<CSam*>(event.GetEventObject());
		// Recorded before anything is done about it: a step may throw, as the stream handover
		// does, and the state must be on the list by then.
		kinds.push_back(event.GetKind());
		values.push_back(event.GetValue());
		if (steps) {
			steps(s, event.GetKind());
			return;
		}
		switch (event.GetKind()) {
			case SAM_STATE_CONNECTED:
				s.SendHello();
				break;
			case SAM_STATE_HELLO_OK:
				// A session needs a key, so without one the driver first asks the bridge for a
				// pair and creates the session when the answer comes.
				if (s.GetDestinationKey().empty()) {
					s.DestGenerate();
				} else {
					Create(s);
				}
				break;
			case SAM_STATE_DEST_GENERATED:
				// The new key must be in place before the session is created, because the session
				// is to run and be registered under it. Until then the registry holds a temporary
				// name that must not reach the bridge.
				CSam::RenameSession(&s, s.GetGeneratedPrivateKey());
				s.SetPublicDestinationText(s.GetGeneratedPublicDestination());
				Create(s);
				break;
			case SAM_STATE_SESSION_CREATED:
				s.NamingLookup(wxT("ME"));
				break;
			case SAM_STATE_NAMING_REPLY:
				s.SetPublicDestinationText(s.GetNamingValue().GetDestinationText());
				s.SetLastStateKind(SAM_STATE_READY);
				ready = true;
				break;
			case SAM_STATE_DATAGRAM_RECEIVED:
				datagrams.push_back(s.TakeDatagram());
				break;
			default:
				break;
		}
	}

	void Create(CSam& s)
	{
		if (m_style == wxT("STREAM")) {
			s.CreateStreamSession();
		} else {
			s.CreateDatagramSession();
		}
	}

	wxString m_style;
};

// The far end of a bridge socket that carries a stream: forwards the
// socket's events to the SAM connection until the stream is up, then reads
// the stream's bytes itself.
class StreamEnd : public wxEvtHandler {
public:
	StreamEnd() { Bind(wxEVT_SOCKET, &StreamEnd::OnSocket, this); }

	CSam* sam = nullptr;
	bool stream = false;
	std::string bytes;
	int inputEvents = 0;

private:
	void OnSocket(wxSocketEvent& event)
	{
		if (!stream) {
			if (sam != nullptr) {
				sam->OnSocketEvent(event);
			}
			return;
		}
		if (event.GetSocketEvent() != wxSOCKET_INPUT) {
			return;
		}
		++inputEvents;
		char buffer[4096];
		// One input event can stand for more bytes than the buffer holds, so it reads on until a
		// read brings nothing.
		for (;;) {
			event.GetSocket()->Read(buffer, sizeof(buffer));
			const uint32_t count = event.GetSocket()->LastReadCount();
			if (count == 0) {
				break;
			}
			bytes.append(buffer, count);
		}
	}
};

class SamBridge : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 4u);
		// The bridge settings are shared by all connections of the process, so the old values are
		// kept for TearDown before they are changed.
		m_host = CSam::GetBridgeHost();
		m_port = CSam::GetBridgePort();
		m_timeout = CSam::GetBridgeTimeout();
		ASSERT_TRUE(m_bridge.Start());
		CSam::SetBridgeAddress(wxT("127.0.0.1"), m_bridge.Port());
	}

	void TearDown() override
	{
		// Sessions go first while the bridge still runs; stopping it earlier would have them
		// report a lost connection during clean-up. The pass of the loop afterwards lets deferred
		// deletions happen.
		for (auto& held : m_held) {
			CSam::ReleaseSession(held.first, held.second);
		}
		m_held.clear();
		m_loop.Pump(0);
		m_bridge.Stop();
		CSam::SetBridgeAddress(m_host, m_port);
		CSam::SetBridgeTimeout(m_timeout);
	}

	// A session registered under key, driven by driver and connecting now.
	CSam* Open(SessionDriver& driver, const std::string& key, const wxString& options = wxEmptyString)
	{
		CSam* sam = CSam::CreateSession(Wide(key), options, &driver);
		EXPECT_NE(nullptr, sam);
		// ASSERT macros cannot be used in a function that returns a value, so the failure is
		// recorded above and null handed back.
		if (sam == nullptr) {
			return nullptr;
		}
		driver.sam = sam;
		m_held.emplace_back(sam, &driver);
		sam->ConnectToBridge();
		return sam;
	}

	// A connection that is not registered (streams), owned by owner.
	CSam* Connection(wxEvtHandler& owner, const std::string& key)
	{
		CSam* sam = new CSam(Wide(key), wxEmptyString);
		// The connection is not started here, so that a test can first set its steps, its socket
		// or synchronous mode.
		CSam::AttachOwner(sam, &owner);
		m_held.emplace_back(sam, &owner);
		return sam;
	}

	bool WaitReady(SessionDriver& driver)
	{
		// Waits for either outcome, so a failed driver ends the wait at once and not after the
		// full time; the last test then tells which of the two it was.
		return m_loop.PumpUntil([&] { return driver.ready || driver.Failed(); }, WAIT_MS) && driver.ready;
	}

	// Sessions under the first two keys, both ready.
	bool OpenReadyPair(SessionDriver& a, SessionDriver& b)
	{
		Open(a, m_pairs[0].priv);
		Open(b, m_pairs[1].priv);
		return WaitReady(a) && WaitReady(b);
	}

	bool BridgeRead(const std::string& part)
	{
		// The loop must keep running here, since it moves the connections along while the bridge
		// is asked again. The lines add up over the test, so a command read earlier counts too.
		return m_loop.PumpUntil([&] {
			const std::vector<std::string> lines = m_bridge.ReceivedLines();
			return std::any_of(lines.begin(), lines.end(),
				[&](const std::string& line) { return line.find(part) != std::string::npos; });
		}, WAIT_MS);
	}

	tolvo_test::EventLoopFixture m_loop;
	SamBridgeEmulator m_bridge;
	std::vector<DestinationPair> m_pairs;
	std::vector<std::pair<CSam*, wxEvtHandler*>> m_held;
	wxString m_host;
	uint16_t m_port = 0;
	uint32_t m_timeout = 0;
};

TEST_F(SamBridge, SessionWithoutKeyGeneratesOneFirst)
{
	SessionDriver driver;
	CSam* sam = Open(driver, std::string());
	ASSERT_TRUE(WaitReady(driver));
	EXPECT_EQ((std::vector<int>{SAM_STATE_CONNECTED, SAM_STATE_HELLO_OK, SAM_STATE_DEST_GENERATED,
				  SAM_STATE_SESSION_CREATED, SAM_STATE_NAMING_REPLY}),
		driver.kinds);

	// The session runs on the generated key and is registered under it.
	EXPECT_EQ(sam->GetGeneratedPrivateKey(), sam->GetDestinationKey());
	EXPECT_EQ(sam->GetGeneratedPrivateKey(), sam->GetRegistryKey());
	CSam* found = CSam::FindSession(sam->GetGeneratedPrivateKey());
	EXPECT_EQ(sam, found);
	// Gives back what FindSession handed out, with no owner to detach; sam stays usable for the
	// checks below.
	CSam::ReleaseSession(found, nullptr);

	const std::vector<tolvo_test::SamSessionInfo> sessions = m_bridge.Sessions();
	ASSERT_EQ(1u, sessions.size());
	EXPECT_EQ("DATAGRAM", sessions[0].style);
	EXPECT_EQ(Narrow(sam->GetGeneratedPublicDestination()), sessions[0].publicDestination);
	EXPECT_EQ(Narrow(sam->GetSessionId()), sessions[0].id);
	EXPECT_EQ(SAM_OK, sam->GetNamingResult());
	EXPECT_EQ(sam->GetGeneratedPublicDestination(), sam->GetNamingValue().GetDestinationText());

	// The registry's temporary name never went to the bridge.
	for (const std::string& line : m_bridge.ReceivedLines()) {
		EXPECT_EQ(std::string::npos, line.find("temp_")) << line;
	}
	EXPECT_TRUE(BridgeRead("DEST GENERATE"));
}

TEST_F(SamBridge, StreamSessionWithARouterKey)
{
	SessionDriver driver(wxT("STREAM"));
	CSam* sam = Open(driver, m_pairs[0].priv, wxT(" inbound.length=1 inbound.nickname=Tolvo_TCP"));
	ASSERT_TRUE(WaitReady(driver));
	EXPECT_EQ((std::vector<int>{SAM_STATE_CONNECTED, SAM_STATE_HELLO_OK, SAM_STATE_SESSION_CREATED,
				  SAM_STATE_NAMING_REPLY}),
		driver.kinds);
	EXPECT_EQ(Wide(m_pairs[0].pub), sam->GetNamingValue().GetDestinationText());

	const std::vector<tolvo_test::SamSessionInfo> sessions = m_bridge.Sessions();
	ASSERT_EQ(1u, sessions.size());
	EXPECT_EQ("STREAM", sessions[0].style);
	// The name is a prefix and the first ten characters of the destination, so it can be worked
	// out again from the key, as the stream test does with MakeSessionId.
	EXPECT_EQ("Tolvo_" + m_pairs[0].pub.substr(0, 10), sessions[0].id);
	EXPECT_EQ(m_pairs[0].pub, sessions[0].publicDestination);
	const auto options = m_bridge.LastSessionOptions();
	// This option is not in the text passed to Open, so the connection adds it itself; the other
	// two are passed through.
	EXPECT_EQ("BestEffort", options.at("i2cp.messageReliability"));
	EXPECT_EQ("1", options.at("inbound.length"));
	EXPECT_EQ("Tolvo_TCP", options.at("inbound.nickname"));
}

TEST_F(SamBridge, SessionRefusedByTheRouterRaisesItsError)
{
	m_bridge.FailSessionCreates(1, "no tunnels");
	SessionDriver driver;
	Open(driver, m_pairs[0].priv);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return driver.Failed(); }, WAIT_MS));
	EXPECT_EQ(SAM_I2P_ERROR, driver.LastValue());
}

TEST_F(SamBridge, DatagramsTravelBetweenTwoSessions)
{
	SessionDriver a;
	SessionDriver b;
	ASSERT_TRUE(OpenReadyPair(a, b));

	const CI2PAddress toB(Wide(m_pairs[1].pub));
	std::vector<std::string> sent;
	for (const size_t size : {size_t(1), size_t(700), size_t(CSam::MAX_DATAGRAM_SIZE)}) {
		std::string data(size, '\0');
		for (size_t i = 0; i < size; ++i) {
			// 31 is odd, so in the longer payloads the values run through all 256 bytes, zeros and
			// line ends among them. The size shifts the pattern: at size 700, i = 1 gives 731,
			// stored as 0xDB.
			data[i] = static_cast<char>(i * 31 + size);
		}
		// SAM commands and replies are lines, so a payload that begins with a line end shows
		// whether it is read by its size. For size 1 it is the whole payload.
		data[0] = '\n';
		ASSERT_EQ(SAM_OK, a.sam->DatagramSend(toB, data.data(), static_cast<uint32_t>(size)));
		sent.push_back(data);
	}
	ASSERT_EQ(SAM_OK, b.sam->DatagramSend(CI2PAddress(Wide(m_pairs[0].pub)), "back", 4));

	ASSERT_TRUE(m_loop.PumpUntil([&] { return b.datagrams.size() == 3 && a.datagrams.size() == 1; }, WAIT_MS));
	for (size_t i = 0; i < sent.size(); ++i) {
		EXPECT_EQ(sent[i], std::string(b.datagrams[i].data.begin(), b.datagrams[i].data.end())) << i;
		EXPECT_EQ(Wide(m_pairs[0].pub), b.datagrams[i].source.GetDestinationText());
	}
	EXPECT_EQ("back", std::string(a.datagrams[0].data.begin(), a.datagrams[0].data.end()));
	EXPECT_EQ(CI2PAddress(Wide(m_pairs[1].pub)), a.datagrams[0].source);
	EXPECT_FALSE(a.Failed());
	EXPECT_FALSE(b.Failed());
}

TEST_F(SamBridge, DatagramsFromKeyCertificateSendersAreDroppedAndTheSessionGoesOn)
{
	SessionDriver a;
	SessionDriver b;
	ASSERT_TRUE(OpenReadyPair(a, b));
	const CI2PAddress toB(Wide(m_pairs[1].pub));

	tolvo_test::SamFaults faults;
	faults.keyCertSenders = true;
	m_bridge.SetFaults(faults);
	ASSERT_EQ(SAM_OK, a.sam->DatagramSend(toB, "dropped", 7));
	// The fault must stay on until the first datagram has been delivered; otherwise it could be
	// switched off too early and the datagram would arrive with an ordinary sender.
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_bridge.Counters().datagramsDelivered == 1; }, WAIT_MS));
	m_bridge.SetFaults(tolvo_test::SamFaults());
	ASSERT_EQ(SAM_OK, a.sam->DatagramSend(toB, "kept", 4));

	ASSERT_TRUE(m_loop.PumpUntil([&] { return !b.datagrams.empty(); }, WAIT_MS));
	// Datagrams come in order on one connection, so once the second is here the first has been
	// handled; a count of one shows it was dropped and not late.
	ASSERT_EQ(1u, b.datagrams.size());
	EXPECT_EQ("kept", std::string(b.datagrams[0].data.begin(), b.datagrams[0].data.end()));
	EXPECT_FALSE(b.Failed());
}

TEST_F(SamBridge, StreamBytesThatCameWithTheStatusReachTheStreamOwners)
{
	SessionDriver target(wxT("STREAM"));
	SessionDriver origin(wxT("STREAM"));
	Open(target, m_pairs[0].priv);
	Open(origin, m_pairs[1].priv);
	ASSERT_TRUE(WaitReady(target));
	ASSERT_TRUE(WaitReady(origin));

	// The connecting side leaves from the origin session and writes its
	// first bytes before the stream is up; on its status the owner takes
	// the bridge socket over.
	StreamEnd connectedEnd;
	SessionDriver connector;
	CSam* connecting = Connection(connector, m_pairs[1].priv);
	connector.sam = connecting;
	// Kept apart because the connection object goes away after the handover while the socket lives
	// on.
	wxSocketClient* connectedSocket = connecting->GetSocket();
	connector.steps = [&](CSam& s, int kind) {
		if (kind == SAM_STATE_CONNECTED) {
			s.SendHello();
		} else if (kind == SAM_STATE_HELLO_OK) {
			s.StreamConnect(CI2PAddress(Wide(m_pairs[0].pub)));
			s.QueueWrite(wxEmptyString, "early data", 10);
		} else if (kind == SAM_STATE_STREAM_OK) {
			// The flag comes before the handler change, so that the first event arriving at the
			// new owner is already read as stream data.
			connectedEnd.stream = true;
			s.GetSocket()->SetEventHandler(connectedEnd);
			// Leaves the connection's own processing at once: the socket is no longer its to read,
			// close or destroy, and the object is deleted.
			throw CSam::SocketTransferred();
		}
	};
	connecting->ConnectToBridge();
	ASSERT_TRUE(BridgeRead("STREAM CONNECT"));
	m_loop.PumpFor(50);

	// The accepting side uses a socket of its own end, as stream sockets do;
	// the status, the peer's line and the early bytes come in one write.
	tolvo_test::SamFaults faults;
	faults.joinReplies = true;
	m_bridge.SetFaults(faults);
	StreamEnd acceptedEnd;
	SessionDriver accepter;
	CSam* accepting = Connection(accepter, std::string());
	accepter.sam = accepting;
	acceptedEnd.sam = accepting;
	wxSocketClient* acceptedSocket = new wxSocketClient(wxSOCKET_NOWAIT);
	acceptedSocket->SetEventHandler(acceptedEnd);
	accepting->SetSocket(acceptedSocket);
	accepter.steps = [&](CSam& s, int kind) {
		if (kind == SAM_STATE_CONNECTED) {
			s.SendHello();
		} else if (kind == SAM_STATE_HELLO_OK) {
			// The accept names the session of target, worked out from its private key; the
			// connection itself has no key.
			s.StreamAccept(CSam::MakeSessionId(Wide(m_pairs[0].priv)));
			s.QueueWrite(wxEmptyString, "answer", 6);
		} else if (kind == SAM_STATE_STREAM_OK) {
			s.SetLastStateKind(SAM_STATE_READY);
			// No exception here: this connection stays alive beside its socket and is released by
			// hand at the end. Setting the flag sends later input to the stream reader, including
			// bytes that came with the status.
			acceptedEnd.stream = true;
		}
	};
	// Taken while both sessions and both stream connections live, so one less later means that
	// just the connecting one has gone.
	const size_t live = CSam::GetLiveCount();
	accepting->ConnectToBridge();

	const std::string expected = m_pairs[1].pub + "\nearly data";
	ASSERT_TRUE(m_loop.PumpUntil([&] { return acceptedEnd.bytes.size() >= expected.size(); }, WAIT_MS));
	EXPECT_EQ(expected, acceptedEnd.bytes);
	// The bytes may have been read together with the status, so no new network input need follow.
	// The owner must get an input event for them all the same.
	EXPECT_GE(acceptedEnd.inputEvents, 1);
	EXPECT_EQ((std::vector<int>{SAM_STATE_CONNECTED, SAM_STATE_HELLO_OK, SAM_STATE_STREAM_OK}), accepter.kinds);

	ASSERT_TRUE(m_loop.PumpUntil([&] { return connectedEnd.bytes.size() >= 6; }, WAIT_MS));
	EXPECT_EQ("answer", connectedEnd.bytes);
	EXPECT_EQ((std::vector<int>{SAM_STATE_CONNECTED, SAM_STATE_HELLO_OK, SAM_STATE_STREAM_OK}), connector.kinds);

	// The stream flows both ways over the handed-over sockets.
	connectedSocket->Write("ping", 4);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return acceptedEnd.bytes.size() >= expected.size() + 4; }, WAIT_MS));
	EXPECT_EQ(expected + "ping", acceptedEnd.bytes);

	// The connecting CSam let go of its socket and was deleted.
	m_held.erase(std::remove_if(m_held.begin(), m_held.end(),
					 [&](const std::pair<CSam*, wxEvtHandler*>& held) { return held.first == connecting; }),
		m_held.end());
	// Deletion waits for the loop, so one pass is needed before counting. The entry had to leave
	// m_held already, or TearDown would release a deleted object.
	m_loop.Pump(0);
	EXPECT_EQ(live - 1, CSam::GetLiveCount());

	// The connection goes before the socket it was given. The sockets belong to the test now and
	// end with Destroy, which wxWidgets wants instead of delete because events may still be
	// queued.
	CSam::ReleaseSession(accepting, &accepter);
	m_held.erase(std::remove_if(m_held.begin(), m_held.end(),
					 [&](const std::pair<CSam*, wxEvtHandler*>& held) { return held.first == accepting; }),
		m_held.end());
	acceptedSocket->Destroy();
	connectedSocket->Destroy();
}

TEST_F(SamBridge, StreamConnectToAnUnknownPeerFails)
{
	SessionDriver origin(wxT("STREAM"));
	Open(origin, m_pairs[1].priv);
	ASSERT_TRUE(WaitReady(origin));
	SessionDriver connector;
	CSam* connecting = Connection(connector, m_pairs[1].priv);
	connector.steps = [&](CSam& s, int kind) {
		if (kind == SAM_STATE_CONNECTED) {
			s.SendHello();
		} else if (kind == SAM_STATE_HELLO_OK) {
			s.StreamConnect(CI2PAddress(Wide(m_pairs[3].pub)));
		}
	};
	connecting->ConnectToBridge();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return connector.Failed(); }, WAIT_MS));
	EXPECT_EQ(SAM_CANT_REACH_PEER, connector.LastValue());
}

TEST_F(SamBridge, BridgeDyingIsReportedAsDisconnected)
{
	SessionDriver driver;
	Open(driver, m_pairs[2].priv);
	ASSERT_TRUE(WaitReady(driver));
	m_bridge.KillNow();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return driver.Failed(); }, WAIT_MS));
	EXPECT_EQ(SAM_DISCONNECTED, driver.LastValue());
	EXPECT_EQ(wxT("SAM socket has been disconnected"), driver.sam->GetLastMessage());
	// More loop time gives a second report of the same loss the chance to show up; one is
	// expected.
	m_loop.PumpFor(50);
	EXPECT_EQ(1, std::count(driver.kinds.begin(), driver.kinds.end(), SAM_STATE_ERROR));
}

TEST_F(SamBridge, BridgeDyingBeforeItAnswersIsReported)
{
	m_bridge.KillAfterCommands(2);	// the SESSION CREATE is never answered
	SessionDriver driver;
	Open(driver, m_pairs[2].priv);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return driver.Failed(); }, WAIT_MS));
	EXPECT_EQ(SAM_DISCONNECTED, driver.LastValue());
}

TEST_F(SamBridge, SynchronousBringUpReadsEachReplyAtOnce)
{
	SessionDriver driver;
	CSam* sam = Connection(driver, m_pairs[3].priv);
	sam->SetSynchronous(true);
	// Each read is to wait for its bytes, as no loop runs to deliver events. Mode and flags are
	// set before connecting, so the connect itself already waits.
	sam->GetSocket()->SetFlags(wxSOCKET_WAITALL | wxSOCKET_BLOCK);
	sam->ConnectToBridge();
	EXPECT_EQ(SAM_STATE_CONNECTED, sam->GetLastStateKind());
	sam->SendHello();
	ASSERT_TRUE(sam->ReadAndParseLine());
	EXPECT_EQ(SAM_STATE_HELLO_OK, sam->GetLastStateKind());
	sam->CreateDatagramSession();
	ASSERT_TRUE(sam->ReadAndParseLine());
	EXPECT_EQ(SAM_STATE_SESSION_CREATED, sam->GetLastStateKind());
	sam->NamingLookup(wxT("ME"));
	ASSERT_TRUE(sam->ReadAndParseLine());
	EXPECT_EQ(SAM_STATE_NAMING_REPLY, sam->GetLastStateKind());
	EXPECT_EQ(Wide(m_pairs[3].pub), sam->GetNamingValue().GetDestinationText());
	EXPECT_TRUE(driver.kinds.empty());	// no events in synchronous mode
}

TEST_F(SamBridge, ConnectionToAPortWithoutBridgeFails)
{
	const uint16_t port = m_bridge.Port();
	m_bridge.Stop();
	CSam::SetBridgeAddress(wxT("127.0.0.1"), port);
	SessionDriver driver;
	Open(driver, m_pairs[0].priv);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return driver.Failed(); }, WAIT_MS));
	// Refused at once, or reported by the lost event.
	EXPECT_TRUE(driver.LastValue() == SAM_SOCKET_ERROR || driver.LastValue() == SAM_DISCONNECTED) << driver.LastValue();
	EXPECT_EQ(1u, driver.kinds.size());
}

// A bridge that answers its first connection with fixed bytes and then
// falls silent (without closing) until it is destroyed.
class ScriptedBridge {
public:
	explicit ScriptedBridge(const std::string& reply) : m_reply(reply)
	{
		m_listener = tolvo_test::ListenOnLoopback(1, m_port);
		if (m_listener < 0) {
			return;
		}
		m_thread = std::thread([this] {
			const int fd = ::accept(m_listener, nullptr, nullptr);
			if (fd < 0) {
				return;
			}
			size_t sent = 0;
			while (sent < m_reply.size()) {
				// send may take a part, so the loop goes on from where it stopped. MSG_NOSIGNAL
				// turns a closed peer into an error return; otherwise SIGPIPE would end the test
				// program.
				const ssize_t n = ::send(fd, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
				if (n <= 0) {
					break;
				}
				sent += static_cast<size_t>(n);
			}
			// Keeps the socket open so that the client meets silence; closing it would be seen as
			// a disconnection and not as a timeout.
			while (!m_stop) {
				std::this_thread::sleep_for(std::chrono::milliseconds(5));
			}
			::close(fd);
		});
	}
	~ScriptedBridge()
	{
		// Order matters: the flag ends the waiting loop, shutdown wakes a blocked accept, and then
		// the join can finish. A thread still joinable at destruction would terminate the program.
		m_stop = true;
		if (m_listener >= 0) {
			::shutdown(m_listener, SHUT_RDWR);	// ends an accept that never came
			::close(m_listener);
		}
		if (m_thread.joinable()) {
			m_thread.join();
		}
	}
	uint16_t Port() const { return m_port; }

private:
	std::string m_reply;
	int m_listener = -1;
	uint16_t m_port = 0;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

TEST_F(SamBridge, SynchronousPayloadThatNeverCompletesTimesOut)
{
	// The header announces 100 bytes but 9 follow, so the read waits for 91 more. Both replies are
	// sent without waiting for the hello.
	ScriptedBridge bridge("HELLO REPLY RESULT=OK VERSION=3.0\nDATAGRAM RECEIVED DESTINATION=" + m_pairs[1].pub
		+ " SIZE=100\nonly this");
	ASSERT_NE(0, bridge.Port());
	CSam::SetBridgeAddress(wxT("127.0.0.1"), bridge.Port());
	CSam::SetBridgeTimeout(1000);
	SessionDriver driver;
	CSam* sam = Connection(driver, m_pairs[0].priv);
	sam->SetSynchronous(true);
	sam->GetSocket()->SetFlags(wxSOCKET_WAITALL | wxSOCKET_BLOCK);
	sam->ConnectToBridge();
	sam->SendHello();
	ASSERT_TRUE(sam->ReadAndParseLine());
	EXPECT_FALSE(sam->ReadAndParseLine());
	EXPECT_EQ(SAM_STATE_ERROR, sam->GetLastStateKind());
	EXPECT_EQ(SAM_TIMEOUT, sam->GetLastStateValue());
}

TEST_F(SamBridge, BridgeThatNeverAnswersTimesOut)
{
	SilentBridge silent;
	ASSERT_NE(0, silent.Port());
	CSam::SetBridgeAddress(wxT("127.0.0.1"), silent.Port());
	SessionDriver driver;
	CSam* sam = Open(driver, m_pairs[0].priv);
	ASSERT_TRUE(m_loop.PumpUntil([&] { return !driver.kinds.empty(); }, WAIT_MS));
	ASSERT_EQ(SAM_STATE_CONNECTED, driver.kinds[0]);
	m_loop.PumpFor(20);
	ASSERT_TRUE(sam->IsWaitingForBridge());	// for the hello

	EXPECT_EQ(0u, CSam::CheckTimeouts(GetMillisecondTicks()));
	// A later clock is passed in, so the limit passes without waiting. The hello was sent before
	// this moment, so now plus the timeout has reached its deadline.
	EXPECT_EQ(1u, CSam::CheckTimeouts(GetMillisecondTicks() + CSam::GetBridgeTimeout()));
	ASSERT_EQ(2u, driver.kinds.size());
	EXPECT_EQ(SAM_STATE_ERROR, driver.kinds[1]);
	EXPECT_EQ(SAM_TIMEOUT, driver.values[1]);
}

TEST_F(SamBridge, SynchronousReadFromABridgeThatNeverAnswersTimesOut)
{
	SilentBridge silent;
	ASSERT_NE(0, silent.Port());
	CSam::SetBridgeAddress(wxT("127.0.0.1"), silent.Port());
	CSam::SetBridgeTimeout(1000);
	SessionDriver driver;
	CSam* sam = Connection(driver, m_pairs[0].priv);
	sam->SetSynchronous(true);
	sam->GetSocket()->SetFlags(wxSOCKET_WAITALL | wxSOCKET_BLOCK);
	sam->ConnectToBridge();
	ASSERT_EQ(SAM_STATE_CONNECTED, sam->GetLastStateKind());
	sam->SendHello();
	// Here the socket is open and the hello sent, so the limit runs out with no reply line at all,
	// not in the middle of a payload.
	EXPECT_FALSE(sam->ReadAndParseLine());
	EXPECT_EQ(SAM_STATE_ERROR, sam->GetLastStateKind());
	EXPECT_EQ(SAM_TIMEOUT, sam->GetLastStateValue());
}

} // namespace
