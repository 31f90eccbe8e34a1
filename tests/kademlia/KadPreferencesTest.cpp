// preferencesKad.dat: the id across restarts, the backup copy that keeps a
// damaged file from costing the node its id, the recent-contact rule on the
// test clock, and the UDP verify keys.

#include "base/MemFile.h"
#include "base/Preferences.h"
#include "kademlia/KadPreferences.h"
#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/MemFileBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <set>

using tolvo_test::ReadFileBytes;
using tolvo_test::WriteFileBytes;

namespace {

// The two ids differ so that the id a test gets back shows which copy it was read from.
const CKadId128 kStored(0x01234567u, 0x89ABCDEFu, 0x0F0F0F0Fu, 0xF0F0F0F0u);
const CKadId128 kBackup(0x11111111u, 0x22222222u, 0x33333333u, 0x44444444u);

// The layout is two zero bytes, the id and one zero byte, 19 in all. The tests use it both to make
// input and as the exact content expected after writing.
std::string PrefsFile(const CKadId128& id)
{
	CMemFile file;
	file.WriteUInt16(0);
	file.WriteUInt128(id);
	file.WriteUInt8(0);
	const std::vector<uint8_t> bytes = tolvo_test::MemFileBytes(file);
	return std::string(bytes.begin(), bytes.end());
}

wxString Folder(const tolvo_test::TempDir& dir)
{
	return wxString::FromUTF8((dir.Path() + "/").c_str());
}

} // namespace

TEST(KadPreferencesFile, IdSurvivesARestartInBothCopies)
{
	tolvo_test::TempDir dir;
	CKadId128 first;
	{
		CKadPreferences prefs(Folder(dir));
		first = prefs.GetKadID();
		EXPECT_FALSE(first.IsZero());
	}
	// The files are read after the first object has gone out of scope, so anything it writes on
	// destruction is on disk too.
	EXPECT_EQ(PrefsFile(first), ReadFileBytes(dir.File("preferencesKad.dat")));
	EXPECT_EQ(PrefsFile(first), ReadFileBytes(dir.File("preferencesKad.dat.bak")));
	// A leftover .new file would mean that the write did not finish by replacing the real file.
	EXPECT_FALSE(tolvo_test::PathExists(dir.File("preferencesKad.dat.new")));
	CKadPreferences again(Folder(dir));
	EXPECT_EQ(first, again.GetKadID());
}

TEST(KadPreferencesFile, DamagedFileFallsBackToTheCopy)
{
	// The marker tells a file that does not exist from one that exists but is empty, which behave
	// differently: only the empty one logs a read error.
	const std::string none = "<none>";
	struct Case {
		const char* name;
		std::string main;
		std::string backup;
		const CKadId128* expected; // null: a new id
		bool errorLine;
	};
	// The id ends at byte 18, so 17 bytes fail and 18 do, even without the last byte. Nineteen
	// zero bytes read without an error, but a zero id is not accepted, so the copy is used and no
	// error line is logged.
	const Case cases[] = {
		{"good file", PrefsFile(kStored), none, &kStored, false},
		{"good file, other copy", PrefsFile(kStored), PrefsFile(kBackup), &kStored, false},
		{"truncated", PrefsFile(kStored).substr(0, 10), PrefsFile(kBackup), &kBackup, true},
		{"17 bytes", PrefsFile(kStored).substr(0, 17), PrefsFile(kBackup), &kBackup, true},
		{"18 bytes are enough", PrefsFile(kStored).substr(0, 18), none, &kStored, false},
		{"empty", std::string(), PrefsFile(kBackup), &kBackup, true},
		{"zeroed", std::string(19, '\0'), PrefsFile(kBackup), &kBackup, false},
		{"missing", none, PrefsFile(kBackup), &kBackup, false},
		{"truncated without a copy", PrefsFile(kStored).substr(0, 10), none, nullptr, true},
		{"both damaged", std::string(3, 'x'), std::string(19, '\0'), nullptr, true},
		{"zeroed without a copy", std::string(19, '\0'), none, nullptr, false},
		{"nothing", none, none, nullptr, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		tolvo_test::TempDir dir;
		if (c.main != none) {
			WriteFileBytes(dir.File("preferencesKad.dat"), c.main);
		}
		if (c.backup != none) {
			WriteFileBytes(dir.File("preferencesKad.dat.bak"), c.backup);
		}
		// The capture starts before the preferences object, because the file is read while that
		// object is constructed.
		tolvo_test::LogCapture log;
		CKadId128 id;
		{
			CKadPreferences prefs(Folder(dir));
			id = prefs.GetKadID();
			EXPECT_FALSE(id.IsZero());
			if (c.expected) {
				EXPECT_EQ(*c.expected, id);
			} else {
				// With neither copy usable the id is new and can't be predicted, so the test only
				// rules out zero and the two known ids.
				EXPECT_NE(kStored, id);
				EXPECT_NE(kBackup, id);
			}
			EXPECT_EQ(c.errorLine, log.HasLine(wxT("IO error while reading prefs: ")));
		}
		// Whatever was read is what both copies hold afterwards.
		EXPECT_EQ(PrefsFile(id), ReadFileBytes(dir.File("preferencesKad.dat")));
		EXPECT_EQ(PrefsFile(id), ReadFileBytes(dir.File("preferencesKad.dat.bak")));
	}
}

TEST(KadPreferencesFile, UnwritableFolderIsReported)
{
	tolvo_test::TempDir dir;
	tolvo_test::LogCapture log;
	// The subfolder is never created, so the write must fail. The object can still be built, and
	// the failure comes back as false.
	CKadPreferences prefs(wxString::FromUTF8((dir.Path() + "/missing/").c_str()));
	EXPECT_FALSE(prefs.WriteFile());
	// No file: nothing to read, nothing written.
	CKadPreferences none;
	EXPECT_FALSE(none.WriteFile());
	EXPECT_TRUE(none.GetFilePath().empty());
}

TEST(KadPreferencesFile, RecentContactOnTheClock)
{
	int64_t now = 5000000;
	// The clock reads the local variable by reference, so assigning to now moves the time that the
	// object sees.
	CKadPreferences prefs(wxString(), [&now]() { return now; });
	EXPECT_FALSE(prefs.HasRecentContact()) << "before the first packet";
	prefs.SetLastContact(now);
	struct Case {
		int64_t after;
		bool recent;
	};
	// A contact counts as recent from 0 up to but not including 1200. At -1 the clock has been set
	// back behind the contact, which does not count as recent.
	const Case cases[] = {{0, true}, {1199, true}, {1200, false}, {5000, false}, {-1, false}};
	const int64_t last = now;
	for (const Case& c : cases) {
		now = last + c.after;
		EXPECT_EQ(c.recent, prefs.HasRecentContact()) << c.after;
	}
}

TEST(KadPreferencesFile, VerifyKeysDependOnTheCodeAndTheSecret)
{
	// The secret is a global shared with the other tests, so it is saved here and put back at the
	// end. The checks between are EXPECTs, which don't leave the function before that.
	const uint32_t saved = CPreferenceStore::CryptoKadUDPKey;
	CPreferenceStore::CryptoKadUDPKey = 0x5EC12E7u;
	std::set<uint32_t> keys;
	for (uint32_t code = 0; code < 2000; ++code) {
		const uint32_t key = CKadPreferences::ComputeUDPVerifyKey(code);
		EXPECT_NE(0u, key);
		EXPECT_EQ(key, CKadPreferences::ComputeUDPVerifyKey(code));
		keys.insert(key);
	}
	EXPECT_EQ(2000u, keys.size());
	const uint32_t before = CKadPreferences::ComputeUDPVerifyKey(77);
	CPreferenceStore::CryptoKadUDPKey = 0x5EC12E8u;
	EXPECT_NE(before, CKadPreferences::ComputeUDPVerifyKey(77));
	CPreferenceStore::CryptoKadUDPKey = saved;
}

TEST(KadPreferencesFile, FileAverageFromServersOrTheIndex)
{
	struct Case {
		const char* name;
		// Each entry gives users, files and the soft file limit, in that order.
		std::vector<KadServerCounts> servers;
		uint32_t localKeywords;
		uint32_t average;
		const wxChar* text;
	};
	// The results fit files per user plus 50, with 108 as the minimum: 24000000 / 600000 = 40
	// gives 90, raised to 108, and 60000000 / 600000 = 100 gives 150. Users must exceed 500000 in
	// total, so two servers of 300000 pass together.
	const Case cases[] = {
		{"no servers", {}, 0, 108, wxT("Kad file estimate used default avg(108, min value)")},
		{"500000 users are not enough", {{500000, 50000000, 2000}}, 0, 108, wxT("default avg(108")},
		{"quotient 40 gives 90, raised", {{600000, 24000000, 2000}}, 0, 108, wxT("default avg(108")},
		{"quotient 100 gives 150", {{600000, 60000000, 2000}}, 0, 150, wxT("Kad file estimate used Server avg(150)")},
		{"a soft limit of 1000 is left out", {{600000, 60000000, 1000}}, 0, 108, wxT("default avg(108")},
		{"1001 counts", {{600000, 60000000, 1001}}, 0, 150, wxT("Server avg(150)")},
		{"servers without users or files", {{0, 60000000, 2000}, {600000, 0, 2000}}, 0, 108, wxT("default avg")},
		{"summed over servers", {{300000, 30000000, 5000}, {300000, 30000000, 5000}}, 0, 150, wxT("Server avg(150)")},
		{"the index beats a smaller server average", {{600000, 60000000, 2000}}, 400, 400, wxT("Kad file estimate used Kad avg(400)")},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		wxString text;
		EXPECT_EQ(c.average, CKadPreferences::FileAverage(c.servers, c.localKeywords, &text));
		EXPECT_TRUE(text.Contains(c.text)) << text;
	}
	CKadPreferences prefs;
	prefs.SetUserEstimate(1000);
	prefs.UpdateFileEstimate({}, 0);
	// The estimate is users times average: 1000 × the default 108.
	EXPECT_EQ(108000u, prefs.GetFileEstimate());
}
