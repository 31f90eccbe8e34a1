#include "servers/ED2KLink.h"

#include "base/Exceptions.h"
#include "base/FileHelpers.h"
#include "base/Format.h"
#include "base/Helpers.h"

#include <wx/regex.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Splits text at sep, keeping the empty pieces between two separators. An
// empty text has no pieces. With keepTrailing a separator at the very end
// adds an empty last piece; without it, it adds nothing.
std::vector<wxString> SplitText(const wxString& text, wxUniChar sep, bool keepTrailing)
{
	std::vector<wxString> pieces;
	if (text.empty()) {
		return pieces;
	}
	wxString current;
	for (wxUniChar c : text) {
		if (c == sep) {
			pieces.push_back(current);
			current.clear();
		} else {
			current += c;
		}
	}
	if (keepTrailing || !current.empty()) {
		pieces.push_back(current);
	}
	return pieces;
}

wxString Strip(const wxString& text)
{
	wxString stripped = text;
	stripped.Trim(true).Trim(false);
	return stripped;
}

// An optional sign, then decimal digits up to the first other character; no
// digits give 0. Values beyond the 64-bit range saturate.
int64_t ParseSignedDecimal(const wxString& text)
{
	wxString::const_iterator it = text.begin();
	bool negative = false;
	if (it != text.end() && (*it == wxT('+') || *it == wxT('-'))) {
		negative = *it == wxT('-');
		++it;
	}
	// The magnitude saturates at the largest the result can hold: 2^63 for a
	// negative value, 2^63 - 1 for a positive one.
	const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
	uint64_t magnitude = 0;
	for (; it != text.end() && *it >= wxT('0') && *it <= wxT('9'); ++it) {
		const uint64_t digit = static_cast<uint64_t>((*it).GetValue() - wxT('0'));
		if (magnitude > (limit - digit) / 10) {
			magnitude = limit;
		} else {
			magnitude = magnitude * 10 + digit;
		}
	}
	if (!negative) {
		return static_cast<int64_t>(magnitude);
	}
	if (magnitude == 0) {
		return 0;
	}
	// -(magnitude - 1) - 1 stays in range even for 2^63.
	return -static_cast<int64_t>(magnitude - 1) - 1;
}

// A decimal byte value; anything that is not one (other characters, a value
// above 255) gives 0.
uint8_t ParseByte(const wxString& text)
{
	unsigned value = 0;
	for (wxUniChar c : text) {
		if (c < wxT('0') || c > wxT('9')) {
			return 0;
		}
		value = value * 10 + (c.GetValue() - wxT('0'));
		if (value > 0xFF) {
			return 0;
		}
	}
	return static_cast<uint8_t>(value);
}

bool IsControlChar(wxUniChar c)
{
	return c < 0x20 || c == 0x7F;
}

bool HasControlChar(const wxString& text)
{
	for (wxUniChar c : text) {
		if (IsControlChar(c)) {
			return true;
		}
	}
	return false;
}

// A destination text or a host name to look up never holds a blank or a
// control character; the name-lookup command is one line of blank-separated
// words, so such a name could smuggle words or lines into it.
bool IsUsableAddress(const wxString& text)
{
	return !text.empty() && text.find(wxT(' ')) == wxString::npos && !HasControlChar(text);
}

// A file name from a link must stay a single name: both path separators
// and every control character (a NUL would cut the name short in the file
// system) become "_".
wxString CleanFileName(const wxString& name)
{
	wxString cleaned;
	cleaned.reserve(name.length());
	for (wxUniChar c : name) {
		if (c == wxT('/') || c == wxT('\\') || IsControlChar(c)) {
			cleaned += wxT('_');
		} else {
			cleaned += c;
		}
	}
	return cleaned;
}

// Escapes what would not survive being parsed again: "%" (it would start an
// escape), "|" (it would end the piece) and blanks at either end (they would
// be stripped). Control characters never get this far: names lose them and
// addresses holding them are refused.
wxString EscapeLinkPiece(const wxString& text)
{
	wxString escaped;
	escaped.reserve(text.length());
	const size_t last = text.length() - 1;
	size_t index = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it, ++index) {
		const wxUniChar c = *it;
		const bool edgeBlank = c == wxT(' ') && (index == 0 || index == last);
		if (c == wxT('%') || c == wxT('|') || edgeBlank) {
			escaped += wxString::Format(wxT("%%%02X"), static_cast<unsigned>(c.GetValue()));
		} else {
			escaped += c;
		}
	}
	return escaped;
}

// Compiles pattern (extended syntax, ignoring case) and matches it anywhere
// in text; true with the first group in group.
bool MatchLink(const wxString& pattern, const wxString& text, wxString& group)
{
	wxRegEx regex(pattern, wxRE_EXTENDED | wxRE_ICASE);
	if (!regex.IsValid() || !regex.Matches(text)) {
		return false;
	}
	group = regex.GetMatch(text, 1);
	return true;
}

} // namespace

std::unique_ptr<CED2KLink> CED2KLink::ParseLink(const wxString& text)
{
	wxRegEx regex(wxT("ed2k://\\|(file|server|serverlist)\\|.*/"), wxRE_EXTENDED | wxRE_ICASE);
	if (!regex.IsValid()) {
		return nullptr;
	}
	if (!regex.Matches(text)) {
		throw wxString(wxT("Not a valid ed2k-URI"));
	}
	const wxString kind = regex.GetMatch(text, 1).Lower();
	if (kind == wxT("file")) {
		return std::make_unique<CED2KFileLink>(text);
	}
	if (kind == wxT("server")) {
		return std::make_unique<CED2KServerLink>(text);
	}
	if (kind == wxT("serverlist")) {
		return std::make_unique<CED2KServerListLink>(text);
	}
	return nullptr;
}

CED2KFileLink::CED2KFileLink(const wxString& text)
	: CED2KLink(ED2KLINK_FILE)
{
	const std::vector<wxString> pieces = SplitText(text, wxT('|'), true);
	if (pieces.size() < 5 || pieces[0] != wxT("ed2k://") || pieces[1] != wxT("file")) {
		throw wxString(wxT("Not a valid file link"));
	}

	m_name = CleanFileName(UnescapeUrl(Strip(pieces[2])));

	const int64_t size = ParseSignedDecimal(Strip(pieces[3]));
	if (size <= 0 || static_cast<uint64_t>(size) > MaxFileSize) {
		throw (CTextFormatter(wxT("Invalid file size %i")) % static_cast<long long>(size)).GetString();
	}
	m_size = static_cast<uint64_t>(size);

	if (!m_hash.Decode(Strip(pieces[4]))) {
		throw wxString(wxT("Invalid hash"));
	}

	for (size_t i = 5; i < pieces.size(); ++i) {
		const wxString piece = Strip(pieces[i]);
		if (piece.StartsWith(wxT("sources,"))) {
			ParseSources(piece);
		} else if (piece.StartsWith(wxT("p="))) {
			ParsePartHashes(piece);
		} else if (piece.StartsWith(wxT("h="))) {
			ParseAICHHash(piece);
		}
	}
}

CED2KFileLink::~CED2KFileLink() = default;

void CED2KFileLink::ParseSources(const wxString& piece)
{
	const std::vector<wxString> entries = SplitText(piece, wxT(','), false);
	// The first entry is the word "sources".
	for (size_t i = 1; i < entries.size(); ++i) {
		const std::vector<wxString> fields = SplitText(Strip(entries[i]), wxT(':'), false);
		if (fields.empty() || fields[0].empty()) {
			throw wxString(wxT("Empty address"));
		}
		if (!IsUsableAddress(fields[0])) {
			throw wxString(wxT("Invalid address"));
		}
		SourceEntry source { fields[0], wxString(), 0 };
		if (fields.size() > 1 && !fields[1].empty()) {
			source.cryptOptions = ParseByte(fields[1].Lower());
			if (source.cryptOptions & 0x80) {
				if (fields.size() < 3 || fields[2].empty()) {
					throw wxString(wxT("Empty sourcehash conflicts with cryptoptions flag 0x80"));
				}
				source.hash = fields[2].Lower();
			}
		}
		m_sources.push_back(source);
	}
}

void CED2KFileLink::ParsePartHashes(const wxString& piece)
{
	const std::vector<wxString> texts = SplitText(piece.AfterFirst(wxT('=')), wxT(':'), true);
	std::vector<CMD4Digest> hashes;
	hashes.reserve(texts.size());
	for (const wxString& hashText : texts) {
		CMD4Digest hash;
		if (!hash.Decode(Strip(hashText.Lower()))) {
			throw wxString(wxT("Invalid hash in part-hashes list"));
		}
		hashes.push_back(hash);
	}
	// The hash set counts its part hashes in 16 bits; a list longer than
	// that belongs to no file.
	if (hashes.size() > std::numeric_limits<uint16_t>::max()) {
		throw wxString(wxT("Invalid hash in part-hashes list"));
	}
	if (hashes.empty()) {
		m_hashSet.reset();
		return;
	}
	auto hashSet = std::make_unique<CMemFile>();
	hashSet->WriteHash(m_hash);
	hashSet->WriteUInt16(static_cast<uint16_t>(hashes.size()));
	for (const CMD4Digest& hash : hashes) {
		hashSet->WriteHash(hash);
	}
	hashSet->ResetPosition();
	m_hashSet = std::move(hashSet);
}

void CED2KFileLink::ParseAICHHash(const wxString& piece)
{
	const wxString text = piece.AfterFirst(wxT('=')).Upper();
	uint8_t bytes[CAICHHashValue::HashSize];
	if (DecodeBase32(text, sizeof(bytes), bytes) != sizeof(bytes)) {
		throw wxString(wxT("Invalid master-hash"));
	}
	// Only the canonical text of the 20 bytes counts: no padding, no bits
	// or characters to spare.
	const CAICHHashValue hash(bytes);
	if (hash.GetBase32() != text) {
		throw wxString(wxT("Invalid master-hash"));
	}
	m_hasAICHHash = true;
	m_aichHash = hash;
}

wxString CED2KFileLink::GetLinkText() const
{
	return (CTextFormatter(wxT("ed2k://|file|%s|%llu|%s|/")) % EscapeLinkPiece(m_name)
		% static_cast<unsigned long long>(m_size) % m_hash.Encode()).GetString();
}

CED2KServerLink::CED2KServerLink(const wxString& text)
	: CED2KLink(ED2KLINK_SERVER)
{
	// The port is a field of IP links that destinations do not need; it is
	// allowed to be empty, so that the text this class writes parses again.
	wxString address;
	if (!MatchLink(wxT("ed2k://\\|server\\|([^\\|]+)\\|([0-9]*)\\|/"), text, address)) {
		throw wxString(wxT("Not a valid server link."));
	}
	const wxString unescaped = UnescapeUrl(address);
	if (!IsUsableAddress(unescaped)) {
		throw wxString(wxT("Not a valid server link."));
	}
	try {
		m_address = CI2PAddress(unescaped);
	} catch (const CVeskException&) {
		// A 516-character text that is no destination.
		throw wxString(wxT("Not a valid server link."));
	}
}

wxString CED2KServerLink::GetLinkText() const
{
	const wxString address = m_address.IsNameOnly() ? EscapeLinkPiece(m_address.GetName())
							: m_address.GetDestinationText();
	return wxT("ed2k://|server|") + address + wxT("|") + wxT("|/");
}

CED2KServerListLink::CED2KServerListLink(const wxString& text)
	: CED2KLink(ED2KLINK_SERVERLIST)
{
	wxString url;
	if (!MatchLink(wxT("ed2k://\\|serverlist\\|(.*)\\|/"), text, url)) {
		throw wxString(wxT("Not a valid server-list link."));
	}
	// A line break or other control character in a URL could split the
	// request it is fetched with.
	m_address = UnescapeUrl(url);
	if (HasControlChar(m_address)) {
		throw wxString(wxT("Not a valid server-list link."));
	}
}

wxString CED2KServerListLink::GetLinkText() const
{
	return wxT("ed2k://|serverlist|") + EscapeLinkPiece(m_address) + wxT("|/");
}
