// The builders of the HTTP download dialog and of the import dialog: the
// table check of identifiers, kinds, names and the published sizer, and
// what each dialog's code relies on of its layout.

#include "LayoutCheck.h"

#include "gui/VeskGifCtrl.h"
#include "gui/layouts/ImportHttpLayouts.h"

#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include <cstdlib>
#include <memory>

namespace {

TEST(Layouts, HttpDownloadDialog)
{
	const LayoutTable table = {
		"LayoutHttpDownloadDialog",
		LayoutHttpDownloadDialog,
		true,
		true,
		{
			{10073, LayoutKind::Of<VeskGifCtrl>()},
			{10074, LayoutKind::Of<wxGauge>()},
			{10075, LayoutKind::Of<wxStaticText>()},
			{wxID_CANCEL, LayoutKind::Of<wxButton>()},
		},
		{},
		{},
	};
	CheckLayout(table);
}

TEST(Layouts, ImportDialog)
{
	const LayoutTable table = {
		"LayoutImportDialog",
		LayoutImportDialog,
		true,
		true,
		{
			{10304, LayoutKind::Of<wxStaticText>()},
			{10305, LayoutKind::Of<wxStaticText>()},
			{10306, LayoutKind::Of<wxGauge>()},
			{10307, LayoutKind::Of<wxListCtrl>()},
			{10308, LayoutKind::Of<wxButton>()},
			{10309, LayoutKind::Of<wxButton>()},
			{10310, LayoutKind::Of<wxButton>()},
			{wxID_CANCEL, LayoutKind::Of<wxButton>()},
		},
		{},
		{{"g_importStatusSizer", &g_importStatusSizer, false, "gauge"}},
	};
	CheckLayout(table);
}

// Texts, sizes and styles of the progress dialog, and that only the
// controls between the animation and the button follow a wider dialog.
TEST(Layouts, HttpDownloadDialogControls)
{
	std::unique_ptr<wxDialog> dialog(new wxDialog(nullptr, wxID_ANY, wxT("http layout")));
	LayoutHttpDownloadDialog(dialog.get(), true, true);

	VeskGifCtrl* animation = dynamic_cast<VeskGifCtrl*>(dialog->FindWindow(10073));
	ASSERT_NE(animation, nullptr);
	EXPECT_EQ(animation->GetMinSize(), wxSize(272, 60));
	EXPECT_TRUE(animation->HasFlag(wxNO_BORDER));
	wxGauge* gauge = dynamic_cast<wxGauge*>(dialog->FindWindow(10074));
	ASSERT_NE(gauge, nullptr);
	EXPECT_EQ(gauge->GetRange(), 100);
	EXPECT_EQ(gauge->GetValue(), 0);
	EXPECT_EQ(gauge->GetMinSize().y, 10);
	EXPECT_TRUE(gauge->HasFlag(wxGA_SMOOTH));
	wxStaticText* progress = dynamic_cast<wxStaticText*>(dialog->FindWindow(10075));
	ASSERT_NE(progress, nullptr);
	EXPECT_EQ(progress->GetLabel(), wxT("Unknown size"));
	EXPECT_TRUE(progress->HasFlag(wxALIGN_CENTRE_HORIZONTAL));
	wxButton* cancel = dynamic_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL));
	ASSERT_NE(cancel, nullptr);
	EXPECT_EQ(cancel->GetLabel(), wxT("Cancel"));
	EXPECT_EQ(dialog->GetDefaultItem(), cancel);

	// Widened, the gauge and the text take the new width; the button stays
	// centred with its own width; the animation keeps at least its size.
	const int cancelWidth = cancel->GetSize().x;
	dialog->SetClientSize(dialog->GetClientSize().x + 200, dialog->GetClientSize().y);
	dialog->Layout();
	const int width = dialog->GetClientSize().x;
	EXPECT_EQ(gauge->GetSize().x, width - 10);
	EXPECT_EQ(progress->GetSize().x, width - 10);
	EXPECT_EQ(cancel->GetSize().x, cancelWidth);
	EXPECT_LE(std::abs(cancel->GetPosition().x + cancelWidth / 2 - width / 2), 1);
	EXPECT_GE(animation->GetSize().x, 272);
	EXPECT_GE(animation->GetSize().y, 60);
}

// The import dialog: the status box's title, the order of the buttons, and
// that only the job list grows in height and the Close button keeps to the
// right edge.
TEST(Layouts, ImportDialogControls)
{
	std::unique_ptr<wxDialog> dialog(new wxDialog(nullptr, wxID_ANY, wxT("import layout"), wxDefaultPosition,
		wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER));
	LayoutImportDialog(dialog.get(), true, true);

	wxStaticBoxSizer* status = dynamic_cast<wxStaticBoxSizer*>(g_importStatusSizer);
	ASSERT_NE(status, nullptr);
	EXPECT_EQ(status->GetStaticBox()->GetLabel(), wxT("Waiting..."));
	EXPECT_EQ(status->GetStaticBox()->GetParent(), dialog.get());
	EXPECT_TRUE(dialog->FindWindow(10304)->GetLabel().empty());
	EXPECT_TRUE(dialog->FindWindow(10305)->GetLabel().empty());
	EXPECT_EQ(dynamic_cast<wxGauge*>(dialog->FindWindow(10306))->GetRange(), 100);
	EXPECT_TRUE(dialog->FindWindow(10307)->HasFlag(wxLC_REPORT));

	const struct {
		int id;
		const wxChar* label;
	} buttons[] = {
		{10308, wxT("Add imports")},
		{10309, wxT("Retry selected")},
		{10310, wxT("Remove selected")},
		{wxID_CANCEL, wxT("Close")},
	};
	int left = -1;
	for (const auto& button : buttons) {
		wxWindow* window = dialog->FindWindow(button.id);
		ASSERT_NE(window, nullptr) << button.id;
		EXPECT_EQ(window->GetLabel(), button.label);
		EXPECT_GT(window->GetPosition().x, left) << button.id;
		left = window->GetPosition().x;
	}
	EXPECT_EQ(dialog->GetDefaultItem(), dialog->FindWindow(10308));

	wxWindow* list = dialog->FindWindow(10307);
	wxWindow* gauge = dialog->FindWindow(10306);
	wxWindow* add = dialog->FindWindow(10308);
	wxWindow* close = dialog->FindWindow(wxID_CANCEL);
	const wxSize listSize = list->GetSize();
	const int gaugeHeight = gauge->GetSize().y;
	const wxPoint addAt = add->GetPosition();
	dialog->SetClientSize(dialog->GetClientSize() + wxSize(300, 150));
	dialog->Layout();
	EXPECT_EQ(list->GetSize(), listSize + wxSize(300, 150));
	EXPECT_EQ(gauge->GetSize().y, gaugeHeight);
	EXPECT_EQ(add->GetPosition(), addAt + wxPoint(0, 150));
	EXPECT_EQ(close->GetPosition().x + close->GetSize().x, dialog->GetClientSize().x - 5);
}

} // namespace
