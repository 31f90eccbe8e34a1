/*
 * Replaces the right-click menu of a text control with one built afresh for each click, so that
 * its items match the text and the clipboard of that moment. Cut and Copy carry stock ids that
 * wxTextCtrl handles itself; the other commands come back through the event table to the handlers
 * below.
 */
#include "gui/VeskTextCtrl.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>
#include <wx/intl.h>
#include <wx/menu.h>

#include <memory>

wxBEGIN_EVENT_TABLE(CVeskTextCtrl, wxTextCtrl)
	EVT_RIGHT_DOWN(CVeskTextCtrl::OnRightClick)
	EVT_MENU(CVeskTextCtrl::ID_PASTE, CVeskTextCtrl::OnPaste)
	EVT_MENU(CVeskTextCtrl::ID_CLEAR, CVeskTextCtrl::OnClear)
	EVT_MENU(CVeskTextCtrl::ID_SELECT_ALL, CVeskTextCtrl::OnSelectAll)
wxEND_EVENT_TABLE()

CVeskTextCtrl::CVeskTextCtrl(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& position,
	const wxSize& size, long style, const wxString& name)
	: wxTextCtrl(parent, id, value, position, size, style, wxDefaultValidator, name)
{
}

CVeskTextCtrl::~CVeskTextCtrl() = default;

namespace {

bool ClipboardOffersText()
{
	bool offers = false;
	// The clipboard must be open to be asked for its formats. If it cannot be opened, the answer
	// is no and Paste is greyed.
	if (wxTheClipboard->Open()) {
		offers = wxTheClipboard->IsSupported(wxDF_UNICODETEXT) || wxTheClipboard->IsSupported(wxDF_TEXT);
		wxTheClipboard->Close();
	}
	return offers;
}

} // namespace

wxMenu* CVeskTextCtrl::BuildEditMenu()
{
	wxMenu* menu = new wxMenu;
	menu->Append(wxID_CUT, _("Cut"));
	menu->Append(wxID_COPY, _("Copy"));
	menu->Append(ID_PASTE, _("Paste"));
	menu->Append(ID_CLEAR, _("Clear"));
	menu->AppendSeparator();
	menu->Append(ID_SELECT_ALL, _("Select All"));
	// CanPaste() is asked first, so the clipboard is not opened at all for a control that cannot
	// take a paste.
	menu->Enable(ID_PASTE, CanPaste() && ClipboardOffersText());
	menu->Enable(ID_CLEAR, IsEditable() && !GetValue().IsEmpty());
	return menu;
}

void CVeskTextCtrl::OnRightClick(wxMouseEvent& event)
{
	if (FindFocus() != this) {
		SetFocus();
	}
	std::unique_ptr<wxMenu> menu(BuildEditMenu());
	PopupMenu(menu.get(), event.GetPosition());
}

void CVeskTextCtrl::OnPaste(wxCommandEvent&)
{
	Paste();
}

void CVeskTextCtrl::OnClear(wxCommandEvent&)
{
	Clear();
}

void CVeskTextCtrl::OnSelectAll(wxCommandEvent&)
{
	SetInsertionPoint(0);
	// The pair -1, -1 is the toolkit's way to select the whole text.
	SetSelection(-1, -1);
}
