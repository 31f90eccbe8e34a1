#pragma once

// The user events: four occasions on which the program runs commands the user
// configured (one for the core, one for the GUI). Each row's switches and
// commands are preferences under "/UserEvents/" + the row's key.

#include <wx/string.h>

#include <cstddef>

struct CUserEventRow {
	// Configuration key part, e.g. "DownloadCompleted".
	const wxChar* key;
	// Untranslated display name, e.g. "Download completed"; translate with
	// wxGetTranslation before showing it (ASCII).
	const char* displayName;
	bool coreEnabled;
	wxString coreCommand;
	bool guiEnabled;
	wxString guiCommand;
};

class CUserEventTable {
public:
	// Row indices, which are also the event numbers.
	enum EventType {
		DownloadCompleted = 0,
		NewChatSession = 1,
		OutOfDiskSpace = 2,
		ErrorOnCompletion = 3,
		EventCount = 4
	};

	static size_t GetCount() { return EventCount; }
	// The row of the event; index below GetCount().
	static CUserEventRow& GetRow(size_t index);

private:
	static CUserEventRow s_rows[EventCount];
};
