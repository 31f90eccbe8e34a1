// Loads arbitrary bytes as a "known.met" image. Whatever loads must save,
// and what was saved must load again to the same records: as many mapped
// by hash and as many kept as duplicates.
#include "FuzzSetup.h"

#include "base/Exceptions.h"
#include "files/KnownFileList.h"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

// No known.met is ever there: the lists start empty.
const wxChar* const NoFolder = wxT("/nonexistent/tolvo-fuzz-known-met");

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::unique_ptr<CMemFile> in = tolvo_fuzz::InputFile(data, size);
	if (!in) {
		return 0;
	}
	CKnownFileList list(NoFolder);
	list.LoadFromStream(*in);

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
