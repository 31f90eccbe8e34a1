// The file details dialog and the two comment dialogs. The toolkit refuses
// an alignment together with wxEXPAND, and a centre or a right alignment
// along a box's own direction: such flags are left out where the placement
// is the same without them (a stretch spacer before the last button puts
// it at the right).

#include "gui/layouts/FileDetailLayouts.h"

#include "gui/FileDetailDialog.h"
#include "gui/VeskListCtrl.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/Images.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

namespace {

wxStaticText* Label(wxWindow* parent, const wxString& text)
{
	return new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, wxT("staticText"));
}

wxStaticText* Value(wxWindow* parent, int id)
{
	wxStaticText* value = new wxStaticText(parent, id, _("N/A"), wxDefaultPosition, wxDefaultSize, 0,
		wxT("staticText"));
	value->SetForegroundColour(wxColour(0, 0, 255));
	return value;
}

wxButton* Button(wxWindow* parent, int id, const wxString& caption)
{
	return new wxButton(parent, id, caption, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, wxT("button"));
}

wxStaticBoxSizer* GroupBox(wxWindow* parent, const wxString& title)
{
	return new wxStaticBoxSizer(
		new wxStaticBox(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, 0, wxT("groupBox")), wxVERTICAL);
}

// A label with its value to the right of it.
wxBoxSizer* LabelledValue(wxWindow* parent, const wxString& label, int id)
{
	wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
	row->Add(Label(parent, label), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	row->Add(Value(parent, id), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	return row;
}

wxFlexGridSizer* TwoGrowingColumns()
{
	wxFlexGridSizer* grid = new wxFlexGridSizer(2, 0, 0);
	grid->AddGrowableCol(0);
	grid->AddGrowableCol(1);
	return grid;
}

void AddStretchSpacer(wxSizer* sizer)
{
	sizer->Add(20, 20, 1, 0, 5);
}

} // namespace

wxSizer* LayoutFileDetailsDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxFlexGridSizer* top = new wxFlexGridSizer(1, 0, 0);
	top->AddGrowableCol(0);
	top->AddGrowableRow(4);

	wxStaticBoxSizer* general = GroupBox(parent, _("General"));
	general->Add(LabelledValue(parent, _("Full Name :"), IDC_FD_X0), 0, wxEXPAND, 5);
	general->Add(LabelledValue(parent, _("met-File :"), IDC_METFILE), 0, wxEXPAND, 5);
	general->Add(LabelledValue(parent, _("Hash :"), IDC_FHASH), 0, wxEXPAND, 5);
	wxFlexGridSizer* generalGrid = TwoGrowingColumns();
	generalGrid->Add(LabelledValue(parent, _("Filesize :"), IDC_FSIZE), 0, wxEXPAND, 5);
	generalGrid->Add(LabelledValue(parent, _("Partfilestatus :"), IDC_PFSTATUS), 0, wxEXPAND, 5);
	generalGrid->Add(LabelledValue(parent, _("Last seen complete :"), IDC_LASTSEENCOMPL), 0, wxEXPAND, 5);
	general->Add(generalGrid, 0, wxEXPAND, 5);
	top->Add(general, 0, wxALL | wxEXPAND, 5);

	wxStaticBoxSizer* transfer = GroupBox(parent, _("Transfer"));
	wxFlexGridSizer* transferGrid = TwoGrowingColumns();
	transferGrid->Add(LabelledValue(parent, _("Found Sources :"), IDC_SOURCECOUNT), 0, wxEXPAND, 5);
	transferGrid->Add(LabelledValue(parent, _("Transferring Sources :"), IDC_SOURCECOUNT2), 0, wxEXPAND, 5);
	transferGrid->Add(LabelledValue(parent, _("Filepart-Count :"), IDC_PARTCOUNT), 0, wxEXPAND, 5);
	transferGrid->Add(LabelledValue(parent, _("Available :"), IDC_PARTAVAILABLE), 0, wxEXPAND, 5);
	transferGrid->Add(LabelledValue(parent, _("Datarate :"), IDC_DATARATE), 0, wxEXPAND, 5);
	transferGrid->Add(LabelledValue(parent, _("Download Active Time: "), IDC_DLACTIVETIME), 0, wxEXPAND, 5);
	transferGrid->Add(LabelledValue(parent, _("Transferred :"), IDC_TRANSFERRED), 0, wxEXPAND, 5);
	wxBoxSizer* completed = new wxBoxSizer(wxHORIZONTAL);
	completed->Add(Label(parent, _("Completed Size :")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	wxBoxSizer* completedValues = new wxBoxSizer(wxHORIZONTAL);
	completedValues->Add(Value(parent, IDC_COMPLSIZE), 0, wxTOP | wxBOTTOM | wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
	completedValues->Add(Label(parent, wxT(" / (")), 0, wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, 5);
	completedValues->Add(Value(parent, IDC_PROCCOMPL), 0, wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, 5);
	completedValues->Add(Label(parent, wxT(")")), 0, wxTOP | wxBOTTOM | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
	completed->Add(completedValues, 0, wxALIGN_CENTER_VERTICAL, 5);
	transferGrid->Add(completed, 0, wxEXPAND, 5);
	transfer->Add(transferGrid, 0, wxEXPAND, 5);
	top->Add(transfer, 0, wxALL | wxEXPAND, 5);

	wxStaticBoxSizer* corruption = GroupBox(parent, _("Intelligent Corruption Handling"));
	wxFlexGridSizer* corruptionGrid = TwoGrowingColumns();
	corruptionGrid->Add(LabelledValue(parent, _("Lost to corruption :"), IDC_FD_STATS1), 0, wxEXPAND, 5);
	corruptionGrid->Add(LabelledValue(parent, _("Gained by compression :"), IDC_FD_STATS2), 0, wxEXPAND, 5);
	corruptionGrid->Add(LabelledValue(parent, _("Packages saved by I.C.H. :"), IDC_FD_STATS3), 0, wxEXPAND, 5);
	corruption->Add(corruptionGrid, 0, wxEXPAND, 5);
	top->Add(corruption, 0, wxALL | wxEXPAND, 5);

	wxStaticBoxSizer* names = GroupBox(parent, _("File Names"));
	names->Add(new CFileDetailListCtrl(parent, wxSize(-1, 130)), 1, wxALL | wxEXPAND | wxFIXED_MINSIZE, 5);
	wxBoxSizer* nameButtons = new wxBoxSizer(wxHORIZONTAL);
	nameButtons->Add(Button(parent, IDC_TAKEOVER, _("Takeover")), 0, wxALL, 5);
	AddStretchSpacer(nameButtons);
	nameButtons->Add(Button(parent, IDC_CMTBT, _("Show all comments")), 0, wxALL, 5);
	AddStretchSpacer(nameButtons);
	nameButtons->Add(Button(parent, IDC_BUTTONSTRIP, _("Cleanup")), 0, wxALL, 5);
	names->Add(nameButtons, 0, wxEXPAND, 5);
	names->Add(new CVeskTextCtrl(parent, IDC_FILENAME, wxEmptyString, wxDefaultPosition, wxDefaultSize, 0,
				   wxT("text")),
		0, wxALL | wxEXPAND, 5);
	top->Add(names, 0, wxALL | wxEXPAND, 5);

	// The row takes the height the dialog gains; its buttons stay centred.
	wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
	buttons->Add(new wxBitmapButton(parent, IDC_NEXTFILE, PanelIconBitmap(10), wxDefaultPosition, wxDefaultSize,
					 wxBU_AUTODRAW, wxDefaultValidator, wxT("button")),
		0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	buttons->Add(new wxBitmapButton(parent, IDC_PREVFILE, PanelIconBitmap(11), wxDefaultPosition, wxDefaultSize,
					 wxBU_AUTODRAW, wxDefaultValidator, wxT("button")),
		0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	AddStretchSpacer(buttons);
	buttons->Add(Button(parent, IDC_APPLY, _("Rename")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	AddStretchSpacer(buttons);
	buttons->Add(Button(parent, IDC_APPLY_AND_CLOSE, _("Ok")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	AddStretchSpacer(buttons);
	// The stock OK identifier: the dialog's handler of it closes the dialog.
	wxButton* close = Button(parent, wxID_OK, _("Cancel"));
	close->SetDefault();
	buttons->Add(close, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	top->Add(buttons, 0, wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutCommentDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* comment = GroupBox(parent, _("Comment/Rate file (Text will be visible to all users)"));
	wxBoxSizer* field = new wxBoxSizer(wxHORIZONTAL);
	field->Add(new CVeskTextCtrl(parent, IDC_CMT_TEXT, wxEmptyString, wxDefaultPosition, wxDefaultSize,
				   wxTE_PROCESS_ENTER, wxT("text")),
		1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	field->Add(Button(parent, IDC_FC_CLEAR, _("Clear")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	comment->Add(field, 0, wxEXPAND, 5);
	comment->Add(Label(parent, wxT("For a film you can say its length, its story, language ...\nand if it's a fake, "
								   "you can tell that to other users of Tolvo.")),
		0, wxALL, 5);
	top->Add(comment, 1, wxALL | wxEXPAND, 5);

	wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
	wxStaticBoxSizer* quality = GroupBox(parent, _("File Quality"));
	wxArrayString ratings;
	ratings.Add(_("Not rated"));
	ratings.Add(_("Invalid / Corrupt / Fake"));
	ratings.Add(_("Poor"));
	ratings.Add(_("Fair"));
	ratings.Add(_("Good"));
	ratings.Add(_("Excellent"));
	quality->Add(new wxChoice(parent, IDC_RATELIST, wxDefaultPosition, wxDefaultSize, ratings, 0, wxDefaultValidator,
					 wxT("choice")),
		0, wxALL, 5);
	quality->Add(Label(parent, _("Choose the file rating or advice users if the file is invalid ...")), 0, wxALL, 5);
	row->Add(quality, 1, wxALL, 5);
	wxButton* apply = Button(parent, IDC_CMT_OK, _("Apply"));
	apply->SetDefault();
	row->Add(apply, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	row->Add(Button(parent, IDC_CMT_CANCEL, _("Cancel")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	top->Add(row, 0, wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutCommentListDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	top->Add(new CVeskListCtrl(parent, IDC_LST, wxDefaultPosition, wxSize(600, 270), wxLC_REPORT | wxSUNKEN_BORDER,
				 wxDefaultValidator, wxT("vesklistctrl")),
		1, wxALL | wxEXPAND, 5);

	wxFlexGridSizer* row = new wxFlexGridSizer(1, 0, 0, 0);
	row->AddGrowableCol(3);
	row->Add(Label(parent, wxT("(")), 0, wxTOP | wxBOTTOM | wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
	wxStaticText* count = new wxStaticText(parent, IDC_CMSTATUS, _("No comments"), wxDefaultPosition, wxDefaultSize,
		0, wxT("staticText"));
	count->SetForegroundColour(wxColour(0, 0, 255));
	row->Add(count, 0, wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, 5);
	row->Add(Label(parent, wxT(")")), 0, wxTOP | wxBOTTOM | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
	row->Add(Button(parent, IDC_CMT_REFRESH, _("Refresh")), 0, wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, 5);
	wxButton* close = Button(parent, IDC_CMT_OK, _("Close"));
	close->SetDefault();
	row->Add(close, 0, wxALL | wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL, 5);
	top->Add(row, 0, wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}
