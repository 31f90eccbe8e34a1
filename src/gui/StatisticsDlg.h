#pragma once

// The statistics panel: the rate and connection graphs and the statistics tree.
// Its controls and their work come with the panel's own layout; until then
// it is an empty panel that the main window shows and hides.

#include <wx/panel.h>

class CStatisticsCore;

class CStatisticsDlg : public wxPanel {
public:
	explicit CStatisticsDlg(wxWindow* parent, CStatisticsCore* statistics)
		: wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER, wxT("statisticsDlg"))
	{
		(void)statistics;
	}
};
