#pragma once

// A colour of three bytes with a cached pen and brush. Owner-drawn lists ask
// for pens and brushes of the same few colours on every repaint: the cache
// hands out one shared pen and one shared brush per colour instead of
// creating new ones.

#include <wx/brush.h>
#include <wx/colour.h>
#include <wx/pen.h>
#include <wx/settings.h>

#include <cstdint>

class CRgbColour {
public:
	CRgbColour() = default;
	CRgbColour(uint8_t red, uint8_t green, uint8_t blue)
		: m_red(red), m_green(green), m_blue(blue)
	{
	}
	explicit CRgbColour(const wxColour& colour)
		: m_red(colour.Red()), m_green(colour.Green()), m_blue(colour.Blue())
	{
	}
	// The colour the system uses for that purpose now.
	explicit CRgbColour(wxSystemColour colour)
		: CRgbColour(wxSystemSettings::GetColour(colour))
	{
	}
	// From the stored form of colour preferences and category colours.
	static CRgbColour FromPackedRGB(uint32_t packed)
	{
		return CRgbColour(packed & 0xff, (packed >> 8) & 0xff, (packed >> 16) & 0xff);
	}

	uint8_t Red() const { return m_red; }
	uint8_t Green() const { return m_green; }
	uint8_t Blue() const { return m_blue; }

	// blue<<16 | green<<8 | red.
	uint32_t GetPackedRGB() const
	{
		return (uint32_t(m_blue) << 16) | (uint32_t(m_green) << 8) | uint32_t(m_red);
	}
	wxColour ToColour() const { return wxColour(m_red, m_green, m_blue, 255); }

	// Each component times percent / 100, truncated, at most 255. The
	// cached pen and brush are of the old colour and are dropped.
	CRgbColour& ScaleBrightness(int percent);

	// The shared solid pen of width 1 and the shared solid brush of this
	// colour; the objects belong to the toolkit's pen and brush lists.
	const wxPen& GetPen() const;
	const wxBrush& GetBrush() const;

	bool operator==(const CRgbColour& other) const
	{
		return m_red == other.m_red && m_green == other.m_green && m_blue == other.m_blue;
	}
	bool operator!=(const CRgbColour& other) const { return !(*this == other); }

private:
	uint8_t m_red = 0;
	uint8_t m_green = 0;
	uint8_t m_blue = 0;
	mutable const wxPen* m_pen = nullptr;
	mutable const wxBrush* m_brush = nullptr;
};

// The number of distinct pens and brushes the cache holds (for tests).
size_t RgbColourCachedPens();
size_t RgbColourCachedBrushes();
