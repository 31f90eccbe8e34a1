// The HTTP download dialog's and the import dialog's layouts.

#include "gui/layouts/ImportHttpLayouts.h"

#include "gui/VeskGifCtrl.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>

// A borrowed pointer: the sizer belongs to the layout it is nested in and dies with it, so use it
// only while that dialog exists.
wxSizer* g_importStatusSizer = nullptr;

wxSizer* LayoutHttpDownloadDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	VeskGifCtrl* animation = new VeskGifCtrl(parent, wxPoint(0, 0), wxSize(272, 60), wxT("control"));
	// wxFIXED_MINSIZE keeps the 272 x 60 given at creation as the minimum, instead of asking the
	// control for its best size.
	top->Add(animation, 0, wxALL | wxEXPAND | wxFIXED_MINSIZE, 5);

	top->Add(new wxStaticText(parent, wxID_ANY, _("Downloading, please wait ...")), 0,
		wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

	wxGauge* gauge = new wxGauge(parent, ID_HTTP_GAUGE, 100, wxDefaultPosition, wxSize(-1, 10),
		wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, wxT("gauge"));
	top->Add(gauge, 0, wxALL | wxEXPAND, 5);

	// The control's own style centres the text, because an expanded item leaves the sizer nothing
	// to align.
	top->Add(new wxStaticText(parent, ID_HTTP_PROGRESS_TEXT, _("Unknown size"), wxDefaultPosition, wxDefaultSize,
				 wxALIGN_CENTRE_HORIZONTAL),
		0, wxALL | wxEXPAND, 5);

	top->Add(new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, wxSize(20, -1), wxLI_HORIZONTAL,
				 wxT("staticLine")),
		0, wxALL | wxEXPAND, 5);

	// In a wxDialog the standard identifier makes the button, and the Escape key, cancel the
	// dialog without further code.
	wxButton* cancel = new wxButton(parent, wxID_CANCEL, _("Cancel"));
	cancel->SetDefault();
	top->Add(cancel, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutImportDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxFlexGridSizer* top = new wxFlexGridSizer(1, 0, 0);
	top->AddGrowableCol(0);
	// Rows count from 0: the job list is row 1 and takes the spare height, while the status box
	// (0) and the buttons (2) keep theirs.
	top->AddGrowableRow(1);

	wxStaticBoxSizer* status = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, _("Waiting...")), wxVERTICAL);
	wxBoxSizer* texts = new wxBoxSizer(wxHORIZONTAL);
	texts->Add(new wxStaticText(parent, ID_IMPORT_STATUS_TEXT, wxEmptyString), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	// A spacer with proportion 1: it takes the spare width and so pushes the percentage to the
	// right edge.
	texts->Add(20, 20, 1, wxALL, 5);
	texts->Add(new wxStaticText(parent, ID_IMPORT_PERCENT, wxEmptyString, wxDefaultPosition, wxDefaultSize,
				   wxALIGN_RIGHT),
		0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	status->Add(texts, 0, wxEXPAND, 5);
	status->Add(new wxGauge(parent, ID_IMPORT_GAUGE, 100, wxDefaultPosition, wxDefaultSize, wxGA_HORIZONTAL,
					wxDefaultValidator, wxT("gauge")),
		0, wxALL | wxEXPAND, 5);
	// Published as a plain wxSizer: code that changes the title must cast it to wxStaticBoxSizer
	// to reach the box.
	g_importStatusSizer = status;
	top->Add(status, 0, wxALL | wxEXPAND, 5);

	// Proportion 0 is enough here: in this grid, growth comes from the growable row and column
	// together with wxEXPAND.
	top->Add(new wxListCtrl(parent, ID_IMPORT_JOB_LIST, wxDefaultPosition, wxDefaultSize,
				 wxLC_REPORT | wxSUNKEN_BORDER, wxDefaultValidator, wxT("listCtrl")),
		0, wxALL | wxEXPAND, 5);

	wxFlexGridSizer* buttons = new wxFlexGridSizer(4, 0, 0);
	// The fourth column takes the spare width, so the right-aligned "Close" stands apart from the
	// three job buttons.
	buttons->AddGrowableCol(3);
	wxButton* add = new wxButton(parent, ID_IMPORT_ADD, _("Add imports"));
	add->SetDefault();
	buttons->Add(add, 0, wxALL, 5);
	buttons->Add(new wxButton(parent, ID_IMPORT_RETRY, _("Retry selected")), 0, wxALL, 5);
	buttons->Add(new wxButton(parent, ID_IMPORT_REMOVE, _("Remove selected")), 0, wxALL, 5);
	buttons->Add(new wxButton(parent, wxID_CANCEL, _("Close")), 0, wxALL | wxALIGN_RIGHT, 5);
	top->Add(buttons, 0, wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}
