// Identity rules of the peer layer on an injected clock: whole destinations
// decide who is who, tracking counts users rather than sightings, bans and
// dead sources hold their time across the tick counter's wrap, the credit
// score, and the socket handler's refusal to follow a socket that is gone.
#include "peers/PeerFixture.h"

#include "net/I2PSocketBase.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientTCPSocket.h"
#include "support/EventLoopFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

using tolvo_test::CountedClient;
using tolvo_test::MakeDestination;
using tolvo_test::PeerAppFixture;

namespace {

// A destination with the code and one more byte that tells it apart.
CI2PAddress DestinationWith(uint32_t code, uint8_t mark)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	for (int i = 0; i < 4; ++i) {
		raw[i] = static_cast<uint8_t>(code >> (8 * i));
	}
	raw[200] = mark;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

CMD4Digest HashOf(uint8_t fill)
{
	uint8_t bytes[16];
	for (uint8_t& b : bytes) {
		b = fill;
	}
	return CMD4Digest(bytes);
}

class PeerIdentity : public PeerAppFixture {};

TEST(PeerDestination, SameDestinationNeedsAllBytes)
{
	const CI2PAddress a = DestinationWith(0x01020304, 1);
	const CI2PAddress twin = DestinationWith(0x01020304, 1);
	const CI2PAddress forged = DestinationWith(0x01020304, 2);
	// The code alone cannot tell them apart.
	EXPECT_TRUE(a == forged);
	EXPECT_TRUE(IsSameDestination(a, twin));
	EXPECT_FALSE(IsSameDestination(a, forged));
	EXPECT_FALSE(IsSameDestination(CI2PAddress(), CI2PAddress()));
}

TEST_F(PeerIdentity, MatchingComparesWholeDestinations)
{
	const CI2PAddress real = DestinationWith(0x0A0B0C0D, 1);
	const CI2PAddress forged = DestinationWith(0x0A0B0C0D, 2);
	CClientRef known(new CPeerClient(real, CI2PAddress(), nullptr, 0));
	List().AddClient(known.Get());

	// A peer that chose the same first four bytes is somebody else.
	CClientRef impostor(new CPeerClient(forged, CI2PAddress(), nullptr, 0));
	EXPECT_EQ(nullptr, List().FindMatchingClient(*impostor));
	CPeerClient* pointer = impostor.Get();
	EXPECT_FALSE(List().AttachToKnownClient(pointer, nullptr));
	EXPECT_EQ(impostor.Get(), pointer);

	// The same destination is the same user: the newcomer goes.
	CClientRef again(new CPeerClient(real, CI2PAddress(), nullptr, 0));
	CPeerClient* newcomer = again.Get();
	EXPECT_EQ(known.Get(), List().FindMatchingClient(*again));
	EXPECT_TRUE(List().AttachToKnownClient(newcomer, nullptr));
	EXPECT_EQ(known.Get(), newcomer);
	EXPECT_TRUE(again->IsMarkedDeleted());
	EXPECT_EQ(1u, List().GetClientCount());
}

TEST_F(PeerIdentity, TrackingCountsDistinctUsersPerDestination)
{
	CClientRef client = AddListed(0x00C0FFEE);
	client->AssignUserHash(HashOf(1));
	// Session after session of the same user: one entry.
	for (uint32_t session = 0; session < 5; ++session) {
		List().TrackClient(*client, 1000 + session);
	}
	EXPECT_EQ(1u, List().GetTrackedCount(0x00C0FFEE));
	EXPECT_FALSE(List().IsTrackedUnderOtherHash(0x00C0FFEE, HashOf(1)));

	// Another user hash on the same destination is a second entry.
	client->AssignUserHash(HashOf(2));
	List().TrackClient(*client, 2000);
	List().TrackClient(*client, 2001);
	EXPECT_EQ(2u, List().GetTrackedCount(0x00C0FFEE));
	EXPECT_TRUE(List().IsTrackedUnderOtherHash(0x00C0FFEE, HashOf(2)));
	EXPECT_EQ(0u, List().GetTrackedCount(0x12345678));
}

TEST_F(PeerIdentity, BansHoldTheirTimeAcrossTheWrap)
{
	const uint32_t starts[] = {1000u, 0xFFFFFFFFu - 5000u};
	for (uint32_t start : starts) {
		SCOPED_TRACE(start);
		List().BanAddress(0x0BAD, start);
		EXPECT_TRUE(List().IsAddressBanned(0x0BAD, start + CClientList::BanTime - 1));
		EXPECT_FALSE(List().IsAddressBanned(0x0BAD, start + CClientList::BanTime));
		EXPECT_EQ(0u, List().GetBanCount());
		// Asked about weeks later: long over.
		List().BanAddress(0x0BAD, start);
		EXPECT_FALSE(List().IsAddressBanned(0x0BAD, start + 30u * 86400000u));
	}
}

TEST(DeadSourceRegistryWrap, BlockEndsOnTimeEvenWhenAskedMuchLater)
{
	for (bool perFile : {false, true}) {
		SCOPED_TRACE(perFile);
		CDeadSourceRegistry registry(perFile);
		const uint32_t blockTime = perFile ? 2700000 : 1800000;
		CClientRef client(new CountedClient(0x11223344));
		const uint32_t start = 0xFFFFFFFFu - 1000u;
		registry.AddDeadSource(*client, start);
		EXPECT_TRUE(registry.IsBlocked(*client, start + blockTime - 1));
		// 30 days on, past half the counter's range: not blocked again.
		registry.AddDeadSource(*client, start);
		EXPECT_FALSE(registry.IsBlocked(*client, start + 30u * 86400000u));
	}
}

TEST(DeadSourceRegistryKey, SourceBeforeItsHelloIsFoundUnderItsUserIdCode)
{
	CDeadSourceRegistry registry(true);
	CClientRef source(new CountedClient(0x0000ABCD));
	// The peer destination is not known yet; the user-id code is.
	source->SetPeerDestination(CI2PAddress());
	ASSERT_EQ(0x0000ABCDu, source->GetUserIdDestCode());
	registry.AddDeadSource(*source, 100);
	EXPECT_TRUE(registry.IsBlocked(*source, 200));
	// Once it said hello from that destination it is still the same one.
	source->SetPeerDestination(MakeDestination(0x0000ABCD));
	registry.AddDeadSource(*source, 300);
	EXPECT_TRUE(registry.IsBlocked(*source, 400));
}

TEST(ClientCredits, ScoreRatioFollowsTheTransferredBytes)
{
	struct Case {
		uint64_t downloaded;
		uint64_t uploaded;
		float ratio;
	};
	const Case cases[] = {
		{0, 0, 1.0f},
		{999999, 0, 1.0f},
		{1000000, 0, static_cast<float>(std::sqrt(1000000.0 / 1048576.0 + 2.0))},
		{100u * 1048576u, 50u * 1048576u, 4.0f},
		{1000000, 100000000, 1.0f},
		{2000u * 1048576ull, 1, 10.0f},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.downloaded);
		CClientCredits credits(HashOf(7), 1);
		credits.AddDownloaded(c.downloaded);
		credits.AddUploaded(c.uploaded);
		EXPECT_FLOAT_EQ(c.ratio, credits.GetScoreRatio(0x1234, false));
	}
}

TEST(ClientCredits, VerificationHoldsForOneAddressCode)
{
	CClientCredits credits(HashOf(8), 1);
	credits.AddDownloaded(5000000);
	credits.AddUploaded(1000);
	const uint8_t key[4] = {1, 2, 3, 4};
	credits.SetIdentKey(key, sizeof(key));
	credits.Verified(0xAAAA);
	EXPECT_EQ(IS_IDENTIFIED, credits.GetIdentState(0xAAAA));
	EXPECT_EQ(IS_IDBADGUY, credits.GetIdentState(0xBBBB));
	// Earlier credits went with the first verification.
	EXPECT_EQ(1u, credits.GetDownloadedTotal());
	EXPECT_FLOAT_EQ(1.0f, credits.GetScoreRatio(0xBBBB, true));
}

TEST(ClientCredits, TheWaitStartFollowsTheAddressUnlessTheKeyIsProvenThere)
{
	constexpr uint32_t A = 0xAAAA;
	constexpr uint32_t B = 0xBBBB;
	struct Lookup {
		uint32_t code;
		uint32_t now;
		uint32_t start;
	};
	// Each record begins to wait at 1000 at address A (or has its wait
	// cleared), then is looked up in order.
	struct Case {
		const char* what;
		bool storedKey;
		uint32_t verifiedAt;
		bool cleared;
		std::vector<Lookup> lookups;
	};
	const Case cases[] = {
		{"no key: any address", false, 0, false, {{A, 5000, 1000}, {B, 6000, 1000}}},
		{"key not proven, the same address", true, 0, false, {{A, 5000, 1000}}},
		{"key not proven, another address: restarts there, then holds", true, 0, false,
			{{B, 5000, 5000}, {B, 6000, 5000}, {A, 7000, 7000}}},
		{"proven at the address: the secure start, also after a restart elsewhere", true, A, false,
			{{B, 5000, 5000}, {A, 6000, 1000}, {B, 7000, 5000}}},
		{"cleared: begins at now - 1 for the address asking", true, 0, true, {{B, 5000, 4999}, {B, 6000, 4999}}},
		{"cleared, no key", false, 0, true, {{B, 5000, 4999}, {A, 6000, 4999}}},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<CreditRecord> record(new CreditRecord());
		if (c.storedKey) {
			record->keySize = 4;
			record->key[0] = 0x30;
		}
		CClientCredits credits(std::move(record));
		if (c.verifiedAt != 0) {
			credits.Verified(c.verifiedAt);
		}
		credits.SetSecWaitStartTime(A, 1001);
		if (c.cleared) {
			credits.ClearWaitStartTime();
		}
		for (const Lookup& lookup : c.lookups) {
			EXPECT_EQ(lookup.start, credits.GetSecureWaitStartTime(lookup.code, lookup.now))
				<< std::hex << lookup.code << std::dec << " at " << lookup.now;
		}
	}
	// A record made for a new user waits from its making; one loaded from
	// the credit file from its first look-up.
	CClientCredits made(HashOf(9), 3000);
	EXPECT_EQ(3000u, made.GetSecureWaitStartTime(B, 9000));
	CClientCredits loaded(std::unique_ptr<CreditRecord>(new CreditRecord()));
	EXPECT_EQ(8999u, loaded.GetSecureWaitStartTime(B, 9000));
}

TEST(ClientCreditsList, OneRecordPerUserHashAndNoneForTheEmptyHash)
{
	CClientCreditsList list;
	CClientCredits* first = list.GetCredit(HashOf(3));
	ASSERT_NE(nullptr, first);
	EXPECT_EQ(first, list.GetCredit(HashOf(3)));
	EXPECT_NE(first, list.GetCredit(HashOf(4)));
	EXPECT_EQ(nullptr, list.GetCredit(CMD4Digest()));
	EXPECT_EQ(2u, list.GetCount());
	EXPECT_NE(0u, first->GetLastSeen());
}

TEST(ClientTCPSocketHandler, EventOfASocketThatIsGoneIsDropped)
{
	tolvo_test::EventLoopFixture loop;
	CClientTCPSocket* socket = new CClientTCPSocket(nullptr);
	const size_t live = CClientTCPSocket::GetLiveCount();
	CI2PSocketEvent event(CLIENT_TCP_SOCKET_ID, wxSOCKET_INPUT);
	event.SetEventObject(socket);
	// An event handled while the socket closes is ignored.
	socket->DetachAndDestroy();
	EXPECT_TRUE(socket->IsMarkedForDeletion());
	CClientTCPSocketHandler::Get().ProcessEvent(event);
	// Deleted once the loop is idle; the queued event finds nothing.
	loop.PumpUntil([&] { return CClientTCPSocket::GetLiveCount() < live; });
	EXPECT_EQ(live - 1, CClientTCPSocket::GetLiveCount());
	CClientTCPSocketHandler::Get().ProcessEvent(event);
}

TEST_F(PeerIdentity, SocketAndClientLinkBothWaysAndCloseOnce)
{
	tolvo_test::EventLoopFixture loop;
	CClientRef client = AddListed(0x00FACADE);
	client->ChangeDownloadState(DS_CONNECTING);
	CClientTCPSocket* socket = new CClientTCPSocket(client.Get());
	EXPECT_EQ(socket, client->GetSocket());
	EXPECT_EQ(client.Get(), socket->GetClient());
	EXPECT_TRUE(IsSameDestination(client->GetUserIdDestination(), socket->GetRemoteDestination()));
	// A connecting source that loses its stream is a dead source and goes.
	socket->CloseWithReason(wxT("Timeout"));
	EXPECT_EQ(nullptr, client->GetSocket());
	EXPECT_TRUE(client->IsMarkedDeleted());
	EXPECT_TRUE(List().GetDeadSourceRegistry().IsBlocked(*client));
	socket->CloseWithReason(wxT("again"));
	loop.PumpFor(50);
}

} // namespace
