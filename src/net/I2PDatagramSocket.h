#pragma once

// A datagram socket with the toolkit's interface over one SAM datagram
// session. Datagrams leave with DATAGRAM SEND and arrive as DATAGRAM
// RECEIVED on the session's own bridge connection; received ones wait in a
// queue (the newest 101) and each is announced with an input event, after
// the connection event that tells that the session is ready.
//
// SendTo may be called from another thread (the upload throttler's) while
// the main thread runs the session; RecvFrom and SendTo set the same last
// error and count, so an owner that uses both from two threads serialises
// them (the UDP socket base does, under its lock).

#include "net/I2PSocketBase.h"

#include <cstdint>
#include <deque>
#include <mutex>

class wxI2PDatagramSocket : public wxI2PSocketBase {
public:
	// Largest datagram that is sent.
	static constexpr uint32_t MAX_DATAGRAM_SIZE = CSam::MAX_DATAGRAM_SIZE;
	// Received datagrams kept until they are read; older ones are dropped.
	static constexpr size_t MAX_QUEUED_DATAGRAMS = 101;

	// destinationKey: the stored private key; empty to have one generated
	// (read it afterwards as the destination key text). wxSOCKET_BLOCK in
	// flags brings the session up before the constructor returns.
	wxI2PDatagramSocket(const wxString& destinationKey, wxSocketFlags flags,
		const wxString& extraOptions = wxEmptyString);
	~wxI2PDatagramSocket() override;

	// Takes the oldest received datagram: its sender into source and as
	// much of it as fits into the buffer (the rest is lost). The last count
	// is the datagram's full size, which may be more than was copied; 0
	// when none was waiting.
	virtual wxI2PDatagramSocket& RecvFrom(CI2PAddress& source, void* buffer, uint32_t size);
	// Sends a datagram of 1 to MAX_DATAGRAM_SIZE bytes; the last count is
	// then its size. One that cannot go (too big, empty, a destination
	// without its text, no ready session, a failed write) is dropped with an
	// error and a last count of 0. While the bridge connection's write queue
	// is full (a bridge that does not read) nothing is sent and the error is
	// wxSOCKET_WOULDBLOCK: the caller keeps the datagram and offers it again
	// after the output event that follows once the queue has room.
	virtual wxI2PDatagramSocket& SendTo(const CI2PAddress& destination, const void* buffer, uint32_t size);
	virtual void LogSamMessage(const wxString& message);
	// Moves the datagram the CSam just received into the queue and posts an
	// input event.
	virtual void sam_dgramback();

	void Close() override;
	// The room event of the bridge connection's write queue becomes an
	// output event of this socket.
	void OnSocketEvent(wxSocketEvent& event) override;
	void OnSamStateChange(wxSamEvent& event) override;
	bool RunStateMachine() override;

	size_t GetQueuedCount() const;

private:
	// The session's CSam while datagrams may be sent: SendTo reads it under
	// this lock, the main thread sets and clears it under it.
	void SetSendingSam(CSam* sam);

	std::deque<SamDatagram> m_queue;
	mutable std::mutex m_queueLock;
	CSam* m_sendingSam = nullptr;
	std::mutex m_sendLock;
};
