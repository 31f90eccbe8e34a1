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

class NodeProcess {
public:
	// Starts `program --config-dir configDir extra...` with HOME set to the
	// folder, standard input from /dev/null and both outputs in configDir/stdout.
	NodeProcess(const std::string& program, const std::string& configDir, const std::vector<std::string>& extra,
		std::chrono::seconds patience);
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
	std::chrono::seconds m_patience;
	pid_t m_pid = -1;
	bool m_finished = false;
};

}  // namespace tolvo_test
