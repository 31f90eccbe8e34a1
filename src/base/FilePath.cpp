#include "base/FilePath.h"

#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>
#include <wx/log.h>
#include <wx/strconv.h>
#include <wx/utils.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef __WINDOWS__
#include <dirent.h>
#endif

#include <algorithm>
#include <string>

namespace {

// The text in the system code page; false when a character cannot be
// represented there.
bool ToFileNameBytes(const wxString& text, std::string& out)
{
	// Plain ASCII is the same bytes in every code page the system runs in.
	const wchar_t* chars = text.wc_str();
	const size_t length = text.length();
	if (std::all_of(chars, chars + length, [](wchar_t c) { return c > 0 && static_cast<uint32_t>(c) < 0x80; })) {
		out.assign(chars, chars + length);
		return true;
	}
	const wxScopedCharBuffer bytes = text.mb_str(*wxConvFileName);
	out.assign(bytes.data(), bytes.length());
	return text.empty() || bytes.length() > 0;
}

// Bytes in the system code page as text; empty when they cannot be decoded.
wxString FromFileNameBytes(const std::string& bytes)
{
	// Plain ASCII decodes to the same characters in every code page.
	const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char byte) {
		return byte != 0 && static_cast<unsigned char>(byte) < 0x80;
	});
	if (ascii) {
		return wxString::FromAscii(bytes.data(), bytes.size());
	}
	return wxString(bytes.data(), *wxConvFileName, bytes.size());
}

// Only characters 1 to 127 (a NUL inside a text takes the general path).
bool IsAscii(const wxString& text)
{
	const wchar_t* chars = text.wc_str();
	for (size_t i = 0, length = text.length(); i < length; ++i) {
		if (chars[i] == 0 || static_cast<uint32_t>(chars[i]) >= 0x80) {
			return false;
		}
	}
	return true;
}

// Code pages whose names may legitimately hold bytes that are not UTF-8.
bool IsKnownMultiByteEncoding(wxFontEncoding encoding)
{
	switch (encoding) {
	case wxFONTENCODING_CP874:
	case wxFONTENCODING_CP932:
	case wxFONTENCODING_CP936:
	case wxFONTENCODING_CP949:
	case wxFONTENCODING_CP950:
	case wxFONTENCODING_CP1250:
	case wxFONTENCODING_CP1251:
	case wxFONTENCODING_CP1252:
	case wxFONTENCODING_CP1253:
	case wxFONTENCODING_CP1254:
	case wxFONTENCODING_CP1255:
	case wxFONTENCODING_CP1256:
	case wxFONTENCODING_CP1257:
		return true;
	default:
		return false;
	}
}

// Every character the platform accepts as a path separator (made once:
// the toolkit builds the text anew on each call).
const wxString& Separators()
{
	static const wxString separators = wxFileName::GetPathSeparators();
	return separators;
}

bool IsSeparator(wxUniChar c)
{
	return Separators().Find(c) != wxNOT_FOUND;
}

// Whether two bare names (texts without a separator) are the same file name
// exactly when their texts are equal. On a case-sensitive system without
// volumes, links or short names, normalising a bare name only puts the
// working directory in front of it, so the comparison needs neither the
// working directory nor the toolkit's normalisation.
bool BareNamesCompareAsText()
{
#ifdef __WINDOWS__
	return false;
#else
	static const bool asText = wxFileName::IsCaseSensitive();
	return asText;
#endif
}

// Index of the first character of the last component.
size_t NameStart(const wxString& text)
{
	for (size_t i = text.length(); i > 0; --i) {
		if (IsSeparator(text[i - 1])) {
			return i;
		}
	}
	return 0;
}

// Index of the dot that starts the extension of the last component, or
// wxString::npos. A leading dot (a hidden file) starts no extension.
size_t ExtensionDot(const wxString& text)
{
	const size_t nameStart = NameStart(text);
	const size_t dot = text.rfind(wxT('.'));
	if (dot == wxString::npos || dot <= nameStart) {
		return wxString::npos;
	}
	return dot;
}

// The directory part of a text: everything before the last component,
// without trailing separators, but keeping a root separator.
wxString DirectoryPart(const wxString& text)
{
	const size_t nameStart = NameStart(text);
	if (nameStart == 0) {
		return wxString();
	}
	wxString dir = StripSeparators(text.Left(nameStart), StripTrailing);
	if (dir.empty()) {
		dir = text.Left(1);
	}
	return dir;
}

// Trailing separators removed, a bare root kept as it is.
wxString WithoutTrailingSeparators(const wxString& text)
{
	wxString stripped = StripSeparators(text, StripTrailing);
	if (stripped.empty() && !text.empty()) {
		stripped = text.Left(1);
	}
	return stripped;
}

wxString RemoveExtensionText(const wxString& text)
{
	const size_t dot = ExtensionDot(text);
	return dot == wxString::npos ? text : text.Left(dot);
}

wxString AppendExtensionText(const wxString& text, const wxString& ext)
{
	if (ext.StartsWith(wxT("."))) {
		return text + ext;
	}
	return text + wxT(".") + ext;
}

wxString AddPostfixText(const wxString& text, const wxString& postfix)
{
	const size_t dot = ExtensionDot(text);
	if (dot == wxString::npos) {
		return text + postfix;
	}
	return text.Left(dot) + postfix + text.Mid(dot);
}

wxString CleanupText(const wxString& text, bool keepSpaces, bool removeIllegal)
{
	wxString out;
	out.reserve(text.length());
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar c = *it;
		if (CFilePath::IsDroppedByCleanup(static_cast<uint32_t>(c.GetValue()), removeIllegal)) {
			continue;
		}
		if (c == wxT(' ') && !keepSpaces) {
			out += wxT("%20");
			continue;
		}
		out += c;
	}
	return out;
}

bool IsClimbingName(const wxString& name)
{
	return name == wxT(".") || name == wxT("..");
}

wxString NormalisedPath(const wxString& text)
{
	wxFileName name(text);
	name.Normalize(wxPATH_NORM_DOTS | wxPATH_NORM_TILDE | wxPATH_NORM_CASE | wxPATH_NORM_ABSOLUTE
		| wxPATH_NORM_LONG | wxPATH_NORM_SHORTCUT);
	return name.GetFullPath();
}

} // namespace

CFilePath::CFilePath()
{
}

void CFilePath::InitFileNameConversion()
{
	const wxString codeset = wxLocale::GetSystemEncodingName().Upper();
	const bool utf8System = codeset.empty() || codeset == wxT("UTF-8") || codeset == wxT("UTF8") ||
		codeset == wxT("ANSI_X3.4-1968") || codeset == wxT("US-ASCII") || codeset == wxT("ASCII");
	if (utf8System) {
		static wxMBConvUTF8 reversible(wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA);
		wxConvFileName = &reversible;
	}
}

CFilePath::CFilePath(const wxString& text)
{
	if (text.empty()) {
		return;
	}
	m_fileSystem = text.Clone();
	// Plain ASCII is the same bytes in every code page the system runs in,
	// and those bytes decode as UTF-8 to the text itself: no conversion
	// needed.
	if (IsAscii(text)) {
		m_printable = m_fileSystem;
		return;
	}

	std::string bytes;
	if (!ToFileNameBytes(text, bytes)) {
		m_printable = m_fileSystem.Clone();
		return;
	}
	const wxString utf8 = wxString::FromUTF8(bytes.data(), bytes.size());
	if (!utf8.empty()) {
		m_printable = utf8;
		return;
	}
	const wxFontEncoding encoding = wxLocale::GetSystemEncoding();
	if (encoding == wxFONTENCODING_UTF8 || !IsKnownMultiByteEncoding(encoding)) {
		m_printable = wxString(bytes.data(), wxConvISO8859_1, bytes.size());
	} else {
		m_printable = m_fileSystem.Clone();
	}
}

CFilePath::CFilePath(const wxString& printable, const wxString& fileSystem)
	: m_printable(printable.Clone()),
	  m_fileSystem(fileSystem.Clone())
{
}

CFilePath::CFilePath(const CFilePath& other)
	: m_printable(other.m_printable.Clone()),
	  m_fileSystem(other.m_fileSystem.Clone())
{
}

CFilePath& CFilePath::operator=(const CFilePath& other)
{
	if (this != &other) {
		m_printable = other.m_printable.Clone();
		m_fileSystem = other.m_fileSystem.Clone();
	}
	return *this;
}

CFilePath::CFilePath(CFilePath&& other) noexcept
{
	m_printable.swap(other.m_printable);
	m_fileSystem.swap(other.m_fileSystem);
}

CFilePath& CFilePath::operator=(CFilePath&& other) noexcept
{
	if (this != &other) {
		m_printable.swap(other.m_printable);
		m_fileSystem.swap(other.m_fileSystem);
		other.m_printable.clear();
		other.m_fileSystem.clear();
	}
	return *this;
}

CFilePath CFilePath::Adopt(wxString& printable, wxString& fileSystem)
{
	CFilePath path;
	path.m_printable.swap(printable);
	path.m_fileSystem.swap(fileSystem);
	return path;
}

CFilePath CFilePath::FromStorageString(const wxString& text)
{
	// ASCII bytes decode to the same characters.
	if (IsAscii(text)) {
		return CFilePath(text);
	}
	std::string bytes;
	bytes.reserve(text.length());
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type value = (*it).GetValue();
		if (value > 0xFF) {
			return CFilePath();
		}
		bytes += static_cast<char>(value);
	}
	return CFilePath(FromFileNameBytes(bytes));
}

wxString CFilePath::ToStorageString(const CFilePath& path)
{
	std::string bytes;
	if (!ToFileNameBytes(path.m_fileSystem, bytes)) {
		return wxString();
	}
	wxString out;
	out.reserve(bytes.size());
	for (char byte : bytes) {
		out += wxUniChar(static_cast<unsigned int>(static_cast<unsigned char>(byte)));
	}
	return out;
}

wxString CFilePath::GetFileSystemName() const
{
	return m_fileSystem.Clone();
}

wxString CFilePath::GetPrintableName() const
{
	return m_printable.Clone();
}

bool CFilePath::IsOk() const
{
	return !m_fileSystem.empty() && !m_printable.empty();
}

bool CFilePath::AreSameFileNames(const wxString& a, const wxString& b)
{
	// An empty text names no file; made absolute it would be the working
	// directory.
	if (a.empty() || b.empty()) {
		return a.empty() && b.empty();
	}
	return NormalisedPath(a) == NormalisedPath(b);
}

bool CFilePath::ComparesAsText() const
{
	if (!BareNamesCompareAsText() || m_fileSystem.empty()) {
		return false;
	}
	const wxString& separators = Separators();
	return (separators.length() == 1 ? m_fileSystem.find(separators[0]) : m_fileSystem.find_first_of(separators))
		== wxString::npos;
}

uint64_t CFilePath::HashFileSystemText() const
{
	// FNV-1a over the characters.
	uint64_t hash = 14695981039346656037ULL;
	const wchar_t* text = m_fileSystem.wc_str();
	for (size_t i = 0, length = m_fileSystem.length(); i < length; ++i) {
		hash ^= static_cast<uint64_t>(text[i]);
		hash *= 1099511628211ULL;
	}
	return hash;
}

bool CFilePath::operator==(const CFilePath& other) const
{
	if (ComparesAsText() && other.ComparesAsText()) {
		return m_fileSystem == other.m_fileSystem;
	}
	return AreSameFileNames(m_fileSystem, other.m_fileSystem);
}

bool CFilePath::operator<(const CFilePath& other) const
{
	const int noCase = m_fileSystem.CmpNoCase(other.m_fileSystem);
	if (noCase != 0 || !wxFileName::IsCaseSensitive()) {
		return noCase < 0;
	}
	return m_fileSystem.Cmp(other.m_fileSystem) < 0;
}

bool CFilePath::IsSameDir(const CFilePath& other) const
{
	wxString a = m_fileSystem;
	wxString b = other.m_fileSystem;
	if (!a.empty() && !b.empty()) {
		a = WithoutTrailingSeparators(a);
		b = WithoutTrailingSeparators(b);
	}
	return AreSameFileNames(a, b);
}

bool CFilePath::FileExists(const wxString& path)
{
	return !path.empty() && wxFileName::FileExists(path);
}

bool CFilePath::FileExists() const
{
	return FileExists(m_fileSystem);
}

bool CFilePath::DirExists() const
{
	if (m_fileSystem.empty()) {
		return false;
	}
	wxString dir = WithoutTrailingSeparators(m_fileSystem);
	if (dir.length() == 2 && dir[1] == wxT(':')) {
		dir += wxFileName::GetPathSeparator();
	}
	return wxFileName::DirExists(dir);
}

bool CFilePath::IsDir(int flags) const
{
	if (!DirExists()) {
		return false;
	}
	if ((flags & dirWritable) && !wxFileName::IsDirWritable(m_fileSystem)) {
		return false;
	}
	if (flags & dirReadable) {
		return wxFileName::IsDirReadable(m_fileSystem);
	}
	return true;
}

int64_t CFilePath::GetFileSize() const
{
	return GetFileSizeOf(m_fileSystem);
}

int64_t CFilePath::GetFileSizeOf(const wxString& path)
{
	if (path.empty()) {
		return -1;
	}
	// Non-blocking, so that a FIFO at the path cannot stall the open.
	const int fd = ::open(path.fn_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		return -1;
	}
	struct stat info;
	int64_t size = -1;
	if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
		size = static_cast<int64_t>(info.st_size);
	}
	::close(fd);
	return size;
}

int64_t CFilePath::GetFreeSpaceAt() const
{
	if (m_fileSystem.empty()) {
		return -1;
	}
	wxLogNull quiet;
	wxDiskspaceSize_t freeSpace = 0;
	if (!wxGetDiskSpace(m_fileSystem, nullptr, &freeSpace)) {
		return -1;
	}
	return freeSpace.GetValue();
}

CFilePath CFilePath::GetPath() const
{
	return CFilePath(DirectoryPart(m_printable), DirectoryPart(m_fileSystem));
}

CFilePath CFilePath::GetFullName() const
{
	return CFilePath(m_printable.Mid(NameStart(m_printable)), m_fileSystem.Mid(NameStart(m_fileSystem)));
}

wxString CFilePath::GetExtension() const
{
	const size_t dot = ExtensionDot(m_fileSystem);
	return dot == wxString::npos ? wxString() : m_fileSystem.Mid(dot + 1);
}

CFilePath CFilePath::JoinPaths(const CFilePath& other) const
{
	if (!IsOk()) {
		return other;
	}
	if (!other.IsOk()) {
		return *this;
	}
	// Both joined texts are new strings of their own: taken, not copied.
	wxString printable = ::JoinPaths(m_printable, other.m_printable);
	wxString fileSystem = ::JoinPaths(m_fileSystem, other.m_fileSystem);
	return Adopt(printable, fileSystem);
}

CFilePath CFilePath::AppendExtension(const wxString& ext) const
{
	if (ext.empty()) {
		return *this;
	}
	return CFilePath(AppendExtensionText(m_printable, ext), AppendExtensionText(m_fileSystem, ext));
}

CFilePath CFilePath::RemoveExtension() const
{
	return CFilePath(RemoveExtensionText(m_printable), RemoveExtensionText(m_fileSystem));
}

CFilePath CFilePath::RemoveAllExtensions() const
{
	CFilePath current = *this;
	for (;;) {
		CFilePath next = current.RemoveExtension();
		if (next.m_fileSystem == current.m_fileSystem) {
			return current;
		}
		current = next;
	}
}

CFilePath CFilePath::AddPostfix(const wxString& postfix) const
{
	return CFilePath(AddPostfixText(m_printable, postfix), AddPostfixText(m_fileSystem, postfix));
}

bool CFilePath::IsDroppedByCleanup(uint32_t c, bool removeIllegal)
{
	switch (c) {
	case '/':
		return true;
	case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
		return removeIllegal;
	default:
		return c < 32;
	}
}

CFilePath CFilePath::Cleanup(bool keepSpaces, bool removeIllegal) const
{
	const wxString printable = CleanupText(m_printable, keepSpaces, removeIllegal);
	const wxString fileSystem = CleanupText(m_fileSystem, keepSpaces, removeIllegal);
	if (IsClimbingName(printable) || IsClimbingName(fileSystem)) {
		return CFilePath();
	}
	return CFilePath(printable, fileSystem);
}

bool CFilePath::CopyFile(const CFilePath& source, const CFilePath& target, bool overwrite)
{
	if (!source.IsOk() || !target.IsOk()) {
		return false;
	}
	return wxCopyFile(source.m_fileSystem, target.m_fileSystem, overwrite);
}

bool CFilePath::BackupFile(const CFilePath& path, const wxString& suffix)
{
	const CFilePath backup(path.m_fileSystem + suffix);
	if (!CopyFile(path, backup, true)) {
		return false;
	}
	const int fd = ::open(backup.m_fileSystem.fn_str(), O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		::fsync(fd);
		::close(fd);
	}
	return true;
}

bool CFilePath::MakeDir(const CFilePath& path, int mode)
{
	if (!path.IsOk()) {
		return false;
	}
	return wxMkdir(path.m_fileSystem, mode);
}

wxString JoinPaths(const wxString& a, const wxString& b)
{
	if (a.empty()) {
		return b;
	}
	if (b.empty()) {
		return a;
	}
	size_t aEnd = a.length();
	while (aEnd > 0 && IsSeparator(a[aEnd - 1])) {
		--aEnd;
	}
	size_t bStart = 0;
	while (bStart < b.length() && IsSeparator(b[bStart])) {
		++bStart;
	}
	wxString joined;
	joined.reserve(aEnd + 1 + (b.length() - bStart));
	joined.append(a, 0, aEnd);
	joined += wxFileName::GetPathSeparator();
	joined.append(b, bStart, wxString::npos);
	return joined;
}

wxString StripSeparators(wxString text, int side)
{
	if (side == StripLeading) {
		size_t count = 0;
		while (count < text.length() && IsSeparator(text[count])) {
			++count;
		}
		text.erase(0, count);
	} else {
		size_t length = text.length();
		while (length > 0 && IsSeparator(text[length - 1])) {
			--length;
		}
		text.erase(length);
	}
	return text;
}

wxString ShortenPath(const CFilePath& path, bool keepName)
{
	static const size_t maxLength = 60;
	static const wxString ellipsis(wxT("[...]"));

	wxString text = path.GetPrintableName();
	if (text.length() <= maxLength) {
		return text;
	}
	if (keepName) {
		wxString dir = DirectoryPart(text);
		const wxString name = text.Mid(NameStart(text));
		const size_t room = maxLength - 1 - ellipsis.length(); // 54
		if (dir.length() < maxLength && name.length() < room) {
			dir = ellipsis + dir.Right(room - name.length());
		} else {
			dir.clear();
		}
		text = JoinPaths(dir, name);
	}
	if (text.length() > maxLength) {
		text = text.Left(maxLength - ellipsis.length()) + ellipsis;
	}
	return text;
}

#ifdef __WINDOWS__

CDirIterator::CDirIterator(const CFilePath& dir)
	: m_path(dir)
{
	const wxString name = dir.GetFileSystemName();
	if (!name.empty() && wxDir::Exists(name)) {
		wxLogNull quiet;
		m_dir.Open(name);
	}
}

CDirIterator::~CDirIterator()
{
}

bool CDirIterator::IsOpened() const
{
	return m_dir.IsOpened();
}

CFilePath CDirIterator::GetFirstFile(int flags, const wxString& pattern)
{
	wxString name;
	if (!m_dir.IsOpened() || !m_dir.GetFirst(&name, pattern, flags)) {
		return CFilePath();
	}
	return CFilePath(name);
}

CFilePath CDirIterator::GetNextFile()
{
	wxString name;
	if (!m_dir.IsOpened() || !m_dir.GetNext(&name)) {
		return CFilePath();
	}
	return CFilePath(name);
}

bool CDirIterator::HasSubDirs()
{
	return m_dir.IsOpened() && m_dir.HasSubDirs();
}

CDirIterator::EntryState CDirIterator::LookAtEntry(const CFilePath& name, time_t& modified, int64_t& size) const
{
	const CFilePath path = m_path.JoinPaths(name);
	if (!path.FileExists()) {
		return entryMissing;
	}
	modified = wxFileModificationTime(path.GetFileSystemName());
	size = path.GetFileSize();
	return modified == static_cast<time_t>(-1) || size < 0 ? entryUnreadable : entryFile;
}

#else

// The listing reads the directory itself rather than through the toolkit,
// which builds and converts every entry's full path and looks at it on disk
// just to tell files from folders: the entry's type from the directory is
// enough unless it is a link or unknown. The rules are the toolkit's: "."
// and ".." never; a folder is what is one after following links (unless
// wxDIR_NO_FOLLOW), a file everything else; names starting with "." only
// with wxDIR_HIDDEN; a pattern is matched with wxMatchWild.

CDirIterator::CDirIterator(const CFilePath& dir)
	: m_path(dir)
{
	const wxString name = dir.GetFileSystemName();
	if (name.empty()) {
		return;
	}
	DIR* handle = ::opendir(name.fn_str());
	if (handle) {
		m_dir = handle;
	}
}

CDirIterator::~CDirIterator()
{
	if (m_dir) {
		::closedir(static_cast<DIR*>(m_dir));
	}
}

bool CDirIterator::IsOpened() const
{
	return m_dir != nullptr;
}

CFilePath CDirIterator::GetFirstFile(int flags, const wxString& pattern)
{
	if (!m_dir) {
		return CFilePath();
	}
	::rewinddir(static_cast<DIR*>(m_dir));
	m_flags = flags;
	m_pattern = pattern;
	return NextMatch();
}

CFilePath CDirIterator::GetNextFile()
{
	if (!m_dir) {
		return CFilePath();
	}
	return NextMatch();
}

CFilePath CDirIterator::NextMatch()
{
	DIR* handle = static_cast<DIR*>(m_dir);
	const bool follow = (m_flags & wxDIR_NO_FOLLOW) == 0;
	const bool hidden = (m_flags & wxDIR_HIDDEN) != 0;
	while (const struct dirent* entry = ::readdir(handle)) {
		const char* bytes = entry->d_name;
		if (bytes[0] == '.' && (bytes[1] == '\0' || (bytes[1] == '.' && bytes[2] == '\0'))) {
			continue;
		}
		if (m_pattern.empty() && !hidden && bytes[0] == '.') {
			continue;
		}
		bool isDir = false;
		if (entry->d_type == DT_DIR) {
			isDir = true;
		} else if (entry->d_type == DT_UNKNOWN || (entry->d_type == DT_LNK && follow)) {
			struct stat info;
			isDir = ::fstatat(::dirfd(handle), bytes, &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0
				&& S_ISDIR(info.st_mode);
		}
		if (isDir ? (m_flags & wxDIR_DIRS) == 0 : (m_flags & wxDIR_FILES) == 0) {
			continue;
		}
		// A name the file-name conversion cannot decode could not be opened
		// through a path anyway.
		const wxString name = FromFileNameBytes(std::string(bytes));
		if (name.empty()) {
			continue;
		}
		if (!m_pattern.empty() && !wxMatchWild(m_pattern, name, !hidden)) {
			continue;
		}
		return CFilePath(name);
	}
	return CFilePath();
}

bool CDirIterator::HasSubDirs()
{
	if (!m_dir) {
		return false;
	}
	const bool found = GetFirstFile(wxDIR_DIRS | wxDIR_HIDDEN).IsOk();
	::rewinddir(static_cast<DIR*>(m_dir));
	return found;
}

CDirIterator::EntryState CDirIterator::LookAtEntry(const CFilePath& name, time_t& modified, int64_t& size) const
{
	std::string bytes;
	if (!name.IsOk() || !ToFileNameBytes(name.GetFileSystemName(), bytes)) {
		return entryMissing;
	}
	// Relative to the open directory; a name with a folder part, or no
	// open directory, goes by the whole path.
	int folder = AT_FDCWD;
	if (m_dir && bytes.find('/') == std::string::npos) {
		folder = ::dirfd(static_cast<DIR*>(m_dir));
	} else if (!ToFileNameBytes(m_path.JoinPaths(name).GetFileSystemName(), bytes)) {
		return entryMissing;
	}
	struct stat info;
	if (::fstatat(folder, bytes.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) {
		return entryMissing;
	}
	const int fd = ::openat(folder, bytes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0) {
		return entryUnreadable;
	}
	::close(fd);
	modified = info.st_mtime;
	size = static_cast<int64_t>(info.st_size);
	return entryFile;
}

#endif
