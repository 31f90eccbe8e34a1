#include "gui/GuiApp.h"

#include "app/NotifyHooks.h"
#include "base/FilePath.h"
#include "base/Logger.h"
#include "gui/darnoDlg.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <memory>

int CGuiAlertPrompt::ShowAlert(const wxString& message, const wxString& title, int style)
{
	// The box shows the text as written: no mnemonics in a message box.
	return wxMessageBox(message, title, style, m_gui.GetMainWindow());
}

CdarnoGuiApp::CdarnoGuiApp()
	: m_prompt(*this)
{
	SetAlertPrompt(&m_prompt);
	theLogger.SetGuiSink([this](const wxString& line) { AddGuiLogLine(line); });
	theLogger.SetGuiEntryEnd([this] {
		if (CdarnoDlg* window = GetMainWindow()) {
			window->EndLogEntry();
		}
	});
}

CdarnoGuiApp::~CdarnoGuiApp()
{
	theLogger.SetGuiSink(nullptr);
	theLogger.SetGuiEntryEnd(nullptr);
	SetAlertPrompt(nullptr);
}

int CdarnoGuiApp::InitGui(bool geometryEnabled, const wxString& geometry)
{
	wxPoint position = wxDefaultPosition;
	wxSize size = MainWindowDefaultSize;
	if (geometryEnabled) {
		const wxRect area = wxGetClientDisplayRect();
		CScreenRect screen;
		screen.x = area.x;
		screen.y = area.y;
		screen.width = area.width;
		screen.height = area.height;
		CScreenRect window;
		if (ParseGeometry(geometry, screen, window) && window.width > 0 && window.height > 0) {
			position = wxPoint(window.x, window.y);
			size = wxSize(window.width, window.height);
		}
	}

	CdarnoDlg* window = new CdarnoDlg(m_title, position, size);
	SetMainWindow(window);
	// The lines logged before the window existed come first, in order.
	for (const wxString& line : m_pendingLogLines) {
		ShowGuiLogLine(line);
		window->EndLogEntry();
	}
	m_pendingLogLines.clear();
	window->StartGuiTimer(100);
	return 0;
}

int CdarnoGuiApp::ShowAlert(const wxString& message, const wxString& title, int style)
{
	return CdarnoApp::ShowAlert(message, title, style);
}

bool CdarnoGuiApp::CloseMainWindow()
{
	CdarnoDlg* window = GetMainWindow();
	if (!window) {
		return false;
	}
	window->Close(true);
	return true;
}

void CdarnoGuiApp::ShutDown()
{
	if (CdarnoDlg* window = GetMainWindow()) {
		window->ClearReady();
		window->DeleteGuiTimer();
		// The lists let go of the core's downloads and clients, which go
		// before the window does.
		window->EmptyTransferLists();
		window->DeleteTrayIcon();
		// Nothing reaches the window from here on, though the toolkit
		// deletes it only at its next idle time.
		VeskNotify::SetGuiUpdates(nullptr);
		SetMainWindow(nullptr);
		window->Destroy();
	}
	CdarnoApp::ShutDown();
}

void CdarnoGuiApp::ShowGuiLogLine(const wxString& line)
{
	if (CdarnoDlg* window = GetMainWindow()) {
		window->AppendLogLine(line);
	}
}

namespace {

class CdarnoToolkitApp : public wxApp {
public:
	bool OnInit() override
	{
		wxHandleFatalExceptions(true);
		// The core parses the command line itself.
		m_core.reset(new CdarnoGuiApp());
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
		int result = 0;
		if (m_core) {
			result = m_core->OnExit();
		}
		wxApp::OnExit();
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
			wxApp::OnUnhandledException();
		}
	}

	int GetStartupExitCode() const { return m_exitCode; }

	// Deletes the core (after the toolkit's windows are gone).
	void DeleteCore() { m_core.reset(); }

private:
	std::unique_ptr<CdarnoGuiApp> m_core;
	int m_exitCode = 1;
};

} // namespace

int RunGuiProgram(int argc, char** argv)
{
	CdarnoToolkitApp* app = new CdarnoToolkitApp();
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
		const int exitResult = wxTheApp->OnExit();
		if (result == 0) {
			result = exitResult;
		}
	}
	app->DeleteCore();
	wxEntryCleanup();
	return result;
}
