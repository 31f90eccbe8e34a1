#pragma once

// A skin: a zip archive whose PNG entries replace the main window's
// registered pictures ("Client_" and "Toolbar_" names) of the same name.
// The archive is named by the skin preference, where "User:" stands for
// the "skins" folder of the configuration folder and "System:" for the
// "skins" folder of the program's data folder.
//
// Main thread only.

#include <wx/bitmap.h>
#include <wx/string.h>

#include <map>
#include <memory>

class wxFFileInputStream;
class wxZipEntry;
class wxZipInputStream;

class CSkinArchive {
public:
	CSkinArchive();
	~CSkinArchive();
	CSkinArchive(const CSkinArchive&) = delete;
	CSkinArchive& operator=(const CSkinArchive&) = delete;

	// The archive's path for a skin preference text ("User:" and "System:"
	// replaced wherever they stand).
	static wxString ResolvePath(const wxString& skin);

	// Forgets the archive open before, then opens and indexes the one the
	// skin text names. False (no skin) for an empty text or "- default -",
	// and for a file that is missing or cannot be read, which is logged.
	bool Open(const wxString& skin);
	// The resolved path of the last skin opened (empty without one).
	const wxString& GetFile() const { return m_file; }
	// Number of entries indexed.
	size_t GetEntryCount() const { return m_index.size(); }

	// The picture of the entry name + ".png" when the skin is used and
	// holds one that decodes as PNG; otherwise, with a line in the log when
	// the skin is used, the embedded picture.
	wxBitmap Picture(const wxString& name, const wxBitmap& embedded, bool useSkin);

private:
	void Close();

	wxString m_file;
	std::unique_ptr<wxFFileInputStream> m_stream;
	std::unique_ptr<wxZipInputStream> m_zip;
	// Internal name of each entry to the entry; a later entry of one name
	// replaces an earlier one.
	std::map<wxString, std::unique_ptr<wxZipEntry>> m_index;
};
