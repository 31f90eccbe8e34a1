#pragma once

// Brings the node onto the I2P network and keeps it there. The two
// long-lived SAM sessions open in a fixed order: first the client UDP
// socket's datagram session (peers and Kademlia), then the listen socket's
// stream session (every transfer). Once both are up the network is ready:
// both sockets are handed over to the application. Any failure before that
// stops everything and schedules one new attempt after the retry delay
// (60000 ms; tests shorten it).
//
// A bridge that never answers does not stall the bring-up: the manager
// checks the bridge connections of the whole process once a second
// (CSamConnection::CheckTimeouts), so a request left unanswered longer than
// the bridge time-out (a SESSION CREATE: the session-creation limit,
// "/i2p/I2PSessionCreateTimeout") fails with "Timeout". A socket that is
// still coming up is never given up because the retry timer expired: a
// router answers SESSION CREATE only once the session's tunnels are built.
//
// A new attempt never starts sooner than the retry delay after the last
// one began, however often the network is stopped and started (a bridge
// that drops every session at once would otherwise be hammered), and the
// version check runs once per program start.
//
// The application owns the one manager and drives it through Connect: its
// start operation sets ModeNormal and calls it while the manager is idle,
// its stop operation sets ModeStopRequested and calls it. Everything runs
// on the main thread.

#include "app/ThreadTimer.h"
#include "base/Platform.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <memory>

class CI2PSocketEvent;
class wxI2PSocketBase;

class I2PConnectionManager : public wxEvtHandler {
public:
	// Overall state.
	enum State : uint8_t {
		Idle = 0,
		Connecting = 1,
		Connected = 2
	};
	// Requested mode.
	enum Mode : uint8_t {
		ModeNormal = 0,
		ModeRetryPending = 1,
		ModeStopRequested = 2
	};
	// State of each of the two sockets.
	enum SocketState : uint8_t {
		SocketClosed = 0,
		SocketOpening = 1,
		SocketOpen = 2
	};

	static constexpr int32_t DEFAULT_RETRY_DELAY_MS = 60000;
	// How often the bridge connections are checked for requests the bridge
	// left unanswered.
	static constexpr int32_t BRIDGE_CHECK_PERIOD_MS = 1000;

	// All states 0, mode 0; the SAM layer's log lines go to the system log
	// from now on.
	I2PConnectionManager();
	~I2PConnectionManager() override;

	I2PConnectionManager(const I2PConnectionManager&) = delete;
	I2PConnectionManager& operator=(const I2PConnectionManager&) = delete;

	State GetState() const { return m_state; }
	void SetMode(Mode mode) { m_mode = mode; }
	Mode GetMode() const { return m_mode; }
	SocketState GetUdpState() const { return m_udpState; }
	SocketState GetTcpState() const { return m_tcpState; }

	// The delay before a new attempt (and the longest an attempt's socket
	// may stay opening). For tests; the default is DEFAULT_RETRY_DELAY_MS.
	void SetRetryDelay(int32_t milliseconds) { m_retryDelayMs = milliseconds > 0 ? milliseconds : 1; }
	int32_t GetRetryDelay() const { return m_retryDelayMs; }
	// Whether a retry is pending.
	bool IsRetryTimerRunning() const { return m_retryArmed; }
	// The clock of the restart spacing (GetMillisecondTicks); for tests.
	void SetClock(uint64_t (*clock)()) { m_clock = clock != nullptr ? clock : &GetMillisecondTicks; }
	// Attempts begun so far (the UDP socket opened from idle), and version
	// checks run.
	unsigned GetAttemptCount() const { return m_attempts; }
	unsigned GetVersionCheckCount() const { return m_versionChecks; }

	// One step of the bring-up (or of the stop, in ModeStopRequested).
	void Connect();
	// Stops the retry timer and destroys both sockets.
	void Stop();

	// Events of the client UDP socket and of the listen socket while they
	// are being opened.
	void OnUdpSocketEvent(CI2PSocketEvent& event);
	void OnTcpSocketEvent(CI2PSocketEvent& event);

	// Stores the private key a session socket used or generated in its
	// setting and saves the preferences, unless the setting already holds
	// the key of that destination (it begins with the public destination).
	// True when the setting changed. The eD2k servers' datagram socket
	// stores its key in "/i2p/serverUdpPrivKey" this way.
	static bool StoreSessionKey(wxString& setting, const wxI2PSocketBase& socket);
	// The stored key a session is to be created with: the setting when it
	// can be a private key (I2P base64, longer than a public destination),
	// else empty, so that a new key is generated. A setting that is refused
	// is logged by its name, never by its value.
	static wxString UsableSessionKey(const wxString& setting, const wxString& settingName);

private:
	void OpenUdp();
	void OpenTcp();
	void OnUdpConnected();
	void OnTcpConnected();
	void OnNetworkReady();
	void OnUdpLost(const wxString& text);
	void OnTcpLost(const wxString& text);
	// Both sockets stopped, the next attempt scheduled.
	void StopAndRetry();
	void StartFakeServerConnection();

	void StartRetryTimer(int32_t delayMs = 0);
	void StopRetryTimer();
	void OnRetryTimer(CTimerEvent& event);
	void OnBridgeCheckTimer(CTimerEvent& event);

	State m_state = Idle;
	Mode m_mode = ModeNormal;
	SocketState m_udpState = SocketClosed;
	SocketState m_tcpState = SocketClosed;
	bool m_firstStep = true;
	int32_t m_retryDelayMs = DEFAULT_RETRY_DELAY_MS;

	std::unique_ptr<CThreadTimer> m_retryTimer;
	bool m_retryArmed = false;
	// When the armed retry timer is due: an expiry seen earlier is a stale
	// one of a timer that was stopped or restarted meanwhile.
	uint64_t m_retryDueMs = 0;
	int32_t m_retryArmedMs = 0;
	uint64_t (*m_clock)() = &GetMillisecondTicks;
	// When the last attempt began (valid once one did).
	uint64_t m_lastAttemptMs = 0;
	unsigned m_attempts = 0;
	unsigned m_versionChecks = 0;
	std::unique_ptr<CThreadTimer> m_bridgeCheckTimer;
};
