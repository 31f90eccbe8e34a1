// Five headless nodes, each the built program in its own process, form a
// Kademlia network over the SAM bridge emulator: node A starts with no
// contacts, the four others start from a nodes.dat that holds A alone (as
// A's own record would be written). Every datagram passes the nodes' client
// UDP sockets, obfuscated and, when large, packed. Each node ends with
// contacts in its routing tree, and its ordered shutdown writes them to
// nodes.dat. Only loopback is used.
#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/MemFileBytes.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

const std::chrono::seconds Patience(240);

// Bytes of one nodes.dat record: version, id, destination, key, key code,
// verified flag.
constexpr size_t NODES_RECORD_SIZE = 1 + 16 + CI2PAddress::RAW_SIZE + 4 + 4 + 1;
constexpr size_t NODES_HEADER_SIZE = 12;

// A's Kademlia id in the stream form of the files (four little-endian words).
const uint32_t ID_WORDS[4] = {0x8C31A0F2u, 0x13579BDFu, 0x2468ACE0u, 0x0F1E2D3Cu};

void Configure(const std::string& dir, uint16_t port, const std::string& udpKey)
{
	ConfigureNode(dir, port, KeyLine("udpPrivKey", udpKey),
		"ConnectToKad=1\nConnectToED2K=0\nNewVersionCheck=0\nVerboseDebug=1\n"
		"[Debug]\nCat_Kademlia Routing=1\nCat_Kademlia Main Thread=1\nCat_Client Kademlia UDP=1\n",
		true);
}

// The number of contacts a nodes.dat of version 2 holds, -1 when it is not
// one.
long ContactsIn(const std::string& nodes)
{
	if (nodes.size() < NODES_HEADER_SIZE || nodes.compare(0, 8, std::string("\0\0\0\0\2\0\0\0", 8)) != 0) {
		return -1;
	}
	const uint32_t count = uint8_t(nodes[8]) | uint32_t(uint8_t(nodes[9])) << 8 | uint32_t(uint8_t(nodes[10])) << 16
		| uint32_t(uint8_t(nodes[11])) << 24;
	return nodes.size() == NODES_HEADER_SIZE + count * NODES_RECORD_SIZE ? long(count) : -1;
}

size_t CountOf(const std::string& text, const std::string& part)
{
	size_t count = 0;
	for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
		++count;
	}
	return count;
}

using Node = tolvo_test::PatientNode<Patience>;

} // namespace

TEST(KadNetworkProgram, FiveNodesJoinFromOneNodesDatAndSaveTheirContacts)
{
	tolvo_test::SamBridgeEmulator bridge;
	// As i2pd: no datagram comes back to its sender, and the first one to a
	// destination not yet known is lost.
	tolvo_test::SamFaults router;
	router.loseFirstDatagram = true;
	bridge.SetFaults(router);
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	tolvo_test::TempDir dir;
	const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
	std::vector<std::string> dirs;
	for (const std::string& name : names) {
		dirs.push_back(dir.File(name));
	}
	Configure(dirs[0], bridge.Port(), pairs[0].priv);
	WriteFileBytes(dirs[0] + "/preferencesKad.dat", KadPreferencesOf(ID_WORDS));
	for (size_t i = 1; i < dirs.size(); ++i) {
		Configure(dirs[i], bridge.Port(), "");
		WriteFileBytes(dirs[i] + "/nodes.dat", NodesDatOf(pairs[0].pub, ID_WORDS));
	}

	std::vector<std::unique_ptr<Node>> nodes;
	nodes.emplace_back(new Node(dirs[0]));
	ASSERT_TRUE(nodes[0]->WaitForLog("Starting Kademlia")) << nodes[0]->Log() << nodes[0]->Output();
	for (size_t i = 1; i < dirs.size(); ++i) {
		nodes.emplace_back(new Node(dirs[i]));
		ASSERT_TRUE(nodes[i]->WaitForLog("Read 1 Kad contact")) << nodes[i]->Log() << nodes[i]->Output();
	}
	// Every node hears from the network: A from the newcomers, they from A.
	for (size_t i = 0; i < nodes.size(); ++i) {
		EXPECT_TRUE(nodes[i]->WaitForLog("Connected to Kad (ok)")) << names[i] << "\n" << nodes[i]->Log();
		// The log tells the start and the connection, and no stop that did
		// not happen.
		const std::string log = nodes[i]->Log();
		const size_t started = log.find("Kad started.");
		EXPECT_NE(std::string::npos, started) << names[i] << "\n" << log;
		EXPECT_LT(started, log.find("Connected to Kad (ok)")) << names[i] << "\n" << log;
		EXPECT_EQ(std::string::npos, log.find("Kad stopped.")) << names[i] << "\n" << log;
	}
	// Each newcomer reached A: A's tree takes all four.
	EXPECT_TRUE(tolvo_test::WaitFor([&] { return CountOf(nodes[0]->Log(), "Kademlia Routing: Added contact") >= 4; },
		Patience)) << nodes[0]->Log();

	for (size_t i = 0; i < nodes.size(); ++i) {
		EXPECT_EQ(0, nodes[i]->Stop()) << names[i] << "\n" << nodes[i]->Output();
	}
	for (size_t i = 0; i < nodes.size(); ++i) {
		const std::string log = ReadFileBytes(dirs[i] + "/logfile");
		EXPECT_NE(std::string::npos, log.find("Stopping Kademlia")) << names[i];
		EXPECT_LT(log.find("Stopping Kademlia"), log.find("Kad stopped.")) << names[i] << "\n" << log;
		const long saved = ContactsIn(ReadFileBytes(dirs[i] + "/nodes.dat"));
		EXPECT_GE(saved, i == 0 ? 4 : 1) << names[i] << "\n" << log;
	}
	bridge.Stop();
}
