// Node processes (the built program) on the SAM bridge emulator exchanging
// more than file data:
// - AICH recovery: one of two sources serves a copy whose bytes were changed
//   on disk after it was hashed, so it sends bad data under the right
//   hashes. The downloader's part checks fail, it asks a source for the
//   recovery data of each such part, keeps the blocks that prove good, bans
//   the corrupting source by the corruption black box and completes the
//   file byte for byte from the good source.
// - Source exchange: the downloader knows only a node that is itself
//   downloading the file, learns the file's real source from its source
//   exchange answer and completes the file from that source.
// The ed2k and AICH hashes in the links are rhash's.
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
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tolvo_test;

const std::chrono::seconds PatienceLimit(300);

template <typename Condition>
bool WaitUntil(Condition condition)
{
	return tolvo_test::WaitFor(condition, PatienceLimit);
}

using Node = tolvo_test::PatientNode<PatienceLimit>;

// The ed2k and AICH hashes of a file by rhash, upper case (hex and base32).
bool HashesOf(const std::string& path, std::string& ed2k, std::string& aich)
{
	const std::string out = RunCommand("rhash --printf '%{ed2k} %{aich}\\n' '" + path + "'");
	const size_t blank = out.find(' ');
	if (blank == std::string::npos) {
		return false;
	}
	ed2k = Upper(out.substr(0, blank));
	aich = Upper(out.substr(blank + 1, out.find('\n') - blank - 1));
	return ed2k.size() == 32 && aich.size() == 32;
}

void Configure(const std::string& dir, uint16_t port, const std::string& nick, const std::string& tcpKey,
	const std::string& more = std::string(), const std::string& debug = std::string())
{
	ConfigureNode(dir, port, KeyLine("tcpPrivKey", tcpKey),
		"Nick=" + nick + "\nMaxUpload=60000\nVerboseDebug=1\n" + more
			+ "[Debug]\nCat_ED2k Client=1\nCat_PartFiles=1\nCat_AICH-Recovery=1\nCat_AICH-Transfer=1\n" + debug);
}

// Changes one byte in every 184320-byte block of the file, keeping its size
// and modification time, so that the node that hashed it does not notice.
bool CorruptEveryBlock(const std::string& path)
{
	struct stat before {};
	if (::stat(path.c_str(), &before) != 0) {
		return false;
	}
	const int fd = ::open(path.c_str(), O_RDWR);
	if (fd < 0) {
		return false;
	}
	bool ok = true;
	for (off_t at = 1000; at < before.st_size; at += 184320) {
		unsigned char byte = 0;
		ok = ok && ::pread(fd, &byte, 1, at) == 1;
		byte ^= 0x5A;
		ok = ok && ::pwrite(fd, &byte, 1, at) == 1;
	}
	ok = ::fsync(fd) == 0 && ok;
	::close(fd);
	const struct timespec times[2] = {before.st_atim, before.st_mtim};
	return ok && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool ToolsPresent()
{
	return std::system("command -v rhash >/dev/null 2>&1") == 0 && std::system("command -v cmp >/dev/null 2>&1") == 0;
}

std::string Link(const std::string& name, size_t size, const std::string& ed2k, const std::string& aich,
	const std::vector<std::string>& sources)
{
	std::string link = "ed2k://|file|" + name + "|" + std::to_string(size) + "|" + ed2k + "|";
	if (!aich.empty()) {
		link += "h=" + aich + "|";
	}
	link += "/|sources";
	for (const std::string& source : sources) {
		link += "," + source;
	}
	return link + "|/\n";
}

// The node has hashed the file when its known.met names it.
bool Hashed(const std::string& dir, const std::string& name)
{
	return ReadFileBytes(dir + "/known.met").find(name) != std::string::npos;
}

TEST(ExchangeProgram, CorruptSourceIsFoundByAICHAndTheFileCompletesFromTheGoodOne)
{
	if (!ToolsPresent()) {
		TOLVO_SKIP_OR_FAIL("rhash and cmp are needed to check the transferred file");
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 3u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	const std::string dirC = dir.File("c");
	const std::string sharedA = dir.File("sharedA");
	const std::string sharedC = dir.File("sharedC");
	::mkdir(sharedA.c_str(), 0700);
	::mkdir(sharedC.c_str(), 0700);
	Configure(dirA, bridge.Port(), "alice", pairs[0].priv);
	Configure(dirB, bridge.Port(), "bobby", pairs[1].priv);
	Configure(dirC, bridge.Port(), "carol", pairs[2].priv);
	WriteFileBytes(dirA + "/shareddir.dat", sharedA + "\n");
	WriteFileBytes(dirC + "/shareddir.dat", sharedC + "\n");

	const size_t size = 3 * 9728000 + 400000;
	const std::string bytes = RandomBytes(size, 11);
	const std::string good = sharedA + "/recover.bin";
	const std::string bad = sharedC + "/recover.bin";
	ASSERT_TRUE(WriteFileBytes(good, bytes));
	ASSERT_TRUE(WriteFileBytes(bad, bytes));
	std::string ed2k;
	std::string aich;
	ASSERT_TRUE(HashesOf(good, ed2k, aich));

	// C hashes its copy, stops, and finds its bytes changed behind its back
	// when it comes back: it serves them under the hashes it keeps.
	{
		Node c(dirC);
		ASSERT_TRUE(WaitUntil([&] { return Hashed(dirC, "recover.bin"); })) << c.Log();
		ASSERT_EQ(0, c.Stop()) << c.Output();
	}
	ASSERT_TRUE(CorruptEveryBlock(bad));
	Node a(dirA);
	Node c(dirC);
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log();
	ASSERT_TRUE(c.WaitForLog("Connection to the underlying I2P network successful")) << c.Log();
	ASSERT_TRUE(WaitUntil([&] { return Hashed(dirA, "recover.bin"); })) << a.Log();

	WriteFileBytes(dirB + "/ED2KLinks", Link("recover.bin", size, ed2k, aich, {pairs[0].pub, pairs[2].pub}));
	Node b(dirB);
	const std::string got = dirB + "/Incoming/recover.bin";
	EXPECT_TRUE(WaitUntil([&] { return SizeOf(got) == static_cast<off_t>(size) && SameBytes(got, good); }))
		<< b.Log();
	const std::string log = b.Log();
	// A part failed, and the recovery data repaired it: verified against
	// the master hash of the link, the good blocks were kept.
	EXPECT_NE(std::string::npos, log.find("is corrupt in file: recover.bin")) << log;
	EXPECT_NE(std::string::npos, log.find("AICH Packet Answer: Succeeded to read and validate received recoverydata"))
		<< log;
	EXPECT_NE(std::string::npos, log.find("AICH successfully recovered")) << log;
	// The black box names C, whose every byte was bad, and bans it.
	EXPECT_NE(std::string::npos, log.find("Banned client 'carol'")) << log;
	EXPECT_EQ(std::string::npos, log.find("Banned client 'alice'")) << log;
	// The recovery data came from a source that built it from its tree.
	EXPECT_TRUE(a.Log().find("AICH Packet Request: Sucessfully created and send recoverydata for 'recover.bin'")
			!= std::string::npos
		|| c.Log().find("AICH Packet Request: Sucessfully created and send recoverydata for 'recover.bin'")
			!= std::string::npos)
		<< a.Log() << c.Log();
	EXPECT_EQ(0, a.Stop()) << a.Output();
	EXPECT_EQ(0, b.Stop()) << b.Output();
	EXPECT_EQ(0, c.Stop()) << c.Output();
}

TEST(ExchangeProgram, DownloaderLearnsTheRealSourceFromAnotherDownloader)
{
	if (!ToolsPresent()) {
		TOLVO_SKIP_OR_FAIL("rhash and cmp are needed to check the transferred file");
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 3u);
	TempDir dir;
	const std::string dirA = dir.File("a");
	const std::string dirB = dir.File("b");
	const std::string dirC = dir.File("c");
	const std::string sharedC = dir.File("sharedC");
	::mkdir(sharedC.c_str(), 0700);
	// A downloads at a trickle, so that it is still asking C when B asks it.
	Configure(dirA, bridge.Port(), "alice", pairs[0].priv, "MaxDownload=2\n", "Cat_Local Client Protocol=1\n");
	Configure(dirB, bridge.Port(), "bobby", pairs[1].priv);
	Configure(dirC, bridge.Port(), "carol", pairs[2].priv);
	WriteFileBytes(dirC + "/shareddir.dat", sharedC + "\n");

	const size_t size = 2 * 9728000 + 4000;
	const std::string path = sharedC + "/learned.bin";
	ASSERT_TRUE(WriteFileBytes(path, RandomBytes(size, 12)));
	std::string ed2k;
	std::string aich;
	ASSERT_TRUE(HashesOf(path, ed2k, aich));

	Node c(dirC);
	ASSERT_TRUE(WaitUntil([&] { return Hashed(dirC, "learned.bin"); })) << c.Log();
	WriteFileBytes(dirA + "/ED2KLinks", Link("learned.bin", size, ed2k, std::string(), {pairs[2].pub}));
	Node a(dirA);
	// A is downloading from C: it asks C for blocks (in the ED2Kv2 form, as
	// between two nodes of this program).
	ASSERT_TRUE(WaitUntil([&] {
		const std::string log = a.Log();
		return log.find("Local Client ED2Kv2: OP_REQUESTPARTS(") != std::string::npos
			|| log.find("Local Client: OP_REQUESTPARTS to") != std::string::npos;
	})) << a.Log();

	// B knows only A, which has no complete part to give.
	WriteFileBytes(dirB + "/ED2KLinks", Link("learned.bin", size, ed2k, std::string(), {pairs[0].pub}));
	Node b(dirB);
	const std::string got = dirB + "/Incoming/learned.bin";
	EXPECT_TRUE(WaitUntil([&] { return SizeOf(got) == static_cast<off_t>(size) && SameBytes(got, path); }))
		<< b.Log() << a.Log();
	EXPECT_NE(std::string::npos, b.Log().find("Hello answer received: Client carol")) << b.Log();
	EXPECT_EQ(0, a.Stop()) << a.Output();
	EXPECT_EQ(0, b.Stop()) << b.Output();
	EXPECT_EQ(0, c.Stop()) << c.Output();
}

} // namespace
