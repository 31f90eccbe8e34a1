#pragma once

// A plain SAM client for tests: one blocking TCP connection to a bridge on
// 127.0.0.1 that writes command lines and reads replies, payloads and
// stream bytes, written independently of the node's own SAM code so that it
// can play the far end (a peer on the I2P network) of the node's sessions.
// While it waits for the bridge it calls its idle function, so that a test
// can keep its event loop turning on the same thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tolvo_test {

class RawSamConnection {
public:
	explicit RawSamConnection(std::function<void()> idle = nullptr);
	~RawSamConnection();
	RawSamConnection(const RawSamConnection&) = delete;
	RawSamConnection& operator=(const RawSamConnection&) = delete;

	bool Connect(uint16_t port);
	// Connects and says HELLO; true on "HELLO REPLY RESULT=OK".
	bool ConnectAndHello(uint16_t port, int timeoutMs);
	void Close();

	// Writes the line and its line feed.
	bool SendLine(const std::string& line);
	bool SendBytes(const void* data, size_t length);
	// The next line without its line feed; false when none came in time.
	bool ReadLine(std::string& line, int timeoutMs);
	// Exactly length bytes (after what ReadLine left over).
	bool ReadBytes(std::string& bytes, size_t length, int timeoutMs);
	// Sends the line and reads one reply line.
	bool Request(const std::string& line, std::string& reply, int timeoutMs);

private:
	// Reads what is there into the buffer; false on end or error.
	bool Fill(int timeoutMs);

	std::function<void()> m_idle;
	int m_fd = -1;
	std::string m_buffer;
};

} // namespace tolvo_test
