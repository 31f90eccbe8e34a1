#pragma once

// The IP filter: ranges of 32-bit address codes that peers and servers are
// checked against. Over I2P a destination's code is its first four raw bytes;
// the classic IPv4 range lists apply to these codes.
//
// Two lists are read from the configuration folder: "ipfilter.dat" (replaced
// by updates from a URL) and "ipfilter_static.dat" (the user's own ranges,
// never changed by the program; they win where levels differ). Each may be
// plain text, gzip or zip, nested. Loading runs as a task on the task
// scheduler; the finished table is swapped in on the main thread in one step.
// Until the first table arrived every address counts as filtered.

#include <wx/event.h>
#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CFilePath;

// ---- list lines

enum class IPFilterLineKind : uint8_t {
	Range,   // a range line or a PeerGuardian line
	Comment, // "#" after optional white space
	Blank,   // empty, or white space only
	Malformed
};

// A parsed range. Addresses are in host order: the first group of the dotted
// text is the most significant byte. first may be above last (a reversed
// range, counted but never inserted).
struct IPFilterLine {
	uint32_t first = 0;
	uint32_t last = 0;
	uint8_t level = 0;
	// The description's position within the parsed text.
	size_t descriptionStart = 0;
	size_t descriptionLength = 0;
};

// Classifies one line (without its line feed) and, for a range, fills line.
// Two forms are read:
//   range line:        "1.2.3.4 - 1.2.3.255 , 100 , description"
//   PeerGuardian line: "description:1.2.3.4-1.2.3.255" (access level 0)
// Groups above 255, levels above 255 or of more than three digits make the
// line malformed.
IPFilterLineKind ParseIPFilterLine(const char* text, size_t length, IPFilterLine& line);

// ---- the loader's range map

// Disjoint ranges with their access level, ordered by start. Inserting a
// range merges it with overlapping or adjacent ranges of the same level and
// cuts it out of ranges of other levels, so a later insertion wins.
class CRangeMap {
public:
	struct Entry {
		uint32_t last;
		uint8_t level;
	};
	typedef std::map<uint32_t, Entry> Map;

	// Throws CInvalidParamsEx "Not a valid range." when last is below first.
	void Insert(uint32_t first, uint32_t last, uint8_t level);

	size_t size() const { return m_ranges.size(); }
	bool empty() const { return m_ranges.empty(); }
	void clear() { m_ranges.clear(); }
	Map::const_iterator begin() const { return m_ranges.begin(); }
	Map::const_iterator end() const { return m_ranges.end(); }

private:
	Map m_ranges;
};

// ---- the compact table

// Length codes of the table's pieces: below 0x8000 a piece covers start ..
// start + code; from 0x8000 on it covers start .. start + (code & 0x7FFF) *
// 4096 + 4095.
uint32_t DecodeIPFilterLength(uint16_t code);

// Sorted pieces of the blocked ranges: six bytes each, searched by binary
// search. descriptions stays empty (the loader keeps none).
struct IPFilterTable {
	std::vector<uint32_t> starts;
	std::vector<uint16_t> lengths;
	std::vector<wxString> descriptions;

	void swap(IPFilterTable& other);
	// The piece holding the host-order address, or -1.
	ptrdiff_t Find(uint32_t address) const;
};

// Appends the pieces of [first, last] (host order) to the table.
void AppendIPFilterRange(IPFilterTable& table, uint32_t first, uint32_t last);
// The table of every map range whose access level is below filterLevel.
void BuildIPFilterTable(const CRangeMap& map, uint8_t filterLevel, IPFilterTable& table);

// What loading one list file found.
struct IPFilterFileResult {
	uint32_t ranges = 0;    // range lines, reversed ones included
	uint32_t inserted = 0;  // ranges that went into the map
	uint32_t malformed = 0; // malformed lines
};

// Longest content a list may unpack to.
const uint64_t MaxIPFilterListSize = 256ull * 1024 * 1024;

// Loads one list file into the map: an archive is unpacked into a private
// copy (the file itself is left as it is), then every line is scanned.
// stop is polled while scanning and ends the load early when it returns
// true. A missing file loads nothing; a file that is no text after
// unpacking or cannot be read loads nothing and is logged. Logs the
// "Loaded ..." line of the file.
IPFilterFileResult LoadIPFilterFile(const CFilePath& path, CRangeMap& map,
	const std::function<bool()>& stop = std::function<bool()>());

// ---- the filter

class CIPFilter;
class CIPFilterEvent;

wxDECLARE_EVENT(VESK_EVT_IPFILTER_LOADED, CIPFilterEvent);

// A loaded table on its way from the loader task to the filter.
class CIPFilterEvent : public wxEvent {
public:
	explicit CIPFilterEvent(IPFilterTable& table);

	wxEvent* Clone() const override;

	IPFilterTable& GetTable() { return m_table; }

private:
	IPFilterTable m_table;
};

class CIPFilter : public wxEvtHandler {
public:
	// Creates the two list files when missing and starts loading them.
	// configDir is the configuration folder; empty means the application's.
	explicit CIPFilter(const wxString& configDir = wxString());
	~CIPFilter() override;

	CIPFilter(const CIPFilter&) = delete;
	CIPFilter& operator=(const CIPFilter&) = delete;

	// Loads both lists again. A reload asked for while a load runs follows
	// once that load has delivered its table.
	void Reload();

	// Whether the address code (as stored in destinations: the first byte
	// lowest) is blocked. False when the check is off for that kind
	// ("/ExternalConnect/IpFilterServers" for servers, ...Clients for
	// peers); true for any code until the first table arrived.
	bool IsFiltered(uint32_t code, bool isServer = false);

	// Fetches a new "ipfilter.dat" from the URL through the router's HTTP
	// proxy; an empty URL does nothing.
	void UpdateFromURL(const wxString& url);
	// The end of that fetch (fetch kind 1). A successful fetch replaces
	// "ipfilter.dat" only when it holds at least one valid range, and then
	// the lists are loaded again.
	void OnDownloadFinished(int32_t result);

	// Takes over a table from the loader.
	void OnIPFilterEvent(CIPFilterEvent& event);

	// A table has arrived.
	bool IsReady() const { return m_ready; }
	// Kademlia is started as soon as the lists are loaded.
	void StartKadWhenReady() { m_startKadWhenReady = true; }
	bool IsStartKadWhenReady() const { return m_startKadWhenReady; }
	// A server connection is made as soon as the lists are loaded.
	void ConnectToAnyServerWhenReady() { m_connectToAnyServerWhenReady = true; }
	bool IsConnectToAnyServerWhenReady() const { return m_connectToAnyServerWhenReady; }

	// Pieces in the table.
	size_t GetRangeCount() const;
	// The address used for the last update.
	const wxString& GetUpdateURL() const { return m_updateURL; }
	const wxString& GetConfigDir() const { return m_configDir; }

	// What the loader task shares with its filter: the filter may go away
	// while a task still runs.
	struct Shared {
		std::mutex lock;
		CIPFilter* owner = nullptr;
	};

private:
	void ScheduleLoad();

	wxString m_configDir;
	wxString m_updateURL;
	IPFilterTable m_table;
	mutable std::mutex m_tableLock;
	std::shared_ptr<Shared> m_shared;
	bool m_ready = false;
	bool m_startKadWhenReady = false;
	bool m_connectToAnyServerWhenReady = false;
	bool m_updateAtStart = false;
	// A load task is queued or running; its table has not arrived yet.
	bool m_loading = false;
	// Another load was asked for meanwhile.
	bool m_reloadPending = false;
	// A fetched "ipfilter.download" waits to be checked by the next load.
	bool m_updatePending = false;
};
