#pragma once

// The records of files the node knows by hash.
//
// CAbstractFile holds what even a search result has: the MD4 file hash, the
// name, the size, metadata tags and the user's own comment and rating.
// CKnownFile is a complete file on disk that is or was shared: its part
// hashes, its AICH hash set, upload statistics, upload priority, Kademlia
// publishing times and its record in "known.met". Downloads (CPartFile)
// are known files too.
//
// A "known.met" record (integers little-endian):
//   date             u32       the file's modification time (seconds)
//   file hash        16 bytes  MD4
//   part-hash count  u16
//   part hashes      16 bytes each, the MD4 of each PARTSIZE part
//   tags             a tag list (see WriteTags)

#include "base/FilePath.h"
#include "base/Hash.h"
#include "base/Tag.h"
#include "ec/ECID.h"
#include "files/SHAHashSet.h"
#include "peers/CountedValue.h"
#include "peers/PeerClient.h"

#include <wx/string.h>

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

namespace Kademlia {
class CEntry;
}

class CFileAutoClose;
class CFileDataIO;
class CAICHHashTree;
class CProtocolPacket;

// Tag ids of known-file records (shared with the other file records).
enum KnownFileTagId : uint8_t {
	TAG_FILENAME = 0x23,
	TAG_FILESIZE = 0x24,
	TAG_SOURCES = 0x35,
	TAG_ULPRIORITY = 0x39,
	TAG_KADLASTPUBLISHKEY = 0x3A,
	TAG_KADLASTPUBLISHSRC = 0x3B,
	TAG_KADLASTPUBLISHNOTES = 0x40,
	TAG_AICH_HASH = 0x41,
	TAG_COMPLETE_SOURCES = 0x42,
	TAG_PERMISSIONS = 0x44,
	TAG_ATTRANSFERRED = 0x45,
	TAG_ATREQUESTED = 0x46,
	TAG_ATACCEPTED = 0x47
};

// Upload priorities. PR_AUTO is only ever stored, never a priority itself.
enum UploadPriority : uint8_t {
	PR_LOW = 0,
	PR_NORMAL = 1,
	PR_HIGH = 2,
	PR_VERYHIGH = 3,
	PR_VERYLOW = 4,
	PR_AUTO = 5,
	PR_POWERSHARE = 6
};

// A priority a file may be given (PR_AUTO is only ever stored).
inline bool IsUploadPriority(uint64_t priority)
{
	return priority <= PR_VERYLOW || priority == PR_POWERSHARE;
}

// The largest file the network handles (2^38 bytes).
constexpr uint64_t MAX_FILE_SIZE = 274877906944ULL;

// The name without the extensions that do not say what the file is: a
// last "gz" or "bz2" goes (and then a "tar" before it), otherwise a last
// extension of exactly three characters or "7z", "rm", "jpeg", "mpeg".
// Case-sensitive; any other name is returned unchanged.
wxString GetNameWithoutExtensions(const wxString& name);

class CAbstractFile {
public:
	// Zero hash, no comment, rating 0, no tags, no notes, size 0, no name.
	CAbstractFile();
	// Copies everything but the Kademlia notes (the copy starts with none).
	CAbstractFile(const CAbstractFile& other);
	CAbstractFile& operator=(const CAbstractFile&) = delete;
	virtual ~CAbstractFile();

	virtual void SetFileSize(uint64_t size)
	{
		m_fileSize = size;
		CountChange();
	}
	virtual void SetFileName(const CFilePath& name)
	{
		m_fileName = name;
		CountChange();
	}
	// The user's own comment and rating (0 = none).
	virtual wxString GetComment() { return m_comment; }
	virtual uint8_t GetRating() { return m_rating; }

	const CMD4Digest& GetFileHash() const { return m_fileHash; }
	void SetFileHash(const CMD4Digest& hash)
	{
		m_fileHash = hash;
		CountChange();
	}
	uint64_t GetFileSize() const { return m_fileSize; }
	const CFilePath& GetFileName() const { return m_fileName; }
	// Above 4290048000 bytes: the 64-bit file formats are needed.
	bool ExceedsOldSizeLimit() const { return m_fileSize > 4290048000ULL; }

	// Some source sent a comment; the average rating other users gave.
	bool HasComments() const { return m_commentsAvailable; }
	void SetHasComments(bool available) { m_commentsAvailable = available; }
	uint8_t GetUserRating() const { return m_userRating; }
	void SetUserRating(uint8_t rating) { m_userRating = rating; }

	// The record's own metadata tags, kept and written back unchanged.
	const TagList& GetTags() const { return m_tags; }
	// The value of the first integer tag with the id; 0 when there is none.
	uint64_t GetIntTagValue(uint8_t tagId) const;
	// Replaces the value of the first tag of the same non-zero id and type;
	// otherwise appends the tag.
	void AddTagUnique(const CTag& tag);

	// Notes (comment and rating) other users published on the file to
	// Kademlia, oldest first. A note replaces the first earlier one with the
	// same source destination or the same Kademlia source id; the record
	// keeps a copy. True when no earlier note was replaced.
	using KadNotes = std::vector<std::unique_ptr<Kademlia::CEntry>>;
	bool AddNote(const Kademlia::CEntry& note);
	const KadNotes& GetKadNotes() const { return m_kadNotes; }

	// Counts every change of the record's stored values that a remote
	// front-end is shown: hash, name, size, comment, rating and, of a known
	// file, its folder and part availability. A front-end's encoder that
	// saw the same count has nothing new of these to send.
	uint32_t GetChangeCount() const { return m_changeCount; }
	void CountChange() { ++m_changeCount; }

protected:
	CMD4Digest m_fileHash;
	wxString m_comment;
	uint8_t m_rating;
	bool m_commentsAvailable;
	uint8_t m_userRating;
	TagList m_tags;
	KadNotes m_kadNotes;
	uint64_t m_fileSize;
	CFilePath m_fileName;
	uint32_t m_changeCount = 0;
};

class CKnownFile : public CAbstractFile, public CECID, public CAICHHashSetOwner {
public:
	// An empty record with a new, empty AICH hash set; upload priority from
	// the automatic-upload-priority preference.
	CKnownFile();
	// A record of a search result: its hash, name, size and tags.
	explicit CKnownFile(const CAbstractFile& searchFile);
	// Deletes the AICH hash set; the upload clients that still name the file
	// as their upload file forget it.
	~CKnownFile() override;

	CKnownFile(const CKnownFile&) = delete;
	CKnownFile& operator=(const CKnownFile&) = delete;

	// Also sets the part counts and the AICH hash set's size.
	void SetFileSize(uint64_t size) override;
	// Also refills the Kademlia keywords from the name without its
	// extensions.
	void SetFileName(const CFilePath& name) override;

	// The user's own comment and rating of the file, kept in the
	// configuration file under "/<file hash>/" and read on first use. The
	// hashes that have a group there are read once per configuration
	// object; groups are made and removed by SetCommentAndRating, which
	// keeps that list in step, so a file without one costs no look-up.
	wxString GetComment() override;
	uint8_t GetRating() override;
	void LoadCommentAndRating();
	// Stores both (removing the group when both are empty), publishes the
	// notes again soon and has every upload client ask for them again.
	void SetCommentAndRating(const wxString& comment, uint8_t rating);
	// The words of the name the file is published under in Kademlia.
	const std::vector<wxString>& GetKadKeywords() const { return m_kadKeywords; }

	// A complete file (a download: its status is complete).
	virtual bool IsIncomplete() const { return false; }
	virtual bool IsComplete() const { return true; }
	virtual bool IsDownload() const { return false; }
	// PartFileStatus; a known file is always complete (9).
	virtual uint8_t GetStatus(bool ignorePause = false) const
	{
		(void)ignorePause;
		return 9;
	}
	// The answer to a peer asking for the file's sources: the other upload
	// clients that have parts the asker lacks (at most 501); null when there
	// is none. version 0 asks for the version-1 framing.
	virtual CProtocolPacket* BuildSourceExchangeAnswer(const CPeerClient& client, uint8_t version, uint16_t options);
	// The file's statistics as text, one labelled line per row.
	virtual wxString BuildFeedbackText() const;
	// Recomputes what depends on the peers asking for the file: the
	// availability gets one count per part, and at most once a minute the
	// complete-source estimate is made again from the smallest availability
	// and the counts the upload clients reported. Refreshes the file's row.
	virtual void RefreshPartsInfo();

	// ---- known.met records

	// Writes the record; nothing, and false, for an incomplete file.
	bool WriteToFile(CFileDataIO& file) const;
	// File hash, u16 part-hash count and the part hashes.
	void WriteHashSet(CFileDataIO& file) const;
	// The record's tag list: both name forms, size, all-time statistics,
	// upload priority, the AICH master hash when valid, the Kademlia
	// publish times when set, then the record's own tags.
	void WriteTags(CFileDataIO& file) const;
	// Reads a record. False when a part fails or the part hashes do not
	// fit the size. Malformed data throws the CVeskException family.
	virtual bool LoadFromFile(CFileDataIO& file);
	// The u32 date.
	bool ReadDate(CFileDataIO& file);
	// The file hash, a u16 count and that many part hashes. With check the
	// hash and count must match the record's; without, the hash is taken
	// and, for two or more part hashes, must be their hash (otherwise the
	// part hashes are dropped and the result is false).
	bool ReadHashSet(CFileDataIO& file, bool check);
	// Reads a tag list and applies it; false when the size is beyond
	// MAX_FILE_SIZE (the size is then not taken).
	bool ReadTags(CFileDataIO& file);

	// MD4 over the concatenated part hashes into output; output stays as it
	// was when there are none.
	static void ComputeFileHashFromParts(const std::vector<CMD4Digest>& partHashes, CMD4Digest& output);

	// ---- location and date

	// The folder holding the file.
	const CFilePath& GetFilePath() const { return m_directory; }
	void SetFilePath(const CFilePath& directory)
	{
		m_directory = directory;
		CountChange();
	}
	// Folder and name joined.
	CFilePath GetFullName() const { return m_directory.JoinPaths(m_fileName); }
	// The modification time recorded in known.met (only 32 bits are stored).
	uint64_t GetFileDate() const { return m_date; }
	void SetFileDate(uint64_t date) { m_date = date; }

	// ---- parts

	const std::vector<CMD4Digest>& GetPartHashes() const { return m_partHashes; }
	void SetPartHashes(const std::vector<CMD4Digest>& hashes) { m_partHashes = hashes; }
	// ceil(size / PARTSIZE).
	uint16_t GetPartCount() const { return m_partCount; }
	// floor(size / PARTSIZE) + 1, the parts of file-status bit maps.
	uint16_t GetED2KPartCount() const { return m_ed2kPartCount; }
	// Part hashes a hash set holds: floor(size / PARTSIZE) + 1 from one
	// whole part on, else 0.
	uint16_t GetED2KPartHashCount() const { return m_ed2kPartHashCount; }
	uint32_t GetLastPartSize() const { return m_lastPartSize; }
	// The last part's size for the last part, PARTSIZE otherwise.
	uint32_t GetPartSize(uint16_t part) const;
	// Hashes length bytes of the file from offset: MD4 into md4 and the AICH
	// block hashes into aichTree (each may be null; with a tree the range
	// lies within one part). Nothing for length 0; a short or failed read
	// throws before either output is touched.
	static void HashRange(CFileAutoClose& file, uint64_t offset, uint32_t length, CMD4Digest* md4,
		CAICHHashTree* aichTree);
	const std::vector<uint16_t>& GetAvailability() const { return m_availability; }

	// ---- AICH

	// The file's AICH hash set, owned by the file (never null).
	CSHAHashSet* GetAICHHashset() const { return m_aichHashSet; }
	// Takes ownership of the set and deletes the previous one.
	void SetAICHHashset(CSHAHashSet* hashSet);
	// Exchanges the two files' hash sets, each then owned by its new file.
	void SwapAICHHashset(CKnownFile& other);
	// The master hash is valid and verified or complete.
	bool HasValidAICHMasterHash() const;
	// Base32 of the master hash when valid, else empty.
	wxString GetAICHMasterHashText() const;

	// CAICHHashSetOwner
	uint64_t GetAICHFileSize() const override { return m_fileSize; }
	void OnAICHHashSetChanged() override { ++m_sharedChanges; }
	wxString GetAICHFileName() const override { return m_fileName.GetPrintableName(); }
	bool IsAICHDownload() const override { return false; }

	// ---- upload statistics and priority

	// Since start-up (never stored).
	uint32_t GetRequests() const { return m_requests; }
	uint64_t GetTransferred() const { return m_transferred; }
	uint32_t GetAccepted() const { return m_accepted; }
	// Requests, bytes sent and accepted uploads of this run; each counts
	// since start-up and all time.
	void AddRequests(uint32_t count)
	{
		m_requests = m_requests + count;
		m_allTimeRequests = m_allTimeRequests + count;
	}
	void AddTransferred(uint64_t bytes)
	{
		m_transferred = m_transferred + bytes;
		m_allTimeTransferred = m_allTimeTransferred + bytes;
	}
	void AddAccepted(uint32_t count)
	{
		m_accepted = m_accepted + count;
		m_allTimeAccepted = m_allTimeAccepted + count;
	}

	// All time: kept in known.met and the state files.
	uint32_t GetAllTimeRequests() const { return m_allTimeRequests; }
	uint64_t GetAllTimeTransferred() const { return m_allTimeTransferred; }
	uint32_t GetAllTimeAccepted() const { return m_allTimeAccepted; }
	void AddAllTimeRequests(uint32_t count) { m_allTimeRequests = m_allTimeRequests + count; }
	void AddAllTimeTransferred(uint64_t bytes) { m_allTimeTransferred = m_allTimeTransferred + bytes; }
	void AddAllTimeAccepted(uint32_t count) { m_allTimeAccepted = m_allTimeAccepted + count; }

	// Counts every change of what a remote front-end is shown of the file
	// as a shared file besides the stored values GetChangeCount counts: the
	// upload statistics, the upload clients, the complete-source estimate,
	// the upload priority and its automatic flag, and the status and master
	// hash of the AICH hash set (which tells its owner, and a file given
	// another set counts too).
	uint32_t GetSharedChangeCount() const { return m_sharedChanges; }

	// Set by the client lists while they show the file's sources (the
	// download's) or its peers; the clients' display updates reach a list
	// only for the files it shows.
	bool AreSourcesShown() const { return m_sourcesShown; }
	void SetSourcesShown(bool shown) { m_sourcesShown = shown; }
	bool ArePeersShown() const { return m_peersShown; }
	void SetPeersShown(bool shown) { m_peersShown = shown; }

	uint8_t GetUpPriority() const { return m_upPriority; }
	void SetUpPriority(uint8_t priority) { m_upPriority = priority; }
	bool IsAutoUpPriority() const { return m_autoUpPriority; }
	void SetAutoUpPriority(bool automatic) { m_autoUpPriority = automatic; }

	// ---- upload clients and the complete-source estimate
	// (KnownFileUpload.cpp)

	// The peers that asked for the file and wait for it or receive it.
	const std::set<CClientRef>& GetUploadingClients() const { return m_uploadClients; }
	size_t GetUploadingClientCount() const { return m_uploadClients->size(); }
	// Adds the client (a row in the file's peer list when it is new) and
	// recomputes the automatic upload priority.
	void AddUploadingClient(const CClientRef& client);
	// Drops the client when it is there (and its row), and recomputes the
	// automatic upload priority.
	void RemoveUploadingClient(const CClientRef& client);
	// With automatic upload priority: high for at most one upload client,
	// low for more than 20, normal between.
	void RecalcAutoUploadPriority();
	// Counts the parts of the client's upload part map in (add) or out of
	// the availability; a map of another size than the file's parts is not
	// counted.
	void AdjustPartAvailability(const CPeerClient& client, bool add);

	// The complete-source estimate (RefreshPartsInfo; a download makes its
	// own): the value shown and its low and high bounds.
	uint16_t GetCompleteSourcesCount() const { return m_completeSourcesCount; }
	uint16_t GetCompleteSourcesCountLo() const { return m_completeSourcesCountLo; }
	uint16_t GetCompleteSourcesCountHi() const { return m_completeSourcesCountHi; }
	// The Kademlia estimate of all sources of the file.
	uint16_t GetTotalSourcesCount() const { return m_totalSourcesCount; }
	// A source-publish answer: each of the two Kademlia estimates (all
	// sources, complete sources) keeps the larger of its value and the
	// received one (at most 65535).
	void RaiseKadSourceCounts(uint32_t sources, uint32_t completeSources);

	// ---- Kademlia publishing (seconds)

	uint32_t GetLastPublishTimeKadSrc() const { return m_lastPublishTimeKadSrc; }
	void SetLastPublishTimeKadSrc(uint32_t time) { m_lastPublishTimeKadSrc = time; }
	uint32_t GetNextPublishTimeKadNotes() const { return m_nextPublishTimeKadNotes; }
	void SetNextPublishTimeKadNotes(uint32_t time) { m_nextPublishTimeKadNotes = time; }

	// ---- upload side (KnownFileUpload.cpp)

	// Offered to the connected server since it connected or the file
	// changed.
	bool IsOfferedToServer() const { return m_offeredToServer; }
	void SetOfferedToServer(bool offered) { m_offeredToServer = offered; }
	// One entry of an offer of shared files (to a server, or a peer's
	// shared-files answer); marks the file offered.
	void WriteOfferEntry(CFileDataIO& out, const struct OfferEntryContext& context);
	// Kademlia publishing turns, now in seconds. A due source publish stamps
	// now as the last one; a due notes publish (a comment or rating is set)
	// stamps now + 86400 as the next one.
	bool IsSourcePublishDue(uint32_t now);
	bool IsNotesPublishDue(uint32_t now);

protected:
	// Refreshes the file's row in the shared-files list.
	void RefreshSharedRow();

	// The stored forms of record fields, shared by known.met and the state
	// files of downloads: the upload priority (PR_AUTO: automatic, from high;
	// an unknown value: normal), the last source publish (a time more than
	// one republish period ahead is dropped) and the AICH master hash in
	// base 32 (taken as verified when it decodes to a whole hash).
	void ApplyStoredUpPriority(uint64_t value);
	void ApplyStoredKadSourcePublish(uint64_t time);
	void ApplyStoredAICHHash(const wxString& base32);

	// The complete-source estimate and the time (seconds) before which it is
	// not made again.
	// Written only through the members counted in it.
	uint32_t m_sharedChanges = 0;
	uint64_t m_completeSourcesTime = 0;
	uint16_t m_totalSourcesCount = 0;
	CCountedValue<uint16_t> m_completeSourcesCount{m_sharedChanges, uint16_t(0)};
	CCountedValue<uint16_t> m_completeSourcesCountLo{m_sharedChanges, uint16_t(0)};
	CCountedValue<uint16_t> m_completeSourcesCountHi{m_sharedChanges, uint16_t(0)};

private:
	friend class CKnownFileTestAccess;

	void Init();
	void ApplyTag(const CTag& tag, bool& sizeOk);

	CCountedValue<uint32_t> m_requests{m_sharedChanges, 0u};
	CCountedValue<uint64_t> m_transferred{m_sharedChanges, uint64_t(0)};
	CCountedValue<uint32_t> m_accepted{m_sharedChanges, 0u};
	CCountedValue<uint32_t> m_allTimeRequests{m_sharedChanges, 0u};
	CCountedValue<uint64_t> m_allTimeTransferred{m_sharedChanges, uint64_t(0)};
	CCountedValue<uint32_t> m_allTimeAccepted{m_sharedChanges, 0u};
	CCountedValue<std::set<CClientRef>> m_uploadClients{m_sharedChanges};
	std::vector<uint16_t> m_availability;
	uint64_t m_date;
	CSHAHashSet* m_aichHashSet;
	std::vector<CMD4Digest> m_partHashes;
	CFilePath m_directory;
	uint16_t m_partCount;
	uint16_t m_ed2kPartCount;
	uint16_t m_ed2kPartHashCount;
	uint32_t m_lastPartSize;
	CCountedValue<uint8_t> m_upPriority{m_sharedChanges, uint8_t(PR_NORMAL)};
	bool m_sourcesShown = false;
	bool m_peersShown = false;
	CCountedValue<bool> m_autoUpPriority{m_sharedChanges, false};
	uint32_t m_lastPublishTimeKadSrc;
	uint32_t m_nextPublishTimeKadNotes;
	bool m_offeredToServer = false;
	std::vector<wxString> m_kadKeywords;
	bool m_commentLoaded = false;
};
