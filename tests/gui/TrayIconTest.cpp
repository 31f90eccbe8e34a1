// The tray icon: its limit menus, the limits its items set, its rate bar,
// and the main window that never hides for good where no tray host shows
// the icon (bare Xvfb has none).

#include "GuiNode.h"
#include "GuiTestSupport.h"

#include "base/Preferences.h"
#include "gui/TrayIcon.h"
#include "gui/darnoDlg.h"

#include <gtest/gtest.h>

#include <wx/menu.h>

#include <memory>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace tolvo_gui_test;

const wxString FirstRunTitle = wxT("Info");

TEST(TrayIcon, LimitRatesAndTheLimitsOfTheirItems)
{
	const struct {
		uint32_t capacity;
		std::vector<unsigned> rates;
	} cases[] = {
		{0, {100, 80, 60, 40, 20}},
		{7, {10, 8, 6, 4, 2}},
		{10, {10, 8, 6, 4, 2}},
		{52, {50, 40, 30, 20, 10}},
		{1000, {1000, 800, 600, 400, 200}},
	};
	for (const auto& each : cases) {
		EXPECT_EQ(TrayLimitRates(each.capacity), each.rates) << each.capacity;
	}
	unsigned limit = 99;
	bool upload = false;
	ASSERT_TRUE(TrayLimitForMenuId(MP_TRAY_UP_UNLIMITED, 52, 7, limit, upload));
	EXPECT_TRUE(upload);
	EXPECT_EQ(limit, 0u);
	ASSERT_TRUE(TrayLimitForMenuId(MP_TRAY_UP_FIRST + 1, 52, 7, limit, upload));
	EXPECT_EQ(limit, 40u);
	ASSERT_TRUE(TrayLimitForMenuId(MP_TRAY_DOWN_FIRST + 4, 52, 7, limit, upload));
	EXPECT_FALSE(upload);
	EXPECT_EQ(limit, 2u);
	EXPECT_FALSE(TrayLimitForMenuId(MP_TRAY_EXIT, 52, 7, limit, upload));
	EXPECT_FALSE(TrayLimitForMenuId(MP_TRAY_DOWN_FIRST + 5, 52, 7, limit, upload));
}

TEST(TrayIcon, ItsMenuSetsLimitsAndTheWindowStaysWithoutATrayHost)
{
	TempHome home;
	::mkdir(home.ConfigDir().c_str(), 0700);
	WriteFile(home.ConfigDir() + "/tolvo.conf",
		"[Pexil]\nAutoconnect=0\nConfirmExit=0\nEnableTrayIcon=1\nMinToTray=1\nUploadCapacity=52\n"
		"DownloadCapacity=300\nMaxUpload=0\nMaxDownload=0\n");
	DialogAnswers answers;
	answers.SetAnswer(FirstRunTitle, wxID_OK);
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	CVeskTrayIcon* tray = window->GetTrayIcon();
	ASSERT_NE(tray, nullptr);

	Script script;
	script.Add("shown", [&] { return window->IsShownOnScreen(); }, [&] {
		// The menu lists the rates of the capacities; an item's label is
		// never read back, its id says the rate.
		std::unique_ptr<wxMenu> menu(tray->CreatePopupMenu());
		wxMenuItem* item = menu->FindItem(MP_TRAY_UP_FIRST + 1);
		ASSERT_NE(item, nullptr);
		EXPECT_EQ(item->GetItemLabelText(), wxT("40 kB/s"));
		EXPECT_NE(menu->FindItem(MP_TRAY_HIDE), nullptr);
		EXPECT_NE(menu->FindItem(MP_TRAY_CONNECT), nullptr);
		tray->RunMenuCommand(MP_TRAY_DOWN_FIRST);
		EXPECT_EQ(CPreferenceStore::MaxDownload, 300u);
		tray->RunMenuCommand(MP_TRAY_UP_FIRST + 1);
		EXPECT_EQ(CPreferenceStore::MaxUpload, 40u);
		// The limit already set changes nothing.
		EXPECT_FALSE(ApplyTrayLimit(MP_TRAY_UP_FIRST + 1));
		tray->RunMenuCommand(MP_TRAY_UP_UNLIMITED);
		EXPECT_EQ(CPreferenceStore::MaxUpload, 0u);

		// The rate bar: a growing bar keeps the state, a shrinking one
		// starts again; the bar's pixels are black on the right edge.
		tray->SetTrayIconLevel(50, 2, wxT("Tolvo"));
		EXPECT_EQ(tray->GetBarHeight(), 11);
		tray->SetTrayIconLevel(100, 2, wxT("Tolvo"));
		EXPECT_EQ(tray->GetBarHeight(), 22);
		wxBitmap picture;
		picture.CopyFromIcon(tray->GetCurrentIcon());
		EXPECT_EQ(PixelAt(picture, 18, 1), "0,0,0");
		tray->SetTrayIconLevel(0, 0, wxT("Tolvo"));
		EXPECT_EQ(tray->GetBarHeight(), 0);

		// No tray host: hiding into the tray minimises, the window stays.
		ASSERT_FALSE(wxTaskBarIcon::IsAvailable());
		tray->RunMenuCommand(MP_TRAY_HIDE);
		EXPECT_TRUE(window->IsShown());
		window->DoIconize(false);
		EXPECT_TRUE(window->IsShown());
		window->Close(true);
	});
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

} // namespace
