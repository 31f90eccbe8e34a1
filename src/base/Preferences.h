#pragma once

// Every persistent setting is a process-wide static value of CPreferenceStore,
// named after the last component of its configuration key ("/Pexil/MaxUpload"
// is CPreferenceStore::MaxUpload), read directly on the main thread without a
// lock. The preference table binds each one to its key and default (typed
// items, base/PreferenceItems.h) and loads and saves them in "tolvo.conf".
// Until the table is loaded the statics hold the constant defaults.

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/Helpers.h"
#include "base/ProxySettings.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <vector>

class wxConfigBase;
class wxFileConfig;
class Cfg_Base;
class Cfg_Lang_Base;

class CPreferenceStore {
public:
	// Items with a preferences-dialog control, by control id (ascending).
	typedef std::map<int, Cfg_Base*> CfgControlMap;
	// Items without a control, in creation order.
	typedef std::vector<Cfg_Base*> CfgItemList;

	// ---- the preference table

	// Creates every item (deleting a table built before). configDir is the
	// configuration folder, ending with a separator; the default folders
	// are made from it.
	static void BuildItemTable(const wxString& configDir);
	// Migrates old keys, loads every item and the debug-category switches,
	// then applies the fix-ups (ratio rule, padding length, slot allocation,
	// proxy record). Null: the installed configuration object; nothing
	// happens when none is installed. Bad entries take the defaults.
	static void LoadAllItems(wxConfigBase* cfg);
	// Writes every item (control map ascending, then the widgetless list)
	// and the debug-category switches. Null as for LoadAllItems. The caller
	// flushes.
	static void SaveAllItems(wxConfigBase* cfg);
	static void DeleteItemTable();
	// The upload/download ratio rule on MaxUpload and MaxDownload (kB/s,
	// 0 unlimited): 65535 means 0; an upload limit of 1 to 3 caps the
	// download at 3 times it, 4 to 9 at 4 times it (also an unlimited one).
	static void CheckUlDlRatio();

	static const CfgControlMap& GetControlMap();
	static const CfgItemList& GetWidgetlessItems();
	// The language item, through which the dialog reports language choice
	// selections; null while no table is built.
	static Cfg_Lang_Base* GetLanguageItem();
	// The item of a key; null when none has it.
	static Cfg_Base* FindItem(const wxString& key);

	// The default of "/Pexil/MaxConnections" for the system's connection
	// limit (-1 or any negative value: no limit).
	static uint16_t GetDefaultMaxConnections(int systemLimit);

	// Opens the configuration file ("tolvo.conf") for start-up to install.
	// The file holds the node's private keys and password digests, so it
	// and every file written through the object are readable by the owner
	// only (an existing file is restricted at once). Values are read
	// literally (no environment variables expanded). The caller owns it.
	static wxFileConfig* OpenConfigFile(const CFilePath& file);

	// ---- settings of the table

	// "/Pexil/"
	static wxString Nick; // "/Pexil/Nick"
	static uint8_t QueueSizePref; // "/Pexil/QueueSizePref"
	static bool VerboseDebug; // "/Pexil/VerboseDebug"
	static uint16_t MaxUpload; // "/Pexil/MaxUpload"
	static uint16_t MaxDownload; // "/Pexil/MaxDownload"
	static uint16_t SlotAllocation; // "/Pexil/SlotAllocation"
	static bool Autoconnect; // "/Pexil/Autoconnect"
	static uint16_t MaxSourcesPerFile; // "/Pexil/MaxSourcesPerFile"
	static uint16_t MaxConnections; // "/Pexil/MaxConnections": default from the system connection limit
	static uint16_t MaxConnectionsPerFiveSeconds; // "/Pexil/MaxConnectionsPerFiveSeconds"
	static bool RemoveDeadServer; // "/Pexil/RemoveDeadServer"
	static uint16_t DeadServerRetry; // "/Pexil/DeadServerRetry"
	static uint32_t ServerKeepAliveTimeout; // "/Pexil/ServerKeepAliveTimeout"
	static bool Reconnect; // "/Pexil/Reconnect"
	static bool Scoresystem; // "/Pexil/Scoresystem"
	static bool Serverlist; // "/Pexil/Serverlist"
	static bool AddServerListFromServer; // "/Pexil/AddServerListFromServer"
	static bool AddServerListFromClient; // "/Pexil/AddServerListFromClient"
	static bool SafeServerConnect; // "/Pexil/SafeServerConnect"
	static bool AutoConnectStaticOnly; // "/Pexil/AutoConnectStaticOnly"
	static bool UPnPEnabled; // "/Pexil/UPnPEnabled"
	static uint16_t UPnPTCPPort; // "/Pexil/UPnPTCPPort"
	static bool SmartIdCheck; // "/Pexil/SmartIdCheck"
	static bool ConnectToKad; // "/Pexil/ConnectToKad"
	static bool ConnectToED2K; // "/Pexil/ConnectToED2K"
	static CFilePath TempDir; // "/Pexil/TempDir"
	static CFilePath IncomingDir; // "/Pexil/IncomingDir"
	static bool ICH; // "/Pexil/ICH"
	static bool AICHTrust; // "/Pexil/AICHTrust"
	static bool CheckDiskspace; // "/Pexil/CheckDiskspace"
	static uint32_t MinFreeDiskSpace; // "/Pexil/MinFreeDiskSpace"
	static bool AddNewFilesPaused; // "/Pexil/AddNewFilesPaused"
	static bool PreviewPrio; // "/Pexil/PreviewPrio"
	static bool ManualHighPrio; // "/Pexil/ManualHighPrio"
	static bool StartNextFile; // "/Pexil/StartNextFile"
	static bool StartNextFileSameCat; // "/Pexil/StartNextFileSameCat"
	static bool StartNextFileAlpha; // "/Pexil/StartNextFileAlpha"
	static uint8_t FileBufferSizePref; // "/Pexil/FileBufferSizePref"
	static bool DAPPref; // "/Pexil/DAPPref"
	static bool UAPPref; // "/Pexil/UAPPref"
	static bool AllocateFullFile; // "/Pexil/AllocateFullFile"
	static CFilePath OSDirectory; // "/Pexil/OSDirectory"
	static bool OnlineSignature; // "/Pexil/OnlineSignature"
	static uint16_t OnlineSignatureUpdate; // "/Pexil/OnlineSignatureUpdate"
	static bool EnableTrayIcon; // "/Pexil/EnableTrayIcon"
	static bool MinToTray; // "/Pexil/MinToTray"
	static bool ConfirmExit; // "/Pexil/ConfirmExit"
	static bool StartupMinimized; // "/Pexil/StartupMinimized"
	static uint8_t Depth3D; // "/Pexil/3DDepth" (a name cannot begin with a digit)
	static uint8_t ToolTipDelay; // "/Pexil/ToolTipDelay"
	static bool ShowOverhead; // "/Pexil/ShowOverhead"
	static bool ShowInfoOnCatTabs; // "/Pexil/ShowInfoOnCatTabs"
	static bool VerticalToolbar; // "/Pexil/VerticalToolbar"
	static wxString VideoPlayer; // "/Pexil/VideoPlayer"
	static uint16_t StatGraphsInterval; // "/Pexil/StatGraphsInterval"
	static uint16_t statsInterval; // "/Pexil/statsInterval"
	static uint32_t DownloadCapacity; // "/Pexil/DownloadCapacity"
	static uint32_t UploadCapacity; // "/Pexil/UploadCapacity"
	static uint8_t StatsAverageMinutes; // "/Pexil/StatsAverageMinutes"
	static uint8_t VariousStatisticsMaxValue; // "/Pexil/VariousStatisticsMaxValue"
	static uint8_t SeeShare; // "/Pexil/SeeShare"
	static bool ParanoidFiltering; // "/Pexil/ParanoidFiltering"
	static bool IPFilterAutoLoad; // "/Pexil/IPFilterAutoLoad"
	static wxString IPFilterURL; // "/Pexil/IPFilterURL"
	static uint8_t FilterLevel; // "/Pexil/FilterLevel"
	static bool FilterMessages; // "/Pexil/FilterMessages"
	static bool FilterAllMessages; // "/Pexil/FilterAllMessages"
	static bool MessagesFromFriendsOnly; // "/Pexil/MessagesFromFriendsOnly"
	static bool MessageFromValidSourcesOnly; // "/Pexil/MessageFromValidSourcesOnly"
	static bool FilterWordMessages; // "/Pexil/FilterWordMessages"
	static wxString MessageFilter; // "/Pexil/MessageFilter"
	static bool ShowMessagesInLog; // "/Pexil/ShowMessagesInLog"
	static bool AdvancedSpamFilter; // "/Pexil/AdvancedSpamFilter"
	static bool MessageUseCaptchas; // "/Pexil/MessageUseCaptchas"
	static bool FilterComments; // "/Pexil/FilterComments"
	static wxString CommentFilter; // "/Pexil/CommentFilter"
	static bool ShareHiddenFiles; // "/Pexil/ShareHiddenFiles"
	static bool AutoSortDownloads; // "/Pexil/AutoSortDownloads"
	static bool NewVersionCheck; // "/Pexil/NewVersionCheck"
	static wxString Language; // "/Pexil/Language"
	static uint8_t SplitterbarPosition; // "/Pexil/SplitterbarPosition"
	static wxString YourHostname; // "/Pexil/YourHostname"
	static wxString DateTimeFormat; // "/Pexil/DateTimeFormat"
	static AllCategoryFilter AllcatType; // "/Pexil/AllcatType"
	static bool ShowAllNotCats; // "/Pexil/ShowAllNotCats"
	static uint8_t SmartIdState; // "/Pexil/SmartIdState"
	static bool DropSlowSources; // "/Pexil/DropSlowSources"
	static wxString Ed2kServersUrl; // "/Pexil/Ed2kServersUrl"
	static uint8_t ShowRatesOnTitle; // "/Pexil/ShowRatesOnTitle"
	static wxString StatsServerName; // "/Pexil/StatsServerName"
	static wxString StatsServerURL; // "/Pexil/StatsServerURL": a file hash is appended; empty by default
	static wxString FileHashSearchURL; // "/Pexil/FileHashSearchURL": "FILENAME" stands for the searched text

	// "/Browser/"
	static bool OpenPageInTab; // "/Browser/OpenPageInTab"
	static wxString CustomBrowserString; // "/Browser/CustomBrowserString"

	// "/Kad/"
	static uint32_t KeepKadContacts; // "/Kad/KeepKadContacts"
	static bool WriteMyselfToNodesDat; // "/Kad/WriteMyselfToNodesDat"

	// "/i2p/"
	static bool I2PServerUseDynIP; // "/i2p/I2PServerUseDynIP"
	static wxString I2PServerDynIP; // "/i2p/I2PServerDynIP"
	static uint16_t I2PServerI2PTcpPort; // "/i2p/I2PServerI2PTcpPort"
	static uint16_t I2PServerI2PUdpPort; // "/i2p/I2PServerI2PUdpPort"
	static uint16_t I2PSamTcpPort; // "/i2p/I2PSamTcpPort"
	static wxString I2PServerIP; // "/i2p/I2PServerIP"
	static uint16_t I2PProxyPort; // "/i2p/I2PProxyPort"
	static bool I2PServerInternal; // "/i2p/I2PServerInternal"
	static uint8_t I2PInboundHops; // "/i2p/I2PInboundHops"
	static uint8_t I2POutboundHops; // "/i2p/I2POutboundHops"
	static uint8_t I2PNbUDPTunnes; // "/i2p/I2PNbUDPTunnes"
	static uint8_t I2PNbTCPTunnes; // "/i2p/I2PNbTCPTunnes"
	static uint16_t I2PSessionCreateTimeout; // "/i2p/I2PSessionCreateTimeout": seconds a router may take to create a session
	static uint16_t I2PPROP_INBOUND_BANDWIDTH; // "/i2p/I2PPROP_INBOUND_BANDWIDTH"
	static uint16_t I2PPROP_OUTBOUND_BANDWIDTH; // "/i2p/I2PPROP_OUTBOUND_BANDWIDTH"
	static uint16_t I2PPROP_INBOUND_BURST_BANDWIDTH; // "/i2p/I2PPROP_INBOUND_BURST_BANDWIDTH"
	static uint16_t I2PPROP_OUTBOUND_BURST_BANDWIDTH; // "/i2p/I2PPROP_OUTBOUND_BURST_BANDWIDTH"
	static uint8_t I2PBandwidthSharePercentage; // "/i2p/I2PBandwidthSharePercentage"
	static wxString I2PClientName; // "/i2p/I2PClientName"
	static wxString tcpPrivKey; // "/i2p/tcpPrivKey": the private key of the destination, a secret: never shown or logged
	static wxString udpPrivKey; // "/i2p/udpPrivKey": the private key of the destination, a secret: never shown or logged
	static wxString serverUdpPrivKey; // "/i2p/serverUdpPrivKey": the private key of the eD2k servers' datagram session, a secret: never shown or logged

	// "/ExternalConnect/"
	static bool UseSrcSeeds; // "/ExternalConnect/UseSrcSeeds"
	static bool AcceptExternalConnections; // "/ExternalConnect/AcceptExternalConnections"
	static wxString ECAddress; // "/ExternalConnect/ECAddress": empty means 127.0.0.1 (loopback), never every interface
	static uint32_t ECPort; // "/ExternalConnect/ECPort"
	static wxString ECPassword; // "/ExternalConnect/ECPassword": MD5 digest, never logged
	static bool UPnPECEnabled; // "/ExternalConnect/UPnPECEnabled"
	static bool ShowProgressBar; // "/ExternalConnect/ShowProgressBar"
	static bool ShowPercent; // "/ExternalConnect/ShowPercent"
	static bool UseSecIdent; // "/ExternalConnect/UseSecIdent"
	static bool IpFilterClients; // "/ExternalConnect/IpFilterClients"
	static bool IpFilterServers; // "/ExternalConnect/IpFilterServers"
	static bool TransmitOnlyUploadingClients; // "/ExternalConnect/TransmitOnlyUploadingClients"

	// "/WebServer/"
	static bool WebServerEnabled; // "/WebServer/Enabled"
	static wxString WebServerPassword; // "/WebServer/Password": MD5 digest, never logged
	static wxString WebServerPasswordLow; // "/WebServer/PasswordLow": MD5 digest, never logged
	static uint16_t WebServerPort; // "/WebServer/Port"
	static uint16_t WebUPnPTCPPort; // "/WebServer/WebUPnPTCPPort"
	static bool UPnPWebServerEnabled; // "/WebServer/UPnPWebServerEnabled"
	static bool UseGzip; // "/WebServer/UseGzip"
	static bool UseLowRightsUser; // "/WebServer/UseLowRightsUser"
	static uint32_t PageRefreshTime; // "/WebServer/PageRefreshTime"
	static wxString WebServerTemplate; // "/WebServer/Template"
	static wxString WebServerPath; // "/WebServer/Path"

	// "/GUI/"
	static bool HideOnClose; // "/GUI/HideOnClose"

	// "/Ostrel_Preferences/"
	static bool FastED2KLinksHandler; // "/Ostrel_Preferences/FastED2KLinksHandler"

	// "/SkinGUIOptions/"
	static wxString Skin; // "/SkinGUIOptions/Skin"

	// "/Statistics/"
	static uint32_t MaxClientVersions; // "/Statistics/MaxClientVersions"

	// "/Obfuscation/"
	static bool IsClientCryptLayerSupported; // "/Obfuscation/IsClientCryptLayerSupported"
	static bool IsCryptLayerRequested; // "/Obfuscation/IsCryptLayerRequested"
	static bool IsClientCryptLayerRequired; // "/Obfuscation/IsClientCryptLayerRequired"
	static uint8_t CryptoPaddingLenght; // "/Obfuscation/CryptoPaddingLenght"
	static uint32_t CryptoKadUDPKey; // "/Obfuscation/CryptoKadUDPKey": secret of the Kademlia UDP verify keys; random default

	// "/PowerManagement/"
	static bool PreventSleepWhileDownloading; // "/PowerManagement/PreventSleepWhileDownloading"

	// "/Tolvo/"
	static wxString KadNodesUrl; // "/Tolvo/KadNodesUrl"

	// Statistics colours "/Pexil/StatColor0" to "/Pexil/StatColor14", packed
	// red + 256 * green + 65536 * blue; the GUI makes its colours from them.
	static uint32_t StatColor0;
	static uint32_t StatColor1;
	static uint32_t StatColor2;
	static uint32_t StatColor3;
	static uint32_t StatColor4;
	static uint32_t StatColor5;
	static uint32_t StatColor6;
	static uint32_t StatColor7;
	static uint32_t StatColor8;
	static uint32_t StatColor9;
	static uint32_t StatColor10;
	static uint32_t StatColor11;
	static uint32_t StatColor12;
	static uint32_t StatColor13;
	static uint32_t StatColor14;
	static const int StatColorCount = 15;
	// StatColor0 to StatColor14 by index; null for an index out of range.
	static uint32_t* GetStatColor(int index);

	// ---- settings that are not items (the user-event switches and commands
	// are the rows of CUserEventTable, base/UserEvents.h; the debug-category
	// switches are the logger's)

	// The node's user hash, kept in preferences.dat.
	static CMD4Digest UserHash;
	// Always true; never stored.
	static bool UDPEnable;
	// The I2CP port of an external router, set by External Connections only;
	// 0 until then. Never stored.
	static uint16_t I2CPPort;
	// The router's HTTP proxy, filled by LoadAllItems.
	static CProxySettings Proxy;

	// ---- instance: shared folders, addresses, categories (PreferenceStore.cpp)
	// One instance, made by start-up once the table is loaded; it keeps the
	// shared folders (shareddir.dat), the server-list addresses
	// (addresses.dat), the user hash (preferences.dat) and the download
	// categories (the "/Cat#%i" groups of the configuration).

	// Option lists for the I2P router and the SAM bridge sessions: key and
	// value pairs in the order they are to be sent.
	typedef std::vector<std::pair<wxString, wxString>> OptionMap;

	// What the store asks of the lists that start-up builds after it. The
	// application installs an implementation; until then nothing is called.
	class ListHooks {
	public:
		virtual ~ListHooks() = default;
		// The shared-file list rescans the shared folders
		// (CSharedFileList::Reload).
		virtual void ReloadSharedFiles() = 0;
		// The client list drops connected clients the IP filter blocks
		// (CClientList::FilterClientsByIP).
		virtual void FilterClientsByIP() = 0;
		// The server list removes blocked servers (CServerList::FilterServers).
		virtual void FilterServers() = 0;
	};

	// Reads preferences.dat (making and saving a new user hash when there is
	// none), the categories, shareddir.dat and addresses.dat. configDir is
	// the configuration folder, ending with a separator. config is the
	// configuration object to use (not owned); null means the toolkit's
	// current one, looked up at each use.
	CPreferenceStore(const wxString& configDir, wxConfigBase* config = nullptr);
	// Deletes every category.
	~CPreferenceStore();
	CPreferenceStore(const CPreferenceStore&) = delete;
	CPreferenceStore& operator=(const CPreferenceStore&) = delete;

	// Writes preferences.dat (readable by the owner only), the configuration
	// and shareddir.dat. The two side files are written whole under a
	// temporary name that replaces the file only when complete, so a failed
	// or interrupted save leaves the previous file. Failures are logged;
	// false when any of the three could not be written.
	bool Save();
	// Empties the shared folders and reads shareddir.dat again; folders that
	// no longer exist are dropped (and logged).
	void ReloadSharedDirs();
	const std::vector<CFilePath>& GetSharedDirs() const;
	void SetSharedDirs(const std::vector<CFilePath>& dirs);
	// The lines of addresses.dat.
	const std::vector<wxString>& GetAddresses() const;

	// Appends category 0 and the stored categories.
	void LoadCategories();
	// Writes the categories, deletes the groups of categories that no longer
	// exist and flushes the configuration.
	void SaveCategories();
	// Takes ownership; returns the new index.
	size_t AddCategory(struct DownloadCategory* category);
	// Deletes the category and shifts the later ones down; an index out of
	// range is ignored. Does not save.
	void RemoveCategory(size_t index);
	// Appends a category (folder first IncomingDir), then UpdateCategory on
	// it; category receives the new category (owned by the store).
	bool CreateCategory(DownloadCategory*& category, const wxString& title, const CFilePath& incoming,
		const wxString& comment, uint32_t colour, uint8_t priority);
	// Replaces title, comment, colour and priority and saves the categories;
	// the folder is taken only when it exists or can be created. Returns
	// whether the folder was usable; false for an index out of range, which
	// changes nothing.
	bool UpdateCategory(size_t index, const CFilePath& incoming, const wxString& title,
		const wxString& comment, uint32_t colour, uint8_t priority);
	// The number of categories, category 0 included.
	size_t GetCatCount() const;
	// Null for an index out of range.
	DownloadCategory* GetCategory(size_t index) const;

	// Not owned; null removes them.
	void SetListHooks(ListHooks* hooks);

	// ---- services
	// "127.0.0.1" for the internal router, else I2PServerIP.
	static wxString GetI2PServerAddress();
	// 7654 for the internal router, else I2CPPort.
	static uint16_t GetI2CPPort();
	static wxString GetCustomBrowser();
	// Store the switch; turning it on filters the connected clients (or the
	// servers) at once. The value already stored does nothing.
	void SetIPFilterClients(bool filter);
	void SetIPFilterServers(bool filter);
	// The chat and file-comment word filters.
	static bool IsMessageFiltered(const wxString& message);
	static bool IsCommentFiltered(const wxString& comment);
	// "/HTTPDownload/URL_%d": the last address of each kind of web download.
	wxString GetLastHTTPDownloadURL(uint8_t index) const;
	// Not flushed.
	void SetLastHTTPDownloadURL(uint8_t index, const wxString& url);
	// Each empties the list and fills it.
	static OptionMap& GetI2PRouterProperties(OptionMap& options);
	static OptionMap& GetTcpTunnelOptions(OptionMap& options);
	static OptionMap& GetUdpTunnelOptions(OptionMap& options);

private:
	wxConfigBase* GetConfig() const;
	CFilePath GetConfigFile(const wxString& name) const;
	static size_t HighestCategoryGroup(wxConfigBase* config);
	static void FillTunnelOptions(OptionMap& options, const wxString& nicknameSuffix, uint8_t tunnels);
	void ReloadSharedFiles();

	wxString m_configDir;
	wxConfigBase* m_config;
	std::vector<CFilePath> m_sharedDirs;
	std::vector<wxString> m_addresses;
	// Owned; index 0 always exists once loaded.
	std::vector<DownloadCategory*> m_categories;
	ListHooks* m_hooks = nullptr;

public:
	// ---- end instance
};
