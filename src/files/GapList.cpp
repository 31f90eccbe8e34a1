/*
 * Keeps the missing ranges of a download in a map ordered by each gap's last byte, so one
 * lower_bound finds the first gap that reaches a position. AddGap and FillRange cut their range to
 * the file, take a new generation, mark the touched parts and then edit the map. A fill leaves
 * those parts undecided, and IsPartComplete settles one from the map when it is next asked about.
 * The total of missing bytes is cached too and summed again after a change.
 */
#include "files/GapList.h"

#include "base/Exceptions.h"
#include "files/PartSizes.h"

#include <algorithm>
#include <atomic>

namespace {

enum PartState : uint8_t {
	PartComplete = 0,
	PartIncomplete = 1,
	PartUnknown = 2
};

// The last generation handed out, by any list.
std::atomic<uint64_t> s_lastGeneration{0};

} // namespace

// The atomic increment gives lists on different threads different numbers; 0 is never handed out.
void CGapList::NextGeneration()
{
	m_generation = ++s_lastGeneration;
}

CGapList::CGapList()
{
	Init(0, false);
}

void CGapList::Init(uint64_t fileSize, bool wholeFileMissing)
{
	if (fileSize > MaxFileSize) {
		throw CInvalidParamsEx(wxT("CGapList: file size above the largest supported size."));
	}
	NextGeneration();
	m_fileSize = fileSize;
	m_lastPartSize = static_cast<uint32_t>(fileSize % PARTSIZE);
	m_partCount = static_cast<uint16_t>(fileSize / PARTSIZE + 1);
	// A file of exactly two parts arrives here with remainder 0 and count 3, and leaves with a
	// full last part and count 2. An empty file keeps count 1 and size 0.
	if (fileSize != 0 && m_lastPartSize == 0) {
		m_lastPartSize = static_cast<uint32_t>(PARTSIZE);
		--m_partCount;
	}
	m_gaps.clear();
	m_missingTotalValid = false;
	// A file of 0 bytes misses nothing, so its one empty part is complete.
	const bool missing = wholeFileMissing && fileSize != 0;
	m_partStatus.assign(m_partCount, missing ? PartIncomplete : PartComplete);
	if (missing) {
		m_gaps[fileSize - 1] = 0;
	}
}

uint64_t CGapList::PartStart(uint16_t part) const
{
	return uint64_t(part) * PARTSIZE;
}

uint32_t CGapList::GetPartSize(uint16_t part) const
{
	return part + 1u == m_partCount ? m_lastPartSize : static_cast<uint32_t>(PARTSIZE);
}

void CGapList::MarkParts(uint64_t start, uint64_t end, uint8_t status)
{
	// Both ends lie inside the file here, so every index is a part.
	for (uint64_t part = start / PARTSIZE; part <= end / PARTSIZE; ++part) {
		m_partStatus[part] = status;
	}
	m_missingTotalValid = false;
}

void CGapList::AddGap(uint64_t start, uint64_t end)
{
	if (end < start || start >= m_fileSize) {
		return;
	}
	end = std::min(end, m_fileSize - 1);
	NextGeneration();
	MarkParts(start, end, PartIncomplete);

	// Every gap that overlaps or touches [start, end] joins it.
	auto it = m_gaps.lower_bound(start == 0 ? 0 : start - 1);
	// With gaps [10,19] and [30,39], adding [20,29] starts at the gap ending at 19, since the
	// search began at start - 1. Both gaps are absorbed, leaving [10,39] stored under 39.
	while (it != m_gaps.end() && it->second <= end + 1) {
		start = std::min(start, it->second);
		end = std::max(end, it->first);
		it = m_gaps.erase(it);
	}
	m_gaps[end] = start;
}

void CGapList::AddPartGap(uint16_t part)
{
	if (part >= m_partCount) {
		return;
	}
	const uint32_t size = GetPartSize(part);
	if (size == 0) {
		return;
	}
	AddGap(PartStart(part), PartStart(part) + size - 1);
	m_partStatus[part] = PartIncomplete;
}

void CGapList::FillRange(uint64_t start, uint64_t end)
{
	if (end < start || start >= m_fileSize) {
		return;
	}
	end = std::min(end, m_fileSize - 1);
	NextGeneration();
	MarkParts(start, end, PartUnknown);

	auto it = m_gaps.lower_bound(start);
	while (it != m_gaps.end() && it->second <= end) {
		const uint64_t gapStart = it->second;
		const uint64_t gapEnd = it->first;
		if (gapStart < start) {
			// The piece before the range keeps the gap's start.
			if (gapEnd > end) {
				// The range lies inside the gap: the piece after it is the
				// gap's entry, with a new start.
				it->second = end + 1;
				// Filling [40,59] in the gap [0,99] leaves the entry under 99 starting at 60 and
				// adds [0,39] under key 39.
				m_gaps[start - 1] = gapStart;
				return;
			}
			it = m_gaps.erase(it);
			// The new key lies before the iterator, which the insertion leaves valid, so the loop
			// does not meet this piece again.
			m_gaps[start - 1] = gapStart;
			continue;
		}
		if (gapEnd > end) {
			it->second = end + 1;
			return;
		}
		it = m_gaps.erase(it);
	}
}

uint32_t CGapList::MissingBytesInPart(uint16_t part) const
{
	if (part >= m_partCount || GetPartSize(part) == 0) {
		return 0;
	}
	const uint64_t first = PartStart(part);
	const uint64_t last = first + GetPartSize(part) - 1;
	uint64_t missing = 0;
	for (auto it = m_gaps.lower_bound(first); it != m_gaps.end() && it->second <= last; ++it) {
		// A gap may span several parts, so only its overlap with this one counts.
		missing += std::min(it->first, last) - std::max(it->second, first) + 1;
	}
	return static_cast<uint32_t>(missing);
}

bool CGapList::IsRangeComplete(uint64_t start, uint64_t end) const
{
	if (end < start) {
		return false;
	}
	if (start >= m_fileSize) {
		// Nothing of the file lies there, so nothing is missing.
		return true;
	}
	end = std::min(end, m_fileSize - 1);
	const auto it = m_gaps.lower_bound(start);
	// Gaps are disjoint, so the first one ending at or after start also begins earliest; if it
	// begins past end, so do the later ones.
	return it == m_gaps.end() || it->second > end;
}

bool CGapList::IsPartComplete(uint16_t part)
{
	if (part == m_partCount && m_lastPartSize == PARTSIZE) {
		return true;
	}
	if (part >= m_partCount) {
		return false;
	}
	uint8_t& status = m_partStatus[part];
	if (status == PartUnknown) {
		const uint32_t size = GetPartSize(part);
		const bool complete = size == 0 || IsRangeComplete(PartStart(part), PartStart(part) + size - 1);
		status = complete ? PartComplete : PartIncomplete;
	}
	return status == PartComplete;
}

uint64_t CGapList::GetGapSize() const
{
	if (!m_missingTotalValid) {
		m_missingTotal = 0;
		for (const auto& gap : m_gaps) {
			m_missingTotal += gap.first - gap.second + 1;
		}
		m_missingTotalValid = true;
	}
	return m_missingTotal;
}
