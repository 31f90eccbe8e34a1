#pragma once

// The preferences of the Kademlia node ("preferencesKad.dat").

#include <cstdint>

class CKadPreferences {
public:
	CKadPreferences();
	~CKadPreferences();

	CKadPreferences(const CKadPreferences&) = delete;
	CKadPreferences& operator=(const CKadPreferences&) = delete;

	// Calendar seconds of the last contact, 0 when none.
	int64_t GetLastContact() const { return m_lastContact; }
	void SetLastContact(int64_t seconds) { m_lastContact = seconds; }

private:
	int64_t m_lastContact = 0;
};
