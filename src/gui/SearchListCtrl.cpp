/*
 * Shows the results of one search as rows, hides those a regular-expression filter rejects, and
 * starts downloads from the selected rows. A result comes in through InsertResultRow, which gives
 * it a row, files it in m_hidden or ignores it; m_shown mirrors the results that have a row. A row
 * holds a pointer to its result as item data, and sorting and drawing read the result through it,
 * so the row has to go before the result does. A change of the filter merges rows and m_hidden and
 * deals them out again, which relies on m_hidden following the current sort order. Column widths
 * and the sort key pass from list to list through one shared registry.
 */
#include "gui/SearchListCtrl.h"

#include "app/App.h"
#include "app/LinkHandover.h"
#include "app/Notify.h"
#include "base/DownloadCategory.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "gui/RgbColour.h"
#include "gui/SearchDlg.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/SearchLayouts.h"
#include "servers/SearchFile.h"
#include "servers/SearchList.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/dc.h>
#include <wx/imaglist.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

// Every existing result list, in creation order: the first one holds the
// column settings every later one copies.
std::vector<CSearchListCtrl*>& AllLists()
{
	// Built on the first call, so it exists before a list registers. It holds plain pointers: each
	// list adds itself in its constructor and takes itself out in its destructor.
	static std::vector<CSearchListCtrl*> lists;
	return lists;
}

const wxChar* const SearchTableName = wxT("Search");

// The errors the toolkit logs while a regular expression compiles.
class CapturedLog : public wxLog {
public:
	// Setting the active target hands back the one before it, which the destructor puts back. The
	// object must therefore live in a narrow scope, or unrelated log messages end up in it too.
	CapturedLog() : m_previous(wxLog::SetActiveTarget(this)) {}
	~CapturedLog() override { wxLog::SetActiveTarget(m_previous); }
	const wxString& Text() const { return m_text; }

protected:
	// Several messages are joined into one line: "a" and then "b" give "a; b".
	void DoLogTextAtLevel(wxLogLevel, const wxString& message) override
	{
		m_text += (m_text.empty() ? wxString() : wxString(wxT("; "))) + message;
	}

private:
	wxLog* m_previous;
	wxString m_text;
};

// Reduced to -1, 0 or 1, so that callers can negate the result or pass it on without caring about
// its size.
int CompareNoCase(const wxString& a, const wxString& b)
{
	const int result = a.CmpNoCase(b);
	return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

// Compares instead of subtracting, because the difference of two unsigned values can wrap round.
// With bool arguments false comes first: (false, true) gives -1.
template <typename T>
int CompareValues(T a, T b)
{
	return a < b ? -1 : (a > b ? 1 : 0);
}

// A valid client destination counts as one source beside the client list: a valid one and three
// listed clients give 4.
uint32_t KnownClientSources(const CSearchFile& result)
{
	return (result.GetClientDest().IsValid() ? 1u : 0u) + static_cast<uint32_t>(result.GetClients().size());
}

// Gives the ascending order of one column; CompareResults turns it round for a descending sort.
// Only the sources column looks at alternate, and an unknown column makes any two results equal.
int CompareColumn(const CSearchFile& a, const CSearchFile& b, unsigned column, bool alternate)
{
	switch (column) {
	case CSearchListCtrl::COLUMN_NAME:
		return CompareNoCase(a.GetFileName().GetPrintableName(), b.GetFileName().GetPrintableName());
	case CSearchListCtrl::COLUMN_SIZE:
		return CompareValues(a.GetFileSize(), b.GetFileSize());
	case CSearchListCtrl::COLUMN_SOURCES: {
		// The count that does not lead breaks ties. For 10 sources with 2 complete against 8 with
		// 5 complete, the plain sort gives 1 and the alternate sort -1.
		const int sources = CompareValues(a.GetSourceCount(), b.GetSourceCount());
		const int complete = CompareValues(a.GetCompleteSourceCount(), b.GetCompleteSourceCount());
		if (alternate) {
			return complete != 0 ? complete : sources;
		}
		return sources != 0 ? sources : complete;
	}
	case CSearchListCtrl::COLUMN_TYPE: {
		// Equal type texts are split further by extension. A name without an extension comes
		// before one that has one, as CompareValues(false, true) is -1.
		const int types = GetFileTypeDisplayText(a.GetFileName()).Cmp(GetFileTypeDisplayText(b.GetFileName()));
		if (types != 0) {
			return types < 0 ? -1 : 1;
		}
		const wxString extA = a.GetFileName().GetExtension();
		const wxString extB = b.GetFileName().GetExtension();
		if (extA.empty() || extB.empty()) {
			return CompareValues(!extA.empty(), !extB.empty());
		}
		return CompareNoCase(extA, extB);
	}
	case CSearchListCtrl::COLUMN_HASH: {
		// The greater hash first.
		const int bytes = std::memcmp(a.GetFileHash().GetHash(), b.GetFileHash().GetHash(), 16);
		return bytes < 0 ? 1 : (bytes > 0 ? -1 : 0);
	}
	case CSearchListCtrl::COLUMN_STATUS: {
		// Sorts by the displayed words, backwards: in English "Queued" comes before "New" in an
		// ascending sort. The order depends on the language of the interface, since the texts are
		// translated.
		const wxString textA = CSearchListCtrl::StatusText(a);
		const wxString textB = CSearchListCtrl::StatusText(b);
		if (textA.empty() || textB.empty()) {
			return CompareValues(textA.empty(), textB.empty());
		}
		return -CompareNoCase(textA, textB);
	}
	case CSearchListCtrl::COLUMN_DIRECTORY: {
		const wxString& dirA = a.GetDirectory();
		const wxString& dirB = b.GetDirectory();
		int result;
		// Results without a directory come first, and equal directories fall back on the file
		// name. A descending sort reverses that fallback as well, since the caller negates the
		// whole result.
		if (dirA.empty() || dirB.empty()) {
			result = CompareValues(!dirA.empty(), !dirB.empty());
		} else {
			result = CompareNoCase(dirA, dirB);
		}
		return result != 0 ? result
						   : CompareNoCase(a.GetFileName().GetPrintableName(), b.GetFileName().GetPrintableName());
	}
	default:
		return 0;
	}
}

} // namespace

// ID_DOWNLOAD_IN_CATEGORY has no handler because it only opens a submenu, whose items arrive
// through the category range. The two delete events keep m_shown in step when rows are deleted by
// other means than RemoveRow.
wxBEGIN_EVENT_TABLE(CSearchListCtrl, CVeskListCtrl)
	EVT_LIST_ITEM_RIGHT_CLICK(wxID_ANY, CSearchListCtrl::OnRightClick)
	EVT_LIST_COL_CLICK(wxID_ANY, CSearchListCtrl::OnColumnClick)
	EVT_LIST_COL_END_DRAG(wxID_ANY, CSearchListCtrl::OnColumnResized)
	EVT_LIST_ITEM_ACTIVATED(wxID_ANY, CSearchListCtrl::OnActivated)
	EVT_LIST_DELETE_ITEM(wxID_ANY, CSearchListCtrl::OnRowRemoved)
	EVT_LIST_DELETE_ALL_ITEMS(wxID_ANY, CSearchListCtrl::OnAllRowsRemoved)
	EVT_MENU(CSearchListCtrl::ID_COPY_LINKS, CSearchListCtrl::OnCopyLinks)
	EVT_MENU(CSearchListCtrl::ID_STATISTICS_PAGE, CSearchListCtrl::OnStatisticsPage)
	EVT_MENU(CSearchListCtrl::ID_RELATED_FILES, CSearchListCtrl::OnRelatedFiles)
	EVT_MENU(CSearchListCtrl::ID_DOWNLOAD, CSearchListCtrl::OnDownload)
	EVT_MENU_RANGE(CSearchListCtrl::ID_CATEGORY_FIRST, CSearchListCtrl::ID_CATEGORY_LAST,
		CSearchListCtrl::OnDownloadInCategory)
wxEND_EVENT_TABLE()

CSearchListCtrl::CSearchListCtrl(wxWindow* parent, const wxString& name)
	: CVeskListCtrl(parent, ID_RESULT_LIST, wxDefaultPosition, wxDefaultSize,
		  wxLC_REPORT | wxNO_BORDER | wxLC_OWNERDRAW, wxDefaultValidator, name)
{
	// The columns are inserted in the order of the COLUMN_ constants, which serve as column
	// indexes throughout. They must exist before settings are copied in, because CopySettingsTo
	// stops at the smaller column count of the two lists.
	InsertColumn(COLUMN_NAME, _("File Name"), wxLIST_FORMAT_LEFT, 500, wxT("N"));
	InsertColumn(COLUMN_SIZE, _("Size"), wxLIST_FORMAT_LEFT, 100, wxT("Z"));
	InsertColumn(COLUMN_SOURCES, _("Sources"), wxLIST_FORMAT_LEFT, 50, wxT("u"));
	InsertColumn(COLUMN_TYPE, _("Type"), wxLIST_FORMAT_LEFT, 65, wxT("Y"));
	InsertColumn(COLUMN_HASH, _("FileID"), wxLIST_FORMAT_LEFT, 280, wxT("I"));
	InsertColumn(COLUMN_STATUS, _("Status"), wxLIST_FORMAT_LEFT, 100, wxT("S"));
	InsertColumn(COLUMN_DIRECTORY, _("Directories"), wxLIST_FORMAT_LEFT, 280, wxT("D"));
	SetSortFunc(&CSearchListCtrl::CompareResults);

	std::vector<CSearchListCtrl*>& lists = AllLists();
	if (lists.empty()) {
		// The first list reads the stored settings; none stores its own
		// until the last one goes.
		SetTableName(SearchTableName);
		RestoreColumnSettings();
		SetTableName(wxString());
	} else {
		lists.front()->CopySettingsTo(this);
	}
	// Registered only after the test above; any earlier and the registry would not be empty for
	// the first list, so the stored settings would not be read.
	lists.push_back(this);
	// Compiles the default ".*", so that the filter is usable before the first SetFilter. The
	// flags must be the same as in IsValidFilter and SetFilter.
	m_filterValid = m_filter.Compile(m_filterText, wxRE_ICASE | wxRE_EXTENDED);
}

CSearchListCtrl::~CSearchListCtrl()
{
	std::vector<CSearchListCtrl*>& lists = AllLists();
	lists.erase(std::remove(lists.begin(), lists.end(), this), lists.end());
	// Only the last list gets the table name back, and it does so here, while the base class part
	// still exists. Lists destroyed earlier stay without a name.
	if (lists.empty()) {
		SetTableName(SearchTableName);
	}
}

// ---- rows

CSearchFile* CSearchListCtrl::GetResultAt(long row) const
{
	// A row outside the list gives null, so callers may pass the -1 of an empty selection, or the
	// row after the last one, and need only test the result.
	return row >= 0 && row < GetItemCount() ? reinterpret_cast<CSearchFile*>(GetItemData(row)) : nullptr;
}

long CSearchListCtrl::FindResultRow(const CSearchFile* result) const
{
	// The set answers for results without a row, which spares FindItem a search through the whole
	// list.
	if (!result || !m_shown.count(result)) {
		return -1;
	}
	return FindItem(-1, reinterpret_cast<wxUIntPtr>(result));
}

void CSearchListCtrl::OnRowRemoved(wxListEvent& event)
{
	// The pointer serves only as a key here and is not followed.
	m_shown.erase(reinterpret_cast<const CSearchFile*>(event.GetData()));
	event.Skip();
}

void CSearchListCtrl::OnAllRowsRemoved(wxListEvent& event)
{
	m_shown.clear();
	event.Skip();
}

void CSearchListCtrl::ClearResults(uint32_t searchId)
{
	DeleteAllItems();
	// Cleared here as well as in the delete event, so that the set is empty whether or not the
	// event arrives.
	m_shown.clear();
	m_hidden.clear();
	m_searchId = searchId;
}

void CSearchListCtrl::ShowResults(uint32_t searchId)
{
	// The id has to be set before the loop, because InsertResultRow turns away results of any
	// other search.
	ClearResults(searchId);
	if (searchId == 0 || !g_app || !g_app->searchList) {
		return;
	}
	Freeze();
	for (CSearchFile* result : g_app->searchList->GetSearchResults(searchId)) {
		InsertResultRow(result);
	}
	Thaw();
}

wxString CSearchListCtrl::StatusText(const CSearchFile& result)
{
	switch (result.GetDownloadStatus()) {
	case SEARCH_RESULT_KNOWN:
		return _("Downloaded");
	// These two states share a text here and a colour in TextColour; keep both switches alike when
	// a state is added.
	case SEARCH_RESULT_DOWNLOADING:
	case SEARCH_RESULT_CANCELED_DOWNLOADING:
		return _("Queued");
	case SEARCH_RESULT_CANCELED:
		return _("Canceled");
	default:
		return _("New");
	}
}

wxString CSearchListCtrl::SourcesText(const CSearchFile& result)
{
	// The parts in brackets appear only when they are not zero: 12 sources, 3 complete and 2 known
	// clients give "12 (3) [2]", while 12 sources alone give "12".
	wxString text = wxString::Format(wxT("%d"), static_cast<int>(result.GetSourceCount()));
	if (result.GetCompleteSourceCount() != 0) {
		text += wxString::Format(wxT(" (%d)"), static_cast<int>(result.GetCompleteSourceCount()));
	}
	const uint32_t known = KnownClientSources(result);
	if (known != 0) {
		text += wxString::Format(wxT(" [%d]"), static_cast<int>(known));
	}
	return text;
}

wxString CSearchListCtrl::CellText(long row, int column) const
{
	// Reads the result on each call, so a changed source count or status needs only a repaint of
	// the row. A missing result or an unknown column gives an empty text.
	const CSearchFile* result = GetResultAt(row);
	if (!result) {
		return wxString();
	}
	switch (column) {
	case COLUMN_NAME:
		return result->GetFileName().GetPrintableName();
	case COLUMN_SIZE:
		return FormatSize(result->GetFileSize());
	case COLUMN_SOURCES:
		return SourcesText(*result);
	case COLUMN_TYPE:
		return GetFileTypeDisplayText(result->GetFileName());
	case COLUMN_HASH:
		return result->GetFileHash().Encode();
	case COLUMN_STATUS:
		return StatusText(*result);
	case COLUMN_DIRECTORY:
		return result->GetDirectory();
	default:
		return wxString();
	}
}

wxColour CSearchListCtrl::RowTextColour(long row) const
{
	const CSearchFile* result = GetResultAt(row);
	const wxColour base = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
	return result ? TextColour(*result, base) : base;
}

// Adds at the end without looking for the sorted place or asking the filter, so the caller must
// pass results that belong in the list and in their final order.
long CSearchListCtrl::AppendRow(CSearchFile* result)
{
	// The row keeps the name (type-to-search reads it); the other cells
	// and the colour are drawn from the result, which holds them anyway.
	const long row = InsertItem(GetItemCount(), result->GetFileName().GetPrintableName());
	SetItemData(row, reinterpret_cast<wxUIntPtr>(result));
	m_shown.insert(result);
	return row;
}

void CSearchListCtrl::RemoveRow(long row)
{
	// The result is read before the row goes, since afterwards the same number stands for the next
	// row. If the delete event has already taken it out of the set, the second erase does nothing.
	const CSearchFile* result = GetResultAt(row);
	DeleteItem(row);
	m_shown.erase(result);
}

void CSearchListCtrl::InsertResultRow(CSearchFile* result)
{
	// The test for search id 0 matters because a cleared list has that id, and a result that also
	// carries 0 would otherwise match it.
	if (!result || result->GetSearchID() != m_searchId || m_searchId == 0 || m_shown.count(result)) {
		return;
	}
	CSearchFile* parent = result->GetParent();
	// Such a child is not filed as hidden either, so GetHiddenCount leaves it out. ShowChildren
	// offers it again when the parent is expanded.
	if (parent && !parent->IsExpanded()) {
		return;
	}
	if (!IsResultShown(result)) {
		// A parent the filter rejects still gets a row when it is expanded and one of its children
		// passes, as that child needs a row to stand under. ReapplyFilter follows the same rule.
		bool keptForChild = false;
		if (result->HasChildren() && result->IsExpanded()) {
			for (const std::unique_ptr<CSearchFile>& child : result->GetChildren()) {
				if (IsResultShown(child.get())) {
					keptForChild = true;
					break;
				}
			}
		}
		if (!keptForChild) {
			AddHidden(result);
			return;
		}
	}
	// A child goes directly below its parent, which keeps the family in one block: with the parent
	// in row 4 it takes row 5. A top-level result goes where the current sort puts it.
	long position;
	if (parent) {
		const long parentRow = FindResultRow(parent);
		position = parentRow >= 0 ? parentRow + 1 : GetItemCount();
	} else {
		position = FindSortedInsertRow(reinterpret_cast<wxUIntPtr>(result));
	}
	const long row = InsertItem(position, result->GetFileName().GetPrintableName());
	SetItemData(row, reinterpret_cast<wxUIntPtr>(result));
	m_shown.insert(result);
	UpdateItemColour(row);
}

void CSearchListCtrl::RefreshResultRow(CSearchFile* result)
{
	// A result that is hidden, or lies under a collapsed parent, has no row to redraw.
	const long row = FindResultRow(result);
	if (row < 0) {
		return;
	}
	// Sources and status are drawn from the result; the name is kept.
	SetItem(row, COLUMN_NAME, result->GetFileName().GetPrintableName());
	UpdateItemColour(row);
	RefreshItem(row);
	// The whole list is sorted again only if the change has put this row out of place, for
	// instance a new source count while sorting by sources.
	if (!IsRowInOrder(row)) {
		ResortItems();
	}
}

void CSearchListCtrl::UpdateItemColour(long row)
{
	const CSearchFile* result = GetResultAt(row);
	if (result) {
		SetItemTextColour(row, TextColour(*result, wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT)));
	}
}

// Raises single channels of the base colour and leaves the others as they are. On a black base a
// known result turns green, a queued one red and a cancelled one magenta.
wxColour CSearchListCtrl::TextColour(const CSearchFile& result, const wxColour& base)
{
	int red = base.Red();
	int green = base.Green();
	int blue = base.Blue();
	switch (result.GetDownloadStatus()) {
	case SEARCH_RESULT_KNOWN:
		green = 255;
		break;
	case SEARCH_RESULT_DOWNLOADING:
	case SEARCH_RESULT_CANCELED_DOWNLOADING:
		red = 255;
		break;
	case SEARCH_RESULT_CANCELED:
		red = 255;
		blue = 255;
		break;
	case SEARCH_RESULT_NEW:
		// New results get bluer with their sources: on a black base 20 sources give 100, and from
		// 51 on the value stays at 255. The sum is made in 64 bits, so that it cannot wrap before
		// it is capped.
		blue = static_cast<int>(std::min<uint64_t>(255, uint64_t(blue) + 5ull * result.GetSourceCount()));
		break;
	default:
		break;
	}
	return wxColour(red, green, blue, 255);
}

// ---- the filter

bool CSearchListCtrl::IsResultShown(const CSearchFile* result) const
{
	// Without an active, compiled filter everything passes, m_hideKnown included, since that is
	// tested only further down.
	if (!m_filterEnabled || !m_filterValid) {
		return true;
	}
	const bool found = m_filter.Matches(result->GetFileName().GetPrintableName());
	// Rejects a name that does not match in the normal mode (false, false) and one that does match
	// in the inverted mode (true, true).
	if (found == m_invert) {
		return false;
	}
	if (m_hideKnown) {
		return result->GetDownloadStatus() == SEARCH_RESULT_NEW;
	}
	return true;
}

bool CSearchListCtrl::IsValidFilter(const wxString& text, wxString* error)
{
	const wxString stored = text.empty() ? wxString(wxT(".*")) : text;
	wxRegEx compiled;
	bool valid;
	wxString why;
	{
		// The toolkit's reason is taken here, not shown in a box of its own.
		CapturedLog log;
		valid = compiled.Compile(stored, wxRE_ICASE | wxRE_EXTENDED);
		// Copied inside the block because the captured text is destroyed with the log at its end,
		// where the previous log target also comes back.
		why = log.Text();
	}
	if (!valid && error) {
		*error = why;
	}
	return valid;
}

bool CSearchListCtrl::SetFilter(const wxString& text, bool invert, bool hideKnown, wxString* error)
{
	const wxString stored = text.empty() ? wxString(wxT(".*")) : text;
	// Tries the text on a separate expression first, so that a bad one leaves the working filter
	// and both options untouched.
	if (!IsValidFilter(stored, error)) {
		return false;
	}
	m_filterText = stored;
	m_filter.Compile(stored, wxRE_ICASE | wxRE_EXTENDED);
	m_filterValid = true;
	m_invert = invert;
	m_hideKnown = hideKnown;
	// With filtering off the new filter is only stored; EnableFilter applies it later.
	if (m_filterEnabled) {
		ReapplyFilter();
	}
	return true;
}

void CSearchListCtrl::EnableFilter(bool enable)
{
	// Returns early because a rebuild deletes and recreates all the rows.
	if (enable == m_filterEnabled) {
		return;
	}
	m_filterEnabled = enable;
	ReapplyFilter();
}

void CSearchListCtrl::AddHidden(CSearchFile* result)
{
	// The hidden results stay in the list's order, so that the filter can
	// merge them with the rows instead of sorting everything anew.
	const std::vector<CSearchFile*>::iterator at = std::upper_bound(m_hidden.begin(), m_hidden.end(), result,
		[this](const CSearchFile* a, const CSearchFile* b) {
			return CompareRows(reinterpret_cast<wxUIntPtr>(a), reinterpret_cast<wxUIntPtr>(b)) < 0;
		});
	// The binary search needs m_hidden to be sorted already. Results that compare equal go in
	// behind those already there, so they keep the order they came in.
	m_hidden.insert(at, result);
}

void CSearchListCtrl::ReapplyFilter()
{
	const auto before = [this](const CSearchFile* a, const CSearchFile* b) {
		return CompareRows(reinterpret_cast<wxUIntPtr>(a), reinterpret_cast<wxUIntPtr>(b)) < 0;
	};
	// Every result of the search this list knows, in the list's order: the
	// rows (in order already) merged with the hidden ones (kept in order).
	std::vector<CSearchFile*> rowResults;
	rowResults.reserve(GetItemCount());
	// The selection is remembered by result, as row numbers do not survive the rebuild.
	std::unordered_set<const CSearchFile*> selected;
	for (long row = 0; row < GetItemCount(); ++row) {
		CSearchFile* result = GetResultAt(row);
		rowResults.push_back(result);
		if (GetItemState(row, wxLIST_STATE_SELECTED) & wxLIST_STATE_SELECTED) {
			selected.insert(result);
		}
	}
	std::vector<CSearchFile*> known;
	known.reserve(rowResults.size() + m_hidden.size());
	// Merging takes one pass over both lists; where two results compare equal, the one with a row
	// comes first.
	std::merge(rowResults.begin(), rowResults.end(), m_hidden.begin(), m_hidden.end(), std::back_inserter(known), before);
	// A result may have been hidden twice (children shown again): it counts
	// once.
	std::unordered_set<const CSearchFile*> seen;
	seen.reserve(known.size());
	// The insert fails for a result seen before, so its first place is kept. The set is captured
	// by reference, because the algorithm may copy the predicate and the copies must share what
	// they have seen.
	known.erase(std::remove_if(known.begin(), known.end(),
					[&seen](const CSearchFile* result) { return !seen.insert(result).second; }),
		known.end());

	// What gets a row: results that pass and parents kept for a child that
	// passes; children only under a parent that shows them and has a row.
	std::vector<CSearchFile*> kept;
	std::vector<CSearchFile*> hidden;
	kept.reserve(known.size());
	// Holds the kept results that have children. Looking a parent up here works only because
	// CompareResults puts it before its children, so its fate is settled by the time they come up.
	std::unordered_set<const CSearchFile*> keptSet;
	for (CSearchFile* result : known) {
		const CSearchFile* parent = result->GetParent();
		if (parent && !parent->IsExpanded()) {
			// A child of a collapsed parent is neither shown nor hidden.
			continue;
		}
		// Suppose an expanded parent fails the filter, one child passes and another fails: the
		// parent and the first child are kept, the second child is hidden. If the parent is
		// collapsed, both children are skipped and the parent is hidden.
		bool shown = IsResultShown(result);
		if (!shown && result->HasChildren() && result->IsExpanded()) {
			for (const std::unique_ptr<CSearchFile>& child : result->GetChildren()) {
				if (IsResultShown(child.get())) {
					shown = true;
					break;
				}
			}
		}
		if (shown && parent && !keptSet.count(parent)) {
			// Its parent went hidden: no row to stand under.
			shown = false;
		}
		if (shown) {
			kept.push_back(result);
			if (result->HasChildren()) {
				keptSet.insert(result);
			}
		} else {
			hidden.push_back(result);
		}
	}

	Freeze();
	DeleteAllItems();
	m_shown.clear();
	m_hidden.swap(hidden);
	// The results in kept are already in order, so each can simply be added at the end.
	for (CSearchFile* result : kept) {
		const long row = AppendRow(result);
		if (selected.count(result)) {
			SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		}
	}
	Thaw();
}

// ---- the tree

void CSearchListCtrl::ShowChildren(CSearchFile* result, bool show)
{
	if (!result) {
		return;
	}
	Freeze();
	// Must come before the loop, because InsertResultRow turns away children of a parent that is
	// not expanded.
	result->SetExpanded(show);
	for (const std::unique_ptr<CSearchFile>& child : result->GetChildren()) {
		if (show) {
			// The child may already be filed as hidden. It is taken out first, since
			// InsertResultRow may file it again.
			m_hidden.erase(std::remove(m_hidden.begin(), m_hidden.end(), child.get()), m_hidden.end());
			InsertResultRow(child.get());
		} else {
			// Collapses the child's own children first, while the child still has its row.
			// Afterwards the child is in neither m_shown nor m_hidden, as befits a collapsed
			// parent. The nested Freeze and Thaw calls are counted, so painting resumes with the
			// outermost Thaw.
			ShowChildren(child.get(), false);
			const long row = FindResultRow(child.get());
			if (row >= 0) {
				RemoveRow(row);
			} else {
				m_hidden.erase(std::remove(m_hidden.begin(), m_hidden.end(), child.get()), m_hidden.end());
			}
		}
	}
	Thaw();
}

// ---- sorting

int CSearchListCtrl::CompareResults(wxUIntPtr data1, wxUIntPtr data2, long sortOrder)
{
	const CSearchFile* a = reinterpret_cast<const CSearchFile*>(data1);
	const CSearchFile* b = reinterpret_cast<const CSearchFile*>(data2);
	if (a == b) {
		return 0;
	}
	// The sort-order word carries the column in its masked bits and the two modes as flags.
	const unsigned column = static_cast<unsigned>(sortOrder) & SortColumnMask;
	const bool alternate = (sortOrder & SortAlternate) != 0;
	const bool descending = (sortOrder & SortDescending) != 0;
	if (a->GetParent() != b->GetParent()) {
		// Families stay together: a child follows its own parent, and
		// results of two families compare as their parents do.
		if (a->GetParent() == b) {
			return 1;
		}
		if (b->GetParent() == a) {
			return -1;
		}
		// Take a parent of size 5 with a child of size 9, and another parent of size 7. Sorted by
		// size, the child compares as 5 against 7 and stays with its family ahead of the other
		// parent.
		const CSearchFile* headA = a->GetParent() ? a->GetParent() : a;
		const CSearchFile* headB = b->GetParent() ? b->GetParent() : b;
		int result = CompareColumn(*headA, *headB, column, alternate);
		if (descending) {
			result = -result;
		}
		if (result == 0) {
			// Two families with equal keys must not mix: they go in a
			// fixed order of their own.
			const int hashes = std::memcmp(headA->GetFileHash().GetHash(), headB->GetFileHash().GetHash(), 16);
			if (hashes != 0) {
				return hashes < 0 ? -1 : 1;
			}
			// Size, and at last the address, settle what equal hashes leave open, so two different
			// heads do not compare as equal here. This order is not turned round for a descending
			// sort.
			if (headA->GetFileSize() != headB->GetFileSize()) {
				return headA->GetFileSize() < headB->GetFileSize() ? -1 : 1;
			}
			return headA < headB ? -1 : 1;
		}
		return result;
	}
	// Reached by two children of one parent and by two top-level results.
	const int result = CompareColumn(*a, *b, column, alternate);
	return descending ? -result : result;
}

bool CSearchListCtrl::AllowsAlternateSort(int column) const
{
	// Sources is the one column for which CompareColumn has a second order.
	return column == COLUMN_SOURCES;
}

wxString CSearchListCtrl::GetTTSText(unsigned row) const
{
	return GetItemText(static_cast<long>(row), COLUMN_NAME);
}

wxString CSearchListCtrl::GetLegacyColumnOrder() const
{
	// These are the short names the constructor gives the columns, in the same order; the
	// directory column's "D" is not among them.
	return wxT("N,Z,u,Y,I,S");
}

void CSearchListCtrl::SetSortOrder(unsigned column, unsigned order)
{
	Freeze();
	// Collapses every tree before the sort. It runs from the bottom up, because collapsing removes
	// rows below the current one and leaves the numbers of those above unchanged.
	for (long row = GetItemCount() - 1; row >= 0; --row) {
		CSearchFile* result = GetResultAt(row);
		if (result && result->IsExpanded()) {
			ShowChildren(result, false);
		}
	}
	CVeskListCtrl::SetSortOrder(column, order);
	// Has to follow the base class call, so that CompareRows already uses the new order. Without
	// it the binary search in AddHidden and the merge in ReapplyFilter would work on a list in the
	// old order.
	std::stable_sort(m_hidden.begin(), m_hidden.end(), [this](const CSearchFile* a, const CSearchFile* b) {
		return CompareRows(reinterpret_cast<wxUIntPtr>(a), reinterpret_cast<wxUIntPtr>(b)) < 0;
	});
	Thaw();
}

void CSearchListCtrl::CopySettingsTo(CSearchListCtrl* other) const
{
	// The test for itself lets CopySettingsToOthers go through the whole registry without leaving
	// this list out.
	if (!other || other == this) {
		return;
	}
	for (int column = 0; column < GetColumnCount() && column < other->GetColumnCount(); ++column) {
		if (other->GetColumnWidth(column) != GetColumnWidth(column)) {
			other->SetColumnWidth(column, GetColumnWidth(column));
		}
	}
	const std::list<SortKey>& mine = GetSortKeys();
	const std::list<SortKey>& theirs = other->GetSortKeys();
	// Only the leading sort key is compared and copied. An equal key is left alone, because
	// SetSortOrder would collapse every expanded result in the other list.
	if (!mine.empty()
		&& (theirs.empty() || theirs.front().column != mine.front().column
			|| theirs.front().order != mine.front().order)) {
		other->SetSortOrder(mine.front().column, mine.front().order);
	}
}

void CSearchListCtrl::CopySettingsToOthers() const
{
	for (CSearchListCtrl* other : AllLists()) {
		CopySettingsTo(other);
	}
}

void CSearchListCtrl::OnColumnClick(wxListEvent& event)
{
	// Sorts this list first, so that the copy carries the new key.
	SortByClickedColumn(event);
	CopySettingsToOthers();
}

void CSearchListCtrl::OnColumnResized(wxListEvent& event)
{
	event.Skip();
	// The new width is set once the drag has ended.
	CallAfter([this] { CopySettingsToOthers(); });
}

// ---- downloads and the menu

CSearchDlg* CSearchListCtrl::FindPanel() const
{
	// The list may sit several windows deep in the panel, so each ancestor is tried. Callers have
	// to cope with null.
	for (wxWindow* window = GetParent(); window; window = window->GetParent()) {
		if (CSearchDlg* panel = dynamic_cast<CSearchDlg*>(window)) {
			return panel;
		}
	}
	return nullptr;
}

void CSearchListCtrl::DownloadSelected(int category)
{
	CSearchDlg* panel = FindPanel();
	if (panel) {
		if (wxWindow* button = panel->FindWindow(ID_SEARCH_DOWNLOAD)) {
			button->Enable(false);
		}
	}
	if (category < 0) {
		category = 0;
		wxCheckBox* extended = panel ? dynamic_cast<wxCheckBox*>(panel->FindWindow(ID_SEARCH_EXTENDED)) : nullptr;
		wxChoice* categories = panel ? dynamic_cast<wxChoice*>(panel->FindWindow(ID_SEARCH_CATEGORY)) : nullptr;
		// The position in the choice is used as the category number. Position 0 and the -1 of an
		// empty selection both leave category 0.
		if (extended && extended->IsChecked() && categories && categories->GetSelection() > 0) {
			category = categories->GetSelection();
		}
	}
	// The rows are collected first: a download changes the results'
	// status, and the rows may move while the notifications run.
	std::vector<CSearchFile*> chosen;
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
		 row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		chosen.push_back(GetResultAt(row));
	}
	for (CSearchFile* result : chosen) {
		// An earlier notification in this loop may have taken the row away, so the result is
		// looked up again. The lookup compares pointers only and does not follow one that may be
		// stale.
		if (result && m_shown.count(result)) {
			VeskNotify::CVeskNotifier2<CSearchFile*, uint8_t> n(
				VeskNotify::DownloadSearchResult, result, static_cast<uint8_t>(category));
			VeskNotify::DispatchNotification(n);
		}
	}
}

void CSearchListCtrl::OnRightClick(wxListEvent& event)
{
	if (GetSelectedItemCount() == 0) {
		event.Skip();
		return;
	}
	wxMenu menu(_("File"));
	menu.Append(ID_DOWNLOAD, _("Download"));
	// The submenu is created with new because the menu it is appended to takes ownership and
	// deletes it.
	wxMenu* categories = new wxMenu(_("Category"));
	categories->Append(ID_CATEGORY_FIRST, _("Main"));
	// Without preferences the count is 1, so the loop below does not run and g_app is not used in
	// it.
	const size_t count = g_app && g_app->preferences ? g_app->preferences->GetCatCount() : 1;
	for (size_t i = 1; i < count; ++i) {
		const DownloadCategory* category = g_app->preferences->GetCategory(i);
		// The category number is carried in the id: category 3 becomes 6079, and
		// OnDownloadInCategory subtracts 6076 again. The range in the event table spans the
		// numbers 0 to 99.
		categories->Append(ID_CATEGORY_FIRST + static_cast<int>(i), category ? category->title : wxString());
	}
	menu.Append(ID_DOWNLOAD_IN_CATEGORY, _("Download in category"), categories);
	menu.Enable(ID_DOWNLOAD_IN_CATEGORY, count >= 2);
	menu.AppendSeparator();
	if (!CPreferenceStore::StatsServerName.empty()) {
		menu.Append(ID_STATISTICS_PAGE,
			wxString::Format(_("Get %s for this file"), CPreferenceStore::StatsServerName));
		menu.AppendSeparator();
	}
	menu.Append(ID_RELATED_FILES, _("Search related files (eD2k, local server)"));
	menu.AppendSeparator();
	menu.Append(ID_COPY_LINKS, _("Copy eD2k link to clipboard"));
	menu.Enable(ID_COPY_LINKS, GetSelectedItemCount() == 1);
	PopupMenu(&menu, event.GetPoint());
}

void CSearchListCtrl::OnActivated(wxListEvent& event)
{
	CSearchFile* result = GetResultAt(event.GetIndex());
	if (!result) {
		return;
	}
	// A result without children starts the download of the whole selection, not just of the
	// activated row; one with children only opens or closes.
	if (!result->HasChildren()) {
		DownloadSelected(-1);
	} else {
		ShowChildren(result, !result->IsExpanded());
	}
}

void CSearchListCtrl::OnDownload(wxCommandEvent&)
{
	DownloadSelected(-1);
}

void CSearchListCtrl::OnDownloadInCategory(wxCommandEvent& event)
{
	DownloadSelected(event.GetId() - ID_CATEGORY_FIRST);
}

void CSearchListCtrl::OnCopyLinks(wxCommandEvent&)
{
	wxString links;
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
		 row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		const CSearchFile* result = GetResultAt(row);
		if (!result) {
			continue;
		}
		CLinkFileInfo info;
		info.name = result->GetFileName();
		info.size = result->GetFileSize();
		info.hash = result->GetFileHash();
		links += (links.empty() ? wxString() : wxString(wxT("\n"))) + BuildED2KLink(info);
	}
	// Opening the clipboard can fail while another program holds it, and then nothing is copied.
	// The clipboard takes ownership of the data object, so it must not be deleted here.
	if (!links.empty() && wxTheClipboard->Open()) {
		wxTheClipboard->SetData(new wxTextDataObject(links));
		wxTheClipboard->Close();
	}
}

void CSearchListCtrl::OnStatisticsPage(wxCommandEvent&)
{
	// Uses the first selected row only; with no selection the -1 gives a null result and nothing
	// happens.
	const CSearchFile* result = GetResultAt(GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
	CdarnoDlg* window = dynamic_cast<CdarnoDlg*>(wxGetTopLevelParent(const_cast<CSearchListCtrl*>(this)));
	if (result && window) {
		window->LaunchUrl(CPreferenceStore::StatsServerURL + PercentEncodeUrlText(result->GetFileHash().Encode()));
	}
}

void CSearchListCtrl::OnRelatedFiles(wxCommandEvent&)
{
	const CSearchFile* result = GetResultAt(GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
	CSearchDlg* panel = FindPanel();
	if (!result || !panel) {
		return;
	}
	// The order matters: the running search is stopped and the controls are reset before the new
	// text goes in, and the search starts last.
	if (g_app && g_app->searchList) {
		g_app->searchList->StopSearch(true);
	}
	panel->RestoreIdleControls();
	if (wxTextCtrl* text = dynamic_cast<wxTextCtrl*>(panel->FindWindow(ID_SEARCH_NAME))) {
		text->SetValue(wxT("related::") + result->GetFileHash().Encode());
	}
	panel->StartNewSearch();
}

// ---- drawing

void CSearchListCtrl::OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted)
{
	const CSearchFile* result = GetResultAt(row);
	if (!result) {
		return;
	}
	wxColour text;
	if (highlighted) {
		const CRgbColour back(wxSystemSettings::GetColour(HasFocus() ? wxSYS_COLOUR_HIGHLIGHT : wxSYS_COLOUR_BTNSHADOW));
		dc->SetBrush(back.GetBrush());
		// The border is the fill colour at 65 percent: a channel of 200 becomes 130. The
		// multiplication comes first, because 65 / 100 is 0 in whole numbers.
		dc->SetPen(CRgbColour(back.Red() * 65 / 100, back.Green() * 65 / 100, back.Blue() * 65 / 100).GetPen());
		text = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
	} else {
		dc->SetBrush(CRgbColour(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX)).GetBrush());
		dc->SetPen(*wxTRANSPARENT_PEN);
		text = RowTextColour(row);
	}
	dc->DrawRectangle(rectHL);
	dc->SetTextForeground(text);
	dc->SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);

	const bool inTree = result->HasChildren() || result->GetParent();
	const int middle = rect.y + rect.height / 2;
	// Text starts 4 pixels into its column and is 8 narrower than it, which leaves a margin on
	// both sides.
	int x = rect.x + 4;
	for (int column = 0; column < GetColumnCount(); ++column) {
		const int width = GetColumnWidth(column);
		if (width <= 0) {
			continue;
		}
		int cellX = x;
		int cellWidth = width - 8;
		if (column == COLUMN_NAME) {
			if (inTree) {
				// Makes room for the tree marks drawn at the end: a child's branch reaches to 15
				// pixels from the left edge, a parent's box to about 9.
				const int indent = result->GetParent() ? 15 : 11;
				cellX += indent;
				cellWidth -= indent;
			}
			const uint8_t rating = result->GetReportedRating();
			CdarnoDlg* window = dynamic_cast<CdarnoDlg*>(wxGetTopLevelParent(const_cast<CSearchListCtrl*>(this)));
			// The image index is the rating plus 19, so a rating of 1 draws image 20. The test
			// against the image count skips ratings that have no picture.
			if (rating > 0 && window && rating + 19 < window->GetSmallImages().GetImageCount()) {
				const int lineHeight = dc->GetCharHeight();
				window->GetSmallImages().Draw(rating + 19, *dc, cellX, middle - lineHeight / 2 - 1,
					wxIMAGELIST_DRAW_TRANSPARENT);
				cellX += 20;
				cellWidth -= 20;
			}
		}
		if (cellWidth > 2) {
			const wxString cell = CellText(row, column);
			const int textHeight = dc->GetCharHeight();
			// Clipping keeps a long text from running into the next column.
			wxDCClipper clip(*dc, wxRect(cellX, rect.y, cellWidth - 2, rect.height));
			dc->DrawText(cell, cellX, middle - textHeight / 2);
		}
		x += width;
	}

	if (inTree) {
		dc->SetPen(CRgbColour(text).GetPen());
		// On the last row this is null, which counts as no child following.
		const CSearchFile* next = GetResultAt(row + 1);
		const bool nextIsChild = next && next->GetParent();
		const int left = rect.x;
		if (result->GetParent()) {
			// A child gets a short branch to its text, a line up to the row above, and a line down
			// only if another child follows, so the last child ends in a corner.
			dc->DrawLine(left + 6, middle, left + 15, middle);
			if (nextIsChild) {
				dc->DrawLine(left + 6, middle, left + 6, rect.GetBottom() + 1);
			}
			if (row > 0) {
				dc->DrawLine(left + 6, middle, left + 6, rect.y - 1);
			}
		} else if (result->HasChildren()) {
			// An expanded parent shows a hollow box, a collapsed one a filled box.
			if (result->IsExpanded()) {
				dc->SetBrush(*wxTRANSPARENT_BRUSH);
			} else {
				dc->SetBrush(CRgbColour(text).GetBrush());
			}
			dc->DrawRectangle(left + 3, middle - 3, 6, 6);
			// An expanded parent may have no child row below it when the filter hides them, and
			// then no line is drawn down.
			if (result->IsExpanded() && nextIsChild) {
				dc->DrawLine(left + 6, middle + 3, left + 6, rect.GetBottom() + 1);
			}
		}
	}
}
