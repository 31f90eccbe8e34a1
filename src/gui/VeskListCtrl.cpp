/*
 * Keeps the sort keys, column widths, selection and typed search of a list in step while its rows
 * and columns change. A header click works out an order word and hands it to SetSortOrder, which
 * puts the column at the front of m_sortKeys and calls ResortItems; the older keys stay behind it
 * as tie-breakers. The search shares m_ttsRow and m_ttsTime with the selection and deletion
 * handlers, which adjust them as rows are selected or go away. Nothing is sorted without a sort
 * callback, so a list sets it before RestoreColumnSettings.
 */
#include "gui/VeskListCtrl.h"

#include "base/Exceptions.h"
#include "base/Platform.h"
#include "gui/CellTextCache.h"
#include "gui/layouts/Images.h"

#include <wx/bitmap.h>
#include <wx/config.h>
#include <wx/dc.h>
#include <wx/graphics.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/module.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

const wxString OrderingKey = wxT("/Pexil/TableOrdering");
const wxString WidthsKey = wxT("/Pexil/TableWidths");
// Typed characters further apart than this start a new search.
const uint32_t TypeToSearchPause = 1500;
// 6075 - 6061 + 1 = 15 entries.
const int ColumnMenuSize = MP_LISTCOL_15 - MP_LISTCOL_1 + 1;

uint32_t DefaultTicks()
{
	return static_cast<uint32_t>(GetMillisecondTicks());
}

CVeskListCtrl::TickSource g_tickSource = DefaultTicks;

// Built by SortArrows on first use and shared by the lists, none of which owns it.
wxImageList* g_sortArrows = nullptr;

// The shared sort arrows live until the toolkit shuts down.
class CSortArrowsModule : public wxModule {
public:
	bool OnInit() override { return true; }
	void OnExit() override
	{
		delete g_sortArrows;
		g_sortArrows = nullptr;
	}

private:
	wxDECLARE_DYNAMIC_CLASS(CSortArrowsModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(CSortArrowsModule, wxModule);

// The descending flag of a stored sort piece: "Size:1:0" gives "1". With fewer than two colons the
// result is empty, which TextToLong turns into 0.
wxString TextBetweenFirstAndLastColon(const wxString& text)
{
	const size_t first = text.find(wxT(':'));
	const size_t last = text.rfind(wxT(':'));
	if (first == wxString::npos || last <= first) {
		return wxString();
	}
	return text.substr(first + 1, last - first - 1);
}

// The alternate flag of the same piece: "Size:1:0" gives "0".
wxString TextAfterLastColon(const wxString& text)
{
	const size_t last = text.rfind(wxT(':'));
	return last == wxString::npos ? wxString() : text.substr(last + 1);
}

// The width of a stored width piece with its sign: "Size:-80" gives "-80".
wxString TextAfterFirstColon(const wxString& text)
{
	const size_t first = text.find(wxT(':'));
	return first == wxString::npos ? wxString() : text.substr(first + 1);
}

// Splits at "," keeping empty pieces; an empty text has no pieces.
wxArrayString SplitAtCommas(const wxString& text)
{
	wxArrayString pieces;
	if (text.empty()) {
		return pieces;
	}
	size_t start = 0;
	while (true) {
		const size_t comma = text.find(wxT(','), start);
		if (comma == wxString::npos) {
			// What follows the last comma is a piece even when it is empty: "a," gives "a" and "".
			pieces.Add(text.substr(start));
			break;
		}
		pieces.Add(text.substr(start, comma - start));
		start = comma + 1;
	}
	return pieces;
}

// Carries the callback and a copy of the keys through the single integer that the toolkit's sort
// passes to SortProc.
struct SortContext {
	CVeskListCtrl::ListSortFunc func;
	std::list<CVeskListCtrl::SortKey> keys;
};

// Asks the callback key by key, primary first, until one tells the rows apart. Rows equal under
// all keys are ordered by the numeric value of their item data, so rows with distinct data have
// one fixed order and do not swap places between sorts.
int CompareByKeys(const SortContext& context, wxUIntPtr data1, wxUIntPtr data2)
{
	for (const CVeskListCtrl::SortKey& key : context.keys) {
		// Position and flags share one word: column 3 descending is 0x1003. The result is not
		// reversed here, so the callback itself has to honour the descending flag.
		const int result = context.func(data1, data2, static_cast<long>(key.order | key.column));
		if (result != 0) {
			return result;
		}
	}
	if (data1 < data2) {
		return -1;
	}
	return data1 > data2 ? 1 : 0;
}

} // namespace

long TextToLong(const wxString& text)
{
	long value = 0;
	if (text.empty() || !text.ToLong(&value, 10)) {
		return 0;
	}
	return value;
}

wxBEGIN_EVENT_TABLE(CVeskListCtrl, VeskExtern::wxGenericListCtrl)
	EVT_LIST_COL_CLICK(wxID_ANY, CVeskListCtrl::SortByClickedColumn)
	EVT_LIST_COL_RIGHT_CLICK(wxID_ANY, CVeskListCtrl::ShowColumnMenu)
	EVT_MENU_RANGE(MP_LISTCOL_1, MP_LISTCOL_15, CVeskListCtrl::ToggleColumn)
	EVT_LIST_ITEM_SELECTED(wxID_ANY, CVeskListCtrl::OnSelectionEvent)
	EVT_LIST_ITEM_DESELECTED(wxID_ANY, CVeskListCtrl::OnSelectionEvent)
	EVT_LIST_DELETE_ITEM(wxID_ANY, CVeskListCtrl::OnRowDeleted)
	EVT_LIST_DELETE_ALL_ITEMS(wxID_ANY, CVeskListCtrl::OnAllRowsDeleted)
	EVT_CHAR(CVeskListCtrl::HandleTypedCharacter)
	EVT_MOUSEWHEEL(CVeskListCtrl::OnMouseWheel)
wxEND_EVENT_TABLE()

CVeskListCtrl::CVeskListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
	const wxValidator& validator, const wxString& name)
	: VeskExtern::wxGenericListCtrl(parent, id, pos, size, style, validator, name)
{
	// Column 0 ascending is the order until a click or the restored settings replace it.
	m_sortKeys.push_back(SortKey{0, 0});
	// SetImageList, unlike AssignImageList, leaves the ownership alone, as the arrows are shared
	// between lists.
	SetImageList(SortArrows(), wxIMAGE_LIST_SMALL);
	// A new theme may lay texts out anew.
	Bind(wxEVT_SYS_COLOUR_CHANGED, [](wxSysColourChangedEvent& event) {
		CellTextCache::Forget();
		event.Skip();
	});
}

// The settings are written while the base class still has its columns. A virtual call in a
// destructor stays in this class, so an override of StoreColumnSettings in a subclass does not run
// here.
CVeskListCtrl::~CVeskListCtrl()
{
	if (!m_tableName.empty()) {
		StoreColumnSettings();
	}
}

void CVeskListCtrl::DrawCellText(wxDC& dc, const wxString& text, const wxRect& cell)
{
	DrawCellText(dc, text, cell, cell.GetTopLeft());
}

void CVeskListCtrl::DrawCellText(wxDC& dc, const wxString& text, const wxRect& cell, const wxPoint& at)
{
	if (text.empty() || cell.width <= 0 || cell.height <= 0) {
		return;
	}
	wxGraphicsContext* context = dc.GetGraphicsContext();
	// A solid text background is the DC's own business.
	if (context && dc.GetBackgroundMode() != wxBRUSHSTYLE_SOLID) {
		// When the cache does not draw the text, it is laid out and drawn directly below.
		if (CellTextCache::Draw(*context, dc.GetFont(), dc.GetTextForeground(), text, cell, at.x, at.y)) {
			return;
		}
		// The saved state brings back the earlier clipping after this cell; without it the clips
		// of successive cells would add up.
		context->PushState();
		context->Clip(cell.x, cell.y, cell.width, cell.height);
		// The same font and colour the DC gives its graphics context.
		context->SetFont(dc.GetFont(), dc.GetTextForeground());
		context->DrawText(text, at.x, at.y);
		context->PopState();
		return;
	}
	wxDCClipper clip(dc, cell);
	dc.DrawText(text, at.x, at.y);
}

wxImageList* CVeskListCtrl::SortArrows()
{
	if (!g_sortArrows) {
		g_sortArrows = new wxImageList(16, 16, true, 4);
	}
	// The arrows are added in index order because SortIndex's result is used directly as the image
	// number.
	if (g_sortArrows->GetImageCount() == 0) {
		for (int index = 0; index < 4; ++index) {
			g_sortArrows->Add(SortArrowBitmap(index));
		}
	}
	return g_sortArrows;
}

// A null source brings back the default clock.
void CVeskListCtrl::SetTickSource(TickSource source)
{
	g_tickSource = source ? source : DefaultTicks;
}

// Ascending gives 1, descending 0, alternate ascending 3 and alternate descending 2.
int CVeskListCtrl::SortIndex(unsigned order)
{
	return 2 * ((order & SortAlternate) ? 1 : 0) + ((order & SortDescending) ? 0 : 1);
}

long CVeskListCtrl::InsertColumn(
	long position, const wxString& heading, int format, int width, const wxString& settingsName)
{
	// Every inserted column moves the recorded ones at or after it, named
	// or not, so that the names keep pointing at their columns.
	auto at = m_columnNames.end();
	for (auto it = m_columnNames.begin(); it != m_columnNames.end(); ++it) {
		if (it->position >= position) {
			if (at == m_columnNames.end()) {
				// The first record moved is where the new one goes, which keeps the records
				// ordered by position.
				at = it;
			}
			++it->position;
		}
	}
	if (!settingsName.empty()) {
		// With names at 0, 1 and 2, a column inserted at 1 takes that position and the later two
		// become 2 and 3. A column without a settings name gets no record, so its width and order
		// are not stored.
		m_columnNames.insert(at, ColumnName{static_cast<int>(position), width, settingsName});
	}
	return VeskExtern::wxGenericListCtrl::InsertColumn(position, heading, format, width);
}

wxString CVeskListCtrl::GetColumnSettingsName(int position) const
{
	for (const ColumnName& column : m_columnNames) {
		if (column.position == position) {
			return column.name;
		}
	}
	return wxString();
}

// Gives -1 for an unknown name. Stored settings can name a column the list does not have, so
// callers check the result before using it.
int CVeskListCtrl::FindColumnByName(const wxString& name) const
{
	for (const ColumnName& column : m_columnNames) {
		if (column.name == name) {
			return column.position;
		}
	}
	return -1;
}

// Legacy settings know columns by number. GetLegacyColumnOrder lists the settings names in that
// numbering: with "A,B,C", n = 1 gives the present position of B. The default list is empty, so
// each number gives -1 and no legacy setting is applied.
int CVeskListCtrl::MapLegacyColumn(int n) const
{
	const wxArrayString pieces = SplitAtCommas(GetLegacyColumnOrder());
	if (n < 0 || n >= static_cast<int>(pieces.size())) {
		return -1;
	}
	return FindColumnByName(pieces[n]);
}

wxString CVeskListCtrl::GetLegacyColumnOrder() const
{
	return wxString();
}

bool CVeskListCtrl::AllowsAlternateSort(int) const
{
	return false;
}

// Matches on the text of the first column. An owner-drawn list has to override this, as the base
// version throws for it, and also for a row at or past the item count.
wxString CVeskListCtrl::GetTTSText(unsigned row) const
{
	if (row >= static_cast<unsigned>(GetItemCount())) {
		throw CInvalidParamsEx(wxT("Invalid row."));
	}
	if (GetWindowStyleFlag() & wxLC_OWNERDRAW) {
		throw CInvalidStateEx(wxT("GetTTSText must be overwritten for owner-drawn lists."));
	}
	return GetItemText(row);
}

// Sort keys are written as "name:descending:alternate" and widths as "name:width", joined by
// commas. The reader splits at these characters, so a settings name must contain neither a comma
// nor a colon.
void CVeskListCtrl::StoreColumnSettings()
{
	// Passing false asks for the existing configuration only; none is created here.
	wxConfigBase* config = wxConfigBase::Get(false);
	if (m_tableName.empty() || !config) {
		return;
	}
	wxString ordering;
	for (auto it = m_sortKeys.begin(); it != m_sortKeys.end(); ++it) {
		const wxString name = GetColumnSettingsName(static_cast<int>(it->column));
		if (name.empty()) {
			continue;
		}
		ordering << name << wxT(":") << ((it->order & SortDescending) ? wxT("1") : wxT("0")) << wxT(":")
				 << ((it->order & SortAlternate) ? wxT("1") : wxT("0"));
		if (std::next(it) != m_sortKeys.end()) {
			ordering << wxT(",");
		}
	}
	config->Write(OrderingKey + m_tableName, ordering);

	wxString widths;
	bool first = true;
	for (int position = 0; position < GetColumnCount(); ++position) {
		const wxString name = GetColumnSettingsName(position);
		if (name.empty()) {
			continue;
		}
		if (!first) {
			widths << wxT(",");
		}
		first = false;
		const int width = GetColumnWidth(position);
		int stored = width;
		// A hidden column that was 80 wide is stored as -80: the sign keeps it hidden after a
		// restart and the number is the width it gets when shown again. Without a remembered width
		// it is stored as 0.
		if (width <= 0) {
			stored = position < static_cast<int>(m_hiddenWidths.size()) ? -m_hiddenWidths[position] : 0;
		}
		widths << name << wxT(":") << stored;
	}
	config->Write(WidthsKey + m_tableName, widths);
}

void CVeskListCtrl::RestoreColumnSettings()
{
	if (m_tableName.empty()) {
		return;
	}
	m_sortKeys.clear();
	wxString ordering;
	wxString widths;
	if (wxConfigBase* config = wxConfigBase::Get(false)) {
		ordering = config->Read(OrderingKey + m_tableName, wxString());
		widths = config->Read(WidthsKey + m_tableName, wxString());
	}
	const ListSortFunc func = m_sortFunc;
	// Without a callback ResortItems returns at once, so the SetSortOrder calls below only arrange
	// the keys. The rows are then sorted once, at the end, instead of once per key.
	m_sortFunc = nullptr;

	// Named widths contain a colon, legacy widths do not. An empty configuration takes the legacy
	// path too, where empty texts split into no pieces and nothing changes.
	if (widths.find(wxT(':')) == wxString::npos) {
		RestoreLegacyColumnSettings(ordering, widths);
	} else {
		const wxArrayString orderPieces = SplitAtCommas(ordering);
		// SetSortOrder puts its column in front, so the pieces are applied from last to first: for
		// "A:0:0,B:1:0" B is set first and A ends up as the primary key.
		for (size_t i = orderPieces.size(); i-- > 0;) {
			const wxString& piece = orderPieces[i];
			const int column = FindColumnByName(piece.BeforeFirst(wxT(':')));
			const long descending = TextToLong(TextBetweenFirstAndLastColon(piece));
			const long alternate = TextToLong(TextAfterLastColon(piece));
			if (column >= 0 && column < GetColumnCount()) {
				SetSortOrder(column, (alternate ? unsigned(SortAlternate) : 0u) | (descending ? unsigned(SortDescending) : 0u));
			}
		}
		for (const wxString& piece : SplitAtCommas(widths)) {
			const int column = FindColumnByName(piece.BeforeFirst(wxT(':')));
			const long width = TextToLong(TextAfterFirstColon(piece));
			if (column >= 0) {
				if (column >= static_cast<int>(m_hiddenWidths.size())) {
					m_hiddenWidths.resize(column + 1, 0);
				}
				// A stored -80 remembers 80 and hides the column; a stored 80 remembers 80 and
				// shows it at that width.
				m_hiddenWidths[column] = static_cast<int>(std::labs(width));
				SetColumnWidth(column, width > 0 ? static_cast<int>(width) : 0);
			}
		}
	}
	// The keys were cleared above; when no stored piece was usable, the constructor's default
	// returns.
	if (m_sortKeys.empty()) {
		m_sortKeys.push_back(SortKey{0, 0});
	}
	m_sortFunc = func;
	ResortItems();
}

void CVeskListCtrl::RestoreLegacyColumnSettings(const wxString& ordering, const wxString& widths)
{
	// A piece is a legacy column number, a space and the order flags: "3 4096" is legacy column 3,
	// descending. The pieces are applied front to back, so the last usable one becomes the primary
	// key.
	for (const wxString& piece : SplitAtCommas(ordering)) {
		const wxString positionText = piece.BeforeFirst(wxT(' ')).Strip(wxString::both);
		const wxString orderText = piece.AfterFirst(wxT(' ')).Strip(wxString::both);
		long position = 0;
		unsigned long order = 0;
		if (!positionText.ToLong(&position, 10) || !orderText.ToULong(&order, 10)) {
			continue;
		}
		const int column = MapLegacyColumn(static_cast<int>(position));
		// SetSortOrder throws for an unknown column or foreign flags, so such pieces are passed
		// over here.
		if (column >= 0 && column < GetColumnCount() && (order & ~static_cast<unsigned long>(SortDescending | SortAlternate)) == 0) {
			SetSortOrder(column, static_cast<unsigned>(order));
		}
	}
	const wxArrayString widthPieces = SplitAtCommas(widths);
	// Legacy widths carry no names: piece n belongs to legacy column n.
	for (size_t n = 0; n < widthPieces.size(); ++n) {
		const int column = MapLegacyColumn(static_cast<int>(n));
		if (column >= 0 && column < GetColumnCount()) {
			SetColumnWidth(column, static_cast<int>(TextToLong(widthPieces[n])));
		}
	}
}

void CVeskListCtrl::SetSortOrder(unsigned column, unsigned order)
{
	if (column >= static_cast<unsigned>(GetColumnCount())) {
		throw CInvalidParamsEx(wxT("Invalid column to sort by."));
	}
	if (order & ~static_cast<unsigned>(SortDescending | SortAlternate)) {
		throw CInvalidParamsEx(wxT("Sorting order contains invalid data."));
	}
	// The arrow leaves the former primary column, and any older key of this column is dropped so
	// that a column appears only once. Keys A, B, C with C chosen become C, A, B.
	if (!m_sortKeys.empty()) {
		SetHeaderImage(static_cast<int>(m_sortKeys.front().column), -1);
		m_sortKeys.remove_if([column](const SortKey& key) { return key.column == column; });
	}
	m_sortKeys.push_front(SortKey{column, order});
	SetHeaderImage(static_cast<int>(column), SortIndex(order));
	ResortItems();
}

// A click on the primary column moves on to its next order: ascending and descending in turn, or,
// where alternate sorting is allowed, 0, 0x1000, 0x2000, 0x3000 and back to 0.
void CVeskListCtrl::SortByClickedColumn(wxListEvent& event)
{
	const int column = event.GetColumn();
	if (!m_sortFunc || column == -1) {
		return;
	}
	unsigned order = 0;
	if (!m_sortKeys.empty() && m_sortKeys.front().column == static_cast<unsigned>(column)) {
		const unsigned flags = m_sortKeys.front().order;
		if (flags & SortDescending) {
			order = AllowsAlternateSort(column) ? ((flags ^ SortAlternate) & ~static_cast<unsigned>(SortDescending)) : 0;
		} else {
			order = flags | SortDescending;
		}
		m_sortKeys.pop_front();
	} else {
		// A column sorted by earlier gets its last order back instead of starting again at
		// ascending.
		for (const SortKey& key : m_sortKeys) {
			if (key.column == static_cast<unsigned>(column)) {
				order = key.order;
				break;
			}
		}
	}
	SetSortOrder(static_cast<unsigned>(column), order);
}

int wxCALLBACK CVeskListCtrl::SortProc(wxIntPtr data1, wxIntPtr data2, wxIntPtr context)
{
	return CompareByKeys(*reinterpret_cast<const SortContext*>(context), static_cast<wxUIntPtr>(data1),
		static_cast<wxUIntPtr>(data2));
}

// Sorts only when some neighbouring pair is out of order, so calling it on a list already in order
// costs one pass and leaves the selection alone.
void CVeskListCtrl::ResortItems()
{
	if (m_isSorting || !m_sortFunc || GetColumnCount() == 0) {
		return;
	}
	// Stays set until selection and focus are back, so that OnSelectionEvent drops the events
	// raised meanwhile and a nested call returns at once.
	m_isSorting = true;
	const SortContext context{m_sortFunc, m_sortKeys};
	bool unordered = false;
	for (long row = 0; row + 1 < GetItemCount(); ++row) {
		if (CompareByKeys(context, GetItemData(row), GetItemData(row + 1)) > 0) {
			unordered = true;
			break;
		}
	}
	if (unordered) {
		m_ttsTime = 0;
		m_ttsRow = -1;
		// Row numbers change in the sort, so selection and focus are remembered by item data and
		// looked up again afterwards. This relies on the item data telling the rows apart.
		const std::vector<wxUIntPtr> selected = CollectSelectedData();
		const long focusedRow = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
		const wxUIntPtr focused = focusedRow >= 0 ? GetItemData(focusedRow) : 0;
		SortItems(SortProc, reinterpret_cast<wxIntPtr>(&context));
		for (wxUIntPtr data : selected) {
			const long row = FindItem(-1, data);
			if (row >= 0) {
				SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
			}
		}
		if (focusedRow >= 0) {
			const long row = FindItem(-1, focused);
			if (row >= 0) {
				SetItemState(row, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
			}
		}
	}
	m_isSorting = false;
}

int CVeskListCtrl::CompareRows(wxUIntPtr data1, wxUIntPtr data2) const
{
	if (!m_sortFunc) {
		return data1 < data2 ? -1 : (data1 > data2 ? 1 : 0);
	}
	return CompareByKeys(SortContext{m_sortFunc, m_sortKeys}, data1, data2);
}

// A binary search for the first row that goes after the new one; the list must already be in
// order. Of four rows with the new one due before row 2, the range 0 to 4 shrinks to 0 to 2, then
// to 2 to 2, and the result is 2.
long CVeskListCtrl::FindSortedInsertRow(wxUIntPtr data) const
{
	const long count = GetItemCount();
	if (!m_sortFunc || count == 0) {
		return count;
	}
	long low = 0;
	long high = count;
	while (low < high) {
		const long middle = low + (high - low) / 2;
		if (CompareRows(data, GetItemData(middle)) < 0) {
			high = middle;
		} else {
			low = middle + 1;
		}
	}
	return low;
}

// Compares the row with its direct neighbours only: it tells whether this row fits where it is,
// not whether the whole list is sorted. A row outside the list counts as in order, as does any row
// without a sort callback.
bool CVeskListCtrl::IsRowInOrder(long row) const
{
	if (!m_sortFunc || row < 0 || row >= GetItemCount()) {
		return true;
	}
	const wxUIntPtr data = GetItemData(row);
	if (row > 0 && CompareRows(GetItemData(row - 1), data) > 0) {
		return false;
	}
	if (row + 1 < GetItemCount() && CompareRows(GetItemData(row + 1), data) < 0) {
		return false;
	}
	return true;
}

std::vector<wxUIntPtr> CVeskListCtrl::CollectSelectedData() const
{
	std::vector<wxUIntPtr> data;
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
		 row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		data.push_back(GetItemData(row));
	}
	return data;
}

void CVeskListCtrl::UnselectAll()
{
	for (long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
		 row = GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		SetItemState(row, 0, wxLIST_STATE_SELECTED);
	}
}

// A click inside an existing selection keeps all of it, so a command can act on the whole group.
// An index of -1, no row, is returned unchanged.
long CVeskListCtrl::SelectClickedRow(const wxListEvent& event)
{
	const long row = event.GetIndex();
	if (row != -1 && GetItemState(row, wxLIST_STATE_SELECTED) == 0) {
		UnselectAll();
		SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	}
	return row;
}

// The mask limits the change to the image, leaving heading and width as they are; an image of -1
// removes the arrow.
void CVeskListCtrl::SetHeaderImage(int column, int image)
{
	wxListItem item;
	item.SetMask(wxLIST_MASK_IMAGE);
	item.SetImage(image);
	SetColumn(column, item);
}

std::unique_ptr<wxMenu> CVeskListCtrl::BuildColumnMenu() const
{
	std::unique_ptr<wxMenu> menu(new wxMenu);
	// There are menu ids for the first 15 columns only; later ones cannot be toggled from the
	// menu.
	const int count = std::min(GetColumnCount(), ColumnMenuSize);
	for (int position = 0; position < count; ++position) {
		wxListItem column;
		GetColumn(position, column);
		menu->AppendCheckItem(MP_LISTCOL_1 + position, column.GetText());
		menu->Check(MP_LISTCOL_1 + position, GetColumnWidth(position) > 0);
	}
	return menu;
}

void CVeskListCtrl::ShowColumnMenu(wxListEvent& event)
{
	std::unique_ptr<wxMenu> menu = BuildColumnMenu();
	// The click is in header coordinates; the control's client coordinates
	// are the row window's.
	wxPoint at = event.GetPoint();
	if (wxWindow* header = GetHeaderWindow()) {
		at = ScreenToClient(header->ClientToScreen(at));
	}
	// PopupMenu returns only when the menu has closed, so the menu outlives its use and is freed
	// on return.
	PopupMenu(menu.get(), at);
}

void CVeskListCtrl::ToggleColumn(wxCommandEvent& event)
{
	const int position = event.GetId() - MP_LISTCOL_1;
	if (position < 0 || position >= GetColumnCount()) {
		return;
	}
	if (position >= static_cast<int>(m_hiddenWidths.size())) {
		m_hiddenWidths.resize(position + 1, 0);
	}
	const int width = GetColumnWidth(position);
	if (width < 1) {
		int shown = m_hiddenWidths[position];
		// Without a remembered width the column gets the one it was inserted with. A column
		// without a settings name has no record and gets -1, the toolkit's value for fitting the
		// width to the contents.
		if (shown <= 0) {
			shown = -1;
			for (const ColumnName& column : m_columnNames) {
				if (column.position == position) {
					shown = column.defaultWidth;
					break;
				}
			}
		}
		SetColumnWidth(position, shown);
	} else {
		// Remembered before hiding, as the column reports no width afterwards.
		m_hiddenWidths[position] = width;
		SetColumnWidth(position, 0);
	}
}

void CVeskListCtrl::OnSelectionEvent(wxListEvent& event)
{
	if (m_isSorting) {
		event.Veto();
		return;
	}
	// Selecting another row moves the starting point of the search there. The zero time normally
	// makes the next character begin a new text.
	if (event.GetIndex() != m_ttsRow) {
		m_ttsTime = 0;
		m_ttsRow = event.GetIndex();
	}
	event.Skip();
}

void CVeskListCtrl::OnRowDeleted(wxListEvent& event)
{
	// The index follows its row: with the search at row 5, deleting row 2 makes it 4. Deleting the
	// row itself leaves the one above.
	if (event.GetIndex() <= m_ttsRow) {
		--m_ttsRow;
	}
	event.Skip();
}

void CVeskListCtrl::OnAllRowsDeleted(wxListEvent& event)
{
	m_ttsRow = -1;
	m_ttsTime = 0;
	event.Skip();
}

void CVeskListCtrl::OnMouseWheel(wxMouseEvent& event)
{
	event.Skip();
}

void CVeskListCtrl::HandleTypedCharacter(wxKeyEvent& event)
{
	const int key = event.GetKeyCode();
	const wxChar typed = key != 0 ? static_cast<wxChar>(key) : event.GetUnicodeKey();
	// Codes from WXK_START on are arrows, function keys and the like, not characters, and go to
	// the toolkit's own handling.
	if (key >= WXK_START) {
		event.Skip();
		return;
	}
	if (event.AltDown() && !event.ControlDown()) {
		event.Skip();
		return;
	}
	if (event.ControlDown()) {
		// Ctrl+A arrives in a character event as control code 1.
		if (key == 1) {
			for (long row = 0; row < GetItemCount(); ++row) {
				SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
			}
		}
		event.Skip();
		return;
	}
	if (event.MetaDown()) {
		event.Skip();
		return;
	}
	if (!TypeToSearch(event, typed)) {
		event.Skip();
	}
}

// Adds the character to the text typed so far and selects the next row that begins with it,
// ignoring case. False means no row matched, and the caller then passes the key on.
bool CVeskListCtrl::TypeToSearch(wxKeyEvent& event, wxChar typed)
{
	const uint32_t now = g_tickSource();
	// The unsigned difference stays right when the 32-bit clock wraps: from 0xFFFFFF9C to 100 is
	// 200 ms.
	if (now - m_ttsTime > TypeToSearchPause) {
		m_ttsText.clear();
	}
	m_ttsTime = now;
	m_ttsText += wxString(typed).Lower();

	const long count = GetItemCount();
	if (m_ttsRow >= count) {
		m_ttsRow = -1;
	}
	// The search includes the current row, so typing on stays there while it still matches.
	const long start = m_ttsRow < 0 ? 0 : m_ttsRow;
	for (long i = 0; i < count; ++i) {
		// Wraps past the end: from row 3 of 5 the order is 3, 4, 0, 1, 2.
		const long row = (start + i) % count;
		if (GetTTSText(static_cast<unsigned>(row)).Lower().StartsWith(m_ttsText)) {
			// Unselecting the other rows is no pause in the typing.
			const uint32_t typedAt = m_ttsTime;
			UnselectAll();
			m_ttsTime = typedAt;
			// Set before the row is selected, so that OnSelectionEvent sees no change of row and
			// leaves the typing time alone.
			m_ttsRow = row;
			SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
			EnsureVisible(row);
			return true;
		}
	}
	if (m_ttsRow < 0) {
		return false;
	}
	// The same letter twice steps through the rows that begin with it: when no row starts with
	// "aa", the text is cleared and the search for "a" resumes one row further. The text then has
	// one character, so this cannot repeat itself.
	if (m_ttsText.length() == 2 && m_ttsText[0] == m_ttsText[1]) {
		m_ttsText.clear();
		++m_ttsRow;
		return TypeToSearch(event, typed);
	}
	// A character that matches nothing is taken back: after "ab", a failed "x" and then "c", the
	// text searched for is "abc".
	m_ttsText.RemoveLast();
	return false;
}
