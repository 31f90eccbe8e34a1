// The downloads of the full update on a started node (no network): a poll
// that finds a download made of what the connection last saw sends its id
// alone without looking at its values, arrays or sources, so every change
// of what the download's tree carries, made through the core's own
// operations (sources joining and leaving, their names and comments, blocks
// asked for and received, gaps, priority, pause, resume and stop, the
// clock...), must reach the next poll.

#include "support/ECUpdateFixture.h"
#include "app/App.h"
#include "ec/ECRunLength.h"
#include "files/AICHHashTree.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"
#include "peers/ClientCredits.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/ClientTCPSocket.h"
#include "peers/PeerClient.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"
#include "support/PartFileTestAccess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

using namespace tolvo_test;

namespace {

// The arrays of a download's tree: each travels as the run-length encoded
// XOR against the one sent before.
const std::set<uint16_t> Arrays = {ECT_FILE_PART_STATUS, ECT_DOWNLOAD_GAP_STATUS, ECT_DOWNLOAD_REQ_STATUS};

// The name and count of each name its sources use, as the front-end puts
// them together from the differences it gets (by the ids the connection
// gave them).
typedef std::map<uint32_t, std::pair<wxString, uint32_t>> SourceNames;

void ApplySourceNames(const CECDataTag& names, SourceNames& known)
{
	for (const CECDataTag& item : names.GetChildren()) {
		const uint32_t id = uint32_t(item.GetInt());
		if (const CECDataTag* text = item.GetTagByName(ECT_DOWNLOAD_SOURCE_NAMES)) {
			known[id].first = text->GetStringData();
		}
		const uint32_t count = uint32_t(item.GetTagByNameSafe(ECT_DOWNLOAD_SOURCE_NAME_COUNT).GetInt());
		if (count == 0) {
			known.erase(id);
		} else {
			known[id].second = count;
		}
	}
}

std::multiset<std::pair<wxString, uint32_t>> NameCounts(const SourceNames& names)
{
	std::multiset<std::pair<wxString, uint32_t>> counts;
	for (const auto& entry : names) {
		counts.insert(entry.second);
	}
	return counts;
}

// What the front-end knows of the download: its values, its arrays and the
// names of its sources, each as put together from what it was sent.
struct FrontEndView {
	ECSeenValues values{{ECT_FILE_PART_STATUS, ECT_DOWNLOAD_GAP_STATUS, ECT_DOWNLOAD_REQ_STATUS,
		ECT_DOWNLOAD_SOURCE_NAMES}};
	std::map<uint16_t, std::vector<uint8_t>> arrays;
	SourceNames names;

	void Learn(const CECDataTag& tree)
	{
		values.Learn(tree);
		for (const CECDataTag& value : tree.GetChildren()) {
			if (Arrays.count(value.GetName())) {
				std::vector<uint8_t> runs;
				ASSERT_TRUE(CRunLengthEncoder::ReadRuns(value.GetData(), value.GetDataLength(), runs));
				std::vector<uint8_t>& array = arrays[value.GetName()];
				array.resize(runs.size(), 0);
				for (size_t i = 0; i < runs.size(); ++i) {
					array[i] ^= runs[i];
				}
			} else if (value.GetName() == ECT_DOWNLOAD_SOURCE_NAMES) {
				ApplySourceNames(value, names);
			}
		}
	}
};

class ECDownloadUpdate : public ECClientsUpdateFixture {
protected:
	void SetUp() override
	{
		ECClientsUpdateFixture::SetUp();
		m_download = AddDownload(40, wxT("wanted.mkv"));
		m_other = AddDownload(41, wxT("other.mkv"));
		ASSERT_NE(nullptr, m_download);
		ASSERT_NE(nullptr, m_other);
	}

	CPartFile* AddDownload(uint8_t seed, const wxString& name)
	{
		m_node.App().downloadQueue->AddLinkFromText(wxString::Format(wxT("ed2k://|file|%s|%llu|%s|/"), name,
			(unsigned long long)(3 * PARTSIZE + 77), MakeECHash(seed).Encode()));
		return m_node.App().downloadQueue->GetFileByHash(MakeECHash(seed));
	}

	// A listed client with a stream, a name, credits and the name it gives
	// the file it is asked for.
	CPeerClient* MakeClient(uint8_t seed, const wxString& fileName)
	{
		CPeerClient* client = MakeStreamClient(seed);
		client->SetClientFilename(fileName);
		m_node.App().clientList->AddClient(client);
		return client;
	}

	// A source of the download, asked for it.
	CPeerClient* MakeSource(uint8_t seed, const wxString& fileName)
	{
		CPeerClient* client = MakeClient(seed, fileName);
		m_node.App().downloadQueue->AddSourceClient(m_download, client);
		client->ChangeRequestFile(m_download);
		return client;
	}

	const CECDataTag* DownloadTree(const CECMessage& reply) const
	{
		return TreeOf(reply, ECT_DOWNLOAD, m_download->GetECID());
	}

	// The download's tree as a fresh connection gets it: every value, every
	// array whole.
	std::map<uint16_t, CECDataTag> Fresh()
	{
		std::unique_ptr<CECMessage> full = FreshPoll();
		const CECDataTag* tree = DownloadTree(*full);
		return tree ? ValuesOf(*tree) : std::map<uint16_t, CECDataTag>();
	}

	CPartFile* m_download = nullptr;
	CPartFile* m_other = nullptr;
};

// Each value of the tree, changed through the core's own operations: the
// next poll carries exactly the values and arrays in which a fresh
// connection's tree changed (among them the ones each case is about), what
// the connection has then seen (values, arrays put together from their
// differences, the names of the sources) is what a fresh connection gets,
// and the poll after it carries the id alone again.
TEST_F(ECDownloadUpdate, EveryChangedValueReachesTheNextPoll)
{
	CPeerClient* first = nullptr;
	CPeerClient* second = nullptr;
	uint8_t aich[CAICHHashValue::HashSize] = {};
	std::pair<uint64_t, uint32_t> received;
	struct Case {
		const char* what;
		std::function<void()> change;
		// Sent among others.
		std::set<uint16_t> sent;
	};
	const std::vector<Case> cases = {
		{"a source joins", [&] { first = MakeSource(11, wxT("their name.mkv")); },
			{ECT_FILE_SOURCES, ECT_DOWNLOAD_SOURCE_NAMES}},
		{"its name for the file", [&] { first->SetClientFilename(wxT("another name.mkv")); },
			{ECT_DOWNLOAD_SOURCE_NAMES}},
		{"its comment", [&] { first->SetFileComment(wxT("good copy")); }, {ECT_DOWNLOAD_COMMENTS}},
		{"its rating", [&] { first->SetFileRating(4); }, {ECT_DOWNLOAD_COMMENTS}},
		{"its user name", [&] { first->SetUserName(wxT("renamed peer")); }, {ECT_DOWNLOAD_COMMENTS}},
		{"a second source with the same name", [&] { second = MakeSource(12, wxT("another name.mkv")); },
			{ECT_FILE_SOURCES, ECT_DOWNLOAD_SOURCE_NAMES}},
		{"a source asked for another file", [&] { second->ChangeRequestFile(m_other); },
			{ECT_DOWNLOAD_SOURCE_NAMES}},
		{"and for this one again", [&] { second->ChangeRequestFile(m_download); }, {ECT_DOWNLOAD_SOURCE_NAMES}},
		{"the parts of a source", [&] {
			first->SetPartStatus(MakeParts(m_download->GetPartCount(), {0, 1, 2, 3}));
			m_download->AdjustSourcePartAvailability(*first, true);
		}, {ECT_FILE_PART_STATUS}},
		{"part availability taken in", [&] { m_download->RefreshPartsInfo(); },
			{ECT_DOWNLOAD_AVAILABLE_PARTS, ECT_DOWNLOAD_LAST_SEEN_COMPLETE}},
		{"blocks asked for", [&] {
			first->ChangeDownloadState(DS_DOWNLOADING);
			first->RequestNextBlocks();
			ASSERT_NE(0u, first->GetPendingBlockCount());
		}, {ECT_DOWNLOAD_REQ_STATUS}},
		{"data received for a block", [&] {
			RequestedBlock* block = first->GetPendingBlocks().front()->block;
			// The first bytes of the block (the last part has 77).
			const uint32_t length = uint32_t(std::min<uint64_t>(block->end - block->start + 1, 1000));
			const std::vector<uint8_t> bytes(length, 0x41);
			ASSERT_NE(0u, m_download->BufferReceivedData(bytes.data(), length, block->start,
				block->start + length - 1, block, first));
			received = std::make_pair(block->start, length);
		}, {ECT_DOWNLOAD_GAP_STATUS, ECT_FILE_TRANSFERRED}},
		{"the same data again", [&] {
			// Not taken, but it came over the wire.
			const std::vector<uint8_t> bytes(received.second, 0x41);
			EXPECT_EQ(0u, m_download->BufferReceivedData(bytes.data(), received.second, received.first,
				received.first + received.second - 1, nullptr, first));
		}, {ECT_FILE_TRANSFERRED}},
		{"data received compressed", [&] {
			const uint64_t start = 2 * PARTSIZE;
			uint8_t bytes[4096] = {};
			ASSERT_NE(0u, m_download->BufferReceivedData(bytes, 1000, start, start + sizeof bytes - 1, nullptr,
				nullptr));
		}, {ECT_DOWNLOAD_GAP_STATUS, ECT_DOWNLOAD_GAINED_COMPRESSION}},
		{"a range missing again", [&] { m_download->GetGapList().AddGap(2 * PARTSIZE, 2 * PARTSIZE + 99); },
			{ECT_DOWNLOAD_GAP_STATUS}},
		{"the source's blocks dropped", [&] { first->ChangeDownloadState(DS_ONQUEUE); },
			{ECT_DOWNLOAD_REQ_STATUS}},
		{"other-file source", [&] {
			CPeerClient* asking = MakeClient(13, wxT("other.mkv"));
			m_node.App().downloadQueue->AddSourceClient(m_other, asking);
			asking->ChangeRequestFile(m_other);
			ASSERT_TRUE(asking->AddRequestForOtherFile(m_download));
		}, {ECT_DOWNLOAD_A4AF_COUNT, ECT_DOWNLOAD_A4AF_SOURCES}},
		{"automatic other-file swapping", [&] { m_download->SetA4AFAuto(true); }, {ECT_DOWNLOAD_A4AF_AUTO}},
		{"priority", [&] {
			m_download->SetDownloadPriority(m_download->GetDownloadPriority() == PR_DL_LOW ? PR_DL_HIGH : PR_DL_LOW);
		}, {ECT_DOWNLOAD_PRIO}},
		{"automatic priority switched", [&] { m_download->SetAutoDownPriority(!m_download->IsAutoDownPriority()); },
			{ECT_DOWNLOAD_PRIO}},
		{"category", [&] { m_download->SetCategory(1); }, {ECT_DOWNLOAD_CAT}},
		{"active since a while", [&] {
			CPartFileTestAccess::SetActiveSince(*m_download, uint64_t(std::time(nullptr)) - 500);
		}, {ECT_DOWNLOAD_ACTIVE_TIME}},
		{"renamed", [&] { m_download->SetFileName(CFilePath(wxT("wanted (1).mkv"))); },
			{ECT_FILE_NAME, ECT_FILE_LINK}},
		{"requests for it", [&] { m_download->AddRequests(2); },
			{ECT_SHARED_REQUESTS, ECT_SHARED_REQUESTS_TOTAL}},
		{"bytes sent of it", [&] { m_download->AddTransferred(5000); },
			{ECT_SHARED_UPLOADED, ECT_SHARED_UPLOADED_TOTAL}},
		{"its AICH master hash", [&] {
			aich[0] = 0x42;
			m_download->GetAICHHashset()->SetMasterHash(CAICHHashValue(aich), AICH_VERIFIED);
		}, {ECT_SHARED_AICH_HASH}},
		{"the user's comment on it", [&] { m_download->SetCommentAndRating(wxT("want it"), 3); },
			{ECT_SHARED_COMMENT, ECT_SHARED_RATING}},
		{"a source's comment cleared", [&] {
			first->SetFileComment(wxString());
			first->SetFileRating(0);
		}, {ECT_DOWNLOAD_COMMENTS}},
		{"a source leaves", [&] { m_node.App().downloadQueue->RemoveSourceFromAllFiles(second, true); },
			{ECT_FILE_SOURCES, ECT_DOWNLOAD_SOURCE_NAMES}},
		{"paused", [&] { m_download->Pause(); }, {ECT_FILE_STATUS}},
		{"resumed", [&] { m_download->Resume(); }, {ECT_FILE_STATUS}},
		// Which lets its sources go.
		{"stopped", [&] { m_download->Stop(); },
			{ECT_DOWNLOAD_STOPPED, ECT_FILE_STATUS, ECT_FILE_SOURCES, ECT_DOWNLOAD_SOURCE_NAMES}},
		{"resumed after the stop", [&] { m_download->Resume(); }, {ECT_DOWNLOAD_STOPPED}},
	};

	FrontEndView view;
	std::unique_ptr<CECMessage> firstPoll = Poll();
	const CECDataTag* whole = DownloadTree(*firstPoll);
	ASSERT_NE(nullptr, whole);
	EXPECT_NE(nullptr, whole->GetTagByName(ECT_FILE_NAME));
	view.Learn(*whole);
	std::map<uint16_t, CECDataTag> fresh = Fresh();
	auto checkView = [&](const std::map<uint16_t, CECDataTag>& now) {
		view.values.ExpectSameAs(now);
		for (uint16_t array : Arrays) {
			auto it = now.find(array);
			std::vector<uint8_t> whole;
			if (it != now.end()) {
				ASSERT_TRUE(CRunLengthEncoder::ReadRuns(it->second.GetData(), it->second.GetDataLength(), whole));
			}
			EXPECT_EQ(whole, view.arrays[array]) << array;
		}
		SourceNames names;
		auto it = now.find(ECT_DOWNLOAD_SOURCE_NAMES);
		if (it != now.end()) {
			ApplySourceNames(it->second, names);
		}
		EXPECT_EQ(NameCounts(names), NameCounts(view.names));
	};
	checkView(fresh);
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		std::unique_ptr<CECMessage> before = Poll();
		ASSERT_NE(nullptr, DownloadTree(*before));
		EXPECT_EQ(0u, DownloadTree(*before)->GetChildCount());
		c.change();
		std::unique_ptr<CECMessage> after = Poll();
		const CECDataTag* tree = DownloadTree(*after);
		ASSERT_NE(nullptr, tree);
		const std::map<uint16_t, CECDataTag> now = Fresh();
		const std::set<uint16_t> sent = NamesOf(*tree);
		std::set<uint16_t> changed = ChangedNames(fresh, now);
		// An array or the names that became empty are sent as such.
		for (const auto& value : fresh) {
			if ((Arrays.count(value.first) || value.first == ECT_DOWNLOAD_SOURCE_NAMES) && !now.count(value.first)) {
				changed.insert(value.first);
			}
		}
		EXPECT_EQ(changed, sent);
		for (uint16_t name : c.sent) {
			EXPECT_EQ(1u, sent.count(name)) << name;
		}
		view.Learn(*tree);
		checkView(now);
		fresh = now;
	}
	EXPECT_EQ(0u, DownloadTree(*Poll())->GetChildCount());
}

// A download whose arrays another answer of the connection carried (the
// download list at level 4 shares its encoder) and one that went away and
// came back under a new id are looked at again on the next poll.
TEST_F(ECDownloadUpdate, DownloadsSeenByAnotherAnswerOrRenewedReachTheNextPoll)
{
	const uint32_t id = m_download->GetECID();
	ASSERT_NE(nullptr, DownloadTree(*Poll()));
	ASSERT_EQ(0u, DownloadTree(*Poll())->GetChildCount());

	// The full list sends the arrays whole again, which the next poll must
	// not take for what the connection last saw through it.
	const CECMessage list(ECOP_GET_DOWNLOADS, ECDL_FULL);
	ASSERT_NE(nullptr, ProcessRequest2(*m_connection, &list));
	m_download->FillRange(0, 99);
	std::unique_ptr<CECMessage> poll = Poll();
	ASSERT_NE(nullptr, DownloadTree(*poll));
	EXPECT_NE(nullptr, DownloadTree(*poll)->GetTagByName(ECT_DOWNLOAD_GAP_STATUS));
	EXPECT_EQ(0u, DownloadTree(*Poll())->GetChildCount());

	m_download->RenewECID();
	poll = Poll();
	EXPECT_EQ(nullptr, TreeOf(*poll, ECT_DOWNLOAD, id));
	ASSERT_NE(nullptr, DownloadTree(*poll));
	EXPECT_EQ(wxString(wxT("wanted.mkv")), DownloadTree(*poll)->GetTagByNameSafe(ECT_FILE_NAME).GetStringData());
	EXPECT_EQ(0u, DownloadTree(*Poll())->GetChildCount());
}

} // namespace
