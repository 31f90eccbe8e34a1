#pragma once

// CFileAutoClose: a disk file held for a long time (a download's ".part"
// data) whose handle is closed after 600 seconds without use and opened
// again, in the mode it was opened with, by the next read, write or length
// change. Its length stays known while it is closed.
//
// CFileArea: a byte buffer read from, or written to, such a file at an
// offset: uploads read the requested range into one, and a download keeps
// received blocks in them until they are written.
//
// Both belong to one thread at a time (the main thread, or the file task
// that hashes the file).

#include "base/File.h"
#include "base/FilePath.h"

#include <cstdint>
#include <memory>

class CFileAutoClose {
public:
	// Seconds without use after which a timed release closes the handle.
	static constexpr uint32_t IdleSeconds = 600;

	// A closed file.
	CFileAutoClose();
	CFileAutoClose(const CFileAutoClose&) = delete;
	CFileAutoClose& operator=(const CFileAutoClose&) = delete;

	// Opens the file (CFile's rules and failure logging) and remembers the
	// mode for reopening.
	bool Open(const CFilePath& path, CFile::OpenMode mode = CFile::OPEN_READ);
	// An auto-closed file only stops being one (true); an open one is
	// closed (the close's result); a closed one stays closed (true).
	bool Close();
	// Open, or closed by this mechanism.
	bool IsOpened() const;
	// Closed by this mechanism, to be reopened on the next use.
	bool IsAutoClosed() const { return m_autoClosed; }
	const CFilePath& GetFilePath() const { return m_path; }

	// The length it had when it was auto-closed (without reopening), else
	// the file's length.
	uint64_t GetLength() const;
	bool SetLength(uint64_t size);
	// Commits what was written since the last commit to disk (fsync), so
	// that a record claiming those bytes can be saved safely. Closing and
	// auto-closing commit written data too, so a closed file has nothing
	// left to commit; false when the commit failed. A failed commit stays
	// failed (the system reports it once; a later commit may succeed
	// without those bytes on disk) until ForgetCommitFailure.
	bool Flush();
	// The owner has dealt with a failed commit (whatever was written since
	// the last good one counts as lost): commits may succeed again.
	void ForgetCommitFailure() { m_commitFailed = false; }
	// CFile::StartWriteback of the open file (nothing when none is open).
	void StartWriteback();
	// count bytes at the offset from the start, or the typed reader's and
	// writer's exceptions (a short read throws CEOFException).
	void ReadAt(void* buffer, uint64_t offset, uint32_t count);
	void WriteAt(const void* buffer, uint64_t offset, uint32_t count);
	// ReadAt for several threads reading one file at once: no reopening and
	// no position, so the file must be open (Reopen first, under the
	// readers' own lock) and stay open while they read.
	void ReadConcurrently(void* buffer, uint64_t offset, uint32_t count) const
	{
		m_file.ReadAtOffset(buffer, offset, count);
	}

	// Reopens an auto-closed file (CIOFailureException when that fails) and
	// marks the file used now. Every read, write and length change goes
	// through it first.
	void Reopen();
	// Closes the handle when immediately is set or the file has not been
	// used for IdleSeconds; the result is whether the file is auto-closed
	// now. A file being written under a temporary name (safe write) is
	// never auto-closed.
	bool Release(bool immediately = false);

private:
	CFile m_file;
	CFile::OpenMode m_mode;
	bool m_autoClosed;
	// Written since the last commit to disk.
	bool m_dirty = false;
	// A commit failed and the owner has not dealt with it yet.
	bool m_commitFailed = false;
	uint64_t m_size;
	uint32_t m_lastAccess;
	CFilePath m_path;
};

class CFileArea {
public:
	CFileArea();
	virtual ~CFileArea();
	CFileArea(const CFileArea&) = delete;
	CFileArea& operator=(const CFileArea&) = delete;

	// Replaces the buffer by count bytes read at the offset (reopening an
	// auto-closed file). A short read throws CEOFException and leaves no
	// buffer.
	void ReadAt(CFileAutoClose& file, uint64_t offset, uint32_t count);
	// Writes the first count bytes of the buffer at the offset and frees
	// the buffer. False, writing nothing, without a buffer; a count larger
	// than the buffer throws CInvalidParamsEx.
	bool FlushTo(CFileAutoClose& file, uint64_t offset, uint32_t count);
	// Replaces the buffer by a copy of count bytes.
	void CopyFrom(const void* data, uint32_t count);
	void ReleaseBuffer();

	// The bytes held, null without a buffer.
	const uint8_t* GetBuffer() const { return m_buffer.get(); }
	uint32_t GetSize() const { return m_buffer ? m_size : 0; }

	// Throws CIOFailureException "Read error, failed to read from file.".
	[[noreturn]] static void ThrowReadError();

private:
	std::unique_ptr<uint8_t[]> m_buffer;
	uint32_t m_size;
};
