#pragma once

// The ".seeds" file of a download ("NNN.part.met.seeds"): a few good
// sources kept across a restart, written at shutdown and read once the IP
// filter is ready. Little-endian:
//   marker   u8    0 (a non-zero first byte is the count of the older
//                  layout, whose entries are destinations only)
//   count    u8    at most SEEDS_MAX
//   entries  count x (destination 387, user hash 16, options 1), the
//                  options byte as in a source-exchange entry
//   time     u32   seconds since 1970 when the file was written; a file
//                  without it (older) is always used

#include "base/Hash.h"
#include "base/I2PAddress.h"

#include <cstdint>
#include <vector>

class CFileDataIO;

// At most this many sources are written, and only more than this many
// entries of a file are read past without being used.
constexpr uint8_t SEEDS_MAX = 10;
// Seeds older than this many seconds are not used.
constexpr uint32_t SEEDS_MAX_AGE = 7200;

struct SourceSeed {
	CI2PAddress destination;
	CMD4Digest userHash;
	uint8_t cryptOptions = 0;
};

// Writes the current layout with the time now.
void WriteSourceSeeds(CFileDataIO& out, const std::vector<SourceSeed>& seeds, uint32_t now);

// What a seeds file gives: the body of a source-exchange answer (u16 count,
// then the entries: exchange version 4 entries for the current layout,
// version 1 entries for the older one).
struct SourceSeedsRead {
	bool current = false;
	bool expired = false;
	std::vector<uint8_t> exchange;
};

// Reads a whole seeds file from in at time now. A file cut short (also in
// its time field) throws CEOFException.
SourceSeedsRead ReadSourceSeeds(CFileDataIO& in, uint32_t now);
