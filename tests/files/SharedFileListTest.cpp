// The shared-file list: folder scans against the known files, lookups,
// public folder names and the offer of shared files to the server.

#include "files/SharedFileList.h"

#include "base/FileDataIO.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/KadPublisher.h"
#include "files/KnownFile.h"
#include "files/KnownFileList.h"
#include "files/KnownFileUpload.h"
#include "net/Packet.h"
#include "support/FileContents.h"
#include "support/ScopedSetting.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <wx/filefn.h>
#include <wx/filename.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using tolvo_test::LogCapture;
using tolvo_test::TempDir;

namespace {

CFilePath Dir(const std::string& path)
{
	return CFilePath(wxString::FromUTF8(path.c_str()));
}

// Overwrites what is there, so a test can also use it to shrink a file. The stream closes on
// return, so the new size is on disk before the caller starts a scan.
void WriteFile(const std::string& path, const std::string& bytes)
{
	std::ofstream out(path, std::ios::binary);
	out << bytes;
}

// Gives -1 when the file can't be read, so a caller that casts the result to uint32_t gets
// 4294967295 instead of an error.
time_t MTime(const std::string& path)
{
	struct stat info;
	return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

// The assertion returns from this helper only. A failed utime marks the test as failed, but the
// calling test runs on.
void SetMTime(const std::string& path, time_t when)
{
	struct utimbuf times;
	times.actime = when;
	times.modtime = when;
	ASSERT_EQ(0, ::utime(path.c_str(), &times));
}

// The same seed gives the same digest, so tests look files up by computing the hash again instead
// of keeping it.
CMD4Digest HashOf(const std::string& seed)
{
	return CMD4Hasher::Digest(seed.data(), seed.size());
}

// A complete record as the hashing task makes it.
std::unique_ptr<CKnownFile> Record(const CFilePath& folder, const wxString& name, uint64_t size, uint32_t date)
{
	auto file = std::make_unique<CKnownFile>();
	file->SetFileName(CFilePath(name));
	file->SetFileSize(size);
	file->SetFileDate(date);
	file->SetFilePath(folder);
	// The hash comes from name and size, not from the contents: "alpha.txt" with size 10 hashes
	// the string "alpha.txt10". Two records with equal name and size get equal hashes even in
	// different folders, so tests must vary one of the two.
	file->SetFileHash(HashOf(std::string(name.utf8_str()) + std::to_string(size)));
	return file;
}


// Records what the list hands on; the folders and server are set by tests.
class RecordingHost : public CSharedFilesHost {
public:
	std::vector<CFilePath> GetSpecialDirs() const override { return special; }
	std::vector<CFilePath> GetSharedDirs(bool reload) override
	{
		// Counts only the calls that ask for a fresh read of the folders, so a plain query leaves
		// the counter alone.
		reloads += reload ? 1 : 0;
		return shared;
	}
	std::vector<CFilePath> GetIncomingDirs() const override { return incoming; }
	std::vector<CKnownFile*> GetReadyDownloads() const override { return ready; }
	bool QueueHashing(const CFilePath& folder, const CFilePath& name) override
	{
		// Requests pile up over several scans until HashRequested() clears them. A test that
		// counts the requests of one scan has to start it with an empty list.
		hashed.push_back(folder.JoinPaths(name));
		return true;
	}
	void QueueAICHSync() override { ++aichSyncs; }
	void QueueAICHHashing(CKnownFile* file) override { aichHashed.push_back(file); }
	bool IsServerConnected() const override { return serverConnected; }
	uint32_t GetServerSoftFileLimit() const override { return softLimit; }
	uint32_t GetServerTcpFlags() const override { return tcpFlags; }
	uint32_t GetServerClientId() const override { return clientId; }
	uint32_t GetOwnDestCode() const override { return 0x12345678; }
	bool SendToServer(std::unique_ptr<CProtocolPacket> packet) override
	{
		// Taking ownership keeps the packet alive after the offer returns, so that OfferedHashes()
		// can decode its payload later.
		sent.push_back(std::move(packet));
		return true;
	}

	std::vector<CFilePath> special, shared, incoming;
	// Borrowed pointers: the test owns the downloads and must keep them alive while the list uses
	// them.
	std::vector<CKnownFile*> ready;
	std::vector<CFilePath> hashed;
	std::vector<CKnownFile*> aichHashed;
	std::vector<std::unique_ptr<CProtocolPacket>> sent;
	int reloads = 0;
	int aichSyncs = 0;
	bool serverConnected = false;
	uint32_t softLimit = 0;
	uint32_t tcpFlags = 0;
	uint32_t clientId = 0;
};

// Each test gets a fresh temporary folder with "config" and "share" in it, an empty known file
// list and a shared list wired to the recording host. Tests set the host's fields, run a scan or
// an offer, and then read back what the host recorded.
class SharedFileListTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(0, ::mkdir(Path("config").c_str(), 0700));
		ASSERT_EQ(0, ::mkdir(Path("share").c_str(), 0700));
		// The config folder counts as special in every test of this fixture, which is what lets a
		// test check that sharing it is refused.
		host.special = {Dir(Path("config"))};
		known = std::make_unique<CKnownFileList>(wxString::FromUTF8(Path("config/").c_str()));
		// The list gets plain pointers to the known files and the host, so both have to exist
		// before it and outlive it.
		list = std::make_unique<CSharedFileList>(known.get(), &host);
	}

	std::string Path(const std::string& name) const { return temp.File(name); }

	// What the hashing task and its result handler do for each requested
	// file: a record in the known files and in the shared list.
	void HashRequested()
	{
		for (const CFilePath& path : host.hashed) {
			const std::string full(path.GetFileSystemName().utf8_str());
			// Size and modification time are read from the disk, because the next scan must find
			// the same values in the record to recognise the file. A made-up date would turn each
			// file into an unknown one again.
			auto record = Record(path.GetPath(), path.GetFullName().GetPrintableName(),
				uint64_t(path.GetFileSize()), uint32_t(MTime(full)));
			// Taken before release(), after which the unique_ptr is null and the record could no
			// longer be passed to the shared list.
			CKnownFile* raw = record.get();
			ASSERT_TRUE(known->AddFile(record.release(), true));
			list->AddFile(raw);
		}
		// With the requests cleared, whatever a later scan records is that scan's own work.
		host.hashed.clear();
	}

	// Members are destroyed in reverse order: the list goes before the known files and the host it
	// points to, and the temporary folder goes last.
	TempDir temp;
	RecordingHost host;
	std::unique_ptr<CKnownFileList> known;
	std::unique_ptr<CSharedFileList> list;
};

// The start-up story: new files are hashed, a restart knows them all, and
// touching one file rehashes exactly that one.
TEST_F(SharedFileListTest, RestartFindsKnownFilesAndTouchedFileIsRehashed)
{
	for (const char* name : {"a.mp3", "b.avi", "c.txt"}) {
		WriteFile(Path(std::string("share/") + name), std::string("data of ") + name);
	}
	host.shared = {Dir(Path("share"))};

	{
		LogCapture log;
		list->Reload();
		EXPECT_TRUE(log.Contains(wxT("Found 0 known shared files, 3 unknown"))) << log.GetText();
	}
	EXPECT_EQ(1, host.reloads);
	EXPECT_EQ(3u, host.hashed.size());
	// With three files still waiting for their hashes no AICH sync is queued. The scan after the
	// restart has nothing left to hash and queues one.
	EXPECT_EQ(0, host.aichSyncs);
	HashRequested();
	EXPECT_EQ(3u, list->GetCount());
	// The second CKnownFileList below loads its three records from what is written here.
	ASSERT_TRUE(known->Save());

	// A restart: the known files come from known.met.
	list.reset();
	// The shared list had to go first, since this assignment destroys the known files it was
	// pointing to.
	known = std::make_unique<CKnownFileList>(wxString::FromUTF8(Path("config/").c_str()));
	ASSERT_EQ(3u, known->GetFileCount());
	list = std::make_unique<CSharedFileList>(known.get(), &host);
	{
		LogCapture log;
		list->Reload();
		EXPECT_TRUE(log.Contains(wxT("Found 3 known shared files"))) << log.GetText();
		EXPECT_FALSE(log.Contains(wxT("unknown")));
	}
	EXPECT_TRUE(host.hashed.empty());
	EXPECT_EQ(3u, list->GetCount());
	EXPECT_EQ(1, host.aichSyncs);
	EXPECT_EQ(3u, list->GetStatFileCount());

	const std::string touched = Path("share/b.avi");
	// Only the date changes. Name, size and contents stay the same, so this shows that a different
	// modification time alone is enough for a new hash.
	SetMTime(touched, MTime(touched) + 100);
	{
		LogCapture log;
		list->Reload();
		EXPECT_TRUE(log.Contains(wxT("Found 2 known shared files, 1 unknown"))) << log.GetText();
	}
	ASSERT_EQ(1u, host.hashed.size());
	EXPECT_EQ(wxString::FromUTF8(touched.c_str()), host.hashed[0].GetPrintableName());
	// The touched file is out of the shared list until its new hash arrives, which leaves two of
	// the three.
	EXPECT_EQ(2u, list->GetStatFileCount());
}

TEST_F(SharedFileListTest, SpecialAndMissingFoldersAreNotShared)
{
	// The file has contents, so the empty hashing queue below shows that the folder was refused
	// and not that it held nothing to hash.
	WriteFile(Path("config/secret.dat"), "keys");
	host.shared = {Dir(Path("config")), Dir(Path("nowhere"))};
	LogCapture log;
	list->Reload();
	EXPECT_TRUE(log.Contains(wxT("ERROR: Attempted to share ") + Dir(Path("config")).GetPrintableName()));
	EXPECT_TRUE(log.Contains(wxT("Shared directory not found, skipping: ") + Dir(Path("nowhere")).GetPrintableName()));
	EXPECT_TRUE(host.hashed.empty());
	EXPECT_EQ(0u, list->GetCount());
}

TEST_F(SharedFileListTest, ZeroSizeFilesAreSkippedAndFolderReportedEmpty)
{
	tolvo_test::ScopedDebugCategory debug(LOGCAT_KNOWN_FILE_LIST);
	WriteFile(Path("share/empty1"), "");
	WriteFile(Path("share/empty2"), "");
	host.shared = {Dir(Path("share"))};
	LogCapture log;
	list->Reload();
	EXPECT_TRUE(log.Contains(wxT("Skip zero size file '") + Dir(Path("share/empty1")).GetPrintableName() + wxT("'")));
	EXPECT_TRUE(log.Contains(wxT("Skip zero size file '") + Dir(Path("share/empty2")).GetPrintableName() + wxT("'")));
	// The folder does hold two entries; it is reported because none of them could be shared.
	EXPECT_TRUE(log.Contains(wxT("No shareable files found in directory: ") + Dir(Path("share")).GetPrintableName()));
	EXPECT_TRUE(host.hashed.empty());
}

// Broken links are skipped and links to files are hashed. A name that is
// not valid UTF-8 is hashed too, under a path that reaches the file.
TEST_F(SharedFileListTest, LinksAndUndecodableNames)
{
	tolvo_test::ScopedDebugCategory debug(LOGCAT_KNOWN_FILE_LIST);
	// Lies beside the shared folder, not in it, so the scan can reach it only through the link.
	WriteFile(Path("outside.bin"), "linked");
	ASSERT_EQ(0, ::symlink(Path("outside.bin").c_str(), Path("share/link.bin").c_str()));
	ASSERT_EQ(0, ::symlink(Path("gone.bin").c_str(), Path("share/broken.bin").c_str()));
	// The bytes FF and FE occur in no valid UTF-8 text, so the name can't be decoded as such.
	const std::string oddName = std::string("share/bad\xFF\xFEname.txt");
	WriteFile(Path(oddName), "odd");
	host.shared = {Dir(Path("share"))};

	LogCapture log;
	list->Reload();
	EXPECT_TRUE(log.Contains(wxT("Shared file does not exist (possibly a broken link): "))) << log.GetText();
	// One request for the link and one for the odd name; the broken link adds none.
	ASSERT_EQ(2u, host.hashed.size());
	// The request carries the path of the link inside the share, not that of its target.
	EXPECT_NE(host.hashed.end(), std::find(host.hashed.begin(), host.hashed.end(), Dir(Path("share/link.bin"))));
	// The odd name can't be compared through Dir(), because FromUTF8 gives an empty string for
	// invalid input. Existence and a size above zero show instead that the path still leads to the
	// file.
	for (const CFilePath& path : host.hashed) {
		EXPECT_TRUE(path.FileExists()) << path.GetPrintableName();
		EXPECT_GT(path.GetFileSize(), 0);
	}
}

// A file that vanishes between the listing and the hashing is the hashing
// task's to report; a later scan simply no longer finds it.
TEST_F(SharedFileListTest, VanishedFileLeavesTheNextScan)
{
	WriteFile(Path("share/a.txt"), "aaaa");
	WriteFile(Path("share/b.txt"), "bbbb");
	host.shared = {Dir(Path("share"))};
	list->Reload();
	HashRequested();
	ASSERT_EQ(2u, list->GetCount());

	ASSERT_EQ(0, ::unlink(Path("share/a.txt").c_str()));
	// The other one shrinks: another size is another file.
	WriteFile(Path("share/b.txt"), "b");
	// The rewrite may fall into the same second as the first write and keep the modification time,
	// so the size, now 1 instead of 4, has to be enough to tell the files apart.
	list->Reload();
	// One file is gone and the other waits for its new hash, so neither is listed.
	EXPECT_EQ(0u, list->GetCount());
	ASSERT_EQ(1u, host.hashed.size());
	EXPECT_EQ(1, host.hashed[0].GetFileSize());
}

TEST_F(SharedFileListTest, ReadyDownloadsAndDuplicateFolders)
{
	CKnownFile download;
	download.SetFileName(CFilePath(wxT("done.iso")));
	download.SetFileSize(1000);
	// This folder is never created or shared, so the download can enter the list only through the
	// host's ready downloads.
	download.SetFilePath(Dir(Path("elsewhere")));
	download.SetFileHash(HashOf("done"));
	host.ready = {&download};

	WriteFile(Path("share/x.txt"), "xyz");
	host.shared = {Dir(Path("share"))};
	host.incoming = {Dir(Path("share"))};

	LogCapture log;
	list->Reload();
	EXPECT_TRUE(log.Contains(wxT("Adding file ") + download.GetFullName().GetPrintableName() + wxT(" to shares")));
	EXPECT_EQ(&download, list->GetFileByHash(HashOf("done")));
	// The folder is listed twice but scanned once.
	EXPECT_EQ(1u, host.hashed.size());
	// The known file is the download and the unknown one is x.txt. A second scan of the folder
	// would have raised the unknown count.
	EXPECT_TRUE(log.Contains(wxT("Found 1 known shared file, 1 unknown"))) << log.GetText();
}

TEST_F(SharedFileListTest, InsertRemoveAndLookups)
{
	auto a = Record(Dir(Path("share")), wxT("alpha.txt"), 10, 1);
	auto b = Record(Dir(Path("other")), wxT("beta.txt"), 20, 1);
	EXPECT_TRUE(list->InsertFile(a.get()));
	// A file already in the list is refused and must not be counted twice: the totals below stay
	// at 2 files and 10 + 20 = 30 bytes.
	EXPECT_FALSE(list->InsertFile(a.get()));
	EXPECT_TRUE(list->InsertFile(b.get()));
	EXPECT_EQ(2u, list->GetStatFileCount());
	EXPECT_EQ(30u, list->GetStatTotalSize());

	std::vector<CKnownFile*> inShare;
	// The trailing separator is deliberate: the record's folder has none, and both must still
	// compare as the same folder.
	list->GetFilesInDirectory(Dir(Path("share/")), inShare);
	ASSERT_EQ(1u, inShare.size());
	EXPECT_EQ(a.get(), inShare[0]);
	// The index follows the order of the hashes, not that of insertion, so the expected first file
	// is worked out from the two hashes.
	const bool aFirst = a->GetFileHash() < b->GetFileHash();
	EXPECT_EQ(aFirst ? a.get() : b.get(), list->GetFileByIndex(0));
	EXPECT_EQ(nullptr, list->GetFileByIndex(2));

	list->GetKeywordIndex().AddKeyword(wxT("alpha"), a.get());
	list->GetKeywordIndex().AddKeyword(wxT("txt"), a.get());
	list->GetKeywordIndex().AddKeyword(wxT("txt"), b.get());
	// Removal also has to take the file out of the keyword index. "alpha" loses its only file and
	// its entry disappears, while "txt" keeps its entry with the other file.
	list->RemoveFile(a.get());
	EXPECT_EQ(nullptr, list->GetFileByHash(a->GetFileHash()));
	EXPECT_EQ(1u, list->GetStatFileCount());
	EXPECT_EQ(20u, list->GetStatTotalSize());
	EXPECT_EQ(nullptr, list->GetKeywordIndex().FindEntry(wxT("alpha")));
	ASSERT_NE(nullptr, list->GetKeywordIndex().FindEntry(wxT("txt")));
	EXPECT_EQ(1u, list->GetKeywordIndex().FindEntry(wxT("txt"))->files.size());
	// Removing it again changes no counter.
	list->RemoveFile(a.get());
	EXPECT_EQ(1u, list->GetStatFileCount());
}

TEST_F(SharedFileListTest, PublicDirectoryNames)
{
	// Parents come before their children, because mkdir creates only one level at a time.
	for (const char* dir : {"x", "x/a", "x/a/b", "y", "y/a"}) {
		ASSERT_EQ(0, ::mkdir(Path(dir).c_str(), 0700));
	}
	// "x" and "y" exist but are not shared themselves, so no public name may reveal them.
	host.shared = {Dir(Path("x/a")), Dir(Path("x/a/b")), Dir(Path("y/a"))};
	const wxString sep = wxFileName::GetPathSeparator();

	EXPECT_EQ(wxT("a"), list->GetPublicDirName(Dir(Path("x/a"))));
	// A shared folder inside another shared one is named below its parent's public name.
	EXPECT_EQ(wxT("a") + sep + wxT("b"), list->GetPublicDirName(Dir(Path("x/a/b"))));
	// Its last part is "a" too, and that name belongs to x/a, so a number keeps the two apart.
	EXPECT_EQ(wxT("a_2"), list->GetPublicDirName(Dir(Path("y/a"))));
	// Asked again, the same names.
	EXPECT_EQ(wxT("a"), list->GetPublicDirName(Dir(Path("x/a"))));
	EXPECT_EQ(wxString(), list->GetPublicDirName(Dir(Path("x"))));

	EXPECT_TRUE(list->GetDirForPublicName(wxT("a_2")).IsSameDir(Dir(Path("y/a"))));
	// Public names are matched by exact case, and an unknown one gives a path that is not valid.
	EXPECT_FALSE(list->GetDirForPublicName(wxT("A")).IsOk());
	EXPECT_TRUE(list->IsSharedDir(Dir(Path("x/a/b/"))));
	EXPECT_FALSE(list->IsSharedDir(Dir(Path("y"))));
}

// Reads the u32 count and the entries' hashes of an offer packet.
std::vector<CMD4Digest> OfferedHashes(const CProtocolPacket& packet)
{
	// Each entry is a hash, an identity, a tag count and the tags. There are no entry lengths, so
	// everything has to be read to find where the next entry starts.
	CMemFile data(packet.GetPayload(), packet.GetPacketSize());
	const uint32_t count = data.ReadUInt32();
	std::vector<CMD4Digest> hashes;
	for (uint32_t i = 0; i < count; ++i) {
		hashes.push_back(data.ReadHash());
		data.ReadUInt32();
		const uint32_t tags = data.ReadUInt32();
		for (uint32_t t = 0; t < tags; ++t) {
			// Built only for its side effect: reading the tag moves the position past it.
			CTag tag(data, true);
		}
	}
	// Bytes left over would mean that the count or the layout doesn't match what was written.
	EXPECT_EQ(data.GetLength(), data.GetPosition());
	return hashes;
}

TEST_F(SharedFileListTest, OfferGoesInBatchesOfTheSoftLimit)
{
	std::vector<std::unique_ptr<CKnownFile>> files;
	for (int i = 0; i < 250; ++i) {
		// The running number goes into name and size, which gives 250 different hashes; a repeated
		// one would make InsertFile fail.
		files.push_back(Record(Dir(Path("share")), wxString::Format(wxT("f%03d.txt"), i), 100 + i, 1));
		ASSERT_TRUE(list->InsertFile(files.back().get()));
	}

	// Nothing goes out without a server.
	list->OfferFilesToServer();
	EXPECT_TRUE(host.sent.empty());

	host.serverConnected = true;
	// Without a limit from the server a batch stops at 200 files.
	host.softLimit = 0;
	list->OfferFilesToServer();
	ASSERT_EQ(1u, host.sent.size());
	EXPECT_EQ(200u, OfferedHashes(*host.sent[0]).size());
	EXPECT_TRUE(list->IsOfferPending());

	list->OfferFilesToServer();
	ASSERT_EQ(2u, host.sent.size());
	// The remaining 250 - 200 = 50 files. The offer still counts as pending, and only the next
	// call, which finds nothing to send, ends it.
	EXPECT_EQ(50u, OfferedHashes(*host.sent[1]).size());
	EXPECT_TRUE(list->IsOfferPending());

	list->OfferFilesToServer();
	EXPECT_EQ(2u, host.sent.size());
	EXPECT_FALSE(list->IsOfferPending());

	// A new server: everything again, within its own soft limit.
	list->ResetServerOfferState();
	// Below the 200 of a normal batch, so here the server's limit decides the size.
	host.softLimit = 30;
	list->OfferFilesToServer();
	ASSERT_EQ(3u, host.sent.size());
	EXPECT_EQ(30u, OfferedHashes(*host.sent[2]).size());
}

TEST_F(SharedFileListTest, OfferOrderFollowsUploadPriority)
{
	host.serverConnected = true;
	// Deliberately not in the expected order, so an offer that kept the order of insertion would
	// fail.
	const uint8_t priorities[] = {PR_VERYHIGH, PR_HIGH, PR_NORMAL, PR_LOW, PR_POWERSHARE, PR_VERYLOW};
	std::vector<std::unique_ptr<CKnownFile>> files;
	for (uint8_t priority : priorities) {
		files.push_back(Record(Dir(Path("share")), wxString::Format(wxT("p%u.txt"), priority), 10 + priority, 1));
		files.back()->SetUpPriority(priority);
		list->InsertFile(files.back().get());
	}
	list->OfferFilesToServer();
	ASSERT_EQ(1u, host.sent.size());
	std::vector<uint8_t> order;
	// The packet holds no priorities, so each hash is looked up in the list to get its file's
	// priority.
	for (const CMD4Digest& hash : OfferedHashes(*host.sent[0])) {
		order.push_back(list->GetFileByHash(hash)->GetUpPriority());
	}
	// Has to stop the test on a mismatch, because the comparison below skips the first two
	// elements.
	ASSERT_EQ(6u, order.size());
	// Very low and release first (either order), then low, normal, high, very high.
	EXPECT_EQ((std::vector<uint8_t>{PR_LOW, PR_NORMAL, PR_HIGH, PR_VERYHIGH}),
		std::vector<uint8_t>(order.begin() + 2, order.end()));
}

TEST(OfferEntryTest, IdentityAndTagsFollowTheServerFlags)
{
	struct Case {
		const char* what;
		OfferEntryContext context;
		uint32_t identity;
		bool integerType;
		bool utf8Name;
	};
	// The compression flag replaces the identity only if the context's first value is true: the
	// last row has the flag too, but keeps its 9. A UTF-8 name comes either from the server's
	// unicode flag or, in that same row, from the fourth value.
	const Case cases[] = {
		{"compression server", {true, SRV_TCPFLG_COMPRESSION, 7, false, false}, OFFER_ID_COMPLETE, false, false},
		{"plain server", {true, 0, 7, false, false}, 7, false, false},
		{"integer type tags", {true, SRV_TCPFLG_TYPETAGINTEGER, 0, false, false}, 0, true, false},
		{"unicode server", {true, SRV_TCPFLG_UNICODE, 0, false, false}, 0, false, true},
		{"unicode peer", {false, SRV_TCPFLG_COMPRESSION, 9, true, false}, 9, false, true},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		// A new file for each case, because writing the entry marks it as offered and the check
		// below must not see the mark of an earlier case.
		CKnownFile file;
		file.SetFileName(CFilePath(wxString::FromUTF8("lied \xC3\xBC.mp3")));
		file.SetFileSize(5000);
		file.SetFileHash(HashOf("x"));
		CMemFile out;
		file.WriteOfferEntry(out, c.context);
		EXPECT_TRUE(file.IsOfferedToServer());

		out.Seek(0);
		EXPECT_EQ(HashOf("x"), out.ReadHash());
		EXPECT_EQ(c.identity, out.ReadUInt32());
		ASSERT_EQ(3u, out.ReadUInt32());
		// The tags carry no lengths to skip by, so they are read in the order written: name, size,
		// type. The text must be read with the encoding it was written in, or the non-ASCII letter
		// would come out wrong.
		CTag name(out, c.utf8Name);
		EXPECT_EQ(TAG_FILENAME, name.GetNameID());
		EXPECT_EQ(wxString::FromUTF8("lied \xC3\xBC.mp3"), name.GetString());
		CTag size(out, c.utf8Name);
		EXPECT_EQ(5000u, size.GetInteger());
		CTag type(out, c.utf8Name);
		EXPECT_EQ(TAG_FILETYPE, type.GetNameID());
		if (c.integerType) {
			EXPECT_EQ(1u, type.GetInteger());
		} else {
			EXPECT_EQ(wxT("Audio"), type.GetString());
		}
		EXPECT_EQ(out.GetLength(), out.GetPosition());
	}
}

TEST_F(SharedFileListTest, RepublishAndMissingAICHHashes)
{
	auto a = Record(Dir(Path("share")), wxT("a.txt"), 10, 1);
	auto b = Record(Dir(Path("share")), wxT("b.txt"), 20, 1);
	list->InsertFile(a.get());
	list->InsertFile(b.get());

	// A complete set and one read back from known.met (verified) whose
	// master hashes are in the store are left alone; the verified one can
	// be loaded from the store from now on. A set missing from the store is
	// hashed again.
	CAICHHashValue master;
	uint8_t otherBytes[CAICHHashValue::HashSize] = {1};
	const CAICHHashValue other(otherBytes);
	a->GetAICHHashset()->SetMasterHash(master, AICH_HASHSETCOMPLETE);
	b->GetAICHHashset()->SetMasterHash(master, AICH_VERIFIED);
	// The argument is the set of master hashes present in the store.
	list->QueueMissingAICHHashes({master});
	EXPECT_TRUE(host.aichHashed.empty());
	EXPECT_EQ(AICH_HASHSETCOMPLETE, b->GetAICHHashset()->GetStatus());
	EXPECT_EQ(AICH_HASHSETCOMPLETE, a->GetAICHHashset()->GetStatus());

	// The call before raised this set to complete, so it is put back to verified; that way the
	// next call meets both states again.
	b->GetAICHHashset()->SetMasterHash(master, AICH_VERIFIED);
	list->QueueMissingAICHHashes({other});
	// The store now holds only a different hash, so even the set marked complete is dropped and
	// queued for hashing.
	ASSERT_EQ(2u, host.aichHashed.size());
	EXPECT_EQ(AICH_EMPTY, b->GetAICHHashset()->GetStatus());
	EXPECT_EQ(AICH_EMPTY, a->GetAICHHashset()->GetStatus());

	// A completed download is offered again only to a compression server.
	host.serverConnected = true;
	a->SetOfferedToServer(true);
	a->SetLastPublishTimeKadSrc(500);
	list->RepublishFile(a.get());
	// Without the compression flag the file stays marked as offered, while its Kad source time is
	// reset from 500 to 0 in either case.
	EXPECT_TRUE(a->IsOfferedToServer());
	EXPECT_EQ(0u, a->GetLastPublishTimeKadSrc());
	host.tcpFlags = SRV_TCPFLG_COMPRESSION;
	list->RepublishFile(a.get());
	EXPECT_FALSE(a->IsOfferedToServer());
}

} // namespace

// Renaming a complete shared file moves it inside its folder, never over
// another file, and moves its keywords in the index; a name with a folder
// part is refused before anything happens.
TEST_F(SharedFileListTest, RenameFileMovesTheFileAndItsKeywords)
{
	WriteFile(Path("share/Old Holiday.avi"), "movie");
	WriteFile(Path("share/Taken.avi"), "other");
	host.shared = {Dir(Path("share"))};
	list->Reload();
	HashRequested();
	ASSERT_EQ(2u, list->GetCount());
	CKnownFile* file = nullptr;
	// Index order depends on the hashes, so the file has to be found by its name.
	for (size_t i = 0; i < list->GetCount(); ++i) {
		if (list->GetFileByIndex(i)->GetFileName().GetPrintableName() == wxT("Old Holiday.avi")) {
			file = list->GetFileByIndex(i);
		}
	}
	ASSERT_NE(nullptr, file);
	EXPECT_EQ(file->GetKadKeywords(), (std::vector<wxString>{wxT("old"), wxT("holiday")}));
	CKadKeywordIndex& index = list->GetKeywordIndex();
	// Filed under the old name's keywords first, so that the rename has entries to move.
	index.AddKeyword(wxT("old"), file);
	index.AddKeyword(wxT("holiday"), file);

	// An existing file, two names with a folder part, the two dot names, a control character and
	// an empty name.
	for (const char* refused : {"Taken.avi", "../up.avi", "sub/x.avi", "..", ".", "bad\nname.avi", ""}) {
		EXPECT_FALSE(list->RenameFile(file, CFilePath(wxString::FromUTF8(refused)))) << refused;
	}
	// Both contents are checked: the refused names must neither overwrite the other file nor move
	// this one.
	EXPECT_EQ("other", tolvo_test::ReadFileBytes(Path("share/Taken.avi")));
	EXPECT_EQ("movie", tolvo_test::ReadFileBytes(Path("share/Old Holiday.avi")));

	ASSERT_TRUE(list->RenameFile(file, CFilePath(wxT("New Holiday.avi"))));
	EXPECT_EQ("movie", tolvo_test::ReadFileBytes(Path("share/New Holiday.avi")));
	EXPECT_FALSE(CFilePath(wxString::FromUTF8(Path("share/Old Holiday.avi").c_str())).FileExists());
	EXPECT_EQ(wxT("New Holiday.avi"), file->GetFileName().GetPrintableName());
	const KadKeywordEntry* old = index.FindEntry(wxT("old"));
	// The entry may have vanished with its last file or may still exist for others; what counts is
	// that this file is no longer in it.
	EXPECT_TRUE(old == nullptr || !old->HasFile(file));
	ASSERT_NE(nullptr, index.FindEntry(wxT("new")));
	EXPECT_TRUE(index.FindEntry(wxT("new"))->HasFile(file));
	// This word is in both names, so the file must still be found under it after the move.
	EXPECT_TRUE(index.FindEntry(wxT("holiday"))->HasFile(file));
}
