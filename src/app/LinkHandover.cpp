#include "app/LinkHandover.h"

#include "app/Notify.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FileHelpers.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Preferences.h"

#include <wx/convauto.h>
#include <wx/filefn.h>
#include <wx/intl.h>
#include <wx/textfile.h>

#include <limits>
#include <string>

const wxChar* const RaiseDialogCommand = wxT("RAISE_DIALOG");

namespace {

// The reader's copy of the file while its lines are executed.
const wxChar* const ReadingSuffix = wxT("_reading");

std::string LockPath(const CFilePath& path)
{
	const wxCharBuffer buffer = path.GetFileSystemName().fn_str();
	return std::string(buffer.data() ? buffer.data() : "");
}

bool IsUnsignedDecimal(const wxString& text)
{
	if (text.empty()) {
		return false;
	}
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		if (*it < wxT('0') || *it > wxT('9')) {
			return false;
		}
	}
	return true;
}

void DeleteFile(const CFilePath& path)
{
	if (path.FileExists() && !::wxRemoveFile(path.GetFileSystemName())) {
		LogFileError(false, path, wxT("removing"));
	}
}

bool IsValidUnicodeText(const wxString& text)
{
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const uint32_t c = static_cast<uint32_t>((*it).GetValue());
		if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
			return false;
		}
	}
	return true;
}

// Executes the lines of one file and deletes it.
void ExecuteLinksFile(const CFilePath& path, const LinkHandler& addLink, const RaiseHandler& raise)
{
	wxTextFile file;
	// wxConvAuto: UTF-8 (with or without a byte-order mark), else the
	// system's 8-bit code page.
	if (path.FileExists() && file.Open(path.GetFileSystemName(), wxConvAuto())) {
		for (size_t i = 0; i < file.GetLineCount(); ++i) {
			wxString line = file.GetLine(i);
			line.Trim(true).Trim(false);
			if (line.empty()) {
				continue;
			}
			// A line decoded into characters no Unicode text holds (beyond
			// U+10FFFF, lone surrogates) is no link and could not be written
			// back; it is passed over.
			if (!IsValidUnicodeText(line)) {
				AddLogLineN(_("Skipped a line of the ED2KLinks file that is not valid text."));
				continue;
			}
			if (line == RaiseDialogCommand) {
				if (raise) {
					raise();
				}
				continue;
			}
			wxString link;
			uint32_t category = 0;
			SplitLinkLine(line, link, category);
			if (addLink) {
				addLink(link, category);
			}
		}
		file.Close();
	} else {
		AddLogLineNS(_("Failed to open ED2KLinks file."));
	}
	DeleteFile(path);
}

// The escape of a character of the name, or null when it goes as it is.
const wxChar* LinkNameEscape(uint32_t c, bool magnet)
{
	switch (c) {
	case ' ':
		return wxT("%20");
	case '%':
		return wxT("%25");
	case '&':
		return magnet ? wxT("%26") : nullptr;
	case '#':
		return magnet ? wxT("%23") : nullptr;
	case '+':
		return magnet ? wxT("%2B") : nullptr;
	default:
		return nullptr;
	}
}

// What is left of the text without the dropped characters is "." or "..".
bool CleansToClimbingName(const wxString& text)
{
	size_t dots = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const uint32_t c = static_cast<uint32_t>((*it).GetValue());
		if (CFilePath::IsDroppedByCleanup(c, true)) {
			continue;
		}
		if (c != '.' || ++dots > 2) {
			return false;
		}
	}
	return dots > 0;
}

// The characters of the name that get an escape.
size_t CountLinkNameEscapes(const wxString& text, bool magnet)
{
	size_t count = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		count += LinkNameEscape(static_cast<uint32_t>((*it).GetValue()), magnet) ? 1 : 0;
	}
	return count;
}

// Appends the file name as a link carries it: cleaned of the characters file
// systems refuse (the name CFilePath::Cleanup(true, true) gives, none when
// that is "." or ".." in either of its texts), blanks as "%20" and "%" as
// "%25" (link parsers decode the escapes, so a name keeps its "%" through a
// link). In a magnet link "&", "#" and "+" are escaped too, as they would
// end or change its field. One pass over the name.
void AppendLinkName(wxString& out, const CFilePath& name, bool magnet)
{
	const wxString& printable = name.PrintableName();
	const size_t start = out.length();
	for (wxString::const_iterator it = printable.begin(); it != printable.end(); ++it) {
		const wxUniChar c = *it;
		const uint32_t value = static_cast<uint32_t>(c.GetValue());
		if (CFilePath::IsDroppedByCleanup(value, true)) {
			continue;
		}
		if (const wxChar* escape = LinkNameEscape(value, magnet)) {
			out.append(escape, 3);
		} else {
			out += c;
		}
	}
	// Dots are never escaped: the name added is "." or ".." exactly when
	// the cleaned printable text is.
	const size_t added = out.length() - start;
	const bool climbing = (added == 1 || added == 2) && out[start] == wxT('.') && out[out.length() - 1] == wxT('.');
	if (climbing || CleansToClimbingName(name.FileSystemName())) {
		out.erase(start);
	}
}

wxString EscapeLinkName(const CFilePath& name, bool magnet)
{
	wxString escaped;
	escaped.reserve(name.PrintableName().length() + 2 * CountLinkNameEscapes(name.PrintableName(), magnet));
	AppendLinkName(escaped, name, magnet);
	return escaped;
}

void AppendDecimal(wxString& out, uint64_t value)
{
	char digits[20];
	size_t count = 0;
	do {
		digits[count++] = char('0' + value % 10);
		value /= 10;
	} while (value != 0);
	while (count > 0) {
		out += static_cast<wxChar>(digits[--count]);
	}
}

} // namespace

bool AppendToLinksFile(const CFilePath& path, const wxArrayString& lines)
{
	CFileLock lock(LockPath(path));

	wxString text;
	try {
		if (path.FileExists() && path.GetFileSize() > 0) {
			// A last line without its line end (written by hand) must not
			// run into the first new one.
			CFile existing(path, CFile::OPEN_READ);
			if (existing.IsOpened()) {
				uint8_t last = 0;
				existing.Seek(static_cast<int64_t>(existing.GetLength() - 1));
				existing.Read(&last, 1);
				if (last != '\n') {
					text = wxT("\r\n");
				}
			}
		}
		for (size_t i = 0; i < lines.GetCount(); ++i) {
			text += lines[i] + wxT("\r\n");
		}
		CFile file(path, CFile::OPEN_APPEND);
		if (!file.IsOpened()) {
			return false;
		}
		const wxScopedCharBuffer utf8 = text.utf8_str();
		file.Write(utf8.data(), static_cast<uint32_t>(utf8.length()));
		return file.Close();
	} catch (const CSafeIOException& e) {
		AddLogLineC(e.what());
		return false;
	}
}

void SplitLinkLine(const wxString& line, wxString& link, uint32_t& category)
{
	link = line;
	category = 0;
	const int colon = line.Find(wxT(':'), true);
	if (colon == wxNOT_FOUND) {
		return;
	}
	const wxString suffix = line.Mid(static_cast<size_t>(colon) + 1);
	unsigned long long value = 0;
	if (!IsUnsignedDecimal(suffix) || !suffix.ToULongLong(&value) ||
		value > std::numeric_limits<uint32_t>::max()) {
		return;
	}
	link = line.Left(static_cast<size_t>(colon));
	category = static_cast<uint32_t>(value);
}

void ReadED2KLinksFile(const CFilePath& path, const LinkHandler& addLink, const RaiseHandler& raise)
{
	const CFilePath reading(path.GetFileSystemName() + ReadingSuffix);
	// A copy left by a read that never finished (the program ended while
	// executing it) comes first.
	if (reading.FileExists()) {
		ExecuteLinksFile(reading, addLink, raise);
	}
	if (!path.FileExists()) {
		return;
	}

	bool moved = false;
	{
		CFileLock lock(LockPath(path));
		if (!path.FileExists()) {
			return;
		}
		moved = ::wxRenameFile(path.GetFileSystemName(), reading.GetFileSystemName(), true);
		if (!moved) {
			// Cannot move it aside: execute it where it is, writers
			// waiting until it is gone.
			ExecuteLinksFile(path, addLink, raise);
		}
	}
	if (moved) {
		ExecuteLinksFile(reading, addLink, raise);
	}
}

void ReadED2KLinksFile(const CFilePath& path, const LinkHandler& addLink)
{
	ReadED2KLinksFile(path, addLink, [] { VeskNotify::DispatchWithoutArguments(VeskNotify::RestoreMainWindow); });
}

CLinkOwnSource CLinkOwnSource::FromPreferences(bool usable, const wxString& destinationText, bool useHostname)
{
	CLinkOwnSource source;
	source.usable = usable;
	source.address = useHostname ? CPreferenceStore::YourHostname : destinationText;
	source.cryptSupported = CPreferenceStore::IsClientCryptLayerSupported;
	source.cryptRequested = IsClientCryptLayerRequested();
	source.cryptRequired = IsClientCryptLayerRequired();
	source.userHash = CPreferenceStore::UserHash;
	return source;
}

wxString BuildPlainED2KLink(const CFilePath& name, uint64_t size, const CMD4Digest& hash)
{
	static const wxChar prefix[] = wxT("ed2k://|file|");
	static const char hexDigits[] = "0123456789ABCDEF";
	const size_t prefixLength = sizeof prefix / sizeof prefix[0] - 1;
	const wxString& printable = name.PrintableName();
	wxString link;
	// The prefix, the name, "|", up to 20 digits, "|", the hash and "|/".
	link.reserve(prefixLength + printable.length() + 2 * CountLinkNameEscapes(printable, false) + 1 + 20 + 1
		+ 2 * CMD4Digest::HashSize + 2);
	link.append(prefix, prefixLength);
	AppendLinkName(link, name, false);
	link += wxT('|');
	AppendDecimal(link, size);
	link += wxT('|');
	const uint8_t* bytes = hash.GetHash();
	for (size_t i = 0; i < CMD4Digest::HashSize; ++i) {
		link += static_cast<wxChar>(hexDigits[bytes[i] >> 4]);
		link += static_cast<wxChar>(hexDigits[bytes[i] & 0x0F]);
	}
	link.append(wxT("|/"), 2);
	return link;
}

wxString BuildED2KLink(const CLinkFileInfo& file, const CLinkOwnSource* source, bool addCryptOptions)
{
	wxString link = BuildPlainED2KLink(file.name, file.size, file.hash);
	if (!source) {
		return link;
	}
	if (!source->usable) {
		AddLogLineC(_("WARNING: You can't add yourself as a source for an eD2k link while having a lowid."));
		return link;
	}
	link += wxT("|sources,") + source->address;
	if (addCryptOptions) {
		const uint8_t options = (source->cryptSupported ? 0x01 : 0) | (source->cryptRequested ? 0x02 : 0) |
			(source->cryptRequired ? 0x04 : 0) | (source->cryptSupported ? 0x80 : 0);
		link += (CTextFormatter(wxT(":%u")) % static_cast<unsigned>(options)).GetString();
		if (options & 0x80) {
			link += wxT(":") + source->userHash.Encode();
		}
	}
	return link + wxT("|/");
}

wxString BuildED2KAICHLink(const CLinkFileInfo& file)
{
	wxString link = BuildED2KLink(file);
	if (!file.aichMasterHash.empty()) {
		link.RemoveLast();
		link += wxT("h=") + file.aichMasterHash + wxT("|/");
	}
	return link;
}

wxString BuildMagnetLink(const CLinkFileInfo& file)
{
	const wxString hash = file.hash.Encode().Lower();
	return wxT("magnet:?dn=") + EscapeLinkName(file.name, true) + wxT("&xt=urn:ed2k:") + hash +
		wxT("&xt=urn:ed2khash:") + hash + (CTextFormatter(wxT("&xl=%llu")) % file.size).GetString();
}
