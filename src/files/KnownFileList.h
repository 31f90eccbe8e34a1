#pragma once

// The known files of "known.met": every file the node ever hashed.

class CKnownFile;

class CKnownFileList {
public:
	// Loads "known.met" at once.
	CKnownFileList();
	// Deletes every record.
	~CKnownFileList();

	CKnownFileList(const CKnownFileList&) = delete;
	CKnownFileList& operator=(const CKnownFileList&) = delete;

	// Writes "known.met".
	void Save();

	// Takes a freshly hashed file; true when the list accepted (and owns)
	// it, false when the caller keeps and deletes it.
	bool AddFile(CKnownFile* file);
};
