#include "gui/layouts/ClientDetailLayouts.h"

#include <wx/button.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

const wxColour ValueColour(0, 0, 255);

wxStaticText* Label(wxWindow* parent, const wxString& text)
{
	return new wxStaticText(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize, 0, wxT("staticText"));
}

// A value: "N/A" in blue until the dialog fills it.
wxStaticText* Value(wxWindow* parent, int id)
{
	wxStaticText* value =
		new wxStaticText(parent, id, _("N/A"), wxDefaultPosition, wxDefaultSize, 0, wxT("staticText"));
	value->SetForegroundColour(ValueColour);
	return value;
}

// A destination: one line of 80 pixels that scrolls, neither editable nor
// focusable.
wxTextCtrl* Destination(wxWindow* parent, int id)
{
	wxTextCtrl* text = new wxTextCtrl(parent, id, _("N/A"), wxDefaultPosition, wxSize(80, -1), wxTE_DONTWRAP,
		wxDefaultValidator, wxT("text"));
	text->SetForegroundColour(ValueColour);
	text->Enable(false);
	return text;
}

wxStaticBoxSizer* Group(wxWindow* parent, const wxString& title)
{
	return new wxStaticBoxSizer(
		new wxStaticBox(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, 0, wxT("groupBox")), wxVERTICAL);
}

// The five columns of a figures grid: a label, its value, a gap, a second
// label and its value; the value columns grow.
wxFlexGridSizer* FiguresGrid()
{
	wxFlexGridSizer* grid = new wxFlexGridSizer(5, 0, 0);
	grid->AddGrowableCol(1);
	grid->AddGrowableCol(4);
	return grid;
}

// One row of a figures grid; the two values made in order after their
// labels.
void AddFigures(wxWindow* parent, wxFlexGridSizer* grid, const wxString& first, int firstId, const wxString& second,
	int secondId)
{
	grid->Add(Label(parent, first), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	grid->Add(Value(parent, firstId), 0, wxALL | wxEXPAND, 5);
	grid->Add(20, 20, 0, 0, 0);
	grid->Add(Label(parent, second), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	grid->Add(Value(parent, secondId), 0, wxALL | wxEXPAND, 5);
}

} // namespace

wxSizer* LayoutClientDetailsDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	// General
	wxStaticBoxSizer* general = Group(parent, _("General"));
	wxBoxSizer* nameRow = new wxBoxSizer(wxHORIZONTAL);
	wxBoxSizer* nameLabels = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer* nameValues = new wxBoxSizer(wxVERTICAL);
	nameLabels->Add(Label(parent, _("Username:")), 0, wxALL, 5);
	nameLabels->Add(Label(parent, _("Userhash:")), 0, wxALL, 5);
	nameValues->Add(Value(parent, ID_DLOADUSERNAME), 0, wxALL, 5);
	nameValues->Add(Value(parent, ID_DUSERHASH), 0, wxALL, 5);
	nameRow->Add(nameLabels, 0, 0, 0);
	nameRow->Add(nameValues, 1, 0, 0);
	general->Add(nameRow, 0, wxEXPAND, 0);

	// Kept at its natural width inside the box.
	wxFlexGridSizer* software = FiguresGrid();
	AddFigures(parent, software, _("Client software:"), ID_DSOFT, _("Client version:"), ID_DVERSION);
	software->Add(Label(parent, _("TCP dest::")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	software->Add(Destination(parent, ID_DTCPDEST), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	software->Add(20, 20, 0, 0, 0);
	software->Add(Label(parent, _("UDP dest:")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	software->Add(Destination(parent, ID_DUDPDEST), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	AddFigures(parent, software, _("Server IP:"), ID_DSIP, _("Server name:"), ID_DSNAME);
	AddFigures(parent, software, _("Obfuscation:"), ID_DOBFUSCATION, _("Kad:"), ID_DKAD);
	general->Add(software, 0, wxALL, 5);
	top->Add(general, 0, wxALL | wxEXPAND, 5);

	// Transfers to client
	wxStaticBoxSizer* transfers = Group(parent, _("Transfers to client"));
	wxBoxSizer* request = new wxBoxSizer(wxHORIZONTAL);
	request->Add(Label(parent, _("Current request:")), 0, wxALL, 5);
	request->Add(Value(parent, ID_DDOWNLOADING), 1, wxALL, 5);
	transfers->Add(request, 0, wxEXPAND, 0);
	wxFlexGridSizer* rates = FiguresGrid();
	AddFigures(parent, rates, _("Average upload rate:"), ID_DAVUR, _("Average download rate:"), ID_DAVDR);
	AddFigures(parent, rates, _("Uploaded (session):"), ID_DUPTOTAL, _("Downloaded (session):"), ID_DDOWNTOTAL);
	AddFigures(parent, rates, _("Uploaded (total):"), ID_DUPTOTALALL, _("Downloaded (total):"), ID_DDOWNTOTALALL);
	transfers->Add(rates, 0, wxALL | wxEXPAND, 5);
	top->Add(transfers, 0, wxALL | wxEXPAND, 5);

	// Scores
	wxStaticBoxSizer* scores = Group(parent, _("Scores"));
	wxFlexGridSizer* figures = FiguresGrid();
	AddFigures(parent, figures, _("DL/UP modifier:"), ID_DRATIO, _("Secure ident:"), ID_DRATING);
	AddFigures(parent, figures, _("Queue rank:"), ID_QUEUERANK, _("Queue score:"), ID_DSCORE);
	scores->Add(figures, 0, wxALL | wxEXPAND, 5);
	top->Add(scores, 0, wxALL | wxEXPAND, 5);

	wxButton* close =
		new wxButton(parent, ID_CLOSEWND, _("Close"), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
			wxT("button"));
	close->SetDefault();
	top->Add(close, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);

	return FinishLayout(parent, top, fit, setSizer);
}
