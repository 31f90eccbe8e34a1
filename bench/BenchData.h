#pragma once

// Deterministic filler bytes for the benchmarks (xorshift); the content does
// not change the speed of what is measured.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tolvo_bench {

inline std::vector<uint8_t> MakeData(size_t size, uint32_t seed = 0)
{
	std::vector<uint8_t> data(size);
	uint32_t x = 0x9E3779B9u ^ seed;
	for (auto& b : data) {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		b = static_cast<uint8_t>(x);
	}
	return data;
}

} // namespace tolvo_bench
