// The road of a peer's details and shared files as the user sees them:
// node A (the program in its own process) shares two folders; node B, with
// its window open, downloads one of A's files, so that A is in B's source
// list under the name it sent. "Show Details" on A's row shows what A told
// B (its name, the destination the bridge knows it by, the file asked
// for); "View Files" opens a search tab titled with A's name that fills
// with every file of A's folders (names and sizes from the disk, hashes by
// rhash), one tab for all of A's folders and for a second request, though
// A's name holds a blank and the tab's title keeps only its first word. Both
// nodes talk through the SAM bridge emulator over loopback.

#include "GuiNode.h"
#include "ClientDetailTestSupport.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "gui/ClientDetailDialog.h"
#include "gui/DownloadListCtrl.h"
#include "gui/SearchDlg.h"
#include "gui/SearchListCtrl.h"
#include "gui/SourceListCtrl.h"
#include "gui/TransferWnd.h"
#include "gui/VeskNotebook.h"
#include "gui/darnoDlg.h"
#include "servers/SearchFile.h"
#include "support/Destinations.h"
#include "support/NodeProcess.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const std::chrono::seconds Patience(240);

struct Shared {
	std::string folder;
	std::string name;
	size_t size;
	std::string hash;
};

// The tabs of the search panel whose title begins with the name.
int TabsNamed(CSearchDlg* panel, const wxString& name)
{
	int count = 0;
	for (size_t page = 0; page < panel->GetNotebook()->GetPageCount(); ++page) {
		count += panel->GetNotebook()->GetPageText(page).StartsWith(name + wxT(" (")) ? 1 : 0;
	}
	return count;
}

CSearchListCtrl* ListNamed(CSearchDlg* panel, const wxString& name)
{
	for (size_t page = 0; page < panel->GetNotebook()->GetPageCount(); ++page) {
		if (panel->GetNotebook()->GetPageText(page).StartsWith(name + wxT(" ("))) {
			return dynamic_cast<CSearchListCtrl*>(panel->GetNotebook()->GetPage(page));
		}
	}
	return nullptr;
}

TEST(BrowseRoad, APeersDetailsAndItsSharedFilesFromTheSourceList)
{
	if (std::system("command -v rhash >/dev/null 2>&1") != 0) {
		GTEST_SKIP() << "rhash is needed to check the listed hashes";
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	tolvo_test::TempDir dir;
	const std::string dirA = dir.Path() + "/a";
	::mkdir(dirA.c_str(), 0700);
	std::vector<Shared> files = {{"music", "song.mp3", 30000, ""}, {"music", "big tune.ogg", 6 * 1024 * 1024, ""},
		{"docs", "paper.pdf", 1000, ""}};
	std::mt19937 random(7);
	for (const char* folder : {"music", "docs"}) {
		::mkdir((dir.Path() + "/" + folder).c_str(), 0700);
	}
	for (Shared& file : files) {
		std::string bytes(file.size, '\0');
		for (char& c : bytes) {
			c = static_cast<char>(random() & 0xFF);
		}
		const std::string path = dir.Path() + "/" + file.folder + "/" + file.name;
		WriteFile(path, bytes);
		file.hash = RhashEd2k(path);
		ASSERT_EQ(file.hash.size(), 32u);
	}
	// A uploads slowly, so that it stays a source while B looks at it.
	WriteFile(dirA + "/tolvo.conf", I2PLines(bridge.Port()) + "tcpPrivKey=" + pairs[0].priv
			+ "\n[Pexil]\nAutoconnect=0\nConnectToKad=0\nNick=alice cooper\nMaxUpload=4\n");
	WriteFile(dirA + "/shareddir.dat", dir.Path() + "/music\n" + dir.Path() + "/docs\n");

	// A runs without a window.
	std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
	::unsetenv("DISPLAY");
	tolvo_test::NodeProcess a(TOLVO_BINARY, dirA, {}, Patience);
	::setenv("DISPLAY", display.c_str(), 1);
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();
	ASSERT_TRUE(tolvo_test::WaitFor([&] {
		const std::string known = ReadFile(dirA + "/known.met");
		for (const Shared& file : files) {
			if (known.find(file.name) == std::string::npos) {
				return false;
			}
		}
		return true;
	}, Patience)) << a.Log();

	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf",
		I2PLines(bridge.Port()) + "[Pexil]\nAutoconnect=0\nConnectToKad=0\nNick=bobby\n");
	DialogAnswers answers;
	answers.SetAnswer(wxT("Info"), wxID_OK);
	answers.SetAnswer(wxT("Client Details"), wxID_NONE);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CTransferWnd* transfers = window->GetTransferPanel();
	CDownloadListCtrl* downloads = transfers->GetDownloadList();
	CSourceListCtrl* sources = transfers->GetSourceList();
	CSearchDlg* search = window->GetSearchPanel();
	const Shared& wanted = files[1];
	const wxString link = wxString::FromUTF8(("ed2k://|file|" + wanted.name + "|" + std::to_string(wanted.size) + "|"
		+ wanted.hash + "|/|sources," + pairs[0].pub + "|/").c_str());
	auto row = [&]() -> const CGenericClientListCtrl::ClientRow* {
		return sources->GetItemCount() == 1
			? reinterpret_cast<const CGenericClientListCtrl::ClientRow*>(sources->GetItemData(0))
			: nullptr;
	};
	auto command = [&](int id) {
		sources->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		wxCommandEvent event(wxEVT_MENU, id);
		sources->GetEventHandler()->ProcessEvent(event);
	};
	const wxString expectedTitle = wxString::Format(wxT("alice (%u)"), unsigned(files.size()));

	Script script;
	script.Add("window on screen, network ready", [&] { return window->IsShownOnScreen() && g_app->networkReady; },
		[&] {
			ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(link, 0));
		});
	script.Add("the download's row", [&] { return downloads->GetItemCount() == 1; },
		[&] { downloads->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED); });
	script.Add("A in the source list under its name",
		[&] { return row() && row()->client && row()->client->GetUserName() == wxT("alice cooper"); },
		[&] {
			bool seen = false;
			wxTimer poll;
			poll.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
				for (wxWindow* top : wxTopLevelWindows) {
					auto* dialog = dynamic_cast<CClientDetailDialog*>(top);
					if (!dialog || !dialog->IsModal() || seen || !DisplayShowsDialog(dialog)) {
						continue;
					}
					seen = true;
					poll.Stop();
					EXPECT_EQ(Label(dialog, 10095), wxT("alice cooper"));
					EXPECT_EQ(Label(dialog, 10096), row()->client->GetUserHash().Encode().Upper());
					EXPECT_NE(Label(dialog, 10097), wxT("N/A"));
					EXPECT_EQ(Label(dialog, 10105), wxString::FromUTF8(wanted.name.c_str()));
					wxTextCtrl* tcp = dynamic_cast<wxTextCtrl*>(dialog->FindWindow(10099));
					ASSERT_NE(tcp, nullptr);
					EXPECT_EQ(tcp->GetValue(), wxString::FromUTF8(pairs[0].pub.c_str()));
					// B does not upload to A.
					EXPECT_EQ(Label(dialog, 10114), wxT("-"));
					SaveScreenshot(TakeScreenshot(dialog), "client-details-peer");
					wxCommandEvent close(wxEVT_BUTTON, 10116);
					close.SetEventObject(dialog->FindWindow(10116));
					dialog->FindWindow(10116)->GetEventHandler()->ProcessEvent(close);
				}
			});
			poll.Start(20);
			command(6001);
			poll.Stop();
			EXPECT_TRUE(seen);
			EXPECT_EQ(TabsNamed(search, wxT("alice")), 0);
			command(6004);
		});
	script.Add("a tab for A that fills with A's files",
		[&] {
			CSearchListCtrl* list = ListNamed(search, wxT("alice"));
			// Every folder's answer taken: the files, and no request of
			// A's left open.
			return list && list->GetItemCount() == int(files.size())
				&& search->GetNotebook()->GetPageText(search->GetNotebook()->GetPageCount() - 1) == expectedTitle
				&& row() && row()->client->GetSharedFilesRequests() == 0;
		},
		[&] {
			// A's folders come as lists of their own; a name with a blank
			// never matches a title cut at its first blank: one tab all the
			// same.
			EXPECT_EQ(search->GetNotebook()->GetPageCount(), 1u);
			EXPECT_EQ(TabsNamed(search, wxT("alice")), 1);
			CSearchListCtrl* list = ListNamed(search, wxT("alice"));
			std::map<std::string, const Shared*> byName;
			for (const Shared& file : files) {
				byName[file.name] = &file;
			}
			for (long i = 0; i < list->GetItemCount(); ++i) {
				const CSearchFile* result = reinterpret_cast<const CSearchFile*>(list->GetItemData(i));
				ASSERT_NE(result, nullptr);
				const std::string name(result->GetFileName().GetPrintableName().utf8_str());
				ASSERT_EQ(byName.count(name), 1u) << name;
				EXPECT_EQ(result->GetFileSize(), byName[name]->size) << name;
				EXPECT_EQ(std::string(result->GetFileHash().Encode().Upper().utf8_str()), byName[name]->hash) << name;
				byName.erase(name);
			}
			EXPECT_TRUE(byName.empty());
			// A second request gives the same lists again: still one tab
			// with each file once.
			ASSERT_TRUE(row());
			EXPECT_EQ(row()->client->GetSharedFilesRequests(), 0);
			command(6004);
			window->SetActivePanel(search, PANEL_SEARCH);
		});
	script.Add("the second request answered",
		[&] { return row() && row()->client->GetSharedFilesRequests() == 0 && search->IsShownOnScreen(); },
		[&] {
			EXPECT_EQ(search->GetNotebook()->GetPageCount(), 1u);
			EXPECT_EQ(TabsNamed(search, wxT("alice")), 1);
			EXPECT_EQ(ListNamed(search, wxT("alice"))->GetItemCount(), int(files.size()));
			window->Update();
		});
	script.Add("screenshot of the tab", [&] {
		SaveScreenshot(TakeScreenshot(window), "browse-tab");
		window->Close(true);
	});
	EXPECT_TRUE(script.Run(200000)) << a.Log();
	EXPECT_EQ(node.Exit(), 0);
	EXPECT_EQ(a.Stop(), 0) << a.Output();
}

} // namespace
