/*
 * Runs CDownloadQueue without a node, on downloads made in memory and on real part files in a
 * throw-away temporary folder. A queue test sets the static preferences, builds its own queue on
 * the stack, feeds it through AddDownload, link text, a hand-over file or LoadDownloads, and then
 * reads back lookups, folder contents and captured log lines. An accepted download belongs to the
 * queue; a refused or removed one belongs to the test, which is why those sit in a unique_ptr.
 * Settings, queue hooks and the server clock are shared by the whole process, so a test puts back
 * what it changes, through the fixture or by hand. A restart is played by closing the scope of a
 * first queue before a second one loads the same folder.
 */
#include "files/DownloadQueue.h"

#include "app/Notify.h"
#include "base/Preferences.h"
#include "files/KnownMetTestUtil.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "base/KadId128.h"
#include "base/I2PAddress.h"
#include "servers/ServerClock.h"
#include "support/Destinations.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/ScopedSetting.h"
#include "support/SearchResultRecorder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using known_test::HashOf;
using tolvo_test::LogCapture;
using tolvo_test::ScopedDebugCategory;
using tolvo_test::ScopedSetting;
using tolvo_test::TempDir;

namespace {

wxString Text(const std::string& text)
{
	return wxString::FromUTF8(text.c_str());
}

bool Exists(const std::string& path)
{
	return wxFileExists(Text(path));
}

// Upper-case hexadecimal of a hash of one repeated byte.
wxString HashText(uint8_t value)
{
	return HashOf(value).Encode();
}

// Builds the plain eD2k file link, without sources or part hashes. The name goes in as an argument
// and not as part of the format, so a "%2F" in it reaches the queue unchanged.
wxString FileLink(const wxString& name, uint64_t size, uint8_t hashByte)
{
	return wxString::Format(wxT("ed2k://|file|%s|%llu|%s|/"), name, static_cast<unsigned long long>(size),
		HashText(hashByte));
}

// The preferences the queue reads, restored after each test.
class DownloadQueueTest : public ::testing::Test {
protected:
	// Messages of the queue's debug category are captured only while this object lives, so a test
	// that expects one calls this before it acts. The category stays on until the fixture is
	// destroyed.
	void EnableQueueDebugLog() { m_queueLog = std::make_unique<ScopedDebugCategory>(LOGCAT_DOWNLOAD_QUEUE); }

	// A download made in memory only, without files.
	static CPartFile* MakeDownload(uint8_t hashByte, const wxString& name)
	{
		// The caller owns the new object until AddDownload returns true. After a refusal it still
		// has to be deleted by the test.
		CPartFile* file = new CPartFile();
		file->SetFileHash(HashOf(hashByte));
		file->SetFileName(CFilePath(name));
		file->SetFileSize(1000);
		return file;
	}

	// Category 1 does not exist without categories configured: a download
	// made in memory has no state file the queue could save.
	static bool AddInMemory(CDownloadQueue& queue, CPartFile* file, bool paused = false)
	{
		return queue.AddDownload(file, paused, 1);
	}

	std::string TempFile(const std::string& name) const { return m_temp.File(name); }

	// The folders are declared before the settings below, whose initialisers read their paths.
	// Destruction runs the other way round, so the preferences point back to their old folders
	// before these two are removed.
	TempDir m_temp;
	TempDir m_incoming;

private:
	ScopedSetting<CFilePath> m_tempDir{CPreferenceStore::TempDir, CFilePath(Text(m_temp.Path()))};
	ScopedSetting<CFilePath> m_incomingDir{CPreferenceStore::IncomingDir, CFilePath(Text(m_incoming.Path()))};
	ScopedSetting<bool> m_paused{CPreferenceStore::AddNewFilesPaused, false};
	ScopedSetting<bool> m_check{CPreferenceStore::CheckDiskspace, false};
	// Set to its own current value: the point is only to have it saved, since tests write
	// MinFreeDiskSpace directly.
	ScopedSetting<uint32_t> m_minFree{CPreferenceStore::MinFreeDiskSpace, CPreferenceStore::MinFreeDiskSpace};
	ScopedSetting<bool> m_startNext{CPreferenceStore::StartNextFile, false};
	ScopedSetting<bool> m_sameCat{CPreferenceStore::StartNextFileSameCat, false};
	ScopedSetting<bool> m_alpha{CPreferenceStore::StartNextFileAlpha, false};
	std::unique_ptr<ScopedDebugCategory> m_queueLog;
};

} // namespace

// ---- computations

TEST(DownloadQueueLimits, SpeedFactor)
{
	// The rate is in bytes per second, the maximum in KB per second, and the factor is a
	// percentage. A factor of 0 stands for no limit, so it lies outside the range of 50 to 200
	// that a real limit is held in.
	struct Case {
		uint32_t maxKBps;
		uint32_t rate;
		uint32_t factor;
	} cases[] = {
		{100, 2048, 200},    // 100 * 102400 / 2049 = 4997, lowered to 200
		{100, 1500, 0},      // a slow last tick: no limit
		{0, 100000, 0},      // no limit set
		{10, 1000000, 50},   // 1, raised to 50
		{10, 10000, 102},    // 1024000 / 10001
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.factor, CDownloadQueue::ComputeSpeedFactor(c.maxKBps, c.rate)) << c.maxKBps << " " << c.rate;
	}
}

TEST(DownloadQueueLimits, SourceLimits)
{
	// One count gives the values one and two above it: 7 becomes 8 and 9. Two counts do the same
	// with their mean: 5 and 1 give 3, so 4 and 5. With four, the sorted list is 3, 10, 20, 40,
	// and the limits lie one below the second and third entries: 10 - 1 = 9 and 20 - 1 = 19. Zeros
	// must not push a limit below 1, and the largest 16-bit counts must not wrap.
	struct Case {
		std::vector<uint16_t> counts;
		uint32_t rare;
		uint32_t common;
	} cases[] = {
		{{}, 50, 100},
		{{7}, 8, 9},
		{{0, 0}, 1, 2},
		{{5, 1}, 4, 5},
		{{40, 3, 20, 10}, 9, 19},    // sorted first: q = 1, m = 1
		{{0, 0, 0}, 1, 1},
		{{65535, 65535, 65535, 65535, 65535}, 65534, 65534},
	};
	for (const Case& c : cases) {
		uint32_t rare = 0;
		uint32_t common = 0;
		CDownloadQueue::ComputeSourceLimits(c.counts, rare, common);
		EXPECT_EQ(c.rare, rare) << c.counts.size();
		EXPECT_EQ(c.common, common) << c.counts.size();
	}
}

TEST_F(DownloadQueueTest, MinimumFreeSpace)
{
	// One part is the lower bound, whatever is configured: 5 MiB is 5242880 bytes, less than a
	// part, and a switched-off check ignores the 500. From 10 MiB on the configured amount counts.
	// The last case needs the multiplication done in 64 bits.
	struct Case {
		bool check;
		uint32_t minMB;
		uint64_t bytes;
	} cases[] = {
		{true, 5, PARTSIZE},
		{false, 500, PARTSIZE},
		{true, 10, 10ULL * 1048576},
		{true, 0xFFFFFFFF, 0xFFFFFFFFULL * 1048576},  // no 32-bit overflow
	};
	for (const Case& c : cases) {
		CPreferenceStore::CheckDiskspace = c.check;
		CPreferenceStore::MinFreeDiskSpace = c.minMB;
		EXPECT_EQ(c.bytes, CDownloadQueue::GetMinFreeSpace()) << c.check << " " << c.minMB;
	}
}

TEST_F(DownloadQueueTest, TemporaryFolderHoldsLargeFiles)
{
	EXPECT_TRUE(CDownloadQueue::IsLargeFileCapable(CPreferenceStore::TempDir));
}

// ---- the queue itself

TEST_F(DownloadQueueTest, RefusesASecondDownloadOfAHash)
{
	CDownloadQueue queue;
	tolvo_test::SearchResultRecorder results;
	LogCapture log;
	ASSERT_TRUE(AddInMemory(queue, MakeDownload(1, wxT("first.bin"))));
	EXPECT_TRUE(log.HasLine(wxT("Downloading first.bin")));
	// Search results of the hash now show it downloading.
	EXPECT_EQ(results.hashes, std::vector<CMD4Digest>{HashOf(1)});

	// A separate object with the hash already queued. The queue must refuse it by hash, name the
	// first download in its message and send no second notification for the search results.
	std::unique_ptr<CPartFile> again(MakeDownload(1, wxT("again.bin")));
	EXPECT_FALSE(AddInMemory(queue, again.get()));
	EXPECT_TRUE(log.HasLine(wxT("You are already trying to download the file first.bin")));
	EXPECT_EQ(results.hashes.size(), 1u);
	EXPECT_EQ(1u, queue.GetFileCount());
	// Membership goes by object and not by hash: hash 1 is queued, yet this object is not.
	EXPECT_FALSE(queue.ContainsFile(again.get()));
}

TEST_F(DownloadQueueTest, LookupsSeeQueuedAndCompletedDownloads)
{
	CDownloadQueue queue;
	CPartFile* a = MakeDownload(1, wxT("a"));
	CPartFile* b = MakeDownload(2, wxT("b"));
	ASSERT_TRUE(AddInMemory(queue, a));
	ASSERT_TRUE(AddInMemory(queue, b));
	// Two downloads are queued, so index 2 is the first one past the end and must give null.
	EXPECT_EQ(nullptr, queue.GetFileByIndex(2));
	EXPECT_EQ(nullptr, queue.GetFileByHash(HashOf(3)));

	// Completed: no longer queued, still found by hash, listed last.
	queue.RemoveDownload(a, true);
	// RemoveDownload hands the object back even when it is listed as completed. The queue still
	// points to it, so it must outlive that list entry; RemoveCompletedEntries below drops the
	// entry before the pointer goes out of scope.
	std::unique_ptr<CPartFile> completed(a);
	EXPECT_FALSE(queue.ContainsFile(a));
	EXPECT_EQ(a, queue.GetFileByHash(HashOf(1)));
	std::vector<CPartFile*> all;
	queue.CopyFileList(all);
	// The completed download comes after the queued one although it was added first.
	EXPECT_EQ((std::vector<CPartFile*>{b, a}), all);

	// A completed hash is refused as a new download too.
	std::unique_ptr<CPartFile> again(MakeDownload(1, wxT("a")));
	EXPECT_FALSE(AddInMemory(queue, again.get()));

	// Removed without being completed, it leaves no trace: unlike the first download, it can no
	// longer be found by hash.
	queue.RemoveDownload(b, false);
	std::unique_ptr<CPartFile> removed(b);
	EXPECT_EQ(0u, queue.GetFileCount());
	EXPECT_EQ(nullptr, queue.GetFileByHash(HashOf(2)));

	// A remote front-end clears the completed entry: it leaves the list
	// under a new EC id; an unknown id changes nothing.
	const uint32_t oldId = a->GetECID();
	// The unknown id stands first, so it must not end the pass before the real one is handled. The
	// object itself is not deleted by this call, as its new id is read right after.
	queue.RemoveCompletedEntries({oldId + 1000, oldId});
	EXPECT_NE(oldId, a->GetECID());
	EXPECT_EQ(nullptr, queue.GetFileByHash(HashOf(1)));
	all.clear();
	queue.CopyFileList(all);
	EXPECT_TRUE(all.empty());
}

TEST_F(DownloadQueueTest, InvalidCategoryFallsBackToTheDefault)
{
	EnableQueueDebugLog();
	CDownloadQueue queue;
	LogCapture log;
	CPartFile* file = MakeDownload(1, wxT("a"));
	// 300 does not fit into eight bits and would come out as 44 if cut down. The add succeeds all
	// the same, with the download in category 0.
	ASSERT_TRUE(queue.AddDownload(file, false, 300));
	EXPECT_EQ(0, file->GetCategory());
	EXPECT_TRUE(log.HasLine(wxT("Tried to add download into invalid category.")));
}

TEST_F(DownloadQueueTest, ObserverGetsTheQueuedDownloadsAndTheChanges)
{
	CDownloadQueue queue;
	std::vector<CPartFile*> files;
	for (uint8_t i = 1; i <= 3; ++i) {
		files.push_back(MakeDownload(i, wxT("f")));
		ASSERT_TRUE(AddInMemory(queue, files.back()));
	}
	CQueueObserver<CPartFile*> observer;
	// Attaching hands over the three downloads already queued; later changes reach the observer
	// through the queue's own add and remove calls.
	ASSERT_TRUE(queue.AttachObserver(&observer));

	CPartFile* added = MakeDownload(4, wxT("g"));
	ASSERT_TRUE(AddInMemory(queue, added));
	files.push_back(added);
	// This one was handed over on attaching but not taken yet. It has to be withdrawn from the
	// observer too, or TakeNext would return a download that is about to be deleted.
	queue.RemoveDownload(files[0], false);
	std::unique_ptr<CPartFile> removed(files[0]);

	std::vector<CPartFile*> taken;
	// TakeNext returns null once nothing is waiting, which ends the loop.
	for (CPartFile* file = observer.TakeNext(); file; file = observer.TakeNext()) {
		taken.push_back(file);
	}
	// Both lists are sorted by address because the order in which the observer gives them out is
	// not part of the test. Expected are downloads 2, 3 and 4.
	std::sort(taken.begin(), taken.end());
	std::vector<CPartFile*> expected(files.begin() + 1, files.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(expected, taken);
}

TEST_F(DownloadQueueTest, PausedAddStartsOnlyInAnEmptyQueue)
{
	CDownloadQueue queue;
	CPartFile* first = MakeDownload(1, wxT("a"));
	ASSERT_TRUE(AddInMemory(queue, first, true));
	// Asked to start paused, but nothing else was queued, so it runs. The second add meets a queue
	// with one entry and keeps the request.
	EXPECT_FALSE(first->IsStopped());
	CPartFile* second = MakeDownload(2, wxT("b"));
	ASSERT_TRUE(AddInMemory(queue, second, true));
	EXPECT_TRUE(second->IsStopped());
}

TEST_F(DownloadQueueTest, SortsByPriority)
{
	CDownloadQueue queue;
	CPartFile* low = MakeDownload(1, wxT("low"));
	CPartFile* high = MakeDownload(2, wxT("high"));
	CPartFile* normal = MakeDownload(3, wxT("normal"));
	for (CPartFile* file : {low, high, normal}) {
		// Automatic priority is switched off first, so that the value set below is the one the
		// sort sees.
		file->SetAutoDownPriority(false);
	}
	low->SetDownloadPriority(PR_DL_LOW, false, false);
	high->SetDownloadPriority(PR_DL_HIGH, false, false);
	normal->SetDownloadPriority(PR_DL_NORMAL, false, false);
	for (CPartFile* file : {low, high, normal}) {
		// Added as low, high, normal, which is neither the sorted order nor its reverse. No call
		// but AddDownload touches the queue, so the add itself must sort.
		ASSERT_TRUE(AddInMemory(queue, file));
	}
	EXPECT_EQ(high, queue.GetFileByIndex(0));
	EXPECT_EQ(normal, queue.GetFileByIndex(1));
	EXPECT_EQ(low, queue.GetFileByIndex(2));
}

TEST_F(DownloadQueueTest, StartNextFileResumesTheBestPausedDownload)
{
	// The names tell a case-blind comparison from a plain one: by character code "Zulu" would come
	// before "alpha". It also has the highest priority, so in the second case the name must win
	// over the priority.
	struct Case {
		bool alpha;
		int expected;  // index into the downloads below
	} cases[] = {
		{false, 1},  // the highest priority
		{true, 0},   // the first name, case ignored
	};
	for (const Case& c : cases) {
		// A new queue for each case, as the one before has already resumed a download.
		CDownloadQueue queue;
		CPartFile* files[] = {MakeDownload(1, wxT("alpha")), MakeDownload(2, wxT("Zulu")),
			MakeDownload(3, wxT("beta"))};
		for (CPartFile* file : files) {
			file->SetAutoDownPriority(false);
			file->SetDownloadPriority(file == files[1] ? PR_DL_HIGH : PR_DL_NORMAL, false, false);
		}
		for (CPartFile* file : files) {
			ASSERT_TRUE(AddInMemory(queue, file));
			file->Pause();
		}
		CPreferenceStore::StartNextFile = false;
		// With the preference off the call must report that nothing was started, although three
		// paused downloads are waiting.
		EXPECT_FALSE(queue.StartNextFile(nullptr));

		CPreferenceStore::StartNextFile = true;
		CPreferenceStore::StartNextFileAlpha = c.alpha;
		EXPECT_TRUE(queue.StartNextFile(nullptr));
		for (int i = 0; i < 3; ++i) {
			// Exactly one may run afterwards: the expected one is no longer paused and the other
			// two still are.
			EXPECT_EQ(i != c.expected, files[i]->IsPaused()) << c.alpha << " " << i;
		}
	}
}

TEST_F(DownloadQueueTest, OutOfSpacePausesAndSpaceResumes)
{
	CPreferenceStore::CheckDiskspace = true;
	{
		// More than any disk has: everything pauses as out of space.
		CPreferenceStore::MinFreeDiskSpace = 0xFFFFFFFF;
		// The setting counts in MiB: 0xFFFFFFFF of them is just under 2^52 bytes, about 4 PiB.
		CDownloadQueue queue;
		CPartFile* file = MakeDownload(1, wxT("a"));
		ASSERT_TRUE(AddInMemory(queue, file));
		queue.CheckDiskSpace(CPreferenceStore::TempDir);
		EXPECT_TRUE(file->IsPaused());
		EXPECT_TRUE(file->IsInsufficientDiskSpace());
	}
	{
		// Room again (the check runs on a new queue: once a minute only).
		CPreferenceStore::MinFreeDiskSpace = 10;
		CDownloadQueue queue;
		CPartFile* file = MakeDownload(1, wxT("a"));
		ASSERT_TRUE(AddInMemory(queue, file));
		// The argument marks the pause as one for lack of space. Such a pause is what the disk
		// check lifts, so the next line makes sure that the mark is set before the check runs.
		file->Pause(true);
		ASSERT_TRUE(file->IsInsufficientDiskSpace());
		queue.CheckDiskSpace(CPreferenceStore::TempDir);
		EXPECT_FALSE(file->IsPaused());
		EXPECT_FALSE(file->IsInsufficientDiskSpace());
	}
}

TEST_F(DownloadQueueTest, CommandsForDownloadsNotInTheQueueAreIgnored)
{
	CDownloadQueue queue;
	// The commands reach a queue only through these hooks, which are global. They hold a plain
	// pointer to the local queue and must be taken out before it goes out of scope.
	SetDownloadQueueHooks(&queue);
	CPartFile* queued = MakeDownload(1, wxT("a"));
	ASSERT_TRUE(AddInMemory(queue, queued));
	// Owned by the test. If the delete command below acted on it, the object would be freed a
	// second time at the end of the scope.
	std::unique_ptr<CPartFile> stray(MakeDownload(2, wxT("b")));

	VeskNotify::PauseDownload(stray.get());
	VeskNotify::DeleteDownload(stray.get());
	VeskNotify::SetDownloadCategory(stray.get(), 0);
	EXPECT_FALSE(stray->IsPaused());

	// The same command on a queued download does work, which shows that the hooks are connected
	// and that the stray one was ignored for not being in the queue.
	VeskNotify::PauseDownload(queued);
	EXPECT_TRUE(queued->IsPaused());
	queued->SetAutoDownPriority(false);
	VeskNotify::SetDownloadPriority(queued, PR_DL_LOW, false);
	EXPECT_EQ(PR_DL_LOW, queued->GetDownloadPriority());
	SetDownloadQueueHooks(nullptr);
	// Without hooks the commands reach nothing.
	VeskNotify::ResumeDownload(queued);
	EXPECT_TRUE(queued->IsPaused());
}

// ---- links

TEST_F(DownloadQueueTest, RefusedLinksAddNothing)
{
	// Refused for different reasons: a magnet link without a size, a foreign scheme, text that
	// merely begins like the scheme, sizes of zero and below, and a hash that is not hexadecimal.
	// The size 274877906945 is 2^38 + 1, one byte above 256 GiB.
	struct Case {
		wxString text;
		wxString logged;
	} cases[] = {
		{wxT("magnet:?dn=x&xt=urn:ed2k:") + HashText(1).Lower(), wxT("Cannot convert magnet link to eD2k: magnet:?dn=x")},
		{wxT("http://example.i2p/file"), wxT("Unknown protocol of link: http://example.i2p/file")},
		{wxT("ED2K-file"), wxT("Unknown protocol of link: ED2K-file")},
		{FileLink(wxT("zero"), 0, 1), wxT("Invalid eD2k link! ERROR: ")},
		{FileLink(wxT("huge"), 274877906945ULL, 1), wxT("Invalid eD2k link! ERROR: ")},
		{wxT("ed2k://|file|neg|-5|") + HashText(1) + wxT("|/"), wxT("Invalid eD2k link! ERROR: ")},
		{wxT("ed2k://|file|badhash|10|0123XYZ|/"), wxT("Invalid eD2k link! ERROR: Invalid hash")},
		{wxT("ed2k://|file|ctl\x01|10|0123XYZ|/\n"), wxT("Invalid eD2k link! ERROR: ")},
	};
	CDownloadQueue queue;
	for (const Case& c : cases) {
		// A fresh capture for each link, so a line logged for an earlier one cannot satisfy the
		// check.
		LogCapture log;
		EXPECT_FALSE(queue.AddLinkFromText(c.text)) << c.text;
		EXPECT_TRUE(log.HasLine(c.logged)) << c.text << " / " << log.GetText();
	}
	EXPECT_EQ(0u, queue.GetFileCount());
	// The first download would take number 001, so its absence shows that no refused link got as
	// far as creating files.
	EXPECT_FALSE(Exists(TempFile("001.part.met")));
}

// The tests below create real part files (001.part, 001.part.met).

TEST_F(DownloadQueueTest, LinkCreatesAPartFile)
{
	CDownloadQueue queue;
	// No trailing "/": taken as if it had one.
	wxString link = FileLink(wxT("song.mp3"), 1000, 7);
	link.RemoveLast();
	ASSERT_TRUE(queue.AddLinkFromText(link));
	ASSERT_EQ(1u, queue.GetFileCount());
	CPartFile* file = queue.GetFileByIndex(0);
	EXPECT_EQ(HashOf(7), file->GetFileHash());
	EXPECT_EQ(1000u, file->GetFileSize());
	EXPECT_EQ(wxT("song.mp3"), file->GetFileName().GetPrintableName());
	EXPECT_TRUE(Exists(TempFile("001.part")));
	EXPECT_TRUE(Exists(TempFile("001.part.met")));

	// The same hash again adds nothing.
	EXPECT_TRUE(queue.AddLinkFromText(FileLink(wxT("other.mp3"), 1000, 7)));
	// The call above still returns true: the link itself was good. This differs from AddDownload,
	// which returns false for a hash it already has.
	EXPECT_EQ(1u, queue.GetFileCount());
	EXPECT_FALSE(Exists(TempFile("002.part.met")));
}

TEST_F(DownloadQueueTest, LinkNamesNeverLeaveTheTemporaryFolder)
{
	CDownloadQueue queue;
	// "%2F" decodes to a slash and "%7C" to a vertical bar. The decoded slash is replaced, so
	// "a%2Fb" is recorded as "a_b" and cannot act as a path.
	ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("a%2Fb"), 10, 1)));
	ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("..%2F..%2Fx%7Cy"), 10, 2)));
	ASSERT_EQ(2u, queue.GetFileCount());
	EXPECT_EQ(wxT("a_b"), queue.GetFileByHash(HashOf(1))->GetFileName().GetPrintableName());
	const wxString second = queue.GetFileByHash(HashOf(2))->GetFileName().GetPrintableName();
	EXPECT_EQ(wxNOT_FOUND, second.Find(wxT('/')));
	// The files are numbered; the names are only recorded in them.
	EXPECT_TRUE(Exists(TempFile("001.part.met")));
	EXPECT_TRUE(Exists(TempFile("002.part.met")));
	EXPECT_FALSE(Exists(m_temp.Path() + "/../x|y"));
}

TEST_F(DownloadQueueTest, MagnetWithTwoHashesTakesTheFirst)
{
	CDownloadQueue queue;
	const wxString magnet = wxT("magnet:?xt=urn:ed2k:") + HashText(3).Lower() + wxT("&xt=urn:ed2k:") +
		HashText(4).Lower() + wxT("&xl=100&dn=two");
	// Both hashes are well formed, so neither is dropped for being invalid; one download comes
	// out, under the first.
	ASSERT_TRUE(queue.AddLinkFromText(magnet));
	ASSERT_EQ(1u, queue.GetFileCount());
	EXPECT_EQ(HashOf(3), queue.GetFileByIndex(0)->GetFileHash());
}

TEST_F(DownloadQueueTest, HandOverFileIsExecutedAndRemoved)
{
	EnableQueueDebugLog();
	const std::string path = TempFile("ED2KLinks");
	// The lines end in CR LF as well as LF would allow, the command has blanks on both sides, and
	// one line is empty. A number after the last colon is the category: ":0" is cut off the first
	// link, while "clip:x1" has to keep its colon as part of the name.
	const std::string lines = std::string("  RAISE_DIALOG  \r\n") + "\r\n" +
		std::string(FileLink(wxT("one"), 10, 1).utf8_str()) + ":0\r\n" +
		// Not a number after the last ":": the whole line is the link.
		"magnet:?xt=urn:ed2k:" + std::string(HashText(2).Lower().utf8_str()) + "&xl=10&dn=clip:x1\r\n" +
		// A category that does not exist.
		std::string(FileLink(wxT("three"), 10, 3).utf8_str()) + ":42\r\n";
	tolvo_test::WriteFileBytes(path, lines);

	CDownloadQueue queue;
	LogCapture log;
	queue.ReadLinksFile(CFilePath(Text(path)));
	// The file must be gone after reading, or the next poll would carry out the same lines again.
	EXPECT_FALSE(Exists(path));
	// The command is not a link. Neither its name nor a complaint about an unknown protocol may
	// show up, which also proves that the blanks around it were trimmed.
	EXPECT_FALSE(log.Contains(wxT("RAISE_DIALOG")));
	EXPECT_FALSE(log.Contains(wxT("Unknown protocol")));

	ASSERT_EQ(3u, queue.GetFileCount());
	CPartFile* clip = queue.GetFileByHash(HashOf(2));
	ASSERT_NE(nullptr, clip);
	EXPECT_EQ(wxT("clip:x1"), clip->GetFileName().GetPrintableName());
	EXPECT_EQ(0, clip->GetCategory());
	// The link with category 42 is still added, in category 0, and the refusal of the category is
	// logged.
	EXPECT_EQ(0, queue.GetFileByHash(HashOf(3))->GetCategory());
	EXPECT_TRUE(log.HasLine(wxT("Tried to add download into invalid category.")));
}

TEST_F(DownloadQueueTest, RestartLoadsTheDownloads)
{
	{
		CDownloadQueue queue;
		ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("keep.bin"), 20000000, 5)));
	}
	// The first queue is destroyed by now and has let go of its part file; this one starts empty
	// and knows the download only from the folder.
	CDownloadQueue queue;
	LogCapture log;
	queue.LoadDownloads(CPreferenceStore::TempDir);
	ASSERT_EQ(1u, queue.GetFileCount());
	EXPECT_EQ(HashOf(5), queue.GetFileByIndex(0)->GetFileHash());
	EXPECT_EQ(wxT("keep.bin"), queue.GetFileByIndex(0)->GetFileName().GetPrintableName());
	EXPECT_TRUE(log.HasLine(wxT("Found 1 part file")));
	// The singular text is also the beginning of the plural one, so the plural is ruled out
	// separately.
	EXPECT_FALSE(log.HasLine(wxT("Found 1 part files")));
}

TEST_F(DownloadQueueTest, DuplicatePartFileIsSkippedAndKept)
{
	{
		CDownloadQueue queue;
		ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("dup.bin"), 1000, 6)));
	}
	// A second number with the same state and therefore the same hash. 001 is loaded first, so 002
	// is the one reported and skipped.
	ASSERT_TRUE(wxCopyFile(Text(TempFile("001.part.met")), Text(TempFile("002.part.met"))));
	ASSERT_TRUE(wxCopyFile(Text(TempFile("001.part")), Text(TempFile("002.part"))));

	CDownloadQueue queue;
	LogCapture log;
	queue.LoadDownloads(CPreferenceStore::TempDir);
	EXPECT_EQ(1u, queue.GetFileCount());
	EXPECT_TRUE(log.HasLine(wxT("WARNING: Duplicate partfile with hash '") + HashText(6) +
		wxT("' found, skipping: 002.part.met")));
	// Skipped, not deleted.
	EXPECT_TRUE(Exists(TempFile("002.part.met")));
	EXPECT_TRUE(Exists(TempFile("002.part")));
}

TEST_F(DownloadQueueTest, UnloadablePartFileIsReportedAndLeftAlone)
{
	const std::string garbage = "not a state file";
	// There is no 003.part beside it. That sets it apart from the unfinished creations in the next
	// test, where an unreadable state file is removed together with a data file that was never
	// written.
	tolvo_test::WriteFileBytes(TempFile("003.part.met"), garbage);

	CDownloadQueue queue;
	LogCapture log;
	queue.LoadDownloads(CPreferenceStore::TempDir);
	EXPECT_EQ(0u, queue.GetFileCount());
	// With the state file unreadable the backup is tried too, and there is none. Both failures are
	// logged and the garbage stays byte for byte.
	EXPECT_TRUE(log.HasLine(wxT("ERROR: Failed to load backup file. Search ")));
	EXPECT_TRUE(log.HasLine(wxT("ERROR: Failed to load PartFile '003.part.met'")));
	EXPECT_TRUE(log.HasLine(wxT("No part files found")));
	EXPECT_EQ(garbage, tolvo_test::ReadFileBytes(TempFile("003.part.met")));
}

TEST_F(DownloadQueueTest, LeftoversOfAnUnfinishedCreationAreRemovedAndTheirNumberReused)
{
	// 001 is a download that got no data yet: its state reads, it stays.
	{
		CDownloadQueue queue;
		ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("fresh.bin"), 5000000, 7)));
	}
	// Makes a data file of the given size, with 4096 bytes written at the given offset unless that
	// is negative. A failed assertion in here leaves the lambda only, not the test.
	auto sparse = [this](const std::string& name, off_t size, off_t written) {
		const int fd = ::open(TempFile(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		ASSERT_GE(fd, 0);
		// ftruncate sets the length without writing anything, so the file is one large hole, like
		// a part file that has received no block yet.
		ASSERT_EQ(0, ::ftruncate(fd, size));
		if (written >= 0) {
			ASSERT_EQ(4096, ::pwrite(fd, std::string(4096, 'x').data(), 4096, written));
		}
		::close(fd);
	};
	// Creations killed before their state file was written.
	sparse("002.part", 5000000, -1);
	tolvo_test::WriteFileBytes(TempFile("002.part.met.new"), std::string());
	sparse("003.part", 0, -1);
	// A state file that does not read, beside a data file never written.
	sparse("005.part", 5000000, -1);
	tolvo_test::WriteFileBytes(TempFile("005.part.met"), "not a state file");
	// Kept: a data file that holds data, a backup that reads, and names no
	// download of ours has.
	sparse("004.part", 5000000, 1 << 20);
	tolvo_test::WriteFileBytes(TempFile("004.part.met.new"), std::string());
	sparse("006.part", 5000000, -1);
	// The backup is a copy of the state of 001 and carries the same hash. It is neither loaded as
	// a second download nor deleted.
	ASSERT_TRUE(wxCopyFile(Text(TempFile("001.part.met")), Text(TempFile("006.part.met.bak"))));
	sparse("7.part", 1000, -1);
	sparse("0008.part", 1000, -1);

	CDownloadQueue queue;
	LogCapture log;
	queue.LoadDownloads(CPreferenceStore::TempDir);
	// Just 001 is loaded. The files kept below stay on disk without becoming downloads.
	ASSERT_EQ(1u, queue.GetFileCount());
	EXPECT_EQ(wxT("001.part.met"), queue.GetFileByIndex(0)->GetPartMetFileName().GetPrintableName());

	for (const char* gone : {"002.part", "002.part.met.new", "003.part", "005.part", "005.part.met"}) {
		EXPECT_FALSE(Exists(TempFile(gone))) << gone;
	}
	EXPECT_TRUE(log.HasLine(wxT("Removed leftovers of an unfinished download: 002.part.met.new, 002.part")));
	EXPECT_TRUE(log.HasLine(wxT("Removed leftovers of an unfinished download: 003.part")));
	EXPECT_TRUE(log.HasLine(wxT("Removed leftovers of an unfinished download: 005.part.met, 005.part")));
	size_t removals = 0;
	// Counts the occurrences in the log. The increment moves the search one character past the
	// last match, which would otherwise be found again without end.
	for (size_t at = 0; (at = log.GetText().find(wxT("Removed leftovers"), at)) != wxString::npos; ++at) {
		++removals;
	}
	// Three in all, for 002, 003 and 005, so none of the kept numbers was reported as removed.
	EXPECT_EQ(3u, removals);
	for (const char* kept : {"001.part", "001.part.met", "004.part", "004.part.met.new", "006.part",
			 "006.part.met.bak", "7.part", "0008.part"}) {
		EXPECT_TRUE(Exists(TempFile(kept))) << kept;
	}
	// Surviving is not enough: the block at 1 MiB must still hold what was written there.
	EXPECT_EQ(std::string(4096, 'x'), tolvo_test::ReadFileBytes(TempFile("004.part")).substr(1 << 20, 4096));

	// The first freed number is the next download's.
	ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("next.bin"), 3000, 8)));
	CPartFile* next = queue.GetFileByHash(HashOf(8));
	ASSERT_NE(nullptr, next);
	// 001 is in use and 002 was freed above, so the lowest free number is 002 and not the one
	// after the highest.
	EXPECT_EQ(wxT("002.part.met"), next->GetPartMetFileName().GetPrintableName());
}

TEST_F(DownloadQueueTest, AStateFileASaveLeftUnrenamedIsLoadedAndPutInPlace)
{
	{
		CDownloadQueue queue;
		ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("only-new.bin"), 5000000, 11)));
		ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("damaged.bin"), 5000000, 12)));
		ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("truncated.bin"), 5000000, 13)));
	}
	// Data the downloads already hold, which must survive whatever happens
	// to their state.
	const std::string data(4096, 'd');
	for (const char* name : {"001.part", "002.part", "003.part"}) {
		// Opened without O_TRUNC, so the file keeps its full size and the 4096 bytes land at 1 MiB
		// inside it.
		const int fd = ::open(TempFile(name).c_str(), O_WRONLY);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(4096, ::pwrite(fd, data.data(), data.size(), 1 << 20));
		::close(fd);
	}
	const std::string state1 = tolvo_test::ReadFileBytes(TempFile("001.part.met"));
	const std::string state2 = tolvo_test::ReadFileBytes(TempFile("002.part.met"));
	const std::string state3 = tolvo_test::ReadFileBytes(TempFile("003.part.met"));
	// 002.part.met is not in this list because it is overwritten with garbage below. After this
	// step no readable state is left under the usual names, just the copies held in memory.
	for (const char* name : {"001.part.met", "001.part.met.bak", "002.part.met.bak", "003.part.met",
			 "003.part.met.bak"}) {
		ASSERT_EQ(0, ::unlink(TempFile(name).c_str())) << name;
	}
	// 001: the creation's first save died before its rename. 002: the same
	// beside a state file that does not read. 003: the save died while it
	// wrote.
	ASSERT_TRUE(tolvo_test::WriteFileBytes(TempFile("001.part.met.new"), state1));
	ASSERT_TRUE(tolvo_test::WriteFileBytes(TempFile("002.part.met"), "not a state file"));
	ASSERT_TRUE(tolvo_test::WriteFileBytes(TempFile("002.part.met.new"), state2));
	// Half of a valid state: it begins correctly and breaks off, so the beginning alone must not
	// be enough to accept it.
	ASSERT_TRUE(tolvo_test::WriteFileBytes(TempFile("003.part.met.new"), state3.substr(0, state3.size() / 2)));
	// A complete one whose data file is gone (the download was deleted) is
	// no download either.
	ASSERT_TRUE(tolvo_test::WriteFileBytes(TempFile("004.part.met.new"), state3));

	CDownloadQueue queue;
	LogCapture log;
	queue.LoadDownloads(CPreferenceStore::TempDir);
	ASSERT_EQ(2u, queue.GetFileCount());
	ASSERT_NE(nullptr, queue.GetFileByHash(HashOf(11)));
	ASSERT_NE(nullptr, queue.GetFileByHash(HashOf(12)));
	// Download 13 could come back in two ways, from the cut-short 003 or from 004, which holds its
	// complete state without a data file. The null result covers both.
	EXPECT_EQ(nullptr, queue.GetFileByHash(HashOf(13)));
	EXPECT_EQ(wxT("only-new.bin"), queue.GetFileByHash(HashOf(11))->GetFileName().GetPrintableName());
	// The total is 2: the numbers 003 and 004 are left out before loading starts.
	EXPECT_TRUE(log.HasLine(wxT("Loading PartFile 2 of 2")));

	// In place as the state files, one line each.
	EXPECT_EQ(state1, tolvo_test::ReadFileBytes(TempFile("001.part.met")));
	EXPECT_EQ(state2, tolvo_test::ReadFileBytes(TempFile("002.part.met")));
	EXPECT_FALSE(Exists(TempFile("001.part.met.new")));
	EXPECT_FALSE(Exists(TempFile("002.part.met.new")));
	size_t restored = 0;
	for (size_t at = 0; (at = log.GetText().find(wxT("Restored the state file of"), at)) != wxString::npos; ++at) {
		++restored;
	}
	EXPECT_EQ(2u, restored);
	EXPECT_TRUE(log.HasLine(wxT("Restored the state file of 'only-new.bin' from ")));
	EXPECT_TRUE(log.HasLine(wxT("Restored the state file of 'damaged.bin' from ")));

	// The cut-short one is neither used nor removed.
	EXPECT_FALSE(Exists(TempFile("003.part.met")));
	EXPECT_EQ(state3.substr(0, state3.size() / 2), tolvo_test::ReadFileBytes(TempFile("003.part.met.new")));
	// The unusable files are passed over silently: no line about loading or failing may name them.
	EXPECT_FALSE(log.HasLine(wxT("003.part.met'")));
	EXPECT_FALSE(log.HasLine(wxT("004.part.met'")));
	EXPECT_TRUE(Exists(TempFile("004.part.met.new")));
	for (const char* name : {"001.part", "002.part", "003.part"}) {
		// The data is intact for all three, also for 003, whose state could not be restored.
		EXPECT_EQ(data, tolvo_test::ReadFileBytes(TempFile(name)).substr(1 << 20, 4096)) << name;
	}
}

TEST_F(DownloadQueueTest, LinkSourceGivenAsDestinationNeedsNoLookup)
{
	const std::vector<tolvo_test::DestinationPair> destinations = tolvo_test::LoadDestinations();
	ASSERT_FALSE(destinations.empty());
	CDownloadQueue queue;
	const wxString link = wxT("ed2k://|file|src.bin|1000|") + HashText(8) + wxT("|sources,") +
		Text(destinations[0].pub) + wxT("|/");
	ASSERT_TRUE(queue.AddLinkFromText(link));
	// Handed to the download at once (which passes it on to the running
	// application's queue: without one it goes no further here).
	EXPECT_EQ(0u, queue.GetResolveCount());
	ASSERT_EQ(1u, queue.GetFileCount());

	// A malformed 516-character destination is dropped with its line.
	LogCapture log;
	// 516 characters is the base64 length of 387 bytes, since 387 / 3 * 4 = 516. The text
	// therefore has the length of a destination and is not turned away for its size.
	wxString bad(wxT('A'), 516);
	// The hash belongs to the queued download, so the entry is dropped because of its destination
	// and not for want of a file. It must not stay behind waiting for a lookup either.
	queue.AddToResolve(HashOf(8), bad, wxString(), 0);
	EXPECT_EQ(0u, queue.GetResolveCount());
	EXPECT_TRUE(log.HasLine(wxT("CDownloadQueue::AddToResolve : DataFormatException in i2p destination AAAA")));
}

TEST_F(DownloadQueueTest, ProcessDerivesTheSourceLimits)
{
	CDownloadQueue queue;
	EXPECT_EQ(CDownloadQueue::DefaultRareFileLimit, queue.GetRareFileLimit());
	EXPECT_EQ(CDownloadQueue::DefaultCommonFileLimit, queue.GetCommonFileLimit());
	ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("limits.bin"), 1000, 9)));
	// One counted download without sources.
	queue.Process();
	// One download with a source count of 0 gives 0 + 1 = 1 and 1 + 1 = 2, as in the single-count
	// case of the limits test above.
	EXPECT_EQ(1u, queue.GetRareFileLimit());
	EXPECT_EQ(2u, queue.GetCommonFileLimit());
}

TEST_F(DownloadQueueTest, KademliaSourcesByType)
{
	const std::vector<tolvo_test::DestinationPair> destinations = tolvo_test::LoadDestinations();
	ASSERT_GE(destinations.size(), 2u);
	const CI2PAddress tcp(Text(destinations[0].pub));
	const CI2PAddress udp(Text(destinations[1].pub));

	CDownloadQueue queue;
	ASSERT_TRUE(queue.AddLinkFromText(FileLink(wxT("kad.bin"), 1000, 10)));
	CPartFile* file = queue.GetFileByIndex(0);
	// Results are matched to a download by the number of its search. Without this, the calls with
	// 77 would find no file and the checks by type would prove nothing.
	file->SetKadFileSearchID(77);

	// Another search, type 2, type 4 without a TCP destination, type 6 and
	// an unknown type add nothing.
	queue.AddSourceFromKad(78, CKadId128(1, 2, 3, 4), 5, tcp, udp, 0);
	queue.AddSourceFromKad(77, CKadId128(1, 2, 3, 4), 2, tcp, udp, 0);
	queue.AddSourceFromKad(77, CKadId128(1, 2, 3, 4), 4, CI2PAddress::null, udp, 0);
	queue.AddSourceFromKad(77, CKadId128(1, 2, 3, 4), 6, tcp, udp, 0);
	queue.AddSourceFromKad(77, CKadId128(1, 2, 3, 4), 9, tcp, udp, 0);
	EXPECT_EQ(0u, file->GetSourceCount());

	// A source that claims our own user hash is refused before anything else.
	uint8_t own[16];
	for (int i = 0; i < 16; ++i) {
		own[i] = static_cast<uint8_t>(i + 1);
	}
	const CMD4Digest savedHash = CPreferenceStore::UserHash;
	// The fixture does not save the user hash, so it is put back by hand. No assertion stands
	// between here and the restoring line, so the test cannot leave with the changed hash in
	// place.
	CPreferenceStore::UserHash = CMD4Digest(own);
	CKadId128 ownId;
	// Read from the same 16 bytes in big-endian order, so the id and the user hash stand for the
	// same value.
	ownId.ReadBigEndian(own);
	queue.AddSourceFromKad(77, ownId, 5, tcp, udp, 0);
	CPreferenceStore::UserHash = savedHash;
	EXPECT_EQ(0u, file->GetSourceCount());

	// The same type and addresses as in the refused call, with another id. That it is accepted now
	// shows that the id alone was the reason before.
	queue.AddSourceFromKad(77, CKadId128(1, 2, 3, 4), 5, tcp, udp, 0);
	EXPECT_EQ(1u, file->GetSourceCount());
	EXPECT_EQ(nullptr, queue.GetSourceByDest(CI2PAddress::null));
}

TEST_F(DownloadQueueTest, SourceByDestinationNeedsTheWholeDestination)
{
	// Two peers whose destinations share the code (anyone can pick the
	// first four bytes); the answer goes to the one the datagram came from.
	auto destination = [](uint8_t mark) {
		// The remaining bytes are zero, so two of these destinations differ in byte 100 alone.
		uint8_t raw[CI2PAddress::RAW_SIZE] = {0x44, 0x33, 0x22, 0x11};
		raw[100] = mark;
		CI2PAddress address;
		address.SetRawDestination(raw);
		return address;
	};
	const CI2PAddress first = destination(1);
	const CI2PAddress second = destination(2);
	// The comparison operator looks at the code and so calls them equal. A lookup that relied on
	// it would return the first source for both, which is what this test is about.
	ASSERT_TRUE(first == second);

	CDownloadQueue queue;
	CPartFile* file = MakeDownload(1, wxT("twins.bin"));
	ASSERT_TRUE(AddInMemory(queue, file));
	std::vector<CClientRef> sources;
	for (const CI2PAddress* udp : {&first, &second}) {
		CClientRef source(new CPeerClient(*udp, CI2PAddress::null, file, 1));
		source->SetUDPDestination(*udp);
		file->InsertSource(source);
		sources.push_back(source);
	}
	EXPECT_EQ(sources[0].Get(), queue.GetSourceByDest(first));
	EXPECT_EQ(sources[1].Get(), queue.GetSourceByDest(second));
	// The same code once more, but no source has this destination: a matching code must not be
	// enough for an answer.
	EXPECT_EQ(nullptr, queue.GetSourceByDest(destination(3)));
	// The clients were created with a pointer to the file. The sources are taken off while the
	// file and the clients all still exist.
	file->RemoveAllSources();
}

namespace {
// The clock is set as a plain function pointer, which can carry no state of its own, so the time
// it reports is kept here.
uint64_t s_serverNow = 0;
uint64_t ServerNow()
{
	return s_serverNow;
}
} // namespace

TEST_F(DownloadQueueTest, EndingTheServerDatagramPassStampsItsTime)
{
	SetServerClock(&ServerNow);
	s_serverNow = 5000;
	{
		// The inner scope ends the queue while the test clock is still installed.
		CDownloadQueue queue;
		EXPECT_EQ(queue.GetLastServerUDPRequest(), 0u);
		queue.EndServerUDPRequests();
		EXPECT_EQ(queue.GetLastServerUDPRequest(), 5000u);
		// A second pass must overwrite the earlier stamp and not keep the first.
		s_serverNow = 7500;
		queue.EndServerUDPRequests();
		EXPECT_EQ(queue.GetLastServerUDPRequest(), 7500u);
	}
	// Takes the test clock out again, so later tests in this process do not see a time that stands
	// still.
	SetServerClock(nullptr);
}
