#pragma once

// The layout of the client details dialog and the identifiers of its
// controls.

#include "gui/layouts/LayoutBuilder.h"

// The client details dialog: the groups "General", "Transfers to client"
// and "Scores", every value "N/A" in blue until the dialog fills it, and
// the "Close" button.
wxSizer* LayoutClientDetailsDialog(wxWindow* parent, bool fit = true, bool setSizer = true);

enum {
	ID_DLOADUSERNAME = 10095,
	ID_DUSERHASH = 10096,
	ID_DSOFT = 10097,
	ID_DVERSION = 10098,
	ID_DTCPDEST = 10099,
	ID_DUDPDEST = 10100,
	ID_DSIP = 10101,
	ID_DSNAME = 10102,
	ID_DOBFUSCATION = 10103,
	ID_DKAD = 10104,
	ID_DDOWNLOADING = 10105,
	ID_DAVUR = 10106,
	ID_DAVDR = 10107,
	ID_DUPTOTAL = 10108,
	ID_DDOWNTOTAL = 10109,
	ID_DUPTOTALALL = 10110,
	ID_DDOWNTOTALALL = 10111,
	ID_DRATIO = 10112,
	ID_DRATING = 10113,
	ID_QUEUERANK = 10114,
	ID_DSCORE = 10115,
	ID_CLOSEWND = 10116
};
