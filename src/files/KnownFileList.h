#pragma once

// The known files of "known.met": every complete file the node ever hashed,
// one record per MD4 hash. The shared-folder scan asks whether a file on
// disk is already hashed (by name, date and size); hashing results and
// completed downloads add records; lookups by hash serve the rest.
//
// "known.met" (little-endian): a header byte, 0x0F (0x0E is read the same
// way), a u32 record count, then the records (see CKnownFile). A save
// writes the duplicates first, then the mapped records in hash order.
//
// Every public operation takes the list's lock. The list owns its records;
// other lists hold pointers into it.

#include "base/Hash.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CFileDataIO;
class CFilePath;
class CKnownFile;

// The folder the file lists keep their files in: the given one, or the
// application's configuration folder when it is empty.
wxString ResolveListFolder(const wxString& folder);

class CKnownFileList {
public:
	// Loads "known.met" from the folder at once; an empty folder stands for
	// the application's configuration folder.
	explicit CKnownFileList(const wxString& folder = wxString());
	// Deletes every record.
	~CKnownFileList();

	CKnownFileList(const CKnownFileList&) = delete;
	CKnownFileList& operator=(const CKnownFileList&) = delete;

	// Reads "known.met". False, without a message, when there is none;
	// false with a critical line when it cannot be read or is damaged (the
	// records read before the damage stay).
	bool Load();
	// Reads a whole "known.met" image from the stream (the same rules).
	bool LoadFromStream(CFileDataIO& stream);
	// Writes "known.met" through a safe write, serialised in memory first:
	// a failed save leaves the previous file in place. True on success.
	bool Save();
	// Writes the "known.met" image to the stream.
	void SaveToStream(CFileDataIO& stream) const;
	// Deletes every record and the size indexes.
	void Clear();

	// The record with the hash; null for the empty hash or none.
	CKnownFile* FindByHash(const CMD4Digest& hash) const;
	// The record (mapped first, then the duplicates) of that name, date and
	// size.
	CKnownFile* FindByNameDateSize(const CFilePath& name, uint32_t date, uint64_t size) const;

	// Takes a complete file. True when the list accepted (and owns) it;
	// false when the caller keeps it (0 bytes, or that very file is listed
	// already). A file with a listed hash but another name, date or size
	// replaces the listed record, which moves to the duplicates; with
	// inherit and an equal size it takes over that record's statistics,
	// priority, publish times, AICH hash and tags (a re-hashed file). An
	// accepted file's hash is passed on to the search results.
	bool AddFile(CKnownFile* file, bool inherit);

	// Records mapped by hash and kept as duplicates.
	size_t GetFileCount() const;
	size_t GetDuplicateCount() const;

	// Indexes for a shared-folder scan: between the two calls a lookup by
	// name, date and size costs the same whatever the number of records
	// (records are not renamed meanwhile: scans and renames both run on the
	// main thread).
	void PrepareSizeIndex();
	void FreeSizeIndex();

private:
	typedef std::map<CMD4Digest, CKnownFile*> FileMap;
	// Records by name, date and size; see KnownFileList.cpp.
	class SizeIndex;

	// replaced receives the record that the file replaced, if any.
	bool AddFileUnlocked(CKnownFile* file, bool inherit, CKnownFile** replaced);
	// A record replaced under its hash is no longer published: its keywords
	// leave the shared-file list's keyword index, when that list exists.
	static void ForgetKeywordsOf(const CKnownFile* replaced);
	CKnownFile* FindDuplicateUnlocked(const CKnownFile& file) const;
	void FreeSizeIndexUnlocked();
	bool LoadRecords(CFileDataIO& stream, uint8_t header, std::vector<const CKnownFile*>& replaced);
	void SerialiseUnlocked(CFileDataIO& stream) const;

	mutable std::mutex m_lock;
	// Records whose hash is mapped to another record of another name, date
	// or size.
	std::vector<CKnownFile*> m_duplicates;
	FileMap m_files;
	std::unique_ptr<SizeIndex> m_filesBySize;
	std::unique_ptr<SizeIndex> m_duplicatesBySize;
	const wxString m_folder;
	// Saves are serialised among themselves, outside the record lock.
	std::mutex m_saveLock;
};
