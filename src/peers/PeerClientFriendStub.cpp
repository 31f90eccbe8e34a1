#include "peers/PeerClient.h"

// Nobody is a friend until the friend list links its records to clients.
bool CPeerClient::IsFriend() const
{
	return false;
}
