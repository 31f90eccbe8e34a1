#pragma once

// The shared files panel: the shared files with their statistics and peers.
// Its controls and their work come with the panel's own layout; until then
// it is an empty panel that the main window shows and hides.

#include <wx/panel.h>

class CSharedFilesWnd : public wxPanel {
public:
	explicit CSharedFilesWnd(wxWindow* parent)
		: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("sharedFilesWnd"))
	{
	}
};
