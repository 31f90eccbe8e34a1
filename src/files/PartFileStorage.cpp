#include "files/PartFile.h"

// Placeholder bodies: being written.

void CPartFile::CreateNew() {}
uint8_t CPartFile::LoadMetFile(const CFilePath&, const CFilePath&, bool, bool) { return 0; }
bool CPartFile::SaveMetFile(bool) { return false; }
bool CPartFile::OpenDataFile() { return false; }
void CPartFile::SaveSourceSeeds() {}
void CPartFile::LoadSourceSeeds() {}
std::vector<std::pair<uint64_t, uint64_t>> CPartFile::GapsForStateFile(size_t) const { return {}; }
