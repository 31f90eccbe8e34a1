#pragma once

// Laid-out cell texts kept between repaints of the owner-drawn lists.
//
// Laying a text out (choosing its fonts and shaping its glyphs) is most of
// what drawing a short text costs; a list repaints the same few hundred
// texts again and again. The cache keeps one laid-out text per text, font
// and drawing set-up (the target's font options and the scale of the
// transformation), the most recently drawn ones, at most Capacity() of them,
// and draws a kept one in any colour: the glyphs are the very ones a fresh
// layout of the same text would give, so are the pixels.
//
// Only on GTK, where the DCs draw through Cairo and the toolkit's texts
// through Pango; elsewhere Draw declines and the caller draws the text
// itself. Main thread only.

#include <cstddef>

class wxColour;
class wxFont;
class wxGraphicsContext;
class wxRect;
class wxString;

namespace CellTextCache {

// Draws the text with its top left at (x, y) in the font and colour on the
// graphics context, from a kept layout, cut off at the edges of the cell
// (and within the context's clipping), leaving the context as it was.
// False, having drawn nothing, where texts cannot be kept (not a Cairo
// context, the text library not at hand, a text that is not valid Unicode).
bool Draw(wxGraphicsContext& context, const wxFont& font, const wxColour& colour, const wxString& text,
	const wxRect& cell, double x, double y);

// Drops every kept text (the theme changed; the program ends).
void Forget();

// The texts kept now, and the most that are kept.
size_t Size();
size_t Capacity();

} // namespace CellTextCache
