#pragma once

// The two sizes every file of the network is cut into: eD2k parts, each
// with its own MD4 hash, and AICH blocks, the leaves of the SHA-1 hash
// tree. Blocks never cross a part boundary, so a full part holds 52 blocks
// of EMBLOCKSIZE bytes and one of PARTSIZE - 52 * EMBLOCKSIZE bytes.

#include <cstdint>

constexpr uint64_t PARTSIZE = 9728000;
constexpr uint32_t EMBLOCKSIZE = 184320;
// Blocks in a full part.
constexpr uint32_t BLOCKS_PER_PART = 53;

static_assert((PARTSIZE + EMBLOCKSIZE - 1) / EMBLOCKSIZE == BLOCKS_PER_PART, "53 blocks per part");
