#pragma once

// Tag trees of the core objects a remote front-end shows: the connection
// state, downloads and shared files, by detail level. With a tag cache only
// values that changed since the connection last saw the object are added.
//
// Main thread only.

#include "ec/ECTag.h"

#include <map>
#include <memory>

class CKnownFile;
class CPartFile;
struct ECPlainLinkPlace;

// Appends ECT_CONNSTATE and what goes with it to the packet: the current
// server (its id at level 4, else its tree), the client id, the own
// destinations.
void ECAppendConnectionState(CECDataTag& packet, uint8_t detailLevel);

// The shared-file tree of the file, named ECT_SHAREDFILE or, for a
// download's part of the download tree, ECT_DOWNLOAD.
// linkPlace: the place of the file's kept plain link
// (ECPrepareSharedFileTag), or null for it to be looked up here.
CECDataTag ECSharedFileTag(CKnownFile& file, uint8_t detailLevel, CECTagCache* cache,
	uint16_t name = ECT_SHAREDFILE, ECPlainLinkPlace* linkPlace = nullptr);
// Makes what a shared file's tree reads that is made on first use (the
// place of its kept plain link, the comment and rating) and gives the
// place: after it, the tree can be made on a helper thread while this one
// waits, as long as the request's link source (ECLinkSourceGeneration) was
// looked at too.
ECPlainLinkPlace& ECPrepareSharedFileTag(CKnownFile& file);
// The shared-file tree named ECT_DOWNLOAD and the download's own values.
CECDataTag ECDownloadTag(CPartFile& file, uint8_t detailLevel, CECTagCache* cache,
	ECPlainLinkPlace* linkPlace = nullptr);
// Ask for a file's values from memory ahead of its tree (files and their
// texts lie apart on the heap): the object two files ahead, then the texts
// of the next one (whose object has arrived by then).
void ECPrefetchFile(const CKnownFile& file);
void ECPrefetchFileTexts(const CKnownFile& file);

// Starts a request: what the trees share (the node as a link source) is
// looked at again.
void ECBeginRequest();
// Changes whenever the part links get with the node as their source changes
// (as of this request).
uint64_t ECLinkSourceGeneration();

class CLoggerAccess;
class CPeerClient;
class CSearchFile;
class CServer;

// The 32-bit code of the server's connect destination (its first four raw
// bytes, little-endian): how requests name a server.
uint32_t ECServerDestCode(const CServer& server);
// The server tree at a detail level: the destination as value and, at
// levels 0 to 3, the values of that level.
CECDataTag ECServerTag(const CServer& server, uint8_t detailLevel);
// The server tree of the full update: the id as value, every value through
// the server's cache.
CECDataTag ECServerIncrementalTag(const CServer& server, CECTagCache& cache);

// Looks up the names of the servers clients were seen on, for one list.
class ECServerNames {
public:
	ECServerNames();
	// The name of the server with that destination, or "Unknown".
	const wxString& NameOf(const CI2PAddress& destination) const;
	// Changes whenever a name NameOf gives for some destination may have
	// changed since the list made before (a server came, went, or took
	// another name or destination; "Unknown" was translated anew).
	uint64_t Generation() const { return m_generation; }

private:
	std::multimap<uint32_t, const CServer*> m_byCode;
	wxString m_unknown;
	uint64_t m_generation = 0;
};

struct ECClientInputs;
// The client tree; ECT_CLIENT's value is the client's id. With the
// client's record of this poll, its score and upload queue rank are the
// record's (reading them may change state of the core: the ban list, the
// wait start of credits shared by clients, the queue's rank index), and
// the tree can be made on a helper thread while this one waits.
CECDataTag ECClientTag(const CPeerClient& client, uint8_t detailLevel, CECTagCache* cache,
	const ECServerNames& servers, const ECClientInputs* inputs = nullptr);

class CFriend;

// The friend tree: ECT_FRIEND's value is the friend's id, every value goes
// through the cache. The destination travels as its 32-bit code (the first
// four raw bytes, little-endian), the linked client as its id (0: none).
CECDataTag ECFriendTag(const CFriend& someFriend, CECTagCache* cache);

// The search-result tree; ECT_SEARCHFILE's value is the result's id.
CECDataTag ECSearchResultTag(const CSearchFile& result, uint8_t detailLevel, CECTagCache* cache);

// The statistics packet at the detail level, with up to 200 new lines of
// the log reader (may be null).
std::unique_ptr<CECMessage> ECStatsPacket(uint8_t detailLevel, CLoggerAccess* logReader);
