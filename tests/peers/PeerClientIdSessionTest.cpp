// A played peer on a real node (through the SAM bridge emulator) sends
// client-id changes on its stream: naming another connected peer changes
// neither of them, naming itself takes the server we know, and a change
// cut short closes its stream.
#include "peers/NodeSessionFixture.h"

#include "servers/Server.h"
#include "servers/ServerList.h"

#include <gtest/gtest.h>

#include <string>

using namespace tolvo_test;

namespace {

constexpr uint8_t OP_CHANGE_CLIENT_ID = 0x31;

std::string Raw(const CI2PAddress& address)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	address.CopyRawDestination(raw);
	return std::string(reinterpret_cast<const char*>(raw), sizeof(raw));
}

class PeerClientIdSession : public PlayedPeerFixture {
protected:
	// A stream from the session id that said hello with the hash.
	std::unique_ptr<RawSamConnection> Greeted(const std::string& id, const std::string& hash)
	{
		std::unique_ptr<RawSamConnection> stream = OpenStream(id);
		const std::string hello = HelloFrame(HelloBody(hash, 5, FamilyTags(id)));
		EXPECT_TRUE(Send(*stream, hello));
		NodeFrame answer;
		EXPECT_TRUE(ReadUntil(*stream, 0x30, answer));
		EXPECT_TRUE(Pump([&] { return ListedPeer(hash) != nullptr; }));
		return stream;
	}

	size_t Occurrences(const wxString& text) const
	{
		size_t count = 0;
		const wxString& all = m_log.GetText();
		for (size_t at = all.find(text); at != wxString::npos; at = all.find(text, at + 1)) {
			++count;
		}
		return count;
	}
};

TEST_F(PeerClientIdSession, APeerCanNameOnlyItselfAndAChangeCutShortClosesItsStream)
{
	ScopedDebugCategory remote(LOGCAT_REMOTE_CLIENT_PROTOCOL);
	std::string reply;
	std::unique_ptr<RawSamConnection> otherSession = Connection();
	ASSERT_TRUE(otherSession->Request(
		"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[2].priv + " ID=other", reply, WAIT_MS));
	ASSERT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
	const CI2PAddress otherDestination(Wide(m_pairs[2].pub));

	const std::string otherHash = FamilyHash(0x52);
	const std::string peerHash = FamilyHash(0x51);
	std::unique_ptr<RawSamConnection> otherStream = Greeted("other", otherHash);
	std::unique_ptr<RawSamConnection> stream = Greeted("peer", peerHash);
	CClientRef other(ListedPeer(otherHash));
	CClientRef peer(ListedPeer(peerHash));
	ASSERT_TRUE(other && peer);
	ASSERT_TRUE(IsSameDestination(m_peer, peer->GetUserIdDestination()));
	ASSERT_TRUE(IsSameDestination(otherDestination, other->GetUserIdDestination()));

	const CI2PAddress server(Wide(m_pairs[3].pub));
	ASSERT_TRUE(m_app->serverList->AddServer(new CServer(server)));
	const wxString received = wxT("Remote Client: OP_CHANGE_CLIENT_ID from ") + m_peer.GetShortHexText();

	// The other peer's destination, with a server we know: nothing moves.
	ASSERT_TRUE(Send(*stream, Frame(0x02, OP_CHANGE_CLIENT_ID, Raw(otherDestination) + Raw(server))));
	ASSERT_TRUE(Pump([&] { return Occurrences(received) == 1; })) << m_log.GetText();
	EXPECT_TRUE(IsSameDestination(m_peer, peer->GetUserIdDestination()));
	EXPECT_FALSE(peer->GetServerDestination().IsValid());
	EXPECT_TRUE(IsSameDestination(otherDestination, other->GetUserIdDestination()));
	EXPECT_EQ(other.Get(), Clients().FindByDestCode(otherDestination.hashCode()));
	EXPECT_EQ(peer.Get(), Clients().FindByDestCode(m_peer.hashCode()));

	// Its own destination: the server is taken.
	ASSERT_TRUE(Send(*stream, Frame(0x02, OP_CHANGE_CLIENT_ID, Raw(m_peer) + Raw(server))));
	ASSERT_TRUE(Pump([&] { return Occurrences(received) == 2; })) << m_log.GetText();
	EXPECT_TRUE(IsSameDestination(m_peer, peer->GetUserIdDestination()));
	EXPECT_TRUE(IsSameDestination(server, peer->GetServerDestination()));
	EXPECT_TRUE(IsSameDestination(otherDestination, other->GetUserIdDestination()));

	// One destination and a half: refused, the stream closes, the other
	// peer's stream stays.
	ASSERT_TRUE(Send(*stream, Frame(0x02, OP_CHANGE_CLIENT_ID, Raw(m_peer) + Raw(server).substr(0, 200))));
	EXPECT_TRUE(Closes(*stream));
	EXPECT_TRUE(Pump([&] { return m_log.HasLine(wxT("Caught EOF exception")); })) << m_log.GetText();
	EXPECT_EQ(3u, Occurrences(received));
	EXPECT_EQ(nullptr, peer->GetSocket());
	EXPECT_NE(nullptr, other->GetSocket());
	EXPECT_TRUE(IsSameDestination(server, peer->GetServerDestination()));
}

} // namespace
