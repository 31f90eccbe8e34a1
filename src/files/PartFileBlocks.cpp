#include "files/PartFile.h"

// Placeholder bodies: being written.

bool CPartFile::SelectBlocksForSource(CPeerClient&, std::vector<RequestedBlock*>&, uint16_t&) { return false; }
bool CPartFile::GetNextEmptyBlockInPart(uint16_t, RequestedBlock*) const { return false; }
bool CPartFile::IsAlreadyRequested(uint64_t, uint64_t) const { return false; }
void CPartFile::RemoveRequestedBlock(uint64_t, uint64_t) {}
std::list<RequestedBlock*> CPartFile::GetRequestedBlocks() const { return {}; }
uint32_t CPartFile::BufferReceivedData(const uint8_t*, uint32_t, uint64_t, uint64_t, RequestedBlock*, const CPeerClient*) { return 0; }
void CPartFile::FlushWriteBuffer(bool) {}
bool CPartFile::ReadArea(CFileArea&, uint64_t, uint32_t) { return false; }
uint64_t CPartFile::GetNeededSpace() { return 0; }
bool CPartFile::CheckFreeDiskSpace(uint64_t) { return true; }
void CPartFile::FillRange(uint64_t, uint64_t) {}
void CPartFile::FillPart(uint16_t) {}
void CPartFile::UpdateCompletedInfos() {}
void CPartFile::RemoveBlocksInside(uint64_t, uint64_t) {}
