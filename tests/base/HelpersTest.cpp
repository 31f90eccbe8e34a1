/*
 * Pins down the exact texts, codes and byte counts returned by the helpers for sizes, rates,
 * durations, file types, display names and Base32. Most tests walk a table, with rows chosen on
 * both sides of a limit or just past the last valid code. The Base32 tests share the RFC vectors
 * and Unpadded, and run both directions. Their buffers are filled with 0xEE beforehand so that any
 * byte the decoder should have left alone can be recognised.
 */
#include "base/FilePath.h"
#include "base/Helpers.h"

#include <gtest/gtest.h>

#include <wx/version.h>

#include <cstring>
#include <string>

// The tests run without a message catalogue, so every translated text shows
// as written.

TEST(FormatHelpers, FormatSize)
{
	struct Case {
		uint64_t bytes;
		const wxChar* text;
	};
	// Rows come in pairs around each change of unit. Kilobytes are cut to whole numbers, so
	// 1048575 (1023.999 kB) stays "1023 kB", while megabytes are rounded to two decimals, so one
	// byte below a gigabyte shows "1024.00 MB". Nothing follows TB: the largest 64-bit value, 2^64
	// / 2^40, becomes 16777216.
	const Case cases[] = {
		{0, wxT("0 bytes")},
		{1, wxT("1 byte")},
		{2, wxT("2 bytes")},
		{1023, wxT("1023 bytes")},
		{1024, wxT("1 kB")},
		{1048575, wxT("1023 kB")},
		{1048576, wxT("1.00 MB")},
		{1572864, wxT("1.50 MB")},
		{1073741823, wxT("1024.00 MB")},
		{1073741824, wxT("1.000 GB")},
		{1610612736, wxT("1.500 GB")},
		{1099511627776ULL, wxT("1.000 TB")},
		{0xFFFFFFFFFFFFFFFFULL, wxT("16777216.000 TB")},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(wxString(c.text), FormatSize(c.bytes)) << c.bytes;
	}
}

TEST(FormatHelpers, FormatNumber)
{
	struct Case {
		uint64_t count;
		const wxChar* text;
	};
	// Counts step by 1000, not 1024. Thousands have no decimals, so 1500 is rounded to "2k"; from
	// a million on there are two.
	const Case cases[] = {
		{0, wxT("0")},
		{999, wxT("999")},
		{1000, wxT("1k")},
		{1500, wxT("2k")},
		{2500000, wxT("2.50M")},
		{1000000000ULL, wxT("1.00G")},
		{1234567890123ULL, wxT("1.23T")},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(wxString(c.text), FormatNumber(c.count)) << c.count;
	}
}

TEST(FormatHelpers, FormatSpeed)
{
	struct Case {
		uint32_t rate;
		const wxChar* text;
	};
	// Unlike sizes, rates show decimals from the first kB, and MB/s is the last unit: the largest
	// 32-bit rate gives 4096.00 instead of moving on to GB.
	const Case cases[] = {
		{0, wxT("0 bytes/sec")},
		{1, wxT("1 byte/sec")},
		{1023, wxT("1023 bytes/sec")},
		{1024, wxT("1.00 kB/s")},
		{1536, wxT("1.50 kB/s")},
		{1048576, wxT("1.00 MB/s")},
		{0xFFFFFFFFu, wxT("4096.00 MB/s")},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(wxString(c.text), FormatSpeed(c.rate)) << c.rate;
	}
}

TEST(FormatHelpers, FormatDuration)
{
	struct Case {
		uint32_t seconds;
		uint16_t milliseconds;
		const wxChar* text;
	};
	// The unit word tells how to read the digits: "1:00 mins" is 60 seconds and "1:00 hours" is
	// 3600. In the row with days, 90061 seconds leave 3661 after one day, which is 1 hour and 1
	// minute; the last second is dropped. Seconds are padded to two digits only when there are no
	// milliseconds.
	const Case cases[] = {
		{0, 0, wxT("00 secs")},
		{5, 0, wxT("05 secs")},
		{5, 250, wxT("5.250 secs")},
		{0, 1, wxT("0.001 secs")},
		{59, 0, wxT("59 secs")},
		{60, 0, wxT("1:00 mins")},
		{3599, 0, wxT("59:59 mins")},
		{3600, 0, wxT("1:00 hours")},
		{86399, 0, wxT("23:59 hours")},
		{86400 + 3600 + 60 + 1, 0, wxT("1 Days 01:01 hours")},
		// Milliseconds count only below a minute.
		{61, 500, wxT("1:01 mins")},
	};
	for (const auto& c : cases) {
		EXPECT_EQ(wxString(c.text), FormatDuration(c.seconds, c.milliseconds)) << c.seconds;
	}
	// Leaving out the milliseconds is the same as passing 0.
	EXPECT_EQ(wxString(wxT("05 secs")), FormatDuration(5));
}

TEST(FormatHelpers, VersionTextNamesTheToolkit)
{
	const wxString text = GetVersionText();
	// The program version is a literal here and must be changed along with the one in the helper.
	// Only the start and the end are compared; what stands between them is left open.
	EXPECT_TRUE(text.StartsWith(wxT("2.3.2 compiled with wx"))) << text;
	const wxString version = wxString::Format(wxT(" v%d.%d.%d"), wxMAJOR_VERSION, wxMINOR_VERSION, wxRELEASE_NUMBER);
	EXPECT_TRUE(text.EndsWith(version)) << text;
}

TEST(FileTypes, ClassifiedByLowerCasedExtension)
{
	// The type and displayId number the same kinds differently, so the two must not be
	// interchanged. The short word and the display text differ as well, for example "Doc" and
	// "Texts".
	struct Case {
		const wxChar* name;
		ED2KFileType type;
		uint8_t displayId;
		const wxChar* shortWord;
		const wxChar* displayText;
	};
	// What follows the last dot of the file name decides: "backup.tar.gz" goes by "gz", and the
	// dot in "dir.mp3/file" belongs to the folder, so that file has no extension.
	const Case cases[] = {
		{wxT("song.mp3"), ED2KFT_AUDIO, 2, wxT("Audio"), wxT("Audio")},
		{wxT("film.AVI"), ED2KFT_VIDEO, 1, wxT("Video"), wxT("Videos")},
		{wxT("clip.Mkv"), ED2KFT_VIDEO, 1, wxT("Video"), wxT("Videos")},
		{wxT("photo.jpeg"), ED2KFT_IMAGE, 5, wxT("Image"), wxT("Pictures")},
		{wxT("setup.exe"), ED2KFT_PROGRAM, 7, wxT("Pro"), wxT("Programs")},
		{wxT("notes.txt"), ED2KFT_DOCUMENT, 6, wxT("Doc"), wxT("Texts")},
		{wxT("backup.tar.gz"), ED2KFT_ARCHIVE, 3, wxT("Arc"), wxT("Archives")},
		{wxT("disc.iso"), ED2KFT_CDIMAGE, 4, wxT("Iso"), wxT("CD-Images")},
		{wxT("dir/sub.d/track.flac"), ED2KFT_AUDIO, 2, wxT("Audio"), wxT("Audio")},
		{wxT("README"), ED2KFT_ANY, 0, wxT(""), wxT("Any")},
		{wxT("trailing."), ED2KFT_ANY, 0, wxT(""), wxT("Any")},
		{wxT("data.unknownext"), ED2KFT_ANY, 0, wxT(""), wxT("Any")},
		{wxT("dir.mp3/file"), ED2KFT_ANY, 0, wxT(""), wxT("Any")},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(wxString(c.name).ToStdString());
		const CFilePath path(c.name);
		EXPECT_EQ(c.type, GetED2KFileTypeID(path));
		EXPECT_EQ(c.displayId, GetFileTypeDisplayID(path));
		EXPECT_EQ(wxString(c.shortWord), GetED2KFileTypeText(path));
		EXPECT_EQ(wxString(c.displayText), GetFileTypeDisplayText(path));
	}
	EXPECT_EQ(ED2KFT_ANY, GetED2KFileTypeID(CFilePath()));
}

TEST(FileTypes, SearchWordsAndDisplayNames)
{
	// The index is the numeric value of ED2KFileType. Three values share "Pro", so a search word
	// cannot be turned back into one type.
	const wxChar* searchWords[] = {
		wxT(""), wxT("Audio"), wxT("Video"), wxT("Image"), wxT("Pro"), wxT("Doc"), wxT("Pro"), wxT("Pro")};
	for (uint8_t type = 0; type < 8; ++type) {
		EXPECT_EQ(wxString(searchWords[type]), GetED2KSearchTypeText(static_cast<ED2KFileType>(type))) << int(type);
	}
	// Values past the last type give an empty word, whereas an unknown display id below falls back
	// to "Any".
	EXPECT_EQ(wxString(), GetED2KSearchTypeText(static_cast<ED2KFileType>(8)));
	EXPECT_EQ(wxString(), GetED2KSearchTypeText(static_cast<ED2KFileType>(255)));

	// The index is the displayId of the classification test, with the ninth entry standing for the
	// first id out of range.
	const wxChar* displayNames[] = {wxT("Any"), wxT("Videos"), wxT("Audio"), wxT("Archives"), wxT("CD-Images"),
		wxT("Pictures"), wxT("Texts"), wxT("Programs"), wxT("Any")};
	for (uint8_t id = 0; id < 9; ++id) {
		EXPECT_EQ(wxString(displayNames[id]), GetFileTypeDisplayTextByID(id)) << int(id);
	}
	EXPECT_EQ(wxString(wxT("Any")), GetFileTypeDisplayTextByID(255));
}

TEST(NamesAndUnits, RatingFilterAndSizeUnit)
{
	// Ratings 0 to 5 have texts; the seventh entry checks that 6 falls back to the text of 0.
	const wxChar* ratings[] = {wxT("Not rated"), wxT("Invalid / Corrupt / Fake"), wxT("Poor"), wxT("Fair"),
		wxT("Good"), wxT("Excellent"), wxT("Not rated")};
	for (uint16_t r = 0; r < 7; ++r) {
		EXPECT_EQ(wxString(ratings[r]), GetRatingText(r)) << r;
	}
	EXPECT_EQ(wxString(wxT("Not rated")), GetRatingText(0xFFFF));

	// The order must follow the numeric values of AllCategoryFilter, because the loop casts the
	// index; a filter inserted in the middle shifts all later entries.
	const wxChar* filters[] = {wxT("all"), wxT("all others"), wxT("Incomplete"), wxT("Completed"), wxT("Waiting"),
		wxT("Downloading"), wxT("Erroneous"), wxT("Paused"), wxT("Stopped"), wxT("Video"), wxT("Audio"),
		wxT("Archive"), wxT("CD-Images"), wxT("Pictures"), wxT("Text"), wxT("Active")};
	for (int f = 0; f < 16; ++f) {
		EXPECT_EQ(wxString(filters[f]), GetAllCategoryFilterText(static_cast<AllCategoryFilter>(f))) << f;
	}
	EXPECT_EQ(wxString(wxT("?")), GetAllCategoryFilterText(static_cast<AllCategoryFilter>(16)));
	// The negative value checks the lower bound; a test for the upper end alone could let it
	// through as an index.
	EXPECT_EQ(wxString(wxT("?")), GetAllCategoryFilterText(static_cast<AllCategoryFilter>(-1)));

	EXPECT_EQ(1u, GetSizeUnitMultiplier(0));
	EXPECT_EQ(1024u, GetSizeUnitMultiplier(1));
	EXPECT_EQ(1048576u, GetSizeUnitMultiplier(2));
	EXPECT_EQ(1073741824u, GetSizeUnitMultiplier(3));
	// From unit 4 on the result stops at 2^32 - 1, as 1024^4 does not fit in 32 bits.
	EXPECT_EQ(4294967295u, GetSizeUnitMultiplier(4));
	EXPECT_EQ(4294967295u, GetSizeUnitMultiplier(255));
}

namespace {

struct Base32Vector {
	const char* data;
	const char* padded; // as printed in RFC 4648, section 10
};

const Base32Vector kRfc4648[] = {
	{"", ""},
	{"f", "MY======"},
	{"fo", "MZXQ===="},
	{"foo", "MZXW6==="},
	{"foob", "MZXW6YQ="},
	{"fooba", "MZXW6YTB"},
	{"foobar", "MZXW6YTBOI======"},
};

// The encoder writes no "=" and the decoder refuses it, so the RFC texts are stripped before use
// in either direction: "MY======" becomes "MY".
wxString Unpadded(const char* padded)
{
	wxString text(padded);
	text.Replace(wxT("="), wxT(""));
	return text;
}

} // namespace

TEST(Base32, EncodesRfc4648VectorsWithoutPadding)
{
	for (const auto& v : kRfc4648) {
		const size_t length = std::strlen(v.data);
		EXPECT_EQ(Unpadded(v.padded), EncodeBase32(reinterpret_cast<const uint8_t*>(v.data), length)) << v.data;
	}
	// A null source gives an empty text even when a length is claimed.
	EXPECT_EQ(wxString(), EncodeBase32(nullptr, 5));
}

// Each decode reports the bytes it actually wrote: "MY" holds one whole
// byte and four left-over bits, so the count is 1, not 2.
TEST(Base32, DecodesRfc4648VectorsCountingWholeBytes)
{
	for (const auto& v : kRfc4648) {
		SCOPED_TRACE(v.padded);
		const size_t length = std::strlen(v.data);
		const wxString text = Unpadded(v.padded);
		for (const wxString& form : {text, text.Lower()}) {
			// Size 0 with a null buffer asks only for the count, so a caller can size its buffer
			// first.
			EXPECT_EQ(length, DecodeBase32(form, 0, nullptr));
			uint8_t buffer[16];
			// The longest vector has 6 bytes, so the byte after the decoded data still lies inside
			// this buffer and can be checked.
			std::memset(buffer, 0xEE, sizeof(buffer));
			ASSERT_EQ(length, DecodeBase32(form, sizeof(buffer), buffer));
			EXPECT_EQ(0, std::memcmp(v.data, buffer, length));
			// Nothing beyond the reported count is touched.
			EXPECT_EQ(0xEE, buffer[length]);
		}
		// A buffer of exactly the count is enough.
		uint8_t exact[8];
		// The empty text passes size 1 because size 0 is the request for the count.
		EXPECT_EQ(length, DecodeBase32(text, length == 0 ? 1 : length, exact));
	}
}

TEST(Base32, RefusesPaddingForeignCharactersAndSmallBuffers)
{
	uint8_t buffer[20];
	std::memset(buffer, 0xEE, sizeof(buffer));
	// The alphabet is A to Z and 2 to 7, so 0, 1 and 8 are foreign. Each bad character follows
	// valid ones, which means a decoder that wrote as it went along would leave traces for the
	// loop below.
	const wxChar* bad[] = {
		wxT("MY======"), wxT("MZXW6YQ="), wxT("MZXW1"), wxT("MZXW0"), wxT("MZXW8"), wxT("MZ W6"), wxT("MZXW6\u00C4")};
	for (const wxChar* text : bad) {
		EXPECT_EQ(0u, DecodeBase32(text, sizeof(buffer), buffer)) << text;
	}
	// A refused text writes nothing.
	for (uint8_t b : buffer) {
		ASSERT_EQ(0xEE, b);
	}
}

TEST(Base32, TwentyByteHashRoundTrip)
{
	uint8_t hash[20];
	for (int i = 0; i < 20; ++i) {
		// The cast wraps values above 255, for example 7 * 37 + 11 = 270 becomes 14, and since 37
		// is odd the 20 bytes all differ.
		hash[i] = static_cast<uint8_t>(i * 37 + 11);
	}
	const wxString text = EncodeBase32(hash, sizeof(hash));
	// 20 bytes are 160 bits, exactly 32 characters of 5 bits with none left over.
	ASSERT_EQ(32u, text.length());

	uint8_t decoded[20];
	EXPECT_EQ(20u, DecodeBase32(text, 0, nullptr));
	EXPECT_EQ(20u, DecodeBase32(text, sizeof(decoded), decoded));
	EXPECT_EQ(0, std::memcmp(hash, decoded, sizeof(hash)));

	// One byte short: refused, nothing written.
	uint8_t small[19];
	std::memset(small, 0xEE, sizeof(small));
	// A buffer that is too small is refused as a whole, not filled with the first 19 bytes.
	EXPECT_EQ(0u, DecodeBase32(text, sizeof(small), small));
	EXPECT_EQ(0xEE, small[0]);

	// All 32 symbols of the alphabet, both cases.
	const wxString alphabet(wxT("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
	// The 32 symbols also make exactly 20 bytes, so encoding must return the whole alphabet, in
	// upper case even after decoding the lower-case form.
	EXPECT_EQ(20u, DecodeBase32(alphabet, sizeof(decoded), decoded));
	EXPECT_EQ(alphabet, EncodeBase32(decoded, sizeof(decoded)));
	EXPECT_EQ(20u, DecodeBase32(alphabet.Lower(), sizeof(decoded), decoded));
	EXPECT_EQ(alphabet, EncodeBase32(decoded, sizeof(decoded)));
}
