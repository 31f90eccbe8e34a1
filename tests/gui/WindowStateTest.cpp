// The main window's maximised and iconised states under a window manager:
// a maximised window is stored as such and opens maximised at the next
// start; an iconised window at exit leaves the stored geometry as it was.

#include "GuiNode.h"
#include "GuiTestSupport.h"
#include "WindowManager.h"

#include "gui/darnoDlg.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>

namespace {

using namespace tolvo_gui_test;

// The value of one key of the stored geometry, as written ("" when absent).
std::string StoredValue(const std::string& config, const std::string& key)
{
	const size_t at = config.find("\n" + key + "=");
	if (at == std::string::npos) {
		return std::string();
	}
	const size_t start = at + key.size() + 2;
	return config.substr(start, config.find('\n', start) - start);
}

// Runs one start of the program: steps get the window once it is shown,
// the last step closes it.
template <typename Steps>
void RunOnce(Steps steps)
{
	GuiNode node;
	ASSERT_TRUE(node.Start());
	CdarnoDlg* window = node.Window();
	ASSERT_NE(window, nullptr);
	Script script;
	script.Add("window on screen", [&] { return window->IsShownOnScreen(); }, [] {});
	steps(script, window);
	EXPECT_TRUE(script.Run());
	EXPECT_EQ(node.Exit(), 0);
}

TEST(WindowState, AMaximisedWindowIsStoredAndOpensMaximisedAndAnIconisedOneKeepsTheStoredGeometry)
{
	TempHome home;
	WindowManager manager(home.Path() + "/openbox.log");
	TOLVO_NEED_WINDOW_MANAGER(manager);
	DialogAnswers answers;
	answers.SetAnswer(wxT("Info"), wxID_OK);
	::mkdir(home.ConfigDir().c_str(), 0700);
	const std::string configPath = home.ConfigDir() + "/tolvo.conf";
	WriteFile(configPath,
		"[Ostrel_Preferences]\nMAIN_X_POS=40\nMAIN_Y_POS=30\nMAIN_X_SIZE=700\nMAIN_Y_SIZE=500\nMaximized=0\n");

	// Maximised by the user, then closed.
	RunOnce([](Script& script, CdarnoDlg* window) {
		script.Add("not maximised at first", [=] {
			EXPECT_FALSE(window->IsMaximized());
			window->Maximize(true);
		});
		script.Add("maximised", [=] { return window->IsMaximized(); }, [=] { window->Close(true); });
	});
	std::string config = ReadFile(configPath);
	EXPECT_EQ(StoredValue(config, "Maximized"), "1") << config;

	// Opens maximised; restored by the user, then closed.
	RunOnce([](Script& script, CdarnoDlg* window) {
		script.Add("opens maximised", [=] { return window->IsMaximized(); }, [=] { window->Maximize(false); });
		script.Add("restored", [=] { return !window->IsMaximized(); }, [=] { window->Close(true); });
	});
	config = ReadFile(configPath);
	EXPECT_EQ(StoredValue(config, "Maximized"), "0") << config;

	// Opens as it was left; resized, iconised and closed while iconised:
	// the stored geometry stays that of the last visible window.
	const std::string before = config;
	RunOnce([&configPath](Script& script, CdarnoDlg* window) {
		const wxSize target(600, 450);
		script.Add("resize", [=] {
			EXPECT_FALSE(window->IsMaximized());
			window->SetSize(target);
		});
		// A configure the window manager sent before may still undo the
		// request: it is made again until the window has the size.
		script.Add("resized", [=] {
			if (window->GetSize() == target) {
				return true;
			}
			window->SetSize(target);
			return false;
		}, [=] {
			EXPECT_NE(StoredValue(ReadFile(configPath), "MAIN_X_SIZE"), "600");
			window->Iconize(true);
		});
		script.Add("iconised", [=] { return window->IsIconized(); }, [=] { window->Close(true); });
	});
	config = ReadFile(configPath);
	for (const char* key : {"MAIN_X_POS", "MAIN_Y_POS", "MAIN_X_SIZE", "MAIN_Y_SIZE", "Maximized"}) {
		EXPECT_EQ(StoredValue(config, key), StoredValue(before, key)) << key << "\n" << config;
	}
	EXPECT_NE(StoredValue(config, "SRV_SPLITTER_POS"), "");
}

} // namespace
