#pragma once

// The layouts of two small dialogs and the identifiers of their controls:
// the progress dialog of an HTTP download and the import dialog of other
// clients' downloads.

#include "gui/layouts/LayoutBuilder.h"

// The HTTP download dialog: the busy animation, the gauge, the progress
// text and "Cancel".
wxSizer* LayoutHttpDownloadDialog(wxWindow* parent, bool fit = true, bool setSizer = true);
// The import dialog: the status box with the gauge, the job list and the
// row of buttons.
wxSizer* LayoutImportDialog(wxWindow* parent, bool fit = true, bool setSizer = true);

// Written by LayoutImportDialog: the static-box sizer of the "Waiting..."
// box, whose title shows the header of the running job.
extern wxSizer* g_importStatusSizer;

enum {
	// The animation fixes its own identifier (VeskGifCtrl::ID_GIFCTRL).
	ID_HTTP_ANIMATION = 10073,
	ID_HTTP_GAUGE = 10074,
	ID_HTTP_PROGRESS_TEXT = 10075,

	ID_IMPORT_STATUS_TEXT = 10304,
	ID_IMPORT_PERCENT = 10305,
	ID_IMPORT_GAUGE = 10306,
	ID_IMPORT_JOB_LIST = 10307,
	ID_IMPORT_ADD = 10308,
	ID_IMPORT_RETRY = 10309,
	ID_IMPORT_REMOVE = 10310
};
