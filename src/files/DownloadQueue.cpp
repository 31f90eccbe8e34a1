#include "files/DownloadQueue.h"

// Downloads arrive with the download queue; until then it holds none.

CDownloadQueue::CDownloadQueue() = default;

CDownloadQueue::~CDownloadQueue() = default;

void CDownloadQueue::LoadDownloads(const CFilePath&) {}

void CDownloadQueue::Process() {}

size_t CDownloadQueue::GetFileCount() const
{
	return 0;
}

CPartFile* CDownloadQueue::GetFileByIndex(size_t) const
{
	return nullptr;
}

bool CDownloadQueue::ContainsFile(const CKnownFile*) const
{
	return false;
}

void CDownloadQueue::OnHostnameResolved(const CI2PAddress&) {}

void CDownloadQueue::SetActiveTimeRunning(bool) {}
