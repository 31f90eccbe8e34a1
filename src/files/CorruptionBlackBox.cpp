/*
 * Received byte ranges are cut at part boundaries and kept per part as records until a check of
 * some range settles them. Settling moves the overlapping bytes out of the records into two
 * counters per sender, one for verified and one for corrupt data, and evaluation weighs the two
 * against each other to choose between a debug report and a ban. Evaluation does not reset the
 * counters, so a sender with corrupt data is judged again each time it runs. No lock is taken
 * here.
 */
#include "files/CorruptionBlackBox.h"

#include "base/Format.h"
#include "base/Helpers.h"
#include "base/IPv4.h"
#include "base/Logger.h"
#include "files/PartSizes.h"

#include <wx/intl.h>

#include <algorithm>

namespace {

// Parts are keyed by uint16_t in m_records; a higher number would be cut by the cast and land in
// another part.
constexpr uint64_t MaxPart = 0xFFFF;

uint64_t Lookup(const std::map<uint32_t, uint64_t>& counters, uint32_t code)
{
	const auto it = counters.find(code);
	return it == counters.end() ? 0 : it->second;
}

} // namespace

CCorruptionBlackBox::CCorruptionBlackBox(const wxString& fileName)
	: m_fileName(fileName)
{
}

void CCorruptionBlackBox::RecordReceivedRange(uint64_t start, uint64_t end, uint32_t senderCode)
{
	// Each pass records the piece lying in one part. A range from PARTSIZE - 10 to PARTSIZE + 4
	// gives the last 10 bytes of part 0 and then offsets 0 to 4 of part 1. With start above end
	// nothing is recorded.
	while (start <= end) {
		const uint64_t part = start / PARTSIZE;
		if (part > MaxPart) {
			// No download has parts out there.
			return;
		}
		const uint64_t partStart = part * PARTSIZE;
		const uint64_t partLast = partStart + PARTSIZE - 1;
		RecordInPart(static_cast<uint16_t>(part), static_cast<uint32_t>(start - partStart),
			static_cast<uint32_t>(std::min(end, partLast) - partStart), senderCode);
		if (end <= partLast) {
			return;
		}
		start = partLast + 1;
	}
}

void CCorruptionBlackBox::RecordInPart(uint16_t part, uint32_t start, uint32_t end, uint32_t senderCode)
{
	RecordList& records = m_records[part];
	for (Record& record : records) {
		// Offsets are inclusive, so 0-99 followed by 100-199 from the same sender grows into one
		// record 0-199. A piece that closes a gap is joined to one neighbour only.
		if (record.sender == senderCode && record.end + 1 == start) {
			record.end = end;
			return;
		}
	}
	for (Record& record : records) {
		if (record.sender == senderCode && end + 1 == record.start) {
			record.start = start;
			return;
		}
	}
	records.push_back(Record{start, end, senderCode});
	AddDebugLogLineN(LOGCAT_PART_FILES,
		(CTextFormatter(wxT("CorruptionBlackBox(%s): transferred: new record for part %d (%d - %d, %s)"))
			% m_fileName % part % start % end % IPv4ToText(senderCode)).GetString());
}

void CCorruptionBlackBox::MarkRange(bool verified, uint16_t part, uint32_t start, uint32_t end)
{
	if (end < start) {
		return;
	}
	const auto found = m_records.find(part);
	if (found == m_records.end()) {
		return;
	}
	RecordList kept;
	for (const Record& record : found->second) {
		if (record.end < start || record.start > end) {
			kept.push_back(record);
			continue;
		}
		// Both ends count: record 100-299 against a checked range 200-399 overlaps in 299 - 200 +
		// 1 = 100 bytes.
		const uint64_t overlap = uint64_t(std::min(record.end, end)) - std::max(record.start, start) + 1;
		if (verified) {
			m_verified[record.sender] += overlap;
		} else {
			m_corrupt[record.sender] += std::max<uint64_t>(overlap, EMBLOCKSIZE);
		}
		// What lies outside the checked range stays open for a later check. Record 0-299 checked
		// at 100-199 leaves 0-99 and 200-299.
		if (record.start < start) {
			kept.push_back(Record{record.start, start - 1, record.sender});
		}
		if (record.end > end) {
			kept.push_back(Record{end + 1, record.end, record.sender});
		}
	}
	// An empty list is not kept, so GetRecords answers null once everything is settled.
	if (kept.empty()) {
		m_records.erase(found);
	} else {
		found->second.swap(kept);
	}
}

void CCorruptionBlackBox::EvaluateClients(CCorruptionBlackBoxClients& clients)
{
	for (const auto& entry : m_corrupt) {
		const uint32_t code = entry.first;
		const uint64_t corrupt = entry.second;
		if (corrupt == 0) {
			continue;
		}
		const uint64_t total = corrupt + Lookup(m_verified, code);
		// The division rounds down: 329 corrupt bytes of 1000 give 32 and stay within the limit,
		// 330 give 33 and lead to a ban. The total cannot be zero because corrupt is not.
		const uint64_t share = corrupt * 100 / total;

		wxString fullInfo;
		wxString shortInfo;
		const bool known = clients.FindClient(code, fullInfo, shortInfo);
		if (!known) {
			fullInfo = shortInfo = IPv4ToText(code);
		}

		if (share <= MaxCorruptPercent) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				(CTextFormatter(wxT("CorruptionBlackBox(%s): Reporting: Found client which probably sent %d of %d corrupted data, but it is within the acceptable limit, %s"))
					% m_fileName % corrupt % total % fullInfo).GetString());
			if (known) {
				clients.TrackClient(code);
			}
			continue;
		}

		if (known) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				(CTextFormatter(wxT("CorruptionBlackBox(%s): Banning: Found client which sent %d of %d corrupted data, %s"))
					% m_fileName % corrupt % total % fullInfo).GetString());
			clients.TrackClient(code);
			clients.BanClient(code);
		} else {
			clients.BanAddress(code);
		}
		AddLogLineN((CTextFormatter(_("Banned client %s for sending %s corrupt data of %s total for the file '%s'"))
			% shortInfo % FormatSize(corrupt) % FormatSize(total) % m_fileName).GetString());
	}
}

const CCorruptionBlackBox::RecordList* CCorruptionBlackBox::GetRecords(uint16_t part) const
{
	const auto it = m_records.find(part);
	return it == m_records.end() ? nullptr : &it->second;
}

uint64_t CCorruptionBlackBox::GetVerifiedBytes(uint32_t senderCode) const
{
	return Lookup(m_verified, senderCode);
}

uint64_t CCorruptionBlackBox::GetCorruptBytes(uint32_t senderCode) const
{
	return Lookup(m_corrupt, senderCode);
}
