#pragma once

// A listener on 127.0.0.1 whose connections the kernel completes but that
// never accepts, reads or answers them: a SAM bridge that hangs.

#include <cstdint>

namespace tolvo_test {

// A listening TCP socket on 127.0.0.1 at a port the kernel picks, stored in
// port; -1 (and port 0) when none could be had.
int ListenOnLoopback(int backlog, uint16_t& port);

class SilentBridge {
public:
	SilentBridge();
	~SilentBridge();
	SilentBridge(const SilentBridge&) = delete;
	SilentBridge& operator=(const SilentBridge&) = delete;

	// 0 when no port could be had.
	uint16_t Port() const { return m_port; }

private:
	int m_fd = -1;
	uint16_t m_port = 0;
};

} // namespace tolvo_test
