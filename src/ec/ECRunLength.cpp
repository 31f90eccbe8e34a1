/*
 * Packs byte arrays into runs for sending and unpacks them again. Encode16 and Encode64 turn their
 * values into bytes and hand them to Encode, which XORs them with the array kept from the previous
 * call and passes the result to WriteRuns. Successive calls on one encoder therefore depend on
 * their order, while WriteRuns and ReadRuns keep no state.
 */
#include "ec/ECRunLength.h"

#include <algorithm>

void CRunLengthEncoder::WriteRuns(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out)
{
	out.clear();
	// Pairs are the worst case, three bytes for two: four bytes AABB become AA2BB2, six bytes.
	out.reserve(length * 3 / 2 + 1);
	size_t i = 0;
	while (i < length) {
		const uint8_t value = bytes[i];
		size_t run = 1;
		// A longer stretch is split: 300 zeros become 0 0 255 0 0 45.
		while (i + run < length && run < 255 && bytes[i + run] == value) {
			++run;
		}
		out.push_back(value);
		if (run > 1) {
			out.push_back(value);
			out.push_back(static_cast<uint8_t>(run));
		}
		i += run;
	}
}

bool CRunLengthEncoder::ReadRuns(const uint8_t* bytes, size_t length, std::vector<uint8_t>& out)
{
	out.clear();
	size_t i = 0;
	while (i < length) {
		const uint8_t value = bytes[i];
		if (i + 1 < length && bytes[i + 1] == value) {
			if (i + 2 >= length) {
				return false;
			}
			out.insert(out.end(), bytes[i + 2], value);
			i += 3;
		} else {
			out.push_back(value);
			++i;
		}
	}
	return true;
}

bool CRunLengthEncoder::Encode(const uint8_t* source, size_t length, std::vector<uint8_t>& out)
{
	bool changed = length != m_length;
	// Growth pads the old array with zeros, so added elements are encoded as they are.
	m_buffer.resize(length, 0);
	m_length = length;
	if (length == 0) {
		out.clear();
		return changed;
	}
	if (!m_differential) {
		std::copy(source, source + length, m_buffer.begin());
		WriteRuns(m_buffer.data(), length, out);
		return true;
	}
	for (size_t i = 0; i < length; ++i) {
		m_buffer[i] ^= source[i];
		changed = changed || m_buffer[i] != 0;
	}
	WriteRuns(m_buffer.data(), length, out);
	// The buffer held the difference until here; the next call needs the plain array.
	std::copy(source, source + length, m_buffer.begin());
	return changed;
}

bool CRunLengthEncoder::Encode16(const std::vector<uint16_t>& values, std::vector<uint8_t>& out)
{
	std::vector<uint8_t> bytes(values.size());
	for (size_t i = 0; i < values.size(); ++i) {
		bytes[i] = static_cast<uint8_t>(std::min<uint16_t>(values[i], 255));
	}
	return Encode(bytes.data(), bytes.size(), out);
}

bool CRunLengthEncoder::Encode64(const std::vector<uint64_t>& values, std::vector<uint8_t>& out)
{
	const size_t n = values.size();
	std::vector<uint8_t> bytes(n * 8);
	for (size_t i = 0; i < n; ++i) {
		for (size_t k = 0; k < 8; ++k) {
			bytes[k * n + i] = static_cast<uint8_t>(values[i] >> (8 * k));
		}
	}
	return Encode(bytes.data(), bytes.size(), out);
}
