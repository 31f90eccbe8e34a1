// A server's callback request in a started node on the SAM bridge
// emulator: the node opens a stream to the peer that asked, within its
// connection limit.
#include "app/App.h"
#include "app/IPFilter.h"
#include "base/I2PAddress.h"
#include "base/Preferences.h"
#include "net/ListenSocket.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "servers/ServerSocket.h"

#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/HeadlessApp.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tolvo_test;

namespace {

// Drives one callback request through a started node and an emulated bridge. Key pair 1 becomes
// the peer's stream session and pair 2 the server record; a hand-built request goes straight into
// ProcessPacket, and the node must then reach the peer's waiting accept. Both cases share the
// node, the peer session and the count of opened connections, so their order matters: the first
// opens a stream under a high limit, the second relies on that stream to be refused.
constexpr int WAIT_MS = 20000; // a guard only

TEST(ServerCallbackTest, CallbackRequestConnectsToThePeerWithinTheLimit)
{
	std::vector<DestinationPair> pairs = LoadDestinations();
	ASSERT_GE(pairs.size(), 3u);
	EventLoopFixture loop;
	SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	TempDir dir;
	WriteNodeConfig(dir.File("cfg"), bridge.Port(), "");
	HeadlessApp node;
	ASSERT_TRUE(node.Start(dir.File("cfg")));
	CdarnoApp& app = node.App();
	ASSERT_TRUE(loop.PumpUntil([&] { return app.networkReady && app.listenSocket->HasAccepter(); }, WAIT_MS));
	ASSERT_TRUE(loop.PumpUntil([&] { return app.ipFilter->IsReady(); }, WAIT_MS));
	const std::string nodeStream(app.listenSocket->GetLocal().GetDestinationText().ToAscii().data());

	// Each call opens a separate control connection and pumps the event loop while it waits, since
	// the node runs in this same thread. The session and every accept need a connection of their
	// own.
	auto connection = [&] {
		std::unique_ptr<RawSamConnection> c(new RawSamConnection([&] { loop.Pump(0); }));
		EXPECT_TRUE(c->ConnectAndHello(bridge.Port(), WAIT_MS));
		return c;
	};
	std::unique_ptr<RawSamConnection> session = connection();
	std::string reply;
	ASSERT_TRUE(session->Request("SESSION CREATE STYLE=STREAM DESTINATION=" + pairs[1].priv + " ID=peer", reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
	const CI2PAddress peer(wxString::FromAscii(pairs[1].pub.c_str()));

	CServerList list(wxString::FromUTF8((dir.Path() + "/").c_str()));
	CServer* record = new CServer(CI2PAddress(wxString::FromAscii(pairs[2].pub.c_str())));
	ASSERT_TRUE(list.AddServer(record));
	CServerSocket server(nullptr, &list);
	server.SetServerCopy(*record);
	server.SetConnectionState(CS_CONNECTED);

	// The peer's destination, the ignored port and nothing more.
	std::vector<uint8_t> request(CI2PAddress::RAW_SIZE + 2, 0);
	// The destination fills the first RAW_SIZE bytes; the two bytes behind it stay zero and stand
	// for the port.
	peer.CopyRawDestination(request.data());

	struct Case {
		const char* what;
		uint16_t perFiveSeconds;
		bool connects;
	};
	const Case cases[] = {
		{"within the limit", 100, true},
		// One stream has been opened in this interval already.
		{"over the limit", 0, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		ScopedSetting<uint16_t> limit(CPreferenceStore::MaxConnectionsPerFiveSeconds, c.perFiveSeconds);
		std::unique_ptr<RawSamConnection> pending = connection();
		// The accept must be waiting before the request is processed, or the node's stream would
		// find nobody to take it.
		ASSERT_TRUE(pending->Request("STREAM ACCEPT ID=peer", reply, WAIT_MS));
		ASSERT_EQ(0u, reply.find("STREAM STATUS RESULT=OK")) << reply;

		server.ProcessPacket(static_cast<uint32_t>(request.size()), request.data(), OP_CALLBACKREQUESTED);
		// The loop is not pumped in between, so the client and its socket must exist as soon as
		// ProcessPacket returns.
		CPeerClient* client = app.clientList->FindByDestCode(peer.hashCode());
		if (!c.connects) {
			EXPECT_TRUE(client == nullptr || client->GetSocket() == nullptr);
			continue;
		}
		ASSERT_NE(client, nullptr);
		EXPECT_NE(client->GetSocket(), nullptr);
		std::string from;
		ASSERT_TRUE(pending->ReadLine(from, WAIT_MS));
		// The accepting side first gets a line naming the caller, which must be the node's own
		// destination; the stream's data follows.
		EXPECT_EQ(nodeStream, from);
		std::string header;
		ASSERT_TRUE(pending->ReadBytes(header, 6, WAIT_MS));
		EXPECT_EQ(0x29, static_cast<uint8_t>(header[5])) << "the hello";
		pending.reset();
		// Closing the peer's end reaches the node only through events. Without this wait the
		// second case could find the first case's socket and fail.
		ASSERT_TRUE(loop.PumpUntil([&] {
			CPeerClient* known = app.clientList->FindByDestCode(peer.hashCode());
			return known == nullptr || known->GetSocket() == nullptr;
		}, WAIT_MS));
	}
	session.reset();
	node.Stop();
	loop.Pump(0);
	bridge.Stop();
}

} // namespace
