// The search road through the window: node B is the program's application
// object with its main window on the display of xvfb-run; node A and three
// more nodes are the built program in processes of their own. The five form
// a Kademlia network over the SAM bridge emulator from one nodes.dat (A's
// contact), and A and B log in to the server double. On B's window a
// Kademlia keyword search for a word of A's file turns its tab from
// "!word (0)" to "word (1)"; a double click on the row starts the download
// and the file arrives byte for byte (cmp). B learns A's destination only
// from Kademlia: the server search comes afterwards and finds A's file the
// same way. A server search whose answer never comes ends when the server
// connection is lost, and its tab says so. Only loopback is used.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "gui/GenericListCtrl.h"
#include "gui/SearchDlg.h"
#include "gui/SearchListCtrl.h"
#include "gui/VeskNotebook.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/SearchLayouts.h"
#include "kademlia/Kademlia.h"
#include "servers/SearchFile.h"
#include "servers/SearchList.h"
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/NodeProcess.h"
#include "support/ProgramHelpers.h"
#include "support/SamEmulator.h"
#include "support/ServerDouble.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/image.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

namespace {

using namespace tolvo_gui_test;
using tolvo_test::ReadFileBytes;
using tolvo_test::WriteFileBytes;

const std::chrono::seconds Patience(240);
// A guard only: every step waits for the event it needs.
constexpr int GuardMs = 300000;

const char* const FILE_NAME = "roadprobe lighthouse marmalade.bin";
const char* const WORD = "lighthouse";
const size_t FILE_SIZE = 1024 * 1024 + 333;

// A's Kademlia id in the stream form of the files.
const uint32_t ID_WORDS[4] = {0x8C31A0F2u, 0x13579BDFu, 0x2468ACE0u, 0x0F1E2D3Cu};

std::string NodeLines(const std::string& nick, bool ed2k)
{
	return "ConnectToKad=1\nConnectToED2K=" + std::string(ed2k ? "1" : "0") + "\nNewVersionCheck=0\nNick=" + nick
		+ "\nMaxUpload=60000\nReconnect=0\n";
}

template <typename T>
T* Control(wxWindow* panel, int id)
{
	return dynamic_cast<T*>(panel->FindWindow(id));
}

bool IsEnabled(wxWindow* panel, int id)
{
	wxWindow* control = panel->FindWindow(id);
	return control && control->IsEnabled();
}

void Click(wxWindow* panel, int id)
{
	wxWindow* control = panel->FindWindow(id);
	ASSERT_NE(control, nullptr) << id;
	wxCommandEvent event(wxEVT_BUTTON, id);
	event.SetEventObject(control);
	control->ProcessWindowEvent(event);
}

// Types the text into the search field and starts a search of the type.
void StartSearch(wxWindow* panel, const wxString& type, const wxString& text)
{
	wxChoice* choice = Control<wxChoice>(panel, ID_SEARCH_TYPE);
	ASSERT_NE(choice, nullptr);
	ASSERT_NE(choice->FindString(type), wxNOT_FOUND) << type;
	choice->SetSelection(choice->FindString(type));
	Control<wxTextCtrl>(panel, ID_SEARCH_NAME)->SetValue(text);
	Click(panel, ID_SEARCH_START);
}

wxString LastTitle(CSearchDlg* panel)
{
	CVeskNotebook* notebook = panel->GetNotebook();
	const size_t pages = notebook->GetPageCount();
	return pages ? notebook->GetPageText(pages - 1) : wxString();
}

CSearchListCtrl* LastList(CSearchDlg* panel)
{
	CVeskNotebook* notebook = panel->GetNotebook();
	const size_t pages = notebook->GetPageCount();
	return pages ? dynamic_cast<CSearchListCtrl*>(notebook->GetPage(pages - 1)) : nullptr;
}

using Node = tolvo_test::NodeProcess;

// The other nodes run headless: they are started without the display
// variables this process runs under (its own connection to the display is
// open already).
class WithoutDisplay {
public:
	WithoutDisplay()
	{
		for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
			if (const char* value = std::getenv(name)) {
				m_saved.emplace_back(name, value);
				::unsetenv(name);
			}
		}
	}
	~WithoutDisplay()
	{
		for (const auto& each : m_saved) {
			::setenv(each.first.c_str(), each.second.c_str(), 1);
		}
	}

private:
	std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST(SearchRoad, KademliaAndServerSearchesFindAFileThatADoubleClickDownloads)
{
	if (std::system("command -v cmp >/dev/null 2>&1") != 0) {
		GTEST_SKIP() << "cmp is needed to check the transferred file";
	}
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	tolvo_test::SamBridgeEmulator bridge;
	// As i2pd: the first datagram to a destination not yet known is lost.
	tolvo_test::SamFaults router;
	router.loseFirstDatagram = true;
	bridge.SetFaults(router);
	ASSERT_TRUE(bridge.Start());
	tolvo_test::ServerDouble server;
	ASSERT_TRUE(server.Start(bridge.Port(), pairs[1].priv));
	const std::string staticServer = pairs[1].pub + ",1,the double\n";

	TempHome home;
	const std::string root = home.Path();
	const std::string shared = root + "/shared";
	::mkdir(shared.c_str(), 0700);
	const std::string original = shared + "/" + FILE_NAME;
	WriteFileBytes(original, tolvo_test::RandomBytes(FILE_SIZE, 23));

	// A shares the file, publishes it to Kademlia and offers it to the
	// server; C, D and E only take part in Kademlia.
	const std::string dirA = root + "/a";
	tolvo_test::ConfigureNode(dirA, bridge.Port(), tolvo_test::KeyLine("udpPrivKey", pairs[0].priv),
		NodeLines("alice", true) + "VerboseDebug=1\n[Debug]\nCat_Kademlia Publishing=1\n", true);
	WriteFileBytes(dirA + "/preferencesKad.dat", tolvo_test::KadPreferencesOf(ID_WORDS));
	WriteFileBytes(dirA + "/shareddir.dat", shared + "\n");
	WriteFileBytes(dirA + "/staticservers.dat", staticServer);
	const std::string nodesDat = tolvo_test::NodesDatOf(pairs[0].pub, ID_WORDS);
	std::vector<std::string> others;
	for (const char* name : {"c", "d", "e"}) {
		const std::string dir = root + "/" + name;
		tolvo_test::ConfigureNode(dir, bridge.Port(), "", NodeLines(std::string("node") + name, false), true);
		WriteFileBytes(dir + "/nodes.dat", nodesDat);
		others.push_back(dir);
	}
	// B: the window, in the default configuration folder of the home.
	const std::string dirB = home.ConfigDir();
	tolvo_test::ConfigureNode(dirB, bridge.Port(), "",
		NodeLines("bobby", true) + "VerboseDebug=1\n[Debug]\nCat_Kademlia Search=1\n", true);
	WriteFileBytes(dirB + "/nodes.dat", nodesDat);
	WriteFileBytes(dirB + "/staticservers.dat", staticServer);
	WriteFileBytes(dirB + "/lastversion", std::string(wxString(TolvoVersion).utf8_str().data()) + "\n");

	std::vector<std::unique_ptr<Node>> nodes;
	{
		WithoutDisplay headless;
		nodes.emplace_back(new Node(TOLVO_BINARY, dirA, {}, Patience));
	}
	Node& a = *nodes[0];
	ASSERT_TRUE(a.WaitForLog("Kad started.")) << a.Log() << a.Output();
	{
		WithoutDisplay headless;
		for (const std::string& dir : others) {
			nodes.emplace_back(new Node(TOLVO_BINARY, dir, {}, Patience));
		}
	}
	ASSERT_TRUE(a.WaitForLog("Start publishing keyword '" + std::string(WORD) + "'")) << a.Log();

	DialogAnswers answers;
	GuiNode b;
	ASSERT_TRUE(b.Start());
	CdarnoDlg* window = b.Window();
	ASSERT_NE(window, nullptr);
	CSearchDlg* panel = window->GetSearchPanel();
	ASSERT_NE(panel, nullptr);
	const wxString word = wxString::FromUTF8(WORD);
	const std::string got = dirB + "/Incoming/" + FILE_NAME;
	uint32_t kadSearchId = 0;
	size_t kadStarts = 0;
	wxUIActionSimulator sim;
	size_t searchesBefore = 0;
	wxImage lastLook;
	int sameLooks = 0;

	Script script;
	script.Add("B in Kademlia and on the server, the search panel shown",
		[&] { return CKademlia::IsConnected() && g_app->IsServerConnected() && window->IsShownOnScreen(); },
		[&] {
			window->SetActivePanel(panel, PANEL_SEARCH);
			EXPECT_EQ(panel->GetNotebook()->GetPageCount(), 0u);
			StartSearch(panel, wxT("Kad"), word);
			++kadStarts;
			// The tab of a running Kademlia search.
			EXPECT_EQ(LastTitle(panel), wxT("!") + word + wxT(" (0)"));
			EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_STOP));
			EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_START));
			ASSERT_NE(LastList(panel), nullptr);
			kadSearchId = LastList(panel)->GetSearchId();
			EXPECT_NE(kadSearchId, 0u);
		});
	script.Add("the Kademlia search ended with A's file",
		[&] {
			const wxString title = LastTitle(panel);
			if (title == word + wxT(" (1)")) {
				return true;
			}
			// Ended before A's keyword had reached the nodes asked: the
			// user searches again (the panel takes a start 2 s after the
			// last one).
			if (title == word + wxT(" (0)") && kadStarts < 10) {
				CVeskNotebook* notebook = panel->GetNotebook();
				const size_t pages = notebook->GetPageCount();
				StartSearch(panel, wxT("Kad"), word);
				if (notebook->GetPageCount() > pages) {
					// Only the new search's tab stays.
					notebook->DeletePage(pages - 1);
					++kadStarts;
					kadSearchId = LastList(panel)->GetSearchId();
				}
			}
			return false;
		},
		[&] {
			CSearchListCtrl* list = LastList(panel);
			ASSERT_EQ(list->GetItemCount(), 1);
			EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_NAME), wxString::FromUTF8(FILE_NAME));
			EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_STATUS), wxT("New"));
			// A Kademlia hit names no client: B has no destination of A.
			EXPECT_FALSE(list->GetResultAt(0)->GetClientDest().IsValid());
			EXPECT_TRUE(list->GetResultAt(0)->GetClients().empty());
			EXPECT_EQ(g_app->downloadQueue->GetFileCount(), 0u);
			// The search has ended: the buttons are idle.
			EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_START));
			EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_STOP));
		});
	script.Add("the row on the display",
		[&] {
			CSearchListCtrl* list = LastList(panel);
			auto* rows = static_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
			if (!list->IsShownOnScreen() || rows->IsDirty()) {
				return false;
			}
			// A busy machine shows the window some frames after it was
			// painted: the display has caught up once five looks in a row,
			// each a turn of the event loop apart, see the same picture.
			const wxImage now = TakeScreenshot(window).ConvertToImage();
			const bool same = lastLook.IsOk() && lastLook.GetWidth() == now.GetWidth()
				&& lastLook.GetHeight() == now.GetHeight()
				&& std::memcmp(lastLook.GetData(), now.GetData(), size_t(now.GetWidth()) * now.GetHeight() * 3) == 0;
			sameLooks = same ? sameLooks + 1 : 0;
			lastLook = now;
			return sameLooks >= 5;
		},
		[&] {
			CSearchListCtrl* list = LastList(panel);
			auto* rows = static_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
			const int lh = rows->GetLineHeight();
			const wxBitmap shot = TakeScreenshot(window);
			SaveScreenshot(shot, "search-results");
			// The row is painted: its first cell is not the list's ground.
			const wxPoint cell = rows->ClientToScreen(wxPoint(12, lh / 2)) - window->GetScreenPosition();
			bool text = false;
			for (int x = 0; x < 200 && !text; ++x) {
				text = PixelAt(shot, cell.x + x, cell.y) != PixelAt(shot, cell.x - 8, cell.y);
			}
			EXPECT_TRUE(text) << "no text in the row";
			sim.MouseMove(rows->ClientToScreen(wxPoint(40, lh / 2)));
			sim.MouseDblClick();
		});
	script.Add("the download started", [&] { return g_app->downloadQueue->GetFileCount() == 1; }, [&] {
		CSearchListCtrl* list = LastList(panel);
		ASSERT_EQ(list->GetItemCount(), 1);
		EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_STATUS), wxT("Queued"));
		EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_DOWNLOAD));
	});
	script.Add("the file arrived",
		[&] { return tolvo_test::SizeOf(got) == static_cast<off_t>(FILE_SIZE) && tolvo_test::SameBytes(got, original); },
		[&] {
			// Its source came from Kademlia.
			EXPECT_NE(ReadFileBytes(dirB + "/logfile").find("Kademlia Search: Search result sources (type 1)"),
				std::string::npos);
			// Now the server: a local search for the same word.
			StartSearch(panel, wxT("Local"), word);
			EXPECT_EQ(panel->GetNotebook()->GetPageCount(), 2u);
			EXPECT_EQ(LastTitle(panel), word + wxT(" (0)"));
			ASSERT_NE(LastList(panel), nullptr);
			// One numbering: the server search's id is not the Kademlia one.
			EXPECT_NE(LastList(panel)->GetSearchId(), kadSearchId);
		});
	script.Add("the server search found A's file",
		[&] { return LastTitle(panel) == word + wxT(" (1)") && IsEnabled(panel, ID_SEARCH_START); }, [&] {
			CSearchListCtrl* list = LastList(panel);
			ASSERT_EQ(list->GetItemCount(), 1);
			EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_NAME), wxString::FromUTF8(FILE_NAME));
			// B has the file now (the download queue still lists the
			// completed download, which the status counts as a download).
			EXPECT_NE(list->CellText(0, CSearchListCtrl::COLUMN_STATUS), wxT("New"));
			EXPECT_TRUE(list->GetResultAt(0)->GetClientDest().IsValid());
			EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_STOP));
			// Closing the Kademlia tab leaves the server tab's results.
			const uint32_t serverSearchId = list->GetSearchId();
			panel->GetNotebook()->DeletePage(0);
			EXPECT_EQ(g_app->searchList->GetSearchResults(serverSearchId).size(), 1u);
			EXPECT_TRUE(g_app->searchList->GetSearchResults(kadSearchId).empty());
			EXPECT_EQ(list->GetItemCount(), 1);
			// A search the server never answers.
			server.SetSearchSilent(true);
			searchesBefore = server.StreamSearches().size();
		});
	script.Add("an unanswered server search",
		[&] {
			if (LastTitle(panel).StartsWith(wxT("marmalade"))) {
				return server.StreamSearches().size() > searchesBefore;
			}
			StartSearch(panel, wxT("Local"), wxT("marmalade"));
			return false;
		},
		[&] {
			EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_STOP));
			EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_START));
			// The server goes away.
			server.Stop();
		});
	script.Add("the lost connection ended it",
		[&] { return !g_app->IsServerConnected() && IsEnabled(panel, ID_SEARCH_START); }, [&] {
			EXPECT_EQ(LastTitle(panel), wxT("marmalade (0) - server connection lost"));
			EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_STOP));
			EXPECT_FALSE(g_app->searchList->IsSearchRunning());
			window->Close(true);
		});
	EXPECT_TRUE(script.Run(GuardMs)) << ReadFileBytes(dirB + "/logfile");
	EXPECT_EQ(b.Exit(), 0);
	EXPECT_EQ(answers.Titles().size(), 0u);
	for (auto& node : nodes) {
		EXPECT_EQ(node->Stop(), 0) << node->Output();
	}
	bridge.Stop();
}

} // namespace
