// The main window's status area over the real core: the log view fed by the
// core's logger, the status line, the rates, the connection state with the
// connect tool (driven by the core talking to the SAM bridge emulator), and
// the link field whose links become downloads.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "app/StatClock.h"
#include "app/Statistics.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "gui/GuiApp.h"
#include "gui/ServerWnd.h"
#include "gui/darnoDlg.h"
#include "support/SamEmulator.h"

#include <gtest/gtest.h>

#include <wx/arrstr.h>
#include <wx/button.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toolbar.h>
#include <wx/stopwatch.h>
#include <wx/tooltip.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");

template <typename T>
T* Named(wxWindow* window, const wxString& name)
{
	return dynamic_cast<T*>(wxWindow::FindWindowByName(name, window));
}

wxTextCtrl* LogView(CdarnoDlg* window)
{
	return dynamic_cast<wxTextCtrl*>(window->GetServerPanel()->FindWindow(CServerWnd::ID_LOGVIEW));
}

// A real click in the middle of the control.
void ClickOn(wxWindow* control)
{
	const wxRect rect = control->GetScreenRect();
	wxUIActionSimulator mouse;
	mouse.MouseMove(rect.x + rect.width / 2, rect.y + rect.height / 2);
	mouse.MouseClick();
}

// The pixel of the shot at the point of the control (x, y inside it).
std::string PixelOf(const wxBitmap& shot, CdarnoDlg* window, wxWindow* control, int x, int y)
{
	const wxRect frame = window->GetScreenRect();
	const wxRect rect = control->GetScreenRect();
	return PixelAt(shot, rect.x - frame.x + x, rect.y - frame.y + y);
}

// The display shows the label's whole text: the native label (the
// toolkit's widget of a static text is the label itself) holds it and was
// given at least the text's width. GTK's calls are looked up in the
// process, which the toolkit has loaded them into.
bool TextShownToItsEnd(wxStaticText* label)
{
	typedef int (*WidthCall)(void*);
	typedef const char* (*TextCall)(void*);
	static const WidthCall allocatedWidth
		= reinterpret_cast<WidthCall>(::dlsym(RTLD_DEFAULT, "gtk_widget_get_allocated_width"));
	static const TextCall labelText = reinterpret_cast<TextCall>(::dlsym(RTLD_DEFAULT, "gtk_label_get_text"));
	EXPECT_TRUE(allocatedWidth && labelText);
	if (!allocatedWidth || !labelText) {
		return true;
	}
	void* native = label->GetHandle();
	return wxString::FromUTF8(labelText(native)) == label->GetLabelText()
		&& allocatedWidth(native) >= label->GetTextExtent(label->GetLabelText()).x;
}

// The window has reached the screen: the display shows the status-text
// button's red-brown mark. A busy machine shows a window some frames after
// the toolkit calls it shown, so a screenshot waits for this.
bool StatusButtonPainted(CdarnoDlg* window)
{
	// The display takes a new label size at its next frame, after the
	// label already shows its new text: until then the text looks cut.
	for (const wxChar* name : {wxT("userLabel"), wxT("speedLabel"), wxT("connLabel")}) {
		wxStaticText* label = Named<wxStaticText>(window, name);
		if (label != nullptr && !TextShownToItsEnd(label)) {
			return false;
		}
	}
	wxWindow* button = window->FindWindow(10001);
	if (button == nullptr || !button->IsShownOnScreen()) {
		return false;
	}
	// Only the button is read from the display, and at most four times a
	// second: reading the whole window at every turn of a busy machine's
	// loop leaves the toolkit no time to paint it.
	static wxStopWatch sinceLastLook;
	static bool looked = false;
	if (looked && sinceLastLook.Time() < 250) {
		return false;
	}
	looked = true;
	sinceLastLook.Start();
	return PixelAt(TakeScreenshot(button), button->GetSize().x / 2, button->GetSize().y / 2) == "200,60,50";
}

void ExpectShotOfTheWindow(const wxBitmap& shot, CdarnoDlg* window)
{
	const wxRect frame = window->GetScreenRect();
	EXPECT_EQ(shot.GetWidth(), frame.width);
	EXPECT_EQ(shot.GetHeight(), frame.height);
}

void PressTool(CdarnoDlg* window, int id)
{
	wxToolBar* bar = window->GetToolBar();
	wxCommandEvent event(wxEVT_TOOL, id);
	event.SetEventObject(bar);
	bar->HandleWindowEvent(event);
}

// An ed2k file link typed into the link field and committed with a click
// on "Commit" becomes a download of the core: its state file appears in
// the temporary folder, and the field is empty again.
TEST(StatusDisplays, ALinkTypedIntoTheLinkFieldAndCommittedBecomesADownload)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	window->ShowFastLinks(true);
	wxTextCtrl* field = Named<wxTextCtrl>(window, wxT("FastEd2kLinks"));
	wxWindow* commit = window->FindWindow(10000);
	ASSERT_NE(field, nullptr);
	ASSERT_NE(commit, nullptr);
	const std::string temp = home.ConfigDir() + "/Temp";
	const wxString link = wxT("ed2k://|file|road-file.bin|1048576|0123456789ABCDEF0123456789ABCDEF|/");

	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen() && field->IsShownOnScreen(); }, [&] {
		window->Raise();
		field->SetFocus();
	});
	script.Add("field focused", [&] { return wxWindow::FindFocus() == field; }, [&] {
		wxUIActionSimulator keys;
		keys.Text(link.utf8_str());
	});
	script.Add("link typed", [&] { return field->GetValue() == link; }, [&] {
		EXPECT_TRUE(FilesEndingIn(temp, ".part.met").empty());
		ClickOn(commit);
	});
	script.Add("state file in Temp", [&] { return !FilesEndingIn(temp, ".part.met").empty() && StatusButtonPainted(window); }, [&] {
		EXPECT_EQ(FilesEndingIn(temp, ".part.met").size(), 1u);
		ASSERT_EQ(g_app->downloadQueue->GetFileCount(), 1u);
		const CPartFile* file = g_app->downloadQueue->GetFileByIndex(0);
		EXPECT_EQ(file->GetFileName().GetPrintableName(), wxT("road-file.bin"));
		EXPECT_EQ(file->GetFileSize(), 1048576u);
		EXPECT_TRUE(field->GetValue().empty());
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "status-commit-link");
		ExpectShotOfTheWindow(shot, window);
		// The status-text button shows its red-brown mark.
		wxWindow* statusButton = window->FindWindow(10001);
		EXPECT_EQ(PixelOf(shot, window, statusButton, statusButton->GetSize().x / 2, statusButton->GetSize().y / 2),
			"200,60,50");
	});
	script.Add("blank lines and a bad link", [&] {
		// Blank lines are skipped, a bad line is reported by the queue and
		// keeps the next one from nothing.
		field->ChangeValue(wxT("  \n\nnot-a-link\n  ed2k://|file|second.bin|2048|00112233445566778899AABBCCDDEEFF|/  \n"));
		window->CommitFastLinks();
		EXPECT_TRUE(field->GetValue().empty());
		EXPECT_EQ(g_app->downloadQueue->GetFileCount(), 2u);
		EXPECT_EQ(FilesEndingIn(temp, ".part.met").size(), 2u);
		EXPECT_TRUE(LogView(window)->GetValue().Contains(wxT("Unknown protocol of link: not-a-link")));
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// A critical line is shown as it was written: its "&" stays a character
// (no mnemonic), the status line holds its first line, the tool tip and the
// pop-up all of its lines; a peer's text in it stays as the core escaped
// it. A normal line leaves the status line alone. Critical lines are bold
// in the log view, normal ones are not.
TEST(StatusDisplays, ACriticalLineWithAnAmpersandAndSeveralLinesIsShownAsWritten)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	answers.SetAnswer(wxT("Status text"), wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	window->DeleteGuiTimer();
	wxStaticText* label = Named<wxStaticText>(window, wxT("infoLabel"));
	ASSERT_NE(label, nullptr);
	wxTextCtrl* view = LogView(window);
	ASSERT_NE(view, nullptr);

	// A peer's name with a control character, escaped by the core.
	const wxString peer = ShowControlCharacters(wxT("Tom & Jerry\x01"));
	const wxString first = wxT("Peer ") + peer + wxT(" says & means:");
	const wxString whole = first + wxT("\nsecond line\nthird & last line");
	AddLogLineC(whole);

	// The logger writes each of the three lines with its stamp; together
	// they are the status text.
	const wxString status = window->GetStatusText();
	const wxArrayString lines = wxSplit(status, wxT('\n'), 0);
	ASSERT_EQ(lines.size(), 3u) << status;
	EXPECT_TRUE(lines[0].EndsWith(first)) << status;
	EXPECT_TRUE(lines[1].EndsWith(wxT(": second line"))) << status;
	EXPECT_TRUE(lines[2].EndsWith(wxT(": third & last line"))) << status;
	EXPECT_FALSE(status.Contains(wxT("&&")));
	EXPECT_FALSE(status.Contains(wxT("\x01")));
	EXPECT_EQ(label->GetLabelText(), lines[0]);
	// The label's own text holds the "&" doubled, so none is a mnemonic.
	EXPECT_TRUE(label->GetLabel().Contains(wxT("Tom && Jerry"))) << label->GetLabel();
	ASSERT_NE(label->GetToolTip(), nullptr);
	EXPECT_EQ(label->GetToolTip()->GetTip(), status);
	// The log view shows the lines as the log file has them.
	const long at = view->GetValue().Find(first + wxT("\n"));
	ASSERT_NE(at, wxNOT_FOUND) << view->GetValue();
	EXPECT_TRUE(view->GetValue().Contains(wxT(": second line\n")));
	EXPECT_TRUE(view->GetValue().Contains(wxT(": third & last line\n")));
	// A second critical text starts a status text of its own.
	AddLogLineC(wxT("next & only"));
	EXPECT_TRUE(window->GetStatusText().EndsWith(wxT(": next & only"))) << window->GetStatusText();
	EXPECT_FALSE(window->GetStatusText().Contains(wxT("\n")));
	AddLogLineC(whole);
	EXPECT_EQ(wxSplit(window->GetStatusText(), wxT('\n'), 0).size(), 3u);
	wxTextAttr style;
	ASSERT_TRUE(view->GetStyle(at + 2, style));
	EXPECT_EQ(style.GetFontWeight(), wxFONTWEIGHT_BOLD);

	AddLogLineN(wxT("just a note"));
	EXPECT_TRUE(label->GetLabelText().EndsWith(first));
	const long noteAt = view->GetValue().Find(wxT("just a note"));
	ASSERT_NE(noteAt, wxNOT_FOUND);
	ASSERT_TRUE(view->GetStyle(noteAt + 2, style));
	EXPECT_EQ(style.GetFontWeight(), wxFONTWEIGHT_NORMAL);

	wxWindow* statusButton = window->FindWindow(10001);
	ASSERT_NE(statusButton, nullptr);
	Script script;
	script.Add("window on screen", [&] { return StatusButtonPainted(window); }, [&] {
		window->Raise();
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "status-critical-line");
		ExpectShotOfTheWindow(shot, window);
		EXPECT_EQ(PixelOf(shot, window, statusButton, statusButton->GetSize().x / 2, statusButton->GetSize().y / 2),
			"200,60,50");
		ClickOn(statusButton);
	});
	script.Add("pop-up shown", [&] { return answers.Count(wxT("Status text")) == 1; }, [&] {
		// The pop-up holds every line, each "&" once.
		EXPECT_EQ(answers.Messages().back(), window->GetStatusText());
		EXPECT_TRUE(answers.Messages().back().EndsWith(wxT(": third & last line")));
		// Clearing the log empties the status line too.
		window->ClearLogControl(CServerWnd::ID_LOGVIEW);
		EXPECT_TRUE(view->GetValue().empty());
		EXPECT_TRUE(label->GetLabelText().empty());
		EXPECT_TRUE(window->GetStatusText().empty());
		// No server message view exists: a message goes nowhere, quietly.
		window->AppendServerMessage(wxT("welcome"));
		window->ClearLogControl(10243);
		EXPECT_TRUE(view->GetValue().empty());
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	// Nothing shown to pop up: no second box.
	EXPECT_EQ(answers.Count(wxT("Status text")), 1u);
	EXPECT_EQ(node.Exit(), 0);
}

// The log view keeps its last LogViewMaxLines lines.
TEST(StatusDisplays, TheLogViewKeepsItsLastLinesWithinItsBound)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	window->DeleteGuiTimer();
	wxTextCtrl* view = LogView(window);
	ASSERT_NE(view, nullptr);
	// Below the bound nothing is taken off.
	const long before = view->GetNumberOfLines();
	AddLogLineN(wxT("one more"));
	EXPECT_EQ(view->GetNumberOfLines(), before + 1);
	EXPECT_TRUE(view->GetValue().Contains(wxT("This is Tolvo")));

	const long extra = 10;
	for (long index = 0; index < LogViewMaxLines + extra; ++index) {
		AddLogLineN(wxString::Format(wxT("bound line %ld"), index));
	}
	// The last line of the control is the empty one after the last feed.
	EXPECT_EQ(view->GetNumberOfLines() - 1, LogViewMaxLines);
	EXPECT_TRUE(view->GetLineText(0).EndsWith(wxString::Format(wxT("bound line %ld"), extra))) << view->GetLineText(0);
	EXPECT_TRUE(view->GetLineText(LogViewMaxLines - 1)
					.EndsWith(wxString::Format(wxT("bound line %ld"), LogViewMaxLines + extra - 1)));
	EXPECT_FALSE(view->GetValue().Contains(wxT("This is Tolvo")));
	// A critical line of three lines counts three.
	AddLogLineC(wxT("a\nb\nc"));
	EXPECT_EQ(view->GetNumberOfLines() - 1, LogViewMaxLines);
	EXPECT_TRUE(view->GetLineText(0).EndsWith(wxString::Format(wxT("bound line %ld"), extra + 3)));

	Script script;
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

TEST(StatusDisplays, TheTrayRateLevel)
{
	struct Case {
		float down;
		uint32_t capacity;
		int level;
	};
	const Case cases[] = {
		{0.0f, 0, 0},
		// No capacity: an empty bar, never an infinite percentage.
		{5.0f, 0, 0},
		{1e30f, 0, 0},
		{5.0f, 10, 50},
		{5.01f, 10, 51},
		{0.01f, 100, 1},
		{10.0f, 10, 100},
		{50.0f, 10, 100},
	};
	for (const Case& each : cases) {
		EXPECT_EQ(TrayRateLevel(each.down, each.capacity), each.level) << each.down << " / " << each.capacity;
	}
}

// The rate display over the core's real rate statistics: with a download
// capacity of 0 the tray bar stays empty while the download arrow lights.
TEST(StatusDisplays, TheRatesShowTheCoreRatesAndACapacityOfZeroLeavesTheTrayBarEmpty)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	window->DeleteGuiTimer();
	wxStaticText* speed = Named<wxStaticText>(window, wxT("speedLabel"));
	wxStaticBitmap* arrows = Named<wxStaticBitmap>(window, wxT("transferImg"));
	ASSERT_NE(speed, nullptr);
	ASSERT_NE(arrows, nullptr);

	Script script;
	// The rates change while the window is on the screen, as they do.
	script.Add("window on screen", [&] { return arrows->IsShownOnScreen(); }, [&] {
		CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
		ASSERT_NE(nodes.MaxDownloadRate, nullptr);
		window->ShowTransferRate();
		EXPECT_EQ(speed->GetLabel(), wxT("Up: 0.0 | Down: 0.0"));
		EXPECT_EQ(window->GetTrayLevel(), 0);

		// Bytes come in: the core's download rate rises above 1 kB/s.
		nodes.MaxDownloadRate->AddBytes(3000 * 1024);
		nodes.MaxDownloadRate->CalculateRate(GetStatisticsTicks());
		const float down = static_cast<float>(nodes.MaxDownloadRate->GetRate() / 1024.0);
		EXPECT_GT(down, 1.0f);
		CPreferenceStore::DownloadCapacity = 0;
		window->ShowTransferRate();
		EXPECT_EQ(window->GetTrayLevel(), 0);
		EXPECT_EQ(speed->GetLabel(), wxString::Format(wxT("Up: 0.0 | Down: %.1f"), down));
		CPreferenceStore::DownloadCapacity = 1;
		window->ShowTransferRate();
		EXPECT_EQ(window->GetTrayLevel(), 100);
		CPreferenceStore::DownloadCapacity = 4000000;
		window->ShowTransferRate();
		EXPECT_EQ(window->GetTrayLevel(), 1);
		CPreferenceStore::DownloadCapacity = 0;
		window->ShowTransferRate();
		EXPECT_EQ(window->GetTrayLevel(), 0);
		// With the overhead shown the label carries both overheads.
		CPreferenceStore::ShowOverhead = true;
		window->ShowTransferRate();
		EXPECT_TRUE(speed->GetLabel().StartsWith(wxT("Up: 0.0(0.0) | Down: "))) << speed->GetLabel();
		CPreferenceStore::ShowOverhead = false;
		window->ShowTransferRate();
	});
	script.Add("screenshot", [&] { return StatusButtonPainted(window); }, [&] {
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "status-rates");
		ExpectShotOfTheWindow(shot, window);
		wxWindow* statusButton = window->FindWindow(10001);
		EXPECT_EQ(PixelOf(shot, window, statusButton, statusButton->GetSize().x / 2, statusButton->GetSize().y / 2),
			"200,60,50");
		// Downloading only: the arrow picture's download arrow (lower left)
		// is green, its upload arrow (upper right) red.
		const wxBitmap picture = arrows->GetBitmap();
		EXPECT_EQ(PixelAt(picture, 3, 12), "46,139,87");
		EXPECT_EQ(PixelAt(picture, 12, 3), "200,60,50");
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// A status label is as wide as the text it shows now, whatever it showed
// first: the row is laid out again when a label changes, and every label
// stays inside the window.
TEST(StatusDisplays, TheStatusLabelsGrowAndShrinkWithTheirTexts)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	window->DeleteGuiTimer();
	wxStaticText* conn = Named<wxStaticText>(window, wxT("connLabel"));
	wxStaticText* users = Named<wxStaticText>(window, wxT("userLabel"));
	wxStaticText* speed = Named<wxStaticText>(window, wxT("speedLabel"));
	ASSERT_NE(conn, nullptr);
	ASSERT_NE(users, nullptr);
	ASSERT_NE(speed, nullptr);
	const auto shownWhole = [](wxStaticText* label) {
		const int needed = label->GetTextExtent(label->GetLabelText()).x;
		const wxRect rect = label->GetRect();
		EXPECT_GE(rect.width, needed) << label->GetName() << ": " << label->GetLabelText();
		EXPECT_LE(rect.GetRight(), label->GetParent()->GetClientSize().x) << label->GetName();
		return rect.width;
	};

	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen() && conn->IsShownOnScreen(); }, [&] {
		// Both networks off and no attempt to reach the router: an empty
		// label.
		CPreferenceStore::ConnectToED2K = false;
		CPreferenceStore::ConnectToKad = false;
		g_app->StopNetwork();
		ASSERT_FALSE(g_app->connecting);
		window->RefreshConnectionDisplay(true);
		EXPECT_TRUE(conn->GetLabelText().empty());
		// Nothing to connect to: the tool offers "Connect", disabled.
		wxToolBar* bar = window->GetToolBar();
		EXPECT_EQ(window->GetConnectToolState(), CONNECT_TOOL_CONNECT);
		EXPECT_EQ(bar->FindById(ID_BUTTON_CONNECT)->GetLabel(), wxT("Connect"));
		EXPECT_FALSE(bar->GetToolEnabled(ID_BUTTON_CONNECT));
		// Then the longest text there is without a connection.
		CPreferenceStore::ConnectToED2K = true;
		CPreferenceStore::ConnectToKad = true;
		window->RefreshConnectionDisplay(false);
		EXPECT_EQ(conn->GetLabelText(), wxT("eD2k: Disconnected | Kad: Off"));
		const int wide = shownWhole(conn);
		CPreferenceStore::ConnectToED2K = false;
		window->RefreshConnectionDisplay(false);
		EXPECT_EQ(conn->GetLabelText(), wxT("Kad: Off"));
		EXPECT_LT(shownWhole(conn), wide);

		// The network size, and the rates with the overhead.
		const int fewUsers = shownWhole(users);
		window->ShowNetworkSize(wxT("Users: E: 1234567 K: 7654321 | Files: E: 1234567 K: 7654321"));
		EXPECT_EQ(users->GetLabelText(), wxT("Users: E: 1234567 K: 7654321 | Files: E: 1234567 K: 7654321"));
		EXPECT_GT(shownWhole(users), fewUsers);
		CPreferenceStore::ShowOverhead = true;
		window->ShowTransferRate();
		CPreferenceStore::ShowOverhead = false;
		EXPECT_TRUE(speed->GetLabelText().StartsWith(wxT("Up: 0.0(0.0)")));
		shownWhole(speed);
		shownWhole(conn);
	});
	// The display shows each text to its last letter.
	script.Add("shown to the end", [&] {
		return StatusButtonPainted(window) && TextShownToItsEnd(conn) && TextShownToItsEnd(users)
			&& TextShownToItsEnd(speed);
	}, [&] {
		SaveScreenshot(TakeScreenshot(window), "status-labels");
		shownWhole(conn);
		shownWhole(users);
		shownWhole(speed);
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// The connection display follows the core: started against the SAM bridge
// emulator, the node reaches the I2P network and starts Kademlia, which
// finds no peer: "Kad: Connecting", and the connect tool offers "Cancel".
// Pressing it stops the network: "Kad: Off", and the tool offers "Connect".
TEST(StatusDisplays, TheConnectionStateFollowsTheCoreOverTheSamBridge)
{
	tolvo_test::SamBridgeEmulator bridge;
	ASSERT_TRUE(bridge.Start());
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf",
		"[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=" + std::to_string(bridge.Port())
			+ "\nI2PInboundHops=0\nI2POutboundHops=0\n[Pexil]\nAutoconnect=1\nConnectToKad=1\nConnectToED2K=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	wxStaticText* conn = Named<wxStaticText>(window, wxT("connLabel"));
	wxStaticBitmap* image = Named<wxStaticBitmap>(window, wxT("connImage"));
	ASSERT_NE(conn, nullptr);
	ASSERT_NE(image, nullptr);
	wxToolBar* bar = window->GetToolBar();
	const wxString ready = wxT("Connection to the underlying I2P network successful");

	Script script;
	script.Add("I2P ready, Kademlia connecting", [&] {
		return window->IsShownOnScreen() && g_app->networkReady && conn->GetLabel() == wxT("Kad: Connecting");
	}, [&] {
		EXPECT_TRUE(LogView(window)->GetValue().Contains(ready));
		EXPECT_EQ(window->GetConnectToolState(), CONNECT_TOOL_CANCEL);
		EXPECT_EQ(bar->FindById(ID_BUTTON_CONNECT)->GetLabel(), wxT("Cancel"));
		EXPECT_EQ(bar->FindById(ID_BUTTON_CONNECT)->GetShortHelp(), wxT("Stop the current connection attempts"));
		EXPECT_EQ(bar->GetToolPos(ID_BUTTON_CONNECT), 0);
		EXPECT_TRUE(bar->GetToolEnabled(ID_BUTTON_CONNECT));
		EXPECT_EQ(window->GetEd2kImage(), 0);
		EXPECT_EQ(window->GetKadImage(), 5);
		window->Raise();
		window->Update();
	});
	script.Add("screenshot", [&] { return StatusButtonPainted(window); }, [&] {
		const wxBitmap shot = TakeScreenshot(window);
		SaveScreenshot(shot, "status-connecting");
		ExpectShotOfTheWindow(shot, window);
		// The status-text button shows its red-brown mark.
		wxWindow* statusButton = window->FindWindow(10001);
		EXPECT_EQ(PixelOf(shot, window, statusButton, statusButton->GetSize().x / 2, statusButton->GetSize().y / 2),
			"200,60,50");
		// The combined picture: the eD2k mark (lower left) red, the
		// Kademlia mark (upper right) yellow.
		const wxBitmap picture = image->GetBitmap();
		EXPECT_EQ(PixelAt(picture, 3, 12), "200,60,50");
		EXPECT_EQ(PixelAt(picture, 12, 3), "230,180,40");
		PressTool(window, ID_BUTTON_CONNECT);
	});
	script.Add("network stopped", [&] {
		return !g_app->networkReady && !g_app->connecting && conn->GetLabel() == wxT("Kad: Off");
	}, [&] {
		EXPECT_EQ(window->GetConnectToolState(), CONNECT_TOOL_CONNECT);
		EXPECT_EQ(bar->FindById(ID_BUTTON_CONNECT)->GetLabel(), wxT("Connect"));
		EXPECT_EQ(bar->FindById(ID_BUTTON_CONNECT)->GetShortHelp(), wxT("Connect to the currently enabled networks"));
		EXPECT_EQ(bar->GetToolPos(ID_BUTTON_CONNECT), 0);
		EXPECT_EQ(window->GetKadImage(), 4);
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace
