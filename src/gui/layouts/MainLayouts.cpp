// The main window's own area. The toolkit refuses an alignment together
// with wxEXPAND, and a centre along a box's own direction: such flags are
// left out where the placement is the same without them.

#include "gui/VeskTextCtrl.h"
#include "gui/layouts/Images.h"
#include "gui/layouts/LayoutBuilder.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/intl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

// Borrowed pointers, null until LayoutMainStatusArea has run. The sizers belong to the window's
// layout and must not be deleted or used after it.
wxSizer* g_statusAreaSizer = nullptr;
wxSizer* g_contentSizer = nullptr;
wxSizer* g_fastLinkSizer = nullptr;

// Call it last in a builder, when all items are in place, since fitting measures them. Without
// setSizer, fit has no effect and the caller has to place the returned sizer.
wxSizer* FinishLayout(wxWindow* parent, wxSizer* top, bool fit, bool setSizer)
{
	if (setSizer) {
		// The window takes ownership of the sizer and deletes the one it had before.
		parent->SetSizer(top);
		if (fit) {
			// Besides sizing the window, this makes the fitted size its minimum.
			top->SetSizeHints(parent);
		}
	}
	return top;
}

namespace {

wxStaticLine* VerticalLine(wxWindow* parent)
{
	// The height of 20 is given because the callers centre the line in the row instead of
	// expanding it.
	return new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, wxSize(-1, 20), wxLI_VERTICAL);
}

} // namespace

wxSizer* LayoutMainStatusArea(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	g_statusAreaSizer = top;

	wxBoxSizer* content = new wxBoxSizer(wxVERTICAL);
	g_contentSizer = content;
	// The one item with proportion 1: the content area takes all spare height and the two rows
	// below keep theirs. It starts empty. The border of 5 has no effect, as no side flag is given.
	top->Add(content, 1, wxEXPAND, 5);

	wxBoxSizer* fastLinks = new wxBoxSizer(wxHORIZONTAL);
	g_fastLinkSizer = fastLinks;
	fastLinks->Add(new wxStaticText(parent, wxID_ANY, _("eD2k Link: ")), 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);
	// The field is 20 high but multi-line, so text with line breaks, such as several links, can be
	// put in.
	CVeskTextCtrl* linkField = new CVeskTextCtrl(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(-1, 20),
		wxTE_MULTILINE);
	// Created with wxID_ANY, the field has no fixed identifier to search for: the name is its
	// handle for a lookup. The same holds for the named controls of the status row, so renaming
	// one breaks such a lookup.
	linkField->SetName(wxT("FastEd2kLinks"));
	fastLinks->Add(linkField, 1, wxALL | wxEXPAND, 5);
	wxButton* commit = new wxButton(parent, ID_BUTTON_FAST, _("Commit"));
	commit->SetToolTip(_("Click here to add the eD2k link in the text control to your download queue."));
	fastLinks->Add(commit, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);
	top->Add(fastLinks, 0, wxEXPAND, 5);

	wxBoxSizer* status = new wxBoxSizer(wxHORIZONTAL);
	wxBitmapButton* statusButton = new wxBitmapButton(parent, ID_BUTTON_STATUS_TEXT, PanelIconBitmap(31));
	statusButton->SetToolTip(_("Pop-up status text"));
	status->Add(statusButton, 0, wxALL | wxALIGN_CENTER_VERTICAL, 5);

	// The label keeps its size when its text changes. With the minimum of 140 and proportion 1 it
	// fills the spare width, and a long message cannot push the fields on its right away.
	wxStaticText* info = new wxStaticText(parent, wxID_ANY, _("Loading ..."), wxDefaultPosition, wxSize(140, -1),
		wxST_NO_AUTORESIZE);
	info->SetToolTip(_("Events are displayed here. For a complete list of events, refer to the log in the Servers-tab."));
	info->SetName(wxT("infoLabel"));
	status->Add(info, 1, wxLEFT | wxALIGN_CENTER_VERTICAL | wxFIXED_MINSIZE, 5);

	status->Add(VerticalLine(parent), 0, wxALIGN_CENTER_VERTICAL, 5);

	wxStaticBitmap* usersImage = new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(4));
	usersImage->SetToolTip(_("Number of users on the server you are connected to ..."));
	status->Add(usersImage, 0, wxALIGN_CENTER_VERTICAL, 5);

	wxStaticText* users = new wxStaticText(parent, wxID_ANY, _("Users: 0"));
	users->SetToolTip(_("Users connected to the current server and an estimate of the total number of users."));
	users->SetName(wxT("userLabel"));
	status->Add(users, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);

	status->Add(VerticalLine(parent), 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);

	wxStaticBitmap* transferImage = new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(5));
	transferImage->SetName(wxT("transferImg"));
	status->Add(transferImage, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);

	// Unlike the info label, this one resizes itself to its text, so a longer text can need a new
	// layout of the row.
	wxStaticText* speed = new wxStaticText(parent, wxID_ANY, _("Up: 0.0 | Down: 0.0"));
	speed->SetToolTip(_("Current average upload and download rates. If enabled the numbers in the braces signify the overhead from client communication."));
	speed->SetName(wxT("speedLabel"));
	status->Add(speed, 0, wxALIGN_CENTER_VERTICAL, 5);

	status->Add(VerticalLine(parent), 0, wxLEFT | wxALIGN_CENTER_VERTICAL, 5);

	wxStaticBitmap* connImage = new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(13));
	connImage->SetToolTip(_("Displays the connected status and active transfers. Red arrows signifies that you are currently not connected, yellow arrows signify that you have low ID (firewalled) and green arrows signify that you have high ID (The optimal connection type)."));
	connImage->SetName(wxT("connImage"));
	status->Add(connImage, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);

	wxStaticText* conn = new wxStaticText(parent, wxID_ANY, _("Not Connected ..."));
	conn->SetToolTip(_("Currently connected server."));
	conn->SetName(wxT("connLabel"));
	status->Add(conn, 0, wxRIGHT | wxALIGN_CENTER_VERTICAL, 5);

	top->Add(status, 0, wxLEFT | wxEXPAND, 5);

	return FinishLayout(parent, top, fit, setSizer);
}
