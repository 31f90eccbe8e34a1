#include "peers/UploadQueue.h"

#include "base/Logger.h"

CUploadQueue::CUploadQueue() = default;

CUploadQueue::~CUploadQueue() = default;

void CUploadQueue::Process()
{
	// Slot granting and sending arrive with the upload queue.
}

uint16_t CUploadQueue::SuspendFile(const CMD4Digest& fileHash, bool terminate)
{
	AddLogLineN(wxString::Format(wxT("Suspending upload of file: %s"), fileHash.Encode()));
	if (!terminate) {
		m_suspended.insert(fileHash);
	}
	// No client holds an upload slot until the slots arrive, so none is
	// affected.
	return 0;
}

void CUploadQueue::ResumeFile(const CMD4Digest& fileHash)
{
	m_suspended.erase(fileHash);
	AddLogLineN(wxString::Format(wxT("Resuming uploads of file: %s"), fileHash.Encode()));
}
