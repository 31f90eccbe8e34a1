/*
 * Replaces the program's pictures with PNG entries from a zip archive. Opening turns the skin text
 * into a path, checks the file and walks the archive once, building an index from entry name to
 * entry; each picture is later looked up there and decoded on request. The file stream, the zip
 * stream that reads from it and the index belong together and are dropped together before another
 * skin is opened. A picture that can't be found or decoded falls back to the embedded one.
 */
#include "gui/SkinArchive.h"

#include "base/Folders.h"
#include "base/Format.h"
#include "base/Logger.h"

#include <wx/file.h>
#include <wx/filename.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/wfstream.h>
#include <wx/zipstrm.h>

#include <vector>

CSkinArchive::CSkinArchive() = default;

CSkinArchive::~CSkinArchive()
{
	Close();
}

void CSkinArchive::Close()
{
	// The zip stream reads through the file stream, so it must go first.
	m_index.clear();
	m_zip.reset();
	m_stream.reset();
	m_file.clear();
}

wxString CSkinArchive::ResolvePath(const wxString& skin)
{
	const wxString separator = wxFileName::GetPathSeparator();
	wxString path = skin;
	wxString user = GetConfigDir();
	if (!user.EndsWith(separator)) {
		user += separator;
	}
	// With the configuration folder "/c", "User:a.zip" becomes "/c/skins/a.zip"; the separator was
	// added above only if missing.
	path.Replace(wxT("User:"), user + wxT("skins") + separator);
	wxString data = GetDataDir();
	if (!data.EndsWith(separator)) {
		data += separator;
	}
	path.Replace(wxT("System:"), data + wxT("skins") + separator);
	return path;
}

bool CSkinArchive::Open(const wxString& skin)
{
	Close();
	if (skin.empty() || skin == _("- default -")) {
		return false;
	}
	m_file = ResolvePath(skin);
	if (!wxFileName::FileExists(m_file)) {
		AddLogLineC((CTextFormatter(_("Skin directory '%s' does not exist")) % m_file).GetString());
		return false;
	}
	if (!wxFile::Access(m_file, wxFile::read)) {
		AddLogLineC((CTextFormatter(_("WARNING: Unable to open skin file '%s' for read")) % m_file).GetString());
		return false;
	}
	// The toolkit's own complaints about a damaged archive would open a
	// message window; the pictures fall back to the embedded ones instead.
	wxLogNull quiet;
	m_stream.reset(new wxFFileInputStream(m_file));
	if (!m_stream->IsOk()) {
		m_stream.reset();
		return true;
	}
	m_zip.reset(new wxZipInputStream(*m_stream));
	while (wxZipEntry* entry = m_zip->GetNextEntry()) {
		// GetNextEntry hands over ownership of the entry, and the index keeps it for OpenEntry
		// later.
		m_index[entry->GetInternalName()].reset(entry);
	}
	return true;
}

wxBitmap CSkinArchive::Picture(const wxString& name, const wxBitmap& embedded, bool useSkin)
{
	if (!useSkin) {
		return embedded;
	}
	// The name goes through the same conversion as the index keys. Without an open archive the
	// lookup counts as not found.
	const auto found = m_zip ? m_index.find(wxZipEntry::GetInternalName(name + wxT(".png"))) : m_index.end();
	if (found == m_index.end()) {
		AddLogLineN(_("Warning: Can't load icon for ") + name);
		return embedded;
	}
	wxLogNull quiet;
	wxImage image;
	if (m_zip->OpenEntry(*found->second)) {
		// Read whole, so that the decoder sees a seekable stream.
		std::vector<char> bytes;
		char buffer[4096];
		while (m_zip->IsOk() && !m_zip->Eof()) {
			m_zip->Read(buffer, sizeof(buffer));
			bytes.insert(bytes.end(), buffer, buffer + m_zip->LastRead());
			// A read that delivers nothing ends the loop even if the stream reports neither an
			// error nor its end.
			if (m_zip->LastRead() == 0) {
				break;
			}
		}
		m_zip->CloseEntry();
		if (!bytes.empty()) {
			wxMemoryInputStream data(bytes.data(), bytes.size());
			image.LoadFile(data, wxBITMAP_TYPE_PNG);
		}
	}
	if (!image.IsOk()) {
		AddLogLineN(_("Warning: Error loading icon for ") + name);
		return embedded;
	}
	return wxBitmap(image);
}
