#pragma once

// Magnet links ("magnet:?key=value&key=value..."), understood only as far
// as they can be turned into an ed2k file link.

#include <wx/string.h>

#include <utility>
#include <vector>

class CMagnetLink {
public:
	// Splits the text into its key/value fields; a text that does not begin
	// with "magnet:" holds none. Keys and values are kept exactly as written.
	explicit CMagnetLink(const wxString& text);

	// "magnet:" with "?" before the first field and "&" before the others.
	wxString GetText() const;

	// The values of every field with this key (compared case-sensitively),
	// in link order.
	std::vector<wxString> GetField(const wxString& key) const;

	// True when the link has a size ("xl") and an eD2k hash ("xt" of the
	// kind "urn:ed2k:" or "urn:ed2khash:").
	bool IsEd2kConvertible() const;

	// "ed2k://|file|name|size|hash|/" from the first "dn" (or "FileName.ext"),
	// the first "xl" and the first eD2k "xt"; empty unless convertible. The
	// values are not checked here (the ed2k link parser does that), but a
	// "|" inside one is written as "%7C", so that each value stays one piece
	// of the ed2k link.
	wxString GetEd2kLink() const;

private:
	std::vector<std::pair<wxString, wxString>> m_fields;
};
