/*
 * Takes over fsync for the process and makes chosen commits fail. FailNextCommits arms a path and
 * a count under s_mutex; each fsync then asks TakeFailure, which resolves the descriptor through
 * /proc/self/fd and uses up one failure when the target is the armed file. Calls that are not to
 * fail go on to the next fsync in the lookup order, found once with dlsym.
 */
#include "support/FailingCommit.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

#include <dlfcn.h>
#include <unistd.h>

namespace {

std::mutex s_mutex;
std::string s_path;
int s_left = 0;

std::string RealPath(const std::string& path)
{
	char resolved[PATH_MAX];
	return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Whether this commit of fd is one to fail (and counts it).
bool TakeFailure(int fd)
{
	std::lock_guard<std::mutex> lock(s_mutex);
	if (s_left <= 0) {
		return false;
	}
	char target[PATH_MAX];
	const std::string link = "/proc/self/fd/" + std::to_string(fd);
	const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
	if (length <= 0 || std::string(target, static_cast<size_t>(length)) != s_path) {
		return false;
	}
	--s_left;
	return true;
}

} // namespace

namespace tolvo_test {

void FailNextCommits(const std::string& path, int count)
{
	std::lock_guard<std::mutex> lock(s_mutex);
	// The /proc link names the resolved file, so a path through a symbolic link would not match
	// without this.
	s_path = RealPath(path);
	s_left = count;
}

int CommitFailuresLeft()
{
	std::lock_guard<std::mutex> lock(s_mutex);
	return s_left;
}

} // namespace tolvo_test

extern "C" int fsync(int fd)
{
	using Fn = int (*)(int);
	static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
	if (TakeFailure(fd)) {
		errno = EIO;
		return -1;
	}
	return next(fd);
}
