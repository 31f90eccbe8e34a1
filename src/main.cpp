// The program. Where a display is available (DISPLAY or WAYLAND_DISPLAY is
// set) it opens the main window (gui/GuiApp.h). Otherwise it runs headless:
// a console application of the toolkit that runs the core application
// object with a console event loop. The choice is made before the toolkit's
// GUI is initialised, because a GUI start that fails cannot fall back.

#include "app/App.h"
#include "app/ToolkitAppShell.h"
#include "base/Logger.h"
#include "gui/GuiApp.h"

#include <wx/app.h>

#include <cstdlib>

namespace {

// The headless program: the core in a console application of the toolkit.
typedef CToolkitAppShell<wxAppConsole, CdarnoApp> CdarnoConsoleApp;

// True when the environment names a display the GUI can open.
bool IsDisplayAvailable()
{
	for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
		const char* value = std::getenv(name);
		if (value && *value) {
			return true;
		}
	}
	return false;
}

} // namespace

int main(int argc, char** argv)
{
	if (IsDisplayAvailable()) {
		return RunGuiProgram(argc, argv);
	}
	// Kept until the log file opens, then written into it.
	AddLogLineN(wxT("No display available (neither DISPLAY nor WAYLAND_DISPLAY is set): running without a window."));

	return RunInToolkitAppShell<CdarnoConsoleApp>(argc, argv, CoreDeletion::WithToolkitApp);
}
