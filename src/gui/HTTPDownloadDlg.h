#pragma once

// The progress dialog of an HTTP download (a server list, a nodes file, an
// IP-filter list): the busy animation, a gauge and the received and total
// sizes, with "Cancel".
//
// The core asks for it through the listener factory of its fetches
// (SetHTTPListenerFactory): while the main window is there, a fetch that
// wants a dialog gets a new one, shown at once, as its listener. The dialog
// owns that listener and, through it, the fetch's thread: the fetch's end,
// Cancel and the dialog's destruction each stop the thread, wait for it and
// delete it exactly once, so no report of the thread outlives the dialog.
//
// Main thread only.

#include <wx/dialog.h>

#include <cstdint>

class CHTTPDownloadListener;
class CHTTPDownloadThread;
class VeskGifCtrl;
class wxGauge;
class wxStaticText;

class CHTTPDownloadDialog : public wxDialog {
public:
	explicit CHTTPDownloadDialog(wxWindow* parent);
	// Stops the fetch, waits for it and deletes it (when it still has one).
	~CHTTPDownloadDialog() override;

	// What the fetch reports to; null once the fetch was given up.
	CHTTPDownloadListener* GetListener() const;
	CHTTPDownloadThread* GetThread() const;

	// A progress report: "( received / total )" with size texts ("Unknown"
	// for a total not above 0); a total above 0 becomes the gauge's range,
	// a received count above 0 and not above the total its value.
	void UpdateProgress(int64_t received, int64_t total);

	// True once the dialog is on its way out (finished or cancelled).
	bool IsEnding() const { return m_ending; }

	VeskGifCtrl* GetAnimation() const { return m_animation; }
	wxGauge* GetGauge() const { return m_gauge; }
	wxStaticText* GetProgressText() const { return m_text; }

private:
	class CProgressListener;

	// The fetch has ended: hides the dialog and destroys it.
	void Finish();
	void OnCancel(wxCommandEvent& event);

	CProgressListener* m_listener = nullptr;
	VeskGifCtrl* m_animation = nullptr;
	wxGauge* m_gauge = nullptr;
	wxStaticText* m_text = nullptr;
	bool m_ending = false;
};

// Makes fetches that ask for a dialog get one (on) or none (off). The main
// window turns it on while it exists.
void EnableHTTPDownloadDialogs(bool on);
