/*
 * Runs openbox as a child process on the tests' display and learns through a file when it is
 * ready: the start-up command given to openbox touches the file and the constructor polls for it.
 * Each early end of the constructor leaves its reason in m_problem. The destructor ends the child
 * and removes the file.
 */
#include "WindowManager.h"

#include "GuiTestSupport.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvo_gui_test {

namespace {

// openbox on the PATH, as the shell would find it.
std::string FindOpenbox()
{
	const char* path = std::getenv("PATH");
	std::string folders = path && *path ? path : "/usr/bin:/bin";
	size_t start = 0;
	// The bound is <= so that an empty last entry counts: "/usr/bin:" has 9 characters, start
	// becomes 9, and substr(9) is still valid.
	while (start <= folders.size()) {
		const size_t end = folders.find(':', start);
		const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
		const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/openbox";
		if (::access(candidate.c_str(), X_OK) == 0) {
			return candidate;
		}
		if (end == std::string::npos) {
			break;
		}
		start = end + 1;
	}
	return std::string();
}

bool Exists(const std::string& path)
{
	struct stat info;
	return ::stat(path.c_str(), &info) == 0;
}

} // namespace

WindowManager::WindowManager(const std::string& log)
{
	const std::string program = FindOpenbox();
	if (program.empty()) {
		m_problem = "openbox is not installed (scripts/deps.sh installs it)";
		return;
	}
	if (std::getenv("DISPLAY") == nullptr) {
		m_problem = "no DISPLAY";
		return;
	}
	m_readyFile = log + ".ready";
	::unlink(m_readyFile.c_str());
	// openbox runs its start-up command once it manages the display.
	const std::string startup = "touch '" + m_readyFile + "'";
	m_pid = SpawnProcess({program, "--sm-disable", "--startup", startup}, nullptr, log);
	if (m_pid < 0) {
		m_problem = "fork failed";
		return;
	}
	// A guard only: openbox is ready within a fraction of a second.
	const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (std::chrono::steady_clock::now() < end) {
		if (Exists(m_readyFile)) {
			m_ready = true;
			return;
		}
		int status = 0;
		if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
			// The child is reaped and its pid may be reused, so the destructor must not signal it.
			m_pid = -1;
			m_problem = "openbox ended at start (see " + log + ")";
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	// m_pid stays set: Running() is false without m_ready, yet the destructor still has a child to
	// end.
	m_problem = "openbox did not take the display within 30 s";
}

WindowManager::~WindowManager()
{
	// With -1, kill would signal every process it may reach.
	if (m_pid > 0) {
		::kill(m_pid, SIGTERM);
		int status = 0;
		::waitpid(m_pid, &status, 0);
	}
	if (!m_readyFile.empty()) {
		::unlink(m_readyFile.c_str());
	}
}

} // namespace tolvo_gui_test
