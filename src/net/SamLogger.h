#pragma once

// Logging of the SAM layer. Every line of the SAM connection and of the I2P
// sockets goes through the sink of its area; the sinks start silent and are
// switched to the system log by the connection manager. A line carries a
// level: 0 trace, 1 notice, 2 and 3 critical; it is written only when the
// sink's ShouldLog allows that level.
//
// Private keys never reach a sink: the values of "PRIV=" and "DESTINATION="
// are blanked out of every text and every hex dump before it is logged.

#include "base/Logger.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Levels of the SAM layer's log lines.
enum SamLogLevel {
	SAM_LOG_TRACE = 0,
	SAM_LOG_NOTICE = 1,
	SAM_LOG_ERROR = 2,
	SAM_LOG_CRITICAL = 3
};

// The areas of the SAM layer, one sink each.
enum SamLogArea {
	SAM_AREA_SESSION = 0,	// the SAM connections themselves
	SAM_AREA_DATAGRAM,	// datagram sockets
	SAM_AREA_SOCKET_BASE,	// what all I2P sockets share
	SAM_AREA_CLIENT,	// stream client sockets and accepters
	SAM_AREA_SERVER,	// stream server sockets
	SAM_AREA_COUNT
};

// A logging sink. The plain one ignores everything.
class CSamLogger {
public:
	virtual ~CSamLogger() = default;
	virtual void Log(int level, const wxString& text);
	virtual bool ShouldLog(int level) const;
};

// A sink bound to one debug category of the system log: critical from level
// 2 on, shown in the GUI log, not echoed to standard output. Level 3 always
// passes; lower levels only while the category is enabled.
class wxCLogger : public CSamLogger {
public:
	explicit wxCLogger(LogCategory category) : m_category(category) {}
	void Log(int level, const wxString& text) override;
	bool ShouldLog(int level) const override;
	LogCategory GetCategory() const { return m_category; }

private:
	LogCategory m_category;
};

// The sink of an area (never null).
CSamLogger& GetSamLogSink(SamLogArea area);
// Replaces the sink of an area; null restores the silent one. The sink must
// outlive its use.
void SetSamLogSink(SamLogArea area, CSamLogger* sink);
// Switches every area to its category of the system log (session 58,
// datagram 42, socket base 45, client 44, server 47).
void UseSystemLogForSam();
// Switches every area back to the silent sink.
void SilenceSamLog();

// The text with the values of "PRIV=" and "DESTINATION=" removed (the keys
// stay, so "DESTINATION=abc ID=x" becomes "DESTINATION= ID=x").
wxString BlankSamSecrets(const wxString& text);
std::string BlankSamSecrets(const char* data, size_t length);
// The bytes [from, to) of data with every secret value blanked, the secrets
// being found over the whole of data (so a slice that starts inside a key
// shows none of it).
std::string BlankSamSecrets(const char* data, size_t length, size_t from, size_t to);

// The debug dump of bytes: an optional heading, the byte count and one line
// per 16 bytes with offset, hex and printable characters.
wxString SamHexDump(const wxString& heading, const uint8_t* data, size_t length);

// Base of the objects that log through an area's sink.
class CSamLogged {
public:
	explicit CSamLogged(SamLogArea area) : m_area(area) {}
	virtual ~CSamLogged() = default;

	SamLogArea GetLogArea() const { return m_area; }
	bool SamShouldLog(int level) const;
	// Logs the text, secrets blanked, when the sink allows the level.
	void SamLog(int level, const wxString& text) const;
	// Logs the dump of the bytes [from, to) of data, secrets blanked.
	void SamLogDump(int level, const wxString& heading, const void* data, size_t length, size_t from, size_t to) const;
	void SamLogDump(int level, const wxString& heading, const void* data, size_t length) const
	{
		SamLogDump(level, heading, data, length, 0, length);
	}

private:
	SamLogArea m_area;
};
