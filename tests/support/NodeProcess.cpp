/*
 * Launches a program as a child process with its own HOME and captured output, then watches it and
 * ends it. NodeProcess builds the arguments and paths, hands them to StartProcess, and keeps the
 * returned pid for Stop and Kill. Both of these set m_finished once the child is reaped, so a pid
 * is signalled and waited for only while it is still this object's child.
 */
#include "support/NodeProcess.h"

#include "support/FileContents.h"

#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvo_test {

pid_t StartProcess(const std::string& program, const std::vector<std::string>& args, const std::string& home,
	const std::string& workDir, const std::string& outPath, const std::string& errPath)
{
	// argv and envp hold raw pointers into argStore and envStore, so both stores are complete
	// before any pointer is taken; a later push_back could move the strings. All this happens
	// before the fork, leaving the child only system calls to make.
	std::vector<std::string> argStore = {program};
	argStore.insert(argStore.end(), args.begin(), args.end());
	std::vector<char*> argv;
	for (std::string& arg : argStore) {
		argv.push_back(&arg[0]);
	}
	argv.push_back(nullptr);
	std::vector<std::string> envStore;
	for (char** entry = environ; *entry; ++entry) {
		// The five characters include the equals sign, so HOMEPAGE=x is kept and only HOME itself
		// is replaced.
		if (std::strncmp(*entry, "HOME=", 5) != 0) {
			envStore.push_back(*entry);
		}
	}
	envStore.push_back("HOME=" + home);
	std::vector<char*> envp;
	for (std::string& entry : envStore) {
		envp.push_back(&entry[0]);
	}
	envp.push_back(nullptr);
	const pid_t pid = ::fork();
	if (pid == 0) {
		const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		// One shared descriptor means one file offset; opening the same path twice would let the
		// two streams overwrite each other.
		const int err = errPath == outPath ? out : ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		const int in = ::open("/dev/null", O_RDONLY);
		if (out < 0 || err < 0 || in < 0 || (!workDir.empty() && ::chdir(workDir.c_str()) != 0)) {
			::_exit(127);
		}
		::dup2(in, 0);
		::dup2(out, 1);
		::dup2(err, 2);
		::execve(argv[0], argv.data(), envp.data());
		::_exit(127);
	}
	return pid;
}

void KillProcess(pid_t pid)
{
	::kill(pid, SIGKILL);
	int status = 0;
	::waitpid(pid, &status, 0);
}

NodeProcess::NodeProcess(const std::string& program, const std::string& configDir,
	const std::vector<std::string>& extra, std::chrono::seconds patience, const std::string& scratch)
	: m_configDir(configDir), m_outPath((scratch.empty() ? configDir : scratch) + "/stdout"), m_patience(patience)
{
	std::vector<std::string> args = {"--config-dir", configDir};
	args.insert(args.end(), extra.begin(), extra.end());
	std::string home = configDir;
	if (!scratch.empty()) {
		home = scratch + "/home";
		::mkdir(home.c_str(), 0700);
	}
	m_pid = StartProcess(program, args, home, scratch, m_outPath, m_outPath);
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
	return ReadFileBytes(m_outPath);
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
		// m_finished stays false here, so a later Kill or the destructor still ends and reaps the
		// child.
		return -1;
	}
	m_finished = true;
	// A child ended by SIGTERM (15) gives 143.
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void NodeProcess::Kill()
{
	if (m_pid > 0 && !m_finished) {
		KillProcess(m_pid);
		m_finished = true;
	}
}

}  // namespace tolvo_test
