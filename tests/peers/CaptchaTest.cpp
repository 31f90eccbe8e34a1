// Captcha files: the ones we draw decode to their size and show ink where
// the glyphs are, an outside tool reads them as bitmaps, and a peer's file
// is refused for its size, for pixel sizes out of bounds and for headers
// that do not agree with the file, before anything is decoded.
#include "peers/BmpBytes.h"
#include "peers/Captcha.h"
#include "support/SkipOrFail.h"
#include "support/TempDir.h"
#include "support/FileContents.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <climits>
#include <cstdlib>
#include <set>
#include <string>

namespace {

using captcha::BmpCheck;
using namespace tolvo_test;

BmpCheck Check(const std::string& bytes, CCaptchaImage& image)
{
	return captcha::CheckAndDecodeBmp(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), image);
}

BmpCheck Check(const std::string& bytes)
{
	CCaptchaImage image;
	return Check(bytes, image);
}

std::string Bytes(const std::vector<uint8_t>& v)
{
	return std::string(v.begin(), v.end());
}

TEST(Captcha, DrawnCaptchasDecodeWithInkInEveryCharacterCell)
{
	std::mt19937 random(11);
	std::set<wxString> answers;
	for (int i = 0; i < 50; ++i) {
		const wxString answer = captcha::RandomAnswer();
		ASSERT_EQ(captcha::ANSWER_LENGTH, answer.length());
		for (size_t k = 0; k < answer.length(); ++k) {
			EXPECT_NE(nullptr, std::strchr(captcha::ALPHABET, static_cast<char>(answer[k].GetValue()))) << answer;
		}
		answers.insert(answer);

		const std::vector<uint8_t> bmp = captcha::DrawBmp(answer, random);
		EXPECT_GE(bmp.size(), captcha::MIN_FILE_SIZE);
		EXPECT_LE(bmp.size(), captcha::MAX_FILE_SIZE);
		CCaptchaImage image;
		ASSERT_EQ(BmpCheck::OK, Check(Bytes(bmp), image)) << answer;
		EXPECT_EQ(captcha::IMAGE_WIDTH, image.width);
		EXPECT_EQ(captcha::IMAGE_HEIGHT, image.height);
		ASSERT_EQ(size_t(image.width) * image.height, image.pixels.size());
		// Each character's quarter holds far more ink than the noise alone
		// puts there (a glyph is at least 9 of 35 cells of 3 x 3 pixels).
		const uint32_t cell = image.width / 4;
		for (uint32_t c = 0; c < 4; ++c) {
			size_t dark = 0;
			for (uint32_t y = 0; y < image.height; ++y) {
				for (uint32_t x = c * cell; x < (c + 1) * cell; ++x) {
					dark += image.pixels[size_t(y) * image.width + x] == 0;
				}
			}
			EXPECT_GT(dark, 70u) << answer << " character " << c;
		}
	}
	// Twenty bits of answer: fifty draws do not repeat.
	EXPECT_GT(answers.size(), 45u);

	// The same answer is never drawn the same way twice.
	std::mt19937 other(12);
	EXPECT_NE(captcha::DrawBmp(wxT("ABCD"), random), captcha::DrawBmp(wxT("ABCD"), other));
}

TEST(Captcha, AnOutsideToolReadsTheDrawnFileAsAOneBitBitmap)
{
	if (std::system("command -v file >/dev/null 2>&1") != 0) {
		TOLVO_SKIP_OR_FAIL("the file tool is needed to read the captcha from outside");
	}
	TempDir dir;
	std::mt19937 random(3);
	const std::string path = dir.File("captcha.bmp");
	WriteFileBytes(path, Bytes(captcha::DrawBmp(wxT("K7QZ"), random)));
	std::string out;
	FILE* run = ::popen(("file -b '" + path + "'").c_str(), "r");
	ASSERT_NE(nullptr, run);
	char buffer[256];
	while (std::fgets(buffer, sizeof(buffer), run)) {
		out += buffer;
	}
	::pclose(run);
	EXPECT_NE(std::string::npos, out.find("PC bitmap")) << out;
	EXPECT_NE(std::string::npos, out.find("110 x 40 x 1")) << out;
}

TEST(Captcha, PeerFilesAreCheckedAgainstTheirOwnHeaderBeforeDecoding)
{
	struct Case {
		const char* what;
		BmpFields fields;
		BmpCheck expected;
	};
	auto with = [](auto change) {
		BmpFields f;
		change(f);
		return f;
	};
	const Case cases[] = {
		{"a plain 1-bit file", BmpFields(), BmpCheck::OK},
		{"the smallest pixel size", with([](BmpFields& f) { f.width = 11; f.height = 11; f.padding = 40; }), BmpCheck::OK},
		{"the largest pixel size", with([](BmpFields& f) { f.width = 149; f.height = 49; }), BmpCheck::OK},
		{"rows stored top first", with([](BmpFields& f) { f.height = -20; }), BmpCheck::OK},
		{"4 bits", with([](BmpFields& f) { f.bits = 4; }), BmpCheck::OK},
		{"8 bits with two colours", with([](BmpFields& f) { f.bits = 8; f.colours = 2; }), BmpCheck::OK},
		{"true colour", with([](BmpFields& f) { f.width = 20; f.height = 20; f.bits = 24; }), BmpCheck::OK},
		{"150 pixels wide", with([](BmpFields& f) { f.width = 150; }), BmpCheck::BAD_IMAGE},
		{"10 pixels wide", with([](BmpFields& f) { f.width = 10; f.padding = 100; }), BmpCheck::BAD_IMAGE},
		{"50 pixels high", with([](BmpFields& f) { f.height = 50; }), BmpCheck::BAD_IMAGE},
		{"10 pixels high", with([](BmpFields& f) { f.height = 10; }), BmpCheck::BAD_IMAGE},
		{"a header claiming a huge image",
			with([](BmpFields& f) { f.width = 0x7FFFFFFF; f.height = 0x7FFFFFFF; f.rowBytes = 200; }), BmpCheck::BAD_IMAGE},
		{"the lowest height", with([](BmpFields& f) { f.height = INT32_MIN; f.rowBytes = 200; }), BmpCheck::BAD_IMAGE},
		{"a file size field that is not the file's", with([](BmpFields& f) { f.fileSize = 4000; }), BmpCheck::BAD_IMAGE},
		{"rows cut short", with([](BmpFields& f) { f.rowBytes = 100; f.padding = 50; }), BmpCheck::BAD_IMAGE},
		{"pixels starting past the end", with([](BmpFields& f) { f.pixelOffset = 5000; }), BmpCheck::BAD_IMAGE},
		{"pixels starting inside the palette", with([](BmpFields& f) { f.pixelOffset = 58; }), BmpCheck::BAD_IMAGE},
		{"an image size larger than the file", with([](BmpFields& f) { f.imageSize = 100000; }), BmpCheck::BAD_IMAGE},
		{"more colours than the bits hold", with([](BmpFields& f) { f.colours = 3; }), BmpCheck::BAD_IMAGE},
		{"a pixel outside a short palette", with([](BmpFields& f) { f.bits = 8; f.colours = 1; }), BmpCheck::BAD_IMAGE},
		{"run-length compression", with([](BmpFields& f) { f.bits = 8; f.compression = 1; }), BmpCheck::BAD_IMAGE},
		{"16 bits", with([](BmpFields& f) { f.bits = 16; }), BmpCheck::BAD_IMAGE},
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.expected, Check(MakeBmp(c.fields))) << c.what;
	}

	// The file sizes: 129 and 4095 bytes are taken, 128 and 4096 are not
	// (whatever the file says of itself).
	for (size_t size : {size_t(128), size_t(129), size_t(4095), size_t(4096)}) {
		BmpFields f;
		f.width = 11;
		f.height = 11;
		const size_t base = MakeBmp(f).size();
		ASSERT_LE(base, size);
		f.padding = size - base;
		const std::string bytes = MakeBmp(f);
		ASSERT_EQ(size, bytes.size());
		EXPECT_EQ(size == 128 || size == 4096 ? BmpCheck::BAD_SIZE : BmpCheck::OK, Check(bytes)) << size;
	}
	CCaptchaImage none;
	EXPECT_EQ(BmpCheck::BAD_SIZE, captcha::CheckAndDecodeBmp(nullptr, 0, none));

	// Not a bitmap at all.
	std::string text(600, 'x');
	EXPECT_EQ(BmpCheck::BAD_IMAGE, Check(text));
}

TEST(Captcha, DecodingFollowsTheRowOrderAndThePalette)
{
	BmpFields f;
	f.width = 16;
	f.height = 12;
	f.padding = 30;
	std::string bytes = MakeBmp(f);
	// The first stored row (the bottom one) all black, the rest 0xAA.
	const size_t offset = 14 + 40 + 8;
	for (size_t i = 0; i < 4; ++i) {
		bytes[offset + i] = 0;
	}
	CCaptchaImage image;
	ASSERT_EQ(BmpCheck::OK, Check(bytes, image));
	EXPECT_EQ(0, image.pixels[11 * 16 + 1]);
	EXPECT_EQ(255, image.pixels[0]);
	EXPECT_EQ(0, image.pixels[1]);
	EXPECT_EQ(bytes, std::string(image.bmp.begin(), image.bmp.end()));

	// Stored top first, the black row is the top one.
	BmpFields top = f;
	top.height = -12;
	std::string down = MakeBmp(top);
	for (size_t i = 0; i < 4; ++i) {
		down[offset + i] = 0;
	}
	ASSERT_EQ(BmpCheck::OK, Check(down, image));
	EXPECT_EQ(0, image.pixels[1]);
	EXPECT_EQ(0, image.pixels[0]);
	EXPECT_EQ(255, image.pixels[11 * 16]);
}

} // namespace
