#pragma once

// The logger: every log line of the system, from any thread, goes through
// CLogger::LogLine. Lines logged off the main thread are queued to the main
// thread as CLoggingEvents; only the main thread writes the log file,
// standard output and the GUI log.

#include <wx/event.h>
#include <wx/string.h>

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

class CLogger;

// The one logger of the process.
extern CLogger theLogger;

#define AddLogLineN(text)        theLogger.LogLine(LOGCAT_NONE, false, (text), false, true)
#define AddLogLineC(text)        theLogger.LogLine(LOGCAT_NONE, true, (text), false, true)
#define AddLogLineNS(text)       theLogger.LogLine(LOGCAT_NONE, false, (text), true, true)
#define AddLogLineCS(text)       theLogger.LogLine(LOGCAT_NONE, true, (text), true, true)
#define AddDebugLogLineN(cat, text) theLogger.LogLine((cat), false, (text), false, true)
#define AddDebugLogLineC(cat, text) theLogger.LogLine((cat), true, (text), false, true)
