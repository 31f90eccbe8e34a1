#pragma once

// The base of every list view: columns with settings names whose widths,
// hidden state and sort order are kept in the configuration under the
// list's table name ("/Pexil/TableOrdering" and "/Pexil/TableWidths" plus
// the name), sorting by a list of sort keys with the list's compare
// callback, sort arrows in the header, a header menu that hides and shows
// columns, type-to-search, Ctrl+A, and helpers for sorted insertion and
// selection.
//
// A subclass sets its table name, inserts its columns with settings names,
// sets its sort callback, gives GetTTSText when it is owner drawn, and
// calls RestoreColumnSettings once at the end of its constructor. The
// settings are written when the list is destroyed.
//
// Main thread only.

#include "gui/GenericListCtrl.h"

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

class wxMenu;

// The sort-order word: column position in the low 12 bits and two flags.
enum ListSortOrder : unsigned {
	SortColumnMask = 0xfff,
	SortDescending = 0x1000,
	SortAlternate = 0x2000
};

// Menu identifiers of the column menu: one per column, for the first 15.
enum {
	MP_LISTCOL_1 = 6061,
	MP_LISTCOL_15 = 6075
};

// The whole text as a signed decimal; 0 when it is empty or not entirely a
// number.
long TextToLong(const wxString& text);

class CVeskListCtrl : public VeskExtern::wxGenericListCtrl {
public:
	// Compares two rows' item data under a sort-order word; negative when
	// the first goes before the second.
	typedef int (*ListSortFunc)(wxUIntPtr data1, wxUIntPtr data2, long sortOrder);

	CVeskListCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
		const wxSize& size = wxDefaultSize, long style = wxLC_REPORT, const wxValidator& validator = wxDefaultValidator,
		const wxString& name = wxT("veskListCtrl"));
	~CVeskListCtrl() override;

	// Added virtual operations, in this order.
	virtual void StoreColumnSettings();
	virtual void RestoreColumnSettings();
	virtual void ResortItems();
	virtual bool AllowsAlternateSort(int column) const;
	// The text type-to-search matches for a row.
	virtual wxString GetTTSText(unsigned row) const;
	virtual wxString GetLegacyColumnOrder() const;
	// Makes the column the primary sort key; throws CInvalidParamsEx for a
	// column beyond the columns or for flags besides the two sort flags.
	virtual void SetSortOrder(unsigned column, unsigned order);

	// Inserts a column; a non-empty settings name makes its width and sort
	// order kept in the configuration.
	long InsertColumn(long position, const wxString& heading, int format, int width, const wxString& settingsName);
	using VeskExtern::wxGenericListCtrl::InsertColumn;

	wxString GetColumnSettingsName(int position) const;
	int FindColumnByName(const wxString& name) const;

	void SetTableName(const wxString& name) { m_tableName = name; }
	const wxString& GetTableName() const { return m_tableName; }
	void SetSortFunc(ListSortFunc func) { m_sortFunc = func; }
	ListSortFunc GetSortFunc() const { return m_sortFunc; }

	// The sort keys, primary first: (column, flags).
	struct SortKey {
		unsigned column;
		unsigned order;
	};
	const std::list<SortKey>& GetSortKeys() const { return m_sortKeys; }

	// The row a new row with this item data goes to in a sorted list: after
	// the rows that compare equal; the row count without a sort callback.
	long FindSortedInsertRow(wxUIntPtr data) const;
	int CompareRows(wxUIntPtr data1, wxUIntPtr data2) const;
	bool IsRowInOrder(long row) const;
	std::vector<wxUIntPtr> CollectSelectedData() const;
	void UnselectAll();
	// The event's row, made the only selected row when it was not selected.
	long SelectClickedRow(const wxListEvent& event);
	void SetHeaderImage(int column, int image);
	// The column menu: a check item per column (the first 15), checked when
	// the column is shown.
	std::unique_ptr<wxMenu> BuildColumnMenu() const;

	// The millisecond clock of type-to-search (low 32 bits); tests set their
	// own.
	typedef uint32_t (*TickSource)();
	static void SetTickSource(TickSource source);

	// The shared 16x16 sort arrows: index 2 * alternate + (descending ? 0 : 1).
	static wxImageList* SortArrows();

	// Draws a cell's text for an owner-drawn row: at the cell's top left,
	// cut off at its edges, in the DC's font and text colour, leaving the
	// DC's clipping as it was. Where the DC draws through a graphics
	// context the text goes straight to it: the DC's own text call also
	// measures every text for the DC's bounding box, a third of the time
	// of a full repaint of a list with many text cells.
	//
	// The texts are laid out once and kept between repaints (see
	// gui/CellTextCache.h), which leaves a repaint the drawing of the
	// glyphs.
	static void DrawCellText(wxDC& dc, const wxString& text, const wxRect& cell);
	// The same with the text's top left at a point of its own, still cut
	// off at the cell's edges.
	static void DrawCellText(wxDC& dc, const wxString& text, const wxRect& cell, const wxPoint& at);

protected:
	int MapLegacyColumn(int n) const;
	void RestoreLegacyColumnSettings(const wxString& ordering, const wxString& widths);

	void SortByClickedColumn(wxListEvent& event);
	void ShowColumnMenu(wxListEvent& event);
	void ToggleColumn(wxCommandEvent& event);
	void OnSelectionEvent(wxListEvent& event);
	void OnRowDeleted(wxListEvent& event);
	void OnAllRowsDeleted(wxListEvent& event);
	void HandleTypedCharacter(wxKeyEvent& event);
	void OnMouseWheel(wxMouseEvent& event);

private:
	struct ColumnName {
		int position;
		int defaultWidth;
		wxString name;
	};

	static int SortIndex(unsigned order);
	static int wxCALLBACK SortProc(wxIntPtr data1, wxIntPtr data2, wxIntPtr context);
	bool TypeToSearch(wxKeyEvent& event, wxChar typed);

	wxString m_tableName;
	ListSortFunc m_sortFunc = nullptr;
	std::list<SortKey> m_sortKeys;
	std::vector<ColumnName> m_columnNames;
	std::vector<int> m_hiddenWidths;
	wxString m_ttsText;
	uint32_t m_ttsTime = 0;
	long m_ttsRow = -1;
	bool m_isSorting = false;

	wxDECLARE_EVENT_TABLE();
};
