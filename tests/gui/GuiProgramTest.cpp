// The program itself: with a display it opens its main window, without one
// it runs headless and says so; either way a terminate request shuts it
// down in order with exit code 0.

#include "GuiTestSupport.h"

#include "app/AppCommon.h"

#include <gtest/gtest.h>

#include <wx/string.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace tolvo_gui_test;

// A guard only: the program runs under the sanitizers.
constexpr auto PATIENCE = std::chrono::seconds(60);

// Starts the program with HOME set to home; with display false the
// display variables are left out of its environment.
pid_t StartProgram(const std::string& home, bool display, const std::string& output)
{
	std::vector<std::string> envStore;
	for (char** entry = environ; *entry; ++entry) {
		const bool dropped = std::strncmp(*entry, "HOME=", 5) == 0
			|| (!display && (std::strncmp(*entry, "DISPLAY=", 8) == 0 || std::strncmp(*entry, "WAYLAND_DISPLAY=", 16) == 0));
		if (!dropped) {
			envStore.push_back(*entry);
		}
	}
	envStore.push_back("HOME=" + home);
	std::vector<char*> envp;
	for (std::string& entry : envStore) {
		envp.push_back(&entry[0]);
	}
	envp.push_back(nullptr);
	std::string program = TOLVO_BINARY;
	char* argv[] = {&program[0], nullptr};
	const pid_t pid = ::fork();
	if (pid == 0) {
		const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int in = ::open("/dev/null", O_RDONLY);
		if (out < 0 || in < 0) {
			::_exit(127);
		}
		::dup2(in, 0);
		::dup2(out, 1);
		::dup2(out, 2);
		::execve(argv[0], argv, envp.data());
		::_exit(127);
	}
	return pid;
}

// Waits until the file holds the text (polling the file the program
// writes); false after the guard time.
bool WaitForText(const std::string& path, const std::string& text)
{
	const auto end = std::chrono::steady_clock::now() + PATIENCE;
	while (std::chrono::steady_clock::now() < end) {
		if (ReadFile(path).find(text) != std::string::npos) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return false;
}

// The exit status of the process, or -1 when it did not end in time (it is
// killed then).
int WaitForExit(pid_t pid)
{
	const auto end = std::chrono::steady_clock::now() + PATIENCE;
	int status = 0;
	while (std::chrono::steady_clock::now() < end) {
		const pid_t done = ::waitpid(pid, &status, WNOHANG);
		if (done == pid) {
			return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	::kill(pid, SIGKILL);
	::waitpid(pid, &status, 0);
	return -1;
}

// The folder of a user who ran this version before: no first-run notice
// waits for an answer.
void SeedKnownVersion(const TempHome& home)
{
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/lastversion", std::string(wxString(TolvoVersion).utf8_str().data()) + "\n");
}

TEST(GuiProgram, WithADisplayOpensItsWindowAndShutsDownInOrderOnTerminate)
{
	TempHome home;
	SeedKnownVersion(home);
	// The exit confirmation is on: a terminate request must not wait for
	// an answer that nobody gives.
	WriteFile(home.ConfigDir() + "/tolvo.conf", "[Pexil]\nConfirmExit=1\n");
	const std::string output = home.Path() + "/output";
	const pid_t pid = StartProgram(home.Path(), true, output);
	ASSERT_GT(pid, 0);
	const std::string log = home.ConfigDir() + "/logfile";
	// The main window logs its welcome lines as it is built.
	EXPECT_TRUE(WaitForText(log, "This is Tolvo")) << ReadFile(output);
	EXPECT_TRUE(WaitForText(log, "IP filter is ready")) << ReadFile(output);
	::kill(pid, SIGTERM);
	EXPECT_EQ(WaitForExit(pid), 0) << ReadFile(output);
	const std::string text = ReadFile(log);
	EXPECT_EQ(text.find("running without a window"), std::string::npos);
	// The window went first, then the core.
	const size_t destroyed = text.find("Tolvo dialog destroyed");
	const size_t completed = text.find("Tolvo shutdown completed.");
	ASSERT_NE(destroyed, std::string::npos) << text;
	ASSERT_NE(completed, std::string::npos) << text;
	EXPECT_LT(destroyed, completed);
	const std::string config = ReadFile(home.ConfigDir() + "/tolvo.conf");
	EXPECT_NE(config.find("MAIN_X_SIZE="), std::string::npos) << config;
	EXPECT_NE(config.find("ConfirmExit=1"), std::string::npos) << config;
}

TEST(GuiProgram, WithoutADisplayRunsHeadlessAndSaysSo)
{
	TempHome home;
	const std::string output = home.Path() + "/output";
	const pid_t pid = StartProgram(home.Path(), false, output);
	ASSERT_GT(pid, 0);
	const std::string log = home.ConfigDir() + "/logfile";
	EXPECT_TRUE(WaitForText(log, "IP filter is ready")) << ReadFile(output);
	::kill(pid, SIGTERM);
	EXPECT_EQ(WaitForExit(pid), 0) << ReadFile(output);
	const std::string text = ReadFile(log);
	size_t count = 0;
	for (size_t at = text.find("running without a window"); at != std::string::npos;
		 at = text.find("running without a window", at + 1)) {
		++count;
	}
	EXPECT_EQ(count, 1u) << text;
	EXPECT_EQ(text.find("This is Tolvo"), std::string::npos);
	EXPECT_NE(text.find("Tolvo shutdown completed."), std::string::npos) << text;
	// No window: no geometry.
	EXPECT_EQ(ReadFile(home.ConfigDir() + "/tolvo.conf").find("MAIN_X_SIZE="), std::string::npos);
}

} // namespace
