#pragma once

// A download category: where its completed downloads go, how it is shown and
// the priority its new downloads get. Category 0 is the unnamed default
// category (everything empty or 0) and is never stored; the preference store
// owns the list and keeps the others in the "/Cat#%i" groups of the
// configuration file.

#include "base/FilePath.h"

#include <wx/string.h>

#include <cstdint>

struct DownloadCategory {
	// Folder that receives the category's completed downloads.
	CFilePath incoming;
	// Display title; a stored category with an empty title is dropped when
	// the categories are loaded.
	wxString title;
	wxString comment;
	// Display colour, packed red + 256 * green + 65536 * blue.
	uint32_t colour = 0;
	// Priority given to new downloads of the category.
	uint8_t priority = 0;
};
