#pragma once

// Helpers of the server tests: synthetic destinations, records and
// server.met images.

#include "base/I2PAddress.h"
#include "base/MemFile.h"
#include "base/Tag.h"
#include "servers/Server.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace tolvo_test {

// A valid destination whose raw bytes are derived from n (never 0): the
// first four bytes hold n, the rest a pattern, the certificate is null.
inline CI2PAddress MakeDestination(uint32_t n, uint8_t salt = 0)
{
	uint8_t raw[CI2PAddress::RAW_SIZE];
	for (size_t i = 0; i < sizeof(raw); ++i) {
		raw[i] = static_cast<uint8_t>(i * 7 + salt + n);
	}
	const uint32_t code = n == 0 ? 1 : n;
	std::memcpy(raw, &code, 4);
	raw[384] = raw[385] = raw[386] = 0;
	CI2PAddress address;
	address.SetRawDestination(raw);
	return address;
}

// The bytes of a memory file.
inline std::string Bytes(const CMemFile& file)
{
	return std::string(reinterpret_cast<const char*>(file.GetRawBuffer()), static_cast<size_t>(file.GetLength()));
}

} // namespace tolvo_test
