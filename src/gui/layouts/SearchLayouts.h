#pragma once

// The search panel's layout: the "Search" box with the search form above the
// "Results" box with the notebook of result tabs and the progress gauge.

class wxSizer;
class wxWindow;

// Fills the search panel; the panel's constructor calls it with (the
// panel, true, true). Returns the top sizer.
wxSizer* LayoutSearchPanel(wxWindow* parent, bool fit = true, bool setSizer = true);

// Written by LayoutSearchPanel: the "Search" box, the extended parameters
// grid and the result filter row.
extern wxSizer* g_searchSizer;
extern wxSizer* g_searchExtendedSizer;
extern wxSizer* g_searchFilterSizer;

// Control identifiers of the search panel, in the order of its layout.
enum {
	ID_SEARCH_NAME = 10003,		// search text
	ID_SEARCH_TYPE = 10004,		// "Local", "Global", "Kad", "FileHash"
	ID_SEARCH_EXTENDED = 10005,	// "Extended Parameters"
	ID_SEARCH_FILTERING = 10006,	// "Filtering"
	ID_SEARCH_FILE_TYPE = 10007,
	ID_SEARCH_CATEGORY = 10008,
	ID_SEARCH_EXTENSION = 10009,
	ID_SEARCH_MIN_SIZE = 10010,
	ID_SEARCH_MIN_UNIT = 10011,
	ID_SEARCH_MAX_SIZE = 10012,
	ID_SEARCH_MAX_UNIT = 10013,
	ID_SEARCH_AVAILABILITY = 10014,
	ID_SEARCH_FILTER_TEXT = 10015,
	ID_SEARCH_FILTER_BUTTON = 10016,
	ID_SEARCH_INVERT = 10017,
	ID_SEARCH_HIDE_KNOWN = 10018,
	ID_SEARCH_START = 10019,
	ID_SEARCH_MORE = 10020,
	ID_SEARCH_STOP = 10021,
	ID_SEARCH_DOWNLOAD = 10022,
	ID_SEARCH_RESET = 10023,
	ID_SEARCH_CLEAR = 10024,
	ID_SEARCH_NOTEBOOK = 10025,
	ID_SEARCH_GAUGE = 10026
};
