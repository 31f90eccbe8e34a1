// The server panel, the Kademlia panel and the statistics panel. The
// toolkit refuses an alignment together with wxEXPAND, and a centre along a
// box's own direction: Place leaves such flags out, which keeps the
// placement the same.

#include "gui/layouts/ServerLayouts.h"

#include "gui/KadDlg.h"
#include "gui/OScopeCtrl.h"
#include "gui/ServerListCtrl.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/Images.h"

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/html/htmlwin.h>
#include <wx/intl.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/treectrl.h>

// Builds the server, Kademlia and statistics panels out of nested builders that share one
// signature. LayoutServerPanel splits its window into two panes; their builders create notebooks,
// whose pages are filled by further builders, and the Kademlia page holds a splitter of its own.
// Pane and AddPage create the child panel and run its builder on it. Items enter their sizers
// through Place, which first drops the flags that the sizer would refuse. The two pointers here
// stay null until LayoutNetworkNotebook and LayoutKadNodeGraph have run, and they do not own the
// sizers.
wxSizer* g_networkSizer = nullptr;
wxSizer* g_kadGraphSizer = nullptr;

const wxChar* const DefaultKadNodesUrl = wxT("http://tolvo.i2p/nodes2.dat");

namespace {

// Default gap that Place passes on. It shows only on the sides named in the flags: an item with
// wxLEFT gets 5 pixels on its left, one with just wxEXPAND gets none.
const int Border = 5;
// wxALIGN_CENTER is the two centre flags together, so it is covered as well. Left and top
// alignment have the value zero and need no clearing.
const int Alignments = wxALIGN_CENTER_HORIZONTAL | wxALIGN_CENTER_VERTICAL | wxALIGN_RIGHT | wxALIGN_BOTTOM;

// Returns the flags without the alignments that have no effect in this sizer; borders and the
// other flags pass through. In a horizontal box, wxLEFT | wxALIGN_CENTER becomes wxLEFT |
// wxALIGN_CENTER_VERTICAL.
int CleanFlags(wxSizer* sizer, int flags)
{
	// An expanded item fills its space, so no alignment is left to choose, whatever the kind of
	// sizer: wxEXPAND | wxALIGN_CENTER_VERTICAL becomes wxEXPAND.
	if (flags & wxEXPAND) {
		return flags & ~Alignments;
	}
	// wxStaticBoxSizer derives from wxBoxSizer and is handled here too. Grid sizers fail the cast
	// and keep their flags, because a cell can align its item in both directions.
	if (wxBoxSizer* box = dynamic_cast<wxBoxSizer*>(sizer)) {
		if (box->GetOrientation() == wxVERTICAL) {
			flags &= ~(wxALIGN_CENTER_VERTICAL | wxALIGN_BOTTOM);
		} else {
			flags &= ~(wxALIGN_CENTER_HORIZONTAL | wxALIGN_RIGHT);
		}
	}
	return flags;
}

// A template, so that the compiler picks the Add overload for a window or a sizer and the caller
// gets back the type it passed in. An added sizer belongs to the outer sizer from then on; a
// window still belongs to its parent window.
template <typename T>
T* Place(wxSizer* sizer, T* item, int proportion, int flags, int border = Border)
{
	sizer->Add(item, proportion, CleanFlags(sizer, flags), border);
	return item;
}

// The box is a sibling of the controls it surrounds, since these are created with the same parent.
// Calling this before creating them keeps the box behind them.
wxStaticBoxSizer* StaticBox(wxWindow* parent, const wxString& title, int orientation)
{
	return new wxStaticBoxSizer(new wxStaticBox(parent, wxID_ANY, title), orientation);
}

// A splitter pane: a plain panel that its builder fills.
wxPanel* Pane(wxWindow* splitter, LayoutBuilder builder)
{
	wxPanel* pane = new wxPanel(splitter, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
	// Fit is false because the splitter decides the size of its panes; setSizer is true because
	// the pane needs the sizer to arrange its contents.
	builder(pane, false, true);
	return pane;
}

// The page must be a child of the notebook, and it is filled before it is added. The order of the
// calls gives the page indices.
void AddPage(wxNotebook* notebook, const wxString& title, LayoutBuilder builder)
{
	wxPanel* page = new wxPanel(notebook, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER);
	builder(page, false, true);
	notebook->AddPage(page, title, false);
}

wxBitmapButton* BitmapButton(wxWindow* parent, int id, const wxBitmap& bitmap, const wxSize& size = wxDefaultSize)
{
	return new wxBitmapButton(parent, id, bitmap, wxDefaultPosition, size, wxBU_AUTODRAW);
}

// A row of a legend grid: the colour box and its text.
void LegendRow(wxWindow* parent, wxSizer* grid, int id, const wxString& text, int rowFlags, int textId = wxID_ANY)
{
	// The colour box and its text are wrapped in one row so that they take a single grid cell. The
	// order of the calls is therefore the order of the cells.
	wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
	Place(row, new CColorFrameCtrl(parent, id), 0, wxALIGN_CENTER | wxALL | wxFIXED_MINSIZE);
	Place(row, new wxStaticText(parent, textId, text), 0, wxLEFT | wxALIGN_CENTER);
	Place(grid, row, 0, rowFlags);
}

// A graph box of the statistics panel.
wxStaticBoxSizer* GraphBox(wxWindow* parent, const wxString& title, int decimals, int kind, const wxString& name,
	const int ids[3], const wxString texts[3], int ratioTextId = wxID_ANY)
{
	wxStaticBoxSizer* box = StaticBox(parent, title, wxVERTICAL);
	COScopeCtrl* graph = new COScopeCtrl(decimals, kind, parent);
	// The name lets the graph be found with a lookup by name, as it is given no identifier here.
	graph->SetName(name);
	Place(box, graph, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	// Two columns for three legends: the third one starts a second row.
	wxFlexGridSizer* legends = new wxFlexGridSizer(2, 0, 0);
	legends->AddGrowableCol(0);
	legends->AddGrowableCol(1);
	for (int i = 0; i < 3; ++i) {
		// The middle legend alone can get a text identifier, so that its label can be found and
		// changed later. Callers that leave out ratioTextId give it wxID_ANY like its neighbours.
		LegendRow(parent, legends, ids[i], texts[i], wxLEFT | wxALIGN_CENTER_VERTICAL, i == 1 ? ratioTextId : wxID_ANY);
	}
	Place(box, legends, 0, wxLEFT | wxRIGHT | wxTOP | wxALIGN_CENTER_VERTICAL);
	return box;
}

} // namespace

// Root of the server panel: the network notebook goes above the log notebook. Both panes are built
// completely before the split, as the splitter takes finished child windows.
wxSizer* LayoutServerPanel(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxSplitterWindow* splitter = new wxSplitterWindow(parent, ID_SRV_SPLITTER, wxDefaultPosition, wxDefaultSize,
		wxSP_LIVE_UPDATE, wxT("splitter"));
	// Replaces the name given to the constructor, so lookups by name must use this one.
	splitter->SetName(wxT("SrvSplitterWnd"));
	wxPanel* upper = Pane(splitter, LayoutNetworkNotebook);
	wxPanel* lower = Pane(splitter, LayoutLogNotebook);
	// A sash position of 0 means the middle of the splitter.
	splitter->SplitHorizontally(upper, lower, 0);
	Place(top, splitter, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutNetworkNotebook(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	g_networkSizer = top;
	wxNotebook* notebook = new wxNotebook(parent, ID_NETWORK_NOTEBOOK, wxDefaultPosition, wxDefaultSize, 0,
		wxT("notebook"));
	AddPage(notebook, _("ED2K"), LayoutServerListPane);
	// This page needs its own window class, so the steps of AddPage are done by hand. The controls
	// are created after the CKadDlg constructor has returned, so that constructor cannot look them
	// up.
	CKadDlg* kad = new CKadDlg(notebook);
	kad->SetName(wxT("kadWnd"));
	LayoutKadBootstrapPane(kad, false, true);
	notebook->AddPage(kad, _("Kad"), false);
	Place(top, notebook, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

// Two rows of fixed height, for the list address and for adding a server by hand, with the server
// list below taking the remaining height.
wxSizer* LayoutServerListPane(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);

	wxBoxSizer* urlRow = new wxBoxSizer(wxHORIZONTAL);
	wxBitmapButton* update = BitmapButton(parent, ID_BTN_UPDATE_SERVERMET, PanelIconBitmap(30));
	update->SetToolTip(_("Click on this button to update the servers list from URL ..."));
	update->SetName(wxT("updateList"));
	Place(urlRow, update, 0, wxALIGN_CENTER);
	wxStaticText* label = new wxStaticText(parent, wxID_ANY, _("Server list"));
	label->SetName(wxT("serverListLabel"));
	Place(urlRow, label, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER);
	// wxTE_PROCESS_ENTER makes the Enter key send an event from this field instead of being
	// handled as dialog navigation.
	CVeskTextCtrl* url = new CVeskTextCtrl(parent, ID_TEXT_SERVERMET_URL, wxEmptyString, wxDefaultPosition,
		wxDefaultSize, wxTE_PROCESS_ENTER);
	url->SetToolTip(_("Enter the url to a server.met file here and press the button to the left to update the list of known servers."));
	Place(urlRow, url, 1, wxLEFT | wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	Place(top, urlRow, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL);

	wxBoxSizer* addRow = new wxBoxSizer(wxHORIZONTAL);
	Place(addRow, new wxStaticText(parent, wxID_ANY, _("Add server manually: Name")), 0, wxRIGHT | wxALIGN_CENTER);
	CVeskTextCtrl* name = new CVeskTextCtrl(parent, ID_TEXT_SERVER_NAME);
	name->SetToolTip(_("Enter the name of the new server here"));
	// The name and destination fields both have proportion 1 and split the free width of the row
	// equally; the labels and buttons keep their own width.
	Place(addRow, name, 1, wxLEFT | wxRIGHT | wxALIGN_CENTER);
	Place(addRow, new wxStaticText(parent, wxID_ANY, _("I2P destination")), 0, wxALL | wxALIGN_CENTER);
	Place(addRow, new wxStaticText(parent, wxID_ANY, wxT(":")), 0, wxALIGN_CENTER);
	Place(addRow, new CVeskTextCtrl(parent, ID_TEXT_SERVER_DESTINATION), 1, wxLEFT | wxRIGHT | wxALIGN_CENTER);
	wxButton* add = new wxButton(parent, ID_BTN_ADD_SERVER, _("Add"));
	add->SetToolTip(_("Add manually a server (fill fields to the left before) ..."));
	Place(addRow, add, 0, wxLEFT | wxALIGN_CENTER);
	Place(addRow, new wxStaticLine(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxLI_VERTICAL), 0,
		wxLEFT | wxRIGHT | wxALIGN_CENTER);
	Place(addRow, new wxButton(parent, ID_BTN_SERVER_DISCONNECT, _("Disconnect")), 0, wxLEFT | wxRIGHT | wxALIGN_CENTER);
	Place(top, addRow, 0, wxEXPAND | wxALIGN_CENTER_VERTICAL);

	Place(top, new CServerListCtrl(parent, ID_SERVERLIST), 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

// The untitled static box draws just a frame around the notebook. The pages get the indices 0 to 3
// in the order added, from the log to the ED2K information, so inserting one shifts those after
// it.
wxSizer* LayoutLogNotebook(wxWindow* parent, bool fit, bool setSizer)
{
	wxStaticBoxSizer* top = StaticBox(parent, wxEmptyString, wxVERTICAL);
	wxNotebook* notebook = new wxNotebook(parent, ID_LOG_NOTEBOOK, wxDefaultPosition, wxDefaultSize, 0,
		wxT("notebook"));
	AddPage(notebook, _("Tolvo Log"), LayoutLogPane);
	AddPage(notebook, _("Internal I2P Router Info"), LayoutRouterStatusPane);
	AddPage(notebook, _("Kad Info"), LayoutKadInfoPane);
	AddPage(notebook, _("ED2K Info"), LayoutEd2kInfoPane);
	Place(top, notebook, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutLogPane(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer* title = new wxBoxSizer(wxHORIZONTAL);
	Place(title, new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(3)), 0, wxALL | wxALIGN_CENTER);
	Place(title, new wxStaticText(parent, wxID_ANY, _("Tolvo Log")), 0, wxALL | wxALIGN_CENTER);
	// In a vertical box CleanFlags reduces this alignment to no flags, so the title row keeps its
	// own width at the left edge.
	Place(top, title, 0, wxALIGN_CENTER_VERTICAL);

	wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
	// Read-only applies to the user; the program can still append text. The field takes the free
	// width, and the button beside it is stretched to the same height.
	Place(row, new CVeskTextCtrl(parent, ID_LOGVIEW, wxEmptyString, wxDefaultPosition, wxDefaultSize,
			   wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL),
		1, wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	wxButton* reset = new wxButton(parent, ID_BTN_RESET_LOG, _("Reset"));
	reset->SetToolTip(_("Click this button to reset the log."));
	Place(row, reset, 0, wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	Place(top, row, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutRouterStatusPane(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer* title = new wxBoxSizer(wxHORIZONTAL);
	// Unlike the title pictures of the other log pages, this one has its own identifier, so it can
	// be looked up and given another image. The size is fixed at 16 by 16.
	wxStaticBitmap* picture = new wxStaticBitmap(parent, ID_ROUTER_BITMAP, ListIconBitmap(26), wxDefaultPosition,
		wxSize(16, 16));
	picture->SetToolTip(_("Display I2P router status when connected ..."));
	Place(title, picture, 0, wxALIGN_CENTER);
	// This identifier is shared with labels of the Kademlia pane, so a lookup by it does not
	// single out one label.
	Place(title, new wxStaticText(parent, ID_TEXT_UNADDRESSED, _("Router Status")), 1, wxALL | wxALIGN_CENTER);
	Place(top, title, 0, wxALIGN_CENTER_VERTICAL);

	wxBoxSizer* row = new wxBoxSizer(wxHORIZONTAL);
	Place(row, new wxHtmlWindow(parent, ID_ROUTER_STATUS_HTML, wxDefaultPosition, wxDefaultSize,
			   wxVSCROLL | wxRAISED_BORDER, wxT("htmlWindow")),
		1, wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	wxButton* update = new wxButton(parent, ID_BTN_ROUTER_UPDATE, _("Update"));
	update->SetBackgroundColour(*wxLIGHT_GREY);
	update->SetToolTip(_("Click this button to update the status."));
	Place(row, update, 0, wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	Place(top, row, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

namespace {

// Common body of the Kad and ED2K information pages: a title row above a list. With titleFlags the
// Kad page stretches its title row over the full width, while the ED2K flags are cleared and leave
// the row at its own width; both start at the left.
wxSizer* InfoPane(wxWindow* parent, bool fit, bool setSizer, int iconIndex, const wxString& text, int listId,
	int titleFlags)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer* title = new wxBoxSizer(wxHORIZONTAL);
	Place(title, new wxStaticBitmap(parent, wxID_ANY, PanelIconBitmap(iconIndex)), 0, wxALL | wxALIGN_CENTER);
	Place(title, new wxStaticText(parent, wxID_ANY, text), 0, wxALL | wxALIGN_CENTER);
	Place(top, title, 0, titleFlags);
	// The list is in report mode with a hidden header and is created without columns. A column has
	// to be inserted before rows can show their text.
	Place(top, new wxListCtrl(parent, listId, wxDefaultPosition, wxDefaultSize,
			   wxLC_REPORT | wxLC_NO_HEADER | wxSUNKEN_BORDER, wxDefaultValidator, wxT("listCtrl")),
		1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

} // namespace

wxSizer* LayoutKadInfoPane(wxWindow* parent, bool fit, bool setSizer)
{
	return InfoPane(parent, fit, setSizer, 28, _("Kad Info"), ID_KAD_INFO_LIST, wxEXPAND | wxALIGN_CENTER_VERTICAL);
}

wxSizer* LayoutEd2kInfoPane(wxWindow* parent, bool fit, bool setSizer)
{
	return InfoPane(parent, fit, setSizer, 28, _("eD2k Info"), ID_ED2K_INFO_LIST, wxALIGN_CENTER_VERTICAL);
}

// The bootstrap and export boxes stand side by side at their natural height, and the splitter with
// the node list and the graph takes the rest. In the upper part the bootstrap box has proportion 1
// and gets the extra width.
wxSizer* LayoutKadBootstrapPane(wxWindow* parent, bool fit, bool setSizer)
{
	wxBoxSizer* top = new wxBoxSizer(wxVERTICAL);
	wxBoxSizer* boxes = new wxBoxSizer(wxHORIZONTAL);

	wxStaticBoxSizer* bootstrap = StaticBox(parent, _("Bootstrap"), wxVERTICAL);
	wxBoxSizer* urlRow = new wxBoxSizer(wxHORIZONTAL);
	wxStaticText* urlLabel = new wxStaticText(parent, wxID_ANY, _("From URL:"));
	urlLabel->SetName(wxT("nodesListLabel"));
	Place(urlRow, urlLabel, 0, wxLEFT | wxRIGHT | wxALIGN_CENTER);
	// The constant serves as the lookup key: a message catalogue may supply another address, and
	// without an entry the constant itself is shown.
	CVeskTextCtrl* url = new CVeskTextCtrl(parent, ID_TEXT_NODES_URL, wxGetTranslation(DefaultKadNodesUrl),
		wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
	url->SetToolTip(_("Enter the url to a nodes.dat file here and press the button to the right to update the list of known nodes."));
	Place(urlRow, url, 1, wxLEFT | wxALIGN_CENTER);
	wxBitmapButton* updateNodes = BitmapButton(parent, ID_BTN_UPDATE_NODES, PanelIconBitmap(30));
	updateNodes->SetToolTip(_("Click on this button to update the nodes list from URL ..."));
	updateNodes->SetName(wxT("nodesupdateList"));
	Place(urlRow, updateNodes, 0, wxALIGN_CENTER);
	// This row and the peer row both have proportion 1, so they share the height of the box
	// equally and line up with the two rows of the export box.
	Place(bootstrap, urlRow, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);

	wxBoxSizer* peerRow = new wxBoxSizer(wxHORIZONTAL);
	Place(peerRow, new wxStaticText(parent, ID_TEXT_UNADDRESSED, _("From peer UDP destination:")), 0,
		wxLEFT | wxRIGHT | wxALIGN_CENTER);
	CVeskTextCtrl* peer = new CVeskTextCtrl(parent, ID_TEXT_BOOTSTRAP_DESTINATION, wxEmptyString, wxDefaultPosition,
		wxSize(80, -1));
	// The tool tip holds a backslash and an n, as it always has.
	peer->SetToolTip(_("Paste here the UDP destination public key\\nof some contact to bootstrap from."));
	Place(peerRow, peer, 1, wxLEFT | wxALIGN_CENTER);
	Place(peerRow, BitmapButton(parent, ID_BTN_BOOTSTRAP, PanelIconBitmap(30)), 0, wxALIGN_CENTER);
	Place(bootstrap, peerRow, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	Place(boxes, bootstrap, 1, wxALL | wxEXPAND | wxALIGN_CENTER_HORIZONTAL);

	wxStaticBoxSizer* exportBox = StaticBox(parent, _("Export"), wxVERTICAL);
	wxBoxSizer* fileRow = new wxBoxSizer(wxHORIZONTAL);
	// The label takes the free width, which pushes the button to the right edge. The row below
	// does the same, so the two buttons stand in one column.
	Place(fileRow, new wxStaticText(parent, ID_TEXT_UNADDRESSED, _("Node list into text file")), 1,
		wxLEFT | wxRIGHT | wxALIGN_CENTER);
	Place(fileRow, BitmapButton(parent, ID_BTN_EXPORT_NODES, PanelIconBitmap(30)), 0,
		wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	Place(exportBox, fileRow, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	wxBoxSizer* copyRow = new wxBoxSizer(wxHORIZONTAL);
	Place(copyRow, new wxStaticText(parent, ID_TEXT_UNADDRESSED, _("My destination into clipboard")), 1,
		wxLEFT | wxRIGHT | wxALIGN_CENTER);
	wxBitmapButton* copy = BitmapButton(parent, ID_BTN_COPY_DESTINATION, PanelIconBitmap(30));
	copy->SetToolTip(_("Copy my destination public key into clipboard"));
	Place(copyRow, copy, 0, wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	Place(exportBox, copyRow, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	Place(boxes, exportBox, 0, wxALL | wxEXPAND | wxALIGN_CENTER_HORIZONTAL);
	Place(top, boxes, 0, wxALL | wxEXPAND);

	wxBoxSizer* lower = new wxBoxSizer(wxVERTICAL);
	wxSplitterWindow* splitter = new wxSplitterWindow(parent, ID_KAD_SPLITTER, wxDefaultPosition, wxSize(200, 160),
		wxSP_3D, wxT("splitter"));
	// With a minimum of 0, dragging the sash to an edge would remove a pane altogether; 1 keeps
	// both panes present.
	splitter->SetMinimumPaneSize(1);
	wxPanel* left = Pane(splitter, LayoutKadNodeList);
	wxPanel* right = Pane(splitter, LayoutKadNodeGraph);
	splitter->SplitVertically(left, right, 0);
	Place(lower, splitter, 1, wxALL | wxEXPAND | wxALIGN_CENTER_VERTICAL);
	Place(top, lower, 1, wxALL | wxEXPAND);
	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutKadNodeList(wxWindow* parent, bool fit, bool setSizer)
{
	wxStaticBoxSizer* top = StaticBox(parent, _("Nodes list"), wxVERTICAL);
	// Created from the parent alone, without an identifier, so it is the name set next that lets
	// it be looked up.
	KadNodesListView* list = new KadNodesListView(parent);
	list->SetName(wxT("kadNodes"));
	Place(top, list, 1, wxTOP | wxBOTTOM | wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}

wxSizer* LayoutKadNodeGraph(wxWindow* parent, bool fit, bool setSizer)
{
	wxStaticBoxSizer* top = StaticBox(parent, _("Nodes stats (0)"), wxVERTICAL);
	// Kept as a plain wxSizer pointer; code that wants the static box, for example to change the
	// count in its title, must cast it back to wxStaticBoxSizer.
	g_kadGraphSizer = top;
	COScopeCtrl* graph = new COScopeCtrl(0, 4, parent);
	graph->SetName(wxT("kadScope"));
	Place(top, graph, 1, wxTOP | wxEXPAND);
	wxFlexGridSizer* legends = new wxFlexGridSizer(3, 0, 0);
	legends->AddGrowableCol(0);
	legends->AddGrowableCol(1);
	// The download graph of the statistics panel uses these same three identifiers. A lookup has
	// to start from the panel in question, not from a window that holds both.
	LegendRow(parent, legends, ID_LEGEND_DL_CURRENT, _("Current"), wxEXPAND);
	LegendRow(parent, legends, ID_LEGEND_DL_RUNNING, _("Running average"), wxLEFT | wxEXPAND);
	LegendRow(parent, legends, ID_LEGEND_DL_SESSION, _("Session average"), wxLEFT | wxEXPAND);
	Place(top, legends, 0, wxBOTTOM | wxEXPAND | wxALIGN_BOTTOM);
	return FinishLayout(parent, top, fit, setSizer);
}

// Two columns of equal cells filled row by row: download and upload above, connections and the
// statistics tree below. The order of the Place calls therefore fixes the positions.
wxSizer* LayoutStatisticsPanel(wxWindow* parent, bool fit, bool setSizer)
{
	wxGridSizer* top = new wxGridSizer(2, 0, 0);
	{
		// Identifiers and texts are matched by index, so both arrays must be kept in the same
		// order.
		const int ids[3] = {ID_LEGEND_DL_CURRENT, ID_LEGEND_DL_RUNNING, ID_LEGEND_DL_SESSION};
		const wxString texts[3] = {_("Current"), _("Running average"), _("Session average")};
		Place(top, GraphBox(parent, _("Download-Speed"), 1, 1, wxT("dloadScope"), ids, texts), 1,
			wxBOTTOM | wxEXPAND | wxALIGN_CENTER_VERTICAL);
	}
	{
		const int ids[3] = {ID_LEGEND_UL_CURRENT, ID_LEGEND_UL_RUNNING, ID_LEGEND_UL_SESSION};
		const wxString texts[3] = {_("Current"), _("Running average"), _("Session average")};
		Place(top, GraphBox(parent, _("Upload-Speed"), 1, 2, wxT("uloadScope"), ids, texts), 1,
			wxBOTTOM | wxEXPAND | wxALIGN_CENTER_VERTICAL);
	}
	{
		// The connections entry has to stay at index 1, because GraphBox gives the ratio
		// identifier to the middle text. That is the label holding the "(1:1)" part.
		const int ids[3] = {ID_LEGEND_CN_DOWNLOADS, ID_LEGEND_CN_CONNECTIONS, ID_LEGEND_CN_UPLOADS};
		const wxString texts[3] = {_("Active downloads"), _("Active connections (1:1)"), _("Active uploads")};
		Place(top, GraphBox(parent, _("Connections"), 0, 3, wxT("otherScope"), ids, texts, ID_LEGEND_CN_RATIO_LABEL),
			1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	}
	wxStaticBoxSizer* treeBox = StaticBox(parent, _("Statistics Tree"), wxVERTICAL);
	wxTreeCtrl* tree = new wxTreeCtrl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
		wxTR_HAS_BUTTONS | wxSUNKEN_BORDER, wxDefaultValidator, wxT("treeCtrl"));
	tree->SetName(wxT("statTree"));
	Place(treeBox, tree, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	Place(top, treeBox, 1, wxEXPAND | wxALIGN_CENTER_VERTICAL);
	return FinishLayout(parent, top, fit, setSizer);
}
