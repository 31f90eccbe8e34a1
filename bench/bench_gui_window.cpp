// The main window's cost over the real core, each run in a process of its
// own (see README.md; needs a display: xvfb-run):
//
//   bench_gui_window idle [SECONDS]
//       CPU time of an idle main window with 100 downloads over SECONDS
//       (default 30) after a 5 s settling time, beside the same core
//       without a window.
//   bench_gui_window startup [RUNS] [FOLDER]
//       Start-up to a shown window with 1000 downloads and 20000 shared
//       files, beside the headless start-up of the same folder, RUNS times
//       each (default 5), in turn. FOLDER (default /tmp/tolvo-startup-bench)
//       is made on first use: the files, the downloads and known.met.

#include "app/App.h"
#include "app/AppCommon.h"
#include "files/DownloadQueue.h"
#include "files/SharedFileList.h"
#include "gui/GuiApp.h"
#include "gui/darnoDlg.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

typedef std::chrono::steady_clock Clock;

class CBenchGuiApp : public wxApp {
public:
	bool OnInit() override { return true; }
};

class CBenchConsoleApp : public wxAppConsole {
public:
	bool OnInit() override { return true; }
};

// Runs body in a child process (its own toolkit, GUI or console) and
// returns the number it wrote, or -1 when it failed.
double InChild(const std::function<double()>& body)
{
	int pipeFds[2];
	if (::pipe(pipeFds) != 0) {
		return -1;
	}
	const pid_t pid = ::fork();
	if (pid == 0) {
		::close(pipeFds[0]);
		const double value = body();
		if (::write(pipeFds[1], &value, sizeof(value)) != sizeof(value)) {
			::_exit(2);
		}
		// The folder stays as it was: no shutdown, no saves.
		::_exit(0);
	}
	::close(pipeFds[1]);
	double value = -1;
	if (::read(pipeFds[0], &value, sizeof(value)) != sizeof(value)) {
		value = -1;
	}
	::close(pipeFds[0]);
	int status = 0;
	::waitpid(pid, &status, 0);
	return value;
}

bool StartToolkit(bool gui)
{
	wxAppConsole* app = gui ? static_cast<wxAppConsole*>(new CBenchGuiApp()) : new CBenchConsoleApp();
	wxApp::SetInstance(app);
	static int argc = 1;
	static char name[] = "tolvo";
	static char* argv[] = {name, nullptr};
	if (!wxEntryStart(argc, argv)) {
		return false;
	}
	app->CallOnInit();
	return true;
}

wxString DownloadLink(unsigned i)
{
	return wxString::Format(wxT("ed2k://|file|bench-download-%04u.bin|%u|%08X0123456789ABCDEF01234567|/"), i,
		1048576u + i, i);
}

// The core as the program makes it (the GUI one with its window), started
// with "tolvo" as its whole command line.
std::unique_ptr<CdarnoApp> StartCore(bool gui)
{
	static std::wstring name = L"tolvo";
	static wchar_t* argv[] = {&name[0], nullptr};
	std::unique_ptr<CdarnoApp> core(gui ? static_cast<CdarnoApp*>(new CdarnoGuiApp()) : new CdarnoApp());
	if (!core->OnInit(1, argv) || !core->StartCoreTimer()) {
		return nullptr;
	}
	return core;
}

// In a child: HOME at home, the toolkit and the core started, the
// downloads added from links; null when any of it failed.
std::unique_ptr<CdarnoApp> StartNode(const std::string& home, bool gui, unsigned downloads)
{
	::setenv("HOME", home.c_str(), 1);
	if (!StartToolkit(gui)) {
		return nullptr;
	}
	std::unique_ptr<CdarnoApp> core = StartCore(gui);
	for (unsigned i = 0; core && i < downloads; ++i) {
		core->downloadQueue->AddLinkFromText(DownloadLink(i), 0);
	}
	return core;
}

// Runs the main loop until done() holds (checked every 10 ms) or the
// guard time passed; false after the guard.
bool LoopUntil(const std::function<bool()>& done, int guardSeconds)
{
	const Clock::time_point end = Clock::now() + std::chrono::seconds(guardSeconds);
	bool reached = false;
	wxTimer timer;
	timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
		if (done() || Clock::now() > end) {
			reached = done();
			timer.Stop();
			wxAppConsole::GetInstance()->ExitMainLoop();
		}
	});
	timer.Start(10);
	wxAppConsole::GetInstance()->MainLoop();
	return reached;
}

// Runs the main loop for the time, woken by nothing of its own but one
// timer at the end.
void LoopFor(std::chrono::milliseconds time)
{
	wxTimer timer;
	timer.Bind(wxEVT_TIMER, [](wxTimerEvent&) { wxAppConsole::GetInstance()->ExitMainLoop(); });
	timer.StartOnce(static_cast<int>(time.count()));
	wxAppConsole::GetInstance()->MainLoop();
}

double CpuSeconds()
{
	rusage usage;
	::getrusage(RUSAGE_SELF, &usage);
	return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

void WriteText(const std::string& path, const std::string& text)
{
	std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A home whose configuration folder was used by this version before (no
// first-run notice).
std::string MakeHome(const std::string& path)
{
	::mkdir(path.c_str(), 0700);
	const std::string config = path + "/.tolvo";
	::mkdir(config.c_str(), 0700);
	WriteText(config + "/lastversion", std::string(wxString(TolvoVersion).utf8_str().data()) + "\n");
	return path;
}

// ---- idle

double IdleCpuPercent(const std::string& home, bool gui, int seconds)
{
	return InChild([&] {
		std::unique_ptr<CdarnoApp> core = StartNode(home, gui, 100);
		if (!core || core->downloadQueue->GetFileCount() != 100) {
			return -1.0;
		}
		LoopFor(std::chrono::seconds(5));
		const double cpu0 = CpuSeconds();
		const Clock::time_point start = Clock::now();
		LoopFor(std::chrono::seconds(seconds));
		const double wall = std::chrono::duration<double>(Clock::now() - start).count();
		return 100.0 * (CpuSeconds() - cpu0) / wall;
	});
}

int RunIdle(int seconds)
{
	char pattern[] = "/tmp/tolvo-idle-bench-XXXXXX";
	if (!::mkdtemp(pattern)) {
		return 1;
	}
	const std::string base = pattern;
	const double withWindow = IdleCpuPercent(MakeHome(base + "/gui"), true, seconds);
	const double headless = IdleCpuPercent(MakeHome(base + "/headless"), false, seconds);
	std::printf("idle over %d s with 100 downloads: main window %.2f %% of a core, headless %.2f %%\n", seconds,
		withWindow, headless);
	const std::string remove = "rm -rf '" + base + "'";
	if (std::system(remove.c_str()) != 0) {
		std::fprintf(stderr, "could not remove %s\n", base.c_str());
	}
	return withWindow < 0 || headless < 0 ? 1 : 0;
}

// ---- start-up

constexpr unsigned StartupDownloads = 1000;
constexpr unsigned StartupSharedFiles = 20000;

// Makes the folder once: 20000 small files in a shared folder, hashed into
// known.met, and 1000 downloads in Temp.
bool PrepareStartupFolder(const std::string& home)
{
	const std::string ready = home + "/prepared";
	struct stat info;
	if (::stat(ready.c_str(), &info) == 0) {
		return true;
	}
	MakeHome(home);
	const std::string shared = home + "/shared";
	::mkdir(shared.c_str(), 0700);
	for (unsigned i = 0; i < StartupSharedFiles; ++i) {
		char name[64];
		std::snprintf(name, sizeof(name), "/file-%05u.txt", i);
		WriteText(shared + name, "shared file " + std::to_string(i) + " of the start-up benchmark\n");
	}
	WriteText(home + "/.tolvo/shareddir.dat", shared + "\n");
	std::printf("preparing %s: hashing %u files, adding %u downloads...\n", home.c_str(), StartupSharedFiles,
		StartupDownloads);
	std::fflush(stdout);
	const double ok = InChild([&] {
		std::unique_ptr<CdarnoApp> core = StartNode(home, false, StartupDownloads);
		if (!core) {
			return -1.0;
		}
		const bool hashed = LoopUntil([&] { return core->sharedFiles->GetCount() >= StartupSharedFiles; }, 1800);
		const bool complete = hashed && core->downloadQueue->GetFileCount() == StartupDownloads;
		core->ShutDown();
		core->OnExit();
		return complete ? 1.0 : -1.0;
	});
	if (ok < 0) {
		return false;
	}
	WriteText(ready, "1\n");
	return true;
}

// Milliseconds from the child's start to: headless, the start-up done and
// the first events handled; with the window, the window shown on the
// display and painted. -1 when the folder did not load fully.
double StartupMillis(const std::string& home, bool gui)
{
	return InChild([&] {
		const Clock::time_point start = Clock::now();
		std::unique_ptr<CdarnoApp> core = StartNode(home, gui, 0);
		if (!core) {
			return -1.0;
		}
		if (gui) {
			CdarnoDlg* window = static_cast<CdarnoGuiApp*>(core.get())->GetMainWindow();
			if (!window || !LoopUntil([&] { return window->IsShownOnScreen(); }, 120)) {
				return -1.0;
			}
		}
		// The events waiting at the end of the start-up (the first paint
		// among them).
		wxAppConsole::GetInstance()->Yield(true);
		const double millis = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
		const bool loaded = core->downloadQueue->GetFileCount() == StartupDownloads
			&& core->sharedFiles->GetCount() == StartupSharedFiles;
		return loaded ? millis : -1.0;
	});
}

double Median(std::vector<double> values)
{
	std::sort(values.begin(), values.end());
	return values.empty() ? -1 : values[values.size() / 2];
}

int RunStartup(int runs, const std::string& home)
{
	if (!PrepareStartupFolder(home)) {
		std::fprintf(stderr, "could not prepare %s\n", home.c_str());
		return 1;
	}
	std::vector<double> gui, headless, ratios;
	for (int i = 0; i < runs; ++i) {
		const double h = StartupMillis(home, false);
		const double g = StartupMillis(home, true);
		if (g < 0 || h < 0) {
			std::fprintf(stderr, "run %d: the folder did not load fully\n", i);
			return 1;
		}
		std::printf("run %d: window %.0f ms, headless %.0f ms, ratio %.2f\n", i, g, h, g / h);
		std::fflush(stdout);
		gui.push_back(g);
		headless.push_back(h);
		ratios.push_back(g / h);
	}
	std::printf("medians over %d runs: window %.0f ms, headless %.0f ms, ratio %.2f (range %.2f to %.2f)\n", runs,
		Median(gui), Median(headless), Median(ratios), *std::min_element(ratios.begin(), ratios.end()),
		*std::max_element(ratios.begin(), ratios.end()));
	return 0;
}

} // namespace

int main(int argc, char** argv)
{
	if (argc >= 2 && std::strcmp(argv[1], "idle") == 0) {
		return RunIdle(argc >= 3 ? std::atoi(argv[2]) : 30);
	}
	if (argc >= 2 && std::strcmp(argv[1], "startup") == 0) {
		return RunStartup(argc >= 3 ? std::atoi(argv[2]) : 5, argc >= 4 ? argv[3] : "/tmp/tolvo-startup-bench");
	}
	std::fprintf(stderr, "usage: %s idle [SECONDS] | startup [RUNS] [FOLDER]\n", argv[0]);
	return 2;
}
