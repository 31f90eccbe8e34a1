// Two headless nodes, each the built program in its own process, on the SAM
// bridge emulator, identify each other with their keys: on the first run
// they exchange keys and signatures; with credits in clients.met (written
// here from the byte layout) each verifies the other against the stored key
// and applies the score ratio; after a restart of both, what the nodes
// saved themselves comes back.
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include "peers/ClientCreditsList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
	ConfigureNode(dir, port, KeyLine("tcpPrivKey", tcpKey),
		"Nick=" + nick + "\nVerboseDebug=1\n[Debug]\nCat_ED2k Client=1\nCat_Credits=1\n");
}

void PutLE(std::string& out, uint64_t value, int bytes)
{
	for (int i = 0; i < bytes; ++i) {
		out += static_cast<char>((value >> (8 * i)) & 0xFF);
	}
}

// The public key of the node in the folder, as its own key file gives it.
std::string PublicKeyOf(const std::string& dir)
{
	CClientCreditsList keys(wxString::FromUTF8(dir.c_str()));
	keys.LoadOrCreateKey();
	return std::string(reinterpret_cast<const char*>(keys.GetOwnPublicKey()), keys.GetOwnPublicKeyLength());
}

// clients.met with one user: 50 MiB uploaded to it, 100 MiB downloaded
// from it, and its key.
std::string CreditFileFor(const std::string& hashHex, const std::string& key)
{
	std::string out(1, '\x12');
	PutLE(out, 1, 4);
	out += HashBytes(hashHex);
	PutLE(out, 50ull << 20, 8);
	PutLE(out, 100ull << 20, 8);
	PutLE(out, static_cast<uint32_t>(std::time(nullptr)), 4);
	PutLE(out, 0, 2);
	out += static_cast<char>(key.size());
	std::string field = key;
	field.resize(80, '\0');
	return out + field;
}

TEST(CreditsProgram, TwoNodesIdentifyEachOtherAndKeepTheirCreditsAcrossRestarts)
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

	// Each run B takes a new download whose one source is A, and the two
	// identify each other once the hellos crossed.
	auto run = [&](int round, const std::vector<std::string>& expectA, const std::vector<std::string>& expectB) {
		SCOPED_TRACE(round);
		// Only this run's lines are looked at.
		::unlink((dirA + "/logfile").c_str());
		::unlink((dirB + "/logfile").c_str());
		Node a(dirA, {});
		ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();
		Node b(dirB, {});
		ASSERT_TRUE(b.WaitForLog("Connection to the underlying I2P network successful")) << b.Log() << b.Output();
		// The link comes after the client list's first clean-up, which
		// would otherwise take a source not yet asked for an unused client.
		ASSERT_TRUE(b.WaitForLog("ED2k Client: Cleaned ClientList, removed ")) << b.Log();
		char hash[33];
		std::snprintf(hash, sizeof(hash), "%032X", 0xC0FFEE00u + round);
		tolvo_test::WriteFileBytes(dirB + "/ED2KLinks",
			std::string("ed2k://|file|credits") + std::to_string(round) + ".bin|100000|" + hash + "|sources," + pairs[0].pub
				+ "|/\n");
		EXPECT_TRUE(a.WaitForLog("ED2k Client: 'bobby' has passed the secure identification, V2 State: 0")) << a.Log();
		EXPECT_TRUE(b.WaitForLog("ED2k Client: 'alice' has passed the secure identification, V2 State: 0")) << b.Log();
		for (const std::string& line : expectA) {
			EXPECT_TRUE(a.WaitForLog(line)) << line << a.Log();
		}
		for (const std::string& line : expectB) {
			EXPECT_TRUE(b.WaitForLog(line)) << line << b.Log();
		}
		EXPECT_EQ(std::string::npos, a.Log().find("has failed the secure identification")) << a.Log();
		EXPECT_EQ(std::string::npos, b.Log().find("has failed the secure identification")) << b.Log();
		EXPECT_EQ(0, b.Stop()) << b.Output();
		EXPECT_EQ(0, a.Stop()) << a.Output();
	};

	// First run: no key of the other is known, so each sends its own.
	run(1, {"No 'cryptkey.dat' file found, creating."}, {"No 'cryptkey.dat' file found, creating."});
	if (::testing::Test::HasFatalFailure()) {
		return;
	}
	const std::string hashA = UserHashOf(dirA);
	const std::string hashB = UserHashOf(dirB);
	ASSERT_EQ(32u, hashA.size());
	ASSERT_EQ(32u, hashB.size());
	const std::string keyA = PublicKeyOf(dirA);
	const std::string keyB = PublicKeyOf(dirB);
	ASSERT_EQ(76u, keyA.size());
	ASSERT_EQ(76u, keyB.size());
	// Nothing was transferred: no record was worth saving.
	EXPECT_EQ(5u, tolvo_test::ReadFileBytes(dirA + "/clients.met").size());

	// Credits of the other with its key: checked against the stored key,
	// kept (not reset) and giving ratio 4.
	tolvo_test::WriteFileBytes(dirA + "/clients.met", CreditFileFor(hashB, keyB));
	tolvo_test::WriteFileBytes(dirB + "/clients.met", CreditFileFor(hashA, keyA));
	const std::vector<std::string> credited = {"Creditfile loaded, 1 client is known",
		"Credits: Credits of 'PEER': 52428800 bytes uploaded, 104857600 bytes downloaded, score ratio 4.00"};
	auto expect = [&](const std::string& peer) {
		std::vector<std::string> lines = credited;
		lines[1].replace(lines[1].find("PEER"), 4, peer);
		return lines;
	};
	run(2, expect("bobby"), expect("alice"));
	if (::testing::Test::HasFatalFailure()) {
		return;
	}
	// The nodes wrote the record back themselves; the next start reads it.
	const std::string savedA = tolvo_test::ReadFileBytes(dirA + "/clients.met");
	ASSERT_EQ(5u + 119u, savedA.size());
	EXPECT_EQ(keyB, savedA.substr(5 + 39, 76));
	run(3, expect("bobby"), expect("alice"));
	EXPECT_EQ(std::string::npos, tolvo_test::ReadFileBytes(dirA + "/logfile").find("Credits deleted due to new SecureIdent"));
}

} // namespace
