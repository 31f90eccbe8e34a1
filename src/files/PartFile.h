#pragma once

// A download: a known file still being completed in the temporary folder
// (".part" data, ".part.met" state).

#include "files/KnownFile.h"

#include <cstdint>

class CPartFile : public CKnownFile {
public:
	CPartFile();
	~CPartFile() override;

	// The result of hashing the finished data file (owned by the caller);
	// null when the data file could not be hashed.
	void OnHashingFinished(CKnownFile* result);
	// The end of the completion task: moved to newPath, or failed.
	void OnCompletionFinished(bool errorOccurred, const CFilePath& newPath);

	// PartFileStatus value.
	uint8_t GetStatus() const { return m_status; }
	void SetStatus(uint8_t status) { m_status = status; }

	void Stop(bool flush = true);
	void Resume();
	// Opens the ".part" data file.
	bool OpenDataFile();
	// Writes the ".seeds" file of the download's sources.
	void SaveSourceSeeds();

private:
	uint8_t m_status = 0;
};
