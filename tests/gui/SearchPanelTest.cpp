// The search panel and its result lists over the real core: the program's
// application object started as the program starts it (no SAM bridge, so
// no network comes up), its main window on the display of xvfb-run, and
// results filed into the core's own search list.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "app/App.h"
#include "base/Preferences.h"
#include "base/Tag.h"
#include "files/KnownFile.h"
#include "gui/SearchDlg.h"
#include "gui/SearchListCtrl.h"
#include "gui/VeskNotebook.h"
#include "gui/VeskTextCtrl.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/SearchLayouts.h"
#include "servers/SearchFile.h"
#include "servers/SearchList.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");
const wxString WarningTitle = wxT("Search warning");
const wxString FilterErrorTitle = wxT("Filter error");

uint32_t g_now = 100000;
uint32_t TestTicks()
{
	return g_now;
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

// A click as the toolkit delivers it: the control's event, from the control.
void Click(wxWindow* panel, int id)
{
	wxWindow* control = panel->FindWindow(id);
	ASSERT_NE(control, nullptr) << id;
	wxCommandEvent event(wxEVT_BUTTON, id);
	event.SetEventObject(control);
	control->ProcessWindowEvent(event);
}

void Tick(wxWindow* panel, int id, bool on)
{
	wxCheckBox* box = Control<wxCheckBox>(panel, id);
	ASSERT_NE(box, nullptr) << id;
	box->SetValue(on);
	wxCommandEvent event(wxEVT_CHECKBOX, id);
	event.SetEventObject(box);
	event.SetInt(on ? 1 : 0);
	box->ProcessWindowEvent(event);
}

void Type(wxWindow* panel, int id, const wxString& text)
{
	wxTextCtrl* field = Control<wxTextCtrl>(panel, id);
	ASSERT_NE(field, nullptr) << id;
	// SetValue sends the text event the panel follows.
	field->SetValue(text);
}

std::vector<wxString> ChoiceEntries(wxWindow* panel, int id)
{
	std::vector<wxString> entries;
	if (wxChoice* choice = Control<wxChoice>(panel, id)) {
		for (unsigned i = 0; i < choice->GetCount(); ++i) {
			entries.push_back(choice->GetString(i));
		}
	}
	return entries;
}

// A result of the search as the core files one.
CSearchFile* FileResult(uint32_t searchId, uint8_t hashByte, const wxString& name, uint64_t size, uint32_t sources)
{
	uint8_t bytes[16] = {hashByte, 0x5A};
	TagList tags;
	tags.emplace_back(TAG_FILENAME, name);
	tags.emplace_back(TAG_FILESIZE, size, 64);
	tags.emplace_back(TAG_SOURCES, uint64_t(sources), 0);
	std::unique_ptr<CSearchFile> result(new CSearchFile(CMD4Digest(bytes), tags, searchId, false));
	CSearchFile* added = result.get();
	EXPECT_TRUE(g_app->searchList->AddResult(std::move(result), false));
	return added;
}

std::vector<wxString> RowNames(CSearchListCtrl* list)
{
	std::vector<wxString> names;
	for (long row = 0; row < list->GetItemCount(); ++row) {
		names.push_back(list->CellText(row, CSearchListCtrl::COLUMN_NAME));
	}
	return names;
}

// The folder of a user who ran this version before: no first-run notice.
void SeedKnownVersion(const TempHome& home)
{
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/lastversion", std::string(wxString(TolvoVersion).utf8_str().data()) + "\n");
}

// Saves and restores the network switches the tests change.
struct NetworkSwitches {
	bool ed2k = CPreferenceStore::ConnectToED2K;
	bool kad = CPreferenceStore::ConnectToKad;
	~NetworkSwitches()
	{
		CPreferenceStore::ConnectToED2K = ed2k;
		CPreferenceStore::ConnectToKad = kad;
	}
};

TEST(SearchPanelLayout, TheBuilderLeavesTheButtonsAndTheTypeChoiceOffAndTheRestOn)
{
	wxFrame* frame = new wxFrame(nullptr, wxID_ANY, wxT("layout"));
	wxPanel* panel = new wxPanel(frame);
	wxSizer* top = LayoutSearchPanel(panel, true, true);
	ASSERT_NE(top, nullptr);
	EXPECT_EQ(panel->GetSizer(), top);
	for (int id = ID_SEARCH_START; id <= ID_SEARCH_CLEAR; ++id) {
		EXPECT_FALSE(IsEnabled(panel, id)) << id;
	}
	EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_TYPE));
	for (int id : {ID_SEARCH_NAME, ID_SEARCH_EXTENDED, ID_SEARCH_FILTERING, ID_SEARCH_FILE_TYPE, ID_SEARCH_CATEGORY,
			 ID_SEARCH_EXTENSION, ID_SEARCH_MIN_SIZE, ID_SEARCH_MIN_UNIT, ID_SEARCH_MAX_SIZE, ID_SEARCH_MAX_UNIT,
			 ID_SEARCH_AVAILABILITY, ID_SEARCH_FILTER_TEXT, ID_SEARCH_INVERT, ID_SEARCH_HIDE_KNOWN}) {
		EXPECT_TRUE(IsEnabled(panel, id)) << id;
	}
	EXPECT_EQ(ChoiceEntries(panel, ID_SEARCH_TYPE),
		(std::vector<wxString>{wxT("Local"), wxT("Global"), wxT("Kad"), wxT("FileHash")}));
	EXPECT_EQ(ChoiceEntries(panel, ID_SEARCH_MIN_UNIT),
		(std::vector<wxString>{wxT("Bytes"), wxT("KB"), wxT("MB"), wxT("GB")}));
	EXPECT_EQ(ChoiceEntries(panel, ID_SEARCH_FILE_TYPE).size(), 8u);
	// The name field and the extension field have the edit menu; the filter
	// field is the toolkit's plain one.
	EXPECT_NE(dynamic_cast<CVeskTextCtrl*>(panel->FindWindow(ID_SEARCH_NAME)), nullptr);
	EXPECT_NE(dynamic_cast<CVeskTextCtrl*>(panel->FindWindow(ID_SEARCH_EXTENSION)), nullptr);
	EXPECT_EQ(dynamic_cast<CVeskTextCtrl*>(panel->FindWindow(ID_SEARCH_FILTER_TEXT)), nullptr);
	EXPECT_NE(Control<CVeskNotebook>(panel, ID_SEARCH_NOTEBOOK), nullptr);
	ASSERT_NE(Control<wxGauge>(panel, ID_SEARCH_GAUGE), nullptr);
	EXPECT_EQ(Control<wxGauge>(panel, ID_SEARCH_GAUGE)->GetRange(), 100);
	// Sixteen items in two rows of eight.
	wxFlexGridSizer* extended = dynamic_cast<wxFlexGridSizer*>(g_searchExtendedSizer);
	ASSERT_NE(extended, nullptr);
	EXPECT_EQ(extended->GetItemCount(), 16u);
	EXPECT_EQ(extended->GetCols(), 8);
	EXPECT_EQ(g_searchFilterSizer->GetItemCount(), 10u);
	frame->Destroy();
}

TEST(SearchPanel, TypeEntriesStandForTheTypesTheyNameWhicheverNetworksAreOn)
{
	// The entries of the choice and the type each starts, by switch.
	struct Case {
		bool ed2k;
		bool kad;
		std::vector<wxString> entries;
		std::vector<int> types;
	};
	const Case cases[] = {
		{true, true, {wxT("Local"), wxT("Global"), wxT("Kad"), wxT("FileHash")}, {0, 1, 2, 3}},
		// Kademlia off: "Local" is a local search and "Global" a global one.
		{true, false, {wxT("Local"), wxT("Global"), wxT("FileHash")}, {0, 1, 3}},
		{false, true, {wxT("Kad"), wxT("FileHash")}, {2, 3}},
		{false, false, {wxT("FileHash")}, {3}},
	};
	TempHome home;
	SeedKnownVersion(home);
	DialogAnswers answers;
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CSearchDlg* panel = node.Window()->GetSearchPanel();
	ASSERT_NE(panel, nullptr);
	NetworkSwitches kept;
	Script script;
	script.Add("each switch setting", [&] {
		for (const Case& each : cases) {
			SCOPED_TRACE(std::to_string(each.ed2k) + std::to_string(each.kad));
			CPreferenceStore::ConnectToED2K = each.ed2k;
			CPreferenceStore::ConnectToKad = each.kad;
			// The main window refills the choice when the networks change.
			node.Window()->ApplyNetworkLayout();
			EXPECT_EQ(ChoiceEntries(panel, ID_SEARCH_TYPE), each.entries);
			wxChoice* choice = Control<wxChoice>(panel, ID_SEARCH_TYPE);
			ASSERT_NE(choice, nullptr);
			EXPECT_EQ(choice->GetSelection(), 0);
			for (size_t i = 0; i < each.types.size(); ++i) {
				choice->SetSelection(static_cast<int>(i));
				EXPECT_EQ(panel->GetSelectedTypeIndex(), each.types[i]) << each.entries[i];
			}
		}
		node.Window()->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// Start: blank text starts nothing; a refused search says why and leaves
// no tab; a second start within 2000 ms of an accepted one is ignored; the
// file-hash search opens its page with the text encoded as one argument.
TEST(SearchPanel, StartRulesRefusalsAndTheFileHashPage)
{
	TempHome home;
	SeedKnownVersion(home);
	DialogAnswers answers;
	answers.SetAnswer(WarningTitle, wxID_OK);
	const std::string browser = home.Path() + "/browser";
	const std::string written = home.Path() + "/arguments";
	WriteFile(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + written + ".new' && mv '" + written + ".new' '"
		+ written + "'\n");
	::chmod(browser.c_str(), 0700);
	const std::string pwned = home.Path() + "/pwned";

	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	CSearchDlg* panel = window->GetSearchPanel();
	ASSERT_NE(panel, nullptr);
	NetworkSwitches kept;
	const wxString oldBrowser = CPreferenceStore::CustomBrowserString;
	const wxString oldTemplate = CPreferenceStore::FileHashSearchURL;
	CPreferenceStore::CustomBrowserString = wxString::FromUTF8(browser.c_str());
	CPreferenceStore::FileHashSearchURL = wxT("http://hashes.i2p/find?q=FILENAME&kind=ed2k");
	CSearchDlg::SetTickSource(&TestTicks);
	CVeskNotebook* notebook = panel->GetNotebook();
	ASSERT_NE(notebook, nullptr);

	Script script;
	script.Add("the panel as built", [&] {
		window->SetActivePanel(panel, PANEL_SEARCH);
		EXPECT_FALSE(g_searchSizer->IsShown(g_searchExtendedSizer));
		EXPECT_FALSE(g_searchSizer->IsShown(g_searchFilterSizer));
		EXPECT_EQ(Control<wxChoice>(panel, ID_SEARCH_FILE_TYPE)->GetStringSelection(), wxT("Any"));
		EXPECT_EQ(Control<wxChoice>(panel, ID_SEARCH_MIN_UNIT)->GetStringSelection(), wxT("MB"));
		EXPECT_EQ(Control<wxChoice>(panel, ID_SEARCH_MAX_UNIT)->GetStringSelection(), wxT("MB"));
		EXPECT_EQ(ChoiceEntries(panel, ID_SEARCH_CATEGORY), std::vector<wxString>{wxT("Main")});
		// The extended parameters show when ticked.
		Tick(panel, ID_SEARCH_EXTENDED, true);
		EXPECT_TRUE(g_searchSizer->IsShown(g_searchExtendedSizer));
		Tick(panel, ID_SEARCH_EXTENDED, false);
		EXPECT_FALSE(g_searchSizer->IsShown(g_searchExtendedSizer));
	});
	script.Add("blank text", [&] {
		Type(panel, ID_SEARCH_NAME, wxT("   "));
		EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_START));
		EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_RESET));
		Click(panel, ID_SEARCH_START);
		EXPECT_EQ(answers.Count(WarningTitle), 0u);
		EXPECT_EQ(notebook->GetPageCount(), 0u);
		EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_START));
		EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_STOP));
		Click(panel, ID_SEARCH_RESET);
		EXPECT_EQ(Control<wxTextCtrl>(panel, ID_SEARCH_NAME)->GetValue(), wxString());
		EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_RESET));
	});
	script.Add("a refused Kademlia search", [&] {
		// Kademlia is switched on but does not run without a bridge.
		CPreferenceStore::ConnectToED2K = false;
		CPreferenceStore::ConnectToKad = true;
		panel->FillSearchTypeChoice();
		Type(panel, ID_SEARCH_NAME, wxT("lighthouse"));
		g_now = 200000;
		Click(panel, ID_SEARCH_START);
		ASSERT_EQ(answers.Count(WarningTitle), 1u);
		EXPECT_EQ(answers.Messages().back(), wxT("Kad search can't be done if Kad is not running"));
		EXPECT_EQ(notebook->GetPageCount(), 0u);
		EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_START));
		EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_STOP));
		EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_DOWNLOAD));
		// Within 2000 ms of the accepted start: ignored.
		g_now = 202000;
		Click(panel, ID_SEARCH_START);
		EXPECT_EQ(answers.Count(WarningTitle), 1u);
		g_now = 202001;
		Click(panel, ID_SEARCH_START);
		EXPECT_EQ(answers.Count(WarningTitle), 2u);
	});
	script.Add("a file-hash search", [&] {
		CPreferenceStore::ConnectToED2K = false;
		CPreferenceStore::ConnectToKad = false;
		panel->FillSearchTypeChoice();
		EXPECT_EQ(ChoiceEntries(panel, ID_SEARCH_TYPE), std::vector<wxString>{wxT("FileHash")});
		Type(panel, ID_SEARCH_NAME, wxString::FromUTF8((" x&kind=evil#y z;touch " + pwned + ";$(id) \xC3\xA9 ").c_str()));
		Click(panel, ID_SEARCH_START);
	});
	script.Add("the page opened", [&] { return FileExists(written); }, [&] {
		// The text, trimmed, is one value of the address: nothing in it ends
		// the value, adds a field or runs as a command.
		EXPECT_EQ(ReadFile(written), "http://hashes.i2p/find?q=x%26kind%3Devil%23y%20z%3Btouch%20"
			+ std::string(PercentEncodeUrlText(wxString::FromUTF8(pwned.c_str())).utf8_str().data())
			+ "%3B%24%28id%29%20%C3%A9&kind=ed2k\n");
		EXPECT_FALSE(FileExists(pwned));
		EXPECT_EQ(notebook->GetPageCount(), 0u);
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	CSearchDlg::SetTickSource(nullptr);
	CPreferenceStore::CustomBrowserString = oldBrowser;
	CPreferenceStore::FileHashSearchURL = oldTemplate;
	EXPECT_EQ(node.Exit(), 0);
	EXPECT_EQ(answers.Count(wxT("Error")), 0u);
}

// Results filed into the core's search list reach their tab; the filter
// hides and counts them; an expression that does not compile keeps the
// filter and says why; merged duplicates open and close as a tree; and when
// the core deletes results, every row showing them goes first (run under
// AddressSanitizer: a row left behind would be read after it was freed).
TEST(SearchPanel, ResultRowsFilterTreeAndDeletedResults)
{
	TempHome home;
	SeedKnownVersion(home);
	DialogAnswers answers;
	answers.SetAnswer(FilterErrorTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	CSearchDlg* panel = window->GetSearchPanel();
	ASSERT_NE(panel, nullptr);
	CVeskNotebook* notebook = panel->GetNotebook();
	const uint32_t id = CSearchList::NextSearchId();
	CSearchListCtrl* list = nullptr;
	CSearchFile* parent = nullptr;

	Script script;
	script.Add("a tab and its results", [&] {
		window->SetActivePanel(panel, PANEL_SEARCH);
		panel->OpenResultTab(wxT("alpha beta (0)"), id);
		list = panel->FindResultList(id);
		ASSERT_NE(list, nullptr);
		EXPECT_TRUE(IsEnabled(panel, ID_SEARCH_CLEAR));
		EXPECT_EQ(list->GetName(), wxT("vesklistctrl"));
		FileResult(id, 1, wxT("alpha one.avi"), 700 * 1024 * 1024, 3);
		parent = FileResult(id, 2, wxT("beta two.mp3"), 5 * 1024 * 1024, 0);
		FileResult(id, 3, wxT("Alpha three.txt"), 1000, 40);
		// A result of another search reaches no row.
		FileResult(id + 1000, 4, wxT("alpha other.avi"), 1000, 1);
		EXPECT_EQ(list->GetItemCount(), 3);
		// Sorted by name, case ignored; the title keeps the first word.
		EXPECT_EQ(RowNames(list),
			(std::vector<wxString>{wxT("alpha one.avi"), wxT("Alpha three.txt"), wxT("beta two.mp3")}));
		EXPECT_EQ(notebook->GetPageText(0), wxT("alpha (3)"));
		EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_SOURCES), wxT("3"));
		EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_STATUS), wxT("New"));
		EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_HASH), wxT("015A0000000000000000000000000000"));
		// A new result's colour: blue raised by five per source.
		const wxColour base = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT);
		EXPECT_EQ(list->RowTextColour(1).Blue(), std::min(255, base.Blue() + 200));
		// The link of the selected row goes to the clipboard.
		list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		wxCommandEvent copy(wxEVT_MENU, CSearchListCtrl::ID_COPY_LINKS);
		copy.SetEventObject(list);
		list->ProcessWindowEvent(copy);
		list->SetItemState(0, 0, wxLIST_STATE_SELECTED);
		ASSERT_TRUE(wxTheClipboard->Open());
		wxTextDataObject text;
		EXPECT_TRUE(wxTheClipboard->GetData(text));
		wxTheClipboard->Close();
		EXPECT_EQ(text.GetText(), wxT("ed2k://|file|alpha%20one.avi|734003200|015A0000000000000000000000000000|/"));
	});
	script.Add("a duplicate of another name", [&] {
		uint8_t bytes[16] = {2, 0x5A};
		TagList tags;
		tags.emplace_back(TAG_FILENAME, wxString(wxT("beta second name.mp3")));
		tags.emplace_back(TAG_FILESIZE, uint64_t(5 * 1024 * 1024), 64);
		EXPECT_TRUE(g_app->searchList->AddResult(
			std::unique_ptr<CSearchFile>(new CSearchFile(CMD4Digest(bytes), tags, id, false)), false));
		ASSERT_TRUE(parent->HasChildren());
		EXPECT_EQ(list->GetItemCount(), 3);
		// Activating a parent opens and closes its children.
		const long row = list->FindResultRow(parent);
		ASSERT_GE(row, 0);
		wxListEvent activated(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
		activated.SetEventObject(list);
		activated.m_itemIndex = row;
		list->ProcessWindowEvent(activated);
		EXPECT_TRUE(parent->IsExpanded());
		EXPECT_EQ(list->GetItemCount(), 3 + static_cast<int>(parent->GetChildren().size()));
		EXPECT_EQ(list->GetResultAt(row + 1)->GetParent(), parent);
		list->Update();
		// Sorting closes every open family first.
		list->SetSortOrder(CSearchListCtrl::COLUMN_SIZE, SortDescending);
		EXPECT_FALSE(parent->IsExpanded());
		EXPECT_EQ(list->GetItemCount(), 3);
		EXPECT_EQ(list->CellText(0, CSearchListCtrl::COLUMN_NAME), wxT("alpha one.avi"));
		list->SetSortOrder(CSearchListCtrl::COLUMN_NAME, 0);
	});
	script.Add("filtering", [&] {
		Tick(panel, ID_SEARCH_FILTERING, true);
		EXPECT_TRUE(g_searchSizer->IsShown(g_searchFilterSizer));
		// Filtering on with the empty filter: everything shows.
		EXPECT_EQ(list->GetItemCount(), 3);
		Type(panel, ID_SEARCH_FILTER_TEXT, wxT("^alpha"));
		Click(panel, ID_SEARCH_FILTER_BUTTON);
		EXPECT_EQ(RowNames(list), (std::vector<wxString>{wxT("alpha one.avi"), wxT("Alpha three.txt")}));
		EXPECT_EQ(notebook->GetPageText(0), wxT("alpha (2/3)"));
		// Not a regular expression: the filter stays, and the box says why.
		Type(panel, ID_SEARCH_FILTER_TEXT, wxT("alpha(["));
		Click(panel, ID_SEARCH_FILTER_BUTTON);
		ASSERT_EQ(answers.Count(FilterErrorTitle), 1u);
		const wxString message = answers.Messages().back();
		EXPECT_NE(message.find(wxT("alpha([")), wxString::npos) << message;
		EXPECT_NE(message.find(wxT("The previous filter stays in use.")), wxString::npos) << message;
		// The toolkit's own reason is part of the text.
		EXPECT_GT(message.Length(), wxString(wxT("The filter \"alpha([\" is not a valid regular expression\nThe previous filter stays in use.")).Length()) << message;
		EXPECT_EQ(RowNames(list), (std::vector<wxString>{wxT("alpha one.avi"), wxT("Alpha three.txt")}));
		EXPECT_EQ(notebook->GetPageText(0), wxT("alpha (2/3)"));
		EXPECT_EQ(list->GetFilterText(), wxT("^alpha"));
		// A tab opened now takes the filter in use, not the broken text.
		panel->OpenResultTab(wxT("gamma (0)"), CSearchList::NextSearchId());
		EXPECT_EQ(panel->FindResultList(id) == list, true);
		EXPECT_EQ(dynamic_cast<CSearchListCtrl*>(notebook->GetPage(1))->GetFilterText(), wxT("^alpha"));
		notebook->DeletePage(1);
		// The empty filter inverted hides everything.
		Type(panel, ID_SEARCH_FILTER_TEXT, wxString());
		Tick(panel, ID_SEARCH_INVERT, true);
		EXPECT_EQ(list->GetItemCount(), 0);
		EXPECT_EQ(notebook->GetPageText(0), wxT("alpha (0/3)"));
		// Filtering off brings every row back.
		Tick(panel, ID_SEARCH_INVERT, false);
		Tick(panel, ID_SEARCH_FILTERING, false);
		EXPECT_EQ(list->GetItemCount(), 3);
		EXPECT_EQ(notebook->GetPageText(0), wxT("alpha (3)"));
	});
	CSearchListCtrl* second = nullptr;
	script.Add("two tabs of one search", [&] {
		// As two searches that got one id would: both tabs show the same
		// results.
		panel->OpenResultTab(wxT("alpha (0)"), id);
		second = dynamic_cast<CSearchListCtrl*>(notebook->GetPage(1));
		ASSERT_NE(second, nullptr);
		EXPECT_EQ(second->GetItemCount(), 3);
		second->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
		// Closing the first deletes the results in the core: the second
		// tab's rows go before they do.
		notebook->DeletePage(0);
		EXPECT_TRUE(g_app->searchList->GetSearchResults(id).empty());
		EXPECT_EQ(second->GetItemCount(), 0);
		EXPECT_EQ(second->GetHiddenCount(), 0u);
		EXPECT_EQ(notebook->GetPageText(0), wxT("alpha (0)"));
		// Painting, sorting and downloading the tab touch no freed result.
		second->Refresh();
		second->Update();
		second->SetSortOrder(CSearchListCtrl::COLUMN_SOURCES, SortDescending);
		second->DownloadSelected(-1);
	});
	script.Add("results deleted by another path", [&] {
		// A tab with rows and hidden results; the core deletes the results
		// (a remote front-end's search does so with its own).
		const uint32_t other = CSearchList::NextSearchId();
		panel->OpenResultTab(wxT("delta (0)"), other);
		CSearchListCtrl* third = panel->FindResultList(other);
		ASSERT_NE(third, nullptr);
		FileResult(other, 7, wxT("delta 1.avi"), 1000, 1);
		FileResult(other, 8, wxT("other 2.avi"), 1000, 1);
		third->SetFilter(wxT("delta"), false, false);
		third->EnableFilter(true);
		EXPECT_EQ(third->GetItemCount(), 1);
		EXPECT_EQ(third->GetHiddenCount(), 1u);
		g_app->searchList->DeleteSearchResults(other);
		EXPECT_EQ(third->GetItemCount(), 0);
		EXPECT_EQ(third->GetHiddenCount(), 0u);
		third->EnableFilter(false);
		third->Update();
		EXPECT_EQ(third->GetItemCount(), 0);
		// Clear closes every tab.
		Click(panel, ID_SEARCH_CLEAR);
		EXPECT_EQ(notebook->GetPageCount(), 0u);
		EXPECT_FALSE(IsEnabled(panel, ID_SEARCH_CLEAR));
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace
