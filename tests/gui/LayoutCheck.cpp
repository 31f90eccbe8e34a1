/*
 * Runs a layout builder twice under one hidden frame and compares what it made with the rows of a
 * LayoutTable. CheckLayout makes the frame and calls BuildAndCheck for both runs, which creates a
 * parent, builds into it and checks size, controls and sizers there. Both parents stay alive until
 * CheckLayout ends, so it can then compare the runs and see whether lookups or published sizer
 * variables mix them up. Mismatches are recorded as non-fatal gtest failures, so one run can
 * report several.
 */
#include "LayoutCheck.h"

#include "gui/OScopeCtrl.h"
#include "gui/VeskGifCtrl.h"
#include "gui/VeskNotebook.h"
#include "gui/VeskTextCtrl.h"

#include <gtest/gtest.h>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/html/htmlwin.h>
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/radiobox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/splitter.h>
#include <wx/statbmp.h>
#include <wx/statbox.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/treectrl.h>

#include <map>
#include <memory>

namespace {

// The first and the last number of the program-wide control numbering.
const int FirstLayoutId = 10000;
// Inclusive: the range test in BuildAndCheck skips only numbers above it, so a control numbered
// 10371 must still be listed.
const int LastLayoutId = 10371;

// Numbers no layout gives.
const int UnassignedIds[] = {10243, 10244};

// Keyed by exact type, so a derived control class needs its own entry even if it shares its base's
// name. Several kinds share a name such as "button", so a name alone need not pick out one
// control.
const std::map<std::type_index, std::string>& GenericNames()
{
	static const std::map<std::type_index, std::string> names = {
		{typeid(wxStaticText), "staticText"},
		{typeid(wxStaticBox), "groupBox"},
		{typeid(wxButton), "button"},
		{typeid(wxBitmapButton), "button"},
		{typeid(wxTextCtrl), "text"},
		{typeid(CVeskTextCtrl), "text"},
		{typeid(wxCheckBox), "check"},
		{typeid(wxRadioButton), "radioButton"},
		{typeid(wxRadioBox), "radioBox"},
		{typeid(wxChoice), "choice"},
		{typeid(wxSpinCtrl), "wxSpinCtrl"},
		{typeid(wxSlider), "slider"},
		{typeid(wxGauge), "gauge"},
		{typeid(wxStaticLine), "staticLine"},
		{typeid(wxStaticBitmap), "staticBitmap"},
		{typeid(wxListCtrl), "listCtrl"},
		{typeid(wxCheckListBox), "listBox"},
		{typeid(wxTreeCtrl), "treeCtrl"},
		{typeid(wxNotebook), "notebook"},
		{typeid(CVeskNotebook), "notebook"},
		{typeid(wxSplitterWindow), "splitter"},
		{typeid(wxPanel), "panel"},
		{typeid(wxHtmlWindow), "htmlWindow"},
		{typeid(VeskGifCtrl), "control"},
		{typeid(COScopeCtrl), "control"},
		{typeid(CColorFrameCtrl), "control"},
	};
	return names;
}

// Appends depth first, a child before its own children. The starting window is left out, and out
// is not cleared.
void Descendants(wxWindow* window, std::vector<wxWindow*>& out)
{
	for (wxWindow* child : window->GetChildren()) {
		out.push_back(child);
		Descendants(child, out);
	}
}

// Collects all matches where FindWindow stops at the first, so duplicate identifiers show up in
// the count.
std::vector<wxWindow*> WithId(wxWindow* parent, int id)
{
	std::vector<wxWindow*> all;
	Descendants(parent, all);
	std::vector<wxWindow*> found;
	for (wxWindow* window : all) {
		if (window->GetId() == id) {
			found.push_back(window);
		}
	}
	return found;
}

std::vector<wxWindow*> WithName(wxWindow* parent, const std::string& name)
{
	std::vector<wxWindow*> all;
	Descendants(parent, all);
	std::vector<wxWindow*> found;
	for (wxWindow* window : all) {
		if (window->GetName() == wxString::FromUTF8(name.c_str())) {
			found.push_back(window);
		}
	}
	return found;
}

// A window counts as inside itself; a null window gives false.
bool IsInside(const wxWindow* window, const wxWindow* parent)
{
	for (const wxWindow* at = window; at; at = at->GetParent()) {
		if (at == parent) {
			return true;
		}
	}
	return false;
}

// Compares addresses only and follows nested sizers, not the sizers set on child windows. A null
// root or a null target gives false.
bool InSizerTree(wxSizer* root, const wxSizer* target)
{
	if (root == nullptr) {
		return false;
	}
	if (root == target) {
		return true;
	}
	for (wxSizerItem* item : root->GetChildren()) {
		if (item->IsSizer() && InSizerTree(item->GetSizer(), target)) {
			return true;
		}
	}
	return false;
}

// The window must not be null: dereferencing it inside typeid yields the dynamic type, and throws
// std::bad_typeid on null.
std::string KindOf(const wxWindow* window)
{
	return typeid(*window).name();
}

struct Built {
	wxWindow* parent = nullptr;
	wxSizer* top = nullptr;
};

// One run of the builder under a new parent: the rows checked there.
Built BuildAndCheck(const LayoutTable& table, wxWindow* frame, const char* run)
{
	SCOPED_TRACE(table.builder + ", " + run);
	const wxSize initial(300, 200);
	wxWindow* parent = table.makeParent ? table.makeParent(frame) : new wxPanel(frame);
	// Set before the build, so that a run without fitting can be recognised by an unchanged 300 by
	// 200.
	parent->SetSize(initial);
	wxSizer* top = table.build(parent, table.fit, table.setSizer);
	const Built built{parent, top};
	if (top == nullptr) {
		// The checks below dereference top, so the run ends here. CheckLayout copes with the null
		// top because InSizerTree accepts a null root.
		ADD_FAILURE() << "the builder returned no sizer";
		return built;
	}
	if (table.setSizer) {
		EXPECT_EQ(parent->GetSizer(), top);
	}
	if (table.fit && table.setSizer) {
		// Exactly as large as the sizer's minimum.
		EXPECT_EQ(parent->GetClientSize(), top->GetMinSize());
	} else {
		EXPECT_EQ(parent->GetSize(), initial);
	}

	for (const LayoutIdRow& row : table.ids) {
		SCOPED_TRACE("identifier " + std::to_string(row.id));
		const std::vector<wxWindow*> found = WithId(parent, row.id);
		EXPECT_EQ(found.size(), size_t(row.count));
		EXPECT_NE(parent->FindWindow(row.id), nullptr);
		// For the row {10074, wxGauge} with no window name, the expected name is "gauge".
		const std::string name = row.windowName.empty() ? GenericWindowName(row.kind) : row.windowName;
		EXPECT_FALSE(name.empty()) << "no generic window name for " << row.kind.name;
		for (wxWindow* window : found) {
			EXPECT_TRUE(row.kind.Matches(window)) << KindOf(window) << " is not " << row.kind.name;
			EXPECT_EQ(window->GetName().utf8_string(), name);
		}
	}
	for (const LayoutNameRow& row : table.names) {
		SCOPED_TRACE("window name " + row.windowName);
		const std::vector<wxWindow*> found = WithName(parent, row.windowName);
		EXPECT_EQ(found.size(), 1u);
		if (found.empty()) {
			continue;
		}
		EXPECT_TRUE(row.kind.Matches(found[0])) << KindOf(found[0]) << " is not " << row.kind.name;
		// The search is limited to parent because in the second run the first parent's controls,
		// with the same names, still exist under the frame.
		EXPECT_EQ(wxWindow::FindWindowByName(wxString::FromUTF8(row.windowName.c_str()), parent), found[0]);
	}
	// Every numbered control the builder made itself is in the table.
	for (wxWindow* child : parent->GetChildren()) {
		const int id = child->GetId();
		// Standard identifiers such as wxID_CANCEL lie outside the range, so a missing row for
		// them is not reported here.
		if (id < FirstLayoutId || id > LastLayoutId) {
			continue;
		}
		bool listed = false;
		for (const LayoutIdRow& row : table.ids) {
			listed = listed || row.id == id;
		}
		EXPECT_TRUE(listed) << "identifier " << id << " (" << KindOf(child) << ") is not in the table";
	}
	for (int id : UnassignedIds) {
		EXPECT_EQ(parent->FindWindow(id), nullptr) << id;
		EXPECT_TRUE(WithId(parent, id).empty()) << id;
	}
	for (const LayoutSizerRow& row : table.sizers) {
		SCOPED_TRACE(row.variable);
		// The row holds the variable's address, so this reads what the builder has just stored.
		wxSizer* sizer = *row.sizer;
		EXPECT_NE(sizer, nullptr);
		if (sizer == nullptr) {
			continue;
		}
		EXPECT_TRUE(InSizerTree(top, sizer));
		if (row.isTop) {
			EXPECT_EQ(sizer, top);
		}
		if (!row.holds.empty()) {
			const std::vector<wxWindow*> held = WithName(parent, row.holds);
			EXPECT_EQ(held.size(), 1u) << row.holds;
			if (!held.empty()) {
				// The false argument turns off recursion: a control held only by a nested sizer
				// does not count.
				EXPECT_NE(sizer->GetItem(held[0], false), nullptr) << row.holds;
			}
		}
	}
	return built;
}

} // namespace

bool LayoutKind::Matches(const wxWindow* window) const
{
	return window != nullptr && std::type_index(typeid(*window)) == type;
}

std::string GenericWindowName(const LayoutKind& kind)
{
	const auto found = GenericNames().find(kind.type);
	return found == GenericNames().end() ? std::string() : found->second;
}

void CheckLayout(const LayoutTable& table)
{
	// Owns both parents as child windows; they are destroyed with it on return.
	std::unique_ptr<wxFrame> frame(new wxFrame(nullptr, wxID_ANY, wxString::FromUTF8(table.builder.c_str())));
	const Built firstRun = BuildAndCheck(table, frame.get(), "first run");
	const Built secondRun = BuildAndCheck(table, frame.get(), "second run");
	wxWindow* first = firstRun.parent;
	wxWindow* second = secondRun.parent;
	SCOPED_TRACE(table.builder);
	// Each parent finds its own controls.
	for (const LayoutIdRow& row : table.ids) {
		wxWindow* mine = first->FindWindow(row.id);
		wxWindow* theirs = second->FindWindow(row.id);
		EXPECT_TRUE(mine && IsInside(mine, first)) << row.id;
		EXPECT_TRUE(theirs && IsInside(theirs, second)) << row.id;
		EXPECT_NE(mine, theirs) << row.id;
	}
	// The published sizers are those of the last run.
	for (const LayoutSizerRow& row : table.sizers) {
		EXPECT_TRUE(InSizerTree(secondRun.top, *row.sizer)) << row.variable;
		// The variable is read after both runs. A builder that kept its first sizer would fail
		// both expectations.
		EXPECT_FALSE(InSizerTree(firstRun.top, *row.sizer)) << row.variable;
	}
}
