#include "files/PartFile.h"

#include "files/CorruptionBlackBox.h"

// Placeholder bodies: being written.

CPartFile::CPartFile() { Init(); }
CPartFile::CPartFile(const CSearchFile*) { Init(); }
CPartFile::CPartFile(const CED2KFileLink*) { Init(); }
CPartFile::~CPartFile() = default;
void CPartFile::Init() { m_blackBox.reset(new CCorruptionBlackBox()); }
void CPartFile::SetFileName(const CFilePath& name) { CKnownFile::SetFileName(name); }
uint8_t CPartFile::GetStatus(bool) const { return m_status; }
void CPartFile::SetStatus(uint8_t status) { m_status = status; }
void CPartFile::UpdateDisplay(bool) {}
bool CPartFile::IsAICHDownloadQueued() const { return false; }
