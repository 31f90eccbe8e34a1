#include "peers/ClientCreditsList.h"

#include "base/Platform.h"
#include "peers/ClientCredits.h"

#include <ctime>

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

CClientCredits* CClientCreditsList::GetCredit(const CMD4Digest& userHash)
{
	if (userHash.IsEmpty()) {
		return nullptr;
	}
	std::unique_ptr<CClientCredits>& credit = m_credits[userHash];
	if (!credit) {
		credit.reset(new CClientCredits(userHash, static_cast<uint32_t>(GetMillisecondTicks())));
	}
	credit->SetLastSeen(static_cast<uint32_t>(std::time(nullptr)));
	return credit.get();
}
