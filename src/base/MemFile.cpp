/*
 * Implements a file over memory with three separate measures: the position, the data length and
 * the buffer capacity. DoWrite and SetLength call ResizeBuffer when the capacity is too small,
 * which only an owned buffer permits. A seek may leave the position beyond the data; reading there
 * yields nothing, and the next write zeroes the gap before storing its bytes.
 */
#include "base/MemFile.h"

#include "base/Exceptions.h"

#include <cstdlib>
#include <cstring>

CMemFile::CMemFile(uint32_t growthStep)
	: m_growthStep(growthStep),
	  m_position(0),
	  m_bufferSize(0),
	  m_length(0),
	  m_owns(true),
	  m_readOnly(false),
	  m_buffer(nullptr)
{
}

CMemFile::CMemFile(uint8_t* buffer, uint32_t size)
	: m_growthStep(0),
	  m_position(0),
	  m_bufferSize(size),
	  m_length(size),
	  m_owns(false),
	  m_readOnly(false),
	  m_buffer(buffer)
{
	if (!buffer) {
		throw CInvalidParamsEx(wxT("CMemFile: Attempted to attach invalid buffer."));
	}
}

CMemFile::CMemFile(const uint8_t* buffer, uint32_t size)
	// Never written through: every write path checks m_readOnly first.
	: CMemFile(const_cast<uint8_t*>(buffer), size)
{
	// Set here because the delegated constructor leaves the file writable.
	m_readOnly = true;
}

CMemFile::~CMemFile()
{
	if (m_owns) {
		// The buffer comes from realloc, so it must be released with free, not delete.
		std::free(m_buffer);
	}
}

uint64_t CMemFile::GetPosition() const
{
	return m_position;
}

uint64_t CMemFile::GetLength() const
{
	return m_length;
}

uint64_t CMemFile::DoRead(void* buffer, uint32_t count)
{
	if (!buffer) {
		throw CInvalidParamsEx(wxT("CMemFile: Attempting to read to invalid buffer"));
	}
	// Testing this first keeps the unsigned subtraction below from wrapping. Reads may be short:
	// with 10 bytes of data, position 8 and count 5, 2 bytes are returned.
	if (m_position >= m_length) {
		return 0;
	}
	const uint32_t left = m_length - m_position;
	const uint32_t n = count < left ? count : left;
	std::memcpy(buffer, m_buffer + m_position, n);
	m_position += n;
	return n;
}

uint64_t CMemFile::DoWrite(const void* buffer, uint32_t count)
{
	if (!buffer) {
		throw CInvalidParamsEx(wxT("CMemFile: Attempting to write to invalid buffer"));
	}
	if (m_readOnly) {
		throw CInvalidStateEx(wxT("CMemFile: Attempted to write to a read-only buffer."));
	}

	// In 64 bits: a position near 4 GiB plus the count must not wrap.
	const uint64_t end = uint64_t(m_position) + count;
	if (end > m_bufferSize) {
		ResizeBuffer(end);
	}
	if (end > m_bufferSize) {
		throw CInvalidStateEx(wxT("CMemFile: Buffer not resized to needed size."));
	}

	// This must follow the resize, which makes room up to the position. It applies to an empty
	// write as well: length 4, position 10 and count 0 give a length of 10.
	if (m_position > m_length) {
		// The gap left by a seek past the end.
		std::memset(m_buffer + m_length, 0, m_position - m_length);
	}
	if (count > 0) {
		std::memcpy(m_buffer + m_position, buffer, count);
	}
	m_position = uint32_t(end);
	if (m_position > m_length) {
		m_length = m_position;
	}
	return count;
}

int64_t CMemFile::DoSeek(int64_t offset)
{
	if (offset < 0) {
		throw CInvalidParamsEx(wxT("CMemFile: Invalid seek, position, must be positive."));
	}
	if (offset > int64_t(UINT32_MAX)) {
		// Beyond what a memory file can address: the position stays where
		// it was and Seek reports the disagreement.
		return m_position;
	}
	m_position = uint32_t(offset);
	return offset;
}

void CMemFile::SetLength(uint32_t length)
{
	if (m_readOnly) {
		throw CInvalidStateEx(wxT("CMemFile: Attempted to change lenght on a read-only buffer."));
	}
	if (length > m_bufferSize) {
		ResizeBuffer(length);
	}
	// Shrinking leaves old bytes in the buffer, so growing clears them: going from 10 to 4 and
	// then to 8 zeroes bytes 4 to 7.
	if (length > m_length) {
		std::memset(m_buffer + m_length, 0, length - m_length);
	}
	if (m_position > length) {
		m_position = length;
	}
	m_length = length;
}

void CMemFile::ResetPosition()
{
	DoSeek(0);
}

uint32_t CMemFile::GetAvailable() const
{
	return m_position < m_length ? m_length - m_position : 0;
}

void CMemFile::ResetData()
{
	if (m_readOnly) {
		return;
	}
	if (m_buffer) {
		std::memset(m_buffer, 0, m_bufferSize);
	}
	m_length = 0;
	m_position = 0;
}

uint8_t* CMemFile::GetWritableBuffer()
{
	if (m_readOnly) {
		throw CInvalidStateEx(wxT("CMemFile: Attempted to write to a read-only buffer."));
	}
	// The pointer holds only until the buffer next grows, since realloc may move the block.
	return m_buffer;
}

void CMemFile::ResizeBuffer(uint64_t newSize)
{
	if (newSize < m_bufferSize) {
		throw CInvalidParamsEx(wxT("CMemFile: Attempted to shrink buffer."));
	}
	if (!m_owns) {
		throw CInvalidStateEx(wxT("CMemFile: Attempted to grow an attached buffer."));
	}
	if (m_readOnly) {
		throw CInvalidStateEx(wxT("CMemFile: Attempted to grow a read-only buffer."));
	}

	uint64_t size = newSize;
	if (m_growthStep > 0) {
		const uint64_t step = m_growthStep;
		// Rounds up to whole steps: with a step of 1024, 1025 bytes become 2048 while 1024 stay
		// 1024.
		size = step * ((step + size - 1) / step);
	}
	if (size == m_bufferSize) {
		return;
	}
	// Positions and sizes are 32 bits wide; a larger buffer could not be
	// addressed.
	void* grown = size <= UINT32_MAX ? std::realloc(m_buffer, size_t(size)) : nullptr;
	// A failed realloc leaves the old block valid, and the members are still unchanged here, so
	// the file keeps its data when this throws.
	if (!grown) {
		throw CInvalidStateEx(wxT("CMemFile: Failed to (re)allocate buffer"));
	}
	m_buffer = static_cast<uint8_t*>(grown);
	m_bufferSize = uint32_t(size);
}
