#pragma once

// The credit record of one user hash: bytes exchanged with the user, when it
// was last seen, its public key once verified, and the waiting start times
// that the upload queue orders by. The stored part (CreditRecord) is the
// 119-byte record of "clients.met"; loading and saving it belong to the
// credit list.

#include "base/Hash.h"
#include "peers/ClientEnums.h"

#include <cstdint>
#include <memory>

// Longest public key a record stores.
constexpr uint8_t MAXPUBKEYSIZE = 80;

struct CreditRecord {
	uint8_t userHash[16] = {};
	uint64_t uploaded = 0;
	uint64_t downloaded = 0;
	// Seconds since 1970 (low 32 bits) of the last look-up.
	uint32_t lastSeen = 0;
	// Kept and written back unchanged.
	uint16_t reserved = 0;
	uint8_t keySize = 0;
	uint8_t key[MAXPUBKEYSIZE] = {};
};

class CClientCredits {
public:
	// A new zero record for the hash; both waiting starts are now.
	CClientCredits(const CMD4Digest& userHash, uint32_t now);
	// A record loaded from the credit file; the waiting starts are unset.
	explicit CClientCredits(std::unique_ptr<CreditRecord> record);
	~CClientCredits();

	CClientCredits(const CClientCredits&) = delete;
	CClientCredits& operator=(const CClientCredits&) = delete;

	CMD4Digest GetUserHash() const { return CMD4Digest(m_record->userHash); }
	uint64_t GetUploadedTotal() const { return m_record->uploaded; }
	uint64_t GetDownloadedTotal() const { return m_record->downloaded; }
	void AddUploaded(uint64_t bytes) { m_record->uploaded += bytes; }
	void AddDownloaded(uint64_t bytes) { m_record->downloaded += bytes; }
	uint32_t GetLastSeen() const { return m_record->lastSeen; }
	void SetLastSeen(uint32_t seconds) { m_record->lastSeen = seconds; }
	const CreditRecord& GetRecord() const { return *m_record; }

	// The stored key (when any) becomes the identification key.
	void InitializeIdent();
	// The state for a peer at that address code: a verification counts
	// only for the code it was made at (4 elsewhere).
	ESecureIdentState GetIdentState(uint32_t addressCode) const;
	void SetIdentState(ESecureIdentState state) { m_identState = state; }
	// The first successful check: the key is stored; earlier credits are
	// dropped to 1 byte each.
	void Verified(uint32_t addressCode);
	void SetIdentKey(const uint8_t* key, uint8_t length);
	// The key identification checks against (the stored key, or one just
	// received); length 0 = none.
	const uint8_t* GetIdentKey() const { return m_identKey; }
	uint8_t GetIdentKeyLength() const { return m_identKeyLength; }
	// A key is stored in the record (verified once, or loaded).
	bool HasStoredKey() const { return m_record->keySize != 0; }
	// The state as kept, not as seen from an address code.
	ESecureIdentState GetStoredIdentState() const { return m_identState; }

	// How far the user moves up the upload queue: 1 to 10.
	float GetScoreRatio(uint32_t addressCode, bool secureIdentAvailable) const;
	// The waiting start that holds for a peer at that address code.
	uint32_t GetSecureWaitStartTime(uint32_t addressCode, uint32_t now);
	void SetSecWaitStartTime(uint32_t addressCode, uint32_t now);
	void ClearWaitStartTime();

	uint32_t challengeFor = 0;
	uint32_t challengeFrom = 0;

private:
	std::unique_ptr<CreditRecord> m_record;
	ESecureIdentState m_identState = IS_NOTAVAILABLE;
	uint8_t m_identKey[MAXPUBKEYSIZE] = {};
	uint8_t m_identKeyLength = 0;
	uint32_t m_identifiedCode = 0;
	uint32_t m_secureWaitStart = 0;
	uint32_t m_unsecureWaitStart = 0;
	uint32_t m_waitCode = 0;
};
