// Node processes (the built program) through real I2P routers: a private
// network of three Debian i2pd 2.45 routers comes up from nothing inside a
// network namespace that holds only loopback (support/PrivateI2PNetwork.h),
// and the nodes and clients of the test run in the same namespace with
// zero-hop tunnels on the bridges of r2 and r3.
// - Two nodes, one on each bridge, move a 12.5 MiB file: it arrives in the
//   downloader's incoming folder byte for byte (cmp), under the ed2k hash
//   rhash gives for the sharer's copy.
// - Four nodes join Kademlia from one contact; a keyword search started
//   over External Connections (the Python client of tests/ec) finds the
//   file one of them published, and the download that follows takes its
//   source from Kademlia and ends byte for byte.
// Each test brings up its own network in its own namespace, so the two may
// run at the same time. A bring-up takes about 25 s; every node then needs
// about 40 s for its two sessions (i2pd answers each SESSION CREATE after
// 20 s); the Kademlia nodes connect a minute after that. The file's words
// are published once the source's store search has ended. A datagram from a
// session to its own destination does not come back through i2pd, so the
// sharing node's own index answers its store search inside the node; the
// search ends when every node asked has answered. The file test takes about
// a minute and a half, the search test about three. The timings go to the
// output and to the test's properties.
//
// It needs i2pd, "ip netns" and root: without them it is skipped, except
// under CI (CI=true), where it fails.
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/NodeProcess.h"
#include "support/PrivateI2PNetwork.h"
#include "support/ProgramHelpers.h"
#include "support/SkipOrFail.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_test;
using Clock = std::chrono::steady_clock;

const std::chrono::seconds Patience(180);
using Node = tolvo_test::PatientNode<Patience>;

const char* const READY = "Connection to the underlying I2P network successful";

// The EC password of the searching node, and its MD5 as tolvo.conf keeps it.
const char* const EC_PASSWORD = "secret";
const char* const EC_PASSWORD_MD5 = "5ebe2294ecd0e0f08eab7690d2a6ee69";

// The Kademlia nodes' ids in the stream form of the files; the first is the
// sharing node's.
const uint32_t ID_WORDS[4][4] = {
	{0x8C31A0F2u, 0x13579BDFu, 0x2468ACE0u, 0x0F1E2D3Cu},
	{0x1B2C3D4Eu, 0x5F607182u, 0x93A4B5C6u, 0xD7E8F901u},
	{0x4A5B6C7Du, 0x8E9FA0B1u, 0xC2D3E4F5u, 0x06172839u},
	{0xE1D2C3B4u, 0xA5968778u, 0x695A4B3Cu, 0x2D1E0F00u},
};

// nodes.dat (version 2) holding every other node of the test.
std::string NodesDatOfOthers(const std::vector<DestinationPair>& pairs, size_t self, size_t count)
{
	constexpr size_t HEADER = 12;
	std::string records;
	uint32_t contacts = 0;
	for (size_t i = 0; i < count; ++i) {
		if (i != self) {
			records += NodesDatOf(pairs[i].pub, ID_WORDS[i]).substr(HEADER);
			++contacts;
		}
	}
	std::string header = NodesDatOf(pairs[0].pub, ID_WORDS[0]).substr(0, HEADER);
	for (int i = 0; i < 4; ++i) {
		header[8 + i] = static_cast<char>((contacts >> (8 * i)) & 0xFF);
	}
	return header + records;
}

double Seconds(Clock::time_point since)
{
	return std::chrono::duration<double>(Clock::now() - since).count();
}

// The namespace, the routers and the test's folder; the routers stop and the
// namespace goes when the test ends, however it ends.
class RouterNetworkProgram : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (std::system("command -v rhash >/dev/null 2>&1") != 0 || std::system("command -v cmp >/dev/null 2>&1") != 0
			|| std::system("python3 --version >/dev/null 2>&1") != 0) {
			TOLVO_SKIP_OR_FAIL("rhash, cmp and python3 are needed to check the transferred files");
		}
		const RouterTools tools = FindRouterTools();
		if (!tools.missing.empty()) {
			TOLVO_SKIP_OR_FAIL(tools.missing);
		}
		m_start = Clock::now();
		m_namespace = std::make_unique<LoopbackNamespace>("routers");
		if (!m_namespace->Ok()) {
			TOLVO_SKIP_OR_FAIL("ip netns is not permitted here: " << m_namespace->Error());
		}
		std::string shown;
		ASSERT_TRUE(m_namespace->HoldsOnlyLoopback(&shown)) << "the namespace holds more than loopback:\n" << shown;
		ASSERT_TRUE(m_namespace->Enter()) << m_namespace->Error();
		m_network = std::make_unique<PrivateI2PNetwork>(tools.i2pd, m_dir.File("routers"), TOLVO_I2PD_SHIM);
		::mkdir(m_dir.File("routers").c_str(), 0700);
		const bool up = m_network->Start();
		Timing("network_ready_s", Seconds(m_start));
		ASSERT_TRUE(up) << m_network->Report() << m_network->Logs();
		std::printf("%s", m_network->Report().c_str());
	}

	void TearDown() override
	{
		m_network.reset();
		m_namespace.reset();
	}

	void Timing(const char* key, double seconds)
	{
		char text[32];
		std::snprintf(text, sizeof(text), "%.1f", seconds);
		RecordProperty(key, text);
		std::printf("[timing] %s = %s\n", key, text);
		std::fflush(stdout);
	}

	void ConfigureNode(const std::string& dir, int bridge, const std::string& i2pLines, const std::string& extra,
		bool connects = false)
	{
		tolvo_test::ConfigureNode(dir, m_network->BridgePort(bridge), i2pLines,
			"NewVersionCheck=0\nVerboseDebug=1\n" + extra, connects);
	}

	// What the routers did, for a failure's message.
	std::string RouterLogs()
	{
		if (!m_network) {
			return std::string();
		}
		m_network->AllRunning();
		return "\n" + m_network->Report() + m_network->Logs();
	}

	Clock::time_point m_start;
	TempDir m_dir;
	std::unique_ptr<LoopbackNamespace> m_namespace;
	std::unique_ptr<PrivateI2PNetwork> m_network;
};

TEST_F(RouterNetworkProgram, FileMovesByteIdenticalBetweenNodesOnTwoRouters)
{
	const std::vector<DestinationPair> pairs = LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	const std::string dirA = m_dir.File("a");
	const std::string dirB = m_dir.File("b");
	const std::string shared = m_dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	const std::string name = "through the routers.bin";
	const size_t size = 12 * 1024 * 1024 + 512 * 1024;
	const std::string original = shared + "/" + name;
	WriteFileBytes(original, RandomBytes(size, 21));
	const std::string hash = Ed2kHashOf(original);
	ASSERT_EQ(32u, hash.size());

	ConfigureNode(dirA, 0, KeyLine("tcpPrivKey", pairs[0].priv), "Nick=alice\nMaxUpload=0\n");
	ConfigureNode(dirB, 1, "", "Nick=bobby\n[Debug]\nCat_ED2k Client=1\n");
	WriteFileBytes(dirA + "/shareddir.dat", shared + "\n");

	// Both come up at once, each on its own router.
	const auto nodesStart = Clock::now();
	Node a(dirA);
	Node b(dirB);
	ASSERT_TRUE(a.WaitForLog(READY)) << a.Log() << a.Output() << RouterLogs();
	ASSERT_TRUE(b.WaitForLog(READY)) << b.Log() << b.Output() << RouterLogs();
	Timing("nodes_on_i2p_s", Seconds(nodesStart));
	ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(dirA + "/known.met").find(name) != std::string::npos; }, Patience))
		<< a.Log();

	// The running node takes the link from its ED2KLinks file.
	const auto handOver = Clock::now();
	WriteFileBytes(dirB + "/ED2KLinks", "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + hash
			+ "|/|sources," + pairs[0].pub + "|/\n");
	const std::string got = dirB + "/Incoming/" + name;
	EXPECT_TRUE(WaitFor([&] { return SizeOf(got) == static_cast<off_t>(size) && SameBytes(got, original); }, Patience))
		<< b.Log() << "\nA:\n" << a.Log() << RouterLogs();
	Timing("transfer_s", Seconds(handOver));
	EXPECT_EQ(hash, Ed2kHashOf(got));
	EXPECT_NE(std::string::npos, b.Log().find("Hello answer received: Client alice")) << b.Log();
	EXPECT_TRUE(m_network->AllRunning()) << RouterLogs();
	EXPECT_EQ(0, a.Stop()) << a.Output();
	EXPECT_EQ(0, b.Stop()) << b.Output();
	Timing("test_s", Seconds(m_start));
}

TEST_F(RouterNetworkProgram, KeywordSearchOverECFindsAndDownloadsAFileThroughKademlia)
{
	const std::vector<DestinationPair> pairs = LoadDestinations();
	ASSERT_GE(pairs.size(), 4u);
	const char* const fileName = "routerprobe lighthouse marmalade.bin";
	const char* const words = "lighthouse marmalade";
	const size_t size = 3 * 1024 * 1024 + 777;
	const std::string shared = m_dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	const std::string original = shared + "/" + fileName;
	WriteFileBytes(original, RandomBytes(size, 22));
	const std::string hash = Ed2kHashOf(original);
	ASSERT_EQ(32u, hash.size());

	// A shares, B searches over EC, C and D make the network larger; A and
	// D on r2, B and C on r3. They all start at once, each from a nodes.dat
	// that holds the others. Through real routers the first datagram to a
	// destination is lost: with A alone known, A could miss its first self
	// lookup (a minute after its start), and it publishes only once a self
	// lookup was answered.
	const std::vector<std::string> names = {"a", "b", "c", "d"};
	const int bridges[] = {0, 1, 1, 0};
	const std::string kad = "ConnectToKad=1\nConnectToED2K=0\nMaxUpload=60000\n";
	const std::string debug = "[Debug]\nCat_Kademlia Main Thread=1\nCat_Kademlia Search=1\nCat_Kademlia Indexing=1\n"
							  "Cat_Kademlia Publishing=1\nCat_ED2k Client=1\n";
	const uint16_t ecPort = FreePort();
	ASSERT_NE(0, ecPort);
	std::vector<std::string> dirs;
	for (size_t i = 0; i < names.size(); ++i) {
		dirs.push_back(m_dir.File(names[i]));
		const std::string ec = i == 1 ? "[ExternalConnect]\nAcceptExternalConnections=1\nECAddress=\nECPort="
				+ std::to_string(ecPort) + "\nECPassword=" + EC_PASSWORD_MD5 + "\n[Pexil]\n"
									  : std::string();
		ConfigureNode(dirs[i], bridges[i], KeyLine("udpPrivKey", pairs[i].priv),
			kad + (i == 0 ? "Nick=alice\n" : "Nick=node" + names[i] + "\n") + ec + debug, true);
		WriteFileBytes(dirs[i] + "/preferencesKad.dat", KadPreferencesOf(ID_WORDS[i]));
		WriteFileBytes(dirs[i] + "/nodes.dat", NodesDatOfOthers(pairs, i, names.size()));
	}

	WriteFileBytes(dirs[0] + "/shareddir.dat", shared + "\n");
	const auto nodesStart = Clock::now();
	std::vector<std::unique_ptr<Node>> nodes;
	for (const std::string& dir : dirs) {
		nodes.emplace_back(new Node(dir));
	}
	Node& a = *nodes[0];
	Node& b = *nodes[1];
	for (size_t i = 0; i < nodes.size(); ++i) {
		ASSERT_TRUE(nodes[i]->WaitForLog(READY)) << names[i] << "\n" << nodes[i]->Log() << RouterLogs();
	}
	Timing("nodes_on_i2p_s", Seconds(nodesStart));
	for (size_t i = 0; i < nodes.size(); ++i) {
		EXPECT_TRUE(nodes[i]->WaitForLog("Connected to Kad (ok)")) << names[i] << "\n" << nodes[i]->Log();
	}
	Timing("kad_connected_s", Seconds(nodesStart));
	// A publishes the source first; the file's words follow once that store
	// search has ended (see above).
	ASSERT_TRUE(WaitFor([&] { return a.Log().find("Start publishing keyword 'lighthouse'") != std::string::npos; },
		std::chrono::seconds(360)))
		<< a.Log() << RouterLogs();
	Timing("keyword_published_s", Seconds(nodesStart));

	const auto searchStart = Clock::now();
	const std::string script = std::string(TOLVO_TEST_DATA_DIR) + "/../../ec/ec_kad_search.py";
	int exitCode = -1;
	const std::string output = RunCommand("python3 '" + script + "' " + std::to_string(ecPort) + " " + EC_PASSWORD
			+ " '" + words + "' " + hash + " 150 2>&1",
		&exitCode);
	ASSERT_EQ(0, exitCode) << output << "\nB:\n" << b.Log() << "\nA:\n" << a.Log() << RouterLogs();
	EXPECT_NE(std::string::npos, output.find("DOWNLOADING " + hash + " " + std::to_string(size) + " " + fileName))
		<< output;
	Timing("search_found_s", Seconds(searchStart));

	const std::string got = dirs[1] + "/Incoming/" + fileName;
	EXPECT_TRUE(WaitFor([&] { return SizeOf(got) == static_cast<off_t>(size) && SameBytes(got, original); }, Patience))
		<< b.Log() << "\nA:\n" << a.Log() << RouterLogs();
	Timing("downloaded_s", Seconds(searchStart));
	EXPECT_EQ(hash, Ed2kHashOf(got));
	// The source came from a Kademlia source search.
	EXPECT_NE(std::string::npos, b.Log().find("Kademlia Search: Search result sources (type 1)")) << b.Log();
	EXPECT_NE(std::string::npos, b.Log().find("Hello answer received: Client alice")) << b.Log();
	EXPECT_TRUE(m_network->AllRunning()) << RouterLogs();
	for (size_t i = 0; i < nodes.size(); ++i) {
		EXPECT_EQ(0, nodes[i]->Stop()) << names[i] << "\n" << nodes[i]->Output();
	}
	Timing("test_s", Seconds(m_start));
}

} // namespace
