/*
 * Shows one tab per download category and keeps three things in step: the category store, the
 * notebook's tabs and the single download list that displays the selected category. A tab's
 * position is also its category's index in the store, so code that adds or removes one must change
 * the other too. Menu commands arrive in OnMenu and run in RunCategoryCommand, which changes the
 * view filter, opens CCatDialog or forwards the command for the files of the tab. The splitter
 * works through a saved position and a shown flag: the constructor only loads them, and
 * RestoreSplitter applies them once the splitter has a usable height.
 */
#include "gui/TransferWnd.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/DownloadCategory.h"
#include "base/FilePath.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "gui/DownloadListCtrl.h"
#include "gui/SearchDlg.h"
#include "gui/SourceListCtrl.h"
#include "gui/VeskNotebook.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/TransferLayouts.h"

#include <wx/bmpbuttn.h>
#include <wx/choice.h>
#include <wx/colordlg.h>
#include <wx/config.h>
#include <wx/dcmemory.h>
#include <wx/dirdlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <vector>

namespace {

// Both entries are read in the constructor and written in the destructor; they describe the pane
// together, since the position is the expanded one even when the list is stored as hidden.
const wxChar* const ShowClientListKey = wxT("/GUI/TransferWnd/ShowClientList");
const wxChar* const SplitterKey = wxT("/GUI/TransferWnd/Splitter");

// Least height in pixels of the pane above the sash, kept both when restoring and while dragging.
const int MinSash = 90;

// Null while there is no application object, so callers test the result before they touch a
// category.
CPreferenceStore* Store()
{
	return g_app ? g_app->preferences : nullptr;
}

// The pages stay empty: a tab change switches the category of the one download list instead of
// showing other content.
wxPanel* NewTabPage(wxWindow* notebook)
{
	return new wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, wxT("panel"));
}

// The search panel of the main window the panel is in offers the
// categories as they are now.
void RefillSearchCategories(wxWindow* panel)
{
	CdarnoDlg* window = dynamic_cast<CdarnoDlg*>(wxGetTopLevelParent(panel));
	if (window && window->GetSearchPanel()) {
		window->GetSearchPanel()->FillCategoryChoice();
	}
}

} // namespace

CTransferWnd::CTransferWnd(wxWindow* parent)
	: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("transferWnd"))
{
	// The layout creates the controls, so it has to run before the lookups below. A control that
	// is missing or of another type leaves its pointer null, which the methods check.
	LayoutTransferPanel(this, true, true);
	m_downloadList = dynamic_cast<CDownloadListCtrl*>(FindWindow(wxT("downloadList")));
	m_sourceList = dynamic_cast<CSourceListCtrl*>(FindWindow(ID_CLIENTLIST));
	m_notebook = dynamic_cast<CVeskNotebook*>(FindWindow(ID_CATEGORIES));
	if (wxBitmapButton* clear = dynamic_cast<wxBitmapButton*>(FindWindow(ID_BTNCLRCOMPL))) {
		clear->SetBitmapDisabled(PanelIconBitmap(34));
	}
	if (m_notebook) {
		m_notebook->SetPopupHandler(this);
	}
	if (CPreferenceStore* store = Store()) {
		// Category 0 takes its title from the current view filter and its folder from the general
		// incoming folder. Both are set before the loop below copies the titles into the tabs.
		if (DownloadCategory* all = store->GetCategory(0)) {
			all->title = GetAllCategoryFilterText(CPreferenceStore::AllcatType);
			all->incoming = CPreferenceStore::IncomingDir;
		}
		for (size_t i = 0; m_notebook && i < store->GetCatCount(); ++i) {
			m_notebook->AddPage(NewTabPage(m_notebook), store->GetCategory(i)->title, false);
		}
	}
	m_savedSash = 0;
	// Only the flag and the number are loaded here; the pane itself is not moved yet, because the
	// splitter has no real size during construction. Get(false) returns null instead of creating a
	// configuration object, and the defaults then apply: list shown, sash at 463.
	if (wxConfigBase* config = wxConfigBase::Get(false)) {
		bool shown = true;
		config->Read(ShowClientListKey, &shown, true);
		if (m_sourceList) {
			m_sourceList->SetShownFlag(shown);
		}
		m_savedSash = config->Read(SplitterKey, 463L);
	} else if (m_sourceList) {
		m_sourceList->SetShownFlag(true);
		m_savedSash = 463;
	}
	Bind(wxEVT_RIGHT_DOWN, &CTransferWnd::OnTabRightClick, this);
	Bind(wxEVT_MENU, &CTransferWnd::OnMenu, this);
	// Bound after the pages were added, so filling the notebook cannot call OnPageChanged.
	Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &CTransferWnd::OnPageChanged, this, ID_CATEGORIES);
	Bind(wxEVT_BUTTON, &CTransferWnd::OnClearCompleted, this, ID_BTNCLRCOMPL);
	Bind(wxEVT_BUTTON, &CTransferWnd::OnToggleButton, this, ID_BTNSRCTOGGLE);
	Bind(wxEVT_SPLITTER_SASH_POS_CHANGING, &CTransferWnd::OnSashChanging, this, ID_SPLITTER_TRANSFER);
	if (wxSplitterWindow* splitter = GetSplitter()) {
		splitter->Bind(wxEVT_SIZE, &CTransferWnd::OnSplitterSize, this);
	}
}

// Retries the restore on each size event until RestoreSplitter finds enough height and clears
// m_restorePending. The work is deferred with CallAfter so that the splitter finishes its own
// resizing first, and the flag is tested again because several size events can queue several calls
// before the first one runs.
void CTransferWnd::OnSplitterSize(wxSizeEvent& event)
{
	event.Skip();
	if (m_restorePending) {
		CallAfter([this] {
			if (m_restorePending) {
				RestoreSplitter();
			}
		});
	}
}

// The child windows still exist here, as the base class destroys them afterwards, so the sash can
// still be read. With the list shown the live position is stored; with it collapsed the live
// position is only the collapsed one, so m_savedSash, the position from before the collapse, is
// stored instead.
CTransferWnd::~CTransferWnd()
{
	delete m_categoryMenu;
	if (wxConfigBase* config = wxConfigBase::Get(false)) {
		wxSplitterWindow* splitter = GetSplitter();
		if (m_sourceList && m_sourceList->IsShownFlag() && splitter) {
			config->Write(SplitterKey, static_cast<long>(splitter->GetSashPosition()));
			config->Write(ShowClientListKey, true);
		} else {
			config->Write(SplitterKey, static_cast<long>(m_savedSash));
			config->Write(ShowClientListKey, false);
		}
	}
}

wxSplitterWindow* CTransferWnd::GetSplitter() const
{
	return dynamic_cast<wxSplitterWindow*>(FindWindow(ID_SPLITTER_TRANSFER));
}

// Gives 0 while there is no header sizer; the limits built from twice this height then lose that
// margin.
int CTransferWnd::GetHeaderHeight() const
{
	return g_sourcesHeaderSizer ? g_sourcesHeaderSizer->GetSize().GetHeight() : 0;
}

// ---- categories

void CTransferWnd::AppendCategoryTab(DownloadCategory* category)
{
	if (!m_notebook || !category) {
		return;
	}
	m_notebook->AddPage(NewTabPage(m_notebook), category->title, false);
	// The last tab's position is used as the category index, so the category must already be at
	// the end of the store when this is called.
	RefreshCategoryTitle(static_cast<int>(m_notebook->GetPageCount()) - 1);
	RefillSearchCategories(this);
}

// Rebuilds tab titles from the stored names, adding the counts when the preference asks for them.
// One pass over the files fills two arrays indexed by category, and a second loop writes the
// titles: with 2 of 5 files transferring, "Video" becomes "Video (2/5)". Starting from the stored
// title each time keeps old counts from piling up.
void CTransferWnd::RefreshCategoryTitle(int index)
{
	CPreferenceStore* store = Store();
	if (!store || !m_notebook) {
		return;
	}
	const size_t count = store->GetCatCount();
	std::vector<uint16_t> total(count, 0);
	std::vector<uint16_t> active(count, 0);
	const bool counts = CPreferenceStore::ShowInfoOnCatTabs;
	if (counts && g_app->downloadQueue) {
		std::vector<CPartFile*> files;
		g_app->downloadQueue->CopyFileList(files);
		for (const CPartFile* file : files) {
			const size_t category = file->GetCategory();
			const bool isActive = file->GetTransferringSrcCount() > 0;
			// The category number comes from the file and is used as an array index below, so one
			// past the end of the store is skipped.
			if (category >= count) {
				continue;
			}
			if ((index == -1 || static_cast<int>(category) == index) && file->MatchesCategoryFilter(category)) {
				++total[category];
				if (isActive) {
					++active[category];
				}
			}
			// In a full refresh a file of a later category also counts in tab 0 if that tab's
			// filter admits it. A transferring file of category 2 can thus raise both numbers of
			// tab 2 and of tab 0. The test for category > 0 keeps files of category 0 from being
			// counted twice.
			if (index == -1 && category > 0 && file->MatchesCategoryFilter(0)) {
				++total[0];
				if (isActive) {
					++active[0];
				}
			}
		}
	}
	// Bounded by both counts, since the store and the notebook are changed one after the other and
	// may differ in length.
	for (size_t tab = 0; tab < count && tab < m_notebook->GetPageCount(); ++tab) {
		if (index != -1 && static_cast<int>(tab) != index) {
			continue;
		}
		wxString title = store->GetCategory(tab)->title;
		if (counts) {
			title += wxString::Format(wxT(" (%u/%u)"), unsigned(active[tab]), unsigned(total[tab]));
		}
		m_notebook->SetPageText(tab, title);
	}
}

// The order matters: the queue is told while the index still names this category, then the store
// drops it, and DropCategoryTab follows because it expects a store already without it. Saving
// comes last so that it includes a filter reset made there. Category 0 is refused.
void CTransferWnd::DeleteCategoryTab(int index)
{
	CPreferenceStore* store = Store();
	if (index < 1 || !store || static_cast<size_t>(index) >= store->GetCatCount()) {
		return;
	}
	if (g_app->downloadQueue) {
		g_app->downloadQueue->OnCategoryRemoved(static_cast<uint8_t>(index));
	}
	store->RemoveCategory(static_cast<size_t>(index));
	DropCategoryTab(index);
	store->SaveCategories();
}

// Expects the store to have lost the category already; the test for a single remaining category
// depends on that. The view goes back to tab 0, as the tab that was shown may be the deleted one.
void CTransferWnd::DropCategoryTab(int index)
{
	if (index < 1 || !m_notebook || static_cast<size_t>(index) >= m_notebook->GetPageCount()) {
		return;
	}
	m_notebook->DeletePage(static_cast<size_t>(index));
	m_notebook->SetSelection(0);
	if (m_downloadList) {
		m_downloadList->ChangeCategory(0);
	}
	CPreferenceStore* store = Store();
	// With only category 0 left the view filter returns to value 0, and the title must be renewed
	// with it because it names the filter.
	if (store && store->GetCatCount() == 1) {
		CPreferenceStore::AllcatType = static_cast<AllCategoryFilter>(0);
		if (DownloadCategory* all = store->GetCategory(0)) {
			all->title = GetAllCategoryFilterText(CPreferenceStore::AllcatType);
		}
	}
	// Tabs behind the removed one have moved down by one, for example tab 3 to 2, so every title
	// is rebuilt rather than a single one.
	RefreshCategoryTitle(-1);
	RefillSearchCategories(this);
}

// Tab 0 gets the view filters and no edit or remove entry, since it cannot be deleted and its
// title follows the filter. The other tabs get edit and remove instead.
wxMenu* CTransferWnd::BuildCategoryMenu() const
{
	const int tab = m_notebook ? m_notebook->GetSelection() : -1;
	wxMenu* menu = new wxMenu(_("Category"));
	if (tab == 0) {
		wxMenu* filters = new wxMenu();
		// The offset from MP_CAT_SET0 is the AllCategoryFilter value that RunCategoryCommand casts
		// back, so it must match that enumeration and not the place in the menu. This is why
		// "Active" carries 15 although it stands among the states before 9.
		filters->Append(MP_CAT_SET0, _("All"));
		filters->Append(MP_CAT_SET0 + 1, _("All others"));
		filters->AppendSeparator();
		filters->Append(MP_CAT_SET0 + 2, _("Incomplete"));
		filters->Append(MP_CAT_SET0 + 3, _("Completed"));
		filters->Append(MP_CAT_SET0 + 4, _("Waiting"));
		filters->Append(MP_CAT_SET0 + 5, _("Downloading"));
		filters->Append(MP_CAT_SET0 + 6, _("Erroneous"));
		filters->Append(MP_CAT_SET0 + 7, _("Paused"));
		filters->Append(MP_CAT_SET0 + 8, _("Stopped"));
		filters->Append(MP_CAT_SET0 + 15, _("Active"));
		filters->AppendSeparator();
		filters->Append(MP_CAT_SET0 + 9, _("Video"));
		filters->Append(MP_CAT_SET0 + 10, _("Audio"));
		filters->Append(MP_CAT_SET0 + 11, _("Archive"));
		filters->Append(MP_CAT_SET0 + 12, _("CD-Images"));
		filters->Append(MP_CAT_SET0 + 13, _("Pictures"));
		filters->Append(MP_CAT_SET0 + 14, _("Text"));
		menu->Append(0, _("Select view filter"), filters);
	}
	menu->Append(MP_CAT_ADD, _("Add category"));
	if (tab != 0) {
		menu->Append(MP_CAT_EDIT, _("Edit category"));
		menu->Append(MP_CAT_REMOVE, _("Remove category"));
	}
	menu->AppendSeparator();
	// The numbers 6007 to 6010 are tested again in OnMenu and RunCategoryCommand and sent on as
	// the command itself, so they can only be changed together. Their order in the menu is not
	// their numeric order.
	menu->Append(6007, _("Cancel"));
	menu->Append(6008, _("&Stop"));
	menu->Append(6010, _("&Pause"));
	menu->Append(6009, _("&Resume"));
	return menu;
}

// PopupMenu returns only when the menu has closed, and m_categoryMenu is set for that whole time.
// A second right click meanwhile is passed on instead of overwriting the pointer, and the
// destructor can free the menu if the panel goes away while it is open.
void CTransferWnd::OnTabRightClick(wxMouseEvent& event)
{
	if (!m_notebook || m_notebook->GetSelection() == wxNOT_FOUND || m_categoryMenu) {
		event.Skip();
		return;
	}
	m_categoryMenu = BuildCategoryMenu();
	PopupMenu(m_categoryMenu, event.GetPosition());
	delete m_categoryMenu;
	m_categoryMenu = nullptr;
}

// Bound without an id, so it also receives menu commands that travel up from child windows. Those
// outside the category ranges are skipped to let other handlers have them.
void CTransferWnd::OnMenu(wxCommandEvent& event)
{
	const int id = event.GetId();
	if ((id >= MP_CAT_SET0 && id <= MP_CAT_SET_LAST) || (id >= MP_CAT_ADD && id <= MP_CAT_REMOVE)
		|| (id >= 6007 && id <= 6010)) {
		RunCategoryCommand(id);
		return;
	}
	event.Skip();
}

void CTransferWnd::RunCategoryCommand(int id)
{
	CPreferenceStore* store = Store();
	const int tab = m_notebook ? m_notebook->GetSelection() : -1;
	if (!store || tab < 0) {
		return;
	}
	// The filter commands act on category 0 whatever tab is selected. Id 6179, for instance, gives
	// 6179 - 6176 = 3, the "Completed" filter. The filter is set before the title and the list are
	// renewed, since both depend on it.
	if (id >= MP_CAT_SET0 && id <= MP_CAT_SET_LAST) {
		CPreferenceStore::AllcatType = static_cast<AllCategoryFilter>(id - MP_CAT_SET0);
		if (DownloadCategory* all = store->GetCategory(0)) {
			all->title = GetAllCategoryFilterText(CPreferenceStore::AllcatType);
		}
		RefreshCategoryTitle(0);
		if (m_downloadList) {
			m_downloadList->ChangeCategory(0);
		}
		store->SaveCategories();
		if (m_downloadList) {
			m_downloadList->ResortItems();
		}
		return;
	}
	switch (id) {
		case MP_CAT_ADD:
			// The count includes category 0, so at most 98 categories can be added to it here.
			if (store->GetCatCount() >= 99) {
				wxMessageBox(_("Only 99 categories are supported."), _("Too many categories!"), wxOK | wxICON_EXCLAMATION);
			} else {
				CCatDialog dialog(this, -1);
				dialog.ShowModal();
			}
			return;
		case MP_CAT_EDIT: {
			CCatDialog dialog(this, tab);
			dialog.ShowModal();
			return;
		}
		case MP_CAT_REMOVE:
			DeleteCategoryTab(tab);
			return;
		// Cancelling deletes files, so it alone asks first; any answer but yes ends here, and yes
		// joins the path shared with stop, resume and pause.
		case 6007:
			if (wxMessageBox(_("Are you sure you wish to cancel and delete all files in this category?"),
					_("Confirmation Required"), wxYES_NO | wxICON_EXCLAMATION | wxCENTRE, this)
				!= wxYES) {
				return;
			}
			// fall through
		case 6008:
		case 6009:
		case 6010: {
			// The menu id doubles as the command code, and the tab index tells which category it
			// applies to.
			VeskNotify::CVeskNotifier2<uint8_t, int> n(VeskNotify::ApplyCategoryCommand, static_cast<uint8_t>(tab), id);
			VeskNotify::DispatchNotification(n);
			return;
		}
		default:
			return;
	}
}

// The source list is emptied first, because the sources it shows belong to downloads of the tab
// being left. A selection of -1 must not reach the cast, where it would turn into category 255.
void CTransferWnd::OnPageChanged(wxNotebookEvent& event)
{
	event.Skip();
	if (m_sourceList) {
		m_sourceList->ShowFilesClients({});
	}
	if (m_downloadList && event.GetSelection() >= 0) {
		m_downloadList->ChangeCategory(static_cast<uint8_t>(event.GetSelection()));
		m_downloadList->ResortItems();
	}
}

void CTransferWnd::OnClearCompleted(wxCommandEvent&)
{
	if (m_downloadList) {
		// Frozen so that removing many rows is drawn once at the end.
		m_downloadList->Freeze();
		m_downloadList->ClearCompleted();
		m_downloadList->Thaw();
	}
}

// The recount goes through the whole download queue, so it runs only while the counts are
// displayed.
void CTransferWnd::OnGuiTick()
{
	if (CPreferenceStore::ShowInfoOnCatTabs) {
		RefreshCategoryTitle(-1);
	}
	if (CPreferenceStore::AutoSortDownloads) {
		if (m_downloadList) {
			m_downloadList->ResortItems();
		}
		if (m_sourceList) {
			m_sourceList->ResortItems();
		}
	}
}

// ---- splitter

void CTransferWnd::SetToggleImage(int image)
{
	if (wxBitmapButton* button = dynamic_cast<wxBitmapButton*>(FindWindow(ID_BTNSRCTOGGLE))) {
		const wxBitmap bitmap = PanelIconBitmap(image);
		button->SetBitmapLabel(bitmap);
		button->SetBitmapPressed(bitmap);
		button->SetBitmapFocus(bitmap);
		button->SetBitmapCurrent(bitmap);
	}
}

// Applies the stored position and then the stored collapsed state. It can be called repeatedly:
// too little height only marks the restore as pending, and a saved position of 0 means there is
// none left to apply.
void CTransferWnd::RestoreSplitter()
{
	wxSplitterWindow* splitter = GetSplitter();
	if (!splitter || !m_sourceList) {
		return;
	}
	const int height = splitter->GetSize().GetHeight();
	const int header = GetHeaderHeight();
	// A splitter not laid out yet is a few pixels high: a position applied
	// now would be cut to nothing.
	if (height < MinSash + 2 * header) {
		m_restorePending = true;
		return;
	}
	m_restorePending = false;
	if (m_savedSash != 0) {
		// Keeps MinSash above the sash and two header heights below it. With a height of 500 and a
		// header of 20 the largest position is 460, so the default 463 becomes 460. The height
		// test above guarantees that the two limits do not cross.
		int position = m_savedSash;
		if (position < MinSash) {
			position = MinSash;
		} else if (position > height - 2 * header) {
			position = height - 2 * header;
		}
		splitter->SetSashPosition(position, true);
		m_savedSash = 0;
	}
	if (!m_sourceList->IsShownFlag()) {
		// The flag says hidden but the pane is still open. Setting it to shown makes
		// ToggleSourceList take its collapsing branch, which saves the position just applied,
		// moves the sash and changes the button picture.
		m_sourceList->SetShownFlag(true);
		ToggleSourceList();
	}
}

// While the list is collapsed m_savedSash holds the position to return to; expanding uses it up
// and resets it to 0. Flag, sash and button picture change together here.
void CTransferWnd::ToggleSourceList()
{
	wxSplitterWindow* splitter = GetSplitter();
	if (!splitter || !m_sourceList) {
		return;
	}
	if (!m_sourceList->IsShownFlag()) {
		splitter->SetSashPosition(m_savedSash, true);
		m_savedSash = 0;
		m_sourceList->SetShownFlag(true);
		SetToggleImage(10);
	} else {
		m_sourceList->SetShownFlag(false);
		// Read before the sash is moved, or the collapsed position would be remembered as the one
		// to return to.
		m_savedSash = splitter->GetSashPosition();
		const int upper = splitter->GetWindow1() ? splitter->GetWindow1()->GetSize().GetHeight() : 0;
		// Moves the sash down by the height of the list, leaving the rest of the lower pane
		// visible: an upper pane of 300 and a list of 150 put it at 450.
		splitter->SetSashPosition(upper + m_sourceList->GetSize().GetHeight(), true);
		SetToggleImage(11);
	}
}

void CTransferWnd::OnToggleButton(wxCommandEvent&)
{
	ToggleSourceList();
}

// Lets a drag collapse and expand the list. With a header of 20, dragging to less than 40 pixels
// from the bottom collapses an open list, and dragging a collapsed one up to 40 or more opens it.
// The upper limit is handled first and ends the matter.
void CTransferWnd::OnSashChanging(wxSplitterEvent& event)
{
	if (event.GetSashPosition() < MinSash) {
		event.SetSashPosition(MinSash);
		return;
	}
	wxSplitterWindow* splitter = GetSplitter();
	if (!splitter || !m_sourceList) {
		return;
	}
	const int height = splitter->GetSize().GetHeight();
	const int header = GetHeaderHeight();
	// The mouse position is in screen coordinates and has to be made relative to the splitter's
	// top edge.
	const int mouse = wxGetMousePosition().y - splitter->GetScreenPosition().y;
	const int below = height - mouse;
	if (!m_sourceList->IsShownFlag()) {
		// Still too close to the bottom to open, so the collapsed sash stays where it is.
		if (below < 2 * header) {
			event.Veto();
			return;
		}
		// Replaces the remembered position, so that the list opens at the pointer and not where it
		// was before the collapse.
		m_savedSash = mouse;
		ToggleSourceList();
	} else if (below < 2 * header) {
		ToggleSourceList();
	} else {
		event.SetSashPosition(mouse);
	}
}

// ---- the category dialog

CCatDialog::CCatDialog(wxWindow* parent, int index)
	: wxDialog(parent, wxID_ANY, _("Category"), wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE, wxT("dialog"))
{
	LayoutCategoryDialog(this, true, true);
	Centre();
	CPreferenceStore* store = Store();
	// A null m_category marks a new category, both for the field values below and later in Apply.
	m_category = (store && index >= 0) ? store->GetCategory(static_cast<size_t>(index)) : nullptr;
	wxTextCtrl* title = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CATDLG_TITLE));
	wxTextCtrl* incoming = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CATDLG_INCOMING));
	wxTextCtrl* comment = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CATDLG_COMMENT));
	wxChoice* priority = dynamic_cast<wxChoice*>(FindWindow(ID_CATDLG_PRIORITY));
	if (m_category) {
		title->SetValue(m_category->title);
		incoming->SetValue(m_category->incoming.GetFileSystemName());
		comment->SetValue(m_category->comment);
		// The choice's position is the priority value itself, so the order of its entries must
		// follow the values.
		priority->SetSelection(m_category->priority);
		SetColour(CRgbColour::FromPackedRGB(m_category->colour));
	} else {
		title->SetValue(_("New Category"));
		incoming->SetValue(CPreferenceStore::IncomingDir.GetFileSystemName());
		comment->SetValue(wxEmptyString);
		priority->SetSelection(0);
		// A new category starts with a random colour, each part from 0 to 254.
		const uint8_t blue = static_cast<uint8_t>(std::rand() % 255);
		const uint8_t green = static_cast<uint8_t>(std::rand() % 255);
		const uint8_t red = static_cast<uint8_t>(std::rand() % 255);
		SetColour(CRgbColour(red, green, blue));
	}
	Bind(wxEVT_BUTTON, &CCatDialog::OnBrowse, this, ID_CATDLG_BROWSE);
	Bind(wxEVT_BUTTON, &CCatDialog::OnColour, this, ID_CATDLG_COLOUR);
	// OnOk does not skip the event, so the default closing of the dialog is replaced and refused
	// input keeps it open.
	Bind(wxEVT_BUTTON, &CCatDialog::OnOk, this, wxID_OK);
}

void CCatDialog::SetColour(const CRgbColour& colour)
{
	m_colour = colour;
	wxBitmap sample(16, 16);
	{
		// The inner block ends the drawing context, which releases the bitmap before the control
		// takes it.
		wxMemoryDC dc(sample);
		dc.SetBrush(m_colour.GetBrush());
		dc.DrawRectangle(0, 0, 16, 16);
	}
	if (wxStaticBitmap* shown = dynamic_cast<wxStaticBitmap*>(FindWindow(ID_CATDLG_COLOUR_SAMPLE))) {
		shown->SetBitmap(sample);
	}
}

void CCatDialog::OnBrowse(wxCommandEvent&)
{
	wxTextCtrl* incoming = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CATDLG_INCOMING));
	const wxString folder = wxDirSelector(_("Choose a folder for incoming files"), incoming->GetValue(),
		wxDD_DEFAULT_STYLE, wxDefaultPosition, this);
	// An empty result means the selection was cancelled, and the typed folder is kept.
	if (!folder.empty()) {
		incoming->SetValue(folder);
	}
}

void CCatDialog::OnColour(wxCommandEvent&)
{
	const wxColour chosen = wxGetColourFromUser(this, m_colour.ToColour(), wxEmptyString);
	if (chosen.IsOk()) {
		SetColour(CRgbColour(chosen));
	}
}

// Checks title, folder text and folder in turn, and creates a missing folder, before the store is
// changed. A refusal therefore leaves the categories as they were, with the user's input still in
// the dialog.
bool CCatDialog::Apply()
{
	CPreferenceStore* store = Store();
	const wxString title = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CATDLG_TITLE))->GetValue();
	const wxString folderText = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CATDLG_INCOMING))->GetValue();
	const wxString comment = dynamic_cast<wxTextCtrl*>(FindWindow(ID_CATDLG_COMMENT))->GetValue();
	const int selection = dynamic_cast<wxChoice*>(FindWindow(ID_CATDLG_PRIORITY))->GetSelection();
	// No selection is reported as -1 and is stored as priority 0.
	const uint8_t priority = static_cast<uint8_t>(selection < 0 ? 0 : selection);
	if (title.empty()) {
		wxMessageBox(_("You must specify a name for the category!"), _("Info"), wxOK, this);
		return false;
	}
	const CFilePath folder(folderText);
	if (folderText.empty()) {
		wxMessageBox(_("You must specify a path for the category!"), _("Info"), wxOK, this);
		return false;
	}
	// Made readable by others, writable by the owner only.
	if (!folder.DirExists() && !CFilePath::MakeDir(folder, 0755)) {
		wxMessageBox(_("Failed to create incoming dir for category. Please specify a valid path!"), _("Info"), wxOK,
			this);
		return false;
	}
	if (!store) {
		return false;
	}
	// The index is looked up again by address because categories may have been removed while the
	// dialog was open. Only pointers are compared, so m_category is not read. If it is no longer
	// found, the index stays -1 and the input is stored as a new category.
	int index = -1;
	for (size_t i = 0; m_category && i < store->GetCatCount(); ++i) {
		if (store->GetCategory(i) == m_category) {
			index = static_cast<int>(i);
		}
	}
	// Under another kind of parent the store is still updated; only the display steps are left
	// out.
	CTransferWnd* panel = dynamic_cast<CTransferWnd*>(GetParent());
	if (index >= 0) {
		store->UpdateCategory(static_cast<size_t>(index), folder, title, comment, m_colour.GetPackedRGB(), priority);
		if (panel) {
			panel->RefreshCategoryTitle(index);
			if (panel->GetDownloadList()) {
				panel->GetDownloadList()->Refresh();
			}
			RefillSearchCategories(panel);
		}
	} else {
		// Starts as null so that AppendCategoryTab, which ignores null, adds no tab if nothing was
		// created.
		DownloadCategory* created = nullptr;
		store->CreateCategory(created, title, folder, comment, m_colour.GetPackedRGB(), priority);
		if (panel) {
			panel->AppendCategoryTab(created);
		}
	}
	return true;
}

void CCatDialog::OnOk(wxCommandEvent&)
{
	if (Apply()) {
		EndModal(wxID_OK);
	}
}
