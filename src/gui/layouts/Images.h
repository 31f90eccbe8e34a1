#pragma once

// The image providers: each takes an index and returns a new bitmap (a null
// bitmap for an index it does not know). The pictures here are plain marks
// drawn from code, one colour per slot, in the size of their slot, until
// the program's own artwork takes their places.

#include <wx/bitmap.h>

// 16x16 client states, marks, software kinds and rating marks, 0 to 26.
wxBitmap ClientStateBitmap(int index);
// 16x16 arrows of the active directions: 2 x uploading + downloading.
wxBitmap TransferArrowBitmap(int index);
// 16x16 connection marks on a transparent ground: 0 to 3 the eD2k state in
// the lower left quarter (not connected, low id, connecting, high id), 4 to
// 6 the Kademlia state in the upper right quarter (off, connecting,
// connected). Marks of the two kinds never overlap.
wxBitmap ConnectionStatusBitmap(int index);
// 16x16 icons of image lists, preference pages and a few pictures, 0 to
// 26 (8 and 9 are 13x7); 0 has no transparency.
wxBitmap ListIconBitmap(int index);
// 32x32 connect tool pictures: 0 connect, 1 disconnect, 2 connecting.
wxBitmap ConnectButtonBitmap(int index);
// Tool bar pictures (32x32), panel title icons and button pictures; the
// size depends on the index.
wxBitmap PanelIconBitmap(int index);

// The window icon of the main window (32x32).
wxBitmap MainWindowIconBitmap();
