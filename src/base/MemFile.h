#pragma once

// CMemFile: a CFileDataIO over a block of memory. Three flavours:
// - a growable buffer it owns (grown in whole growth steps),
// - a caller's buffer attached for reading and writing (fixed size),
// - a caller's buffer attached read-only.
// Positions and lengths are 32 bits wide. Bytes that a write or SetLength
// skips over are zeroed, so nothing left in memory from before shows up in
// the data.

#include "base/FileDataIO.h"

#include <cstdint>

class CMemFile : public CFileDataIO {
public:
	// An empty buffer of its own; 0 grows exactly as needed.
	explicit CMemFile(uint32_t growthStep = 0);
	// Attaches a caller's buffer (not copied, not freed) for reading and
	// writing; the file cannot grow beyond size.
	CMemFile(uint8_t* buffer, uint32_t size);
	// Attaches a caller's buffer read-only.
	CMemFile(const uint8_t* buffer, uint32_t size);
	~CMemFile() override;

	uint64_t GetPosition() const override;
	uint64_t GetLength() const override;

	// Sets the data length, growing the buffer when needed (never
	// shrinking it); a position beyond the new length is pulled back to it.
	virtual void SetLength(uint32_t length);
	virtual void ResetPosition();
	// Bytes from the position to the end of the data; 0 when the position
	// lies beyond it.
	virtual uint32_t GetAvailable() const;
	// Zeroes the whole buffer and empties the file, keeping the allocation.
	// Does nothing on a read-only file.
	virtual void ResetData();

	// The bytes of the file (GetLength of them are data); null for a
	// growable file that was never written.
	const uint8_t* GetRawBuffer() const { return m_buffer; }

protected:
	uint64_t DoRead(void* buffer, uint32_t count) override;
	uint64_t DoWrite(const void* buffer, uint32_t count) override;
	int64_t DoSeek(int64_t offset) override;

	// Writable access to the bytes for subclasses that transform the data in
	// place; throws CInvalidStateEx on a read-only file.
	uint8_t* GetWritableBuffer();

private:
	void ResizeBuffer(uint64_t newSize);

	uint32_t m_growthStep;
	uint32_t m_position;
	uint32_t m_bufferSize;
	uint32_t m_length;
	bool m_owns;
	bool m_readOnly;
	uint8_t* m_buffer;
};
