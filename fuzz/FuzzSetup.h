#pragma once

// Set-up shared by the fuzz targets that load a state file from memory:
// wxBase initialised once, log lines thrown away, and the input as a
// read-only memory file.

#include "base/Logger.h"
#include "base/MemFile.h"

#include <wx/init.h>

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	static wxInitializer initializer;
	theLogger.OpenLogFile(wxT("/dev/null"));
	return 0;
}

namespace tolvo_fuzz {

// The input as a read-only memory file; none for inputs a memory file
// cannot hold. A memory file refuses a null buffer, so an empty input reads
// from a dummy byte.
inline std::unique_ptr<CMemFile> InputFile(const uint8_t* data, size_t size)
{
	if (size > 0xFFFFFFFFu) {
		return nullptr;
	}
	static const uint8_t empty = 0;
	return std::make_unique<CMemFile>(size ? data : &empty, static_cast<uint32_t>(size));
}

} // namespace tolvo_fuzz
