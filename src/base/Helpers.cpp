/*
 * Supplies small stateless helpers that turn values into text for display and sort file names into
 * types. Sizes, counts, speeds and durations each pick a unit by comparing with its limits and
 * print through CTextFormatter, with translated unit names. File types come from one extension
 * table; a second table, reached through WordsOf, maps each type to its words and its display
 * number. The base32 pair works without padding characters and shares one alphabet. Nothing is
 * kept between calls except the extension table, which is built once.
 */
#include "base/Helpers.h"

#include "base/FilePath.h"
#include "base/Format.h"

#include <wx/intl.h>
#include <wx/platinfo.h>
#include <wx/version.h>

#include <map>

namespace {

// One value through the text formatter.
template <typename T>
wxString Fmt(const wxChar* format, T value)
{
	// The type of value chooses the operator% overload, so a 64-bit count is shown in full
	// although the format only says "%u".
	return (CTextFormatter(format) % value).GetString();
}

} // namespace

wxString GetVersionText()
{
	// The middle literal is wrapped in a wxString because two plain literals cannot be joined with
	// "+".
	return wxT("2.3.2") + wxString(wxT(" compiled with ")) + wxPlatformInfo::Get().GetPortIdName() +
		(CTextFormatter(wxT(" v%d.%d.%d")) % wxMAJOR_VERSION % wxMINOR_VERSION % wxRELEASE_NUMBER).GetString();
}

// ------------------------------------------------------------ display forms

wxString FormatSize(uint64_t bytes)
{
	// All units are powers of 1024, although the labels read kB, MB, GB and TB.
	const uint64_t kKiB = 1024;
	const uint64_t kMiB = 1024 * kKiB;
	const uint64_t kGiB = 1024 * kMiB;
	const uint64_t kTiB = 1024 * kGiB;
	// The larger units are computed in single precision.
	if (bytes < kKiB) {
		// The cast loses nothing, as bytes is below 1024 here. It gives wxPLURAL the number that
		// selects the singular or plural form.
		return Fmt(wxT("%u "), bytes) + wxPLURAL("byte", "bytes", static_cast<unsigned>(bytes));
	}
	if (bytes < kMiB) {
		// Integer division drops the remainder: 2047 bytes show as "1 kB".
		return Fmt(wxT("%u "), bytes / kKiB) + _("kB");
	}
	if (bytes < kGiB) {
		// 1572864 bytes give 1.5 and show as "1.50 MB". The unit was already chosen from the exact
		// count, so rounding never moves a value to the next unit.
		const float megabytes = static_cast<float>(bytes) / static_cast<float>(kMiB);
		return Fmt(wxT("%.2f "), static_cast<double>(megabytes)) + _("MB");
	}
	if (bytes < kTiB) {
		// Divides in two steps, first whole kilobytes and then by 1024 * 1024: 1610612736 bytes
		// become 1572864 and then 1.5, shown as "1.500 GB".
		const float gigabytes = static_cast<float>(bytes / kKiB) / static_cast<float>(kMiB);
		return Fmt(wxT("%.3f "), static_cast<double>(gigabytes)) + _("GB");
	}
	const float terabytes = static_cast<float>(bytes) / static_cast<float>(kTiB);
	return Fmt(wxT("%.3f "), static_cast<double>(terabytes)) + _("TB");
}

// Unlike FormatSize this counts in steps of 1000 and puts no space before the unit letter.
wxString FormatNumber(uint64_t count)
{
	if (count < 1000ULL) {
		return Fmt(wxT("%u"), count);
	}
	if (count < 1000000ULL) {
		// Rounded to whole thousands: 1499 shows as "1k" and 1501 as "2k".
		return Fmt(wxT("%.0f"), static_cast<double>(count) / 1000.0) + _("k");
	}
	if (count < 1000000000ULL) {
		return Fmt(wxT("%.2f"), static_cast<double>(count) / 1000000.0) + _("M");
	}
	if (count < 1000000000000ULL) {
		// The last three digits are dropped by integer division before the step to floating point:
		// 1234567890 becomes 1234567, then 1.234567, shown as "1.23G".
		return Fmt(wxT("%.2f"), static_cast<double>(count / 1000) / 1000000.0) + _("G");
	}
	return Fmt(wxT("%.2f"), static_cast<double>(count) / 1e12) + _("T");
}

wxString FormatSpeed(uint32_t bytesPerSecond)
{
	// The limits are 1024 and 1024 * 1024, so 1536 bytes per second show as "1.50 kB/s" and
	// 2621440 as "2.50 MB/s". There is no larger unit.
	if (bytesPerSecond < 1024) {
		return Fmt(wxT("%u "), bytesPerSecond) + wxPLURAL("byte/sec", "bytes/sec", bytesPerSecond);
	}
	if (bytesPerSecond < 1048576) {
		return Fmt(wxT("%.2f "), bytesPerSecond / 1024.0) + _("kB/s");
	}
	return Fmt(wxT("%.2f "), bytesPerSecond / 1048576.0) + _("MB/s");
}

// The two largest fitting units are shown, and days come with hours and minutes. Smaller parts are
// cut off rather than rounded.
wxString FormatDuration(uint32_t seconds, uint16_t milliseconds)
{
	if (seconds < 60) {
		// Milliseconds count only below one minute: 5 seconds and 250 milliseconds show as "5.250
		// secs", but from 60 seconds on they are ignored.
		if (milliseconds > 0) {
			const float total = static_cast<float>(seconds) + static_cast<float>(milliseconds) / 1000.0f;
			return (CTextFormatter(wxT("%.3f %s")) % static_cast<double>(total) % _("secs")).GetString();
		}
		return (CTextFormatter(wxT("%02u %s")) % seconds % _("secs")).GetString();
	}
	if (seconds < 3600) {
		// 125 seconds give 2 and 5, shown as "2:05 mins".
		return (CTextFormatter(wxT("%u:%02u %s")) % (seconds / 60) % (seconds % 60) % _("mins")).GetString();
	}
	// Seconds are dropped from here on: 3725 seconds show as "1:02 hours".
	if (seconds < 86400) {
		return (CTextFormatter(wxT("%u:%02u %s")) % (seconds / 3600) % ((seconds % 3600) / 60) % _("hours"))
			.GetString();
	}
	// 93784 seconds are 1 day with 7384 seconds left, which gives 2 hours and 3 minutes: "1 Days
	// 02:03 hours".
	return (CTextFormatter(wxT("%u %s %02u:%02u %s")) % (seconds / 86400) % _("Days") % ((seconds % 86400) / 3600) %
		((seconds % 3600) / 60) % _("hours"))
		.GetString();
}

// ---------------------------------------------------------------- file types

namespace {

// Extension (lower case, with its dot) to file type.
const std::map<wxString, ED2KFileType>& ExtensionTable()
{
	// A function-local static is built on the first call, so it is ready even when other static
	// initialisation asks for it. New keys must be lower case and start with the dot, or
	// GetED2KFileTypeID never finds them. An extension can have only one type, as the map keeps a
	// single entry per key.
	static const std::map<wxString, ED2KFileType> table = {
		// audio
		{wxT(".669"), ED2KFT_AUDIO}, {wxT(".aac"), ED2KFT_AUDIO}, {wxT(".ac3"), ED2KFT_AUDIO},
		{wxT(".aif"), ED2KFT_AUDIO}, {wxT(".aifc"), ED2KFT_AUDIO}, {wxT(".aiff"), ED2KFT_AUDIO},
		{wxT(".amf"), ED2KFT_AUDIO}, {wxT(".amr"), ED2KFT_AUDIO}, {wxT(".ams"), ED2KFT_AUDIO},
		{wxT(".ape"), ED2KFT_AUDIO}, {wxT(".au"), ED2KFT_AUDIO}, {wxT(".aud"), ED2KFT_AUDIO},
		{wxT(".audio"), ED2KFT_AUDIO}, {wxT(".cda"), ED2KFT_AUDIO}, {wxT(".dbm"), ED2KFT_AUDIO},
		{wxT(".dmf"), ED2KFT_AUDIO}, {wxT(".dsm"), ED2KFT_AUDIO}, {wxT(".dts"), ED2KFT_AUDIO},
		{wxT(".far"), ED2KFT_AUDIO}, {wxT(".flac"), ED2KFT_AUDIO}, {wxT(".it"), ED2KFT_AUDIO},
		{wxT(".m1a"), ED2KFT_AUDIO}, {wxT(".m2a"), ED2KFT_AUDIO}, {wxT(".m4a"), ED2KFT_AUDIO},
		{wxT(".mdl"), ED2KFT_AUDIO}, {wxT(".med"), ED2KFT_AUDIO}, {wxT(".mid"), ED2KFT_AUDIO},
		{wxT(".midi"), ED2KFT_AUDIO}, {wxT(".mka"), ED2KFT_AUDIO}, {wxT(".mod"), ED2KFT_AUDIO},
		{wxT(".mol"), ED2KFT_AUDIO}, {wxT(".mp1"), ED2KFT_AUDIO}, {wxT(".mp2"), ED2KFT_AUDIO},
		{wxT(".mp3"), ED2KFT_AUDIO}, {wxT(".mpa"), ED2KFT_AUDIO}, {wxT(".mpc"), ED2KFT_AUDIO},
		{wxT(".mpp"), ED2KFT_AUDIO}, {wxT(".mtm"), ED2KFT_AUDIO}, {wxT(".nst"), ED2KFT_AUDIO},
		{wxT(".ogg"), ED2KFT_AUDIO}, {wxT(".okt"), ED2KFT_AUDIO}, {wxT(".psm"), ED2KFT_AUDIO},
		{wxT(".ptm"), ED2KFT_AUDIO}, {wxT(".ra"), ED2KFT_AUDIO}, {wxT(".rmi"), ED2KFT_AUDIO},
		{wxT(".s3m"), ED2KFT_AUDIO}, {wxT(".snd"), ED2KFT_AUDIO}, {wxT(".stm"), ED2KFT_AUDIO},
		{wxT(".ult"), ED2KFT_AUDIO}, {wxT(".umx"), ED2KFT_AUDIO}, {wxT(".wav"), ED2KFT_AUDIO},
		{wxT(".wma"), ED2KFT_AUDIO}, {wxT(".wow"), ED2KFT_AUDIO}, {wxT(".xm"), ED2KFT_AUDIO},
		// video
		{wxT(".3g2"), ED2KFT_VIDEO}, {wxT(".3gp"), ED2KFT_VIDEO}, {wxT(".3gp2"), ED2KFT_VIDEO},
		{wxT(".3gpp"), ED2KFT_VIDEO}, {wxT(".asf"), ED2KFT_VIDEO}, {wxT(".amv"), ED2KFT_VIDEO},
		{wxT(".avi"), ED2KFT_VIDEO}, {wxT(".bik"), ED2KFT_VIDEO}, {wxT(".divx"), ED2KFT_VIDEO},
		{wxT(".dvr-ms"), ED2KFT_VIDEO}, {wxT(".flc"), ED2KFT_VIDEO}, {wxT(".fli"), ED2KFT_VIDEO},
		{wxT(".flic"), ED2KFT_VIDEO}, {wxT(".flv"), ED2KFT_VIDEO}, {wxT(".hdmov"), ED2KFT_VIDEO},
		{wxT(".ifo"), ED2KFT_VIDEO}, {wxT(".m1v"), ED2KFT_VIDEO}, {wxT(".m2t"), ED2KFT_VIDEO},
		{wxT(".m2ts"), ED2KFT_VIDEO}, {wxT(".m2v"), ED2KFT_VIDEO}, {wxT(".m4b"), ED2KFT_VIDEO},
		{wxT(".m4v"), ED2KFT_VIDEO}, {wxT(".mkv"), ED2KFT_VIDEO}, {wxT(".mov"), ED2KFT_VIDEO},
		{wxT(".movie"), ED2KFT_VIDEO}, {wxT(".mp1v"), ED2KFT_VIDEO}, {wxT(".mp2v"), ED2KFT_VIDEO},
		{wxT(".mp4"), ED2KFT_VIDEO}, {wxT(".mpe"), ED2KFT_VIDEO}, {wxT(".mpeg"), ED2KFT_VIDEO},
		{wxT(".mpg"), ED2KFT_VIDEO}, {wxT(".mps"), ED2KFT_VIDEO}, {wxT(".mpv"), ED2KFT_VIDEO},
		{wxT(".mpv1"), ED2KFT_VIDEO}, {wxT(".mpv2"), ED2KFT_VIDEO}, {wxT(".ogm"), ED2KFT_VIDEO},
		{wxT(".ogv"), ED2KFT_VIDEO}, {wxT(".pva"), ED2KFT_VIDEO}, {wxT(".qt"), ED2KFT_VIDEO},
		{wxT(".ram"), ED2KFT_VIDEO}, {wxT(".ratdvd"), ED2KFT_VIDEO}, {wxT(".rm"), ED2KFT_VIDEO},
		{wxT(".rmm"), ED2KFT_VIDEO}, {wxT(".rmvb"), ED2KFT_VIDEO}, {wxT(".rv"), ED2KFT_VIDEO},
		{wxT(".rv9"), ED2KFT_VIDEO}, {wxT(".smil"), ED2KFT_VIDEO}, {wxT(".smk"), ED2KFT_VIDEO},
		{wxT(".swf"), ED2KFT_VIDEO}, {wxT(".tp"), ED2KFT_VIDEO}, {wxT(".ts"), ED2KFT_VIDEO},
		{wxT(".vid"), ED2KFT_VIDEO}, {wxT(".video"), ED2KFT_VIDEO}, {wxT(".vivo"), ED2KFT_VIDEO},
		{wxT(".vob"), ED2KFT_VIDEO}, {wxT(".vp6"), ED2KFT_VIDEO}, {wxT(".webm"), ED2KFT_VIDEO},
		{wxT(".wm"), ED2KFT_VIDEO}, {wxT(".wmv"), ED2KFT_VIDEO}, {wxT(".xvid"), ED2KFT_VIDEO},
		// image
		{wxT(".bmp"), ED2KFT_IMAGE}, {wxT(".dcx"), ED2KFT_IMAGE}, {wxT(".emf"), ED2KFT_IMAGE},
		{wxT(".gif"), ED2KFT_IMAGE}, {wxT(".ico"), ED2KFT_IMAGE}, {wxT(".jfif"), ED2KFT_IMAGE},
		{wxT(".jpe"), ED2KFT_IMAGE}, {wxT(".jpeg"), ED2KFT_IMAGE}, {wxT(".jpg"), ED2KFT_IMAGE},
		{wxT(".pct"), ED2KFT_IMAGE}, {wxT(".pcx"), ED2KFT_IMAGE}, {wxT(".pic"), ED2KFT_IMAGE},
		{wxT(".pict"), ED2KFT_IMAGE}, {wxT(".png"), ED2KFT_IMAGE}, {wxT(".psd"), ED2KFT_IMAGE},
		{wxT(".psp"), ED2KFT_IMAGE}, {wxT(".tga"), ED2KFT_IMAGE}, {wxT(".tif"), ED2KFT_IMAGE},
		{wxT(".tiff"), ED2KFT_IMAGE}, {wxT(".wbmp"), ED2KFT_IMAGE}, {wxT(".webp"), ED2KFT_IMAGE},
		{wxT(".wmf"), ED2KFT_IMAGE}, {wxT(".wmp"), ED2KFT_IMAGE}, {wxT(".xif"), ED2KFT_IMAGE},
		{wxT(".xpm"), ED2KFT_IMAGE},
		// program
		{wxT(".bat"), ED2KFT_PROGRAM}, {wxT(".cmd"), ED2KFT_PROGRAM}, {wxT(".com"), ED2KFT_PROGRAM},
		{wxT(".exe"), ED2KFT_PROGRAM}, {wxT(".hta"), ED2KFT_PROGRAM}, {wxT(".js"), ED2KFT_PROGRAM},
		{wxT(".jse"), ED2KFT_PROGRAM}, {wxT(".msc"), ED2KFT_PROGRAM}, {wxT(".vbe"), ED2KFT_PROGRAM},
		{wxT(".vbs"), ED2KFT_PROGRAM}, {wxT(".wsf"), ED2KFT_PROGRAM}, {wxT(".wsh"), ED2KFT_PROGRAM},
		// document
		{wxT(".chm"), ED2KFT_DOCUMENT}, {wxT(".css"), ED2KFT_DOCUMENT}, {wxT(".diz"), ED2KFT_DOCUMENT},
		{wxT(".doc"), ED2KFT_DOCUMENT}, {wxT(".dot"), ED2KFT_DOCUMENT}, {wxT(".hlp"), ED2KFT_DOCUMENT},
		{wxT(".htm"), ED2KFT_DOCUMENT}, {wxT(".html"), ED2KFT_DOCUMENT}, {wxT(".nfo"), ED2KFT_DOCUMENT},
		{wxT(".odp"), ED2KFT_DOCUMENT}, {wxT(".ods"), ED2KFT_DOCUMENT}, {wxT(".odt"), ED2KFT_DOCUMENT},
		{wxT(".otp"), ED2KFT_DOCUMENT}, {wxT(".ott"), ED2KFT_DOCUMENT}, {wxT(".ots"), ED2KFT_DOCUMENT},
		{wxT(".pdf"), ED2KFT_DOCUMENT}, {wxT(".pps"), ED2KFT_DOCUMENT}, {wxT(".ppt"), ED2KFT_DOCUMENT},
		{wxT(".ps"), ED2KFT_DOCUMENT}, {wxT(".rtf"), ED2KFT_DOCUMENT}, {wxT(".stc"), ED2KFT_DOCUMENT},
		{wxT(".sti"), ED2KFT_DOCUMENT}, {wxT(".stw"), ED2KFT_DOCUMENT}, {wxT(".sxc"), ED2KFT_DOCUMENT},
		{wxT(".sxi"), ED2KFT_DOCUMENT}, {wxT(".sxw"), ED2KFT_DOCUMENT}, {wxT(".text"), ED2KFT_DOCUMENT},
		{wxT(".txt"), ED2KFT_DOCUMENT}, {wxT(".wri"), ED2KFT_DOCUMENT}, {wxT(".xls"), ED2KFT_DOCUMENT},
		{wxT(".xlt"), ED2KFT_DOCUMENT}, {wxT(".xml"), ED2KFT_DOCUMENT},
		// archive
		{wxT(".7z"), ED2KFT_ARCHIVE}, {wxT(".ace"), ED2KFT_ARCHIVE}, {wxT(".alz"), ED2KFT_ARCHIVE},
		{wxT(".arc"), ED2KFT_ARCHIVE}, {wxT(".arj"), ED2KFT_ARCHIVE}, {wxT(".bz2"), ED2KFT_ARCHIVE},
		{wxT(".cab"), ED2KFT_ARCHIVE}, {wxT(".cbr"), ED2KFT_ARCHIVE}, {wxT(".cbt"), ED2KFT_ARCHIVE},
		{wxT(".cbz"), ED2KFT_ARCHIVE}, {wxT(".gz"), ED2KFT_ARCHIVE}, {wxT(".hqx"), ED2KFT_ARCHIVE},
		{wxT(".lha"), ED2KFT_ARCHIVE}, {wxT(".lzh"), ED2KFT_ARCHIVE}, {wxT(".msi"), ED2KFT_ARCHIVE},
		{wxT(".pak"), ED2KFT_ARCHIVE}, {wxT(".par"), ED2KFT_ARCHIVE}, {wxT(".par2"), ED2KFT_ARCHIVE},
		{wxT(".rar"), ED2KFT_ARCHIVE}, {wxT(".sea"), ED2KFT_ARCHIVE}, {wxT(".sit"), ED2KFT_ARCHIVE},
		{wxT(".sitx"), ED2KFT_ARCHIVE}, {wxT(".tar"), ED2KFT_ARCHIVE}, {wxT(".tbz2"), ED2KFT_ARCHIVE},
		{wxT(".tgz"), ED2KFT_ARCHIVE}, {wxT(".uc2"), ED2KFT_ARCHIVE}, {wxT(".xpi"), ED2KFT_ARCHIVE},
		{wxT(".z"), ED2KFT_ARCHIVE}, {wxT(".zip"), ED2KFT_ARCHIVE}, {wxT(".zoo"), ED2KFT_ARCHIVE},
		// CD image
		{wxT(".bin"), ED2KFT_CDIMAGE}, {wxT(".bwa"), ED2KFT_CDIMAGE}, {wxT(".bwi"), ED2KFT_CDIMAGE},
		{wxT(".bws"), ED2KFT_CDIMAGE}, {wxT(".bwt"), ED2KFT_CDIMAGE}, {wxT(".ccd"), ED2KFT_CDIMAGE},
		{wxT(".cue"), ED2KFT_CDIMAGE}, {wxT(".dmg"), ED2KFT_CDIMAGE}, {wxT(".dmz"), ED2KFT_CDIMAGE},
		{wxT(".img"), ED2KFT_CDIMAGE}, {wxT(".iso"), ED2KFT_CDIMAGE}, {wxT(".mdf"), ED2KFT_CDIMAGE},
		{wxT(".mds"), ED2KFT_CDIMAGE}, {wxT(".nrg"), ED2KFT_CDIMAGE}, {wxT(".sub"), ED2KFT_CDIMAGE},
		{wxT(".toast"), ED2KFT_CDIMAGE},
	};
	return table;
}

// Built before main, as the table is only read afterwards.
[[maybe_unused]] const bool g_extensionTableBuilt = (ExtensionTable(), true);

// The words and the display number of one file type. Row order matters, as WordsOf uses the type
// itself as the index.
struct FileTypeWords {
	// Coarser than shortWord: archives and CD images share "Pro" with programs. Returned by
	// GetED2KSearchTypeText.
	const char* searchWord;
	// Tells archives ("Arc") and CD images ("Iso") apart from programs. Returned by
	// GetED2KFileTypeText.
	const char* shortWord;
	// Must agree with the cases in GetFileTypeDisplayTextByID. It is not the row number: the audio
	// row holds 2 and the video row 1.
	uint8_t displayId;
};

// Indexed by ED2KFileType.
const FileTypeWords kFileTypeWords[] = {
	{"", "", 0},
	{"Audio", "Audio", 2},
	{"Video", "Video", 1},
	{"Image", "Image", 5},
	{"Pro", "Pro", 7},
	{"Doc", "Doc", 6},
	{"Pro", "Arc", 3},
	{"Pro", "Iso", 4},
};
// Taken from the table itself, so the range check in WordsOf follows when rows are added.
const size_t kFileTypeCount = sizeof(kFileTypeWords) / sizeof(kFileTypeWords[0]);

const FileTypeWords& WordsOf(ED2KFileType type)
{
	// A type beyond the table falls back to the row of ED2KFT_ANY instead of reading past the end.
	return kFileTypeWords[type < kFileTypeCount ? type : ED2KFT_ANY];
}

} // namespace

// Looks only at the name, never at the content. No extension and an unlisted extension both give
// ED2KFT_ANY.
ED2KFileType GetED2KFileTypeID(const CFilePath& fileName)
{
	const wxString extension = fileName.GetExtension();
	if (extension.empty()) {
		return ED2KFT_ANY;
	}
	const auto& table = ExtensionTable();
	// Builds the key in the table's form, so an extension "AVI" is looked up as ".avi" and upper
	// case makes no difference.
	const auto it = table.find(wxT(".") + extension.Lower());
	return it != table.end() ? it->second : ED2KFT_ANY;
}

uint8_t GetFileTypeDisplayID(const CFilePath& fileName)
{
	return WordsOf(GetED2KFileTypeID(fileName)).displayId;
}

// Zero, the number of the first row, and every number above 7 read "Any".
wxString GetFileTypeDisplayTextByID(uint8_t displayId)
{
	switch (displayId) {
	case 1: return _("Videos");
	case 2: return _("Audio");
	case 3: return _("Archives");
	case 4: return _("CD-Images");
	case 5: return _("Pictures");
	case 6: return _("Texts");
	case 7: return _("Programs");
	default: return _("Any");
	}
}

wxString GetFileTypeDisplayText(const CFilePath& fileName)
{
	return GetFileTypeDisplayTextByID(GetFileTypeDisplayID(fileName));
}

// The word is fixed and not translated, unlike the display texts above. It cannot be turned back
// into a type, because three types give "Pro".
wxString GetED2KSearchTypeText(ED2KFileType type)
{
	return wxString::FromAscii(WordsOf(type).searchWord);
}

wxString GetED2KFileTypeText(const CFilePath& fileName)
{
	return wxString::FromAscii(WordsOf(GetED2KFileTypeID(fileName)).shortWord);
}

// ------------------------------------------------------- ratings and filters

wxString GetRatingText(uint16_t rating)
{
	// Only 1 to 5 are ratings; 0 and anything above 5 read "Not rated".
	switch (rating) {
	case 1: return _("Invalid / Corrupt / Fake");
	case 2: return _("Poor");
	case 3: return _("Fair");
	case 4: return _("Good");
	case 5: return _("Excellent");
	default: return _("Not rated");
	}
}

wxString GetAllCategoryFilterText(AllCategoryFilter filter)
{
	// There is no default case, which lets compilers warn when a new enumerator has no text. A
	// value outside the enumeration reaches the "?" below.
	switch (filter) {
	case acfAll: return _("all");
	case acfAllOthers: return _("all others");
	case acfIncomplete: return _("Incomplete");
	case acfCompleted: return _("Completed");
	case acfWaiting: return _("Waiting");
	case acfDownloading: return _("Downloading");
	case acfErroneous: return _("Erroneous");
	case acfPaused: return _("Paused");
	case acfStopped: return _("Stopped");
	case acfVideo: return _("Video");
	case acfAudio: return _("Audio");
	case acfArchive: return _("Archive");
	case acfCDImages: return _("CD-Images");
	case acfPictures: return _("Pictures");
	case acfText: return _("Text");
	case acfActive: return _("Active");
	}
	return wxT("?");
}

// Each step multiplies by 1024. Unit 3 is 2^30; the next step, 2^40, would not fit into 32 bits,
// so larger units give the highest 32-bit value instead.
uint32_t GetSizeUnitMultiplier(uint8_t unit)
{
	switch (unit) {
	case 0: return 1;
	case 1: return 1024;
	case 2: return 1048576;
	case 3: return 1073741824;
	default: return 0xFFFFFFFFu;
	}
}

// -------------------------------------------------------------------- base32

namespace {

// The position of a character is its value: letters are 0 to 25 and the digits 2 to 7 are 26 to
// 31. Base32Value is the inverse and must change together with it.
const char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// 0 to 31 for a base32 character of either case, -1 otherwise.
int Base32Value(wxUniChar c)
{
	const wxUniChar::value_type v = c.GetValue();
	if (v >= 'A' && v <= 'Z') {
		return static_cast<int>(v - 'A');
	}
	if (v >= 'a' && v <= 'z') {
		return static_cast<int>(v - 'a');
	}
	if (v >= '2' && v <= '7') {
		// "2" gives 26 and "7" gives 31. The digits 0, 1, 8 and 9 are not in the alphabet and
		// yield -1.
		return static_cast<int>(v - '2' + 26);
	}
	return -1;
}

} // namespace

// Writes one character for every 5 bits and no "=" at the end. Null data gives an empty text
// whatever the length.
wxString EncodeBase32(const uint8_t* data, size_t length)
{
	wxString text;
	if (!data) {
		return text;
	}
	// The number of characters, rounded up: 16 bytes are 128 bits, and (128 + 4) / 5 gives 26.
	text.reserve((length * 8 + 4) / 5);
	uint32_t bits = 0;     // pending bits, the oldest highest
	unsigned bitCount = 0; // how many of them
	for (size_t i = 0; i < length; ++i) {
		bits = (bits << 8) | data[i];
		bitCount += 8;
		// Up to 4 bits can be left from the previous byte, so 12 bits may be pending and one byte
		// can produce two characters.
		while (bitCount >= 5) {
			bitCount -= 5;
			text += kBase32Alphabet[(bits >> bitCount) & 0x1F];
		}
		// Keeps only the bits not written yet, so that old ones do not pile up in the accumulator.
		bits &= (1u << bitCount) - 1;
	}
	// A single byte 0xFF gives "7" for its first five bits. The remaining 111 becomes 11100, which
	// is 28 or "4", so the text is "74".
	if (bitCount > 0) {
		// The last group is filled up with zero bits.
		text += kBase32Alphabet[(bits << (5 - bitCount)) & 0x1F];
	}
	return text;
}

// Can be called twice: without a buffer it returns the size needed, with one it decodes. A result
// of 0 may mean an empty or too short text, a buffer that is too small or an invalid character.
size_t DecodeBase32(const wxString& text, size_t bufferSize, uint8_t* buffer)
{
	const size_t length = text.length();
	// Only whole bytes are written, so that is the count reported.
	const size_t wholeBytes = length / 8 * 5 + (length % 8) * 5 / 8;
	// The size follows from the length alone; the characters are not checked on this path.
	if (bufferSize == 0 || !buffer) {
		return wholeBytes;
	}
	if (bufferSize < wholeBytes) {
		return 0;
	}
	// The whole text is checked before the first write, so an invalid character leaves the buffer
	// untouched. Padding with "=" counts as invalid too.
	for (wxUniChar c : text) {
		if (Base32Value(c) < 0) {
			return 0;
		}
	}

	uint32_t bits = 0;
	unsigned bitCount = 0;
	size_t written = 0;
	for (wxUniChar c : text) {
		bits = (bits << 5) | static_cast<uint32_t>(Base32Value(c));
		bitCount += 5;
		// At most 7 bits are left over from before, so 5 more make 12 at the most and a single
		// test is enough.
		if (bitCount >= 8) {
			bitCount -= 8;
			// Takes the oldest 8 bits. For "74" the ten bits 1111111100 give the byte 0xFF, and
			// the two zero bits that filled up the last group are never written.
			buffer[written++] = static_cast<uint8_t>(bits >> bitCount);
		}
		bits &= (1u << bitCount) - 1;
	}
	// Equals wholeBytes here, the count that a call without a buffer reports for the same text.
	return written;
}

// Replaces each control character one for one, so the length and all positions stay the same: "a",
// a tab and "b" become "a?b".
wxString ShowControlCharacters(const wxString& text)
{
	wxString result;
	result.reserve(text.length());
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar c = *it;
		// Covers 0x00 to 0x1F, line breaks and tabs included, and 0x7F. Characters from 0x80 up
		// pass unchanged.
		result += (c < 0x20 || c == 0x7F) ? wxUniChar('?') : c;
	}
	return result;
}
