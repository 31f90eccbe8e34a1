// The builders of the file details dialog and of the two comment dialogs:
// identifiers, kinds and window names, and what each builder leaves for its
// dialog to fill (every value "N/A" in blue, no rating chosen, no rows).

#include "LayoutCheck.h"

#include "gui/FileDetailDialog.h"
#include "gui/VeskListCtrl.h"
#include "gui/VeskTextCtrl.h"
#include "gui/layouts/FileDetailLayouts.h"

#include <gtest/gtest.h>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <memory>

namespace {

// Hands back a factory instead of a dialog, so nothing is created until it is called with an
// owner. The new dialog is a child of that owner, which destroys it along with itself.
std::function<wxWindow*(wxWindow*)> DialogParent()
{
	return [](wxWindow* owner) -> wxWindow* { return new wxDialog(owner, wxID_ANY, wxT("layout")); };
}

TEST(Layouts, FileDetailsDialog)
{
	// Not const, unlike the tables of the two comment dialogs, because the loop below still
	// appends to its identifiers.
	LayoutTable table = {
		"LayoutFileDetailsDialog",
		LayoutFileDetailsDialog,
		true,
		true,
		{
			{10056, LayoutKind::Of<CFileDetailListCtrl>(), "vesklistctrl"},
			{10057, LayoutKind::Of<wxButton>()},
			{10058, LayoutKind::Of<wxButton>()},
			{10059, LayoutKind::Of<wxButton>()},
			{10060, LayoutKind::Of<CVeskTextCtrl>()},
			{10061, LayoutKind::Of<wxBitmapButton>()},
			{10062, LayoutKind::Of<wxBitmapButton>()},
			{10063, LayoutKind::Of<wxButton>()},
			{10064, LayoutKind::Of<wxButton>()},
		},
		{},
		{},
		DialogParent(),
	};
	// Both ends are included: 10038 to 10055 gives 18 static texts, which with the nine entries
	// above makes 27 identifiers. They have to be in the table before CheckLayout reads it.
	for (int id = 10038; id <= 10055; ++id) {
		table.ids.push_back({id, LayoutKind::Of<wxStaticText>()});
	}
	CheckLayout(table);
}

TEST(Layouts, CommentDialog)
{
	const LayoutTable table = {
		"LayoutCommentDialog",
		LayoutCommentDialog,
		true,
		true,
		{
			{10065, LayoutKind::Of<CVeskTextCtrl>()},
			{10066, LayoutKind::Of<wxButton>()},
			{10067, LayoutKind::Of<wxChoice>()},
			{10068, LayoutKind::Of<wxButton>()},
			{10069, LayoutKind::Of<wxButton>()},
		},
		{},
		{},
		DialogParent(),
	};
	CheckLayout(table);
}

TEST(Layouts, CommentListDialog)
{
	// Identifier 10068 also appears in the comment dialog's table. The two do not clash, because
	// each table describes a dialog of its own.
	const LayoutTable table = {
		"LayoutCommentListDialog",
		LayoutCommentListDialog,
		true,
		true,
		{
			{10068, LayoutKind::Of<wxButton>()},
			{10070, LayoutKind::Of<CVeskListCtrl>(), "vesklistctrl"},
			{10071, LayoutKind::Of<wxStaticText>()},
			{10072, LayoutKind::Of<wxButton>()},
		},
		{},
		{},
		DialogParent(),
	};
	CheckLayout(table);
}

// A dialog that lives for one test: the frame takes it along.
struct OwnedDialog {
	// Must stay declared before the dialog: members are initialised in declaration order, and the
	// dialog's initialiser already uses this frame.
	std::unique_ptr<wxFrame> frame{new wxFrame(nullptr, wxID_ANY, wxT("owner"))};
	// A plain pointer that owns nothing. The frame deletes the dialog as its child, so deleting it
	// here as well would free it twice.
	wxDialog* dialog = new wxDialog(frame.get(), wxID_ANY, wxT("dialog"), wxDefaultPosition, wxDefaultSize,
		wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
};

TEST(FileDetailLayouts, TheDetailsStartBlankAndTheButtonRowTakesTheExtraHeight)
{
	OwnedDialog owned;
	wxDialog* dialog = owned.dialog;
	LayoutFileDetailsDialog(dialog, true, true);
	for (int id = 10038; id <= 10055; ++id) {
		wxStaticText* value = dynamic_cast<wxStaticText*>(dialog->FindWindow(id));
		// Stops the test at a missing or differently typed control, before the pointer is used;
		// the streamed id tells which of the 18 values failed.
		ASSERT_NE(value, nullptr) << id;
		EXPECT_EQ(value->GetLabel(), wxT("N/A")) << id;
		EXPECT_EQ(value->GetForegroundColour(), wxColour(0, 0, 255)) << id;
	}
	EXPECT_TRUE(dynamic_cast<wxTextCtrl*>(dialog->FindWindow(10060))->GetValue().empty());
	CFileDetailListCtrl* names = dynamic_cast<CFileDetailListCtrl*>(dialog->FindWindow(10056));
	ASSERT_NE(names, nullptr);
	ASSERT_EQ(names->GetColumnCount(), 2);
	wxListItem column;
	// The mask selects what GetColumn fills in. Without these two flags the text and width
	// compared below would not be fetched. The same item serves both columns.
	column.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
	names->GetColumn(0, column);
	EXPECT_EQ(column.GetText(), wxT("File Name"));
	EXPECT_EQ(column.GetWidth(), 370);
	names->GetColumn(1, column);
	EXPECT_EQ(column.GetText(), wxT("Sources"));
	EXPECT_EQ(column.GetWidth(), 70);
	EXPECT_EQ(names->GetItemCount(), 0);
	// The stock OK identifier carries "Cancel", the dialog's default.
	wxButton* close = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_OK));
	ASSERT_NE(close, nullptr);
	EXPECT_EQ(close->GetLabel(), wxT("Cancel"));
	EXPECT_EQ(dialog->GetDefaultItem(), close);

	// Fitted: as large as the sizer's minimum.
	EXPECT_EQ(dialog->GetClientSize(), dialog->GetSizer()->GetMinSize());
	// The sizes before the growth are kept here, since the checks after the second layout compare
	// against them.
	const wxSize fitted = dialog->GetClientSize();
	const int listHeight = names->GetSize().GetHeight();
	const int buttonY = close->GetPosition().y;
	EXPECT_GE(listHeight, 130);
	// Grows the client area by 100 in width and 200 in height. If the list took a share of the
	// extra height, its own height would change; if the button row takes all of it, a centred
	// button moves down by half, 200 / 2 = 100.
	dialog->SetClientSize(fitted.GetWidth() + 100, fitted.GetHeight() + 200);
	// Lays the sizers out at once, so the positions read next do not depend on a size event being
	// handled first.
	dialog->Layout();
	EXPECT_EQ(names->GetSize().GetHeight(), listHeight);
	// The button row grew by 200 and keeps its buttons in its middle.
	EXPECT_EQ(close->GetPosition().y, buttonY + 100);
}

TEST(FileDetailLayouts, TheCommentDialogsStartWithoutRatingAndWithoutRows)
{
	{
		// Each block has its own dialog and frame, so the first pair is gone before the second is
		// built.
		OwnedDialog owned;
		LayoutCommentDialog(owned.dialog, true, true);
		wxChoice* rating = dynamic_cast<wxChoice*>(owned.dialog->FindWindow(10067));
		ASSERT_NE(rating, nullptr);
		// wxNOT_FOUND means that no entry is selected, which differs from having "Not rated" at
		// index 0 chosen.
		EXPECT_EQ(rating->GetSelection(), wxNOT_FOUND);
		const wxString entries[] = {wxT("Not rated"), wxT("Invalid / Corrupt / Fake"), wxT("Poor"), wxT("Fair"),
			wxT("Good"), wxT("Excellent")};
		// Asserted before the loop, so that GetString is only called with the valid indexes 0 to
		// 5.
		ASSERT_EQ(rating->GetCount(), 6u);
		for (unsigned i = 0; i < 6; ++i) {
			EXPECT_EQ(rating->GetString(i), entries[i]);
		}
		// With this style the text control reports Enter as an event of its own instead of leaving
		// the key to the default button.
		EXPECT_TRUE(owned.dialog->FindWindow(10065)->HasFlag(wxTE_PROCESS_ENTER));
		EXPECT_EQ(owned.dialog->GetDefaultItem(), owned.dialog->FindWindow(10068));
	}
	{
		OwnedDialog owned;
		LayoutCommentListDialog(owned.dialog, true, true);
		CVeskListCtrl* list = dynamic_cast<CVeskListCtrl*>(owned.dialog->FindWindow(10070));
		ASSERT_NE(list, nullptr);
		EXPECT_EQ(list->GetItemCount(), 0);
		// Lower bounds rather than exact sizes, as the sizer may give the list more room than its
		// minimum.
		EXPECT_GE(list->GetSize().GetWidth(), 600);
		EXPECT_GE(list->GetSize().GetHeight(), 270);
		wxStaticText* count = dynamic_cast<wxStaticText*>(owned.dialog->FindWindow(10071));
		EXPECT_EQ(count->GetLabel(), wxT("No comments"));
		EXPECT_EQ(count->GetForegroundColour(), wxColour(0, 0, 255));
		wxButton* close = dynamic_cast<wxButton*>(owned.dialog->FindWindow(10068));
		EXPECT_EQ(close->GetLabel(), wxT("Close"));
		EXPECT_EQ(owned.dialog->GetDefaultItem(), close);
	}
}

} // namespace
