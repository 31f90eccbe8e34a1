#pragma once

// The shared files: what the node offers to peers, publishes to Kademlia
// and offers to the connected server.

#include <cstdint>

class CKnownFile;
class CKnownFileList;

class CSharedFileList {
public:
	explicit CSharedFileList(CKnownFileList* knownFiles);
	~CSharedFileList();

	CSharedFileList(const CSharedFileList&) = delete;
	CSharedFileList& operator=(const CSharedFileList&) = delete;

	// Scans the shared folders again.
	void Reload();
	// One step of Kademlia publishing (once a second while ready).
	void Publish();
	// Sends the offer of shared files to the connected server.
	void OfferFilesToServer();
	// Adds a newly hashed file that the known-file list accepted.
	void AddFile(CKnownFile* file);

	// An offer to the server is pending.
	bool IsOfferPending() const { return m_offerPending; }
	// Millisecond tick of the last offer.
	uint64_t GetLastOfferTime() const { return m_lastOfferTime; }
	void SetLastOfferTime(uint64_t tick) { m_lastOfferTime = tick; }

private:
	CKnownFileList* const m_knownFiles;
	bool m_offerPending = false;
	uint64_t m_lastOfferTime = 0;
};
