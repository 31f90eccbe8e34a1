#pragma once

// The main window: the one top-level frame of the GUI. It holds the six
// switchable panels (transfers, servers, search, shared files, chat,
// statistics) above the status area, the main tool bar with its image
// lists, and the 100 ms GUI timer that drives every periodic refresh of the
// GUI. It closes through the exit confirmation into the GUI shutdown, and
// keeps its geometry in the configuration.
//
// It is the GUI half of the notification callbacks (VeskNotify::IGuiUpdates)
// from its construction to its destruction; updates for panels that do not
// hold their lists yet do nothing.
//
// Main thread only.

#include "app/NotifyHooks.h"
#include "gui/SkinArchive.h"

#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/timer.h>

#include <cstdint>
#include <vector>

#include <wx/bitmap.h>

class CChatWnd;
class CKadDlg;
class CSearchDlg;
class CServerWnd;
class CSharedFilesWnd;
class CStatisticsDlg;
class CTransferWnd;
class PrefsUnifiedDlg;
class CVeskTrayIcon;
class wxToolBar;

// The panel indexes of CdarnoDlg::SetActivePanel.
enum MainPanelIndex {
	PANEL_TRANSFERS = 0,
	PANEL_SERVERS = 1,
	PANEL_SEARCH = 2,
	PANEL_SHARED = 3,
	PANEL_CHAT = 4,
	PANEL_STATISTICS = 5
};

// Tool identifiers of the main tool bar.
enum {
	ID_BUTTON_CONNECT = 10362,
	ID_BUTTON_NETWORKS = 10363,
	ID_BUTTON_SEARCH = 10364,
	ID_BUTTON_TRANSFER = 10365,
	ID_BUTTON_SHARED = 10366,
	ID_BUTTON_MESSAGES = 10367,
	ID_BUTTON_STATISTICS = 10368,
	ID_BUTTON_PREFERENCES = 10369,
	ID_BUTTON_IMPORT = 10370,
	ID_BUTTON_ABOUT = 10371
};

// Positions in the 32x32 tool image list.
enum {
	TOOLBAR_IMAGE_CONNECT = 0,
	TOOLBAR_IMAGE_DISCONNECT = 1,
	TOOLBAR_IMAGE_CONNECTING = 2,
	TOOLBAR_IMAGE_NETWORK = 3,
	TOOLBAR_IMAGE_TRANSFERS = 4,
	TOOLBAR_IMAGE_SEARCH = 5,
	TOOLBAR_IMAGE_SHARED = 6,
	TOOLBAR_IMAGE_MESSAGES = 7,
	TOOLBAR_IMAGE_STATS = 8,
	TOOLBAR_IMAGE_PREFS = 9,
	TOOLBAR_IMAGE_IMPORT = 10,
	TOOLBAR_IMAGE_ABOUT = 11,
	TOOLBAR_IMAGE_BLINK = 12
};

// The size of the main window unless the command line gives one.
extern const wxSize MainWindowDefaultSize;

// Where a stored geometry puts the main window on a display whose client
// area is area. A stored size (both sides above 0) is applied, cut to the
// area; any other size asks for a maximised window. A stored position (x and
// y other than -1) is applied only when at least MinVisibleSide pixels of
// the window in each direction lie on the area, so that a position left over
// from a larger or another display never hides the window.
struct CWindowPlacement {
	bool applySize = false;
	wxSize size;
	bool maximize = false;
	bool applyPosition = false;
	wxPoint position;
};
CWindowPlacement ChooseWindowPlacement(const wxRect& area, const wxSize& currentSize, const wxPoint& stored,
	const wxSize& storedSize, bool positionGiven, bool sizeGiven);

// A URL made safe to hand to a browser: every character that may not stand
// in a URL as it is ("|", blanks, quotes, control characters, and text
// beyond ASCII as its UTF-8 bytes) is percent-encoded; a "%" already
// followed by two hexadecimal digits stays.
wxString EncodeUrlForBrowser(const wxString& url);
// The arguments of a custom browser command for an encoded URL: the command
// split into words as a shell would split them (it never runs through one),
// each "%s" in a word replaced by the URL, or the URL appended as one more
// argument when no word holds "%s". Empty for an empty command.
std::vector<wxString> BuildBrowserArguments(const wxString& command, const wxString& url);

// The log view keeps its last LogViewMaxLines lines: older lines are taken
// off its top as new ones come.
constexpr long LogViewMaxLines = 1000;

// The fill of the tray's rate bar in percent: the download rate (kB/s) over
// the download capacity (kB/s), rounded up and capped at 100; 0 (an empty
// bar) for a capacity of 0.
int TrayRateLevel(float downKBps, uint32_t capacity);

// Shows the text in the status label of that window name under the window
// (nothing when there is none), and lays the status row out again so the
// label is as wide as its text.
void ShowStatusLabel(wxWindow* window, const wxString& name, const wxString& text);

// The connect tool's states.
enum ConnectToolState {
	CONNECT_TOOL_NONE = 0,
	CONNECT_TOOL_DISCONNECT = 1,
	CONNECT_TOOL_CANCEL = 2,
	CONNECT_TOOL_CONNECT = 3
};

class CdarnoDlg : public wxFrame, public VeskNotify::IGuiUpdates {
public:
	CdarnoDlg(const wxString& title, const wxPoint& position, const wxSize& size);
	~CdarnoDlg() override;

	// Shows the panel (one of this window's six) as the active one.
	void SetActivePanel(wxWindow* panel, int index);
	wxWindow* GetActivePanel() const { return m_activePanel; }
	int GetActiveIndex() const { return m_activeIndex; }

	void ShowFastLinks(bool show);
	void ToggleFastLinks();
	void BuildToolBar(bool vertical);
	// The tool bar label and state of the networks switched on.
	void ApplyNetworkLayout();

	// Reads and applies the stored geometry; false without a configuration.
	bool LoadGuiPrefs(bool positionGiven, bool sizeGiven);
	// Writes the geometry; false without a configuration.
	bool SaveGuiPrefs();

	// The GUI timer, started by the application.
	bool StartGuiTimer(int periodMs);
	void DeleteGuiTimer();
	// One tick of the GUI timer at now (milliseconds since start).
	void RunGuiTick(uint64_t now);

	bool IsReady() const { return m_ready; }
	// Cleared by the GUI shutdown: tools and timer do nothing from then on.
	void ClearReady() { m_ready = false; }
	void SetUnreadMessages(bool unread) { m_unreadMessages = unread; }
	bool HasUnreadMessages() const { return m_unreadMessages; }
	// The large-list image the Messages tool shows.
	int GetMessagesToolImage() const { return m_messagesToolImage; }

	// Opens the URL in the custom browser ("/Browser/CustomBrowserString")
	// or the system's default one.
	void LaunchUrl(const wxString& url);

	// The tray icon: made with "/Pexil/EnableTrayIcon", deleted by the GUI
	// shutdown.
	void CreateTrayIcon();
	void DeleteTrayIcon();
	CVeskTrayIcon* GetTrayIcon() const { return m_trayIcon; }
	// Hides the window into the tray (hide true) or brings it back. Hiding
	// needs "/Pexil/MinToTray" and a tray host that shows the icon; without
	// a host the window is minimised instead, never hidden for good.
	void DoIconize(bool hide);

	// A line for the log view (marker, stamp, text, line feed). A critical
	// line ("!") is shown bold and also becomes the status text.
	void AppendLogLine(const wxString& line);
	// The lines since the last call were one logged text: the critical
	// lines of one text make one status text together.
	void EndLogEntry() { m_logEntryOpen = false; }
	// Empties the log view (10245, with the status text) or the server
	// message view (10243) of the server panel.
	void ClearLogControl(int id);
	// A server message for the server message view, when there is one.
	void AppendServerMessage(const wxString& text);
	// The whole text of the last critical log line, as written, without its
	// line feed; the status line shows its first line.
	const wxString& GetStatusText() const { return m_statusText; }
	// Puts the rates into the rate label, the title, the tray level and the
	// arrow image.
	void ShowTransferRate();
	// The tray's rate bar level the last rate display computed.
	int GetTrayLevel() const { return m_trayLevel; }
	// The state the connect tool shows (CONNECT_TOOL_*).
	int GetConnectToolState() const { return m_connectToolState; }
	// The marks drawn into the connection image last (-1 before the first).
	int GetEd2kImage() const { return m_lastEd2kImage; }
	int GetKadImage() const { return m_lastKadImage; }
	// Adds every link of the link field to the download queue and empties it.
	void CommitFastLinks();

	CTransferWnd* GetTransferPanel() const { return m_transferPanel; }
	CServerWnd* GetServerPanel() const { return m_serverPanel; }
	CSearchDlg* GetSearchPanel() const { return m_searchPanel; }
	CSharedFilesWnd* GetSharedFilesPanel() const { return m_sharedFilesPanel; }
	CChatWnd* GetChatPanel() const { return m_chatPanel; }
	CStatisticsDlg* GetStatisticsPanel() const { return m_statisticsPanel; }
	CKadDlg* GetKadPanel() const { return m_kadPanel; }
	// The server splitter's position, given to the next server panel.
	void SetServerSplitterPosition(int position) { m_serverSplitterPosition = position; }
	int GetServerSplitterPosition() const { return m_serverSplitterPosition; }
	wxImageList& GetSmallImages() { return m_smallImages; }
	// The preferences dialog, made by the first use of the Preferences tool.
	PrefsUnifiedDlg* GetPrefsDialog() const { return m_prefsDialog; }
	void SetPrefsDialog(PrefsUnifiedDlg* dialog) { m_prefsDialog = dialog; }
	// What the Preferences tool does: makes the dialog once, loads the
	// preferences into it, shows and raises it.
	void ShowPreferences();
	wxImageList& GetLargeImages() { return m_largeImages; }

	// VeskNotify::IGuiUpdates
	void ShowNetworkSize(const wxString& text) override;
	void RefreshConnectionDisplay(bool connected) override;
	void RestoreMainWindow() override;
	// Empties the download list and the source list (at the GUI shutdown).
	void EmptyTransferLists();
	// The transfer panel's updates (darnoDlgTransfer.cpp).
	void InsertPartFile(CPartFile* file) override;
	void ErasePartFile(CPartFile* file) override;
	void RefreshPartFile(const CPartFile* file) override;
	void ShowSourcesOfSelection() override;
	void ResortDownloadList() override;
	void RefreshAllCategoryTitles() override;
	void AddCategoryTab() override;
	void UpdateCategory(unsigned index) override;
	void DeleteCategory(unsigned index) override;
	void InsertDownloadSourceRow(CPartFile* file, const CClientRef& client, SourceItemType type) override;
	void RefreshDownloadSourceRows(uint32_t ecid, SourceItemType type) override;
	void EraseDownloadSourceRows(uint32_t ecid, const CPartFile* file) override;
	void InsertSharedFile(CKnownFile*) override;
	void RemoveSharedFileRow(CKnownFile*) override;
	void ClearSharedFileRows() override;
	void ReloadSharedFileRows() override;
	void RefreshSharedFileRow(CKnownFile*) override;
	void InsertSharedPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type) override;
	void RefreshSharedPeerRows(uint32_t ecid, SourceItemType type) override;
	void EraseSharedPeerRows(uint32_t ecid, const CKnownFile* file) override;
	void AddServerRow(CServer* server) override;
	void RemoveServerRow(CServer* server) override;
	void RefreshServerRow(CServer* server) override;
	void MarkConnectedServer(CServer* server, bool connected) override;
	void FreezeServerList() override;
	void ThawServerList() override;
	void SetServerMetUrlField(const wxString& url) override;
	// Search: handed to the search panel (defined with it).
	void RestoreSearchIdleControls() override;
	void MarkSearchTabsFinished(uint32_t searchId) override;
	void SetSearchProgress(unsigned percent) override;
	void AddSearchResult(CSearchFile* result) override;
	void RefreshSearchResult(CSearchFile* result) override;
	void RemoveSearchResultRows(uint32_t searchId) override;
	void MarkSearchTabInterrupted(uint32_t searchId) override;
	void OpenClientFileListTab(const wxString& userName, uint32_t searchId) override;
	void ShowChatConnectResult(bool, const wxString&, uint64_t) override;
	void ShowChatMessage(const CI2PAddress&, const wxString&) override;
	void SendChatMessage(const wxString&, const CI2PAddress&) override;
	void RefreshFriend(CFriend*) override;
	void ForgetFriend(uint32_t) override;
	void AddKadNode(const CKadId128& contactId) override;
	void RefreshKadNode(const CKadId128& contactId) override;
	void RemoveKadNode(const CKadId128& contactId) override;
	void SetNodesUrlField(const wxString& url) override;
	// The import dialog's updates (defined with it).
	void ShowImportProgress(float percent, const wxString& text, const wxString& header) override;
	void ShowImportJob(const ConvertInfo& info) override;
	void RemoveImportJobRow(unsigned jobId) override;
	void ClearImportInfo() override;

private:
	void FillToolBar();
	void LoadClientIcons();
	// Opens the skin of the preferences; whether its pictures are used.
	bool OpenSkin();
	// Appends the skin's picture of the name (or the embedded one) to the
	// small list ("Client_" names) or the large one ("Toolbar_" names).
	void AddSkinnedImage(const wxString& name, const wxBitmap& embedded, bool useSkin);
	void RefreshMessagesTool();
	// The graph and tree steps of the GUI timer.
	void UpdateGraphs();
	void RefreshStatisticsTree();

	void OnToolBarButton(wxCommandEvent& event);
	void OnAboutButton(wxCommandEvent& event);
	void OnClose(wxCloseEvent& event);
	void OnExit(wxCommandEvent& event);
	void OnHelpKey(wxCommandEvent& event);
	void HandleGuiTick(wxTimerEvent& event);
	void OnStatusTextButton(wxCommandEvent& event);
	void OnConnectButton(wxCommandEvent& event);
	void OnCommitFastLinks(wxCommandEvent& event);
	void OnPreferencesButton(wxCommandEvent& event);
	void OnImportButton(wxCommandEvent& event);

	wxWindow* m_activePanel = nullptr;
	CTransferWnd* m_transferPanel = nullptr;
	CServerWnd* m_serverPanel = nullptr;
	CSharedFilesWnd* m_sharedFilesPanel = nullptr;
	CSearchDlg* m_searchPanel = nullptr;
	CChatWnd* m_chatPanel = nullptr;
	CStatisticsDlg* m_statisticsPanel = nullptr;
	CKadDlg* m_kadPanel = nullptr;
	PrefsUnifiedDlg* m_prefsDialog = nullptr;
	int m_serverSplitterPosition = 0;
	wxImageList m_smallImages;
	wxImageList m_largeImages;
	wxToolBar* m_toolBar = nullptr;
	wxTimer* m_guiTimer = nullptr;
	int m_activeIndex = PANEL_SERVERS;
	bool m_ready = false;
	bool m_unreadMessages = false;
	// 24 stands for "not the blink image" before the first blink.
	int m_messagesToolImage = 24;
	// The panel tool pressed last.
	int m_lastPressedTool = ID_BUTTON_TRANSFER;
	// Times of the last graph, tree, rate and blink steps of the GUI timer.
	uint64_t m_lastGraphTick = 0;
	uint64_t m_lastTreeTick = 0;
	uint64_t m_lastRateTick = 0;
	uint64_t m_lastBlinkTick = 0;
	uint64_t m_lastTransferTick = 0;
	// The status displays.
	wxString m_statusText;
	bool m_logEntryOpen = false;
	bool m_logEntryCritical = false;
	bool m_connectionImagesFilled = false;
	int m_connectToolState = CONNECT_TOOL_NONE;
	int m_lastEd2kImage = -1;
	int m_lastKadImage = -1;
	int m_trayLevel = 0;
	wxImageList m_connectionImages;
	CSkinArchive m_skin;
	CVeskTrayIcon* m_trayIcon = nullptr;
};
