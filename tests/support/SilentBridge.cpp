/*
 * Opens a loopback TCP listener and holds it for the life of a SilentBridge, whose clients wait in
 * the backlog.
 */
#include "support/SilentBridge.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvo_test {

int ListenOnLoopback(int backlog, uint16_t& port)
{
	port = 0;
	const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		return -1;
	}
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t length = sizeof(address);
	// The zeroed sin_port makes bind choose a free port; getsockname then writes the chosen one
	// back into address.
	if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, backlog) != 0
		|| ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
		::close(fd);
		return -1;
	}
	port = ntohs(address.sin_port);
	return fd;
}

SilentBridge::SilentBridge()
{
	m_fd = ListenOnLoopback(16, m_port);
}

SilentBridge::~SilentBridge()
{
	if (m_fd >= 0) {
		::close(m_fd);
	}
}

} // namespace tolvo_test
