#pragma once

// Run-length encoding of the status arrays a remote front-end receives
// (part availability, gaps, requested blocks).
//
// The encoder keeps the last array it was given. In differential mode (the
// only mode the EC server uses) it encodes the XOR of the new array against
// that copy, so an unchanged array becomes one run of zero bytes. A run is
// a stretch of up to 255 equal bytes: a single byte is written alone, a run
// of 2 to 255 as the byte twice and the run length.

#include <cstddef>
#include <cstdint>
#include <vector>

class CRunLengthEncoder {
public:
	explicit CRunLengthEncoder(bool differential = true) : m_differential(differential) {}

	// Encodes length bytes; true when the encoded content differs from the
	// previous call (a new length counts as a change).
	bool Encode(const uint8_t* source, size_t length, std::vector<uint8_t>& out);
	// 16-bit values, each capped at 255, one byte per value.
	bool Encode16(const std::vector<uint16_t>& values, std::vector<uint8_t>& out);
	// 64-bit values as eight byte planes: byte k of element i goes to
	// position k * n + i, so the rarely changing high bytes form long runs.
	bool Encode64(const std::vector<uint64_t>& values, std::vector<uint8_t>& out);

	// Forgets the previous array: the next call sends the whole array.
	void Reset() { m_buffer.clear(); m_length = 0; }

	// Writes the runs of the bytes.
	static void WriteRuns(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out);
	// The inverse of WriteRuns; false on a truncated run.
	static bool ReadRuns(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out);

private:
	std::vector<uint8_t> m_buffer;
	size_t m_length = 0;
	bool m_differential;
};
