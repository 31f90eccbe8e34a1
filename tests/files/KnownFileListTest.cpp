/*
 * Tests CKnownFileList, the store of file records behind known.met: loading, adding, looking up,
 * replacing and saving. Some tests write a byte image of known.met and then construct a list,
 * whose constructor reads the file at once; others start from an empty folder and call AddFile. A
 * list holds one current record per hash. A newcomer with the same hash but another name takes
 * that place, and the earlier record moves to the duplicates, where a lookup by name, date and
 * size still finds it. AddFile takes ownership only when it returns true, so tests keep a record
 * in a unique_ptr and release it for the list.
 */
#include "files/KnownFileList.h"

#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "app/App.h"
#include "files/KadPublisher.h"
#include "files/KnownFile.h"
#include "files/KnownMetTestUtil.h"
#include "support/FailedSave.h"
#include "files/SharedFileList.h"
#include "support/FileContents.h"
#include "support/FileSizeLimit.h"
#include "support/LogCapture.h"
#include "support/SearchResultRecorder.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/filefn.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using known_test::HashOf;
using known_test::MakeRecord;
using known_test::MetImage;
using known_test::RecordBytes;
using tolvo_test::LogCapture;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

// The verbose flag and the log category are global to the process, so the fixture saves and
// restores them; otherwise one test's settings would leak into the next.
class KnownFileListTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Both old values must be read before the two assignments below overwrite them.
		m_savedVerbose = CPreferenceStore::VerboseDebug;
		m_savedCategory = theLogger.IsCategoryEnabled(LOGCAT_KNOWN_FILE_LIST);
		CPreferenceStore::VerboseDebug = true;
		theLogger.SetCategoryEnabled(LOGCAT_KNOWN_FILE_LIST, true);
	}
	// GoogleTest also runs this after a failed ASSERT in the test body, so the settings come back
	// either way.
	void TearDown() override
	{
		CPreferenceStore::VerboseDebug = m_savedVerbose;
		theLogger.SetCategoryEnabled(LOGCAT_KNOWN_FILE_LIST, m_savedCategory);
	}

	wxString Folder() const { return wxString::FromUTF8(m_dir.Path().c_str()); }
	std::string MetPath() const { return m_dir.File("known.met"); }
	void WriteMet(const std::string& bytes) const { WriteFileBytes(MetPath(), bytes); }

	// Loads a list from the image written as known.met.
	std::unique_ptr<CKnownFileList> LoadImage(const std::string& image)
	{
		// The image must be on disk before the constructor runs. A second call in one test
		// overwrites known.met, but a list built earlier keeps its records in memory.
		WriteMet(image);
		return std::unique_ptr<CKnownFileList>(new CKnownFileList(Folder()));
	}

	TempDir m_dir;

private:
	bool m_savedVerbose = false;
	bool m_savedCategory = false;
};

// Records built with the same hashByte count as the same content: HashOf(hashByte) gives the hash
// to look them up by.
std::string Record(const wxString& name, uint64_t size, uint32_t date, uint8_t hashByte)
{
	return RecordBytes(*MakeRecord(name, size, date, hashByte));
}

} // namespace

TEST_F(KnownFileListTest, MissingFileIsAnEmptyListWithoutAMessage)
{
	// The capture has to exist before the list, because the constructor already tries to load.
	LogCapture log;
	CKnownFileList list(Folder());
	// An explicit second load makes the result visible, which the constructor cannot return.
	EXPECT_FALSE(list.Load());
	EXPECT_EQ(0u, list.GetFileCount());
	EXPECT_TRUE(log.GetText().empty());
}

TEST_F(KnownFileListTest, HeadersOldAndNewLoadAlikeOthersAreRefused)
{
	const std::string records = Record(wxT("a.txt"), 10, 1, 1) + Record(wxT("b.txt"), 20, 2, 2);
	// Both headers precede the same record bytes, so only the first byte of the image differs
	// between the rounds.
	for (const uint8_t header : {uint8_t(0x0F), uint8_t(0x0E)}) {
		std::unique_ptr<CKnownFileList> list = LoadImage(MetImage(header, 2, {records}));
		EXPECT_EQ(2u, list->GetFileCount()) << int(header);
	}
	// 0x00 is what an interrupted save leaves; any other byte is no list.
	for (const uint8_t header : {uint8_t(0x00), uint8_t(0x21)}) {
		LogCapture log;
		std::unique_ptr<CKnownFileList> list = LoadImage(MetImage(header, 2, {records}));
		// The two records are intact, so the header byte alone makes the loader give up before it
		// takes any of them.
		EXPECT_EQ(0u, list->GetFileCount());
		EXPECT_TRUE(log.Contains(wxT("WARNING: Known file list corrupted, contains invalid header.")));
	}
}

TEST_F(KnownFileListTest, DamagedFilesKeepTheRecordsBeforeTheDamage)
{
	const std::string first = Record(wxT("a.txt"), 10, 1, 1);
	const std::string second = Record(wxT("b.txt"), 20, 2, 2);
	struct Case {
		const char* what;
		std::string image;
		// Number of records expected to survive: those read completely before the damage.
		size_t kept;
		const wxChar* line;
	};
	// A count is only an upper bound on what can be read: with 0xFFFFFFFF and two records, both
	// load and the third read hits the end of the file. A cut or bad second record leaves just the
	// first.
	const Case cases[] = {
		{"empty file", std::string(), 0, wxT("IO error while reading known.met file")},
		{"header only", std::string(1, '\x0F'), 0, wxT("IO error while reading known.met file")},
		{"cut in the second record", MetImage(0x0F, 2, {first, second.substr(0, second.size() / 2)}), 1,
			wxT("IO error while reading known.met file")},
		{"count larger than the file", MetImage(0x0F, 0xFFFFFFFF, {first, second}), 2,
			wxT("IO error while reading known.met file")},
		{"tag of an unknown type", MetImage(0x0F, 2, {first, second.substr(0, 23) + std::string("\xFE\x24\x00\x00\x00\x00", 6)}), 1,
			wxT("Invalid entry in known file list, file may be corrupt: ")},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		WriteMet(c.image);
		CKnownFileList list(Folder());
		EXPECT_EQ(c.kept, list.GetFileCount());
		EXPECT_TRUE(log.Contains(c.line)) << log.GetText();
		// Loading reports failure even where records were kept, so a false result does not mean
		// that the list is empty.
		EXPECT_FALSE(list.Load());
	}
}

TEST_F(KnownFileListTest, FailedRecordIsSkippedAndTheRestLoads)
{
	// Part hashes that do not fit the size fail the record, not the list.
	std::unique_ptr<CKnownFile> wrong = MakeRecord(wxT("w.txt"), 10, 1, 1);
	// The hashes are set before the record is serialised, so the mismatch is found while loading,
	// not while building the image.
	wrong->SetPartHashes({HashOf(3), HashOf(4)});
	LogCapture log;
	std::unique_ptr<CKnownFileList> list =
		LoadImage(MetImage(0x0F, 2, {RecordBytes(*wrong), Record(wxT("b.txt"), 20, 2, 2)}));
	// The bad record is still complete in length, so the reader stands at the start of b.txt
	// afterwards and can go on. An unknown tag type, by contrast, ends the load.
	EXPECT_EQ(1u, list->GetFileCount());
	EXPECT_NE(nullptr, list->FindByHash(HashOf(2)));
	EXPECT_TRUE(log.Contains(wxT("Failed to load entry in known file list, file may be corrupt")));
}

TEST_F(KnownFileListTest, SameHashWithAnotherNameBecomesADuplicateAndSurvivesASave)
{
	const std::string image =
		MetImage(0x0F, 2, {Record(wxT("first.txt"), 10, 1, 7), Record(wxT("second.txt"), 10, 1, 7)});
	std::unique_ptr<CKnownFileList> list = LoadImage(image);
	ASSERT_EQ(1u, list->GetFileCount());
	ASSERT_EQ(1u, list->GetDuplicateCount());
	// The record read last wins the main place, so the order in the file decides which name is
	// current.
	EXPECT_EQ(wxT("second.txt"), list->FindByHash(HashOf(7))->GetFileName().GetPrintableName());
	// The arguments are name, date, size, whereas MakeRecord takes name, size, date: here date 1
	// and size 10.
	EXPECT_NE(nullptr, list->FindByNameDateSize(CFilePath(wxT("first.txt")), 1, 10));

	// Saved: the duplicate first, a count of 2; loaded again the same way.
	ASSERT_TRUE(list->Save());
	const std::string saved = ReadFileBytes(MetPath());
	EXPECT_EQ('\x0F', saved[0]);
	// The count is little-endian and includes duplicates: one current record plus one duplicate
	// gives 02 00 00 00.
	EXPECT_EQ(std::string("\x02\x00\x00\x00", 4), saved.substr(1, 4));
	// Records start at offset 5, after one header byte and four count bytes.
	EXPECT_EQ(Record(wxT("first.txt"), 10, 1, 7).substr(0, 22), saved.substr(5, 22));
	CKnownFileList again(Folder());
	EXPECT_EQ(1u, again.GetFileCount());
	EXPECT_EQ(1u, again.GetDuplicateCount());
	// Writing the duplicate first is what keeps this stable: on reload second.txt again comes last
	// and displaces first.txt. The opposite order would swap the two at each restart.
	EXPECT_EQ(wxT("second.txt"), again.FindByHash(HashOf(7))->GetFileName().GetPrintableName());
}

TEST_F(KnownFileListTest, TheSameRecordTwiceIsKeptOnce)
{
	LogCapture log;
	const std::string record = Record(wxT("twice.txt"), 10, 1, 3);
	std::unique_ptr<CKnownFileList> list = LoadImage(MetImage(0x0F, 3, {record, record, record}));
	// The second and third copies match the listed record in name as well as hash, so they are
	// refused instead of becoming duplicates.
	EXPECT_EQ(1u, list->GetFileCount());
	EXPECT_EQ(0u, list->GetDuplicateCount());
	EXPECT_TRUE(log.Contains(wxT("twice.txt is already on the list")));

	// A duplicate that turns up again is refused too.
	std::unique_ptr<CKnownFileList> withDuplicate = LoadImage(MetImage(0x0F, 3,
		{Record(wxT("x.txt"), 10, 1, 3), Record(wxT("y.txt"), 10, 1, 3), Record(wxT("x.txt"), 10, 1, 3)}));
	// y.txt displaces x.txt, which becomes the duplicate; the third record then matches that
	// duplicate and is dropped, so the count stays 1.
	EXPECT_EQ(1u, withDuplicate->GetDuplicateCount());
	EXPECT_TRUE(log.Contains(wxT("x.txt is on the duplicates list")));

	// By now known.met holds the x.txt and y.txt image. Saving the first list replaces it with
	// that list's single record.
	ASSERT_TRUE(list->Save());
	EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), ReadFileBytes(MetPath()).substr(1, 4));
}

TEST_F(KnownFileListTest, ZeroSizeFilesAreNeverAdded)
{
	CKnownFileList list(Folder());
	std::unique_ptr<CKnownFile> empty = MakeRecord(wxT("empty.txt"), 0, 1, 1);
	// The refusal leaves ownership with the unique_ptr, so the same record can be serialised below
	// to check the loading path as well.
	EXPECT_FALSE(list.AddFile(empty.get(), true));
	std::unique_ptr<CKnownFileList> loaded = LoadImage(MetImage(0x0F, 1, {RecordBytes(*empty)}));
	EXPECT_EQ(0u, loaded->GetFileCount());
}

TEST_F(KnownFileListTest, RestartFindsEverySavedFile)
{
	CKnownFileList list(Folder());
	// Each number yields a distinct record: 3 gives file3.bin with 300 bytes, date 1003 and
	// HashOf(3).
	for (uint8_t i = 1; i <= 20; ++i) {
		std::unique_ptr<CKnownFile> file = MakeRecord(wxString::Format(wxT("file%u.bin"), unsigned(i)), i * 100u,
			1000u + i, i);
		ASSERT_TRUE(list.AddFile(file.get(), true));
		// Released only after the list accepted it; if the ASSERT above fails, the unique_ptr
		// still frees the record.
		file.release();
	}
	ASSERT_TRUE(list.Save());
	// A successful save must leave no known.met.new beside the finished file.
	EXPECT_FALSE(tolvo_test::PathExists(MetPath() + ".new"));

	CKnownFileList again(Folder());
	ASSERT_EQ(20u, again.GetFileCount());
	// The first round searches without the size index and the second with it; both must give the
	// same answers.
	for (const bool indexed : {false, true}) {
		if (indexed) {
			again.PrepareSizeIndex();
		}
		for (uint8_t i = 1; i <= 20; ++i) {
			const CFilePath name(wxString::Format(wxT("file%u.bin"), unsigned(i)));
			CKnownFile* found = again.FindByNameDateSize(name, 1000u + i, i * 100u);
			ASSERT_NE(nullptr, found);
			EXPECT_EQ(HashOf(i), found->GetFileHash());
			// A touched file (another date) or a grown one is unknown.
			EXPECT_EQ(nullptr, again.FindByNameDateSize(name, 2000u + i, i * 100u));
			EXPECT_EQ(nullptr, again.FindByNameDateSize(name, 1000u + i, i * 100u + 1));
		}
		// This also runs in the round that prepared no index, so freeing must cope with there
		// being none.
		again.FreeSizeIndex();
	}
	EXPECT_EQ(nullptr, again.FindByHash(CMD4Digest()));
}

TEST_F(KnownFileListTest, SizeIndexFollowsFilesAddedDuringAScan)
{
	CKnownFileList list(Folder());
	std::unique_ptr<CKnownFile> old = MakeRecord(wxT("old.bin"), 50, 1, 9);
	ASSERT_TRUE(list.AddFile(old.get(), false));
	CKnownFile* oldFile = old.release();
	// The index is built while only old.bin is listed. AddFile must therefore update it: new.bin
	// has to be entered, and old.bin must remain findable after moving to the duplicates.
	list.PrepareSizeIndex();
	std::unique_ptr<CKnownFile> renamed = MakeRecord(wxT("new.bin"), 50, 2, 9);
	ASSERT_TRUE(list.AddFile(renamed.get(), false));
	CKnownFile* newFile = renamed.release();
	EXPECT_EQ(newFile, list.FindByNameDateSize(CFilePath(wxT("new.bin")), 2, 50));
	EXPECT_EQ(oldFile, list.FindByNameDateSize(CFilePath(wxT("old.bin")), 1, 50));
	list.FreeSizeIndex();
}

// Many records of one size and one date: the indexed lookups find exactly
// what a walk over every record finds, also for names that only compare
// equal once normalised, for duplicates and for records that move while
// the index exists.
TEST_F(KnownFileListTest, IndexedLookupsAgreeWithTheWalkOverEveryRecord)
{
	CKnownFileList list(Folder());
	// Each call of add uses the next hash, so no record displaces another. The 40 tracks and four
	// special names use 1 to 44, clear of the 200 used further down.
	uint8_t hash = 1;
	const auto add = [&](const wxString& name, uint64_t size, uint32_t date) {
		std::unique_ptr<CKnownFile> file = MakeRecord(name, size, date, hash++);
		CKnownFile* raw = file.get();
		EXPECT_TRUE(list.AddFile(file.release(), false)) << name;
		return raw;
	};
	for (int i = 0; i < 40; ++i) {
		// With size and date equal throughout, only the name can tell these records apart.
		add(wxString::Format(wxT("track %02d.mp3"), i), 700, 5);
	}
	CKnownFile* lower = add(wxT("case.bin"), 700, 5);
	CKnownFile* upper = add(wxT("CASE.bin"), 700, 5);
	// Stored names with folder parts equal bare names only once normalised.
	CKnownFile* dotted = add(wxT("./dotted.bin"), 700, 5);
	CKnownFile* climbing = add(wxT("sub/../climbing.bin"), 700, 5);
	// Same hash, another name: the first moves to the duplicates.
	std::unique_ptr<CKnownFile> original = MakeRecord(wxT("original.bin"), 900, 6, 200);
	CKnownFile* originalFile = original.get();
	ASSERT_TRUE(list.AddFile(original.release(), false));
	std::unique_ptr<CKnownFile> copy = MakeRecord(wxT("copy.bin"), 900, 6, 200);
	CKnownFile* copyFile = copy.get();
	ASSERT_TRUE(list.AddFile(copy.release(), false));
	ASSERT_EQ(1u, list.GetDuplicateCount());

	// The fields follow the argument order of FindByNameDateSize, with the date before the size.
	struct Query {
		const wxChar* name;
		uint32_t date;
		uint64_t size;
	};
	// Includes near misses: track 40 is one past the last track, 39; two queries are off by one in
	// date or size; Case.bin matches neither stored spelling; moved.bin is added only later.
	const std::vector<Query> queries = {
		{wxT("track 07.mp3"), 5, 700}, {wxT("track 39.mp3"), 5, 700}, {wxT("track 40.mp3"), 5, 700},
		{wxT("track 07.mp3"), 6, 700}, {wxT("track 07.mp3"), 5, 701}, {wxT("case.bin"), 5, 700},
		{wxT("CASE.bin"), 5, 700}, {wxT("Case.bin"), 5, 700}, {wxT("dotted.bin"), 5, 700},
		{wxT("climbing.bin"), 5, 700}, {wxT("./case.bin"), 5, 700}, {wxT("original.bin"), 6, 900},
		{wxT("copy.bin"), 6, 900}, {wxT("moved.bin"), 7, 900},
	};
	// Looks up against the list as it is at the time of the call, so the same queries can run
	// before, during and after the index exists.
	const auto lookUpAll = [&] {
		std::vector<CKnownFile*> found;
		for (const Query& query : queries) {
			found.push_back(list.FindByNameDateSize(CFilePath(query.name), query.date, query.size));
		}
		return found;
	};

	// No index exists yet, so this is the reference result. Comparing pointers shows which record
	// was found, not just that one was.
	const std::vector<CKnownFile*> walked = lookUpAll();
	EXPECT_NE(nullptr, walked[0]);
	EXPECT_NE(nullptr, walked[1]);
	EXPECT_EQ(nullptr, walked[2]);
	EXPECT_EQ(nullptr, walked[3]);
	EXPECT_EQ(nullptr, walked[4]);
	EXPECT_EQ(lower, walked[5]);
	EXPECT_EQ(upper, walked[6]);
	EXPECT_EQ(nullptr, walked[7]);
	EXPECT_EQ(dotted, walked[8]);
	EXPECT_EQ(climbing, walked[9]);
	// Normalising works on the query as well: ./case.bin finds the record stored as case.bin.
	EXPECT_EQ(lower, walked[10]);
	EXPECT_EQ(originalFile, walked[11]);
	EXPECT_EQ(copyFile, walked[12]);
	EXPECT_EQ(nullptr, walked[13]);

	list.PrepareSizeIndex();
	EXPECT_EQ(walked, lookUpAll());

	// A record replaced while the index exists moves to the duplicates'
	// index; its successor is found under its own name.
	std::unique_ptr<CKnownFile> moved = MakeRecord(wxT("moved.bin"), 900, 7, 200);
	CKnownFile* movedFile = moved.get();
	// Hash 200 again, so copy.bin joins original.bin among the duplicates and all three names must
	// stay findable.
	ASSERT_TRUE(list.AddFile(moved.release(), false));
	EXPECT_EQ(movedFile, list.FindByNameDateSize(CFilePath(wxT("moved.bin")), 7, 900));
	EXPECT_EQ(copyFile, list.FindByNameDateSize(CFilePath(wxT("copy.bin")), 6, 900));
	EXPECT_EQ(originalFile, list.FindByNameDateSize(CFilePath(wxT("original.bin")), 6, 900));
	// The earlier reference no longer fits, since moved.bin is now found. A new indexed result is
	// taken and compared with the walk once the index is gone.
	const std::vector<CKnownFile*> indexed = lookUpAll();
	list.FreeSizeIndex();
	EXPECT_EQ(indexed, lookUpAll());
}

TEST_F(KnownFileListTest, RehashedFileInheritsTheListedRecord)
{
	CKnownFileList list(Folder());
	std::unique_ptr<CKnownFile> listed = MakeRecord(wxT("movie.avi"), 5000, 100, 4);
	listed->AddAllTimeTransferred(123456);
	listed->AddAllTimeRequests(12);
	listed->AddAllTimeAccepted(5);
	// Automatic priority is turned off so that both the flag and the level differ visibly from
	// what a plain new record would need to inherit.
	listed->SetAutoUpPriority(false);
	listed->SetUpPriority(PR_VERYHIGH);
	uint8_t raw[20] = {9, 8, 7};
	listed->GetAICHHashset()->SetMasterHash(CAICHHashValue(raw), AICH_VERIFIED);
	ASSERT_TRUE(list.AddFile(listed.get(), false));
	CKnownFile* old = listed.release();

	// The same content under another name and date, as the hashing gives it.
	std::unique_ptr<CKnownFile> rehashed = MakeRecord(wxT("movie-renamed.avi"), 5000, 200, 4);
	ASSERT_TRUE(list.AddFile(rehashed.get(), true));
	CKnownFile* file = rehashed.release();
	// The new record holds the main place, while the old one stays alive as a duplicate under its
	// own name and date.
	EXPECT_EQ(file, list.FindByHash(HashOf(4)));
	EXPECT_EQ(1u, list.GetDuplicateCount());
	EXPECT_EQ(old, list.FindByNameDateSize(CFilePath(wxT("movie.avi")), 100, 5000));

	// Name and date stay those of the new record; the totals, priority and AICH master hash come
	// from the old one.
	EXPECT_EQ(wxT("movie-renamed.avi"), file->GetFileName().GetPrintableName());
	EXPECT_EQ(200u, file->GetFileDate());
	EXPECT_EQ(123456u, file->GetAllTimeTransferred());
	EXPECT_EQ(12u, file->GetAllTimeRequests());
	EXPECT_EQ(5u, file->GetAllTimeAccepted());
	EXPECT_EQ(PR_VERYHIGH, file->GetUpPriority());
	EXPECT_FALSE(file->IsAutoUpPriority());
	EXPECT_EQ(CAICHHashValue(raw), file->GetAICHHashset()->GetMasterHash());
	EXPECT_TRUE(file->HasValidAICHMasterHash());
}

TEST_F(KnownFileListTest, RehashedFileKeepsTheAICHHashSetItComputed)
{
	CKnownFileList list(Folder());
	std::unique_ptr<CKnownFile> listed = MakeRecord(wxT("doc.pdf"), 5000, 100, 4);
	uint8_t stale[20] = {1};
	listed->GetAICHHashset()->SetMasterHash(CAICHHashValue(stale), AICH_VERIFIED);
	ASSERT_TRUE(list.AddFile(listed.get(), false));
	listed.release();

	std::unique_ptr<CKnownFile> rehashed = MakeRecord(wxT("doc2.pdf"), 5000, 200, 4);
	uint8_t fresh[20] = {2};
	// The new record already has a complete hash set of its own. Inheriting must then leave it
	// alone, or the stale hash starting with 1 would replace the fresh one starting with 2.
	rehashed->GetAICHHashset()->SetMasterHash(CAICHHashValue(fresh), AICH_HASHSETCOMPLETE);
	ASSERT_TRUE(list.AddFile(rehashed.get(), true));
	CKnownFile* file = rehashed.release();
	EXPECT_EQ(CAICHHashValue(fresh), file->GetAICHHashset()->GetMasterHash());
	EXPECT_EQ(AICH_HASHSETCOMPLETE, file->GetAICHHashset()->GetStatus());
}

TEST_F(KnownFileListTest, FailedSaveLeavesThePreviousFileAndSaysSo)
{
	const std::string image = MetImage(0x0F, 1, {Record(wxT("keep.txt"), 10, 1, 1)});
	// Declared outside the callback because save captures it by reference and has to find the list
	// after the callback has returned.
	std::unique_ptr<CKnownFileList> list;
	tolvo_test::ExpectFailedSaves(m_dir, "known.met", image, wxT("Error while saving known.met file: "),
		[&](const std::string& folder, std::function<bool()>& save) {
			list.reset(new CKnownFileList(wxString::FromUTF8(folder.c_str())));
			// The extra record makes the list differ from the image on disk, so a save that
			// touched the old file would show.
			std::unique_ptr<CKnownFile> more = MakeRecord(wxT("more.txt"), 20, 2, 2);
			ASSERT_TRUE(list->AddFile(more.get(), false));
			more.release();
			save = [&] { return list->Save(); };
		});
}

namespace {

// ExitMainLoop does nothing here, so an app object can exist in a test that runs no main loop.
class KeywordsApp : public CdarnoApp {
public:
	void ExitMainLoop() override {}
};

} // namespace

TEST_F(KnownFileListTest, AReplacedRecordLeavesTheKeywordIndexAndResultsHearOfAcceptedFiles)
{
	CKnownFileList list(Folder());
	KeywordsApp app;
	CSharedFilesHost host;
	app.sharedFiles = new CSharedFileList(&list, &host);
	CKadKeywordIndex& keywords = app.sharedFiles->GetKeywordIndex();
	// Must exist before the first AddFile, because the check at the end expects that file's hash
	// too.
	tolvo_test::SearchResultRecorder results;

	std::unique_ptr<CKnownFile> old = MakeRecord(wxT("old song.mp3"), 100, 1, 7);
	CKnownFile* listed = old.get();
	ASSERT_TRUE(list.AddFile(old.release(), false));
	std::unique_ptr<CKnownFile> other = MakeRecord(wxT("other song.mp3"), 200, 1, 8);
	CKnownFile* unrelated = other.get();
	ASSERT_TRUE(list.AddFile(other.release(), false));
	for (const wxString& word : listed->GetKadKeywords()) {
		keywords.AddKeyword(word, listed);
	}
	keywords.AddKeyword(wxT("song"), unrelated);
	// Guards the later check: if "old" had never been indexed, its absence would prove nothing.
	ASSERT_NE(keywords.FindEntry(wxT("old")), nullptr);

	// The same hash under another name replaces the listed record.
	std::unique_ptr<CKnownFile> renamed = MakeRecord(wxT("new song.mp3"), 100, 2, 7);
	ASSERT_TRUE(list.AddFile(renamed.release(), false));
	// Only the replaced record stood under "old", so the entry goes with it. "song" stays because
	// the unrelated file still uses it.
	EXPECT_EQ(keywords.FindEntry(wxT("old")), nullptr);
	const KadKeywordEntry* song = keywords.FindEntry(wxT("song"));
	ASSERT_NE(song, nullptr);
	EXPECT_FALSE(song->HasFile(listed));
	EXPECT_TRUE(song->HasFile(unrelated));
	EXPECT_EQ(list.GetDuplicateCount(), 1u);

	// Only accepted files reach the search results.
	std::unique_ptr<CKnownFile> again = MakeRecord(wxT("new song.mp3"), 100, 2, 7);
	EXPECT_FALSE(list.AddFile(again.get(), false));
	std::unique_ptr<CKnownFile> empty = MakeRecord(wxT("empty.mp3"), 0, 2, 9);
	EXPECT_FALSE(list.AddFile(empty.get(), false));
	// The hashes stand in order of acceptance: old song, other song, new song. The refused repeat
	// of hash 7 and the empty file with hash 9 add nothing.
	EXPECT_EQ(results.hashes, (std::vector<CMD4Digest>{HashOf(7), HashOf(8), HashOf(7)}));
}
