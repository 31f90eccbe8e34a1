// The tray icon: its limit menus, the limits its items set, its rate bar,
// and the main window that never hides for good where no tray host shows
// the icon (bare Xvfb has none).

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "base/Helpers.h"
#include "base/Preferences.h"
#include "gui/TrayIcon.h"
#include "gui/darnoDlg.h"
#include "support/Destinations.h"
#include "support/SamEmulator.h"
#include "support/ServerDouble.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"

#include <gtest/gtest.h>

#include <wx/menu.h>

#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");

// The labels of a menu's items, in order (separators as "-").
std::vector<wxString> Labels(wxMenu* menu)
{
	std::vector<wxString> labels;
	for (wxMenuItem* item : menu->GetMenuItems()) {
		labels.push_back(item->IsSeparator() ? wxString(wxT("-")) : item->GetItemLabelText());
	}
	return labels;
}

// The "Client Information" submenu of the tray menu; null when missing.
wxMenu* ClientInfo(wxMenu* menu)
{
	for (wxMenuItem* item : menu->GetMenuItems()) {
		if (item->GetSubMenu() && item->GetItemLabelText() == wxT("Client Information")) {
			return item->GetSubMenu();
		}
	}
	return nullptr;
}

TEST(TrayIcon, LimitRatesAndTheLimitsOfTheirItems)
{
	const struct {
		uint32_t capacity;
		std::vector<unsigned> rates;
	} cases[] = {
		{0, {100, 80, 60, 40, 20}},
		{7, {10, 8, 6, 4, 2}},
		{10, {10, 8, 6, 4, 2}},
		{52, {50, 40, 30, 20, 10}},
		{1000, {1000, 800, 600, 400, 200}},
	};
	for (const auto& each : cases) {
		EXPECT_EQ(TrayLimitRates(each.capacity), each.rates) << each.capacity;
	}
	unsigned limit = 99;
	bool upload = false;
	ASSERT_TRUE(TrayLimitForMenuId(MP_TRAY_UP_UNLIMITED, 52, 7, limit, upload));
	EXPECT_TRUE(upload);
	EXPECT_EQ(limit, 0u);
	ASSERT_TRUE(TrayLimitForMenuId(MP_TRAY_UP_FIRST + 1, 52, 7, limit, upload));
	EXPECT_EQ(limit, 40u);
	ASSERT_TRUE(TrayLimitForMenuId(MP_TRAY_DOWN_FIRST + 4, 52, 7, limit, upload));
	EXPECT_FALSE(upload);
	EXPECT_EQ(limit, 2u);
	EXPECT_FALSE(TrayLimitForMenuId(MP_TRAY_EXIT, 52, 7, limit, upload));
	EXPECT_FALSE(TrayLimitForMenuId(MP_TRAY_DOWN_FIRST + 5, 52, 7, limit, upload));
}

TEST(TrayIcon, ItsMenuSetsLimitsAndTheWindowStaysWithoutATrayHost)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf",
		"[Pexil]\nAutoconnect=0\nConfirmExit=0\nEnableTrayIcon=1\nMinToTray=1\nUploadCapacity=52\n"
		"DownloadCapacity=300\nMaxUpload=0\nMaxDownload=0\nNick=trayuser\nOnlineSignature=1\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CVeskTrayIcon* tray = window->GetTrayIcon();
	ASSERT_NE(tray, nullptr);

	Script script;
	script.Add("shown", [&] { return window->IsShownOnScreen(); }, [&] {
		// The menu lists the rates of the capacities; an item's label is
		// never read back, its id says the rate.
		std::unique_ptr<wxMenu> menu(tray->CreatePopupMenu());
		wxMenuItem* item = menu->FindItem(MP_TRAY_UP_FIRST + 1);
		ASSERT_NE(item, nullptr);
		EXPECT_EQ(item->GetItemLabelText(), wxT("40 kB/s"));
		EXPECT_NE(menu->FindItem(MP_TRAY_HIDE), nullptr);
		EXPECT_NE(menu->FindItem(MP_TRAY_CONNECT), nullptr);
		// The status lines, then the client information of a node that is
		// connected nowhere.
		// (The toolkit shows the menu's title as its first items.)
		std::vector<wxString> top = Labels(menu.get());
		while (!top.empty() && !top.front().StartsWith(wxT("Tolvo SVN"))) {
			top.erase(top.begin());
		}
		ASSERT_GE(top.size(), 7u);
		EXPECT_TRUE(top[0].StartsWith(wxT("Tolvo SVN"))) << top[0];
		EXPECT_EQ(top[2], wxT("Speed limits: UL: None, DL: None"));
		EXPECT_EQ(top[3], wxT("Download speed: 0.0"));
		EXPECT_EQ(top[4], wxT("Upload speed: 0.0"));
		EXPECT_EQ(top[6], wxT("Client Information"));
		wxMenu* info = ClientInfo(menu.get());
		ASSERT_NE(info, nullptr);
		const std::vector<wxString> lines = Labels(info);
		ASSERT_EQ(lines.size(), 12u);
		EXPECT_EQ(lines[0], wxT("Nickname: trayuser"));
		EXPECT_EQ(lines[1], wxT("ClientID: Not connected"));
		EXPECT_EQ(lines[2], wxT("ServerName: Not connected"));
		EXPECT_EQ(lines[3], wxT("ServerDest: Not Connected"));
		EXPECT_EQ(lines[4], wxT("TCP Dest: Not Ready"));
		EXPECT_EQ(lines[5], wxT("UDP Dest: Not Ready"));
		EXPECT_EQ(lines[6], wxT("Online Signature: Enabled"));
		EXPECT_TRUE(lines[7].StartsWith(wxT("Uptime: "))) << lines[7];
		EXPECT_EQ(lines[8], wxT("Shared files: 0"));
		EXPECT_EQ(lines[9], wxT("Queued clients: 0"));
		EXPECT_EQ(lines[10], wxT("Total DL: ") + FormatSize(0));
		EXPECT_EQ(lines[11], wxT("Total UL: ") + FormatSize(0));
		for (wxMenuItem* item : info->GetMenuItems()) {
			EXPECT_EQ(item->GetId(), MP_TRAY_CLIENT_INFO);
		}
		tray->RunMenuCommand(MP_TRAY_DOWN_FIRST);
		EXPECT_EQ(CPreferenceStore::MaxDownload, 300u);
		tray->RunMenuCommand(MP_TRAY_UP_FIRST + 1);
		EXPECT_EQ(CPreferenceStore::MaxUpload, 40u);
		// The limit already set changes nothing.
		EXPECT_FALSE(ApplyTrayLimit(MP_TRAY_UP_FIRST + 1));
		tray->RunMenuCommand(MP_TRAY_UP_UNLIMITED);
		EXPECT_EQ(CPreferenceStore::MaxUpload, 0u);

		// The rate bar: a growing bar keeps the state, a shrinking one
		// starts again; the bar's pixels are black on the right edge.
		tray->SetTrayIconLevel(50, 2, wxT("Tolvo"));
		EXPECT_EQ(tray->GetBarHeight(), 11);
		tray->SetTrayIconLevel(100, 2, wxT("Tolvo"));
		EXPECT_EQ(tray->GetBarHeight(), 22);
		wxBitmap picture;
		picture.CopyFromIcon(tray->GetCurrentIcon());
		EXPECT_EQ(PixelAt(picture, 18, 1), "0,0,0");
		tray->SetTrayIconLevel(0, 0, wxT("Tolvo"));
		EXPECT_EQ(tray->GetBarHeight(), 0);

		// No tray host: hiding into the tray minimises, the window stays.
		ASSERT_FALSE(wxTaskBarIcon::IsAvailable());
		tray->RunMenuCommand(MP_TRAY_HIDE);
		EXPECT_TRUE(window->IsShown());
		window->DoIconize(false);
		EXPECT_TRUE(window->IsShown());
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// With the network up through the SAM bridge emulator, the client
// information names the node's own stream and datagram destinations by
// their short tags, and, once connected to the server double, the client id
// it gave, its name and its destination.
TEST(TrayIcon, TheClientInformationNamesTheNodesDestinationsAndItsServer)
{
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	tolvo_test::ServerDouble serverDouble;
	ASSERT_TRUE(serverDouble.Start(bridge.Port(), pairs[1].priv));
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf",
		"[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=" + std::to_string(bridge.Port())
			+ "\nI2PInboundHops=0\nI2POutboundHops=0\ntcpPrivKey=" + pairs[0].priv
			+ "\n[Pexil]\nAutoconnect=0\nConnectToED2K=1\nConnectToKad=0\nConfirmExit=0\nEnableTrayIcon=1\n"
			  "NewVersionCheck=0\n"
			  "OnlineSignature=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	answers.SetAnswer(wxT("Server list download"), wxID_NO);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CVeskTrayIcon* tray = window->GetTrayIcon();
	ASSERT_NE(tray, nullptr);
	const CI2PAddress serverDestination(wxString::FromUTF8(pairs[1].pub.c_str()));

	Script script;
	script.Add("network ready", [&] { return g_app->networkReady; }, [&] {
		const wxString nick = CPreferenceStore::Nick;
		CPreferenceStore::Nick.clear();
		std::unique_ptr<wxMenu> menu(tray->CreatePopupMenu());
		CPreferenceStore::Nick = nick;
		wxMenu* info = ClientInfo(menu.get());
		ASSERT_NE(info, nullptr);
		const std::vector<wxString> lines = Labels(info);
		ASSERT_EQ(lines.size(), 12u);
		EXPECT_EQ(lines[0], wxT("Nickname: No Nickname Selected!"));
		const CI2PAddress own(wxString::FromUTF8(pairs[0].pub.c_str()));
		ASSERT_TRUE(own.IsValid());
		EXPECT_EQ(lines[4], wxT("TCP Dest: ") + own.GetShortHexText());
		const CI2PAddress udp = g_app->GetUdpDestination();
		ASSERT_TRUE(udp.IsValid());
		EXPECT_EQ(lines[5], wxT("UDP Dest: ") + udp.GetShortHexText());
		EXPECT_EQ(lines[6], wxT("Online Signature: Disabled"));
		// Neither a server nor Kademlia: the node offers to connect.
		EXPECT_NE(menu->FindItem(MP_TRAY_CONNECT), nullptr);
		EXPECT_EQ(menu->FindItem(MP_TRAY_DISCONNECT), nullptr);

		CServer* record = new CServer(serverDestination);
		record->name = wxT("tray double");
		ASSERT_TRUE(g_app->AddServerToList(record, true));
		g_app->serverConnection->ConnectToServer(record);
	});
	script.Add("connected to the server", [&] { return g_app->IsServerConnected(); }, [&] {
		std::unique_ptr<wxMenu> menu(tray->CreatePopupMenu());
		wxMenu* info = ClientInfo(menu.get());
		ASSERT_NE(info, nullptr);
		const std::vector<wxString> lines = Labels(info);
		ASSERT_EQ(lines.size(), 12u);
		EXPECT_EQ(lines[1], wxT("ClientID: 16909060"));
		const CServer* current = g_app->serverConnection->GetCurrentServer();
		ASSERT_NE(current, nullptr);
		EXPECT_EQ(lines[2], wxT("ServerName: ") + current->name);
		EXPECT_FALSE(current->name.empty());
		EXPECT_EQ(lines[3], wxT("ServerDest: ") + serverDestination.GetShortHexText());
		EXPECT_NE(menu->FindItem(MP_TRAY_DISCONNECT), nullptr);
		window->Close(true);
	});
	EXPECT_TRUE(script.Run(120000));
	EXPECT_EQ(node.Exit(), 0);
	serverDouble.Stop();
	bridge.Stop();
}

} // namespace
