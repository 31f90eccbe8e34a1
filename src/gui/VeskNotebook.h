#pragma once

// A notebook whose tabs close through a context menu or a click on the tab's
// icon, and which announces each closing: NotebookPageClosingEvent before a
// page goes, NotebookAllPagesClosedEvent once the last one has gone.
//
// Closable notebooks with an image list hold the tab icon at image 0 and
// the close mark at image 1.

#include <wx/notebook.h>

class wxMenu;

wxDECLARE_EVENT(NotebookPageClosingEvent, wxNotebookEvent);
wxDECLARE_EVENT(NotebookAllPagesClosedEvent, wxNotebookEvent);

class CVeskNotebook : public wxNotebook {
public:
	enum {
		ID_CLOSE_TAB = 6047,
		ID_CLOSE_ALL_TABS = 6048,
		ID_CLOSE_OTHER_TABS = 6049
	};

	CVeskNotebook(wxWindow* parent, wxWindowID id, const wxSize& size = wxDefaultSize,
		const wxString& name = wxT("notebook"));
	// Deletes every page without announcing it: no event leaves a notebook
	// whose destruction has begun.
	~CVeskNotebook() override;

	bool DeletePage(size_t index) override;
	bool DeleteAllPages() override;

protected:
	// Keeps in the toolkit's own page change events while a page goes (the
	// native notebook switches pages by itself): the announcement is this
	// notebook's, sent once afterwards.
	bool TryBefore(wxEvent& event) override;

public:
	void EnablePopup(bool enable) { m_popupEnabled = enable; }
	bool IsPopupEnabled() const { return m_popupEnabled; }
	// A window that receives the right-click on a tab instead of the menu.
	void SetPopupHandler(wxWindow* handler) { m_popupHandler = handler; }
	wxWindow* GetPopupHandler() const { return m_popupHandler; }

	// The tab menu as a right-click would show it (the caller owns it).
	static wxMenu* BuildTabMenu();

	// The tab whose icon lies under the point (notebook coordinates), or
	// wxNOT_FOUND.
	int HitTabIcon(const wxPoint& point) const;

private:
	void OnRightClick(wxMouseEvent& event);
	void OnCloseTab(wxCommandEvent& event);
	void OnCloseAllTabs(wxCommandEvent& event);
	void OnCloseOtherTabs(wxCommandEvent& event);
	void OnLeftUp(wxMouseEvent& event);
	void OnMouseMotion(wxMouseEvent& event);

	bool DeletePageAnnounced(int index);

	bool m_popupEnabled = true;
	wxWindow* m_popupHandler = nullptr;
	// Set once destruction has begun: from then on no event leaves.
	bool m_destroying = false;
	// Set while the toolkit removes a page.
	bool m_removing = false;

	wxDECLARE_EVENT_TABLE();
};
