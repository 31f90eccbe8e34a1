#include "base/File.h"

#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Logger.h"
#include "base/Platform.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The last system error as a log text: first letter lower-cased, no
// trailing carriage return.
wxString LastErrorText()
{
	wxString text = GetSystemErrorText();
	while (!text.empty() && (text.Last() == wxT('\r') || text.Last() == wxT('\n'))) {
		text.RemoveLast();
	}
	if (!text.empty()) {
		text[0] = wxTolower(text[0]);
	}
	return text;
}

} // namespace

void LogFileError(bool succeeded, const CFilePath& path, const wxString& operation)
{
	if (succeeded) {
		return;
	}
	// The caller may still want to tell the user why.
	const int saved = errno;
	const wxString error = LastErrorText();
	theLogger.LogLine(LOGCAT_CFILE, true,
		(CTextFormatter(wxT("Error when %s (%s): %s")) % operation % path % error).GetString(),
		false, true);
	errno = saved;
}

CFile::CFile()
	: m_fd(-1),
	  m_safeWrite(false)
{
}

CFile::CFile(const CFilePath& path, OpenMode mode)
	: CFile()
{
	Open(path, mode);
}

CFile::CFile(const wxString& path, OpenMode mode)
	: CFile()
{
	Open(path, mode);
}

CFile::~CFile()
{
	if (IsOpened()) {
		// An unfinished safe write stays under its temporary name.
		m_safeWrite = false;
		Close();
	}
}

bool CFile::Open(const wxString& path, OpenMode mode)
{
	if (path.empty()) {
		throw CInvalidParamsEx(wxT("CFile: Cannot open, empty path."));
	}
	return Open(CFilePath(path), mode);
}

bool CFile::Open(const CFilePath& path, OpenMode mode)
{
	if (!path.IsOk()) {
		throw CInvalidParamsEx(wxT("CFile: Cannot open, empty path."));
	}
	if (IsOpened()) {
		Close();
	}

	m_safeWrite = false;
	m_filePath = path;

	// Descriptors are not handed on to the commands the system starts.
	const int common = O_CLOEXEC;
	const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
	int flags;
	mode_t permissions = 0666;
	switch (mode) {
		case OPEN_WRITE:
			flags = writeFlags;
			break;
		case OPEN_READ_WRITE:
			flags = O_RDWR;
			break;
		case OPEN_APPEND:
			flags = m_filePath.FileExists() ? (O_WRONLY | O_APPEND) : writeFlags;
			break;
		case OPEN_CREATE_NEW:
			flags = O_WRONLY | O_CREAT | O_EXCL;
			break;
		case OPEN_SAFE_WRITE:
			flags = writeFlags;
			m_filePath = m_filePath.AppendExtension(wxT(".new"));
			m_safeWrite = true;
			break;
		case OPEN_SAFE_WRITE_PRIVATE:
			// A leftover temporary file may carry wider permissions (or be
			// held open by someone): it is replaced, not reused.
			flags = O_WRONLY | O_CREAT | O_EXCL;
			permissions = 0600;
			m_filePath = m_filePath.AppendExtension(wxT(".new"));
			::unlink(m_filePath.GetFileSystemName().fn_str());
			m_safeWrite = true;
			break;
		default:
			flags = O_RDONLY;
			break;
	}

	m_fd = ::open(m_filePath.GetFileSystemName().fn_str(), flags | common, permissions);
	LogFileError(m_fd != -1, m_filePath, wxT("opening file"));
	return m_fd != -1;
}

bool CFile::Create(const CFilePath& path, bool overwrite)
{
	if (!overwrite && path.FileExists()) {
		return false;
	}
	return Open(path, OPEN_WRITE);
}

bool CFile::Create(const wxString& path, bool overwrite)
{
	if (path.empty()) {
		throw CInvalidParamsEx(wxT("CFile: Cannot open, empty path."));
	}
	return Create(CFilePath(path), overwrite);
}

void CFile::Reopen(OpenMode mode)
{
	const CFilePath path = m_filePath;
	if (!Open(path, mode)) {
		throw CIOFailureException(wxT("Error reopening file"));
	}
}

bool CFile::Close()
{
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("CFile: Cannot close closed file."));
	}

	bool result = true;
	if (m_safeWrite && ::fsync(m_fd) != 0) {
		// The new content must be on disk before it replaces the old file,
		// or a crash right after the move could leave neither.
		LogFileError(false, m_filePath, wxT("flushing file"));
		result = false;
	}
	if (::close(m_fd) != 0) {
		LogFileError(false, m_filePath, wxT("closing file"));
		result = false;
	}
	m_fd = -1;

	if (m_safeWrite) {
		const CFilePath temporary = m_filePath;
		m_filePath = temporary.RemoveExtension();
		if (result) {
			const wxCharBuffer from = temporary.GetFileSystemName().fn_str();
			bool moved = ::rename(from, m_filePath.GetFileSystemName().fn_str()) == 0;
			if (!moved && CFilePath::CopyFile(temporary, m_filePath, true)) {
				::unlink(from);
				moved = true;
			}
			result = moved;
			// The new name must be on disk too, or a crash could bring the
			// old file back (or leave no file at all). A folder that cannot
			// be opened for it, or a file system that does not commit
			// folders, is no failure of the save; a failed commit is.
			if (moved) {
				const CFilePath folder = m_filePath.GetPath().IsOk() ? m_filePath.GetPath() : CFilePath(wxT("."));
				if (!SyncFolder(folder) && (errno == EIO || errno == ENOSPC || errno == EDQUOT)) {
					LogFileError(false, folder, wxT("flushing folder"));
					result = false;
				}
			}
		}
	}
	return result;
}

bool CFile::Flush()
{
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("CFile: Cannot flush closed file."));
	}
	const bool ok = ::fsync(m_fd) == 0;
	LogFileError(ok, m_filePath, wxT("flushing file"));
	return ok;
}

void CFile::StartWriteback()
{
	if (!IsOpened()) {
		return;
	}
#if defined(__linux__)
	// Whole file, no waiting: a failure here is met again by Flush.
	::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

bool CFile::SetLength(uint64_t size)
{
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("CFile: Cannot set length when no file is open."));
	}
	const bool ok = size <= uint64_t(INT64_MAX) && ::ftruncate(m_fd, off_t(size)) == 0;
	if (!ok && size > uint64_t(INT64_MAX)) {
		errno = EFBIG;
	}
	LogFileError(ok, m_filePath, wxT("truncating file"));
	return ok;
}

uint64_t CFile::GetPosition() const
{
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("Cannot get position in closed file."));
	}
	const off_t position = ::lseek(m_fd, 0, SEEK_CUR);
	if (position == off_t(-1)) {
		throw CSeekFailureException(wxT("Failed to retrieve position in file: ") + GetSystemErrorText());
	}
	return uint64_t(position);
}

uint64_t CFile::GetLength() const
{
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("CFile: Cannot get length of closed file."));
	}
	struct stat status;
	if (::fstat(m_fd, &status) != 0) {
		throw CIOFailureException(wxT("Failed to retrieve length of file: ") + GetSystemErrorText());
	}
	return uint64_t(status.st_size);
}

uint64_t CFile::GetAvailable() const
{
	const uint64_t length = GetLength();
	const uint64_t position = GetPosition();
	return position < length ? length - position : 0;
}

uint64_t CFile::DoRead(void* buffer, uint32_t count)
{
	if (!buffer) {
		throw CInvalidParamsEx(wxT("CFile: Invalid buffer in read operation."));
	}
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("CFile: Cannot read from closed file."));
	}

	uint8_t* out = static_cast<uint8_t*>(buffer);
	uint64_t done = 0;
	while (done < count) {
		const ssize_t got = ::read(m_fd, out + done, size_t(count - done));
		if (got < 0) {
			if (errno == EINTR) {
				continue;
			}
			throw CIOFailureException(wxT("Error reading from file: ") + GetSystemErrorText());
		}
		done += uint64_t(got);
		// Nothing more arrives at the end of the file (or of a file that is
		// not a regular one and reports no length).
		if (done < count && (got == 0 || Eof())) {
			break;
		}
	}
	return done;
}

void CFile::ReadAtOffset(void* buffer, uint64_t offset, uint32_t count) const
{
	if (!buffer) {
		throw CInvalidParamsEx(wxT("CFile: Invalid buffer in read operation."));
	}
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("CFile: Cannot read from closed file."));
	}
	uint8_t* out = static_cast<uint8_t*>(buffer);
	uint64_t done = 0;
	while (done < count) {
		const ssize_t got = ::pread(m_fd, out + done, size_t(count - done), off_t(offset + done));
		if (got < 0) {
			if (errno == EINTR) {
				continue;
			}
			throw CIOFailureException(wxT("Error reading from file: ") + GetSystemErrorText());
		}
		if (got == 0) {
			throw CEOFException(wxT("Attempt to read past end of file."));
		}
		done += uint64_t(got);
	}
}

uint64_t CFile::DoWrite(const void* buffer, uint32_t count)
{
	if (!buffer) {
		throw CInvalidParamsEx(wxT("CFile: Invalid buffer in write operation."));
	}
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("CFile: Cannot write to closed file."));
	}

	// A short write (a full disk) is continued, so that the failure that
	// stops it is the one reported.
	const uint8_t* in = static_cast<const uint8_t*>(buffer);
	uint64_t done = 0;
	while (done < count) {
		const ssize_t put = ::write(m_fd, in + done, size_t(count - done));
		if (put < 0 && errno == EINTR) {
			continue;
		}
		if (put <= 0) {
			throw CIOFailureException(wxT("Error writing to file: ") + GetSystemErrorText());
		}
		done += uint64_t(put);
	}
	return done;
}

int64_t CFile::DoSeek(int64_t offset)
{
	if (!IsOpened()) {
		throw CInvalidStateEx(wxT("Cannot seek on closed file."));
	}
	if (offset < 0) {
		throw CInvalidParamsEx(wxT("Invalid position, must be positive."));
	}
	const off_t result = ::lseek(m_fd, off_t(offset), SEEK_SET);
	if (result == off_t(-1)) {
		throw CSeekFailureException(wxT("Seeking failed: ") + GetSystemErrorText());
	}
	if (int64_t(result) != offset) {
		throw CSeekFailureException(wxT("Seeking returned incorrect position"));
	}
	return int64_t(result);
}

CFileLock::CFileLock(const std::string& path)
	: m_fd(-1),
	  m_locked(false)
{
	// flock, not fcntl locks: a process loses its fcntl locks on a file as
	// soon as any descriptor of that file is closed.
	const std::string lockPath = path + "_lock";
	m_fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
	if (m_fd == -1) {
		return;
	}
	int result;
	do {
		result = ::flock(m_fd, LOCK_EX);
	} while (result != 0 && errno == EINTR);
	m_locked = result == 0;
}

CFileLock::~CFileLock()
{
	if (m_locked) {
		::flock(m_fd, LOCK_UN);
	}
	if (m_fd != -1) {
		::close(m_fd);
	}
}
