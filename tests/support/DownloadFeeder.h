#pragma once

// A generated reference file and the pieces of its download, shared by the
// download end-to-end tests and the download harness program: the bytes, the
// hashes and the ed2k link of the reference, the block grid, feeding blocks
// into a download the way a peer's data packets arrive, and an independent
// reader of the ranges a ".part.met" state file claims present.

#include "base/File.h"
#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "files/AICHHashTree.h"
#include "files/FileArea.h"
#include "files/FileHasher.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SHAHashSet.h"

#include <wx/string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tolvo_test {

// The reference size of the end-to-end runs: several parts and a short last
// one.
constexpr uint64_t REFERENCE_SIZE = 3 * PARTSIZE + 12345;
// The payload of one data packet of a peer.
constexpr uint32_t PACKET_SIZE = 10240;

// Deterministic bytes (xorshift), different for every seed.
inline std::vector<uint8_t> MakeReferenceBytes(uint64_t size, uint32_t seed)
{
	std::vector<uint8_t> bytes(static_cast<size_t>(size));
	uint32_t x = 0x9E3779B9u ^ (seed * 2654435761u);
	for (uint8_t& b : bytes) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = static_cast<uint8_t>(x >> 11);
	}
	return bytes;
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
	std::ofstream out(path, std::ios::binary | std::ios::trunc);
	out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
	return static_cast<bool>(out);
}

inline std::vector<uint8_t> ReadBytes(const std::string& path)
{
	std::vector<uint8_t> bytes;
	std::ifstream in(path, std::ios::binary | std::ios::ate);
	if (in) {
		bytes.resize(static_cast<size_t>(in.tellg()));
		in.seekg(0);
		in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		bytes.resize(static_cast<size_t>(in.gcount()));
	}
	return bytes;
}

// The hashes a peer network knows the reference by.
struct ReferenceHashes {
	CMD4Digest fileHash;
	std::vector<CMD4Digest> partHashes;
	CAICHHashValue aichMaster;
};

// Hashes the first size bytes of the file at path (MD4 parts and AICH tree).
inline bool HashReference(const std::string& path, uint64_t size, ReferenceHashes& out)
{
	CFileAutoClose file;
	if (!file.Open(CFilePath(wxString::FromUTF8(path.c_str())))) {
		return false;
	}
	CSHAHashSet aich(nullptr);
	aich.SetFileSize(size);
	FileHashes md4;
	if (!HashFile(file, size, &md4, &aich.GetHashTree())) {
		return false;
	}
	out.fileHash = md4.fileHash;
	out.partHashes = md4.partHashes;
	out.aichMaster = aich.GetMasterHash();
	return true;
}

// "ed2k://|file|name|size|hash|p=..|h=..|/": with the part hashes of a file
// of more than one part and the AICH master hash.
inline wxString BuildED2KLink(const wxString& name, uint64_t size, const ReferenceHashes& hashes)
{
	wxString link = wxT("ed2k://|file|") + name + wxString::Format(wxT("|%llu|"), static_cast<unsigned long long>(size))
		+ hashes.fileHash.Encode() + wxT("|");
	if (hashes.partHashes.size() > 1) {
		link += wxT("p=");
		for (size_t i = 0; i < hashes.partHashes.size(); ++i) {
			link += (i ? wxT(":") : wxT("")) + hashes.partHashes[i].Encode();
		}
		link += wxT("|");
	}
	link += wxT("h=") + hashes.aichMaster.GetBase32() + wxT("|/");
	return link;
}

// One block of the request grid, inclusive.
struct BlockRange {
	uint64_t start;
	uint64_t end;
	uint64_t Length() const { return end - start + 1; }
	uint16_t Part() const { return static_cast<uint16_t>(start / PARTSIZE); }
};

// Every block of a file of that size: EMBLOCKSIZE steps from each part's
// start, never across a part.
inline std::vector<BlockRange> GridBlocks(uint64_t size)
{
	std::vector<BlockRange> blocks;
	for (uint64_t partStart = 0; partStart < size; partStart += PARTSIZE) {
		const uint64_t partEnd = std::min(partStart + PARTSIZE, size) - 1;
		for (uint64_t start = partStart; start <= partEnd; start += EMBLOCKSIZE) {
			blocks.push_back(BlockRange{start, std::min<uint64_t>(start + EMBLOCKSIZE - 1, partEnd)});
		}
	}
	return blocks;
}

// Feeds the block into the download in packets as a peer's data arrives;
// with corrupt set, every byte of the block is changed. The bytes the
// download took.
inline uint64_t FeedBlock(CPartFile& download, const std::vector<uint8_t>& reference, const BlockRange& block,
	const CPeerClient* sender, bool corrupt = false)
{
	uint64_t taken = 0;
	std::vector<uint8_t> packet;
	for (uint64_t start = block.start; start <= block.end; start += PACKET_SIZE) {
		const uint64_t end = std::min<uint64_t>(start + PACKET_SIZE - 1, block.end);
		packet.assign(reference.begin() + static_cast<std::ptrdiff_t>(start),
			reference.begin() + static_cast<std::ptrdiff_t>(end) + 1);
		if (corrupt) {
			for (uint8_t& b : packet) {
				b = static_cast<uint8_t>(~b);
			}
		}
		taken += download.BufferReceivedData(
			packet.data(), static_cast<uint32_t>(packet.size()), start, end, nullptr, sender);
	}
	return taken;
}

// The missing ranges (inclusive) a state file records, read with the tag
// reader alone, independently of the download's own loader. False when the
// file is missing or does not parse to its end; the gaps read so far are
// still returned then.
struct StateFileClaims {
	uint64_t size = 0;
	std::vector<std::pair<uint64_t, uint64_t>> gaps;
};

inline bool ReadStateFileClaims(const std::string& path, StateFileClaims& out)
{
	out = StateFileClaims();
	const std::vector<uint8_t> bytes = ReadBytes(path);
	if (bytes.empty()) {
		return false;
	}
	std::map<uint64_t, std::pair<uint64_t, uint64_t>> gaps;
	bool complete = false;
	try {
		CMemFile file(bytes.data(), static_cast<uint32_t>(bytes.size()));
		const uint8_t version = file.ReadUInt8();
		if (version != PARTFILE_VERSION && version != PARTFILE_VERSION_LARGEFILE) {
			return false;
		}
		file.ReadUInt32();
		file.ReadHash();
		const uint16_t partHashes = file.ReadUInt16();
		for (uint16_t i = 0; i < partHashes; ++i) {
			file.ReadHash();
		}
		const uint32_t count = file.ReadUInt8();
		for (uint32_t i = 0; i < count; ++i) {
			const CTag tag(file, false);
			if (tag.GetNameID() == TAG_FILESIZE && tag.HasIntegerType() && out.size == 0) {
				out.size = tag.GetInteger();
			} else if (tag.GetNameID() == TAG_GAP_START || tag.GetNameID() == TAG_GAP_END) {
				const std::pair<uint64_t, uint64_t> value = tag.GetUint64Uint64();
				auto& gap = gaps.emplace(value.first, std::make_pair(UINT64_MAX, UINT64_MAX)).first->second;
				(tag.GetNameID() == TAG_GAP_START ? gap.first : gap.second) = value.second;
			}
		}
		complete = file.GetPosition() == file.GetLength();
	} catch (const CVeskException&) {
		complete = false;
	}
	// As the loader takes them: a gap with an end missing is dropped (its
	// bytes count as present), an end past the size is cut.
	for (const auto& entry : gaps) {
		const uint64_t first = entry.second.first;
		const uint64_t endPlusOne = entry.second.second;
		if (first == UINT64_MAX || endPlusOne == UINT64_MAX || endPlusOne == 0 || first > endPlusOne - 1
			|| first >= out.size) {
			continue;
		}
		out.gaps.emplace_back(first, std::min(endPlusOne - 1, out.size - 1));
	}
	return complete;
}

// The first offset in [0, size) outside every gap where the data file
// differs from the reference; -1 when every claimed byte is right.
inline int64_t FirstWrongClaimedByte(const StateFileClaims& claims, const std::vector<uint8_t>& reference,
	const std::vector<uint8_t>& data)
{
	std::vector<std::pair<uint64_t, uint64_t>> gaps = claims.gaps;
	std::sort(gaps.begin(), gaps.end());
	uint64_t pos = 0;
	size_t next = 0;
	while (pos < reference.size()) {
		while (next < gaps.size() && gaps[next].second < pos) {
			++next;
		}
		if (next < gaps.size() && gaps[next].first <= pos) {
			pos = gaps[next].second + 1;
			continue;
		}
		const uint64_t until = next < gaps.size() ? std::min<uint64_t>(gaps[next].first, reference.size())
			: reference.size();
		for (; pos < until; ++pos) {
			if (pos >= data.size() || data[pos] != reference[pos]) {
				return static_cast<int64_t>(pos);
			}
		}
	}
	return -1;
}

} // namespace tolvo_test
