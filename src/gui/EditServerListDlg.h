#pragma once

// A small editor of a text file, one entry a line: the preferences open it
// on "addresses.dat", the list of server.met addresses. OK saves the text
// and ends the dialog with the code 1; a failed save is shown and keeps the
// dialog open.
//
// Main thread only.

#include <wx/dialog.h>

class wxTextCtrl;

class EditServerListDlg : public wxDialog {
public:
	EditServerListDlg(wxWindow* parent, const wxString& title, const wxString& info, const wxString& path);
	~EditServerListDlg() override;

	wxTextCtrl* GetTextControl() const { return m_text; }
	// Writes the text into the file; false (with the error shown) when it
	// cannot.
	bool Save();

private:
	void OnOk(wxCommandEvent& event);

	wxTextCtrl* m_text = nullptr;
	wxString m_path;

	wxDECLARE_EVENT_TABLE();
};
