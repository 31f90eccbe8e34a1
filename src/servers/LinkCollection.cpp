/*
 * Turns a collection file, binary or text, into a list of name, size and hash entries and writes
 * each one back as an ed2k file link. Loading tries the binary layout first and falls back to
 * reading lines of text; both readers pass their finds through AddEntry, which drops unusable ones
 * without failing the read. Names are held in link form, so binary names are escaped on the way in
 * while text names, cut from links, are taken as they stand.
 */
#include "servers/LinkCollection.h"

#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"

#include <fstream>
#include <string>

namespace {

// Raised inside the binary reader for a collection that breaks its rules.
struct BadCollection {};

// A string of a tag type (without bit 0x80).
wxString ReadTypedString(CFileDataIO& file, uint8_t type)
{
	if (type == 0x02) {
		return file.ReadString(true, 2);
	}
	// The type itself carries the length here: 0x11 means one byte and 0x20 means sixteen, with no
	// length field in front.
	if (type >= 0x11 && type <= 0x20) {
		return file.ReadStringOfLength(true, uint16_t(type - 0x10));
	}
	return wxString();
}

void Skip(CFileDataIO& file, uint64_t count)
{
	const uint64_t position = file.GetPosition();
	// Compares against the bytes left rather than adding first, so a huge count cannot wrap
	// around. With length 100 and position 90, a count of 10 passes and 11 throws.
	if (count > file.GetLength() - std::min(position, file.GetLength())) {
		throw CEOFException(wxT("collection tag past the end of the file"));
	}
	file.Seek(int64_t(position + count));
}

void ReadHeaderTag(CFileDataIO& file)
{
	const uint8_t type = file.ReadUInt8();
	if (file.ReadUInt16() != 1) {
		throw BadCollection();
	}
	const uint8_t id = file.ReadUInt8();
	if (id == 0x01 || id == 0x31) {
		ReadTypedString(file, type);
	} else if (id == 0x32) {
		// The length is read before Skip asks for the position, so the count runs from the byte
		// after the length field.
		Skip(file, file.ReadUInt32());
	}
}

wxString HexText(const uint8_t* bytes, size_t count)
{
	static const wxChar digits[] = wxT("0123456789abcdef");
	wxString text;
	for (size_t i = 0; i < count; ++i) {
		text += digits[bytes[i] >> 4];
		text += digits[bytes[i] & 15];
	}
	return text;
}

// The name as it stands in a link, so that the link parser gives it back.
wxString LinkFormName(const wxString& name)
{
	wxString escaped;
	for (wxString::const_iterator it = name.begin(); it != name.end(); ++it) {
		if (*it == wxT('%')) {
			escaped += wxT("%25");
		} else if (*it == wxT('|')) {
			escaped += wxT("%7C");
		} else {
			escaped += *it;
		}
	}
	return escaped;
}

bool IsHashText(const wxString& hash)
{
	if (hash.length() != 32) {
		return false;
	}
	for (wxString::const_iterator it = hash.begin(); it != hash.end(); ++it) {
		if (!wxString(wxT("0123456789abcdefABCDEF")).Contains(wxString(*it))) {
			return false;
		}
	}
	return true;
}

// A line's bytes as text: UTF-8 when they are, else one character a byte.
wxString LineText(const std::string& bytes)
{
	const wxString text = wxString::FromUTF8(bytes.data(), bytes.size());
	// FromUTF8 gives an empty string for bytes that are not valid UTF-8, so an empty result from a
	// non-empty line means the conversion failed.
	if (!text.empty() || bytes.empty()) {
		return text;
	}
	return wxString(bytes.data(), wxConvISO8859_1, bytes.size());
}

bool ReadDecimal(const wxString& text, uint64_t& value)
{
	// UINT64_MAX has 20 digits, so longer texts are refused outright, even when they only have
	// leading zeros.
	if (text.empty() || text.length() > 20) {
		return false;
	}
	value = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar::value_type c = (*it).GetValue();
		if (c < '0' || c > '9') {
			return false;
		}
		const uint64_t digit = c - '0';
		// Tests for overflow before multiplying. With value 1844674407370955161 a next digit 5
		// just fits, while 6 lowers the limit to 1844674407370955160 and is refused.
		if (value > (UINT64_MAX - digit) / 10) {
			return false;
		}
		value = value * 10 + digit;
	}
	return true;
}

} // namespace

void CLinkCollection::AddEntry(const wxString& name, uint64_t size, const wxString& hash)
{
	// The entry is dropped silently, so one unusable file does not cost the caller the rest of the
	// collection.
	if (name.empty() || size == 0 || size >= 0x100000000ULL || !IsHashText(hash)) {
		return;
	}
	m_entries.push_back(Entry{name, size, hash});
}

bool CLinkCollection::ReadBinaryFile(const wxString& path)
{
	if (path.empty() || !CFilePath::FileExists(path)) {
		return false;
	}
	CFile file;
	if (!file.Open(path, CFile::OPEN_READ)) {
		return false;
	}
	try {
		const uint32_t version = file.ReadUInt32();
		// This check also turns away link texts: a file starting with "ed2k" reads as 0x6B326465
		// in little-endian order, and Load moves on to the text reader.
		if (version != 1 && version != 2) {
			return false;
		}
		const uint32_t headerTags = file.ReadUInt32();
		if (headerTags > MaxHeaderTags) {
			return false;
		}
		for (uint32_t i = 0; i < headerTags; ++i) {
			ReadHeaderTag(file);
		}
		const uint32_t files = file.ReadUInt32();
		if (files > MaxFiles) {
			return false;
		}
		for (uint32_t f = 0; f < files; ++f) {
			const uint32_t tags = file.ReadUInt32();
			if (tags > MaxFileTags) {
				return false;
			}
			wxString name;
			uint64_t size = 0;
			wxString hash(wxT('0'), 32);
			for (uint32_t t = 0; t < tags; ++t) {
				const uint8_t fullType = file.ReadUInt8();
				// Strings are chosen by the type without its high bit, so 0x82 is read as 0x02 and
				// 0x91 as 0x11. Sizes and ratings compare the full byte instead.
				const uint8_t type = fullType & 0x7F;
				const uint8_t id = file.ReadUInt8();
				switch (id) {
				case 0x01:
					name = LinkFormName(ReadTypedString(file, type));
					break;
				case 0x02:
					switch (fullType) {
					case 0x83: size = file.ReadUInt32(); break;
					case 0x88: size = file.ReadUInt16(); break;
					case 0x89: size = file.ReadUInt8(); break;
					case 0x8B: size = file.ReadUInt64(); break;
					default: return false;
					}
					break;
				case 0x28: {
					uint8_t bytes[16];
					file.Read(bytes, sizeof(bytes));
					hash = HexText(bytes, sizeof(bytes));
					break;
				}
				case 0xF6:
					ReadTypedString(file, type);
					break;
				case 0xF7:
					if (fullType != 0x89) {
						return false;
					}
					file.ReadUInt8();
					break;
				// An unknown id gives no way to tell how long its value is, so the position of the
				// next tag is lost and reading has to stop.
				default:
					return false;
				}
			}
			// Added only once all tags of the file are read, so their order does not matter; a
			// repeated tag overwrites the earlier value.
			AddEntry(name, size, hash);
		}
	} catch (const BadCollection&) {
		return false;
	} catch (const CVeskException&) {
		// A short read or a malformed string.
		return false;
	}
	return true;
}

bool CLinkCollection::ReadTextFile(const wxString& path)
{
	// A failed binary read may have left entries; the text read starts over.
	m_entries.clear();
	if (path.empty()) {
		return false;
	}
	std::ifstream in(static_cast<const char*>(path.fn_str()), std::ios::binary);
	if (!in) {
		return false;
	}
	static const wxString prefix = wxT("ed2k://|file|");
	std::string bytes;
	while (std::getline(in, bytes)) {
		if (bytes.size() > 2 && bytes.back() == '\r') {
			bytes.pop_back();
		}
		const wxString line = LineText(bytes);
		// The shortest usable link has 51 characters: 13 for the prefix, one each for name and
		// size, two separators, 32 for the hash and 2 for the ending.
		if (line.length() <= 50 || !line.StartsWith(prefix) || !line.EndsWith(wxT("|/"))) {
			continue;
		}
		const size_t nameEnd = line.find(wxT('|'), prefix.length());
		if (nameEnd == wxString::npos) {
			continue;
		}
		const size_t sizeEnd = line.find(wxT('|'), nameEnd + 1);
		// The third separator must exist too, as it closes the hash field.
		if (sizeEnd == wxString::npos || line.find(wxT('|'), sizeEnd + 1) == wxString::npos) {
			continue;
		}
		uint64_t size;
		if (!ReadDecimal(line.Mid(nameEnd + 1, sizeEnd - nameEnd - 1), size)) {
			continue;
		}
		// Takes exactly 32 characters after the size. A shorter field pulls in the "|" and fails
		// the hash check; optional pieces after the hash are ignored.
		AddEntry(line.Mid(prefix.length(), nameEnd - prefix.length()), size, line.Mid(sizeEnd + 1, 32));
	}
	return !m_entries.empty();
}

bool CLinkCollection::Load(const wxString& path)
{
	// The order matters: ReadTextFile empties the list first, which discards what a failed binary
	// read left behind.
	if (ReadBinaryFile(path) || ReadTextFile(path)) {
		return true;
	}
	m_entries.clear();
	return false;
}

wxString CLinkCollection::GetEd2kLink(size_t index) const
{
	if (index >= m_entries.size()) {
		return wxT("Invalid Index!");
	}
	const Entry& entry = m_entries[index];
	// The name goes in unescaped because it is already in link form; escaping it again would turn
	// "%25" into "%2525".
	return wxT("ed2k://|file|") + entry.name + wxT("|")
		+ wxString::Format(wxT("%llu"), static_cast<unsigned long long>(entry.size)) + wxT("|") + entry.hash
		+ wxT("|/");
}

wxString CLinkCollection::GetName(size_t index) const
{
	if (index >= m_entries.size()) {
		return wxT("Invalid Index!");
	}
	return m_entries[index].name.empty() ? wxString(wxT("Empty String!")) : m_entries[index].name;
}

wxString CLinkCollection::GetHash(size_t index) const
{
	if (index >= m_entries.size()) {
		return wxT("Invalid Index!");
	}
	return m_entries[index].hash.empty() ? wxString(wxT("Empty String!")) : m_entries[index].hash;
}
