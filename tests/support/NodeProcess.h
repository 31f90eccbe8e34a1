// One node (the built program) in its own process and configuration folder,
// for tests that let real node processes talk to each other.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace tolvo_test {

// Polls the condition every 50 ms until it holds or the patience runs out.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::seconds patience)
{
	const auto end = std::chrono::steady_clock::now() + patience;
	while (std::chrono::steady_clock::now() < end) {
		if (condition()) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	}
	return condition();
}

// Starts `program args...` with HOME set to home, in the working folder
// workDir (empty: this process's), standard input from /dev/null, standard
// output to outPath and standard error to errPath (which may be the same
// file). The child's id; -1 when there is none.
pid_t StartProcess(const std::string& program, const std::vector<std::string>& args, const std::string& home,
	const std::string& workDir, const std::string& outPath, const std::string& errPath);

// SIGKILL to the child, then reaped.
void KillProcess(pid_t pid);

class NodeProcess {
public:
	// Starts `program --config-dir configDir extra...` with HOME set to the
	// folder, standard input from /dev/null and both outputs in configDir/stdout.
	// With a scratch folder, HOME is scratch/home (made here) and the program
	// runs in scratch with both outputs in scratch/stdout.
	NodeProcess(const std::string& program, const std::string& configDir, const std::vector<std::string>& extra,
		std::chrono::seconds patience, const std::string& scratch = std::string());
	// A node still running is killed (SIGKILL) and reaped.
	~NodeProcess();
	NodeProcess(const NodeProcess&) = delete;
	NodeProcess& operator=(const NodeProcess&) = delete;

	const std::string& ConfigDir() const { return m_configDir; }
	pid_t Pid() const { return m_pid; }
	std::string Log() const;
	std::string Output() const;
	// Waits until the logfile holds the text.
	bool WaitForLog(const std::string& text) const;
	// SIGTERM, then the exit code (128 + signal when a signal ended it; -1
	// when it did not end within the patience).
	int Stop();
	// SIGKILL and reap.
	void Kill();

private:
	std::string m_configDir;
	std::string m_outPath;
	std::chrono::seconds m_patience;
	pid_t m_pid = -1;
	bool m_finished = false;
};

}  // namespace tolvo_test
