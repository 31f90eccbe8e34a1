// Loads arbitrary bytes as a collection file (binary first, then text).
// Every entry must make a link that the ed2k link parser accepts, with the
// entry's size and hash.
#include "FuzzSetup.h"

#include "servers/ED2KLink.h"
#include "servers/LinkCollection.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	static const std::string path = "/tmp/tolvo-fuzz-collection-" + std::to_string(getpid());
	FILE* out = std::fopen(path.c_str(), "wb");
	if (!out) {
		return 0;
	}
	std::fwrite(data, 1, size, out);
	std::fclose(out);

	CLinkCollection collection;
	collection.Load(wxString::FromUTF8(path.c_str()));
	for (size_t i = 0; i < collection.GetCount(); ++i) {
		const CLinkCollection::Entry& entry = collection.GetEntries()[i];
		try {
			std::unique_ptr<CED2KLink> link = CED2KLink::ParseLink(collection.GetEd2kLink(i));
			if (!link || link->GetKind() != ED2KLINK_FILE) {
				std::abort();
			}
			const CED2KFileLink& file = static_cast<const CED2KFileLink&>(*link);
			if (file.GetSize() != entry.size || file.GetHash().Encode().CmpNoCase(entry.hash) != 0) {
				std::abort();
			}
		} catch (const wxString&) {
			std::abort();
		}
	}
	std::remove(path.c_str());
	return 0;
}
