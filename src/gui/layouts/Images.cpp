#include "gui/layouts/Images.h"

#include <wx/dcmemory.h>
#include <wx/image.h>

#include <initializer_list>

namespace {

// A square mark: a filled body in the slot's colour with a dark frame on a
// transparent ground. The colour is spread over the hue circle by the slot
// number so that neighbouring slots differ.
wxBitmap DrawMark(int width, int height, unsigned slot, bool transparent = true)
{
	static const unsigned char palette[][3] = {
		{46, 139, 87}, {200, 60, 50}, {230, 180, 40}, {130, 130, 130}, {60, 110, 200},
		{150, 80, 190}, {30, 160, 170}, {220, 120, 40}, {100, 160, 50}, {200, 80, 140},
	};
	const unsigned char* colour = palette[slot % (sizeof(palette) / sizeof(palette[0]))];

	wxImage image(width, height);
	// Mask colour for the transparent ground.
	const unsigned char maskRed = 212, maskGreen = 208, maskBlue = 200;
	const int margin = (width >= 24 && height >= 24) ? 3 : 1;
	for (int y = 0; y < height; ++y) {
		for (int x = 0; x < width; ++x) {
			const bool inside = x >= margin && y >= margin && x < width - margin && y < height - margin;
			const bool frame = inside && (x == margin || y == margin || x == width - margin - 1 || y == height - margin - 1);
			if (!inside) {
				if (transparent) {
					image.SetRGB(x, y, maskRed, maskGreen, maskBlue);
				} else {
					image.SetRGB(x, y, 255, 255, 255);
				}
			} else if (frame) {
				image.SetRGB(x, y, colour[0] / 3, colour[1] / 3, colour[2] / 3);
			} else {
				image.SetRGB(x, y, colour[0], colour[1], colour[2]);
			}
		}
	}
	if (transparent) {
		image.SetMaskColour(maskRed, maskGreen, maskBlue);
	}
	return wxBitmap(image);
}

const unsigned char Red[3] = {200, 60, 50};
const unsigned char Yellow[3] = {230, 180, 40};
const unsigned char Green[3] = {46, 139, 87};

// A 16x16 picture, transparent but for filled squares of the given colours
// at the given places (left, top, side).
struct SquareMark {
	int left;
	int top;
	int side;
	const unsigned char* colour;
};
wxBitmap DrawSquares(std::initializer_list<SquareMark> squares)
{
	const unsigned char maskRed = 212, maskGreen = 208, maskBlue = 200;
	wxImage image(16, 16);
	for (int y = 0; y < 16; ++y) {
		for (int x = 0; x < 16; ++x) {
			image.SetRGB(x, y, maskRed, maskGreen, maskBlue);
		}
	}
	for (const SquareMark& square : squares) {
		for (int y = square.top; y < square.top + square.side; ++y) {
			for (int x = square.left; x < square.left + square.side; ++x) {
				image.SetRGB(x, y, square.colour[0], square.colour[1], square.colour[2]);
			}
		}
	}
	image.SetMaskColour(maskRed, maskGreen, maskBlue);
	return wxBitmap(image);
}

} // namespace

wxBitmap TransferArrowBitmap(int index)
{
	if (index < 0 || index > 3) {
		return wxNullBitmap;
	}
	// Upload in the upper right, download in the lower left; green while
	// that direction transfers.
	return DrawSquares({{9, 1, 6, (index & 2) ? Green : Red}, {1, 9, 6, (index & 1) ? Green : Red}});
}

wxBitmap ConnectionStatusBitmap(int index)
{
	static const unsigned char* const colours[] = {Red, Yellow, Yellow, Green, Red, Yellow, Green};
	if (index < 0 || index > 6) {
		return wxNullBitmap;
	}
	if (index < 4) {
		return DrawSquares({{1, 9, 6, colours[index]}});
	}
	return DrawSquares({{9, 1, 6, colours[index]}});
}

wxBitmap ClientStateBitmap(int index)
{
	if (index < 0 || index > 26) {
		return wxNullBitmap;
	}
	return DrawMark(16, 16, static_cast<unsigned>(index));
}

wxBitmap ListIconBitmap(int index)
{
	if (index < 0 || index > 26) {
		return wxNullBitmap;
	}
	if (index == 8 || index == 9) {
		return DrawMark(13, 7, static_cast<unsigned>(index));
	}
	// The category colour sample's first picture is opaque.
	return DrawMark(16, 16, static_cast<unsigned>(index), index != 0);
}

wxBitmap ConnectButtonBitmap(int index)
{
	if (index < 0 || index > 2) {
		return wxNullBitmap;
	}
	// Connect green, disconnect red, connecting yellow.
	static const unsigned slots[] = {0, 1, 2};
	return DrawMark(32, 32, slots[index]);
}

wxBitmap PanelIconBitmap(int index)
{
	switch (index) {
	case 3: case 4: case 5: case 10: case 11: case 13: case 14: case 15: case 28: case 30:
		return DrawMark(16, 16, static_cast<unsigned>(index));
	case 17:
		return DrawMark(18, 19, static_cast<unsigned>(index));
	case 18:
		return DrawMark(22, 20, static_cast<unsigned>(index));
	case 20: case 21: case 22: case 23: case 24: case 25: case 26: case 29: case 32: case 33:
		return DrawMark(32, 32, static_cast<unsigned>(index));
	case 31:
		// The status-text button's picture has no transparency.
		return DrawMark(15, 15, static_cast<unsigned>(index), false);
	default:
		return wxNullBitmap;
	}
}

wxBitmap MainWindowIconBitmap()
{
	return DrawMark(32, 32, 0);
}
