#pragma once

// The credits of every peer ("clients.met") and the node's own RSA key
// ("cryptkey.dat") used for secure identification.

#include <cstdint>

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

	// Millisecond tick (GetMillisecondTicks) of the last save.
	uint64_t GetLastSaveTime() const { return m_lastSaveTime; }
	void SetLastSaveTime(uint64_t tick) { m_lastSaveTime = tick; }

private:
	uint64_t m_lastSaveTime = 0;
};
