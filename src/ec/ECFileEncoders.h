#pragma once

// The status arrays of a file as one EC connection last received them:
// part availability for every file, and for a download its gaps and the
// blocks it requested, and the names its sources use. Each array travels run-length encoded as the XOR
// against the previous one, so an unchanged array is left out.
//
// Main thread only.

#include "ec/ECRunLength.h"
#include "ec/ECTag.h"

#include <wx/string.h>

#include <cstdint>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class CClientCredits;
class CClientRef;
class CKnownFile;
class CPartFile;
class CPeerClient;

// What the values of a shared file's tree (and its availability array) are
// made of: the file's change counts, for its stored values
// (CAbstractFile::GetChangeCount) and for what it is shown with as a shared
// file (CKnownFile::GetSharedChangeCount: upload statistics and clients,
// complete-source estimate, upload priority, AICH hash set), and the node's
// part of the file's link. Two equal records give the same tree.
struct ECSharedFileInputs {
	const CKnownFile* file;
	uint64_t linkSource;
	uint32_t changes;
	uint32_t sharedChanges;

	// All zero: no file.
	ECSharedFileInputs();
	ECSharedFileInputs(const CKnownFile& file, uint64_t linkSource);
	bool operator==(const ECSharedFileInputs& other) const;
};

// What the values of a download's tree (and its availability, gaps and
// requested blocks) are made of: the record of its shared-file part, the
// download's change count for its stored values and lists
// (CPartFile::GetDownloadChangeCount), the generation of its gaps, the
// count of id renewals (its A4AF sources travel by id) and every single
// value of the tree read as it is (rates and counters, states, priority,
// category, times on the clock). With the same record and the same states
// of its sources (CPartFileEncoder::IsDownloadSeen) the tree holds nothing.
struct ECDownloadInputs {
	ECSharedFileInputs shared;
	uint64_t renewals;
	uint64_t gaps;
	uint64_t transferred;
	uint64_t completed;
	uint64_t lastSeenComplete;
	uint64_t date;
	uint64_t lost;
	uint64_t gained;
	uint32_t changes;
	uint32_t speed;
	uint32_t activeTime;
	uint32_t savedParts;
	uint16_t transferring;
	uint16_t notCurrent;
	uint16_t availableParts;
	uint8_t status;
	uint8_t stopped;
	uint8_t priority;
	uint8_t autoPriority;
	uint8_t category;
	uint8_t a4afAuto;
	uint8_t sharedToo;

	// All zero: no download.
	ECDownloadInputs();
	// sharedToo: the download is in the shared list too.
	ECDownloadInputs(const CPartFile& download, uint64_t linkSource, bool sharedToo);
	bool operator==(const ECDownloadInputs& other) const;
};

// What the values of a client's tree are made of: the client's change count
// for its stored values (name, hash, destinations, texts, part maps), the
// change count of its upload file (whose name the tree carries), the
// server names as the poll found them, and every other value read as it is
// (score and rates on the clock, queue rank, credits, states, counters,
// the part it is asked for, obfuscation). Two equal records give the same
// tree. Made in ECObjects.cpp beside the tree, which reads the same.
struct ECClientInputs {
	const CPeerClient* client;
	const CKnownFile* upload;
	const CPartFile* request;
	const CClientCredits* credits;
	uint64_t serverNames;
	uint64_t slotPayload;
	uint64_t bytesDownloaded;
	uint64_t uploadedTotal;
	uint64_t downloadedTotal;
	uint32_t changes;
	uint32_t uploadChanges;
	uint32_t uploadId;
	uint32_t requestId;
	uint32_t score;
	uint32_t sourceFrom;
	uint32_t uploadRate;
	uint32_t downloadRate;
	uint32_t clientVersion;
	uint32_t identState;
	uint16_t queueRank;
	uint16_t remoteRank;
	uint16_t oldRemoteRank;
	uint16_t nextPart;
	uint16_t currentPart;
	uint16_t requestParts;
	uint16_t uploadParts;
	uint8_t software;
	uint8_t uploadState;
	uint8_t downloadState;
	uint8_t extendedProtocol;
	uint8_t obfuscation;
	uint8_t friendSlot;
	uint8_t hidesShared;

	// All zero: no client.
	ECClientInputs();
	// serverNames: ECServerNames::Generation of the poll.
	ECClientInputs(const CPeerClient& client, uint64_t serverNames);
	bool operator==(const ECClientInputs& other) const;
};

// The records of the clients of one connection's last full update, kept in
// the order the update walked them (the next walk finds them in the same
// order while no client came or went).
class ECClientRecords {
public:
	// A walk begins: the records it keeps replace the last walk's at End.
	void Begin();
	// The record the last walk kept for the id (null: none, or forgotten).
	const ECClientInputs* Find(uint32_t ecid);
	// The record of this walk for the id.
	void Keep(uint32_t ecid, const ECClientInputs& inputs);
	void End();
	// What the connection was sent of the client is not what the record
	// says (another answer carried its values, or it may not have arrived).
	void Forget(uint32_t ecid);
	void Clear();

private:
	struct Entry {
		uint32_t ecid;
		ECClientInputs inputs;
	};
	std::vector<Entry> m_seen;
	std::vector<Entry> m_next;
	// Where the last walk's record of the next client is looked for first.
	size_t m_place = 0;
	// The last walk's records by id, made on the first client found out of
	// place.
	std::unordered_map<uint32_t, size_t> m_byId;
	bool m_indexed = false;
	std::unordered_set<uint32_t> m_forgotten;
};

// The plain ed2k link of a file, kept for every connection by the file's id
// and built again only when its name (printable, as given), size or hash
// changed.
const wxString& ECPlainLink(CKnownFile& file, const wxString& printableName);
// The same in two steps: the place of the file's kept link, made (empty)
// when there is none, not to be asked for beside any other use of the kept
// links; then the link kept there, built again when needed. Links of
// distinct places may be asked for at the same time (a place stays where
// it is while the link is kept).
struct ECPlainLinkPlace;
ECPlainLinkPlace& ECPlainLinkPlaceOf(uint32_t ecid);
const wxString& ECPlainLink(ECPlainLinkPlace& place, CKnownFile& file, const wxString& printableName);
// Drops the kept link of a file that is gone.
void ECForgetPlainLink(uint32_t ecid);

class CKnownFileEncoder {
public:
	virtual ~CKnownFileEncoder() = default;

	// Adds the arrays that changed to the file's tag.
	virtual void Encode(CECDataTag& tag, CKnownFile& file);
	// The next Encode sends every array whole.
	virtual void Reset()
	{
		m_parts.Reset();
		m_seenValid = false;
	}
	// What the connection was sent may not have reached it: the next Encode
	// sends every array whole and, for a download, every source name with
	// its text again (under the ids it has).
	virtual void ForgetSent() { Reset(); }
	virtual void SetShared() {}
	virtual bool IsShared() const { return true; }
	virtual bool IsPartFile() const { return false; }

	// The file the encoder stands for, set by each list pass.
	void Attach(CKnownFile* file) { m_file = file; }
	CKnownFile* GetFile() const { return m_file; }

	// Of the full update, for a file sent as a shared file: after its tree
	// and arrays were made through the connection's cache, the inputs they
	// were made of; the next poll that finds the same inputs knows the tree
	// holds no value and no array (nothing else changes the cache and the
	// arrays of a file between). Reset and ForgetSent forget them.
	void SetSeen(const ECSharedFileInputs& inputs)
	{
		m_seen = inputs;
		m_seenValid = true;
	}
	void ForgetSeen() { m_seenValid = false; }
	bool IsSeen(const ECSharedFileInputs& inputs) const { return m_seenValid && m_seen == inputs; }

protected:
	CRunLengthEncoder m_parts;
	CKnownFile* m_file = nullptr;
	ECSharedFileInputs m_seen;
	bool m_seenValid = false;
};

class CPartFileEncoder : public CKnownFileEncoder {
public:
	void Encode(CECDataTag& tag, CKnownFile& file) override;
	void Reset() override
	{
		CKnownFileEncoder::Reset();
		m_gaps.Reset();
		m_requested.Reset();
		m_downloadSeenValid = false;
	}
	void ForgetSent() override;
	void SetShared() override { m_shared = true; }
	bool IsShared() const override { return m_shared; }
	bool IsPartFile() const override { return true; }

	// Of the full update, for a file sent as a download: after its tree and
	// arrays were made through the connection's cache, the inputs they were
	// made of and the states of its sources; the next poll that finds the
	// same knows the tree holds no value and no array. Reset and ForgetSent
	// forget them.
	void SetDownloadSeen(const ECDownloadInputs& inputs, const CPartFile& download);
	bool IsDownloadSeen(const ECDownloadInputs& inputs, const CPartFile& download) const;

private:
	// What the tree reads of each source (its names, comment, rating and
	// whether it asks for this file), in the order of the source list: the
	// source's change count and whether it asks for the download.
	static uint64_t SourceState(const CClientRef& source, const CPartFile& download);

	ECDownloadInputs m_downloadSeen;
	std::vector<uint64_t> m_sourcesSeen;
	bool m_downloadSeenValid = false;

	// Adds the changes of the names sources use for the file.
	void EncodeSourceNames(CECDataTag& tag, CPartFile& download);

	struct SourceName {
		uint32_t id;
		uint32_t count;
		// False when the text must travel again.
		bool sent;
	};

	CRunLengthEncoder m_gaps;
	CRunLengthEncoder m_requested;
	// Never reset: names always travel as differences.
	std::map<wxString, SourceName> m_names;
	uint32_t m_lastNameId = 0;
	bool m_shared = false;
};
