#pragma once

// The AICH hash set of a known file: its SHA-1 hash tree and status.

#include <cstdint>

class CKnownFile;

// Status of an AICH hash set.
enum AICHSetStatus : uint8_t {
	AICH_ERROR = 0,           // building recovery data failed
	AICH_EMPTY = 1,           // the start
	AICH_UNTRUSTED = 2,       // offered by sources, not enough votes
	AICH_TRUSTED = 3,         // enough votes
	AICH_VERIFIED = 4,        // from a trusted source
	AICH_HASHSETCOMPLETE = 5  // the whole tree computed or loaded
};

class CSHAHashSet {
public:
	explicit CSHAHashSet(CKnownFile* owner);
	~CSHAHashSet();

	CSHAHashSet(const CSHAHashSet&) = delete;
	CSHAHashSet& operator=(const CSHAHashSet&) = delete;

	AICHSetStatus GetStatus() const { return m_status; }
	void SetStatus(AICHSetStatus status) { m_status = status; }

	CKnownFile* GetOwner() const { return m_owner; }
	void SetOwner(CKnownFile* owner) { m_owner = owner; }

private:
	CKnownFile* m_owner;
	AICHSetStatus m_status = AICH_EMPTY;
};
