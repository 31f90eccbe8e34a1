// The upload queue of a real node process with more downloaders than slots:
// node A shares one file with two upload slots, three downloader nodes ask
// for it. The first two get the slots, the third is told its queue rank,
// asks again after a restart and keeps its place, and takes over a slot
// when one ends by volume (10485760 bytes while somebody waits); every copy
// arrives byte for byte.
#include "base/I2PAddress.h"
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
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_test;

const std::chrono::seconds PatienceLimit(240);

template <typename Condition>
bool WaitUntil(Condition condition)
{
	return tolvo_test::WaitFor(condition, PatienceLimit);
}

using Node = tolvo_test::PatientNode<PatienceLimit>;

// More than one slot's volume, so that a slot ends by volume while the
// third downloader waits.
constexpr size_t FILE_SIZE = 12000000;

off_t AllocatedBytes(const std::string& path)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
}

void Configure(const std::string& dir, uint16_t port, const std::string& nick, const std::string& tcpKey,
	const std::string& pexil, const std::string& debug)
{
	ConfigureNode(dir, port, KeyLine("tcpPrivKey", tcpKey),
		"Nick=" + nick + "\n" + pexil + "VerboseDebug=1\n[Debug]\nCat_ED2k Client=1\n" + debug);
}

// How often the text occurs in the log from the position on.
size_t CountFrom(const std::string& log, const std::string& text, size_t from = 0)
{
	size_t count = 0;
	for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) {
		++count;
	}
	return count;
}

TEST(UploadQueueProgram, TheThirdDownloaderWaitsItsTurnAndTakesASlotThatEndsByVolume)
{
	if (std::system("command -v rhash >/dev/null 2>&1") != 0 || std::system("command -v cmp >/dev/null 2>&1") != 0) {
		TOLVO_SKIP_OR_FAIL("rhash and cmp are needed to check the transferred files");
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 4u);
	TempDir dir;
	const std::string shared = dir.File("shared");
	::mkdir(shared.c_str(), 0700);
	const std::string dirA = dir.File("a");
	// Two slots (1000 / 500) of about 500 kB/s each: a slot's 10 MB take
	// long enough for the third downloader to queue first.
	Configure(dirA, bridge.Port(), "alice", pairs[0].priv, "MaxUpload=1000\nSlotAllocation=500\n",
		"Cat_Local Client Protocol=1\n");
	tolvo_test::WriteFileBytes(dirA + "/shareddir.dat", shared + "\n");
	const std::string path = shared + "/queued.bin";
	tolvo_test::WriteFileBytes(path, RandomBytes(FILE_SIZE, 11));
	const std::string hash = Ed2kHashOf(path);
	ASSERT_EQ(32u, hash.size());
	const std::string link =
		"ed2k://|file|queued.bin|" + std::to_string(FILE_SIZE) + "|" + hash + "|/|sources," + pairs[0].pub + "|/\n";

	const char* const nicks[] = {"bert", "cleo", "dora"};
	std::vector<std::string> dirs;
	for (int i = 0; i < 3; ++i) {
		dirs.push_back(dir.File(nicks[i]));
		Configure(dirs.back(), bridge.Port(), nicks[i], pairs[i + 1].priv, "MaxUpload=60000\n", "");
		// The restarted downloader finds its source again in its seeds.
		tolvo_test::WriteFileBytes(dirs.back() + "/tolvo.conf",
			ReadFileBytes(dirs.back() + "/tolvo.conf") + "[ExternalConnect]\nUseSrcSeeds=1\n");
		tolvo_test::WriteFileBytes(dirs.back() + "/ED2KLinks", link);
	}
	const std::string thirdHex =
		std::string(CI2PAddress(wxString::FromAscii(pairs[3].pub.c_str())).GetShortHexText().ToAscii().data());

	Node a(dirA);
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();
	ASSERT_TRUE(WaitUntil([&] { return ReadFileBytes(dirA + "/known.met").find("queued.bin") != std::string::npos; }))
		<< a.Log();

	// The first two take both slots.
	std::vector<std::unique_ptr<Node>> downloaders;
	for (int i = 0; i < 2; ++i) {
		downloaders.emplace_back(new Node(dirs[i]));
	}
	for (int i = 0; i < 2; ++i) {
		EXPECT_TRUE(WaitUntil([&] { return AllocatedBytes(dirs[i] + "/Temp/001.part") > 1000000; }))
			<< nicks[i] << "\n" << downloaders[i]->Log() << "\n" << a.Log();
	}
	ASSERT_LT(AllocatedBytes(dirs[0] + "/Temp/001.part"), static_cast<off_t>(10000000)) << "too fast to queue behind";

	// The third is queued with its rank and waits.
	const std::string rankLine = "Local Client: OP_QUEUERANKING to " + thirdHex;
	downloaders.emplace_back(new Node(dirs[2]));
	ASSERT_TRUE(WaitUntil([&] { return CountFrom(a.Log(), rankLine) >= 1; })) << a.Log();
	EXPECT_LT(AllocatedBytes(dirs[2] + "/Temp/001.part"), 184320);

	// Restarted, it asks again and keeps its place: the same rank, no slot.
	EXPECT_EQ(0, downloaders[2]->Stop()) << downloaders[2]->Output();
	downloaders[2].reset(new Node(dirs[2]));
	ASSERT_TRUE(WaitUntil([&] { return CountFrom(a.Log(), rankLine) >= 2; })) << a.Log();
	const std::string before = a.Log();
	EXPECT_EQ(std::string::npos, before.find("Local Client: OP_ACCEPTUPLOADREQ to " + pairs[3].pub)) << before;

	// A slot ends by volume; the third takes it and every copy arrives.
	for (int i = 0; i < 3; ++i) {
		const std::string got = dirs[i] + "/Incoming/queued.bin";
		EXPECT_TRUE(WaitUntil([&] { return SizeOf(got) == static_cast<off_t>(FILE_SIZE) && SameBytes(got, path); }))
			<< nicks[i] << "\n" << downloaders[i]->Log();
	}
	const std::string log = a.Log();
	const size_t secondRank = log.find(rankLine, log.find(rankLine) + 1);
	ASSERT_NE(std::string::npos, secondRank);
	// The slot that ended was told so, and the third was let in after its
	// rank, while its first piece of the file was still to come.
	const size_t ended = log.find("Local Client: OP_OUTOFPARTREQS to ", secondRank);
	EXPECT_NE(std::string::npos, ended) << log;
	size_t accepted = log.find("Local Client: OP_ACCEPTUPLOADREQ to " + pairs[3].pub, secondRank);
	if (accepted == std::string::npos) {
		accepted = log.find("Local Client: OP_ACCEPTUPLOADREQ to " + thirdHex + "\n", secondRank);
	}
	EXPECT_NE(std::string::npos, accepted) << log;
	EXPECT_LT(ended, accepted);
	EXPECT_EQ(0, a.Stop()) << a.Output();
	for (auto& node : downloaders) {
		EXPECT_EQ(0, node->Stop()) << node->Output();
	}
}

} // namespace
