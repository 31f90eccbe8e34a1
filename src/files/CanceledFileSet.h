#pragma once

// The hashes of downloads the user canceled ("canceled.met" in the
// configuration folder), so that search results for them can be marked.
//
// "canceled.met" (little-endian): the header byte 0x21, a u32 count, then
// that many 16-byte MD4 hashes in ascending order.

#include "base/Hash.h"

#include <wx/string.h>

#include <cstddef>
#include <set>

class CFileDataIO;

class CCanceledFileSet {
public:
	// An empty set kept in the folder; an empty folder stands for the
	// application's configuration folder.
	explicit CCanceledFileSet(const wxString& folder = wxString());
	~CCanceledFileSet();

	CCanceledFileSet(const CCanceledFileSet&) = delete;
	CCanceledFileSet& operator=(const CCanceledFileSet&) = delete;

	// Reads "canceled.met" into the emptied set; false when it is missing
	// (no message) or damaged (a critical line; the hashes read before the
	// damage stay).
	bool LoadFromFile();
	// The same from a whole file image.
	bool LoadFromStream(CFileDataIO& stream);
	// Writes "canceled.met" through a safe write: a failed save (logged)
	// leaves the previous file in place and returns false.
	bool SaveToFile();
	void SaveToStream(CFileDataIO& stream) const;

	// False when the hash was there already.
	bool Insert(const CMD4Digest& hash) { return m_hashes.insert(hash).second; }
	// False when the hash was not there.
	bool Erase(const CMD4Digest& hash) { return m_hashes.erase(hash) > 0; }
	bool IsCanceledFile(const CMD4Digest& hash) const { return m_hashes.count(hash) > 0; }
	size_t GetCount() const { return m_hashes.size(); }
	const std::set<CMD4Digest>& GetHashes() const { return m_hashes; }

private:
	std::set<CMD4Digest> m_hashes;
	const wxString m_folder;
};
