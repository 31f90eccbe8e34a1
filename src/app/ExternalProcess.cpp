/*
 * Turns command text into argument lists, looks programs up, and starts and ends child processes.
 * StartWatchedProcess takes a finished argument list, checks the program with FindProgram and
 * hands the list to wxExecute together with a heap-allocated watcher that reports the exit and
 * deletes itself. The web interface functions build on this and share the caller's pid field:
 * starting stores the pid there, while the watcher and EndWebInterfaceProcess set it back to 0.
 * The field must therefore outlive the watcher.
 */
#include "app/ExternalProcess.h"

#include "base/FilePath.h"
#include "base/Format.h"
#include "base/Logger.h"

#include <wx/intl.h>
#include <wx/utils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool IsBlank(wxUniChar c)
{
	return c == wxT(' ') || c == wxT('\t') || c == wxT('\n') || c == wxT('\r') || c == wxT('\v') ||
		c == wxT('\f');
}

bool IsControlCharacter(wxUniChar c)
{
	const uint32_t code = c.GetValue();
	return code < 0x20 || (code >= 0x7F && code <= 0x9F) || code == 0x2028 || code == 0x2029;
}

std::string ToFileSystem8(const wxString& text)
{
	// A failed conversion can leave the buffer null, and a std::string must not be built from
	// null, so it becomes an empty string.
	const wxCharBuffer buffer = text.fn_str();
	return std::string(buffer.data() ? buffer.data() : "");
}

bool IsExecutableFile(const std::string& path)
{
	struct stat info = {};
	// Folders usually carry the execute bit too, so only regular files count; stat follows links,
	// so a link to a program is accepted.
	return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Whether the process has ended (or never existed). A child of ours that has
// ended is left for the toolkit to collect (WNOWAIT), so its watcher is still
// told when an event loop runs.
bool HasProcessEnded(long pid)
{
	siginfo_t info;
	// waitid also returns 0 while the child is still running. A zeroed si_pid tells that case from
	// an ended child, whose pid is filled in.
	std::memset(&info, 0, sizeof(info));
	if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
		return info.si_pid == static_cast<pid_t>(pid);
	}
	// Not a child of ours (or already collected): ask the system.
	return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

// Splits in one pass with a quote state, and quotes join with the text beside them: mv "a b"c ''
// gives mv, then a bc, then an empty argument. A quote left open runs to the end of the text.
wxArrayString SplitCommandLine(const wxString& command)
{
	wxArrayString arguments;
	wxString current;
	// Whether an argument has begun (a quoted empty text is an argument).
	bool inArgument = false;
	enum { Plain, Double, Single } quote = Plain;

	for (wxString::const_iterator it = command.begin(); it != command.end(); ++it) {
		const wxUniChar c = *it;
		// Tested before the backslash, which is therefore an ordinary character inside single
		// quotes.
		if (quote == Single) {
			if (c == wxT('\'')) {
				quote = Plain;
			} else {
				current += c;
			}
			continue;
		}
		// Tested before the double quote state, so an escaped quote does not close the quoted
		// text. A backslash at the very end is kept as itself.
		if (c == wxT('\\')) {
			wxString::const_iterator next = it;
			++next;
			inArgument = true;
			if (next == command.end()) {
				current += c;
			} else {
				current += *next;
				// The loop's own step then passes the escaped character, which would otherwise be
				// read again as a quote or blank.
				it = next;
			}
			continue;
		}
		if (quote == Double) {
			if (c == wxT('"')) {
				quote = Plain;
			} else {
				current += c;
			}
			continue;
		}
		if (IsBlank(c)) {
			if (inArgument) {
				arguments.Add(current);
				current.clear();
				inArgument = false;
			}
		} else if (c == wxT('"')) {
			quote = Double;
			inArgument = true;
		} else if (c == wxT('\'')) {
			quote = Single;
			inArgument = true;
		} else {
			current += c;
			inArgument = true;
		}
	}
	if (inArgument) {
		arguments.Add(current);
	}
	return arguments;
}

wxString StripControlCharacters(const wxString& text)
{
	wxString result;
	result.reserve(text.length());
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		if (!IsControlCharacter(*it)) {
			result += *it;
		}
	}
	return result;
}

// Adds no quotes, so this does not reverse SplitCommandLine: the arguments "a b" and "c" become a
// b c.
wxString JoinCommandLine(const wxArrayString& arguments)
{
	wxString text;
	for (size_t i = 0; i < arguments.GetCount(); ++i) {
		if (i > 0) {
			text += wxT(' ');
		}
		text += arguments[i];
	}
	return text;
}

wxString FindProgram(const wxString& name)
{
	if (name.empty()) {
		return wxString();
	}
	// A name with a slash is a path of its own and is returned unchanged, without a search.
	if (name.Find(wxT('/')) != wxNOT_FOUND) {
		return IsExecutableFile(ToFileSystem8(name)) ? name : wxString();
	}
	// The same search as the toolkit's start (execvp): the folders of PATH
	// in order, an empty entry meaning the working folder.
	const char* const pathVariable = std::getenv("PATH");
	const std::string folders = pathVariable ? pathVariable : "/bin:/usr/bin";
	const std::string program = ToFileSystem8(name);
	size_t start = 0;
	// The bound includes the size so that an empty last entry is searched: for "/bin:" the second
	// round starts at 5, the size, and tries the working folder.
	while (start <= folders.size()) {
		size_t end = folders.find(':', start);
		if (end == std::string::npos) {
			end = folders.size();
		}
		const std::string folder = folders.substr(start, end - start);
		const std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
		if (IsExecutableFile(candidate)) {
			return wxString(candidate.c_str(), wxConvFile);
		}
		start = end + 1;
	}
	return wxString();
}

CTerminationProcess::CTerminationProcess(const wxString& command)
	: wxProcess(nullptr, wxID_ANY)
	, m_command(command)
{
}

void CTerminationProcess::OnTerminate(int pid, int status)
{
	AddLogLineN((CTextFormatter(_("Command '%s' with pid '%d' has finished with status code '%d'.")) % m_command %
		pid % status).GetString());
	delete this;
}

CTerminationProcessDarnoweb::CTerminationProcessDarnoweb(const wxString& command, int32_t* pidField)
	: CTerminationProcess(command)
	, m_pidField(pidField)
{
}

void CTerminationProcessDarnoweb::OnTerminate(int pid, int status)
{
	if (m_pidField) {
		*m_pidField = 0;
	}
	// Must come last, as the base method deletes this object.
	CTerminationProcess::OnTerminate(pid, status);
}

// Takes over the watcher: it is deleted here whenever 0 is returned, and otherwise lives until its
// OnTerminate, so callers must not use it afterwards.
long StartWatchedProcess(const wxArrayString& arguments, CTerminationProcess* watcher)
{
	// The toolkit reports a program it cannot run only after the fork, as
	// an exit code: look it up first so the failure is reported here.
	if (arguments.IsEmpty() || FindProgram(arguments[0]).empty()) {
		delete watcher;
		return 0;
	}
	std::vector<std::string> texts;
	texts.reserve(arguments.GetCount());
	for (size_t i = 0; i < arguments.GetCount(); ++i) {
		texts.push_back(ToFileSystem8(arguments[i]));
	}
	std::vector<const char*> argv;
	argv.reserve(texts.size() + 1);
	// The pointers refer into texts, so they are taken only once it is full, and it must stay
	// unchanged until wxExecute returns.
	for (const std::string& text : texts) {
		argv.push_back(text.c_str());
	}
	argv.push_back(nullptr);

	const long pid = ::wxExecute(argv.data(), wxEXEC_ASYNC, watcher);
	if (pid <= 0) {
		delete watcher;
		return 0;
	}
	return pid;
}

bool StartWebInterfaceProcess(const wxString& programPath, const CFilePath& configFile, int32_t* pidField)
{
	wxArrayString arguments;
	arguments.Add(programPath);
	arguments.Add(wxT("--tolvo-config-file=") + configFile.GetFileSystemName());
	// Serves only as the watcher's log text; the process is started from the separate arguments,
	// so blanks in a path need no quoting there.
	const wxString command = wxT("\"") + programPath + wxT("\" \"") + arguments[1] + wxT("\"");

	const long pid = StartWatchedProcess(arguments, new CTerminationProcessDarnoweb(command, pidField));
	if (pid <= 0) {
		*pidField = 0;
		return false;
	}
	*pidField = static_cast<int32_t>(pid);
	AddLogLineNS((CTextFormatter(_("web server running on pid %d")) % pid).GetString());
	return true;
}

void EndWebInterfaceProcess(int32_t& pid, uint32_t waitMs)
{
	if (pid <= 0) {
		return;
	}
	const long target = pid;
	pid = 0;
	AddLogLineNS((CTextFormatter(_("Terminating tolvoweb instance with pid '%ld' ... ")) % target).GetString());
	bool ended = false;
	if (::wxKill(target, wxSIGTERM) == 0) {
		// A program that ignores the terminate signal is killed once the
		// time is up.
		const uint32_t stepMs = 20;
		// The check precedes the time test, so one more follows the last sleep: a waitMs of 100
		// gives up to five sleeps and six checks, and 0 gives a single check.
		for (uint32_t waited = 0; !(ended = HasProcessEnded(target)) && waited < waitMs; waited += stepMs) {
			::wxMilliSleep(stepMs);
		}
	}
	if (ended) {
		return;
	}
	// Also reached at once, without a wait, when the terminate signal could not be sent.
	AddLogLineNS((CTextFormatter(_("Killing tolvoweb instance with pid '%ld' ... ")) % target).GetString());
	if (::wxKill(target, wxSIGKILL) != 0) {
		AddLogLineNS(_("Failed"));
	}
}
