#include "support/NodeProcess.h"

#include "support/FileContents.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvo_test {

NodeProcess::NodeProcess(const std::string& program, const std::string& configDir,
	const std::vector<std::string>& extra, std::chrono::seconds patience)
	: m_configDir(configDir), m_patience(patience)
{
	std::vector<std::string> args = {program, "--config-dir", configDir};
	args.insert(args.end(), extra.begin(), extra.end());
	std::vector<char*> argv;
	for (std::string& arg : args) {
		argv.push_back(&arg[0]);
	}
	argv.push_back(nullptr);
	std::vector<std::string> envStore;
	for (char** entry = environ; *entry; ++entry) {
		if (std::strncmp(*entry, "HOME=", 5) != 0) {
			envStore.push_back(*entry);
		}
	}
	envStore.push_back("HOME=" + configDir);
	std::vector<char*> envp;
	for (std::string& entry : envStore) {
		envp.push_back(&entry[0]);
	}
	envp.push_back(nullptr);
	const std::string out = configDir + "/stdout";
	m_pid = ::fork();
	if (m_pid == 0) {
		const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int in = ::open("/dev/null", O_RDONLY);
		if (fd < 0 || in < 0) {
			::_exit(127);
		}
		::dup2(in, 0);
		::dup2(fd, 1);
		::dup2(fd, 2);
		::execve(argv[0], argv.data(), envp.data());
		::_exit(127);
	}
}

NodeProcess::~NodeProcess()
{
	Kill();
}

std::string NodeProcess::Log() const
{
	return ReadFileBytes(m_configDir + "/logfile");
}

std::string NodeProcess::Output() const
{
	return ReadFileBytes(m_configDir + "/stdout");
}

bool NodeProcess::WaitForLog(const std::string& text) const
{
	return WaitFor([&] { return Log().find(text) != std::string::npos; }, m_patience);
}

int NodeProcess::Stop()
{
	if (m_pid <= 0 || m_finished) {
		return -1;
	}
	::kill(m_pid, SIGTERM);
	int status = 0;
	if (!WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, m_patience)) {
		return -1;
	}
	m_finished = true;
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void NodeProcess::Kill()
{
	if (m_pid > 0 && !m_finished) {
		::kill(m_pid, SIGKILL);
		int status = 0;
		::waitpid(m_pid, &status, 0);
		m_finished = true;
	}
}

}  // namespace tolvo_test
