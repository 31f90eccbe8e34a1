#include "gui/GuiApp.h"

#include "app/NotifyHooks.h"
#include "app/ToolkitAppShell.h"
#include "base/Logger.h"
#include "gui/PartFileConvertDlg.h"
#include "gui/ServerWnd.h"
#include "gui/darnoDlg.h"

#include <wx/app.h>
#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/display.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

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

namespace {

// The server message view that a layout may give the server panel.
const int ServerMessageViewId = 10243;

} // namespace

wxString CdarnoGuiApp::GetLogText(bool reset)
{
	if (reset) {
		if (CdarnoDlg* window = GetMainWindow()) {
			window->ClearLogControl(CServerWnd::ID_LOGVIEW);
		}
	}
	return CdarnoApp::GetLogText(reset);
}

wxString CdarnoGuiApp::GetServerInfoText(bool reset)
{
	if (reset) {
		if (CdarnoDlg* window = GetMainWindow()) {
			window->ClearLogControl(ServerMessageViewId);
		}
	}
	return CdarnoApp::GetServerInfoText(reset);
}

bool CdarnoGuiApp::PutTextOnClipboard(const wxString& text)
{
	wxClipboardLocker locker;
	if (!locker) {
		return false;
	}
	wxTheClipboard->Clear();
	return wxTheClipboard->SetData(new wxTextDataObject(text));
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
		// The import dialog has no parent: it goes with the window.
		CPartFileConvertDlg::CloseGUI();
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

int RunGuiProgram(int argc, char** argv)
{
	return RunInToolkitAppShell<CToolkitAppShell<wxApp, CdarnoGuiApp>>(argc, argv,
		CoreDeletion::BeforeToolkitCleanup);
}
