// The shared files of the full update on a started node (no network): a
// poll that finds a file as the connection last saw it sends its id alone
// without looking at its values, so every change of a value the file's
// tree carries, made through the core's own operations, must reach the
// next poll; and a file that joins the list or takes a new id must too.

#include "support/ECUpdateFixture.h"
#include "app/App.h"
#include "ec/ECRequests.h"
#include "files/AICHHashTree.h"
#include "files/KnownFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "files/SharedFileList.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "support/KnownFileTestAccess.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

using namespace tolvo_test;

namespace {

// The shared-file tree with the id in the answer, or null.
const CECDataTag* SharedTree(const CECMessage& reply, uint32_t ecid)
{
	return TreeOf(reply, ECT_SHAREDFILE, ecid);
}

class ECSharedFileUpdate : public ECUpdateFixture {
protected:
	void SetUp() override
	{
		ECUpdateFixture::SetUp();
		m_file = MakeFile(1, wxT("first.ogg"));
	}

	// A client that has every part of the file to upload.
	CPeerClient* MakeClient(uint8_t seed)
	{
		CPeerClient* client = new CPeerClient(MakeECDestination(seed), CI2PAddress(), nullptr, 0);
		CBitArray parts(m_file->GetPartCount());
		for (size_t i = 0; i < parts.GetSize(); ++i) {
			parts.Set(i, true);
		}
		client->SetUploadPartStatus(parts);
		m_node.App().clientList->AddClient(client);
		return client;
	}

	CKnownFile* m_file = nullptr;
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
		{"AICH hash set of its own given to the file", [&] {
			CSHAHashSet* set = new CSHAHashSet(nullptr);
			aich[1] = 0x33;
			set->SetMasterHash(CAICHHashValue(aich), AICH_HASHSETCOMPLETE);
			m_file->SetAICHHashset(set);
		}, {ECT_SHARED_AICH_HASH}},
		{"AICH master hash written in its tree", [&] {
			aich[2] = 0x5A;
			m_file->GetAICHHashset()->GetHashTree().SetHashValue(CAICHHashValue(aich));
		}, {ECT_SHARED_AICH_HASH}},
		{"AICH hash sets exchanged with another file", [&] {
			CKnownFile* other = MakeFile(2, wxT("other.ogg"));
			m_file->SwapAICHHashset(*other);
		}, {ECT_SHARED_AICH_HASH}},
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
		{"complete sources Kademlia knows of", [&] { m_file->RaiseKadSourceCounts(9, 7); },
			{ECT_SHARED_COMPLETE}},
		{"name", [&] { m_file->SetFileName(CFilePath(wxT("renamed.ogg"))); }, {ECT_FILE_NAME, ECT_FILE_LINK}},
		{"name, not ASCII", [&] { m_file->SetFileName(CFilePath(wxT("r\u00e9sum\u00e9.ogg"))); },
			{ECT_FILE_NAME, ECT_FILE_LINK}},
		{"hash", [&] { m_file->SetFileHash(MakeECHash(99)); }, {ECT_FILE_HASH, ECT_FILE_LINK}},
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
	// out. It must be what a fresh connection gets.
	ECSeenValues seen({ECT_FILE_PART_STATUS});
	auto checkKnown = [&](uint32_t ecid) {
		std::unique_ptr<CECMessage> full = FreshPoll();
		const CECDataTag* fresh = SharedTree(*full, ecid);
		ASSERT_NE(nullptr, fresh);
		std::map<uint16_t, CECDataTag> values = ValuesOf(*fresh);
		values.erase(ECT_FILE_PART_STATUS);
		seen.ExpectSameAs(values);
		EXPECT_EQ(seen.Known().size(), values.size());
	};

	const uint32_t id = m_file->GetECID();
	std::unique_ptr<CECMessage> first = Poll();
	const CECDataTag* whole = SharedTree(*first, id);
	ASSERT_NE(nullptr, whole);
	EXPECT_NE(nullptr, whole->GetTagByName(ECT_FILE_NAME));
	EXPECT_NE(nullptr, whole->GetTagByName(ECT_FILE_LINK));
	seen.Learn(*whole);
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
		seen.Learn(*tree);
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
