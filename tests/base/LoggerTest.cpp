/*
 * Drives the logger through a real file and reads that file back, so the checks cover what
 * actually gets written. Most tests use the fixture's logger and compare lines through ExpectLine;
 * where rounds need fresh state, they make a local logger. The verbose switch is static and so
 * shared by the whole process, which is why the fixture saves and restores it. Other tests follow
 * lines along further routes: to the GUI sink and standard output, from a worker thread through
 * pending events, back out through a reader, and in from the wxWidgets log target.
 */
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/log.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/Logger.h"
#include "base/Preferences.h"
#include "support/TempDir.h"

namespace {

// Each test logs into a logger of its own, with a log file in a fresh folder.
class LoggerTest : public ::testing::Test {
protected:
	void SetUp() override { m_verbose = CPreferenceStore::VerboseDebug; }
	void TearDown() override { CPreferenceStore::VerboseDebug = m_verbose; }

	wxString LogPath() const { return wxString::FromUTF8(m_dir.File("logfile")); }

	bool Open() { return m_logger.OpenLogFile(LogPath()); }

	// Reads the file afresh on each call; a file that cannot be opened gives an empty string.
	// Tests call this while the logger still has the file open, so a line must have reached the
	// file by the time LogLine returns on the main thread.
	std::string FileText() const
	{
		std::ifstream in(m_dir.File("logfile"), std::ios::binary);
		std::stringstream text;
		text << in.rdbuf();
		return text.str();
	}

	std::vector<std::string> FileLines() const
	{
		std::vector<std::string> lines;
		std::istringstream in(FileText());
		for (std::string line; std::getline(in, line);) {
			lines.push_back(line);
		}
		return lines;
	}

	// Appends raw bytes to the log file behind the logger's back.
	void AppendRaw(const char* bytes) const
	{
		// Append mode puts the bytes at the current end of the file, whatever position the logger
		// itself has reached.
		std::FILE* f = std::fopen(m_dir.File("logfile").c_str(), "ab");
		ASSERT_NE(nullptr, f);
		std::fputs(bytes, f);
		std::fclose(f);
	}

	// Declared before the logger and therefore destroyed after it, so the folder object outlives
	// the logger that writes there.
	tolvo_test::TempDir m_dir;
	CLogger m_logger;
	bool m_verbose = false;
};

// Marker, "YYYY-MM-DD HH:MM:SS: " and the text.
void ExpectLine(const std::string& line, char marker, const std::string& text)
{
	static const std::regex form("^[ !.][0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}: (.*)$");
	std::smatch m;
	// A failed match leaves this helper at once, so the capture group below is read only when it
	// exists. The test that called it carries on.
	ASSERT_TRUE(std::regex_match(line, m, form)) << line;
	EXPECT_EQ(marker, line[0]) << line;
	EXPECT_EQ(text, m[1].str()) << line;
}

TEST_F(LoggerTest, LinesAreMarkedAndStamped)
{
	ASSERT_TRUE(Open());
	// Trailing blanks, tabs and line feeds are trimmed before the line is written.
	m_logger.LogLine(LOGCAT_NONE, false, wxT("normal  \t\n"), false, true);
	m_logger.LogLine(LOGCAT_NONE, true, wxT("critical"), false, true);
	// Critical and hidden together: the hidden mark '.' wins over '!'.
	m_logger.LogLine(LOGCAT_NONE, true, wxT("hidden"), false, false);
	m_logger.LogLine(LOGCAT_NONE, true, wxT("first\n\nsecond"), false, true);
	m_logger.LogLine(LOGCAT_NONE, false, wxT("  \n "), false, true);
	m_logger.LogLine(LOGCAT_NONE, false, wxString::FromUTF8("caf\xc3\xa9"), false, true);
	// A character without a UTF-8 form must not spoil the file.
	wxString lone = wxT("x");
	// 0xD801 is half of a surrogate pair, which UTF-8 cannot carry. It comes out as one question
	// mark and the letters around it survive.
	lone += wxUniChar(0xD801);
	m_logger.LogLine(LOGCAT_NONE, false, lone + wxT("y"), false, true);

	const std::vector<std::string> lines = FileLines();
	// Seven calls give eight lines: the text with line feeds becomes two, each with its own marker
	// and stamp, and the empty line between them is dropped.
	ASSERT_EQ(8u, lines.size()) << FileText();
	ExpectLine(lines[0], ' ', "normal");
	ExpectLine(lines[1], '!', "critical");
	ExpectLine(lines[2], '.', "hidden");
	ExpectLine(lines[3], '!', "first");
	ExpectLine(lines[4], '!', "second");
	// An empty text is a lone blank, without marker or stamp.
	EXPECT_EQ(" ", lines[5]);
	ExpectLine(lines[6], ' ', "caf\xc3\xa9");
	ExpectLine(lines[7], ' ', "x?y");
	EXPECT_EQ(8u, m_logger.GetLineCount());
}

TEST_F(LoggerTest, DebugCategoriesAreFiltered)
{
	struct Case {
		const char* name;
		int category;
		bool critical;
		bool categoryOn;
		bool verbose;
		const char* written; // nullptr: dropped
	};
	// A critical line is written whatever the switches say. A normal line with a category needs
	// both that category and the verbose switch. A number without a category has no name to put in
	// front, so its critical line is just "x".
	const Case cases[] = {
		{"critical in a category that is off", LOGCAT_CFILE, true, false, false, "CFile: x"},
		{"enabled but verbose off", LOGCAT_CFILE, false, true, false, nullptr},
		{"verbose but category off", LOGCAT_CFILE, false, false, true, nullptr},
		{"enabled and verbose", LOGCAT_SAM_SESSION, false, true, true, "Sam session: x"},
		{"unknown category", LOGCAT_COUNT, false, true, true, nullptr},
		{"unknown category, critical", LOGCAT_COUNT, true, false, false, "x"},
		{"negative category", -5, false, true, true, nullptr},
		{"normal line", LOGCAT_NONE, false, false, false, "x"},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		// A new logger for each case keeps category switches from carrying over, and opening the
		// file empties it, so only this case's line is counted.
		CLogger logger;
		// LOGCAT_COUNT does get passed on here, so the setter has to tolerate a number just past
		// the last category.
		if (c.category >= 0) {
			logger.SetCategoryEnabled(c.category, c.categoryOn);
		}
		CPreferenceStore::VerboseDebug = c.verbose;
		ASSERT_TRUE(logger.OpenLogFile(LogPath()));
		logger.LogLine(c.category, c.critical, wxT("x"), false, true);
		logger.CloseLogFile();

		const std::vector<std::string> lines = FileLines();
		if (c.written) {
			ASSERT_EQ(1u, lines.size());
			ExpectLine(lines[0], c.critical ? '!' : ' ', c.written);
		} else {
			EXPECT_TRUE(lines.empty());
		}
	}
}

TEST_F(LoggerTest, CategoryTable)
{
	EXPECT_EQ(wxString(wxT("General")), CLogger::GetCategoryName(LOGCAT_GENERAL));
	EXPECT_EQ(wxString(wxT("Universal Plug and Play")), CLogger::GetCategoryName(LOGCAT_UPNP));
	EXPECT_EQ(wxString(wxT("Crypto")), CLogger::GetCategoryName(LOGCAT_CRYPTO));
	EXPECT_TRUE(CLogger::GetCategoryName(LOGCAT_COUNT).empty());
	EXPECT_TRUE(CLogger::GetCategoryName(LOGCAT_NONE).empty());

	m_logger.SetCategoryEnabled(LOGCAT_HTTP, true);
	CPreferenceStore::VerboseDebug = true;
	EXPECT_TRUE(m_logger.IsEnabled(LOGCAT_HTTP));
	EXPECT_FALSE(m_logger.IsEnabled(LOGCAT_HASHER));
	EXPECT_FALSE(m_logger.IsEnabled(LOGCAT_NONE));
	EXPECT_FALSE(m_logger.IsEnabled(LOGCAT_COUNT));
	CPreferenceStore::VerboseDebug = false;
	EXPECT_FALSE(m_logger.IsEnabled(LOGCAT_HTTP));
	// The category keeps its own switch while verbose is off; IsEnabled combines the two,
	// IsCategoryEnabled looks at the category alone.
	EXPECT_TRUE(m_logger.IsCategoryEnabled(LOGCAT_HTTP));
}

TEST_F(LoggerTest, LinesBeforeOpenAreWrittenInOrder)
{
	AppendRaw("old content\n");
	m_logger.LogLine(LOGCAT_NONE, false, wxT("one"), false, true);
	// A failed open keeps the lines waiting.
	EXPECT_FALSE(m_logger.OpenLogFile(wxString::FromUTF8(m_dir.File("missing/logfile"))));
	EXPECT_TRUE(m_logger.GetLogFilePath().empty());
	m_logger.LogLine(LOGCAT_NONE, true, wxT("two"), false, true);

	ASSERT_TRUE(Open());
	EXPECT_EQ(LogPath(), m_logger.GetLogFilePath());
	m_logger.LogLine(LOGCAT_NONE, false, wxT("three"), false, true);

	// The old content is gone: the file starts from scratch.
	const std::vector<std::string> lines = FileLines();
	ASSERT_EQ(3u, lines.size()) << FileText();
	ExpectLine(lines[0], ' ', "one");
	ExpectLine(lines[1], '!', "two");
	ExpectLine(lines[2], ' ', "three");

	m_logger.CloseLogFile();
	EXPECT_TRUE(m_logger.GetLogFilePath().empty());
	// A line logged after the close no longer reaches the file, which stays at three lines.
	m_logger.LogLine(LOGCAT_NONE, false, wxT("four"), false, true);
	EXPECT_EQ(3u, FileLines().size());
}

TEST_F(LoggerTest, LinesGoToTheGuiSinkAndStandardOutput)
{
	std::vector<wxString> gui;
	// The sink refers to this local vector, so nothing may be logged through it once the test body
	// has ended.
	m_logger.SetGuiSink([&gui](const wxString& line) { gui.push_back(line); });

	testing::internal::CaptureStdout();
	m_logger.LogLine(LOGCAT_NONE, true, wxT("shown"), false, true);
	// The fourth argument sends this one line to standard output although echoing is still off;
	// the last one keeps it from the GUI and gives it the '.' marker.
	m_logger.LogLine(LOGCAT_NONE, false, wxT("not shown"), true, false);
	m_logger.SetEchoToStdout(true);
	m_logger.LogLine(LOGCAT_NONE, false, wxT("echoed"), false, true);
	const std::string out = testing::internal::GetCapturedStdout();

	ASSERT_EQ(2u, gui.size());
	EXPECT_TRUE(gui[0].StartsWith(wxT("!")));
	EXPECT_TRUE(gui[0].EndsWith(wxT(": shown\n")));
	EXPECT_TRUE(gui[1].EndsWith(wxT(": echoed\n")));

	std::istringstream lines(out);
	std::string line;
	ASSERT_TRUE(std::getline(lines, line));
	ExpectLine(line, '.', "not shown");
	ASSERT_TRUE(std::getline(lines, line));
	ExpectLine(line, ' ', "echoed");
	// The output ends here, which shows that the first line, logged before echoing was on, went to
	// the GUI alone.
	EXPECT_FALSE(std::getline(lines, line));
}

// A line logged on a worker thread waits for the main thread, with and
// without an application object to dispatch the event.
TEST_F(LoggerTest, WorkerLinesArriveWhenTheMainThreadProcessesThem)
{
	for (bool withApp : {true, false}) {
		SCOPED_TRACE(withApp ? "with application" : "without application");
		CLogger logger;
		ASSERT_TRUE(logger.OpenLogFile(LogPath()));

		wxAppConsole* app = wxAppConsole::GetInstance();
		if (!withApp) {
			wxAppConsole::SetInstance(nullptr);
		}
		std::thread worker([&logger] {
			logger.LogLine(LOGCAT_NONE, false, wxT("from worker"), false, true);
			logger.LogLine(LOGCAT_NONE, true, wxT("second"), false, true);
		});
		worker.join();

		// Both LogLine calls have returned by now, so a count of zero means that the lines are
		// waiting, not that the worker is late.
		EXPECT_EQ(0u, logger.GetLineCount());
		EXPECT_EQ("", FileText());

		// Runs on the main thread and delivers the queued lines in the order they were logged.
		logger.ProcessPendingEvents();
		// Put back before the assertions, since a failed one would leave the test with no
		// application object set.
		wxAppConsole::SetInstance(app);

		const std::vector<std::string> lines = FileLines();
		ASSERT_EQ(2u, lines.size());
		ExpectLine(lines[0], ' ', "from worker");
		ExpectLine(lines[1], '!', "second");
		EXPECT_EQ(2u, logger.GetLineCount());
	}
}

TEST_F(LoggerTest, AccessSkipsHiddenLinesAndFollowsTheFile)
{
	ASSERT_TRUE(Open());
	m_logger.LogLine(LOGCAT_NONE, false, wxT("a"), false, true);
	m_logger.LogLine(LOGCAT_NONE, false, wxT("hidden"), false, false);
	m_logger.LogLine(LOGCAT_NONE, true, wxT("b"), false, true);

	CLoggerAccess access(m_logger);
	ASSERT_TRUE(access.HasLine());
	EXPECT_TRUE(access.HasLine()); // stays ready until taken
	wxString line = access.TakeLine();
	EXPECT_TRUE(line.StartsWith(wxT(" ")));
	EXPECT_TRUE(line.EndsWith(wxT(": a\n")));
	// This overload also takes the line, and hands it over without the line feed that TakeLine
	// keeps. The hidden line between "a" and "b" is passed over.
	ASSERT_TRUE(access.HasLine(line));
	EXPECT_TRUE(line.StartsWith(wxT("!")));
	EXPECT_TRUE(line.EndsWith(wxT(": b")));
	EXPECT_FALSE(access.HasLine());

	// Lines written after the reader met the end are still found.
	m_logger.LogLine(LOGCAT_NONE, false, wxString::FromUTF8("caf\xc3\xa9"), false, true);
	ASSERT_TRUE(access.HasLine(line));
	EXPECT_TRUE(line.EndsWith(wxString::FromUTF8(": caf\xc3\xa9")));

	// A last line without its line feed is not ready yet.
	AppendRaw(" partial");
	// The reader has to hold on to the part it has seen: the next append supplies only the rest,
	// yet the whole line must come out.
	EXPECT_FALSE(access.HasLine());
	AppendRaw(" line\n");
	ASSERT_TRUE(access.HasLine(line));
	EXPECT_EQ(wxString(wxT(" partial line")), line);

	access.Reset();
	ASSERT_TRUE(access.HasLine(line));
	EXPECT_TRUE(line.EndsWith(wxT(": a")));
}

TEST_F(LoggerTest, AccessCollectsLinesLongerThanItsBuffer)
{
	ASSERT_TRUE(Open());
	// Marker and stamp add 22 characters, so the reader has to put together a line of 10022
	// characters.
	const wxString longText(wxT('x'), 10000);
	m_logger.LogLine(LOGCAT_NONE, false, longText, false, true);

	CLoggerAccess access(m_logger);
	wxString line;
	ASSERT_TRUE(access.HasLine(line));
	EXPECT_TRUE(line.EndsWith(wxT(": ") + longText));
}

TEST_F(LoggerTest, AccessWithoutLogFileHasNoLines)
{
	CLoggerAccess access(m_logger);
	EXPECT_FALSE(access.HasLine());
}

TEST_F(LoggerTest, ToolkitMessagesEnterThroughTheTarget)
{
	ASSERT_TRUE(Open());
	CLoggerTarget target(m_logger);
	// Only text is passed in, so the prefix alone makes this line critical; the same call without
	// it gives a normal line.
	target.DoLogString(_("WARNING: ") + wxT("disk nearly full"));
	target.DoLogString(wxT("plain message"));

	wxLog* previous = wxLog::SetActiveTarget(&target);
	wxLogError(wxT("broken %d"), 7);
	wxLogMessage(wxT("hello"));
	wxLogDebug(wxT("toolkit debugging"));
	// The target is a local object, so the previous one must be active again before this test
	// returns.
	wxLog::SetActiveTarget(previous);

	const std::vector<std::string> lines = FileLines();
	// Five messages give four lines: the wxLogDebug text is not written.
	ASSERT_EQ(4u, lines.size()) << FileText();
	ExpectLine(lines[0], '!', "WARNING: disk nearly full");
	ExpectLine(lines[1], ' ', "plain message");
	ExpectLine(lines[2], '!', "ERROR: broken 7");
	ExpectLine(lines[3], ' ', "hello");
}

} // namespace
