#pragma once

// The friend list, kept in "pxfriends.met". Created empty at start-up and
// loaded at its end.

class CFriendList {
public:
	CFriendList();
	// Deletes every friend record.
	~CFriendList();

	CFriendList(const CFriendList&) = delete;
	CFriendList& operator=(const CFriendList&) = delete;

	// Loads "pxfriends.met" from the configuration folder.
	void LoadFriendFile();
};
