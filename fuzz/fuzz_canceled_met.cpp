// Loads arbitrary bytes as a "canceled.met" image; what was loaded must
// save and load again to the same hashes.
#include "base/Logger.h"
#include "base/MemFile.h"
#include "files/CanceledFileSet.h"

#include <wx/init.h>

#include <cstdint>
#include <cstdlib>

namespace {

const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-canceled-met");

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	static wxInitializer initializer;
	theLogger.OpenLogFile(wxT("/dev/null"));
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > 0xFFFFFFFFu) {
		return 0;
	}
	CCanceledFileSet set(NoFolder);
	static const uint8_t empty = 0;
	CMemFile in(size ? data : &empty, uint32_t(size));
	set.LoadFromStream(in);

	CMemFile out;
	set.SaveToStream(out);
	out.Seek(0);
	CCanceledFileSet again(NoFolder);
	if (!again.LoadFromStream(out) || again.GetHashes() != set.GetHashes()) {
		std::abort();
	}
	return 0;
}
