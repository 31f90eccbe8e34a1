// The clients of the full update on a started node (no network): a poll
// that finds a client made of what the connection last saw sends its id
// alone without looking at its values, so every change of a value the
// client's tree carries, made through the core's own operations, must reach
// the next poll; and so must a client that joins the list, and one whose
// values another answer of the connection carried in between.

#include "support/ECUpdateFixture.h"
#include "app/App.h"
#include "base/Preferences.h"
#include "ec/ECRequests.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "peers/PeerWire.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"
#include "peers/UploadQueueTestAccess.h"
#include "servers/Server.h"
#include "servers/ServerList.h"
#include "base/MemFile.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

using namespace tolvo_test;

namespace {

class ECClientUpdate : public ECClientsUpdateFixture {
protected:
	void SetUp() override
	{
		ECClientsUpdateFixture::SetUp();
		m_file = MakeFile(1, wxT("first.ogg"));
		m_other = MakeFile(2, wxT("second.ogg"));
		CdarnoApp& core = m_node.App();
		core.downloadQueue->AddLinkFromText(
			wxString::Format(wxT("ed2k://|file|wanted.mkv|%llu|%s|/"), (unsigned long long)(3 * PARTSIZE + 77),
				MakeECHash(40).Encode()));
		m_download = core.downloadQueue->GetFileByHash(MakeECHash(40));
		ASSERT_NE(nullptr, m_download);
	}

	// A listed client with a stream (so that it reads hellos), a name,
	// credits and a file to upload: its score follows the clock.
	CPeerClient* MakeClient(uint8_t seed)
	{
		CPeerClient* client = MakeStreamClient(seed);
		client->SetUploadFile(m_file);
		client->SetUploadFileHash(m_file->GetFileHash());
		client->SetWaitStartTime(m_now);
		m_node.App().clientList->AddClient(client);
		return client;
	}

	// The client's tree as a fresh connection gets it: every value.
	std::map<uint16_t, CECDataTag> Fresh(uint32_t ecid)
	{
		std::unique_ptr<CECMessage> full = FreshPoll();
		const CECDataTag* tree = ClientTreeOf(*full, ecid);
		return tree ? ValuesOf(*tree) : std::map<uint16_t, CECDataTag>();
	}

	void Hello(CPeerClient& client, const std::string& body)
	{
		const std::string payload = std::string(1, '\x10') + body;
		client.HandleHello(reinterpret_cast<const uint8_t*>(payload.data()), uint32_t(payload.size()));
	}

	CKnownFile* m_file = nullptr;
	CKnownFile* m_other = nullptr;
	CPartFile* m_download = nullptr;
};

// Each value of the tree, changed through the core's own operations (of the
// client, or of what the value is read from): the next poll carries exactly
// the values a fresh connection sees changed (among them the one each case
// is about), what the connection has seen is then what a fresh connection
// gets, and the poll after it carries the id alone again.
TEST_F(ECClientUpdate, EveryChangedValueReachesTheNextPoll)
{
	CPeerClient* client = MakeClient(11);
	ASSERT_NE(nullptr, client->GetCredits());
	CServer* server = nullptr;
	struct Case {
		const char* what;
		std::function<void()> change;
		// Sent among others.
		std::set<uint16_t> sent;
	};
	const std::vector<Case> cases = {
		{"name", [&] { client->SetUserName(wxT("renamed peer")); }, {ECT_CLIENT_NAME}},
		{"user hash", [&] { client->AssignUserHash(MakeECHash(12)); }, {ECT_CLIENT_HASH}},
		{"user-id destination", [&] { client->SetUserIdDestination(MakeECDestination(13)); }, {ECT_CLIENT_ID_DEST}},
		{"the clock", [&] { m_now += 20000; }, {ECT_CLIENT_SCORE}},
		{"a hello", [&] {
			Hello(*client, HelloBody(FamilyHash(14), 5, FamilyTags("hello name")));
		}, {ECT_CLIENT_SOFTWARE, ECT_CLIENT_SOFT_VERSION, ECT_CLIENT_VERSION, ECT_CLIENT_NAME, ECT_CLIENT_HASH}},
		{"a hello with a mod", [&] {
			Hello(*client, HelloBody(FamilyHash(14), 3,
				StringTag(0x01, "hello name") + U32Tag(0x11, 60) + StringTag(0x20, "ModX 1.0")));
		}, {ECT_CLIENT_MOD_VERSION}},
		{"info packet", [&] {
			std::string info;
			// Protocol 2 carries no tags: the extended protocol is off.
			info += char(0x47);
			info += '\x02';
			PutU32(info, 0);
			client->HandlePexilInfo(reinterpret_cast<const uint8_t*>(info.data()), uint32_t(info.size()));
		}, {ECT_CLIENT_EXT_PROTOCOL}},
		{"OS info", [&] {
			std::string os;
			os += char(0x47);
			os += '\xFF';
			PutU32(os, 1);
			os += StringTag(0x22, "Plan 9");
			client->HandlePexilInfo(reinterpret_cast<const uint8_t*>(os.data()), uint32_t(os.size()));
		}, {ECT_CLIENT_OS_INFO}},
		{"peer destination", [&] { client->SetPeerDestination(MakeECDestination(15)); },
			{ECT_CLIENT_DEST, ECT_CLIENT_DEST_COPY}},
		{"origin", [&] { client->SetSourceFrom(SO_KADEMLIA); }, {ECT_CLIENT_ORIGIN}},
		{"server destination", [&] { client->SetServerDestination(MakeECDestination(16)); }, {ECT_CLIENT_SERVER_DEST}},
		{"the server becomes known", [&] {
			server = new CServer(MakeECDestination(16));
			server->name = wxT("Big Server");
			ASSERT_TRUE(m_node.App().serverList->AddServer(server));
		}, {ECT_CLIENT_SERVER_NAME}},
		{"the server renamed", [&] { server->name = wxT("Bigger Server"); }, {ECT_CLIENT_SERVER_NAME}},
		{"into a slot", [&] {
			client->SetUploadState(US_UPLOADING);
			client->SetUploadStartTime(m_now - 5000);
		}, {ECT_CLIENT_UPLOAD_STATE}},
		{"upload rate", [&] {
			client->UpdateUploadRate(30000);
			m_now += 1500;
			client->UpdateUploadRate(30000);
		}, {ECT_CLIENT_UP_SPEED}},
		{"slot payload", [&] { client->AddSlotPayload(4096); }, {ECT_CLIENT_UPLOAD_SLOT}},
		{"out of the slot", [&] { client->SetUploadState(US_ONUPLOADQUEUE); }, {ECT_CLIENT_UPLOAD_STATE}},
		{"download rate", [&] { client->SetDownloadRate(12.5f); }, {ECT_CLIENT_DOWN_SPEED}},
		{"uploaded to it", [&] { client->GetCredits()->AddUploaded(70000); }, {ECT_CLIENT_UPLOAD_TOTAL}},
		{"downloaded from it", [&] { client->GetCredits()->AddDownloaded(90000); }, {ECT_CLIENT_DOWNLOAD_TOTAL}},
		{"identification", [&] { client->GetCredits()->SetIdentState(IS_IDFAILED); }, {ECT_CLIENT_IDENT_STATE}},
		{"waiting in the queue", [&] {
			// A slot was just given: the client waits.
			client->SetUploadState(US_NONE);
			CUploadQueueTestAccess::SetLastSlotTick(*m_node.App().uploadQueue, m_now);
			m_node.App().uploadQueue->AddClientToQueue(client);
		}, {ECT_CLIENT_QUEUE_RANK}},
		{"remote queue rank", [&] { client->SetRemoteQueueRank(17); }, {ECT_CLIENT_REMOTE_RANK}},
		{"remote queue rank again", [&] { client->SetRemoteQueueRank(9); },
			{ECT_CLIENT_REMOTE_RANK, ECT_CLIENT_OLD_REMOTE_RANK}},
		{"remote queue full", [&] { client->SetRemoteQueueFull(true); }, {ECT_CLIENT_REMOTE_RANK}},
		{"obfuscation supported", [&] { client->SetFlag(PEER_SUPPORTS_CRYPT, true); }, {ECT_CLIENT_OBFUSCATION}},
		{"datagram destination", [&] { client->SetUDPDestination(MakeECDestination(18)); }, {ECT_CLIENT_UDP_DEST}},
		{"a friend with the slot", [&] {
			m_node.App().friendList->AddFriendFromClient(CClientRef(client));
			client->SetFriendSlot(true);
		}, {ECT_CLIENT_FRIEND_SLOT}},
		{"upload file renamed", [&] { m_file->SetFileName(CFilePath(wxT("renamed.ogg"))); }, {ECT_FILE_NAME}},
		{"upload part map", [&] { client->SetUploadPartStatus(MakeParts(m_file->GetPartCount(), {0, 2})); },
			{ECT_CLIENT_UPLOAD_PART_STATUS}},
		{"another upload file", [&] { client->SetUploadFile(m_other); }, {ECT_FILE_NAME, ECT_CLIENT_UPLOAD_FILE}},
		{"request file", [&] { client->ChangeRequestFile(m_download); }, {ECT_CLIENT_REQUEST_FILE}},
		{"remote file name", [&] { client->SetClientFilename(wxT("their name.mkv")); },
			{ECT_CLIENT_REMOTE_FILENAME}},
		{"shared files shown", [&] { client->SetFlag(PEER_HIDES_SHARED_FILES, false); },
			{ECT_CLIENT_NO_VIEW_SHARED}},
		{"part map", [&] { client->SetPartStatus(MakeParts(m_download->GetPartCount(), {1})); },
			{ECT_CLIENT_AVAILABLE_PARTS, ECT_CLIENT_PART_STATUS}},
		{"file status from the peer", [&] {
			CMemFile data;
			data.WriteUInt64(m_download->GetED2KPartCount());
			data.WriteUInt8(0x05);
			data.Seek(0);
			client->ProcessFileStatus(false, data, m_download);
		}, {ECT_CLIENT_AVAILABLE_PARTS, ECT_CLIENT_PART_STATUS}},
		{"current part", [&] { client->SetCurrentPart(2); }, {ECT_CLIENT_CURRENT_PART}},
		{"blocks asked for", [&] {
			client->ChangeDownloadState(DS_DOWNLOADING);
			client->RequestNextBlocks();
			ASSERT_NE(0u, client->GetPendingBlockCount());
		}, {ECT_CLIENT_DOWNLOAD_STATE, ECT_CLIENT_NEXT_PART}},
		{"bytes received", [&] {
			const uint64_t start = client->GetPendingBlocks().front()->block->start;
			CMemFile data;
			data.WriteHash(m_download->GetFileHash());
			data.WriteUInt64(start);
			data.WriteUInt64(start + 1000);
			std::vector<uint8_t> bytes(data.GetRawBuffer(), data.GetRawBuffer() + data.GetLength());
			bytes.resize(bytes.size() + 1000, 0x41);
			client->ProcessBlockPacket(bytes.data(), uint32_t(bytes.size()), false);
		}, {ECT_FILE_TRANSFERRED}},
		{"download state", [&] { client->ChangeDownloadState(DS_ONQUEUE); }, {ECT_CLIENT_DOWNLOAD_STATE}},
		{"download data cleared", [&] { client->ClearDownloadData(); }, {ECT_CLIENT_AVAILABLE_PARTS}},
		{"obfuscation off here", [&] { CPreferenceStore::IsClientCryptLayerSupported = false; },
			{ECT_CLIENT_OBFUSCATION}},
	};

	const uint32_t id = client->GetECID();
	const bool cryptSupported = CPreferenceStore::IsClientCryptLayerSupported;
	// What the front-end knows of the client: every value as last sent;
	// every value a fresh connection gets must be what it has seen.
	ECSeenValues seen;
	auto learn = [&](const CECDataTag& tree) { seen.Learn(tree); };
	auto checkKnown = [&](const std::map<uint16_t, CECDataTag>& fresh) { seen.ExpectSameAs(fresh); };

	std::unique_ptr<CECMessage> first = Poll();
	const CECDataTag* whole = ClientTreeOf(*first, id);
	ASSERT_NE(nullptr, whole);
	EXPECT_NE(nullptr, whole->GetTagByName(ECT_CLIENT_NAME));
	learn(*whole);
	std::map<uint16_t, CECDataTag> fresh = Fresh(id);
	checkKnown(fresh);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<CECMessage> before = Poll();
		ASSERT_NE(nullptr, ClientTreeOf(*before, id));
		EXPECT_EQ(0u, ClientTreeOf(*before, id)->GetChildCount());
		c.change();
		std::unique_ptr<CECMessage> after = Poll();
		const CECDataTag* tree = ClientTreeOf(*after, id);
		ASSERT_NE(nullptr, tree);
		const std::map<uint16_t, CECDataTag> now = Fresh(id);
		const std::set<uint16_t> changed = ChangedNames(fresh, now);
		const std::set<uint16_t> sent = NamesOf(*tree);
		EXPECT_EQ(changed, sent);
		for (uint16_t name : c.sent) {
			EXPECT_EQ(1u, sent.count(name)) << name;
		}
		learn(*tree);
		checkKnown(now);
		fresh = now;
	}
	EXPECT_EQ(0u, ClientTreeOf(*Poll(), id)->GetChildCount());
	CPreferenceStore::IsClientCryptLayerSupported = cryptSupported;
}

// A client that joins the list (before the others in the walk) is sent
// whole, one that leaves is gone; a client whose values the upload list of
// the same connection carried is looked at again on the next poll.
TEST_F(ECClientUpdate, ClientsJoiningOrSeenByAnotherAnswerReachTheNextPoll)
{
	CPeerClient* client = MakeClient(31);
	CPeerClient* later = MakeClient(200);
	const uint32_t id = client->GetECID();
	std::unique_ptr<CECMessage> first = Poll();
	ASSERT_NE(nullptr, ClientTreeOf(*first, id));
	ASSERT_NE(nullptr, ClientTreeOf(*first, id)->GetTagByName(ECT_CLIENT_DOWN_SPEED));
	ASSERT_EQ(0u, ClientTreeOf(*Poll(), id)->GetChildCount());

	// Walked first: every later client is out of its last place.
	CPeerClient* joined = MakeClient(1);
	std::unique_ptr<CECMessage> poll = Poll();
	ASSERT_NE(nullptr, ClientTreeOf(*poll, joined->GetECID()));
	EXPECT_EQ(wxString(wxT("peer 1")),
		ClientTreeOf(*poll, joined->GetECID())->GetTagByNameSafe(ECT_CLIENT_NAME).GetStringData());
	EXPECT_EQ(0u, ClientTreeOf(*poll, id)->GetChildCount());
	EXPECT_EQ(0u, ClientTreeOf(*poll, later->GetECID())->GetChildCount());

	// The upload list (level 4) carries a new download rate through the
	// same cache; the rate goes back before the next poll, which must send
	// it.
	CUploadQueueTestAccess::GiveSlot(*m_node.App().uploadQueue, client, m_now);
	ASSERT_NE(0u, ClientTreeOf(*Poll(), id)->GetChildCount());
	ASSERT_EQ(0u, ClientTreeOf(*Poll(), id)->GetChildCount());
	client->SetDownloadRate(7.5f);
	const CECMessage uploads(ECOP_GET_UPLOADS, ECDL_INCREMENTAL);
	std::unique_ptr<CECMessage> list = ProcessRequest2(*m_connection, &uploads);
	ASSERT_NE(nullptr, list);
	ASSERT_NE(nullptr, list->GetFirstTagSafe().GetTagByName(ECT_CLIENT_DOWN_SPEED));
	client->SetDownloadRate(0);
	poll = Poll();
	ASSERT_NE(nullptr, ClientTreeOf(*poll, id));
	const CECDataTag* rate = ClientTreeOf(*poll, id)->GetTagByName(ECT_CLIENT_DOWN_SPEED);
	ASSERT_NE(nullptr, rate);
	EXPECT_TRUE(*rate == *ClientTreeOf(*first, id)->GetTagByName(ECT_CLIENT_DOWN_SPEED));

	// The client goes.
	const uint32_t goneId = later->GetECID();
	later->Destroy();
	poll = Poll();
	EXPECT_EQ(nullptr, ClientTreeOf(*poll, goneId));
	EXPECT_EQ(0u, ClientTreeOf(*poll, id)->GetChildCount());
}

} // namespace
