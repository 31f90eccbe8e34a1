#pragma once

// The search panel: the search form and one tab of results per search.
// Its controls and their work come with the panel's own layout; until then
// it is an empty panel that the main window shows and hides.

#include <wx/panel.h>

class CSearchDlg : public wxPanel {
public:
	explicit CSearchDlg(wxWindow* parent)
		: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("searchDlg"))
	{
	}
};
