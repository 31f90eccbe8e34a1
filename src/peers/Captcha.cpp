/*
 * Draws captcha images as BMP files and decodes BMP captchas into grey pixels. CheckAndDecodeBmp
 * compares the header fields with the file size and the limits before it reads any pixel, then
 * yields one brightness byte per pixel, top row first. In the other direction, MakeCaptcha picks a
 * random answer and DrawBmp paints it from a small glyph table, adds noise and writes a 1-bit
 * file. The order of the alphabet links the parts: an index into it is also the index of the
 * glyph.
 */
#include "peers/Captcha.h"

#include "base/Random.h"

#include <cstring>

namespace captcha {

// I, O, 0 and 1 are absent, so no answer depends on telling them apart. A change here needs the
// same change, in the same order, in GLYPHS.
const char ALPHABET[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

namespace {

// One less than the array, which also holds the terminating zero.
constexpr size_t ALPHABET_SIZE = sizeof(ALPHABET) - 1;
static_assert(ALPHABET_SIZE == 32, "an answer character is five random bits");

// The glyphs, 5 x 7, in the order of the alphabet.
constexpr int GLYPH_WIDTH = 5;
constexpr int GLYPH_HEIGHT = 7;
const char* const GLYPHS[ALPHABET_SIZE][GLYPH_HEIGHT] = {
	{".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}, // A
	{"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}, // B
	{".####", "#....", "#....", "#....", "#....", "#....", ".####"}, // C
	{"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}, // D
	{"#####", "#....", "#....", "####.", "#....", "#....", "#####"}, // E
	{"#####", "#....", "#....", "####.", "#....", "#....", "#...."}, // F
	{".####", "#....", "#....", "#.###", "#...#", "#...#", ".###."}, // G
	{"#...#", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}, // H
	{"..###", "...#.", "...#.", "...#.", "...#.", "#..#.", ".##.."}, // J
	{"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}, // K
	{"#....", "#....", "#....", "#....", "#....", "#....", "#####"}, // L
	{"#...#", "##.##", "#.#.#", "#.#.#", "#...#", "#...#", "#...#"}, // M
	{"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}, // N
	{"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}, // P
	{".###.", "#...#", "#...#", "#...#", "#.#.#", "#..#.", ".##.#"}, // Q
	{"####.", "#...#", "#...#", "####.", "#.#..", "#..#.", "#...#"}, // R
	{".####", "#....", "#....", ".###.", "....#", "....#", "####."}, // S
	{"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}, // T
	{"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}, // U
	{"#...#", "#...#", "#...#", "#...#", "#...#", ".#.#.", "..#.."}, // V
	{"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "#.#.#", ".#.#."}, // W
	{"#...#", "#...#", ".#.#.", "..#..", ".#.#.", "#...#", "#...#"}, // X
	{"#...#", "#...#", ".#.#.", "..#..", "..#..", "..#..", "..#.."}, // Y
	{"#####", "....#", "...#.", "..#..", ".#...", "#....", "#####"}, // Z
	{".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}, // 2
	{"####.", "....#", "....#", ".###.", "....#", "....#", "####."}, // 3
	{"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}, // 4
	{"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}, // 5
	{"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}, // 6
	{"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}, // 7
	{".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}, // 8
	{".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}, // 9
};

// Each glyph pixel is drawn as a SCALE x SCALE block.
constexpr int SCALE = 3;
// One noise pixel in about this many.
constexpr uint32_t NOISE_ONE_IN = 40;

constexpr size_t FILE_HEADER_SIZE = 14;
constexpr uint32_t INFO_HEADER_SIZE = 40;
constexpr uint32_t CORE_HEADER_SIZE = 12;
constexpr uint32_t V4_HEADER_SIZE = 108;
constexpr uint32_t V5_HEADER_SIZE = 124;
constexpr uint32_t BI_RGB = 0;

// Assembled byte by byte, low byte first, so neither the alignment of p nor the byte order of the
// machine matters: 36 04 in hex gives 0x0436, or 1078.
uint16_t Le16(const uint8_t* p)
{
	return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Le32(const uint8_t* p)
{
	// Each byte is widened before the shift, because a top byte of 0x80 or more shifted by 24
	// would not fit a signed int.
	return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
		| (static_cast<uint32_t>(p[3]) << 24);
}

void Put16(std::vector<uint8_t>& out, uint16_t value)
{
	out.push_back(static_cast<uint8_t>(value));
	out.push_back(static_cast<uint8_t>(value >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t value)
{
	for (int i = 0; i < 4; ++i) {
		out.push_back(static_cast<uint8_t>(value >> (8 * i)));
	}
}

uint8_t Luminance(uint8_t blue, uint8_t green, uint8_t red)
{
	// The weights add up to 1000, so white stays at 255 and the result always fits a byte. The
	// division rounds down: pure red gives 76.
	return static_cast<uint8_t>((red * 299u + green * 587u + blue * 114u) / 1000u);
}

int GlyphIndex(wxUniChar c)
{
	for (size_t i = 0; i < ALPHABET_SIZE; ++i) {
		if (c == static_cast<wxUniChar>(ALPHABET[i])) {
			return static_cast<int>(i);
		}
	}
	// Reached by lower-case letters too, as the comparison is exact.
	return -1;
}

} // namespace

BmpCheck CheckAndDecodeBmp(const uint8_t* data, size_t size, CCaptchaImage& image)
{
	// The fields up to byte 17 are read before any further length check, so MIN_FILE_SIZE must not
	// fall below 18.
	if (!data || size < MIN_FILE_SIZE || size > MAX_FILE_SIZE) {
		return BmpCheck::BAD_SIZE;
	}
	// The header, all of it inside the file and consistent with it.
	if (data[0] != 'B' || data[1] != 'M' || Le32(data + 2) != size) {
		return BmpCheck::BAD_IMAGE;
	}
	const uint32_t pixelOffset = Le32(data + 10);
	const uint32_t headerSize = Le32(data + FILE_HEADER_SIZE);
	if (headerSize != CORE_HEADER_SIZE && headerSize != INFO_HEADER_SIZE && headerSize != V4_HEADER_SIZE
		&& headerSize != V5_HEADER_SIZE) {
		return BmpCheck::BAD_IMAGE;
	}
	// Must pass before the header fields are read: a 124-byte header needs a file of at least 138
	// bytes.
	if (FILE_HEADER_SIZE + headerSize > size) {
		return BmpCheck::BAD_IMAGE;
	}
	const uint8_t* info = data + FILE_HEADER_SIZE;
	// Wider than the 32-bit fields, so that even a height of -2147483648 can be negated below.
	int64_t width = 0;
	int64_t height = 0;
	uint16_t planes = 0;
	uint16_t bits = 0;
	uint32_t compression = BI_RGB;
	uint32_t imageSize = 0;
	uint32_t colours = 0;
	size_t paletteEntrySize = 4;
	// The 12-byte header has 16-bit dimensions and palette entries of three bytes. The longer
	// headers share the layout of their first 40 bytes, so one branch reads them all.
	if (headerSize == CORE_HEADER_SIZE) {
		width = Le16(info + 4);
		height = Le16(info + 6);
		planes = Le16(info + 8);
		bits = Le16(info + 10);
		paletteEntrySize = 3;
	} else {
		width = static_cast<int32_t>(Le32(info + 4));
		height = static_cast<int32_t>(Le32(info + 8));
		planes = Le16(info + 12);
		bits = Le16(info + 14);
		compression = Le32(info + 16);
		imageSize = Le32(info + 20);
		colours = Le32(info + 32);
	}
	// A negative height stores the rows top first.
	const bool topDown = height < 0;
	if (topDown) {
		height = -height;
	}
	// Limiting both sides here also bounds the stride, the pixel size and the buffer allocated
	// later. A top-down image is judged by its height without the sign.
	if (width < MIN_WIDTH || width > MAX_WIDTH || height < MIN_HEIGHT || height > MAX_HEIGHT) {
		return BmpCheck::BAD_IMAGE;
	}
	if (planes != 1 || compression != BI_RGB) {
		return BmpCheck::BAD_IMAGE;
	}
	if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
		return BmpCheck::BAD_IMAGE;
	}
	// Only the palette formats have colours; any count told beside true
	// colour is not looked at.
	const uint32_t maxColours = bits <= 8 ? (1u << bits) : 0;
	if (bits > 8) {
		colours = 0;
	} else if (colours == 0) {
		// Zero in the file means a full palette, such as 16 entries at 4 bits.
		colours = maxColours;
	} else if (colours > maxColours) {
		return BmpCheck::BAD_IMAGE;
	}
	const size_t paletteSize = bits <= 8 ? colours * paletteEntrySize : 0;
	const size_t paletteStart = FILE_HEADER_SIZE + headerSize;
	// Rows are padded to whole groups of four bytes: 10 pixels of 24 bits take 240 bits, which
	// round up to 32 bytes.
	const size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
	const size_t pixelBytes = stride * static_cast<size_t>(height);
	// The order matters: size - pixelOffset would wrap if the offset had not been found to lie
	// within the file first. With a 40-byte header and two colours, the pixels may start at byte
	// 62 at the earliest.
	if (pixelOffset < paletteStart + paletteSize || pixelOffset > size || size - pixelOffset < pixelBytes) {
		return BmpCheck::BAD_IMAGE;
	}
	// The stated image size may be left at zero. Otherwise it must cover all rows and end inside
	// the file.
	if (imageSize != 0 && (imageSize < pixelBytes || imageSize > size - pixelOffset)) {
		return BmpCheck::BAD_IMAGE;
	}

	// Decoding reads only what the checks above found inside the file.
	std::vector<uint8_t> palette(colours);
	for (uint32_t i = 0; i < colours && bits <= 8; ++i) {
		// The colours are stored blue, green, red; a fourth byte, where there is one, is skipped.
		const uint8_t* entry = data + paletteStart + i * paletteEntrySize;
		palette[i] = Luminance(entry[0], entry[1], entry[2]);
	}
	const uint32_t w = static_cast<uint32_t>(width);
	const uint32_t h = static_cast<uint32_t>(height);
	std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
	for (uint32_t row = 0; row < h; ++row) {
		const uint8_t* line = data + pixelOffset + stride * row;
		// In a bottom-up image of 40 rows, the first stored row is y 39.
		const uint32_t y = topDown ? row : h - 1 - row;
		for (uint32_t x = 0; x < w; ++x) {
			uint8_t value = 0;
			if (bits <= 8) {
				uint32_t index = 0;
				if (bits == 8) {
					index = line[x];
				} else if (bits == 4) {
					// The left pixel of each pair is in the high half of the byte: x = 5 takes the
					// low half of byte 2.
					index = (x % 2 == 0) ? (line[x / 2] >> 4) : (line[x / 2] & 0x0F);
				} else {
					// The leftmost pixel is the top bit: x = 10 takes byte 1 shifted right by 5.
					index = (line[x / 8] >> (7 - x % 8)) & 1;
				}
				// A palette may be shorter than the bit depth allows. With 10 colours at 8 bits,
				// index 10 would already read past its end.
				if (index >= colours) {
					return BmpCheck::BAD_IMAGE;
				}
				value = palette[index];
			} else {
				const uint8_t* p = line + static_cast<size_t>(x) * (bits / 8);
				value = Luminance(p[0], p[1], p[2]);
			}
			pixels[static_cast<size_t>(y) * w + x] = value;
		}
	}
	// The result is filled only after every check and the whole decoding, so a refused file leaves
	// the caller's image unchanged.
	image.width = w;
	image.height = h;
	image.bmp.assign(data, data + size);
	image.pixels.swap(pixels);
	return BmpCheck::OK;
}

wxString RandomAnswer()
{
	wxString answer;
	for (size_t i = 0; i < ANSWER_LENGTH; ++i) {
		// 256 is a multiple of 32, so the remainder favours no character: each one comes from
		// eight byte values.
		answer += static_cast<wxUniChar>(ALPHABET[RandomUInt8() % ALPHABET_SIZE]);
	}
	return answer;
}

// All variation comes from the generator passed in, so the same answer and generator state give
// the same file. Characters beyond ANSWER_LENGTH are ignored, and one outside the alphabet leaves
// its cell blank.
std::vector<uint8_t> DrawBmp(const wxString& answer, std::mt19937& random)
{
	// Ink is true; the image starts white.
	std::vector<bool> ink(static_cast<size_t>(IMAGE_WIDTH) * IMAGE_HEIGHT, false);
	auto set = [&](int x, int y) {
		// A pixel outside the image is dropped; without the test on x it would land in a
		// neighbouring row.
		if (x >= 0 && y >= 0 && x < static_cast<int>(IMAGE_WIDTH) && y < static_cast<int>(IMAGE_HEIGHT)) {
			ink[static_cast<size_t>(y) * IMAGE_WIDTH + x] = true;
		}
	};
	const int cell = static_cast<int>(IMAGE_WIDTH) / static_cast<int>(ANSWER_LENGTH);
	const int glyphWidth = GLYPH_WIDTH * SCALE;
	const int glyphHeight = GLYPH_HEIGHT * SCALE;
	for (size_t i = 0; i < answer.length() && i < ANSWER_LENGTH; ++i) {
		const int glyph = GlyphIndex(answer[i]);
		if (glyph < 0) {
			continue;
		}
		// The 15-pixel glyph starts 2 to cell - 17 pixels into its cell, so even leaning right it
		// ends at cell - 2 and does not touch the next one. The cell must be wider than 18 pixels
		// and the image higher than 24, or these divisors are no longer positive.
		const int left = static_cast<int>(i) * cell + 2 + static_cast<int>(random() % (cell - glyphWidth - 3));
		const int top = 2 + static_cast<int>(random() % (IMAGE_HEIGHT - glyphHeight - 3));
		for (int gy = 0; gy < GLYPH_HEIGHT; ++gy) {
			// Each glyph row may lean one pixel, so that no two draws of a
			// character look the same.
			const int lean = static_cast<int>(random() % 3) - 1;
			for (int gx = 0; gx < GLYPH_WIDTH; ++gx) {
				if (GLYPHS[glyph][gy][gx] != '#') {
					continue;
				}
				for (int dy = 0; dy < SCALE; ++dy) {
					for (int dx = 0; dx < SCALE; ++dx) {
						set(left + gx * SCALE + dx + lean, top + gy * SCALE + dy);
					}
				}
			}
		}
	}
	// Noise flips pixels after the glyphs are drawn, so it makes both specks on the paper and
	// holes in the strokes.
	for (size_t p = 0; p < ink.size(); ++p) {
		if (random() % NOISE_ONE_IN == 0) {
			ink[p] = !ink[p];
		}
	}

	const uint32_t stride = ((IMAGE_WIDTH + 31) / 32) * 4;
	// File header, info header and two palette entries of four bytes: 14 + 40 + 8 = 62.
	const uint32_t pixelOffset = static_cast<uint32_t>(FILE_HEADER_SIZE) + INFO_HEADER_SIZE + 2 * 4;
	const uint32_t fileSize = pixelOffset + stride * IMAGE_HEIGHT;
	std::vector<uint8_t> out;
	out.reserve(fileSize);
	out.push_back('B');
	out.push_back('M');
	Put32(out, fileSize);
	Put32(out, 0);
	Put32(out, pixelOffset);
	Put32(out, INFO_HEADER_SIZE);
	Put32(out, IMAGE_WIDTH);
	// Positive: the bottom row first.
	Put32(out, IMAGE_HEIGHT);
	// One plane, then one bit per pixel.
	Put16(out, 1);
	Put16(out, 1);
	Put32(out, BI_RGB);
	Put32(out, stride * IMAGE_HEIGHT);
	// 72 dots per inch.
	Put32(out, 2835);
	Put32(out, 2835);
	// The number of palette colours, then how many of them are important.
	Put32(out, 2);
	Put32(out, 2);
	// Palette: 0 black ink, 1 white paper.
	Put32(out, 0x00000000);
	Put32(out, 0x00FFFFFF);
	for (uint32_t row = 0; row < IMAGE_HEIGHT; ++row) {
		const uint32_t y = IMAGE_HEIGHT - 1 - row;
		std::vector<uint8_t> line(stride, 0);
		for (uint32_t x = 0; x < IMAGE_WIDTH; ++x) {
			if (!ink[static_cast<size_t>(y) * IMAGE_WIDTH + x]) {
				// A set bit selects white, so the line starts as all ink and paper is added: x =
				// 10 sets 0x20 in byte 1. The padding bits at the end stay zero.
				line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
			}
		}
		out.insert(out.end(), line.begin(), line.end());
	}
	return out;
}

bool CBuiltInCaptchaSource::MakeCaptcha(std::vector<uint8_t>& bmp, wxString& answer)
{
	answer = RandomAnswer();
	// This generator decides only the placement, the lean and the noise; the answer has already
	// been drawn without it.
	std::mt19937 random(RandomUInt32());
	bmp = DrawBmp(answer, random);
	return !bmp.empty();
}

} // namespace captcha
