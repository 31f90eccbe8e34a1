// The core tick: the cost of one tick with the managers as they are, the
// cost of the interval decisions alone, the idle wake-ups of the headless
// program and how many events a 100 ms core timer delivers per hour.
//
// BM_IdleWakeups runs the built program ("tolvo" in ../src next to this
// benchmark, or the path in $TOLVO_BINARY) in a temporary folder for a few
// seconds and counts the context switches of all its threads.

#include "app/App.h"
#include "app/CoreTick.h"
#include "app/ThreadTimer.h"
#include "base/Platform.h"
#include "../tests/support/IdleTickJobs.h"

#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/init.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {


std::string MakeTempDir()
{
	std::string templ = (std::filesystem::temp_directory_path() / "tolvo-bench-XXXXXX").string();
	if (!mkdtemp(templ.data())) {
		return std::string();
	}
	return templ;
}

void BM_TickDecisions(benchmark::State& state)
{
	tolvo_test::IdleTickJobs jobs(true, true);
	CCoreTick tick;
	uint64_t now = 0;
	for (auto _ : state) {
		now += 100;
		benchmark::DoNotOptimize(tick.Run(now, 300000, jobs));
	}
}
BENCHMARK(BM_TickDecisions);

void BM_CoreTickBody(benchmark::State& state)
{
	const std::string dir = MakeTempDir();
	std::vector<std::wstring> args = {L"tolvo", L"--config-dir", wxString::FromUTF8(dir.c_str()).ToStdWstring()};
	std::vector<wxChar*> argv;
	for (std::wstring& arg : args) {
		argv.push_back(&arg[0]);
	}
	argv.push_back(nullptr);

	CdarnoApp app;
	if (!app.OnInit(static_cast<int>(args.size()), argv.data())) {
		state.SkipWithError("start-up failed");
		return;
	}
	CTimerEvent event(ID_CORE_TIMER);
	for (auto _ : state) {
		app.HandleCoreTick(event);
	}
	app.OnExit();
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CoreTickBody);

// Counts the events of a timer on the main thread.
class TickCounter : public wxEvtHandler {
public:
	uint64_t count = 0;
	TickCounter() { Bind(VESK_EVT_TIMER, &TickCounter::OnTick, this); }
	void OnTick(CTimerEvent&) { ++count; }
};

void BM_CoreTimerTicksPerHour(benchmark::State& state)
{
	const int seconds = static_cast<int>(state.range(0));
	for (auto _ : state) {
		TickCounter counter;
		CThreadTimer timer(&counter, 1);
		const uint64_t start = GetMillisecondTicks();
		timer.Start(100);
		while (GetMillisecondTicks() - start < static_cast<uint64_t>(seconds) * 1000) {
			std::this_thread::sleep_for(std::chrono::milliseconds(5));
			wxTheApp->ProcessPendingEvents();
		}
		timer.Stop();
		wxTheApp->ProcessPendingEvents();
		const double elapsed = static_cast<double>(GetMillisecondTicks() - start) / 1000.0;
		state.counters["ticks"] = static_cast<double>(counter.count);
		state.counters["ticks_per_hour"] = static_cast<double>(counter.count) * 3600.0 / elapsed;
	}
}
BENCHMARK(BM_CoreTimerTicksPerHour)->Arg(5)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string ProgramPath()
{
	if (const char* path = std::getenv("TOLVO_BINARY")) {
		return path;
	}
	std::error_code ec;
	const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
	return (self.parent_path().parent_path() / "src" / "tolvo").string();
}

// Voluntary and involuntary context switches of every thread of the process.
uint64_t ContextSwitches(pid_t pid)
{
	uint64_t total = 0;
	std::error_code ec;
	const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
		std::ifstream status(task.path() / "status");
		std::string line;
		while (std::getline(status, line)) {
			if (line.find("ctxt_switches:") != std::string::npos) {
				total += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
			}
		}
	}
	return total;
}

void BM_IdleWakeups(benchmark::State& state)
{
	const std::string program = ProgramPath();
	const std::string dir = MakeTempDir();
	for (auto _ : state) {
		const std::string config = dir + "/cfg";
		const pid_t pid = fork();
		if (pid == 0) {
			const int null = open("/dev/null", O_RDWR);
			dup2(null, 0);
			dup2(null, 1);
			dup2(null, 2);
			execl(program.c_str(), program.c_str(), "--config-dir", config.c_str(), static_cast<char*>(nullptr));
			_exit(127);
		}
		// Let start-up finish, then measure a quiet stretch.
		std::this_thread::sleep_for(std::chrono::seconds(2));
		const uint64_t before = ContextSwitches(pid);
		const auto start = std::chrono::steady_clock::now();
		std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
		const uint64_t after = ContextSwitches(pid);
		const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
		kill(pid, SIGTERM);
		int status = 0;
		waitpid(pid, &status, 0);
		if (before == 0) {
			state.SkipWithError("the program did not run");
			break;
		}
		state.counters["wakeups_per_s"] = static_cast<double>(after - before) / elapsed;
	}
	std::error_code ec;
	std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_IdleWakeups)->Arg(3)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
	wxInitializer initializer;
	if (!initializer.IsOk()) {
		return 1;
	}
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	delete wxConfigBase::Set(nullptr);
	return 0;
}
