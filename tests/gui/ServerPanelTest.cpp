// The server panel, the Kademlia panel and the statistics panel over the
// real core: their layouts, the server list's rows, links, sorting and
// removal, the node list keyed by the full Kademlia id, the graphs' scale
// and the statistics tree.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "app/StatHistory.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/I2PAddress.h"
#include "base/KadId128.h"
#include "base/Preferences.h"
#include "gui/EditServerListDlg.h"
#include "gui/KadDlg.h"
#include "gui/OScopeCtrl.h"
#include "gui/ServerListCtrl.h"
#include "gui/ServerWnd.h"
#include "gui/StatisticsDlg.h"
#include "gui/StatisticsPage.h"
#include "base/Hash.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ServerLayouts.h"
#include "kademlia/Contact.h"
#include "servers/ED2KLink.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "support/Destinations.h"

#include <gtest/gtest.h>

#include <wx/bmpbuttn.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <functional>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <vector>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
// Answers are registered under a dialog's title, so this text has to match the title exactly.
const wxString ServerListQuestion = wxT("Server list download");

// Gives null when nothing is found or when the window found is of another class. FindWindowByName
// falls back to the label if no name matches, so a hit alone does not prove the name; CountNamed
// compares names and nothing else.
template <typename T>
T* Named(wxWindow* window, const wxString& name)
{
	return dynamic_cast<T*>(wxWindow::FindWindowByName(name, window));
}

// How many windows under root carry the name.
int CountNamed(wxWindow* root, const wxString& name)
{
	// The root counts too, then each child's subtree is added. Unlike a search, which stops at its
	// first hit, this shows a name given twice: two windows called "kadScope" would yield 2.
	int count = root->GetName() == name ? 1 : 0;
	for (wxWindow* child : root->GetChildren()) {
		count += CountNamed(child, name);
	}
	return count;
}

// The titles come in page order, so comparing the vector checks the number of pages and their
// positions as well as the texts.
std::vector<wxString> PageTitles(wxNotebook* notebook)
{
	std::vector<wxString> titles;
	for (size_t i = 0; i < notebook->GetPageCount(); ++i) {
		titles.push_back(notebook->GetPageText(i));
	}
	return titles;
}

// Climbs the parents from the window itself, so a window counts as inside itself. A null window or
// a null ancestor gives false, which makes a missing control a failed check and not a crash.
bool IsInside(wxWindow* window, wxWindow* ancestor)
{
	for (wxWindow* at = window; at; at = at->GetParent()) {
		if (at == ancestor) {
			return true;
		}
	}
	return false;
}

// A window over the real core, without network, for the checks that need
// no peer.
class PanelWindow {
public:
	PanelWindow()
	{
		// The answers have to be in place before Start, since the dialogs they are meant for can
		// appear while the program comes up.
		m_answers.SetAnswer(FirstRunTitle, wxID_OK);
		m_answers.SetAnswer(ServerListQuestion, wxID_NO);
		m_started = m_node.Start();
	}
	// Covers a test that leaves between construction and Run, for instance through a failed
	// ASSERT: the started program is still closed and ended, with no checks. After a failed start
	// there is no window to close, and after Run there is nothing left to do.
	~PanelWindow()
	{
		if (m_started && !m_ran) {
			Run([] {});
		}
	}
	bool Started() const { return m_started; }
	// Runs the checks once the window is on the screen, inside the main
	// loop, then closes the window and ends the program.
	void Run(const std::function<void()>& checks)
	{
		// Set before the script starts, so the destructor does not run a second script even when a
		// step of this one fails.
		m_ran = true;
		CdarnoDlg* window = m_node.Window();
		Script script;
		// The second argument is the condition the step waits for, the third is its action. An
		// ASSERT that fails inside the checks returns from that function alone, so the close step
		// and the exit check still follow.
		script.Add("window on screen", [window] { return window->IsShownOnScreen(); }, checks);
		script.Add("close", [window] { window->Close(true); });
		EXPECT_TRUE(script.Run());
		EXPECT_EQ(m_node.Exit(), 0);
	}
	CdarnoDlg* Window() { return m_node.Window(); }
	DialogAnswers& Answers() { return m_answers; }

private:
	// The order of the members matters: the home exists before the node that starts in it, and
	// destruction runs backwards, so the node goes first, then the answers, then the home.
	TempHome m_home;
	DialogAnswers m_answers;
	GuiNode m_node;
	bool m_started = false;
	bool m_ran = false;
};

CKadId128 Id(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
	return CKadId128(w0, w1, w2, w3);
}

} // namespace

// Every builder's controls are where the window code looks for them.
TEST(ServerPanel, TheLayoutsGiveEveryControlItsIdentifierAndName)
{
	PanelWindow run;
	ASSERT_TRUE(run.Started());
	run.Run([&] {
		CdarnoDlg* window = run.Window();
		CServerWnd* panel = window->GetServerPanel();
		ASSERT_NE(panel, nullptr);

		// Exactly one is asked for, because lookups by name take the first match and would hide a
		// second window.
		EXPECT_EQ(CountNamed(panel, wxT("SrvSplitterWnd")), 1);
		EXPECT_EQ(CountNamed(panel, wxT("kadWnd")), 1);
		EXPECT_EQ(window->GetKadPanel(), Named<CKadDlg>(panel, wxT("kadWnd")));
		wxSplitterWindow* splitter = dynamic_cast<wxSplitterWindow*>(panel->FindWindow(ID_SRV_SPLITTER));
		ASSERT_NE(splitter, nullptr);
		EXPECT_EQ(splitter->GetSplitMode(), wxSPLIT_HORIZONTAL);
		// With a minimum of 0 the sash can be dragged right to the edge, which removes a pane.
		EXPECT_EQ(splitter->GetMinimumPaneSize(), 0);

		wxNotebook* logs = dynamic_cast<wxNotebook*>(panel->FindWindow(ID_LOG_NOTEBOOK));
		wxNotebook* networks = dynamic_cast<wxNotebook*>(panel->FindWindow(ID_NETWORK_NOTEBOOK));
		ASSERT_NE(logs, nullptr);
		ASSERT_NE(networks, nullptr);
		EXPECT_EQ(PageTitles(logs),
			(std::vector<wxString>{wxT("Tolvo Log"), wxT("Internal I2P Router Info"), wxT("Kad Info"), wxT("ED2K Info")}));
		EXPECT_EQ(PageTitles(networks), (std::vector<wxString>{wxT("ED2K"), wxT("Kad")}));
		// The second page is the Kademlia panel itself, not a page that contains it.
		EXPECT_EQ(networks->GetPage(1), window->GetKadPanel());
		// In a horizontal split the first window is the upper pane, so the networks are above the
		// logs.
		EXPECT_TRUE(IsInside(networks, splitter->GetWindow1()));
		EXPECT_TRUE(IsInside(logs, splitter->GetWindow2()));

		// The controls by identifier, of their kinds.
		EXPECT_NE(dynamic_cast<wxTextCtrl*>(panel->FindWindow(CServerWnd::ID_LOGVIEW)), nullptr);
		EXPECT_TRUE(IsInside(panel->FindWindow(CServerWnd::ID_LOGVIEW), logs->GetPage(0)));
		EXPECT_NE(dynamic_cast<CServerListCtrl*>(panel->FindWindow(ID_SERVERLIST)), nullptr);
		EXPECT_EQ(panel->GetServerList(), panel->FindWindow(ID_SERVERLIST));
		for (int id : {ID_ED2K_INFO_LIST, ID_KAD_INFO_LIST}) {
			wxListCtrl* list = dynamic_cast<wxListCtrl*>(panel->FindWindow(id));
			ASSERT_NE(list, nullptr) << id;
			EXPECT_EQ(list->GetColumnCount(), 2) << id;
		}
		for (int id : {ID_TEXT_SERVERMET_URL, ID_TEXT_SERVER_NAME, ID_TEXT_SERVER_DESTINATION, ID_TEXT_NODES_URL,
				 ID_TEXT_BOOTSTRAP_DESTINATION}) {
			EXPECT_NE(dynamic_cast<wxTextCtrl*>(panel->FindWindow(id)), nullptr) << id;
		}
		for (int id : {ID_BTN_UPDATE_NODES, ID_BTN_BOOTSTRAP, ID_BTN_EXPORT_NODES, ID_BTN_COPY_DESTINATION,
				 ID_BTN_UPDATE_SERVERMET}) {
			EXPECT_NE(dynamic_cast<wxBitmapButton*>(panel->FindWindow(id)), nullptr) << id;
		}
		// No layout makes the server message view.
		EXPECT_EQ(panel->FindWindow(10243), nullptr);
		EXPECT_EQ(panel->FindWindow(10244), nullptr);
		// Just the start of the label is compared, which leaves its wording after that open; the
		// server row test checks the text with its count.
		EXPECT_EQ(Named<wxStaticText>(panel, wxT("serverListLabel"))->GetLabel().StartsWith(wxT("Server")), true);

		// The Kademlia panel: the list in the left pane, the graph in the right.
		CKadDlg* kad = window->GetKadPanel();
		ASSERT_NE(kad, nullptr);
		for (const wxChar* name : {wxT("kadNodes"), wxT("kadScope"), wxT("nodesListLabel"), wxT("nodesupdateList")}) {
			EXPECT_EQ(CountNamed(kad, name), 1) << name;
		}
		wxSplitterWindow* kadSplitter = dynamic_cast<wxSplitterWindow*>(kad->FindWindow(ID_KAD_SPLITTER));
		ASSERT_NE(kadSplitter, nullptr);
		// A vertical split puts the first window on the left.
		EXPECT_EQ(kadSplitter->GetSplitMode(), wxSPLIT_VERTICAL);
		EXPECT_TRUE(IsInside(kad->GetNodeList(), kadSplitter->GetWindow1()));
		EXPECT_TRUE(IsInside(kad->GetGraph(), kadSplitter->GetWindow2()));
		// The box title is reached through the global the layout publishes. The cast gives null if
		// that sizer is not a static box sizer, and the next check stops there.
		wxStaticBoxSizer* box = dynamic_cast<wxStaticBoxSizer*>(g_kadGraphSizer);
		ASSERT_NE(box, nullptr);
		EXPECT_EQ(box->GetStaticBox()->GetLabel(), wxT("Nodes stats (0)"));
		// Only the update and copy buttons have a tool tip.
		EXPECT_NE(kad->FindWindow(ID_BTN_UPDATE_NODES)->GetToolTipText(), wxString());
		EXPECT_NE(kad->FindWindow(ID_BTN_COPY_DESTINATION)->GetToolTipText(), wxString());
		EXPECT_EQ(kad->FindWindow(ID_BTN_BOOTSTRAP)->GetToolTipText(), wxString());
		EXPECT_EQ(kad->FindWindow(ID_BTN_EXPORT_NODES)->GetToolTipText(), wxString());
		// The nodes-file field shows the setting.
		EXPECT_EQ(dynamic_cast<wxTextCtrl*>(kad->FindWindow(ID_TEXT_NODES_URL))->GetValue(), CPreferenceStore::KadNodesUrl);

		// The legend boxes 10083 to 10085 exist twice: each window finds its own.
		CStatisticsDlg* statistics = window->GetStatisticsPanel();
		ASSERT_NE(statistics, nullptr);
		// FindWindow searches below the window it is called on. A search for one of these
		// identifiers from a common parent would return whichever box comes first.
		for (int id : {ID_LEGEND_DL_CURRENT, ID_LEGEND_DL_RUNNING, ID_LEGEND_DL_SESSION}) {
			wxWindow* mine = statistics->FindWindow(id);
			wxWindow* theirs = kad->FindWindow(id);
			ASSERT_NE(mine, nullptr);
			ASSERT_NE(theirs, nullptr);
			EXPECT_NE(mine, theirs);
			EXPECT_TRUE(IsInside(mine, statistics));
			EXPECT_TRUE(IsInside(theirs, kad));
		}
		for (int id : {ID_LEGEND_UL_CURRENT, ID_LEGEND_UL_RUNNING, ID_LEGEND_UL_SESSION, ID_LEGEND_CN_DOWNLOADS,
				 ID_LEGEND_CN_CONNECTIONS, ID_LEGEND_CN_UPLOADS}) {
			EXPECT_NE(dynamic_cast<CColorFrameCtrl*>(statistics->FindWindow(id)), nullptr) << id;
		}
		EXPECT_EQ(dynamic_cast<wxStaticText*>(statistics->FindWindow(ID_LEGEND_CN_RATIO_LABEL))->GetLabel(),
			wxT("Active connections (1:1)"));
		for (const wxChar* name : {wxT("dloadScope"), wxT("uloadScope"), wxT("otherScope"), wxT("statTree")}) {
			EXPECT_EQ(CountNamed(statistics, name), 1) << name;
		}
		EXPECT_NE(statistics->GetDownloadGraph(), nullptr);
		EXPECT_NE(statistics->GetTree(), nullptr);
	});
}

// Builds a link from a server record and parses it back, with no window involved. The first pass
// has a record with just its main address, the second adds a UDP destination, which then replaces
// the main address in the link.
TEST(ServerPanel, ACopiedServerLinkParsesBackToTheSameDestination)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	CServer server(CI2PAddress(wxString::FromUTF8(pairs[0].pub.c_str())));
	server.name = wxT("one");
	const wxString link = BuildServerLink(server);
	EXPECT_TRUE(link.StartsWith(wxT("ed2k://|server|")));
	std::unique_ptr<CED2KLink> parsed;
	// ParseLink reports a refused link by throwing a wxString. Catching it here puts the link and
	// the reason into the failure message.
	try {
		parsed = CED2KLink::ParseLink(link);
	} catch (const wxString& reason) {
		FAIL() << "the parser refused " << link << ": " << reason;
	}
	ASSERT_NE(parsed, nullptr);
	ASSERT_EQ(parsed->GetKind(), ED2KLINK_SERVER);
	const CED2KServerLink* serverLink = dynamic_cast<const CED2KServerLink*>(parsed.get());
	ASSERT_NE(serverLink, nullptr);
	EXPECT_EQ(serverLink->GetAddress().GetDestinationText(), wxString::FromUTF8(pairs[0].pub.c_str()));
	// The parser's own text of the link is the one copied.
	EXPECT_EQ(serverLink->GetLinkText(), link);

	// A valid UDP destination is the one copied.
	server.udpDestination = CI2PAddress(wxString::FromUTF8(pairs[1].pub.c_str()));
	// The assignment destroys the first parsed link, so serverLink points to nothing valid from
	// here on and must not be used again.
	parsed = CED2KLink::ParseLink(BuildServerLink(server));
	EXPECT_EQ(dynamic_cast<const CED2KServerLink*>(parsed.get())->GetAddress().GetDestinationText(),
		wxString::FromUTF8(pairs[1].pub.c_str()));
}

// The server list's compare callback, column by column.
TEST(ServerPanel, ServersSortByEachColumn)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	CServer a(CI2PAddress(wxString::FromUTF8(pairs[0].pub.c_str())));
	CServer b(CI2PAddress(wxString::FromUTF8(pairs[1].pub.c_str())));
	// The callback receives each record as an integer made from its address, the same form in
	// which the list keeps it as item data.
	const wxUIntPtr da = reinterpret_cast<wxUIntPtr>(&a);
	const wxUIntPtr db = reinterpret_cast<wxUIntPtr>(&b);
	// A case changes the two shared records and nothing resets them, so each one sets its field on
	// both. Fields set by earlier cases stay as they were.
	struct Case {
		const char* what;
		long column;
		std::function<void()> set;
		int expected; // compare(a, b) ascending
	};
	// The values sit on the rules' edges. A ping of 0 means unknown and sorts after 900, while 10
	// sorts before it. Version 2.9 comes before 2.10, which a plain text comparison would reverse.
	// Priority 7 is none of the known ones and compares equal even to high.
	const std::vector<Case> cases = {
		{"name, no case", 0, [&] { a.name = wxT("alpha"); b.name = wxT("BETA"); }, -1},
		{"unknown ping last", 3, [&] { a.ping = 0; b.ping = 900; }, 1},
		{"known pings", 3, [&] { a.ping = 10; b.ping = 900; }, -1},
		{"users", 4, [&] { a.users = 7; b.users = 3; }, 1},
		{"low before high", 6, [&] { a.preference = SRV_PR_LOW; b.preference = SRV_PR_HIGH; }, -1},
		{"high after normal", 6, [&] { a.preference = SRV_PR_HIGH; b.preference = SRV_PR_NORMAL; }, 1},
		{"unknown priority equal", 6, [&] { a.preference = 7; b.preference = SRV_PR_HIGH; }, 0},
		{"static first", 8, [&] { a.isStatic = false; b.isStatic = true; }, 1},
		{"natural versions", 9, [&] { a.version = wxT("2.9"); b.version = wxT("2.10"); }, -1},
		{"dynamic name first", 1, [&] { a.dynamicName = wxT("server.i2p"); b.dynamicName.clear(); }, -1},
	};
	for (const Case& c : cases) {
		c.set();
		EXPECT_EQ(CompareServers(da, db, c.column), c.expected) << c.what;
		// The direction is a flag added to the column number, and it reverses the whole result: an
		// unknown ping, last when ascending, comes first when descending. Equal stays 0 both ways.
		EXPECT_EQ(CompareServers(da, db, c.column | SortDescending), -c.expected) << c.what;
	}
}

// Rows of the server list follow the core's records: the connected server
// in bold, the count label, the priority texts, and "Remove all".
TEST(ServerPanel, ServerRowsShowTheRecordsAndTheConnectedOneInBold)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 3u);
	PanelWindow run;
	ASSERT_TRUE(run.Started());
	run.Run([&] {
		CServerListCtrl* list = run.Window()->GetServerPanel()->GetServerList();
		ASSERT_NE(list, nullptr);
		std::vector<CServer*> servers;
		for (int i = 0; i < 3; ++i) {
			// The test deletes none of these records. Its pointers serve to find their rows until
			// "Remove all" takes the records out of the list.
			CServer* server = new CServer(CI2PAddress(wxString::FromUTF8(pairs[i].pub.c_str())));
			server->name = wxString::Format(wxT("server %d"), i);
			ASSERT_TRUE(g_app->AddServerToList(server, true));
			servers.push_back(server);
		}
		EXPECT_EQ(list->GetItemCount(), 3);
		EXPECT_EQ(Named<wxStaticText>(list->GetParent(), wxT("serverListLabel"))->GetLabel(), wxT("Servers (3)"));
		// The row is looked up by its record, so the checks do not depend on the order in which
		// the list shows the servers.
		const long row = list->FindServerRow(servers[1]);
		ASSERT_NE(row, -1);
		EXPECT_EQ(list->GetItemText(row, 0), wxT("server 1"));
		EXPECT_EQ(list->GetItemText(row, 1), wxString::FromUTF8(pairs[1].pub.c_str()));
		EXPECT_EQ(list->GetItemText(row, 3), wxString());
		EXPECT_EQ(list->GetItemText(row, 6), wxT("Normal"));
		EXPECT_EQ(list->GetItemText(row, 7), wxT("0"));
		EXPECT_EQ(list->GetItemText(row, 8), wxT("No"));
		// 9 is no known priority, so the text becomes dashes. The record is changed directly,
		// hence the explicit refresh, and the row is then looked up anew.
		servers[1]->preference = 9;
		list->RefreshServerRow(servers[1]);
		EXPECT_EQ(list->GetItemText(list->FindServerRow(servers[1]), 6), wxT("---"));

		list->MarkConnectedServer(servers[1], true);
		EXPECT_EQ(list->GetItemFont(list->FindServerRow(servers[1])).GetWeight(), wxFONTWEIGHT_BOLD);
		// Marking another server moves the mark: the row of servers[1] loses its bold font without
		// being unmarked by the test.
		list->MarkConnectedServer(servers[2], true);
		EXPECT_NE(list->GetItemFont(list->FindServerRow(servers[1])).GetWeight(), wxFONTWEIGHT_BOLD);
		EXPECT_EQ(list->GetItemFont(list->FindServerRow(servers[2])).GetWeight(), wxFONTWEIGHT_BOLD);
		EXPECT_EQ(list->GetMarkedServer(), servers[2]);

		// Two rows selected: connect is off and the texts are plural; the links
		// are joined by a line feed.
		list->SetItemState(list->FindServerRow(servers[0]), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		// Selecting this row leaves the previous one selected, so servers[0] and servers[2] are
		// both chosen and servers[1] is not.
		list->SetItemState(list->FindServerRow(servers[2]), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		// BuildContextMenu hands over a new menu that the caller has to delete.
		std::unique_ptr<wxMenu> menu(list->BuildContextMenu());
		EXPECT_FALSE(menu->IsEnabled(MP_CONNECTTO));
		EXPECT_EQ(menu->GetLabelText(MP_REMOVE), wxT("Remove servers"));
		EXPECT_EQ(menu->GetLabelText(MP_GETED2KLINK), wxT("Copy eD2k links to clipboard"));
		// Neither selected server is static, so there is something to add to the static list and
		// nothing to take out of it.
		EXPECT_TRUE(menu->IsEnabled(MP_ADDTOSTATIC));
		EXPECT_FALSE(menu->IsEnabled(MP_REMOVEFROMSTATIC));
		const wxString links = list->GetSelectedServerLinks();
		// Two links need one separator: a single line feed between them and none after the last.
		EXPECT_EQ(links.Freq(wxT('\n')), 1);
		EXPECT_FALSE(links.EndsWith(wxT("\n")));

		// Remove all, answered Yes: every row and record goes (nothing is
		// connected, so the marked one goes too).
		run.Answers().SetAnswer(wxT("Cancel"), wxID_YES);
		// The command asks for confirmation in a dialog titled "Cancel", so the answer must be set
		// first. Afterwards the mark has to be null too, or it would still point to a record that
		// has been removed.
		list->RunCommand(MP_REMOVEALL);
		EXPECT_EQ(list->GetItemCount(), 0);
		EXPECT_EQ(g_app->serverList->GetServerCount(), 0u);
		EXPECT_EQ(list->GetMarkedServer(), nullptr);
		EXPECT_EQ(Named<wxStaticText>(list->GetParent(), wxT("serverListLabel"))->GetLabel(), wxT("Servers (0)"));
	});
}

// Fills the node list directly with two contacts whose ids differ only after the first 32 bits. A
// list keyed by that first word would merge them into one row; here both rows, their ids and later
// their separate removal are checked.
TEST(KadPanel, ContactsSharingTheirFirstWordHaveARowEach)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	PanelWindow run;
	ASSERT_TRUE(run.Started());
	run.Run([&] {
		CKadDlg* kad = run.Window()->GetKadPanel();
		ASSERT_NE(kad, nullptr);
		KadNodesListView* list = kad->GetNodeList();
		ASSERT_NE(list, nullptr);
		const CKadId128 own = Id(0, 0, 0, 0);
		const CI2PAddress udp0(wxString::FromUTF8(pairs[0].pub.c_str()));
		const CI2PAddress udp1(wxString::FromUTF8(pairs[1].pub.c_str()));
		const CKadId128 first = Id(0xAABBCCDD, 1, 2, 3);
		const CKadId128 second = Id(0xAABBCCDD, 9, 9, 9);
		Kademlia::CContact one(first, udp0, CI2PAddress(), 8, 0, 0, true, own, 1000);
		Kademlia::CContact two(second, udp1, CI2PAddress(), 8, 0, 0, true, own, 1000);
		// Gives this contact a time at which it was last seen. The other one gets none, so its
		// column 4 reads "never", and the two can be told apart when sorted by that column.
		two.RefreshType(5000);

		list->AddNode(first, one);
		list->AddNode(second, two);
		EXPECT_EQ(list->GetItemCount(), 2);
		EXPECT_EQ(list->GetNodeCount(), 2u);
		const long rowOne = list->FindNodeRow(first);
		const long rowTwo = list->FindNodeRow(second);
		ASSERT_NE(rowOne, -1);
		ASSERT_NE(rowTwo, -1);
		EXPECT_NE(rowOne, rowTwo);
		// Column 5 shows the whole id, so these texts differ although the first words are equal.
		EXPECT_EQ(list->GetItemText(rowOne, 5), first.HexText());
		EXPECT_EQ(list->GetItemText(rowTwo, 5), second.HexText());
		EXPECT_EQ(list->GetItemText(rowOne, 8), udp0.GetDestinationText());
		EXPECT_EQ(list->GetItemText(rowOne, 4), wxT("never"));
		EXPECT_NE(list->GetItemText(rowTwo, 4), wxT("never"));
		// Version 8 gives full blue.
		EXPECT_EQ(list->GetItemTextColour(rowOne).Blue(), 255);

		// An update keeps one row per id.
		list->AddNode(first, one);
		EXPECT_EQ(list->GetItemCount(), 2);

		// Sorted by last seen: never seen first.
		list->SetSortOrder(4, 0);
		EXPECT_EQ(list->FindNodeRow(first), 0);
		// The same column turned round: the contact never seen moves from row 0 to row 1, with the
		// seen one above it.
		list->SetSortOrder(4, SortDescending);
		EXPECT_EQ(list->FindNodeRow(first), 1);

		// The core's notifications drive the count and the box title; a removal
		// of an id without a row changes nothing.
		EXPECT_TRUE(list->EraseNode(first));
		EXPECT_FALSE(list->EraseNode(first));
		EXPECT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(list->FindNodeRow(second), 0);
		// This goes through the panel, not straight to the list. The id has no row, so the count
		// stays at 1, and the box title must show that same number.
		kad->ContactRemoved(Id(1, 2, 3, 4));
		EXPECT_EQ(kad->GetNodeCount(), 1u);
		EXPECT_EQ(dynamic_cast<wxStaticBoxSizer*>(g_kadGraphSizer)->GetStaticBox()->GetLabel(), wxT("Nodes stats (1)"));
		// These rows were made from local contacts that the core does not know, so they are taken
		// out before the window closes.
		list->ClearNodes();
	});
}

TEST(KadPanel, TheBootstrapButtonIsOnlyForAValidDestination)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	PanelWindow run;
	ASSERT_TRUE(run.Started());
	run.Run([&] {
		CKadDlg* kad = run.Window()->GetKadPanel();
		wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(kad->FindWindow(ID_TEXT_BOOTSTRAP_DESTINATION));
		wxWindow* button = kad->FindWindow(ID_BTN_BOOTSTRAP);
		ASSERT_NE(field, nullptr);
		ASSERT_NE(button, nullptr);
		// SetValue sends a text event as typing does, and the button's state follows the field
		// without further help from the test.
		field->SetValue(wxT("not a destination"));
		EXPECT_FALSE(button->IsEnabled());
		field->SetValue(wxString::FromUTF8(pairs[0].pub.c_str()));
		EXPECT_TRUE(button->IsEnabled());
		// A destination takes at least 387 bytes, which is 516 characters in base64 (4 for every 3
		// bytes). 515 characters are therefore one short of the smallest.
		field->SetValue(wxString::FromUTF8(pairs[0].pub.substr(0, 515).c_str()));
		EXPECT_FALSE(button->IsEnabled());

		run.Answers().SetAnswer(wxT("Warning"), wxID_OK);
		// Called directly, past the disabled button, while the field still holds the shortened
		// destination: the method checks the text itself and warns once.
		kad->BootstrapFromPeer();
		EXPECT_EQ(run.Answers().Count(wxT("Warning")), 1u);

		// With Kademlia off the information pane says so.
		run.Window()->GetServerPanel()->RefreshKadInfoPane();
		wxListCtrl* info = dynamic_cast<wxListCtrl*>(run.Window()->GetServerPanel()->FindWindow(ID_KAD_INFO_LIST));
		ASSERT_EQ(info->GetItemCount(), 1);
		EXPECT_EQ(info->GetItemText(0, 0), wxT("Kademlia Status:"));
		EXPECT_EQ(info->GetItemText(0, 1), wxT("Not running"));
	});
}

// The expected figures follow the peak divided by the upper bound, rounded up and never below 1:
// 100 over 100 gives 1, 101 over 100 gives 2, 250 over 100 gives 3. A bound below 1 counts as 1,
// so 250 over 0 gives 250 and 5 over 0.5 gives 5.
TEST(StatisticsPanel, TheConnectionsRatioIsAtLeastOne)
{
	struct Case {
		uint32_t peak;
		float upper;
		unsigned ratio;
	};
	const Case cases[] = {{0, 100.0f, 1}, {0, 0.0f, 1}, {250, 0.0f, 250}, {100, 100.0f, 1}, {101, 100.0f, 2},
		{250, 100.0f, 3}, {5, 0.5f, 5}};
	for (const Case& c : cases) {
		EXPECT_EQ(ConnectionsRatio(c.peak, c.upper), c.ratio) << c.peak << " over " << c.upper;
	}
}

TEST(StatisticsPanel, ValuesOutsideTheRangeAreDrawnOnItsEdgesAndAnEmptyRangeDividesByNothing)
{
	PanelWindow run;
	ASSERT_TRUE(run.Started());
	run.Run([&] {
		CStatisticsDlg* statistics = run.Window()->GetStatisticsPanel();
		COScopeCtrl* graph = statistics->GetConnectionsGraph();
		ASSERT_NE(graph, nullptr);
		// The size event is also sent by hand, so the graph works out its plot rectangle now and
		// the checks need not wait for the toolkit to deliver one.
		graph->SetSize(400, 200);
		wxSizeEvent size(graph->GetSize(), graph->GetId());
		size.SetEventObject(graph);
		graph->GetEventHandler()->ProcessEvent(size);
		const wxRect plot = graph->GetPlotRect();
		ASSERT_GT(plot.height, 0);
		graph->SetRange(0.0f, 100.0f, 0);
		EXPECT_EQ(graph->GetPlotY(150.0f, 0), plot.y + 1);
		EXPECT_EQ(graph->GetPlotY(-5.0f, 0), plot.y + plot.height - 1);
		// The offset is measured upwards from the bottom line and cut to whole pixels. With a plot
		// 150 high, 50 of 100 is 75 pixels up: plot.y + 149 - 75, or plot.y + 74. Values beyond
		// the range stop at plot.y + 1 and at the bottom line.
		EXPECT_EQ(graph->GetPlotY(50.0f, 0), plot.y + plot.height - 1 - int(50.0f * plot.height / 100.0f));
		// A range of 0 to 0: 0 on the bottom line, anything more at the top.
		graph->SetRange(0.0f, 0.0f, 1);
		EXPECT_EQ(graph->GetPlotY(0.0f, 1), plot.y + plot.height - 1);
		EXPECT_EQ(graph->GetPlotY(3.0f, 1), plot.y + 1);
		const float points[3] = {1.0f, 2.0f, 3.0f};
		// Runs while range 1 is still 0 to 0. No value is compared here: the call has to come back
		// from drawing with an empty range.
		graph->AppendPoints(10.0, points);

		// A stopped graph says so under its plot.
		statistics->SetUpdatePeriod(0);
		EXPECT_TRUE(graph->IsStopped());
		EXPECT_TRUE(graph->GetXAxisText().StartsWith(wxT("Disabled [")));
		statistics->SetUpdatePeriod(3);
		EXPECT_FALSE(graph->IsStopped());

		// A peak of 0 with a bound of 0 keeps the ratio at 1.
		graph->SetRange(0.0f, 0.0f, 0);
		GraphValues values;
		// Takes the same case as the first-principles table, 0 over 0, through the panel's own
		// update path.
		statistics->UpdateStatGraphs(0, values);
		EXPECT_EQ(statistics->GetConnectionsRatio(), 1u);
	});
}

TEST(StatisticsPanel, TheTreeMirrorsTheCoreTreeAndKeepsExpandedNodes)
{
	PanelWindow run;
	ASSERT_TRUE(run.Started());
	run.Run([&] {
		CStatisticsDlg* statistics = run.Window()->GetStatisticsPanel();
		wxTreeCtrl* tree = statistics->GetTree();
		ASSERT_NE(tree, nullptr);
		CStatTreeItemBase* root = CStatisticsCore::StatNodes.Root;
		ASSERT_NE(root, nullptr);
		const wxTreeItemId rootNode = tree->GetRootItem();
		ASSERT_TRUE(rootNode.IsOk());
		EXPECT_EQ(tree->GetItemText(rootNode), root->GetDisplayString());
		// Hidden core items get no tree node, so just the visible ones are counted. The false
		// passed to GetChildrenCount below limits it to direct children, as this loop does.
		size_t visible = 0;
		for (CStatTreeItemBase* child : root->GetChildren()) {
			visible += child->IsVisible() ? 1 : 0;
		}
		EXPECT_EQ(tree->GetChildrenCount(rootNode, false), visible);
		EXPECT_TRUE(tree->IsExpanded(rootNode));

		// The first child with children: collapse it, refresh, it stays
		// collapsed; expand it, refresh, it stays expanded.
		wxTreeItemIdValue cookie;
		wxTreeItemId parent;
		for (wxTreeItemId child = tree->GetFirstChild(rootNode, cookie); child.IsOk();
			 child = tree->GetNextChild(rootNode, cookie)) {
			// An item without children cannot be expanded, so the first one that has some is used.
			// The test needs at least one.
			if (tree->ItemHasChildren(child)) {
				parent = child;
				break;
			}
		}
		ASSERT_TRUE(parent.IsOk());
		tree->Collapse(parent);
		// The refresh must leave the user's choice alone. Both states are tried, since a refresh
		// that collapsed or expanded everything would pass one of the two checks.
		statistics->ShowStatistics(false);
		EXPECT_FALSE(tree->IsExpanded(parent));
		tree->Expand(parent);
		statistics->ShowStatistics(false);
		EXPECT_TRUE(tree->IsExpanded(parent));

		// The uptime's line follows the core after a refresh.
		ASSERT_NE(CStatisticsCore::StatNodes.Uptime, nullptr);
		statistics->ShowStatistics(false);
		// Read straight after the refresh: the uptime moves on, while the tree keeps the text of
		// its last refresh.
		const wxString uptime = CStatisticsCore::StatNodes.Uptime->GetDisplayString();
		bool found = false;
		// Held in a std::function so that the lambda can call itself. Each level needs its own
		// cookie, because the cookie holds the position among one node's children.
		std::function<void(const wxTreeItemId&)> walk = [&](const wxTreeItemId& node) {
			if (tree->GetItemText(node) == uptime) {
				found = true;
			}
			wxTreeItemIdValue inner;
			for (wxTreeItemId child = tree->GetFirstChild(node, inner); child.IsOk(); child = tree->GetNextChild(node, inner)) {
				walk(child);
			}
		};
		walk(rootNode);
		EXPECT_TRUE(found) << uptime;
	});
}

// The statistics page of a file: the address setting with the hash, handed
// to the browser percent-encoded as one argument; what the setting holds is
// never read as a command.
TEST(StatisticsPanel, TheStatisticsPageGoesToTheBrowserAsOneEncodedArgument)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	answers.SetAnswer(ServerListQuestion, wxID_NO);
	const std::string browser = home.Path() + "/browser";
	const std::string written = home.Path() + "/arguments";
	// The script prints each argument on a line of its own, so a single line proves a single
	// argument. It writes to a ".new" file and renames it, which means that once the awaited file
	// exists, its content is complete.
	WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + written + ".new' && mv '" + written + ".new' '"
		+ written + "'\n");
	::chmod(browser.c_str(), 0700);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	// These settings are static and outlast the node, so the old values are kept here and put back
	// after the script.
	const wxString oldBrowser = CPreferenceStore::CustomBrowserString;
	const wxString oldUrl = CPreferenceStore::StatsServerURL;
	const std::string pwned = home.Path() + "/pwned";
	CPreferenceStore::CustomBrowserString = wxString::FromUTF8(browser.c_str());
	// The address holds characters a shell would act on. If it were read as a command, the touch
	// would create the pwned file, whose absence is checked later.
	CPreferenceStore::StatsServerURL = wxString::FromUTF8(("http://stats.i2p/a b;touch " + pwned + ";`id`|x?hash=").c_str());
	CMD4Digest hash;
	ASSERT_TRUE(hash.Decode(wxT("0123456789abcdef0123456789ABCDEF")));
	// The hash is decoded from mixed case and appended in upper case. At this stage nothing is
	// encoded yet; the spaces and backquotes are still in the text.
	EXPECT_EQ(BuildStatisticsPageUrl(hash), CPreferenceStore::StatsServerURL + wxT("0123456789ABCDEF0123456789ABCDEF"));
	Script script;
	script.Add("open", [&] { EXPECT_TRUE(OpenStatisticsPage(window, hash)); });
	// The browser is a process of its own and OpenStatisticsPage can return before it has written
	// anything, so the script waits for the file.
	script.Add("browser ran", [&] { return FileExists(written); }, [&] {
		// The space became %20, the backquote %60 and the bar %7C, while the semicolon and the
		// question mark stay as they are.
		EXPECT_EQ(ReadFile(written),
			"http://stats.i2p/a%20b;touch%20" + pwned + ";%60id%60%7Cx?hash=0123456789ABCDEF0123456789ABCDEF\n");
		EXPECT_FALSE(FileExists(pwned));
		// No address, no page.
		CPreferenceStore::StatsServerURL.clear();
		EXPECT_FALSE(OpenStatisticsPage(window, hash));
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	CPreferenceStore::CustomBrowserString = oldBrowser;
	CPreferenceStore::StatsServerURL = oldUrl;
	EXPECT_EQ(node.Exit(), 0);
}

// The server.met address list editor: loads the file, OK writes it back and
// ends with 1; a file it cannot write is named in an error (a "%" in the
// path stays text) and the dialog stays.
TEST(ServerPanel, TheAddressListEditorLoadsAndSavesItsFile)
{
	TempHome home;
	wxFrame* frame = new wxFrame(nullptr, wxID_ANY, wxT("editor"));
	const std::string path = home.Path() + "/addresses.dat";
	// Written before the dialog exists, because the dialog loads the file as it is constructed.
	WriteFile(path, "http://one.i2p/server.met\n");
	{
		EditServerListDlg dialog(frame, wxT("Edit server list"),
			wxT("Add here URL's to download server.met files.\nOnly one url on each line."),
			wxString::FromUTF8(path.c_str()));
		EXPECT_EQ(dialog.GetName(), wxT("dialog"));
		EXPECT_EQ(dialog.GetTextControl()->GetName(), wxT("text"));
		EXPECT_EQ(dialog.GetTextControl()->GetValue(), wxT("http://one.i2p/server.met\n"));
		dialog.GetTextControl()->SetValue(wxT("http://one.i2p/server.met\nhttp://two.i2p/server.met\n"));
		// The dialog is never shown; its OK handler is reached by sending the button's event
		// directly. The handler ends with 1, not with the value of wxID_OK.
		wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
		ok.SetEventObject(dialog.FindWindow(wxID_OK));
		dialog.GetEventHandler()->ProcessEvent(ok);
		EXPECT_EQ(dialog.GetReturnCode(), 1);
		EXPECT_EQ(ReadFile(path), "http://one.i2p/server.met\nhttp://two.i2p/server.met\n");
	}
	{
		// The folder does not exist, so the file can be neither read, which leaves the field
		// empty, nor written. The "%s %d" would be replaced or misread if the path were used as a
		// format string.
		const std::string bad = home.Path() + "/no such folder %s %d/addresses.dat";
		EditServerListDlg dialog(frame, wxT("Edit server list"), wxT("info"), wxString::FromUTF8(bad.c_str()));
		EXPECT_TRUE(dialog.GetTextControl()->GetValue().empty());
		wxLogBuffer* buffer = new wxLogBuffer();
		// The buffer catches the error so that it can be read. The old target has to be back
		// before the buffer is deleted, or wxLog would keep a pointer to freed memory; the text is
		// copied out before that.
		wxLog* old = wxLog::SetActiveTarget(buffer);
		// Starts from a known code: a handler that ended the dialog as if the file had been saved
		// would turn this 0 into 1.
		dialog.SetReturnCode(0);
		wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
		dialog.GetEventHandler()->ProcessEvent(ok);
		const wxString logged = buffer->GetBuffer();
		wxLog::SetActiveTarget(old);
		delete buffer;
		EXPECT_TRUE(logged.Contains(wxString::FromUTF8(("Can't write to file '" + bad + "'").c_str()))) << logged;
		EXPECT_EQ(dialog.GetReturnCode(), 0);
	}
	// A frame is destroyed this way and not with delete, so that events still waiting for it can
	// be dealt with first. Both dialogs, its children, are already gone with their blocks.
	frame->Destroy();
}
