#pragma once

// CFilePath: the value type of every file and directory path in the core.
//
// A path keeps two texts: the file-system text, handed to the operating
// system, and the printable text, shown in the GUI and the log and sent to
// remote front-ends. They differ when the bytes of a name in the system's
// 8-bit code page really are UTF-8 (names that came from other systems).
// Configuration files keep the storage text, an 8-bit-safe form of the
// file-system text (see FromStorageString / ToStorageString).
//
// Both texts are deep copies that share no buffer with any other string,
// also after copying and assignment, so a path may be handed to another
// thread.

#include <wx/dir.h>
#include <wx/string.h>

#include <cstdint>
#include <ctime>

class CFilePath {
public:
	// Flags of IsDir.
	enum {
		dirExists = 0,
		dirReadable = 1,
		dirWritable = 2
	};

	// An empty path (not ok).
	CFilePath();
	// A path from a file-system text; the printable text is derived from it.
	explicit CFilePath(const wxString& text);
	CFilePath(const CFilePath& other);
	CFilePath& operator=(const CFilePath& other);
	// A move takes the other's texts (which no other string shares) and
	// leaves it empty.
	CFilePath(CFilePath&& other) noexcept;
	CFilePath& operator=(CFilePath&& other) noexcept;

	// A path from the storage text of a configuration file: every character
	// is one byte (Latin-1) of the name in the system code page. A character
	// above U+00FF, or bytes the code page cannot decode, give an empty path.
	static CFilePath FromStorageString(const wxString& text);
	// The inverse of FromStorageString; empty when the file-system text cannot
	// be represented in the system code page.
	static wxString ToStorageString(const CFilePath& path);

	// Makes every name a folder listing returns openable again. Names on
	// disk are bytes; in a UTF-8 (or plain ASCII) system, bytes that are not
	// UTF-8 are carried as private-use characters and written back as the
	// same bytes. Call once after the toolkit is initialised.
	static void InitFileNameConversion();

	wxString GetFileSystemName() const;
	wxString GetPrintableName() const;
	// The printable text itself, not a copy: for a caller on the thread
	// that owns the path, which only reads it while the path lives.
	const wxString& PrintableName() const { return m_printable; }
	// The same of the file-system text.
	const wxString& FileSystemName() const { return m_fileSystem; }
	// Both texts are non-empty.
	bool IsOk() const;

	// Both texts, made absolute against the working directory and normalised
	// (dots, "~", letter case where the file system ignores it), are equal.
	// On a case-sensitive file system "a" and "A" are different files.
	static bool AreSameFileNames(const wxString& a, const wxString& b);
	// AreSameFileNames of the file-system texts.
	bool operator==(const CFilePath& other) const;
	// Whether the path compares with operator== as plain text against any
	// other path of which this holds too: a bare name (no separator) where
	// normalising one only puts the working directory in front of it (not
	// on Windows, with its case, short names and shortcuts). Such paths may
	// be looked up by HashFileSystemText.
	bool ComparesAsText() const;
	// A hash of the file-system text; equal texts have equal hashes.
	uint64_t HashFileSystemText() const;
	bool operator!=(const CFilePath& other) const { return !(*this == other); }
	// The order of sorted containers: case-insensitive first; texts that
	// differ only in case are told apart where the file system does.
	bool operator<(const CFilePath& other) const;
	// The same directory, trailing separators ignored.
	bool IsSameDir(const CFilePath& other) const;

	// A regular file exists at the path.
	static bool FileExists(const wxString& path);
	bool FileExists() const;
	// A directory exists at the path (trailing separators ignored).
	bool DirExists() const;
	// The directory exists; dirWritable: it is also writable; dirReadable:
	// it is readable.
	bool IsDir(int flags) const;
	// Size of the regular file in bytes, -1 when there is none or it cannot
	// be opened.
	int64_t GetFileSize() const;
	static int64_t GetFileSizeOf(const wxString& path);
	// Free bytes on the disk holding the path, -1 on failure.
	int64_t GetFreeSpaceAt() const;

	// Path arithmetic; each returns a new path, both texts transformed alike.
	// The directory part (with the volume where there is one).
	CFilePath GetPath() const;
	// The last component with its extension.
	CFilePath GetFullName() const;
	// The extension of the file-system text, without the dot.
	wxString GetExtension() const;
	// This path joined with the other; a copy of the one that is ok when the
	// other is not.
	CFilePath JoinPaths(const CFilePath& other) const;
	// Appends "." and the extension; an extension beginning with "." is
	// appended as it is, an empty one changes nothing.
	CFilePath AppendExtension(const wxString& ext) const;
	// Drops the last extension and its dot.
	CFilePath RemoveExtension() const;
	// Drops every extension.
	CFilePath RemoveAllExtensions() const;
	// Inserts the postfix between the name and its extension.
	CFilePath AddPostfix(const wxString& postfix) const;
	// A file name made safe for the file system: "/" and control characters
	// are dropped, the characters " * : < > ? \ | too when removeIllegal is
	// set, spaces become "%20" unless keepSpaces is set. A result of "." or
	// ".." (a name that would climb directories) gives an empty path.
	CFilePath Cleanup(bool keepSpaces = true, bool removeIllegal = true) const;
	// Whether Cleanup leaves the character out: "/" and control characters
	// always, with removeIllegal also the characters file systems refuse
	// (" * : < > ? \ |).
	static bool IsDroppedByCleanup(uint32_t c, bool removeIllegal);

	// File operations on the file-system texts.
	static bool CopyFile(const CFilePath& source, const CFilePath& target, bool overwrite);
	// Copies the file to its name with the suffix appended (overwriting) and
	// flushes the copy to disk; true when the copy succeeded.
	static bool BackupFile(const CFilePath& path, const wxString& suffix);
	// Creates the directory with the permission bits mode (less the umask).
	static bool MakeDir(const CFilePath& path, int mode = 0777);

private:
	CFilePath(const wxString& printable, const wxString& fileSystem);
	// A path that takes both texts, leaving the arguments empty.
	static CFilePath Adopt(wxString& printable, wxString& fileSystem);

	wxString m_printable;
	wxString m_fileSystem;
};

// a and b joined with exactly one path separator; the other text when
// either is empty.
wxString JoinPaths(const wxString& a, const wxString& b);

// Sides of StripSeparators.
enum {
	StripLeading = 1,
	StripTrailing = 2
};

// Removes path separators from the start (side StripLeading) or the end
// (any other side) of the text.
wxString StripSeparators(wxString text, int side);

// The printable text of the path shortened to at most 60 characters for
// display, "[...]" standing for what was cut; keepName keeps the file name
// whole where it fits.
wxString ShortenPath(const CFilePath& path, bool keepName);

// Lists the entries of a directory as bare names.
class CDirIterator {
public:
	explicit CDirIterator(const CFilePath& dir);
	~CDirIterator();
	CDirIterator(const CDirIterator&) = delete;
	CDirIterator& operator=(const CDirIterator&) = delete;

	// Whether the directory could be opened.
	bool IsOpened() const;
	// The first entry matching the toolkit's listing flags (wxDIR_FILES 1,
	// wxDIR_DIRS 2, wxDIR_HIDDEN 4) and the wildcard pattern, as a path of
	// its name only; an empty path when there is none.
	CFilePath GetFirstFile(int flags, const wxString& pattern = wxEmptyString);
	// The next entry under the same rules; an empty path at the end.
	CFilePath GetNextFile();
	// The directory holds at least one subdirectory. Restarts a listing in
	// progress.
	bool HasSubDirs();

	// What a folder scan needs of the entry of that name, looked up from
	// the open directory (without walking the whole path again): entryFile
	// with its modification time and size when a regular file is there
	// (links followed) that opens for reading, entryUnreadable when it does
	// not open, entryMissing when no regular file is there. The file is
	// opened only once it is known to be a regular one, never a device or
	// a pipe.
	enum EntryState {
		entryMissing,
		entryUnreadable,
		entryFile
	};
	EntryState LookAtEntry(const CFilePath& name, time_t& modified, int64_t& size) const;

private:
	// The directory listed.
	CFilePath m_path;
#ifdef __WINDOWS__
	wxDir m_dir;
#else
	// The entry after the current one that passes the listing's rules.
	CFilePath NextMatch();

	// The open listing (a DIR of the C library), null when none.
	void* m_dir = nullptr;
	int m_flags = 0;
	wxString m_pattern;
#endif
};
