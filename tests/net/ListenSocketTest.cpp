// The listen socket: connection limits, the connection factor and average,
// and accepting real streams from a peer through the SAM bridge emulator.
#include "net/ListenSocket.h"

#include "base/Logger.h"
#include "base/Preferences.h"
#include "net/I2PSocketClient.h"
#include "net/Sam.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tolvo_test::RawSamConnection;
using tolvo_test::SamBridgeEmulator;

constexpr int WAIT_MS = 15000;	// a guard only: the tests run under sanitizers

wxString Wide(const std::string& text)
{
	return wxString::FromAscii(text.c_str());
}

// A client socket of the peer layer as the listen socket sees it: it
// registers itself, and its destruction takes it out of the set.
class TestClient : public wxEvtHandler, public CListenSocketClient {
public:
	explicit TestClient(CListenSocket& listen) : m_listen(listen)
	{
		Bind(wxEVT_I2P_SOCKET, &TestClient::OnStreamEvent, this);
		m_listen.AddSocket(this);
	}
	~TestClient() override
	{
		Gone();
		if (m_stream != nullptr) {
			m_stream->Destroy();
		}
	}

	bool accept = true;
	bool hasPeerClient = false;
	bool markedForDeletion = false;
	bool destroyed = false;
	int checks = 0;
	int idleChecks = 0;
	int detached = 0;
	int socketDestroyed = 0;
	int peerClientDestroyed = 0;
	std::string received;

	wxI2PSocketClient& GetStreamSocket() override
	{
		if (m_stream == nullptr) {
			m_stream = new wxI2PSocketClient();
			m_stream->SetEventHandler(*this);
			m_stream->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_LOST_FLAG);
			m_stream->Notify(true);
		}
		return *m_stream;
	}
	bool IsBeingDestroyed() const override { return destroyed; }
	bool IsMarkedForDeletion() const override { return markedForDeletion; }
	bool HasPeerClient() const override { return hasPeerClient; }
	void DestroyPeerClient() override
	{
		++peerClientDestroyed;
		Gone();
	}
	bool CheckIncomingConnection() override
	{
		++checks;
		return accept;
	}
	bool HandleIdleTimeout() override
	{
		++idleChecks;
		return false;
	}
	void DetachAndDestroy() override
	{
		++detached;
		Gone();
	}
	void DestroySocket() override
	{
		++socketDestroyed;
		Gone();
	}

private:
	void Gone()
	{
		if (!destroyed) {
			destroyed = true;
			m_listen.RemoveSocket(this);
		}
	}

	void OnStreamEvent(CI2PSocketEvent& event)
	{
		if (event.GetSocketEvent() != wxSOCKET_INPUT || m_stream == nullptr) {
			return;
		}
		char buffer[1024];
		for (;;) {
			m_stream->Read(buffer, sizeof(buffer));
			const uint32_t count = m_stream->LastReadCount();
			if (count == 0) {
				break;
			}
			received.append(buffer, count);
		}
	}

	CListenSocket& m_listen;
	wxI2PSocketClient* m_stream = nullptr;
};

// Hands the listen socket's events to it as the application does.
class ListenOwner : public wxEvtHandler {
public:
	explicit ListenOwner(CListenSocket*& listen) : m_listen(listen)
	{
		Bind(wxEVT_I2P_SOCKET, &ListenOwner::OnEvent, this);
	}
	int connections = 0;
	int lost = 0;

private:
	void OnEvent(CI2PSocketEvent& event)
	{
		if (event.GetSocketEvent() == wxSOCKET_CONNECTION) {
			++connections;
			if (m_listen != nullptr && m_listen->IsListening()) {
				m_listen->OnAccept();
			}
		} else if (event.GetSocketEvent() == wxSOCKET_LOST) {
			++lost;
		}
	}
	CListenSocket*& m_listen;
};

class ListenSocketTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_pairs = tolvo_test::LoadDestinations();
		ASSERT_GE(m_pairs.size(), 3u);
		m_host = CSam::GetBridgeHost();
		m_port = CSam::GetBridgePort();
		m_maxConnections = CPreferenceStore::MaxConnections;
		m_maxPerFive = CPreferenceStore::MaxConnectionsPerFiveSeconds;
		ASSERT_TRUE(m_bridge.Start());
		CSam::SetBridgeAddress(wxT("127.0.0.1"), m_bridge.Port());
		CPreferenceStore::MaxConnections = 500;
		CPreferenceStore::MaxConnectionsPerFiveSeconds = 20;
		m_listen = new CListenSocket(Wide(m_pairs[0].priv));
		CListenSocket::SetClientSocketFactory([this]() { return Client(); });
	}

	void TearDown() override
	{
		CListenSocket::SetClientSocketFactory(nullptr);
		m_clients.clear();
		if (m_listen != nullptr) {
			m_listen->Destroy();
			m_listen = nullptr;
		}
		m_loop.Pump(0);
		m_bridge.Stop();
		CSam::SetBridgeAddress(m_host, m_port);
		CPreferenceStore::MaxConnections = m_maxConnections;
		CPreferenceStore::MaxConnectionsPerFiveSeconds = m_maxPerFive;
	}

	TestClient* Client()
	{
		++m_made;
		m_clients.emplace_back(new TestClient(*m_listen));
		return m_clients.back().get();
	}

	void AddClients(size_t count)
	{
		for (size_t i = 0; i < count; ++i) {
			m_clients.emplace_back(new TestClient(*m_listen));
		}
	}

	// The first count clients still open are destroyed.
	void DropClients(size_t count)
	{
		for (auto& client : m_clients) {
			if (count == 0) {
				break;
			}
			if (!client->destroyed) {
				client->DetachAndDestroy();
				--count;
			}
		}
	}

	bool WaitForSession()
	{
		return m_loop.PumpUntil([&] { return m_listen->IsConnected(); }, WAIT_MS);
	}

	tolvo_test::EventLoopFixture m_loop;
	SamBridgeEmulator m_bridge;
	std::vector<tolvo_test::DestinationPair> m_pairs;
	CListenSocket* m_listen = nullptr;
	std::vector<std::unique_ptr<TestClient>> m_clients;
	int m_made = 0;
	wxString m_host;
	uint16_t m_port = 0;
	uint16_t m_maxConnections = 0;
	uint16_t m_maxPerFive = 0;
};

TEST_F(ListenSocketTest, ConnectionLimitStopsListeningUntilFiveBelowIt)
{
	m_listen->StartListening();
	AddClients(501);
	ASSERT_EQ(501u, m_listen->GetOpenSockets());

	// Over the limit: no socket is made, the connection stays pending.
	m_listen->OnAccept();
	EXPECT_FALSE(m_listen->IsListening());
	EXPECT_EQ(0, m_made);
	EXPECT_EQ(1u, m_listen->GetPendingAccepts());

	m_listen->Process();
	EXPECT_FALSE(m_listen->IsListening());
	DropClients(6);	// 495 open
	m_listen->Process();
	EXPECT_FALSE(m_listen->IsListening());

	// 494 open: listening again, and the pending connection is taken (no
	// peer has arrived, so its socket is destroyed at once).
	DropClients(1);
	m_listen->Process();
	EXPECT_TRUE(m_listen->IsListening());
	EXPECT_EQ(0u, m_listen->GetPendingAccepts());
	ASSERT_EQ(1, m_made);
	EXPECT_EQ(1, m_clients.back()->detached);
	EXPECT_EQ(0, m_clients.back()->checks);
}

TEST_F(ListenSocketTest, RateLimitAppliesOnlyToCallersThatAskForIt)
{
	m_listen->StartListening();
	// 51 sockets opened in this interval, 2.5 x 20 + 1 above the average.
	AddClients(51);
	EXPECT_EQ(51u, m_listen->GetOpenedInInterval());
	EXPECT_FLOAT_EQ(0.0f, m_listen->ConnectionFactor());
	EXPECT_TRUE(m_listen->IsOverConnectionLimit(false));
	EXPECT_FALSE(m_listen->IsOverConnectionLimit(true));

	// The accept asks with the rate ignored.
	m_listen->OnAccept();
	EXPECT_TRUE(m_listen->IsListening());
	EXPECT_EQ(1, m_made);

	// A new interval starts with no socket opened in it.
	m_listen->Process();
	EXPECT_EQ(0u, m_listen->GetOpenedInInterval());
	EXPECT_FALSE(m_listen->IsOverConnectionLimit(false));
	for (const auto& client : m_clients) {
		if (!client->destroyed) {
			EXPECT_EQ(1, client->idleChecks);
		}
	}
}

TEST_F(ListenSocketTest, ConnectionAverageAndFactor)
{
	// The first step takes the open count as it is.
	AddClients(10);
	m_listen->UpdateConnectionAverage();
	EXPECT_FLOAT_EQ(10.0f, m_listen->GetConnectionAverage());
	EXPECT_FLOAT_EQ(1.0f, m_listen->ConnectionFactor());

	// The second weighs old and new alike.
	AddClients(10);
	m_listen->UpdateConnectionAverage();
	EXPECT_FLOAT_EQ(15.0f, m_listen->GetConnectionAverage());

	struct Case {
		size_t above;	// open sockets above the average of 15
		float factor;
	};
	const Case cases[] = {{0, 1.0f}, {25, 0.5f}, {50, 0.0f}, {51, 0.0f}};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.above);
		const size_t wanted = 15 + c.above;
		if (m_listen->GetOpenSockets() > wanted) {
			DropClients(m_listen->GetOpenSockets() - wanted);
		} else {
			AddClients(wanted - m_listen->GetOpenSockets());
		}
		EXPECT_FLOAT_EQ(c.factor, m_listen->ConnectionFactor());
	}

	// From the hundredth step on the newest count weighs 1 %.
	DropClients(m_listen->GetOpenSockets());
	for (int i = 2; i < 100; ++i) {
		m_listen->UpdateConnectionAverage();
	}
	const float before = m_listen->GetConnectionAverage();
	AddClients(100);
	m_listen->UpdateConnectionAverage();
	EXPECT_NEAR(before * 0.99f + 1.0f, m_listen->GetConnectionAverage(), 1e-3);
}

TEST_F(ListenSocketTest, AcceptsStreamsFromPeersOneAfterTheOther)
{
	CListenSocket* listen = m_listen;
	ListenOwner owner(listen);
	m_listen->SetEventHandler(owner);
	m_listen->SetNotify(wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	m_listen->SetClientData(m_listen);
	ASSERT_TRUE(WaitForSession());
	m_listen->StartListening();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_listen->HasAccepter(); }, WAIT_MS));

	tolvo_test::LogCapture log;
	auto idle = [this] { m_loop.Pump(0); };
	RawSamConnection session(idle);
	std::string reply;
	ASSERT_TRUE(session.ConnectAndHello(m_bridge.Port(), WAIT_MS));
	ASSERT_TRUE(session.Request("SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[1].priv + " ID=peer", reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;

	const CI2PAddress peer(Wide(m_pairs[1].pub));
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round);
		const bool admitted = round == 0;
		const int made = m_made;
		// The second one is turned away by the peer layer's check.
		CListenSocket::SetClientSocketFactory([this, admitted]() {
			TestClient* client = Client();
			client->accept = admitted;
			return client;
		});
		RawSamConnection stream(idle);
		ASSERT_TRUE(stream.ConnectAndHello(m_bridge.Port(), WAIT_MS));
		ASSERT_TRUE(stream.Request("STREAM CONNECT ID=peer DESTINATION=" + m_pairs[0].pub, reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;
		ASSERT_TRUE(stream.SendLine("hello node"));

		ASSERT_TRUE(m_loop.PumpUntil([&] { return m_made > made; }, WAIT_MS));
		TestClient& client = *m_clients.back();
		EXPECT_EQ(1, client.checks);
		EXPECT_TRUE(client.GetStreamSocket().GetPeerAddress() == peer);
		if (admitted) {
			EXPECT_FALSE(client.destroyed);
			EXPECT_TRUE(m_loop.PumpUntil([&] { return client.received == "hello node\n"; }, WAIT_MS)) << client.received;
		} else {
			EXPECT_TRUE(client.destroyed);
			EXPECT_EQ(1, client.detached);
		}
		// A new accept is pending at once for the next peer.
		EXPECT_TRUE(m_loop.PumpUntil([&] { return m_listen->HasAccepter(); }, WAIT_MS));
	}
	theLogger.ProcessPendingEvents();
	EXPECT_EQ(2, owner.connections);
	EXPECT_EQ(1u, m_listen->GetOpenSockets());
}

TEST_F(ListenSocketTest, WithoutThePeerLayerStreamsAreRefused)
{
	CListenSocket::SetClientSocketFactory(nullptr);
	CListenSocket* listen = m_listen;
	ListenOwner owner(listen);
	m_listen->SetEventHandler(owner);
	m_listen->SetNotify(wxSOCKET_CONNECTION_FLAG | wxSOCKET_LOST_FLAG);
	ASSERT_TRUE(WaitForSession());
	m_listen->StartListening();
	ASSERT_TRUE(m_loop.PumpUntil([&] { return m_listen->HasAccepter(); }, WAIT_MS));

	auto idle = [this] { m_loop.Pump(0); };
	RawSamConnection session(idle);
	std::string reply;
	ASSERT_TRUE(session.ConnectAndHello(m_bridge.Port(), WAIT_MS));
	ASSERT_TRUE(session.Request("SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[1].priv + " ID=peer", reply, WAIT_MS));
	RawSamConnection stream(idle);
	ASSERT_TRUE(stream.ConnectAndHello(m_bridge.Port(), WAIT_MS));
	ASSERT_TRUE(stream.Request("STREAM CONNECT ID=peer DESTINATION=" + m_pairs[0].pub, reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;

	// The stream is closed by the node; nothing stays open.
	std::string line;
	EXPECT_FALSE(stream.ReadLine(line, WAIT_MS));
	EXPECT_EQ(1, owner.connections);
	EXPECT_EQ(0u, m_listen->GetOpenSockets());
	EXPECT_TRUE(m_loop.PumpUntil([&] { return m_listen->HasAccepter(); }, WAIT_MS));
}

TEST_F(ListenSocketTest, DestroyGoesThroughThePeerClientWhereThereIsOne)
{
	AddClients(2);
	m_clients[0]->hasPeerClient = true;
	m_clients[1]->markedForDeletion = true;
	TestClient& marked = *m_clients[1];

	// The upkeep destroys the marked one and checks the others.
	AddClients(1);
	m_listen->Process();
	EXPECT_EQ(1, marked.socketDestroyed);
	EXPECT_EQ(1, m_clients[0]->idleChecks);
	EXPECT_EQ(0, marked.idleChecks);
	ASSERT_EQ(2u, m_listen->GetOpenSockets());

	m_listen->Destroy();
	m_listen = nullptr;
	EXPECT_EQ(1, m_clients[0]->peerClientDestroyed);
	EXPECT_EQ(0, m_clients[0]->detached);
	EXPECT_EQ(1, m_clients[2]->detached);
}

} // namespace
