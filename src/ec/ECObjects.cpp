/*
 * Builds the tag trees and packets that answer remote-control clients: connection state, shared
 * files, downloads, servers, clients, friends, search results and statistics. The detail level
 * chooses which values go into a tree, and where a cache is given the Add helpers leave out the
 * values it reports as unchanged, so the tree holds differences only. A download's tree starts as
 * a shared file's tree and is then extended. The source part of file links and the last list of
 * server names are static state that outlives a request, with generation counters that tell
 * whether they changed. ECBeginRequest has to come before the trees of a request, or links keep
 * the source part worked out earlier.
 */
#include "ec/ECObjects.h"

#include "app/App.h"
#include "app/LinkHandover.h"
#include "app/Statistics.h"
#include "base/FileHelpers.h"
#include "base/I2PAddress.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "ec/ECFileEncoders.h"
#include "files/PartFile.h"
#include "files/PartSizes.h"
#include "kademlia/Indexed.h"
#include "kademlia/Kademlia.h"
#include "peers/ClientCredits.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "peers/TransferProtocol.h"
#include "peers/UploadQueue.h"
#include "servers/SearchFile.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"

#include <wx/intl.h>

#include <cstring>
#include <vector>

namespace {

// Object trees carry a few dozen values: room for all of them is made with
// the first one, so the children are not moved again as they come (a first
// answer holds tens of thousands of such trees).
size_t ExpectedValues(uint16_t name)
{
	switch (name) {
		case ECT_SHAREDFILE:
			return 21;
		case ECT_DOWNLOAD:
			return 48;
		case ECT_CLIENT:
			return 40;
		default:
			return 24;
	}
}

// The Add helpers call this after the cache has let a value through, so a tree in which nothing
// changed reserves no room at all.
void Grow(CECDataTag& tag)
{
	if (tag.GetChildCount() == 0) {
		tag.ReserveChildren(ExpectedValues(tag.GetName()));
	}
}

// The bytes of the long values a new object's cache keeps: a client's four
// destinations and its texts, a file's name, folder and link.
size_t ExpectedBytes(uint16_t name)
{
	switch (name) {
		case ECT_CLIENT:
			return 4 * CI2PAddress::RAW_SIZE + 256;
		default:
			return 256;
	}
}

// The same for the values the cache of a new object keeps.
void ReserveCache(CECTagCache* cache, uint16_t name)
{
	if (cache) {
		cache->Reserve(ExpectedValues(name), ExpectedBytes(name));
	}
}

// For values without a cheaper comparison: the child is already made when the cache is asked, and
// is dropped if it is unchanged. Without a cache the child is added in any case.
void Add(CECDataTag& tag, CECDataTag&& child, CECTagCache* cache)
{
	if (cache && !cache->Changed(child)) {
		return;
	}
	Grow(tag);
	tag.AddTag(std::move(child));
}

// Texts, destinations and reals are compared with the cache before they
// are made into tags: an unchanged one costs no conversion.
void AddInt(CECDataTag& tag, uint16_t name, uint64_t value, CECTagCache* cache)
{
	if (!cache || cache->ChangedInt(name, value)) {
		Grow(tag);
		tag.EmplaceTag(name, value);
	}
}

void AddText(CECDataTag& tag, uint16_t name, const wxString& text, CECTagCache* cache)
{
	if (!cache) {
		Grow(tag);
		tag.EmplaceTag(name, text);
		return;
	}
	// A changed ASCII text is kept as its UTF-8: the tag is copied from
	// there, not converted again.
	const uint8_t* ascii;
	if (!cache->ChangedText(name, text, ascii)) {
		return;
	}
	Grow(tag);
	if (ascii) {
		// An ASCII text has one byte per character in UTF-8, so the character count is also the
		// size of the kept bytes. Any other text takes the branch below and is converted from the
		// wxString.
		tag.EmplaceTag(name, uint8_t(EC_TAGTYPE_STRING), ascii, text.length());
	} else {
		tag.EmplaceTag(name, text);
	}
}

void AddDest(CECDataTag& tag, uint16_t name, const CI2PAddress& destination, CECTagCache* cache)
{
	if (!cache) {
		Grow(tag);
		tag.EmplaceTag(name, destination);
		return;
	}
	// The tag is copied from the cache's copy.
	const uint8_t* kept = cache->ChangedDestination(name, destination);
	// Null means the destination is the one the cache already has, and nothing is added.
	if (kept) {
		Grow(tag);
		tag.EmplaceTag(name, uint8_t(EC_TAGTYPE_I2PDEST), kept, size_t(CI2PAddress::RAW_SIZE));
	}
}

// The cache is given the raw bytes of the double, while the tag is made from the value itself.
void AddReal(CECDataTag& tag, uint16_t name, double value, CECTagCache* cache)
{
	// The same value always gives the same text.
	if (!cache || cache->ChangedBytes(name, EC_TAGTYPE_DOUBLE, &value, sizeof value)) {
		Grow(tag);
		tag.EmplaceTag(name, value);
	}
}

// The part a link gets with the node as its source, for this request:
// while connected to a server, when the node can be a source (one that
// cannot gets the plain link, without a warning line per file and poll).
bool s_sourceKnown = false;
// Not emptied between requests: the next request compares its own part with this one to see
// whether the links changed.
wxString s_sourcePart;
// Counts the changes of that part between requests.
uint64_t s_sourceGeneration = 0;

// Works the part out at most once after ECBeginRequest and then returns the stored text. An empty
// part means that links go out plain.
const wxString& LinkSourcePart()
{
	if (!s_sourceKnown) {
		s_sourceKnown = true;
		wxString part;
		if (g_app && g_app->IsServerConnected() && !g_app->IsUnreachable()) {
			// The link with a source is the plain link with the source part
			// in place of its final "/".
			CLinkFileInfo info;
			const CLinkOwnSource source = CLinkOwnSource::FromPreferences(true,
				g_app->GetTcpDestination().GetDestinationText(), false);
			// Both links are built from the same empty file info, so they differ only from the
			// final "/" of the plain one. If the plain link had 50 characters, Mid(49) would drop
			// the 49 they share and keep the rest, which can then be put behind any file's link.
			const wxString plain = BuildED2KLink(info);
			part = BuildED2KLink(info, &source).Mid(plain.length() - 1);
		}
		// The generation moves only when the text differs, so working out the same part again for
		// a new request does not count as a change.
		if (part != s_sourcePart) {
			s_sourcePart = part;
			++s_sourceGeneration;
		}
	}
	return s_sourcePart;
}

// The link is the plain link, kept between polls, unless the node is a
// source of it.
void AddLink(CECDataTag& tag, const wxString& plain, CECTagCache* cache)
{
	const wxString& source = LinkSourcePart();
	if (source.empty()) {
		AddText(tag, ECT_FILE_LINK, plain, cache);
		return;
	}
	// Works on a copy, as the plain link is kept for later polls. Its final "/" is removed first
	// because the source part takes that place; leaving it in would double the separator.
	wxString link = plain;
	link.RemoveLast();
	link += source;
	AddText(tag, ECT_FILE_LINK, link, cache);
}

// Asks for the characters of a text, which lie apart on the heap, before
// they are compared: they arrive while other values are looked at.
void Prefetch(const wxString& text)
{
	// Only a hint to the processor: it changes no value, and the code gives the same result
	// without it.
	__builtin_prefetch(text.wx_str());
}

// The raw bytes of a part bit array.
std::vector<uint8_t> BitBytes(const CBitArray& bits)
{
	// The size is rounded up to whole bytes, so 9 bits take (9 + 7) / 8 = 2 bytes. Bit 0 is the
	// lowest bit of the first byte: bit 10 goes into byte 1 with mask 1 << 2 = 4. Unused bits of
	// the last byte stay 0.
	std::vector<uint8_t> bytes((bits.GetSize() + 7) / 8, 0);
	for (size_t i = 0; i < bits.GetSize(); ++i) {
		if (bits.Get(i)) {
			bytes[i / 8] |= uint8_t(1u << (i % 8));
		}
	}
	return bytes;
}

// An empty array counts as all set, so a caller that needs real parts has to check the size
// itself.
bool AllSet(const CBitArray& bits)
{
	for (size_t i = 0; i < bits.GetSize(); ++i) {
		if (!bits.Get(i)) {
			return false;
		}
	}
	return true;
}

// Looks at the first count bits, or at fewer when the array is shorter, so a count of 0 gives 0
// and an array of another size is not read past its end.
uint16_t CountSet(const CBitArray& bits, size_t count)
{
	uint16_t set = 0;
	for (size_t i = 0; i < count && i < bits.GetSize(); ++i) {
		set += bits.Get(i) ? 1 : 0;
	}
	return set;
}

// The part of the first pending block outside the part being received, or
// that part when every pending block lies in it; 0xFFFF without one.
uint16_t NextDownloadPart(const CPeerClient& client)
{
	const auto& pending = client.GetPendingBlocks();
	if (pending.empty()) {
		return 0xFFFF;
	}
	const uint16_t current = client.GetCurrentPart();
	for (const auto& block : pending) {
		// Entries without a block are skipped; if no entry has one, the part being received is
		// returned. A block starting at 2 * PARTSIZE + 5 lies in part 2, as the division drops the
		// remainder.
		if (block && block->block) {
			const uint16_t part = uint16_t(block->block->start / PARTSIZE);
			if (part != current) {
				return part;
			}
		}
	}
	return current;
}

// 4 without obfuscation support here, 3 when the peer has none, 1 when it
// is asked for and the connection is obfuscated, else 2.
uint8_t ObfuscationDisplayState(const CPeerClient& client)
{
	if (!CPreferenceStore::IsClientCryptLayerSupported) {
		return 4;
	}
	if (!client.SupportsCryptLayer()) {
		return 3;
	}
	if ((client.RequestsCryptLayer() || IsClientCryptLayerRequested()) && client.IsConnectionObfuscated()) {
		return 1;
	}
	return 2;
}

} // namespace

// Call this at the start of a request. It only marks the source part as unknown; the work is done
// by the first link or generation query that needs it, so requests without links pay nothing.
void ECBeginRequest()
{
	s_sourceKnown = false;
}

// Brings the source part up to date before reading the counter, so the number fits the links made
// in the same request. Reading the counter alone could return the value from before a connection
// change.
uint64_t ECLinkSourceGeneration()
{
	LinkSourcePart();
	return s_sourceGeneration;
}

void ECAppendConnectionState(CECDataTag& packet, uint8_t level)
{
	// The bits are set independently of each other. With a server connected (0x01), Kademlia
	// connected (0x04) and running (0x10) and the network ready (0x40), the state is 0x55.
	uint8_t state = 0;
	const bool serverConnected = g_app && g_app->IsServerConnected();
	const bool serverConnecting = g_app && g_app->serverConnection && g_app->serverConnection->IsConnecting();
	if (serverConnected) {
		state |= 0x01;
	}
	if (serverConnecting) {
		state |= 0x02;
	}
	if (CKademlia::IsConnected()) {
		state |= 0x04;
	}
	if (CKademlia::IsRunning()) {
		state |= 0x10;
	}
	if (g_app && g_app->connecting) {
		state |= 0x20;
	}
	const bool ready = g_app && g_app->networkReady;
	if (ready) {
		state |= 0x40;
	}
	packet.AddTag(CECDataTag(ECT_CONNSTATE, state));
	if (serverConnected) {
		if (const CServer* server = g_app->serverConnection ? g_app->serverConnection->GetCurrentServer() : nullptr) {
			// At this level the server is named by the same id that ECServerIncrementalTag gives
			// its tree, so its details are not repeated here.
			if (level == ECDL_INCREMENTAL) {
				packet.AddTag(CECDataTag(ECT_SERVER, server->id));
			} else {
				packet.AddTag(ECServerTag(*server, level));
			}
		}
		packet.AddTag(CECDataTag(ECT_CLIENT_ID, g_app->GetServerClientId()));
	} else if (serverConnecting) {
		// While still connecting, all bits set takes the place of a client id. With neither a
		// connection nor an attempt, no client id tag is added.
		packet.AddTag(CECDataTag(ECT_CLIENT_ID, uint32_t(0xFFFFFFFF)));
	}
	// Both own destinations are left out until the network is ready, so a reader has to cope with
	// their absence.
	if (ready) {
		packet.AddTag(CECDataTag(ECT_OWN_UDP_DEST, g_app->GetUdpDestination()));
		packet.AddTag(CECDataTag(ECT_OWN_TCP_DEST, g_app->GetTcpDestination()));
	}
}

// The returned place belongs to the file's id and can be handed to ECSharedFileTag as its
// linkPlace.
ECPlainLinkPlace& ECPrepareSharedFileTag(CKnownFile& file)
{
	// Loads the comment and rating when they were not yet.
	static_cast<void>(file.GetRating());
	return ECPlainLinkPlaceOf(file.GetECID());
}

// Makes the tree of a shared file and also the common part of a download's tree, for which
// ECDownloadTag passes ECT_DOWNLOAD as the name. At ECDL_CHANGES it holds counters, priority and
// the like; name, hash, path, size, link, comment and rating come with the other levels only.
CECDataTag ECSharedFileTag(CKnownFile& file, uint8_t level, CECTagCache* cache, uint16_t name,
	ECPlainLinkPlace* linkPlace)
{
	CECDataTag tag(name, file.GetECID());
	ReserveCache(cache, name);
	// Stays null at ECDL_CHANGES. The block further down that reads it is under the same level
	// test, and the two tests must stay alike. The link is fetched this early so that its
	// characters can arrive while the counters are added.
	const wxString* plainLink = nullptr;
	if (level != ECDL_CHANGES) {
		const wxString& printable = file.GetFileName().PrintableName();
		plainLink = linkPlace ? &ECPlainLink(*linkPlace, file, printable) : &ECPlainLink(file, printable);
		Prefetch(*plainLink);
	}
	// The session counts of requests and accepts are cut to 16 bits, so 65,537 goes out as 1. The
	// all-time counts are not cut.
	AddInt(tag, ECT_SHARED_REQUESTS, uint64_t(uint16_t(file.GetRequests())), cache);
	AddInt(tag, ECT_SHARED_REQUESTS_TOTAL, uint64_t(file.GetAllTimeRequests()), cache);
	AddInt(tag, ECT_SHARED_ACCEPTS, uint64_t(uint16_t(file.GetAccepted())), cache);
	AddInt(tag, ECT_SHARED_ACCEPTS_TOTAL, uint64_t(file.GetAllTimeAccepted()), cache);
	AddInt(tag, ECT_SHARED_UPLOADED, uint64_t(file.GetTransferred()), cache);
	AddInt(tag, ECT_SHARED_UPLOADED_TOTAL, uint64_t(file.GetAllTimeTransferred()), cache);
	AddText(tag, ECT_SHARED_AICH_HASH, file.GetAICHMasterHashText(), cache);
	// Adding 10 marks an automatic priority: priority 2 goes out as 2 when set by hand and as 12
	// when automatic.
	AddInt(tag, ECT_SHARED_PRIO, uint64_t(uint8_t(file.GetUpPriority() + (file.IsAutoUpPriority() ? 10 : 0))), cache);
	AddInt(tag, ECT_SHARED_COMPLETE_LOW, uint64_t(file.GetCompleteSourcesCountLo()), cache);
	AddInt(tag, ECT_SHARED_COMPLETE_HIGH, uint64_t(file.GetCompleteSourcesCountHi()), cache);
	AddInt(tag, ECT_SHARED_COMPLETE, uint64_t(file.GetCompleteSourcesCount()), cache);
	AddInt(tag, ECT_SHARED_SPARE, uint64_t(uint16_t(0)), cache);
	AddInt(tag, ECT_SHARED_QUEUED, uint64_t(uint32_t(file.GetUploadingClients().size())), cache);
	if (level != ECDL_CHANGES) {
		const wxString& fileName = file.GetFileName().PrintableName();
		AddText(tag, ECT_FILE_NAME, fileName, cache);
		Add(tag, CECDataTag::Hash(ECT_FILE_HASH, file.GetFileHash().GetHash()), cache);
		// The cast relies on IsDownload() being true for CPartFile objects only. The path sent is
		// that of the met file without its last extension, so one ending in 001.part.met would be
		// sent ending in 001.part.
		if (file.IsDownload()) {
			AddText(tag, ECT_SHARED_PATH,
				static_cast<CPartFile&>(file).GetFullMetPath().RemoveExtension().GetPrintableName(), cache);
		} else {
			AddText(tag, ECT_SHARED_PATH, file.GetFilePath().PrintableName(), cache);
		}
		AddInt(tag, ECT_FILE_SIZE, uint64_t(file.GetFileSize()), cache);
		AddLink(tag, *plainLink, cache);
		AddText(tag, ECT_SHARED_COMMENT, file.GetComment(), cache);
		AddInt(tag, ECT_SHARED_RATING, uint64_t(file.GetRating()), cache);
	}
	return tag;
}

void ECPrefetchFile(const CKnownFile& file)
{
	// The lines of the object the tree reads (its values are spread over
	// it), up to the first kilobyte and a half.
	const char* bytes = reinterpret_cast<const char*>(&file);
	const size_t size = sizeof(CKnownFile) < 1536 ? sizeof(CKnownFile) : 1536;
	// Steps by 64 bytes, the usual size of a cache line, so the full 1536 bytes take 24 hints. The
	// limit by sizeof(CKnownFile) keeps the addresses inside the object; what CPartFile adds
	// behind it is not covered.
	for (size_t offset = 0; offset < size; offset += 64) {
		__builtin_prefetch(bytes + offset);
	}
}

// Has to read the file object to find its texts, so it gains most when ECPrefetchFile was called
// for that file some time before.
void ECPrefetchFileTexts(const CKnownFile& file)
{
	Prefetch(file.GetFileName().PrintableName());
	Prefetch(file.GetFilePath().PrintableName());
}

CECDataTag ECDownloadTag(CPartFile& file, uint8_t level, CECTagCache* cache, ECPlainLinkPlace* linkPlace)
{
	CECDataTag tag = ECSharedFileTag(file, level, cache, ECT_DOWNLOAD, linkPlace);
	AddInt(tag, ECT_FILE_STATUS, uint64_t(file.GetStatus()), cache);
	AddInt(tag, ECT_DOWNLOAD_STOPPED, uint64_t(uint8_t(file.IsStopped() ? 1 : 0)), cache);
	AddInt(tag, ECT_FILE_SOURCES, uint64_t(file.GetSourceCount()), cache);
	AddInt(tag, ECT_DOWNLOAD_OTHER_SOURCES, uint64_t(file.GetNotCurrentSourcesCount()), cache);
	AddInt(tag, ECT_FILE_ACTIVE_SOURCES, uint64_t(file.GetTransferringSrcCount()), cache);
	AddInt(tag, ECT_DOWNLOAD_A4AF_COUNT, uint64_t(uint32_t(file.GetA4AFList().size())), cache);
	// Without a cache, an ECDL_CHANGES answer carries these three only for files that are
	// receiving data. With a cache they are looked at in any case, so a speed that falls back to 0
	// when the last source stops is still reported.
	if (file.GetTransferringSrcCount() > 0 || level != ECDL_CHANGES || cache) {
		AddInt(tag, ECT_FILE_TRANSFERRED, uint64_t(file.GetTransferred()), cache);
		AddInt(tag, ECT_DOWNLOAD_DONE, uint64_t(file.GetCompletedSize()), cache);
		// Kilobytes per second become whole bytes per second: 1.5 goes out as 1536.
		AddInt(tag, ECT_DOWNLOAD_SPEED, uint64_t(uint64_t(file.GetKBpsDown() * 1024)), cache);
	}
	// Marks an automatic priority by adding 10, as in the shared file's part of the tree.
	Add(tag, CECDataTag(ECT_DOWNLOAD_PRIO,
		uint8_t(file.GetDownloadPriority() + (file.IsAutoDownPriority() ? 10 : 0))), cache);
	AddInt(tag, ECT_DOWNLOAD_CAT, uint64_t(file.GetCategory()), cache);
	AddInt(tag, ECT_DOWNLOAD_LAST_SEEN_COMPLETE, uint64_t(file.GetLastSeenComplete()), cache);
	AddInt(tag, ECT_DOWNLOAD_DATE, uint64_t(file.GetFileDate()), cache);
	AddInt(tag, ECT_DOWNLOAD_ACTIVE_TIME, uint64_t(file.GetDownloadActiveTime()), cache);
	AddInt(tag, ECT_DOWNLOAD_AVAILABLE_PARTS, uint64_t(file.GetAvailablePartCount()), cache);
	AddInt(tag, ECT_DOWNLOAD_LOST_CORRUPTION, uint64_t(file.GetLostDueToCorruption()), cache);
	AddInt(tag, ECT_DOWNLOAD_GAINED_COMPRESSION, uint64_t(file.GetGainDueToCompression()), cache);
	AddInt(tag, ECT_DOWNLOAD_SAVED_PARTS, uint64_t(file.GetPartsSavedDueICH()), cache);
	AddInt(tag, ECT_DOWNLOAD_A4AF_AUTO, uint64_t(uint8_t(file.IsA4AFAuto() ? 1 : 0)), cache);
	// Holds four children per source with a comment or rating, in the order user name, file name,
	// rating, comment. They share one tag name, so only their position tells them apart and the
	// order must not change. The tag is offered even without children, so that the cache can
	// notice when the last comment is gone.
	CECDataTag comments(ECT_DOWNLOAD_COMMENTS, size_t(0), nullptr);
	for (const CClientRef& ref : file.GetSourceList()) {
		const CPeerClient* source = ref.Get();
		if (source && (source->HasFileComment() || source->HasFileRating())) {
			comments.AddTag(CECDataTag(ECT_DOWNLOAD_COMMENTS, source->GetUserName()));
			comments.AddTag(CECDataTag(ECT_DOWNLOAD_COMMENTS, source->GetClientFilename()));
			comments.AddTag(CECDataTag(ECT_DOWNLOAD_COMMENTS, source->GetFileRating()));
			comments.AddTag(CECDataTag(ECT_DOWNLOAD_COMMENTS, source->GetFileComment()));
		}
	}
	Add(tag, std::move(comments), cache);
	if (level != ECDL_CHANGES) {
		AddInt(tag, ECT_DOWNLOAD_MET_NUMBER, uint64_t(file.GetMetFileNumber()), cache);
		// Only ids are listed, and references without a client are skipped. As with the comments,
		// an empty list is offered too, so that a list that became empty can be told from an
		// unchanged one.
		CECDataTag a4af(ECT_DOWNLOAD_A4AF_SOURCES, size_t(0), nullptr);
		for (const CClientRef& client : file.GetA4AFList()) {
			if (client) {
				a4af.AddTag(CECDataTag(ECT_ITEM_ID, client->GetECID()));
			}
		}
		Add(tag, std::move(a4af), cache);
	}
	return tag;
}

// A 32-bit hash of the destination, so two servers may share a code. Where the right server
// matters, the whole destinations have to be compared, as ECServerNames::NameOf does.
uint32_t ECServerDestCode(const CServer& server)
{
	return server.GetConnectDestination().hashCode();
}

CECDataTag ECServerTag(const CServer& server, uint8_t level)
{
	CECDataTag tag(ECT_SERVER, server.GetConnectDestination());
	// Levels numbered above ECDL_CHANGES get the bare destination. Below, ECDL_CHANGES adds only
	// ping and failures, ECDL_BRIEF only the name, and the web and full levels add everything.
	// Values that are 0 or empty are left out, so a missing child stands for 0, an empty text or a
	// server that is not static.
	if (level > ECDL_CHANGES) {
		return tag;
	}
	const bool full = level == ECDL_WEB || level == ECDL_FULL;
	if ((full || level == ECDL_CHANGES) && server.ping != 0) {
		tag.AddTag(CECDataTag(ECT_SERVER_PING, server.ping));
	}
	if (full && server.preference != 0) {
		tag.AddTag(CECDataTag(ECT_SERVER_PRIO, uint8_t(server.preference)));
	}
	if ((full || level == ECDL_CHANGES) && server.failedCount != 0) {
		tag.AddTag(CECDataTag(ECT_SERVER_FAILED, uint8_t(server.failedCount)));
	}
	if (full) {
		if (server.isStatic) {
			tag.AddTag(CECDataTag(ECT_SERVER_STATIC, uint8_t(1)));
		}
		if (!server.version.empty()) {
			tag.AddTag(CECDataTag(ECT_SERVER_VERSION, server.version));
		}
		if (!server.description.empty()) {
			tag.AddTag(CECDataTag(ECT_SERVER_DESC, server.description));
		}
		if (server.users != 0) {
			tag.AddTag(CECDataTag(ECT_SERVER_USERS, server.users));
		}
		if (server.maxUsers != 0) {
			tag.AddTag(CECDataTag(ECT_SERVER_USERS_MAX, server.maxUsers));
		}
		if (server.files != 0) {
			tag.AddTag(CECDataTag(ECT_SERVER_FILES, server.files));
		}
	}
	if ((full || level == ECDL_BRIEF) && !server.name.empty()) {
		tag.AddTag(CECDataTag(ECT_SERVER_NAME, server.name));
	}
	return tag;
}

// Unlike ECServerTag, this offers zeros and empty texts to the cache as well. Leaving them out
// would hide a change back to 0, for instance a failure count that was reset, from a client that
// still holds the old value.
CECDataTag ECServerIncrementalTag(const CServer& server, CECTagCache& cache)
{
	CECDataTag tag(ECT_SERVER, server.id);
	AddText(tag, ECT_SERVER_NAME, server.name, &cache);
	AddText(tag, ECT_SERVER_DESC, server.description, &cache);
	AddText(tag, ECT_SERVER_VERSION, server.version, &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_DEST_CODE, ECServerDestCode(server)), &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_PING, server.ping), &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_PRIO, uint8_t(server.preference)), &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_FAILED, uint8_t(server.failedCount)), &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_STATIC, uint8_t(server.isStatic ? 1 : 0)), &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_USERS, server.users), &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_USERS_MAX, server.maxUsers), &cache);
	tag.AddTag(CECDataTag(ECT_SERVER_FILES, server.files), &cache);
	return tag;
}

namespace {

// What the last list of server names was made of.
struct ServerNameSource {
	// Only compared, never followed: the server may have been deleted since the list was made. The
	// name and destination are copies for the same reason, and so that a change in place is
	// noticed.
	const CServer* server;
	wxString name;
	CI2PAddress destination;
};

struct ServerNameSources {
	std::vector<ServerNameSource> servers;
	wxString unknown;
	uint64_t generation = 1;
};

ServerNameSources& LastServerNames()
{
	static ServerNameSources sources;
	return sources;
}

} // namespace

// Maps destination codes to servers and, in the same pass, compares the list with the one the last
// object was made from. A difference in number, order, name, destination or the translated text
// for unknown servers raises the generation. The map holds plain pointers to the servers, so the
// object must not be used after one of them is deleted.
ECServerNames::ECServerNames() : m_unknown(_("Unknown"))
{
	ServerNameSources& last = LastServerNames();
	bool same = m_unknown == last.unknown;
	size_t count = 0;
	if (g_app && g_app->serverList) {
		const std::vector<CServer*> servers = g_app->serverList->CopyServers();
		// The sizes are compared first, which keeps the index into the last list within range in
		// the loop below.
		same = same && servers.size() == last.servers.size();
		for (const CServer* server : servers) {
			m_byCode.emplace(ECServerDestCode(*server), server);
			// After the first difference the comparing stops, but the loop goes on, as the map
			// needs all servers.
			if (same) {
				const ServerNameSource& before = last.servers[count];
				same = before.server == server && before.name == server->name
					&& IsSameDestination(before.destination, server->GetConnectDestination());
			}
			++count;
		}
		if (!same) {
			last.servers.clear();
			for (const CServer* server : servers) {
				last.servers.push_back(ServerNameSource{server, server->name, server->GetConnectDestination()});
			}
		}
	} else if (!last.servers.empty()) {
		// Without a server list, servers remembered from before count as a change, since their
		// names can no longer be found.
		same = false;
		last.servers.clear();
	}
	if (!same) {
		last.unknown = m_unknown;
		++last.generation;
	}
	m_generation = last.generation;
}

// An invalid or unlisted destination gives the text for unknown servers. The result refers to the
// server's own name or to this object's text, so it must be used while both exist.
const wxString& ECServerNames::NameOf(const CI2PAddress& destination) const
{
	if (!destination.IsValid()) {
		return m_unknown;
	}
	// The code only narrows the choice; the comparison of the whole destinations decides, because
	// different destinations can have the same code.
	auto range = m_byCode.equal_range(destination.hashCode());
	for (auto it = range.first; it != range.second; ++it) {
		if (IsSameDestination(it->second->GetConnectDestination(), destination)) {
			return it->second->name;
		}
	}
	return m_unknown;
}

// When inputs are given, the score and the queue rank are taken from there and not worked out a
// second time. A value added to this tree must also be reflected in ECClientInputs, or a change of
// it can go unseen by whoever compares those.
CECDataTag ECClientTag(const CPeerClient& client, uint8_t level, CECTagCache* cache, const ECServerNames& servers,
	const ECClientInputs* inputs)
{
	CECDataTag tag(ECT_CLIENT, client.GetECID());
	Prefetch(client.GetUserName());
	Prefetch(client.GetVersionText());
	Prefetch(client.GetClientFilename());
	ReserveCache(cache, ECT_CLIENT);
	const CClientCredits* credits = client.GetCredits();
	AddText(tag, ECT_CLIENT_NAME, client.GetUserName(), cache);
	Add(tag, CECDataTag::Hash(ECT_CLIENT_HASH, client.GetUserHash().GetHash()), cache);
	AddDest(tag, ECT_CLIENT_ID_DEST, client.GetUserIdDestination(), cache);
	AddInt(tag, ECT_CLIENT_SCORE, uint64_t(inputs ? inputs->score : client.GetScore(CUploadQueue::Now())), cache);
	AddInt(tag, ECT_CLIENT_SOFTWARE, uint64_t(client.GetSoftwareId()), cache);
	AddText(tag, ECT_CLIENT_SOFT_VERSION, client.GetVersionText(), cache);
	AddDest(tag, ECT_CLIENT_DEST, client.GetPeerDestination(), cache);
	AddDest(tag, ECT_CLIENT_DEST_COPY, client.GetPeerDestination(), cache);
	AddInt(tag, ECT_CLIENT_ORIGIN, uint64_t(client.GetSourceFrom()), cache);
	AddDest(tag, ECT_CLIENT_SERVER_DEST, client.GetServerDestination(), cache);
	AddText(tag, ECT_CLIENT_SERVER_NAME, servers.NameOf(client.GetServerDestination()), cache);
	AddInt(tag, ECT_CLIENT_UP_SPEED, uint64_t(client.GetUploadRate()), cache);
	// Without a cache the speed is sent only while downloading. With one it is looked at in any
	// state, so the fall to 0 after a download is reported too.
	if (client.GetDownloadState() == DS_DOWNLOADING || cache) {
		AddReal(tag, ECT_CLIENT_DOWN_SPEED, double(client.GetDownloadRate()), cache);
	}
	AddInt(tag, ECT_CLIENT_UPLOAD_SLOT, uint64_t(client.GetSlotPayload()), cache);
	AddInt(tag, ECT_FILE_TRANSFERRED, uint64_t(client.GetBytesDownloaded()), cache);
	// A client without credits is reported with totals of 0, and further down with identification
	// state 0.
	AddInt(tag, ECT_CLIENT_UPLOAD_TOTAL, uint64_t(credits ? credits->GetUploadedTotal() : uint64_t(0)), cache);
	AddInt(tag, ECT_CLIENT_DOWNLOAD_TOTAL, uint64_t(credits ? credits->GetDownloadedTotal() : uint64_t(0)), cache);
	AddInt(tag, ECT_CLIENT_UPLOAD_STATE, uint64_t(client.GetUploadState()), cache);
	AddInt(tag, ECT_CLIENT_DOWNLOAD_STATE, uint64_t(client.GetDownloadState()), cache);
	Add(tag, CECDataTag(ECT_CLIENT_IDENT_STATE,
		credits ? uint32_t(credits->GetIdentState(client.GetDestinationCode())) : uint32_t(0)), cache);
	AddInt(tag, ECT_CLIENT_EXT_PROTOCOL, uint64_t(uint8_t(client.IsExtendedProtocol() ? 1 : 0)), cache);
	// The rank is 0 when there is no upload queue.
	const uint16_t rank = inputs ? inputs->queueRank
		: g_app && g_app->uploadQueue ? g_app->uploadQueue->GetWaitingPosition(&client) : 0;
	AddInt(tag, ECT_CLIENT_QUEUE_RANK, uint64_t(rank), cache);
	// A full remote queue is reported as 0xFFFF in place of a rank.
	Add(tag, CECDataTag(ECT_CLIENT_REMOTE_RANK,
		uint16_t(client.IsRemoteQueueFull() ? 0xFFFF : client.GetRemoteQueueRank())), cache);
	AddInt(tag, ECT_CLIENT_OLD_REMOTE_RANK, uint64_t(client.GetOldRemoteQueueRank()), cache);
	AddInt(tag, ECT_CLIENT_OBFUSCATION, uint64_t(ObfuscationDisplayState(client)), cache);
	AddDest(tag, ECT_CLIENT_UDP_DEST, client.GetUDPDestination(), cache);
	AddInt(tag, ECT_CLIENT_FRIEND_SLOT, uint64_t(uint8_t(client.IsFriendSlot() ? 1 : 0)), cache);
	CKnownFile* upload = client.GetUploadFile();
	CPartFile* request = client.GetRequestFile();
	if (level != ECDL_CHANGES) {
		if (upload) {
			AddText(tag, ECT_FILE_NAME, upload->GetFileName().PrintableName(), cache);
		}
		// 0 stands for no file. It cannot be mistaken for a first id, as the counter in CECID is
		// raised before it is read and so starts at 1.
		AddInt(tag, ECT_CLIENT_UPLOAD_FILE, uint64_t(upload ? upload->GetECID() : uint32_t(0)), cache);
		AddInt(tag, ECT_CLIENT_REQUEST_FILE, uint64_t(request ? request->GetECID() : uint32_t(0)), cache);
		AddText(tag, ECT_CLIENT_REMOTE_FILENAME, client.GetClientFilename(), cache);
	}
	if (level == ECDL_INCREMENTAL) {
		Add(tag, CECDataTag(ECT_CLIENT_NO_VIEW_SHARED, uint8_t(client.HasFlag(PEER_HIDES_SHARED_FILES) ? 1 : 0)),
			cache);
		AddInt(tag, ECT_CLIENT_VERSION, uint64_t(client.GetClientVersion()), cache);
		AddText(tag, ECT_CLIENT_MOD_VERSION, client.GetModText(), cache);
		AddText(tag, ECT_CLIENT_OS_INFO, client.GetOsInfoText(), cache);
		const CBitArray& parts = client.GetPartStatus();
		// Without a requested file the count is 0, which makes the number of available parts 0
		// whatever the bit array holds.
		const size_t partCount = request ? request->GetPartCount() : 0;
		AddInt(tag, ECT_CLIENT_AVAILABLE_PARTS, uint64_t(CountSet(parts, partCount)), cache);
		// The array is sent only if it has one bit per part of the requested file; otherwise its
		// bits would be read against the wrong parts. A peer with all parts gets an empty tag,
		// which is different from no tag at all.
		if (request && parts.GetSize() == partCount) {
			if (AllSet(parts)) {
				Add(tag, CECDataTag(ECT_CLIENT_PART_STATUS, size_t(0), nullptr), cache);
			} else {
				const std::vector<uint8_t> bytes = BitBytes(parts);
				Add(tag, CECDataTag(ECT_CLIENT_PART_STATUS, bytes.size(), bytes.data()), cache);
			}
		}
		if (request) {
			AddInt(tag, ECT_CLIENT_NEXT_PART, uint64_t(NextDownloadPart(client)), cache);
			AddInt(tag, ECT_CLIENT_CURRENT_PART, uint64_t(client.GetCurrentPart()), cache);
		}
		// The same size check as for the requested file, but without the short form: here a
		// complete peer is sent with all its bytes.
		const CBitArray& upParts = client.GetUploadPartStatus();
		if (upload && upParts.GetSize() == upload->GetPartCount()) {
			const std::vector<uint8_t> bytes = BitBytes(upParts);
			Add(tag, CECDataTag(ECT_CLIENT_UPLOAD_PART_STATUS, bytes.size(), bytes.data()), cache);
		}
	}
	return tag;
}

// Collects the values ECClientTag depends on, so that two snapshots can show whether a client's
// tree may differ without building it. Texts, destinations and bit arrays are not copied; the
// change counts and the server name generation are taken along for them. The whole object is
// cleared with memset, so it must keep to plain members: a wxString or vector among them would be
// destroyed by that.
ECClientInputs::ECClientInputs(const CPeerClient& source, uint64_t serverNameGeneration)
{
	// The same values, read the same way, as ECClientTag at level 4.
	std::memset(this, 0, sizeof *this);
	// Fields that are skipped below, for a client without credits, upload file or requested file,
	// keep the 0 from the clearing above.
	client = &source;
	changes = source.GetChangeCount();
	serverNames = serverNameGeneration;
	score = source.GetScore(CUploadQueue::Now());
	software = source.GetSoftwareId();
	sourceFrom = source.GetSourceFrom();
	uploadRate = source.GetUploadRate();
	const float rate = source.GetDownloadRate();
	// Copies the bits of the float and does not convert it, so a change in the fraction shows as
	// well.
	std::memcpy(&downloadRate, &rate, sizeof downloadRate);
	slotPayload = source.GetSlotPayload();
	bytesDownloaded = source.GetBytesDownloaded();
	credits = source.GetCredits();
	if (credits) {
		uploadedTotal = credits->GetUploadedTotal();
		downloadedTotal = credits->GetDownloadedTotal();
		identState = uint32_t(credits->GetIdentState(source.GetDestinationCode()));
	}
	uploadState = source.GetUploadState();
	downloadState = source.GetDownloadState();
	extendedProtocol = source.IsExtendedProtocol() ? 1 : 0;
	queueRank = g_app && g_app->uploadQueue ? g_app->uploadQueue->GetWaitingPosition(&source) : 0;
	remoteRank = source.IsRemoteQueueFull() ? 0xFFFF : source.GetRemoteQueueRank();
	oldRemoteRank = source.GetOldRemoteQueueRank();
	obfuscation = ObfuscationDisplayState(source);
	friendSlot = source.IsFriendSlot() ? 1 : 0;
	upload = source.GetUploadFile();
	if (upload) {
		uploadChanges = upload->GetChangeCount();
		uploadId = upload->GetECID();
		uploadParts = upload->GetPartCount();
	}
	request = source.GetRequestFile();
	// Next and current part stay 0 without a requested file. The request pointer and its id of 0
	// tell this apart from a client working on part 0.
	if (request) {
		requestId = request->GetECID();
		requestParts = request->GetPartCount();
		nextPart = NextDownloadPart(source);
		currentPart = source.GetCurrentPart();
	}
	hidesShared = source.HasFlag(PEER_HIDES_SHARED_FILES) ? 1 : 0;
	clientVersion = source.GetClientVersion();
}

CECDataTag ECFriendTag(const CFriend& someFriend, CECTagCache* cache)
{
	CECDataTag tag(ECT_FRIEND, someFriend.GetECID());
	AddText(tag, ECT_FRIEND_NAME, someFriend.GetName(), cache);
	Add(tag, CECDataTag::Hash(ECT_FRIEND_HASH, someFriend.GetUserHash().GetHash()), cache);
	// The destination is sent as its 32-bit hash code, not in full.
	AddInt(tag, ECT_FRIEND_DEST, someFriend.GetDestination().hashCode(), cache);
	const CClientRef& client = someFriend.GetLinkedClient();
	// 0 when no client is linked to the friend; otherwise the id under which ECClientTag describes
	// that client.
	AddInt(tag, ECT_FRIEND_CLIENT, client.IsLinked() ? client->GetECID() : 0, cache);
	return tag;
}

CECDataTag ECSearchResultTag(const CSearchFile& result, uint8_t level, CECTagCache* cache)
{
	CECDataTag tag(ECT_SEARCHFILE, result.GetECID());
	AddInt(tag, ECT_FILE_SOURCES, uint64_t(result.GetSourceCount()), cache);
	AddInt(tag, ECT_FILE_ACTIVE_SOURCES, uint64_t(result.GetCompleteSourceCount()), cache);
	AddInt(tag, ECT_FILE_STATUS, uint64_t(result.GetDownloadStatus()), cache);
	// Name, size, hash and parent are left out of ECDL_CHANGES answers, which carry only the
	// source counts and the download status.
	if (level != ECDL_CHANGES) {
		AddText(tag, ECT_FILE_NAME, result.GetFileName().GetPrintableName(), cache);
		AddInt(tag, ECT_FILE_SIZE, uint64_t(result.GetFileSize()), cache);
		Add(tag, CECDataTag::Hash(ECT_FILE_HASH, result.GetFileHash().GetHash()), cache);
		// Only a result grouped under another one gets this tag; its absence marks a top-level
		// result.
		if (const CSearchFile* parent = result.GetParent()) {
			AddInt(tag, ECT_SEARCH_PARENT, uint64_t(parent->GetECID()), cache);
		}
	}
	return tag;
}

std::unique_ptr<CECMessage> ECStatsPacket(uint8_t level, CLoggerAccess* logReader)
{
	std::unique_ptr<CECMessage> packet(new CECMessage(ECOP_STATS));
	// These levels get a packet with the opcode and no values, not a null pointer, so the caller
	// can send the result either way.
	if (level == ECDL_CHANGES || level > ECDL_INCREMENTAL) {
		return packet;
	}
	const CStatisticsCore::StatNodeSet& nodes = CStatisticsCore::StatNodes;
	if (level == ECDL_FULL || level == ECDL_INCREMENTAL) {
		// A statistics node that does not exist counts as 0, here and for the values below. Rates
		// lose their fraction: 1023.9 goes out as 1023.
		packet->AddTag(CECDataTag(ECT_STATS_UL_OVERHEAD,
			uint64_t(nodes.UpOverheadRate ? nodes.UpOverheadRate->GetRate() : 0.0)));
		packet->AddTag(CECDataTag(ECT_STATS_DL_OVERHEAD,
			uint64_t(nodes.DownOverheadRate ? nodes.DownOverheadRate->GetRate() : 0.0)));
		packet->AddTag(CECDataTag(ECT_STATS_BANNED,
			uint64_t(nodes.BannedClients ? nodes.BannedClients->GetValue() : 0)));
		if (logReader) {
			CECDataTag lines(ECT_STATS_LOGLINES, size_t(0), nullptr);
			wxString line;
			// At most 200 lines go into one packet. The count is tested before HasLine is called,
			// so no line is fetched that would then not be sent.
			for (unsigned i = 0; i < 200 && logReader->HasLine(line); ++i) {
				lines.AddTag(CECDataTag(ECT_STRING, line));
			}
			if (lines.GetChildCount() != 0) {
				packet->AddTag(std::move(lines));
			}
		}
		packet->AddTag(CECDataTag(ECT_STATS_TOTAL_SENT, CStatisticsCore::GetTotalUploaded()));
		packet->AddTag(CECDataTag(ECT_STATS_TOTAL_RECEIVED, CStatisticsCore::GetTotalDownloaded()));
		packet->AddTag(CECDataTag(ECT_STATS_SHARED_COUNT,
			uint64_t(nodes.SharedFileCount ? nodes.SharedFileCount->GetValue() : 0)));
	}
	packet->AddTag(CECDataTag(ECT_STATS_UL_RATE, uint64_t(nodes.MaxUploadRate ? nodes.MaxUploadRate->GetRate() : 0.0)));
	packet->AddTag(CECDataTag(ECT_STATS_DL_RATE,
		uint64_t(nodes.MaxDownloadRate ? nodes.MaxDownloadRate->GetRate() : 0.0)));
	// The limits are turned from kilobytes into bytes, so 100 goes out as 102,400. The value is
	// widened to 64 bits before it is multiplied: 5,000,000 * 1024 would not fit into 32.
	packet->AddTag(CECDataTag(ECT_STATS_UL_LIMIT, uint64_t(CPreferenceStore::MaxUpload) * 1024));
	packet->AddTag(CECDataTag(ECT_STATS_DL_LIMIT, uint64_t(CPreferenceStore::MaxDownload) * 1024));
	packet->AddTag(CECDataTag(ECT_STATS_WAITING_UPLOADS,
		uint64_t(nodes.WaitingUploads ? nodes.WaitingUploads->GetValue() : 0)));
	packet->AddTag(CECDataTag(ECT_STATS_FOUND_SOURCES,
		uint64_t(nodes.FoundSources ? nodes.FoundSources->GetValue() : 0)));
	// Both totals go out as 0 when there is no server list.
	uint64_t users = 0;
	uint64_t files = 0;
	if (g_app && g_app->serverList) {
		g_app->serverList->GetUserFileTotals(users, files);
	}
	packet->AddTag(CECDataTag(ECT_STATS_ED2K_USERS, users));
	packet->AddTag(CECDataTag(ECT_STATS_ED2K_FILES, files));
	packet->AddTag(CECDataTag(ECT_STATS_KAD_USERS, CKademlia::GetUserEstimate()));
	packet->AddTag(CECDataTag(ECT_STATS_KAD_FILES, CKademlia::GetFileEstimate()));
	// Firewall state, index counts, destination code and LAN mode are sent only while connected,
	// unlike the user and file estimates above.
	if (CKademlia::IsConnected()) {
		packet->AddTag(CECDataTag(ECT_STATS_KAD_FIREWALLED, uint8_t(CKademlia::IsFirewalled() ? 1 : 0)));
		// Connected means running: the node and its local index exist.
		CKademlia* node = CKademlia::GetInstance();
		const Kademlia::CIndexed* index = node ? &node->Indexed() : nullptr;
		packet->AddTag(CECDataTag(ECT_STATS_KAD_INDEXED_SOURCES, index ? index->GetSourceCount() : uint32_t(0)));
		packet->AddTag(CECDataTag(ECT_STATS_KAD_INDEXED_KEYWORDS, index ? index->GetKeywordCount() : uint32_t(0)));
		packet->AddTag(CECDataTag(ECT_STATS_KAD_INDEXED_NOTES, index ? index->GetNotesCount() : uint32_t(0)));
		packet->AddTag(CECDataTag(ECT_STATS_KAD_INDEXED_LOAD, index ? index->GetLoadCount() : uint32_t(0)));
		// The same four bytes as the hash code, read big-endian.
		const uint32_t little = CKademlia::GetOwnDestination().hashCode();
		// Reverses the order of the four bytes: 0x44332211 becomes 0x44 | 0x3300 | 0x220000 |
		// 0x11000000 = 0x11223344.
		const uint32_t code = (little >> 24) | ((little >> 8) & 0xFF00) | ((little << 8) & 0xFF0000) | (little << 24);
		packet->AddTag(CECDataTag(ECT_STATS_KAD_DEST_CODE, code));
		packet->AddTag(CECDataTag(ECT_STATS_KAD_LAN_MODE, uint8_t(CKademlia::InLANMode() ? 1 : 0)));
	}
	return packet;
}
