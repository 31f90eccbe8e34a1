#pragma once

// Layout builders: each creates the controls of one window as children of
// the parent, arranges them in nested sizers and returns the top sizer.
// With setSizer the top sizer becomes the parent's sizer; with fit as well
// the parent is sized to the sizer's minimal size.
//
// Some builders publish one of their sizers, so that window code can show,
// hide or lay out that part later; each variable is overwritten every time
// its builder runs and written by nothing else.

class wxSizer;
class wxWindow;

typedef wxSizer* (*LayoutBuilder)(wxWindow* parent, bool fit, bool setSizer);

// The main window's inner panel: the content area that holds the active
// panel, the fast eD2k link row and the status row.
wxSizer* LayoutMainStatusArea(wxWindow* parent, bool fit = false, bool setSizer = true);

// Written by LayoutMainStatusArea.
extern wxSizer* g_statusAreaSizer;
extern wxSizer* g_contentSizer;
extern wxSizer* g_fastLinkSizer;

// Control identifiers of the main window's own area.
enum {
	ID_BUTTON_FAST = 10000,		// "Commit" of the fast link row
	ID_BUTTON_STATUS_TEXT = 10001	// the pop-up status text button
};

// Ends a builder: sets the sizer on the parent and fits the parent as the
// flags say; returns the sizer.
wxSizer* FinishLayout(wxWindow* parent, wxSizer* top, bool fit, bool setSizer);
