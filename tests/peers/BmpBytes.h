#pragma once

// BMP files built byte by byte from the file layout (file header, info
// header, palette, rows padded to 4 bytes), independent of the node's own
// captcha code, with fields a test may spoil.

#include <cstdint>
#include <string>

namespace tolvo_test {

struct BmpFields {
	int32_t width = 60;
	int32_t height = 20;
	uint16_t bits = 1;
	uint32_t compression = 0;
	// 0: the palette's full size.
	uint32_t colours = 0;
	// Filled in when left at these values.
	int64_t fileSize = -1;
	int64_t pixelOffset = -1;
	int64_t imageSize = -1;
	// The rows as many bytes as the size says; a test may cut or pad.
	int64_t rowBytes = -1;
	// Appended after the rows.
	size_t padding = 0;
};

inline void BmpPut16(std::string& out, uint16_t value)
{
	out += static_cast<char>(value & 0xFF);
	out += static_cast<char>(value >> 8);
}

inline void BmpPut32(std::string& out, uint32_t value)
{
	for (int i = 0; i < 4; ++i) {
		out += static_cast<char>((value >> (8 * i)) & 0xFF);
	}
}

// Rows of a checkerboard of palette entries 0 and 1 (or black and white in
// true colour).
inline std::string MakeBmp(const BmpFields& f)
{
	const uint32_t height = static_cast<uint32_t>(f.height < 0 ? -static_cast<int64_t>(f.height) : f.height);
	const uint32_t width = static_cast<uint32_t>(f.width);
	const uint32_t colours = f.bits <= 8 ? (f.colours ? f.colours : (1u << f.bits)) : 0;
	const uint64_t stride = (static_cast<uint64_t>(width) * f.bits + 31) / 32 * 4;
	const uint64_t rows = f.rowBytes >= 0 ? static_cast<uint64_t>(f.rowBytes) : stride * height;
	const uint32_t offset = f.pixelOffset >= 0 ? static_cast<uint32_t>(f.pixelOffset) : 14 + 40 + colours * 4;
	std::string out = "BM";
	const uint64_t total = 14 + 40 + colours * 4 + rows + f.padding;
	BmpPut32(out, f.fileSize >= 0 ? static_cast<uint32_t>(f.fileSize) : static_cast<uint32_t>(total));
	BmpPut32(out, 0);
	BmpPut32(out, offset);
	BmpPut32(out, 40);
	BmpPut32(out, static_cast<uint32_t>(f.width));
	BmpPut32(out, static_cast<uint32_t>(f.height));
	BmpPut16(out, 1);
	BmpPut16(out, f.bits);
	BmpPut32(out, f.compression);
	BmpPut32(out, f.imageSize >= 0 ? static_cast<uint32_t>(f.imageSize) : static_cast<uint32_t>(stride * height));
	BmpPut32(out, 2835);
	BmpPut32(out, 2835);
	BmpPut32(out, f.colours);
	BmpPut32(out, 0);
	for (uint32_t i = 0; i < colours; ++i) {
		BmpPut32(out, i == 0 ? 0x000000u : 0xFFFFFFu);
	}
	std::string pixels(rows, '\0');
	for (uint64_t i = 0; i < rows; ++i) {
		pixels[i] = (f.bits == 1) ? static_cast<char>(0xAA) : (f.bits == 4 ? static_cast<char>(0x10) : ((i % 2) ? 1 : 0));
		if (f.bits >= 24) {
			pixels[i] = (i / 3) % 2 ? static_cast<char>(0xFF) : 0;
		}
	}
	return out + pixels + std::string(f.padding, '\0');
}

} // namespace tolvo_test
