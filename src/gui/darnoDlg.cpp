/*
 * Runs the main window: it builds the panels, the tool bar and the GUI timer, and shows one panel
 * at a time in the shared content sizer. A tool click goes through OnToolBarButton() to
 * SetActivePanel(), and timer ticks go through RunGuiTick(), which spaces the refreshes by stored
 * times. Both do nothing until the constructor has loaded the stored geometry and set m_ready.
 * Closing saves that geometry before the application shuts down. Free functions hold the rules for
 * window placement and browser commands apart from the window itself.
 */
#include "gui/darnoDlg.h"

#include "app/App.h"
#include "app/ExternalProcess.h"
#include "app/Statistics.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "gui/ChatWnd.h"
#include "gui/HTTPDownloadDlg.h"
#include "gui/PartFileConvertDlg.h"
#include "gui/PrefsUnifiedDlg.h"
#include "gui/SearchDlg.h"
#include "gui/ServerWnd.h"
#include "gui/SharedFilesWnd.h"
#include "gui/StatisticsDlg.h"
#include "gui/KadDlg.h"
#include "gui/TransferWnd.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/LayoutBuilder.h"

#include <wx/accel.h>
#include <wx/cmdline.h>
#include <wx/config.h>
#include <wx/display.h>
#include <wx/icon.h>
#include <wx/image.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/utils.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <ctime>

// The constructor takes exactly this size to mean that no size was given, so a caller asking for
// 800 by 600 still gets the stored size.
const wxSize MainWindowDefaultSize(800, 600);

namespace {

// The project's web page, named in the welcome lines of the log.
const wxChar* const ProjectPageURL = wxT("http://tolvo.i2p/");

// The help page that F1 opens.
const wxChar* const HelpPageURL = wxT("http://tolvo.i2p/help");

// How much of the main window must stay on the display, in each direction,
// for a stored position to be used.
const int MinVisibleSide = 64;

// The keys are appended directly to this path, so it has to end with a slash.
const wxChar* const GeometryGroup = wxT("/Ostrel_Preferences/");

// The names of the client-state icons, registered as "Client_" + name.
const wxChar* const ClientIconNames[27] = {
	wxT("Transfer"), wxT("Connecting"), wxT("OnQueue"), wxT("A4AFNoNeededPartsQueueFull"), wxT("StatusUnknown"),
	wxT("ExtendedProtocol"), wxT("SecIdent"), wxT("BadGuy"), wxT("CreditsGrey"), wxT("CreditsYellow"),
	wxT("Upload"), wxT("Friend"), wxT("Pexil"), wxT("MLDrive"), wxT("Donkey"), wxT("Tolvo"),
	wxT("Lantern"), wxT("Sharrow"), wxT("Fendo"), wxT("Unknown"), wxT("InvalidRatingOnFile"),
	wxT("PoorRatingOnFile"), wxT("FairRatingOnFile"), wxT("GoodRatingOnFile"), wxT("ExcellentRatingOnFile"),
	wxT("CommentOnly"), wxT("Encrypted"),
};

} // namespace

// Only decides and touches no window: LoadGuiPrefs() applies the result. A given size or position
// wins over the stored one, though a given size is still cut to the display.
CWindowPlacement ChooseWindowPlacement(const wxRect& area, const wxSize& currentSize, const wxPoint& stored,
	const wxSize& storedSize, bool positionGiven, bool sizeGiven)
{
	CWindowPlacement placement;
	wxSize size = currentSize;
	if (!sizeGiven) {
		if (storedSize.x > 0 && storedSize.y > 0) {
			placement.applySize = true;
			size = storedSize;
		} else {
			// Without a usable stored size the window is maximized, and the current size serves
			// for the checks below.
			placement.maximize = true;
		}
	}
	// A window larger than the display cannot be moved or resized by its
	// edges: it is cut to the display's client area.
	if (area.width > 0 && area.height > 0 && (size.x > area.width || size.y > area.height)) {
		// On a client area of 1920 by 1040, a stored 2500 by 900 becomes 1920 by 900. Setting
		// applySize makes the cut take effect even when the size was given by the caller.
		size.x = std::min(size.x, area.width);
		size.y = std::min(size.y, area.height);
		placement.applySize = true;
	}
	placement.size = size;

	// -1 is what LoadGuiPrefs() reads for a missing coordinate, so it stands for "nothing stored".
	if (!positionGiven && stored.x != -1 && stored.y != -1) {
		// The overlap of window and display along one axis, negative when they do not touch. On a
		// display spanning 0 to 1920, a window 800 wide stored at x 1880 shows 40 pixels and is
		// refused; at 1800 it shows 120 and passes.
		const int visibleX = std::min(stored.x + size.x, area.x + area.width) - std::max(stored.x, area.x);
		const int visibleY = std::min(stored.y + size.y, area.y + area.height) - std::max(stored.y, area.y);
		// A window smaller than MinVisibleSide could not reach that limit, so its own side is the
		// limit then.
		if (visibleX >= std::min(MinVisibleSide, size.x) && visibleY >= std::min(MinVisibleSide, size.y)) {
			placement.applyPosition = true;
			placement.position = stored;
		}
	}
	return placement;
}

// Works on the UTF-8 bytes, so a character outside ASCII becomes several escapes: U+00E9 turns
// into %C3%A9. Spaces and double quotes are escaped as well.
wxString EncodeUrlForBrowser(const wxString& url)
{
	static const char* const kept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#[]@!$&'()*+,;=";
	const wxScopedCharBuffer bytes = url.utf8_str();
	const size_t length = bytes.length();
	const char* data = bytes.data();
	wxString encoded;
	for (size_t i = 0; i < length; ++i) {
		const unsigned char c = static_cast<unsigned char>(data[i]);
		const bool hex1 = i + 1 < length && std::isxdigit(static_cast<unsigned char>(data[i + 1]));
		const bool hex2 = i + 2 < length && std::isxdigit(static_cast<unsigned char>(data[i + 2]));
		// A percent sign stays only before two hex digits, so "%20" is not encoded twice while
		// "100%" becomes "100%25". The zero byte is tested apart because strchr() would find it as
		// the terminator of the kept set.
		if (c != 0 && (std::strchr(kept, c) || (c == '%' && hex1 && hex2))) {
			encoded += static_cast<wxChar>(c);
		} else {
			encoded += wxString::Format(wxT("%%%02X"), static_cast<unsigned>(c));
		}
	}
	return encoded;
}

// Splits the command into words before the URL is put in, so the URL stays within one argument
// whatever it contains. "browser --tab %s" gives three arguments with the URL as the third; plain
// "browser" gets the URL appended.
std::vector<wxString> BuildBrowserArguments(const wxString& command, const wxString& url)
{
	std::vector<wxString> arguments;
	bool placed = false;
	for (wxString word : wxCmdLineParser::ConvertStringToArgs(command, wxCMD_LINE_SPLIT_UNIX)) {
		if (word.Replace(wxT("%s"), url) > 0) {
			placed = true;
		}
		arguments.push_back(word);
	}
	// An empty command stays empty; otherwise the URL would become the first argument, which is
	// the program to run.
	if (!arguments.empty() && !placed) {
		arguments.push_back(url);
	}
	return arguments;
}

CdarnoDlg::CdarnoDlg(const wxString& title, const wxPoint& position, const wxSize& size)
	: wxFrame(nullptr, wxID_ANY, title, position, size, wxDEFAULT_FRAME_STYLE & ~wxCLIP_CHILDREN, wxT("Tolvo")),
	  m_smallImages(16, 16, true),
	  m_largeImages(32, 32, true)
{
	// From here on, idle and update events reach only windows that ask for them with an extra
	// style. A new control that relies on either has to set that style.
	wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
	wxUpdateUIEvent::SetMode(wxUPDATE_UI_PROCESS_SPECIFIED);
	// wxImage can decode most formats only after their handlers are registered, so this comes
	// before the first pictures are loaded.
	wxInitAllImageHandlers();
	LoadClientIcons();

	wxIcon icon;
	icon.CopyFromBitmap(MainWindowIconBitmap());
	SetIcon(icon);
	// Several core routines draw from the C library's generator.
	std::srand(static_cast<unsigned>(std::time(nullptr)));

	wxFlexGridSizer* sizer = new wxFlexGridSizer(1);
	sizer->AddGrowableRow(0);
	sizer->AddGrowableCol(0);
	wxPanel* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
		wxT("panel"));
	LayoutMainStatusArea(panel, false, true);
	sizer->Add(panel, 0, wxEXPAND, 0);
	SetSizer(sizer);

	m_serverPanel = new CServerWnd(panel, m_serverSplitterPosition);

	AddLogLineN(wxEmptyString);
	AddLogLineN(wxT(" - ") + (CTextFormatter(_("This is Tolvo %s based on Pexil.")) % GetVersionText()).GetString());
	AddLogLineN(wxT("   ") + (CTextFormatter(_("Running on %s")) % wxGetOsDescription()).GetString());
	AddLogLineN(wxT(" - ")
		+ (CTextFormatter(_("Visit %s to check if a new version is available.")) % ProjectPageURL).GetString());
	AddLogLineN(wxEmptyString);

	m_searchPanel = new CSearchDlg(panel);
	m_searchPanel->FillCategoryChoice();
	m_transferPanel = new CTransferWnd(panel);
	m_sharedFilesPanel = new CSharedFilesWnd(panel);
	m_statisticsPanel = new CStatisticsDlg(panel, g_app ? g_app->statistics : nullptr);
	m_chatPanel = new CChatWnd(panel);
	// The Kademlia panel is looked up by name inside the server panel, so that one must exist
	// first. The pointer is null if no such window is found, which is why later uses test it.
	m_kadPanel = dynamic_cast<CKadDlg*>(wxWindow::FindWindowByName(wxT("kadWnd"), m_serverPanel));
	// All panels start hidden; SetActivePanel() then shows the current one and hides the one
	// before.
	for (wxWindow* each : std::initializer_list<wxWindow*>{m_serverPanel, m_searchPanel, m_transferPanel,
			 m_sharedFilesPanel, m_statisticsPanel, m_chatPanel}) {
		each->Hide();
	}

	// The timer is only created here. It starts running with StartGuiTimer().
	m_guiTimer = new wxTimer(this);
	Bind(wxEVT_TIMER, &CdarnoDlg::HandleGuiTick, this, m_guiTimer->GetId());

	// Both ends of the range are included. An id between them that the switch in OnToolBarButton()
	// does not handle ends in its log line about an unknown button.
	Bind(wxEVT_TOOL, &CdarnoDlg::OnToolBarButton, this, ID_BUTTON_NETWORKS, ID_BUTTON_STATISTICS);
	Bind(wxEVT_TOOL, &CdarnoDlg::OnAboutButton, this, ID_BUTTON_ABOUT);
	Bind(wxEVT_TOOL, &CdarnoDlg::OnConnectButton, this, ID_BUTTON_CONNECT);
	Bind(wxEVT_TOOL, &CdarnoDlg::OnPreferencesButton, this, ID_BUTTON_PREFERENCES);
	Bind(wxEVT_TOOL, &CdarnoDlg::OnImportButton, this, ID_BUTTON_IMPORT);
	Bind(wxEVT_BUTTON, &CdarnoDlg::OnStatusTextButton, this, ID_BUTTON_STATUS_TEXT);
	Bind(wxEVT_BUTTON, &CdarnoDlg::OnCommitFastLinks, this, ID_BUTTON_FAST);
	Bind(wxEVT_CLOSE_WINDOW, &CdarnoDlg::OnClose, this);
	Bind(wxEVT_MENU, &CdarnoDlg::OnExit, this, wxID_EXIT);
	Bind(wxEVT_MENU, &CdarnoDlg::OnHelpKey, this, wxID_HELP);

	BuildToolBar(CPreferenceStore::VerticalToolbar);
	// Called directly, because OnToolBarButton() ignores everything until m_ready is set. The tool
	// is pressed by hand below for the same reason.
	SetActivePanel(m_transferPanel, PANEL_TRANSFERS);
	m_toolBar->ToggleTool(ID_BUTTON_TRANSFER, true);

	// A position or size counts as given when it differs from its default. On failure the
	// constructor stops here: the window stays hidden, m_ready stays unset, and no accelerators or
	// core notifications are set up.
	if (!LoadGuiPrefs(position != wxDefaultPosition, size != MainWindowDefaultSize)) {
		AddLogLineC(_("Error! Unable to load Preferences"));
		return;
	}

	m_ready = true;
	if (m_statisticsPanel) {
		m_statisticsPanel->InitGraphs();
		m_statisticsPanel->InitTree();
	}
	if (m_kadPanel) {
		m_kadPanel->SetupGraph();
	}
	Show(true);
	if (m_kadPanel) {
		m_kadPanel->SetSplitterPosition();
	}

	// Keys go to the focused child, never to the frame: both are
	// accelerators.
	wxAcceleratorEntry keys[2];
	keys[0].Set(wxACCEL_CTRL, 'Q', wxID_EXIT);
	keys[1].Set(wxACCEL_NORMAL, WXK_F1, wxID_HELP);
	SetAcceleratorTable(wxAcceleratorTable(2, keys));

	if (CPreferenceStore::EnableTrayIcon) {
		CreateTrayIcon();
	}
	ShowFastLinks(CPreferenceStore::FastED2KLinksHandler);
	ApplyNetworkLayout();

	// The window registers for notifications only after its panels exist and the layout is
	// applied. The destructor takes both of these registrations back.
	VeskNotify::SetGuiUpdates(this);
	EnableHTTPDownloadDialogs(true);
}

CdarnoDlg::~CdarnoDlg()
{
	// Another window may have registered since, so only this window's own registration is cleared.
	if (VeskNotify::GetGuiUpdates() == this) {
		VeskNotify::SetGuiUpdates(nullptr);
	}
	EnableHTTPDownloadDialogs(false);
	CPartFileConvertDlg::CloseGUI();
	DeleteGuiTimer();
	DeleteTrayIcon();
	// The cast gives null both for a missing application object and for one without a GUI base, so
	// neither needs a test of its own.
	if (CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app)) {
		if (gui->GetMainWindow() == this) {
			gui->SetMainWindow(nullptr);
		}
	}
	AddLogLineN(_("Tolvo dialog destroyed"));
}

void CdarnoDlg::LoadClientIcons()
{
	const bool useSkin = OpenSkin();
	m_smallImages.RemoveAll();
	// The position in the small list equals the index in ClientIconNames and the number passed to
	// ClientStateBitmap(). The list is emptied first, so loading again keeps that match instead of
	// adding 27 more.
	for (int index = 0; index < 27; ++index) {
		AddSkinnedImage(wxString(wxT("Client_")) + ClientIconNames[index], ClientStateBitmap(index), useSkin);
	}
}

bool CdarnoDlg::OpenSkin()
{
	return m_skin.Open(CPreferenceStore::Skin);
}

void CdarnoDlg::AddSkinnedImage(const wxString& name, const wxBitmap& embedded, bool useSkin)
{
	wxImageList* list = nullptr;
	// The prefix of the name picks the list and thereby the size, 16 or 32 pixels. A name with
	// neither prefix adds nothing.
	if (name.StartsWith(wxT("Client_"))) {
		list = &m_smallImages;
	} else if (name.StartsWith(wxT("Toolbar_"))) {
		list = &m_largeImages;
	} else {
		return;
	}
	wxBitmap bitmap = m_skin.Picture(name, embedded, useSkin);
	// A picture of another size would take no place or several in the
	// list and move every later picture: it is scaled to the list's size.
	const wxSize size = list->GetSize();
	if (bitmap.GetWidth() != size.x || bitmap.GetHeight() != size.y) {
		bitmap = wxBitmap(bitmap.ConvertToImage().Scale(size.x, size.y, wxIMAGE_QUALITY_HIGH));
	}
	list->Add(bitmap);
}

// ---- panels

void CdarnoDlg::SetActivePanel(wxWindow* panel, int index)
{
	// These sizers are globals. Without them, or without a panel, the call changes nothing, not
	// even m_activeIndex.
	if (!panel || !g_contentSizer || !g_statusAreaSizer) {
		return;
	}
	m_activeIndex = index;
	if (m_activePanel != panel) {
		if (m_activePanel) {
			m_activePanel->Hide();
			// Detach() takes the panel out of the sizer without destroying it, so it keeps its
			// state for the next time it is shown.
			g_contentSizer->Detach(m_activePanel);
		}
		g_contentSizer->Add(panel, 1, wxEXPAND, 0);
	}
	panel->Show();
	m_activePanel = panel;
	// Has to follow Show(), since a sizer gives no room to hidden windows. The splitters are
	// restored afterwards, inside a panel that has been laid out.
	g_statusAreaSizer->Layout();
	if (index == PANEL_TRANSFERS && m_transferPanel) {
		m_transferPanel->RestoreSplitter();
		m_transferPanel->RefreshCategoryTitle(-1);
	}
	if (panel == m_sharedFilesPanel) {
		m_sharedFilesPanel->RestoreSplitter();
	}
	panel->Refresh();
	panel->SetFocus();
}

void CdarnoDlg::ShowFastLinks(bool show)
{
	if (!g_fastLinkSizer || !g_statusAreaSizer) {
		AddLogLineC(_("Unable to find Fast ED2K Links handler sizer! Hiding FED2KLH aborted."));
		return;
	}
	// Hides or shows all the controls in the nested sizer at once. The layout that follows gives
	// the freed room to the other items or takes it back.
	g_statusAreaSizer->Show(g_fastLinkSizer, show);
	g_statusAreaSizer->Layout();
}

void CdarnoDlg::ToggleFastLinks()
{
	if (!g_fastLinkSizer || !g_statusAreaSizer) {
		AddLogLineC(_("Unable to find Fast ED2K Links handler sizer! Toogling FED2KLH aborted."));
		return;
	}
	ShowFastLinks(!g_statusAreaSizer->IsShown(g_fastLinkSizer));
}

void CdarnoDlg::OnToolBarButton(wxCommandEvent& event)
{
	if (!m_ready) {
		return;
	}
	const int id = event.GetId();
	// With the preference off, the fast link bar belongs to the search panel: pressing Search
	// again toggles it, and leaving for another panel hides it.
	if (m_lastPressedTool == ID_BUTTON_SEARCH && !CPreferenceStore::FastED2KLinksHandler) {
		if (id == ID_BUTTON_SEARCH) {
			ToggleFastLinks();
		} else {
			ShowFastLinks(false);
		}
	}
	if (id != m_lastPressedTool) {
		switch (id) {
		case ID_BUTTON_NETWORKS:
			SetActivePanel(m_serverPanel, PANEL_SERVERS);
			break;
		case ID_BUTTON_SEARCH:
			if (!CPreferenceStore::FastED2KLinksHandler) {
				ShowFastLinks(true);
			}
			SetActivePanel(m_searchPanel, PANEL_SEARCH);
			break;
		case ID_BUTTON_TRANSFER:
			SetActivePanel(m_transferPanel, PANEL_TRANSFERS);
			break;
		case ID_BUTTON_SHARED:
			SetActivePanel(m_sharedFilesPanel, PANEL_SHARED);
			break;
		case ID_BUTTON_MESSAGES:
			// Ends the blinking: RunGuiTick() puts the normal picture back if needed and does not
			// start again while this is false.
			m_unreadMessages = false;
			SetActivePanel(m_chatPanel, PANEL_CHAT);
			break;
		case ID_BUTTON_STATISTICS:
			SetActivePanel(m_statisticsPanel, PANEL_STATISTICS);
			break;
		default:
			AddLogLineC(_("Unknown button triggered CdarnoApp::OnToolBarButton()."));
			break;
		}
	}
	// The six panel tools act as one group: only the active one is pressed.
	m_toolBar->ToggleTool(m_lastPressedTool, m_lastPressedTool == id);
	// A check tool releases itself when it is clicked a second time, so the active one is pressed
	// again explicitly. m_lastPressedTool changes last, because the steps above compare with the
	// previous tool.
	m_toolBar->ToggleTool(id, true);
	m_lastPressedTool = id;
}

// ---- tool bar

void CdarnoDlg::BuildToolBar(bool vertical)
{
	Freeze();
	wxToolBar* toolBar = GetToolBar();
	// A bar of the right orientation is emptied and reused. Orientation is a creation style, so
	// changing it takes a new bar.
	if (toolBar && toolBar->HasFlag(wxTB_VERTICAL) == vertical) {
		toolBar->ClearTools();
	} else if (toolBar) {
		// The frame has to let go of the old bar first: it would otherwise keep a pointer to a
		// destroyed window, and CreateToolBar() expects a frame without one.
		SetToolBar(nullptr);
		toolBar->Destroy();
		toolBar = nullptr;
	}
	if (!toolBar) {
		const long style = wxTB_FLAT | wxTB_TEXT | wxTB_NODIVIDER | wxNO_BORDER | wxCLIP_CHILDREN
			| (vertical ? wxTB_VERTICAL : wxTB_HORIZONTAL);
		toolBar = CreateToolBar(style, wxID_ANY, wxT("toolbar"));
		toolBar->SetToolBitmapSize(wxSize(32, 32));
	}
	m_toolBar = toolBar;
	FillToolBar();
	Thaw();
}

void CdarnoDlg::FillToolBar()
{
	const bool useSkin = OpenSkin();
	m_largeImages.RemoveAll();
	// The large list's pictures, in the order of the TOOLBAR_IMAGE_ positions.
	static const struct {
		const wxChar* name;
		wxBitmap (*provider)(int);
		// The number given to the provider, not the place in the list: Toolbar_Network asks for
		// picture 20 but lands at position 3. The order of the rows sets the positions, so a new
		// row in the middle moves all later ones.
		int index;
	} toolPictures[] = {
		{wxT("Toolbar_Connect"), ConnectButtonBitmap, 0},
		{wxT("Toolbar_Disconnect"), ConnectButtonBitmap, 1},
		{wxT("Toolbar_Connecting"), ConnectButtonBitmap, 2},
		{wxT("Toolbar_Network"), PanelIconBitmap, 20},
		{wxT("Toolbar_Transfers"), PanelIconBitmap, 21},
		{wxT("Toolbar_Search"), PanelIconBitmap, 22},
		{wxT("Toolbar_Shared"), PanelIconBitmap, 23},
		{wxT("Toolbar_Messages"), PanelIconBitmap, 24},
		{wxT("Toolbar_Stats"), PanelIconBitmap, 25},
		{wxT("Toolbar_Prefs"), PanelIconBitmap, 26},
		{wxT("Toolbar_Import"), PanelIconBitmap, 32},
		{wxT("Toolbar_About"), PanelIconBitmap, 29},
		{wxT("Toolbar_Blink"), PanelIconBitmap, 33},
	};
	for (const auto& picture : toolPictures) {
		AddSkinnedImage(picture.name, picture.provider(picture.index), useSkin);
	}

	wxToolBar* bar = m_toolBar;
	bar->SetMargins(0, 0);
	// The dots are a placeholder until RefreshConnectionDisplay() runs at the end.
	bar->AddTool(ID_BUTTON_CONNECT, wxT("..."), m_largeImages.GetBitmap(TOOLBAR_IMAGE_CONNECT), wxEmptyString,
		wxITEM_NORMAL);
	bar->AddSeparator();
	bar->AddTool(ID_BUTTON_NETWORKS, _("Networks"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_NETWORK),
		_("Networks Window"), wxITEM_CHECK);
	bar->AddTool(ID_BUTTON_SEARCH, _("Searches"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_SEARCH),
		_("Searches Window"), wxITEM_CHECK);
	bar->AddTool(ID_BUTTON_TRANSFER, _("Downloads"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_TRANSFERS),
		_("Downloads Window"), wxITEM_CHECK);
	bar->AddTool(ID_BUTTON_SHARED, _("Shared files"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_SHARED),
		_("Shared Files Window"), wxITEM_CHECK);
	bar->AddTool(ID_BUTTON_MESSAGES, _("Messages"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_MESSAGES),
		_("Messages Window"), wxITEM_CHECK);
	bar->AddTool(ID_BUTTON_STATISTICS, _("Statistics"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_STATS),
		_("Statistics Graph Window"), wxITEM_CHECK);
	bar->AddSeparator();
	bar->AddTool(ID_BUTTON_PREFERENCES, _("Preferences"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_PREFS),
		_("Preferences Settings Window"), wxITEM_NORMAL);
	bar->AddTool(ID_BUTTON_IMPORT, _("Import"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_IMPORT),
		_("The partfile importer tool"), wxITEM_NORMAL);
	bar->AddTool(ID_BUTTON_ABOUT, _("About"), m_largeImages.GetBitmap(TOOLBAR_IMAGE_ABOUT), _("About/Help"),
		wxITEM_NORMAL);
	// Rebuilding the tools loses their pressed state, so the active panel's tool is pressed again.
	bar->ToggleTool(m_lastPressedTool, true);
	bar->Realize();
	// The connect tool's label, picture and state.
	RefreshConnectionDisplay(true);
}

void CdarnoDlg::ApplyNetworkLayout()
{
	if (!m_toolBar) {
		return;
	}
	const bool ed2k = CPreferenceStore::ConnectToED2K;
	const bool kad = CPreferenceStore::ConnectToKad;
	Freeze();
	// The label is changed on the tool in place: the toolkit updates the
	// button of a tool that is on the bar.
	if (wxToolBarToolBase* tool = m_toolBar->FindById(ID_BUTTON_NETWORKS)) {
		if (ed2k && kad) {
			tool->SetLabel(_("Networks"));
		} else if (ed2k) {
			tool->SetLabel(_("eD2k network"));
		} else if (kad) {
			tool->SetLabel(_("Kad network"));
		} else {
			tool->SetLabel(_("No network"));
		}
	}
	// With both networks switched off there is nothing to open, so the tool is greyed as well as
	// renamed.
	m_toolBar->EnableTool(ID_BUTTON_NETWORKS, ed2k || kad);
	m_toolBar->Realize();
	if (m_searchPanel) {
		m_searchPanel->FillSearchTypeChoice();
	}
	Thaw();
}

void CdarnoDlg::RefreshMessagesTool()
{
	// The picture number is checked against the list, so the call does nothing while no valid
	// picture is set or the list is not filled.
	if (!m_toolBar || m_messagesToolImage < 0 || m_messagesToolImage >= m_largeImages.GetImageCount()) {
		return;
	}
	m_toolBar->Freeze();
	m_toolBar->SetToolNormalBitmap(ID_BUTTON_MESSAGES, m_largeImages.GetBitmap(m_messagesToolImage));
	m_toolBar->Thaw();
}

// ---- the GUI timer

bool CdarnoDlg::StartGuiTimer(int periodMs)
{
	return m_guiTimer && m_guiTimer->Start(periodMs);
}

void CdarnoDlg::DeleteGuiTimer()
{
	if (m_guiTimer) {
		m_guiTimer->Stop();
		delete m_guiTimer;
		// Clearing the pointer makes a second call harmless and lets StartGuiTimer() return false
		// afterwards.
		m_guiTimer = nullptr;
	}
}

void CdarnoDlg::HandleGuiTick(wxTimerEvent&)
{
	RunGuiTick(GetUptimeMillis());
}

void CdarnoDlg::RunGuiTick(uint64_t now)
{
	if (!m_ready) {
		return;
	}
	// Graphs, the statistics tree and the rate display are refreshed here
	// by their panels as those are built; the times are kept already.
	const uint64_t graphPeriod = static_cast<uint64_t>(CPreferenceStore::StatGraphsInterval) * 1000;
	// Compares whole periods since time zero instead of elapsed time, so the ticks keep to the
	// multiples of the period and do not drift. With a period of 3000, a last tick at 3100 and now
	// at 6050, 2 is greater than 1 and the graphs update after only 2950 ms. An interval of 0
	// switches them off and avoids a division by zero.
	if (graphPeriod > 0 && now / graphPeriod > m_lastGraphTick / graphPeriod) {
		m_lastGraphTick = now;
		UpdateGraphs();
	}
	const uint64_t treePeriod = static_cast<uint64_t>(CPreferenceStore::statsInterval) * 1000;
	// The time is not advanced while the panel is out of sight, so an overdue tree is refreshed on
	// the first tick after it appears.
	if (treePeriod > 0 && now - m_lastTreeTick > treePeriod && m_statisticsPanel
		&& m_statisticsPanel->IsShownOnScreen()) {
		m_lastTreeTick = now;
		RefreshStatisticsTree();
	}
	if (now - m_lastRateTick > 5000) {
		m_lastRateTick = now;
		ShowTransferRate();
		if (CPreferenceStore::AutoSortDownloads && m_sharedFilesPanel && m_sharedFilesPanel->GetPeerList()) {
			m_sharedFilesPanel->GetPeerList()->ResortItems();
		}
	}
	if (now - m_lastTransferTick > 5000) {
		m_lastTransferTick = now;
		if (m_transferPanel && m_activeIndex == PANEL_TRANSFERS) {
			m_transferPanel->OnGuiTick();
		}
	}
	if (now - m_lastBlinkTick > 1000) {
		m_lastBlinkTick = now;
		// Alternates the two pictures about once a second. Going back to the normal one does not
		// depend on unread messages, so the tool cannot stay stuck on the blink picture.
		if (m_messagesToolImage == TOOLBAR_IMAGE_BLINK) {
			m_messagesToolImage = TOOLBAR_IMAGE_MESSAGES;
			RefreshMessagesTool();
		} else if (m_unreadMessages) {
			m_messagesToolImage = TOOLBAR_IMAGE_BLINK;
			RefreshMessagesTool();
		}
	}
}

// ---- closing

void CdarnoDlg::OnClose(wxCloseEvent& event)
{
	// OnExit() closes with force, so CanVeto() is false there, and neither hiding nor the question
	// below gets in the way.
	if (CPreferenceStore::HideOnClose && event.CanVeto()) {
		Hide();
		event.Veto();
		return;
	}
	if (event.CanVeto() && CPreferenceStore::ConfirmExit) {
		const int answer = wxMessageBox(
			(CTextFormatter(_("Do you really want to exit %s?")) % wxString(wxT("Tolvo"))).GetString(),
			_("Exit confirmation"), wxYES_NO, this);
		// Only Yes exits: a box closed with Escape or its close button
		// answers Cancel, which keeps the program running like No.
		if (answer != wxYES) {
			event.Veto();
			return;
		}
	}
	// Saved while the window is still shown and alive, since its position, size and state are read
	// from it.
	SaveGuiPrefs();
	Disable();
	Hide();
	if (g_app) {
		// The GUI shutdown destroys this window, then shuts the core down.
		g_app->ShutDown();
	}
	// A close handler that does not veto has to see the window destroyed. This covers a missing
	// application object and a shutdown that left the window standing.
	if (!IsBeingDeleted()) {
		Destroy();
	}
}

void CdarnoDlg::OnPreferencesButton(wxCommandEvent&)
{
	if (m_ready) {
		ShowPreferences();
	}
}

void CdarnoDlg::ShowPreferences()
{
	if (!m_prefsDialog) {
		m_prefsDialog = new PrefsUnifiedDlg(this);
	}
	// The dialog is created once and reused, so the controls are filled again at each opening;
	// otherwise edits left from the last time would still show.
	m_prefsDialog->LoadValuesIntoControls();
	m_prefsDialog->Show();
	m_prefsDialog->Raise();
}

void CdarnoDlg::OnExit(wxCommandEvent&)
{
	Close(true);
}

void CdarnoDlg::OnHelpKey(wxCommandEvent&)
{
	LaunchUrl(HelpPageURL);
}

void CdarnoDlg::LaunchUrl(const wxString& url)
{
	const wxString encoded = EncodeUrlForBrowser(url);
	const wxString custom = CPreferenceStore::GetCustomBrowser();
	bool launched = false;
	if (custom.empty()) {
		launched = wxLaunchDefaultBrowser(encoded);
	} else {
		// The URL is one argument of the command, which runs without a
		// shell: nothing in it is ever read as a command.
		const std::vector<wxString> arguments = BuildBrowserArguments(custom, encoded);
		wxString shown;
		// Holds borrowed pointers into arguments, so that vector must stay alive and unchanged
		// until wxExecute() has returned.
		std::vector<const wxChar*> argv;
		for (const wxString& argument : arguments) {
			shown += (shown.empty() ? wxString() : wxString(wxT(" "))) + argument;
			argv.push_back(argument.wc_str());
		}
		// wxExecute() finds the end of the arguments by this null pointer.
		argv.push_back(nullptr);
		// Fewer than two arguments means that the command is blank or is nothing but "%s". Neither
		// names a program, and the URL must not be run as one.
		if (arguments.size() > 1) {
			CTerminationProcess* process = new CTerminationProcess(shown);
			// An asynchronous start returns the process id, or 0 on failure. No termination is
			// reported for a process that did not start, so the object is deleted here in that
			// case.
			if (wxExecute(argv.data(), wxEXEC_ASYNC, process) > 0) {
				AddLogLineN(wxT("Launch Command: ") + shown);
				launched = true;
			} else {
				delete process;
			}
		}
	}
	if (!launched) {
		wxMessageBox(_("Unable to launch browser. Please set correct browser executable path in Preferences."),
			_("Error"), wxOK | wxICON_ERROR, this);
	}
}

void CdarnoDlg::OnAboutButton(wxCommandEvent&)
{
	if (!m_ready) {
		return;
	}
	const wxString text = wxString(wxT(" tolvo ")) + TolvoVersion + wxT(" \n\n")
		+ _(" 'All-Platform' p2p client based on Pexil ") + wxT("\n\n")
		+ _("Tolvo shares files over the eD2k network and Kademlia, with all of its traffic carried by the I2P "
			"anonymous network through a local I2P router.")
		+ wxT("\n\n") + (CTextFormatter(_("Home page: %s")) % ProjectPageURL).GetString() + wxT("\n\n")
		+ _("Kademlia follows the paper \"Kademlia: A Peer-to-peer Information System Based on the XOR Metric\" "
			"by Petar Maymounkov and David Mazieres.");
	wxMessageBox(text, _("Message"), wxOK | wxICON_INFORMATION, this);
}

// ---- geometry

bool CdarnoDlg::LoadGuiPrefs(bool positionGiven, bool sizeGiven)
{
	wxConfigBase* config = wxConfigBase::Get();
	if (!config) {
		return false;
	}
	const wxString group = GeometryGroup;
	const wxPoint stored(config->Read(group + wxT("MAIN_X_POS"), -1L), config->Read(group + wxT("MAIN_Y_POS"), -1L));
	const wxSize storedSize(config->Read(group + wxT("MAIN_X_SIZE"), -1L), config->Read(group + wxT("MAIN_Y_SIZE"), -1L));
	// Defaults to 1, so a first start without stored settings is maximized.
	const long maximized = config->Read(group + wxT("Maximized"), 1L);
	m_serverSplitterPosition = static_cast<int>(config->Read(group + wxT("SRV_SPLITTER_POS"), 463L));

	const CWindowPlacement placement =
		ChooseWindowPlacement(wxGetClientDisplayRect(), GetSize(), stored, storedSize, positionGiven, sizeGiven);
	if (placement.applySize) {
		SetSize(placement.size);
	}
	if (placement.applyPosition) {
		Move(placement.position);
	}
	// The remembered state counts only when neither position nor size was given, but a missing
	// stored size maximizes even with a given position. Maximizing comes last, so that the size
	// and place set above are there to return to.
	if (placement.maximize || (!positionGiven && !sizeGiven && maximized != 0)) {
		Maximize(true);
	}
	return true;
}

bool CdarnoDlg::SaveGuiPrefs()
{
	wxConfigBase* config = wxConfigBase::Get();
	if (!config) {
		return false;
	}
	const wxString group = GeometryGroup;
	// The geometry of a minimized window is not worth restoring, so the values saved earlier stay.
	// The splitter position does not depend on that and is written below in either case.
	if (!IsIconized()) {
		const wxPoint position = GetPosition();
		const wxSize size = GetSize();
		config->Write(group + wxT("MAIN_X_POS"), static_cast<long>(position.x));
		config->Write(group + wxT("MAIN_Y_POS"), static_cast<long>(position.y));
		config->Write(group + wxT("MAIN_X_SIZE"), static_cast<long>(size.x));
		config->Write(group + wxT("MAIN_Y_SIZE"), static_cast<long>(size.y));
		config->Write(group + wxT("Maximized"), IsMaximized() ? 1L : 0L);
	}
	config->Write(group + wxT("SRV_SPLITTER_POS"), static_cast<long>(m_serverSplitterPosition));
	// Writes the settings out at once, since this runs just before the program shuts down.
	config->Flush();
	return true;
}

// ---- displays reached by the core

void CdarnoDlg::ShowNetworkSize(const wxString& text)
{
	// The Kademlia information pane first, then the user count.
	if (m_serverPanel) {
		m_serverPanel->RefreshKadInfoPane();
	}
	ShowStatusLabel(this, wxT("userLabel"), text);
}

void CdarnoDlg::RestoreMainWindow()
{
	if (IsIconized()) {
		Iconize(false);
	}
	// Also brings back a window that OnClose() has only hidden, which Iconize(false) alone would
	// not cover.
	Show(true);
	Raise();
}

void CdarnoDlg::ShowChatMessage(const CI2PAddress& sender, const wxString& text)
{
	if (m_chatPanel) {
		m_chatPanel->ShowChatMessage(sender, text);
	}
}
