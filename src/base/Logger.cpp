/*
 * Turns log requests from any thread into stamped lines and reads them back for a front-end.
 * LogLine filters and prefixes the text, then handles it at once on the main thread or queues a
 * clone; both ways end in OnLoggingEvent, which splits the text and passes each piece to AddLine
 * for the file, standard output and GUI sink. Toolkit messages enter through CLoggerTarget.
 * CLoggerAccess reads the log file through a handle of its own and relies on the marker character
 * that OnLoggingEvent puts first in a line.
 */
#include "base/Logger.h"

#include "base/FileHelpers.h"
#include "base/Preferences.h"

#include <wx/datetime.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/thread.h>
#include <wx/tokenzr.h>

#include <string>

wxDEFINE_EVENT(VESK_EVT_LOGGING, CLoggingEvent);

// Defined after the event type so that the type exists when the logger binds
// its handler during static initialisation.
CLogger theLogger;

namespace {

// Display names of the debug categories, indexed by LogCategory. They double
// as configuration keys, so they are never translated.
const wxChar* const s_categoryNames[LOGCAT_COUNT] = {
	wxT("General"),
	wxT("Hasher"),
	wxT("ED2k Client"),
	wxT("Local Client Protocol"),
	wxT("Remote Client Protocol"),
	wxT("Packet Parsing Errors"),
	wxT("CFile"),
	wxT("FileIO"),
	wxT("ZLib"),
	wxT("AICH-Hasher"),
	wxT("AICH-Transfer"),
	wxT("AICH-Recovery"),
	wxT("ListenSocket"),
	wxT("Credits"),
	wxT("ClientUDPSocket"),
	wxT("DownloadQueue"),
	wxT("UploadQueue"),
	wxT("IPFilter"),
	wxT("KnownFileList"),
	wxT("PartFiles"),
	wxT("SHAHashSet"),
	wxT("Servers"),
	wxT("Proxy"),
	wxT("Searching"),
	wxT("ServerUDP"),
	wxT("Client Kademlia UDP"),
	wxT("Kademlia Search"),
	wxT("Kademlia Routing"),
	wxT("Kademlia Indexing"),
	wxT("Kademlia Publishing"),
	wxT("Kademlia Main Thread"),
	wxT("Kademlia Preferences"),
	wxT("PartFileConvert"),
	wxT("VeskUDPSocket"),
	wxT("ThreadScheduler"),
	wxT("Universal Plug and Play"),
	wxT("Kademlia UDP Firewall Tester"),
	wxT("Kademlia Packet Tracking"),
	wxT("Kademlia Entry Tracking"),
	wxT("External Connect"),
	wxT("HTTP"),
	wxT("ED2KLink"),
	wxT("I2PDatagramSocket"),
	wxT("I2PEvents"),
	wxT("I2PSocketClient"),
	wxT("I2PSocketBase"),
	wxT("I2PRouter"),
	wxT("I2PSocketServer"),
	wxT("I2PSocket"),
	wxT("I2PSocketReadThreads"),
	wxT("I2PSocketWriteThreads"),
	wxT("I2PAddress"),
	wxT("MyMutex"),
	wxT("CTag"),
	wxT("I2PClient"),
	wxT("wxAddPendingEvent"),
	wxT("Kad source count"),
	wxT("Sam launcher"),
	wxT("Sam session"),
	wxT("Crypto"),
};

// LOGCAT_NONE (-1) fails this test, so a normal line has neither a switch nor a name. It guards
// each index into the name and switch tables.
bool IsCategory(int category)
{
	return category >= 0 && category < LOGCAT_COUNT;
}

// Accepts the Unicode range up to 0x10FFFF without the surrogates 0xD800 to 0xDFFF, which have no
// UTF-8 encoding.
bool IsStorable(wxUint32 code)
{
	return code < 0xD800 || (code > 0xDFFF && code <= 0x10FFFF);
}

// A character that has no UTF-8 form (a lone surrogate, say) would make the
// line unreadable for the log readers: such characters become "?".
wxString Storable(const wxString& text)
{
	wxString out = text;
	for (wxString::iterator it = out.begin(); it != out.end(); ++it) {
		if (!IsStorable((*it).GetValue())) {
			*it = wxT('?');
		}
	}
	return out;
}

std::string ToUTF8(const wxString& text)
{
	const wxScopedCharBuffer buf = text.utf8_str();
	return std::string(buf.data(), buf.length());
}

} // namespace

CLoggingEvent::CLoggingEvent(bool critical, bool toStdout, bool toGUI, const wxString& text)
	: wxEvent(0, VESK_EVT_LOGGING), m_critical(critical), m_toStdout(toStdout), m_toGUI(toGUI),
	  m_text(text.Clone())
{
}

wxEvent* CLoggingEvent::Clone() const
{
	return new CLoggingEvent(m_critical, m_toStdout, m_toGUI, m_text);
}

CLogger::CLogger()
{
	// Before C++20 a default-constructed atomic holds no defined value, so each switch is set to
	// off explicitly.
	for (auto& flag : m_enabled) {
		flag.store(false);
	}
	Bind(VESK_EVT_LOGGING, &CLogger::OnLoggingEvent, this);
}

CLogger::~CLogger()
{
	CloseLogFile();
}

bool CLogger::IsEnabled(int category) const
{
	// The range check must come first, as it protects the array index. Relaxed order is enough
	// because the switch publishes no other data.
	return IsCategory(category) && m_enabled[category].load(std::memory_order_relaxed) &&
	       CPreferenceStore::VerboseDebug;
}

wxString CLogger::GetCategoryName(int category)
{
	return IsCategory(category) ? wxString(s_categoryNames[category]) : wxString();
}

bool CLogger::IsCategoryEnabled(int category) const
{
	return IsCategory(category) && m_enabled[category].load(std::memory_order_relaxed);
}

void CLogger::SetCategoryEnabled(int category, bool enabled)
{
	if (IsCategory(category)) {
		m_enabled[category].store(enabled, std::memory_order_relaxed);
	}
}

void CLogger::LogLine(int category, bool critical, const wxString& text, bool toStdout, bool toGUI)
{
	// Critical lines pass even when their category is off. A number outside the table is dropped
	// unless critical, and then gets no name in front.
	if (category != LOGCAT_NONE && !critical && !IsEnabled(category)) {
		return;
	}

	wxString line;
	if (IsCategory(category)) {
		line << s_categoryNames[category] << wxT(": ");
	}
	line << text;

	CLoggingEvent event(critical, toStdout, toGUI, line);
	// A line logged on the main thread is written immediately, so it can come out ahead of lines
	// that other threads queued earlier. The queue takes ownership of its event, hence a heap
	// clone instead of the local object.
	if (wxThread::IsMain()) {
		OnLoggingEvent(event);
	} else {
		QueueEvent(event.Clone());
	}
}

void CLogger::ProcessPendingEvents()
{
	ProcessQueued();
}

void CLogger::OnLoggingEvent(CLoggingEvent& event)
{
	// ProcessQueued compares this count before and after each toolkit call; without the increment
	// it would stop after the first event and leave the rest waiting.
	NoteEventHandled();

	wxString text = Storable(event.GetText());
	// Trailing line feeds go too, so "done\n" gives one line, and a text of nothing but white
	// space counts as empty.
	text.Trim(true);

	const bool toStdout = event.ToStdout();
	const bool toGUI = event.ToGUI();

	if (text.empty()) {
		// A blank entry carries no time stamp; its single space stands where other lines have
		// their marker.
		AddLine(wxT(" \n"), toStdout, toGUI);
		if (toGUI && m_guiEntryEnd) {
			m_guiEntryEnd();
		}
		return;
	}

	// The marker is the first character of the stored line: "." for lines kept from the GUI, which
	// CLoggerAccess::HasLine skips, "!" for critical ones and a space for the others.
	const wxChar* marker = !toGUI ? wxT(".") : (event.IsCritical() ? wxT("!") : wxT(" "));
	const wxString prefix = marker + wxDateTime::Now().Format(wxT("%Y-%m-%d %H:%M:%S: "));

	// The strtok mode skips empty pieces: "a\n\nb" gives two lines, both with the same stamp
	// because the prefix is built once.
	wxStringTokenizer pieces(text, wxT("\n"), wxTOKEN_STRTOK);
	while (pieces.HasMoreTokens()) {
		AddLine(prefix + pieces.GetNextToken() + wxT("\n"), toStdout, toGUI);
	}
	if (toGUI && m_guiEntryEnd) {
		m_guiEntryEnd();
	}
}

void CLogger::AddLine(const wxString& line, bool toStdout, bool toGUI)
{
	++m_lineCount;
	// Lines go through the pending text even when a file is open, so those collected earlier are
	// written first and the order holds.
	m_pending += line;
	FlushPending();

	if (m_echo || toStdout) {
		const wxCharBuffer local = WideToLocal(line);
		std::fwrite(local.data(), 1, local.length(), stdout);
		std::fflush(stdout);
	}

	if (toGUI && m_guiSink) {
		m_guiSink(line);
	}
}

void CLogger::FlushPending()
{
	// Without a file the text is kept, and it grows until OpenLogFile writes it out.
	if (!m_file || m_pending.empty()) {
		return;
	}
	const std::string bytes = ToUTF8(m_pending);
	std::fwrite(bytes.data(), 1, bytes.size(), m_file);
	// CLoggerAccess reads through a separate handle and sees only what has left this stream's
	// buffer.
	std::fflush(m_file);
	m_pending.clear();
}

bool CLogger::OpenLogFile(const wxString& path)
{
	// Closing also clears the path, so after a failed open GetLogFilePath is empty, in step with
	// the null file.
	CloseLogFile();
	m_file = wxFopen(path, wxT("w+b"));
	if (!m_file) {
		return false;
	}
	m_path = path;
	FlushPending();
	return true;
}

void CLogger::CloseLogFile()
{
	if (m_file) {
		std::fclose(m_file);
		m_file = nullptr;
	}
	m_path.clear();
}

thread_local bool CLoggerTarget::s_inLog = false;

void CLoggerTarget::DoLogRecord(wxLogLevel level, const wxString& msg, const wxLogRecordInfo& info)
{
	// The logger stamps every line itself, so the toolkit's own time stamp
	// is left out; only the level survives, as the prefix.
	switch (level) {
	case wxLOG_Debug:
	case wxLOG_Trace:
		// The toolkit's own debugging output stays out of the user's log:
		// it goes to the debug output, as with every toolkit target.
		wxLog::DoLogRecord(level, msg, info);
		break;
	case wxLOG_FatalError:
	case wxLOG_Error:
		// DoLogString recognises critical messages by this same translated prefix, so the strings
		// in both places must stay identical.
		DoLogString(_("ERROR: ") + msg);
		break;
	case wxLOG_Warning:
		DoLogString(_("WARNING: ") + msg);
		break;
	default:
		DoLogString(msg);
		break;
	}
}

void CLoggerTarget::DoLogString(const wxString& text)
{
	// A nested message is dropped, not postponed; logging it would enter LogLine again from within
	// itself.
	if (s_inLog) {
		return;
	}
	// An empty toolkit message carries nothing worth a line.
	if (text.empty()) {
		return;
	}
	s_inLog = true;
	const bool critical = text.StartsWith(_("ERROR: ")) || text.StartsWith(_("WARNING: "));
	m_logger.LogLine(LOGCAT_NONE, critical, text, false, true);
	s_inLog = false;
}

namespace {
const size_t LINE_BUFFER_START = 4096;
const size_t LINE_BUFFER_STEP = 1024;
} // namespace

CLoggerAccess::CLoggerAccess(const CLogger& logger)
	: m_logger(logger), m_buffer(LINE_BUFFER_START)
{
	Reset();
}

CLoggerAccess::~CLoggerAccess()
{
	if (m_file) {
		std::fclose(m_file);
	}
}

void CLoggerAccess::Reset()
{
	// The file is reopened by its current path, which also drops a half-collected line. While the
	// logger has no file open, the handle stays null and HasLine returns false until another
	// Reset.
	if (m_file) {
		std::fclose(m_file);
		m_file = nullptr;
	}
	const wxString& path = m_logger.GetLogFilePath();
	if (!path.empty()) {
		m_file = wxFopen(path, wxT("rb"));
	}
	m_collected = 0;
	m_ready = false;
}

bool CLoggerAccess::HasLine()
{
	if (!m_file) {
		return false;
	}
	// The end of the file met last time is no end for lines written since.
	std::clearerr(m_file);
	// A line already collected is kept until TakeLine, so repeated calls do not skip ahead. At the
	// end of the file a partial line stays in the buffer: after "ab", a later "c\n" completes
	// "abc\n".
	while (!m_ready) {
		const int c = std::fgetc(m_file);
		if (c == EOF) {
			break;
		}
		// A line longer than the buffer extends it, first from 4096 to 5120 bytes; the larger size
		// is kept for later lines.
		if (m_collected == m_buffer.size()) {
			m_buffer.resize(m_buffer.size() + LINE_BUFFER_STEP);
		}
		m_buffer[m_collected++] = static_cast<char>(c);
		if (c == '\n') {
			// Index 0 is filled by now, as the line feed itself has been stored. Resetting the
			// count discards the hidden line and the loop goes on to the next one.
			if (m_buffer[0] == '.') {
				m_collected = 0;
			} else {
				m_ready = true;
			}
		}
	}
	return m_ready;
}

wxString CLoggerAccess::TakeLine()
{
	if (!m_ready) {
		return wxString();
	}
	// The buffer has no terminating zero and may hold remains of longer lines, so the length must
	// be passed.
	wxString line = wxString::FromUTF8(m_buffer.data(), m_collected);
	m_collected = 0;
	m_ready = false;
	return line;
}

bool CLoggerAccess::HasLine(wxString& line)
{
	if (!HasLine()) {
		return false;
	}
	line = TakeLine();
	if (line.EndsWith(wxT("\n"))) {
		line.RemoveLast();
	}
	return true;
}
