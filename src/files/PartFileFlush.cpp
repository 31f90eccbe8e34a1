/*
 * Carries out one flush on a thread of its own: Start launches Run, which writes the buffered
 * entries, hashes the finished parts, commits the data file and may then save the state file.
 * Results go into plain fields without a lock, so they may be read only once done is set or Join
 * has returned. A failed open or write ends the run before any hashing.
 */
#include "files/PartFileFlush.h"

#include "base/Exceptions.h"
#include "base/File.h"

#include <algorithm>

#include <sys/stat.h>

void CPartFileFlushJob::Start()
{
	worker = std::thread([this] {
		Run();
		// The release store pairs with the acquire load in CPartFile::Process, making the results
		// visible there.
		done.store(true, std::memory_order_release);
	});
}

void CPartFileFlushJob::Join()
{
	if (worker.joinable()) {
		worker.join();
	}
}

void CPartFileFlushJob::Run()
{
	CFile file;
	if (!file.Open(dataPath, CFile::OPEN_READ_WRITE)) {
		writeFailed = true;
		failure = wxT("Error reopening file");
		return;
	}
	try {
		while (!entries.empty()) {
			BufferedPartData& item = *entries.front();
			// The end is inclusive: start 100 and end 199 give 100 bytes.
			const uint32_t length = static_cast<uint32_t>(item.end - item.start + 1);
			if (item.area.GetSize() < length) {
				throw CInvalidParamsEx(wxT("CFileArea: flushing more bytes than the area holds."));
			}
			file.Seek(static_cast<int64_t>(item.start), SEEK_FROM_START);
			file.Write(item.area.GetBuffer(), length);
			entries.pop_front();
		}
	} catch (const CVeskException& e) {
		writeFailed = true;
		failure = e.what();
		failureDescription = e.GetDescription();
		// What was written before the failure counts only once committed.
		if (entries.size() < ranges.size()) {
			commitFailed = !file.Flush();
		}
		file.Close();
		return;
	}

	// The disk takes the new bytes while the finished parts are read back
	// from the cache and hashed.
	file.StartWriteback();
	constexpr uint32_t PIECE = 256 * 1024;
	std::unique_ptr<uint8_t[]> piece;
	partsGood = true;
	for (PartCheck& check : parts) {
		if (!piece) {
			piece.reset(new uint8_t[PIECE]);
		}
		try {
			CMD4Hasher hasher;
			for (uint32_t done = 0; done < check.length;) {
				// A 600 KiB part is read as 256, 256 and 88 KiB.
				const uint32_t count = std::min(PIECE, check.length - done);
				file.ReadAtOffset(piece.get(), check.start + done, count);
				hasher.Update(piece.get(), count);
				done += count;
			}
			check.digest = hasher.Final();
		} catch (const CVeskException& e) {
			check.error = e.what();
		}
		// One bad part keeps this false, yet later parts are still hashed.
		partsGood = partsGood && check.error.empty() && check.digest == check.expected;
	}

	if (!file.Flush()) {
		commitFailed = true;
	}
	file.Close();
	if (commitFailed || !partsGood || !saveState) {
		return;
	}
	struct stat status;
	if (::stat(dataPath.GetFileSystemName().fn_str(), &status) == 0) {
		dataFileDate = static_cast<uint64_t>(status.st_mtime);
	}
	// The date fills the four bytes after the first; it is 0 when stat fails.
	content.Seek(1, SEEK_FROM_START);
	content.WriteUInt32(static_cast<uint32_t>(dataFileDate));
	saveTried = true;
	save = WriteStateFiles(metPath, content, false, linkBackup);
}
