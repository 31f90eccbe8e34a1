#pragma once

// The EC socket: frames EC packets on a byte stream (8-byte header, optional
// zlib payload, optional UTF-8 number fields), collects incoming bytes until
// a whole packet is there and queues outgoing bytes in 2048-byte chunks. The
// stream itself is reached through the primitive operations a subclass
// supplies (ECServerSocket over a toolkit TCP socket; tests over memory).
//
// Incoming frames are outside input. A frame is refused (and the stream
// closed) when its flags are malformed, when it uses compression or UTF-8
// numbers that this side has not accepted while the connection is not
// logged in, when its payload exceeds 2048 bytes before the login (as sent
// and after inflating) or 16 MiB after it, or when its tag tree is malformed
// (see ECTagReader).

#include "ec/ECTag.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class CECSocket {
public:
	static constexpr uint32_t MaxPacketLength = 0x1000000;
	static constexpr uint32_t MaxUnauthorizedLength = 2048;
	static constexpr size_t ChunkSize = 2048;
	// A tree longer than this is compressed when the other side accepts it.
	static constexpr uint64_t CompressionThreshold = 1024;

	explicit CECSocket(bool eventDriven = true);
	virtual ~CECSocket();
	CECSocket(const CECSocket&) = delete;
	CECSocket& operator=(const CECSocket&) = delete;

	// Reads and dispatches as many packets as the stream offers.
	void OnInput();
	// Drains the output queue.
	void OnOutput();
	// Frames and queues one packet; the payload length, 0 when nothing was
	// queued (socket error, or a packet that cannot be sent: see
	// GetLastRefusal). The caller then calls OnOutput.
	size_t WritePacket(const CECMessage& packet);
	// Why the last WritePacket queued nothing: a text for the other side and
	// the log, empty after a socket error (the connection is going then) or
	// a packet that went out. A packet is refused when a list in it holds
	// more entries than a count field carries (CECDataTag::MaxChildren),
	// when its payload would exceed MaxPacketLength in the one encoding the
	// other side takes for it, or when it cannot be encoded at all.
	const wxString& GetLastRefusal() const { return m_refusal; }
	// Queues a packet the other side did not ask for (a pushed update). One
	// that cannot be sent is left out with a log line, never answered in its
	// place: a failure there would be read as the answer to the next
	// request. False only after a socket error.
	bool WriteUpdate(const CECMessage& packet);

	uint32_t GetAcceptedFlags() const { return m_acceptedFlags; }
	void AddAcceptedFlags(uint32_t flags) { m_acceptedFlags |= flags; }
	bool WantsPush() const { return m_push; }
	void SetWantsPush(bool push) { m_push = push; }
	bool HasPendingOutput() const { return !m_output.empty(); }

	wxString GetLastErrorText() const;

	// The frame flags accepted in a received header, before the payload is
	// looked at (static for tests and fuzzing).
	static bool FlagsValid(uint32_t flags, bool authorized, uint32_t acceptedFlags);
	// Decodes a received payload under its header flags: inflates it (at
	// most maxInflated bytes) when compressed and reads the tree. False for
	// anything malformed.
	static bool DecodePayload(uint32_t flags, const uint8_t* payload, size_t size, size_t maxInflated,
		CECMessage& packet);
	// The flags a packet is sent with under the accepted flags.
	static uint32_t SendFlags(const CECMessage& packet, uint32_t acceptedFlags);
	// A whole frame (header and payload) as WritePacket queues it; empty
	// when the packet cannot be encoded.
	static std::string EncodeFrame(const CECMessage& packet, uint32_t acceptedFlags);

protected:
	// Slot operations of the subclass.
	virtual std::unique_ptr<CECMessage> OnPacketReceived(const CECMessage& packet, uint32_t payloadLength);
	virtual void OnError() {}
	virtual void OnLost() {}
	virtual void OnConnect() {}
	// The answer to a request could not be sent and a failure goes out in
	// its place: whatever building it recorded as sent to the other side
	// (tag caches, status-array encoders) must be forgotten.
	virtual void OnReplyRefused() {}
	virtual void OnOutputQueueEmpty() = 0;
	virtual uint32_t SocketLastCount() = 0;
	virtual bool SocketWaitWrite(long seconds, long milliseconds) = 0;
	virtual int SocketLastError() = 0;
	virtual void SocketClose() = 0;
	virtual bool SocketHasError() = 0;
	virtual void SocketRead(void* buffer, uint32_t count) = 0;
	virtual void SocketWrite(const void* buffer, uint32_t count) = 0;
	virtual bool SocketIsConnected() = 0;
	virtual void SocketDestroy() = 0;
	virtual bool IsAuthorized() const { return true; }

	// An error flag with a real error (not "would block").
	bool SocketRealError();
	// Refuses the stream: closes it and reads nothing more.
	void CloseAfterError(const wxString& reason);
	bool IsInputClosed() const { return m_inputClosed; }

private:
	bool ReadHeader();
	void ProcessPayload();
	// Writes the answer to a request, or a failure with the reason when the
	// answer cannot be sent: every request gets exactly one answer.
	void SendReply(const CECMessage& request, const CECMessage& reply);

	bool m_eventDriven;
	std::deque<std::string> m_output;
	size_t m_outputOffset = 0;
	uint8_t m_header[8];
	std::vector<uint8_t> m_input;
	uint32_t m_received = 0;
	uint32_t m_wanted = 8;
	bool m_inHeader = true;
	uint32_t m_receivedFlags = 0;
	uint32_t m_payloadLength = 0;
	uint32_t m_acceptedFlags = EC_FLAG_BLANK;
	bool m_push = false;
	bool m_inputClosed = false;
	wxString m_refusal;
};
