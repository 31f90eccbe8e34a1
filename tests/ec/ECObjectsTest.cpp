// The peer clients and servers of the full update on a started node (no
// network): one tree per client through its cache, ids that never name a
// file too, and only what changed on the next poll.

#include "support/StandInSocket.h"
#include "app/App.h"
#include "ec/ECRequests.h"
#include "ec/ECSocket.h"
#include "ec/ExternalConn.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "kademlia/Indexed.h"
#include "kademlia/KadPreferences.h"
#include "kademlia/Kademlia.h"
#include "peers/ClientList.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"
#include "support/HeadlessApp.h"
#include "support/PartFileTestAccess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/socket.h>

#include <ctime>
#include <memory>
#include <set>
#include <string>

namespace {

// Fills the first 384 bytes from the seed and leaves the rest zero. Each byte is seed + 3i + 1 cut
// to eight bits, so seed 7 gives 8, 11, 14 and so on. The same seed gives the same address again,
// and different seeds differ from the first byte on.
CI2PAddress MakeDestination(uint8_t seed)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	for (size_t i = 0; i < 384; ++i) {
		raw[i] = uint8_t(seed + i * 3 + 1);
	}
	CI2PAddress destination;
	destination.SetRawDestination(raw);
	return destination;
}

// Finds the direct child that groups the objects of one kind. A name alone is not enough, so the
// custom type is asked for too; of several matches the last one wins. Null means there is none.
// The pointer leads into the reply, so the reply must outlive it.
const CECDataTag* Container(const CECMessage& reply, uint16_t name)
{
	const CECDataTag* found = nullptr;
	for (const CECDataTag& tag : reply.GetChildren()) {
		if (tag.GetName() == name && tag.GetType() == EC_TAGTYPE_CUSTOM) {
			found = &tag;
		}
	}
	return found;
}

// All polls here go through one connection and depend on their order: each answer moves on what
// the connection remembers as sent, and the next one is measured against that.
TEST(ECObjects, ClientsOfTheFullUpdateThroughTheirCaches)
{
	tolvo_test::TempDir dir;
	tolvo_test::WriteNodeConfig(dir.File("cfg"), 1);
	tolvo_test::HeadlessApp node;
	ASSERT_TRUE(node.Start(dir.File("cfg")));
	CdarnoApp& app = node.App();
	// Gives the node a file with an id of its own, to be compared with the client's id further
	// down.
	ASSERT_TRUE(app.downloadQueue->AddLinkFromText(
		wxT("ed2k://|file|one.bin|5000000|000102030405060708090A0B0C0D0E0F|/")));
	const CI2PAddress destination = MakeDestination(7);
	CPeerClient* client = new CPeerClient(destination, CI2PAddress(), nullptr, 0);
	client->SetUserName(wxT("peer one"));
	app.clientList->AddClient(client);

	wxString message;
	ExternalConn server(wxString(), 0, message);
	CECServerSocket connection(server, StandInSocket(), 1, 0);
	const CECMessage request(ECOP_GET_UPDATE, ECDL_INCREMENTAL);

	std::unique_ptr<CECMessage> first = ProcessRequest2(connection, &request);
	ASSERT_EQ(ECOP_SHARED_FILES, first->GetOpCode());
	const CECDataTag* clients = Container(*first, ECT_CLIENT);
	ASSERT_NE(nullptr, clients);
	ASSERT_EQ(1u, clients->GetChildCount());
	// A reference into the first answer. It is read again after later polls, so that answer is
	// kept until the end of the test.
	const CECDataTag& tree = clients->GetFirstTagSafe();
	EXPECT_EQ(client->GetECID(), tree.GetInt());
	EXPECT_EQ(wxString(wxT("peer one")), tree.GetTagByNameSafe(ECT_CLIENT_NAME).GetStringData());
	EXPECT_EQ(destination.hashCode(), tree.GetTagByNameSafe(ECT_CLIENT_DEST).GetI2PDest().hashCode());
	EXPECT_EQ(wxString(wxT("Unknown")), tree.GetTagByNameSafe(ECT_CLIENT_SERVER_NAME).GetStringData());
	EXPECT_NE(nullptr, tree.GetTagByName(ECT_CLIENT_VERSION));
	// Files and clients draw their ids from one counter.
	std::set<uint64_t> ids = {tree.GetInt()};
	for (const CECDataTag& tag : first->GetChildren()) {
		if (tag.GetName() == ECT_DOWNLOAD || tag.GetName() == ECT_SHAREDFILE) {
			// The insert fails for an id already in the set, which starts with the client's, so a
			// file sharing an id with the client or with another file is reported here.
			EXPECT_TRUE(ids.insert(tag.GetInt()).second) << tag.GetInt();
		}
	}
	// The client's id and the one download's.
	EXPECT_EQ(2u, ids.size());
	ASSERT_NE(nullptr, Container(*first, ECT_SERVER));
	// No friend was added, yet the container has to be in the answer.
	ASSERT_NE(nullptr, Container(*first, ECT_FRIEND));

	// Unchanged: the id alone; a new name: the name alone.
	std::unique_ptr<CECMessage> second = ProcessRequest2(connection, &request);
	EXPECT_EQ(0u, Container(*second, ECT_CLIENT)->GetFirstTagSafe().GetChildCount());
	client->SetUserName(wxT("peer renamed"));
	std::unique_ptr<CECMessage> third = ProcessRequest2(connection, &request);
	const CECDataTag& changed = Container(*third, ECT_CLIENT)->GetFirstTagSafe();
	ASSERT_EQ(1u, changed.GetChildCount());
	EXPECT_EQ(wxString(wxT("peer renamed")), changed.GetTagByNameSafe(ECT_CLIENT_NAME).GetStringData());
	// The answer that holds only differences must also turn into a frame.
	EXPECT_FALSE(CECSocket::EncodeFrame(*third, 0).empty());

	// In a slot, the client's tree carries the rate it is served at.
	EXPECT_EQ(0u, tree.GetTagByNameSafe(ECT_CLIENT_UP_SPEED).GetInt());
	uint32_t now = 1000;
	// The lambda reads the local variable, so assigning to now moves the queue's clock without
	// waiting.
	CUploadQueue::SetClock([&now] { return now; });
	client->SetUploadStartTime(now);
	client->SetUploadState(US_UPLOADING);
	client->UpdateUploadRate(0);
	now = 5000;
	// The update at 1000 is the starting point. 20000 bytes over the 4000 milliseconds up to 5000
	// make 5000 bytes a second.
	client->UpdateUploadRate(20000);
	ASSERT_EQ(5000u, client->GetUploadRate());
	std::unique_ptr<CECMessage> fourth = ProcessRequest2(connection, &request);
	// The clock refers to a local of this test, so it is taken away as soon as the poll that needs
	// it is done.
	CUploadQueue::SetClock(nullptr);
	EXPECT_EQ(5000u, Container(*fourth, ECT_CLIENT)->GetFirstTagSafe().GetTagByNameSafe(ECT_CLIENT_UP_SPEED).GetInt());
	// Out of the uploading state again, so that the request for uploads below finds no client
	// being served.
	client->SetUploadState(US_NONE);

	// Nobody is being served.
	const CECMessage uploads(ECOP_GET_UPLOADS);
	std::unique_ptr<CECMessage> answer = ProcessRequest2(connection, &uploads);
	EXPECT_EQ(ECOP_UPLOAD_QUEUE, answer->GetOpCode());
	EXPECT_EQ(0u, answer->GetChildCount());
}

// A connection whose answer was refused by its socket.
class RefusingConnection : public CECServerSocket {
public:
	using CECServerSocket::CECServerSocket;
	// Lets a test report a refused answer at a moment it chooses, with no socket having to fail.
	void AnswerRefused() { OnReplyRefused(); }
};

// The first download tag of the answer, or null. It points into the reply and is valid only as
// long as that is.
const CECDataTag* DownloadIn(const CECMessage& reply)
{
	for (const CECDataTag& tag : reply.GetChildren()) {
		if (tag.GetName() == ECT_DOWNLOAD) {
			return &tag;
		}
	}
	return nullptr;
}

// An answer the socket could not send never reached the front-end: the
// next full update carries every value, array and source name again, the
// names under the ids they had.
TEST(ECObjects, AfterARefusedAnswerTheNextUpdateIsWhole)
{
	tolvo_test::TempDir dir;
	tolvo_test::WriteNodeConfig(dir.File("cfg"), 1);
	tolvo_test::HeadlessApp node;
	ASSERT_TRUE(node.Start(dir.File("cfg")));
	CdarnoApp& app = node.App();
	ASSERT_TRUE(app.downloadQueue->AddLinkFromText(
		wxT("ed2k://|file|mine.bin|5000000|101112131415161718191A1B1C1D1E1F|/")));
	CPartFile* download = app.downloadQueue->GetFileByIndex(0);
	ASSERT_NE(nullptr, download);
	CPeerClient* source = new CPeerClient(MakeDestination(11), CI2PAddress(), nullptr, 0);
	app.clientList->AddClient(source);
	source->SetClientFilename(wxT("theirs.bin"));
	source->ChangeRequestFile(download);
	// Puts the client straight into the download's source set. The name it gave for the file is
	// what the update should list among the source names.
	CPartFileTestAccess::Sources(*download).insert(CClientRef(source));

	wxString message;
	ExternalConn server(wxString(), 0, message);
	RefusingConnection connection(server, StandInSocket(), 1, 0);
	const CECMessage request(ECOP_GET_UPDATE, ECDL_INCREMENTAL);
	// What a poll showed of the download, copied out because the reply is gone when the poll
	// returns. An id of 0 stands for no source name sent.
	struct Seen {
		bool name;
		bool gaps;
		uint64_t sourceNameId;
		wxString sourceName;
	};
	// One full update on the shared connection. Calling it is not a mere look: it uses up the
	// differences, so an extra call would change what the next one sees.
	auto poll = [&]() {
		std::unique_ptr<CECMessage> reply = ProcessRequest2(connection, &request);
		const CECDataTag* tag = DownloadIn(*reply);
		Seen seen = {false, false, 0, wxString()};
		if (tag == nullptr) {
			// An ASSERT macro returns without a value and cannot be used in a lambda that returns
			// one, so the failure is recorded and the empty result handed back.
			ADD_FAILURE() << "no download";
			return seen;
		}
		seen.name = tag->GetTagByName(ECT_FILE_NAME) != nullptr;
		seen.gaps = tag->GetTagByName(ECT_DOWNLOAD_GAP_STATUS) != nullptr;
		// The same tag name is used on two levels: the outer tag holds the entries, each entry has
		// the id as its value, and the name itself is a child of the entry.
		const CECDataTag& names = tag->GetTagByNameSafe(ECT_DOWNLOAD_SOURCE_NAMES);
		if (names.GetChildCount() > 0) {
			seen.sourceNameId = names.GetFirstTagSafe().GetInt();
			seen.sourceName = names.GetFirstTagSafe().GetTagByNameSafe(ECT_DOWNLOAD_SOURCE_NAMES).GetStringData();
		}
		return seen;
	};

	const Seen first = poll();
	EXPECT_TRUE(first.name);
	EXPECT_TRUE(first.gaps);
	// Must not be 0, or the checks below could not tell an entry from none.
	EXPECT_NE(0u, first.sourceNameId);
	EXPECT_EQ(wxString(wxT("theirs.bin")), first.sourceName);
	const Seen unchanged = poll();
	EXPECT_FALSE(unchanged.name);
	EXPECT_FALSE(unchanged.gaps);
	EXPECT_EQ(0u, unchanged.sourceNameId);

	connection.AnswerRefused();
	// Nothing in the node changed since the last poll, so whatever comes now comes because of the
	// refusal.
	const Seen again = poll();
	EXPECT_TRUE(again.name);
	EXPECT_TRUE(again.gaps);
	EXPECT_EQ(first.sourceNameId, again.sourceNameId);
	EXPECT_EQ(wxString(wxT("theirs.bin")), again.sourceName);
	// And from there on differences again.
	EXPECT_EQ(0u, poll().sourceNameId);

	// The source was linked to the download by hand, so both ends are undone by hand while the
	// node still runs.
	CPartFileTestAccess::Sources(*download).clear();
	source->ChangeRequestFile(nullptr);
}

// A friend request: the command tag with its value and the id of the
// object it names as its child.
CECMessage FriendCommand(uint16_t command, uint16_t childName, uint32_t id, uint8_t value)
{
	CECDataTag tag(command, value);
	// The child goes in before the tag is moved into the request; after the move the local tag is
	// no longer to be used.
	tag.AddTag(CECDataTag(childName, id));
	CECMessage request(ECOP_FRIEND);
	request.AddTag(std::move(tag));
	return request;
}

// A friend made from a connected client: its tree names the client, and
// the friend slot goes to that client and leaves it again.
TEST(ECObjects, FriendOfAClientHoldsTheSlotThroughEC)
{
	tolvo_test::TempDir dir;
	tolvo_test::WriteNodeConfig(dir.File("cfg"), 1);
	tolvo_test::HeadlessApp node;
	ASSERT_TRUE(node.Start(dir.File("cfg")));
	CdarnoApp& app = node.App();
	ASSERT_NE(nullptr, app.friendList);
	CPeerClient* client = new CPeerClient(MakeDestination(9), CI2PAddress(), nullptr, 0);
	client->SetUserName(wxT("peer friend"));
	app.clientList->AddClient(client);

	wxString message;
	ExternalConn server(wxString(), 0, message);
	CECServerSocket connection(server, StandInSocket(), 1, 0);
	// Adding names the client by its id under ECT_CLIENT. The slot and remove commands below name
	// the friend by its own id under ECT_FRIEND.
	const CECMessage add = FriendCommand(ECT_FRIEND_ADD, ECT_CLIENT, client->GetECID(), 0);
	EXPECT_EQ(ECOP_OK, ProcessRequest2(connection, &add)->GetOpCode());
	// Already a friend: nothing new, and still no failure.
	EXPECT_EQ(ECOP_OK, ProcessRequest2(connection, &add)->GetOpCode());
	ASSERT_EQ(1u, app.friendList->GetFriends().size());
	const CFriend* made = app.friendList->GetFriends()[0];

	const CECMessage update(ECOP_GET_UPDATE, ECDL_INCREMENTAL);
	std::unique_ptr<CECMessage> first = ProcessRequest2(connection, &update);
	const CECDataTag* friends = Container(*first, ECT_FRIEND);
	ASSERT_NE(nullptr, friends);
	ASSERT_EQ(1u, friends->GetChildCount());
	const CECDataTag& tree = friends->GetFirstTagSafe();
	EXPECT_EQ(made->GetECID(), tree.GetInt());
	EXPECT_EQ(wxString(wxT("peer friend")), tree.GetTagByNameSafe(ECT_FRIEND_NAME).GetStringData());
	// The friend's tree carries the hash code as a number, where a client's tree carries the
	// destination itself.
	EXPECT_EQ(MakeDestination(9).hashCode(), tree.GetTagByNameSafe(ECT_FRIEND_DEST).GetInt());
	EXPECT_EQ(client->GetECID(), tree.GetTagByNameSafe(ECT_FRIEND_CLIENT).GetInt());

	// The command's value is the switch: 1 gives the slot and 0 takes it.
	const CECMessage give = FriendCommand(ECT_FRIEND_SLOT, ECT_FRIEND, made->GetECID(), 1);
	EXPECT_EQ(ECOP_OK, ProcessRequest2(connection, &give)->GetOpCode());
	EXPECT_TRUE(client->IsFriendSlot());
	const CECMessage take = FriendCommand(ECT_FRIEND_SLOT, ECT_FRIEND, made->GetECID(), 0);
	EXPECT_EQ(ECOP_OK, ProcessRequest2(connection, &take)->GetOpCode());
	EXPECT_FALSE(client->IsFriendSlot());

	// Removed: the client is no friend any more and the container is empty.
	const uint32_t id = made->GetECID();
	// The id was copied beforehand, so nothing from here on reads the friend object.
	const CECMessage remove = FriendCommand(ECT_FRIEND_REMOVE, ECT_FRIEND, id, 0);
	EXPECT_EQ(ECOP_OK, ProcessRequest2(connection, &remove)->GetOpCode());
	EXPECT_EQ(nullptr, client->GetFriend());
	// The temporary reply lives until the end of the whole expression, which is long enough for
	// the pointer into it.
	EXPECT_EQ(0u, Container(*ProcessRequest2(connection, &update), ECT_FRIEND)->GetChildCount());
	// The id names no friend now. Unlike adding twice, removing twice is a failure.
	EXPECT_EQ(ECOP_FAILED, ProcessRequest2(connection, &remove)->GetOpCode());
}

// While Kademlia is connected the statistics carry the local index's
// counters.
TEST(ECObjects, StatisticsCarryTheKademliaIndexCounters)
{
	tolvo_test::TempDir dir;
	tolvo_test::WriteNodeConfig(dir.File("cfg"), 1);
	tolvo_test::HeadlessApp node;
	ASSERT_TRUE(node.Start(dir.File("cfg")));
	CKademlia::Start();
	CKademlia* kad = CKademlia::GetInstance();
	ASSERT_NE(nullptr, kad);
	// A contact just now is enough to count as connected, so no network is needed.
	kad->Preferences().SetLastContact(int64_t(std::time(nullptr)));
	ASSERT_TRUE(CKademlia::IsConnected());
	const uint32_t now = uint32_t(std::time(nullptr));
	// Two different keys, each kept for an hour (3600 seconds) from now, so both still count when
	// the statistics are made.
	ASSERT_TRUE(kad->Indexed().StoreLoad(CKadId128(1, 2, 3, 4), now + 3600));
	ASSERT_TRUE(kad->Indexed().StoreLoad(CKadId128(5, 6, 7, 8), now + 3600));

	wxString message;
	ExternalConn server(wxString(), 0, message);
	CECServerSocket connection(server, StandInSocket(), 1, 0);
	const CECMessage request(ECOP_GET_STATS, ECDL_FULL);
	std::unique_ptr<CECMessage> stats = ProcessRequest2(connection, &request);
	// Stopped only after the answer was made, since the counters are there while connected, and
	// before its checks, so a failed one does not leave Kademlia running.
	CKademlia::Stop();
	ASSERT_EQ(ECOP_STATS, stats->GetOpCode());
	EXPECT_EQ(2u, stats->GetTagByNameSafe(ECT_STATS_KAD_INDEXED_LOAD).GetInt());
	// A value of zero alone would not show that the counter was sent, so the tag itself is looked
	// for first.
	ASSERT_NE(nullptr, stats->GetTagByName(ECT_STATS_KAD_INDEXED_SOURCES));
	EXPECT_EQ(0u, stats->GetTagByNameSafe(ECT_STATS_KAD_INDEXED_SOURCES).GetInt());
	EXPECT_EQ(0u, stats->GetTagByNameSafe(ECT_STATS_KAD_INDEXED_KEYWORDS).GetInt());
	EXPECT_EQ(0u, stats->GetTagByNameSafe(ECT_STATS_KAD_INDEXED_NOTES).GetInt());
}

} // namespace
