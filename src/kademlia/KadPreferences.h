#pragma once

// The Kademlia node's own state outside the routing tree: its id (kept in
// "preferencesKad.dat"), the time of the last Kademlia packet, the
// estimates, the counts of running searches and the flag that lets
// publishing start. It also derives the UDP verify keys this node gives to
// other nodes.
//
// preferencesKad.dat (19 bytes): u16 0, the id in the stream form, u8 0.
// It is written through the safe write, first as "preferencesKad.dat.bak"
// and then under its own name, so a complete copy of the id is on disk at
// every moment; a file that does not read falls back to the copy, and the
// node takes a new id only when neither reads.

#include "base/KadId128.h"
#include "base/I2PAddress.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace Kademlia {
class CRoutingZone;
}

// What the file estimate takes from one eD2k server.
struct KadServerCounts {
	uint32_t users = 0;
	uint32_t files = 0;
	uint32_t softFiles = 0;
};

class CKadPreferences {
public:
	// A node without a file: a random id, nothing written.
	CKadPreferences();
	// A node whose file is configDir + "preferencesKad.dat" (configDir
	// ends in a separator; empty: no file). clock gives seconds since the
	// epoch (empty: the system clock).
	explicit CKadPreferences(const wxString& configDir, std::function<int64_t()> clock = {});
	// Writes the file.
	~CKadPreferences();

	CKadPreferences(const CKadPreferences&) = delete;
	CKadPreferences& operator=(const CKadPreferences&) = delete;

	// The process's preferences: created on first use in the program's
	// configuration folder (without a program: no file); owned by the
	// running Kademlia node, which deletes it when it stops.
	static CKadPreferences* GetInstance();
	// The instance the program holds, or null; takes it away from the
	// singleton without deleting it.
	static CKadPreferences* ReleaseInstance();
	// Deletes the instance the program holds (its file is written).
	static void DeleteInstance();

	// A new random id, counters cleared, then the file read.
	void Reset();
	void ReadFile();
	// False when the file could not be written.
	bool WriteFile();
	const wxString& GetFilePath() const { return m_path; }

	const CKadId128& GetKadID() const { return m_ownKadId; }
	void SetKadID(const CKadId128& id) { m_ownKadId = id; }
	const CKadId128& GetUserHashId() const { return m_userHashId; }
	CI2PAddress GetDestination() const { return m_destination; }

	// Calendar seconds of the last contact, 0 when none.
	int64_t GetLastContact() const { return m_lastContact; }
	void SetLastContact(int64_t seconds) { m_lastContact = seconds; }
	// A packet arrived less than 1200 s ago.
	bool HasRecentContact() const;

	uint32_t GetUserEstimate() const { return m_userEstimate; }
	void SetUserEstimate(uint32_t estimate) { m_userEstimate = estimate; }
	uint32_t GetFileEstimate() const { return m_fileEstimate; }
	void SetFileEstimate(uint32_t estimate) { m_fileEstimate = estimate; }

	// Files per user from the servers (those with users and files and a
	// soft file limit above 1000, when they have more than 500000 users in
	// all) or from the keywords of the local index, at least 108; text
	// gets the debug line saying which.
	static uint32_t FileAverage(const std::vector<KadServerCounts>& servers, uint32_t localKeywords, wxString* text);
	// The file estimate: the user estimate times that average.
	void UpdateFileEstimate(const std::vector<KadServerCounts>& servers, uint32_t localKeywords);

	// Share of the routing tree's contacts of Kad version 8 or higher,
	// counted at most once a minute (the stored share otherwise).
	float CountVersion8Contacts(const Kademlia::CRoutingZone& root);

	bool GetPublishAllowed() const { return m_publishAllowed; }
	void SetPublishAllowed(bool allowed) { m_publishAllowed = allowed; }

	// Running searches of a type, as last counted by the search manager:
	// FILE, STOREFILE, STOREKEYWORD, NOTES and STORENOTES are kept; any
	// other type reads as 0 and is not stored.
	uint8_t GetRunningSearches(uint32_t type) const;
	void SetRunningSearches(uint32_t type, uint8_t count);

	// The key this node gives a peer with that destination code: a keyed
	// digest of the code and the secret "/Obfuscation/CryptoKadUDPKey",
	// never 0. Needs no instance.
	static uint32_t ComputeUDPVerifyKey(uint32_t peerCode);

private:
	// The id of one copy of the file; false when it does not read or holds
	// the zero id.
	bool ReadCopy(const wxString& path, CKadId128& id, wxString& error) const;
	bool WriteCopy(const wxString& path) const;
	int64_t Now() const;
	// The index into m_runningSearches of a kept type, -1 for the others.
	static int RunningSearchSlot(uint32_t type);

	wxString m_path;
	std::function<int64_t()> m_clock;
	int64_t m_lastContact = 0;
	CKadId128 m_ownKadId;
	CKadId128 m_userHashId;
	CI2PAddress m_destination;
	uint32_t m_userEstimate = 0;
	uint32_t m_fileEstimate = 0;
	uint8_t m_runningSearches[5] = {0, 0, 0, 0, 0};
	bool m_publishAllowed = false;
	int64_t m_version8CountTime = 0;
	float m_version8Ratio = 0;
};
