/*
 * Runs searches from a form and shows each one in its own notebook tab, with the search id as the
 * link between the core and a tab. A start draws a new id, reads the form into criteria, hands
 * both to the core's search list and opens a tab only if the core reports no error. Results come
 * back through the main window's forwarding methods at the end, are matched to a tab by id, and
 * update its rows and then its title. The titles also carry state, a leading "!" and the row
 * counts, which other methods parse again, so their format must stay the same everywhere.
 */
#include "gui/SearchDlg.h"

#include "app/App.h"
#include "base/DownloadCategory.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "gui/SearchListCtrl.h"
#include "gui/VeskNotebook.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/SearchLayouts.h"
#include "servers/SearchFile.h"
#include "servers/SearchList.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/textctrl.h>

#include <cstring>

namespace {

uint32_t DefaultTicks()
{
	return static_cast<uint32_t>(GetMillisecondTicks());
}

// Shared by all panels, since SetTickSource is static; OnStartSearch is its reader.
CSearchDlg::TickSource s_ticks = &DefaultTicks;

// Starts closer together than this are ignored (ms).
constexpr uint32_t START_SPACING_MS = 2000;

// Indexed by the selection of the file type choice, so the order must follow that choice's
// entries. StartNewSearch checks the selection against the same length of 8 and passes over entry
// 0.
const wxChar* const FileTypeWords[8] = {
	wxT(""), wxT("Arc"), wxT("Audio"), wxT("Iso"), wxT("Image"), wxT("Pro"), wxT("Doc"), wxT("Video")};

// The unit choices' "MB".
constexpr int UNIT_MB = 2;

const wxChar* const SearchWarningTitle = wxT("Search warning");

} // namespace

// Works on UTF-8 bytes, not characters, so one character can give several escapes: "a b" becomes
// "a%20b" and "é" becomes "%C3%A9".
wxString PercentEncodeUrlText(const wxString& text)
{
	static const char* const unreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
	const wxScopedCharBuffer bytes = text.utf8_str();
	wxString encoded;
	for (size_t i = 0; i < bytes.length(); ++i) {
		// Made unsigned first: a byte such as 0xC3 could otherwise be negative and print as more
		// than two hex digits.
		const unsigned char c = static_cast<unsigned char>(bytes.data()[i]);
		// The test for 0 is needed because strchr also finds the terminating zero of the string it
		// searches, which would let a zero byte through unencoded.
		if (c != 0 && std::strchr(unreserved, c)) {
			encoded += static_cast<wxChar>(c);
		} else {
			encoded += wxString::Format(wxT("%%%02X"), static_cast<unsigned>(c));
		}
	}
	return encoded;
}

wxString BuildFileHashSearchUrl(const wxString& urlTemplate, const wxString& text)
{
	wxString url = urlTemplate;
	// The text is encoded before it goes in, so an "&" or "#" typed by the user arrives as %26 or
	// %23 and stays inside its value. Replace goes on after the inserted text, so a search for the
	// word FILENAME itself is not replaced again.
	url.Replace(wxT("FILENAME"), PercentEncodeUrlText(text));
	return url;
}

// The order decides the default, as the choice selects its first entry: Local with eD2k, Kad with
// Kademlia alone, FileHash with neither. FileHash is added in every case, so the result is never
// empty.
std::vector<int> SearchTypeEntries(bool ed2k, bool kad)
{
	std::vector<int> entries;
	if (ed2k) {
		entries.push_back(SEARCH_TYPE_LOCAL);
		entries.push_back(SEARCH_TYPE_GLOBAL);
	}
	if (kad) {
		entries.push_back(SEARCH_TYPE_KAD);
	}
	entries.push_back(SEARCH_TYPE_FILEHASH);
	return entries;
}

void CSearchDlg::SetTickSource(TickSource source)
{
	// Null puts the default clock back.
	s_ticks = source ? source : &DefaultTicks;
}

CSearchDlg::CSearchDlg(wxWindow* parent)
	: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("panel"))
{
	// The layout comes first: all the lookups by id below need the controls it creates.
	LayoutSearchPanel(this, true, true);
	m_gauge = dynamic_cast<wxGauge*>(FindWindow(ID_SEARCH_GAUGE));
	if (m_gauge) {
		m_gauge->SetRange(100);
	}
	m_notebook = dynamic_cast<CVeskNotebook*>(FindWindow(ID_SEARCH_NOTEBOOK));
	if (m_notebook) {
		wxImageList* images = new wxImageList(16, 16);
		// OpenResultTab gives its tabs image 0, so the order of these two calls matters.
		images->Add(ListIconBitmap(3));
		images->Add(ListIconBitmap(4));
		m_notebook->AssignImageList(images);
	}
	if (wxChoice* type = dynamic_cast<wxChoice*>(FindWindow(ID_SEARCH_TYPE))) {
		// The full list of names is copied before FillSearchTypeChoice clears the choice. Later
		// refills take their labels from this copy, since the choice itself may then hold only
		// some of them.
		m_typeNames = type->GetStrings();
	}
	FillSearchTypeChoice();
	if (wxChoice* fileType = dynamic_cast<wxChoice*>(FindWindow(ID_SEARCH_FILE_TYPE))) {
		fileType->SetSelection(0);
	}
	for (int id : {ID_SEARCH_MIN_UNIT, ID_SEARCH_MAX_UNIT}) {
		if (wxChoice* unit = dynamic_cast<wxChoice*>(FindWindow(id))) {
			unit->SetSelection(UNIT_MB);
		}
	}
	if (g_searchSizer && g_searchExtendedSizer) {
		g_searchSizer->Show(g_searchExtendedSizer, false);
	}
	if (g_searchSizer && g_searchFilterSizer) {
		g_searchSizer->Show(g_searchFilterSizer, false);
	}
	Layout();

	Bind(wxEVT_BUTTON, &CSearchDlg::OnStartSearch, this, ID_SEARCH_START);
	Bind(wxEVT_TEXT_ENTER, &CSearchDlg::OnStartSearch, this, ID_SEARCH_NAME);
	Bind(wxEVT_BUTTON, &CSearchDlg::OnStopSearch, this, ID_SEARCH_STOP);
	Bind(wxEVT_LIST_ITEM_SELECTED, &CSearchDlg::OnResultSelected, this, CSearchListCtrl::ID_RESULT_LIST);
	Bind(wxEVT_BUTTON, &CSearchDlg::OnDownload, this, ID_SEARCH_DOWNLOAD);
	Bind(wxEVT_BUTTON, &CSearchDlg::OnResetFields, this, ID_SEARCH_RESET);
	Bind(wxEVT_BUTTON, &CSearchDlg::OnClearAll, this, ID_SEARCH_CLEAR);
	Bind(wxEVT_CHECKBOX, &CSearchDlg::OnExtendedToggled, this, ID_SEARCH_EXTENDED);
	Bind(wxEVT_CHECKBOX, &CSearchDlg::OnFilteringToggled, this, ID_SEARCH_FILTERING);
	Bind(NotebookPageClosingEvent, &CSearchDlg::OnSearchClosed, this, ID_SEARCH_NOTEBOOK);
	Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &CSearchDlg::OnPageChanged, this, ID_SEARCH_NOTEBOOK);
	Bind(wxEVT_TEXT, &CSearchDlg::OnFieldChanged, this, ID_SEARCH_NAME);
	Bind(wxEVT_TEXT, &CSearchDlg::OnFieldChanged, this, ID_SEARCH_EXTENSION);
	// Bound without an id, so this and the next line catch the spin controls and choices of the
	// whole panel, including any added later.
	Bind(wxEVT_SPINCTRL, &CSearchDlg::OnFieldChanged, this);
	Bind(wxEVT_CHOICE, &CSearchDlg::OnFieldChanged, this);
	Bind(wxEVT_TEXT_ENTER, &CSearchDlg::OnFilterResults, this, ID_SEARCH_FILTER_TEXT);
	Bind(wxEVT_CHECKBOX, &CSearchDlg::OnFilterResults, this, ID_SEARCH_INVERT);
	Bind(wxEVT_CHECKBOX, &CSearchDlg::OnFilterResults, this, ID_SEARCH_HIDE_KNOWN);
	Bind(wxEVT_BUTTON, &CSearchDlg::OnFilterResults, this, ID_SEARCH_FILTER_BUTTON);
}

CSearchDlg::~CSearchDlg()
{
	// The notebook deletes its pages quietly as it goes; no tab may reach
	// this panel's handlers any more.
	m_notebook = nullptr;
}

// ---- small helpers

void CSearchDlg::EnableControl(int id, bool enable)
{
	// The control is looked up on each call, and one that is absent is passed over. IsTicked and
	// GetText are as lenient: a missing box counts as not ticked, a missing field as empty text.
	if (wxWindow* control = FindWindow(id)) {
		control->Enable(enable);
	}
}

bool CSearchDlg::IsTicked(int id) const
{
	const wxCheckBox* box = dynamic_cast<const wxCheckBox*>(FindWindow(id));
	return box && box->IsChecked();
}

wxString CSearchDlg::GetText(int id) const
{
	const wxTextCtrl* text = dynamic_cast<const wxTextCtrl*>(FindWindow(id));
	return text ? text->GetValue() : wxString();
}

// Null covers both a page index out of range and a page that is not a result list, so callers need
// only one check.
CSearchListCtrl* CSearchDlg::ListOfPage(size_t page) const
{
	if (!m_notebook || page >= m_notebook->GetPageCount()) {
		return nullptr;
	}
	return dynamic_cast<CSearchListCtrl*>(m_notebook->GetPage(page));
}

// ---- what the core calls

CSearchListCtrl* CSearchDlg::FindResultList(uint32_t searchId) const
{
	if (searchId == 0 || !m_notebook) {
		return nullptr;
	}
	for (size_t page = 0; page < m_notebook->GetPageCount(); ++page) {
		CSearchListCtrl* list = ListOfPage(page);
		if (list && list->GetSearchId() == searchId) {
			return list;
		}
	}
	return nullptr;
}

// A title such as "linux (3)" matches "linux". A Kademlia tab still marked as running, "!linux
// (3)", matches only "!linux", and a name that holds a blank matches no tab.
bool CSearchDlg::HasTabNamed(const wxString& name) const
{
	if (!m_notebook) {
		return false;
	}
	for (size_t page = 0; page < m_notebook->GetPageCount(); ++page) {
		if (m_notebook->GetPageText(page).BeforeFirst(wxT(' ')) == name) {
			return true;
		}
	}
	return false;
}

void CSearchDlg::OpenResultTab(const wxString& title, uint32_t searchId)
{
	if (!m_notebook) {
		return;
	}
	// The notebook is the parent of the new list and owns it as a page, so nothing here deletes
	// it.
	CSearchListCtrl* list = new CSearchListCtrl(m_notebook, wxT("vesklistctrl"));
	m_notebook->AddPage(list, title, true, 0);
	// The filter as the form shows it; an expression that does not compile
	// leaves the one applied last.
	if (!list->SetFilter(GetText(ID_SEARCH_FILTER_TEXT), IsTicked(ID_SEARCH_INVERT), IsTicked(ID_SEARCH_HIDE_KNOWN))) {
		list->SetFilter(m_appliedFilter, m_appliedInvert, m_appliedHideKnown);
	}
	// The filter and its on/off state are set before the list is given its search id, so the
	// results are shown under the filter from the start.
	list->EnableFilter(IsTicked(ID_SEARCH_FILTERING));
	list->ShowResults(searchId);
	Layout();
	EnableControl(ID_SEARCH_CLEAR, true);
}

void CSearchDlg::ShowClientFileList(const wxString& userName, uint32_t searchId)
{
	// By the id, not by the name: a list comes once per shared folder, a
	// name may hold a blank (a title is matched only up to its first one),
	// another tab may carry the same word, and a client met again lists
	// under a new id.
	if (searchId != 0 && !FindResultList(searchId)) {
		OpenResultTab(userName + wxT(" (0)"), searchId);
	}
}

void CSearchDlg::RestoreIdleControls()
{
	if (m_gauge) {
		m_gauge->SetValue(0);
	}
	EnableControl(ID_SEARCH_STOP, false);
	EnableControl(ID_SEARCH_START, !GetText(ID_SEARCH_NAME).empty());
}

// Removes only the mark and leaves the rest of the title alone: "!linux (12)" becomes "linux
// (12)".
void CSearchDlg::MarkTabsFinished(uint32_t searchId)
{
	if (!m_notebook) {
		return;
	}
	for (size_t page = 0; page < m_notebook->GetPageCount(); ++page) {
		CSearchListCtrl* list = ListOfPage(page);
		// With id 0 this test never skips a page, so every tab loses its mark.
		if (searchId != 0 && (!list || list->GetSearchId() != searchId)) {
			continue;
		}
		const wxString title = m_notebook->GetPageText(page);
		if (title.StartsWith(wxT("!"))) {
			m_notebook->SetPageText(page, title.Mid(1));
		}
	}
	// The search this panel started last has ended: no search runs any
	// more, so the buttons are idle again.
	if (m_runningSearchId != 0 && (searchId == 0 || searchId == m_runningSearchId)) {
		m_runningSearchId = 0;
		RestoreIdleControls();
	}
}

void CSearchDlg::MarkTabInterrupted(uint32_t searchId)
{
	CSearchListCtrl* list = FindResultList(searchId);
	if (list) {
		// The flag stays on the list, so each later title refresh adds the notice again.
		list->SetInterrupted(true);
		RefreshTabHitCount(list);
	}
}

// Rebuilds the whole title from the part before the first blank, so old counts and an old notice
// drop out and do not pile up. With 12 rows shown and 3 hidden, "linux (0)" becomes "linux
// (12/15)"; with none hidden it becomes "linux (12)". A leading "!" is part of the name and
// survives.
void CSearchDlg::RefreshTabHitCount(CSearchListCtrl* list)
{
	if (!m_notebook || !list) {
		return;
	}
	const int page = m_notebook->FindPage(list);
	if (page == wxNOT_FOUND) {
		return;
	}
	const wxString name = m_notebook->GetPageText(page).BeforeFirst(wxT(' '));
	// A title that starts with a blank gives no name to build on and is left as it is.
	if (name.empty()) {
		return;
	}
	const unsigned rows = static_cast<unsigned>(list->GetItemCount());
	const unsigned hidden = static_cast<unsigned>(list->GetHiddenCount());
	wxString title = hidden > 0 ? wxString::Format(wxT("%s (%u/%u)"), name, rows, rows + hidden)
								: wxString::Format(wxT("%s (%u)"), name, rows);
	if (list->IsInterrupted()) {
		title += wxT(" - ") + wxString(_("server connection lost"));
	}
	m_notebook->SetPageText(page, title);
}

void CSearchDlg::FillCategoryChoice()
{
	wxChoice* choice = dynamic_cast<wxChoice*>(FindWindow(ID_SEARCH_CATEGORY));
	if (!choice) {
		return;
	}
	choice->Clear();
	choice->Append(_("Main"));
	if (g_app && g_app->preferences) {
		// Category 0 is the "Main" entry added above, so the loop starts at 1. A category that
		// cannot be fetched still gets an empty entry, which keeps each position in the choice
		// equal to its category index.
		for (size_t i = 1; i < g_app->preferences->GetCatCount(); ++i) {
			const DownloadCategory* category = g_app->preferences->GetCategory(i);
			choice->Append(category ? category->title : wxString());
		}
	}
	choice->SetSelection(0);
}

void CSearchDlg::FillSearchTypeChoice()
{
	wxChoice* choice = dynamic_cast<wxChoice*>(FindWindow(ID_SEARCH_TYPE));
	// The type indexes go up to 3, so fewer than four saved names could not label every entry.
	if (!choice || m_typeNames.size() < 4) {
		return;
	}
	choice->Clear();
	// Must be refilled together with the choice, because GetSelectedTypeIndex uses the selection
	// as an index into it. With only Kademlia on it holds 2 and 3, so the first entry means Kad
	// and not Local.
	m_typeEntries = SearchTypeEntries(CPreferenceStore::ConnectToED2K, CPreferenceStore::ConnectToKad);
	for (int index : m_typeEntries) {
		choice->Append(m_typeNames[index]);
	}
	choice->SetSelection(0);
}

int CSearchDlg::GetSelectedTypeIndex() const
{
	const wxChoice* choice = dynamic_cast<const wxChoice*>(FindWindow(ID_SEARCH_TYPE));
	if (!choice) {
		return -1;
	}
	// Each entry stands for the type it names, whichever entries the
	// network switches left out.
	const int selection = choice->GetSelection();
	if (selection < 0 || static_cast<size_t>(selection) >= m_typeEntries.size()) {
		return -1;
	}
	return m_typeEntries[selection];
}

void CSearchDlg::SetProgress(unsigned percent)
{
	if (m_gauge) {
		// The gauge has a range of 100, so a larger value is cut: 250 shows as 100.
		m_gauge->SetValue(static_cast<int>(std::min(percent, 100u)));
	}
}

void CSearchDlg::AddResult(CSearchFile* result)
{
	if (!result) {
		return;
	}
	// A result whose tab is no longer open finds no list here and is simply not shown.
	CSearchListCtrl* list = FindResultList(result->GetSearchID());
	if (list) {
		list->InsertResultRow(result);
		RefreshTabHitCount(list);
	}
}

void CSearchDlg::RefreshResult(CSearchFile* result)
{
	if (!result) {
		return;
	}
	CSearchListCtrl* list = FindResultList(result->GetSearchID());
	if (list) {
		list->RefreshResultRow(result);
		// The count is refreshed here too, as a changed result may move between the shown and the
		// hidden rows.
		RefreshTabHitCount(list);
	}
}

// Goes through all tabs and does not stop at the first match as FindResultList does. Rows point at
// the core's results, so a row left in any tab would outlive the object it shows.
void CSearchDlg::RemoveResultRows(uint32_t searchId)
{
	if (!m_notebook || searchId == 0) {
		return;
	}
	for (size_t page = 0; page < m_notebook->GetPageCount(); ++page) {
		CSearchListCtrl* list = ListOfPage(page);
		if (list && list->GetSearchId() == searchId) {
			list->ClearResults(searchId);
			RefreshTabHitCount(list);
		}
	}
}

// ---- starting and stopping

void CSearchDlg::OnStartSearch(wxCommandEvent&)
{
	// Text of blanks alone enables the "Start" button but ends here as empty.
	const wxString text = GetText(ID_SEARCH_NAME).Strip(wxString::both);
	if (text.empty()) {
		return;
	}
	const int type = GetSelectedTypeIndex();
	if (type < 0 || type > SEARCH_TYPE_FILEHASH) {
		return;
	}
	// Opens a web page and returns before the spacing rule and StopSearch, so a running search
	// goes on and the time of the last start is unchanged.
	if (type == SEARCH_TYPE_FILEHASH) {
		if (CdarnoDlg* window = dynamic_cast<CdarnoDlg*>(wxGetTopLevelParent(this))) {
			window->LaunchUrl(BuildFileHashSearchUrl(CPreferenceStore::FileHashSearchURL, text));
		}
		return;
	}
	const uint32_t now = s_ticks();
	// The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFF00 to 500 it
	// is 756. After a start at 10000, a press at 12000 is ignored and one at 12001 starts a
	// search.
	if (now - m_lastStartTick > START_SPACING_MS) {
		// Moved only by an accepted start, so repeated presses do not extend the wait.
		m_lastStartTick = now;
		// The old search is stopped first; this also resets the gauge and the buttons, which
		// StartNewSearch then sets for the new one.
		StopSearch();
		StartNewSearch();
	}
}

void CSearchDlg::OnStopSearch(wxCommandEvent&)
{
	StopSearch();
}

void CSearchDlg::StopSearch()
{
	if (g_app && g_app->searchList) {
		g_app->searchList->StopSearch(false);
	}
	// Done even without a search list, so the buttons never stay in the running state.
	RestoreIdleControls();
}

// Reads everything from the form, so a caller has to fill the fields first. A direct call passes
// by the spacing rule and the stop of the old search, which belong to OnStartSearch.
void CSearchDlg::StartNewSearch()
{
	uint32_t searchId = CSearchList::NextSearchId();
	EnableControl(ID_SEARCH_START, false);
	EnableControl(ID_SEARCH_DOWNLOAD, false);
	EnableControl(ID_SEARCH_STOP, true);

	SearchCriteria criteria;
	criteria.query = GetText(ID_SEARCH_NAME).Strip(wxString::both);
	// The extra fields count only while their box is ticked. Values left in the hidden part of the
	// form stay there but do not narrow the search.
	if (IsTicked(ID_SEARCH_EXTENDED)) {
		criteria.fileExtension = GetText(ID_SEARCH_EXTENSION);
		const wxSpinCtrl* minSize = dynamic_cast<const wxSpinCtrl*>(FindWindow(ID_SEARCH_MIN_SIZE));
		const wxSpinCtrl* maxSize = dynamic_cast<const wxSpinCtrl*>(FindWindow(ID_SEARCH_MAX_SIZE));
		const wxChoice* minUnit = dynamic_cast<const wxChoice*>(FindWindow(ID_SEARCH_MIN_UNIT));
		const wxChoice* maxUnit = dynamic_cast<const wxChoice*>(FindWindow(ID_SEARCH_MAX_UNIT));
		if (minSize && minUnit) {
			// Widened to 64 bits before the unit is applied, as the product can exceed the range
			// of an int.
			criteria.sizeMin = static_cast<uint64_t>(minSize->GetValue())
				* GetSizeUnitMultiplier(static_cast<uint8_t>(minUnit->GetSelection()));
		}
		if (maxSize && maxUnit) {
			criteria.sizeMax = static_cast<uint64_t>(maxSize->GetValue())
				* GetSizeUnitMultiplier(static_cast<uint8_t>(maxUnit->GetSelection()));
		}
		// Compared after the units are applied, so 900 KB against 1 MB is in order although 900 is
		// the larger number. A maximum of 0 means no limit and is not compared; equal sizes pass.
		if (criteria.sizeMax != 0 && criteria.sizeMax < criteria.sizeMin) {
			wxMessageBox(_("Min size must be smaller than max size. Max size ignored."), wxGetTranslation(SearchWarningTitle),
				wxOK | wxCENTRE | wxICON_INFORMATION, this);
			criteria.sizeMax = 0;
		}
		if (const wxSpinCtrl* availability = dynamic_cast<const wxSpinCtrl*>(FindWindow(ID_SEARCH_AVAILABILITY))) {
			criteria.sourcesMin = static_cast<uint32_t>(availability->GetValue());
		}
		if (const wxChoice* fileType = dynamic_cast<const wxChoice*>(FindWindow(ID_SEARCH_FILE_TYPE))) {
			const int selection = fileType->GetSelection();
			// Also false for -1, when nothing is selected; the criteria then keep their default
			// file type.
			if (selection > 0 && selection < 8) {
				criteria.fileType = FileTypeWords[selection];
			}
		}
	}

	// OnStartSearch has already dealt with FileHash and with no selection, so from there only
	// Local, Global and Kad arrive.
	const int typeIndex = GetSelectedTypeIndex();
	const SearchType type = typeIndex == SEARCH_TYPE_LOCAL ? LocalSearch
		: typeIndex == SEARCH_TYPE_GLOBAL                 ? GlobalSearch
														  : KadSearch;
	const wxString error = g_app && g_app->searchList ? g_app->searchList->StartSearch(searchId, type, criteria)
													  : wxString(_("eD2k search can't be done if eD2k is not connected"));
	// An empty text means that the search has started. Otherwise the buttons set at the top are
	// put back and no tab is opened.
	if (!error.empty()) {
		wxMessageBox(error, wxGetTranslation(SearchWarningTitle), wxOK | wxCENTRE | wxICON_INFORMATION, this);
		EnableControl(ID_SEARCH_START, true);
		EnableControl(ID_SEARCH_DOWNLOAD, false);
		EnableControl(ID_SEARCH_STOP, false);
		return;
	}
	// A Kademlia search for "linux" opens as "!linux (0)" and keeps the "!" until MarkTabsFinished
	// removes it. The blank before the count is what RefreshTabHitCount cuts at.
	const wxString title = (type == KadSearch ? wxT("!") : wxT("")) + criteria.query + wxT(" (0)");
	m_runningSearchId = type == KadSearch ? searchId : 0;
	OpenResultTab(title, searchId);
}

// ---- the other controls

void CSearchDlg::OnResultSelected(wxListEvent& event)
{
	EnableControl(ID_SEARCH_DOWNLOAD, true);
	// Skipped so that other handlers of the selection still get the event.
	event.Skip();
}

void CSearchDlg::OnDownload(wxCommandEvent&)
{
	if (!m_notebook) {
		return;
	}
	const int page = m_notebook->GetSelection();
	if (page != wxNOT_FOUND) {
		if (CSearchListCtrl* list = ListOfPage(static_cast<size_t>(page))) {
			list->DownloadSelected(-1);
		}
	}
}

void CSearchDlg::OnResetFields(wxCommandEvent&)
{
	for (int id : {ID_SEARCH_NAME, ID_SEARCH_EXTENSION}) {
		if (wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(FindWindow(id))) {
			// ChangeValue sends no text event, unlike SetValue, so OnFieldChanged does not run for
			// each field. That is why the two buttons are set by hand at the end.
			text->ChangeValue(wxString());
		}
	}
	for (int id : {ID_SEARCH_MIN_SIZE, ID_SEARCH_MAX_SIZE, ID_SEARCH_AVAILABILITY}) {
		if (wxSpinCtrl* spin = dynamic_cast<wxSpinCtrl*>(FindWindow(id))) {
			spin->SetValue(0);
		}
	}
	for (int id : {ID_SEARCH_MIN_UNIT, ID_SEARCH_MAX_UNIT}) {
		if (wxChoice* unit = dynamic_cast<wxChoice*>(FindWindow(id))) {
			unit->SetSelection(UNIT_MB);
		}
	}
	for (int id : {ID_SEARCH_FILE_TYPE, ID_SEARCH_CATEGORY}) {
		if (wxChoice* choice = dynamic_cast<wxChoice*>(FindWindow(id))) {
			choice->SetSelection(0);
		}
	}
	EnableControl(ID_SEARCH_RESET, false);
	EnableControl(ID_SEARCH_START, false);
}

void CSearchDlg::OnClearAll(wxCommandEvent&)
{
	// The search is stopped while its tab still exists, before the pages go.
	StopSearch();
	if (m_notebook) {
		m_notebook->DeleteAllPages();
	}
	EnableControl(ID_SEARCH_CLEAR, false);
	EnableControl(ID_SEARCH_DOWNLOAD, false);
}

// Only shows or hides the fields; their values are kept for when the box is ticked again. The
// sizer change becomes visible with the Layout call.
void CSearchDlg::OnExtendedToggled(wxCommandEvent& event)
{
	if (g_searchSizer && g_searchExtendedSizer) {
		g_searchSizer->Show(g_searchExtendedSizer, event.IsChecked());
	}
	Layout();
}

void CSearchDlg::OnFilteringToggled(wxCommandEvent& event)
{
	if (g_searchSizer && g_searchFilterSizer) {
		g_searchSizer->Show(g_searchFilterSizer, event.IsChecked());
	}
	Layout();
	if (!m_notebook) {
		return;
	}
	for (size_t page = 0; page < m_notebook->GetPageCount(); ++page) {
		if (CSearchListCtrl* list = ListOfPage(page)) {
			// Switches the filter on or off without touching its expression, so ticking the box
			// again brings the same filter back. The titles follow because the number of hidden
			// rows changes.
			list->EnableFilter(event.IsChecked());
			RefreshTabHitCount(list);
		}
	}
}

void CSearchDlg::OnSearchClosed(wxBookCtrlEvent& event)
{
	if (!m_notebook) {
		return;
	}
	const int closing = event.GetSelection();
	const int pages = static_cast<int>(m_notebook->GetPageCount());
	AddDebugLogLineN(LOGCAT_SEARCHING,
		wxString::Format(wxT("OnSearchClosed : selection =  %d, evt.selection = %d, pageCount = %d"),
			m_notebook->GetSelection(), closing, pages));
	if (closing == pages - 1) {
		StopSearch();
	}
	CSearchListCtrl* list = closing >= 0 ? ListOfPage(static_cast<size_t>(closing)) : nullptr;
	if (list) {
		// Read before the list is cleared, as the core needs it afterwards to delete the results.
		const uint32_t searchId = list->GetSearchId();
		// The rows go before the results they point at.
		list->ClearResults(0);
		if (searchId != 0 && g_app && g_app->searchList) {
			g_app->searchList->DeleteSearchResults(searchId);
		}
	}
	// The closing page is still in the notebook and counted here, so 1 means that no tab will be
	// left.
	if (pages == 1) {
		EnableControl(ID_SEARCH_DOWNLOAD, false);
		EnableControl(ID_SEARCH_CLEAR, false);
	}
}

void CSearchDlg::OnPageChanged(wxBookCtrlEvent& event)
{
	event.Skip();
	if (!m_notebook || m_notebook->GetPageCount() == 0) {
		return;
	}
	int page = m_notebook->GetSelection();
	if (page == wxNOT_FOUND) {
		return;
	}
	// Keeps the index inside the notebook in case the selection is past the last page.
	page = std::min(page, static_cast<int>(m_notebook->GetPageCount()) - 1);
	CSearchListCtrl* list = ListOfPage(static_cast<size_t>(page));
	// "Download" follows the tab now in front: it is on only if that list has selected rows.
	EnableControl(ID_SEARCH_DOWNLOAD, list && list->GetSelectedItemCount() > 0);
}

// Turns "Reset" on when some field differs from its default. The units have MB as their default,
// so any other unit counts as a change, while the choices below count from entry 1 on. The search
// type is not a field that "Reset" touches and is not looked at.
void CSearchDlg::OnFieldChanged(wxEvent& event)
{
	event.Skip();
	bool changed = !GetText(ID_SEARCH_NAME).empty() || !GetText(ID_SEARCH_EXTENSION).empty();
	for (int id : {ID_SEARCH_MIN_UNIT, ID_SEARCH_MAX_UNIT}) {
		const wxChoice* unit = dynamic_cast<const wxChoice*>(FindWindow(id));
		changed = changed || (unit && unit->GetSelection() != UNIT_MB);
	}
	for (int id : {ID_SEARCH_FILE_TYPE, ID_SEARCH_CATEGORY}) {
		const wxChoice* choice = dynamic_cast<const wxChoice*>(FindWindow(id));
		changed = changed || (choice && choice->GetSelection() > 0);
	}
	for (int id : {ID_SEARCH_MIN_SIZE, ID_SEARCH_MAX_SIZE, ID_SEARCH_AVAILABILITY}) {
		const wxSpinCtrl* spin = dynamic_cast<const wxSpinCtrl*>(FindWindow(id));
		changed = changed || (spin && spin->GetValue() > 0);
	}
	EnableControl(ID_SEARCH_RESET, changed);
	EnableControl(ID_SEARCH_START, !GetText(ID_SEARCH_NAME).empty());
}

void CSearchDlg::OnFilterResults(wxCommandEvent&)
{
	const wxString text = GetText(ID_SEARCH_FILTER_TEXT);
	const bool invert = IsTicked(ID_SEARCH_INVERT);
	const bool hideKnown = IsTicked(ID_SEARCH_HIDE_KNOWN);
	// The expression is checked once, before any tab takes it: one that
	// does not compile keeps every tab's filter, and the user learns why.
	wxString why;
	if (!CSearchListCtrl::IsValidFilter(text, &why)) {
		wxString message = wxString::Format(_("The filter \"%s\" is not a valid regular expression"), text);
		if (!why.empty()) {
			message += wxT(":\n") + why;
		}
		message += wxT("\n") + wxString(_("The previous filter stays in use."));
		wxMessageBox(message, _("Filter error"), wxOK | wxCENTRE | wxICON_ERROR, this);
		// Nothing has been stored yet, so the two boxes have no effect either while the expression
		// is invalid.
		return;
	}
	// Stored even when no tab is open: OpenResultTab falls back on these three values if the text
	// in the form does not compile by then.
	m_appliedFilter = text;
	m_appliedInvert = invert;
	m_appliedHideKnown = hideKnown;
	if (!m_notebook) {
		return;
	}
	for (size_t page = 0; page < m_notebook->GetPageCount(); ++page) {
		if (CSearchListCtrl* list = ListOfPage(page)) {
			list->SetFilter(text, invert, hideKnown);
			RefreshTabHitCount(list);
		}
	}
}

// ---- the main window's search updates

void CdarnoDlg::RestoreSearchIdleControls()
{
	// This and the methods below pass the core's notifications on to the panel. While there is no
	// panel they do nothing, so the core can report at any time.
	if (m_searchPanel) {
		m_searchPanel->RestoreIdleControls();
	}
}

void CdarnoDlg::MarkSearchTabsFinished(uint32_t searchId)
{
	if (m_searchPanel) {
		m_searchPanel->MarkTabsFinished(searchId);
	}
}

void CdarnoDlg::SetSearchProgress(unsigned percent)
{
	if (m_searchPanel) {
		m_searchPanel->SetProgress(percent);
	}
}

void CdarnoDlg::AddSearchResult(CSearchFile* result)
{
	if (m_searchPanel) {
		m_searchPanel->AddResult(result);
	}
}

void CdarnoDlg::RefreshSearchResult(CSearchFile* result)
{
	if (m_searchPanel) {
		m_searchPanel->RefreshResult(result);
	}
}

void CdarnoDlg::RemoveSearchResultRows(uint32_t searchId)
{
	// Has to run to its end before the results are deleted, since the rows still point at them.
	if (m_searchPanel) {
		m_searchPanel->RemoveResultRows(searchId);
	}
}

void CdarnoDlg::MarkSearchTabInterrupted(uint32_t searchId)
{
	if (m_searchPanel) {
		m_searchPanel->MarkTabInterrupted(searchId);
	}
}

void CdarnoDlg::OpenClientFileListTab(const wxString& userName, uint32_t searchId)
{
	// Can be called again for the same id; the panel opens a tab only the first time, as long as
	// that tab stays open.
	if (m_searchPanel) {
		m_searchPanel->ShowClientFileList(userName, searchId);
	}
}
