#pragma once

#include "base/MemFile.h"

#include <cstdint>
#include <vector>

namespace tolvo_test {

// The bytes the memory file holds.
inline std::vector<uint8_t> MemFileBytes(const CMemFile& file)
{
	const uint8_t* data = file.GetRawBuffer();
	return data ? std::vector<uint8_t>(data, data + file.GetLength()) : std::vector<uint8_t>();
}

} // namespace tolvo_test
