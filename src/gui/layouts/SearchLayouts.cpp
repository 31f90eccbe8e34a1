// The search panel's layout. The toolkit refuses an alignment together with
// wxEXPAND, and a centre along a box's own direction: such flags are left
// out where the placement is the same without them.

#include "gui/layouts/SearchLayouts.h"

#include "gui/VeskNotebook.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/LayoutBuilder.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/sizer.h>
#include <wx/spinctrl.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

// Builds the search panel in a single pass from top to bottom. The form (name row, extended grid,
// filter row and buttons) goes into one box at its natural height, and the results box below takes
// the height that is left. Windows are created as children of the given parent and can be reached
// by their identifiers, while the sizers only arrange them. The three pointers here are null until
// LayoutSearchPanel runs. Each call overwrites them, so with two panels they refer to the one
// built last. They own nothing and become stale once that panel's sizers are destroyed.
wxSizer* g_searchSizer = nullptr;
wxSizer* g_searchExtendedSizer = nullptr;
wxSizer* g_searchFilterSizer = nullptr;

namespace {

// By default the line asks for a height of 20 and leaves its width to the toolkit (-1);
// defaultSize leaves both to the toolkit.
wxStaticLine* VerticalLine(wxWindow* parent, bool defaultSize = false)
{
	return new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, defaultSize ? wxDefaultSize : wxSize(-1, 20),
		wxLI_VERTICAL);
}

wxChoice* Choice(wxWindow* parent, int id, const wxArrayString& entries)
{
	return new wxChoice(parent, id, wxDefaultPosition, wxDefaultSize, entries);
}

// The order of the texts becomes the index order of the choice. Callers pass texts already
// translated, so they follow the locale active when the panel is built.
wxArrayString Entries(std::initializer_list<wxString> texts)
{
	wxArrayString entries;
	for (const wxString& text : texts) {
		entries.Add(text);
	}
	return entries;
}

// Shared by the minimum and maximum size so that an index means the same unit in both: 0 is bytes,
// 1 is KB, 3 is GB.
wxArrayString SizeUnits()
{
	return Entries({_("Bytes"), _("KB"), _("MB"), _("GB")});
}

// The range is 0 to maximum and the start value is 0, which the initial text has to match.
wxSpinCtrl* Spin(wxWindow* parent, int id, int width, int maximum)
{
	return new wxSpinCtrl(parent, id, wxT("0"), wxDefaultPosition, wxSize(width, -1), wxSP_ARROW_KEYS, 0, maximum, 0);
}

} // namespace

// Controls are created in reading order, which also gives the order in which the Tab key visits
// them. Moving a block therefore changes keyboard navigation as well as the picture.
wxSizer* LayoutSearchPanel(wxWindow* parent, bool fit, bool setSizer)
{
	const int centreV = wxALIGN_CENTER_VERTICAL;
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	// 1. The search form.
	wxStaticBoxSizer* search = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, _("Search")), wxVERTICAL);
	g_searchSizer = search;

	wxBoxSizer* nameRow = new wxBoxSizer(wxHORIZONTAL);
	nameRow->Add(new wxStaticText(parent, wxID_ANY, _("Name:")), 0, wxALL | centreV, 5);
	nameRow->Add(new CVeskTextCtrl(parent, ID_SEARCH_NAME, wxEmptyString, wxDefaultPosition, wxSize(80, -1),
					 wxTE_PROCESS_ENTER),
		1, wxALL | centreV, 5);
	// One row and zero columns: the sizer derives the column count from its items, here six.
	wxFlexGridSizer* typeRow = new wxFlexGridSizer(1, 0, 0, 0);
	typeRow->Add(new wxStaticText(parent, wxID_ANY, _("Type")), 0, wxALL | wxALIGN_CENTER, 5);
	wxChoice* type = Choice(parent, ID_SEARCH_TYPE, Entries({_("Local"), _("Global"), _("Kad"), _("FileHash")}));
	type->Enable(false);
	typeRow->Add(type, 0, wxALL | wxALIGN_CENTER, 5);
	typeRow->Add(VerticalLine(parent), 0, wxALL | wxEXPAND, 5);
	typeRow->Add(new wxCheckBox(parent, ID_SEARCH_EXTENDED, _("Extended Parameters")), 0, wxALL | wxALIGN_CENTER, 5);
	typeRow->Add(VerticalLine(parent), 0, wxALL | wxEXPAND, 5);
	typeRow->Add(new wxCheckBox(parent, ID_SEARCH_FILTERING, _("Filtering")), 0, wxALL | wxALIGN_CENTER, 5);
	nameRow->Add(typeRow, 0, centreV, 0);
	search->Add(nameRow, 0, wxEXPAND, 5);

	// 2. The extended parameters: two rows of eight.
	wxFlexGridSizer* extended = new wxFlexGridSizer(8, 0, 0);
	extended->AddGrowableRow(1);
	g_searchExtendedSizer = extended;
	extended->Add(new wxStaticText(parent, wxID_ANY, _("File Type")), 0, wxALL | centreV, 5);
	extended->Add(Choice(parent, ID_SEARCH_FILE_TYPE,
					  Entries({_("Any"), _("Archives"), _("Audio"), _("CD-Images"), _("Pictures"), _("Programs"),
						  _("Texts"), _("Videos")})),
		0, wxALL | wxEXPAND, 5);
	extended->Add(VerticalLine(parent, true), 1, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
	extended->Add(new wxStaticText(parent, wxID_ANY, _("Category")), 0, wxALL | centreV, 5);
	// Created without entries, so it offers nothing to pick until some are appended.
	extended->Add(Choice(parent, ID_SEARCH_CATEGORY, wxArrayString()), 0, wxALL | wxEXPAND, 5);
	extended->Add(VerticalLine(parent, true), 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
	extended->Add(new wxStaticText(parent, wxID_ANY, _("Extension")), 0, wxALL | centreV, 5);
	// The height of 10 is just a small minimum; wxEXPAND stretches the field to the height of its
	// grid row.
	extended->Add(new CVeskTextCtrl(parent, ID_SEARCH_EXTENSION, wxEmptyString, wxDefaultPosition, wxSize(40, 10),
					  wxTE_PROCESS_ENTER),
		0, wxALL | wxEXPAND, 5);

	extended->Add(new wxStaticText(parent, wxID_ANY, _("Min Size")), 0, wxALL | centreV, 5);
	// The number and its unit share a box so that together they fill one cell, which keeps the row
	// at eight. The limit of 4096 applies to the number, whichever unit is chosen.
	wxBoxSizer* minRow = new wxBoxSizer(wxHORIZONTAL);
	minRow->Add(Spin(parent, ID_SEARCH_MIN_SIZE, 60, 4096), 0, wxALL | wxEXPAND, 5);
	minRow->Add(Choice(parent, ID_SEARCH_MIN_UNIT, SizeUnits()), 0, wxALL | centreV, 5);
	extended->Add(minRow, 0, wxALIGN_CENTER, 5);
	extended->Add(VerticalLine(parent), 0, wxALL | wxEXPAND, 5);
	extended->Add(new wxStaticText(parent, wxID_ANY, _("Max Size")), 0, wxALL | centreV, 5);
	wxBoxSizer* maxRow = new wxBoxSizer(wxHORIZONTAL);
	maxRow->Add(Spin(parent, ID_SEARCH_MAX_SIZE, 60, 4096), 0, wxALL | wxEXPAND, 5);
	maxRow->Add(Choice(parent, ID_SEARCH_MAX_UNIT, SizeUnits()), 0, wxALL | centreV, 5);
	extended->Add(maxRow, 0, wxALIGN_CENTER, 5);
	extended->Add(VerticalLine(parent), 0, wxALL | wxALIGN_CENTER, 5);
	extended->Add(new wxStaticText(parent, wxID_ANY, _("Availability")), 0, wxALL | centreV, 5);
	extended->Add(Spin(parent, ID_SEARCH_AVAILABILITY, 45, 1000), 0, wxALL | wxEXPAND, 5);
	search->Add(extended, 0, wxALIGN_CENTER_HORIZONTAL, 5);

	// 3. The result filter: the spacers at both ends share the free width,
	// which centres the controls.
	wxFlexGridSizer* filter = new wxFlexGridSizer(1, 0, 0, 0);
	g_searchFilterSizer = filter;
	filter->Add(10, 10, 1, wxALL | wxALIGN_CENTER, 5);
	filter->Add(new wxStaticText(parent, wxID_ANY, _("Filter:")), 0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(new wxTextCtrl(parent, ID_SEARCH_FILTER_TEXT, wxEmptyString, wxDefaultPosition, wxSize(80, -1),
					wxTE_PROCESS_ENTER),
		0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(VerticalLine(parent), 0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(new wxButton(parent, ID_SEARCH_FILTER_BUTTON, _("Filter Results")), 0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(VerticalLine(parent), 0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(new wxCheckBox(parent, ID_SEARCH_INVERT, _("Invert Result")), 0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(VerticalLine(parent), 0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(new wxCheckBox(parent, ID_SEARCH_HIDE_KNOWN, _("Hide Known Files")), 0, wxALL | wxALIGN_CENTER, 5);
	filter->Add(10, 10, 1, wxALL | wxALIGN_CENTER, 5);
	// The ten items sit in columns 0 to 9, so 0 and 9 are the spacers. A control added between
	// them moves the last spacer, and the second index must move with it. There is free width to
	// share because the row is added with wxEXPAND.
	filter->AddGrowableCol(0);
	filter->AddGrowableCol(9);
	search->Add(filter, 0, wxLEFT | wxRIGHT | wxEXPAND, 5);

	// 4. The buttons, all disabled until the panel enables them.
	wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
	struct ButtonLine {
		int id;
		wxString label;
	};
	const ButtonLine lines[] = {{ID_SEARCH_START, _("Start")}, {ID_SEARCH_MORE, _("More")},
		{ID_SEARCH_STOP, _("Stop")}, {ID_SEARCH_DOWNLOAD, _("Download")}, {ID_SEARCH_RESET, _("Reset Fields")},
		{ID_SEARCH_CLEAR, _("Clear")}};
	// Puts a line before each button except the first: six buttons get five lines.
	bool first = true;
	for (const ButtonLine& line : lines) {
		if (!first) {
			buttons->Add(VerticalLine(parent), 0, wxALL | centreV, 5);
		}
		first = false;
		wxButton* button = new wxButton(parent, line.id, line.label);
		if (line.id == ID_SEARCH_MORE) {
			button->SetToolTip(_("Searches for more results on eD2k. Not supported for Kad yet."));
		}
		button->Enable(false);
		buttons->Add(button, 0, wxALL | centreV, 5);
	}
	search->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, 5);
	top->Add(search, 0, wxALL | wxEXPAND, 5);

	// The results.
	wxStaticBoxSizer* results = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, _("Results")), wxVERTICAL);
	// The notebook has proportion 1 and the gauge 0, so extra height goes to the result tabs while
	// the gauge stays a thin bar. The gauge counts from 0 to 100.
	results->Add(new CVeskNotebook(parent, ID_SEARCH_NOTEBOOK), 1, wxALL | wxEXPAND, 5);
	results->Add(new wxGauge(parent, ID_SEARCH_GAUGE, 100, wxDefaultPosition, wxSize(-1, 10)), 0, wxALL | wxEXPAND, 5);
	top->Add(results, 1, wxALL | wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}
