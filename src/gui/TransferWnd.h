#pragma once

// The transfer panel: the downloads with their categories and sources.
// Its controls and their work come with the panel's own layout; until then
// it is an empty panel that the main window shows and hides.

#include <wx/panel.h>

class CTransferWnd : public wxPanel {
public:
	explicit CTransferWnd(wxWindow* parent)
		: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("transferWnd"))
	{
	}
};
