// Loads arbitrary bytes as a "known.met" image. Whatever loads must save,
// and what was saved must load again to the same records: as many mapped
// by hash and as many kept as duplicates.
#include "base/Exceptions.h"
#include "base/Logger.h"
#include "base/MemFile.h"
#include "files/KnownFileList.h"

#include <wx/init.h>

#include <cstdint>
#include <cstdlib>

namespace {

// No known.met is ever there: the lists start empty.
const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-known-met");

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
	CKnownFileList list(NoFolder);
	static const uint8_t empty = 0;
	CMemFile in(size ? data : &empty, uint32_t(size));
	list.LoadFromStream(in);

	CMemFile out;
	try {
		list.SaveToStream(out);
	} catch (const CVeskException&) {
		// What was loaded must be written.
		std::abort();
	}
	out.Seek(0);
	CKnownFileList again(NoFolder);
	if (!again.LoadFromStream(out) || again.GetFileCount() != list.GetFileCount()
		|| again.GetDuplicateCount() != list.GetDuplicateCount()) {
		std::abort();
	}
	return 0;
}
