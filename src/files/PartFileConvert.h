#pragma once

// Import of downloads left by other eD2k clients: every ".part.met" of a
// folder the user picked becomes a job, and one worker thread turns the jobs,
// one after the other, into new downloads in the temporary folder.
//
// The worker reads the foreign files and writes the new part file; it never
// changes the download queue or the shared files. A finished download is
// handed to the main thread, which queues and shares it and only then
// deletes what was imported: exactly the foreign state file, its ".bak" and
// ".seeds" companions and the data (one data file, or the numbered piece
// files that were copied), never anything else of the folder.
//
// The job list and the job fields are guarded by one (non-recursive) lock;
// the GUI follows the jobs through notifications (app/Notify.h).

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/VeskThread.h"

#include <wx/string.h>

#include <cstdint>
#include <functional>
#include <vector>

class CPartFile;

// Job states.
enum ConvertState : uint32_t {
	CONV_OK = 0,
	CONV_QUEUE = 1,
	CONV_INPROGRESS = 2,
	CONV_OUTOFDISKSPACE = 3,
	CONV_PARTMETNOTFOUND = 4,
	CONV_IOERROR = 5,
	CONV_FAILED = 6,
	CONV_BADFORMAT = 7,
	CONV_ALREADYEXISTS = 8
};

// One foreign ".part.met" to import; owned by the job list.
struct ConvertJob {
	uint32_t id = 0;
	CFilePath source;
	// Known once the state file was read.
	CFilePath fileName;
	// 32 hexadecimal characters, known once the state file was read.
	wxString fileHash;
	uint32_t state = CONV_QUEUE;
	uint64_t size = 0;
	uint64_t spaceNeeded = 0;
	// The layout the part-file reader reported (0 before reading).
	uint8_t format = 0;
	bool removeSource = true;
};

// A job as the GUI sees it: a copy that owns all its texts.
struct ConvertInfo {
	ConvertInfo() = default;
	explicit ConvertInfo(const ConvertJob& job);

	uint32_t id = 0;
	CFilePath source;
	CFilePath fileName;
	wxString fileHash;
	uint32_t state = 0;
	uint64_t size = 0;
	uint64_t spaceNeeded = 0;
	// Snapshots are numbered in the order they were taken (under the
	// job-list lock), starting at 1. Reports from the worker and from the
	// main thread travel different ways and may arrive out of order: one
	// with a lower number than a report already seen is older.
	uint64_t revision = 0;
};

// What an import needs of the rest of the core. By default the running
// application's download queue and shared files; tests put their own.
class CImportTarget {
public:
	virtual ~CImportTarget() = default;

	// A download with the hash is in the download queue (worker thread).
	virtual bool IsDownloading(const CMD4Digest& hash) = 0;
	// Runs the call later on the main thread; false when there is none to
	// run it, and the call was dropped.
	virtual bool PostToMainThread(std::function<void()> call) = 0;
	// Main thread: takes the download into the queue; false when it was
	// refused (the download stays the caller's).
	virtual bool AddDownload(CPartFile* download, bool paused) = 0;
	// Main thread: shares the download.
	virtual void ShareFile(CPartFile* download) = 0;
};

// One numbered piece file of the piece layout: "<title>.<n>.part" holds
// part n - 1.
struct ConvertPiece {
	uint32_t number = 0;
	CFilePath path;
};

class CPartFileConvert : public CVeskThread {
public:
	// Adds a job for every "*.part.met" of the folder, then does the same in
	// every sub-folder; the number of jobs added in the folder itself.
	static uint32_t ScanFolder(const CFilePath& folder, bool removeSource);
	// A new queued job for an existing file; starts the worker.
	static void AddJob(const CFilePath& source, bool removeSource);
	static void StartThread();
	// Shutdown: asks the worker to stop and waits until it has.
	static void StopThread();
	// Drops every job with the id that is not in progress.
	static void RemoveJob(uint32_t id);
	// Queues a failed job again and starts the worker; completed jobs and
	// the one in progress stay as they are.
	static void RetryJob(uint32_t id);
	// Sends every job's ConvertInfo to the GUI, in list order.
	static void NotifyAllJobs();

	// The jobs in list order, as copies.
	static std::vector<ConvertInfo> GetJobs();

	// Makes the notification callbacks of the import dialog reach the
	// importer (VeskNotify::SetImportHooks); false takes them away again.
	static void RegisterNotifyHooks(bool on);

	// Null puts back the running application.
	static void SetImportTarget(CImportTarget* target);
	// Off: jobs wait in the queue until RunQueuedJobs (tests convert them on
	// their own thread). On by default.
	static void SetThreadStartEnabled(bool enabled);
	// Converts queued jobs on the calling thread until none is left or the
	// worker is asked to stop; what the worker runs.
	static void RunQueuedJobs();

	// The piece files of the piece layout in the folder: the regular files
	// named title + ".<n>.part" whose n is a decimal number from 1 up to the
	// part count of a file of the size, in folder order. Other names, piece
	// 0 and pieces past the end of the file are left out.
	static std::vector<ConvertPiece> FindPieceFiles(const CFilePath& folder, const wxString& title, uint64_t size);

	// The completed size becomes the transferred count and the compression
	// and corruption counters start at 0 (after a new-style foreign layout).
	static void ResetTransferCounters(CPartFile& download);

private:
	CPartFileConvert();

	// The conversion loop; worker is the thread running it, or null.
	static void RunJobs(CPartFileConvert* worker);

	ExitCode Entry() override;
};
