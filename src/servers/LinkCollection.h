#pragma once

// Collection files: lists of files to download, read into ed2k file links.
//
// A binary collection (little-endian):
//   u32 version (1 or 2), u32 header tag count (at most 3), the header tags,
//   u32 file count (at most 1024), then per file a u32 tag count (at most 5)
//   and the file's tags.
// A header tag: u8 type, u16 name length (must be 1), u8 name id, then by
// id: 0x01 and 0x31 a string of the type, 0x32 a u32 length and that many
// bytes, any other id nothing. A file tag: u8 type (bit 0x80 set), u8 name
// id, then 0x01 the name (a string), 0x02 the size (types 0x83 u32, 0x88
// u16, 0x89 u8, 0x8B u64), 0x28 the 16-byte hash (any type), 0xF6 a
// comment (a string), 0xF7 a rating (type 0x89). String types: 0x02 a u16
// length and the bytes, 0x11 to 0x20 (type - 0x10) bytes, others empty.
//
// A text collection: lines, each useful one an ed2k file link.
//
// An entry is kept when its name is not empty, its size is 1 to 2^32 - 1 and
// its hash is 32 hexadecimal digits. Names are kept in link form: a name
// read from a binary collection has "%" and "|" written as %XX escapes, so
// that its link gives the name back.

#include <wx/string.h>

#include <cstdint>
#include <vector>

class CLinkCollection {
public:
	struct Entry {
		wxString name;
		uint64_t size;
		wxString hash;
	};

	// Reads a binary collection, adding its entries; true when the whole
	// file was read. Entries read before a failure stay.
	bool ReadBinaryFile(const wxString& path);
	// Reads a text collection into an empty list (entries of an earlier read
	// go); true when at least one line gave an entry.
	bool ReadTextFile(const wxString& path);
	// Binary first, then text; false (and no entries) when neither gives
	// any.
	bool Load(const wxString& path);

	size_t GetCount() const { return m_entries.size(); }
	const std::vector<Entry>& GetEntries() const { return m_entries; }
	// "ed2k://|file|name|size|hash|/"; "Invalid Index!" out of range.
	wxString GetEd2kLink(size_t index) const;
	// "Empty String!" for an empty text, "Invalid Index!" out of range.
	wxString GetName(size_t index) const;
	wxString GetHash(size_t index) const;

	// The largest counts a binary collection may announce.
	static constexpr uint32_t MaxFiles = 1024;
	static constexpr uint32_t MaxHeaderTags = 3;
	static constexpr uint32_t MaxFileTags = 5;

private:
	void AddEntry(const wxString& name, uint64_t size, const wxString& hash);

	std::vector<Entry> m_entries;
};
