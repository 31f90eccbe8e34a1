// The progress dialog of HTTP downloads over the real program: the nodes
// file from a URL (the Kad panel's update button) is fetched through a
// loopback stand-in for the router's HTTP proxy while the dialog shows the
// sizes; Cancel, the fetch's own end and the program's end each stop the
// fetch's thread and free it exactly once, also when the fetch ends just
// as Cancel is pressed.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "app/HTTPDownload.h"
#include "gui/HTTPDownloadDlg.h"
#include "gui/KadDlg.h"
#include "gui/ServerWnd.h"
#include "gui/VeskGifCtrl.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/ImportHttpLayouts.h"
#include "gui/layouts/ServerLayouts.h"
#include "support/HttpProxyDouble.h"

#include <gtest/gtest.h>

#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;
using tolvo_test::HttpProxyDouble;
using tolvo_test::HttpRoute;

const wxString FirstRunTitle = wxT("Info");
const char* const NodesURL = "http://nodes.i2p/nodes.dat";

void Click(wxWindow* button)
{
	ASSERT_NE(button, nullptr);
	wxCommandEvent event(wxEVT_BUTTON, button->GetId());
	event.SetEventObject(button);
	button->GetEventHandler()->ProcessEvent(event);
}

// Text that is no nodes file: the program keeps the nodes it has.
std::string TextBody(size_t size)
{
	std::string body;
	while (body.size() < size) {
		body += "no nodes here\n";
	}
	body.resize(size);
	return body;
}

// Waits, without running events, until the condition holds; false when it
// did not within a generous bound that only guards against hanging.
template <class Condition>
bool WaitWithoutEvents(Condition condition)
{
	for (int round = 0; round < 20000; ++round) {
		if (condition()) {
			return true;
		}
		wxMilliSleep(1);
	}
	return false;
}

class HTTPDownloadDialogTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(m_proxy.Start());
		::mkdir(m_home.ConfigDir().c_str(), 0700);
		WriteFile(m_home.ConfigDir() + "/tolvo.conf",
			"[Pexil]\nAutoconnect=0\nConfirmExit=0\n[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PProxyPort="
				+ std::to_string(m_proxy.Port()) + "\n");
		m_answers.SetAnswer(FirstRunTitle, wxID_OK);
		m_answers.SetAnswer(wxT("Continue?"), wxID_YES);
		ASSERT_TRUE(m_node.Start());
		m_window = m_node.Window();
		ASSERT_NE(m_window, nullptr);
	}

	void TearDown() override
	{
		if (m_window) {
			m_script.Add("close", [this] { m_window->Close(true); });
			EXPECT_TRUE(m_script.Run());
			EXPECT_EQ(m_node.Exit(), 0);
		}
		// Every fetch was stopped and has left.
		EXPECT_EQ(GetRunningHTTPDownloadCount(), 0u);
		m_proxy.Stop();
	}

	// The Kad panel's "update from URL" with the URL in its field.
	void StartNodesFetch()
	{
		CKadDlg* kad = m_window->GetKadPanel();
		ASSERT_NE(kad, nullptr);
		wxTextCtrl* field = dynamic_cast<wxTextCtrl*>(kad->FindWindow(ID_TEXT_NODES_URL));
		ASSERT_NE(field, nullptr);
		field->SetValue(wxString::FromUTF8(NodesURL));
		Click(kad->FindWindow(ID_BTN_UPDATE_NODES));
	}

	// The progress dialog of the main window that is not ending, or null.
	CHTTPDownloadDialog* Dialog() const
	{
		for (wxWindow* child : m_window->GetChildren()) {
			CHTTPDownloadDialog* dialog = dynamic_cast<CHTTPDownloadDialog*>(child);
			if (dialog && !dialog->IsEnding()) {
				return dialog;
			}
		}
		return nullptr;
	}
	// Any progress dialog of the main window, ending or not.
	bool AnyDialog() const
	{
		for (wxWindow* child : m_window->GetChildren()) {
			if (dynamic_cast<CHTTPDownloadDialog*>(child)) {
				return true;
			}
		}
		return false;
	}

	bool LogShows(const wxString& text) const
	{
		wxTextCtrl* log = dynamic_cast<wxTextCtrl*>(m_window->FindWindow(CServerWnd::ID_LOGVIEW));
		return log && log->GetValue().Contains(text);
	}

	// The gauge's fill colour (blue) stands in its column at that fraction
	// of its width, as the display shows it.
	static bool GaugeFilledAt(CHTTPDownloadDialog* dialog, double fraction)
	{
		if (!dialog || !dialog->IsShownOnScreen()) {
			return false;
		}
		dialog->Update();
		const wxImage image = TakeScreenshot(dialog).ConvertToImage();
		const wxRect frame = dialog->GetScreenRect();
		const wxRect bar = dialog->GetGauge()->GetScreenRect();
		const int x = bar.x - frame.x + static_cast<int>(bar.width * fraction);
		for (int y = std::max(0, bar.y - frame.y); y < std::min(image.GetHeight(), bar.GetBottom() - frame.y); ++y) {
			if (x >= 0 && x < image.GetWidth() && image.GetBlue(x, y) > image.GetRed(x, y) + 60) {
				return true;
			}
		}
		return false;
	}

	std::string DownloadFile() const { return m_home.ConfigDir() + "/nodes.dat.download"; }

	HttpProxyDouble m_proxy;
	TempHome m_home;
	DialogAnswers m_answers;
	GuiNode m_node;
	CdarnoDlg* m_window = nullptr;
	Script m_script;
};

// Half of a file with a size has come: the dialog shows both sizes and the
// gauge stands at the count; Cancel hides it, the fetch's thread is gone at
// once, the fetch ends as not completed and leaves no file.
TEST_F(HTTPDownloadDialogTest, ShowsTheSizesAndCancelStopsTheFetch)
{
	HttpRoute route = HttpRoute::File(TextBody(20480));
	route.cutAfter = 10240;
	route.holdAfterCut = true;
	m_proxy.SetRoute(NodesURL, route);

	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] {
		StartNodesFetch();
		CHTTPDownloadDialog* dialog = Dialog();
		ASSERT_NE(dialog, nullptr);
		EXPECT_EQ(dialog->GetTitle(), wxT("Downloading..."));
		EXPECT_EQ(dialog->GetName(), wxT("dialog"));
		EXPECT_TRUE(dialog->IsShown());
		EXPECT_TRUE(dialog->HasFlag(wxCLOSE_BOX));
		EXPECT_NE(dialog->GetThread(), nullptr);
		EXPECT_EQ(GetRunningHTTPDownloadCount(), 1u);
		ASSERT_NE(dialog->GetAnimation(), nullptr);
		EXPECT_GT(dialog->GetAnimation()->GetDecoder()->GetFrameCount(), 1u);
		EXPECT_TRUE(dialog->GetAnimation()->GetFrameTimer().IsRunning());
	});
	m_script.Add("half received", [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		return dialog && dialog->IsShownOnScreen() && dialog->GetProgressText()->GetLabel() == wxT("( 10 kB / 20 kB )");
	}, [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		wxGauge* gauge = dialog->GetGauge();
		EXPECT_EQ(gauge->GetRange(), 20480);
		EXPECT_EQ(gauge->GetValue(), 10240);
		EXPECT_EQ(m_proxy.RequestLines().size(), 1u);
	});
	// The display shows the gauge filled on its left half only.
	m_script.Add("gauge drawn", [this] { return GaugeFilledAt(Dialog(), 0.25); }, [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		EXPECT_FALSE(GaugeFilledAt(dialog, 0.75));
		SaveScreenshot(TakeScreenshot(dialog), "http-download-dialog");
		Click(dialog->FindWindow(wxID_CANCEL));
		EXPECT_FALSE(dialog->IsShown());
		EXPECT_EQ(Dialog(), nullptr);
		EXPECT_EQ(GetRunningHTTPDownloadCount(), 0u);
		EXPECT_TRUE(LogShows(wxT("HTTP download cancelled")));
		EXPECT_FALSE(FileExists(DownloadFile()));
	});
	m_script.Add("dialog gone", [this] {
		return !AnyDialog() && LogShows(wxT("Failed to download the nodes list.")) && m_proxy.OpenConnections() == 0;
	}, [] {});
}

// A file without a size: "Unknown" in place of the total and the gauge
// left alone; when the answer ends, the fetch counts as complete and its
// end takes the dialog away.
TEST_F(HTTPDownloadDialogTest, WithoutASizeTheTotalIsUnknownAndTheEndClosesTheDialog)
{
	HttpRoute route = HttpRoute::File(TextBody(4096), false);
	route.cutAfter = 3072;
	route.holdAfterCut = true;
	m_proxy.SetRoute(NodesURL, route);

	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] { StartNodesFetch(); });
	m_script.Add("all received", [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		return dialog && dialog->GetProgressText()->GetLabel() == wxT("( 3 kB / Unknown )");
	}, [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		EXPECT_EQ(dialog->GetGauge()->GetRange(), 100);
		EXPECT_EQ(dialog->GetGauge()->GetValue(), 0);
		SaveScreenshot(TakeScreenshot(dialog), "http-download-dialog-unknown-size");
		// The proxy closes the connection: that is the answer's end.
		m_proxy.Stop();
	});
	m_script.Add("ended by itself", [this] {
		return !AnyDialog() && LogShows(wxT("The downloaded nodes list is no nodes file; the current one is kept."));
	}, [this] {
		EXPECT_TRUE(LogShows(wxT("Downloaded 3072 bytes")));
		EXPECT_FALSE(LogShows(wxT("HTTP download cancelled")));
		EXPECT_EQ(GetRunningHTTPDownloadCount(), 0u);
	});
}

// Cancel pressed when the fetch has just ended, its end not yet handled:
// the thread is freed once, the late end finds the dialog on its way out,
// and the application still gets the fetch's own result.
TEST_F(HTTPDownloadDialogTest, CancelAsTheFetchEndsFreesTheThreadOnce)
{
	m_proxy.SetRoute(NodesURL, HttpRoute::File(TextBody(4096)));

	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] {
		StartNodesFetch();
		CHTTPDownloadDialog* dialog = Dialog();
		ASSERT_NE(dialog, nullptr);
		// No event runs here: the fetch's reports wait in the queues.
		ASSERT_TRUE(WaitWithoutEvents([] { return GetRunningHTTPDownloadCount() == 0; }));
		EXPECT_NE(dialog->GetThread(), nullptr);
		Click(dialog->FindWindow(wxID_CANCEL));
		EXPECT_FALSE(dialog->IsShown());
		EXPECT_EQ(dialog->GetThread(), nullptr);
		EXPECT_TRUE(LogShows(wxT("HTTP download cancelled")));
	});
	m_script.Add("dialog gone", [this] {
		return !AnyDialog() && LogShows(wxT("The downloaded nodes list is no nodes file; the current one is kept."));
	}, [this] { EXPECT_FALSE(LogShows(wxT("Failed to download the nodes list."))); });
}

// The dialog's close box is its Cancel.
TEST_F(HTTPDownloadDialogTest, TheCloseBoxCancelsTheFetch)
{
	HttpRoute route = HttpRoute::File(TextBody(20480));
	route.cutAfter = 1024;
	route.holdAfterCut = true;
	m_proxy.SetRoute(NodesURL, route);

	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] { StartNodesFetch(); });
	m_script.Add("receiving", [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		return dialog && dialog->GetProgressText()->GetLabel() == wxT("( 1 kB / 20 kB )");
	}, [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		dialog->Close();
		EXPECT_FALSE(dialog->IsShown());
		EXPECT_EQ(GetRunningHTTPDownloadCount(), 0u);
		EXPECT_TRUE(LogShows(wxT("HTTP download cancelled")));
	});
	m_script.Add("dialog gone", [this] { return !AnyDialog() && LogShows(wxT("Failed to download the nodes list.")); },
		[] {});
}

// The program closed while a fetch shows its dialog: the fetch is stopped
// and the dialog goes with the main window.
TEST_F(HTTPDownloadDialogTest, ClosingTheProgramEndsAFetchThatShowsItsDialog)
{
	HttpRoute route = HttpRoute::File(TextBody(20480));
	route.cutAfter = 2048;
	route.holdAfterCut = true;
	m_proxy.SetRoute(NodesURL, route);

	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] { StartNodesFetch(); });
	m_script.Add("receiving", [this] {
		CHTTPDownloadDialog* dialog = Dialog();
		return dialog && dialog->GetProgressText()->GetLabel() == wxT("( 2 kB / 20 kB )");
	}, [] {});
	// TearDown closes the window while the fetch waits for more bytes.
}

// The progress reports as the dialog shows them, past what a fetch sends
// too: a count beyond the total leaves the gauge, and a total beyond the
// gauge's int range is shown in proportion.
TEST_F(HTTPDownloadDialogTest, ProgressReports)
{
	m_script.Add("window on screen", [this] { return m_window->IsShownOnScreen(); }, [this] {
		CHTTPDownloadDialog* dialog = new CHTTPDownloadDialog(m_window);
		wxGauge* gauge = dialog->GetGauge();
		ASSERT_NE(gauge, nullptr);
		EXPECT_EQ(dialog->GetProgressText()->GetLabel(), wxT("Unknown size"));
		EXPECT_EQ(gauge->GetRange(), 100);
		const struct {
			int64_t received;
			int64_t total;
			const wxChar* text;
			int range;
			int value;
		} reports[] = {
			{0, -1, wxT("( 0 bytes / Unknown )"), 100, 0},
			{1024, 0, wxT("( 1 kB / Unknown )"), 100, 0},
			{1024, 4096, wxT("( 1 kB / 4 kB )"), 4096, 1024},
			{8192, 4096, wxT("( 8 kB / 4 kB )"), 4096, 1024},
			{4096, 4096, wxT("( 4 kB / 4 kB )"), 4096, 4096},
			{0, 1048576, wxT("( 0 bytes / 1.00 MB )"), 1048576, 4096},
			{1073741824, 4294967296, wxT("( 1.000 GB / 4.000 GB )"), INT_MAX, INT_MAX / 4},
		};
		for (const auto& report : reports) {
			SCOPED_TRACE(report.text);
			dialog->UpdateProgress(report.received, report.total);
			EXPECT_EQ(dialog->GetProgressText()->GetLabel(), report.text);
			EXPECT_EQ(gauge->GetRange(), report.range);
			EXPECT_EQ(gauge->GetValue(), report.value);
		}
		// A dialog without a fetch goes without one.
		EXPECT_EQ(dialog->GetThread(), nullptr);
		dialog->Destroy();
	});
}

} // namespace
