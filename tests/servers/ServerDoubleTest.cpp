// The node's server connection against the server double on the SAM bridge
// emulator: real streams, the login and its answer, the server's status and
// messages, the keep-alive offer, and a double that misbehaves. Time limits
// run on the server clock.
#include "servers/ServerConnectionManager.h"

#include "base/Preferences.h"
#include "net/I2PSocketServer.h"
#include "net/SamConnection.h"
#include "net/UploadBandwidthThrottler.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerList.h"

#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/ServerDouble.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

using tolvo_test::ScopedSetting;
using tolvo_test::ServerDouble;

namespace {

uint64_t s_now = 0;
uint64_t FakeClock()
{
	return s_now;
}

class ServerDoubleTest : public ::testing::Test {
protected:
	ServerDoubleTest()
		: ed2k(CPreferenceStore::ConnectToED2K, true), crypt(CPreferenceStore::IsClientCryptLayerSupported, false),
		  nick(CPreferenceStore::Nick, wxString(wxT("double tester"))),
		  keepAlive(CPreferenceStore::ServerKeepAliveTimeout, 1u),
		  list(wxString::FromUTF8((dir.Path() + "/").c_str()))
	{
		s_now = 1000000;
		SetServerClock(&FakeClock);
	}

	void SetUp() override
	{
		ASSERT_TRUE(bridge.Start());
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), bridge.Port());
		keys = tolvo_test::LoadDestinations();
		ASSERT_GE(keys.size(), 2u);
		ASSERT_TRUE(server.Start(bridge.Port(), keys[0].priv));
		// The node's own stream session, which its outgoing streams use.
		node = new wxI2PSocketServer(wxString::FromAscii(keys[1].priv.c_str()));
		node->SetEventHandler(nodeEvents);
		ASSERT_TRUE(loop.PumpUntil([&] { return node->IsConnected(); }));
		record = new CServer(CI2PAddress(wxString::FromAscii(keys[0].pub.c_str())));
		record->name = wxT("the double");
		ASSERT_TRUE(list.AddServer(record));
		throttler.reset(new UploadBandwidthThrottler());
		manager.reset(new CServerConnectionManager(&list));
		manager->SetThrottler(throttler.get());
	}

	void TearDown() override
	{
		manager.reset();
		if (node) {
			node->Destroy();
		}
		loop.PumpFor(50);
		throttler.reset();
		server.Stop();
		CSamConnection::SetBridgeAddress(wxT("127.0.0.1"), 7656);
		SetServerClock(nullptr);
	}

	tolvo_test::EventLoopFixture loop;
	tolvo_test::SamBridgeEmulator bridge;
	ServerDouble server;
	tolvo_test::TempDir dir;
	std::vector<tolvo_test::DestinationPair> keys;
	ScopedSetting<bool> ed2k;
	ScopedSetting<bool> crypt;
	ScopedSetting<wxString> nick;
	ScopedSetting<uint32_t> keepAlive;
	CServerList list;
	wxEvtHandler nodeEvents;
	wxI2PSocketServer* node = nullptr;
	CServer* record = nullptr;
	std::unique_ptr<UploadBandwidthThrottler> throttler;
	std::unique_ptr<CServerConnectionManager> manager;
};

} // namespace

TEST_F(ServerDoubleTest, LogsInTakesTheStatusAndKeepsTheConnectionAlive)
{
	tolvo_test::LogCapture log;
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsConnected(); }, 20000)) << log.GetText();
	EXPECT_EQ(server.LoginCount(), 1u);
	EXPECT_EQ(server.LastNick(), "double tester");
	EXPECT_EQ(manager->GetClientId(), 0x01020304u);
	ASSERT_TRUE(loop.PumpUntil([&] { return record->users == 2; }, 10000));
	EXPECT_EQ(record->files, 10u);
	EXPECT_EQ(record->version, wxT("1.0"));
	EXPECT_TRUE(log.HasLine(wxT("Welcome to the double")));

	// An idle minute later the empty offer keeps the connection.
	s_now += 60000;
	manager->SendKeepAlive();
	ASSERT_TRUE(loop.PumpUntil([&] { return !server.Offers().empty(); }, 10000));
	EXPECT_EQ(server.Offers()[0].fileCount, 0u);
	EXPECT_EQ(server.Offers()[0].payload.size(), 4u);
	EXPECT_TRUE(manager->IsConnected());
}

TEST_F(ServerDoubleTest, ClientIdZeroIsAFailedLogin)
{
	server.SetLoginMode(ServerDouble::LoginMode::IdZero);
	tolvo_test::LogCapture log;
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsRetryPending(); }, 20000)) << log.GetText();
	EXPECT_EQ(server.LoginCount(), 1u);
	EXPECT_FALSE(manager->IsConnected());
	EXPECT_TRUE(log.HasLine(wxT("Failed to connect to all servers listed. Making another pass.")));
}

TEST_F(ServerDoubleTest, UnansweredLoginEndsAtItsTimeLimit)
{
	server.SetLoginMode(ServerDouble::LoginMode::Silent);
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return server.LoginCount() == 1; }, 20000));
	EXPECT_EQ(manager->GetAttemptCount(), 1u);
	s_now += CServerConnectionManager::LoginTimeoutMs;
	manager->SendKeepAlive();
	EXPECT_EQ(manager->GetAttemptCount(), 0u);
	EXPECT_EQ(record->failedCount, 1u);
	EXPECT_TRUE(manager->IsRetryPending());
}

TEST_F(ServerDoubleTest, StreamClosedAtTheLoginMovesOn)
{
	server.SetLoginMode(ServerDouble::LoginMode::Close);
	manager->ConnectToAnyServer(false, false);
	ASSERT_TRUE(loop.PumpUntil([&] { return manager->IsRetryPending(); }, 20000));
	EXPECT_FALSE(manager->IsConnected());
}
