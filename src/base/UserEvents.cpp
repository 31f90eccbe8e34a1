/*
 * Holds the one table of user events, each starting switched off, and hands out writable rows by
 * event number.
 */
#include "base/UserEvents.h"

#include <wx/intl.h>

// The rows follow the order of EventType, because the event number is the index.
CUserEventRow CUserEventTable::s_rows[CUserEventTable::EventCount] = {
	{ wxT("DownloadCompleted"), wxTRANSLATE("Download completed"), false, wxString(), false, wxString() },
	{ wxT("NewChatSession"), wxTRANSLATE("New chat session started"), false, wxString(), false, wxString() },
	{ wxT("OutOfDiskSpace"), wxTRANSLATE("Out of space"), false, wxString(), false, wxString() },
	{ wxT("ErrorOnCompletion"), wxTRANSLATE("Error on completion"), false, wxString(), false, wxString() },
};

CUserEventRow& CUserEventTable::GetRow(size_t index)
{
	wxASSERT(index < EventCount);
	// Where asserts are compiled out, an index of 4 yields row 0.
	return s_rows[index < EventCount ? index : 0];
}
