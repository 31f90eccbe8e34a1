/*
 * Reads and writes line-based text files, tells a file's kind from its first bytes, unpacks
 * downloads in place and converts or compares texts. UnpackArchive drives the central path:
 * GuessFileType picks zip or gzip, the matching unpack function streams the content into a
 * CUnpackTarget, and the new file is classified again until it is no archive. Only then is the
 * original replaced, so a failing step costs nothing but temporary files. The text helpers and the
 * two switches stand apart from this path and keep no state between calls.
 */
#include "base/FileHelpers.h"

#include "base/FilePath.h"
#include "base/Logger.h"
#include "base/Preferences.h"

#include <wx/file.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/textbuf.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>
#include <wx/zstream.h>

#include <cstring>
#include <memory>
#include <string>

#include <sys/stat.h>

// ---------------------------------------------------------------------------
// CTextLineFile

CTextLineFile::CTextLineFile()
	: m_file(nullptr),
	  m_mode(TextRead)
{
}

CTextLineFile::~CTextLineFile()
{
	Close();
}

void CTextLineFile::Close()
{
	// Both Open and the destructor come through here, so the pointer is reset to make a second
	// call harmless; fclose must not be given a null pointer.
	if (m_file) {
		std::fclose(m_file);
		m_file = nullptr;
	}
}

bool CTextLineFile::Open(const wxString& path, EMode mode)
{
	Close();
	m_filename = path;
	m_mode = mode;
	if (mode == TextRead) {
		// The check also turns away directories, which fopen with "r" can open on some systems
		// although nothing can be read from them.
		if (CFilePath::FileExists(path)) {
			m_file = std::fopen(path.fn_str(), "r");
		}
	} else {
		m_file = std::fopen(path.fn_str(), "w");
	}
	return m_file != nullptr;
}

bool CTextLineFile::Open(const CFilePath& path, EMode mode)
{
	return Open(path.GetFileSystemName(), mode);
}

wxString CTextLineFile::GetNextLine(const wxMBConv& conv, bool* isData)
{
	if (!m_file || m_mode != TextRead || std::feof(m_file)) {
		return wxString();
	}

	// The whole line is collected before it is converted, so that a
	// multi-byte character is never cut in two.
	std::string bytes;
	bool ended = false;
	// An int rather than a char, so that the byte 0xFF stays distinct from EOF.
	int c;
	while ((c = std::fgetc(m_file)) != EOF) {
		if (c == '\n') {
			ended = true;
			break;
		}
		bytes += static_cast<char>(c);
	}
	// Nothing at all was left to read. An empty line in the middle of the file has ended set and
	// goes on, and a last line without a line break still has bytes, so neither is taken for the
	// end.
	if (!ended && bytes.empty()) {
		if (isData) {
			*isData = false;
		}
		return wxString();
	}

	const size_t first = bytes.find_first_not_of(" \t");
	if (first != std::string::npos && bytes[first] == '#') {
		if (isData) {
			*isData = false;
		}
		return wxString();
	}
	if (!bytes.empty() && bytes.back() == '\r') {
		bytes.pop_back();
	}

	// A line the converter cannot decode comes out empty and is therefore reported as no data,
	// just like a blank one.
	wxString line(bytes.data(), conv, bytes.size());
	line.Trim(true).Trim(false);
	if (isData) {
		*isData = !line.empty();
	}
	return line;
}

wxArrayString CTextLineFile::ReadLines(const wxMBConv& conv)
{
	wxArrayString lines;
	while (m_file && m_mode == TextRead && !std::feof(m_file)) {
		// Must start as false on each pass, because GetNextLine can return without setting it.
		bool isData = false;
		const wxString line = GetNextLine(conv, &isData);
		if (isData) {
			lines.Add(line);
		}
	}
	return lines;
}

bool CTextLineFile::WriteLine(const wxString& line, const wxMBConv& conv)
{
	if (!m_file || m_mode != TextWrite) {
		return false;
	}
	wxString text = wxTextBuffer::Translate(line, wxTextFileType_Dos);
	// The separator goes before every line but the first, so the file never ends with a line break
	// that WriteLine added itself. Writing "a" and then "b" gives "a", CR LF, "b".
	if (std::ftell(m_file) != 0) {
		text = wxT("\r\n") + text;
	}
	// An empty first line writes nothing and counts as success; further down, zero bytes would be
	// taken for a failed conversion.
	if (text.empty()) {
		return true;
	}
	const wxScopedCharBuffer bytes = text.mb_str(conv);
	if (bytes.length() == 0) {
		return false;
	}
	return std::fwrite(bytes.data(), 1, bytes.length(), m_file) == bytes.length();
}

// ---------------------------------------------------------------------------
// File kinds and unpacking

namespace {

// Printable or white space in the C library's default ("C") locale.
bool IsPlainTextByte(unsigned char byte)
{
	return (byte >= 0x20 && byte <= 0x7E) || (byte >= 0x09 && byte <= 0x0D);
}

bool IsArchive(EFileType type)
{
	return type == EFT_Zip || type == EFT_GZip;
}

enum class StepResult {
	Done,
	Failed,
	TooLarge
};

const size_t UnpackBlockSize = 10240;

// A new temporary file beside the target; removed again unless Keep is
// called.
class CUnpackTarget {
public:
	explicit CUnpackTarget(const wxString& beside)
	{
		// Creates and opens the file in one go, so the name is already taken on disk when it is
		// returned.
		m_name = wxFileName::CreateTempFileName(beside, &m_file);
		if (m_name.empty() && m_file.IsOpened()) {
			m_file.Close();
		}
	}

	// Closes before removing. This is what lets the unpack functions return early at any point: a
	// partial file vanishes with the object unless Keep was called.
	~CUnpackTarget()
	{
		if (m_file.IsOpened()) {
			m_file.Close();
		}
		if (!m_kept && !m_name.empty()) {
			wxRemoveFile(m_name);
		}
	}

	CUnpackTarget(const CUnpackTarget&) = delete;
	CUnpackTarget& operator=(const CUnpackTarget&) = delete;

	bool IsOk() const { return !m_name.empty() && m_file.IsOpened(); }

	// Copies the stream to the end, at most maxSize bytes of it.
	StepResult CopyFrom(wxInputStream& in, uint64_t maxSize)
	{
		std::unique_ptr<char[]> block(new char[UnpackBlockSize]);
		for (;;) {
			in.Read(block.get(), UnpackBlockSize);
			const size_t count = in.LastRead();
			if (count > 0) {
				// Written as a subtraction so that it cannot overflow; m_written never exceeds
				// maxSize. With maxSize 25000, two full blocks leave 25000 - 20480 = 4520, so a
				// third block of 10240 bytes is refused before any of it is written. Content of
				// exactly maxSize bytes passes.
				if (count > maxSize - m_written) {
					return StepResult::TooLarge;
				}
				if (m_file.Write(block.get(), count) != count) {
					return StepResult::Failed;
				}
				m_written += count;
			}
			const wxStreamError state = in.GetLastError();
			if (state == wxSTREAM_EOF) {
				break;
			}
			// A read that yields nothing yet reports no error would otherwise loop forever.
			if (state != wxSTREAM_NO_ERROR || count == 0) {
				return StepResult::Failed;
			}
		}
		// Closing here makes a failing close count as a failed step, and the next step can then
		// open the finished file by name.
		return m_file.Close() ? StepResult::Done : StepResult::Failed;
	}

	uint64_t Written() const { return m_written; }

	// The file stays and the caller owns its name.
	wxString Keep()
	{
		m_kept = true;
		return m_name;
	}

private:
	wxString m_name;
	wxFile m_file;
	uint64_t m_written = 0;
	bool m_kept = false;
};

// Copies the first zip member whose lower-cased name is listed into a new
// temporary file beside `beside`.
StepResult UnpackZipFile(const wxString& source, const std::vector<wxString>& names,
	const wxString& beside, uint64_t maxSize, wxString& output)
{
	// Has to be declared before the zip stream, which reads from it until it is destroyed.
	wxFileInputStream file(source);
	if (!file.IsOk()) {
		return StepResult::Failed;
	}
	wxZipInputStream zip(file);
	for (;;) {
		// The caller owns each entry. The call also positions the stream at that member's data, so
		// CopyFrom sees the end of the stream at the end of the member. A null entry means that no
		// listed member was found.
		std::unique_ptr<wxZipEntry> entry(zip.GetNextEntry());
		if (!entry) {
			return StepResult::Failed;
		}
		if (entry->IsDir()) {
			continue;
		}
		// The internal name includes any folder part, so a member "dir/a" does not match a listed
		// "a".
		const wxString name = entry->GetInternalName().Lower();
		bool listed = false;
		for (const wxString& wanted : names) {
			if (name == wanted.Lower()) {
				listed = true;
				break;
			}
		}
		if (!listed) {
			continue;
		}
		CUnpackTarget target(beside);
		if (!target.IsOk()) {
			return StepResult::Failed;
		}
		const StepResult result = target.CopyFrom(zip, maxSize);
		if (result != StepResult::Done) {
			return result;
		}
		// An empty member counts as a failure, so it never replaces the original.
		if (target.Written() == 0) {
			return StepResult::Failed;
		}
		output = target.Keep();
		return StepResult::Done;
	}
}

// Decompresses gzip or zlib data into a new temporary file beside `beside`.
StepResult UnpackGzipFile(const wxString& source, const wxString& beside, uint64_t maxSize,
	wxString& output)
{
	wxFileInputStream file(source);
	if (!file.IsOk()) {
		return StepResult::Failed;
	}
	// The automatic mode accepts either a gzip or a zlib header.
	wxZlibInputStream inflater(file, wxZLIB_AUTO);
	if (!inflater.IsOk()) {
		return StepResult::Failed;
	}
	CUnpackTarget target(beside);
	if (!target.IsOk()) {
		return StepResult::Failed;
	}
	const StepResult result = target.CopyFrom(inflater, maxSize);
	if (result != StepResult::Done) {
		return result;
	}
	output = target.Keep();
	return StepResult::Done;
}

} // namespace

EFileType GuessFileType(const CFilePath& path)
{
	std::FILE* file = path.IsOk() ? std::fopen(path.GetFileSystemName().fn_str(), "rb") : nullptr;
	if (!file) {
		return EFT_Error;
	}
	unsigned char head[10];
	const size_t count = std::fread(head, 1, sizeof(head), file);
	std::fclose(file);

	if (count == 0) {
		return EFT_Unknown;
	}
	if (head[0] == 0x0E || head[0] == 0xE0) {
		return EFT_Met;
	}
	if (count >= 2 && head[0] == 0x1F && head[1] == 0x8B) {
		return EFT_GZip;
	}
	// Has to come before the text check, since both letters are printable and would pass as text.
	if (count >= 2 && head[0] == 'P' && head[1] == 'K') {
		return EFT_Zip;
	}
	size_t start = 0;
	if (count >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
		start = 3;
	}
	// Only the first ten bytes are judged, less the UTF-8 mark if there is one. A file holding
	// nothing but the mark counts as text, while a non-ASCII character this early makes it
	// EFT_Unknown.
	for (size_t i = start; i < count; ++i) {
		if (!IsPlainTextByte(head[i])) {
			return EFT_Unknown;
		}
	}
	return EFT_Text;
}

UnpackResult UnpackArchive(const CFilePath& path, const std::vector<wxString>& memberNames, uint64_t maxSize)
{
	EFileType type = GuessFileType(path);
	// Not being an archive is no failure here: the file stays untouched and its kind is passed on,
	// including EFT_Error when it could not be opened.
	if (!IsArchive(type)) {
		return UnpackResult{false, type};
	}

	// Hostile archives must not flood the log with the toolkit's stream
	// errors; the outcome is reported once below.
	wxLogNull quiet;
	const wxString original = path.GetFileSystemName();

	// Each step reads the previous step's output and writes a new temporary
	// file; the original is replaced only once the content is no archive.
	wxString current = original;
	wxString temp;
	// The type is tested before the depth. With a limit of 3, three nested levels unpack normally;
	// only when the third result is again an archive does depth reach 4 and stop the work.
	for (int depth = 1; IsArchive(type); ++depth) {
		if (depth > MaxUnpackDepth) {
			if (!temp.empty()) {
				wxRemoveFile(temp);
			}
			AddLogLineC(wxString::Format(_("Unpacking '%s' stopped: archives nested more than %d levels deep."),
				path.GetPrintableName(), MaxUnpackDepth));
			return UnpackResult{false, EFT_Error};
		}
		wxString output;
		const StepResult result = type == EFT_Zip
			? UnpackZipFile(current, memberNames, original, maxSize, output)
			: UnpackGzipFile(current, original, maxSize, output);
		// This was the input of the step just run and is finished with, whatever the result. On
		// the first pass temp is empty, which keeps the original from being removed.
		if (!temp.empty()) {
			wxRemoveFile(temp);
		}
		if (result == StepResult::TooLarge) {
			AddLogLineC(wxString::Format(_("Unpacking '%s' stopped: the content is larger than %llu bytes."),
				path.GetPrintableName(), static_cast<unsigned long long>(maxSize)));
		}
		if (result != StepResult::Done) {
			return UnpackResult{false, EFT_Error};
		}
		temp = output;
		current = output;
		type = GuessFileType(CFilePath(output));
	}

	// The temporary file was made private; the content takes the place and
	// the permissions of the original.
	struct stat info;
	// Must run before the rename, while the original still exists to be asked. The mask drops the
	// file type bits: mode 0100644 becomes 0644.
	if (::stat(original.fn_str(), &info) == 0) {
		::chmod(temp.fn_str(), info.st_mode & 07777);
	}
	if (!wxRenameFile(temp, original, true)) {
		wxRemoveFile(temp);
		return UnpackResult{false, EFT_Error};
	}
	return UnpackResult{true, type};
}

// ---------------------------------------------------------------------------
// Texts

wxCharBuffer WideToLocal(const wxString& text)
{
	const wxScopedCharBuffer whole = text.mb_str(wxConvLocal);
	// An empty result for a non-empty text means that the conversion failed as a whole; only then
	// is the slower way taken, character by character, so that just the offending ones are lost.
	if (whole.length() > 0 || text.empty()) {
		return wxCharBuffer(whole);
	}
	static const size_t maxBytesPerChar = 4;
	std::string out;
	out.reserve(text.length() * maxBytesPerChar);
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxString one(*it);
		const wxScopedCharBuffer bytes = one.mb_str(wxConvLocal);
		if (bytes.length() == 0 || bytes.length() > maxBytesPerChar) {
			out += '?';
		} else {
			out.append(bytes.data(), bytes.length());
		}
	}
	wxCharBuffer result(out.size());
	std::memcpy(result.data(), out.data(), out.size());
	return result;
}

namespace {

int HexValue(char c)
{
	if (c >= '0' && c <= '9') {
		return c - '0';
	}
	if (c >= 'a' && c <= 'f') {
		c = static_cast<char>(c - 'a' + 'A');
	}
	if (c >= 'A' && c <= 'F') {
		return c - 'A' + 10;
	}
	return -1;
}

} // namespace

wxString UnescapeUrl(const wxString& text)
{
	const wxScopedCharBuffer input = text.utf8_str();
	const char* bytes = input.data();
	const size_t length = input.length();

	std::string out;
	out.reserve(length);
	for (size_t i = 0; i < length; ++i) {
		// Two more characters must follow the percent sign. An incomplete or non-hex escape is
		// copied as it stands, and so is %00, which keeps a NUL from entering the text. Decoded
		// bytes are not scanned again: "%2541" gives "%41", not "A".
		if (bytes[i] == '%' && i + 2 < length) {
			const int high = HexValue(bytes[i + 1]);
			const int low = HexValue(bytes[i + 2]);
			if (high >= 0 && low >= 0 && (high | low) != 0) {
				out += static_cast<char>(high * 16 + low);
				i += 2;
				continue;
			}
		}
		out += bytes[i];
	}

	wxString result = wxString::FromUTF8(out.data(), out.size());
	// Bytes that are not valid UTF-8 come back as an empty text. "%C3%A9" decodes as UTF-8 to one
	// accented e; a lone "%E9" is invalid there and gives the same letter through Latin-1.
	if (result.empty() && !text.empty()) {
		result = wxString(out.data(), wxConvISO8859_1, out.size());
	}
	return result;
}

namespace {

bool IsDigitChar(wxUniChar c)
{
	return c >= wxT('0') && c <= wxT('9');
}

// White space and ASCII punctuation separate the tokens of NaturalCompare.
bool IsTokenSeparator(wxUniChar c)
{
	const wxUniChar::value_type v = c.GetValue();
	if (v == ' ' || (v >= 0x09 && v <= 0x0D)) {
		return true;
	}
	if (v < 0x21 || v > 0x7E) {
		return false;
	}
	return !((v >= '0' && v <= '9') || (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z'));
}

// Skips separators, then takes a run made up wholly of digits or wholly of other characters,
// leaving pos behind it for the next call. "abc12-x" yields "abc", "12", "x" and then empty texts.
// Non-ASCII characters are no separators and belong to the text runs.
wxString NextToken(const wxString& text, size_t& pos)
{
	const size_t length = text.length();
	while (pos < length && IsTokenSeparator(text[pos])) {
		++pos;
	}
	const size_t start = pos;
	if (pos < length) {
		const bool digits = IsDigitChar(text[pos]);
		while (pos < length && !IsTokenSeparator(text[pos]) && IsDigitChar(text[pos]) == digits) {
			++pos;
		}
	}
	return text.Mid(start, pos - start);
}

bool IsNumberToken(const wxString& token)
{
	for (wxString::const_iterator it = token.begin(); it != token.end(); ++it) {
		if (!IsDigitChar(*it)) {
			return false;
		}
	}
	return true;
}

// Compares runs of digits by value, however long they are.
int CompareNumbers(const wxString& a, const wxString& b)
{
	size_t za = 0;
	while (za < a.length() && a[za] == wxT('0')) {
		++za;
	}
	size_t zb = 0;
	while (zb < b.length() && b[zb] == wxT('0')) {
		++zb;
	}
	// Without leading zeros the longer run is the larger number, and runs of equal length order as
	// text just as they do by value. Nothing is converted to an integer, so nothing can overflow.
	// "007" against "12" compares lengths 1 and 2 and gives -1; "007" and "7" are equal.
	const size_t lengthA = a.length() - za;
	const size_t lengthB = b.length() - zb;
	if (lengthA != lengthB) {
		return lengthA < lengthB ? -1 : 1;
	}
	return a.Mid(za).Cmp(b.Mid(zb));
}

} // namespace

int NaturalCompare(const wxString& a, const wxString& b)
{
	size_t posA = 0;
	size_t posB = 0;
	for (;;) {
		const wxString tokenA = NextToken(a, posA);
		const wxString tokenB = NextToken(b, posB);
		// Only two number tokens are compared by value. For "file2" and "file10" the first tokens
		// tie, then 2 is less than 10 and the result is -1, where plain text order would put "10"
		// first.
		const int result = (IsNumberToken(tokenA) && IsNumberToken(tokenB))
			? CompareNumbers(tokenA, tokenB)
			: tokenA.Cmp(tokenB);
		if (result != 0) {
			return result < 0 ? -1 : 1;
		}
		if (tokenA.empty() || tokenB.empty()) {
			return 0;
		}
	}
}

// ---------------------------------------------------------------------------
// Obfuscation switches

bool IsClientCryptLayerRequested()
{
	return CPreferenceStore::IsClientCryptLayerSupported && CPreferenceStore::IsCryptLayerRequested;
}

bool IsClientCryptLayerRequired()
{
	// The stored requirement counts only while the layer is supported and requested; on its own it
	// has no effect.
	return IsClientCryptLayerRequested() && CPreferenceStore::IsClientCryptLayerRequired;
}
