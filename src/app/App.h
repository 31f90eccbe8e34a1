#pragma once

// The application object: the one object that owns every core manager. It
// runs the start-up sequence that creates them in a fixed order, receives
// the 100 ms core tick and the results of worker threads as events, shuts
// the core down in order and deletes the managers at exit. All other code
// reaches it through g_app.
//
// CdarnoApp is the core of the application and uses no GUI library: it is
// an event handler, not the toolkit's application object. The executable's
// toolkit application (a console application for the headless program, the
// GUI application later) creates it and hands it OnInit, the core timer
// start and OnExit. The GUI application's core part derives from CdarnoApp
// and CdarnoGuiBase and overrides the main-window hooks.

#include "app/AlertPrompt.h"
#include "app/AppCommon.h"
#include "app/CoreTick.h"
#include "app/OnlineSignature.h"
#include "base/Preferences.h"
#include "base/I2PAddress.h"

#include <wx/event.h>
#include <wx/intl.h>
#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CCanceledFileSet;
class CClientCreditsList;
class CClientList;
class CClientUDPSocket;
class CDownloadQueue;
class CFriendList;
class CIPFilter;
class CKnownFile;
class CKnownFileList;
class CListenSocket;
class CSearchList;
class CServer;
class CServerConnectionManager;
class CServerList;
class CSharedFileList;
class CStatisticsCore;
class CThreadTimer;
class CTimerEvent;
class CUploadQueue;
class ExternalConn;
class I2PConnectionManager;
class UploadBandwidthThrottler;
class CdarnoDlg;
class CHashingEvent;
class CAICHSyncEvent;
class CCompletionEvent;
class CAllocFinishedEvent;
class CVeskInternalEvent;
class CI2PSocketEvent;
namespace VeskNotify {
class CVeskGUIEvent;
}

// The state word of the application.
enum ApplicationState : uint32_t {
	APP_STATE_RUNNING = 0,
	APP_STATE_SHUTTINGDOWN = 1,
	APP_STATE_STARTING = 2
};

// The connection bits of CdarnoApp::RefreshConnectionState.
enum ConnectionStateBits : uint32_t {
	CONNECTION_ED2K = 1,		// connected to an eD2k server
	CONNECTION_KAD_RUNNING = 2,	// Kademlia runs but is not connected
	CONNECTION_KAD_CONNECTED = 4	// Kademlia is connected
};

// Ids of the application's timers and sockets, fixed for the program's run.
enum {
	ID_CORE_TIMER = wxID_HIGHEST + 1000,
	ID_SERVER_RETRY_TIMER,
	ID_LISTEN_SOCKET,
	ID_SERVER_UDP_SOCKET,
	ID_CLIENT_UDP_SOCKET
};

// The quit request set by SIGINT, SIGTERM and SIGHUP; the core tick reads
// it. Installing the handlers (sigaction) is part of OnInit.
bool IsQuitRequested();
void SetQuitRequested(bool requested);
void InstallQuitSignalHandlers();

// A rectangle on the display (position and size in pixels).
struct CScreenRect {
	int x = 0;
	int y = 0;
	int width = 0;
	int height = 0;
};

// The window rectangle of an X11-style geometry text
// "[=][<width>{xX}<height>][{+-}<xoffset>{+-}<yoffset>]" on a display whose
// client area is area. True when at least the width and height were read;
// the position is area's top-left corner unless offsets follow. A "-"
// offset counts from the right (bottom) edge. The height stays as given
// (the caller takes off the window decoration).
bool ParseGeometry(const wxString& geometry, const CScreenRect& area, CScreenRect& window);

// The GUI half's base: the title, the main window and the log lines that
// arrived before the window existed. Used by the GUI application only.
class CdarnoGuiBase {
public:
	CdarnoGuiBase();
	virtual ~CdarnoGuiBase();

	// Creates the main window; 0 on success.
	virtual int InitGui(bool geometryEnabled, const wxString& geometry) = 0;
	virtual int ShowAlert(const wxString& message, const wxString& title, int style) = 0;

	// "Tolvo" (translated), a blank and the version.
	static wxString BuildTitleText();

	// Shows a log line in the main window's log view; while there is no
	// window the lines wait, and all waiting lines are shown first, in
	// order, once there is one.
	void AddGuiLogLine(const wxString& line);

	CdarnoDlg* GetMainWindow() const { return m_mainWindow; }
	void SetMainWindow(CdarnoDlg* window) { m_mainWindow = window; }

protected:
	// Puts one line into the window's log view (there is a window).
	virtual void ShowGuiLogLine(const wxString& line) = 0;

	wxString m_title;
	CdarnoDlg* m_mainWindow = nullptr;
	std::vector<wxString> m_pendingLogLines;
};

class CdarnoApp : public wxEvtHandler, private CCoreTickJobs, private CPreferenceStore::ListHooks {
public:
	// State 2 (starting); creates the I2P connection manager and sets g_app.
	CdarnoApp();
	// Deletes whatever is left (after a start-up that stopped half-way) and
	// closes the log file.
	~CdarnoApp() override;

	CdarnoApp(const CdarnoApp&) = delete;
	CdarnoApp& operator=(const CdarnoApp&) = delete;

	// The core start-up; true to run the event loop. Sets g_app.
	virtual bool OnInit(int argc, wxChar** argv);
	// Creates and starts the 100 ms core timer. Failing that is fatal:
	// "Fatal Error: Failed to create Core Timer" is logged, the core is
	// shut down and OnExit runs; false then ends the program.
	bool StartCoreTimer(int32_t periodMs = 100);
	// Stops and deletes the core timer (the first step of the exit).
	void StopCoreTimer();
	// The exit stage: saves, ends the web interface and deletes the core
	// objects in their fixed order. Returns the exit code.
	virtual int OnExit();
	// The shutdown stage, while the event loop still runs.
	virtual void ShutDown();

	// How a start-up that returned false ended: 0 for the normal ends (help,
	// version, links handed to the running instance), 1 for failures.
	int GetStartupExitCode() const;

	// The crash report text, and writing it to standard error. The report's
	// banner (up to the backtrace) is made once start-up knows the version
	// texts, so that a crash writes it without allocating.
	wxString BuildFatalExceptionHeader() const;
	wxString BuildFatalExceptionText() const;
	void PrepareFatalReport();
	virtual void OnFatalException();
	// An exception nobody caught: the version line, then the crash handler.
	void OnUnhandledException();

	// Creates the main window; the core has none and returns 0.
	virtual int InitGui(bool geometryEnabled, const wxString& geometry);
	// Alerts of start-up (see CAlertPrompt).
	int ShowAlert(const wxString& message, const wxString& title, int style);
	// The prompt alerts go to (not owned); null restores the console prompt.
	void SetAlertPrompt(CAlertPrompt* prompt);

	// Main-window hooks of the GUI application.
	virtual bool HasMainWindow() const { return false; }
	// Closes the main window by force (its close runs the shutdown); false
	// when there is none.
	virtual bool CloseMainWindow() { return false; }
	// Leaves the toolkit's main loop.
	virtual void ExitMainLoop();

	// Network control.
	void StartNetwork();
	void StopNetwork();
	// Stops the network and starts it again when it was ready or connecting.
	void RestartNetwork();
	// Once the I2P sessions are up: connects to the eD2k servers and starts
	// Kademlia as the preferences say.
	void AutoConnect();
	void StartKadNetwork();
	void StopKadNetwork();
	// With the I2P network ready: starts Kademlia when needed and
	// bootstraps from the destination.
	void BootstrapKadFrom(const CI2PAddress& destination);
	// The UDP destinations of up to 200 Kademlia contacts, one a line;
	// empty while Kademlia is stopped.
	wxString GetKadContactsText() const;
	// Writes that text to a file (through the safe write); false when it
	// could not be written.
	bool ExportKadContactsToFile(const wxString& path) const;
	bool IsServerConnected() const;
	// Connected to a server or Kademlia connected.
	bool IsNetworkConnected() const;
	// Neither a server high id nor a Kademlia connection makes the node
	// reachable from outside.
	bool IsUnreachable() const;
	// The client id the connected server gave (0 without one).
	uint32_t GetServerClientId() const;
	void DisconnectServer();

	// Recomputes the connection bits (CONNECTION_*), logs what changed since
	// the last report and refreshes the network size and the GUI.
	void RefreshConnectionState(bool forced = false);
	// The bits of the last report; 0 before the first.
	uint32_t GetConnectionState() const { return m_connectionState; }
	// The critical log lines of a change of the connection bits from
	// oldBits to newBits, in order. serverName and highId describe the
	// current server; serverConnecting is the connection manager's flag.
	static std::vector<wxString> BuildConnectionChangeLines(uint32_t oldBits, uint32_t newBits,
		const wxString& serverName, bool highId, bool serverConnecting);
	// Sends the users/files text of the selected networks to the GUI.
	void ReportNetworkSize();
	// The users/files text for the networks that are switched on.
	static wxString BuildNetworkSizeText(bool ed2k, bool kad, uint64_t ed2kUsers, uint64_t ed2kFiles,
		uint64_t kadUsers, uint64_t kadFiles);

	// The node's own destinations: the listen socket's (stream) and the
	// client UDP socket's (datagram); the null destination when missing.
	CI2PAddress GetTcpDestination() const;
	CI2PAddress GetUdpDestination() const;
	// The destination others see this node under: the stored public
	// destination when valid, else Kademlia's own destination while
	// Kademlia is connected and that one is valid, else the null
	// destination with nullWhenUnknown and the second stored copy without.
	CI2PAddress GetPublicDestination(bool nullWhenUnknown = false) const;
	// Stores the destination in both copies; the code of the public
	// destination (COwnDestinationCode) follows.
	void SetPublicDestination(const CI2PAddress& destination);
	// Forgets the stored public destination only (a server disconnect): the
	// second copy still stands for the node's own destination.
	void ClearPublicDestination();

	// Offers a server record to the server list and shows its row; false
	// when the list refused it (the caller still owns it then).
	bool AddServerToList(CServer* server, bool fromUser = false);

	// The links of a file as the lists copy them (app/FileLinks.cpp). The
	// ed2k link names the node itself as a source only with addSource and
	// while the node is connected to a network and reachable (else the
	// plain link, and a warning is logged): by its TCP destination, or by
	// the host name the user set with hostnameSource; addCryptOptions adds
	// the obfuscation options.
	wxString BuildED2KLink(const CKnownFile& file, bool addSource = false, bool hostnameSource = false,
		bool addCryptOptions = false) const;
	// The plain link with the AICH master hash when the file's hash set is
	// trusted (voted for, verified or computed here).
	wxString BuildED2KAICHLink(const CKnownFile& file) const;
	wxString BuildMagnetLink(const CKnownFile& file) const;

	// Server messages of this session, each followed by a line feed.
	void AddServerMessage(const wxString& text);
	// Overridden by the GUI, which also empties its views on reset.
	virtual wxString GetServerInfoText(bool reset);
	// The log file of the configuration folder as text, for remote
	// front-ends; reset starts the log file afresh.
	virtual wxString GetLogText(bool reset);

	// The version check, once the network has come up.
	void CheckNewVersion();
	// Fetches a Kademlia nodes file from the URL.
	void UpdateNodesFromURL(const wxString& url);

	// Online signature: the paths follow the folder (empty: the feature is
	// off); UpdateOnlineSig writes the files, the zero form marks the node
	// offline.
	void CheckOnlineSigDir(const CFilePath& folder);
	void UpdateOnlineSig(bool zero = false);

	// Checks the EC port against the I2P ports, creates the EC server and
	// starts the network. A conflicting EC port is replaced by a free
	// random one of at least 1024; the message goes to errorText and false
	// is returned, but the EC server is created all the same.
	bool CheckPortsAndStartNetwork(wxString& errorText);

	// "lastversion": true when this version was not in it (first run of
	// this version). Keeps the newest 10 versions.
	bool UpdateVersionHistory();
	// The first-run notice for the version text.
	static wxString BuildFirstRunNotice(const wxString& version);

	// Creates the core objects in their start-up order (step 13 of OnInit).
	void CreateCoreObjects();

	// Event handlers (the timers' and the workers' events).
	void HandleCoreTick(CTimerEvent& event);
	void HandleServerRetryTick(CTimerEvent& event);
	void OnNotifyEvent(VeskNotify::CVeskGUIEvent& event);
	// Events of the listen socket and of the UDP sockets once the network
	// is ready (app/NetworkEvents.cpp).
	void OnListenSocketEvent(CI2PSocketEvent& event);
	void OnUDPSocketEvent(CI2PSocketEvent& event);
	void OnServerUDPLookup(CVeskInternalEvent& event);
	void OnSourceLookup(CVeskInternalEvent& event);
	void OnServerLookup(CVeskInternalEvent& event);
	void OnHttpDownloadFinished(CVeskInternalEvent& event);
	void OnHashingFinished(CHashingEvent& event);
	void OnAICHHashingFinished(CHashingEvent& event);
	void OnHashingRunFinished(CVeskInternalEvent& event);
	void OnAICHSyncFinished(CAICHSyncEvent& event);
	void OnCompletionFinished(CCompletionEvent& event);
	void OnAllocFinished(CAllocFinishedEvent& event);

	ApplicationState GetState() const { return m_state; }
	const CdarnoAppCommon& GetCommon() const { return m_common; }
	CdarnoAppCommon& GetCommon() { return m_common; }
	// The configuration folder, with a trailing separator.
	const wxString& GetConfigDir() const { return m_common.GetConfigDir(); }

	// The core objects, owned by the application; empty before start-up
	// created them and after the exit deleted them.
	ExternalConn* ecServer = nullptr;
	CPreferenceStore* preferences = nullptr;
	CDownloadQueue* downloadQueue = nullptr;
	CUploadQueue* uploadQueue = nullptr;
	CServerConnectionManager* serverConnection = nullptr;
	CSharedFileList* sharedFiles = nullptr;
	CServerList* serverList = nullptr;
	CListenSocket* listenSocket = nullptr;
	CClientList* clientList = nullptr;
	CKnownFileList* knownFiles = nullptr;
	CCanceledFileSet* canceledFiles = nullptr;
	CSearchList* searchList = nullptr;
	CClientCreditsList* clientCredits = nullptr;
	CFriendList* friendList = nullptr;
	CClientUDPSocket* clientUDP = nullptr;
	CStatisticsCore* statistics = nullptr;
	CIPFilter* ipFilter = nullptr;
	UploadBandwidthThrottler* uploadBandwidthThrottler = nullptr;
	I2PConnectionManager* i2pConnectionManager = nullptr;

	// The web interface's process id, 0 when none runs.
	int32_t webServerPid = 0;
	// The I2P sessions are up (set and cleared by the connection manager).
	bool networkReady = false;
	// The connection manager is connecting.
	bool connecting = false;
	// The open file details dialogs, as those dialogs count themselves.
	int fileDetailsDialogs = 0;

protected:
	// Called just before each core object is deleted at exit, with its
	// class name.
	virtual void OnDeletingCoreObject(const char* /*className*/) {}

	void SetState(ApplicationState state) { m_state = state; }

private:
	// CCoreTickJobs
	bool IsCoreRunning() const override;
	bool IsQuitRequested() const override;
	void OnQuitRequest() override;
	bool IsNetworkReady() const override;
	void ProcessUploadQueue() override;
	void ProcessDownloadQueue() override;
	void CalculateRates() override;
	void RecordHistory() override;
	void OnNetworkSecond() override;
	void ProcessListenSocket() override;
	void SaveStatistics() override;
	void UpdateOnlineSignature() override;
	void SaveKnownFiles() override;
	void SendServerKeepAlive() override;

	// CPreferenceStore::ListHooks
	void ReloadSharedFiles() override;
	void FilterClientsByIP() override;
	void FilterServers() override;

	// Steps of OnInit.
	bool CheckFolders();
	void InitLocale();
	void AskForServerList();
	void StartWebInterface();
	// Ends the web interface at exit (terminate, then kill).
	void StopWebInterface();
	// Deletes the core objects in their exit order.
	void DeleteCoreObjects();

	CdarnoAppCommon m_common;
	CConsoleAlertPrompt m_consolePrompt;
	wxLocale m_locale;
	ApplicationState m_state = APP_STATE_STARTING;
	std::unique_ptr<CThreadTimer> m_coreTimer;
	CCoreTick m_coreTick;
	CI2PAddress m_publicDestination;
	CI2PAddress m_ownDestination;
	COnlineSignature m_onlineSignature;
	wxString m_serverInfo;
	// The connection bits of the last RefreshConnectionState.
	uint32_t m_connectionState = 0;
	// Bytes of newly hashed shared files since known.met was last saved.
	uint64_t m_hashedBytes = 0;
	bool m_exited = false;
	// The crash report's banner in the local encoding.
	std::string m_fatalHeader;
};

// The application object; null before it is built and after it is gone.
extern CdarnoApp* g_app;
