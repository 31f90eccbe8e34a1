#pragma once

// The layouts of the file details dialog and of the two comment dialogs
// (writing one's own comment on a file, reading the comments of a
// download's sources), with their control identifiers.

#include "gui/layouts/LayoutBuilder.h"

// The file details dialog: general facts, transfer and corruption-handling
// figures, the names the file is known by with a rename field, and the
// buttons. Every value field starts as "N/A".
wxSizer* LayoutFileDetailsDialog(wxWindow* parent, bool fit = true, bool setSizer = true);
// The comment dialog: comment field and rating choice.
wxSizer* LayoutCommentDialog(wxWindow* parent, bool fit = true, bool setSizer = true);
// The comment list dialog: the sources' comments with a count.
wxSizer* LayoutCommentListDialog(wxWindow* parent, bool fit = true, bool setSizer = true);

enum {
	// File details: value fields, in the order of the layout.
	IDC_FD_X0 = 10038,		// full name
	IDC_METFILE = 10039,		// path of the .part.met file
	IDC_FHASH = 10040,
	IDC_FSIZE = 10041,
	IDC_PFSTATUS = 10042,
	IDC_LASTSEENCOMPL = 10043,
	IDC_SOURCECOUNT = 10044,
	IDC_SOURCECOUNT2 = 10045,	// transferring sources
	IDC_PARTCOUNT = 10046,
	IDC_PARTAVAILABLE = 10047,
	IDC_DATARATE = 10048,
	IDC_DLACTIVETIME = 10049,
	IDC_TRANSFERRED = 10050,
	IDC_COMPLSIZE = 10051,
	IDC_PROCCOMPL = 10052,		// percentage done
	IDC_FD_STATS1 = 10053,		// lost to corruption
	IDC_FD_STATS2 = 10054,		// gained by compression
	IDC_FD_STATS3 = 10055,		// parts saved by I.C.H.
	// File details: the names list and its buttons, the rename field, the
	// stepping and closing buttons.
	IDC_LISTCTRLFILENAMES = 10056,
	IDC_TAKEOVER = 10057,
	IDC_CMTBT = 10058,		// "Show all comments"
	IDC_BUTTONSTRIP = 10059,	// "Cleanup"
	IDC_FILENAME = 10060,		// rename field
	IDC_NEXTFILE = 10061,
	IDC_PREVFILE = 10062,
	IDC_APPLY = 10063,		// "Rename"
	IDC_APPLY_AND_CLOSE = 10064,	// "Ok"

	// Comment dialog.
	IDC_CMT_TEXT = 10065,
	IDC_FC_CLEAR = 10066,
	IDC_RATELIST = 10067,
	IDC_CMT_OK = 10068,		// "Apply"; "Close" of the comment list
	IDC_CMT_CANCEL = 10069,

	// Comment list dialog.
	IDC_LST = 10070,
	IDC_CMSTATUS = 10071,
	IDC_CMT_REFRESH = 10072
};
