// The built program started headless against the SAM bridge emulator with
// Kademlia switched on: the node loads nodes.dat, runs its once-a-second
// work and zone timers without a UDP listener (nothing is sent), and its
// ordered shutdown writes nodes.dat and preferencesKad.dat, whose id the
// next start keeps. Only loopback is used.

#include "app/App.h"
#include "base/MemFile.h"
#include "kademlia/Contact.h"
#include "kademlia/Kademlia.h"
#include "support/FileContents.h"
#include "support/MemFileBytes.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include "base/I2PAddress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tolvo_test::ReadFileBytes;
using tolvo_test::WriteFileBytes;

namespace {

// Upper limit for one wait, not a delay: the polling loops below end as soon as their condition
// holds, so only a failing run takes the full 90 seconds.
const std::chrono::seconds Patience(90);

// Polls by rereading the whole file every 50 ms and searching it from the start. Text left by an
// earlier run therefore matches too, so a log that is reused must be removed before the next
// start.
bool WaitFor(const std::string& path, const std::string& text)
{
	const auto end = std::chrono::steady_clock::now() + Patience;
	while (std::chrono::steady_clock::now() < end) {
		if (ReadFileBytes(path).find(text) != std::string::npos) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return false;
}

// The program with HOME in the scratch folder and its output in files.
pid_t StartProgram(const std::string& configDir, const tolvo_test::TempDir& scratch)
{
	const std::string home = scratch.File("home");
	::mkdir(home.c_str(), 0700);
	const std::string out = scratch.File("out");
	// A failed fork returns -1 to the caller, which has to check for a positive pid before going
	// on.
	const pid_t pid = ::fork();
	if (pid == 0) {
		const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
		const int in = ::open("/dev/null", O_RDONLY);
		// The child leaves with _exit, so it neither runs the test process's exit handlers nor
		// flushes its copied stdio buffers a second time. Status 127 marks a failed setup or exec.
		if (fd < 0 || in < 0) {
			::_exit(127);
		}
		::dup2(in, 0);
		::dup2(fd, 1);
		::dup2(fd, 2);
		::setenv("HOME", home.c_str(), 1);
		::execl(TOLVO_BINARY, TOLVO_BINARY, "--config-dir", configDir.c_str(), static_cast<char*>(nullptr));
		::_exit(127);
	}
	return pid;
}

// Needs a positive pid, since kill treats 0 and -1 as groups of processes. Returns the exit code,
// 128 plus the signal number if a signal ended the program, or -1 if it outlived the deadline and
// had to be killed. Each of these paths reaps the child.
int StopProgram(pid_t pid)
{
	::kill(pid, SIGTERM);
	const auto end = std::chrono::steady_clock::now() + Patience;
	int status = 0;
	while (std::chrono::steady_clock::now() < end) {
		// With WNOHANG, waitpid returns 0 while the child still runs, so the loop keeps control of
		// the deadline.
		if (::waitpid(pid, &status, WNOHANG) == pid) {
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	::kill(pid, SIGKILL);
	::waitpid(pid, &status, 0);
	return -1;
}

// A nodes.dat of version 2 with count contacts whose ids spread over the
// id space.
std::string NodesDat(uint32_t count)
{
	CMemFile file(1 << 16);
	file.WriteUInt32(0);
	file.WriteUInt32(2);
	file.WriteUInt32(count);
	for (uint32_t i = 0; i < count; ++i) {
		file.WriteUInt8(8);
		// The first word steps by 0x08000000, so 32 contacts fit before it wraps: i = 29 gives
		// 0xE9234567. The third word is i itself, which keeps ids distinct for larger counts too.
		file.WriteUInt32(i * 0x08000000u + 0x01234567u);
		file.WriteUInt32(i * 7919u);
		file.WriteUInt32(i);
		file.WriteUInt32(~i);
		uint8_t raw[CI2PAddress::RAW_SIZE] = {};
		raw[0] = uint8_t(0x40 + i);
		raw[1] = 0x7A;
		// Stops three bytes before the end, leaving the tail zero: in an I2P destination these
		// bytes are an empty null certificate. The first byte, 0x40 + i, already differs between
		// the 30 contacts used here.
		for (size_t b = 4; b < CI2PAddress::RAW_SIZE - 3; ++b) {
			raw[b] = uint8_t(b * 31 + i);
		}
		file.Write(raw, sizeof(raw));
		file.WriteUInt32(0);
		file.WriteUInt32(0);
		file.WriteUInt8(1);
	}
	const std::vector<uint8_t> bytes = tolvo_test::MemFileBytes(file);
	return std::string(bytes.begin(), bytes.end());
}

} // namespace

// Runs the program twice on one configuration folder, with a fresh home each time. The first run
// shows loading, timer work and saving; the second shows that the id survives damage to its file.
TEST(KadProgram, HeadlessNodeRunsItsTimersAndKeepsItsFilesAcrossARestart)
{
	tolvo_test::SamBridgeEmulator bridge;
	// As i2pd: no datagram comes back to its sender, and the first one to a
	// destination not yet known is lost.
	tolvo_test::SamFaults router;
	router.loseFirstDatagram = true;
	bridge.SetFaults(router);
	ASSERT_TRUE(bridge.Start());
	tolvo_test::TempDir dir;
	const std::string cfg = dir.File("cfg");
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	WriteFileBytes(cfg + "/tolvo.conf",
		"[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=" + std::to_string(bridge.Port())
			+ "\nI2PInboundHops=0\nI2POutboundHops=0\n[Pexil]\nAutoconnect=1\nConnectToKad=1\nConnectToED2K=0\n"
			  "VerboseDebug=1\nNewVersionCheck=0\n[Debug]\nCat_Kademlia Routing=1\nCat_Kademlia Main Thread=1\n");
	const std::string nodes = NodesDat(30);
	WriteFileBytes(cfg + "/nodes.dat", nodes);
	const std::string log = cfg + "/logfile";

	std::string firstId;
	{
		tolvo_test::TempDir scratch;
		const pid_t pid = StartProgram(cfg, scratch);
		ASSERT_GT(pid, 0);
		ASSERT_TRUE(WaitFor(log, "Starting Kademlia")) << ReadFileBytes(log) << ReadFileBytes(scratch.File("out"));
		EXPECT_TRUE(WaitFor(log, "Read 30 Kad contacts")) << ReadFileBytes(log);
		// The once-a-second work runs the small timer of the zones.
		EXPECT_TRUE(WaitFor(log, "OnSmallTimer examining contact")) << ReadFileBytes(log);
		// Zero means the program handled SIGTERM and exited by itself; death by that signal would
		// give 128 + 15 = 143.
		EXPECT_EQ(0, StopProgram(pid)) << ReadFileBytes(scratch.File("out"));
	}
	// Read only after the process has been reaped, so its shutdown lines are already in the file.
	const std::string text = ReadFileBytes(log);
	EXPECT_NE(std::string::npos, text.find("Stopping Kademlia"));
	EXPECT_NE(std::string::npos, text.find("Wrote 30 Kad contacts")) << text;
	const std::string written = ReadFileBytes(cfg + "/nodes.dat");
	// A 12-byte header and 30 records of 413 bytes make 12402 bytes. The next check compares the
	// header alone, so the records may come back in another order.
	EXPECT_EQ(12u + 30 * 413, written.size());
	EXPECT_EQ(nodes.substr(0, 12), written.substr(0, 12));
	firstId = ReadFileBytes(cfg + "/preferencesKad.dat");
	ASSERT_EQ(19u, firstId.size());
	EXPECT_EQ(firstId, ReadFileBytes(cfg + "/preferencesKad.dat.bak"));

	// The next start keeps the id, even with the file itself cut short.
	WriteFileBytes(cfg + "/preferencesKad.dat", firstId.substr(0, 7));
	::unlink(log.c_str());
	{
		tolvo_test::TempDir scratch;
		const pid_t pid = StartProgram(cfg, scratch);
		ASSERT_GT(pid, 0);
		// The old log was unlinked, so this line can only come from the second run.
		ASSERT_TRUE(WaitFor(log, "Read 30 Kad contacts")) << ReadFileBytes(log);
		EXPECT_EQ(0, StopProgram(pid));
	}
	// Only 7 of the 19 bytes were left before this start, so equality shows that the full content
	// was restored and written again.
	EXPECT_EQ(firstId, ReadFileBytes(cfg + "/preferencesKad.dat"));
	bridge.Stop();
}

// Works inside the test process on the one Kademlia instance reached through static calls, so it
// must be stopped at the end or it would stay running for later tests.
TEST(KadNetworkControl, ContactsTextAndItsExport)
{
	tolvo_test::TempDir dir;
	CdarnoApp app;
	EXPECT_TRUE(app.GetKadContactsText().empty()) << "Kademlia stopped";
	// Not ready: nothing starts.
	app.BootstrapKadFrom(CI2PAddress::null);
	EXPECT_FALSE(CKademlia::IsRunning());

	CKademlia::Start();
	CKademlia* node = CKademlia::GetInstance();
	ASSERT_NE(nullptr, node);
	std::vector<std::string> expected;
	for (uint32_t i = 0; i < 5; ++i) {
		uint8_t raw[CI2PAddress::RAW_SIZE] = {};
		// Bytes 0 and 4 both vary with i, giving five different destinations and so five different
		// lines to look for.
		raw[0] = uint8_t(0x10 + i);
		raw[4] = uint8_t(i);
		CI2PAddress destination;
		destination.SetRawDestination(raw);
		bool verified = false;
		ASSERT_TRUE(node->RoutingZone().AddNewContact(Kademlia::CContact(CKadId128(0x30000000u * i + 7, i, i, i),
			destination, CI2PAddress::null, 8, 0, 0, true, node->Context().OwnId(), node->Context().Now()),
			verified, false, false, false));
		expected.push_back(std::string(destination.GetDestinationText().mb_str()));
	}
	const std::string text(app.GetKadContactsText().mb_str());
	for (const std::string& line : expected) {
		// Looks for each line anywhere in the text, so the order of the contacts does not matter.
		EXPECT_NE(std::string::npos, text.find(line + "\n"));
	}
	// Together with the five distinct lines found above, this exact length leaves no room for a
	// heading, a duplicate or a further contact.
	EXPECT_EQ(5 * (CI2PAddress::TEXT_LENGTH + 1), text.size());

	EXPECT_TRUE(app.ExportKadContactsToFile(wxString::FromUTF8(dir.File("contacts.txt").c_str())));
	EXPECT_EQ(text, ReadFileBytes(dir.File("contacts.txt")));
	// The folder "missing" is never created, so the file cannot be opened and the export has to
	// report failure.
	EXPECT_FALSE(app.ExportKadContactsToFile(wxString::FromUTF8(dir.File("missing/contacts.txt").c_str())));
	EXPECT_FALSE(app.ExportKadContactsToFile(wxString()));
	CKademlia::Stop();
}
