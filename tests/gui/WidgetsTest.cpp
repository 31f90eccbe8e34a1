// The shared widgets over the real toolkit: the closable notebook and what
// it announces (also while its parent is being destroyed), the text field's
// edit menu, the pen and brush cache of colours, and the busy animation
// control with the built-in animation.

#include "GuiTestSupport.h"

#include "gui/RgbColour.h"
#include "gui/VeskGifCtrl.h"
#include "gui/VeskNotebook.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/BusyAnimation.h"

#include <gtest/gtest.h>

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/dcmemory.h>
#include <wx/settings.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/uiaction.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_gui_test;

// What a notebook announced, in order: the kind, the selection and the old
// selection.
struct PageEvent {
	std::string kind;
	int selection;
	int oldSelection;
	bool operator==(const PageEvent& other) const
	{
		return kind == other.kind && selection == other.selection && oldSelection == other.oldSelection;
	}
};

std::ostream& operator<<(std::ostream& out, const PageEvent& event)
{
	return out << event.kind << "(" << event.selection << "," << event.oldSelection << ")";
}

// Listens where the owners of notebooks listen: on the parent, to which
// the notebook events travel.
struct PageEventLog {
	std::vector<PageEvent> events;

	void Attach(wxWindow* parent)
	{
		parent->Bind(NotebookPageClosingEvent, [this](wxNotebookEvent& event) {
			events.push_back({"closing", event.GetSelection(), event.GetOldSelection()});
			event.Skip();
		});
		parent->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, [this](wxNotebookEvent& event) {
			events.push_back({"changed", event.GetSelection(), event.GetOldSelection()});
			event.Skip();
		});
		parent->Bind(NotebookAllPagesClosedEvent, [this](wxNotebookEvent& event) {
			events.push_back({"empty", event.GetSelection(), event.GetOldSelection()});
			event.Skip();
		});
	}
};

void AddPages(wxNotebook* notebook, int count)
{
	for (int page = 0; page < count; ++page) {
		notebook->AddPage(new wxPanel(notebook), wxString::Format(wxT("page %d"), page), false);
	}
}

std::vector<wxString> PageTitles(const wxNotebook* notebook)
{
	std::vector<wxString> titles;
	for (size_t page = 0; page < notebook->GetPageCount(); ++page) {
		titles.push_back(notebook->GetPageText(page));
	}
	return titles;
}

class WidgetsTest : public testing::Test {
protected:
	void SetUp() override { frame = new wxFrame(nullptr, wxID_ANY, wxT("widgets"), wxPoint(30, 30), wxSize(480, 320)); }
	void TearDown() override { delete frame; }
	// Runs the steps in the main loop; the frame is destroyed at the end,
	// which ends the loop.
	bool Run(Script& script)
	{
		script.Add("close", [this] {
			wxFrame* closing = frame;
			frame = nullptr;
			closing->Destroy();
		});
		return script.Run(20000);
	}

	wxFrame* frame = nullptr;
};

// ---- the notebook

TEST_F(WidgetsTest, DeletingPagesAnnouncesTheClosingAndThePageThatFollows)
{
	struct Case {
		const char* what;
		int pages;
		int selected;
		size_t index;
		bool result;
		std::vector<PageEvent> events;
		int selectionAfter;
	};
	const Case cases[] = {
		// Beyond the pages: nothing happens, nothing is sent.
		{"index equal to the count", 3, 0, 3, false, {}, 0},
		{"index far beyond", 3, 0, 99, false, {}, 0},
		// The last of three: the page change names the one before it.
		{"last of three", 3, 2, 2, true, {{"closing", 2, -1}, {"changed", 1, -1}}, 1},
		{"first of three", 3, 0, 0, true, {{"closing", 0, -1}, {"changed", 0, -1}}, 0},
		{"middle of three, the last selected", 3, 2, 1, true, {{"closing", 1, -1}, {"changed", 1, -1}}, 1},
		// The only page: the notebook is announced empty.
		{"the only page", 1, 0, 0, true, {{"closing", 0, -1}, {"empty", -1, -1}}, wxNOT_FOUND},
	};
	for (const Case& each : cases) {
		SCOPED_TRACE(each.what);
		auto* parent = new wxPanel(frame);
		auto* notebook = new CVeskNotebook(parent, 4711);
		AddPages(notebook, each.pages);
		notebook->SetSelection(each.selected);
		PageEventLog log;
		log.Attach(parent);
		EXPECT_EQ(notebook->DeletePage(each.index), each.result);
		EXPECT_EQ(log.events, each.events);
		EXPECT_EQ(notebook->GetPageCount(), size_t(each.pages - (each.result ? 1 : 0)));
		EXPECT_EQ(notebook->GetSelection(), each.selectionAfter);
		delete parent;
	}
}

TEST_F(WidgetsTest, TheTabMenuClosesTheSelectedTabAllTabsOrTheOthers)
{
	auto* parent = new wxPanel(frame);
	auto* notebook = new CVeskNotebook(parent, 4712);
	PageEventLog log;
	log.Attach(parent);

	// The menu as a right-click shows it.
	std::unique_ptr<wxMenu> menu(CVeskNotebook::BuildTabMenu());
	EXPECT_EQ(menu->GetTitle(), wxT("Close"));
	// The entries in order (the toolkit shows the title as an entry and a
	// separator of its own above them).
	std::vector<int> ids;
	std::vector<wxString> labels;
	for (const wxMenuItem* item : menu->GetMenuItems()) {
		if (item->GetId() >= 6047 && item->GetId() <= 6049) {
			ids.push_back(item->GetId());
			labels.push_back(item->GetItemLabelText());
		}
	}
	EXPECT_EQ(ids, (std::vector<int>{6047, 6048, 6049}));
	EXPECT_EQ(labels, (std::vector<wxString>{wxT("Close tab"), wxT("Close all tabs"), wxT("Close other tabs")}));

	const auto choose = [notebook](int id) {
		wxCommandEvent event(wxEVT_MENU, id);
		event.SetEventObject(notebook);
		notebook->GetEventHandler()->ProcessEvent(event);
	};
	AddPages(notebook, 5);
	notebook->SetSelection(2);
	choose(CVeskNotebook::ID_CLOSE_TAB);
	EXPECT_EQ(PageTitles(notebook), (std::vector<wxString>{wxT("page 0"), wxT("page 1"), wxT("page 3"), wxT("page 4")}));

	notebook->SetSelection(1);
	log.events.clear();
	choose(CVeskNotebook::ID_CLOSE_OTHER_TABS);
	EXPECT_EQ(PageTitles(notebook), (std::vector<wxString>{wxT("page 1")}));
	// From the last page down, each page but the kept one is announced.
	const std::vector<PageEvent> others = {{"closing", 3, -1}, {"changed", 2, -1}, {"closing", 2, -1},
		{"changed", 1, -1}, {"closing", 0, -1}, {"changed", 0, -1}};
	EXPECT_EQ(log.events, others);

	AddPages(notebook, 2);
	log.events.clear();
	choose(CVeskNotebook::ID_CLOSE_ALL_TABS);
	EXPECT_EQ(notebook->GetPageCount(), 0u);
	const std::vector<PageEvent> all = {{"closing", 0, -1}, {"changed", 0, -1}, {"closing", 0, -1},
		{"changed", 0, -1}, {"closing", 0, -1}, {"empty", -1, -1}};
	EXPECT_EQ(log.events, all);
	// Nothing left: closing all again announces nothing and succeeds.
	log.events.clear();
	EXPECT_TRUE(notebook->DeleteAllPages());
	EXPECT_TRUE(log.events.empty());
}

// A window that keeps the state of its notebook's tabs and forgets a tab
// when the notebook announces its closing, as the search and chat panels
// do. Its members are gone before the toolkit destroys its children.
class TabOwner : public wxPanel {
public:
	explicit TabOwner(wxWindow* parent) : wxPanel(parent)
	{
		notebook = new CVeskNotebook(this, 4713);
		for (int page = 0; page < 3; ++page) {
			notebook->AddPage(new wxPanel(notebook), wxT("tab"), false);
			m_tabs.push_back(std::string(64, 'a' + page));
		}
		// Bound on the notebook itself: the toolkit does not pass events
		// on to a parent being destroyed, but it runs these.
		notebook->Bind(NotebookPageClosingEvent, &TabOwner::OnClosing, this);
		notebook->Bind(NotebookAllPagesClosedEvent, &TabOwner::OnAllClosed, this);
		notebook->Bind(wxEVT_NOTEBOOK_PAGE_CHANGED, &TabOwner::OnChanged, this);
	}

	static int s_heard;
	CVeskNotebook* notebook;

private:
	void OnClosing(wxNotebookEvent& event)
	{
		++s_heard;
		m_tabs.erase(m_tabs.begin() + event.GetSelection());
		m_closed.push_back("closed");
	}
	void OnAllClosed(wxNotebookEvent&)
	{
		++s_heard;
		m_closed.push_back("all closed");
	}
	void OnChanged(wxNotebookEvent&)
	{
		++s_heard;
		m_closed.push_back("changed");
	}

	std::vector<std::string> m_tabs;
	std::vector<std::string> m_closed;
};

int TabOwner::s_heard = 0;

// The owner hears every closing while it lives; once destruction has
// begun, the notebook's pages go without a word, so no handler runs on an
// owner whose members are already destroyed (AddressSanitizer watches).
TEST_F(WidgetsTest, ANotebookDestroyedWithItsOwnerSendsNoEvent)
{
	TabOwner::s_heard = 0;
	auto* owner = new TabOwner(frame);
	EXPECT_TRUE(owner->notebook->DeletePage(0));
	EXPECT_EQ(TabOwner::s_heard, 2);

	TabOwner::s_heard = 0;
	delete owner;
	EXPECT_EQ(TabOwner::s_heard, 0);

	// The same when the top-level window goes and takes the owner along.
	auto* window = new wxFrame(nullptr, wxID_ANY, wxT("owner"));
	new TabOwner(window);
	delete window;
	EXPECT_EQ(TabOwner::s_heard, 0);

	// A notebook deleted by itself sends nothing either.
	auto* parent = new wxPanel(frame);
	auto* notebook = new CVeskNotebook(parent, 4714);
	AddPages(notebook, 2);
	PageEventLog log;
	log.Attach(parent);
	delete notebook;
	EXPECT_TRUE(log.events.empty());
	delete parent;
}

// Right-clicks on the tabs of a notebook on the display: a click on a tab
// selects it and goes to the handler window in its coordinates; a click
// beyond the tabs, on a notebook without pages or with the menu switched
// off is passed on untouched.
TEST_F(WidgetsTest, ARightClickOnATabSelectsItAndReachesTheHandlerAndAClickBeyondTheTabsDoesNothing)
{
	auto* sizer = new wxBoxSizer(wxVERTICAL);
	auto* handler = new wxPanel(frame, wxID_ANY, wxDefaultPosition, wxSize(-1, 40));
	auto* notebook = new CVeskNotebook(frame, 4715);
	AddPages(notebook, 3);
	sizer->Add(handler, 0, wxEXPAND);
	sizer->Add(notebook, 1, wxEXPAND);
	frame->SetSizer(sizer);
	notebook->SetPopupHandler(handler);
	std::vector<wxPoint> heard;
	handler->Bind(wxEVT_RIGHT_DOWN, [&](wxMouseEvent& event) { heard.push_back(event.GetPosition()); });
	frame->Show();
	frame->Layout();

	const auto rightClick = [notebook](const wxPoint& at) {
		wxMouseEvent event(wxEVT_RIGHT_DOWN);
		event.SetPosition(at);
		event.SetEventObject(notebook);
		return notebook->GetEventHandler()->ProcessEvent(event);
	};
	// A point on tab 1 and a point right of the last tab, on the tab row.
	wxPoint onTab(-1, -1);
	wxPoint beyond(-1, -1);
	Script script;
	script.Add("tabs on screen", [&] {
		if (!notebook->IsShownOnScreen()) {
			return false;
		}
		const int width = notebook->GetClientSize().x;
		for (int y = 2; y < 40 && beyond.x < 0; y += 2) {
			for (int x = 2; x < width; x += 2) {
				const int tab = notebook->HitTest(wxPoint(x, y));
				if (tab == 1 && onTab.x < 0) {
					onTab = wxPoint(x, y);
				}
				if (tab == 2) {
					beyond = wxPoint(-1, -1);
				} else if (tab == wxNOT_FOUND && onTab.x >= 0 && beyond.x < 0 && x > onTab.x) {
					beyond = wxPoint(x, y);
				}
			}
			if (beyond.x >= 0 && notebook->HitTest(wxPoint(width - 4, beyond.y)) == wxNOT_FOUND) {
				beyond = wxPoint(width - 4, beyond.y);
			} else {
				beyond = wxPoint(-1, -1);
			}
		}
		return onTab.x >= 0 && beyond.x >= 0;
	}, [&] {
		notebook->SetSelection(0);
		// Beyond the tabs: passed on, no selection change, nothing heard.
		EXPECT_FALSE(rightClick(beyond));
		EXPECT_EQ(notebook->GetSelection(), 0);
		EXPECT_TRUE(heard.empty());

		// On tab 1: selected, and the handler hears it where it happened.
		EXPECT_TRUE(rightClick(onTab));
		EXPECT_EQ(notebook->GetSelection(), 1);
		ASSERT_EQ(heard.size(), 1u);
		EXPECT_EQ(heard[0], handler->ScreenToClient(notebook->ClientToScreen(onTab)));

		// The menu switched off: passed on.
		notebook->SetSelection(0);
		notebook->EnablePopup(false);
		EXPECT_FALSE(rightClick(onTab));
		EXPECT_EQ(notebook->GetSelection(), 0);
		EXPECT_EQ(heard.size(), 1u);
		notebook->EnablePopup(true);

		SaveScreenshot(TakeScreenshot(frame), "notebook-tabs");
		// No pages: passed on.
		notebook->DeleteAllPages();
		EXPECT_FALSE(rightClick(onTab));
		EXPECT_EQ(heard.size(), 1u);
	});
	EXPECT_TRUE(Run(script));
}

// With an image list, the icon of a tab turns into the close mark under
// the mouse, and releasing the left button on it closes the tab; elsewhere
// both events are passed on.
TEST_F(WidgetsTest, TheIconOfATabClosesIt)
{
	auto* sizer = new wxBoxSizer(wxVERTICAL);
	auto* notebook = new CVeskNotebook(frame, 4716);
	sizer->Add(notebook, 1, wxEXPAND);
	frame->SetSizer(sizer);
	wxImageList images(16, 16, true, 2);
	for (const wxColour& colour : {*wxBLUE, *wxRED}) {
		wxBitmap bitmap(16, 16);
		{
			wxMemoryDC dc(bitmap);
			dc.SetBackground(wxBrush(colour));
			dc.Clear();
		}
		images.Add(bitmap);
	}
	notebook->SetImageList(&images);
	for (int page = 0; page < 3; ++page) {
		notebook->AddPage(new wxPanel(notebook), wxString::Format(wxT("page %d"), page), false, 0);
	}
	PageEventLog log;
	log.Attach(frame);
	frame->Show();
	frame->Layout();

	const auto send = [notebook](wxEventType type, const wxPoint& at) {
		wxMouseEvent event(type);
		event.SetPosition(at);
		event.SetEventObject(notebook);
		return notebook->GetEventHandler()->ProcessEvent(event);
	};
	wxPoint icon(-1, -1);
	wxPoint label(-1, -1);
	Script script;
	script.Add("tabs on screen", [&] {
		if (!notebook->IsShownOnScreen()) {
			return false;
		}
		for (int y = 2; y < 40; ++y) {
			for (int x = 2; x < notebook->GetClientSize().x; ++x) {
				long flags = 0;
				if (notebook->HitTest(wxPoint(x, y), &flags) != 1) {
					continue;
				}
				if ((flags & wxBK_HITTEST_ONICON) && icon.x < 0) {
					icon = wxPoint(x + 2, y + 2);
				} else if ((flags & wxBK_HITTEST_ONLABEL) && label.x < 0) {
					label = wxPoint(x, y);
				}
			}
		}
		return icon.x >= 0 && label.x >= 0;
	}, [&] {
		EXPECT_EQ(notebook->HitTabIcon(icon), 1);
		EXPECT_EQ(notebook->HitTabIcon(label), wxNOT_FOUND);
		// Over the icon of tab 1: its close mark.
		EXPECT_TRUE(send(wxEVT_MOTION, icon));
		EXPECT_EQ(notebook->GetPageImage(0), 0);
		EXPECT_EQ(notebook->GetPageImage(1), 1);
		EXPECT_EQ(notebook->GetPageImage(2), 0);
		// Over the label: every tab shows its icon again, passed on.
		EXPECT_FALSE(send(wxEVT_MOTION, label));
		EXPECT_EQ(notebook->GetPageImage(1), 0);
		// Released on the label: passed on, nothing closes.
		EXPECT_FALSE(send(wxEVT_LEFT_UP, label));
		EXPECT_EQ(notebook->GetPageCount(), 3u);
		EXPECT_TRUE(log.events.empty());
		// Released on the icon: the tab closes.
		EXPECT_TRUE(send(wxEVT_LEFT_UP, icon));
		EXPECT_EQ(PageTitles(notebook), (std::vector<wxString>{wxT("page 0"), wxT("page 2")}));
		ASSERT_FALSE(log.events.empty());
		EXPECT_EQ(log.events[0], (PageEvent{"closing", 1, -1}));

		// Without an image list the icon has no say.
		notebook->SetImageList(nullptr);
		EXPECT_EQ(notebook->HitTabIcon(icon), wxNOT_FOUND);
		EXPECT_FALSE(send(wxEVT_LEFT_UP, icon));
		EXPECT_FALSE(send(wxEVT_MOTION, icon));
		EXPECT_EQ(notebook->GetPageCount(), 2u);
	});
	EXPECT_TRUE(Run(script));
}

// ---- the text field

TEST_F(WidgetsTest, TheEditMenuOffersWhatTheFieldAndTheClipboardAllow)
{
	auto* field = new CVeskTextCtrl(frame, wxID_ANY, wxT("some text"));
	auto* readOnly = new CVeskTextCtrl(frame, wxID_ANY, wxT("fixed"), wxDefaultPosition, wxDefaultSize, wxTE_READONLY);
	auto* sizer = new wxBoxSizer(wxVERTICAL);
	sizer->Add(field, 0, wxEXPAND);
	sizer->Add(readOnly, 0, wxEXPAND);
	frame->SetSizer(sizer);
	frame->Show();
	const auto choose = [](CVeskTextCtrl* control, int id) {
		wxCommandEvent event(wxEVT_MENU, id);
		event.SetEventObject(control);
		control->GetEventHandler()->ProcessEvent(event);
	};

	Script script;
	script.Add("fields on screen", [&] { return field->IsShownOnScreen(); }, [&] {
		ASSERT_TRUE(wxTheClipboard->Open());
		wxTheClipboard->SetData(new wxTextDataObject(wxT("pasted ")));
		wxTheClipboard->Close();

		std::unique_ptr<wxMenu> menu(field->BuildEditMenu());
		const int ids[] = {wxID_CUT, wxID_COPY, 6665, 6666, wxID_SEPARATOR, 6667};
		const wxString labels[] = {wxT("Cut"), wxT("Copy"), wxT("Paste"), wxT("Clear"), wxEmptyString, wxT("Select All")};
		ASSERT_EQ(menu->GetMenuItemCount(), 6u);
		for (size_t i = 0; i < 6; ++i) {
			const wxMenuItem* item = menu->FindItemByPosition(i);
			EXPECT_EQ(item->GetId(), ids[i]) << i;
			EXPECT_EQ(item->GetItemLabelText(), labels[i]) << i;
		}
		EXPECT_TRUE(menu->IsEnabled(6665));
		EXPECT_TRUE(menu->IsEnabled(6666));

		// Read-only: neither pasting nor clearing.
		std::unique_ptr<wxMenu> fixed(readOnly->BuildEditMenu());
		EXPECT_FALSE(fixed->IsEnabled(6665));
		EXPECT_FALSE(fixed->IsEnabled(6666));

		choose(field, CVeskTextCtrl::ID_SELECT_ALL);
		long from = -1;
		long to = -1;
		field->GetSelection(&from, &to);
		EXPECT_EQ(from, 0);
		EXPECT_EQ(to, field->GetLastPosition());
		choose(field, CVeskTextCtrl::ID_CLEAR);
		EXPECT_TRUE(field->GetValue().empty());
		// Empty: nothing to clear.
		std::unique_ptr<wxMenu> empty(field->BuildEditMenu());
		EXPECT_FALSE(empty->IsEnabled(6666));
		choose(field, CVeskTextCtrl::ID_PASTE);
		EXPECT_EQ(field->GetValue(), wxT("pasted "));
	});
	EXPECT_TRUE(Run(script));
}

// Real right-clicks: on the text field, the edit menu opens with the
// field focused; on a tab of a notebook without a handler window, the tab
// menu opens over the selected tab. Escape closes each menu.
TEST_F(WidgetsTest, RightClicksOpenTheEditMenuAndTheTabMenu)
{
	auto* sizer = new wxBoxSizer(wxVERTICAL);
	auto* other = new CVeskTextCtrl(frame, wxID_ANY, wxT("other"));
	auto* field = new CVeskTextCtrl(frame, wxID_ANY, wxT("right here"));
	auto* notebook = new CVeskNotebook(frame, 4717);
	AddPages(notebook, 2);
	sizer->Add(other, 0, wxEXPAND);
	sizer->Add(field, 0, wxEXPAND);
	sizer->Add(notebook, 1, wxEXPAND);
	frame->SetSizer(sizer);
	std::vector<size_t> opened;
	const auto listen = [&opened](wxWindow* window) {
		window->Bind(wxEVT_MENU_OPEN, [&opened](wxMenuEvent& event) {
			if (event.GetMenu() != nullptr) {
				opened.push_back(event.GetMenu()->GetMenuItemCount());
			}
			event.Skip();
		});
	};
	listen(field);
	listen(notebook);
	frame->Show();
	wxUIActionSimulator sim;
	wxPoint tab(-1, -1);

	Script script;
	script.Add("shown", [&] { return field->IsShownOnScreen() && notebook->IsShownOnScreen(); }, [&] {
		frame->Raise();
		other->SetFocus();
	});
	script.Add("other focused", [&] { return wxWindow::FindFocus() == other; }, [&] {
		sim.MouseMove(field->GetScreenRect().GetLeft() + 10, field->GetScreenRect().GetTop() + field->GetSize().y / 2);
		sim.MouseClick(wxMOUSE_BTN_RIGHT);
	});
	script.Add("edit menu open", [&] { return !opened.empty(); }, [&] {
		EXPECT_EQ(opened[0], 6u);
		EXPECT_EQ(wxWindow::FindFocus(), field);
		sim.Char(WXK_ESCAPE);
	});
	script.Add("tab found", [&] {
		for (int y = 2; y < 40 && tab.x < 0; ++y) {
			for (int x = 2; x < notebook->GetClientSize().x && tab.x < 0; ++x) {
				if (notebook->HitTest(wxPoint(x, y)) == 1) {
					tab = wxPoint(x + 4, y + 4);
				}
			}
		}
		return tab.x >= 0 && notebook->HitTest(tab) == 1;
	}, [&] {
		notebook->SetSelection(0);
		sim.MouseMove(notebook->ClientToScreen(tab));
		sim.MouseClick(wxMOUSE_BTN_RIGHT);
	});
	script.Add("tab menu open", [&] { return opened.size() >= 2; }, [&] {
		// "Close" as the title, then the three entries.
		EXPECT_GE(opened[1], 3u);
		EXPECT_EQ(notebook->GetSelection(), 1);
		sim.Char(WXK_ESCAPE);
	});
	EXPECT_TRUE(Run(script));
	EXPECT_EQ(opened.size(), 2u);
}

// ---- colours, pens and brushes

TEST(RgbColour, EqualColoursShareOnePenAndOneBrushAndPensAndBrushesAreKeptApart)
{
	const size_t pens = RgbColourCachedPens();
	const size_t brushes = RgbColourCachedBrushes();
	const CRgbColour first(12, 34, 56);
	const CRgbColour second(wxColour(12, 34, 56));
	const wxPen& pen = first.GetPen();
	EXPECT_EQ(&second.GetPen(), &pen);
	EXPECT_EQ(pen.GetColour(), wxColour(12, 34, 56));
	EXPECT_EQ(pen.GetWidth(), 1);
	EXPECT_EQ(pen.GetStyle(), wxPENSTYLE_SOLID);
	// One pen more, and no brush for it.
	EXPECT_EQ(RgbColourCachedPens(), pens + 1);
	EXPECT_EQ(RgbColourCachedBrushes(), brushes);

	const wxBrush& brush = second.GetBrush();
	EXPECT_EQ(&first.GetBrush(), &brush);
	EXPECT_EQ(brush.GetColour(), wxColour(12, 34, 56));
	EXPECT_EQ(brush.GetStyle(), wxBRUSHSTYLE_SOLID);
	// The brush has an entry of its own; the pen's entry is untouched.
	EXPECT_EQ(RgbColourCachedBrushes(), brushes + 1);
	EXPECT_EQ(RgbColourCachedPens(), pens + 1);
	EXPECT_EQ(&first.GetPen(), &pen);

	// A copy hands out the same objects; another colour others.
	const CRgbColour copy = first;
	EXPECT_EQ(&copy.GetPen(), &pen);
	EXPECT_EQ(&copy.GetBrush(), &brush);
	const CRgbColour other(56, 34, 12);
	EXPECT_NE(&other.GetPen(), &pen);
	EXPECT_EQ(other.GetPen().GetColour(), wxColour(56, 34, 12));
	EXPECT_EQ(RgbColourCachedPens(), pens + 2);
}

TEST(RgbColour, PackedFormScalingAndToolkitColours)
{
	const CRgbColour colour(0x11, 0x22, 0x33);
	EXPECT_EQ(colour.GetPackedRGB(), 0x332211u);
	EXPECT_EQ(CRgbColour::FromPackedRGB(0x332211u), colour);
	const wxColour toolkit = colour.ToColour();
	EXPECT_EQ(toolkit.Red(), 0x11);
	EXPECT_EQ(toolkit.Green(), 0x22);
	EXPECT_EQ(toolkit.Blue(), 0x33);
	EXPECT_EQ(toolkit.Alpha(), 255);
	const wxColour system = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
	EXPECT_EQ(CRgbColour(wxSYS_COLOUR_HIGHLIGHT), CRgbColour(system.Red(), system.Green(), system.Blue()));

	struct Case {
		CRgbColour from;
		int percent;
		CRgbColour to;
	};
	const Case cases[] = {
		{CRgbColour(200, 100, 10), 100, CRgbColour(200, 100, 10)},
		{CRgbColour(200, 100, 10), 50, CRgbColour(100, 50, 5)},
		// Truncated toward zero.
		{CRgbColour(3, 7, 199), 33, CRgbColour(0, 2, 65)},
		// Capped at 255.
		{CRgbColour(200, 100, 10), 150, CRgbColour(255, 150, 15)},
		{CRgbColour(255, 255, 255), 1000, CRgbColour(255, 255, 255)},
		{CRgbColour(200, 100, 10), 0, CRgbColour(0, 0, 0)},
	};
	for (const Case& each : cases) {
		CRgbColour scaled = each.from;
		EXPECT_EQ(&scaled.ScaleBrightness(each.percent), &scaled);
		EXPECT_EQ(scaled, each.to) << each.percent;
	}

	// A scaled colour draws in its new colour, not with the pen and brush
	// it had cached before.
	CRgbColour dimmed(200, 100, 10);
	EXPECT_EQ(dimmed.GetPen().GetColour(), wxColour(200, 100, 10));
	EXPECT_EQ(dimmed.GetBrush().GetColour(), wxColour(200, 100, 10));
	dimmed.ScaleBrightness(50);
	EXPECT_EQ(dimmed.GetPen().GetColour(), wxColour(100, 50, 5));
	EXPECT_EQ(dimmed.GetBrush().GetColour(), wxColour(100, 50, 5));
}

// ---- the busy animation

uint16_t Word(const unsigned char* at)
{
	return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

// The built-in animation read by hand: a GIF89a of a 114x40 screen that
// loops, with several frames, each covering the screen, each with a delay.
TEST(BusyAnimation, IsAnAnimatedGif89aOfA114By40Screen)
{
	const unsigned char* data = BusyAnimationData();
	const size_t size = BusyAnimationSize();
	ASSERT_GT(size, 13u);
	EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), 6), "GIF89a");
	EXPECT_EQ(Word(data + 6), 114);
	EXPECT_EQ(Word(data + 8), 40);
	ASSERT_TRUE(data[10] & 0x80);
	size_t at = 13 + 3 * (size_t(2) << (data[10] & 7));
	bool loops = false;
	int frames = 0;
	int delays = 0;
	while (at < size && data[at] != 0x3B) {
		if (data[at] == 0x21) {
			const unsigned char label = data[at + 1];
			if (label == 0xFF && std::string(reinterpret_cast<const char*>(data + at + 3), 11) == "NETSCAPE2.0") {
				loops = true;
			}
			if (label == 0xF9 && Word(data + at + 4) > 0) {
				++delays;
			}
			at += 2;
		} else {
			ASSERT_EQ(data[at], 0x2C) << "at " << at;
			EXPECT_EQ(Word(data + at + 1), 0);
			EXPECT_EQ(Word(data + at + 3), 0);
			EXPECT_EQ(Word(data + at + 5), 114);
			EXPECT_EQ(Word(data + at + 7), 40);
			EXPECT_FALSE(data[at + 9] & 0x80);
			++frames;
			at += 11;
		}
		while (at < size && data[at] != 0) {
			at += data[at] + 1;
		}
		++at;
	}
	ASSERT_LT(at, size);
	EXPECT_EQ(at + 1, size);
	EXPECT_TRUE(loops);
	EXPECT_GT(frames, 1);
	EXPECT_EQ(delays, frames);
}

// A GIF of one 1x1 frame, written by hand: palette red and black, the
// pixel red.
const unsigned char OneFrameGif[] = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 255, 0, 0, 0, 0, 0,
	0x21, 0xF9, 4, 0, 10, 0, 0, 0, 0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0, 0x3B};

void Tick(VeskGifCtrl* control)
{
	wxTimerEvent event(const_cast<wxTimer&>(control->GetFrameTimer()));
	control->GetEventHandler()->ProcessEvent(event);
}

TEST_F(WidgetsTest, TheAnimationLoadsStartsAndAdvancesFrameByFrame)
{
	auto* control = new VeskGifCtrl(frame);
	EXPECT_EQ(control->GetId(), 10073);
	EXPECT_EQ(control->GetName(), wxT("control"));
	// Nothing loaded: starting and ticking do nothing.
	control->Start();
	Tick(control);
	EXPECT_EQ(control->GetCurrentFrame(), -1);
	EXPECT_FALSE(control->GetFrameTimer().IsRunning());

	ASSERT_TRUE(control->LoadData());
	const VeskGIFDecoder* decoder = control->GetDecoder();
	ASSERT_NE(decoder, nullptr);
	const int frames = static_cast<int>(decoder->GetFrameCount());
	ASSERT_GT(frames, 2);
	EXPECT_EQ(decoder->GetAnimationSize(), wxSize(114, 40));
	EXPECT_EQ(control->GetBestSize(), wxSize(114, 40));
	EXPECT_EQ(control->GetCurrentFrame(), 0);
	EXPECT_EQ(control->GetFrameBitmap().GetSize(), wxSize(114, 40));
	EXPECT_FALSE(control->GetFrameTimer().IsRunning());

	// Started: frame 0 with its delay, one shot at a time.
	control->Start();
	EXPECT_EQ(control->GetCurrentFrame(), 0);
	EXPECT_TRUE(control->GetFrameTimer().IsRunning());
	EXPECT_TRUE(control->GetFrameTimer().IsOneShot());
	EXPECT_EQ(control->GetFrameTimer().GetInterval(), decoder->GetDelay(0));
	const std::string firstDot = PixelAt(control->GetFrameBitmap(), 9, 20);
	// Each tick shows the next frame; the last one is followed by frame 0.
	for (int step = 1; step <= frames; ++step) {
		Tick(control);
		EXPECT_EQ(control->GetCurrentFrame(), step % frames);
		EXPECT_TRUE(control->GetFrameTimer().IsRunning());
		EXPECT_EQ(control->GetFrameTimer().GetInterval(), decoder->GetDelay(step % frames));
		if (step == 1) {
			// The running dot has moved on from the first dot.
			EXPECT_NE(PixelAt(control->GetFrameBitmap(), 9, 20), firstDot);
		}
	}
	EXPECT_EQ(PixelAt(control->GetFrameBitmap(), 9, 20), firstDot);

	// Loading again stops the animation and shows frame 0.
	Tick(control);
	ASSERT_TRUE(control->LoadData());
	EXPECT_EQ(control->GetCurrentFrame(), 0);
	EXPECT_FALSE(control->GetFrameTimer().IsRunning());

	// One frame: shown, and no timer runs.
	ASSERT_TRUE(control->LoadData(OneFrameGif, sizeof(OneFrameGif)));
	EXPECT_EQ(control->GetBestSize(), wxSize(1, 1));
	control->Start();
	EXPECT_EQ(control->GetCurrentFrame(), 0);
	EXPECT_FALSE(control->GetFrameTimer().IsRunning());
	EXPECT_EQ(PixelAt(control->GetFrameBitmap(), 0, 0), "255,0,0");
	Tick(control);
	EXPECT_EQ(control->GetCurrentFrame(), 0);
	EXPECT_FALSE(control->GetFrameTimer().IsRunning());

	// Data that is no GIF: false, and nothing is left to play.
	const unsigned char notGif[] = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
	EXPECT_FALSE(control->LoadData(notGif, sizeof(notGif)));
	EXPECT_EQ(control->GetDecoder(), nullptr);
	control->Start();
	EXPECT_FALSE(control->GetFrameTimer().IsRunning());
}

// On the display: the frame is centred in the control over the control's
// background colour, the transparent ground showing that colour.
TEST_F(WidgetsTest, TheFrameIsPaintedCentredOverTheBackground)
{
	auto* control = new VeskGifCtrl(frame);
	control->SetBackgroundColour(wxColour(20, 180, 40));
	ASSERT_TRUE(control->LoadData());
	// The first dot of frame 0 is the running one.
	const std::string dot = PixelAt(control->GetFrameBitmap(), 9, 20);
	frame->Show();
	// The only child of the frame fills its client area.
	int left = 0;
	int top = 0;
	wxSize client;

	Script script;
	script.Add("painted", [&] {
		if (!control->IsShownOnScreen()) {
			return false;
		}
		client = control->GetClientSize();
		left = (client.x - 114) / 2;
		top = (client.y - 40) / 2;
		const wxBitmap shot = TakeScreenshot(control);
		return PixelAt(shot, 2, 2) == "20,180,40" && PixelAt(shot, left + 9, top + 20) == dot;
	}, [&] {
		const wxBitmap shot = TakeScreenshot(control);
		SaveScreenshot(shot, "busy-animation");
		EXPECT_EQ(PixelAt(shot, left + 9, top + 20), dot);
		// The transparent ground between the dots and around them.
		EXPECT_EQ(PixelAt(shot, left + 1, top + 20), "20,180,40");
		EXPECT_EQ(PixelAt(shot, left + 15, top + 20), "20,180,40");
		EXPECT_EQ(PixelAt(shot, left + 57, top + 3), "20,180,40");
		EXPECT_EQ(PixelAt(shot, client.x - 1, client.y - 1), "20,180,40");
		// A resting dot in the middle.
		EXPECT_EQ(PixelAt(shot, left + 57, top + 20), "200,205,215");
		control->Start();
	});
	// Started, the frame timer moves the animation on by itself.
	script.Add("running", [&] { return control->GetCurrentFrame() >= 2; }, [&] {
		EXPECT_TRUE(control->GetFrameTimer().IsRunning());
	});
	EXPECT_TRUE(Run(script));
}

} // namespace
