#pragma once

// Alerts: the few messages start-up and the command line put before the
// user (the first-run notice, folder problems, the question whether to
// fetch a server list). They all go through one interface. The GUI answers
// with a message box; without a GUI the console prompt logs the text and
// answers with the default button.
//
// Styles are the toolkit's message-box flags (wx/defs.h): in use are 516
// (wxOK | wxICON_ERROR), 517 (the same, centred), 532 (wxOK | wxCANCEL |
// wxICON_ERROR) and wxYES_NO questions. Answers are the toolkit's button
// values: wxOK (4), wxCANCEL (16), wxYES (2), wxNO (8).

#include <wx/string.h>

class CAlertPrompt {
public:
	virtual ~CAlertPrompt() = default;

	// Shows the message and returns the button chosen.
	virtual int ShowAlert(const wxString& message, const wxString& title, int style) = 0;

	// The button a message box of this style has as its default: wxNO or
	// wxYES for questions (wxNO_DEFAULT picks No), wxCANCEL or wxOK for
	// OK/Cancel boxes (wxCANCEL_DEFAULT picks Cancel), wxOK otherwise.
	static int DefaultAnswer(int style);
};

// The prompt of the headless program: logs "title: message" (a critical
// line for error alerts, also on standard output) and answers with the
// default button, without waiting for anyone.
class CConsoleAlertPrompt : public CAlertPrompt {
public:
	int ShowAlert(const wxString& message, const wxString& title, int style) override;
};
