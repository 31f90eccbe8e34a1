#pragma once

// The layouts of the shared files panel, the chat panel and the add-friend
// dialog, and the identifiers of their controls.

#include "gui/layouts/LayoutBuilder.h"

// The chat panel: the friend list beside the chat tabs with the message
// field and its buttons.
wxSizer* LayoutChatPanel(wxWindow* parent, bool fit = true, bool setSizer = true);
// The add-friend dialog.
wxSizer* LayoutAddFriendDialog(wxWindow* parent, bool fit = true, bool setSizer = true);
// The shared files panel: the splitter "sharedsplitterWnd" with its panes.
wxSizer* LayoutSharedFilesPanel(wxWindow* parent, bool fit = true, bool setSizer = true);
// The lower pane: the statistics of the selected files and their peers.
wxSizer* LayoutSharedFilesBottom(wxWindow* parent, bool fit = false, bool setSizer = true);
// The upper pane: the shared files list with its title row.
wxSizer* LayoutSharedFilesTop(wxWindow* parent, bool fit = false, bool setSizer = true);

// Written by LayoutSharedFilesBottom: the statistics grid.
extern wxSizer* g_sharedStatsSizer;

enum {
	ID_FRIENDLIST = 10033,
	ID_CHATSELECTOR = 10034,
	ID_CHATMESSAGE = 10035,
	IDC_CSEND = 10036,
	IDC_CCLOSE = 10037,

	ID_ADDFRIEND_DEST = 10076,
	ID_ADDFRIEND_NAME = 10077,
	ID_ADDFRIEND_HASH = 10078,
	ID_ADDFRIEND_ADD = 10079,
	ID_ADDFRIEND_CANCEL = 10080,

	ID_SHARED_SPLITTER = 10081,
	ID_SHARED_STATIC_LINE = 10197,
	ID_SHARED_TOGGLE_PEERS = 10353,
	ID_SHARED_REQUESTED = 10354,
	ID_SHARED_ACTIVE_UPLOADS = 10355,
	ID_SHARED_TRANSFERRED = 10356,
	ID_SHARED_POPBAR = 10357,
	ID_SHARED_PEERS = 10358,
	ID_SHARED_SHOW_CLIENTS = 10359,
	ID_SHARED_RELOAD = 10360,
	ID_SHARED_FILES = 10361
};
