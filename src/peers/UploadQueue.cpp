#include "peers/UploadQueue.h"

CUploadQueue::CUploadQueue() = default;

CUploadQueue::~CUploadQueue() = default;

void CUploadQueue::Process()
{
	// Slot granting and sending arrive with the upload queue.
}
