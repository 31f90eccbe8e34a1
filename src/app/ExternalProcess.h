#pragma once

// Other programs the node starts: the commands of user events and the web
// interface. A program is always started from an argument vector, never
// through a shell, so texts that come from other peers (file names, nick
// names) can only ever become arguments, whatever characters they hold.
//
// Each started program has a watcher (CTerminationProcess) that the toolkit
// tells on the main thread when the program ends; the watcher logs the end
// and deletes itself. The toolkit delivers that only while an event loop
// runs.

#include <wx/arrstr.h>
#include <wx/process.h>
#include <wx/string.h>

#include <cstdint>

class CFilePath;

// Splits a configured command into its arguments:
// - blanks (space, tab, line breaks) separate arguments;
// - text in double quotes belongs to one argument, blanks included; inside
//   them a backslash takes the next character literally (\" \\);
// - text in single quotes belongs to one argument and is taken literally;
// - outside quotes a backslash takes the next character literally (so "\ "
//   is a blank inside an argument);
// - quotes may be glued to other text ("a"'b'c is the one argument abc), and
//   "" or '' is an empty argument;
// - a quote left open runs to the end of the text; a backslash at the very
//   end stands for itself.
wxArrayString SplitCommandLine(const wxString& command);

// The text without control characters: C0 and C1 controls, DEL and the
// Unicode line and paragraph separators are dropped.
wxString StripControlCharacters(const wxString& text);

// The arguments joined with blanks, for log lines.
wxString JoinCommandLine(const wxArrayString& arguments);

// The full path of the program an argument vector would start: a name with
// a "/" must be an executable regular file; a bare name is looked up in the
// folders of PATH. Empty when there is no such program.
wxString FindProgram(const wxString& name);

// Watches one started program; created with new, it deletes itself when the
// program has ended.
class CTerminationProcess : public wxProcess {
public:
	// command: the text shown in the log line at the end.
	explicit CTerminationProcess(const wxString& command);

	// Logs "Command '%s' with pid '%d' has finished with status code '%d'."
	// and deletes the watcher.
	void OnTerminate(int pid, int status) override;

	const wxString& GetCommand() const { return m_command; }

private:
	wxString m_command;
};

// The web interface's watcher: also clears the stored process id when the
// program ends by itself, so that the exit does not signal a process id that
// may belong to another program by then.
class CTerminationProcessDarnoweb : public CTerminationProcess {
public:
	// pidField: where the web interface's process id is kept (not owned; it
	// must outlive the program or the watcher must never be told).
	CTerminationProcessDarnoweb(const wxString& command, int32_t* pidField);

	void OnTerminate(int pid, int status) override;

private:
	int32_t* m_pidField;
};

// Starts the program of the argument vector asynchronously with the watcher
// (which then belongs to the toolkit until the program ends). Returns the
// process id, or 0 when the program could not be started: the watcher is
// deleted then.
long StartWatchedProcess(const wxArrayString& arguments, CTerminationProcess* watcher);

// Starts the web interface program with the single argument
// "--tolvo-config-file=" + configFile. On success the process id is stored in
// *pidField and "web server running on pid %d" is logged; on failure 0 is
// stored and false returned (the caller tells the user).
bool StartWebInterfaceProcess(const wxString& programPath, const CFilePath& configFile, int32_t* pidField);

// Ends the web interface at exit: sends the terminate signal and, when the
// program has not ended within waitMs (or the signal could not be sent),
// the kill signal; "Failed" is logged when neither signal could be sent.
// Clears pid. Nothing happens for a pid of 0 or less.
void EndWebInterfaceProcess(int32_t& pid, uint32_t waitMs = 3000);
