#pragma once

// The download queue: every running download (CPartFile), kept in download
// priority order and driven by the core tick. It loads the part files of
// the temporary folder at start-up, turns links, search results and found
// sources into downloads and sources, derives the source limits of the
// automatic download priority, pauses downloads while the temporary
// partition is full and resumes them when space returns, and reads the
// link hand-over file "ED2KLinks" once a second.
//
// The queue owns its downloads. Downloads that completed since start-up stay
// listed as completed (the known-file list owns those) until cleared.
//
// Threads: everything runs on the main thread, except that the import of
// other clients' downloads may add downloads too; the queue's recursive
// mutex guards the containers and is released while each download is
// processed. Observer events are sent without the mutex held.

#include "base/FilePath.h"
#include "base/Hash.h"
#include "files/ObservableQueue.h"

#include <wx/string.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <vector>

class CED2KFileLink;
class CED2KServerLink;
class CI2PAddress;
class CKadId128;
class CKnownFile;
class CPartFile;
class CPeerClient;
class CSearchFile;

// A link source waiting for its destination: the texts as the link gave
// them.
struct LinkSourceToResolve {
	CMD4Digest fileHash;
	// A 516-character I2P destination or a name to look up.
	wxString destination;
	// 32 hexadecimal characters, may be empty.
	wxString userHash;
	// Bit 7: the user hash is given.
	uint8_t cryptOptions = 0;
};

class CDownloadQueue : public CObservableQueue<CPartFile*> {
public:
	// Limits of the automatic download priority before any download counted.
	static constexpr uint32_t DefaultRareFileLimit = 50;
	static constexpr uint32_t DefaultCommonFileLimit = 100;
	// Server status pings from Process are at least this far apart (ms).
	static constexpr uint64_t STATUS_PING_SPACING_MS = 5000;

	CDownloadQueue();
	// Saves and deletes every download.
	~CDownloadQueue() override;

	CDownloadQueue(const CDownloadQueue&) = delete;
	CDownloadQueue& operator=(const CDownloadQueue&) = delete;

	// ---- lookups (each under the queue mutex)

	size_t GetFileCount() const;
	// The download at the index; null outside 0 to GetFileCount() - 1.
	CPartFile* GetFileByIndex(size_t index) const;
	// The queued download with the hash, else the completed one; null when
	// there is neither.
	CPartFile* GetFileByHash(const CMD4Digest& hash) const;
	// The queue still holds the download (completed ones do not count).
	bool ContainsFile(const CKnownFile* file) const;
	// The queued download with the serial (CPartFile::GetSerial); null when
	// the queue holds none (completed ones do not count).
	CPartFile* GetFileBySerial(uint64_t serial) const;
	CPartFile* GetFileByKadSearchId(uint32_t searchId) const;
	// Appends every queued download, then every completed one.
	void CopyFileList(std::vector<CPartFile*>& out) const;

	// ---- changes

	// Loads the part files of the folder (a damaged state file from its
	// backup copy); duplicates and unloadable files are logged and skipped.
	void LoadDownloads(const CFilePath& folder);
	// Whether the file is shared, downloading or completed already; logs why.
	bool CheckAlreadyHave(const CMD4Digest& hash);
	// Takes the download into the queue. False when the queue refused it
	// (its hash is had already): the download then stays the caller's.
	// A category that does not exist leaves the download in category 0.
	bool AddDownload(CPartFile* download, bool paused, uint32_t category);
	// Takes the download out of the queue (it is not deleted); keeps it as
	// completed when asked.
	void RemoveDownload(CPartFile* download, bool keepAsCompleted);
	// Each completed download with one of the EC ids leaves the completed
	// list under a new EC id (remote front-ends see the shared file as a new
	// object), and the views drop its download row.
	void RemoveCompletedEntries(const std::vector<uint32_t>& ecids);
	// After a download finished: resumes the best paused one as the
	// preferences ask. Whether one was resumed.
	bool StartNextFile(const CPartFile* finished);
	// Whether a network is connected: downloads count their active time.
	void SetActiveTimeRunning(bool running);
	void OnCategoryRemoved(uint8_t category);
	// 6007 delete, 6008 stop, 6009 resume, 6010 pause for every download
	// that matches the category filter; other commands do nothing.
	void ApplyCategoryCommand(int categoryFilter, int command);

	// A new server connection: forgets the source requests made to the
	// previous server. This node never asks servers for sources, so there
	// is none to forget.
	void ResetLocalServerRequests() {}
	// Ends the datagram pass over the servers: this node's only datagram
	// requests to servers are the status pings, so the pass holds no
	// server or file of its own to let go; the time of the last request is
	// stamped now, so the next ping waits its full spacing (servers being
	// removed get none meanwhile). Takes the queue's mutex, which the
	// caller may hold already.
	void EndServerUDPRequests();
	// Server clock of the last datagram request to a server; 0 before the
	// first.
	uint64_t GetLastServerUDPRequest() const;

	// Every core tick: the downloads' work, the source limits, the priority
	// sort, the free-space check and, once a second, the hand-over file.
	void Process();
	// Sorts by download priority, then by fewer current sources, then by
	// fewer other sources.
	void SortByPriority();
	// At most once a minute: pauses the downloads while the folder's
	// partition is short of space and resumes those paused for it once
	// their remaining space fits.
	void CheckDiskSpace(const CFilePath& folder);
	// The free space CheckDiskSpace keeps (bytes).
	static uint64_t GetMinFreeSpace();

	// Sources at which the automatic download priority is high (at most the
	// rare limit) or normal (below the common limit).
	uint32_t GetRareFileLimit() const { return m_rareFileLimit; }
	uint32_t GetCommonFileLimit() const { return m_commonFileLimit; }
	// Millisecond tick (low 32 bits) of the last Kademlia source search any
	// download started; downloads keep their searches apart by it. Empty
	// before the first, which need not wait.
	std::optional<uint32_t> GetLastKadSearchTime() const { return m_lastKadSearchTime; }
	void SetLastKadSearchTime(uint32_t tick) { m_lastKadSearchTime = tick; }
	// The limits for the source counts of the counted downloads.
	static void ComputeSourceLimits(std::vector<uint16_t> counts, uint32_t& rare, uint32_t& common);
	// The speed share handed to the downloads' processing: 0 for no limit,
	// else 50 to 200.
	static uint32_t ComputeSpeedFactor(uint32_t maxDownloadKBps, uint32_t lastRate);

	// ---- links, search results and sources

	// Executes the hand-over file at the path (Process does this once a
	// second with the configuration folder's "ED2KLinks").
	void ReadLinksFile(const CFilePath& path);
	// An ed2k or magnet link text; false when nothing was added.
	bool AddLinkFromText(const wxString& text, uint32_t category = 0);
	bool AddED2KLink(const wxString& text, uint32_t category = 0);
	bool AddServerLink(const CED2KServerLink& link);
	bool AddFileLink(const CED2KFileLink& link, uint32_t category = 0);
	void AddSearchResult(uint8_t category, const CSearchFile* result);
	// A link source of the download with the hash: added at once when it is
	// a destination, else looked up by name first (one lookup at a time).
	void AddToResolve(const CMD4Digest& hash, const wxString& destination, const wxString& userHash,
		uint8_t cryptOptions);
	// A source name lookup has finished (invalid destination: it failed).
	void OnHostnameResolved(const CI2PAddress& destination);
	// Takes the new client as a source of the download; a refused client
	// is destroyed.
	void AddSourceClient(CPartFile* download, CPeerClient* client);
	// A connected peer offers a download we run.
	void AddKnownClientAsSource(CPeerClient* client, CPartFile* download);
	void AddSourceFromKad(uint32_t searchId, const CKadId128& sourceId, uint8_t type, const CI2PAddress& tcpDest,
		const CI2PAddress& udpDest, uint8_t options);
	// Takes the client out of every download; whether it was a source
	// anywhere.
	bool RemoveSourceFromAllFiles(CPeerClient* client, bool refreshParts);
	// The first source of any download with that UDP destination.
	CPeerClient* GetSourceByDest(const CI2PAddress& destination) const;

	// The file system of the folder holds files above 4290048000 bytes.
	static bool IsLargeFileCapable(const CFilePath& folder);

	// The link sources still waiting for a lookup.
	size_t GetResolveCount() const;

protected:
	// Tells the observer that observing starts, then hands it every queued
	// download.
	void OnObserverAttached(ObserverType* observer) override;

private:
	// Whether a file of the size fits the temporary folder and the
	// category's incoming folder; logs the refusal.
	bool CheckLargeFile(uint64_t size, uint32_t category) const;
	// Runs a lookup for the first waiting link source that needs one;
	// sources given as destinations are added at once. Called without the
	// mutex held.
	void ResolveNextSources();
	// Adds a link source of the download in the found-sources layout.
	void AddLinkSource(const LinkSourceToResolve& entry, const CI2PAddress& destination);
	// The obfuscation rules of new sources.
	static bool PassesCryptRules(const CPeerClient& client);
	// The download is not queued, is stopped or blocks the client as a dead
	// source.
	bool IsSourceBlocked(CPartFile* download, CPeerClient& client) const;
	// The paused download to resume after one finished; null when none.
	CPartFile* FindNextFile(bool sameCategory, uint8_t category) const;
	// Checks the ".part.met" name in the folder and loads it.
	CPartFile* LoadPartFile(const CFilePath& folder, const CFilePath& name);

	mutable std::recursive_mutex m_mutex;
	uint32_t m_downloadRate = 0;
	uint32_t m_lastDiskSpaceCheck = 0;
	// Empty before the first sort, which the first processing brings.
	std::optional<uint32_t> m_lastSortTime;
	uint32_t m_lastLinksCheck = 0;
	std::optional<uint32_t> m_lastKadSearchTime;
	// Server clock of the last status ping; none before the first.
	uint64_t m_lastStatusPing = 0;
	bool m_statusPinged = false;
	bool m_diskSpaceChecked = false;
	bool m_linksChecked = false;
	uint8_t m_tickCounter = 0;
	std::deque<LinkSourceToResolve> m_toResolve;
	// A lookup thread is running for the first entry of m_toResolve.
	bool m_lookupRunning = false;
	std::deque<CPartFile*> m_files;
	std::list<CPartFile*> m_completed;
	uint32_t m_rareFileLimit = DefaultRareFileLimit;
	uint32_t m_commonFileLimit = DefaultCommonFileLimit;
};

// Registers the download queue's notification hooks (app/NotifyHooks.h)
// over the queue; null clears them. The queue must outlive its
// registration.
void SetDownloadQueueHooks(CDownloadQueue* queue);
