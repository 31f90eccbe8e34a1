#pragma once

// CStatisticsCore: the program's statistics. It owns the statistics tree and
// its named nodes (StatNodes), the transfer-rate counters, the all-time byte
// totals kept in "statistics.dat" and the one-second history behind the
// graphs.
//
// Counting is spread over the whole program: every subsystem writes into the
// named nodes directly (a counter's value, a packet node's counts, a timer's
// start) or calls the counting operations here. The core tick drives the
// rate calculation every 100 ms, the history every second and the save every
// 60 seconds. There is one statistics core at a time; its nodes and totals
// are program-wide and are used on the main thread, except the rate
// counters, which any thread may count into and read.

#include "app/PreciseRateCounter.h"
#include "app/StatHistory.h"
#include "app/StatTree.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class wxConfigBase;

// What the server list reports for the tree.
struct ServerStatistics {
	uint32_t failed = 0;         // servers with failures
	uint64_t workingUsers = 0;   // users on servers without failures
	uint64_t workingFiles = 0;
	uint64_t totalUsers = 0;     // users on all servers
	uint64_t totalFiles = 0;
	double occupation = 0.0;     // percent of the servers' user limits
};

// Values of other subsystems that the tree shows when it is refreshed. Each
// subsystem installs its own when it exists; a missing one reads as 0.
struct StatisticsSources {
	// The application's network-ready flag.
	std::function<bool()> isNetworkReady;
	// The listen socket's average number of connections.
	std::function<double()> averageConnections;
	// The server list's statistics.
	std::function<void(ServerStatistics&)> serverStatistics;
};

class CStatisticsCore {
public:
	// The named nodes of the tree (and the few counters beside it) that the
	// other subsystems count into. Null while no statistics core exists.
	struct StatNodeSet {
		CStatTreeItemBase* Root = nullptr;
		CStatTreeItemTimer* Uptime = nullptr;

		// Transfer: uploads
		CStatTreeItemUlDlCounter* SessionUploaded = nullptr;
		CStatTreeItemPacketTotals* UpOverheadTotal = nullptr;
		CStatTreeItemPackets* UpOverheadFileRequest = nullptr;
		CStatTreeItemPackets* UpOverheadSourceExchange = nullptr;
		CStatTreeItemPackets* UpOverheadServer = nullptr;
		CStatTreeItemPackets* UpOverheadKad = nullptr;
		CStatTreeItemCounter64* UpCryptOverhead = nullptr;
		CStatTreeItemCounter32* ActiveUploads = nullptr;
		CStatTreeItemCounter32* WaitingUploads = nullptr;
		CStatTreeItemCounter64* SuccessfulUploads = nullptr;
		CStatTreeItemCounter64* FailedUploads = nullptr;

		// Transfer: downloads
		CStatTreeItemUlDlCounter* SessionDownloaded = nullptr;
		CStatTreeItemPacketTotals* DownOverheadTotal = nullptr;
		CStatTreeItemPackets* DownOverheadFileRequest = nullptr;
		CStatTreeItemPackets* DownOverheadSourceExchange = nullptr;
		CStatTreeItemPackets* DownOverheadServer = nullptr;
		CStatTreeItemPackets* DownOverheadKad = nullptr;
		CStatTreeItemCounter64* DownCryptOverhead = nullptr;
		CStatTreeItemCounter32* FoundSources = nullptr;
		CStatTreeItemCounter32* ActiveDownloads = nullptr;

		// Connection
		CStatTreeItemRateCounter* MaxDownloadRate = nullptr;
		CStatTreeItemRateCounter* MaxUploadRate = nullptr;
		CStatTreeItemReconnects* Reconnects = nullptr;
		CStatTreeItemTimer* FirstTransferTimer = nullptr;
		CStatTreeItemTimer* ServerConnectTimer = nullptr;
		CStatTreeItemCounterMax* ActiveConnections = nullptr;
		CStatTreeItemMaxConnLimitReached* MaxConnLimitReached = nullptr;
		CStatTreeItemSimple* AverageConnections = nullptr;

		// Clients
		CStatTreeItemHiddenCounter* Clients = nullptr;
		CStatTreeItemCounter64* UnknownClients = nullptr;
		CStatTreeItemCounter32* FilteredClients = nullptr;
		CStatTreeItemCounter32* BannedClients = nullptr;

		// Servers
		CStatTreeItemSimple* WorkingServers = nullptr;
		CStatTreeItemSimple* FailedServers = nullptr;
		CStatTreeItemCounter32* TotalServers = nullptr;
		CStatTreeItemCounter32* DeletedServers = nullptr;
		CStatTreeItemCounter32* FilteredServers = nullptr;
		CStatTreeItemSimple* WorkingServerUsers = nullptr;
		CStatTreeItemSimple* WorkingServerFiles = nullptr;
		CStatTreeItemSimple* TotalUsers = nullptr;
		CStatTreeItemSimple* TotalFiles = nullptr;
		CStatTreeItemSimple* ServerOccupation = nullptr;

		// Shared files
		CStatTreeItemCounter64* SharedFileCount = nullptr;
		CStatTreeItemCounter64* SharedFileSize = nullptr;

		// Outside the tree: the seconds of every successful upload session
		// (the dividend of the average upload time) and the protocol
		// overhead rates (5 s windows) of both directions.
		CStatTreeItemCounter64* UploadTime = nullptr;
		CPreciseRateCounter* UpOverheadRate = nullptr;
		CPreciseRateCounter* DownOverheadRate = nullptr;
	};

	static StatNodeSet StatNodes;
	// Where the values of other subsystems come from.
	static StatisticsSources Sources;
	// Contacts in the Kademlia routing tree, kept by the contact code and
	// sampled by the history every second.
	static uint16_t s_kadNodes;

	// Builds the tree and the history and loads "statistics.dat" from the
	// configuration folder. config is the configuration that may still hold
	// the totals of older versions; null: the toolkit's current one, if any.
	explicit CStatisticsCore(const wxString& configDir, wxConfigBase* config = nullptr);
	~CStatisticsCore();
	CStatisticsCore(const CStatisticsCore&) = delete;
	CStatisticsCore& operator=(const CStatisticsCore&) = delete;

	// Every core tick: the overhead and transfer rates.
	void CalculateRates();
	// Every second: one history sample.
	void RecordHistory();

	// Reads the totals from "statistics.dat" and migrates the keys of older
	// versions into it. The old keys are deleted only once "statistics.dat"
	// holds their totals (by this save or a later one), so a failed save
	// loses nothing.
	void Load();
	// Writes "statistics.dat" when a total changed since the last save, as
	// a safe write. A failed save keeps the totals marked changed, so the
	// next save tries again. Returns true when the file is up to date.
	bool Save();

	// A block of file data received from a client of the software.
	void AddDownloadedBytesBySoftware(uint8_t software, uint32_t bytes);
	// A block of file data sent.
	void AddUploadedBytes(uint32_t bytes);
	// The same block under its client's software.
	void AddUploadedBytesBySoftware(uint8_t software, uint32_t bytes);
	// A download gained a source of the origin.
	void CountFoundSource(uint8_t origin);
	// A client whose identity became known, and the same client forgotten.
	void CountClientSoftware(uint8_t software, uint32_t version, const wxString& versionText,
		const wxString& osText);
	void UncountClientSoftware(uint8_t software, uint32_t version, const wxString& osText);

	// Updates the nodes computed on demand; before the tree is shown or
	// exported.
	void RefreshTreeValues();

	// Graph history (see CStatHistory).
	unsigned FillGraphHistory(unsigned n, float* values0, float* values1, float* values2, int kind,
		double step, double start);
	void GetCurrentGraphValues(GraphValues& values);
	unsigned ExportHistoryForEC(unsigned n, double& lastSent, double step, std::vector<uint8_t>& buffer);

	// The span of the graphs' running averages in minutes; a copy of the
	// preference taken at construction that the GUI may change.
	uint8_t GetAverageMinutes() const { return m_history.GetAverageMinutes(); }
	void SetAverageMinutes(uint8_t minutes) { m_history.SetAverageMinutes(minutes); }
	const CStatHistory& GetHistory() const { return m_history; }

	// The all-time totals.
	static uint64_t GetTotalUploaded() { return s_totalUploaded; }
	static uint64_t GetTotalDownloaded() { return s_totalDownloaded; }
	// Whether a total changed since the last successful save.
	static bool IsDirty() { return s_dirty; }

	// The key of a client software's children: at least 256; codes that
	// stand for the same software share one.
	static uint32_t GetSoftwareKey(uint8_t software);
	// Whether the software tells its version and operating system.
	static bool HasVersionAndOsDetails(uint8_t software);
	// The key of an operating-system text: 0 for an empty one, else from
	// 256 up to below 0x80000000.
	static uint32_t GetOsKey(const wxString& osText);
	// A configuration entry as an unsigned decimal number; 0 for a text
	// that is not one (or does not fit 64 bits).
	static uint64_t ReadConfigUInt64(wxConfigBase* config, const wxString& key);

private:
	void BuildTree();
	wxString GetStatisticsFilePath() const;

	static uint64_t s_totalUploaded;
	static uint64_t s_totalDownloaded;
	static bool s_dirty;

	// Deletes the old keys whose totals are in "statistics.dat" now.
	void DropLegacyKeys();

	wxString m_configDir;
	wxConfigBase* m_config;
	// Old keys were read whose totals are not yet written.
	bool m_legacyPending = false;
	CStatHistory m_history;
	std::unique_ptr<CStatTreeItemBase> m_root;
	std::unique_ptr<CStatTreeItemCounter64> m_uploadTime;
	std::unique_ptr<CPreciseRateCounter> m_upOverheadRate;
	std::unique_ptr<CPreciseRateCounter> m_downOverheadRate;
};

// Milliseconds since the statistics' uptime timer started; 0 before.
uint64_t GetUptimeMillis();
