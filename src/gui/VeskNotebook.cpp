/*
 * Closes tabs one at a time and announces the steps. Menu commands, icon clicks and
 * DeleteAllPages() end in DeletePageAnnounced(), which sends the closing event, removes the page,
 * then sends one page change or, after the last page, NotebookAllPagesClosedEvent. While the page
 * goes, m_removing makes TryBefore() swallow the toolkit's own page change events; m_destroying
 * does the same for the rest of the object's life and silences the announcements too.
 */
#include "gui/VeskNotebook.h"

#include <wx/imaglist.h>
#include <wx/intl.h>
#include <wx/menu.h>

#include <memory>

wxDEFINE_EVENT(NotebookPageClosingEvent, wxNotebookEvent);
wxDEFINE_EVENT(NotebookAllPagesClosedEvent, wxNotebookEvent);

wxBEGIN_EVENT_TABLE(CVeskNotebook, wxNotebook)
	EVT_RIGHT_DOWN(CVeskNotebook::OnRightClick)
	EVT_MENU(CVeskNotebook::ID_CLOSE_TAB, CVeskNotebook::OnCloseTab)
	EVT_MENU(CVeskNotebook::ID_CLOSE_ALL_TABS, CVeskNotebook::OnCloseAllTabs)
	EVT_MENU(CVeskNotebook::ID_CLOSE_OTHER_TABS, CVeskNotebook::OnCloseOtherTabs)
	EVT_LEFT_UP(CVeskNotebook::OnLeftUp)
	EVT_MOTION(CVeskNotebook::OnMouseMotion)
wxEND_EVENT_TABLE()

CVeskNotebook::CVeskNotebook(wxWindow* parent, wxWindowID id, const wxSize& size, const wxString& name)
	: wxNotebook(parent, id, wxDefaultPosition, size, 0, name)
{
}

CVeskNotebook::~CVeskNotebook()
{
	// Destruction has begun, and the parents that would hear about the pages
	// may be half destroyed already: the pages go quietly. Owners that
	// track pages release what belongs to them in their own destructors.
	// The native notebook's own page switches are kept in too (TryBefore).
	m_destroying = true;
	// Done here rather than left to the base destructor, because by then this class's TryBefore()
	// would no longer be called.
	DeleteAllPages();
}

bool CVeskNotebook::DeletePage(size_t index)
{
	if (index >= GetPageCount()) {
		return false;
	}
	return DeletePageAnnounced(static_cast<int>(index));
}

bool CVeskNotebook::DeletePageAnnounced(int index)
{
	if (!m_destroying && !IsBeingDeleted()) {
		wxNotebookEvent closing(NotebookPageClosingEvent, GetId(), index, -1);
		closing.SetEventObject(this);
		GetEventHandler()->ProcessEvent(closing);
	}
	// The closing handler may have removed pages itself.
	if (static_cast<size_t>(index) >= GetPageCount()) {
		return false;
	}
	m_removing = true;
	const bool deleted = wxNotebook::DeletePage(index);
	const size_t remaining = GetPageCount();
	// If the removal left no selection, or one past the end, the last page is selected. This
	// happens while m_removing is still set, so a native page change it causes is swallowed too.
	if (remaining > 0 && (GetSelection() == wxNOT_FOUND || static_cast<size_t>(GetSelection()) >= remaining)) {
		ChangeSelection(remaining - 1);
	}
	m_removing = false;
	if (m_destroying || IsBeingDeleted()) {
		return deleted;
	}
	if (remaining > 0) {
		// Names the page that moved into the gap, or the one before it when the last page went: of
		// three pages, removing 1 gives 1, and removing 2 gives 1 as well.
		const int selection = static_cast<size_t>(index) < remaining ? index : index - 1;
		wxNotebookEvent changed(wxEVT_NOTEBOOK_PAGE_CHANGED, GetId(), selection, -1);
		changed.SetEventObject(this);
		GetEventHandler()->ProcessEvent(changed);
	} else {
		wxNotebookEvent empty(NotebookAllPagesClosedEvent, GetId(), -1, -1);
		empty.SetEventObject(this);
		GetEventHandler()->ProcessEvent(empty);
	}
	return deleted;
}

bool CVeskNotebook::TryBefore(wxEvent& event)
{
	const wxEventType type = event.GetEventType();
	// The object check lets page changes of a notebook nested inside a page pass, since those
	// travel up through this window too.
	if ((m_removing || m_destroying) && event.GetEventObject() == this
		&& (type == wxEVT_NOTEBOOK_PAGE_CHANGING || type == wxEVT_NOTEBOOK_PAGE_CHANGED)) {
		// Swallowed before any handler, bound here or on a parent, hears
		// it as a page change of its own.
		return true;
	}
	return wxNotebook::TryBefore(event);
}

bool CVeskNotebook::DeleteAllPages()
{
	bool all = true;
	Freeze();
	while (GetPageCount() > 0) {
		const size_t before = GetPageCount();
		// A false result with fewer pages means that a closing handler removed some itself, so the
		// loop goes on. With the count unchanged nothing moves any more, and going on would loop
		// forever.
		if (!DeletePageAnnounced(0) && GetPageCount() == before) {
			all = false;
			break;
		}
	}
	Thaw();
	return all;
}

wxMenu* CVeskNotebook::BuildTabMenu()
{
	wxMenu* menu = new wxMenu(_("Close"));
	menu->Append(ID_CLOSE_TAB, _("Close tab"));
	menu->Append(ID_CLOSE_ALL_TABS, _("Close all tabs"));
	menu->Append(ID_CLOSE_OTHER_TABS, _("Close other tabs"));
	return menu;
}

void CVeskNotebook::OnRightClick(wxMouseEvent& event)
{
	if (GetPageCount() == 0 || !m_popupEnabled) {
		event.Skip();
		return;
	}
	const int tab = HitTest(event.GetPosition());
	if (tab == wxNOT_FOUND) {
		event.Skip();
		return;
	}
	// The menu commands act on the selected page, so the clicked tab has to be selected before the
	// menu opens.
	SetSelection(tab);
	if (m_popupHandler) {
		wxMouseEvent copy(event);
		const wxPoint onScreen = ClientToScreen(event.GetPosition());
		// The handler expects its own client coordinates, so the point goes from this notebook to
		// the screen and from there to the handler.
		copy.SetPosition(m_popupHandler->ScreenToClient(onScreen));
		copy.SetEventObject(m_popupHandler);
		m_popupHandler->GetEventHandler()->ProcessEvent(copy);
		return;
	}
	std::unique_ptr<wxMenu> menu(BuildTabMenu());
	PopupMenu(menu.get(), event.GetPosition());
}

void CVeskNotebook::OnCloseTab(wxCommandEvent&)
{
	const int selection = GetSelection();
	if (selection != wxNOT_FOUND) {
		DeletePage(static_cast<size_t>(selection));
	}
}

void CVeskNotebook::OnCloseAllTabs(wxCommandEvent&)
{
	DeleteAllPages();
}

void CVeskNotebook::OnCloseOtherTabs(wxCommandEvent&)
{
	wxWindow* keep = GetCurrentPage();
	// Runs from the end so that a removal does not shift the pages still to be visited. The kept
	// page is compared by pointer because its index may change: with four pages and page 1 kept,
	// 3, 2 and 0 go.
	for (int index = static_cast<int>(GetPageCount()) - 1; index >= 0; --index) {
		if (GetPage(index) != keep) {
			DeletePage(static_cast<size_t>(index));
		}
	}
}

int CVeskNotebook::HitTabIcon(const wxPoint& point) const
{
	if (!GetImageList()) {
		return wxNOT_FOUND;
	}
	long flags = 0;
	const int tab = HitTest(point, &flags);
	if (tab == wxNOT_FOUND || !(flags & wxBK_HITTEST_ONICON)) {
		return wxNOT_FOUND;
	}
	return tab;
}

void CVeskNotebook::OnLeftUp(wxMouseEvent& event)
{
	const int tab = HitTabIcon(event.GetPosition());
	if (tab == wxNOT_FOUND) {
		event.Skip();
		return;
	}
	DeletePage(static_cast<size_t>(tab));
}

void CVeskNotebook::OnMouseMotion(wxMouseEvent& event)
{
	if (!GetImageList()) {
		event.Skip();
		return;
	}
	const int tab = HitTabIcon(event.GetPosition());
	// Puts back the close mark of the tab the mouse has left. Images that are 0 already are not
	// set again, which spares the tabs needless redrawing.
	for (size_t index = 0; index < GetPageCount(); ++index) {
		if (GetPageImage(index) != 0) {
			SetPageImage(index, 0);
		}
	}
	if (tab == wxNOT_FOUND) {
		event.Skip();
		return;
	}
	SetPageImage(static_cast<size_t>(tab), 1);
}
