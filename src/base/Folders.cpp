#include "base/Folders.h"

#include "base/File.h"
#include "base/Hash.h"
#include "base/Logger.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/stdpaths.h>
#include <wx/strconv.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

const wxChar* const PortableMarkerName = wxT("thisIsTolvoConfigDir");

namespace {

bool s_executableDirKnown = false;
wxString s_executableDir;
CFilePath s_portableMarkerPath;
wxString s_configDir;

// The target of /proc/self/exe; empty when it cannot be read or decoded.
wxString ReadExecutableLink()
{
	std::vector<char> buffer(256);
	for (;;) {
		const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
		if (length < 0) {
			return wxEmptyString;
		}
		if (static_cast<size_t>(length) < buffer.size()) {
			return wxString(buffer.data(), *wxConvFileName, static_cast<size_t>(length));
		}
		// Possibly cut short: try again with more room.
		if (buffer.size() >= 65536) {
			return wxEmptyString;
		}
		buffer.resize(buffer.size() * 2);
	}
}

// An empty folder (the executable could not be located) leaves the marker
// path empty, so portable mode is off rather than decided by the working
// directory.
void SetExecutableDir(const wxString& dir)
{
	s_executableDirKnown = true;
	s_executableDir = dir;
	s_portableMarkerPath = dir.empty()
		? CFilePath()
		: CFilePath(dir).JoinPaths(CFilePath(PortableMarkerName));
}

wxString WithTrailingSeparator(const wxString& dir)
{
	if (!dir.empty() && wxFileName::IsPathSeparator(dir.Last())) {
		return dir;
	}
	return dir + wxFileName::GetPathSeparator();
}

// Creates the folder readable by its owner only, unless it exists already.
void CreatePrivateDir(const wxString& dir)
{
	if (wxFileName::DirExists(dir)) {
		return;
	}
	const wxScopedCharBuffer path = dir.mb_str(*wxConvFileName);
	if (path.length() > 0) {
		// A failure shows later, when start-up checks the folder.
		mkdir(path.data(), S_IRWXU);
	}
}

// ---- console echo control --------------------------------------------------

// The terminal state to put back, shared with the signal handler. Only set
// while a prompt has echo switched off.
struct termios s_savedTermios;
volatile sig_atomic_t s_echoFd = -1;

constexpr int EchoSignals[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM };
constexpr size_t EchoSignalCount = sizeof(EchoSignals) / sizeof(EchoSignals[0]);
struct sigaction s_previousActions[EchoSignalCount];

// Puts the terminal back, reinstalls the previous disposition of the signal
// and raises it again, so that the program ends (or its own handler runs)
// with echo on. Only async-signal-safe calls.
extern "C" void RestoreEchoOnSignal(int signal)
{
	const int fd = s_echoFd;
	if (fd >= 0) {
		tcsetattr(fd, TCSANOW, &s_savedTermios);
		s_echoFd = -1;
	}
	for (size_t i = 0; i < EchoSignalCount; ++i) {
		if (EchoSignals[i] == signal) {
			sigaction(signal, &s_previousActions[i], nullptr);
		}
	}
	raise(signal);
}

// Switches echo off on a terminal for its lifetime; does nothing for other
// inputs. The destructor restores the terminal and the signal handlers.
class CEchoOffGuard {
public:
	explicit CEchoOffGuard(FILE* in)
	{
		const int fd = fileno(in);
		if (fd < 0 || !isatty(fd) || tcgetattr(fd, &s_savedTermios) != 0) {
			return;
		}
		struct sigaction action;
		std::memset(&action, 0, sizeof(action));
		action.sa_handler = RestoreEchoOnSignal;
		sigemptyset(&action.sa_mask);
		for (size_t i = 0; i < EchoSignalCount; ++i) {
			sigaction(EchoSignals[i], &action, &s_previousActions[i]);
		}
		struct termios quiet = s_savedTermios;
		quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
		// The line end is still echoed, so the next output starts a new line.
		quiet.c_lflag |= ECHONL;
		s_echoFd = fd;
		m_active = true;
		if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
			Restore();
		}
	}

	~CEchoOffGuard() { Restore(); }

	CEchoOffGuard(const CEchoOffGuard&) = delete;
	CEchoOffGuard& operator=(const CEchoOffGuard&) = delete;

private:
	void Restore()
	{
		if (!m_active) {
			return;
		}
		m_active = false;
		const int fd = s_echoFd;
		s_echoFd = -1;
		if (fd >= 0) {
			tcsetattr(fd, TCSAFLUSH, &s_savedTermios);
		}
		for (size_t i = 0; i < EchoSignalCount; ++i) {
			sigaction(EchoSignals[i], &s_previousActions[i], nullptr);
		}
	}

	bool m_active = false;
};

// Reads one line of at most maxLength bytes without its line end; the rest
// of a longer line is read and dropped. False on end of input or an error
// before anything was read.
bool ReadPasswordLine(FILE* in, std::string& line, size_t maxLength)
{
	line.clear();
	for (;;) {
		const int c = fgetc(in);
		if (c == EOF) {
			// A last line without its line end still counts.
			return !line.empty();
		}
		if (c == '\n') {
			return true;
		}
		if (line.size() < maxLength) {
			line.push_back(static_cast<char>(c));
		}
	}
}

} // namespace

const wxString& GetExecutableDir()
{
	if (!s_executableDirKnown) {
		wxString path = ReadExecutableLink();
		if (path.empty()) {
			path = wxStandardPaths::Get().GetExecutablePath();
		}
		SetExecutableDir(wxFileName(path).GetPath(wxPATH_GET_VOLUME));
	}
	return s_executableDir;
}

const CFilePath& GetPortableMarkerPath()
{
	GetExecutableDir();
	return s_portableMarkerPath;
}

bool IsPortableMode()
{
	return GetPortableMarkerPath().FileExists();
}

bool SetPortableMarker(bool on)
{
	const CFilePath& marker = GetPortableMarkerPath();
	if (!marker.IsOk()) {
		AddLogLineC(_("Cannot switch portable mode: the program's folder is unknown."));
		return false;
	}
	// The buffer may point into the string: the string stays while it is used.
	const wxString path = marker.GetFileSystemName();
	const wxScopedCharBuffer name = path.fn_str();
	if (on) {
		if (marker.FileExists()) {
			return true;
		}
		// No link is followed: the marker is a plain file of its own.
		const int fd = ::open(name.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
		if (fd < 0) {
			LogFileError(false, marker, wxT("creating the portable-mode marker"));
			return false;
		}
		const bool closed = ::close(fd) == 0;
		LogFileError(closed, marker, wxT("creating the portable-mode marker"));
		return closed;
	}
	struct stat info;
	if (::lstat(name.data(), &info) != 0 && errno == ENOENT) {
		return true;
	}
	const bool removed = ::unlink(name.data()) == 0;
	LogFileError(removed, marker, wxT("deleting the portable-mode marker"));
	return removed;
}

const wxString& GetConfigDir()
{
	if (s_configDir.empty()) {
		if (IsPortableMode()) {
			s_configDir = WithTrailingSeparator(GetExecutableDir());
		} else {
			s_configDir = WithTrailingSeparator(JoinPaths(wxGetHomeDir(), wxT(".tolvo")));
			CreatePrivateDir(s_configDir);
		}
	}
	return s_configDir;
}

wxString GetDataDir()
{
	return JoinPaths(wxStandardPaths::Get().GetInstallPrefix(), wxT("share/tolvo"));
}

bool InitLocaleCatalogs(wxLocale& locale, int language)
{
	locale.Init(language, wxLOCALE_LOAD_DEFAULT);
	wxLocale::AddCatalogLookupPathPrefix(JoinPaths(GetDataDir(), wxT("locale")));
	// Without a known executable folder the prefix would be relative to the
	// working directory.
	if (!GetExecutableDir().empty()) {
		wxLocale::AddCatalogLookupPathPrefix(JoinPaths(GetExecutableDir(), wxT("locale")));
	}
	return locale.AddCatalog(wxT("tolvo"));
}

int LanguageNameToId(const wxString& name)
{
	const wxString base = name.BeforeFirst(wxT('.')).BeforeFirst(wxT('@'));
	if (base.empty()) {
		return wxLANGUAGE_DEFAULT;
	}
	const wxLanguageInfo* info = wxLocale::FindLanguageInfo(base);
	if (info == nullptr) {
		return wxLANGUAGE_DEFAULT;
	}
	// Translations for plain "zh" are the traditional ones.
	if (info->Language == wxLANGUAGE_CHINESE) {
		return wxLANGUAGE_CHINESE_TRADITIONAL;
	}
	return info->Language;
}

wxString LanguageIdToName(int id)
{
	// The toolkit answers the default with the system's language; the stored
	// name of the system default is empty.
	if (id == wxLANGUAGE_DEFAULT) {
		return wxEmptyString;
	}
	return wxLocale::GetLanguageCanonicalName(id);
}

bool RegisterExtraLanguages()
{
	if (wxLocale::FindLanguageInfo(wxT("ast")) != nullptr) {
		return false;
	}
	wxLanguageInfo info;
	info.Language = wxLANGUAGE_ASTURIAN;
	info.CanonicalName = wxT("ast");
	info.Description = wxT("Asturian");
	info.LayoutDirection = wxLayout_LeftToRight;
	wxLocale::AddLanguage(info);
	return true;
}

std::array<LanguageTableRow, LanguageTableSize> g_languageTable = { {
	{ wxLANGUAGE_DEFAULT, true, wxString(), wxTRANSLATE("System default") },
	{ wxLANGUAGE_ALBANIAN_ALBANIA, false, wxString(), wxTRANSLATE("Albanian") },
	{ wxLANGUAGE_ARABIC, false, wxString(), wxTRANSLATE("Arabic") },
	{ wxLANGUAGE_ASTURIAN, false, wxString(), wxTRANSLATE("Asturian") },
	{ wxLANGUAGE_BASQUE_SPAIN, false, wxString(), wxTRANSLATE("Basque") },
	{ wxLANGUAGE_BULGARIAN_BULGARIA, false, wxString(), wxTRANSLATE("Bulgarian") },
	{ wxLANGUAGE_CATALAN_SPAIN, false, wxString(), wxTRANSLATE("Catalan") },
	{ wxLANGUAGE_CHINESE_SIMPLIFIED, false, wxString(), wxTRANSLATE("Chinese (Simplified)") },
	{ wxLANGUAGE_CHINESE_TRADITIONAL, false, wxString(), wxTRANSLATE("Chinese (Traditional)") },
	{ wxLANGUAGE_CROATIAN_CROATIA, false, wxString(), wxTRANSLATE("Croatian") },
	{ wxLANGUAGE_CZECH_CZECHIA, false, wxString(), wxTRANSLATE("Czech") },
	{ wxLANGUAGE_DANISH_DENMARK, false, wxString(), wxTRANSLATE("Danish") },
	{ wxLANGUAGE_DUTCH_NETHERLANDS, false, wxString(), wxTRANSLATE("Dutch") },
	{ wxLANGUAGE_ENGLISH_UK, false, wxString(), wxTRANSLATE("English (U.K.)") },
	{ wxLANGUAGE_ESTONIAN_ESTONIA, false, wxString(), wxTRANSLATE("Estonian") },
	{ wxLANGUAGE_FINNISH_FINLAND, false, wxString(), wxTRANSLATE("Finnish") },
	{ wxLANGUAGE_FRENCH_FRANCE, false, wxString(), wxTRANSLATE("French") },
	{ wxLANGUAGE_GALICIAN_SPAIN, false, wxString(), wxTRANSLATE("Galician") },
	{ wxLANGUAGE_GERMAN_GERMANY, false, wxString(), wxTRANSLATE("German") },
	{ wxLANGUAGE_GREEK_GREECE, false, wxString(), wxTRANSLATE("Greek") },
	{ wxLANGUAGE_HEBREW_ISRAEL, false, wxString(), wxTRANSLATE("Hebrew") },
	{ wxLANGUAGE_HUNGARIAN_HUNGARY, false, wxString(), wxTRANSLATE("Hungarian") },
	{ wxLANGUAGE_ITALIAN_ITALY, false, wxString(), wxTRANSLATE("Italian") },
	{ wxLANGUAGE_ITALIAN_SWISS, false, wxString(), wxTRANSLATE("Italian (Swiss)") },
	{ wxLANGUAGE_JAPANESE_JAPAN, false, wxString(), wxTRANSLATE("Japanese") },
	{ wxLANGUAGE_KOREAN_KOREA, false, wxString(), wxTRANSLATE("Korean") },
	{ wxLANGUAGE_LITHUANIAN_LITHUANIA, false, wxString(), wxTRANSLATE("Lithuanian") },
	{ wxLANGUAGE_NORWEGIAN_NYNORSK_NORWAY, false, wxString(), wxTRANSLATE("Norwegian (Nynorsk)") },
	{ wxLANGUAGE_POLISH_POLAND, false, wxString(), wxTRANSLATE("Polish") },
	{ wxLANGUAGE_PORTUGUESE_PORTUGAL, false, wxString(), wxTRANSLATE("Portuguese") },
	{ wxLANGUAGE_PORTUGUESE_BRAZILIAN, false, wxString(), wxTRANSLATE("Portuguese (Brazilian)") },
	{ wxLANGUAGE_RUSSIAN_RUSSIA, false, wxString(), wxTRANSLATE("Russian") },
	{ wxLANGUAGE_SLOVENIAN_SLOVENIA, false, wxString(), wxTRANSLATE("Slovenian") },
	{ wxLANGUAGE_SPANISH_SPAIN, false, wxString(), wxTRANSLATE("Spanish") },
	{ wxLANGUAGE_SWEDISH_SWEDEN, false, wxString(), wxTRANSLATE("Swedish") },
	{ wxLANGUAGE_TURKISH_TURKEY, false, wxString(), wxTRANSLATE("Turkish") },
	{ wxLANGUAGE_UKRAINIAN_UKRAINE, false, wxString(), wxTRANSLATE("Ukrainian") },
} };

wxString PromptConsolePassword(FILE* in, FILE* out)
{
	// At most this many bytes of a line make up the password.
	constexpr size_t MaxPasswordLength = 511;

	fflush(stdout);
	std::string line;
	for (;;) {
		bool gotLine;
		{
			// Echo goes off before the prompt appears, so nothing typed after
			// the prompt is shown.
			CEchoOffGuard echoOff(in);
			fputs("Enter password for vesk connection: \n", out);
			fflush(out);
			gotLine = ReadPasswordLine(in, line, MaxPasswordLength);
		}
		if (!gotLine) {
			fputs("No password given.\n", out);
			fflush(out);
			return wxEmptyString;
		}
		if (line.empty()) {
			fputs("No empty password allowed.\n", out);
			continue;
		}
		// The text in the local 8-bit encoding; bytes it cannot decode are
		// digested as they are.
		const wxString text(line.data(), wxConvLocal, line.size());
		const CMD5Digest digest = text.empty()
			? CMD5Digest(line.data(), line.size())
			: CMD5Digest(text);
		return CMD4Digest(digest.GetHash()).Encode();
	}
}

namespace folders_detail {

void ResetCaches(const wxString& executableDir)
{
	s_configDir.clear();
	s_executableDirKnown = false;
	s_executableDir.clear();
	s_portableMarkerPath = CFilePath();
	if (!executableDir.empty()) {
		SetExecutableDir(executableDir);
	}
}

} // namespace folders_detail
