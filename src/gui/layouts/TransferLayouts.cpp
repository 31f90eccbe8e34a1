// The transfer panel and the category dialog. The toolkit refuses an
// alignment together with wxEXPAND, and a centre along a box's own
// direction: such flags are left out where the placement is the same
// without them.

#include "gui/layouts/TransferLayouts.h"

#include "gui/DownloadListCtrl.h"
#include "gui/SourceListCtrl.h"
#include "gui/VeskNotebook.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/Images.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

// Null until the source pane is first built and replaced by each later build. The outer sizer owns
// the header row, so this pointer must not be deleted and is stale once the pane is gone.
wxSizer* g_sourcesHeaderSizer = nullptr;

// Wraps the splitter in a static box and fills its two halves through LayoutTransferTop and
// LayoutTransferBottom before splitting.
wxSizer* LayoutTransferPanel(wxWindow* parent, bool fit, bool setSizer)
{
	wxStaticBoxSizer* top = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, wxEmptyString), wxVERTICAL);
	// The splitter is a child of the static box and not of the panel, which is how the toolkit
	// wants the contents of a static box sizer parented.
	wxSplitterWindow* splitter = new wxSplitterWindow(top->GetStaticBox(), ID_SPLITTER_TRANSFER, wxDefaultPosition,
		wxDefaultSize, wxSP_LIVE_UPDATE, wxT("splitterWnd"));
	// With a minimum above 0 neither pane can be dragged shut, so the download list and the source
	// list both stay reachable.
	splitter->SetMinimumPaneSize(20);
	wxPanel* upper = new wxPanel(splitter, wxID_ANY);
	LayoutTransferTop(upper, false, true);
	wxPanel* lower = new wxPanel(splitter, wxID_ANY);
	LayoutTransferBottom(lower, false, true);
	// The 0 lets the splitter choose its default sash position, half of its height.
	splitter->SplitHorizontally(upper, lower, 0);
	top->Add(splitter, 1, wxEXPAND, 5);
	return FinishLayout(parent, top, fit, setSizer);
}

// A row with icon, label, clear button and category tabs stands over the download list. The row
// has proportion 0, so extra height goes to the list alone.
wxSizer* LayoutTransferTop(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
	row->Add(new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(10)), 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
	row->Add(new wxStaticText(parent, wxID_ANY, _("Downloads"), wxDefaultPosition, wxDefaultSize, 0,
				 wxT("downloadsLabel")),
		0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
	wxBitmapButton* clear = new wxBitmapButton(parent, ID_BTNCLRCOMPL, PanelIconBitmap(17), wxDefaultPosition,
		wxSize(30, 30));
	clear->SetToolTip(_("Clears completed downloads"));
	// Starts disabled, and this function never enables it; that is left to the code that knows
	// whether completed downloads exist.
	clear->Enable(false);
	row->Add(clear, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
	// Proportion 1 gives the tabs the rest of the row's width. wxFIXED_MINSIZE keeps the minimum
	// at 15 by 30, so the notebook's own best size cannot make the row taller.
	row->Add(new CVeskNotebook(parent, ID_CATEGORIES, wxSize(15, 30)), 1, wxALIGN_CENTER_VERTICAL | wxFIXED_MINSIZE, 5);
	top->Add(row, 0, wxEXPAND, 5);
	CDownloadListCtrl* list = new CDownloadListCtrl(parent, ID_DLOADLIST);
	list->SetName(wxT("downloadList"));
	// The lists scroll: their columns do not widen the panel.
	list->SetMinSize(wxSize(100, 50));
	top->Add(list, 1, wxEXPAND, 5);
	return FinishLayout(parent, top, fit, setSizer);
}

// A header row with the toggle button and the source count stands over the source list. The header
// is published in g_sourcesHeaderSizer so that other code can lay it out again.
wxSizer* LayoutTransferBottom(wxWindow* parent, bool fit, bool setSizer)
{
	// Four numbers mean rows, columns and the two gaps: two rows, and a column count of 0 that is
	// worked out from the children. Two children give one column.
	wxFlexGridSizer* top = new wxFlexGridSizer(2, 0, 0, 0);
	// Both directions must be made growable for the list to fill the pane: column 0 for the width,
	// and row 1, the list's row, for the height. The header in row 0 keeps its height.
	top->AddGrowableCol(0);
	top->AddGrowableRow(1);
	// Three numbers mean columns, vertical gap and horizontal gap, unlike the four above: three
	// columns, one pixel apart. Two children are added here, so the third column stays empty.
	wxFlexGridSizer* header = new wxFlexGridSizer(3, 0, 1);
	header->AddGrowableCol(1);
	g_sourcesHeaderSizer = header;
	header->Add(new wxBitmapButton(parent, ID_BTNSRCTOGGLE, PanelIconBitmap(10)), 0, wxALIGN_CENTER_VERTICAL, 5);
	wxBoxSizer* title = new wxBoxSizer(wxHORIZONTAL);
	title->Add(new wxStaticText(parent, wxID_ANY, _("File sources:")), 0, wxALIGN_CENTER_VERTICAL, 5);
	// The count starts at "0" and is reached through ID_CLIENTCOUNT when it changes. A longer
	// number needs a new layout of the header to get more room.
	wxStaticText* count = new wxStaticText(parent, ID_CLIENTCOUNT, wxT("0"));
	count->SetForegroundColour(*wxBLUE);
	title->Add(count, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
	header->Add(title, 0, wxALIGN_CENTER, 5);
	top->Add(header, 0, wxEXPAND, 5);
	CSourceListCtrl* sources = new CSourceListCtrl(parent, ID_CLIENTLIST, wxT("sourcelistctrl"));
	// Overrides the list's own best size, so wide columns scroll and do not force the pane wider.
	sources->SetMinSize(wxSize(100, 50));
	top->Add(sources, 1, wxEXPAND, 5);
	return FinishLayout(parent, top, fit, setSizer);
}

// Builds the text rows, the priority row and the colour row in one box, with OK and Cancel in a
// second box below. The fields start empty and the dialog fills them through their identifiers.
wxSizer* LayoutCategoryDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxStaticBoxSizer* box = new wxStaticBoxSizer(
		new wxStaticBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxT("groupBox")),
		wxVERTICAL);
	auto label = [parent](const wxString& text) {
		return new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, wxT("staticText"));
	};
	// Adds one labelled field as a new row of the box, so the order of the calls is the order on
	// screen. The field takes the spare width; extra may be null, and otherwise must already be a
	// child of the same parent.
	auto textRow = [&](const wxString& text, int id, wxWindow* extra) {
		wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
		row->Add(label(text), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
		row->Add(new CVeskTextCtrl(parent, id, wxEmptyString), 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
		if (extra) {
			row->Add(extra, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
		}
		box->Add(row, 0, wxEXPAND, 5);
	};
	textRow(_("Title :"), ID_CATDLG_TITLE, nullptr);
	textRow(_("Comment :"), ID_CATDLG_COMMENT, nullptr);
	// The button is an argument and so is created before textRow creates the field. Tab order
	// follows creation, not the place in the row.
	textRow(_("Incoming Dir :"), ID_CATDLG_INCOMING,
		new wxButton(parent, ID_CATDLG_BROWSE, wxT("..."), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
			wxT("button")));
	wxFlexGridSizer* priority = new wxFlexGridSizer(2);
	priority->Add(label(_("Change priority for new assigned files :")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	// The position in this list is the selection number that the dialog reads: 0 is "Dont change",
	// 1 to 3 are low to high, 4 is "Auto". Nothing is selected here.
	wxArrayString choices;
	choices.Add(_("Dont change"));
	choices.Add(_("Low"));
	choices.Add(_("Normal"));
	choices.Add(_("High"));
	choices.Add(_("Auto"));
	priority->Add(new wxChoice(parent, ID_CATDLG_PRIORITY, wxDefaultPosition, wxDefaultSize, choices, 0,
					  wxDefaultValidator, wxT("choice")),
		0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	box->Add(priority, 0, wxEXPAND, 5);
	wxFlexGridSizer* colour = new wxFlexGridSizer(3);
	// Column 2 takes the spare width, which gives the right-aligned "Select" button room to move
	// to the edge.
	colour->AddGrowableCol(2);
	colour->Add(label(_("Select color for this Category (currently selected) :")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	wxStaticBoxSizer* sample = new wxStaticBoxSizer(
		new wxStaticBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxT("groupBox")),
		wxVERTICAL);
	// The bitmap is only the starting picture; ID_CATDLG_COLOUR_SAMPLE lets the dialog put another
	// in its place.
	sample->Add(new wxStaticBitmap(sample->GetStaticBox(), ID_CATDLG_COLOUR_SAMPLE, ListIconBitmap(0),
					wxDefaultPosition, wxDefaultSize, 0, wxT("staticBitmap")),
		0, wxALL, 5);
	colour->Add(sample, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	colour->Add(new wxButton(parent, ID_CATDLG_COLOUR, _("Select"), wxDefaultPosition, wxDefaultSize, 0,
					wxDefaultValidator, wxT("button")),
		0, wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, 5);
	box->Add(colour, 0, wxEXPAND, 5);
	top->Add(box, 0, wxALL | wxEXPAND, 5);
	wxStaticBoxSizer* buttons = new wxStaticBoxSizer(
		new wxStaticBox(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0, wxT("groupBox")),
		wxHORIZONTAL);
	// With the standard identifiers wxID_OK and wxID_CANCEL a wxDialog closes itself and returns
	// the one pressed, and Escape acts as Cancel.
	wxButton* ok = new wxButton(parent, wxID_OK, _("OK"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
		wxT("button"));
	ok->SetDefault();
	buttons->Add(ok, 0, wxALL, 5);
	buttons->Add(new wxButton(parent, wxID_CANCEL, _("Cancel"), wxDefaultPosition, wxDefaultSize, 0,
					 wxDefaultValidator, wxT("button")),
		0, wxALL, 5);
	top->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
	return FinishLayout(parent, top, fit, setSizer);
}
