// Kademlia searches end to end between node processes: five headless nodes
// (the built program, each in its own process) form a Kademlia network over
// the SAM bridge emulator from one nodes.dat. Node A shares a file with a
// distinctive name and publishes it (source entry, then keyword entries);
// node B runs a Kademlia keyword search through its EC server, driven by the
// independent Python client of tests/ec, and downloads the hit. B never
// learns A's destination from anything but Kademlia: the download's source
// comes from a Kademlia source search, and the file arrives byte for byte
// (cmp) under the hash rhash gives. The nodes' indexes are written to
// src_index.dat and key_index.dat when they stop and read back at the next
// start. Only loopback is used.
#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/MemFileBytes.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/SkipOrFail.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tolvo_test;

const std::chrono::seconds Patience(240);

// The EC password of B, and its MD5 as tolvo.conf keeps it.
const char* const EC_PASSWORD = "secret";
const char* const EC_PASSWORD_MD5 = "5ebe2294ecd0e0f08eab7690d2a6ee69";

// The shared file and the words B searches for.
const char* const FILE_NAME = "kadprobe lighthouse marmalade.bin";
const char* const SEARCH_WORDS = "lighthouse marmalade";
const size_t FILE_SIZE = 3 * 1024 * 1024 + 777;

// A's Kademlia id in the stream form of the files (four little-endian words).
const uint32_t ID_WORDS[4] = {0x8C31A0F2u, 0x13579BDFu, 0x2468ACE0u, 0x0F1E2D3Cu};

void Configure(const std::string& dir, uint16_t port, const std::string& udpKey, const std::string& extra)
{
	ConfigureNode(dir, port, KeyLine("udpPrivKey", udpKey),
		"ConnectToKad=1\nConnectToED2K=0\nNewVersionCheck=0\nVerboseDebug=1\nMaxUpload=60000\n" + extra
			+ "[Debug]\nCat_Kademlia Main Thread=1\nCat_Kademlia Search=1\nCat_Kademlia Indexing=1\n"
			  "Cat_Kademlia Publishing=1\nCat_KnownFileList=1\nCat_ED2k Client=1\n",
		true);
}

using Node = tolvo_test::PatientNode<Patience>;

} // namespace

TEST(KadSearchProgram, KeywordSearchFindsAPublishedFileWhoseKadSourceDownloadsIt)
{
	if (std::system("command -v rhash >/dev/null 2>&1") != 0 || std::system("command -v cmp >/dev/null 2>&1") != 0
		|| std::system("python3 --version >/dev/null 2>&1") != 0) {
		TOLVO_SKIP_OR_FAIL("rhash, cmp and python3 are needed for the Kademlia search run");
	}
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
	const std::string shared = dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	const std::string original = shared + "/" + FILE_NAME;
	WriteFileBytes(original, RandomBytes(FILE_SIZE, 11));
	const std::string hash = Ed2kHashOf(original);
	ASSERT_EQ(32u, hash.size());

	Configure(dirs[0], bridge.Port(), pairs[0].priv, "Nick=alice\n");
	WriteFileBytes(dirs[0] + "/preferencesKad.dat", KadPreferencesOf(ID_WORDS));
	WriteFileBytes(dirs[0] + "/shareddir.dat", shared + "\n");
	const uint16_t ecPort = FreePort();
	ASSERT_NE(0, ecPort);
	for (size_t i = 1; i < dirs.size(); ++i) {
		const std::string ec = i == 1 ? "[ExternalConnect]\nAcceptExternalConnections=1\nECAddress=\nECPort="
				+ std::to_string(ecPort) + "\nECPassword=" + EC_PASSWORD_MD5 + "\n[Pexil]\n"
									  : std::string();
		Configure(dirs[i], bridge.Port(), "", "Nick=node" + names[i] + "\n" + ec);
		WriteFileBytes(dirs[i] + "/nodes.dat", NodesDatOf(pairs[0].pub, ID_WORDS));
	}

	std::vector<std::unique_ptr<Node>> nodes;
	nodes.emplace_back(new Node(dirs[0]));
	ASSERT_TRUE(nodes[0]->WaitForLog("Starting Kademlia")) << nodes[0]->Log() << nodes[0]->Output();
	for (size_t i = 1; i < dirs.size(); ++i) {
		nodes.emplace_back(new Node(dirs[i]));
	}
	Node& a = *nodes[0];
	Node& b = *nodes[1];
	ASSERT_TRUE(tolvo_test::WaitFor(
		[&] { return ReadFileBytes(dirs[0] + "/known.met").find(FILE_NAME) != std::string::npos; }, Patience))
		<< a.Log();
	// The source entry goes first; its answered store search hands the
	// file's words to the keyword stream.
	ASSERT_TRUE(a.WaitForLog("Start publishing keyword 'lighthouse'")) << a.Log();

	const std::string script = std::string(TOLVO_TEST_DATA_DIR) + "/../../ec/ec_kad_search.py";
	int exitCode = -1;
	const std::string output = RunCommand("python3 '" + script + "' " + std::to_string(ecPort) + " " + EC_PASSWORD
			+ " '" + SEARCH_WORDS + "' " + hash + " 120 2>&1",
		&exitCode);
	ASSERT_EQ(0, exitCode) << output << "\nB:\n" << b.Log() << "\nA:\n" << a.Log();
	EXPECT_NE(std::string::npos,
		output.find("DOWNLOADING " + hash + " " + std::to_string(FILE_SIZE) + " " + FILE_NAME))
		<< output;

	const std::string got = dirs[1] + "/Incoming/" + FILE_NAME;
	EXPECT_TRUE(tolvo_test::WaitFor(
		[&] { return SizeOf(got) == static_cast<off_t>(FILE_SIZE) && SameBytes(got, original); }, Patience))
		<< b.Log();
	EXPECT_EQ(hash, Ed2kHashOf(got));
	// The source came from a Kademlia source search.
	EXPECT_NE(std::string::npos, b.Log().find("Kademlia Search: Search result sources (type 1)")) << b.Log();
	EXPECT_NE(std::string::npos, b.Log().find("Hello answer received: Client alice")) << b.Log();
	// Every datagram fitted what i2pd's bridge takes and passes on.
	const tolvo_test::SamCounters counters = bridge.Counters();
	EXPECT_EQ(0u, counters.datagramsTooBig);
	EXPECT_EQ(0u, counters.connectionsDeafened);
	EXPECT_GT(counters.datagramsDelivered, 0u);
	// No node sent a datagram to itself (its own index answers inside it),
	// and first datagrams to new destinations were lost on the way.
	EXPECT_EQ(0u, counters.datagramsToSelf);
	EXPECT_GT(counters.datagramsFirstLost, 0u);

	// A clean stop writes each node's index; the next start reads the same
	// entries back (none has expired yet). A's last keyword goes out 4 s
	// after its first; A's own index has taken it once A answered itself.
	const std::string lastKeyword = "Kademlia Publishing: Search ";
	ASSERT_TRUE(a.WaitForLog("Start publishing keyword 'marmalade'")) << a.Log();
	const std::string publishLog = a.Log();
	const size_t idAt = publishLog.rfind(lastKeyword, publishLog.find("Start publishing keyword 'marmalade'"));
	ASSERT_NE(std::string::npos, idAt);
	const std::string searchId = publishLog.substr(idAt + lastKeyword.size(),
		publishLog.find(':', idAt + lastKeyword.size()) - idAt - lastKeyword.size());
	EXPECT_TRUE(a.WaitForLog("Kademlia Publishing: #" + searchId + ": processPublishResult")) << a.Log();
	std::vector<std::string> written;
	for (size_t i = 0; i < nodes.size(); ++i) {
		EXPECT_EQ(0, nodes[i]->Stop()) << names[i] << "\n" << nodes[i]->Output();
		const std::string log = ReadFileBytes(dirs[i] + "/logfile");
		const size_t at = log.find("Kademlia Indexing: Wrote ");
		ASSERT_NE(std::string::npos, at) << names[i] << "\n" << log;
		written.push_back(log.substr(at + 25, log.find(" entries", at) - at - 25));
		EXPECT_EQ(0, ::access((dirs[i] + "/src_index.dat").c_str(), F_OK)) << names[i];
		EXPECT_EQ(0, ::access((dirs[i] + "/load_index.dat").c_str(), F_OK)) << names[i];
	}
	// A holds its own entries (a store search asks the own node first): the
	// source and the three keywords of the name.
	EXPECT_EQ("1 source, 3 keyword, and 0 load", written[0]);
	EXPECT_NE(std::string::npos, ReadFileBytes(dirs[0] + "/key_index.dat").find(FILE_NAME));
	nodes.clear();
	for (size_t i = 0; i < dirs.size(); ++i) {
		nodes.emplace_back(new Node(dirs[i]));
	}
	for (size_t i = 0; i < nodes.size(); ++i) {
		EXPECT_TRUE(nodes[i]->WaitForLog("Kademlia Indexing: Read " + written[i] + " entries"))
			<< names[i] << "\n" << nodes[i]->Log();
	}
	for (size_t i = 0; i < nodes.size(); ++i) {
		EXPECT_EQ(0, nodes[i]->Stop()) << names[i] << "\n" << nodes[i]->Output();
	}
	bridge.Stop();
}
