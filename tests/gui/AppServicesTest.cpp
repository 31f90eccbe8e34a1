// What the GUI application object offers the panels besides the core's
// operations: the log text with the window's views emptied on a reset, and
// text put on the system clipboard.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "base/Logger.h"
#include "gui/GuiApp.h"
#include "gui/ServerWnd.h"
#include "gui/darnoDlg.h"

#include <gtest/gtest.h>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

namespace {

using namespace tolvo_gui_test;

TEST(GuiAppServices, AResetOfTheLogEmptiesTheLogViewAndTheStatusLine)
{
	// The home is declared before the node and so outlives it. The answer to the "Info" box is set
	// before Start, so that it is ready when the box comes up during the start.
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(wxT("Info"), wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	wxTextCtrl* view = dynamic_cast<wxTextCtrl*>(window->GetServerPanel()->FindWindow(CServerWnd::ID_LOGVIEW));
	wxStaticText* status = dynamic_cast<wxStaticText*>(wxWindow::FindWindowByName(wxT("infoLabel"), window));
	ASSERT_NE(view, nullptr);
	ASSERT_NE(status, nullptr);

	// The checks follow at once, with no event loop run between: the line must reach view and
	// status label within the call.
	AddLogLineC(wxT("a line before the reset"));
	EXPECT_TRUE(view->GetValue().Contains(wxT("a line before the reset")));
	EXPECT_TRUE(status->GetLabel().EndsWith(wxT(": a line before the reset"))) << status->GetLabel();
	// Without a reset the views stay.
	EXPECT_TRUE(node.App().GetLogText(false).Contains(wxT("a line before the reset")));
	EXPECT_TRUE(view->GetValue().Contains(wxT("a line before the reset")));

	// The returned text is still the old log, although the same call empties the log and its view.
	// The view then holds the reset notice, while the status line stays blank.
	const wxString text = node.App().GetLogText(true);
	EXPECT_TRUE(text.Contains(wxT("a line before the reset")));
	EXPECT_FALSE(view->GetValue().Contains(wxT("a line before the reset"))) << view->GetValue();
	EXPECT_TRUE(view->GetValue().Contains(wxT("Log has been reset")));
	EXPECT_EQ(status->GetLabel(), wxString());
	EXPECT_FALSE(node.App().GetLogText(false).Contains(wxT("a line before the reset")));

	// The server messages are the core's; no layout gives them a view.
	node.App().AddServerMessage(wxT("welcome"));
	// Passing true returns the messages and empties them, so the second read finds nothing.
	EXPECT_EQ(node.App().GetServerInfoText(true), wxT("welcome\n"));
	EXPECT_EQ(node.App().GetServerInfoText(false), wxString());

	Script script;
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

TEST(GuiAppServices, TextPutOnTheClipboardCanBePastedAsText)
{
	TempHome home;
	DialogAnswers answers;
	answers.SetAnswer(wxT("Info"), wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	// Two links with a line break between them, which has to survive the way through the
	// clipboard.
	const wxString links = wxT("ed2k://|file|a.bin|1|00112233445566778899AABBCCDDEEFF|/\n"
							   "ed2k://|file|b.bin|2|FFEEDDCCBBAA99887766554433221100|/");
	Script script;
	// The first function is the condition waited for, the second the step run once it holds.
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [&] {
		EXPECT_TRUE(node.App().PutTextOnClipboard(links));
		// Reading needs an open clipboard; the locker opens it after the text was put there and
		// closes it at the end of the step. A failed ASSERT leaves only this step, so the window
		// is still closed by the next one.
		wxClipboardLocker locker;
		ASSERT_FALSE(!locker);
		EXPECT_TRUE(wxTheClipboard->IsSupported(wxDF_UNICODETEXT));
		wxTextDataObject pasted;
		ASSERT_TRUE(wxTheClipboard->GetData(pasted));
		EXPECT_EQ(pasted.GetText(), links);
	});
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace
