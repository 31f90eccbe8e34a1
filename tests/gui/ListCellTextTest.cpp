// The cell text of owner-drawn rows: drawn through the DC's graphics
// context it gives the very pixels of the DC's own clipped text call, is
// cut off at the cell's edges, and leaves the DC's clipping as it was.

#include "GuiTestSupport.h"

#include "gui/VeskListCtrl.h"

#include <gtest/gtest.h>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/image.h>

#include <functional>

namespace {

using namespace tolvo_gui_test;

const wxSize ShotSize(160, 40);
const wxRect Cell(10, 8, 60, 22);
const wxString Text = wxT("WWWWWWWWWWWWWWWWWWWW");

// The picture of one drawing on a white ground in dark blue text.
wxImage Draw(const std::function<void(wxDC&)>& draw)
{
	wxBitmap shot(ShotSize.x, ShotSize.y, 24);
	{
		wxMemoryDC dc(shot);
		dc.SetBackground(*wxWHITE_BRUSH);
		dc.Clear();
		dc.SetFont(wxFont(wxFontInfo(11).Family(wxFONTFAMILY_SWISS)));
		dc.SetTextForeground(wxColour(0, 0, 160));
		draw(dc);
	}
	return shot.ConvertToImage();
}

bool IsWhite(const wxImage& image, int x, int y)
{
	return image.GetRed(x, y) == 255 && image.GetGreen(x, y) == 255 && image.GetBlue(x, y) == 255;
}

TEST(ListCellText, DrawnLikeTheClippedTextOfTheDCCutAtTheCellAndTheClippingKept)
{
	const wxImage helper = Draw([](wxDC& dc) { CVeskListCtrl::DrawCellText(dc, Text, Cell); });
	const wxImage plain = Draw([](wxDC& dc) {
		wxDCClipper clip(dc, Cell);
		dc.DrawText(Text, Cell.x, Cell.y);
	});
	const wxImage unclipped = Draw([](wxDC& dc) { dc.DrawText(Text, Cell.x, Cell.y); });
	SaveScreenshot(wxBitmap(helper), "list-cell-text");

	int inked = 0;
	int inkedBeyond = 0;
	for (int y = 0; y < ShotSize.y; ++y) {
		for (int x = 0; x < ShotSize.x; ++x) {
			ASSERT_EQ(PixelAt(wxBitmap(helper), x, y), PixelAt(wxBitmap(plain), x, y)) << x << "," << y;
			if (!Cell.Contains(x, y)) {
				ASSERT_TRUE(IsWhite(helper, x, y)) << x << "," << y;
				inkedBeyond += IsWhite(unclipped, x, y) ? 0 : 1;
			} else {
				inked += IsWhite(helper, x, y) ? 0 : 1;
			}
		}
	}
	EXPECT_GT(inked, 50);
	// The text is longer than the cell: unclipped it runs on.
	EXPECT_GT(inkedBeyond, 50);

	// Nothing is left clipped: a fill after it covers the whole picture,
	// and a clipping region set before stays in force.
	const wxImage after = Draw([](wxDC& dc) {
		CVeskListCtrl::DrawCellText(dc, Text, Cell);
		dc.SetBrush(*wxRED_BRUSH);
		dc.SetPen(*wxRED_PEN);
		dc.DrawRectangle(0, 0, ShotSize.x, ShotSize.y);
	});
	EXPECT_EQ(PixelAt(wxBitmap(after), ShotSize.x - 2, ShotSize.y - 2), "255,0,0");
	const wxImage kept = Draw([](wxDC& dc) {
		dc.SetClippingRegion(0, 0, 40, ShotSize.y);
		CVeskListCtrl::DrawCellText(dc, Text, Cell);
		dc.SetBrush(*wxRED_BRUSH);
		dc.SetPen(*wxRED_PEN);
		dc.DrawRectangle(0, 0, ShotSize.x, ShotSize.y);
	});
	EXPECT_EQ(PixelAt(wxBitmap(kept), 20, 20), "255,0,0");
	EXPECT_EQ(PixelAt(wxBitmap(kept), 100, 20), "255,255,255");

	// Nothing to draw: an empty text or an empty cell.
	const wxImage nothing = Draw([](wxDC& dc) {
		CVeskListCtrl::DrawCellText(dc, wxString(), Cell);
		CVeskListCtrl::DrawCellText(dc, Text, wxRect(10, 8, 0, 22));
	});
	for (int y = 0; y < ShotSize.y; y += 3) {
		for (int x = 0; x < ShotSize.x; x += 3) {
			ASSERT_TRUE(IsWhite(nothing, x, y)) << x << "," << y;
		}
	}
}

} // namespace
