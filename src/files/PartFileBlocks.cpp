#include "files/PartFile.h"

#include "app/App.h"
#include "base/Exceptions.h"
#include "base/Format.h"
#include "base/Helpers.h"
#include "base/Logger.h"
#include "base/Platform.h"
#include "base/Preferences.h"
#include "base/Random.h"
#include "files/CorruptionBlackBox.h"
#include "files/PartFileFlush.h"
#include "files/PartSizes.h"

#include <wx/intl.h>
#include <wx/datetime.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <thread>

namespace {

// Below this last-part tail the second-to-last part of a previewable file
// counts as one of its ends too.
constexpr uint64_t PreviewTailSize = 3242666;

// The first and last byte of a part.
uint64_t PartStartOf(uint16_t part)
{
	return uint64_t(part) * PARTSIZE;
}

// A write failed because the volume is full (or the quota used up): the
// failure text ends with the system's text for that error.
bool IsNoSpaceFailure(const wxString& text)
{
	return text.EndsWith(GetSystemErrorText(ENOSPC)) || text.EndsWith(GetSystemErrorText(EDQUOT));
}

void PauseForLackOfSpace(CPartFile& file)
{
	AddLogLineC((CTextFormatter(_("WARNING: Not enough free disk-space! Pausing file: %s")) % file.GetFileName())
			.GetString());
	file.Pause(true);
}

} // namespace

// ------------------------------------------------------------ requested blocks

void CPartFile::FailBufferedWrites(const wxString& failure)
{
	AddDebugLogLineC(LOGCAT_PART_FILES, wxT("Error while saving part-file: ") + failure);
	SetStatus(PS_ERROR);
	// The gap list took these ranges as present when they arrived; they
	// never reached the disk, so they are missing again.
	for (const auto& item : m_writeBuffer) {
		m_gapList.AddGap(item->start, item->end);
	}
	m_writeBuffer.clear();
	m_bufferedSize = 0;
	UpdateCompletedInfos();
}

bool CPartFile::IsAlreadyRequested(uint64_t start, uint64_t end) const
{
	std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
	for (const RequestedBlock* block : m_requestedBlocks.Value()) {
		if (block->end >= start && block->start <= end) {
			return true;
		}
	}
	return false;
}

bool CPartFile::GetNextEmptyBlockInPart(uint16_t part, RequestedBlock* block) const
{
	if (part >= GetPartCount()) {
		return false;
	}
	const uint64_t partStart = PartStartOf(part);
	const uint64_t partEnd = partStart + GetPartSize(part) - 1;
	uint64_t searchFrom = partStart;

	for (const auto& gap : m_gapList) {
		const uint64_t gapEnd = gap.first;
		const uint64_t gapStart = gap.second;
		if (gapStart > partEnd) {
			return false;
		}
		while (gapEnd >= searchFrom) {
			const uint64_t start = std::max(searchFrom, gapStart);
			// The end of the grid block holding start.
			const uint64_t gridEnd = partStart + ((start - partStart) / EMBLOCKSIZE + 1) * EMBLOCKSIZE - 1;
			const uint64_t end = std::min({gapEnd, gridEnd, partEnd});
			if (!IsAlreadyRequested(start, end)) {
				if (block) {
					block->start = start;
					block->end = end;
					block->fileHash = GetFileHash();
					block->transferred = 0;
				}
				return true;
			}
			searchFrom = end + 1;
			if (searchFrom > partEnd) {
				return false;
			}
		}
	}
	return false;
}

uint16_t CPartFile::RankPartForSelection(uint16_t part, uint16_t frequency) const
{
	const uint16_t sources = GetSourceCount();
	const uint16_t factor = sources <= 200 ? 10 : (sources <= 800 ? 5 : 2);
	uint16_t veryRareBound = static_cast<uint16_t>(uint32_t(sources) * factor / 100);
	if (veryRareBound == 0) {
		veryRareBound = 1;
	}
	const uint16_t rareBound = static_cast<uint16_t>(2 * veryRareBound);

	const uint8_t type = GetFileTypeDisplayID(GetFileName());
	const bool previewPriority = CPreferenceStore::PreviewPrio && (type == 1 || type == 3);
	const uint16_t partCount = GetPartCount();
	const uint64_t partStart = PartStartOf(part);
	const uint64_t partEnd = partStart + GetPartSize(part) - 1;
	const bool critical = previewPriority
		&& (part == 0 || part + 1 == partCount
			|| (part + 2 == partCount && GetFileSize() - partEnd < PreviewTailSize));

	const uint16_t percent = static_cast<uint16_t>((PARTSIZE - m_gapList.MissingBytesInPart(part)) / 97280);
	const bool requested = frequency > veryRareBound && IsAlreadyRequested(partStart, partEnd);

	// The ranks are 16-bit values throughout.
	uint16_t rank;
	if (frequency <= veryRareBound) {
		rank = static_cast<uint16_t>(25 * frequency + 100 + (critical ? 0 : 1) - percent);
	} else if (critical) {
		rank = static_cast<uint16_t>((requested ? 30100 : 10100) - percent);
	} else if (frequency <= rareBound) {
		rank = static_cast<uint16_t>(25 * frequency + 100 + (requested ? 30101 : 10101) - percent);
	} else {
		rank = static_cast<uint16_t>(requested ? 40000 + percent : 20100 - percent);
	}
	return rank;
}

bool CPartFile::SelectBlocksForSource(CPeerClient& client, std::vector<RequestedBlock*>& blocks, uint16_t& count)
{
	const uint16_t wanted = count;
	count = 0;
	if (client.GetPartStatus().GetSize() == 0) {
		return false;
	}

	struct Candidate {
		uint16_t part;
		uint16_t rank;
	};
	std::vector<Candidate> candidates;

	while (count < wanted) {
		const uint16_t current = client.GetCurrentPart();
		if (current != 0xFFFF) {
			RequestedBlock* block = new RequestedBlock;
			if (GetNextEmptyBlockInPart(current, block)) {
				{
					std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
					m_requestedBlocks.Edit().push_back(block);
				}
				blocks.push_back(block);
				++count;
				continue;
			}
			delete block;
			client.SetCurrentPart(0xFFFF);
		}

		if (candidates.empty()) {
			const CBitArray& parts = client.GetPartStatus();
			for (uint16_t part = 0; part < GetPartCount(); ++part) {
				if (parts.Get(part) && GetNextEmptyBlockInPart(part, nullptr)) {
					const uint16_t frequency = part < m_partAvailability->size() ? m_partAvailability.Value()[part] : 0;
					candidates.push_back({part, RankPartForSelection(part, frequency)});
				}
			}
			if (candidates.empty()) {
				break;
			}
		}

		uint16_t lowest = 0xFFFF;
		size_t tied = 0;
		for (const Candidate& candidate : candidates) {
			if (candidate.rank < lowest) {
				lowest = candidate.rank;
				tied = 1;
			} else if (candidate.rank == lowest) {
				++tied;
			}
		}
		// A 15-bit value of the random pool: of the tied candidates the n-th
		// is taken, the last of two or more never.
		const size_t n = 1 + static_cast<size_t>(uint64_t(RandomUInt16() & 0x7FFF) * (tied - 1) / 32768);
		size_t seen = 0;
		for (auto it = candidates.begin(); it != candidates.end(); ++it) {
			if (it->rank == lowest && ++seen == n) {
				client.SetCurrentPart(it->part);
				candidates.erase(it);
				break;
			}
		}
	}
	return count > 0;
}

void CPartFile::RemoveRequestedBlock(uint64_t start, uint64_t end)
{
	std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
	m_requestedBlocks.Edit().remove_if([start, end](const RequestedBlock* block) {
		return block->start <= start && block->end >= end;
	});
}

void CPartFile::RemoveBlocksInside(uint64_t start, uint64_t end)
{
	std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
	m_requestedBlocks.Edit().remove_if([start, end](const RequestedBlock* block) {
		return block->start >= start && block->end <= end;
	});
}

std::list<RequestedBlock*> CPartFile::GetRequestedBlocks() const
{
	std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
	return m_requestedBlocks;
}

// ---------------------------------------------------------------- write buffer

uint32_t CPartFile::BufferReceivedData(const uint8_t* data, uint32_t receivedSize, uint64_t start, uint64_t end,
	RequestedBlock* block, const CPeerClient* client)
{
	// A range outside the file, reversed, or longer than a buffer entry can
	// hold is never taken, whatever the sender claims.
	if (!data || end < start || end >= GetFileSize() || end - start >= UINT32_MAX) {
		return 0;
	}
	const uint32_t length = static_cast<uint32_t>(end - start + 1);
	if (m_bufferedSize > UINT32_MAX - length) {
		return 0;
	}

	m_transferred += receivedSize;
	if (length > receivedSize) {
		m_gainDueToCompression += length - receivedSize;
	}

	const uint16_t startPart = static_cast<uint16_t>(start / PARTSIZE);
	const uint16_t endPart = static_cast<uint16_t>(end / PARTSIZE);
	if (m_gapList.IsRangeComplete(start, end)) {
		AddDebugLogLineN(LOGCAT_PART_FILES, (CTextFormatter(wxT("File '%s' has already been written from %u to %u"))
			% GetFileName() % start % end).GetString());
		return 0;
	}
	if (m_gapList.IsPartComplete(startPart)) {
		AddDebugLogLineN(LOGCAT_PART_FILES,
			(CTextFormatter(wxT("Received data touches already hashed chunk - ignored (start): %u-%u; File=%s"))
				% start % end % GetFileName()).GetString());
		return 0;
	}
	if (startPart != endPart) {
		if (m_gapList.IsPartComplete(endPart)) {
			AddDebugLogLineN(LOGCAT_PART_FILES,
				(CTextFormatter(wxT("Received data touches already hashed chunk - ignored (end): %u-%u; File=%s"))
					% start % end % GetFileName()).GetString());
			return 0;
		}
		AddDebugLogLineN(LOGCAT_PART_FILES, (CTextFormatter(wxT("Received data crosses chunk boundaries: %u-%u; File=%s"))
			% start % end % GetFileName()).GetString());
	}

	m_blackBox->RecordReceivedRange(start, end, client ? client->GetDestinationCode() : 0);

	std::unique_ptr<BufferedPartData> entry(new BufferedPartData);
	entry->area.CopyFrom(data, length);
	entry->start = start;
	entry->end = end;
	entry->block = block;
	m_writeBuffer.push_back(std::move(entry));
	m_bufferedSize += length;
	m_lastReception = static_cast<int64_t>(wxDateTime::GetTimeNow());

	FillRange(start, end);

	{
		std::lock_guard<std::recursive_mutex> lock(m_blockMutex);
		for (RequestedBlock* requested : m_requestedBlocks.Value()) {
			if (requested == block) {
				requested->transferred += length;
				break;
			}
		}
	}

	if (m_gapList.IsComplete()) {
		FlushWriteBuffer(false);
	}
	return length;
}

void CPartFile::FlushWriteBuffer(bool fromRecovery)
{
	FinishBackgroundFlush();
	m_lastFlushTime = static_cast<uint32_t>(GetMillisecondTicks());
	if (m_writeBuffer.empty()) {
		return;
	}

	if (!CheckFreeDiskSpace(m_bufferedSize)) {
		PauseForLackOfSpace(*this);
		return;
	}

	// Every entry is written at its own offset; an entry leaves the buffer
	// only once its bytes are in the data file.
	std::set<uint16_t> changedParts;
	bool writeFailed = false;
	bool outOfSpace = false;
	wxString failure;
	try {
		while (!m_writeBuffer.empty()) {
			BufferedPartData& item = *m_writeBuffer.front();
			const uint32_t length = static_cast<uint32_t>(item.end - item.start + 1);
			item.area.FlushTo(m_dataFile, item.start, length);
			if (!m_uncommittedRanges.empty() && m_uncommittedRanges.back().second + 1 == item.start) {
				m_uncommittedRanges.back().second = item.end;
			} else {
				m_uncommittedRanges.emplace_back(item.start, item.end);
			}
			for (uint64_t part = item.start / PARTSIZE; part <= item.end / PARTSIZE; ++part) {
				changedParts.insert(static_cast<uint16_t>(part));
			}
			m_bufferedSize -= length;
			m_writeBuffer.pop_front();
		}
	} catch (const CIOFailureException& e) {
		writeFailed = true;
		outOfSpace = IsNoSpaceFailure(e.GetDescription()) || !CheckFreeDiskSpace(m_bufferedSize);
		failure = e.what();
	} catch (const CVeskException& e) {
		// A data file that is not open, or another failure of the write.
		writeFailed = true;
		failure = e.what();
	}

	if (writeFailed) {
		if (outOfSpace) {
			// Nothing is lost: what was not written stays in the buffer (the
			// state file counts it as missing) until space returns.
			PauseForLackOfSpace(*this);
		} else {
			FailBufferedWrites(failure);
		}
	}
	// A part that still has bytes waiting in the buffer is checked once they
	// are written.
	for (const auto& item : m_writeBuffer) {
		for (uint64_t part = item->start / PARTSIZE; part <= item->end / PARTSIZE; ++part) {
			changedParts.erase(static_cast<uint16_t>(part));
		}
	}

	SetFileDate(static_cast<uint64_t>(wxDateTime::GetTimeNow()));
	try {
		if (m_dataFile.IsOpened() && m_dataFile.GetLength() > GetFileSize() && !m_dataFile.SetLength(GetFileSize())) {
			throw CIOFailureException(wxT("Failed to set the length of the file."));
		}
	} catch (const CIOFailureException& e) {
		AddDebugLogLineC(LOGCAT_PART_FILES, (CTextFormatter(wxT("Error while truncating part-file (%s): %s"))
			% m_dataFilePath % e.what()).GetString());
		SetStatus(PS_ERROR);
	}

	// The disk takes the new bytes while the finished parts are hashed; the
	// state file's save below still waits until they are committed.
	if (!writeFailed && m_dataFile.IsOpened()) {
		m_dataFile.StartWriteback();
	}
	// The MD4 of the finished parts runs on a helper thread while this one
	// commits the data file; the verdicts are then applied in part order
	// and the state file saved after them, as before.
	m_flushedHashes.clear();
	bool commitFailed = false;
	if (!writeFailed && m_dataFile.IsOpened() && !m_dataFile.IsAutoClosed()) {
		for (uint16_t part : changedParts) {
			if (part < GetPartHashes().size() && m_gapList.IsPartComplete(part)) {
				m_flushedHashes.emplace_back(part, FlushedPartHash());
			}
		}
	}
	if (!m_flushedHashes.empty()) {
		std::thread hashing([this] {
			constexpr uint32_t PIECE = 256 * 1024;
			std::unique_ptr<uint8_t[]> piece(new uint8_t[PIECE]);
			for (auto& entry : m_flushedHashes) {
				const uint64_t start = PartStartOf(entry.first);
				const uint32_t length = GetPartSize(entry.first);
				try {
					CMD4Hasher hasher;
					for (uint32_t done = 0; done < length;) {
						const uint32_t count = std::min(PIECE, length - done);
						m_dataFile.ReadConcurrently(piece.get(), start + done, count);
						hasher.Update(piece.get(), count);
						done += count;
					}
					entry.second.digest = hasher.Final();
				} catch (const CVeskException& e) {
					entry.second.error = e.what();
				}
			}
		});
		commitFailed = !CommitDataFile();
		hashing.join();
	}
	// After a failed commit the parts are missing again: nothing to judge.
	if (!commitFailed) {
		for (uint16_t part : changedParts) {
			CheckFlushedPart(part, fromRecovery);
		}
	}
	m_flushedHashes.clear();

	SaveMetFile(false);
	if (g_app && g_app->GetState() == APP_STATE_RUNNING && m_gapList.IsComplete() && m_writeBuffer.empty()
		&& m_status != PS_COMPLETING && m_status != PS_COMPLETE) {
		CompleteFile(false);
	}
}

void CPartFile::FlushWriteBufferInBackground()
{
	FinishBackgroundFlush();
	// A flush that may have to look at a corrupted part again, the one
	// that completes the file, and every one that meets a data file
	// longer than the download or too little room are made here and now.
	// So is one while bytes written here still wait for their commit: the
	// worker's state file would claim them.
	bool here = m_writeBuffer.empty() || !m_corruptedParts.empty() || m_gapList.IsComplete()
		|| !m_uncommittedRanges.empty() || !m_dataFile.IsOpened() || !CheckFreeDiskSpace(m_bufferedSize);
	if (!here) {
		try {
			here = m_dataFile.GetLength() > GetFileSize();
		} catch (const CVeskException&) {
			here = true;
		}
	}
	if (here) {
		FlushWriteBuffer();
		return;
	}
	m_lastFlushTime = static_cast<uint32_t>(GetMillisecondTicks());

	std::unique_ptr<CPartFileFlushJob> job(new CPartFileFlushJob);
	job->dataPath = m_dataFilePath;
	std::set<uint16_t> changedParts;
	for (const auto& item : m_writeBuffer) {
		job->ranges.emplace_back(item->start, item->end);
		for (uint64_t part = item->start / PARTSIZE; part <= item->end / PARTSIZE; ++part) {
			changedParts.insert(static_cast<uint16_t>(part));
		}
	}
	job->entries.swap(m_writeBuffer);
	m_bufferedSize = 0;
	job->changedParts.assign(changedParts.begin(), changedParts.end());
	const std::vector<CMD4Digest>& hashes = GetPartHashes();
	for (uint16_t part : changedParts) {
		if (part < hashes.size() && m_gapList.IsPartComplete(part)) {
			CPartFileFlushJob::PartCheck check;
			check.part = part;
			check.start = PartStartOf(part);
			check.length = GetPartSize(part);
			check.expected = hashes[part];
			job->parts.push_back(check);
		}
	}
	SetFileDate(static_cast<uint64_t>(wxDateTime::GetTimeNow()));

	// The state file is made now, with the taken entries as present: the
	// worker saves it only once they are committed and their parts are
	// good. The data file's date is filled in by the worker.
	if (MaySaveStateFile() && m_dataFilePath.FileExists()) {
		wxString failure;
		try {
			job->saveState = BuildStateFileContent(job->content, 0, failure);
		} catch (const CVeskException&) {
			job->saveState = false;
		}
		job->metPath = m_fullMetPath;
		job->linkBackup = m_stateFileReadable;
	}
	m_flushJob = std::move(job);
	m_flushJob->Start();
}

void CPartFile::FinishBackgroundFlush()
{
	if (!m_flushJob) {
		return;
	}
	// Taken first: what follows may flush or save again.
	const std::unique_ptr<CPartFileFlushJob> job = std::move(m_flushJob);
	job->Join();

	bool saved = false;
	if (job->commitFailed) {
		// The disk may not hold the bytes written: none of them counts as
		// saved, so they are missing again.
		AddLogLineC((CTextFormatter(_("ERROR while saving partfile: %s (%s ==> %s)"))
			% wxT("Failed to flush the .part file") % m_partMetFileName.Value() % GetFileName())
				.GetString());
		SetStatus(PS_ERROR);
		const size_t written = job->ranges.size() - job->entries.size();
		for (size_t i = 0; i < written; ++i) {
			m_gapList.AddGap(job->ranges[i].first, job->ranges[i].second);
		}
		UpdateCompletedInfos();
	}
	if (job->writeFailed) {
		// What was not written goes back before what came since, as if it
		// had never left the buffer.
		uint32_t back = 0;
		for (const auto& item : job->entries) {
			back += static_cast<uint32_t>(item->end - item->start + 1);
		}
		m_writeBuffer.splice(m_writeBuffer.begin(), job->entries);
		m_bufferedSize += back;
		if (IsNoSpaceFailure(job->failureDescription) || !CheckFreeDiskSpace(m_bufferedSize)) {
			PauseForLackOfSpace(*this);
		} else {
			FailBufferedWrites(job->failure);
		}
	} else if (!job->commitFailed) {
		if (job->saveTried) {
			SetFileDate(job->dataFileDate);
			ReportStateFileSave(job->save);
			saved = true;
		}
		for (auto& check : job->parts) {
			m_flushedHashes.emplace_back(check.part, FlushedPartHash{check.digest, check.error});
		}
	}

	// The parts the job touched are judged as a flush here judges them; a
	// part with bytes waiting in the buffer again is judged once they are
	// written.
	std::set<uint16_t> changedParts(job->changedParts.begin(), job->changedParts.end());
	for (const auto& item : m_writeBuffer) {
		for (uint64_t part = item->start / PARTSIZE; part <= item->end / PARTSIZE; ++part) {
			changedParts.erase(static_cast<uint16_t>(part));
		}
	}
	if (!job->commitFailed) {
		for (uint16_t part : changedParts) {
			CheckFlushedPart(part, false);
		}
	}
	m_flushedHashes.clear();

	// A job that did not save the state file (a part that failed its
	// hash, a failed write or commit, nothing to save it from) leaves the
	// save to this thread, after the verdicts.
	if (!saved) {
		SaveMetFile(false);
	}
	if (g_app && g_app->GetState() == APP_STATE_RUNNING && m_gapList.IsComplete() && m_writeBuffer.empty()
		&& m_status != PS_COMPLETING && m_status != PS_COMPLETE) {
		CompleteFile(false);
	}
}

bool CPartFile::CommitDataFile()
{
	if (m_dataFile.Flush()) {
		m_uncommittedRanges.clear();
		return true;
	}
	AddLogLineC((CTextFormatter(_("ERROR while saving partfile: %s (%s ==> %s)"))
		% wxT("Failed to flush the .part file") % m_partMetFileName.Value() % GetFileName())
			.GetString());
	// With nothing written since the last good commit no byte is at stake:
	// only this save is refused.
	if (!m_uncommittedRanges.empty()) {
		SetStatus(PS_ERROR);
	}
	for (const auto& range : m_uncommittedRanges) {
		m_gapList.AddGap(range.first, range.second);
	}
	m_uncommittedRanges.clear();
	UpdateCompletedInfos();
	// Dealt with: the next commit tells about the bytes written after it.
	m_dataFile.ForgetCommitFailure();
	return false;
}

// ------------------------------------------------------------ reads and space

bool CPartFile::ReadArea(CFileArea& area, uint64_t offset, uint32_t count)
{
	const uint64_t size = GetFileSize();
	if (offset > size || count > size - offset) {
		const uint64_t excess = offset > size ? (offset - size) + count : count - (size - offset);
		AddDebugLogLineN(LOGCAT_PART_FILES,
			(CTextFormatter(wxT("tried to read %d bytes past eof of %s")) % excess % GetFileName()).GetString());
		return false;
	}
	area.ReadAt(m_dataFile, offset, count);
	return true;
}

uint64_t CPartFile::GetNeededSpace()
{
	if (!m_dataFile.IsOpened()) {
		return 0;
	}
	try {
		const uint64_t length = m_dataFile.GetLength();
		return GetFileSize() > length ? GetFileSize() - length : 0;
	} catch (const CIOFailureException& e) {
		AddDebugLogLineC(LOGCAT_PART_FILES, (CTextFormatter(wxT("Error while retrieving file-length (%s): %s"))
			% m_dataFilePath % e.what()).GetString());
		SetStatus(PS_ERROR);
		return 0;
	}
}

bool CPartFile::CheckFreeDiskSpace(uint64_t neededSpace)
{
	// The volume the data file is on: the download's own folder, the
	// temporary folder while it has none.
	const CFilePath& folder = GetFilePath().IsOk() ? GetFilePath() : CPreferenceStore::TempDir;
	const int64_t freeSpace = folder.GetFreeSpaceAt();
	if (freeSpace < 0 || uint64_t(freeSpace) < PARTSIZE) {
		return false;
	}
	if (!CPreferenceStore::CheckDiskspace) {
		return true;
	}
	return uint64_t(freeSpace) >= neededSpace + uint64_t(CPreferenceStore::MinFreeDiskSpace) * 1048576;
}

// ------------------------------------------------------------------ gap list

void CPartFile::FillRange(uint64_t start, uint64_t end)
{
	m_gapList.FillRange(start, end);
	UpdateCompletedInfos();
	UpdateDisplay(false);
}

void CPartFile::FillPart(uint16_t part)
{
	if (part < m_gapList.GetPartCount()) {
		const uint64_t start = PartStartOf(part);
		m_gapList.FillRange(start, start + m_gapList.GetPartSize(part) - 1);
		// Resolves and stores the part's state: complete.
		m_gapList.IsPartComplete(part);
	}
	UpdateCompletedInfos();
	UpdateDisplay(false);
}

void CPartFile::UpdateCompletedInfos()
{
	const uint64_t size = GetFileSize();
	const uint64_t missing = std::min(m_gapList.GetGapSize(), size);
	m_completedSize = size - missing;
	m_percentCompleted = size ? (1.0 - double(missing) / double(size)) * 100.0 : 100.0;
}
