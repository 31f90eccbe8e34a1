/*
 * Finds a solid pen or brush for a colour in two steps: first the pointer held in the object
 * itself, then a static map keyed by the packed colour. Only a miss in both asks the wxWidgets
 * lists, which own the objects, so the maps hold bare pointers and delete nothing. Scaling changes
 * the colour in place and so has to drop both pointers.
 */
#include "gui/RgbColour.h"

#include <wx/gdicmn.h>

#include <map>

namespace {

// Pens and brushes are kept apart by the top bits of their keys.
const uint32_t PenKeyBase = 0x14000000;
const uint32_t BrushKeyBase = 0x04000000;

std::map<uint32_t, const wxPen*>& PenMap()
{
	static std::map<uint32_t, const wxPen*> map;
	return map;
}

std::map<uint32_t, const wxBrush*>& BrushMap()
{
	static std::map<uint32_t, const wxBrush*> map;
	return map;
}

} // namespace

const wxPen& CRgbColour::GetPen() const
{
	if (m_pen && m_pen->IsOk() && m_pen->GetWidth() == 1 && m_pen->GetStyle() == wxPENSTYLE_SOLID) {
		return *m_pen;
	}
	// The packed colour fills only the low 24 bits, so the base stays intact: red 255 alone gives
	// 0x140000FF.
	const uint32_t key = PenKeyBase | GetPackedRGB();
	auto& map = PenMap();
	auto found = map.find(key);
	if (found == map.end()) {
		const wxPen* pen = wxThePenList->FindOrCreatePen(ToColour(), 1, wxPENSTYLE_SOLID);
		found = map.emplace(key, pen).first;
	}
	m_pen = found->second;
	return *m_pen;
}

const wxBrush& CRgbColour::GetBrush() const
{
	if (m_brush && m_brush->IsOk() && m_brush->GetStyle() == wxBRUSHSTYLE_SOLID) {
		return *m_brush;
	}
	const uint32_t key = BrushKeyBase | GetPackedRGB();
	auto& map = BrushMap();
	auto found = map.find(key);
	if (found == map.end()) {
		const wxBrush* brush = wxTheBrushList->FindOrCreateBrush(ToColour(), wxBRUSHSTYLE_SOLID);
		found = map.emplace(key, brush).first;
	}
	m_brush = found->second;
	return *m_brush;
}

CRgbColour& CRgbColour::ScaleBrightness(int percent)
{
	// 101 at 50 percent is 50.5 and becomes 50, 200 at 150 percent is 300 and becomes 255, and a
	// negative percent gives 0.
	const auto scale = [percent](uint8_t component) {
		const double scaled = static_cast<double>(component) * percent / 100.0;
		return static_cast<uint8_t>(scaled >= 255.0 ? 255 : scaled <= 0.0 ? 0 : static_cast<int>(scaled));
	};
	m_red = scale(m_red);
	m_green = scale(m_green);
	m_blue = scale(m_blue);
	m_pen = nullptr;
	m_brush = nullptr;
	return *this;
}

size_t RgbColourCachedPens()
{
	return PenMap().size();
}

size_t RgbColourCachedBrushes()
{
	return BrushMap().size();
}
