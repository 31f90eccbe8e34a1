#pragma once

// The download queue: every download (CPartFile), driven by the core tick.

#include <cstddef>

class CFilePath;
class CI2PAddress;
class CKnownFile;
class CPartFile;

class CDownloadQueue {
public:
	CDownloadQueue();
	// Saves and deletes every download.
	~CDownloadQueue();

	CDownloadQueue(const CDownloadQueue&) = delete;
	CDownloadQueue& operator=(const CDownloadQueue&) = delete;

	// Loads the part files of the temporary folder.
	void LoadDownloads(const CFilePath& tempDir);
	// Every core tick: the downloads' work, the "ED2KLinks" poll, the
	// priority sort and the free-space check.
	void Process();

	size_t GetFileCount() const;
	// The download at the index; null outside 0 to GetFileCount() - 1.
	CPartFile* GetFileByIndex(size_t index) const;
	// The queue still holds the download.
	bool ContainsFile(const CKnownFile* file) const;

	// A source name lookup has finished.
	void OnHostnameResolved(const CI2PAddress& destination);
	// Whether a network is connected (downloads count their active time).
	void SetActiveTimeRunning(bool running);
};
