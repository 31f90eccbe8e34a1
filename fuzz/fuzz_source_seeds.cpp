// Reads arbitrary bytes as a download's ".seeds" file. What a read yields
// must be a source-exchange answer body that the exchange reader takes
// whole, in the layout the file had, with at most ten entries; a current
// file written back from those entries must read to the same body.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "files/SourceExchange.h"
#include "files/SourceSeeds.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// A fixed "now", so that the age test takes both ways over the inputs.
constexpr uint32_t Now = 1800000000;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::unique_ptr<CMemFile> in = tolvo_fuzz::InputFile(data, size);
	if (!in) {
		return 0;
	}
	SourceSeedsRead seeds;
	try {
		seeds = ReadSourceSeeds(*in, Now);
	} catch (const CVeskException&) {
		return 0;
	}

	const uint8_t version = seeds.current ? 4 : 1;
	const size_t entrySize = GetSourceExchangeEntrySize(version);
	if (seeds.exchange.size() < 2 || (seeds.exchange.size() - 2) % entrySize != 0
		|| (seeds.exchange.size() - 2) / entrySize > SEEDS_MAX) {
		std::abort();
	}
	CMemFile body(seeds.exchange.data(), static_cast<uint32_t>(seeds.exchange.size()));
	std::vector<SourceExchangeEntry> entries;
	uint8_t used = 0;
	try {
		if (ReadSourceExchangeEntries(body, version, seeds.current, wxT("fuzz"), entries, used) != SXREAD_OK
			|| used != version || entries.size() != (seeds.exchange.size() - 2) / entrySize) {
			std::abort();
		}
	} catch (const CVeskException&) {
		std::abort();
	}

	if (seeds.current) {
		std::vector<SourceSeed> again;
		for (const SourceExchangeEntry& entry : entries) {
			again.push_back(SourceSeed{entry.destination, entry.userHash, entry.options});
		}
		CMemFile file;
		WriteSourceSeeds(file, again, Now);
		file.Seek(0);
		try {
			const SourceSeedsRead reread = ReadSourceSeeds(file, Now);
			if (!reread.current || reread.expired || reread.exchange != seeds.exchange) {
				std::abort();
			}
		} catch (const CVeskException&) {
			std::abort();
		}
	}
	return 0;
}
