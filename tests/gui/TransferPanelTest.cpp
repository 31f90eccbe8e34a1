// The transfer panel over the real core: the download list's rows and
// commands (pause, resume, priority, category, cancel) reach the core and
// survive a restart; categories are created, edited and removed from the
// panel and follow a remote front-end; the source list lets go of a
// removed download; the preview command keeps names from the network as
// plain arguments; a rename takes only a bare file name.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "app/ExternalProcess.h"
#include "app/Notify.h"
#include "base/DownloadCategory.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "base/I2PAddress.h"
#include "peers/PeerClient.h"
#include "gui/DownloadListCtrl.h"
#include "gui/SearchDlg.h"
#include "gui/SourceListCtrl.h"
#include "gui/TransferWnd.h"
#include "gui/VeskNotebook.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/SearchLayouts.h"
#include "gui/layouts/TransferLayouts.h"
#include "support/PartFileTestAccess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/choice.h>
#include <wx/dcmemory.h>
#include <wx/menu.h>
#include <wx/splitter.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString LinkA = wxT("ed2k://|file|alpha.bin|1048576|0123456789ABCDEF0123456789ABCDEF|/");
const wxString LinkB = wxT("ed2k://|file|beta.avi|2097152|00112233445566778899AABBCCDDEEFF|/");

CDownloadListCtrl* DownloadList(CdarnoDlg* window)
{
	return window->GetTransferPanel()->GetDownloadList();
}

CPartFile* FileNamed(const wxString& name)
{
	for (size_t i = 0; i < g_app->downloadQueue->GetFileCount(); ++i) {
		CPartFile* file = g_app->downloadQueue->GetFileByIndex(i);
		if (file->GetFileName().GetPrintableName() == name) {
			return file;
		}
	}
	return nullptr;
}

void SelectOnly(CDownloadListCtrl* list, CPartFile* file)
{
	for (long row = 0; row < list->GetItemCount(); ++row) {
		list->SetItemState(row, row == list->FindFileRow(file) ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
	}
}

bool MenuEnabled(wxMenu* menu, int id)
{
	wxMenuItem* item = menu->FindItem(id);
	return item && item->IsEnabled();
}

// The row as the list draws it, into a bitmap of the row's size.
wxBitmap DrawnRow(CDownloadListCtrl* list, long row)
{
	auto* rows = dynamic_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
	const wxRect line = rows->GetLineRect(row);
	wxBitmap bitmap(line.width, line.height, 24);
	{
		wxMemoryDC dc(bitmap);
		dc.SetFont(rows->GetFont());
		const wxRect rect(0, 0, line.width, line.height);
		list->OnDrawItem(row, &dc, rect, rect, false);
	}
	return bitmap;
}

// The pixel of the drawn row at dx into the column's cell.
std::string CellPixel(CDownloadListCtrl* list, int column, int dx)
{
	int x = 4;
	for (int c = 0; c < column; ++c) {
		x += list->GetColumnWidth(c);
	}
	const wxBitmap row = DrawnRow(list, 0);
	// The progress cell starts 4 pixels in.
	return PixelAt(row, x + 4 + dx, row.GetHeight() / 2);
}

TEST(TransferPanel, PreviewArgumentsKeepEveryNameOneArgumentAndExpandOnce)
{
	struct Case {
		std::string name;
		wxString command;
		wxString path;
		wxString partName;
		std::vector<wxString> expected;
	};
	const wxString tricky = wxT("/tmp/in/a \"quoted\" $(touch pwned); rm -rf ~ %PARTNAME.avi");
	const std::vector<Case> cases = {
		{"a quoted placeholder keeps a name with quotes, $(...) and ; as one argument", wxT("mplayer \"$file\""),
			tricky, wxT("n"), {wxT("mplayer"), tricky}},
		{"a name holding %PARTFILE is not expanded again", wxT("vlc %PARTFILE --title %PARTNAME"), wxT("/t/001.part"),
			wxT("%PARTFILE;x"), {wxT("vlc"), wxT("/t/001.part"), wxT("--title"), wxT("%PARTFILE;x")}},
		{"without a placeholder the path is appended as its own argument", wxT("player -fs"), tricky, wxT("n"),
			{wxT("player"), wxT("-fs"), tricky}},
		{"a placeholder inside an argument is replaced inside it", wxT("cmd --file=%PARTFILE"), wxT("/a b"), wxT("n"),
			{wxT("cmd"), wxT("--file=/a b")}},
		{"the default player", wxEmptyString, wxT("/t/x y"), wxT("n"),
			{wxT("xterm"), wxT("-T"), wxT("Tolvo Preview"), wxT("-iconic"), wxT("-e"), wxT("mplayer"), wxT("/t/x y")}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(BuildPreviewArguments(c.command, c.path, c.partName), c.expected);
	}
}

// A watcher that says when its program has ended.
class EndWatcher : public CTerminationProcess {
public:
	EndWatcher(const wxString& command, bool& ended) : CTerminationProcess(command), m_ended(ended) {}
	void OnTerminate(int pid, int status) override
	{
		m_ended = true;
		CTerminationProcess::OnTerminate(pid, status);
	}

private:
	bool& m_ended;
};

// The preview's arguments run without a shell: a file name holding a
// command substitution and a ";" reaches the program as it is.
TEST(TransferPanel, APreviewRunsWithoutAShell)
{
	bool ended = false;
	tolvo_test::TempDir dir;
	const wxString folder = wxString::FromUTF8(dir.Path().c_str());
	// A shell would make "pwned" in the working folder.
	const wxString name = wxT("a \"q\" $(touch pwned); b %PARTNAME");
	const std::vector<wxString> arguments = BuildPreviewArguments(wxT("touch %PARTFILE"), folder + wxT("/") + name, name);
	wxArrayString argv;
	for (const wxString& argument : arguments) {
		argv.Add(argument);
	}
	ASSERT_EQ(argv.size(), 2u);
	Script script;
	script.Add("start", [&] { EXPECT_NE(StartWatchedProcess(argv, new EndWatcher(argv[0], ended)), 0); });
	script.Add("the program ended", [&] { return ended; }, [&] {
		EXPECT_TRUE(FileExists(std::string((folder + wxT("/") + name).utf8_str())));
	});
	script.Add("no shell ran", [&] {
		EXPECT_FALSE(FileExists("pwned"));
		wxTheApp->ExitMainLoop();
	});
	EXPECT_TRUE(script.Run(30000));
}

TEST(TransferPanel, ARenameTakesOnlyABareFileName)
{
	struct Case {
		wxString name;
		bool accepted;
	};
	for (const Case& c : std::vector<Case>{{wxT(""), false}, {wxT("."), false}, {wxT(".."), false},
			 {wxT("../x"), false}, {wxT("a/b"), false}, {wxT("/etc/passwd"), false}, {wxT("a\nb"), false},
			 {wxT("a b.txt"), true}, {wxT("x..y"), true}, {wxT("$(x);y \"q\""), true}}) {
		EXPECT_EQ(IsBareFileName(c.name), c.accepted) << c.name;
	}
}

// Pause from the menu shows "Paused" and pauses the core's download;
// priority and category go to the core; after a restart the download is
// still paused, high and in its category; resume and cancel work, cancel
// after its question, and removes the files.
TEST(TransferPanel, DownloadCommandsReachTheCoreAndSurviveARestart)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	answers.SetAnswer(wxT("Cancel"), wxID_YES);
	const std::string temp = home.ConfigDir() + "/Temp";
	const std::string incoming = home.Path() + "/videos";
	{
		GuiNode node;
		ASSERT_TRUE(node.Start());
		CdarnoDlg* window = node.Window();
		ASSERT_NE(window, nullptr);
		CTransferWnd* panel = window->GetTransferPanel();
		CDownloadListCtrl* list = DownloadList(window);
		ASSERT_NE(list, nullptr);
		Script script;
		script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
			ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
			ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkB, 0));
		});
		script.Add("rows", [&] { return list->GetItemCount() == 2; }, [&] {
			CPartFile* file = FileNamed(wxT("alpha.bin"));
			ASSERT_NE(file, nullptr);
			EXPECT_NE(list->FindFileRow(file), -1);
			EXPECT_EQ(list->GetCellText(*file, 1), wxT("alpha.bin"));
			EXPECT_EQ(list->GetCellText(*file, 7), wxT("0"));
			// Nothing received yet, though the state file is written.
			EXPECT_NE(file->GetFileDate(), 0u);
			EXPECT_EQ(list->GetCellText(*file, 12), wxT("Unknown"));
			panel->RefreshCategoryTitle(-1);
			EXPECT_EQ(panel->GetCategoryNotebook()->GetPageText(0), wxT("all (0/2)"));
			// A category made with the dialog: its folder is made 0755.
			CCatDialog dialog(panel, -1);
			dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_CATDLG_TITLE))->SetValue(wxT("Videos"));
			dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_CATDLG_INCOMING))->SetValue(wxString::FromUTF8(incoming.c_str()));
			EXPECT_LT(dialog.GetColour().Red(), 255);
			EXPECT_LT(dialog.GetColour().Green(), 255);
			EXPECT_LT(dialog.GetColour().Blue(), 255);
			ASSERT_TRUE(dialog.Apply());
			struct stat info {};
			ASSERT_EQ(::stat(incoming.c_str(), &info), 0);
			EXPECT_EQ(info.st_mode & 07777 & 022, 0u) << "no one else may write into a category folder";
			ASSERT_EQ(panel->GetCategoryNotebook()->GetPageCount(), 2u);
			EXPECT_EQ(panel->GetCategoryNotebook()->GetPageText(1), wxT("Videos (0/0)"));

			SelectOnly(list, file);
			std::unique_ptr<wxMenu> menu(list->BuildContextMenu(file));
			EXPECT_TRUE(MenuEnabled(menu.get(), 6010)) << "Pause";
			EXPECT_FALSE(MenuEnabled(menu.get(), 6009)) << "Resume";
			const int shownPriority = file->IsAutoDownPriority() ? 6027 : 6022 + file->GetDownloadPriority();
			for (int id : {6022, 6023, 6024, 6027}) {
				EXPECT_EQ(menu->FindItem(id)->IsChecked(), id == shownPriority) << id;
			}
			list->RunCommand(6010);
			EXPECT_TRUE(file->IsPaused());
			EXPECT_EQ(list->GetCellText(*file, 9), wxT("Paused"));
			menu.reset(list->BuildContextMenu(file));
			EXPECT_FALSE(MenuEnabled(menu.get(), 6010)) << "Pause";
			EXPECT_TRUE(MenuEnabled(menu.get(), 6009)) << "Resume";
			list->RunCommand(6024);
			EXPECT_EQ(file->GetDownloadPriority(), 2);
			EXPECT_EQ(list->GetCellText(*file, 8), wxT("High"));
			list->RunCommand(6076 + 1);
			EXPECT_EQ(file->GetCategory(), 1);
			EXPECT_EQ(panel->GetCategoryNotebook()->GetPageText(1), wxT("Videos (0/1)"));
			// Tab 1 shows only the download of category 1.
			panel->GetCategoryNotebook()->SetSelection(1);
		});
		script.Add("tab 1", [&] { return list->GetCategory() == 1; }, [&] {
			EXPECT_EQ(list->GetItemCount(), 1);
			EXPECT_NE(list->FindFileRow(FileNamed(wxT("alpha.bin"))), -1);
			// Assigned again to the category of this tab, the row stays.
			SelectOnly(list, FileNamed(wxT("alpha.bin")));
			list->RunCommand(6076 + 1);
			EXPECT_NE(list->FindFileRow(FileNamed(wxT("alpha.bin"))), -1);
			EXPECT_EQ(list->GetItemCount(), 1);
			panel->GetCategoryNotebook()->SetSelection(0);
		});
		script.Add("tab 0", [&] { return list->GetCategory() == 0; }, [&] {
			EXPECT_EQ(list->GetItemCount(), 2);
			window->Close(true);
		});
		EXPECT_TRUE(script.Run());
		EXPECT_EQ(node.Exit(), 0);
	}
	{
		GuiNode node;
		ASSERT_TRUE(node.Start());
		CdarnoDlg* window = node.Window();
		ASSERT_NE(window, nullptr);
		CTransferWnd* panel = window->GetTransferPanel();
		CDownloadListCtrl* list = DownloadList(window);
		Script script;
		script.Add("rows again", [&] { return window->IsShownOnScreen() && list->GetItemCount() == 2; }, [&] {
			CPartFile* file = FileNamed(wxT("alpha.bin"));
			ASSERT_NE(file, nullptr);
			EXPECT_TRUE(file->IsPaused());
			EXPECT_EQ(file->GetDownloadPriority(), 2);
			EXPECT_EQ(file->GetCategory(), 1);
			ASSERT_EQ(panel->GetCategoryNotebook()->GetPageCount(), 2u);
			EXPECT_TRUE(panel->GetCategoryNotebook()->GetPageText(1).StartsWith(wxT("Videos")));
			SelectOnly(list, file);
			list->RunCommand(6009);
			EXPECT_FALSE(file->IsPaused());
			EXPECT_NE(list->GetCellText(*file, 9), wxT("Paused"));
			const std::string met = temp + "/" + std::string(file->GetPartMetFileName().GetFileSystemName().utf8_str());
			const std::string data = met.substr(0, met.size() - 4);
			EXPECT_TRUE(FileExists(met));
			EXPECT_TRUE(FileExists(data));
			const size_t asked = answers.Count(wxT("Cancel"));
			list->RunCommand(6007);
			EXPECT_EQ(answers.Count(wxT("Cancel")), asked + 1);
			EXPECT_EQ(FileNamed(wxT("alpha.bin")), nullptr);
			EXPECT_EQ(list->GetItemCount(), 1);
			EXPECT_FALSE(FileExists(met));
			EXPECT_FALSE(FileExists(data));
			window->Close(true);
		});
		EXPECT_TRUE(script.Run());
		EXPECT_EQ(node.Exit(), 0);
	}
}

// The entries of the search panel's category choice, and whether the first
// one is selected.
std::vector<wxString> SearchCategories(CdarnoDlg* window, bool* firstSelected = nullptr)
{
	std::vector<wxString> entries;
	wxChoice* choice = dynamic_cast<wxChoice*>(window->GetSearchPanel()->FindWindow(ID_SEARCH_CATEGORY));
	if (choice) {
		for (unsigned i = 0; i < choice->GetCount(); ++i) {
			entries.push_back(choice->GetString(i));
		}
		if (firstSelected) {
			*firstSelected = choice->GetSelection() == 0;
		}
	}
	return entries;
}

// Categories from the panel's menu and from a remote front-end: the tabs
// follow the category list, and so does the search panel's category
// choice; removing the last user category puts the view filter back to
// "all".
TEST(TransferPanel, CategoryTabsFollowTheCategoriesWhereverTheyChange)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CTransferWnd* panel = window->GetTransferPanel();
	CVeskNotebook* tabs = panel->GetCategoryNotebook();
	CPreferenceStore* store = g_app->preferences;
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		ASSERT_EQ(tabs->GetPageCount(), 1u);
		// A remote front-end adds a category: the core tells the GUI.
		DownloadCategory* added = nullptr;
		store->CreateCategory(added, wxT("Remote"), CPreferenceStore::IncomingDir, wxEmptyString, 0xff, 0);
		EXPECT_EQ(SearchCategories(window), std::vector<wxString>{wxT("Main")});
		VeskNotify::AddCategoryTab();
		ASSERT_EQ(tabs->GetPageCount(), 2u);
		EXPECT_EQ(tabs->GetPageText(1), wxT("Remote (0/0)"));
		EXPECT_EQ(SearchCategories(window), (std::vector<wxString>{wxT("Main"), wxT("Remote")}));
		// A choice made in the search panel goes back to "Main" when the
		// list is filled again.
		dynamic_cast<wxChoice*>(window->GetSearchPanel()->FindWindow(ID_SEARCH_CATEGORY))->SetSelection(1);
		store->UpdateCategory(1, CPreferenceStore::IncomingDir, wxT("Renamed"), wxEmptyString, 0xff, 0);
		VeskNotify::UpdateCategory(1);
		EXPECT_EQ(tabs->GetPageText(1), wxT("Renamed (0/0)"));
		bool first = false;
		EXPECT_EQ(SearchCategories(window, &first), (std::vector<wxString>{wxT("Main"), wxT("Renamed")}));
		EXPECT_TRUE(first);
		{
			// Edited in the category dialog.
			CCatDialog dialog(panel, 1);
			dynamic_cast<wxTextCtrl*>(dialog.FindWindow(ID_CATDLG_TITLE))->SetValue(wxT("Edited"));
			ASSERT_TRUE(dialog.Apply());
			EXPECT_EQ(SearchCategories(window), (std::vector<wxString>{wxT("Main"), wxT("Edited")}));
		}
		// The view filter "Active" of tab 0.
		tabs->SetSelection(0);
		std::unique_ptr<wxMenu> menu(panel->BuildCategoryMenu());
		EXPECT_NE(menu->FindItem(6191), nullptr);
		EXPECT_EQ(menu->FindItem(6045), nullptr) << "tab 0 cannot be removed";
		panel->RunCategoryCommand(6191);
		EXPECT_EQ(int(CPreferenceStore::AllcatType), 15);
		EXPECT_EQ(tabs->GetPageText(0), wxT("Active (0/0)"));
		// The menu of tab 1 removes it.
		tabs->SetSelection(1);
		menu.reset(panel->BuildCategoryMenu());
		EXPECT_NE(menu->FindItem(6045), nullptr);
		EXPECT_EQ(menu->FindItem(6191), nullptr);
		panel->RunCategoryCommand(6045);
		EXPECT_EQ(tabs->GetPageCount(), 1u);
		EXPECT_EQ(store->GetCatCount(), 1u);
		EXPECT_EQ(SearchCategories(window), std::vector<wxString>{wxT("Main")});
		EXPECT_EQ(int(CPreferenceStore::AllcatType), 0);
		// A remote front-end removes a category the core has removed.
		store->CreateCategory(added, wxT("Other"), CPreferenceStore::IncomingDir, wxEmptyString, 0xff, 0);
		VeskNotify::AddCategoryTab();
		ASSERT_EQ(tabs->GetPageCount(), 2u);
		EXPECT_EQ(SearchCategories(window), (std::vector<wxString>{wxT("Main"), wxT("Other")}));
		store->RemoveCategory(1);
		VeskNotify::DeleteCategory(1);
		EXPECT_EQ(tabs->GetPageCount(), 1u);
		EXPECT_EQ(SearchCategories(window), std::vector<wxString>{wxT("Main")});
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// The source list shows the selected download; when the download is
// cancelled the list lets go of it, so later refreshes never touch it
// (AddressSanitizer watches).
TEST(TransferPanel, ACancelledDownloadLeavesTheSourceList)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	answers.SetAnswer(wxT("Cancel"), wxID_YES);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CDownloadListCtrl* list = DownloadList(window);
	CSourceListCtrl* sources = window->GetTransferPanel()->GetSourceList();
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkB, 0));
	});
	script.Add("rows", [&] { return list->GetItemCount() == 2; }, [&] {
		for (long row = 0; row < list->GetItemCount(); ++row) {
			list->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		}
	});
	script.Add("both shown", [&] { return sources->GetShownFiles().size() == 2; }, [&] {
		CPartFile* file = FileNamed(wxT("alpha.bin"));
		EXPECT_TRUE(file->AreSourcesShown());
		SelectOnly(list, file);
		list->RunCommand(6007);
		EXPECT_EQ(FileNamed(wxT("alpha.bin")), nullptr);
		ASSERT_EQ(sources->GetShownFiles().size(), 1u);
		EXPECT_EQ(sources->GetShownFiles()[0], FileNamed(wxT("beta.avi")));
		// The next refreshes of the list.
		list->ShowSourcesOfSelection();
		sources->RefreshSourceRows(12345, AVAILABLE_SOURCE);
		sources->ShowFilesClients({});
		EXPECT_FALSE(FileNamed(wxT("beta.avi"))->AreSourcesShown());
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// With "Auto-sort" on, the five-second turn of the main window puts the
// source list back in order after its rows' texts changed, and leaves the
// download list in order.
TEST(TransferPanel, TheListsAreSortedAgainOnTheTickWhenAutoSortIsOn)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	window->DeleteGuiTimer();
	CDownloadListCtrl* list = DownloadList(window);
	CSourceListCtrl* sources = window->GetTransferPanel()->GetSourceList();
	std::vector<CClientRef> clients;
	auto inOrder = [](CVeskListCtrl* rows) {
		for (long row = 0; row < rows->GetItemCount(); ++row) {
			if (!rows->IsRowInOrder(row)) {
				return false;
			}
		}
		return true;
	};
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkB, 0));
	});
	script.Add("rows", [&] { return list->GetItemCount() == 2; }, [&] {
		CPartFile* alpha = FileNamed(wxT("alpha.bin"));
		SelectOnly(list, alpha);
		list->ShowSourcesOfSelection();
		for (uint8_t code = 1; code <= 3; ++code) {
			uint8_t raw[CI2PAddress::RAW_SIZE] = {code, 0x5A};
			CI2PAddress destination;
			destination.SetRawDestination(raw);
			CClientRef client(new CPeerClient(destination, CI2PAddress(), alpha, 1));
			client->SetUserName(wxString::Format(wxT("user %u"), unsigned(code)));
			const int before = sources->GetItemCount();
			alpha->InsertSource(client);
			if (sources->GetItemCount() == before) {
				sources->InsertSourceRow(alpha, client, AVAILABLE_SOURCE);
			}
			clients.push_back(client);
		}
		list->SetSortOrder(0, 0);
		sources->SetSortOrder(0, 0);
		ASSERT_TRUE(inOrder(list));
		ASSERT_TRUE(inOrder(sources));
		// New texts out of order.
		alpha->SetFileName(CFilePath(wxT("zulu.bin")));
		clients[0]->SetUserName(wxT("zz last"));
		clients[2]->SetUserName(wxT("aa first"));
		ASSERT_FALSE(inOrder(sources));
		const bool autoSort = CPreferenceStore::AutoSortDownloads;
		CPreferenceStore::AutoSortDownloads = true;
		window->GetTransferPanel()->OnGuiTick();
		CPreferenceStore::AutoSortDownloads = autoSort;
		EXPECT_TRUE(inOrder(list));
		EXPECT_TRUE(inOrder(sources));
		sources->ShowFilesClients({});
		for (const CClientRef& client : clients) {
			client->ChangeRequestFile(nullptr);
			alpha->EraseSource(client);
		}
		clients.clear();
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// A download that completes: its row has no part number and no time
// remaining, its Speed cell is empty, and its bar turns one green.
TEST(TransferPanel, ACompletedDownloadsRowAndBar)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CDownloadListCtrl* list = DownloadList(window);
	CPartFile* file = nullptr;
	std::string last;
	auto barPixel = [&] {
		last = CellPixel(list, 6, 10);
		return last;
	};
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		window->Raise();
		ASSERT_TRUE(g_app->downloadQueue->AddLinkFromText(LinkA, 0));
	});
	script.Add("row", [&] { return list->GetItemCount() == 1; }, [&] {
		file = FileNamed(wxT("alpha.bin"));
		EXPECT_EQ(list->GetCellText(*file, 0), wxT("001"));
		EXPECT_FALSE(list->GetCellText(*file, 10).empty());
		window->Update();
	});
	script.Add("the bar on screen", [&] { return barPixel() != "255,255,255"; }, [&] {
		CPartFileTestAccess::SetStatusByte(*file, PS_COMPLETE);
		list->RefreshPartFile(file);
		EXPECT_TRUE(list->GetCellText(*file, 0).empty());
		EXPECT_TRUE(list->GetCellText(*file, 10).empty());
		EXPECT_TRUE(list->GetCellText(*file, 5).empty());
	});
	script.Add("green on the screen too", [&] {
		// A click on the list's empty part, then the screen's pixel.
		const wxRect area = list->GetMainWindow()->GetScreenRect();
		wxUIActionSimulator mouse;
		mouse.MouseMove(area.x + area.width / 2, area.y + area.height - 5);
		mouse.MouseClick();
		auto* rows = dynamic_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
		const wxRect line = rows->GetLineRect(0);
		int x = 4;
		for (int c = 0; c < 6; ++c) {
			x += list->GetColumnWidth(c);
		}
		const wxPoint onScreen = rows->ClientToScreen(wxPoint(x + 14, line.y + line.height / 2));
		const wxRect frame = window->GetScreenRect();
		last = PixelAt(TakeScreenshot(window), onScreen.x - frame.x, onScreen.y - frame.y);
		int red = 0;
		int green = 0;
		int blue = 0;
		return std::sscanf(last.c_str(), "%d,%d,%d", &red, &green, &blue) == 3 && red == 0 && blue == 0 && green > 150;
	}, [] {});
	script.Add("green", [&] {
		int red = 0;
		int green = 0;
		int blue = 0;
		return std::sscanf(barPixel().c_str(), "%d,%d,%d", &red, &green, &blue) == 3 && red == 0 && blue == 0
			&& green > 150;
	}, [&] {
		CPartFileTestAccess::SetStatusByte(*file, PS_EMPTY);
		window->Close(true);
	});
	if (!script.Run(20000)) {
		ADD_FAILURE() << "the bar's pixel: " << last;
		SaveScreenshot(TakeScreenshot(window), "transfer-completed-row-failed");
		window->Close(true);
		wxTheApp->MainLoop();
	}
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace

namespace {

// A stored position below the least one is raised to it; a source list
// stored as collapsed starts collapsed, and closing writes the position it
// had before collapsing; the button expands it again there.
TEST(TransferPanel, TheSplitterComesBackAsStoredAndTheSourceListCollapses)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf", "[GUI/TransferWnd]\nSplitter=40\nShowClientList=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	{
		GuiNode node;
		ASSERT_TRUE(node.Start());
		CdarnoDlg* window = node.Window();
		ASSERT_NE(window, nullptr);
		CTransferWnd* panel = window->GetTransferPanel();
		wxSplitterWindow* splitter = panel->GetSplitter();
		Script script;
		script.Add("restored", [&] { return window->IsShownOnScreen() && !panel->IsRestorePending(); }, [&] {
			EXPECT_FALSE(panel->GetSourceList()->IsShownFlag());
			EXPECT_EQ(panel->GetSavedSashPosition(), 90) << "40 is raised to 90";
			EXPECT_GT(splitter->GetSashPosition(), 90) << "collapsed: only the header row below";
			panel->ToggleSourceList();
			EXPECT_TRUE(panel->GetSourceList()->IsShownFlag());
			EXPECT_EQ(splitter->GetSashPosition(), 90);
			panel->ToggleSourceList();
			EXPECT_FALSE(panel->GetSourceList()->IsShownFlag());
			window->Close(true);
		});
		EXPECT_TRUE(script.Run());
		EXPECT_EQ(node.Exit(), 0);
	}
	const std::string config = ReadFile(home.ConfigDir() + "/tolvo.conf");
	EXPECT_NE(config.find("Splitter=90"), std::string::npos) << config;
	EXPECT_NE(config.find("ShowClientList=0"), std::string::npos) << config;
}

} // namespace
