// The bars of the transfer panel read back from the drawn bitmaps: the
// segment bar shader's mapping of byte ranges onto pixel columns and its 3D
// shading, and the download progress bar's colours for parts, sources,
// requested blocks, stopped downloads and the completed-share line.

#include "GuiTestSupport.h"

#include "base/Preferences.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "gui/DownloadListCtrl.h"
#include "gui/SegmentBarShader.h"
#include "support/PartFileTestAccess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/bitmap.h>
#include <wx/dcmemory.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace tolvo_gui_test;

// The shader drawn into a bitmap of its own size.
wxBitmap Drawn(CSegmentBarShader& shader, bool flat, int width, int height)
{
	wxBitmap bitmap(width, height, 24);
	{
		wxMemoryDC dc(bitmap);
		dc.SetBackground(*wxWHITE_BRUSH);
		dc.Clear();
		shader.Draw(dc, 0, 0, flat);
	}
	return bitmap;
}

struct ShaderCase {
	std::string name;
	uint64_t fileSize;
	int width;
	int height;
	bool flat;
	unsigned depth;
	std::function<void(CSegmentBarShader&)> fill;
	// (x, y, "r,g,b") read back from the bitmap
	std::vector<std::tuple<int, int, std::string>> pixels;
};

TEST(TransferBars, TheShaderMapsRangesOntoPixelsAndShadesThem)
{
	const CRgbColour red(255, 0, 0);
	const CRgbColour mixed(100, 0, 200);
	const std::vector<ShaderCase> cases = {
		{"a 100-byte file on 10 pixels: bytes 0..9 fill pixel 0", 100, 10, 4, true, 1,
			[&](CSegmentBarShader& s) { s.FillRange(0, 9, red); },
			{{0, 0, "255,0,0"}, {1, 0, "0,0,0"}, {0, 3, "255,0,0"}}},
		{"bytes 5..14 give pixels 0 and 1 half of the colour", 100, 10, 4, true, 1,
			[&](CSegmentBarShader& s) { s.FillRange(5, 14, red); },
			{{0, 0, "128,0,0"}, {1, 0, "128,0,0"}, {2, 0, "0,0,0"}}},
		{"two halves of one pixel add up to the colour", 100, 10, 4, true, 1,
			[&](CSegmentBarShader& s) {
				s.FillRange(0, 4, mixed);
				s.FillRange(5, 9, mixed);
			},
			{{0, 0, "100,0,200"}}},
		{"a range beyond the file is cut at its end; one starting beyond paints nothing", 100, 10, 4, true, 1,
			[&](CSegmentBarShader& s) {
				s.FillRange(90, 500, red);
				s.FillRange(100, 200, CRgbColour(0, 255, 0));
			},
			{{9, 0, "255,0,0"}, {8, 0, "0,0,0"}}},
		{"a single byte paints nothing", 100, 10, 4, true, 1, [&](CSegmentBarShader& s) { s.FillRange(50, 50, red); },
			{{5, 0, "0,0,0"}}},
		{"depth 5: the top and bottom rows black, the middle row the colour", 100, 10, 9, false, 5,
			[&](CSegmentBarShader& s) { s.Fill(red); },
			{{3, 0, "0,0,0"}, {3, 8, "0,0,0"}, {3, 4, "255,0,0"}}},
		{"depth 5 on an even height: both middle rows keep the colour", 100, 10, 8, false, 5,
			[&](CSegmentBarShader& s) { s.Fill(red); },
			{{3, 0, "0,0,0"}, {3, 3, "255,0,0"}, {3, 4, "255,0,0"}, {3, 7, "0,0,0"}}},
		{"a file of 0 bytes divides nothing by zero", 0, 10, 4, true, 1,
			[&](CSegmentBarShader& s) {
				s.SetFileSize(0);
				s.FillRange(0, 10, red);
			},
			{{0, 0, "255,0,0"}}},
		{"a 3D bar of height 1 keeps its colour", 100, 10, 1, false, 3, [&](CSegmentBarShader& s) { s.Fill(red); },
			{{0, 0, "255,0,0"}}},
		{"a 3D bar of height 2 keeps its colour in both rows", 100, 10, 2, false, 3,
			[&](CSegmentBarShader& s) { s.Fill(red); }, {{0, 0, "255,0,0"}, {0, 1, "255,0,0"}}},
	};
	for (const ShaderCase& c : cases) {
		SCOPED_TRACE(c.name);
		CSegmentBarShader shader(16);
		shader.SetHeight(c.height);
		shader.SetWidth(c.width);
		shader.SetFileSize(c.fileSize);
		shader.Set3dDepth(c.depth);
		c.fill(shader);
		const wxBitmap bitmap = Drawn(shader, c.flat, c.width, c.height);
		for (const auto& [x, y, colour] : c.pixels) {
			EXPECT_EQ(PixelAt(bitmap, x, y), colour) << "pixel " << x << "," << y;
		}
	}
}

TEST(TransferBars, TheShaderKeepsItsDepthInRangeAndIgnoresAWidthOfZero)
{
	CSegmentBarShader shader(16);
	shader.Set3dDepth(0);
	EXPECT_EQ(shader.Get3dDepth(), 1u);
	shader.Set3dDepth(9);
	EXPECT_EQ(shader.Get3dDepth(), 5u);
	shader.SetWidth(10);
	shader.SetFileSize(100);
	shader.Fill(CRgbColour(1, 2, 3));
	Drawn(shader, false, 10, 16);
	const std::vector<double> modifiers = shader.GetModifiers();
	ASSERT_EQ(modifiers.size(), 8u);
	EXPECT_DOUBLE_EQ(modifiers.back(), 1.0);
	shader.Set3dDepth(5);
	EXPECT_EQ(shader.GetModifiers(), modifiers) << "the same depth again keeps the modifiers";
	shader.SetWidth(0);
	EXPECT_EQ(shader.GetWidth(), 10u);
	EXPECT_TRUE(shader.GetPixel(0) == CRgbColour(1, 2, 3));
}

class ProgressBarTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		m_savedTemp = CPreferenceStore::TempDir;
		CPreferenceStore::TempDir = CFilePath(wxString::FromUTF8(m_dir.Path().c_str()));
	}
	void TearDown() override { CPreferenceStore::TempDir = m_savedTemp; }

	// The bar of the download drawn on a 300 x 16 bitmap.
	wxBitmap Bar(const CPartFile& file, bool flat, unsigned depth = 5)
	{
		wxBitmap bitmap(300, 16, 24);
		{
			wxMemoryDC dc(bitmap);
			dc.SetBackground(*wxWHITE_BRUSH);
			dc.Clear();
			DrawFileStatusBar(m_shader, file, dc, wxRect(0, 0, 300, 16), flat, depth);
		}
		return bitmap;
	}

	tolvo_test::TempDir m_dir;
	CFilePath m_savedTemp;
	CSegmentBarShader m_shader{16};
};

TEST_F(ProgressBarTest, PartsSourcesRequestsAndStoppedDownloadsHaveTheirColours)
{
	// Three parts: the first and the last downloaded, the middle one missing.
	const tolvo_test::ReferenceFile reference(3 * PARTSIZE - 1000, 3);
	std::unique_ptr<CPartFile> file = tolvo_test::MakeDownload(reference);
	file->FillRange(0, PARTSIZE - 1);
	file->FillRange(2 * PARTSIZE, reference.Size() - 1);
	std::vector<uint16_t>& frequency = CPartFileTestAccess::Availability(*file);
	const int middle = 150;
	const int row = 8; // the middle row of a 3D bar of height 16 keeps the colours
	struct FrequencyCase {
		uint16_t sources;
		std::string colour;
	};
	// No source: red; f sources: 232 - 22 f of green; 11 and more: pure blue.
	for (const FrequencyCase& c : std::vector<FrequencyCase>{{0, "255,0,0"}, {1, "0,210,255"}, {2, "0,188,255"},
			 {10, "0,12,255"}, {11, "0,0,255"}, {40, "0,0,255"}}) {
		SCOPED_TRACE("sources " + std::to_string(c.sources));
		frequency[1] = c.sources;
		const wxBitmap bar = Bar(*file, false);
		EXPECT_EQ(PixelAt(bar, middle, row), c.colour);
		// Downloaded bytes: grey (3D), below the completed-share line.
		EXPECT_EQ(PixelAt(bar, 20, row), "104,104,104");
		EXPECT_EQ(PixelAt(bar, 280, row), "104,104,104");
		const wxBitmap flat = Bar(*file, true);
		EXPECT_EQ(PixelAt(flat, middle, row), c.colour);
		EXPECT_EQ(PixelAt(flat, 20, row), "0,0,0");
	}
	// The completed-share line: two thirds of the width, green in its
	// middle row (3D) or filled (flat).
	frequency[1] = 0;
	{
		const wxBitmap bar = Bar(*file, false);
		EXPECT_EQ(PixelAt(bar, 20, 1), "0,224,0");
		EXPECT_EQ(PixelAt(bar, 20, 0), "0,0,0");
		EXPECT_EQ(PixelAt(bar, 190, 1), "0,224,0");
		EXPECT_NE(PixelAt(bar, 250, 1), "0,224,0") << "the line ends where the completed share ends";
		// Flat: a rectangle 3 high filled green inside the DC's pen.
		const wxBitmap flat = Bar(*file, true);
		EXPECT_EQ(PixelAt(flat, 20, 1), "0,150,0");
		EXPECT_NE(PixelAt(flat, 250, 1), "0,150,0");
	}
	// Requested blocks in the missing part: yellow runs.
	std::list<RequestedBlock*>& blocks = CPartFileTestAccess::RequestedBlocks(*file);
	RequestedBlock first;
	first.start = PARTSIZE;
	first.end = PARTSIZE + PARTSIZE / 10;
	RequestedBlock second;
	second.start = first.end + 1;
	second.end = PARTSIZE + PARTSIZE / 5;
	blocks.push_back(&first);
	blocks.push_back(&second);
	{
		const wxBitmap bar = Bar(*file, false);
		EXPECT_EQ(PixelAt(bar, 101 + 5, row), "255,208,0");
		EXPECT_EQ(PixelAt(bar, 101 + 15, row), "255,208,0") << "adjacent blocks make one run";
		EXPECT_EQ(PixelAt(Bar(*file, true), 101 + 5, row), "255,255,100");
	}
	// Stopped: missing parts and requests at half brightness.
	CPartFileTestAccess::SetStoppedFlag(*file, true);
	{
		const wxBitmap bar = Bar(*file, false);
		EXPECT_EQ(PixelAt(bar, middle, row), "127,0,0");
		EXPECT_EQ(PixelAt(bar, 101 + 5, row), "127,104,0");
		EXPECT_EQ(PixelAt(bar, 20, row), "104,104,104");
	}
	blocks.clear();
	CPartFileTestAccess::SetStoppedFlag(*file, false);
	// Complete: one uniform green.
	CPartFileTestAccess::SetStatusByte(*file, PS_COMPLETE);
	EXPECT_EQ(PixelAt(Bar(*file, false), middle, row), "0,224,0");
	EXPECT_EQ(PixelAt(Bar(*file, false), 0, row), "0,224,0");
	EXPECT_EQ(PixelAt(Bar(*file, true), middle, 0), "0,150,0");
	CPartFileTestAccess::SetStatusByte(*file, PS_EMPTY);
}

} // namespace
