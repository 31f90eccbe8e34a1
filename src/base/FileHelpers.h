#pragma once

// Small file and text helpers: line-oriented text files with comment lines,
// the guess of a downloaded file's kind and the in-place unpacking of zip and
// gzip downloads, conversion to the local 8-bit encoding, URL unescaping,
// natural text comparison and the derived obfuscation switches.

#include <wx/buffer.h>
#include <wx/strconv.h>
#include <wx/string.h>

#include <wx/arrstr.h>

#include <cstdint>
#include <cstdio>
#include <vector>

class CFilePath;

// Reads and writes text files line by line; lines whose first non-blank
// character is "#" are comments.
class CTextLineFile {
public:
	enum EMode {
		TextRead = 0,
		TextWrite = 1
	};

	CTextLineFile();
	~CTextLineFile();
	CTextLineFile(const CTextLineFile&) = delete;
	CTextLineFile& operator=(const CTextLineFile&) = delete;

	// Closes a file still open, then opens an existing file for reading
	// (TextRead) or creates or truncates one for writing (TextWrite).
	// Returns whether a file is now open.
	bool Open(const wxString& path, EMode mode);
	bool Open(const CFilePath& path, EMode mode);

	// The next line, converted and trimmed. Sets *isData (when given) to
	// whether it is a data line: comment and empty lines are not. Returns an
	// empty text without touching *isData at the end of the file, with no
	// file or in write mode.
	wxString GetNextLine(const wxMBConv& conv = wxConvLibc, bool* isData = nullptr);
	// Every data line until the end of the file.
	wxArrayString ReadLines(const wxMBConv& conv = wxConvLibc);
	// Writes one line (line ends inside it become CR LF), separated from the
	// previous one by CR LF. False when the file is not open for writing, the
	// conversion failed or not every byte was written.
	bool WriteLine(const wxString& line, const wxMBConv& conv = wxConvLibc);

private:
	void Close();

	std::FILE* m_file;
	wxString m_filename;
	EMode m_mode;
};

// Kinds of file reported by GuessFileType and UnpackArchive.
enum EFileType {
	EFT_Text = 0,
	EFT_Zip = 1,
	EFT_GZip = 2,
	EFT_Met = 3,     // binary list file, first byte 0x0E or 0xE0
	EFT_Unknown = 4, // binary, or nothing could be read
	EFT_Error = 5    // could not be opened, or an archive failed to unpack
};

// Guesses the kind of a file from its first bytes.
EFileType GuessFileType(const CFilePath& path);

struct UnpackResult {
	bool unpacked;  // the file was replaced by unpacked content
	EFileType type; // the kind of the final file
};

// Default bound of the data one unpacking step may produce.
const uint64_t DefaultMaxUnpackSize = 256ull * 1024 * 1024;
// Archives nested deeper than this are refused.
const int MaxUnpackDepth = 3;

// Unpacks a zip archive (its first member whose lower-cased name is one of
// memberNames) or gzip data in place, repeatedly while the result is again an
// archive. Each step may produce at most maxSize bytes and at most
// MaxUnpackDepth steps are taken; when any step fails or a bound is hit the
// file stays exactly as it was and the result is (false, EFT_Error).
UnpackResult UnpackArchive(const CFilePath& path, const std::vector<wxString>& memberNames,
	uint64_t maxSize = DefaultMaxUnpackSize);

// The text in the local 8-bit encoding, NUL-terminated; characters that
// cannot be converted become "?".
wxCharBuffer WideToLocal(const wxString& text);

// Decodes the %XX escapes of a URL text (UTF-8, else Latin-1).
wxString UnescapeUrl(const wxString& text);

// Compares texts so that embedded numbers are ordered by value ("file2"
// before "file10"); separators and punctuation are ignored. -1, 0 or 1.
int NaturalCompare(const wxString& a, const wxString& b);

// Obfuscation is supported and requested.
bool IsClientCryptLayerRequested();
// ...and also required.
bool IsClientCryptLayerRequired();
