// The embedded pictures: every slot of the six providers with its size and
// transparency, the storage rules (exact mask colours, raw pixels used in
// place, a fresh bitmap per call), the stated colours and quarters of the
// status marks; then the main window's two image lists and its tool bar,
// with the embedded art and with a skin archive that the test builds.

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "base/Preferences.h"
#include "gui/GuiApp.h"
#include "gui/darnoDlg.h"
#include "gui/layouts/Images.h"

#include <gtest/gtest.h>

#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/stopwatch.h>
#include <wx/toolbar.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

using Provider = wxBitmap (*)(int);

struct Slot {
	const char* provider;
	Provider get;
	PictureSet set;
	int index;
	int width;
	int height;
	// false: no pixel may be transparent; true: the ground is transparent
	// (at least one pixel is).
	bool transparent;
};

std::vector<Slot> AllSlots()
{
	std::vector<Slot> slots;
	for (int i = 0; i <= 26; ++i) {
		slots.push_back({"ClientState", ClientStateBitmap, PictureSet::ClientState, i, 16, 16, true});
	}
	for (int i = 0; i <= 3; ++i) {
		slots.push_back({"TransferArrow", TransferArrowBitmap, PictureSet::TransferArrow, i, 16, 16, true});
	}
	for (int i = 0; i <= 6; ++i) {
		slots.push_back({"ConnectionStatus", ConnectionStatusBitmap, PictureSet::ConnectionStatus, i, 16, 16, true});
	}
	for (int i = 0; i <= 26; ++i) {
		const bool triangle = i == 8 || i == 9;
		slots.push_back({"ListIcon", ListIconBitmap, PictureSet::ListIcon, i, triangle ? 13 : 16, triangle ? 7 : 16,
			i != 0});
	}
	for (int i = 0; i <= 2; ++i) {
		slots.push_back({"ConnectButton", ConnectButtonBitmap, PictureSet::ConnectButton, i, 32, 32, true});
	}
	const struct {
		int id;
		int width;
		int height;
	} panel[] = {{3, 16, 16}, {4, 16, 16}, {5, 16, 16}, {10, 16, 16}, {11, 16, 16}, {13, 16, 16}, {14, 16, 16},
		{15, 16, 16}, {17, 18, 19}, {18, 22, 20}, {20, 32, 32}, {21, 32, 32}, {22, 32, 32}, {23, 32, 32}, {24, 32, 32},
		{25, 32, 32}, {26, 32, 32}, {28, 16, 16}, {29, 32, 32}, {30, 16, 16}, {31, 15, 15}, {32, 32, 32},
		{33, 32, 32}};
	for (const auto& p : panel) {
		slots.push_back({"PanelIcon", PanelIconBitmap, PictureSet::PanelIcon, p.id, p.width, p.height, p.id != 31});
	}
	return slots;
}

int TransparentCount(const wxImage& image)
{
	int count = 0;
	for (int y = 0; y < image.GetHeight(); ++y) {
		for (int x = 0; x < image.GetWidth(); ++x) {
			count += (image.HasMask() || image.HasAlpha()) && image.IsTransparent(x, y) ? 1 : 0;
		}
	}
	return count;
}

std::string Rgb(const wxImage& image, int x, int y)
{
	return std::to_string(image.GetRed(x, y)) + "," + std::to_string(image.GetGreen(x, y)) + ","
		+ std::to_string(image.GetBlue(x, y));
}

// The colours a picture shows, as "r,g,b" per pixel ("-" transparent).
std::vector<std::string> Pixels(const wxBitmap& bitmap)
{
	const wxImage image = bitmap.ConvertToImage();
	std::vector<std::string> out;
	for (int y = 0; y < image.GetHeight(); ++y) {
		for (int x = 0; x < image.GetWidth(); ++x) {
			const bool clear = (image.HasMask() || image.HasAlpha()) && image.IsTransparent(x, y);
			out.push_back(clear ? std::string("-") : Rgb(image, x, y));
		}
	}
	return out;
}

// A stated colour by its hue, as the user tells it.
char Hue(const wxImage& image, int x, int y)
{
	const int r = image.GetRed(x, y);
	const int g = image.GetGreen(x, y);
	const int b = image.GetBlue(x, y);
	if (r > 150 && g > 130 && b < 100) {
		return 'Y';
	}
	if (r > 150 && g < 100 && b < 100) {
		return 'R';
	}
	if (g > r + 40 && g > b + 20) {
		return 'G';
	}
	return '?';
}

// Every slot of the six providers: a valid bitmap of its size; its ground
// transparent, or no pixel transparent for the two opaque pictures (the
// black category sample and the status-text button's picture).
TEST(Images, EverySlotHasAPictureOfItsSizeAndTransparency)
{
	for (const Slot& slot : AllSlots()) {
		SCOPED_TRACE(std::string(slot.provider) + " " + std::to_string(slot.index));
		const wxBitmap bitmap = slot.get(slot.index);
		ASSERT_TRUE(bitmap.IsOk());
		EXPECT_EQ(bitmap.GetWidth(), slot.width);
		EXPECT_EQ(bitmap.GetHeight(), slot.height);
		const wxImage image = bitmap.ConvertToImage();
		const int clear = TransparentCount(image);
		if (slot.transparent) {
			EXPECT_GT(clear, 0);
			// Something is drawn: at least a fifth of the square is opaque,
			// the small corner marks a twentieth.
			EXPECT_GT(slot.width * slot.height - clear, slot.width * slot.height / 20);
		} else {
			EXPECT_EQ(clear, 0);
		}
		// Each slot has its own stored picture (shared arrays aside).
		EXPECT_NE(FindStoredPicture(slot.set, slot.index), nullptr);
	}
	// The category sample is a black square.
	const wxImage black = ListIconBitmap(0).ConvertToImage();
	for (int y = 0; y < 16; ++y) {
		for (int x = 0; x < 16; ++x) {
			ASSERT_EQ(Rgb(black, x, y), "0,0,0") << x << "," << y;
		}
	}
	// The pictures other classes own.
	EXPECT_EQ(MainWindowIconBitmap().GetWidth(), 32);
	EXPECT_EQ(ChatTabIconBitmap().GetWidth(), 16);
	EXPECT_EQ(ChatTabIconBitmap().GetHeight(), 16);
	for (int i = 0; i < 4; ++i) {
		EXPECT_EQ(SortArrowBitmap(i).GetWidth(), 16);
		EXPECT_EQ(SortArrowBitmap(i).GetHeight(), 16);
	}
	// No two pictures of a provider's slots look alike, apart from the
	// pictures that are one array for two providers.
	std::set<std::vector<std::string>> seen;
	int distinct = 0;
	int total = 0;
	for (const Slot& slot : AllSlots()) {
		if (slot.set == PictureSet::PanelIcon && (slot.index == 3 || slot.index == 5 || slot.index == 14)) {
			continue;
		}
		++total;
		distinct += seen.insert(Pixels(slot.get(slot.index))).second ? 1 : 0;
	}
	EXPECT_EQ(distinct, total);
}

TEST(Images, UnknownAndNegativeIndicesGiveTheNullBitmap)
{
	const struct {
		Provider get;
		std::vector<int> indices;
	} cases[] = {
		{ClientStateBitmap, {27, 28, 100, -1, -27, INT_MIN, INT_MAX}},
		{TransferArrowBitmap, {4, 5, -1, INT_MIN}},
		{ConnectionStatusBitmap, {7, 8, -1, -7, INT_MIN}},
		{ListIconBitmap, {27, 28, -1, INT_MIN, INT_MAX}},
		{ConnectButtonBitmap, {3, 4, -1, INT_MIN}},
		{PanelIconBitmap, {0, 1, 2, 6, 7, 8, 9, 12, 16, 19, 27, 34, 35, 100, -1, -3, INT_MIN, INT_MAX}},
		{SortArrowBitmap, {4, -1}},
	};
	for (const auto& each : cases) {
		for (int index : each.indices) {
			SCOPED_TRACE(index);
			EXPECT_FALSE(each.get(index).IsOk());
		}
	}
}

// Raw pixels: wrapped in place, transparent exactly where a pixel equals
// the slot's mask colour, every other pixel opaque however close it comes.
TEST(Images, RawPicturesAreTransparentOnlyWhereTheyMatchTheirMaskColourExactly)
{
	int raw = 0;
	for (const Slot& slot : AllSlots()) {
		SCOPED_TRACE(std::string(slot.provider) + " " + std::to_string(slot.index));
		const StoredPicture* stored = FindStoredPicture(slot.set, slot.index);
		ASSERT_NE(stored, nullptr);
		ASSERT_TRUE((stored->pixels == nullptr) != (stored->xpm == nullptr));
		if (!stored->pixels) {
			continue;
		}
		++raw;
		const bool light = slot.set == PictureSet::ListIcon
			&& (slot.index == 1 || slot.index == 2 || (slot.index >= 22 && slot.index <= 26));
		const std::string mask = std::to_string(stored->mask[0]) + "," + std::to_string(stored->mask[1]) + ","
			+ std::to_string(stored->mask[2]);
		EXPECT_EQ(mask, light ? "220,218,213" : "212,208,200");
		EXPECT_EQ(stored->width, slot.width);
		EXPECT_EQ(stored->height, slot.height);

		const wxImage wrapped = WrapRawPicture(*stored);
		EXPECT_EQ(wrapped.GetData(), stored->pixels);
		const wxImage built = slot.get(slot.index).ConvertToImage();
		for (int y = 0; y < slot.height; ++y) {
			for (int x = 0; x < slot.width; ++x) {
				const unsigned char* p = stored->pixels + 3 * (y * slot.width + x);
				const bool isMask = std::memcmp(p, stored->mask, 3) == 0;
				ASSERT_EQ(built.HasMask() && built.IsTransparent(x, y), isMask) << x << "," << y;
				if (!isMask) {
					ASSERT_EQ(Rgb(built, x, y),
						std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]));
				}
			}
		}
	}
	EXPECT_GT(raw, 50);

	// A picture with pixels one step off the mask colour in each channel.
	static const unsigned char pixels[] = {212, 208, 200, 213, 208, 200, 212, 207, 200, 212, 208, 201, 211, 209,
		199, 212, 208, 200};
	const StoredPicture near = {0, 3, 2, pixels, nullptr, {212, 208, 200}};
	const wxImage image = BuildStoredPicture(near).ConvertToImage();
	EXPECT_TRUE(image.IsTransparent(0, 0));
	EXPECT_FALSE(image.IsTransparent(1, 0));
	EXPECT_FALSE(image.IsTransparent(2, 0));
	EXPECT_FALSE(image.IsTransparent(0, 1));
	EXPECT_FALSE(image.IsTransparent(1, 1));
	EXPECT_TRUE(image.IsTransparent(2, 1));
	EXPECT_EQ(Rgb(image, 1, 0), "213,208,200");
	// Building did not write to the array.
	EXPECT_EQ(pixels[3], 213);

	// Two providers, one array.
	EXPECT_EQ(FindStoredPicture(PictureSet::ClientState, 11)->pixels,
		FindStoredPicture(PictureSet::PanelIcon, 14)->pixels);
	EXPECT_EQ(FindStoredPicture(PictureSet::ClientState, 25)->pixels,
		FindStoredPicture(PictureSet::PanelIcon, 3)->pixels);
	// The status area's first arrow picture is the "no transfer" one.
	EXPECT_EQ(Pixels(PanelIconBitmap(5)), Pixels(TransferArrowBitmap(0)));
}

// Every call gives a bitmap of its own: drawing on one leaves the next.
TEST(Images, EveryCallBuildsAFreshBitmap)
{
	for (Provider get : {ClientStateBitmap, ListIconBitmap, PanelIconBitmap}) {
		const int index = get == PanelIconBitmap ? 20 : 0;
		wxBitmap first = get(index);
		const wxBitmap second = get(index);
		EXPECT_FALSE(first.IsSameAs(second));
		const std::vector<std::string> before = Pixels(second);
		{
			wxMemoryDC dc(first);
			dc.SetBrush(*wxBLUE_BRUSH);
			dc.SetPen(*wxBLUE_PEN);
			dc.DrawRectangle(0, 0, first.GetWidth(), first.GetHeight());
		}
		EXPECT_EQ(Pixels(second), before);
		EXPECT_EQ(Pixels(get(index)), before);
		EXPECT_NE(Pixels(first), before);
	}
}

// The status marks: the arrows green while their direction transfers, red
// otherwise; the connection marks in their colours, each kind one shape in
// its own quarter, so that a new mark covers the old one exactly.
TEST(Images, StatusMarksShowTheStatedColoursInTheirQuarters)
{
	for (int i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		const wxImage arrows = TransferArrowBitmap(i).ConvertToImage();
		// Download arrow in the lower left, upload arrow in the upper right.
		EXPECT_EQ(Hue(arrows, 3, 12), (i & 1) ? 'G' : 'R');
		EXPECT_EQ(Hue(arrows, 12, 3), (i & 2) ? 'G' : 'R');
		EXPECT_TRUE(arrows.IsTransparent(0, 0));
		EXPECT_TRUE(arrows.IsTransparent(15, 15));
	}
	const char colours[] = {'R', 'Y', 'Y', 'G', 'R', 'Y', 'G'};
	std::vector<std::vector<bool>> shapes(7);
	for (int i = 0; i < 7; ++i) {
		SCOPED_TRACE(i);
		const wxImage mark = ConnectionStatusBitmap(i).ConvertToImage();
		ASSERT_TRUE(mark.HasMask());
		const bool ed2k = i < 4;
		EXPECT_EQ(ed2k ? Hue(mark, 3, 12) : Hue(mark, 12, 3), colours[i]);
		for (int y = 0; y < 16; ++y) {
			for (int x = 0; x < 16; ++x) {
				const bool opaque = !mark.IsTransparent(x, y);
				shapes[i].push_back(opaque);
				if (opaque) {
					EXPECT_TRUE(ed2k ? (x < 8 && y >= 8) : (x >= 8 && y < 8)) << x << "," << y;
				}
			}
		}
	}
	for (int i = 1; i < 4; ++i) {
		EXPECT_EQ(shapes[i], shapes[0]) << i;
	}
	EXPECT_EQ(shapes[5], shapes[4]);
	EXPECT_EQ(shapes[6], shapes[4]);
	// The two states of one colour differ in their drawing.
	EXPECT_NE(Pixels(ConnectionStatusBitmap(1)), Pixels(ConnectionStatusBitmap(2)));

	// A mark drawn over the connection ground covers its quarter only.
	wxBitmap ground = PanelIconBitmap(13);
	const std::vector<std::string> plain = Pixels(ground);
	{
		wxMemoryDC dc(ground);
		dc.DrawBitmap(ConnectionStatusBitmap(6), 0, 0, true);
	}
	const std::vector<std::string> marked = Pixels(ground);
	for (int y = 0; y < 16; ++y) {
		for (int x = 0; x < 16; ++x) {
			if (!(x >= 8 && y < 8)) {
				EXPECT_EQ(marked[y * 16 + x], plain[y * 16 + x]) << x << "," << y;
			}
		}
	}
	EXPECT_NE(marked, plain);
}

// The XPM pictures keep their stated colour counts: the chat icon 59, the
// connecting tool picture 4 with a transparent ground; the sort marks are
// hollow triangles of grey and white only.
TEST(Images, XpmPicturesKeepTheirStatedColourCounts)
{
	const StoredPicture* chat = FindStoredPicture(PictureSet::ChatTab, 0);
	ASSERT_NE(chat, nullptr);
	ASSERT_NE(chat->xpm, nullptr);
	EXPECT_STREQ(chat->xpm[0], "16 16 59 1");
	const StoredPicture* connecting = FindStoredPicture(PictureSet::ConnectButton, 2);
	ASSERT_NE(connecting->xpm, nullptr);
	EXPECT_STREQ(connecting->xpm[0], "32 32 4 1");
	EXPECT_GT(TransparentCount(ConnectButtonBitmap(2).ConvertToImage()), 0);
	const StoredPicture* black = FindStoredPicture(PictureSet::ListIcon, 0);
	ASSERT_NE(black->xpm, nullptr);
	EXPECT_STREQ(black->xpm[0], "16 16 1 1");
	for (int i = 0; i < 4; ++i) {
		SCOPED_TRACE(i);
		std::set<std::string> colours;
		for (const std::string& pixel : Pixels(SortArrowBitmap(i))) {
			colours.insert(pixel);
		}
		EXPECT_EQ(colours, (std::set<std::string>{"-", "128,128,128", "255,255,255"}));
	}
	// Up and down, single and double, all differ.
	std::set<std::vector<std::string>> arrows;
	for (int i = 0; i < 4; ++i) {
		arrows.insert(Pixels(SortArrowBitmap(i)));
	}
	EXPECT_EQ(arrows.size(), 4u);
}

// ---- the main window

const wxString FirstRunTitle = wxT("Info");

// A window wide enough for every tool of the tool bar.
const std::string WideWindow
	= "[Ostrel_Preferences]\nMAIN_X_POS=0\nMAIN_Y_POS=0\nMAIN_X_SIZE=1240\nMAIN_Y_SIZE=700\nMaximized=0\n";

const char* const ClientNames[27] = {"Transfer", "Connecting", "OnQueue", "A4AFNoNeededPartsQueueFull",
	"StatusUnknown", "ExtendedProtocol", "SecIdent", "BadGuy", "CreditsGrey", "CreditsYellow", "Upload", "Friend",
	"Pexil", "MLDrive", "Donkey", "Tolvo", "Lantern", "Sharrow", "Fendo", "Unknown", "InvalidRatingOnFile",
	"PoorRatingOnFile", "FairRatingOnFile", "GoodRatingOnFile", "ExcellentRatingOnFile", "CommentOnly",
	"Encrypted"};

struct ToolPicture {
	const char* name;
	Provider get;
	int index;
};
const ToolPicture ToolPictures[13] = {{"Connect", ConnectButtonBitmap, 0}, {"Disconnect", ConnectButtonBitmap, 1},
	{"Connecting", ConnectButtonBitmap, 2}, {"Network", PanelIconBitmap, 20}, {"Transfers", PanelIconBitmap, 21},
	{"Search", PanelIconBitmap, 22}, {"Shared", PanelIconBitmap, 23}, {"Messages", PanelIconBitmap, 24},
	{"Stats", PanelIconBitmap, 25}, {"Prefs", PanelIconBitmap, 26}, {"Import", PanelIconBitmap, 32},
	{"About", PanelIconBitmap, 29}, {"Blink", PanelIconBitmap, 33}};

// Whether the shot shows the picture somewhere at 1:1: every opaque pixel
// of the picture in place.
bool ShotShows(const wxImage& shot, const wxImage& picture)
{
	const int w = picture.GetWidth();
	const int h = picture.GetHeight();
	const bool masked = picture.HasMask() || picture.HasAlpha();
	std::vector<int> opaque;
	for (int y = 0; y < h; ++y) {
		for (int x = 0; x < w; ++x) {
			if (!masked || !picture.IsTransparent(x, y)) {
				opaque.push_back(y * w + x);
			}
		}
	}
	const unsigned char* want = picture.GetData();
	const unsigned char* have = shot.GetData();
	const int sw = shot.GetWidth();
	for (int oy = 0; oy + h <= shot.GetHeight(); ++oy) {
		for (int ox = 0; ox + w <= sw; ++ox) {
			bool all = true;
			for (int p : opaque) {
				const unsigned char* a = have + 3 * ((oy + p / w) * sw + ox + p % w);
				const unsigned char* b = want + 3 * p;
				if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) {
					all = false;
					break;
				}
			}
			if (all) {
				return true;
			}
		}
	}
	return false;
}

// True at most every 250 ms: a step that waits for the screen reads it at
// that pace, so that slow captures do not take every turn of the event
// loop from the window's drawing.
class Pace {
public:
	bool Now()
	{
		if (m_started && m_watch.Time() < 250) {
			return false;
		}
		m_started = true;
		m_watch.Start();
		return true;
	}

private:
	wxStopWatch m_watch;
	bool m_started = false;
};

// The tool bar's part of a screenshot of the window.
wxImage ToolBarShot(CdarnoDlg* window)
{
	const wxBitmap shot = TakeScreenshot(window);
	const wxRect frame = window->GetScreenRect();
	wxRect bar = window->GetToolBar()->GetScreenRect();
	bar.Offset(-frame.x, -frame.y);
	bar.Intersect(wxRect(0, 0, shot.GetWidth(), shot.GetHeight()));
	return shot.GetSubBitmap(bar).ConvertToImage();
}

// Without a skin the small list holds the 27 client pictures in the order
// of their indices, the large list the 13 tool pictures in the tool bar's
// order, and the tool bar shows them.
TEST(Images, TheMainWindowsListsAndToolBarHoldTheEmbeddedPicturesInOrder)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf", WideWindow);
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);

	wxImageList& small = window->GetSmallImages();
	ASSERT_EQ(small.GetImageCount(), 27);
	for (int i = 0; i < 27; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(Pixels(small.GetBitmap(i)), Pixels(ClientStateBitmap(i)));
	}
	wxImageList& large = window->GetLargeImages();
	ASSERT_EQ(large.GetImageCount(), 13);
	for (int i = 0; i < 13; ++i) {
		SCOPED_TRACE(ToolPictures[i].name);
		EXPECT_EQ(Pixels(large.GetBitmap(i)), Pixels(ToolPictures[i].get(ToolPictures[i].index)));
	}
	// The tools carry their pictures.
	wxToolBar* bar = window->GetToolBar();
	const struct {
		int id;
		int image;
	} tools[] = {{ID_BUTTON_NETWORKS, TOOLBAR_IMAGE_NETWORK}, {ID_BUTTON_SEARCH, TOOLBAR_IMAGE_SEARCH},
		{ID_BUTTON_TRANSFER, TOOLBAR_IMAGE_TRANSFERS}, {ID_BUTTON_SHARED, TOOLBAR_IMAGE_SHARED},
		{ID_BUTTON_MESSAGES, TOOLBAR_IMAGE_MESSAGES}, {ID_BUTTON_STATISTICS, TOOLBAR_IMAGE_STATS},
		{ID_BUTTON_PREFERENCES, TOOLBAR_IMAGE_PREFS}, {ID_BUTTON_IMPORT, TOOLBAR_IMAGE_IMPORT},
		{ID_BUTTON_ABOUT, TOOLBAR_IMAGE_ABOUT}};
	for (const auto& tool : tools) {
		SCOPED_TRACE(tool.id);
		ASSERT_NE(bar->FindById(tool.id), nullptr);
		EXPECT_EQ(Pixels(bar->FindById(tool.id)->GetNormalBitmap()), Pixels(large.GetBitmap(tool.image)));
	}
	// A rebuilt tool bar fills the large list anew, still 13.
	window->BuildToolBar(false);
	EXPECT_EQ(large.GetImageCount(), 13);
	EXPECT_EQ(Pixels(large.GetBitmap(TOOLBAR_IMAGE_BLINK)), Pixels(PanelIconBitmap(33)));

	Script script;
	Pace pace;
	script.Add("tool bar on screen", [&] {
		if (!window->IsShownOnScreen() || !pace.Now()) {
			return false;
		}
		return ShotShows(ToolBarShot(window), PanelIconBitmap(22).ConvertToImage());
	}, [&] {
		const wxImage shot = ToolBarShot(window);
		SaveScreenshot(wxBitmap(shot), "toolbar");
		// The enabled panel tools show their pictures as drawn.
		for (int image : {TOOLBAR_IMAGE_NETWORK, TOOLBAR_IMAGE_SEARCH, TOOLBAR_IMAGE_SHARED, TOOLBAR_IMAGE_MESSAGES,
				 TOOLBAR_IMAGE_STATS, TOOLBAR_IMAGE_ABOUT}) {
			EXPECT_TRUE(ShotShows(shot, large.GetBitmap(image).ConvertToImage())) << image;
		}
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// A PNG entry of one flat colour.
std::string FlatPng(int width, int height, unsigned char r, unsigned char g, unsigned char b)
{
	wxImage image(width, height);
	image.SetRGB(wxRect(0, 0, width, height), r, g, b);
	wxMemoryOutputStream out;
	EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
	std::string bytes(out.GetLength(), '\0');
	out.CopyTo(&bytes[0], bytes.size());
	return bytes;
}

void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries)
{
	wxFFileOutputStream file(wxString::FromUTF8(path.c_str()));
	ASSERT_TRUE(file.IsOk());
	wxZipOutputStream zip(file);
	for (const auto& entry : entries) {
		ASSERT_TRUE(zip.PutNextEntry(wxString::FromUTF8(entry.first.c_str())));
		zip.Write(entry.second.data(), entry.second.size());
	}
	ASSERT_TRUE(zip.Close());
}

std::string FirstPixel(const wxBitmap& bitmap)
{
	return Rgb(bitmap.ConvertToImage(), bitmap.GetWidth() / 2, bitmap.GetHeight() / 2);
}

// A skin archive in the user's "skins" folder replaces the pictures of the
// names it holds, in the running window and on its tool bar; a damaged
// entry, a missing entry and a picture of another size are handled; a
// skin set back to "- default -" brings the embedded pictures back at the
// next rebuild of the tool bar.
TEST(Images, ASkinArchiveReplacesTheRegisteredPicturesOfItsNames)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	::mkdir((home.ConfigDir() + "/skins").c_str(), 0700);
	WriteZip(home.ConfigDir() + "/skins/flat.zip",
		{{"Client_Transfer.png", FlatPng(16, 16, 10, 200, 250)},
			{"Client_Friend.png", "this is no picture"},
			{"Toolbar_Search.png", FlatPng(32, 32, 250, 10, 200)},
			// A later entry of one name counts.
			{"Toolbar_Search.png", FlatPng(32, 32, 240, 20, 190)},
			// Another size is scaled to the list's size.
			{"Toolbar_About.png", FlatPng(48, 40, 20, 240, 20)},
			{"Client_Encrypted.png", FlatPng(8, 8, 250, 250, 10)},
			{"readme.txt", "not a picture of any name"}});
	WriteFile(home.ConfigDir() + "/tolvo.conf", WideWindow + "[SkinGUIOptions]\nSkin=User:flat.zip\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	EXPECT_EQ(CPreferenceStore::Skin, wxT("User:flat.zip"));

	wxImageList& small = window->GetSmallImages();
	wxImageList& large = window->GetLargeImages();
	ASSERT_EQ(small.GetImageCount(), 27);
	ASSERT_EQ(large.GetImageCount(), 13);
	for (int i = 0; i < 27; ++i) {
		SCOPED_TRACE(ClientNames[i]);
		int w = 0;
		int h = 0;
		small.GetSize(i, w, h);
		EXPECT_EQ(w, 16);
		EXPECT_EQ(h, 16);
		if (i == 0) {
			EXPECT_EQ(FirstPixel(small.GetBitmap(i)), "10,200,250");
		} else if (i == 26) {
			EXPECT_EQ(FirstPixel(small.GetBitmap(i)), "250,250,10");
		} else {
			EXPECT_EQ(Pixels(small.GetBitmap(i)), Pixels(ClientStateBitmap(i)));
		}
	}
	for (int i = 0; i < 13; ++i) {
		SCOPED_TRACE(ToolPictures[i].name);
		if (i == TOOLBAR_IMAGE_SEARCH) {
			EXPECT_EQ(FirstPixel(large.GetBitmap(i)), "240,20,190");
		} else if (i == TOOLBAR_IMAGE_ABOUT) {
			EXPECT_EQ(large.GetBitmap(i).GetWidth(), 32);
			EXPECT_EQ(FirstPixel(large.GetBitmap(i)), "20,240,20");
		} else {
			EXPECT_EQ(Pixels(large.GetBitmap(i)), Pixels(ToolPictures[i].get(ToolPictures[i].index)));
		}
	}
	const std::string log = ReadFile(home.ConfigDir() + "/logfile");
	EXPECT_NE(log.find("Warning: Error loading icon for Client_Friend"), std::string::npos);
	EXPECT_NE(log.find("Warning: Can't load icon for Client_Connecting"), std::string::npos);
	EXPECT_NE(log.find("Warning: Can't load icon for Toolbar_Connect"), std::string::npos);
	EXPECT_EQ(log.find("Warning: Can't load icon for Toolbar_Search"), std::string::npos);

	wxToolBar* bar = window->GetToolBar();
	Script script;
	Pace pace;
	script.Add("the skin's search picture on the tool bar", [&] {
		if (!window->IsShownOnScreen() || !pace.Now()) {
			return false;
		}
		return ShotShows(ToolBarShot(window), large.GetBitmap(TOOLBAR_IMAGE_SEARCH).ConvertToImage());
	}, [&] {
		SaveScreenshot(wxBitmap(ToolBarShot(window)), "toolbar-skin");
		EXPECT_EQ(FirstPixel(bar->FindById(ID_BUTTON_SEARCH)->GetNormalBitmap()), "240,20,190");
		EXPECT_TRUE(ShotShows(ToolBarShot(window), large.GetBitmap(TOOLBAR_IMAGE_ABOUT).ConvertToImage()));
		// Back to the embedded pictures at the next rebuild. (The display
		// is not read again: after a screen capture the display of these
		// machines shows no later drawing of the window.)
		CPreferenceStore::Skin = _("- default -");
		window->BuildToolBar(false);
		EXPECT_EQ(Pixels(large.GetBitmap(TOOLBAR_IMAGE_SEARCH)), Pixels(PanelIconBitmap(22)));
		EXPECT_EQ(Pixels(bar->FindById(ID_BUTTON_SEARCH)->GetNormalBitmap()), Pixels(PanelIconBitmap(22)));
		EXPECT_EQ(Pixels(bar->FindById(ID_BUTTON_ABOUT)->GetNormalBitmap()), Pixels(PanelIconBitmap(29)));
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

// A skin that names no file is logged, and one that is no archive gives no
// picture: the embedded pictures stay.
TEST(Images, AMissingOrDamagedSkinLeavesTheEmbeddedPictures)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	::mkdir((home.ConfigDir() + "/skins").c_str(), 0700);
	WriteFile(home.ConfigDir() + "/skins/broken.zip", "PK this is not an archive");
	WriteFile(home.ConfigDir() + "/tolvo.conf", "[SkinGUIOptions]\nSkin=User:gone.zip\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	const std::string path = home.ConfigDir() + "/skins/gone.zip";
	EXPECT_NE(ReadFile(home.ConfigDir() + "/logfile").find("Skin directory '" + path + "' does not exist"),
		std::string::npos);
	for (int i = 0; i < 27; ++i) {
		EXPECT_EQ(Pixels(window->GetSmallImages().GetBitmap(i)), Pixels(ClientStateBitmap(i))) << i;
	}
	// A file that is no archive: no picture of it, the embedded ones stay,
	// and no toolkit message box asks anyone.
	CPreferenceStore::Skin = wxT("User:broken.zip");
	window->BuildToolBar(false);
	EXPECT_EQ(window->GetLargeImages().GetImageCount(), 13);
	for (int i = 0; i < 13; ++i) {
		EXPECT_EQ(Pixels(window->GetLargeImages().GetBitmap(i)), Pixels(ToolPictures[i].get(ToolPictures[i].index)))
			<< i;
	}
	EXPECT_NE(ReadFile(home.ConfigDir() + "/logfile").find("Warning: Can't load icon for Toolbar_Blink"),
		std::string::npos);
	Script script;
	script.Add("close", [&] { window->Close(true); });
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
	EXPECT_EQ(answers.Titles().size(), 1u);
}

} // namespace
