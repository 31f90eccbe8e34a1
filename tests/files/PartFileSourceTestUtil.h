#pragma once

// Small fixtures for the tests of a download's sources, commands and texts:
// destinations made from a 32-bit code, downloads that live only in memory
// and sources attached to them, and scoped changes of settings.

#include "base/FileDataIO.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "base/Preferences.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "files/SourceExchange.h"
#include "net/Packet.h"
#include "peers/PeerClient.h"
#include "support/ScopedSetting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace pfsources_test {

// A valid destination (null certificate) whose code is code; the other
// bytes follow from it, so equal codes give equal destinations.
inline CI2PAddress MakeDestination(uint32_t code)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	raw[0] = static_cast<uint8_t>(code);
	raw[1] = static_cast<uint8_t>(code >> 8);
	raw[2] = static_cast<uint8_t>(code >> 16);
	raw[3] = static_cast<uint8_t>(code >> 24);
	// Key bytes that look like keys (they do not compress).
	uint32_t state = code * 2654435761u + 1;
	for (size_t i = 4; i < CI2PAddress::RAW_SIZE - 3; ++i) {
		state = state * 1664525u + 1013904223u;
		raw[i] = static_cast<uint8_t>(state >> 24);
	}
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

inline CMD4Digest MakeHash(uint8_t seed)
{
	uint8_t bytes[16];
	for (uint8_t i = 0; i < 16; ++i) {
		bytes[i] = static_cast<uint8_t>(seed + i);
	}
	return CMD4Digest(bytes);
}

// A download in memory only (no files): name, size and hash, the whole
// file missing.
inline std::unique_ptr<CPartFile> MakeDownload(const wxString& name, uint64_t size, uint8_t hashSeed = 1)
{
	std::unique_ptr<CPartFile> file(new CPartFile());
	file->SetFileHash(MakeHash(hashSeed));
	file->SetFileName(CFilePath(name));
	file->SetFileSize(size);
	file->GetGapList().Init(size, true);
	return file;
}

// A new source of the download in the given download state.
inline CClientRef AddSource(CPartFile& file, uint32_t code, uint8_t state)
{
	CClientRef ref(new CPeerClient(MakeDestination(code), CI2PAddress::null, &file, 1));
	file.InsertSource(ref);
	ref->ChangeDownloadState(state);
	return ref;
}

// A part map of bits parts with the listed parts set.
inline CBitArray PartMap(size_t bits, const std::vector<size_t>& set)
{
	CBitArray map(bits);
	for (size_t part : set) {
		map.Set(part);
	}
	return map;
}

using tolvo_test::ScopedDebugCategory;
using tolvo_test::ScopedSetting;

// What an answer packet says: framing, version, hash, count and entries.
struct Answer {
	bool sx2 = false;
	uint8_t version = 0;
	CMD4Digest hash;
	uint16_t count = 0;
	uint32_t payloadSize = 0;
	std::vector<SourceExchangeEntry> entries;
};

inline Answer Decode(CProtocolPacket& packet, uint8_t sx1Version = 0)
{
	Answer answer;
	EXPECT_EQ(packet.GetProtocol() == OP_PEXILPROT || packet.GetProtocol() == OP_PACKEDPROT, true);
	if (packet.IsPacked()) {
		EXPECT_TRUE(packet.Unpack(1000000));
	}
	answer.sx2 = packet.GetOpCode() == OP_ANSWERSOURCES2;
	answer.payloadSize = packet.GetPacketSize();
	CMemFile in(packet.GetPayload(), packet.GetPacketSize());
	answer.version = answer.sx2 ? in.ReadUInt8() : sx1Version;
	answer.hash = in.ReadHash();
	const uint64_t countAt = in.GetPosition();
	answer.count = in.ReadUInt16();
	in.Seek(static_cast<int64_t>(countAt), SEEK_FROM_START);
	uint8_t used = 0;
	EXPECT_EQ(ReadSourceExchangeEntries(in, answer.version, answer.sx2, wxT("file"), answer.entries, used), SXREAD_OK);
	return answer;
}

} // namespace pfsources_test
