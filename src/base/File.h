#pragma once

// CFile: a CFileDataIO over a disk file, through the system's descriptor
// calls. Every state file of the system is read and written through it.
//
// Safe write: a file opened with OPEN_SAFE_WRITE is written under its name
// with ".new" appended and moved onto its own name only by Close, which
// commits the data before the move and the folder after it. A save
// abandoned before Close (an exception, a crash) leaves the previous file as
// it was; the temporary file stays behind.
//
// Opening, closing, flushing and resizing report failure by logging
// "Error when %s (%s): %s" and returning false; reads, writes, seeks and
// size queries throw.
//
// CFileLock holds an exclusive lock on a companion file ("<path>_lock")
// while a file handed between processes is read.

#include "base/FileDataIO.h"
#include "base/FilePath.h"

#include <wx/string.h>

#include <cstdint>
#include <string>

// Logs the failure of a file operation as a critical line of the CFile
// category: "Error when <operation> (<printable path>): <system error>".
// Does nothing when succeeded is true.
void LogFileError(bool succeeded, const CFilePath& path, const wxString& operation);

class CFile : public CFileDataIO {
public:
	// Any other value opens as OPEN_READ.
	enum OpenMode : int {
		OPEN_READ = 0,       // the file must exist
		OPEN_WRITE = 1,      // created when missing, truncated when present
		OPEN_READ_WRITE = 2, // the file must exist
		OPEN_APPEND = 3,     // every write at the end; OPEN_WRITE when missing
		OPEN_CREATE_NEW = 4, // fails when the file exists
		OPEN_SAFE_WRITE = 5, // OPEN_WRITE on "<path>.new", moved onto the path by Close
		// OPEN_SAFE_WRITE for secrets: "<path>.new" is made afresh with
		// permission bits 0600, so no other user can open it at any time.
		OPEN_SAFE_WRITE_PRIVATE = 6
	};

	// A closed file.
	CFile();
	// Constructs and opens; a failed open (logged) leaves the file closed.
	CFile(const CFilePath& path, OpenMode mode = OPEN_READ);
	CFile(const wxString& path, OpenMode mode = OPEN_READ);
	// Closes an open file; a pending safe write is abandoned, not completed.
	~CFile() override;

	// Closes a file still open first (completing its safe write). Throws
	// CInvalidParamsEx for an empty path; other failures are logged and
	// return false.
	bool Open(const CFilePath& path, OpenMode mode = OPEN_READ);
	bool Open(const wxString& path, OpenMode mode = OPEN_READ);
	// OPEN_WRITE; false without touching anything when overwrite is false
	// and the file exists.
	bool Create(const CFilePath& path, bool overwrite = false);
	bool Create(const wxString& path, bool overwrite = false);
	// Opens the file's own path again in a new mode; throws
	// CIOFailureException on failure.
	void Reopen(OpenMode mode);
	// Closes the file and completes a safe write; true only when the close,
	// the move and the commit of the folder succeeded. Throws
	// CInvalidStateEx when closed.
	bool Close();
	// Commits the file's data to disk.
	bool Flush();
	// Asks the system to start writing the file's dirty pages to disk and
	// returns at once, so that a later Flush finds less to wait for. Commits
	// nothing; where the system has no such call it does nothing.
	void StartWriteback();
	// Truncates or extends the file.
	bool SetLength(uint64_t size);

	bool IsOpened() const { return m_fd != -1; }
	// count bytes at the offset from the start without moving the position,
	// so that several threads can read one open file at the same time; a
	// short read throws CEOFException, a failed one CIOFailureException.
	void ReadAtOffset(void* buffer, uint64_t offset, uint32_t count) const;
	// The path of the open file (during a safe write, the temporary file).
	const CFilePath& GetFilePath() const { return m_filePath; }

	uint64_t GetPosition() const override;
	uint64_t GetLength() const override;
	// Length minus position; 0 at or past the end.
	virtual uint64_t GetAvailable() const;

protected:
	uint64_t DoRead(void* buffer, uint32_t count) override;
	uint64_t DoWrite(const void* buffer, uint32_t count) override;
	int64_t DoSeek(int64_t offset) override;

private:
	int m_fd;
	CFilePath m_filePath;
	bool m_safeWrite;
};

class CFileLock {
public:
	// Creates "<path>_lock" anew and waits for an exclusive lock on it. When
	// the lock file cannot be created, no lock is held and the caller goes
	// on unguarded.
	explicit CFileLock(const std::string& path);
	// Releases the lock; the lock file stays on disk.
	~CFileLock();
	CFileLock(const CFileLock&) = delete;
	CFileLock& operator=(const CFileLock&) = delete;

	bool IsLocked() const { return m_locked; }

private:
	int m_fd;
	bool m_locked;
};
