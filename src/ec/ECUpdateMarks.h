#pragma once

// What the remote-control clients still have to hear about downloads.
//
// Every EC connection owns one CECDownloadUpdateSource: one entry per
// download, keyed by the file hash, with a new, a removed and a changed mark.
// The connection's pushed updates take the entries one at a time. The marks
// are set by the download notifications (AddDownload, RemoveDownload,
// RefreshDownload) through theECUpdateMarks, with or without a GUI.
//
// Main thread only.

#include "base/Hash.h"

#include <map>
#include <vector>

class CPartFile;

class CECDownloadUpdateSource {
public:
	struct Entry {
		bool isNew = false;
		bool isRemoved = false;
		bool isChanged = false;
		const CPartFile* file = nullptr;
	};

	// Joins theECUpdateMarks for its lifetime.
	CECDownloadUpdateSource();
	~CECDownloadUpdateSource();
	CECDownloadUpdateSource(const CECDownloadUpdateSource&) = delete;
	CECDownloadUpdateSource& operator=(const CECDownloadUpdateSource&) = delete;

	// Whether the connection asked for pushed updates.
	bool PushesUpdates() const { return m_push; }
	void SetPushesUpdates(bool push) { m_push = push; }

	// The whole entry is replaced: new and changed, not removed, this file.
	void MarkAdded(const CMD4Digest& hash, const CPartFile* file);
	// Sets the removed mark; the entry is made when absent.
	void MarkRemoved(const CMD4Digest& hash);
	// Sets the changed mark of an existing entry; false when there is none.
	bool MarkChanged(const CMD4Digest& hash);

	// The first entry, in hash order, with any mark set, as it was before
	// taking. A removed entry is erased; any other keeps its place with its
	// new and changed marks cleared. False when nothing is pending.
	bool TakeNext(CMD4Digest& hash, Entry& entry);

	// The entry of a download, or null.
	const Entry* Find(const CMD4Digest& hash) const;
	size_t GetCount() const { return m_entries.size(); }

private:
	std::map<CMD4Digest, Entry> m_entries;
	bool m_push = false;
};

// The update sources of every open EC connection, in the order the
// connections were made.
class CECUpdateMarks {
public:
	// Every source: the download was added.
	void DownloadAdded(const CMD4Digest& hash, const CPartFile* file);
	// Every source: the download was removed.
	void DownloadRemoved(const CMD4Digest& hash);
	// Sources that push updates and already know the download: it changed.
	void DownloadChanged(const CMD4Digest& hash);

	const std::vector<CECDownloadUpdateSource*>& GetSources() const { return m_sources; }

private:
	friend class CECDownloadUpdateSource;
	void Add(CECDownloadUpdateSource* source);
	void Remove(CECDownloadUpdateSource* source);

	std::vector<CECDownloadUpdateSource*> m_sources;
};

extern CECUpdateMarks theECUpdateMarks;
