// The upload side of a shared file: its upload clients and their rows, the
// automatic upload priority, the part availability, the complete-source
// estimate, source-exchange answers and the shared-file hooks.

#include "PartFileSourceTestUtil.h"

#include "app/Notify.h"
#include "app/NotifyHooks.h"
#include "files/DownloadQueue.h"
#include "files/KnownFile.h"
#include "files/KnownFileHooks.h"
#include "files/SharedFileList.h"
#include "support/KnownFileTestAccess.h"
#include "support/LogCapture.h"
#include "support/NullGuiUpdates.h"
#include "support/PartFileTestAccess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace pfsources_test;
using tolvo_test::LogCapture;

namespace {

// The shared-files rows the core asks for, in order.
class RecordingGui : public tolvo_test::NullGuiUpdates {
public:
	struct PeerRow {
		CKnownFile* file;
		uint32_t ecid;
		SourceItemType type;
	};

	void InsertSharedPeerRow(CKnownFile* file, const CClientRef& client, SourceItemType type) override
	{
		added.push_back({file, client->GetECID(), type});
	}
	void EraseSharedPeerRows(uint32_t ecid, const CKnownFile* file) override
	{
		erased.emplace_back(ecid, file);
	}
	void RefreshSharedFileRow(CKnownFile* file) override { refreshed.push_back(file); }

	std::vector<PeerRow> added;
	std::vector<std::pair<uint32_t, const CKnownFile*>> erased;
	std::vector<CKnownFile*> refreshed;
};

// Registers the GUI for the scope.
class ScopedGui {
public:
	explicit ScopedGui(VeskNotify::IGuiUpdates* gui) { VeskNotify::SetGuiUpdates(gui); }
	~ScopedGui() { VeskNotify::SetGuiUpdates(nullptr); }
	ScopedGui(const ScopedGui&) = delete;
	ScopedGui& operator=(const ScopedGui&) = delete;
};

class KnownFileUploadSide : public ::testing::Test {
protected:
	static constexpr uint64_t Size = 3 * PARTSIZE - 5;

	void SetUp() override
	{
		file = std::make_unique<CKnownFile>();
		file->SetFileHash(MakeHash(9));
		file->SetFileName(CFilePath(wxT("shared.bin")));
		file->SetFileSize(Size);
		file->RefreshPartsInfo();
	}

	void TearDown() override
	{
		// The clients forget the file before it goes.
		file.reset();
	}

	// A peer that asked for the file, in the upload state, with the parts of
	// its upload part map (none: it sent no map).
	CClientRef Client(uint32_t code, uint8_t state = US_ONUPLOADQUEUE, const std::vector<size_t>* parts = nullptr)
	{
		CClientRef ref(new CPeerClient(MakeDestination(code), CI2PAddress::null, nullptr, 1));
		ref->SetUploadFile(file.get());
		ref->SetUploadFileHash(file->GetFileHash());
		ref->SetUploadState(state);
		ref->AssignUserHash(MakeHash(static_cast<uint8_t>(code)));
		if (parts) {
			ref->SetUploadPartStatus(PartMap(3, *parts));
		}
		return ref;
	}

	// The same, listed as an upload client of the file.
	CClientRef Uploader(uint32_t code, const std::vector<size_t>& parts, uint8_t state = US_ONUPLOADQUEUE)
	{
		CClientRef ref = Client(code, state, &parts);
		file->AddUploadingClient(ref);
		return ref;
	}

	std::unique_ptr<CKnownFile> file;
};

std::vector<uint32_t> Codes(const Answer& answer)
{
	std::vector<uint32_t> out;
	for (const SourceExchangeEntry& entry : answer.entries) {
		out.push_back(entry.destination.hashCode());
	}
	std::sort(out.begin(), out.end());
	return out;
}

} // namespace

// ---- upload clients and their rows

TEST_F(KnownFileUploadSide, AddAndRemoveTellThePeerListOnce)
{
	RecordingGui gui;
	ScopedGui scope(&gui);

	CClientRef queued = Client(0x100, US_ONUPLOADQUEUE);
	CClientRef uploading = Client(0x101, US_UPLOADING);
	CClientRef connecting = Client(0x102, US_CONNECTING);
	file->AddUploadingClient(queued);
	file->AddUploadingClient(uploading);
	file->AddUploadingClient(connecting);
	file->AddUploadingClient(queued);
	file->AddUploadingClient(CClientRef());
	EXPECT_EQ(file->GetUploadingClientCount(), 3u);

	ASSERT_EQ(gui.added.size(), 3u);
	EXPECT_EQ(gui.added[0].file, file.get());
	EXPECT_EQ(gui.added[0].ecid, queued->GetECID());
	EXPECT_EQ(gui.added[0].type, AVAILABLE_SOURCE);
	EXPECT_EQ(gui.added[1].type, AVAILABLE_SOURCE);
	EXPECT_EQ(gui.added[2].type, UNAVAILABLE_SOURCE);

	// Removing by the set's own element must not leave the reference
	// dangling while the row is dropped.
	const uint32_t ecid = connecting->GetECID();
	connecting = CClientRef();
	file->RemoveUploadingClient(*std::find_if(file->GetUploadingClients().begin(),
		file->GetUploadingClients().end(), [ecid](const CClientRef& ref) { return ref->GetECID() == ecid; }));
	file->RemoveUploadingClient(uploading);
	file->RemoveUploadingClient(uploading);
	ASSERT_EQ(gui.erased.size(), 2u);
	EXPECT_EQ(gui.erased[0], std::make_pair(ecid, static_cast<const CKnownFile*>(file.get())));
	EXPECT_EQ(gui.erased[1].first, uploading->GetECID());
	EXPECT_EQ(file->GetUploadingClientCount(), 1u);
}

TEST_F(KnownFileUploadSide, AutomaticPriorityFollowsTheNumberOfClients)
{
	RecordingGui gui;
	ScopedGui scope(&gui);
	file->SetAutoUpPriority(true);
	file->SetUpPriority(PR_NORMAL);

	// Clients from 1 to 21: the priority after each is added.
	std::vector<CClientRef> clients;
	for (uint32_t n = 1; n <= 21; ++n) {
		clients.push_back(Client(0x200 + n));
		file->AddUploadingClient(clients.back());
		const uint8_t expected = n <= 1 ? PR_HIGH : (n <= 20 ? PR_NORMAL : PR_LOW);
		EXPECT_EQ(file->GetUpPriority(), expected) << n << " clients";
	}
	// The row is refreshed on each change only: to high, normal and low.
	EXPECT_EQ(std::count(gui.refreshed.begin(), gui.refreshed.end(), file.get()), 3);

	// Back down to none: normal at 20, high from 1 down.
	while (!clients.empty()) {
		file->RemoveUploadingClient(clients.back());
		clients.pop_back();
		const size_t n = clients.size();
		const uint8_t expected = n <= 1 ? PR_HIGH : (n <= 20 ? PR_NORMAL : PR_LOW);
		EXPECT_EQ(file->GetUpPriority(), expected) << n << " clients";
	}

	// A priority the user chose is left alone.
	file->SetAutoUpPriority(false);
	file->SetUpPriority(PR_VERYHIGH);
	for (uint32_t n = 0; n < 3; ++n) {
		clients.push_back(Client(0x300 + n));
		file->AddUploadingClient(clients.back());
	}
	EXPECT_EQ(file->GetUpPriority(), PR_VERYHIGH);
}

TEST_F(KnownFileUploadSide, CompletedDownloadRecomputesItsAutomaticPriority)
{
	std::unique_ptr<CPartFile> download = MakeDownload(wxT("done.bin"), 1000);
	download->SetAutoUpPriority(true);
	std::vector<CClientRef> clients;
	for (uint32_t n = 0; n < 3; ++n) {
		clients.emplace_back(new CPeerClient(MakeDestination(0x400 + n), CI2PAddress::null, nullptr, 1));
		download->AddUploadingClient(clients.back());
	}
	download->SetUpPriority(PR_LOW);
	CPartFileTestAccess::SetStatusByte(*download, PS_COMPLETING);
	tolvo_test::TempDir dir;
	const std::string completed = dir.File("done.bin");
	std::ofstream(completed) << "done";
	download->OnCompletionFinished(false, CFilePath(wxString::FromUTF8(completed.c_str())));
	EXPECT_EQ(download->GetStatus(), PS_COMPLETE);
	// High is set and at once recomputed for three upload clients.
	EXPECT_EQ(download->GetUpPriority(), PR_NORMAL);
}

TEST_F(KnownFileUploadSide, DestroyedFileIsForgottenByItsClients)
{
	CClientRef mine = Uploader(0x500, {});
	CClientRef moved = Uploader(0x501, {});
	CKnownFile other;
	moved->SetUploadFile(&other);
	moved->SetUploadFileHash(MakeHash(1));

	file.reset();
	EXPECT_EQ(mine->GetUploadFile(), nullptr);
	EXPECT_EQ(mine->GetUploadFileHash(), CMD4Digest());
	// A client that already asks for another file keeps it.
	EXPECT_EQ(moved->GetUploadFile(), &other);
	EXPECT_EQ(moved->GetUploadFileHash(), MakeHash(1));
	moved->SetUploadFile(nullptr);
}

// ---- availability and the complete-source estimate

TEST_F(KnownFileUploadSide, AvailabilityCountsMapsOfTheFilesPartCount)
{
	CClientRef a = Client(0x600, US_ONUPLOADQUEUE);
	a->SetUploadPartStatus(PartMap(3, {0, 2}));
	CClientRef odd = Client(0x601, US_ONUPLOADQUEUE);
	odd->SetUploadPartStatus(PartMap(4, {0, 1, 2, 3}));
	CClientRef none = Client(0x602, US_ONUPLOADQUEUE);

	file->AdjustPartAvailability(*a, true);
	file->AdjustPartAvailability(*a, true);
	file->AdjustPartAvailability(*odd, true);
	file->AdjustPartAvailability(*none, true);
	EXPECT_EQ(file->GetAvailability(), (std::vector<uint16_t>{2, 0, 2}));

	file->AdjustPartAvailability(*a, false);
	file->AdjustPartAvailability(*a, false);
	file->AdjustPartAvailability(*a, false);
	EXPECT_EQ(file->GetAvailability(), (std::vector<uint16_t>{0, 0, 0}));

	// A vector of the wrong length is reset; a removal stops there, an
	// addition counts into the fresh vector.
	CKnownFileTestAccess::Availability(*file) = {7};
	file->AdjustPartAvailability(*a, false);
	EXPECT_EQ(file->GetAvailability(), (std::vector<uint16_t>{0, 0, 0}));
	CKnownFileTestAccess::Availability(*file) = {7};
	file->AdjustPartAvailability(*a, true);
	EXPECT_EQ(file->GetAvailability(), (std::vector<uint16_t>{1, 0, 1}));

	// The counts saturate instead of wrapping.
	CKnownFileTestAccess::Availability(*file) = {UINT16_MAX, 0, 0};
	file->AdjustPartAvailability(*a, true);
	EXPECT_EQ(file->GetAvailability(), (std::vector<uint16_t>{UINT16_MAX, 0, 1}));
}

TEST_F(KnownFileUploadSide, CompleteSourceEstimate)
{
	struct Case {
		const char* what;
		std::vector<uint16_t> reported;   // complete-source counts of mapped clients
		uint16_t count;
		uint16_t low;
		uint16_t high;
	};
	// Every mapped client has all three parts except the first, which has
	// none: the smallest availability is the number of clients minus one.
	const Case cases[] = {
		// n = 1: the own count alone.
		{"no clients", {}, 0, 0, 0},
		// n = 3, values {1, 5, 9}: low = max(v[1], 1) = 5, high = max(v[2], 5).
		{"two clients", {5, 9}, 5, 5, 9},
		// n = 19: eighteen reports of 0, own 17: v[9] = 0 is below it.
		{"n = 19 below the own count", std::vector<uint16_t>(18, 0), 17, 17, 17},
		// n = 19: eighteen reports of 40, own 17: v[9] = 40, v[14] = 40.
		{"n = 19 above the own count", std::vector<uint16_t>(18, 40), 40, 40, 40},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		std::vector<CClientRef> clients;
		for (size_t i = 0; i < c.reported.size(); ++i) {
			const std::vector<size_t> parts = i == 0 ? std::vector<size_t>{} : std::vector<size_t>{0, 1, 2};
			clients.push_back(Uploader(0x700 + static_cast<uint32_t>(i), parts));
			clients.back()->SetUploadCompleteSources(c.reported[i]);
			file->AdjustPartAvailability(*clients.back(), true);
		}
		CKnownFileTestAccess::ExpireCompleteSourcesTime(*file);
		file->RefreshPartsInfo();
		EXPECT_EQ(file->GetCompleteSourcesCount(), c.count);
		EXPECT_EQ(file->GetCompleteSourcesCountLo(), c.low);
		EXPECT_EQ(file->GetCompleteSourcesCountHi(), c.high);
		file.reset();
	}
}

TEST_F(KnownFileUploadSide, CompleteSourceEstimateFromTwentyValues)
{
	// Nineteen mapped clients reporting 1..19 and the own count 0 (nobody
	// has part 1): sorted 0..19, j = 15, k = 17.
	std::vector<CClientRef> clients;
	for (uint16_t i = 1; i <= 19; ++i) {
		clients.push_back(Uploader(0x800 + i, {0, 2}));
		clients.back()->SetUploadCompleteSources(i);
		file->AdjustPartAvailability(*clients.back(), true);
	}
	// Clients without a map, or with one of another size, report nothing.
	CClientRef unmapped = Uploader(0x8F0, {});
	unmapped->SetUploadPartStatus(CBitArray());
	unmapped->SetUploadCompleteSources(1000);
	CClientRef odd = Uploader(0x8F1, {});
	odd->SetUploadPartStatus(PartMap(5, {}));
	odd->SetUploadCompleteSources(1000);

	CKnownFileTestAccess::ExpireCompleteSourcesTime(*file);
	const uint64_t before = static_cast<uint64_t>(std::time(nullptr));
	file->RefreshPartsInfo();
	EXPECT_EQ(file->GetCompleteSourcesCountLo(), 0);
	EXPECT_EQ(file->GetCompleteSourcesCount(), 15);
	EXPECT_EQ(file->GetCompleteSourcesCountHi(), 17);
	EXPECT_GE(CKnownFileTestAccess::CompleteSourcesTime(*file), before + 60);

	// Within the minute nothing is recomputed.
	for (const CClientRef& client : clients) {
		client->SetUploadCompleteSources(0);
	}
	file->RefreshPartsInfo();
	EXPECT_EQ(file->GetCompleteSourcesCount(), 15);
	EXPECT_TRUE(file->BuildFeedbackText().Contains(wxT("\nOn Queue: 21\nComplete sources: 15\n")));
}

TEST_F(KnownFileUploadSide, NewFileWaitsBeforeItsFirstEstimate)
{
	CClientRef a = Uploader(0x900, {0, 1, 2});
	a->SetUploadCompleteSources(30);
	file->AdjustPartAvailability(*a, true);
	const uint64_t created = CKnownFileTestAccess::CompleteSourcesTime(*file);
	EXPECT_NE(created, 0u);
	if (static_cast<uint64_t>(std::time(nullptr)) <= created) {
		file->RefreshPartsInfo();
		EXPECT_EQ(file->GetCompleteSourcesCount(), 0);
	}
	// Loading a record of another size resets the availability.
	CKnownFileTestAccess::Availability(*file) = {1};
	file->RefreshPartsInfo();
	EXPECT_EQ(file->GetAvailability(), (std::vector<uint16_t>{0, 0, 0}));
}

// ---- source-exchange answers

class KnownFileSourceExchange : public KnownFileUploadSide {
protected:
	void SetUp() override
	{
		KnownFileUploadSide::SetUp();
		const std::vector<size_t> parts = {0};
		asker = Client(0xA5A5, US_ONUPLOADQUEUE, &parts);
		asker->SetSupportsSourceExchange2(true);
		file->AddUploadingClient(asker);
	}

	void TearDown() override
	{
		asker = CClientRef();
		KnownFileUploadSide::TearDown();
	}

	std::unique_ptr<CProtocolPacket> Build(uint8_t version, uint16_t options = 0)
	{
		return std::unique_ptr<CProtocolPacket>(file->BuildSourceExchangeAnswer(*asker, version, options));
	}

	CClientRef asker;
};

TEST_F(KnownFileSourceExchange, NamesTheUploadClientsWithPartsTheAskerLacks)
{
	std::vector<CClientRef> keep;
	keep.push_back(Uploader(0x1001, {1}));                  // has a part the asker lacks
	keep.push_back(Uploader(0x1002, {0}));                  // only what the asker has
	keep.push_back(Uploader(0x1003, {2}, US_UPLOADING));    // receiving it now
	keep.push_back(Client(0x1004, US_ONUPLOADQUEUE));       // sent no part map
	file->AddUploadingClient(keep.back());
	keep.push_back(Uploader(0x1005, {1}, US_CONNECTING));   // neither queued nor uploading
	keep.push_back(Uploader(0x1006, {1}, US_NONE));
	keep.push_back(Uploader(0x1007, {}));                   // has nothing
	CClientRef odd = Uploader(0x1008, {});
	odd->SetUploadPartStatus(PartMap(2, {0, 1}));           // a map of another size
	keep.push_back(odd);

	std::unique_ptr<CProtocolPacket> packet = Build(6, 3);
	ASSERT_TRUE(packet);
	EXPECT_EQ(packet->GetOpCode(), OP_ANSWERSOURCES2);
	const Answer answer = Decode(*packet);
	EXPECT_EQ(answer.version, 4);
	EXPECT_EQ(answer.hash, file->GetFileHash());
	EXPECT_EQ(Codes(answer), (std::vector<uint32_t>{0x1001, 0x1003, 0x1004}));
	EXPECT_EQ(answer.payloadSize, 1u + 16u + 2u + 3u * 404u);
	for (const SourceExchangeEntry& entry : answer.entries) {
		EXPECT_EQ(entry.userHash, MakeHash(static_cast<uint8_t>(entry.destination.hashCode())));
	}

	// The old framing in the version the asker announced.
	asker->SetSupportsSourceExchange2(false);
	asker->SetSourceExchange1Version(1);
	packet = Build(4);
	ASSERT_TRUE(packet);
	EXPECT_EQ(packet->GetOpCode(), OP_ANSWERSOURCES);
	const Answer old = Decode(*packet, 1);
	EXPECT_EQ(old.payloadSize, 16u + 2u + 3u * GetSourceExchangeEntrySize(1));
	EXPECT_EQ(Codes(old), (std::vector<uint32_t>{0x1001, 0x1003, 0x1004}));
}

TEST_F(KnownFileSourceExchange, NoUsefulSourceMakesNoPacket)
{
	// The asker alone.
	EXPECT_FALSE(Build(4));
	// Others that have nothing it lacks.
	CClientRef same = Uploader(0x2001, {0});
	CClientRef away = Uploader(0x2002, {1, 2}, US_NONE);
	EXPECT_FALSE(Build(4));
}

TEST_F(KnownFileSourceExchange, AnswerStopsAt501Sources)
{
	std::vector<CClientRef> keep;
	for (uint32_t i = 0; i < 600; ++i) {
		keep.push_back(Uploader(0x10000 + i, {1}));
	}
	std::unique_ptr<CProtocolPacket> packet = Build(4);
	ASSERT_TRUE(packet);
	EXPECT_TRUE(packet->IsPacked());
	const Answer answer = Decode(*packet);
	EXPECT_EQ(answer.count, 501);
	EXPECT_EQ(answer.entries.size(), 501u);
}

TEST_F(KnownFileSourceExchange, WrongFileOrMapIsRefusedAndLogged)
{
	ScopedDebugCategory category(LOGCAT_KNOWN_FILE_LIST);
	LogCapture log;
	CClientRef source = Uploader(0x3001, {1});

	// Another hash than the file's.
	asker->SetUploadFileHash(MakeHash(1));
	EXPECT_FALSE(Build(4));
	EXPECT_TRUE(log.HasLine(wxT("File mismatch on source packet (K) Sending: shared.bin  From: shared.bin")));

	// Another file altogether.
	CKnownFile other;
	other.SetFileName(CFilePath(wxT("other.bin")));
	asker->SetUploadFile(&other);
	asker->SetUploadFileHash(file->GetFileHash());
	EXPECT_FALSE(Build(4));
	EXPECT_TRUE(log.HasLine(wxT("File mismatch on source packet (K) Sending: other.bin  From: shared.bin")));
	asker->SetUploadFile(file.get());

	// A part map of another size, or none.
	asker->SetUploadPartStatus(PartMap(2, {}));
	EXPECT_FALSE(Build(4));
	EXPECT_TRUE(log.HasLine(
		wxT("Impossible situation: different partcounts for the same known file: 2 (client) and 3 (file)")));
	asker->SetUploadPartStatus(CBitArray());
	EXPECT_FALSE(Build(4));
	EXPECT_TRUE(log.HasLine(
		wxT("Impossible situation: different partcounts for the same known file: 0 (client) and 3 (file)")));

	// And with a fitting map again, the unknown options are logged.
	asker->SetUploadPartStatus(PartMap(3, {}));
	EXPECT_TRUE(Build(4, 5));
	EXPECT_TRUE(log.HasLine(wxT("Client requested unknown options for SourceExchange2: 5")));
}

TEST(KnownFileSourceExchangeEmpty, FileWithoutUploadClientsHasNoAnswer)
{
	CKnownFile file;
	file.SetFileSize(1000);
	CPeerClient asker(MakeDestination(1), CI2PAddress::null, nullptr, 1);
	asker.SetUploadFile(&file);
	EXPECT_EQ(file.BuildSourceExchangeAnswer(asker, 4, 0), nullptr);
	asker.SetUploadFile(nullptr);
}

// ---- the shared-file hooks

TEST(KnownFileHooks, CommandsReachOnlyFilesTheListsHold)
{
	CSharedFilesHost host;
	CSharedFileList shared(nullptr, &host);
	CDownloadQueue queue;
	CKnownFile file;
	file.SetFileHash(MakeHash(3));
	file.SetFileName(CFilePath(wxT("hooked.bin")));
	file.SetFileSize(1000);
	ASSERT_TRUE(shared.InsertFile(&file));
	CKnownFile stranger;
	stranger.SetFileSize(1000);

	SetSharedFileListHooks(&shared, &queue);
	VeskNotify::SetUploadPriority(&file, PR_VERYHIGH);
	EXPECT_EQ(file.GetUpPriority(), PR_VERYHIGH);
	EXPECT_FALSE(file.IsAutoUpPriority());
	// Not a priority: ignored.
	VeskNotify::SetUploadPriority(&file, 9);
	EXPECT_EQ(file.GetUpPriority(), PR_VERYHIGH);

	// Automatic: recomputed at once for no upload client.
	VeskNotify::SetAutoUploadPriority(&file);
	EXPECT_TRUE(file.IsAutoUpPriority());
	EXPECT_EQ(file.GetUpPriority(), PR_HIGH);

	// A file neither list holds is left alone.
	stranger.SetAutoUpPriority(false);
	stranger.SetUpPriority(PR_LOW);
	VeskNotify::SetUploadPriority(&stranger, PR_HIGH);
	VeskNotify::SetAutoUploadPriority(&stranger);
	EXPECT_EQ(stranger.GetUpPriority(), PR_LOW);
	EXPECT_FALSE(stranger.IsAutoUpPriority());

	SetSharedFileListHooks(nullptr, nullptr);
	VeskNotify::SetUploadPriority(&file, PR_LOW);
	EXPECT_EQ(file.GetUpPriority(), PR_HIGH);
	shared.RemoveFile(&file);
}
