#include "peers/ClientCreditsList.h"

#include "base/Platform.h"

CClientCreditsList::CClientCreditsList() = default;

CClientCreditsList::~CClientCreditsList() = default;

void CClientCreditsList::LoadCreditFile()
{
	// Reading clients.met arrives with the credits.
}

void CClientCreditsList::SaveCreditFile()
{
	// Writing clients.met arrives with the credits.
	m_lastSaveTime = GetMillisecondTicks();
}

void CClientCreditsList::LoadOrCreateKey()
{
	// The RSA key arrives with secure identification.
}

bool CClientCreditsList::HasOwnKey() const
{
	return false;
}
