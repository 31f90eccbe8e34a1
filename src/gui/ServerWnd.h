#pragma once

// The server panel: the network notebook (servers, Kademlia) over the log notebook.
// Its controls and their work come with the panel's own layout; until then
// it is an empty panel that the main window shows and hides.

#include <wx/panel.h>

class CServerWnd : public wxPanel {
public:
	explicit CServerWnd(wxWindow* parent, int splitterPosition)
		: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("serverWnd"))
	{
		(void)splitterPosition;
	}
};
