#include "base/Folders.h"

#include "base/Hash.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WxText.h"

#include <gtest/gtest.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/translation.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

using tolvo_test::TempDir;
using tolvo_test::Wx;

// Points $HOME at a fresh folder and makes the cached folders start over,
// with the executable folder taken from a temporary "bin" folder.
class FoldersTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		const char* home = getenv("HOME");
		m_hadHome = home != nullptr;
		if (m_hadHome) {
			m_savedHome = home;
		}
		setenv("HOME", m_home.Path().c_str(), 1);
		m_binDir = m_exe.File("bin");
		ASSERT_EQ(0, mkdir(m_binDir.c_str(), 0755));
		folders_detail::ResetCaches(Wx(m_binDir));
	}

	void TearDown() override
	{
		if (m_hadHome) {
			setenv("HOME", m_savedHome.c_str(), 1);
		} else {
			unsetenv("HOME");
		}
		folders_detail::ResetCaches();
	}

	std::string MarkerFile() const { return m_binDir + "/thisIsTolvoConfigDir"; }

	TempDir m_home;
	TempDir m_exe;
	std::string m_binDir;

private:
	bool m_hadHome = false;
	std::string m_savedHome;
};

void TouchFile(const std::string& path)
{
	std::ofstream(path).put('\n');
}

TEST_F(FoldersTest, ExecutableDirIsTheFolderOfTheRunningBinary)
{
	folders_detail::ResetCaches();
	const wxString dir = GetExecutableDir();
	ASSERT_FALSE(dir.empty());
	EXPECT_FALSE(wxFileName::IsPathSeparator(dir.Last()));
	EXPECT_TRUE(wxFileName::FileExists(JoinPaths(dir, wxT("tolvo_tests_base"))));
	EXPECT_EQ(JoinPaths(dir, wxT("thisIsTolvoConfigDir")), GetPortableMarkerPath().GetFileSystemName());
}

TEST_F(FoldersTest, MarkerFileMakesTheExecutableFolderTheConfigFolderForTheWholeRun)
{
	EXPECT_FALSE(IsPortableMode());
	TouchFile(MarkerFile());
	EXPECT_TRUE(IsPortableMode());
	EXPECT_EQ(Wx(m_binDir + "/"), GetConfigDir());

	// The answer stays for the run, also once the marker is gone; the
	// portable state itself is looked up afresh.
	ASSERT_EQ(0, unlink(MarkerFile().c_str()));
	EXPECT_FALSE(IsPortableMode());
	EXPECT_EQ(Wx(m_binDir + "/"), GetConfigDir());
	// Portable mode creates no folder in the home directory.
	EXPECT_FALSE(wxFileName::DirExists(Wx(m_home.File(".tolvo"))));
}

TEST_F(FoldersTest, MarkerMustBeAFile)
{
	ASSERT_EQ(0, mkdir(MarkerFile().c_str(), 0755));
	EXPECT_FALSE(IsPortableMode());
	EXPECT_EQ(Wx(m_home.File(".tolvo/")), GetConfigDir());
}

// The preferences dialog's switch: the marker is made readable by its
// owner only whatever the umask, switching twice either way is harmless,
// and a marker that cannot be made or removed is reported, not taken as
// done.
TEST_F(FoldersTest, PortableMarkerIsCreatedPrivateAndAFailureIsReported)
{
	tolvo_test::LogCapture log;
	const mode_t oldMask = umask(0);
	const bool created = SetPortableMarker(true);
	umask(oldMask);
	ASSERT_TRUE(created) << log.GetText();
	struct stat info;
	ASSERT_EQ(0, lstat(MarkerFile().c_str(), &info));
	EXPECT_TRUE(S_ISREG(info.st_mode));
	EXPECT_EQ(0600u, info.st_mode & 0777u);
	EXPECT_TRUE(IsPortableMode());
	EXPECT_TRUE(SetPortableMarker(true));
	EXPECT_TRUE(SetPortableMarker(false));
	EXPECT_FALSE(IsPortableMode());
	EXPECT_TRUE(SetPortableMarker(false));
	EXPECT_EQ(0u, log.Count()) << log.GetText();

	// A link in the marker's place (here to a file that does not exist) is
	// not followed: nothing is created behind it, and the user is told.
	const std::string target = m_exe.File("elsewhere");
	ASSERT_EQ(0, symlink(target.c_str(), MarkerFile().c_str()));
	EXPECT_FALSE(SetPortableMarker(true));
	EXPECT_FALSE(wxFileName::FileExists(Wx(target)));
	EXPECT_TRUE(log.HasLine(wxT("Error when creating the portable-mode marker (") + Wx(MarkerFile()) + wxT("): ")))
		<< log.GetText();
	// Switching off removes the link itself.
	EXPECT_TRUE(SetPortableMarker(false));
	EXPECT_NE(0, lstat(MarkerFile().c_str(), &info));

	// The program's folder is gone (the root user passes any permission).
	log.Clear();
	folders_detail::ResetCaches(Wx(m_exe.File("missing/bin")));
	EXPECT_FALSE(SetPortableMarker(true));
	EXPECT_TRUE(log.HasLine(wxT("Error when creating the portable-mode marker"))) << log.GetText();
	EXPECT_FALSE(IsPortableMode());
}

TEST_F(FoldersTest, DefaultConfigFolderIsCreatedPrivateInHomeAndCached)
{
	const std::string expected = m_home.File(".tolvo");
	EXPECT_EQ(Wx(expected + "/"), GetConfigDir());

	struct stat info;
	ASSERT_EQ(0, stat(expected.c_str(), &info));
	EXPECT_TRUE(S_ISDIR(info.st_mode));
	EXPECT_EQ(0700u, info.st_mode & 0777u);

	// Cached: neither a new home nor a marker that appears later changes it.
	TempDir otherHome;
	setenv("HOME", otherHome.Path().c_str(), 1);
	TouchFile(MarkerFile());
	EXPECT_EQ(Wx(expected + "/"), GetConfigDir());
}

TEST_F(FoldersTest, ExistingConfigFolderKeepsItsPermissions)
{
	const std::string dir = m_home.File(".tolvo");
	ASSERT_EQ(0, mkdir(dir.c_str(), 0750));
	ASSERT_EQ(0, chmod(dir.c_str(), 0750));
	EXPECT_EQ(Wx(dir + "/"), GetConfigDir());
	struct stat info;
	ASSERT_EQ(0, stat(dir.c_str(), &info));
	EXPECT_EQ(0750u, info.st_mode & 0777u);
}

// ---- languages -------------------------------------------------------------

struct ExpectedRow {
	const char* englishName;
	// The name stored in "/Pexil/Language" for the row.
	const char* canonicalName;
};

const ExpectedRow ExpectedLanguages[LanguageTableSize] = {
	{ "System default", "" }, { "Albanian", "sq_AL" }, { "Arabic", "ar" },
	{ "Asturian", "ast" }, { "Basque", "eu_ES" }, { "Bulgarian", "bg_BG" },
	{ "Catalan", "ca_ES" }, { "Chinese (Simplified)", "zh_CN" },
	{ "Chinese (Traditional)", "zh_TW" }, { "Croatian", "hr_HR" }, { "Czech", "cs_CZ" },
	{ "Danish", "da_DK" }, { "Dutch", "nl_NL" }, { "English (U.K.)", "en_GB" },
	{ "Estonian", "et_EE" }, { "Finnish", "fi_FI" }, { "French", "fr_FR" },
	{ "Galician", "gl_ES" }, { "German", "de_DE" }, { "Greek", "el_GR" },
	{ "Hebrew", "he_IL" }, { "Hungarian", "hu_HU" }, { "Italian", "it_IT" },
	{ "Italian (Swiss)", "it_CH" }, { "Japanese", "ja_JP" }, { "Korean", "ko_KR" },
	{ "Lithuanian", "lt_LT" }, { "Norwegian (Nynorsk)", "nn_NO" }, { "Polish", "pl_PL" },
	{ "Portuguese", "pt_PT" }, { "Portuguese (Brazilian)", "pt_BR" }, { "Russian", "ru_RU" },
	{ "Slovenian", "sl_SI" }, { "Spanish", "es_ES" }, { "Swedish", "sv_SE" },
	{ "Turkish", "tr_TR" }, { "Ukrainian", "uk_UA" },
};

TEST(LanguageTable, RowsKeepTheirNamesAndStoredLocaleNames)
{
	RegisterExtraLanguages();
	ASSERT_EQ(37u, g_languageTable.size());
	EXPECT_EQ(wxLANGUAGE_DEFAULT, g_languageTable[0].id);
	EXPECT_TRUE(g_languageTable[0].available);
	for (size_t row = 0; row < LanguageTableSize; ++row) {
		const LanguageTableRow& entry = g_languageTable[row];
		SCOPED_TRACE(ExpectedLanguages[row].englishName);
		EXPECT_EQ(Wx(ExpectedLanguages[row].englishName), entry.englishName);
		EXPECT_EQ(Wx(ExpectedLanguages[row].canonicalName), LanguageIdToName(entry.id));
		// A stored name leads back to the same row.
		EXPECT_EQ(entry.id, LanguageNameToId(LanguageIdToName(entry.id)));
		EXPECT_TRUE(entry.displayText.empty());
		if (row > 0) {
			EXPECT_FALSE(entry.available);
		}
	}
}

TEST(LanguageNames, LocaleNamesMapToIds)
{
	const struct {
		const char* name;
		int id;
	} cases[] = {
		{ "de_DE", wxLANGUAGE_GERMAN_GERMANY },
		// Only the part before the encoding and the modifier counts.
		{ "de_DE.UTF-8@euro", wxLANGUAGE_GERMAN_GERMANY },
		{ "de_DE@euro", wxLANGUAGE_GERMAN_GERMANY },
		{ "pt_BR.ISO-8859-1", wxLANGUAGE_PORTUGUESE_BRAZILIAN },
		// Generic Chinese is the traditional form.
		{ "zh", wxLANGUAGE_CHINESE_TRADITIONAL },
		{ "zh.UTF-8", wxLANGUAGE_CHINESE_TRADITIONAL },
		{ "zh_CN.GB2312", wxLANGUAGE_CHINESE_SIMPLIFIED },
		{ "zh_TW", wxLANGUAGE_CHINESE_TRADITIONAL },
		{ "ast", wxLANGUAGE_ASTURIAN },
		{ "", wxLANGUAGE_DEFAULT },
		{ ".UTF-8", wxLANGUAGE_DEFAULT },
		{ "@euro", wxLANGUAGE_DEFAULT },
		{ "xx_YY", wxLANGUAGE_DEFAULT },
	};
	for (const auto& c : cases) {
		EXPECT_EQ(c.id, LanguageNameToId(Wx(c.name))) << c.name;
	}
}

TEST(LanguageNames, SystemDefaultAndUnknownIdsHaveNoName)
{
	const char* saved = getenv("LANG");
	const std::string savedLang = saved ? saved : "";
	// The system default stays empty whatever the environment's language.
	setenv("LANG", "de_DE.UTF-8", 1);
	EXPECT_EQ(wxString(), LanguageIdToName(wxLANGUAGE_DEFAULT));
	if (saved) {
		setenv("LANG", savedLang.c_str(), 1);
	} else {
		unsetenv("LANG");
	}
	EXPECT_EQ(wxString(), LanguageIdToName(wxLANGUAGE_UNKNOWN));
	EXPECT_EQ(wxString(), LanguageIdToName(wxLANGUAGE_USER_DEFINED + 5000));
	EXPECT_EQ(wxString(), LanguageIdToName(-7));
}

TEST(LanguageNames, AsturianIsKnownAfterRegistration)
{
	RegisterExtraLanguages();
	// A second call has nothing left to add.
	EXPECT_FALSE(RegisterExtraLanguages());
	const wxLanguageInfo* info = wxLocale::FindLanguageInfo(wxT("ast"));
	ASSERT_NE(nullptr, info);
	EXPECT_EQ(g_languageTable[3].id, info->Language);
	EXPECT_EQ(wxLayout_LeftToRight, info->LayoutDirection);
}

// A message catalogue with one translation, in the binary .mo format.
std::string MakeCatalogue(const std::string& msgid, const std::string& msgstr)
{
	const std::vector<std::string> originals = { "", msgid };
	const std::vector<std::string> translations = { "Content-Type: text/plain; charset=UTF-8\n", msgstr };
	const uint32_t count = 2;
	const uint32_t originalTable = 28;
	const uint32_t translationTable = originalTable + 8 * count;
	uint32_t offset = translationTable + 8 * count;

	std::string header;
	std::string tables;
	std::string strings;
	auto put = [](std::string& to, uint32_t value) {
		for (int i = 0; i < 4; ++i) {
			to.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
		}
	};
	for (const auto* list : { &originals, &translations }) {
		for (const std::string& text : *list) {
			put(tables, static_cast<uint32_t>(text.size()));
			put(tables, offset + static_cast<uint32_t>(strings.size()));
			strings += text;
			strings.push_back('\0');
		}
	}
	for (uint32_t value : { 0x950412deu, 0u, count, originalTable, translationTable, 0u, offset }) {
		put(header, value);
	}
	return header + tables + strings;
}

TEST_F(FoldersTest, MissingCatalogueIsNoError)
{
	wxLogNull quiet;
	wxLocale locale;
	EXPECT_FALSE(InitLocaleCatalogs(locale, wxLANGUAGE_FRENCH_FRANCE));
}

TEST_F(FoldersTest, CatalogueNextToTheExecutableIsLoaded)
{
	const std::string dir = m_binDir + "/locale/fr/LC_MESSAGES";
	ASSERT_TRUE(wxFileName::Mkdir(Wx(dir), 0755, wxPATH_MKDIR_FULL));
	std::ofstream(dir + "/tolvo.mo", std::ios::binary) << MakeCatalogue("Shared files", "Fichiers partagés");

	wxLogNull quiet;
	wxLocale locale;
	EXPECT_TRUE(InitLocaleCatalogs(locale, wxLANGUAGE_FRENCH_FRANCE));
	EXPECT_EQ(wxString::FromUTF8("Fichiers partagés"), wxGetTranslation(wxT("Shared files"), wxT("tolvo")));
}

// ---- console password --------------------------------------------------------

// The prompt's result and everything it printed, for the given input.
struct PromptRun {
	wxString result;
	std::string output;
};

PromptRun RunPrompt(const std::string& input)
{
	PromptRun run;
	// fmemopen needs a non-empty buffer; a zero length gives an empty stream.
	std::string buffer = input.empty() ? std::string(1, '\0') : input;
	FILE* in = fmemopen(&buffer[0], input.size() ? input.size() : 1, "r");
	if (input.empty() && in) {
		fgetc(in);
	}
	char* outData = nullptr;
	size_t outSize = 0;
	FILE* out = open_memstream(&outData, &outSize);
	if (!in || !out) {
		ADD_FAILURE() << "cannot open memory streams";
		return run;
	}
	run.result = PromptConsolePassword(in, out);
	fclose(out);
	fclose(in);
	run.output.assign(outData, outSize);
	free(outData);
	return run;
}

wxString UpperHexMd5(const std::string& text)
{
	return CMD5Digest(text.data(), text.size()).GetHexText().Upper();
}

const char Prompt[] = "Enter password for vesk connection: \n";

TEST(ConsolePassword, LineBecomesUpperCaseMd5)
{
	const struct {
		const char* label;
		std::string input;
		std::string password;
	} cases[] = {
		{ "line", "secret\n", "secret" },
		{ "last line without line end", "secret", "secret" },
		{ "only the first line", "secret\nother\n", "secret" },
		{ "blanks count", " pass word \n", " pass word " },
		{ "UTF-8", "p\xc3\xa4ss\n", "p\xc3\xa4ss" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.label);
		const PromptRun run = RunPrompt(c.input);
		EXPECT_EQ(Prompt, run.output);
		EXPECT_EQ(32u, run.result.length());
		EXPECT_EQ(UpperHexMd5(c.password), run.result);
		EXPECT_NE(wxString::FromUTF8(c.password.c_str()), run.result);
	}
	EXPECT_EQ(wxT("5EBE2294ECD0E0F08EAB7690D2A6EE69"), RunPrompt("secret\n").result);
}

TEST(ConsolePassword, EmptyLinesRepeatThePrompt)
{
	const PromptRun run = RunPrompt("\n\nsecret\n");
	EXPECT_EQ(std::string(Prompt) + "No empty password allowed.\n" + Prompt
			+ "No empty password allowed.\n" + Prompt,
		run.output);
	EXPECT_EQ(UpperHexMd5("secret"), run.result);
}

TEST(ConsolePassword, EndOfInputGivesNoPassword)
{
	PromptRun run = RunPrompt("");
	EXPECT_EQ(std::string(Prompt) + "No password given.\n", run.output);
	EXPECT_TRUE(run.result.empty());

	run = RunPrompt("\n");
	EXPECT_EQ(std::string(Prompt) + "No empty password allowed.\n" + Prompt + "No password given.\n",
		run.output);
	EXPECT_TRUE(run.result.empty());
}

TEST(ConsolePassword, OverlongLineIsCutAndItsRestDropped)
{
	const std::string longLine(700, 'a');
	std::string buffer = longLine + "\nnext\n";
	FILE* in = fmemopen(&buffer[0], buffer.size(), "r");
	FILE* out = fopen("/dev/null", "w");
	ASSERT_NE(nullptr, in);
	ASSERT_NE(nullptr, out);
	EXPECT_EQ(UpperHexMd5(std::string(511, 'a')), PromptConsolePassword(in, out));
	// The tail of the long line does not leak into whatever reads next.
	char rest[16] = {};
	ASSERT_NE(nullptr, fgets(rest, sizeof(rest), in));
	EXPECT_STREQ("next\n", rest);
	fclose(out);
	fclose(in);
}

// A pseudo-terminal: the test types on the master side, the prompt reads the
// slave side as its terminal.
class PseudoTerminal {
public:
	PseudoTerminal()
	{
		m_master = posix_openpt(O_RDWR | O_NOCTTY);
		if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0) {
			return;
		}
		const char* name = ptsname(m_master);
		if (name) {
			m_slave = open(name, O_RDWR | O_NOCTTY);
		}
	}

	~PseudoTerminal()
	{
		if (m_slave >= 0) {
			close(m_slave);
		}
		if (m_master >= 0) {
			close(m_master);
		}
	}

	bool IsOk() const { return m_master >= 0 && m_slave >= 0; }
	int Slave() const { return m_slave; }

	bool EchoOn() const
	{
		struct termios state;
		return tcgetattr(m_slave, &state) == 0 && (state.c_lflag & ECHO) != 0;
	}

	void Type(const std::string& text) const
	{
		EXPECT_EQ(static_cast<ssize_t>(text.size()), write(m_master, text.data(), text.size()));
	}

	// Reads what the terminal shows until the text appears (true) or nothing
	// more arrives for a long while (false). Everything read is kept.
	bool WaitFor(const std::string& text)
	{
		for (int idle = 0; idle < 300 && m_shown.find(text) == std::string::npos; ++idle) {
			if (ReadSome(100)) {
				idle = 0;
			}
		}
		return m_shown.find(text) != std::string::npos;
	}

	// Takes whatever is waiting to be shown without blocking.
	void Drain()
	{
		while (ReadSome(0)) {
		}
	}

	const std::string& Shown() const { return m_shown; }

private:
	bool ReadSome(int waitMs)
	{
		struct pollfd pfd = { m_master, POLLIN, 0 };
		if (poll(&pfd, 1, waitMs) <= 0 || !(pfd.revents & POLLIN)) {
			return false;
		}
		char chunk[256];
		const ssize_t got = read(m_master, chunk, sizeof(chunk));
		if (got <= 0) {
			return false;
		}
		m_shown.append(chunk, static_cast<size_t>(got));
		return true;
	}

	int m_master = -1;
	int m_slave = -1;
	std::string m_shown;
};

TEST(ConsolePassword, TerminalDoesNotEchoThePasswordAndGetsEchoBack)
{
	PseudoTerminal tty;
	ASSERT_TRUE(tty.IsOk());
	ASSERT_TRUE(tty.EchoOn());
	FILE* terminal = fdopen(dup(tty.Slave()), "r+");
	ASSERT_NE(nullptr, terminal);

	bool echoWhilePrompting = true;
	std::thread typist([&] {
		if (tty.WaitFor("connection: ")) {
			echoWhilePrompting = tty.EchoOn();
			tty.Type("hunter2\n");
		} else {
			// Unblock the prompt so the test fails instead of hanging.
			tty.Type("\x04");
		}
	});
	const wxString result = PromptConsolePassword(terminal, terminal);
	typist.join();
	tty.Drain();

	EXPECT_EQ(UpperHexMd5("hunter2"), result);
	EXPECT_FALSE(echoWhilePrompting);
	EXPECT_TRUE(tty.EchoOn());
	EXPECT_EQ(std::string::npos, tty.Shown().find("hunter2")) << tty.Shown();
	fclose(terminal);
}

TEST(ConsolePassword, SignalDuringThePromptRestoresEcho)
{
	PseudoTerminal tty;
	ASSERT_TRUE(tty.IsOk());
	ASSERT_TRUE(tty.EchoOn());
	fflush(stdout);
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		FILE* terminal = fdopen(dup(tty.Slave()), "r+");
		if (terminal) {
			PromptConsolePassword(terminal, terminal);
		}
		_exit(0);
	}
	const bool prompted = tty.WaitFor("connection: ");
	const bool echoWhilePrompting = tty.EchoOn();
	kill(child, prompted ? SIGTERM : SIGKILL);
	int status = 0;
	ASSERT_EQ(child, waitpid(child, &status, 0));

	ASSERT_TRUE(prompted);
	EXPECT_FALSE(echoWhilePrompting);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(SIGTERM, WTERMSIG(status));
	EXPECT_TRUE(tty.EchoOn());
}

} // namespace
