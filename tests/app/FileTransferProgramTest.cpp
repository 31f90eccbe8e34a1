// Two headless nodes, each the built program in its own process, on the SAM
// bridge emulator: node A shares a folder, node B is handed ed2k links that
// name A as their source, and every file arrives in B's incoming folder
// byte for byte (cmp), under the ed2k hash rhash gives for A's copy.
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/HeadlessApp.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/SkipOrFail.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tolvo_test;

const std::chrono::seconds PatienceLimit(240);

template <typename Condition>
bool WaitUntil(Condition condition)
{
	return tolvo_test::WaitFor(condition, PatienceLimit);
}

using Node = tolvo_test::PatientNode<PatienceLimit>;

void Configure(const std::string& dir, uint16_t port, const std::string& nick, const std::string& tcpKey)
{
	// No upload limit (the default), and the block requests in the log.
	ConfigureNode(dir, port, KeyLine("tcpPrivKey", tcpKey),
		"Nick=" + nick + "\nMaxUpload=0\nVerboseDebug=1\n[Debug]\nCat_ED2k Client=1\nCat_Local Client Protocol=1\n");
}

struct SharedFile {
	std::string name;
	std::string bytes;
};

TEST(FileTransferProgram, FilesOfEverySizeArriveWholeFromTheSharingNode)
{
	if (std::system("command -v rhash >/dev/null 2>&1") != 0 || std::system("command -v cmp >/dev/null 2>&1") != 0) {
		TOLVO_SKIP_OR_FAIL("rhash and cmp are needed to check the transferred files");
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	const std::string shared = dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	Configure(dirA, bridge.Port(), "alice", pairs[0].priv);
	Configure(dirB, bridge.Port(), "bobby", "");
	tolvo_test::WriteFileBytes(dirA + "/shareddir.dat", shared + "\n");

	std::vector<SharedFile> files = {
		{"one.bin", RandomBytes(1, 1)},
		{"block.bin", RandomBytes(184320, 2)},
		{"block1.bin", RandomBytes(184321, 3)},
		{"part.bin", RandomBytes(9728000, 4)},
		{"twoparts.bin", RandomBytes(2 * 9728000, 5)},
		{"random25.bin", RandomBytes(25000000, 6)},
		{"text25.txt", TextBytes(25000000)},
		{"archive.zip", TextBytes(600000)},
	};
	std::string links;
	std::vector<std::string> hashes;
	for (const SharedFile& file : files) {
		const std::string path = shared + "/" + file.name;
		tolvo_test::WriteFileBytes(path, file.bytes);
		hashes.push_back(Ed2kHashOf(path));
		ASSERT_EQ(32u, hashes.back().size()) << file.name;
		links += "ed2k://|file|" + file.name + "|" + std::to_string(file.bytes.size()) + "|" + hashes.back()
			+ "|/|sources," + pairs[0].pub + "|/\n";
	}

	Node a(dirA, {});
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();
	// A has hashed every file when its known.met names them all.
	ASSERT_TRUE(WaitUntil([&] {
		const std::string known = ReadFileBytes(dirA + "/known.met");
		for (const SharedFile& file : files) {
			if (known.find(file.name) == std::string::npos) {
				return false;
			}
		}
		return true;
	})) << a.Log();

	tolvo_test::WriteFileBytes(dirB + "/ED2KLinks", links);
	Node b(dirB, {});
	ASSERT_TRUE(b.WaitForLog("Connection to the underlying I2P network successful")) << b.Log() << b.Output();

	for (const SharedFile& file : files) {
		const std::string got = dirB + "/Incoming/" + file.name;
		const bool arrived = WaitUntil([&] {
			return SizeOf(got) == static_cast<off_t>(file.bytes.size()) && SameBytes(got, shared + "/" + file.name);
		});
		// A stalled transfer stalls the files after it too: both sides'
		// logs are shown once, while the test still has time to show them.
		ASSERT_TRUE(arrived) << file.name << "\nB:\n" << b.Log() << "\nA:\n" << a.Log();
	}
	// Two nodes of this program ask each other for blocks in the ED2Kv2
	// form, in batches that grow to 32 blocks while data keeps coming.
	EXPECT_NE(std::string::npos, b.Log().find("Local Client ED2Kv2: OP_REQUESTPARTS(32)")) << b.Log();
	EXPECT_EQ(std::string::npos, b.Log().find("Local Client: OP_REQUESTPARTS to ")) << b.Log();
	EXPECT_EQ(0, a.Stop()) << a.Output();
	EXPECT_EQ(0, b.Stop()) << b.Output();
	// B's known.met, saved at the latest when it stops, holds every file
	// under A's hash.
	const std::string known = ReadFileBytes(dirB + "/known.met");
	for (size_t i = 0; i < files.size(); ++i) {
		EXPECT_NE(std::string::npos, known.find(HashBytes(hashes[i]))) << files[i].name;
	}
}

off_t AllocatedBytes(const std::string& path)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
}

// B is stopped (SIGTERM or SIGKILL) while the file is on its way, and started
// again: the download goes on from its saved gaps with the same source and
// ends byte for byte.
void RunRestart(int signal)
{
	if (std::system("command -v rhash >/dev/null 2>&1") != 0 || std::system("command -v cmp >/dev/null 2>&1") != 0) {
		TOLVO_SKIP_OR_FAIL("rhash and cmp are needed to check the transferred files");
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	const std::string shared = dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	Configure(dirA, bridge.Port(), "alice", pairs[0].priv);
	Configure(dirB, bridge.Port(), "bobby", pairs[1].priv);
	tolvo_test::WriteFileBytes(dirA + "/shareddir.dat", shared + "\n");
	// B keeps its sources over a clean stop as source seeds.
	tolvo_test::WriteFileBytes(dirB + "/tolvo.conf", ReadFileBytes(dirB + "/tolvo.conf") + "[ExternalConnect]\nUseSrcSeeds=1\n");
	// Text is sent packed at zlib's best level: slow enough to be caught
	// half way.
	const std::string path = shared + "/restart.txt";
	tolvo_test::WriteFileBytes(path, TextBytes(3 * 9728000 + 5000));
	const std::string hash = Ed2kHashOf(path);
	ASSERT_EQ(32u, hash.size());

	Node a(dirA, {});
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();
	ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(dirA + "/known.met").find("restart.txt") != std::string::npos; }))
		<< a.Log();
	const std::string link = "ed2k://|file|restart.txt|" + std::to_string(3 * 9728000 + 5000) + "|" + hash
		+ "|/|sources," + pairs[0].pub + "|/\n";
	tolvo_test::WriteFileBytes(dirB + "/ED2KLinks", link);
	const std::string part = dirB + "/Temp/001.part";
	{
		Node b(dirB, {});
		ASSERT_TRUE(WaitUntil([&] { return AllocatedBytes(part) > 4 * 1024 * 1024; })) << b.Log();
		if (signal == SIGTERM) {
			EXPECT_EQ(0, b.Stop()) << b.Output();
		}
		// SIGKILL: the node's destructor kills it.
	}
	ASSERT_LT(AllocatedBytes(part), static_cast<off_t>(3 * 9728000)) << "the download ended before the stop";
	if (signal == SIGKILL) {
		// A killed node saved no seeds: the user hands the link again, and
		// the download it names goes on from its gaps.
		tolvo_test::WriteFileBytes(dirB + "/ED2KLinks", link);
	} else {
		EXPECT_GT(SizeOf(dirB + "/Temp/001.part.met.seeds"), 0) << "no source seeds saved";
	}
	Node b(dirB, {});
	const std::string got = dirB + "/Incoming/restart.txt";
	EXPECT_TRUE(WaitUntil([&] { return SizeOf(got) == static_cast<off_t>(3 * 9728000 + 5000) && SameBytes(got, path); }))
		<< b.Log();
	EXPECT_NE(std::string::npos, b.Log().find("Hello answer received: Client alice")) << b.Log();
	EXPECT_EQ(0, a.Stop()) << a.Output();
	EXPECT_EQ(0, b.Stop()) << b.Output();
}

TEST(FileTransferProgram, DownloadResumesAfterTheDownloaderIsStopped)
{
	RunRestart(SIGTERM);
}

TEST(FileTransferProgram, DownloadResumesAfterTheDownloaderIsKilled)
{
	RunRestart(SIGKILL);
}

} // namespace
