/*
 * Keeps a table of blocked IPv4 addresses and answers whether a client's or server's address is in
 * it. A scheduler task reads the list files into a CRangeMap, where a later range overrides what
 * it overlaps, and flattens the ranges below the filter level into a sorted IPFilterTable. The
 * table comes back in a CIPFilterEvent, whose handler swaps it in under m_tableLock, which
 * IsFiltered also takes for its lookup. A load requested while one is running is remembered and
 * started by that handler. A list fetched over HTTP is checked by the next load before it replaces
 * ipfilter.dat.
 */
#include "app/IPFilter.h"

#include "app/App.h"
#include "app/HTTPDownload.h"
#include "app/StatTree.h"
#include "app/Statistics.h"
#include "base/Exceptions.h"
#include "base/FileHelpers.h"
#include "base/FilePath.h"
#include "base/Folders.h"
#include "base/Format.h"
#include "base/IPv4.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "base/TaskScheduler.h"
#include "files/DownloadQueue.h"
#include "files/PartFile.h"
#include "peers/ClientList.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"

#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/intl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

wxDEFINE_EVENT(VESK_EVT_IPFILTER_LOADED, CIPFilterEvent);

namespace {

const wxChar* const IPFilterFileName = wxT("ipfilter.dat");
const wxChar* const StaticIPFilterFileName = wxT("ipfilter_static.dat");
const wxChar* const IPFilterDownloadName = wxT("ipfilter.download");

const char* const IPFilterFileText =
	"# This file is used by Darno to store ipfilter lists downloaded\n"
	"# through the auto-update functionality. Do not save ipfilter-\n"
	"# ranges here that should not be overwritten by Darno.\n";
const char* const StaticIPFilterFileText =
	"# This file is used to store ipfilter-ranges that should\n"
	"# not be overwritten by Darno. If you wish to keep a custom\n"
	"# set of ipfilter-ranges that take precedence over ipfilter-\n"
	"# ranges aquired through the auto-update functionality, then\n"
	"# place them in this file. Darno will not change this file.";

// Lines longer than this are malformed; the rest of such a line is skipped
// without being kept.
const size_t MaxLineLength = 64 * 1024;
const size_t ReadBlockSize = 256 * 1024;

// ---- the line scanner

inline bool IsBlank(char c)
{
	// "\r" counts as a blank because lines are cut at "\n" only: in a CRLF file it is still at the
	// end of the text, and a line holding nothing else must come out as Blank.
	return c == ' ' || c == '\t' || c == '\r';
}

inline bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

void SkipBlanks(const char*& p, const char* end)
{
	while (p < end && IsBlank(*p)) {
		++p;
	}
}

// One to maxDigits decimal digits; false when there are none or more.
bool ReadNumber(const char*& p, const char* end, size_t maxDigits, uint32_t& value)
{
	const char* start = p;
	value = 0;
	while (p < end && IsDigit(*p)) {
		// Checked before the digit is added, so "1234" with maxDigits 3 fails at the "4" instead
		// of being read as 123. Leading zeros are accepted: "007" gives 7.
		if (static_cast<size_t>(p - start) == maxDigits) {
			return false;
		}
		value = value * 10 + static_cast<uint32_t>(*p - '0');
		++p;
	}
	return p > start;
}

// Four groups of one to three digits, each up to 255, joined by ".".
bool ReadAddress(const char*& p, const char* end, uint32_t& address)
{
	uint32_t value = 0;
	for (int group = 0; group < 4; ++group) {
		if (group > 0) {
			if (p >= end || *p != '.') {
				return false;
			}
			++p;
		}
		uint32_t part;
		if (!ReadNumber(p, end, 3, part) || part > 255) {
			return false;
		}
		value = (value << 8) | part;
	}
	address = value;
	return true;
}

bool Expect(const char*& p, const char* end, char c)
{
	if (p < end && *p == c) {
		++p;
		return true;
	}
	return false;
}

// "first - last , level , description"
bool ParseRangeLine(const char* text, const char* end, IPFilterLine& line)
{
	const char* p = text;
	uint32_t level;
	SkipBlanks(p, end);
	if (!ReadAddress(p, end, line.first)) {
		return false;
	}
	SkipBlanks(p, end);
	if (!Expect(p, end, '-')) {
		return false;
	}
	SkipBlanks(p, end);
	if (!ReadAddress(p, end, line.last)) {
		return false;
	}
	SkipBlanks(p, end);
	if (!Expect(p, end, ',')) {
		return false;
	}
	SkipBlanks(p, end);
	if (!ReadNumber(p, end, 3, level) || level > 255) {
		return false;
	}
	SkipBlanks(p, end);
	if (!Expect(p, end, ',')) {
		return false;
	}
	SkipBlanks(p, end);
	line.level = static_cast<uint8_t>(level);
	// The description is given as an offset and a length into the caller's text, not as a copy, so
	// it can be used only while that text exists.
	line.descriptionStart = static_cast<size_t>(p - text);
	line.descriptionLength = static_cast<size_t>(end - p);
	return true;
}

// "description:first-last"
bool ParsePeerGuardianLine(const char* text, const char* end, IPFilterLine& line)
{
	const char* colon = end;
	while (colon > text && colon[-1] != ':') {
		--colon;
	}
	if (colon == text) {
		return false;
	}
	const char* p = colon;
	if (!ReadAddress(p, end, line.first)) {
		return false;
	}
	SkipBlanks(p, end);
	if (!Expect(p, end, '-')) {
		return false;
	}
	SkipBlanks(p, end);
	if (!ReadAddress(p, end, line.last)) {
		return false;
	}
	SkipBlanks(p, end);
	if (p != end) {
		return false;
	}
	// This format carries no level. Level 0 is the lowest, so such a range is blocked with any
	// filter level above 0.
	line.level = 0;
	line.descriptionStart = 0;
	line.descriptionLength = static_cast<size_t>(colon - 1 - text);
	return true;
}

// ---- list files

const std::vector<wxString>& ListMemberNames()
{
	static const std::vector<wxString> names = {wxT("ipfilter.dat"), wxT("guardian.p2p"), wxT("guarding.p2p")};
	return names;
}

// Scans the lines of an open text file into the map.
void ScanListFile(std::FILE* file, CRangeMap& map, const std::function<bool()>& stop, IPFilterFileResult& result)
{
	// The file is read in blocks, and a line cut by the end of a block is collected in carry until
	// its newline turns up. Once a line outgrows MaxLineLength, carry is emptied and overlong
	// stays set until that newline, so memory use does not grow with the line.
	std::vector<char> block(ReadBlockSize);
	std::string carry;
	bool overlong = false;
	bool firstLine = true;
	uint32_t lineNumber = 0;
	const bool logErrors = theLogger.IsEnabled(LOGCAT_IP_FILTER);

	auto handleLine = [&](const char* text, size_t length, bool tooLong) {
		// Blank and comment lines count too, so the number logged for a malformed line is its
		// place in the file.
		++lineNumber;
		if (firstLine) {
			firstLine = false;
			// A UTF-8 byte-order mark in front of the first line.
			if (length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
				text += 3;
				length -= 3;
			}
		}
		IPFilterLine line;
		const IPFilterLineKind kind = tooLong ? IPFilterLineKind::Malformed : ParseIPFilterLine(text, length, line);
		if (kind == IPFilterLineKind::Range) {
			++result.ranges;
			// A reversed range is well-formed and counts in ranges, but CRangeMap::Insert would
			// throw on it. It is left out of inserted, the count by which ApplyUpdate decides
			// whether a download is usable.
			if (line.last >= line.first) {
				map.Insert(line.first, line.last, line.level);
				++result.inserted;
			}
		} else if (kind == IPFilterLineKind::Malformed) {
			++result.malformed;
			if (logErrors) {
				// The cast through unsigned char keeps a byte of 0x80 or above from becoming a
				// negative character value. An overlong line put together from carry arrives with
				// length 0 and is logged as a blank.
				const wxChar first = length > 0 ? static_cast<wxChar>(static_cast<unsigned char>(text[0])) : wxT(' ');
				AddDebugLogLineN(LOGCAT_IP_FILTER,
					(CTextFormatter(wxT("error in line %d: %s")) % lineNumber % wxString(first)).GetString());
			}
		}
	};

	for (;;) {
		const size_t got = std::fread(block.data(), 1, block.size(), file);
		if (got == 0) {
			break;
		}
		const char* p = block.data();
		const char* end = p + got;
		while (p < end) {
			const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
			const char* lineEnd = newline ? newline : end;
			const size_t piece = static_cast<size_t>(lineEnd - p);
			if (!newline) {
				if (!overlong && carry.size() + piece <= MaxLineLength) {
					carry.append(p, piece);
				} else {
					overlong = true;
					carry.clear();
				}
				break;
			}
			// The usual case: the line lies wholly within this block and is parsed in place,
			// without a copy.
			if (carry.empty() && !overlong) {
				handleLine(p, piece, piece > MaxLineLength);
			} else {
				const bool tooLong = overlong || carry.size() + piece > MaxLineLength;
				if (!tooLong) {
					carry.append(p, piece);
				}
				handleLine(carry.data(), tooLong ? 0 : carry.size(), tooLong);
				carry.clear();
				overlong = false;
			}
			p = newline + 1;
		}
		// Asked once per block, not per line. A stopped scan leaves the ranges read so far in the
		// map, so the caller has to ask stop itself before using them.
		if (stop && stop()) {
			return;
		}
	}
	// The last line of a file that does not end in a newline is still waiting in carry, or was
	// found overlong.
	if (!carry.empty() || overlong) {
		handleLine(carry.data(), carry.size(), overlong);
	}
}

void LogLoaded(const IPFilterFileResult& result, const CFilePath& path)
{
	wxString text = (CTextFormatter(result.ranges == 1 ? _("Loaded %u IP-range from '%s'.")
		: _("Loaded %u IP-ranges from '%s'.")) % result.ranges % path).GetString();
	if (result.malformed > 0) {
		text += wxT(" ");
		text += (CTextFormatter(result.malformed == 1 ? _("%u malformed line was discarded.")
			: _("%u malformed lines were discarded.")) % result.malformed).GetString();
	}
	AddLogLineN(text);
}

// A file with the text, unless one exists.
bool CreateListFile(const wxString& path, const char* text)
{
	// An existing file is left alone, so ranges entered by the user survive a restart. The
	// constructor takes false to mean that the remembered URL of the last fetch still applies.
	if (wxFileExists(path)) {
		return false;
	}
	wxFFile file(path, wxT("wb"));
	if (file.IsOpened()) {
		file.Write(text, std::strlen(text));
	}
	return true;
}

void CountFiltered(bool isServer)
{
	CStatTreeItemCounter32* node = isServer ? CStatisticsCore::StatNodes.FilteredServers
		: CStatisticsCore::StatNodes.FilteredClients;
	if (node) {
		++*node;
	}
}

// ---- the loader task

class CIPFilterTask : public CThreadTask {
public:
	// Folder and level are copied into the task, so a filter level changed while it runs takes
	// effect only with the next load.
	CIPFilterTask(std::shared_ptr<CIPFilter::Shared> shared, const wxString& configDir, uint8_t filterLevel,
		bool withUpdate)
		: CThreadTask(wxT("Load IPFilter"), wxString(), 3)
		, m_shared(std::move(shared))
		, m_configDir(configDir)
		, m_filterLevel(filterLevel)
		, m_withUpdate(withUpdate)
	{
	}

	void Entry() override
	{
		AddLogLineN(_("Loading IP filters 'ipfilter.dat' and 'ipfilter_static.dat'."));
		const std::function<bool()> stop = [this] { return TestDestroy(); };

		// When ApplyUpdate returns true, m_map already holds the new list and ipfilter.dat, now
		// the same content, need not be read again.
		if (!(m_withUpdate && ApplyUpdate(stop))) {
			LoadIPFilterFile(ListPath(IPFilterFileName), m_map, stop);
		}
		// Must come after the main list: a later insert wins where ranges overlap, and this is
		// what gives ipfilter_static.dat its precedence.
		LoadIPFilterFile(ListPath(StaticIPFilterFileName), m_map, stop);
		if (TestDestroy()) {
			return;
		}

		BuildIPFilterTable(m_map, m_filterLevel, m_table);
		m_built = true;
		AddDebugLogLineN(LOGCAT_IP_FILTER, (CTextFormatter(wxT("Ranges in map: %d  blocked ranges in table: %d"))
			% m_map.size() % m_table.starts.size()).GetString());
	}

	// The table is posted only here, once the scheduler has forgotten this
	// task, so that a reload asked for in reply is accepted and not taken
	// for a duplicate of this one.
	void OnLastTask() override
	{
		if (!m_built || TestDestroy()) {
			return;
		}
		// The destructor of CIPFilter clears owner under the same lock, so the event is either
		// queued while the owner still exists or not created at all. The event takes the table
		// over by swapping, which leaves m_table empty.
		std::lock_guard<std::mutex> lock(m_shared->lock);
		if (m_shared->owner) {
			wxQueueEvent(m_shared->owner, new CIPFilterEvent(m_table));
		}
	}

private:
	CFilePath ListPath(const wxChar* name) const { return CFilePath(JoinPaths(m_configDir, name)); }

	// Reads a fetched "ipfilter.download" in place of "ipfilter.dat". Only
	// a list with at least one valid range replaces "ipfilter.dat", in one
	// step; otherwise the download is dropped and the current list is kept.
	bool ApplyUpdate(const std::function<bool()>& stop)
	{
		const CFilePath download = ListPath(IPFilterDownloadName);
		const CFilePath target = ListPath(IPFilterFileName);
		if (!download.FileExists()) {
			return false;
		}
		const IPFilterFileResult result = LoadIPFilterFile(download, m_map, stop);
		// An interrupted scan says nothing about the quality of the list, so the download stays on
		// disk and is neither installed nor deleted.
		if (stop()) {
			return false;
		}
		bool replaced = false;
		if (result.inserted == 0) {
			AddLogLineC((CTextFormatter(_("The downloaded %s holds no valid IP range; the current list is kept."))
				% IPFilterFileName).GetString());
		} else if (!ReplaceFileAtomically(download.GetFileSystemName(), target.GetFileSystemName())) {
			AddLogLineC((CTextFormatter(_("Failed to rename new %s file, aborting update.")) % IPFilterFileName)
				.GetString());
		} else {
			AddLogLineN((CTextFormatter(_("Successfully updated %s")) % IPFilterFileName).GetString());
			replaced = true;
		}
		if (!replaced) {
			wxRemoveFile(download.GetFileSystemName());
			// Ranges of a download that was not put in place must not mix with those of
			// ipfilter.dat, which Entry reads into the same map next.
			m_map.clear();
		}
		return replaced;
	}

	std::shared_ptr<CIPFilter::Shared> m_shared;
	const wxString m_configDir;
	const uint8_t m_filterLevel;
	const bool m_withUpdate;
	CRangeMap m_map;
	IPFilterTable m_table;
	bool m_built = false;
};

} // namespace

// ---------------------------------------------------------------------------
// Lines

IPFilterLineKind ParseIPFilterLine(const char* text, size_t length, IPFilterLine& line)
{
	const char* end = text + length;
	const char* p = text;
	SkipBlanks(p, end);
	if (p == end) {
		return IPFilterLineKind::Blank;
	}
	if (*p == '#') {
		return IPFilterLineKind::Comment;
	}
	// The second parser runs only when the first one fails. It sets each field of line again, so
	// values left by the failed attempt do not matter.
	if (ParseRangeLine(text, end, line) || ParsePeerGuardianLine(text, end, line)) {
		return IPFilterLineKind::Range;
	}
	return IPFilterLineKind::Malformed;
}

// ---------------------------------------------------------------------------
// Range map

void CRangeMap::Insert(uint32_t first, uint32_t last, uint8_t level)
{
	// Between calls the ranges in the map are disjoint, and neighbours that touch have different
	// levels. The new range replaces whatever it overlaps: with 10-50 at level 100 in the map,
	// inserting 20-30 at level 5 leaves 10-19 at 100, 20-30 at 5 and 31-50 at 100.
	if (last < first) {
		throw CInvalidParamsEx(wxT("Not a valid range."));
	}
	uint32_t newFirst = first;
	uint32_t newLast = last;

	// The first range that may overlap or touch [first, last]: the one
	// starting before first when it reaches first - 1, else the first one
	// starting at or after first. Lists are mostly sorted, so a range
	// beyond the last one is looked up without a search.
	Map::iterator it = !m_ranges.empty() && first > std::prev(m_ranges.end())->first ? m_ranges.end()
		: m_ranges.lower_bound(first);
	if (it != m_ranges.begin()) {
		Map::iterator before = std::prev(it);
		if (static_cast<uint64_t>(before->second.last) + 1 >= first) {
			it = before;
		}
	}

	// Ends at the range that will follow the new one (the insertion hint).
	while (it != m_ranges.end() && static_cast<uint64_t>(it->first) <= static_cast<uint64_t>(last) + 1) {
		const uint32_t rangeFirst = it->first;
		const Entry range = it->second;
		if (range.level == level) {
			// Overlapping or adjacent: merged into the new range.
			newFirst = std::min(newFirst, rangeFirst);
			// The loop goes on comparing with last, not newLast. That suffices: if the merged
			// range reached beyond last, whatever follows it starts above last + 1 and already had
			// its proper place next to it.
			newLast = std::max(newLast, range.last);
			it = m_ranges.erase(it);
			continue;
		}
		// Only adjacent: stays as it is.
		if (rangeFirst > last) {
			break;
		}
		// A range of another level that ends exactly at first - 1, reached through the look back
		// above. It stays unchanged.
		if (range.last < first) {
			++it;
			continue;
		}
		if (rangeFirst < first) {
			// Keeps its part before the new range, and the part after it
			// when it reaches beyond.
			it->second.last = first - 1;
			if (range.last > last) {
				it = m_ranges.emplace_hint(std::next(it), last + 1, Entry{range.last, range.level});
				break;
			}
			++it;
			continue;
		}
		it = m_ranges.erase(it);
		if (range.last > last) {
			// Keeps its part after the new range; nothing lies beyond.
			it = m_ranges.emplace_hint(it, last + 1, Entry{range.last, range.level});
			break;
		}
	}
	// The key is free at this point: a range that started at newFirst has been erased, either
	// merged or overridden.
	m_ranges.emplace_hint(it, newFirst, Entry{newLast, level});
}

// ---------------------------------------------------------------------------
// Table

uint32_t DecodeIPFilterLength(uint16_t code)
{
	// Codes hold the length minus one. Below 0x8000 that is the value itself; with the top bit
	// set, the low 15 bits count blocks of 4096 beyond the first. 0x8001 gives 8191, a piece of
	// 8192 addresses, and 0xFFFF gives 0x7FFFFFF, the longest piece.
	if (code < 0x8000) {
		return code;
	}
	return static_cast<uint32_t>(code & 0x7FFF) * 4096 + 4095;
}

void IPFilterTable::swap(IPFilterTable& other)
{
	starts.swap(other.starts);
	lengths.swap(other.lengths);
	descriptions.swap(other.descriptions);
}

ptrdiff_t IPFilterTable::Find(uint32_t address) const
{
	// The last piece starting at or below the address is the only one that
	// can hold it: pieces never overlap. The search halves without
	// branching on the comparison.
	if (starts.empty() || starts[0] > address) {
		return -1;
	}
	// base[0] <= address holds throughout, which is why the check above is needed. With starts 10,
	// 20, 30 and address 25, base moves to 20, stays there because 30 is too high, and the index
	// is 1. The length then decides whether 25 lies in that piece or in the gap behind it.
	const uint32_t* base = starts.data();
	size_t count = starts.size();
	while (count > 1) {
		const size_t half = count / 2;
		base = base[half] <= address ? base + half : base;
		count -= half;
	}
	const ptrdiff_t index = base - starts.data();
	const uint64_t last = static_cast<uint64_t>(starts[index]) + DecodeIPFilterLength(lengths[index]);
	return address <= last ? index : -1;
}

void AppendIPFilterRange(IPFilterTable& table, uint32_t first, uint32_t last)
{
	// 64-bit, so that a range of all 2^32 addresses is not lost.
	uint64_t remaining = static_cast<uint64_t>(last) - first + 1;
	uint64_t start = first;
	while (remaining > 0) {
		table.starts.push_back(static_cast<uint32_t>(start));
		if (remaining <= 0x8000) {
			table.lengths.push_back(static_cast<uint16_t>(remaining - 1));
			return;
		}
		// A large range is cut into multiples of 4096 that the 16-bit code can express, and a
		// small remainder. 100000 addresses become a piece of 98304 with code 0x8017 and one of
		// 1696 with code 1695. All 2^32 addresses take 32 pieces.
		const uint64_t piece = remaining >= 0x8000000 ? 0x8000000 : (remaining & 0x7FFF000);
		table.lengths.push_back(static_cast<uint16_t>(((piece - 1) >> 12) | 0x8000));
		start += piece;
		remaining -= piece;
	}
}

void BuildIPFilterTable(const CRangeMap& map, uint8_t filterLevel, IPFilterTable& table)
{
	for (const CRangeMap::Map::value_type& range : map) {
		// The level is strictly below the filter level to be blocked: with filter level 127, level
		// 126 is blocked and 127 is not. The map's order gives the sorted, disjoint starts that
		// Find relies on.
		if (range.second.level < filterLevel) {
			AppendIPFilterRange(table, range.first, range.second.last);
		}
	}
}

// ---------------------------------------------------------------------------
// Files

IPFilterFileResult LoadIPFilterFile(const CFilePath& path, CRangeMap& map, const std::function<bool()>& stop)
{
	IPFilterFileResult result;
	if (!path.FileExists() || (stop && stop())) {
		return result;
	}

	// An archive is unpacked into a copy: the user's list stays as it is.
	wxString readName = path.GetFileSystemName();
	wxString unpacked;
	// An empty file is taken as text without guessing, so it loads as a list of no ranges and is
	// not reported as an unknown format.
	EFileType type = path.GetFileSize() == 0 ? EFT_Text : GuessFileType(path);
	if (type == EFT_Zip || type == EFT_GZip) {
		unpacked = wxFileName::CreateTempFileName(readName);
		if (unpacked.empty() || !CFilePath::CopyFile(path, CFilePath(unpacked), true)) {
			type = EFT_Error;
		} else {
			// The type of the unpacked content replaces the archive's type, so the check below
			// lets the list through only when text came out.
			type = UnpackArchive(CFilePath(unpacked), ListMemberNames(), MaxIPFilterListSize).type;
			readName = unpacked;
		}
	}

	if (type != EFT_Text) {
		AddLogLineC((CTextFormatter(_("Failed to load ipfilter.dat file '%s', unknown format encountered.")) % path)
			.GetString());
	} else if (std::FILE* file = std::fopen(readName.fn_str(), "rb")) {
		ScanListFile(file, map, stop, result);
		std::fclose(file);
		LogLoaded(result, path);
	} else {
		AddLogLineC((CTextFormatter(_("Failed to load ipfilter.dat file '%s', could not open file.")) % path)
			.GetString());
	}
	if (!unpacked.empty()) {
		// Reached on success and failure alike, so the temporary copy does not stay behind.
		wxRemoveFile(unpacked);
	}
	return result;
}

// ---------------------------------------------------------------------------
// Event

CIPFilterEvent::CIPFilterEvent(IPFilterTable& table)
	: wxEvent(-1, VESK_EVT_IPFILTER_LOADED)
{
	// Takes the contents by swapping, so the caller's table is empty afterwards. Clone therefore
	// passes a copy and not its own table.
	m_table.swap(table);
}

wxEvent* CIPFilterEvent::Clone() const
{
	IPFilterTable copy = m_table;
	// Texts handed to another thread must not share their buffers.
	for (wxString& text : copy.descriptions) {
		text = wxString(text.wc_str());
	}
	return new CIPFilterEvent(copy);
}

// ---------------------------------------------------------------------------
// Filter

CIPFilter::CIPFilter(const wxString& configDir)
	: m_configDir(configDir.empty() ? (g_app ? g_app->GetConfigDir() : ::GetConfigDir()) : configDir)
	, m_shared(std::make_shared<Shared>())
{
	// Owner and handler are set before Reload, since the task may finish and post its table at any
	// time after it was scheduled.
	m_shared->owner = this;
	Bind(VESK_EVT_IPFILTER_LOADED, &CIPFilter::OnIPFilterEvent, this);

	if (CreateListFile(JoinPaths(m_configDir, IPFilterFileName), IPFilterFileText)) {
		// A new list file: what was last fetched is gone.
		if (CPreferenceStore* preferences = g_app ? g_app->preferences : nullptr) {
			preferences->SetLastHTTPDownloadURL(HTTP_IPFilter, wxString());
		}
	}
	CreateListFile(JoinPaths(m_configDir, StaticIPFilterFileName), StaticIPFilterFileText);

	Reload();
	// The fetch itself waits until the first load has been delivered; OnIPFilterEvent starts it.
	m_updateAtStart = CPreferenceStore::IPFilterAutoLoad && !CPreferenceStore::IPFilterURL.empty();
}

CIPFilter::~CIPFilter()
{
	// A task still running delivers its table to nobody.
	std::lock_guard<std::mutex> lock(m_shared->lock);
	m_shared->owner = nullptr;
}

void CIPFilter::Reload()
{
	ScheduleLoad();
}

void CIPFilter::ScheduleLoad()
{
	// Several requests during one load collapse into a single further load, which reads the files
	// and the filter level afresh.
	if (m_loading) {
		m_reloadPending = true;
		return;
	}
	CIPFilterTask* task = new CIPFilterTask(m_shared, m_configDir, CPreferenceStore::FilterLevel, m_updatePending);
	if (CTaskScheduler::AddTask(task)) {
		// m_updatePending is dropped only once a task carrying it was accepted; otherwise it stays
		// set for a later load.
		m_loading = true;
		m_updatePending = false;
	}
}

size_t CIPFilter::GetRangeCount() const
{
	std::lock_guard<std::mutex> lock(m_tableLock);
	// Counts table pieces, not list ranges: a range longer than 0x8000 addresses may take several,
	// and ranges at or above the filter level are missing.
	return m_table.starts.size();
}

bool CIPFilter::IsFiltered(uint32_t code, bool isServer)
{
	if (isServer ? !CPreferenceStore::IpFilterServers : !CPreferenceStore::IpFilterClients) {
		return false;
	}
	// Until the first table arrives, each address is treated as blocked if filtering is on for its
	// kind, so nothing slips through during start-up.
	if (!m_ready) {
		if (theLogger.IsEnabled(LOGCAT_IP_FILTER)) {
			AddDebugLogLineN(LOGCAT_IP_FILTER,
				(CTextFormatter(wxT("Filtered IP %s because filter isn't ready yet.")) % IPv4ToText(code))
					.GetString());
		}
		CountFiltered(isServer);
		return true;
	}

	// Codes keep the first byte lowest; the table is in host order.
	const uint32_t address = ((code & 0xFF) << 24) | ((code & 0xFF00) << 8) | ((code >> 8) & 0xFF00) | (code >> 24);
	wxString description;
	{
		// The lock covers just the lookup and the copy of the description, so logging and counting
		// run without it.
		std::lock_guard<std::mutex> lock(m_tableLock);
		const ptrdiff_t index = m_table.Find(address);
		if (index < 0) {
			return false;
		}
		// BuildIPFilterTable fills in no descriptions, so a valid index can lie beyond the end of
		// that list.
		if (static_cast<size_t>(index) < m_table.descriptions.size()) {
			description = m_table.descriptions[index];
		}
	}
	if (theLogger.IsEnabled(LOGCAT_IP_FILTER)) {
		AddDebugLogLineN(LOGCAT_IP_FILTER, (CTextFormatter(wxT("Filtered IP %s%s")) % IPv4ToText(code)
			% (description.empty() ? wxString() : wxT(" (") + description + wxT(")"))).GetString());
	}
	CountFiltered(isServer);
	return true;
}

void CIPFilter::UpdateFromURL(const wxString& url)
{
	if (url.empty()) {
		return;
	}
	m_updateURL = url;
	// Fetched under a name of its own, so the current ipfilter.dat stays in use until a load has
	// checked the new list. ipfilter.dat is passed as the target for the only-if-newer check.
	StartHTTPDownload(HTTP_IPFilter, url, JoinPaths(m_configDir, IPFilterDownloadName),
		JoinPaths(m_configDir, IPFilterFileName), true, true);
}

void CIPFilter::OnDownloadFinished(int32_t result)
{
	if (result != HTTP_Success) {
		AddLogLineC((CTextFormatter(_("Failed to download %s from %s")) % IPFilterFileName % m_updateURL)
			.GetString());
		return;
	}
	// The next load checks the download and puts it in place.
	m_updatePending = true;
	// If a load is running, this only marks another one as pending, and the download is applied by
	// that one.
	ScheduleLoad();
}

void CIPFilter::OnIPFilterEvent(CIPFilterEvent& event)
{
	{
		std::lock_guard<std::mutex> lock(m_tableLock);
		// The old table goes into the event and is freed along with it, after the lock has been
		// released.
		m_table.swap(event.GetTable());
	}
	m_ready = true;
	// Has to be cleared before ScheduleLoad below, which would otherwise just mark the reload as
	// pending again.
	m_loading = false;
	if (m_reloadPending) {
		m_reloadPending = false;
		ScheduleLoad();
	}

	if (g_app && g_app->GetState() == APP_STATE_SHUTTINGDOWN) {
		return;
	}
	AddLogLineN(_("IP filter is ready"));
	if (g_app) {
		// Done after each load, not only the first, because a new table can block addresses that
		// passed before.
		if (CPreferenceStore::IpFilterClients && g_app->clientList) {
			g_app->clientList->FilterClientsByIP();
		}
		if (CPreferenceStore::IpFilterServers && g_app->serverList) {
			g_app->serverList->FilterServers();
		}
	}
	if (m_connectToAnyServerWhenReady || m_startKadWhenReady) {
		AddLogLineC(_("Connecting"));
	}
	if (m_connectToAnyServerWhenReady) {
		// Cleared before acting, so a later reload of the filter does not connect again.
		m_connectToAnyServerWhenReady = false;
		if (g_app && g_app->serverConnection) {
			g_app->serverConnection->ConnectToAnyServer(true, false);
		}
	}
	if (m_startKadWhenReady) {
		m_startKadWhenReady = false;
		if (g_app) {
			g_app->StartKadNetwork();
		}
	}
	if (g_app) {
		g_app->RefreshConnectionState(true);
	}
	// The sources kept at the last shutdown pass the filter now that it can
	// judge them.
	if (CPreferenceStore::UseSrcSeeds && g_app && g_app->downloadQueue) {
		CDownloadQueue& downloads = *g_app->downloadQueue;
		for (size_t i = 0; i < downloads.GetFileCount(); ++i) {
			if (CPartFile* file = downloads.GetFileByIndex(i)) {
				file->LoadSourceSeeds();
			}
		}
	}
	if (m_updateAtStart) {
		// Cleared first, because a successful fetch leads to another load and so back to this
		// handler; with the flag still set, each load would start the next fetch.
		m_updateAtStart = false;
		UpdateFromURL(CPreferenceStore::IPFilterURL);
	}
}
