// A download on a full disk: the temporary folder is a small tmpfs in a
// private mount namespace; the download harness fills it up after the
// download was added, so the download pauses for lack of space with its
// write buffer kept; freeing the space lets the queue's disk-space check
// resume it, and the file completes byte-identical (moved out of the tmpfs
// into the incoming folder on the real disk).

#include "support/DownloadFeeder.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/SkipOrFail.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#ifndef TOLVO_DOWNLOAD_HARNESS
#error "TOLVO_DOWNLOAD_HARNESS must name the harness program"
#endif

namespace {

// The output and exit status of a shell command.
int RunCommand(const std::string& command, std::string& output)
{
	output.clear();
	FILE* pipe = ::popen(command.c_str(), "r");
	if (!pipe) {
		return -1;
	}
	char buffer[512];
	while (std::fgets(buffer, sizeof buffer, pipe)) {
		output += buffer;
	}
	const int status = ::pclose(pipe);
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quoted(const std::string& text)
{
	return "'" + text + "'";
}

// The first output line that starts with the word, empty when none does.
std::string LineOf(const std::string& output, const std::string& word)
{
	std::istringstream lines(output);
	std::string line;
	while (std::getline(lines, line)) {
		if (line.rfind(word + " ", 0) == 0 || line == word) {
			return line;
		}
	}
	return std::string();
}

} // namespace

TEST(DownloadFullDisk, PausesWhenTheDiskIsFullAndResumesWithoutLosingData)
{
	tolvo_test::TempDir dir;
	const std::string config = dir.File("cfg");
	const std::string temp = config + "/Temp";
	ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
	ASSERT_EQ(::mkdir(temp.c_str(), 0700), 0);

	std::string output;
	const std::string probe = "unshare -m sh -c " + Quoted("mount -t tmpfs -o size=1m tmpfs " + temp) + " 2>&1";
	if (RunCommand(probe, output) != 0) {
		TOLVO_SKIP_OR_FAIL("mounting a tmpfs in a private mount namespace is not permitted here (unshare -m, "
						   "mount -t tmpfs): "
			<< output);
	}

	const std::vector<uint8_t> reference = tolvo_test::MakeReferenceBytes(tolvo_test::REFERENCE_SIZE, 9);
	const std::string referencePath = dir.File("reference.bin");
	ASSERT_TRUE(tolvo_test::WriteBytes(referencePath, reference));
	tolvo_test::ReferenceHashes hashes;
	ASSERT_TRUE(tolvo_test::HashReference(referencePath, reference.size(), hashes));
	const std::string link = std::string(tolvo_test::BuildED2KLink(wxT("full.bin"), reference.size(), hashes).utf8_str());

	// 48 MiB hold the whole download; after the filler, one part plus 6 MiB
	// are left, so the download runs out of space after about 6 MiB.
	const uint64_t fillTo = PARTSIZE + 6 * 1024 * 1024;
	const std::string harness = std::string(TOLVO_DOWNLOAD_HARNESS) + " --config " + Quoted(config) + " --reference "
		+ Quoted(referencePath) + " --link " + Quoted(link) + " --fill-to " + std::to_string(fillTo)
		+ " --min-free 1 --save-every 4";
	// The inner shell gets the single-quoted arguments; the link text holds
	// no quote, dollar or backquote.
	const int rc = RunCommand("unshare -m sh -c \"mount -t tmpfs -o size=48m tmpfs '" + temp + "' && exec " + harness
			+ " 2>>'" + dir.File("harness.log") + "'\"",
		output);
	ASSERT_EQ(rc, 0) << output << "\n" << tolvo_test::ReadFileBytes(dir.File("harness.log"));

	EXPECT_NE(LineOf(output, "ADDED"), "");
	EXPECT_NE(LineOf(output, "FILLED"), "");
	const std::string paused = LineOf(output, "PAUSED");
	ASSERT_NE(paused, "") << output;
	// The write buffer was kept while paused.
	EXPECT_GT(std::strtoull(paused.c_str() + 7, nullptr, 10), 0u) << paused;
	// Its state file, saved while out of space, claims nothing of the buffer.
	EXPECT_EQ(LineOf(output, "CLAIMS"), "CLAIMS -1") << output;
	EXPECT_NE(LineOf(output, "RESUMED"), "");
	const std::string complete = LineOf(output, "COMPLETE");
	ASSERT_NE(complete, "") << output;
	const std::string completed = complete.substr(9);
	EXPECT_EQ(completed.rfind(config + "/Incoming/", 0), 0u) << completed;
	EXPECT_EQ(0, std::system(("cmp -s " + Quoted(referencePath) + " " + Quoted(completed)).c_str())) << completed;
}
