#include "files/PartFile.h"

// Placeholder bodies: being written.

uint32_t CPartFile::Process(uint32_t, uint8_t) { return 0; }
void CPartFile::ProcessInactive() {}
void CPartFile::UpdateAutoDownPriority() {}
void CPartFile::AddSourcesFromServer(CFileDataIO&, const CI2PAddress&, uint32_t, bool) {}
bool CPartFile::IsOtherClientDest(const CI2PAddress&) const { return true; }
bool CPartFile::InsertSource(const CClientRef& client) { return m_sources.insert(client).second; }
bool CPartFile::EraseSource(const CClientRef& client) { return m_sources.erase(client) > 0; }
void CPartFile::UpdateSourceStateCount(int, int) {}
void CPartFile::AdjustSourcePartAvailability(const CPeerClient&, bool) {}
void CPartFile::RefreshPartsInfo() {}
void CPartFile::AddDownloadingSource(const CClientRef&) {}
void CPartFile::RemoveDownloadingSource(const CClientRef&) {}
void CPartFile::RemoveAllSources() {}
CPeerClient* CPartFile::FindSlowerSource(uint32_t, const CPeerClient*) const { return nullptr; }
void CPartFile::AddA4AFSource(const CClientRef&) {}
bool CPartFile::RemoveA4AFSource(const CClientRef&) { return false; }
CProtocolPacket* CPartFile::BuildSourceExchangeAnswer(const CPeerClient&, uint8_t, uint16_t) { return nullptr; }
void CPartFile::AddSourcesFromExchange(CFileDataIO&, uint32_t, uint8_t, bool) {}
void CPartFile::WritePartStatus(CFileDataIO&) const {}
