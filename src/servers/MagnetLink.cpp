/*
 * Splits a magnet link into an ordered list of key/value fields and builds an ed2k file link from
 * them when a size and an eD2k hash are present. The constructor does all the parsing; the other
 * methods only read the stored fields.
 */
#include "servers/MagnetLink.h"

namespace {

const wxChar* const Ed2kHashPrefixes[] = { wxT("urn:ed2k:"), wxT("urn:ed2khash:") };

// The rest of an eD2k "xt" value after its prefix; false for any other value.
bool GetEd2kHash(const wxString& value, wxString& hash)
{
	for (const wxChar* prefix : Ed2kHashPrefixes) {
		// StartsWith stores the remainder in hash only when the prefix matches, so a failed try
		// leaves it untouched.
		if (value.StartsWith(prefix, &hash)) {
			return true;
		}
	}
	return false;
}

// A "|" would end the value's piece of the ed2k link early.
wxString AsLinkPiece(const wxString& value)
{
	// Only "|" is replaced. Escapes already in the value, such as "%20", must pass unchanged for
	// the link parser to undo.
	wxString piece = value;
	piece.Replace(wxT("|"), wxT("%7C"));
	return piece;
}

} // namespace

CMagnetLink::CMagnetLink(const wxString& text)
{
	if (!text.StartsWith(wxT("magnet:"))) {
		return;
	}
	const size_t length = text.length();
	size_t pos = text.find(wxT('?'));
	if (pos == wxString::npos) {
		pos = length;
	}
	// pos stands on the separator before the next field. In "magnet:?xl=12&dn=a" it starts at 7,
	// the key is cut from 8, the value from 11, and pos moves to the "&" at 13.
	while (pos + 1 < length) {
		const size_t start = pos + 1;
		size_t end = text.find(wxT('&'), start);
		if (end == wxString::npos) {
			end = length;
		}
		const size_t equals = text.find(wxT('='), start);
		// The "=" found may belong to a later field, so it counts only before this one's end. A
		// piece without "=" is dropped, and later "=" signs stay in the value.
		if (equals != wxString::npos && equals < end) {
			m_fields.emplace_back(text.substr(start, equals - start), text.substr(equals + 1, end - equals - 1));
		}
		pos = end;
	}
}

wxString CMagnetLink::GetText() const
{
	wxString text = wxT("magnet:");
	for (size_t i = 0; i < m_fields.size(); ++i) {
		text << (i == 0 ? wxT('?') : wxT('&')) << m_fields[i].first << wxT('=') << m_fields[i].second;
	}
	return text;
}

std::vector<wxString> CMagnetLink::GetField(const wxString& key) const
{
	std::vector<wxString> values;
	for (const auto& field : m_fields) {
		if (field.first == key) {
			values.push_back(field.second);
		}
	}
	return values;
}

bool CMagnetLink::IsEd2kConvertible() const
{
	bool hasSize = false;
	bool hasHash = false;
	wxString hash;
	for (const auto& field : m_fields) {
		hasSize = hasSize || field.first == wxT("xl");
		hasHash = hasHash || (field.first == wxT("xt") && GetEd2kHash(field.second, hash));
	}
	return hasSize && hasHash;
}

wxString CMagnetLink::GetEd2kLink() const
{
	if (!IsEd2kConvertible()) {
		return wxString();
	}
	const std::vector<wxString> names = GetField(wxT("dn"));
	const wxString name = names.empty() ? wxString(wxT("FileName.ext")) : names.front();
	// front() relies on the convertibility check above, which guarantees at least one "xl" field.
	const wxString size = GetField(wxT("xl")).front();
	wxString hash;
	for (const wxString& value : GetField(wxT("xt"))) {
		if (GetEd2kHash(value, hash)) {
			break;
		}
	}
	return wxT("ed2k://|file|") + AsLinkPiece(name) + wxT("|") + AsLinkPiece(size) + wxT("|") + AsLinkPiece(hash)
		+ wxT("|/");
}
