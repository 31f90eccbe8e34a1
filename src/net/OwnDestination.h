#pragma once

// The 32-bit code of the node's own public destination (its first four raw
// bytes, little-endian), published for every thread. The main thread sets
// it whenever the public destination becomes known or changes and clears it
// when the destination is lost; the upload throttler's thread reads it when
// it obfuscates datagrams. It never touches the main thread's destination
// objects or texts.

#include <cstdint>

class COwnDestinationCode {
public:
	static void Set(uint32_t code);
	static void Clear();
	// False while no public destination is known; code is then left alone.
	static bool Get(uint32_t& code);
};
