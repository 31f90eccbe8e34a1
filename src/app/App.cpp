/*
 * Runs one node from start-up to exit. OnInit reads the preferences, checks the folders, creates
 * the core objects, starts the network and loads the stored lists. After that the node lives on
 * events bound in the constructor: timer ticks, socket events and results of background work,
 * which lead to short steps on the core objects. ShutDown stops the network and the threads and
 * saves state; OnExit must follow it and deletes the objects in a fixed order. The methods share
 * these objects through pointers that are null before creation and after deletion, so they are
 * tested before use in steps that can run early or late.
 */
#include "app/App.h"

#include "app/AppEvents.h"
#include "app/ExternalProcess.h"
#include "app/HTTPDownload.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "app/ThreadTimer.h"
#include "base/ConfigFile.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Helpers.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Random.h"
#include "base/TaskScheduler.h"
#include "ec/ExternalConn.h"
#include "files/CanceledFileSet.h"
#include "files/DownloadQueue.h"
#include "files/KnownFileList.h"
#include "files/SHAHashSet.h"
#include "files/KnownFileHooks.h"
#include "files/PartFile.h"
#include "files/PartFileConvert.h"
#include "files/SharedFileList.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "net/AsyncDNS.h"
#include "net/I2PConnectionManager.h"
#include "net/I2PSocketBase.h"
#include "net/ListenSocket.h"
#include "net/OwnDestination.h"
#include "net/UploadBandwidthThrottler.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientUDPSocket.h"
#include "peers/FriendList.h"
#include "peers/UploadQueue.h"
#include "servers/SearchList.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"

#include <wx/app.h>
#include <wx/config.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/socket.h>
#include <wx/strconv.h>
#include <wx/textfile.h>
#include <wx/utils.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <exception>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

// Set by the constructor and again by OnInit; the destructor clears it only while it still points
// at the object being destroyed.
CdarnoApp* g_app = nullptr;

namespace {

// Written in a signal handler and read by the main program, which the language allows for this
// type; volatile makes each read look at memory again.
volatile std::sig_atomic_t s_quitRequested = 0;

extern "C" void OnQuitSignal(int)
{
	// Only the flag: the core tick starts the shutdown. The handler was
	// installed for one delivery, so a second signal ends the process.
	s_quitRequested = 1;
}

// Addresses named in the notices and offered for downloads.
const wxChar* const ServerListURL = wxT("http://tolvo.i2p/server.met.gz");
const wxChar* const RouterDownloadURL = wxT("https://geti2p.net/");
const wxChar* const RouterClientsPage = wxT("http://127.0.0.1:7657/configclients");
const wxChar* const HomePageURL = wxT("http://tolvo.i2p/");
const wxChar* const BacktraceHowtoURL = wxT("http://tolvo.i2p/backtraces");

const wxChar* const VersionHistoryFileName = wxT("lastversion");
// Lines kept in the version file; what exceeds this is cut from its end.
const size_t VersionHistoryLength = 10;

// Credits are written at least this often while the network is ready.
const uint64_t CREDITS_SAVE_INTERVAL = 780000;
// Shared files are offered to the server at most this often.
const uint64_t SERVER_OFFER_INTERVAL = 60000;
// Kademlia is restarted after this many seconds without a contact.
const int64_t KAD_CONTACT_TIMEOUT = 1200;
// The window decoration taken off the height of a geometry.
const int WINDOW_DECORATION_HEIGHT = 58;

// A crash report that has not finished by then ends the process.
const unsigned FATAL_REPORT_SECONDS = 20;

wxString FatalReportSeparator()
{
	return wxT("\n") + wxString(wxT('-'), 80) + wxT("\n");
}

// Should the local conversion give no buffer, the text goes out as UTF-8 instead.
std::string ToLocal8Bit(const wxString& text)
{
	const wxCharBuffer buffer = text.mb_str(wxConvLocal);
	return buffer.data() ? std::string(buffer.data()) : std::string(text.ToUTF8().data());
}

// write(2) until everything is out (safe in a signal handler).
void WriteToStandardError(const char* data, size_t length)
{
	// One write may take only part of the data, so pointer and length move on by what was taken:
	// of 100 bytes with 60 written, 40 are left for the next round.
	while (length > 0) {
		const ssize_t written = ::write(STDERR_FILENO, data, length);
		// Interrupted before anything was written: the same bytes are tried again. Any other
		// failure, or a write of nothing, gives up below, so that the loop cannot spin.
		if (written < 0 && errno == EINTR) {
			continue;
		}
		if (written <= 0) {
			return;
		}
		data += written;
		length -= static_cast<size_t>(written);
	}
}

// Deletes a core object and clears its pointer.
template <typename T>
void DeleteObject(T*& object)
{
	delete object;
	object = nullptr;
}

} // namespace

bool IsQuitRequested()
{
	return s_quitRequested != 0;
}

void SetQuitRequested(bool requested)
{
	s_quitRequested = requested ? 1 : 0;
}

// OnInit installs the handlers before the rest of the set-up, so an early interrupt only raises
// the flag; the flag is then read through IsQuitRequested.
void InstallQuitSignalHandlers()
{
	struct sigaction action = {};
	action.sa_handler = OnQuitSignal;
	// No further signals are blocked while the handler runs.
	sigemptyset(&action.sa_mask);
	// A second interrupt, terminate or hang-up ends the process at once.
	action.sa_flags = SA_RESETHAND;
	for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
		sigaction(signalNumber, &action, nullptr);
	}
}

// Reads WIDTHxHEIGHT with an optional leading "=" and optional signed X and Y offsets, and places
// the window inside the given screen area. A character that does not belong, a number of more than
// six digits or a missing size gives false. The window is written only after those tests, so a
// refusal leaves it as it was. An offset that is not given puts the window at the left or top edge
// of the area.
bool ParseGeometry(const wxString& geometry, const CScreenRect& area, CScreenRect& window)
{
	wxString text = geometry;
	if (text.StartsWith(wxT("="))) {
		text.Remove(0, 1);
	}

	// Numbers and the separator in front of each ('\0' for the first).
	std::vector<long> numbers;
	// Runs parallel to the numbers: "800x600-10+20" gives 800, 600, 10, 20 with the separators
	// zero, x, minus, plus.
	std::vector<wxUniChar> separators;
	wxUniChar separator = 0;
	wxString digits;
	// The loop goes one step past the end: that round sees a zero character, which closes the last
	// number.
	for (size_t i = 0; i <= text.length(); ++i) {
		const wxUniChar c = i < text.length() ? text[i] : wxUniChar(0);
		if (c >= wxT('0') && c <= wxT('9')) {
			digits += c;
			continue;
		}
		const bool isSeparator = c == wxT('x') || c == wxT('X') || c == wxT('+') || c == wxT('-');
		if (c != 0 && !isSeparator) {
			return false;
		}
		if (!digits.empty()) {
			long value = 0;
			// Six digits keep a value below one million, so the casts to int further down lose
			// nothing.
			if (digits.length() > 6 || !digits.ToLong(&value)) {
				return false;
			}
			numbers.push_back(value);
			separators.push_back(separator);
			digits.clear();
		} else if (c != 0 && i > 0) {
			// Two separators in a row: a number is missing.
			return false;
		}
		separator = c;
	}

	if (numbers.size() < 2 || (separators[1] != wxT('x') && separators[1] != wxT('X'))) {
		return false;
	}
	window.width = static_cast<int>(numbers[0]);
	const int height = static_cast<int>(numbers[1]);
	window.x = area.x;
	window.y = area.y;
	// A third or fourth number counts as an offset only behind a plus or minus; behind an x it is
	// passed over.
	auto isOffset = [&](size_t index) {
		return numbers.size() > index && (separators[index] == wxT('+') || separators[index] == wxT('-'));
	};
	if (isOffset(2)) {
		const int xOffset = static_cast<int>(numbers[2]);
		// A minus counts from the right edge: in an area starting at 0 and 1920 wide, "800x600-10"
		// gives 1920 - 10 - 800 - 1 = 1109.
		window.x = separators[2] == wxT('-') ? area.x + area.width - xOffset - window.width - 1 : area.x + xOffset;
		if (isOffset(3)) {
			const int yOffset = static_cast<int>(numbers[3]);
			// The height used here still includes the decoration, so a minus offset measures from
			// the bottom of the whole window: in an area 1080 high, "-20" with a height of 600
			// gives 1080 - 20 - 600 - 1 = 459.
			window.y = separators[3] == wxT('-') ? area.y + area.height - yOffset - height - 1 : area.y + yOffset;
		}
	}
	// The decoration comes off last, after the position is settled: a requested 600 leaves 542.
	window.height = height - WINDOW_DECORATION_HEIGHT;
	return true;
}

// ---- CdarnoGuiBase

CdarnoGuiBase::CdarnoGuiBase()
	: m_title(BuildTitleText())
{
}

CdarnoGuiBase::~CdarnoGuiBase() = default;

wxString CdarnoGuiBase::BuildTitleText()
{
	return _("Tolvo") + wxT(" ") + TolvoVersion;
}

// Lines that arrive before the main window exists are kept. The first line added once there is a
// window shows the kept ones before itself, so the order of logging is preserved.
void CdarnoGuiBase::AddGuiLogLine(const wxString& line)
{
	if (!m_mainWindow) {
		m_pendingLogLines.push_back(line);
		return;
	}
	for (const wxString& pending : m_pendingLogLines) {
		ShowGuiLogLine(pending);
	}
	m_pendingLogLines.clear();
	ShowGuiLogLine(line);
}

// ---- CdarnoApp: construction

CdarnoApp::CdarnoApp()
{
	// Set before anything can raise an alert, so that a start-up without a window has something to
	// answer it.
	m_common.SetAlertPrompt(&m_consolePrompt);
	m_state = APP_STATE_STARTING;
	// Made here and deleted in the destructor, not with the core objects, so it is still there
	// after OnExit.
	i2pConnectionManager = new I2PConnectionManager();
	g_app = this;

	// Both timers send the same event type; the id decides which handler gets the tick.
	Bind(VESK_EVT_TIMER, &CdarnoApp::HandleCoreTick, this, ID_CORE_TIMER);
	Bind(VESK_EVT_TIMER, &CdarnoApp::HandleServerRetryTick, this, ID_SERVER_RETRY_TIMER);
	Bind(VESK_EVT_NOTIFY, &CdarnoApp::OnNotifyEvent, this);
	Bind(VESK_EVT_SERVER_UDP_LOOKUP, &CdarnoApp::OnServerUDPLookup, this);
	Bind(VESK_EVT_SOURCE_LOOKUP, &CdarnoApp::OnSourceLookup, this);
	Bind(VESK_EVT_SERVER_LOOKUP, &CdarnoApp::OnServerLookup, this);
	Bind(VESK_EVT_HASHING, &CdarnoApp::OnHashingFinished, this);
	Bind(VESK_EVT_AICH_HASHING, &CdarnoApp::OnAICHHashingFinished, this);
	Bind(VESK_EVT_HASHING_RUN_FINISHED, &CdarnoApp::OnHashingRunFinished, this);
	Bind(VESK_EVT_AICH_SYNC, &CdarnoApp::OnAICHSyncFinished, this);
	Bind(VESK_EVT_COMPLETION, &CdarnoApp::OnCompletionFinished, this);
	Bind(VESK_EVT_HTTP_FINISHED, &CdarnoApp::OnHttpDownloadFinished, this);
	Bind(VESK_EVT_ALLOC_FINISHED, &CdarnoApp::OnAllocFinished, this);
	// The sockets share one event type as well and are told apart by id; the client and server
	// datagram sockets go to the same handler.
	Bind(wxEVT_I2P_SOCKET, &CdarnoApp::OnListenSocketEvent, this, ID_LISTEN_SOCKET);
	Bind(wxEVT_I2P_SOCKET, &CdarnoApp::OnUDPSocketEvent, this, ID_CLIENT_UDP_SOCKET);
	Bind(wxEVT_I2P_SOCKET, &CdarnoApp::OnUDPSocketEvent, this, ID_SERVER_UDP_SOCKET);
}

CdarnoApp::~CdarnoApp()
{
	// The timer stops first, because a tick would call into the objects deleted next.
	StopCoreTimer();
	// A start-up that stopped half-way leaves objects that OnExit never saw.
	DeleteCoreObjects();
	DeleteObject(i2pConnectionManager);
	// Another instance may have taken over g_app since; the process-wide state is then its own and
	// stays untouched.
	if (g_app == this) {
		// The node's destination code is process-wide: it goes with the node.
		SetPublicDestination(CI2PAddress::null);
		g_app = nullptr;
	}
	// Closed last, so that what the deletions log can still reach the file.
	theLogger.CloseLogFile();
}

// Meant for after OnInit has returned false: a set-up that ended as SetupDone exits with 0, any
// other end with 1.
int CdarnoApp::GetStartupExitCode() const
{
	return m_common.GetSetupEnd() == CdarnoAppCommon::SetupDone ? 0 : 1;
}

int CdarnoApp::ShowAlert(const wxString& message, const wxString& title, int style)
{
	return m_common.ShowAlert(message, title, style);
}

// Null brings the console prompt back, so there is an answer to alerts at any time.
void CdarnoApp::SetAlertPrompt(CAlertPrompt* prompt)
{
	m_common.SetAlertPrompt(prompt ? prompt : &m_consolePrompt);
}

int CdarnoApp::InitGui(bool, const wxString&)
{
	return 0;
}

void CdarnoApp::ExitMainLoop()
{
	if (wxTheApp) {
		wxTheApp->ExitMainLoop();
	}
}

// ---- start-up

bool CdarnoApp::OnInit(int argc, wxChar** argv)
{
	// Repeated from the constructor, so that the object being started is the current one even if
	// another was made after it.
	g_app = this;
	// wxWidgets needs its sockets initialised in the main thread before another thread uses one.
	wxSocketBase::Initialize();

	// SetActiveTarget hands the previous log target back to the caller, who has to delete it.
	delete wxLog::SetActiveTarget(new CLoggerTarget());

	InstallQuitSignalHandlers();
	std::set_terminate(TerminateHandler);

	// False does not have to mean an error; GetStartupExitCode tells the two cases apart.
	if (!m_common.SetupCommon(argc, argv)) {
		return false;
	}
	// Makes the crash banner ready before the preferences and core objects are created, so that a
	// crash in one of the later steps finds it.
	PrepareFatalReport();

	// Comes before the folder checks, the locale and the core objects, which read their settings
	// from it.
	preferences = new CPreferenceStore(GetConfigDir());
	preferences->SetListHooks(this);

	if (!CheckFolders()) {
		return false;
	}

	// Without a tray icon a window minimised to the tray could not be brought back.
	if (!CPreferenceStore::EnableTrayIcon) {
		CPreferenceStore::MinToTray = false;
	}

	CheckOnlineSigDir(CPreferenceStore::OSDirectory);

	InitLocale();

	if (UpdateVersionHistory()) {
		ShowAlert(BuildFirstRunNotice(TolvoVersion), _("Info"), wxOK | wxCENTRE | wxICON_ERROR);
	}

	// This is a reference to the preference, not a copy: after the assignment below it shows the
	// new value.
	const wxString& language = CPreferenceStore::Language;
	// A leading digit marks a numeric language id in place of a name. It is replaced by the name
	// that belongs to id 0, and the user is told.
	if (!language.empty() && language[0] >= wxT('0') && language[0] <= wxT('9')) {
		CPreferenceStore::Language = LanguageIdToName(0);
		ShowAlert(_("Your locale has been changed to System Default due to a configuration change. Sorry."),
			_("Info"), wxOK | wxCENTRE | wxICON_ERROR);
	}

	// The objects must exist before the network starts, since StartNetwork reports its state
	// through them.
	CreateCoreObjects();

	wxString errorText;
	// A false result does not end the start-up: the text is logged and the program goes on with
	// the changed port.
	if (!CheckPortsAndStartNetwork(errorText)) {
		AddLogLineNS(wxT("\n"));
		AddLogLineNS(errorText);
	}

	InitGui(m_common.IsGeometryEnabled(), m_common.GetGeometry());

	// The upload thread and the scheduler start only now, with the core objects in place. From
	// here on a failure has to go through ShutDown, which ends them again.
	uploadBandwidthThrottler = new UploadBandwidthThrottler();
	CTaskScheduler::Start();

	if (CPreferenceStore::ConnectToED2K) {
		serverList->Init();
	}
	downloadQueue->LoadDownloads(CPreferenceStore::TempDir);
	sharedFiles->Reload();
	CPreferenceStore::CheckUlDlRatio();
	friendList->LoadFriendFile();

	// Until this line HandleServerRetryTick returns at once and IsCoreRunning says no.
	m_state = APP_STATE_RUNNING;

	// Must follow serverList->Init, because the question depends on the list being empty.
	AskForServerList();
	if (CPreferenceStore::WebServerEnabled) {
		StartWebInterface();
	}
	return true;
}

namespace {

// True when the folder lies inside the configuration folder (any depth).
// Such a folder is created readable by its owner only, like the
// configuration folder itself: in portable mode that folder is the
// program's own, which others may well be able to read.
bool IsInsideConfigFolder(const CFilePath& path, const wxString& configDir)
{
	if (!path.IsOk() || configDir.empty()) {
		return false;
	}
	// DirName takes the whole path as a folder, also when it has no separator at its end.
	wxFileName folder = wxFileName::DirName(path.GetFileSystemName());
	// Dots and relative parts are resolved first, so that a path climbing out with ".." is not
	// taken for one inside.
	folder.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
	wxFileName config = wxFileName::DirName(configDir);
	config.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_ABSOLUTE);
	const wxString inner = folder.GetPathWithSep();
	const wxString outer = config.GetPathWithSep();
	// Both paths end in a separator, so "/data/conf2/" does not pass as lying in "/data/conf/".
	// The length test leaves out the configuration folder itself.
	return inner.length() > outer.length() && inner.StartsWith(outer);
}

} // namespace

// Each folder is checked together with a default below the configuration folder, and the one
// CheckDirectory settles on replaces the preference. A refusal of either folder ends the start-up;
// when it is the second, the temp folder has been stored already.
bool CdarnoApp::CheckFolders()
{
	CFilePath checked;
	const CFilePath defaultTemp(GetConfigDir() + wxT("Temp"));
	if (!m_common.CheckDirectory(wxT("temp"), CPreferenceStore::TempDir, defaultTemp, checked,
			IsInsideConfigFolder(CPreferenceStore::TempDir, GetConfigDir()))) {
		return false;
	}
	CPreferenceStore::TempDir = checked;

	const CFilePath defaultIncoming(GetConfigDir() + wxT("Incoming"));
	if (!m_common.CheckDirectory(wxT("incoming"), CPreferenceStore::IncomingDir, defaultIncoming, checked,
			IsInsideConfigFolder(CPreferenceStore::IncomingDir, GetConfigDir()))) {
		return false;
	}
	CPreferenceStore::IncomingDir = checked;
	return true;
}

void CdarnoApp::InitLocale()
{
	RegisterExtraLanguages();
	InitLocaleCatalogs(m_locale, LanguageNameToId(CPreferenceStore::Language));
	if (!m_locale.IsOk()) {
		AddLogLineN(_("The selected locale seems not to be installed on your box. (Note: I'll try to set it anyway)"));
	}
}

// Returns true when the running version is not in the history file, which OnInit answers with the
// first-run notice. A file that can be neither opened nor created gives false, so that the notice
// does not come back on every start.
bool CdarnoApp::UpdateVersionHistory()
{
	const wxString path = GetConfigDir() + VersionHistoryFileName;
	wxTextFile file(path);
	const bool opened = file.Exists() ? file.Open(wxConvAuto()) : file.Create();
	if (!opened) {
		return false;
	}

	bool known = false;
	for (size_t i = 0; i < file.GetLineCount(); ++i) {
		if (file.GetLine(i) == TolvoVersion) {
			known = true;
			break;
		}
	}
	if (!known) {
		// The newest version goes on top, so the trimming below drops the oldest: an eleventh
		// version pushes out the last line. A version dropped that way counts as new when it is
		// run again.
		file.InsertLine(TolvoVersion, 0);
	}
	while (file.GetLineCount() > VersionHistoryLength) {
		file.RemoveLine(file.GetLineCount() - 1);
	}
	file.Write();
	file.Close();
	return !known;
}

wxString CdarnoApp::BuildFirstRunNotice(const wxString& version)
{
	wxString text = wxT(" --- ") + (CTextFormatter(_("This is the first time you run tolvo %s")) % version).GetString() +
		wxT(" ---\n\n");
	text += wxT("\n");
	text += _("This version does NOT include an internal I2P router.\n");
	text += _("In order to run Tolvo, you have to install and run the java I2P router.\n");
	text += _("You can fetch it here :\n");
	text += wxT("\n");
	text += wxString(wxT("     ")) + RouterDownloadURL + wxT("\n");
	text += wxT("\n");
	text += _("PLEASE ENABLE the SAMBridge client in your router configuration tab\n");
	text += wxString(wxT("     (")) + RouterClientsPage + wxT(")\n");
	text += _("     (you may have to restart your I2P router after this change)\n");
	// Only the exact version text "SVN" adds the testing warning.
	if (version == wxT("SVN")) {
		text += _("This version is a testing version, updated daily, and\n");
		text += _("we give no warranty it won't break anything, burn your house,\n");
		text += _("or kill your dog. But it *should* be safe to use anyway.\n");
	}
	text += wxT("\n");
	text += _("More information, support and new releases can found at our homepage,\n");
	text += wxString(wxT("     ")) + HomePageURL + wxT("\n");
	text += wxT("\n");
	text += (CTextFormatter(_("Feel free to report any bugs to %s")) % ForumURL).GetString() + wxT("\n");
	return text;
}

// The order matters where one object is handed to another: the shared files take the known files,
// and the hooks take the server list, the shared files and the download queue. An object added
// here also needs its place in DeleteCoreObjects.
void CdarnoApp::CreateCoreObjects()
{
	statistics = new CStatisticsCore(GetConfigDir());
	// Both callbacks stored in Sources hold on to this object, so DeleteCoreObjects has to take
	// them out again.
	CStatisticsCore::Sources.isNetworkReady = [this]() { return networkReady; };
	clientList = new CClientList();
	friendList = new CFriendList();
	searchList = new CSearchList();
	// known2_64.met lives beside known.met, also in a folder given on the
	// command line.
	CSHAHashSet::SetStoreFolder(GetConfigDir());
	knownFiles = new CKnownFileList();
	canceledFiles = new CCanceledFileSet();
	canceledFiles->LoadFromFile();
	serverList = new CServerList();
	VeskNotify::SetServerHooks(serverList);
	CStatisticsCore::Sources.serverStatistics = [this](ServerStatistics& out) {
		// The server list is deleted before this callback is taken out, so the pointer is looked
		// at afresh on each call.
		if (!serverList) {
			return;
		}
		const ServerListStatistics stats = serverList->GetServerStatistics();
		out.failed = stats.failed;
		out.workingUsers = stats.workingUsers;
		out.workingFiles = stats.workingFiles;
		out.totalUsers = stats.totalUsers;
		out.totalFiles = stats.totalFiles;
		out.occupation = stats.occupation;
	};
	sharedFiles = new CSharedFileList(knownFiles);
	clientCredits = new CClientCreditsList();
	// Starts the save interval now. With a last save time of zero, OnNetworkSecond could find the
	// 13 minutes (780000 ms) over at its first call.
	clientCredits->SetLastSaveTime(GetMillisecondTicks());
	clientCredits->LoadCreditFile();
	clientCredits->LoadOrCreateKey();
	downloadQueue = new CDownloadQueue();
	SetDownloadQueueHooks(downloadQueue);
	// Takes both pointers, so it has to come after the shared files and the download queue are
	// made.
	SetSharedFileListHooks(sharedFiles, downloadQueue);
	CPartFileConvert::RegisterNotifyHooks(true);
	uploadQueue = new CUploadQueue();
	ipFilter = new CIPFilter();
}

// Moves the External Connections port if it equals the I2CP port or one of the two I2P server
// ports, then opens the remote control and starts the network either way. False means only that
// the port was moved; the message is then appended to errorText.
bool CdarnoApp::CheckPortsAndStartNetwork(wxString& errorText)
{
	bool ok = true;
	const uint32_t i2cpPort = CPreferenceStore::GetI2CPPort();
	const uint32_t tcpPort = CPreferenceStore::I2PServerI2PTcpPort;
	const uint32_t udpPort = CPreferenceStore::I2PServerI2PUdpPort;
	auto conflicts = [&](uint32_t port) { return port == i2cpPort || port == tcpPort || port == udpPort; };

	if (conflicts(CPreferenceStore::ECPort)) {
		// Drawn among the valid unprivileged ports only.
		uint32_t port;
		do {
			port = RandomUInt16();
		} while (port < 1024 || conflicts(port));
		CPreferenceStore::ECPort = port;

		const wxString message = _("Network configuration failed! You cannot use the same port\nfor the I2P server ports and the External Connections port.\nThe EC port has been changed to avoid conflict, see the\npreferences for the new value.\n");
		errorText += message;
		AddLogLineN(wxEmptyString);
		AddLogLineC(message);
		AddLogLineN(wxEmptyString);
		ok = false;
	}

	// An empty address means the loopback interface: remote control is
	// never offered on every interface unless the user names one.
	const wxString address =
		CPreferenceStore::ECAddress.empty() ? wxString(wxT("127.0.0.1")) : CPreferenceStore::ECAddress;
	ecServer = new ExternalConn(address, static_cast<uint16_t>(CPreferenceStore::ECPort), errorText);

	StartNetwork();
	return ok;
}

void CdarnoApp::AskForServerList()
{
	if (!CPreferenceStore::ConnectToED2K || !serverList || serverList->GetServerCount() != 0) {
		return;
	}
	// The style has no wxNO_DEFAULT, so the console prompt answers Yes: without a window an empty
	// list leads straight to the download.
	const int answer = ShowAlert(
		_("You don't have any server in the server list.\nDo you want Darno to download a new list now?"),
		_("Server list download"), wxYES_NO | wxICON_QUESTION);
	if (answer == wxYES) {
		serverList->DownloadServerMet(ServerListURL);
	}
}

void CdarnoApp::StartWebInterface()
{
	// The process id is stored in webServerPid, which StopWebInterface uses at exit to end the
	// process.
	if (!StartWebInterfaceProcess(CPreferenceStore::WebServerPath, m_common.GetConfigFilePath(), &webServerPid)) {
		ShowAlert(_("You requested to run web server on startup, but the tolvoweb binary cannot be run. Please install the package containing Tolvo web server, or compile Tolvo using --enable-webserver and run make install"),
			_("ERROR"), wxOK | wxICON_ERROR);
	}
}

// On failure the whole node is taken down here. After a false result the core objects are gone,
// and a later OnExit returns without doing anything.
bool CdarnoApp::StartCoreTimer(int32_t periodMs)
{
	m_coreTimer.reset(new CThreadTimer(this, ID_CORE_TIMER));
	if (!m_coreTimer->Start(periodMs)) {
		AddLogLineCS(_("Fatal Error: Failed to create Core Timer"));
		m_coreTimer.reset();
		// The worker threads run by now: stop them before the objects
		// they use are deleted.
		ShutDown();
		OnExit();
		return false;
	}
	return true;
}

// May be called again when no timer is left: both OnExit and the destructor do so.
void CdarnoApp::StopCoreTimer()
{
	if (m_coreTimer) {
		m_coreTimer->Stop();
		m_coreTimer.reset();
	}
}

// ---- network control

void CdarnoApp::StartNetwork()
{
	CKademlia::EnsurePreferences();
	// Only an idle manager is told to connect, so calling this again during or after a connection
	// does not start a second one.
	if (i2pConnectionManager && i2pConnectionManager->GetState() == I2PConnectionManager::Idle) {
		i2pConnectionManager->SetMode(I2PConnectionManager::ModeNormal);
		i2pConnectionManager->Connect();
	}
	RefreshConnectionState();
}

// The parts stop in the order server, Kademlia, router connection, so the first two can still use
// the router connection while they close.
void CdarnoApp::StopNetwork()
{
	if (CPreferenceStore::ConnectToED2K && serverConnection) {
		// An attempt under way and an established connection are ended by different calls.
		if (serverConnection->IsConnecting()) {
			serverConnection->StopConnectionTry();
		} else {
			serverConnection->Disconnect();
		}
	}
	if (CPreferenceStore::ConnectToKad) {
		StopKadNetwork();
	}
	if (i2pConnectionManager) {
		// Connect is called for stopping too; the mode set just before tells the manager which way
		// to go.
		i2pConnectionManager->SetMode(I2PConnectionManager::ModeStopRequested);
		i2pConnectionManager->Connect();
	}
	RefreshConnectionState();
}

// Needs both Kademlia and UDP turned on in the preferences, and leaves a running node alone. While
// the IP filter is not ready the start is handed to it, so that no contact is made unfiltered;
// with no filter object nothing starts.
void CdarnoApp::StartKadNetwork()
{
	if (CKademlia::IsRunning() || !CPreferenceStore::ConnectToKad) {
		if (!CPreferenceStore::ConnectToKad) {
			AddLogLineC(_("Kad network disabled on preferences, not connecting."));
		}
		return;
	}
	if (!CPreferenceStore::UDPEnable) {
		AddLogLineC(_("Kad network cannot be used if UDP port is disabled on preferences, not starting."));
		return;
	}
	if (ipFilter && ipFilter->IsReady()) {
		CKademlia::Start();
		RefreshConnectionState();
	} else if (ipFilter) {
		// The filter starts Kademlia once its lists are loaded.
		ipFilter->StartKadWhenReady();
	}
}

// Does not refresh the connection state; StopNetwork does that once after all its stops.
void CdarnoApp::StopKadNetwork()
{
	if (CKademlia::IsRunning()) {
		CKademlia::Stop();
	}
}

void CdarnoApp::BootstrapKadFrom(const CI2PAddress& destination)
{
	if (!networkReady) {
		return;
	}
	// StartKadNetwork applies its own conditions here as well, such as the preferences and a
	// filter still loading.
	if (!CKademlia::IsRunning()) {
		StartKadNetwork();
	}
	CKademlia::Bootstrap(destination);
}

wxString CdarnoApp::GetKadContactsText() const
{
	Kademlia::CRoutingZone* zone = CKademlia::GetRoutingZone();
	return zone ? zone->ExportContactsText() : wxString();
}

// Writes the contacts as UTF-8. An empty path, a file that does not open and a failed write all
// give false; only the write failure is logged here.
bool CdarnoApp::ExportKadContactsToFile(const wxString& path) const
{
	// The text must outlive its UTF-8 view.
	const wxString contacts = GetKadContactsText();
	const wxScopedCharBuffer text = contacts.utf8_str();
	try {
		CFile file;
		if (path.empty() || !file.Open(path, CFile::OPEN_SAFE_WRITE)) {
			return false;
		}
		file.Write(text.data(), static_cast<uint32_t>(text.length()));
		// A write error may show up only when the file is closed, so the result of closing
		// decides.
		return file.Close();
	} catch (const CIOFailureException& e) {
		AddLogLineC(wxT("Failed to export Kad contacts: ") + e.GetDescription());
		return false;
	}
}

bool CdarnoApp::IsServerConnected() const
{
	return serverConnection && serverConnection->IsConnected();
}

bool CdarnoApp::IsNetworkConnected() const
{
	return IsServerConnected() || CKademlia::IsConnected();
}

// Being reachable takes either a server connection with a client id other than zero or a connected
// Kademlia. A server connection with id 0 alone leaves the node unreachable.
bool CdarnoApp::IsUnreachable() const
{
	if (IsServerConnected() && GetServerClientId() != 0) {
		return false;
	}
	return !CKademlia::IsConnected();
}

// Zero stands both for no connection object and for a LowID; RefreshConnectionState passes on "not
// zero" as HighID.
uint32_t CdarnoApp::GetServerClientId() const
{
	return serverConnection ? serverConnection->GetClientId() : 0;
}

void CdarnoApp::DisconnectServer()
{
	if (IsServerConnected()) {
		serverConnection->Disconnect();
	}
}

// Turns the difference between two sets of connection bits into log lines and reads no state of
// the node. From no bits to server connected plus Kad running it gives "Connected to ..." and then
// "Kad started.".
std::vector<wxString> CdarnoApp::BuildConnectionChangeLines(uint32_t oldBits, uint32_t newBits,
	const wxString& serverName, bool highId, bool serverConnecting)
{
	std::vector<wxString> lines;
	// Exclusive or leaves just the bits that differ, so an unchanged connection adds no line.
	const uint32_t changed = oldBits ^ newBits;
	if (changed & CONNECTION_ED2K) {
		if (newBits & CONNECTION_ED2K) {
			lines.push_back((CTextFormatter(_("Connected to %s %s")) % serverName
				% (highId ? _("with HighID") : _("with LowID"))).GetString());
		} else if (serverConnecting) {
			lines.push_back((CTextFormatter(_("Connecting to %s")) % serverName).GetString());
		} else {
			lines.push_back(_("Disconnected from eD2k"));
		}
	}
	// Kademlia runs in both of its states: going from running to connected
	// is no stop and start, and a connected Kademlia that stops does stop.
	const uint32_t kadBits = CONNECTION_KAD_RUNNING | CONNECTION_KAD_CONNECTED;
	const bool wasRunning = (oldBits & kadBits) != 0;
	const bool isRunning = (newBits & kadBits) != 0;
	// The order of the tests gives the order of the lines: from stopped straight to connected
	// reads "started", "connected"; the way back reads "disconnected", "stopped".
	if (!wasRunning && isRunning) {
		lines.push_back(_("Kad started."));
	}
	if (changed & CONNECTION_KAD_CONNECTED) {
		lines.push_back((newBits & CONNECTION_KAD_CONNECTED) ? _("Connected to Kad (ok)") : _("Disconnected from Kad"));
	}
	if (wasRunning && !isRunning) {
		lines.push_back(_("Kad stopped."));
	}
	return lines;
}

// Works the state out from the live objects, so callers need not say what changed. Log lines and
// the download queue's clock follow only a real change; the network size and the notification go
// out on each call.
void CdarnoApp::RefreshConnectionState(bool forced)
{
	uint32_t bits = IsServerConnected() ? static_cast<uint32_t>(CONNECTION_ED2K) : 0u;
	if (CKademlia::IsRunning()) {
		// A running Kademlia sets exactly one of the two bits, so "connected" does not include
		// "running".
		bits |= CKademlia::IsConnected() ? CONNECTION_KAD_CONNECTED : CONNECTION_KAD_RUNNING;
	}
	if (bits != m_connectionState) {
		const wxString serverName = serverConnection ? serverConnection->GetCurrentServerName() : wxString();
		const bool connectingToServer = serverConnection && serverConnection->IsConnecting();
		for (const wxString& line : BuildConnectionChangeLines(m_connectionState, bits, serverName,
				GetServerClientId() != 0, connectingToServer)) {
			AddLogLineC(line);
		}
		// Stored only after the lines are built, because they compare the old state with the new
		// one.
		m_connectionState = bits;
		if (downloadQueue) {
			downloadQueue->SetActiveTimeRunning(IsNetworkConnected());
		}
	}
	ReportNetworkSize();
	const VeskNotify::CVeskNotifier1<long> notifier(&VeskNotify::ShowConnectionState, forced ? 1L : 0L);
	VeskNotify::DispatchNotification(notifier);
}

wxString CdarnoApp::BuildNetworkSizeText(bool ed2k, bool kad, uint64_t ed2kUsers, uint64_t ed2kFiles,
	uint64_t kadUsers, uint64_t kadFiles)
{
	// Translated once: the text is rebuilt on every refresh.
	static const wxString bothFormat = _("Users: E: %s K: %s | Files: E: %s K: %s");
	static const wxString oneFormat = _("Users: %s | Files: %s");
	if (ed2k && kad) {
		// The format names both user counts before both file counts, so the arguments alternate
		// between the networks.
		return (CTextFormatter(bothFormat) % FormatNumber(ed2kUsers) % FormatNumber(kadUsers)
			% FormatNumber(ed2kFiles) % FormatNumber(kadFiles)).GetString();
	}
	if (ed2k) {
		return (CTextFormatter(oneFormat) % FormatNumber(ed2kUsers) % FormatNumber(ed2kFiles)).GetString();
	}
	if (kad) {
		return (CTextFormatter(oneFormat) % FormatNumber(kadUsers) % FormatNumber(kadFiles)).GetString();
	}
	return _("No networks selected");
}

void CdarnoApp::ReportNetworkSize()
{
	uint64_t ed2kUsers = 0;
	uint64_t ed2kFiles = 0;
	if (serverList) {
		serverList->GetUserFileTotals(ed2kUsers, ed2kFiles);
	}
	VeskNotify::DispatchWithText(&VeskNotify::ShowNetworkSize,
		BuildNetworkSizeText(CPreferenceStore::ConnectToED2K, CPreferenceStore::ConnectToKad, ed2kUsers, ed2kFiles,
			CKademlia::GetUserEstimate(), CKademlia::GetFileEstimate()));
}

// Gives the null destination as long as there is no listening socket; the UDP counterpart below
// does the same.
CI2PAddress CdarnoApp::GetTcpDestination() const
{
	return listenSocket ? listenSocket->GetLocal() : CI2PAddress::null;
}

CI2PAddress CdarnoApp::GetUdpDestination() const
{
	return clientUDP ? clientUDP->GetLocal() : CI2PAddress::null;
}

// Tries three sources in turn: the public destination that was set, what a connected Kademlia
// reports, and the last destination this node had. The third may be out of use by now, so
// nullWhenUnknown asks for null in its place.
CI2PAddress CdarnoApp::GetPublicDestination(bool nullWhenUnknown) const
{
	if (m_publicDestination.IsValid()) {
		return m_publicDestination;
	}
	if (CKademlia::IsConnected()) {
		const CI2PAddress kad = CKademlia::GetOwnDestination();
		if (kad.IsValid()) {
			return kad;
		}
	}
	return nullWhenUnknown ? CI2PAddress::null : m_ownDestination;
}

// Stores the destination twice: ClearPublicDestination takes back only the first copy, and the
// second remains as the fallback of GetPublicDestination. An invalid destination clears both and
// the process-wide code.
void CdarnoApp::SetPublicDestination(const CI2PAddress& destination)
{
	m_publicDestination = destination;
	m_ownDestination = destination;
	// The throttler's thread obfuscates peer datagrams with this code.
	if (destination.IsValid()) {
		COwnDestinationCode::Set(destination.hashCode());
	} else {
		COwnDestinationCode::Clear();
	}
}

void CdarnoApp::ClearPublicDestination()
{
	m_publicDestination = CI2PAddress::null;
}

bool CdarnoApp::AddServerToList(CServer* server, bool fromUser)
{
	return serverList && server && serverList->AddServerAndShow(server, fromUser);
}

void CdarnoApp::AddServerMessage(const wxString& text)
{
	// Messages gather here, one to a line, until GetServerInfoText is called with reset.
	m_serverInfo += text + wxT("\n");
	AddLogLineN((CTextFormatter(_("ServerMessage: %s")) % text).GetString());
}

wxString CdarnoApp::GetServerInfoText(bool reset)
{
	const wxString text = m_serverInfo;
	if (reset) {
		m_serverInfo.clear();
	}
	return text;
}

namespace {

// The log file's bytes as text: UTF-8 unless one of the first two bytes is
// zero, which marks 16-bit wide text.
wxString DecodeLogBytes(const std::vector<char>& bytes)
{
	// A file of a single byte takes the 16-bit way as well: an "A" is padded to the bytes 41 00,
	// which a little-endian machine reads as "A" again.
	if (bytes.size() >= 2 && bytes[0] != 0 && bytes[1] != 0) {
		// The input is not empty here, so an empty result can only mean that the bytes were
		// refused.
		const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
		if (!text.empty()) {
			return text;
		}
		// Not valid UTF-8: keep the bytes readable rather than lose them.
		return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
	}
	// Only whole 16-bit units are read; an odd last byte pairs with a zero.
	std::vector<char> units(bytes);
	if (units.size() % 2 != 0) {
		units.push_back(0);
	}
	wxMBConvUTF16 conv;
	return wxString(units.data(), conv, units.size());
}

} // namespace

// Returns the whole log as text. An unreadable or empty file is reported in the returned text
// itself, and in both cases the method ends before a reset.
wxString CdarnoApp::GetLogText(bool reset)
{
	// The folder chosen at start-up (perhaps on the command line) holds the
	// log file: the configuration folder is never changed here.
	const wxString path = JoinPaths(GetConfigDir(), wxT("logfile"));
	std::FILE* file = wxFopen(path, wxT("rb"));
	if (!file) {
		return wxT("ERROR: can't open logfile");
	}
	std::vector<char> bytes;
	char chunk[65536];
	size_t got;
	while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) {
		bytes.insert(bytes.end(), chunk, chunk + got);
	}
	std::fclose(file);
	if (bytes.empty()) {
		return wxT("WARNING: logfile is empty. Something is wrong.");
	}
	const wxString text = DecodeLogBytes(bytes);
	// The text was read above, so the caller still gets it after the file is closed and opened
	// anew.
	if (reset) {
		theLogger.CloseLogFile();
		if (theLogger.OpenLogFile(path)) {
			AddLogLineN(_("Log has been reset"));
		}
		if (ecServer) {
			ecServer->ResetLogReaders();
		}
	}
	return text;
}

void CdarnoApp::CheckNewVersion()
{
	if (CPreferenceStore::NewVersionCheck) {
		StartVersionCheck(GetConfigDir());
	}
}

void CdarnoApp::UpdateNodesFromURL(const wxString& url)
{
	StartNodesDownload(url, GetConfigDir());
}

void CdarnoApp::CheckOnlineSigDir(const CFilePath& folder)
{
	if (!m_onlineSignature.SetFolder(CPreferenceStore::OnlineSignature, folder)) {
		ShowAlert(COnlineSignature::GetInvalidFolderText(), _("ERROR"), wxOK | wxICON_ERROR);
	}
}

// Does nothing unless the preference is on and a folder was accepted. ShutDown passes true for
// zero, the regular tick false.
void CdarnoApp::UpdateOnlineSig(bool zero)
{
	if (CPreferenceStore::OnlineSignature && m_onlineSignature.IsActive()) {
		m_onlineSignature.Update(true, zero, CollectOnlineSigState(*this));
	}
}

// ---- the core tick

void CdarnoApp::HandleCoreTick(CTimerEvent&)
{
	// Uses the uptime, so setting the clock does not disturb the steps. The interval goes from
	// seconds to milliseconds (5 becomes 5000), widened first so that a large setting does not
	// wrap. Through the last argument the tick calls the steps defined below.
	m_coreTick.Run(GetUptimeMillis(), static_cast<uint64_t>(CPreferenceStore::OnlineSignatureUpdate) * 1000, *this);
}

void CdarnoApp::HandleServerRetryTick(CTimerEvent&)
{
	// A tick can come in before start-up is finished or while the shutdown runs; no new connection
	// may begin then.
	if (m_state != APP_STATE_RUNNING || !serverConnection) {
		return;
	}
	// The attempt that led to this retry is given up before a new one begins.
	serverConnection->StopConnectionTry();
	if (!IsServerConnected()) {
		serverConnection->ConnectToAnyServer(true, false);
	}
}

void CdarnoApp::OnNotifyEvent(VeskNotify::CVeskGUIEvent& event)
{
	VeskNotify::HandleGUIEvent(event);
}

bool CdarnoApp::IsCoreRunning() const
{
	return m_state == APP_STATE_RUNNING;
}

bool CdarnoApp::IsQuitRequested() const
{
	// The leading colons pick the free function; without them the method would call itself without
	// end.
	return ::IsQuitRequested();
}

void CdarnoApp::OnQuitRequest()
{
	// With a window its close runs the whole shutdown; without one the
	// shutdown runs here, and the exit step follows the event loop.
	if (!CloseMainWindow()) {
		ShutDown();
		ExitMainLoop();
	}
}

bool CdarnoApp::IsNetworkReady() const
{
	return networkReady;
}

// This and the following steps are called by the core tick. Each tests its own object, so a
// missing one only skips that step.
void CdarnoApp::ProcessUploadQueue()
{
	if (uploadQueue) {
		uploadQueue->Process();
	}
}

void CdarnoApp::ProcessDownloadQueue()
{
	if (downloadQueue) {
		downloadQueue->Process();
	}
}

void CdarnoApp::CalculateRates()
{
	if (statistics) {
		statistics->CalculateRates();
	}
}

void CdarnoApp::RecordHistory()
{
	if (statistics) {
		statistics->RecordHistory();
	}
}

void CdarnoApp::OnNetworkSecond()
{
	// This and ShutDown's successor OnExit are the places that save the credits; here it happens
	// once more than 13 minutes have passed since the last save.
	if (clientCredits && GetMillisecondTicks() - clientCredits->GetLastSaveTime() > CREDITS_SAVE_INTERVAL) {
		clientCredits->SaveCreditFile();
	}
	if (clientList) {
		clientList->Process();
	}
	if (sharedFiles) {
		sharedFiles->Publish();
		const uint64_t ticks = GetMillisecondTicks();
		const std::optional<uint64_t> lastOffer = sharedFiles->GetLastOfferTime();
		// With no offer made yet a pending one goes out at once; after that, the next waits until
		// 60 seconds have passed since the last.
		if (sharedFiles->IsOfferPending() && (!lastOffer || ticks - *lastOffer >= SERVER_OFFER_INTERVAL)) {
			sharedFiles->OfferFilesToServer();
			sharedFiles->SetLastOfferTime(ticks);
		}
	}
	if (CKademlia::IsRunning()) {
		CKademlia::Process();
		const CKadPreferences* kadPrefs = CKademlia::GetPreferences();
		// Zero stands for no contact so far or no preferences, and does not count as a silence
		// below; otherwise a fresh node would be restarted before it found anybody.
		const int64_t lastContact = kadPrefs ? kadPrefs->GetLastContact() : 0;
		// A last contact in the future (the clock was set back) does not
		// count as a silence.
		if (lastContact != 0 && static_cast<int64_t>(std::time(nullptr)) - lastContact >= KAD_CONTACT_TIMEOUT) {
			StopKadNetwork();
			// Reopening the client UDP socket arrives with the UDP socket.
			if (CPreferenceStore::Reconnect) {
				StartKadNetwork();
			}
		}
	}
	if (listenSocket) {
		listenSocket->UpdateConnectionAverage();
	}
}

void CdarnoApp::ProcessListenSocket()
{
	if (listenSocket) {
		listenSocket->Process();
	}
}

void CdarnoApp::SaveStatistics()
{
	if (statistics) {
		statistics->Save();
	}
}

void CdarnoApp::UpdateOnlineSignature()
{
	UpdateOnlineSig(false);
}

void CdarnoApp::SaveKnownFiles()
{
	if (knownFiles) {
		knownFiles->Save();
	}
}

void CdarnoApp::SendServerKeepAlive()
{
	if (serverConnection) {
		serverConnection->SendKeepAlive();
	}
	// The global search hangs on the same step, so the interval of this step sets the pace for
	// both.
	if (searchList) {
		searchList->ProcessGlobalSearchTimer();
	}
}

void CdarnoApp::ReloadSharedFiles()
{
	if (sharedFiles) {
		sharedFiles->Reload();
	}
}

void CdarnoApp::FilterClientsByIP()
{
	if (clientList) {
		clientList->FilterClientsByIP();
	}
}

void CdarnoApp::FilterServers()
{
	if (serverList) {
		serverList->FilterServers();
	}
}

// ---- shutdown and exit

void CdarnoApp::ShutDown()
{
	// Stops and saves, but leaves the core objects in place; deleting them is the job of OnExit,
	// which has to come afterwards.
	AllowSystemSleep();
	AddDebugLogLineN(LOGCAT_GENERAL, wxT("CdarnoApp::ShutDown() has started."));
	// Set early, so that a server retry arriving during the remaining steps does nothing.
	m_state = APP_STATE_SHUTTINGDOWN;

	StopKadNetwork();

	// The seeds are written before the client list is emptied at the end of this method.
	if (CPreferenceStore::UseSrcSeeds && downloadQueue) {
		for (size_t i = 0; i < downloadQueue->GetFileCount(); ++i) {
			if (CPartFile* file = downloadQueue->GetFileByIndex(i)) {
				file->SaveSourceSeeds();
			}
		}
	}

	UpdateOnlineSig(true);
	// The background jobs end before the lists are saved further down, so that the files are not
	// written while a job is still at work on them.
	StopAllHTTPDownloads();
	CPartFileConvert::StopThread();
	CTaskScheduler::Terminate();

	AddDebugLogLineN(LOGCAT_GENERAL, wxT("Terminate upload thread."));
	// This thread calls into the sockets, so it has to end before they are closed.
	if (uploadBandwidthThrottler) {
		uploadBandwidthThrottler->EndThread();
	}

	if (listenSocket) {
		listenSocket->Close();
		listenSocket->DestroyAllSockets();
	}
	if (serverConnection) {
		serverConnection->Disconnect();
	}
	if (ecServer) {
		ecServer->KillAllSockets();
	}
	if (knownFiles) {
		knownFiles->Save();
	}
	if (statistics) {
		statistics->Save();
	}

	// Only a configuration that reads cleanly replaces the last good copy.
	BackupConfigFile(m_common.GetConfigFilePath(), m_common.IsConfigReadCleanly());

	if (clientList) {
		clientList->DeleteAll();
	}
	AddDebugLogLineN(LOGCAT_GENERAL, wxT("CdarnoApp::ShutDown() has ended."));
}

int CdarnoApp::OnExit()
{
	// Runs once only: StartCoreTimer calls it after a failure, and the ordinary exit may call it
	// again.
	if (m_exited) {
		return 0;
	}
	m_exited = true;
	// No tick may reach the core objects from here on, since they are deleted below.
	StopCoreTimer();

	// A start-up that never got as far as running exits without these messages.
	const bool started = m_state != APP_STATE_STARTING;
	if (started) {
		AddLogLineNS(_("Now, exiting main app..."));
	}

	// Writes "tolvo.conf".
	delete wxConfigBase::Set(nullptr);

	// ShutDown does not write the credits; without this, what changed since the last periodic save
	// would be lost.
	if (clientCredits) {
		clientCredits->SaveCreditFile();
	}
	StopWebInterface();

	if (started) {
		AddLogLineNS(_("Tolvo OnExit: Terminating core."));
	}

	// Lookups still waiting for the router would answer nobody.
	CAsyncDNS::CancelAll();
	// Notifications still waiting may name the objects deleted below.
	VeskNotify::DiscardPendingNotifications();
	DeleteCoreObjects();
	// Nothing of this run's scheduler is left for a core started later in
	// the same process.
	CTaskScheduler::Reset();

	if (started) {
		AddLogLineNS(_("Tolvo shutdown completed."));
	}
	return 0;
}

void CdarnoApp::StopWebInterface()
{
	EndWebInterfaceProcess(webServerPid);
}

// May be called at any stage of start-up and more than once: missing objects are skipped, and a
// deleted one leaves a null pointer. The destructor relies on this after OnExit has run.
void CdarnoApp::DeleteCoreObjects()
{
	auto remove = [this](auto*& object, const char* className) {
		if (object) {
			// Reported before the deletion, while the object still exists.
			OnDeletingCoreObject(className);
			DeleteObject(object);
		}
	};
	// The upload thread calls into the sockets and reads the statistics
	// deleted below: it ends first, also when no shutdown ended it (a
	// start-up that failed late, an exit without shutdown).
	if (uploadBandwidthThrottler) {
		// In an ordinary exit ShutDown has ended the thread already, so this is a second call on
		// the same object.
		uploadBandwidthThrottler->EndThread();
	}
	// Preferences of a Kademlia node that never started (a running node
	// owns and writes its own at its stop).
	CKadPreferences::DeleteInstance();
	// The hooks point at the list that goes next.
	VeskNotify::SetServerHooks(nullptr);
	remove(serverList, "CServerList");
	remove(searchList, "CSearchList");
	remove(clientCredits, "CClientCreditsList");
	remove(friendList, "CFriendList");
	remove(sharedFiles, "CSharedFileList");
	remove(serverConnection, "CServerConnectionManager");
	remove(listenSocket, "CListenSocket");
	remove(clientUDP, "CClientUDPSocket");
	remove(knownFiles, "CKnownFileList");
	remove(canceledFiles, "CCanceledFileSet");
	remove(clientList, "CClientList");
	remove(uploadQueue, "CUploadQueue");
	CPartFileConvert::RegisterNotifyHooks(false);
	// These hooks were given the download queue, so they are taken out before it is deleted.
	SetSharedFileListHooks(nullptr, nullptr);
	SetDownloadQueueHooks(nullptr);
	remove(downloadQueue, "CDownloadQueue");
	remove(ipFilter, "CIPFilter");
	remove(ecServer, "ExternalConn");
	// Sources is static and outlives this object; callbacks left in it would go on using a
	// destroyed node.
	if (statistics) {
		CStatisticsCore::Sources.isNetworkReady = nullptr;
		CStatisticsCore::Sources.serverStatistics = nullptr;
	}
	remove(statistics, "CStatisticsCore");
	// The hooks are this object; they are taken out so that the preferences cannot call back while
	// they are being destroyed.
	if (preferences) {
		preferences->SetListHooks(nullptr);
	}
	remove(preferences, "CPreferenceStore");
	// The table is static and has its own clean-up, also when no preferences object was ever made.
	CPreferenceStore::DeleteItemTable();
	// The thread ended at the top, but the object stays until the others, which may still refer to
	// it, are gone.
	remove(uploadBandwidthThrottler, "UploadBandwidthThrottler");
}

// ---- crash reports

wxString CdarnoApp::BuildFatalExceptionHeader() const
{
	wxString text = FatalReportSeparator();
	text += wxT("A fatal error has occurred and tolvo has crashed.\n");
	text += wxT("Please assist us in fixing this problem by posting the backtrace below in our\n");
	text += wxT("'tolvo Crashes' forum and include as much information as possible regarding the\n");
	text += wxT("circumstances of this crash. The forum is located here:\n");
	text += wxString(wxT("    ")) + ForumURL + wxT("\n");
	text += wxT("If possible, please try to generate a real backtrace of this crash:\n");
	text += wxString(wxT("    ")) + BacktraceHowtoURL + wxT("\n\n");
	text += wxT("----------------------------=| BACKTRACE FOLLOWS: |=----------------------------\n");
	text += wxT("Current version is: ") + wxString(m_common.GetFullVersion8().c_str(), wxConvLocal) + wxT("\n");
	text += wxT("Running on: ") + wxString(m_common.GetOsDescription8().c_str(), wxConvLocal) + wxT("\n\n");
	return text;
}

// The complete report as one string. OnFatalException writes the same parts in two steps, so that
// the banner is out before the backtrace is attempted.
wxString CdarnoApp::BuildFatalExceptionText() const
{
	return BuildFatalExceptionHeader() + GetBacktrace(1) + wxT("\n") + FatalReportSeparator();
}

void CdarnoApp::PrepareFatalReport()
{
	// Converted to bytes now, because the crash handler should only have to write them.
	m_fatalHeader = ToLocal8Bit(BuildFatalExceptionHeader());
	PrepareBacktraces();
}

void CdarnoApp::OnFatalException()
{
	// This runs in the signal handler of the crash. Should the report block
	// (the crashed thread held a lock it needs), the alarm ends the
	// process; a second fault ends it at once.
	::alarm(FATAL_REPORT_SECONDS);
	for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) {
		::signal(signalNumber, SIG_DFL);
	}
	// The banner was made at start-up: it is written without allocating.
	if (!m_fatalHeader.empty()) {
		WriteToStandardError(m_fatalHeader.data(), m_fatalHeader.size());
	} else {
		// The crash came before PrepareFatalReport had run; the banner is then built on the spot,
		// which does allocate.
		const std::string header = ToLocal8Bit(BuildFatalExceptionHeader());
		WriteToStandardError(header.data(), header.size());
	}
	// Collecting and converting the trace can allocate or block, so it comes after the banner and
	// under the alarm set above.
	const std::string trace = ToLocal8Bit(GetBacktrace(1) + wxT("\n") + FatalReportSeparator());
	WriteToStandardError(trace.data(), trace.size());
}

void CdarnoApp::OnUnhandledException()
{
	std::fprintf(stderr, "\tTolvo Version: %s\n", m_common.GetFullVersion8().c_str());
	// A terminate handler must not return, and TerminateHandler is installed as one in OnInit, so
	// the version line has to be out before the call.
	std::fflush(stderr);
	TerminateHandler();
}
