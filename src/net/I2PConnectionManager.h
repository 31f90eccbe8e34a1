#pragma once

// Brings the node onto the I2P network: the client UDP socket's datagram
// session first, then the listen socket's stream session, and a retry a
// minute after any failure. The application owns the one manager.

#include <cstdint>

class I2PConnectionManager {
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

	I2PConnectionManager();
	~I2PConnectionManager();

	I2PConnectionManager(const I2PConnectionManager&) = delete;
	I2PConnectionManager& operator=(const I2PConnectionManager&) = delete;

	State GetState() const { return m_state; }
	void SetMode(Mode mode) { m_mode = mode; }
	Mode GetMode() const { return m_mode; }

	// One step of the bring-up (or of the stop, in ModeStopRequested).
	void Connect();

private:
	State m_state = Idle;
	Mode m_mode = ModeNormal;
};
