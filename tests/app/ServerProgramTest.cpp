// Nodes and eD2k servers as they are used: the built program in its own
// process logs in to the server double on the SAM bridge emulator from its
// staticservers.dat and offers its shared files; a second node (the core
// started in this process, where the test starts its search, as the GUI
// would) logs in too, finds the file by a local search and downloads it
// from the sharer the server named, byte for byte (cmp) under the hash
// rhash gives. A server list fetched through the router's HTTP proxy and a
// server link handed to a running node go into its server.met.
#include "app/App.h"
#include "base/I2PAddress.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "servers/SearchList.h"
#include "servers/ServerConnectionManager.h"

#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/HttpProxyDouble.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/ServerDouble.h"
#include "support/SkipOrFail.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_test;

const std::chrono::seconds PatienceLimit(240);
constexpr int WAIT_MS = 240000; // a guard only

std::string UpperHex(const uint8_t* bytes, size_t length)
{
	static const char digits[] = "0123456789ABCDEF";
	std::string out;
	for (size_t i = 0; i < length; ++i) {
		out += digits[bytes[i] >> 4];
		out += digits[bytes[i] & 0x0F];
	}
	return out;
}

// tolvo.conf of a node that connects to the eD2k servers it knows at
// start-up; more lines of the "[i2p]" group in i2pLines.
void Configure(const std::string& dir, uint16_t port, const std::string& nick, const std::string& i2pLines = std::string())
{
	ConfigureNode(dir, port, i2pLines, "ConnectToED2K=1\nNick=" + nick + "\nMaxUpload=60000\n", true);
}

// The raw 387 bytes of a destination text.
std::string RawDestination(const std::string& text)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	CI2PAddress(wxString::FromAscii(text.c_str())).CopyRawDestination(raw);
	return std::string(reinterpret_cast<const char*>(raw), sizeof(raw));
}

void PutU32(std::string& out, uint32_t value)
{
	for (int i = 0; i < 4; ++i) {
		out.push_back(static_cast<char>(value >> (8 * i)));
	}
}

// server.met from its layout: version 0xE0, u32 count, per server the
// destination and a tag list with the name (a string tag 0x01).
std::string ServerMet(const std::vector<std::pair<std::string, std::string>>& servers)
{
	std::string met(1, static_cast<char>(0xE0));
	PutU32(met, static_cast<uint32_t>(servers.size()));
	for (const auto& server : servers) {
		met += RawDestination(server.first);
		met.push_back(1);                        // one tag
		met.push_back(static_cast<char>(0x82));  // string, one-byte name id
		met.push_back(0x01);                     // the server name
		PutU32(met, 0);                          // serial
		met.push_back(static_cast<char>(server.second.size()));
		met.push_back(0);
		met += server.second;
	}
	return met;
}

TEST(ServerProgram, SharedFileIsFoundThroughTheServerAndDownloadedFromItsSharer)
{
	if (std::system("command -v rhash >/dev/null 2>&1") != 0 || std::system("command -v cmp >/dev/null 2>&1") != 0) {
		TOLVO_SKIP_OR_FAIL("rhash and cmp are needed to check the transferred file");
	}
	const std::vector<tolvo_test::DestinationPair> keys = tolvo_test::LoadDestinations();
	ASSERT_GE(keys.size(), 2u);
	tolvo_test::EventLoopFixture loop;
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	tolvo_test::ServerDouble server;
	ASSERT_TRUE(server.Start(bridge.Port(), keys[0].priv));

	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	const std::string shared = dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	Configure(dirA, bridge.Port(), "alice");
	Configure(dirB, bridge.Port(), "bobby");
	const std::string staticLine = keys[0].pub + ",1,the double\n";
	WriteFileBytes(dirA + "/staticservers.dat", staticLine);
	WriteFileBytes(dirB + "/staticservers.dat", staticLine);
	WriteFileBytes(dirA + "/shareddir.dat", shared + "\n");
	const std::string name = "holiday film.avi";
	const std::string path = shared + "/" + name;
	WriteFileBytes(path, RandomBytes(9728000 + 54321, 11));
	std::string hash = RunCommand("rhash --ed2k --simple '" + path + "'");
	hash = hash.substr(0, hash.find(' '));
	for (char& c : hash) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	ASSERT_EQ(hash.size(), 32u);

	// A logs in and offers what it shares once it is hashed.
	tolvo_test::NodeProcess a(TOLVO_BINARY, dirA, {}, PatienceLimit);
	ASSERT_TRUE(a.WaitForLog("Connection established on: the double")) << a.Log() << a.Output();
	ASSERT_TRUE(tolvo_test::WaitFor([&] {
		const std::vector<std::string> names = server.OfferedNames();
		return std::find(names.begin(), names.end(), name) != names.end();
	}, PatienceLimit)) << a.Log();

	tolvo_test::HeadlessApp b;
	ASSERT_TRUE(b.Start(dirB));
	ASSERT_TRUE(b.App().StartCoreTimer());
	CdarnoApp& app = b.App();
	ASSERT_TRUE(loop.PumpUntil([&] { return app.IsServerConnected(); }, WAIT_MS)) << ReadFileBytes(dirB + "/logfile");
	EXPECT_EQ(server.LoginCount(), 2u);

	SearchCriteria criteria;
	criteria.query = wxT("holiday film");
	uint32_t id = 1;
	ASSERT_EQ(app.searchList->StartSearch(id, LocalSearch, criteria), wxString());
	ASSERT_TRUE(loop.PumpUntil([&] { return !app.searchList->IsSearchRunning(); }, WAIT_MS));
	const std::vector<CSearchFile*> results = app.searchList->GetSearchResults(id);
	ASSERT_EQ(results.size(), 1u);
	EXPECT_EQ(results[0]->GetFileName().GetPrintableName(), wxString::FromUTF8(name.c_str()));
	EXPECT_EQ(UpperHex(results[0]->GetFileHash().GetHash(), 16), hash);
	EXPECT_EQ(results[0]->GetFileSize(), 9728000u + 54321u);

	EXPECT_EQ(results[0]->GetDownloadStatus(), 0u); // new
	app.downloadQueue->AddSearchResult(0, results[0]);
	EXPECT_EQ(results[0]->GetDownloadStatus(), 2u); // downloading
	const std::string got = dirB + "/Incoming/" + name;
	EXPECT_TRUE(loop.PumpUntil([&] {
		return SizeOf(got) == 9728000 + 54321 && std::system(("cmp -s '" + got + "' '" + path + "'").c_str()) == 0;
	}, WAIT_MS)) << ReadFileBytes(dirB + "/logfile");
	b.Stop();
	loop.Pump(0);
	EXPECT_EQ(0, a.Stop()) << a.Output();
	server.Stop();
}

TEST(ServerProgram, ServerListFetchAndServerLinkFillServerMet)
{
	const std::vector<tolvo_test::DestinationPair> keys = tolvo_test::LoadDestinations();
	ASSERT_GE(keys.size(), 6u);
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	tolvo_test::HttpProxyDouble proxy;
	ASSERT_TRUE(proxy.Start());
	const std::string url = "http://lists.i2p/server.met";
	proxy.Serve(url, ServerMet({{keys[3].pub, "listed one"}, {keys[4].pub, "listed two"}}));

	TempDir dir;
	const std::string config = dir.File("node");
	Configure(config, bridge.Port(), "carol", "I2PProxyPort=" + std::to_string(proxy.Port()) + "\n");
	// Nothing to connect to: the node is given its servers while it runs.
	WriteFileBytes(config + "/ED2KLinks",
		"ed2k://|serverlist|" + url + "|/\ned2k://|server|" + keys[5].pub + "|4661|/\n");
	tolvo_test::NodeProcess node(TOLVO_BINARY, config, {}, PatienceLimit);
	ASSERT_TRUE(node.WaitForLog("Finished downloading the server list from " + url)) << node.Log() << node.Output();
	ASSERT_TRUE(node.WaitForLog("Server added: Server at [" + keys[5].pub + "]")) << node.Log();
	// The list asked for while the one the node fetches at its first start
	// (its list was empty) may still run.
	const std::vector<std::string> requests = proxy.RequestLines();
	EXPECT_NE(std::find(requests.begin(), requests.end(), "GET " + url + " HTTP/1.0"), requests.end());
	EXPECT_EQ(0, node.Stop()) << node.Output();

	// Saved at the latest when the node stops: all three, the list's with
	// their names; the fetched file is gone.
	const std::string met = ReadFileBytes(config + "/server.met");
	ASSERT_GE(met.size(), 5u);
	EXPECT_EQ(static_cast<uint8_t>(met[0]), 0xE0);
	EXPECT_EQ(met.substr(1, 4), std::string("\x03\x00\x00\x00", 4));
	for (int i : {3, 4, 5}) {
		EXPECT_NE(met.find(RawDestination(keys[i].pub)), std::string::npos) << i;
	}
	EXPECT_NE(met.find("listed two"), std::string::npos);
	EXPECT_LT(SizeOf(config + "/server.met.download"), 0);
}

} // namespace
