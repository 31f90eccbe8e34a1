#pragma once

// The upload queue: the clients waiting for an upload slot and those being
// served.

class CUploadQueue {
public:
	CUploadQueue();
	~CUploadQueue();

	CUploadQueue(const CUploadQueue&) = delete;
	CUploadQueue& operator=(const CUploadQueue&) = delete;

	// Every core tick: grants slots and feeds the uploads.
	void Process();
};
