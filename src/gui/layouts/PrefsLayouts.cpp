// The preferences dialog's frame and pages. Controls inside a static box are
// children of the page (siblings of the box). The toolkit refuses an
// alignment together with wxEXPAND and a centre along a box's own
// direction: such flags are left out where the placement is the same
// without them.

#include "gui/layouts/PrefsLayouts.h"

#include "gui/DirectoryTreeCtrl.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/Images.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/font.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>

// Borrowed pointers, null until their builders have run. The sizers are owned by the windows they
// are set on or nested in, so they are valid only as long as those windows keep them.
wxSizer* g_prefsPageSizer = nullptr;
wxSizer* g_eventsPageSizer = nullptr;

namespace {

// The gap in pixels that the helpers below put around an item unless told otherwise.
const int Border = 5;

// Makes a titled frame with the sizer that fills it. Call it before creating the controls that go
// inside: as siblings of the box they should come later in the stacking order, or the box can
// cover them on some platforms. An empty title gives a plain frame.
wxStaticBoxSizer* Box(wxWindow* parent, const wxString& title, int orient = wxVERTICAL)
{
	wxStaticBox* box = new wxStaticBox(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, 0, wxT("groupBox"));
	return new wxStaticBoxSizer(box, orient);
}

// Labels made here share one window name, so code that has to change a label later needs an
// identifier of its own for it, or must rename it as the I2P page does.
wxStaticText* Label(wxWindow* parent, const wxString& text, int id = wxID_ANY, long style = 0)
{
	return new wxStaticText(parent, id, text, wxDefaultPosition, wxDefaultSize, style, wxT("staticText"));
}

// The two flags come after the tip, so a caller without a tip has to pass wxEmptyString to reach
// them. They are independent: "true, true" gives a box that is ticked and greyed.
wxCheckBox* Check(wxWindow* parent, int id, const wxString& text, const wxString& tip = wxEmptyString,
	bool checked = false, bool disabled = false)
{
	wxCheckBox* box = new wxCheckBox(parent, id, text, wxDefaultPosition, wxDefaultSize, 0,
		wxDefaultValidator, wxT("check"));
	if (!tip.empty()) {
		box->SetToolTip(tip);
	}
	if (checked) {
		// Setting the value from code sends no check box event, so handlers do not run because of
		// it.
		box->SetValue(true);
	}
	if (disabled) {
		box->Enable(false);
	}
	return box;
}

// The arguments are width, minimum, maximum and start value, in that order. With 40, 0, 30, 1 the
// field asks for 40 pixels, accepts 0 to 30 and starts at 1.
wxSpinCtrl* Spin(wxWindow* parent, int id, int width, int min, int max, int initial,
	const wxString& tip = wxEmptyString)
{
	wxSpinCtrl* spin = new wxSpinCtrl(parent, id, wxString::Format(wxT("%d"), initial), wxDefaultPosition,
		wxDefaultSize, 0, min, max, initial, wxT("wxSpinCtrl"));
	// The toolkit cannot draw a spin control narrower than its own minimum
	// (GTK stops painting the window): a smaller width keeps that minimum.
	if (width > spin->GetBestSize().GetWidth()) {
		// Both calls are needed: the minimum is what the sizers respect, the size is what the
		// control has until the first layout. A width of -1 never gets here and leaves the natural
		// width. If that were 90, a wish for 40 would be dropped and one for 100 taken.
		spin->SetMinSize(wxSize(width, -1));
		spin->SetSize(wxSize(width, -1));
	}
	if (!tip.empty()) {
		spin->SetToolTip(tip);
	}
	return spin;
}

wxSlider* Slider(wxWindow* parent, int id, int width, int min, int max, int initial)
{
	// wxSlider wants the start value before the range, while this helper, like Spin, takes the
	// range first.
	return new wxSlider(parent, id, initial, min, max, wxDefaultPosition, wxSize(width, -1), wxSL_HORIZONTAL,
		wxDefaultValidator, wxT("slider"));
}

// Makes the program's own text control. A width of -1 leaves the default width, and the style is
// handed on unchanged, which is how the password fields ask for masked input.
CVeskTextCtrl* Text(wxWindow* parent, int id, int width, const wxString& value = wxEmptyString, long style = 0,
	const wxString& tip = wxEmptyString)
{
	CVeskTextCtrl* text = new CVeskTextCtrl(parent, id, value, wxDefaultPosition, wxSize(width, -1), style);
	if (!tip.empty()) {
		text->SetToolTip(tip);
	}
	return text;
}

// Same arguments as Text, but the result is the toolkit's own text control. Code that looks such a
// field up must not cast it to CVeskTextCtrl.
wxTextCtrl* PlainText(wxWindow* parent, int id, int width, const wxString& value = wxEmptyString,
	long style = 0, const wxString& tip = wxEmptyString)
{
	wxTextCtrl* text = new wxTextCtrl(parent, id, value, wxDefaultPosition, wxSize(width, -1), style,
		wxDefaultValidator, wxT("text"));
	if (!tip.empty()) {
		text->SetToolTip(tip);
	}
	return text;
}

wxButton* Button(wxWindow* parent, int id, const wxString& text, const wxString& tip = wxEmptyString)
{
	wxButton* button = new wxButton(parent, id, text, wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
		wxT("button"));
	if (!tip.empty()) {
		button->SetToolTip(tip);
	}
	return button;
}

// The array size in the parameter is not checked by the compiler: the function reads three
// strings, so a shorter array would be read past its end.
wxRadioBox* Radio(wxWindow* parent, int id, const wxString& title, const wxString choices[3],
	const wxString& tip = wxEmptyString)
{
	// One column (the 1 with wxRA_SPECIFY_COLS) stacks the three choices. Their order fixes the
	// selection numbers 0 to 2.
	wxRadioBox* radio = new wxRadioBox(parent, id, title, wxDefaultPosition, wxDefaultSize, 3, choices, 1,
		wxRA_SPECIFY_COLS, wxDefaultValidator, wxT("radioBox"));
	if (!tip.empty()) {
		radio->SetToolTip(tip);
	}
	return radio;
}

// A horizontal row of a label and a control.
wxBoxSizer* Row()
{
	return new wxBoxSizer(wxHORIZONTAL);
}

// For vertical sizers: the item gets proportion 0 and keeps its height. An item that should take
// spare height has to be added with the sizer's own Add.
void AddV(wxSizer* sizer, wxWindow* window, int flags = wxALL, int border = Border)
{
	sizer->Add(window, 0, flags, border);
}

// For rows and grid cells. The default flags centre the item vertically. A caller that wants
// wxEXPAND replaces the whole flag set, since the two may not be combined. In grids the proportion
// stays at 0 and the growable columns do the stretching.
void AddH(wxSizer* sizer, wxWindow* window, int proportion = 0, int flags = wxALL | wxALIGN_CENTER_VERTICAL)
{
	sizer->Add(window, proportion, flags, Border);
}

// The title row of a page: its picture and its name.
wxBoxSizer* TitleRow(wxWindow* parent, int image, const wxString& text)
{
	wxBoxSizer* row = Row();
	// The picture and name identifiers are the same on each page with a title row, so a search by
	// them has to start at the page and not at the dialog.
	wxStaticBitmap* bitmap = new wxStaticBitmap(parent, IDP_PAGEBITMAP, ListIconBitmap(image), wxDefaultPosition,
		wxDefaultSize, 0, wxT("staticBitmap"));
	AddH(row, bitmap);
	// IDP_DECORLABEL is also given to many other labels in these pages: it marks a kind of label
	// and cannot single one out.
	AddH(row, Label(parent, text, IDP_DECORLABEL));
	return row;
}

} // namespace

// ---- the frame

wxSizer* LayoutPrefsDialog(wxWindow* parent, bool fit, bool setSizer)
{
	// From top to bottom: the grid, which takes all spare height, and the centred button row,
	// which keeps its own.
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxFlexGridSizer* grid = new wxFlexGridSizer(2, 0, 0);
	grid->AddGrowableCol(1);
	grid->AddGrowableRow(0);
	// Only the list is added to the grid here. The next item added to this sizer lands in column
	// 1, beside the list, and gets the spare width.
	g_prefsPageSizer = grid;
	// No column is inserted here, and a report list shows no rows until it has one. The code that
	// fills the list has to add it first.
	wxListCtrl* list = new wxListCtrl(parent, IDP_PAGELIST, wxDefaultPosition, wxDefaultSize,
		wxLC_REPORT | wxLC_NO_HEADER | wxLC_SINGLE_SEL | wxSUNKEN_BORDER, wxDefaultValidator, wxT("listCtrl"));
	grid->Add(list, 0, wxALL | wxEXPAND, Border);
	top->Add(grid, 1, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* buttons = Box(parent, wxEmptyString, wxHORIZONTAL);
	wxButton* ok = Button(parent, IDP_OK, _("OK"), _("Click here to apply any changes made to the preferences."));
	// The default button is the one the Enter key presses.
	ok->SetDefault();
	AddH(buttons, ok);
	AddH(buttons, Button(parent, IDP_CANCEL, _("Cancel"), _("Reset any changes made to the preferences.")));
	top->Add(buttons, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "General"

wxSizer* LayoutPrefsGeneral(wxWindow* parent, bool fit, bool setSizer)
{
	// The states set on this page are starting values: they show until other code writes to the
	// controls.
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* nick = Box(parent, _("Nick"));
	nick->Add(Text(parent, IDP_NICK, 90, wxT("Tolvo user - sharing over I2P"), 0,
				  _("This is the name that other users will see when connecting to you.")),
		0, wxALL | wxEXPAND, Border);
	// The one item of the page with proportion 1. Spare height enlarges this box, while the field
	// in it has proportion 0 and stays one line high.
	top->Add(nick, 1, wxALL | wxEXPAND, Border);

	wxFlexGridSizer* language = new wxFlexGridSizer(2, 0, 0);
	language->AddGrowableCol(1);
	AddH(language, Label(parent, _("Language:")));
	// Created with a count of 0 and no array, so it offers nothing until entries are appended.
	wxChoice* choice = new wxChoice(parent, IDP_LANGUAGE, wxDefaultPosition, wxDefaultSize, 0, nullptr, 0,
		wxDefaultValidator, wxT("choice"));
	choice->SetToolTip(_("This specifies the language used on controls."));
	language->Add(choice, 0, wxALL | wxEXPAND, Border);
	// No border here, because each cell of the grid already brings its own.
	top->Add(language, 0, wxEXPAND, 0);

	AddV(top, Check(parent, IDP_NEWVERSION, _("Check for new version at startup"),
				  _("Enabling this will make Tolvo check for new version at startup")));
	AddV(top, Check(parent, IDP_PERUSERCONFIG, _("Per user configuration"),
				  _("Enabling this makes tolvo create and use a subdirectory of your home directory for its configuration files.")));
	AddV(top, Check(parent, IDP_STARTMINIMIZED, _("Start minimized"), _("Enabling this makes Tolvo minimize itself upon start.")));
	// The last argument ticks the box from the start. The boxes around it leave it out and start
	// unticked.
	AddV(top, Check(parent, IDP_CONFIRMEXIT, _("Prompt on exit"), _("Makes Tolvo promt before exiting."), true));
	AddV(top, Check(parent, IDP_HIDEONCLOSE, _("Hide application window when close button is pressed")));
	AddV(top, Check(parent, IDP_ENABLETRAYICON, _("Enable Tray Icon"),
				  _("This Enables/Disables the system tray (or taskbar) icon.")));
	AddV(top, Check(parent, IDP_MINTOTRAY, _("Minimize to Tray Icon"),
				  _("Enabling this will make Tolvo minimize to the System Tray, rather than the taskbar.")));

	wxBoxSizer* tips = Row();
	wxStaticText* tipLabel = Label(parent, _("Tooltip Delay Time in secs"));
	tipLabel->SetToolTip(_("The delay before showing tool-tips."));
	AddH(tips, tipLabel);
	// The range includes 0, and the field starts at 1. The tip is repeated because the label and
	// the spin control are separate windows, each with its own.
	AddH(tips, Spin(parent, IDP_TOOLTIPDELAY, 40, 0, 30, 1, _("The delay before showing tool-tips.")));
	top->Add(tips, 0, 0, 0);

	wxStaticBoxSizer* browser = Box(parent, _("Browser Selection"));
	wxBoxSizer* browserRow = Row();
	CVeskTextCtrl* browserText = Text(parent, IDP_BROWSER, 80, wxEmptyString, 0,
		_("Enter your browser name here. To use the custom browser, select the Custom menu-item from the dropdown-menu above."));
	// The field starts greyed and has to be enabled before a user can type in it. The "Browse"
	// button beside it is not affected.
	browserText->Enable(false);
	// Proportion 1 widens the field and leaves the button its natural width. This works because
	// the row itself is added with wxEXPAND below.
	AddH(browserRow, browserText, 1, wxALL | wxEXPAND);
	AddH(browserRow, Button(parent, IDP_SELBROWSER, _("Browse")));
	browser->Add(browserRow, 0, wxEXPAND, 0);
	AddV(browser, Check(parent, IDP_BROWSERTABS, _("Open in new tab if possible"),
					  _("Open the web page in a new tab instead of in a new window when possible"), true));
	top->Add(browser, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* player = Box(parent, _("Video Player"));
	wxBoxSizer* playerRow = Row();
	AddH(playerRow, Text(parent, IDP_VIDEOPLAYER, 80, wxT("mplayer -idx")), 1, wxALL | wxEXPAND);
	AddH(playerRow, Button(parent, IDP_SELVIDEOPLAYER, _("Browse")));
	player->Add(playerRow, 0, wxEXPAND, 0);
	// Starts empty and has its own identifier, so that a note can be written into it later. Until
	// then it takes up almost no width.
	AddV(player, Label(parent, wxEmptyString, IDP_PREVIEWNOTE));
	top->Add(player, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Connection"

wxSizer* LayoutPrefsConnection(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* limits = Box(parent, _("Bandwidth limits"));
	wxFlexGridSizer* grid = new wxFlexGridSizer(3, 0, 0);
	grid->AddGrowableCol(0);
	// One line of the limits grid. The maximum is not stored here but chosen in the loop below.
	struct LimitRow {
		const wxString label;
		int id;
		int min;
		int initial;
	};
	// A local array, not a static one: the labels are translated at each call and follow the
	// language then in force.
	const LimitRow rows[] = {{_("Download"), IDP_MAXDOWN, 0, 0}, {_("Upload"), IDP_MAXUP, 0, 10},
		{_("Slot Allocation"), IDP_SLOTALLOC, 1, 4}};
	for (const LimitRow& row : rows) {
		AddH(grid, Label(parent, row.label));
		// Slot allocation is the exception with a maximum of 100, the two rates share 19375. The
		// third row therefore runs from 1 to 100 and starts at 4, the second from 0 to 19375 and
		// starts at 10.
		AddH(grid, Spin(parent, row.id, 100, row.min, row.id == IDP_SLOTALLOC ? 100 : 19375, row.initial));
		AddH(grid, Label(parent, _("kB/s")));
	}
	limits->Add(grid, 0, wxEXPAND, 0);
	top->Add(limits, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* ports = Box(parent, _("Ports"));
	wxFlexGridSizer* portGrid = new wxFlexGridSizer(2, 0, 0);
	portGrid->AddGrowableCol(1);
	AddH(portGrid, Check(parent, IDP_UPNP, _("Enable UPnP")));
	// Fills the second cell of the first row. Without it the port label would move up beside the
	// tick box and its number would land in the next row.
	portGrid->Add(20, 20, 0, 0, 0);
	AddH(portGrid, Label(parent, _("UPnP TCP Port (Optional):"), IDP_UPNPPORTLABEL));
	// 65535 is the highest TCP port number. 0 is accepted as well.
	AddH(portGrid, Spin(parent, IDP_UPNPPORT, 100, 0, 65535, 50000));
	ports->Add(portGrid, 0, wxEXPAND, 0);
	// This box takes the spare height of the page, as the other items have proportion 0.
	top->Add(ports, 1, wxALL | wxEXPAND, Border);

	// The last argument is the gap between the columns: 5 pixels on top of the borders of the
	// cells.
	wxFlexGridSizer* limitsGrid = new wxFlexGridSizer(2, 0, 5);
	AddH(limitsGrid, Label(parent, _("Max sources per downloading file:")));
	// Here 100 is the width: the values run from 40 to 5000 and start at 300. The field below runs
	// from 5 to 7500 and starts at 500.
	AddH(limitsGrid, Spin(parent, IDP_MAXSOURCES, 100, 40, 5000, 300));
	AddH(limitsGrid, Label(parent, _("Max simultaneous connections:")));
	AddH(limitsGrid, Spin(parent, IDP_MAXCONNECTIONS, 100, 5, 7500, 500));
	top->Add(limitsGrid, 0, 0, 0);

	wxBoxSizer* row = Row();
	wxStaticBoxSizer* networks = Box(parent, _("Networks"), wxHORIZONTAL);
	// The closing flags read "unticked, disabled": the box is shown but cannot be changed until it
	// is enabled. Its neighbour starts ticked and usable.
	AddH(networks, Check(parent, IDP_NETWORKED2K, _("ED2K"), wxEmptyString, false, true));
	AddH(networks, Check(parent, IDP_NETWORKKAD, _("Kademlia"), wxEmptyString, true));
	// The networks box takes the spare width of the row, the connect box keeps the width its two
	// lines need.
	row->Add(networks, 1, wxALL | wxEXPAND, Border);
	wxStaticBoxSizer* connect = Box(parent, wxEmptyString);
	AddV(connect, Check(parent, IDP_AUTOCONNECT, _("Autoconnect on startup"), wxEmptyString, true));
	AddV(connect, Check(parent, IDP_RECONNECT, _("Reconnect on loss"), wxEmptyString, true));
	row->Add(connect, 0, wxALL, Border);
	top->Add(row, 0, wxEXPAND, 0);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Servers": every control starts disabled

wxSizer* LayoutPrefsServers(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxStaticBoxSizer* box = Box(parent, _("Server Options"));

	wxBoxSizer* dead = Row();
	// Both flags are used on this page: "false, true" is unticked and greyed, "true, true" further
	// down is ticked and greyed.
	AddH(dead, Check(parent, IDP_REMOVEDEAD, _("Remove dead server after"), wxEmptyString, false, true));
	wxSpinCtrl* retries = Spin(parent, IDP_DEADRETRIES, 40, 1, 10, 2);
	// Spin, Label and Button have no flag for the disabled state, so their results are kept in
	// variables and disabled afterwards. A control added to this page needs the same to match the
	// others.
	retries->Enable(false);
	AddH(dead, retries);
	wxStaticText* retriesLabel = Label(parent, _("retries"));
	retriesLabel->Enable(false);
	AddH(dead, retriesLabel);
	// Without wxEXPAND the row stays as wide as its contents and keeps to the left edge.
	box->Add(dead, 0, 0, 0);

	wxBoxSizer* list = Row();
	AddH(list, Check(parent, IDP_AUTOSERVERLIST, _("Auto-update server list at startup"), wxEmptyString, false, true));
	wxButton* edit = Button(parent, IDP_EDITSERVERURLS, _("List"));
	edit->Enable(false);
	AddH(list, edit);
	box->Add(list, 0, 0, 0);

	AddV(box, Check(parent, IDP_UPDATEFROMSERVER, _("Update server list when connecting to a server"), wxEmptyString, false, true));
	AddV(box, Check(parent, IDP_UPDATEFROMCLIENT, _("Update server list when a client connects"), wxEmptyString, false, true));
	// Greying does not change the value: a read of this box still gives true while the user cannot
	// alter it.
	AddV(box, Check(parent, IDP_SCORESYSTEM, _("Use priority system"), wxEmptyString, true, true));
	AddV(box, Check(parent, IDP_SMARTIDCHECK, _("Use smart LowID check on connect"), wxEmptyString, true, true));
	AddV(box, Check(parent, IDP_SAFECONNECT, _("Safe connect"), wxEmptyString, true, true));
	AddV(box, Check(parent, IDP_STATICONLY, _("Autoconnect to servers in static list only"), wxEmptyString, false, true));
	AddV(box, Check(parent, IDP_MANUALHIGHPRIO, _("Set manually added servers to High Priority"), wxEmptyString, true, true));
	top->Add(box, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Files"

wxSizer* LayoutPrefsFiles(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* ich = Box(parent, _("Intelligent Corruption Handling (I.C.H.)"));
	wxCheckBox* enable = Check(parent, IDP_ICH, _("Enale"), wxEmptyString, true);
	// The sizer will not make this box narrower than 160 pixels, whatever the length of its
	// translated text. The -1 leaves the height alone.
	enable->SetMinSize(wxSize(160, -1));
	AddV(ich, enable);
	AddV(ich, Check(parent, IDP_AICHTRUST, _("Advanced I.C.H. trusts every hash (not recommended)")));
	top->Add(ich, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* downloads = Box(parent, _("Downloads"));
	AddV(downloads, Check(parent, IDP_ADDPAUSED, _("Add files to download in pause mode")));
	AddV(downloads, Check(parent, IDP_DAP, _("Add files to download with auto priority")));
	AddV(downloads, Check(parent, IDP_PREVIEWPRIO, _("Try to download first and last chunks first"), wxEmptyString, true));
	AddV(downloads, Check(parent, IDP_FULLCHUNKS, _("Try to transfer full chunks to all uploads"), wxEmptyString, true));
	AddV(downloads, Check(parent, IDP_STARTNEXT, _("Start next paused file when a file completed"), wxEmptyString, true));
	// A left border of 20 sets this box and the next one in beneath the option they refine. Only
	// the left side is named, so they also stand closer together than the others. The link is one
	// of looks: nothing here greys them when that option is unticked.
	AddV(downloads, Check(parent, IDP_STARTNEXTSAMECAT, _("From the same category")), wxLEFT, 20);
	AddV(downloads, Check(parent, IDP_STARTNEXTALPHA, _("In alphabetic order")), wxLEFT, 20);
	AddV(downloads, Check(parent, IDP_FULLALLOCATE, _("Preallocate disk space for new files"),
						_("For new files preallocates disk space for the whole file, thus reduces fragmentation")));
	wxBoxSizer* space = Row();
	// The tick box, the number and "MB" read as one sentence across the row, so the text ends with
	// a space and the three have to stay in this order.
	AddH(space, Check(parent, IDP_CHECKDISKSPACE, _("Stop downloads when free disk space reaches ")));
	// Values run from 1 to 1000000, so 0 cannot be entered. Switching the limit off is left to the
	// tick box.
	AddH(space, Spin(parent, IDP_MINDISKSPACE, 100, 1, 1000000, 1, _("Enter here the min disk space desired.")));
	AddH(space, Label(parent, _("MB")));
	downloads->Add(space, 0, 0, 0);
	AddV(downloads, Check(parent, IDP_SRCSEEDS, _("Save 10 sources on rare files (< 20 sources)"), wxEmptyString, true));
	top->Add(downloads, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* uploads = Box(parent, _("Uploads"));
	AddV(uploads, Check(parent, IDP_UAP, _("Add new shared files with auto priority")));
	top->Add(uploads, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Directories"

wxSizer* LayoutPrefsDirectories(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	// A horizontal box: the field and its button go straight into it, without a row in between.
	// The temporary directory below is built the same way.
	wxStaticBoxSizer* incoming = Box(parent, _("Incoming"), wxHORIZONTAL);
	// The 80 is a starting width: proportion 1 lets the field take what the button leaves.
	AddH(incoming, Text(parent, IDP_INCOMINGDIR, 80), 1, wxALL | wxEXPAND);
	AddH(incoming, Button(parent, IDP_SELINCOMINGDIR, _("Browse")));
	top->Add(incoming, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* temp = Box(parent, _("Temporary"), wxHORIZONTAL);
	AddH(temp, Text(parent, IDP_TEMPDIR, 80), 1, wxALL | wxEXPAND);
	AddH(temp, Button(parent, IDP_SELTEMPDIR, _("Browse")));
	top->Add(temp, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* shared = Box(parent, _("Shared"));
	shared->Add(Label(parent, _("(Right click on folder icon for recursive share)")), 0,
		wxALL | wxALIGN_CENTER_HORIZONTAL, Border);
	// The tree starts at 100 x 100 and takes the spare height of its box. The box in turn needs
	// proportion 1 in the page: with 0 at either level, the extra height would not reach the tree.
	shared->Add(new CDirectoryTreeCtrl(parent, wxPoint(0, 0), wxSize(100, 100)), 1, wxALL | wxEXPAND, Border);
	AddV(shared, Check(parent, IDP_SHAREHIDDEN, _("Share hidden files"), wxEmptyString, true));
	top->Add(shared, 1, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Statistics"

wxSizer* LayoutPrefsStatistics(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* graphs = Box(parent, _("Graphs"));
	// This text contains the value of the slider below, and both start at 5. The label does not
	// follow by itself: code that moves the slider must write the text too, which is why it has
	// its own identifier.
	AddV(graphs, Label(parent, _("Update delay : 5 secs"), IDP_GRAPHDELAYLABEL));
	// Runs from 0 to 120 and starts at 5. wxEXPAND stretches it over the whole box, so the 100 is
	// merely its smallest width.
	AddV(graphs, Slider(parent, IDP_GRAPHDELAY, 100, 0, 120, 5), wxALL | wxEXPAND);
	AddV(graphs, Label(parent, _("Time for average graph: 100 mins"), IDP_AVERAGELABEL));
	// Starts at its upper end, 100, in line with the text above. The lower end is 5.
	AddV(graphs, Slider(parent, IDP_AVERAGE, 100, 5, 100, 100), wxALL | wxEXPAND);
	AddV(graphs, Label(parent, _("Connections Graph Scale: 100 "), IDP_CONNSCALELABEL));
	// Runs from 2 to 200, so a scale of 0 or 1 cannot be set here.
	AddV(graphs, Slider(parent, IDP_CONNSCALE, 100, 2, 200, 100), wxALL | wxEXPAND);
	AddV(graphs, Label(parent, _("Select Statistics Colors")));
	wxBoxSizer* colours = Row();
	// The position in this list is the selection number, from 0 for the background to 14 for the
	// last entry. Code that turns the selection into a colour depends on this order, so a new
	// entry in the middle shifts all later ones.
	const wxString entries[] = {_("Background"), _("Grid"), _("Download current"), _("Download running average"),
		_("Download session average"), _("Upload current"), _("Upload running average"),
		_("Upload session average"), _("Active connections"), _("Active downloads"), _("Active uploads"),
		_("Systray Icon Speedbar"), _("Kad-nodes current"), _("Kad-nodes running"), _("Kad-nodes session")};
	// The count of 15 is written by hand and must match the array: a larger number would read past
	// its end, a smaller one would drop the last entries.
	AddH(colours, new wxChoice(parent, IDP_COLOURCHOICE, wxDefaultPosition, wxDefaultSize, 15, entries, 0,
					  wxDefaultValidator, wxT("choice")));
	AddH(colours, Button(parent, IDP_COLOURBUTTON, _("Select")));
	graphs->Add(colours, 0, 0, 0);
	top->Add(graphs, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* tree = Box(parent, _("Statistics Tree"));
	AddV(tree, Label(parent, _("Update delay : 5 secs"), IDP_TREEDELAYLABEL));
	// This slider starts at its lower end of 5, unlike the graph delay above, which goes down to
	// 0.
	AddV(tree, Slider(parent, IDP_TREEDELAY, 100, 5, 100, 5), wxALL | wxEXPAND);
	wxBoxSizer* versions = Row();
	AddH(versions, Label(parent, _("Number of Client Versions shown (0=unlimited)")));
	// A width of -1 keeps the natural width of the control. The value 0 has the meaning given in
	// the label, so the range has to include it.
	AddH(versions, Spin(parent, IDP_CLIENTVERSIONS, -1, 0, 255, 0));
	tree->Add(versions, 0, 0, 0);
	top->Add(tree, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* capacities = Box(parent, _("Line Capacities"));
	// A plain grid gives all cells the same size and fills them row by row. Three cells make a
	// line, so each group must stay complete: name, number, unit.
	wxGridSizer* grid = new wxGridSizer(3, 0, 0);
	AddH(grid, Label(parent, _("Download")));
	// Both capacities start at 3, the lowest value they accept.
	AddH(grid, Spin(parent, IDP_DOWNLOADCAP, 100, 3, 19375, 3));
	AddH(grid, Label(parent, _("kB/s")));
	AddH(grid, Label(parent, _("Upload")));
	AddH(grid, Spin(parent, IDP_UPLOADCAP, 100, 3, 19375, 3));
	AddH(grid, Label(parent, _("kB/s")));
	capacities->Add(grid, 0, 0, 0);
	AddV(capacities, Label(parent, _("Note: These values are only used for statistics.")));
	// Takes the spare height of the page. The grid and the note inside have proportion 0 and stay
	// at the top of the box.
	top->Add(capacities, 1, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Core Tweaks"

wxSizer* LayoutPrefsCoreTweaks(wxWindow* parent, bool fit, bool setSizer)
{
	wxFlexGridSizer* top = new wxFlexGridSizer(1, 0, 0);
	top->AddGrowableCol(0);
	// Row 1 is the settings box, between the warning (0) and the tunnel name (2). It gets the
	// spare height, so a new item above the box means a new number here.
	top->AddGrowableRow(1);

	wxBoxSizer* warning = new wxBoxSizer(wxVERTICAL);
	wxStaticText* title = Label(parent, _("!!! WARNING !!!"));
	title->SetForegroundColour(*wxRED);
	title->SetFont(wxFont(24, wxFONTFAMILY_ROMAN, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL));
	warning->Add(title, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, Border);
	// The string is marked with wxT and not with _, so it is not looked up in the translations
	// here.
	wxStaticText* text = Label(parent,
		wxT("Do not change these setting unless you know what you are doing, otherwise you can easily\nmake things worse for yourself.\nTolvo will run fine without adjusting any of these settings."),
		IDP_COREWARNING, wxALIGN_CENTRE_HORIZONTAL);
	text->SetForegroundColour(*wxRED);
	warning->Add(text, 0, wxALL | wxALIGN_CENTER_HORIZONTAL, Border);
	top->Add(warning, 0, wxEXPAND, 0);

	wxStaticBoxSizer* box = Box(parent, _("Advanced Settings"));
	AddV(box, Label(parent, _("Max new connections / 5 secs")));
	// On this page each label stands above its control, so both go into the vertical box one after
	// the other and their order pairs them.
	AddV(box, Spin(parent, IDP_MAXCON5SEC, 100, 5, 500, 20));
	// As on the statistics page, the text states the value of the slider below and has an
	// identifier so that it can be rewritten when the slider moves.
	AddV(box, Label(parent, _("File Buffer Size: 240000 bytes"), IDP_FILEBUFFERLABEL));
	AddV(box, Slider(parent, IDP_FILEBUFFER, 100, 1, 100, 16), wxALL | wxEXPAND);
	AddV(box, Label(parent, _("Upload Queue Size: 5000 clients"), IDP_QUEUESIZELABEL));
	AddV(box, Slider(parent, IDP_QUEUESIZE, 100, 5, 100, 15), wxALL | wxEXPAND);
	AddV(box, Label(parent, _("Server connection refresh interval: Disable"), IDP_KEEPALIVELABEL));
	// 0 is the start value and a meaningful one: the label above shows it as "Disable".
	AddV(box, Slider(parent, IDP_KEEPALIVE, 100, 0, 30, 0), wxALL | wxEXPAND);
	AddV(box, new wxStaticLine(parent, IDP_TWEAKSLINE, wxDefaultPosition, wxSize(20, -1), wxLI_HORIZONTAL,
				  wxT("staticLine")),
		wxALL | wxEXPAND);
	AddV(box, Label(parent, _("Minimum Kad contacts to keep, even dead:"), IDP_DECORLABEL));
	// Built without the helper, so the order is the toolkit's: start value 0, then the range 0 to
	// 100.
	AddV(box, new wxSlider(parent, IDP_KEEPKADCONTACTS, 0, 0, 100, wxDefaultPosition, wxDefaultSize,
				  wxSL_HORIZONTAL, wxDefaultValidator, wxT("slider")),
		wxALL | wxEXPAND);
	AddV(box, Check(parent, IDP_WRITESELFNODE, _("Write self node to nodes.dat")));
	AddV(box, Check(parent, IDP_PREVENTSLEEP, _("Disable computer's timed standby mode")));
	top->Add(box, 0, wxALL | wxEXPAND, Border);

	wxBoxSizer* bottom = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer* name = Row();
	AddH(name, Label(parent, _("Tolvo I2P tunnels name in I2P router stats"), IDP_DECORLABEL));
	// The name field is a plain text control, and its row is added without wxEXPAND, so it stays
	// 80 pixels wide.
	AddH(name, PlainText(parent, IDP_I2PCLIENTNAME, 80, wxT("Tolvo"), 0,
				   _("How this program will be called in I2P statistics (only useful when running an external I2P server with and web console")));
	bottom->Add(name, 0, 0, 0);
	top->Add(bottom, 0, wxEXPAND, 0);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Interface" and "Gui Tweaks"

wxSizer* LayoutPrefsInterface(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxBoxSizer* skin = Row();
	AddH(skin, Label(parent, _("Skin to use: ")));
	// One entry, with the count of 1 passed beside it. Further skins have to be appended after it,
	// and then this entry stays at position 0.
	const wxString defaultSkin[] = {_("- default -")};
	AddH(skin, new wxChoice(parent, IDP_SKIN, wxDefaultPosition, wxSize(200, -1), 1, defaultSkin, 0,
				   wxDefaultValidator, wxT("choice")));
	top->Add(skin, 0, 0, 0);

	AddV(top, Check(parent, IDP_FASTLINKS, _("Show Fast eD2k Links Handler"), wxEmptyString, true));
	AddV(top, Check(parent, IDP_CATTABINFO, _("Show extended info on categories tabs"), wxEmptyString, true));
	AddV(top, Check(parent, IDP_VERSIONONTITLE, _("Show application version on title")));
	AddV(top, Check(parent, IDP_RATESONTITLE, _("Show transfer rates on title")));
	// wxRB_GROUP opens a group and the next radio button, created without it, joins. They exclude
	// each other for that reason, so no other radio button may be created between them.
	AddV(top, new wxRadioButton(parent, IDP_RATESBEFORE, _("Before application name"), wxDefaultPosition,
				  wxDefaultSize, wxRB_GROUP, wxDefaultValidator, wxT("radioButton")),
		wxLEFT | wxTOP | wxBOTTOM, 20);
	wxRadioButton* after = new wxRadioButton(parent, IDP_RATESAFTER, _("After application name"),
		wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, wxT("radioButton"));
	// Choosing this one clears the other button of the group.
	after->SetValue(true);
	// The same left border of 20 as the first button sets the pair in under the option for the
	// rates in the title.
	AddV(top, after, wxLEFT, 20);
	AddV(top, Check(parent, IDP_SHOWOVERHEAD, _("Show overhead bandwidth"), wxEmptyString, true));
	AddV(top, Check(parent, IDP_VERTICALTOOLBAR, _("Vertical toolbar orientation")));

	wxStaticBoxSizer* queue = Box(parent, _("Download Queue Files"));
	AddV(queue, Check(parent, IDP_SHOWPERCENT, _("Show progress percentage"), wxEmptyString, true));
	// Four columns for one line: the tick box, then the slider between the names of its two ends.
	wxFlexGridSizer* bar = new wxFlexGridSizer(4, 0, 0);
	AddH(bar, Check(parent, IDP_SHOWPROGRESSBAR, _("Show progressbar "), wxEmptyString, true));
	AddH(bar, Label(parent, _("Flat")));
	// 0 is the "Flat" end and 5 the "Round" end, where the slider starts.
	AddH(bar, Slider(parent, IDP_3DDEPTH, 200, 0, 5, 5));
	AddH(bar, Label(parent, _("Round")));
	queue->Add(bar, 0, 0, 0);
	AddV(queue, Check(parent, IDP_AUTOSORT, _("Auto-sort files (high CPU)"),
					_("Tolvo will sort the columns in your download list automatically"), true));
	top->Add(queue, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Remote Controls"

wxSizer* LayoutPrefsRemoteControls(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* ec = Box(parent, _("External Connection Parameters"));
	AddV(ec, Check(parent, IDP_ECACCEPT, _("Accept external connections")));
	wxFlexGridSizer* address = new wxFlexGridSizer(2, 0, 0);
	// With both columns growable, the spare width is shared between the label and the field
	// instead of going to the field alone.
	address->AddGrowableCol(0);
	address->AddGrowableCol(1);
	// The fixed-size style keeps the label from resizing itself should its text be changed.
	wxStaticText* addressLabel = Label(parent, _("IP of the listening interface:"), wxID_ANY, wxST_NO_AUTORESIZE);
	addressLabel->SetToolTip(_("(Leave empty for any)"));
	AddH(address, addressLabel);
	AddH(address, Text(parent, IDP_ECADDRESS, -1, wxEmptyString, 0,
					  _("Enter here a valid ip in the a.b.c.d format for the listening EC interface. An empty field or 0.0.0.0 will mean any interface.")),
		0, wxALL | wxEXPAND);
	ec->Add(address, 0, wxEXPAND, 0);
	wxBoxSizer* port = Row();
	AddH(port, Label(parent, _("TCP port")));
	// The lowest value, 1025, lies above the ports that Unix-like systems reserve for privileged
	// processes. The web server ports below have the same range and start value.
	AddH(port, Spin(parent, IDP_ECPORT, 100, 1025, 65535, 10000));
	ec->Add(port, 0, 0, 0);
	AddV(ec, Check(parent, IDP_ECUPNP, _("Enable UPnP port forwarding on the EC port")));
	wxBoxSizer* password = Row();
	AddH(password, Label(parent, _("Password")));
	// wxTE_PASSWORD hides the typed characters on the screen. The text read from the control is
	// still the plain password.
	AddH(password, Text(parent, IDP_ECPASSWORD, -1, wxEmptyString, wxTE_PASSWORD), 1, wxALL | wxEXPAND);
	ec->Add(password, 0, wxEXPAND, 0);
	top->Add(ec, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* web = Box(parent, _("Web server parameters"));
	AddV(web, Check(parent, IDP_WEBENABLED, _("Run webserver on startup")));
	wxFlexGridSizer* grid = new wxFlexGridSizer(2, 0, 0);
	grid->AddGrowableCol(1);
	AddH(grid, Label(parent, _("Web template"), IDP_DECORLABEL));
	// Starts without entries: the count is 0 and the array null. The templates have to be appended
	// later.
	AddH(grid, new wxChoice(parent, IDP_WEBTEMPLATE, wxDefaultPosition, wxSize(200, -1), 0, nullptr, 0,
				   wxDefaultValidator, wxT("choice")));
	AddH(grid, Label(parent, _("Full rights password")));
	AddH(grid, Text(parent, IDP_WEBPASSWORD, 80, wxEmptyString, wxTE_PASSWORD), 0, wxALL | wxEXPAND);
	AddH(grid, Check(parent, IDP_WEBLOWUSER, _("Enable Low rights User"), wxEmptyString, true));
	// Fills the cell beside the tick box. Without it the password label would slip into the second
	// column and each label after that would stand on the wrong side.
	grid->Add(20, 20, 0, 0, 0);
	AddH(grid, Label(parent, _("Low rights password")));
	AddH(grid, Text(parent, IDP_WEBPASSWORDLOW, 80, wxEmptyString, wxTE_PASSWORD), 0, wxALL | wxEXPAND);
	web->Add(grid, 0, wxEXPAND, 0);
	wxBoxSizer* webPort = Row();
	AddH(webPort, Label(parent, _("TCP port:")));
	AddH(webPort, Spin(parent, IDP_WEBPORT, 100, 1025, 65535, 10000));
	web->Add(webPort, 0, 0, 0);
	AddV(web, Check(parent, IDP_WEBUPNP, _("Enable UPnP port forwarding of the web server port")));
	wxBoxSizer* upnp = Row();
	AddH(upnp, Label(parent, _("Web server UPnP TCP port (Optional)"), IDP_WEBUPNPPORTLABEL));
	AddH(upnp, Spin(parent, IDP_WEBUPNPPORT, 100, 1025, 65535, 10000));
	// The left border of 20 sets the row in under the UPnP option above it.
	web->Add(upnp, 0, wxLEFT, 20);
	wxBoxSizer* refresh = Row();
	AddH(refresh, Label(parent, _("Page Refresh Time (in secs)")));
	// The first number is the width: the time runs from 120 to 600 seconds and starts at the
	// lowest, 120.
	AddH(refresh, Spin(parent, IDP_WEBREFRESH, 100, 120, 600, 120));
	web->Add(refresh, 0, 0, 0);
	AddV(web, Check(parent, IDP_WEBGZIP, _("Enable Gzip compression"), wxEmptyString, true));
	top->Add(web, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Security"

wxSizer* LayoutPrefsSecurity(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* obfuscation = Box(parent, _("Protocol Obfuscation"));
	// The closing flags of the call put a border on the left side alone. The 5 here and the 25 of
	// the two boxes below set those in by 20 pixels as refinements of this option.
	AddV(obfuscation, Check(parent, IDP_OBFUSCATIONSUPPORT, _("Support Protocol Obfuscation"),
						  _("This option enabled Protocol Obfuscation, and makes Darno accept obfuscated connections from other clients."),
						  true),
		wxLEFT, 5);
	AddV(obfuscation, Check(parent, IDP_OBFUSCATIONOUTGOING, _("Use obfuscation for outgoing connections"),
						  _("This option makes Darno use Protocol Obfuscation when connecting other clients/servers."), true),
		wxLEFT, 25);
	AddV(obfuscation, Check(parent, IDP_OBFUSCATIONONLY, _("Accept only obfuscated connections"),
						  _("This option makes Darno only accept obfuscated connections. You will have less sources, but all your traffic will be obfuscated")),
		wxLEFT, 25);
	top->Add(obfuscation, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* files = Box(parent, _("File Options"));
	// The order gives the selection numbers: 0 everybody, 1 friends, 2 no one. Code that stores
	// the choice as a number depends on it.
	const wxString who[3] = {_("Everybody"), _("Friends"), _("No one")};
	AddV(files, Radio(parent, IDP_SEESHARE, _("Who can see shared files:"), who,
				   _("Select who can request to view a list of your shared files.")),
		wxALL | wxEXPAND);
	top->Add(files, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* filter = Box(parent, _("Destinations Filtering"));
	wxBoxSizer* switches = Row();
	// A row with two sides: the two tick boxes stacked on the left, the reload button on the right
	// and a stretching gap between them.
	wxBoxSizer* pair = new wxBoxSizer(wxVERTICAL);
	AddV(pair, Check(parent, IDP_FILTERSERVERS, _("Filter servers")));
	AddV(pair, Check(parent, IDP_FILTERCLIENTS, _("Filter clients"),
				   _("Enable filtering of the client IPs defined in the file <confdir>/ipfilter.dat.")));
	switches->Add(pair, 0, 0, 0);
	// At least 12 pixels wide, the gap grows with the row and holds the button at the right edge.
	// It needs the wxEXPAND of the row below, as a row of natural width has nothing to spare.
	switches->Add(12, 10, 1, 0, 0);
	AddH(switches, Button(parent, IDP_IPFILTERRELOAD, _("Reload List"),
					   _("Reload the list of IPs to filter from the file <confdir>/ipfilter.dat")));
	filter->Add(switches, 0, wxEXPAND, 0);
	wxBoxSizer* url = Row();
	AddH(url, Label(parent, _("URL:")));
	// A plain text control, unlike the nick or directory fields: code that looks it up has to
	// expect a wxTextCtrl.
	AddH(url, PlainText(parent, IDP_IPFILTERURL, 80), 1, wxALL | wxEXPAND);
	AddH(url, Button(parent, IDP_IPFILTERUPDATE, _("Update now")));
	filter->Add(url, 0, wxEXPAND, 0);
	AddV(filter, Check(parent, IDP_IPFILTERAUTOLOAD, _("Auto-update filter at startup")));
	wxBoxSizer* level = Row();
	AddH(level, Label(parent, _("Filtering Level:")));
	// The same kind of gap: it moves the number to the right edge while its label stays on the
	// left.
	level->Add(10, 10, 1, 0, 0);
	// Levels fit into one byte, 0 to 255. The field starts at 0 and keeps its natural width.
	AddH(level, Spin(parent, IDP_FILTERLEVEL, -1, 0, 255, 0));
	filter->Add(level, 0, wxEXPAND, 0);
	AddV(filter, Check(parent, IDP_PARANOID, _("Paranoid handling of non-matching I2P Destinations"),
				   _("Rejects packet if the client address is different from the i2p destination where the packet is received from. Use with caution.")));
	top->Add(filter, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* ident = Box(parent, _("Client Identification:"));
	AddV(ident, Check(parent, IDP_SECIDENT, _("Use Secure Identification"),
				  _("Secure Identification uses a handshake approch to safely identify clients for use with the credit system. It is recommended to enable this option. You will not receive credits if SUI is not enabled."),
				  true));
	top->Add(ident, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Online Signature"

wxSizer* LayoutPrefsOnlineSignature(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* box = Box(parent, wxEmptyString);
	AddV(box, Check(parent, IDP_ONLINESIG, _("Enable Online-Signature"),
				  _("Enables the writing of the OS file, which can be used by external apps to create signatures and the like."),
				  true));
	wxBoxSizer* update = Row();
	AddH(update, Label(parent, _("Update Frequency (Secs):")));
	// Runs from 0 to 600 seconds and starts at 5. It is kept in a variable because the helper
	// cannot create it disabled.
	wxSpinCtrl* spin = Spin(parent, IDP_ONLINESIGUPDATE, 60, 0, 600, 5,
		_("Change the frequency (in seconds) of Online Signature updates."));
	// The field stays greyed until other code enables it. The label before it keeps its normal
	// look.
	spin->Enable(false);
	AddH(update, spin);
	box->Add(update, 0, 0, 0);
	top->Add(box, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* folder = Box(parent, _("Online Signature Directory:"), wxHORIZONTAL);
	// The field grows with the page and the button keeps its width, as in the directories page.
	AddH(folder, Text(parent, IDP_ONLINESIGDIR, 80), 1, wxALL | wxEXPAND);
	AddH(folder, Button(parent, IDP_SELONLINESIGDIR, _("Browse"),
					 _("Click here to select the directory containing the the Online Signature files.")));
	top->Add(folder, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Filters"

wxSizer* LayoutPrefsFilters(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	// Used for two fields, the message words and the comment words, so both show the same tip.
	const wxString wordsTip = _("add here the words Tolvo should filter and block messages including it");

	wxStaticBoxSizer* messages = Box(parent, _("Messages"));
	AddV(messages, Check(parent, IDP_FILTERMESSAGES, _("Filter incoming messages (except current chat):")));
	// A box within a box: the nesting exists in the sizers alone, since both frames are children
	// of the page. It is created after the outer one, which keeps it above that in the stacking
	// order.
	wxStaticBoxSizer* options = Box(parent, _("Filtering Options:"));
	// The first option alone also has a border on top, which keeps it clear of the frame's title.
	// The ones below name just the left side and follow closely.
	AddV(options, Check(parent, IDP_FILTERALLMESSAGES, _("Filter all messages")), wxLEFT | wxTOP, 25);
	AddV(options, Check(parent, IDP_FILTERNONFRIENDS, _("Filter messages from people not on your friend list")), wxLEFT, 25);
	AddV(options, Check(parent, IDP_FILTERUNKNOWN, _("Filter messages from unknown clients")), wxLEFT, 25);
	AddV(options, Check(parent, IDP_FILTERWORDS, _("Filter messages containing (use ',' as separator):")), wxLEFT, 25);
	// Set in by 50, twice the 25 of the options, so that the words read as belonging to the option
	// above. wxEXPAND then stretches the field to the right edge.
	AddV(options, PlainText(parent, IDP_MESSAGEWORDS, 80, wxEmptyString, 0, wordsTip), wxLEFT | wxEXPAND, 50);
	messages->Add(options, 0, wxALL | wxEXPAND, Border);
	AddV(messages, Check(parent, IDP_MESSAGESINLOG, _("Show received messages in the log")));
	top->Add(messages, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* comments = Box(parent, _("Comments"));
	AddV(comments, Check(parent, IDP_FILTERCOMMENTS, _("Filter comments containing (use ',' as separator):")));
	// The same 50 as for the message words, so the two fields line up in depth with their own tick
	// boxes.
	AddV(comments, PlainText(parent, IDP_COMMENTWORDS, 80, wxEmptyString, 0, wordsTip), wxLEFT | wxEXPAND, 50);
	top->Add(comments, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Debugging"

wxSizer* LayoutPrefsDebugging(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxStaticBoxSizer* verbose = Box(parent, _("Disable/Enable"));
	AddV(verbose, Check(parent, IDP_VERBOSEDEBUG, _("Enable Verbose Debug-Logging.")));
	top->Add(verbose, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* categories = Box(parent, _("Message Categories:"));
	// Created without entries. Code that appends the categories decides their order, and a
	// category is then checked by its position.
	categories->Add(new wxCheckListBox(parent, IDP_DEBUGCATEGORIES, wxDefaultPosition, wxDefaultSize, 0, nullptr,
						0, wxDefaultValidator, wxT("listBox")),
		1, wxALL | wxEXPAND, Border);
	// The list has proportion 1 in its box and the box has it in the page, so the list gets all
	// the spare height.
	top->Add(categories, 1, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Events"

wxSizer* LayoutPrefsEvents(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	// Published so that code can add to the page or lay it out again. It holds one box so far, and
	// items added later come below that.
	g_eventsPageSizer = top;

	wxStaticBoxSizer* types = Box(parent, _("Event types"));
	// At least 160 x 120, and growing with the page. As with the page list of the dialog, a column
	// has to be inserted before any row can show.
	types->Add(new wxListCtrl(parent, IDP_EVENTLIST, wxDefaultPosition, wxSize(160, 120),
				   wxLC_REPORT | wxLC_NO_HEADER | wxLC_SINGLE_SEL | wxSUNKEN_BORDER, wxDefaultValidator,
				   wxT("listCtrl")),
		1, wxALL | wxEXPAND, Border);
	top->Add(types, 1, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "Sources Dropping": bound to no preference

wxSizer* LayoutPrefsSourcesDropping(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	// Added without wxEXPAND, so the picture and the name stay together at the left edge.
	top->Add(TitleRow(parent, 20, _("Source Dropping")), 0, 0, 0);

	// Exactly the three strings Radio reads. The first, "Keep sources", is number 0.
	const wxString handling[3] = {_("Keep sources"), _("Drop sources"),
		_("end sources to any other file before dropping (High CPU)")};
	AddV(top, Radio(parent, IDP_NNSHANDLING, _("Sources with no needed file-parts."), handling), wxALL | wxEXPAND);

	wxStaticBoxSizer* full = Box(parent, _("Full Queue Sources Handling"));
	AddV(full, Check(parent, IDP_AUTODROPFULLQUEUE, _("Enable auto drop Full Queue Sources"), wxEmptyString, true));
	top->Add(full, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* high = Box(parent, _("High Queue Rating Sources Handling"));
	AddV(high, Check(parent, IDP_AUTODROPHIGHQUEUE, _("Enable auto drop High Queue Rating Sources"), wxEmptyString, true));
	// One line with three of the four columns in use. A fourth item would still fit beside the
	// note, a fifth would start a new line.
	wxFlexGridSizer* grid = new wxFlexGridSizer(4, 0, 0);
	AddH(grid, Label(parent, _("High Queue Rating value"), IDP_DECORLABEL, wxALIGN_RIGHT));
	// The limits 300 and 3000 are repeated in the note that follows, so a change here has to be
	// made there too. The start value is 1200.
	AddH(grid, Spin(parent, IDP_HIGHQUEUEVALUE, 100, 300, 3000, 1200));
	AddH(grid, Label(parent, _("(Min 300 / Max 3000)"), IDP_DECORLABEL));
	high->Add(grid, 0, 0, 0);
	top->Add(high, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* timer = Box(parent, _("Auto Drop Sources Timer"), wxHORIZONTAL);
	AddH(timer, Label(parent, _("Timer (in secs)"), IDP_DECORLABEL, wxALIGN_RIGHT));
	// Again the range, 60 to 3600 seconds, is written out in the label after it and has to be kept
	// in step. 240 seconds are four minutes.
	AddH(timer, Spin(parent, IDP_AUTODROPTIMER, 100, 60, 3600, 240));
	AddH(timer, Label(parent, _("(Min 60 / 3600 Max)"), IDP_DECORLABEL));
	top->Add(timer, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}

// ---- "I2P Connection"

wxSizer* LayoutPrefsI2PConnection(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	top->Add(TitleRow(parent, 26, _("I2P Connection")), 0, 0, 0);

	// The outer frame for both directions: the tick box, the row towards the router and the box
	// towards the world are all placed in it.
	wxStaticBoxSizer* router = Box(parent, _("I2P router"));
	AddV(router, Check(parent, IDP_I2PINTERNAL, _("Enable internal I2P server"), wxEmptyString, true));

	wxStaticBoxSizer* toRouter = Box(parent, _("I2P router <--- Tolvo"), wxHORIZONTAL);
	AddH(toRouter, Label(parent, _("router IP"), IDP_DECORLABEL));
	wxTextCtrl* address = PlainText(parent, IDP_I2PROUTERIP, 80, _("127.0.0.1"), 0,
		_("The router will contact Tolvo on this address (ip or dns name). Leave blank for autodetection.\\n 127.0.0.1 is a good value if the router runs on the same computer."));
	// The address cannot be edited until other code enables the field. The two ports after it are
	// usable from the start.
	address->Enable(false);
	AddH(toRouter, address, 1, wxALL | wxEXPAND);
	AddH(toRouter, Label(parent, _("Web proxy"), IDP_DECORLABEL));
	// 4444 is the usual port of an I2P router's HTTP proxy, and 7656 further on is the usual one
	// of its SAM bridge. Both accept 0 to 65535.
	AddH(toRouter, Spin(parent, IDP_I2PPROXYPORT, 65, 0, 65535, 4444, _("Proxy port (for browsing the I2P web (eepsites)")));
	AddH(toRouter, Label(parent, _("tcp port:")));
	AddH(toRouter, Spin(parent, IDP_I2PSAMPORT, 65, 0, 65535, 7656, _("The tcp port on wich the I2P SAM bridge is listening")));
	router->Add(toRouter, 0, wxALL | wxEXPAND, Border);

	// Shown by the tick box and by the address field below.
	const wxString dynTip = _("Enter here the fix IP or DynIP of the machine running the server, as seen from the outside world (a.b.c.d format or dns name).");
	wxStaticBoxSizer* fromWorld = Box(parent, _("I2P router <--- world"));
	AddV(fromWorld, Check(parent, IDP_I2PUSEDYNIP, _("Use DynIP for connection to I2P network"), dynTip));
	wxBoxSizer* world = Row();
	AddH(world, Label(parent, _("IP/dynIP"), IDP_DECORLABEL));
	// wxFIXED_MINSIZE holds the minimum at the 80 pixels given, and proportion 1 lets the field
	// grow beyond that.
	AddH(world, PlainText(parent, IDP_I2PDYNIP, 80, _("127.0.0.1"), 0, dynTip), 1, wxALL | wxEXPAND | wxFIXED_MINSIZE);
	AddH(world, Label(parent, _("tcp port:")));
	// TCP and UDP count their ports separately, so this field and the UDP field can both start at
	// 8887 without a clash.
	AddH(world, Spin(parent, IDP_I2PTCPPORT, 65, 0, 65535, 8887,
					_("Enter here the TCP port on which your internal I2P server will be reachable from other servers participating in the I2P network.")));
	AddH(world, Label(parent, _("udp port:"), IDP_DECORLABEL));
	AddH(world, Spin(parent, IDP_I2PUDPPORT, 65, 0, 65535, 8887,
					_("Enter here the UDP port on which your internal I2P server will be reachable from other servers participating in the I2P network.")));
	fromWorld->Add(world, 0, wxEXPAND, 0);
	router->Add(fromWorld, 1, wxALL | wxEXPAND, Border);
	top->Add(router, 0, wxALL | wxEXPAND, Border);

	wxStaticBoxSizer* bandwidth = Box(parent, _("I2P bandwidth"), wxHORIZONTAL);
	// Six columns make three pairs of label and number in each row. The cells are filled strictly
	// in the order of the calls, so a missing item shifts everything after it.
	wxFlexGridSizer* grid = new wxFlexGridSizer(6, 0, 0);
	// Column 4 holds the label of the third pair. As it takes the spare width, the first two pairs
	// stay together at the left and the sharing value moves to the right.
	grid->AddGrowableCol(4);
	AddH(grid, Label(parent, _("Max Incoming kB/s"), IDP_DECORLABEL));
	AddH(grid, Spin(parent, IDP_I2PINBANDWIDTH, 50, 10, 1000, 64,
				   _("Maximum incoming kB per second. Should be greater than tolvo bandwidth.")));
	AddH(grid, Label(parent, _("Max Outbound kB/s"), IDP_DECORLABEL));
	AddH(grid, Spin(parent, IDP_I2POUTBANDWIDTH, 50, 10, 1000, 32,
				   _("Maximum outbound kB per second. Should be greater than tolvo bandwidth.")));
	AddH(grid, Label(parent, _("Sharing (%)"), IDP_DECORLABEL, wxALIGN_RIGHT));
	// Added directly and not through AddH, because this cell has a border of 15 on all sides
	// instead of the usual 5.
	grid->Add(Spin(parent, IDP_I2PSHARE, 50, 0, 100, 80,
				  _("Sharing a higher percentage of your bandwidth will improve your anonymity and help the network.")),
		0, wxTOP | wxBOTTOM | wxLEFT | wxRIGHT | wxALIGN_CENTER_VERTICAL, 15);
	const wxString burstTip = _("Extended bandwidth (one minute max).");
	AddH(grid, Label(parent, _("Max Burst. Incoming kB/s"), IDP_DECORLABEL));
	// The burst values start at twice the steady ones: 2 x 64 = 128 incoming here, 2 x 32 = 64
	// outbound below. The fields are independent, and nothing here keeps a burst above its steady
	// rate.
	AddH(grid, Spin(parent, IDP_I2PINBURST, 50, 10, 1000, 128, burstTip));
	AddH(grid, Label(parent, _("Max Burst. Outbound kB/s"), IDP_DECORLABEL));
	AddH(grid, Spin(parent, IDP_I2POUTBURST, 50, 10, 1000, 64, burstTip));
	// This row has just two pairs. The two spacers fill columns 4 and 5, so that the hops start a
	// new row.
	grid->Add(1, 1, 1, 0, 0);
	grid->Add(20, 20, 0, 0, 0);
	AddH(grid, Label(parent, _("Min Inbound hops"), IDP_DECORLABEL));
	// 0 to 10, starting at 2. The real number of peers can differ by one, as the tip says.
	AddH(grid, Spin(parent, IDP_I2PINHOPS, 50, 0, 10, 2, _("Minimal number of peers relaying incoming connections (+/- 1).")));
	AddH(grid, Label(parent, _("Min Outbound hops"), IDP_DECORLABEL));
	AddH(grid, Spin(parent, IDP_I2POUTHOPS, 50, 0, 10, 2, _("Minimal number of peers relaying outgoing connections (+/- 1).")));
	// Again two fillers for the missing third pair. The tunnel row is the last and needs none.
	grid->Add(20, 20, 0, 0, 0);
	grid->Add(20, 20, 0, 0, 0);
	const wxString udpTip = _("Number of tunnels for the UDP connection");
	wxStaticText* udpLabel = Label(parent, _("Number of UDP tunnels"), IDP_I2PUDPTUNNELSLABEL, wxALIGN_RIGHT);
	// The name replaces the general one given by Label, so this label can be found by its name as
	// well as by its identifier.
	udpLabel->SetName(wxT("LblNbUDPTunnels"));
	udpLabel->SetToolTip(udpTip);
	AddH(grid, udpLabel);
	// 1 to 6 tunnels, starting at 4, with the same limits for TCP below. 0 cannot be chosen for
	// either.
	wxSpinCtrl* udp = Spin(parent, IDP_I2PUDPTUNNELS, 50, 1, 6, 4, udpTip);
	// The four names in this row are spelled in different ways, so a lookup has to use each
	// exactly as written here.
	udp->SetName(wxT("SpinNbUdpTunnels"));
	AddH(grid, udp);
	// Found by its own name: it needs none of the shared label identifier.
	wxStaticText* tcpLabel = Label(parent, _("Number of TCP tunnels"));
	tcpLabel->SetName(wxT("LblNumberTCPTunnels"));
	AddH(grid, tcpLabel);
	wxSpinCtrl* tcp = Spin(parent, IDP_I2PTCPTUNNELS, 50, 1, 6, 4, _("Number of tunnels for the TCP connections"));
	tcp->SetName(wxT("SpinNumberTCPTunnels"));
	AddH(grid, tcp);
	// The grid fills the width of its box, and without that its growable column would have nothing
	// to take.
	bandwidth->Add(grid, 1, wxEXPAND, 0);
	top->Add(bandwidth, 0, wxALL | wxEXPAND, Border);

	return FinishLayout(parent, top, fit, setSizer);
}
