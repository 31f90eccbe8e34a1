#pragma once

// Captchas as BMP files: drawing the ones we send (1 bit per pixel, from a
// small built-in glyph set, without any display) and checking and decoding
// the ones peers send us. A peer's file is checked against its own header
// first (file size, header and palette sizes, pixel size, row data inside
// the file) and only then decoded; nothing outside the buffer is read.

#include "peers/ChatFrontEnd.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace captcha {

// The sizes a peer's captcha may have: the file in bytes, the image in
// pixels (all bounds included).
constexpr size_t MIN_FILE_SIZE = 129;
constexpr size_t MAX_FILE_SIZE = 4095;
constexpr uint32_t MIN_WIDTH = 11;
constexpr uint32_t MAX_WIDTH = 149;
constexpr uint32_t MIN_HEIGHT = 11;
constexpr uint32_t MAX_HEIGHT = 49;

// The characters our captchas are made of (none that is easily taken for
// another), and the number in one captcha.
extern const char ALPHABET[];
constexpr size_t ANSWER_LENGTH = 4;

// The size of the images we draw.
constexpr uint32_t IMAGE_WIDTH = 110;
constexpr uint32_t IMAGE_HEIGHT = 40;

enum class BmpCheck {
	OK,
	// The file is smaller than MIN_FILE_SIZE or larger than MAX_FILE_SIZE.
	BAD_SIZE,
	// Not a BMP we read, inconsistent with itself, or of a pixel size out of
	// bounds.
	BAD_IMAGE
};

// Checks the file and, when it is fine, decodes it into image (the bytes
// copied into image.bmp).
BmpCheck CheckAndDecodeBmp(const uint8_t* data, size_t size, CCaptchaImage& image);

// Four characters of the alphabet from the process-wide random pool.
wxString RandomAnswer();
// The answer drawn in black on white with jitter and noise, as a 1-bit BMP
// of IMAGE_WIDTH x IMAGE_HEIGHT. Characters outside the alphabet are left
// blank.
std::vector<uint8_t> DrawBmp(const wxString& answer, std::mt19937& random);

// The built-in captcha source.
class CBuiltInCaptchaSource : public ICaptchaSource {
public:
	bool MakeCaptcha(std::vector<uint8_t>& bmp, wxString& answer) override;
};

} // namespace captcha
