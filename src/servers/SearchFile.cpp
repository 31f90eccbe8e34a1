/*
 * Builds search results from a wire entry or from a hash with tags, and gathers results for the
 * same file into a tree two levels deep. Both constructors set the hash first, look up the
 * download status by it, and then let ApplyTags derive name, size, rating and source counts.
 * AddDuplicate is the way in for merging: MergeDuplicate folds one record into another of the same
 * name, and RecomputeParent then rebuilds the top-level totals from the children. Ownership runs
 * downward through the child pointers, while m_parent is a plain back pointer that has to be set
 * by hand.
 */
#include "servers/SearchFile.h"

#include "app/App.h"
#include "app/Notify.h"
#include "base/Exceptions.h"
#include "base/FileDataIO.h"
#include "base/Logger.h"
#include "files/CanceledFileSet.h"
#include "files/DownloadQueue.h"
#include "files/KnownFileList.h"
#include "files/KnownFileUpload.h"
#include "kademlia/Kademlia.h"

#include <algorithm>

namespace {

// False for one of this node's own destinations: the server-given id, the
// Kademlia one while connected, the peer one.
bool IsOtherClientDest(const CI2PAddress& destination)
{
	// Without the application object there is no own address to compare with, so every destination
	// counts as another client's.
	if (!g_app) {
		return true;
	}
	if (g_app->IsServerConnected() && g_app->GetServerClientId() == destination.hashCode()) {
		return false;
	}
	if (CKademlia::IsConnected()) {
		const CI2PAddress own = g_app->GetUdpDestination();
		if (own.IsValid() && own.IsSameDestinationAs(destination)) {
			return false;
		}
	}
	const CI2PAddress ownTcp = g_app->GetTcpDestination();
	return !(ownTcp.IsValid() && ownTcp.IsSameDestinationAs(destination));
}

} // namespace

CSearchFile::CSearchFile(const wxString& directory, CFileDataIO& data, uint32_t searchId,
	const CI2PAddress& serverDest, bool fromKademlia)
	: m_searchId(searchId),
	  m_fromKademlia(fromKademlia),
	  m_directory(directory),
	  m_serverDest(serverDest)
{
	// The reads follow the wire order of hash, destination and tags. The status needs only the
	// hash, so it can be looked up before the rest is read.
	m_fileHash = data.ReadHash();
	UpdateDownloadStatus();
	uint8_t raw[CI2PAddress::RAW_SIZE];
	data.Read(raw, sizeof(raw));
	// A malformed destination does not cost the entry. All its bytes are already consumed, so the
	// tag list still starts at the right position.
	try {
		m_clientDest.SetRawDestination(raw);
	} catch (const CI2PAddress::DataFormatException&) {
		m_clientDest = CI2PAddress::null;
	}
	if (!m_clientDest.IsValid()) {
		m_clientDest = CI2PAddress::null;
	}
	TagList tags(data, true);
	m_tags.swap(tags);
	ApplyTags();
}

CSearchFile::CSearchFile(const CMD4Digest& hash, const TagList& tags, uint32_t searchId, bool fromKademlia)
	: m_searchId(searchId),
	  m_fromKademlia(fromKademlia)
{
	m_fileHash = hash;
	UpdateDownloadStatus();
	m_tags = tags;
	ApplyTags();
}

// The copy takes over m_parent unchanged, so whoever copies a child must point it at its new
// parent. Children are copied deeply, because each one is owned by exactly one result.
CSearchFile::CSearchFile(const CSearchFile& other)
	: CAbstractFile(other),
	  CECID(other),
	  m_parent(other.m_parent),
	  m_expanded(other.m_expanded),
	  m_searchId(other.m_searchId),
	  m_sourceCount(other.m_sourceCount),
	  m_completeSourceCount(other.m_completeSourceCount),
	  m_fromKademlia(other.m_fromKademlia),
	  m_downloadStatus(other.m_downloadStatus),
	  m_directory(other.m_directory),
	  m_clients(other.m_clients),
	  m_clientDest(other.m_clientDest),
	  m_serverDest(other.m_serverDest),
	  m_publishInfo(other.m_publishInfo)
{
	m_children.reserve(other.m_children.size());
	for (const std::unique_ptr<CSearchFile>& child : other.m_children) {
		m_children.emplace_back(new CSearchFile(*child));
		// The recursive copy left the old parent here, and without this line the child would point
		// back into the tree it was copied from.
		m_children.back()->m_parent = this;
	}
}

CSearchFile::~CSearchFile() = default;

// Runs once, at construction; tags appended later through AddTag do not change the fields derived
// here. The first string tag with the name wins, and later name tags are ignored.
void CSearchFile::ApplyTags()
{
	bool haveName = false;
	for (const CTag& tag : m_tags) {
		if (!haveName && tag.GetNameID() == TAG_FILENAME && tag.GetType() == TAGTYPE_STRING) {
			m_fileName = CFilePath(tag.GetString());
			haveName = true;
		}
	}
	m_fileSize = GetIntTagValue(TAG_FILESIZE);
	// The low four bits are scaled down by three: 15 gives 5, 12 gives 4, and anything below 3
	// gives 0, which the merging code treats as unrated.
	m_rating = static_cast<uint8_t>((GetIntTagValue(TAG_FILERATING) & 0x0F) / 3);
	m_sourceCount = static_cast<uint32_t>(GetIntTagValue(TAG_SOURCES));
	m_completeSourceCount = static_cast<uint32_t>(GetIntTagValue(TAG_COMPLETE_SOURCES));
	// This also catches a name tag that is present but empty. The throw ends the constructor, so
	// no result without a name comes out of it.
	if (m_fileName.GetPrintableName().empty()) {
		throw CInvalidPacket(wxT("No filename in search result"));
	}
}

void CSearchFile::UpdateDownloadStatus()
{
	bool downloading = false;
	bool known = false;
	bool canceled = false;
	if (g_app) {
		// Each list may be absent, which counts as a miss.
		downloading = g_app->downloadQueue && g_app->downloadQueue->GetFileByHash(m_fileHash);
		known = g_app->knownFiles && g_app->knownFiles->FindByHash(m_fileHash);
		canceled = g_app->canceledFiles && !m_fileHash.IsEmpty() && g_app->canceledFiles->IsCanceledFile(m_fileHash);
	}
	// Canceled outranks downloading, and downloading outranks known, so a file that is both known
	// and downloading shows as downloading.
	if (canceled) {
		m_downloadStatus = downloading ? SEARCH_RESULT_CANCELED_DOWNLOADING : SEARCH_RESULT_CANCELED;
	} else if (downloading) {
		m_downloadStatus = SEARCH_RESULT_DOWNLOADING;
	} else {
		m_downloadStatus = known ? SEARCH_RESULT_KNOWN : SEARCH_RESULT_NEW;
	}
	// Each child keeps a status of its own. Notices go out for the children only; refreshing the
	// row of this result is left to the caller.
	for (const std::unique_ptr<CSearchFile>& child : m_children) {
		child->UpdateDownloadStatus();
		VeskNotify::RefreshSearchResult(child.get());
	}
}

void CSearchFile::AddDuplicate(CSearchFile* result, std::unique_ptr<CSearchFile> duplicate)
{
	// Children may only hang under a top-level result and have none themselves, which keeps the
	// tree at two levels. Since duplicate is held by value, every return that has not moved it
	// deletes it.
	if (!result || !duplicate || duplicate->m_parent || duplicate->HasChildren() || result->m_parent
		|| result->m_fileHash != duplicate->m_fileHash || result->m_fileSize != duplicate->m_fileSize) {
		return;
	}
	// A result without children stands for its single name. When a second name turns up, a copy of
	// the result becomes the first child, so its own counts survive the recomputation. A server
	// result "a" with 5 sources and a duplicate "b" with 3 become children of 5 and 3 under a
	// parent of 8.
	if (!result->HasChildren()) {
		if (duplicate->m_fileName == result->m_fileName) {
			if (theLogger.IsEnabled(LOGCAT_SEARCHING)) {
				AddDebugLogLineN(LOGCAT_SEARCHING, wxT("Merged results for '")
						+ ShowControlCharacters(result->m_fileName.GetPrintableName()) + wxT("'"));
			}
			MergeDuplicate(*result, *duplicate);
			return;
		}
		AddDebugLogLineN(LOGCAT_SEARCHING, wxT("Created initial child for result '")
				+ ShowControlCharacters(result->m_fileName.GetPrintableName()) + wxT("'"));
		std::unique_ptr<CSearchFile> first(new CSearchFile(*result));
		first->m_parent = result;
		result->m_children.push_back(std::move(first));
	}

	duplicate->m_parent = result;
	for (const std::unique_ptr<CSearchFile>& child : result->m_children) {
		if (child->m_fileName == duplicate->m_fileName) {
			MergeDuplicate(*child, *duplicate);
			RecomputeParent(*result);
			return;
		}
	}
	// The plain pointer is taken before the move empties duplicate, because the notice below still
	// needs it.
	CSearchFile* added = duplicate.get();
	result->m_children.push_back(std::move(duplicate));
	RecomputeParent(*result);
	if (result->m_expanded) {
		VeskNotify::AddSearchResult(added);
	}
}

void CSearchFile::MergeDuplicate(CSearchFile& target, const CSearchFile& duplicate)
{
	// Kademlia counts take the larger value and server counts add up: 5 and 3 sources become 5 or
	// 8.
	if (target.m_fromKademlia) {
		target.m_sourceCount = std::max(target.m_sourceCount, duplicate.m_sourceCount);
		target.m_completeSourceCount = std::max(target.m_completeSourceCount, duplicate.m_completeSourceCount);
	} else {
		target.m_sourceCount += duplicate.m_sourceCount;
		target.m_completeSourceCount += duplicate.m_completeSourceCount;
	}

	const uint32_t theirs = duplicate.m_publishInfo;
	if (target.m_publishInfo == 0) {
		target.m_publishInfo = theirs;
	} else if (theirs != 0) {
		const uint32_t mine = target.m_publishInfo;
		// Trust is averaged, while publishers and names take the maximum. 0x02030064 with
		// 0x010500C8 gives trust 150, 5 publishers and 2 names, packed as 0x02050096.
		const uint32_t trust = ((mine & 0xFFFF) + (theirs & 0xFFFF)) / 2;
		const uint32_t publishers = std::max((mine >> 16) & 0xFF, (theirs >> 16) & 0xFF);
		const uint32_t names = std::max(mine >> 24, theirs >> 24);
		target.m_publishInfo = (names << 24) | (publishers << 16) | trust;
	}

	// An unrated side never pulls the rating down. The average is taken pair by pair, so order
	// matters: 5, 5, 1 ends at 3, but 1, 5, 5 ends at 4.
	if (duplicate.m_rating != 0) {
		target.m_rating = target.m_rating == 0 ? duplicate.m_rating
						       : static_cast<uint8_t>((target.m_rating + duplicate.m_rating) / 2);
	}

	if (duplicate.m_clientDest.IsValid() && IsOtherClientDest(duplicate.m_clientDest)) {
		AddClientSource(target, duplicate.m_clientDest, duplicate.m_serverDest);
	}
}

// Computes the totals from zero on each call, so repeated calls do not count a child twice. The
// source list is only added to, and AddClientSource skips what is already there.
void CSearchFile::RecomputeParent(CSearchFile& result)
{
	if (result.m_parent || result.m_children.empty()) {
		return;
	}
	const CSearchFile* best = nullptr;
	uint32_t sources = 0;
	uint32_t completeSources = 0;
	uint32_t names = 0;
	uint32_t publishers = 0;
	uint64_t trustSum = 0;
	uint32_t published = 0;
	uint32_t ratingSum = 0;
	uint32_t rated = 0;
	for (const std::unique_ptr<CSearchFile>& child : result.m_children) {
		// Strictly greater, so on a tie the earlier child keeps its place. The list is not empty
		// here, hence best is set after the first pass.
		if (!best || child->m_sourceCount > best->m_sourceCount) {
			best = child.get();
		}
		if (result.m_fromKademlia) {
			sources = std::max(sources, child->m_sourceCount);
			completeSources = std::max(completeSources, child->m_completeSourceCount);
		} else {
			sources += child->m_sourceCount;
			completeSources += child->m_completeSourceCount;
		}
		// Children without publish info stay out of the average, as unrated ones do below.
		if (child->m_publishInfo != 0) {
			names = std::max(names, child->m_publishInfo >> 24);
			publishers = std::max(publishers, (child->m_publishInfo >> 16) & 0xFF);
			trustSum += child->m_publishInfo & 0xFFFF;
			++published;
		}
		if (child->m_rating != 0) {
			ratingSum += child->m_rating;
			++rated;
		}
	}
	result.m_sourceCount = sources;
	result.m_completeSourceCount = completeSources;
	result.m_publishInfo =
		published ? (names << 24) | (publishers << 16) | static_cast<uint32_t>(trustSum / published) : 0;
	result.m_rating = rated ? static_cast<uint8_t>(ratingSum / rated) : 0;
	for (const std::unique_ptr<CSearchFile>& child : result.m_children) {
		if (child->m_clientDest.IsValid()) {
			AddClientSource(result, child->m_clientDest, child->m_serverDest);
		}
		for (const Source& source : child->m_clients) {
			AddClientSource(result, source.destination, source.serverDestination);
		}
	}
	// The parent takes the name with the most sources, so its name can change as duplicates
	// arrive.
	result.SetFileName(best->m_fileName);
}

// Keeps one entry per client destination. A client already listed keeps the server it was first
// seen with.
void CSearchFile::AddClientSource(CSearchFile& result, const CI2PAddress& client, const CI2PAddress& server)
{
	for (const Source& source : result.m_clients) {
		if (source.destination.IsSameDestinationAs(client)) {
			return;
		}
	}
	result.m_clients.push_back(Source{client, server});
}
