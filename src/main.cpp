// The program. Where a display is available (DISPLAY or WAYLAND_DISPLAY is
// set) it opens the main window (gui/GuiApp.h). Otherwise it runs headless:
// a console application of the toolkit that runs the core application
// object with a console event loop. The choice is made before the toolkit's
// GUI is initialised, because a GUI start that fails cannot fall back.

#include "app/App.h"
#include "base/FilePath.h"
#include "base/Logger.h"
#include "gui/GuiApp.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

#include <cstdlib>
#include <memory>

namespace {

class CdarnoConsoleApp : public wxAppConsole {
public:
	bool OnInit() override
	{
		// A crash (segmentation fault, bus error, illegal instruction,
		// arithmetic fault) prints the crash report with its backtrace.
		wxHandleFatalExceptions(true);
		// The core parses the command line itself; the toolkit's own
		// parser (wxAppConsole::OnInit) would refuse its options.
		m_core.reset(new CdarnoApp());
		if (!m_core->OnInit(argc, argv)) {
			m_exitCode = m_core->GetStartupExitCode();
			return false;
		}
		if (!m_core->StartCoreTimer()) {
			m_exitCode = 1;
			return false;
		}
		return true;
	}

	int OnExit() override
	{
		if (m_core) {
			m_core->OnExit();
		}
		return wxAppConsole::OnExit();
	}

	void OnFatalException() override
	{
		if (m_core) {
			m_core->OnFatalException();
		}
	}

	void OnUnhandledException() override
	{
		if (m_core) {
			m_core->OnUnhandledException();
		} else {
			wxAppConsole::OnUnhandledException();
		}
	}

	int GetStartupExitCode() const { return m_exitCode; }

private:
	std::unique_ptr<CdarnoApp> m_core;
	int m_exitCode = 1;
};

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

	// The toolkit's own entry point ends a refused start-up with -1; the
	// program's callers tell a normal end (help, version, links handed to
	// the running instance) from a failure by the exit code.
	CdarnoConsoleApp* app = new CdarnoConsoleApp();
	wxApp::SetInstance(app);
	if (!wxEntryStart(argc, argv)) {
		wxApp::SetInstance(nullptr);
		delete app;
		return 1;
	}
	CFilePath::InitFileNameConversion();

	int result;
	// Through the console application itself: this file also sees the GUI
	// headers, whose wxTheApp names a GUI application.
	if (!app->CallOnInit()) {
		result = app->GetStartupExitCode();
	} else {
		result = app->OnRun();
		app->OnExit();
	}
	wxEntryCleanup();
	return result;
}
