// The road of a download as the user sees it: node A (the program in its
// own process) shares a 20 MB file; node B, with its window open, gets A's
// link in the link field and commits it. The row appears with its bar and
// the tab count, the source list shows A with its state while the file
// comes, and when the file is in B's Incoming, byte for byte, the bar is
// complete and the row says so. Both nodes talk through the SAM bridge
// emulator.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "gui/DownloadListCtrl.h"
#include "gui/SourceListCtrl.h"
#include "gui/TransferWnd.h"
#include "gui/VeskNotebook.h"
#include "gui/darnoDlg.h"
#include "support/Destinations.h"
#include "support/NodeProcess.h"
#include "support/SamEmulator.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/dcmemory.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using namespace tolvo_gui_test;

const std::chrono::seconds Patience(240);

std::string Output(const std::string& command)
{
	std::string text;
	if (FILE* run = ::popen(command.c_str(), "r")) {
		char buffer[512];
		while (std::fgets(buffer, sizeof(buffer), run)) {
			text += buffer;
		}
		::pclose(run);
	}
	return text;
}

off_t SizeOf(const std::string& path)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool SameBytes(const std::string& a, const std::string& b)
{
	return std::system(("cmp -s '" + a + "' '" + b + "'").c_str()) == 0;
}

void ClickOn(wxWindow* control)
{
	const wxRect rect = control->GetScreenRect();
	wxUIActionSimulator mouse;
	mouse.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
	mouse.MouseClick();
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

TEST(TransferRoad, ALinkCommittedInTheWindowArrivesWithItsRowBarAndSources)
{
	if (std::system("command -v rhash >/dev/null 2>&1") != 0 || std::system("command -v cmp >/dev/null 2>&1") != 0) {
		GTEST_SKIP() << "rhash and cmp are needed to check the transferred file";
	}
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 1u);
	tolvo_test::TempDir dir;
	const std::string dirA = dir.Path() + "/a";
	const std::string shared = dir.Path() + "/shared";
	::mkdir(dirA.c_str(), 0700);
	::mkdir(shared.c_str(), 0700);
	WriteFile(dirA + "/tolvo.conf", I2PLines(bridge.Port()) + "tcpPrivKey=" + pairs[0].priv
			+ "\n[Pexil]\nAutoconnect=0\nNick=alice\nMaxUpload=0\n");
	WriteFile(dirA + "/shareddir.dat", shared + "\n");
	const std::string name = "road-20MB.bin";
	const std::string source = shared + "/" + name;
	{
		std::mt19937 random(20);
		std::string bytes(20 * 1024 * 1024, '\0');
		for (char& c : bytes) {
			c = static_cast<char>(random() & 0xFF);
		}
		WriteFile(source, bytes);
	}
	const std::string hashLine = Output("rhash --ed2k --simple '" + source + "'");
	std::string hash = hashLine.substr(0, hashLine.find(' '));
	for (char& c : hash) {
		c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
	}
	ASSERT_EQ(hash.size(), 32u) << hashLine;

	// A runs without a window.
	std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
	::unsetenv("DISPLAY");
	tolvo_test::NodeProcess a(TOLVO_BINARY, dirA, {}, Patience);
	::setenv("DISPLAY", display.c_str(), 1);
	ASSERT_TRUE(a.WaitForLog("Connection to the underlying I2P network successful")) << a.Log() << a.Output();
	ASSERT_TRUE(tolvo_test::WaitFor([&] { return ReadFile(dirA + "/known.met").find(name) != std::string::npos; },
		Patience)) << a.Log();

	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf",
		I2PLines(bridge.Port()) + "[Pexil]\nAutoconnect=0\nConnectToKad=0\nNick=bobby\n");
	DialogAnswers answers;
	answers.SetAnswer(wxT("Info"), wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	window->ShowFastLinks(true);
	CTransferWnd* panel = window->GetTransferPanel();
	CDownloadListCtrl* list = panel->GetDownloadList();
	CSourceListCtrl* sources = panel->GetSourceList();
	wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(wxWindow::FindWindowByName(wxT("FastEd2kLinks"), window));
	ASSERT_NE(field, nullptr);
	const std::string link = "ed2k://|file|" + name + "|" + std::to_string(20 * 1024 * 1024) + "|" + hash
		+ "|/|sources," + pairs[0].pub + "|/";
	const std::string got = home.ConfigDir() + "/Incoming/" + name;
	CPartFile* file = nullptr;
	std::string lastPixel;

	Script script;
	script.Add("window on screen, network ready", [&] { return window->IsShownOnScreen() && g_app->networkReady; },
		[&] {
			window->Raise();
			field->ChangeValue(wxString::FromUTF8(link.c_str()));
			ClickOn(window->FindWindow(10000));
		});
	script.Add("the row", [&] { return list->GetItemCount() == 1; }, [&] {
		file = g_app->downloadQueue->GetFileByIndex(0);
		ASSERT_NE(file, nullptr);
		EXPECT_EQ(list->GetCellText(*file, 1), wxString::FromUTF8(name.c_str()));
		EXPECT_EQ(list->GetCellText(*file, 2), wxT("20.00 MB"));
		EXPECT_TRUE(field->GetValue().empty());
		panel->RefreshCategoryTitle(-1);
		const wxString title = panel->GetCategoryNotebook()->GetPageText(0);
		EXPECT_TRUE(title == wxT("all (0/1)") || title == wxT("all (1/1)")) << title;
		list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
	});
	script.Add("A in the source list, the file coming", [&] {
		if (sources->GetItemCount() < 1 || !file || file->GetCompletedSize() == 0 || file->IsComplete()) {
			return false;
		}
		const auto* row = reinterpret_cast<CGenericClientListCtrl::ClientRow*>(sources->GetItemData(0));
		return row && sources->GetCellText(*row, 0) == wxT("alice");
	}, [&] {
		const auto* row = reinterpret_cast<CGenericClientListCtrl::ClientRow*>(sources->GetItemData(0));
		EXPECT_EQ(sources->GetCellText(*row, 11), wxString::FromUTF8(name.c_str()));
		EXPECT_FALSE(sources->GetCellText(*row, 9).empty());
		EXPECT_EQ(sources->GetRowTotal(), 1);
		EXPECT_TRUE(file->AreSourcesShown());
		// Data came in: "Last Reception" has a time.
		EXPECT_NE(file->GetLastReception(), 0);
		EXPECT_NE(list->GetCellText(*file, 12), wxT("Unknown"));
		list->RefreshPartFile(file);
		window->Update();
	});
	script.Add("screenshot of the running transfer", [&] {
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "transfer-running");
		EXPECT_EQ(shot.GetWidth(), window->GetScreenRect().width);
		// The row's bar: its black outline, and the file's colours inside.
		EXPECT_EQ(CellPixel(list, 6, 0), "0,0,0");
		EXPECT_NE(CellPixel(list, 6, 10), "255,255,255");
	});
	script.Add("the file in Incoming", [&] {
		return file->IsComplete() && SizeOf(got) == 20 * 1024 * 1024;
	}, [&] {
		EXPECT_TRUE(SameBytes(got, source));
		EXPECT_EQ(list->GetCellText(*file, 9), wxT("Complete"));
		EXPECT_TRUE(list->GetCellText(*file, 0).empty());
		list->RefreshPartFile(file);
		window->Update();
	});
	script.Add("screenshot of the completed row", [&] {
		// The complete colour, shaded by the row of the 3D bar.
		int red = 0;
		int green = 0;
		int blue = 0;
		const std::string pixel = CellPixel(list, 6, 10);
		lastPixel = pixel;
		return std::sscanf(pixel.c_str(), "%d,%d,%d", &red, &green, &blue) == 3 && red == 0 && blue == 0 && green > 150;
	}, [&] {
		SaveScreenshot(TakeScreenshot(window), "transfer-complete");
		window->Close(true);
	});
	EXPECT_TRUE(script.Run(200000)) << "the bar's pixel: " << lastPixel;
	EXPECT_EQ(node.Exit(), 0);
	EXPECT_EQ(a.Stop(), 0) << a.Output();
}

} // namespace
