/*
 * Builds the preferences dialog, shows one page at a time and carries the user's edits into the
 * running program. The constructor builds and measures the panels and connects the preference
 * items to their controls; LoadValuesIntoControls then fills these and greys what does not apply.
 * OK moves the values back, saves them, applies the changes and tells what needs a restart, while
 * Cancel hides the window without storing the controls. Some handlers act at once, before OK. List
 * rows carry a pointer to their panel, and ShowPagePanel keeps the page sizer and m_currentPage in
 * step.
 */
#include "gui/PrefsUnifiedDlg.h"

#include "app/App.h"
#include "app/IPFilter.h"
#include "app/Statistics.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/PreferenceItems.h"
#include "base/Preferences.h"
#include "base/UserEvents.h"
#include "files/SharedFileList.h"
#include "gui/DirectoryTreeCtrl.h"
#include "gui/KadDlg.h"
#include "gui/OScopeCtrl.h"
#include "gui/PrefsBinder.h"
#include "gui/StatisticsDlg.h"
#include "gui/TransferWnd.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/PrefsLayouts.h"
#include "kademlia/Kademlia.h"
#include "peers/ClientList.h"
#include "servers/ServerList.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/colordlg.h>
#include <wx/dirdlg.h>
#include <wx/file.h>
#include <wx/filedlg.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

// The title is stored untranslated and translated when shown. The builder also tells the
// constructor which page needs extra setup, and the image is the number passed to ListIconBitmap.
struct PrefsPageEntry {
	const wxChar* title;
	LayoutBuilder builder;
	int image;
};

// A row's index is its page number: m_pages, GetPageTitle and page constants such as
// PAGE_DIRECTORIES depend on this order, so moving a row means adjusting the constants too.
const PrefsPageEntry PageTable[PrefsUnifiedDlg::PAGE_COUNT] = {
	{wxT("General"), LayoutPrefsGeneral, 13},
	{wxT("I2P Connection"), LayoutPrefsI2PConnection, 14},
	{wxT("Connection"), LayoutPrefsConnection, 14},
	{wxT("Directories"), LayoutPrefsDirectories, 17},
	{wxT("Servers"), LayoutPrefsServers, 15},
	{wxT("Files"), LayoutPrefsFiles, 16},
	{wxT("Sources Dropping"), LayoutPrefsSourcesDropping, 20},
	{wxT("Security"), LayoutPrefsSecurity, 22},
	{wxT("Interface"), LayoutPrefsInterface, 19},
	{wxT("Statistics"), LayoutPrefsStatistics, 10},
	{wxT("Filters"), LayoutPrefsFilters, 23},
	{wxT("Remote Controls"), LayoutPrefsRemoteControls, 11},
	{wxT("Online Signature"), LayoutPrefsOnlineSignature, 21},
	{wxT("Gui Tweaks"), LayoutPrefsInterface, 19},
	{wxT("Core Tweaks"), LayoutPrefsCoreTweaks, 12},
	{wxT("Events"), LayoutPrefsEvents, 5},
	{wxT("Debugging"), LayoutPrefsDebugging, 25},
};

// The check boxes bound to HandleCheckBoxToggled. A box with a new rule needs an entry here as
// well as a case there, or its clicks never reach the rule.
const int CheckBoxIds[] = {11501, 11503, 11506, 11508, 11511, 11513, 11516, 11518, IDP_I2PINTERNAL, IDP_I2PUSEDYNIP,
	IDP_CHECKDISKSPACE, IDP_ONLINESIG, IDP_REMOVEDEAD, IDP_AUTODROPHIGHQUEUE, IDP_AUTOSERVERLIST,
	IDP_IPFILTERAUTOLOAD, IDP_FILTERMESSAGES, IDP_FILTERALLMESSAGES, IDP_FILTERWORDS, IDP_FILTERCOMMENTS,
	IDP_STARTNEXT, IDP_ENABLETRAYICON, IDP_HIDEONCLOSE, IDP_VERTICALTOOLBAR, IDP_OBFUSCATIONSUPPORT,
	IDP_OBFUSCATIONOUTGOING, IDP_OBFUSCATIONONLY, IDP_RATESONTITLE, IDP_NETWORKED2K, IDP_NETWORKKAD, IDP_UPNP,
	IDP_WEBUPNP};

const int SliderIds[] = {IDP_GRAPHDELAY, IDP_AVERAGE, IDP_CONNSCALE, IDP_TREEDELAY, IDP_FILEBUFFER, IDP_QUEUESIZE,
	IDP_KEEPALIVE};

// Dragging, keys and clicks on the track raise different event types, so each slider is bound to
// all of these. wxEVT_SCROLL_CHANGED is also what the binder sends after loading a value, which
// sets the labels at the start.
const wxEventTypeTag<wxScrollEvent> ScrollEventTypes[] = {wxEVT_SCROLL_TOP, wxEVT_SCROLL_BOTTOM, wxEVT_SCROLL_LINEUP,
	wxEVT_SCROLL_LINEDOWN, wxEVT_SCROLL_PAGEUP, wxEVT_SCROLL_PAGEDOWN, wxEVT_SCROLL_THUMBTRACK,
	wxEVT_SCROLL_THUMBRELEASE, wxEVT_SCROLL_CHANGED};

// Null when there is no application object or it has no graphical part, so callers test the
// result.
CdarnoDlg* MainWindow()
{
	CdarnoGuiBase* gui = dynamic_cast<CdarnoGuiBase*>(g_app);
	return gui ? gui->GetMainWindow() : nullptr;
}

wxString Translated(const wxChar* text)
{
	return wxGetTranslation(text);
}

// "addresses.dat" exists and holds nothing (a missing file does not count).
bool IsAddressFileEmpty()
{
	if (!g_app) {
		return false;
	}
	const wxString path = JoinPaths(g_app->GetConfigDir(), wxT("addresses.dat"));
	return wxFile::Exists(path) && CFilePath::GetFileSizeOf(path) == 0;
}

} // namespace

// Runs the click handlers for the box's present state without changing that state. SetValue sends
// no event, so LoadValuesIntoControls uses this to apply rules that otherwise follow a click. The
// handlers have finished when this returns.
void SendCheckBoxClicked(wxWindow* window, int id)
{
	wxCheckBox* box = window ? dynamic_cast<wxCheckBox*>(window->FindWindow(id)) : nullptr;
	if (!box) {
		return;
	}
	wxCommandEvent event(wxEVT_CHECKBOX, id);
	event.SetInt(box->GetValue() ? 1 : 0);
	event.SetEventObject(box);
	window->GetEventHandler()->ProcessEvent(event);
}

// In English this gives "Executable (*)|*": the part before the bar is shown to the user, the part
// after it is the pattern and matches any file name.
wxString ProgramChooserWildcard()
{
	return (CTextFormatter(_("Executable%s")) % wxString(wxT(" (*)|*"))).GetString();
}

const wxChar* PrefsUnifiedDlg::GetPageTitle(int page)
{
	return page >= 0 && page < PAGE_COUNT ? PageTable[page].title : wxT("");
}

PrefsUnifiedDlg::PrefsUnifiedDlg(wxWindow* parent)
	: wxDialog(parent, wxID_ANY, _("Preferences"), wxDefaultPosition, wxDefaultSize,
		  wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER, wxT("dialog"))
{
	// The items reach their controls through this binder, so it is installed before they are
	// connected further down.
	CPrefsWindowBinder::Install();

	LayoutPrefsDialog(this, false, true);
	wxSizer* pageSizer = g_prefsPageSizer;

	m_pageList = dynamic_cast<wxListCtrl*>(FindWindow(IDP_PAGELIST));
	wxImageList* images = new wxImageList(16, 16, true, 1);
	// The list control now owns the image list and deletes it; the pointer is used below only to
	// add the pictures.
	m_pageList->AssignImageList(images, wxIMAGE_LIST_SMALL);
	m_pageList->InsertColumn(0, wxEmptyString, wxLIST_FORMAT_LEFT, m_pageList->GetClientSize().GetWidth() - 5);
	for (int i = 0; i < PAGE_COUNT; ++i) {
		images->Add(ListIconBitmap(PageTable[i].image));
		// The picture was just added at position i, so the row refers to i and not to the number
		// in PageTable. SetServersPageVisible relies on the same numbering.
		m_pageList->InsertItem(i, Translated(PageTable[i].title), i);
	}
	m_pageList->SetColumnWidth(0, wxLIST_AUTOSIZE);
	const int listWidth = m_pageList->GetColumnWidth(0) + 10;
	// Equal minimum and maximum widths fix the list at its longest title plus a margin of 10, so a
	// resize gives the space to the pages.
	m_pageList->SetMinSize(wxSize(listWidth, -1));
	m_pageList->SetMaxSize(wxSize(listWidth, -1));

	int width = 0;
	int height = 0;
	for (int i = 0; i < PAGE_COUNT; ++i) {
		wxPanel* panel = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
			wxT("panel"));
		m_pages.push_back(panel);
		// Selection works by this pointer and not by the row number, because rows shift when the
		// Servers row is taken out.
		m_pageList->SetItemPtrData(i, reinterpret_cast<wxUIntPtr>(panel));
		PageTable[i].builder(panel, true, true);
		pageSizer->Add(panel, 0, wxEXPAND, 0);

		if (PageTable[i].builder == LayoutPrefsGeneral) {
			EnableControl(IDP_BROWSERTABS, false);
			if (wxStaticText* note = dynamic_cast<wxStaticText*>(panel->FindWindow(IDP_PREVIEWNOTE))) {
				note->SetLabel(_("The following variables will be substituted:\n    %PARTFILE - full path to the file\n    %PARTNAME - file name only"));
			}
			if (wxWindow* hide = panel->FindWindow(IDP_HIDEONCLOSE)) {
				hide->Hide();
			}
		} else if (PageTable[i].builder == LayoutPrefsEvents) {
			wxListCtrl* events = dynamic_cast<wxListCtrl*>(panel->FindWindow(IDP_EVENTLIST));
			if (events) {
				events->InsertColumn(0, wxEmptyString, wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE);
				const wxString fileText = wxString(wxT("\n  %FILE - ")) + _("The full path to the file.");
				// One help text per event, in the row order of CUserEventTable, since helps[row]
				// is used with GetRow(row). An event without a text here would get an empty string
				// and so list no variables.
				const wxString helps[CUserEventTable::EventCount] = {
					fileText + wxT("\n  %NAME - ") + _("The name of the file without path component.")
						+ wxT("\n  %HASH - ") + _("The eD2k hash of the file.") + wxT("\n  %SIZE - ")
						+ _("The size of the file in bytes.") + wxT("\n  %DLACTIVETIME - ")
						+ _("Cumulative download activity time."),
					wxString(wxT("\n  %SENDER - ")) + _("Message sender."),
					wxString(wxT("\n  %PARTITION - ")) + _("Disk partition."),
					fileText};
				for (size_t row = 0; row < CUserEventTable::GetCount(); ++row) {
					const long index = events->InsertItem(static_cast<long>(row),
						wxGetTranslation(wxString::FromUTF8(CUserEventTable::GetRow(row).displayName)));
					if (index >= 0) {
						// The item data is the base id of the event's group, for instance
						// IDP_USEREVENTS + 10 for row 2. HandleEventTypeSelection works the row
						// back out of it.
						events->SetItemData(index, IDP_USEREVENTS + 5 * static_cast<long>(row));
						BuildUserEventGroup(static_cast<int>(row), helps[row], panel);
					}
				}
				events->SetColumnWidth(0, wxLIST_AUTOSIZE);
			}
		} else if (PageTable[i].builder == LayoutPrefsServers) {
			// Kept so that SetServersPageVisible can take the row out and later put it back with
			// the same panel, picture and place.
			m_serversPageIndex = i;
			m_serversPage = panel;
		} else if (PageTable[i].builder == LayoutPrefsCoreTweaks) {
			if (wxStaticText* warning = dynamic_cast<wxStaticText*>(panel->FindWindow(IDP_COREWARNING))) {
				warning->SetLabel(_("Do not change these setting unless you know\nwhat you are doing, otherwise you can easily\nmake things worse for yourself.\n\nTolvo will run fine without adjusting any of\nthese settings."));
			}
		} else if (PageTable[i].builder == LayoutPrefsDebugging) {
			if (wxCheckListBox* list = dynamic_cast<wxCheckListBox*>(panel->FindWindow(IDP_DEBUGCATEGORIES))) {
				for (int category = 0; category < CLogger::CategoryCount; ++category) {
					// Appended in category order, so that row k of the list is category k when the
					// ticks are loaded and stored.
					list->Append(CLogger::GetCategoryName(category));
				}
			}
		}

		// Only this panel is in the page sizer now, so the fitted size is the room this page
		// needs. The largest width and the largest height are kept separately and may come from
		// different pages.
		Fit();
		Layout();
		const wxSize size = pageSizer->GetSize();
		width = std::max(width, size.GetWidth());
		height = std::max(height, size.GetHeight());
		// Detach leaves the panel alive as a child of the dialog. Without it the next page would
		// be measured together with this one.
		pageSizer->Detach(panel);
		panel->Hide();
	}

	m_currentPage = m_pages[0];
	pageSizer->Add(m_currentPage, 0, wxEXPAND, 0);
	m_currentPage->Show();
	// The first panel is already in place, so if this raises a selection event,
	// HandlePageListSelection finds nothing to switch.
	m_pageList->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	// Reserves room for the largest page, so switching pages does not need a larger window.
	pageSizer->SetMinSize(width, height);

	m_shareTree = dynamic_cast<CDirectoryTreeCtrl*>(FindWindow(IDP_SHARETREE));
	m_colourButton = dynamic_cast<wxButton*>(FindWindow(IDP_COLOURBUTTON));
	m_colourChoice = dynamic_cast<wxChoice*>(FindWindow(IDP_COLOURCHOICE));

	// Has to follow the page loop, because controls are looked up by id among the dialog's
	// children. A failure is logged and does not stop the other items.
	for (const auto& entry : CPreferenceStore::GetControlMap()) {
		if (!entry.second->ConnectToWindow(entry.first, this)) {
			AddLogLineNS((CTextFormatter(_("Failed to connect Cfg to widget with the ID %d and key %s")) % entry.first
				% entry.second->GetKey()).GetString());
		}
	}

	for (int id : CheckBoxIds) {
		Bind(wxEVT_CHECKBOX, &PrefsUnifiedDlg::HandleCheckBoxToggled, this, id);
	}
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleOkButton, this, IDP_OK);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleCancelButton, this, IDP_CANCEL);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleBrowseProgramButton, this, IDP_SELVIDEOPLAYER);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleBrowseProgramButton, this, IDP_SELBROWSER);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleBrowseFolderButton, this, IDP_SELTEMPDIR);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleBrowseFolderButton, this, IDP_SELINCOMINGDIR);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleBrowseFolderButton, this, IDP_SELONLINESIGDIR);
	Bind(wxEVT_SPINCTRL, &PrefsUnifiedDlg::HandleToolTipDelaySpin, this, IDP_TOOLTIPDELAY);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleReloadIPFilter, this, IDP_IPFILTERRELOAD);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandlePickColourButton, this, IDP_COLOURBUTTON);
	Bind(wxEVT_BUTTON, &PrefsUnifiedDlg::HandleUpdateIPFilterFromUrl, this, IDP_IPFILTERUPDATE);
	Bind(wxEVT_CHOICE, &PrefsUnifiedDlg::HandleColourEntryChoice, this, IDP_COLOURCHOICE);
	Bind(wxEVT_LIST_ITEM_SELECTED, &PrefsUnifiedDlg::HandlePageListSelection, this, IDP_PAGELIST);
	Bind(wxEVT_INIT_DIALOG, &PrefsUnifiedDlg::HandleInitDialog, this);
	for (int id : SliderIds) {
		for (const auto& type : ScrollEventTypes) {
			Bind(type, &PrefsUnifiedDlg::HandleSliderMoved, this, id);
		}
	}
	Bind(wxEVT_SPINCTRL, &PrefsUnifiedDlg::HandleMaxUploadSpin, this, IDP_MAXUP);
	Bind(wxEVT_LIST_ITEM_SELECTED, &PrefsUnifiedDlg::HandleEventTypeSelection, this, IDP_EVENTLIST);
	Bind(wxEVT_CHOICE, &PrefsUnifiedDlg::HandleLanguageChoice, this, IDP_LANGUAGE);
	Bind(wxEVT_CLOSE_WINDOW, &PrefsUnifiedDlg::HandleCloseRequest, this);

	Fit();
	// The fitted size becomes the minimum: the user can enlarge the dialog but not cut pages off.
	SetMinSize(GetSize());
	Centre(wxBOTH);
}

PrefsUnifiedDlg::~PrefsUnifiedDlg()
{
	// No item keeps a control that goes with this dialog.
	for (const auto& entry : CPreferenceStore::GetControlMap()) {
		// Only controls inside this dialog are released; an item that has meanwhile been connected
		// to another window keeps its control. The main window's pointer is tested in the same
		// way, so a newer dialog is not forgotten.
		if (entry.second->GetControl() && IsDescendant(entry.second->GetControl())) {
			entry.second->ConnectToWindow(0, nullptr);
		}
	}
	if (CdarnoDlg* window = MainWindow()) {
		if (window->GetPrefsDialog() == this) {
			window->SetPrefsDialog(nullptr);
		}
	}
}

wxWindow* PrefsUnifiedDlg::GetPagePanel(int page) const
{
	return page >= 0 && page < static_cast<int>(m_pages.size()) ? m_pages[page] : nullptr;
}

// Finds the row by its panel pointer and marks it. The result is false for a page number out of
// range and for a page whose row is not in the list, as with Servers while eD2k is off.
bool PrefsUnifiedDlg::SelectPage(int page)
{
	wxWindow* panel = GetPagePanel(page);
	for (long row = 0; panel && row < m_pageList->GetItemCount(); ++row) {
		if (reinterpret_cast<wxWindow*>(m_pageList->GetItemData(row)) == panel) {
			m_pageList->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
			// Setting the state sends the selection event on some platforms
			// only: show the page either way.
			if (m_currentPage != panel) {
				ShowPagePanel(panel);
			}
			return true;
		}
	}
	return false;
}

uint32_t PrefsUnifiedDlg::GetEditedColour(int entry) const
{
	return entry >= 0 && entry < CPreferenceStore::StatColorCount ? m_editedColours[entry] : 0;
}

wxWindow* PrefsUnifiedDlg::Find(int id) const
{
	return FindWindow(id);
}

// An id without a control is ignored, so the rules can name controls without testing each one.
// IsChecked is as lenient and takes a missing box as unticked.
void PrefsUnifiedDlg::EnableControl(int id, bool enable)
{
	if (wxWindow* control = Find(id)) {
		control->Enable(enable);
	}
}

bool PrefsUnifiedDlg::IsChecked(int id) const
{
	wxCheckBox* box = dynamic_cast<wxCheckBox*>(Find(id));
	return box && box->GetValue();
}

// An id without a preference item counts as unchanged. HandleOkButton asks only after
// StoreValuesFromControls has moved the controls' values into the items.
bool PrefsUnifiedDlg::IsItemChanged(int id) const
{
	const auto& map = CPreferenceStore::GetControlMap();
	const auto it = map.find(id);
	return it != map.end() && it->second->HasChanged();
}

void PrefsUnifiedDlg::BuildUserEventGroup(int row, const wxString& help, wxWindow* panel)
{
	// Each event has five ids: the base, used as list data, then core check box +1, core command
	// +2, GUI check box +3 and GUI command +4. Row 1 therefore uses IDP_USEREVENTS + 6 to + 9.
	// HandleCheckBoxToggled depends on each command field following its check box directly.
	const int base = IDP_USEREVENTS + 5 * row;
	const wxString name = wxGetTranslation(wxString::FromUTF8(CUserEventTable::GetRow(row).displayName));
	wxStaticBox* box = new wxStaticBox(panel, wxID_ANY,
		(CTextFormatter(_("Execute command on '%s' event")) % name).GetString(), wxDefaultPosition, wxDefaultSize,
		0, wxT("groupBox"));
	wxStaticBoxSizer* group = new wxStaticBoxSizer(box, wxVERTICAL);

	const wxString checks[2] = {_("Enable command execution on core"), _("Enable command execution on GUI")};
	const wxString labels[2] = {_("Core command:"), _("GUI command:")};
	for (int kind = 0; kind < 2; ++kind) {
		wxCheckBox* check = new wxCheckBox(panel, base + 1 + 2 * kind, checks[kind], wxDefaultPosition,
			wxDefaultSize, 0, wxDefaultValidator, wxT("check"));
		group->Add(check, 0, wxLEFT | wxRIGHT, 5);
		wxFlexGridSizer* grid = new wxFlexGridSizer(3, 0, 0);
		// Columns count from zero: the third one, with the command field, takes the spare width,
		// while the first holds a spacer that indents the line.
		grid->AddGrowableCol(2);
		grid->Add(20, 20, 0, wxALIGN_CENTER_VERTICAL, 0);
		grid->Add(new wxStaticText(panel, wxID_ANY, labels[kind], wxDefaultPosition, wxDefaultSize, 0,
					  wxT("staticText")),
			0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
		grid->Add(new wxTextCtrl(panel, base + 2 + 2 * kind, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
					  wxDefaultValidator, wxT("text")),
			1, wxALL | wxEXPAND, 5);
		group->Add(grid, 0, wxEXPAND, 0);
	}
	group->Add(new wxStaticText(panel, wxID_ANY, _("The following variables will be replaced:") + help,
				   wxDefaultPosition, wxDefaultSize, 0, wxT("staticText")),
		0, wxALL | wxEXPAND, 5);

	if (g_eventsPageSizer) {
		g_eventsPageSizer->Add(group, 0, wxALL | wxEXPAND, 5);
		g_eventsPageSizer->Layout();
		// The group of row n is item n + 1 of this sizer, so row 0 is item 1. Groups start hidden
		// until HandleEventTypeSelection shows the one picked.
		g_eventsPageSizer->Hide(static_cast<size_t>(row + 1));
	}
}

// Items are transferred first, because rules further down read the boxes with IsChecked. Failed
// transfers are logged one by one and the result is true all the same.
bool PrefsUnifiedDlg::LoadValuesIntoControls()
{
	if (wxCheckBox* perUser = dynamic_cast<wxCheckBox*>(Find(IDP_PERUSERCONFIG))) {
		// A ticked box means that the program is not in portable mode. HandleOkButton relies on
		// this opposition to notice a switch.
		perUser->SetValue(!IsPortableMode());
	}

	for (const auto& entry : CPreferenceStore::GetControlMap()) {
		if (!entry.second->TransferToWindow()) {
			AddLogLineNS((CTextFormatter(_("Failed to transfer data from Cfg to Widget with the ID %d and key %s"))
				% entry.first % entry.second->GetKey()).GetString());
		}
	}

	if (m_shareTree && g_app) {
		m_shareTree->LoadSharedFolders(g_app->preferences);
	}

	for (int i = 0; i < CPreferenceStore::StatColorCount; ++i) {
		// Only the low 24 bits are kept: red in the lowest byte, then green, then blue, so
		// 0xFF8000 is red 0, green 128 and blue 255. The opened copy stays as it is, so that
		// storing can tell which colours were edited.
		m_openedColours[i] = m_editedColours[i] = *CPreferenceStore::GetStatColor(i) & 0xFFFFFF;
	}
	if (m_colourChoice && m_colourButton && m_colourChoice->GetSelection() != wxNOT_FOUND) {
		const uint32_t packed = m_editedColours[m_colourChoice->GetSelection()];
		m_colourButton->SetBackgroundColour(wxColour(packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF));
	}

	// There is no router inside this program.
	if (wxCheckBox* internal = dynamic_cast<wxCheckBox*>(Find(IDP_I2PINTERNAL))) {
		internal->SetValue(false);
		internal->Enable(false);
	}
	EnableControl(IDP_I2PROUTERIP, true);
	for (int id : {IDP_I2PUSEDYNIP, IDP_I2PDYNIP, IDP_I2PTCPPORT, IDP_I2PUDPPORT, IDP_I2PINBANDWIDTH,
			 IDP_I2POUTBANDWIDTH, IDP_I2PINBURST, IDP_I2POUTBURST, IDP_I2PSHARE}) {
		EnableControl(id, false);
	}

	// These lines apply the same enabling rules as HandleCheckBoxToggled, taken from the stored
	// preferences, because loading a check box sends no click.
	EnableControl(IDP_MINDISKSPACE, CPreferenceStore::CheckDiskspace);
	EnableControl(IDP_ONLINESIGDIR, CPreferenceStore::OnlineSignature);
	EnableControl(IDP_ONLINESIGUPDATE, CPreferenceStore::OnlineSignature);
	EnableControl(IDP_DEADRETRIES, CPreferenceStore::RemoveDeadServer);
	EnableControl(IDP_STARTNEXTSAMECAT, CPreferenceStore::StartNextFile);
	EnableControl(IDP_STARTNEXTALPHA, CPreferenceStore::StartNextFile);

	EnableControl(IDP_HIDEONCLOSE, true);
	EnableControl(IDP_CONFIRMEXIT, !CPreferenceStore::HideOnClose);
	if (CPreferenceStore::HideOnClose) {
		if (wxCheckBox* exit = dynamic_cast<wxCheckBox*>(Find(IDP_CONFIRMEXIT))) {
			exit->SetValue(false);
		}
	}
	EnableControl(IDP_MINTOTRAY, CPreferenceStore::EnableTrayIcon);

	if (!IsChecked(IDP_FILTERMESSAGES)) {
		EnableControl(IDP_FILTERALLMESSAGES, false);
	}
	if (!IsChecked(IDP_FILTERMESSAGES) || IsChecked(IDP_FILTERALLMESSAGES)) {
		for (int id : {IDP_FILTERUNKNOWN, IDP_FILTERNONFRIENDS, IDP_FILTERWORDS, IDP_MESSAGEWORDS}) {
			EnableControl(id, false);
		}
	}
	EnableControl(IDP_MESSAGEWORDS, IsChecked(IDP_FILTERWORDS));
	EnableControl(IDP_COMMENTWORDS, IsChecked(IDP_FILTERCOMMENTS));

	// The order matters, since a later rule can overrule an earlier one. With all three ticked,
	// the first enables OUTGOING, the second locks SUPPORT and enables ONLY, and the third locks
	// OUTGOING, so just the last box can be changed.
	for (int id : {IDP_OBFUSCATIONSUPPORT, IDP_OBFUSCATIONOUTGOING, IDP_OBFUSCATIONONLY}) {
		SendCheckBoxClicked(this, id);
	}

	// The preference holds 0 for no rates, 1 for rates after the title and 2 for rates before it.
	// StoreValuesFromControls turns the buttons back into the same numbers.
	const uint8_t rates = CPreferenceStore::ShowRatesOnTitle;
	if (wxCheckBox* version = dynamic_cast<wxCheckBox*>(Find(IDP_VERSIONONTITLE))) {
		version->SetValue(true);
		version->Enable(false);
	}
	EnableControl(IDP_RATESBEFORE, rates != 0);
	EnableControl(IDP_RATESAFTER, rates != 0);
	if (wxCheckBox* onTitle = dynamic_cast<wxCheckBox*>(Find(IDP_RATESONTITLE))) {
		onTitle->SetValue(rates != 0);
	}
	if (wxRadioButton* before = dynamic_cast<wxRadioButton*>(Find(IDP_RATESBEFORE))) {
		before->SetValue(rates == 2);
	}
	if (wxRadioButton* after = dynamic_cast<wxRadioButton*>(Find(IDP_RATESAFTER))) {
		after->SetValue(rates != 2);
	}

	// Port forwarding cannot be switched on from here.
	for (int id : {IDP_UPNP, IDP_UPNPPORT, IDP_UPNPPORTLABEL, IDP_WEBUPNP, IDP_WEBUPNPPORT, IDP_WEBUPNPPORTLABEL,
			 IDP_ECUPNP}) {
		EnableControl(id, false);
	}
	CPreferenceStore::UPnPEnabled = false;
	CPreferenceStore::UPnPWebServerEnabled = false;
	CPreferenceStore::UPnPECEnabled = false;

	if (wxCheckListBox* categories = dynamic_cast<wxCheckListBox*>(Find(IDP_DEBUGCATEGORIES))) {
		// Stops at the shorter of the two counts, so neither a row nor a category that does not
		// exist is touched.
		for (int k = 0; k < CLogger::CategoryCount && k < static_cast<int>(categories->GetCount()); ++k) {
			categories->Check(k, theLogger.IsCategoryEnabled(k));
		}
	}
	return true;
}

// Moves the controls' values into the preferences but saves nothing: HandleOkButton first corrects
// some of them and then calls Save. A failed transfer is logged, the others go on, and the result
// is true.
bool PrefsUnifiedDlg::StoreValuesFromControls()
{
	for (const auto& entry : CPreferenceStore::GetControlMap()) {
		if (!entry.second->TransferFromWindow()) {
			AddLogLineNS((CTextFormatter(_("Failed to transfer data from Widget to Cfg with the ID %d and key %s"))
				% entry.first % entry.second->GetKey()).GetString());
		}
	}

	if (m_shareTree && g_app && g_app->preferences) {
		g_app->preferences->SetSharedDirs(m_shareTree->GetSharedFolderList());
	}

	CdarnoDlg* window = MainWindow();
	CStatisticsDlg* statistics = window ? window->GetStatisticsPanel() : nullptr;
	for (int i = 0; i < CPreferenceStore::StatColorCount; ++i) {
		// Only colours that differ from those loaded are written back and passed to the statistics
		// panel.
		if (m_editedColours[i] != m_openedColours[i]) {
			*CPreferenceStore::GetStatColor(i) = m_editedColours[i];
			if (statistics) {
				statistics->ApplyStatsColor(i);
			}
		}
	}
	if (CKadDlg* kad = window ? window->GetKadPanel() : nullptr) {
		kad->SetGraphColours();
	}

	if (wxCheckListBox* categories = dynamic_cast<wxCheckListBox*>(Find(IDP_DEBUGCATEGORIES))) {
		for (int k = 0; k < static_cast<int>(categories->GetCount()) && k < CLogger::CategoryCount; ++k) {
			theLogger.SetCategoryEnabled(k, categories->IsChecked(k));
		}
	}

	if (!IsChecked(IDP_RATESONTITLE)) {
		CPreferenceStore::ShowRatesOnTitle = 0;
	} else {
		wxRadioButton* before = dynamic_cast<wxRadioButton*>(Find(IDP_RATESBEFORE));
		// Without a ticked "before" button the value is 1, the same reading as in
		// LoadValuesIntoControls, where anything but 2 selects "after".
		CPreferenceStore::ShowRatesOnTitle = before && before->GetValue() ? 2 : 1;
	}
	return true;
}

void PrefsUnifiedDlg::FillChangeLists()
{
	// Pairs control ids with the line shown when that item has changed. Changes in the first list
	// are met by restarting the network, those in the second need a restart of the program. Both
	// are filled anew on each OK, so the texts are translated at that moment.
	m_networkRestartTexts = {
		{IDP_I2PCLIENTNAME, _("- I2P client name changed.\n")},
		{IDP_I2PROUTERIP, _("- I2P server's client IP changed.\n")},
		{IDP_I2PPROXYPORT, _("- I2P http proxy's port changed.\n")},
		{IDP_I2PSAMPORT, _("- I2P SAM protocol TCP port changed.\n")},
		{IDP_I2PINBANDWIDTH, _("- I2P Router inbound bandwidth parameters changed.\n")},
		{IDP_I2POUTBANDWIDTH, _("- I2P Router outbound bandwidth parameters changed.\n")},
		{IDP_I2PSHARE, _("- I2P bandwidth share percentage changed.\n")},
		{IDP_I2PINBURST, _("- I2P Router inbound burst bandwidth parameters changed.\n")},
		{IDP_I2POUTBURST, _("- I2P Router outbound burst bandwidth parameters changed.\n")},
		{IDP_I2PINHOPS, _("- I2P inbound anonymity level(s) changed.\n")},
		{IDP_I2POUTHOPS, _("- I2P outbound anonymity level(s) changed.\n")},
		{IDP_I2PUDPTUNNELS, _("- I2P number of udp tunnels changed.\n")},
		{IDP_I2PTCPTUNNELS, _("- I2P number of tcp tunnels changed.\n")},
	};
	m_programRestartTexts = {
		{IDP_I2PINTERNAL, _("- I2P internal server enabled/disabled.\n")},
		{IDP_I2PUSEDYNIP, _("- I2P Internal Server's Dynamic IP enabled/disabled.\n")},
		{IDP_I2PDYNIP, _("- I2P Internal Server's Dynamic IP changed.\n")},
		{IDP_I2PTCPPORT, _("- I2P Internal Server TCP port to network changed.\n")},
		{IDP_I2PUDPPORT, _("- I2P Internal Server UDP port to network changed.\n")},
	};
}

// The order of the steps matters: values are stored, settings that lack what they need are
// switched off, and only then is everything saved, so the corrections are saved too. Changes are
// applied to the running program afterwards, then the restart messages are shown, and the network
// restarts last.
void PrefsUnifiedDlg::HandleOkButton(wxCommandEvent&)
{
	FillChangeLists();
	StoreValuesFromControls();

	bool restart = false;
	bool network = false;
	wxString restartText = _("Tolvo must be restarted to enable these changes:\n\n");
	wxString networkText = _("Network will be restarted to enable these changes:\n\n");

	CPreferenceStore::CheckUlDlRatio();

	// Portable mode: the marker file next to the program.
	if (IsChecked(IDP_PERUSERCONFIG) == IsPortableMode()) {
		const CFilePath& marker = GetPortableMarkerPath();
		const bool wantPortable = !IsChecked(IDP_PERUSERCONFIG);
		// The marker is the owner's alone, like the rest of the
		// configuration; a failure is logged with the system's reason.
		const bool done = SetPortableMarker(wantPortable);
		if (done) {
			restartText += _("- Nomad status changed.\n");
			restart = true;
		} else {
			wxMessageBox((CTextFormatter(wantPortable
								 ? _("The portable-mode marker file %s could not be created next to the program (the log says why).\nThe configuration stays in your home folder.")
								 : _("The portable-mode marker file %s could not be deleted (the log says why).\nThe configuration stays next to the program."))
							 % marker.GetPrintableName())
							 .GetString(),
				_("Message"), wxOK | wxICON_WARNING, this);
			if (wxCheckBox* perUser = dynamic_cast<wxCheckBox*>(Find(IDP_PERUSERCONFIG))) {
				// The box goes back to the mode that is really in force, so the next OK does not
				// take the failed switch for a new wish.
				perUser->SetValue(!IsPortableMode());
			}
		}
	}

	const struct {
		int id;
		wxString text;
	} ecChanges[] = {{IDP_ECPORT, _("- External connect port changed.\n")},
		{IDP_ECACCEPT, _("- External connect acceptance changed.\n")},
		{IDP_ECADDRESS, _("- External connect interface changed.\n")}};
	for (const auto& change : ecChanges) {
		if (IsItemChanged(change.id)) {
			restartText += change.text;
			restart = true;
		}
	}

	// Updating the server list at startup needs at least something in the address file. The
	// preference is switched off after the store, so it overrules the ticked box.
	if (IsAddressFileEmpty() && IsChecked(IDP_AUTOSERVERLIST)) {
		CPreferenceStore::Serverlist = false;
		wxMessageBox(_("Your Auto-update server list is empty.\n'Auto-update server list at startup' will be disabled."),
			_("Message"), wxOK | wxICON_INFORMATION, this);
	}

	// Tested after the store, so a password typed in this same session of the dialog counts.
	if (CPreferenceStore::AcceptExternalConnections && CPreferenceStore::ECPassword.empty()) {
		CPreferenceStore::AcceptExternalConnections = false;
		wxMessageBox(_("You have enabled external connections but have not specified a password.\nExternal connections cannot be enabled unless a valid password is specified."),
			wxT("Message"), wxOK | wxCENTRE);
	}

	if (g_app && g_app->preferences) {
		g_app->preferences->Save();
	}

	CdarnoDlg* window = MainWindow();
	if (IsItemChanged(IDP_FASTLINKS) && window && window->GetActiveIndex() != PANEL_SEARCH) {
		window->ShowFastLinks(CPreferenceStore::FastED2KLinksHandler);
	}
	if (IsItemChanged(IDP_LANGUAGE)) {
		restartText += _("- Language changed.\n");
		restart = true;
	}
	if (IsItemChanged(IDP_TEMPDIR)) {
		restartText += _("- Temp folder changed.\n");
		restart = true;
	}
	// Only switching eD2k on asks for a program restart; switching it off is handled further down
	// by disconnecting from the server.
	if (IsItemChanged(IDP_NETWORKED2K) && CPreferenceStore::ConnectToED2K) {
		restartText += _("- ED2K network enabled.\n");
		restart = true;
	}
	// The shared files depend on the incoming folder, the temp folder and the folders ticked in
	// the tree, so a change in any of them reloads the list.
	if (g_app && g_app->sharedFiles
		&& (IsItemChanged(IDP_INCOMINGDIR) || IsItemChanged(IDP_TEMPDIR) || (m_shareTree && m_shareTree->HasChanged()))) {
		g_app->sharedFiles->Reload();
	}
	if (g_app && (IsItemChanged(IDP_ONLINESIGDIR) || IsItemChanged(IDP_ONLINESIG))) {
		wxTextCtrl* folder = dynamic_cast<wxTextCtrl*>(Find(IDP_ONLINESIGDIR));
		g_app->CheckOnlineSigDir(CFilePath(folder ? folder->GetValue() : wxString()));
	}
	// Runs only when the filter has just been switched on; switching it off calls nothing here.
	// The server filter below follows the same rule.
	if (g_app && IsItemChanged(IDP_FILTERCLIENTS) && CPreferenceStore::IpFilterClients && g_app->clientList) {
		g_app->clientList->FilterClientsByIP();
	}
	if (g_app && IsItemChanged(IDP_FILTERSERVERS) && CPreferenceStore::IpFilterServers && g_app->serverList) {
		g_app->serverList->FilterServers();
	}
	if (g_app && IsItemChanged(IDP_FILTERLEVEL) && g_app->ipFilter) {
		g_app->ipFilter->Reload();
	}

	if (window) {
		if (CPreferenceStore::ShowRatesOnTitle != 0) {
			window->ShowTransferRate();
		} else {
			window->SetTitle(CdarnoGuiBase::BuildTitleText());
		}
		if (IsItemChanged(IDP_SKIN)) {
			window->BuildToolBar(CPreferenceStore::VerticalToolbar);
		}
		if (IsItemChanged(IDP_CATTABINFO) && window->GetTransferPanel()) {
			window->GetTransferPanel()->RefreshCategoryTitle(-1);
		}
		CStatisticsDlg* statistics = window->GetStatisticsPanel();
		if (IsItemChanged(IDP_GRAPHDELAY)) {
			if (statistics) {
				statistics->SetUpdatePeriod(CPreferenceStore::StatGraphsInterval);
			}
			if (window->GetKadPanel()) {
				window->GetKadPanel()->SetUpdatePeriod(CPreferenceStore::StatGraphsInterval);
			}
		}
		if (statistics && IsItemChanged(IDP_AVERAGE)) {
			statistics->GetDownloadGraph()->RecreateGrid();
			statistics->GetUploadGraph()->RecreateGrid();
		}
		if (statistics && IsItemChanged(IDP_DOWNLOADCAP)) {
			// The scale ends 4 above the capacity, so a capacity of 100 gives a range from 0 to
			// 104. The upload graph does the same.
			statistics->GetDownloadGraph()->SetRanges(0.0f, static_cast<float>(CPreferenceStore::DownloadCapacity + 4));
		}
		if (statistics && IsItemChanged(IDP_UPLOADCAP)) {
			statistics->GetUploadGraph()->SetRanges(0.0f, static_cast<float>(CPreferenceStore::UploadCapacity + 4));
		}
	}

	if (g_app) {
		// Goes by the present state and not by what changed: a network that is disabled but still
		// connected is left now.
		if (!CPreferenceStore::ConnectToED2K && g_app->IsServerConnected()) {
			g_app->DisconnectServer();
		}
		if (!CPreferenceStore::ConnectToKad && CKademlia::IsConnected()) {
			g_app->StopKadNetwork();
		}
	}
	if (!CPreferenceStore::ConnectToED2K && !CPreferenceStore::ConnectToKad) {
		wxMessageBox(_("Both eD2k and Kad network are disabled.\nYou won't be able to connect until you enable at least one of them."),
			wxT("Message"), wxOK | wxCENTRE);
	}

	for (const auto& entry : m_programRestartTexts) {
		if (IsItemChanged(entry.first)) {
			restartText += entry.second;
			restart = true;
		}
	}
	for (const auto& entry : m_networkRestartTexts) {
		if (IsItemChanged(entry.first)) {
			networkText += entry.second;
			network = true;
		}
	}

	// One box covers both kinds of change: when the program needs a restart, the network lines are
	// added to its text. The network message appears alone only if no program restart is needed.
	if (restart) {
		wxString text = restartText;
		if (network) {
			text += wxT("\n\n") + networkText;
		}
		text += _("\n\nYou MUST restart tolvo now.\nIf you do not restart now, don't complain if anything bad happens.\n\n");
		wxMessageBox(text, _("WARNING"), wxOK | wxICON_EXCLAMATION, this);
	} else if (network) {
		wxMessageBox(networkText, _("WARNING"), wxOK | wxICON_EXCLAMATION, this);
	}

	Hide();

	// Comes after the messages and after Hide, and also runs when the box asked for a program
	// restart.
	if (network && g_app) {
		g_app->RestartNetwork();
	}
}

void PrefsUnifiedDlg::HandleCancelButton(wxCommandEvent&)
{
	Hide();
	// Clicking the eD2k box adds or removes the Servers row at once, so cancelling sets the row
	// back to match the stored preference.
	SetServersPageVisible(CPreferenceStore::ConnectToED2K);
}

// An ordinary close is vetoed and only hides the window, which keeps the dialog and its connected
// items for the next use. A close that cannot be vetoed really destroys it.
void PrefsUnifiedDlg::HandleCloseRequest(wxCloseEvent& event)
{
	Hide();
	if (event.CanVeto()) {
		event.Veto();
		return;
	}
	// Destroy deletes a top-level window only later, so the main window's pointer and the items'
	// controls are released now and nobody uses the dialog in between.
	if (CdarnoDlg* window = MainWindow()) {
		if (window->GetPrefsDialog() == this) {
			window->SetPrefsDialog(nullptr);
		}
	}
	for (const auto& entry : CPreferenceStore::GetControlMap()) {
		entry.second->ConnectToWindow(0, nullptr);
	}
	Destroy();
}

// Does nothing when the row is already as wanted, so it can be called repeatedly. Only the list
// row comes and goes; the panel stays alive. Servers is row 4 of the full list, so without it
// Files moves from row 5 to 4, and putting it back at its old index restores the order.
void PrefsUnifiedDlg::SetServersPageVisible(bool visible)
{
	if (visible && !m_serversPageShown) {
		m_pageList->InsertItem(m_serversPageIndex, Translated(PageTable[m_serversPageIndex].title),
			m_serversPageIndex);
		m_pageList->SetItemPtrData(m_serversPageIndex, reinterpret_cast<wxUIntPtr>(m_serversPage));
		m_serversPageShown = true;
	} else if (!visible && m_serversPageShown) {
		for (long row = 0; row < m_pageList->GetItemCount(); ++row) {
			if (reinterpret_cast<wxWindow*>(m_pageList->GetItemData(row)) == m_serversPage) {
				m_pageList->DeleteItem(row);
				break;
			}
		}
		m_serversPageShown = false;
	}
}

// Swaps the panel in the page sizer, which holds one page at a time. The old panel is detached and
// hidden first, or both would share the space; Detach does not destroy it, so it can come back
// later.
void PrefsUnifiedDlg::ShowPagePanel(wxWindow* page)
{
	if (!page || !g_prefsPageSizer) {
		return;
	}
	if (m_currentPage) {
		g_prefsPageSizer->Detach(m_currentPage);
		m_currentPage->Hide();
	}
	m_currentPage = page;
	// The folder tree is initialised when its page is shown, not while the dialog is built.
	if (page == GetPagePanel(PAGE_DIRECTORIES) && m_shareTree) {
		m_shareTree->InitTree();
	}
	g_prefsPageSizer->Add(page, 0, wxEXPAND, 0);
	page->Show();
	Layout();
}

void PrefsUnifiedDlg::HandlePageListSelection(wxListEvent& event)
{
	wxWindow* page = reinterpret_cast<wxWindow*>(event.GetData());
	// The test keeps a selection that SelectPage has already dealt with from swapping the same
	// panel again.
	if (page && page != m_currentPage) {
		ShowPagePanel(page);
	}
	event.Skip();
}

// Bound on purpose and without Skip, so that the wxWidgets handler, which would call
// TransferDataToWindow, does not run.
void PrefsUnifiedDlg::HandleInitDialog(wxInitDialogEvent&)
{
	// Values move only through LoadValuesIntoControls and OK.
}

// Enables or disables the controls that depend on the clicked box. It runs for real clicks and for
// those replayed by SendCheckBoxClicked, and a few cases also act on the program at once.
void PrefsUnifiedDlg::HandleCheckBoxToggled(wxCommandEvent& event)
{
	const int id = event.GetId();
	const bool c = event.IsChecked();
	// The ids of the event groups: 20 covers four events of five ids each. The field after the box
	// is its command, so box IDP_USEREVENTS + 8 switches field + 9.
	if (id > IDP_USEREVENTS && id < IDP_USEREVENTS + 20) {
		EnableControl(id + 1, c);
		return;
	}
	switch (id) {
	case IDP_HIDEONCLOSE:
		EnableControl(IDP_CONFIRMEXIT, !c);
		if (wxCheckBox* exit = dynamic_cast<wxCheckBox*>(Find(IDP_CONFIRMEXIT))) {
			// While closing only hides the window, the confirmation shows as off; unticking the
			// box brings the stored preference back into view.
			exit->SetValue(!c && CPreferenceStore::ConfirmExit);
		}
		break;
	case IDP_ENABLETRAYICON:
		EnableControl(IDP_MINTOTRAY, c);
		// Takes effect with the click and does not wait for OK.
		CPreferenceStore::EnableTrayIcon = c;
		if (CdarnoDlg* window = MainWindow()) {
			if (!c) {
				window->DeleteTrayIcon();
			}
		}
		break;
	case IDP_UPNP:
		EnableControl(IDP_UPNPPORT, c);
		EnableControl(IDP_UPNPPORTLABEL, c);
		break;
	case IDP_NETWORKED2K:
		SetServersPageVisible(c);
		break;
	case IDP_REMOVEDEAD:
		EnableControl(IDP_DEADRETRIES, c);
		break;
	case IDP_AUTOSERVERLIST:
		if (IsAddressFileEmpty() && c) {
			wxMessageBox(_("Your Auto-update servers list is in blank.\nPlease fill in at least one URL to point to a valid server.met file.\nClick on the button \"List\" by this checkbox to enter an URL."),
				_("Message"), wxOK | wxICON_INFORMATION);
			if (wxCheckBox* box = dynamic_cast<wxCheckBox*>(Find(IDP_AUTOSERVERLIST))) {
				// SetValue sends no event, so taking the tick back does not call this handler
				// again.
				box->SetValue(false);
			}
		}
		break;
	case IDP_STARTNEXT:
		EnableControl(IDP_STARTNEXTSAMECAT, c);
		EnableControl(IDP_STARTNEXTALPHA, c);
		break;
	case IDP_CHECKDISKSPACE:
		EnableControl(IDP_MINDISKSPACE, c);
		break;
	case IDP_RATESONTITLE:
		EnableControl(IDP_RATESBEFORE, c);
		EnableControl(IDP_RATESAFTER, c);
		break;
	case IDP_VERTICALTOOLBAR:
		if (CdarnoDlg* window = MainWindow()) {
			// Uses the state of the box and not the preference, which this case leaves alone, so
			// the tool bar turns before OK is pressed.
			window->BuildToolBar(c);
			window->RefreshConnectionDisplay(false);
			window->Layout();
		}
		break;
	case IDP_WEBUPNP:
		EnableControl(IDP_WEBUPNPPORT, c);
		EnableControl(IDP_WEBUPNPPORTLABEL, c);
		break;
	// The three boxes build on one another. Ticking OUTGOING locks SUPPORT and ticking ONLY locks
	// OUTGOING, so a box cannot be unticked while the one that builds on it is ticked.
	case IDP_OBFUSCATIONSUPPORT:
		EnableControl(IDP_OBFUSCATIONOUTGOING, c);
		break;
	case IDP_OBFUSCATIONOUTGOING:
		EnableControl(IDP_OBFUSCATIONSUPPORT, !c);
		EnableControl(IDP_OBFUSCATIONONLY, c);
		break;
	case IDP_OBFUSCATIONONLY:
		EnableControl(IDP_OBFUSCATIONOUTGOING, !c);
		break;
	case IDP_ONLINESIG:
		EnableControl(IDP_ONLINESIGDIR, c);
		EnableControl(IDP_ONLINESIGUPDATE, c);
		break;
	case IDP_FILTERMESSAGES:
		for (int each : {IDP_FILTERALLMESSAGES, IDP_FILTERUNKNOWN, IDP_FILTERNONFRIENDS, IDP_FILTERWORDS}) {
			EnableControl(each, c);
		}
		// The word field needs both boxes, so turning the message filter on does not open it while
		// the word filter is off.
		EnableControl(IDP_MESSAGEWORDS, c && IsChecked(IDP_FILTERWORDS));
		break;
	// When all messages are filtered the finer filters have nothing left to decide, so this case
	// enables them in reverse.
	case IDP_FILTERALLMESSAGES:
		for (int each : {IDP_FILTERUNKNOWN, IDP_FILTERNONFRIENDS, IDP_FILTERWORDS}) {
			EnableControl(each, !c);
		}
		EnableControl(IDP_MESSAGEWORDS, !c && IsChecked(IDP_FILTERWORDS));
		break;
	case IDP_FILTERWORDS:
		EnableControl(IDP_MESSAGEWORDS, c);
		break;
	case IDP_FILTERCOMMENTS:
		EnableControl(IDP_COMMENTWORDS, c);
		break;
	case IDP_AUTODROPHIGHQUEUE:
		EnableControl(IDP_HIGHQUEUEVALUE, c);
		break;
	case IDP_I2PINTERNAL:
		EnableControl(IDP_I2PROUTERIP, !c);
		for (int each : {IDP_I2PUSEDYNIP, IDP_I2PTCPPORT, IDP_I2PUDPPORT, IDP_I2PINBANDWIDTH, IDP_I2POUTBANDWIDTH,
				 IDP_I2PINBURST, IDP_I2POUTBURST, IDP_I2PSHARE, IDP_I2PDYNIP}) {
			EnableControl(each, c);
		}
		break;
	case IDP_I2PUSEDYNIP:
		EnableControl(IDP_I2PDYNIP, c);
		break;
	default:
		// "Kademlia" and "Auto-update filter at startup" have no rule.
		break;
	}
}

// Writes a slider's position into its label, while the user moves it and also when the binder
// loads a value. A slider without a case is ignored.
void PrefsUnifiedDlg::HandleSliderMoved(wxScrollEvent& event)
{
	const int id = event.GetId();
	const int v = event.GetPosition();
	int labelId = 0;
	wxString text;
	switch (id) {
	case IDP_GRAPHDELAY:
		labelId = IDP_GRAPHDELAYLABEL;
		text = wxString::Format(wxPLURAL("Update delay: %d second", "Update delay: %d seconds", v), v);
		break;
	case IDP_AVERAGE:
		labelId = IDP_AVERAGELABEL;
		text = wxString::Format(wxPLURAL("Time for average graph: %d minute", "Time for average graph: %d minutes", v), v);
		if (g_app && g_app->statistics) {
			// The statistics take the new average time while the slider moves; the graphs get
			// their new grid on OK.
			g_app->statistics->SetAverageMinutes(static_cast<uint8_t>(v));
		}
		break;
	case IDP_CONNSCALE:
		labelId = IDP_CONNSCALELABEL;
		text = wxString::Format(_("Connections Graph Scale: %d"), v);
		break;
	case IDP_TREEDELAY:
		labelId = IDP_TREEDELAYLABEL;
		text = wxString::Format(wxPLURAL("Update delay: %d second", "Update delay: %d seconds", v), v);
		break;
	case IDP_FILEBUFFER:
		labelId = IDP_FILEBUFFERLABEL;
		// One step of the slider is 15000 bytes, so position 16 reads 240000 bytes. The plural
		// form is chosen by the product, not by the position.
		text = wxString::Format(wxPLURAL("File Buffer Size: %d byte", "File Buffer Size: %d bytes", v * 15000), v * 15000);
		break;
	case IDP_QUEUESIZE:
		labelId = IDP_QUEUESIZELABEL;
		// One step is 100 clients, so position 50 reads 5000 clients.
		text = wxString::Format(wxPLURAL("Upload Queue Size: %d client", "Upload Queue Size: %d clients", v * 100), v * 100);
		break;
	case IDP_KEEPALIVE:
		labelId = IDP_KEEPALIVELABEL;
		// Position 0 means that the connection is not refreshed, so it gets a text of its own
		// instead of "0 minutes".
		if (v > 0) {
			text = wxString::Format(wxPLURAL("Server connection refresh interval: %d minute",
										"Server connection refresh interval: %d minutes", v),
				v);
		} else {
			text = _("Server connection refresh interval: Disabled");
		}
		break;
	default:
		return;
	}
	if (wxStaticText* label = dynamic_cast<wxStaticText*>(Find(labelId))) {
		label->SetLabel(text);
		// The new text can have another width, so the panel around the label is laid out again.
		label->GetParent()->Layout();
	}
}

// Holds the download limit to a multiple of a low upload limit: three times for 1 to 3, four times
// for 4 to 9. An upload limit of 3 allows 9 and one of 5 allows 20. At 0 or from 10 upwards
// nothing is adjusted.
void PrefsUnifiedDlg::HandleMaxUploadSpin(wxSpinEvent& event)
{
	const int v = event.GetPosition();
	if (v <= 0 || v >= 10) {
		return;
	}
	const int factor = v < 4 ? 3 : 4;
	if (wxSpinCtrl* down = dynamic_cast<wxSpinCtrl*>(Find(IDP_MAXDOWN))) {
		// A download limit of 0 is treated as above the maximum. With an upload limit of 5, both 0
		// and 30 become 20, while 12 stays.
		if (down->GetValue() == 0 || down->GetValue() > factor * v) {
			down->SetValue(factor * v);
		}
	}
}

void PrefsUnifiedDlg::HandleToolTipDelaySpin(wxSpinEvent& event)
{
	// The field counts seconds and wxToolTip takes milliseconds, so 3 becomes 3000. The delay
	// holds for the whole program and changes at once.
	wxToolTip::SetDelay(event.GetPosition() * 1000);
}

void PrefsUnifiedDlg::HandleColourEntryChoice(wxCommandEvent&)
{
	const int entry = m_colourChoice ? m_colourChoice->GetSelection() : wxNOT_FOUND;
	if (entry < 0 || entry >= CPreferenceStore::StatColorCount || !m_colourButton) {
		return;
	}
	// Shows the edited colour, not the stored one, so the user can go from entry to entry without
	// losing a colour picked before.
	const uint32_t packed = m_editedColours[entry];
	m_colourButton->SetBackgroundColour(wxColour(packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF));
}

void PrefsUnifiedDlg::HandlePickColourButton(wxCommandEvent&)
{
	const int entry = m_colourChoice ? m_colourChoice->GetSelection() : wxNOT_FOUND;
	// No entry chosen yet: there is no colour to edit.
	if (entry < 0 || entry >= CPreferenceStore::StatColorCount || !m_colourButton) {
		return;
	}
	const uint32_t packed = m_editedColours[entry];
	const wxColour picked = wxGetColourFromUser(this, wxColour(packed & 0xFF, (packed >> 8) & 0xFF, (packed >> 16) & 0xFF),
		wxEmptyString);
	// A cancelled colour dialog returns an invalid colour, and then nothing changes.
	if (picked.IsOk()) {
		m_colourButton->SetBackgroundColour(picked);
		// Packed as in the preferences: red 255, green 128 and blue 0 give 0x0080FF. Only the
		// edited copy changes; StoreValuesFromControls writes it on OK.
		m_editedColours[entry] = static_cast<uint32_t>(picked.Red()) | (static_cast<uint32_t>(picked.Green()) << 8)
			| (static_cast<uint32_t>(picked.Blue()) << 16);
	}
}

// The button's id decides which text field is filled and what the folder is called in the
// question. The chooser starts at the field's present folder, and cancelling keeps it. Only the
// field changes here.
void PrefsUnifiedDlg::HandleBrowseFolderButton(wxCommandEvent& event)
{
	int target = 0;
	wxString kind;
	switch (event.GetId()) {
	case IDP_SELINCOMINGDIR:
		target = IDP_INCOMINGDIR;
		kind = _("Incoming files");
		break;
	case IDP_SELTEMPDIR:
		target = IDP_TEMPDIR;
		kind = _("Temporary files");
		break;
	case IDP_SELONLINESIGDIR:
		target = IDP_ONLINESIGDIR;
		kind = _("Online Signatures");
		break;
	default:
		return;
	}
	wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(Find(target));
	if (!text) {
		return;
	}
	const wxString folder = wxDirSelector((CTextFormatter(_("Choose a folder for %s")) % kind).GetString(),
		text->GetValue(), wxDD_DEFAULT_STYLE, wxDefaultPosition, this);
	if (!folder.empty()) {
		text->SetValue(folder);
	}
}

void PrefsUnifiedDlg::HandleBrowseProgramButton(wxCommandEvent& event)
{
	int target = 0;
	wxString caption;
	if (event.GetId() == IDP_SELBROWSER) {
		target = IDP_BROWSER;
		caption = _("Select browser");
	} else if (event.GetId() == IDP_SELVIDEOPLAYER) {
		target = IDP_VIDEOPLAYER;
		caption = _("Browse for videoplayer");
	} else {
		return;
	}
	wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(Find(target));
	if (!text) {
		return;
	}
	const wxString file =
		wxFileSelector(caption, wxEmptyString, wxEmptyString, wxEmptyString, ProgramChooserWildcard(), 0, this);
	// An empty result means that the user cancelled, and the field keeps its program.
	if (!file.empty()) {
		text->SetValue(file);
	}
}

void PrefsUnifiedDlg::HandleReloadIPFilter(wxCommandEvent&)
{
	if (g_app && g_app->ipFilter) {
		g_app->ipFilter->Reload();
	}
}

// Takes the address as it stands in the field, even if it was typed just now and not yet confirmed
// with OK. The update starts at once.
void PrefsUnifiedDlg::HandleUpdateIPFilterFromUrl(wxCommandEvent&)
{
	wxTextCtrl* url = dynamic_cast<wxTextCtrl*>(Find(IDP_IPFILTERURL));
	if (g_app && g_app->ipFilter && url) {
		g_app->ipFilter->UpdateFromURL(url->GetValue());
	}
}

void PrefsUnifiedDlg::HandleEventTypeSelection(wxListEvent& event)
{
	if (g_eventsPageSizer) {
		// Every group is hidden first, so that just the picked one is left. Counting starts at 1
		// because the groups begin at item 1 of the sizer.
		for (size_t item = 1; item <= CUserEventTable::GetCount(); ++item) {
			g_eventsPageSizer->Hide(item);
		}
		const long data = static_cast<long>(event.GetData());
		// Undoes the numbering of the constructor: data of IDP_USEREVENTS + 10 gives 10 / 5 + 1 =
		// 3, the group of row 2. The range test after it keeps foreign data from showing a wrong
		// item.
		const size_t group = static_cast<size_t>((data - IDP_USEREVENTS) / 5 + 1);
		if (group >= 1 && group <= CUserEventTable::GetCount()) {
			g_eventsPageSizer->Show(group);
		}
		g_eventsPageSizer->Layout();
	}
	event.Skip();
}

// Hands the pick to the language item and stores nothing itself; the language preference is
// written when OK transfers the choice back.
void PrefsUnifiedDlg::HandleLanguageChoice(wxCommandEvent& event)
{
	if (Cfg_Lang_Base* language = CPreferenceStore::GetLanguageItem()) {
		language->UpdateChoice(event.GetSelection());
	}
}
