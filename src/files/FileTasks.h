#pragma once

// Long file work on the task scheduler's worker: hashing a file (its MD4
// part hashes and AICH tree), computing only the AICH tree of a shared
// file, checking the AICH store ("known2_64.met") against the shared
// files, moving a finished download into its incoming folder and
// preallocating a new download's data file.
//
// A task never touches the known-file records, the lists or known.met: it
// ends by posting its result to the application object, whose handlers do
// the rest on the main thread. A hashing task that cannot hash its file
// still posts, with an error, so that nothing waits for it forever; only a
// task that is being stopped posts nothing.

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/TaskScheduler.h"

#include <wx/string.h>

#include <cstdint>

class CKnownFile;
class CPartFile;
class wxEvent;

// The name a completed download gets in its folder: a single path
// component without separators or control characters, never "." or ".."
// ("Unknown" when nothing usable is left), with the postfix inserted before
// the extension, and at most 255 bytes long in UTF-8. A longer name loses
// characters at the end of its stem, never inside a character; the
// extension is kept whenever it fits.
CFilePath MakeCompletedFileName(const CFilePath& name, const wxString& postfix = wxString());

// Moves a file without ever replacing an existing one: the system error
// number (EEXIST when the target exists, EXDEV when the two lie on
// different file systems), 0 on success.
int MoveFileNoReplace(const CFilePath& from, const CFilePath& to);

// A task whose result travels to the application as an event.
class CFileTask : public CThreadTask {
public:
	using CThreadTask::CThreadTask;

protected:
	// Queues the event to the application object (thread-safe). Takes the
	// event in every case; false when there is no application, and the
	// event was deleted (what it carries is still the caller's).
	virtual bool PostEvent(wxEvent* event);
};

class CHashingTask : public CFileTask {
public:
	// Hashes the file in the folder: MD4 and AICH. owner is the download
	// whose data file it is, or null for a new shared file. A download that
	// still has gaps gets its MD4 only: an AICH tree of partial data must
	// never reach the store. Type "Hashing", the full path as description,
	// priority 2 for a download and 1 otherwise.
	CHashingTask(const CFilePath& directory, const CFilePath& fileName, CPartFile* owner = nullptr);
	// Computes only the AICH hash set of a shared file; the result goes back
	// to that record. Type "AICH Hashing", priority 0.
	explicit CHashingTask(CKnownFile* sharedFile);

	void Entry() override;
	// After the last full hashing task: the main thread is asked to save
	// known.met and to check the AICH store.
	void OnLastTask() override;

protected:
	// Asked before each part; a task told to stop posts nothing.
	virtual bool IsStopping() const { return TestDestroy(); }

private:
	enum : uint8_t {
		HASH_AICH = 1,
		HASH_MD4 = 2,
		HASH_BOTH = 3
	};

	// Logs the failure (unless quiet) and posts the record with it.
	void Fail(CKnownFile* record, const wxString& format, const CFilePath& fullPath, bool quiet = false);
	// Posts the record; an empty error is success.
	void PostResult(CKnownFile* record, const wxString& error);

	const CFilePath m_directory;
	const CFilePath m_fileName;
	const uint8_t m_toHash;
	CKnownFile* const m_owner;
	// The owner download's serial; 0 for a shared file.
	const uint64_t m_ownerSerial;
	// The shared file's hash when the task was made (AICH hashing only).
	const CMD4Digest m_ownerHash;
	const bool m_aichOnly;
};

class CAICHSyncTask : public CFileTask {
public:
	// Type "AICH Syncronizing", no description, priority 0.
	CAICHSyncTask();

	// Converts an old "known2.met" when there is no "known2_64.met" yet,
	// reads the master hash of every complete entry of the store (a
	// damaged end is cut off), creates a missing store and posts the
	// master hashes.
	void Entry() override;

private:
	void ConvertOldStore(const CFilePath& oldPath, const CFilePath& storePath);
};

// What a completion task works on, copied from the download on the main
// thread.
struct CompletionJob {
	// The download's state file; its data file is the path without ".met".
	CFilePath metPath;
	CFilePath fileName;
	// The incoming folder of the download's category (empty for none) and
	// the preferences' incoming folder, used when the first does not exist.
	CFilePath categoryFolder;
	CFilePath incomingFolder;
};

// Moves a finished download's data file into its incoming folder and removes
// its state files. Type "Completing", the state file's path as description,
// priority 2. Posts a CCompletionEvent with the new path when done.
class CCompletionTask : public CFileTask {
public:
	// Copies the paths, the name and the category folder of the download;
	// main thread only. The download itself is never touched by the task.
	explicit CCompletionTask(CPartFile* file);
	CCompletionTask(CPartFile* file, const CompletionJob& job);

	void Entry() override;
	void OnExit() override;

	bool ErrorOccurred() const { return m_error; }
	const CFilePath& GetNewPath() const { return m_newPath; }

protected:
	// The move of one attempt (MoveFileNoReplace); a seam for tests.
	virtual int MoveFile(const CFilePath& from, const CFilePath& to);

private:
	// Moves the data file into the folder under the first free name; false
	// when it stayed where it was.
	bool MoveIntoFolder(const CFilePath& dataPath, const CFilePath& folder, const CFilePath& name);
	// Copies the data file into a new temporary file of the folder, flushed
	// to disk; the temporary path, or an empty path when the copy failed
	// (nothing is left behind then).
	CFilePath CopyIntoFolder(const CFilePath& dataPath, const CFilePath& folder);

	const CompletionJob m_job;
	CPartFile* const m_file;
	const uint64_t m_serial;
	bool m_error = false;
	CFilePath m_newPath;
};

// Reserves the disk space of a new download's data file. Type "Allocating",
// the data file's path and the download's serial as description, priority
// 2. The data file is opened when the task is made and only that file is
// reserved, whatever the path names when the task runs. Posts a
// CAllocFinishedEvent with the result: 0, 28 (no space; nothing was
// written) or the system error number.
class CAllocateFileTask : public CFileTask {
public:
	// Copies the data path and size of the download and the free-space
	// reserve of the preferences; main thread only.
	CAllocateFileTask(CPartFile* file, bool pauseAfterwards);
	// The same with the values given.
	CAllocateFileTask(CPartFile* file, bool pauseAfterwards, const CFilePath& dataPath, uint64_t size,
		uint64_t reserve);
	~CAllocateFileTask() override;

	void Entry() override;
	void OnExit() override;

	int32_t GetResult() const { return m_result; }

	// For a download that nothing else knows of yet (one being imported):
	// the next allocation task of it reserves the space but posts nothing,
	// so that no handler reaches the download while its owner still works
	// on it or after it was deleted. KeepResultOf undoes this when no
	// allocation was queued after all. The download is known by its serial,
	// so a newer download made at its address is not affected.
	static void DropResultOf(const CPartFile* file);
	static void KeepResultOf(const CPartFile* file);
	// For a download that is deleted while its allocation waits or runs:
	// a task that has not started writes nothing, and none posts a result.
	static void Withdraw(const CPartFile* file);

protected:
	// The free bytes of the data file's folder, -1 when unknown; a seam for
	// tests.
	virtual int64_t GetFreeSpace() const;

private:
	CPartFile* const m_file;
	const uint64_t m_serial;
	const bool m_pause;
	const CFilePath m_dataPath;
	const uint64_t m_size;
	const uint64_t m_reserve;
	// The data file, opened by the constructor; -1 when that failed (with
	// the error in m_openError) or once the task is done with it.
	int m_fd = -1;
	int m_openError = 0;
	int32_t m_result = 40;
};
