#pragma once

// Small stateless helpers shared across the program: the version text, the
// display forms of byte counts, numbers, speeds and durations, the file-type
// classification by extension with its display names, rating names, the
// titles of the "all" category filter, size-unit multipliers and the base32
// text of hash values.

#include <wx/string.h>

#include <cstddef>
#include <cstdint>

class CFilePath;

// eD2k file types, the numbering used in search requests and by the
// download list.
enum ED2KFileType : uint8_t {
	ED2KFT_ANY = 0,
	ED2KFT_AUDIO = 1,
	ED2KFT_VIDEO = 2,
	ED2KFT_IMAGE = 3,
	ED2KFT_PROGRAM = 4,
	ED2KFT_DOCUMENT = 5,
	ED2KFT_ARCHIVE = 6,
	ED2KFT_CDIMAGE = 7
};

// The filter of the "all" downloads view ("/Pexil/AllcatType").
enum AllCategoryFilter : int {
	acfAll = 0,
	acfAllOthers = 1,
	acfIncomplete = 2,
	acfCompleted = 3,
	acfWaiting = 4,
	acfDownloading = 5,
	acfErroneous = 6,
	acfPaused = 7,
	acfStopped = 8,
	acfVideo = 9,
	acfAudio = 10,
	acfArchive = 11,
	acfCDImages = 12,
	acfPictures = 13,
	acfText = 14,
	acfActive = 15
};

// "2.3.2 compiled with " followed by the toolkit port and version.
wxString GetVersionText();

// Where users get help (bug reports, damaged state files).
inline const wxChar* const ForumURL = wxT("http://tolvo.i2p/forum/");

// "1 byte", "1023 bytes", "1 kB", "1.00 MB", "1.000 GB", "1.000 TB".
wxString FormatSize(uint64_t bytes);
// "999", "2k", "2.50M", "1.00G", "1.00T".
wxString FormatNumber(uint64_t count);
// "0 bytes/sec", "1.50 kB/s", "1.00 MB/s".
wxString FormatSpeed(uint32_t bytesPerSecond);
// "05 secs", "5.250 secs", "59:59 mins", "1:00 hours", "1 Days 01:01 hours".
wxString FormatDuration(uint32_t seconds, uint16_t milliseconds = 0);

// The eD2k file type of a file name's extension (case does not matter);
// ED2KFT_ANY for no extension or an unknown one.
ED2KFileType GetED2KFileTypeID(const CFilePath& fileName);
// Display id of the name's file type: 0 any, 1 videos, 2 audio, 3 archives,
// 4 CD images, 5 pictures, 6 texts, 7 programs.
uint8_t GetFileTypeDisplayID(const CFilePath& fileName);
// Translated plural name of a display id; "Any" for 0 and unknown ids.
wxString GetFileTypeDisplayTextByID(uint8_t displayId);
wxString GetFileTypeDisplayText(const CFilePath& fileName);
// The word of a file type in search requests ("Audio", "Pro", ...); empty
// for ED2KFT_ANY and unknown types.
wxString GetED2KSearchTypeText(ED2KFileType type);
// The short word of the name's file type ("Audio", "Arc", "Iso", ...);
// empty for unknown types.
wxString GetED2KFileTypeText(const CFilePath& fileName);

// Translated rating name; "Not rated" for 0 and any value above 5.
wxString GetRatingText(uint16_t rating);
// Translated title of a filter value; "?" for a value outside 0 to 15.
wxString GetAllCategoryFilterText(AllCategoryFilter filter);
// 1, 1024, 1048576 or 1073741824 for the units 0 to 3; 0xFFFFFFFF otherwise.
uint32_t GetSizeUnitMultiplier(uint8_t unit);

// Base32 (RFC 4648 alphabet, upper case, no padding) of length bytes, most
// significant bits first. Hash values are 20 bytes, giving 32 characters.
wxString EncodeBase32(const uint8_t* data, size_t length);

// Decodes base32 text (either case, no padding) into buffer. The result is
// the number of whole bytes the text holds, 5 * length / 8; bits left over
// at the end are dropped. With bufferSize 0 only that count is returned and
// nothing is written. A buffer smaller than the count, or a character
// outside the alphabet (padding included), gives 0 and writes nothing.
size_t DecodeBase32(const wxString& text, size_t bufferSize, uint8_t* buffer);

// The text with its control characters (below U+0020, and U+007F) shown as
// "?", for log lines that quote outside input.
wxString ShowControlCharacters(const wxString& text);
