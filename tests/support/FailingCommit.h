#pragma once

// Commits (fsync) of one file that fail with EIO, as a disk that lost the
// written pages would report it. The test binary that uses this takes the
// system's fsync over: every other descriptor, and this file once the
// armed failures are used up, is committed for real.

#include <string>

namespace tolvo_test {

// The next count commits of the file at path (through any descriptor) fail.
void FailNextCommits(const std::string& path, int count);
// The failures armed and not yet used.
int CommitFailuresLeft();

} // namespace tolvo_test
