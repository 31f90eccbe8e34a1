#pragma once

// The External Connections server: remote control over a TCP port.

#include <wx/string.h>

#include <cstdint>

class ExternalConn {
public:
	// The EC server on listenAddress (text, empty for loopback) and port;
	// problems are appended to errorText.
	ExternalConn(const wxString& listenAddress, uint16_t port, wxString& errorText);
	~ExternalConn();

	ExternalConn(const ExternalConn&) = delete;
	ExternalConn& operator=(const ExternalConn&) = delete;

	// Destroys every EC connection (shutdown).
	void KillAllSockets();
	// Restarts the log reader of every EC connection (after the log file
	// was started afresh).
	void ResetLogReaders();
};
