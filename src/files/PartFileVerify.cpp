#include "files/PartFile.h"

// Placeholder bodies: being written.

bool CPartFile::HashSinglePart(uint16_t) { return true; }
void CPartFile::OnAICHRecoveryData(uint16_t) {}
void CPartFile::RequestAICHRecovery(uint16_t) {}
void CPartFile::OnHashingFinished(CKnownFile* result) { delete result; }
void CPartFile::CompleteFile(bool) {}
void CPartFile::PerformCompletion() {}
void CPartFile::OnCompletionFinished(bool, const CFilePath&) {}
void CPartFile::CheckFlushedPart(uint16_t, bool) {}
