#include "peers/FriendList.h"

CFriendList::CFriendList() = default;

CFriendList::~CFriendList() = default;

void CFriendList::LoadFriendFile()
{
	// Reading pxfriends.met arrives with the friends.
}
