#pragma once

// One outgoing or accepted I2P stream with the toolkit's socket interface.
//
// The client owns a toolkit TCP socket to the SAM bridge. To connect, it
// lends that socket to a CSam of its own, which says HELLO and STREAM
// CONNECT; once the bridge has connected the stream the socket is the
// stream: reads and writes go straight to it and its events reach the
// client's event handler as CI2PSocketEvents. Accepted streams are handed
// over by the stream server (net/I2PSocketServer.h) already connected.
//
// A connect that fails posts a lost event (with the SAM error code) and
// leaves the client stopped; no connection event is posted then.
//
// Stream bytes that arrived together with the bridge's last reply (or the
// accepted peer's destination line) are kept by the client and read first.
// No new data announces them, so a read that takes from them is followed by
// another input event, as the toolkit does while data is waiting.

#include "net/I2PSocketBase.h"

#include <wx/socket.h>

#include <cstdint>
#include <mutex>
#include <vector>

class wxI2PSocketServer;

class wxI2PSocketClient : public wxI2PSocketBase {
public:
	// Id of the events of the bridge socket at the client.
	static constexpr int STREAM_SOCKET_ID = 0x4932;

	explicit wxI2PSocketClient(wxSocketFlags flags = wxSOCKET_NOWAIT);
	~wxI2PSocketClient() override;

	// Opens a stream to the destination from the first registered stream
	// session (which must be ready). True only when the stream is up on
	// return (a blocking bring-up); otherwise the outcome comes as a
	// connection event (followed by an output event) or a lost event.
	bool Connect(const CI2PAddress& destination, const wxString& extraOptions = wxEmptyString);

	// Copies the peer's destination; true when it is valid.
	bool GetPeer(CI2PAddress& peer) const;
	CI2PAddress GetPeerAddress() const { return m_peer; }

	virtual void SetTimeout(long seconds);
	virtual void SetFlags(wxSocketFlags flags);
	void SetNotify(wxSocketEventFlags flags) override;
	void Notify(bool notify) override;
	// The client's own failure (not connected, a failed connect) or, on a
	// working stream, the bridge socket's error state.
	wxSocketError LastError() const override;
	uint32_t LastCount() const override;
	uint32_t LastReadCount() const;
	uint32_t LastWriteCount() const;

	// Stream input and output, straight to the bridge socket.
	wxI2PSocketClient& Read(void* buffer, uint32_t size);
	wxI2PSocketClient& Write(const void* buffer, uint32_t size);

	// The reads of the packet sockets, which may read more than once per
	// read notification. The toolkit's socket turns its read notification
	// off when it reports data and on again after each of its own reads, up
	// to two changes of its poll entry a read; these reads go past it, and
	// the reader turns the notification on once, when it is done.
	//
	// The bytes kept first, then at most one read from the stream's
	// descriptor that never waits. Returns the bytes read (0 at the end of
	// the stream, which the toolkit then reports as lost), or -1 with
	// LastError (wxSOCKET_WOULDBLOCK when nothing is there).
	int ReadAvailable(void* buffer, uint32_t size);
	// Turns the toolkit's read notification on again: it reports the stream
	// again while data is waiting. Nothing without a stream.
	void RearmInput();

	// Writing from a thread other than the main one (the upload
	// throttler's). The toolkit's socket keeps its bookkeeping for the main
	// thread alone and closes its descriptor there when the connection is
	// lost, after which the number may belong to any new socket (a SAM
	// connection, a file). So these go through a duplicate of the stream's
	// descriptor that the client owns: it is made when the stream comes up
	// and closed, under its own lock, when the stream closes, is lost or
	// leaves the client; a write never runs on it while it is closed.
	// Without a stream the write fails with wxSOCKET_INVSOCK. Returns the
	// bytes taken, or -1 with the error (wxSOCKET_WOULDBLOCK when the
	// stream takes nothing now).
	int WriteFromAnyThread(const void* buffer, uint32_t length, wxSocketError& error);
	// Whether a write from any thread would take bytes now.
	bool IsWritableFromAnyThread() const;
	// The descriptor those writes go to, for a poll that waits until the
	// stream takes bytes again; -1 without a stream. It may be closed (and
	// its number reused) right after: a poll on it can end early, never
	// harm the stream, and the writes themselves check again under the lock.
	int GetThreadWriteDescriptor() const;

	void Close() override;
	void Destroy() override;
	void OnSocketEvent(wxSocketEvent& event) override;
	void OnSamStateChange(wxSamEvent& event) override;
	bool RunStateMachine() override;

	// Posts the connection event and the output event of a stream that just
	// came up (each when its bit is set and notify is on).
	virtual void AddwxConnectEvent();

protected:
	friend class wxI2PSocketServer;

	// Gives the bridge socket the client's timeout, flags, notifications and
	// client data, with the client as event handler; socket state 3.
	void ApplySettings();
	// The bridge socket leaves the client (which keeps none).
	wxSocketClient* TakeBridgeSocket();
	// The client's unused bridge socket is replaced by an accepted stream.
	void AdoptBridgeSocket(wxSocketClient* socket);
	// A failed connect: stopped, the bridge socket closed, a lost event.
	void FailConnect();
	void ReleaseStreamSession();
	// Keeps bytes as the first ones of the stream, then everything the
	// bridge socket holds already (also what was pushed back into it).
	void KeepWaitingInput(const char* bytes, size_t length);
	// Another input event for the bytes kept (one at a time).
	void AnnounceKeptInput();
	// Copies up to size kept bytes into buffer and announces the rest (the
	// owner reads again, from what is kept or from the socket); the count.
	uint32_t TakeKeptInput(void* buffer, uint32_t size);
	// The duplicate descriptor of the stream for other threads' writes:
	// made from the bridge socket's (the previous one closed first), and
	// closed. Main thread.
	void OpenThreadDescriptor();
	void CloseThreadDescriptor();

	CI2PAddress m_peer;
	wxSocketClient* m_bridge = nullptr;
	CSam* m_session = nullptr;

	// Stream bytes read before the owner had the stream.
	std::vector<char> m_kept;
	size_t m_keptRead = 0;
	bool m_keptAnnounced = false;
	// The stream's descriptor for other threads' writes (-1: none), under
	// its lock, which is taken after any lock of the socket's owner.
	mutable std::mutex m_threadWriteLock;
	int m_threadWriteFd = -1;
	// Count and error of the last stream read or write.
	uint32_t m_ioCount = 0;
	uint32_t m_readCount = 0;
	wxSocketError m_ioError = wxSOCKET_NOERROR;
};
