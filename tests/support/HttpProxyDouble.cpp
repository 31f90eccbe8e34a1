/*
 * Answers HTTP proxy requests from a table of routes, on one background thread that polls
 * non-blocking sockets. Start binds the listener and launches Loop; ReadFrom collects a request
 * head, Answer turns it into bytes in the connection's out buffer, and WriteTo sends as much as
 * the socket takes. Connections belong to the loop thread alone, while the routes, the recorded
 * requests and the counters are shared with the callers and guarded by m_mutex.
 */
#include "HttpProxyDouble.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tolvo_test {

namespace {

// Longest wait of one poll turn. Loop looks at m_stop only between turns, so this also bounds how
// long an idle loop keeps Stop waiting.
const int PollWaitMs = 20;

} // namespace

struct HttpProxyDouble::Connection {
	// Plain descriptor without an owner: Loop closes it when it drops the connection or ends.
	int fd = -1;
	std::string in;
	std::string out;
	bool answered = false;
	// After the answer is out: keep the connection open and quiet.
	bool hold = false;
};

HttpRoute HttpRoute::File(const std::string& body, bool sendLength)
{
	HttpRoute route;
	route.body = body;
	route.sendLength = sendLength;
	return route;
}

HttpRoute HttpRoute::NotFound()
{
	HttpRoute route;
	route.status = 404;
	route.reason = "Not Found";
	route.contentType = "text/html";
	route.body = "<html><body><h1>404 Not Found</h1></body></html>\n";
	return route;
}

HttpRoute HttpRoute::HtmlPage(int status)
{
	HttpRoute route;
	route.status = status;
	route.reason = status == 200 ? "OK" : "Error";
	route.contentType = "text/html";
	route.body = "<!DOCTYPE html>\n<html><head><title>Website Unreachable</title></head>\n"
		"<body><p>The website was not reachable.</p></body></html>\n";
	return route;
}

HttpProxyDouble::HttpProxyDouble() = default;

HttpProxyDouble::~HttpProxyDouble()
{
	Stop();
}

bool HttpProxyDouble::Start()
{
	m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (m_listenFd < 0) {
		return false;
	}
	const int on = 1;
	::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	// Port 0 lets the system pick a free port; getsockname below reads the number back into
	// address for m_port.
	address.sin_port = 0;
	socklen_t length = sizeof(address);
	if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0
		|| ::listen(m_listenFd, 64) != 0
		|| ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
		::close(m_listenFd);
		m_listenFd = -1;
		return false;
	}
	m_port = ntohs(address.sin_port);
	// Cleared before the thread starts, so that the object can be started again after a Stop.
	m_stop = false;
	m_thread = std::thread(&HttpProxyDouble::Loop, this);
	return true;
}

void HttpProxyDouble::Stop()
{
	// The thread is joined before the listener is closed, since Loop polls and accepts on that
	// descriptor until it returns. A second call finds nothing to join or close.
	m_stop = true;
	if (m_thread.joinable()) {
		m_thread.join();
	}
	if (m_listenFd >= 0) {
		::close(m_listenFd);
		m_listenFd = -1;
	}
}

void HttpProxyDouble::SetRoute(const std::string& url, const HttpRoute& route)
{
	std::lock_guard<std::mutex> lock(m_mutex);
	m_routes[url] = route;
}

std::vector<std::string> HttpProxyDouble::Requests() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_requests;
}

std::vector<std::string> HttpProxyDouble::RequestLines() const
{
	std::vector<std::string> lines;
	for (const std::string& head : Requests()) {
		lines.push_back(head.substr(0, head.find("\r\n")));
	}
	return lines;
}

size_t HttpProxyDouble::ConnectionCount() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_connectionCount;
}

size_t HttpProxyDouble::OpenConnections() const
{
	std::lock_guard<std::mutex> lock(m_mutex);
	return m_openConnections;
}

void HttpProxyDouble::Loop()
{
	std::vector<std::unique_ptr<Connection>> connections;
	while (!m_stop) {
		std::vector<pollfd> fds;
		// The listener takes slot 0, so connection i is found at fds[i + 1] below.
		fds.push_back(pollfd{m_listenFd, POLLIN, 0});
		for (const std::unique_ptr<Connection>& c : connections) {
			short events = POLLIN;
			// POLLOUT is asked for only while bytes wait; an idle socket is nearly always writable
			// and would make poll return at once, turn after turn.
			if (!c->out.empty()) {
				events |= POLLOUT;
			}
			fds.push_back(pollfd{c->fd, events, 0});
		}
		::poll(fds.data(), fds.size(), PollWaitMs);

		if (fds[0].revents & POLLIN) {
			// Takes every waiting client; the listener is non-blocking, so accept4 fails instead
			// of waiting when none is left.
			for (;;) {
				const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
				if (fd < 0) {
					break;
				}
				std::unique_ptr<Connection> c(new Connection);
				c->fd = fd;
				connections.push_back(std::move(c));
				std::lock_guard<std::mutex> lock(m_mutex);
				++m_connectionCount;
				++m_openConnections;
			}
		}

		// Only the connections that were polled; new ones come next round.
		std::vector<std::unique_ptr<Connection>> kept;
		for (size_t i = 0; i < connections.size(); ++i) {
			Connection& c = *connections[i];
			bool keep = true;
			if (i + 1 < fds.size()) {
				const short revents = fds[i + 1].revents;
				if (revents & (POLLIN | POLLHUP | POLLERR)) {
					keep = ReadFrom(c);
				}
				if (keep && (revents & POLLOUT)) {
					keep = WriteTo(c);
				}
			}
			// An answered connection closes once its last byte is handed to the socket, which is
			// also how a cut body without hold ends early for the client.
			if (keep && c.answered && c.out.empty() && !c.hold) {
				keep = false;
			}
			if (keep) {
				kept.push_back(std::move(connections[i]));
			} else {
				::close(c.fd);
				std::lock_guard<std::mutex> lock(m_mutex);
				--m_openConnections;
			}
		}
		connections.swap(kept);
	}
	for (const std::unique_ptr<Connection>& c : connections) {
		::close(c->fd);
	}
	std::lock_guard<std::mutex> lock(m_mutex);
	m_openConnections = 0;
}

bool HttpProxyDouble::ReadFrom(Connection& c)
{
	char buffer[4096];
	// Reads until the socket is empty. Held connections are read too, so that a client that gives
	// up is noticed and its connection closed.
	for (;;) {
		const ssize_t got = ::recv(c.fd, buffer, sizeof(buffer), 0);
		if (got == 0) {
			return false; // the client closed
		}
		if (got < 0) {
			return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
		}
		if (c.answered) {
			continue; // whatever follows the request is ignored
		}
		c.in.append(buffer, static_cast<size_t>(got));
		if (c.in.find("\r\n\r\n") != std::string::npos) {
			Answer(c);
		} else if (c.in.size() > MAX_REQUEST_HEAD) {
			return false;
		}
	}
}

bool HttpProxyDouble::WriteTo(Connection& c)
{
	while (!c.out.empty()) {
		// MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
		// end the test process. A full socket buffer leaves the rest in c.out for a later turn.
		const ssize_t sent = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
		if (sent < 0) {
			return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
		}
		c.out.erase(0, static_cast<size_t>(sent));
	}
	return true;
}

void HttpProxyDouble::Answer(Connection& c)
{
	const std::string head = c.in.substr(0, c.in.find("\r\n\r\n"));
	const std::string requestLine = head.substr(0, head.find("\r\n"));
	// "GET <absolute URL> HTTP/1.x"
	const size_t first = requestLine.find(' ');
	const size_t second = requestLine.find(' ', first == std::string::npos ? 0 : first + 1);
	// For "GET abc HTTP/1.1" the spaces are at 3 and 7, so the URL is the 3 characters from
	// position 4. A line without two spaces gives an empty URL.
	const std::string url = first == std::string::npos || second == std::string::npos
		? std::string() : requestLine.substr(first + 1, second - first - 1);

	HttpRoute route = HttpRoute::NotFound();
	{
		std::lock_guard<std::mutex> lock(m_mutex);
		// Recorded before any byte of the answer goes out, so a test that has received the answer
		// also finds its request here. The route is copied under the same lock, which lets
		// SetRoute replace it meanwhile.
		m_requests.push_back(head);
		const std::map<std::string, HttpRoute>::const_iterator it = m_routes.find(url);
		if (it != m_routes.end()) {
			route = it->second;
		}
	}
	c.answered = true;
	if (route.silent) {
		c.hold = true;
		return;
	}
	std::string answer = "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\n";
	answer += "Content-Type: " + route.contentType + "\r\n";
	if (route.sendLength) {
		// The full length even when the body is cut: with 100 bytes and cutAfter 40 the client is
		// promised 100 and gets 40, and so can tell that the body is incomplete.
		answer += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
	}
	answer += route.extraHeaders;
	answer += "Connection: close\r\n\r\n";
	answer += route.cutAfter < route.body.size() ? route.body.substr(0, route.cutAfter) : route.body;
	c.out = answer;
	c.hold = route.cutAfter < route.body.size() && route.holdAfterCut;
	WriteTo(c);
}

} // namespace tolvo_test
