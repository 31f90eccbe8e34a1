// Runs the built headless program in a temporary configuration folder: start,
// hand-over to a running instance, the ordered shutdown on SIGTERM, the
// command-line options and the source seeds kept across a restart. Nothing
// here uses the network.

#include "files/PartFileSourceTestUtil.h"
#include "support/FileContents.h"
#include "support/NodeProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using tolvo_test::PathExists;
using tolvo_test::PermissionBits;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

const char* const Hash = "31D6CFE0D16AE931B73C59D7E0C089C0";
// The program runs under the sanitizers: be generous, but never wait for
// ever.
const std::chrono::seconds PatienceLimit(90);

// Polls until the condition holds; false after the patience limit.
template <typename Condition>
bool WaitUntil(Condition condition)
{
	return tolvo_test::WaitFor(condition, PatienceLimit);
}

bool WaitForText(const std::string& path, const std::string& text)
{
	return WaitUntil([&]() { return ReadFileBytes(path).find(text) != std::string::npos; });
}

bool WaitForFile(const std::string& path)
{
	return WaitUntil([&]() { return PathExists(path); });
}

// One run of the program, its output kept in files of its own folder.
class Program {
public:
	// cwd: the working folder; HOME points into the scratch folder, so the
	// program never touches the real home.
	Program(const std::vector<std::string>& args, const std::string& cwd)
		: m_home(m_scratch.File("home")), m_outPath(m_scratch.File("stdout")), m_errPath(m_scratch.File("stderr"))
	{
		::mkdir(m_home.c_str(), 0700);
		m_pid = tolvo_test::StartProcess(TOLVO_BINARY, args, m_home, cwd, m_outPath, m_errPath);
	}

	~Program()
	{
		if (m_pid > 0 && !m_finished) {
			tolvo_test::KillProcess(m_pid);
		}
	}

	Program(const Program&) = delete;
	Program& operator=(const Program&) = delete;

	bool Started() const { return m_pid > 0; }

	// The exit code; 128 + the signal for a killed program, -1 when it did
	// not end within the patience limit (it is killed then).
	int Wait()
	{
		int status = 0;
		const bool ended = WaitUntil([&]() { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; });
		if (!ended) {
			return -1;
		}
		m_finished = true;
		return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	}

	void Signal(int signalNumber) { ::kill(m_pid, signalNumber); }
	// To the main thread only (a process-wide signal may reach any thread).
	void SignalMainThread(int signalNumber) { ::syscall(SYS_tgkill, m_pid, m_pid, signalNumber); }

	std::string Out() const { return ReadFileBytes(m_outPath); }
	std::string Err() const { return ReadFileBytes(m_errPath); }
	const std::string& OutPath() const { return m_outPath; }
	// The program's HOME: an empty folder of its own.
	const std::string& Home() const { return m_home; }

private:
	TempDir m_scratch;
	std::string m_home;
	std::string m_outPath;
	std::string m_errPath;
	pid_t m_pid = -1;
	bool m_finished = false;
};

// A running first instance in the folder; stopped with SIGTERM by Stop.
class RunningInstance {
public:
	RunningInstance(const std::string& configDir, const std::vector<std::string>& extra, const std::string& cwd)
		: m_log(configDir + "/logfile")
		, m_config(configDir + "/tolvo.conf")
	{
		std::vector<std::string> args = {"--config-dir", configDir};
		args.insert(args.end(), extra.begin(), extra.end());
		m_program.reset(new Program(args, cwd));
	}

	// The instance holds the lock and has written its preferences.
	bool WaitUntilStarted()
	{
		return WaitForText(m_log, "No other instances are running.") && WaitForFile(m_config);
	}

	int Stop()
	{
		m_program->Signal(SIGTERM);
		return m_program->Wait();
	}

	Program& program() { return *m_program; }

private:
	std::string m_log;
	std::string m_config;
	std::unique_ptr<Program> m_program;
};

std::string FileLink(const std::string& name)
{
	return "ed2k://|file|" + name + "|10|" + Hash + "|/";
}

} // namespace

TEST(Program, VersionAndHelpStartNothing)
{
	TempDir dir;
	{
		Program program({"--version", "--config-dir", dir.File("cfg")}, dir.Path());
		ASSERT_EQ(0, program.Wait());
		const std::string out = program.Out();
		EXPECT_EQ(0u, out.find("Tolvo 2.3.2 compiled with ")) << out;
		EXPECT_EQ(out.size() - 1, out.find('\n')) << "one line: " << out;
		EXPECT_NE(std::string::npos, out.find(" (OS: "));
	}
	{
		Program program({"--help", "--config-dir", dir.File("cfg")}, dir.Path());
		ASSERT_EQ(0, program.Wait());
		const std::string usage = program.Out() + program.Err();
		EXPECT_NE(std::string::npos, usage.find("--config-dir")) << usage;
		EXPECT_NE(std::string::npos, usage.find("Displays this information."));
		EXPECT_NE(std::string::npos, usage.find("Set category for passed ED2K links."));
	}
	{
		Program program({"--no-such-option", "--config-dir", dir.File("cfg")}, dir.Path());
		EXPECT_NE(0, program.Wait());
	}
	EXPECT_FALSE(PathExists(dir.File("cfg")));
}

TEST(Program, FirstStartHandOverAndOrderedShutdown)
{
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	// Totals of an earlier run, which the shutdown must leave intact.
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	const std::string statistics("\x00\x05\x00\x00\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00", 17);
	WriteFileBytes(cfg + "/statistics.dat", statistics);

	RunningInstance first(cfg, {"--log-stdout"}, dir.Path());
	ASSERT_TRUE(first.WaitUntilStarted()) << first.program().Err();
	EXPECT_TRUE(WaitForText(first.program().OutPath(), "Logging to stdout enabled"));
	EXPECT_TRUE(PathExists(cfg + "/tolvo.conf"));

	// A second instance hands its link over and ends.
	{
		Program second({"--config-dir", cfg, FileLink("a b")}, dir.Path());
		ASSERT_EQ(0, second.Wait());
		const std::string out = second.Out();
		EXPECT_NE(std::string::npos, out.find("There is an instance of Tolvo already running")) << out;
		EXPECT_NE(std::string::npos, out.find("(lock file: " + cfg + "/veskLock)"));
		EXPECT_NE(std::string::npos, out.find("passed 1 link to it, finished"));
	}
	{
		Program third({"--config-dir", cfg, "--category", "3", FileLink("one"), FileLink("two")}, dir.Path());
		ASSERT_EQ(0, third.Wait());
		EXPECT_NE(std::string::npos, third.Out().find("passed 2 links to it, finished")) << third.Out();
	}
	{
		Program fourth({"--config-dir", cfg}, dir.Path());
		ASSERT_EQ(0, fourth.Wait());
		EXPECT_NE(std::string::npos, fourth.Out().find("Raising current running instance.")) << fourth.Out();
	}
	// The running instance's download queue takes the handed-over links
	// (all three name one hash, so it downloads the first only).
	EXPECT_TRUE(WaitUntil([&]() { return !PathExists(cfg + "/ED2KLinks"); }));
	EXPECT_TRUE(WaitForText(cfg + "/logfile", "Downloading a b")) << ReadFileBytes(cfg + "/logfile");
	EXPECT_TRUE(WaitForText(cfg + "/logfile", "You are already trying to download the file"));

	// SIGTERM: the tick runs the shutdown, then the exit step.
	ASSERT_EQ(0, first.Stop()) << first.program().Err();
	const std::string log = ReadFileBytes(cfg + "/logfile");
	const size_t exiting = log.find("Now, exiting main app...");
	const size_t terminating = log.find("Tolvo OnExit: Terminating core.");
	const size_t completed = log.find("Tolvo shutdown completed.");
	ASSERT_NE(std::string::npos, exiting) << log;
	ASSERT_NE(std::string::npos, terminating);
	ASSERT_NE(std::string::npos, completed);
	EXPECT_LT(exiting, terminating);
	EXPECT_LT(terminating, completed);

	EXPECT_EQ(0700, PermissionBits(cfg));
	EXPECT_EQ(0600, PermissionBits(cfg + "/tolvo.conf"));
	EXPECT_EQ(0600, PermissionBits(cfg + "/tolvo.conf.bak"));
	EXPECT_NE(std::string::npos, ReadFileBytes(cfg + "/tolvo.conf").find("[Pexil]"));
	EXPECT_EQ(statistics, ReadFileBytes(cfg + "/statistics.dat"));
}

TEST(Program, ResetConfigKeepsOneBackup)
{
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	const std::string old = "[Pexil]\nNick=before the reset\n";
	WriteFileBytes(cfg + "/tolvo.conf", old);
	WriteFileBytes(cfg + "/tolvo.conf.backup", "an even older one\n");

	RunningInstance instance(cfg, {"--reset-config"}, dir.Path());
	ASSERT_TRUE(instance.WaitUntilStarted()) << instance.program().Err();
	ASSERT_EQ(0, instance.Stop());

	EXPECT_EQ(old, ReadFileBytes(cfg + "/tolvo.conf.backup"));
	EXPECT_NE(std::string::npos, ReadFileBytes(cfg + "/logfile").find("Your settings have been reset to default values."));
	EXPECT_EQ(std::string::npos, ReadFileBytes(cfg + "/tolvo.conf").find("before the reset"));
	// A node that counted nothing still leaves its zero totals behind.
	EXPECT_EQ(std::string(17, '\0'), ReadFileBytes(cfg + "/statistics.dat"));
}

TEST(Program, RelativeConfigDirAndLinksOfTheFirstStart)
{
	TempDir dir;
	const std::string relative = "./sub/../cfg";
	const std::string absolute = dir.File("cfg");

	RunningInstance first(relative, {FileLink("mine")}, dir.Path());
	ASSERT_TRUE(WaitForText(absolute + "/logfile", "No other instances are running.")) << first.program().Err();
	ASSERT_TRUE(WaitForFile(absolute + "/tolvo.conf"));
	// The first start writes its own links too; its download queue reads
	// them later.
	EXPECT_EQ(FileLink("mine") + "\r\n", ReadFileBytes(absolute + "/ED2KLinks"));
	EXPECT_TRUE(PathExists(absolute + "/veskLock"));

	{
		Program second({"--config-dir", relative}, dir.Path());
		ASSERT_EQ(0, second.Wait());
		EXPECT_NE(std::string::npos, second.Out().find("(lock file: " + absolute + "/veskLock)")) << second.Out();
	}
	ASSERT_EQ(0, first.Stop());
}

TEST(Program, RefusesToStartWithoutTheSingleInstanceLock)
{
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	// A folder where the lock file belongs: the lock cannot be made.
	ASSERT_EQ(0, ::mkdir((cfg + "/veskLock").c_str(), 0700));

	Program program({"--config-dir", cfg}, dir.Path());
	EXPECT_EQ(1, program.Wait());
	EXPECT_NE(std::string::npos, program.Out().find("Could not create the single-instance lock")) << program.Out();
	// Nothing of a running instance was set up.
	EXPECT_FALSE(PathExists(cfg + "/tolvo.conf"));
	EXPECT_FALSE(PathExists(cfg + "/logfile"));
}

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
	const size_t at = text.find(from);
	if (at != std::string::npos) {
		text.replace(at, from.size(), to);
	}
	return text;
}

// A seeds file of the current layout with the sources of the codes,
// written now.
std::string SeedsFile(const std::vector<uint32_t>& codes)
{
	std::string out("\0", 1);
	out.push_back(char(codes.size()));
	for (const uint32_t code : codes) {
		uint8_t raw[CI2PAddress::RAW_SIZE];
		pfsources_test::MakeDestination(code).CopyRawDestination(raw);
		out.append(reinterpret_cast<const char*>(raw), sizeof(raw));
		const CMD4Digest hash = pfsources_test::MakeHash(static_cast<uint8_t>(code));
		out.append(reinterpret_cast<const char*>(hash.GetHash()), 16);
		out.push_back('\1');
	}
	const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
	for (int i = 0; i < 4; ++i) {
		out.push_back(char(now >> (8 * i)));
	}
	return out;
}

uint32_t CodeAt(const std::string& bytes, size_t at)
{
	uint32_t code = 0;
	for (size_t i = 0; i < 4; ++i) {
		code |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
	}
	return code;
}

} // namespace

TEST(Program, SourceSeedsOfTheLastRunPassTheIPFilterAndAreKept)
{
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	{
		RunningInstance first(cfg, {FileLink("a b")}, dir.Path());
		ASSERT_TRUE(first.WaitUntilStarted()) << first.program().Err();
		ASSERT_TRUE(WaitForText(cfg + "/logfile", "Downloading a b")) << ReadFileBytes(cfg + "/logfile");
		ASSERT_EQ(0, first.Stop()) << first.program().Err();
	}
	const std::string seeds = cfg + "/Temp/001.part.met.seeds";
	ASSERT_TRUE(PathExists(cfg + "/Temp/001.part.met"));
	EXPECT_FALSE(PathExists(seeds));

	// Seeds kept for the download, one of them in a range the filter
	// blocks (9.9.9.9: the first octet is the lowest byte of the code).
	const std::string conf = ReadFileBytes(cfg + "/tolvo.conf");
	ASSERT_NE(std::string::npos, conf.find("UseSrcSeeds=0")) << conf;
	WriteFileBytes(cfg + "/tolvo.conf", Replaced(conf, "UseSrcSeeds=0", "UseSrcSeeds=1"));
	WriteFileBytes(cfg + "/ipfilter.dat", "9.9.9.0 - 9.9.9.255 , 0 , blocked for the test\n");
	const uint32_t blocked = 0x09090909;
	const std::vector<uint32_t> kept = {0x01020304, 0x0A0B0C0D};
	WriteFileBytes(seeds, SeedsFile({kept[0], blocked, kept[1]}));

	// Only the second run's lines are waited for.
	ASSERT_EQ(0, ::unlink((cfg + "/logfile").c_str()));
	RunningInstance second(cfg, {}, dir.Path());
	ASSERT_TRUE(second.WaitUntilStarted()) << second.program().Err();
	ASSERT_TRUE(WaitForText(cfg + "/logfile", "IP filter is ready")) << ReadFileBytes(cfg + "/logfile");
	ASSERT_EQ(0, second.Stop()) << second.program().Err();

	// The shutdown kept the two sources that passed the filter.
	const std::string log = ReadFileBytes(cfg + "/logfile");
	EXPECT_NE(std::string::npos, log.find("Saved 2 source seeds for partfile: a b (" + cfg + "/Temp/001.part.met)"))
		<< log;
	const std::string written = ReadFileBytes(seeds);
	const size_t entry = 387 + 16 + 1;
	ASSERT_EQ(written.size(), 2 + 2 * entry + 4);
	std::vector<uint32_t> codes = {CodeAt(written, 2), CodeAt(written, 2 + entry)};
	std::sort(codes.begin(), codes.end());
	EXPECT_EQ(codes, kept);
}

TEST(Program, FirstRunWithoutArgumentsMakesThePrivateFolderInHome)
{
	TempDir dir;
	// No --config-dir: the folder is the default one in the (empty) home.
	Program program({}, dir.Path());
	const std::string cfg = program.Home() + "/.tolvo";
	ASSERT_TRUE(WaitForText(cfg + "/logfile", "No other instances are running.")) << program.Out() << program.Err();
	// The folders exist once the downloads of the temporary folder are in.
	ASSERT_TRUE(WaitForText(cfg + "/logfile", "All PartFiles Loaded.")) << ReadFileBytes(cfg + "/logfile");
	ASSERT_TRUE(WaitForFile(cfg + "/tolvo.conf")) << program.Out();
	EXPECT_EQ(0700, PermissionBits(cfg));
	EXPECT_TRUE(PathExists(cfg + "/veskLock"));
	EXPECT_TRUE(PathExists(cfg + "/preferences.dat"));
	EXPECT_TRUE(PathExists(cfg + "/Temp"));
	EXPECT_TRUE(PathExists(cfg + "/Incoming"));

	program.Signal(SIGTERM);
	ASSERT_EQ(0, program.Wait()) << program.Err();
	EXPECT_NE(std::string::npos, ReadFileBytes(cfg + "/logfile").find("Tolvo shutdown completed."));
	EXPECT_EQ(0600, PermissionBits(cfg + "/tolvo.conf"));
	EXPECT_EQ(0600, PermissionBits(cfg + "/tolvo.conf.bak"));
	EXPECT_NE(std::string::npos, ReadFileBytes(cfg + "/tolvo.conf").find("[Pexil]"));
	EXPECT_TRUE(PathExists(cfg + "/statistics.dat"));
}

// A first run without arguments, in the default folder of an empty home:
// the console and the log show the first-run notice once, every line of it
// once, the home address and the bug-report line included.
TEST(Program, FirstRunNoticeShowsEachLineOnce)
{
	TempDir dir;
	Program program({}, dir.Path());
	const std::string log = program.Home() + "/.tolvo/logfile";
	ASSERT_TRUE(WaitForText(log, "All PartFiles Loaded.")) << program.Out() << program.Err();
	program.Signal(SIGTERM);
	ASSERT_EQ(0, program.Wait()) << program.Err();
	const std::vector<std::string> lines = {"This is the first time you run tolvo 2.3.2",
		"This version does NOT include an internal I2P router.", "PLEASE ENABLE the SAMBridge client",
		"More information, support and new releases can found at our homepage,", "     http://tolvo.i2p/\n",
		"Feel free to report any bugs to http://tolvo.i2p/forum/"};
	auto count = [](const std::string& text, const std::string& piece) {
		size_t found = 0;
		for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
			++found;
		}
		return found;
	};
	const std::string console = program.Out() + program.Err();
	const std::string logged = ReadFileBytes(log);
	for (const std::string& line : lines) {
		EXPECT_EQ(1u, count(console, line)) << line << "\n" << console;
		EXPECT_EQ(1u, count(logged, line)) << line << "\n" << logged;
	}
}

TEST(Program, DamagedConfigurationLoadsItsBackupAndNeverReplacesIt)
{
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	const std::string good = "[Pexil]\nNick=the last good run\n";
	const std::string garbage = std::string("\x7f" "ELF\x02\x01\x01") + '\0' + " not a configuration at all";
	WriteFileBytes(cfg + "/tolvo.conf", garbage);
	WriteFileBytes(cfg + "/tolvo.conf.bak", good);

	RunningInstance instance(cfg, {}, dir.Path());
	ASSERT_TRUE(instance.WaitUntilStarted()) << instance.program().Err();
	ASSERT_EQ(0, instance.Stop()) << instance.program().Err();

	const std::string log = ReadFileBytes(cfg + "/logfile");
	EXPECT_NE(std::string::npos, log.find("cannot be read (the file holds NUL bytes): loading its backup tolvo.conf.bak instead; the damaged file is kept as " + cfg + "/tolvo.conf.damaged.")) << log;
	EXPECT_EQ(garbage, ReadFileBytes(cfg + "/tolvo.conf.damaged"));
	EXPECT_NE(std::string::npos, ReadFileBytes(cfg + "/tolvo.conf").find("Nick=the last good run"));
	EXPECT_NE(std::string::npos, ReadFileBytes(cfg + "/tolvo.conf.bak").find("Nick=the last good run"));

	// Damaged again, with no readable backup: the run goes on with what it
	// can read, and its shutdown leaves the backup alone.
	WriteFileBytes(cfg + "/tolvo.conf", "[Pexil]\nNick=partly\nbroken line\n");
	WriteFileBytes(cfg + "/tolvo.conf.bak", "[Pexil]\nNick=cut");
	::unlink((cfg + "/logfile").c_str());
	RunningInstance second(cfg, {}, dir.Path());
	ASSERT_TRUE(second.WaitUntilStarted()) << second.program().Err();
	ASSERT_EQ(0, second.Stop());
	EXPECT_EQ("[Pexil]\nNick=cut", ReadFileBytes(cfg + "/tolvo.conf.bak"));
	EXPECT_EQ("[Pexil]\nNick=partly\nbroken line\n", ReadFileBytes(cfg + "/tolvo.conf.damaged.1"));
	EXPECT_EQ(garbage, ReadFileBytes(cfg + "/tolvo.conf.damaged"));
	EXPECT_NE(std::string::npos, ReadFileBytes(cfg + "/tolvo.conf").find("Nick=partly"));
}

TEST(Program, OversizedConfigurationIsRefusedAndLeftAlone)
{
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	const std::string conf = cfg + "/tolvo.conf";
	WriteFileBytes(conf, "[Pexil]\nNick=x\n");
	ASSERT_EQ(0, ::truncate(conf.c_str(), 100 * 1024 * 1024));

	Program program({"--config-dir", cfg}, dir.Path());
	EXPECT_EQ(1, program.Wait());
	const std::string out = program.Out();
	EXPECT_NE(std::string::npos, out.find("The configuration file " + conf + " is too large (100.00 MB, more than the 4.00 MB")) << out;
	struct stat info = {};
	ASSERT_EQ(0, ::stat(conf.c_str(), &info));
	EXPECT_EQ(100 * 1024 * 1024, info.st_size);
	EXPECT_FALSE(PathExists(conf + ".bak"));
	EXPECT_FALSE(PathExists(conf + ".damaged"));
}

TEST(Program, DamagedFilesAreReportedInOneLineWithoutBacktrace)
{
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	ASSERT_EQ(0, ::mkdir((cfg + "/Temp").c_str(), 0700));
	// A known.met cut off inside its record count, a state file cut off
	// after its version byte.
	WriteFileBytes(cfg + "/known.met", std::string("\x0e\x05\x00", 3));
	WriteFileBytes(cfg + "/Temp/001.part.met", std::string("\xe0\x01", 2));
	WriteFileBytes(cfg + "/Temp/001.part", "");

	RunningInstance instance(cfg, {}, dir.Path());
	ASSERT_TRUE(instance.WaitUntilStarted()) << instance.program().Err();
	ASSERT_TRUE(WaitForText(cfg + "/logfile", "001.part.met")) << ReadFileBytes(cfg + "/logfile");
	ASSERT_EQ(0, instance.Stop());

	const std::string log = ReadFileBytes(cfg + "/logfile");
	EXPECT_NE(std::string::npos, log.find("IO error while reading known.met file: SafeIO::EOF: ")) << log;
	// No backtrace lines: every line of the log is a stamped line of text.
	EXPECT_EQ(std::string::npos, log.find(": [0] ")) << log;
	EXPECT_EQ(std::string::npos, log.find("(Unknown file/line)")) << log;
	EXPECT_EQ(std::string::npos, log.find(".cpp:")) << log;
}

TEST(Program, CrashPrintsTheReportWithNamedFrames)
{
	// A signal that lands while the main thread holds an allocator lock
	// cannot be reported in full: the report's alarm then ends the process.
	// Either way the process ends and the banner is out; a full report
	// must come within a few tries.
	bool fullReport = false;
	for (int attempt = 0; attempt < 3 && !fullReport; ++attempt) {
		SCOPED_TRACE(attempt);
		TempDir dir;
		const std::string cfg = dir.File("cfg");
		RunningInstance instance(cfg, {}, dir.Path());
		ASSERT_TRUE(instance.WaitUntilStarted()) << instance.program().Err();
		// At the main thread, once it idles in its event loop.
		std::this_thread::sleep_for(std::chrono::seconds(1));
		instance.program().SignalMainThread(SIGSEGV);
		const int code = instance.program().Wait();
		ASSERT_TRUE(code == 128 + SIGABRT || code == 128 + SIGALRM) << code;

		const std::string err = instance.program().Err();
		EXPECT_NE(std::string::npos, err.find("A fatal error has occurred and tolvo has crashed.")) << err;
		const size_t trace = err.find("----------------------------=| BACKTRACE FOLLOWS: |=----------------------------\n");
		ASSERT_NE(std::string::npos, trace) << err;
		EXPECT_NE(std::string::npos, err.find("Current version is: Tolvo 2.3.2", trace));
		// The frames are named after the program's functions, with their
		// files.
		fullReport = code == 128 + SIGABRT
			&& err.find("[0] CToolkitAppShell<wxAppConsole, CdarnoApp>::OnFatalException() (tolvo) at ToolkitAppShell.h:", trace)
				!= std::string::npos;
	}
	EXPECT_TRUE(fullReport);
}

TEST(Program, LeftoversOfAnUnfinishedDownloadAreRemovedAtStart)
{
	// A node killed while it created a download left its data file, never
	// written, and an empty first state file; another one whose data file
	// holds data is kept as it is. Both in the default temporary folder.
	TempDir dir;
	const std::string cfg = dir.File("cfg");
	const std::string temp = cfg + "/Temp";
	ASSERT_EQ(0, ::mkdir(cfg.c_str(), 0700));
	ASSERT_EQ(0, ::mkdir(temp.c_str(), 0700));
	const int sparse = ::open((temp + "/001.part").c_str(), O_WRONLY | O_CREAT, 0600);
	ASSERT_GE(sparse, 0);
	ASSERT_EQ(0, ::ftruncate(sparse, 5000000));
	::close(sparse);
	WriteFileBytes(temp + "/001.part.met.new", std::string());
	const std::string data = std::string(1000, '\0') + "received";
	WriteFileBytes(temp + "/002.part", data);
	WriteFileBytes(temp + "/002.part.met.new", std::string());

	RunningInstance instance(cfg, {}, dir.Path());
	ASSERT_TRUE(instance.WaitUntilStarted()) << instance.program().Err();
	ASSERT_TRUE(WaitForText(cfg + "/logfile", "All PartFiles Loaded.")) << ReadFileBytes(cfg + "/logfile");
	const std::string log = ReadFileBytes(cfg + "/logfile");
	EXPECT_NE(std::string::npos, log.find("Removed leftovers of an unfinished download: 001.part.met.new, 001.part"))
		<< log;
	EXPECT_EQ(std::string::npos, log.find("Removed leftovers of an unfinished download: 002"));
	EXPECT_FALSE(PathExists(temp + "/001.part"));
	EXPECT_FALSE(PathExists(temp + "/001.part.met.new"));
	EXPECT_EQ(data, ReadFileBytes(temp + "/002.part"));
	EXPECT_TRUE(PathExists(temp + "/002.part.met.new"));

	// The freed number goes to the next download.
	{
		Program second({"--config-dir", cfg, FileLink("next")}, dir.Path());
		ASSERT_EQ(0, second.Wait());
	}
	EXPECT_TRUE(WaitForText(cfg + "/logfile", "Downloading next")) << ReadFileBytes(cfg + "/logfile");
	EXPECT_TRUE(PathExists(temp + "/001.part.met"));
	EXPECT_TRUE(PathExists(temp + "/001.part"));
	ASSERT_EQ(0, instance.Stop()) << instance.program().Err();
}
