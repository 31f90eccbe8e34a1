// Reads arbitrary bytes as a source-exchange answer. The first byte picks
// the framing (bit 7: version-2 framing) and the version (bits 0 to 2); the
// rest is what follows the file hash: the count and the entries. An answer
// that is taken must write back to exactly the bytes it was read from, and
// a download handed the same bytes must never fail in any other way than
// the documented exceptions.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "files/PartFile.h"
#include "files/SourceExchange.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size < 1) {
		return 0;
	}
	const bool sx2 = (data[0] & 0x80) != 0;
	const uint8_t version = data[0] & 0x07;
	const std::unique_ptr<CMemFile> in = tolvo_fuzz::InputFile(data + 1, size - 1);
	if (!in) {
		return 0;
	}

	std::vector<SourceExchangeEntry> entries;
	uint8_t used = 0;
	try {
		if (ReadSourceExchangeEntries(*in, version, sx2, wxT("fuzz"), entries, used) == SXREAD_OK) {
			CMemFile out;
			for (const SourceExchangeEntry& entry : entries) {
				out.WriteAddress(entry.destination);
				if (used >= 2) {
					out.WriteHash(entry.userHash);
				}
				if (used >= 4) {
					out.WriteUInt8(entry.options);
				}
			}
			if (size - 1 < 2 || out.GetLength() != size - 3
				|| (out.GetLength() != 0 && std::memcmp(out.GetRawBuffer(), data + 3, size - 3) != 0)) {
				std::abort();
			}
		} else if (!entries.empty()) {
			std::abort();
		}
	} catch (const CVeskException&) {
		if (!entries.empty()) {
			std::abort();
		}
	}

	const std::unique_ptr<CMemFile> again = tolvo_fuzz::InputFile(data + 1, size - 1);
	CPartFile download;
	download.SetFileSize(3 * 9728000ULL);
	try {
		download.AddSourcesFromExchange(*again, SO_SOURCE_EXCHANGE, version, sx2);
	} catch (const CVeskException&) {
	}
	return 0;
}
