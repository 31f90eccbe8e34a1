#include "files/KnownFile.h"

// Placeholder bodies: being written.

uint32_t CKnownFile::GetPartSize(uint16_t part) const { return part + 1u == m_partCount ? m_lastPartSize : 9728000u; }
void CKnownFile::HashRange(CFileAutoClose&, uint64_t, uint32_t, CMD4Digest*, CAICHHashTree*) {}
