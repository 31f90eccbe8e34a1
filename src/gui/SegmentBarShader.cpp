/*
 * Rasterises coloured byte ranges into a single row of RGB pixels and repeats that row over the
 * bar's height when drawing. The setters come first, because a new width blanks the row and a new
 * height or depth discards the shading factors. Fill then lays a base colour, FillRange paints
 * over it in call order, and Draw only reads the row, building the factors when a shaded draw
 * finds none.
 */
#include "gui/SegmentBarShader.h"

#include <wx/bitmap.h>
#include <wx/dc.h>
#include <wx/image.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

CSegmentBarShader::CSegmentBarShader(int height)
	: m_height(std::max(1, height)), m_pixels(1, CRgbColour(0, 0, 0))
{
}

void CSegmentBarShader::SetHeight(int height)
{
	height = std::max(1, height);
	if (height != m_height) {
		m_height = height;
		m_modifiers.clear();
	}
}

void CSegmentBarShader::SetWidth(int width)
{
	if (width > 0) {
		m_width = static_cast<uint32_t>(width);
		m_pixels.assign(m_width, CRgbColour(0, 0, 0));
	}
}

void CSegmentBarShader::SetFileSize(uint64_t size)
{
	m_fileSize = size > 0 ? size : 1;
}

void CSegmentBarShader::Set3dDepth(unsigned depth)
{
	if (depth == 0) {
		depth = 1;
	} else if (depth > 5) {
		depth = 5;
	}
	if (depth != m_depth) {
		m_depth = static_cast<uint16_t>(depth);
		m_modifiers.clear();
	}
}

void CSegmentBarShader::Fill(const CRgbColour& colour)
{
	std::fill(m_pixels.begin(), m_pixels.end(), colour);
}

void CSegmentBarShader::AddWeighted(uint32_t column, double weight, const CRgbColour& colour)
{
	CRgbColour& pixel = m_pixels[column];
	auto add = [weight](uint8_t own, uint8_t added) {
		// The 0.5 rounds to nearest and the clamp stops a byte from wrapping: own 200 plus 0.5 of
		// 200 gives 255.
		const double value = std::trunc(weight * added + own + 0.5);
		return static_cast<uint8_t>(value >= 255 ? 255 : (value <= 0 ? 0 : value));
	};
	pixel = CRgbColour(add(pixel.Red(), colour.Red()), add(pixel.Green(), colour.Green()), add(pixel.Blue(), colour.Blue()));
}

void CSegmentBarShader::FillRange(uint64_t start, uint64_t end, const CRgbColour& colour)
{
	const uint64_t size = m_fileSize;
	if (start >= end || start >= size) {
		return;
	}
	const uint64_t stop = std::min(end + 1, size);
	const uint64_t width = m_width;
	// With 100 bytes on 10 columns, bytes 15 to 34 give stop 35, first 1 and last 3. Columns 1 and
	// 3 get half weight (2 - 1.5 and 3.5 - 3), column 2 is overwritten.
	const uint64_t first = width * start / size;
	uint64_t last = width * stop / size;
	// Coverage up to the end of the file lands one past the last column; stepping back keeps the
	// index valid and makes f2 a full 1.
	if (last == width) {
		last = width - 1;
	}
	const double f1 = static_cast<double>(first + 1) - static_cast<double>(width) * start / size;
	const double f2 = static_cast<double>(width) * stop / size - static_cast<double>(last);
	if (first == last) {
		// Both fractions lie in one column: bytes 12 to 14 of that bar give 0.8 + 0.5 - 1 = 0.3 of
		// column 1.
		AddWeighted(static_cast<uint32_t>(first), f1 + f2 - 1, colour);
		return;
	}
	AddWeighted(static_cast<uint32_t>(first), f1, colour);
	AddWeighted(static_cast<uint32_t>(last), f2, colour);
	for (uint64_t column = first + 1; column < last; ++column) {
		m_pixels[column] = colour;
	}
}

void CSegmentBarShader::BuildModifiers()
{
	const int count = (m_height + 1) / 2;
	const double pi = 3.141592653589793;
	const double edge = 7 - m_depth;
	const double angle = pi / edge;
	// The sine's argument runs from here to pi/2, so the middle row gets factor 1 and the outer
	// row is darkest: depth 5 starts at sin 0 = 0, depth 1 at sin(pi/3), about 0.87.
	const double start = (edge * 0.5 - 1) * angle;
	m_modifiers.resize(count);
	if (count == 1) {
		// One shaded row (a bar of height 1 or 2): it is the middle row,
		// which keeps the colours.
		m_modifiers[0] = 1.0;
		return;
	}
	const double step = angle / (count - 1);
	for (int i = 0; i < count; ++i) {
		m_modifiers[i] = std::sin(start + i * step);
	}
}

void CSegmentBarShader::Draw(wxDC& dc, int x, int y, bool flat)
{
	if (!flat && m_modifiers.empty()) {
		BuildModifiers();
	}
	const size_t rowBytes = static_cast<size_t>(m_width) * 3;
	// wxImage takes ownership of this buffer and releases it with free, so it must come from
	// malloc and is not freed here.
	unsigned char* data = static_cast<unsigned char*>(std::malloc(rowBytes * m_height));
	if (!data) {
		return;
	}
	if (flat) {
		for (uint32_t i = 0; i < m_width; ++i) {
			data[i * 3] = m_pixels[i].Red();
			data[i * 3 + 1] = m_pixels[i].Green();
			data[i * 3 + 2] = m_pixels[i].Blue();
		}
		for (int row = 1; row < m_height; ++row) {
			std::memcpy(data + row * rowBytes, data, rowBytes);
		}
	} else {
		const int upper = (m_height + 1) / 2;
		for (int row = 0; row < upper; ++row) {
			const double factor = m_modifiers[row];
			unsigned char* line = data + row * rowBytes;
			for (uint32_t i = 0; i < m_width; ++i) {
				auto shade = [factor](uint8_t value) {
					const double shaded = std::trunc(value * factor + 0.5);
					return static_cast<unsigned char>(shaded >= 255 ? 255 : (shaded <= 0 ? 0 : shaded));
				};
				line[i * 3] = shade(m_pixels[i].Red());
				line[i * 3 + 1] = shade(m_pixels[i].Green());
				line[i * 3 + 2] = shade(m_pixels[i].Blue());
			}
		}
		// The lower half mirrors the upper: at height 5, row 3 copies row 1 and row 4 copies row
		// 0.
		for (int row = upper; row < m_height; ++row) {
			std::memcpy(data + row * rowBytes, data + (m_height - 1 - row) * rowBytes, rowBytes);
		}
	}
	wxImage image(static_cast<int>(m_width), m_height, data);
	dc.DrawBitmap(wxBitmap(image), x, y, false);
}
