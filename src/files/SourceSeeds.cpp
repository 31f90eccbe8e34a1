/*
 * Turns a list of sources into the seeds layout and turns a seeds file, new or older, into the
 * body of a source-exchange answer; the reader passes entries straight from one stream to the
 * other and never builds SourceSeed objects.
 */
#include "files/SourceSeeds.h"

#include "base/FileDataIO.h"
#include "base/MemFile.h"

#include <algorithm>

void WriteSourceSeeds(CFileDataIO& out, const std::vector<SourceSeed>& seeds, uint32_t now)
{
	const size_t count = std::min<size_t>(seeds.size(), SEEDS_MAX);
	out.WriteUInt8(0);
	out.WriteUInt8(static_cast<uint8_t>(count));
	for (size_t i = 0; i < count; ++i) {
		out.WriteAddress(seeds[i].destination);
		out.WriteHash(seeds[i].userHash);
		out.WriteUInt8(seeds[i].cryptOptions);
	}
	out.WriteUInt32(now);
}

SourceSeedsRead ReadSourceSeeds(CFileDataIO& in, uint32_t now)
{
	SourceSeedsRead result;
	uint8_t count = in.ReadUInt8();
	// A first byte of 0 means the real count follows; a first byte of 7 is itself the count of
	// seven bare destinations.
	result.current = count == 0;
	if (result.current) {
		count = in.ReadUInt8();
	}
	// More than a save ever writes is read past but not used.
	const uint16_t used = std::min<uint16_t>(count, SEEDS_MAX);
	CMemFile exchange(1024);
	exchange.WriteUInt16(used);
	for (uint16_t i = 0; i < count; ++i) {
		const CI2PAddress destination = in.ReadAddress();
		CMD4Digest userHash;
		uint8_t options = 0;
		if (result.current) {
			userHash = in.ReadHash();
			options = in.ReadUInt8();
		}
		if (i < used) {
			exchange.WriteAddress(destination);
			if (result.current) {
				exchange.WriteHash(userHash);
				exchange.WriteUInt8(options);
			}
		}
	}
	if (in.GetPosition() < in.GetLength()) {
		const uint32_t written = in.ReadUInt32();
		// Summed in 64 bits so that a late time cannot wrap: written at 1000, the seeds expire
		// from 8201 on.
		result.expired = uint64_t(written) + SEEDS_MAX_AGE < uint64_t(now);
	}
	const uint8_t* bytes = exchange.GetRawBuffer();
	result.exchange.assign(bytes, bytes + exchange.GetLength());
	return result;
}
