#pragma once

// The External Connections server: remote control over a TCP port. It
// listens on the configured address (loopback unless the user names one),
// gives each accepted connection a CECServerSocket that runs the two-step
// login (protocol version and capabilities, then the salted password hash)
// and afterwards hands every request to the request dispatch.
//
// The port is the node's one listening TCP door, so connections that have
// not logged in are held short: at most MaxPendingConnections at a time,
// each closed when it has not logged in within LoginTimeoutMs or right after
// its login was refused, and an address whose logins keep failing is
// refused for a growing time.
//
// Main thread only.

#include "app/NotifyHooks.h"
#include "ec/ECFileEncoders.h"
#include "ec/ECPush.h"
#include "ec/ECSocket.h"

#include <wx/event.h>
#include <wx/string.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class CLoggerAccess;
class ExternalConn;
class wxSocketBase;
class wxSocketEvent;
class wxSocketServer;

// Login states of a connection.
enum ECLoginState {
	ECLS_NEW = 0,
	ECLS_SALT_SENT = 1,
	ECLS_AUTHORIZED = 2,
	ECLS_FAILED = 3,
};

// The expected digest of a login: MD5 of the stored password (32 hex
// digits, lowered) followed by the lower-case hex MD5 of the salt's
// upper-case hex text. False when the stored password is not 32 hex digits.
bool ECLoginDigest(const wxString& storedPassword, uint64_t salt, uint8_t digest[16]);
// The salt as the login hashes it: upper-case hex without leading zeros.
wxString ECSaltText(uint64_t salt);

class CECServerSocket : public CECSocket {
public:
	// A connection over an accepted toolkit socket (owned from now on).
	CECServerSocket(ExternalConn& owner, wxSocketBase* socket, uint64_t salt, uint64_t nowMs);
	~CECServerSocket() override;

	ECLoginState GetLoginState() const { return m_state; }
	uint64_t GetSalt() const { return m_salt; }
	uint64_t GetAcceptTime() const { return m_acceptTime; }
	const wxString& GetPeerAddress() const { return m_peerAddress; }
	// Closed already (dead, waiting for deletion).
	bool IsClosed() const { return m_closed; }

	// The login step for every packet before the login succeeded.
	std::unique_ptr<CECMessage> Authenticate(const CECMessage* packet);

	// The tag cache of one remote object, made on first use.
	CECTagCache& GetTagCache(uint32_t ecid);
	bool HasTagCache(uint32_t ecid) const { return m_tagCaches.Has(ecid); }
	void PrefetchTagCache(uint32_t ecid) const { m_tagCaches.Prefetch(ecid); }
	size_t GetTagCacheCount() const { return m_tagCaches.Count(); }
	// Room for that many caches (before a list of that many objects).
	void ReserveTagCaches(size_t count) { m_tagCaches.Reserve(count); }
	// The status-array encoders of the files, sorted by id (the list
	// requests keep them in line with the downloads and shared files; a
	// poll walks all of them twice, which a list does without waiting on
	// memory at every step).
	using EncoderList = std::vector<std::pair<uint32_t, std::unique_ptr<CKnownFileEncoder>>>;
	EncoderList& GetEncoders() { return m_encoders; }
	// Which list of files the encoders were last brought in line with (0:
	// none, or an encoder was dropped since).
	uint64_t GetEncodersMadeFrom() const { return m_encodersMadeFrom; }
	void SetEncodersMadeFrom(uint64_t generation) { m_encodersMadeFrom = generation; }
	// The encoder of the file with the id, or null.
	CKnownFileEncoder* FindEncoder(uint32_t ecid) const;
	// Forgets everything kept for an object that is gone.
	void ForgetObject(uint32_t ecid);
	// What the clients' trees of the last full update were made of.
	ECClientRecords& GetClientRecords() { return m_clientRecords; }

	// The log reader, made at the login (none before it).
	CLoggerAccess* GetLogReader() { return m_logReader.get(); }
	void ResetLogReader();

	// Closes the stream; the owner deletes the socket later.
	void Close();

	// Toolkit events of its socket.
	void HandleSocketEvent(int kind);

	bool IsAuthorized() const override { return m_state == ECLS_AUTHORIZED; }

	// Sends the next pushed update when the connection asked for them and
	// its output queue is empty; the rest follow as the queue runs empty.
	void SendPendingUpdates();
	bool HasPushSources() const { return m_push != nullptr; }

protected:
	std::unique_ptr<CECMessage> OnPacketReceived(const CECMessage& packet, uint32_t payloadLength) override;
	void OnLost() override;
	void OnOutputQueueEmpty() override;
	void OnReplyRefused() override;
	uint32_t SocketLastCount() override;
	bool SocketWaitWrite(long seconds, long milliseconds) override;
	int SocketLastError() override;
	void SocketClose() override;
	bool SocketHasError() override;
	void SocketRead(void* buffer, uint32_t count) override;
	void SocketWrite(const void* buffer, uint32_t count) override;
	bool SocketIsConnected() override;
	void SocketDestroy() override;

private:
	ExternalConn& m_owner;
	wxSocketBase* m_socket;
	uint64_t m_salt;
	uint64_t m_acceptTime;
	wxString m_peerAddress;
	ECLoginState m_state = ECLS_NEW;
	bool m_closeWhenSent = false;
	bool m_closed = false;
	bool m_lastWasRead = true;
	std::unique_ptr<CLoggerAccess> m_logReader;
	CECTagCacheTable m_tagCaches;
	EncoderList m_encoders;
	ECClientRecords m_clientRecords;
	uint64_t m_encodersMadeFrom = 0;
	std::unique_ptr<CECPushSources> m_push;
	bool m_pushing = false;
	bool m_pushAgain = false;
};

class ExternalConn : public wxEvtHandler, public VeskNotify::IECHooks {
public:
	static constexpr size_t MaxPendingConnections = 16;
	static constexpr uint64_t LoginTimeoutMs = 30000;
	// The delay after the n-th failed login in a row from one address: none
	// after the first, then 1 s, doubling up to MaxFailureDelayMs.
	static constexpr uint64_t MaxFailureDelayMs = 60000;
	static uint64_t FailureDelayMs(unsigned failures);

	typedef std::function<uint64_t()> Clock;

	// The EC server on listenAddress (a host text, empty for loopback) and
	// port; its outcome is appended, with a line end, to messageText.
	ExternalConn(const wxString& listenAddress, uint16_t port, wxString& messageText);
	~ExternalConn() override;

	ExternalConn(const ExternalConn&) = delete;
	ExternalConn& operator=(const ExternalConn&) = delete;

	bool IsListening() const { return m_listener != nullptr; }
	// The port actually bound (for a configured port 0: the one chosen).
	uint16_t GetListenPort() const { return m_boundPort; }

	// Every connection that asked for pushed updates gets its next one.
	void SendPendingUpdates() override;

	// Destroys every EC connection (shutdown).
	void KillAllSockets();
	// Restarts the log reader of every EC connection (after the log file
	// was started afresh).
	void ResetLogReaders();

	// Closes connections that did not log in in time and forgets old failed
	// logins; runs every second.
	void CheckLoginTimeouts();
	// Drops what the connections keep for objects that are gone.
	void ForgetReleasedObjects();

	size_t GetConnectionCount() const { return m_sockets.size(); }
	size_t GetPendingCount() const;
	const std::map<CECServerSocket*, std::unique_ptr<CECServerSocket>>& GetConnections() const { return m_sockets; }

	// For tests: the clock (milliseconds) and the salt source.
	void SetClock(Clock clock) { m_clock = std::move(clock); }
	void SetSaltSource(std::function<uint64_t()> salts) { m_salts = std::move(salts); }
	uint64_t Now() const { return m_clock(); }

	// From the connections.
	void LoginFailed(const wxString& address);
	void LoginSucceeded(const wxString& address);
	void ScheduleDestroy(CECServerSocket* socket);

private:
	void OnServerEvent(wxSocketEvent& event);
	void OnClientEvent(wxSocketEvent& event);
	void OnTimer(wxTimerEvent& event);
	void DestroyClosed();
	bool AddressRefused(const wxString& address);

	struct Failures {
		unsigned count = 0;
		uint64_t last = 0;
	};

	wxSocketServer* m_listener = nullptr;
	uint16_t m_boundPort = 0;
	std::map<CECServerSocket*, std::unique_ptr<CECServerSocket>> m_sockets;
	std::set<CECServerSocket*> m_closed;
	bool m_destroyQueued = false;
	std::map<wxString, Failures> m_failures;
	Clock m_clock;
	std::function<uint64_t()> m_salts;
	wxTimer m_timer;
};
