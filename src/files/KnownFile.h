#pragma once

// A file the node knows: shared, or hashed and remembered in "known.met".
// Downloads (CPartFile) are known files too.

#include "base/FilePath.h"

#include <cstdint>

class CSHAHashSet;

class CKnownFile {
public:
	CKnownFile();
	// Deletes the AICH hash set.
	virtual ~CKnownFile();

	CKnownFile(const CKnownFile&) = delete;
	CKnownFile& operator=(const CKnownFile&) = delete;

	const CFilePath& GetFileName() const { return m_fileName; }
	void SetFileName(const CFilePath& name) { m_fileName = name; }
	uint64_t GetFileSize() const { return m_fileSize; }
	void SetFileSize(uint64_t size) { m_fileSize = size; }

	// The file's AICH hash set, owned by the file (never null once built).
	CSHAHashSet* GetAICHHashset() const { return m_aichHashSet; }
	// Takes ownership; the previous set is not deleted (callers exchange).
	void SetAICHHashset(CSHAHashSet* hashSet) { m_aichHashSet = hashSet; }

private:
	CFilePath m_fileName;
	uint64_t m_fileSize = 0;
	CSHAHashSet* m_aichHashSet = nullptr;
};
