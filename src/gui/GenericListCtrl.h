#pragma once

// The report-view list control every list view of the GUI is built on: a
// header window with the column titles over a scrolled row window. It keeps
// the toolkit list control's operations and events that the lists use, and
// adds owner-drawn rows (OnDrawItem, with the wxLC_OWNERDRAW style), the
// row window's focus flag (HasFocus) and buffered painting of the rows.
//
// Only report view is implemented; label editing, virtual mode and the
// icon views are not (no list uses them).
//
// Main thread only.

#include <wx/control.h>
#include <wx/imaglist.h>
#include <wx/listbase.h>
#include <wx/scrolwin.h>

#include <memory>
#include <vector>

// Rows painted by OnDrawItem. The same bit as the toolkit's full-repaint
// window style; the row window carries it too.
constexpr long wxLC_OWNERDRAW = 0x10000;

namespace VeskExtern {

class wxGenericListCtrl;
class wxListHeaderWindow;

// One column: what the mask names of text, image, format and width.
class wxListHeaderData : public wxObject {
public:
	long m_mask = 0;
	wxString m_text;
	int m_image = -1;
	int m_format = wxLIST_FORMAT_LEFT;
	int m_width = 80;
};

// One cell of a row.
struct wxListCellData {
	wxString text;
	int image = -1;
};

// One row: its cells, item data, selection and text colour.
struct wxListRowData {
	std::vector<wxListCellData> cells;
	wxUIntPtr data = 0;
	bool selected = false;
	wxColour textColour;
	// The row's own font; the list's font when not set.
	wxFont font;
};

// The row window.
class wxListMainWindow : public wxScrolledWindow {
public:
	wxListMainWindow(wxGenericListCtrl* owner, wxWindowID id, long style);

	int GetLineHeight() const;
	void SetLineHeightDirty() { m_lineHeight = 0; }
	int GetTotalWidth() const;
	bool IsDirty() const { return m_dirty; }
	void SetDirty();
	void RecalculatePositions();
	// The rows shown now, first and last inclusive; (0, -1) when none.
	void GetVisibleLines(long& from, long& to) const;
	wxRect GetLineRect(long row) const;
	void RefreshLine(long row);

	bool HasFocusFlag() const { return m_hasFocus; }
	void FreezeRows() { ++m_freezeCount; }
	void ThawRows();
	bool IsFrozenRows() const { return m_freezeCount > 0; }

	// Selection and the current row, sending the events.
	void SelectRow(long row, bool on);
	void SetCurrent(long row, bool sendEvent = true);
	long GetCurrent() const { return m_current; }
	void ClearCurrent() { m_current = -1; m_anchor = -1; }
	void SelectOnly(long row);
	void SelectRange(long from, long to);
	void ToggleRow(long row);

	void OnInternalIdle() override;

protected:
	// The freeze count that painting looks at; the toolkit freezes and
	// thaws the row window with the control.
	void DoFreeze() override { FreezeRows(); }
	void DoThaw() override { ThawRows(); }

private:
	friend class wxGenericListCtrl;

	void OnPaint(wxPaintEvent& event);
	void OnEraseBackground(wxEraseEvent& event);
	void OnMouse(wxMouseEvent& event);
	void OnChar(wxKeyEvent& event);
	void OnKeyDown(wxKeyEvent& event);
	void OnKeyUp(wxKeyEvent& event);
	void OnSetFocus(wxFocusEvent& event);
	void OnKillFocus(wxFocusEvent& event);
	void OnScroll(wxScrollWinEvent& event);
	bool ForwardToOwner(wxEvent& event);
	void MoveCurrent(long row, const wxKeyEvent& event);
	void DrawDefaultRow(wxDC& dc, long row, const wxRect& rect);

	wxGenericListCtrl* m_owner;
	mutable int m_lineHeight = 0;
	bool m_dirty = true;
	bool m_hasFocus = false;
	int m_freezeCount = 0;
	long m_current = -1;
	long m_anchor = -1;
	long m_lastClicked = -1;

	wxDECLARE_EVENT_TABLE();
};

// The column titles.
class wxListHeaderWindow : public wxWindow {
public:
	wxListHeaderWindow(wxGenericListCtrl* owner, wxWindowID id);

	int GetHeaderHeight() const;

private:
	void OnPaint(wxPaintEvent& event);
	void OnMouse(wxMouseEvent& event);
	void OnSetFocus(wxFocusEvent& event);
	// The column at a header x (client coordinates), -1 when none; with the
	// border flag when x lies within 3 pixels of the column's right edge.
	int HitColumn(int x, bool* onBorder) const;
	int ScrollOffset() const;
	void SendColumnEvent(wxEventType type, int col, const wxPoint& pos);

	wxGenericListCtrl* m_owner;
	int m_resizing = -1;
	int m_resizeStartX = 0;
	int m_resizeStartWidth = 0;

	wxDECLARE_EVENT_TABLE();
};

class wxGenericListCtrl : public wxControl {
public:
	wxGenericListCtrl() = default;
	wxGenericListCtrl(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
		const wxSize& size = wxDefaultSize, long style = wxLC_REPORT, const wxValidator& validator = wxDefaultValidator,
		const wxString& name = wxT("listctrl"))
	{
		Create(parent, id, pos, size, style, validator, name);
	}
	~wxGenericListCtrl() override;

	bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
		const wxSize& size = wxDefaultSize, long style = wxLC_REPORT, const wxValidator& validator = wxDefaultValidator,
		const wxString& name = wxT("listctrl"));

	// Added virtual operations, in this order.
	virtual void OnDrawItem(long row, wxDC* dc, const wxRect& rect, const wxRect& rectHL, bool highlighted);
	virtual wxColour GetBackgroundColour() const;
	virtual wxColour GetForegroundColour() const;
	bool HasFocus() const override;
	virtual wxString OnGetItemText(long item, long column) const;
	virtual int OnGetItemImage(long item) const;
	virtual int OnGetItemColumnImage(long item, long column) const;
	virtual wxListItemAttr* OnGetItemAttr(long item) const;

	// Columns.
	long InsertColumn(long col, const wxString& heading, int format = wxLIST_FORMAT_LEFT, int width = -1);
	int GetColumnCount() const { return static_cast<int>(m_columns.size()); }
	bool SetColumnWidth(int col, int width);
	int GetColumnWidth(int col) const;
	bool GetColumn(int col, wxListItem& item) const;
	bool SetColumn(int col, const wxListItem& item);

	// Rows.
	long InsertItem(long index, const wxString& label);
	long InsertItem(long index, const wxString& label, int image);
	bool SetItem(long index, int col, const wxString& label, int image = -1);
	bool SetItem(wxListItem& info);
	bool GetItem(wxListItem& info) const;
	wxString GetItemText(long index, int col = 0) const;
	bool SetItemData(long index, wxUIntPtr data);
	wxUIntPtr GetItemData(long index) const;
	bool SetItemState(long index, long state, long mask);
	int GetItemState(long index, long mask) const;
	long GetNextItem(long index, int geometry = wxLIST_NEXT_ALL, int state = wxLIST_STATE_DONTCARE) const;
	int GetItemCount() const { return static_cast<int>(m_rows.size()); }
	int GetSelectedItemCount() const;
	bool DeleteItem(long index);
	bool DeleteAllItems();
	long FindItem(long start, wxUIntPtr data) const;
	long FindItem(long start, const wxString& text, bool partial = false) const;
	bool SortItems(wxListCtrlCompare fn, wxIntPtr data);
	long HitTest(const wxPoint& point, int& flags) const;
	bool EnsureVisible(long index);
	void RefreshItem(long index);
	void SetItemTextColour(long index, const wxColour& colour);
	wxColour GetItemTextColour(long index) const;
	void SetItemFont(long index, const wxFont& font);
	wxFont GetItemFont(long index) const;

	// Image lists.
	void SetImageList(wxImageList* list, int which);
	void AssignImageList(wxImageList* list, int which);
	wxImageList* GetImageList(int which) const;

	// The row window and the header window.
	wxWindow* GetMainWindow() const;
	wxWindow* GetHeaderWindow() const;

	// Window operations forwarded to the row window.
	void Refresh(bool eraseBackground = true, const wxRect* rect = nullptr) override;
	void Update() override;
	void SetFocus() override;
	bool SetFont(const wxFont& font) override;
	bool SetCursor(const wxCursor& cursor) override;
	bool SetBackgroundColour(const wxColour& colour) override;
	bool SetForegroundColour(const wxColour& colour) override;
	void SetWindowStyleFlag(long style) override;
	void SetDropTarget(wxDropTarget* target) override;
	wxDropTarget* GetDropTarget() const override;
	void SetScrollPos(int orient, int pos, bool refresh = true) override;
	int GetScrollPos(int orient) const override;
	bool ShouldInheritColours() const override { return false; }
	wxVisualAttributes GetDefaultAttributes() const override { return GetClassDefaultAttributes(GetWindowVariant()); }
	static wxVisualAttributes GetClassDefaultAttributes(wxWindowVariant variant = wxWINDOW_VARIANT_NORMAL);

	using wxControl::PopupMenu;

protected:
	void DoFreeze() override;
	void DoThaw() override;
	void DoClientToScreen(int* x, int* y) const override;
	void DoScreenToClient(int* x, int* y) const override;
	// The control's own place on the screen (its client coordinates are
	// the row window's).
	void DoGetScreenPosition(int* x, int* y) const override;

private:
	friend class wxListMainWindow;
	friend class wxListHeaderWindow;

	void OnSize(wxSizeEvent& event);
	void LayoutChildren();
	// Builds an event about a row (its index, data, column-0 text) and
	// sends it to the control's handler; true when a handler took it.
	bool SendRowEvent(wxEventType type, long row, const wxPoint& point = wxDefaultPosition);
	void RefreshHeader();
	int ImageWidth(int image) const;
	int TextWidth(const wxString& text) const;

	wxListMainWindow* m_mainWin = nullptr;
	wxListHeaderWindow* m_headerWin = nullptr;
	std::vector<wxListHeaderData> m_columns;
	// Each row on its own, so that inserting or removing one row moves
	// pointers only.
	std::vector<std::unique_ptr<wxListRowData>> m_rows;
	wxImageList* m_imageListNormal = nullptr;
	wxImageList* m_imageListSmall = nullptr;
	wxImageList* m_imageListState = nullptr;
	bool m_ownsImageListNormal = false;
	bool m_ownsImageListSmall = false;
	bool m_ownsImageListState = false;
	int m_headerHeight = 0;

	wxDECLARE_EVENT_TABLE();
};

} // namespace VeskExtern
