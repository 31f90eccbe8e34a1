#include "files/PartFile.h"

// Storage, processing and completion of downloads arrive with the part
// files; until then these operations change nothing on disk.

CPartFile::CPartFile() = default;

CPartFile::~CPartFile() = default;

void CPartFile::OnHashingFinished(CKnownFile*) {}

void CPartFile::OnCompletionFinished(bool, const CFilePath&) {}

void CPartFile::Stop(bool) {}

void CPartFile::Resume() {}

bool CPartFile::OpenDataFile()
{
	return false;
}

void CPartFile::SaveSourceSeeds() {}
