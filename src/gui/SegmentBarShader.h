#pragma once

// Turns byte ranges of a file, each with a colour, into a bar of pixel
// columns: ranges are mapped proportionally from the file size onto the
// width, partial pixels blended. The bar is drawn flat or with a vertical
// 3D shading whose strength is the depth (1 to 5). Each list keeps one
// shader for all its rows and sets height, width, file size and depth
// before each bar.
//
// Main thread only.

#include "gui/RgbColour.h"

#include <cstdint>
#include <vector>

class wxDC;

class CSegmentBarShader {
public:
	explicit CSegmentBarShader(int height = 16);

	// A height below 1 is taken as 1.
	void SetHeight(int height);
	// Only for width > 0; every pixel becomes black.
	void SetWidth(int width);
	// A size of 0 is taken as 1 byte, so that no range divides by zero.
	void SetFileSize(uint64_t size);
	// 0 becomes 1, above 5 becomes 5.
	void Set3dDepth(unsigned depth);

	void Fill(const CRgbColour& colour);
	// Adds the colour to the pixels of the bytes start..end (inclusive at
	// both ends in the callers' terms: end + 1 is where coverage ends).
	void FillRange(uint64_t start, uint64_t end, const CRgbColour& colour);
	void Draw(wxDC& dc, int x, int y, bool flat);

	int GetHeight() const { return m_height; }
	uint32_t GetWidth() const { return m_width; }
	uint64_t GetFileSize() const { return m_fileSize; }
	uint16_t Get3dDepth() const { return m_depth; }
	const CRgbColour& GetPixel(uint32_t column) const { return m_pixels[column]; }
	// The shading factors of the upper rows (built by the first 3D draw).
	const std::vector<double>& GetModifiers() const { return m_modifiers; }

private:
	void BuildModifiers();
	void AddWeighted(uint32_t column, double weight, const CRgbColour& colour);

	uint32_t m_width = 1;
	int m_height;
	uint64_t m_fileSize = 1;
	std::vector<double> m_modifiers;
	uint16_t m_depth = 10;
	std::vector<CRgbColour> m_pixels;
};
