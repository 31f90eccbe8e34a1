#pragma once

// The credits of every peer ("clients.met") and the node's own RSA key
// ("cryptkey.dat") used for secure identification.

#include "base/Hash.h"

#include <cstdint>
#include <map>
#include <memory>

class CClientCredits;

class CClientCreditsList {
public:
	CClientCreditsList();
	// Deletes every credit record and the signer.
	~CClientCreditsList();

	CClientCreditsList(const CClientCreditsList&) = delete;
	CClientCreditsList& operator=(const CClientCreditsList&) = delete;

	// Reads "clients.met".
	void LoadCreditFile();
	// Writes "clients.met" and records the current millisecond tick as the
	// last-save time.
	void SaveCreditFile();
	// Loads the own key pair from "cryptkey.dat", or creates it.
	void LoadOrCreateKey();
	// The own public key and a signer exist.
	bool HasOwnKey() const;

	// The record of the user hash, made when there is none; its last-seen
	// time is stamped. Null for the empty hash: users without a hash share
	// no credits.
	CClientCredits* GetCredit(const CMD4Digest& userHash);
	size_t GetCount() const { return m_credits.size(); }

	// Millisecond tick (GetMillisecondTicks) of the last save.
	uint64_t GetLastSaveTime() const { return m_lastSaveTime; }
	void SetLastSaveTime(uint64_t tick) { m_lastSaveTime = tick; }

private:
	uint64_t m_lastSaveTime = 0;
	std::map<CMD4Digest, std::unique_ptr<CClientCredits>> m_credits;
};
