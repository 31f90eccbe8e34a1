// The full update of a connection with many objects makes the trees of the
// shared files and clients on helper threads. The answer must be the same
// bytes as the one made on the calling thread alone, on the first poll and
// on the polls after changes. The node has what reading a client may
// change in the core (bans that ran out, credits several clients share, a
// waiting list long enough for its rank index): the thread sanitizer run
// of this suite sees whether a helper reads what another thread writes.

#include "support/ECUpdateFixture.h"
#include "support/ECHelperLimit.h"
#include "app/App.h"
#include "base/Platform.h"
#include "ec/ECRequests.h"
#include "ec/ECSocket.h"
#include "ec/ECWorkers.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SharedFileList.h"
#include "peers/ClientCreditsList.h"
#include "peers/ClientList.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"
#include "peers/UploadQueueTestAccess.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace tolvo_test;

namespace {

class ECParallelUpdate : public ECClientsUpdateFixture {
protected:
	static constexpr size_t FileCount = 300;
	static constexpr size_t ClientCount = 120;

	void SetUp() override
	{
		ECClientsUpdateFixture::SetUp();
		CdarnoApp& core = m_node.App();
		for (size_t i = 0; i < FileCount; ++i) {
			std::unique_ptr<CKnownFile> file(new CKnownFile());
			file->SetFileHash(HashOf(i));
			// Names of every length, some beyond ASCII.
			file->SetFileName(CFilePath(wxString::Format(i % 7 == 0 ? wxT("f\u00e9 %zu %s.ogg") : wxT("f%zu%s.ogg"), i,
				wxString(wxT('x'), i % 40))));
			file->SetFilePath(CFilePath(wxT("/srv/share")));
			file->SetFileSize(uint64_t(i + 1) * 1000003u);
			core.sharedFiles->InsertFile(file.get());
			m_files.push_back(std::move(file));
		}
		for (uint8_t d = 0; d < 4; ++d) {
			core.downloadQueue->AddLinkFromText(wxString::Format(wxT("ed2k://|file|wanted %u.mkv|%llu|%s|/"),
				unsigned(d), (unsigned long long)(3 * PARTSIZE + 77 + d), MakeECHash(uint8_t(200 + d)).Encode()));
			m_downloads.push_back(core.downloadQueue->GetFileByHash(MakeECHash(uint8_t(200 + d))));
			ASSERT_NE(nullptr, m_downloads.back());
		}
		CClientCredits* shared = nullptr;
		for (size_t i = 0; i < ClientCount; ++i) {
			CPeerClient* client = MakeStreamClient(uint8_t(i));
			client->SetClientFilename(wxString::Format(wxT("asked name %zu"), i % 9));
			if (i % 3 == 0) {
				// Credits several clients share, each at its own address.
				if (!shared) {
					shared = client->GetCredits();
				}
				client->SetCredits(shared);
			}
			if (i % 2 == 0) {
				client->SetUploadFile(m_files[i].get());
				client->SetUploadFileHash(m_files[i]->GetFileHash());
				client->SetWaitStartTime(m_now - uint32_t(i) * 1000);
			}
			if (i % 5 == 0) {
				CPartFile* download = m_downloads[i % m_downloads.size()];
				core.downloadQueue->AddSourceClient(download, client);
				client->ChangeRequestFile(download);
			}
			core.clientList->AddClient(client);
			if (i % 4 == 0) {
				// Bans that ran out long ago go when a score is asked for.
				core.clientList->BanAddress(client->GetDestinationCode(),
					uint32_t(GetMillisecondTicks()) - CClientList::BanTime - 5000);
			}
			if (i % 2 == 0 && i < 60) {
				// A waiting list long enough for its rank index.
				client->SetUploadState(US_NONE);
				CUploadQueueTestAccess::SetLastSlotTick(*core.uploadQueue, m_now);
				core.uploadQueue->AddClientToQueue(client);
			}
		}
	}

	static CMD4Digest HashOf(size_t i)
	{
		uint8_t hash[16] = {};
		for (size_t k = 0; k < 16; ++k) {
			hash[k] = uint8_t(i * 7 + k * 13 + (i >> 8));
		}
		hash[0] = uint8_t(i);
		hash[1] = uint8_t(i >> 8);
		return CMD4Digest(hash);
	}

	static std::string Bytes(const CECMessage& reply) { return CECSocket::EncodeFrame(reply, 0); }

	std::vector<CPartFile*> m_downloads;
};

TEST_F(ECParallelUpdate, AnswersMadeOnHelpersAreTheBytesOfAnswersMadeAlone)
{
	CECServerSocket alone(*m_server, StandInSocket(), 3, 0);
	CECServerSocket helped(*m_server, StandInSocket(), 4, 0);
	// The helped connection first: the first reads of the node (comments,
	// kept links, credits' waits, bans) happen on its poll.
	std::string first;
	{
		ECHelperLimit limit(4);
		first = Bytes(*Poll(helped));
	}
	{
		ECHelperLimit limit(0);
		EXPECT_EQ(first, Bytes(*Poll(alone)));
	}
	// The answer holds every object.
	std::unique_ptr<CECMessage> fresh = FreshPoll();
	EXPECT_EQ(FileCount + m_downloads.size() + 3, fresh->GetChildCount());
	ASSERT_NE(nullptr, fresh->GetTagByName(ECT_CLIENT));
	EXPECT_EQ(ClientCount, fresh->GetTagByName(ECT_CLIENT)->GetChildCount());

	// Changes to some objects, a later clock: both connections carry the
	// same changes.
	const struct {
		const char* what;
		std::function<void()> change;
	} cases[] = {
		{"nothing", [] {}},
		{"the clock", [&] { m_now += 60000; }},
		{"names and a comment", [&] {
			for (size_t i = 0; i < FileCount; i += 11) {
				m_files[i]->SetFileName(CFilePath(wxString::Format(wxT("renamed %zu.ogg"), i)));
			}
			m_files[5]->SetCommentAndRating(wxT("a comment"), 4);
		}},
		{"clients' files and names", [&] {
			for (size_t i = 1; i < ClientCount; i += 7) {
				CPeerClient* client = m_clients[i].Get();
				client->SetClientFilename(wxT("another name"));
				client->SetUploadFile(m_files[i + 100].get());
				client->SetUploadFileHash(m_files[i + 100]->GetFileHash());
			}
			m_now += 1000;
		}},
	};
	for (const auto& c : cases) {
		c.change();
		std::string helpedBytes;
		{
			ECHelperLimit limit(7);
			helpedBytes = Bytes(*Poll(helped));
		}
		ECHelperLimit limit(0);
		EXPECT_EQ(helpedBytes, Bytes(*Poll(alone))) << c.what;
	}
}

} // namespace
