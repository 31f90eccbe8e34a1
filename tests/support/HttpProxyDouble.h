#pragma once

// A stand-in for the I2P router's HTTP proxy, for tests of HTTP fetches.
//
// It listens on 127.0.0.1 and answers proxy requests ("GET http://host/path
// HTTP/1.x") from a table of absolute URLs. Each route can answer normally,
// with another status (404, an HTML error page), or with a fault: say
// nothing at all, stop mid-body and close, or stop mid-body and hold the
// connection open. Unknown URLs get 404. Every request head is recorded.
//
// One thread runs all sockets with poll(); every public call is thread-safe.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvo_test {

struct HttpRoute {
	int status = 200;
	std::string reason = "OK";
	std::string contentType = "application/octet-stream";
	std::string body;
	// Send a Content-Length field (the full body's length).
	bool sendLength = true;
	// More header lines, each ending with "\r\n".
	std::string extraHeaders;

	// Read the request and never answer.
	bool silent = false;
	// Send only this many bytes of the body...
	size_t cutAfter = std::string::npos;
	// ...and then hold the connection open without a word (else close it).
	bool holdAfterCut = false;

	static HttpRoute File(const std::string& body, bool sendLength = true);
	static HttpRoute NotFound();
	// A 200 answer whose body is an HTML page (what a proxy's error page
	// looks like when it comes with a success status).
	static HttpRoute HtmlPage(int status = 200);
};

class HttpProxyDouble {
public:
	// Longest request head read; a longer one closes the connection.
	static constexpr size_t MAX_REQUEST_HEAD = 16384;

	HttpProxyDouble();
	~HttpProxyDouble();
	HttpProxyDouble(const HttpProxyDouble&) = delete;
	HttpProxyDouble& operator=(const HttpProxyDouble&) = delete;

	// Listens on 127.0.0.1 (a free port) and starts the loop thread.
	bool Start();
	// Closes every connection and joins the thread; also done by the
	// destructor.
	void Stop();
	uint16_t Port() const { return m_port; }

	// The answer for an absolute URL as it appears in the request line.
	void SetRoute(const std::string& url, const HttpRoute& route);
	void Serve(const std::string& url, const std::string& body) { SetRoute(url, HttpRoute::File(body)); }

	// Request heads read so far (request line and fields), oldest first.
	std::vector<std::string> Requests() const;
	// Their request lines.
	std::vector<std::string> RequestLines() const;
	size_t ConnectionCount() const;
	// Connections open right now.
	size_t OpenConnections() const;

private:
	struct Connection;

	void Loop();
	void Accept();
	// Reads what is there; false when the connection is to be closed.
	bool ReadFrom(Connection& connection);
	bool WriteTo(Connection& connection);
	void Answer(Connection& connection);

	mutable std::mutex m_mutex;
	std::map<std::string, HttpRoute> m_routes;
	std::vector<std::string> m_requests;
	size_t m_connectionCount = 0;
	size_t m_openConnections = 0;

	int m_listenFd = -1;
	uint16_t m_port = 0;
	std::atomic<bool> m_stop{false};
	std::thread m_thread;
};

} // namespace tolvo_test
