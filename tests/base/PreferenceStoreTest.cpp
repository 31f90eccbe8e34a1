/*
 * Runs the preference store against real files in a temporary folder. A test first writes
 * preferences.dat, shareddir.dat, addresses.dat or category groups; constructing the store reads
 * them, and the test then compares memory, file bytes and captured log lines. The user hash, the
 * incoming folder and the service settings are static, so Restore objects put them back for the
 * next test. The store uses a configuration it receives as a plain pointer, so the store has to go
 * before that configuration is replaced. The service tests mostly set static values and call
 * static functions without any store.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <wx/fileconf.h>

#include "base/DownloadCategory.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Hash.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "support/FileContents.h"
#include "support/TempDir.h"
#include "support/WxText.h"

namespace {

using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using tolvo_test::Wx;
using OptionMap = CPreferenceStore::OptionMap;
namespace fs = std::filesystem;

// Puts a static setting back when the test ends.
template <typename T>
class Restore {
public:
	// Takes its copy at construction, so it must be created before the test changes the value; the
	// value itself must outlive this object.
	explicit Restore(T& value) : m_value(value), m_saved(value) {}
	~Restore() { m_value = m_saved; }
	// A copy would write the saved value back a second time, at a moment nobody expects.
	Restore(const Restore&) = delete;
	Restore& operator=(const Restore&) = delete;

private:
	T& m_value;
	T m_saved;
};

// A configuration folder with its own "tolvo.conf" and a capture of the
// lines the logger shows in the GUI.
class PreferenceStoreTest : public ::testing::Test {
protected:
	PreferenceStoreTest()
		: m_hash(CPreferenceStore::UserHash),
		  m_incoming(CPreferenceStore::IncomingDir)
	{
		// The sink captures this fixture and appends to m_log. It is installed before any store
		// exists, so messages from construction are caught as well.
		theLogger.SetGuiSink([this](const wxString& line) { m_log.push_back(line); });
		OpenConfig();
	}

	~PreferenceStoreTest() override
	{
		// The destructor body runs before the members are destroyed, so the logger lets go of
		// m_log while it still exists.
		theLogger.SetGuiSink(nullptr);
	}

	// (Re)opens tolvo.conf of the folder, as a new start of the program does.
	void OpenConfig()
	{
		// The old configuration has to go first: its destructor flushes to tolvo.conf. Assigning
		// directly would build the new one, reading the file, before the old one had written it.
		m_config.reset();
		m_config = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString,
			Wx(m_dir.File("tolvo.conf")), wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
	}

	std::unique_ptr<CPreferenceStore> MakeStore()
	{
		return std::make_unique<CPreferenceStore>(ConfigDir(), m_config.get());
	}

	wxString ConfigDir() const { return Wx(m_dir.Path() + "/"); }
	std::string File(const std::string& name) const { return m_dir.File(name); }
	CFilePath PathOf(const std::string& name) const { return CFilePath(Wx(m_dir.File(name))); }

	// The number of captured lines containing the text.
	size_t Logged(const wxString& text) const
	{
		size_t count = 0;
		for (const wxString& line : m_log) {
			// Counts lines and not occurrences; a line holding the text twice counts once.
			count += line.Contains(text) ? 1 : 0;
		}
		return count;
	}

	// Members are destroyed in reverse order, so the folder is removed last, after the
	// configuration in it has flushed its file.
	TempDir m_dir;
	std::unique_ptr<wxFileConfig> m_config;
	std::vector<wxString> m_log;
	Restore<CMD4Digest> m_hash;
	Restore<CFilePath> m_incoming;
};

// Counts what the store asks of the lists.
struct CountingHooks : CPreferenceStore::ListHooks {
	void ReloadSharedFiles() override { ++reloads; }
	void FilterClientsByIP() override { ++clientFilters; }
	void FilterServers() override { ++serverFilters; }
	int reloads = 0;
	int clientFilters = 0;
	int serverFilters = 0;
};

std::string HashFile(uint8_t fill)
{
	// Builds the 17 bytes of a preferences.dat: a leading 20, then sixteen hash bytes of the same
	// value.
	std::string content(1, char(20));
	content.append(16, char(fill));
	return content;
}

// ---------------------------------------------------------------------------
// preferences.dat

TEST_F(PreferenceStoreTest, ShortUserHashFileIsReplacedByFreshHash)
{
	// Five bytes are too few for the leading byte and a hash, so the store has to report the file
	// and make a new hash.
	WriteFileBytes(File("preferences.dat"), std::string(5, char(1)));
	// The save that stores the new hash must not empty the shared folders.
	fs::create_directory(File("share"));
	WriteFileBytes(File("shareddir.dat"), File("share"));

	// Construction does the whole work here: it reads both files, creates the hash and saves. That
	// save writes the shared folders too, so the list must have been read by then.
	auto store = MakeStore();

	EXPECT_EQ(1u, Logged(wxT("Error while reading userhash: ")));
	const CMD4Digest hash = CPreferenceStore::UserHash;
	EXPECT_FALSE(hash.IsEmpty());
	// Bytes 5 and 14 carry fixed values in a fresh hash as well as in a loaded one.
	EXPECT_EQ(14, hash.GetHash()[5]);
	EXPECT_EQ(111, hash.GetHash()[14]);

	const std::string written = ReadFileBytes(File("preferences.dat"));
	ASSERT_EQ(17u, written.size());
	EXPECT_EQ(20, written[0]);
	// The hash begins at offset 1, behind the leading byte.
	EXPECT_EQ(hash, CMD4Digest(reinterpret_cast<const uint8_t*>(written.data() + 1)));

	EXPECT_EQ(File("share"), ReadFileBytes(File("shareddir.dat")));
	ASSERT_EQ(1u, store->GetSharedDirs().size());
}

TEST_F(PreferenceStoreTest, StoredHashGetsFixedBytesOnlyInMemory)
{
	WriteFileBytes(File("preferences.dat"), HashFile(0xAA));

	auto store = MakeStore();

	const uint8_t* hash = CPreferenceStore::UserHash.GetHash();
	for (size_t i = 0; i < 16; ++i) {
		// Filled with 0xAA, every byte but 5 and 14 must come through untouched.
		const int expected = i == 5 ? 14 : (i == 14 ? 111 : 0xAA);
		EXPECT_EQ(expected, hash[i]) << "byte " << i;
	}
	// A valid hash is not saved again at start-up.
	EXPECT_EQ(HashFile(0xAA), ReadFileBytes(File("preferences.dat")));
	EXPECT_EQ(0u, Logged(wxT("userhash")));
}

TEST_F(PreferenceStoreTest, FreshHashesDifferAndFileIsPrivate)
{
	// A file of zeros counts as no hash at all.
	WriteFileBytes(File("preferences.dat"), HashFile(0));
	auto first = MakeStore();
	// A copy is needed, because the second store below overwrites the same static hash.
	const CMD4Digest firstHash = CPreferenceStore::UserHash;

	struct stat info;
	ASSERT_EQ(0, ::stat(File("preferences.dat").c_str(), &info));
	// The mask keeps the permission bits alone; 0600 lets the owner read and write and gives
	// nobody else access.
	EXPECT_EQ(0600u, info.st_mode & 0777);

	TempDir other;
	// Another empty folder forces another fresh hash. Had it used the first folder, it would have
	// read back the hash just saved there.
	CPreferenceStore second(Wx(other.Path() + "/"), m_config.get());
	EXPECT_FALSE(firstHash.IsEmpty());
	EXPECT_NE(firstHash, CPreferenceStore::UserHash);
}

TEST_F(PreferenceStoreTest, FailedSaveLeavesPreviousFilesIntact)
{
	WriteFileBytes(File("preferences.dat"), HashFile(0x42));
	fs::create_directory(File("share"));
	WriteFileBytes(File("shareddir.dat"), File("share"));
	auto store = MakeStore();

	// A directory in the way of the temporary files makes both writes fail
	// (also for root, who may write anywhere).
	fs::create_directory(File("preferences.dat.new"));
	fs::create_directory(File("shareddir.dat.new"));
	// Both the hash and the list are changed in memory, so a write that got through in spite of
	// the obstacle would show in the files.
	CPreferenceStore::UserHash.GetHash()[0] = 0x01;
	store->SetSharedDirs({});

	EXPECT_FALSE(store->Save());

	EXPECT_EQ(HashFile(0x42), ReadFileBytes(File("preferences.dat")));
	EXPECT_EQ(File("share"), ReadFileBytes(File("shareddir.dat")));
	EXPECT_EQ(1u, Logged(wxT("IO failure while saving user-hash: ")));
	// Both messages are expected from one Save: the failure of one file does not keep the other
	// from being tried.
	EXPECT_EQ(1u, Logged(wxT("IO failure while saving shared directories: ")));

	// Once the way is clear the save goes through.
	fs::remove(File("preferences.dat.new"));
	fs::remove(File("shareddir.dat.new"));
	EXPECT_TRUE(store->Save());
	// Index 1 is the first hash byte. The value set before the failed save was kept in memory and
	// is stored now.
	EXPECT_EQ(0x01, ReadFileBytes(File("preferences.dat"))[1]);
	// An empty list gives an empty file; the old folder must not survive in it.
	EXPECT_EQ("", ReadFileBytes(File("shareddir.dat")));
	EXPECT_FALSE(fs::exists(File("preferences.dat.new")));
}

TEST_F(PreferenceStoreTest, UnwritableConfigurationFolderReportsAndWritesNothing)
{
	// A regular file where the folder should be: nothing can be created in
	// it, whoever runs the test.
	WriteFileBytes(File("notadir"), "x");
	CPreferenceStore store(Wx(File("notadir") + "/"), m_config.get());

	// The hash exists in memory even though it cannot be stored, so the program still has an
	// identity for this run.
	EXPECT_FALSE(CPreferenceStore::UserHash.IsEmpty());
	// Counted before the explicit Save below, so these single messages come from the constructor's
	// own save.
	EXPECT_EQ(1u, Logged(wxT("IO failure while saving user-hash: ")));
	EXPECT_EQ(1u, Logged(wxT("IO failure while saving shared directories: ")));
	EXPECT_FALSE(store.Save());
	EXPECT_EQ("x", ReadFileBytes(File("notadir")));
	EXPECT_EQ(0u, store.GetSharedDirs().size());
}

// ---------------------------------------------------------------------------
// shareddir.dat and addresses.dat

TEST_F(PreferenceStoreTest, SharedDirsDropMissingFoldersAndRoundTrip)
{
	WriteFileBytes(File("preferences.dat"), HashFile(0x42));
	fs::create_directory(File("a"));
	fs::create_directory(File("b"));
	// Lines are separated by CR LF, and the last has none after it. The folder in the middle was
	// never created.
	WriteFileBytes(File("shareddir.dat"), File("a") + "\r\n" + File("gone") + "\r\n" + File("b"));

	auto store = MakeStore();

	ASSERT_EQ(2u, store->GetSharedDirs().size());
	EXPECT_EQ(PathOf("a"), store->GetSharedDirs()[0]);
	EXPECT_EQ(PathOf("b"), store->GetSharedDirs()[1]);
	EXPECT_EQ(1u, Logged(wxT("Dropping non-existing shared directory: ") + Wx(File("gone"))));

	EXPECT_TRUE(store->Save());
	// The dropped folder is gone from the file after a save, while the order of the others is
	// kept.
	EXPECT_EQ(File("a") + "\r\n" + File("b"), ReadFileBytes(File("shareddir.dat")));

	// A name with a line end cannot be a line of the file; it is left out
	// rather than split into two other folders.
	fs::create_directories(File("x\n") + File("a"));
	std::vector<CFilePath> dirs = store->GetSharedDirs();
	dirs.insert(dirs.begin(), CFilePath(Wx(File("x\n") + File("a"))));
	store->SetSharedDirs(dirs);
	EXPECT_TRUE(store->Save());
	EXPECT_EQ(File("a") + "\r\n" + File("b"), ReadFileBytes(File("shareddir.dat")));

	// The list in memory still had three entries; reloading replaces it with the two in the file.
	store->ReloadSharedDirs();
	EXPECT_EQ(2u, store->GetSharedDirs().size());
}

TEST_F(PreferenceStoreTest, AddressesAreReadLineByLine)
{
	WriteFileBytes(File("preferences.dat"), HashFile(0x42));
	WriteFileBytes(File("addresses.dat"), "http://one.i2p/server.met\n# a comment\n\nhttp://two.i2p/server.met\n");

	auto store = MakeStore();

	// The comment and the empty line yield no entry, and the order of the file is kept.
	ASSERT_EQ(2u, store->GetAddresses().size());
	EXPECT_EQ(wxT("http://one.i2p/server.met"), store->GetAddresses()[0]);
	EXPECT_EQ(wxT("http://two.i2p/server.met"), store->GetAddresses()[1]);
	EXPECT_FALSE(fs::exists(File("addresses.dat.new")));
}

// ---------------------------------------------------------------------------
// Download categories

class CategoryTest : public PreferenceStoreTest {
protected:
	CategoryTest()
	{
		// With a valid hash in place, construction has no reason to make and save a new one.
		WriteFileBytes(File("preferences.dat"), HashFile(0x42));
		// Set before the store is made; the base fixture has already saved the real value and
		// restores it.
		CPreferenceStore::IncomingDir = PathOf("incoming");
		fs::create_directory(File("incoming"));
		store = MakeStore();
		// Installed after construction, so whatever happens while loading is not counted.
		store->SetListHooks(&hooks);
	}

	// Reads the configuration in memory, which may be ahead of the file. The marker tells a
	// missing key from an empty one.
	wxString Entry(const wxString& key) const { return m_config->Read(key, wxT("<none>")); }

	// Declared before the store and thus destroyed after it, so the hooks the store points to stay
	// alive as long as it does.
	CountingHooks hooks;
	std::unique_ptr<CPreferenceStore> store;
	int& reloads = hooks.reloads;
};

TEST_F(CategoryTest, CategoryZeroIsTheUnnamedDefault)
{
	// The default category is part of the count, so with n stored categories the valid indexes run
	// from 0 to n.
	ASSERT_EQ(1u, store->GetCatCount());
	const DownloadCategory* zero = store->GetCategory(0);
	ASSERT_NE(nullptr, zero);
	EXPECT_TRUE(zero->title.empty());
	EXPECT_FALSE(zero->incoming.IsOk());
	EXPECT_EQ(0u, zero->colour);
	EXPECT_EQ(0, zero->priority);
	EXPECT_EQ(nullptr, store->GetCategory(1));
}

TEST_F(CategoryTest, ColoursAreStoredAsHexAndReadBack)
{
	DownloadCategory* red = nullptr;
	DownloadCategory* ten = nullptr;
	// The first argument returns a pointer to the new category, the same object GetCategory hands
	// out for its index. The folder is created along the way.
	EXPECT_TRUE(store->CreateCategory(red, wxT("Red"), PathOf("red"), wxT("warm"), 16711680, 2));
	EXPECT_TRUE(store->CreateCategory(ten, wxT("Ten"), PathOf("ten"), wxString(), 10, 0));
	ASSERT_EQ(3u, store->GetCatCount());
	EXPECT_EQ(red, store->GetCategory(1));
	EXPECT_TRUE(fs::is_directory(File("red")));

	// Colours are written in lower-case hexadecimal without prefix or padding: 16711680 is ff0000
	// and 10 is just a.
	EXPECT_EQ(wxT("ff0000"), Entry(wxT("/Cat#1/Color")));
	EXPECT_EQ(wxT("a"), Entry(wxT("/Cat#2/Color")));
	// Count is 2 while GetCatCount gives 3, because category 0 is not stored.
	EXPECT_EQ(wxT("2"), Entry(wxT("/General/Count")));
	EXPECT_EQ(wxT("Red"), Entry(wxT("/Cat#1/Title")));
	EXPECT_EQ(wxT("warm"), Entry(wxT("/Cat#1/Comment")));
	EXPECT_EQ(wxT("2"), Entry(wxT("/Cat#1/Priority")));
	EXPECT_EQ(CFilePath::ToStorageString(PathOf("red")), Entry(wxT("/Cat#1/Incoming")));

	// A new start reads them back from the flushed file; a missing folder is
	// created again.
	store.reset();
	fs::remove(File("ten"));
	OpenConfig();
	store = MakeStore();
	ASSERT_EQ(3u, store->GetCatCount());
	EXPECT_EQ(16711680u, store->GetCategory(1)->colour);
	EXPECT_EQ(wxT("warm"), store->GetCategory(1)->comment);
	EXPECT_EQ(2, store->GetCategory(1)->priority);
	EXPECT_EQ(PathOf("red"), store->GetCategory(1)->incoming);
	EXPECT_EQ(10u, store->GetCategory(2)->colour);
	EXPECT_TRUE(fs::is_directory(File("ten")));
}

TEST_F(CategoryTest, DamagedStoredCategoriesLoadSafely)
{
	struct Case {
		const wxChar* title;
		wxString incoming;
		const wxChar* colour;
		long priority;
		bool kept;
		uint32_t expectedColour;
		uint8_t expectedPriority;
	};
	const wxString dir = CFilePath::ToStorageString(PathOf("incoming"));
	// A colour must be plain hexadecimal that fits 32 bits, otherwise it is 0: "0x10" fails on its
	// prefix, and 100000000 is 2^32, one more than fits. The priority is cut to 8 bits, so 258
	// becomes 2 and -1 becomes 255.
	const Case cases[] = {
		{wxT("Good"), dir, wxT("FF"), 3, true, 255, 3},
		{wxT(""), dir, wxT("1"), 0, false, 0, 0},           // empty title
		{wxT("NoPath"), wxT(""), wxT("1"), 0, false, 0, 0}, // no folder
		{wxT("BadColour"), dir, wxT("zz"), 258, true, 0, 2},
		{wxT("Prefixed"), dir, wxT("0x10"), 0, true, 0, 0},
		{wxT("TooWide"), dir, wxT("100000000"), 0, true, 0, 0},
		{wxT("Negative"), dir, wxT("-1"), -1, true, 0, 255},
	};
	long index = 0;
	for (const Case& c : cases) {
		// Incremented before use, because stored groups are numbered from 1.
		const wxString group = wxString::Format(wxT("/Cat#%ld/"), ++index);
		m_config->Write(group + wxT("Title"), wxString(c.title));
		m_config->Write(group + wxT("Incoming"), c.incoming);
		m_config->Write(group + wxT("Color"), wxString(c.colour));
		m_config->Write(group + wxT("Priority"), c.priority);
	}
	// A count far beyond the stored groups must not keep the start-up busy.
	m_config->Write(wxT("/General/Count"), 2000000000L);

	store.reset();
	// The configuration is not reopened, so the new store reads the entries just written from
	// memory.
	store = MakeStore();

	// One message each for the empty title and the missing folder. The group numbers promised by
	// the count but not present must not add to it.
	EXPECT_EQ(2u, Logged(wxT("Invalid category found, skipping")));
	// Kept categories close the gaps: "BadColour" was stored in group 4 but becomes index 2, since
	// groups 2 and 3 are skipped. Index 0 is the default one.
	size_t next = 1;
	for (const Case& c : cases) {
		if (!c.kept) {
			continue;
		}
		ASSERT_LT(next, store->GetCatCount());
		const DownloadCategory* category = store->GetCategory(next++);
		EXPECT_EQ(wxString(c.title), category->title);
		EXPECT_EQ(c.expectedColour, category->colour) << c.title;
		EXPECT_EQ(c.expectedPriority, category->priority) << c.title;
	}
	EXPECT_EQ(next, store->GetCatCount());
}

TEST_F(CategoryTest, RemovingTheLastOfThreeDeletesItsGroup)
{
	DownloadCategory* category = nullptr;
	store->CreateCategory(category, wxT("One"), PathOf("one"), wxString(), 1, 0);
	store->CreateCategory(category, wxT("Two"), PathOf("two"), wxString(), 2, 0);
	ASSERT_TRUE(m_config->HasGroup(wxT("/Cat#2")));
	// A group left over from an older list goes too.
	m_config->Write(wxT("/Cat#3/Title"), wxT("Stale"));
	// Creating the categories may have caused reloads; from here only those caused by removing
	// count.
	reloads = 0;

	// With three categories the highest index is 2, so 3 must be ignored and no reload asked for.
	store->RemoveCategory(3);
	EXPECT_EQ(3u, store->GetCatCount());
	EXPECT_EQ(0, reloads);

	store->RemoveCategory(2);
	EXPECT_EQ(2u, store->GetCatCount());
	EXPECT_EQ(1, reloads);
	// Removing does not save by itself.
	EXPECT_TRUE(m_config->HasGroup(wxT("/Cat#2")));

	// Saving writes the new count and deletes the groups above it, also group 3, which the store
	// never had in its list.
	store->SaveCategories();
	EXPECT_EQ(wxT("1"), Entry(wxT("/General/Count")));
	EXPECT_TRUE(m_config->HasGroup(wxT("/Cat#1")));
	EXPECT_FALSE(m_config->HasGroup(wxT("/Cat#2")));
	EXPECT_FALSE(m_config->HasGroup(wxT("/Cat#3")));
	EXPECT_EQ(wxT("One"), store->GetCategory(1)->title);
}

TEST_F(CategoryTest, UpdateWithUncreatableFolderKeepsPathButStoresTheRest)
{
	DownloadCategory* category = nullptr;
	ASSERT_TRUE(store->CreateCategory(category, wxT("Old"), PathOf("old"), wxT("c"), 1, 0));
	reloads = 0;

	// Below a regular file no folder can be made.
	WriteFileBytes(File("blocker"), "x");
	// False reports the folder alone. The other fields are already changed and stored at that
	// point, so a caller must not read it as "nothing happened".
	EXPECT_FALSE(store->UpdateCategory(1, PathOf("blocker/sub"), wxT("New"), wxT("note"), 0xABCDEF, 2));
	// The pointer from CreateCategory remains valid, as the update changes the category in place.
	EXPECT_EQ(PathOf("old"), category->incoming);
	EXPECT_EQ(wxT("New"), category->title);
	EXPECT_EQ(wxT("note"), category->comment);
	EXPECT_EQ(0xABCDEFu, category->colour);
	EXPECT_EQ(2, category->priority);
	EXPECT_EQ(wxT("New"), Entry(wxT("/Cat#1/Title")));
	EXPECT_EQ(wxT("abcdef"), Entry(wxT("/Cat#1/Color")));
	EXPECT_EQ(0, reloads);

	// The same folder is usable without a reload; a new one reloads.
	EXPECT_TRUE(store->UpdateCategory(1, PathOf("old"), wxT("New"), wxString(), 0, 0));
	EXPECT_EQ(0, reloads);
	EXPECT_TRUE(store->UpdateCategory(1, PathOf("fresh"), wxT("New"), wxString(), 0, 0));
	EXPECT_EQ(1, reloads);
	EXPECT_EQ(PathOf("fresh"), category->incoming);
	EXPECT_TRUE(fs::is_directory(File("fresh")));

	// An index that names no category changes nothing.
	EXPECT_FALSE(store->UpdateCategory(2, PathOf("old"), wxT("X"), wxString(), 0, 0));
	EXPECT_EQ(2u, store->GetCatCount());
}

TEST_F(CategoryTest, CreateWithUncreatableFolderKeepsTheIncomingDir)
{
	WriteFileBytes(File("blocker"), "x");
	DownloadCategory* category = nullptr;
	// As with an update, false does not mean failure as a whole: the category is in the list, the
	// pointer is set, and its folder falls back to IncomingDir.
	EXPECT_FALSE(store->CreateCategory(category, wxT("Cat"), PathOf("blocker/sub"), wxString(), 0, 1));
	ASSERT_NE(nullptr, category);
	EXPECT_EQ(category, store->GetCategory(1));
	EXPECT_EQ(PathOf("incoming"), category->incoming);
	EXPECT_EQ(wxT("Cat"), category->title);
}

// ---------------------------------------------------------------------------
// Services

class PreferenceServicesTest : public ::testing::Test {
protected:
	// Each member saves one static before the test body runs. The test of the router defaults
	// relies on unchanged values, so a setting altered by a new test here needs a Restore of its
	// own.
	Restore<bool> internal{CPreferenceStore::I2PServerInternal};
	Restore<wxString> serverIP{CPreferenceStore::I2PServerIP};
	Restore<uint16_t> i2cpPort{CPreferenceStore::I2CPPort};
	Restore<bool> useDynIP{CPreferenceStore::I2PServerUseDynIP};
	Restore<wxString> dynIP{CPreferenceStore::I2PServerDynIP};
	Restore<wxString> clientName{CPreferenceStore::I2PClientName};
	Restore<uint8_t> tcpTunnels{CPreferenceStore::I2PNbTCPTunnes};
	Restore<bool> filterAll{CPreferenceStore::FilterAllMessages};
	Restore<bool> filterWords{CPreferenceStore::FilterWordMessages};
	Restore<wxString> messageFilter{CPreferenceStore::MessageFilter};
	Restore<bool> filterComments{CPreferenceStore::FilterComments};
	Restore<wxString> commentFilter{CPreferenceStore::CommentFilter};
	Restore<bool> ipFilterClients{CPreferenceStore::IpFilterClients};
	Restore<bool> ipFilterServers{CPreferenceStore::IpFilterServers};
	Restore<wxString> browser{CPreferenceStore::CustomBrowserString};
};

// Points the default configuration folder into a temporary home while it
// lives, so that the test touches nothing of the real user.
class TemporaryHome {
public:
	TemporaryHome()
	{
		const char* home = std::getenv("HOME");
		m_hadHome = home != nullptr;
		// Copied into a string, because the pointer from getenv may become invalid once setenv
		// changes the variable.
		m_savedHome = home ? home : "";
		::setenv("HOME", m_home.Path().c_str(), 1);
		// The folder lookup keeps its results, so without this a path found earlier would still
		// point into the real home.
		folders_detail::ResetCaches();
	}
	~TemporaryHome()
	{
		// An unset HOME is remembered apart from an empty one and is unset again, not set to "".
		if (m_hadHome) {
			::setenv("HOME", m_savedHome.c_str(), 1);
		} else {
			::unsetenv("HOME");
		}
		// Cleared once more after HOME is back, or later tests would be given paths in the deleted
		// temporary folder.
		folders_detail::ResetCaches();
	}
	TemporaryHome(const TemporaryHome&) = delete;
	TemporaryHome& operator=(const TemporaryHome&) = delete;

	std::string ConfigFile(const std::string& name) const { return m_home.Path() + "/.tolvo/" + name; }

private:
	TempDir m_home;
	bool m_hadHome = false;
	std::string m_savedHome;
};

TEST_F(PreferenceServicesTest, RouterPropertiesWithDefaults)
{
	TemporaryHome home;
	// The old entry must vanish: the function replaces the content of the list and does not add to
	// it.
	OptionMap options{{wxT("stale"), wxT("entry")}};
	CPreferenceStore::GetI2PRouterProperties(options);

	// Compared entry by entry, so the order counts as well as the values. In these numbers the
	// burst rate is twice the plain rate and the burst size sixty times the burst rate: 64, 128,
	// 7680 inbound and 32, 64, 3840 outbound.
	const OptionMap expected = {
		{wxT("i2cp.tcp.host"), wxT("127.0.0.1")},
		{wxT("i2cp.tcp.port"), wxT("7654")},
		{wxT("sam.host"), wxT("127.0.0.1")},
		{wxT("sam.tcp.port"), wxT("7656")},
		{wxT("eepProxy.port"), wxT("4444")},
		{wxT("i2np.tcp.port"), wxT("8887")},
		{wxT("i2np.udp.port"), wxT("8887")},
		{wxT("i2np.udp.internalPort"), wxT("8887")},
		{wxT("router.pingFile"), Wx(home.ConfigFile("i2prouter.ping"))},
		{wxT("router.configLocation"), Wx(home.ConfigFile("router.config"))},
		{wxT("router.sharePercentage"), wxT("80")},
		{wxT("i2np.bandwidth.inboundKBytesPerSecond"), wxT("64")},
		{wxT("i2np.bandwidth.outboundKBytesPerSecond"), wxT("32")},
		{wxT("i2np.bandwidth.inboundBurstKBytesPerSecond"), wxT("128")},
		{wxT("i2np.bandwidth.outboundBurstKBytesPerSecond"), wxT("64")},
		{wxT("i2np.bandwidth.inboundBurstKBytes"), wxT("7680")},
		{wxT("i2np.bandwidth.outboundBurstKBytes"), wxT("3840")},
	};
	EXPECT_EQ(expected, options);
}

TEST_F(PreferenceServicesTest, RouterAddressFollowsInternalSwitch)
{
	TemporaryHome home;
	CPreferenceStore::I2PServerIP = wxT("10.1.2.3");
	CPreferenceStore::I2CPPort = 17654;
	CPreferenceStore::I2PServerDynIP = wxT("router.example");

	struct Case {
		bool internal;
		bool dynIP;
		const wxChar* host;
		const wxChar* port;
		size_t size;
	};
	const Case cases[] = {
		{true, false, wxT("127.0.0.1"), wxT("7654"), 17},
		{false, false, wxT("10.1.2.3"), wxT("17654"), 17},
		{false, true, wxT("10.1.2.3"), wxT("17654"), 19},
	};
	for (const Case& c : cases) {
		CPreferenceStore::I2PServerInternal = c.internal;
		CPreferenceStore::I2PServerUseDynIP = c.dynIP;
		EXPECT_EQ(wxString(c.host), CPreferenceStore::GetI2PServerAddress());

		OptionMap options;
		CPreferenceStore::GetI2PRouterProperties(options);
		// Stops the test on a wrong size, so that the indexed accesses below stay within the list.
		ASSERT_EQ(c.size, options.size());
		EXPECT_EQ(OptionMap::value_type(wxT("i2cp.tcp.host"), c.host), options[0]);
		EXPECT_EQ(OptionMap::value_type(wxT("i2cp.tcp.port"), c.port), options[1]);
		EXPECT_EQ(OptionMap::value_type(wxT("sam.host"), c.host), options[2]);
		if (c.dynIP) {
			// The two extra entries are inserted at positions 8 and 9, which moves router.pingFile
			// from 8 to 10.
			EXPECT_EQ(OptionMap::value_type(wxT("i2np.tcp.hostname"), wxT("router.example")), options[8]);
			EXPECT_EQ(OptionMap::value_type(wxT("i2np.udp.host"), wxT("router.example")), options[9]);
			EXPECT_EQ(wxT("router.pingFile"), options[10].first);
		}
	}
}

TEST_F(PreferenceServicesTest, TunnelOptionsInOrder)
{
	// The nickname is this name with "_TCP" or "_UDP" appended.
	CPreferenceStore::I2PClientName = wxT("Node");
	CPreferenceStore::I2PNbTCPTunnes = 5;

	OptionMap tcp{{wxT("stale"), wxT("entry")}};
	CPreferenceStore::GetTcpTunnelOptions(tcp);
	const OptionMap expectedTcp = {
		{wxT("inbound.length"), wxT("2")},
		{wxT("outbound.length"), wxT("2")},
		{wxT("inbound.nickname"), wxT("Node_TCP")},
		{wxT("i2p.streaming.connectTimeout"), wxT("600000")},
		{wxT("sam.forceFlush"), wxT("true")},
		{wxT("inbound.quantity"), wxT("5")},
		{wxT("outbound.quantity"), wxT("5")},
	};
	EXPECT_EQ(expectedTcp, tcp);

	// The UDP quantity stays at 2 although the TCP one was set to 5, so the two must not share a
	// setting.
	OptionMap udp;
	CPreferenceStore::GetUdpTunnelOptions(udp);
	const OptionMap expectedUdp = {
		{wxT("inbound.length"), wxT("2")},
		{wxT("outbound.length"), wxT("2")},
		{wxT("inbound.nickname"), wxT("Node_UDP")},
		{wxT("i2p.streaming.connectTimeout"), wxT("600000")},
		{wxT("sam.forceFlush"), wxT("true")},
		{wxT("inbound.quantity"), wxT("2")},
		{wxT("outbound.quantity"), wxT("2")},
	};
	EXPECT_EQ(expectedUdp, udp);
}

TEST_F(PreferenceServicesTest, MessageAndCommentWordFilters)
{
	struct Case {
		bool all;
		bool words;
		const wxChar* filter;
		const wxChar* message;
		bool filtered;
	};
	// The filter is split at commas, blanks around a word are dropped, and a word matches anywhere
	// in the message regardless of case. The first switch filters everything without looking at
	// the words, a lone "*" matches any message, and with both switches off nothing is filtered.
	const Case cases[] = {
		{false, true, wxT("spam, offer"), wxT("Cheap SPAM here"), true},
		{false, true, wxT("spam, offer"), wxT("  a special OFFER  "), true},
		{false, true, wxT("spam, offer"), wxT("hello there"), false},
		{false, false, wxT("spam"), wxT("spam"), false},
		{true, false, wxT(""), wxT("anything"), true},
		{true, true, wxT("spam"), wxT("hello"), true},
		{false, true, wxT("*"), wxT("hello"), true},
		{false, true, wxT("spam,"), wxT("hello"), false},
		// Empty words are skipped instead of matching every message.
		{false, true, wxT("spam,,offer"), wxT("hello"), false},
		{false, true, wxT(",spam"), wxT("hello"), false},
		{false, true, wxT("spam, ,offer"), wxT("hello"), false},
		{false, true, wxT("spam,,offer"), wxT("an offer"), true},
		{false, true, wxT(""), wxT("hello"), false},
	};
	for (const Case& c : cases) {
		CPreferenceStore::FilterAllMessages = c.all;
		CPreferenceStore::FilterWordMessages = c.words;
		CPreferenceStore::MessageFilter = c.filter;
		EXPECT_EQ(c.filtered, CPreferenceStore::IsMessageFiltered(c.message))
			<< "filter \"" << wxString(c.filter) << "\", message \"" << wxString(c.message) << "\"";
	}

	CPreferenceStore::FilterComments = true;
	// The empty word between the commas must be skipped here too, or "fine" would count as
	// filtered.
	CPreferenceStore::CommentFilter = wxT("fake,,virus");
	EXPECT_TRUE(CPreferenceStore::IsCommentFiltered(wxT("A FAKE file")));
	EXPECT_FALSE(CPreferenceStore::IsCommentFiltered(wxT("fine")));
	CPreferenceStore::CommentFilter = wxT("*");
	// For comments "*" is a word like any other, unlike in the message filter, and "fine" does not
	// contain it.
	EXPECT_FALSE(CPreferenceStore::IsCommentFiltered(wxT("fine")));
	CPreferenceStore::CommentFilter = wxT("fake");
	CPreferenceStore::FilterComments = false;
	// The word matches, but the switch is off and decides first.
	EXPECT_FALSE(CPreferenceStore::IsCommentFiltered(wxT("fake")));
}

TEST_F(PreferenceServicesTest, IPFilterSwitchesFilterOnlyWhenTurnedOn)
{
	TempDir dir;
	wxFileConfig config(wxEmptyString, wxEmptyString, Wx(dir.File("tolvo.conf")), wxEmptyString,
		wxCONFIG_USE_LOCAL_FILE);
	// Constructing a store in an empty folder replaces the static user hash, so the old one is
	// saved beforehand; this fixture has no Restore for it.
	Restore<CMD4Digest> hash(CPreferenceStore::UserHash);
	CPreferenceStore store(Wx(dir.Path() + "/"), &config);
	CountingHooks hooks;
	store.SetListHooks(&hooks);
	int& clientRuns = hooks.clientFilters;
	int& serverRuns = hooks.serverFilters;

	// Set directly and not through the store, so that the starting state itself triggers no
	// filtering.
	CPreferenceStore::IpFilterClients = true;
	CPreferenceStore::IpFilterServers = true;
	store.SetIPFilterClients(true);
	store.SetIPFilterServers(true);
	// Setting true over true is no change, so the lists are not filtered again.
	EXPECT_EQ(0, clientRuns);
	EXPECT_EQ(0, serverRuns);

	store.SetIPFilterClients(false);
	store.SetIPFilterServers(false);
	EXPECT_FALSE(CPreferenceStore::IpFilterClients);
	EXPECT_FALSE(CPreferenceStore::IpFilterServers);
	EXPECT_EQ(0, clientRuns);

	// Only the step from off to on runs a filter, once for each list; switching off above left the
	// client count at zero.
	store.SetIPFilterClients(true);
	store.SetIPFilterServers(true);
	EXPECT_TRUE(CPreferenceStore::IpFilterClients);
	EXPECT_EQ(1, clientRuns);
	EXPECT_EQ(1, serverRuns);

	// The last web download addresses live in the configuration.
	EXPECT_EQ(wxString(), store.GetLastHTTPDownloadURL(3));
	store.SetLastHTTPDownloadURL(3, wxT("http://list.i2p/ipfilter.dat"));
	EXPECT_EQ(wxT("http://list.i2p/ipfilter.dat"), config.Read(wxT("/HTTPDownload/URL_3")));
	EXPECT_EQ(wxT("http://list.i2p/ipfilter.dat"), store.GetLastHTTPDownloadURL(3));

	CPreferenceStore::CustomBrowserString = wxT("firefox");
	EXPECT_EQ(wxT("firefox"), CPreferenceStore::GetCustomBrowser());
}

} // namespace
