// Reads arbitrary bytes as a tag list (with and without the UTF-8 flag) over
// a read-only memory file. Whatever is read must write back, and what was
// written must read again with the same tags.
#include "base/Exceptions.h"
#include "base/MemFile.h"
#include "base/Tag.h"

#include <cstdint>
#include <cstdlib>

namespace {

void CheckRewrite(const TagList& list, bool utf8)
{
	size_t writable = 0;
	for (const CTag& tag : list) {
		if (tag.GetType() != TAGTYPE_BOOL && tag.GetType() != TAGTYPE_BOOLARRAY) {
			++writable;
		}
		tag.GetDebugText();
	}

	CMemFile out(1024);
	list.WriteTo(out);
	try {
		out.Seek(0);
		const TagList again(out, utf8);
		if (again.size() != writable || out.GetPosition() != out.GetLength()) {
			std::abort();
		}
		size_t i = 0;
		for (const CTag& tag : list) {
			if (tag.GetType() == TAGTYPE_BOOL || tag.GetType() == TAGTYPE_BOOLARRAY) {
				continue;
			}
			const CTag& back = again[i++];
			if (back.GetNameID() != tag.GetNameID()) {
				std::abort();
			}
			// Integers come back in their smallest type.
			if (tag.HasIntegerType()) {
				if (!back.HasIntegerType() || back.GetInteger() != tag.GetInteger()) {
					std::abort();
				}
			} else if (back.GetType() != tag.GetType()) {
				std::abort();
			}
			if (tag.GetType() == TAGTYPE_UINT64UINT64 && back.GetUint64Uint64() != tag.GetUint64Uint64()) {
				std::abort();
			}
		}
	} catch (const CVeskException&) {
		// What this system wrote it must be able to read.
		std::abort();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	if (size > 0xFFFFFFFFu) {
		return 0;
	}
	for (const bool utf8 : {false, true}) {
		CMemFile in(data, uint32_t(size));
		try {
			const TagList list(in, utf8);
			CheckRewrite(list, utf8);
		} catch (const CVeskException&) {
		}
	}
	return 0;
}
