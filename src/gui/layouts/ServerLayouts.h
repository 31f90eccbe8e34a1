#pragma once

// The builders of the server panel (its splitter, the network notebook with
// the server list and the Kademlia panel, the log notebook with its four
// pages), of the Kademlia panel's panes and of the statistics panel.

#include "gui/layouts/LayoutBuilder.h"

#include <wx/chartype.h>

// The server panel: the splitter "SrvSplitterWnd" over the two notebooks.
wxSizer* LayoutServerPanel(wxWindow* parent, bool fit = true, bool setSizer = true);
// Upper pane of the server splitter: "ED2K" and the Kademlia panel "Kad".
wxSizer* LayoutNetworkNotebook(wxWindow* parent, bool fit = false, bool setSizer = true);
// Page "ED2K": the server.met row, the manual-add row and the server list.
wxSizer* LayoutServerListPane(wxWindow* parent, bool fit = false, bool setSizer = true);
// Lower pane of the server splitter: the four log pages.
wxSizer* LayoutLogNotebook(wxWindow* parent, bool fit = false, bool setSizer = true);
// Page "Tolvo Log": the application log with its reset button.
wxSizer* LayoutLogPane(wxWindow* parent, bool fit = false, bool setSizer = true);
// Page "Internal I2P Router Info".
wxSizer* LayoutRouterStatusPane(wxWindow* parent, bool fit = false, bool setSizer = true);
// Page "Kad Info".
wxSizer* LayoutKadInfoPane(wxWindow* parent, bool fit = false, bool setSizer = true);
// Page "ED2K Info".
wxSizer* LayoutEd2kInfoPane(wxWindow* parent, bool fit = false, bool setSizer = true);

// The Kademlia panel: bootstrap and export boxes over the list/graph splitter.
wxSizer* LayoutKadBootstrapPane(wxWindow* parent, bool fit = false, bool setSizer = true);
// Left pane of the Kademlia splitter: the node list.
wxSizer* LayoutKadNodeList(wxWindow* parent, bool fit = false, bool setSizer = true);
// Right pane of the Kademlia splitter: the node-count graph and its legend.
wxSizer* LayoutKadNodeGraph(wxWindow* parent, bool fit = false, bool setSizer = true);

// The statistics panel: three graphs with legends and the statistics tree.
wxSizer* LayoutStatisticsPanel(wxWindow* parent, bool fit = true, bool setSizer = true);

// Written by LayoutNetworkNotebook and LayoutKadNodeGraph.
extern wxSizer* g_networkSizer;
extern wxSizer* g_kadGraphSizer;

// The default address of the nodes file.
extern const wxChar* const DefaultKadNodesUrl;

// Control identifiers.
enum {
	ID_SRV_SPLITTER = 10002,

	// Statistics panel legends (the Kademlia graph's legends reuse the
	// first three).
	ID_LEGEND_DL_CURRENT = 10083,
	ID_LEGEND_DL_RUNNING = 10084,
	ID_LEGEND_DL_SESSION = 10085,
	ID_LEGEND_UL_CURRENT = 10087,
	ID_LEGEND_UL_RUNNING = 10088,
	ID_LEGEND_UL_SESSION = 10089,
	ID_LEGEND_CN_DOWNLOADS = 10091,
	ID_LEGEND_CN_CONNECTIONS = 10092,
	ID_LEGEND_CN_RATIO_LABEL = 10093,
	ID_LEGEND_CN_UPLOADS = 10094,

	ID_TEXT_UNADDRESSED = 10198,

	ID_LOGVIEW = 10245,
	ID_BTN_RESET_LOG = 10246,
	ID_BTN_UPDATE_SERVERMET = 10247,
	ID_TEXT_SERVERMET_URL = 10248,
	ID_TEXT_SERVER_NAME = 10249,
	ID_TEXT_SERVER_DESTINATION = 10250,
	ID_BTN_ADD_SERVER = 10251,
	ID_BTN_SERVER_DISCONNECT = 10252,
	ID_SERVERLIST = 10253,
	ID_LOG_NOTEBOOK = 10254,
	ID_TEXT_NODES_URL = 10255,
	ID_BTN_UPDATE_NODES = 10256,
	ID_TEXT_BOOTSTRAP_DESTINATION = 10257,
	ID_BTN_BOOTSTRAP = 10258,
	ID_BTN_EXPORT_NODES = 10259,
	ID_BTN_COPY_DESTINATION = 10260,
	ID_KAD_SPLITTER = 10261,
	ID_ED2K_INFO_LIST = 10262,
	ID_KAD_INFO_LIST = 10311,
	ID_NETWORK_NOTEBOOK = 10312,
	ID_ROUTER_BITMAP = 10314,
	ID_KAD_NODE_LIST = 10338,
	ID_ROUTER_STATUS_HTML = 10351,
	ID_BTN_ROUTER_UPDATE = 10352
};
