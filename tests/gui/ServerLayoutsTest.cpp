// The server panel's, the Kademlia panel's and the statistics panel's
// builders: identifiers, kinds, window names and published sizers. The
// server panel's table covers the builders nested in it (the network and
// log notebooks with their pages, and the Kademlia panes).

#include "LayoutCheck.h"

#include "gui/KadDlg.h"
#include "gui/OScopeCtrl.h"
#include "gui/ServerListCtrl.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/ServerLayouts.h"

#include <gtest/gtest.h>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/html/htmlwin.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/treectrl.h>

namespace {

// Declares what the window tree of four layout builders must hold and hands each declaration,
// together with its builder, to CheckLayout. A table gives the builder's name, its function and
// two flags, then the expected identifiers with their kinds, the windows expected by name, and the
// published sizers. The tables overlap because the server panel holds what the nested builders
// make: an identifier added to the Kademlia graph, for example, belongs in three tables. Each test
// fills its own local table and calls CheckLayout once.
TEST(Layouts, ServerPanel)
{
	// The rows are filled by position, so the 10198 row needs its empty name to reach the fourth
	// field. That figure is 4 here and 3 in the network notebook's table; a change to these static
	// texts inside the notebook touches both.
	const LayoutTable table = {
		"LayoutServerPanel",
		LayoutServerPanel,
		true,
		true,
		{
			{10002, LayoutKind::Of<wxSplitterWindow>(), "SrvSplitterWnd"},
			{10083, LayoutKind::Of<CColorFrameCtrl>()},
			{10084, LayoutKind::Of<CColorFrameCtrl>()},
			{10085, LayoutKind::Of<CColorFrameCtrl>()},
			{10198, LayoutKind::Of<wxStaticText>(), "", 4},
			{10245, LayoutKind::Of<CVeskTextCtrl>()},
			{10246, LayoutKind::Of<wxButton>()},
			{10247, LayoutKind::Of<wxBitmapButton>(), "updateList"},
			{10248, LayoutKind::Of<CVeskTextCtrl>()},
			{10249, LayoutKind::Of<CVeskTextCtrl>()},
			{10250, LayoutKind::Of<CVeskTextCtrl>()},
			{10251, LayoutKind::Of<wxButton>()},
			{10252, LayoutKind::Of<wxButton>()},
			{10253, LayoutKind::Of<CServerListCtrl>(), "vesklistctrl"},
			{10254, LayoutKind::Of<wxNotebook>()},
			{10255, LayoutKind::Of<CVeskTextCtrl>()},
			{10256, LayoutKind::Of<wxBitmapButton>(), "nodesupdateList"},
			{10257, LayoutKind::Of<CVeskTextCtrl>()},
			{10258, LayoutKind::Of<wxBitmapButton>()},
			{10259, LayoutKind::Of<wxBitmapButton>()},
			{10260, LayoutKind::Of<wxBitmapButton>()},
			{10261, LayoutKind::Of<wxSplitterWindow>()},
			{10262, LayoutKind::Of<wxListCtrl>()},
			{10311, LayoutKind::Of<wxListCtrl>()},
			{10312, LayoutKind::Of<wxNotebook>()},
			{10314, LayoutKind::Of<wxStaticBitmap>()},
			{10338, LayoutKind::Of<KadNodesListView>(), "kadNodes"},
			{10351, LayoutKind::Of<wxHtmlWindow>()},
			{10352, LayoutKind::Of<wxButton>()},
		},
		{
			{"SrvSplitterWnd", LayoutKind::Of<wxSplitterWindow>()},
			{"kadWnd", LayoutKind::Of<CKadDlg>()},
			{"serverListLabel", LayoutKind::Of<wxStaticText>()},
			{"updateList", LayoutKind::Of<wxBitmapButton>()},
			{"nodesListLabel", LayoutKind::Of<wxStaticText>()},
			{"nodesupdateList", LayoutKind::Of<wxBitmapButton>()},
			{"kadNodes", LayoutKind::Of<KadNodesListView>()},
			{"kadScope", LayoutKind::Of<COScopeCtrl>()},
		},
		// The published sizers belong to the panes' own sizers: the
		// tables of their builders check them.
		{},
	};
	CheckLayout(table);
}

// Every identifier here is also in the server panel's table, with the same kind and name, so a
// control added to this builder or taken from it changes both tables. The sizer is listed here
// alone.
TEST(Layouts, NetworkNotebook)
{
	const LayoutTable table = {
		"LayoutNetworkNotebook",
		LayoutNetworkNotebook,
		false,
		true,
		{
			{10083, LayoutKind::Of<CColorFrameCtrl>()},
			{10084, LayoutKind::Of<CColorFrameCtrl>()},
			{10085, LayoutKind::Of<CColorFrameCtrl>()},
			{10198, LayoutKind::Of<wxStaticText>(), "", 3},
			{10247, LayoutKind::Of<wxBitmapButton>(), "updateList"},
			{10248, LayoutKind::Of<CVeskTextCtrl>()},
			{10249, LayoutKind::Of<CVeskTextCtrl>()},
			{10250, LayoutKind::Of<CVeskTextCtrl>()},
			{10251, LayoutKind::Of<wxButton>()},
			{10252, LayoutKind::Of<wxButton>()},
			{10253, LayoutKind::Of<CServerListCtrl>(), "vesklistctrl"},
			{10255, LayoutKind::Of<CVeskTextCtrl>()},
			{10256, LayoutKind::Of<wxBitmapButton>(), "nodesupdateList"},
			{10257, LayoutKind::Of<CVeskTextCtrl>()},
			{10258, LayoutKind::Of<wxBitmapButton>()},
			{10259, LayoutKind::Of<wxBitmapButton>()},
			{10260, LayoutKind::Of<wxBitmapButton>()},
			{10261, LayoutKind::Of<wxSplitterWindow>()},
			{10312, LayoutKind::Of<wxNotebook>()},
			{10338, LayoutKind::Of<KadNodesListView>(), "kadNodes"},
		},
		{
			{"kadWnd", LayoutKind::Of<CKadDlg>()},
			{"kadScope", LayoutKind::Of<COScopeCtrl>()},
		},
		{
			{"g_networkSizer", &g_networkSizer, true},
		},
	};
	// The sizer row holds the address of g_networkSizer, not its value: the table is complete
	// before CheckLayout receives the builder, so a copied pointer would date from before this
	// call.
	CheckLayout(table);
}

// The innermost of the nested tables: its three boxes and kadScope come back in the tables of the
// network notebook and the server panel.
TEST(Layouts, KadNodeGraph)
{
	const LayoutTable table = {
		"LayoutKadNodeGraph",
		LayoutKadNodeGraph,
		false,
		true,
		{
			{10083, LayoutKind::Of<CColorFrameCtrl>()},
			{10084, LayoutKind::Of<CColorFrameCtrl>()},
			{10085, LayoutKind::Of<CColorFrameCtrl>()},
		},
		{
			{"kadScope", LayoutKind::Of<COScopeCtrl>()},
		},
		{
			{"g_kadGraphSizer", &g_kadGraphSizer, true, "kadScope"},
		},
	};
	CheckLayout(table);
}

// Identifiers 10083 to 10085 are used by the Kademlia graph as well, so they are not unique in the
// program, and a lookup has to start from the panel that is meant.
TEST(Layouts, StatisticsPanel)
{
	// The identifiers form no unbroken range: 10086 and 10090 are absent, and 10093 is a static
	// text among colour boxes. Each one therefore has a row of its own.
	const LayoutTable table = {
		"LayoutStatisticsPanel",
		LayoutStatisticsPanel,
		true,
		true,
		{
			{10083, LayoutKind::Of<CColorFrameCtrl>()},
			{10084, LayoutKind::Of<CColorFrameCtrl>()},
			{10085, LayoutKind::Of<CColorFrameCtrl>()},
			{10087, LayoutKind::Of<CColorFrameCtrl>()},
			{10088, LayoutKind::Of<CColorFrameCtrl>()},
			{10089, LayoutKind::Of<CColorFrameCtrl>()},
			{10091, LayoutKind::Of<CColorFrameCtrl>()},
			{10092, LayoutKind::Of<CColorFrameCtrl>()},
			{10093, LayoutKind::Of<wxStaticText>()},
			{10094, LayoutKind::Of<CColorFrameCtrl>()},
		},
		{
			{"dloadScope", LayoutKind::Of<COScopeCtrl>()},
			{"uloadScope", LayoutKind::Of<COScopeCtrl>()},
			{"otherScope", LayoutKind::Of<COScopeCtrl>()},
			{"statTree", LayoutKind::Of<wxTreeCtrl>()},
		},
		{},
	};
	CheckLayout(table);
}

} // namespace
