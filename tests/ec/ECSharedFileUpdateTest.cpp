// The shared files of the full update on a started node (no network): a
// poll that finds a file as the connection last saw it sends its id alone
// without looking at its values, so every change of a value the file's
// tree carries, made through the core's own operations, must reach the
// next poll; and a file that joins the list or takes a new id must too.

#include "support/StandInSocket.h"
#include "app/App.h"
#include "ec/ECRequests.h"
#include "ec/ECSocket.h"
#include "ec/ExternalConn.h"
#include "files/AICHHashTree.h"
#include "files/KnownFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "files/SharedFileList.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "support/HeadlessApp.h"
#include "support/KnownFileTestAccess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

CI2PAddress MakeDestination(uint8_t seed)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	for (size_t i = 0; i < 384; ++i) {
		raw[i] = uint8_t(seed + i * 5 + 3);
	}
	CI2PAddress destination;
	destination.SetRawDestination(raw);
	return destination;
}

CMD4Digest MakeHash(uint8_t seed)
{
	uint8_t hash[16] = {0xA5, seed, uint8_t(seed * 7)};
	return CMD4Digest(hash);
}

// The shared-file tree with the id in the answer, or null.
const CECDataTag* SharedTree(const CECMessage& reply, uint32_t ecid)
{
	for (const CECDataTag& tag : reply.GetChildren()) {
		if (tag.GetName() == ECT_SHAREDFILE && tag.GetInt() == ecid) {
			return &tag;
		}
	}
	return nullptr;
}

std::set<uint16_t> NamesOf(const CECDataTag& tree)
{
	std::set<uint16_t> names;
	for (const CECDataTag& child : tree.GetChildren()) {
		names.insert(child.GetName());
	}
	return names;
}

class ECSharedFileUpdate : public ::testing::Test {
protected:
	void SetUp() override
	{
		tolvo_test::WriteNodeConfig(m_dir.File("cfg"), 1);
		ASSERT_TRUE(m_node.Start(m_dir.File("cfg")));
		m_file = MakeFile(1, wxT("first.ogg"));
		m_server.reset(new ExternalConn(wxString(), 0, m_message));
		m_connection.reset(new CECServerSocket(*m_server, StandInSocket(), 1, 0));
	}

	void TearDown() override
	{
		for (const auto& file : m_files) {
			m_node.App().sharedFiles->RemoveFile(file.get());
		}
		m_connection.reset();
		m_server.reset();
	}

	// A shared file of three parts.
	CKnownFile* MakeFile(uint8_t seed, const wxString& name)
	{
		std::unique_ptr<CKnownFile> file(new CKnownFile());
		file->SetFileHash(MakeHash(seed));
		file->SetFileName(CFilePath(name));
		file->SetFilePath(CFilePath(wxT("/srv/share")));
		file->SetFileSize(2 * PARTSIZE + 1000);
		m_node.App().sharedFiles->InsertFile(file.get());
		m_files.push_back(std::move(file));
		return m_files.back().get();
	}

	// A client that has every part of the file to upload.
	CPeerClient* MakeClient(uint8_t seed)
	{
		CPeerClient* client = new CPeerClient(MakeDestination(seed), CI2PAddress(), nullptr, 0);
		CBitArray parts(m_file->GetPartCount());
		for (size_t i = 0; i < parts.GetSize(); ++i) {
			parts.Set(i, true);
		}
		client->SetUploadPartStatus(parts);
		m_node.App().clientList->AddClient(client);
		return client;
	}

	std::unique_ptr<CECMessage> Poll()
	{
		const CECMessage request(ECOP_GET_UPDATE, ECDL_INCREMENTAL);
		return ProcessRequest2(*m_connection, &request);
	}

	tolvo_test::TempDir m_dir;
	tolvo_test::HeadlessApp m_node;
	std::vector<std::unique_ptr<CKnownFile>> m_files;
	CKnownFile* m_file = nullptr;
	wxString m_message;
	std::unique_ptr<ExternalConn> m_server;
	std::unique_ptr<CECServerSocket> m_connection;
};

// Each value of the tree, changed through the file's own operations (or
// those of what the value is read from): the next poll carries exactly the
// values that changed, and the poll after it the id alone again.
TEST_F(ECSharedFileUpdate, EveryChangedValueReachesTheNextPoll)
{
	CPeerClient* uploader = MakeClient(21);
	uint8_t aich[CAICHHashValue::HashSize] = {};
	struct Case {
		const char* what;
		std::function<void()> change;
		std::set<uint16_t> sent;
	};
	const std::vector<Case> cases = {
		{"requests", [&] { m_file->AddRequests(2); }, {ECT_SHARED_REQUESTS, ECT_SHARED_REQUESTS_TOTAL}},
		{"requests of all time", [&] { m_file->AddAllTimeRequests(3); }, {ECT_SHARED_REQUESTS_TOTAL}},
		{"accepted uploads", [&] { m_file->AddAccepted(1); }, {ECT_SHARED_ACCEPTS, ECT_SHARED_ACCEPTS_TOTAL}},
		{"accepted uploads of all time", [&] { m_file->AddAllTimeAccepted(4); }, {ECT_SHARED_ACCEPTS_TOTAL}},
		{"bytes sent", [&] { m_file->AddTransferred(180000); }, {ECT_SHARED_UPLOADED, ECT_SHARED_UPLOADED_TOTAL}},
		{"bytes sent of all time", [&] { m_file->AddAllTimeTransferred(5000); }, {ECT_SHARED_UPLOADED_TOTAL}},
		{"AICH master hash", [&] {
			aich[0] = 0x42;
			m_file->GetAICHHashset()->SetMasterHash(CAICHHashValue(aich), AICH_VERIFIED);
		}, {ECT_SHARED_AICH_HASH}},
		{"AICH hash of the same bytes, another value", [&] {
			aich[19] = 0x17;
			m_file->GetAICHHashset()->SetMasterHash(CAICHHashValue(aich), AICH_VERIFIED);
		}, {ECT_SHARED_AICH_HASH}},
		{"AICH hash no longer trusted", [&] { m_file->GetAICHHashset()->SetStatus(AICH_EMPTY); },
			{ECT_SHARED_AICH_HASH}},
		{"upload priority", [&] { m_file->SetUpPriority(PR_VERYHIGH); }, {ECT_SHARED_PRIO}},
		{"automatic upload priority switched", [&] { m_file->SetAutoUpPriority(!m_file->IsAutoUpPriority()); },
			{ECT_SHARED_PRIO}},
		{"automatic upload priority switched back",
			[&] { m_file->SetAutoUpPriority(!m_file->IsAutoUpPriority()); }, {ECT_SHARED_PRIO}},
		{"an uploading client", [&] { m_file->AddUploadingClient(CClientRef(uploader)); },
			{ECT_SHARED_QUEUED, ECT_SHARED_PRIO}},
		{"part availability", [&] { m_file->AdjustPartAvailability(*uploader, true); }, {ECT_FILE_PART_STATUS}},
		{"complete-source estimate", [&] {
			CKnownFileTestAccess::ExpireCompleteSourcesTime(*m_file);
			m_file->RefreshPartsInfo();
		},
			{ECT_SHARED_COMPLETE_LOW, ECT_SHARED_COMPLETE_HIGH, ECT_SHARED_COMPLETE}},
		{"name", [&] { m_file->SetFileName(CFilePath(wxT("renamed.ogg"))); }, {ECT_FILE_NAME, ECT_FILE_LINK}},
		{"name, not ASCII", [&] { m_file->SetFileName(CFilePath(wxT("r\u00e9sum\u00e9.ogg"))); },
			{ECT_FILE_NAME, ECT_FILE_LINK}},
		{"hash", [&] { m_file->SetFileHash(MakeHash(99)); }, {ECT_FILE_HASH, ECT_FILE_LINK}},
		{"folder", [&] { m_file->SetFilePath(CFilePath(wxT("/srv/other"))); }, {ECT_SHARED_PATH}},
		{"size", [&] { m_file->SetFileSize(2 * PARTSIZE + 2000); }, {ECT_FILE_SIZE, ECT_FILE_LINK}},
		{"size of another part count", [&] { m_file->SetFileSize(PARTSIZE + 5); },
			{ECT_FILE_SIZE, ECT_FILE_LINK}},
		{"availability of the new part count", [&] { m_file->RefreshPartsInfo(); }, {ECT_FILE_PART_STATUS}},
		{"comment", [&] { m_file->SetCommentAndRating(wxT("fine"), 0); }, {ECT_SHARED_COMMENT}},
		{"rating", [&] { m_file->SetCommentAndRating(wxT("fine"), 4); }, {ECT_SHARED_RATING}},
		{"uploading client gone", [&] { m_file->RemoveUploadingClient(CClientRef(uploader)); },
			{ECT_SHARED_QUEUED}},
	};

	// What the front-end knows of the file: every value as last sent. The
	// part status travels as a difference to the previous one and is left
	// out.
	std::map<uint16_t, CECDataTag> known;
	auto learn = [&](const CECDataTag& tree) {
		for (const CECDataTag& value : tree.GetChildren()) {
			if (value.GetName() != ECT_FILE_PART_STATUS) {
				known[value.GetName()] = value;
			}
		}
	};
	// It must be what a fresh connection gets.
	auto checkKnown = [&](uint32_t ecid) {
		CECServerSocket other(*m_server, StandInSocket(), 2, 0);
		const CECMessage request(ECOP_GET_UPDATE, ECDL_INCREMENTAL);
		std::unique_ptr<CECMessage> full = ProcessRequest2(other, &request);
		const CECDataTag* fresh = SharedTree(*full, ecid);
		ASSERT_NE(nullptr, fresh);
		size_t compared = 0;
		for (const CECDataTag& value : fresh->GetChildren()) {
			if (value.GetName() == ECT_FILE_PART_STATUS) {
				continue;
			}
			++compared;
			auto it = known.find(value.GetName());
			ASSERT_NE(known.end(), it) << value.GetName();
			EXPECT_TRUE(value == it->second) << value.GetName();
		}
		EXPECT_EQ(known.size(), compared);
	};

	const uint32_t id = m_file->GetECID();
	std::unique_ptr<CECMessage> first = Poll();
	const CECDataTag* whole = SharedTree(*first, id);
	ASSERT_NE(nullptr, whole);
	EXPECT_NE(nullptr, whole->GetTagByName(ECT_FILE_NAME));
	EXPECT_NE(nullptr, whole->GetTagByName(ECT_FILE_LINK));
	learn(*whole);
	checkKnown(id);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<CECMessage> before = Poll();
		ASSERT_NE(nullptr, SharedTree(*before, id));
		EXPECT_EQ(0u, SharedTree(*before, id)->GetChildCount());
		c.change();
		std::unique_ptr<CECMessage> after = Poll();
		const CECDataTag* tree = SharedTree(*after, id);
		ASSERT_NE(nullptr, tree);
		EXPECT_EQ(c.sent, NamesOf(*tree));
		learn(*tree);
		checkKnown(id);
	}
	EXPECT_EQ(0u, SharedTree(*Poll(), id)->GetChildCount());
}

// A file that joins the list, and a file that takes a new id, are sent
// whole on the next poll; a file that leaves the list is gone from it.
TEST_F(ECSharedFileUpdate, FilesJoiningLeavingOrRenamedByIdReachTheNextPoll)
{
	const uint32_t oldId = m_file->GetECID();
	ASSERT_NE(nullptr, SharedTree(*Poll(), oldId));
	ASSERT_EQ(0u, SharedTree(*Poll(), oldId)->GetChildCount());

	CKnownFile* second = MakeFile(2, wxT("second.ogg"));
	std::unique_ptr<CECMessage> joined = Poll();
	ASSERT_NE(nullptr, SharedTree(*joined, second->GetECID()));
	EXPECT_EQ(wxString(wxT("second.ogg")),
		SharedTree(*joined, second->GetECID())->GetTagByNameSafe(ECT_FILE_NAME).GetStringData());
	EXPECT_EQ(0u, SharedTree(*joined, oldId)->GetChildCount());

	m_file->RenewECID();
	const uint32_t newId = m_file->GetECID();
	std::unique_ptr<CECMessage> renewed = Poll();
	EXPECT_EQ(nullptr, SharedTree(*renewed, oldId));
	ASSERT_NE(nullptr, SharedTree(*renewed, newId));
	EXPECT_EQ(wxString(wxT("first.ogg")),
		SharedTree(*renewed, newId)->GetTagByNameSafe(ECT_FILE_NAME).GetStringData());

	m_node.App().sharedFiles->RemoveFile(second);
	std::unique_ptr<CECMessage> left = Poll();
	EXPECT_EQ(nullptr, SharedTree(*left, second->GetECID()));
	EXPECT_EQ(0u, SharedTree(*left, newId)->GetChildCount());
}

} // namespace
