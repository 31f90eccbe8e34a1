#pragma once

// Helpers shared by the tests of AICH trees, hash sets and file hashing.

#include "base/MemFile.h"
#include "files/AICHHashTree.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace aich_test {

// Deterministic bytes that differ from block to block.
inline std::vector<uint8_t> PseudoRandomBytes(size_t count, uint32_t seed)
{
	std::vector<uint8_t> bytes(count);
	uint32_t state = seed * 2654435761u + 1;
	for (size_t i = 0; i < count; ++i) {
		state ^= state << 13;
		state ^= state >> 17;
		state ^= state << 5;
		bytes[i] = static_cast<uint8_t>(state >> 24);
	}
	return bytes;
}

// Writes size pseudo-random bytes to the path, a MiB at a time.
inline void WriteFile(const std::string& path, uint64_t size, uint32_t seed)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	const std::vector<uint8_t> chunk = PseudoRandomBytes(1 << 20, seed);
	uint64_t written = 0;
	uint32_t rotate = 0;
	while (written < size) {
		const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size() - rotate, size - written));
		out.write(reinterpret_cast<const char*>(chunk.data() + rotate), std::streamsize(n));
		written += n;
		rotate = (rotate + 4099) % 65536;
	}
}

// A file record as the hash set sees it.
class FakeOwner : public CAICHHashSetOwner {
public:
	explicit FakeOwner(uint64_t size = 0, bool download = false)
		: size(size), download(download)
	{
	}

	uint64_t GetAICHFileSize() const override { return size; }
	wxString GetAICHFileName() const override { return name; }
	bool IsAICHDownload() const override { return download; }
	bool IsAICHDownloadQueued() const override { return queued; }
	uint64_t GetAICHDownloadSerial() const override { return serial; }
	void RequestAICHRecovery(uint16_t part) override { requestedParts.push_back(part); }

	uint64_t size;
	bool download;
	bool queued = false;
	uint64_t serial = 0;
	wxString name = wxT("test.bin");
	std::vector<uint16_t> requestedParts;
};

// Fills the tree below the root with block hashes made from the seed and
// computes its inner hashes.
inline void FillTree(CAICHHashTree& root, uint32_t seed)
{
	const uint64_t count = GetAICHBlockCount(root.GetDataSize());
	const std::vector<uint8_t> hashes = PseudoRandomBytes(static_cast<size_t>(count * CAICHHashValue::HashSize), seed);
	CMemFile stream(hashes.data(), static_cast<uint32_t>(hashes.size()));
	root.LoadLowestLevelHashs(stream);
	std::unique_ptr<CAICHHashAlgo> algo = CreateAICHHashAlgo();
	root.ReCalculateHash(*algo, false);
}

// A complete hash set of a shared file of the owner's size.
inline void MakeCompleteSet(CSHAHashSet& set, uint32_t seed)
{
	set.SetFileSize(set.GetOwner()->GetAICHFileSize());
	FillTree(set.GetHashTree(), seed);
	set.SetStatus(AICH_HASHSETCOMPLETE);
}

// The block-level hashes of a tree, left to right, as bytes.
inline std::vector<uint8_t> LeafBytes(const CAICHHashTree& root)
{
	CMemFile out(1 << 16);
	if (!root.WriteLowestLevelHashs(out, 0, true, false)) {
		return {};
	}
	const uint8_t* raw = out.GetRawBuffer();
	return std::vector<uint8_t>(raw, raw + out.GetLength());
}

// The threads of this process, from the system's own count; -1 when it
// cannot be read.
inline int ThreadCount()
{
	std::ifstream status("/proc/self/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.compare(0, 8, "Threads:") == 0) {
			return std::atoi(line.c_str() + 8);
		}
	}
	return -1;
}

// Whether the process is back to count threads. A joined thread may still
// be counted for a moment while the system finishes its exit, so this
// looks a few times (for at most two seconds).
inline bool WaitForThreadCount(int count)
{
	for (int attempt = 0; attempt < 2000; ++attempt) {
		if (ThreadCount() == count) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	return false;
}

inline std::vector<uint8_t> ReadAll(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& path, const std::vector<uint8_t>& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

} // namespace aich_test
