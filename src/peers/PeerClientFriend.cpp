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

void CPeerClient::RelinkVerifiedFriend()
{
	CFriend* record = m_friendRecord;
	if (!record || record->GetLinkedClient().Get() != this) {
		return;
	}
	const CI2PAddress destination = record->GetDestination();
	const CMD4Digest hash = record->GetUserHash();
	const wxString name = record->GetName();
	record->LinkClient(CClientRef(this));
	CFriendList* friends = g_app ? g_app->friendList : nullptr;
	if (friends && friends->IsListed(record)
		&& (!IsSameDestination(destination, record->GetDestination()) || hash != record->GetUserHash()
			|| name != record->GetName())) {
		friends->SaveList();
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
