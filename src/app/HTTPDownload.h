#pragma once

// HTTP fetches of data files: IP-filter lists, server lists, the automatic
// server-list update, the version notice and Kademlia nodes files. Each
// fetch runs on a thread of its own that downloads one http:// URL through
// the I2P router's HTTP proxy (CPreferenceStore::Proxy, "/i2p/I2PServerIP"
// and "/i2p/I2PProxyPort") into a temporary file and reports the result to
// the application as a CVeskInternalEvent of type VESK_EVT_HTTP_FINISHED.
//
// The connection goes to the proxy and nowhere else: the target host is
// never resolved here, the environment's proxy settings are not read and
// there is no direct fallback. The answer must be 2xx; its size is bounded,
// a silent connection is given up after an idle time-out, and a fetch that
// is stopped or fails never leaves a partial file behind.
//
// A fetch may report its progress to a listener (the progress dialog of the
// GUI); the listener owns such a fetch's thread. All running fetches are
// listed so that shutdown can stop them (StopAllHTTPDownloads).

#include "base/VeskThread.h"

#include <wx/event.h>
#include <wx/string.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

class CVeskInternalEvent;
class CHTTPDownloadListener;

// Fetch kinds.
enum HTTPDownloadKind : int32_t {
	HTTP_IPFilter = 1,
	HTTP_ServerMet = 2,
	HTTP_ServerMetAuto = 3,
	HTTP_VersionCheck = 4,
	HTTP_NodesDat = 5
};

// Fetch results.
enum HTTPDownloadResult : int32_t {
	HTTP_Success = 0,
	// The server gave no usable answer (no connection, not 2xx, a broken
	// or oversized answer, silence past the idle time-out) or the size did
	// not match.
	HTTP_Error = 1,
	// The fetch never completed: no destination file, no URL, or stopped.
	HTTP_NotCompleted = -1
};

// Progress of a fetch, posted to its listener.
wxDECLARE_EVENT(VESK_EVT_HTTP_PROGRESS, CVeskInternalEvent);

// The payload of VESK_EVT_HTTP_FINISHED (posted to the application and to
// the fetch's listener): the result and the kind packed into the event's
// number; the event's text is the URL.
int64_t PackHTTPFinished(int32_t result, int32_t kind);
int32_t GetHTTPResult(const CVeskInternalEvent& event);
int32_t GetHTTPKind(const CVeskInternalEvent& event);

// The payload of VESK_EVT_HTTP_PROGRESS: the total size (-1 unknown) and
// the bytes received so far.
int64_t PackHTTPProgress(int64_t total, int64_t received);
int64_t GetHTTPProgressTotal(const CVeskInternalEvent& event);
int64_t GetHTTPProgressReceived(const CVeskInternalEvent& event);

// The parts of an http:// URL that a request through the proxy needs.
struct HTTPTarget {
	wxString host;       // as written, lower-cased
	uint16_t port = 80;
	wxString hostHeader; // host, with ":port" when a port was written
	wxString requestURI; // "http://" + hostHeader + path (no fragment)
};

// Splits an http:// URL (the scheme in any letter case). Refused: other
// schemes, user information ("@"), an empty or odd host, a port outside
// 1..65535, and white space, control or non-ASCII characters anywhere.
bool ParseHTTPURL(const wxString& url, HTTPTarget& target);

// Bounds of every fetch; read when a fetch is created.
struct HTTPDownloadLimits {
	// Give up after this long without a byte from the proxy (connecting
	// included).
	uint32_t idleTimeoutMs = 120000;
	// Largest answer body accepted.
	uint64_t maxSize = 64ull * 1024 * 1024;
	// Largest answer header accepted.
	uint32_t maxHeaderSize = 16 * 1024;
};

// What an answer read so far comes to (HTTPResponseReader::Feed).
enum HTTPReadStatus {
	// Feed the next bytes (or, once the other side closed, see Finish).
	HTTP_READ_MORE,
	// The body has reached the length the header announced.
	HTTP_READ_COMPLETE,
	// A header past the size bound without its end, or one that cannot be
	// followed (no HTTP status line, a broken or contradictory
	// Content-Length, a transfer coding).
	HTTP_READ_UNREADABLE,
	// A status other than 2xx (GetStatus tells which).
	HTTP_READ_REFUSED,
	// The announced or the received body is larger than the bound.
	HTTP_READ_TOO_LARGE
};

// Reads the proxy's answer to a fetch as its bytes arrive: the header, then
// the body up to the length the header announced (or, without one, until
// the other side closes). Does no input or output of its own: the fetch's
// transfer loop feeds it and writes the body bytes it hands back. Once it
// returned anything but HTTP_READ_MORE it takes no more bytes.
class HTTPResponseReader {
public:
	explicit HTTPResponseReader(const HTTPDownloadLimits& limits);

	// Takes the next bytes received. The body bytes among them (already cut
	// to the announced length) are handed back in body / bodyLength; they
	// stay valid until the next call.
	HTTPReadStatus Feed(const char* data, size_t length, const char*& body, size_t& bodyLength);

	// True once the whole header has arrived and was read.
	bool HeaderDone() const { return m_headerDone; }
	// The answer's status code (0 before the header was read).
	int GetStatus() const { return m_status; }
	// The announced body length, -1 when none was given.
	int64_t GetContentLength() const { return m_length; }
	// Body bytes handed back so far.
	uint64_t GetBodyReceived() const { return m_received; }

private:
	const HTTPDownloadLimits m_limits;
	std::string m_header;
	std::string m_bodyStart;
	bool m_headerDone = false;
	bool m_ended = false;
	int m_status = 0;
	int64_t m_length = -1;
	uint64_t m_received = 0;
};

class CHTTPDownloadThread : public CVeskThread {
public:
	// A fetch of kind from url into tempPath. targetPath is the file that
	// the fetch will replace: with onlyIfNewer, when the last successful URL
	// of this kind ("/HTTPDownload/URL_%d") is this one and the target
	// exists, the target's modification time is recorded. With showDialog
	// and a listener factory installed, a listener is created for the fetch
	// and the thread is joinable (the listener owns it); otherwise detached.
	// Registers the fetch in the running set. Use StartHTTPDownload to
	// create and run one.
	CHTTPDownloadThread(int32_t kind, const wxString& url, const wxString& tempPath,
		const wxString& targetPath, bool showDialog, bool onlyIfNewer);
	~CHTTPDownloadThread() override;

	int32_t GetKind() const { return m_kind; }
	const wxString& GetURL() const { return m_url; }
	// Only meaningful once the thread has ended.
	int32_t GetResult() const { return m_result; }
	int32_t GetResponseCode() const { return m_responseCode; }
	// The target's modification time when only-if-newer applied, else -1.
	int64_t GetTargetModificationTime() const { return m_targetTime; }
	CHTTPDownloadListener* GetListener() const { return m_listener; }

	// The process-wide bounds (main thread).
	static void SetLimits(const HTTPDownloadLimits& limits);
	static HTTPDownloadLimits GetLimits();

protected:
	void OnExit() override;
	ExitCode Entry() override;

private:
	struct ListenerTag {};
	CHTTPDownloadThread(int32_t kind, const wxString& url, const wxString& tempPath, const wxString& targetPath,
		CHTTPDownloadListener* listener, bool onlyIfNewer, ListenerTag);

	// The transfer itself; sets m_result and returns an error text for
	// the log (empty when there is nothing to report).
	wxString Download(std::FILE* file);
	void PostProgress(int64_t total, int64_t received);
	// Leaves the running set (once).
	void Unregister();

	const wxString m_url;
	const wxString m_tempPath;
	int64_t m_targetTime = -1;
	int32_t m_result = HTTP_NotCompleted;
	int32_t m_responseCode = 0;
	int32_t m_errorNumber = 0;
	const int32_t m_kind;
	CHTTPDownloadListener* m_listener = nullptr;
	// Copied on the main thread at creation.
	wxString m_proxyHost;
	uint16_t m_proxyPort = 0;
	wxString m_proxyAddress;
	HTTPDownloadLimits m_limits;
};

// Receives a fetch's progress and end on the main thread, and owns the
// fetch's joinable thread: the base of the GUI's progress dialog.
class CHTTPDownloadListener : public wxEvtHandler {
public:
	CHTTPDownloadListener();
	// Stops the fetch, waits for it and deletes it.
	~CHTTPDownloadListener() override;

	CHTTPDownloadListener(const CHTTPDownloadListener&) = delete;
	CHTTPDownloadListener& operator=(const CHTTPDownloadListener&) = delete;

	// Cancel from the user: logs "HTTP download cancelled", stops the
	// fetch, waits for it and deletes it. The fetch ends with result -1.
	void Cancel();

	CHTTPDownloadThread* GetThread() const { return m_thread; }

	// The progress text of the dialog: "( %s / %s )" with the bytes
	// received and the total as size texts ("Unknown" for a total not
	// above 0).
	static wxString FormatProgress(int64_t total, int64_t received);

protected:
	// total is -1 when the answer gave no size.
	virtual void OnProgress(int64_t total, int64_t received) = 0;
	virtual void OnFinished(int32_t result) = 0;

private:
	friend bool StartHTTPDownload(int32_t, const wxString&, const wxString&, const wxString&, bool, bool);

	void OnProgressEvent(CVeskInternalEvent& event);
	void OnFinishedEvent(CVeskInternalEvent& event);
	void EndThread();

	CHTTPDownloadThread* m_thread = nullptr;
};

// Makes the listener of a fetch that asked for a dialog; the GUI installs
// one. Null (the default) means no fetch gets a listener.
typedef std::function<CHTTPDownloadListener*(int32_t kind, const wxString& url)> HTTPListenerFactory;
void SetHTTPListenerFactory(HTTPListenerFactory factory);

// Creates and runs a fetch (see CHTTPDownloadThread). False when the thread
// could not be started; nothing is left behind then.
bool StartHTTPDownload(int32_t kind, const wxString& url, const wxString& tempPath,
	const wxString& targetPath, bool showDialog, bool onlyIfNewer);

// Stops every running fetch and waits until each has ended (shutdown).
// Detached fetches delete themselves; joinable ones stay with their
// listener. Their results (-1) are still posted.
void StopAllHTTPDownloads();
// Fetches in the running set.
size_t GetRunningHTTPDownloadCount();

// Moves source over target in one step (the old target stays until the new
// one is in place; never delete-then-rename). False when it failed.
bool ReplaceFileAtomically(const wxString& source, const wxString& target);

// ---- the application's side of the fetch kinds

// Where the version notice is fetched from, and the project's address.
extern const wxChar* const VersionCheckURL; // "http://tolvo.i2p/lastversion"
extern const wxChar* const ProjectWebAddress; // "http://tolvo.i2p/"

// The common end of every fetch on the main thread, before the result goes
// to the component that asked: a successful fetch's URL is remembered for
// its kind ("/HTTPDownload/URL_%d") in the application's preferences.
void RememberHTTPDownloadURL(const CVeskInternalEvent& event);

// Hands a finished fetch to the component that asked, by kind: 1 the IP
// filter, 4 the version check, 5 the nodes file. Remembers the URL first.
// Returns false for the kinds it does not handle (2 and 3, the server
// list's), which the caller hands on.
bool HandleHTTPDownloadFinished(const CVeskInternalEvent& event);

// The version check (CdarnoApp::CheckNewVersion): when
// "/Pexil/NewVersionCheck" is on, fetches VersionCheckURL into
// "last_version_check" of the configuration folder, without dialog, with
// only-if-newer. False when no fetch was started.
bool StartVersionCheck(const wxString& configDir);
// The end of the version check: reads the first line of
// "last_version_check", compares it with this version and logs the
// outcome; the file is deleted.
void OnVersionCheckFinished(int32_t result, const wxString& configDir);

// Parses "major.minor.patch" (more pieces are ignored); false when fewer
// than three pieces are decimal numbers.
bool ParseVersionText(const wxString& text, uint32_t& major, uint32_t& minor, uint32_t& patch);
// -1, 0 or 1 as (major, minor, patch) of a is below, equal to or above b's.
int CompareVersions(uint32_t aMajor, uint32_t aMinor, uint32_t aPatch,
	uint32_t bMajor, uint32_t bMinor, uint32_t bPatch);

// A nodes file from the URL (CdarnoApp::UpdateNodesFromURL): fetched into
// "nodes.dat.download" of the configuration folder, target "nodes.dat",
// with the dialog.
bool StartNodesDownload(const wxString& url, const wxString& configDir);
// The end of that fetch: a usable file replaces "nodes.dat" in one step
// while Kademlia is stopped, and Kademlia is started again.
void OnNodesDownloadFinished(int32_t result, const wxString& configDir);
