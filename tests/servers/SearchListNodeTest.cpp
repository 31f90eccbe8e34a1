// The search list of a started node, reached the way the GUI and remote
// control reach it.
#include "app/App.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "peers/PeerClient.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "servers/SearchList.h"
#include "servers/SearchResultUpdates.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/SamEmulator.h"
#include "support/ServerDouble.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using tolvo_test::HeadlessApp;
using tolvo_test::TempDir;

namespace {

// A refused search must leave no trace: after three refusals the current id is still -1 and the
// progress 0, although the id passed in was 1.
TEST(SearchListNodeTest, StartedNodeRefusesSearchesWithoutNetworks)
{
	TempDir dir;
	const std::string config = dir.File("cfg");
	// A bridge port nobody listens on: the node starts without networks.
	tolvo_test::WriteNodeConfig(config, 1);
	// Declared after the directory, so it is destroyed before the directory is.
	HeadlessApp node;
	ASSERT_TRUE(node.Start(config));
	ASSERT_TRUE(node.App().searchList);
	CSearchList& list = *node.App().searchList;

	SearchCriteria criteria;
	criteria.query = wxT("music");
	uint32_t id = 1;
	EXPECT_EQ(list.StartSearch(id, LocalSearch, criteria), wxT("eD2k search can't be done if eD2k is not connected"));
	EXPECT_EQ(list.StartSearch(id, GlobalSearch, criteria), wxT("eD2k search can't be done if eD2k is not connected"));
	EXPECT_EQ(list.StartSearch(id, KadSearch, criteria), wxT("Kad search can't be done if Kad is not running"));
	EXPECT_EQ(list.GetCurrentSearchId(), -1);
	EXPECT_EQ(list.GetSearchProgress(), 0u);

	// The list takes the file lists' status updates while it lives.
	UpdateSearchResultStatus(CMD4Digest());
	// The same call is made before and after stopping. The second one has no expectation of its
	// own: it passes by returning normally although the node is down.
	node.Stop();
	UpdateSearchResultStatus(CMD4Digest());
}

// One result entry as servers send it: hash, the sharer's destination and
// the name and size tags.
std::string ResultEntry(uint8_t hashByte, const CI2PAddress& sharer, const wxString& name, uint32_t size)
{
	CMemFile data;
	uint8_t hash[16];
	std::fill(hash, hash + 16, hashByte);
	data.WriteHash(CMD4Digest(hash));
	uint8_t raw[CI2PAddress::RAW_SIZE];
	sharer.CopyRawDestination(raw);
	data.Write(raw, sizeof(raw));
	TagList tags;
	tags.push_back(CTag(0x23, name));
	tags.push_back(CTag(0x24, uint64_t(size), 32));
	tags.WriteTo(data);
	return std::string(reinterpret_cast<const char*>(data.GetRawBuffer()), data.GetLength());
}

// Follows one result the whole way: the request goes to the server double over the emulated
// bridge, the answer names a third destination as sharer, and the download made from the result
// must have that sharer as its one source.
TEST(SearchListNodeTest, LocalSearchGoesThroughTheConnectedServerAndItsResultDownloadsFromTheSharer)
{
	std::vector<tolvo_test::DestinationPair> keys = tolvo_test::LoadDestinations();
	// Two different key pairs are needed, the first for the server and the second for the sharer,
	// so that the last check can tell them apart.
	ASSERT_GE(keys.size(), 2u);
	tolvo_test::EventLoopFixture loop;
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	bridge.AllowSharedDestinations(true);
	tolvo_test::ServerDouble server;
	ASSERT_TRUE(server.Start(bridge.Port(), keys[0].priv));
	const CI2PAddress sharer(wxString::FromAscii(keys[1].pub.c_str()));
	server.SetSearchAnswer({ResultEntry(0x5A, sharer, wxT("holiday song.mp3"), 4000000)});

	TempDir dir;
	const std::string config = dir.File("cfg");
	tolvo_test::WriteNodeConfig(config, bridge.Port());
	// Adds a line to the file that WriteNodeConfig has just written, which is why it is read back
	// first. It has to happen before the node starts and reads its settings.
	tolvo_test::WriteFileBytes(config + "/tolvo.conf",
		tolvo_test::ReadFileBytes(config + "/tolvo.conf") + "ConnectToED2K=1\n");
	HeadlessApp node;
	ASSERT_TRUE(node.Start(config));
	CdarnoApp& app = node.App();
	// Both conditions are awaited because serverConnection is dereferenced below, and it is set
	// while the event loop runs.
	ASSERT_TRUE(loop.PumpUntil([&] { return app.networkReady && app.serverConnection; }, 20000));
	// Passed on as a raw pointer and not deleted by the test. The address must equal the double's
	// public key, or the connection would go elsewhere.
	CServer* record = new CServer(CI2PAddress(wxString::FromAscii(keys[0].pub.c_str())));
	record->name = wxT("the double");
	ASSERT_TRUE(app.serverList->AddServer(record));
	app.serverConnection->ConnectToServer(record);
	ASSERT_TRUE(loop.PumpUntil([&] { return app.IsServerConnected(); }, 20000));

	SearchCriteria criteria;
	criteria.query = wxT("holiday");
	uint32_t id = 3;
	ASSERT_EQ(app.searchList->StartSearch(id, LocalSearch, criteria), wxString());
	// Waits for the search to end instead of for a fixed time, so the answer has been handled when
	// the results are read.
	ASSERT_TRUE(loop.PumpUntil([&] { return !app.searchList->IsSearchRunning(); }, 20000));
	// The explicit length is needed because the text contains a zero byte, at which a plain C
	// string would end: one type byte, two length bytes (7, low byte first) and seven letters make
	// 10.
	EXPECT_EQ(server.StreamSearches(), std::vector<std::string>{std::string("\x01\x07\x00holiday", 10)});
	const std::vector<CSearchFile*> results = app.searchList->GetSearchResults(id);
	ASSERT_EQ(results.size(), 1u);

	app.downloadQueue->AddSearchResult(0, results[0]);
	CPartFile* download = app.downloadQueue->GetFileByHash(results[0]->GetFileHash());
	ASSERT_NE(download, nullptr);
	ASSERT_EQ(download->GetSourceList().size(), 1u);
	EXPECT_TRUE(download->GetSourceList().begin()->Get()->GetConnectDestination() == sharer);

	// The node goes first, while the server and the bridge it talks to are still running; the loop
	// then gets a turn before those two stop.
	node.Stop();
	loop.Pump(0);
	server.Stop();
	bridge.Stop();
}

} // namespace
