/*
 * Lets a file give up its handle while idle and get it back on the next access, and moves byte
 * blocks between such a file and memory. Reads, writes and length changes go through Reopen, which
 * restores a released handle and renews the idle clock that Release checks. Writes mark the file
 * dirty, and Release closes the handle only after Flush has cleared that mark. CFileArea owns one
 * buffer at a time, filled by ReadAt or CopyFrom and given up once FlushTo has written it.
 */
#include "files/FileArea.h"

#include "app/CoreTick.h"
#include "base/Exceptions.h"
#include "base/Logger.h"

#include <cstring>

namespace {

// The mode that opens the file again without losing its content: a file
// created or truncated when first opened must not be truncated again, and
// one created as new exists by now.
CFile::OpenMode ReopenMode(CFile::OpenMode mode)
{
	switch (mode) {
	case CFile::OPEN_WRITE:
	case CFile::OPEN_CREATE_NEW:
		return CFile::OPEN_READ_WRITE;
	default:
		return mode;
	}
}

} // namespace

// ------------------------------------------------------------ CFileAutoClose

CFileAutoClose::CFileAutoClose()
	: m_mode(CFile::OPEN_READ),
	  m_autoClosed(false),
	  m_size(0),
	  m_lastAccess(GetUptimeSeconds())
{
}

bool CFileAutoClose::Open(const CFilePath& path, CFile::OpenMode mode)
{
	m_mode = mode;
	m_autoClosed = false;
	m_dirty = false;
	m_commitFailed = false;
	m_size = 0;
	m_lastAccess = GetUptimeSeconds();
	m_path = path;
	return m_file.Open(path, mode);
}

bool CFileAutoClose::Close()
{
	// Release has flushed and closed the handle already, so only the flag is left to clear.
	if (m_autoClosed) {
		m_autoClosed = false;
		return true;
	}
	if (!m_file.IsOpened()) {
		return true;
	}
	const bool flushed = Flush();
	return m_file.Close() && flushed;
}

bool CFileAutoClose::Flush()
{
	// A failed flush is remembered until the next Open: later calls report failure without trying
	// again, and Release then keeps the handle.
	if (m_commitFailed) {
		return false;
	}
	if (!m_dirty || !m_file.IsOpened()) {
		return true;
	}
	if (!m_file.Flush()) {
		m_commitFailed = true;
		return false;
	}
	m_dirty = false;
	return true;
}

void CFileAutoClose::StartWriteback()
{
	if (m_dirty && m_file.IsOpened()) {
		m_file.StartWriteback();
	}
}

bool CFileAutoClose::IsOpened() const
{
	return m_autoClosed || m_file.IsOpened();
}

uint64_t CFileAutoClose::GetLength() const
{
	return m_autoClosed ? m_size : m_file.GetLength();
}

bool CFileAutoClose::SetLength(uint64_t size)
{
	Reopen();
	m_dirty = true;
	return m_file.SetLength(size);
}

void CFileAutoClose::ReadAt(void* buffer, uint64_t offset, uint32_t count)
{
	Reopen();
	m_file.Seek(int64_t(offset), SEEK_FROM_START);
	m_file.Read(buffer, count);
}

void CFileAutoClose::WriteAt(const void* buffer, uint64_t offset, uint32_t count)
{
	Reopen();
	// Set before the write, so that one failing halfway still leaves the file due for a flush.
	m_dirty = true;
	m_file.Seek(int64_t(offset), SEEK_FROM_START);
	m_file.Write(buffer, count);
}

void CFileAutoClose::Reopen()
{
	if (m_autoClosed) {
		AddDebugLogLineN(LOGCAT_CFILE, wxT("Reopen AutoClosed file ") + m_path.GetPrintableName());
		// When this fails the flag stays set, so the next access tries again.
		if (!m_file.Open(m_path, ReopenMode(m_mode))) {
			throw CIOFailureException(wxT("Error reopening file"));
		}
		m_autoClosed = false;
	}
	m_lastAccess = GetUptimeSeconds();
}

bool CFileAutoClose::Release(bool immediately)
{
	if (m_autoClosed) {
		return true;
	}
	if (!immediately && GetUptimeSeconds() - m_lastAccess < IdleSeconds) {
		return false;
	}
	// A file in safe-write mode keeps its handle even when immediate release is asked, and the
	// result is false.
	if (m_file.IsOpened() && m_mode != CFile::OPEN_SAFE_WRITE) {
		// Written bytes reach the disk before the handle goes, so that a
		// closed file never holds data only in the page cache.
		if (!Flush()) {
			return false;
		}
		try {
			// GetLength answers from this copy while the handle is closed.
			m_size = m_file.GetLength();
		} catch (const CVeskException&) {
			// Without its length the file cannot stand in closed.
			return false;
		}
		m_autoClosed = true;
		m_file.Close();
		AddDebugLogLineN(LOGCAT_CFILE, wxT("AutoClosed file ") + m_path.GetPrintableName()
			+ (immediately ? wxT("(immediately)") : wxT("(timed)")));
	}
	return m_autoClosed;
}

// ----------------------------------------------------------------- CFileArea

CFileArea::CFileArea()
	: m_size(0)
{
}

CFileArea::~CFileArea() = default;

void CFileArea::ReadAt(CFileAutoClose& file, uint64_t offset, uint32_t count)
{
	ReleaseBuffer();
	std::unique_ptr<uint8_t[]> buffer(new uint8_t[count ? count : 1]);
	// If this throws, the area stays empty, its old content having been dropped above.
	file.ReadAt(buffer.get(), offset, count);
	m_buffer = std::move(buffer);
	m_size = count;
}

// Writes the first count bytes, then drops the whole buffer: with 100 bytes held and a count of
// 40, the other 60 are discarded. If the write throws, the buffer is kept.
bool CFileArea::FlushTo(CFileAutoClose& file, uint64_t offset, uint32_t count)
{
	if (!m_buffer) {
		return false;
	}
	if (count > m_size) {
		throw CInvalidParamsEx(wxT("CFileArea: flushing more bytes than the area holds."));
	}
	file.WriteAt(m_buffer.get(), offset, count);
	ReleaseBuffer();
	return true;
}

void CFileArea::CopyFrom(const void* data, uint32_t count)
{
	std::unique_ptr<uint8_t[]> buffer(new uint8_t[count ? count : 1]);
	if (count) {
		std::memcpy(buffer.get(), data, count);
	}
	// The old buffer goes only after the copy, so the data may lie inside it.
	m_buffer = std::move(buffer);
	m_size = count;
}

void CFileArea::ReleaseBuffer()
{
	m_buffer.reset();
	m_size = 0;
}

void CFileArea::ThrowReadError()
{
	throw CIOFailureException(wxT("Read error, failed to read from file."));
}
