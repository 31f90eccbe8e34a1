#pragma once

// The transfer panel's layouts (the download part above a splitter, the
// source list below it) and the category dialog's layout, with their
// control identifiers.

#include "gui/layouts/LayoutBuilder.h"

enum {
	ID_BTNCLRCOMPL = 10027,     // clears completed downloads
	ID_CATEGORIES = 10028,      // the category notebook
	ID_DLOADLIST = 10029,       // the download list
	ID_BTNSRCTOGGLE = 10030,    // collapses or expands the source list
	ID_CLIENTCOUNT = 10031,     // the number of source rows
	ID_CLIENTLIST = 10032,      // the source list
	ID_CATDLG_TITLE = 10235,
	ID_CATDLG_COMMENT = 10236,
	ID_CATDLG_INCOMING = 10237,
	ID_CATDLG_BROWSE = 10238,
	ID_CATDLG_PRIORITY = 10239,
	ID_CATDLG_COLOUR_SAMPLE = 10240,
	ID_CATDLG_COLOUR = 10241,
	ID_SPLITTER_TRANSFER = 10242
};

wxSizer* LayoutTransferPanel(wxWindow* parent, bool fit = true, bool setSizer = true);
wxSizer* LayoutTransferTop(wxWindow* parent, bool fit = false, bool setSizer = true);
wxSizer* LayoutTransferBottom(wxWindow* parent, bool fit = false, bool setSizer = true);
wxSizer* LayoutCategoryDialog(wxWindow* parent, bool fit = true, bool setSizer = true);

// The source pane's header row; written by LayoutTransferBottom.
extern wxSizer* g_sourcesHeaderSizer;
