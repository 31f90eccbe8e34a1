#pragma once

// Kademlia publishing of shared files.
//
// Three streams are published: keywords (each word of the file names,
// pointing at the files that carry it), sources (each shared file, pointing
// at this node) and notes (the user's comment and rating). The keyword
// stream walks a CKadKeywordIndex; the other two walk the shared files by
// position (see CSharedFileList::Publish).
//
// The searches that store the entries belong to Kademlia; the publisher
// reaches them through CKadPublishTarget.

#include "base/KadId128.h"
#include "kademlia/KadSearchType.h"

#include <wx/string.h>

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <vector>

class CKnownFile;
class CMD4Digest;

// The Kademlia id of an MD4 hash: its 16 bytes read big-endian.
CKadId128 KadIdFromHash(const CMD4Digest& hash);
// The Kademlia id of a keyword: MD4 of its UTF-8 bytes.
CKadId128 KadKeywordHash(const wxString& keyword);

struct KadKeywordEntry {
	explicit KadKeywordEntry(const wxString& word);

	// Rotates the files by k (taken modulo their number): the file at
	// position k becomes the first, the order otherwise kept.
	void RotateFiles(size_t k);
	bool HasFile(const CKnownFile* file) const;
	// Removes the file; true when it was there.
	bool RemoveFile(const CKnownFile* file);

	wxString keyword;
	CKadId128 kadId;
	uint32_t nextPublish = 0;
	uint32_t publishCount = 0;
	// Each file at most once.
	std::deque<CKnownFile*> files;
};

// Keyword to files, kept alongside the shared-file list.
class CKadKeywordIndex {
public:
	typedef std::list<std::unique_ptr<KadKeywordEntry>> EntryList;

	CKadKeywordIndex();
	~CKadKeywordIndex();
	CKadKeywordIndex(const CKadKeywordIndex&) = delete;
	CKadKeywordIndex& operator=(const CKadKeywordIndex&) = delete;

	// Finds the entry with that exact keyword or appends a new one (the next
	// keyword publish then becomes 0); adds the file unless it is there.
	void AddKeyword(const wxString& keyword, CKnownFile* file);
	// Removes the file from the keyword's entry; an entry left empty is
	// deleted and the next keyword publish becomes 0.
	void RemoveKeyword(const wxString& keyword, const CKnownFile* file);
	// Removes the file from every entry that holds it (the entries of its
	// keywords), deleting entries left empty.
	void RemoveFileKeywords(const CKnownFile* file);
	// Empties every entry's file list; the entries stay.
	void ClearFiles();
	// Deletes every entry without files.
	void PurgeUnreferenced();

	// The entry at the current position (wrapping to the first at the end),
	// and the position moves on; null when there are no entries.
	KadKeywordEntry* GetNextEntry();

	uint32_t GetNextPublishTime() const { return m_nextPublish; }
	void SetNextPublishTime(uint32_t time) { m_nextPublish = time; }

	const EntryList& GetEntries() const { return m_entries; }
	// The entry of that exact keyword, or null.
	KadKeywordEntry* FindEntry(const wxString& keyword) const;

private:
	// Deletes the entry, moving the current position on first when it
	// points there.
	EntryList::iterator Erase(EntryList::iterator it);

	EntryList m_entries;
	EntryList::iterator m_current;
	uint32_t m_nextPublish = 0;
};

// What the publisher asks of Kademlia.
class CKadPublishTarget {
public:
	virtual ~CKadPublishTarget() = default;

	// Kademlia is connected (a contact seen recently).
	virtual bool IsConnected() const = 0;
	// Kademlia's publishing switch.
	virtual bool IsPublishing() const = 0;
	// The node cannot be reached from outside.
	virtual bool IsUnreachable() const = 0;
	// The Kademlia buddy is connected (buddy state 2).
	virtual bool HasConnectedBuddy() const = 0;
	// The number of running store searches of the type.
	virtual uint32_t GetRunningSearches(Kademlia::EKadSearchType type) const = 0;

	// Creates and starts a keyword-store search for the keyword's id,
	// carrying the keyword and the file ids (1 to 151 of them). Returns the
	// search id, 0 when no search could be created.
	virtual uint32_t StartKeywordPublish(const CKadId128& keywordId, const wxString& keyword,
		const std::vector<CKadId128>& fileIds) = 0;
	// Creates and starts a source-store (or notes-store) search for the file;
	// false when it could not be created.
	virtual bool StartSourcePublish(const CKadId128& fileId) = 0;
	virtual bool StartNotesPublish(const CKadId128& fileId) = 0;
};
