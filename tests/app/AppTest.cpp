/*
 * Drives the application object through start-up, core ticks, signals and shutdown, and checks the
 * helpers around it: alert answers, window geometry, queued GUI log lines, link hand-over and
 * folder creation. The StartedApp fixture runs the real OnInit on a temporary configuration
 * folder, while a recording prompt answers the alerts and TestApp notes deletions and loop exits.
 * Log text is checked through a capture that must exist before the code that logs. The quit flag,
 * the logger's sink, g_app, the installed wxConfig and the CPreferenceStore values are shared by
 * the whole process, so the quit flag, the sink and the configuration are reset around use.
 */
#include "app/App.h"

#include "app/AppEvents.h"
#include "app/ThreadTimer.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/AICHHashTree.h"
#include "files/SHAHashSet.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/defs.h>
#include <wx/filefn.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

using tolvo_test::PermissionBits;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

// Collects the log lines meant for the GUI log while it lives.
class LogCapture {
public:
	LogCapture()
	{
		// The lambda keeps this object's address, so the capture must stay where it was built and
		// the destructor has to clear the sink. Clearing sets it to null rather than back to an
		// earlier sink, so captures cannot be nested.
		theLogger.SetGuiSink([this](const wxString& line) { m_text += line; });
	}
	~LogCapture() { theLogger.SetGuiSink(nullptr); }

	// Lines are joined exactly as they arrive, with no separator added, so a text can also match
	// across the border of two lines.
	bool Contains(const wxString& text) const { return m_text.Contains(text); }
	// Position of the text, or npos.
	size_t Find(const wxString& text) const
	{
		// wxString::Find reports a miss as a negative int. Mapping it to npos lets callers compare
		// positions as size_t, and since lines are appended as they arrive, a smaller position
		// means an earlier message.
		const int at = m_text.Find(text);
		return at == wxNOT_FOUND ? std::string::npos : static_cast<size_t>(at);
	}

private:
	wxString m_text;
};

struct Alert {
	wxString message;
	wxString title;
	int style;
};

// Records every alert and answers with a chosen button.
class RecordingPrompt : public CAlertPrompt {
public:
	// The same answer is given to all alerts until a test changes it. wxOK lets start-up carry on
	// past its notices.
	int answer = wxOK;
	std::vector<Alert> alerts;

	int ShowAlert(const wxString& message, const wxString& title, int style) override
	{
		alerts.push_back({message, title, style});
		return answer;
	}
};

// Replaces two hooks of the application so their effects can be counted. ExitMainLoop does not
// call the base version, because these tests call the handlers directly and have no running loop
// to leave.
class TestApp : public CdarnoApp {
public:
	int exitLoopCalls = 0;
	std::vector<std::string> deleted;

	void ExitMainLoop() override { ++exitLoopCalls; }

protected:
	// The name is copied into a std::string at the time of the call, so the vector keeps the order
	// of deletion even after the objects are gone.
	void OnDeletingCoreObject(const char* className) override { deleted.push_back(className); }
};

// A started application in a fresh configuration folder.
class StartedApp : public ::testing::Test {
protected:
	// A flag left over from an earlier test would make the first core tick shut the application
	// down.
	void SetUp() override { SetQuitRequested(false); }

	void TearDown() override
	{
		// The application goes first: it holds a pointer to m_prompt and may still use its
		// configuration, which is deleted last.
		m_app.reset();
		SetQuitRequested(false);
		// A start-up that stopped early leaves its configuration installed.
		delete wxConfigBase::Set(nullptr);
	}

	// The folder is not created here. A test that calls Start without making it first therefore
	// also exercises its creation.
	std::string ConfigDir() const { return m_dir.File("cfg"); }
	std::string ConfigFile(const std::string& name) const { return ConfigDir() + "/" + name; }

	// Runs the core start-up with the folder and the extra arguments.
	bool Start(const std::vector<std::string>& extra = {})
	{
		// unique_ptr::reset takes the new object before it deletes the old one, so two
		// applications would overlap if one were still held. A test that starts twice has to empty
		// m_app first.
		m_app.reset(new TestApp());
		// Must come before OnInit, which already raises alerts during start-up.
		m_app->SetAlertPrompt(&m_prompt);
		std::vector<std::string> args = {"tolvo", "--config-dir", ConfigDir()};
		args.insert(args.end(), extra.begin(), extra.end());
		// The strings are all stored before any pointer to them is taken. A growing vector moves
		// its strings, and the characters of a short one move with it, so pointers collected in
		// this loop could dangle.
		m_args.clear();
		for (const std::string& arg : args) {
			m_args.push_back(wxString::FromUTF8(arg.c_str()).ToStdWstring());
		}
		m_argv.clear();
		for (std::wstring& arg : m_args) {
			m_argv.push_back(&arg[0]);
		}
		// argv ends with a null entry that argc does not count: without extra arguments argc is 3
		// and m_argv holds 4 pointers. Both vectors are members, so the pointers stay valid for as
		// long as the application might use them.
		m_argv.push_back(nullptr);
		return m_app->OnInit(static_cast<int>(args.size()), m_argv.data());
	}

	bool HasAlertTitled(const wxString& title) const
	{
		for (const Alert& alert : m_prompt.alerts) {
			if (alert.title == title) {
				return true;
			}
		}
		return false;
	}

	TempDir m_dir;
	RecordingPrompt m_prompt;
	std::unique_ptr<TestApp> m_app;
	std::vector<std::wstring> m_args;
	std::vector<wxChar*> m_argv;
};

} // namespace

TEST(AlertPrompt, DefaultAnswers)
{
	struct Case {
		int style;
		int answer;
	};
	// With no default flag the affirmative button wins: wxYES_NO alone gives wxYES.
	// wxCANCEL_DEFAULT and wxNO_DEFAULT turn the answer to the other button.
	const Case cases[] = {
		{516, wxOK},
		{517, wxOK},
		{532, wxOK},
		{static_cast<int>(wxOK | wxCANCEL | wxCANCEL_DEFAULT), wxCANCEL},
		{wxYES_NO | wxICON_QUESTION, wxYES},
		{wxYES_NO | wxNO_DEFAULT, wxNO},
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.answer, CAlertPrompt::DefaultAnswer(c.style)) << c.style;
	}

	// Headless, the alert is logged and answered without waiting.
	LogCapture log;
	CConsoleAlertPrompt console;
	EXPECT_EQ(wxOK, console.ShowAlert(wxT("Folder missing"), wxT("Fatal error."), 516));
	EXPECT_TRUE(log.Contains(wxT("Fatal error.: Folder missing")));
}

TEST(Geometry, ParsesX11Geometry)
{
	// The area starts away from 0,0 so that a result which forgets to add the origin fails.
	const CScreenRect area{10, 20, 1920, 1080};
	struct Case {
		const wxChar* text;
		bool ok;
		CScreenRect window;
	};
	// The position is worked out from the full requested height, and 58 is taken off the height
	// separately. For "=1024x768-0-0" x is 10+1920-1024-1 = 905 and y is 20+1080-768-1 = 331,
	// while the height becomes 768-58 = 710. A negative offset counts from the far edge: "-5" with
	// width 800 gives x = 1124.
	const Case cases[] = {
		// The bottom right corner: 1 pixel inside, height less decoration.
		{wxT("=1024x768-0-0"), true, {10 + 1920 - 1024 - 1, 20 + 1080 - 768 - 1, 1024, 710}},
		{wxT("800X600"), true, {10, 20, 800, 542}},
		{wxT("800x600+5+7"), true, {15, 27, 800, 542}},
		{wxT("800x600-5+7"), true, {10 + 1920 - 5 - 800 - 1, 27, 800, 542}},
		{wxT("800x600+5"), true, {15, 20, 800, 542}},
		// Offsets follow only after "+" or "-".
		{wxT("800x600x5+7"), true, {10, 20, 800, 542}},
		// Only a width, a missing number, junk: the default size stays.
		{wxT("1024"), false, {}},
		{wxT("1024x"), false, {}},
		{wxT("x768"), false, {}},
		{wxT("800+600"), false, {}},
		{wxT("800xx600"), false, {}},
		{wxT("80a0x600"), false, {}},
		{wxT("99999999x600"), false, {}},
		{wxT(""), false, {}},
	};
	for (const Case& c : cases) {
		CScreenRect window;
		ASSERT_EQ(c.ok, ParseGeometry(c.text, area, window)) << c.text;
		// After a refused text the rectangle is not looked at, so these cases say nothing about
		// what it then holds.
		if (c.ok) {
			EXPECT_EQ(c.window.x, window.x) << c.text;
			EXPECT_EQ(c.window.y, window.y) << c.text;
			EXPECT_EQ(c.window.width, window.width) << c.text;
			EXPECT_EQ(c.window.height, window.height) << c.text;
		}
	}
}

TEST(GuiBase, TitleAndLinesQueuedUntilTheWindowExists)
{
	class TestGui : public CdarnoGuiBase {
	public:
		std::vector<wxString> shown;
		int InitGui(bool, const wxString&) override { return 0; }
		int ShowAlert(const wxString&, const wxString&, int) override { return wxOK; }
		const wxString& Title() const { return m_title; }

	protected:
		void ShowGuiLogLine(const wxString& line) override { shown.push_back(line); }
	};

	TestGui gui;
	EXPECT_EQ(wxT("Tolvo 2.3.2"), gui.Title());
	gui.AddGuiLogLine(wxT("one"));
	gui.AddGuiLogLine(wxT("two"));
	EXPECT_TRUE(gui.shown.empty());
	gui.SetMainWindow(reinterpret_cast<CdarnoDlg*>(&gui));
	gui.AddGuiLogLine(wxT("three"));
	// The lines are compared after the third one was added. This pins their order, but not whether
	// the queue is emptied by SetMainWindow or by the next line.
	EXPECT_EQ((std::vector<wxString>{wxT("one"), wxT("two"), wxT("three")}), gui.shown);
}

TEST(AppObject, StateWordAndExitBeforeStartup)
{
	// Declared outside the inner block so that it also catches what the application logs while it
	// is destroyed. The block itself is needed for the later check that the destructor clears
	// g_app.
	LogCapture log;
	{
		TestApp app;
		EXPECT_EQ(&app, g_app);
		EXPECT_EQ(APP_STATE_STARTING, app.GetState());
		EXPECT_NE(nullptr, app.i2pConnectionManager);
		// The connection manager exists from construction on, whereas the queues are still null
		// until start-up creates them.
		EXPECT_EQ(nullptr, app.downloadQueue);

		// An exit before start-up finished logs none of its lines and finds
		// nothing to delete.
		app.OnExit();
		EXPECT_EQ(APP_STATE_STARTING, app.GetState());
		EXPECT_TRUE(app.deleted.empty());
	}
	EXPECT_EQ(nullptr, g_app);
	EXPECT_FALSE(log.Contains(wxT("Now, exiting main app...")));
	EXPECT_FALSE(log.Contains(wxT("Tolvo OnExit: Terminating core.")));
	EXPECT_FALSE(log.Contains(wxT("Tolvo shutdown completed.")));
}

TEST(AppObject, QuitSignalsSetTheFlagOnce)
{
	for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
		SetQuitRequested(false);
		// Needed again in each round, because a delivered signal puts its own handler back to the
		// default. Raising a signal without a handler would end the test process.
		InstallQuitSignalHandlers();
		// raise returns only after the handler has run in this thread, so the flag can be read
		// straight away without waiting.
		ASSERT_EQ(0, std::raise(signalNumber));
		EXPECT_TRUE(IsQuitRequested()) << signalNumber;
		// The next one of the same signal ends the process at once.
		struct sigaction current = {};
		// A null new action makes sigaction a pure query: it reports the current handler and
		// changes nothing.
		sigaction(signalNumber, nullptr, &current);
		EXPECT_EQ(SIG_DFL, current.sa_handler) << signalNumber;
	}
	SetQuitRequested(false);
}

TEST(AppObject, PortCheckReplacesAConflictingECPort)
{
	// ECPort is static and outlives the applications made here, so it is put back at the end. The
	// checks in between are all EXPECTs, which do not leave the function, so the restoring line is
	// reached even when one fails.
	const uint32_t savedPort = CPreferenceStore::ECPort;
	const uint16_t conflicts[] = {CPreferenceStore::I2PServerI2PTcpPort, CPreferenceStore::I2PServerI2PUdpPort};
	for (uint16_t conflict : conflicts) {
		TestApp app;
		LogCapture log;
		CPreferenceStore::ECPort = conflict;
		wxString errorText;
		EXPECT_FALSE(app.CheckPortsAndStartNetwork(errorText));
		// The replacement must differ from both network ports, not just from the one it collided
		// with, and must lie in 1024 to 65535.
		EXPECT_NE(conflict, CPreferenceStore::ECPort);
		EXPECT_GE(CPreferenceStore::ECPort, 1024u);
		EXPECT_LE(CPreferenceStore::ECPort, 65535u);
		EXPECT_NE(CPreferenceStore::I2PServerI2PTcpPort, CPreferenceStore::ECPort);
		EXPECT_NE(CPreferenceStore::I2PServerI2PUdpPort, CPreferenceStore::ECPort);
		EXPECT_TRUE(errorText.Contains(wxT("The EC port has been changed to avoid conflict")));
		EXPECT_TRUE(log.Contains(wxT("Network configuration failed!")));
		// The EC server is created all the same.
		EXPECT_NE(nullptr, app.ecServer);
	}

	TestApp app;
	// A port without a conflict is kept as it is and the call succeeds, in contrast to the rounds
	// above.
	CPreferenceStore::ECPort = 4712;
	wxString errorText;
	EXPECT_TRUE(app.CheckPortsAndStartNetwork(errorText));
	EXPECT_EQ(4712u, CPreferenceStore::ECPort);
	// Only the EC server's own outcome (off in the tests' settings).
	EXPECT_EQ(wxString(wxT("External connections disabled in config file\n")), errorText);
	CPreferenceStore::ECPort = savedPort;
}

TEST(AppEvents, HandlersAreBoundAndFreeWhatNobodyTakes)
{
	TestApp app;
	ASSERT_NE(nullptr, wxTheApp);

	// A hashing result for a download that is gone, and a new shared file
	// that no known-file list takes: both results are deleted (the
	// sanitizer's leak check would report them otherwise).
	CKnownFile gone;
	// wxQueueEvent takes over the event and merely queues it; the handlers run in
	// ProcessPendingEvents below. Therefore "gone", whose address the first event carries, has to
	// live until then. The third event has neither a file nor a result, which the handler must
	// cope with.
	wxQueueEvent(&app, new CHashingEvent(VESK_EVT_HASHING, &gone, new CKnownFile()));
	wxQueueEvent(&app, new CHashingEvent(VESK_EVT_HASHING, nullptr, new CKnownFile()));
	wxQueueEvent(&app, new CHashingEvent(VESK_EVT_HASHING, nullptr, nullptr));

	LogCapture log;
	wxQueueEvent(&app, new CVeskInternalEvent(VESK_EVT_SERVER_LOOKUP, nullptr, wxT("not a destination")));
	wxTheApp->ProcessPendingEvents();
	EXPECT_TRUE(log.Contains(wxT("Server hostname notified")));
}

TEST(AppEvents, CompleteAICHHashSetIsTakenOver)
{
	// Declared before the application so that the folder is still there when the application is
	// destroyed.
	TempDir folder;
	TestApp app;
	app.knownFiles = new CKnownFileList(wxString::FromUTF8(folder.Path().c_str()));
	uint8_t hashByte = 0;
	for (AICHSetStatus status : {AICH_HASHSETCOMPLETE, AICH_TRUSTED}) {
		// A file the known-file list holds (and deletes).
		CKnownFile* known = new CKnownFile();
		// The increment happens before use, so the first bytes are 1 and 2 and the other bytes are
		// zero. Different hashes keep the second file from being a duplicate of the first in the
		// list.
		uint8_t raw[16] = {++hashByte};
		known->SetFileHash(CMD4Digest(raw));
		known->SetFileSize(1000);
		ASSERT_TRUE(app.knownFiles->AddFile(known, false));
		CKnownFile& file = *known;
		CSHAHashSet* old = new CSHAHashSet(&file);
		old->SetStatus(AICH_VERIFIED);
		file.SetAICHHashset(old);

		CKnownFile* temporary = new CKnownFile();
		temporary->SetFileSize(1000);
		// The new set is built with the temporary file as its owner. When it is taken over, its
		// owner must be switched to the lasting file, or it would keep pointing at the temporary
		// one.
		CSHAHashSet* fresh = new CSHAHashSet(temporary);
		fresh->SetStatus(status);
		temporary->SetAICHHashset(fresh);

		CHashingEvent event(VESK_EVT_AICH_HASHING, &file, temporary, wxString(), 0, file.GetFileHash());
		// Called directly instead of through the queue, so the outcome can be checked at once. The
		// temporary file is handed over with the event and the test does not delete it.
		app.OnAICHHashingFinished(event);
		if (status == AICH_HASHSETCOMPLETE) {
			EXPECT_EQ(fresh, file.GetAICHHashset());
			EXPECT_EQ(&file, fresh->GetOwner());
		} else {
			// A set that is merely trusted does not replace the verified one: the old set stays,
			// still owned by the file.
			EXPECT_EQ(old, file.GetAICHHashset());
			EXPECT_EQ(&file, old->GetOwner());
		}
	}
}

TEST(AppEvents, InternalEventCloneOwnsItsText)
{
	// Long enough to need a buffer of its own on the heap, where two strings could share storage.
	// An event that crosses threads must not share it, so the buffer addresses are compared below
	// as well as the text.
	const wxString text(wxT("abcdefghijklmnopqrstuvwxyz"));
	int asker = 0;
	CVeskInternalEvent event(VESK_EVT_SOURCE_LOOKUP, &asker, text, 42);
	std::unique_ptr<wxEvent> copy(event.Clone());
	const CVeskInternalEvent& clone = static_cast<const CVeskInternalEvent&>(*copy);
	EXPECT_EQ(text, clone.GetText());
	EXPECT_NE(event.GetText().wx_str(), clone.GetText().wx_str());
	EXPECT_EQ(&asker, clone.GetAsker());
	EXPECT_EQ(42, clone.GetNumber());
	EXPECT_EQ(VESK_EVT_SOURCE_LOOKUP, clone.GetEventType());
}

// A configuration folder that others may read (the program's own folder in
// portable mode): the temporary and incoming folders made inside it are
// its owner's only, like the configuration itself; a folder the user put
// elsewhere is made as the umask says.
TEST_F(StartedApp, FoldersMadeInsideTheConfigurationFolderAreTheOwnersOnly)
{
	ASSERT_TRUE(wxMkdir(ConfigDir(), 0755));
	// The mode given to mkdir is reduced by the umask, so chmod sets 0755 exactly.
	ASSERT_EQ(0, chmod(ConfigDir().c_str(), 0755));
	const std::string outside = m_dir.File("downloads");
	{
		// The block closes the stream, so the settings are on disk before start-up reads them.
		std::ofstream conf(ConfigFile("tolvo.conf"));
		conf << "[Pexil]\nIncomingDir=" << outside << "\n";
	}
	// A known mask makes the expected mode certain: 0777 without 022 is 0755. The old mask is put
	// back before the ASSERT, which would otherwise leave the function with the mask changed.
	const mode_t oldMask = umask(022);
	const bool started = Start();
	umask(oldMask);
	ASSERT_TRUE(started);
	EXPECT_EQ(0755, PermissionBits(ConfigDir()));
	EXPECT_EQ(0700, PermissionBits(ConfigFile("Temp")));
	EXPECT_EQ(0755, PermissionBits(outside));
	m_app->OnExit();
}

// The links the lists copy: the plain link, the AICH link only for a hash
// set that can be trusted, the magnet link; a node that is not connected
// cannot be a source of its link and says so.
TEST_F(StartedApp, TheLinksOfAFileForTheLists)
{
	ASSERT_TRUE(Start());
	CKnownFile file;
	file.SetFileName(CFilePath(wxT("a b.iso")));
	file.SetFileSize(9728001);
	CMD4Digest hash;
	ASSERT_TRUE(hash.Decode(wxT("00112233445566778899aabbccddeeff")));
	file.SetFileHash(hash);
	// The space becomes %20 and the hash is written in upper case here, while the magnet link
	// writes the same hash in lower case.
	const wxString plain = wxT("ed2k://|file|a%20b.iso|9728001|00112233445566778899AABBCCDDEEFF|/");
	EXPECT_EQ(plain, m_app->BuildED2KLink(file));
	EXPECT_EQ(wxT("magnet:?dn=a%20b.iso&xt=urn:ed2k:00112233445566778899aabbccddeeff"
				  "&xt=urn:ed2khash:00112233445566778899aabbccddeeff&xl=9728001"),
		m_app->BuildMagnetLink(file));

	// Master hash bytes 1..20; its base32 text from Python's
	// base64.b32encode.
	uint8_t bytes[20];
	// 20 bytes are 160 bits, exactly 32 base32 characters, so no padding appears in the link. The
	// bytes 1, 2, 3 begin with the groups 00000 00100 00001 00000, which read AEBA.
	for (uint8_t i = 0; i < 20; ++i) {
		bytes[i] = static_cast<uint8_t>(i + 1);
	}
	struct Case {
		AICHSetStatus status;
		bool linked;
	};
	const Case cases[] = {{AICH_UNTRUSTED, false}, {AICH_TRUSTED, true}, {AICH_VERIFIED, true},
		{AICH_HASHSETCOMPLETE, true}, {AICH_ERROR, false}};
	for (const Case& each : cases) {
		SCOPED_TRACE(static_cast<int>(each.status));
		// The same file is used for all cases and its status is overwritten each time, so a
		// refused status must yield the plain link even right after an accepted one.
		file.GetAICHHashset()->SetMasterHash(CAICHHashValue(bytes), each.status);
		EXPECT_EQ(each.linked ? wxT("ed2k://|file|a%20b.iso|9728001|00112233445566778899AABBCCDDEEFF|h=AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU|/")
							  : plain,
			m_app->BuildED2KAICHLink(file));
	}

	LogCapture log;
	EXPECT_EQ(plain, m_app->BuildED2KLink(file, true, false, true));
	EXPECT_TRUE(log.Contains(wxT("WARNING: You can't add yourself as a source for an eD2k link while having a lowid.")));
	m_app->OnExit();
}

TEST_F(StartedApp, FirstStartQuitShutdownAndExitInOrder)
{
	LogCapture log;
	ASSERT_TRUE(Start());
	EXPECT_EQ(APP_STATE_RUNNING, m_app->GetState());
	for (const void* object : std::initializer_list<const void*>{m_app->statistics, m_app->clientList,
			m_app->friendList, m_app->searchList, m_app->knownFiles, m_app->canceledFiles, m_app->serverList,
			m_app->sharedFiles, m_app->clientCredits, m_app->downloadQueue, m_app->uploadQueue, m_app->ipFilter,
			m_app->ecServer, m_app->preferences, m_app->uploadBandwidthThrottler}) {
		EXPECT_NE(nullptr, object);
	}
	EXPECT_TRUE(wxDirExists(ConfigFile("Temp")));
	EXPECT_TRUE(wxDirExists(ConfigFile("Incoming")));
	EXPECT_EQ(0700, PermissionBits(ConfigDir()));

	// The first run of this version shows the notice once.
	ASSERT_EQ(1u, m_prompt.alerts.size());
	EXPECT_EQ(wxT("Info"), m_prompt.alerts[0].title);
	EXPECT_EQ(517, m_prompt.alerts[0].style);
	EXPECT_TRUE(m_prompt.alerts[0].message.StartsWith(wxT(" --- This is the first time you run tolvo 2.3.2 ---")));
	EXPECT_EQ("2.3.2\n", ReadFileBytes(ConfigFile("lastversion")));

	// A quit request without a window shuts the core down in the tick and
	// leaves the event loop; the queues are not processed any more.
	SetQuitRequested(true);
	CTimerEvent tick(ID_CORE_TIMER);
	// The tick is handed in directly, so the test does not depend on the timer firing.
	m_app->HandleCoreTick(tick);
	EXPECT_EQ(APP_STATE_SHUTTINGDOWN, m_app->GetState());
	EXPECT_EQ(1, m_app->exitLoopCalls);
	// A further tick after the shutdown must not leave the loop a second time, hence the count is
	// still 1.
	m_app->HandleCoreTick(tick);
	EXPECT_EQ(1, m_app->exitLoopCalls);
	ASSERT_TRUE(wxFileExists(ConfigFile("tolvo.conf.bak")));
	EXPECT_EQ(0600, PermissionBits(ConfigFile("tolvo.conf.bak")));

	m_app->OnExit();
	// The server connection manager is made by the network start.
	const std::vector<std::string> order = {"CServerList", "CSearchList", "CClientCreditsList", "CFriendList",
		"CSharedFileList", "CServerConnectionManager", "CKnownFileList", "CCanceledFileSet", "CClientList",
		"CUploadQueue", "CDownloadQueue", "CIPFilter", "ExternalConn", "CStatisticsCore", "CPreferenceStore",
		"UploadBandwidthThrottler"};
	// Comparing whole vectors checks the order as well as the names. Deleting an object earlier or
	// later in OnExit, or adding one, has to be matched in this list.
	EXPECT_EQ(order, m_app->deleted);
	EXPECT_EQ(nullptr, m_app->statistics);
	EXPECT_EQ(nullptr, m_app->uploadBandwidthThrottler);
	EXPECT_EQ(0600, PermissionBits(ConfigFile("tolvo.conf")));

	// The positions are taken now because the capture goes on collecting during the second start
	// below.
	const size_t exiting = log.Find(wxT("Now, exiting main app..."));
	const size_t terminating = log.Find(wxT("Tolvo OnExit: Terminating core."));
	const size_t completed = log.Find(wxT("Tolvo shutdown completed."));
	ASSERT_NE(std::string::npos, exiting);
	ASSERT_NE(std::string::npos, terminating);
	ASSERT_NE(std::string::npos, completed);
	EXPECT_LT(exiting, terminating);
	EXPECT_LT(terminating, completed);

	// The next start knows this version.
	m_app.reset();
	// The prompt belongs to the fixture and outlives the application, so the notice of the first
	// start is still in it.
	m_prompt.alerts.clear();
	ASSERT_TRUE(Start());
	EXPECT_TRUE(m_prompt.alerts.empty());
	m_app->OnExit();
}

TEST_F(StartedApp, VersionHistoryIsTrimmedWithoutNotice)
{
	ASSERT_TRUE(wxMkdir(ConfigDir(), 0700));
	std::string history;
	for (int i = 1; i <= 12; ++i) {
		// Twelve lines are written with the current version as the fifth. The first ten are
		// expected back in the same order: 1.0.11 and 1.0.12 are dropped and the known version is
		// not moved.
		history += (i == 5 ? std::string("2.3.2") : "1.0." + std::to_string(i)) + "\n";
	}
	WriteFileBytes(ConfigFile("lastversion"), history);

	ASSERT_TRUE(Start());
	EXPECT_FALSE(HasAlertTitled(wxT("Info")));
	std::string expected;
	for (int i = 1; i <= 10; ++i) {
		expected += (i == 5 ? std::string("2.3.2") : "1.0." + std::to_string(i)) + "\n";
	}
	EXPECT_EQ(expected, ReadFileBytes(ConfigFile("lastversion")));
	m_app->OnExit();
}

TEST_F(StartedApp, OldNumericLanguageAndConflictingECPortAreReplaced)
{
	ASSERT_TRUE(wxMkdir(ConfigDir(), 0700));
	WriteFileBytes(ConfigFile("tolvo.conf"), "[Pexil]\nLanguage=12\n[ExternalConnect]\nECPort=8887\n"
										"[i2p]\nI2PServerI2PTcpPort=8887\n");
	LogCapture log;
	ASSERT_TRUE(Start());
	EXPECT_TRUE(CPreferenceStore::Language.empty());
	bool localeAlert = false;
	// Other notices can share the title and the style, so the message is compared too and the
	// position in the list is left open.
	for (const Alert& alert : m_prompt.alerts) {
		localeAlert |= alert.title == wxT("Info") && alert.style == 517 &&
			alert.message == wxT("Your locale has been changed to System Default due to a configuration change. Sorry.");
	}
	EXPECT_TRUE(localeAlert);
	// Both ports were set to 8887 in the file; the EC port is the one that gives way, and Start
	// still succeeds.
	EXPECT_NE(8887u, CPreferenceStore::ECPort);
	EXPECT_GE(CPreferenceStore::ECPort, 1024u);
	EXPECT_TRUE(log.Contains(wxT("Network configuration failed!")));
	// Start-up went on.
	EXPECT_EQ(APP_STATE_RUNNING, m_app->GetState());
	m_app->OnExit();
}

// Unlike the other StartedApp tests this one does not call OnExit, because the failed
// StartCoreTimer has already run it.
TEST_F(StartedApp, CoreTimerFailureIsFatal)
{
	LogCapture log;
	ASSERT_TRUE(Start());
	// A period the timer refuses stands for a timer that cannot be made.
	EXPECT_FALSE(m_app->StartCoreTimer(0));
	EXPECT_TRUE(log.Contains(wxT("Fatal Error: Failed to create Core Timer")));
	// The core was shut down and the exit ran.
	EXPECT_EQ(APP_STATE_SHUTTINGDOWN, m_app->GetState());
	EXPECT_TRUE(log.Contains(wxT("Tolvo shutdown completed.")));
	EXPECT_EQ(nullptr, m_app->downloadQueue);
	EXPECT_EQ(nullptr, m_app->preferences);
}

TEST_F(StartedApp, CrashReportNamesVersionAndSystem)
{
	ASSERT_TRUE(Start());
	const wxString text = m_app->BuildFatalExceptionText();
	// The same line of 80 dashes, with a line end on both sides, has to open and close the report.
	const wxString separator = wxT("\n") + wxString(wxT('-'), 80) + wxT("\n");
	EXPECT_TRUE(text.StartsWith(separator + wxT("A fatal error has occurred and tolvo has crashed.\n")));
	EXPECT_TRUE(text.EndsWith(separator));
	EXPECT_TRUE(text.Contains(wxT("=| BACKTRACE FOLLOWS: |=")));
	EXPECT_TRUE(text.Contains(wxT("Current version is: Tolvo 2.3.2")));
	EXPECT_TRUE(text.Contains(wxT("Running on: ")));
	m_app->OnExit();
}

TEST_F(StartedApp, LinksAreAppendedUnderTheLock)
{
	ASSERT_TRUE(Start());
	const CdarnoAppCommon& common = m_app->GetCommon();
	const std::string links = ConfigFile("ED2KLinks");
	// A file written by hand without a line end is continued on a new line.
	WriteFileBytes(links, "RAISE_DIALOG");

	wxArrayString given;
	given.Add(wxT("ed2k://%7Cfile%7Ca b%7C10%7C31D6CFE0D16AE931B73C59D7E0C089C0%7C/"));
	given.Add(wxT("ed2k://|file|broken|10|XYZ|/"));
	given.Add(wxT("ed2k://|server|example.i2p|4661|/"));
	// Returns how many links were written: the second has a malformed hash and is skipped without
	// stopping the rest. The category is added as ":3" to the file link but not to the server
	// link, whose port is left out as well.
	EXPECT_EQ(2u, common.WriteLinksFile(given, 3));
	EXPECT_EQ("RAISE_DIALOG\r\n"
			  "ed2k://|file|a b|10|31D6CFE0D16AE931B73C59D7E0C089C0|/:3\r\n"
			  "ed2k://|server|example.i2p||/\r\n",
		ReadFileBytes(links));
	EXPECT_TRUE(wxFileExists(links + "_lock"));
	m_app->OnExit();
}

TEST(AppCommon, CheckPassedLink)
{
	CdarnoAppCommon common;
	const wxString hash = wxT("31D6CFE0D16AE931B73C59D7E0C089C0");
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	// Guards the access to the first pair below, which would be undefined on an empty list.
	ASSERT_FALSE(pairs.empty());
	const wxString dest = wxString::FromUTF8(pairs[0].pub.c_str());
	struct Case {
		wxString link;
		uint32_t category;
		bool ok;
		wxString line;
	};
	// Category 0 adds nothing to a file link, 7 adds ":7", and a server link gets no suffix even
	// with 7. Outer spaces are removed and %7C is decoded in either letter case. A magnet link
	// comes out as an ed2k link with its category.
	const Case cases[] = {
		{wxT("ed2k://|file|a b|10|") + hash + wxT("|/"), 0, true, wxT("ed2k://|file|a b|10|") + hash + wxT("|/")},
		{wxT("ed2k://|file|a|10|") + hash + wxT("|/"), 7, true, wxT("ed2k://|file|a|10|") + hash + wxT("|/:7")},
		{wxT("  ed2k://%7cfile%7Ca%7C10%7C") + hash + wxT("%7C/ "), 0, true,
			wxT("ed2k://|file|a|10|") + hash + wxT("|/")},
		{wxT("ed2k://|server|srv.i2p|4661|/"), 7, true, wxT("ed2k://|server|srv.i2p||/")},
		{wxT("ed2k://|file|a|0|") + hash + wxT("|/"), 0, false, wxString()},
		{wxT("ed2k://|file|a|ten|") + hash + wxT("|/"), 0, false, wxString()},
		{wxT("ed2k://|file|a|10|31D6|/"), 0, false, wxString()},
		{wxT("ed2k://|file|a|10|") + hash, 0, false, wxString()},
		// A line end would smuggle a second command into the hand-over file.
		{wxT("ed2k://|file|a\r\nRAISE_DIALOG|10|") + hash + wxT("|/"), 0, false, wxString()},
		{wxT("http://example.com/"), 0, false, wxString()},
		{wxT("magnet:?xt=urn:ed2k:") + hash + wxT("&xl=10&dn=a"), 3, true,
			wxT("ed2k://|file|a|10|") + hash + wxT("|/:3")},
		{wxT("magnet:?dn=a"), 0, false, wxString()},
		// The link's sources survive the hand-over.
		{wxT("ed2k://|file|a|10|") + hash + wxT("|/|sources,") + dest + wxT(",peer.i2p|/"), 4, true,
			wxT("ed2k://|file|a|10|") + hash + wxT("|/|sources,") + dest + wxT(",peer.i2p|/:4")},
	};
	LogCapture log;
	for (const Case& c : cases) {
		wxString line;
		EXPECT_EQ(c.ok, common.CheckPassedLink(c.link, line, c.category)) << c.link;
		if (c.ok) {
			EXPECT_EQ(c.line, line) << c.link;
		}
	}
	// Checked once after the loop, since the capture holds the messages of all the cases together.
	EXPECT_TRUE(log.Contains(wxT("Invalid eD2k link \"http://example.com/\" - ERROR: ")));
	EXPECT_TRUE(log.Contains(wxT("Cannot convert magnet link to eD2k: magnet:")));
}

TEST(AppCommon, CheckDirectory)
{
	TempDir dir;
	RecordingPrompt prompt;
	CdarnoAppCommon common;
	common.SetAlertPrompt(&prompt);
	// A path below a regular file can never be created.
	WriteFileBytes(dir.File("file"), "x");
	const CFilePath impossible(wxString::FromUTF8(dir.File("file/sub").c_str()));
	const CFilePath fallback(wxString::FromUTF8(dir.File("fallback").c_str()));
	CFilePath out;

	// Existing folders are taken as they are; missing ones are made.
	const CFilePath existing(wxString::FromUTF8(dir.Path().c_str()));
	EXPECT_TRUE(common.CheckDirectory(wxT("temp"), existing, CFilePath(), out));
	EXPECT_EQ(existing, out);
	const CFilePath privateDir(wxString::FromUTF8(dir.File("private").c_str()));
	EXPECT_TRUE(common.CheckDirectory(wxT("configuration"), privateDir, CFilePath(), out, true));
	EXPECT_EQ(0700, PermissionBits(dir.File("private")));
	EXPECT_TRUE(prompt.alerts.empty());

	// The user declines the fallback.
	prompt.answer = wxCANCEL;
	EXPECT_FALSE(common.CheckDirectory(wxT("temp"), impossible, fallback, out));
	// The output still held the folder from the previous call, so a refusal has to clear it rather
	// than leave an old path that looks usable.
	EXPECT_FALSE(out.IsOk());
	ASSERT_EQ(1u, prompt.alerts.size());
	EXPECT_EQ(wxT("Error accessing directory."), prompt.alerts[0].title);
	EXPECT_EQ(532, prompt.alerts[0].style);
	EXPECT_TRUE(prompt.alerts[0].message.StartsWith(wxT("Could not create the temp directory at '")));
	EXPECT_TRUE(prompt.alerts[0].message.Contains(wxT("\nAttempting to use default directory at location \n'")));
	// The fallback folder may be created only after the user has agreed to it.
	EXPECT_FALSE(wxDirExists(dir.File("fallback")));

	// ... or takes it.
	prompt.answer = wxOK;
	EXPECT_TRUE(common.CheckDirectory(wxT("temp"), impossible, fallback, out));
	EXPECT_EQ(fallback, out);
	EXPECT_TRUE(wxDirExists(dir.File("fallback")));

	// Without a usable fallback the alert is fatal.
	prompt.alerts.clear();
	// The prompt still answers wxOK, yet the call fails: agreeing does not help when the fallback
	// is the same impossible path. One fatal alert is shown, with no offer before it.
	EXPECT_FALSE(common.CheckDirectory(wxT("incoming"), impossible, impossible, out));
	ASSERT_EQ(1u, prompt.alerts.size());
	EXPECT_EQ(wxT("Fatal error."), prompt.alerts[0].title);
	EXPECT_EQ(516, prompt.alerts[0].style);
}
