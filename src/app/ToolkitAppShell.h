#pragma once

// The toolkit application that carries the core application object: the
// one shell the program runs in, with its window (ToolkitApp = wxApp, Core
// = CdarnoGuiApp) or headless (wxAppConsole, CdarnoApp).
//
// The shell makes the core at OnInit and hands it the raw command line (the
// core parses it itself: the toolkit's own parser would refuse its
// options), starts the core timer, passes the exit stage and the crash
// reports on to the core, and remembers the exit code of a refused start
// (0 for help, version or links handed to the running instance).

#include <wx/app.h>
#include <wx/init.h>

#include "base/FilePath.h"

#include <memory>

template <typename ToolkitApp, typename Core>
class CToolkitAppShell : public ToolkitApp {
public:
	bool OnInit() override
	{
		// A crash (segmentation fault, bus error, illegal instruction,
		// arithmetic fault) prints the crash report with its backtrace.
		wxHandleFatalExceptions(true);
		m_core.reset(new Core());
		if (!m_core->OnInit(this->argc, this->argv)) {
			m_exitCode = m_core->GetStartupExitCode();
			return false;
		}
		if (!m_core->StartCoreTimer()) {
			m_exitCode = 1;
			return false;
		}
		return true;
	}

	// The core's exit stage, then the toolkit's; the core's result.
	int OnExit() override
	{
		int result = 0;
		if (m_core) {
			result = m_core->OnExit();
		}
		ToolkitApp::OnExit();
		return result;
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
			ToolkitApp::OnUnhandledException();
		}
	}

	int GetStartupExitCode() const { return m_exitCode; }

	// Deletes the core.
	void DeleteCore() { m_core.reset(); }

private:
	std::unique_ptr<Core> m_core;
	int m_exitCode = 1;
};

// When the core goes at the end of a run.
enum class CoreDeletion {
	// After the toolkit's windows are gone, before the toolkit cleans up.
	BeforeToolkitCleanup,
	// With the application object, as the toolkit cleans up.
	WithToolkitApp
};

// Runs the program in the shell: starts the toolkit, runs the core in the
// toolkit's main loop and returns the process's exit code: the start-up
// exit code for a refused start, otherwise the main loop's result, or the
// exit stage's when the main loop ended with 0. The toolkit's own entry
// point would end a refused start with -1, while the program's callers
// tell a normal end from a failure by the exit code.
template <typename Shell>
int RunInToolkitAppShell(int argc, char** argv, CoreDeletion deletion)
{
	Shell* app = new Shell();
	wxApp::SetInstance(app);
	if (!wxEntryStart(argc, argv)) {
		wxApp::SetInstance(nullptr);
		delete app;
		return 1;
	}
	CFilePath::InitFileNameConversion();

	int result;
	// Through the shell itself: where the GUI headers are seen, wxTheApp
	// names a GUI application even for the console shell.
	if (!app->CallOnInit()) {
		result = app->GetStartupExitCode();
	} else {
		result = app->OnRun();
		const int exitResult = app->OnExit();
		if (result == 0) {
			result = exitResult;
		}
	}
	if (deletion == CoreDeletion::BeforeToolkitCleanup) {
		app->DeleteCore();
	}
	wxEntryCleanup();
	return result;
}
