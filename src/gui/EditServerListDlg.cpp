/*
 * Edits one text file in a dialog: the constructor loads the file into a multiline control, and OK
 * writes the text back as UTF-8 and closes only when that worked. Cancel has no handler here, so
 * it leaves the file as it was.
 */
#include "gui/EditServerListDlg.h"

#include <wx/button.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/log.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

wxBEGIN_EVENT_TABLE(EditServerListDlg, wxDialog)
	EVT_BUTTON(wxID_OK, EditServerListDlg::OnOk)
wxEND_EVENT_TABLE()

EditServerListDlg::EditServerListDlg(wxWindow* parent, const wxString& title, const wxString& info,
	const wxString& path)
	: wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxSize(400, 200),
		  wxCAPTION | wxRESIZE_BORDER | wxSYSTEM_MENU | wxCLOSE_BOX, wxT("dialog")),
	  m_path(path)
{
	wxBusyCursor busy;
	wxBoxSizer* sizer = new wxBoxSizer(wxVERTICAL);
	sizer->Add(new wxStaticText(this, wxID_ANY, info), 0, wxALL, 10);
	m_text = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize, wxTE_MULTILINE,
		wxDefaultValidator, wxT("text"));
	sizer->Add(m_text, 1, wxLEFT | wxRIGHT | wxEXPAND, 15);
	sizer->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxALL | wxEXPAND, 10);
	SetSizer(sizer);
	Centre();
	// A file that does not exist yet leaves the editor empty; Save creates it.
	if (wxFileName::FileExists(path)) {
		m_text->LoadFile(path);
		m_text->SetFocus();
	}
}

EditServerListDlg::~EditServerListDlg() = default;

bool EditServerListDlg::Save()
{
	wxFFile file;
	{
		// The failure is shown below, once, in the dialog's own words.
		wxLogNull quiet;
		file.Open(m_path, wxT("wb"));
	}
	// The text outlives the bytes made from it.
	const wxString text = m_text->GetValue();
	const wxScopedCharBuffer bytes = text.utf8_str();
	// Close belongs to the test because buffered bytes may reach the disk only then.
	if (!file.IsOpened() || !file.Write(bytes.data(), bytes.length()) || !file.Close()) {
		// The path is text of the message, never its format.
		wxLogError(wxT("%s"), wxString(wxT("Can't write to file '")) + m_path + wxT("'"));
		return false;
	}
	return true;
}

void EditServerListDlg::OnOk(wxCommandEvent&)
{
	if (!Save()) {
		return;
	}
	// EndModal is valid only inside ShowModal, so otherwise the code is stored and the dialog
	// hidden.
	if (IsModal()) {
		EndModal(1);
	} else {
		SetReturnCode(1);
		Hide();
	}
}
