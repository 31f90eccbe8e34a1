// A user who comes back from a new destination while its old stream is
// still connected, against a whole headless node on the SAM bridge
// emulator: the hello from the new destination is answered and the user
// becomes a client of its own, but nothing tied to the user hash (credits,
// waiting time, the friend record, a place in the upload queue) goes to it
// before it passes the secure identification at its new destination; once
// it passes, it has all of them and the old stream nothing.
#include "app/App.h"
#include "base/Logger.h"
#include "files/KnownFile.h"
#include "files/SharedFileList.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/FriendList.h"
#include "peers/NodeSessionFixture.h"
#include "peers/PeerClient.h"
#include "peers/PlayedIdentPeer.h"
#include "peers/UploadQueue.h"
#include "peers/UploadQueueTestAccess.h"
#include "support/FileContents.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace tolvo_test;

constexpr uint64_t CREDITED = 8 * 1048576; // ratio sqrt(8 + 2) = 3.16

class ReturningUserSession : public NodeSessionFixture {
protected:
	void SetUp() override
	{
		ASSERT_NO_FATAL_FAILURE(LoadPairs(4u));
		ASSERT_NO_FATAL_FAILURE(StartBridge());
		const std::string shared = m_dir.File("shared");
		::mkdir(shared.c_str(), 0700);
		WriteFileBytes(shared + "/offered.bin", std::string(300000, 'o'));
		WriteFileBytes(Config() + "/shareddir.dat", shared + "\n");
		ASSERT_NO_FATAL_FAILURE(StartNode({LOGCAT_ED2K_CLIENT}));
		ASSERT_TRUE(Pump([&] { return m_app->sharedFiles->GetCount() == 1; }));
		std::vector<CKnownFile*> files;
		m_app->sharedFiles->CopyFileList(files);
		ASSERT_EQ(1u, files.size());
		m_fileHash = files.front()->GetFileHash();
		TakeNodeStream();
		// Less than a second after the last slot tick: whoever asks waits.
		CUploadQueue::SetClock([] { return 500u; });
		CUploadQueueTestAccess::SetLastSlotTick(*m_app->uploadQueue, 0);
	}

	void TearDown() override
	{
		CUploadQueue::SetClock(nullptr);
		m_streams.clear();
		m_sessions.clear();
		NodeSessionFixture::TearDown();
	}

	// A stream to the node from a destination of its own.
	RawSamConnection* NewDestination(const std::string& id)
	{
		std::unique_ptr<RawSamConnection> session = Connection();
		std::string reply;
		EXPECT_TRUE(session->Request("SESSION CREATE STYLE=STREAM DESTINATION=TRANSIENT ID=" + id, reply, WAIT_MS));
		EXPECT_EQ(0u, reply.find("SESSION STATUS RESULT=OK")) << reply;
		m_sessions.push_back(std::move(session));
		m_streams.push_back(OpenStream(id));
		return m_streams.back().get();
	}

	std::string StartUpload() const
	{
		return Frame(0x02, 0x37, std::string(reinterpret_cast<const char*>(m_fileHash.GetHash()), 16));
	}

	bool LogShows(const wxString& text)
	{
		return Pump([&] { return m_log.HasLine(text); });
	}

	CMD4Digest m_fileHash;
	std::vector<std::unique_ptr<RawSamConnection>> m_sessions;
	std::vector<std::unique_ptr<RawSamConnection>> m_streams;
};

TEST_F(ReturningUserSession, AnsweredAtOnceButHoldsTheUserHashOnlyOnceIdentifiedThere)
{
	CUploadQueue& queue = *m_app->uploadQueue;
	CClientCreditsList& credits = *m_app->clientCredits;
	ASSERT_TRUE(credits.HasOwnKey());
	struct Case {
		const char* what;
		uint8_t seed;
		bool storedKey;		   // the user identified here before
		uint64_t downloadedAfter;  // the record once the new destination passed
	};
	const Case cases[] = {
		// The first key a record takes drops what was credited to the bare
		// hash; a record that knows the user's key keeps it.
		{"record without key", 0x91, false, 1},
		{"record with the user's key", 0x92, true, CREDITED},
	};
	int round = 0;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		m_log.Clear();
		const std::string id = std::to_string(round++);
		const std::string hash = FamilyHash(c.seed);
		const CMD4Digest userHash(reinterpret_cast<const uint8_t*>(hash.data()));
		TempDir keys;
		PlayedPeer user(keys.Path());
		CClientCredits* record = credits.GetCredit(userHash);
		if (c.storedKey) {
			record->SetIdentKey(user.Keys().GetOwnPublicKey(), user.Keys().GetOwnPublicKeyLength());
			record->Verified(0x1234);
			record->InitializeIdent();
		}
		record->AddDownloaded(CREDITED);
		// The friend was added at a destination it no longer uses.
		CFriend* pal = m_app->friendList->AddFriend(userHash, CI2PAddress(Wide(m_pairs[3].pub)), wxT("pal"));
		ASSERT_NE(nullptr, pal);

		// The old stream: the user's node before it moved, without
		// identification. It waits in the upload queue.
		RawSamConnection* old = NewDestination("old" + id);
		ASSERT_TRUE(Send(*old, HelloFrame(HelloBody(hash, 5, IdentHelloTags("user", 0)))));
		NodeFrame frame;
		ASSERT_TRUE(ReadUntil(*old, 0x30, frame));
		CPeerClient* owner = ListedPeer(hash);
		ASSERT_NE(nullptr, owner);
		EXPECT_EQ(owner, pal->GetLinkedClient().Get());
		ASSERT_TRUE(Send(*old, StartUpload()));
		ASSERT_TRUE(ReadUntil(*old, 0x47, frame));
		ASSERT_TRUE(queue.IsWaiting(owner));
		const float ownerRatio = owner->GetCreditRatio();
		EXPECT_NEAR(c.storedKey ? 1.0f : 3.16f, ownerRatio, 0.01f);
		const uint32_t ownerWait = owner->GetWaitStartTime(500);

		// The user comes back from a new destination while the old stream
		// is still up: answered, with the warning, as a client of its own.
		RawSamConnection* back = NewDestination("back" + id);
		ASSERT_TRUE(Send(*back, HelloFrame(HelloBody(hash, 5, IdentHelloTags("user", 1)))));
		ASSERT_TRUE(ReadUntil(*back, 0x30, frame));
		ASSERT_TRUE(ReadUntil(*back, OP_SECIDENTSTATE, frame));
		ASSERT_EQ(5u, frame.payload.size());
		EXPECT_EQ(c.storedKey ? 1 : 2, frame.payload[0]);
		user.Node().challengeFrom = GetU32(frame.payload, 1);
		EXPECT_TRUE(m_log.HasLine(wxT("WARNING! Found matching client, to a currently connected client: ")))
			<< m_log.GetText();
		const std::vector<CClientRef> listed = Clients().GetClientsByUserHash(userHash);
		ASSERT_EQ(2u, listed.size());
		CPeerClient* newcomer = listed[0].Get() == owner ? listed[1].Get() : listed[0].Get();
		ASSERT_NE(owner, newcomer);
		EXPECT_FALSE(IsSameDestination(owner->GetTCPDestination(), newcomer->GetTCPDestination()));
		EXPECT_TRUE(owner->IsConnected());
		EXPECT_TRUE(newcomer->IsConnected());

		// Before it is identified: no credit, no wait of the record, the
		// friend record stays with the old client, and no queue place (the
		// old client keeps its own).
		EXPECT_TRUE(newcomer->IsHashUnproven());
		EXPECT_FLOAT_EQ(1.0f, newcomer->GetCreditRatio());
		EXPECT_EQ(nullptr, newcomer->GetFriend());
		EXPECT_EQ(owner, pal->GetLinkedClient().Get());
		ASSERT_TRUE(Send(*back, StartUpload()));
		EXPECT_TRUE(LogShows(wxT("Not queueing 'user' before its user hash, held at another destination, is proven")));
		EXPECT_FALSE(queue.IsWaiting(newcomer));
		EXPECT_TRUE(queue.IsWaiting(owner));
		EXPECT_EQ(0u, newcomer->GetScore(500));
		EXPECT_EQ(0u, newcomer->GetWaitStartTime(500));
		EXPECT_EQ(ownerWait, owner->GetWaitStartTime(500));
		EXPECT_FLOAT_EQ(ownerRatio, owner->GetCreditRatio());
		EXPECT_EQ(CREDITED, record->GetDownloadedTotal());

		// It identifies itself at the new destination.
		user.Node().SetIdentKey(credits.GetOwnPublicKey(), credits.GetOwnPublicKeyLength());
		ASSERT_TRUE(Send(*back, (c.storedKey ? std::string() : user.KeyPacket()) + user.SignaturePacket(0, 0)));
		ASSERT_TRUE(LogShows(wxT("'user' has passed the secure identification, V2 State: 0"))) << m_log.GetText();

		// Now the hash is its own: credits, the friend record (moved to the
		// new destination), and a place in the queue that pushes out the
		// old client, which now counts as a bad guy.
		EXPECT_TRUE(newcomer->IsIdentVerified());
		EXPECT_FALSE(newcomer->IsHashUnproven());
		EXPECT_TRUE(owner->IsIdentBadGuy());
		EXPECT_EQ(c.downloadedAfter, record->GetDownloadedTotal());
		EXPECT_NEAR(c.storedKey ? 3.16f : 1.0f, newcomer->GetCreditRatio(), 0.01f);
		EXPECT_EQ(pal, newcomer->GetFriend());
		EXPECT_EQ(newcomer, pal->GetLinkedClient().Get());
		EXPECT_TRUE(newcomer->IsFriend());
		EXPECT_TRUE(pal->GetDestination().IsSameDestinationAs(newcomer->GetTCPDestination()));
		ASSERT_TRUE(Send(*back, StartUpload()));
		ASSERT_TRUE(ReadUntil(*back, 0x47, frame));
		EXPECT_TRUE(queue.IsWaiting(newcomer));
		EXPECT_FALSE(queue.IsWaiting(owner));
		EXPECT_EQ(0u, owner->GetScore(500));
		EXPECT_NE(0u, newcomer->GetWaitStartTime(500));

		m_app->friendList->RemoveFriend(pal);
	}
}

} // namespace
