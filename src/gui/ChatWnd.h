#pragma once

// The chat panel: the friends and one tab per chat.
// Its controls and their work come with the panel's own layout; until then
// it is an empty panel that the main window shows and hides.

#include <wx/panel.h>

class CChatWnd : public wxPanel {
public:
	explicit CChatWnd(wxWindow* parent)
		: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("chatWnd"))
	{
	}
};
