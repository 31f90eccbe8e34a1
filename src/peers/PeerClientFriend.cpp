// The friend side of a peer client: linking its friend record and deciding
// whether it holds friend rights.

#include "peers/PeerClient.h"

#include "app/App.h"
#include "peers/FriendList.h"

bool CPeerClient::IsFriend() const
{
	// The stream is authenticated by I2P: whoever speaks from the friend's
	// own destination holds its private key.
	return m_friendRecord && m_friendRecord->MayActAsFriend(*this);
}

bool CPeerClient::IsFriendSlot() const
{
	return m_friendSlot && IsFriend();
}

void CPeerClient::LinkFriend()
{
	CFriendList* friends = g_app ? g_app->friendList : nullptr;
	CFriend* found = friends ? friends->FindFriend(m_validHash ? m_userHash : CMD4Digest(), m_tcpDestination) : nullptr;
	if (found) {
		found->LinkClient(CClientRef(this));
	} else {
		m_friendSlot = false;
	}
}

void CPeerClient::UnlinkFriend()
{
	if (CFriend* record = m_friendRecord) {
		if (record->GetLinkedClient().Get() == this) {
			record->UnlinkClient(true);
		}
		m_friendRecord = nullptr;
	}
}
