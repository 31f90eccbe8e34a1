#pragma once

// The image providers: each takes an index and returns a new bitmap (a null
// bitmap for an index it does not know). The pictures here are plain marks
// drawn from code, one colour per slot, in the size of their slot, until
// the program's own artwork takes their places.

#include <wx/bitmap.h>

// 16x16 client states, marks, software kinds and rating marks, 0 to 26.
wxBitmap ClientStateBitmap(int index);
// 32x32 connect tool pictures: 0 connect, 1 disconnect, 2 connecting.
wxBitmap ConnectButtonBitmap(int index);
// Tool bar pictures (32x32), panel title icons and button pictures; the
// size depends on the index.
wxBitmap PanelIconBitmap(int index);

// The window icon of the main window (32x32).
wxBitmap MainWindowIconBitmap();
