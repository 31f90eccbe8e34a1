// The main window's own area as its builder lays it out: the identifiers,
// kinds and window names, the published sizers, and the rows of the area
// item by item (texts, tool tips, sizes, styles and placement).

#include "LayoutCheck.h"

#include "gui/VeskTextCtrl.h"
#include "gui/layouts/LayoutBuilder.h"

#include <gtest/gtest.h>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>
#include <wx/tooltip.h>

#include <memory>

namespace {

// The builder's result is stated as data: the two numeric identifiers with their control kinds,
// the windows looked up by name, and the sizer globals. CheckLayout takes the whole table, so a
// control that gains, loses or changes an identifier or name needs its row here changed as well.
// Placement and texts are left to the item by item test below.
TEST(Layouts, MainStatusArea)
{
	const LayoutTable table = {
		"LayoutMainStatusArea",
		LayoutMainStatusArea,
		false,
		true,
		{
			{10000, LayoutKind::Of<wxButton>()},
			{10001, LayoutKind::Of<wxBitmapButton>()},
		},
		{
			{"FastEd2kLinks", LayoutKind::Of<CVeskTextCtrl>()},
			{"infoLabel", LayoutKind::Of<wxStaticText>()},
			{"userLabel", LayoutKind::Of<wxStaticText>()},
			{"transferImg", LayoutKind::Of<wxStaticBitmap>()},
			{"speedLabel", LayoutKind::Of<wxStaticText>()},
			{"connImage", LayoutKind::Of<wxStaticBitmap>()},
			{"connLabel", LayoutKind::Of<wxStaticText>()},
		},
		{
			{"g_statusAreaSizer", &g_statusAreaSizer, true},
			{"g_contentSizer", &g_contentSizer, false},
			{"g_fastLinkSizer", &g_fastLinkSizer, false, "FastEd2kLinks"},
		},
	};
	CheckLayout(table);
}

// One item of a sizer as the builder places it.
struct ItemRow {
	LayoutKind kind;
	// The label or text; the window name; the tool tip (empty: none).
	const char* text;
	// Empty does not mean unchecked here: CheckItems then expects the generic window name that
	// belongs to the kind.
	const char* name;
	const char* tip;
	int proportion;
	// The full flag set of the item, compared for equality, so one extra border side or alignment
	// bit fails the row.
	int flags;
};

wxString Text(const char* text)
{
	return wxString::FromUTF8(text);
}

// Walks the sizer and the expected rows in step, so rows must stand in the order in which the
// builder adds the items. The three empty strings differ: an empty text skips the label check, an
// empty name expects the generic one, and an empty tip demands that there is no tool tip.
void CheckItems(wxSizer* sizer, const std::vector<ItemRow>& rows)
{
	// Fatal, because the loop uses one index for both lists and a shorter sizer would give null
	// items.
	ASSERT_EQ(sizer->GetItemCount(), rows.size());
	for (size_t i = 0; i < rows.size(); ++i) {
		SCOPED_TRACE("item " + std::to_string(i));
		const wxSizerItem* item = sizer->GetItem(i);
		const ItemRow& row = rows[i];
		// A spacer or nested sizer has no window, and the lines below dereference it.
		ASSERT_TRUE(item->IsWindow());
		wxWindow* window = item->GetWindow();
		EXPECT_TRUE(row.kind.Matches(window)) << typeid(*window).name() << " is not " << row.kind.name;
		EXPECT_EQ(item->GetProportion(), row.proportion);
		EXPECT_EQ(item->GetFlag(), row.flags);
		// The border width is stored even when no side flag applies it, so a separator with only
		// the centre flag must report 5 too.
		EXPECT_EQ(item->GetBorder(), 5);
		const wxString name = *row.name ? Text(row.name) : wxString::FromUTF8(GenericWindowName(row.kind).c_str());
		EXPECT_EQ(window->GetName(), name);
		if (*row.text) {
			EXPECT_EQ(window->GetLabel(), Text(row.text));
		}
		if (*row.tip) {
			// Has to stop here on null, since the next line reads the tip through this pointer.
			ASSERT_NE(window->GetToolTip(), nullptr);
			EXPECT_EQ(window->GetToolTip()->GetTip(), Text(row.tip));
		} else {
			EXPECT_EQ(window->GetToolTip(), nullptr);
		}
	}
}

// The area item by item. The toolkit refuses a centre along a box's own
// direction and an alignment beside wxEXPAND, so those flags are absent
// where the placement is the same without them.
TEST(Layouts, MainStatusAreaRowsItemByItem)
{
	// The frame owns the panel and, through it, the controls, so they live until the end of the
	// test.
	std::unique_ptr<wxFrame> frame(new wxFrame(nullptr, wxID_ANY, wxT("status area")));
	auto* parent = new wxPanel(frame.get());
	// The checks on the sizer globals must follow this call, as they compare the globals with the
	// tree it returns.
	wxSizer* top = LayoutMainStatusArea(parent, false, true);
	ASSERT_EQ(top->GetItemCount(), 3u);
	// The content area first, the only item that grows; then the link row
	// and the status row.
	EXPECT_EQ(top->GetItem(size_t(0))->GetSizer(), g_contentSizer);
	// The cast matters for index 0: a plain literal could also convert to a null window or sizer
	// pointer, which makes the GetItem overloads ambiguous.
	EXPECT_EQ(top->GetItem(size_t(0))->GetProportion(), 1);
	EXPECT_EQ(top->GetItem(size_t(0))->GetFlag(), wxEXPAND);
	// The builder hands the content area over empty.
	EXPECT_EQ(g_contentSizer->GetItemCount(), 0u);
	EXPECT_EQ(top->GetItem(size_t(1))->GetSizer(), g_fastLinkSizer);
	EXPECT_EQ(top->GetItem(size_t(1))->GetProportion(), 0);
	EXPECT_EQ(top->GetItem(size_t(1))->GetFlag(), wxEXPAND);
	wxSizer* status = top->GetItem(size_t(2))->GetSizer();
	ASSERT_NE(status, nullptr);
	EXPECT_EQ(top->GetItem(size_t(2))->GetProportion(), 0);
	EXPECT_EQ(top->GetItem(size_t(2))->GetFlag(), wxLEFT | wxEXPAND);

	const int centre = wxALIGN_CENTER_VERTICAL;
	CheckItems(g_fastLinkSizer, {
		{LayoutKind::Of<wxStaticText>(), "eD2k Link: ", "", "", 0, wxLEFT | centre},
		{LayoutKind::Of<CVeskTextCtrl>(), "", "FastEd2kLinks", "", 1, wxALL | wxEXPAND},
		{LayoutKind::Of<wxButton>(), "Commit", "",
			"Click here to add the eD2k link in the text control to your download queue.", 0, wxRIGHT | centre},
	});
	// Eleven items, with the separators at positions 2, 5 and 8. The loop at the end of the test
	// relies on those positions, so inserting an item before a separator means changing both
	// places.
	CheckItems(status, {
		{LayoutKind::Of<wxBitmapButton>(), "", "", "Pop-up status text", 0, wxALL | centre},
		{LayoutKind::Of<wxStaticText>(), "Loading ...", "infoLabel",
			"Events are displayed here. For a complete list of events, refer to the log in the Servers-tab.", 1,
			wxLEFT | centre | wxFIXED_MINSIZE},
		{LayoutKind::Of<wxStaticLine>(), "", "", "", 0, centre},
		{LayoutKind::Of<wxStaticBitmap>(), "", "", "Number of users on the server you are connected to ...", 0, centre},
		{LayoutKind::Of<wxStaticText>(), "Users: 0", "userLabel",
			"Users connected to the current server and an estimate of the total number of users.", 0,
			wxLEFT | wxRIGHT | centre},
		{LayoutKind::Of<wxStaticLine>(), "", "", "", 0, wxLEFT | centre},
		{LayoutKind::Of<wxStaticBitmap>(), "", "transferImg", "", 0, wxLEFT | wxRIGHT | centre},
		{LayoutKind::Of<wxStaticText>(), "Up: 0.0 | Down: 0.0", "speedLabel",
			"Current average upload and download rates. If enabled the numbers in the braces signify the overhead "
			"from client communication.",
			0, centre},
		{LayoutKind::Of<wxStaticLine>(), "", "", "", 0, wxLEFT | centre},
		{LayoutKind::Of<wxStaticBitmap>(), "", "connImage",
			"Displays the connected status and active transfers. Red arrows signifies that you are currently not "
			"connected, yellow arrows signify that you have low ID (firewalled) and green arrows signify that you "
			"have high ID (The optimal connection type).",
			0, wxLEFT | wxRIGHT | centre},
		{LayoutKind::Of<wxStaticText>(), "Not Connected ...", "connLabel", "Currently connected server.", 0,
			wxRIGHT | centre},
	});

	// Sizes and styles.
	wxWindow* field = wxWindow::FindWindowByName(wxT("FastEd2kLinks"), parent);
	EXPECT_TRUE(field->HasFlag(wxTE_MULTILINE));
	EXPECT_EQ(field->GetMinSize().y, 20);
	wxWindow* info = wxWindow::FindWindowByName(wxT("infoLabel"), parent);
	// With this style a new text does not resize the label. Its width comes from the minimum of
	// 140 and, as the only item in the row with proportion 1, from the space left over.
	EXPECT_TRUE(info->HasFlag(wxST_NO_AUTORESIZE));
	EXPECT_EQ(info->GetMinSize().x, 140);
	for (size_t i : {size_t(2), size_t(5), size_t(8)}) {
		auto* line = dynamic_cast<wxStaticLine*>(status->GetItem(i)->GetWindow());
		// The cast gives null for any other kind of window, which catches a shifted position
		// before the line is used.
		ASSERT_NE(line, nullptr);
		EXPECT_TRUE(line->IsVertical());
		EXPECT_EQ(line->GetMinSize().y, 20);
	}
}

} // namespace
