#pragma once

// Long file work on the task scheduler's worker: hashing a file (its MD4
// part hashes and AICH tree), computing only the AICH tree of a shared
// file, and checking the AICH store ("known2_64.met") against the shared
// files.
//
// A task never touches the known-file records, the lists or known.met: it
// ends by posting its result to the application object, whose handlers do
// the rest on the main thread. A hashing task that cannot hash its file
// still posts, with an error, so that nothing waits for it forever; only a
// task that is being stopped posts nothing.

#include "base/FilePath.h"
#include "base/TaskScheduler.h"

#include <wx/string.h>

#include <cstdint>

class CKnownFile;
class CPartFile;
class wxEvent;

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
	// whose finished data file it is, or null for a new shared file. Type
	// "Hashing", the full path as description, priority 2 for a download
	// and 1 otherwise.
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
