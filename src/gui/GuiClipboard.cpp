/*
 * Moves plain text to and from the system clipboard; each function opens the clipboard itself and
 * closes it again once the open succeeded.
 */
#include "gui/GuiClipboard.h"

#include <wx/clipbrd.h>
#include <wx/dataobj.h>

bool PutTextOnClipboard(const wxString& text)
{
	if (!wxTheClipboard->Open()) {
		return false;
	}
	wxTheClipboard->UsePrimarySelection(false);
	// The clipboard takes ownership of the data object, so it is not deleted here.
	const bool done = wxTheClipboard->SetData(new wxTextDataObject(text));
	wxTheClipboard->Close();
	return done;
}

wxString GetTextFromClipboard()
{
	wxString text;
	if (wxTheClipboard->Open()) {
		wxTheClipboard->UsePrimarySelection(false);
		wxTextDataObject data;
		if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data)) {
			text = data.GetText();
		}
		wxTheClipboard->Close();
	}
	return text;
}
