#pragma once

// A text control with a right-click edit menu: Cut, Copy, Paste, Clear and
// Select All.

#include <wx/textctrl.h>

class wxMenu;

class CVeskTextCtrl : public wxTextCtrl {
public:
	enum {
		ID_PASTE = 6665,
		ID_CLEAR = 6666,
		ID_SELECT_ALL = 6667
	};

	CVeskTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
		const wxPoint& position = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = 0,
		const wxString& name = wxT("text"));
	~CVeskTextCtrl() override;

	// The edit menu as a right-click at this moment would show it (the
	// caller owns it).
	wxMenu* BuildEditMenu();

private:
	void OnRightClick(wxMouseEvent& event);
	void OnPaste(wxCommandEvent& event);
	void OnClear(wxCommandEvent& event);
	void OnSelectAll(wxCommandEvent& event);

	wxDECLARE_EVENT_TABLE();
};
