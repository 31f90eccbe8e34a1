#pragma once

// What the upload bandwidth throttler calls on the sockets it paces.
//
// A socket with protocol data queues itself with the throttler for control
// data and is called back with SendControlOnly; the sockets of the upload
// slots sit in the throttler's upload-socket list and are offered their
// share with SendControlAndFile. Every call runs on the throttler's thread
// while the throttler holds its send lock.

#include <cstdint>

// What one send call wrote.
struct SendResult {
	// False when the stream failed; would-block still counts as success.
	bool success = true;
	// Bytes of file-data (standard) packets written.
	uint32_t sentBytesStandard = 0;
	// Bytes of protocol (control) packets written.
	uint32_t sentBytesControl = 0;
	// The stream took no more bytes while data still waited (would-block).
	bool blocked = false;
	// With blocked: a descriptor that polls writable once the stream takes
	// bytes again, so that the throttler waits for it instead of looking
	// again every millisecond; -1 when the socket has none to offer, and is
	// then looked at again soon.
	int waitDescriptor = -1;
};

class ThrottledControlSocket {
public:
	virtual ~ThrottledControlSocket() = default;

	// Writes queued control data, at most about maxBytes (rounded to
	// fragments of minFragSize). A socket that still has control data
	// afterwards queues itself with the throttler again.
	virtual SendResult SendControlOnly(uint32_t maxBytes, uint32_t minFragSize) = 0;
};

class ThrottledFileSocket : public ThrottledControlSocket {
public:
	// Writes control and file data, at most about maxBytes.
	virtual SendResult SendControlAndFile(uint32_t maxBytes, uint32_t minFragSize) = 0;
	// When the throttler last called a send routine (millisecond ticks).
	virtual uint64_t GetLastSendTick() const = 0;
	// Bytes the socket needs now to keep its file data on schedule; 0 when
	// it has none or is on time.
	virtual uint32_t GetBytesWanted() = 0;
};
