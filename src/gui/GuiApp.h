#pragma once

// The GUI application: the core application object with the main window.
// CdarnoGuiApp is the core (CdarnoApp) plus the GUI half (CdarnoGuiBase): it
// creates the main window during start-up, puts the log lines into it,
// answers start-up alerts with message boxes and, at shutdown, destroys the
// window before the core shuts down.
//
// RunGuiProgram is the program's entry when a display is available: it
// starts the toolkit's GUI and runs the application in its event loop.

#include "app/AlertPrompt.h"
#include "app/App.h"

// Start-up alerts as modal message boxes on the main window (or without a
// parent before it exists).
class CGuiAlertPrompt : public CAlertPrompt {
public:
	explicit CGuiAlertPrompt(CdarnoGuiBase& gui) : m_gui(gui) {}
	int ShowAlert(const wxString& message, const wxString& title, int style) override;

private:
	CdarnoGuiBase& m_gui;
};

class CdarnoGuiApp : public CdarnoApp, public CdarnoGuiBase {
public:
	CdarnoGuiApp();
	~CdarnoGuiApp() override;

	// Creates the main window (title, the toolkit's default position and
	// 800x600 unless the command line gave a geometry) and starts its
	// 100 ms GUI timer; 0 on success.
	int InitGui(bool geometryEnabled, const wxString& geometry) override;
	int ShowAlert(const wxString& message, const wxString& title, int style) override;

	bool HasMainWindow() const override { return GetMainWindow() != nullptr; }
	bool CloseMainWindow() override;

	// The log and the server messages as the core gives them; reset also
	// empties the window's log view (with the status line) or its server
	// message view first.
	wxString GetLogText(bool reset) override;
	wxString GetServerInfoText(bool reset) override;
	// Puts the text on the system clipboard as text; false when the
	// clipboard could not be opened.
	bool PutTextOnClipboard(const wxString& text);

	// The GUI shutdown: the window stops its timer and goes, then the core
	// shuts down.
	void ShutDown() override;

protected:
	void ShowGuiLogLine(const wxString& line) override;

private:
	CGuiAlertPrompt m_prompt;
};

// Runs the program with its main window; the process's exit code.
int RunGuiProgram(int argc, char** argv);
