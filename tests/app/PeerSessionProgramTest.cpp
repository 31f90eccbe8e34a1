// Two headless nodes, each the built program in its own process, on the SAM
// bridge emulator: node B is given node A's stream destination as the
// source of an ed2k link, opens a stream to A, and the two exchange hello
// and hello answer; each recognises the other's user hash, destination and
// software. Both end cleanly (under the sanitizers a leak fails the exit).
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tolvo_test;

const std::chrono::seconds PatienceLimit(90);

template <typename Condition>
bool WaitUntil(Condition condition)
{
	return tolvo_test::WaitFor(condition, PatienceLimit);
}

using Node = tolvo_test::PatientNode<PatienceLimit>;

// The node's settings: the bridge, a nickname, its stream key when given,
// and the peer debug lines shown.
void Configure(const std::string& dir, uint16_t port, const std::string& nick, const std::string& tcpKey)
{
	ConfigureNode(dir, port, KeyLine("tcpPrivKey", tcpKey), "Nick=" + nick + "\nVerboseDebug=1\n[Debug]\nCat_ED2k Client=1\n");
}

// The code a destination's log lines show: its first four raw bytes.
std::string CodeOf(const std::string& destination)
{
	uint8_t raw[4] = {};
	static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";
	uint32_t bits = 0;
	for (int i = 0; i < 8; ++i) {
		bits = (bits << 6) | static_cast<uint32_t>(alphabet.find(destination[i]));
		if (i == 3) {
			raw[0] = bits >> 16;
			raw[1] = (bits >> 8) & 0xFF;
			raw[2] = bits & 0xFF;
			bits = 0;
		}
	}
	raw[3] = bits >> 16;
	char text[16];
	std::snprintf(text, sizeof(text), "%x", raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24));
	return text;
}

TEST(PeerSessionProgram, TwoNodesSayHelloAndRecogniseEachOther)
{
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	Configure(dirA, bridge.Port(), "alice", pairs[0].priv);
	Configure(dirB, bridge.Port(), "bobby", "");

	Node a(dirA, {});
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();
	const std::string link = "ed2k://|file|peer.bin|100000|31D6CFE0D16AE931B73C59D7E0C089C0|sources," + pairs[0].pub + "|/";
	// The link waits in the node's link file, which its download queue
	// reads once a second (links given on the command line lose their
	// sources on the way there).
	tolvo_test::WriteFileBytes(dirB + "/ED2KLinks", link + "\n");
	Node b(dirB, {});
	ASSERT_TRUE(b.WaitForLog("Connection to the underlying I2P network successful")) << b.Log() << b.Output();

	// B asks the link's source, A takes the stream, the hellos cross.
	ASSERT_TRUE(b.WaitForLog("ED2k Client: Trying to connect to ")) << b.Log();
	ASSERT_TRUE(a.WaitForLog("ED2k Client: Accepted connection from ")) << a.Log();
	ASSERT_TRUE(a.WaitForLog("ED2k Client: Hello answered: Client bobby on Dest: ")) << a.Log();
	ASSERT_TRUE(b.WaitForLog("ED2k Client: Hello answer received: Client alice on Dest: ")) << b.Log();

	const std::string hashA = UserHashOf(dirA);
	const std::string hashB = UserHashOf(dirB);
	ASSERT_EQ(32u, hashA.size());
	ASSERT_EQ(32u, hashB.size());
	const std::string codeA = CodeOf(pairs[0].pub);
	// Each side knows the other under its user hash and destination code,
	// as this software in this version.
	EXPECT_NE(std::string::npos, a.Log().find(" using Tolvo SVN  v2.3.2 Tolvo SVN  (user hash " + hashB + ", dest code "))
		<< a.Log();
	EXPECT_NE(std::string::npos,
		b.Log().find(" using Tolvo SVN  v2.3.2 Tolvo SVN  (user hash " + hashA + ", dest code " + codeA + ")"))
		<< b.Log();

	EXPECT_EQ(0, a.Stop()) << a.Output();
	EXPECT_EQ(0, b.Stop()) << b.Output();
}

// The oracle: a peer written in Python from the byte layouts alone.
TEST(PeerSessionProgram, OutsidePeerFromTheByteLayoutsIsAnsweredAndHostileStreamsClosed)
{
	const std::string script = std::string(TOLVO_TEST_DATA_DIR) + "/../../app/peer_hello_oracle.py";
	if (std::system("python3 --version > /dev/null 2>&1") != 0) {
		const char* ci = std::getenv("CI");
		if (ci == nullptr || std::string(ci) != "true") {
			GTEST_SKIP() << "python3 is needed for the outside peer";
		}
		FAIL() << "python3 is needed for the outside peer";
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	Configure(dirA, bridge.Port(), "alice", pairs[0].priv);
	Node a(dirA, {});
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();

	const std::string command = "python3 '" + script + "' " + std::to_string(bridge.Port()) + " " + pairs[0].pub
		+ " alice " + UserHashOf(dirA) + " 2>&1";
	FILE* run = ::popen(command.c_str(), "r");
	ASSERT_NE(nullptr, run);
	std::string output;
	char buffer[512];
	while (std::fgets(buffer, sizeof(buffer), run)) {
		output += buffer;
	}
	const int status = ::pclose(run);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
	EXPECT_TRUE(a.WaitForLog("ED2k Client: Hello answered: Client oracle on Dest: ")) << a.Log();
	EXPECT_EQ(0, a.Stop()) << a.Output();
}

} // namespace
