// The server, Kademlia and statistics panels as the user drives them, over
// the real core talking to the SAM bridge emulator: a server added by its
// destination is listed, shown bold while connected and removed with the
// Delete key; a peer's UDP destination pasted into the bootstrap field
// fills the node list; the statistics graphs scroll on the GUI timer.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "app/StatHistory.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/Preferences.h"
#include "gui/KadDlg.h"
#include "gui/OScopeCtrl.h"
#include "gui/ServerListCtrl.h"
#include "gui/ServerWnd.h"
#include "gui/StatisticsDlg.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ServerLayouts.h"
#include "kademlia/Kademlia.h"
#include "kademlia/RoutingZone.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"
#include "support/Destinations.h"
#include "support/NodeProcess.h"
#include "support/SamEmulator.h"
#include "support/ServerDouble.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/dcmemory.h>
#include <wx/listctrl.h>
#include <wx/menu.h>
#include <wx/sizer.h>
#include <wx/notebook.h>
#include <wx/splitter.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString ServerListQuestion = wxT("Server list download");

void ClickOn(wxWindow* control)
{
	const wxRect rect = control->GetScreenRect();
	wxUIActionSimulator mouse;
	mouse.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
	mouse.MouseClick();
}

void WriteConfig(const std::string& dir, uint16_t port, const std::string& i2pLines, const std::string& pexilLines)
{
	::mkdir(dir.c_str(), 0700);
	WriteFile(dir + "/tolvo.conf",
		"[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=" + std::to_string(port)
			+ "\nI2PInboundHops=0\nI2POutboundHops=0\n" + i2pLines + "[Pexil]\nAutoconnect=1\nNewVersionCheck=0\n"
			+ pexilLines);
}

CServerListCtrl* ServerList(CdarnoDlg* window)
{
	return window->GetServerPanel()->GetServerList();
}

bool RowIsBold(CServerListCtrl* list, long row)
{
	return row != -1 && list->GetItemFont(row).IsOk() && list->GetItemFont(row).GetWeight() == wxFONTWEIGHT_BOLD;
}

// The window shows the server panel with the page of the network notebook.
void ShowNetworkPage(CdarnoDlg* window, size_t page)
{
	window->SetActivePanel(window->GetServerPanel(), PANEL_SERVERS);
	wxNotebook* networks = dynamic_cast<wxNotebook*>(window->GetServerPanel()->FindWindow(ID_NETWORK_NOTEBOOK));
	networks->SetSelection(page);
	// Most of the height to the network notebook, so that the shots show
	// the lists.
	wxSplitterWindow* splitter =
		dynamic_cast<wxSplitterWindow*>(wxWindow::FindWindowByName(wxT("SrvSplitterWnd"), window->GetServerPanel()));
	splitter->SetSashPosition(window->GetServerPanel()->GetClientSize().y - 80);
	window->Raise();
}

// Pixels of the plot's bottom row that are not the background: the zero
// values drawn so far, one column per sample.
int DrawnColumns(COScopeCtrl* graph, const wxColour& background)
{
	const wxImage image = graph->GetPlotBitmap().ConvertToImage();
	const int y = image.GetHeight() - 1;
	int count = 0;
	for (int x = 0; x < image.GetWidth(); ++x) {
		if (image.GetRed(x, y) != background.Red() || image.GetGreen(x, y) != background.Green()
			|| image.GetBlue(x, y) != background.Blue()) {
			++count;
		}
	}
	return count;
}

// A child node process sees no display, so it runs headless.
class NoDisplayForChildren {
public:
	NoDisplayForChildren()
	{
		const char* display = std::getenv("DISPLAY");
		m_display = display ? display : "";
		::unsetenv("DISPLAY");
	}
	~NoDisplayForChildren()
	{
		if (!m_display.empty()) {
			::setenv("DISPLAY", m_display.c_str(), 1);
		}
	}

private:
	std::string m_display;
};

} // namespace

// The server double added by its destination: listed, connected through
// the menu entry and shown bold, disconnected, then removed with the Delete
// key after the confirmation. Screenshot of the server list.
TEST(ServerPanelRoad, AServerAddedByItsDestinationIsListedBoldWhileConnectedAndRemovedWithDelete)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	tolvo_test::ServerDouble server;
	ASSERT_TRUE(server.Start(bridge.Port(), pairs[0].priv));
	TempHome home;
	WriteConfig(home.ConfigDir(), bridge.Port(), "", "ConnectToED2K=1\nConnectToKad=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	answers.SetAnswer(ServerListQuestion, wxID_NO);
	answers.SetAnswer(wxT("Cancel"), wxID_YES);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CServerWnd* panel = window->GetServerPanel();
	CServerListCtrl* list = ServerList(window);
	wxTextCtrl* name = dynamic_cast<wxTextCtrl*>(panel->FindWindow(ID_TEXT_SERVER_NAME));
	wxTextCtrl* destination = dynamic_cast<wxTextCtrl*>(panel->FindWindow(ID_TEXT_SERVER_DESTINATION));
	wxWindow* add = panel->FindWindow(ID_BTN_ADD_SERVER);
	wxWindow* disconnect = panel->FindWindow(ID_BTN_SERVER_DISCONNECT);
	ASSERT_TRUE(list && name && destination && add && disconnect);
	const wxString pub = wxString::FromUTF8(pairs[0].pub.c_str());

	Script script;
	script.Add("network ready", [&] { return window->IsShownOnScreen() && g_app->networkReady; }, [&] {
		ShowNetworkPage(window, 0);
		name->SetValue(wxT("the double"));
		destination->SetValue(pub);
	});
	// Clicked once the page is laid out: the button right of the fields.
	script.Add("add clicked", [&] {
		return add->IsShownOnScreen() && add->GetScreenRect().x > destination->GetScreenRect().GetRight();
	}, [&] { ClickOn(add); });
	script.Add("listed", [&] { return list->GetItemCount() == 1; }, [&] {
		EXPECT_EQ(list->GetItemText(0, 0), wxT("the double"));
		EXPECT_EQ(list->GetItemText(0, 1), pub);
		EXPECT_TRUE(name->GetValue().empty());
		EXPECT_TRUE(destination->GetValue().empty());
		EXPECT_EQ(g_app->serverList->GetServerCount(), 1u);
		EXPECT_EQ(dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("serverListLabel"), panel))->GetLabel(),
			wxT("Servers (1)"));
		list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		list->RunCommand(MP_CONNECTTO);
	});
	script.Add("bold while connected", [&] { return g_app->IsServerConnected() && RowIsBold(list, 0); }, [&] {
		EXPECT_EQ(server.LoginCount(), 1u);
		EXPECT_EQ(list->GetMarkedServer(), reinterpret_cast<CServer*>(list->GetItemData(0)));
		std::unique_ptr<wxMenu> menu(list->BuildContextMenu());
		EXPECT_EQ(menu->GetLabelText(MP_CONNECTTO), wxT("Reconnect to server"));
		window->Update();
	});
	script.Add("screenshot", [&] { return list->IsShownOnScreen(); }, [&] {
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "server-list");
		EXPECT_EQ(shot.GetWidth(), window->GetScreenRect().width);
		// The row is drawn: the pixels of the first row are not all the
		// list's background.
		const wxRect frame = window->GetScreenRect();
		const wxRect rect = list->GetMainWindow()->GetScreenRect();
		const std::string background = PixelAt(shot, rect.x - frame.x + rect.width - 3, rect.y - frame.y + rect.height - 3);
		bool drawn = false;
		for (int x = 4; x < 120 && !drawn; ++x) {
			for (int y = 2; y < 16 && !drawn; ++y) {
				drawn = PixelAt(shot, rect.x - frame.x + x, rect.y - frame.y + y) != background;
			}
		}
		EXPECT_TRUE(drawn);
		// The connected server cannot be deleted.
		answers.SetAnswer(wxT("Info"), wxID_OK);
		list->RunCommand(MP_REMOVE);
		EXPECT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(g_app->serverList->GetServerCount(), 1u);
		ClickOn(disconnect);
	});
	script.Add("disconnected", [&] { return !g_app->IsServerConnected() && !RowIsBold(list, 0); }, [&] {
		list->SetFocus();
		list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	});
	script.Add("Delete pressed", [&] { return wxWindow::FindFocus() == list->GetMainWindow() || wxWindow::FindFocus() == list; },
		[&] {
			const size_t asked = answers.Count(wxT("Cancel"));
			wxUIActionSimulator keys;
			keys.Char(WXK_DELETE);
			(void)asked;
		});
	script.Add("removed", [&] { return list->GetItemCount() == 0; }, [&] {
		EXPECT_GE(answers.Count(wxT("Cancel")), 2u);
		EXPECT_EQ(g_app->serverList->GetServerCount(), 0u);
		EXPECT_EQ(dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("serverListLabel"), panel))->GetLabel(),
			wxT("Servers (0)"));
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
	server.Stop();
}

// A server to which a connection attempt runs is not deleted under the
// attempt: the removal keeps it and says why; "Remove all servers" stops
// the attempt first, and then it goes.
TEST(ServerPanelRoad, AServerUnderARunningAttemptIsKept)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	tolvo_test::ServerDouble server;
	server.SetLoginMode(tolvo_test::ServerDouble::LoginMode::Silent);
	ASSERT_TRUE(server.Start(bridge.Port(), pairs[0].priv));
	TempHome home;
	WriteConfig(home.ConfigDir(), bridge.Port(), "", "ConnectToED2K=1\nConnectToKad=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	answers.SetAnswer(ServerListQuestion, wxID_NO);
	answers.SetAnswer(wxT("Cancel"), wxID_YES);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CServerListCtrl* list = ServerList(window);
	CServer* record = nullptr;

	Script script;
	script.Add("network ready", [&] { return window->IsShownOnScreen() && g_app->networkReady; }, [&] {
		ShowNetworkPage(window, 0);
		record = new CServer(CI2PAddress(wxString::FromUTF8(pairs[0].pub.c_str())));
		record->name = wxT("silent double");
		ASSERT_TRUE(g_app->AddServerToList(record, true));
		ASSERT_EQ(list->GetItemCount(), 1);
		list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		list->RunCommand(MP_CONNECTTO);
	});
	script.Add("login sent, no answer", [&] { return server.LoginCount() == 1; }, [&] {
		ASSERT_TRUE(g_app->serverConnection->IsConnecting());
		ASSERT_GE(g_app->serverConnection->GetAttemptCount(), 1u);
		answers.SetAnswer(wxT("Info"), wxID_OK);
		list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		list->RunCommand(MP_REMOVE);
		EXPECT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(g_app->serverList->GetServerCount(), 1u);
		ASSERT_FALSE(answers.Messages().empty());
		EXPECT_TRUE(answers.Messages().back().Contains(wxT("NOT deleted")));
		// "Remove all servers" stops the attempt first, then the server goes.
		list->RunCommand(MP_REMOVEALL);
		EXPECT_FALSE(g_app->serverConnection->IsConnecting());
		EXPECT_EQ(g_app->serverConnection->GetAttemptCount(), 0u);
		EXPECT_EQ(list->GetItemCount(), 0);
		EXPECT_EQ(g_app->serverList->GetServerCount(), 0u);
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
	server.Stop();
}

// A peer node process's UDP destination pasted into the bootstrap field:
// the node list fills with the contacts of the core, the count and the box
// title match the core's contact count, and the node graph moves.
// Screenshot of the Kademlia panel.
TEST(KadPanelRoad, APeerDestinationPastedIntoTheBootstrapFieldFillsTheNodeList)
{
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	tolvo_test::TempDir dir;
	const std::string peerDir = dir.File("peer");
	WriteConfig(peerDir, bridge.Port(), "udpPrivKey=" + pairs[1].priv + "\n", "ConnectToKad=1\nConnectToED2K=0\n");
	std::unique_ptr<tolvo_test::NodeProcess> peer;
	{
		NoDisplayForChildren headless;
		peer.reset(new tolvo_test::NodeProcess(TOLVO_BINARY, peerDir, {}, std::chrono::seconds(120)));
	}
	ASSERT_TRUE(peer->WaitForLog("Kad started.")) << peer->Log() << peer->Output();

	TempHome home;
	WriteConfig(home.ConfigDir(), bridge.Port(), "", "ConnectToKad=1\nConnectToED2K=0\nStatGraphsInterval=1\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CKadDlg* kad = window->GetKadPanel();
	ASSERT_NE(kad, nullptr);
	KadNodesListView* nodes = kad->GetNodeList();
	COScopeCtrl* graph = kad->GetGraph();
	wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(kad->FindWindow(ID_TEXT_BOOTSTRAP_DESTINATION));
	wxWindow* bootstrap = kad->FindWindow(ID_BTN_BOOTSTRAP);
	ASSERT_TRUE(nodes && graph && field && bootstrap);
	double graphTime = 0.0;
	auto coreContacts = [] {
		std::vector<Kademlia::CContact> contacts;
		if (Kademlia::CRoutingZone* zone = CKademlia::GetRoutingZone()) {
			zone->CopyAllContacts(contacts);
		}
		return contacts.size();
	};

	Script script;
	script.Add("Kademlia running", [&] { return window->IsShownOnScreen() && CKademlia::IsRunning(); }, [&] {
		ShowNetworkPage(window, 1);
		EXPECT_EQ(nodes->GetItemCount(), 0);
		field->SetFocus();
	});
	script.Add("field focused", [&] { return kad->IsShownOnScreen() && wxWindow::FindFocus() == field; }, [&] {
		// Pasted: the whole text at once.
		field->SetValue(wxString::FromUTF8(pairs[1].pub.c_str()));
		EXPECT_TRUE(bootstrap->IsEnabled());
	});
	script.Add("bootstrap clicked", [&] {
		return bootstrap->IsShownOnScreen() && bootstrap->IsEnabled()
			&& bootstrap->GetScreenRect().x > field->GetScreenRect().GetRight();
	},
		[&] { ClickOn(bootstrap); });
	script.Add("the peer listed", [&] {
		return nodes->GetItemCount() >= 1 && size_t(nodes->GetItemCount()) == coreContacts();
	}, [&] {
		EXPECT_EQ(unsigned(nodes->GetItemCount()), unsigned(CStatisticsCore::s_kadNodes));
		EXPECT_EQ(kad->GetNodeCount(), unsigned(nodes->GetItemCount()));
		EXPECT_EQ(dynamic_cast<wxStaticBoxSizer*>(g_kadGraphSizer)->GetStaticBox()->GetLabel(),
			wxString::Format(wxT("Nodes stats (%d)"), nodes->GetItemCount()));
		bool peerShown = false;
		for (long row = 0; row < nodes->GetItemCount(); ++row) {
			peerShown |= nodes->GetItemText(row, 8) == wxString::FromUTF8(pairs[1].pub.c_str());
		}
		EXPECT_TRUE(peerShown);
		graphTime = graph->GetLastTime();
	});
	script.Add("the graph moved", [&] { return graph->GetLastTime() > graphTime + 1.5; }, [&] {
		window->GetServerPanel()->RefreshKadInfoPane();
		wxListCtrl* info = dynamic_cast<wxListCtrl*>(window->GetServerPanel()->FindWindow(ID_KAD_INFO_LIST));
		ASSERT_GE(info->GetItemCount(), 2);
		EXPECT_EQ(info->GetItemText(0, 1), wxT("Running"));
		window->Update();
	});
	script.Add("screenshot", [&] { return nodes->IsShownOnScreen(); }, [&] {
		SaveScreenshot(TakeScreenshot(window), "kad-panel");
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run(180000));
	EXPECT_EQ(node.Exit(), 0);
	EXPECT_EQ(peer->Stop(), 0) << peer->Output();
}

// The statistics panel on the GUI timer (driven here with its own clock):
// each graph period appends one sample, which scrolls the plot by one
// column; the tree is refreshed with the core's figures. Screenshot of the
// statistics panel.
TEST(StatisticsPanelRoad, TheGraphsScrollOnTheGuiTimerAndTheTreeShowsTheCoreFigures)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CStatisticsDlg* statistics = window->GetStatisticsPanel();
	COScopeCtrl* download = statistics->GetDownloadGraph();
	COScopeCtrl* connections = statistics->GetConnectionsGraph();
	ASSERT_TRUE(download && connections);
	// The GUI timer's work runs on this clock alone.
	window->DeleteGuiTimer();
	uint64_t now = 1000000ull;
	const uint64_t period = uint64_t(CPreferenceStore::StatGraphsInterval) * 1000;
	ASSERT_GT(period, 0u);

	Script script;
	script.Add("statistics shown", [&] { return window->IsShownOnScreen(); }, [&] {
		wxToolBar* bar = window->GetToolBar();
		wxCommandEvent press(wxEVT_TOOL, ID_BUTTON_STATISTICS);
		press.SetEventObject(bar);
		bar->HandleWindowEvent(press);
		window->Raise();
	});
	// Laid out: the graph sits inside its box, below the box's title.
	script.Add("graphs painted", [&] {
		return window->GetActivePanel() == statistics && download->IsShownOnScreen()
			&& download->GetPlotRect().width > 30 && download->GetPosition().y > 5;
	},
		[&] {
			window->RunGuiTick(now);
		});
	script.Add("three periods", [&] {
		const int before = DrawnColumns(download, GetStatsColour(0));
		const int width = download->GetPlotRect().width;
		for (int i = 0; i < 3; ++i) {
			now += period;
			window->RunGuiTick(now);
		}
		const int after = DrawnColumns(download, GetStatsColour(0));
		EXPECT_EQ(after, std::min(before + 3, width)) << before;
		// The sample is the core's newest.
		GraphValues values;
		g_app->statistics->GetCurrentGraphValues(values);
		EXPECT_DOUBLE_EQ(download->GetLastTime(), values.time);
		EXPECT_DOUBLE_EQ(connections->GetLastTime(), values.time);
		// Half a period later nothing is appended.
		window->RunGuiTick(now + period / 2);
		EXPECT_EQ(DrawnColumns(download, GetStatsColour(0)), after);

		// The tree after its interval: the core's figures.
		now += uint64_t(CPreferenceStore::statsInterval) * 1000 + 1;
		window->RunGuiTick(now);
		wxTreeCtrl* tree = statistics->GetTree();
		EXPECT_EQ(tree->GetItemText(tree->GetRootItem()), CStatisticsCore::StatNodes.Root->GetDisplayString());
		const wxString uptime = CStatisticsCore::StatNodes.Uptime->GetDisplayString();
		bool found = false;
		std::function<void(const wxTreeItemId&)> walk = [&](const wxTreeItemId& at) {
			found |= tree->GetItemText(at) == uptime;
			wxTreeItemIdValue cookie;
			for (wxTreeItemId child = tree->GetFirstChild(at, cookie); child.IsOk();
				 child = tree->GetNextChild(at, cookie)) {
				walk(child);
			}
		};
		walk(tree->GetRootItem());
		EXPECT_TRUE(found) << uptime;
		window->Update();
	});
	// The plot is on the screen once the display shows its background.
	// Looked at twice a second: a screen grab at every poll would leave the
	// toolkit no time to paint.
	int polls = 0;
	auto plotShown = [&] {
		if (++polls % 25 != 0) {
			return false;
		}
		const wxBitmap shot = TakeScreenshot(window);
		const wxRect frame = window->GetScreenRect();
		const wxRect rect = download->GetScreenRect();
		const wxRect plot = download->GetPlotRect();
		const wxColour background = GetStatsColour(0);
		return PixelAt(shot, rect.x - frame.x + plot.x + plot.width / 2, rect.y - frame.y + plot.y + 3)
			== std::to_string(background.Red()) + "," + std::to_string(background.Green()) + ","
				+ std::to_string(background.Blue());
	};
	script.Add("screenshot", plotShown, [&] {
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "statistics-panel");
		// The download graph's plot shows the background colour 0.
		const wxRect frame = window->GetScreenRect();
		const wxRect rect = download->GetScreenRect();
		const wxRect plot = download->GetPlotRect();
		const wxColour background = GetStatsColour(0);
		EXPECT_EQ(PixelAt(shot, rect.x - frame.x + plot.x + plot.width / 2, rect.y - frame.y + plot.y + 3),
			std::to_string(background.Red()) + "," + std::to_string(background.Green()) + ","
				+ std::to_string(background.Blue()));
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}
