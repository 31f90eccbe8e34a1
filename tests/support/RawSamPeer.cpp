#include "support/RawSamPeer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tolvo_test {

namespace {

// Turns of the idle function are this long apart while waiting.
constexpr int POLL_STEP_MS = 5;

std::chrono::steady_clock::time_point Deadline(int timeoutMs)
{
	return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
}

} // namespace

RawSamConnection::RawSamConnection(std::function<void()> idle) : m_idle(std::move(idle)) {}

RawSamConnection::~RawSamConnection()
{
	Close();
}

bool RawSamConnection::Connect(uint16_t port)
{
	Close();
	m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (m_fd < 0) {
		return false;
	}
	sockaddr_in address{};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	address.sin_port = htons(port);
	if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
		Close();
		return false;
	}
	return true;
}

bool RawSamConnection::ConnectAndHello(uint16_t port, int timeoutMs)
{
	std::string reply;
	return Connect(port) && Request("HELLO VERSION MIN=3.0 MAX=3.0", reply, timeoutMs)
		&& reply.compare(0, 22, "HELLO REPLY RESULT=OK ") == 0;
}

void RawSamConnection::Close()
{
	if (m_fd >= 0) {
		::close(m_fd);
		m_fd = -1;
	}
	m_buffer.clear();
}

bool RawSamConnection::SendBytes(const void* data, size_t length)
{
	const char* p = static_cast<const char*>(data);
	while (length > 0) {
		const ssize_t written = ::send(m_fd, p, length, MSG_NOSIGNAL);
		if (written < 0 && errno == EINTR) {
			continue;
		}
		if (written <= 0) {
			return false;
		}
		p += written;
		length -= static_cast<size_t>(written);
	}
	return true;
}

bool RawSamConnection::SendLine(const std::string& line)
{
	const std::string text = line + "\n";
	return SendBytes(text.data(), text.size());
}

bool RawSamConnection::Fill(int timeoutMs)
{
	const auto deadline = Deadline(timeoutMs);
	while (m_fd >= 0) {
		pollfd fd{m_fd, POLLIN, 0};
		const int ready = ::poll(&fd, 1, POLL_STEP_MS);
		if (ready > 0) {
			char chunk[4096];
			const ssize_t count = ::recv(m_fd, chunk, sizeof(chunk), 0);
			if (count < 0 && errno == EINTR) {
				continue;
			}
			if (count <= 0) {
				return false;
			}
			m_buffer.append(chunk, static_cast<size_t>(count));
			return true;
		}
		if (m_idle) {
			m_idle();
		}
		if (std::chrono::steady_clock::now() >= deadline) {
			return false;
		}
	}
	return false;
}

bool RawSamConnection::ReadLine(std::string& line, int timeoutMs)
{
	const auto deadline = Deadline(timeoutMs);
	for (;;) {
		const size_t end = m_buffer.find('\n');
		if (end != std::string::npos) {
			line = m_buffer.substr(0, end);
			m_buffer.erase(0, end + 1);
			return true;
		}
		const int left = static_cast<int>(
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
		if (left <= 0 || !Fill(left)) {
			return false;
		}
	}
}

bool RawSamConnection::ReadBytes(std::string& bytes, size_t length, int timeoutMs)
{
	const auto deadline = Deadline(timeoutMs);
	while (m_buffer.size() < length) {
		const int left = static_cast<int>(
			std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
		if (left <= 0 || !Fill(left)) {
			return false;
		}
	}
	bytes = m_buffer.substr(0, length);
	m_buffer.erase(0, length);
	return true;
}

bool RawSamConnection::Request(const std::string& line, std::string& reply, int timeoutMs)
{
	return SendLine(line) && ReadLine(reply, timeoutMs);
}

} // namespace tolvo_test
