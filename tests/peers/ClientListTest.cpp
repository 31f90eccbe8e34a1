#include "peers/PeerFixture.h"

#include "app/Statistics.h"
#include "base/Hash.h"
#include "files/CorruptionBlackBox.h"
#include "peers/UploadQueue.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using tolvo_test::CountedClient;
using tolvo_test::LogCapture;
using tolvo_test::MakeDestination;
using tolvo_test::PeerAppFixture;

namespace {

CMD4Digest HashOf(uint8_t first)
{
	uint8_t bytes[16] = {first};
	return CMD4Digest(bytes);
}

} // namespace

class ClientListTest : public PeerAppFixture {};

TEST_F(ClientListTest, IndexesByCodeAndValidHashOnly)
{
	CClientRef hashed(new CountedClient(0x0A0A));
	hashed->AssignUserHash(HashOf(5));
	List().AddClient(hashed.Get());
	CClientRef unhashed = AddListed(0x0B0B);
	CClientRef noDestination = AddListed(0);

	EXPECT_EQ(3u, List().GetClientCount());
	EXPECT_EQ(1, noDestination->GetListState());
	EXPECT_EQ(hashed.Get(), List().FindByDestCode(0x0A0A));
	EXPECT_EQ(unhashed.Get(), List().FindByDestCode(0x0B0B));
	EXPECT_EQ(nullptr, List().FindByDestCode(0));
	EXPECT_EQ(hashed.Get(), List().FindByECID(hashed->GetECID()));
	ASSERT_EQ(1u, List().GetClientsByUserHash(HashOf(5)).size());
	EXPECT_TRUE(List().GetClientsByUserHash(CMD4Digest()).empty());

	// Only a new client is listed; adding it again changes nothing.
	List().AddClient(hashed.Get());
	EXPECT_EQ(3u, List().GetClientCount());

	EXPECT_TRUE(List().RemoveClient(hashed.Get()));
	EXPECT_FALSE(List().RemoveClient(hashed.Get()));
	EXPECT_EQ(nullptr, List().FindByDestCode(0x0A0A));
	EXPECT_TRUE(List().GetClientsByUserHash(HashOf(5)).empty());
	EXPECT_EQ(2u, List().GetClientCount());
}

TEST_F(ClientListTest, MatchingByDestinationUdpDestinationOrHash)
{
	CClientRef known = AddListed(0x1111);
	known->SetUDPDestination(MakeDestination(0x2222));
	CClientRef knownByHash(new CountedClient(0x3333));
	knownByHash->AssignUserHash(HashOf(7));
	List().AddClient(knownByHash.Get());
	CClientRef noPeerCode(new CountedClient(0));
	noPeerCode->SetUDPDestination(MakeDestination(0x4444));
	List().AddClient(noPeerCode.Get());

	CClientRef sameDest(new CountedClient(0x1111));
	EXPECT_EQ(known.Get(), List().FindMatchingClient(*sameDest));

	CClientRef hashOnly(new CountedClient(0x9999));
	hashOnly->AssignUserHash(HashOf(7));
	EXPECT_EQ(knownByHash.Get(), List().FindMatchingClient(*hashOnly));

	// A newcomer without a hash and with an unknown code matches nothing.
	CClientRef stranger(new CountedClient(0x5555));
	stranger->SetUDPDestination(MakeDestination(0x2222));
	EXPECT_EQ(nullptr, List().FindMatchingClient(*stranger));

	// Code 0 is never matched through the destination maps, even with a
	// known UDP destination.
	CClientRef zero(new CountedClient(0));
	zero->SetUDPDestination(MakeDestination(0x4444));
	EXPECT_EQ(nullptr, List().FindMatchingClient(*zero));
}

TEST_F(ClientListTest, BanLastsTenThousandMilliseconds)
{
	tolvo_test::TempDir dir;
	CStatisticsCore stats(wxString::FromUTF8(dir.Path().c_str()));
	ASSERT_NE(nullptr, CStatisticsCore::StatNodes.BannedClients);
	CStatTreeItemCounter32& banned = *CStatisticsCore::StatNodes.BannedClients;
	const uint32_t before = banned.GetValue();

	const uint32_t start = 0xFFFFFF00u; // across the wrap of the tick
	List().BanAddress(0xBAD, start);
	List().BanAddress(0xBAD, start); // counted twice, one entry
	EXPECT_EQ(before + 2, banned.GetValue());
	EXPECT_EQ(1u, List().GetBanCount());
	EXPECT_FALSE(List().IsAddressBanned(0xB0B, start));
	EXPECT_TRUE(List().IsAddressBanned(0xBAD, start + 9999));
	EXPECT_FALSE(List().IsAddressBanned(0xBAD, start + 10001));
	EXPECT_EQ(0u, List().GetBanCount());
	// One expiry lowers the count once.
	EXPECT_EQ(before + 1, banned.GetValue());
	EXPECT_FALSE(List().IsAddressBanned(0xBAD, start + 10002));
	EXPECT_EQ(before + 1, banned.GetValue());
}

TEST_F(ClientListTest, ProcessSweepsBansTrackedAndIdleClients)
{
	CClientRef idle = AddListed(0x7777);
	CClientRef queued = AddListed(0x8888);
	queued->ChangeDownloadState(DS_ONQUEUE);
	CClientRef uploading = AddListed(0x9999);
	uploading->SetUploadState(US_ONUPLOADQUEUE);
	const uint32_t now = 3000000;
	List().TrackClient(*idle, now);
	List().BanAddress(0x1234, now);

	// Within the ban time and the tracking time nothing but the idle client
	// goes.
	List().Process(now + 5000);
	EXPECT_EQ(1u, List().GetBanCount());
	EXPECT_TRUE(idle->IsMarkedDeleted());
	EXPECT_FALSE(queued->IsMarkedDeleted());
	EXPECT_FALSE(uploading->IsMarkedDeleted());
	EXPECT_EQ(2u, List().GetClientCount());

	// Later sweeps: the ban expired long ago, the tracking too.
	List().Process(now + 7200001);
	EXPECT_EQ(0u, List().GetBanCount());
	EXPECT_FALSE(List().IsTracked(0x7777));
	EXPECT_EQ(2u, List().GetClientCount());
}

// The first clean-up runs at the first Process whatever the tick counter
// shows (a freshly booted machine, the middle, just before the wrap); the
// next one waits its interval from there.
TEST_F(ClientListTest, FirstCleanUpRunsAtOnceWhateverTheTickShows)
{
	for (uint32_t start : {0u, 5u, 0x80000000u, 0xFFFFFFF0u}) {
		SCOPED_TRACE(start);
		CClientList list;
		CClientRef first(new CountedClient(0x1111));
		list.AddClient(first.Get());
		list.BanAddress(0x1234, start);
		list.Process(start);
		EXPECT_TRUE(first->IsMarkedDeleted());
		// The ban sweep ran too, and kept the fresh ban.
		EXPECT_EQ(1u, list.GetBanCount());

		CClientRef second(new CountedClient(0x2222));
		list.AddClient(second.Get());
		list.Process(start + 2040000);
		EXPECT_FALSE(second->IsMarkedDeleted());
		list.Process(start + 2040001);
		EXPECT_TRUE(second->IsMarkedDeleted());
		list.DeleteAll();
	}
}

TEST_F(ClientListTest, DeleteAllAndDestructorReleaseEveryClient)
{
	for (uint32_t code : {0u, 0u, 5u, 6u}) {
		AddListed(code); // held by the list only
	}
	CClientRef kept = AddListed(7);
	EXPECT_EQ(0, CountedClient::s_deleted);
	List().DeleteAll();
	EXPECT_EQ(0u, List().GetClientCount());
	EXPECT_EQ(4, CountedClient::s_deleted);
	EXPECT_TRUE(kept->IsMarkedDeleted());
	kept.Unlink();
	EXPECT_EQ(5, CountedClient::s_deleted);

	{
		CClientList other;
		other.AddClient(new CountedClient(8));
		other.AddClient(new CountedClient(0));
	}
	EXPECT_EQ(7, CountedClient::s_deleted);
}

TEST_F(ClientListTest, BlackBoxJudgesThroughTheList)
{
	CClientRef client = AddListed(0x00ABCDEF);
	client->SetUserName(wxT("eve"));
	CClientListBlackBoxClients clients;
	CCorruptionBlackBoxClients& view = clients;

	wxString full;
	wxString brief;
	EXPECT_FALSE(view.FindClient(0x0BADF00D, full, brief));
	ASSERT_TRUE(view.FindClient(0x00ABCDEF, full, brief));
	EXPECT_EQ(client->GetFullInfoText(), full);
	EXPECT_EQ(wxT("'eve' (Unknown Unknown )"), brief);

	view.TrackClient(0x00ABCDEF);
	EXPECT_TRUE(List().IsTracked(0x00ABCDEF));

	view.BanClient(0x00ABCDEF);
	EXPECT_TRUE(List().IsAddressBanned(0x00ABCDEF));
	EXPECT_EQ(US_BANNED, client->GetUploadState());
	EXPECT_EQ(DS_BANNED, client->GetDownloadState());
	// A banned source's disconnection asks for its deletion.
	EXPECT_TRUE(client->IsMarkedDeleted());
	EXPECT_EQ(0u, List().GetClientCount());

	view.BanAddress(0x0BADF00D);
	EXPECT_TRUE(List().IsAddressBanned(0x0BADF00D));
}

TEST(ClientListBlackBox, WithoutClientListDoesNothing)
{
	ASSERT_EQ(nullptr, g_app);
	CClientListBlackBoxClients clients;
	wxString full;
	wxString brief;
	EXPECT_FALSE(clients.FindClient(1, full, brief));
	clients.TrackClient(1);
	clients.BanClient(1);
	clients.BanAddress(1);
}

TEST(UploadQueue, SuspendAndResumeLogAndAffectNoClient)
{
	LogCapture log;
	CUploadQueue queue;
	const CMD4Digest hash = HashOf(0x42);
	EXPECT_EQ(0u, queue.SuspendFile(hash));
	EXPECT_TRUE(queue.IsSuspended(hash));
	EXPECT_TRUE(log.HasLine(wxT("Suspending upload of file: ") + hash.Encode()));
	queue.ResumeFile(hash);
	EXPECT_FALSE(queue.IsSuspended(hash));
	EXPECT_TRUE(log.HasLine(wxT("Resuming uploads of file: ") + hash.Encode()));
	// A file whose uploads end for good is not kept suspended.
	EXPECT_EQ(0u, queue.SuspendFile(hash, true));
	EXPECT_FALSE(queue.IsSuspended(hash));
}
