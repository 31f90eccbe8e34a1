/*
 * Keeps the program's settings as static members and moves them to and from a wxConfigBase through
 * a registry of Cfg_ items. BuildItemTable creates an item for most members, tying it to a key, a
 * default and, where one exists, a control id. LoadAllItems and SaveAllItems then walk that
 * registry, so the table has to be built before either can carry item values. Loading also takes
 * over entries under old keys, corrects values out of range and derives the proxy settings.
 * DeleteItemTable frees the items but leaves the settings themselves as they are.
 */
#include "base/Preferences.h"

#include "base/UserEvents.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/PreferenceItems.h"
#include "base/Random.h"

#include <wx/config.h>
#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/intl.h>

#ifdef __UNIX__
#include <sys/stat.h>
#endif

namespace {

// The project's own addresses; the statistics page is an outside one and
// stays unset until the user names one.
const wxChar* const DefaultNick = wxT("http://tolvo.i2p/");
// These addresses are plain pointers to literals, so they are ready before the wxString members
// below are constructed from them. The same constants are passed as item defaults in
// BuildItemTable, which keeps the start value and the stored default equal.
const wxChar* const DefaultServersURL = wxT("http://tolvo.i2p/server.met.gz");
const wxChar* const DefaultNodesURL = wxT("http://tolvo.i2p/nodes2.dat");
const wxChar* const DefaultStatsServerName = wxT("");
const wxChar* const DefaultStatsServerURL = wxT("");
const wxChar* const DefaultFileHashSearchURL = wxT("http://tolvo.i2p/search?hash=FILENAME");

// Puts red in the lowest byte, green in the second and blue in the third. PackRGB(192, 192, 255)
// gives 192 + 49152 + 16711680 = 16761024, or 0xFFC0C0. Each argument must stay within 0 to 255,
// because a larger one would carry into the next colour's byte.
constexpr uint32_t PackRGB(uint32_t red, uint32_t green, uint32_t blue)
{
	return red + 256 * green + 65536 * blue;
}

} // namespace

// ---- the settings
wxString CPreferenceStore::Nick = DefaultNick;
// The initialisers in this block hold until LoadAllItems runs. For most members the same number
// appears again as the default in BuildItemTable, so a changed default has to be changed in both
// places.
uint8_t CPreferenceStore::QueueSizePref = 50;
bool CPreferenceStore::VerboseDebug = false;
uint16_t CPreferenceStore::MaxUpload = 0;
uint16_t CPreferenceStore::MaxDownload = 0;
uint16_t CPreferenceStore::SlotAllocation = 2;
bool CPreferenceStore::Autoconnect = true;
uint16_t CPreferenceStore::MaxSourcesPerFile = 300;
// The 500 holds only until loading; the item's default is worked out from the system's connection
// limit and can be lower.
uint16_t CPreferenceStore::MaxConnections = 500;
uint16_t CPreferenceStore::MaxConnectionsPerFiveSeconds = 20;
bool CPreferenceStore::RemoveDeadServer = true;
uint16_t CPreferenceStore::DeadServerRetry = 3;
uint32_t CPreferenceStore::ServerKeepAliveTimeout = 0;
bool CPreferenceStore::Reconnect = true;
bool CPreferenceStore::Scoresystem = true;
bool CPreferenceStore::Serverlist = false;
bool CPreferenceStore::AddServerListFromServer = false;
bool CPreferenceStore::AddServerListFromClient = false;
bool CPreferenceStore::SafeServerConnect = false;
bool CPreferenceStore::AutoConnectStaticOnly = false;
bool CPreferenceStore::UPnPEnabled = false;
uint16_t CPreferenceStore::UPnPTCPPort = 50000;
bool CPreferenceStore::SmartIdCheck = true;
bool CPreferenceStore::ConnectToKad = true;
bool CPreferenceStore::ConnectToED2K = false;
// Both folders start empty because their defaults depend on the configuration folder, which is not
// known until BuildItemTable is called. Code that needs them has to run after loading.
CFilePath CPreferenceStore::TempDir;
CFilePath CPreferenceStore::IncomingDir;
bool CPreferenceStore::ICH = true;
bool CPreferenceStore::AICHTrust = false;
bool CPreferenceStore::CheckDiskspace = true;
uint32_t CPreferenceStore::MinFreeDiskSpace = 1;
bool CPreferenceStore::AddNewFilesPaused = false;
bool CPreferenceStore::PreviewPrio = false;
bool CPreferenceStore::ManualHighPrio = false;
bool CPreferenceStore::StartNextFile = false;
bool CPreferenceStore::StartNextFileSameCat = false;
bool CPreferenceStore::StartNextFileAlpha = false;
uint8_t CPreferenceStore::FileBufferSizePref = 16;
bool CPreferenceStore::DAPPref = true;
bool CPreferenceStore::UAPPref = true;
bool CPreferenceStore::AllocateFullFile = false;
// Starts empty like the two folders above; its item defaults to the configuration folder itself.
CFilePath CPreferenceStore::OSDirectory;
bool CPreferenceStore::OnlineSignature = false;
uint16_t CPreferenceStore::OnlineSignatureUpdate = 5;
bool CPreferenceStore::EnableTrayIcon = false;
bool CPreferenceStore::MinToTray = false;
bool CPreferenceStore::ConfirmExit = false;
bool CPreferenceStore::StartupMinimized = false;
uint8_t CPreferenceStore::Depth3D = 10;
uint8_t CPreferenceStore::ToolTipDelay = 1;
bool CPreferenceStore::ShowOverhead = false;
bool CPreferenceStore::ShowInfoOnCatTabs = true;
bool CPreferenceStore::VerticalToolbar = false;
wxString CPreferenceStore::VideoPlayer;
uint16_t CPreferenceStore::StatGraphsInterval = 3;
uint16_t CPreferenceStore::statsInterval = 30;
uint32_t CPreferenceStore::DownloadCapacity = 300;
uint32_t CPreferenceStore::UploadCapacity = 100;
uint8_t CPreferenceStore::StatsAverageMinutes = 5;
uint8_t CPreferenceStore::VariousStatisticsMaxValue = 100;
uint8_t CPreferenceStore::SeeShare = 0;
bool CPreferenceStore::ParanoidFiltering = true;
bool CPreferenceStore::IPFilterAutoLoad = true;
wxString CPreferenceStore::IPFilterURL;
uint8_t CPreferenceStore::FilterLevel = 127;
bool CPreferenceStore::FilterMessages = true;
bool CPreferenceStore::FilterAllMessages = false;
bool CPreferenceStore::MessagesFromFriendsOnly = false;
bool CPreferenceStore::MessageFromValidSourcesOnly = true;
bool CPreferenceStore::FilterWordMessages = false;
wxString CPreferenceStore::MessageFilter;
bool CPreferenceStore::ShowMessagesInLog = true;
bool CPreferenceStore::AdvancedSpamFilter = true;
bool CPreferenceStore::MessageUseCaptchas = true;
bool CPreferenceStore::FilterComments = false;
wxString CPreferenceStore::CommentFilter;
bool CPreferenceStore::ShareHiddenFiles = false;
bool CPreferenceStore::AutoSortDownloads = false;
bool CPreferenceStore::NewVersionCheck = true;
wxString CPreferenceStore::Language;
uint8_t CPreferenceStore::SplitterbarPosition = 75;
wxString CPreferenceStore::YourHostname;
wxString CPreferenceStore::DateTimeFormat = wxT("%A, %x, %X");
AllCategoryFilter CPreferenceStore::AllcatType = acfAll;
bool CPreferenceStore::ShowAllNotCats = false;
uint8_t CPreferenceStore::SmartIdState = 0;
bool CPreferenceStore::DropSlowSources = false;
wxString CPreferenceStore::Ed2kServersUrl = DefaultServersURL;
uint8_t CPreferenceStore::ShowRatesOnTitle = 0;
wxString CPreferenceStore::StatsServerName = DefaultStatsServerName;
wxString CPreferenceStore::StatsServerURL = DefaultStatsServerURL;
wxString CPreferenceStore::FileHashSearchURL = DefaultFileHashSearchURL;
bool CPreferenceStore::OpenPageInTab = true;
wxString CPreferenceStore::CustomBrowserString;
uint32_t CPreferenceStore::KeepKadContacts = 0;
bool CPreferenceStore::WriteMyselfToNodesDat = false;
bool CPreferenceStore::I2PServerUseDynIP = false;
wxString CPreferenceStore::I2PServerDynIP;
uint16_t CPreferenceStore::I2PServerI2PTcpPort = 8887;
uint16_t CPreferenceStore::I2PServerI2PUdpPort = 8887;
uint16_t CPreferenceStore::I2PSamTcpPort = 7656;
wxString CPreferenceStore::I2PServerIP = wxT("127.0.0.1");
uint16_t CPreferenceStore::I2PProxyPort = 4444;
bool CPreferenceStore::I2PServerInternal = true;
uint8_t CPreferenceStore::I2PInboundHops = 2;
uint8_t CPreferenceStore::I2POutboundHops = 2;
uint8_t CPreferenceStore::I2PNbUDPTunnes = 2;
uint8_t CPreferenceStore::I2PNbTCPTunnes = 2;
uint16_t CPreferenceStore::I2PSessionCreateTimeout = 300;
uint16_t CPreferenceStore::I2PPROP_INBOUND_BANDWIDTH = 64;
uint16_t CPreferenceStore::I2PPROP_OUTBOUND_BANDWIDTH = 32;
uint16_t CPreferenceStore::I2PPROP_INBOUND_BURST_BANDWIDTH = 128;
uint16_t CPreferenceStore::I2PPROP_OUTBOUND_BURST_BANDWIDTH = 64;
uint8_t CPreferenceStore::I2PBandwidthSharePercentage = 80;
wxString CPreferenceStore::I2PClientName = wxT("Tolvo");
wxString CPreferenceStore::tcpPrivKey;
wxString CPreferenceStore::udpPrivKey;
wxString CPreferenceStore::serverUdpPrivKey;
bool CPreferenceStore::UseSrcSeeds = false;
bool CPreferenceStore::AcceptExternalConnections = false;
wxString CPreferenceStore::ECAddress;
uint32_t CPreferenceStore::ECPort = 4712;
wxString CPreferenceStore::ECPassword;
bool CPreferenceStore::UPnPECEnabled = false;
bool CPreferenceStore::ShowProgressBar = true;
bool CPreferenceStore::ShowPercent = true;
bool CPreferenceStore::UseSecIdent = true;
bool CPreferenceStore::IpFilterClients = true;
bool CPreferenceStore::IpFilterServers = true;
bool CPreferenceStore::TransmitOnlyUploadingClients = false;
bool CPreferenceStore::WebServerEnabled = false;
wxString CPreferenceStore::WebServerPassword;
wxString CPreferenceStore::WebServerPasswordLow;
uint16_t CPreferenceStore::WebServerPort = 4711;
uint16_t CPreferenceStore::WebUPnPTCPPort = 50001;
bool CPreferenceStore::UPnPWebServerEnabled = false;
bool CPreferenceStore::UseGzip = true;
bool CPreferenceStore::UseLowRightsUser = false;
uint32_t CPreferenceStore::PageRefreshTime = 120;
wxString CPreferenceStore::WebServerTemplate;
wxString CPreferenceStore::WebServerPath = wxT("tolvoweb");
bool CPreferenceStore::HideOnClose = false;
bool CPreferenceStore::FastED2KLinksHandler = true;
wxString CPreferenceStore::Skin;
uint32_t CPreferenceStore::MaxClientVersions = 0;
bool CPreferenceStore::IsClientCryptLayerSupported = true;
bool CPreferenceStore::IsCryptLayerRequested = true;
bool CPreferenceStore::IsClientCryptLayerRequired = false;
uint8_t CPreferenceStore::CryptoPaddingLenght = 254;
// Zero is just the value before loading; the item's default is a random number drawn when the
// table is built.
uint32_t CPreferenceStore::CryptoKadUDPKey = 0;
bool CPreferenceStore::PreventSleepWhileDownloading = false;
wxString CPreferenceStore::KadNodesUrl = DefaultNodesURL;

// The items for these colours take their defaults from the members and not from a second list, so
// the numbers here are the one place where the initial colours are set.
uint32_t CPreferenceStore::StatColor0 = PackRGB(0, 0, 64);
uint32_t CPreferenceStore::StatColor1 = PackRGB(192, 192, 255);
uint32_t CPreferenceStore::StatColor2 = PackRGB(128, 255, 128);
uint32_t CPreferenceStore::StatColor3 = PackRGB(0, 210, 0);
uint32_t CPreferenceStore::StatColor4 = PackRGB(0, 128, 0);
uint32_t CPreferenceStore::StatColor5 = PackRGB(255, 128, 128);
uint32_t CPreferenceStore::StatColor6 = PackRGB(200, 0, 0);
uint32_t CPreferenceStore::StatColor7 = PackRGB(140, 0, 0);
uint32_t CPreferenceStore::StatColor8 = PackRGB(150, 150, 255);
uint32_t CPreferenceStore::StatColor9 = PackRGB(192, 0, 192);
uint32_t CPreferenceStore::StatColor10 = PackRGB(255, 255, 128);
uint32_t CPreferenceStore::StatColor11 = PackRGB(0, 0, 0);
uint32_t CPreferenceStore::StatColor12 = PackRGB(128, 255, 128);
uint32_t CPreferenceStore::StatColor13 = PackRGB(0, 210, 0);
uint32_t CPreferenceStore::StatColor14 = PackRGB(0, 128, 0);

// This member and the three after it have no item in the registry, so the item loops neither load
// nor save them. LoadAllItems sets UDPEnable and Proxy by its own steps and leaves the other two
// alone.
CMD4Digest CPreferenceStore::UserHash;
bool CPreferenceStore::UDPEnable = true;
uint16_t CPreferenceStore::I2CPPort = 0;
CProxySettings CPreferenceStore::Proxy;

// ---- the item registry

namespace {

// Marks a setting that no control edits. AddItem tests for it and never uses it as a map key, so
// many items can share it.
const int NoControl = -1;

// The map and the list together own every registered item through raw pointers, and an item is in
// one of them only. Code that saves, loads, searches or frees items therefore has to visit both.
CPreferenceStore::CfgControlMap s_controlMap;
CPreferenceStore::CfgItemList s_widgetless;
// A second pointer to the language item, which s_controlMap owns. It must never be deleted through
// this name, only reset when the map's items are freed.
Cfg_Lang* s_langItem = nullptr;

// Takes ownership of the item. With NoControl it goes to the list; otherwise it is stored under
// its control id, which must be unique. If an id is used twice, debug builds assert, and then the
// earlier item is freed and the later one takes its place, so the earlier setting would no longer
// be loaded or saved.
void AddItem(Cfg_Base* item, int controlId)
{
	if (controlId == NoControl) {
		s_widgetless.push_back(item);
		return;
	}
	// The index operator creates a null slot for a new id, and the reference lets the steps below
	// test and fill that slot without a second lookup. For a new id the delete acts on null and
	// does nothing.
	Cfg_Base*& slot = s_controlMap[controlId];
	wxASSERT_MSG(slot == nullptr, wxT("two preference items with one control id"));
	delete slot;
	slot = item;
}

// Storage text of a default folder below the configuration folder.
wxString DefaultPathText(const wxString& configDir, const wxString& name)
{
	// An empty name stands for the configuration folder itself, which is how OSDirectory gets its
	// default. The result is text in storage form because the Cfg_Path items are given their
	// defaults as strings.
	return CFilePath::ToStorageString(CFilePath(name.empty() ? configDir : JoinPaths(configDir, name)));
}

// Control ids of the user-event items of a row: the command of the core at
// 11502 + 5 * row, its switch one below, the GUI's switch and command above.
int UserEventBaseId(size_t row)
{
	// Row 0 has base 11502 and uses ids 11501 to 11504; row 1 has base 11507 and uses 11506 to
	// 11509. The step of 5 leaves one id free between rows, so a row has room for its four items
	// without touching the next.
	return 11502 + 5 * static_cast<int>(row);
}

// Gives null both when the id is not registered and when its item is of another type, so callers
// have to test the result. It uses find and not the index operator, because a lookup that inserted
// a null entry would make the load and save loops dereference it.
template <typename Item>
Item* ItemAt(int controlId)
{
	const auto it = s_controlMap.find(controlId);
	return it == s_controlMap.end() ? nullptr : dynamic_cast<Item*>(it->second);
}

// Loading and saving both build the key here, so they can't drift apart. The key contains the
// category's name, so renaming a category makes its stored switch unreachable and the category
// reads as off.
wxString DebugCategoryKey(int category)
{
	return wxT("/Debug/Cat_") + CLogger::GetCategoryName(category);
}

// An old entry is read once and then removed.
void DeleteOldEntry(wxConfigBase* cfg, const wxString& key)
{
	// The false keeps the group even if this was its last entry; by default wxWidgets would delete
	// the emptied group as well.
	cfg->DeleteEntry(key, false);
}

} // namespace

// Gives access by number to members that are declared separately. The position in the array is the
// index that also ends up in the stored key, so reordering the entries would assign saved colours
// to the wrong members. An index below 0 or from StatColorCount upwards yields null.
uint32_t* CPreferenceStore::GetStatColor(int index)
{
	static uint32_t* const colours[StatColorCount] = {
		&StatColor0, &StatColor1, &StatColor2, &StatColor3, &StatColor4,
		&StatColor5, &StatColor6, &StatColor7, &StatColor8, &StatColor9,
		&StatColor10, &StatColor11, &StatColor12, &StatColor13, &StatColor14,
	};
	// The check comes before the array access, since reading outside the array is undefined
	// behaviour.
	if (index < 0 || index >= StatColorCount) {
		return nullptr;
	}
	return colours[index];
}

// Picks the default for MaxConnections so that part of the system's limit stays free for other
// uses. A negative limit or one above 520 gives 500. Limits from 257 to 520 lose 20, so 520 gives
// 500 and 257 gives 237; limits from 20 to 256 lose 10, so 256 gives 246 and 20 gives 10. Below 20
// the limit is returned whole, so 19 gives 19 and 0 gives 0.
uint16_t CPreferenceStore::GetDefaultMaxConnections(int systemLimit)
{
	// Handling negative values first is what makes the later casts to uint16_t valid: from here on
	// the limit lies between 0 and 520, and no subtraction goes below zero.
	if (systemLimit < 0 || systemLimit > 520) {
		return 500;
	}
	if (systemLimit < 20) {
		return static_cast<uint16_t>(systemLimit);
	}
	if (systemLimit <= 256) {
		return static_cast<uint16_t>(systemLimit - 10);
	}
	return static_cast<uint16_t>(systemLimit - 20);
}

// Registers the items without reading any configuration. Each item receives the address of the
// variable it serves, a key and a default; the key is the name in the stored file, so changing it
// orphans values users have already saved. Control ids must differ from each other and from the
// ids computed for the user events.
void CPreferenceStore::BuildItemTable(const wxString& configDir)
{
	// Frees the items of an earlier call first. Without this, a second call would find every
	// control id taken and would add each item without a control twice.
	DeleteItemTable();

	// "/Pexil/"
	AddItem(new Cfg_Str(wxT("/Pexil/Nick"), &Nick, DefaultNick), 10117);
	// Kept in a variable of its own as well as in the registry, so that GetLanguageItem can hand
	// it out without a search or a cast.
	s_langItem = new Cfg_Lang;
	AddItem(s_langItem, 10118);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/QueueSizePref"), &QueueSizePref, 50), 10194);
	AddItem(new Cfg_Bool(wxT("/Pexil/VerboseDebug"), &VerboseDebug, false), 10302);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/MaxUpload"), &MaxUpload, 0), 10134);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/MaxDownload"), &MaxDownload, 0), 10133);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/SlotAllocation"), &SlotAllocation, 2), 10135);
	AddItem(new Cfg_Bool(wxT("/Pexil/Autoconnect"), &Autoconnect, true), 10143);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/MaxSourcesPerFile"), &MaxSourcesPerFile, 300), 10139);
	// The default is computed when the table is built, so it follows the limit of the machine the
	// program runs on.
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/MaxConnections"), &MaxConnections, GetDefaultMaxConnections(GetMaxConnections())), 10140);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/MaxConnectionsPerFiveSeconds"), &MaxConnectionsPerFiveSeconds, 20), 10190);
	AddItem(new Cfg_Bool(wxT("/Pexil/RemoveDeadServer"), &RemoveDeadServer, true), 10145);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/DeadServerRetry"), &DeadServerRetry, 3), 10146);
	AddItem(new Cfg_Int<uint32_t>(wxT("/Pexil/ServerKeepAliveTimeout"), &ServerKeepAliveTimeout, 0), 10196);
	AddItem(new Cfg_Bool(wxT("/Pexil/Reconnect"), &Reconnect, true), 10144);
	AddItem(new Cfg_Bool(wxT("/Pexil/Scoresystem"), &Scoresystem, true), 10151);
	AddItem(new Cfg_Bool(wxT("/Pexil/Serverlist"), &Serverlist, false), 10147);
	AddItem(new Cfg_Bool(wxT("/Pexil/AddServerListFromServer"), &AddServerListFromServer, false), 10149);
	AddItem(new Cfg_Bool(wxT("/Pexil/AddServerListFromClient"), &AddServerListFromClient, false), 10150);
	AddItem(new Cfg_Bool(wxT("/Pexil/SafeServerConnect"), &SafeServerConnect, false), 10153);
	AddItem(new Cfg_Bool(wxT("/Pexil/AutoConnectStaticOnly"), &AutoConnectStaticOnly, false), 10154);
	AddItem(new Cfg_Bool(wxT("/Pexil/UPnPEnabled"), &UPnPEnabled, false), 10136);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/UPnPTCPPort"), &UPnPTCPPort, 50000), 10138);
	AddItem(new Cfg_Bool(wxT("/Pexil/SmartIdCheck"), &SmartIdCheck, true), 10152);
	AddItem(new Cfg_Bool(wxT("/Pexil/ConnectToKad"), &ConnectToKad, true), 10142);
	AddItem(new Cfg_Bool(wxT("/Pexil/ConnectToED2K"), &ConnectToED2K, false), 10141);
	// The path defaults are derived from configDir at this call, so a table built for another
	// folder offers other defaults.
	AddItem(new Cfg_Path(wxT("/Pexil/TempDir"), &TempDir, DefaultPathText(configDir, wxT("Temp"))), 10172);
	AddItem(new Cfg_Path(wxT("/Pexil/IncomingDir"), &IncomingDir, DefaultPathText(configDir, wxT("Incoming"))), 10170);
	AddItem(new Cfg_Bool(wxT("/Pexil/ICH"), &ICH, true), 10156);
	AddItem(new Cfg_Bool(wxT("/Pexil/AICHTrust"), &AICHTrust, false), 10157);
	AddItem(new Cfg_Bool(wxT("/Pexil/CheckDiskspace"), &CheckDiskspace, true), 10166);
	AddItem(new Cfg_Int<uint32_t>(wxT("/Pexil/MinFreeDiskSpace"), &MinFreeDiskSpace, 1), 10167);
	AddItem(new Cfg_Bool(wxT("/Pexil/AddNewFilesPaused"), &AddNewFilesPaused, false), 10158);
	AddItem(new Cfg_Bool(wxT("/Pexil/PreviewPrio"), &PreviewPrio, false), 10160);
	AddItem(new Cfg_Bool(wxT("/Pexil/ManualHighPrio"), &ManualHighPrio, false), 10155);
	AddItem(new Cfg_Bool(wxT("/Pexil/StartNextFile"), &StartNextFile, false), 10162);
	AddItem(new Cfg_Bool(wxT("/Pexil/StartNextFileSameCat"), &StartNextFileSameCat, false), 10163);
	AddItem(new Cfg_Bool(wxT("/Pexil/StartNextFileAlpha"), &StartNextFileAlpha, false), 10164);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/FileBufferSizePref"), &FileBufferSizePref, 16), 10192);
	AddItem(new Cfg_Bool(wxT("/Pexil/DAPPref"), &DAPPref, true), 10159);
	AddItem(new Cfg_Bool(wxT("/Pexil/UAPPref"), &UAPPref, true), 10169);
	AddItem(new Cfg_Bool(wxT("/Pexil/AllocateFullFile"), &AllocateFullFile, false), 10165);
	AddItem(new Cfg_Path(wxT("/Pexil/OSDirectory"), &OSDirectory, DefaultPathText(configDir, wxString())), 10278);
	AddItem(new Cfg_Bool(wxT("/Pexil/OnlineSignature"), &OnlineSignature, false), 10276);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/OnlineSignatureUpdate"), &OnlineSignatureUpdate, 5), 10277);
	AddItem(new Cfg_Bool(wxT("/Pexil/EnableTrayIcon"), &EnableTrayIcon, false), 10124);
	AddItem(new Cfg_Bool(wxT("/Pexil/MinToTray"), &MinToTray, false), 10125);
	AddItem(new Cfg_Bool(wxT("/Pexil/ConfirmExit"), &ConfirmExit, false), 10122);
	AddItem(new Cfg_Bool(wxT("/Pexil/StartupMinimized"), &StartupMinimized, false), 10121);
	// The stored name differs from the member's because a C++ identifier can't begin with a digit.
	// Key and member are linked only by this call.
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/3DDepth"), &Depth3D, 10), 10214);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/ToolTipDelay"), &ToolTipDelay, 1), 10126);
	AddItem(new Cfg_Bool(wxT("/Pexil/ShowOverhead"), &ShowOverhead, false), 10210);
	AddItem(new Cfg_Bool(wxT("/Pexil/ShowInfoOnCatTabs"), &ShowInfoOnCatTabs, true), 10205);
	AddItem(new Cfg_Bool(wxT("/Pexil/VerticalToolbar"), &VerticalToolbar, false), 10211);
	AddItem(new Cfg_Str(wxT("/Pexil/VideoPlayer"), &VideoPlayer, wxString()), 10130);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/StatGraphsInterval"), &StatGraphsInterval, 3), 10177);
	AddItem(new Cfg_Int<uint16_t>(wxT("/Pexil/statsInterval"), &statsInterval, 30), 10185);
	AddItem(new Cfg_Int<uint32_t>(wxT("/Pexil/DownloadCapacity"), &DownloadCapacity, 300), 10187);
	AddItem(new Cfg_Int<uint32_t>(wxT("/Pexil/UploadCapacity"), &UploadCapacity, 100), 10188);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/StatsAverageMinutes"), &StatsAverageMinutes, 5), 10179);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/VariousStatisticsMaxValue"), &VariousStatisticsMaxValue, 100), 10181);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/SeeShare"), &SeeShare, 0), 10266);
	AddItem(new Cfg_Bool(wxT("/Pexil/ParanoidFiltering"), &ParanoidFiltering, true), 10274);
	AddItem(new Cfg_Bool(wxT("/Pexil/IPFilterAutoLoad"), &IPFilterAutoLoad, true), 10272);
	AddItem(new Cfg_Str(wxT("/Pexil/IPFilterURL"), &IPFilterURL, wxString()), 10270);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/FilterLevel"), &FilterLevel, 127), 10273);
	AddItem(new Cfg_Bool(wxT("/Pexil/FilterMessages"), &FilterMessages, true), 10280);
	AddItem(new Cfg_Bool(wxT("/Pexil/FilterAllMessages"), &FilterAllMessages, false), 10281);
	AddItem(new Cfg_Bool(wxT("/Pexil/MessagesFromFriendsOnly"), &MessagesFromFriendsOnly, false), 10282);
	AddItem(new Cfg_Bool(wxT("/Pexil/MessageFromValidSourcesOnly"), &MessageFromValidSourcesOnly, true), 10283);
	AddItem(new Cfg_Bool(wxT("/Pexil/FilterWordMessages"), &FilterWordMessages, false), 10284);
	AddItem(new Cfg_Str(wxT("/Pexil/MessageFilter"), &MessageFilter, wxString()), 10285);
	AddItem(new Cfg_Bool(wxT("/Pexil/ShowMessagesInLog"), &ShowMessagesInLog, true), 10286);
	// Items registered with NoControl are loaded and saved like the others; they are just not
	// reachable by a control id.
	AddItem(new Cfg_Bool(wxT("/Pexil/AdvancedSpamFilter"), &AdvancedSpamFilter, true), NoControl);
	AddItem(new Cfg_Bool(wxT("/Pexil/MessageUseCaptchas"), &MessageUseCaptchas, true), NoControl);
	AddItem(new Cfg_Bool(wxT("/Pexil/FilterComments"), &FilterComments, false), 10287);
	AddItem(new Cfg_Str(wxT("/Pexil/CommentFilter"), &CommentFilter, wxString()), 10288);
	AddItem(new Cfg_Bool(wxT("/Pexil/ShareHiddenFiles"), &ShareHiddenFiles, false), 10175);
	AddItem(new Cfg_Bool(wxT("/Pexil/AutoSortDownloads"), &AutoSortDownloads, false), 10215);
	AddItem(new Cfg_Bool(wxT("/Pexil/NewVersionCheck"), &NewVersionCheck, true), 10119);
	AddItem(new Cfg_Str(wxT("/Pexil/Language"), &Language, wxString()), NoControl);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/SplitterbarPosition"), &SplitterbarPosition, 75), NoControl);
	AddItem(new Cfg_Str(wxT("/Pexil/YourHostname"), &YourHostname, wxString()), NoControl);
	AddItem(new Cfg_Str(wxT("/Pexil/DateTimeFormat"), &DateTimeFormat, wxT("%A, %x, %X")), NoControl);
	AddItem(new Cfg_Int<AllCategoryFilter>(wxT("/Pexil/AllcatType"), &AllcatType, 0), NoControl);
	AddItem(new Cfg_Bool(wxT("/Pexil/ShowAllNotCats"), &ShowAllNotCats, false), NoControl);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/SmartIdState"), &SmartIdState, 0), NoControl);
	AddItem(new Cfg_Bool(wxT("/Pexil/DropSlowSources"), &DropSlowSources, false), NoControl);
	AddItem(new Cfg_Str(wxT("/Pexil/Ed2kServersUrl"), &Ed2kServersUrl, DefaultServersURL), NoControl);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Pexil/ShowRatesOnTitle"), &ShowRatesOnTitle, 0), NoControl);
	AddItem(new Cfg_Str(wxT("/Pexil/StatsServerName"), &StatsServerName, DefaultStatsServerName), NoControl);
	AddItem(new Cfg_Str(wxT("/Pexil/StatsServerURL"), &StatsServerURL, DefaultStatsServerURL), NoControl);
	AddItem(new Cfg_Str(wxT("/Pexil/FileHashSearchURL"), &FileHashSearchURL, DefaultFileHashSearchURL), NoControl);

	// "/Browser/"
	AddItem(new Cfg_Bool(wxT("/Browser/OpenPageInTab"), &OpenPageInTab, true), 10129);
	AddItem(new Cfg_Str(wxT("/Browser/CustomBrowserString"), &CustomBrowserString, wxString()), 10127);

	// "/Kad/"
	AddItem(new Cfg_Int<uint32_t>(wxT("/Kad/KeepKadContacts"), &KeepKadContacts, 0), 10199);
	AddItem(new Cfg_Bool(wxT("/Kad/WriteMyselfToNodesDat"), &WriteMyselfToNodesDat, false), 10200);

	// "/i2p/"
	AddItem(new Cfg_Bool(wxT("/i2p/I2PServerUseDynIP"), &I2PServerUseDynIP, false), 10324);
	AddItem(new Cfg_Str(wxT("/i2p/I2PServerDynIP"), &I2PServerDynIP, wxString()), 10325);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PServerI2PTcpPort"), &I2PServerI2PTcpPort, 8887), 10326);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PServerI2PUdpPort"), &I2PServerI2PUdpPort, 8887), 10327);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PSamTcpPort"), &I2PSamTcpPort, 7656), 10323);
	AddItem(new Cfg_Str(wxT("/i2p/I2PServerIP"), &I2PServerIP, wxT("127.0.0.1")), 10321);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PProxyPort"), &I2PProxyPort, 4444), 10322);
	AddItem(new Cfg_Bool(wxT("/i2p/I2PServerInternal"), &I2PServerInternal, true), 10320);
	AddItem(new Cfg_Int<uint8_t>(wxT("/i2p/I2PInboundHops"), &I2PInboundHops, 2), 10333);
	AddItem(new Cfg_Int<uint8_t>(wxT("/i2p/I2POutboundHops"), &I2POutboundHops, 2), 10334);
	AddItem(new Cfg_Int<uint8_t>(wxT("/i2p/I2PNbUDPTunnes"), &I2PNbUDPTunnes, 2), 10336);
	AddItem(new Cfg_Int<uint8_t>(wxT("/i2p/I2PNbTCPTunnes"), &I2PNbTCPTunnes, 2), 10337);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PSessionCreateTimeout"), &I2PSessionCreateTimeout, 300), NoControl);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PPROP_INBOUND_BANDWIDTH"), &I2PPROP_INBOUND_BANDWIDTH, 64), 10328);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PPROP_OUTBOUND_BANDWIDTH"), &I2PPROP_OUTBOUND_BANDWIDTH, 32), 10329);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PPROP_INBOUND_BURST_BANDWIDTH"), &I2PPROP_INBOUND_BURST_BANDWIDTH, 128), 10331);
	AddItem(new Cfg_Int<uint16_t>(wxT("/i2p/I2PPROP_OUTBOUND_BURST_BANDWIDTH"), &I2PPROP_OUTBOUND_BURST_BANDWIDTH, 64), 10332);
	AddItem(new Cfg_Int<uint8_t>(wxT("/i2p/I2PBandwidthSharePercentage"), &I2PBandwidthSharePercentage, 80), 10330);
	AddItem(new Cfg_Str(wxT("/i2p/I2PClientName"), &I2PClientName, wxT("Tolvo")), 10202);
	AddItem(new Cfg_Str(wxT("/i2p/tcpPrivKey"), &tcpPrivKey, wxString()), NoControl);
	AddItem(new Cfg_Str(wxT("/i2p/udpPrivKey"), &udpPrivKey, wxString()), NoControl);
	AddItem(new Cfg_Str(wxT("/i2p/serverUdpPrivKey"), &serverUdpPrivKey, wxString()), NoControl);

	// "/ExternalConnect/"
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/UseSrcSeeds"), &UseSrcSeeds, false), 10168);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/AcceptExternalConnections"), &AcceptExternalConnections, false), 10216);
	AddItem(new Cfg_Str(wxT("/ExternalConnect/ECAddress"), &ECAddress, wxString()), 10217);
	AddItem(new Cfg_Int<uint32_t>(wxT("/ExternalConnect/ECPort"), &ECPort, 4712), 10218);
	AddItem(new Cfg_Str_Encrypted(wxT("/ExternalConnect/ECPassword"), &ECPassword, wxString()), 10220);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/UPnPECEnabled"), &UPnPECEnabled, false), 10219);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/ShowProgressBar"), &ShowProgressBar, true), 10213);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/ShowPercent"), &ShowPercent, true), 10212);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/UseSecIdent"), &UseSecIdent, true), 10275);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/IpFilterClients"), &IpFilterClients, true), 10268);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/IpFilterServers"), &IpFilterServers, true), 10267);
	AddItem(new Cfg_Bool(wxT("/ExternalConnect/TransmitOnlyUploadingClients"), &TransmitOnlyUploadingClients, false), NoControl);

	// "/WebServer/"
	AddItem(new Cfg_Bool(wxT("/WebServer/Enabled"), &WebServerEnabled, false), 10221);
	AddItem(new Cfg_Str_Encrypted(wxT("/WebServer/Password"), &WebServerPassword, wxString()), 10223);
	AddItem(new Cfg_Str_Encrypted(wxT("/WebServer/PasswordLow"), &WebServerPasswordLow, wxString()), 10225);
	AddItem(new Cfg_Int<uint16_t>(wxT("/WebServer/Port"), &WebServerPort, 4711), 10226);
	AddItem(new Cfg_Int<uint16_t>(wxT("/WebServer/WebUPnPTCPPort"), &WebUPnPTCPPort, 50001), 10229);
	AddItem(new Cfg_Bool(wxT("/WebServer/UPnPWebServerEnabled"), &UPnPWebServerEnabled, false), 10227);
	AddItem(new Cfg_Bool(wxT("/WebServer/UseGzip"), &UseGzip, true), 10231);
	AddItem(new Cfg_Bool(wxT("/WebServer/UseLowRightsUser"), &UseLowRightsUser, false), 10224);
	AddItem(new Cfg_Int<uint32_t>(wxT("/WebServer/PageRefreshTime"), &PageRefreshTime, 120), 10230);
	AddItem(new Cfg_Skin(wxT("/WebServer/Template"), &WebServerTemplate, wxString()), 10222);
	AddItem(new Cfg_Str(wxT("/WebServer/Path"), &WebServerPath, wxT("tolvoweb")), NoControl);

	// "/GUI/"
	AddItem(new Cfg_Bool(wxT("/GUI/HideOnClose"), &HideOnClose, false), 10123);

	// "/Ostrel_Preferences/"
	AddItem(new Cfg_Bool(wxT("/Ostrel_Preferences/FastED2KLinksHandler"), &FastED2KLinksHandler, true), 10204);

	// "/SkinGUIOptions/"
	AddItem(new Cfg_Skin(wxT("/SkinGUIOptions/Skin"), &Skin, wxString()), 10203);

	// "/Statistics/"
	AddItem(new Cfg_Int<uint32_t>(wxT("/Statistics/MaxClientVersions"), &MaxClientVersions, 0), 10186);

	// "/Obfuscation/"
	AddItem(new Cfg_Bool(wxT("/Obfuscation/IsClientCryptLayerSupported"), &IsClientCryptLayerSupported, true), 10263);
	AddItem(new Cfg_Bool(wxT("/Obfuscation/IsCryptLayerRequested"), &IsCryptLayerRequested, true), 10264);
	AddItem(new Cfg_Bool(wxT("/Obfuscation/IsClientCryptLayerRequired"), &IsClientCryptLayerRequired, false), 10265);
	AddItem(new Cfg_Int<uint8_t>(wxT("/Obfuscation/CryptoPaddingLenght"), &CryptoPaddingLenght, 254), NoControl);
	// The default is drawn afresh each time the table is built, so the number lasts from one run
	// to the next only once it has been saved. The cast to int keeps the 32 bits, though large
	// values pass through as negative numbers.
	AddItem(new Cfg_Int<uint32_t>(wxT("/Obfuscation/CryptoKadUDPKey"), &CryptoKadUDPKey, static_cast<int>(RandomUInt32())), NoControl);

	// "/PowerManagement/"
	AddItem(new Cfg_Bool(wxT("/PowerManagement/PreventSleepWhileDownloading"), &PreventSleepWhileDownloading, false), 10201);

	// "/Tolvo/"
	AddItem(new Cfg_Str(wxT("/Tolvo/KadNodesUrl"), &KadNodesUrl, DefaultNodesURL), NoControl);

	// The statistics colours; each one's default is its value now.
	for (int i = 0; i < StatColorCount; ++i) {
		// The index becomes part of the key, from /Pexil/StatColor0 up to one less than
		// StatColorCount. GetStatColor can't return null here, because the loop stays within its
		// range.
		AddItem(new Cfg_Colour((CTextFormatter(wxT("/Pexil/StatColor%i")) % i).GetString(), GetStatColor(i)), NoControl);
	}

	// The user events.
	for (size_t row = 0; row < CUserEventTable::GetCount(); ++row) {
		// The items below keep addresses of fields inside this row, so it has to be a reference to
		// the table's own row; a local copy would leave them pointing at a dead object. The rows
		// must also stay in place for as long as the items exist.
		CUserEventRow& event = CUserEventTable::GetRow(row);
		const wxString prefix = wxString(wxT("/UserEvents/")) + event.key;
		const int base = UserEventBaseId(row);
		AddItem(new Cfg_Bool(prefix + wxT("/CoreEnabled"), &event.coreEnabled, false), base - 1);
		AddItem(new Cfg_Str(prefix + wxT("/CoreCommand"), &event.coreCommand, wxString()), base);
		AddItem(new Cfg_Bool(prefix + wxT("/GUIEnabled"), &event.guiEnabled, false), base + 1);
		AddItem(new Cfg_Str(prefix + wxT("/GUICommand"), &event.guiCommand, wxString()), base + 2);
	}
}

// Fills the settings from cfg, or from the global configuration object when cfg is null. The order
// matters: old command entries become defaults before the items load, while corrections and
// derived values come after, because loading would overwrite them. It also deletes the old entries
// it has handled, so it changes the configuration it reads.
void CPreferenceStore::LoadAllItems(wxConfigBase* cfg)
{
	if (cfg == nullptr) {
		// The false asks for the existing global object without creating one. If there is none,
		// the method leaves at once and the settings keep their present values, with no
		// corrections and no proxy set up.
		cfg = wxConfigBase::Get(false);
		if (cfg == nullptr) {
			return;
		}
	}

	// Old keys of the command run when a download completed.
	const int completedBase = UserEventBaseId(CUserEventTable::DownloadCompleted);
	// The old switch and command are handed to the matching user-event items as defaults and not
	// written to the variables, since the load loop below sets those. This has to be done before
	// that loop for the defaults to count in this load.
	const wxString oldExec(wxT("/Pexil/ExecOnCompletion"));
	if (cfg->HasEntry(oldExec)) {
		// Both lookups give null if the table has not been built. The old entry is deleted even
		// then, so its value is lost if this runs before BuildItemTable.
		if (Cfg_Bool* item = ItemAt<Cfg_Bool>(completedBase - 1)) {
			item->SetDefault(CfgText::ReadNumericBool(cfg, oldExec, false));
		}
		DeleteOldEntry(cfg, oldExec);
	}
	const wxString oldCommand(wxT("/Pexil/ExecOnCompletionCommand"));
	if (cfg->HasEntry(oldCommand)) {
		if (Cfg_Str* item = ItemAt<Cfg_Str>(completedBase)) {
			item->SetDefault(cfg->Read(oldCommand, wxString()));
		}
		DeleteOldEntry(cfg, oldCommand);
	}

	// No null test is needed, because AddItem is the only code that inserts into the map and it
	// always fills the slot it creates.
	for (const auto& entry : s_controlMap) {
		entry.second->LoadFromConfig(cfg);
	}
	for (Cfg_Base* item : s_widgetless) {
		item->LoadFromConfig(cfg);
	}

	const wxString oldUdp(wxT("/Pexil/UDPDisable"));
	if (cfg->HasEntry(oldUdp)) {
		UDPEnable = true;
		DeleteOldEntry(cfg, oldUdp);
	}
	// Handled after the items have loaded, since loading sets Skin and would bring back a name
	// cleared earlier. The clearing affects only the variable; the stored skin name changes at the
	// next save.
	const wxString oldSkinSwitch(wxT("/SkinGUIOptions/UseSkinFiles"));
	if (cfg->HasEntry(oldSkinSwitch)) {
		// Only a clear "off" drops the skin.
		if (!CfgText::ReadNumericBool(cfg, oldSkinSwitch, true)) {
			Skin.clear();
		}
		DeleteOldEntry(cfg, oldSkinSwitch);
	}

	// The log categories are not items in the registry, so they are read by hand here and written
	// by hand in SaveAllItems. A category with no entry is switched off.
	for (int category = 0; category < CLogger::CategoryCount; ++category) {
		theLogger.SetCategoryEnabled(category, CfgText::ReadNumericBool(cfg, DebugCategoryKey(category), false));
	}

	// Runs on the loaded values, since the file may hold a pair of limits that the ratio rule does
	// not allow.
	CheckUlDlRatio();

	// In a uint8_t only 255 can exceed the limit. It is replaced by a random number from 0 to 253:
	// a draw of 200 stays 200, and a draw of 255 becomes 1.
	if (CryptoPaddingLenght > 254) {
		CryptoPaddingLenght = RandomUInt8() % 254;
	}
	// Keeps the value at 1 or more, whatever the file says.
	if (SlotAllocation == 0) {
		SlotAllocation = 1;
	}

	// The proxy has no entries of its own; it is rebuilt from I2PServerIP and I2PProxyPort, which
	// must be loaded by now. A later change to either of these does not reach Proxy until this
	// method runs again or the caller updates it.
	Proxy.enabled = true;
	Proxy.type = 2;
	Proxy.host = I2PServerIP;
	Proxy.port = I2PProxyPort;
	Proxy.authentication = false;
	Proxy.user.clear();
	Proxy.password.clear();
}

// The counterpart of LoadAllItems, with the same fallback to the global object and the same quiet
// return when there is none. It writes the present values of all items and the log switches, but
// does not call Flush, so when they reach the disk is up to the caller or the configuration
// object.
void CPreferenceStore::SaveAllItems(wxConfigBase* cfg)
{
	if (cfg == nullptr) {
		cfg = wxConfigBase::Get(false);
		if (cfg == nullptr) {
			return;
		}
	}
	for (const auto& entry : s_controlMap) {
		entry.second->SaveToConfig(cfg);
	}
	for (Cfg_Base* item : s_widgetless) {
		item->SaveToConfig(cfg);
	}
	for (int category = 0; category < CLogger::CategoryCount; ++category) {
		CfgText::WriteBool(cfg, DebugCategoryKey(category), theLogger.IsCategoryEnabled(category));
	}
}

// Frees each item and then empties both containers, so a second call does nothing. Pointers
// obtained earlier from FindItem, GetLanguageItem or the two containers are invalid afterwards,
// and anything that holds them must let go first.
void CPreferenceStore::DeleteItemTable()
{
	for (auto& entry : s_controlMap) {
		delete entry.second;
	}
	s_controlMap.clear();
	for (Cfg_Base* item : s_widgetless) {
		delete item;
	}
	s_widgetless.clear();
	// The language item was freed with the map, so the extra pointer is reset to keep
	// GetLanguageItem from returning a dead object.
	s_langItem = nullptr;
}

// Ties the download limit to a low upload limit. Uploads of 1 to 3 allow three times as much
// download, and 4 to 9 allow four times: 3 gives a cap of 9, 4 gives 16 and 9 gives 36. From 10
// upwards, or with an upload of 0, the download limit is left alone.
void CPreferenceStore::CheckUlDlRatio()
{
	// 65535 is turned into 0, the value that stands for no limit in the rest of this method. This
	// must come first, or 65535 would be taken for an ordinary large number.
	if (MaxUpload == 65535) {
		MaxUpload = 0;
	}
	if (MaxDownload == 65535) {
		MaxDownload = 0;
	}
	if (MaxUpload == 0) {
		return;
	}
	uint16_t factor;
	if (MaxUpload < 4) {
		factor = 3;
	} else if (MaxUpload < 10) {
		factor = 4;
	} else {
		return;
	}
	// The product is at most 36, so the cast back from int loses nothing.
	const uint16_t cap = static_cast<uint16_t>(factor * MaxUpload);
	// A download limit of 0 means unlimited, so it has to be capped although it is smaller than
	// the cap. A limit already at or below the cap is kept.
	if (MaxDownload == 0 || MaxDownload > cap) {
		MaxDownload = cap;
	}
}

// The map itself is read-only to callers, but the items it points to are not const and can be
// changed through it. The registry keeps ownership, and the contents are replaced whenever the
// table is rebuilt.
const CPreferenceStore::CfgControlMap& CPreferenceStore::GetControlMap()
{
	return s_controlMap;
}

const CPreferenceStore::CfgItemList& CPreferenceStore::GetWidgetlessItems()
{
	return s_widgetless;
}

// Null before the table is built and after it has been deleted. The caller must not delete the
// result.
Cfg_Lang_Base* CPreferenceStore::GetLanguageItem()
{
	return s_langItem;
}

// Compares keys one by one, first in the map and then in the list, so the cost grows with the
// number of items. The result is null if no key matches, and otherwise stays owned by the
// registry.
Cfg_Base* CPreferenceStore::FindItem(const wxString& key)
{
	// An item whose own key is empty can't be found this way, because the search is refused before
	// any comparison.
	if (key.empty()) {
		return nullptr;
	}
	for (const auto& entry : s_controlMap) {
		if (entry.second->GetKey() == key) {
			return entry.second;
		}
	}
	for (Cfg_Base* item : s_widgetless) {
		if (item->GetKey() == key) {
			return item;
		}
	}
	return nullptr;
}

// Opens the file as a wxFileConfig and, on Unix, keeps it private to its owner, since entries such
// as ECPassword and tcpPrivKey are stored in it. The caller owns the returned object. It is not
// installed as the global configuration, so it must be passed to LoadAllItems or set by the
// caller.
wxFileConfig* CPreferenceStore::OpenConfigFile(const CFilePath& file)
{
	wxFileName name(file.GetFileSystemName());
	// Without the flag for relative paths, wxFileConfig places a relative name below its own
	// default folder. An absolute path makes the permission change and the parser refer to the
	// same file.
	name.MakeAbsolute();
	const wxString path = name.GetFullPath();
#ifdef __UNIX__
	// Covers a file left by earlier runs, whose mode the umask set further down would not change
	// until it is rewritten. A missing file is skipped, and a failure is only logged, so the
	// settings can still be read.
	if (CFilePath::FileExists(path) && ::chmod(path.fn_str(), S_IRUSR | S_IWUSR) != 0) {
		// Fetched straight after the failed call, before the translation and formatting below can
		// disturb the system's last error.
		const wxString error = GetSystemErrorText();
		AddLogLineC((CTextFormatter(_("Could not make %s private to its owner: %s")) % path % error).GetString());
	}
#endif
	wxFileConfig* cfg;
	{
		// The toolkit's parser asserts on some malformed lines (an entry
		// without a name); a damaged file must not stop the start-up with
		// an assertion report, so asserts are off while it is read.
		const wxAssertHandler_t savedHandler = wxSetAssertHandler(nullptr);
		cfg = new wxFileConfig(wxEmptyString, wxEmptyString, path, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
		// The assert handler is global to the program, so the saved one has to be put back as soon
		// as parsing is over; otherwise asserts would stay silent everywhere.
		wxSetAssertHandler(savedHandler);
	}
#ifdef __UNIX__
	// Files the object writes (the configuration and its temporary copy)
	// are created readable by the owner only.
	cfg->SetUmask(0077);
#endif
	// wxWidgets would otherwise replace text such as $HOME while reading a value. Switched off,
	// commands and other strings come back exactly as they were stored.
	cfg->SetExpandEnvVars(false);
	return cfg;
}
