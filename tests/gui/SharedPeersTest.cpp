// The peer list of the shared files panel over the real core: the clients
// that asked for the selected files, one row per client and file, with the
// parts each has drawn as a bar; "Active uploads only" lists the clients in
// upload slots. First with clients the core records by hand, then with a
// node process that downloads a file of this window's node through the SAM
// bridge emulator.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "base/Preferences.h"
#include "files/KnownFile.h"
#include "gui/SharedFilesWnd.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/SharedChatLayouts.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"
#include "support/Destinations.h"
#include "support/NodeProcess.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <wx/dcmemory.h>
#include <wx/stattext.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;
using Row = CGenericClientListCtrl::ClientRow;

const wxString FirstRunTitle = wxT("Info");

const Row* RowAt(CSharedFilePeersListCtrl* list, long index)
{
	return reinterpret_cast<const Row*>(list->GetItemData(index));
}

// The row as the list draws it, into a bitmap of the row's size.
wxBitmap DrawnRow(CSharedFilePeersListCtrl* list, long row)
{
	auto* rows = dynamic_cast<VeskExtern::wxListMainWindow*>(list->GetMainWindow());
	const wxRect line = rows->GetLineRect(row);
	wxBitmap bitmap(line.width, line.height, 24);
	{
		wxMemoryDC dc(bitmap);
		dc.SetFont(rows->GetFont());
		dc.SetBackground(*wxWHITE_BRUSH);
		dc.Clear();
		const wxRect rect(0, 0, line.width, line.height);
		list->OnDrawItem(row, &dc, rect, rect, false);
	}
	return bitmap;
}

// Where the "Available Parts" cell (column 5) starts in a drawn row.
int PartsCellX(CSharedFilePeersListCtrl* list)
{
	int x = 2;
	for (int column = 0; column < 5; ++column) {
		x += list->GetColumnWidth(column);
	}
	return x;
}

// Clients the core records by hand (no peer behind them): a row per client
// and file, the upload-slot record counted only while it is shown, and the
// parts bar flat and in 3D.
TEST(SharedPeers, RowsFollowTheCoreAndTheBarShowsThePartsOfEachPeer)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	const std::string incoming = home.ConfigDir() + "/Incoming";
	::mkdir(incoming.c_str(), 0700);
	WriteTestFile(incoming + "/one.bin", 2 * 9728000 + 500, 3);
	WriteTestFile(incoming + "/two.bin", 1000, 4);
	WriteFile(home.ConfigDir() + "/tolvo.conf", "[Pexil]\nAutoconnect=0\nConfirmExit=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CSharedFilesWnd* panel = window->GetSharedFilesPanel();
	CSharedFilesCtrl* shared = panel->GetSharedList();
	CSharedFilePeersListCtrl* peers = panel->GetPeerList();
	ASSERT_NE(peers, nullptr);
	const uint8_t savedDepth = CPreferenceStore::Depth3D;
	CClientRef first(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 1));
	CClientRef second(new CPeerClient(CI2PAddress(), CI2PAddress(), nullptr, 1));
	first->SetUserName(wxT("first"));
	second->SetUserName(wxT("second"));
	CKnownFile* one = nullptr;
	CKnownFile* two = nullptr;

	Script script;
	script.Add("shared files panel shown", [&] { window->SetActivePanel(panel, PANEL_SHARED); });
	script.Add("both files listed", [&] { return shared->GetItemCount() == 2; }, [&] {
		for (long row = 0; row < 2; ++row) {
			CKnownFile* file = shared->GetFileAt(row);
			(file->GetFileName().GetPrintableName() == wxT("one.bin") ? one : two) = file;
		}
		ASSERT_NE(one, nullptr);
		ASSERT_NE(two, nullptr);
		EXPECT_EQ(peers->GetColumnCount(), 12);
		EXPECT_EQ(peers->GetListKind(), PANEL_SHARED);

		// "Selected files" with file one selected: its peers only.
		panel->SetClientShowMode(1);
		shared->SetItemState(shared->FindFileRow(one), wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		panel->RefreshSelectionStats();
		EXPECT_TRUE(one->ArePeersShown());
		EXPECT_FALSE(two->ArePeersShown());
		first->SelectUploadFile(one);
		second->SelectUploadFile(two);
		ASSERT_EQ(peers->GetItemCount(), 1);
		const Row* row = RowAt(peers, 0);
		EXPECT_EQ(row->client.Get(), first.Get());
		EXPECT_EQ(peers->GetCellText(*row, 12), wxT("one.bin"));
		EXPECT_EQ(peers->GetCellText(*row, 8), wxT("None"));

		// The client takes an upload slot: the queue's record of the slot
		// holders is not shown, so its row stays a row of a client that
		// asked for this file.
		CKnownFile* slots = g_app->uploadQueue->GetSlotFile();
		ASSERT_NE(slots, nullptr);
		first->SetUploadState(US_UPLOADING);
		slots->AddUploadingClient(first);
		ASSERT_EQ(peers->GetItemCount(), 1);
		EXPECT_NE(RowAt(peers, 0)->type, A4AF_SOURCE);
		EXPECT_EQ(peers->GetCellText(*RowAt(peers, 0), 8), wxT("Uploading"));

		// "All files": a row for each file's client.
		panel->SetClientShowMode(0);
		EXPECT_EQ(peers->GetItemCount(), 2);
		EXPECT_EQ(peers->GetRowTotal(), 2);
		EXPECT_TRUE(two->ArePeersShown());

		// "Active uploads only": the slot holder, under the slot record.
		panel->SetClientShowMode(2);
		ASSERT_EQ(peers->GetItemCount(), 1);
		EXPECT_EQ(RowAt(peers, 0)->file, slots);
		EXPECT_EQ(RowAt(peers, 0)->client.Get(), first.Get());
		EXPECT_TRUE(slots->ArePeersShown());
		EXPECT_FALSE(one->ArePeersShown());
		EXPECT_FALSE(two->ArePeersShown());
		wxStaticText* requested = dynamic_cast<wxStaticText*>(panel->FindWindow(ID_SHARED_REQUESTED));
		ASSERT_NE(requested, nullptr);
		EXPECT_EQ(requested->GetLabel(), wxT("- / -"));
		slots->AddUploadingClient(second);
		EXPECT_EQ(peers->GetItemCount(), 2);
		slots->RemoveUploadingClient(second);
		slots->RemoveUploadingClient(first);
		EXPECT_EQ(peers->GetItemCount(), 0);
		EXPECT_EQ(peers->GetRowTotal(), 0);

		// Back to file one: the client's parts as it told them, part 0
		// and 2 of three.
		panel->SetClientShowMode(1);
		ASSERT_EQ(peers->GetItemCount(), 1);
		CBitArray parts(3);
		parts.Set(0);
		parts.Set(2);
		first->SetUploadPartStatus(parts);
		peers->SetColumnWidth(5, 150);
		const int x = PartsCellX(peers);
		// Each part is a third of the 146 pixels of the cell.
		const int partX[3] = {x + 20, x + 73, x + 126};

		CPreferenceStore::Depth3D = 0;
		wxBitmap drawn = DrawnRow(peers, 0);
		const int middle = drawn.GetHeight() / 2;
		EXPECT_EQ(PixelAt(drawn, partX[0], middle), "0,0,0");
		EXPECT_EQ(PixelAt(drawn, partX[1], middle), "224,224,224");
		EXPECT_EQ(PixelAt(drawn, partX[2], middle), "0,0,0");
		// Flat: no outline.
		EXPECT_EQ(PixelAt(drawn, partX[1], 1), "224,224,224");

		// 3D at the deepest shading: an outline one pixel inside the cell,
		// the colours unchanged in the middle row of the bar.
		CPreferenceStore::Depth3D = 5;
		drawn = DrawnRow(peers, 0);
		const int top = 1;
		const int barHeight = drawn.GetHeight() - 4;
		const int barMiddle = top + 1 + (barHeight + 1) / 2 - 1;
		EXPECT_EQ(PixelAt(drawn, partX[1], top), "0,0,0");
		EXPECT_EQ(PixelAt(drawn, x, middle), "0,0,0");
		EXPECT_EQ(PixelAt(drawn, partX[0], barMiddle), "104,104,104");
		EXPECT_EQ(PixelAt(drawn, partX[1], barMiddle), "240,240,240");

		// A client without a part status draws no bar.
		first->SetUploadPartStatus(CBitArray());
		drawn = DrawnRow(peers, 0);
		EXPECT_EQ(PixelAt(drawn, partX[1], middle), PixelAt(drawn, partX[1], 0)) << "the row's ground";
		first->SetUploadPartStatus(parts);
		CPreferenceStore::Depth3D = savedDepth;
		peers->Refresh();
		window->Raise();
		window->Update();
	});
	script.Add("screenshot", [&] {
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "shared-peers-parts");
		EXPECT_GT(shot.GetWidth(), 0);
		// A client that goes leaves no row behind.
		first->SetUploadState(US_NONE);
		first->SelectUploadFile(nullptr);
		second->SelectUploadFile(nullptr);
		EXPECT_EQ(peers->GetItemCount(), 0);
		EXPECT_EQ(peers->GetRowTotal(), 0);
		window->Close(true);
	});
	EXPECT_TRUE(script.Run(120000));
	CPreferenceStore::Depth3D = savedDepth;
	first = CClientRef();
	second = CClientRef();
	EXPECT_EQ(node.Exit(), 0);
}

// Node B (this window) shares a file; node A, a node process, downloads it
// from B's destination. While B uploads to A, A is listed under the
// selected file and under "Active uploads only".
TEST(SharedPeersRoad, APeerDownloadingTheSelectedFileIsListedWithItsSlot)
{
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	const std::vector<tolvo_test::DestinationPair> pairs = tolvo_test::LoadDestinations();
	ASSERT_GE(pairs.size(), 2u);
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	const std::string incoming = home.ConfigDir() + "/Incoming";
	::mkdir(incoming.c_str(), 0700);
	const std::string name = "peer-road.bin";
	const size_t size = 9728000 + 2000000;
	WriteTestFile(incoming + "/" + name, size, 7);
	// A slow upload keeps A in its slot while the list is looked at.
	WriteFile(home.ConfigDir() + "/tolvo.conf", I2PLines(bridge.Port()) + "tcpPrivKey=" + pairs[0].priv
			+ "\n[Pexil]\nAutoconnect=0\nConnectToKad=0\nConfirmExit=0\nNick=bobby\nMaxUpload=100\n");
	const std::string dirA = home.Path() + "/a";
	::mkdir(dirA.c_str(), 0700);
	WriteFile(dirA + "/tolvo.conf", I2PLines(bridge.Port()) + "tcpPrivKey=" + pairs[1].priv
			+ "\n[Pexil]\nAutoconnect=0\nConnectToKad=0\nNick=alice\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CSharedFilesWnd* panel = window->GetSharedFilesPanel();
	CSharedFilesCtrl* shared = panel->GetSharedList();
	CSharedFilePeersListCtrl* peers = panel->GetPeerList();
	std::unique_ptr<tolvo_test::NodeProcess> a;
	CKnownFile* file = nullptr;
	auto aUploading = [&] {
		if (peers->GetItemCount() != 1) {
			return false;
		}
		const Row* row = RowAt(peers, 0);
		return row && peers->GetCellText(*row, 0) == wxT("alice") && peers->GetCellText(*row, 8) == wxT("Uploading");
	};

	Script script;
	script.Add("network ready, the file listed", [&] {
		return window->IsShownOnScreen() && g_app->networkReady && shared->GetItemCount() == 1;
	}, [&] {
		window->SetActivePanel(panel, PANEL_SHARED);
		file = shared->GetFileAt(0);
		panel->SetClientShowMode(1);
		shared->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		panel->RefreshSelectionStats();
		EXPECT_TRUE(file->ArePeersShown());
		EXPECT_EQ(peers->GetItemCount(), 0);
		// A gets the link with B as its source, and starts without a
		// window.
		const std::string link = "ed2k://|file|" + name + "|" + std::to_string(size) + "|"
			+ std::string(file->GetFileHash().Encode().ToUTF8()) + "|/|sources," + pairs[0].pub + "|/\n";
		WriteFile(dirA + "/ED2KLinks", link);
		const char* display = std::getenv("DISPLAY");
		const std::string kept = display ? display : "";
		::unsetenv("DISPLAY");
		a.reset(new tolvo_test::NodeProcess(TOLVO_BINARY, dirA, {}, std::chrono::seconds(120)));
		if (display) {
			::setenv("DISPLAY", kept.c_str(), 1);
		}
	});
	script.Add("A listed under the file, in its slot", aUploading, [&] {
		const Row* row = RowAt(peers, 0);
		EXPECT_EQ(row->file, file);
		// Its slot is no other file's.
		EXPECT_NE(row->type, A4AF_SOURCE);
		EXPECT_EQ(peers->GetCellText(*row, 12), wxString::FromUTF8(name.c_str()));
		EXPECT_EQ(peers->GetRowTotal(), 1);
		// A has told which parts it has: none yet of the two.
		EXPECT_EQ(row->client->GetUploadPartStatus().GetSize(), 2u);
		// Its bar: both parts in the colour of a part it lacks.
		const wxBitmap drawn = DrawnRow(peers, 0);
		const int x = PartsCellX(peers);
		const int third = (peers->GetColumnWidth(5) - 4) / 3;
		if (CPreferenceStore::Depth3D != 0) {
			const int barMiddle = 2 + (drawn.GetHeight() - 4 + 1) / 2 - 1;
			EXPECT_EQ(PixelAt(drawn, x + third, barMiddle), "240,240,240");
			EXPECT_EQ(PixelAt(drawn, x + 2 * third, barMiddle), "240,240,240");
			EXPECT_EQ(PixelAt(drawn, x, barMiddle), "0,0,0");
		} else {
			EXPECT_EQ(PixelAt(drawn, x + third, drawn.GetHeight() / 2), "224,224,224");
		}
		peers->Refresh();
		window->Raise();
		window->Update();
	});
	script.Add("screenshot of the selected file's peer", [&] {
		SaveScreenshot(TakeScreenshot(window), "shared-peers-selected");
		panel->SetClientShowMode(2);
	});
	script.Add("A under the active uploads", aUploading, [&] {
		EXPECT_EQ(RowAt(peers, 0)->file, g_app->uploadQueue->GetSlotFile());
		EXPECT_FALSE(file->ArePeersShown());
		peers->Refresh();
		window->Update();
	});
	script.Add("screenshot of the active uploads", [&] {
		SaveScreenshot(TakeScreenshot(window), "shared-peers-active-uploads");
		// Nothing selected in "Selected files": nobody listed.
		panel->SetClientShowMode(1);
		shared->SetItemState(0, 0, wxLIST_STATE_SELECTED);
		panel->RefreshSelectionStats();
		EXPECT_EQ(peers->GetItemCount(), 0);
		EXPECT_EQ(peers->GetRowTotal(), 0);
		EXPECT_FALSE(g_app->uploadQueue->GetSlotFile()->ArePeersShown());
		window->Close(true);
	});
	EXPECT_TRUE(script.Run(180000)) << (a ? a->Log() : std::string());
	EXPECT_EQ(node.Exit(), 0);
	if (a) {
		EXPECT_EQ(a->Stop(), 0) << a->Output();
	}
	bridge.Stop();
}

} // namespace
