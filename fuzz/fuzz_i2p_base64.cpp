// Decodes arbitrary text as I2P base64 and as a destination: the raw decoder
// on any length (whole and in pieces), the narrow constructor on inputs long
// enough to hold a destination, and the wide constructor on the same bytes.
#include "base/I2PAddress.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const char* text = reinterpret_cast<const char*>(data);

	// Raw decoder into a buffer of exactly one destination, with a guard
	// behind it that must stay untouched.
	uint8_t raw[CI2PAddress::RAW_SIZE + 4];
	std::memset(raw, 0x5A, sizeof(raw));
	try {
		const size_t written = DecodeI2PBase64(text, size, raw, CI2PAddress::RAW_SIZE);
		if (written > CI2PAddress::RAW_SIZE) {
			std::abort();
		}
		// Re-encoding what was decoded and decoding it again gives the same
		// bytes.
		const std::string again = EncodeI2PBase64(raw, written);
		std::vector<uint8_t> back(written + 1);
		if (DecodeI2PBase64(again.data(), again.size(), back.data(), back.size()) != written
			|| std::memcmp(back.data(), raw, written) != 0) {
			std::abort();
		}
	} catch (const I2PBase64Error&) {
	}
	for (size_t i = CI2PAddress::RAW_SIZE; i < sizeof(raw); ++i) {
		if (raw[i] != 0x5A) {
			std::abort();
		}
	}

	// The same text fed in pieces of 3 into a small buffer.
	try {
		uint8_t small[16];
		I2PBase64State state;
		size_t written = 0;
		for (size_t pos = 0; pos < size && written < sizeof(small); pos += 3) {
			const size_t piece = size - pos < 3 ? size - pos : 3;
			written += DecodeI2PBase64(text + pos, piece, small + written, sizeof(small) - written, state);
		}
	} catch (const I2PBase64Error&) {
	}

	try {
		CI2PAddress address(text, size);
		address.GetDestinationText();
		address.GetShortHexText();
	} catch (const CI2PAddress::DataFormatException&) {
		// The only error an address made from text may raise.
	}

	try {
		const CI2PAddress address(wxString::From8BitData(text, size));
		if (size != CI2PAddress::TEXT_LENGTH && address.IsValid()) {
			std::abort();
		}
	} catch (const CI2PAddress::DataFormatException&) {
	}

	if (size >= CI2PAddress::RAW_SIZE) {
		try {
			CI2PAddress address;
			address.SetRawDestination(data);
			if (address != CI2PAddress(address.GetDestinationText())) {
				std::abort();
			}
		} catch (const CI2PAddress::DataFormatException&) {
		}
	}
	return 0;
}
