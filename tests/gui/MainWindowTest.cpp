// The main window over the real core: the application object started the
// way the program starts it, in a fresh configuration folder under a
// temporary home, with its main window on the display of xvfb-run.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/AppCommon.h"
#include "base/Preferences.h"
#include "gui/ChatWnd.h"
#include "gui/GuiApp.h"
#include "gui/SearchDlg.h"
#include "gui/ServerWnd.h"
#include "gui/SharedFilesWnd.h"
#include "gui/StatisticsDlg.h"
#include "gui/TransferWnd.h"
#include "gui/darnoDlg.h"

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/bmpbuttn.h>
#include <wx/display.h>
#include <wx/toolbar.h>
#include <wx/uiaction.h>

#include <memory>

#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString ExitTitle = wxT("Exit confirmation");

// Presses a tool as a click does: the tool bar flips a check tool's state,
// then sends the tool event.
void PressTool(CdarnoDlg* window, int id)
{
	wxToolBar* bar = window->GetToolBar();
	const wxToolBarToolBase* tool = bar->FindById(id);
	if (tool && tool->CanBeToggled()) {
		bar->ToggleTool(id, !bar->GetToolState(id));
	}
	wxCommandEvent event(wxEVT_TOOL, id);
	event.SetEventObject(bar);
	event.SetInt(bar->GetToolState(id) ? 1 : 0);
	bar->HandleWindowEvent(event);
}

// The one panel shown of the six.
std::vector<wxWindow*> Panels(CdarnoDlg* window)
{
	return {window->GetTransferPanel(), window->GetServerPanel(), window->GetSearchPanel(),
		window->GetSharedFilesPanel(), window->GetChatPanel(), window->GetStatisticsPanel()};
}

std::string PressedTools(CdarnoDlg* window)
{
	std::string pressed;
	for (int id = ID_BUTTON_NETWORKS; id <= ID_BUTTON_STATISTICS; ++id) {
		if (window->GetToolBar()->GetToolState(id)) {
			pressed += (pressed.empty() ? "" : ",") + std::to_string(id);
		}
	}
	return pressed;
}

bool OnScreen(wxWindow* window)
{
	return window && window->IsShownOnScreen();
}

std::string GeometryConfig(int x, int y, int width, int height)
{
	return "[Ostrel_Preferences]\nMAIN_X_POS=" + std::to_string(x) + "\nMAIN_Y_POS=" + std::to_string(y)
		+ "\nMAIN_X_SIZE=" + std::to_string(width) + "\nMAIN_Y_SIZE=" + std::to_string(height) + "\nMaximized=0\n";
}

// The first road: the program starts with a display and shows its window,
// every panel tool shows its panel, the exit confirmation answered No keeps
// the program running and Yes closes it through the core's shutdown; the
// next start opens the window where it was.
TEST(MainWindow, OpensSwitchesEveryPanelClosesThroughTheConfirmationAndComesBackWhereItWas)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);

	{
		GuiNode node;
		ASSERT_TRUE(node.Start());
		// A fresh folder: the first-run notice came before the window.
		EXPECT_EQ(answers.Count(FirstRunTitle), 1u);
		CdarnoDlg* window = node.Window();
		ASSERT_NE(window, nullptr);
		EXPECT_TRUE(window->IsReady());
		EXPECT_EQ(window->GetName(), wxT("Tolvo"));
		EXPECT_TRUE(window->GetTitle().StartsWith(wxT("Tolvo ")));
		// The transfer panel comes first.
		EXPECT_EQ(window->GetActiveIndex(), PANEL_TRANSFERS);
		EXPECT_EQ(window->GetActivePanel(), window->GetTransferPanel());
		EXPECT_EQ(window->GetLargeImages().GetImageCount(), 13);
		EXPECT_EQ(window->GetSmallImages().GetImageCount(), 27);
		// With the switches as they come: Kademlia on, eD2k off.
		EXPECT_EQ(window->GetToolBar()->FindById(ID_BUTTON_NETWORKS)->GetLabel(), wxT("Kad network"));

		CPreferenceStore::ConfirmExit = true;
		Script script;
		script.Add("window on screen", [&] { return OnScreen(window); }, [] {});
		struct PanelTool {
			int tool;
			int index;
		};
		const PanelTool tools[] = {{ID_BUTTON_NETWORKS, PANEL_SERVERS}, {ID_BUTTON_SEARCH, PANEL_SEARCH},
			{ID_BUTTON_SHARED, PANEL_SHARED}, {ID_BUTTON_MESSAGES, PANEL_CHAT},
			{ID_BUTTON_STATISTICS, PANEL_STATISTICS}, {ID_BUTTON_TRANSFER, PANEL_TRANSFERS}};
		for (const PanelTool& each : tools) {
			script.Add("press tool " + std::to_string(each.tool), [&, each] {
				PressTool(window, each.tool);
				SCOPED_TRACE(each.tool);
				EXPECT_EQ(window->GetActiveIndex(), each.index);
				wxWindow* expected = Panels(window)[each.index];
				EXPECT_EQ(window->GetActivePanel(), expected);
				for (wxWindow* panel : Panels(window)) {
					EXPECT_EQ(panel->IsShown(), panel == expected);
				}
				// Only the active panel's tool is pressed.
				EXPECT_EQ(PressedTools(window), std::to_string(each.tool));
			});
			script.Add("panel " + std::to_string(each.index) + " on screen",
				[&, each] { return OnScreen(Panels(window)[each.index]); }, [] {});
		}
		script.Add("press the active tool again", [&] {
			PressTool(window, ID_BUTTON_TRANSFER);
			EXPECT_EQ(window->GetActivePanel(), window->GetTransferPanel());
			EXPECT_EQ(PressedTools(window), std::to_string(ID_BUTTON_TRANSFER));
		});
		// A busy machine shows the window some frames after the toolkit
		// calls it shown: the screenshot waits until the display has it.
		script.Add("screenshot", [&] {
			wxWindow* button = window->FindWindow(10001);
			if (button == nullptr) {
				return true;
			}
			const wxRect frame = window->GetScreenRect();
			const wxRect rect = button->GetScreenRect();
			return PixelAt(TakeScreenshot(window), rect.x - frame.x + rect.width / 2,
					   rect.y - frame.y + rect.height / 2)
				== "200,60,50";
		}, [&] {
			const wxBitmap shot = TakeScreenshot(window);
			SaveScreenshot(shot, "main-window");
			const wxRect frame = window->GetScreenRect();
			EXPECT_EQ(shot.GetWidth(), frame.width);
			EXPECT_EQ(shot.GetHeight(), frame.height);
			// The middle of the transfer panel is its empty download list,
			// in the list ground of the theme the tests fix (Adwaita).
			wxWindow* panel = window->GetActivePanel();
			const wxRect panelRect = panel->GetScreenRect();
			EXPECT_EQ(PixelAt(shot, panelRect.x - frame.x + panelRect.width / 2,
						  panelRect.y - frame.y + panelRect.height / 2),
				"255,255,255");
			// The status-text button shows its picture (a red-brown mark) in
			// its middle.
			wxWindow* statusButton = window->FindWindow(10001);
			ASSERT_NE(statusButton, nullptr);
			const wxRect button = statusButton->GetScreenRect();
			EXPECT_EQ(PixelAt(shot, button.x - frame.x + button.width / 2, button.y - frame.y + button.height / 2),
				"200,60,50");
		});
		script.Add("close, answered No", [&] {
			answers.SetAnswer(ExitTitle, wxID_NO);
			window->Close();
			EXPECT_EQ(answers.Count(ExitTitle), 1u);
			EXPECT_TRUE(window->IsShown());
			EXPECT_TRUE(window->IsReady());
			EXPECT_EQ(node.Window(), window);
		});
		script.Add("close, answered with Escape", [&] {
			answers.SetAnswer(ExitTitle, wxID_CANCEL);
			window->Close();
			EXPECT_EQ(answers.Count(ExitTitle), 2u);
			EXPECT_EQ(node.Window(), window);
			EXPECT_TRUE(window->IsReady());
		});
		script.Add("move and close, answered Yes", [&] {
			window->SetSize(40, 30, 700, 500);
		});
		script.Add("moved", [&] { return window->GetScreenRect() == wxRect(40, 30, 700, 500); }, [&] {
			answers.SetAnswer(ExitTitle, wxID_YES);
			window->Close();
			EXPECT_EQ(answers.Count(ExitTitle), 3u);
			// The GUI shutdown let go of the window and the core shut down.
			EXPECT_EQ(node.Window(), nullptr);
			EXPECT_EQ(node.App().GetState(), APP_STATE_SHUTTINGDOWN);
		});
		EXPECT_TRUE(script.Run());
		EXPECT_EQ(node.Exit(), 0);
	}

	const std::string config = ReadFile(home.ConfigDir() + "/tolvo.conf");
	EXPECT_NE(config.find("[Ostrel_Preferences]"), std::string::npos) << config;
	EXPECT_NE(config.find("MAIN_X_POS=40\n"), std::string::npos) << config;
	EXPECT_NE(config.find("MAIN_Y_POS=30\n"), std::string::npos) << config;
	EXPECT_NE(config.find("MAIN_X_SIZE=700\n"), std::string::npos) << config;
	EXPECT_NE(config.find("MAIN_Y_SIZE=500\n"), std::string::npos) << config;
	const std::string log = ReadFile(home.ConfigDir() + "/logfile");
	EXPECT_NE(log.find("This is Tolvo"), std::string::npos);
	EXPECT_NE(log.find("Tolvo dialog destroyed"), std::string::npos);
	EXPECT_NE(log.find("Tolvo shutdown completed."), std::string::npos);

	{
		GuiNode node;
		ASSERT_TRUE(node.Start());
		// Not the first run any more.
		EXPECT_EQ(answers.Count(FirstRunTitle), 1u);
		CdarnoDlg* window = node.Window();
		ASSERT_NE(window, nullptr);
		CPreferenceStore::ConfirmExit = false;
		Script script;
		script.Add("window on screen", [&] { return OnScreen(window); }, [&] {
			EXPECT_EQ(window->GetScreenRect(), wxRect(40, 30, 700, 500));
			// Ctrl+Q closes without the confirmation.
			window->Raise();
			window->SetFocus();
		});
		script.Add("focused", [&] { return window->HasFocus() || wxWindow::FindFocus() != nullptr; }, [&] {
			wxUIActionSimulator keys;
			keys.Char('q', wxMOD_CONTROL);
		});
		// The main loop ends with the window.
		EXPECT_TRUE(script.Run());
		EXPECT_EQ(node.Window(), nullptr);
		EXPECT_EQ(node.App().GetState(), APP_STATE_SHUTTINGDOWN);
		EXPECT_EQ(node.Exit(), 0);
	}
	EXPECT_EQ(answers.Count(ExitTitle), 3u);
}

// A stored geometry that does not fit the display still opens a window the
// user can see and reach.
TEST(MainWindow, AStoredGeometryThatDoesNotFitTheDisplayStillOpensAUsableWindow)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	const wxRect area = wxGetClientDisplayRect();

	struct Case {
		const char* name;
		int x, y, width, height;
		// The position that must be kept, when the stored one is usable.
		bool positionKept;
	};
	const Case cases[] = {
		{"beyond the right and lower edge", 5000, 5000, 700, 500, false},
		{"far left of and above the display", -5000, -5000, 700, 500, false},
		{"a little left of the display", -20, 30, 700, 500, true},
		{"size 0", 10, 10, 0, 0, true},
		{"size -1", 10, 10, -1, -1, true},
		{"larger than the display", 0, 0, 100000, 100000, true},
	};
	for (const Case& each : cases) {
		SCOPED_TRACE(each.name);
		::mkdir(home.ConfigDir().c_str(), 0700);
		WriteFile(home.ConfigDir() + "/tolvo.conf", GeometryConfig(each.x, each.y, each.width, each.height));
		GuiNode node;
		ASSERT_TRUE(node.Start());
		CdarnoDlg* window = node.Window();
		ASSERT_NE(window, nullptr);
		EXPECT_TRUE(window->IsReady());
		Script script;
		script.Add("window on screen", [&] { return OnScreen(window); }, [&] {
			const wxRect rect = window->GetScreenRect();
			EXPECT_GT(rect.width, 100);
			EXPECT_GT(rect.height, 100);
			EXPECT_LE(rect.width, area.width);
			EXPECT_LE(rect.height, area.height);
			const wxRect visible = rect.Intersect(area);
			EXPECT_GE(visible.width, 64) << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
			EXPECT_GE(visible.height, 64) << rect.x << "," << rect.y << " " << rect.width << "x" << rect.height;
			if (each.positionKept) {
				EXPECT_EQ(rect.GetPosition(), wxPoint(each.x, each.y));
			}
			window->Close(true);
		});
		EXPECT_TRUE(script.Run());
		EXPECT_EQ(node.Exit(), 0);
	}
}

// The placement rules on their own, for the display sizes the tests do not
// run on.
TEST(MainWindow, PlacementOfAStoredGeometry)
{
	const wxRect area(0, 0, 1280, 1000);
	const wxSize current(800, 600);
	struct Case {
		const char* name;
		wxPoint stored;
		wxSize storedSize;
		bool applyPosition;
		bool maximize;
		wxSize size;
	};
	const Case cases[] = {
		{"inside", wxPoint(100, 50), wxSize(700, 500), true, false, wxSize(700, 500)},
		{"right of the display", wxPoint(1280, 50), wxSize(700, 500), false, false, wxSize(700, 500)},
		{"below the display", wxPoint(100, 1000), wxSize(700, 500), false, false, wxSize(700, 500)},
		{"only a sliver left of the display", wxPoint(-690, 50), wxSize(700, 500), false, false, wxSize(700, 500)},
		{"partly left of the display", wxPoint(-300, -20), wxSize(700, 500), true, false, wxSize(700, 500)},
		{"not stored", wxPoint(-1, -1), wxSize(-1, -1), false, true, wxSize(800, 600)},
		{"size 0", wxPoint(10, 10), wxSize(0, 0), true, true, wxSize(800, 600)},
		{"one side 0", wxPoint(10, 10), wxSize(700, 0), true, true, wxSize(800, 600)},
		{"wider than the display", wxPoint(0, 0), wxSize(5000, 500), true, false, wxSize(1280, 500)},
	};
	for (const Case& each : cases) {
		SCOPED_TRACE(each.name);
		const CWindowPlacement placement =
			ChooseWindowPlacement(area, current, each.stored, each.storedSize, false, false);
		EXPECT_EQ(placement.applyPosition, each.applyPosition);
		if (each.applyPosition) {
			EXPECT_EQ(placement.position, each.stored);
		}
		EXPECT_EQ(placement.maximize, each.maximize);
		EXPECT_EQ(placement.size, each.size);
	}
	// A geometry from the command line wins over the stored one.
	const CWindowPlacement given = ChooseWindowPlacement(area, current, wxPoint(100, 50), wxSize(700, 500), true, true);
	EXPECT_FALSE(given.applyPosition);
	EXPECT_FALSE(given.maximize);
	EXPECT_EQ(given.size, current);
}

// The Messages tool blinks while a message is unread and stops one step
// after it was read, on the timer's own clock.
TEST(MainWindow, TheMessagesToolBlinksWhileAMessageIsUnread)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	// The real timer is stopped: the ticks below are the only ones.
	window->DeleteGuiTimer();

	uint64_t now = 100000;
	window->RunGuiTick(now);
	EXPECT_EQ(window->GetMessagesToolImage(), 24);
	window->SetUnreadMessages(true);
	// Within the second nothing changes.
	window->RunGuiTick(now += 1000);
	EXPECT_EQ(window->GetMessagesToolImage(), 24);
	window->RunGuiTick(now += 1);
	EXPECT_EQ(window->GetMessagesToolImage(), TOOLBAR_IMAGE_BLINK);
	window->RunGuiTick(now += 1001);
	EXPECT_EQ(window->GetMessagesToolImage(), TOOLBAR_IMAGE_MESSAGES);
	window->RunGuiTick(now += 1001);
	EXPECT_EQ(window->GetMessagesToolImage(), TOOLBAR_IMAGE_BLINK);
	// Pressing Messages reads them.
	PressTool(window, ID_BUTTON_MESSAGES);
	EXPECT_FALSE(window->HasUnreadMessages());
	window->RunGuiTick(now += 1001);
	EXPECT_EQ(window->GetMessagesToolImage(), TOOLBAR_IMAGE_MESSAGES);
	window->RunGuiTick(now += 1001);
	EXPECT_EQ(window->GetMessagesToolImage(), TOOLBAR_IMAGE_MESSAGES);

	// The GUI shutdown clears the ready flag first: a tick then does nothing.
	window->SetUnreadMessages(true);
	window->ClearReady();
	window->RunGuiTick(now += 5000);
	EXPECT_EQ(window->GetMessagesToolImage(), TOOLBAR_IMAGE_MESSAGES);

	Script script;
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace

namespace {

// A URL reaches a browser percent-encoded and as one argument of a command
// that no shell reads.
TEST(MainWindow, AUrlIsEncodedAndHandedToTheBrowserAsOneArgument)
{
	struct Encoded {
		const char* url;
		const char* sent;
	};
	const Encoded encoded[] = {
		{"http://tolvo.i2p/help", "http://tolvo.i2p/help"},
		{"ed2k://|file|a.txt|3|0123|/", "ed2k://%7Cfile%7Ca.txt%7C3%7C0123%7C/"},
		{"http://x/a b\"c`d\\e", "http://x/a%20b%22c%60d%5Ce"},
		{"http://x/?q=%41&r=%zz%", "http://x/?q=%41&r=%25zz%25"},
		{"http://x/\xc3\xa9\n", "http://x/%C3%A9%0A"},
	};
	for (const Encoded& each : encoded) {
		EXPECT_EQ(EncodeUrlForBrowser(wxString::FromUTF8(each.url)), wxString::FromUTF8(each.sent)) << each.url;
	}

	struct Command {
		const char* command;
		std::vector<std::string> arguments;
	};
	const Command commands[] = {
		{"firefox", {"firefox", "U"}},
		{"firefox -new-tab %s", {"firefox", "-new-tab", "U"}},
		{"browser --url=%s --again=%s", {"browser", "--url=U", "--again=U"}},
		{"'/opt/my browser/run' %s", {"/opt/my browser/run", "U"}},
		{"", {}},
	};
	for (const Command& each : commands) {
		std::vector<std::string> got;
		for (const wxString& argument : BuildBrowserArguments(wxString::FromUTF8(each.command), wxT("U"))) {
			got.push_back(argument.utf8_str().data());
		}
		EXPECT_EQ(got, each.arguments) << each.command;
	}
}

TEST(MainWindow, ACustomBrowserCommandRunsWithTheUrlAsItsOwnArgument)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	// The "browser" writes each argument it got on a line of its own.
	const std::string browser = home.Path() + "/browser";
	const std::string written = home.Path() + "/arguments";
	WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + written + ".new' && mv '" + written + ".new' '"
		+ written + "'\n");
	::chmod(browser.c_str(), 0700);

	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	const wxString oldBrowser = CPreferenceStore::CustomBrowserString;
	CPreferenceStore::CustomBrowserString = wxString::FromUTF8(browser.c_str()) + wxT(" --open %s");
	Script script;
	const std::string pwned = home.Path() + "/pwned";
	script.Add("launch", [&] { window->LaunchUrl(wxString::FromUTF8(("http://x/a b|c;touch " + pwned + ";$(id)").c_str())); });
	script.Add("browser ran", [&] { return FileExists(written); }, [&] {
		EXPECT_EQ(ReadFile(written), "--open\nhttp://x/a%20b%7Cc;touch%20" + pwned + ";$(id)\n");
		EXPECT_FALSE(FileExists(pwned));
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	CPreferenceStore::CustomBrowserString = oldBrowser;
	EXPECT_EQ(node.Exit(), 0);
	EXPECT_EQ(answers.Count(wxT("Error")), 0u);
}

} // namespace
