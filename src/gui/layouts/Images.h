#pragma once

// The image providers: each takes an index and returns a new bitmap (a null
// bitmap for an index it does not know, negative ones included). Nothing is
// cached: every call builds a fresh bitmap from pixel data compiled into the
// program (ImageArt.inc, drawn by draw_images.py).
//
// A picture is kept either as XPM text ("None" pixels transparent) or as raw
// RGB pixels, which are wrapped in place (never copied) and whose pixels of
// exactly the mask colour are transparent: 212,208,200, or 220,218,213 for
// list icons 1, 2 and 22 to 26.
//
// Main thread only.

#include <wx/bitmap.h>
#include <wx/image.h>

// 16x16 client states, marks, software kinds and rating marks, 0 to 26.
wxBitmap ClientStateBitmap(int index);
// 16x16 arrows of the active directions: 2 x uploading + downloading. The
// upload arrow (upper right) and the download arrow (lower left) are green
// while that direction transfers, red otherwise.
wxBitmap TransferArrowBitmap(int index);
// 16x16 connection marks on a transparent ground: 0 to 3 the eD2k state in
// the lower left quarter (not connected, low id, connecting, high id), 4 to
// 6 the Kademlia state in the upper right quarter (off, connecting,
// connected). Marks of one kind have one shape; the two kinds never overlap.
wxBitmap ConnectionStatusBitmap(int index);
// 16x16 icons of image lists, preference pages and a few pictures, 0 to
// 26 (8 and 9 are 13x7); 0 is a black square without transparency.
wxBitmap ListIconBitmap(int index);
// 32x32 connect tool pictures: 0 connect, 1 disconnect, 2 connecting.
wxBitmap ConnectButtonBitmap(int index);
// Tool bar pictures (32x32), panel title icons and button pictures; the
// size depends on the index. 31 has no transparency.
wxBitmap PanelIconBitmap(int index);

// The window icon of the main window (32x32).
wxBitmap MainWindowIconBitmap();
// The 16x16 icon of every chat tab.
wxBitmap ChatTabIconBitmap();
// The four 16x16 sort marks of list headers: 0 descending, 1 ascending,
// 2 alternate descending, 3 alternate ascending.
wxBitmap SortArrowBitmap(int index);

// How one picture is stored. Exactly one of pixels and xpm is set.
struct StoredPicture {
	int index;
	int width;
	int height;
	// width x height x 3 bytes, rows top to bottom, red, green, blue.
	const unsigned char* pixels;
	const char* const* xpm;
	// The transparent colour of raw pixels.
	unsigned char mask[3];
};

enum class PictureSet {
	ClientState,
	TransferArrow,
	ConnectionStatus,
	ListIcon,
	ConnectButton,
	PanelIcon,
	ChatTab,
	SortArrow,
	WindowIcon
};

// The stored picture a provider builds for the index; null when it has none.
const StoredPicture* FindStoredPicture(PictureSet set, int index);
// Raw pixels wrapped in an image without copying them, their mask colour
// set. The image must not be written to.
wxImage WrapRawPicture(const StoredPicture& picture);
// The bitmap of a stored picture.
wxBitmap BuildStoredPicture(const StoredPicture& picture);
