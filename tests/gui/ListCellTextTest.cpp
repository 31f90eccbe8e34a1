// The cell text of owner-drawn rows: drawn through the DC's graphics
// context it gives the very pixels of the DC's own clipped text call, is
// cut off at the cell's edges, and leaves the DC's clipping as it was. The
// texts laid out once and kept draw the same pixels in every font, colour,
// origin and scale, first and again, and the kept texts stay bounded and
// go with a change of theme.

#include "GuiTestSupport.h"

#include "gui/CellTextCache.h"
#include "gui/VeskListCtrl.h"

#include <gtest/gtest.h>

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/dcmemory.h>
#include <wx/font.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/settings.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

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

// How a case is drawn: ground, font, colour, the DC's origin and scale.
struct Look {
	wxColour ground;
	wxFont font;
	wxColour colour;
	wxPoint origin;
	double scale;
};

wxImage DrawIn(const Look& look, const std::function<void(wxDC&)>& draw)
{
	wxBitmap shot(ShotSize.x, ShotSize.y, 24);
	{
		wxMemoryDC dc(shot);
		dc.SetBackground(wxBrush(look.ground));
		dc.Clear();
		dc.SetDeviceOrigin(look.origin.x, look.origin.y);
		dc.SetUserScale(look.scale, look.scale);
		dc.SetFont(look.font);
		dc.SetTextForeground(look.colour);
		draw(dc);
	}
	return shot.ConvertToImage();
}

// The first pixel where the pictures differ, empty when none does.
std::string FirstDifference(const wxImage& a, const wxImage& b)
{
	for (int y = 0; y < ShotSize.y; ++y) {
		for (int x = 0; x < ShotSize.x; ++x) {
			if (std::memcmp(a.GetData() + 3 * (y * ShotSize.x + x), b.GetData() + 3 * (y * ShotSize.x + x), 3) != 0) {
				return std::to_string(x) + "," + std::to_string(y) + ": " + PixelAt(wxBitmap(a), x, y) + " against "
					+ PixelAt(wxBitmap(b), x, y);
			}
		}
	}
	return std::string();
}

int InkedPixels(const wxImage& image, const wxColour& ground)
{
	int inked = 0;
	for (int i = 0; i < ShotSize.x * ShotSize.y; ++i) {
		const unsigned char* p = image.GetData() + 3 * i;
		inked += (p[0] != ground.Red() || p[1] != ground.Green() || p[2] != ground.Blue()) ? 1 : 0;
	}
	return inked;
}

TEST(ListCellText, KeptTextsDrawTheSamePixelsInEveryFontColourOriginAndScale)
{
	const wxFont normal(wxFontInfo(11).Family(wxFONTFAMILY_SWISS));
	const wxColour white(255, 255, 255);
	const wxColour blue(0, 0, 160);
	const wxColour highlight = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
	const wxColour highlightText = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHTTEXT);
	const wxString name = wxT("a download with a long name.avi");
	struct Case {
		const char* name;
		Look look;
		wxString text;
		// The text shortened with an ellipsis to the cell's width first.
		bool ellipsised;
	};
	const std::vector<Case> cases = {
		{"plain, cut at the cell", {white, normal, blue, wxPoint(), 1.0}, name, false},
		{"the same text selected: highlight text on the highlight", {highlight, normal, highlightText, wxPoint(), 1.0},
			name, false},
		{"the same text in red", {white, normal, *wxRED, wxPoint(), 1.0}, name, false},
		{"the same text bold and larger", {white, wxFont(wxFontInfo(14).Family(wxFONTFAMILY_SWISS).Bold()), blue,
											  wxPoint(), 1.0},
			name, false},
		{"the same text underlined", {white, wxFont(wxFontInfo(11).Family(wxFONTFAMILY_SWISS).Underlined()), blue,
										 wxPoint(), 1.0},
			name, false},
		{"ellipsised to the cell", {white, normal, blue, wxPoint(), 1.0}, name, true},
		{"ellipsised and selected", {highlight, normal, highlightText, wxPoint(), 1.0}, name, true},
		{"beyond ASCII", {white, normal, blue, wxPoint(), 1.0}, wxString::FromUTF8("Gr\xc3\xbc\xc3\x9f\xc3\xa9 \xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab"),
			false},
		{"short, within the cell", {white, normal, blue, wxPoint(), 1.0}, wxT("12.5 kB/s"), false},
		{"the DC's origin moved", {white, normal, blue, wxPoint(7, 5), 1.0}, name, false},
		{"the DC scaled twice", {white, normal, blue, wxPoint(), 2.0}, name, false},
		{"the DC scaled back to one", {white, normal, blue, wxPoint(), 1.0}, name, false},
	};
	CellTextCache::Forget();
	// Each case first with the text laid out anew, then from the kept text.
	for (int pass = 0; pass < 2; ++pass) {
		for (const Case& c : cases) {
			SCOPED_TRACE(std::string(c.name) + (pass == 0 ? " (first)" : " (kept)"));
			auto shown = [&c](wxDC& dc) {
				return c.ellipsised ? wxControl::Ellipsize(c.text, dc, wxELLIPSIZE_END, Cell.width) : c.text;
			};
			const wxImage helper = DrawIn(c.look, [&](wxDC& dc) { CVeskListCtrl::DrawCellText(dc, shown(dc), Cell); });
			const wxImage plain = DrawIn(c.look, [&](wxDC& dc) {
				wxDCClipper clip(dc, Cell);
				dc.DrawText(shown(dc), Cell.x, Cell.y);
			});
			EXPECT_EQ(FirstDifference(helper, plain), "");
			EXPECT_GT(InkedPixels(helper, c.look.ground), 30);
		}
	}
	// The texts were kept: on this toolkit every DC draws through Cairo.
	EXPECT_GT(CellTextCache::Size(), 0u);
}

TEST(ListCellText, TheKeptTextsStayBoundedAndGoWithANewTheme)
{
	const Look look{*wxWHITE, wxFont(wxFontInfo(11).Family(wxFONTFAMILY_SWISS)), wxColour(0, 0, 160), wxPoint(), 1.0};
	CellTextCache::Forget();
	ASSERT_EQ(CellTextCache::Size(), 0u);
	const size_t count = CellTextCache::Capacity() + 50;
	DrawIn(look, [count](wxDC& dc) {
		for (size_t i = 0; i < count; ++i) {
			CVeskListCtrl::DrawCellText(dc, wxString::Format(wxT("%u kB"), unsigned(i)), Cell);
		}
	});
	EXPECT_EQ(CellTextCache::Size(), CellTextCache::Capacity());
	// The first texts went to make room; drawn again they are laid out anew.
	for (const wxString& text : {wxString(wxT("0 kB")), wxString::Format(wxT("%u kB"), unsigned(count - 1))}) {
		SCOPED_TRACE(text.ToStdString());
		const wxImage helper = DrawIn(look, [&text](wxDC& dc) { CVeskListCtrl::DrawCellText(dc, text, Cell); });
		const wxImage plain = DrawIn(look, [&text](wxDC& dc) {
			wxDCClipper clip(dc, Cell);
			dc.DrawText(text, Cell.x, Cell.y);
		});
		EXPECT_EQ(FirstDifference(helper, plain), "");
	}
	EXPECT_EQ(CellTextCache::Size(), CellTextCache::Capacity());

	// A change of the system colours (a new theme) reaches the lists and
	// drops every kept text.
	wxFrame* frame = new wxFrame(nullptr, wxID_ANY, wxT("theme"));
	CVeskListCtrl* list = new CVeskListCtrl(frame);
	wxSysColourChangedEvent changed;
	changed.SetEventObject(list);
	list->GetEventHandler()->ProcessEvent(changed);
	EXPECT_EQ(CellTextCache::Size(), 0u);
	frame->Destroy();
}

} // namespace
