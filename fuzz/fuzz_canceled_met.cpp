// Loads arbitrary bytes as a "canceled.met" image; what was loaded must
// save and load again to the same hashes.
#include "FuzzSetup.h"

#include "files/CanceledFileSet.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-canceled-met");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::unique_ptr<CMemFile> in = tolvo_fuzz::InputFile(data, size);
	if (!in) {
		return 0;
	}
	CCanceledFileSet set(NoFolder);
	set.LoadFromStream(*in);

	CMemFile out;
	set.SaveToStream(out);
	out.Seek(0);
	CCanceledFileSet again(NoFolder);
	if (!again.LoadFromStream(out) || again.GetHashes() != set.GetHashes()) {
		std::abort();
	}
	return 0;
}
