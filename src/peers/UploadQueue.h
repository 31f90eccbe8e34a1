#pragma once

// The upload queue: the clients waiting for an upload slot and those being
// served.

#include "base/Hash.h"

#include <cstdint>
#include <set>

class CUploadQueue {
public:
	CUploadQueue();
	~CUploadQueue();

	CUploadQueue(const CUploadQueue&) = delete;
	CUploadQueue& operator=(const CUploadQueue&) = delete;

	// Every core tick: grants slots and feeds the uploads.
	void Process();

	// Stops uploading the file to the clients in upload slots; unless
	// terminate, the file stays suspended until ResumeFile. Returns how
	// many clients were affected.
	uint16_t SuspendFile(const CMD4Digest& fileHash, bool terminate = false);
	// The file may be uploaded again.
	void ResumeFile(const CMD4Digest& fileHash);
	bool IsSuspended(const CMD4Digest& fileHash) const { return m_suspended.count(fileHash) != 0; }

private:
	std::set<CMD4Digest> m_suspended;
};
