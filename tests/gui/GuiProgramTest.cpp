// The program itself: with a display it opens its main window, without one
// it runs headless and says so; either way a terminate request shuts it
// down in order with exit code 0.

#include "GuiNode.h"
#include "GuiTestSupport.h"
#include "WindowManager.h"

#include "app/App.h"
#include "app/AppCommon.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "gui/darnoDlg.h"

#include <gtest/gtest.h>

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/stattext.h>
#include <wx/string.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace tolvo_gui_test;

// A guard only: the program runs under the sanitizers.
constexpr auto PATIENCE = std::chrono::seconds(60);

// Starts the program with HOME set to home and the arguments; with display
// false the display variables are left out of its environment.
pid_t StartProgram(const std::string& home, bool display, const std::string& output,
	const std::vector<std::string>& arguments = {})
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
	std::vector<std::string> argv = {TOLVO_BINARY};
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	return SpawnProcess(argv, &envStore, output);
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

// The exit status of a child that has ended, or -1 while it runs.
int ExitStatusIfEnded(pid_t pid)
{
	int status = 0;
	if (::waitpid(pid, &status, WNOHANG) != pid) {
		return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The window's client area as the display shows it, read through a client
// DC: it needs no frame position, which a window manager may change.
wxBitmap TakeClientShot(wxWindow* window)
{
	const wxSize size = window->GetClientSize();
	wxBitmap shot(size.x, size.y, 24);
	wxClientDC client(window);
	wxMemoryDC memory(shot);
	memory.Blit(0, 0, size.x, size.y, &client, 0, 0);
	memory.SelectObject(wxNullBitmap);
	return shot;
}

// The window has reached the screen: the display shows the status-text
// button's red-brown mark.
bool StatusButtonPainted(CdarnoDlg* window)
{
	wxWindow* button = window->FindWindow(10001);
	if (button == nullptr || !button->IsShownOnScreen()) {
		return false;
	}
	const wxPoint at = window->ScreenToClient(button->GetScreenRect().GetPosition());
	return PixelAt(TakeClientShot(window), at.x + button->GetSize().x / 2, at.y + button->GetSize().y / 2)
		== "200,60,50";
}

// The road of a second start: while a window runs on the folder, a second
// tolvo started with a link on its command line hands the link over and
// ends at once with exit code 0; the running one adds the download within
// its next second (the status line says so) and its download count grows.
TEST(GuiProgram, ASecondProgramStartedWithALinkHandsItToTheRunningWindowAndEnds)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(wxT("Info"), wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	const std::string temp = home.ConfigDir() + "/Temp";
	const std::string output = home.Path() + "/second-output";
	const std::string link = "ed2k://|file|handed-over.bin|4194304|FEDCBA9876543210FEDCBA9876543210|/";
	// One download is there before: the count grows from 1 to 2.
	ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(
		wxT("ed2k://|file|first.bin|2048|00112233445566778899AABBCCDDEEFF|/"), 0));
	ASSERT_EQ(g_app->downloadQueue->GetFileCount(), 1u);

	pid_t second = -1;
	int secondExit = -1;
	Script script;
	script.Add("window on screen", [&] { return StatusButtonPainted(window); }, [&] {
		second = StartProgram(home.Path(), true, output, {link});
		ASSERT_GT(second, 0);
	});
	script.Add("second program ended", [&] { return (secondExit = ExitStatusIfEnded(second)) >= 0; }, [&] {
		second = -1;
		const std::string said = ReadFile(output);
		EXPECT_EQ(secondExit, 0) << said;
		EXPECT_NE(said.find("There is an instance of Tolvo already running"), std::string::npos) << said;
		EXPECT_NE(said.find("passed 1 link to it, finished"), std::string::npos) << said;
		// It opened no window of its own and left the running one's log alone.
		EXPECT_EQ(said.find("This is Tolvo"), std::string::npos) << said;
		EXPECT_EQ(ReadFile(home.ConfigDir() + "/logfile").find("There is an instance of"), std::string::npos);
	});
	script.Add("download added", [&] { return g_app->downloadQueue->GetFileCount() == 2u && StatusButtonPainted(window); }, [&] {
		const CPartFile* file = g_app->downloadQueue->GetFileByIndex(1);
		ASSERT_NE(file, nullptr);
		EXPECT_EQ(file->GetFileName().GetPrintableName(), wxT("handed-over.bin"));
		EXPECT_EQ(file->GetFileSize(), 4194304u);
		EXPECT_EQ(FilesEndingIn(temp, ".part.met").size(), 2u);
		// The hand-over file was read and removed.
		EXPECT_FALSE(FileExists(home.ConfigDir() + "/ED2KLinks"));
		wxStaticText* status = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("infoLabel"), window));
		ASSERT_NE(status, nullptr);
		// The status line shows the critical line with its time stamp.
		EXPECT_TRUE(status->GetLabel().EndsWith(wxT(": Downloading handed-over.bin"))) << status->GetLabel();
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "second-instance-link");
		EXPECT_EQ(shot.GetWidth(), window->GetScreenRect().width);
		EXPECT_EQ(shot.GetHeight(), window->GetScreenRect().height);
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	if (second > 0) {
		EXPECT_GE(WaitForExit(second), 0);
	}
	EXPECT_EQ(node.Exit(), 0);
}

// A second start without a link brings the running window back from the
// task bar (a window manager iconises it) and ends with exit code 0.
TEST(GuiProgram, ASecondProgramWithoutALinkBringsTheIconisedWindowBack)
{
	TempHome home;
	WindowManager manager(home.Path() + "/openbox.log");
	TOLVO_NEED_WINDOW_MANAGER(manager);
	DialogAnswers answers;
	answers.SetAnswer(wxT("Info"), wxID_OK);
	// A window that is not maximised, so that all of it lies on the
	// display and can be read back.
	SeedKnownVersion(home);
	WriteFile(home.ConfigDir() + "/tolvo.conf",
		"[Ostrel_Preferences]\nMAIN_X_POS=40\nMAIN_Y_POS=30\nMAIN_X_SIZE=700\nMAIN_Y_SIZE=500\nMaximized=0\n");
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	const std::string output = home.Path() + "/second-output";

	pid_t second = -1;
	int secondExit = -1;
	Script script;
	script.Add("window on screen", [&] { return StatusButtonPainted(window); }, [&] { window->Iconize(true); });
	script.Add("iconised", [&] { return window->IsIconized(); }, [&] {
		second = StartProgram(home.Path(), true, output);
		ASSERT_GT(second, 0);
	});
	script.Add("second program ended", [&] { return (secondExit = ExitStatusIfEnded(second)) >= 0; }, [&] {
		second = -1;
		const std::string said = ReadFile(output);
		EXPECT_EQ(secondExit, 0) << said;
		EXPECT_NE(said.find("Raising current running instance."), std::string::npos) << said;
	});
	script.Add("window back", [&] { return !window->IsIconized() && StatusButtonPainted(window); }, [&] {
		EXPECT_TRUE(window->IsShown());
		EXPECT_FALSE(FileExists(home.ConfigDir() + "/ED2KLinks"));
		const wxBitmap shot = TakeClientShot(window);
		SaveScreenshot(shot, "second-instance-raise");
		EXPECT_EQ(shot.GetSize(), window->GetClientSize());
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	if (second > 0) {
		EXPECT_GE(WaitForExit(second), 0);
	}
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace
