#pragma once

// Random values from the one process-wide random pool: a Crypto++
// AutoSeededRandomPool seeded from the operating system's entropy source.
// Every random value that is not drawn from the C library comes from here.
// All draws are serialised by the pool's own lock, so any thread may call
// these functions.

#include <cstdint>

namespace CryptoPP {
class RandomNumberGenerator;
}

class CKadId128;

uint8_t RandomUInt8();
uint16_t RandomUInt16();
uint32_t RandomUInt32();

// A Kademlia id from 16 random bytes, the first byte the most significant.
CKadId128 RandomKadId128();

// The process-wide pool as a Crypto++ generator, for the library's own
// routines (key generation, random big integers). Each block it generates is
// drawn under the pool's lock.
CryptoPP::RandomNumberGenerator& GetRandomPool();
