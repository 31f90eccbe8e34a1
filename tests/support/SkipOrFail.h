#pragma once

// Tests that need a tool or a permission of the machine (i2pd, ip netns,
// rhash, a tmpfs mount, a second file system) skip with their message when
// run by hand on a machine without it. In CI (CI=true in the environment)
// they fail instead, so that a missing install step cannot hide them.
//
//     if (!HaveRhash()) {
//         TOLVO_SKIP_OR_FAIL("rhash is not installed");
//     }
//
// The message may stream further values: TOLVO_SKIP_OR_FAIL("no mount: " << output).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace tolvo_test {

// True when the environment says the tests run in CI ("true" or "1").
inline bool RunningInCI()
{
	const char* ci = std::getenv("CI");
	return ci != nullptr && (std::strcmp(ci, "true") == 0 || std::strcmp(ci, "1") == 0);
}

} // namespace tolvo_test

// Ends the test: skipped by hand, failed in CI.
#define TOLVO_SKIP_OR_FAIL(message)                                                                          \
	switch (0)                                                                                               \
	case 0:                                                                                                  \
	default:                                                                                                 \
		if (::tolvo_test::RunningInCI())                                                                     \
			GTEST_FAIL() << "needed in CI, not skipped: " << message;                                        \
		else                                                                                                 \
			GTEST_SKIP() << message
