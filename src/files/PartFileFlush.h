#pragma once

// The background flush of a download (CPartFile::FlushWriteBufferInBackground):
// everything the worker thread needs, handed over with the job, and
// everything it found, read by the main thread only after the worker has
// ended. The worker touches nothing of the download itself: it writes the
// taken entries through a descriptor of its own, in their order, starts the
// disk on them, hashes the parts they finished, commits the data file and
// only then, when every part matched its hash, saves the state file the
// main thread built at the start (the data file's date filled in after the
// commit). A part's bytes are on disk before a state file claims them, and
// the state file is committed (and its folder) before the job counts as
// saved.

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/MemFile.h"
#include "files/PartFile.h"

#include <wx/string.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

// What a save of the state file found (CPartFile::SaveMetFile logs it).
struct StateFileSaveResult {
	// The reason the state file was not saved; empty when it was.
	wxString failure;
	// The failure was an exception of the file layer: its text.
	bool ioFailure = false;
	// The state file was saved, but its ".bak" copy could not be written.
	bool backupFailed = false;
};

// Writes content as the state file at metPath: the file on disk becomes
// ".bak" by a link when linkBackup is set, the new content is written under
// a new name, committed and renamed, and the folder committed; without the
// link (and unless noBackup) the ".bak" gets the content too. Safe on any
// thread.
StateFileSaveResult WriteStateFiles(const CFilePath& metPath, const CMemFile& content, bool noBackup,
	bool linkBackup);

struct CPartFileFlushJob {
	// A finished part to hash: its range and the hash it must have.
	struct PartCheck {
		uint16_t part = 0;
		uint64_t start = 0;
		uint32_t length = 0;
		CMD4Digest expected;
		CMD4Digest digest;
		// Empty when the digest is valid.
		wxString error;
	};

	// ---- handed over
	CFilePath dataPath;
	// Taken from the write buffer, in its order; the worker drops each one
	// once written, so what is left on a failed write was not written.
	std::list<std::unique_ptr<BufferedPartData>> entries;
	// The ranges of all taken entries (inclusive).
	std::vector<std::pair<uint64_t, uint64_t>> ranges;
	// The parts the entries touched, in order.
	std::vector<uint16_t> changedParts;
	std::vector<PartCheck> parts;
	// Whether to save the state file, where and what.
	bool saveState = false;
	CFilePath metPath;
	CMemFile content{4096};
	bool linkBackup = false;

	// ---- found by the worker
	// A write failed (failure: its text); the entries left were not written.
	bool writeFailed = false;
	wxString failure;
	// The failure's own text, without what the exception adds.
	wxString failureDescription;
	// The commit of the data file failed.
	bool commitFailed = false;
	// Every part in parts matched its hash.
	bool partsGood = false;
	// The state file's save was tried (result: its outcome).
	bool saveTried = false;
	StateFileSaveResult save;
	// The data file's modification time written into the state file.
	uint64_t dataFileDate = 0;

	std::atomic<bool> done{false};
	std::thread worker;

	// Runs the job on the worker thread; done is set at its end.
	void Start();
	// Waits for the end of the worker.
	void Join();

private:
	void Run();
};
