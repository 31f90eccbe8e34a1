#pragma once

// The base of the node's two datagram endpoints (the peers' and Kademlia's,
// and the eD2k servers'): one I2P datagram socket over its own SAM datagram
// session, with the settings its owner made remembered, so that a socket
// that died is recreated with them.
//
// Outgoing packets wait in a queue with their destination and obfuscation
// wishes; the upload bandwidth throttler empties it on its own thread within
// its byte budget (SendControlOnly). Entries that waited 30 s are dropped.
// Incoming datagrams are read on the main thread (OnReceive), checked for
// length and sender, and handed to the subclass (OnPacketReceived).
//
// The lock guards the datagram socket pointer, the queue and the busy flag:
// the main thread reads and recreates the socket, the throttler's thread
// sends through it. Lock order: the throttler's send lock, this lock, the
// throttler's temporary-queue lock.

#include "base/I2PAddress.h"
#include "net/Packet.h"
#include "net/ThrottledSocket.h"

#include <wx/event.h>
#include <wx/object.h>
#include <wx/socket.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

class wxI2PDatagramSocket;
class UploadBandwidthThrottler;

class CVeskUDPSocket : public ThrottledControlSocket, public wxObject {
public:
	// A queued entry older than this (ms) is dropped unsent.
	static constexpr uint64_t QUEUE_TIMEOUT = 30000;
	// Socket flags of the datagram socket: no wait, reuse address.
	static constexpr wxSocketFlags DATAGRAM_SOCKET_FLAGS = wxSOCKET_NOWAIT | wxSOCKET_REUSEADDR;

	// name prefixes the endpoint's log lines; destinationKey is the private
	// key of its session (empty: one is generated when the session is
	// created); handler is kept for the subclass.
	CVeskUDPSocket(const wxString& name, int eventId, const wxString& destinationKey, wxEvtHandler* handler);
	// Leaves the throttler's queues, closes the datagram socket and frees
	// the queue.
	~CVeskUDPSocket() override;

	CVeskUDPSocket(const CVeskUDPSocket&) = delete;
	CVeskUDPSocket& operator=(const CVeskUDPSocket&) = delete;

	// Throttler thread: sends queued datagrams until about maxBytes went or
	// the datagram socket would block. Expired entries are dropped first.
	SendResult SendControlOnly(uint32_t maxBytes, uint32_t minFragSize) override;

	// Creates the datagram socket (which starts its session) unless one
	// exists, with the remembered settings.
	void Open();
	// Closes and destroys the datagram socket.
	void Close();
	// Closes the socket and hands the object to the toolkit's deferred
	// deletion (deleted at once without an application). True.
	virtual bool Destroy();
	// The datagram socket can take datagrams again (code 0): sending goes on.
	virtual void OnSend(int errorCode);
	// A datagram arrived (code 0); any other code recreates the socket.
	virtual void OnReceive(int errorCode);
	// The datagram socket reported an error while reading.
	virtual void OnReceiveError(int errorCode, const CI2PAddress& sender);
	// The datagram socket died: a critical line, then it is recreated.
	virtual void OnDisconnected();
	// A datagram (header and payload, 2 to UDP_BUFFER_SIZE bytes) from a
	// valid sender that is not banned. The endpoints override it; the base
	// drops it.
	virtual void OnPacketReceived(const CI2PAddress& sender, uint8_t* buffer, uint32_t length);

	// Queues a packet for destination. obfuscate asks for obfuscation, kept
	// only with a targetHash (16 bytes: the receiver's user hash, or its
	// Kademlia id for Kademlia) or, for Kademlia, a non-zero
	// receiverVerifyKey. Returns true when the packet was queued; false
	// (the packet freed) for a missing packet, an invalid destination, a
	// payload above GetMaxUDPPayloadSize() (the datagram would not fit
	// with its header and the obfuscation) or a socket that is not ok.
	bool SendPacket(const CI2PAddress& destination, std::unique_ptr<CProtocolPacket> packet, bool obfuscate,
		const uint8_t* targetHash, bool kademlia, uint32_t receiverVerifyKey);

	// Remembered, and passed on to the current datagram socket.
	void SetClientData(void* data);
	void SetEventHandler(wxEvtHandler& handler, int id = wxID_ANY);
	void SetNotify(wxSocketEventFlags flags);
	void Notify(bool notify);

	// A datagram socket exists and its session is ready.
	bool IsOk() const;
	// The session's destination; the null destination without a socket.
	CI2PAddress GetLocal() const;
	// The datagram socket itself (none before Open and after Close); the
	// bring-up's events carry it as their event object.
	wxI2PDatagramSocket* GetDatagramSocket() const;
	// Entries waiting for the throttler.
	size_t GetQueuedCount() const;

	// The throttler that sends the queue; without one (the default) the
	// application's is used. Set before the first packet is queued.
	void SetThrottler(UploadBandwidthThrottler* throttler);

	const wxString& GetName() const { return m_name; }
	int GetEventId() const { return m_eventId; }
	// The private key the next datagram socket opens its session with.
	wxString GetDestinationKey() const;
	// Changes that key; the current session keeps its own. A socket whose
	// session came up with a generated key takes it here, so that reopening
	// or recreating it keeps its destination.
	void SetDestinationKey(const wxString& key);
	wxEvtHandler* GetHandler() const { return m_handler; }

protected:
	// Takes the socket out of the throttler's queues; afterwards the
	// throttler no longer calls it. The destructor does it, but a subclass
	// that overrides a hook the throttler's thread calls (GetTicks,
	// GetKadSenderVerifyKey) does it first in its own destructor. Main
	// thread, without the socket's lock.
	void DetachFromThrottler();
	// Millisecond ticks of the queue times; any thread.
	virtual uint64_t GetTicks() const;
	// Main thread: whether datagrams from this sender are dropped. None
	// here; the peer endpoint asks its client list.
	virtual bool IsSenderBanned(const CI2PAddress& sender);
	// Throttler thread: the sender verify key put into an obfuscated
	// Kademlia datagram for the receiver's destination code. 0 here; the
	// peer endpoint asks the Kademlia preferences.
	virtual uint32_t GetKadSenderVerifyKey(uint32_t receiverCode) const;

private:
	struct QueueEntry {
		std::unique_ptr<CProtocolPacket> packet;
		uint64_t queueTime = 0;
		CI2PAddress destination;
		bool obfuscate = false;
		bool kademlia = false;
		uint32_t receiverVerifyKey = 0;
		uint8_t targetHash[16] = {};
	};

	// The caller holds m_lock.
	void OpenLocked();
	void CloseLocked();
	// Sends one datagram; false when the socket would block (try again
	// later), true when it went or was dropped.
	bool SendDatagramLocked(const CI2PAddress& destination, const uint8_t* data, uint32_t length);
	// Queues this socket with the throttler for control data.
	void QueueWithThrottler();
	UploadBandwidthThrottler* ResolveThrottler();

	const wxString m_name;
	const int m_eventId;
	wxString m_destinationKey;
	wxEvtHandler* const m_handler;

	mutable std::mutex m_lock;
	wxI2PDatagramSocket* m_socket = nullptr;
	std::list<QueueEntry> m_queue;
	bool m_busy = false;

	// Read by the throttler's thread when it re-queues this socket.
	std::atomic<UploadBandwidthThrottler*> m_throttler{nullptr};

	void* m_clientData = nullptr;
	wxEvtHandler* m_eventHandler = nullptr;
	int m_socketEventId = wxID_ANY;
	wxSocketEventFlags m_notifyFlags = 0;
	bool m_notify = false;
};
