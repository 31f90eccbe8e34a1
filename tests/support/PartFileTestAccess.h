#pragma once

// Test access to a download's private state, and a reference file with the
// hashes a download of it needs: tests build a real download in a temporary
// folder and feed it the reference's bytes (or damaged copies of them).

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/Preferences.h"
#include "files/FileHasher.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class CPartFileTestAccess {
public:
	static std::vector<uint16_t>& Availability(CPartFile& file) { return file.m_partAvailability.Edit(); }
	static std::set<CClientRef>& Sources(CPartFile& file) { return file.m_sources.Edit(); }
	static std::list<RequestedBlock*>& RequestedBlocks(CPartFile& file) { return file.m_requestedBlocks.Edit(); }
	static std::vector<uint16_t>& CorruptedParts(CPartFile& file) { return file.m_corruptedParts; }
	static CFileAutoClose& DataFile(CPartFile& file) { return file.m_dataFile; }
	static size_t BufferedEntries(const CPartFile& file) { return file.m_writeBuffer.size(); }
	static uint16_t Rank(const CPartFile& file, uint16_t part, uint16_t frequency)
	{
		return file.RankPartForSelection(part, frequency);
	}
	static std::vector<std::pair<uint64_t, uint64_t>> StateFileGaps(const CPartFile& file)
	{
		return file.GapsForStateFile(SIZE_MAX);
	}
	static void SetStatusByte(CPartFile& file, uint8_t status) { file.m_status = status; }
	static void SetStoppedFlag(CPartFile& file, bool stopped) { file.m_stopped = stopped; }
	static void SetActiveSeconds(CPartFile& file, uint32_t seconds) { file.m_activeSeconds = seconds; }
	// The active time runs from then (seconds of the calendar).
	static void SetActiveSince(CPartFile& file, uint64_t since) { file.m_activeSince = since; }
};

namespace tolvo_test {

// Deterministic content and its eD2k hashes.
struct ReferenceFile {
	explicit ReferenceFile(uint64_t size, uint32_t seed = 1)
		: bytes(static_cast<size_t>(size))
	{
		uint32_t state = seed * 2654435761u + 7;
		for (uint8_t& b : bytes) {
			state ^= state << 13;
			state ^= state >> 17;
			state ^= state << 5;
			b = static_cast<uint8_t>(state >> 24);
		}
		for (uint64_t start = 0; start < size; start += PARTSIZE) {
			const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(PARTSIZE, size - start));
			partHashes.push_back(CMD4Hasher::Digest(bytes.data() + start, length));
		}
		if (size != 0 && size % PARTSIZE == 0) {
			partHashes.push_back(CMD4Hasher::Digest(nullptr, 0));
		}
		fileHash = ComputeED2KFileHash(partHashes);
		// A single part smaller than PARTSIZE has no part hashes.
		if (partHashes.size() == 1) {
			partHashes.clear();
		}
	}

	uint64_t Size() const { return bytes.size(); }
	const uint8_t* At(uint64_t offset) const { return bytes.data() + offset; }

	std::vector<uint8_t> bytes;
	std::vector<CMD4Digest> partHashes;
	CMD4Digest fileHash;
};

// A new download of the reference in the temporary folder of the
// preferences, with the reference's hash set unless withHashSet is off.
inline std::unique_ptr<CPartFile> MakeDownload(const ReferenceFile& reference, const wxString& name = wxT("test.bin"),
	bool withHashSet = true)
{
	std::unique_ptr<CPartFile> file(new CPartFile());
	file->SetFileHash(reference.fileHash);
	file->SetFileName(CFilePath(name));
	file->SetFileSize(reference.Size());
	file->CreateNew();
	if (withHashSet) {
		file->SetPartHashes(reference.partHashes);
		file->SetHashSetNeeded(false);
	}
	CPartFileTestAccess::Availability(*file).assign(file->GetPartCount(), 0);
	return file;
}

} // namespace tolvo_test
