#include "base/I2PAddress.h"

#include <array>

namespace {

// I2P's base64 alphabet: the standard one with "-" for 62 and "~" for 63.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-~";

constexpr uint8_t SKIP = 0xFE;	// "=": ignored wherever it occurs
constexpr uint8_t BAD = 0xFF;	// not part of the alphabet

// Value of every character code: 0 to 63, SKIP or BAD. Built at compile
// time, so a destination decoded during static start-up finds it ready.
constexpr std::array<uint8_t, 256> BuildValues()
{
	std::array<uint8_t, 256> values{};
	for (size_t c = 0; c < values.size(); ++c) {
		values[c] = BAD;
	}
	for (uint8_t i = 0; i < 64; ++i) {
		values[static_cast<unsigned char>(ALPHABET[i])] = i;
	}
	values[static_cast<unsigned char>('=')] = SKIP;
	return values;
}

constexpr std::array<uint8_t, 256> VALUES = BuildValues();

} // namespace

size_t DecodeI2PBase64(const char* text, size_t length, uint8_t* out, size_t capacity,
	I2PBase64State& state)
{
	size_t written = 0;
	for (size_t i = 0; i < length; ++i) {
		const uint8_t value = VALUES[static_cast<unsigned char>(text[i])];
		if (value == SKIP) {
			continue;
		}
		if (value == BAD) {
			throw I2PBase64Error();
		}
		// Phases 1 to 3 complete a byte: stop before one that has no room.
		if (state.phase != 0 && written == capacity) {
			break;
		}
		switch (state.phase) {
			case 0:
				state.partial = static_cast<uint8_t>(value << 2);
				break;
			case 1:
				out[written++] = static_cast<uint8_t>(state.partial | (value >> 4));
				state.partial = static_cast<uint8_t>(value << 4);
				break;
			case 2:
				out[written++] = static_cast<uint8_t>(state.partial | (value >> 2));
				state.partial = static_cast<uint8_t>(value << 6);
				break;
			default:
				out[written++] = static_cast<uint8_t>(state.partial | value);
				state.partial = 0;
				break;
		}
		state.phase = static_cast<uint8_t>((state.phase + 1) & 3);
	}
	return written;
}

size_t DecodeI2PBase64(const char* text, size_t length, uint8_t* out, size_t capacity)
{
	I2PBase64State state;
	return DecodeI2PBase64(text, length, out, capacity, state);
}

std::string EncodeI2PBase64(const uint8_t* data, size_t length)
{
	std::string text;
	text.reserve((length / 3 + 1) * 4);
	size_t i = 0;
	for (; i + 3 <= length; i += 3) {
		const uint32_t group = (static_cast<uint32_t>(data[i]) << 16)
			| (static_cast<uint32_t>(data[i + 1]) << 8) | data[i + 2];
		text += ALPHABET[(group >> 18) & 0x3F];
		text += ALPHABET[(group >> 12) & 0x3F];
		text += ALPHABET[(group >> 6) & 0x3F];
		text += ALPHABET[group & 0x3F];
	}
	const size_t rest = length - i;
	if (rest > 0) {
		const uint32_t group = (static_cast<uint32_t>(data[i]) << 16)
			| (rest == 2 ? static_cast<uint32_t>(data[i + 1]) << 8 : 0);
		text += ALPHABET[(group >> 18) & 0x3F];
		text += ALPHABET[(group >> 12) & 0x3F];
		if (rest == 2) {
			text += ALPHABET[(group >> 6) & 0x3F];
		}
	}
	return text;
}
