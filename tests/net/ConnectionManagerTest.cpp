// The I2P connection manager in a headless node (the core application
// object, started in a fresh configuration folder) against the SAM bridge
// emulator: the bring-up of both sessions, the keys it stores, streams and
// datagrams with a peer, the bridge dying, failed and silent bring-ups, and
// the stop. The peer is a plain SAM client (support/RawSamPeer.h): the node
// is a process-wide singleton, so a second node cannot run in this process.
#include "net/I2PConnectionManager.h"

#include "app/App.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "net/I2PDatagramSocket.h"
#include "net/I2PSocketClient.h"
#include "net/I2PSocketServer.h"
#include "net/ListenSocket.h"
#include "net/Sam.h"
#include "peers/ClientUDPSocket.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/SilentBridge.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using tolvo_test::RawSamConnection;
using tolvo_test::SamBridgeEmulator;
using tolvo_test::SilentBridge;

constexpr int WAIT_MS = 20000;	// a guard only: the tests run under sanitizers
constexpr int32_t TEST_RETRY_DELAY_MS = 300;

wxString Wide(const std::string& text)
{
	return wxString::FromAscii(text.c_str());
}

std::string Narrow(const wxString& text)
{
	return std::string(text.ToAscii().data());
}

size_t CountOf(const wxString& text, const wxString& part)
{
	size_t count = 0;
	for (size_t at = text.find(part); at != wxString::npos; at = text.find(part, at + part.length())) {
		++count;
	}
	return count;
}

// The peer layer's stream socket, reduced to what these tests look at.
class AcceptedStream : public wxEvtHandler, public CListenSocketClient {
public:
	explicit AcceptedStream(CListenSocket& listen) : m_listen(&listen)
	{
		Bind(wxEVT_I2P_SOCKET, &AcceptedStream::OnStreamEvent, this);
		m_stream = new wxI2PSocketClient();
		m_stream->SetEventHandler(*this);
		m_stream->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_LOST_FLAG);
		m_stream->Notify(true);
		m_listen->AddSocket(this);
	}
	~AcceptedStream() override
	{
		Gone();
		m_stream->Destroy();
	}

	std::string received;

	wxI2PSocketClient& GetStreamSocket() override { return *m_stream; }
	bool IsBeingDestroyed() const override { return m_listen == nullptr; }
	bool IsMarkedForDeletion() const override { return false; }
	bool HasPeerClient() const override { return false; }
	void DestroyPeerClient() override { Gone(); }
	bool CheckIncomingConnection() override { return true; }
	bool HandleIdleTimeout() override { return false; }
	void DetachAndDestroy() override { Gone(); }
	void DestroySocket() override { Gone(); }

private:
	void Gone()
	{
		if (m_listen != nullptr) {
			m_listen->RemoveSocket(this);
			m_listen = nullptr;
		}
	}
	void OnStreamEvent(CI2PSocketEvent& event)
	{
		if (event.GetSocketEvent() != wxSOCKET_INPUT) {
			return;
		}
		char buffer[1024];
		for (;;) {
			m_stream->Read(buffer, sizeof(buffer));
			if (m_stream->LastReadCount() == 0) {
				break;
			}
			received.append(buffer, m_stream->LastReadCount());
		}
	}

	CListenSocket* m_listen;
	wxI2PSocketClient* m_stream;
};

// The events of an outgoing stream.
class StreamOwner : public wxEvtHandler {
public:
	StreamOwner() { Bind(wxEVT_I2P_SOCKET, &StreamOwner::OnEvent, this); }
	bool connected = false;
	bool lost = false;

private:
	void OnEvent(CI2PSocketEvent& event)
	{
		connected = connected || event.GetSocketEvent() == wxSOCKET_CONNECTION;
		lost = lost || event.GetSocketEvent() == wxSOCKET_LOST;
	}
};

// Reads the datagrams of a socket as its input events announce them.
class DatagramReader : public wxEvtHandler {
public:
	explicit DatagramReader(wxI2PDatagramSocket& socket) : m_socket(socket)
	{
		Bind(wxEVT_I2P_SOCKET, &DatagramReader::OnEvent, this);
	}
	std::string data;
	CI2PAddress source;

private:
	void OnEvent(CI2PSocketEvent& event)
	{
		if (event.GetSocketEvent() != wxSOCKET_INPUT) {
			return;
		}
		char buffer[64];
		m_socket.RecvFrom(source, buffer, sizeof(buffer));
		data.assign(buffer, std::min<size_t>(m_socket.LastCount(), sizeof(buffer)));
	}
	wxI2PDatagramSocket& m_socket;
};

class HeadlessNode : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 4u);
		m_host = CSam::GetBridgeHost();
		m_port = CSam::GetBridgePort();
		m_timeout = CSam::GetBridgeTimeout();
		ASSERT_TRUE(m_bridge.Start());
		SetQuitRequested(false);
	}

	void TearDown() override
	{
		StopNode();
		CListenSocket::SetClientSocketFactory(nullptr);
		m_loop.Pump(0);
		m_bridge.Stop();
		CSam::SetBridgeAddress(m_host, m_port);
		CSam::SetBridgeTimeout(m_timeout);
	}

	std::string ConfigDir() const { return m_dir.File("cfg"); }
	std::string ConfigFile(const std::string& name) const { return ConfigDir() + "/" + name; }

	// The settings of the next start, before the node makes its own.
	void Configure(const std::string& i2pLines, uint16_t samPort = 0)
	{
		tolvo_test::WriteNodeConfig(ConfigDir(), samPort != 0 ? samPort : m_bridge.Port(), i2pLines);
	}

	void StartNode(int32_t retryDelayMs = TEST_RETRY_DELAY_MS)
	{
		ASSERT_TRUE(m_node.Start(ConfigDir(),
			[retryDelayMs](CdarnoApp& app) { app.i2pConnectionManager->SetRetryDelay(retryDelayMs); }));
		m_app = &m_node.App();
	}

	void StopNode()
	{
		m_node.Stop();
		m_app = nullptr;
		m_loop.Pump(0);
	}

	I2PConnectionManager& Manager() { return *m_app->i2pConnectionManager; }

	bool WaitReady() { return Pump([&] { return m_app->networkReady; }); }

	bool Pump(const std::function<bool()>& condition)
	{
		return m_loop.PumpUntil([&] {
			theLogger.ProcessPendingEvents();
			return condition();
		}, WAIT_MS);
	}

	bool Logged(const wxString& text)
	{
		return Pump([&] { return m_log.Contains(text); });
	}

	size_t BridgeLinesWith(const std::string& part) const
	{
		const std::vector<std::string> lines = m_bridge.ReceivedLines();
		return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
			[&](const std::string& line) { return line.find(part) != std::string::npos; }));
	}

	// A raw peer connection to the emulator whose waits keep the node going.
	std::unique_ptr<RawSamConnection> PeerConnection()
	{
		std::unique_ptr<RawSamConnection> connection(new RawSamConnection([this] { m_loop.Pump(0); }));
		EXPECT_TRUE(connection->ConnectAndHello(m_bridge.Port(), WAIT_MS));
		return connection;
	}

	tolvo_test::EventLoopFixture m_loop;
	tolvo_test::LogCapture m_log;
	SamBridgeEmulator m_bridge;
	tolvo_test::TempDir m_dir;
	tolvo_test::HeadlessApp m_node;
	CdarnoApp* m_app = nullptr;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	wxString m_host;
	uint16_t m_port = 0;
	uint32_t m_timeout = 0;
};

ino_t InodeOf(const std::string& path)
{
	struct stat info = {};
	return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(HeadlessNode, FirstRunGeneratesAndStoresBothKeysLaterRunsReuseThem)
{
	Configure("");
	StartNode();
	ASSERT_TRUE(WaitReady());
	EXPECT_FALSE(m_app->connecting);
	EXPECT_EQ(I2PConnectionManager::Connected, Manager().GetState());
	EXPECT_FALSE(Manager().IsRetryTimerRunning());

	// The datagram session first, then the stream session; ready once.
	const wxString& log = m_log.GetText();
	const size_t udp = log.find(wxT("Opening port for UDP communications (kademlia distributed index)"));
	const size_t udpUp = log.find(wxT("*** Server socket (UDP) listening on "));
	const size_t tcp = log.find(wxT("Opening port for TCP communications (file transfers)"));
	const size_t tcpUp = log.find(wxT("*** Server socket (TCP) listening on "));
	const size_t ready = log.find(wxT("Connection to the underlying I2P network successful"));
	ASSERT_NE(wxString::npos, ready);
	EXPECT_LT(udp, udpUp);
	EXPECT_LT(udpUp, tcp);
	EXPECT_LT(tcp, tcpUp);
	EXPECT_LT(tcpUp, ready);
	EXPECT_EQ(1u, CountOf(log, wxT("Connection to the underlying I2P network successful")));
	EXPECT_EQ(2u, BridgeLinesWith("DEST GENERATE"));

	// Both generated keys are stored, in the private configuration file.
	const CI2PAddress udpLocal = m_app->clientUDP->GetLocal();
	const CI2PAddress tcpLocal = m_app->listenSocket->GetLocal();
	ASSERT_TRUE(udpLocal.IsValid());
	ASSERT_TRUE(tcpLocal.IsValid());
	const wxString udpKey = CPreferenceStore::udpPrivKey;
	const wxString tcpKey = CPreferenceStore::tcpPrivKey;
	EXPECT_TRUE(udpKey.StartsWith(udpLocal.GetDestinationText()));
	EXPECT_TRUE(tcpKey.StartsWith(tcpLocal.GetDestinationText()));
	EXPECT_GT(udpKey.length(), CI2PAddress::TEXT_LENGTH);
	const std::string config = tolvo_test::ReadFileBytes(ConfigFile("tolvo.conf"));
	EXPECT_NE(std::string::npos, config.find("udpPrivKey=" + Narrow(udpKey)));
	EXPECT_NE(std::string::npos, config.find("tcpPrivKey=" + Narrow(tcpKey)));
	EXPECT_EQ(0600, tolvo_test::PermissionBits(ConfigFile("tolvo.conf")));
	// The private parts never reach the log.
	EXPECT_EQ(wxString::npos, log.find(udpKey.Mid(CI2PAddress::TEXT_LENGTH, 40)));
	EXPECT_EQ(wxString::npos, log.find(tcpKey.Mid(CI2PAddress::TEXT_LENGTH, 40)));

	// The sockets are the application's now.
	EXPECT_EQ(static_cast<wxEvtHandler*>(m_app), m_app->listenSocket->GetEventHandler());
	EXPECT_EQ(ID_LISTEN_SOCKET, m_app->listenSocket->GetId());
	EXPECT_TRUE(m_app->listenSocket->IsListening());
	EXPECT_EQ(static_cast<wxEvtHandler*>(m_app), m_app->clientUDP->GetDatagramSocket()->GetEventHandler());
	EXPECT_EQ(ID_CLIENT_UDP_SOCKET, m_app->clientUDP->GetDatagramSocket()->GetId());

	// The next run creates its sessions with the stored keys and does not
	// save the preferences for them.
	StopNode();
	const ino_t savedPreferences = InodeOf(ConfigFile("preferences.dat"));
	ASSERT_NE(0u, savedPreferences);
	m_log.Clear();
	StartNode();
	ASSERT_TRUE(WaitReady());
	EXPECT_EQ(2u, BridgeLinesWith("DEST GENERATE"));
	EXPECT_EQ(udpKey, CPreferenceStore::udpPrivKey);
	EXPECT_EQ(tcpKey, CPreferenceStore::tcpPrivKey);
	EXPECT_TRUE(m_app->clientUDP->GetLocal() == udpLocal);
	EXPECT_TRUE(m_app->listenSocket->GetLocal() == tcpLocal);
	EXPECT_EQ(savedPreferences, InodeOf(ConfigFile("preferences.dat")));
}

TEST_F(HeadlessNode, StreamsAndDatagramsWithAPeerCarryTheRightSources)
{
	Configure("");
	StartNode();
	ASSERT_TRUE(WaitReady());
	CListenSocket& listen = *m_app->listenSocket;
	std::vector<std::unique_ptr<AcceptedStream>> accepted;
	CListenSocket::SetClientSocketFactory([&]() {
		accepted.emplace_back(new AcceptedStream(listen));
		return accepted.back().get();
	});
	const std::string nodeStream = Narrow(listen.GetLocal().GetDestinationText());
	const std::string nodeDatagrams = Narrow(m_app->clientUDP->GetLocal().GetDestinationText());
	const tolvo_test::DestinationPair& peerStream = m_pairs[0];
	const tolvo_test::DestinationPair& peerDatagrams = m_pairs[1];

	std::string reply;
	auto streamSession = PeerConnection();
	ASSERT_TRUE(streamSession->Request(
		"SESSION CREATE STYLE=STREAM DESTINATION=" + peerStream.priv + " ID=peer", reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;

	// The peer opens a stream to the node: accepted, with the peer's
	// destination, and its bytes arrive.
	auto incoming = PeerConnection();
	ASSERT_TRUE(incoming->Request("STREAM CONNECT ID=peer DESTINATION=" + nodeStream, reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;
	ASSERT_TRUE(incoming->SendLine("from the peer"));
	ASSERT_TRUE(Pump([&] { return !accepted.empty() && accepted[0]->received == "from the peer\n"; }));
	EXPECT_TRUE(accepted[0]->GetStreamSocket().GetPeerAddress() == CI2PAddress(Wide(peerStream.pub)));
	EXPECT_EQ(1u, listen.GetOpenSockets());

	// The node opens a stream to the peer from its own stream session.
	auto pending = PeerConnection();
	ASSERT_TRUE(pending->Request("STREAM ACCEPT ID=peer", reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;
	StreamOwner owner;
	wxI2PSocketClient* outgoing = new wxI2PSocketClient();
	outgoing->SetEventHandler(owner);
	outgoing->SetNotify(wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	outgoing->Notify(true);
	outgoing->Connect(CI2PAddress(Wide(peerStream.pub)));
	std::string from;
	ASSERT_TRUE(pending->ReadLine(from, WAIT_MS));
	EXPECT_EQ(nodeStream, from);
	ASSERT_TRUE(Pump([&] { return owner.connected || owner.lost; }));
	ASSERT_TRUE(owner.connected);
	outgoing->Write("to the peer\n", 12);
	std::string bytes;
	ASSERT_TRUE(pending->ReadBytes(bytes, 12, WAIT_MS));
	EXPECT_EQ("to the peer\n", bytes);
	outgoing->Destroy();

	// Datagrams both ways through the node's client UDP session.
	auto datagrams = PeerConnection();
	ASSERT_TRUE(datagrams->Request(
		"SESSION CREATE STYLE=DATAGRAM DESTINATION=" + peerDatagrams.priv + " ID=peerudp", reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
	wxI2PDatagramSocket& socket = *m_app->clientUDP->GetDatagramSocket();
	socket.SendTo(CI2PAddress(Wide(peerDatagrams.pub)), "ping", 4);
	EXPECT_FALSE(socket.Error());
	ASSERT_TRUE(datagrams->ReadLine(reply, WAIT_MS));
	EXPECT_EQ("DATAGRAM RECEIVED DESTINATION=" + nodeDatagrams + " SIZE=4", reply);
	ASSERT_TRUE(datagrams->ReadBytes(bytes, 4, WAIT_MS));
	EXPECT_EQ("ping", bytes);

	// The input events are the test's for this: it reads what arrives.
	DatagramReader reader(socket);
	m_app->clientUDP->SetEventHandler(reader, ID_CLIENT_UDP_SOCKET);
	// Line and payload in one write, as a bridge takes a datagram.
	const std::string pong = "DATAGRAM SEND DESTINATION=" + nodeDatagrams + " SIZE=4\npong";
	ASSERT_TRUE(datagrams->SendBytes(pong.data(), pong.size()));
	ASSERT_TRUE(Pump([&] { return !reader.data.empty(); }));
	EXPECT_EQ("pong", reader.data);
	EXPECT_TRUE(reader.source == CI2PAddress(Wide(peerDatagrams.pub)));

	accepted.clear();
}

TEST_F(HeadlessNode, BridgeKilledAfterReadyIsLoggedAndRetriedUntilItComesBack)
{
	Configure("");
	StartNode();
	ASSERT_TRUE(WaitReady());
	const wxString udpKey = CPreferenceStore::udpPrivKey;
	m_log.Clear();

	m_bridge.KillNow();
	// Whichever session notices first restarts the network.
	ASSERT_TRUE(Pump([&] {
		return m_log.Contains(wxT("Tolvo has just been disconnected from the I2P router. Restarting network..."))
			|| m_log.Contains(wxT("UDP socket lost. Restarting network."));
	}));
	EXPECT_TRUE(Logged(wxT("UDP server cannot connect to the I2P network ("))) << m_log.GetText();
	EXPECT_TRUE(Logged(wxT("Next connection try in 1 mn")));
	EXPECT_FALSE(m_app->networkReady);
	// It keeps trying while the bridge is away.
	ASSERT_TRUE(Pump([&] { return CountOf(m_log.GetText(), wxT("Next connection try in 1 mn")) >= 2; }));

	ASSERT_TRUE(m_bridge.Restart());
	ASSERT_TRUE(WaitReady());
	EXPECT_EQ(udpKey, CPreferenceStore::udpPrivKey);
	EXPECT_EQ(2u, m_bridge.SessionCount());
}

TEST_F(HeadlessNode, FailedStreamSessionStopsTheDatagramSessionAndRetriesItFirst)
{
	// Both sessions with one key: the bridge refuses the second.
	Configure("udpPrivKey=" + m_pairs[2].priv + "\ntcpPrivKey=" + m_pairs[2].priv + "\n");
	StartNode();
	ASSERT_TRUE(Logged(wxT("TCP server cannot connect to the I2P network (")));
	EXPECT_FALSE(m_log.Contains(wxT("Connection to the underlying I2P network successful")));
	EXPECT_TRUE(Logged(wxT("Next connection try in 1 mn")));
	EXPECT_EQ(nullptr, m_app->clientUDP);
	EXPECT_EQ(nullptr, m_app->listenSocket);
	EXPECT_TRUE(Pump([&] { return m_bridge.SessionCount() == 0; }));

	// The next attempt opens the datagram session first again.
	m_log.Clear();
	ASSERT_TRUE(Logged(wxT("Opening port for TCP communications (file transfers)")));
	const wxString& log = m_log.GetText();
	EXPECT_LT(log.find(wxT("Opening port for UDP communications")), log.find(wxT("Opening port for TCP communications")));
}

TEST_F(HeadlessNode, BridgeThatNeverAnswersTimesOutAndIsTriedAgain)
{
	SilentBridge silent;
	ASSERT_NE(0, silent.Port());
	// The bridge time-out ends the attempt, not the retry timer.
	CSam::SetBridgeTimeout(300);
	Configure("", silent.Port());
	StartNode(600000);
	ASSERT_TRUE(Logged(wxT("UDP server cannot connect to the I2P network (Timeout)")));
	EXPECT_TRUE(Logged(wxT("Next connection try in 1 mn")));
	EXPECT_EQ(I2PConnectionManager::Idle, Manager().GetState());
	EXPECT_TRUE(Manager().IsRetryTimerRunning());
	EXPECT_EQ(nullptr, m_app->clientUDP);
	StopNode();
}

TEST_F(HeadlessNode, SessionStillComingUpIsNotAbortedByTheRetryTimer)
{
	// A router answers SESSION CREATE only once its tunnels are built
	// (i2pd in steps of 20 s): here after three steps of 500 ms, longer than
	// the bridge time-out, while the retry timer runs out every 100 ms.
	tolvo_test::SamFaults faults;
	faults.sessionCreateSteps = 3;
	faults.routerStepMs = 500;
	m_bridge.SetFaults(faults);
	CSam::SetBridgeTimeout(1000);
	Configure("I2PSessionCreateTimeout=20\n");
	StartNode(100);
	ASSERT_TRUE(Logged(wxT("Connection to the underlying I2P network successful")));
	EXPECT_FALSE(m_log.Contains(wxT("cannot connect to the I2P network")));
	// Each session was asked for once.
	EXPECT_EQ(m_bridge.SessionCount(), BridgeLinesWith("SESSION CREATE"));
	CSamConnection::SetSessionCreateTimeout(CSamConnection::DEFAULT_SESSION_CREATE_TIMEOUT_MS);
	StopNode();
}

TEST_F(HeadlessNode, SessionLeftBehindAtTheRouterDoesNotBlockTheNextAttempt)
{
	// A session of an earlier run that the router still holds under the id
	// the key gives: SESSION CREATE with that id is DUPLICATED_ID.
	tolvo_test::SamFaults faults;
	faults.sessionsOutliveConnection = true;
	m_bridge.SetFaults(faults);
	// A key of its own: no session of this process has used its id.
	const SamBridgeEmulator::KeyPair keys = m_bridge.GenerateKeys();
	const std::string key = keys.privateKey;
	const std::string id = "Tolvo_" + key.substr(0, 10);
	{
		std::unique_ptr<RawSamConnection> earlier = PeerConnection();
		std::string reply;
		ASSERT_TRUE(earlier->Request("SESSION CREATE STYLE=DATAGRAM DESTINATION=" + key + " ID=" + id, reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
	}
	Configure("udpPrivKey=" + key + "\n");
	StartNode();
	ASSERT_TRUE(Logged(wxT("UDP server cannot connect to the I2P network (Duplicated ID)")));
	// The next attempt goes by a fresh id, and the node comes up with its key.
	ASSERT_TRUE(WaitReady());
	const std::vector<std::string> lines = m_bridge.ReceivedLines();
	std::vector<std::string> ids;
	for (const std::string& line : lines) {
		if (line.find("SESSION CREATE STYLE=DATAGRAM") == 0 && line.find("ID=" + id) != std::string::npos) {
			ids.push_back(line.substr(line.find("ID=") + 3, line.find(' ', line.find("ID=")) - line.find("ID=") - 3));
		}
	}
	ASSERT_EQ(3u, ids.size());	// the earlier run's, the refused one, the fresh one
	EXPECT_EQ(id, ids[1]);
	EXPECT_NE(id, ids[2]);
	EXPECT_EQ(Wide(keys.publicDestination), m_app->clientUDP->GetLocal().GetDestinationText());
}

TEST_F(HeadlessNode, DeafDatagramSessionIsFoundByItsProbeAndReplacedUnderAFreshId)
{
	// A key of its own: no session of this process has used its id.
	const SamBridgeEmulator::KeyPair keys = m_bridge.GenerateKeys();
	Configure("udpPrivKey=" + keys.privateKey + "\n");
	StartNode();
	ASSERT_TRUE(WaitReady());
	CSam* sam = m_app->clientUDP->GetDatagramSocket()->GetSam();
	ASSERT_NE(nullptr, sam);
	const wxString deafId = sam->GetSessionId();

	// The bridge reads the session's connection on but never answers, as
	// i2pd after bytes behind a datagram; its session stays registered.
	ASSERT_TRUE(m_bridge.DeafenSession(Narrow(deafId)));
	m_log.Clear();
	const uint64_t now = GetMillisecondTicks();
	EXPECT_FALSE(sam->CheckTimeout(now + CSam::LIVENESS_PROBE_INTERVAL_MS));
	EXPECT_EQ(1u, sam->GetProbeCount());
	ASSERT_TRUE(Pump([&] { return sam->GetQueuedBytes() == 0; }));
	EXPECT_TRUE(sam->CheckTimeout(now + CSam::LIVENESS_PROBE_INTERVAL_MS + CSam::GetBridgeTimeout()));

	// Lost, and replaced: the same key under a fresh id.
	ASSERT_TRUE(Logged(wxT("UDP socket lost. Restarting network.")));
	ASSERT_TRUE(Pump([&] {
		return m_app->networkReady && m_app->clientUDP != nullptr && m_app->clientUDP->IsOk()
			&& m_app->clientUDP->GetDatagramSocket()->GetSam()->GetSessionId() != deafId;
	}));
	const wxString freshId = m_app->clientUDP->GetDatagramSocket()->GetSam()->GetSessionId();
	EXPECT_TRUE(freshId.StartsWith(deafId.Left(16)));
	EXPECT_EQ(Wide(keys.publicDestination), m_app->clientUDP->GetLocal().GetDestinationText());
}

TEST_F(HeadlessNode, SessionCreationThatTimesOutIsReplacedUnderAFreshId)
{
	// The router never answers the first SESSION CREATE in time, and keeps
	// that session when the node hangs up.
	tolvo_test::SamFaults faults;
	faults.sessionCreateSteps = 1;
	faults.routerStepMs = 60000;
	faults.sessionsOutliveConnection = true;
	m_bridge.SetFaults(faults);
	CSam::SetBridgeTimeout(400);
	// The setting gives the limit: one second.
	const std::string key = m_bridge.GenerateKeys().privateKey;
	Configure("udpPrivKey=" + key + "\nI2PSessionCreateTimeout=1\n");
	StartNode();
	ASSERT_TRUE(Logged(wxT("UDP server cannot connect to the I2P network (Timeout)")));
	faults.sessionCreateSteps = 0;
	m_bridge.SetFaults(faults);
	ASSERT_TRUE(WaitReady());
	EXPECT_EQ(1u, BridgeLinesWith("ID=Tolvo_" + key.substr(0, 10) + " "));
	// Under load the next attempt may begin before the fault is lifted and
	// time out too: every attempt after the first goes by a fresh id.
	EXPECT_GE(BridgeLinesWith("ID=Tolvo_" + key.substr(0, 10) + "_"), 1u);
	EXPECT_EQ(1000u, CSamConnection::GetSessionCreateTimeout());
	CSamConnection::SetSessionCreateTimeout(CSamConnection::DEFAULT_SESSION_CREATE_TIMEOUT_MS);
}

uint64_t s_testNow = 5000000;
uint64_t TestClock()
{
	return s_testNow;
}

TEST_F(HeadlessNode, RestartDueWithinAMillisecondIsNotLost)
{
	Configure("");
	ASSERT_TRUE(m_node.Start(ConfigDir(), [](CdarnoApp& app) {
		app.i2pConnectionManager->SetRetryDelay(TEST_RETRY_DELAY_MS);
		app.i2pConnectionManager->SetClock(&TestClock);
	}));
	m_app = &m_node.App();
	ASSERT_TRUE(WaitReady());
	// A restart a millisecond before the retry delay has passed arms the
	// retry timer for 1 ms, whose expiry may come a little before the
	// millisecond clock says it is due: the attempt must still follow.
	for (unsigned i = 0; i < 20; ++i) {
		SCOPED_TRACE(i);
		s_testNow += TEST_RETRY_DELAY_MS - 1;
		m_app->StopNetwork();
		m_app->StartNetwork();
		ASSERT_TRUE(Manager().IsRetryTimerRunning());
		s_testNow += 1;
		ASSERT_TRUE(WaitReady());
	}
	EXPECT_EQ(21u, Manager().GetAttemptCount());
}

TEST_F(HeadlessNode, NetworkRestartsKeepTheRetryDelayAndTheVersionIsCheckedOnce)
{
	Configure("");
	ASSERT_TRUE(m_node.Start(ConfigDir(), [](CdarnoApp& app) {
		app.i2pConnectionManager->SetRetryDelay(TEST_RETRY_DELAY_MS);
		app.i2pConnectionManager->SetClock(&TestClock);
	}));
	m_app = &m_node.App();
	ASSERT_TRUE(WaitReady());
	EXPECT_EQ(1u, Manager().GetAttemptCount());
	EXPECT_EQ(1u, Manager().GetVersionCheckCount());

	// Restarts as fast as a bridge that drops the sessions can cause them:
	// the clock stands still, so none of them may open a session.
	for (int i = 0; i < 50; ++i) {
		m_app->StopNetwork();
		m_app->StartNetwork();
	}
	EXPECT_EQ(nullptr, m_app->clientUDP);
	EXPECT_TRUE(Manager().IsRetryTimerRunning());
	m_loop.PumpFor(3 * TEST_RETRY_DELAY_MS);	// the timer runs out and is armed again
	EXPECT_EQ(1u, Manager().GetAttemptCount());
	EXPECT_FALSE(m_app->networkReady);

	// Once the delay has passed the next attempt comes up; the version was
	// checked at the start only.
	s_testNow += TEST_RETRY_DELAY_MS;
	ASSERT_TRUE(WaitReady());
	EXPECT_EQ(2u, Manager().GetAttemptCount());
	EXPECT_EQ(2u, CountOf(m_log.GetText(), wxT("Connection to the underlying I2P network successful")));
	EXPECT_EQ(1u, Manager().GetVersionCheckCount());
}

TEST_F(HeadlessNode, BridgeDroppingEveryAcceptIsAskedAgainAfterGrowingDelays)
{
	// It takes each STREAM ACCEPT and hangs up at once.
	tolvo_test::SamFaults faults;
	faults.closeAcceptAfterOk = true;
	m_bridge.SetFaults(faults);
	wxI2PSocketServer::SetAccepterRetryBase(40);
	Configure("");
	StartNode();
	ASSERT_TRUE(WaitReady());
	m_loop.PumpFor(1000);
	theLogger.ProcessPendingEvents();
	// 40, 80, 160, 320 and 640 ms: a handful of accepts, not hundreds, and
	// the sessions stay.
	const size_t accepts = BridgeLinesWith("STREAM ACCEPT");
	EXPECT_GE(accepts, 2u);
	EXPECT_LE(accepts, 7u);
	EXPECT_TRUE(m_app->networkReady);
	EXPECT_EQ(1u, CountOf(m_log.GetText(), wxT("Connection to the underlying I2P network successful")));
	EXPECT_FALSE(m_log.Contains(wxT("disconnected from the I2P router")));
	EXPECT_GE(m_app->listenSocket->GetAccepterLosses(), 2u);
	EXPECT_TRUE(m_app->listenSocket->IsAccepterRetryPending());
	wxI2PSocketServer::SetAccepterRetryBase(wxI2PSocketServer::DEFAULT_ACCEPT_RETRY_MS);
}

TEST_F(HeadlessNode, InternalRouterIsGivenAMinuteBeforeTheFirstAttempt)
{
	Configure("");
	std::string config = tolvo_test::ReadFileBytes(ConfigFile("tolvo.conf"));
	const size_t at = config.find("I2PServerInternal=0");
	ASSERT_NE(std::string::npos, at);
	config[at + 18] = '1';
	tolvo_test::WriteFileBytes(ConfigFile("tolvo.conf"), config);
	StartNode();
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.Contains(wxT("Next connection try in 1 mn")));
	EXPECT_FALSE(m_log.Contains(wxT("Opening port for UDP")));
	EXPECT_EQ(nullptr, m_app->clientUDP);
	EXPECT_TRUE(Manager().IsRetryTimerRunning());
	ASSERT_TRUE(WaitReady());
	EXPECT_EQ(1u, CountOf(m_log.GetText(), wxT("Opening port for UDP")));
}

TEST_F(HeadlessNode, StopWhileConnectingLeavesNoTimerAndNoSocket)
{
	SilentBridge silent;
	Configure("", silent.Port());
	StartNode(600000);
	ASSERT_TRUE(Pump([&] { return m_app->clientUDP != nullptr; }));
	EXPECT_TRUE(m_app->connecting);
	EXPECT_TRUE(Manager().IsRetryTimerRunning());

	m_app->StopNetwork();
	EXPECT_EQ(I2PConnectionManager::Idle, Manager().GetState());
	EXPECT_FALSE(Manager().IsRetryTimerRunning());
	EXPECT_EQ(nullptr, m_app->clientUDP);
	EXPECT_EQ(nullptr, m_app->listenSocket);
	EXPECT_FALSE(m_app->connecting);
	EXPECT_FALSE(m_app->networkReady);
	// Nothing starts again by itself.
	m_loop.PumpFor(100);
	EXPECT_EQ(I2PConnectionManager::Idle, Manager().GetState());
}

// The eD2k servers' datagram session has a key of its own: a stored value
// that is no key (the old "<kad id>ED2K_Servers" name) is not sent to the
// bridge, an empty one makes the session generate a key, and that key is
// stored in "/i2p/serverUdpPrivKey".
TEST_F(HeadlessNode, ServerDatagramSessionKeyIsARealKeyOfItsOwn)
{
	Configure("serverUdpPrivKey=0123456789ABCDEF0123456789ABCDEFED2K_Servers\n");
	StartNode();
	ASSERT_TRUE(WaitReady());
	m_log.Clear();

	struct Case {
		wxString stored;
		bool usable;
	};
	const Case cases[] = {
		{wxString(), true},
		{wxT("0123456789ABCDEF0123456789ABCDEFED2K_Servers"), false},
		{Wide(m_pairs[3].pub), false},
		{Wide(m_pairs[3].priv).Left(600) + wxT(" ID=x"), false},
		{Wide(m_pairs[3].priv), true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(Narrow(c.stored.Left(50)));
		EXPECT_EQ(c.usable ? c.stored : wxString(), I2PConnectionManager::UsableSessionKey(c.stored, wxT("serverUdpPrivKey")));
	}
	theLogger.ProcessPendingEvents();
	EXPECT_TRUE(m_log.Contains(wxT("The stored serverUdpPrivKey is no private key of a destination")));
	EXPECT_FALSE(m_log.Contains(wxT("ED2K_Servers")));

	// A first run: the session generates its key, which is then kept.
	const wxString key =
		I2PConnectionManager::UsableSessionKey(CPreferenceStore::serverUdpPrivKey, wxT("serverUdpPrivKey"));
	ASSERT_TRUE(key.empty());
	const size_t generated = BridgeLinesWith("DEST GENERATE");
	wxI2PDatagramSocket* servers = new wxI2PDatagramSocket(key, wxSOCKET_NOWAIT);
	ASSERT_TRUE(Pump([&] { return servers->IsConnected(); }));
	EXPECT_EQ(generated + 1, BridgeLinesWith("DEST GENERATE"));
	EXPECT_TRUE(I2PConnectionManager::StoreSessionKey(CPreferenceStore::serverUdpPrivKey, *servers));
	const wxString stored = CPreferenceStore::serverUdpPrivKey;
	EXPECT_TRUE(stored.StartsWith(servers->GetLocal().GetDestinationText()));
	EXPECT_EQ(stored, I2PConnectionManager::UsableSessionKey(stored, wxT("serverUdpPrivKey")));
	// Stored once: the same session does not store it again.
	EXPECT_FALSE(I2PConnectionManager::StoreSessionKey(CPreferenceStore::serverUdpPrivKey, *servers));
	servers->Destroy();
	EXPECT_NE(std::string::npos,
		tolvo_test::ReadFileBytes(ConfigFile("tolvo.conf")).find("serverUdpPrivKey=" + Narrow(stored)));
	EXPECT_EQ(0600, tolvo_test::PermissionBits(ConfigFile("tolvo.conf")));
}

} // namespace
