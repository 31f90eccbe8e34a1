#pragma once

// The shared files: what the node offers to peers, publishes to Kademlia
// and offers to the connected server. Every complete file of the shared and
// incoming folders, plus every download that is ready.
//
// A scan (Reload) finds each file of the folders in the known-file list by
// name, date and size; files it does not know are handed to the hashing
// task, whose result comes back through AddFile.
//
// The list's lock guards the file map and the publishing positions;
// reloads are serialised among themselves by a process-wide lock.

#include "base/FilePath.h"
#include "base/Hash.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

class CAICHHashValue;
class CKadKeywordIndex;
class CKadPublishTarget;
class CKnownFile;
class CKnownFileList;
class CProtocolPacket;

// What the shared-file list asks of the rest of the node. The defaults
// describe a node that is connected to nothing and hashes nothing; the
// list's own default host serves the running application.
class CSharedFilesHost {
public:
	virtual ~CSharedFilesHost() = default;

	virtual bool IsShuttingDown() const { return false; }

	// The folders a scan must never share (home, configuration, temporary).
	virtual std::vector<CFilePath> GetSpecialDirs() const { return {}; }
	// The shared folders (re-read first when reload is set) and the incoming
	// folders: the main one, then those of categories 1 on.
	virtual std::vector<CFilePath> GetSharedDirs(bool /*reload*/) { return {}; }
	virtual std::vector<CFilePath> GetIncomingDirs() const { return {}; }
	// The downloads whose status, pause aside, is ready.
	virtual std::vector<CKnownFile*> GetReadyDownloads() const { return {}; }

	// Hands a full hashing task for the file to the task scheduler; true
	// when the scheduler accepted it.
	virtual bool QueueHashing(const CFilePath& /*folder*/, const CFilePath& /*name*/) { return false; }
	// Hands the AICH synchronisation task to the scheduler.
	virtual void QueueAICHSync() {}
	// Hands an AICH-only hashing task for the shared file to the scheduler.
	virtual void QueueAICHHashing(CKnownFile* /*file*/) {}

	// The connected server, when any.
	virtual bool IsServerConnected() const { return false; }
	virtual uint32_t GetServerSoftFileLimit() const { return 0; }
	virtual uint32_t GetServerTcpFlags() const { return 0; }
	// The client id the server gave; 0 when none.
	virtual uint32_t GetServerClientId() const { return 0; }
	virtual uint32_t GetOwnDestCode() const { return 0; }
	// Sends the packet through the server connection; false (dropped) when
	// no server is connected.
	virtual bool SendToServer(std::unique_ptr<CProtocolPacket> /*packet*/) { return false; }

	// Kademlia, for publishing; null when there is none.
	virtual CKadPublishTarget* GetKadTarget() { return nullptr; }

	// The shared-files view.
	virtual void OnFileShown(CKnownFile* /*file*/) {}
	virtual void OnFileRemoved(CKnownFile* /*file*/) {}
	virtual void OnFileUpdated(CKnownFile* /*file*/) {}
	virtual void OnListCleared() {}
	virtual void OnListReloaded() {}
};

class CSharedFileList {
public:
	// host is not owned and must outlive the list; null stands for the
	// running application.
	explicit CSharedFileList(CKnownFileList* knownFiles, CSharedFilesHost* host = nullptr);
	~CSharedFileList();

	CSharedFileList(const CSharedFileList&) = delete;
	CSharedFileList& operator=(const CSharedFileList&) = delete;

	void SetHost(CSharedFilesHost* host);

	// ---- lookups
	size_t GetCount() const;
	CKnownFile* GetFileByHash(const CMD4Digest& hash) const;
	// The i-th file in hash order; null past the end.
	CKnownFile* GetFileByIndex(size_t index) const;
	// Appends every shared file.
	void CopyFileList(std::vector<CKnownFile*>& out) const;
	// Changes with every change of which files the list holds, to a value
	// no list had before: a copy made at the same value of the same list
	// holds the same files.
	uint64_t GetListChangeCount() const;
	// Appends every shared file of the folder.
	void GetFilesInDirectory(const CFilePath& folder, std::vector<CKnownFile*>& out) const;

	// ---- changes
	// Maps the file under its hash; false (nothing changed) when the hash is
	// mapped already.
	bool InsertFile(CKnownFile* file);
	// Inserts, shows the file and, while a server is connected, asks for an
	// offer. Used for newly hashed files the known-file list accepted.
	void AddFile(CKnownFile* file);
	// Drops the file and its keywords.
	void RemoveFile(CKnownFile* file);
	// Drops only the file's keywords from the keyword index (a known file
	// replaced under its hash).
	void RemoveFileKeywords(const CKnownFile* file);
	// Scans the shared folders again.
	void Reload();
	// Renames a shared file: a download (not while completing) in its
	// state file, a complete file on disk inside its folder, never over an
	// existing file. The new name must be a single file name (no folder
	// part, no control characters, not "." or ".."). False when refused or
	// the move failed.
	bool RenameFile(CKnownFile* file, const CFilePath& newName);

	// ---- server offer
	// A new server connection: everything is offered again.
	void ResetServerOfferState();
	// A download just completed: offered again (to a server with
	// compression) and published again as a source soon.
	void RepublishFile(CKnownFile* file);
	// Sends the next offer of unoffered files to the connected server.
	void OfferFilesToServer();
	bool IsOfferPending() const { return m_offerPending; }
	// Millisecond tick of the last offer; empty before the first, which is
	// due at once, whenever the tick counter started.
	std::optional<uint64_t> GetLastOfferTime() const { return m_lastOfferTime; }
	void SetLastOfferTime(uint64_t tick) { m_lastOfferTime = tick; }

	// ---- Kademlia
	// One step of each publishing stream (once a second while ready).
	void Publish();
	// The same at the given time (seconds).
	void PublishAt(uint32_t now);
	CKadKeywordIndex& GetKeywordIndex() { return *m_keywords; }

	// ---- folders
	// The folder exists and is one of the shared or incoming folders.
	bool IsSharedDir(const CFilePath& folder) const;
	// The name peers see for a shared folder; empty for others.
	wxString GetPublicDirName(const CFilePath& folder);
	// The folder of that exact public name; an empty path for none.
	CFilePath GetDirForPublicName(const wxString& name) const;

	// ---- AICH store
	// Every complete shared file whose AICH hash set is complete and whose
	// master hash is among the stored ones is left alone; every other one
	// is emptied and queued for AICH hashing.
	void QueueMissingAICHHashes(const std::set<CAICHHashValue>& storedMasterHashes);

	// The statistics counters of the list (count and total size).
	uint64_t GetStatFileCount() const { return m_statCount; }
	uint64_t GetStatTotalSize() const { return m_statSize; }

private:
	struct PendingHash {
		CFilePath folder;
		CFilePath name;
	};

	void ScanSharedFiles();
	size_t AddDirectory(const CFilePath& folder, std::vector<PendingHash>& tasks);
	bool IsSpecialDirectory(const CFilePath& folder) const;
	bool IsSharedDirIn(const CFilePath& folder, const std::vector<CFilePath>& shared) const;
	std::vector<CFilePath> GetScanDirs(bool reload) const;
	void CountFile(const CKnownFile* file, bool added);
	void PublishKeyword(CKadPublishTarget& kad, uint32_t now);
	void PublishSource(CKadPublishTarget& kad, uint32_t now);
	void PublishNotes(CKadPublishTarget& kad, uint32_t now);

	std::unique_ptr<CSharedFilesHost> m_appHost;
	CSharedFilesHost* m_host;

	bool m_reloading = false;
	std::optional<uint64_t> m_lastOfferTime;
	bool m_offerPending = true;
	CKnownFileList* const m_knownFiles;
	static uint64_t NextListChange();
	std::map<CMD4Digest, CKnownFile*> m_files;
	uint64_t m_listChanges = NextListChange();
	mutable std::recursive_mutex m_lock;
	std::map<wxString, CFilePath> m_publicDirNames;
	std::unique_ptr<CKadKeywordIndex> m_keywords;
	uint32_t m_sourcePublishPos = 0;
	uint32_t m_notesPublishPos = 0;
	uint32_t m_nextSourcePublish = 0;
	uint32_t m_nextNotesPublish = 0;

	uint64_t m_statCount = 0;
	uint64_t m_statSize = 0;
};
