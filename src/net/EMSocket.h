#pragma once

// CEMSocket: an I2P stream as a stream of CProtocolPacket objects, the base
// of the peer and the server stream sockets.
//
// Reading runs on the main thread when the stream reports data: the 6-byte
// frame header, then the payload together with the next frame's header, so
// that a busy stream takes one read a packet; each complete packet goes to
// PacketReceived, one per report of the stream (and an empty frame read
// ahead whole), so that other streams and new connections have their turns
// in between. Writing runs only on the upload throttler's thread, which
// calls Send with a byte budget. Packets wait in two queues: control packets
// (protocol traffic, announced to the throttler) and standard packets (file
// data, served through the throttler's list of upload sockets).
//
// Locks: the send lock (m_sendLock) guards the queues, the buffers, the
// state and the counters; it is taken after the throttler's send lock and
// before the throttler's temporary-queue lock. The socket never calls the
// throttler's RemoveSocket, nor OnError, while it holds its own lock.

#include "net/EncryptedStreamSocket.h"
#include "net/ThrottledSocket.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

class CProtocolPacket;
class UploadBandwidthThrottler;

class CEMSocket : public CEncryptedStreamSocket, public ThrottledFileSocket {
public:
	enum ConnectionState : uint8_t {
		EMS_NOT_CONNECTED = 0,
		EMS_CONNECTED = 1,
		EMS_DISCONNECTED = 0xFF
	};
	// Failure codes passed to OnError besides the obfuscation's.
	enum PacketError : int {
		// A complete packet with an unknown protocol byte.
		PACKET_ERROR_UNKNOWN_PROTOCOL = 1,
		// A frame announcing more than 2000000 payload bytes, or none at all.
		PACKET_ERROR_BAD_LENGTH = 2
	};
	static constexpr uint32_t DefaultTimeout = 360000;

	explicit CEMSocket(wxSocketFlags flags = wxSOCKET_NOWAIT);
	~CEMSocket() override;

	// Queues a packet. owned: the socket takes it (and deletes it when
	// closed); otherwise a copy is queued and the caller keeps its packet.
	// A control packet is announced to the throttler; a standard packet
	// carries the payload size counted for the upload.
	virtual void SendPacket(CProtocolPacket* packet, bool owned = true, bool control = true,
		uint32_t actualPayloadSize = 0);
	virtual uint32_t GetTimeOut() const { return m_timeout; }
	virtual void SetTimeOut(uint32_t milliseconds) { m_timeout = milliseconds; }
	// The readable handler.
	virtual void OnReceive(int errorCode);
	// A complete packet; the socket deletes it afterwards. False here.
	virtual bool PacketReceived(CProtocolPacket* packet);
	// The stream is gone: nothing more is sent or read.
	virtual void OnClose(int errorCode);
	// Writes up to about maxBytes (in fragments of minFragSize); only control
	// packets when onlyControl is set. Throttler thread.
	virtual SendResult Send(uint32_t maxBytes, uint32_t minFragSize, bool onlyControl);
	// The writable handler.
	void OnSend(int errorCode) override;
	// Leaves the throttler, then closes and hands the socket to deferred
	// deletion; later calls do nothing.
	void Destroy() override;
	// No byte is written after (or while) the stream closes.
	void Close() override;

	// Limits reading to limit more bytes; a read held back by the limit runs
	// once a limit above 0 is given.
	void SetDownloadLimit(uint32_t limit);
	// Reading without limit; a read held back runs at once, or, when asked
	// for while a received packet is handled, right after that packet.
	void DisableDownloadLimit();

	// Deletes every queued packet and drops the frames being sent and
	// received.
	void ClearQueues();
	// Deletes every queued standard packet.
	void ClearStandardQueue();
	// The payload of standard packets sent completely since the last call.
	uint64_t TakeSentPayloadBytes();
	// Bytes of standard packets written since the last call, from complete
	// files and from part files.
	void TakeSentFileBytes(uint64_t& completeFiles, uint64_t& partFiles);

	uint8_t GetConnectionState() const { return m_connectionState; }
	// The throttler this socket queues itself with (and leaves when it
	// closes); null: the application's.
	void SetThrottler(UploadBandwidthThrottler* throttler) { m_throttler = throttler; }

	// ThrottledFileSocket
	SendResult SendControlOnly(uint32_t maxBytes, uint32_t minFragSize) override;
	SendResult SendControlAndFile(uint32_t maxBytes, uint32_t minFragSize) override;
	uint64_t GetLastSendTick() const override { return m_lastSendCall; }
	uint32_t GetBytesWanted() override;

private:
	struct StandardPacket {
		uint32_t actualPayloadSize;
		std::unique_ptr<CProtocolPacket> packet;
	};

	UploadBandwidthThrottler* GetThrottler() const;
	void LeaveThrottler();
	// The frame in the send buffer is a standard packet. Under the lock.
	bool HasStandardFrame() const { return m_frame != nullptr && !m_sendingControl; }
	void DispatchError(int errorCode);
	// A read held back by the limit: now, or after the packet being handled.
	void ReadHeldBack();
	// Neither closed nor lost: the reader goes on.
	bool IsStillReading() const;
	// The frame header is complete: the payload is made (with room for the
	// next header behind it), or the length is refused (reported, and the
	// header dropped).
	bool StartPayload();
	// The frame is complete: the packet goes to PacketReceived, or an
	// unknown protocol is reported; the readAhead bytes behind the payload
	// become the next frame's header. False once reading must stop.
	bool DeliverPacket(uint32_t readAhead);
	// After a packet: takes an empty frame (or a refused header) read ahead
	// whole; true when the call reads on (a read held back by the limit
	// was asked for meanwhile).
	bool ContinueAfterPacket();

	std::atomic<uint8_t> m_connectionState{EMS_NOT_CONNECTED};
	uint32_t m_timeout = DefaultTimeout;

	// Receiving (main thread).
	uint32_t m_downloadLimit = 0;
	bool m_limitOn = false;
	bool m_pendingReceive = false;
	// A received packet is being handled; a read asked for meanwhile waits
	// for it (m_readAfterPacket).
	bool m_inPacket = false;
	bool m_readAfterPacket = false;
	uint8_t m_header[6] = {};
	uint32_t m_headerBytes = 0;
	std::unique_ptr<uint8_t[]> m_payload;
	uint32_t m_payloadSize = 0;
	uint32_t m_payloadBytes = 0;

	// Sending (throttler thread, under the lock): the frame being written.
	std::unique_ptr<uint8_t[]> m_frame;
	uint32_t m_frameLength = 0;
	uint32_t m_frameSent = 0;
	std::deque<std::unique_ptr<CProtocolPacket>> m_controlQueue;
	std::deque<StandardPacket> m_standardQueue;
	bool m_sendingControl = false;
	uint64_t m_fileBytesComplete = 0;
	uint64_t m_fileBytesPart = 0;
	bool m_currentFromPartFile = false;
	bool m_standardPending = false;
	std::atomic<uint64_t> m_lastSendCall;
	// When data last went out; empty before the first send, which counts as
	// long since sent, however long the tick counter has been running.
	std::optional<uint64_t> m_lastSent;
	uint64_t m_standardStarted = 0;
	uint32_t m_payloadInFlight = 0;
	uint64_t m_payloadSent = 0;
	bool m_busy = false;
	bool m_hasSent = false;

	UploadBandwidthThrottler* m_throttler = nullptr;
};
