/*
 * Implements a list control out of two child windows: a scrolled window that paints the rows and
 * takes mouse and keyboard, and a header window that paints titles and resizes columns. The
 * control owns the data, rows as heap records and columns by value, and the children read it
 * through their owner pointer. Changes to rows or columns mark the row window dirty, and scroll
 * sizes are worked out once at idle time, or earlier by code that needs exact positions. Input
 * goes first to the handlers of the control and only then to the built-in behaviour, which reports
 * back through list events. Current row, anchor and last clicked row are kept as indexes, so
 * inserting, deleting and sorting must adjust or clear them.
 */
#include "gui/GenericListCtrl.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>
#include <wx/renderer.h>
#include <wx/settings.h>

#include <algorithm>
#include <cstdlib>

namespace VeskExtern {

namespace {

// Horizontal scroll step of the row window, in pixels.
const int ScrollUnitX = 15;
// Column borders can be grabbed this close, in the top part of the header.
const int BorderGrab = 3;
const int BorderGrabHeight = 22;
// The limit holds only for dragging in the header; SetColumnWidth accepts smaller widths, and a
// column of width 0 is left out of the painting.
const int MinDraggedWidth = 7;

// The border belongs to the outer control, so the row window drops those bits and gains both
// scroll bars; otherwise a second border would be drawn inside the first.
long RowStyle(long style)
{
	return (style & ~wxBORDER_MASK) | wxHSCROLL | wxVSCROLL;
}

} // namespace

// ---------------------------------------------------------------------------
// The row window

wxBEGIN_EVENT_TABLE(wxListMainWindow, wxScrolledWindow)
	EVT_PAINT(wxListMainWindow::OnPaint)
	EVT_ERASE_BACKGROUND(wxListMainWindow::OnEraseBackground)
	EVT_MOUSE_EVENTS(wxListMainWindow::OnMouse)
	EVT_CHAR(wxListMainWindow::OnChar)
	EVT_KEY_DOWN(wxListMainWindow::OnKeyDown)
	EVT_KEY_UP(wxListMainWindow::OnKeyUp)
	EVT_SET_FOCUS(wxListMainWindow::OnSetFocus)
	EVT_KILL_FOCUS(wxListMainWindow::OnKillFocus)
	EVT_SCROLLWIN(wxListMainWindow::OnScroll)
wxEND_EVENT_TABLE()

wxListMainWindow::wxListMainWindow(wxGenericListCtrl* owner, wxWindowID id, long style)
	: m_owner(owner)
{
	// Painting is left wholly to OnPaint, and wxAutoBufferedPaintDC expects this background style.
	SetBackgroundStyle(wxBG_STYLE_PAINT);
	Create(owner, id, wxDefaultPosition, wxDefaultSize, RowStyle(style) | wxWANTS_CHARS, wxT("listctrlmainwindow"));
	// The 20 is provisional: RecalculatePositions replaces it with the real line height.
	SetScrollRate(ScrollUnitX, 20);
}

// Measured on first use and cached, with 0 meaning not measured yet. The taller of text and first
// small image counts, plus 4 pixels: text of 16 with an icon of 20 gives 24. A change of font or
// small image list must reset the cache through SetLineHeightDirty.
int wxListMainWindow::GetLineHeight() const
{
	if (m_lineHeight == 0) {
		int w = 0;
		int h = 0;
		GetTextExtent(wxT("H"), &w, &h);
		wxImageList* small = m_owner->GetImageList(wxIMAGE_LIST_SMALL);
		if (small && small->GetImageCount() > 0) {
			int iw = 0;
			int ih = 0;
			small->GetSize(0, iw, ih);
			h = std::max(h, ih);
		}
		m_lineHeight = h + 4;
	}
	return m_lineHeight;
}

int wxListMainWindow::GetTotalWidth() const
{
	int total = 0;
	for (const wxListHeaderData& col : m_owner->m_columns) {
		total += col.m_width;
	}
	return total;
}

// Only sets a flag, so that filling a list with a thousand rows costs one recalculation at the
// next idle instead of a thousand.
void wxListMainWindow::SetDirty()
{
	m_dirty = true;
}

void wxListMainWindow::RecalculatePositions()
{
	m_dirty = false;
	const int lh = GetLineHeight();
	// The vertical scroll unit is one line, so scroll positions count rows. EnsureVisible relies
	// on this when it passes a row number to Scroll.
	SetScrollRate(ScrollUnitX, lh);
	SetVirtualSize(GetTotalWidth(), lh * m_owner->GetItemCount());
	Refresh(false);
	m_owner->RefreshHeader();
}

void wxListMainWindow::OnInternalIdle()
{
	wxScrolledWindow::OnInternalIdle();
	if (m_dirty) {
		RecalculatePositions();
	}
}

// Gives the first and last row on view, both inclusive and clamped to the rows there are. With
// lines of 20, a scroll offset of 40 and a height of 100 the result is 2 to 6. An empty list gives
// 0 to -1, so a loop over the range does nothing.
void wxListMainWindow::GetVisibleLines(long& from, long& to) const
{
	const long count = m_owner->GetItemCount();
	if (count == 0) {
		from = 0;
		to = -1;
		return;
	}
	const int lh = GetLineHeight();
	int x = 0;
	int y = 0;
	CalcUnscrolledPosition(0, 0, &x, &y);
	const int height = GetClientSize().y;
	from = std::min<long>(y / lh, count - 1);
	to = std::min<long>((y + std::max(height, 1) - 1) / lh, count - 1);
}

// In unscrolled coordinates; callers must convert with CalcScrolledPosition before they compare it
// with the window or its update region.
wxRect wxListMainWindow::GetLineRect(long row) const
{
	const int lh = GetLineHeight();
	return wxRect(0, static_cast<int>(row) * lh, GetTotalWidth(), lh);
}

// Does nothing while the layout is dirty, since the recalculation repaints the whole window
// anyway, nor for rows out of view or out of range. Callers can therefore pass -1 without a check.
void wxListMainWindow::RefreshLine(long row)
{
	if (row < 0 || row >= m_owner->GetItemCount() || m_dirty) {
		return;
	}
	long from = 0;
	long to = -1;
	GetVisibleLines(from, to);
	if (row < from || row > to) {
		return;
	}
	wxRect rect = GetLineRect(row);
	// The rules run across the full client width, beyond the last column, so the repainted strip
	// must be at least that wide.
	rect.width = std::max(rect.width, GetVirtualSize().x);
	rect.width = std::max(rect.width, GetClientSize().x);
	CalcScrolledPosition(rect.x, rect.y, &rect.x, &rect.y);
	// The rules lie on the row's edges.
	rect.Inflate(0, 1);
	RefreshRect(rect, false);
}

// Only the thaw that brings the count back to zero repaints; a surplus thaw is ignored and cannot
// push the count below zero.
void wxListMainWindow::ThawRows()
{
	if (m_freezeCount > 0 && --m_freezeCount == 0) {
		Refresh(false);
	}
}

// With rows present the erase event is swallowed, because OnPaint fills the background itself and
// a separate erase would flicker.
void wxListMainWindow::OnEraseBackground(wxEraseEvent& event)
{
	if (m_owner->GetItemCount() == 0) {
		event.Skip();
	}
}

void wxListMainWindow::OnPaint(wxPaintEvent&)
{
	wxAutoBufferedPaintDC dc(this);
	dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX)));
	dc.Clear();
	// While frozen or dirty only the background is painted, since row positions may not match the
	// scroll range. The repaint that ends either state draws the rows.
	if (m_freezeCount > 0 || m_dirty) {
		return;
	}
	PrepareDC(dc);
	const long count = m_owner->GetItemCount();
	if (count == 0) {
		return;
	}
	dc.SetFont(GetFont());

	long from = 0;
	long to = -1;
	GetVisibleLines(from, to);
	const wxRegion& update = GetUpdateRegion();
	const bool ownerDraw = (m_owner->GetWindowStyleFlag() & wxLC_OWNERDRAW) != 0;
	for (long row = from; row <= to; ++row) {
		const wxRect rect = GetLineRect(row);
		// The update region is in window coordinates while drawing uses scrolled ones, so a
		// converted copy is tested and the original is drawn.
		wxRect device = rect;
		CalcScrolledPosition(rect.x, rect.y, &device.x, &device.y);
		if (update.Contains(device) == wxOutRegion) {
			continue;
		}
		if (ownerDraw) {
			m_owner->OnDrawItem(row, &dc, rect, rect, m_owner->m_rows[row]->selected);
		} else {
			DrawDefaultRow(dc, row, rect);
		}
	}

	const int lh = GetLineHeight();
	const long style = m_owner->GetWindowStyleFlag();
	wxPen rule(wxSystemSettings::GetColour(wxSYS_COLOUR_3DLIGHT), 1, wxPENSTYLE_SOLID);
	if (style & wxLC_HRULES) {
		dc.SetPen(rule);
		int x0 = 0;
		int y0 = 0;
		CalcUnscrolledPosition(0, 0, &x0, &y0);
		const int x1 = x0 + GetClientSize().x;
		// Rule i is the top edge of row i, and row 0 gets none. With five rows all in view the
		// loop draws above rows 1 to 4, and the line after it closes the list below row 4.
		for (long i = std::max<long>(from, 1); i <= to; ++i) {
			dc.DrawLine(x0, static_cast<int>(i) * lh, x1, static_cast<int>(i) * lh);
		}
		if (to == count - 1) {
			dc.DrawLine(x0, static_cast<int>(to + 1) * lh, x1, static_cast<int>(to + 1) * lh);
		}
	}
	if (style & wxLC_VRULES) {
		dc.SetPen(rule);
		const int top = static_cast<int>(from) * lh - 1;
		const int bottom = static_cast<int>(to + 1) * lh;
		int x = 0;
		const int cols = m_owner->GetColumnCount();
		for (int col = 0; col < cols; ++col) {
			x += m_owner->GetColumnWidth(col);
			// Inner rules sit two pixels left of the column's end, inside the gap that
			// DrawDefaultRow keeps free at the right of a cell; the last rule lies on the end
			// itself.
			const int at = (col + 1 < cols) ? x - 2 : x;
			dc.DrawLine(at, top, at, bottom);
		}
	}
	// Drawn last so that neither row contents nor rules cover the focus frame.
	if (m_current >= 0 && m_current < count && m_hasFocus) {
		dc.SetPen(*wxBLACK_PEN);
		dc.SetBrush(*wxTRANSPARENT_BRUSH);
		dc.DrawRectangle(GetLineRect(m_current));
	}
}

// Paints one row from its record: background when selected, then for each column an icon and
// shortened text. A row's own colour applies only while it is unselected, whereas its own font
// applies in both states.
void wxListMainWindow::DrawDefaultRow(wxDC& dc, long row, const wxRect& rect)
{
	const wxListRowData& data = *m_owner->m_rows[row];
	wxColour text;
	if (data.selected) {
		const wxColour back = wxSystemSettings::GetColour(m_hasFocus ? wxSYS_COLOUR_HIGHLIGHT : wxSYS_COLOUR_BTNSHADOW);
		dc.SetBrush(wxBrush(back));
		dc.SetPen(*wxTRANSPARENT_PEN);
		dc.DrawRectangle(rect);
		text = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
	} else {
		text = data.textColour.IsOk() ? data.textColour : wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT);
	}
	dc.SetTextForeground(text);
	dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
	const wxFont listFont = dc.GetFont();
	if (data.font.IsOk()) {
		dc.SetFont(data.font);
	}
	wxImageList* small = m_owner->GetImageList(wxIMAGE_LIST_SMALL);
	int x = rect.x;
	for (int col = 0; col < m_owner->GetColumnCount(); ++col) {
		const int width = m_owner->m_columns[col].m_width;
		if (width <= 0) {
			continue;
		}
		// Lives for one pass of the loop, so each cell is clipped to its own column and the
		// clipping is lifted before the next one.
		wxDCClipper clip(dc, wxRect(x, rect.y, width, rect.height));
		int textX = x + 2;
		if (col < static_cast<int>(data.cells.size())) {
			const wxListCellData& cell = data.cells[col];
			if (cell.image >= 0 && small && cell.image < small->GetImageCount()) {
				int iw = 0;
				int ih = 0;
				small->GetSize(cell.image, iw, ih);
				small->Draw(cell.image, dc, textX, rect.y + (rect.height - ih) / 2, wxIMAGELIST_DRAW_TRANSPARENT);
				textX += iw + 5;
			}
			// The text gets what is left of the cell after the icon and a 4 pixel margin. In a
			// column of 100 starting at 0 that is 94 pixels without an icon, or 73 with one of 16,
			// as the text then starts at 23.
			const wxString shown =
				wxControl::Ellipsize(cell.text, dc, wxELLIPSIZE_END, std::max(0, x + width - 4 - textX));
			int tw = 0;
			int th = 0;
			dc.GetTextExtent(shown, &tw, &th);
			const int format = m_owner->m_columns[col].m_format;
			int at = textX;
			if (format == wxLIST_FORMAT_RIGHT) {
				// The lower bound keeps right-aligned text from sliding left over the icon; the
				// centred case does the same.
				at = std::max(textX, x + width - 4 - tw);
			} else if (format == wxLIST_FORMAT_CENTRE) {
				at = std::max(textX, x + (width - tw) / 2);
			}
			dc.DrawText(shown, at, rect.y + (rect.height - th) / 2);
		}
		x += width;
	}
	// The device context is shared by the rows, so a row's own font must not carry over to the
	// next.
	dc.SetFont(listFont);
}

// Sends a copy that names the control as its source, leaving the original free for the row window.
// True means a handler on the control consumed it, and the callers then drop their own handling; a
// handler that wants the built-in behaviour as well must call Skip. Mouse positions stay in row
// window coordinates.
bool wxListMainWindow::ForwardToOwner(wxEvent& event)
{
	std::unique_ptr<wxEvent> copy(event.Clone());
	copy->SetEventObject(m_owner);
	copy->SetId(m_owner->GetId());
	return m_owner->GetEventHandler()->ProcessEvent(*copy);
}

// Reports real changes only, so selecting a selected row sends no event. The event is processed
// before the method returns and its handler may alter the list, so the row record is not touched
// after it.
void wxListMainWindow::SelectRow(long row, bool on)
{
	if (row < 0 || row >= m_owner->GetItemCount()) {
		return;
	}
	wxListRowData& data = *m_owner->m_rows[row];
	if (data.selected == on) {
		return;
	}
	data.selected = on;
	RefreshLine(row);
	m_owner->SendRowEvent(on ? wxEVT_LIST_ITEM_SELECTED : wxEVT_LIST_ITEM_DESELECTED, row);
}

// Moves the focus row without touching the selection; -1 means none. The old row is repainted to
// remove its frame. The focus event goes out even if the row was current already.
void wxListMainWindow::SetCurrent(long row, bool sendEvent)
{
	const long old = m_current;
	m_current = row;
	if (old != row) {
		RefreshLine(old);
	}
	RefreshLine(row);
	if (sendEvent && row >= 0) {
		m_owner->SendRowEvent(wxEVT_LIST_ITEM_FOCUSED, row);
	}
}

// The others are deselected first, so handlers see the deselections before the selection. The
// count is read again on each pass because those handlers may remove rows.
void wxListMainWindow::SelectOnly(long row)
{
	for (long i = 0; i < m_owner->GetItemCount(); ++i) {
		if (i != row) {
			SelectRow(i, false);
		}
	}
	SelectRow(row, true);
}

// Both ends are included and may come in either order. Rows outside the range lose their
// selection.
void wxListMainWindow::SelectRange(long from, long to)
{
	if (from > to) {
		std::swap(from, to);
	}
	for (long i = 0; i < m_owner->GetItemCount(); ++i) {
		SelectRow(i, i >= from && i <= to);
	}
}

void wxListMainWindow::ToggleRow(long row)
{
	if (row >= 0 && row < m_owner->GetItemCount()) {
		SelectRow(row, !m_owner->m_rows[row]->selected);
	}
}

void wxListMainWindow::OnMouse(wxMouseEvent& event)
{
	if (ForwardToOwner(event)) {
		return;
	}
	// Wheel, motion and the rest go on to the scrolling; the clicks are
	// this window's (an unhandled right click would become a second
	// context-menu event).
	if (!event.ButtonDown() && !event.ButtonDClick()) {
		event.Skip();
	}
	// HitTest depends on the scroll offset, so a pending layout has to be done before the click is
	// matched to a row.
	if (m_dirty) {
		RecalculatePositions();
	}
	int flags = 0;
	const long row = m_owner->HitTest(event.GetPosition(), flags);
	if (event.LeftDown() || event.RightDown() || event.MiddleDown()) {
		SetFocus();
	}
	if (event.LeftDown()) {
		// Remembered for the drag start and the double click below; a press on empty space stores
		// -1, which rules both out.
		m_lastClicked = row;
		if (row < 0) {
			// A plain click on empty space clears the selection; with Ctrl held it is kept. The
			// current row stays in both cases.
			if (!event.ControlDown()) {
				for (long i = 0; i < m_owner->GetItemCount(); ++i) {
					SelectRow(i, false);
				}
			}
			return;
		}
		if (event.ControlDown()) {
			ToggleRow(row);
			m_anchor = row;
		} else if (event.ShiftDown() && m_current >= 0) {
			// The anchor does not move here, so repeated Shift clicks pivot on the same row: with
			// anchor 3, a click on 7 selects 3 to 7 and a following one on 1 selects 1 to 3.
			SelectRange(m_anchor >= 0 ? m_anchor : m_current, row);
		} else {
			SelectOnly(row);
			m_anchor = row;
		}
		SetCurrent(row);
	} else if (event.LeftDClick()) {
		// Activates only if the first press of the double click hit the same row, so a list that
		// moved between the presses does not open the wrong one.
		if (row >= 0 && row == m_lastClicked) {
			m_owner->SendRowEvent(wxEVT_LIST_ITEM_ACTIVATED, row);
		}
	} else if (event.RightDown()) {
		if (row >= 0 && !m_owner->m_rows[row]->selected) {
			SelectOnly(row);
			m_anchor = row;
			SetCurrent(row);
		}
		// Sent with row -1 for empty space too, so a menu for the bare list is possible. The
		// context-menu event that follows carries screen coordinates, as wxWidgets defines it,
		// unlike the list event.
		m_owner->SendRowEvent(wxEVT_LIST_ITEM_RIGHT_CLICK, row, event.GetPosition());
		wxContextMenuEvent menu(wxEVT_CONTEXT_MENU, m_owner->GetId(), ClientToScreen(event.GetPosition()));
		menu.SetEventObject(m_owner);
		m_owner->GetEventHandler()->ProcessEvent(menu);
	} else if (event.MiddleDown()) {
		if (row >= 0) {
			m_owner->SendRowEvent(wxEVT_LIST_ITEM_MIDDLE_CLICK, row, event.GetPosition());
		}
	} else if (event.Dragging() && m_lastClicked >= 0 && (event.LeftIsDown() || event.RightIsDown())) {
		m_owner->SendRowEvent(event.LeftIsDown() ? wxEVT_LIST_BEGIN_DRAG : wxEVT_LIST_BEGIN_RDRAG, m_lastClicked,
			event.GetPosition());
		// One drag start per press.
		m_lastClicked = -1;
	}
}

// Clamps the target to the list, so callers may overshoot: PageDown from row 8 of 10 ends on row
// 9. Plain keys select the target, Shift extends from the anchor, and Ctrl moves only the focus.
// The list must not be empty.
void wxListMainWindow::MoveCurrent(long row, const wxKeyEvent& event)
{
	const long count = m_owner->GetItemCount();
	row = std::max<long>(0, std::min<long>(row, count - 1));
	if (event.ShiftDown()) {
		SelectRange(m_anchor >= 0 ? m_anchor : (m_current >= 0 ? m_current : row), row);
		// Without an anchor the row left behind becomes it, which must happen before SetCurrent
		// overwrites m_current. The next Shift step then extends the same range.
		if (m_anchor < 0) {
			m_anchor = m_current >= 0 ? m_current : row;
		}
	} else if (!event.ControlDown()) {
		SelectOnly(row);
		m_anchor = row;
	}
	SetCurrent(row);
	m_owner->EnsureVisible(row);
}

// Handlers on the control see the raw key first and can consume it. The list key event that
// follows is informative: its result is ignored and the built-in key handling goes on.
void wxListMainWindow::OnKeyDown(wxKeyEvent& event)
{
	if (ForwardToOwner(event)) {
		return;
	}
	const int key = event.GetKeyCode();
	{
		wxListEvent le(wxEVT_LIST_KEY_DOWN, m_owner->GetId());
		le.SetEventObject(m_owner);
		le.m_code = key;
		le.m_itemIndex = m_current;
		if (m_current >= 0) {
			le.m_item.m_itemId = m_current;
			le.m_item.m_data = m_owner->GetItemData(m_current);
		}
		m_owner->GetEventHandler()->ProcessEvent(le);
	}
	// The window asks for all keys with wxWANTS_CHARS, so Tab arrives here and has to be turned
	// into navigation by hand, or the focus could not leave the list by keyboard.
	if (key == WXK_TAB) {
		m_owner->Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
		return;
	}
	const long count = m_owner->GetItemCount();
	if (count == 0) {
		event.Skip();
		return;
	}
	if (m_dirty) {
		RecalculatePositions();
	}
	// One row less than fits, so a row of context stays on view, but at least 1: a height of 200
	// with lines of 20 moves by 9.
	const long page = std::max(1, GetClientSize().y / GetLineHeight() - 1);
	switch (key) {
	case WXK_UP:
	case WXK_NUMPAD_UP:
		MoveCurrent(m_current < 0 ? 0 : m_current - 1, event);
		break;
	case WXK_DOWN:
	case WXK_NUMPAD_DOWN:
		MoveCurrent(m_current < 0 ? 0 : m_current + 1, event);
		break;
	case WXK_HOME:
	case WXK_NUMPAD_HOME:
		MoveCurrent(0, event);
		break;
	case WXK_END:
	case WXK_NUMPAD_END:
		MoveCurrent(count - 1, event);
		break;
	case WXK_PAGEUP:
	case WXK_NUMPAD_PAGEUP:
		MoveCurrent(m_current < 0 ? 0 : m_current - page, event);
		break;
	case WXK_PAGEDOWN:
	case WXK_NUMPAD_PAGEDOWN:
		MoveCurrent(m_current < 0 ? 0 : m_current + page, event);
		break;
	case WXK_SPACE:
		if (m_current >= 0) {
			// In a single-selection list Space activates the current row, as Enter does; otherwise
			// it toggles the row's selection.
			if (m_owner->GetWindowStyleFlag() & wxLC_SINGLE_SEL) {
				m_owner->SendRowEvent(wxEVT_LIST_ITEM_ACTIVATED, m_current);
			} else {
				ToggleRow(m_current);
			}
		}
		break;
	case WXK_RETURN:
	case WXK_NUMPAD_ENTER:
		if (m_current >= 0) {
			m_owner->SendRowEvent(wxEVT_LIST_ITEM_ACTIVATED, m_current);
		}
		break;
	default:
		// Becomes a character event.
		event.Skip();
		break;
	}
}

void wxListMainWindow::OnChar(wxKeyEvent& event)
{
	if (ForwardToOwner(event)) {
		return;
	}
	event.Skip();
}

void wxListMainWindow::OnKeyUp(wxKeyEvent& event)
{
	if (ForwardToOwner(event)) {
		return;
	}
	event.Skip();
}

// The flag decides the selection colour and the focus frame, and HasFocus reports it. A handler on
// the control that consumes the event leaves the flag unchanged, so such handlers should Skip.
void wxListMainWindow::OnSetFocus(wxFocusEvent& event)
{
	if (ForwardToOwner(event)) {
		return;
	}
	m_hasFocus = true;
	Refresh(false);
	event.Skip();
}

void wxListMainWindow::OnKillFocus(wxFocusEvent& event)
{
	if (ForwardToOwner(event)) {
		return;
	}
	m_hasFocus = false;
	Refresh(false);
	event.Skip();
}

void wxListMainWindow::OnScroll(wxScrollWinEvent& event)
{
	// The scrolling itself is the scroll helper's; the header follows
	// horizontal moves.
	event.Skip();
	if (event.GetOrientation() == wxHORIZONTAL) {
		// Put off until this event is finished, because the header reads the scroll offset and the
		// scrolling happens only after this handler returns.
		CallAfter([owner = m_owner]() { owner->RefreshHeader(); });
	}
}

// ---------------------------------------------------------------------------
// The header window

wxBEGIN_EVENT_TABLE(wxListHeaderWindow, wxWindow)
	EVT_PAINT(wxListHeaderWindow::OnPaint)
	EVT_MOUSE_EVENTS(wxListHeaderWindow::OnMouse)
	EVT_SET_FOCUS(wxListHeaderWindow::OnSetFocus)
wxEND_EVENT_TABLE()

wxListHeaderWindow::wxListHeaderWindow(wxGenericListCtrl* owner, wxWindowID id)
	: m_owner(owner)
{
	SetBackgroundStyle(wxBG_STYLE_PAINT);
	Create(owner, id, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE, wxT("wxlistctrlcolumntitles"));
}

// Adds the descent and 4 pixels to the measured height: an extent of 16 with a descent of 4 gives
// 24. The result depends on the font, so the control asks again after each font change.
int wxListHeaderWindow::GetHeaderHeight() const
{
	int w = 0;
	int h = 0;
	int descent = 0;
	GetTextExtent(wxT("Hg"), &w, &h, &descent);
	return h + descent + 4;
}

// The header does not scroll by itself; it takes the horizontal offset from the row window so that
// titles stay above their columns.
int wxListHeaderWindow::ScrollOffset() const
{
	int x = 0;
	int y = 0;
	m_owner->m_mainWin->CalcUnscrolledPosition(0, 0, &x, &y);
	return x;
}

// The border test comes first, so a point just right of a border still belongs to the column that
// ends there. With widths 100 and 80, x 102 gives column 0 on its border and x 104 gives column 1.
// Past the last column the result is -1.
int wxListHeaderWindow::HitColumn(int x, bool* onBorder) const
{
	*onBorder = false;
	x += ScrollOffset();
	int right = 0;
	for (int col = 0; col < m_owner->GetColumnCount(); ++col) {
		const int left = right;
		right += m_owner->m_columns[col].m_width;
		if (std::abs(x - right) <= BorderGrab) {
			*onBorder = true;
			return col;
		}
		if (x >= left && x < right) {
			return col;
		}
	}
	return -1;
}

void wxListHeaderWindow::OnPaint(wxPaintEvent&)
{
	wxAutoBufferedPaintDC dc(this);
	dc.SetBackground(wxBrush(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE)));
	dc.Clear();
	dc.SetFont(GetFont());
	dc.SetTextForeground(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNTEXT));
	dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
	const int height = GetClientSize().y;
	// Starts left of the window by the scroll offset, so columns scrolled out are drawn outside
	// the visible area and the rest line up with the rows.
	int x = -ScrollOffset();
	wxImageList* small = m_owner->GetImageList(wxIMAGE_LIST_SMALL);
	for (int col = 0; col < m_owner->GetColumnCount(); ++col) {
		const wxListHeaderData& data = m_owner->m_columns[col];
		const int width = data.m_width;
		if (width <= 0) {
			continue;
		}
		const wxRect rect(x, 0, width, height);
		wxRendererNative::Get().DrawHeaderButton(this, dc, rect, 0);
		wxDCClipper clip(dc, rect);
		int tw = 0;
		int th = 0;
		dc.GetTextExtent(data.m_text, &tw, &th);
		const int textX = x + 4;
		dc.DrawText(data.m_text, textX, (height - th) / 2);
		if (data.m_image >= 0 && small && data.m_image < small->GetImageCount()) {
			int iw = 0;
			int ih = 0;
			small->GetSize(data.m_image, iw, ih);
			small->Draw(data.m_image, dc, textX + tw + 2, (height - ih) / 2, wxIMAGELIST_DRAW_TRANSPARENT);
		}
		x += width;
	}
}

// Accepts column -1, as a right click beyond the last title sends it; the event then carries no
// width or title.
void wxListHeaderWindow::SendColumnEvent(wxEventType type, int col, const wxPoint& pos)
{
	wxListEvent le(type, m_owner->GetId());
	le.SetEventObject(m_owner);
	le.m_col = col;
	le.m_pointDrag = pos;
	le.m_item.m_col = col;
	if (col >= 0 && col < m_owner->GetColumnCount()) {
		le.m_item.m_width = m_owner->m_columns[col].m_width;
		le.m_item.m_text = m_owner->m_columns[col].m_text;
	}
	m_owner->GetEventHandler()->ProcessEvent(le);
}

void wxListHeaderWindow::OnSetFocus(wxFocusEvent&)
{
	// A click on a title gives the native window the focus: the rows keep
	// it, so they stay drawn as focused.
	if (m_owner->m_mainWin) {
		m_owner->m_mainWin->SetFocus();
	}
}

// Has two modes. While m_resizing names a column, mouse events belong to the resize and go no
// further; otherwise the pointer position decides between grabbing a border, a title click and a
// right click.
void wxListHeaderWindow::OnMouse(wxMouseEvent& event)
{
	const wxPoint pos = event.GetPosition();
	if (m_resizing >= 0) {
		if (event.Dragging() || event.Moving()) {
			// Computed from the values at the press, not from the last move, so rounding and the
			// lower limit do not add up. A column of 100 pressed at 250 is 70 wide at 220 and
			// stops at 7 at 150.
			const int width = std::max(MinDraggedWidth, m_resizeStartWidth + pos.x - m_resizeStartX);
			m_owner->SetColumnWidth(m_resizing, width);
			SendColumnEvent(wxEVT_LIST_COL_DRAGGING, m_resizing, pos);
		} else if (event.LeftUp() || !event.LeftIsDown()) {
			if (HasCapture()) {
				ReleaseMouse();
			}
			const int col = m_resizing;
			// Cleared before the end event goes out, so that its handler finds the resize
			// finished.
			m_resizing = -1;
			SendColumnEvent(wxEVT_LIST_COL_END_DRAG, col, pos);
		}
		return;
	}
	bool onBorder = false;
	const int col = HitColumn(pos.x, &onBorder);
	// Near a border but below the grab height, a press counts as a click on that column's title.
	const bool grab = onBorder && pos.y < BorderGrabHeight;
	if (event.Moving()) {
		SetCursor(grab ? wxCursor(wxCURSOR_SIZEWE) : wxNullCursor);
	} else if (event.LeftDown()) {
		if (grab) {
			m_resizing = col;
			m_resizeStartX = pos.x;
			m_resizeStartWidth = m_owner->m_columns[col].m_width;
			CaptureMouse();
			SendColumnEvent(wxEVT_LIST_COL_BEGIN_DRAG, col, pos);
		} else if (col >= 0) {
			SendColumnEvent(wxEVT_LIST_COL_CLICK, col, pos);
		}
	} else if (event.RightDown()) {
		SendColumnEvent(wxEVT_LIST_COL_RIGHT_CLICK, col, pos);
	} else {
		event.Skip();
	}
}

// ---------------------------------------------------------------------------
// The control

wxBEGIN_EVENT_TABLE(wxGenericListCtrl, wxControl)
	EVT_SIZE(wxGenericListCtrl::OnSize)
wxEND_EVENT_TABLE()

wxGenericListCtrl::~wxGenericListCtrl()
{
	// Only lists handed over through AssignImageList are deleted; those given to SetImageList
	// remain the caller's.
	if (m_ownsImageListNormal) {
		delete m_imageListNormal;
	}
	if (m_ownsImageListSmall) {
		delete m_imageListSmall;
	}
	if (m_ownsImageListState) {
		delete m_imageListState;
	}
}

// Builds the control, then its row window, then the header for report view. Layout and the colour
// and focus methods test for a missing row window, since some of them can be reached before it
// exists.
bool wxGenericListCtrl::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style,
	const wxValidator& validator, const wxString& name)
{
	// A style without a view type counts as list view. Only report view has a header and columns.
	if ((style & wxLC_MASK_TYPE) == 0) {
		style |= wxLC_LIST;
	}
	if (!wxControl::Create(parent, id, pos, size, style, validator, name)) {
		return false;
	}
	m_mainWin = new wxListMainWindow(this, wxID_ANY, style);
	if (style & wxLC_REPORT) {
		m_headerWin = new wxListHeaderWindow(this, wxID_ANY);
		m_headerHeight = m_headerWin->GetHeaderHeight();
		if (style & wxLC_NO_HEADER) {
			m_headerWin->Hide();
		}
	}
	const wxVisualAttributes attrs = GetClassDefaultAttributes(GetWindowVariant());
	wxControl::SetBackgroundColour(attrs.colBg);
	wxControl::SetForegroundColour(attrs.colFg);
	m_mainWin->SetBackgroundColour(attrs.colBg);
	m_mainWin->SetForegroundColour(attrs.colFg);
	wxControl::SetFont(attrs.font);
	m_mainWin->SetFont(attrs.font);
	if (m_headerWin) {
		m_headerWin->SetFont(attrs.font);
		// Measured again because the font has just changed; LayoutChildren below uses the value.
		m_headerHeight = m_headerWin->GetHeaderHeight();
	}
	SetInitialSize(size);
	LayoutChildren();
	return true;
}

wxVisualAttributes wxGenericListCtrl::GetClassDefaultAttributes(wxWindowVariant)
{
	wxVisualAttributes attrs;
	attrs.colFg = wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOXTEXT);
	attrs.colBg = wxSystemSettings::GetColour(wxSYS_COLOUR_LISTBOX);
	attrs.font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
	return attrs;
}

// Does nothing by default: a control with wxLC_OWNERDRAW overrides it to draw its rows, which
// OnPaint asks for one at a time.
void wxGenericListCtrl::OnDrawItem(long, wxDC*, const wxRect&, const wxRect&, bool)
{
}

wxColour wxGenericListCtrl::GetBackgroundColour() const
{
	return m_mainWin ? m_mainWin->wxWindow::GetBackgroundColour() : wxColour();
}

wxColour wxGenericListCtrl::GetForegroundColour() const
{
	return m_mainWin ? m_mainWin->wxWindow::GetForegroundColour() : wxColour();
}

// SetFocus passes the focus on to the row window, so that window's flag is the answer for the
// whole control.
bool wxGenericListCtrl::HasFocus() const
{
	return m_mainWin && m_mainWin->HasFocusFlag();
}

wxString wxGenericListCtrl::OnGetItemText(long, long) const
{
	return wxString();
}

int wxGenericListCtrl::OnGetItemImage(long) const
{
	return -1;
}

int wxGenericListCtrl::OnGetItemColumnImage(long item, long column) const
{
	return column == 0 ? OnGetItemImage(item) : -1;
}

wxListItemAttr* wxGenericListCtrl::OnGetItemAttr(long) const
{
	return nullptr;
}

void wxGenericListCtrl::OnSize(wxSizeEvent& event)
{
	LayoutChildren();
	event.Skip();
}

// Puts the header across the top and gives the rows the rest, not less than 0: a height of 200
// with a header of 24 leaves 176. The size decides what is in view, so the layout is marked dirty.
void wxGenericListCtrl::LayoutChildren()
{
	if (!m_mainWin) {
		return;
	}
	const wxSize client = GetClientSize();
	int top = 0;
	if (m_headerWin && m_headerWin->IsShown()) {
		top = m_headerHeight;
		m_headerWin->SetSize(0, 0, client.x, top);
	}
	m_mainWin->SetSize(0, top, client.x, std::max(0, client.y - top));
	m_mainWin->SetDirty();
}

void wxGenericListCtrl::RefreshHeader()
{
	if (m_headerWin) {
		m_headerWin->Refresh(false);
	}
}

int wxGenericListCtrl::ImageWidth(int image) const
{
	if (image < 0 || !m_imageListSmall || image >= m_imageListSmall->GetImageCount()) {
		return 0;
	}
	int w = 0;
	int h = 0;
	m_imageListSmall->GetSize(image, w, h);
	return w;
}

// Measured with the row window's font, so a row with a font of its own may come out wider or
// narrower when drawn.
int wxGenericListCtrl::TextWidth(const wxString& text) const
{
	int w = 0;
	int h = 0;
	m_mainWin->GetTextExtent(text, &w, &h);
	return w;
}

// Fills in the row's data and first text only for an existing row, so -1 can be passed for events
// about no row. The result says whether a handler processed it.
bool wxGenericListCtrl::SendRowEvent(wxEventType type, long row, const wxPoint& point)
{
	wxListEvent le(type, GetId());
	le.SetEventObject(this);
	le.m_itemIndex = row;
	le.m_pointDrag = point;
	le.m_item.m_itemId = row;
	if (row >= 0 && row < GetItemCount()) {
		le.m_item.m_mask = wxLIST_MASK_TEXT | wxLIST_MASK_DATA;
		le.m_item.m_data = m_rows[row]->data;
		le.m_item.m_text = m_rows[row]->cells.empty() ? wxString() : m_rows[row]->cells[0].text;
	}
	return GetEventHandler()->ProcessEvent(le);
}

// A position out of range appends, and a negative width other than the header autosize becomes 80.
// The result is 0 on success and -1 outside report view, not the column's position.
long wxGenericListCtrl::InsertColumn(long col, const wxString& heading, int format, int width)
{
	if (!(GetWindowStyleFlag() & wxLC_REPORT)) {
		return -1;
	}
	if (col < 0 || col > GetColumnCount()) {
		col = GetColumnCount();
	}
	if (width == wxLIST_AUTOSIZE_USEHEADER) {
		width = TextWidth(heading) + 10;
	} else if (width < 0) {
		width = 80;
	}
	wxListHeaderData data;
	data.m_mask = wxLIST_MASK_TEXT | wxLIST_MASK_FORMAT | wxLIST_MASK_WIDTH;
	data.m_text = heading;
	data.m_format = format;
	data.m_width = width;
	m_columns.insert(m_columns.begin() + col, data);
	// Existing rows get an empty cell at the same position, so their texts stay under the right
	// titles, and are then padded to the number of columns.
	for (std::unique_ptr<wxListRowData>& row : m_rows) {
		if (static_cast<long>(row->cells.size()) >= col) {
			row->cells.insert(row->cells.begin() + col, wxListCellData());
		}
		row->cells.resize(std::max<size_t>(row->cells.size(), m_columns.size()));
	}
	m_mainWin->SetDirty();
	RefreshHeader();
	return 0;
}

// The two autosize values are resolved to pixels now and do not follow later text changes. For the
// content size a widest cell with text of 52 and an icon of 16 gives 73, plus 10 makes 83; an
// empty column gets 20.
bool wxGenericListCtrl::SetColumnWidth(int col, int width)
{
	if (col < 0 || col >= GetColumnCount()) {
		return false;
	}
	wxListHeaderData& data = m_columns[col];
	if (width == wxLIST_AUTOSIZE) {
		int widest = 0;
		for (const std::unique_ptr<wxListRowData>& row : m_rows) {
			if (col < static_cast<int>(row->cells.size())) {
				const wxListCellData& cell = row->cells[col];
				int w = TextWidth(cell.text);
				if (cell.image >= 0) {
					w += ImageWidth(cell.image) + 5;
				}
				widest = std::max(widest, w);
			}
		}
		width = std::max(widest, 10) + 10;
	} else if (width == wxLIST_AUTOSIZE_USEHEADER) {
		width = TextWidth(data.m_text) + 18;
		if (data.m_image >= 0) {
			width += ImageWidth(data.m_image) + 2;
		}
	} else if (width < 0) {
		width = 80;
	}
	data.m_width = width;
	m_mainWin->SetDirty();
	m_mainWin->Refresh(false);
	RefreshHeader();
	return true;
}

int wxGenericListCtrl::GetColumnWidth(int col) const
{
	if (col < 0 || col >= GetColumnCount()) {
		return 0;
	}
	return m_columns[col].m_width;
}

// Returns all the supported fields and overwrites the mask, whatever the caller asked for.
bool wxGenericListCtrl::GetColumn(int col, wxListItem& item) const
{
	if (col < 0 || col >= GetColumnCount()) {
		return false;
	}
	const wxListHeaderData& data = m_columns[col];
	item.m_mask = wxLIST_MASK_TEXT | wxLIST_MASK_IMAGE | wxLIST_MASK_FORMAT | wxLIST_MASK_WIDTH;
	item.m_col = col;
	item.m_text = data.m_text;
	item.m_image = data.m_image;
	item.m_format = static_cast<wxListColumnFormat>(data.m_format);
	item.m_width = data.m_width;
	return true;
}

bool wxGenericListCtrl::SetColumn(int col, const wxListItem& item)
{
	if (col < 0 || col >= GetColumnCount()) {
		return false;
	}
	wxListHeaderData& data = m_columns[col];
	if (item.m_mask & wxLIST_MASK_TEXT) {
		data.m_text = item.m_text;
	}
	if (item.m_mask & wxLIST_MASK_IMAGE) {
		data.m_image = item.m_image;
	}
	if (item.m_mask & wxLIST_MASK_FORMAT) {
		data.m_format = item.m_format;
	}
	if (item.m_mask & wxLIST_MASK_WIDTH) {
		// Left to SetColumnWidth so that the autosize values work here too; it also does the
		// marking and refreshing that this return skips.
		return SetColumnWidth(col, item.m_width);
	}
	m_mainWin->SetDirty();
	RefreshHeader();
	return true;
}

long wxGenericListCtrl::InsertItem(long index, const wxString& label)
{
	return InsertItem(index, label, -1);
}

long wxGenericListCtrl::InsertItem(long index, const wxString& label, int image)
{
	if (index < 0 || index > GetItemCount()) {
		index = GetItemCount();
	}
	std::unique_ptr<wxListRowData> row(new wxListRowData);
	// At least one cell, because a list view has no columns but still needs a place for the label.
	row->cells.resize(std::max<size_t>(1, m_columns.size()));
	row->cells[0].text = label;
	row->cells[0].image = image;
	m_rows.insert(m_rows.begin() + index, std::move(row));
	long& current = m_mainWin->m_current;
	// Indexes at or after the insertion move along with their rows: current row 4 becomes 5 after
	// an insertion at 2. A value of -1 stays, as the position is not negative by now.
	if (current >= index) {
		++current;
	}
	if (m_mainWin->m_anchor >= index) {
		++m_mainWin->m_anchor;
	}
	m_mainWin->SetDirty();
	SendRowEvent(wxEVT_LIST_INSERT_ITEM, index);
	return index;
}

// Column 0 is accepted even without any columns, for list view. An image of -1 leaves the present
// one, so removing an image takes the overload with a wxListItem and the image mask.
bool wxGenericListCtrl::SetItem(long index, int col, const wxString& label, int image)
{
	if (index < 0 || index >= GetItemCount() || col < 0 || (col > 0 && col >= GetColumnCount())) {
		return false;
	}
	std::vector<wxListCellData>& cells = m_rows[index]->cells;
	if (col >= static_cast<int>(cells.size())) {
		cells.resize(col + 1);
	}
	cells[col].text = label;
	if (image != -1) {
		cells[col].image = image;
	}
	m_mainWin->RefreshLine(index);
	return true;
}

// Changes only what the mask names, apart from the text colour, which is taken whenever the
// attributes carry one. The state comes last because it sends events whose handlers may alter the
// rows.
bool wxGenericListCtrl::SetItem(wxListItem& info)
{
	const long index = info.m_itemId;
	if (index < 0 || index >= GetItemCount()) {
		return false;
	}
	wxListRowData& row = *m_rows[index];
	const int col = info.m_col;
	if (col < 0 || (col > 0 && col >= GetColumnCount())) {
		return false;
	}
	if (col >= static_cast<int>(row.cells.size())) {
		row.cells.resize(col + 1);
	}
	if (info.m_mask & wxLIST_MASK_TEXT) {
		row.cells[col].text = info.m_text;
	}
	if (info.m_mask & wxLIST_MASK_IMAGE) {
		row.cells[col].image = info.m_image;
	}
	if (info.m_mask & wxLIST_MASK_DATA) {
		row.data = info.m_data;
	}
	if (info.HasAttributes() && info.GetAttributes()->HasTextColour()) {
		row.textColour = info.GetAttributes()->GetTextColour();
	}
	if (info.m_mask & wxLIST_MASK_STATE) {
		SetItemState(index, info.m_state, info.m_stateMask);
	}
	m_mainWin->RefreshLine(index);
	return true;
}

// A cell that does not exist gives empty text and image -1 and still counts as success; only a
// missing row fails. For the state, the caller has to set m_stateMask to the bits wanted.
bool wxGenericListCtrl::GetItem(wxListItem& info) const
{
	const long index = info.m_itemId;
	if (index < 0 || index >= GetItemCount()) {
		return false;
	}
	const wxListRowData& row = *m_rows[index];
	const int col = info.m_col;
	if (info.m_mask & wxLIST_MASK_TEXT) {
		info.m_text = (col >= 0 && col < static_cast<int>(row.cells.size())) ? row.cells[col].text : wxString();
	}
	if (info.m_mask & wxLIST_MASK_IMAGE) {
		info.m_image = (col >= 0 && col < static_cast<int>(row.cells.size())) ? row.cells[col].image : -1;
	}
	if (info.m_mask & wxLIST_MASK_DATA) {
		info.m_data = row.data;
	}
	if (info.m_mask & wxLIST_MASK_STATE) {
		info.m_state = GetItemState(index, info.m_stateMask);
	}
	return true;
}

wxString wxGenericListCtrl::GetItemText(long index, int col) const
{
	if (index < 0 || index >= GetItemCount() || col < 0 || col >= static_cast<int>(m_rows[index]->cells.size())) {
		return wxString();
	}
	return m_rows[index]->cells[col].text;
}

bool wxGenericListCtrl::SetItemData(long index, wxUIntPtr data)
{
	if (index < 0 || index >= GetItemCount()) {
		return false;
	}
	m_rows[index]->data = data;
	return true;
}

// A missing row gives 0, which cannot be told apart from a stored 0.
wxUIntPtr wxGenericListCtrl::GetItemData(long index) const
{
	if (index < 0 || index >= GetItemCount()) {
		return 0;
	}
	return m_rows[index]->data;
}

// The mask says which bits to change and the state what they become. Index -1 means every row:
// mask wxLIST_STATE_SELECTED with state 0 clears the whole selection.
bool wxGenericListCtrl::SetItemState(long index, long state, long mask)
{
	if (index < -1 || index >= GetItemCount()) {
		return false;
	}
	const long from = index < 0 ? 0 : index;
	const long to = index < 0 ? GetItemCount() - 1 : index;
	for (long i = from; i <= to; ++i) {
		if (mask & wxLIST_STATE_FOCUSED) {
			if (state & wxLIST_STATE_FOCUSED) {
				m_mainWin->SetCurrent(i);
				// The anchor follows the focus set from code, so that a later Shift step extends
				// from this row.
				m_mainWin->m_anchor = i;
			} else if (m_mainWin->m_current == i) {
				m_mainWin->SetCurrent(-1, false);
			}
		}
		if (mask & wxLIST_STATE_SELECTED) {
			m_mainWin->SelectRow(i, (state & wxLIST_STATE_SELECTED) != 0);
		}
	}
	return true;
}

int wxGenericListCtrl::GetItemState(long index, long mask) const
{
	if (index < 0 || index >= GetItemCount()) {
		return 0;
	}
	int state = 0;
	if ((mask & wxLIST_STATE_SELECTED) && m_rows[index]->selected) {
		state |= wxLIST_STATE_SELECTED;
	}
	if ((mask & wxLIST_STATE_FOCUSED) && m_mainWin->m_current == index) {
		state |= wxLIST_STATE_FOCUSED;
	}
	return state;
}

// Starts after the given index, so -1 begins at row 0 and passing back the last result continues
// the search. The direction is ignored. State 0 matches any row; otherwise one of the requested
// bits is enough.
long wxGenericListCtrl::GetNextItem(long index, int, int state) const
{
	for (long i = index < 0 ? 0 : index + 1; i < GetItemCount(); ++i) {
		if (state == 0 || GetItemState(i, state) != 0) {
			return i;
		}
	}
	return -1;
}

int wxGenericListCtrl::GetSelectedItemCount() const
{
	return static_cast<int>(
		std::count_if(m_rows.begin(), m_rows.end(), [](const std::unique_ptr<wxListRowData>& row) { return row->selected; }));
}

bool wxGenericListCtrl::DeleteItem(long index)
{
	if (index < 0 || index >= GetItemCount()) {
		return false;
	}
	// Sent while the row is still there, so that a handler can read the item data and release what
	// it refers to.
	SendRowEvent(wxEVT_LIST_DELETE_ITEM, index);
	// A handler may have changed the rows.
	if (index >= GetItemCount()) {
		return true;
	}
	m_rows.erase(m_rows.begin() + index);
	long& current = m_mainWin->m_current;
	// With current row 3, deleting row 1 makes it 2. Deleting row 3 itself leaves the number,
	// which now means the following row, or steps back if it was the last; an emptied list ends at
	// -1.
	if (current > index) {
		--current;
	} else if (current == index && current >= GetItemCount()) {
		current = GetItemCount() - 1;
	}
	long& anchor = m_mainWin->m_anchor;
	if (anchor > index) {
		--anchor;
	} else if (anchor == index) {
		anchor = -1;
	}
	// Forgets the pressed row, so that a drag or double click in progress is not credited to
	// whichever row moved into its place.
	if (m_mainWin->m_lastClicked >= index) {
		m_mainWin->m_lastClicked = -1;
	}
	m_mainWin->SetDirty();
	return true;
}

// Sends one event for the whole list and none per row, while the rows can still be read. An empty
// list sends nothing.
bool wxGenericListCtrl::DeleteAllItems()
{
	if (m_rows.empty()) {
		return true;
	}
	m_mainWin->ClearCurrent();
	m_mainWin->m_lastClicked = -1;
	SendRowEvent(wxEVT_LIST_DELETE_ALL_ITEMS, -1);
	m_rows.clear();
	m_mainWin->SetDirty();
	m_mainWin->Refresh(false);
	return true;
}

// The start row is included, unlike in GetNextItem, so continuing after a hit means passing the
// hit plus one.
long wxGenericListCtrl::FindItem(long start, wxUIntPtr data) const
{
	for (long i = start < 0 ? 0 : start; i < GetItemCount(); ++i) {
		if (m_rows[i]->data == data) {
			return i;
		}
	}
	return -1;
}

// Compares the first column without regard to case; partial accepts a label that begins with the
// text. Empty text finds nothing, as it would otherwise be the beginning of every label.
long wxGenericListCtrl::FindItem(long start, const wxString& text, bool partial) const
{
	if (text.empty()) {
		return -1;
	}
	const wxString wanted = text.Lower();
	for (long i = start < 0 ? 0 : start; i < GetItemCount(); ++i) {
		const wxString label = GetItemText(i).Lower();
		if (partial ? label.StartsWith(wanted) : label == wanted) {
			return i;
		}
	}
	return -1;
}

namespace {

// qsort has no context argument; sorting runs on the main thread only.
struct SortContext {
	wxListCtrlCompare fn;
	wxIntPtr data;
};
const SortContext* g_sortContext = nullptr;

// The elements being sorted are pointers, so qsort passes pointers to pointers. The caller's
// function receives the item data of the two rows, not their indexes.
int CompareRowRecords(const void* a, const void* b)
{
	const wxListRowData* first = *static_cast<const wxListRowData* const*>(a);
	const wxListRowData* second = *static_cast<const wxListRowData* const*>(b);
	return g_sortContext->fn(first->data, second->data, g_sortContext->data);
}

} // namespace

// Clears selection and current row without sending events, even if no function is given. Rows that
// compare equal may end in any order, since qsort is not stable; a function that needs a fixed
// order must break ties itself.
bool wxGenericListCtrl::SortItems(wxListCtrlCompare fn, wxIntPtr data)
{
	for (std::unique_ptr<wxListRowData>& row : m_rows) {
		row->selected = false;
	}
	m_mainWin->ClearCurrent();
	m_mainWin->m_lastClicked = -1;
	if (fn && m_rows.size() > 1) {
		std::vector<wxListRowData*> order;
		order.reserve(m_rows.size());
		for (std::unique_ptr<wxListRowData>& row : m_rows) {
			// qsort moves raw bytes, which is not allowed for unique_ptr, so the records are held
			// as plain pointers meanwhile. Until they are put back, m_rows contains nulls, and the
			// comparison function must not call methods that read this list's rows.
			order.push_back(row.release());
		}
		const SortContext context{fn, data};
		// The previous context is put back afterwards, so a sort started from within another one's
		// comparison does not disturb it.
		const SortContext* outer = g_sortContext;
		g_sortContext = &context;
		std::qsort(order.data(), order.size(), sizeof(order[0]), CompareRowRecords);
		g_sortContext = outer;
		for (size_t i = 0; i < order.size(); ++i) {
			m_rows[i].reset(order[i]);
		}
	}
	m_mainWin->SetDirty();
	m_mainWin->Refresh(false);
	return true;
}

// Expects a point in row window coordinates. With lines of 20 and a scroll offset of 40, y 25
// becomes 65 and hits row 3. The empty area right of the columns still belongs to the row, as far
// as the window reaches.
long wxGenericListCtrl::HitTest(const wxPoint& point, int& flags) const
{
	flags = wxLIST_HITTEST_NOWHERE;
	int x = 0;
	int y = 0;
	m_mainWin->CalcUnscrolledPosition(point.x, point.y, &x, &y);
	if (y < 0 || x < 0) {
		return -1;
	}
	const long row = y / m_mainWin->GetLineHeight();
	if (row >= GetItemCount() || x >= std::max(m_mainWin->GetTotalWidth(), m_mainWin->GetClientSize().x)) {
		return -1;
	}
	flags = wxLIST_HITTEST_ONITEM;
	return row;
}

bool wxGenericListCtrl::EnsureVisible(long index)
{
	if (index < 0 || index >= GetItemCount()) {
		return false;
	}
	// The scroll range of a row just added is not set until the layout is recalculated, and Scroll
	// could not reach it before.
	if (m_mainWin->IsDirty()) {
		m_mainWin->RecalculatePositions();
	}
	const int lh = m_mainWin->GetLineHeight();
	int x = 0;
	int y = 0;
	m_mainWin->CalcUnscrolledPosition(0, 0, &x, &y);
	const int height = m_mainWin->GetClientSize().y;
	const int top = static_cast<int>(index) * lh;
	if (top < y) {
		m_mainWin->Scroll(-1, static_cast<int>(index));
	} else if (top + lh > y + height) {
		// Finds the first row to show so that the wanted one fits completely, rounding up. Lines
		// of 20, a height of 110 and index 9 give (180 + 20 - 110 + 19) / 20 = 5, so the view
		// spans 100 to 210 and the row's end at 200 is inside.
		const int firstShown = (top + lh - height + lh - 1) / lh;
		m_mainWin->Scroll(-1, std::max(0, firstShown));
	}
	return true;
}

void wxGenericListCtrl::RefreshItem(long index)
{
	m_mainWin->RefreshLine(index);
}

// An invalid colour brings back the system's text colour, which DrawDefaultRow uses when none is
// set.
void wxGenericListCtrl::SetItemTextColour(long index, const wxColour& colour)
{
	if (index >= 0 && index < GetItemCount()) {
		m_rows[index]->textColour = colour;
		m_mainWin->RefreshLine(index);
	}
}

wxColour wxGenericListCtrl::GetItemTextColour(long index) const
{
	if (index < 0 || index >= GetItemCount()) {
		return wxNullColour;
	}
	return m_rows[index]->textColour;
}

// The line height is shared and taken from the list's font, so a larger font here does not make
// the row taller.
void wxGenericListCtrl::SetItemFont(long index, const wxFont& font)
{
	if (index >= 0 && index < GetItemCount()) {
		m_rows[index]->font = font;
		m_mainWin->RefreshLine(index);
	}
}

wxFont wxGenericListCtrl::GetItemFont(long index) const
{
	if (index < 0 || index >= GetItemCount()) {
		return wxNullFont;
	}
	return m_rows[index]->font;
}

void wxGenericListCtrl::SetImageList(wxImageList* list, int which)
{
	wxImageList** slot = nullptr;
	bool* owns = nullptr;
	switch (which) {
	case wxIMAGE_LIST_NORMAL:
		slot = &m_imageListNormal;
		owns = &m_ownsImageListNormal;
		break;
	case wxIMAGE_LIST_SMALL:
		slot = &m_imageListSmall;
		owns = &m_ownsImageListSmall;
		break;
	case wxIMAGE_LIST_STATE:
		slot = &m_imageListState;
		owns = &m_ownsImageListState;
		break;
	default:
		return;
	}
	// An owned list is deleted when it is replaced, but not when the same list is set again. In
	// both cases the control gives up ownership below.
	if (*owns && *slot != list) {
		delete *slot;
	}
	*slot = list;
	*owns = false;
	// Only the small images affect the line height and the header, so the other lists need no new
	// layout.
	if (which == wxIMAGE_LIST_SMALL) {
		m_mainWin->SetLineHeightDirty();
		m_mainWin->SetDirty();
		RefreshHeader();
	}
}

// The ownership flag must be set after SetImageList, which clears it.
void wxGenericListCtrl::AssignImageList(wxImageList* list, int which)
{
	SetImageList(list, which);
	switch (which) {
	case wxIMAGE_LIST_NORMAL:
		m_ownsImageListNormal = true;
		break;
	case wxIMAGE_LIST_SMALL:
		m_ownsImageListSmall = true;
		break;
	case wxIMAGE_LIST_STATE:
		m_ownsImageListState = true;
		break;
	default:
		break;
	}
}

wxImageList* wxGenericListCtrl::GetImageList(int which) const
{
	switch (which) {
	case wxIMAGE_LIST_NORMAL:
		return m_imageListNormal;
	case wxIMAGE_LIST_SMALL:
		return m_imageListSmall;
	case wxIMAGE_LIST_STATE:
		return m_imageListState;
	default:
		return nullptr;
	}
}

wxWindow* wxGenericListCtrl::GetMainWindow() const
{
	return m_mainWin;
}

wxWindow* wxGenericListCtrl::GetHeaderWindow() const
{
	return m_headerWin;
}

// The rectangle limits only the control's own repaint; the row window and header are repainted
// whole.
void wxGenericListCtrl::Refresh(bool eraseBackground, const wxRect* rect)
{
	wxControl::Refresh(eraseBackground, rect);
	if (m_mainWin) {
		m_mainWin->Refresh(eraseBackground);
	}
	RefreshHeader();
}

void wxGenericListCtrl::Update()
{
	if (m_mainWin) {
		// OnPaint leaves the rows out while the layout is dirty, so it is brought up to date
		// before the immediate repaint.
		if (m_mainWin->IsDirty()) {
			m_mainWin->RecalculatePositions();
		}
		m_mainWin->Update();
	}
	if (m_headerWin) {
		m_headerWin->Update();
	}
}

void wxGenericListCtrl::SetFocus()
{
	if (m_mainWin) {
		m_mainWin->SetFocus();
	}
}

// A new font changes both the line height and the header height, so the cached height is dropped,
// the header measured and the children placed anew. If the base class reports no change, nothing
// is redone.
bool wxGenericListCtrl::SetFont(const wxFont& font)
{
	if (!wxControl::SetFont(font)) {
		return false;
	}
	if (m_mainWin) {
		m_mainWin->SetFont(font);
		m_mainWin->SetLineHeightDirty();
		m_mainWin->SetDirty();
	}
	if (m_headerWin) {
		m_headerWin->SetFont(font);
		m_headerHeight = m_headerWin->GetHeaderHeight();
		LayoutChildren();
	}
	Refresh();
	return true;
}

bool wxGenericListCtrl::SetCursor(const wxCursor& cursor)
{
	if (m_mainWin) {
		m_mainWin->SetCursor(cursor);
	}
	return wxControl::SetCursor(cursor);
}

bool wxGenericListCtrl::SetBackgroundColour(const wxColour& colour)
{
	if (m_mainWin) {
		m_mainWin->SetBackgroundColour(colour);
		m_mainWin->SetDirty();
	}
	return wxControl::SetBackgroundColour(colour);
}

bool wxGenericListCtrl::SetForegroundColour(const wxColour& colour)
{
	if (m_mainWin) {
		m_mainWin->SetForegroundColour(colour);
		m_mainWin->SetDirty();
	}
	return wxControl::SetForegroundColour(colour);
}

void wxGenericListCtrl::SetWindowStyleFlag(long style)
{
	if ((style & wxLC_MASK_TYPE) == 0) {
		style |= wxLC_LIST;
	}
	wxControl::SetWindowStyleFlag(style);
	if (m_mainWin) {
		// wxWANTS_CHARS is added again because the call replaces the whole style; without it Tab
		// and Enter might no longer reach OnKeyDown.
		m_mainWin->SetWindowStyleFlag(RowStyle(style) | wxWANTS_CHARS);
		m_mainWin->SetDirty();
	}
	// The header is created on the first switch to report view and afterwards only shown or
	// hidden, so it survives a change to another view and back.
	if ((style & wxLC_REPORT) && !m_headerWin) {
		m_headerWin = new wxListHeaderWindow(this, wxID_ANY);
		m_headerWin->SetFont(GetFont());
		m_headerHeight = m_headerWin->GetHeaderHeight();
	}
	if (m_headerWin) {
		m_headerWin->Show((style & wxLC_REPORT) && !(style & wxLC_NO_HEADER));
	}
	LayoutChildren();
	Refresh();
}

// The row window covers the area where drops land, so it holds the target in place of the control.
void wxGenericListCtrl::SetDropTarget(wxDropTarget* target)
{
	if (m_mainWin) {
		m_mainWin->SetDropTarget(target);
	}
}

wxDropTarget* wxGenericListCtrl::GetDropTarget() const
{
	return m_mainWin ? m_mainWin->GetDropTarget() : nullptr;
}

// The row window does the scrolling, so positions are in its units: rows vertically and steps of
// ScrollUnitX pixels horizontally.
void wxGenericListCtrl::SetScrollPos(int orient, int pos, bool refresh)
{
	if (m_mainWin) {
		m_mainWin->SetScrollPos(orient, pos, refresh);
	}
}

int wxGenericListCtrl::GetScrollPos(int orient) const
{
	return m_mainWin ? m_mainWin->GetScrollPos(orient) : 0;
}

// The toolkit freezes and thaws the children with the control: the row
// window keeps the freeze count.
void wxGenericListCtrl::DoFreeze()
{
}

void wxGenericListCtrl::DoThaw()
{
}

// Client coordinates of the control mean those of the row window, so the origin lies below the
// header. This matches the positions in forwarded mouse events and what HitTest expects.
void wxGenericListCtrl::DoClientToScreen(int* x, int* y) const
{
	if (m_mainWin) {
		m_mainWin->ClientToScreen(x, y);
	} else {
		wxControl::DoClientToScreen(x, y);
	}
}

void wxGenericListCtrl::DoScreenToClient(int* x, int* y) const
{
	if (m_mainWin) {
		m_mainWin->ScreenToClient(x, y);
	} else {
		wxControl::DoScreenToClient(x, y);
	}
}

// Worked out through the parent, because the control's own client conversion answers for the row
// window and would be off by the header's height.
void wxGenericListCtrl::DoGetScreenPosition(int* x, int* y) const
{
	wxWindow* parent = GetParent();
	if (!parent) {
		wxControl::DoGetScreenPosition(x, y);
		return;
	}
	const wxPoint at = parent->ClientToScreen(GetPosition());
	if (x) {
		*x = at.x;
	}
	if (y) {
		*y = at.y;
	}
}

} // namespace VeskExtern
