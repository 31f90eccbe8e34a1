#pragma once

// The I2P counterpart of a listening TCP socket. The server owns one SAM
// stream session, registered by name so that outgoing streams leave from it,
// and keeps one STREAM ACCEPT pending at all times (while notifications for
// connections are on) through an accepter: a client socket whose own bridge
// connection waits for the next peer.
//
// When a peer arrives the accepter reads the peer's destination line without
// blocking and the server posts a connection event; its owner then calls
// AcceptWith, which moves the accepter's bridge connection into a fresh
// client socket and puts a new accepter in place at once. The failure of the
// pending accept reaches the owner as a lost event; but an accept the bridge
// took (STREAM STATUS RESULT=OK) and then closed without a peer is only
// opened again, after a delay that grows with every such loss in a row
// (AccepterRetryDelay), so that a bridge dropping them cannot drive the node
// round in a loop. A peer line that begins but does not end within
// PEER_LINE_TIMEOUT_MS is dropped with its stream, and a new accept takes its
// place.

#include "net/I2PSocketClient.h"

#include <wx/timer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The line that starts an accepted stream: the peer's destination and a line
// feed, taken as its bytes arrive.
class CI2PPeerLineReader {
public:
	// Longest line taken; a longer one counts as complete and is no
	// destination.
	static constexpr size_t MAX_LINE = CSamConnection::LINE_BUFFER_SIZE;

	// Takes bytes of the stream up to and with the line feed, or until the
	// line holds MAX_LINE bytes. Returns how many were taken: the bytes after
	// them are the stream's. Nothing is taken once the line is complete.
	size_t Feed(const char* bytes, size_t count);

	// The line feed came, or the line reached MAX_LINE bytes.
	bool IsComplete() const { return m_complete; }
	// Complete without a line feed.
	bool IsOverlong() const { return m_overlong; }
	// Some of the line came, but not all of it.
	bool IsPartial() const { return !m_complete && !m_line.empty(); }
	// The line without its line feed.
	const std::string& GetLine() const { return m_line; }
	// Room left before the line is overlong.
	size_t GetRoom() const { return MAX_LINE - m_line.size(); }

	// A complete line of exactly one destination (516 characters of I2P
	// base64) gives true with the peer; anything else false with a text
	// that tells why.
	static bool ParsePeerLine(const std::string& line, bool complete, CI2PAddress& peer, wxString& problem);

private:
	std::string m_line;
	bool m_complete = false;
	bool m_overlong = false;
};

class CThreadTimer;
class CTimerEvent;

class wxI2PSocketServer : public wxI2PSocketBase {
public:
	class Accepter;

	// destinationKey: the stored private key of the node's stream
	// destination; empty to have one generated (read it afterwards as the
	// destination key text). A key that is registered already cannot be
	// used: the server is then stopped with an error.
	explicit wxI2PSocketServer(const wxString& destinationKey, const wxString& extraOptions = wxEmptyString);
	~wxI2PSocketServer() override;

	// Moves the stream of the peer that has arrived into client (which must
	// be new, with its settings made). True when the peer's destination line
	// was a destination; the client is then connected (socket state 3) with
	// the server's local destination and the peer's. False when no peer has
	// arrived or its line was not a destination: the stream is closed and
	// the client left as it was.
	bool AcceptWith(wxI2PSocketClient& client);

	void SetNotify(wxSocketEventFlags flags) override;
	void Notify(bool notify) override;
	void Close() override;
	void Destroy() override;
	void OnSamStateChange(wxSamEvent& event) override;
	bool RunStateMachine() override;

	virtual void LogSamMessage(const wxString& message);

	// Whether an accept is pending, and whether its peer has arrived.
	bool HasAccepter() const;
	bool HasArrivedPeer() const;

	// Longest peer line read; a longer one is not a destination.
	static constexpr size_t MAX_PEER_LINE = CI2PPeerLineReader::MAX_LINE;
	// How long a peer line that has begun may take to complete (ms). The
	// bridge writes it in one go; a stream whose line stops half-way would
	// otherwise hold the only pending accept for good.
	static constexpr uint64_t PEER_LINE_TIMEOUT_MS = 1000;

	// Drops the pending accept's stream when its peer line began at least
	// PEER_LINE_TIMEOUT_MS before nowMs (GetTicks) and is still not
	// complete, and puts a new accept in place; the owner hears nothing of
	// it. True when it did. A timer of the server runs it while a line is
	// partial.
	bool CheckPeerLineTimeout(uint64_t nowMs);
	// Whether the pending accept's peer has begun its line but not ended it.
	bool HasPartialPeerLine() const;

	// The wait before an accept is opened again after the given number of
	// accepts in a row that the bridge closed without a peer (1 or more):
	// the base delay, doubled for each further one, at most MAX_ACCEPT_RETRY_MS.
	static int32_t AccepterRetryDelay(unsigned losses);
	static constexpr int32_t DEFAULT_ACCEPT_RETRY_MS = 1000;
	static constexpr int32_t MAX_ACCEPT_RETRY_MS = 60000;
	// The base delay, for tests (default DEFAULT_ACCEPT_RETRY_MS).
	static void SetAccepterRetryBase(int32_t milliseconds);
	// Accepts lost in a row, and whether one is waiting to be opened again.
	unsigned GetAccepterLosses() const { return m_accepterLosses; }
	bool IsAccepterRetryPending() const { return m_accepterRetryPending; }

protected:
	// Millisecond ticks of the peer-line time-out; tests give their own.
	virtual uint64_t GetTicks() const;

private:
	friend class Accepter;

	// From the accepter: the first bytes of its peer line came.
	void OnPeerLineBegun();
	void ArmPeerLineTimer(uint64_t delayMs);
	void StopPeerLineTimer();
	void OnPeerLineTimer(wxTimerEvent& event);

	// Creates the accepter when notifications for connections are on, the
	// session is ready and none exists. A peer that arrived while
	// notifications were off is announced again.
	void EnsureAccepter();
	void DestroyAccepter();
	// From the accepter: a peer arrived (success) or the accept failed.
	void OnAccepterResult(bool success, int samError);
	void OnAccepterRetryTimer(CTimerEvent& event);

	Accepter* m_accepter = nullptr;
	mutable std::recursive_mutex m_accepterLock;
	// Made when first needed (a timer needs the application).
	std::unique_ptr<wxTimer> m_peerLineTimer;
	unsigned m_accepterLosses = 0;
	bool m_accepterRetryPending = false;
	std::unique_ptr<CThreadTimer> m_accepterRetryTimer;
};
