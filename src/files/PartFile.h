#pragma once

// A download (CPartFile): a known file still being fetched, kept in the
// temporary folder as a data file ("001.part", full size from the start,
// each block written at its own offset) and a state file ("001.part.met":
// hash set, missing ranges, settings), with a ".bak" copy of the last good
// state file and an optional ".seeds" file of good sources.
//
// The members are implemented by topic:
//   PartFile.cpp          the record, its status, construction, display
//   PartFileStorage.cpp   creating, loading and saving the files, seeds
//   PartFileSources.cpp   per-tick processing, sources, source exchange
//   PartFileBlocks.cpp    block requests, the write buffer, disk space
//   PartFileVerify.cpp    part hashing, AICH recovery, completion
//   PartFileCommands.cpp  pause, resume, stop, delete, priority
//   PartFileTexts.cpp     status texts, filters, comments, active time
//
// Everything runs on the main thread, except the requested-block list,
// which the block mutex guards. Background tasks get paths and a pointer
// and report back through events handled on the main thread.

#include "base/FilePath.h"
#include "files/FileArea.h"
#include "files/GapList.h"
#include "files/KnownFile.h"
#include "peers/CountedValue.h"
#include "peers/PeerClient.h"

#include <wx/string.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class CCorruptionBlackBox;
class CED2KFileLink;
class CFileDataIO;
class CMemFile;
class CProtocolPacket;
class CSearchFile;
struct CPartFileFlushJob;
struct StateFileSaveResult;

// The status byte of a download.
enum PartFileStatus : uint8_t {
	PS_READY = 0,
	PS_EMPTY = 1,
	PS_WAITINGFORHASH = 2,
	PS_HASHING = 3,
	PS_ERROR = 4,
	PS_INSUFFICIENT = 5,
	PS_UNKNOWN = 6,
	PS_PAUSED = 7,
	PS_COMPLETING = 8,
	PS_COMPLETE = 9,
	PS_ALLOCATING = 10
};

// Tag ids of the state file besides those of known files.
enum PartFileTagId : uint8_t {
	TAG_LASTSEENCOMPLETE = 0x27,
	TAG_TRANSFERRED = 0x2A,
	TAG_GAP_START = 0x2B,
	TAG_GAP_END = 0x2C,
	TAG_PARTFILENAME = 0x32,
	TAG_STATUS = 0x34,
	TAG_DLPRIORITY = 0x38,
	TAG_DL_ACTIVE_TIME = 0x3D,
	TAG_CORRUPTEDPARTS = 0x3E,
	TAG_CATEGORY = 0x48,
	TAG_MEDIA_ARTIST = 0x4A,
	TAG_MEDIA_ALBUM = 0x4B,
	TAG_MEDIA_TITLE = 0x4C,
	TAG_MEDIA_LENGTH = 0x4D,
	TAG_MEDIA_BITRATE = 0x4E,
	TAG_MEDIA_CODEC = 0x4F,
	TAG_FILEFORMAT = 0x26
};

// State file version bytes.
enum PartMetVersion : uint8_t {
	PARTFILE_VERSION = 0xE0,
	PARTFILE_SPLITTEDVERSION = 0xE1,
	PARTFILE_VERSION_LARGEFILE = 0xE2
};

// Download priorities.
enum DownloadPriority : uint8_t {
	PR_DL_LOW = 0,
	PR_DL_NORMAL = 1,
	PR_DL_HIGH = 2,
	PR_DL_AUTO = 5
};

// The size above which files need the 64-bit formats.
constexpr uint64_t OLD_MAX_FILE_SIZE = 4290048000ULL;

// One outstanding block request (at most EMBLOCKSIZE bytes, never across a
// part). Shared with the source that asked for it.
struct RequestedBlock {
	uint64_t start = 0;
	// Inclusive.
	uint64_t end = 0;
	uint32_t reserved = 0;
	CMD4Digest fileHash;
	uint32_t transferred = 0;
};

// One received block waiting in the write buffer: a copy of its bytes and
// its inclusive range.
struct BufferedPartData {
	CFileArea area;
	uint64_t start = 0;
	uint64_t end = 0;
	RequestedBlock* block = nullptr;
};

// A source's remark on the file.
struct SourceCommentEntry {
	wxString userName;
	wxString fileName;
	uint8_t rating = 0;
	wxString comment;
};

class CPartFile : public CKnownFile {
public:
	// ---- construction (PartFile.cpp)

	// An empty download for the loader and the importer.
	CPartFile();
	// A new download of a search result (its hash, name, size and selected
	// tags); creates the files.
	explicit CPartFile(const CSearchFile* searchFile);
	// A new download of a link; takes its hash set when it carries a valid
	// one.
	explicit CPartFile(const CED2KFileLink* link);
	// Flushes, closes and saves when the data file is still open.
	~CPartFile() override;

	CPartFile(const CPartFile&) = delete;
	CPartFile& operator=(const CPartFile&) = delete;

	// Withdraws the file from the Kademlia keyword index when shared, then
	// renames the record and refreshes the display.
	void SetFileName(const CFilePath& name) override;

	bool IsIncomplete() const override { return m_status != PS_COMPLETE; }
	bool IsComplete() const override { return m_status == PS_COMPLETE; }
	bool IsDownload() const override { return true; }
	bool LoadFromFile(CFileDataIO&) override { return false; }

	// The stored status, or 7 (paused) / 5 (out of space) while paused and
	// neither erroneous, completing nor complete, unless ignorePause.
	uint8_t GetStatus(bool ignorePause = false) const override;
	// Stores the byte; while the application runs, also refreshes the
	// display and the category titles and resorts the list.
	void SetStatus(uint8_t status);
	// Posts a refresh when forced or 1500 ms passed since the last one.
	void UpdateDisplay(bool force = false);

	// CAICHHashSetOwner
	bool IsAICHDownload() const override { return true; }
	bool IsAICHDownloadQueued() const override;
	uint64_t GetAICHDownloadSerial() const override { return m_serial; }
	void RequestAICHRecovery(uint16_t part) override;

	// A number no other download of this process had or will have. The
	// background tasks carry it with their results, so that a result finds
	// its own download even when another one now lives at its address.
	uint64_t GetSerial() const { return m_serial; }

	// ---- storage (PartFileStorage.cpp)

	// Picks the first free "%03i.part.met" in the temporary folder and
	// creates the files of a new download.
	void CreateNew();
	// Loads a state file. With fromBackup a backup copy is read: the ".bak"
	// or a complete ".new" a cut-short save left, the newer first; the one
	// that loaded becomes the state file again (RestoreStateFile). With
	// sizeOnly only the name and size are taken and the result is the
	// layout type (1 normal, 2 and 3 the new-style layouts), else 0; without
	// it the result is 1 (loaded) or 0.
	uint8_t LoadMetFile(const CFilePath& directory, const CFilePath& metName, bool fromBackup = false,
		bool sizeOnly = false);
	// Writes the state file safely; noBackup skips the ".bak" copy.
	bool SaveMetFile(bool noBackup = false);
	// Opens the data file read-write (and releases the handle at once);
	// status 4 on failure.
	bool OpenDataFile();
	void SaveSourceSeeds();
	void LoadSourceSeeds();

	const CFilePath& GetPartMetFileName() const { return m_partMetFileName; }
	const CFilePath& GetFullMetPath() const { return m_fullMetPath; }
	// The data file's full path (the state file's without ".met").
	const CFilePath& GetDataFilePath() const { return m_dataFilePath; }

	// ---- processing and sources (PartFileSources.cpp)

	// The per-tick work of a ready download; the rate in bytes per second.
	uint32_t Process(uint32_t reducePercent, uint8_t counter);
	void ProcessInactive();
	// Asks the sources never asked yet (only that one when given) of a
	// running download while the network is up, as the next full pass of
	// Process would.
	void AskNewSources(const CPeerClient* only = nullptr);
	void UpdateAutoDownPriority();

	// A server's found-sources answer (or a link source in that layout).
	void AddSourcesFromServer(CFileDataIO& sources, const CI2PAddress& serverDestination, uint32_t origin,
		bool withHashAndOptions);
	// False for this node's own destination.
	bool IsOtherClientDest(const CI2PAddress& destination) const;
	bool InsertSource(const CClientRef& client);
	bool EraseSource(const CClientRef& client);
	// -1 stands for "none" on either side.
	void UpdateSourceStateCount(int oldState, int newState);
	void AdjustSourcePartAvailability(const CPeerClient& client, bool add);
	void RefreshPartsInfo() override;
	void AddDownloadingSource(const CClientRef& client);
	void RemoveDownloadingSource(const CClientRef& client);
	void RemoveAllSources();
	// The first downloading source slower than limit (bytes/s), or null.
	CPeerClient* FindSlowerSource(uint32_t limit, const CPeerClient* skip) const;

	const std::set<CClientRef>& GetSourceList() const { return m_sources; }
	uint16_t GetSourceCount() const { return static_cast<uint16_t>(m_sources->size()); }
	const std::list<CClientRef>& GetA4AFList() const { return m_a4afSources; }
	void AddA4AFSource(const CClientRef& client);
	bool RemoveA4AFSource(const CClientRef& client);
	const std::list<CClientRef>& GetDownloadingSources() const { return m_downloadingSources; }
	uint16_t GetTransferringSrcCount() const { return m_transferringSrcCount; }
	uint16_t GetNotCurrentSourcesCount() const { return m_notCurrentSources; }
	uint32_t GetValidSourcesCount() const { return m_validSources; }
	uint16_t GetAvailablePartCount() const { return m_availablePartCount; }
	const std::vector<uint16_t>& GetPartAvailability() const { return m_partAvailability; }
	uint64_t GetLastSeenComplete() const { return m_lastSeenComplete; }
	// When data of the file was last received (calendar seconds; 0 for
	// never). A download loaded with data counts its stored date, the time
	// the data was last written.
	int64_t GetLastReception() const { return m_lastReception; }
	bool IsA4AFAuto() const { return m_a4afAuto; }
	void SetA4AFAuto(bool on) { m_a4afAuto = on; }
	uint32_t GetKadFileSearchID() const { return m_kadSearchId; }
	void SetKadFileSearchID(uint32_t id) { m_kadSearchId = id; }
	// Millisecond tick after which the next Kademlia source search may
	// start, and the searches started so far (at most 7).
	uint32_t GetNextKadSearchTime() const { return m_nextKadSearchTime; }
	uint8_t GetKadSearchCount() const { return m_kadSearchCount; }
	// For tests only: the source search takes Kademlia and the network as
	// connected while this is on.
	static void SetAssumeConnectedForKadSearch(bool on);
	// Empty until the first source-exchange request or answer.
	std::optional<uint32_t> GetLastSourceExchangeRequest() const { return m_lastSourceExchangeRequest; }
	void SetLastSourceExchangeRequest(uint32_t tick) { m_lastSourceExchangeRequest = tick; }
	CDeadSourceRegistry& GetDeadSourceRegistry() { return m_deadSources; }

	// ---- source exchange (PartFileSources.cpp)

	// The answer to a peer asking for our sources; null when there is none.
	CProtocolPacket* BuildSourceExchangeAnswer(const CPeerClient& client, uint8_t version, uint16_t options) override;
	void AddSourcesFromExchange(CFileDataIO& sources, uint32_t origin, uint8_t version, bool sx2Framing);
	// The part-status bit map for the peer protocol.
	void WritePartStatus(CFileDataIO& out) const;

	// ---- blocks and the write buffer (PartFileBlocks.cpp)

	bool SelectBlocksForSource(CPeerClient& client, std::vector<RequestedBlock*>& blocks, uint16_t& count);
	bool GetNextEmptyBlockInPart(uint16_t part, RequestedBlock* block) const;
	bool IsAlreadyRequested(uint64_t start, uint64_t end) const;
	void RemoveRequestedBlock(uint64_t start, uint64_t end);
	std::list<RequestedBlock*> GetRequestedBlocks() const;
	// Takes received bytes [start, end] into the write buffer; the bytes
	// taken, 0 when refused. receivedSize is what came over the wire
	// (smaller for compressed data). client may be null (seeds, tests).
	uint32_t BufferReceivedData(const uint8_t* data, uint32_t receivedSize, uint64_t start, uint64_t end,
		RequestedBlock* block, const CPeerClient* client);
	// Writes the buffer and checks the parts it completed; a flush still
	// running in the background is finished first.
	void FlushWriteBuffer(bool fromRecovery = false);
	// The flush of the per-tick processing: the buffer is written, the data
	// file committed, the finished parts hashed and the state file saved on
	// a worker thread while this thread goes on receiving. Where a flush
	// needs more than that (a corrupted part to look at again, the last
	// bytes of the file, a data file to cut short, too little room) it is
	// made here and now by FlushWriteBuffer.
	void FlushWriteBufferInBackground();
	// Waits for the background flush, when one runs, and applies its
	// outcome: bytes it could not write return to the buffer (or become
	// missing again), the parts it hashed are judged, and the state file is
	// saved here when the worker did not save it.
	void FinishBackgroundFlush();
	// Whether a background flush runs (or has ended and waits for
	// FinishBackgroundFlush).
	bool IsFlushingInBackground() const { return m_flushJob != nullptr; }
	bool ReadArea(CFileArea& area, uint64_t offset, uint32_t count);
	// The bytes the data file still has to grow by.
	uint64_t GetNeededSpace();
	bool CheckFreeDiskSpace(uint64_t neededSpace);
	void FillRange(uint64_t start, uint64_t end);
	void FillPart(uint16_t part);
	void UpdateCompletedInfos();

	const CGapList& GetGapList() const { return m_gapList; }
	CGapList& GetGapList() { return m_gapList; }
	uint32_t GetBufferedBytes() const { return m_bufferedSize; }
	uint64_t GetCompletedSize() const { return m_completedSize; }
	double GetPercentCompleted() const { return m_percentCompleted; }
	uint64_t GetTransferred() const { return m_transferred; }
	uint64_t GetLostDueToCorruption() const { return m_lostDueToCorruption; }
	uint64_t GetGainDueToCompression() const { return m_gainDueToCompression; }
	uint32_t GetPartsSavedDueICH() const { return m_partsSavedDueICH; }
	float GetKBpsDown() const { return m_kBpsDown; }

	// ---- verification and completion (PartFileVerify.cpp)

	// True when the part is good or cannot be judged.
	bool HashSinglePart(uint16_t part);
	// Recovery data for the part arrived (or is already in memory).
	void OnAICHRecoveryData(uint16_t part);
	// The result of hashing the finished data file (owned here from now);
	// null when the data file could not be hashed.
	void OnHashingFinished(CKnownFile* result);
	void CompleteFile(bool hashingDone);
	void PerformCompletion();
	// The end of the completion task: moved to newPath, or failed.
	void OnCompletionFinished(bool errorOccurred, const CFilePath& newPath);
	const std::vector<uint16_t>& GetCorruptedParts() const { return m_corruptedParts; }
	bool IsHashSetNeeded() const { return m_hashSetNeeded; }
	void SetHashSetNeeded(bool needed) { m_hashSetNeeded = needed; }
	CCorruptionBlackBox& GetCorruptionBlackBox() { return *m_blackBox; }

	// ---- commands (PartFileCommands.cpp)

	void Pause(bool insufficientDiskSpace = false);
	void Resume();
	void Stop(bool noFlush = false);
	// Cancels the download for good and deletes the object. Refused while
	// the download is being completed (the completion's tasks still work on
	// its files): false, and the download stays as it is.
	bool Delete();
	void SetDownloadPriority(uint8_t priority, bool save = true, bool refresh = true);
	uint8_t GetDownloadPriority() const { return m_downPriority; }
	bool IsAutoDownPriority() const { return m_autoDownPriority; }
	void SetAutoDownPriority(bool automatic) { m_autoDownPriority = automatic; }
	bool IsPaused() const { return m_paused; }
	bool IsStopped() const { return m_stopped; }
	bool IsInsufficientDiskSpace() const { return m_insufficient; }
	uint32_t GetLastPauseTime() const { return m_lastPauseTime; }

	// ---- texts, filters, comments (PartFileTexts.cpp)

	wxString GetStatusText() const;
	int GetStatusSortRank() const;
	int32_t GetRemainingSeconds() const;
	bool CanPreview() const;
	bool MatchesCategoryFilter(int category) const;
	void OnCategoryRemoved(uint8_t category);
	void SetActiveTimeRunning(bool run);
	uint32_t GetDownloadActiveTime() const;
	uint16_t GetMetFileNumber() const;
	wxString BuildFeedbackText() const override;
	void RecalcSourceRatings();
	void CollectSourceComments(std::vector<SourceCommentEntry>& entries) const;

	uint8_t GetCategory() const { return m_category; }
	void SetCategory(uint8_t category) { m_category = category; }

	// Counts every change of what a remote front-end is shown of the
	// download besides its single values and the shared-file part: the
	// state file's name and path, the part availability of its sources, the
	// list of its sources and of its other-file (A4AF) sources, and the
	// blocks it requested. The gaps count their own changes
	// (CGapList::GetGeneration).
	uint32_t GetDownloadChangeCount() const { return m_downloadChanges; }

private:
	friend class CPartFileTestAccess;
	// The importer rebuilds the transfer counters of a foreign download.
	friend class CPartFileConvert;

	// Common initialisation of every constructor.
	void Init();
	// Whether the download's Kademlia source search still runs.
	bool IsKadSearchRunning() const;
	// Stops the download's Kademlia source search when it runs.
	void StopKadSearch();
	// Starts a Kademlia source search when one is due (Process).
	void ProcessKadSearch(uint32_t now);
	// The gap list as the state file stores it: every range still in the
	// write buffer counts as missing, and the list is merged down to what
	// the tag count can carry.
	std::vector<std::pair<uint64_t, uint64_t>> GapsForStateFile(size_t maxGaps) const;
	// Puts the backup copy a load read (".bak" or ".new") in place as the
	// state file: a ".new" always (it replaces a damaged state file), a
	// ".bak" only where no state file is left. Logged.
	void RestoreStateFile(const CFilePath& copy);
	// The part checks after a flush (PartFileVerify.cpp).
	void CheckFlushedPart(uint16_t part, bool fromRecovery);
	// MD4 of the parts a flush found finished, made on a helper thread
	// while the data file is committed; HashSinglePart takes a part's from
	// here during that flush (an empty error: the digest is valid).
	struct FlushedPartHash {
		CMD4Digest digest;
		wxString error;
	};
	std::vector<std::pair<uint16_t, FlushedPartHash>> m_flushedHashes;
	// The ranges (inclusive) written to the data file on this thread since
	// its last good commit.
	std::vector<std::pair<uint64_t, uint64_t>> m_uncommittedRanges;
	// Commits the data file. When that fails the disk may not hold what was
	// written since the last good commit: those ranges are missing again,
	// the failure is logged and (when there were any) the download is
	// erroneous, so no state file saved later claims them.
	bool CommitDataFile();
	// A write of the buffer failed (not for lack of room): logged, the
	// download erroneous, the buffered ranges missing again and dropped.
	void FailBufferedWrites(const wxString& failure);
	// The state file's content as SaveMetFile writes it, with the given
	// date of the data file; false with the reason when it cannot be made.
	bool BuildStateFileContent(CMemFile& content, uint64_t dataFileDate, wxString& failure);
	// Whether the state file may be saved now (not once completion has
	// started, not without room for it).
	bool MaySaveStateFile() const;
	// Logs the outcome of a save of the state file as SaveMetFile does;
	// whether it was saved.
	bool ReportStateFileSave(const StateFileSaveResult& result);
	// The background flush, from its start until FinishBackgroundFlush.
	std::unique_ptr<CPartFileFlushJob> m_flushJob;
	// Forgets every requested block inside [start, end].
	void RemoveBlocksInside(uint64_t start, uint64_t end);
	// The rank of a part for block selection (lower is asked for first);
	// frequency is the number of sources that have the part.
	uint16_t RankPartForSelection(uint16_t part, uint16_t frequency) const;

	// Written only through the members counted in it.
	uint32_t m_downloadChanges = 0;
	uint64_t m_lastSeenComplete = 0;
	int64_t m_lastReception = 0;
	CCountedValue<std::vector<uint16_t>> m_partAvailability{m_downloadChanges};
	CFileAutoClose m_dataFile;
	CDeadSourceRegistry m_deadSources{true};
	std::unique_ptr<CCorruptionBlackBox> m_blackBox;
	uint16_t m_notCurrentSources = 0;
	uint32_t m_validSources = 0;
	uint32_t m_lastPauseTime = 0;
	uint16_t m_processCounter = 0;
	uint16_t m_transferringSrcCount = 0;
	uint64_t m_completedSize = 0;
	uint64_t m_transferred = 0;
	uint64_t m_lostDueToCorruption = 0;
	uint64_t m_gainDueToCompression = 0;
	uint32_t m_partsSavedDueICH = 0;
	float m_kBpsDown = 0;
	CCountedValue<CFilePath> m_fullMetPath{m_downloadChanges};
	CCountedValue<CFilePath> m_partMetFileName{m_downloadChanges};
	CFilePath m_dataFilePath;
	bool m_paused = false;
	bool m_stopped = false;
	bool m_insufficient = false;
	uint8_t m_downPriority = PR_DL_NORMAL;
	bool m_autoDownPriority = false;
	uint8_t m_status = PS_EMPTY;
	uint32_t m_lastSourceDropTime = 0;
	uint32_t m_lastSwapInTime = 0;
	CGapList m_gapList;
	CCountedValue<std::list<RequestedBlock*>> m_requestedBlocks{m_downloadChanges};
	double m_percentCompleted = 0;
	std::vector<uint16_t> m_corruptedParts;
	uint16_t m_availablePartCount = 0;
	std::optional<uint32_t> m_lastSourceExchangeRequest;
	uint32_t m_lastDisplayRefresh = 0;
	bool m_displayRefreshed = false;
	std::list<std::unique_ptr<BufferedPartData>> m_writeBuffer;
	uint32_t m_bufferedSize = 0;
	// Empty until the first flush, which the first processing brings.
	std::optional<uint32_t> m_lastFlushTime;
	uint8_t m_category = 0;
	uint32_t m_activeSeconds = 0;
	uint64_t m_activeSince = 0;
	bool m_a4afAuto = false;
	CCountedValue<std::set<CClientRef>> m_sources{m_downloadChanges};
	CCountedValue<std::list<CClientRef>> m_a4afSources{m_downloadChanges};
	bool m_hashSetNeeded = true;
	mutable std::recursive_mutex m_blockMutex;
	std::list<CClientRef> m_downloadingSources;
	uint32_t m_nextKadSearchTime = 0;
	uint8_t m_kadSearchCount = 0;
	uint32_t m_kadSearchId = 0;
	// The state file on disk was read or written by this download as it is
	// (so it can become the backup unchanged).
	bool m_stateFileReadable = false;
	uint64_t m_serial = 0;
};
