#pragma once

// Friends: remote users remembered by user hash and destination, kept in
// "pxfriends.met" in the configuration folder. CFriendList owns the CFriend
// records, finds the friend of a peer that says hello, and makes the peer
// client that talks to a friend on demand. Main thread only.
//
// Being linked to a record is not yet being a friend: user hashes are
// public, so a client earns friend rights (friend slot, friends-only file
// lists, chat without filters) only through CPeerClient::IsFriend, which
// asks for the full stored destination or a verified secure identification.

#include "base/Hash.h"
#include "base/I2PAddress.h"
#include "ec/ECID.h"
#include "peers/PeerClient.h"

#include <wx/string.h>

#include <cstdint>
#include <vector>

class CFileDataIO;

class CFriend : public CECID {
public:
	// A friend known by hash (zero: not known yet) and destination; an empty
	// name shows as "?".
	CFriend(const CMD4Digest& hash, const CI2PAddress& destination, const wxString& name);
	// A friend made from a client, linked to it.
	explicit CFriend(const CClientRef& client);
	// An empty record for loading.
	CFriend();
	~CFriend();

	CFriend(const CFriend&) = delete;
	CFriend& operator=(const CFriend&) = delete;

	// Links the client (moving the friend slot of the old one to it) and
	// takes its name; its hash and destination are taken only when the
	// client holds friend rights, so a client claiming the hash cannot move
	// the record to itself.
	void LinkClient(const CClientRef& client);
	// Lets go of the linked client (its friend slot too); notify: the GUI
	// row is refreshed.
	void UnlinkClient(bool notify = true);
	// Clears the linked client's friend pointer and lets go of it without
	// telling anyone (at exit).
	void DropClientQuietly();	// Whether the client would hold friend rights for this record: it
	// speaks from the stored destination, or its identification verified
	// the stored user hash.
	bool MayActAsFriend(const CPeerClient& client) const;

	// One pxfriends.met record. LoadFromFile throws on damaged input.
	void LoadFromFile(CFileDataIO& file);
	void WriteToFile(CFileDataIO& file) const;

	CI2PAddress GetDestination() const { return m_destination; }
	const CMD4Digest& GetUserHash() const { return m_userHash; }
	bool HasHash() const { return !m_userHash.IsEmpty(); }
	void SetUserHash(const CMD4Digest& hash) { m_userHash = hash; }
	const wxString& GetName() const { return m_name; }
	uint32_t GetLastSeen() const { return m_lastSeen; }
	uint32_t GetLastChatted() const { return m_lastChatted; }
	void SetLastChatted(uint32_t seconds) { m_lastChatted = seconds; }
	const CClientRef& GetLinkedClient() const { return m_client; }
	bool HasClient() const { return m_client.IsLinked(); }

private:
	CClientRef m_client;
	CMD4Digest m_userHash;
	CI2PAddress m_destination;
	wxString m_name;
	uint32_t m_lastSeen = 0;
	uint32_t m_lastChatted = 0;
};

class CFriendList {
public:
	// The list of "pxfriends.met" in folder; empty: the application's
	// configuration folder.
	explicit CFriendList(const wxString& folder = wxString());
	// Saves the list, then deletes every record.
	~CFriendList();

	CFriendList(const CFriendList&) = delete;
	CFriendList& operator=(const CFriendList&) = delete;

	// Reads "pxfriends.met"; the friends read before any damage stay.
	void LoadFriendFile();
	// Writes "pxfriends.met" whole (safe write); false when it failed.
	bool SaveList();
	// The same from and to a stream: a version other than 14 loads
	// nothing; damage is logged and ends the load. False then.
	bool LoadFromStream(CFileDataIO& stream);
	void SaveToStream(CFileDataIO& stream) const;

	// A new record, appended; the list is saved. Returns the record.
	CFriend* AddFriend(const CMD4Digest& hash, const CI2PAddress& destination, const wxString& name);
	// Makes a friend of the client unless it has a record already.
	CFriend* AddFriendFromClient(const CClientRef& client);
	// Unlinks, drops and deletes the record; the GUI learns its id.
	void RemoveFriend(CFriend* someFriend);
	// The friend of a hash (zero: unknown) and destination, or null. A
	// friend found by its full destination learns a hash it did not know.
	CFriend* FindFriend(const CMD4Digest& hash, const CI2PAddress& destination);
	// The record with that EC id, or null.
	CFriend* FindByECID(uint32_t ecid) const;
	bool IsListed(const CFriend* someFriend) const;

	// Asks the friend's client (made when missing) for its shared files.
	void RequestSharedFiles(CFriend* someFriend);
	// Makes sure the friend has a client to chat with; the chat itself is
	// the GUI's. Returns the client (empty for null).
	CClientRef StartChatSession(CFriend* someFriend);
	// Gives (value) or takes the friend slot: at most one client holds it.
	void AssignFriendSlot(CFriend* someFriend, bool value);

	const std::vector<CFriend*>& GetFriends() const { return m_friends; }
	wxString GetFilePath() const;

private:
	// The friend's linked client, made and listed when it has none.
	CClientRef ClientFor(CFriend& someFriend);
	void Clear();

	wxString m_folder;
	std::vector<CFriend*> m_friends;
};
