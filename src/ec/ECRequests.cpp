/*
 * Answers the requests of a remote front-end: ProcessRequest2 picks a handler by opcode, and the
 * handler reads the request's tags, acts on the core through g_app and builds the reply. A handler
 * that cannot serve a request returns null, which is answered as an invalid opcode. The file lists
 * also use state kept per connection in the socket (encoders by file id, tag caches, client
 * records), so that an incremental update can send the bare id of what has not changed.
 * UpdateEncoders has to run before such a list is encoded. Several lists are static and used
 * without a lock, so the handlers count on running one at a time; only FullUpdate hands pieces of
 * its work to helper threads.
 */
#include "ec/ECRequests.h"

#include "app/App.h"
#include "app/HTTPDownload.h"
#include "app/IPFilter.h"
#include "app/Notify.h"
#include "app/Statistics.h"
#include "base/DownloadCategory.h"
#include "base/Exceptions.h"
#include "base/Hash.h"
#include "base/Logger.h"
#include "base/Preferences.h"
#include "ec/ECObjects.h"
#include "ec/ECPrefs.h"
#include "ec/ECWorkers.h"
#include "ec/ExternalConn.h"
#include "files/DownloadQueue.h"
#include "files/KnownFileList.h"
#include "files/PartFile.h"
#include "files/SharedFileList.h"
#include "kademlia/Kademlia.h"
#include "peers/ClientList.h"
#include "peers/FriendList.h"
#include "peers/PeerClient.h"
#include "peers/UploadQueue.h"
#include "servers/SearchList.h"
#include "servers/Server.h"
#include "servers/ServerConnectionManager.h"
#include "servers/ServerList.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace {

typedef std::unique_ptr<CECMessage> Reply;

// The text may be empty: the ECT_STRING tag is sent all the same.
Reply Failed(const wxString& text)
{
	Reply reply(new CECMessage(ECOP_FAILED));
	reply->AddTag(CECDataTag(ECT_STRING, text));
	return reply;
}

Reply Ok()
{
	return Reply(new CECMessage(ECOP_OK));
}

Reply WithText(uint8_t opcode, const wxString& text)
{
	Reply reply(new CECMessage(opcode));
	reply->AddTag(CECDataTag(ECT_STRING, text));
	return reply;
}

// Also answers known opcodes whose handler returned null, so the logged opcode need not be an
// unknown one.
Reply InvalidOpcode(uint8_t opcode)
{
	AddLogLineN(wxString::Format(wxT("External Connection: invalid opcode received: %#x"), unsigned(opcode)));
	return Failed(wxT("Invalid opcode (wrong protocol version?)"));
}

CMD4Digest HashOf(const CECDataTag& tag)
{
	// Kept in a local so that the pointer given to the digest stays valid while the digest is
	// built.
	const std::string bytes = tag.GetHash();
	return CMD4Digest(reinterpret_cast<const uint8_t*>(bytes.data()));
}

uint8_t DetailLevel(const CECMessage& request)
{
	return request.GetDetailLevel();
}

// The ids of the request's tags of that name: the list filter.
std::set<uint32_t> IdFilter(const CECMessage& request, uint16_t name)
{
	// Callers read an empty set as "no filter", so a request without such tags gets the whole
	// list. Ids named twice count once.
	std::set<uint32_t> ids;
	for (const CECDataTag& tag : request.GetChildren()) {
		if (tag.GetName() == name) {
			ids.insert(uint32_t(tag.GetInt()));
		}
	}
	return ids;
}

// The log file is read whole, but one answer carries at most its last MiB
// (from a line start when one is near): a large log never outgrows a frame.
constexpr size_t MaxLogAnswerBytes = 1024 * 1024;

wxString CapLogText(const wxString& text)
{
	// The limit is in bytes, so the UTF-8 form is measured, not the characters. A text of 3 MiB is
	// first cut at offset 2 MiB; the start then moves forward to a whole character and, if
	// possible, to a whole line.
	const wxScopedCharBuffer utf8 = text.utf8_str();
	const size_t length = utf8.length();
	if (length <= MaxLogAnswerBytes) {
		return text;
	}
	const char* data = utf8.data();
	size_t start = length - MaxLogAnswerBytes;
	// Bytes of the form 10xxxxxx continue a character. Starting on one would make the rest invalid
	// UTF-8, and FromUTF8 gives an empty string for that.
	while (start < length && (static_cast<unsigned char>(data[start]) & 0xC0) == 0x80) {
		++start;
	}
	// Only the next 4096 bytes are searched: with a very long line at the cut, the answer starts
	// inside that line instead of losing all of it.
	for (size_t i = start; i < length && i < start + 4096; ++i) {
		if (data[i] == '\n') {
			start = i + 1;
			break;
		}
	}
	return wxString::FromUTF8(data + start, length - start);
}

wxString LogText(bool reset)
{
	return g_app ? g_app->GetLogText(reset) : wxString();
}

Reply Shutdown()
{
	// A second request is refused. IsQuitRequested covers the time between the first request and
	// the tick that starts the shutdown, when the state has not changed yet.
	if (!g_app || g_app->GetState() == APP_STATE_SHUTTINGDOWN || IsQuitRequested()) {
		return Failed(wxT("Already shutting down."));
	}
	AddLogLineC(wxT("External Connection: shutdown requested"));
	// The quit request runs the whole shutdown from the next core tick, as
	// a signal would, with or without a main window; the answer goes out
	// before the connections are closed.
	SetQuitRequested(true);
	return Ok();
}

Reply AddLinks(const CECMessage& request)
{
	// Without a child tag the loop would make no reply at all, so such a request is turned away
	// together with a core that has no queue.
	if (request.GetChildCount() == 0 || !g_app || !g_app->downloadQueue) {
		return nullptr;
	}
	Reply reply;
	// The links are tried in order and each on its own: a refused one does not stop the rest, and
	// the reply sent is that of the last link.
	for (const CECDataTag& tag : request.GetChildren()) {
		const wxString link = tag.GetStringData();
		const uint32_t category = uint32_t(tag.GetTagByNameSafe(ECT_DOWNLOAD_CAT).GetInt());
		AddLogLineC(wxString::Format(wxT("ExternalConn: adding link '%s'."), link));
		if (g_app->downloadQueue->AddLinkFromText(link, category)) {
			reply = Ok();
		} else {
			reply = Failed(wxT("Invalid link or already on list."));
		}
	}
	return reply;
}

// The files by id (a download before the shared entry of the same file).
struct EncoderItem {
	uint32_t id;
	bool download;
	CKnownFile* file;
	// Sorts by id, and for equal ids the download first: (7, shared) and (7, download) come out as
	// download, shared. UpdateEncoders needs this order, since the first entry of an id gets the
	// encoder and the shared entry after it only sets a flag.
	bool operator<(const EncoderItem& other) const
	{
		return id != other.id ? id < other.id : download > other.download;
	}
};

// The sorted files of the last pass, with what they were made of: the
// downloads in queue order with their ids, the change count of the shared
// list and the count of id renewals. The same give the same files.
struct EncoderItems {
	const CSharedFileList* sharedList = nullptr;
	uint64_t sharedChanges = 0;
	uint64_t renewals = 0;
	std::vector<std::pair<CPartFile*, uint32_t>> downloads;
	std::vector<EncoderItem> items;
	// Tells a first call from a real match: with no app, the fresh default values would equal the
	// current ones and an unmade list would be returned as generation 0.
	bool made = false;
	// Counts the lists made (never 0 once one was made).
	uint64_t generation = 0;
};

// generation: set to the count of the list returned.
const std::vector<EncoderItem>& CurrentEncoderItems(uint64_t& generation)
{
	// One list serves all connections, since the files do not depend on the socket. The reference
	// returned stays valid, but the next call that finds a change refills the list behind it.
	static EncoderItems kept;
	// Taken first: a renewal while the lists are read makes the next pass
	// read them again.
	const uint64_t renewals = CECID::GetRenewalCount();
	// The downloads are collected on each call and compared one by one with those of the last
	// pass; for the shared list the change count stands in for such a comparison.
	std::vector<std::pair<CPartFile*, uint32_t>> downloads;
	if (g_app && g_app->downloadQueue) {
		const size_t count = g_app->downloadQueue->GetFileCount();
		downloads.reserve(count);
		for (size_t i = 0; i < count; ++i) {
			if (CPartFile* file = g_app->downloadQueue->GetFileByIndex(i)) {
				downloads.emplace_back(file, file->GetECID());
			}
		}
	}
	const CSharedFileList* sharedList = g_app ? g_app->sharedFiles : nullptr;
	const uint64_t sharedChanges = sharedList ? sharedList->GetListChangeCount() : 0;
	// The pointer of the shared list is compared as well, so that another list object with the
	// same count is not taken for the old one.
	if (kept.made && kept.sharedList == sharedList && kept.sharedChanges == sharedChanges
		&& kept.renewals == renewals && kept.downloads == downloads) {
		generation = kept.generation;
		return kept.items;
	}
	// One copy of the shared list: its index lookup walks the map.
	std::vector<CKnownFile*> shared;
	if (sharedList) {
		sharedList->CopyFileList(shared);
	}
	std::vector<EncoderItem>& items = kept.items;
	items.clear();
	items.reserve(downloads.size() + shared.size());
	for (const auto& download : downloads) {
		items.push_back(EncoderItem{download.second, true, download.first});
	}
	for (CKnownFile* file : shared) {
		if (file) {
			items.push_back(EncoderItem{file->GetECID(), false, file});
		}
	}
	std::sort(items.begin(), items.end());
	kept.sharedList = sharedList;
	kept.sharedChanges = sharedChanges;
	kept.renewals = renewals;
	kept.downloads.swap(downloads);
	kept.made = true;
	generation = ++kept.generation;
	return items;
}

// Every download and shared file gets an encoder of the connection, and
// encoders of files that went away are dropped.
void UpdateEncoders(CECServerSocket& socket)
{
	// The files by id, walked beside the encoders, which are kept by id
	// too: one pass makes the missing encoders and drops those of files
	// that went away.
	uint64_t generation = 0;
	const std::vector<EncoderItem>& items = CurrentEncoderItems(generation);
	if (socket.GetEncodersMadeFrom() == generation) {
		// Made from these very files, and nothing taken out since.
		return;
	}
	// The list is made anew beside the old one (whose encoders it takes
	// over) in a spare list kept for the next pass.
	static CECServerSocket::EncoderList spare;
	CECServerSocket::EncoderList& encoders = socket.GetEncoders();
	spare.clear();
	spare.reserve(items.size());
	auto it = encoders.begin();
	CKnownFileEncoder* previous = nullptr;
	for (size_t i = 0; i < items.size(); ++i) {
		if (i + 8 < items.size()) {
			// A new encoder looks at its file's kind: the files lie apart.
			__builtin_prefetch(items[i + 8].file);
		}
		const EncoderItem& item = items[i];
		// The items (3, download), (3, shared), (5, shared) give two encoders: the second entry
		// only marks the encoder of id 3 as shared.
		if (i > 0 && item.id == items[i - 1].id) {
			// A download that is shared too.
			if (items[i - 1].download && !item.download && previous) {
				previous->SetShared();
			}
			continue;
		}
		// Encoders of files that went away are left behind.
		while (it != encoders.end() && it->first < item.id) {
			++it;
		}
		std::unique_ptr<CKnownFileEncoder> encoder;
		if (it != encoders.end() && it->first == item.id) {
			encoder = std::move(it->second);
			++it;
		}
		// The code for downloads casts to CPartFileEncoder, so a plain encoder from the time when
		// the file was merely shared is replaced. The other way round, an existing encoder is kept
		// whatever its kind.
		if (item.download) {
			if (!encoder || !encoder->IsPartFile()) {
				encoder.reset(new CPartFileEncoder);
			}
		} else if (!encoder) {
			// A shared entry without a queue entry of the same id may still call itself a
			// download, so the kind is asked of the file.
			encoder.reset(item.file->IsDownload() ? new CPartFileEncoder : new CKnownFileEncoder);
		}
		// Done for kept encoders too: FullUpdate goes from the encoder to its file, which must be
		// the file object of this pass.
		encoder->Attach(item.file);
		previous = encoder.get();
		spare.emplace_back(item.id, std::move(encoder));
	}
	encoders.swap(spare);
	// After the swap the spare holds the old list. Clearing it destroys the encoders that were not
	// taken over, those of files that went away, while the spare itself stays for the next pass.
	spare.clear();
	// Stored last, so that the early return above can only be taken for a list that was finished.
	socket.SetEncodersMadeFrom(generation);
}

CKnownFileEncoder* EncoderOf(CECServerSocket& socket, const CKnownFile& file)
{
	return socket.FindEncoder(file.GetECID());
}

// The encoder keeps state from one answer to the next, so a reset has to come before the encoding.
// Without an encoder the tag goes out as it is.
void EncodeArrays(CKnownFileEncoder* encoder, CECDataTag& tag, CKnownFile& file, bool reset)
{
	if (!encoder) {
		return;
	}
	if (reset) {
		encoder->Reset();
	}
	encoder->Encode(tag, file);
}

// The listed clients in the order of the list's map, kept while the map
// is the same (a walk of a vector, not of the map's tree). The list holds a
// reference to each of them while it holds them.
const std::vector<const CPeerClient*>& ListedClients(const CClientList& list)
{
	// The pointers in the vector are raw, so it may be reused only while both the serial of the
	// list and the change count of its map are the same; either one differing refills it.
	static uint64_t serial = 0;
	static uint64_t changes = 0;
	static std::vector<const CPeerClient*> clients;
	if (serial != list.GetSerial() || changes != list.GetUserIdMapChangeCount()) {
		clients.clear();
		clients.reserve(list.GetClientCount());
		for (const auto& entry : list.GetClientsByUserId()) {
			if (const CPeerClient* client = entry.second.Get()) {
				clients.push_back(client);
			}
		}
		serial = list.GetSerial();
		changes = list.GetUserIdMapChangeCount();
	}
	return clients;
}

// Shared files whose trees one helper makes at a time: small enough that
// the helpers end together, large enough that taking a piece costs nothing
// beside it.
const size_t SharedFilesPerPiece = 64;
// At this size, 100 changed clients come to three full pieces and one of 4.
const size_t ClientsPerPiece = 32;

Reply FullUpdate(CECServerSocket& socket, const CECMessage& request)
{
	// The answer leaves out what the connection has already been sent, which only the incremental
	// level allows for.
	if (DetailLevel(request) != ECDL_INCREMENTAL) {
		return nullptr;
	}
	UpdateEncoders(socket);
	const size_t fileCount = socket.GetEncoders().size();
	// One cache for each file and each listed client is the most that the loops over files and
	// clients below can ask for.
	socket.ReserveTagCaches(fileCount + (g_app && g_app->clientList ? g_app->clientList->GetClientCount() : 0));
	Reply reply(new CECMessage(ECOP_SHARED_FILES));
	// The three extra places are for the client, server and friend containers that follow the
	// files.
	reply->ReserveChildren(fileCount + 3);
	// Read once, so that each comparison and each stored input of this update rests on the same
	// generation.
	const uint64_t linkSource = ECLinkSourceGeneration();
	// Which shared files are made of what the connection saw is found
	// first, in a loop of its own: the encoders, the files and their hash
	// sets lie apart on the heap, and a short loop (with the next ones asked
	// for ahead) waits for many of them at once instead of one after the
	// other. The answer is then made without looking at those files again.
	//
	// The trees of the shared files that changed are made on the helper
	// threads: each has its own encoder, cache and kept link, and whatever
	// their making would make on first use (the caches, the places of the
	// kept links, comments) is made in this loop. Meanwhile this thread
	// makes the downloads' trees (their sources are clients, which reading
	// may change) and the clients' records; then the helpers make the trees
	// of the clients that changed, from those records.
	enum FileKind : uint8_t { FILE_DOWNLOAD, FILE_DOWNLOAD_SEEN, FILE_SEEN, FILE_CHANGED };
	// What is needed to make one file's tree, looked up beforehand so that a helper thread never
	// has to go through the socket.
	struct ChangedFile {
		CKnownFileEncoder* encoder;
		CECTagCache* cache;
		ECPlainLinkPlace* linkPlace;
	};
	const CECServerSocket::EncoderList& encoders = socket.GetEncoders();
	// Static only to reuse their memory from one update to the next; nothing in them is carried
	// over, as each is cleared or filled anew before it is read.
	static std::vector<uint8_t> kinds;
	static std::vector<ChangedFile> changedFiles;
	static std::vector<ChangedFile> changedDownloads;
	static std::vector<CECDataTag> madeFiles;
	static std::vector<CECDataTag> madeDownloads;
	kinds.resize(encoders.size());
	changedFiles.clear();
	changedDownloads.clear();
	for (size_t i = 0; i < encoders.size(); ++i) {
		// The fetching ahead goes in two steps: the encoder is asked for 16 places ahead, so that
		// 8 places ahead its file pointer can be read without a wait, and then the file and its
		// cache entry are asked for.
		if (i + 16 < encoders.size()) {
			__builtin_prefetch(encoders[i + 16].second.get());
		}
		if (i + 8 < encoders.size()) {
			const char* ahead = reinterpret_cast<const char*>(encoders[i + 8].second->GetFile());
			__builtin_prefetch(ahead);
			socket.PrefetchTagCache(encoders[i + 8].first);
		}
		CKnownFileEncoder& encoder = *encoders[i].second;
		CKnownFile& file = *encoder.GetFile();
		// Both questions are needed for the two casts: a part-file encoder is kept after its file
		// has stopped being a download, so the encoder's kind alone does not tell the file's.
		if (encoder.IsPartFile() && file.IsDownload()) {
			const CPartFileEncoder& downloadEncoder = static_cast<const CPartFileEncoder&>(encoder);
			const CPartFile& download = static_cast<const CPartFile&>(file);
			kinds[i] = downloadEncoder.IsDownloadSeen(ECDownloadInputs(download, linkSource, encoder.IsShared()),
				download) ? FILE_DOWNLOAD_SEEN : FILE_DOWNLOAD;
		} else {
			kinds[i] = encoder.IsSeen(ECSharedFileInputs(file, linkSource)) ? FILE_SEEN : FILE_CHANGED;
		}
		if (kinds[i] == FILE_CHANGED || kinds[i] == FILE_DOWNLOAD) {
			// Asking for the cache and the link place here creates them on this thread if need be,
			// before a helper can use them.
			const ChangedFile item{&encoder, &socket.GetTagCache(encoders[i].first), &ECPrepareSharedFileTag(file)};
			(kinds[i] == FILE_CHANGED ? changedFiles : changedDownloads).push_back(item);
		}
	}
	// Sized before the work starts: each index is written by one thread, and no thread may grow a
	// vector that another one is writing to.
	madeFiles.resize(changedFiles.size());
	madeDownloads.resize(changedDownloads.size());

	struct ChangedClient {
		const CPeerClient* client;
		CECTagCache* cache;
		// Held by value: the tree is later built from the very inputs that were stored in the
		// client records, even if the client has changed since.
		ECClientInputs inputs;
	};
	static std::vector<ChangedClient> changedClients;
	static std::vector<CECDataTag> madeClients;
	// Per listed client in the list's order: its id, and whether its tree
	// goes (else the id alone).
	static std::vector<std::pair<uint32_t, bool>> listed;
	changedClients.clear();
	listed.clear();
	// Made in ownWork, and only when there is a client list. Further down, a null here means that
	// no client was looked at.
	std::unique_ptr<ECServerNames> serverNames;
	// Not run at this point: ForEach below runs it on this thread while the helpers make the
	// shared files. It must therefore keep away from changedFiles and madeFiles.
	const auto ownWork = [&] {
		for (size_t k = 0; k < changedDownloads.size(); ++k) {
			const ChangedFile& item = changedDownloads[k];
			CPartFileEncoder& encoder = static_cast<CPartFileEncoder&>(*item.encoder);
			CPartFile& download = static_cast<CPartFile&>(*encoder.GetFile());
			// Until SetDownloadSeen at the end of the round, the encoder claims nothing about what
			// the connection has, so a tree that is left unfinished is made again by the next
			// update.
			encoder.ForgetSeen();
			CECDataTag& tag = madeDownloads[k];
			tag = ECDownloadTag(download, ECDL_INCREMENTAL, item.cache, item.linkPlace);
			// That the download is shared too was found by UpdateEncoders and is kept in the
			// encoder, so the flag is added here, next to the tree.
			tag.AddTag(CECDataTag(ECT_DOWNLOAD_SHARED, uint8_t(encoder.IsShared() ? 1 : 0)), item.cache);
			encoder.Encode(tag, download);
			// Taken after the tree, as for a shared file.
			encoder.SetDownloadSeen(ECDownloadInputs(download, linkSource, encoder.IsShared()), download);
		}
		if (!g_app || !g_app->clientList) {
			return;
		}
		serverNames.reset(new ECServerNames);
		// Read once, so that the whole pass over the clients follows one setting.
		const bool onlyUploading = CPreferenceStore::TransmitOnlyUploadingClients;
		ECClientRecords& records = socket.GetClientRecords();
		records.Begin();
		for (const CPeerClient* client : ListedClients(*g_app->clientList)) {
			if (!onlyUploading || client->GetUploadState() == US_UPLOADING) {
				const uint32_t id = client->GetECID();
				const ECClientInputs inputs(*client, serverNames->Generation());
				// Looked up and compared before Keep stores the new inputs under the same id;
				// afterwards the old ones could no longer be told apart.
				const ECClientInputs* seen = records.Find(id);
				const bool changedOne = !(seen && *seen == inputs);
				if (changedOne) {
					changedClients.push_back(ChangedClient{client, &socket.GetTagCache(id), inputs});
				}
				// With clients 4, 6 and 9 of which only 6 changed, listed gets (4, no), (6, yes),
				// (9, no) and changedClients a single entry. The two are matched again by order
				// alone, so both must be filled in the same pass.
				listed.emplace_back(id, changedOne);
				// Every client that is listed is kept, changed or not, between Begin and End.
				records.Keep(id, inputs);
			}
		}
		records.End();
		madeClients.resize(changedClients.size());
	};
	// Static lists need no capture. Each index belongs to one piece, so its encoder, cache, link
	// place and result slot are touched by one thread only. The results are read after this call,
	// when the helpers and ownWork are both done.
	ECWorkers::ForEach(changedFiles.size(), SharedFilesPerPiece, [linkSource](size_t begin, size_t end) {
		for (size_t k = begin; k < end; ++k) {
			// The file itself is asked for two places ahead and its texts one place ahead, as the
			// texts can be found only through the file.
			if (k + 2 < end) {
				ECPrefetchFile(*changedFiles[k + 2].encoder->GetFile());
			}
			if (k + 1 < end) {
				__builtin_prefetch(changedFiles[k + 1].cache);
				ECPrefetchFileTexts(*changedFiles[k + 1].encoder->GetFile());
			}
			const ChangedFile& item = changedFiles[k];
			CKnownFile& file = *item.encoder->GetFile();
			CECDataTag& tag = madeFiles[k];
			tag = ECSharedFileTag(file, ECDL_INCREMENTAL, item.cache, ECT_SHAREDFILE, item.linkPlace);
			item.encoder->Encode(tag, file);
			// Taken after the tree, as for a download.
			item.encoder->SetSeen(ECSharedFileInputs(file, linkSource));
		}
	}, ownWork);
	size_t nextFile = 0;
	size_t nextDownload = 0;
	// The answer follows the order of the encoders, not the order in which the trees were
	// finished. For the kinds changed, seen, changed it takes madeFiles[0], a bare id, then
	// madeFiles[1]; this works because the first loop filled the lists in the same order.
	for (size_t i = 0; i < encoders.size(); ++i) {
		switch (kinds[i]) {
			case FILE_SEEN:
				// Made of what the connection saw: nothing but the id.
				reply->AddTag(CECDataTag(ECT_SHAREDFILE, encoders[i].first));
				break;
			case FILE_DOWNLOAD_SEEN:
				reply->AddTag(CECDataTag(ECT_DOWNLOAD, encoders[i].first));
				break;
			case FILE_CHANGED:
				reply->AddTag(std::move(madeFiles[nextFile++]));
				break;
			default:
				reply->AddTag(std::move(madeDownloads[nextDownload++]));
		}
	}
	// Only moved-from tags are left here; they are dropped now and not held until the next update.
	madeFiles.clear();
	madeDownloads.clear();

	// The client, server and friend containers are sent even when they are empty, so the end of
	// the answer has the same shape each time.
	CECDataTag clients(ECT_CLIENT, size_t(0), nullptr);
	if (serverNames) {
		const ECServerNames& names = *serverNames;
		// A second round, started after the first has ended, because the list of changed clients
		// is made by ownWork.
		ECWorkers::ForEach(changedClients.size(), ClientsPerPiece, [&names](size_t begin, size_t end) {
			for (size_t k = begin; k < end; ++k) {
				const ChangedClient& item = changedClients[k];
				madeClients[k] = ECClientTag(*item.client, ECDL_INCREMENTAL, item.cache, names, &item.inputs);
			}
		});
		clients.ReserveChildren(listed.size());
		size_t next = 0;
		for (const auto& entry : listed) {
			if (entry.second) {
				clients.AddTag(std::move(madeClients[next++]));
			} else {
				// Made of what the connection saw: nothing but the id.
				clients.AddTag(CECDataTag(ECT_CLIENT, entry.first));
			}
		}
		madeClients.clear();
	}
	reply->AddTag(std::move(clients));
	CECDataTag servers(ECT_SERVER, size_t(0), nullptr);
	if (g_app && g_app->serverList) {
		// There is no comparison with earlier inputs for servers: each gets a tag on each update,
		// made with its own cache. Friends are handled the same way.
		for (const CServer* server : g_app->serverList->CopyServers()) {
			// Files, clients, servers, friends and search results share one set of caches per
			// connection, so their ids must not overlap between these kinds.
			servers.AddTag(ECServerIncrementalTag(*server, socket.GetTagCache(server->id)));
		}
	}
	reply->AddTag(std::move(servers));
	CECDataTag friends(ECT_FRIEND, size_t(0), nullptr);
	if (g_app && g_app->friendList) {
		for (const CFriend* someFriend : g_app->friendList->GetFriends()) {
			friends.AddTag(ECFriendTag(*someFriend, &socket.GetTagCache(someFriend->GetECID())));
		}
	}
	reply->AddTag(std::move(friends));
	return reply;
}

Reply DownloadList(CECServerSocket& socket, const CECMessage& request)
{
	const uint8_t level = DetailLevel(request);
	// Incremental updates are served by FullUpdate alone; the same check stands in SharedList.
	if (level == ECDL_INCREMENTAL || !g_app || !g_app->downloadQueue) {
		return nullptr;
	}
	const std::set<uint32_t> filter = IdFilter(request, ECT_DOWNLOAD);
	// Has to come before the loop, which looks up an encoder for each file by its id.
	UpdateEncoders(socket);
	Reply reply(new CECMessage(ECOP_DOWNLOAD_QUEUE));
	const size_t count = g_app->downloadQueue->GetFileCount();
	for (size_t i = 0; i < count; ++i) {
		CPartFile* file = g_app->downloadQueue->GetFileByIndex(i);
		if (file && (filter.empty() || filter.count(file->GetECID()))) {
			CKnownFileEncoder* encoder = EncoderOf(socket, *file);
			// No tag cache is passed: the caches serve answers at the incremental level only.
			CECDataTag tag = ECDownloadTag(*file, level, nullptr);
			// At ECDL_CHANGES the encoder goes on from the state of the last answer; at the other
			// levels served here it is reset first, so that the arrays do not depend on earlier
			// answers.
			EncodeArrays(encoder, tag, *file, level != ECDL_CHANGES);
			reply->AddTag(std::move(tag));
		}
	}
	return reply;
}

Reply SharedList(CECServerSocket& socket, const CECMessage& request)
{
	const uint8_t level = DetailLevel(request);
	if (level == ECDL_INCREMENTAL || !g_app || !g_app->sharedFiles) {
		return nullptr;
	}
	const std::set<uint32_t> filter = IdFilter(request, ECT_SHAREDFILE);
	UpdateEncoders(socket);
	Reply reply(new CECMessage(ECOP_SHARED_FILES));
	// One copy of the list: its index lookup walks the map.
	std::vector<CKnownFile*> shared;
	g_app->sharedFiles->CopyFileList(shared);
	for (CKnownFile* file : shared) {
		if (file && (filter.empty() || filter.count(file->GetECID()))) {
			CKnownFileEncoder* encoder = EncoderOf(socket, *file);
			// A download that is shared appears here as well, with the tree of a shared file.
			CECDataTag tag = ECSharedFileTag(*file, level, nullptr);
			EncodeArrays(encoder, tag, *file, level != ECDL_CHANGES);
			reply->AddTag(std::move(tag));
		}
	}
	return reply;
}

Reply SetSharedPriority(const CECMessage& request)
{
	if (!g_app || !g_app->sharedFiles) {
		return nullptr;
	}
	// Every priority is checked first: a request is carried out whole or
	// refused whole.
	for (const CECDataTag& tag : request.GetChildren()) {
		const uint64_t priority = tag.GetFirstTagSafe().GetInt();
		// Compared at the full 64 bits: 256 cut to a byte would be 0 and could pass for a real
		// priority. The loop below may cut the value because it was checked here.
		if (priority != PR_AUTO && !IsUploadPriority(priority)) {
			return Failed(wxT("Invalid priority."));
		}
	}
	for (const CECDataTag& tag : request.GetChildren()) {
		CKnownFile* file = g_app->sharedFiles->GetFileByHash(HashOf(tag));
		// A hash that is not shared is passed over; the other files of the request are still done.
		if (!file) {
			continue;
		}
		const uint8_t priority = uint8_t(tag.GetFirstTagSafe().GetInt());
		if (priority == PR_AUTO) {
			file->SetAutoUpPriority(true);
			// Worked out at once, so that the file does not keep its old fixed priority until some
			// later recalculation.
			file->RecalcAutoUploadPriority();
		} else {
			// Automatic mode goes off before the value is set, since a fixed priority and an
			// automatic one exclude each other.
			file->SetAutoUpPriority(false);
			file->SetUpPriority(priority);
			// IsDownload is what allows the cast, and only a part file has a met file to save.
			if (file->IsDownload()) {
				static_cast<CPartFile*>(file)->SaveMetFile();
			}
		}
	}
	return Ok();
}

Reply DownloadCommand(const CECMessage& request)
{
	const uint8_t opcode = request.GetOpCode();
	if (!g_app || !g_app->downloadQueue) {
		return nullptr;
	}
	Reply reply;
	// One opcode is applied to each file named in the request. A return inside the loop ends it
	// there, and the files before that one keep what was done to them.
	for (const CECDataTag& tag : request.GetChildren()) {
		const CMD4Digest hash = HashOf(tag);
		CPartFile* file = g_app->downloadQueue->GetFileByHash(hash);
		if (!file) {
			const wxString hex = hash.Encode().Upper();
			AddLogLineN(wxString::Format(wxT("Remote PartFile command failed: FileHash not found: %s"), hex));
			return Failed(wxString::Format(wxT("FileHash not found: %s"), hex));
		}
		// Read for each opcode, but used only where a priority or a category is set.
		const uint64_t value = tag.GetFirstTagSafe().GetInt();
		switch (opcode) {
		case ECOP_PARTFILE_A4AF_TO_THIS:
			if (file->GetStatus(false) <= 1) {
				// Moving a client takes it out of this list.
				const std::list<CClientRef> a4af = file->GetA4AFList();
				for (const CClientRef& client : a4af) {
					if (client) {
						client->MoveToOtherRequestedFile(false, false, false, file);
					}
				}
			}
			break;
		case ECOP_PARTFILE_A4AF_AUTO:
			// A toggle: sending the command twice restores the old setting.
			file->SetA4AFAuto(!file->IsA4AFAuto());
			break;
		case ECOP_PARTFILE_A4AF_TO_OTHERS:
			if (file->GetStatus(false) <= 1) {
				// A copy again, because moving a client away changes the source list being walked.
				// The target passed below is null, where the case above passes this file: no
				// particular file is asked for.
				const std::set<CClientRef> sources = file->GetSourceList();
				for (const CClientRef& client : sources) {
					if (client) {
						client->MoveToOtherRequestedFile(false, false, false, nullptr);
					}
				}
			}
			break;
		case ECOP_PARTFILE_PAUSE:
			file->Pause();
			break;
		case ECOP_PARTFILE_RESUME:
			file->Resume();
			file->SaveMetFile();
			break;
		case ECOP_PARTFILE_STOP:
			file->Stop();
			break;
		case ECOP_PARTFILE_SET_PRIO:
			// The value is tested before it is cut to a byte: it must be PR_DL_AUTO or at most
			// PR_DL_HIGH, and anything else ends the request.
			if (value == PR_DL_AUTO) {
				file->SetAutoDownPriority(true);
			} else if (value <= PR_DL_HIGH) {
				file->SetAutoDownPriority(false);
				file->SetDownloadPriority(uint8_t(value));
			} else {
				return Failed(wxT("Invalid priority."));
			}
			break;
		case ECOP_PARTFILE_DELETE:
			// Has to happen before the delete, while the file still exists to be passed along.
			if (CPreferenceStore::StartNextFile && !file->IsPaused()) {
				g_app->downloadQueue->StartNextFile(file);
			}
			// Once the delete has succeeded the pointer is not used again; the loop goes on with
			// the next tag.
			if (!file->Delete()) {
				return Failed(wxT("Unable to delete file."));
			}
			break;
		case ECOP_PARTFILE_SET_CAT:
			// Categories are counted from 0: with three of them, 2 is the last index accepted and
			// 3 is refused.
			if (!g_app->preferences || value >= g_app->preferences->GetCatCount()) {
				return Failed(wxT("Invalid category."));
			}
			file->SetCategory(uint8_t(value));
			file->SaveMetFile();
			break;
		// The reserved opcodes that ProcessRequest2 sends here end in this case. The failure is
		// noted and the loop goes on, so a hash that is not found later can still replace it.
		default:
			reply = Failed(wxT("OOPS! OpCode processing error!"));
			break;
		}
	}
	// No failure was noted, which is also the outcome for a request without tags: the answer is
	// OK.
	return reply ? std::move(reply) : Ok();
}

Reply RenameFile(const CECMessage& request)
{
	if (!g_app || !g_app->sharedFiles) {
		return nullptr;
	}
	const CMD4Digest hash = HashOf(request.GetTagByNameSafe(ECT_SHAREDFILE));
	// The download queue is asked first, so a download is preferred to a known file with the same
	// hash.
	CKnownFile* file = g_app->downloadQueue ? g_app->downloadQueue->GetFileByHash(hash) : nullptr;
	if (!file && g_app->knownFiles) {
		file = g_app->knownFiles->FindByHash(hash);
	}
	if (!file) {
		return Failed(wxT("File not found."));
	}
	const wxString name = request.GetTagByNameSafe(ECT_FILE_NAME).GetStringData();
	if (name.IsEmpty()) {
		return Failed(wxT("Invalid file name."));
	}
	// The shared-file list takes nothing but a single file name: no folder
	// part, no "." or "..".
	if (!g_app->sharedFiles->RenameFile(file, CFilePath(name))) {
		return Failed(wxT("Unable to rename file."));
	}
	return Ok();
}

Reply SetComment(const CECMessage& request)
{
	if (!g_app || !g_app->sharedFiles) {
		return nullptr;
	}
	CKnownFile* file = g_app->sharedFiles->GetFileByHash(HashOf(request.GetTagByNameSafe(ECT_SHAREDFILE)));
	if (!file) {
		return Failed(wxT("File not found."));
	}
	const uint64_t rating = request.GetTagByNameSafe(ECT_SHARED_RATING).GetInt();
	// Ratings run from 0 to 5, and the full number is checked before it is cut to a byte below.
	if (rating > 5) {
		return Failed(wxT("Invalid rating."));
	}
	// The core stores it itself: a remote front-end gets the real result
	// with or without a main window.
	file->SetCommentAndRating(request.GetTagByNameSafe(ECT_SHARED_COMMENT).GetStringData(), uint8_t(rating));
	return Ok();
}

Reply DeleteCategory(const CECMessage& request)
{
	if (request.GetChildCount() != 1 || !g_app || !g_app->preferences || !g_app->downloadQueue) {
		return Failed(wxT("Invalid category."));
	}
	const uint64_t index = request.GetFirstTagSafe().GetFirstTagSafe().GetInt();
	// Category 0 cannot be removed, so with three categories only 1 and 2 are accepted.
	if (index == 0 || index >= g_app->preferences->GetCatCount()) {
		return Failed(wxT("Invalid category."));
	}
	// The queue is told first, while the index still names the category that is about to go.
	g_app->downloadQueue->OnCategoryRemoved(uint8_t(index));
	g_app->preferences->RemoveCategory(size_t(index));
	g_app->preferences->Save();
	// The GUI drops the category's tab.
	VeskNotify::DeleteCategory(unsigned(index));
	return Ok();
}

// A category tree: folder, title, comment, colour and priority. The path of
// the tree is replaced by the folder the category has when its own was
// refused.
Reply CategoryCommand(const CECMessage& request, bool create)
{
	// Exactly one category per request: with more than one tag, nothing is changed.
	if (request.GetChildCount() != 1 || !g_app || !g_app->preferences) {
		return Failed(wxT("Invalid category."));
	}
	const CECDataTag& tree = request.GetFirstTagSafe();
	const wxString path = tree.GetTagByNameSafe(ECT_CATEGORY_PATH).GetStringData();
	const wxString title = tree.GetTagByNameSafe(ECT_CATEGORY_TITLE).GetStringData();
	const wxString comment = tree.GetTagByNameSafe(ECT_CATEGORY_COMMENT).GetStringData();
	const uint32_t colour = uint32_t(tree.GetTagByNameSafe(ECT_CATEGORY_COLOUR).GetInt());
	const uint8_t priority = uint8_t(tree.GetTagByNameSafe(ECT_CATEGORY_PRIO).GetInt());
	size_t index = 0;
	bool usable = false;
	if (create) {
		DownloadCategory* category = nullptr;
		usable = g_app->preferences->CreateCategory(category, title, CFilePath(path), comment, colour, priority);
		// A new category is the last one, so with three before, the count is now 4 and the index
		// 3.
		index = g_app->preferences->GetCatCount() - 1;
	} else {
		index = size_t(tree.GetInt());
		if (index >= g_app->preferences->GetCatCount()) {
			return Failed(wxT("Invalid category."));
		}
		usable = g_app->preferences->UpdateCategory(index, CFilePath(path), title, comment, colour, priority);
	}
	// A false usable means that the folder was refused, not that the category is missing: it
	// exists with another folder, so it is saved and shown in the GUI before the failure is
	// reported.
	g_app->preferences->SaveCategories();
	// The GUI follows: a tab for the new category, a new title for a
	// changed one.
	if (create) {
		VeskNotify::AddCategoryTab();
	} else {
		VeskNotify::UpdateCategory(unsigned(index));
	}
	if (usable) {
		return Ok();
	}
	// The failure carries the index and the folder now in force, so that the front-end can correct
	// its own entry.
	Reply reply(new CECMessage(ECOP_FAILED));
	reply->AddTag(CECDataTag(ECT_CATEGORY, uint32_t(index)));
	const DownloadCategory* category = g_app->preferences->GetCategory(index);
	reply->AddTag(CECDataTag(ECT_CATEGORY_PATH, category ? category->incoming.GetFileSystemName() : wxString()));
	return reply;
}

Reply SwapSource(const CECMessage& request)
{
	if (!g_app || !g_app->clientList || !g_app->downloadQueue) {
		return nullptr;
	}
	// The shared folders are not rescanned for this: moving a source
	// touches no shared file.
	CPeerClient* client = g_app->clientList->FindByECID(uint32_t(request.GetTagByNameSafe(ECT_CLIENT).GetInt()));
	CPartFile* file = g_app->downloadQueue->GetFileByHash(HashOf(request.GetTagByNameSafe(ECT_DOWNLOAD)));
	if (!client || !file) {
		// The client is looked at first: when both are unknown, the answer names the client.
		return Failed(client ? wxT("File not found.") : wxT("Client not found."));
	}
	if (!client->MoveToOtherRequestedFile(false, false, false, file)) {
		return Failed(wxT("Unable to swap the source."));
	}
	return Ok();
}

Reply ClearCompleted(const CECMessage& request)
{
	if (!g_app || !g_app->downloadQueue) {
		return nullptr;
	}
	std::vector<uint32_t> ids;
	for (const CECDataTag& tag : request.GetChildren()) {
		if (tag.GetName() == ECT_ITEM_ID) {
			ids.push_back(uint32_t(tag.GetInt()));
		}
	}
	// The ids are handed over in one call, after tags of other names have been passed over. An
	// empty list is handed over too, not refused here.
	g_app->downloadQueue->RemoveCompletedEntries(ids);
	return Ok();
}

Reply SetPrefs(const CECMessage& request)
{
	if (!g_app || !g_app->preferences) {
		return nullptr;
	}
	// Remembered before the packet is applied, because the filter is reloaded only if its level
	// really changed.
	const uint8_t filterLevel = CPreferenceStore::FilterLevel;
	ECApplyPrefsPacket(request);
	// When saving fails, the new values are already in force in memory, but the steps below that
	// act on them are left out.
	if (!g_app->preferences->Save()) {
		return Failed(wxT("Unable to save the preferences."));
	}
	if (CPreferenceStore::FilterLevel != filterLevel && g_app->ipFilter) {
		g_app->ipFilter->Reload();
	}
	// The clients and servers already known are checked after the reload has been asked for, and
	// on each change of preferences, not only when the filter level changed.
	if (CPreferenceStore::IpFilterClients && g_app->clientList) {
		g_app->clientList->FilterClientsByIP();
	}
	if (CPreferenceStore::IpFilterServers && g_app->serverList) {
		g_app->serverList->FilterServers();
	}
	// Switching a network off takes effect at once. Switching one on does not connect here; that
	// takes a request of its own.
	if (!CPreferenceStore::ConnectToED2K && g_app->IsServerConnected()) {
		g_app->DisconnectServer();
	}
	if (!CPreferenceStore::ConnectToKad && CKademlia::IsConnected()) {
		g_app->StopKadNetwork();
	}
	return Ok();
}

Reply LastLogLine()
{
	wxString text = LogText(false);
	// Without this, a text ending in a newline would give an empty last line: "a\nb\n" becomes
	// "a\nb" and then "b". For a log of a single line AfterLast finds no newline and returns the
	// whole text.
	if (text.EndsWith(wxT("\n"))) {
		text.RemoveLast();
	}
	return WithText(ECOP_LOG, text.AfterLast(wxT('\n')));
}


// ---- statistics

Reply Stats(CECServerSocket& socket, const CECMessage& request)
{
	const uint8_t level = DetailLevel(request);
	// The log reader is taken from the socket, so it is kept per connection and not per request.
	Reply reply = ECStatsPacket(level, socket.GetLogReader());
	ECAppendConnectionState(*reply, level);
	return reply;
}

Reply Graphs(const CECMessage& request)
{
	const uint8_t level = DetailLevel(request);
	if (level == ECDL_BRIEF || level == ECDL_CHANGES || level == ECDL_INCREMENTAL) {
		return Failed(wxT("Your client is not configured for this detail level."));
	}
	if (level > ECDL_INCREMENTAL) {
		return Failed(wxString());
	}
	if (!g_app || !g_app->statistics) {
		return Failed(wxT("No points for graph."));
	}
	double lastTime = request.GetTagByNameSafe(ECT_GRAPH_LAST_TIME).GetDoubleData();
	// Written as a negation so that NaN, for which each comparison is false, becomes 0 like a
	// negative time.
	if (!(lastTime >= 0)) {
		lastTime = 0;
	}
	// Both numbers are cut to their low 16 bits: 65537 counts as 1, and a step of 65536 counts as
	// 0.
	const unsigned count = unsigned(request.GetTagByNameSafe(ECT_GRAPH_COUNT).GetInt() & 0xFFFF);
	const unsigned step = unsigned(request.GetTagByNameSafe(ECT_GRAPH_STEP).GetInt() & 0xFFFF);
	std::vector<uint8_t> records;
	// A step of 0 never reaches the statistics; it gives no records and so the same answer as an
	// empty history.
	const unsigned made = step == 0 ? 0 : g_app->statistics->ExportHistoryForEC(count, lastTime, step, records);
	if (made == 0 || records.empty()) {
		return Failed(wxT("No points for graph."));
	}
	Reply reply(new CECMessage(ECOP_GRAPHS));
	reply->AddTag(CECDataTag(ECT_GRAPH_DATA, records.size(), records.data()));
	reply->AddTag(CECDataTag(ECT_GRAPH_LAST_TIME, lastTime));
	return reply;
}

CECDataTag StatTreeTag(const CStatECTag& node)
{
	CECDataTag tag;
	// A node of none of the three value kinds gets a tag without data, which just holds its
	// children.
	switch (node.kind) {
	case CStatECTag::kInteger: tag = CECDataTag(node.name, node.integer); break;
	case CStatECTag::kReal: tag = CECDataTag(node.name, node.real); break;
	case CStatECTag::kText: tag = CECDataTag(node.name, node.text); break;
	default: tag = CECDataTag(node.name, size_t(0), nullptr); break;
	}
	// The children come after the switch, because the assignment there replaces the whole tag.
	// Each child is built with its own children first, so the tags nest as the nodes do.
	for (const CStatECTag& child : node.children) {
		tag.AddTag(StatTreeTag(child));
	}
	return tag;
}

Reply StatTree(const CECMessage& request)
{
	Reply reply(new CECMessage(ECOP_STATTREE));
	if (g_app && g_app->statistics && CStatisticsCore::StatNodes.Root) {
		// The values are brought up to date before CreateECTag copies them into the answer.
		g_app->statistics->RefreshTreeValues();
		// Only the low byte counts: a limit of 256 becomes 0.
		const uint8_t limit = uint8_t(request.GetTagByNameSafe(ECT_STATTREE_LIMIT).GetInt() & 0xFF);
		if (std::unique_ptr<CStatECTag> root = CStatisticsCore::StatNodes.Root->CreateECTag(limit)) {
			reply->AddTag(StatTreeTag(*root));
		}
	}
	if (DetailLevel(request) == ECDL_WEB) {
		reply->AddTag(CECDataTag(ECT_SERVER_VERSION, "2.3.2"));
		reply->AddTag(CECDataTag(ECT_PREFS_NICK, CPreferenceStore::Nick));
	}
	return reply;
}

// ---- uploads

Reply UploadList(CECServerSocket& socket, const CECMessage& request)
{
	if (!g_app || !g_app->uploadQueue) {
		return nullptr;
	}
	const uint8_t level = DetailLevel(request);
	const std::set<uint32_t> filter = IdFilter(request, ECT_CLIENT);
	const ECServerNames servers;
	Reply reply(new CECMessage(ECOP_UPLOAD_QUEUE));
	for (const CClientRef& ref : g_app->uploadQueue->GetUploadingList()) {
		const CPeerClient* client = ref.Get();
		if (client && (filter.empty() || filter.count(client->GetECID()))) {
			// The cache is fetched by client id only at the incremental level; at the other levels
			// the null pointer is passed on to ECClientTag.
			CECTagCache* cache = level == ECDL_INCREMENTAL ? &socket.GetTagCache(client->GetECID()) : nullptr;
			if (cache) {
				// The cache now holds what this answer carries.
				socket.GetClientRecords().Forget(client->GetECID());
			}
			reply->AddTag(ECClientTag(*client, level, cache, servers));
		}
	}
	return reply;
}

// ---- searches

// The remote front-ends' search: its results are kept under this id.
uint32_t s_remoteSearchId = 0xFFFFFFFF;

Reply SearchStart(const CECMessage& request)
{
	if (!g_app || !g_app->searchList) {
		return nullptr;
	}
	const CECDataTag& search = request.GetFirstTagSafe();
	const uint64_t type = search.GetInt();
	if (type == 3) {
		return Failed(wxT("WebSearch from remote interface makes no sense."));
	}
	// Only 0, 1 and 2 get past this point, so the cast to SearchType below is given no other
	// number.
	if (type > 2) {
		return Failed(wxString());
	}
	SearchCriteria criteria;
	criteria.query = search.GetTagByNameSafe(ECT_SEARCH_TEXT).GetStringData();
	criteria.fileType = search.GetTagByNameSafe(ECT_SEARCH_FILE_TYPE).GetStringData();
	criteria.fileExtension = search.GetTagByNameSafe(ECT_SEARCH_EXTENSION).GetStringData();
	criteria.sizeMin = search.GetTagByNameSafe(ECT_SEARCH_MIN_SIZE).GetInt();
	criteria.sizeMax = search.GetTagByNameSafe(ECT_SEARCH_MAX_SIZE).GetInt();
	criteria.sourcesMin = uint32_t(search.GetTagByNameSafe(ECT_SEARCH_AVAILABILITY).GetInt());
	// The results of the last remote search go before the new one starts. The id is shared by all
	// connections, so a search by one front-end replaces that of another.
	g_app->searchList->DeleteSearchResults(s_remoteSearchId);
	uint32_t id = 0xFFFFFFFF;
	const wxString error = g_app->searchList->StartSearch(id, SearchType(type), criteria);
	// Stored even when the start failed, so that later requests do not ask for the set that was
	// just deleted.
	s_remoteSearchId = id;
	if (!error.empty()) {
		return Failed(error);
	}
	return WithText(ECOP_STRINGS, wxT("Search in progress. Refetch results in a moment!"));
}

Reply SearchResults(CECServerSocket& socket, const CECMessage& request)
{
	if (!g_app || !g_app->searchList) {
		return nullptr;
	}
	const uint8_t level = DetailLevel(request);
	Reply reply(new CECMessage(ECOP_SEARCH_RESULTS));
	const std::vector<CSearchFile*> results = g_app->searchList->GetSearchResults(s_remoteSearchId);
	// At this level each result is followed by its children as tags side by side, and an id filter
	// is not looked at. The other levels send the top results alone and do apply the filter.
	if (level == ECDL_INCREMENTAL) {
		for (const CSearchFile* result : results) {
			reply->AddTag(ECSearchResultTag(*result, level, &socket.GetTagCache(result->GetECID())));
			for (const auto& child : result->GetChildren()) {
				reply->AddTag(ECSearchResultTag(*child, level, &socket.GetTagCache(child->GetECID())));
			}
		}
		return reply;
	}
	const std::set<uint32_t> filter = IdFilter(request, ECT_SEARCHFILE);
	for (const CSearchFile* result : results) {
		if (filter.empty() || filter.count(result->GetECID())) {
			reply->AddTag(ECSearchResultTag(*result, level, nullptr));
		}
	}
	return reply;
}

Reply DownloadResults(const CECMessage& request)
{
	if (!g_app || !g_app->searchList || !g_app->preferences) {
		return nullptr;
	}
	const std::vector<CSearchFile*> results = g_app->searchList->GetSearchResults(s_remoteSearchId);
	// Every result and category is checked first: nothing starts when one
	// of them is wrong.
	for (const CECDataTag& tag : request.GetChildren()) {
		const CMD4Digest hash = HashOf(tag);
		bool found = false;
		for (const CSearchFile* result : results) {
			found = found || result->GetFileHash() == hash;
		}
		if (!found) {
			return Failed(wxString::Format(wxT("Search result not found: %s"), hash.Encode().Upper()));
		}
		// Like the search for the hash, this is done for every tag before the first download
		// starts, so the second loop works on checked values.
		if (tag.GetFirstTagSafe().GetInt() >= g_app->preferences->GetCatCount()) {
			return Failed(wxT("Invalid category."));
		}
	}
	for (const CECDataTag& tag : request.GetChildren()) {
		g_app->searchList->DownloadResultByHash(HashOf(tag), uint8_t(tag.GetFirstTagSafe().GetInt()));
	}
	// The answer is an ECOP_STRINGS message without any string, not ECOP_OK.
	return Reply(new CECMessage(ECOP_STRINGS));
}

// ---- servers

CServer* ServerByCode(uint32_t code)
{
	if (!g_app || !g_app->serverList) {
		return nullptr;
	}
	// The copied list holds pointers to the servers of the real list, so the result can be given
	// to the list's own methods. The first server with the code is taken.
	for (CServer* server : g_app->serverList->CopyServers()) {
		if (ECServerDestCode(*server) == code) {
			return server;
		}
	}
	return nullptr;
}

CServer* ServerById(uint32_t id)
{
	if (!g_app || !g_app->serverList) {
		return nullptr;
	}
	// ServerSetFlags names a server by this id, while ServerCommand uses the code that
	// ServerByCode compares.
	for (CServer* server : g_app->serverList->CopyServers()) {
		if (server->id == id) {
			return server;
		}
	}
	return nullptr;
}

Reply ServerList(const CECMessage& request)
{
	Reply reply(new CECMessage(ECOP_SERVER_LIST));
	// With eD2k switched off the answer is an empty list, not a failure.
	if (CPreferenceStore::ConnectToED2K && g_app && g_app->serverList) {
		const uint8_t level = DetailLevel(request);
		for (const CServer* server : g_app->serverList->CopyServers()) {
			reply->AddTag(ECServerTag(*server, level));
		}
	}
	return reply;
}

Reply ServerCommand(const CECMessage& request)
{
	if (!g_app || !g_app->serverList) {
		return nullptr;
	}
	const uint8_t opcode = request.GetOpCode();
	CServer* server = nullptr;
	// No tag leaves server null, which connect reads as "any server" and remove refuses. A tag
	// that matches no server fails for each of the opcodes, disconnect included.
	if (const CECDataTag* tag = request.GetTagByName(ECT_SERVER)) {
		server = ServerByCode(uint32_t(tag->GetInt()));
		if (!server) {
			uint8_t bytes[6] = {0, 0, 0, 0, 0, 0};
			// Only for the text of the failure: four address bytes, then the port with its high
			// byte first, so 0x12 0x35 reads as 4661. A tag of another type is shown as zeros.
			if (tag->GetType() == EC_TAGTYPE_IPV4 && tag->GetDataLength() >= 6) {
				std::copy(tag->GetData(), tag->GetData() + 6, bytes);
			}
			return Failed(wxString::Format(wxT("server not found: [%u.%u.%u.%u:%u]"), bytes[0], bytes[1], bytes[2],
				bytes[3], unsigned(bytes[4]) << 8 | bytes[5]));
		}
	}
	switch (opcode) {
	case ECOP_SERVER_DISCONNECT:
		if (!g_app->IsServerConnected()) {
			return Failed(wxT("Not connected to a server."));
		}
		g_app->DisconnectServer();
		return Ok();
	case ECOP_SERVER_CONNECT:
		if (!CPreferenceStore::ConnectToED2K) {
			return Failed(wxT("eD2k is disabled in preferences."));
		}
		if (!g_app->serverConnection) {
			return Failed(wxT("The I2P network is not ready."));
		}
		if (server) {
			g_app->serverConnection->ConnectToServer(server, false, false);
		} else {
			g_app->serverConnection->ConnectToAnyServer(true);
		}
		return Ok();
	// Of the opcodes that ProcessRequest2 sends here, only the removal is left for this case.
	default: {
		if (!server) {
			return Failed(wxT("need to define server to be removed"));
		}
		// The list refuses the server of the current connection with a
		// prompt; a remote front-end gets the refusal as its answer.
		const CServer* current = g_app->serverConnection ? g_app->serverConnection->GetCurrentServer() : nullptr;
		// Compared by id and not by pointer, which also holds if the connection has a copy of the
		// server.
		if (current && current->id == server->id) {
			return Failed(wxT("You are connected to the server you are trying to delete. please disconnect first."));
		}
		// A static server leaves staticservers.dat too, or it would come
		// back at the next start.
		if (server->isStatic) {
			// Has to come before the removal, after which the pointer is no longer used.
			g_app->serverList->SetStaticServer(server, false);
		}
		g_app->serverList->RemoveServer(server);
		return Ok();
	}
	}
}

Reply ServerAdd(const CECMessage& request)
{
	if (!g_app || !g_app->serverList) {
		return nullptr;
	}
	const wxString address = request.GetTagByNameSafe(ECT_SERVER_ADDRESS).GetStringData().Strip(wxString::both);
	if (address.empty()) {
		return Failed(wxT("Server not added"));
	}
	CI2PAddress destination;
	try {
		destination = CI2PAddress::FromString(address);
	} catch (const CInvalidPacket&) {
		// A destination text with a certificate.
		return Failed(wxT("Server not added"));
	}
	// Owned here until the list has accepted it, so a refused server is deleted on return.
	std::unique_ptr<CServer> server(new CServer(destination));
	const wxString name = request.GetTagByNameSafe(ECT_SERVER_NAME).GetStringData();
	server->name = name.empty() ? server->tcpDestination.GetShortHexText() : name;
	if (!g_app->AddServerToList(server.get(), true)) {
		return Failed(wxT("Server not added"));
	}
	// The list owns the server from here on; giving up the pointer keeps it from being deleted at
	// the end of this function.
	server.release();
	return Ok();
}

Reply ServerSetFlags(const CECMessage& request)
{
	if (!g_app || !g_app->serverList) {
		return nullptr;
	}
	CServer* server = ServerById(uint32_t(request.GetTagByNameSafe(ECT_SERVER).GetInt()));
	if (!server) {
		return Failed(wxT("Server not found."));
	}
	const CECDataTag* priority = request.GetTagByName(ECT_SERVER_PRIO);
	// Checked before anything is changed, so a bad priority leaves the static flag untouched too.
	// A flag whose tag is absent keeps its value.
	if (priority && priority->GetInt() > SRV_PR_LOW) {
		return Failed(wxT("Invalid priority."));
	}
	// The priority first: a static server's line in staticservers.dat
	// carries it, and the file is written again when either changes.
	if (priority) {
		g_app->serverList->SetServerPriority(server, uint32_t(priority->GetInt()));
	}
	if (const CECDataTag* isStatic = request.GetTagByName(ECT_SERVER_STATIC)) {
		g_app->serverList->SetStaticServer(server, isStatic->GetInt() != 0);
	}
	return Ok();
}

// A URL the HTTP fetch can take: anything else would only fail on the
// fetch's thread, after the request was answered as done.
bool FetchableURL(const wxString& url)
{
	HTTPTarget target;
	return ParseHTTPURL(url, target);
}

wxString NotFetchableText(const wxString& url)
{
	return wxString::Format(wxT("Only http:// addresses can be downloaded, not '%s'"), url);
}

Reply ServersFromUrl(const CECMessage& request)
{
	if (!g_app || !g_app->serverList) {
		return nullptr;
	}
	const wxString url = request.GetFirstTagSafe().GetStringData();
	if (url.empty()) {
		return Failed(wxT("Invalid URL."));
	}
	if (!FetchableURL(url)) {
		return Failed(NotFetchableText(url));
	}
	// Stored before the download is tried, so it remains the setting even when that fails.
	CPreferenceStore::Ed2kServersUrl = url;
	if (!g_app->serverList->DownloadServerMet(url)) {
		return Failed(wxT("Unable to download the server list."));
	}
	return Ok();
}

// ---- networks

Reply KadStart()
{
	if (!CPreferenceStore::ConnectToKad) {
		return Failed(wxT("Kad is disabled in preferences."));
	}
	// When Kad is running already nothing is done, and the answer is still OK.
	if (!CKademlia::IsRunning() && g_app) {
		g_app->StartKadNetwork();
		g_app->RefreshConnectionState();
	}
	return Ok();
}

Reply KadStop()
{
	if (g_app) {
		g_app->StopKadNetwork();
		g_app->RefreshConnectionState();
	}
	return Ok();
}

Reply KadBootstrap(const CECMessage& request)
{
	if (!CPreferenceStore::ConnectToKad) {
		return Failed(wxT("Kad is disabled in preferences."));
	}
	const CI2PAddress destination = request.GetTagByNameSafe(ECT_BOOTSTRAP_DEST).GetI2PDest();
	if (!destination.IsValid()) {
		return Failed(wxT("Invalid destination."));
	}
	if (!g_app || !g_app->networkReady) {
		return Failed(wxT("The I2P network is not ready."));
	}
	g_app->BootstrapKadFrom(destination);
	g_app->RefreshConnectionState();
	return Ok();
}

Reply Connect()
{
	Reply reply;
	// The two networks are handled one after the other, and each enabled one adds one line to a
	// common reply. The reply stays null only when neither was tried, which is the failure further
	// down.
	if (CPreferenceStore::ConnectToED2K && g_app) {
		reply.reset(new CECMessage(ECOP_STRINGS));
		if (g_app->IsServerConnected()) {
			reply->AddTag(CECDataTag(ECT_STRING, wxT("Already connected to eD2k.")));
		} else if (g_app->serverConnection) {
			g_app->serverConnection->ConnectToAnyServer(true);
			reply->AddTag(CECDataTag(ECT_STRING, wxT("Connecting to eD2k...")));
		} else {
			reply->AddTag(CECDataTag(ECT_STRING, wxT("eD2k waits for the I2P network.")));
		}
	}
	if (CPreferenceStore::ConnectToKad && g_app) {
		if (!reply) {
			reply.reset(new CECMessage(ECOP_STRINGS));
		}
		// Asks for connected, not for running as KadStart does: StartKadNetwork is therefore also
		// called while Kad runs without a connection.
		if (CKademlia::IsConnected()) {
			reply->AddTag(CECDataTag(ECT_STRING, wxT("Already connected to Kad.")));
		} else {
			g_app->StartKadNetwork();
			reply->AddTag(CECDataTag(ECT_STRING, wxT("Connecting to Kad...")));
		}
	}
	if (!reply) {
		return Failed(wxT("All networks are disabled."));
	}
	g_app->RefreshConnectionState();
	return reply;
}

Reply Disconnect()
{
	// With nothing to disconnect the answer is a plain OK; otherwise it has one line for each
	// network that was left.
	if (!g_app || !g_app->IsNetworkConnected()) {
		return Ok();
	}
	Reply reply(new CECMessage(ECOP_STRINGS));
	if (g_app->IsServerConnected()) {
		g_app->DisconnectServer();
		reply->AddTag(CECDataTag(ECT_STRING, wxT("Disconnected from eD2k.")));
	}
	if (CKademlia::IsConnected()) {
		g_app->StopKadNetwork();
		reply->AddTag(CECDataTag(ECT_STRING, wxT("Disconnected from Kad.")));
	}
	g_app->RefreshConnectionState();
	return reply;
}

Reply UrlCommand(const CECMessage& request)
{
	if (!g_app) {
		return nullptr;
	}
	wxString url = request.GetFirstTagSafe().GetStringData();
	switch (request.GetOpCode()) {
	case ECOP_KAD_NODES_FROM_URL:
		if (url.empty()) {
			return Failed(wxT("Invalid URL."));
		}
		if (!FetchableURL(url)) {
			return Failed(NotFetchableText(url));
		}
		CPreferenceStore::KadNodesUrl = url;
		g_app->UpdateNodesFromURL(url);
		return Ok();
	// The IP filter, the only other opcode sent here. An empty URL stands for the one in the
	// preferences, and a given URL is not stored there, unlike the one for the Kad nodes.
	default:
		if (!g_app->ipFilter) {
			return nullptr;
		}
		if (url.empty()) {
			url = CPreferenceStore::IPFilterURL;
		}
		if (url.empty()) {
			return Failed(wxT("Invalid URL."));
		}
		if (!FetchableURL(url)) {
			return Failed(NotFetchableText(url));
		}
		g_app->ipFilter->UpdateFromURL(url);
		return Ok();
	}
}

Reply KadContacts(const CECMessage& request)
{
	const CECDataTag* asked = request.GetTagByName(ECT_KAD_CONTACTS_REQ);
	if (!asked || !g_app) {
		return nullptr;
	}
	Reply reply(new CECMessage(ECOP_KAD_CONTACTS));
	// The request's own tag is sent back ahead of the text.
	reply->AddTag(*asked);
	reply->AddTag(CECDataTag(ECT_STRING, g_app->GetKadContactsText()));
	return reply;
}

// ---- friends

bool IsIntTag(const CECDataTag* tag)
{
	// Relies on the type codes of the integers from 8 to 64 bits forming one unbroken range. A
	// null tag counts as no integer.
	return tag && tag->GetType() >= EC_TAGTYPE_UINT8 && tag->GetType() <= EC_TAGTYPE_UINT64;
}

// The friend named by the command's ECT_FRIEND child, or null.
CFriend* FriendNamedIn(const CECDataTag& command)
{
	const CECDataTag* id = command.GetTagByName(ECT_FRIEND);
	// Without the upper limit the cut to 32 bits could name another friend: 4294967297 would
	// become 1.
	if (!IsIntTag(id) || id->GetInt() > UINT32_MAX) {
		return nullptr;
	}
	// The friend list is not checked here: FriendCommand, which calls this, has done so.
	return g_app->friendList->FindByECID(uint32_t(id->GetInt()));
}

Reply FriendAdd(const CECDataTag& command)
{
	// A friend is given either by the id of a client or by hash, destination and name. If the
	// client tag is there the others are not looked at, even when no such client is found.
	if (const CECDataTag* clientId = command.GetTagByName(ECT_CLIENT)) {
		CPeerClient* client = nullptr;
		if (IsIntTag(clientId) && clientId->GetInt() <= UINT32_MAX && g_app->clientList) {
			client = g_app->clientList->FindByECID(uint32_t(clientId->GetInt()));
		}
		if (!client) {
			return nullptr;
		}
		// A client that has a record already stays its friend.
		g_app->friendList->AddFriendFromClient(CClientRef(client));
		return Ok();
	}
	const CECDataTag* hash = command.GetTagByName(ECT_FRIEND_HASH);
	const CECDataTag* destination = command.GetTagByName(ECT_FRIEND_DEST);
	const CECDataTag* name = command.GetTagByName(ECT_FRIEND_NAME);
	if (!hash || !destination || !name) {
		return nullptr;
	}
	// The length must be exactly 16 because the digest below is read straight from the tag's
	// bytes.
	if (hash->GetType() != EC_TAGTYPE_HASH16 || hash->GetDataLength() != 16 || name->GetType() != EC_TAGTYPE_STRING) {
		return Failed(wxT("Friend not added: invalid user hash or name."));
	}
	// Wrong type, wrong length or a destination with a certificate: no
	// destination.
	const CI2PAddress address = destination->GetI2PDest();
	if (destination->GetDataLength() != CI2PAddress::RAW_SIZE || !address.IsValid()) {
		return Failed(wxT("Friend not added: invalid destination."));
	}
	g_app->friendList->AddFriend(CMD4Digest(hash->GetData()), address, name->GetStringData());
	return Ok();
}

Reply FriendCommand(const CECMessage& request)
{
	if (!g_app || !g_app->friendList) {
		return nullptr;
	}
	Reply reply;
	// One command per request: the first kind found in this order is carried out, and the others
	// are not looked at.
	if (const CECDataTag* add = request.GetTagByName(ECT_FRIEND_ADD)) {
		reply = FriendAdd(*add);
	} else if (const CECDataTag* remove = request.GetTagByName(ECT_FRIEND_REMOVE)) {
		if (CFriend* someFriend = FriendNamedIn(*remove)) {
			g_app->friendList->RemoveFriend(someFriend);
			reply = Ok();
		}
	} else if (const CECDataTag* slot = request.GetTagByName(ECT_FRIEND_SLOT)) {
		// The slot tag does two jobs: its value says whether to give or take the slot, and its
		// ECT_FRIEND child names the friend.
		CFriend* someFriend = FriendNamedIn(*slot);
		if (someFriend && IsIntTag(slot)) {
			const bool give = slot->GetInt() != 0;
			// The slot belongs to the friend's client: a friend that has
			// none cannot be given it, and saying so beats a silent OK.
			if (give && !someFriend->HasClient()) {
				reply = Failed(wxT("The friend is not connected: no friend slot given."));
			} else {
				g_app->friendList->AssignFriendSlot(someFriend, give);
				reply = Ok();
			}
		}
	} else if (request.GetTagByName(ECT_FRIEND_SHARED)) {
		reply = Failed(wxT("Request shared files list not implemented yet."));
	}
	// A null reply becomes a failure here, so once there is a friend list, a malformed friend
	// command is not reported as an invalid opcode.
	return reply ? std::move(reply) : Failed(wxT("OOPS! OpCode processing error!"));
}

} // namespace

// The caller owns the answer, which is null only when the request itself is null.
std::unique_ptr<CECMessage> ProcessRequest2(CECServerSocket& socket, const CECMessage* request)
{
	if (request == nullptr) {
		AddLogLineC(wxT("External Connection: ProcessRequest2 without request"));
		return nullptr;
	}
	// One line per request: a debug line, not a critical one.
	AddDebugLogLineN(LOGCAT_EXTERNAL_CONNECT,
		wxString::Format(wxT("External Connection: ProcessRequest2 with opcode %x"), unsigned(request->GetOpCode())));

	ECBeginRequest();
	Reply reply;
	switch (request->GetOpCode()) {
	case ECOP_SHUTDOWN:
		reply = Shutdown();
		break;
	case ECOP_ADD_LINK:
		reply = AddLinks(*request);
		break;
	case ECOP_GET_CONNSTATE:
		reply.reset(new CECMessage(ECOP_CONNSTATE));
		ECAppendConnectionState(*reply, DetailLevel(*request));
		break;
	case ECOP_GET_DOWNLOADS:
		reply = DownloadList(socket, *request);
		break;
	case ECOP_GET_SHARED:
		reply = SharedList(socket, *request);
		break;
	case ECOP_GET_UPDATE:
		reply = FullUpdate(socket, *request);
		break;
	case ECOP_SHARED_SET_PRIO:
		reply = SetSharedPriority(*request);
		break;
	case ECOP_PARTFILE_RESERVED1:
	case ECOP_PARTFILE_RESERVED2:
	case ECOP_PARTFILE_RESERVED3:
	case ECOP_PARTFILE_A4AF_TO_THIS:
	case ECOP_PARTFILE_A4AF_AUTO:
	case ECOP_PARTFILE_A4AF_TO_OTHERS:
	case ECOP_PARTFILE_PAUSE:
	case ECOP_PARTFILE_RESUME:
	case ECOP_PARTFILE_STOP:
	case ECOP_PARTFILE_SET_PRIO:
	case ECOP_PARTFILE_DELETE:
	case ECOP_PARTFILE_SET_CAT:
		reply = DownloadCommand(*request);
		break;
	case ECOP_RELOAD_SHARED:
		if (g_app && g_app->sharedFiles) {
			g_app->sharedFiles->Reload();
			reply = Ok();
		}
		break;
	case ECOP_RENAME_FILE:
		reply = RenameFile(*request);
		break;
	case ECOP_ADD_LOGLINE:
		// The line is critical if the tag is there at all, whatever its value. The text is taken
		// from the first child, so the mark has to come after it.
		theLogger.LogLine(LOGCAT_NONE, request->GetTagByName(ECT_LOG_CRITICAL) != nullptr,
			request->GetFirstTagSafe().GetStringData(), false, true);
		reply = Ok();
		break;
	case ECOP_ADD_DEBUG_LOGLINE:
		theLogger.LogLine(LOGCAT_GENERAL, request->GetTagByName(ECT_LOG_CRITICAL) != nullptr,
			request->GetFirstTagSafe().GetStringData(), false, true);
		reply = Ok();
		break;
	case ECOP_GET_LOG:
		reply = WithText(ECOP_LOG, CapLogText(LogText(false)));
		break;
	case ECOP_GET_DEBUG_LOG:
		// The same text as for ECOP_GET_LOG; only the opcode of the answer differs.
		reply = WithText(ECOP_DEBUG_LOG, CapLogText(LogText(false)));
		break;
	case ECOP_GET_SERVERINFO:
		reply = WithText(ECOP_SERVERINFO, g_app ? g_app->GetServerInfoText(false) : wxString());
		break;
	case ECOP_RESET_LOG:
	case ECOP_RESET_DEBUG_LOG:
		// Called only for the reset; the text it returns is dropped.
		LogText(true);
		reply = Ok();
		break;
	case ECOP_RESET_SERVERINFO:
		if (g_app) {
			g_app->GetServerInfoText(true);
		}
		reply = Ok();
		break;
	case ECOP_GET_LAST_LOGLINE:
		reply = LastLogLine();
		break;
	case ECOP_CREATE_CATEGORY:
	case ECOP_UPDATE_CATEGORY:
		reply = CategoryCommand(*request, request->GetOpCode() == ECOP_CREATE_CATEGORY);
		break;
	case ECOP_SWAP_SOURCE:
		reply = SwapSource(*request);
		break;
	case ECOP_DELETE_CATEGORY:
		reply = DeleteCategory(*request);
		break;
	case ECOP_CLEAR_COMPLETED:
		reply = ClearCompleted(*request);
		break;
	case ECOP_GET_PREFS:
		reply = ECBuildPrefsPacket(uint32_t(request->GetTagByNameSafe(ECT_PREFS_SELECT).GetInt()),
			DetailLevel(*request));
		break;
	case ECOP_SET_PREFS:
		reply = SetPrefs(*request);
		break;
	case ECOP_SET_COMMENT:
		reply = SetComment(*request);
		break;
	case ECOP_GET_STATS:
		reply = Stats(socket, *request);
		break;
	case ECOP_GET_UPLOADS:
		reply = UploadList(socket, *request);
		break;
	case ECOP_GET_GRAPHS:
		reply = Graphs(*request);
		break;
	case ECOP_GET_STATTREE:
		reply = StatTree(*request);
		break;
	case ECOP_SEARCH_START:
		reply = SearchStart(*request);
		break;
	case ECOP_SEARCH_STOP:
		if (g_app && g_app->searchList) {
			g_app->searchList->StopSearch(false);
			// Just the opcode: the connection state that ECOP_GET_CONNSTATE appends is left out
			// here.
			reply.reset(new CECMessage(ECOP_CONNSTATE));
		}
		break;
	case ECOP_SEARCH_RESULTS:
		reply = SearchResults(socket, *request);
		break;
	case ECOP_SEARCH_PROGRESS:
		if (g_app && g_app->searchList) {
			reply.reset(new CECMessage(ECOP_SEARCH_PROGRESS));
			reply->AddTag(CECDataTag(ECT_SEARCH_PROGRESS, g_app->searchList->GetSearchProgress()));
		}
		break;
	case ECOP_DOWNLOAD_RESULT:
		reply = DownloadResults(*request);
		break;
	case ECOP_IPFILTER_RELOAD:
		if (g_app && g_app->ipFilter) {
			g_app->ipFilter->Reload();
			reply = Ok();
		}
		break;
	case ECOP_IPFILTER_FROM_URL:
	case ECOP_KAD_NODES_FROM_URL:
		reply = UrlCommand(*request);
		break;
	case ECOP_GET_SERVERS:
		reply = ServerList(*request);
		break;
	case ECOP_SERVER_DISCONNECT:
	case ECOP_SERVER_CONNECT:
	case ECOP_SERVER_REMOVE:
		reply = ServerCommand(*request);
		break;
	case ECOP_SERVER_ADD:
		reply = ServerAdd(*request);
		break;
	case ECOP_SERVER_SET_FLAGS:
		reply = ServerSetFlags(*request);
		break;
	case ECOP_SERVERS_FROM_URL:
		reply = ServersFromUrl(*request);
		break;
	case ECOP_KAD_START:
		reply = KadStart();
		break;
	case ECOP_KAD_STOP:
		reply = KadStop();
		break;
	case ECOP_KAD_BOOTSTRAP:
		reply = KadBootstrap(*request);
		break;
	case ECOP_CONNECT:
		reply = Connect();
		break;
	case ECOP_DISCONNECT:
		reply = Disconnect();
		break;
	case ECOP_GET_KAD_CONTACTS:
		reply = KadContacts(*request);
		break;
	case ECOP_FRIEND:
		reply = FriendCommand(*request);
		break;
	case ECOP_NETWORK_START:
	case ECOP_NETWORK_STOP:
	case ECOP_NETWORK_RESTART:
		if (g_app) {
			if (request->GetOpCode() == ECOP_NETWORK_START) {
				g_app->StartNetwork();
			} else if (request->GetOpCode() == ECOP_NETWORK_STOP) {
				g_app->StopNetwork();
			} else {
				g_app->RestartNetwork();
			}
			reply = Ok();
		}
		break;
	default:
		break;
	}
	// The move is written out because the local is an lvalue inside the conditional expression,
	// and a unique_ptr cannot be copied.
	return reply ? std::move(reply) : InvalidOpcode(request->GetOpCode());
}
