// The headless program: a console application of the toolkit that runs the
// core application object with a console event loop. The GUI program has
// its own toolkit application and runs the same core.

#include "app/App.h"
#include "base/FilePath.h"

#include <wx/app.h>
#include <wx/init.h>
#include <wx/utils.h>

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

} // namespace

int main(int argc, char** argv)
{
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
	if (!wxTheApp->CallOnInit()) {
		result = app->GetStartupExitCode();
	} else {
		result = wxTheApp->OnRun();
		wxTheApp->OnExit();
	}
	wxEntryCleanup();
	return result;
}
