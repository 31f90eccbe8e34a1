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

	// Running searches of a type, as last counted by the search manager:
	// FILE, STOREFILE, STOREKEYWORD and STORENOTES are kept; any other type
	// reads as 0 and is not stored.
	uint8_t GetRunningSearches(uint32_t type) const;
	void SetRunningSearches(uint32_t type, uint8_t count);

private:
	// The index into m_runningSearches of a kept type, -1 for the others.
	static int RunningSearchSlot(uint32_t type);

	int64_t m_lastContact = 0;
	uint8_t m_runningSearches[4] = {0, 0, 0, 0};
};
