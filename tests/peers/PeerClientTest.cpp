/*
 * Exercises a peer client as the rest of the program holds it: counted references, dead-source
 * blocking, flags and texts, its place in the client list, and its ties to downloads, uploads and
 * the display. CountedClient counts deletions in the static s_deleted, so a test can tell a
 * released client from one that something still holds. Tests on PeerAppFixture get clients from
 * AddListed, which files them in List(), and a reference count of 1 after Destroy means only the
 * test's own CClientRef is left. Where a client gets a stack file as its download or upload file,
 * the test breaks that tie before it returns, through Destroy or by setting the file to nullptr.
 */
#include "peers/PeerFixture.h"

#include "base/Hash.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "app/Notify.h"
#include "net/Packet.h"
#include "support/LogCapture.h"
#include "support/NullGuiUpdates.h"

#include <gtest/gtest.h>

#include <thread>

using tolvo_test::CountedClient;
using tolvo_test::LogCapture;
using tolvo_test::MakeDestination;
using tolvo_test::PeerAppFixture;

namespace {

// Gives every byte the same value, so hashes of different fills differ throughout and equal fills
// compare equal.
CAICHHashValue HashOf(uint8_t fill)
{
	uint8_t bytes[CAICHHashValue::HashSize];
	for (uint8_t& b : bytes) {
		b = fill;
	}
	return CAICHHashValue(bytes);
}

} // namespace

// ---- references

TEST(ClientRef, LastHolderDeletesOnce)
{
	// The counter is static and outlives a test, so deletions from earlier tests would be counted
	// here without the reset.
	CountedClient::s_deleted = 0;
	// The plain pointer lets the test read the count without adding to it; it may be used only
	// while a reference below still holds the client.
	CPeerClient* raw = new CountedClient(7);
	{
		CClientRef first(raw);
		{
			CClientRef second(first);
			EXPECT_EQ(2, raw->GetReferenceCount());
			CClientRef third;
			third = second;
			CClientRef& alias = third;
			third = alias; // assigning to itself keeps the client
			EXPECT_EQ(3, raw->GetReferenceCount());
		}
		// second and third ended with the inner block, which takes the count from 3 to 1.
		EXPECT_EQ(1, raw->GetReferenceCount());
		EXPECT_EQ(0, CountedClient::s_deleted);

		CClientRef other(new CountedClient(8));
		// other was the only holder of client 8, so the assignment brings that count to zero while
		// raw gains a second holder.
		other = first; // the client other held goes
		EXPECT_EQ(1, CountedClient::s_deleted);
		EXPECT_EQ(2, raw->GetReferenceCount());
		other.Unlink();
		EXPECT_FALSE(other.IsLinked());
	}
	// Client 8 went at the assignment and raw when first left the block: two clients, two
	// deletions.
	EXPECT_EQ(2, CountedClient::s_deleted);
}

TEST(ClientRef, EcidsAreDistinctAndRising)
{
	CClientRef a(new CountedClient(1));
	CClientRef b(new CountedClient(2));
	// Zero is never handed out here, and the ids follow the order of construction, so a has to be
	// created before b.
	EXPECT_NE(0u, a->GetECID());
	EXPECT_LT(a->GetECID(), b->GetECID());
}

// ---- dead sources

TEST(DeadSourceRegistry, BlocksForItsTimeThenForgets)
{
	// The block time in milliseconds expected for each kind of registry: 45 minutes for one
	// download, 30 minutes for the global one.
	struct Case {
		bool perFile;
		uint32_t blockTime;
	};
	for (const Case& c : {Case{true, 2700000}, Case{false, 1800000}}) {
		SCOPED_TRACE(c.perFile ? "per download" : "global");
		CDeadSourceRegistry registry(c.perFile);
		CClientRef client(new CountedClient(0x11223344));
		CClientRef stranger(new CountedClient(0x55667788));
		// This is 4096 ms before the 32-bit tick count wraps, so the global block ends at tick
		// 1795904, a smaller number than start. Comparing the plain tick values would call the
		// entry expired at once; only the difference between them gives the right answer.
		const uint32_t start = 0xFFFFF000u; // the block time runs over the wrap
		registry.AddDeadSource(*client, start);
		// The last blocked millisecond; the block ends exactly at start plus the block time, as
		// the check further down shows.
		EXPECT_TRUE(registry.IsBlocked(*client, start + c.blockTime - 1));
		EXPECT_FALSE(registry.IsBlocked(*stranger, start + 1));
		// The count has to be read before the next query, which removes the entry.
		EXPECT_EQ(1u, registry.GetCount());
		// The expired entry goes with the test that finds it expired.
		EXPECT_FALSE(registry.IsBlocked(*client, start + c.blockTime));
		EXPECT_EQ(0u, registry.GetCount());
	}
}

TEST(DeadSourceRegistry, AddingAgainExtendsOneEntry)
{
	CDeadSourceRegistry registry(false);
	CClientRef client(new CountedClient(0x01020304));
	registry.AddDeadSource(*client, 1000);
	registry.AddDeadSource(*client, 500000);
	EXPECT_EQ(1u, registry.GetCount());
	// The first entry alone would have ended at 1801000. The second adding moved the end to
	// 2300000, so the client is still blocked here and free at that later tick.
	EXPECT_TRUE(registry.IsBlocked(*client, 1000 + 1800000));
	EXPECT_FALSE(registry.IsBlocked(*client, 500000 + 1800000));
}

TEST(DeadSourceRegistry, SourceWithoutDestinationIsNeverBlocked)
{
	CDeadSourceRegistry registry(true);
	// Code 0 stands for a client without a destination. Adding it files nothing, so the count
	// stays 0 and the query has nothing to find.
	CClientRef client(new CountedClient(0));
	registry.AddDeadSource(*client, 10);
	EXPECT_EQ(0u, registry.GetCount());
	EXPECT_FALSE(registry.IsBlocked(*client, 11));
}

TEST(DeadSourceRegistry, ExpiredEntriesPurgedHourlyOnAdding)
{
	CDeadSourceRegistry registry(false);
	CClientRef a(new CountedClient(1));
	CClientRef b(new CountedClient(2));
	CClientRef c(new CountedClient(3));
	const uint32_t start = static_cast<uint32_t>(GetMillisecondTicks());
	registry.AddDeadSource(*a, start);
	// a expired, but less than an hour passed since the last purge: kept.
	registry.AddDeadSource(*b, start + 3000000);
	// The entry of a ended at start + 1800000, yet adding b at start + 3000000 leaves it in place.
	// The count is used to see this because asking IsBlocked for a would itself remove the expired
	// entry.
	EXPECT_EQ(2u, registry.GetCount());
	// Past the hour: a's entry goes.
	registry.AddDeadSource(*c, start + 3600001);
	// Still two, but now b and c: one entry came and one went.
	EXPECT_EQ(2u, registry.GetCount());
	// The purge takes only what has expired; b is blocked until start + 4800000.
	EXPECT_TRUE(registry.IsBlocked(*b, start + 3600001));
}

// ---- flags and texts

TEST(PeerClient, ConnectOptionBits)
{
	// The option byte and whether a callback may be accepted, followed by what the client must
	// then report.
	struct Case {
		uint8_t options;
		bool callbackAllowed;
		bool supports, requests, requires, callback;
	};
	// Bit 0x01 is support, 0x02 requests, 0x04 requires and 0x08 the direct callback. The callback
	// bit counts only when the caller allows it, so 0x08 with false gives nothing, while 0x0F with
	// true gives all four.
	const Case cases[] = {
		{0x00, true, false, false, false, false},
		{0x01, true, true, false, false, false},
		{0x03, true, true, true, false, false},
		{0x07, true, true, true, true, false},
		{0x0F, true, true, true, true, true},
		{0x08, false, false, false, false, false},
		// Requests and requires without support: the flags are kept, the
		// capabilities are not.
		{0x06, true, false, false, false, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(static_cast<int>(c.options));
		CClientRef client(new CountedClient(1));
		// A new client has these flags clear, so without this the rows that expect false would
		// pass even if the second call never cleared a bit.
		client->ApplyConnectOptionBits(0xFF, true); // cleared again below
		client->ApplyConnectOptionBits(c.options, c.callbackAllowed);
		EXPECT_EQ(c.supports, client->SupportsCryptLayer());
		EXPECT_EQ(c.requests, client->RequestsCryptLayer());
		EXPECT_EQ(c.requires, client->RequiresCryptLayer());
		EXPECT_EQ(c.callback, client->HasFlag(PEER_DIRECT_CALLBACK));
	}
}

TEST(PeerClient, InfoTextsShowUnknownWithoutName)
{
	// The code appears in the text as lowercase hex without leading zeros, so 0x0000BEEF reads
	// "beef".
	CClientRef client(new CountedClient(0x0000BEEF));
	// A source nobody has talked to yet: no name, no software known.
	EXPECT_EQ(wxT("Client Unknown on Dest: beef using Unknown Unknown "), client->GetFullInfoText());
	EXPECT_EQ(wxT("'Unknown' (Unknown Unknown )"), client->GetShortInfoText());
	client->SetUserName(wxT("alice"));
	EXPECT_TRUE(client->GetFullInfoText().StartsWith(wxT("Client alice on Dest: beef using")));
	EXPECT_EQ(wxT("'alice' (Unknown Unknown )"), client->GetShortInfoText());
}

TEST(PeerClient, UserHashValidOnlyWhenNotZero)
{
	CClientRef client(new CountedClient(1));
	client->AssignUserHash(CMD4Digest());
	EXPECT_FALSE(client->HasValidHash());
	// Only the first byte is set and the other 15 are zero: a single nonzero byte is enough for a
	// valid hash.
	uint8_t bytes[16] = {1};
	client->AssignUserHash(CMD4Digest(bytes));
	EXPECT_TRUE(client->HasValidHash());
}

TEST(PeerClient, SendWithoutSocketLogsAndDeletesPacket)
{
	LogCapture log;
	CClientRef client(new CountedClient(1));
	// Either way the packet is gone afterwards (the leak checker sees it).
	EXPECT_FALSE(client->SendPacket(new CProtocolPacket(0x38, 4), true));
	EXPECT_FALSE(client->SendPacket(new CProtocolPacket(0x38, 0), false));
	EXPECT_TRUE(log.HasLine(wxT("CAUGHT DEAD SOCKET IN SENDPACKET()")));
}

TEST(PeerClient, RequestedAichHashIsReplacedAndCleared)
{
	CClientRef client(new CountedClient(1));
	// A null pointer means that no hash has been requested, which differs from holding a hash of
	// zeros.
	EXPECT_EQ(nullptr, client->GetRequestedFileAICHHash());
	const CAICHHashValue first = HashOf(1);
	client->SetRequestedFileAICHHash(&first);
	ASSERT_NE(nullptr, client->GetRequestedFileAICHHash());
	EXPECT_EQ(first, *client->GetRequestedFileAICHHash());
	// Its own hash again, then another one.
	client->SetRequestedFileAICHHash(client->GetRequestedFileAICHHash());
	// The pointer passed in was the client's own, so a setter that dropped the old value before
	// reading the new one would lose the hash here.
	EXPECT_EQ(first, *client->GetRequestedFileAICHHash());
	const CAICHHashValue second = HashOf(2);
	client->SetRequestedFileAICHHash(&second);
	EXPECT_EQ(second, *client->GetRequestedFileAICHHash());
	client->SetRequestedFileAICHHash(nullptr);
	EXPECT_EQ(nullptr, client->GetRequestedFileAICHHash());
}

TEST(PeerClient, StartDownloadRequestConnectsWithoutListenSocket)
{
	CClientRef client(new CountedClient(1));
	// Set beforehand so that the check below can see the request clear it; a cancel noted for an
	// earlier request must not carry over to this one.
	client->SetFlag(PEER_CANCEL_SENT, true);
	client->StartDownloadRequest();
	EXPECT_EQ(DS_CONNECTING, client->GetDownloadState());
	EXPECT_FALSE(client->HasFlag(PEER_CANCEL_SENT));
}

// ---- life cycle with the client list

class PeerClientLife : public PeerAppFixture {};

TEST_F(PeerClientLife, DestroyUnlistsAndLastReferenceDeletes)
{
	CClientRef client = AddListed(0xABCD0001);
	ASSERT_EQ(1, client->GetListState());
	ASSERT_EQ(client.Get(), List().FindByDestCode(0xABCD0001));

	client->Destroy();
	EXPECT_TRUE(client->IsMarkedDeleted());
	EXPECT_EQ(nullptr, List().FindByDestCode(0xABCD0001));
	EXPECT_EQ(0u, List().GetClientCount());
	// The list has dropped its reference, and what remains is the test's own. It keeps the object
	// valid for the calls below although the client is already marked deleted.
	EXPECT_EQ(1, client->GetReferenceCount());
	// A second destroy does nothing; Disconnected only logs.
	client->Destroy();
	EXPECT_FALSE(client->Disconnected(wxT("again")));
	EXPECT_EQ(0, CountedClient::s_deleted);
	// The object goes here and not in Destroy, which only cuts the client's ties.
	client.Unlink();
	EXPECT_EQ(1, CountedClient::s_deleted);
}

// A destroyed client leaves the upload clients of the file it asked for, so
// the file's set does not keep it alive.
TEST_F(PeerClientLife, DestroyLeavesTheUploadClientsOfItsFile)
{
	// Declared outside the block so that the file outlives the client's last local reference. Only
	// then can the check at the end tell whether the file's set still held it.
	CKnownFile file;
	{
		CClientRef client = AddListed(0xABCD0002);
		// The tie runs both ways: the client points at the file, and the file's set holds a
		// counted reference to the client. Destroy has to undo both.
		client->SetUploadFile(&file);
		file.AddUploadingClient(client);
		ASSERT_EQ(1u, file.GetUploadingClients().size());
		client->Destroy();
		EXPECT_TRUE(file.GetUploadingClients().empty());
		EXPECT_EQ(nullptr, client->GetUploadFile());
	}
	EXPECT_EQ(1, CountedClient::s_deleted);
}

TEST_F(PeerClientLife, DestroyOffTheMainThreadLeavesTheWorkToIt)
{
	CClientRef client = AddListed(0xABCD0002);
	std::thread worker([&client] { client->Destroy(); });
	// Joining first makes sure that Destroy has returned on the worker, so the checks below see
	// its final effect and don't race with it.
	worker.join();
	// Nothing was done on the worker: the client is still listed.
	EXPECT_FALSE(client->IsMarkedDeleted());
	EXPECT_EQ(client.Get(), List().FindByDestCode(0xABCD0002));
	// The main thread does it.
	VeskNotify::ProcessPendingNotifications();
	// The queued notification ran Destroy again on this thread, where it does the real work.
	EXPECT_TRUE(client->IsMarkedDeleted());
	EXPECT_EQ(nullptr, List().FindByDestCode(0xABCD0002));
}

TEST_F(PeerClientLife, DisconnectDecidesDeletionAndDeadSources)
{
	// The states before the disconnect, whether Disconnected reports the client as deleted, and
	// whether it is then blocked as a dead source.
	struct Case {
		uint8_t download;
		uint8_t upload;
		bool deleted;
		bool dead;
	};
	// A client that waits in a download state or on our upload queue is kept. One with nothing
	// going on is deleted but not called dead. A failed attempt makes it both, even when the other
	// side would have kept it: connecting for a download while on the upload queue, or connecting
	// for an upload while on the remote queue.
	const Case cases[] = {
		{DS_NONE, US_NONE, true, false},
		{DS_ONQUEUE, US_NONE, false, false},
		{DS_NONEEDEDPARTS, US_NONE, false, false},
		{DS_TOOMANYCONNS, US_NONE, false, false},
		{DS_CANNOTCONNECT, US_NONE, false, false},
		{DS_NONE, US_ONUPLOADQUEUE, false, false},
		{DS_DOWNLOADING, US_NONE, false, false}, // becomes on queue
		{DS_CONNECTING, US_ONUPLOADQUEUE, true, true},
		{DS_BANNED, US_NONE, true, true},
		{DS_ERROR, US_NONE, true, true},
		{DS_ONQUEUE, US_CONNECTING, true, true},
		{DS_ASKING, US_NONE, true, true},
	};
	// Each row gets a code of its own, because a dead source noted for one row stays in the list's
	// registry and would also block a later client with the same code.
	uint32_t code = 0x1000;
	for (const Case& c : cases) {
		SCOPED_TRACE(::testing::Message() << "D:" << int(c.download) << " U:" << int(c.upload));
		CClientRef client = AddListed(++code);
		client->ChangeDownloadState(c.download);
		client->SetUploadState(c.upload);
		EXPECT_EQ(c.deleted, client->Disconnected(wxT("test")));
		// The reference in client keeps the object usable here even in the rows where it was
		// deleted from the list.
		EXPECT_EQ(c.dead, List().GetDeadSourceRegistry().IsBlocked(*client));
		// The fall back to the queue is what keeps this client, as in the plain DS_ONQUEUE row.
		if (c.download == DS_DOWNLOADING) {
			EXPECT_EQ(DS_ONQUEUE, client->GetDownloadState());
		}
	}
}

TEST_F(PeerClientLife, BanAggressiveClientBansItsCode)
{
	CClientRef client = AddListed(0x00C0FFEE);
	client->SetUserName(wxT("mallory"));
	client->BanAggressiveClient();
	EXPECT_EQ(US_BANNED, client->GetUploadState());
	// The ban and the tracking are looked up by destination code alone, without the client object.
	EXPECT_TRUE(List().IsAddressBanned(0x00C0FFEE));
	EXPECT_TRUE(List().IsTracked(0x00C0FFEE));
}

TEST_F(PeerClientLife, AssignUserHashRefilesListedClient)
{
	CClientRef client = AddListed(0x2000);
	uint8_t first[16] = {1};
	uint8_t second[16] = {2};
	client->AssignUserHash(CMD4Digest(first));
	EXPECT_EQ(1u, List().GetClientsByUserHash(CMD4Digest(first)).size());
	// The list finds clients by hash, so a new hash has to move the entry: staying under the first
	// would leave the client reachable by a hash it no longer has.
	client->AssignUserHash(CMD4Digest(second));
	EXPECT_TRUE(List().GetClientsByUserHash(CMD4Digest(first)).empty());
	EXPECT_EQ(1u, List().GetClientsByUserHash(CMD4Digest(second)).size());
	// Only the filing by hash changes; the client is neither added twice nor dropped from the
	// list.
	EXPECT_EQ(1u, List().GetClientCount());
	EXPECT_EQ(1, client->GetListState());
}

// ---- downloads (the download's source lists are another engineer's code:
// these tests check what the client asks of them)

class PeerClientDownloads : public PeerAppFixture {};

TEST_F(PeerClientDownloads, AichRequestToAClientThatCannotBeReachedFailsAtOnce)
{
	CPartFile file;
	CClientRef client = AddListed(0x3000);
	const CAICHHashValue announced = HashOf(8);
	// Set so that there is a hash for the failed request to clear.
	client->SetRequestedFileAICHHash(&announced);
	// The request waits for a stream that cannot be opened here: the client
	// is given up, and with it the request, whose record lets go of it.
	client->AskForAICHRecovery(&file, 3);
	EXPECT_FALSE(client->IsAICHRequested());
	EXPECT_FALSE(CSHAHashSet::IsRequestPending(&file, 3));
	EXPECT_FALSE(CSHAHashSet::GetPendingRequest(client.Get()).client);
	EXPECT_EQ(nullptr, client->GetRequestedFileAICHHash());
	// Neither the list nor the request record holds the client any more, only the test does.
	EXPECT_EQ(1, client->GetReferenceCount());
}

TEST_F(PeerClientDownloads, DisconnectFailsPendingAichRequest)
{
	CPartFile file;
	CClientRef client = AddListed(0x3001);
	const CAICHHashValue announced = HashOf(9);
	client->SetRequestedFileAICHHash(&announced);
	client->AskForAICHRecovery(&file, 0);
	client->ChangeDownloadState(DS_ONQUEUE);
	EXPECT_FALSE(client->Disconnected(wxT("gone")));
	EXPECT_FALSE(client->IsAICHRequested());
	EXPECT_FALSE(CSHAHashSet::IsRequestPending(&file, 0));
	EXPECT_EQ(nullptr, client->GetRequestedFileAICHHash());
}

TEST_F(PeerClientDownloads, OtherRequestedFilesAreKnownOnce)
{
	CPartFile main;
	CPartFile other;
	// The second argument becomes the client's request file, which is kept apart from the set of
	// other requested files.
	CClientRef client(new CountedClient(0x4000, &main));
	EXPECT_EQ(&main, client->GetRequestFile());
	EXPECT_TRUE(client->AddRequestForOtherFile(&other));
	// False says the file was already in the set, which still has it once.
	EXPECT_FALSE(client->AddRequestForOtherFile(&other));
	EXPECT_EQ(1u, client->GetOtherRequestedFiles().count(&other));
	client->RemoveFromA4AFSources(&other);
	EXPECT_TRUE(client->GetOtherRequestedFiles().empty());
	client->ChangeRequestFile(nullptr);
}

TEST_F(PeerClientDownloads, ChangeRequestFileResetsPartMap)
{
	CPartFile first;
	CPartFile second;
	CClientRef client(new CountedClient(0x4001, &first));
	// A part map describes the parts of one file. Kept across the change, these three parts of
	// first would be read as parts of second.
	CBitArray parts(3);
	parts.Set(1);
	client->SetPartStatus(parts);
	client->ChangeRequestFile(&second);
	EXPECT_EQ(&second, client->GetRequestFile());
	// The map is emptied to size 0, not just cleared to three unset parts, so it reads as unknown.
	EXPECT_EQ(0u, client->GetPartStatus().GetSize());
	client->ChangeRequestFile(nullptr);
	EXPECT_EQ(nullptr, client->GetRequestFile());
}

TEST_F(PeerClientDownloads, NoMoveWhileDownloadingOrWithoutCandidates)
{
	CPartFile main;
	CPartFile other;
	CClientRef client(new CountedClient(0x4002, &main));
	// No other requested file.
	EXPECT_FALSE(client->MoveToOtherRequestedFile(false, false, false, nullptr));
	// With a candidate in place, the refusal below can come only from the downloading state.
	client->AddRequestForOtherFile(&other);
	client->ChangeDownloadState(DS_DOWNLOADING);
	EXPECT_FALSE(client->MoveToOtherRequestedFile(true, true, false, &other));
	EXPECT_EQ(&main, client->GetRequestFile());
	client->ChangeDownloadState(DS_NONE);
	client->RemoveFromA4AFSources(&other);
	client->ChangeRequestFile(nullptr);
}

// Needs the download's source set (InsertSource/EraseSource).
TEST_F(PeerClientDownloads, MoveSwapsToPreferredDownload)
{
	CPartFile main;
	CPartFile other;
	CClientRef client(new CountedClient(0x4003, &main));
	// The client has to be a real source of main first, so that the move has something to take out
	// of its source list.
	ASSERT_TRUE(main.InsertSource(client));
	client->AddRequestForOtherFile(&other);
	client->ChangeDownloadState(DS_ONQUEUE);

	ASSERT_TRUE(client->MoveToOtherRequestedFile(false, false, false, &other));
	EXPECT_EQ(&other, client->GetRequestFile());
	// The place on the remote queue belonged to main; for the new download the client starts
	// without a state.
	EXPECT_EQ(DS_NONE, client->GetDownloadState());
	// The move changes both source lists together with the request file, so the client is a source
	// of exactly one of the two downloads.
	EXPECT_EQ(1u, other.GetSourceList().count(client));
	EXPECT_EQ(0u, main.GetSourceList().count(client));
	// The old download became an other requested file, not at once a swap
	// candidate again.
	EXPECT_EQ(1u, client->GetOtherRequestedFiles().count(&main));
	EXPECT_EQ(0u, client->GetOtherRequestedFiles().count(&other));
	// main is the only candidate now and was left a moment ago, so the client stays with other
	// instead of swapping back and forth.
	EXPECT_FALSE(client->MoveToOtherRequestedFile(false, false, false, nullptr));

	client->Destroy();
	EXPECT_EQ(nullptr, client->GetRequestFile());
	EXPECT_TRUE(client->GetOtherRequestedFiles().empty());
	EXPECT_EQ(0u, other.GetSourceList().count(client));
}

TEST_F(PeerClientDownloads, DestroyLeavesDownloadsTheQueueDoesNotHold)
{
	// The queue exists but neither file is added to it. Destroy therefore has to reach them
	// through the client's own request file and set of other files, not by searching the queue.
	m_app->downloadQueue = new CDownloadQueue();
	CPartFile unqueued;
	CPartFile other;
	CClientRef client = AddListed(0x4004);
	client->ChangeRequestFile(&unqueued);
	ASSERT_TRUE(unqueued.InsertSource(client));
	client->AddRequestForOtherFile(&other);

	client->Destroy();
	EXPECT_EQ(nullptr, client->GetRequestFile());
	EXPECT_TRUE(client->GetOtherRequestedFiles().empty());
	EXPECT_EQ(0u, unqueued.GetSourceList().count(client));
	// A source list that still held the client would show up here as a second reference.
	EXPECT_EQ(1, client->GetReferenceCount());
}

// ---- what the client lists hear of a client

namespace {

// Counts the row refreshes for the source list and for the peer list, whatever row they name;
// other updates keep the behaviour of the base class.
class DisplayRecorder : public tolvo_test::NullGuiUpdates {
public:
	void RefreshDownloadSourceRows(uint32_t, SourceItemType) override { ++sources; }
	void RefreshSharedPeerRows(uint32_t, SourceItemType) override { ++peers; }
	int sources = 0;
	int peers = 0;
};

} // namespace

// A client's display update reaches the source list only while one of its
// downloads is shown there, and the peer list only while its upload file is.
TEST_F(PeerClientDownloads, DisplayUpdatesReachOnlyTheListsThatShowTheClientsFiles)
{
	CPartFile main;
	CPartFile other;
	CKnownFile shared;
	CClientRef client(new CountedClient(0x4100, &main));
	client->SetUploadFile(&shared);
	DisplayRecorder gui;
	VeskNotify::SetGuiUpdates(&gui);
	// A change of the download state updates the client's display.
	bool queued = false;
	// Switches between two states so that each call is a real change of state and leads to one
	// display update.
	auto update = [&] {
		queued = !queued;
		client->ChangeDownloadState(queued ? DS_ONQUEUE : DS_NONE);
	};
	// Neither main nor shared is shown yet, so this update reaches no list.
	update();
	EXPECT_EQ(0, gui.sources);
	EXPECT_EQ(0, gui.peers);
	main.SetSourcesShown(true);
	update();
	EXPECT_EQ(1, gui.sources);
	EXPECT_EQ(0, gui.peers);
	main.SetSourcesShown(false);
	ASSERT_TRUE(client->AddRequestForOtherFile(&other));
	other.SetSourcesShown(true);
	shared.SetPeersShown(true);
	// The counters add up over the calls: main is hidden again, so the second source refresh comes
	// through other, and the first peer refresh comes through shared.
	update();
	EXPECT_EQ(2, gui.sources) << "an other requested file that is shown counts";
	EXPECT_EQ(1, gui.peers);
	// gui is a local that is destroyed before client, so it has to be unregistered while it still
	// exists; a later update would otherwise go through a dangling pointer.
	VeskNotify::SetGuiUpdates(nullptr);
	client->ChangeDownloadState(DS_NONE);
	client->SetUploadFile(nullptr);
	client->RemoveFromA4AFSources(&other);
	client->ChangeRequestFile(nullptr);
}

TEST_F(PeerClientDownloads, RemoteCompletePartsAndTheCurrentDownloadPart)
{
	CPartFile main;
	CClientRef client(new CountedClient(0x4101, &main));
	// Without a part map the count is 0.
	EXPECT_EQ(0u, client->CountRemoteCompleteParts());
	CBitArray parts(5);
	parts.Set(0);
	parts.Set(3);
	parts.Set(4);
	client->SetPartStatus(parts);
	// Parts 0, 3 and 4 of the five are set.
	EXPECT_EQ(3u, client->CountRemoteCompleteParts());
	// No pending block request.
	EXPECT_EQ(0xFFFF, client->GetCurrentDownloadPart());
	client->ChangeRequestFile(nullptr);
}

TEST(ClientRef, AssignTakesTheNewClientBeforeReleasingTheOld)
{
	CountedClient::s_deleted = 0;
	CPeerClient* first = new CountedClient(9);
	CPeerClient* second = new CountedClient(10);
	// Holds second through the whole test, so that its count can still be read after ref has let
	// go of it.
	CClientRef keep(second);
	{
		CClientRef ref(first);
		// ref is the only holder of first. Releasing before taking would bring the count to zero
		// and delete the client that is about to be assigned.
		ref.Assign(first); // the same client again keeps it
		EXPECT_EQ(1, first->GetReferenceCount());
		EXPECT_EQ(0, CountedClient::s_deleted);
		ref.Assign(second);
		EXPECT_EQ(1, CountedClient::s_deleted) << "the old client went with its last reference";
		// One reference is keep's and the other ref's; assigning nullptr below gives back only the
		// latter.
		EXPECT_EQ(2, second->GetReferenceCount());
		ref.Assign(nullptr);
		EXPECT_FALSE(ref.IsLinked());
		EXPECT_EQ(1, second->GetReferenceCount());
	}
	// Still one: keep is alive at this point, so second has not been deleted.
	EXPECT_EQ(1, CountedClient::s_deleted);
}
