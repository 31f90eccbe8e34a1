#pragma once

// Distinct, deterministic I2P destinations for the benchmarks: the code
// stands in the first four bytes (so that the destination code differs),
// the rest is filler from a linear congruential generator.

#include "base/I2PAddress.h"

#include <cstddef>
#include <cstdint>

namespace tolvo_bench {

inline CI2PAddress Destination(uint32_t code)
{
	uint8_t raw[CI2PAddress::RAW_SIZE] = {};
	uint32_t state = code * 2654435761u + 1;
	for (size_t i = 4; i < CI2PAddress::RAW_SIZE - 3; ++i) {
		state = state * 1664525u + 1013904223u;
		raw[i] = uint8_t(state >> 24);
	}
	raw[0] = uint8_t(code);
	raw[1] = uint8_t(code >> 8);
	raw[2] = uint8_t(code >> 16);
	raw[3] = uint8_t(code >> 24);
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

} // namespace tolvo_bench
