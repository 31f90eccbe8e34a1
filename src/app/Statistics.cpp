/*
 * Keeps the program's transfer, client, connection and server statistics as a tree of labelled
 * counters, and carries the all-time byte totals from one run to the next in statistics.dat.
 * Constructing the object builds the tree, publishes raw pointers to its nodes in the static
 * StatNodes and then loads the totals; the static counting methods work through those pointers, so
 * they need a live object. Periodic work is split in two: one method recalculates the rates and
 * another copies the counters into a history that the graph methods read. Values that come from
 * elsewhere, such as server figures, are pulled through the callbacks in Sources when the tree is
 * refreshed.
 */
#include "app/Statistics.h"

#include "base/DisplayTexts.h"
#include "base/Exceptions.h"
#include "base/File.h"
#include "base/FilePath.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Preferences.h"

#include <wx/config.h>
#include <wx/intl.h>

// These pointers do not own their nodes: the tree under m_root and a few smart pointer members do.
// The set is shared by the whole class, so it describes the tree that was built last and is
// emptied when an object is destroyed.
CStatisticsCore::StatNodeSet CStatisticsCore::StatNodes;
StatisticsSources CStatisticsCore::Sources;
uint16_t CStatisticsCore::s_kadNodes = 0;
// The two all-time totals include the current session. They are kept apart from the session
// counters in the tree because only they are written to disk.
uint64_t CStatisticsCore::s_totalUploaded = 0;
uint64_t CStatisticsCore::s_totalDownloaded = 0;
// True while the totals hold bytes that statistics.dat does not have yet. A completed write clears
// it; a failed one leaves it set, so a later Save tries again.
bool CStatisticsCore::s_dirty = false;

namespace {

const wxChar* const kStatisticsFileName = wxT("statistics.dat");
// First byte of the file. Load accepts the totals only when it matches, so a change of layout
// needs a new number here.
const uint8_t kStatisticsFileVersion = 0;
const wxChar* const kLegacyUploadedKey = wxT("/Statistics/TotalUploadedBytes");
const wxChar* const kLegacyDownloadedKey = wxT("/Statistics/TotalDownloadedBytes");

// Keys of the two fixed children of a client software node that tells its
// version and operating system.
const uint32_t kVersionNodeKey = 2;
const uint32_t kOsNodeKey = 1;

// Children created while counting are keyed from here up.
const uint32_t kDynamicKeyBase = 0x100;

// A text a peer sent us, as part of a label: the label is a format text, so
// the peer's "%" stays a plain character.
wxString EscapeForLabel(const wxString& text)
{
	// Works on a copy and doubles each percent sign: "v1%" becomes "v1%%", which formatting turns
	// back into "v1%".
	wxString escaped(text);
	escaped.Replace(wxT("%"), wxT("%%"));
	return escaped;
}

wxString ValueLabel(const wxString& name)
{
	return name + wxT(": %s");
}

wxString SoftwareLabel(uint32_t softwareKey)
{
	// The key already has the folding of GetSoftwareKey applied, so taking the base off gives the
	// code that stands for the whole group: key 0x104 asks for the text of code 4, even when the
	// client reported 0x28.
	return ValueLabel(GetClientSoftwareText(softwareKey - kDynamicKeyBase));
}

// Adds amount to the counter keyed key under parent, creating the counter
// with make() when there is none.
template <class Counter, class Make>
void CountUnder(CStatTreeItemBase* parent, uint32_t key, typename Counter::value_type amount, Make make,
	bool attachToGrandparent = false)
{
	// A caller may pass the result of a failed FindChildByKey directly; the amount is then
	// dropped.
	if (!parent) {
		return;
	}
	if (CStatTreeItemBase* child = parent->FindChildByKey(key)) {
		// If the key belongs to an item of another type, nothing is counted, and no second child
		// is created under the same key.
		if (Counter* counter = dynamic_cast<Counter*>(child)) {
			*counter += amount;
		}
		return;
	}
	// make() runs only here, and amount is not added afterwards, so the new counter must start at
	// the amount itself. The callers pass it to the constructor for that reason.
	parent->AddChild(key, make(), attachToGrandparent);
}

// One less on the counter keyed key under parent (never below 0); null when
// there is no such counter.
CStatTreeItemBase* UncountUnder(CStatTreeItemBase* parent, uint32_t key)
{
	CStatTreeItemBase* child = parent ? parent->FindChildByKey(key) : nullptr;
	// The child is returned even when it is not a 64-bit counter or already stands at 0, so the
	// caller can still go down to its children.
	if (CStatTreeItemCounter64* counter = dynamic_cast<CStatTreeItemCounter64*>(child)) {
		if (counter->GetValue() != 0) {
			--*counter;
		}
	}
	return child;
}

} // namespace

// ---- construction

CStatisticsCore::CStatisticsCore(const wxString& configDir, wxConfigBase* config)
	: m_configDir(configDir),
	  m_config(config),
	  m_history(CPreferenceStore::StatsAverageMinutes)
{
	// Both overhead counters start from the same tick as the uptime. They must exist before
	// BuildTree, which copies their pointers into StatNodes.
	const uint64_t start = GetStatisticsTicks();
	m_upOverheadRate.reset(new CPreciseRateCounter(5000, false, start));
	m_downOverheadRate.reset(new CPreciseRateCounter(5000, false, start));
	BuildTree();
	// BuildTree has to run first, since it creates the timer. A tick of 0 is replaced by 1, so the
	// start time handed over is never 0.
	StatNodes.Uptime->SetStartTime(start ? start : 1);

	// A migration whose save fails keeps the flag for the next save.
	s_dirty = false;
	Load();
}

CStatisticsCore::~CStatisticsCore()
{
	// Clears the shared pointers before the members that own the nodes are destroyed.
	// GetUptimeMillis checks for null and returns 0 from then on; the counting methods make no
	// such check.
	StatNodes = StatNodeSet();
}

void CStatisticsCore::BuildTree()
{
	// The order of creation matters here: averages, ratios, speeds and peaks take pointers to
	// other nodes in their constructors, so those nodes must already be assigned. Moving a derived
	// item above its inputs would hand it a null or stale pointer.
	StatNodeSet& n = StatNodes;

	m_root.reset(new CStatTreeItemBase(wxTRANSLATE("Statistics")));
	CStatTreeItemBase* root = m_root.get();
	n.Root = root;

	n.Uptime = root->AddChild(0, new CStatTreeItemTimer(wxTRANSLATE("Uptime: %s")));

	CStatTreeItemBase* transfer = root->AddChild(0, new CStatTreeItemBase(wxTRANSLATE("Transfer"), stSortChildren));

	CStatTreeItemBase* uploads = transfer->AddChild(2, new CStatTreeItemBase(wxTRANSLATE("Uploads")));
	// The session value lives in the node, while the all-time total is fetched through the
	// function pointer. Children per client software are added later, when bytes are first counted
	// for them.
	n.SessionUploaded = uploads->AddChild(0, new CStatTreeItemUlDlCounter(
		wxTRANSLATE("Uploaded Data (Session (Total)): %s"), &GetTotalUploaded, stSortChildren | stSortByValue));
	n.UpOverheadTotal = uploads->AddChild(0, new CStatTreeItemPacketTotals(wxTRANSLATE("Total Overhead (Packets): %s")));
	n.UpOverheadFileRequest = uploads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("File Request Overhead (Packets): %s")));
	n.UpOverheadSourceExchange = uploads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("Source Exchange Overhead (Packets): %s")));
	n.UpOverheadServer = uploads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("Server Overhead (Packets): %s")));
	n.UpOverheadKad = uploads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("Kad Overhead (Packets): %s")));
	n.UpCryptOverhead = uploads->AddChild(0, new CStatTreeItemCounter64(wxTRANSLATE("Crypt overhead (UDP): %s"), 0,
		CStatTreeItemCounter64::dmBytes));
	n.ActiveUploads = uploads->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Active Uploads: %s")));
	n.WaitingUploads = uploads->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Waiting Uploads: %s")));
	n.SuccessfulUploads = uploads->AddChild(0, new CStatTreeItemCounter64(wxTRANSLATE("Total successful upload sessions: %s")));
	n.FailedUploads = uploads->AddChild(0, new CStatTreeItemCounter64(wxTRANSLATE("Total failed upload sessions: %s")));
	// Holds the summed upload time as input for the average below. It is not added to the tree, so
	// m_uploadTime owns it and it never shows up as a line of its own.
	m_uploadTime.reset(new CStatTreeItemCounter64(wxEmptyString));
	n.UploadTime = m_uploadTime.get();
	uploads->AddChild(0, new CStatTreeItemAverage(wxTRANSLATE("Average upload time: %s"), n.UploadTime,
		n.SuccessfulUploads, CStatTreeItemAverage::dmTime));

	CStatTreeItemBase* downloads = transfer->AddChild(1, new CStatTreeItemBase(wxTRANSLATE("Downloads")));
	n.SessionDownloaded = downloads->AddChild(0, new CStatTreeItemUlDlCounter(
		wxTRANSLATE("Downloaded Data (Session (Total)): %s"), &GetTotalDownloaded, stSortChildren | stSortByValue));
	n.DownOverheadTotal = downloads->AddChild(0, new CStatTreeItemPacketTotals(wxTRANSLATE("Total Overhead (Packets): %s")));
	n.DownOverheadFileRequest = downloads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("File Request Overhead (Packets): %s")));
	n.DownOverheadSourceExchange = downloads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("Source Exchange Overhead (Packets): %s")));
	n.DownOverheadServer = downloads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("Server Overhead (Packets): %s")));
	n.DownOverheadKad = downloads->AddChild(0, new CStatTreeItemPackets(wxTRANSLATE("Kad Overhead (Packets): %s")));
	n.DownCryptOverhead = downloads->AddChild(0, new CStatTreeItemCounter64(wxTRANSLATE("Crypt overhead (UDP): %s"), 0,
		CStatTreeItemCounter64::dmBytes));
	n.FoundSources = downloads->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Found Sources: %s"),
		stSortChildren | stSortByValue));
	n.ActiveDownloads = downloads->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Active Downloads (chunks): %s")));

	// Comes after both branches because it needs both session counters.
	transfer->AddChild(3, new CStatTreeItemRatio(wxTRANSLATE("Session UL:DL Ratio (Total): %s"), n.SessionUploaded,
		n.SessionDownloaded, &GetTotalUploaded, &GetTotalDownloaded));

	// The overhead total is fed by registering its four parts, so a new packet category must be
	// added to this list as well. The crypt overhead counter is not among them.
	for (CStatTreeItemPackets* packets :
		{n.UpOverheadFileRequest, n.UpOverheadSourceExchange, n.UpOverheadServer, n.UpOverheadKad}) {
		n.UpOverheadTotal->AddPacketCounter(packets);
	}
	for (CStatTreeItemPackets* packets :
		{n.DownOverheadFileRequest, n.DownOverheadSourceExchange, n.DownOverheadServer, n.DownOverheadKad}) {
		n.DownOverheadTotal->AddPacketCounter(packets);
	}

	CStatTreeItemBase* connection = root->AddChild(0, new CStatTreeItemBase(wxTRANSLATE("Connection")));
	connection->AddChild(0, new CStatTreeItemAverageSpeed(wxTRANSLATE("Average download rate (Session): %s"),
		n.SessionDownloaded, n.Uptime));
	connection->AddChild(0, new CStatTreeItemAverageSpeed(wxTRANSLATE("Average upload rate (Session): %s"),
		n.SessionUploaded, n.Uptime));
	n.MaxDownloadRate = connection->AddChild(0, new CStatTreeItemRateCounter(wxTRANSLATE("Max download rate (Session): %s"), true));
	n.MaxUploadRate = connection->AddChild(0, new CStatTreeItemRateCounter(wxTRANSLATE("Max upload rate (Session): %s"), true));
	n.Reconnects = connection->AddChild(0, new CStatTreeItemReconnects(wxTRANSLATE("Reconnects: %i")));
	n.FirstTransferTimer = connection->AddChild(0, new CStatTreeItemTimer(wxTRANSLATE("Time Since First Transfer: %s"),
		stHideIfZero));
	n.ServerConnectTimer = connection->AddChild(0, new CStatTreeItemTimer(wxTRANSLATE("Connected To Server Since: %s")));
	n.ActiveConnections = connection->AddChild(0, new CStatTreeItemCounterMax(wxTRANSLATE("Active Connections (estimate): %i")));
	n.MaxConnLimitReached = connection->AddChild(0, new CStatTreeItemMaxConnLimitReached(
		wxTRANSLATE("Max Connection Limit Reached: %s")));
	// Stays at 0 until RefreshTreeValues asks for the average; nothing counts into it here.
	n.AverageConnections = connection->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Average Connections (estimate): %g"),
		0, CStatTreeItemSimple::vtFloat));
	connection->AddChild(0, new CStatTreeItemPeakConnections(wxTRANSLATE("Peak Connections (estimate): %i"),
		n.ActiveConnections));

	n.Clients = root->AddChild(0, new CStatTreeItemHiddenCounter(wxTRANSLATE("Clients"), stSortChildren | stSortByValue));
	n.UnknownClients = n.Clients->AddChild(6, new CStatTreeItemCounter64(wxTRANSLATE("Unknown: %s")));
	n.FilteredClients = n.Clients->AddChild(2, new CStatTreeItemCounter32(wxTRANSLATE("Filtered: %s")));
	n.BannedClients = n.Clients->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Banned: %s")));
	// The key lies far above those of the software nodes, which run from 0x100 to 0x1FF, so the
	// two cannot collide.
	n.Clients->AddChild(0x80000000u, new CStatTreeItemTotalClients(wxTRANSLATE("Total: %i Known: %i"), n.Clients,
		n.UnknownClients));

	CStatTreeItemBase* servers = root->AddChild(0, new CStatTreeItemBase(wxTRANSLATE("Servers")));
	// The simple items of this branch are not counted up as events happen. RefreshTreeValues
	// overwrites them, and between two calls they keep the previous answer. The number of working
	// servers is derived there from TotalServers.
	n.WorkingServers = servers->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Working Servers: %i")));
	n.FailedServers = servers->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Failed Servers: %i")));
	n.TotalServers = servers->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Total: %s")));
	n.DeletedServers = servers->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Deleted Servers: %s")));
	n.FilteredServers = servers->AddChild(0, new CStatTreeItemCounter32(wxTRANSLATE("Filtered Servers: %s")));
	n.WorkingServerUsers = servers->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Users on Working Servers: %llu")));
	n.WorkingServerFiles = servers->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Files on Working Servers: %llu")));
	n.TotalUsers = servers->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Total Users: %llu")));
	n.TotalFiles = servers->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Total Files: %llu")));
	n.ServerOccupation = servers->AddChild(0, new CStatTreeItemSimple(wxTRANSLATE("Server Occupation: %.2f%%"), 0,
		CStatTreeItemSimple::vtFloat));

	CStatTreeItemBase* shared = root->AddChild(0, new CStatTreeItemBase(wxTRANSLATE("Shared Files")));
	n.SharedFileCount = shared->AddChild(0, new CStatTreeItemCounter64(wxTRANSLATE("Number of Shared Files: %s")));
	n.SharedFileSize = shared->AddChild(0, new CStatTreeItemCounter64(wxTRANSLATE("Total size of Shared Files: %s"), 0,
		CStatTreeItemCounter64::dmBytes));
	shared->AddChild(0, new CStatTreeItemAverage(wxTRANSLATE("Average file size: %s"), n.SharedFileSize,
		n.SharedFileCount, CStatTreeItemAverage::dmBytes));

	// These two belong to no branch of the tree. They are published so that code holding only
	// StatNodes can reach them.
	n.UpOverheadRate = m_upOverheadRate.get();
	n.DownOverheadRate = m_downOverheadRate.get();
}

// ---- the core tick

void CStatisticsCore::CalculateRates()
{
	// One tick is read for all four counters, so their rates refer to the same moment.
	const uint64_t now = GetStatisticsTicks();
	StatNodes.DownOverheadRate->CalculateRate(now);
	StatNodes.UpOverheadRate->CalculateRate(now);
	StatNodes.MaxDownloadRate->CalculateRate(now);
	StatNodes.MaxUploadRate->CalculateRate(now);
}

void CStatisticsCore::RecordHistory()
{
	const StatNodeSet& n = StatNodes;
	StatHistoryRecord sample;
	sample.kBytesSent = static_cast<double>(n.SessionUploaded->GetValue()) / 1024.0;
	sample.kBytesReceived = static_cast<double>(n.SessionDownloaded->GetValue()) / 1024.0;
	sample.kBpsUp = static_cast<float>(n.MaxUploadRate->GetRate() / 1024.0);
	sample.kBpsDown = static_cast<float>(n.MaxDownloadRate->GetRate() / 1024.0);
	sample.time = static_cast<double>(GetUptimeMillis()) / 1000.0;
	// The record has 16-bit fields. A count of 70000 is stored as 65535, where a plain cast would
	// wrap it to 4464.
	auto to16 = [](uint32_t value) { return static_cast<uint16_t>(value > UINT16_MAX ? UINT16_MAX : value); };
	sample.activeDownloads = to16(n.ActiveDownloads->GetValue());
	sample.activeUploads = to16(n.ActiveUploads->GetValue());
	sample.activeConnections = to16(n.ActiveConnections->GetValue());
	sample.kadNodes = s_kadNodes;
	m_history.Record(sample);
}

// ---- statistics.dat

wxString CStatisticsCore::GetStatisticsFilePath() const
{
	return JoinPaths(m_configDir, kStatisticsFileName);
}

// Parses the number from text, digit by digit, to cover the full 64-bit range. A sign, a space or
// any other character makes the whole value 0, and so does an empty text.
uint64_t CStatisticsCore::ReadConfigUInt64(wxConfigBase* config, const wxString& key)
{
	const wxString text = config->Read(key, wxT("0"));
	uint64_t value = 0;
	for (wxString::const_iterator it = text.begin(); it != text.end(); ++it) {
		const wxUniChar c = *it;
		if (c < wxT('0') || c > wxT('9')) {
			return 0;
		}
		const uint64_t digit = static_cast<uint64_t>(c.GetValue() - wxT('0'));
		// Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
		// digit of 5 gives exactly the maximum and passes, while a 6 is rejected and the result is
		// 0.
		if (value > (UINT64_MAX - digit) / 10) {
			return 0;
		}
		value = value * 10 + digit;
	}
	return value;
}

void CStatisticsCore::Load()
{
	// The totals are static and may still hold the values of an earlier object, so they start from
	// 0 even when there is no file.
	s_totalUploaded = 0;
	s_totalDownloaded = 0;

	const wxString path = GetStatisticsFilePath();
	if (CFilePath::FileExists(path)) {
		CFile file;
		if (file.Open(path, CFile::OPEN_READ)) {
			try {
				// Another version number leaves both totals at 0. The order of the reads must
				// match the writes in Save: version byte, uploaded, downloaded.
				if (file.ReadUInt8() == kStatisticsFileVersion) {
					const uint64_t uploaded = file.ReadUInt64();
					const uint64_t downloaded = file.ReadUInt64();
					s_totalUploaded = uploaded;
					s_totalDownloaded = downloaded;
				}
			} catch (const CSafeIOException& e) {
				AddLogLineC((CTextFormatter(_("Error while reading statistics.dat : %s")) % e.GetDescription())
						.GetString());
				s_totalUploaded = 0;
				s_totalDownloaded = 0;
			}
		}
	}

	// The false argument keeps wxWidgets from creating a configuration object when none exists, so
	// the result can be null.
	wxConfigBase* config = m_config ? m_config : wxConfigBase::Get(false);
	if (!config) {
		return;
	}
	bool migrated = false;
	const struct {
		const wxChar* key;
		uint64_t* total;
	} legacy[] = {{kLegacyUploadedKey, &s_totalUploaded}, {kLegacyDownloadedKey, &s_totalDownloaded}};
	for (const auto& entry : legacy) {
		// Legacy values are added to those of the file: 1000 from the file and 500 from the key
		// give 1500. The presence of the key decides, so one holding 0 or unreadable text is also
		// marked for removal.
		if (config->HasEntry(entry.key)) {
			*entry.total += ReadConfigUInt64(config, entry.key);
			migrated = true;
		}
	}
	if (migrated) {
		// When both totals are 0 there is nothing new to store. Save then leaves an existing file
		// alone and just removes the keys.
		if (s_totalUploaded != 0 || s_totalDownloaded != 0) {
			s_dirty = true;
		}
		// The keys go with the save that writes their totals: deleted before
		// it, a failed save would lose them.
		m_legacyPending = true;
		Save();
	}
}

// Called by Save once the file on disk holds the totals. Keys left in place after that would be
// added a second time at the next start.
void CStatisticsCore::DropLegacyKeys()
{
	m_legacyPending = false;
	wxConfigBase* config = m_config ? m_config : wxConfigBase::Get(false);
	if (!config) {
		return;
	}
	for (const wxChar* key : {kLegacyUploadedKey, kLegacyDownloadedKey}) {
		if (config->HasEntry(key)) {
			// The false argument keeps the configuration group even when its last entry goes.
			config->DeleteEntry(key, false);
		}
	}
	// Writes the deletion out at once instead of leaving it to the end of the program.
	config->Flush();
}

// Returns true when the file is up to date, whether or not it had to be written. On each failure
// path both s_dirty and m_legacyPending stay as they are, so the next call repeats the work.
bool CStatisticsCore::Save()
{
	// A node that never counted anything still leaves its (zero) totals
	// behind, so the file exists after the first run.
	if (!s_dirty && CFilePath::FileExists(GetStatisticsFilePath())) {
		if (m_legacyPending) {
			DropLegacyKeys();
		}
		return true;
	}
	// The previous file stays in place until the new one is complete.
	CFile file;
	if (!file.Open(GetStatisticsFilePath(), CFile::OPEN_SAFE_WRITE)) {
		return false;
	}
	try {
		file.WriteUInt8(kStatisticsFileVersion);
		file.WriteUInt64(s_totalUploaded);
		file.WriteUInt64(s_totalDownloaded);
	} catch (const CSafeIOException& e) {
		AddLogLineC((CTextFormatter(_("Error while writing statistics.dat : %s")) % e.GetDescription()).GetString());
		return false;
	}
	// Errors can still surface on closing, so the flag is cleared and the legacy keys are dropped
	// only after this succeeds.
	if (!file.Close()) {
		return false;
	}
	s_dirty = false;
	if (m_legacyPending) {
		DropLegacyKeys();
	}
	return true;
}

// ---- counting

uint32_t CStatisticsCore::GetSoftwareKey(uint8_t software)
{
	switch (software) {
		case 0x35:
			return kDynamicKeyBase + 0x00;
		case 0x28:
		case 0x44:
			return kDynamicKeyBase + 0x04;
		case 0x0A:
			return kDynamicKeyBase + 0x98;
		default:
			return kDynamicKeyBase + software;
	}
}

bool CStatisticsCore::HasVersionAndOsDetails(uint8_t software)
{
	// Tests the code as reported, before folding. Counting and uncounting both rely on this answer
	// to find the same nodes, so a change affects both.
	return software == 3 || software == 6 || software == 7 || software == 10;
}

// Derives a child key from the text, so the same text finds its counter again without a lookup
// table. An empty text has the reserved key 0.
uint32_t CStatisticsCore::GetOsKey(const wxString& osText)
{
	if (osText.empty()) {
		return 0;
	}
	uint32_t hash = 0;
	// Unsigned arithmetic, so overflow wraps as intended. For "AB" the hash goes from 0 to 260
	// after 65, then to 792 after 66.
	auto mix = [&hash](uint32_t unit) { hash = ((((unit + hash) << 2) ^ hash) - hash); };
	for (wxString::const_iterator it = osText.begin(); it != osText.end(); ++it) {
		const uint32_t c = static_cast<wxUniChar>(*it).GetValue();
		if (c > 0xFFFF) {
			// Characters outside the basic plane count as their UTF-16 pair.
			const uint32_t v = c - 0x10000;
			mix(0xD800 + (v >> 10));
			mix(0xDC00 + (v & 0x3FF));
		} else {
			mix(c);
		}
	}
	// Clears the top bit and forces bit 8, so a text that is not empty gets a key from 0x100 to
	// 0x7FFFFFFF and never the 0 of an empty one. For "AB", 792 + 396 = 1188 (0x4A4) becomes
	// 0x5A4.
	return ((hash + (hash >> 1)) & 0x7FFFFEFFu) | 0x100u;
}

void CStatisticsCore::AddDownloadedBytesBySoftware(uint8_t software, uint32_t bytes)
{
	StatNodeSet& n = StatNodes;
	// The first transfer in either direction starts the timer; later ones leave it running from
	// that moment.
	if (!n.FirstTransferTimer->IsRunning()) {
		n.FirstTransferTimer->StartTimer();
	}
	*n.SessionDownloaded += bytes;
	n.MaxDownloadRate->AddBytes(bytes);
	s_totalDownloaded += bytes;
	s_dirty = true;

	const uint32_t key = GetSoftwareKey(software);
	// Downloads update the session total and the software's share in a single call, unlike
	// uploads, which use two methods.
	CountUnder<CStatTreeItemCounter64>(n.SessionDownloaded, key, bytes, [key, bytes] {
		return new CStatTreeItemCounter64(SoftwareLabel(key), 0, CStatTreeItemCounter64::dmBytes, bytes);
	});
}

// Counts the session, the rate and the all-time total, but not the share per software. A caller
// must also call AddUploadedBytesBySoftware with the same bytes to keep the children in step.
void CStatisticsCore::AddUploadedBytes(uint32_t bytes)
{
	StatNodeSet& n = StatNodes;
	if (!n.FirstTransferTimer->IsRunning()) {
		n.FirstTransferTimer->StartTimer();
	}
	*n.SessionUploaded += bytes;
	n.MaxUploadRate->AddBytes(bytes);
	s_totalUploaded += bytes;
	s_dirty = true;
}

void CStatisticsCore::AddUploadedBytesBySoftware(uint8_t software, uint32_t bytes)
{
	const uint32_t key = GetSoftwareKey(software);
	CountUnder<CStatTreeItemCounter64>(StatNodes.SessionUploaded, key, bytes, [key, bytes] {
		return new CStatTreeItemCounter64(SoftwareLabel(key), 0, CStatTreeItemCounter64::dmBytes, bytes);
	});
}

void CStatisticsCore::CountFoundSource(uint8_t origin)
{
	// The first source of an origin creates its counter with the value 1; later ones add 1 to it.
	CountUnder<CStatTreeItemCounter32>(StatNodes.FoundSources, kDynamicKeyBase + origin, 1, [origin] {
		return new CStatTreeItemCounter32(ValueLabel(GetSourceOriginText(origin)), stShowPercent | stHideIfZero,
			CStatTreeItemCounter32::dmDefault, 1);
	});
}

void CStatisticsCore::CountClientSoftware(uint8_t software, uint32_t version, const wxString& versionText,
	const wxString& osText)
{
	// Counts one client on up to four levels: the overall number, its software, its version and,
	// for some software, its operating system. Undoing it takes the same software, version and OS
	// text in UncountClientSoftware.
	CStatTreeItemHiddenCounter* clients = StatNodes.Clients;
	++*clients;

	const bool details = HasVersionAndOsDetails(software);
	const uint32_t key = GetSoftwareKey(software);
	CStatTreeItemBase* softwareNode = clients->FindChildByKey(key);
	if (softwareNode) {
		if (CStatTreeItemCounter64* counter = dynamic_cast<CStatTreeItemCounter64*>(softwareNode)) {
			++*counter;
		}
	} else {
		uint32_t flags = stSortChildren | stShowPercent | stHideIfZero;
		if (!details) {
			flags |= stCapChildren;
		}
		softwareNode = clients->AddChild(key, new CStatTreeItemCounter64(SoftwareLabel(key), flags,
			CStatTreeItemCounter64::dmDefault, 1));
		// The two headings are created together with the software node, so later clients of that
		// software find them by their fixed keys.
		if (details) {
			softwareNode->AddChild(kVersionNodeKey,
				new CStatTreeItemBase(wxTRANSLATE("Version"), stSortChildren | stCapChildren));
			softwareNode->AddChild(kOsNodeKey,
				new CStatTreeItemBase(wxTRANSLATE("Operating System"), stSortChildren | stSortByValue));
		}
	}

	// With details, versions hang below the "Version" heading; without, they are direct children
	// of the software node.
	CStatTreeItemBase* versionParent = details ? softwareNode->FindChildByKey(kVersionNodeKey) : softwareNode;
	const wxString versionLabel = ValueLabel(versionText.empty() ? wxString(wxTRANSLATE("Unknown"))
		: EscapeForLabel(versionText));
	// The key is the version number, so the label made from the first text stays for later clients
	// with the same number. Capturing the label by reference is enough because CountUnder calls
	// make() before it returns.
	CountUnder<CStatTreeItemCounter64>(versionParent, version, 1, [&versionLabel] {
		return new CStatTreeItemCounter64(versionLabel, stShowPercent | stHideIfZero,
			CStatTreeItemCounter64::dmDefault, 1);
	}, details);

	if (details) {
		const wxString osLabel = ValueLabel(osText.empty() ? wxString(wxTRANSLATE("Not Received"))
			: EscapeForLabel(osText));
		CountUnder<CStatTreeItemCounter64>(softwareNode->FindChildByKey(kOsNodeKey), GetOsKey(osText), 1,
			[&osLabel] {
				return new CStatTreeItemCounter64(osLabel, stShowPercent | stHideIfZero,
					CStatTreeItemCounter64::dmDefault, 1);
			}, true);
	}
}

void CStatisticsCore::UncountClientSoftware(uint8_t software, uint32_t version, const wxString& osText)
{
	CStatTreeItemHiddenCounter* clients = StatNodes.Clients;
	// The counters are unsigned, so one decrement too many would wrap to a huge number; at 0 the
	// value is left alone.
	if (clients->GetValue() != 0) {
		--*clients;
	}
	CStatTreeItemBase* softwareNode = UncountUnder(clients, GetSoftwareKey(software));
	if (!softwareNode) {
		return;
	}
	const bool details = HasVersionAndOsDetails(software);
	// The version text is not needed, since the number alone is the key. Nodes stay in the tree at
	// 0 and are reused when such a client is counted again.
	UncountUnder(details ? softwareNode->FindChildByKey(kVersionNodeKey) : softwareNode, version);
	if (details) {
		UncountUnder(softwareNode->FindChildByKey(kOsNodeKey), GetOsKey(osText));
	}
}

// ---- on demand

void CStatisticsCore::RefreshTreeValues()
{
	StatNodeSet& n = StatNodes;
	// Counting changes values without reordering the lines, so the sorted lists are put in order
	// here.
	n.SessionUploaded->ReSortChildren();
	n.SessionDownloaded->ReSortChildren();
	n.Clients->ReSortChildren();
	n.FoundSources->ReSortChildren();

	// Each callback may be unset. The average is requested only once the network reports ready,
	// and is 0 otherwise.
	const bool ready = Sources.isNetworkReady && Sources.isNetworkReady();
	n.AverageConnections->SetValue(ready && Sources.averageConnections ? Sources.averageConnections() : 0.0);

	ServerStatistics servers;
	if (Sources.serverStatistics) {
		Sources.serverStatistics(servers);
	}
	const uint32_t total = n.TotalServers->GetValue();
	// The total and the failed count come from different sources and may disagree for a moment. 10
	// servers with 3 failed give 7; 12 failed give 0, where an unsigned subtraction would wrap.
	n.WorkingServers->SetValue(static_cast<uint64_t>(total > servers.failed ? total - servers.failed : 0));
	n.FailedServers->SetValue(static_cast<uint64_t>(servers.failed));
	n.WorkingServerUsers->SetValue(servers.workingUsers);
	n.WorkingServerFiles->SetValue(servers.workingFiles);
	n.TotalUsers->SetValue(servers.totalUsers);
	n.TotalFiles->SetValue(servers.totalFiles);
	n.ServerOccupation->SetValue(servers.occupation);
}

// ---- graphs

unsigned CStatisticsCore::FillGraphHistory(unsigned n, float* values0, float* values1, float* values2, int kind,
	double step, double start)
{
	// The graph methods pass straight through to m_history, so they see only what RecordHistory
	// has stored, not bytes counted since the last sample.
	return m_history.FillGraphHistory(n, values0, values1, values2, kind, step, start);
}

void CStatisticsCore::GetCurrentGraphValues(GraphValues& values)
{
	m_history.GetCurrentGraphValues(values);
}

unsigned CStatisticsCore::ExportHistoryForEC(unsigned n, double& lastSent, double step, std::vector<uint8_t>& buffer)
{
	return m_history.ExportForEC(n, lastSent, step, buffer);
}

uint64_t GetUptimeMillis()
{
	// Gives 0 while no statistics object exists, so it can be called before construction and after
	// destruction. RecordHistory uses it as the time of each sample.
	const CStatTreeItemTimer* uptime = CStatisticsCore::StatNodes.Uptime;
	return uptime ? uptime->GetTimerMillis() : 0;
}
