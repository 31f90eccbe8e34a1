// The eD2k server side of a started node on the SAM bridge emulator, with
// server doubles that take streams and datagrams under one destination:
// the node's own server datagram session comes up on the configured
// bridge, status pings fill the servers' counts, a global search reaches a
// second server by datagram, and a server that stops answering is removed
// as dead (on the server clock).
#include "app/App.h"
#include "app/IPFilter.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/MemFile.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "servers/SearchList.h"
#include "servers/Server.h"
#include "servers/ServerClock.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "servers/ServerUDPSocket.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/ServerDouble.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using tolvo_test::HeadlessApp;
using tolvo_test::ScopedSetting;
using tolvo_test::ServerDouble;
using tolvo_test::TempDir;

namespace {

constexpr int WAIT_MS = 20000; // a guard only

// One result entry as servers send it: hash, the sharer's destination and
// the name and size tags.
std::string ResultEntry(uint8_t hashByte, const std::string& sharer, const wxString& name, uint32_t size)
{
	CMemFile data;
	uint8_t hash[16];
	std::fill(hash, hash + 16, hashByte);
	data.WriteHash(CMD4Digest(hash));
	uint8_t raw[CI2PAddress::RAW_SIZE];
	CI2PAddress(wxString::FromAscii(sharer.c_str())).CopyRawDestination(raw);
	data.Write(raw, sizeof(raw));
	TagList tags;
	tags.push_back(CTag(0x23, name));
	tags.push_back(CTag(0x24, uint64_t(size), 32));
	tags.WriteTo(data);
	return std::string(reinterpret_cast<const char*>(data.GetRawBuffer()), data.GetLength());
}

uint64_t s_now = 0;
uint64_t FakeClock()
{
	return s_now;
}

// The server clock of the node for one test, starting at the real clock.
class ScopedServerClock {
public:
	ScopedServerClock()
	{
		s_now = GetMillisecondTicks();
		SetServerClock(&FakeClock);
	}
	~ScopedServerClock() { SetServerClock(nullptr); }
	void Advance(uint64_t ms) { s_now += ms; }
};

class ServerNodeTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		keys = tolvo_test::LoadDestinations();
		ASSERT_GE(keys.size(), 3u);
		ASSERT_TRUE(bridge.Start());
		bridge.AllowSharedDestinations(true);
		ASSERT_TRUE(first.Start(bridge.Port(), keys[0].priv));
		ASSERT_TRUE(first.StartDatagrams());
		ASSERT_TRUE(second.Start(bridge.Port(), keys[2].priv));
		ASSERT_TRUE(second.StartDatagrams());

		config = dir.File("cfg");
		tolvo_test::WriteNodeConfig(config, bridge.Port());
		tolvo_test::WriteFileBytes(config + "/tolvo.conf",
			tolvo_test::ReadFileBytes(config + "/tolvo.conf") + "ConnectToED2K=1\n");
		ASSERT_TRUE(node.Start(config));
		app = &node.App();
		// The core tick, as the program starts it: the status pings, the
		// global search rounds and the time-outs run from it.
		ASSERT_TRUE(app->StartCoreTimer());
		ASSERT_TRUE(loop.PumpUntil([&] { return app->networkReady && app->serverConnection; }, WAIT_MS));
		// Until its lists are loaded the filter refuses every server.
		ASSERT_TRUE(loop.PumpUntil([&] { return app->ipFilter->IsReady(); }, WAIT_MS));
	}

	void TearDown() override
	{
		node.Stop();
		loop.Pump(0);
		first.Stop();
		second.Stop();
		bridge.Stop();
	}

	// Pumps until the condition holds, moving the server clock on by stepMs
	// every 100 ms: the download queue pings a server at most every 5 s of
	// server time.
	bool PumpOnServerTime(ScopedServerClock& clock, const std::function<bool()>& condition, uint64_t stepMs = 5001)
	{
		auto next = std::chrono::steady_clock::now();
		return loop.PumpUntil([&] {
			if (condition()) {
				return true;
			}
			const auto now = std::chrono::steady_clock::now();
			if (now >= next) {
				clock.Advance(stepMs);
				next = now + std::chrono::milliseconds(100);
			}
			return false;
		}, WAIT_MS);
	}

	CServer* AddServer(const std::string& pub, const wxString& name)
	{
		CServer* record = new CServer(CI2PAddress(wxString::FromAscii(pub.c_str())));
		record->name = name;
		return app->serverList->AddServer(record) ? record : nullptr;
	}

	std::vector<tolvo_test::DestinationPair> keys;
	tolvo_test::EventLoopFixture loop;
	tolvo_test::SamBridgeEmulator bridge;
	ServerDouble first;
	ServerDouble second;
	TempDir dir;
	std::string config;
	HeadlessApp node;
	CdarnoApp* app = nullptr;
};

} // namespace

TEST_F(ServerNodeTest, ServerDatagramSessionUsesTheConfiguredBridge)
{
	// The emulator listens on a port of its own, not on the default 7656:
	// the session comes up only when the bridge settings reached it.
	CServerUDPSocket* udp = app->serverConnection->GetUDPSocket();
	ASSERT_NE(udp, nullptr);
	ASSERT_TRUE(loop.PumpUntil([&] { return udp->IsOk(); }, WAIT_MS));
	size_t datagramSessions = 0;
	for (const tolvo_test::SamSessionInfo& session : bridge.Sessions()) {
		datagramSessions += session.style == "DATAGRAM" ? 1 : 0;
	}
	// The client UDP socket's, the server socket's and the two doubles'.
	EXPECT_EQ(datagramSessions, 4u);
	// Its key is kept, so the node keeps its server datagram destination.
	ASSERT_TRUE(loop.PumpUntil([&] { return !CPreferenceStore::serverUdpPrivKey.empty(); }, WAIT_MS));
	EXPECT_TRUE(CPreferenceStore::serverUdpPrivKey.StartsWith(udp->GetLocal().GetDestinationText()));
}

TEST_F(ServerNodeTest, LostServerDatagramSessionOpensAgainAfterItsDelay)
{
	CServerUDPSocket* udp = app->serverConnection->GetUDPSocket();
	ASSERT_TRUE(loop.PumpUntil([&] { return udp->IsOk(); }, WAIT_MS));
	const std::string local(udp->GetLocal().GetDestinationText().ToAscii().data());
	std::string id;
	for (const tolvo_test::SamSessionInfo& session : bridge.Sessions()) {
		if (session.publicDestination == local) {
			id = session.id;
		}
	}
	ASSERT_FALSE(id.empty());
	ScopedServerClock clock;
	ASSERT_TRUE(bridge.CloseSession(id));
	ASSERT_TRUE(loop.PumpUntil([&] { return app->serverConnection->IsUDPReopenPending(); }, WAIT_MS));
	EXPECT_FALSE(udp->IsOk());

	// Not before its delay: a router that drops sessions is not hammered.
	clock.Advance(CServerConnectionManager::UdpReopenDelayMs - 1);
	loop.PumpFor(300);
	EXPECT_TRUE(app->serverConnection->IsUDPReopenPending());
	clock.Advance(1);
	ASSERT_TRUE(loop.PumpUntil([&] { return udp->IsOk(); }, WAIT_MS));
	EXPECT_FALSE(app->serverConnection->IsUDPReopenPending());
	EXPECT_EQ(app->serverConnection->GetUDPSocket(), udp);
	// With the key stored when it first came up: the servers still know
	// the node under the same destination.
	EXPECT_EQ(local, std::string(udp->GetLocal().GetDestinationText().ToAscii().data()));
	EXPECT_TRUE(CPreferenceStore::serverUdpPrivKey.StartsWith(udp->GetLocal().GetDestinationText()));
}

TEST_F(ServerNodeTest, StatusPingsAreAtLeastFiveSecondsApart)
{
	// Plain pings only, so that the doubles count every one.
	ScopedSetting<bool> plain(CPreferenceStore::IsClientCryptLayerSupported, false);
	first.SetStatus(1, 1);
	second.SetStatus(2, 2);
	CServer* one = AddServer(keys[0].pub, wxT("first"));
	CServer* two = AddServer(keys[2].pub, wxT("second"));
	ASSERT_TRUE(one && two);
	ASSERT_TRUE(loop.PumpUntil([&] { return app->serverConnection->GetUDPSocket()->IsOk(); }, WAIT_MS));
	ScopedServerClock clock;
	app->serverConnection->ConnectToServer(one);
	ASSERT_TRUE(loop.PumpUntil([&] { return app->IsServerConnected(); }, WAIT_MS));
	auto pings = [&] { return first.PingCount() + second.PingCount(); };

	// Both servers are due, but one ping goes per 5 s of server time, also
	// over several of the queue's one-second cycles.
	clock.Advance(5001);
	ASSERT_TRUE(loop.PumpUntil([&] { return pings() == 1; }, WAIT_MS));
	loop.PumpFor(2500);
	EXPECT_EQ(pings(), 1u);
	clock.Advance(5000);
	loop.PumpFor(1500);
	EXPECT_EQ(pings(), 1u);
	clock.Advance(1);
	ASSERT_TRUE(loop.PumpUntil([&] { return pings() == 2; }, WAIT_MS));
	EXPECT_EQ(first.PingCount(), 1u);
	EXPECT_EQ(second.PingCount(), 1u);
}

TEST_F(ServerNodeTest, PingsCountUsersGlobalSearchAsksTheOtherServerAndASilentServerGoes)
{
	first.SetStatus(42, 4242);
	second.SetStatus(7, 77);
	const std::string sharer = keys[1].pub;
	first.SetSearchAnswer({ResultEntry(0x11, sharer, wxT("holiday song.mp3"), 4000000)});
	second.SetSearchAnswer({ResultEntry(0x11, keys[2].pub, wxT("holiday song.mp3"), 4000000),
		ResultEntry(0x22, keys[2].pub, wxT("holiday film.avi"), 700000000)});
	CServer* one = AddServer(keys[0].pub, wxT("first"));
	CServer* two = AddServer(keys[2].pub, wxT("second"));
	ASSERT_TRUE(one && two);
	ASSERT_TRUE(loop.PumpUntil([&] { return app->serverConnection->GetUDPSocket()->IsOk(); }, WAIT_MS));
	ScopedServerClock clock;
	tolvo_test::LogCapture log;
	app->serverConnection->ConnectToServer(one);
	ASSERT_TRUE(loop.PumpUntil([&] { return app->IsServerConnected(); }, WAIT_MS)) << log.GetText();
	const CStatisticsCore::StatNodeSet& stats = CStatisticsCore::StatNodes;
	EXPECT_EQ(stats.TotalServers->GetValue(), 2u);
	EXPECT_EQ(stats.Reconnects->GetValue(), 1u);
	EXPECT_TRUE(stats.ServerConnectTimer->IsRunning());
	// The login went out; its answer, the message and the status came in.
	EXPECT_GE(stats.UpOverheadServer->GetPackets(), 1u);
	EXPECT_GE(stats.DownOverheadServer->GetPackets(), 2u);

	// The download queue's periodic work pings one server at a time; the
	// obfuscated ping of each goes unanswered, the plain one after it not.
	ASSERT_TRUE(PumpOnServerTime(clock, [&] { return one->users == 42 && two->users == 7; }))
		<< "pings " << first.PingCount() << " and " << second.PingCount();
	EXPECT_EQ(one->files, 4242u);
	EXPECT_EQ(two->files, 77u);
	EXPECT_EQ(two->failedCount, 0u);
	uint64_t users = 0;
	uint64_t files = 0;
	app->serverList->GetUserFileTotals(users, files);
	EXPECT_EQ(users, 49u);
	EXPECT_EQ(files, 4319u);
	const uint32_t sentBefore = stats.UpOverheadServer->GetPackets();
	const uint32_t receivedBefore = stats.DownOverheadServer->GetPackets();

	// The connected server answers on its stream, the other one by datagram
	// in a round of the core tick; the round after finds nobody left.
	SearchCriteria criteria;
	criteria.query = wxT("holiday");
	uint32_t id = 5;
	ASSERT_EQ(app->searchList->StartSearch(id, GlobalSearch, criteria), wxString());
	// The answer of the last server asked may come after the last round.
	ASSERT_TRUE(PumpOnServerTime(clock, [&] {
		return !app->searchList->IsSearchRunning() && app->searchList->GetSearchResults(id).size() == 2;
	}, 100)) << "datagram searches " << second.SearchCount();
	EXPECT_EQ(first.StreamSearches().size(), 1u);
	EXPECT_EQ(first.SearchCount(), 0u);
	EXPECT_EQ(second.SearchCount(), 1u);
	EXPECT_TRUE(second.StreamSearches().empty());
	const std::vector<CSearchFile*> results = app->searchList->GetSearchResults(id);
	ASSERT_EQ(results.size(), 2u);
	EXPECT_EQ(results[0]->GetFileName().GetPrintableName(), wxT("holiday song.mp3"));
	EXPECT_EQ(results[1]->GetFileName().GetPrintableName(), wxT("holiday film.avi"));
	EXPECT_TRUE(results[1]->GetServerDest() == two->GetConnectDestination());
	EXPECT_EQ(app->searchList->GetSearchProgress(), 0u);
	// The request on the stream and the one by datagram; the answers.
	EXPECT_GE(stats.UpOverheadServer->GetPackets(), sentBefore + 2);
	EXPECT_GE(stats.DownOverheadServer->GetPackets(), receivedBefore + 2);

	// The second server stops answering. Each turn of its ping is a failure;
	// at "/Pexil/DeadServerRetry" failures its next turn removes it.
	ScopedSetting<uint16_t> retry(CPreferenceStore::DeadServerRetry, 2);
	ScopedSetting<bool> remove(CPreferenceStore::RemoveDeadServer, true);
	second.SetDatagramsSilent(true);
	const wxString silentAddress = two->GetAddressText();
	const size_t pingsBefore = second.PingCount();
	for (int round = 0; round < 4 && app->serverList->GetServerByAddress(silentAddress); ++round) {
		clock.Advance(16200000 + 3600);
		const size_t firstPings = first.PingCount();
		// Both are due: one plain ping each after the obfuscated ones.
		PumpOnServerTime(clock, [&] {
			return !app->serverList->GetServerByAddress(silentAddress)
				|| (first.PingCount() > firstPings && second.PingCount() > pingsBefore + round);
		});
	}
	EXPECT_EQ(app->serverList->GetServerByAddress(silentAddress), nullptr);
	EXPECT_EQ(second.PingCount(), pingsBefore + 2);
	ASSERT_EQ(app->serverList->GetServerCount(), 1u);
	// The first server's last ping may still be on its way.
	EXPECT_TRUE(loop.PumpUntil([&] { return one->failedCount == 0; }, WAIT_MS));
	EXPECT_TRUE(app->IsServerConnected());
	EXPECT_EQ(stats.DeletedServers->GetValue(), 1u);
	EXPECT_EQ(stats.TotalServers->GetValue(), 1u);

	EXPECT_TRUE(app->serverConnection->Disconnect());
	EXPECT_FALSE(stats.ServerConnectTimer->IsRunning());
	EXPECT_EQ(stats.Reconnects->GetValue(), 1u);
}
