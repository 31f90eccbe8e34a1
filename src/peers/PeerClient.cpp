#include "peers/PeerClient.h"

// Placeholder bodies: being written.

static uint32_t s_nextEcid = 1;

CClientRef::CClientRef(CPeerClient* client) : m_client(client) { if (m_client) m_client->AddReference(); }
CClientRef::CClientRef(const CClientRef& other) : CClientRef(other.m_client) {}
CClientRef& CClientRef::operator=(const CClientRef& other)
{
	CPeerClient* old = m_client;
	m_client = other.m_client;
	if (m_client) m_client->AddReference();
	if (old) old->ReleaseReference();
	return *this;
}
CClientRef::~CClientRef() { Unlink(); }
void CClientRef::Unlink()
{
	if (m_client) {
		CPeerClient* old = m_client;
		m_client = nullptr;
		old->ReleaseReference();
	}
}

CDeadSourceRegistry::CDeadSourceRegistry(bool perFile) : m_blockTime(perFile ? 2700000 : 1800000) {}
void CDeadSourceRegistry::AddDeadSource(const CPeerClient&) {}
bool CDeadSourceRegistry::IsBlocked(const CPeerClient&) { return false; }
void CDeadSourceRegistry::CleanUp() {}

CPeerClient::CPeerClient(const CI2PAddress& destination, const CI2PAddress& serverDestination, CPartFile* requestFile, int)
	: m_ecid(s_nextEcid++), m_requestFile(requestFile), m_tcpDestination(destination), m_serverDestination(serverDestination)
{
}
CPeerClient::~CPeerClient() { delete m_requestedAICHHash; }
void CPeerClient::ReleaseReference() { if (--m_references == 0) delete this; }
void CPeerClient::Destroy() {}
bool CPeerClient::Disconnected(const wxString&) { return false; }
void CPeerClient::ChangeDownloadState(uint8_t state) { m_downloadState = state; }
void CPeerClient::ChangeRequestFile(CPartFile* file) { m_requestFile = file; }
void CPeerClient::ClearDownloadData() {}
bool CPeerClient::AddRequestForOtherFile(CPartFile* file) { return m_otherRequestedFiles.insert(file).second; }
bool CPeerClient::RemoveRequestForOtherFile(CPartFile* file) { return m_otherRequestedFiles.erase(file) > 0; }
bool CPeerClient::RemoveFromA4AFSources(CPartFile*) { return false; }
bool CPeerClient::MoveToOtherRequestedFile(bool, bool, bool, CPartFile*) { return false; }
void CPeerClient::StartDownloadRequest() {}
void CPeerClient::ReaskViaUDP() {}
bool CPeerClient::SendPacket(CProtocolPacket*, bool) { return false; }
float CPeerClient::SetDownloadLimit(uint32_t) { return m_downloadRate; }
void CPeerClient::AskForAICHRecovery(CPartFile*, uint16_t) {}
const CAICHHashValue* CPeerClient::GetRequestedFileAICHHash() const { return m_requestedAICHHash; }
void CPeerClient::SetRequestedFileAICHHash(const CAICHHashValue*) {}
void CPeerClient::BanAggressiveClient() {}
void CPeerClient::AssignUserHash(const CMD4Digest& hash) { m_userHash = hash; m_validHash = true; }
void CPeerClient::ApplyConnectOptionBits(uint8_t, bool) {}
wxString CPeerClient::GetFullInfoText() const { return wxString(); }
wxString CPeerClient::GetShortInfoText() const { return wxString(); }
