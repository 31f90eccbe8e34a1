// The preferences dialog over the real core: the application object started
// the way the program starts it, in a fresh configuration folder under a
// temporary home, the dialog opened through the main window's Preferences
// tool, values changed on its pages, OK and Cancel pressed, and the core's
// preferences and tolvo.conf read back after a restart.

#include "GuiNode.h"
#include "GuiTestSupport.h"
#include "support/SamEmulator.h"

#include "app/App.h"
#include "app/Statistics.h"
#include "base/Folders.h"
#include "base/Hash.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/PreferenceItems.h"
#include "base/Preferences.h"
#include "ec/ExternalConn.h"
#include "files/SharedFileList.h"
#include "gui/DirectoryTreeCtrl.h"
#include "gui/PrefsUnifiedDlg.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/PrefsLayouts.h"
#include "net/I2PConnectionManager.h"
#include "net/UploadBandwidthThrottler.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/listctrl.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <chrono>
#include <map>
#include <tuple>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString WarningTitle = wxT("WARNING");
const wxString MessageTitle = wxT("Message");

// "/group/key" -> value of an INI text.
std::map<std::string, std::string> ParseConfig(const std::string& text)
{
	std::map<std::string, std::string> entries;
	std::istringstream lines(text);
	std::string line;
	std::string group;
	while (std::getline(lines, line)) {
		if (line.empty() || line[0] == '#') {
			continue;
		}
		if (line[0] == '[') {
			group = "/" + line.substr(1, line.find(']') - 1);
			continue;
		}
		const size_t equals = line.find('=');
		if (equals != std::string::npos) {
			entries[group + "/" + line.substr(0, equals)] = line.substr(equals + 1);
		}
	}
	return entries;
}

template <typename T>
T* Control(wxWindow* window, int id)
{
	return dynamic_cast<T*>(window->FindWindow(id));
}

void Press(wxWindow* dialog, int id)
{
	wxWindow* button = dialog->FindWindow(id);
	ASSERT_NE(button, nullptr) << id;
	wxCommandEvent event(wxEVT_BUTTON, id);
	event.SetEventObject(button);
	button->HandleWindowEvent(event);
}

// Sets a check box as a click does: the value, then the event.
void Click(PrefsUnifiedDlg* dialog, int id, bool value)
{
	wxCheckBox* box = Control<wxCheckBox>(dialog, id);
	ASSERT_NE(box, nullptr) << id;
	box->SetValue(value);
	SendCheckBoxClicked(dialog, id);
}

void Spin(PrefsUnifiedDlg* dialog, int id, int value)
{
	wxSpinCtrl* spin = Control<wxSpinCtrl>(dialog, id);
	ASSERT_NE(spin, nullptr) << id;
	spin->SetValue(value);
	wxSpinEvent event(wxEVT_SPINCTRL, id);
	event.SetPosition(value);
	event.SetEventObject(spin);
	spin->HandleWindowEvent(event);
}

void MoveSlider(PrefsUnifiedDlg* dialog, int id, int value)
{
	wxSlider* slider = Control<wxSlider>(dialog, id);
	ASSERT_NE(slider, nullptr) << id;
	slider->SetValue(value);
	wxScrollEvent event(wxEVT_SCROLL_THUMBTRACK, id, value, wxHORIZONTAL);
	event.SetEventObject(slider);
	slider->HandleWindowEvent(event);
}

// Types into a text field as the user does: the field knows it was edited.
void Type(PrefsUnifiedDlg* dialog, int id, const wxString& text)
{
	wxTextCtrl* field = Control<wxTextCtrl>(dialog, id);
	ASSERT_NE(field, nullptr) << id;
	field->SetValue(text);
	field->MarkDirty();
}

wxString Label(wxWindow* window, int id)
{
	wxStaticText* text = Control<wxStaticText>(window, id);
	return text ? text->GetLabel() : wxString(wxT("(none)"));
}

PrefsUnifiedDlg* OpenPreferences(CdarnoDlg* window)
{
	window->ShowPreferences();
	return window->GetPrefsDialog();
}

// The page rows of the page list, by their panels.
std::vector<wxWindow*> ListedPages(PrefsUnifiedDlg* dialog)
{
	std::vector<wxWindow*> pages;
	wxListCtrl* list = dialog->GetPageList();
	for (long row = 0; row < list->GetItemCount(); ++row) {
		pages.push_back(reinterpret_cast<wxWindow*>(list->GetItemData(row)));
	}
	return pages;
}

// A configuration for a node that talks to the bridge on that port.
std::string NodeConfig(uint16_t samPort, const std::string& more = std::string())
{
	return "[i2p]\nI2PServerInternal=0\nI2PServerIP=127.0.0.1\nI2PSamTcpPort=" + std::to_string(samPort)
		+ "\nI2PInboundHops=0\nI2POutboundHops=0\n" + more;
}

void WriteConfig(const TempHome& home, const std::string& text)
{
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf", text);
}

// Runs a node until the steps are done and its window is closed.
class NodeRun {
public:
	explicit NodeRun(DialogAnswers& answers)
	{
		answers.SetAnswer(FirstRunTitle, wxID_OK);
		m_started = m_node.Start();
	}
	bool Started() const { return m_started; }
	GuiNode& Node() { return m_node; }
	CdarnoDlg* Window() { return m_node.Window(); }
	Script& Steps() { return m_script; }
	// Adds the closing step, runs the steps, ends the node; its exit code.
	int RunAndExit(int guardMs = 60000)
	{
		m_script.Add("close", [this] {
			if (m_node.Window()) {
				m_node.Window()->Close(true);
			}
		});
		const bool ran = m_script.Run(guardMs);
		EXPECT_TRUE(ran);
		return m_node.Exit();
	}

private:
	GuiNode m_node;
	Script m_script;
	bool m_started = false;
};

// ---- every page's identifiers

// Kinds: T text field, C choice, K check box, S spin control, L slider,
// B button, X static text, R radio box, O radio button, V list, Q check
// list, E folder tree, N line, P picture.
bool IsKind(wxWindow* window, char kind)
{
	switch (kind) {
	case 'T': return dynamic_cast<wxTextCtrl*>(window) != nullptr;
	case 'C': return dynamic_cast<wxChoice*>(window) != nullptr;
	case 'K': return dynamic_cast<wxCheckBox*>(window) != nullptr;
	case 'S': return dynamic_cast<wxSpinCtrl*>(window) != nullptr;
	case 'L': return dynamic_cast<wxSlider*>(window) != nullptr;
	case 'B': return dynamic_cast<wxButton*>(window) != nullptr;
	case 'X': return dynamic_cast<wxStaticText*>(window) != nullptr;
	case 'R': return dynamic_cast<wxRadioBox*>(window) != nullptr;
	case 'O': return dynamic_cast<wxRadioButton*>(window) != nullptr;
	case 'V': return dynamic_cast<wxListCtrl*>(window) != nullptr;
	case 'Q': return dynamic_cast<wxCheckListBox*>(window) != nullptr;
	case 'E': return dynamic_cast<CDirectoryTreeCtrl*>(window) != nullptr;
	case 'N': return dynamic_cast<wxStaticLine*>(window) != nullptr;
	case 'P': return dynamic_cast<wxStaticBitmap*>(window) != nullptr;
	default: return false;
	}
}

struct PageIds {
	int page;
	// "first[-last] kind" entries separated by commas.
	const char* ids;
};

const PageIds PageIdTable[] = {
	{PrefsUnifiedDlg::PAGE_GENERAL, "10117 T,10118 C,10119-10125 K,10126 S,10127 T,10128 B,10129 K,10130 T,10131 B,10132 X"},
	{PrefsUnifiedDlg::PAGE_CONNECTION, "10133-10135 S,10136 K,10137 X,10138-10140 S,10141-10144 K"},
	{PrefsUnifiedDlg::PAGE_SERVERS, "10145 K,10146 S,10147 K,10148 B,10149-10155 K"},
	{PrefsUnifiedDlg::PAGE_FILES, "10156-10166 K,10167 S,10168-10169 K"},
	{PrefsUnifiedDlg::PAGE_DIRECTORIES, "10170 T,10171 B,10172 T,10173 B,10174 E,10175 K"},
	{PrefsUnifiedDlg::PAGE_STATISTICS, "10176 X,10177 L,10178 X,10179 L,10180 X,10181 L,10182 C,10183 B,10184 X,10185 L,10186-10188 S"},
	{PrefsUnifiedDlg::PAGE_CORETWEAKS, "10189 X,10190 S,10191 X,10192 L,10193 X,10194 L,10195 X,10196 L,10197 N,10198 X,10199 L,10200-10201 K,10202 T"},
	{PrefsUnifiedDlg::PAGE_INTERFACE, "10203 C,10204-10207 K,10208-10209 O,10210-10213 K,10214 L,10215 K"},
	{PrefsUnifiedDlg::PAGE_GUITWEAKS, "10203 C,10204-10207 K,10208-10209 O,10210-10213 K,10214 L,10215 K"},
	{PrefsUnifiedDlg::PAGE_REMOTECONTROLS, "10198 X,10216 K,10217 T,10218 S,10219 K,10220 T,10221 K,10222 C,10223 T,10224 K,10225 T,10226 S,10227 K,10228 X,10229-10230 S,10231 K"},
	{PrefsUnifiedDlg::PAGE_SECURITY, "10263-10265 K,10266 R,10267-10268 K,10269 B,10270 T,10271 B,10272 K,10273 S,10274-10275 K"},
	{PrefsUnifiedDlg::PAGE_ONLINESIGNATURE, "10276 K,10277 S,10278 T,10279 B"},
	{PrefsUnifiedDlg::PAGE_FILTERS, "10280-10284 K,10285 T,10286-10287 K,10288 T"},
	{PrefsUnifiedDlg::PAGE_DEBUGGING, "10302 K,10303 Q"},
	{PrefsUnifiedDlg::PAGE_EVENTS, "10313 V,11501 K,11502 T,11503 K,11504 T,11506 K,11507 T,11508 K,11509 T,11511 K,11512 T,11513 K,11514 T,11516 K,11517 T,11518 K,11519 T"},
	{PrefsUnifiedDlg::PAGE_SOURCESDROPPING, "10198 X,10314 P,10315 R,10316-10317 K,10318-10319 S"},
	{PrefsUnifiedDlg::PAGE_I2P, "10198 X,10314 P,10320 K,10321 T,10322-10323 S,10324 K,10325 T,10326-10334 S,10335 X,10336-10337 S"},
};

// Every identifier of every page, looked up under the page's panel, is a
// control of its kind; the frame has its list and buttons; the ids no
// control carries find nothing; every bound item found its control.
TEST(PrefsDialog, EveryPageHoldsItsControlsUnderTheirIdentifiersAndEveryItemIsBound)
{
	TempHome home;
	DialogAnswers answers;
	NodeRun run(answers);
	ASSERT_TRUE(run.Started());
	PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
	ASSERT_NE(dialog, nullptr);
	run.Steps().Add("identifiers", [&] {
		for (const PageIds& page : PageIdTable) {
			wxWindow* panel = dialog->GetPagePanel(page.page);
			ASSERT_NE(panel, nullptr);
			std::istringstream entries(page.ids);
			std::string entry;
			while (std::getline(entries, entry, ',')) {
				int first = 0;
				int last = 0;
				char kind = 0;
				if (std::sscanf(entry.c_str(), "%d-%d %c", &first, &last, &kind) != 3) {
					ASSERT_EQ(std::sscanf(entry.c_str(), "%d %c", &first, &kind), 2) << entry;
					last = first;
				}
				for (int id = first; id <= last; ++id) {
					wxWindow* control = panel->FindWindow(id);
					EXPECT_TRUE(control && IsKind(control, kind))
						<< "page " << dialog->GetPageTitle(page.page) << " id " << id << " kind " << kind;
				}
			}
		}
		EXPECT_TRUE(IsKind(dialog->FindWindow(IDP_PAGELIST), 'V'));
		EXPECT_TRUE(IsKind(dialog->FindWindow(IDP_OK), 'B'));
		EXPECT_TRUE(IsKind(dialog->FindWindow(IDP_CANCEL), 'B'));
		for (int unused : {10243, 10244, 10289, 10295, 10301, 11500, 11505}) {
			EXPECT_EQ(dialog->FindWindow(unused), nullptr) << unused;
		}
		// The Gui Tweaks copy is bound to nothing: lookups find Interface's.
		EXPECT_EQ(dialog->FindWindow(IDP_SKIN)->GetParent(), dialog->GetPagePanel(PrefsUnifiedDlg::PAGE_INTERFACE));
		for (const auto& entry : CPreferenceStore::GetControlMap()) {
			EXPECT_NE(entry.second->GetControl(), nullptr) << entry.first;
		}
		// Seventeen rows, each with its own picture.
		EXPECT_EQ(dialog->GetPageList()->GetItemCount(), PrefsUnifiedDlg::PAGE_COUNT);
		EXPECT_EQ(dialog->GetPageList()->GetImageList(wxIMAGE_LIST_SMALL)->GetImageCount(), PrefsUnifiedDlg::PAGE_COUNT);
		EXPECT_TRUE(dialog->IsServersPageVisible());
		EXPECT_EQ(dialog->GetCurrentPage(), dialog->GetPagePanel(PrefsUnifiedDlg::PAGE_GENERAL));
	});
	EXPECT_EQ(run.RunAndExit(), 0);
	const std::string log = ReadFile(home.ConfigDir() + "/logfile");
	EXPECT_EQ(log.find("Failed to connect Cfg"), std::string::npos) << log;
	EXPECT_EQ(log.find("Failed to transfer"), std::string::npos) << log;
}

// Opening the dialog and pressing OK changes no stored preference: every
// entry of tolvo.conf is the same after the next stop. Where the builder
// and the item disagree the item's value is what the control shows, except
// where the control cannot show it: "/Pexil/3DDepth" defaults to 10 while
// its slider ends at 5, so the slider's 5 is stored (and stays).
TEST(PrefsDialog, OpeningAndPressingOkChangesNoStoredPreference)
{
	TempHome home;
	WriteConfig(home, NodeConfig(1));
	DialogAnswers answers;
	std::map<std::string, std::string> before;
	{
		NodeRun run(answers);
		ASSERT_TRUE(run.Started());
		EXPECT_EQ(run.RunAndExit(), 0);
		before = ParseConfig(ReadFile(home.ConfigDir() + "/tolvo.conf"));
	}
	ASSERT_EQ(before["/Pexil/3DDepth"], "10");
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE(round);
		NodeRun run(answers);
		ASSERT_TRUE(run.Started());
		PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
		ASSERT_NE(dialog, nullptr);
		run.Steps().Add("shown", [&] { return dialog->IsShownOnScreen(); }, [&] {
			// What the user sees is the item's value, not the builder's.
			EXPECT_FALSE(Control<wxCheckBox>(dialog, IDP_CONFIRMEXIT)->GetValue());
			EXPECT_EQ(Control<wxTextCtrl>(dialog, IDP_VIDEOPLAYER)->GetValue(), wxT(""));
			EXPECT_EQ(Control<wxSpinCtrl>(dialog, IDP_ECPORT)->GetValue(), 4712);
			EXPECT_EQ(Control<wxSpinCtrl>(dialog, IDP_WEBPORT)->GetValue(), 4711);
			EXPECT_EQ(Control<wxSpinCtrl>(dialog, IDP_I2PUDPTUNNELS)->GetValue(), 2);
			EXPECT_EQ(Control<wxSpinCtrl>(dialog, IDP_FILTERLEVEL)->GetValue(), 127);
			EXPECT_EQ(Control<wxSpinCtrl>(dialog, IDP_DOWNLOADCAP)->GetValue(), 300);
			EXPECT_EQ(Control<wxSlider>(dialog, IDP_3DDEPTH)->GetValue(), 5);
			EXPECT_EQ(Control<wxSlider>(dialog, IDP_QUEUESIZE)->GetValue(), 50);
			// The labels beside the sliders show the sliders' values.
			EXPECT_EQ(Label(dialog, IDP_QUEUESIZELABEL), wxT("Upload Queue Size: 5000 clients"));
			EXPECT_EQ(Label(dialog, IDP_FILEBUFFERLABEL), wxT("File Buffer Size: 240000 bytes"));
			EXPECT_EQ(Label(dialog, IDP_KEEPALIVELABEL), wxT("Server connection refresh interval: Disabled"));
			EXPECT_EQ(Label(dialog, IDP_GRAPHDELAYLABEL), wxT("Update delay: 3 seconds"));
			EXPECT_EQ(Label(dialog, IDP_AVERAGELABEL), wxT("Time for average graph: 5 minutes"));
			EXPECT_EQ(Label(dialog, IDP_TREEDELAYLABEL), wxT("Update delay: 30 seconds"));
			EXPECT_EQ(Label(dialog, IDP_CONNSCALELABEL), wxT("Connections Graph Scale: 100"));
			// The router is never inside this program; UPnP stays off.
			EXPECT_FALSE(Control<wxCheckBox>(dialog, IDP_I2PINTERNAL)->IsEnabled());
			EXPECT_TRUE(Control<wxTextCtrl>(dialog, IDP_I2PROUTERIP)->IsEnabled());
			EXPECT_FALSE(Control<wxCheckBox>(dialog, IDP_UPNP)->IsEnabled());
			Press(dialog, IDP_OK);
			EXPECT_FALSE(dialog->IsShown());
			EXPECT_EQ(CPreferenceStore::Depth3D, 5);
		});
		EXPECT_EQ(run.RunAndExit(), 0);
		const std::map<std::string, std::string> after = ParseConfig(ReadFile(home.ConfigDir() + "/tolvo.conf"));
		for (const auto& entry : CPreferenceStore::GetControlMap()) {
			const std::string key = std::string(entry.second->GetKey().utf8_str());
			if (key.empty()) {
				continue;
			}
			SCOPED_TRACE(key);
			ASSERT_TRUE(after.count(key));
			if (key == "/Pexil/3DDepth") {
				EXPECT_EQ(after.at(key), "5");
			} else {
				EXPECT_EQ(after.at(key), before[key]);
			}
		}
		for (const auto& entry : before) {
			if (entry.first != "/Pexil/3DDepth" && entry.first.rfind("/Ostrel_Preferences/MAIN", 0) != 0
				&& entry.first.rfind("/Statistics/", 0) != 0) {
				EXPECT_EQ(after.count(entry.first) ? after.at(entry.first) : "(missing)", entry.second) << entry.first;
			}
		}
	}
	EXPECT_EQ(answers.Count(WarningTitle), 0u);
	EXPECT_EQ(answers.Count(MessageTitle), 0u);
}

uint64_t MinuteAheadClock()
{
	return GetMillisecondTicks() + 61000;
}

// Changing the SAM port and the remote-control port shows one warning with
// both texts, and the node comes up again on the new bridge; both ports are
// stored.
TEST(PrefsDialog, ChangingTheSamAndRemoteControlPortsWarnsOnceAndRestartsTheNetworkOnTheNewBridge)
{
	tolvo_test::SamBridgeEmulator first;
	tolvo_test::SamBridgeEmulator second;
	ASSERT_TRUE(first.Start());
	ASSERT_TRUE(second.Start());
	TempHome home;
	WriteConfig(home, NodeConfig(first.Port(), "[Pexil]\nAutoconnect=1\nConnectToKad=1\nConnectToED2K=0\n"));
	DialogAnswers answers;
	answers.SetAnswer(WarningTitle, wxID_OK);
	const uint32_t ecPort = CPreferenceStore::ECPort == 4800 ? 4801 : 4800;
	{
		NodeRun run(answers);
		ASSERT_TRUE(run.Started());
		PrefsUnifiedDlg* dialog = nullptr;
		run.Steps().Add("I2P ready on the first bridge", [&] { return g_app->networkReady && first.SessionCount() >= 2; },
			[&] {
				EXPECT_EQ(second.SessionCount(), 0u);
				// The connection manager keeps its one-minute delay between
				// two attempts, a restart included: its clock runs that
				// minute ahead from here on.
				g_app->i2pConnectionManager->SetClock(&MinuteAheadClock);
				dialog = OpenPreferences(run.Window());
				dialog->SelectPage(PrefsUnifiedDlg::PAGE_I2P);
			});
		run.Steps().Add("I2P page", [&] { return dialog->GetPagePanel(PrefsUnifiedDlg::PAGE_I2P)->IsShownOnScreen(); },
			[&] {
				Spin(dialog, IDP_I2PSAMPORT, second.Port());
				Spin(dialog, IDP_ECPORT, static_cast<int>(ecPort));
				Press(dialog, IDP_OK);
				ASSERT_EQ(answers.Count(WarningTitle), 1u);
				const wxString text = answers.Messages().back();
				EXPECT_TRUE(text.StartsWith(wxT("Tolvo must be restarted to enable these changes:\n\n- External connect port changed.\n")))
					<< text;
				EXPECT_TRUE(text.Contains(wxT("\n\n\nNetwork will be restarted to enable these changes:\n\n- I2P SAM protocol TCP port changed.\n")))
					<< text;
				EXPECT_TRUE(text.Contains(wxT("You MUST restart tolvo now.")));
				EXPECT_EQ(CPreferenceStore::I2PSamTcpPort, second.Port());
			});
		run.Steps().Add("I2P ready on the second bridge", [&] { return g_app->networkReady && second.SessionCount() >= 2; },
			[&] {});
		EXPECT_EQ(run.RunAndExit(), 0);
	}
	const std::map<std::string, std::string> stored = ParseConfig(ReadFile(home.ConfigDir() + "/tolvo.conf"));
	EXPECT_EQ(stored.at("/i2p/I2PSamTcpPort"), std::to_string(second.Port()));
	EXPECT_EQ(stored.at("/ExternalConnect/ECPort"), std::to_string(ecPort));
	{
		NodeRun run(answers);
		ASSERT_TRUE(run.Started());
		EXPECT_EQ(CPreferenceStore::I2PSamTcpPort, second.Port());
		EXPECT_EQ(CPreferenceStore::ECPort, ecPort);
		EXPECT_EQ(run.RunAndExit(), 0);
	}
	EXPECT_EQ(answers.Count(WarningTitle), 1u);
}

// Unchecking "ED2K" takes the Servers row out at once and Cancel puts it
// back while the stored switch is on; a new upload limit reaches the
// running throttler, and the dialog's ratio rule caps the download limit.
TEST(PrefsDialog, Ed2kOffHidesTheServersPageCancelRestoresItAndTheUploadLimitReachesTheThrottler)
{
	TempHome home;
	WriteConfig(home, NodeConfig(1, "[Pexil]\nConnectToED2K=1\nConnectToKad=1\nMaxUpload=0\nMaxDownload=0\n"));
	DialogAnswers answers;
	// eD2k on with no server known: the start asks to fetch a list.
	answers.SetAnswer(wxT("Server list download"), wxID_NO);
	NodeRun run(answers);
	ASSERT_TRUE(run.Started());
	UploadBandwidthThrottler* throttler = g_app->uploadBandwidthThrottler;
	ASSERT_NE(throttler, nullptr);
	PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
	wxWindow* servers = dialog->GetPagePanel(PrefsUnifiedDlg::PAGE_SERVERS);
	auto listed = [&] {
		const std::vector<wxWindow*> pages = ListedPages(dialog);
		return std::find(pages.begin(), pages.end(), servers) != pages.end();
	};
	run.Steps().Add("shown", [&] { return dialog->IsShownOnScreen(); }, [&] {
		EXPECT_TRUE(Control<wxCheckBox>(dialog, IDP_NETWORKED2K)->GetValue());
		EXPECT_TRUE(listed());
		Click(dialog, IDP_NETWORKED2K, false);
		EXPECT_FALSE(listed());
		EXPECT_EQ(dialog->GetPageList()->GetItemCount(), PrefsUnifiedDlg::PAGE_COUNT - 1);
		Press(dialog, IDP_CANCEL);
		EXPECT_FALSE(dialog->IsShown());
		EXPECT_TRUE(listed());
		EXPECT_TRUE(CPreferenceStore::ConnectToED2K);
		// The row came back at its place, with its title.
		EXPECT_EQ(ListedPages(dialog)[PrefsUnifiedDlg::PAGE_SERVERS], servers);
		EXPECT_EQ(dialog->GetPageList()->GetItemText(PrefsUnifiedDlg::PAGE_SERVERS), wxT("Servers"));

		OpenPreferences(run.Window());
		EXPECT_TRUE(Control<wxCheckBox>(dialog, IDP_NETWORKED2K)->GetValue());
		// The ratio rule: an upload limit of 7 caps the download at 28.
		Spin(dialog, IDP_MAXUP, 7);
		EXPECT_EQ(Control<wxSpinCtrl>(dialog, IDP_MAXDOWN)->GetValue(), 28);
		Spin(dialog, IDP_MAXUP, 12);
		EXPECT_EQ(Control<wxSpinCtrl>(dialog, IDP_MAXDOWN)->GetValue(), 28);
		Press(dialog, IDP_OK);
		EXPECT_EQ(CPreferenceStore::MaxUpload, 12);
		EXPECT_EQ(CPreferenceStore::MaxDownload, 28);
		// The same thread paces by the stored limit, no restart.
		EXPECT_EQ(g_app->uploadBandwidthThrottler, throttler);
		EXPECT_EQ(UploadBandwidthThrottler::GetAllowedRate(CPreferenceStore::MaxUpload),
			UploadBandwidthThrottler::GetAllowedRate(12));
		EXPECT_NE(UploadBandwidthThrottler::GetAllowedRate(12), UploadBandwidthThrottler::GetAllowedRate(0));
		// OK leaves the Servers row as it is.
		EXPECT_TRUE(listed());
	});
	EXPECT_EQ(run.RunAndExit(), 0);
	EXPECT_EQ(answers.Count(WarningTitle), 0u);
	const std::map<std::string, std::string> stored = ParseConfig(ReadFile(home.ConfigDir() + "/tolvo.conf"));
	EXPECT_EQ(stored.at("/Pexil/MaxUpload"), "12");
	EXPECT_EQ(stored.at("/Pexil/MaxDownload"), "28");
}

// The password fields never show the stored digest; an untouched field
// keeps the password, a new text replaces it and the remote-control login
// follows it, an emptied field clears it (and with it the acceptance of
// remote controls, which needs a password).
TEST(PrefsDialog, PasswordFieldsNeverShowTheDigestAndOnlyAnEditKeepsOrClearsThePassword)
{
	const std::string secret = std::string(CMD5Digest(wxString(wxT("secret"))).GetHexText().utf8_str());
	TempHome home;
	WriteConfig(home, NodeConfig(1, "[ExternalConnect]\nAcceptExternalConnections=1\nECPassword=" + secret
			+ "\n[WebServer]\nPassword=" + secret + "\n"));
	DialogAnswers answers;
	answers.SetAnswer(WarningTitle, wxID_OK);
	answers.SetAnswer(MessageTitle, wxID_OK);
	{
		NodeRun run(answers);
		ASSERT_TRUE(run.Started());
		ASSERT_EQ(std::string(CPreferenceStore::ECPassword.utf8_str()), secret);
		PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
		run.Steps().Add("untouched", [&] { return dialog->IsShownOnScreen(); }, [&] {
			for (int id : {IDP_ECPASSWORD, IDP_WEBPASSWORD, IDP_WEBPASSWORDLOW}) {
				EXPECT_EQ(Control<wxTextCtrl>(dialog, id)->GetValue(), wxT("")) << id;
				EXPECT_TRUE(Control<wxTextCtrl>(dialog, id)->HasFlag(wxTE_PASSWORD)) << id;
			}
			Press(dialog, IDP_OK);
			EXPECT_EQ(std::string(CPreferenceStore::ECPassword.utf8_str()), secret);
			EXPECT_EQ(std::string(CPreferenceStore::WebServerPassword.utf8_str()), secret);
			EXPECT_FALSE(dialog->IsItemChanged(IDP_ECPASSWORD));
		});
		run.Steps().Add("a new password", [&] {
			OpenPreferences(run.Window());
			EXPECT_EQ(Control<wxTextCtrl>(dialog, IDP_ECPASSWORD)->GetValue(), wxT(""));
			Type(dialog, IDP_ECPASSWORD, wxT("other"));
			Press(dialog, IDP_OK);
			EXPECT_EQ(CPreferenceStore::ECPassword, CMD5Digest(wxString(wxT("other"))).GetHexText());
			EXPECT_TRUE(CPreferenceStore::AcceptExternalConnections);
			// A front-end's login is checked against the new password.
			uint8_t expected[16];
			uint8_t old[16];
			ASSERT_TRUE(ECLoginDigest(CPreferenceStore::ECPassword, 0x1234, expected));
			ASSERT_TRUE(ECLoginDigest(wxString::FromUTF8(secret.c_str()), 0x1234, old));
			EXPECT_NE(std::string(expected, expected + 16), std::string(old, old + 16));
			uint8_t typed[16];
			ASSERT_TRUE(ECLoginDigest(CMD5Digest(wxString(wxT("other"))).GetHexText(), 0x1234, typed));
			EXPECT_EQ(std::string(expected, expected + 16), std::string(typed, typed + 16));
		});
		run.Steps().Add("emptied", [&] {
			OpenPreferences(run.Window());
			Type(dialog, IDP_ECPASSWORD, wxT("x"));
			Type(dialog, IDP_ECPASSWORD, wxT(""));
			Type(dialog, IDP_WEBPASSWORD, wxT(""));
			const size_t messages = answers.Count(MessageTitle);
			Press(dialog, IDP_OK);
			EXPECT_EQ(CPreferenceStore::ECPassword, wxT(""));
			EXPECT_EQ(CPreferenceStore::WebServerPassword, wxT(""));
			// No password: remote controls are refused, and the user is told.
			EXPECT_FALSE(CPreferenceStore::AcceptExternalConnections);
			EXPECT_EQ(answers.Count(MessageTitle), messages + 1);
			EXPECT_TRUE(answers.Messages().back().StartsWith(wxT("You have enabled external connections but have not specified a password.")));
		});
		EXPECT_EQ(run.RunAndExit(), 0);
	}
	const std::map<std::string, std::string> stored = ParseConfig(ReadFile(home.ConfigDir() + "/tolvo.conf"));
	EXPECT_EQ(stored.at("/ExternalConnect/ECPassword"), "");
	EXPECT_EQ(stored.at("/ExternalConnect/AcceptExternalConnections"), "0");
	EXPECT_EQ(stored.at("/WebServer/Password"), "");
	EXPECT_EQ(stored.at("/WebServer/PasswordLow"), "");
	const std::string config = ReadFile(home.ConfigDir() + "/tolvo.conf");
	EXPECT_EQ(config.find(secret), std::string::npos);
}

// Sharing a folder with its subfolders through the tree marks them, writes
// shareddir.dat and shares their files; a link back up the tree is not
// followed. Folder names differ in case.
TEST(PrefsDialog, SharingAFolderTreeMarksItWritesShareddirAndSharesItsFiles)
{
	TempHome home;
	WriteConfig(home, NodeConfig(1));
	const std::string top = home.Path() + "/Media";
	for (const std::string& folder : {top, top + "/Music", top + "/music", top + "/Music/Live", top + "/.hidden"}) {
		ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
	}
	WriteFile(top + "/Music/a.ogg", std::string(1000, 'a'));
	WriteFile(top + "/Music/Live/b.ogg", std::string(2000, 'b'));
	WriteFile(top + "/music/c.ogg", std::string(3000, 'c'));
	WriteFile(top + "/.hidden/d.ogg", std::string(4000, 'd'));
	// A loop: a link from deep down back to the top.
	ASSERT_EQ(::symlink(top.c_str(), (top + "/Music/Live/loop").c_str()), 0);
	DialogAnswers answers;
	{
		NodeRun run(answers);
		ASSERT_TRUE(run.Started());
		const size_t sharedBefore = g_app->sharedFiles->GetCount();
		PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
		CDirectoryTreeCtrl* tree = dialog->GetShareTree();
		ASSERT_NE(tree, nullptr);
		EXPECT_FALSE(tree->IsPopulated());
		run.Steps().Add("directories page", [&] {
			dialog->SelectPage(PrefsUnifiedDlg::PAGE_DIRECTORIES);
			EXPECT_TRUE(tree->IsPopulated());
			const wxTreeItemId music = tree->FindFolderItem(wxString::FromUTF8((top + "/Music").c_str()));
			ASSERT_TRUE(music.IsOk());
			EXPECT_TRUE(tree->ToggleShared(music, true));
			EXPECT_TRUE(tree->HasChanged());
			EXPECT_TRUE(tree->IsBold(music));
			const wxTreeItemId lower = tree->FindFolderItem(wxString::FromUTF8((top + "/music").c_str()));
			ASSERT_TRUE(lower.IsOk());
			EXPECT_FALSE(tree->IsBold(lower));
			const wxTreeItemId media = tree->FindFolderItem(wxString::FromUTF8(top.c_str()));
			EXPECT_FALSE(tree->IsBold(media));
			EXPECT_EQ(tree->GetItemImage(media), 1);
			EXPECT_EQ(tree->GetItemImage(lower), 0);
			// "Live" is shared too; the link in it leads nowhere new.
			std::vector<wxString> keys;
			for (const auto& entry : tree->GetSharedFolders()) {
				keys.push_back(entry.first);
			}
			EXPECT_EQ(keys, (std::vector<wxString>{wxString::FromUTF8((top + "/Music").c_str()),
								wxString::FromUTF8((top + "/Music/Live").c_str())}));
		});
		run.Steps().Add("tree shown", [&] { return tree->IsShownOnScreen(); }, [&] {
			tree->Update();
			SaveScreenshot(TakeScreenshot(dialog), "prefs-directories-shared");
			Press(dialog, IDP_OK);
		});
		run.Steps().Add("files shared", [&] { return g_app->sharedFiles->GetCount() == sharedBefore + 2; }, [&] {
			// One folder a line, in key order.
			std::vector<std::string> lines;
			std::istringstream dirs(ReadFile(home.ConfigDir() + "/shareddir.dat"));
			for (std::string line; std::getline(dirs, line);) {
				if (!line.empty() && line.back() == '\r') {
					line.pop_back();
				}
				if (!line.empty()) {
					lines.push_back(line);
				}
			}
			EXPECT_EQ(lines, (std::vector<std::string>{top + "/Music", top + "/Music/Live"}));
		});
		EXPECT_EQ(run.RunAndExit(), 0);
	}
	{
		// The next start shares the same folders; the tree shows them again.
		NodeRun run(answers);
		ASSERT_TRUE(run.Started());
		EXPECT_EQ(g_app->preferences->GetSharedDirs().size(), 2u);
		PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
		run.Steps().Add("marks again", [&] {
			dialog->SelectPage(PrefsUnifiedDlg::PAGE_DIRECTORIES);
			CDirectoryTreeCtrl* tree = dialog->GetShareTree();
			const wxTreeItemId music = tree->FindFolderItem(wxString::FromUTF8((top + "/Music").c_str()));
			ASSERT_TRUE(music.IsOk());
			EXPECT_TRUE(tree->IsBold(music));
			// Right click again: every folder below is unshared with it.
			EXPECT_TRUE(tree->ToggleShared(music, true));
			EXPECT_TRUE(tree->GetSharedFolders().empty());
			EXPECT_EQ(tree->GetItemImage(tree->FindFolderItem(wxString::FromUTF8(top.c_str()))), 0);
			Press(dialog, IDP_CANCEL);
		});
		EXPECT_EQ(run.RunAndExit(), 0);
	}
}

// ---- the folder walk

class CancelAfter : public CShareWalkProgress {
public:
	explicit CancelAfter(size_t count) : m_count(count) {}
	bool Step(const wxString&, size_t count) override
	{
		m_seen = count;
		return count < m_count;
	}
	size_t Seen() const { return m_seen; }

private:
	size_t m_count;
	size_t m_seen = 0;
};

// The walk sees real folders only, each once: links are not followed (a
// loop ends), virtual file systems are left out, and a cancelled walk shares
// nothing. Keys are absolute, normalised and case-sensitive.
TEST(PrefsDialog, TheFolderWalkFollowsNoLinkSkipsVirtualFileSystemsAndCanBeCancelled)
{
	TempHome home;
	const std::string top = home.Path() + "/walk";
	for (const std::string& folder : {top, top + "/a", top + "/a/b", top + "/c", top + "/Mus", top + "/Music"}) {
		ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
	}
	ASSERT_EQ(::symlink(top.c_str(), (top + "/a/b/up").c_str()), 0);
	ASSERT_EQ(::symlink((top + "/a").c_str(), (top + "/linked").c_str()), 0);
	ASSERT_EQ(::symlink("/proc", (top + "/c/proc").c_str()), 0);

	std::vector<wxString> folders;
	ASSERT_TRUE(CDirectoryTreeCtrl::CollectFolders(wxString::FromUTF8(top.c_str()), folders, nullptr));
	std::sort(folders.begin(), folders.end());
	std::vector<wxString> expected;
	for (const char* name : {"", "/Mus", "/Music", "/a", "/a/b", "/c"}) {
		expected.push_back(wxString::FromUTF8((top + name).c_str()));
	}
	EXPECT_EQ(folders, expected);

	EXPECT_TRUE(CDirectoryTreeCtrl::IsVirtualFolder(wxT("/proc")));
	EXPECT_TRUE(CDirectoryTreeCtrl::IsVirtualFolder(wxT("/sys")));
	EXPECT_FALSE(CDirectoryTreeCtrl::IsVirtualFolder(wxString::FromUTF8(top.c_str())));
	std::vector<wxString> proc;
	EXPECT_TRUE(CDirectoryTreeCtrl::CollectFolders(wxT("/proc"), proc, nullptr));
	EXPECT_TRUE(proc.empty());

	CancelAfter cancel(3);
	std::vector<wxString> partial;
	EXPECT_FALSE(CDirectoryTreeCtrl::CollectFolders(wxString::FromUTF8(top.c_str()), partial, &cancel));
	EXPECT_EQ(cancel.Seen(), 3u);

	const std::vector<wxString> listed = CDirectoryTreeCtrl::ListSubfolders(wxString::FromUTF8(top.c_str()));
	EXPECT_EQ(std::count(listed.begin(), listed.end(), wxString(wxT("linked"))), 0);

	struct KeyCase {
		const char* path;
		std::string key;
	};
	const KeyCase keys[] = {{"/x/./y/../z/", "/x/z"}, {"/", "/"}, {"//x//y", "/x/y"}, {"/Music", "/Music"},
		{"~/walk", top}};
	for (const KeyCase& each : keys) {
		EXPECT_EQ(std::string(CDirectoryTreeCtrl::MakeFolderKey(wxString::FromUTF8(each.path)).utf8_str()), each.key)
			<< each.path;
	}

	// In the tree: a cancelled recursive share changes nothing; "Music"
	// shared does not mark its sibling "Mus", nor "music" in another case.
	DialogAnswers answers;
	WriteConfig(home, NodeConfig(1));
	NodeRun run(answers);
	ASSERT_TRUE(run.Started());
	PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
	run.Steps().Add("tree", [&] {
		dialog->SelectPage(PrefsUnifiedDlg::PAGE_DIRECTORIES);
		CDirectoryTreeCtrl* tree = dialog->GetShareTree();
		CancelAfter stop(2);
		tree->SetWalkProgress(&stop);
		const wxTreeItemId walk = tree->FindFolderItem(wxString::FromUTF8(top.c_str()));
		ASSERT_TRUE(walk.IsOk());
		EXPECT_FALSE(tree->ToggleShared(walk, true));
		EXPECT_TRUE(tree->GetSharedFolders().empty());
		EXPECT_FALSE(tree->HasChanged());
		tree->SetWalkProgress(nullptr);
		const wxTreeItemId music = tree->FindFolderItem(wxString::FromUTF8((top + "/Music").c_str()));
		EXPECT_TRUE(tree->ToggleShared(music, false));
		EXPECT_TRUE(tree->IsFolderShared(wxString::FromUTF8((top + "/Music").c_str())));
		EXPECT_FALSE(tree->IsFolderShared(wxString::FromUTF8((top + "/music").c_str())));
		EXPECT_FALSE(tree->ContainsSharedFolder(wxString::FromUTF8((top + "/Mus").c_str())));
		EXPECT_TRUE(tree->ContainsSharedFolder(wxString::FromUTF8(top.c_str())));
		EXPECT_EQ(tree->GetItemImage(tree->FindFolderItem(wxString::FromUTF8((top + "/Mus").c_str()))), 0);
		EXPECT_EQ(tree->GetItemImage(walk), 1);
		// Double click on a folder whose subfolder is shared: only it.
		EXPECT_TRUE(tree->ToggleShared(walk, false));
		EXPECT_TRUE(tree->ToggleShared(walk, false));
		EXPECT_TRUE(tree->IsFolderShared(wxString::FromUTF8((top + "/Music").c_str())));
		EXPECT_EQ(tree->GetItemImage(walk), 1);
		Press(dialog, IDP_CANCEL);
	});
	EXPECT_EQ(run.RunAndExit(), 0);
}

// The rules between controls and the slider labels, and the asks the
// dialog makes safe: a program chooser for programs without extensions,
// and a portable-mode marker that cannot be written is reported.
TEST(PrefsDialog, ControlRulesSliderLabelsAndAnUnwritablePortableMarkerIsReported)
{
	TempHome home;
	WriteConfig(home, NodeConfig(1, "[GUI]\nHideOnClose=1\n[Pexil]\nConfirmExit=1\nShowRatesOnTitle=2\n"));
	DialogAnswers answers;
	answers.SetAnswer(MessageTitle, wxID_OK);
	NodeRun run(answers);
	ASSERT_TRUE(run.Started());
	PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
	run.Steps().Add("rules", [&] {
		wxCheckBox* exit = Control<wxCheckBox>(dialog, IDP_CONFIRMEXIT);
		EXPECT_FALSE(exit->GetValue());
		EXPECT_FALSE(exit->IsEnabled());
		Click(dialog, IDP_HIDEONCLOSE, false);
		EXPECT_TRUE(exit->IsEnabled());
		EXPECT_TRUE(exit->GetValue());
		// The title options: rates before the name.
		EXPECT_TRUE(Control<wxCheckBox>(dialog, IDP_RATESONTITLE)->GetValue());
		EXPECT_TRUE(Control<wxRadioButton>(dialog, IDP_RATESBEFORE)->GetValue());
		EXPECT_TRUE(Control<wxCheckBox>(dialog, IDP_VERSIONONTITLE)->GetValue());
		EXPECT_FALSE(Control<wxCheckBox>(dialog, IDP_VERSIONONTITLE)->IsEnabled());
		// The Gui Tweaks copy's box rules the Interface copy's buttons.
		wxWindow* tweaks = dialog->GetPagePanel(PrefsUnifiedDlg::PAGE_GUITWEAKS);
		wxCheckBox* tweakRates = Control<wxCheckBox>(tweaks, IDP_RATESONTITLE);
		tweakRates->SetValue(false);
		SendCheckBoxClicked(tweaks, IDP_RATESONTITLE);
		EXPECT_FALSE(Control<wxRadioButton>(dialog, IDP_RATESBEFORE)->IsEnabled());
		Click(dialog, IDP_RATESONTITLE, true);
		EXPECT_TRUE(Control<wxRadioButton>(dialog, IDP_RATESBEFORE)->IsEnabled());
		// Obfuscation: outgoing needs support, "only" needs outgoing.
		Click(dialog, IDP_OBFUSCATIONOUTGOING, false);
		EXPECT_FALSE(Control<wxCheckBox>(dialog, IDP_OBFUSCATIONONLY)->IsEnabled());
		EXPECT_TRUE(Control<wxCheckBox>(dialog, IDP_OBFUSCATIONSUPPORT)->IsEnabled());
		// Slider labels follow the thumb.
		MoveSlider(dialog, IDP_KEEPALIVE, 1);
		EXPECT_EQ(Label(dialog, IDP_KEEPALIVELABEL), wxT("Server connection refresh interval: 1 minute"));
		MoveSlider(dialog, IDP_KEEPALIVE, 0);
		EXPECT_EQ(Label(dialog, IDP_KEEPALIVELABEL), wxT("Server connection refresh interval: Disabled"));
		MoveSlider(dialog, IDP_GRAPHDELAY, 1);
		EXPECT_EQ(Label(dialog, IDP_GRAPHDELAYLABEL), wxT("Update delay: 1 second"));
		MoveSlider(dialog, IDP_AVERAGE, 7);
		EXPECT_EQ(g_app->statistics->GetAverageMinutes(), 7);
		// The user-event boxes rule their command fields.
		Click(dialog, 11501, true);
		EXPECT_TRUE(Control<wxTextCtrl>(dialog, 11502)->IsEnabled());
		Click(dialog, 11501, false);
		EXPECT_FALSE(Control<wxTextCtrl>(dialog, 11502)->IsEnabled());

		// A marker that cannot be written next to the program: told, and
		// the box shows the mode as it is.
		folders_detail::ResetCaches(wxT("/nonexistent-tolvo-folder"));
		EXPECT_FALSE(IsPortableMode());
		Click(dialog, IDP_PERUSERCONFIG, false);
		const size_t messages = answers.Count(MessageTitle);
		Press(dialog, IDP_OK);
		folders_detail::ResetCaches();
		EXPECT_EQ(answers.Count(MessageTitle), messages + 1);
		EXPECT_TRUE(answers.Messages().back().Contains(wxT("could not be created"))) << answers.Messages().back();
		EXPECT_TRUE(Control<wxCheckBox>(dialog, IDP_PERUSERCONFIG)->GetValue());
		EXPECT_TRUE(CPreferenceStore::ConfirmExit);
		EXPECT_FALSE(CPreferenceStore::HideOnClose);
		EXPECT_EQ(CPreferenceStore::ShowRatesOnTitle, 2);
		// Programs are chosen among all files: they have no extension here.
		EXPECT_EQ(ProgramChooserWildcard(), wxT("Executable (*)|*"));
	});
	EXPECT_EQ(run.RunAndExit(), 0);
	EXPECT_EQ(answers.Count(WarningTitle), 0u);
}

// A screenshot of every page road: each page selected in turn is the one
// page shown in the page area, beside the list, inside the dialog.
TEST(PrefsDialog, EveryPageShowsOnItsOwnAndIsPhotographed)
{
	TempHome home;
	WriteConfig(home, NodeConfig(1));
	DialogAnswers answers;
	NodeRun run(answers);
	ASSERT_TRUE(run.Started());
	PrefsUnifiedDlg* dialog = OpenPreferences(run.Window());
	for (int page = 0; page < PrefsUnifiedDlg::PAGE_COUNT; ++page) {
		const std::string title = std::string(wxString(PrefsUnifiedDlg::GetPageTitle(page)).utf8_str());
		run.Steps().Add("select " + title, [&, page] {
			ASSERT_TRUE(dialog->SelectPage(page));
			EXPECT_EQ(dialog->GetCurrentPage(), dialog->GetPagePanel(page));
			EXPECT_EQ(dialog->GetPageList()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), page);
			for (int other = 0; other < PrefsUnifiedDlg::PAGE_COUNT; ++other) {
				EXPECT_EQ(dialog->GetPagePanel(other)->IsShown(), other == page) << other;
			}
		});
		run.Steps().Add("shot of " + title, [&, page] {
				if (!dialog->GetPagePanel(page)->IsShownOnScreen()) {
					return false;
				}
				// The display shows the page once the list's selection has
				// moved there on the screen too. A look four times a second
				// leaves the toolkit the time to paint.
				static std::chrono::steady_clock::time_point lastLook;
				const auto now = std::chrono::steady_clock::now();
				if (now - lastLook < std::chrono::milliseconds(250)) {
					return false;
				}
				lastLook = now;
				wxListCtrl* list = dialog->GetPageList();
				const wxBitmap shot = TakeScreenshot(dialog);
				auto rowPixel = [&](int row) {
					wxRect rect;
					list->GetItemRect(row, rect);
					const wxPoint at = list->ClientToScreen(wxPoint(rect.GetRight() - 4, rect.y + rect.height / 2))
						- dialog->GetScreenPosition();
					return PixelAt(shot, at.x, at.y);
				};
				const wxColour ground = list->GetBackgroundColour();
				std::ostringstream text;
				text << int(ground.Red()) << "," << int(ground.Green()) << "," << int(ground.Blue());
				const int other = page == 0 ? 1 : 0;
				return rowPixel(page) != text.str() && rowPixel(other) == text.str();
			},
			[&, page, title] {
				std::string name = "prefs-page-" + std::to_string(page) + "-" + title;
				std::replace(name.begin(), name.end(), ' ', '-');
				const wxBitmap shot = TakeScreenshot(dialog);
				SaveScreenshot(shot, name);
				const wxRect frame = dialog->GetScreenRect();
				EXPECT_EQ(shot.GetWidth(), frame.width);
				const wxRect panel = dialog->GetPagePanel(page)->GetScreenRect();
				const wxRect list = dialog->GetPageList()->GetScreenRect();
				EXPECT_TRUE(frame.Contains(panel)) << name;
				EXPECT_GE(panel.x, list.GetRight()) << name;
			});
	}
	EXPECT_EQ(run.RunAndExit(), 0);
}

} // namespace
