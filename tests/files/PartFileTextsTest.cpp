// What the GUI and remote control read of a download: status text and
// rank, remaining time, preview, category filters, the file number, the
// feedback text and the sources' ratings and comments.

#include "PartFileSourceTestUtil.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <memory>

using namespace pfsources_test;
using tolvo_test::TempDir;

namespace {

// The download's rate becomes kBps through one light pass over a
// downloading source.
CClientRef SetRate(CPartFile& file, float kBps)
{
	// The source is handed back so the caller can keep a reference to it while it reads the
	// download's rate, text or remaining time.
	CClientRef source = AddSource(file, 0x2100, DS_DOWNLOADING);
	source->SetDownloadRate(kBps);
	// Setting the rate on the source alone is not enough: the download takes it over in this pass,
	// so it has to come after SetDownloadRate.
	file.Process(0, 0);
	return source;
}

} // namespace

TEST(PartFileTexts, StatusTextAndSortRank)
{
	// Pause and Stop run against a folder that does not exist, so nothing they try to save there
	// can land among real downloads.
	ScopedSetting<CFilePath> temp(CPreferenceStore::TempDir, CFilePath(wxT("/nonexistent/tolvo-temp")));
	enum Command { NONE, PAUSE, PAUSE_NO_SPACE, STOP };
	struct Case {
		uint8_t stored;
		Command command;
		const wchar_t* text;
		int rank;
	};
	// Text and rank are chosen separately, so the same command can change one and not the other.
	// Stopping a hashing download keeps "Hashing" but gives rank 2, while stopping an erroneous
	// one changes the text to "Stopped" and keeps rank 6. A lack of disk space has its own text
	// yet ranks 1 like a waiting download, not 2 like a paused one.
	const Case cases[] = {
		{PS_EMPTY, NONE, L"Waiting", 1},
		{PS_READY, NONE, L"Waiting", 1},
		{PS_EMPTY, PAUSE, L"Paused", 2},
		{PS_EMPTY, PAUSE_NO_SPACE, L"Insufficient disk space", 1},
		{PS_EMPTY, STOP, L"Stopped", 2},
		{PS_WAITINGFORHASH, NONE, L"Hashing", 3},
		{PS_HASHING, STOP, L"Hashing", 2},
		{PS_ALLOCATING, NONE, L"Allocating", 1},
		{PS_ERROR, NONE, L"Erroneous", 6},
		{PS_ERROR, STOP, L"Stopped", 6},
		{PS_COMPLETING, PAUSE, L"Completing", 4},
		{PS_COMPLETE, NONE, L"Complete", 5},
		{PS_COMPLETE, STOP, L"Complete", 5},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << int(c.stored) << " command " << int(c.command));
		std::unique_ptr<CPartFile> file = MakeDownload(wxT("status.bin"), 1000);
		// The status is set before the command, since the rows describe a command given to a
		// download already in that state.
		file->SetStatus(c.stored);
		switch (c.command) {
			case PAUSE: file->Pause(false); break;
			case PAUSE_NO_SPACE: file->Pause(true); break;
			case STOP: file->Stop(true); break;
			case NONE: break;
		}
		EXPECT_EQ(file->GetStatusText(), wxString(c.text));
		EXPECT_EQ(file->GetStatusSortRank(), c.rank);
	}

	// A download that receives data ranks 0, ahead of every row above.
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("busy.bin"), 1000);
	CClientRef source = SetRate(*file, 1.0f);
	EXPECT_EQ(file->GetStatusText(), wxT("Downloading"));
	EXPECT_EQ(file->GetStatusSortRank(), 0);
}

TEST(PartFileTexts, RemainingSeconds)
{
	// Without a source there is no rate to divide by, and -1 stands for an unknown time.
	std::unique_ptr<CPartFile> idle = MakeDownload(wxT("idle.bin"), 10240);
	EXPECT_EQ(idle->GetRemainingSeconds(), -1);

	// At 0.0005 kB/s the 10 kB would take 20000 seconds; so small a rate counts as unknown instead
	// of giving that figure.
	std::unique_ptr<CPartFile> crawl = MakeDownload(wxT("crawl.bin"), 10240);
	CClientRef slow = SetRate(*crawl, 0.0005f);
	EXPECT_EQ(crawl->GetRemainingSeconds(), -1);

	// 10240 bytes at 1 kB/s, with 1024 bytes to the kB, make 10 seconds.
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("eta.bin"), 10240);
	CClientRef fast = SetRate(*file, 1.0f);
	EXPECT_EQ(file->GetRemainingSeconds(), 10);
}

TEST(PartFileTexts, PreviewNeedsTheFirstBytesOfAudioOrVideo)
{
	struct Case {
		const wchar_t* name;
		uint64_t size;
		uint64_t presentUpTo;  // bytes 0 to this one are there
		bool preview;
	};
	// A file below 262144 bytes has no preview even when complete. At exactly that size, the last
	// byte, 262143, must be there. In a larger file byte 262144 is needed as well, so having 0 to
	// 262143 is not enough. A complete text file shows that the type is required too.
	const Case cases[] = {
		{L"short.avi", 262143, 262142, false},
		{L"exact.avi", 262144, 262143, true},
		{L"exact.avi", 262144, 262142, false},
		{L"larger.mp3", 300000, 262143, false},
		{L"larger.mp3", 300000, 262144, true},
		{L"larger.txt", 300000, 299999, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << wxString(c.name) << " " << c.presentUpTo);
		std::unique_ptr<CPartFile> file = MakeDownload(c.name, c.size);
		file->GetGapList().FillRange(0, c.presentUpTo);
		EXPECT_EQ(file->CanPreview(), c.preview);
	}
}

TEST(PartFileTexts, CategoryFilterOfTheAllView)
{
	ScopedSetting<CFilePath> temp(CPreferenceStore::TempDir, CFilePath(wxT("/nonexistent/tolvo-temp")));
	std::unique_ptr<CPartFile> paused = MakeDownload(wxT("clip.avi"), 1000);
	paused->Pause();
	std::unique_ptr<CPartFile> stopped = MakeDownload(wxT("song.mp3"), 1000);
	stopped->Stop(true);
	std::unique_ptr<CPartFile> waiting = MakeDownload(wxT("notes.txt"), 1000);
	// The other two stay in category 0, which is what lets acfAllOthers tell them apart from this
	// one.
	waiting->SetCategory(2);

	struct Case {
		AllCategoryFilter filter;
		int category;
		bool paused;
		bool stopped;
		bool waiting;
	};
	// Category 0 is the view over all categories, and there the filter decides: the text file of
	// category 2 still matches acfText. Category 3 holds none of the three, so even acfAll matches
	// nothing there. Paused and stopped exclude each other, and neither counts as waiting or
	// active. A filter value outside the known ones, such as 40, lets everything through.
	const Case cases[] = {
		{acfAll, 0, true, true, true},
		{acfAllOthers, 0, true, true, false},
		{acfAllOthers, 2, false, false, true},
		{acfAll, 3, false, false, false},
		{acfIncomplete, 0, true, true, true},
		{acfCompleted, 0, false, false, false},
		{acfWaiting, 0, false, false, true},
		{acfDownloading, 0, false, false, false},
		{acfPaused, 0, true, false, false},
		{acfStopped, 0, false, true, false},
		{acfVideo, 0, true, false, false},
		{acfAudio, 0, false, true, false},
		{acfText, 0, false, false, true},
		{acfActive, 0, false, false, true},
		{static_cast<AllCategoryFilter>(40), 0, true, true, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << int(c.filter) << " category " << c.category);
		ScopedSetting<AllCategoryFilter> filter(CPreferenceStore::AllcatType, c.filter);
		EXPECT_EQ(paused->MatchesCategoryFilter(c.category), c.paused);
		EXPECT_EQ(stopped->MatchesCategoryFilter(c.category), c.stopped);
		EXPECT_EQ(waiting->MatchesCategoryFilter(c.category), c.waiting);
	}
}

TEST(PartFileTexts, RemovingACategoryRenumbersTheOthers)
{
	const uint8_t before[] = {0, 1, 2, 3, 4};
	// The removed category's downloads fall back to 0, lower numbers stay, and higher ones move
	// down by one: 3 becomes 2 and 4 becomes 3.
	const uint8_t after[] = {0, 1, 0, 2, 3};
	for (size_t i = 0; i < 5; ++i) {
		std::unique_ptr<CPartFile> file = MakeDownload(wxT("cat.bin"), 1000);
		file->SetCategory(before[i]);
		file->OnCategoryRemoved(2);
		EXPECT_EQ(file->GetCategory(), after[i]) << int(before[i]);
	}
}

TEST(PartFileTexts, MetFileNumberAndActiveTime)
{
	// CreateNew needs a real folder here. It is declared first, so it outlives both the settings
	// and the downloads that use it.
	TempDir dir;
	ScopedSetting<CFilePath> temp(CPreferenceStore::TempDir, CFilePath(wxString::FromUTF8(dir.Path().c_str())));
	ScopedSetting<bool> allocate(CPreferenceStore::AllocateFullFile, false);
	std::unique_ptr<CPartFile> first = MakeDownload(wxT("one.bin"), 1000, 1);
	first->CreateNew();
	std::unique_ptr<CPartFile> second = MakeDownload(wxT("two.bin"), 1000, 2);
	second->CreateNew();
	// In an empty folder the numbers start at 1, and the second download gets the next one.
	EXPECT_EQ(first->GetMetFileNumber(), 1);
	EXPECT_EQ(second->GetMetFileNumber(), 2);

	// No number without a state file; no active time without a network.
	std::unique_ptr<CPartFile> memory = MakeDownload(wxT("mem.bin"), 1000);
	EXPECT_EQ(memory->GetMetFileNumber(), 0);
	memory->SetActiveTimeRunning(true);
	EXPECT_EQ(memory->GetDownloadActiveTime(), 0u);
	memory->SetActiveTimeRunning(false);
	EXPECT_EQ(memory->GetDownloadActiveTime(), 0u);
}

TEST(PartFileTexts, RatingsAverageTheSourcesThatPassTheFilter)
{
	ScopedSetting<bool> filterOn(CPreferenceStore::FilterComments, true);
	ScopedSetting<wxString> words(CPreferenceStore::CommentFilter, wxString(wxT("spam")));
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("rated.bin"), 1000);
	std::vector<CClientRef> sources;
	// These sources carry a rating but no comment, so the average is 5 while HasComments stays
	// false.
	for (uint32_t i = 0; i < 60; ++i) {
		CClientRef source = AddSource(*file, 0x2200 + i, DS_ONQUEUE);
		source->SetFileRating(5);
		sources.push_back(source);
	}
	file->RecalcSourceRatings();
	EXPECT_EQ(file->GetUserRating(), 5);
	EXPECT_FALSE(file->HasComments());

	// A filtered comment takes its rating along; an accepted one counts.
	sources[0]->SetFileComment(wxT("buy spam now"));
	sources[0]->SetFileRating(1);
	sources[1]->SetFileComment(wxT("fine"));
	sources[1]->SetFileRating(2);
	file->RecalcSourceRatings();
	EXPECT_TRUE(file->HasComments());
	// 58 sources with 5 and one with 2 give 292 / 59, which whole-number division cuts to 4.
	EXPECT_EQ(file->GetUserRating(), (58 * 5 + 2) / 59);

	// The comment list holds filtered comments too, and skips sources
	// without comment or rating.
	for (size_t i = 2; i < sources.size(); ++i) {
		sources[i]->SetFileRating(0);
	}
	sources[0]->SetUserName(wxT("bob"));
	sources[0]->SetClientFilename(wxT("theirs.bin"));
	// The list starts with three blank entries to show that collecting replaces old content: two
	// entries must remain, not five.
	std::vector<SourceCommentEntry> comments(3);
	file->CollectSourceComments(comments);
	ASSERT_EQ(comments.size(), 2u);
	// The order of the entries is left open, so bob's is looked up and 1 - bob is the other one.
	size_t bob = comments[0].userName == wxT("bob") ? 0 : 1;
	EXPECT_EQ(comments[bob].fileName, wxT("theirs.bin"));
	EXPECT_EQ(comments[bob].rating, 1);
	EXPECT_EQ(comments[bob].comment, wxT("buy spam now"));
	EXPECT_EQ(comments[1 - bob].comment, wxT("fine"));
}

TEST(PartFileTexts, FeedbackTextAddsTheDownloadRows)
{
	std::unique_ptr<CPartFile> file = MakeDownload(wxT("feedback.bin"), 2048);
	CClientRef a = AddSource(*file, 0x2301, DS_ONQUEUE);
	CClientRef b = AddSource(*file, 0x2302, DS_ONQUEUE);
	const wxString text = file->BuildFeedbackText();
	EXPECT_TRUE(text.StartsWith(wxT("File name: feedback.bin\nFile size: ")));
	EXPECT_TRUE(text.Contains(wxT("\nShare ratio: 0.00%\n")));
	// This row and "Sources: 2" below are different counts: the two sources added here appear only
	// in the latter.
	EXPECT_TRUE(text.Contains(wxT("\nTotal sources: 0\n")));
	EXPECT_TRUE(text.Contains(wxT("\nDownloaded: 0 bytes (0.00%)\nSources: 2\n")));
	EXPECT_TRUE(text.EndsWith(wxT("Status: Waiting\n")));

	// Once complete, the download rows drop out, but the status remains the last line.
	file->SetStatus(PS_COMPLETE);
	const wxString done = file->BuildFeedbackText();
	EXPECT_FALSE(done.Contains(wxT("Downloaded")));
	EXPECT_TRUE(done.EndsWith(wxT("Status: Complete\n")));
}
