#pragma once

// The logger: every log line of the system, from any thread, goes through
// CLogger::LogLine. Lines logged off the main thread are queued to the main
// thread as CLoggingEvents; only the main thread writes the log file,
// standard output and the GUI log.

#include "base/MainThreadQueue.h"

#include <wx/event.h>
#include <wx/log.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

// -1 marks a normal line; 0 to 59 index the debug categories.
enum LogCategory {
	LOGCAT_NONE = -1,
	LOGCAT_GENERAL = 0,
	LOGCAT_HASHER,
	LOGCAT_ED2K_CLIENT,
	LOGCAT_LOCAL_CLIENT_PROTOCOL,
	LOGCAT_REMOTE_CLIENT_PROTOCOL,
	LOGCAT_PACKET_PARSING_ERRORS,
	LOGCAT_CFILE,
	LOGCAT_FILE_IO,
	LOGCAT_ZLIB,
	LOGCAT_AICH_HASHER,
	LOGCAT_AICH_TRANSFER,
	LOGCAT_AICH_RECOVERY,
	LOGCAT_LISTEN_SOCKET,
	LOGCAT_CREDITS,
	LOGCAT_CLIENT_UDP_SOCKET,
	LOGCAT_DOWNLOAD_QUEUE,
	LOGCAT_UPLOAD_QUEUE,
	LOGCAT_IP_FILTER,
	LOGCAT_KNOWN_FILE_LIST,
	LOGCAT_PART_FILES,
	LOGCAT_SHA_HASH_SET,
	LOGCAT_SERVERS,
	LOGCAT_PROXY,
	LOGCAT_SEARCHING,
	LOGCAT_SERVER_UDP,
	LOGCAT_CLIENT_KAD_UDP,
	LOGCAT_KAD_SEARCH,
	LOGCAT_KAD_ROUTING,
	LOGCAT_KAD_INDEXING,
	LOGCAT_KAD_PUBLISHING,
	LOGCAT_KAD_MAIN_THREAD,
	LOGCAT_KAD_PREFS,
	LOGCAT_PART_FILE_CONVERT,
	LOGCAT_VESK_UDP_SOCKET,
	LOGCAT_THREAD_SCHEDULER,
	LOGCAT_UPNP,
	LOGCAT_KAD_UDP_FW_TESTER,
	LOGCAT_KAD_PACKET_TRACKING,
	LOGCAT_KAD_ENTRY_TRACKING,
	LOGCAT_EXTERNAL_CONNECT,
	LOGCAT_HTTP,
	LOGCAT_ED2K_LINK,
	LOGCAT_I2P_DATAGRAM_SOCKET,
	LOGCAT_I2P_EVENTS,
	LOGCAT_I2P_SOCKET_CLIENT,
	LOGCAT_I2P_SOCKET_BASE,
	LOGCAT_I2P_ROUTER,
	LOGCAT_I2P_SOCKET_SERVER,
	LOGCAT_I2P_SOCKET,
	LOGCAT_I2P_SOCKET_READ_THREADS,
	LOGCAT_I2P_SOCKET_WRITE_THREADS,
	LOGCAT_I2P_ADDRESS,
	LOGCAT_MY_MUTEX,
	LOGCAT_CTAG,
	LOGCAT_I2P_CLIENT,
	LOGCAT_ADD_PENDING_EVENT,
	LOGCAT_KAD_SOURCE_COUNT,
	LOGCAT_SAM_LAUNCHER,
	LOGCAT_SAM_SESSION,
	LOGCAT_CRYPTO,
	LOGCAT_COUNT // 60
};

class CLoggingEvent;

// One log request travelling from a worker thread to the main thread.
wxDECLARE_EVENT(VESK_EVT_LOGGING, CLoggingEvent);

class CLoggingEvent : public wxEvent {
public:
	CLoggingEvent(bool critical, bool toStdout, bool toGUI, const wxString& text);

	// A deep copy: the clone shares no string buffer with this event, so it
	// may be handed to another thread.
	wxEvent* Clone() const override;

	bool IsCritical() const { return m_critical; }
	bool ToStdout() const { return m_toStdout; }
	bool ToGUI() const { return m_toGUI; }
	const wxString& GetText() const { return m_text; }

private:
	bool m_critical;
	bool m_toStdout;
	bool m_toGUI;
	wxString m_text;
};

class CLogger : public CMainThreadQueue {
public:
	// Called with every finished line that is meant for the GUI log (marker,
	// stamp, text and line feed). Registered by the GUI; absent when headless.
	typedef std::function<void(const wxString& line)> GuiSink;

	CLogger();
	~CLogger() override;
	CLogger(const CLogger&) = delete;
	CLogger& operator=(const CLogger&) = delete;

	// The single entry point of every log line; callable from any thread.
	// category is LOGCAT_NONE (-1) for a normal line or 0 to 59 for a debug
	// line. On the main thread the line is written before this returns;
	// elsewhere it is queued to the main thread as a CLoggingEvent.
	void LogLine(int category, bool critical, const wxString& text, bool toStdout, bool toGUI);

	// True when the debug category exists, is switched on and verbose debug
	// logging ("/Pexil/VerboseDebug") is on.
	bool IsEnabled(int category) const;

	// Opens the log file from scratch (an existing file is truncated) and
	// writes every line logged so far into it. On failure nothing stays open
	// and lines keep collecting in memory.
	bool OpenLogFile(const wxString& path);
	void CloseLogFile();
	// Path of the open log file; empty while none is open.
	const wxString& GetLogFilePath() const { return m_path; }

	// Every line is also printed to standard output ("log-stdout").
	void SetEchoToStdout(bool echo) { m_echo = echo; }
	bool IsEchoToStdout() const { return m_echo; }

	// Lines written since start.
	uint64_t GetLineCount() const { return m_lineCount; }

	void SetGuiSink(GuiSink sink) { m_guiSink = std::move(sink); }
	// Called after the last GUI line of one logged text: a text of several
	// lines reaches the sink as several lines, and this tells where it ends.
	typedef std::function<void()> GuiEntryEnd;
	void SetGuiEntryEnd(GuiEntryEnd end) { m_guiEntryEnd = std::move(end); }

	// The debug category table: display names (also the configuration keys
	// "/Debug/Cat_" + name) and the switch of each category.
	static const int CategoryCount = LOGCAT_COUNT;
	// Display name of a category; empty for an unknown one.
	static wxString GetCategoryName(int category);
	bool IsCategoryEnabled(int category) const;
	void SetCategoryEnabled(int category, bool enabled);

	// Writes the lines queued from other threads. The event loop does this
	// by itself; headless code and tests without an application object call
	// it directly. Main thread only.
	void ProcessPendingEvents();

	// Writes one log request (main thread only).
	void OnLoggingEvent(CLoggingEvent& event);

private:
	void AddLine(const wxString& line, bool toStdout, bool toGUI);
	void FlushPending();

	std::FILE* m_file = nullptr;
	wxString m_path;
	wxString m_pending;
	bool m_echo = false;
	uint64_t m_lineCount = 0;
	GuiSink m_guiSink;
	GuiEntryEnd m_guiEntryEnd;
	std::atomic<bool> m_enabled[LOGCAT_COUNT];
};

// The one logger of the process.
extern CLogger theLogger;

// Routes the toolkit's own log messages into the logger. Messages of the
// error and warning levels get the prefixes "ERROR: " and "WARNING: ", which
// make them critical lines; debug and trace messages keep to the toolkit's
// debug output.
class CLoggerTarget : public wxLog {
public:
	explicit CLoggerTarget(CLogger& logger = theLogger) : m_logger(logger) {}

	// One toolkit message; critical when it begins with the translated
	// "ERROR: " or "WARNING: ".
	void DoLogString(const wxString& text);

protected:
	void DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info) override;

private:
	CLogger& m_logger;
	// Set while a message is being logged, so that a message raised by the
	// logging itself is not logged again (per thread).
	static thread_local bool s_inLog;
};

// Reads the log file back line by line for a remote front-end, skipping the
// lines that were not meant for the GUI. Main thread only.
class CLoggerAccess {
public:
	explicit CLoggerAccess(const CLogger& logger = theLogger);
	~CLoggerAccess();
	CLoggerAccess(const CLoggerAccess&) = delete;
	CLoggerAccess& operator=(const CLoggerAccess&) = delete;

	// Starts again from the beginning of the logger's current log file.
	void Reset();

	// True when a complete line (with its line feed) has been collected.
	// Reads on from where the last call stopped, so lines written later are
	// found by later calls.
	bool HasLine();
	// The collected line, decoded from UTF-8, line feed included; empties
	// the buffer so that HasLine collects the next one.
	wxString TakeLine();
	// HasLine and TakeLine in one, without the line feed.
	bool HasLine(wxString& line);

private:
	const CLogger& m_logger;
	std::FILE* m_file = nullptr;
	std::vector<char> m_buffer;
	size_t m_collected = 0;
	bool m_ready = false;
};

#define AddLogLineN(text)        theLogger.LogLine(LOGCAT_NONE, false, (text), false, true)
#define AddLogLineC(text)        theLogger.LogLine(LOGCAT_NONE, true, (text), false, true)
#define AddLogLineNS(text)       theLogger.LogLine(LOGCAT_NONE, false, (text), true, true)
#define AddLogLineCS(text)       theLogger.LogLine(LOGCAT_NONE, true, (text), true, true)
#define AddDebugLogLineN(cat, text) theLogger.LogLine((cat), false, (text), false, true)
#define AddDebugLogLineC(cat, text) theLogger.LogLine((cat), true, (text), false, true)
