// The connection manager's passes, attempts and time limits, on the server
// clock and against a bridge that never answers (so an attempt ends only
// by its time limit or by what the test feeds its socket).
#include "servers/ServerConnectionManager.h"

#include "base/Preferences.h"
#include "net/Sam.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerList.h"
#include "servers/ServerSocket.h"

#include "ServerTestSupport.h"
#include "support/EventLoopFixture.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"
#include "support/SilentBridge.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using tolvo_test::LogCapture;
using tolvo_test::MakeDestination;
using tolvo_test::ScopedSetting;

namespace {

// Tests the server connection manager with time moved by hand. The manager's limits are measured
// on s_now through the server clock, and the bridge gives no answer, so an attempt stays open
// until Tick passes a limit or a test plays the network's part by calling OnConnect and
// ProcessPacket on the attempt's socket. The fixture supplies the list, the bridge and a manager
// under plain settings; a test adds its servers before it starts a pass. The fixture's constructor
// sets s_now anew, so no test inherits another's time.
uint64_t s_now = 0;
uint64_t FakeClock()
{
	return s_now;
}

class ServerConnectionTest : public ::testing::Test {
protected:
	ServerConnectionTest()
		: ed2k(CPreferenceStore::ConnectToED2K, true), safe(CPreferenceStore::SafeServerConnect, false),
		  cryptSupported(CPreferenceStore::IsClientCryptLayerSupported, false),
		  cryptRequested(CPreferenceStore::IsCryptLayerRequested, false),
		  staticOnly(CPreferenceStore::AutoConnectStaticOnly, false),
		  reconnect(CPreferenceStore::Reconnect, true), serverList(CPreferenceStore::AddServerListFromServer, false),
		  list(wxString::FromUTF8((dir.Path() + "/").c_str()))
	{
		// The members, the manager among them, are already built when this body runs; clock and
		// bridge address only have to be in place before the first pass.
		s_now = 1000000;
		SetServerClock(&FakeClock);
		CSam::SetBridgeAddress(wxT("127.0.0.1"), bridge.Port());
	}
	~ServerConnectionTest() override
	{
		// The manager goes first, while list, bridge and clock still exist. The short pump then
		// lets events left by its sockets run out before the clock is put back.
		manager.reset();
		loop.PumpFor(20);
		SetServerClock(nullptr);
	}

	void AddServers(uint32_t count)
	{
		for (uint32_t i = 1; i <= count; ++i) {
			CServer* server = new CServer(MakeDestination(i));
			server->name = wxString::Format(wxT("server %u"), i);
			ASSERT_TRUE(list.AddServer(server));
			servers.push_back(server);
		}
	}

	// Time limits are checked inside SendKeepAlive, so moving s_now alone ends nothing. The pump
	// afterwards delivers events that are already queued.
	void Tick(uint32_t ms)
	{
		s_now += ms;
		manager->SendKeepAlive();
		loop.Pump(0);
	}

	// The id is written low byte first and only its lower 16 bits are sent: 0x1234 becomes 0x34,
	// 0x12, 0, 0. Larger ids would be cut off.
	void LoginAnswer(CServerSocket* socket, uint32_t id)
	{
		const uint8_t payload[8] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0, 0, 0x11, 0, 0, 0};
		socket->ProcessPacket(sizeof(payload), payload, OP_IDCHANGE);
	}

	tolvo_test::EventLoopFixture loop;
	tolvo_test::SilentBridge bridge;
	tolvo_test::TempDir dir;
	ScopedSetting<bool> ed2k;
	ScopedSetting<bool> safe;
	ScopedSetting<bool> cryptSupported;
	ScopedSetting<bool> cryptRequested;
	ScopedSetting<bool> staticOnly;
	ScopedSetting<bool> reconnect;
	ScopedSetting<bool> serverList;
	// Built from dir's path and handed to the manager by pointer, so it has to stay declared after
	// dir and before manager.
	CServerList list;
	std::vector<CServer*> servers;
	std::unique_ptr<CServerConnectionManager> manager{new CServerConnectionManager(&list)};
};

} // namespace

TEST_F(ServerConnectionTest, SilentServersTimeOutAndTheNextPassFollowsTheRetryDelay)
{
	AddServers(3);
	LogCapture log;
	manager->ConnectToAnyServer(false, false);
	EXPECT_TRUE(manager->IsConnecting());
	// Both attempts start in the same millisecond and are both kept.
	EXPECT_EQ(manager->GetAttemptCount(), 2u);

	// One millisecond short of the limit nothing may end; the next Tick(1) lands exactly on it,
	// which shows that the limit itself already counts as timed out.
	Tick(CServerConnectionManager::ConnectTimeoutMs - 1);
	EXPECT_EQ(manager->GetAttemptCount(), 2u);
	Tick(1);
	EXPECT_EQ(servers[0]->failedCount, 1u);
	EXPECT_EQ(servers[1]->failedCount, 1u);
	EXPECT_EQ(manager->GetAttemptCount(), 1u); // the third server
	EXPECT_TRUE(log.Contains(wxT("timed out")));

	// The third attempt began when the first two ended, so it gets a full time limit of its own
	// from that moment.
	Tick(CServerConnectionManager::ConnectTimeoutMs);
	EXPECT_EQ(servers[2]->failedCount, 1u);
	EXPECT_EQ(manager->GetAttemptCount(), 0u);
	EXPECT_TRUE(log.HasLine(wxT("Failed to connect to all servers listed. Making another pass.")));
	EXPECT_TRUE(manager->IsRetryPending());

	// The delay runs from the end of the failed pass. The new pass again opens two attempts,
	// although all three servers now have a failure on record.
	Tick(CServerConnectionManager::RetryDelayMs - 1);
	EXPECT_EQ(manager->GetAttemptCount(), 0u);
	Tick(1);
	EXPECT_EQ(manager->GetAttemptCount(), 2u);
	EXPECT_FALSE(manager->IsConnected());
}

TEST_F(ServerConnectionTest, SafeConnectKeepsOneAttemptOpen)
{
	// Overrides the fixture's false for this test; with the same three servers the other tests see
	// two attempts.
	ScopedSetting<bool> oneAtATime(CPreferenceStore::SafeServerConnect, true);
	AddServers(3);
	manager->ConnectToAnyServer(false, false);
	EXPECT_EQ(manager->GetAttemptCount(), 1u);
}

TEST_F(ServerConnectionTest, LoginMustBeAnsweredInTime)
{
	AddServers(1);
	manager->ConnectToAnyServer(false, false);
	ASSERT_EQ(manager->GetAttemptCount(), 1u);
	CServerSocket* socket = manager->GetAttemptSockets()[0];
	Tick(CServerConnectionManager::ConnectTimeoutMs - 10);
	socket->OnConnect(0); // the stream opened: the login goes out
	EXPECT_EQ(socket->GetConnectionState(), CS_WAITFORLOGIN);
	EXPECT_TRUE(manager->IsLoginPendingFor(MakeDestination(1)));
	// The login limit counts from OnConnect, not from the start of the attempt. By now
	// ConnectTimeoutMs + LoginTimeoutMs - 11 ms have passed in all and the attempt is still open.
	Tick(CServerConnectionManager::LoginTimeoutMs - 1);
	EXPECT_EQ(manager->GetAttemptCount(), 1u);
	Tick(1);
	EXPECT_EQ(manager->GetAttemptCount(), 0u);
	EXPECT_EQ(servers[0]->failedCount, 1u);
	EXPECT_FALSE(manager->IsConnected());
}

TEST_F(ServerConnectionTest, ClientIdZeroFailsTheAttemptAndThePassGoesOn)
{
	AddServers(3);
	manager->ConnectToAnyServer(false, false);
	std::vector<CServerSocket*> attempts = manager->GetAttemptSockets();
	ASSERT_EQ(attempts.size(), 2u);
	attempts[0]->OnConnect(0);
	LoginAnswer(attempts[0], 0);
	EXPECT_FALSE(manager->IsConnected());
	// The ended socket is read after its own packet handler has failed the attempt, so the manager
	// must not destroy it within that call.
	EXPECT_TRUE(attempts[0]->IsEnded());
	// The third server takes the free place.
	attempts = manager->GetAttemptSockets();
	ASSERT_EQ(attempts.size(), 2u);
	EXPECT_EQ(attempts[1]->GetServerDestination(), MakeDestination(3));
}

TEST_F(ServerConnectionTest, FirstLoginWinsAndEndsTheOtherAttempts)
{
	AddServers(2);
	servers[1]->failedCount = 2;
	manager->ConnectToAnyServer(false, false);
	std::vector<CServerSocket*> attempts = manager->GetAttemptSockets();
	ASSERT_EQ(attempts.size(), 2u);
	attempts[1]->OnConnect(0);
	// An opened stream is enough to clear the failures; the login has not been answered yet.
	EXPECT_EQ(servers[1]->failedCount, 0u);
	LoginAnswer(attempts[1], 0x1234);
	EXPECT_TRUE(manager->IsConnected());
	EXPECT_FALSE(manager->IsConnecting());
	EXPECT_EQ(manager->GetAttemptCount(), 0u);
	EXPECT_EQ(manager->GetClientId(), 0x1234u);
	ASSERT_NE(manager->GetCurrentServer(), nullptr);
	EXPECT_EQ(manager->GetCurrentServer()->GetAddressText(), servers[1]->GetAddressText());
	// The connected server cannot be removed.
	list.RemoveServer(servers[1]);
	EXPECT_EQ(list.GetServerCount(), 2u);

	// Losing it reconnects with a new pass.
	attempts[1]->SetConnectionState(CS_DISCONNECTED);
	// No Tick comes between the loss and these checks: the new pass starts at once, without the
	// retry delay, because the fixture turns Reconnect on.
	EXPECT_FALSE(manager->IsConnected());
	EXPECT_TRUE(manager->IsConnecting());
	EXPECT_EQ(manager->GetAttemptCount(), 2u);
}

TEST_F(ServerConnectionTest, ObfuscatedPassWithoutTakersFallsBackToPlainAtOnce)
{
	ScopedSetting<bool> supported(CPreferenceStore::IsClientCryptLayerSupported, true);
	ScopedSetting<bool> requested(CPreferenceStore::IsCryptLayerRequested, true);
	AddServers(2);
	LogCapture log;
	manager->ConnectToAnyServer(false, false);
	EXPECT_TRUE(log.HasLine(wxT("Failed to connect to all obfuscated servers listed. Making another pass without obfuscation.")));
	EXPECT_EQ(manager->GetAttemptCount(), 2u);
	for (CServerSocket* socket : manager->GetAttemptSockets()) {
		EXPECT_TRUE(socket->IsNoObfuscation());
	}
}

TEST_F(ServerConnectionTest, StaticOnlyWithoutStaticServersStops)
{
	ScopedSetting<bool> onlyStatic(CPreferenceStore::AutoConnectStaticOnly, true);
	AddServers(2);
	LogCapture log;
	manager->ConnectToAnyServer(false, false);
	// With no static server to try, the manager gives up instead of falling back to the other two
	// servers.
	EXPECT_FALSE(manager->IsConnecting());
	EXPECT_TRUE(log.HasLine(wxT("No valid servers to which to connect found in server list")));
}
