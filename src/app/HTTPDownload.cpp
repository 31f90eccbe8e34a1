/*
 * Fetches files over plain HTTP through the configured proxy, each on its own thread, and acts on
 * the results for the IP filter, the version check and the Kademlia nodes list. StartHTTPDownload
 * creates the thread, which writes the body to a temporary file, feeding each block read to
 * HTTPResponseReader, and finally queues a finished event to its listener, if it has one, and to
 * the application. HandleHTTPDownloadFinished then passes the result to the code for that kind of
 * download. A mutex-guarded set lists the fetches from construction to exit, so that
 * StopAllHTTPDownloads can stop them and wait for them.
 */
#include "app/HTTPDownload.h"

#include "app/App.h"
#include "app/AppCommon.h"
#include "app/AppEvents.h"
#include "app/IPFilter.h"
#include "base/FileHelpers.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/TaskScheduler.h"
#include "kademlia/Kademlia.h"

#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/socket.h>
#include <wx/convauto.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

wxDEFINE_EVENT(VESK_EVT_HTTP_PROGRESS, CVeskInternalEvent);

const wxChar* const VersionCheckURL = wxT("http://tolvo.i2p/lastversion");
const wxChar* const ProjectWebAddress = wxT("http://tolvo.i2p/");

namespace {

const wxChar* const VersionCheckFileName = wxT("last_version_check");
const wxChar* const NodesFileName = wxT("nodes.dat");
// The download gets its own name, so nodes.dat stays untouched until the new file has been
// checked. Both lie in the same folder, which lets the final rename replace the file in one step.
const wxChar* const NodesDownloadName = wxT("nodes.dat.download");

// How often a waiting fetch looks at its stop flag.
const unsigned PollStepMs = 50;
const size_t ReadBlockSize = 32768;
// Bytes of the version file that are looked at: its first line is short.
const size_t VersionFileHead = 4096;

// The fetches that run, and those that stop-all waits for.
struct RunningSet {
	// Guards both sets. A fetch is in at most one of them: the constructor puts it into running,
	// StopAllHTTPDownloads moves it to stopping, and Unregister takes it out of whichever holds
	// it.
	std::mutex lock;
	std::condition_variable ended;
	std::set<CHTTPDownloadThread*> running;
	std::set<CHTTPDownloadThread*> stopping;
};

RunningSet& Running()
{
	// Created at the first call, so it does not depend on the order in which globals are
	// initialised.
	static RunningSet set;
	return set;
}

// Copied into each fetch when it is constructed, so a change affects later fetches only. Neither
// this nor the factory below has a lock.
HTTPDownloadLimits s_limits;
HTTPListenerFactory s_listenerFactory;

// A copy that shares no buffer with the original, for another thread.
wxString OwnCopy(const wxString& text)
{
	// Passing the plain character pointer makes the constructor build a new buffer. The copy ends
	// at the first null character, should the text hold one.
	return wxString(text.wc_str());
}

CPreferenceStore* AppPreferences()
{
	return g_app ? g_app->preferences : nullptr;
}

wxString AppConfigDir()
{
	return g_app ? g_app->GetConfigDir() : GetConfigDir();
}

bool EqualsNoCase(const std::string& a, const char* b)
{
	const size_t length = std::strlen(b);
	if (a.size() != length) {
		return false;
	}
	for (size_t i = 0; i < length; ++i) {
		// The casts matter: tolower is undefined for negative values, which a plain char can have
		// for bytes above 127.
		if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
			return false;
		}
	}
	return true;
}

std::string TrimBlanks(const std::string& text)
{
	const size_t first = text.find_first_not_of(" \t");
	if (first == std::string::npos) {
		return std::string();
	}
	const size_t last = text.find_last_not_of(" \t");
	return text.substr(first, last - first + 1);
}

// Accepts digits only, so a sign, a blank or an empty text fails. maxDigits is what prevents
// overflow: the callers pass at most 18, and 18 digits fit even a signed 64-bit number. After a
// failure value may hold the digits read so far, so use it only when true is returned.
bool ParseDecimal(const std::string& text, size_t maxDigits, uint64_t& value)
{
	if (text.empty() || text.size() > maxDigits) {
		return false;
	}
	value = 0;
	for (char c : text) {
		if (c < '0' || c > '9') {
			return false;
		}
		value = value * 10 + static_cast<uint64_t>(c - '0');
	}
	return true;
}

// What the answer's header says.
struct ResponseHeader {
	int status = 0;
	int64_t length = -1;
};

// Reads the status line and the fields that matter. False for anything
// that cannot be followed: no HTTP status line, a broken or contradictory
// Content-Length, or a transfer coding (the request was HTTP/1.0, so a
// coded body is a fault of the other side).
bool ParseResponseHeader(const std::string& header, ResponseHeader& response)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < header.size()) {
		size_t end = header.find('\n', start);
		if (end == std::string::npos) {
			end = header.size();
		}
		std::string line = header.substr(start, end - start);
		if (!line.empty() && line.back() == '\r') {
			line.pop_back();
		}
		lines.push_back(line);
		start = end + 1;
	}
	if (lines.empty()) {
		return false;
	}

	// "HTTP/1.1 200 OK"
	const std::string& statusLine = lines[0];
	// For "HTTP/1.1 200 OK" the blank is at 8, the code is the three characters from 9, and
	// position 12 must be a blank or the end of the line. So "HTTP/1.1 200" passes and "HTTP/1.1
	// 2000" does not. The check for a missing blank has to come before substr uses the position.
	const size_t space = statusLine.find(' ');
	uint64_t status;
	if (statusLine.compare(0, 5, "HTTP/") != 0 || space == std::string::npos
		|| !ParseDecimal(statusLine.substr(space + 1, 3), 3, status)
		|| (statusLine.size() > space + 4 && statusLine[space + 4] != ' ')) {
		return false;
	}
	response.status = static_cast<int>(status);

	for (size_t i = 1; i < lines.size(); ++i) {
		const size_t colon = lines[i].find(':');
		// Lines without a colon are skipped, among them the empty line that ends the header.
		if (colon == std::string::npos) {
			continue;
		}
		const std::string name = TrimBlanks(lines[i].substr(0, colon));
		const std::string value = TrimBlanks(lines[i].substr(colon + 1));
		if (EqualsNoCase(name, "Content-Length")) {
			uint64_t length;
			// A repeated Content-Length is accepted when it says the same: 10 and 10 pass, 10 and
			// 12 fail. The limit of 18 digits keeps the later cast to int64_t in range, so -1
			// stays free to mean that no length was given.
			if (!ParseDecimal(value, 18, length)
				|| (response.length >= 0 && static_cast<uint64_t>(response.length) != length)) {
				return false;
			}
			response.length = static_cast<int64_t>(length);
		} else if (EqualsNoCase(name, "Transfer-Encoding") && !EqualsNoCase(value, "identity")) {
			return false;
		}
	}
	return true;
}

// The end of the answer's header: the offset of the body, or npos.
size_t FindHeaderEnd(const std::string& data)
{
	// Both line ending styles are accepted and the earlier match wins, because the body may itself
	// contain the other one. For "HTTP/1.0 200 OK" followed by CR LF CR LF the match is at 15 and
	// the body starts at 19.
	const size_t crlf = data.find("\r\n\r\n");
	const size_t lf = data.find("\n\n");
	if (crlf == std::string::npos && lf == std::string::npos) {
		return std::string::npos;
	}
	if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf)) {
		return crlf + 4;
	}
	return lf + 2;
}

bool SyncToDisk(std::FILE* file)
{
	// The order counts: fflush hands the C library's buffer to the system, and only then can the
	// system be told to write it to the disk.
	if (std::fflush(file) != 0) {
		return false;
	}
#ifdef _WIN32
	return _commit(_fileno(file)) == 0;
#else
	return ::fsync(fileno(file)) == 0;
#endif
}

bool IsHostCharacter(wxUniChar c)
{
	// Capital letters are missing because ParseHTTPURL lowers the host first. Since "[" and "@"
	// are not accepted, IPv6 literals and user names in the address are refused.
	return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

} // namespace

// ---------------------------------------------------------------------------
// Event payloads

int64_t PackHTTPFinished(int32_t result, int32_t kind)
{
	// The kind goes into the upper 32 bits and the result into the lower. Going through uint32_t
	// stops a negative result from spreading its sign over the kind: kind 3 with result -1 gives
	// 0x00000003FFFFFFFF, and both getters return the values unchanged.
	return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(kind)) << 32)
		| static_cast<uint32_t>(result));
}

int32_t GetHTTPResult(const CVeskInternalEvent& event)
{
	return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(event.GetNumber()) & 0xFFFFFFFFu));
}

int32_t GetHTTPKind(const CVeskInternalEvent& event)
{
	return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(event.GetNumber()) >> 32));
}

int64_t PackHTTPProgress(int64_t total, int64_t received)
{
	// The total is kept as a signed 32-bit number so that -1 for an unknown size survives. Larger
	// values are clipped, the total at 2147483647 and the received count at 4294967295, so these
	// numbers serve for display and not for checking a large download.
	const int32_t packedTotal = total < 0 ? -1
		: static_cast<int32_t>(std::min<int64_t>(total, std::numeric_limits<int32_t>::max()));
	const uint32_t packedReceived = static_cast<uint32_t>(
		std::min<int64_t>(std::max<int64_t>(received, 0), std::numeric_limits<uint32_t>::max()));
	return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(packedTotal)) << 32) | packedReceived);
}

int64_t GetHTTPProgressTotal(const CVeskInternalEvent& event)
{
	// The inner cast to int32_t restores the sign, so an unknown total comes back as -1 and not as
	// 4294967295.
	return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(event.GetNumber()) >> 32));
}

int64_t GetHTTPProgressReceived(const CVeskInternalEvent& event)
{
	return static_cast<int64_t>(static_cast<uint64_t>(event.GetNumber()) & 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// URLs

bool ParseHTTPURL(const wxString& url, HTTPTarget& target)
{
	for (wxString::const_iterator it = url.begin(); it != url.end(); ++it) {
		// The address ends up in the request line and the Host field, where a blank or a line
		// break would end the item early. Refusing everything but printable ASCII here also means
		// the later conversions to narrow strings lose nothing.
		if (*it <= 0x20 || *it >= 0x7F) {
			return false;
		}
	}
	if (url.length() < 7 || url.Left(7).Lower() != wxT("http://")) {
		return false;
	}
	const wxString rest = url.Mid(7);
	// The host part ends at the first "/", "?" or "#". The fragment is cut off because it is not
	// sent to servers, and a missing slash is added, so "?q=1" becomes "/?q=1".
	const size_t authorityEnd = rest.find_first_of(wxT("/?#"));
	const wxString authority = rest.substr(0, authorityEnd);
	wxString path = authorityEnd == wxString::npos ? wxString() : rest.substr(authorityEnd);
	const size_t fragment = path.find(wxT('#'));
	if (fragment != wxString::npos) {
		path.erase(fragment);
	}
	if (path.empty() || path[0] != wxT('/')) {
		path = wxT("/") + path;
	}

	wxString host = authority;
	wxString portText;
	const size_t colon = authority.rfind(wxT(':'));
	if (colon != wxString::npos) {
		host = authority.substr(0, colon);
		uint64_t port;
		// Five digits still allow 99999, hence the range check. The port is written to target
		// before the host has been checked, so target is only meaningful when true is returned.
		if (!ParseDecimal(std::string(authority.substr(colon + 1).ToAscii()), 5, port) || port == 0 || port > 65535) {
			return false;
		}
		target.port = static_cast<uint16_t>(port);
		portText = wxString::Format(wxT("%u"), static_cast<unsigned>(port));
	} else {
		target.port = 80;
	}
	host.MakeLower();
	if (host.empty() || host.length() > 253 || host[0] == wxT('.') || host[0] == wxT('-')) {
		return false;
	}
	for (wxString::const_iterator it = host.begin(); it != host.end(); ++it) {
		if (!IsHostCharacter(*it)) {
			return false;
		}
	}
	target.host = host;
	target.hostHeader = portText.empty() ? host : host + wxT(":") + portText;
	target.requestURI = wxT("http://") + target.hostHeader + path;
	return true;
}

// ---------------------------------------------------------------------------
// Files

bool ReplaceFileAtomically(const wxString& source, const wxString& target)
{
#ifdef _WIN32
	// Without the replace flag the move fails when the target exists. The write-through flag makes
	// the call return only after the move has reached the disk.
	return ::MoveFileExW(source.wc_str(), target.wc_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
	// rename replaces an existing target in one step, but only within one file system; across two
	// it fails and the target stays as it was.
	return std::rename(source.fn_str(), target.fn_str()) == 0;
#endif
}

// ---------------------------------------------------------------------------
// The fetch thread

CHTTPDownloadThread::CHTTPDownloadThread(int32_t kind, const wxString& url, const wxString& tempPath,
	const wxString& targetPath, bool showDialog, bool onlyIfNewer)
	: CHTTPDownloadThread(kind, url, tempPath, targetPath,
		  showDialog && s_listenerFactory ? s_listenerFactory(kind, url) : nullptr, onlyIfNewer, ListenerTag())
{
}

// The listener decides the thread's type, so it has to exist before the base class is constructed;
// the public constructor creates it and delegates to this one. With a listener the thread is
// joinable and the listener deletes it, without one it is detached and deletes itself. Proxy
// settings and limits are copied here, on the creating thread, so the fetch never reads the shared
// ones while they may change.
CHTTPDownloadThread::CHTTPDownloadThread(int32_t kind, const wxString& url, const wxString& tempPath,
	const wxString& targetPath, CHTTPDownloadListener* listener, bool onlyIfNewer, ListenerTag)
	: CVeskThread(listener ? wxTHREAD_JOINABLE : wxTHREAD_DETACHED)
	, m_url(OwnCopy(url))
	, m_tempPath(OwnCopy(tempPath))
	, m_kind(kind)
	, m_listener(listener)
	, m_proxyHost(OwnCopy(CPreferenceStore::Proxy.host))
	, m_proxyPort(CPreferenceStore::Proxy.port)
	, m_proxyAddress(OwnCopy(CPreferenceStore::Proxy.GetAddress()))
	, m_limits(s_limits)
{
	if (onlyIfNewer) {
		CPreferenceStore* preferences = AppPreferences();
		if (preferences && preferences->GetLastHTTPDownloadURL(static_cast<uint8_t>(kind)) == url
			&& wxFileExists(targetPath)) {
			AddDebugLogLineN(LOGCAT_HTTP, (CTextFormatter(wxT("URL %s matches and file %s exists, only download if newer"))
				% url % targetPath).GetString());
			m_targetTime = static_cast<int64_t>(wxFileModificationTime(targetPath));
		}
	}
	// Registering before the thread runs lets StopAllHTTPDownloads find a fetch from the moment it
	// exists.
	RunningSet& set = Running();
	std::lock_guard<std::mutex> lock(set.lock);
	set.running.insert(this);
}

CHTTPDownloadThread::~CHTTPDownloadThread()
{
	// A fetch that never ran leaves the set here.
	Unregister();
}

void CHTTPDownloadThread::SetLimits(const HTTPDownloadLimits& limits)
{
	s_limits = limits;
}

HTTPDownloadLimits CHTTPDownloadThread::GetLimits()
{
	return s_limits;
}

void CHTTPDownloadThread::Unregister()
{
	RunningSet& set = Running();
	std::lock_guard<std::mutex> lock(set.lock);
	// Runs from OnExit and again from the destructor; the second call finds the fetch in neither
	// set and does nothing. The waiting stop-all is woken only when the fetch was in stopping.
	if (set.running.erase(this) == 0 && set.stopping.erase(this) > 0) {
		set.ended.notify_all();
	}
}

wxThread::ExitCode CHTTPDownloadThread::Entry()
{
	// A fetch that was stopped before it began leaves no temporary file behind.
	if (TestDestroy()) {
		return nullptr;
	}
	AddDebugLogLineN(LOGCAT_HTTP, wxT("HTTP download thread started"));

	wxString error;
	std::FILE* file = std::fopen(m_tempPath.fn_str(), "w+b");
	if (!file) {
		error = (CTextFormatter(_("Unable to create destination file %s for download!")) % m_tempPath).GetString();
	} else if (m_url.empty()) {
		error = _("The URL to download can't be empty");
	} else {
		error = Download(file);
	}
	if (file) {
		// Success stands only once the data has been flushed to the disk and the file closed
		// without an error. The sync result is kept in a variable, and fclose comes first in the
		// condition below, so the file is closed even when the sync failed.
		const bool synced = m_result != HTTP_Success || SyncToDisk(file);
		if (std::fclose(file) != 0 || !synced) {
			if (m_result == HTTP_Success) {
				m_result = HTTP_NotCompleted;
				error = _("Critical error while writing downloaded file");
			}
		}
		// Only a complete download stays; nothing half-written is left.
		if (m_result != HTTP_Success) {
			wxRemoveFile(m_tempPath);
		}
	}
	if (!error.empty()) {
		AddLogLineC(error);
	}
	AddDebugLogLineN(LOGCAT_HTTP, wxT("HTTP download thread ended"));
	return nullptr;
}

wxString CHTTPDownloadThread::Download(std::FILE* file)
{
	// Each of these helpers sets m_result and returns the text that Entry logs, so an exit is a
	// single return. The one for a stop returns an empty text, as a requested stop is not an error
	// for the user.
	auto failed = [this]() {
		m_result = HTTP_Error;
		return (CTextFormatter(_("The URL %s returned: %i - Error (%i)!")) % m_url % m_responseCode % m_errorNumber)
			.GetString();
	};
	auto stopped = [this]() {
		m_result = HTTP_NotCompleted;
		AddDebugLogLineN(LOGCAT_HTTP, (CTextFormatter(wxT("HTTP download of %s stopped")) % m_url).GetString());
		return wxString();
	};
	auto timedOut = [this]() {
		m_result = HTTP_Error;
		return (CTextFormatter(_("No data from %s for %u seconds, download abandoned")) % m_url
			% ((m_limits.idleTimeoutMs + 999) / 1000)).GetString();
	};
	auto unreadable = [this]() {
		m_result = HTTP_Error;
		return (CTextFormatter(_("The URL %s returned an answer that cannot be read")) % m_url).GetString();
	};
	auto tooLarge = [this]() {
		m_result = HTTP_Error;
		return (CTextFormatter(_("The download from %s is larger than %s, download abandoned")) % m_url
			% FormatSize(m_limits.maxSize)).GetString();
	};

	HTTPTarget target;
	if (!ParseHTTPURL(m_url, target)) {
		m_result = HTTP_Error;
		return (CTextFormatter(_("Only http:// addresses can be downloaded, not '%s'")) % m_url).GetString();
	}

	// Only the proxy is ever connected to; the target host is its business.
	wxIPV4address proxy;
	// A missing or unusable proxy setting ends the fetch here; there is no fallback to a direct
	// connection.
	if (m_proxyHost.empty() || m_proxyPort == 0 || !proxy.Hostname(m_proxyHost) || !proxy.Service(m_proxyPort)) {
		return failed();
	}
	AddDebugLogLineN(LOGCAT_HTTP, (CTextFormatter(wxT("Fetching %s through the proxy %s")) % m_url % m_proxyAddress)
		.GetString());

	// Blocking mode is what sockets outside the main thread need; every
	// wait is short so that the stop flag is seen.
	wxSocketClient socket(wxSOCKET_BLOCK);
	socket.Notify(false);
	// The toolkit counts this timeout in whole seconds, so anything below 1000 ms is raised to 1.
	// The polling loops below measure idle time themselves in milliseconds.
	socket.SetTimeout(std::max<long>(1, static_cast<long>(m_limits.idleTimeoutMs / 1000)));
	uint64_t lastActivity = GetMillisecondTicks();
	auto idleTooLong = [this, &lastActivity]() {
		return GetMillisecondTicks() - lastActivity >= m_limits.idleTimeoutMs;
	};

	// A refusal comes at once; otherwise the connection is under way.
	if (!socket.Connect(proxy, false) && socket.LastError() == wxSOCKET_WOULDBLOCK) {
		// WaitOnConnect also returns true when the attempt has failed, which is why IsConnected is
		// asked after the loop.
		while (!socket.WaitOnConnect(0, PollStepMs)) {
			if (TestDestroy()) {
				return stopped();
			}
			if (idleTooLong()) {
				return timedOut();
			}
		}
	}
	if (!socket.IsConnected()) {
		m_errorNumber = static_cast<int32_t>(socket.LastError());
		return failed();
	}

	// With HTTP/1.0 and "Connection: close" the other side ends the body by closing the
	// connection, which is the only end mark when no Content-Length is sent. The identity encoding
	// asks for the plain bytes, since nothing here decompresses them.
	const std::string request = std::string("GET ") + target.requestURI.ToStdString() + " HTTP/1.0\r\n"
		+ "Host: " + target.hostHeader.ToStdString() + "\r\n"
		+ "Accept: */*\r\n"
		+ "Accept-Encoding: identity\r\n"
		+ "Connection: close\r\n\r\n";
	// WAITALL makes Write carry on until the whole request is sent. It is switched off again
	// afterwards, as Read would otherwise wait for a full block of 32768 bytes before returning
	// anything.
	socket.SetFlags(wxSOCKET_BLOCK | wxSOCKET_WAITALL);
	socket.Write(request.data(), static_cast<wxUint32>(request.size()));
	if (socket.Error() || socket.LastCount() != request.size()) {
		m_errorNumber = static_cast<int32_t>(socket.LastError());
		return failed();
	}
	socket.SetFlags(wxSOCKET_BLOCK);
	lastActivity = GetMillisecondTicks();

	std::vector<char> block(ReadBlockSize);
	HTTPResponseReader reader(m_limits);
	bool headerLogged = false;
	for (;;) {
		if (TestDestroy()) {
			return stopped();
		}
		// A closed connection also counts as readable; the Read below then yields 0 bytes and the
		// loop ends.
		if (!socket.WaitForRead(0, PollStepMs)) {
			if (idleTooLong()) {
				return timedOut();
			}
			continue;
		}
		socket.Read(block.data(), static_cast<wxUint32>(block.size()));
		const size_t got = socket.LastCount();
		if (got == 0) {
			break; // closed by the other side
		}
		// Any received byte restarts the idle time, so the limit applies to silence and not to the
		// length of the whole download.
		lastActivity = GetMillisecondTicks();

		const char* body = nullptr;
		size_t length = 0;
		const HTTPReadStatus step = reader.Feed(block.data(), got, body, length);
		if (step == HTTP_READ_UNREADABLE) {
			return unreadable();
		}
		// Runs once, for the block that completes the header. The response code has to be stored
		// before failed() is called, because the message contains it.
		if (reader.HeaderDone() && !headerLogged) {
			headerLogged = true;
			m_responseCode = reader.GetStatus();
			if (step == HTTP_READ_REFUSED) {
				return failed();
			}
			const int64_t size = reader.GetContentLength();
			if (size < 0) {
				AddDebugLogLineN(LOGCAT_HTTP, wxT("Download size not received, downloading until connection is closed"));
			} else {
				AddDebugLogLineN(LOGCAT_HTTP, (CTextFormatter(wxT("Download size: %i")) % size).GetString());
			}
		}
		if (step == HTTP_READ_TOO_LARGE) {
			return tooLarge();
		}
		if (length > 0) {
			if (std::fwrite(body, 1, length, file) != length) {
				m_result = HTTP_NotCompleted;
				return _("Critical error while writing downloaded file");
			}
			PostProgress(reader.GetContentLength(), static_cast<int64_t>(reader.GetBodyReceived()));
		}
		if (step == HTTP_READ_COMPLETE) {
			break;
		}
	}

	const bool headerDone = reader.HeaderDone();
	const int64_t size = reader.GetContentLength();
	const uint64_t count = reader.GetBodyReceived();
	// The loop also ends when the connection closes, so what was received is checked here. With a
	// known length the count must match exactly; without one, whatever came before the close is
	// taken as the whole body.
	if (!headerDone) {
		return failed(); // no answer at all
	}
	if (size < 0) {
		AddLogLineN((CTextFormatter(_("Downloaded %d bytes")) % count).GetString());
	} else if (count != static_cast<uint64_t>(size)) {
		m_result = HTTP_Error;
		return (CTextFormatter(_("Expected %d bytes, but downloaded %d bytes")) % size % count).GetString();
	}
	m_result = HTTP_Success;
	return wxString();
}

void CHTTPDownloadThread::PostProgress(int64_t total, int64_t received)
{
	if (m_listener) {
		// The queue takes ownership of the event and delivers it on the listener's thread, so the
		// fetch never calls into the listener directly. The application gets no progress events,
		// only the finished one.
		wxQueueEvent(m_listener, new CVeskInternalEvent(VESK_EVT_HTTP_PROGRESS, nullptr, wxString(),
			PackHTTPProgress(total, received)));
	}
}

// Queues the result, then unregisters. Unregister has to stay last: StopAllHTTPDownloads returns
// once the fetch has left the set, and after that the listener or the application may go away.
// Each event gets its own copy of the URL because it is read on another thread.
void CHTTPDownloadThread::OnExit()
{
	const int64_t number = PackHTTPFinished(m_result, m_kind);
	if (m_listener) {
		wxQueueEvent(m_listener, new CVeskInternalEvent(VESK_EVT_HTTP_FINISHED, nullptr, OwnCopy(m_url), number));
	}
	if (g_app) {
		wxQueueEvent(g_app, new CVeskInternalEvent(VESK_EVT_HTTP_FINISHED, nullptr, OwnCopy(m_url), number));
	}
	Unregister();
}

// ---------------------------------------------------------------------------
// Reading the answer

HTTPResponseReader::HTTPResponseReader(const HTTPDownloadLimits& limits)
	: m_limits(limits)
{
}

// Takes the next block and returns in body the part of it that belongs to the file. The pointer
// leads either into m_bodyStart or into the caller's block, so it must be used before that block
// is filled again. Once a final status has been returned, further calls give HTTP_READ_MORE and no
// body.
HTTPReadStatus HTTPResponseReader::Feed(const char* data, size_t length, const char*& body, size_t& bodyLength)
{
	body = nullptr;
	bodyLength = 0;
	if (m_ended) {
		return HTTP_READ_MORE;
	}

	if (!m_headerDone) {
		m_header.append(data, length);
		const size_t headerEnd = FindHeaderEnd(m_header);
		if (headerEnd == std::string::npos) {
			// The limit is tested only while the end of the header has not been found, so a
			// complete header may exceed it by up to one block.
			if (m_header.size() > m_limits.maxHeaderSize) {
				m_ended = true;
				return HTTP_READ_UNREADABLE;
			}
			return HTTP_READ_MORE;
		}
		// The block that ends the header may already hold the first body bytes. They are kept in a
		// member because body still points to them after the return.
		m_bodyStart = m_header.substr(headerEnd);
		m_header.resize(headerEnd);
		ResponseHeader response;
		if (!ParseResponseHeader(m_header, response)) {
			m_ended = true;
			return HTTP_READ_UNREADABLE;
		}
		m_headerDone = true;
		m_status = response.status;
		m_length = response.length;
		// Redirects are not followed: any status outside 200 to 299 ends the reading as refused.
		if (m_status < 200 || m_status > 299) {
			m_ended = true;
			return HTTP_READ_REFUSED;
		}
		if (m_length >= 0 && static_cast<uint64_t>(m_length) > m_limits.maxSize) {
			m_ended = true;
			return HTTP_READ_TOO_LARGE;
		}
		data = m_bodyStart.data();
		length = m_bodyStart.size();
	}

	if (m_length >= 0) {
		// Bytes beyond the announced length are dropped: with Content-Length 10, 8 received and a
		// block of 5, only 2 are passed on. The subtraction cannot wrap, because reading ends as
		// soon as m_received reaches m_length.
		length = static_cast<size_t>(std::min<uint64_t>(length, static_cast<uint64_t>(m_length) - m_received));
	}
	if (length > 0) {
		// Compared by subtraction so that the sum cannot overflow; m_received never exceeds
		// maxSize, as every addition has passed this test. A block that would go over the limit is
		// not passed on at all.
		if (length > m_limits.maxSize - m_received) {
			m_ended = true;
			return HTTP_READ_TOO_LARGE;
		}
		body = data;
		bodyLength = length;
		m_received += length;
	}
	// Outside the block above on purpose: with Content-Length 0 the answer is complete right after
	// the header, without any body bytes.
	if (m_length >= 0 && m_received >= static_cast<uint64_t>(m_length)) {
		m_ended = true;
		return HTTP_READ_COMPLETE;
	}
	return HTTP_READ_MORE;
}

// ---------------------------------------------------------------------------
// Listener

CHTTPDownloadListener::CHTTPDownloadListener()
{
	Bind(VESK_EVT_HTTP_PROGRESS, &CHTTPDownloadListener::OnProgressEvent, this);
	Bind(VESK_EVT_HTTP_FINISHED, &CHTTPDownloadListener::OnFinishedEvent, this);
}

CHTTPDownloadListener::~CHTTPDownloadListener()
{
	EndThread();
}

void CHTTPDownloadListener::Cancel()
{
	AddLogLineN(_("HTTP download cancelled"));
	EndThread();
}

// Called by Cancel and by the destructor; the cleared pointer makes the second call harmless. The
// thread must be gone before the listener is, because it queues events to it.
void CHTTPDownloadListener::EndThread()
{
	if (m_thread) {
		CVeskThread::StopAndDelete(m_thread);
		m_thread = nullptr;
	}
}

wxString CHTTPDownloadListener::FormatProgress(int64_t total, int64_t received)
{
	return (CTextFormatter(wxT("( %s / %s )")) % FormatSize(static_cast<uint64_t>(std::max<int64_t>(received, 0)))
		% (total > 0 ? FormatSize(static_cast<uint64_t>(total)) : wxString(_("Unknown")))).GetString();
}

void CHTTPDownloadListener::OnProgressEvent(CVeskInternalEvent& event)
{
	OnProgress(GetHTTPProgressTotal(event), GetHTTPProgressReceived(event));
}

void CHTTPDownloadListener::OnFinishedEvent(CVeskInternalEvent& event)
{
	OnFinished(GetHTTPResult(event));
}

void SetHTTPListenerFactory(HTTPListenerFactory factory)
{
	s_listenerFactory = std::move(factory);
}

// ---------------------------------------------------------------------------
// Starting and stopping

bool StartHTTPDownload(int32_t kind, const wxString& url, const wxString& tempPath, const wxString& targetPath,
	bool showDialog, bool onlyIfNewer)
{
	// Sockets of worker threads need the toolkit's socket layer set up by
	// the main thread.
	if (!wxSocketBase::IsInitialized()) {
		wxSocketBase::Initialize();
	}
	CHTTPDownloadThread* thread = new CHTTPDownloadThread(kind, url, tempPath, targetPath, showDialog, onlyIfNewer);
	// Fetched before Run because a detached thread may have finished and deleted itself by the
	// time Run returns. After a successful start the thread pointer is used only when there is a
	// listener, which means the thread is joinable.
	CHTTPDownloadListener* listener = thread->GetListener();
	const wxThreadError created = thread->Create();
	if (created != wxTHREAD_NO_ERROR) {
		AddLogLineC(_("Error while creating HTTP download thread: ") + GetThreadErrorText(created));
		delete thread;
		delete listener;
		return false;
	}
	const wxThreadError started = thread->Run();
	if (started != wxTHREAD_NO_ERROR) {
		AddLogLineC(_("Error while starting HTTP download thread: ") + GetThreadErrorText(started));
		// The thread goes before the listener it points to. The listener's m_thread is still null
		// here, as it is set only after a successful start, so deleting the listener does not
		// touch the thread a second time.
		if (listener) {
			CVeskThread::StopAndDelete(thread, false);
		} else {
			delete thread;
		}
		delete listener;
		return false;
	}
	if (listener) {
		listener->m_thread = thread;
	}
	return true;
}

// Asks every running fetch to stop and returns when all of them have left the set. Moving them to
// stopping makes GetRunningHTTPDownloadCount report 0 at once, although some may still be
// finishing.
void StopAllHTTPDownloads()
{
	RunningSet& set = Running();
	std::vector<CHTTPDownloadThread*> joinable;
	{
		std::unique_lock<std::mutex> lock(set.lock);
		// Under the lock no fetch can leave the set, so none is gone yet.
		for (CHTTPDownloadThread* thread : set.running) {
			thread->Stop();
			// Asked while the lock is held, because a detached fetch may delete itself as soon as
			// it can unregister.
			if (!thread->IsDetached()) {
				joinable.push_back(thread);
			}
			set.stopping.insert(thread);
		}
		set.running.clear();
		// The wait releases the lock, which the fetches need in order to unregister.
		set.ended.wait(lock, [&set] { return set.stopping.empty(); });
	}
	// Detached fetches delete themselves; the others stay with their
	// listeners, which delete them.
	for (CHTTPDownloadThread* thread : joinable) {
		thread->Wait(wxTHREAD_WAIT_BLOCK);
	}
}

size_t GetRunningHTTPDownloadCount()
{
	RunningSet& set = Running();
	std::lock_guard<std::mutex> lock(set.lock);
	return set.running.size();
}

// ---------------------------------------------------------------------------
// The application's side

void RememberHTTPDownloadURL(const CVeskInternalEvent& event)
{
	const int32_t kind = GetHTTPKind(event);
	CPreferenceStore* preferences = AppPreferences();
	// The preferences take the kind as a single byte, so values that do not fit are skipped; 256
	// would otherwise be stored as 0. The event's text is the URL.
	if (GetHTTPResult(event) == HTTP_Success && preferences && kind > 0 && kind <= 255) {
		preferences->SetLastHTTPDownloadURL(static_cast<uint8_t>(kind), event.GetText());
	}
}

// Returns whether the kind is known here, not whether the download succeeded; a failed one is
// still passed to its handler and gives true.
bool HandleHTTPDownloadFinished(const CVeskInternalEvent& event)
{
	RememberHTTPDownloadURL(event);
	const int32_t result = GetHTTPResult(event);
	switch (GetHTTPKind(event)) {
	case HTTP_IPFilter:
		if (g_app && g_app->ipFilter) {
			g_app->ipFilter->OnDownloadFinished(result);
		}
		return true;
	case HTTP_VersionCheck:
		OnVersionCheckFinished(result, AppConfigDir());
		return true;
	case HTTP_NodesDat:
		OnNodesDownloadFinished(result, AppConfigDir());
		return true;
	default:
		return false;
	}
}

bool StartVersionCheck(const wxString& configDir)
{
	if (!CPreferenceStore::NewVersionCheck) {
		return false;
	}
	// Temporary and target path are the same, as the file is only read once and then removed. No
	// dialog is asked for, so the thread is detached.
	const wxString path = JoinPaths(configDir, VersionCheckFileName);
	return StartHTTPDownload(HTTP_VersionCheck, VersionCheckURL, path, path, false, true);
}

bool ParseVersionText(const wxString& text, uint32_t& major, uint32_t& minor, uint32_t& patch)
{
	uint32_t* const parts[3] = {&major, &minor, &patch};
	size_t start = 0;
	for (uint32_t* part : parts) {
		if (start > text.length()) {
			return false;
		}
		size_t end = text.find(wxT('.'), start);
		if (end == wxString::npos) {
			end = text.length();
		}
		uint64_t value;
		// Characters outside ASCII become a placeholder that is not a digit, so they are refused.
		// Nine digits always fit into 32 bits.
		if (!ParseDecimal(std::string(text.substr(start, end - start).ToAscii()), 9, value)) {
			return false;
		}
		*part = static_cast<uint32_t>(value);
		start = end + 1;
	}
	return true;
}

int CompareVersions(uint32_t aMajor, uint32_t aMinor, uint32_t aPatch, uint32_t bMajor, uint32_t bMinor,
	uint32_t bPatch)
{
	const uint32_t a[3] = {aMajor, aMinor, aPatch};
	const uint32_t b[3] = {bMajor, bMinor, bPatch};
	for (int i = 0; i < 3; ++i) {
		// The first differing part decides, compared as a number: 2.10.0 is newer than 2.9.5,
		// although a text comparison would say otherwise.
		if (a[i] != b[i]) {
			return a[i] < b[i] ? -1 : 1;
		}
	}
	return 0;
}

void OnVersionCheckFinished(int32_t result, const wxString& configDir)
{
	if (result != HTTP_Success) {
		AddLogLineC(_("Failed to download the version check file"));
		return;
	}
	const wxString path = JoinPaths(configDir, VersionCheckFileName);
	std::FILE* file = std::fopen(path.fn_str(), "rb");
	if (!file) {
		AddLogLineC(_("Failed to open the downloaded version check file"));
		return;
	}
	char head[VersionFileHead];
	const size_t got = std::fread(head, 1, sizeof(head), file);
	std::fclose(file);

	// wxConvAuto recognises a byte order mark. Only the first line counts, and trimming also
	// removes the carriage return of a Windows line ending.
	wxString text(head, wxConvAuto(), got);
	text = text.BeforeFirst(wxT('\n'));
	text.Trim(true).Trim(false);
	uint32_t major;
	uint32_t minor;
	uint32_t patch;
	// Start at 0 because the result of parsing the own version is not checked, and the comparison
	// needs defined values in any case.
	uint32_t ownMajor = 0;
	uint32_t ownMinor = 0;
	uint32_t ownPatch = 0;
	if (got == 0) {
		AddLogLineC(_("Corrupted version check file"));
	} else {
		AddDebugLogLineN(LOGCAT_GENERAL, wxString(wxT("Running: ")) + TolvoVersion + wxT(", Version check: ") + text);
		ParseVersionText(TolvoVersion, ownMajor, ownMinor, ownPatch);
		if (!ParseVersionText(text, major, minor, patch)) {
			AddLogLineC(_("Corrupted version check file"));
		} else if (CompareVersions(major, minor, patch, ownMajor, ownMinor, ownPatch) > 0) {
			AddLogLineC(_("You are using an outdated version of Tolvo!"));
			AddLogLineC((CTextFormatter(_("Your Tolvo version is %i.%i.%i and the latest version is %li.%li.%li"))
				% ownMajor % ownMinor % ownPatch % major % minor % patch).GetString());
			AddLogLineC((CTextFormatter(_("The latest version can always be found at %s")) % ProjectWebAddress)
				.GetString());
		} else {
			AddLogLineN(_("Your copy of Tolvo is up to date."));
		}
	}
	wxRemoveFile(path);
}

bool StartNodesDownload(const wxString& url, const wxString& configDir)
{
	return StartHTTPDownload(HTTP_NodesDat, url, JoinPaths(configDir, NodesDownloadName),
		JoinPaths(configDir, NodesFileName), true, false);
}

// Checks the downloaded file and puts it in place of the current nodes file, with Kademlia stopped
// meanwhile. On a failed download or an unsuitable file it returns early, leaving both Kademlia
// and the current file alone.
void OnNodesDownloadFinished(int32_t result, const wxString& configDir)
{
	if (result != HTTP_Success) {
		AddLogLineC(_("Failed to download the nodes list."));
		return;
	}
	const CFilePath download(JoinPaths(configDir, NodesDownloadName));
	const wxString target = JoinPaths(configDir, NodesFileName);
	// A nodes file is binary; a page of text (a proxy's error page, say) is
	// not one and must not replace the contacts we have.
	const EFileType type = GuessFileType(download);
	if (type == EFT_Text || type == EFT_Error || download.GetFileSize() <= 0) {
		AddLogLineC(_("The downloaded nodes list is no nodes file; the current one is kept."));
		wxRemoveFile(download.GetFileSystemName());
		return;
	}
	// Stopping writes the current contacts; the new file goes over them in
	// one step.
	if (CKademlia::IsRunning()) {
		CKademlia::Stop();
	}
	if (!ReplaceFileAtomically(download.GetFileSystemName(), target)) {
		AddLogLineC((CTextFormatter(_("Failed to rename new %s file, aborting update.")) % NodesFileName).GetString());
		wxRemoveFile(download.GetFileSystemName());
	}
	// Reached after a failed rename too, so that the node is not left stopped; it then starts with
	// the file already there. It also starts Kademlia when it was not running before.
	CKademlia::Start();
	if (g_app) {
		g_app->RefreshConnectionState();
	}
}
