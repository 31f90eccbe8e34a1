#pragma once

// What the client details tests read of the dialog.

#include "GuiTestSupport.h"

#include <wx/image.h>
#include <wx/stattext.h>
#include <wx/window.h>

#include <algorithm>

namespace tolvo_gui_test {

// The text of the dialog's label id.
inline wxString Label(wxWindow* dialog, int id)
{
	wxStaticText* text = dynamic_cast<wxStaticText*>(dialog->FindWindow(id));
	return text ? text->GetLabel() : wxString(wxT("<missing>"));
}

// The display shows the dialog: blue value text where its user name is.
inline bool DisplayShowsDialog(wxWindow* dialog)
{
	wxWindow* value = dialog->FindWindow(10095);
	if (!value || !dialog->IsShownOnScreen()) {
		return false;
	}
	dialog->Update();
	const wxImage shot = TakeScreenshot(dialog).ConvertToImage();
	const wxRect place(value->GetScreenRect().GetPosition() - dialog->GetScreenRect().GetPosition(), value->GetSize());
	for (int y = std::max(0, place.y); y < std::min(shot.GetHeight(), place.GetBottom() + 1); ++y) {
		for (int x = std::max(0, place.x); x < std::min(shot.GetWidth(), place.GetRight() + 1); ++x) {
			if (shot.GetBlue(x, y) > 180 && shot.GetRed(x, y) < 90 && shot.GetGreen(x, y) < 90) {
				return true;
			}
		}
	}
	return false;
}

} // namespace tolvo_gui_test
