#pragma once

// The server panel: the network notebook (servers, Kademlia) over the log notebook.
// Its lists come with the panel's own layout; for now it holds the
// application log view (id 10245), which the main window fills.

#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

class CServerWnd : public wxPanel {
public:
	// The application log view.
	static const int ID_LOGVIEW = 10245;

	explicit CServerWnd(wxWindow* parent, int splitterPosition)
		: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("serverWnd"))
	{
		(void)splitterPosition;
		wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
		sizer->Add(new wxTextCtrl(this, ID_LOGVIEW, wxEmptyString, wxDefaultPosition, wxDefaultSize,
					   wxTE_MULTILINE | wxTE_READONLY | wxTE_RICH2),
			1, wxALL | wxEXPAND, 5);
		SetSizer(sizer);
	}
};
