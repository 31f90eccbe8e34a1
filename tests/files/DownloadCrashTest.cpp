// Crash safety of a download: the download harness (a headless node feeding
// a reference file's blocks, flushing at the normal thresholds and saving
// its state file now and then) is killed with SIGKILL at many seeded random
// moments and restarted from the same temporary folder. After every kill
// the download must still be there, and every byte its state file claims
// present must already be right in the data file; the last run completes
// the file byte-identical to the reference.

#include "support/DownloadFeeder.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#ifndef TOLVO_DOWNLOAD_HARNESS
#error "TOLVO_DOWNLOAD_HARNESS must name the harness program"
#endif

namespace {

// A guard against a harness that hangs, not a timing assertion.
constexpr int LINE_WAIT_MS = 120000;

// The harness as a child process whose standard output is read line by
// line; standard error goes to a log file.
class HarnessProcess {
public:
	HarnessProcess(const std::vector<std::string>& args, const std::string& errorLog)
	{
		int fds[2];
		if (::pipe(fds) != 0) {
			return;
		}
		m_pid = ::fork();
		if (m_pid == 0) {
			::dup2(fds[1], 1);
			const int err = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
			if (err >= 0) {
				::dup2(err, 2);
			}
			::close(fds[0]);
			::close(fds[1]);
			std::vector<char*> argv;
			for (const std::string& arg : args) {
				argv.push_back(const_cast<char*>(arg.c_str()));
			}
			argv.push_back(nullptr);
			::execv(argv[0], argv.data());
			::_exit(127);
		}
		::close(fds[1]);
		m_fd = fds[0];
	}

	~HarnessProcess()
	{
		Kill();
		if (m_fd >= 0) {
			::close(m_fd);
		}
	}

	bool Started() const { return m_pid > 0 && m_fd >= 0; }

	// The next line without its line feed; false at the end of the output.
	bool ReadLine(std::string& line)
	{
		line.clear();
		for (;;) {
			const size_t nl = m_pending.find('\n');
			if (nl != std::string::npos) {
				line = m_pending.substr(0, nl);
				m_pending.erase(0, nl + 1);
				return true;
			}
			pollfd pfd{m_fd, POLLIN, 0};
			if (::poll(&pfd, 1, LINE_WAIT_MS) <= 0) {
				return false;
			}
			char buffer[4096];
			const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
			if (n <= 0) {
				return false;
			}
			m_pending.append(buffer, static_cast<size_t>(n));
		}
	}

	void Kill()
	{
		if (m_pid > 0) {
			::kill(m_pid, SIGKILL);
			Wait();
		}
	}

	// The exit status (-1 when killed or never started).
	int Wait()
	{
		int status = 0;
		if (m_pid > 0 && ::waitpid(m_pid, &status, 0) == m_pid) {
			m_pid = -1;
			return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		}
		m_pid = -1;
		return -1;
	}

private:
	pid_t m_pid = -1;
	int m_fd = -1;
	std::string m_pending;
};

bool StartsWith(const std::string& text, const char* prefix)
{
	return text.rfind(prefix, 0) == 0;
}

// The reference file of a crash test, its hashes and its link.
struct CrashReference {
	CrashReference(const tolvo_test::TempDir& dir, uint32_t seed, const wxString& name)
		: bytes(tolvo_test::MakeReferenceBytes(tolvo_test::REFERENCE_SIZE, seed)), path(dir.File("reference.bin"))
	{
		if (tolvo_test::WriteBytes(path, bytes) && tolvo_test::HashReference(path, bytes.size(), hashes)) {
			link = std::string(tolvo_test::BuildED2KLink(name, bytes.size(), hashes).utf8_str());
		}
	}

	std::vector<uint8_t> bytes;
	std::string path;
	tolvo_test::ReferenceHashes hashes;
	std::string link;
};

uint32_t CrashSeed()
{
	const char* text = std::getenv("TOLVO_CRASH_SEED");
	const uint32_t seed = text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 20261221u;
	std::cout << "[ crash  ] seed " << seed << " (set TOLVO_CRASH_SEED to repeat another)" << std::endl;
	return seed;
}

// The names in the folder, sorted; empty when it does not exist.
std::vector<std::string> FolderEntries(const std::string& folder)
{
	std::vector<std::string> names;
	if (DIR* dir = ::opendir(folder.c_str())) {
		while (const dirent* entry = ::readdir(dir)) {
			const std::string name = entry->d_name;
			if (name != "." && name != "..") {
				names.push_back(name);
			}
		}
		::closedir(dir);
	}
	std::sort(names.begin(), names.end());
	return names;
}

} // namespace

TEST(DownloadCrash, StateFileNeverClaimsDataThatIsNotOnDiskAcrossKills)
{
	const uint32_t seed = CrashSeed();
	constexpr int KILLS = 40;
	RecordProperty("seed", static_cast<int>(seed));

	tolvo_test::TempDir dir;
	const CrashReference ref(dir, 5, wxT("crash.bin"));
	ASSERT_FALSE(ref.link.empty());
	const std::vector<uint8_t>& reference = ref.bytes;
	const std::string& referencePath = ref.path;
	const std::string& link = ref.link;
	const std::string config = dir.File("cfg");
	const std::string temp = config + "/Temp";
	const std::string errorLog = dir.File("harness.log");

	std::mt19937 random(seed);
	bool created = false;
	for (int round = 0; round <= KILLS; ++round) {
		const bool last = round == KILLS;
		// Most kills land while blocks are fed, some while the loaded
		// download is checked (a rehash when the data file changed after the
		// last save) and the first blocks come in.
		const bool killInStartup = !last && created && round % 8 == 7;
		const int killAfterLines = std::uniform_int_distribution<int>(1, 9)(random);
		const int delayUs = std::uniform_int_distribution<int>(0, killInStartup ? 150000 : 3000)(random);
		SCOPED_TRACE(testing::Message() << "seed " << seed << ", round " << round << ", kill "
										<< (killInStartup ? std::string("after loading")
														  : "after " + std::to_string(killAfterLines) + " feeds or saves")
										<< " + " << delayUs << " us");

		HarnessProcess harness({TOLVO_DOWNLOAD_HARNESS, "--config", config, "--reference", referencePath, "--link",
			link, "--seed", std::to_string(seed + static_cast<uint32_t>(round)), "--save-every",
			std::to_string(1 + round % 4)}, errorLog);
		ASSERT_TRUE(harness.Started());

		std::string line;
		int fed = 0;
		bool feedingLast = false;
		bool killed = false;
		// The node's own log lines of this run, for a failure message.
		std::string transcript;
		while (harness.ReadLine(line)) {
			transcript += line + "\n";
			if (StartsWith(line, "ERROR")) {
				FAIL() << line << "\n" << transcript << tolvo_test::ReadFileBytes(errorLog);
			}
			if (StartsWith(line, "ADDED")) {
				// Only the first run may make the download.
				ASSERT_FALSE(created) << "the download was lost and added anew";
				created = true;
			} else if (StartsWith(line, "LOADED")) {
				ASSERT_TRUE(created);
				EXPECT_EQ(line, "LOADED 1");
				if (killInStartup) {
					::usleep(static_cast<useconds_t>(delayUs));
					harness.Kill();
					killed = true;
					break;
				}
			} else if (StartsWith(line, "MISSING")) {
				// Leave the last blocks and the completion alone.
				feedingLast = std::atoi(line.c_str() + 8) <= killAfterLines;
			} else if ((StartsWith(line, "FED") || StartsWith(line, "SAVED")) && !last && !feedingLast
				&& ++fed == killAfterLines) {
				::usleep(static_cast<useconds_t>(delayUs));
				harness.Kill();
				killed = true;
				break;
			} else if (StartsWith(line, "COMPLETE")) {
				break;
			}
		}

		if (!killed) {
			// Nothing left to kill: this is the run that completes.
			ASSERT_TRUE(StartsWith(line, "COMPLETE")) << transcript << tolvo_test::ReadFileBytes(errorLog);
			EXPECT_EQ(harness.Wait(), 0);
			const std::string completed = line.substr(9);
			EXPECT_EQ(0, std::system(("cmp -s '" + referencePath + "' '" + completed + "'").c_str())) << completed;
			EXPECT_FALSE(tolvo_test::PathExists(temp + "/001.part.met"));
			std::cout << "[ crash  ] completed after " << round << " kills" << std::endl;
			return;
		}

		// After the kill: the download's files are there and claim nothing
		// that is not on disk. A damaged state file is allowed only when its
		// backup copy (which the loader falls back to) is sound.
		ASSERT_TRUE(created);
		EXPECT_FALSE(tolvo_test::PathExists(temp + "/002.part.met"));
		const std::vector<uint8_t> data = tolvo_test::ReadBytes(temp + "/001.part");
		tolvo_test::StateFileClaims claims;
		const bool mainOk = tolvo_test::ReadStateFileClaims(temp + "/001.part.met", claims);
		if (mainOk) {
			EXPECT_EQ(claims.size, reference.size());
			ASSERT_EQ(tolvo_test::FirstWrongClaimedByte(claims, reference, data), -1) << "in 001.part.met";
		}
		tolvo_test::StateFileClaims backup;
		if (tolvo_test::ReadStateFileClaims(temp + "/001.part.met.bak", backup)) {
			ASSERT_EQ(tolvo_test::FirstWrongClaimedByte(backup, reference, data), -1) << "in 001.part.met.bak";
		} else {
			ASSERT_TRUE(mainOk) << "neither the state file nor its backup is readable";
		}
	}
	FAIL() << "the download did not complete after " << KILLS << " kills";
}

// A kill while the finished download is hashed and moved: at that moment
// the file is either still a whole download in the temporary folder or
// complete in the incoming folder, never lost and never a partial copy.
// After the restart a download left over completes again, and a file that
// was moved is kept as it is: a second download of it (the link given
// again before the node rehashed its incoming folder) gets a name of its
// own.
TEST(DownloadCrash, KillDuringCompletionNeverLosesOrDamagesTheFile)
{
	const uint32_t seed = CrashSeed();
	tolvo_test::TempDir dir;
	const CrashReference ref(dir, 6, wxT("finish.bin"));
	ASSERT_FALSE(ref.link.empty());
	const std::string errorLog = dir.File("harness.log");
	std::mt19937 random(seed);
	int stillDownloads = 0;
	int alreadyMoved = 0;

	// Every file of the incoming folder is the reference; their names.
	const auto identicalIncoming = [&](const std::string& config) {
		const std::vector<std::string> names = FolderEntries(config + "/Incoming");
		for (const std::string& name : names) {
			EXPECT_EQ(0, std::system(("cmp -s '" + ref.path + "' '" + config + "/Incoming/" + name + "'").c_str()))
				<< name;
		}
		return names;
	};

	for (int round = 0; round < 6; ++round) {
		// From at once to well after the move (under sanitizers).
		const int delayUs = std::uniform_int_distribution<int>(0, 150000)(random);
		SCOPED_TRACE(testing::Message() << "seed " << seed << ", round " << round << ", kill " << delayUs
										<< " us after the last block");
		const std::string config = dir.File("cfg" + std::to_string(round));
		const std::string temp = config + "/Temp";
		const std::vector<std::string> args = {TOLVO_DOWNLOAD_HARNESS, "--config", config, "--reference", ref.path,
			"--link", ref.link, "--seed", std::to_string(seed + static_cast<uint32_t>(round))};
		{
			HarnessProcess harness(args, errorLog);
			ASSERT_TRUE(harness.Started());
			std::string line;
			size_t missing = 0;
			size_t fed = 0;
			bool killed = false;
			while (!killed && harness.ReadLine(line)) {
				ASSERT_FALSE(StartsWith(line, "ERROR")) << line << "\n" << tolvo_test::ReadFileBytes(errorLog);
				if (StartsWith(line, "MISSING")) {
					missing = std::strtoul(line.c_str() + 8, nullptr, 10);
				} else if (StartsWith(line, "FED") && ++fed == missing) {
					::usleep(static_cast<useconds_t>(delayUs));
					harness.Kill();
					killed = true;
				}
			}
			ASSERT_TRUE(killed) << "last line: " << line;
		}

		const bool download = tolvo_test::PathExists(temp + "/001.part.met") && tolvo_test::PathExists(temp + "/001.part");
		const std::vector<std::string> moved = identicalIncoming(config);
		ASSERT_TRUE(download || !moved.empty()) << "neither a download nor a completed file is left";
		(download ? stillDownloads : alreadyMoved) += 1;

		HarnessProcess restart(args, errorLog);
		ASSERT_TRUE(restart.Started());
		std::string line;
		std::string transcript;
		while (restart.ReadLine(line)) {
			transcript += line + "\n";
		}
		const int rc = restart.Wait();
		if (transcript.find("\nREFUSED\n") != std::string::npos) {
			EXPECT_EQ(rc, 8) << transcript;
			EXPECT_FALSE(moved.empty()) << transcript;
		} else {
			EXPECT_EQ(rc, 0) << transcript << tolvo_test::ReadFileBytes(errorLog);
			EXPECT_NE(transcript.find("\nCOMPLETE "), std::string::npos) << transcript;
			EXPECT_EQ(download, transcript.find("\nLOADED 1\n") != std::string::npos) << transcript;
		}
		const std::vector<std::string> after = identicalIncoming(config);
		EXPECT_FALSE(after.empty());
		for (const std::string& name : moved) {
			EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << name << " went away";
		}
		for (const std::string& name : FolderEntries(temp)) {
			EXPECT_NE(name.substr(name.size() - 5), ".part") << "a data file stayed behind: " << name;
		}
	}
	std::cout << "[ crash  ] killed as a download: " << stillDownloads << ", after the move: " << alreadyMoved
			  << std::endl;
}
