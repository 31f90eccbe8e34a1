#pragma once

// Puts the text on the system clipboard; false when the clipboard could
// not be opened.

#include <wx/string.h>

bool PutTextOnClipboard(const wxString& text);
// The clipboard's text, empty when it holds none.
wxString GetTextFromClipboard();
