#pragma once

// CGapList: the bytes of a download that are still missing (its gaps), as
// disjoint inclusive ranges [start, end] of which no two touch, and per
// part of PARTSIZE bytes whether the part is complete. The per-part answer
// is cached: 0 complete, 1 incomplete, 2 not known since the last fill.
//
// A file whose size is a non-zero multiple of PARTSIZE has as many parts as
// it has full parts; any other file one more (a file of 0 bytes has one
// empty part, which is complete).

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class CGapList {
public:
	// Gaps by their end: first is the end, second the start.
	typedef std::map<uint64_t, uint64_t> GapMap;
	typedef GapMap::const_iterator const_iterator;

	// The largest file of the network (2^38 bytes).
	static constexpr uint64_t MaxFileSize = 274877906944ULL;

	// An empty list for a file of 0 bytes.
	CGapList();

	// Sets the file size and empties the list; when wholeFileMissing is set
	// the whole file becomes one gap and every part incomplete, otherwise
	// every part is complete. A size above MaxFileSize throws
	// CInvalidParamsEx.
	void Init(uint64_t fileSize, bool wholeFileMissing);

	uint64_t GetFileSize() const { return m_fileSize; }
	uint16_t GetPartCount() const { return m_partCount; }
	// The last part's size for the last part, else PARTSIZE.
	uint32_t GetPartSize(uint16_t part) const;

	// Marks [start, end] missing, merged with every gap it overlaps or
	// touches; an end beyond the file is cut to the file's last byte.
	void AddGap(uint64_t start, uint64_t end);
	// Marks the whole part missing.
	void AddPartGap(uint16_t part);
	// Marks [start, end] present (data arrived); the parts it touches become
	// "not known".
	void FillRange(uint64_t start, uint64_t end);

	// The missing bytes inside the part.
	uint32_t MissingBytesInPart(uint16_t part) const;
	// No gap overlaps [start, end]; false when end < start.
	bool IsRangeComplete(uint64_t start, uint64_t end) const;
	// The part has no missing byte. The empty extra part that follows a file
	// of an exact multiple of PARTSIZE counts as complete; parts beyond the
	// file do not.
	bool IsPartComplete(uint16_t part);
	// No gap is left.
	bool IsComplete() const { return m_gaps.empty(); }

	// The sum of all gap lengths.
	uint64_t GetGapSize() const;

	// Changes with every change of the gaps (Init, AddGap, AddPartGap,
	// FillRange), to a value no list of this process had before: two lists
	// of the same generation hold the same gaps (a copy keeps it).
	uint64_t GetGeneration() const { return m_generation; }

	// The gaps in the order of their ends.
	size_t GetGapCount() const { return m_gaps.size(); }
	const_iterator begin() const { return m_gaps.begin(); }
	const_iterator end() const { return m_gaps.end(); }

private:
	// Sets the status of every part from the part of start to that of end.
	void MarkParts(uint64_t start, uint64_t end, uint8_t status);
	uint64_t PartStart(uint16_t part) const;

	void NextGeneration();

	GapMap m_gaps;
	uint64_t m_generation = 0;
	uint64_t m_fileSize;
	uint16_t m_partCount;
	uint32_t m_lastPartSize;
	mutable uint64_t m_missingTotal;
	mutable bool m_missingTotalValid;
	std::vector<uint8_t> m_partStatus;
};
