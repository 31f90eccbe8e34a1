// Secure identification of a whole headless node against a peer played from
// the test over the SAM bridge emulator: the peer's key and signatures come
// from a credit list of its own, and every packet is built from the byte
// layouts. The node asks the peer to identify itself, answers its requests
// with key and signature in version 1 or 2, and ignores malformed and
// repeated packets with one line each while the stream stays open.
#include "app/App.h"
#include "app/IPFilter.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "net/ListenSocket.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "peers/NodeSessionFixture.h"
#include "peers/PlayedIdentPeer.h"
#include "support/Destinations.h"
#include "support/EventLoopFixture.h"
#include "support/HeadlessApp.h"
#include "support/LogCapture.h"
#include "support/RawSamPeer.h"
#include "support/SamEmulator.h"
#include "support/ScopedSetting.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

class PeerIdentSession : public PlayedPeerFixture {
protected:
	// Says hello as a family peer and reads the node's request to identify;
	// the challenge it carries (0 when none came).
	uint32_t HelloAndChallenge(RawSamConnection& stream, const std::string& hash, const std::string& name,
		uint8_t support, uint8_t expectedRequest = 2)
	{
		EXPECT_TRUE(Send(stream, HelloFrame(HelloBody(hash, 5, IdentHelloTags(name, support)))));
		NodeFrame frame;
		if (!ReadUntil(stream, OP_SECIDENTSTATE, frame) || frame.payload.size() != 5) {
			ADD_FAILURE() << "no OP_SECIDENTSTATE";
			return 0;
		}
		EXPECT_EQ(0x04, frame.protocol);
		EXPECT_EQ(expectedRequest, static_cast<uint8_t>(frame.payload[0]));
		return GetU32(frame.payload, 1);
	}

	bool LogShows(const wxString& text)
	{
		return Pump([&] { return m_log.HasLine(text); });
	}

	TempDir m_peerDir;
};


TEST_F(PeerIdentSession, VersionOneExchangeVerifiesBothSidesAndRepeatsAreIgnored)
{
	auto stream = OpenStream();
	const std::string hash = FamilyHash(0x51);
	PlayedPeer peer(m_peerDir.Path());
	const uint32_t challenge = HelloAndChallenge(*stream, hash, "carol", 1);
	ASSERT_NE(0u, challenge);
	peer.Node().challengeFrom = challenge;

	// Our key, then our request for the node's key and signature.
	ASSERT_TRUE(Send(*stream, peer.KeyPacket() + StatePacket(2, 0x0BADF00D)));
	NodeFrame frame;
	ASSERT_TRUE(ReadUntil(*stream, OP_PUBLICKEY, frame));
	ASSERT_FALSE(frame.payload.empty());
	ASSERT_EQ(frame.payload.size() - 1, static_cast<uint8_t>(frame.payload[0]));
	const std::string nodeKey = frame.payload.substr(1);
	CClientCreditsList& nodeKeys = *m_app->clientCredits;
	EXPECT_EQ(Bytes(nodeKeys.GetOwnPublicKey(), nodeKeys.GetOwnPublicKeyLength()), nodeKey);
	peer.Node().SetIdentKey(reinterpret_cast<const uint8_t*>(nodeKey.data()), static_cast<uint8_t>(nodeKey.size()));
	peer.Node().SetIdentState(IS_IDNEEDED);
	peer.Node().challengeFor = 0x0BADF00D;

	// Version 1: the length and the signature, nothing after.
	ASSERT_TRUE(ReadUntil(*stream, OP_SIGNATURE, frame));
	ASSERT_EQ(49u, frame.payload.size());
	ASSERT_EQ(48, frame.payload[0]);
	EXPECT_TRUE(peer.Keys().VerifyIdent(&peer.Node(), reinterpret_cast<const uint8_t*>(frame.payload.data() + 1), 48, 0, 0));

	CPeerClient* waiting = ListedPeer(hash);
	ASSERT_NE(nullptr, waiting);
	EXPECT_EQ(wxT("Not complete"), CClientRef(waiting).GetSecureIdentStateText());
	ASSERT_TRUE(Send(*stream, peer.SignaturePacket(0, 0)));
	ASSERT_TRUE(LogShows(wxT("'carol' has passed the secure identification, V2 State: 0"))) << m_log.GetText();
	CPeerClient* client = ListedPeer(hash);
	ASSERT_NE(nullptr, client);
	EXPECT_TRUE(client->IsIdentVerified());
	EXPECT_TRUE(client->GetCredits()->HasStoredKey());

	// The same signature again, and another key for the verified user.
	ASSERT_TRUE(Send(*stream, peer.SignaturePacket(0, 0)));
	EXPECT_TRUE(LogShows(wxT("received multiple signatures from one client")));
	PlayedPeer other(m_dir.File("cfg"));
	ASSERT_TRUE(Send(*stream, other.KeyPacket()));
	EXPECT_TRUE(LogShows(wxT("Failed to use new received public key")));
	EXPECT_TRUE(client->IsIdentVerified());
	EXPECT_EQ(1u, m_app->listenSocket->GetOpenSockets());
}

TEST_F(PeerIdentSession, VersionTwoSignaturesCoverTheSignersOwnDestination)
{
	const uint32_t nodeCode = m_app->listenSocket->GetLocal().hashCode();
	// Two peers at two destinations: the second signs for a destination it
	// does not speak from.
	std::string reply;
	auto session2 = Connection();
	ASSERT_TRUE(session2->Request(
		"SESSION CREATE STYLE=STREAM DESTINATION=" + m_pairs[2].priv + " ID=peer2", reply, WAIT_MS));
	const CI2PAddress second(Wide(m_pairs[2].pub));
	struct Case {
		const char* id;
		uint8_t seed;
		const char* name;
		uint32_t signedCode;
		bool passes;
	};
	const Case cases[] = {
		{"peer", 0x61, "erin", m_peer.hashCode(), true},
		{"peer2", 0x62, "mallory", m_peer.hashCode(), false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		TempDir keys;
		auto stream = OpenStream(c.id);
		const std::string hash = FamilyHash(c.seed);
		PlayedPeer peer(keys.Path());
		peer.Node().challengeFrom = HelloAndChallenge(*stream, hash, c.name, 2);
		ASSERT_TRUE(Send(*stream, peer.KeyPacket() + StatePacket(2, 0x600D)));
		NodeFrame frame;
		ASSERT_TRUE(ReadUntil(*stream, OP_PUBLICKEY, frame));
		const std::string nodeKey = frame.payload.substr(1);
		peer.Node().SetIdentKey(reinterpret_cast<const uint8_t*>(nodeKey.data()), static_cast<uint8_t>(nodeKey.size()));
		peer.Node().challengeFor = 0x600D;

		// Version 2: the kind byte follows, and the signature covers the
		// node's own stream destination.
		ASSERT_TRUE(ReadUntil(*stream, OP_SIGNATURE, frame));
		ASSERT_EQ(50u, frame.payload.size());
		EXPECT_EQ(20, frame.payload[49]);
		const uint8_t* signature = reinterpret_cast<const uint8_t*>(frame.payload.data() + 1);
		peer.Node().SetIdentState(IS_IDNEEDED);
		EXPECT_FALSE(peer.Keys().VerifyIdent(&peer.Node(), signature, 48, nodeCode ^ 1, 20));
		peer.Node().SetIdentState(IS_IDNEEDED);
		EXPECT_TRUE(peer.Keys().VerifyIdent(&peer.Node(), signature, 48, nodeCode, 20));

		ASSERT_TRUE(Send(*stream, peer.SignaturePacket(c.signedCode, 20)));
		const wxString verdict = c.passes ? wxT("has passed") : wxT("has failed");
		ASSERT_TRUE(LogShows(wxString::FromUTF8(("'" + std::string(c.name) + "' ").c_str()) + verdict
			+ wxT(" the secure identification, V2 State: 20"))) << m_log.GetText();
		CPeerClient* client = ListedPeer(hash);
		ASSERT_NE(nullptr, client);
		EXPECT_EQ(c.passes, client->IsIdentVerified());
		EXPECT_EQ(c.passes ? IS_IDENTIFIED : IS_IDFAILED,
			client->GetCredits()->GetIdentState(client->GetDestinationCode()));
		EXPECT_EQ(c.passes, client->GetCredits()->HasStoredKey());
		EXPECT_EQ(c.passes ? wxString(wxT("Verified - OK")) : wxString(wxT("Failed")),
			CClientRef(client).GetSecureIdentStateText());
	}
}

TEST_F(PeerIdentSession, AFriendVerifiedAtANewDestinationIsStoredThere)
{
	// The friend was last met at another destination; its hash is known.
	const std::string hash = FamilyHash(0x71);
	const CI2PAddress old(Wide(m_pairs[3].pub));
	CFriend* record = m_app->friendList->AddFriend(CMD4Digest(reinterpret_cast<const uint8_t*>(hash.data())), old, wxT("pal"));

	auto stream = OpenStream();
	PlayedPeer peer(m_peerDir.Path());
	peer.Node().challengeFrom = HelloAndChallenge(*stream, hash, "dave", 1);

	// The hello links the record by the hash, which proves nothing yet: the
	// record stays as it was.
	CPeerClient* client = ListedPeer(hash);
	ASSERT_NE(nullptr, client);
	EXPECT_EQ(record, client->GetFriend());
	EXPECT_FALSE(client->IsFriend());
	EXPECT_TRUE(record->GetDestination().IsSameDestinationAs(old));
	EXPECT_EQ(wxT("pal"), record->GetName());

	ASSERT_TRUE(Send(*stream, peer.KeyPacket() + StatePacket(2, 0x0BADF00D)));
	NodeFrame frame;
	ASSERT_TRUE(ReadUntil(*stream, OP_PUBLICKEY, frame));
	const std::string nodeKey = frame.payload.substr(1);
	peer.Node().SetIdentKey(reinterpret_cast<const uint8_t*>(nodeKey.data()), static_cast<uint8_t>(nodeKey.size()));
	ASSERT_TRUE(Send(*stream, peer.SignaturePacket(0, 0)));
	ASSERT_TRUE(LogShows(wxT("'dave' has passed the secure identification, V2 State: 0"))) << m_log.GetText();

	// Verified, the client is the friend, and the record follows it to the
	// destination it speaks from, in memory and in pxfriends.met.
	ASSERT_EQ(client, ListedPeer(hash));
	EXPECT_TRUE(client->IsFriend());
	EXPECT_EQ(record, client->GetFriend());
	EXPECT_TRUE(record->GetDestination().IsSameDestinationAs(m_peer));
	EXPECT_EQ(wxT("dave"), record->GetName());
	CFriendList stored(Wide(Config()));
	stored.LoadFriendFile();
	ASSERT_EQ(1u, stored.GetFriends().size());
	EXPECT_TRUE(stored.GetFriends()[0]->GetDestination().IsSameDestinationAs(m_peer));
	EXPECT_EQ(wxT("dave"), stored.GetFriends()[0]->GetName());
}

TEST_F(PeerIdentSession, MalformedIdentificationPacketsAreIgnoredAndTheExchangeStillCompletes)
{
	auto stream = OpenStream();
	const std::string hash = FamilyHash(0x71);
	PlayedPeer peer(m_peerDir.Path());
	const uint32_t challenge = HelloAndChallenge(*stream, hash, "dave", 1);
	ASSERT_NE(0u, challenge);
	peer.Node().challengeFrom = challenge;
	CClientCreditsList& nodeKeys = *m_app->clientCredits;
	peer.Node().SetIdentKey(nodeKeys.GetOwnPublicKey(), nodeKeys.GetOwnPublicKeyLength());

	const std::string good = peer.SignaturePacket(0, 0);
	const std::string body = good.substr(6);
	std::string key81(1, static_cast<char>(81));
	key81 += std::string(81, 'k');
	struct Case {
		const char* what;
		std::string bytes;
		const wchar_t* line; // null: ignored without a line
	};
	const Case cases[] = {
		{"signature before any key", good, L"received signature for client without public key"},
		{"key over 80 bytes", Frame(0x04, OP_PUBLICKEY, key81), L"Failed to use new received public key"},
		{"key length not the size", Frame(0x04, OP_PUBLICKEY, std::string(1, '\x05') + "abc"), nullptr},
		{"empty key packet", Frame(0x04, OP_PUBLICKEY, ""), nullptr},
		{"the key", peer.KeyPacket(), nullptr},
		{"challenge 0", StatePacket(1, 0), L"Want to send signature but challenge value is invalid - User dave"},
		{"state of 4 bytes", Frame(0x04, OP_SECIDENTSTATE, std::string(1, '\x01') + "abc"), nullptr},
		{"state request 3", StatePacket(3, 99), nullptr},
		{"signature size plus 1 without version 2", Frame(0x04, OP_SIGNATURE, body + "\x14"), nullptr},
		{"signature size plus 2", Frame(0x04, OP_SIGNATURE, body + "\x14\x14"), nullptr},
		{"signature length byte too large", Frame(0x04, OP_SIGNATURE, std::string(1, '\xFF') + body.substr(1)), nullptr},
		{"empty signature packet", Frame(0x04, OP_SIGNATURE, ""), nullptr},
		{"signature over 250 bytes", Frame(0x04, OP_SIGNATURE, std::string(1, '\xFA') + std::string(250, 's')), nullptr},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		m_log.Clear();
		ASSERT_TRUE(Send(*stream, c.bytes));
		if (c.line) {
			EXPECT_TRUE(LogShows(c.line)) << m_log.GetText();
		}
	}
	// Nothing above was taken as a verdict or closed the stream: the real
	// signature passes.
	ASSERT_TRUE(Send(*stream, good));
	ASSERT_TRUE(LogShows(wxT("'dave' has passed the secure identification, V2 State: 0"))) << m_log.GetText();
	EXPECT_FALSE(m_log.HasLine(wxT("has failed the secure identification")));
	EXPECT_EQ(1u, m_app->listenSocket->GetOpenSockets());
}

TEST_F(PeerIdentSession, WithoutAnOwnKeyNothingIsSentAndNothingTaken)
{
	ScopedSetting<bool> off(CPreferenceStore::UseSecIdent, false);
	m_app->clientCredits->LoadOrCreateKey();
	ASSERT_FALSE(m_app->clientCredits->HasOwnKey());
	auto stream = OpenStream();
	const std::string hash = FamilyHash(0x81);
	PlayedPeer peer(m_peerDir.Path());
	peer.Node().challengeFrom = 5;
	peer.Node().SetIdentKey(reinterpret_cast<const uint8_t*>("key"), 3);
	// The peer's key, its request and a signature come to nothing, and no
	// identification packet leaves the node before the next hello answer.
	const std::string hello = HelloFrame(HelloBody(hash, 5, IdentHelloTags("frank", 3)));
	ASSERT_TRUE(Send(*stream, hello + peer.KeyPacket() + StatePacket(2, 77) + peer.SignaturePacket(0, 0) + hello));
	int answers = 0;
	NodeFrame frame;
	while (answers < 2 && ReadFrame(*stream, frame)) {
		EXPECT_NE(OP_SECIDENTSTATE, frame.opcode);
		EXPECT_NE(OP_PUBLICKEY, frame.opcode);
		EXPECT_NE(OP_SIGNATURE, frame.opcode);
		answers += frame.opcode == 0x30 ? 1 : 0;
	}
	EXPECT_EQ(2, answers);
	CPeerClient* client = ListedPeer(hash);
	ASSERT_NE(nullptr, client);
	EXPECT_EQ(0u, client->GetCredits()->GetIdentKeyLength());
	EXPECT_EQ(wxT("Not Available"), CClientRef(client).GetSecureIdentStateText());
	EXPECT_FALSE(m_log.HasLine(wxT("the secure identification")));
}

} // namespace
