// Feeds arbitrary text to the IP-filter line scanner, line by line, puts the
// ranges it finds into a range map and builds the lookup table from it.
// Checks that descriptions stay inside their line, that the map stays
// sorted and disjoint, and that the table blocks exactly the map's ranges
// below the filter level.

#include "app/IPFilter.h"
#include "base/Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

const uint8_t FilterLevel = 127;

void Check(bool condition)
{
	if (!condition) {
		std::abort();
	}
}

bool Blocked(const CRangeMap& map, uint64_t address)
{
	if (address > 0xFFFFFFFFu) {
		return false;
	}
	CRangeMap::Map::const_iterator it = map.begin();
	for (; it != map.end(); ++it) {
		if (it->first <= address && address <= it->second.last) {
			return it->second.level < FilterLevel;
		}
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const char* text = reinterpret_cast<const char*>(data);
	const char* end = text + size;
	CRangeMap map;
	try {
		while (text <= end) {
			const char* newline = static_cast<const char*>(std::memchr(text, '\n', static_cast<size_t>(end - text)));
			const char* lineEnd = newline ? newline : end;
			const size_t length = static_cast<size_t>(lineEnd - text);
			IPFilterLine line;
			if (ParseIPFilterLine(text, length, line) == IPFilterLineKind::Range) {
				Check(line.descriptionStart <= length && line.descriptionLength <= length - line.descriptionStart);
				if (line.first <= line.last) {
					map.Insert(line.first, line.last, line.level);
				}
			}
			if (!newline) {
				break;
			}
			text = newline + 1;
		}
	} catch (const CVeskException&) {
		// Insert refuses reversed ranges; none are given to it.
		std::abort();
	}

	// Sorted, disjoint, and same-level neighbours merged.
	uint64_t previousLast = 0;
	int previousLevel = -1;
	for (const CRangeMap::Map::value_type& range : map) {
		Check(range.first <= range.second.last);
		if (previousLevel >= 0) {
			Check(range.first > previousLast);
			Check(!(range.first == previousLast + 1 && range.second.level == previousLevel));
		}
		previousLast = range.second.last;
		previousLevel = range.second.level;
	}

	IPFilterTable table;
	BuildIPFilterTable(map, FilterLevel, table);
	Check(table.starts.size() == table.lengths.size());
	for (const CRangeMap::Map::value_type& range : map) {
		const uint64_t edges[] = {range.first, range.second.last, static_cast<uint64_t>(range.first) - 1,
			static_cast<uint64_t>(range.second.last) + 1};
		for (uint64_t address : edges) {
			if (address <= 0xFFFFFFFFu) {
				Check((table.Find(static_cast<uint32_t>(address)) >= 0) == Blocked(map, address));
			}
		}
	}
	return 0;
}
