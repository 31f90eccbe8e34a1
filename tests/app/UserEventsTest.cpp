// User-event commands and the web-interface process: the command is split
// into arguments once and started without a shell, so names chosen by other
// peers stay single arguments. The stand-in programs are small shell scripts
// in a temporary folder that write the arguments they got, one per line.
#include "app/ExternalProcess.h"
#include "app/UserEventCommands.h"
#include "base/FilePath.h"

#include "support/EventLoopFixture.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/arrstr.h>

#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using tolvo_test::EventLoopFixture;
using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

// Checks how command templates are split into arguments, how placeholders are filled, and how the
// resulting programs are started, watched and ended. The plain tests compare argument lists
// directly, turned into UTF-8 strings by this helper. The fixture tests start real scripts, pump
// the event loop until an output file or a log line appears, and only then compare contents. The
// command rows live in one table shared by the whole process, so the fixture copies them before a
// test and writes them back afterwards. The web-interface tests build on the same fixture and
// follow one pid from start to its logged end.
std::vector<std::string> ToVector(const wxArrayString& array)
{
	std::vector<std::string> result;
	for (size_t i = 0; i < array.GetCount(); ++i) {
		result.push_back(std::string(array[i].utf8_str()));
	}
	return result;
}

// The execute bit is needed because the script is started directly as a program. A file written
// with WriteFileBytes alone is what the missing-program test uses to get a failed start.
void WriteScript(const std::string& path, const std::string& body)
{
	WriteFileBytes(path, "#!/bin/sh\n" + body);
	::chmod(path.c_str(), 0755);
}

// A script that writes the arguments after its first one, one per line, into
// the file named by the first (complete once it appears).
const char* const RecordArguments =
	"out=\"$1\"; shift\n"
	": > \"$out.tmp\"\n"
	"for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
	"mv \"$out.tmp\" \"$out\"\n";

// Saves the user-event rows and gives them back at the end of each test.
class UserEventsTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The rows are copied by value, in table order, so that TearDown can put copy i back into
		// row i.
		for (size_t i = 0; i < CUserEventTable::GetCount(); ++i) {
			m_saved.push_back(CUserEventTable::GetRow(i));
		}
		m_recorder = m_dir.File("record.sh");
		WriteScript(m_recorder, RecordArguments);
	}

	void TearDown() override
	{
		// GetRow returns a reference, so the assignment changes the shared table itself. Without
		// it a command set here would still be enabled in later tests.
		for (size_t i = 0; i < m_saved.size(); ++i) {
			CUserEventTable::GetRow(i) = m_saved[i];
		}
	}

	// The recorder with its output file, quoted for a command template.
	std::string RecorderCommand(const std::string& outName) const
	{
		// Single quotes keep each path one argument even if the temporary folder has a blank in
		// its name. A single quote inside the path would end the quoting early.
		return "'" + m_recorder + "' '" + m_dir.File(outName) + "'";
	}

	void SetCoreCommand(CUserEventTable::EventType event, const std::string& command, bool enabled = true)
	{
		// Writes straight into the shared table and touches the core half of the row only; a test
		// that needs the gui half sets it on its own.
		CUserEventRow& row = CUserEventTable::GetRow(event);
		row.coreEnabled = enabled;
		row.coreCommand = wxString::FromUTF8(command.c_str());
	}

	bool WaitForFile(const std::string& path)
	{
		// The recorder moves its finished temporary file into place as its last step, so once the
		// path exists its contents are complete and can be compared at once.
		return m_loop.PumpUntil([&path] { return PathExists(path); });
	}

	// Members are destroyed in reverse order, so the folder with the scripts and their output
	// outlives the loop.
	TempDir m_dir;
	EventLoopFixture m_loop;
	std::string m_recorder;

private:
	std::vector<CUserEventRow> m_saved;
};

TEST(CommandLineSplit, QuotesEscapesAndBlanks)
{
	struct Case {
		const char* command;
		std::vector<std::string> arguments;
	};
	// Tabs and line breaks separate like blanks, and a blank command gives no arguments at all,
	// while a pair of empty quotes gives an empty one. Backslash escapes outside quotes and inside
	// double quotes but is plain text inside single quotes. Touching pieces join: x"y z"'w'
	// becomes xy zw. An unclosed quote runs to the end, and a backslash at the very end stays.
	const Case cases[] = {
		{ "a b \t c", { "a", "b", "c" } },
		{ "  ", {} },
		{ "", {} },
		{ "\"a b\" c", { "a b", "c" } },
		{ "'a \"b\"' c", { "a \"b\"", "c" } },
		{ "a\\ b", { "a b" } },
		{ "\"a\\\"b\\\\\"", { "a\"b\\" } },
		{ "'a\\b'", { "a\\b" } },
		{ "x\"y z\"'w'", { "xy zw" } },
		{ "\"\" ''", { "", "" } },
		{ "cmd \"open end", { "cmd", "open end" } },
		{ "tail\\", { "tail\\" } },
		{ "line\nbreak", { "line", "break" } },
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.arguments, ToVector(SplitCommandLine(wxString::FromUTF8(c.command)))) << c.command;
	}
}

TEST(UserEventArguments, PlaceholdersFillEachArgument)
{
	CUserEventFile file;
	file.fullPath = CFilePath(wxT("/data/in/My File.avi"));
	file.name = CFilePath(wxT("My File.avi"));
	// The hash is given in mixed case, while the expected %HASH text is all upper case, so the
	// output does not depend on how the input was written.
	ASSERT_TRUE(file.hash.Decode(wxT("0123456789abcdef0123456789ABCDEF")));
	// Larger than 4294967295, so a size squeezed through 32 bits would show up as a different
	// number.
	file.size = 10000000000ULL;
	file.activeSeconds = 5;
	const UserEventValues values = GetUserEventValues(CUserEventTable::DownloadCompleted, file);

	// The template is split before the values go in. That is why the unquoted %NAME yields the
	// single argument My File.avi despite its blank, and why both uses in --twice are filled
	// inside one argument.
	EXPECT_EQ((std::vector<std::string>{ "notify", "My File.avi", "--twice=My File.avi/My File.avi",
				  "/data/in/My File.avi", "0123456789ABCDEF0123456789ABCDEF", "10000000000", "05 secs" }),
		ToVector(BuildUserEventArguments(
			wxT("notify %NAME --twice=%NAME/%NAME \"%FILE\" %HASH %SIZE %DLACTIVETIME"), values)));

	// An error on completion knows the path only; other placeholders stay.
	const UserEventValues errorValues = GetUserEventValues(CUserEventTable::ErrorOnCompletion, file);
	// The name is set in the same file object, yet %NAME is left as it stands: the event decides
	// which placeholders have a value, not the data at hand.
	EXPECT_EQ((std::vector<std::string>{ "/data/in/My File.avi", "%NAME" }),
		ToVector(BuildUserEventArguments(wxT("%FILE %NAME"), errorValues)));

	// Events without a file carry one text, and the event picks the placeholder it fills: %SENDER
	// for a chat session, %PARTITION for lack of disk space.
	EXPECT_EQ((std::vector<std::string>{ "chat", "from=Bob" }),
		ToVector(BuildUserEventArguments(wxT("chat from=%SENDER"),
			GetUserEventValues(CUserEventTable::NewChatSession, wxT("Bob")))));
	EXPECT_EQ((std::vector<std::string>{ "Temporary partition" }),
		ToVector(BuildUserEventArguments(wxT("%PARTITION"),
			GetUserEventValues(CUserEventTable::OutOfDiskSpace, wxT("Temporary partition")))));
}

TEST(UserEventArguments, HostileValuesStayOneArgumentWithoutControls)
{
	struct Case {
		const char* name;
		const char* expected;
	};
	// Shell syntax, quotes and backslashes come through unchanged, while control characters are
	// dropped. In the colour row the escape byte goes but the printable [31m stays. The row after
	// it holds U+0085 and U+2028 in UTF-8, which break lines too. A \x escape in C++ takes all hex
	// digits behind it, so a new row must not put a digit or a letter from a to f right after one.
	const Case cases[] = {
		{ ";rm -rf ~", ";rm -rf ~" },
		{ "$(id)", "$(id)" },
		{ "-x", "-x" },
		{ "a \"b\" 'c' \\d", "a \"b\" 'c' \\d" },
		{ "line\nbreak\r\tand\x1b[31mcolour\x7f", "linebreakand[31mcolour" },
		{ "nul\xc2\x85next\xe2\x80\xa8sep", "nulnextsep" },
		// A value is never searched for placeholders itself.
		{ "%SIZE%HASH.txt", "%SIZE%HASH.txt" },
	};
	for (const Case& c : cases) {
		CUserEventFile file;
		file.name = CFilePath(wxString::FromUTF8(c.name));
		// A size other than zero, so that a second round of filling would turn the %SIZE in the
		// last name into a visible 7.
		file.size = 7;
		const wxArrayString arguments =
			BuildUserEventArguments(wxT("prog %NAME"), GetUserEventValues(CUserEventTable::DownloadCompleted, file));
		EXPECT_EQ((std::vector<std::string>{ "prog", c.expected }), ToVector(arguments)) << c.name;
	}
}

TEST_F(UserEventsTest, CommandRunsWithHostileNameAsOneArgument)
{
	// Either touch in the name below would create this file if a shell ever interpreted the name,
	// so its absence at the end is the proof.
	const std::string pwned = m_dir.File("pwned");
	CUserEventFile file;
	// The line break before -x tests two things at once: it must neither split the argument nor
	// reach the program.
	file.name = CFilePath(wxString::FromUTF8(("x;touch " + pwned + ";$(touch " + pwned + ") 'q' \"q\"\n-x").c_str()));
	file.fullPath = CFilePath(m_dir.Path() + wxT("/done/") + file.name.GetFileSystemName());
	file.size = 42;
	SetCoreCommand(CUserEventTable::DownloadCompleted, RecorderCommand("core.txt") + " --name=%NAME \"%FILE\" %SIZE");
	CUserEventRow& row = CUserEventTable::GetRow(CUserEventTable::DownloadCompleted);
	// With both halves enabled, one event starts two programs. Each gets its own output file,
	// because they run side by side in no fixed order.
	row.guiEnabled = true;
	row.guiCommand = wxString::FromUTF8((RecorderCommand("gui.txt") + " %NAME").c_str());

	LogCapture log;
	RunUserEventCommands(CUserEventTable::DownloadCompleted, file);

	ASSERT_TRUE(WaitForFile(m_dir.File("core.txt")));
	ASSERT_TRUE(WaitForFile(m_dir.File("gui.txt")));
	// The same name without its line break, so the q in double quotes is followed directly by -x.
	const std::string name = "x;touch " + pwned + ";$(touch " + pwned + ") 'q' \"q\"-x";
	// The recorder shifts its output path away, leaving three lines: the unquoted --name argument,
	// the full path and the size. The line break is gone from the path as well.
	EXPECT_EQ("--name=" + name + "\n" + m_dir.Path() + "/done/" + name + "\n42\n", ReadFileBytes(m_dir.File("core.txt")));
	EXPECT_EQ(name + "\n", ReadFileBytes(m_dir.File("gui.txt")));
	EXPECT_FALSE(PathExists(pwned));

	// The watchers log the ends with the commands as configured.
	const wxString ending = wxT("' has finished with status code '0'.");
	// The log shows the template with %NAME unfilled, so the row's own text is what to look for.
	// Waiting for both ends also keeps a watcher from reporting after this test's log and loop are
	// gone.
	ASSERT_TRUE(m_loop.PumpUntil([&log, &row] {
		return log.Contains(wxT("Command '") + row.coreCommand + wxT("' with pid '")) &&
			log.Contains(wxT("Command '") + row.guiCommand + wxT("' with pid '"));
	}));
	EXPECT_TRUE(log.Contains(ending));
}

TEST_F(UserEventsTest, TextEventsFillTheirPlaceholder)
{
	// The placeholder stands unquoted, so a value containing blanks would come out as several
	// lines if it were split after filling.
	SetCoreCommand(CUserEventTable::NewChatSession, RecorderCommand("chat.txt") + " %SENDER");
	SetCoreCommand(CUserEventTable::OutOfDiskSpace, RecorderCommand("space.txt") + " %PARTITION");
	LogCapture log;
	RunUserEventCommands(CUserEventTable::NewChatSession, wxString(wxT("$(id) `id`")));
	RunUserEventCommands(CUserEventTable::OutOfDiskSpace, wxString(wxT("Temporary partition")));
	ASSERT_TRUE(WaitForFile(m_dir.File("chat.txt")));
	ASSERT_TRUE(WaitForFile(m_dir.File("space.txt")));
	EXPECT_EQ("$(id) `id`\n", ReadFileBytes(m_dir.File("chat.txt")));
	EXPECT_EQ("Temporary partition\n", ReadFileBytes(m_dir.File("space.txt")));
	// Both watchers are done before the next test.
	EXPECT_TRUE(m_loop.PumpUntil([&log] { return log.GetText().Freq(wxT('\n')) >= 2; }));
}

TEST_F(UserEventsTest, MissingProgramIsLoggedWithTheEventName)
{
	struct Case {
		std::string command;
		wxString logged;
	};
	// Written without the chmod of WriteScript: the file exists and has a valid first line, but
	// may not be executed.
	const std::string noExec = m_dir.File("not-executable.sh");
	WriteFileBytes(noExec, "#!/bin/sh\n");
	// The second column is the command after splitting and filling, joined with blanks. So %NAME
	// appears as a.txt, the quotes around the path are gone, and an empty program name followed by
	// arg is logged as a blank and arg.
	const Case cases[] = {
		{ "/nonexistent/program %NAME", wxT("/nonexistent/program a.txt") },
		{ "tolvo-no-such-program-anywhere", wxT("tolvo-no-such-program-anywhere") },
		{ "'" + noExec + "'", wxString::FromUTF8(noExec.c_str()) },
		{ "'' arg", wxT(" arg") },
	};
	for (const Case& c : cases) {
		CUserEventFile file;
		file.name = CFilePath(wxT("a.txt"));
		SetCoreCommand(CUserEventTable::DownloadCompleted, c.command);
		// A fresh capture for each row, so a message from an earlier row cannot satisfy the check.
		LogCapture log;
		RunUserEventCommands(CUserEventTable::DownloadCompleted, file);
		EXPECT_TRUE(log.Contains(wxT("Failed to execute command `") + c.logged + wxT("' on `Download completed' event.")))
			<< c.command << ": " << log.GetText();
	}
}

TEST_F(UserEventsTest, BlankOrDisabledCommandsRunNothing)
{
	// Three ways to run nothing: enabled but blank here, then a gui command and a core command
	// that would work but are disabled.
	SetCoreCommand(CUserEventTable::DownloadCompleted, "  ");
	CUserEventRow& row = CUserEventTable::GetRow(CUserEventTable::DownloadCompleted);
	row.guiEnabled = false;
	row.guiCommand = wxString::FromUTF8(RecorderCommand("gui.txt").c_str());
	SetCoreCommand(CUserEventTable::ErrorOnCompletion, RecorderCommand("error.txt"), false);

	LogCapture log;
	RunUserEventCommands(CUserEventTable::DownloadCompleted, CUserEventFile());
	RunUserEventCommands(CUserEventTable::ErrorOnCompletion, CUserEventFile());
	// There is no event to wait for when nothing should happen, so the loop runs for a fixed time
	// in which a wrongly started program could leave its file.
	m_loop.PumpFor(200);
	// An empty log also means that the blank command was skipped quietly and not reported as a
	// failed start.
	EXPECT_TRUE(log.GetText().empty()) << log.GetText();
	EXPECT_FALSE(PathExists(m_dir.File("gui.txt")));
	EXPECT_FALSE(PathExists(m_dir.File("error.txt")));
}

// ---- the web interface

class WebInterfaceTest : public UserEventsTest {
protected:
	// A stand-in web interface: records its arguments, then runs until it
	// gets the terminate signal (or ignores it).
	std::string WriteWebStandIn(bool ignoreTerminate)
	{
		const std::string path = m_dir.File("tolvoweb");
		// The trap is set before the argument file appears, so a test that has seen the file can
		// send the signal knowing how it will be met. The sleep is short because a shell runs its
		// trap only after the current command has ended.
		WriteScript(path, std::string(ignoreTerminate ? "trap '' TERM\n" : "trap 'exit 0' TERM\n") +
				"out=\"$(dirname \"$0\")/web-args.txt\"\n"
				"printf '%s\\n' \"$@\" > \"$out.tmp\"; mv \"$out.tmp\" \"$out\"\n"
				"while :; do sleep 0.05; done\n");
		return path;
	}

	// The pid ran and has been collected by its watcher.
	bool WaitForEnd(LogCapture& log, long pid)
	{
		// The quotes around the number are part of the search text, so pid 12 does not match the
		// line of pid 123.
		const wxString ended = wxString::Format(wxT("' with pid '%ld' has finished"), pid);
		return m_loop.PumpUntil([&log, &ended] { return log.Contains(ended); });
	}

	// The folder name holds a blank to show that the path reaches the program as one argument. The
	// file itself is never created.
	CFilePath ConfigFile() const { return CFilePath(m_dir.Path() + wxT("/cfg dir/tolvo.conf")); }
};

TEST_F(WebInterfaceTest, StartsWithTheConfigFileAndEndsOnTerminate)
{
	const std::string program = WriteWebStandIn(false);
	int32_t pid = 0;
	LogCapture log;
	ASSERT_TRUE(StartWebInterfaceProcess(wxString::FromUTF8(program.c_str()), ConfigFile(), &pid));
	// Must stop the test here: a signal sent to pid 0 or below would go to a whole group of
	// processes.
	ASSERT_GT(pid, 0);
	EXPECT_TRUE(log.Contains(wxString::Format(wxT("web server running on pid %d"), pid)));
	ASSERT_TRUE(WaitForFile(m_dir.File("web-args.txt")));
	EXPECT_EQ("--tolvo-config-file=" + m_dir.Path() + "/cfg dir/tolvo.conf\n", ReadFileBytes(m_dir.File("web-args.txt")));

	// EndWebInterfaceProcess sets its argument to 0, so the number is kept for the log checks that
	// follow.
	const long started = pid;
	EndWebInterfaceProcess(pid);
	EXPECT_EQ(0, pid);
	EXPECT_TRUE(log.Contains(wxString::Format(wxT("Terminating tolvoweb instance with pid '%ld' ..."), started)));
	EXPECT_FALSE(log.Contains(wxT("Killing tolvoweb instance")));
	EXPECT_TRUE(WaitForEnd(log, started));
}

TEST_F(WebInterfaceTest, IgnoringTerminateGetsKilled)
{
	const std::string program = WriteWebStandIn(true);
	int32_t pid = 0;
	LogCapture log;
	ASSERT_TRUE(StartWebInterfaceProcess(wxString::FromUTF8(program.c_str()), ConfigFile(), &pid));
	// Without this wait the signal could arrive before the trap is set and end the script, and
	// there would be nothing left to kill.
	ASSERT_TRUE(WaitForFile(m_dir.File("web-args.txt")));

	const long started = pid;
	// The script survives the terminate signal, so the second step has to end it with the kill
	// signal, which no program can ignore.
	EndWebInterfaceProcess(pid, 300);
	EXPECT_TRUE(log.Contains(wxString::Format(wxT("Terminating tolvoweb instance with pid '%ld' ..."), started)));
	EXPECT_TRUE(log.Contains(wxString::Format(wxT("Killing tolvoweb instance with pid '%ld' ..."), started)));
	EXPECT_FALSE(log.Contains(wxT("Failed\n")));
	EXPECT_TRUE(WaitForEnd(log, started));
}

TEST_F(WebInterfaceTest, EndingByItselfClearsThePidSoExitSendsNothing)
{
	const std::string program = m_dir.File("tolvoweb");
	WriteScript(program, "exit 3\n");
	int32_t pid = 0;
	LogCapture log;
	ASSERT_TRUE(StartWebInterfaceProcess(wxString::FromUTF8(program.c_str()), ConfigFile(), &pid));
	const long started = pid;
	// The watcher clears the variable through the pointer given at the start, while the loop is
	// pumped. The variable must therefore live as long as the process is watched.
	ASSERT_TRUE(m_loop.PumpUntil([&pid] { return pid == 0; }));
	EXPECT_TRUE(log.Contains(wxString::Format(wxT("with pid '%ld' has finished with status code '3'."), started)));

	// With pid 0 the call must send nothing, since the old number may belong to another process by
	// now.
	EndWebInterfaceProcess(pid);
	EXPECT_FALSE(log.Contains(wxT("Terminating tolvoweb instance")));
}

TEST_F(WebInterfaceTest, MissingProgramIsNotStarted)
{
	// Starts at a value other than 0, so the check below shows that a failed start resets the pid
	// too.
	int32_t pid = 5;
	EXPECT_FALSE(StartWebInterfaceProcess(wxString::FromUTF8(m_dir.File("no-tolvoweb").c_str()), ConfigFile(), &pid));
	EXPECT_EQ(0, pid);
}

TEST_F(WebInterfaceTest, GonePidFailsBothSignals)
{
	// A pid that was just collected is free.
	const pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		::_exit(0);
	}
	// Collecting the child removes its last trace. Until then it would still exist as a zombie and
	// accept signals without an error.
	ASSERT_EQ(child, ::waitpid(child, nullptr, 0));

	int32_t pid = child;
	LogCapture log;
	// Both signals fail here, so the call goes on from terminating to killing, logs the failure
	// and still clears the pid.
	EndWebInterfaceProcess(pid);
	EXPECT_EQ(0, pid);
	EXPECT_TRUE(log.Contains(wxString::Format(wxT("Killing tolvoweb instance with pid '%ld' ..."), long(child))));
	EXPECT_TRUE(log.Contains(wxT("Failed")));
}

} // namespace
