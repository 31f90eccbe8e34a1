// The shared files panel, the chat panel and the add-friend dialog. The
// toolkit refuses an alignment together with wxEXPAND, and a centre along a
// box's own direction: such flags are left out where the placement is the
// same without them.

#include "gui/layouts/SharedChatLayouts.h"

#include "gui/ChatWnd.h"
#include "gui/FriendListCtrl.h"
#include "gui/SharedFilesWnd.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/Images.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/radiobox.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>

// Null until LayoutSharedFilesBottom first runs; each later run overwrites it. The pointer does
// not own the grid: the pane's sizer takes it over when it is added, so the pointer dangles once
// that sizer is destroyed.
wxSizer* g_sharedStatsSizer = nullptr;

namespace {

// Makes a plain pane for the splitter. wxTAB_TRAVERSAL lets the Tab key move between the controls
// that a layout function later puts on it.
wxPanel* PanePanel(wxWindow* parent)
{
	return new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER,
		wxT("panel"));
}

// Makes a label for a value that changes at run time. The identifier is what other code needs to
// find the label and replace its text, so it must be a real one and not wxID_ANY.
wxStaticText* BlueText(wxWindow* parent, int id, const wxString& text)
{
	wxStaticText* label = new wxStaticText(parent, id, text);
	label->SetForegroundColour(*wxBLUE);
	return label;
}

} // namespace

// Puts two boxes side by side. The friends box has proportion 0 and keeps its width, the messages
// box has proportion 1 and takes all the width that is left.
wxSizer* LayoutChatPanel(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxHORIZONTAL);

	wxStaticBoxSizer* friends = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, wxEmptyString), wxVERTICAL);
	wxBoxSizer* friendsTitle = new wxBoxSizer(wxHORIZONTAL);
	friendsTitle->Add(new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(14)), 0, wxALIGN_CENTER_VERTICAL, 5);
	friendsTitle->Add(new wxStaticText(parent, wxID_ANY, _("Friends")), 0,
		wxLEFT | wxTOP | wxBOTTOM | wxALIGN_CENTER_VERTICAL, 5);
	friends->Add(friendsTitle, 0, wxEXPAND, 5);
	// wxFIXED_MINSIZE holds the minimum at the given 160 by 120, so a list whose best size changes
	// does not widen the column. Proportion 1 gives the list the height left under the title.
	friends->Add(new CFriendListCtrl(parent, wxSize(160, 120)), 1, wxRIGHT | wxBOTTOM | wxEXPAND | wxFIXED_MINSIZE, 5);
	top->Add(friends, 0, wxEXPAND, 5);

	wxStaticBoxSizer* messages = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, wxEmptyString), wxVERTICAL);
	wxBoxSizer* messagesTitle = new wxBoxSizer(wxHORIZONTAL);
	messagesTitle->Add(new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(15)), 0, wxALIGN_CENTER_VERTICAL, 5);
	messagesTitle->Add(new wxStaticText(parent, wxID_ANY, _("Messages")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	messages->Add(messagesTitle, 0, wxEXPAND, 5);
	messages->Add(new CChatSelector(parent, wxSize(200, 32)), 1, wxLEFT | wxEXPAND, 0);

	wxBoxSizer* sendRow = new wxBoxSizer(wxHORIZONTAL);
	// wxTE_PROCESS_ENTER makes the Enter key arrive as a text-enter event of the field; without it
	// the key would go to the default handling of the window.
	CVeskTextCtrl* field = new CVeskTextCtrl(parent, ID_CHATMESSAGE, wxEmptyString, wxDefaultPosition,
		wxSize(80, -1), wxTE_PROCESS_ENTER);
	// The field and both buttons start disabled, and nothing in this function enables them. The
	// code that opens a chat has to do that for all three.
	field->Enable(false);
	// In a horizontal box proportion 1 stretches the field sideways only; the 80 pixels above are
	// its minimum width, and its height stays its own.
	sendRow->Add(field, 1, wxALIGN_CENTER_VERTICAL, 5);
	wxButton* send = new wxButton(parent, IDC_CSEND, _("Send"));
	send->SetToolTip(_("Sends the specified message."));
	send->Enable(false);
	sendRow->Add(send, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
	wxButton* close = new wxButton(parent, IDC_CCLOSE, _("Close"));
	close->SetToolTip(_("Close this chat-session."));
	close->Enable(false);
	sendRow->Add(close, 0, wxALIGN_CENTER_VERTICAL, 5);
	messages->Add(sendRow, 0, wxTOP | wxBOTTOM | wxEXPAND, 5);
	top->Add(messages, 1, wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}

// Builds a box with the destination, a box with name and hash, and the two buttons. No input is
// checked here, and the fields can be read back only through their identifiers.
wxSizer* LayoutAddFriendDialog(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* required = new wxStaticBoxSizer(
		new wxStaticBox(parent, wxID_ANY, _("Required Information")), wxHORIZONTAL);
	wxStaticText* destLabel = new wxStaticText(parent, wxID_ANY, _("I2P Destination :"));
	destLabel->SetToolTip(_("Enter the public destination key of the friend to add."));
	required->Add(destLabel, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	// A destination key is far longer than the field is wide; wxTE_DONTWRAP keeps it on one line
	// that scrolls sideways.
	CVeskTextCtrl* dest = new CVeskTextCtrl(parent, ID_ADDFRIEND_DEST, wxEmptyString, wxDefaultPosition,
		wxSize(150, -1), wxTE_DONTWRAP);
	dest->SetToolTip(_("Enter the public TCP destination key of the friend to add."));
	required->Add(dest, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	top->Add(required, 0, wxALL | wxEXPAND, 5);

	wxStaticBoxSizer* additional = new wxStaticBoxSizer(
		new wxStaticBox(parent, wxID_ANY, _("Additional Information")), wxVERTICAL);
	// Two columns, with rows added as needed. Cells fill in the order of the Add calls, so each
	// label must come directly before its field: four children give two rows.
	wxFlexGridSizer* grid = new wxFlexGridSizer(2, 0, 0);
	grid->Add(new wxStaticText(parent, wxID_ANY, _("Username :")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	grid->Add(new CVeskTextCtrl(parent, ID_ADDFRIEND_NAME, wxEmptyString, wxDefaultPosition, wxSize(250, -1)), 0,
		wxALL | wxALIGN_CENTER_VERTICAL, 5);
	grid->Add(new wxStaticText(parent, wxID_ANY, _("Userhash :")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
	grid->Add(new CVeskTextCtrl(parent, ID_ADDFRIEND_HASH, wxEmptyString, wxDefaultPosition, wxSize(250, -1)), 0,
		wxALL | wxALIGN_CENTER_VERTICAL, 5);
	additional->Add(grid, 0, wxALL, 5);
	top->Add(additional, 0, wxALL | wxEXPAND, 5);

	wxBoxSizer* buttons = new wxBoxSizer(wxHORIZONTAL);
	wxButton* add = new wxButton(parent, ID_ADDFRIEND_ADD, _("Add"));
	// The default button is the one that Enter presses while the focus is in a field that does not
	// handle the key itself.
	add->SetDefault();
	buttons->Add(add, 0, wxALL, 5);
	// The identifiers of both buttons are the dialog's own and not wxID_OK or wxID_CANCEL, so the
	// toolkit's built-in closing of dialogs does not act on these clicks. The dialog has to handle
	// them itself.
	buttons->Add(new wxButton(parent, ID_ADDFRIEND_CANCEL, _("Cancel")), 0, wxALL, 5);
	top->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL, 5);

	return FinishLayout(parent, top, fit, setSizer);
}

// Creates the splitter, fills one panel for each half through the two pane functions, then splits.
// The panels must be children of the splitter, because it manages only its own children.
wxSizer* LayoutSharedFilesPanel(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxSplitterWindow* splitter = new wxSplitterWindow(parent, ID_SHARED_SPLITTER, wxDefaultPosition, wxDefaultSize,
		wxSP_LIVE_UPDATE, wxT("splitter"));
	// A minimum above 0 also keeps the user from dragging the sash to the edge, which would
	// otherwise unsplit the window and hide a pane.
	splitter->SetMinimumPaneSize(20);
	wxPanel* upper = PanePanel(splitter);
	// The pane is not fitted to its contents, since its size comes from the splitter; its sizer is
	// still attached so that the controls follow each resize.
	LayoutSharedFilesTop(upper, false, true);
	wxPanel* lower = PanePanel(splitter);
	LayoutSharedFilesBottom(lower, false, true);
	// A sash position of 0 asks for the default, which is the middle of the window.
	splitter->SplitHorizontally(upper, lower, 0);
	// Replaces the name "splitter" given to the constructor; a search by name finds the window
	// only under the new one.
	splitter->SetName(wxT("sharedsplitterWnd"));
	top->Add(splitter, 1, wxEXPAND, 5);
	return FinishLayout(parent, top, fit, setSizer);
}

// The grid has four columns and two rows: the toggle button and three value cells, then the
// percent label and three gauges. Each gauge thus stands under the value it belongs to, and this
// holds only while both loops run over equally many entries in the same order.
wxSizer* LayoutSharedFilesBottom(wxWindow* parent, bool fit, bool setSizer)
{
	wxStaticBoxSizer* top = new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY,
		_("Statistics and queued clients for selected file(s) : Session / All time")), wxVERTICAL);

	wxFlexGridSizer* stats = new wxFlexGridSizer(4, 0, 0);
	// The three value columns share the spare width, while column 0 with the button and the label
	// keeps its natural width.
	stats->AddGrowableCol(1);
	stats->AddGrowableCol(2);
	stats->AddGrowableCol(3);
	g_sharedStatsSizer = stats;

	stats->Add(new wxBitmapButton(parent, ID_SHARED_TOGGLE_PEERS, PanelIconBitmap(10)), 0,
		wxALL | wxALIGN_CENTER_VERTICAL, 5);
	// The titles are kept untranslated in the table and go through wxGetTranslation when the label
	// is made, so the current language applies on each call.
	const struct {
		const wxChar* title;
		int id;
	} values[] = {{wxT("Requested"), ID_SHARED_REQUESTED}, {wxT("Active Uploads"), ID_SHARED_ACTIVE_UPLOADS},
		{wxT("Transferred"), ID_SHARED_TRANSFERRED}};
	for (const auto& value : values) {
		wxFlexGridSizer* cell = new wxFlexGridSizer(3, 0, 0);
		if (value.id == ID_SHARED_REQUESTED) {
			cell->AddGrowableCol(1);
			cell->AddGrowableCol(2);
		}
		cell->Add(new wxStaticText(parent, wxID_ANY, wxGetTranslation(value.title)), 0,
			wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
		// "N/A" stands until a value is set through the identifier from the table.
		cell->Add(BlueText(parent, value.id, _("N/A")), 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);
		// Centred without wxEXPAND, so the cell keeps its minimum size in the middle of the wider
		// column.
		stats->Add(cell, 0, wxALL | wxALIGN_CENTER, 5);
	}

	stats->Add(new wxStaticText(parent, wxID_ANY, _("Percent of total files")), 0,
		wxLEFT | wxRIGHT | wxALIGN_CENTER, 5);
	// The first two gauges share an identifier and the third has none of its own, so a search by
	// identifier cannot tell the three apart. The names are distinct and can.
	const struct {
		int id;
		const wxChar* name;
	} gauges[] = {{ID_SHARED_POPBAR, wxT("popbar")}, {ID_SHARED_POPBAR, wxT("popbarAccept")},
		{wxID_ANY, wxT("popbarTrans")}};
	for (const auto& each : gauges) {
		// The range of 100 lets a percentage be set as it is: 25 fills a quarter of the bar.
		wxGauge* gauge = new wxGauge(parent, each.id, 100, wxDefaultPosition, wxSize(200, 18), wxGA_HORIZONTAL,
			wxDefaultValidator, wxT("gauge"));
		gauge->SetName(each.name);
		stats->Add(gauge, 0, wxALL | wxALIGN_CENTER, 5);
	}
	top->Add(stats, 0, wxEXPAND, 5);

	top->Add(new wxStaticLine(parent, ID_SHARED_STATIC_LINE, wxDefaultPosition, wxSize(20, -1), wxLI_HORIZONTAL), 0,
		wxALL | wxEXPAND, 5);

	CSharedFilePeersListCtrl* peers = new CSharedFilePeersListCtrl(parent);
	peers->SetName(wxT("sharedFilesSrcCt"));
	// The grid and the line above have proportion 0, so the peer list gets all the remaining
	// height and gives it up again when they grow.
	top->Add(peers, 1, wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}

// Stacks a title row over the list. The row is a grid of four columns with exactly four children,
// so it stays a single row; a fifth child would start a second one.
wxSizer* LayoutSharedFilesTop(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxFlexGridSizer* title = new wxFlexGridSizer(4, 0, 0);
	// Only the radio box's column grows. It centres the box in the spare width and pushes the
	// reload label and button to the right edge.
	title->AddGrowableCol(1);
	wxStaticText* label = new wxStaticText(parent, wxID_ANY, _("Shared files"));
	label->SetName(wxT("sharedFilesLabel"));
	title->Add(label, 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
	// The position in this array is the selection number of the radio box: 0 for all files, 1 for
	// the selected ones, 2 for active uploads. Reordering the texts changes what a stored or
	// compared number means.
	const wxString modes[] = {_("All files"), _("Selected files"), _("Active uploads only")};
	// The 3 is the length of the array and must change with it. With wxRA_SPECIFY_ROWS the
	// following 1 means one row, so the choices stand side by side.
	title->Add(new wxRadioBox(parent, ID_SHARED_SHOW_CLIENTS, _("Show Clients for"), wxDefaultPosition,
				   wxDefaultSize, 3, modes, 1, wxRA_SPECIFY_ROWS | wxNO_BORDER),
		0, wxALL | wxALIGN_CENTER, 5);
	title->Add(new wxStaticText(parent, wxID_ANY, _("Reload:")), 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
	wxBitmapButton* reload = new wxBitmapButton(parent, ID_SHARED_RELOAD, PanelIconBitmap(18), wxDefaultPosition,
		wxSize(32, 32));
	reload->SetToolTip(_("Reload your shared files"));
	title->Add(reload, 0, wxALIGN_CENTER_VERTICAL, 5);
	top->Add(title, 0, wxALL | wxEXPAND, 5);

	CSharedFilesCtrl* list = new CSharedFilesCtrl(parent);
	list->SetName(wxT("sharedFilesCt"));
	top->Add(list, 1, wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}
