// Kademlia publishing of shared files: the keyword index and the pace and
// limits of the keyword, source and notes streams.

#include "files/KadPublisher.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/SharedFileList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A shared file whose note and download state tests can set.
class TestFile : public CKnownFile {
public:
	TestFile(const std::string& seed, bool download = false)
		: m_download(download)
	{
		SetFileName(CFilePath(wxString::FromUTF8(seed.c_str())));
		SetFileSize(1000 + seed.size());
		SetFileHash(CMD4Hasher::Digest(seed.data(), seed.size()));
	}
	bool IsDownload() const override { return m_download; }
	void SetNote(const wxString& comment) { m_comment = comment; }

private:
	bool m_download;
};

// Stands in for Kademlia's search manager and records each search started.
class RecordingKad : public CKadPublishTarget {
public:
	struct KeywordSearch {
		CKadId128 id;
		wxString keyword;
		std::vector<CKadId128> files;
	};

	bool IsConnected() const override { return connected; }
	bool IsPublishing() const override { return publishing; }
	bool IsUnreachable() const override { return unreachable; }
	bool HasConnectedBuddy() const override { return buddy; }
	uint32_t GetRunningSearches(Kademlia::EKadSearchType type) const override
	{
		switch (type) {
			case Kademlia::STOREKEYWORD: return runningKeyword;
			case Kademlia::STOREFILE: return runningSource;
			case Kademlia::STORENOTES: return runningNotes;
			default: return 0;
		}
	}
	uint32_t StartKeywordPublish(const CKadId128& id, const wxString& keyword,
		const std::vector<CKadId128>& files) override
	{
		keywords.push_back({id, keyword, files});
		return static_cast<uint32_t>(keywords.size());
	}
	bool StartSourcePublish(const CKadId128& id) override
	{
		sources.push_back(id);
		return canCreate;
	}
	bool StartNotesPublish(const CKadId128& id) override
	{
		notes.push_back(id);
		return canCreate;
	}

	bool connected = true;
	bool publishing = true;
	bool unreachable = false;
	bool buddy = false;
	bool canCreate = true;
	uint32_t runningKeyword = 0;
	uint32_t runningSource = 0;
	uint32_t runningNotes = 0;
	std::vector<KeywordSearch> keywords;
	std::vector<CKadId128> sources;
	std::vector<CKadId128> notes;
};

class KadHost : public CSharedFilesHost {
public:
	explicit KadHost(CKadPublishTarget* target)
		: m_target(target)
	{
	}
	CKadPublishTarget* GetKadTarget() override { return m_target; }

private:
	CKadPublishTarget* m_target;
};

class KadPublishTest : public ::testing::Test {
protected:
	KadPublishTest()
		: host(&kad)
		, list(&known, &host)
	{
	}

	TestFile* Share(const std::string& seed, bool download = false)
	{
		files.push_back(std::make_unique<TestFile>(seed, download));
		list.InsertFile(files.back().get());
		return files.back().get();
	}

	// The files of the list in hash order, as the streams visit them.
	CKadId128 IdAt(size_t index) { return KadIdFromHash(list.GetFileByIndex(index)->GetFileHash()); }

	RecordingKad kad;
	KadHost host;
	CKnownFileList known{wxT("/nonexistent-tolvo-config/")};
	CSharedFileList list;
	std::vector<std::unique_ptr<TestFile>> files;
};

TEST(KadKeywordIndexTest, AddRemovePurgeAndRotate)
{
	TestFile a("a"), b("b"), c("c");
	CKadKeywordIndex index;
	index.SetNextPublishTime(50);
	index.AddKeyword(wxT("word"), &a);
	EXPECT_EQ(0u, index.GetNextPublishTime());
	index.AddKeyword(wxT("word"), &a);
	index.AddKeyword(wxT("word"), &b);
	index.AddKeyword(wxT("word"), &c);
	index.AddKeyword(wxT("Word"), &a);
	ASSERT_EQ(2u, index.GetEntries().size());
	KadKeywordEntry* entry = index.FindEntry(wxT("word"));
	ASSERT_NE(nullptr, entry);
	EXPECT_EQ(KadKeywordHash(wxT("word")), entry->kadId);
	EXPECT_EQ(3u, entry->files.size());

	entry->RotateFiles(4); // 4 mod 3 = 1: b first
	EXPECT_EQ((std::deque<CKnownFile*>{&b, &c, &a}), entry->files);

	// The position points at "Word" after one step; deleting it moves on.
	EXPECT_EQ(entry, index.GetNextEntry());
	index.SetNextPublishTime(50);
	index.RemoveKeyword(wxT("Word"), &a);
	EXPECT_EQ(0u, index.GetNextPublishTime());
	EXPECT_EQ(entry, index.GetNextEntry());

	index.RemoveFileKeywords(&b);
	EXPECT_EQ(2u, entry->files.size());
	index.ClearFiles();
	EXPECT_EQ(1u, index.GetEntries().size());
	index.PurgeUnreferenced();
	EXPECT_TRUE(index.GetEntries().empty());
	EXPECT_EQ(nullptr, index.GetNextEntry());
}

TEST(KadKeywordIndexTest, KeywordIdIsMD4OfUTF8)
{
	const std::string utf8 = "m\xC3\xBCsik";
	const CMD4Digest md4 = CMD4Hasher::Digest(utf8.data(), utf8.size());
	CKadId128 expected;
	expected.ReadBigEndian(md4.GetHash());
	EXPECT_EQ(expected, KadKeywordHash(wxString::FromUTF8(utf8.c_str())));
	EXPECT_EQ(expected, KadIdFromHash(md4));
}

// 400 files under one keyword: 151 go out, and the next publish a day
// later starts with the file at which the walk stopped.
TEST_F(KadPublishTest, KeywordWithManyFilesIsPublishedInTurns)
{
	std::vector<CKnownFile*> order;
	for (int i = 0; i < 400; ++i) {
		order.push_back(Share("file" + std::to_string(i)));
		list.GetKeywordIndex().AddKeyword(wxT("many"), order.back());
	}
	kad.publishing = true;
	list.PublishAt(1000);
	ASSERT_EQ(1u, kad.keywords.size());
	EXPECT_EQ(wxT("many"), kad.keywords[0].keyword);
	EXPECT_EQ(KadKeywordHash(wxT("many")), kad.keywords[0].id);
	ASSERT_EQ(151u, kad.keywords[0].files.size());
	EXPECT_EQ(KadIdFromHash(order[0]->GetFileHash()), kad.keywords[0].files[0]);
	EXPECT_EQ(KadIdFromHash(order[150]->GetFileHash()), kad.keywords[0].files[150]);

	const KadKeywordEntry* entry = list.GetKeywordIndex().FindEntry(wxT("many"));
	EXPECT_EQ(1u, entry->publishCount);
	EXPECT_EQ(1000u + 86400u, entry->nextPublish);

	// Every 2 s the stream steps on, but the keyword waits a day.
	list.PublishAt(1001);
	list.PublishAt(1002);
	list.PublishAt(1000 + 86398);
	EXPECT_EQ(1u, kad.keywords.size());
	list.PublishAt(1000 + 86400);
	ASSERT_EQ(2u, kad.keywords.size());
	EXPECT_EQ(KadIdFromHash(order[150]->GetFileHash()), kad.keywords[1].files[0]);
	EXPECT_EQ(KadIdFromHash(order[300]->GetFileHash()), kad.keywords[1].files[150]);
}

TEST_F(KadPublishTest, KeywordOfDownloadsOnlyStartsNoSearch)
{
	CKnownFile* a = Share("dl-a", true);
	CKnownFile* b = Share("dl-b", true);
	list.GetKeywordIndex().AddKeyword(wxT("partial"), a);
	list.GetKeywordIndex().AddKeyword(wxT("partial"), b);
	list.PublishAt(100);
	EXPECT_TRUE(kad.keywords.empty());
	const KadKeywordEntry* entry = list.GetKeywordIndex().FindEntry(wxT("partial"));
	EXPECT_EQ(0u, entry->publishCount);
	EXPECT_EQ(0u, entry->nextPublish);
	EXPECT_EQ(102u, list.GetKeywordIndex().GetNextPublishTime());
}

// With 3 files the source stream visits 0, 1, 2, an empty step, then 0.
TEST_F(KadPublishTest, SourceStreamVisitsFilesInTurn)
{
	Share("one");
	Share("two");
	Share("three");
	for (uint32_t now = 100000; now <= 100000 + 2 * 5; now += 2) {
		list.PublishAt(now);
	}
	// Positions 0, 1, 2 publish; 3 is empty; 0 again is not due (18000 s).
	EXPECT_EQ((std::vector<CKadId128>{IdAt(0), IdAt(1), IdAt(2)}), kad.sources);
	EXPECT_EQ(100000u, list.GetFileByIndex(0)->GetLastPublishTimeKadSrc());

	// A failed start is retried on the file's next turn.
	kad.sources.clear();
	kad.canCreate = false;
	list.GetFileByIndex(1)->SetLastPublishTimeKadSrc(0);
	list.PublishAt(200000); // position 1
	EXPECT_EQ(1u, kad.sources.size());
	EXPECT_EQ(0u, list.GetFileByIndex(1)->GetLastPublishTimeKadSrc());
}

TEST_F(KadPublishTest, PaceAndLimits)
{
	CKnownFile* file = Share("paced");
	list.GetKeywordIndex().AddKeyword(wxT("paced"), file);

	struct Case {
		const char* what;
		void (*setup)(RecordingKad&);
		bool publishes;
	};
	const Case cases[] = {
		{"ready", [](RecordingKad&) {}, true},
		{"not connected", [](RecordingKad& k) { k.connected = false; }, false},
		{"publishing off", [](RecordingKad& k) { k.publishing = false; }, false},
		{"unreachable without buddy", [](RecordingKad& k) { k.unreachable = true; }, false},
		{"unreachable with buddy", [](RecordingKad& k) { k.unreachable = true; k.buddy = true; }, true},
	};
	uint32_t now = 500000;
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		RecordingKad target;
		c.setup(target);
		KadHost caseHost(&target);
		list.SetHost(&caseHost);
		file->SetLastPublishTimeKadSrc(0);
		list.GetKeywordIndex().FindEntry(wxT("paced"))->nextPublish = 0;
		now += 100;
		// Two steps: the file's turn and the empty step after the last file.
		list.PublishAt(now);
		list.PublishAt(now + 2);
		EXPECT_EQ(c.publishes ? 1u : 0u, target.keywords.size());
		EXPECT_EQ(c.publishes ? 1u : 0u, target.sources.size());
	}
	list.SetHost(&host);

	// Running store searches hold their stream back; a second call in the
	// same 2 s does nothing either.
	kad.runningKeyword = 60;
	kad.runningSource = 60;
	file->SetLastPublishTimeKadSrc(0);
	list.GetKeywordIndex().FindEntry(wxT("paced"))->nextPublish = 0;
	now += 100;
	list.PublishAt(now);
	EXPECT_TRUE(kad.keywords.empty());
	EXPECT_TRUE(kad.sources.empty());
	kad.runningKeyword = 59;
	kad.runningSource = 59;
	list.PublishAt(now);
	EXPECT_EQ(1u, kad.keywords.size());
	EXPECT_EQ(1u, kad.sources.size());
	file->SetLastPublishTimeKadSrc(0);
	list.GetKeywordIndex().FindEntry(wxT("paced"))->nextPublish = 0;
	list.PublishAt(now + 1);
	EXPECT_EQ(1u, kad.keywords.size());
	EXPECT_EQ(1u, kad.sources.size());
}

TEST_F(KadPublishTest, NotesOnlyForFilesWithCommentOrRating)
{
	TestFile* plain = Share("plain");
	TestFile* noted = Share("noted");
	noted->SetNote(wxT("good one"));
	(void)plain;

	const uint32_t start = 700000;
	for (uint32_t now = start; now <= start + 6; now += 2) {
		list.PublishAt(now);
	}
	ASSERT_EQ(1u, kad.notes.size());
	EXPECT_EQ(KadIdFromHash(noted->GetFileHash()), kad.notes[0]);
	EXPECT_EQ(list.GetFileByHash(noted->GetFileHash()), noted);
	EXPECT_GE(noted->GetNextPublishTimeKadNotes(), start + 86400u);

	// One running notes search holds the stream.
	kad.notes.clear();
	kad.runningNotes = 1;
	noted->SetNextPublishTimeKadNotes(0);
	for (uint32_t now = start + 10; now <= start + 16; now += 2) {
		list.PublishAt(now);
	}
	EXPECT_TRUE(kad.notes.empty());

	// A failed start leaves the note due.
	kad.runningNotes = 0;
	kad.canCreate = false;
	for (uint32_t now = start + 20; now <= start + 26; now += 2) {
		list.PublishAt(now);
	}
	EXPECT_FALSE(kad.notes.empty());
	EXPECT_EQ(0u, noted->GetNextPublishTimeKadNotes());
}

TEST_F(KadPublishTest, ReloadKeepsEntriesOfFilesStillShared)
{
	CKnownFile* file = Share("kept");
	list.GetKeywordIndex().AddKeyword(wxT("kept"), file);
	// A scan with no folders shares nothing: the entry loses its file and
	// is purged.
	list.Reload();
	EXPECT_EQ(0u, list.GetCount());
	EXPECT_TRUE(list.GetKeywordIndex().GetEntries().empty());
}

} // namespace
