/*
 * Checks how a configuration file is judged, opened, backed up and repaired. Each test lays out a
 * tolvo.conf, often with a .bak beside it, in its own temporary folder, calls the functions under
 * test and then compares the bytes left on disk as well as the values returned. A damaged file is
 * moved aside and replaced from its backup, or by what could be read of it if the backup is no
 * better. Whether the opening went cleanly is handed on to the shutdown copy, which must not
 * replace a good backup with something worse.
 */
#include "base/ConfigFile.h"

#include "base/FilePath.h"

#include "support/FileContents.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/WxText.h"

#include <gtest/gtest.h>

#include <wx/fileconf.h>

#include <memory>
#include <string>

#include <unistd.h>

using tolvo_test::LogCapture;
using tolvo_test::PathExists;
using tolvo_test::PermissionBits;
using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;
using tolvo_test::Wx;

namespace {

// The final line end matters: a text that stops inside a line counts as damaged. The Nick value
// shows which file a configuration was loaded from.
const std::string GoodConfig = "[Pexil]\nNick=from the last good run\n[i2p]\ntcpPrivKey=KEY\n";

CFilePath PathOf(const std::string& path)
{
	return CFilePath(Wx(path));
}

// The marker tells a key that is missing from one that is there but empty.
wxString Value(wxConfigBase& cfg, const wxString& key)
{
	return cfg.Read(key, wxT("<absent>"));
}

// The test for a usable key that is handed to RestoreKeysFromBackup: an empty value counts as
// lost.
bool AnyKey(const wxString& value)
{
	return !value.empty();
}

TEST(ConfigFile, TextsTheProgramCannotHaveWrittenAreDamaged)
{
	struct Case {
		const char* name;
		std::string text;
		ConfigFileCheck::Result expected;
	};
	// The damaged texts other than the empty and the cut one end with a line break, so each is
	// refused for its own defect and not for a missing line end.
	const Case cases[] = {
		{"good", GoodConfig, ConfigFileCheck::Good},
		{"line ends of another system", "[Pexil]\r\nNick=x\r\n", ConfigFileCheck::Good},
		{"comments and blank lines", "# mine\n\n[Pexil]\nNick=x\n", ConfigFileCheck::Good},
		{"empty", "", ConfigFileCheck::Damaged},
		{"cut in a line", "[Pexil]\nNick=from the la", ConfigFileCheck::Damaged},
		{"zeros of a lost write", std::string(64, '\0') + "\n", ConfigFileCheck::Damaged},
		{"line without equals sign", "[Pexil]\nthis is not an entry\n", ConfigFileCheck::Damaged},
		{"unclosed group", "[Pexil\nNick=x\n", ConfigFileCheck::Damaged},
		{"binary garbage", "\x89PNG\x1a\x01\x02garbage\n", ConfigFileCheck::Damaged},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.name);
		const ConfigFileCheck check = CheckConfigText(c.text);
		EXPECT_EQ(c.expected, check.result) << check.problem.ToStdString();
		// The problem text is empty exactly when the result is Good, so callers may rely on either
		// one.
		EXPECT_EQ(c.expected == ConfigFileCheck::Good, check.problem.empty()) << check.problem.ToStdString();
		// The description has to stay on one line even when the damaged text itself contains line
		// breaks.
		EXPECT_EQ(wxNOT_FOUND, check.problem.Find(wxT('\n')));
	}
}

TEST(ConfigFile, OversizedFileIsRefusedUntouched)
{
	TempDir dir;
	const std::string conf = dir.File("tolvo.conf");
	ASSERT_TRUE(WriteFileBytes(conf, GoodConfig));
	// A sparse file of 100 MB: refused on its size alone, without reading.
	ASSERT_EQ(0, ::truncate(conf.c_str(), 100 * 1024 * 1024));

	const ConfigFileCheck check = CheckConfigFile(PathOf(conf));
	EXPECT_EQ(ConfigFileCheck::TooLarge, check.result);

	const ConfigOpenOutcome outcome = OpenConfiguration(PathOf(conf));
	// No configuration comes back, and the reason is in fatalError, which names both the limit and
	// the actual size.
	EXPECT_EQ(nullptr, outcome.config);
	EXPECT_NE(wxNOT_FOUND, outcome.fatalError.Find(wxT("4.00 MB"))) << outcome.fatalError.ToStdString();
	EXPECT_NE(wxNOT_FOUND, outcome.fatalError.Find(wxT("100.00 MB")));
	struct stat info = {};
	ASSERT_EQ(0, ::stat(conf.c_str(), &info));
	// Same size and no .damaged file: a file that is too large is neither cut, replaced nor moved.
	EXPECT_EQ(100 * 1024 * 1024, info.st_size);
	EXPECT_FALSE(PathExists(conf + ".damaged"));

	// Exactly at the limit is still read.
	ASSERT_EQ(0, ::truncate(conf.c_str(), 0));
	// The 14 bytes taken off are the text around the value: 8 for the group line with its line
	// end, 5 for Nick= and 1 for the last line end. The file is thus exactly MaxConfigFileSize
	// long.
	ASSERT_TRUE(WriteFileBytes(conf, "[Pexil]\nNick=" + std::string(MaxConfigFileSize - 14, 'n') + "\n"));
	EXPECT_EQ(ConfigFileCheck::Good, CheckConfigFile(PathOf(conf)).result);
}

TEST(ConfigFile, DamagedFileIsKeptAsideAndTheBackupLoaded)
{
	TempDir dir;
	const std::string conf = dir.File("tolvo.conf");
	ASSERT_TRUE(WriteFileBytes(conf + ".bak", GoodConfig));

	// The first text has its line end but no entry; the second is fine up to the point where it is
	// cut off.
	for (const std::string& damage : {std::string("garbage\n"), std::string("[Pexil]\nNick=cut sho")}) {
		SCOPED_TRACE(damage);
		ASSERT_TRUE(WriteFileBytes(conf, damage));
		LogCapture log;
		const ConfigOpenOutcome outcome = OpenConfiguration(PathOf(conf));
		ASSERT_NE(nullptr, outcome.config) << outcome.fatalError.ToStdString();
		// The outcome holds a plain pointer that the caller has to delete, so it is wrapped right
		// away.
		std::unique_ptr<wxFileConfig> config(outcome.config);
		// True although the file was damaged, because what was loaded in the end is the complete
		// backup.
		EXPECT_TRUE(outcome.readCleanly);
		EXPECT_EQ(wxT("from the last good run"), Value(*config, wxT("/Pexil/Nick")));
		// The backup is copied, not moved: afterwards both files hold the good text.
		EXPECT_EQ(GoodConfig, ReadFileBytes(conf));
		EXPECT_EQ(GoodConfig, ReadFileBytes(conf + ".bak"));
		EXPECT_EQ(1u, log.Count()) << log.GetText().ToStdString();
		EXPECT_TRUE(log.HasLine(wxT("loading its backup tolvo.conf.bak instead"))) << log.GetText().ToStdString();
	}
	// Each damaged file keeps a name of its own; none is overwritten.
	EXPECT_EQ("garbage\n", ReadFileBytes(conf + ".damaged"));
	// The second round finds the name .damaged taken by the first and goes on to .damaged.1.
	EXPECT_EQ("[Pexil]\nNick=cut sho", ReadFileBytes(conf + ".damaged.1"));
}

TEST(ConfigFile, WithoutAReadableBackupWhatCanBeReadIsKept)
{
	TempDir dir;
	const std::string conf = dir.File("tolvo.conf");
	// The bad line sits between two good entries, so the checks below show that reading goes on
	// after it.
	const std::string damaged = "[Pexil]\nNick=kept\nnot an entry\n[i2p]\ntcpPrivKey=KEY\n";
	ASSERT_TRUE(WriteFileBytes(conf, damaged));
	ASSERT_TRUE(WriteFileBytes(conf + ".bak", "also garbage"));

	LogCapture log;
	const ConfigOpenOutcome outcome = OpenConfiguration(PathOf(conf));
	ASSERT_NE(nullptr, outcome.config) << outcome.fatalError.ToStdString();
	std::unique_ptr<wxFileConfig> config(outcome.config);
	EXPECT_FALSE(outcome.readCleanly);
	EXPECT_EQ(wxT("kept"), Value(*config, wxT("/Pexil/Nick")));
	EXPECT_EQ(wxT("KEY"), Value(*config, wxT("/i2p/tcpPrivKey")));
	EXPECT_TRUE(log.HasLine(wxT("has no readable backup"))) << log.GetText().ToStdString();

	EXPECT_EQ(damaged, ReadFileBytes(conf + ".damaged"));
	// The file is written anew from the entries that were read, without the bad line, so the next
	// start finds it good.
	EXPECT_EQ(ConfigFileCheck::Good, CheckConfigFile(PathOf(conf)).result) << ReadFileBytes(conf);
	// Readable and writable by the owner alone, as the file holds a private key.
	EXPECT_EQ(0600, PermissionBits(conf));

	// Not read cleanly: the shutdown leaves the backup alone.
	EXPECT_FALSE(BackupConfigFile(PathOf(conf), outcome.readCleanly));
	EXPECT_EQ("also garbage", ReadFileBytes(conf + ".bak"));
}

TEST(ConfigFile, ShutdownCopyIsMadeOnlyFromACleanFile)
{
	TempDir dir;
	const std::string conf = dir.File("tolvo.conf");
	ASSERT_TRUE(WriteFileBytes(conf + ".bak", GoodConfig));

	// Damaged since start-up (by hand, by the disk): the good copy stays.
	ASSERT_TRUE(WriteFileBytes(conf, "[Pexil]\nNick=trunc"));
	// The flag says the start was clean, so the refusal comes from checking the file again at this
	// moment.
	EXPECT_FALSE(BackupConfigFile(PathOf(conf), true));
	EXPECT_EQ(GoodConfig, ReadFileBytes(conf + ".bak"));

	const std::string next = "[Pexil]\nNick=next\n";
	ASSERT_TRUE(WriteFileBytes(conf, next));
	EXPECT_TRUE(BackupConfigFile(PathOf(conf), true));
	EXPECT_EQ(next, ReadFileBytes(conf + ".bak"));
	EXPECT_EQ(0600, PermissionBits(conf + ".bak"));

	// A missing source makes no backup, not even an empty one.
	EXPECT_FALSE(BackupConfigFile(PathOf(dir.File("missing.conf")), true));
	EXPECT_FALSE(PathExists(dir.File("missing.conf.bak")));
}

TEST(ConfigFile, LostKeysAreTakenFromTheBackup)
{
	TempDir dir;
	const std::string conf = dir.File("tolvo.conf");
	ASSERT_TRUE(WriteFileBytes(conf + ".bak", "[i2p]\ntcpPrivKey=OLDTCP\nudpPrivKey=OLDUDP\n"));
	// The udp key was lost (cut off); the tcp key is the file's own.
	ASSERT_TRUE(WriteFileBytes(conf, "[i2p]\ntcpPrivKey=NEWTCP\nudpPrivKey=\n"));

	// Opened before the log capture starts, so the capture holds only what the restoring logs. The
	// file counts as good, since an entry with an empty value is still an entry.
	std::unique_ptr<wxFileConfig> config(OpenConfiguration(PathOf(conf)).config);
	ASSERT_NE(nullptr, config);
	LogCapture log;
	// Three keys, three cases: the tcp key has its own value and keeps it, the udp key is empty
	// and is taken from the backup, and the server key is in neither file and is left out of the
	// result.
	const std::vector<wxString> taken = RestoreKeysFromBackup(*config, ConfigBackupPath(PathOf(conf)),
		{wxT("/i2p/tcpPrivKey"), wxT("/i2p/udpPrivKey"), wxT("/i2p/serverUdpPrivKey")}, &AnyKey);
	ASSERT_EQ(1u, taken.size());
	EXPECT_EQ(wxT("/i2p/udpPrivKey"), taken[0]);
	EXPECT_EQ(wxT("NEWTCP"), Value(*config, wxT("/i2p/tcpPrivKey")));
	EXPECT_EQ(wxT("OLDUDP"), Value(*config, wxT("/i2p/udpPrivKey")));
	// Written at once, and the key itself never reaches the log.
	EXPECT_NE(std::string::npos, ReadFileBytes(conf).find("udpPrivKey=OLDUDP"));
	EXPECT_TRUE(log.HasLine(wxT("/i2p/udpPrivKey")));
	EXPECT_FALSE(log.Contains(wxT("OLDUDP")));

	// A backup that does not read cleanly gives nothing.
	ASSERT_TRUE(WriteFileBytes(conf + ".bak", "[i2p]\nudpPrivKey=OLDUDP\nserverUdpPrivKey=X"));
	// The backup does contain the wanted key, but its last line has no line end, so the whole file
	// is refused and nothing is taken.
	EXPECT_TRUE(RestoreKeysFromBackup(*config, ConfigBackupPath(PathOf(conf)), {wxT("/i2p/serverUdpPrivKey")},
		&AnyKey).empty());
}

} // namespace
