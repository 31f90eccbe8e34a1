/*
 * Checks how the preference table loads, repairs, migrates and saves settings, mostly by feeding
 * it configuration text and comparing the entries a save writes back. The settings are static
 * members of CPreferenceStore, so they outlive a table; the fixture therefore takes a snapshot of
 * them before each of its tests and puts it back afterwards. A table has to be built before items
 * are loaded or saved. Tests about parsing values run on an in-memory configuration, while those
 * about file mode, damaged files and restarts go through OpenConfigFile on a temporary folder.
 */
#include "base/Preferences.h"

#include "base/UserEvents.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/PreferenceItems.h"

#include "support/FileContents.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <wx/ffile.h>
#include <wx/fileconf.h>
#include <wx/log.h>
#include <wx/sstream.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using tolvo_test::ReadFileBytes;
using tolvo_test::TempDir;
using tolvo_test::WriteFileBytes;

namespace {

typedef std::map<wxString, wxString> Entries;

// Parses the text into a configuration with no file behind it. The constructor reads the whole
// stream, so the local stream may go away on return. Variable expansion is off so that values
// containing "$" or "%NAME" compare exactly as stored.
std::unique_ptr<wxFileConfig> MemoryConfig(const wxString& text = wxString())
{
	wxStringInputStream input(text);
	std::unique_ptr<wxFileConfig> cfg(new wxFileConfig(input));
	cfg->SetExpandEnvVars(false);
	return cfg;
}

// Adds every entry below the group to the map under its full path, for example "/Pexil/Nick". The
// current path is put back at the end, so the recursion and the caller are not disturbed.
void CollectEntries(wxConfigBase& cfg, const wxString& group, Entries& out)
{
	const wxString saved = cfg.GetPath();
	cfg.SetPath(group);
	wxString name;
	long index = 0;
	for (bool more = cfg.GetFirstEntry(name, index); more; more = cfg.GetNextEntry(name, index)) {
		// The root is treated as an empty prefix; otherwise its entries would get keys starting
		// with "//".
		out[(group == wxT("/") ? wxString() : group) + wxT("/") + name] = cfg.Read(name, wxString());
	}
	// Subgroups are gathered before descending, because the recursive call changes the current
	// path and the enumeration index belongs to the group that is current.
	std::vector<wxString> groups;
	for (bool more = cfg.GetFirstGroup(name, index); more; more = cfg.GetNextGroup(name, index)) {
		groups.push_back(name);
	}
	for (const wxString& sub : groups) {
		CollectEntries(cfg, (group == wxT("/") ? wxString() : group) + wxT("/") + sub, out);
	}
	cfg.SetPath(saved);
}

Entries AllEntries(wxConfigBase& cfg)
{
	Entries entries;
	CollectEntries(cfg, wxT("/"), entries);
	return entries;
}

// Returns the permission bits, or 0xFFFF if the file can't be examined. The mask limits real
// results to 0777, so a failure can't match an expected mode.
unsigned FileMode(const std::string& path)
{
	struct stat st;
	if (::stat(path.c_str(), &st) != 0) {
		return 0xFFFF;
	}
	return st.st_mode & 0777;
}

// Finds the index of a log category by its display name with a linear scan; -1 means no category
// has that name.
int CategoryByName(const wxString& name)
{
	for (int i = 0; i < CLogger::CategoryCount; ++i) {
		if (CLogger::GetCategoryName(i) == name) {
			return i;
		}
	}
	return -1;
}

// Every test starts from a fresh table over a temporary configuration
// folder and leaves every setting as it found it.
class PreferenceTableTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The trailing slash lets tests append a file or folder name directly.
		m_configDir = wxString::FromUTF8(m_dir.Path().c_str()) + wxT("/");
		m_configFile = m_dir.File("tolvo.conf");
		// UDPEnable and Proxy are kept apart from the snapshot because loading items changes them
		// as a side effect.
		m_udpEnable = CPreferenceStore::UDPEnable;
		m_proxy = CPreferenceStore::Proxy;
		// The table must exist before the snapshot is saved, since saving goes through its items.
		CPreferenceStore::BuildItemTable(m_configDir);
		m_snapshot = MemoryConfig();
		CPreferenceStore::SaveAllItems(m_snapshot.get());
	}

	void TearDown() override
	{
		// A test may have deleted or replaced the table, so a fresh one is built before the
		// snapshot is loaded through it.
		CPreferenceStore::BuildItemTable(m_configDir);
		CPreferenceStore::LoadAllItems(m_snapshot.get());
		CPreferenceStore::DeleteItemTable();
		// These come after LoadAllItems, which sets both fields itself and would overwrite values
		// restored earlier.
		CPreferenceStore::UDPEnable = m_udpEnable;
		CPreferenceStore::Proxy = m_proxy;
	}

	CFilePath ConfigPath() const { return CFilePath(wxString::FromUTF8(m_configFile.c_str())); }

	// Loads the text as the configuration and returns what a save writes.
	Entries LoadAndSave(const wxString& text)
	{
		auto cfg = MemoryConfig(text);
		CPreferenceStore::LoadAllItems(cfg.get());
		CPreferenceStore::SaveAllItems(cfg.get());
		return AllEntries(*cfg);
	}

	TempDir m_dir;
	wxString m_configDir;
	std::string m_configFile;

private:
	std::unique_ptr<wxFileConfig> m_snapshot;
	bool m_udpEnable = true;
	CProxySettings m_proxy;
};

TEST_F(PreferenceTableTest, EveryItemHasItsOwnKeyAndControl)
{
	const auto& controls = CPreferenceStore::GetControlMap();
	const auto& widgetless = CPreferenceStore::GetWidgetlessItems();
	EXPECT_EQ(145u, controls.size());
	EXPECT_EQ(39u, widgetless.size());

	// One set covers both kinds of item, so a key shared by a control item and a widgetless item
	// is caught as well.
	std::set<wxString> keys;
	for (const auto& entry : controls) {
		const int id = entry.first;
		EXPECT_TRUE((id >= 10117 && id <= 10337) || (id >= 11501 && id <= 11519)) << id;
		// The language item is the one control item with an empty key, so it is matched by
		// identity and kept out of the uniqueness check.
		if (id == 10118) {
			EXPECT_TRUE(entry.second->GetKey().empty());
			EXPECT_EQ(dynamic_cast<Cfg_Lang_Base*>(entry.second), CPreferenceStore::GetLanguageItem());
			continue;
		}
		EXPECT_TRUE(keys.insert(entry.second->GetKey()).second) << entry.second->GetKey();
	}
	for (const Cfg_Base* item : widgetless) {
		EXPECT_TRUE(keys.insert(item->GetKey()).second) << item->GetKey();
	}
	ASSERT_NE(nullptr, CPreferenceStore::GetLanguageItem());

	struct Binding {
		int id;
		const wxChar* key;
	};
	// The user event ids advance by five per event: event 0 starts at 11501 and event 3 at 11501 +
	// 3 * 5 = 11516. Within an event, offset 0 is CoreEnabled, 1 is CoreCommand and 3 is
	// GUICommand, so 11519 is the last event's GUICommand.
	const Binding bindings[] = {
		{ 10117, wxT("/Pexil/Nick") },
		{ 10134, wxT("/Pexil/MaxUpload") },
		{ 10214, wxT("/Pexil/3DDepth") },
		{ 10220, wxT("/ExternalConnect/ECPassword") },
		{ 10337, wxT("/i2p/I2PNbTCPTunnes") },
		{ 11501, wxT("/UserEvents/DownloadCompleted/CoreEnabled") },
		{ 11502, wxT("/UserEvents/DownloadCompleted/CoreCommand") },
		{ 11509, wxT("/UserEvents/NewChatSession/GUICommand") },
		{ 11516, wxT("/UserEvents/ErrorOnCompletion/CoreEnabled") },
		{ 11519, wxT("/UserEvents/ErrorOnCompletion/GUICommand") },
	};
	for (const Binding& b : bindings) {
		// Stops the test on a missing id, because at() would throw.
		ASSERT_EQ(1u, controls.count(b.id)) << b.id;
		EXPECT_EQ(wxString(b.key), controls.at(b.id)->GetKey());
	}
	// The casts check the concrete item class, which decides how a value is converted between its
	// text and the setting.
	EXPECT_NE(nullptr, dynamic_cast<Cfg_Str_Encrypted*>(controls.at(10220)));
	EXPECT_NE(nullptr, dynamic_cast<Cfg_Path*>(controls.at(10172)));
	EXPECT_NE(nullptr, dynamic_cast<Cfg_Skin*>(controls.at(10203)));
	EXPECT_NE(nullptr, dynamic_cast<Cfg_Int<uint8_t>*>(controls.at(10214)));
	EXPECT_NE(nullptr, dynamic_cast<Cfg_Int<AllCategoryFilter>*>(CPreferenceStore::FindItem(wxT("/Pexil/AllcatType"))));
	EXPECT_NE(nullptr, dynamic_cast<Cfg_Colour*>(CPreferenceStore::FindItem(wxT("/Pexil/StatColor14"))));
	// The colour items end at index 14, so this lookup must give null and not some neighbouring
	// item.
	EXPECT_EQ(nullptr, CPreferenceStore::FindItem(wxT("/Pexil/StatColor15")));

	// Deleting the table empties the maps and clears the language item; TearDown builds a new
	// table before it needs one.
	CPreferenceStore::DeleteItemTable();
	EXPECT_TRUE(CPreferenceStore::GetControlMap().empty());
	EXPECT_TRUE(CPreferenceStore::GetWidgetlessItems().empty());
	EXPECT_EQ(nullptr, CPreferenceStore::GetLanguageItem());
}

TEST_F(PreferenceTableTest, FirstStartWritesTheDefaultsAndTheSecondReadsThemBack)
{
	{
		std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(ConfigPath()));
		CPreferenceStore::LoadAllItems(cfg.get());
		EXPECT_EQ(2, CPreferenceStore::SlotAllocation);
		CPreferenceStore::SaveAllItems(cfg.get());
		// Flushing explicitly makes a failed write stop the test here, before the file is opened
		// again.
		ASSERT_TRUE(cfg->Flush());
	}
	EXPECT_EQ(0600u, FileMode(m_configFile));
	// Kept for the second start, to prove that the stored key wins over the default of the new
	// table.
	const uint32_t kadKey = CPreferenceStore::CryptoKadUDPKey;

	Entries first;
	{
		std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(ConfigPath()));
		first = AllEntries(*cfg);
	}
	// Every item but the language choice, and the 60 debug categories.
	EXPECT_EQ(144u + 39u + 60u, first.size());
	for (const auto& entry : CPreferenceStore::GetControlMap()) {
		if (!entry.second->GetKey().empty()) {
			EXPECT_EQ(1u, first.count(entry.second->GetKey())) << entry.second->GetKey();
		}
	}
	for (const Cfg_Base* item : CPreferenceStore::GetWidgetlessItems()) {
		EXPECT_EQ(1u, first.count(item->GetKey())) << item->GetKey();
	}

	// Paths are saved in their storage form, so the expected values pass through the same
	// conversion. An empty name gives the configuration folder itself.
	const auto storage = [this](const wxString& name) {
		return CFilePath::ToStorageString(CFilePath(m_configDir + name));
	};
	// A sample of defaults from each group. The Kad key is random per table and is written as a
	// signed number, so a key of 2147483648 or more appears negative in the file.
	const Entries expected = {
		{ wxT("/Pexil/Nick"), wxT("http://tolvo.i2p/") },
		{ wxT("/Pexil/QueueSizePref"), wxT("50") },
		{ wxT("/Pexil/SlotAllocation"), wxT("2") },
		{ wxT("/Pexil/Autoconnect"), wxT("1") },
		{ wxT("/Pexil/ConnectToED2K"), wxT("0") },
		{ wxT("/Pexil/MaxConnections"), wxString::Format(wxT("%u"), CPreferenceStore::GetDefaultMaxConnections(GetMaxConnections())) },
		{ wxT("/Pexil/TempDir"), storage(wxT("Temp")) },
		{ wxT("/Pexil/IncomingDir"), storage(wxT("Incoming")) },
		{ wxT("/Pexil/OSDirectory"), storage(wxString()) },
		{ wxT("/Pexil/3DDepth"), wxT("10") },
		{ wxT("/Pexil/FilterLevel"), wxT("127") },
		{ wxT("/Pexil/DateTimeFormat"), wxT("%A, %x, %X") },
		{ wxT("/Pexil/AllcatType"), wxT("0") },
		{ wxT("/Pexil/SplitterbarPosition"), wxT("75") },
		{ wxT("/Pexil/Ed2kServersUrl"), wxT("http://tolvo.i2p/server.met.gz") },
		{ wxT("/Pexil/StatsServerURL"), wxString() },
		{ wxT("/Pexil/StatsServerName"), wxString() },
		{ wxT("/Pexil/FileHashSearchURL"), wxT("http://tolvo.i2p/search?hash=FILENAME") },
		{ wxT("/Pexil/Language"), wxString() },
		{ wxT("/Tolvo/KadNodesUrl"), wxT("http://tolvo.i2p/nodes2.dat") },
		{ wxT("/i2p/I2PServerIP"), wxT("127.0.0.1") },
		{ wxT("/i2p/I2PSamTcpPort"), wxT("7656") },
		{ wxT("/i2p/I2PClientName"), wxT("Tolvo") },
		{ wxT("/i2p/tcpPrivKey"), wxString() },
		{ wxT("/ExternalConnect/ECAddress"), wxString() },
		{ wxT("/ExternalConnect/ECPort"), wxT("4712") },
		{ wxT("/ExternalConnect/ECPassword"), wxString() },
		{ wxT("/WebServer/Port"), wxT("4711") },
		{ wxT("/WebServer/Path"), wxT("tolvoweb") },
		{ wxT("/WebServer/PageRefreshTime"), wxT("120") },
		{ wxT("/Obfuscation/IsClientCryptLayerRequired"), wxT("0") },
		{ wxT("/Obfuscation/CryptoPaddingLenght"), wxT("254") },
		{ wxT("/Obfuscation/CryptoKadUDPKey"), wxString::Format(wxT("%d"), static_cast<int32_t>(kadKey)) },
		{ wxT("/UserEvents/DownloadCompleted/CoreEnabled"), wxT("0") },
		{ wxT("/UserEvents/OutOfDiskSpace/GUICommand"), wxString() },
		{ wxT("/Debug/Cat_ED2k Client"), wxT("0") },
	};
	for (const auto& entry : expected) {
		ASSERT_EQ(1u, first.count(entry.first)) << entry.first;
		EXPECT_EQ(entry.second, first.at(entry.first)) << entry.first;
	}

	// Red, green and blue of each default colour. They are stored as one number with red in the
	// lowest byte: { 0, 0, 64 } becomes 64 * 65536 = 4194304.
	const uint8_t colours[15][3] = {
		{ 0, 0, 64 }, { 192, 192, 255 }, { 128, 255, 128 }, { 0, 210, 0 }, { 0, 128, 0 },
		{ 255, 128, 128 }, { 200, 0, 0 }, { 140, 0, 0 }, { 150, 150, 255 }, { 192, 0, 192 },
		{ 255, 255, 128 }, { 0, 0, 0 }, { 128, 255, 128 }, { 0, 210, 0 }, { 0, 128, 0 },
	};
	for (int i = 0; i < 15; ++i) {
		const unsigned packed = colours[i][0] + 256u * colours[i][1] + 65536u * colours[i][2];
		EXPECT_EQ(wxString::Format(wxT("%u"), packed), first.at(wxString::Format(wxT("/Pexil/StatColor%d"), i))) << i;
	}

	// Second start: a new table (with a new random key default) reads every
	// value back unchanged.
	CPreferenceStore::BuildItemTable(m_configDir);
	std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(ConfigPath()));
	CPreferenceStore::LoadAllItems(cfg.get());
	EXPECT_EQ(kadKey, CPreferenceStore::CryptoKadUDPKey);
	// Saving into an empty configuration means each compared entry comes from the loaded settings
	// and not from text left over from the file.
	auto again = MemoryConfig();
	CPreferenceStore::SaveAllItems(again.get());
	EXPECT_EQ(first, AllEntries(*again));
}

TEST_F(PreferenceTableTest, ConfigFileIsPrivateToItsOwner)
{
	ASSERT_TRUE(WriteFileBytes(m_configFile, "[i2p]\ntcpPrivKey=SECRETKEYTEXT\n"));
	// The mode is set explicitly so that the starting point doesn't depend on the umask of the
	// test run.
	ASSERT_EQ(0, ::chmod(m_configFile.c_str(), 0644));
	{
		std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(ConfigPath()));
		// Restricted before anything is written.
		EXPECT_EQ(0600u, FileMode(m_configFile));
		CPreferenceStore::LoadAllItems(cfg.get());
		EXPECT_EQ(wxT("SECRETKEYTEXT"), CPreferenceStore::tcpPrivKey);
		CPreferenceStore::udpPrivKey = wxT("OTHERSECRET");
		CPreferenceStore::SaveAllItems(cfg.get());
		ASSERT_TRUE(cfg->Flush());
	}
	EXPECT_EQ(0600u, FileMode(m_configFile));
	// Searches the raw bytes on disk, which shows that the key was in the file while its mode was
	// checked.
	EXPECT_NE(std::string::npos, ReadFileBytes(m_configFile).find("udpPrivKey=OTHERSECRET"));

	// The shutdown's ".bak" copy keeps the mode.
	ASSERT_TRUE(CFilePath::BackupFile(ConfigPath(), wxT(".bak")));
	EXPECT_EQ(0600u, FileMode(m_configFile + ".bak"));

	// Nothing else was left in the folder.
	int others = 0;
	const CFilePath configDir(m_configDir);
	CDirIterator it(configDir);
	// Hidden files are included, so a temporary file with a leading dot would be counted too.
	for (CFilePath name = it.GetFirstFile(wxDIR_FILES | wxDIR_HIDDEN); name.IsOk(); name = it.GetNextFile()) {
		const wxString text = name.GetFileSystemName();
		if (text != wxT("tolvo.conf") && text != wxT("tolvo.conf.bak")) {
			++others;
		}
	}
	EXPECT_EQ(0, others);
}

TEST_F(PreferenceTableTest, SecretsNeverReachTheLog)
{
	std::vector<wxString> lines;
	// The sink holds a reference to the local vector, so it has to be removed before this test
	// returns.
	theLogger.SetGuiSink([&lines](const wxString& line) { lines.push_back(line); });
	// ECPassword holds the hex text of an MD5 digest, not the password, so the digest is what must
	// stay out of the log.
	const wxString digest = CMD5Digest(wxString(wxT("pw"))).GetHexText();
	LoadAndSave(wxT("[i2p]\ntcpPrivKey=TCPSECRET\nudpPrivKey=UDPSECRET\n[ExternalConnect]\nECPassword=") + digest + wxT("\n"));
	// Handles events still queued while the sink is attached; lines arriving later would escape
	// the check.
	theLogger.ProcessPendingEvents();
	theLogger.SetGuiSink(CLogger::GuiSink());
	for (const wxString& line : lines) {
		EXPECT_EQ(wxNOT_FOUND, line.Find(wxT("SECRET"))) << line;
		EXPECT_EQ(wxNOT_FOUND, line.Find(digest)) << line;
	}
	// Confirms that the value really was loaded, so the search above looked for something the load
	// had handled.
	EXPECT_EQ(digest, CPreferenceStore::ECPassword);
}

TEST_F(PreferenceTableTest, OldCompletionCommandBecomesTheUserEvent)
{
	// The row is held by reference across the table rebuilds below, so each check sees its current
	// values.
	CUserEventRow& completed = CUserEventTable::GetRow(CUserEventTable::DownloadCompleted);
	const Entries saved = LoadAndSave(wxT("[Pexil]\nExecOnCompletion=1\nExecOnCompletionCommand=notify %NAME\n"));
	EXPECT_TRUE(completed.coreEnabled);
	EXPECT_EQ(wxT("notify %NAME"), completed.coreCommand);
	// The old command maps to the core side of the event only; the GUI side stays off.
	EXPECT_FALSE(completed.guiEnabled);
	EXPECT_EQ(0u, saved.count(wxT("/Pexil/ExecOnCompletion")));
	EXPECT_EQ(0u, saved.count(wxT("/Pexil/ExecOnCompletionCommand")));
	EXPECT_EQ(wxT("1"), saved.at(wxT("/UserEvents/DownloadCompleted/CoreEnabled")));
	EXPECT_EQ(wxT("notify %NAME"), saved.at(wxT("/UserEvents/DownloadCompleted/CoreCommand")));

	// The new keys, when present, win; the old ones still go.
	CPreferenceStore::BuildItemTable(m_configDir);
	const Entries newer = LoadAndSave(
		wxT("[Pexil]\nExecOnCompletion=1\nExecOnCompletionCommand=old\n")
		wxT("[UserEvents/DownloadCompleted]\nCoreEnabled=0\nCoreCommand=new\n"));
	EXPECT_FALSE(completed.coreEnabled);
	EXPECT_EQ(wxT("new"), completed.coreCommand);
	EXPECT_EQ(0u, newer.count(wxT("/Pexil/ExecOnCompletion")));

	// A later table starts from the plain defaults again.
	CPreferenceStore::BuildItemTable(m_configDir);
	// An empty configuration resets the row even though the previous load left "new" in it, so
	// defaults replace old values and don't merely fill gaps.
	LoadAndSave(wxString());
	EXPECT_FALSE(completed.coreEnabled);
	EXPECT_TRUE(completed.coreCommand.empty());
}

TEST_F(PreferenceTableTest, OldSkinAndUdpSwitchesAreMigrated)
{
	struct Case {
		const wxChar* useSkinFiles;
		const wxChar* skin;
	};
	// Of these values only "0" drops the stored skin; text that isn't a number keeps it, just like
	// "1".
	const Case cases[] = {
		{ wxT("0"), wxT("") },
		{ wxT("1"), wxT("blue.zip") },
		{ wxT("garbage"), wxT("blue.zip") },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.useSkinFiles);
		// Set to false in each round so that the final true can only come from loading, even
		// though the text contains UDPDisable=1.
		CPreferenceStore::UDPEnable = false;
		const Entries saved = LoadAndSave(wxString(wxT("[Pexil]\nUDPDisable=1\n[SkinGUIOptions]\nSkin=blue.zip\nUseSkinFiles=")) + c.useSkinFiles + wxT("\n"));
		EXPECT_EQ(wxString(c.skin), CPreferenceStore::Skin);
		EXPECT_EQ(0u, saved.count(wxT("/SkinGUIOptions/UseSkinFiles")));
		EXPECT_EQ(0u, saved.count(wxT("/Pexil/UDPDisable")));
		EXPECT_TRUE(CPreferenceStore::UDPEnable);
	}
}

TEST_F(PreferenceTableTest, LoadingAppliesTheFixUps)
{
	struct Case {
		const wxChar* stored;
		int slotAllocation;
		int padding; // -1: any random value below 254
	};
	// A slot allocation of 0 is raised to 1, and a padding of 255 is replaced by a random value.
	// 65536 and 511 end the same way, since cut to 16 and 8 bits they are 0 and 255. The
	// neighbours 254 and 0 pass unchanged.
	const Case cases[] = {
		{ wxT("SlotAllocation=0\n[Obfuscation]\nCryptoPaddingLenght=255\n"), 1, -1 },
		{ wxT("SlotAllocation=3\n[Obfuscation]\nCryptoPaddingLenght=254\n"), 3, 254 },
		{ wxT("SlotAllocation=65536\n[Obfuscation]\nCryptoPaddingLenght=511\n"), 1, -1 },
		{ wxT("SlotAllocation=7\n[Obfuscation]\nCryptoPaddingLenght=0\n"), 7, 0 },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.stored);
		LoadAndSave(wxString(wxT("[Pexil]\n")) + c.stored);
		EXPECT_EQ(c.slotAllocation, CPreferenceStore::SlotAllocation);
		if (c.padding < 0) {
			EXPECT_LT(CPreferenceStore::CryptoPaddingLenght, 254);
		} else {
			EXPECT_EQ(c.padding, CPreferenceStore::CryptoPaddingLenght);
		}
	}

	// Cleared first, so the proxy fields checked below must have been derived from the i2p address
	// and port during the load.
	CPreferenceStore::Proxy.Clear();
	LoadAndSave(wxT("[i2p]\nI2PServerIP=10.1.2.3\nI2PProxyPort=4445\n"));
	EXPECT_TRUE(CPreferenceStore::Proxy.enabled);
	EXPECT_EQ(2, CPreferenceStore::Proxy.type);
	EXPECT_EQ(wxT("10.1.2.3"), CPreferenceStore::Proxy.host);
	EXPECT_EQ(4445, CPreferenceStore::Proxy.port);
	EXPECT_FALSE(CPreferenceStore::Proxy.authentication);
	EXPECT_TRUE(CPreferenceStore::Proxy.user.empty());
	EXPECT_TRUE(CPreferenceStore::Proxy.password.empty());

	// The ratio rule runs on load.
	LoadAndSave(wxT("[Pexil]\nMaxUpload=2\nMaxDownload=10\n"));
	// An upload limit of 2 allows at most 2 * 3 = 6 for download, so the stored 10 is cut.
	EXPECT_EQ(6, CPreferenceStore::MaxDownload);
}

TEST_F(PreferenceTableTest, UploadLimitCapsTheDownloadLimit)
{
	struct Case {
		uint16_t upload, download;
		uint16_t expectedUpload, expectedDownload;
	};
	// Zero means no limit, and 65535 is turned into 0 before the ratio is applied: 2/65535 becomes
	// 2/0 and then 2/6. Uploads of 1 and 2 cap the download at three times their value, 5 caps it
	// at four times, and 12 leaves it alone. With no upload limit the download limit isn't capped.
	const Case cases[] = {
		{ 2, 10, 2, 6 },
		{ 2, 5, 2, 5 },
		{ 1, 0, 1, 3 },
		{ 3, 9, 3, 9 },
		{ 5, 0, 5, 20 },
		{ 5, 21, 5, 20 },
		{ 9, 30, 9, 30 },
		{ 12, 0, 12, 0 },
		{ 12, 1000, 12, 1000 },
		{ 0, 7, 0, 7 },
		{ 65535, 7, 0, 7 },
		{ 2, 65535, 2, 6 },
		{ 0, 65535, 0, 0 },
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.upload << "/" << c.download);
		CPreferenceStore::MaxUpload = c.upload;
		CPreferenceStore::MaxDownload = c.download;
		CPreferenceStore::CheckUlDlRatio();
		EXPECT_EQ(c.expectedUpload, CPreferenceStore::MaxUpload);
		EXPECT_EQ(c.expectedDownload, CPreferenceStore::MaxDownload);
	}
}

TEST_F(PreferenceTableTest, DebugCategorySwitchesUseTheirDisplayNames)
{
	const int client = CategoryByName(wxT("ED2k Client"));
	ASSERT_GE(client, 0);
	const int general = LOGCAT_GENERAL;
	const int hasher = LOGCAT_HASHER;
	const int zlib = LOGCAT_ZLIB;
	// Covers one value of each kind: 1 and 2 switch a category on, while 0 and text that isn't a
	// number switch it off.
	const wxString text = wxString(wxT("[Debug]\nCat_ED2k Client=1\nCat_")) + CLogger::GetCategoryName(general) +
		wxT("=2\nCat_") + CLogger::GetCategoryName(hasher) + wxT("=abc\nCat_") + CLogger::GetCategoryName(zlib) + wxT("=0\n");
	// Switched on beforehand to show that loading actively turns off a category without an entry.
	theLogger.SetCategoryEnabled(LOGCAT_CRYPTO, true); // absent: off
	const Entries saved = LoadAndSave(text);
	EXPECT_TRUE(theLogger.IsCategoryEnabled(client));
	EXPECT_TRUE(theLogger.IsCategoryEnabled(general));
	EXPECT_FALSE(theLogger.IsCategoryEnabled(hasher));
	EXPECT_FALSE(theLogger.IsCategoryEnabled(zlib));
	EXPECT_FALSE(theLogger.IsCategoryEnabled(LOGCAT_CRYPTO));
	EXPECT_EQ(wxT("1"), saved.at(wxT("/Debug/Cat_ED2k Client")));
	// The stored 2 is written back as 1, because only the on/off state survives a load.
	EXPECT_EQ(wxT("1"), saved.at(wxT("/Debug/Cat_") + CLogger::GetCategoryName(general)));
	EXPECT_EQ(wxT("0"), saved.at(wxT("/Debug/Cat_") + CLogger::GetCategoryName(hasher)));
}

TEST_F(PreferenceTableTest, BadEntriesLoadAsDefaultsOrTruncated)
{
	// Wrong types, values out of range, a line without "=", an unterminated
	// quote, and a file cut off in the middle of its last line.
	ASSERT_TRUE(WriteFileBytes(m_configFile,
		"[Pexil]\n"
		"MaxUpload=abc\n"
		"QueueSizePref=300\n"
		"Nick\n"
		"FileBufferSizePref=\n"
		"VerboseDebug=yes\n"
		"MaxSourcesPerFile=-1\n"
		"ToolTipDelay=1.5\n"
		"VideoPlayer=\"mplayer\n"
		"AllcatType=99999999999\n"
		"[i2p]\n"
		"I2PProxyPort=99999\n"
		"I2PServerIP=127.0\n"
		"I2PSamTcpPo"));
	{
		wxLogNull quiet; // the parser reports the broken line itself
		std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(ConfigPath()));
		CPreferenceStore::LoadAllItems(cfg.get());
		CPreferenceStore::SaveAllItems(cfg.get());
		EXPECT_TRUE(cfg->Flush());
	}
	EXPECT_EQ(0, CPreferenceStore::MaxUpload);
	// Numbers too large for the setting's type wrap around instead of being clamped: 300 - 256 =
	// 44. In the same way -1 gives 65535 for MaxSourcesPerFile.
	EXPECT_EQ(44, CPreferenceStore::QueueSizePref);
	EXPECT_EQ(wxT("http://tolvo.i2p/"), CPreferenceStore::Nick);
	EXPECT_EQ(16, CPreferenceStore::FileBufferSizePref);
	EXPECT_FALSE(CPreferenceStore::VerboseDebug);
	EXPECT_EQ(65535, CPreferenceStore::MaxSourcesPerFile);
	// Parsing stops at the first character that doesn't belong to an integer, so "1.5" gives 1.
	EXPECT_EQ(1, CPreferenceStore::ToolTipDelay);
	// Keeps the low 32 bits: 99999999999 - 23 * 4294967296 = 1215752191.
	EXPECT_EQ(static_cast<int>(static_cast<int32_t>(99999999999LL & 0xFFFFFFFF)), static_cast<int>(CPreferenceStore::AllcatType));
	EXPECT_EQ(99999 - 65536, CPreferenceStore::I2PProxyPort);
	EXPECT_EQ(wxT("127.0"), CPreferenceStore::I2PServerIP);
	// The cut-off line is not a known key, so the port keeps its default.
	EXPECT_EQ(7656, CPreferenceStore::I2PSamTcpPort);

	// Whatever the parser made of the broken lines, the file now reads back
	// as it was saved.
	wxLogNull quiet;
	std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(ConfigPath()));
	const Entries stored = AllEntries(*cfg);
	EXPECT_EQ(wxT("44"), stored.at(wxT("/Pexil/QueueSizePref")));
	EXPECT_EQ(wxT("7656"), stored.at(wxT("/i2p/I2PSamTcpPort")));
}

TEST_F(PreferenceTableTest, GarbageFilesLoadWithoutHarm)
{
// Takes the length from the literal's array size, less the closing NUL, so that embedded zero
// bytes stay in the data. Building from a plain char pointer would stop at the first one.
#define BYTES(text) std::string(text, sizeof(text) - 1)
	const std::string files[] = {
		BYTES("[Pexil\nMaxUpload=5\n["),
		BYTES("\xff\xfe\x00[\x00P\x00"),
		BYTES("\x00\x01\x02=\x80\x81\n=\n==\n[]\n[/]\nMaxUpload"),
		BYTES("[Pexil]\nNick=\xc3\x28\xa0\xa1\n"),
		BYTES("[../../etc]\npasswd=1\n[Pexil]\nMaxUpload=\"12\n"),
	};
#undef BYTES
	for (const std::string& content : files) {
		// Prints the content with unprintable bytes escaped, so a failure names the input that
		// caused it.
		SCOPED_TRACE(testing::PrintToString(content));
		ASSERT_TRUE(WriteFileBytes(m_configFile, content));
		CPreferenceStore::BuildItemTable(m_configDir);
		wxLogNull quiet;
		std::unique_ptr<wxFileConfig> cfg(CPreferenceStore::OpenConfigFile(ConfigPath()));
		CPreferenceStore::LoadAllItems(cfg.get());
		CPreferenceStore::SaveAllItems(cfg.get());
		EXPECT_TRUE(cfg->Flush());
		// None of the inputs sets these two keys, so their defaults must survive whatever the
		// parser makes of the rest.
		EXPECT_EQ(2, CPreferenceStore::SlotAllocation);
		EXPECT_EQ(wxT("127.0.0.1"), CPreferenceStore::I2PServerIP);
	}
}

TEST(PreferenceDefaultsTest, MaxConnectionsFollowTheSystemLimit)
{
	struct Case {
		int limit;
		uint16_t expected;
	};
	// A negative limit counts as unknown and gives 500. Below 20 the limit is used as it is; from
	// 20 to 256 ten are held back, so 256 gives 246; above that twenty are held back, so 257 gives
	// 237, and the result stops at 500.
	const Case cases[] = {
		{ -1, 500 }, { -7, 500 }, { 0, 0 }, { 1, 1 }, { 19, 19 }, { 20, 10 }, { 256, 246 },
		{ 257, 237 }, { 520, 500 }, { 521, 500 }, { 1024, 500 }, { 1048576, 500 },
	};
	for (const Case& c : cases) {
		EXPECT_EQ(c.expected, CPreferenceStore::GetDefaultMaxConnections(c.limit)) << c.limit;
	}
}

TEST(PreferenceDefaultsTest, StatColoursByIndex)
{
	// Compares addresses, because the function must return the setting itself and not a copy; an
	// index outside 0 to 14 gives null.
	EXPECT_EQ(&CPreferenceStore::StatColor0, CPreferenceStore::GetStatColor(0));
	EXPECT_EQ(&CPreferenceStore::StatColor14, CPreferenceStore::GetStatColor(14));
	EXPECT_EQ(nullptr, CPreferenceStore::GetStatColor(15));
	EXPECT_EQ(nullptr, CPreferenceStore::GetStatColor(-1));
}

TEST(UserEventTableTest, FourRowsInEventOrder)
{
	struct Row {
		const wxChar* key;
		const char* name;
	};
	// The position is the event's index and the key becomes part of the configuration path, as in
	// "/UserEvents/NewChatSession/GUICommand", so reordering or renaming rows affects stored
	// settings.
	const Row rows[] = {
		{ wxT("DownloadCompleted"), "Download completed" },
		{ wxT("NewChatSession"), "New chat session started" },
		{ wxT("OutOfDiskSpace"), "Out of space" },
		{ wxT("ErrorOnCompletion"), "Error on completion" },
	};
	ASSERT_EQ(4u, CUserEventTable::GetCount());
	for (size_t i = 0; i < 4; ++i) {
		EXPECT_EQ(wxString(rows[i].key), wxString(CUserEventTable::GetRow(i).key));
		EXPECT_STREQ(rows[i].name, CUserEventTable::GetRow(i).displayName);
	}
}

} // namespace
