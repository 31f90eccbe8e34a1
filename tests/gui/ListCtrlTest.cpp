// The list control and the list base over the real toolkit: rows, columns,
// selection and sorting; the column settings kept in the configuration and
// restored; type-to-search on an injected clock; and, in a window on the
// display, owner-drawn painting, mouse and keyboard.

#include "GuiTestSupport.h"

#include "base/Exceptions.h"
#include "gui/GenericListCtrl.h"
#include "gui/VeskListCtrl.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/config.h>
#include <wx/dc.h>
#include <wx/frame.h>
#include <wx/memconf.h>
#include <wx/menu.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_gui_test;

uint32_t g_now = 100000;
uint32_t TestTicks()
{
	return g_now;
}

std::string Colour(const wxColour& colour)
{
	return std::to_string(colour.Red()) + "," + std::to_string(colour.Green()) + "," + std::to_string(colour.Blue());
}

std::string ListBoxColour()
{
	return Colour(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX));
}

// The events a list sent, in order: type and row (column for header events).
struct EventLog {
	struct Entry {
		wxEventType type;
		long index;
	};
	std::vector<Entry> entries;
	std::vector<wxPoint> contextMenus;

	void Attach(wxWindow* list)
	{
		const wxEventType rowTypes[] = {wxEVT_LIST_ITEM_SELECTED, wxEVT_LIST_ITEM_DESELECTED, wxEVT_LIST_ITEM_FOCUSED,
			wxEVT_LIST_ITEM_ACTIVATED, wxEVT_LIST_ITEM_RIGHT_CLICK, wxEVT_LIST_ITEM_MIDDLE_CLICK, wxEVT_LIST_KEY_DOWN,
			wxEVT_LIST_INSERT_ITEM, wxEVT_LIST_DELETE_ITEM, wxEVT_LIST_DELETE_ALL_ITEMS};
		for (wxEventType type : rowTypes) {
			list->Bind(wxEventTypeTag<wxListEvent>(type), [this, type](wxListEvent& event) {
				entries.push_back({type, event.GetIndex()});
				event.Skip();
			});
		}
		list->Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) {
			entries.push_back({wxEVT_LIST_COL_CLICK, event.GetColumn()});
			event.Skip();
		});
		list->Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& event) { contextMenus.push_back(event.GetPosition()); });
	}
	size_t Count(wxEventType type) const
	{
		size_t n = 0;
		for (const Entry& entry : entries) {
			n += entry.type == type;
		}
		return n;
	}
	std::vector<long> Rows(wxEventType type) const
	{
		std::vector<long> rows;
		for (const Entry& entry : entries) {
			if (entry.type == type) {
				rows.push_back(entry.index);
			}
		}
		return rows;
	}
	void Clear()
	{
		entries.clear();
		contextMenus.clear();
	}
};

// Rows carry their number as item data; the sort callback orders by the
// text of the sorted column (its position in the word's low bits), numbers
// compared as numbers for column 1; the alternate order of column 0
// compares the texts' lengths.
struct RowTexts {
	static std::vector<std::vector<wxString>>& Table()
	{
		static std::vector<std::vector<wxString>> table;
		return table;
	}
};

int CompareTexts(wxUIntPtr data1, wxUIntPtr data2, long order)
{
	const unsigned column = static_cast<unsigned>(order) & SortColumnMask;
	const wxString& a = RowTexts::Table()[data1][column];
	const wxString& b = RowTexts::Table()[data2][column];
	int result = 0;
	if (order & SortAlternate) {
		result = static_cast<int>(a.length()) - static_cast<int>(b.length());
	} else if (column == 1) {
		result = static_cast<int>(TextToLong(a) - TextToLong(b));
	} else {
		result = a.CmpNoCase(b);
	}
	return (order & SortDescending) ? -result : result;
}

// A list as a subclass sets one up: table name, named columns, the sort
// callback, then the settings restored.
class NamedList : public CVeskListCtrl {
public:
	NamedList(wxWindow* parent, const wxString& table, long style = wxLC_REPORT | wxBORDER_SUNKEN,
		const wxString& legacyOrder = wxString(), bool alternate = false)
		: CVeskListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, style)
		, m_legacyOrder(legacyOrder)
		, m_alternate(alternate)
	{
		SetTableName(table);
		InsertColumn(0, wxT("Name"), wxLIST_FORMAT_LEFT, 120, wxT("N"));
		InsertColumn(1, wxT("Size"), wxLIST_FORMAT_RIGHT, 70, wxT("S"));
		InsertColumn(2, wxT("Type"), wxLIST_FORMAT_LEFT, 60, wxT("T"));
		SetSortFunc(CompareTexts);
		RestoreColumnSettings();
	}
	wxString GetLegacyColumnOrder() const override { return m_legacyOrder; }
	bool AllowsAlternateSort(int column) const override { return m_alternate && column == 0; }

	// Appends the rows of the table (item data = table row) where the sort
	// puts them.
	void AddRows(const std::vector<std::vector<wxString>>& rows)
	{
		for (const std::vector<wxString>& cells : rows) {
			RowTexts::Table().push_back(cells);
			const wxUIntPtr data = RowTexts::Table().size() - 1;
			const long row = InsertItem(FindSortedInsertRow(data), cells[0]);
			for (size_t col = 1; col < cells.size(); ++col) {
				SetItem(row, static_cast<int>(col), cells[col]);
			}
			SetItemData(row, data);
		}
	}
	std::vector<wxString> Names() const
	{
		std::vector<wxString> names;
		for (long row = 0; row < GetItemCount(); ++row) {
			names.push_back(GetItemText(row));
		}
		return names;
	}
	void ClickColumn(int column)
	{
		wxListEvent event(wxEVT_LIST_COL_CLICK, GetId());
		event.SetEventObject(this);
		event.m_col = column;
		GetEventHandler()->ProcessEvent(event);
	}
	void ChooseColumnMenu(int column)
	{
		wxCommandEvent event(wxEVT_MENU, MP_LISTCOL_1 + column);
		event.SetEventObject(this);
		GetEventHandler()->ProcessEvent(event);
	}
	wxString SortText() const
	{
		wxString text;
		for (const SortKey& key : GetSortKeys()) {
			text << key.column << wxT("/") << wxString::Format(wxT("%x"), key.order) << wxT(" ");
		}
		return text.Trim();
	}
	int HeaderImage(int column) const
	{
		wxListItem item;
		GetColumn(column, item);
		return item.GetImage();
	}

private:
	wxString m_legacyOrder;
	bool m_alternate;
};

// An owner-drawn list painting every row in one colour of its own, the
// selected rows red.
class PaintedList : public CVeskListCtrl {
public:
	PaintedList(wxWindow* parent, long extraStyle)
		: CVeskListCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
			  wxLC_REPORT | wxLC_OWNERDRAW | wxBORDER_SUNKEN | extraStyle)
	{
		InsertColumn(0, wxT("Name"), wxLIST_FORMAT_LEFT, 150, wxT("N"));
		InsertColumn(1, wxT("Size"), wxLIST_FORMAT_LEFT, 100, wxT("S"));
	}
	void OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect&, bool highlighted) override
	{
		++drawn;
		const wxColour fill = highlighted ? wxColour(255, 0, 0) : (row % 2 ? wxColour(0, 0, 200) : wxColour(0, 160, 0));
		dc->SetBrush(wxBrush(fill));
		dc->SetPen(*wxTRANSPARENT_PEN);
		dc->DrawRectangle(rect);
	}
	wxString GetTTSText(unsigned row) const override { return GetItemText(row); }
	int drawn = 0;
};

class ListTest : public testing::Test {
protected:
	void SetUp() override
	{
		RowTexts::Table().clear();
		m_oldConfig = wxConfigBase::Set(new wxMemoryConfig());
		CVeskListCtrl::SetTickSource(TestTicks);
		frame = new wxFrame(nullptr, wxID_ANY, wxT("lists"), wxPoint(20, 20), wxSize(420, 320));
	}
	void TearDown() override
	{
		if (frame) {
			delete frame;
		}
		CVeskListCtrl::SetTickSource(nullptr);
		delete wxConfigBase::Set(m_oldConfig);
	}
	wxConfigBase* Config() { return wxConfigBase::Get(false); }
	void Store(const wxString& table, const wxString& ordering, const wxString& widths)
	{
		Config()->Write(wxT("/Pexil/TableOrdering") + table, ordering);
		Config()->Write(wxT("/Pexil/TableWidths") + table, widths);
	}
	wxString Stored(const wxString& key) { return Config()->Read(key, wxT("<none>")); }
	// Runs the steps in the main loop; the frame is destroyed at the end,
	// which ends the loop.
	bool Run(Script& script)
	{
		script.Add("close", [this] {
			wxFrame* closing = frame;
			frame = nullptr;
			closing->Destroy();
		});
		return script.Run(20000);
	}

	wxFrame* frame = nullptr;

private:
	wxConfigBase* m_oldConfig = nullptr;
};

void SendChar(CVeskListCtrl* list, int code, bool control = false, bool alt = false, bool* consumed = nullptr)
{
	wxKeyEvent event(wxEVT_CHAR);
	event.m_keyCode = code;
	event.m_uniChar = code < WXK_START ? code : 0;
	event.SetControlDown(control);
	event.SetAltDown(alt);
	wxWindow* rows = list->GetMainWindow();
	event.SetEventObject(rows);
	const bool handled = rows->GetEventHandler()->ProcessEvent(event);
	if (consumed) {
		*consumed = handled;
	}
}

long CurrentRow(const VeskExtern::wxGenericListCtrl* list)
{
	return list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_FOCUSED);
}

std::vector<long> SelectedRows(const VeskExtern::wxGenericListCtrl* list)
{
	std::vector<long> rows;
	for (long row = list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); row >= 0;
		 row = list->GetNextItem(row, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
		rows.push_back(row);
	}
	return rows;
}

// Counts the paint events a window gets (its own painting still runs).
struct PaintCounter {
	explicit PaintCounter(wxWindow* window)
	{
		window->Bind(wxEVT_PAINT, [this](wxPaintEvent& event) {
			++count;
			event.Skip();
		});
	}
	int count = 0;
};

int TextWidth(wxWindow* window, const wxString& text)
{
	int w = 0;
	int h = 0;
	window->GetTextExtent(text, &w, &h);
	return w;
}

} // namespace

// Columns: positions, automatic widths, and what reads of missing things give.
TEST_F(ListTest, ColumnsAreInsertedAndSizedAsTheCallersRelyOn)
{
	auto* list = new VeskExtern::wxGenericListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
	EXPECT_EQ(list->GetMainWindow()->GetName(), wxT("listctrlmainwindow"));
	EXPECT_EQ(list->GetHeaderWindow()->GetName(), wxT("wxlistctrlcolumntitles"));
	EXPECT_EQ(list->InsertColumn(0, wxT("First"), wxLIST_FORMAT_LEFT, 50), 0);
	EXPECT_EQ(list->InsertColumn(1, wxT("Second"), wxLIST_FORMAT_LEFT, -7), 0);
	list->InsertItem(0, wxT("a row"));
	list->SetItem(0, 1, wxT("cell"));
	// Beyond the count: appended, with an empty cell in the existing row.
	EXPECT_EQ(list->InsertColumn(5, wxT("Heading text"), wxLIST_FORMAT_LEFT, wxLIST_AUTOSIZE_USEHEADER), 0);
	ASSERT_EQ(list->GetColumnCount(), 3);
	wxListItem column;
	ASSERT_TRUE(list->GetColumn(2, column));
	EXPECT_EQ(column.GetText(), wxT("Heading text"));
	EXPECT_EQ(list->GetColumnWidth(1), 80);
	EXPECT_EQ(list->GetColumnWidth(2), TextWidth(list->GetMainWindow(), wxT("Heading text")) + 10);
	EXPECT_EQ(list->GetItemText(0, 1), wxT("cell"));
	EXPECT_EQ(list->GetItemText(0, 2), wxT(""));
	// A column inserted in front moves the cells right.
	list->InsertColumn(0, wxT("Front"), wxLIST_FORMAT_LEFT, 40);
	EXPECT_EQ(list->GetItemText(0, 1), wxT("a row"));
	EXPECT_EQ(list->GetItemText(0, 2), wxT("cell"));

	list->InsertItem(1, wxT("x"));
	list->SetItem(1, 2, wxT("a much longer cell text"));
	struct Case {
		int asked;
		int expected;
	};
	const Case cases[] = {
		{wxLIST_AUTOSIZE, TextWidth(list->GetMainWindow(), wxT("a much longer cell text")) + 10},
		{wxLIST_AUTOSIZE_USEHEADER, TextWidth(list->GetMainWindow(), wxT("Second")) + 18},
		{-9, 80},
		{0, 0},
		{33, 33},
	};
	for (const Case& each : cases) {
		SCOPED_TRACE(each.asked);
		EXPECT_TRUE(list->SetColumnWidth(2, each.asked));
		EXPECT_EQ(list->GetColumnWidth(2), each.expected);
	}
	// Hidden, the column stays in place.
	EXPECT_EQ(list->GetColumnCount(), 4);
	EXPECT_EQ(list->GetColumnWidth(9), 0);
	EXPECT_FALSE(list->SetColumnWidth(9, 10));
	// An empty column autosizes to the minimum.
	list->InsertColumn(4, wxT("E"), wxLIST_FORMAT_LEFT, 20);
	list->SetColumnWidth(4, wxLIST_AUTOSIZE);
	EXPECT_EQ(list->GetColumnWidth(4), 20);
}

// Rows: insertion, deletion and lookups, with the current row following and
// the events sent.
TEST_F(ListTest, RowsAreInsertedDeletedAndFoundWithTheirEvents)
{
	auto* list = new VeskExtern::wxGenericListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
	EventLog log;
	log.Attach(list);
	list->InsertColumn(0, wxT("Name"));
	// Deleting all of nothing sends nothing.
	EXPECT_TRUE(list->DeleteAllItems());
	EXPECT_TRUE(log.entries.empty());
	EXPECT_EQ(list->FindItem(-1, wxUIntPtr(7)), -1);

	for (const wxChar* name : {wxT("Alpha"), wxT("Beta"), wxT("Gamma")}) {
		const long row = list->InsertItem(list->GetItemCount(), name);
		list->SetItemData(row, 100 + row);
	}
	EXPECT_EQ(list->InsertItem(10, wxT("Delta")), 3);
	EXPECT_EQ(log.Rows(wxEVT_LIST_INSERT_ITEM), (std::vector<long>{0, 1, 2, 3}));
	EXPECT_EQ(list->GetItemData(3), 0u);
	EXPECT_EQ(list->GetItemData(99), 0u);

	list->SetItemState(2, wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED, wxLIST_STATE_FOCUSED | wxLIST_STATE_SELECTED);
	EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_FOCUSED), (std::vector<long>{2}));
	EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_SELECTED), (std::vector<long>{2}));
	// A row inserted before the current one moves it down.
	list->InsertItem(0, wxT("Zero"));
	EXPECT_EQ(CurrentRow(list), 3);
	EXPECT_EQ(list->GetItemText(3), wxT("Gamma"));
	// Deleting a row before it moves it back.
	log.Clear();
	EXPECT_TRUE(list->DeleteItem(0));
	EXPECT_EQ(log.Rows(wxEVT_LIST_DELETE_ITEM), (std::vector<long>{0}));
	EXPECT_EQ(CurrentRow(list), 2);
	EXPECT_EQ(list->GetItemText(2), wxT("Gamma"));
	EXPECT_FALSE(list->DeleteItem(17));

	// Lookups.
	EXPECT_EQ(list->FindItem(-1, wxUIntPtr(101)), 1);
	EXPECT_EQ(list->FindItem(-1, wxUIntPtr(555)), -1);
	EXPECT_EQ(list->FindItem(-1, wxT("gAMMA")), 2);
	EXPECT_EQ(list->FindItem(-1, wxT("Gam")), -1);
	EXPECT_EQ(list->FindItem(-1, wxT("")), -1);
	// A read of a missing row leaves the item as it was.
	wxListItem item;
	item.SetId(40);
	item.SetMask(wxLIST_MASK_TEXT);
	item.SetText(wxT("untouched"));
	EXPECT_FALSE(list->GetItem(item));
	EXPECT_EQ(item.GetText(), wxT("untouched"));
	item.SetId(1);
	item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_DATA);
	ASSERT_TRUE(list->GetItem(item));
	EXPECT_EQ(item.GetText(), wxT("Beta"));
	EXPECT_EQ(item.GetData(), 101);

	// Select and unselect everything through row -1.
	log.Clear();
	list->SetItemState(-1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	EXPECT_EQ(list->GetSelectedItemCount(), 4);
	EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_SELECTED), (std::vector<long>{0, 1, 3}));
	list->SetItemState(-1, 0, wxLIST_STATE_SELECTED);
	EXPECT_EQ(list->GetSelectedItemCount(), 0);
	EXPECT_EQ(log.Count(wxEVT_LIST_ITEM_DESELECTED), 4u);
	EXPECT_EQ(list->GetNextItem(-1, wxLIST_NEXT_ALL, 0), 0);
	EXPECT_EQ(list->GetNextItem(3, wxLIST_NEXT_ALL, 0), -1);

	log.Clear();
	EXPECT_TRUE(list->DeleteAllItems());
	EXPECT_EQ(log.Count(wxEVT_LIST_DELETE_ALL_ITEMS), 1u);
	EXPECT_EQ(log.Count(wxEVT_LIST_DELETE_ITEM), 0u);
	EXPECT_EQ(list->GetItemCount(), 0);
	EXPECT_EQ(CurrentRow(list), -1);
}

TEST_F(ListTest, SortItemsOrdersByTheCompareFunctionAndClearsSelectionAndCurrentRow)
{
	auto* list = new VeskExtern::wxGenericListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
	list->InsertColumn(0, wxT("Name"));
	const long values[] = {5, 3, 9, 1, 7, 3};
	for (long value : values) {
		const long row = list->InsertItem(list->GetItemCount(), wxString::Format(wxT("%ld"), value));
		list->SetItemData(row, value);
	}
	list->SetItemState(2, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
	auto descending = [](wxIntPtr a, wxIntPtr b, wxIntPtr factor) -> int {
		return static_cast<int>((b - a) * factor);
	};
	EXPECT_TRUE(list->SortItems(descending, 1));
	std::vector<wxUIntPtr> order;
	for (long row = 0; row < list->GetItemCount(); ++row) {
		order.push_back(list->GetItemData(row));
		EXPECT_EQ(list->GetItemText(row), wxString::Format(wxT("%lu"), static_cast<unsigned long>(order.back())));
	}
	EXPECT_EQ(order, (std::vector<wxUIntPtr>{9, 7, 5, 3, 3, 1}));
	EXPECT_EQ(list->GetSelectedItemCount(), 0);
	EXPECT_EQ(CurrentRow(list), -1);
}

// What the configuration holds is restored as the sort keys, widths and
// hidden columns; what the list ends with is stored when it goes.
TEST_F(ListTest, ColumnSettingsAreRestoredFromTheConfiguration)
{
	struct Case {
		const char* name;
		const wxChar* ordering;
		const wxChar* widths;
		const wxChar* legacyOrder;
		const wxChar* sortKeys;
		int widthN, widthS, widthT;
		std::vector<wxString> names;
	};
	const Case cases[] = {
		{"nothing stored", wxT(""), wxT(""), wxT(""), wxT("0/0"), 120, 70, 60, {wxT("apple"), wxT("Bean"), wxT("cherry")}},
		{"two keys, primary descending", wxT("N:1:0,S:0:0"), wxT("N:260,S:80,T:60"), wxT(""), wxT("0/1000 1/0"), 260,
			80, 60, {wxT("cherry"), wxT("Bean"), wxT("apple")}},
		{"hidden column", wxT("S:0:0"), wxT("N:260,S:-65"), wxT(""), wxT("1/0"), 260, 0, 60,
			{wxT("Bean"), wxT("apple"), wxT("cherry")}},
		{"unknown names and bad numbers skipped", wxT("X:1:0,T:x:y"), wxT("Q:5,N:abc,T:90"), wxT(""), wxT("2/0"), 0, 70,
			90, {wxT("apple"), wxT("cherry"), wxT("Bean")}},
		{"old format: the last piece is primary", wxT("1 0,3 4096"), wxT("50,60,70,80"), wxT("T,S,Q,N"),
			wxT("0/1000 1/0"), 80, 60, 50, {wxT("cherry"), wxT("Bean"), wxT("apple")}},
		// Widths read as numbers: 0 hides, -1 sizes to the widest cell (of
		// no rows yet).
		{"old format: bad pieces skipped", wxT("1 9,x 0,2 4096"), wxT("x,,-1"), wxT("T,S,N"), wxT("0/1000"), 20, 0, 0,
			{wxT("cherry"), wxT("Bean"), wxT("apple")}},
	};
	for (const Case& each : cases) {
		SCOPED_TRACE(each.name);
		Store(wxT("Test"), each.ordering, each.widths);
		auto* list = new NamedList(frame, wxT("Test"), wxLC_REPORT, each.legacyOrder);
		list->AddRows({{wxT("Bean"), wxT("2"), wxT("zz")}, {wxT("apple"), wxT("30"), wxT("a")},
			{wxT("cherry"), wxT("100"), wxT("b")}});
		EXPECT_EQ(list->SortText(), each.sortKeys);
		EXPECT_EQ(list->GetColumnWidth(0), each.widthN);
		EXPECT_EQ(list->GetColumnWidth(1), each.widthS);
		EXPECT_EQ(list->GetColumnWidth(2), each.widthT);
		EXPECT_EQ(list->Names(), each.names);
		list->Destroy();
	}
}

TEST_F(ListTest, ColumnSettingsAreStoredWhenTheListGoesAndHiddenColumnsComeBackWithTheirWidth)
{
	{
		// Not named: nothing is read or written.
		Store(wxT(""), wxT("S:1:0"), wxT("N:10"));
		auto* list = new NamedList(frame, wxT(""));
		EXPECT_EQ(list->SortText(), wxT("0/0"));
		EXPECT_EQ(list->GetColumnWidth(0), 120);
		list->SetColumnWidth(0, 33);
		delete list;
		EXPECT_EQ(Stored(wxT("/Pexil/TableWidths")), wxT("N:10"));
	}
	Store(wxT("Kept"), wxT(""), wxT("N:260,S:-65"));
	{
		auto* list = new NamedList(frame, wxT("Kept"));
		EXPECT_EQ(list->GetColumnWidth(1), 0);
		std::unique_ptr<wxMenu> menu = list->BuildColumnMenu();
		ASSERT_EQ(menu->GetMenuItemCount(), 3u);
		EXPECT_EQ(menu->GetLabelText(MP_LISTCOL_1 + 1), wxT("Size"));
		EXPECT_TRUE(menu->IsChecked(MP_LISTCOL_1));
		EXPECT_FALSE(menu->IsChecked(MP_LISTCOL_1 + 1));
		// Shown again from the column menu, with its remembered width.
		list->ChooseColumnMenu(1);
		EXPECT_EQ(list->GetColumnWidth(1), 65);
		// Hiding remembers the width; a column hidden with no remembered
		// width is stored as 0.
		list->SetColumnWidth(1, 90);
		list->ChooseColumnMenu(1);
		EXPECT_EQ(list->GetColumnWidth(1), 0);
		list->SetColumnWidth(2, 0);
		list->ClickColumn(1);
		list->ClickColumn(2);
		list->ClickColumn(2);
		delete list;
	}
	EXPECT_EQ(Stored(wxT("/Pexil/TableOrderingKept")), wxT("T:1:0,S:0:0,N:0:0"));
	EXPECT_EQ(Stored(wxT("/Pexil/TableWidthsKept")), wxT("N:260,S:-90,T:0"));
	{
		auto* list = new NamedList(frame, wxT("Kept"));
		EXPECT_EQ(list->SortText(), wxT("2/1000 1/0 0/0"));
		EXPECT_EQ(list->GetColumnWidth(1), 0);
		EXPECT_EQ(list->GetColumnWidth(2), 0);
		list->ChooseColumnMenu(1);
		EXPECT_EQ(list->GetColumnWidth(1), 90);
		// No remembered width: the default given with the column.
		list->ChooseColumnMenu(2);
		EXPECT_EQ(list->GetColumnWidth(2), 60);
		delete list;
	}
}

TEST_F(ListTest, HeaderClicksCycleTheSortOrderAndShowTheArrow)
{
	struct Case {
		const char* name;
		bool alternate;
		std::vector<unsigned> orders;
	};
	const Case cases[] = {
		{"without an alternate order", false, {0x1000, 0, 0x1000, 0}},
		{"with an alternate order", true, {0x1000, 0x2000, 0x3000, 0}},
	};
	for (const Case& each : cases) {
		SCOPED_TRACE(each.name);
		auto* list = new NamedList(frame, wxT(""), wxLC_REPORT, wxString(), each.alternate);
		list->AddRows({{wxT("bb"), wxT("2"), wxT("x")}, {wxT("a"), wxT("3"), wxT("y")}, {wxT("ccc"), wxT("1"), wxT("z")}});
		EXPECT_EQ(list->Names(), (std::vector<wxString>{wxT("a"), wxT("bb"), wxT("ccc")}));
		// The first key of a new list shows no arrow.
		EXPECT_EQ(list->HeaderImage(0), -1);
		for (unsigned order : each.orders) {
			list->ClickColumn(0);
			ASSERT_EQ(list->GetSortKeys().size(), 1u);
			EXPECT_EQ(list->GetSortKeys().front().order, order);
			EXPECT_EQ(list->HeaderImage(0), 2 * ((order & SortAlternate) ? 1 : 0) + ((order & SortDescending) ? 0 : 1));
		}
		// Another column becomes primary; the old one loses its arrow and
		// keeps its direction among the keys.
		list->ClickColumn(0);
		list->ClickColumn(1);
		EXPECT_EQ(list->SortText(), wxT("1/0 0/1000"));
		EXPECT_EQ(list->HeaderImage(0), -1);
		EXPECT_EQ(list->Names(), (std::vector<wxString>{wxT("ccc"), wxT("bb"), wxT("a")}));
		list->ClickColumn(0);
		EXPECT_EQ(list->SortText(), wxT("0/1000 1/0"));
		EXPECT_EQ(list->Names(), (std::vector<wxString>{wxT("ccc"), wxT("bb"), wxT("a")}));
		delete list;
	}
	// The header arrows are the four shared 16x16 images; the rows are at
	// least 20 pixels high.
	ASSERT_EQ(CVeskListCtrl::SortArrows()->GetImageCount(), 4);
	int w = 0;
	int h = 0;
	CVeskListCtrl::SortArrows()->GetSize(0, w, h);
	EXPECT_EQ(w, 16);
	EXPECT_EQ(h, 16);
	for (int index = 0; index < 4; ++index) {
		SCOPED_TRACE(index);
		const wxImage arrow = CVeskListCtrl::SortArrows()->GetBitmap(index).ConvertToImage();
		ASSERT_TRUE(arrow.HasMask());
		// Transparent around, only grey and white drawn.
		EXPECT_TRUE(arrow.IsTransparent(0, 0));
		int grey = 0;
		int white = 0;
		for (int y = 0; y < 16; ++y) {
			for (int x = 0; x < 16; ++x) {
				if (arrow.IsTransparent(x, y)) {
					continue;
				}
				const int r = arrow.GetRed(x, y);
				EXPECT_TRUE(r == 0x80 || r == 0xFF) << x << "," << y;
				(r == 0x80 ? grey : white) += 1;
			}
		}
		EXPECT_GT(grey, 4);
		EXPECT_GT(white, 4);
	}
	auto* list = new NamedList(frame, wxT(""));
	EXPECT_GE(static_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow())->GetLineHeight(), 20);
}

TEST_F(ListTest, SortKeysRejectBadColumnsAndFlags)
{
	auto* list = new NamedList(frame, wxT(""));
	try {
		list->SetSortOrder(3, 0);
		ADD_FAILURE() << "no exception";
	} catch (const CInvalidParamsEx& e) {
		EXPECT_EQ(e.GetDescription(), wxT("Invalid column to sort by."));
	}
	try {
		list->SetSortOrder(1, 0x4000);
		ADD_FAILURE() << "no exception";
	} catch (const CInvalidParamsEx& e) {
		EXPECT_EQ(e.GetDescription(), wxT("Sorting order contains invalid data."));
	}
	EXPECT_EQ(list->SortText(), wxT("0/0"));
	try {
		list->GetTTSText(0);
		ADD_FAILURE() << "no exception";
	} catch (const CInvalidParamsEx& e) {
		EXPECT_EQ(e.GetDescription(), wxT("Invalid row."));
	}
	auto* drawn = new CVeskListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT | wxLC_OWNERDRAW);
	drawn->InsertColumn(0, wxT("Name"));
	drawn->InsertItem(0, wxT("row"));
	try {
		drawn->GetTTSText(0);
		ADD_FAILURE() << "no exception";
	} catch (const CInvalidStateEx& e) {
		EXPECT_EQ(e.GetDescription(), wxT("GetTTSText must be overwritten for owner-drawn lists."));
	}
	EXPECT_EQ(TextToLong(wxT("-42")), -42);
	EXPECT_EQ(TextToLong(wxT("12x")), 0);
	EXPECT_EQ(TextToLong(wxT("")), 0);
}

TEST_F(ListTest, ResortKeepsSelectionAndFocusAndLeavesOrderedRowsAlone)
{
	auto* list = new NamedList(frame, wxT(""));
	EventLog log;
	log.Attach(list);
	list->AddRows({{wxT("b"), wxT("5"), wxT("")}, {wxT("d"), wxT("1"), wxT("")}, {wxT("a"), wxT("9"), wxT("")},
		{wxT("c"), wxT("3"), wxT("")}});
	EXPECT_EQ(list->Names(), (std::vector<wxString>{wxT("a"), wxT("b"), wxT("c"), wxT("d")}));
	list->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	list->SetItemState(3, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
	log.Clear();
	list->ResortItems();
	EXPECT_TRUE(log.entries.empty());
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{1, 3}));
	EXPECT_EQ(CurrentRow(list), 3);

	// Sorting by size: b (5) and d (1) stay selected, d stays current; the
	// selection events of the re-sort reach nobody.
	list->SetSortOrder(1, 0);
	EXPECT_EQ(list->Names(), (std::vector<wxString>{wxT("d"), wxT("c"), wxT("b"), wxT("a")}));
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{0, 2}));
	EXPECT_EQ(CurrentRow(list), 0);
	EXPECT_EQ(log.Count(wxEVT_LIST_ITEM_SELECTED), 2u);

	// Rows whose keys tie are ordered by their item data; the sorted insert
	// goes after the equal rows.
	RowTexts::Table().push_back({wxT("b"), wxT("5"), wxT("")});
	EXPECT_LT(list->CompareRows(0, 4), 0);
	EXPECT_GT(list->CompareRows(4, 0), 0);
	EXPECT_EQ(list->CompareRows(4, 4), 0);
	EXPECT_LT(list->CompareRows(1, 0), 0);
	EXPECT_EQ(list->FindSortedInsertRow(4), 3);
	EXPECT_TRUE(list->IsRowInOrder(1));
	list->SetItem(1, 1, wxT("7"));
	RowTexts::Table()[list->GetItemData(1)][1] = wxT("7");
	EXPECT_FALSE(list->IsRowInOrder(1));
	EXPECT_TRUE(list->IsRowInOrder(77));
	EXPECT_EQ(list->CollectSelectedData(), (std::vector<wxUIntPtr>{1, 0}));
	list->UnselectAll();
	EXPECT_TRUE(list->CollectSelectedData().empty());

	auto* empty = new NamedList(frame, wxT(""));
	EXPECT_EQ(empty->FindSortedInsertRow(5), 0);
	auto* unsorted = new CVeskListCtrl(frame);
	unsorted->InsertColumn(0, wxT("x"));
	unsorted->InsertItem(0, wxT("x"));
	EXPECT_EQ(unsorted->FindSortedInsertRow(5), 1);
}

TEST_F(ListTest, ColumnsInsertedInTheMiddleMoveTheRecordedPositions)
{
	auto* list = new NamedList(frame, wxT(""));
	list->CVeskListCtrl::InsertColumn(1, wxT("Middle"), wxLIST_FORMAT_LEFT, 50, wxT("M"));
	list->CVeskListCtrl::InsertColumn(0, wxT("Unnamed"), wxLIST_FORMAT_LEFT, 50, wxString());
	// The unnamed column in front moves the named ones too.
	EXPECT_EQ(list->FindColumnByName(wxT("N")), 1);
	EXPECT_EQ(list->FindColumnByName(wxT("M")), 2);
	EXPECT_EQ(list->FindColumnByName(wxT("S")), 3);
	EXPECT_EQ(list->FindColumnByName(wxT("T")), 4);
	EXPECT_EQ(list->FindColumnByName(wxT("n")), -1);
	EXPECT_EQ(list->GetColumnSettingsName(2), wxT("M"));
	EXPECT_EQ(list->GetColumnSettingsName(0), wxT(""));
	wxListItem column;
	list->GetColumn(2, column);
	EXPECT_EQ(column.GetText(), wxT("Middle"));
	list->GetColumn(3, column);
	EXPECT_EQ(column.GetText(), wxT("Size"));
}

// Typing selects the first row whose text starts with what was typed, on
// the list's own clock.
TEST_F(ListTest, TypingSelectsTheMatchingRow)
{
	auto* list = new PaintedList(frame, 0);
	EventLog log;
	log.Attach(list);
	for (const wxChar* name : {wxT("alpha"), wxT("apple"), wxT("avocado"), wxT("beta"), wxT("Bravo")}) {
		list->InsertItem(list->GetItemCount(), name);
	}
	list->SetItemState(0, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);

	bool consumed = false;
	SendChar(list, 'a', false, false, &consumed);
	EXPECT_TRUE(consumed);
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{0}));
	// The same letter again, quickly: the next row starting with it, and the
	// next, round to the first.
	g_now += 100;
	SendChar(list, 'a');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{1}));
	EXPECT_EQ(CurrentRow(list), 1);
	g_now += 100;
	SendChar(list, 'a');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{2}));
	g_now += 100;
	SendChar(list, 'a');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{0}));
	// A pause: a new search from the current row.
	g_now += 1501;
	SendChar(list, 'B');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{3}));
	g_now += 100;
	SendChar(list, 'r');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{4}));
	EXPECT_EQ(CurrentRow(list), 4);
	// No match: passed on, the selection kept.
	g_now += 100;
	SendChar(list, 'q', false, false, &consumed);
	EXPECT_FALSE(consumed);
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{4}));
	g_now += 2000;
	SendChar(list, 'z', false, false, &consumed);
	EXPECT_FALSE(consumed);
	// Within the pause after a while: "av" finds avocado from the start.
	g_now += 2000;
	SendChar(list, 'a');
	g_now += 10;
	SendChar(list, 'v');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{2}));
	// Special keys and Alt are passed on untouched.
	log.Clear();
	SendChar(list, WXK_F5, false, false, &consumed);
	EXPECT_FALSE(consumed);
	SendChar(list, 'b', false, true, &consumed);
	EXPECT_FALSE(consumed);
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{2}));
	// Ctrl+A selects every row.
	SendChar(list, 1, true);
	EXPECT_EQ(list->GetSelectedItemCount(), 5);

	// Deleting rows before the search row moves it back; deleting all
	// forgets it.
	list->SetItemState(-1, 0, wxLIST_STATE_SELECTED);
	// The last unselected row is where the search goes on from.
	g_now += 2000;
	SendChar(list, 'b');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{4}));
	list->DeleteItem(0);
	g_now += 2000;
	SendChar(list, 'b');
	EXPECT_EQ(SelectedRows(list), (std::vector<long>{3}));
	EXPECT_EQ(list->GetItemText(3), wxT("Bravo"));
	list->DeleteAllItems();
	SendChar(list, 'b', false, false, &consumed);
	EXPECT_FALSE(consumed);
}

TEST_F(ListTest, CtrlASelectsEveryRowOfAPlainList)
{
	auto* list = new CVeskListCtrl(frame);
	list->InsertColumn(0, wxT("Name"));
	for (int i = 0; i < 4; ++i) {
		list->InsertItem(i, wxT(""));
	}
	SendChar(list, 1, true);
	EXPECT_EQ(list->GetSelectedItemCount(), 4);
}

// On the display: an owner-drawn list paints its rows through OnDrawItem,
// the rules and the focus rectangle over them, and list-box colour where
// there are no rows; the screenshot is saved as PNG and read back.
TEST_F(ListTest, OwnerDrawnRowsArePaintedWithRulesAndFocusRectangle)
{
	auto* list = new PaintedList(frame, wxLC_HRULES | wxLC_VRULES);
	for (int i = 0; i < 4; ++i) {
		list->InsertItem(i, wxString::Format(wxT("row %d"), i));
	}
	list->SetItemState(2, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	list->SetItemState(1, wxLIST_STATE_FOCUSED, wxLIST_STATE_FOCUSED);
	auto* rows = static_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
	const int lh = rows->GetLineHeight();
	const std::string green = "0,160,0";
	const std::string blue = "0,0,200";
	const std::string red = "255,0,0";
	const std::string rule = Colour(wxSystemSettings::GetColour(wxSYS_COLOUR_3DLIGHT));
	const std::string back = ListBoxColour();
	PaintCounter paints(rows);
	frame->Show();

	Script script;
	script.Add("shown", [&] { return frame->IsShownOnScreen(); }, [&] { list->SetFocus(); });
	script.Add("rows painted with the focus", [&] { return list->drawn >= 4 && list->HasFocus() && !rows->IsDirty(); },
		[&] {
			list->drawn = 0;
			rows->Refresh();
		});
	// The display, not only the toolkit, shows the rows: a busy machine
	// shows them some frames after they were painted.
	script.Add("painted again", [&] { return list->drawn >= 4 && PixelAt(TakeScreenshot(rows), 20, lh / 2) == green; }, [&] {
		const wxBitmap shot = TakeScreenshot(rows);
		const std::string path = SaveScreenshot(shot, "owner-drawn-list");
		wxImage png;
		ASSERT_TRUE(png.LoadFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_PNG));
		EXPECT_EQ(png.GetSize(), rows->GetSize());
		const wxBitmap read(png);
		EXPECT_EQ(PixelAt(read, 20, lh / 2), green);
		EXPECT_EQ(PixelAt(read, 20, lh + lh / 2), blue);
		EXPECT_EQ(PixelAt(read, 20, 2 * lh + lh / 2), red);
		EXPECT_EQ(PixelAt(read, 200, 3 * lh + lh / 2), blue);
		// Below the rows and right of the columns: list-box colour.
		EXPECT_EQ(PixelAt(read, 20, 4 * lh + 20), back);
		EXPECT_EQ(PixelAt(read, 300, lh / 2), back);
		// Rules between rows and at the column edges, over the rows.
		EXPECT_EQ(PixelAt(read, 100, 3 * lh), rule);
		EXPECT_EQ(PixelAt(read, 100, 4 * lh), rule);
		EXPECT_EQ(PixelAt(read, 148, lh / 2), rule);
		EXPECT_EQ(PixelAt(read, 250, 3 * lh + lh / 2), rule);
		// The focus rectangle around the current row.
		EXPECT_EQ(PixelAt(read, 0, lh + lh / 2), "0,0,0");
		EXPECT_EQ(PixelAt(read, 100, 2 * lh - 1), "0,0,0");
		EXPECT_EQ(PixelAt(read, 100, lh), "0,0,0");

		list->Freeze();
		list->drawn = 0;
		paints.count = 0;
		rows->Refresh();
	});
	// Frozen: a paint draws no row.
	script.Add("frozen", [&] { return paints.count > 0; }, [&] {
		EXPECT_EQ(list->drawn, 0);
		list->Thaw();
	});
	script.Add("thawed", [&] { return list->drawn >= 4; }, [] {});
	EXPECT_TRUE(Run(script));
}

// An owner-drawn list that draws nothing shows list-box colour, with the
// rules still drawn; an empty list shows list-box colour only.
TEST_F(ListTest, OwnerDrawnListWithoutDrawingAndEmptyListShowListBoxColour)
{
	auto* sizer = new wxBoxSizer(wxVERTICAL);
	auto* plain = new CVeskListCtrl(frame, wxID_ANY, wxDefaultPosition, wxSize(300, 120),
		wxLC_REPORT | wxLC_OWNERDRAW | wxLC_HRULES);
	plain->InsertColumn(0, wxT("Name"), wxLIST_FORMAT_LEFT, 150);
	plain->InsertItem(0, wxT("one"));
	plain->InsertItem(1, wxT("two"));
	auto* empty = new CVeskListCtrl(frame, wxID_ANY, wxDefaultPosition, wxSize(300, 120), wxLC_REPORT);
	empty->InsertColumn(0, wxT("Name"), wxLIST_FORMAT_LEFT, 150);
	sizer->Add(plain, 1, wxEXPAND);
	sizer->Add(empty, 1, wxEXPAND);
	frame->SetSizer(sizer);
	frame->Layout();
	frame->Show();
	auto* rows = static_cast<VeskExtern::wxListMainWindow*>(plain->GetMainWindow());
	const int lh = rows->GetLineHeight();
	PaintCounter paints(rows);
	PaintCounter emptyPaints(empty->GetMainWindow());
	Script script;
	script.Add("shown", [&] { return frame->IsShownOnScreen() && !rows->IsDirty(); }, [&] {
		paints.count = 0;
		emptyPaints.count = 0;
		plain->Refresh();
		empty->Refresh();
	});
	script.Add("painted", [&] {
		return paints.count > 0 && emptyPaints.count > 0
			&& PixelAt(TakeScreenshot(rows), 20, lh / 2) == ListBoxColour()
			&& PixelAt(TakeScreenshot(empty->GetMainWindow()), 20, 10) == ListBoxColour();
	}, [&] {
		const wxBitmap shot = TakeScreenshot(rows);
		EXPECT_EQ(PixelAt(shot, 20, lh / 2), ListBoxColour());
		EXPECT_EQ(PixelAt(shot, 20, lh), Colour(wxSystemSettings::GetColour(wxSYS_COLOUR_3DLIGHT)));
		const wxBitmap none = TakeScreenshot(empty->GetMainWindow());
		EXPECT_EQ(PixelAt(none, 20, 10), ListBoxColour());
		EXPECT_EQ(PixelAt(none, 100, 40), ListBoxColour());
	});
	EXPECT_TRUE(Run(script));
}

// On the display: the mouse and the keyboard select rows, activate them
// and click the header, with the events of the control.
TEST_F(ListTest, MouseAndKeyboardSelectAndActivateRows)
{
	auto* list = new NamedList(frame, wxT(""));
	list->AddRows({{wxT("alpha"), wxT("4"), wxT("")}, {wxT("beta"), wxT("3"), wxT("")}, {wxT("gamma"), wxT("2"), wxT("")},
		{wxT("delta"), wxT("1"), wxT("")}});
	EXPECT_EQ(list->Names(), (std::vector<wxString>{wxT("alpha"), wxT("beta"), wxT("delta"), wxT("gamma")}));
	EventLog log;
	log.Attach(list);
	auto* rows = static_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
	PaintCounter paints(rows);
	frame->Show();
	const int lh = rows->GetLineHeight();
	auto rowPoint = [&](int row) { return rows->ClientToScreen(wxPoint(30, row * lh + lh / 2)); };
	wxUIActionSimulator sim;

	Script script;
	script.Add("shown", [&] { return frame->IsShownOnScreen() && !rows->IsDirty(); }, [&] {
		sim.MouseMove(rowPoint(1));
		sim.MouseClick();
	});
	script.Add("row 1 clicked", [&] { return log.Count(wxEVT_LIST_ITEM_SELECTED) == 1; }, [&] {
		EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_SELECTED), (std::vector<long>{1}));
		EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_FOCUSED), (std::vector<long>{1}));
		log.Clear();
	});
	script.Add("focused by the click", [&] { return list->HasFocus(); }, [&] { sim.Char(WXK_DOWN); });
	script.Add("moved down", [&] { return log.Count(wxEVT_LIST_ITEM_SELECTED) == 1; }, [&] {
		EXPECT_EQ(log.Rows(wxEVT_LIST_KEY_DOWN), (std::vector<long>{1}));
		EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_DESELECTED), (std::vector<long>{1}));
		EXPECT_EQ(SelectedRows(list), (std::vector<long>{2}));
		EXPECT_EQ(CurrentRow(list), 2);
		log.Clear();
		sim.Char(WXK_DOWN, wxMOD_SHIFT);
	});
	script.Add("extended", [&] { return log.Count(wxEVT_LIST_ITEM_SELECTED) == 1; }, [&] {
		EXPECT_EQ(SelectedRows(list), (std::vector<long>{2, 3}));
		log.Clear();
		sim.Char(WXK_RETURN);
	});
	script.Add("activated", [&] { return log.Count(wxEVT_LIST_ITEM_ACTIVATED) == 1; }, [&] {
		EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_ACTIVATED), (std::vector<long>{3}));
		log.Clear();
		sim.Char('b');
	});
	script.Add("typed", [&] { return log.Count(wxEVT_LIST_ITEM_SELECTED) == 1; }, [&] {
		EXPECT_EQ(SelectedRows(list), (std::vector<long>{1}));
		log.Clear();
		sim.MouseMove(rowPoint(0));
		sim.MouseClick(wxMOUSE_BTN_RIGHT);
	});
	script.Add("right click", [&] { return log.Count(wxEVT_LIST_ITEM_RIGHT_CLICK) == 1 && !log.contextMenus.empty(); },
		[&] {
			EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_RIGHT_CLICK), (std::vector<long>{0}));
			EXPECT_EQ(SelectedRows(list), (std::vector<long>{0}));
			EXPECT_EQ(log.contextMenus.front(), rowPoint(0));
			log.Clear();
			sim.MouseMove(rowPoint(3));
			sim.MouseDblClick();
		});
	script.Add("double click", [&] { return log.Count(wxEVT_LIST_ITEM_ACTIVATED) == 1; }, [&] {
		EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_ACTIVATED), (std::vector<long>{3}));
		log.Clear();
		// The size column's title: sorted by size.
		wxWindow* header = list->GetHeaderWindow();
		sim.MouseMove(header->ClientToScreen(wxPoint(list->GetColumnWidth(0) + 30, header->GetClientSize().y / 2)));
		sim.MouseClick();
	});
	script.Add("header clicked", [&] { return log.Count(wxEVT_LIST_COL_CLICK) == 1; }, [&] {
		EXPECT_EQ(log.Rows(wxEVT_LIST_COL_CLICK), (std::vector<long>{1}));
		EXPECT_EQ(list->SortText(), wxT("1/0 0/0"));
		EXPECT_EQ(list->Names(), (std::vector<wxString>{wxT("delta"), wxT("gamma"), wxT("beta"), wxT("alpha")}));
		// The row activated last (gamma) is still the selected one.
		EXPECT_EQ(SelectedRows(list), (std::vector<long>{1}));
		rows->Refresh();
		paints.count = 0;
	});
	script.Add("repainted", [&] {
		if (paints.count == 0) {
			return false;
		}
		// The selection colour on the display itself (see above).
		const wxPoint origin = rows->ClientToScreen(wxPoint(0, 0)) - list->GetScreenPosition();
		return PixelAt(TakeScreenshot(list), origin.x + 100, origin.y + 1 * lh + lh / 2)
			== Colour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT));
	}, [&] {
		// The whole control, header included, as PNG: the selected row in
		// the focused selection colour, the others in list-box colour.
		const wxBitmap shot = TakeScreenshot(list);
		const std::string path = SaveScreenshot(shot, "report-list");
		wxImage png;
		ASSERT_TRUE(png.LoadFile(wxString::FromUTF8(path.c_str()), wxBITMAP_TYPE_PNG));
		EXPECT_EQ(png.GetSize(), list->GetSize());
		const wxBitmap read(png);
		const wxPoint origin = rows->ClientToScreen(wxPoint(0, 0)) - list->GetScreenPosition();
		EXPECT_GE(origin.y, list->GetHeaderWindow()->GetSize().y);
		const int x = origin.x + 100;
		EXPECT_EQ(PixelAt(read, x, origin.y + 1 * lh + lh / 2), Colour(wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT)));
		EXPECT_EQ(PixelAt(read, x, origin.y + 3 * lh + lh / 2), ListBoxColour());
		EXPECT_EQ(PixelAt(read, x, origin.y + 5 * lh), ListBoxColour());
		// A click below the rows unselects everything.
		sim.MouseMove(rows->ClientToScreen(wxPoint(30, 4 * lh + 30)));
		sim.MouseClick();
	});
	script.Add("unselected", [&] { return list->GetSelectedItemCount() == 0; }, [&] { sim.Char('a', wxMOD_CONTROL); });
	script.Add("all selected by Ctrl+A", [&] { return list->GetSelectedItemCount() == 4; }, [] {});
	EXPECT_TRUE(Run(script));
}

// The column titles never keep the focus: a click on a title (the
// toolkit focuses the window clicked) leaves it with the rows, which stay
// drawn as focused.
TEST_F(ListTest, TheTitlesPassTheFocusOnToTheRows)
{
	auto* list = new CVeskListCtrl(frame, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLC_REPORT);
	list->InsertColumn(0, wxT("Name"), wxLIST_FORMAT_LEFT, 120);
	list->InsertItem(0, wxT("alpha"));
	wxWindow* rows = list->GetMainWindow();
	wxWindow* header = list->GetHeaderWindow();
	ASSERT_NE(header, nullptr);
	bool headerFocused = false;
	header->Bind(wxEVT_SET_FOCUS, [&](wxFocusEvent& event) {
		headerFocused = true;
		event.Skip();
	});
	frame->Show();

	Script script;
	script.Add("shown", [&] { return frame->IsShownOnScreen(); }, [&] { list->SetFocus(); });
	script.Add("rows focused", [&] { return wxWindow::FindFocus() == rows && list->HasFocus(); }, [&] {
		header->SetFocus();
	});
	script.Add("focus back on the rows", [&] { return headerFocused && wxWindow::FindFocus() == rows; }, [&] {
		EXPECT_TRUE(list->HasFocus());
	});
	EXPECT_TRUE(Run(script));
}

// On the display: dragging a column border resizes the column (never below
// 7 pixels) with the drag events; a row scrolled into view is shown; a
// middle click names its row.
TEST_F(ListTest, ColumnBordersDragAndRowsScrollIntoView)
{
	auto* list = new NamedList(frame, wxT(""));
	std::vector<std::vector<wxString>> many;
	for (int i = 0; i < 60; ++i) {
		many.push_back({wxString::Format(wxT("row %02d"), i), wxString::Format(wxT("%d"), i), wxT("")});
	}
	list->AddRows(many);
	std::vector<std::pair<wxEventType, int>> drags;
	for (wxEventType type : {wxEVT_LIST_COL_BEGIN_DRAG, wxEVT_LIST_COL_DRAGGING, wxEVT_LIST_COL_END_DRAG}) {
		list->Bind(wxEventTypeTag<wxListEvent>(type), [&drags, type](wxListEvent& event) {
			drags.push_back({type, event.GetColumn()});
			event.Skip();
		});
	}
	EventLog log;
	log.Attach(list);
	auto* rows = static_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
	wxWindow* header = list->GetHeaderWindow();
	frame->Show();
	const int lh = rows->GetLineHeight();
	wxUIActionSimulator sim;
	const int border = list->GetColumnWidth(0);

	Script script;
	script.Add("shown", [&] { return frame->IsShownOnScreen() && !rows->IsDirty(); }, [&] {
		sim.MouseMove(header->ClientToScreen(wxPoint(border - 1, 5)));
		sim.MouseDown();
		sim.MouseMove(header->ClientToScreen(wxPoint(border + 40, 5)));
	});
	script.Add("dragging", [&] { return list->GetColumnWidth(0) == 120 + 41; }, [&] {
		sim.MouseMove(header->ClientToScreen(wxPoint(2, 5)));
	});
	script.Add("narrowest", [&] { return list->GetColumnWidth(0) == 7; }, [&] { sim.MouseUp(); });
	script.Add("dropped", [&] { return !drags.empty() && drags.back().first == wxEVT_LIST_COL_END_DRAG; }, [&] {
		EXPECT_EQ(drags.front(), (std::pair<wxEventType, int>{wxEVT_LIST_COL_BEGIN_DRAG, 0}));
		EXPECT_GE(drags.size(), 4u);
		for (size_t i = 1; i + 1 < drags.size(); ++i) {
			EXPECT_EQ(drags[i], (std::pair<wxEventType, int>{wxEVT_LIST_COL_DRAGGING, 0}));
		}
		// A drag is no click.
		EXPECT_EQ(log.Count(wxEVT_LIST_COL_CLICK), 0u);
		list->SetColumnWidth(0, 120);

		long from = 0;
		long to = -1;
		rows->GetVisibleLines(from, to);
		EXPECT_EQ(from, 0);
		EXPECT_LT(to, 59);
		EXPECT_TRUE(list->EnsureVisible(59));
		rows->GetVisibleLines(from, to);
		EXPECT_EQ(to, 59);
		EXPECT_GT(from, 0);
		int flags = 0;
		// The row under a point of the row window, scrolled.
		int x = 0;
		int y = 0;
		rows->CalcScrolledPosition(10, 59 * lh + lh / 2, &x, &y);
		EXPECT_LT(y, rows->GetClientSize().y);
		EXPECT_EQ(list->HitTest(wxPoint(x, y), flags), 59);
		EXPECT_EQ(flags, wxLIST_HITTEST_ONITEM);
		EXPECT_TRUE(list->EnsureVisible(3));
		rows->GetVisibleLines(from, to);
		EXPECT_EQ(from, 3);
		EXPECT_EQ(list->HitTest(wxPoint(10, lh / 2), flags), 3);
		sim.MouseMove(rows->ClientToScreen(wxPoint(10, lh + lh / 2)));
		sim.MouseClick(wxMOUSE_BTN_MIDDLE);
	});
	script.Add("middle click", [&] { return log.Count(wxEVT_LIST_ITEM_MIDDLE_CLICK) == 1; }, [&] {
		EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_MIDDLE_CLICK), (std::vector<long>{4}));
	});
	EXPECT_TRUE(Run(script));
}

// The navigation keys as the row window gets them: Home and End move the
// current row, Shift extends from where the selection started, Ctrl moves
// without selecting, Space toggles, Return activates.
TEST_F(ListTest, NavigationKeysMoveTheCurrentRowAndTheSelection)
{
	auto* list = new CVeskListCtrl(frame);
	list->InsertColumn(0, wxT("Name"));
	for (int i = 0; i < 6; ++i) {
		list->InsertItem(i, wxString::Format(wxT("row %d"), i));
	}
	EventLog log;
	log.Attach(list);
	wxWindow* rows = list->GetMainWindow();
	auto press = [&](int key, bool shift = false, bool control = false) {
		wxKeyEvent event(wxEVT_KEY_DOWN);
		event.m_keyCode = key;
		event.SetShiftDown(shift);
		event.SetControlDown(control);
		event.SetEventObject(rows);
		rows->GetEventHandler()->ProcessEvent(event);
	};
	struct Step {
		const char* name;
		int key;
		bool shift, control;
		long current;
		std::vector<long> selected;
	};
	const Step steps[] = {
		{"down from no row", WXK_DOWN, false, false, 0, {0}},
		{"end", WXK_END, false, false, 5, {5}},
		{"shift+up", WXK_UP, true, false, 4, {4, 5}},
		{"shift+up again", WXK_UP, true, false, 3, {3, 4, 5}},
		{"ctrl+home moves only", WXK_HOME, false, true, 0, {3, 4, 5}},
		{"space toggles", WXK_SPACE, false, false, 0, {0, 3, 4, 5}},
		{"space again", WXK_SPACE, false, false, 0, {3, 4, 5}},
		{"down selects alone", WXK_DOWN, false, false, 1, {1}},
		{"home", WXK_HOME, false, false, 0, {0}},
		{"up at the top stays", WXK_UP, false, false, 0, {0}},
	};
	for (const Step& step : steps) {
		SCOPED_TRACE(step.name);
		press(step.key, step.shift, step.control);
		EXPECT_EQ(CurrentRow(list), step.current);
		EXPECT_EQ(SelectedRows(list), step.selected);
	}
	log.Clear();
	press(WXK_RETURN);
	EXPECT_EQ(log.Rows(wxEVT_LIST_ITEM_ACTIVATED), (std::vector<long>{0}));
	EXPECT_EQ(log.Rows(wxEVT_LIST_KEY_DOWN), (std::vector<long>{0}));
}
