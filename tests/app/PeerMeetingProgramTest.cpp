// Two node processes (the built program) on the SAM bridge emulator that
// meet over an eD2k stream, B downloading from A:
// - with Kademlia on and no contacts at all, each bootstraps Kademlia from
//   the datagram destination the other names in its hello, and both end
//   with the other in their routing tree (written to nodes.dat at exit);
// - when A is itself downloading the file B asks it for, A takes B as a
//   source of that download and asks B for it.
// Only loopback is used.
#include "base/I2PAddress.h"
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

const std::chrono::seconds Patience(240);

using Node = tolvo_test::PatientNode<Patience>;

// Bytes of one nodes.dat record and of the header (version 2).
constexpr size_t NODES_RECORD_SIZE = 1 + 16 + CI2PAddress::RAW_SIZE + 4 + 4 + 1;
constexpr size_t NODES_HEADER_SIZE = 12;

// The raw UDP destinations a nodes.dat of version 2 holds.
std::vector<std::string> ContactDestinations(const std::string& nodes)
{
	std::vector<std::string> found;
	if (nodes.size() < NODES_HEADER_SIZE || nodes.compare(0, 8, std::string("\0\0\0\0\2\0\0\0", 8)) != 0) {
		return found;
	}
	for (size_t at = NODES_HEADER_SIZE; at + NODES_RECORD_SIZE <= nodes.size(); at += NODES_RECORD_SIZE) {
		found.push_back(nodes.substr(at + 1 + 16, CI2PAddress::RAW_SIZE));
	}
	return found;
}

std::string RawOf(const std::string& destinationText)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	CI2PAddress(wxString::FromUTF8(destinationText.c_str())).CopyRawDestination(raw);
	return std::string(reinterpret_cast<const char*>(raw), sizeof(raw));
}

std::string LinkOf(const std::string& name, size_t size, const std::string& ed2k, const std::string& source)
{
	std::string link = "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + ed2k + "|/";
	if (!source.empty()) {
		link += "|sources," + source + "|/";
	}
	return link + "\n";
}

bool Hashed(const std::string& dir, const std::string& name)
{
	return ReadFileBytes(dir + "/known.met").find(name) != std::string::npos;
}

TEST(PeerMeetingProgram, NodesMeetingOverEd2kJoinKademliaThroughEachOther)
{
	SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<DestinationPair> pairs = LoadDestinations();
	ASSERT_GE(pairs.size(), 4u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	const std::string shared = dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	// Kademlia starts by itself with an empty routing tree and no nodes.dat;
	// no server is asked.
	const std::string kad = "ConnectToKad=1\nConnectToED2K=0\nNewVersionCheck=0\nVerboseDebug=1\n"
							"[Debug]\nCat_Kademlia Main Thread=1\nCat_Kademlia Routing=1\n";
	ConfigureNode(dirA, bridge.Port(), KeyLine("tcpPrivKey", pairs[0].priv) + KeyLine("udpPrivKey", pairs[2].priv),
		"Nick=alice\n" + kad, true);
	ConfigureNode(dirB, bridge.Port(), KeyLine("tcpPrivKey", pairs[1].priv) + KeyLine("udpPrivKey", pairs[3].priv),
		"Nick=bobby\n" + kad, true);
	WriteFileBytes(dirA + "/shareddir.dat", shared + "\n");
	const size_t size = 300000;
	const std::string path = shared + "/met.bin";
	ASSERT_TRUE(WriteFileBytes(path, RandomBytes(size, 5)));
	const std::string ed2k = Ed2kHashOf(path);
	ASSERT_EQ(32u, ed2k.size());

	Node a(dirA);
	ASSERT_TRUE(WaitFor([&] { return Hashed(dirA, "met.bin"); }, Patience)) << a.Log();
	ASSERT_TRUE(a.WaitForLog("Starting Kademlia")) << a.Log();
	WriteFileBytes(dirB + "/ED2KLinks", LinkOf("met.bin", size, ed2k, pairs[0].pub));
	Node b(dirB);

	// Each bootstraps from the other's hello and takes the other as contact.
	EXPECT_TRUE(a.WaitForLog("Bootstrap requested to ")) << a.Log();
	EXPECT_TRUE(b.WaitForLog("Bootstrap requested to ")) << b.Log();
	EXPECT_TRUE(a.WaitForLog("Kademlia Routing: Added contact")) << a.Log();
	EXPECT_TRUE(b.WaitForLog("Kademlia Routing: Added contact")) << b.Log();
	// The file came over the same meeting.
	const std::string got = dirB + "/Incoming/met.bin";
	EXPECT_TRUE(WaitFor([&] { return SizeOf(got) == static_cast<off_t>(size) && SameBytes(got, path); }, Patience))
		<< b.Log();

	EXPECT_EQ(0, a.Stop()) << a.Output();
	EXPECT_EQ(0, b.Stop()) << b.Output();
	// Each kept the other's datagram destination.
	const std::vector<std::string> ofA = ContactDestinations(ReadFileBytes(dirA + "/nodes.dat"));
	const std::vector<std::string> ofB = ContactDestinations(ReadFileBytes(dirB + "/nodes.dat"));
	EXPECT_EQ(std::vector<std::string>{RawOf(pairs[3].pub)}, ofA) << ReadFileBytes(dirA + "/logfile");
	EXPECT_EQ(std::vector<std::string>{RawOf(pairs[2].pub)}, ofB) << ReadFileBytes(dirB + "/logfile");
	bridge.Stop();
}

TEST(PeerMeetingProgram, ANodeAskingForAFileWeDownloadBecomesItsSource)
{
	SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<DestinationPair> pairs = LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	const std::string debug = "VerboseDebug=1\n[Debug]\nCat_ED2k Client=1\nCat_Local Client Protocol=1\n";
	ConfigureNode(dirA, bridge.Port(), KeyLine("tcpPrivKey", pairs[0].priv), "Nick=alice\n" + debug);
	ConfigureNode(dirB, bridge.Port(), KeyLine("tcpPrivKey", pairs[1].priv), "Nick=bobby\n" + debug);
	// A file of two parts that nobody has: A knows no source of it; B
	// knows A.
	const size_t size = 2 * 9728000 + 4000;
	const std::string ed2k = "0123456789ABCDEF0123456789ABCDEF";
	WriteFileBytes(dirA + "/ED2KLinks", LinkOf("wanted.bin", size, ed2k, std::string()));
	Node a(dirA);
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log();
	ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(dirA + "/Temp/001.part.met").size() > 0; }, Patience)) << a.Log();
	WriteFileBytes(dirB + "/ED2KLinks", LinkOf("wanted.bin", size, ed2k, pairs[0].pub));
	Node b(dirB);

	// B asks A for the file; A, having no source before, asks B back (the
	// request of the two family members: "OP_MULTIPACKET_EXT (|RFNM|...)",
	// not A's answer "OP_MULTIPACKETANSWER").
	const std::string request = "Local Client: OP_MULTIPACKET_EXT (";
	const std::string toB = ") to " + pairs[1].pub + "\n";
	EXPECT_TRUE(WaitFor([&] {
		const std::string log = a.Log();
		const size_t ask = log.find(request);
		return ask != std::string::npos && log.find(toB, ask) == log.find('\n', ask) + 1 - toB.size();
	}, Patience)) << a.Log() << b.Log();
	EXPECT_EQ(0, b.Stop()) << b.Output();
	EXPECT_EQ(0, a.Stop()) << a.Output();
	bridge.Stop();
}

} // namespace
