#pragma once

// A window manager (openbox) on the tests' display, for the tests where
// maximising or iconising a window matters: under a bare X server both do
// nothing. It runs from construction until destruction; without openbox on
// the machine Running() is false (the test then skips, or fails in CI).

#include "support/SkipOrFail.h"

#include <string>

#include <sys/types.h>

namespace tolvo_gui_test {

class WindowManager {
public:
	// Starts openbox and waits until it manages the display; its messages
	// go to the file log.
	explicit WindowManager(const std::string& log);
	~WindowManager();
	WindowManager(const WindowManager&) = delete;
	WindowManager& operator=(const WindowManager&) = delete;

	bool Running() const { return m_pid > 0 && m_ready; }
	// Why it is not running (empty while it runs).
	const std::string& Problem() const { return m_problem; }

private:
	pid_t m_pid = -1;
	bool m_ready = false;
	std::string m_problem;
	std::string m_readyFile;
};

// Skips the test (fails it in CI) unless the window manager runs.
#define TOLVO_NEED_WINDOW_MANAGER(manager)                                                                  \
	if ((manager).Running()) {                                                                              \
	} else                                                                                                  \
		TOLVO_SKIP_OR_FAIL("no window manager on the display: " << (manager).Problem())

} // namespace tolvo_gui_test
