/*
 * Answers alerts without waiting for a user: the console prompt logs the text and returns the
 * button DefaultAnswer picks from the style.
 */
#include "app/AlertPrompt.h"

#include "base/Logger.h"

#include <wx/defs.h>

int CAlertPrompt::DefaultAnswer(int style)
{
	// wxYES_NO is two bits (2 and 8), so both must be set.
	if ((style & wxYES_NO) == wxYES_NO) {
		return (style & wxNO_DEFAULT) ? wxNO : wxYES;
	}
	if (style & wxCANCEL) {
		return (style & wxCANCEL_DEFAULT) ? wxCANCEL : wxOK;
	}
	return wxOK;
}

int CConsoleAlertPrompt::ShowAlert(const wxString& message, const wxString& title, int style)
{
	const wxString text = title.empty() ? message : title + wxT(": ") + message;
	theLogger.LogLine(LOGCAT_NONE, (style & wxICON_ERROR) != 0, text, true, true);
	return DefaultAnswer(style);
}
